// Somatic genotyping of one locus: likelihoods and fractions, the
// high-confidence counts, QUAL, the synthetic-mode filters and the phaser.
#include "algo/somatic/somatic_genotyping.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "algo/annotator/annotators.h"
#include "algo/somatic/dedozirereva.h"
#include "base/log_math.h"

namespace {

// Subtracting it from a log10 likelihood halves that likelihood, so a log10 sum of two such terms
// gives a read's likelihood under a genotype that weights each allele by one half.
constexpr double kLog10Two = 0.3010299956639812;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// log10(f * 10^alt + (1 - f) * 10^background), exact at f = 0 and f = 1.
double mixture(double f, double alt, double background)
{
    // The end cases skip the call because log10 of 0 would be minus infinity, and each end selects
    // one term outright: f = 0 gives the background, f = 1 the alternate.
    if (f <= 0) return background;
    if (f >= 1) return alt;
    return approximateLog10SumLog10(std::log10(f) + alt, std::log10(1 - f) + background);
}

// A read whose reference column is NaN is out of play, and every loop below that needs likelihoods
// tests this first.
bool playable(const TNReads& reads, size_t r) { return !std::isnan(reads.row(r)[0]); }

} // namespace

// Per-alternate arrays get A entries, while the three likelihood arrays get A + 1, with index 0
// for the background-only hypothesis and j + 1 for alternate j.
void TNInfo::reset(size_t A)
{
    besti = bestj = -1;
    informative = 0;
    alleleFraction.assign(A, 0.0);
    refCount.assign(A, 0);
    altCount.assign(A, 0);
    tumorGL.assign(A + 1, 0.0);
    normalGL.assign(A + 1, 0.0);
    normalGLF.assign(A + 1, 0.0);
}

void calcTNInfo(const TNReads& reads, uint32_t mask, bool triallelic, TNInfo& info, double tumorFloor,
                double normalFloor, FILE* trace)
{
    const size_t E = reads.E, A = E - 1, R = reads.R;
    // The normal's most likely diploid genotype.
    std::vector<double> G(E * E, 0.0);
    // Only masked normal reads fill G, and only its upper triangle j >= i; each cell sums
    // log10(0.5 * 10^L[i] + 0.5 * 10^L[j]) over those reads.
    for (size_t r = 0; r < R; ++r) {
        if (reads.tumor[r] || !reads.hasMask(r, mask) || !playable(reads, r)) continue;
        const double* L = reads.row(r);
        for (size_t i = 0; i < E; ++i)
            for (size_t j = i; j < E; ++j) G[i * E + j] += approximateLog10SumLog10(L[i] - kLog10Two, L[j] - kLog10Two);
    }
    // The search starts at the (0, 0) reference homozygote and moves only on a strictly larger
    // sum, so ties keep the earliest pair in row order; with no normal reads every cell is 0 and
    // the result stays (0, 0).
    size_t bi = 0, bj = 0;
    for (size_t i = 0; i < E; ++i)
        for (size_t j = i; j < E; ++j)
            if (G[i * E + j] > G[bi * E + bj]) bi = i, bj = j;
    info.besti = (int32_t)bi;
    info.bestj = (int32_t)bj;
    if (trace != nullptr) fprintf(trace, "besti=%d bestj=%d bestL=%f\n", (int)bi, (int)bj, G[bi * E + bj]);
    // Each read's background: the tumor's reads against the normal genotype.
    std::vector<double> B(R, 0.0);
    // Normal reads and unmasked tumor reads keep the reference column as background. Masked tumor
    // reads use the normal genotype only when it is not homozygous reference: one column when
    // homozygous, the half-half mix otherwise.
    for (size_t r = 0; r < R; ++r) {
        if (!playable(reads, r)) continue;
        const double* L = reads.row(r);
        B[r] = L[0];
        if (reads.tumor[r] && reads.hasMask(r, mask) && (bi != 0 || bj != 0))
            B[r] = bi == bj ? L[bi] : approximateLog10SumLog10(L[bi] - kLog10Two, L[bj] - kLog10Two);
    }
    for (size_t r = 0; r < R; ++r) {
        if (!reads.tumor[r] || !reads.hasMask(r, mask) || !playable(reads, r)) continue;
        const double* L = reads.row(r);
        // In triallelic mode a read is informative when its best column beats the runner-up by
        // more than 0.2. It counts for that alternate only if it also beats its background, and
        // refCount stays zero.
        if (triallelic) {
            int best, second;
            bestTwoIndexes(L, (int)E, best, second);
            if (best >= 0 && second >= 0 && L[best] - L[second] > 0.2) {
                ++info.informative;
                if (best > 0 && L[best] > B[r]) ++info.altCount[(size_t)best - 1];
            }
        } else {
            // Otherwise each alternate is compared to the background on its own: a gap of at least
            // 0.1 counts for the higher side, and a NaN gap fails the test and counts nowhere.
            for (size_t j = 0; j < A; ++j) {
                const double d = B[r] - L[j + 1];
                if (!(std::fabs(d) >= 0.1)) continue;
                if (d > 0)
                    ++info.refCount[j];
                else
                    ++info.altCount[j];
            }
        }
    }
    // informative is nonzero only in triallelic mode, where all alternates share it as the
    // denominator, e.g. 3 alt reads among 10 informative give 0.3; otherwise each alternate uses
    // its own alt + ref, and with none the fraction stays 0.
    for (size_t j = 0; j < A; ++j) {
        if (info.informative > 0)
            info.alleleFraction[j] = (double)info.altCount[j] / info.informative;
        else if (info.altCount[j] + info.refCount[j] > 0)
            info.alleleFraction[j] = (double)info.altCount[j] / (info.altCount[j] + info.refCount[j]);
    }
    // The tumor's alternate hypothesis mixes alternate and background at the fraction raised to
    // tumorFloor; e.g. f = 0.3, L[j+1] = -1 and background -3 add log10(0.03 + 0.0007), about
    // -1.51.
    for (size_t r = 0; r < R; ++r) {
        if (!reads.hasMask(r, mask) || !playable(reads, r)) continue;
        const double* L = reads.row(r);
        if (reads.tumor[r]) {
            info.tumorGL[0] += B[r];
            for (size_t j = 0; j < A; ++j)
                info.tumorGL[j + 1] += mixture(std::max(info.alleleFraction[j], tumorFloor), L[j + 1], B[r]);
        } else {
            // normalGL models a heterozygous normal as a half-half mix and drops reads of mapping
            // quality 0. normalGLF keeps every masked read and mixes at the tumor's fraction
            // floored at normalFloor.
            const bool mapped = reads.mapq[r] != 0;
            if (mapped) info.normalGL[0] += B[r];
            info.normalGLF[0] += B[r];
            for (size_t j = 0; j < A; ++j) {
                if (mapped) info.normalGL[j + 1] += approximateLog10SumLog10(L[j + 1], B[r]) - kLog10Two;
                info.normalGLF[j + 1] += mixture(std::max(info.alleleFraction[j], normalFloor), L[j + 1], B[r]);
            }
        }
    }
    if (trace != nullptr) {
        fprintf(trace, "Calculated allelic fraction :");
        for (double f : info.alleleFraction) fprintf(trace, "\t%.6f", f);
        fprintf(trace, "\nCalculated tumorGLs :");
        for (double v : info.tumorGL) fprintf(trace, "\t%.6f", v);
        fprintf(trace, "\nCalculated normalGLs :");
        for (double v : info.normalGL) fprintf(trace, "\t%.6f", v);
        fprintf(trace, "\nCalculated normalGLFs :");
        for (double v : info.normalGLF) fprintf(trace, "\t%.6f", v);
        fputc('\n', trace);
    }
}

// Counts high-confidence reads for alternate j, which is column k = j + 1 of each row; tumor reads
// are not filtered by the mask, normal reads are. The threshold sig comes from the tumor and is
// then applied to both samples.
void calcAltRefCnt(const TNReads& reads, uint32_t mask, size_t j, bool triallelic, HighConfCounts& hc,
                   double significanceFactor, FILE* trace)
{
    hc = HighConfCounts();
    const size_t E = reads.E, k = j + 1, R = reads.R;
    // The margin of each read's best column over its runner-up; a read out
    // of play (NaN in column 0) counts nowhere.
    auto margin = [&](size_t r, int& best) {
        const double* L = reads.row(r);
        int second;
        bestTwoIndexes(L, (int)E, best, second);
        return best >= 0 && second >= 0 ? L[best] - L[second] : std::nan("");
    };
    double sum = 0;
    int32_t n = 0;
    for (size_t r = 0; r < R; ++r) {
        if (!reads.tumor[r] || !playable(reads, r)) continue;
        const double* L = reads.row(r);
        if (!triallelic) {
            const double d = L[k] - L[0];
            if (d >= 0.1) sum += d, ++n;
        } else {
            int best;
            const double d = margin(r, best);
            if (best == (int)k && d > 0.2) sum += d, ++n;
        }
    }
    // sig is significanceFactor times the mean margin of tumor reads favouring column k, never
    // below 0.1; e.g. factor 0.5 with margins 0.4 and 0.8 gives 0.3, and with no such reads sig is
    // 0.1.
    const double sig = n > 0 ? std::max(significanceFactor * sum / n, 0.1) : 0.1;
    if (trace != nullptr) fprintf(trace, "call_alt_idx = %d sig_thresh = %f\n", (int)j, sig);
    for (size_t r = 0; r < R; ++r) {
        if (!reads.tumor[r] || !playable(reads, r)) continue;
        const double* L = reads.row(r);
        if (!triallelic) {
            // Because sig is at least 0.1, the two columns differ here, so each counted read is
            // either alt or ref.
            if (!(std::fabs(L[k] - L[0]) >= sig)) continue;
            ++hc.tumorDepth;
            if (L[0] < L[k])
                ++hc.tumorAlt;
            else
                ++hc.tumorRef;
        } else {
            int best;
            if (!(margin(r, best) >= sig)) continue;
            ++hc.tumorDepth;
            // A read whose best column is another alternate adds to tumorDepth but not to ref or
            // alt, so depth can exceed their sum.
            if (best == 0)
                ++hc.tumorRef;
            else if (best == (int)k)
                ++hc.tumorAlt;
        }
    }
    // Without a normal sample the normal counts stay at the zeros set by the reset above.
    if (!reads.hasNormal) return;
    // A kept normal row whose column 0 the annotation of an earlier alt of
    // the locus blanked has its best at column 0 and no margin: at a
    // triallelic site it still counts as a reference read at the 0.2 margin
    // (a NaN margin is not at most 0.2), never at the significance
    // threshold; every other test fails on it.
    for (size_t r = 0; r < R; ++r) {
        if (reads.tumor[r] || !reads.hasMask(r, mask)) continue;
        const double* L = reads.row(r);
        if (!triallelic) {
            const double d = std::fabs(L[0] - L[k]);
            if (!(d >= 0.1)) continue;
            ++hc.normalDepth;
            if (L[0] > L[k])
                ++hc.normalRef;
            else
                ++hc.normalAlt;
            // Normal reads count toward depth at the fixed 0.1 gap, and also toward the Sig counts
            // once the gap reaches the tumor-derived threshold.
            if (d >= sig) {
                ++hc.normalDepthSig;
                if (L[0] < L[k])
                    ++hc.normalAltSig;
                else
                    ++hc.normalRefSig;
            }
        } else {
            int best;
            const double d = margin(r, best);
            if (d <= 0.2) continue;
            ++hc.normalDepth;
            if (best == 0) ++hc.normalRef;
            if (best == (int)k) ++hc.normalAlt;
            if (d >= sig) {
                ++hc.normalDepthSig;
                if (best == 0) ++hc.normalRefSig;
                if (best == (int)k) ++hc.normalAltSig;
            }
        }
    }
    if (trace != nullptr)
        fprintf(trace, "tumor alt %d ref %d depth %d normal alt %d ref %d depth %d sig alt %d ref %d depth %d\n",
                hc.tumorAlt, hc.tumorRef, hc.tumorDepth, hc.normalAlt, hc.normalRef, hc.normalDepth, hc.normalAltSig,
                hc.normalRefSig, hc.normalDepthSig);
}

// QUAL is the Phred scale of p = x / (1 + x) with x = 10^-tlodMargin, with the normal's term added
// to both parts when present; e.g. tlodMargin 2 and no normal give p about 0.0099 and QUAL about
// 20.04.
double somaticQual(double tlodMargin, double nlodMargin, bool hasNormal)
{
    const double x = std::pow(10.0, -tlodMargin);
    double p;
    if (hasNormal) {
        const double y = std::pow(10.0, -nlodMargin);
        p = (x + y) / (x + y + 1);
    } else {
        p = x / (1 + x);
    }
    if (std::isnan(p)) p = 1; // both margins at minus infinity
    // When p underflows to zero its log would be infinite, so the margin is scaled by 10 instead.
    return p == 0 ? 10 * tlodMargin : -10 * std::log10(p);
}

// The counts fill the table as refForward, refReverse, altForward, altReverse; the callers here
// put depths in the first pair and alternate counts in the second.
double somaticFisher(int32_t a, int32_t b, int32_t c, int32_t d)
{
    StrandBiasTable t;
    t.refForward = a;
    t.refReverse = b;
    t.altForward = c;
    t.altReverse = d;
    static const int cap = 2000;
    return fisherExactTest(&cap, t, true);
}

// Only X, x, chrX and chrx select the X sets. Any equal-length ref and alt, multi-base
// substitutions included, uses an SNV set; e.g. chrX with lengths 1 and 1 gives SNV_CHRX, and chr1
// with 1 and 3 gives INDEL.
int synThresholdSet(const std::string& contig, int32_t refLength, int32_t altLength)
{
    const bool chrx = contig == "X" || contig == "x" || contig == "chrX" || contig == "chrx";
    const bool snv = refLength == altLength;
    if (chrx) return snv ? SynThresholds::SNV_CHRX : SynThresholds::INDEL_CHRX;
    return snv ? SynThresholds::SNV : SynThresholds::INDEL;
}

bool somaticPreFilter(TNRecordInfo& x, int level, bool hasNormal, bool givenMode, bool& pvsSet)
{
    pvsSet = false;
    // A call is weak when both TLOD values are under 4 or both fractions are under 0.04. Without a
    // normal, given mode keeps every call and otherwise only weak calls drop, with no p-values
    // computed.
    const bool weak = (x.tlod < 4 && x.tlodLowmq < 4) || (x.af < 0.04 && x.afLowmq < 0.04);
    if (!hasNormal) return givenMode || !weak;
    const bool normalEvidence = x.nlodf < 0.5 || x.nlodfLowmq < 0.5 || x.normalAltHc > 2 || x.normalAf > 0.05;
    if (!givenMode && (normalEvidence || weak)) return false;
    // Below level 3 the record passes with pvsSet false and its p-value fields untouched.
    if (level < 3) return true;
    // The first pair of tests derives alt counts by rounding depth times fraction, e.g. afdp 50
    // and af 0.1 give 5; the second pair uses the high-confidence alt counts directly.
    x.pv = somaticFisher(x.afdp, x.normalDepth, (int32_t)std::lround(x.afdp * x.af),
                         (int32_t)std::lround(x.normalDepth * x.normalAf));
    x.pv2 = somaticFisher(x.afdp, x.normalDepth, x.tumorAltHc, x.normalAltHc);
    x.pvLowmq = somaticFisher(x.afdpLowmq, x.normalDepthLowmq, (int32_t)std::lround(x.afdpLowmq * x.afLowmq),
                              (int32_t)std::lround(x.normalDepthLowmq * x.normalAfLowmq));
    x.pvLowmq2 = somaticFisher(x.afdpLowmq, x.normalDepthLowmq, x.tumorAltHcLowmq, x.normalAltHcLowmq);
    // In given mode the record passes with pvsSet true even when a p-value exceeds 0.2.
    if (!givenMode && !(x.pv <= 0.2 && x.pv2 <= 0.2)) return false;
    pvsSet = true;
    return true;
}

// Tests run in a fixed order over 14 columns of the set's row, and the first failure's name is
// returned, nullptr if all pass. Without a normal only the TLOD/fraction, clustering and
// homologous-mapping tests apply.
const char* syntheticFilter(const TNRecordInfo& x, int set, bool hasNormal)
{
    const double* t = SYN_THRESHOLDS.value[set];
    if (x.tlodLowmq < t[0] || x.afLowmq < t[1]) return "t_lod_fstar";
    if (hasNormal) {
        if ((!x.germlineAtRisk && x.nlodfLowmq < t[2]) || (x.germlineAtRisk && x.nlodfLowmq < t[3]))
            return "germline_risk";
        if (x.pv > t[4] || x.pv2 > t[5]) return "germline_risk";
        // The normal depth is raised to at least 1 before scaling by t[7], so a zero depth
        // compares against t[7] itself.
        if (x.normalAltQualSum > t[6] &&
            (x.normalAltHcLowmq > std::max(x.normalDepthLowmq, 1) * t[7] || x.normalAltHcLowmq > t[8]))
            return "alt_allele_in_normal";
    }
    // A minimum distance of 0 never triggers this test.
    if (x.ecnt > t[9] && x.minEd < t[10] && x.minEd != 0) return "clustered_events";
    if (x.ecnt >= t[11]) return "homologous_mapping_event";
    if (hasNormal && x.ecnt > t[12] && x.normalAltHcLowmq > t[13]) return "multi_event_alt_allele_in_normal";
    return nullptr;
}

// L is an R by H row-major read-by-haplotype matrix. A read's best set holds every haplotype
// within 1e-6 of its maximum; count is the number of reads with a haplotype in their best set,
// unique the number with it alone.
void selectPhasingHaplotypes(const double* L, size_t R, size_t H, int threshold, std::vector<int>& flags)
{
    flags.assign(H, 0);
    std::vector<std::vector<size_t>> bestOf(R), readsOf(H);
    std::vector<int> count(H, 0), unique(H, 0);
    for (size_t r = 0; r < R && H > 0; ++r) {
        const double* row = L + r * H;
        if (std::isnan(row[0])) continue;
        size_t i = 0;
        for (size_t c = 1; c < H; ++c)
            if (row[c] > row[i]) i = c;
        const double b = row[i];
        for (size_t c = 0; c < H; ++c)
            if (row[c] > b - 1e-6) {
                bestOf[r].push_back(c);
                readsOf[c].push_back(r);
                ++count[c];
            }
        if (bestOf[r].size() == 1) ++unique[i];
    }
    std::vector<char> covered(R, 0);
    // Selecting h covers each of its reads once and removes that read from the count of every
    // still-unselected haplotype in its best set, so count becomes the number of uncovered reads a
    // haplotype would add.
    auto select = [&](size_t h) {
        flags[h] = 1;
        for (size_t r : readsOf[h]) {
            if (covered[r]) continue;
            covered[r] = 1;
            for (size_t c : bestOf[r])
                if (!flags[c]) --count[c];
        }
    };
    // e.g. threshold 2 with best sets {0}, {0}, {1,2}, {1,2}: haplotype 0 is kept for its 2 unique
    // reads, then 1 wins the tie with 2 by lower index, after which 2 adds 0 and the loop stops,
    // giving flags 1, 1, 0.
    for (size_t h = 0; h < H; ++h)
        if (unique[h] >= threshold) select(h);
    for (;;) {
        int best = -1;
        for (size_t h = 0; h < H; ++h)
            if (!flags[h] && (best < 0 || count[h] > count[(size_t)best])) best = (int)h;
        if (best < 0 || count[(size_t)best] < threshold) break;
        select((size_t)best);
    }
}

// records and supported are held by pointer and read by add and phase, so both must outlive the
// phaser; supported needs H entries.
TNPhaser::TNPhaser(size_t numHaplotypes, std::vector<VCFRecord>* recs, const std::vector<int>* sup)
    : H(numHaplotypes), records(recs), supported(sup)
{}

void TNPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& carriers, bool germlineRisk)
{
    // Only alternates of nonzero length count. A germline-risk record is skipped unless exactly
    // one does, and a record with none, or with no carriers entry for the first, adds nothing.
    int first = -1, n = 0;
    for (size_t i = 0; i < alts.size(); ++i)
        if (alts[i].length != 0) {
            if (first < 0) first = (int)i;
            ++n;
        }
    if (germlineRisk && n != 1) return;
    if (first < 0 || (size_t)first + 1 >= carriers.size()) return;
    const std::vector<int>& c = carriers[(size_t)first + 1];
    // The anchor: the lowest supported haplotype after the first one.
    size_t anchor = H;
    for (size_t h = 1; h < H && anchor == H; ++h)
        if ((*supported)[h] != 0) anchor = h;
    // The pattern is normalized so the anchor reads false: if the anchor carries the alternate,
    // the pattern marks non-carriers. The sign of the record number records that flip, so
    // complementary carrier sets share one pattern.
    const bool onAnchor = std::find(c.begin(), c.end(), (int)anchor) != c.end();
    std::vector<bool> pattern(H, onAnchor);
    for (int h : c)
        if (h >= 0 && (size_t)h < H) pattern[(size_t)h] = !onAnchor;
    for (size_t h = 0; h < H; ++h)
        if ((*supported)[h] == 0) pattern[h] = false;
    patterns.push_back(std::move(pattern));
    // phase reads the record at the absolute number minus one, so add must follow the record's
    // append to records.
    const int32_t number = (int32_t)records->size();
    recordNumbers.push_back(onAnchor ? number : -number);
    germline.push_back(germlineRisk);
}

void TNPhaser::phase(const std::string& sample)
{
    typedef std::map<std::vector<bool>, std::vector<int32_t>> Groups;
    Groups germ, other;
    // Patterns with no haplotype set are dropped. The rest are grouped by pattern, germline-risk
    // records apart, and the germline groups seed the result.
    for (size_t i = 0; i < patterns.size(); ++i) {
        if (std::find(patterns[i].begin(), patterns[i].end(), true) == patterns[i].end()) continue;
        (germline[i] ? germ : other)[patterns[i]].push_back(recordNumbers[i]);
    }
    Groups groups = germ;
    struct Candidate {
        const std::vector<bool>* y;
        const std::vector<bool>* x;
        size_t d;
    };
    auto within = [](const std::vector<bool>& a, const std::vector<bool>& b) {
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] && !b[i]) return false;
        return true;
    };
    // A candidate pairs a non-germline pattern with a germline one when either set contains the
    // other, weighted by how many haplotypes differ.
    std::vector<Candidate> candidates;
    for (const auto& [x, xl] : other)
        for (const auto& [y, yl] : germ)
            if (within(x, y) || within(y, x)) {
                size_t d = 0;
                for (size_t i = 0; i < x.size(); ++i) d += x[i] != y[i];
                candidates.push_back({&y, &x, d});
            }
    // The stable sort keeps map order among equal distances. Each germline group then absorbs only
    // its closest candidate, while one non-germline pattern may join several germline groups.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.d < b.d; });
    std::set<std::vector<bool>> merged, used;
    for (const Candidate& c : candidates) {
        if (merged.count(*c.y)) continue;
        std::vector<int32_t>& list = groups[*c.y];
        const std::vector<int32_t>& add = other[*c.x];
        list.insert(list.end(), add.begin(), add.end());
        merged.insert(*c.y);
        used.insert(*c.x);
    }
    // Unmatched non-germline patterns become groups of their own unless a germline group already
    // has that exact pattern, in which case they are left out.
    for (const auto& [x, xl] : other)
        if (!used.count(x) && !groups.count(x)) groups[x] = xl;
    // A record gets one phase set per sample: the first group that holds it.
    std::set<int32_t> phased;
    // Groups need two records and are led by their first entry. The ID joins pos + 1, the
    // reference bases and the first alternate with underscores, e.g. pos 99, ref A, alt G gives
    // 100_A_G.
    for (const auto& [pattern, list] : groups) {
        if (list.size() < 2) continue;
        const VCFRecord& leader = (*records)[(size_t)std::abs(list[0]) - 1];
        char head[32];
        snprintf(head, sizeof head, "%u_", (unsigned)leader.pos + 1);
        std::string id = head + std::string(leader.ref.bases, (size_t)leader.ref.length) + "_";
        if (!leader.alt.empty()) id.append(leader.alt[0].bases, (size_t)leader.alt[0].length);
        const bool leaderSign = list[0] > 0;
        const int32_t leaderPos = leader.pos;
        for (int32_t m : list) {
            const int32_t index = std::abs(m) - 1;
            if (!phased.insert(index).second) continue;
            VCFRecord& rec = (*records)[(size_t)index];
            rec.addFormat(sample, "PID", "%s", id.c_str());
            // PGT is 0|1 when the record's sign matches the leader's and 1|0 otherwise.
            rec.addFormat(sample, "PGT", "%s", (m > 0) == leaderSign ? "0|1" : "1|0");
        }
        // The span runs from the leader to the list's last entry, and the list is in merge order
        // rather than position order.
        phaseSpan += (*records)[(size_t)std::abs(list.back()) - 1].pos - leaderPos;
    }
}
