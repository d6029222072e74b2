// Depth, mapping quality and quality by depth of a site.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <string>

#include "algo/annotator/annotators.h"
#include "algo/annotator/annotator_builder.h"
#include "algo/annotator/raw_data.h"
#include "base/parse.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"

namespace {

// Renames a key only when present; an absent key leaves the set unchanged.
void swapKey(std::set<std::string>& keys, const char* from, const char* to)
{
    if (keys.erase(from) != 0) keys.insert(to);
}

// The whole text must be a base-10 integer: "12" parses, while "", "12x" and " " fail.
bool parseInt(const std::string& text, long& out)
{
    if (text.empty()) return false;
    char* end = nullptr;
    out = strtol(text.c_str(), &end, 10);
    return *end == '\0';
}

} // namespace

// gVCF output carries raw sums for later merging, so requested MQ and AS_MQ become their raw forms
// and DP adds the per-sample MIN_DP; other output swaps back, and an enabled MIN_DP is traded for
// QD. The swaps must precede the base call so the header announces the final keys.
void CoverageAnnotator::addHeaderLines(VCFHeader& header)
{
    if (gvcf) {
        if (infoEnabled("DP")) formatKeys.insert("MIN_DP");
        swapKey(infoKeys, "MQ", "RAW_MQ");
        swapKey(infoKeys, "AS_MQ", "AS_RAW_MQ");
    } else {
        if (formatKeys.erase("MIN_DP") != 0) infoKeys.insert("QD");
        swapKey(infoKeys, "RAW_MQ", "MQ");
        swapKey(infoKeys, "AS_RAW_MQ", "AS_MQ");
    }
    Annotator::addHeaderLines(header);
}

void CoverageAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const int n = ctx.alleleCount();
    const size_t ns = ctx.samples != nullptr ? ctx.samples->size() : 0;
    const std::vector<Allele> noAlts;
    const std::vector<Allele>& alts = ctx.alts != nullptr ? *ctx.alts : noAlts;
    auto hasData = [&](size_t s) {
        return ctx.likelihoods != nullptr && s < ctx.likelihoods->size() && !(*ctx.likelihoods)[s].values.empty();
    };
    // A variant sample is called and its reference count differs from its ploidy: diploid {2,0} is
    // not variant, {1,1} is.
    auto isVariant = [&](size_t s) {
        return hasData(s) && s < ctx.genotypeCounts.size() && !ctx.genotypeCounts[s].empty() &&
               ctx.genotypeCounts[s][0] != (*ctx.likelihoods)[s].ploidy;
    };

    // Per allele index (0 the reference), the summed squared mapping quality of reads that clearly
    // favour that allele.
    std::vector<int64_t> sqMQ((size_t)n, 0);
    int64_t count = 0;
    int64_t sumSq = 0;
    int dp = 0, udp = 0;
    // -1 means unknown; a value of 0 or more is the sample's AD total; a value below -1 encodes -1
    // minus the reads counted, so -4 means 3 reads.
    std::vector<int> sampleDepth(ns, -1);
    std::vector<long> adAll, adVar;
    bool haveAdVar = false;
    long qdDepth = 0;

    // Allele depths of the samples.
    for (size_t s = 0; s < ns; ++s) {
        if (!hasData(s)) continue;
        const std::vector<std::string>& text = formatValues(record, (*ctx.samples)[s], "AD");
        if (text.empty()) continue;
        std::vector<long> ad(text.size(), 0);
        for (size_t i = 0; i < text.size(); ++i)
            if (!parseInt(text[i], ad[i])) ad[i] = 0;
        // adAll takes the length of the first sample's AD; longer lists from later samples are
        // truncated to it.
        if (adAll.empty()) adAll.assign(ad.size(), 0);
        for (size_t i = 0; i < ad.size() && i < adAll.size(); ++i) adAll[i] += ad[i];
        if (isVariant(s)) {
            long tot = 0;
            for (long v : ad) tot += v;
            // A variant sample joins adVar only with at least two non-reference reads: AD {10,2}
            // has total 12 and 11 < 12 passes, while {10,1} fails.
            if (ad[0] + 1 < tot) {
                if (!haveAdVar) adVar.assign(ad.size(), 0);
                haveAdVar = true;
                for (size_t i = 0; i < ad.size() && i < adVar.size(); ++i) adVar[i] += ad[i];
                qdDepth += tot;
            }
            // Set for every variant sample with AD, even one that fails the test above, so its
            // reads are not counted again below.
            sampleDepth[s] = (int)tot;
        }
    }

    auto countRead = [&](const Read& r) {
        const int s = ctx.sampleOf(r);
        // Only variant samples still of unknown depth count reads, each read lowering the value:
        // three reads turn -1 into -4.
        if (s >= 0 && (size_t)s < ns && isVariant((size_t)s) && sampleDepth[(size_t)s] < 0) --sampleDepth[(size_t)s];
    };

    if (ctx.reads != nullptr) {
        for (const PileupRead& e : ctx.pileup()) {
            // UDP counts every pileup read; DP and the MQ sums only reads in the fragment.
            ++udp;
            if (!e.inFragment) continue;
            const int q = e.read->mapq;
            // Mapping quality 255 stays out of the MQ sums but still counts in DP.
            if (q != 255) {
                ++count;
                sumSq += (int64_t)q * q;
            }
            ++dp;
            countRead(*e.read);
        }
        // A pileup with no read in the fragment writes nothing at all, not even UDP.
        if (dp == 0) return;
    } else if (ctx.clips != nullptr) {
        for (size_t i = 0; i < ctx.clips->size(); ++i) {
            const ReadClip& c = (*ctx.clips)[i];
            const Read& r = *c.read;
            // UDP counts each clip whose read spans the site, scored or not.
            if ((Locus)r.pos <= ctx.pos && ctx.pos < r.end) ++udp;
            const double* row = ctx.readLikelihoods + i * (size_t)n;
            // A positive NaN marks an unscored read, which is left out of DP and MQ.
            if (std::isnan(row[0]) && !std::signbit(row[0])) continue;
            const int q = r.mapq;
            if (q != 255) {
                ++count;
                sumSq += (int64_t)q * q;
                double margin = 0;
                const int b = bestAllele(alts, row, margin);
                // Allele-specific sums take only reads whose best allele leads by more than 0.2; b
                // is an allele index with 0 the reference.
                if (b >= 0 && margin > 0.2) sqMQ[(size_t)b] += (int64_t)q * q;
            }
            ++dp;
            countRead(r);
        }
    } else {
        // Record-only: the merged DP stays; MQ is recomputed from the raw
        // sums when the record has no MQ yet.
        dp = udp = -1;
        auto info = [&](const char* key) -> const std::vector<std::string>* {
            auto it = record.info.find(key);
            return it == record.info.end() ? nullptr : &it->second;
        };
        const std::vector<std::string>* mq = info("MQ");
        const std::vector<std::string>* dpv = info("DP");
        const std::vector<std::string>* raw = info("RAW_MQ");
        // A count of -1 suppresses MQ unless the raw sums below supply one.
        count = -1;
        sumSq = 0;
        // MQ is rebuilt only when absent and both DP and RAW_MQ are present and non-empty.
        if (mq == nullptr && dpv != nullptr && raw != nullptr && !dpv->empty() && !raw->empty()) {
            int64_t dp = 0;
            double rawSum = 0;
            // Both numbers or neither: a field that is no number is as good as absent.
            if (::parseLong((*dpv)[0].c_str(), dp) == 0 && ::parseDouble((*raw)[0].c_str(), rawSum) == 0 &&
                std::isfinite(rawSum)) {
                count = dp;
                // The raw sum is truncated toward zero to an integer.
                sumSq = (int64_t)rawSum;
            }
        }
        // The raw keys are removed from the record even when no MQ was rebuilt.
        record.info.erase("RAW_MQ");
        const std::vector<std::string>* asRaw = info("AS_RAW_MQ");
        if (infoEnabled("AS_MQ") && asRaw != nullptr && !asRaw->empty()) {
            ASSumRawData<double> acc("AS_RAW_MQ", 1);
            // The record's alleles are already in output order, so each maps to itself.
            std::vector<int> amap((size_t)n);
            for (int a = 0; a < n; ++a) amap[(size_t)a] = a;
            const std::string& t = (*asRaw)[0];
            if (acc.accumulate(amap, t.data(), t.size()))
                for (int a = 0; a < n && (size_t)a < acc.values.size(); ++a)
                    sqMQ[(size_t)a] = (int64_t)std::llround(acc.values[(size_t)a]);
        }
        record.info.erase("AS_RAW_MQ");
        for (size_t s = 0; s < ns; ++s) {
            if (!hasData(s)) continue;
            const std::string& name = (*ctx.samples)[s];
            long v = 0;
            // A called non-variant sample's MIN_DP is taken off the MQ divisor, when one was set;
            // a variant sample of unknown depth takes its FORMAT DP into the negative encoding, so
            // DP 8 gives -9, read back later as 8.
            if (!isVariant(s)) {
                const std::vector<std::string>& minDp = formatValues(record, name, "MIN_DP");
                if (count >= 0 && !minDp.empty() && parseInt(minDp[0], v)) count -= v;
            } else if (sampleDepth[s] < 0) {
                const std::vector<std::string>& fdp = formatValues(record, name, "DP");
                if (!fdp.empty() && parseInt(fdp[0], v)) sampleDepth[s] = (int)(sampleDepth[s] - v);
            }
        }
        // MIN_DP is dropped from every sample of the record.
        for (auto& f : record.format) f.second.erase("MIN_DP");
    }

    // Written only when counted from reads; the record-only path leaves both at -1.
    if (udp >= 0) setInfoInt(record, "UDP", &udp);
    if (dp >= 0) setInfoInt(record, "DP", &dp);

    // Present alternates: allele index a, AD position u.
    std::vector<std::pair<int, int>> present;
    // a runs over all alternates, u over those with bases, matching AD positions. Example:
    // alternate lengths {1,0,2} give n 4 and pairs (1,1) and (3,2).
    for (int a = 1, u = 1; a < n; ++a)
        if (alts[(size_t)a - 1].length != 0) present.emplace_back(a, u++);

    if (gvcf) {
        // gVCF output writes the raw squared sum; MQ is derived only at the final, non-gVCF stage.
        const double raw = (double)sumSq;
        setInfoDouble(record, "RAW_MQ", &raw);
        if (infoEnabled("AS_RAW_MQ")) {
            ASSumRawData<double> acc("AS_RAW_MQ", 1);
            // The list starts with the reference sum, then one value per present alternate.
            acc.values.push_back((double)sqMQ[0]);
            for (const auto& [a, u] : present) acc.values.push_back((double)sqMQ[(size_t)a]);
            std::string key, value;
            if (acc.format(key, value)) setInfo(record, "AS_RAW_MQ", "%s", value.c_str());
        }
    } else {
        if (count >= 0) {
            // Root mean square: mapping qualities 60 and 40 give sumSq 5200, count 2, MQ
            // sqrt(2600), about 51.0; a count of 0 writes 0.
            const double mq = count == 0 ? 0.0 : std::sqrt((double)sumSq / (double)count);
            setInfoDouble(record, "MQ", &mq);
        }
        if (!adAll.empty() && infoEnabled("AS_MQ")) {
            for (const auto& [a, u] : present) {
                // An AD list too short for this alternate writes "." in its place.
                if ((size_t)u >= adAll.size()) {
                    setInfo(record, "AS_MQ", ".");
                } else {
                    const double v =
                        adAll[(size_t)u] == 0 ? 0.0 : std::sqrt((double)sqMQ[(size_t)a] / (double)adAll[(size_t)u]);
                    setInfo(record, "AS_MQ", "%.2f", v);
                }
            }
        }
        if (haveAdVar && infoEnabled("AS_QD")) {
            for (const auto& [a, u] : present) {
                double v = NAN;
                if (ctx.alleleCounts != nullptr) {
                    // With at least two per-allele absence values, the alternate's own is used,
                    // else the site-wide reference posterior; with no allele counts v stays NaN
                    // and "." is written.
                    const std::vector<double>& absent = ctx.alleleCounts->log10AbsentByAllele;
                    v = absent.size() >= 2 && (size_t)(a - 1) < absent.size() ? absent[(size_t)a - 1]
                                                                              : ctx.alleleCounts->log10PosteriorRef;
                }
                // Depth is reference plus this alternate over samples that passed the AD test: v
                // -3 with d 30 gives AS_QD 1.00.
                const long d = adVar[0] + ((size_t)u < adVar.size() ? adVar[(size_t)u] : 0);
                const double qd = -10.0 * v / (double)d;
                if (d == 0 || !std::isfinite(qd))
                    setInfo(record, "AS_QD", ".");
                else
                    setInfo(record, "AS_QD", "%.2f", qd);
            }
        }
    }

    // Quality by depth.
    if (qdDepth == 0)
        for (int v : sampleDepth) qdDepth += v >= 0 ? v : -1 - v;
    // qdDepth falls back to the decoded sampleDepth values when no sample passed the AD test;
    // sites of variant type 0 get no QD.
    if (qdDepth > 0 && ctx.variantType != 0) {
        double g = 1;
        // Only when the type is not 1 and both reads and clips exist is QD scaled by the mean size
        // of the present alternates, weighted by their genotype counts, divided by 3 and at least
        // 1.
        if (ctx.variantType != 1 && ctx.reads != nullptr && ctx.clips != nullptr) {
            long sumDC = 0, sumC = 0;
            for (const auto& [a, u] : present) {
                const Allele& alt = alts[(size_t)a - 1];
                // Size is the length difference, plus the mismatched bases when lengths are equal:
                // a 6-base length change held twice gives g = max(1, 6 / 3) = 2, halving QD.
                long d = std::abs(alt.length - ctx.ref->length);
                if (alt.length == ctx.ref->length)
                    for (int k = 0; k < alt.length; ++k)
                        if (alt.bases[k] != ctx.ref->bases[k]) ++d;
                long c = 0;
                for (size_t s = 0; s < ns; ++s)
                    if (hasData(s) && s < ctx.genotypeCounts.size() && (size_t)a < ctx.genotypeCounts[s].size())
                        c += ctx.genotypeCounts[s][(size_t)a];
                sumDC += d * c;
                sumC += c;
            }
            if (sumC != 0) g = std::max(1.0, ((double)sumDC / (double)sumC) / 3.0);
        }
        const double qd = ctx.qual / ((double)qdDepth * g);
        // A non-finite quotient, such as from a NaN quality, leaves QD out.
        if (std::isfinite(qd)) setInfoDouble(record, "QD", &qd);
    }
}

const AnnotationDef kCoverageAnnotatorDefs[] = {
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "UDP", "1", "Integer", "\"Unfiltered depth across samples\""},
    {1, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {1, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {1, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {1, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {1, "AS_RAW_MQ", "1", "String", "\"Allele-specific raw data for RMS mapping quality\""},
    {1, "AS_QD", "A", "Float", "\"Allele-specific variant Confidence/Quality by Depth\""},
    {2, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

AnnotatorRawData* coverageRawData(const char* key)
{
    if (strcmp(key, "DP") == 0 || strcmp(key, "RAW_MQ") == 0 || strcmp(key, "UDP") == 0) return new SumRawData(key);
    if (strcmp(key, "AS_RAW_MQ") == 0) return new ASSumRawData<double>(key, 1);
    // QD and AS_QD get no accumulator; the depths and RAW_MQ sum, AS_RAW_MQ sums per allele, and
    // any other key merges by median.
    if (strcmp(key, "QD") == 0 || strcmp(key, "AS_QD") == 0) return nullptr;
    return new MedianRawData(key);
}

RawDataBuilder<CoverageAnnotator> coverageBuilder(kCoverageAnnotatorDefs, coverageRawData);

} // namespace
