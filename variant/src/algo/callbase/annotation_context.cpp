// Site columns and genotype fields of an emitted record.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "algo/frame/algo.h"
#include "algo/callbase/annotator.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"
#include "readdata/read_header.h"

namespace {

// Phred-scales a log10 likelihood and rounds it, so -0.5 gives 5. NaN and values at or above
// INT_MAX become INT_MAX, and values at or below INT_MIN become INT_MIN, so the int cast never
// overflows.
int toPL(double log10Likelihood)
{
    const double v = std::round(-10.0 * log10Likelihood);
    if (!(v < (double)INT_MAX)) return std::isnan(v) ? INT_MAX : INT_MAX;
    if (v <= (double)INT_MIN) return INT_MIN;
    return (int)v;
}

std::string noCall(int ploidy)
{
    std::string gt;
    // Writes one dot per copy and at least one dot: ploidy 2 gives "./.", and ploidy 0 or less
    // gives ".".
    for (int i = 0; i < std::max(ploidy, 1); ++i) {
        if (i > 0) gt += '/';
        gt += '.';
    }
    return gt;
}

bool isACGT(char b) { return b == 'A' || b == 'C' || b == 'G' || b == 'T'; }

// Steps through the genotypes of a ploidy over n alleles in VCF order.
bool nextGenotype(std::vector<int>& c)
{
    const size_t n = c.size();
    if (n < 2) return false;
    // While allele 0 has copies, one copy moves from it to allele 1. Otherwise k is the first
    // later allele with copies: all but one of its copies return to allele 0 and one moves to k+1.
    // With ploidy 2 and three alleles the steps are [2,0,0], [1,1,0], [0,2,0], [1,0,1], [0,1,1],
    // [0,0,2], then false.
    if (c[0] > 0) {
        --c[0];
        ++c[1];
        return true;
    }
    size_t k = 1;
    while (k < n && c[k] == 0) ++k;
    // Returns false, with counts unchanged, once every copy sits on the last allele.
    if (k + 1 >= n) return false;
    c[0] = c[k] - 1;
    c[k] = 0;
    ++c[k + 1];
    return true;
}

} // namespace

const char* AnnotationContext::contigName() const
{
    return algoContext != nullptr && algoContext->piece.contig != nullptr ? algoContext->piece.contig : "";
}

int AnnotationContext::sampleOf(const Read& read) const
{
    // Returns -1 when the read has no read group, when no mapping is set, or when the read-group
    // sample id falls outside the mapping.
    if (read.readGroup == nullptr || sampleIndex == nullptr) return -1;
    const int id = read.readGroup->sampleIdx;
    if (id < 0 || id >= (int)sampleIndex->size()) return -1;
    return (*sampleIndex)[(size_t)id];
}

void AnnotationContext::fillSite(VCFRecord& record) const
{
    record.chrom = contigName();
    record.pos = (int32_t)pos;
    // END is one past the last reference base: POS plus the REF length.
    record.end = (int32_t)pos + ref->length;
    record.ref = *ref;
    record.alt.clear();
    if (alts != nullptr)
        for (const Allele& a : *alts)
            if (a.length != 0) record.alt.push_back(a);
    record.qual = qual;
    if (variantType & 8) record.addInfo("SVTYPE", "%s", "BND");
}

int AnnotationContext::baseOffsetAt(const Read& read) const
{
    Locus b = pos, e = pos + 1;
    // The site is first narrowed to the read's fragment-clipped span, and a site outside that span
    // has no base.
    clipToFragment(read, b, e);
    if (b >= e) return -1;
    Read::SegmentIter it;
    read.initSegmentIter(it, b, e, SegMatch);
    while (read.nextSegment(it)) {
        // The offset is the segment's query start plus the distance into the segment: a matched
        // segment at 100 with query offset 5 gives 8 for a site at 103.
        if ((Locus)it.sloc <= pos && pos < (Locus)it.eloc) return it.soff + (int)(pos - (Locus)it.sloc);
    }
    return -1;
}

const std::vector<PileupRead>& AnnotationContext::pileup() const
{
    // The pileup is built once and then cached. pileupDone and pileupReads are mutable so that
    // const callers share the cache, which holds for one site only.
    if (pileupDone) return pileupReads;
    pileupDone = true;
    pileupReads.clear();
    if (reads == nullptr) return pileupReads;
    for (const Read* rd : *reads) {
        // The walk stops at the first read that starts past the site, so the list must be ordered
        // by start; reads that end at or before the site are passed over.
        if ((Locus)rd->pos > pos) break;
        if (pos >= rd->end) continue;
        PileupRead e;
        e.read = rd;
        e.sampleId = rd->readGroup != nullptr ? rd->readGroup->sampleIdx : -1;
        e.sample = sampleOf(*rd);
        Locus b = pos, en = pos + 1;
        clipToFragment(*rd, b, en);
        // Reads whose fragment span misses the site still enter the pileup, with offset -1 and no
        // base.
        e.inFragment = b < en;
        if (e.inFragment) {
            e.offset = baseOffsetAt(*rd);
            if (e.offset >= 0) {
                e.base = rd->bases()[e.offset];
                const char* q = rd->quals();
                e.qual = q != nullptr ? (uint8_t)q[e.offset] : 255;
            }
        }
        pileupReads.push_back(e);
    }
    return pileupReads;
}

void AnnotationContext::fillGenotypes(VCFRecord& record)
{
    const size_t nSamples = samples->size();
    const int n = alleleCount();
    genotypeCounts.resize(nSamples);
    // Output index of each allele: present alternates are renumbered.
    std::vector<int> outIndex((size_t)n, -1);
    outIndex[0] = 0;
    // Alternates of length 0 keep -1, so alts A, empty, C give the indices 0, 1, -1, 2.
    for (int a = 1, o = 1; a < n; ++a)
        if ((*alts)[(size_t)a - 1].length != 0) outIndex[(size_t)a] = o++;

    // Sums of the GQs over the genotyped samples: an uncapped GQ can be as
    // large as the int range, so the sum is kept in 64 bits and the sum of
    // squares with a 64-bit mantissa.
    int64_t gqSum = 0;
    long double gqSumSq = 0;
    int64_t gqCount = 0;
    std::vector<int> pls;
    std::vector<int> counts((size_t)n);
    const bool haveEvidence = reads != nullptr || clips != nullptr;
    for (size_t s = 0; s < nSamples; ++s) {
        const std::string& name = (*samples)[s];
        std::vector<double>& L = (*likelihoods)[s].values;
        const int P = (*likelihoods)[s].ploidy;
        if (L.empty() || P <= 0) {
            L.clear();
            record.addFormat(name, "GT", "%s", noCall(P).c_str());
            continue;
        }
        std::fill(counts.begin(), counts.end(), 0);
        // Enumeration starts with every copy on the reference, which is entry 0 of the VCF
        // genotype order.
        counts[0] = P;
        pls.clear();
        int bestPL = INT_MAX, second = INT_MAX;
        bool haveBest = false;
        int64_t S = 0;
        int64_t m = 0;
        std::vector<int>& bestCounts = genotypeCounts[s];
        size_t g = 0;
        do {
            bool skip = false;
            // A genotype with any copy of an unemitted allele gets no PL and cannot be called, but
            // it still takes its slot g in L.
            for (int a = 1; a < n; ++a)
                if (counts[(size_t)a] > 0 && (*alts)[(size_t)a - 1].length == 0) skip = true;
            if (!skip && g < L.size()) {
                const int pl = toPL(L[g]);
                pls.push_back(pl);
                // The strict comparisons keep the first genotype among equal PLs as the call and
                // track the second-smallest PL for GQ.
                if (!haveBest || pl < bestPL) {
                    if (haveBest) second = std::min(second, bestPL);
                    bestPL = pl;
                    bestCounts = counts;
                    haveBest = true;
                } else if (pl < second) {
                    second = pl;
                }
                S += pl;
                ++m;
            }
            ++g;
        } while (nextGenotype(counts) && g < L.size());
        if (!haveBest) {
            L.clear();
            record.addFormat(name, "GT", "%s", noCall(P).c_str());
            continue;
        }
        if (m < (int64_t)L.size()) S -= (int64_t)bestPL * m;
        // On a variant record a zero PL sum makes the sample a no-call, and emptying L makes the
        // second pass skip it.
        if (S == 0 && variantType != 0) {
            L.clear();
            record.addFormat(name, "GT", "%s", noCall(P).c_str());
            continue;
        }
        // PLs are written relative to the best, so the called genotype has PL 0. They are left out
        // when more than 100 genotypes were scored, unless the sample is diploid and reads or
        // clips exist.
        if (S != 0 && variantType != 0 && (m <= 100 || (P == 2 && haveEvidence)))
            for (int pl : pls) record.addFormatInt(name, "PL", (int32_t)((int64_t)pl - bestPL));
        std::string gt;
        // GT lists output indices copy by copy in allele order, so counts [1,1] give 0/1.
        for (int a = 0; a < n; ++a)
            for (int c = 0; c < bestCounts[(size_t)a]; ++c) {
                if (!gt.empty()) gt += '/';
                gt += std::to_string(outIndex[(size_t)a]);
            }
        record.addFormat(name, "GT", "%s", gt.c_str());
        if (variantType != 0) {
            // GQ is the gap between the second and the best PL, capped at 99 only in the output.
            // With a single scored genotype, second stays INT_MAX.
            const int64_t q = (int64_t)second - bestPL;
            record.addFormatInt(name, "GQ", (int32_t)std::min<int64_t>(q, 99));
            gqSum += q;
            gqSumSq += (long double)q * (long double)q;
            ++gqCount;
        }
    }
    if (gqCount > 0) {
        gqMean = (double)gqSum / (double)gqCount;
        if (gqCount > 1) {
            // The sample variance comes from the running sums, Σq² − (Σq)²/n over n − 1, clamped
            // at 0 against rounding. GQs 10 and 20 give 500 − 450 = 50, a deviation near 7.07.
            const long double ss = gqSumSq - (long double)gqSum * (long double)gqSum / (long double)gqCount;
            gqStdDev = (double)std::sqrt(std::max(ss, 0.0L) / (long double)(gqCount - 1));
        } else {
            gqStdDev = NAN;
        }
    } else {
        gqMean = gqStdDev = NAN;
    }

    // Second pass: allele depths and depth.
    std::vector<int> ad((size_t)n);
    unsigned char table[256];
    // In pileup mode each allele's first base maps to its allele index and 255 means none; a later
    // allele with the same first base takes over the entry.
    if (clips == nullptr && reads != nullptr) {
        memset(table, 255, sizeof table);
        if (ref->length > 0) table[(unsigned char)ref->bases[0]] = 0;
        for (int a = 1; a < n; ++a) {
            const Allele& al = (*alts)[(size_t)a - 1];
            if (al.length > 0) table[(unsigned char)al.bases[0]] = (unsigned char)a;
        }
    }
    for (size_t s = 0; s < nSamples; ++s) {
        const std::vector<double>& L = (*likelihoods)[s].values;
        if (L.empty()) continue;
        const std::string& name = (*samples)[s];
        const int P = (*likelihoods)[s].ploidy;
        // r is the read-group sample id of caller sample s, or s itself when there are no
        // sampleIds.
        const int r = sampleIds != nullptr ? (*sampleIds)[s] : (int)s;
        std::fill(ad.begin(), ad.end(), 0);
        int dp = 0;
        auto belongs = [&](const Read& rd) { return rd.readGroup != nullptr && rd.readGroup->sampleIdx == r; };
        if (clips != nullptr) {
            // With clips, DP counts the sample's clips. For a non-diploid sample with reads
            // present, only clips with an ACGT base at the site count. Otherwise every clip counts
            // when reads exist, and only informative clips count when they don't. AD counts the
            // clips whose best emitted allele leads the next by more than 0.2.
            const bool byBase = reads != nullptr && P != 2;
            for (size_t i = 0; i < clips->size(); ++i) {
                const Read& rd = *(*clips)[i].read;
                if (!belongs(rd)) continue;
                double margin = 0;
                // Clip i's likelihood row starts i·n values into readLikelihoods.
                const int b = bestPresentAllele(*alts, readLikelihoods + i * (size_t)n, margin);
                const bool informative = b >= 0 && margin > 0.2;
                if (byBase) {
                    const int off = baseOffsetAt(rd);
                    if (off >= 0 && isACGT(rd.bases()[off])) ++dp;
                } else if (reads != nullptr || informative) {
                    ++dp;
                }
                if (informative) ++ad[(size_t)b];
            }
        } else if (reads != nullptr) {
            for (const PileupRead& e : pileup()) {
                // Reads of other samples and reads with no aligned base at the site are skipped. A
                // base whose table entry is 255 adds to DP only.
                if (e.sampleId != r || e.offset < 0) continue;
                const char b = e.base;
                const unsigned char a = table[(unsigned char)b];
                if (a < n) ++ad[a];
                if (isACGT(b)) ++dp;
            }
        } else {
            // Record-only: a homozygous alternate call cannot carry a
            // mixed phased genotype.
            const std::vector<std::string>& pgt = formatValues(record, name, "PGT");
            // A diploid call with no reference copy and two copies of an emitted alternate
            // rewrites an existing PGT to 1|1. Record-only samples get no AD or DP.
            if (!pgt.empty() && P == 2 && genotypeCounts[s][0] == 0) {
                bool hom = false;
                for (int a = 1; a < n; ++a)
                    if (outIndex[(size_t)a] > 0 && genotypeCounts[s][(size_t)a] == 2) hom = true;
                if (hom) record.format[name]["PGT"] = {"1|1"};
            }
            continue;
        }
        // AD holds one value per emitted allele, in allele order, and is written only on variant
        // records; DP is always written.
        if (variantType != 0)
            for (int a = 0; a < n; ++a)
                if (outIndex[(size_t)a] >= 0) record.addFormatInt(name, "AD", (int32_t)ad[(size_t)a]);
        record.addFormatInt(name, "DP", (int32_t)dp);
    }
}
