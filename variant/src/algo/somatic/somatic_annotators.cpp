/*
 * Turns one record's per-read allele likelihoods into INFO and FORMAT annotations for the somatic
 * caller. assignClips labels each clip with the allele it clearly favours and with its query
 * offset at the record position. It must run before the annotators, because it sizes and fills the
 * readAllele and readOffset arrays they index. The depth, allele-depth, orientation, strand-bias
 * and median annotators count those labels per output column, matched through the read's
 * read-group sample. The strand-artifact annotator instead reranks the tumour reads itself and
 * passes strand counts to strandArtifact, which integrates binomial likelihoods with
 * Gauss-Legendre rules cached per thread.
 */
#include "algo/somatic/somatic_annotators.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "algo/callbase/annotation_registry.h"
#include "algo/somatic/vizozeruvere2.h"
#include "base/error.h"
#include "base/log_math.h"
#include "base/parse.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

const SomaticAnnotationContext& somatic(const AnnotationContext& ctx)
{
    const SomaticAnnotationContext* s = dynamic_cast<const SomaticAnnotationContext*>(&ctx);
    // A context of any other type throws instead of being skipped.
    if (s == nullptr) throw RuntimeError(format_error("a somatic annotator was given the context of another caller"));
    return *s;
}

// -1 for a read without a read group.
int sampleIndexOf(const Read& r) { return r.readGroup != nullptr ? r.readGroup->sampleIdx : -1; }

// The output columns as (name, read-group sample index).
template <class Fn>
void forColumns(const AnnotationContext& c, Fn fn)
{
    if (c.samples == nullptr || c.sampleIds == nullptr) return;
    // Names and ids are paired up to the shorter list; nothing runs if either list is null.
    for (size_t s = 0; s < c.samples->size() && s < c.sampleIds->size(); ++s) fn((*c.samples)[s], (*c.sampleIds)[s]);
}

// Index 0 is the reference and is always kept; an alternate of zero length gets no output value.
bool kept(const AnnotationContext& c, size_t a) { return a == 0 || (*c.alts)[a - 1].length != 0; }

class CoverageAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        const SomaticAnnotationContext& c = somatic(ctx);
        if (c.clips == nullptr) return;
        // Each clip owns a row of E = alternates + 1 likelihoods, reference first. NaN in the
        // reference column marks a clip without likelihoods.
        const size_t E = c.alts->size() + 1;
        int dp = 0;
        // INFO DP counts every clip with likelihoods across all samples, whether or not the clip
        // was assigned to an allele.
        for (size_t i = 0; i < c.clips->size(); ++i) dp += !std::isnan(c.readLikelihoods[i * E]);
        record.addInfo("DP", "%d", dp);
        forColumns(c, [&](const std::string& name, int idx) {
            int n = 0;
            for (size_t i = 0; i < c.clips->size(); ++i)
                n += c.readAllele[i] >= 0 && sampleIndexOf(*(*c.clips)[i].read) == idx;
            record.addFormat(name, "DP", "%d", n);
        });
    }
};

class AlleleDepthAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        const SomaticAnnotationContext& c = somatic(ctx);
        if (c.clips == nullptr) return;
        const size_t E = c.alts->size() + 1;
        forColumns(c, [&](const std::string& name, int idx) {
            std::vector<int> n(E, 0);
            for (size_t i = 0; i < c.clips->size(); ++i)
                if (c.readAllele[i] >= 0 && sampleIndexOf(*(*c.clips)[i].read) == idx) ++n[(size_t)c.readAllele[i]];
            for (size_t a = 0; a < E; ++a)
                if (kept(c, a)) record.addFormat(name, "AD", "%d", n[a]);
        });
    }
};

class OxoGReadCountsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        const SomaticAnnotationContext& c = somatic(ctx);
        if (c.clips == nullptr) return;
        const size_t E = c.alts->size() + 1;
        forColumns(c, [&](const std::string& name, int idx) {
            std::vector<int> f1r2(E, 0), f2r1(E, 0);
            for (size_t i = 0; i < c.clips->size(); ++i) {
                const ReadClip& clip = (*c.clips)[i];
                const int a = c.readAllele[i], o = c.readOffset[i];
                // A negative offset is either -9999 (no alignment at the position) or a negated
                // one marking a deletion, and both are skipped.
                if (a < 0 || o < 0 || sampleIndexOf(*clip.read) != idx) continue;
                if (clip.read->quals() == nullptr || clip.getQual(o) < 20) continue;
                const bool rev = (clip.read->flag & 0x10) != 0, first = (clip.read->flag & 0x40) != 0;
                // The reverse (0x10) and first-in-pair (0x40) flags decide the orientation. A
                // forward first mate or a reverse second mate counts as F1R2, and a read with
                // neither flag counts as F2R1.
                ++(rev != first ? f1r2 : f2r1)[(size_t)a];
            }
            for (size_t a = 0; a < E; ++a) {
                if (!kept(c, a)) continue;
                record.addFormat(name, "F1R2", "%d", f1r2[a]);
                record.addFormat(name, "F2R1", "%d", f2r1[a]);
            }
        });
    }
};

class StrandBiasAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        const SomaticAnnotationContext& c = somatic(ctx);
        if (c.clips == nullptr) return;
        const size_t E = c.alts->size() + 1;
        std::vector<int64_t> totals(2 * E, 0);
        forColumns(c, [&](const std::string& name, int idx) {
            std::vector<int64_t> n(2 * E, 0);
            for (size_t i = 0; i < c.clips->size(); ++i) {
                const int a = c.readAllele[i];
                if (a < 0 || sampleIndexOf(*(*c.clips)[i].read) != idx) continue;
                // Slot 2a holds the forward reads of allele a, and slot 2a + 1 its reverse reads.
                ++n[2 * (size_t)a + (((*c.clips)[i].read->flag & 0x10) != 0 ? 1 : 0)];
            }
            int64_t altF = 0, altR = 0;
            for (size_t a = 1; a < E; ++a)
                if (kept(c, a)) {
                    altF += n[2 * a];
                    altR += n[2 * a + 1];
                }
            if (formatEnabled("SB"))
                for (int64_t v : {n[0], n[1], altF, altR}) record.addFormat(name, "SB", "%ld", (long)v);
            // Only columns with more than two assigned reads add to the allele-specific totals.
            if (n[0] + n[1] + altF + altR > 2)
                for (size_t k = 0; k < 2 * E; ++k) totals[k] += n[k];
        });
        if (!infoEnabled("AS_SB_TABLE")) return;
        std::string t;
        char buf[64];
        for (size_t a = 0; a < E; ++a) {
            if (!kept(c, a)) continue;
            // Kept alleles are joined by |: a reference with 5 forward and 3 reverse reads and one
            // alternate with 2 and 1 gives 5,3|2,1.
            snprintf(buf, sizeof buf, "%s%ld,%ld", t.empty() ? "" : "|", (long)totals[2 * a], (long)totals[2 * a + 1]);
            t += buf;
        }
        record.addInfo("AS_SB_TABLE", "%s", t.c_str());
    }
};

class MedianMetricsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    // Values written when an allele has no reads for MMQ or MPOS.
    int32_t emptyMmq = 60, emptyMpos = 50;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        const SomaticAnnotationContext& c = somatic(ctx);
        if (c.clips == nullptr) return;
        const size_t E = c.alts->size() + 1;
        std::vector<std::vector<int32_t>> frag(E), bq(E), mq(E), posn(E);
        for (size_t i = 0; i < c.clips->size(); ++i) {
            const int a = c.readAllele[i];
            if (a < 0) continue;
            const ReadClip& clip = (*c.clips)[i];
            const Read& r = *clip.read;
            const int o = c.readOffset[i];
            frag[(size_t)a].push_back(std::abs(r.isize));
            mq[(size_t)a].push_back(r.mapq);
            // Base quality is taken only where the read has an offset at the position and stored
            // qualities.
            if (o >= 0 && r.quals() != nullptr) bq[(size_t)a].push_back(clip.getQual(o));
            if (a != 0 && o != -9999) {
                int lead = 0, trail = 0;
                r.getHardClips(lead, trail);
                const int m = std::abs(o);
                // Distance to the nearer read end, hard clips included: length 100, offset 10, 5
                // leading and no trailing clipped bases give min(89, 15) = 15.
                posn[(size_t)a].push_back(std::min(r.len - m - 1 + trail, m + lead));
            }
        }
        for (size_t a = 0; a < E; ++a) {
            if (!kept(c, a)) continue;
            // somaticMedian returns 0 for an empty list, so MFRL and MBQ report 0 for an allele
            // without reads.
            if (infoEnabled("MFRL")) record.addInfo("MFRL", "%d", somaticMedian(frag[a]));
            if (infoEnabled("MBQ")) record.addInfo("MBQ", "%d", somaticMedian(bq[a]));
            if (infoEnabled("MMQ")) record.addInfo("MMQ", "%d", mq[a].empty() ? emptyMmq : somaticMedian(mq[a]));
            if (a != 0 && infoEnabled("MPOS"))
                record.addInfo("MPOS", "%d", posn[a].empty() ? emptyMpos : somaticMedian(posn[a]));
        }
    }
};

class StrandArtifactAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        const SomaticAnnotationContext& c = somatic(ctx);
        if (c.clips == nullptr || c.sampleIndex == nullptr) return;
        if (c.tumorIndex < 0 || (size_t)c.tumorIndex >= c.sampleIndex->size()) return;
        // tumorIndex is a read-group sample index, compared with the reads' index below, and
        // sampleIndex maps it to the output column.
        const int col = (*c.sampleIndex)[(size_t)c.tumorIndex];
        if (col < 0 || (size_t)col >= c.samples->size()) return;
        const std::string& name = (*c.samples)[(size_t)col];
        const size_t nAlt = c.alts->size(), E = nAlt + 1;
        // The target: the alternate of the highest TLOD (the first of equal ones).
        size_t m = 0;
        auto t = record.info.find("TLOD");
        if (t != record.info.end()) {
            double best = -1;
            for (size_t k = 0; k < t->second.size(); ++k) {
                double v = 0;
                // k runs over the written TLOD values, so m is a position among them; the strict >
                // keeps the first of equal values.
                if (parseDouble(t->second[k].c_str(), v) != 0) continue; // "." or no number: not a target
                if (v > best) {
                    best = v;
                    m = k;
                }
            }
        }
        size_t d = 0;
        // The m-th alternate of nonzero length becomes the target d; without TLOD, m = 0 picks the
        // first such alternate.
        for (size_t j = 0, seen = 0; j < nAlt; ++j)
            if ((*c.alts)[j].length != 0 && seen++ == m) {
                d = j;
                break;
            }
        int64_t nF = 0, aF = 0, nR = 0, aR = 0;
        for (size_t i = 0; i < c.clips->size(); ++i) {
            const double* L = c.readLikelihoods + i * E;
            const Read& r = *(*c.clips)[i].read;
            // Only tumour reads with likelihoods and a mapping quality other than 0 and 255 count.
            if (std::isnan(L[0]) || sampleIndexOf(r) != c.tumorIndex || r.mapq == 0 || r.mapq == 255) continue;
            size_t best = 0;
            long second = -1;
            // Finds the best and runner-up over the reference and kept alternates; differences of
            // 1e-4 or less leave the earlier allele ahead.
            for (size_t k = 1; k < E; ++k) {
                if ((*c.alts)[k - 1].length == 0) continue;
                if (L[k] > L[best] + 1e-4) {
                    second = (long)best;
                    best = k;
                } else if (second < 0 || L[k] > L[(size_t)second] + 1e-4) {
                    second = (long)k;
                }
            }
            // Reads with no kept alternate (second stays -1) or a margin of 0.2 or less are
            // dropped. Example: L = {-3, -1, -1.1} gives best 1, second 2 and margin 0.1, so the
            // read is skipped.
            if (second < 0 || !(L[best] - L[(size_t)second] > 0.2)) continue;
            // nF and nR count every confidently ranked read; aF and aR count those whose best
            // allele is the target.
            const bool hit = best == d + 1;
            if (r.flag & 0x10) {
                ++nR;
                aR += hit;
            } else {
                ++nF;
                aF += hit;
            }
        }
        std::vector<double> post, mapAf;
        strandArtifact(nF, aF, nR, aR, post, mapAf);
        // post is empty when all three of strandArtifact's terms vanish, and then SA_POST_PROB is
        // not written.
        for (double v : post) record.addFormat(name, "SA_POST_PROB", "%.3f", v);
        // A fraction without reads is no number: written as missing.
        for (double v : mapAf) {
            if (std::isfinite(v))
                record.addFormat(name, "SA_MAP_AF", "%.3f", v);
            else
                record.addFormat(name, "SA_MAP_AF", "%s", ".");
        }
    }
};

} // namespace

// Each list ends with an all-null entry. The leading 1 or 2 matches whether the annotator writes
// the key with addInfo or addFormat; DP has both.
const AnnotationDef kVIzozeruvere2CoverageAnnotatorDefs[] = {
    {1, "DP", "1", "Integer", "\"Approximate read depth; some reads may have been filtered\""},
    {2, "DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kVIzozeruvere2AlleleDepthAnnotatorDefs[] = {
    {2, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kVIzozeruvere2StrandArtifactAnnotatorDefs[] = {
    {2, "SA_POST_PROB", "3", "Float", "\"posterior probabilities of the presence of strand artifact\""},
    {2, "SA_MAP_AF", "3", "Float", "\"MAP estimates of allele fraction given z\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kVIzozeruvere2OxoGReadCountsAnnotatorDefs[] = {
    {2, "F1R2", "R", "Integer", "\"Count of reads in F1R2 pair orientation supporting each allele\""},
    {2, "F2R1", "R", "Integer", "\"Count of reads in F2R1 pair orientation supporting each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kVIzozeruvere2MedianMetricsAnnotatorDefs[] = {
    {1, "MBQ", "R", "Integer", "\"median base quality\""},
    {1, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {1, "MFRL", "R", "Integer", "\"median fragment length\""},
    {1, "MMQ", "R", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kVIzozeruvere2StrandBiasAnnotatorDefs[] = {
    {1, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests. Includes the reference and alleles "
     "separated by |.\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias.\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// Static builders, one per annotator, each constructed at load with VIzozeruvere2 and its
// definition list.
AlgoSpecificAnnotatorBuilder<CoverageAnnotator, VIzozeruvere2> coverageBuilder(kVIzozeruvere2CoverageAnnotatorDefs);
AlgoSpecificAnnotatorBuilder<AlleleDepthAnnotator, VIzozeruvere2> depthBuilder(kVIzozeruvere2AlleleDepthAnnotatorDefs);
AlgoSpecificAnnotatorBuilder<StrandArtifactAnnotator, VIzozeruvere2>
    artifactBuilder(kVIzozeruvere2StrandArtifactAnnotatorDefs);
AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, VIzozeruvere2>
    oxogBuilder(kVIzozeruvere2OxoGReadCountsAnnotatorDefs);
AlgoSpecificAnnotatorBuilder<MedianMetricsAnnotator, VIzozeruvere2>
    medianBuilder(kVIzozeruvere2MedianMetricsAnnotatorDefs);
AlgoSpecificAnnotatorBuilder<StrandBiasAnnotator, VIzozeruvere2>
    strandBiasBuilder(kVIzozeruvere2StrandBiasAnnotatorDefs);

// Gauss-Legendre nodes and weights on [-1, 1] for orders 1 to 100, each computed on first request
// and then kept.
struct GaussLegendre {
    std::vector<std::pair<std::vector<double>, std::vector<double>>> rules{100};
    const std::pair<std::vector<double>, std::vector<double>>& rule(int n)
    {
        if (n < 1 || n > (int)rules.size())
            throw RuntimeError(format_error("Gauss-Legendre rule of unsupported order"));
        auto& r = rules[(size_t)n - 1];
        // A filled slot holds exactly n nodes; an untouched slot holds none.
        if ((int)r.first.size() == n) return r;
        r.first.assign((size_t)n, 0.0);
        r.second.assign((size_t)n, 0.0);
        // Roots come in plus-minus pairs, so only (n + 1) / 2 of them are solved. For odd n the
        // last one is the middle root near 0, written to the same slot twice.
        const int m = (n + 1) / 2;
        for (int i = 0; i < m; ++i) {
            // Newton iteration from the cosine estimate of the i-th largest root, repeated until a
            // step is no larger than double-precision epsilon.
            double z = std::cos(3.141592653589793 * (i + 0.75) / (n + 0.5)), z1, pp;
            do {
                double p1 = 1, p2 = 0, p3;
                for (int k = 1; k <= n; ++k) {
                    p3 = p2;
                    p2 = p1;
                    // Three-term Legendre recurrence: p1 ends as P_n(z) and p2 as P_{n-1}(z).
                    p1 = ((2.0 * k - 1) * z * p2 - (k - 1.0) * p3) / k;
                }
                // pp is the derivative P_n'(z), from the identity (z^2 - 1) P_n' = n (z P_n -
                // P_{n-1}).
                pp = n * (z * p1 - p2) / (z * z - 1);
                z1 = z;
                z = z1 - p1 / pp;
            } while (std::fabs(z - z1) > 2.220446049250313e-16);
            r.first[(size_t)i] = -z;
            r.first[(size_t)(n - 1 - i)] = z;
            // Weight 2 / ((1 - z^2) P_n'(z)^2), shared by a root and its mirror.
            r.second[(size_t)i] = r.second[(size_t)(n - 1 - i)] = 2 / ((1 - z * z) * pp * pp);
        }
        return r;
    }
};

GaussLegendre& threadRules()
{
    // Each thread fills its own cache. The outer vector never resizes and a filled slot is never
    // rewritten, so returned references stay valid for the calling thread.
    thread_local GaussLegendre g;
    return g;
}

double binom(int64_t n, int64_t k, double log10p) { return log10BinomialProbability<double>((int)n, (int)k, log10p); }

} // namespace

const std::vector<double>& gaussLegendreAbscissas(int n) { return threadRules().rule(n).first; }
const std::vector<double>& gaussLegendreWeights(int n) { return threadRules().rule(n).second; }

int32_t somaticMedian(std::vector<int32_t>& v)
{
    if (v.empty()) return 0;
    const size_t n = v.size();
    const int32_t top = *std::max_element(v.begin(), v.end());
    // More than 1000 values, all in [0, 500000), are counted in a histogram instead of being
    // sorted, which leaves v unordered.
    if (n > 1000 && top < 500000 && *std::min_element(v.begin(), v.end()) >= 0) {
        std::vector<int64_t> hist((size_t)top + 1, 0);
        for (int32_t x : v) ++hist[(size_t)x];
        // Both branches want the (n/2 + 1)-th smallest value: the middle one for odd n and the
        // upper middle one for even n.
        const int64_t want = n % 2 == 0 ? (int64_t)(n / 2 + 1) : (int64_t)(n / 2 + 1);
        int64_t cum = 0;
        for (size_t x = 0; x < hist.size(); ++x) {
            cum += hist[x];
            if (cum >= want) return (int32_t)x;
        }
        return top;
    }
    std::sort(v.begin(), v.end());
    if (n % 2 == 1) return v[n / 2];
    // For an even count the sort path takes the mean of the middle two, rounded up at .5 for
    // non-negative values: {3, 8} gives 6.
    return (int32_t)(((int64_t)v[n / 2 - 1] + v[n / 2] + 1) / 2);
}

void strandArtifact(int64_t nF, int64_t aF, int64_t nR, int64_t aR, std::vector<double>& posterior,
                    std::vector<double>& mapAf)
{
    posterior.clear();
    mapAf.clear();
    const int64_t N = nF + nR;
    // N = 10 reads give H = 6 nodes for the allele fraction f and F = 8 for the added fraction g;
    // both are capped at the 100 cached orders.
    const int H = (int)std::min<int64_t>(N / 2 + 1, 100), F = (int)std::min<int64_t>((N + 5) / 2 + 1, 100);
    const std::vector<double>& xH = gaussLegendreAbscissas(H);
    const std::vector<double>& wH = gaussLegendreWeights(H);
    const std::vector<double>& xF = gaussLegendreAbscissas(F);
    const std::vector<double>& wF = gaussLegendreWeights(F);
    // log10 of Beta(1, 6), where 0.4342944819032518 = 1/ln 10 turns lnGamma's natural logs into
    // base 10. P[k] is then the log10 Beta(1, 6) density (1 - g)^5 / B(1, 6) at node g.
    const double LB = 0.4342944819032518 * (lnGamma(1.0) + lnGamma(6.0) - lnGamma(7.0));
    std::vector<double> g((size_t)F), P((size_t)F);
    for (int k = 0; k < F; ++k) {
        // Nodes map from [-1, 1] to [0, 1], which halves each weight, so the single integral uses
        // 0.5 and the double integrals use 0.25.
        g[(size_t)k] = 0.5 * xF[(size_t)k] + 0.5;
        P[(size_t)k] = 5 * std::log10(1 - g[(size_t)k]) - LB;
    }
    double x = 0, y = 0, z = 0;
    for (int j = 0; j < H; ++j) {
        const double f = 0.5 * xH[(size_t)j] + 0.5, lf = std::log10(f);
        const double bF = binom(nF, aF, lf), bR = binom(nR, aR, lf);
        // z integrates over f in [0, 1] with both strands sharing the fraction f.
        z += std::pow(10.0, bF + bR) * 0.5 * wH[(size_t)j];
        for (int k = 0; k < F; ++k) {
            const double lh = std::log10(f + (1 - f) * g[(size_t)k]);
            const double W = 0.25 * wH[(size_t)j] * wF[(size_t)k];
            // x raises only the forward strand's fraction to f + (1 - f) g and y only the reverse
            // strand's, each also integrated over g under the Beta(1, 6) prior.
            x += std::pow(10.0, binom(nF, aF, lh) + bR + P[(size_t)k]) * W;
            y += std::pow(10.0, bF + binom(nR, aR, lh) + P[(size_t)k]) * W;
        }
    }
    // Prior weights of 0.025, 0.025 and 0.95 for forward, reverse and neither, before normalising.
    x *= 0.025;
    y *= 0.025;
    z *= 0.95;
    const double S = x + y + z;
    if (S > 0) posterior = {x / S, y / S, z / S};
    // For each grid fraction a = i / 1000, Zf and Zr integrate out only g. Their argmax (the first
    // one on ties) is the most probable fraction under each one-strand model.
    std::vector<double> Zf(1001, 0.0), Zr(1001, 0.0);
    for (int i = 0; i <= 1000; ++i) {
        const double a = i / 1000.0, la = std::log10(a);
        const double bFa = binom(nF, aF, la), bRa = binom(nR, aR, la);
        for (int k = 0; k < F; ++k) {
            const double lh = std::log10(a + (1 - a) * g[(size_t)k]);
            const double V = 0.5 * wF[(size_t)k];
            Zf[(size_t)i] += std::pow(10.0, binom(nF, aF, lh) + bRa + P[(size_t)k]) * V;
            Zr[(size_t)i] += std::pow(10.0, bFa + binom(nR, aR, lh) + P[(size_t)k]) * V;
        }
    }
    auto argmax = [](const std::vector<double>& v) {
        size_t m = 0;
        for (size_t i = 1; i < v.size(); ++i)
            if (v[i] > v[m]) m = i;
        return m;
    };
    mapAf.push_back(argmax(Zf) / 1000.0);
    mapAf.push_back(argmax(Zr) / 1000.0);
    // Pooled fraction over both strands, NaN when there are no reads.
    mapAf.push_back(N > 0 ? (double)(aF + aR) / (double)N : std::numeric_limits<double>::quiet_NaN());
}

void SomaticAnnotationContext::assignClips()
{
    // readAllele -1 and readOffset -9999 mark a clip that is unassigned or has no offset;
    // alleleCount has one slot per allele, reference first.
    const size_t nAlt = alts->size(), E = nAlt + 1, n = clips != nullptr ? clips->size() : 0;
    readAllele.assign(n, -1);
    readOffset.assign(n, -9999);
    alleleCount.assign(E, 0);
    for (size_t i = 0; i < n; ++i) {
        const double* L = readLikelihoods + i * E;
        const Read& r = *(*clips)[i].read;
        // Clips without likelihoods and reads with mapping quality 0 or 255 stay unassigned.
        if (std::isnan(L[0]) || r.mapq == 0 || r.mapq == 255) continue;
        double best = -INFINITY, second = -INFINITY;
        int index = -1;
        for (size_t j = 0; j < E; ++j) {
            // Zero-length alternates are never chosen; if none is kept, the reference wins by an
            // infinite margin.
            if (j > 0 && (*alts)[j - 1].length == 0) continue;
            if (L[j] > best) {
                second = best;
                best = L[j];
                index = (int)j;
            } else {
                second = std::max(second, L[j]);
            }
        }
        if (index < 0) continue;
        // The reference needs a margin above 0.2 over every other allele, and an alternate must
        // also beat the reference by more than 0.2. L = {-5, -2, -3} assigns allele 1 with margin
        // 1; L = {-5, -2, -2.1} assigns none.
        if (index == 0 ? best - second <= 0.2 : (L[0] + 0.2 >= best || best - second <= 0.2)) continue;
        readAllele[i] = index;
        ++alleleCount[(size_t)index];
        int qb = 0, qe = 0;
        // When getAlignment fails, the allele and its count stand and only the offset stays -9999.
        if (!r.getAlignment(pos, pos + 1, qb, qe)) continue;
        bool deleted = false;
        int64_t refPos = r.pos;
        // The first reference-consuming CIGAR operation that covers pos decides whether the read
        // has a deletion there.
        for (int k = 0; k < r.n_cigar; ++k) {
            const int op = r.cigarOp(k);
            const int64_t len = r.cigarLen(k);
            const bool consumesRef =
                op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CEQUAL || op == BAM_CDIFF || op == BAM_CREF_SKIP;
            if (consumesRef && refPos <= (int64_t)pos && (int64_t)pos < refPos + len) {
                deleted = op == BAM_CDEL;
                break;
            }
            if (consumesRef) refPos += len;
        }
        // A deletion at pos is marked by negating the query offset, so the base-quality and
        // orientation code skip it as negative.
        readOffset[i] = deleted ? -qb : qb;
    }
}
