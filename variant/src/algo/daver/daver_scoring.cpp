// The DAver candidate scoring: one base per fragment, the tumor, strand,
// contamination and normal likelihoods of each alternate base, the failure
// reasons, the choice of one allele per locus and its records.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "algo/daver/daver.h"
#include "base/error.h"
#include "base/parse.h"
#include "readdata/read.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

const char kLetters[] = "ACGT";

// True only when every bit of mask is set in the element's flags, so a combined mask such as
// PE_IS_BASE | PE_KEPT needs both bits, and a mask of 0 matches every element.
inline bool has(const PileupElement& e, uint32_t mask) { return (e.flags & mask) == mask; }

// log10(10^x + 10^y) as the scoring forms it: the larger value plus the
// natural logarithm of one plus the ratio (kept as it is: it is part of the
// candidate score and of the normal LOD).
inline double combineLod(double x, double y)
{
    const double m = std::max(x, y), n = std::min(x, y);
    // The power is at most 10^0 = 1, so the added term lies between ln 1 = 0 and ln 2; for x = y =
    // -2 the result is -2 + ln 2, about -1.307.
    return m + std::log(1 + std::pow(10.0, n - m));
}

// Sum of the comma-separated integers after the INFO key AC of a record.
int32_t observedInNormals(const VCFCache::Event* ev)
{
    // A site with no record counts 0.
    if (ev == nullptr) return 0;
    const char* info = ev->info();
    const char* p = info;
    // A hit is accepted only at the start of the INFO text or right after a ';', so a longer key
    // that ends in AC= is stepped over and the search goes on.
    while ((p = strstr(p, "AC=")) != nullptr) {
        if (p == info || p[-1] == ';') break;
        p += 3;
    }
    if (p == nullptr) return 0;
    p += 3;
    int32_t sum = 0;
    // Values run up to the next ';' or the end of the text; for AC=2,.,3 the sum is 5.
    while (*p != 0 && *p != ';') {
        const size_t n = strcspn(p, ",;");
        int32_t count = 0;
        // "." and anything else that is no whole count add nothing.
        if (parseInt(std::string(p, n).c_str(), count) == 0) sum += count;
        p += n;
        if (*p == ',') ++p;
    }
    return sum;
}

void traceEntry(const PileupElement& e, int base, int cnt, const double* gl)
{
    fprintf(stderr, "likelihood after update with base %c qual %d mapqual %d cnt %d\n", kLetters[base], e.quality,
            e.read->mapq, cnt);
    for (int k = 0; k < 10; ++k) fprintf(stderr, "%.6f ", gl[k]);
    fputc('\n', stderr);
}

} // namespace

// Every element starts kept; when an element meets the earlier kept element of its mate, at most
// one of the two stays kept. Equal bases (elements without a base compare as 255) keep the higher
// quality, and a tie keeps the earlier one. Differing bases with discardDiscordant drop both.
// Otherwise the new element is dropped when it shows refCode, and the earlier one is dropped in
// every other case, so the non-reference base survives.
void DAver::Engine::filterOverlaps(std::vector<PileupElement>& pileup, int refCode, bool discardDiscordant)
{
    // By name; the reads of other pairs that share a name (inputs that
    // reuse names) are kept beside each other.
    std::unordered_multimap<std::string_view, size_t> kept;
    kept.reserve(pileup.size());
    for (size_t j = 0; j < pileup.size(); ++j) {
        PileupElement& ej = pileup[j];
        ej.flags |= PE_KEPT;
        const int bj = has(ej, PE_IS_BASE) ? ej.base : 255;
        const std::string_view name(ej.read->name);
        // Mates point at each other: a read of another pair that shares
        // the name is another fragment.
        const auto range = kept.equal_range(name);
        // Only entries still in kept are searched, so each fragment is compared against the one
        // element that currently stands for it.
        const auto mate = std::find_if(range.first, range.second,
                                       [&](const auto& k) { return mateFit(*pileup[k.second].read, *ej.read) == 2; });
        if (mate == range.second) {
            kept.emplace(name, j);
            continue;
        }
        PileupElement& ei = pileup[mate->second];
        const int bi = has(ei, PE_IS_BASE) ? ei.base : 255;
        if (bi == bj) {
            if (ei.quality < ej.quality) {
                ei.flags &= ~PE_KEPT;
                // The map entry now points at j, so a later element with this name is compared
                // against the surviving read.
                mate->second = j;
            } else {
                ej.flags &= ~PE_KEPT;
            }
        } else if (discardDiscordant) {
            ei.flags &= ~PE_KEPT;
            ej.flags &= ~PE_KEPT;
            // Erasing the entry lets a later read of this name start a new entry instead of
            // meeting a dropped element.
            kept.erase(mate);
        } else if (bj == refCode) {
            ej.flags &= ~PE_KEPT;
        } else {
            ei.flags &= ~PE_KEPT;
            mate->second = j;
        }
    }
}

// Lines are sorted before printing so the dump does not depend on pileup order; the total is the
// number of elements that matched mask, and e.base & 3 keeps the letter lookup inside kLetters.
void DAver::Engine::dumpPileup(FILE* out, const std::vector<PileupElement>& pileup, uint32_t mask)
{
    std::vector<std::string> lines;
    char buf[1024];
    for (const PileupElement& e : pileup) {
        if (!has(e, mask)) continue;
        snprintf(buf, sizeof buf, "%s %c %d %c\n", e.read->name, kLetters[e.base & 3], e.quality,
                 e.read->isReverse() ? 'N' : 'P');
        lines.emplace_back(buf);
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) fputs(l.c_str(), out);
    fprintf(out, "Total cnt = %lu\n", (unsigned long)lines.size());
}

void DAver::Engine::evaluateCandidates()
{
    // Only loci whose state is 0 are evaluated, one after another in loci order, and each
    // evaluation may write its own record.
    for (size_t k = 0; k < loci.size(); ++k)
        if (locusState[k] == 0) evaluateLocus(k);
}

void DAver::Engine::computeSitePowers(CandidateSite& s)
{
    const DAver& A = *daver;
    // Depths are clamped to INT32_MAX before the power tables see them.
    const int32_t td = (int32_t)std::min<uint64_t>(s.tumorDepth, INT32_MAX);
    const int32_t nd = (int32_t)std::min<uint64_t>(s.normalDepth, INT32_MAX);
    s.tumor_power = A.tumorPowerTable.power(td);
    s.normal_power_nsp = A.normalPowerNoSnp.power(nd);
    s.normal_power_wsp = A.normalPowerWithSnp.power(nd);
    // The with-SNP normal power is used only when bit 0 of siteFlags is set and bit 1 is clear,
    // the pattern printCallStats labels DBSNP.
    s.normal_power = (s.siteFlags & 0x03) == 0x01 ? s.normal_power_wsp : s.normal_power_nsp;
    // Without a normal the site power is the tumor power alone; with one it is the product, e.g.
    // 0.9 times 0.8 gives 0.72.
    s.power = A.hasNormal() ? s.tumor_power * s.normal_power : s.tumor_power;
}

void DAver::Engine::recomputeCovered(CandidateSite& s)
{
    const bool germline = (s.siteFlags & 0x03) == 0x01;
    // Example: tumor depth 20 with normal depth 10 is covered at a site without the DBSNP-only
    // flag pattern but uncovered at one with it, which needs a normal depth of 19; without a
    // normal only the tumor minimum of 14 counts.
    const bool covered = s.tumorDepth >= 14 && (!daver->hasNormal() || s.normalDepth >= (germline ? 19u : 8u));
    // Only bit 0x08 is rewritten; the other flag bits are kept.
    s.siteFlags = (uint8_t)((s.siteFlags & ~0x08) | (covered ? 0x08 : 0));
}

// One locus under evaluation: its site, its two pileups and what the steps
// of evaluateLocus compute for every allele.
struct DAver::Engine::LocusEvaluation {
    Engine& engine;
    const DAver& A;
    const uint32_t pos;
    // tp and np refer to the engine's stored pileups for this locus, so the overlap filtering and
    // sorting done here change those vectors.
    std::vector<PileupElement>& tp;
    std::vector<PileupElement>& np;
    const int r;
    // trace0 and trace1 come from bits 0x1 and 0x2 of the locus debug level and switch the stderr
    // traces.
    const bool trace0, trace1;
    // The site and its four alleles that the steps fill and chooseAndWrite writes.
    CandidateSite site;

    // The counts of the quality-filtered pileups.
    uint64_t normalCount[4] = {0, 0, 0, 0}, normalSum[4] = {0, 0, 0, 0}, tumorUsable[4] = {0, 0, 0, 0};

    // What does not depend on the allele: the normal and t2 genotype
    // likelihoods, the t2 and strand counts (computed when first needed).
    bool sharedDone = false;
    // One likelihood per genotype, ten entries each, indexed through genotypeOf.
    double normalGl[10], t2Gl[10];
    int normalBest = 0;
    uint64_t t2Depth = 0, t2Count[4] = {0, 0, 0, 0}, t2Sum[4] = {0, 0, 0, 0};
    uint64_t fwdCount[4] = {0, 0, 0, 0}, revCount[4] = {0, 0, 0, 0}, fwdTotal = 0, revTotal = 0;

    LocusEvaluation(Engine& e, size_t k);
    void tracePileups() const;
    void countPileups();
    void computeShared(int altForTrace);
    void scoreAllele(int a);
    bool pretest(CandidateAllele& al, int a) const;
    void contaminantLod(CandidateAllele& al, int a) const;
    bool normalAndT2Lods(CandidateAllele& al, int a);
    bool t2Statistics(CandidateAllele& al, int a) const;
    void judge(CandidateAllele& al, bool anyOffsets) const;
    void chooseAndWrite();
};

// The pileups without the second read of overlapping fragments, and the
// site as the scan left it.
DAver::Engine::LocusEvaluation::LocusEvaluation(Engine& e, size_t k)
    : engine(e), A(*e.daver), pos(e.loci[k].position), tp(e.tumorPileups[(size_t)e.pileupIndex[k]]),
      np(e.normalPileups[(size_t)e.pileupIndex[k]]), r(PileupTables::get().baseIndex[(uint8_t)e.loci[k].ref_allele]),
      trace0((e.loci[k].debugLevel & 1) != 0), trace1((e.loci[k].debugLevel & 2) != 0)
{
    const LocusRecord& L = e.loci[k];
    // Discordant tumor mates are dropped unless detect_pon is set; in the normal they never are,
    // so a discordant pair keeps its non-reference base.
    engine.filterOverlaps(tp, r, !A.detect_pon);
    engine.filterOverlaps(np, r, false);
    // Zeroing the whole site first leaves every field outside the LocusRecord part, including the
    // allele counts and maximum mapping qualities, at zero before the record is copied in.
    memset(&site, 0, sizeof site);
    static_cast<LocusRecord&>(site) = L;
    // Each allele starts from the state, fraction and LOD the scan stored; scoreAllele may
    // overwrite them.
    for (int a = 0; a < 4; ++a) {
        CandidateAllele& al = site.alleles[a];
        al.alleleState = L.alleleStatus[a];
        al.tumor_f = L.pretestFraction[a];
        al.init_t_lod = L.initTumorLod[a];
    }
    // Insertion and deletion counts include only kept elements; an element without a base counts
    // as a deletion even without PE_NEAR_DEL.
    for (const PileupElement& pe : tp) {
        if (!has(pe, PE_KEPT)) continue;
        if (pe.flags & PE_NEAR_INS) ++site.t_ins_count;
        if (!has(pe, PE_IS_BASE) || (pe.flags & PE_NEAR_DEL)) ++site.t_del_count;
    }
}

// Lists the kept reads near insertions and deletions, then prints each pileup view through
// dumpPileup.
void DAver::Engine::LocusEvaluation::tracePileups() const
{
    fprintf(stderr, "c tumor ins reads at %d\n", (int)pos);
    for (const PileupElement& e : tp)
        if (has(e, PE_KEPT) && (e.flags & PE_NEAR_INS)) fprintf(stderr, "%s\n", e.read->name);
    fprintf(stderr, "c tumor del reads at %d\n", (int)pos);
    for (const PileupElement& e : tp)
        if (has(e, PE_KEPT) && (!has(e, PE_IS_BASE) || (e.flags & PE_NEAR_DEL))) fprintf(stderr, "%s\n", e.read->name);
    static const struct {
        const char* header;
        bool tumor;
        uint32_t mask;
    } dumps[] = {
        {"c org tumor pileup at %d\n", true, 0},
        {"c noOverlapPileup tumor pileup at %d\n", true, 0x08},
        {"c qualityScoreFilteredPileup tumor pileup at %d\n", true, 0x98},
        {"c qualityScoreFilteredPileup normal pileup at %d\n", false, 0x98},
        {"c final tumor pileup at %d\n", true, 0xb8},
        {"c final normal pileup at %d\n", false, 0xb8},
        {"c finalPileupPositiveStrand tumor pileup at %d\n", true, 0xb2},
        {"c finalPileupNegativeStrand tumor pileup at %d\n", true, 0xb4},
        {"c finalPileupPositiveStrand normal pileup at %d\n", false, 0xb2},
        {"c finalPileupNegativeStrand normal pileup at %d\n", false, 0xb4},
    };
    // Each entry pairs a header with a pileup and a flag mask; mask 0 prints every element.
    for (const auto& d : dumps) {
        fprintf(stderr, d.header, (int)pos);
        dumpPileup(stderr, d.tumor ? tp : np, d.mask);
    }
}

// Counts of the normal pileup, then of the tumor pileup; the tumor pileup
// is left best quality first.
void DAver::Engine::LocusEvaluation::countPileups()
{
    // Depth and q20 counts are reset here; the other read counters start from the zeroed site.
    site.normalDepth = site.tumorDepth = site.t_q20_count = site.n_q20_count = 0;
    // One loop serves both pileups through references: the normal on pass 0, the tumor on pass 1.
    for (int tumor = 0; tumor < 2; ++tumor) {
        const std::vector<PileupElement>& pile = tumor ? tp : np;
        uint64_t& baseReads = tumor ? site.tumorBaseReads : site.normalBaseReads;
        uint64_t& qualReads = tumor ? site.tumorQualReads : site.normalQualReads;
        uint64_t& mapq0Reads = tumor ? site.tumorMapq0Reads : site.normalMapq0Reads;
        uint64_t& depth = tumor ? site.tumorDepth : site.normalDepth;
        uint64_t& q20 = tumor ? site.t_q20_count : site.n_q20_count;
        uint64_t& noisy = tumor ? site.tumorNoisyReads : site.normalNoisyReads;
        for (const PileupElement& e : pile) {
            if (has(e, PE_IS_BASE | PE_KEPT)) ++baseReads;
            if (has(e, VIEW_QUAL_FILTERED)) {
                // total_reads and map_Q0_reads combine tumor and normal; judge compares their
                // ratio with max_mapq0_frac.
                ++site.total_reads;
                ++qualReads;
                if (e.read->mapq == 0) {
                    ++site.map_Q0_reads;
                    ++mapq0Reads;
                }
                if (!tumor) {
                    // Normal reads with mapping quality 0 enter normalCount and normalSum only
                    // when useMapq0InNormalCounts is set.
                    if (A.useMapq0InNormalCounts || e.read->mapq > 0) {
                        ++normalCount[e.base];
                        normalSum[e.base] += e.quality;
                    }
                } else if (e.read->mapq > 0 && e.quality > A.minTumorQsumQual) {
                    ++tumorUsable[e.base];
                }
            }
            if (has(e, VIEW_FINAL)) {
                ++depth;
                // quality > 19 counts quality 20 and above.
                if (e.quality > 19) ++q20;
                // Final elements without PE_CLEAN count as noisy; their share becomes RSC in the
                // VCF.
                if (!(e.flags & PE_CLEAN)) ++noisy;
            }
        }
    }
    site.tumorFinalReads = site.tumorDepth;
    site.normalFinalReads = site.normalDepth;
    site.tumorPileupSize = tp.size();
    site.normalPileupSize = np.size();
    // Quality descending, then base code ascending, then mapping quality descending;
    // contaminantLod relies on this order so that the alternate reads it keeps are the best ones.
    std::sort(tp.begin(), tp.end(), [](const PileupElement& x, const PileupElement& y) {
        if (x.quality != y.quality) return x.quality > y.quality;
        if (x.base != y.base) return x.base < y.base;
        return x.read->mapq > y.read->mapq;
    });
}

// Runs once per locus: the first allele to get here fills the shared values and later alleles
// reuse them; altForTrace only names that first allele in the trace header.
void DAver::Engine::LocusEvaluation::computeShared(int altForTrace)
{
    if (sharedDone) return;
    sharedDone = true;
    std::fill(normalGl, normalGl + 10, 0.0);
    int cnt = 0;
    if (trace1) fprintf(stderr, "c calc normal likelihood at locus %d alt %c\n", (int)pos, kLetters[altForTrace]);
    for (const PileupElement& e : np)
        if (has(e, VIEW_QUAL_FILTERED)) {
            A.hetModel.addLikelihoods(r, e.base, e.quality, normalGl);
            if (trace1) traceEntry(e, e.base, cnt++, normalGl);
        }
    // The scan takes the last genotype within 1e-8 of the best value seen so far, so near ties go
    // to the higher index: likelihoods -3, -1, -1 - 5e-9 at genotypes 0 to 2 choose 2.
    double best = -HUGE_VAL;
    for (int g = 0; g < 10; ++g)
        if (normalGl[g] >= best - 1e-8) {
            normalBest = g;
            best = std::max(best, normalGl[g]);
        }
    std::fill(t2Gl, t2Gl + 10, 0.0);
    cnt = 0;
    if (trace1) fprintf(stderr, "c calc t2 likelihood at locus %d alt %c\n", (int)pos, kLetters[altForTrace]);
    // Likelihoods, counts and quality sums come from VIEW_T2 elements; the strand counts below use
    // their own views.
    for (const PileupElement& e : tp) {
        if (has(e, VIEW_T2)) {
            A.hetModel.addLikelihoods(r, e.base, e.quality, t2Gl);
            if (trace1) traceEntry(e, e.base, cnt++, t2Gl);
            ++t2Depth;
            ++t2Count[e.base];
            t2Sum[e.base] += e.quality;
        }
        if (has(e, VIEW_T2_FORWARD)) {
            ++fwdCount[e.base];
            ++fwdTotal;
        }
        if (has(e, VIEW_T2_REVERSE)) {
            ++revCount[e.base];
            ++revTotal;
        }
    }
}

// One alternate base: its pretest, contamination, normal and t2 scores and
// its failure reasons; an allele that fails a pretest is left marked.
void DAver::Engine::LocusEvaluation::scoreAllele(int a)
{
    CandidateAllele& al = site.alleles[a];
    // Bits 0x06, the fraction and LOD marks that pretest sets, are cleared so they are recomputed
    // here; any other nonzero state skips the allele.
    al.alleleState &= ~0x06;
    // alt_allele is set for every allele, skipped or not.
    al.alt_allele = kLetters[a];
    if (al.alleleState != 0) return;
    // The steps run in this order because normalAndT2Lods fills the shared t2 counts that
    // t2Statistics reads; a false result leaves the allele marked and unscored.
    if (!pretest(al, a)) return;
    contaminantLod(al, a);
    if (!normalAndT2Lods(al, a)) return;
    const bool anyOffsets = t2Statistics(al, a);
    judge(al, anyOffsets);
}

// Provisional fraction and LOD on the final pileup, and the usable tumor
// reads; false when the allele fails one of them.
bool DAver::Engine::LocusEvaluation::pretest(CandidateAllele& al, int a) const
{
    // Only final-view elements with the reference or this alternate base are counted, so the
    // fraction is alt over ref plus alt.
    uint64_t nr = 0, na = 0;
    for (const PileupElement& e : tp)
        if (has(e, VIEW_FINAL)) {
            if (e.base == r)
                ++nr;
            else if (e.base == a)
                ++na;
        }
    // With no ref or alt reads the allele is marked 0x02 unless out_all_locus is set, in which
    // case the fraction becomes NaN; NaN compares false below, so it passes the fraction test.
    if (nr + na == 0) {
        if (!A.out_all_locus) {
            al.alleleState = 0x02;
            return false;
        }
        al.tumor_f = NAN;
    } else {
        // E.g. 3 alternate and 27 reference reads give 0.1.
        al.tumor_f = (double)na / (double)(na + nr);
        if (trace0) fprintf(stderr, "c ref %c alt %c tumorFrac %.6f\n", kLetters[r], kLetters[a], al.tumor_f);
    }
    if (al.tumor_f < A.min_tumor_allele_frac && !A.out_all_locus) {
        al.alleleState |= 0x02;
        return false;
    }
    al.init_t_lod = pileupTumorLod(tp, VIEW_FINAL, r, a, al.tumor_f);
    if (trace0)
        fprintf(stderr, "ref %c alt %c tumorFrac %.6f tumorLOD %.6f\n", kLetters[r], kLetters[a], al.tumor_f,
                al.init_t_lod);
    if (al.init_t_lod < A.min_init_tumor_lod && !A.out_all_locus) {
        al.alleleState |= 0x04;
        return false;
    }
    if (tumorUsable[a] == 0 && !A.out_all_locus) {
        // Rejected when no tumor read of this base passed the mapping and quality limits of
        // countPileups.
        al.alleleState = 0x10;
        return false;
    }
    return true;
}

// Contamination: only the first readsToKeep alternate reads (the best) may
// come from the tumor; the rest are read as reference.
void DAver::Engine::LocusEvaluation::contaminantLod(CandidateAllele& al, int a) const
{
    // readsToKeep is the truncated product of depth and contamination: depth 50 at 0.02 gives 1,
    // depth 40 at 0.02 gives 0 (0.8 truncated).
    const int64_t readsToKeep = (int64_t)((double)site.tumorDepth * A.effectiveContamination);
    std::unique_ptr<VarAlleleDiploidModel> own;
    const DiploidLikelihoodModel* model = &A.contaminantModel;
    // When contamination exceeds this allele's fraction, a model built from that fraction replaces
    // contaminantModel for this call only; own frees it on return.
    if (A.effectiveContamination > al.tumor_f) {
        own = std::make_unique<VarAlleleDiploidModel>(al.tumor_f, 0);
        model = own.get();
    }
    if (trace1)
        fprintf(stderr, "c calc contaminant likelihood at locus %d alt %c readsToKeep %d\n", (int)pos, kLetters[a],
                (int)readsToKeep);
    double gl[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int64_t alts = 0;
    int cnt = 0;
    for (const PileupElement& e : tp) {
        if (!has(e, VIEW_FINAL)) continue;
        int base = e.base;
        // The post-increment keeps the first readsToKeep alternate reads as alternate: with
        // readsToKeep 1, the first alternate read (alts 0) stays, and the second (alts 1) and
        // later ones are counted as reference.
        if (base == a && alts++ >= readsToKeep) base = r;
        model->addLikelihoods(r, base, e.quality, gl);
        if (trace1) traceEntry(e, base, cnt++, gl);
    }
    // Positive when the reads favour the heterozygous r/a genotype over homozygous reference.
    al.contaminant_lod = gl[genotypeOf(r, a)] - gl[genotypeOf(r, r)];
}

// The normal's counts and LOD, then the tumor genotype likelihood on the t2
// pileup (the candidate score); false when the t2 pileup is empty.
bool DAver::Engine::LocusEvaluation::normalAndT2Lods(CandidateAllele& al, int a)
{
    const int homRef = genotypeOf(r, r);
    al.n_alt_count = normalCount[a];
    al.n_ref_count = normalCount[r];
    al.n_alt_sum = normalSum[a];
    al.n_ref_sum = normalSum[r];
    // nf is 0 without alternate reads, which avoids 0/0 when the normal has neither base; normal_f
    // is then raised to at least min_normal_allele_frac.
    const double nf = al.n_alt_count == 0 ? 0.0 : (double)al.n_alt_count / (double)(al.n_alt_count + al.n_ref_count);
    al.normal_f = std::max((double)A.min_normal_allele_frac, nf);
    computeShared(a);
    al.normal_best_gt = normalBest;
    // Homozygous reference against the combined het and hom-alt likelihoods; a positive value
    // favours reference in the normal.
    al.init_n_lod = normalGl[homRef] - combineLod(normalGl[genotypeOf(r, a)], normalGl[genotypeOf(a, a)]);
    if (trace1) {
        fprintf(stderr, "c normal likelihood at locus %d alt %c\n", (int)pos, kLetters[a]);
        for (int g = 0; g < 10; ++g) fprintf(stderr, "%.6f ", normalGl[g]);
        fputc('\n', stderr);
        fprintf(stderr, "refHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", normalGl[homRef], normalGl[genotypeOf(r, a)],
                normalGl[genotypeOf(a, a)], al.init_n_lod);
    }
    if (trace0) {
        fprintf(stderr, "c t2 pileup at %d for alt %c\n", (int)pos, kLetters[a]);
        dumpPileup(stderr, tp, VIEW_T2);
    }
    // The candidate score overwrites the pretest LOD: combined het and hom-alt likelihoods minus
    // hom-ref on the t2 pileup; chooseAndWrite picks the allele with the largest value.
    al.init_t_lod = combineLod(t2Gl[genotypeOf(r, a)], t2Gl[genotypeOf(a, a)]) - t2Gl[homRef];
    if (trace1) fprintf(stderr, "c tumorLOD at locus %d alt %c is %.6f\n", (int)pos, kLetters[a], al.init_t_lod);
    al.t2Depth = t2Depth;
    // Score and depth are stored before this check, so a rejected allele still carries them.
    if (t2Depth == 0 && !A.out_all_locus) {
        al.alleleState |= 0x08;
        return false;
    }
    return true;
}

// The t2 counts, fractions, strand LODs and powers, mapping qualities and
// read-position offsets; true when some alternate read has an offset.
bool DAver::Engine::LocusEvaluation::t2Statistics(CandidateAllele& al, int a) const
{
    al.t_alt_count = t2Count[a];
    al.t_ref_count = t2Count[r];
    al.t_alt_sum = t2Sum[a];
    al.t_ref_sum = t2Sum[r];
    // tumor_f is overwritten with the t2 fraction, e.g. 4 alternate and 36 reference reads give
    // 0.1; any fraction with no alternate read is 0.
    al.tumor_f = al.t_alt_count == 0 ? 0.0 : (double)al.t_alt_count / (double)(al.t_alt_count + al.t_ref_count);
    al.forwardAltFraction = fwdCount[a] < 1 ? 0.0 : (double)fwdCount[a] / (double)(fwdCount[a] + fwdCount[r]);
    al.reverseAltFraction = revCount[a] < 1 ? 0.0 : (double)revCount[a] / (double)(revCount[a] + revCount[r]);
    al.t_lod_fstar = pileupTumorLod(tp, VIEW_T2, r, a, al.tumor_f);
    al.t_lod_fstar_forward = pileupTumorLod(tp, VIEW_T2_FORWARD, r, a, al.forwardAltFraction);
    al.t_lod_fstar_reverse = pileupTumorLod(tp, VIEW_T2_REVERSE, r, a, al.reverseAltFraction);
    al.strand_bias_counts[0] = fwdCount[r];
    al.strand_bias_counts[1] = revCount[r];
    al.strand_bias_counts[2] = fwdCount[a];
    al.strand_bias_counts[3] = revCount[a];
    // The positive-strand power uses the reverse total and the negative-strand power the forward
    // total; judge pairs each power with the LOD of the strand whose total built it.
    al.power_to_detect_positive_strand_artifact =
        A.strandArtifactPower.power((int32_t)std::min<uint64_t>(revTotal, INT32_MAX), al.tumor_f);
    al.power_to_detect_negative_strand_artifact =
        A.strandArtifactPower.power((int32_t)std::min<uint64_t>(fwdTotal, INT32_MAX), al.tumor_f);
    std::vector<uint64_t> fwdOffsets, revOffsets;
    for (const PileupElement& e : tp) {
        if (!has(e, VIEW_T2)) continue;
        if (e.base == r) {
            // The maximum mapping qualities start at zero from the zeroed site.
            al.t_ref_max_mapq = std::max(al.t_ref_max_mapq, e.read->mapq);
        } else if (e.base == a) {
            al.t_alt_max_mapq = std::max(al.t_alt_max_mapq, e.read->mapq);
            // Offsets from each end of the read: a read starting at 100 with end 150 at locus 120
            // gives forward offset 20 and reverse offset 29.
            fwdOffsets.push_back((uint64_t)(pos - (uint32_t)e.read->pos));
            revOffsets.push_back((uint64_t)(e.read->end - 1 - pos));
        }
    }
    if (trace0) {
        for (int d = 0; d < 2; ++d) {
            // v is a copy, so sorting it for the trace leaves the vectors given to
            // computeMedianMad in pileup order.
            std::vector<uint64_t> v = d == 0 ? fwdOffsets : revOffsets;
            std::sort(v.begin(), v.end());
            fprintf(stderr, d == 0 ? "c forwardOffset at locus %d alt %c \n" : "c reverseOffset at locus %d alt %c \n",
                    (int)pos, kLetters[a]);
            for (uint64_t x : v) fprintf(stderr, "%lu ", (unsigned long)x);
            fputc('\n', stderr);
        }
    }
    // Both vectors grow together, so checking the forward one covers both.
    const bool anyOffsets = !fwdOffsets.empty();
    computeMedianMad(fwdOffsets, al.tumor_alt_fpir_median, al.tumor_alt_fpir_mad);
    computeMedianMad(revOffsets, al.tumor_alt_rpir_median, al.tumor_alt_rpir_mad);
    return anyOffsets;
}

// The failure reasons of a scored allele.
void DAver::Engine::LocusEvaluation::judge(CandidateAllele& al, bool anyOffsets) const
{
    // Margin over the tumor threshold; writeCandidate turns it into the VCF QUAL.
    al.tlodMargin = al.t_lod_fstar - A.min_tumor_lod;
    int32_t& f = al.failure_reasons;
    if (al.t_lod_fstar < A.min_tumor_lod) f |= FAIL_FSTAR_TUMOR_LOD;
    // In panel-of-normals mode only the tumor LOD test applies.
    if (A.detect_pon) return;
    if (site.t_del_count >= A.max_indel || site.t_ins_count >= A.max_indel) f |= FAIL_NEARBY_GAP;
    // Example: min_tumor_lod 6.3 and contaminant_lod 1.2 require more than 7.5, so a t_lod_fstar
    // of 7.0 fails; a negative contaminant LOD counts as 0.
    if (A.effectiveContamination > 0 && al.t_lod_fstar <= A.min_tumor_lod + std::max(al.contaminant_lod, 0.0))
        f |= FAIL_CONTAMINATION;
    if (A.hasNormal()) {
        const bool germline = (site.siteFlags & 0x03) == 0x01;
        // The margin uses min_dbsnp_normal_lod whenever bit 0 of siteFlags is set, even with bit 1
        // also set, while the germline test below needs bit 1 clear.
        al.nlodMargin = al.init_n_lod - ((site.siteFlags & 0x01) ? (double)A.min_dbsnp_normal_lod : A.min_normal_lod);
        if (germline && al.init_n_lod < A.min_dbsnp_normal_lod) f |= FAIL_GERMLINE_RISK;
        if (al.init_n_lod < A.min_normal_lod) f |= FAIL_NORMAL_LOD;
    }
    // Alt in normal needs the count or fraction limit and, in addition, a quality sum strictly
    // above max_normal_alt_qsum.
    if ((al.n_alt_count >= (uint64_t)A.max_normal_alt_cnt || al.normal_f >= A.max_normal_alt_frac) &&
        al.n_alt_sum > (uint64_t)A.max_normal_alt_qsum)
        f |= FAIL_ALT_IN_NORMAL;
    // Tested only when some alternate read gave offsets; either read end with both a small median
    // and a small MAD is enough.
    if (anyOffsets && ((al.tumor_alt_fpir_median <= A.min_pir_median && al.tumor_alt_fpir_mad <= A.min_pir_mad) ||
                       (al.tumor_alt_rpir_median <= A.min_pir_median && al.tumor_alt_rpir_mad <= A.min_pir_mad)))
        f |= FAIL_CLUSTERED_POSITION;
    if ((al.power_to_detect_negative_strand_artifact >= A.min_strand_bias_power &&
         al.t_lod_fstar_forward < A.min_strand_bias_lod) ||
        (al.power_to_detect_positive_strand_artifact >= A.min_strand_bias_power &&
         al.t_lod_fstar_reverse < A.min_strand_bias_lod))
        f |= FAIL_STRAND_ARTIFACT;
    // Fraction over the filtered reads of both pileups; skipped when there are none.
    if (site.total_reads > 0 && (float)site.map_Q0_reads / (float)site.total_reads >= A.max_mapq0_frac) f |= FAIL_MAPQ0;
    if (al.t_alt_max_mapq < A.max_alt_mapq) f |= FAIL_ALT_MAPQ;
    // Panel flag pattern: bit 2 set and bit 1 clear.
    if ((site.siteFlags & 0x06) == 0x04) f |= FAIL_PANEL_OF_NORMALS;
}

// Choice and emission: every scored allele to the statistics with
// out_all_allele, else the best one, if it is to be written.
void DAver::Engine::LocusEvaluation::chooseAndWrite()
{
    // The trace lists every allele still in state 0 with its score.
    if (trace0)
        for (int a = 0; a < 4; ++a)
            if (site.alleles[a].alleleState == 0) {
                fprintf(stderr, "candidate score = %.6f\n", site.alleles[a].init_t_lod);
                engine.printCallStats(stderr, pos, site, site.alleles[a]);
            }
    // With out_all_allele each scored allele goes to the stats output only: no VCF record and no
    // triallelic or out_only_pass check. Powers are computed while both are still zero from the
    // zeroed site.
    if (A.out_all_allele) {
        for (int a = 0; a < 4; ++a) {
            if (site.alleles[a].alleleState != 0) continue;
            if (site.tumor_power == 0 && site.normal_power == 0) engine.computeSitePowers(site);
            engine.printCallStats(engine.piece(DAver::SLOT_STATS), pos, site, site.alleles[a]);
        }
        return;
    }
    // passing counts scored alleles at or above min_tumor_lod; best has the highest candidate
    // score, and >= lets a later base win ties.
    int passing = 0, best = -1;
    for (int a = 0; a < 4; ++a) {
        const CandidateAllele& al = site.alleles[a];
        if (al.alleleState != 0) continue;
        if (al.t_lod_fstar >= A.min_tumor_lod) ++passing;
        if (best < 0 || al.init_t_lod >= site.alleles[best].init_t_lod) best = a;
    }
    // With two or more passing alleles every allele, the chosen one included, gets FAIL_TRIALLELIC
    // after judge has run.
    if (passing > 1)
        for (CandidateAllele& al : site.alleles) al.failure_reasons |= FAIL_TRIALLELIC;
    if (best < 0) return;
    const CandidateAllele& chosen = site.alleles[best];
    if (A.out_only_pass && chosen.failure_reasons != 0) return;
    // Powers and coverage are computed just before writing because the records print them, using
    // the depths from countPileups.
    engine.computeSitePowers(site);
    engine.recomputeCovered(site);
    engine.writeCandidate(pos, site, chosen);
    if (trace0) engine.printCallStats(stderr, pos, site, chosen);
}

void DAver::Engine::evaluateLocus(size_t k)
{
    // The constructor filters overlaps and copies the site, countPileups fills the counts and
    // sorts tp, each allele is scored with shared values computed on first use, and one choice is
    // written.
    LocusEvaluation v(*this, k);
    if (v.trace0) v.tracePileups();
    v.countPileups();
    for (int a = 0; a < 4; ++a) v.scoreAllele(a);
    v.chooseAndWrite();
}

// ---------------------------------------------------------------------------
// Records

void DAver::Engine::printCallStats(FILE* out, uint32_t position, const CandidateSite& s, const CandidateAllele& al)
{
    // A null stream writes nothing.
    if (out == nullptr) return;
    const DAver& A = *daver;
    char context[8];
    // Seven characters, three reference bases each side of 'x': positions below 0 show '-' and
    // those before refStart show 'N', so position 1 starts with two '-'.
    for (int d = -3; d <= 3; ++d) {
        const int64_t p = (int64_t)position + d;
        char c;
        if (d == 0)
            c = 'x';
        else if (p < 0)
            c = '-';
        else if (p < (int64_t)refStart)
            c = 'N';
        else
            c = refAt(p);
        context[d + 3] = c;
    }
    context[7] = 0;
    // Labels come from bits 0 and 1 of siteFlags.
    const char* dbsnpSite = (s.siteFlags & 0x03) == 0x03 ? "DBSNP+COSMIC"
                            : (s.siteFlags & 0x02)       ? "COSMIC"
                            : (s.siteFlags & 0x01)       ? "DBSNP"
                                                         : "NOVEL";
    std::string reasons;
    // Names of bits 0 to 11 of failure_reasons, joined by commas; higher bits are not printed.
    for (int b = 0; b < 12; ++b)
        if (al.failure_reasons & (1 << b)) {
            if (!reasons.empty()) reasons += ',';
            reasons += kDaverFailureNames[b];
        }
    // The two letters of the normal's best genotype are printed as one column.
    const char* gt = PileupTables::get().genotypeAlleles[al.normal_best_gt];
    auto u = [](uint64_t v) { return (unsigned long)v; };
    // One tab-separated row; the position is printed 1-based and the eighth column is always 0.
    fprintf(out,
            "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t%s\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%lu\t%lu\t%.6f\t%.6f\t%.6f\t%.6f\t"
            "%.6f\t%.6f\t%.6f\t%lu\t%lu\t%lu\t%lu\t%lu\t%d\t%d\t%d\t%d\t%c%c\t%.6f\t%.6f\t%lu\t%lu\t%lu\t%lu\t%lu\t"
            "%.6f\t%.6f\t(%lu,%lu,%lu,%lu)\t",
            ctx->piece.contig, (int)position + 1, context, s.ref_allele, al.alt_allele, A.tumor_sample.c_str(),
            A.hasNormal() ? A.normal_sample.c_str() : "none", 0, dbsnpSite,
            (s.siteFlags & 0x08) ? "COVERED" : "UNCOVERED", s.power, s.tumor_power, s.normal_power, s.normal_power_nsp,
            s.normal_power_wsp, u(s.total_reads), u(s.map_Q0_reads), al.init_t_lod, al.t_lod_fstar,
            al.t_lod_fstar_forward, al.t_lod_fstar_reverse, al.tumor_f, (double)A.contamination_frac,
            al.contaminant_lod, u(s.t_q20_count), u(al.t_ref_count), u(al.t_alt_count), u(al.t_ref_sum),
            u(al.t_alt_sum), al.t_ref_max_mapq, al.t_alt_max_mapq, s.t_ins_count, s.t_del_count, gt[0], gt[1],
            al.init_n_lod, al.normal_f, u(s.n_q20_count), u(al.n_ref_count), u(al.n_alt_count), u(al.n_ref_sum),
            u(al.n_alt_sum), al.power_to_detect_positive_strand_artifact, al.power_to_detect_negative_strand_artifact,
            u(al.strand_bias_counts[0]), u(al.strand_bias_counts[1]), u(al.strand_bias_counts[2]),
            u(al.strand_bias_counts[3]));
    // A negative median prints as n/a for both median and MAD.
    if (al.tumor_alt_fpir_median < 0)
        fputs("n/a\tn/a\t", out);
    else
        fprintf(out, "%.6f\t%.6f\t", al.tumor_alt_fpir_median, al.tumor_alt_fpir_mad);
    if (al.tumor_alt_rpir_median < 0)
        fputs("n/a\tn/a\t", out);
    else
        fprintf(out, "%.6f\t%.6f\t", al.tumor_alt_rpir_median, al.tumor_alt_rpir_mad);
    // Final columns: the summed AC of the panel record, the reason names, and KEEP only when no
    // failure bit is set.
    fprintf(out, "%d\t%s\t%s\n", observedInNormals(s.ponEvent), reasons.c_str(),
            al.failure_reasons == 0 ? "KEEP" : "REJECT");
}

void DAver::Engine::writeCandidate(uint32_t position, CandidateSite& s, const CandidateAllele& al)
{
    const DAver& A = *daver;
    // The stats row is written even when no VCF writer is open.
    printCallStats(piece(DAver::SLOT_STATS), position, s, al);
    if (vcfWriter == nullptr || !vcfWriter->isOpen()) return;
    const PileupTables& T = PileupTables::get();
    const int r = T.baseIndex[(uint8_t)s.ref_allele];
    const int a = T.baseIndex[(uint8_t)al.alt_allele];
    VCFRecord rec;
    rec.chrom = ctx->piece.contig;
    // pos is the given 0-based position and end is one past it, a one-base span.
    rec.pos = (int32_t)position;
    rec.end = (int32_t)position + 1;
    rec.ref = Allele(&kLetters[r], 1);
    rec.alt.emplace_back(&kLetters[a], 1);
    // The DB flag and ID are set only when bit 0 of siteFlags is set and an id exists.
    if ((s.siteFlags & 0x01) && s.dbsnpId != nullptr) {
        rec.setInfoFlag("DB", true);
        rec.id = s.dbsnpId;
    }
    const bool pass = al.failure_reasons == 0;
    // With more_info_in_vcf a failing record lists its reason names joined by ';' as a single
    // filter entry; otherwise it gets PASS or REJECT.
    if (A.more_info_in_vcf && !pass) {
        std::string names;
        for (int b = 0; b < 12; ++b)
            if (al.failure_reasons & (1 << b)) {
                if (!names.empty()) names += ';';
                names += kDaverFailureNames[b];
            }
        rec.filter.insert(names);
    } else {
        rec.filter.insert(pass ? "PASS" : "REJECT");
    }
    if (pass) {
        rec.addInfo("VT", "%s", "SNP");
        rec.setInfoFlag("SOMATIC", true);
    }
    const std::string& tumor = A.tumor_sample;
    const std::string& normal = A.normal_sample;
    // Genotypes are fixed: 0/1 for the tumor and 0/0 for the normal.
    rec.addFormat(tumor, "GT", "%s", "0/1");
    rec.addFormat(tumor, "AD", "%d,%d", (int)al.t_ref_count, (int)al.t_alt_count);
    rec.addFormat(tumor, "FA", "%0.3f", al.tumor_f);
    // Tumor DP is the t2 depth, while normal DP is the final depth.
    rec.addFormatSize(tumor, "DP", (size_t)al.t2Depth);
    // BQ is the integer mean alternate quality, e.g. a sum of 95 over 3 reads gives 31; it is
    // omitted without alternate reads.
    if (al.t_alt_count > 0) rec.addFormatSize(tumor, "BQ", (size_t)(al.t_alt_sum / al.t_alt_count));
    rec.addFormat(normal, "GT", "%s", "0/0");
    rec.addFormat(normal, "AD", "%d,%d", (int)al.n_ref_count, (int)al.n_alt_count);
    rec.addFormat(normal, "FA", "%0.3f", al.normal_f);
    rec.addFormatSize(normal, "DP", (size_t)s.normalDepth);
    rec.addFormat(normal, "BQ", "%s", ".");
    if (pass) {
        rec.addFormat(tumor, "SS", "%d", 2);
        rec.addFormat(normal, "SS", "%d", 0);
    }
    if (A.more_info_in_vcf) {
        // ratio divides in float and gives 0 for an empty denominator.
        auto ratio = [](uint64_t x, uint64_t y) { return y == 0 ? 0.0 : (double)((float)x / (float)y); };
        rec.addFormat(tumor, "RLOWBQ", "%0.3f", ratio(s.tumorBaseReads - s.tumorQualReads, s.tumorBaseReads));
        rec.addFormat(normal, "RLOWBQ", "%0.3f", ratio(s.normalBaseReads - s.normalQualReads, s.normalBaseReads));
        rec.addFormat(tumor, "RMAPQ0", "%0.3f", ratio(s.tumorMapq0Reads, s.tumorQualReads));
        rec.addFormat(normal, "RMAPQ0", "%0.3f", ratio(s.normalMapq0Reads, s.normalQualReads));
        rec.addFormat(tumor, "RSC", "%0.3f", ratio(s.tumorNoisyReads, s.tumorFinalReads));
        rec.addFormat(normal, "RSC", "%0.3f", ratio(s.normalNoisyReads, s.normalFinalReads));
        rec.addInfoDouble("NLOD", al.init_n_lod);
        rec.addInfoDouble("TLOD", al.t_lod_fstar);
        // Without a normal, margin 1 gives x1 = 0.1, x = 0.1/1.1, about 0.0909, and QUAL about
        // 10.41; with tumor margin 1 and normal margin 2, x = 0.11/1.11, about 0.0991, and QUAL
        // about 10.04. QUAL is set only in this mode.
        const double x1 = std::pow(10.0, -al.tlodMargin);
        double x;
        if (!A.hasNormal()) {
            x = x1 / (1 + x1);
        } else {
            const double x2 = std::pow(10.0, -al.nlodMargin);
            x = (x1 + x2) / (x1 + x2 + 1);
        }
        rec.qual = -10 * std::log10(x);
    }
    // The record is written with the header's samples.
    vcfWriter->writeRecord(rec, A.header.samples);
}
