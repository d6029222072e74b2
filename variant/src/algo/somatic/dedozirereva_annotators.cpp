// DEdozirereva's annotators (allele depths, quality sums, pair-orientation
// counts, per-sample rank sums, read positions, tandem repeats), which the
// TNfocus small-variant caller, derived from it, uses too; the annotation
// step of one written allele, and the rank-sum test of the tumor-normal
// callers.
#include "algo/somatic/dedozirereva_annotators.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "algo/callbase/annotation_registry.h"
#include "algo/somatic/dedozirereva.h"
#include "algo/somatic/power_calculator.h"
#include "base/error.h"
#include "base/rank_sum.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

// Flags for the stderr traces of the AD, QSS and read-position annotators. They start off, and
// only dedoziTraceAnnotators sets them. Because they are atomic, they can be set while engines on
// other threads read them.
std::atomic<bool> traceDepth{false}, traceQualSum{false}, tracePosition{false};
// The continuity correction side of the per-sample rank sums.
int rankSumContinuity = -1;

// Every annotator here starts with this cast, because it reads fields (clips, likelihood rows,
// read status, sample indexes) that only the TNnovo context carries. Any other context is an error
// rather than a silently empty annotation.
const AnnotationContextTNnovo& tnnovo(const AnnotationContext& ctx)
{
    const AnnotationContextTNnovo* c = dynamic_cast<const AnnotationContextTNnovo*>(&ctx);
    if (c == nullptr)
        throw RuntimeError(format_error("a DEdozirereva annotator was given the context of another caller"));
    return *c;
}

// A read without a read group gets sample -1, so forClips never matches it to a column whose
// sample index is not -1.
int sampleOf(const Read& r) { return r.readGroup != nullptr ? r.readGroup->sampleIdx : -1; }

// Mapping quality 0 and 255 (the SAM value for "unavailable") both fail. Several annotators waive
// this test for the normal column.
bool goodMapq(const Read& r) { return r.mapq != 0 && r.mapq != 255; }

// The output columns as (name, read-group sample index).
template <class Fn>
void forColumns(const AnnotationContext& c, Fn fn)
{
    // Nothing is visited when either list is missing. When the two lists differ in length, only
    // their common prefix is paired up.
    if (c.samples == nullptr || c.sampleIds == nullptr) return;
    for (size_t s = 0; s < c.samples->size() && s < c.sampleIds->size(); ++s) fn((*c.samples)[s], (*c.sampleIds)[s]);
}

// The clips of one read-group sample that take part: scored and marked.
template <class Fn>
void forClips(const AnnotationContextTNnovo& c, int sample, Fn fn)
{
    // Rows hold E = alts + 1 likelihoods per clip: column 0 is the reference and column k the k-th
    // alternate. A NaN in column 0 marks a clip as unscored, or as cleared by Engine::annotate for
    // lacking CLIP_ANNOTATE. A clip must also carry every bit of annotateMask in its status.
    const size_t E = c.alts->size() + 1;
    for (size_t i = 0; i < c.clips->size(); ++i) {
        const double* row = c.readLikelihoods + i * E;
        if (std::isnan(row[0]) || ((*c.readStatus)[i] & c.annotateMask) != c.annotateMask) continue;
        const ReadClip& clip = (*c.clips)[i];
        if (sampleOf(*clip.read) != sample) continue;
        fn(i, clip, row);
    }
}

// Best and second over all columns; informative by more than 0.2.
bool informative(const double* row, size_t E, int& best)
{
    // One pass keeps the best and runner-up columns. A later column replaces either only when it
    // is higher by more than 1e-6, so near-ties go to the earlier index. Example: row {-1.0, -0.5,
    // -0.9} gives best 1 and second 2; the gap of 0.4 is over 0.2, so the result is true with best
    // 1. With E = 1 there is no second, and the read is never informative.
    int second = -1;
    best = 0;
    for (int k = 1; k < (int)E; ++k) {
        if (row[k] > row[best] + 1e-6) {
            second = best;
            best = k;
        } else if (second < 0 || row[k] > row[second] + 1e-6) {
            second = k;
        }
    }
    return second >= 0 && row[best] - row[second] > 0.2;
}

class DepthPerAlleleAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        const AnnotationContextTNnovo& c = tnnovo(ctx);
        if (c.clips == nullptr) return;
        // Unlike the other annotators, AD compares only the reference column with this allele's
        // column and ignores any other alternate. A read counts for the reference when column 0 is
        // higher by more than 0.2, for the alternate when it is lower by more than 0.2, and for
        // neither in between. Example: row[0] = -0.1 and v = -0.5 count one reference read.
        const size_t col = (size_t)c.altIndex + 1;
        forColumns(c, [&](const std::string& name, int idx) {
            int32_t ref = 0, alt = 0;
            forClips(c, idx, [&](size_t i, const ReadClip& clip, const double* row) {
                const double v = row[col];
                if (row[0] - v > 0.2) {
                    ++ref;
                } else if (v - row[0] > 0.2) {
                    ++alt;
                    if (traceDepth) fprintf(stderr, "AD alt for %s : R%d %s \n", name.c_str(), (int)i, clip.read->name);
                }
            });
            record.addFormat(name, "AD", "%d,%d", ref, alt);
            // The normal's alternate count goes back through the context; Engine::annotate copies
            // it to its normalAltCount output.
            if (idx == c.normalIndex) c.normalAltCount = alt;
        });
    }
};

class BaseQualSumPerAlleleAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        const AnnotationContextTNnovo& c = tnnovo(ctx);
        if (c.clips == nullptr) return;
        const size_t E = c.alts->size() + 1;
        const Locus p = (Locus)record.pos;
        forColumns(c, [&](const std::string& name, int idx) {
            int32_t refSum = 0, altSum = 0;
            forClips(c, idx, [&](size_t, const ReadClip& clip, const double* row) {
                const Read& r = *clip.read;
                int best;
                // Tumor reads need a usable mapping quality, while normal reads do not. Both must
                // be informative over all alleles, and a read whose best allele is another
                // alternate adds to neither sum.
                if (!(goodMapq(r) || idx == c.normalIndex) || !informative(row, E, best)) return;
                // A read that ends at or before the site holds no base there.
                if (p >= r.end) return;
                int q = 0;
                // The query offset is 0 when the site is at or before the read start. Otherwise it
                // is the query start that getAlignment gives for [p, r.end), and a failed
                // alignment drops the read.
                if ((int64_t)p > (int64_t)r.pos) {
                    int s = 0, e = 0;
                    if (!r.getAlignment(p, r.end, s, e)) return;
                    q = s;
                }
                const char* quals = r.quals();
                // Reads without qualities, or with an offset outside the read, are left out; the
                // quality byte is summed as stored.
                if (quals == nullptr || q < 0 || q >= r.len) return;
                const int bq = (uint8_t)quals[q];
                if (best == 0) {
                    refSum += bq;
                } else if (best == c.altIndex + 1) {
                    altSum += bq;
                    if (traceQualSum) fprintf(stderr, "QSS alt : %s %d\n", r.name, bq);
                }
            });
            record.addFormat(name, "QSS", "%d,%d", refSum, altSum);
            // As with AD, the normal's alternate sum returns through the context, and
            // Engine::annotate hands it to its caller.
            if (idx == c.normalIndex) c.normalAltQualSum = altSum;
        });
    }
};

class OxoGReadCountsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        const AnnotationContextTNnovo& c = tnnovo(ctx);
        if (c.clips == nullptr) return;
        const size_t E = c.alts->size() + 1;
        forColumns(c, [&](const std::string& name, int idx) {
            int32_t altF1R2 = 0, altF2R1 = 0, refF1R2 = 0, refF2R1 = 0;
            forClips(c, idx, [&](size_t, const ReadClip& clip, const double* row) {
                const Read& r = *clip.read;
                int best;
                // Only paired reads (flag 0x1) count, and they must be informative; normal reads
                // are exempt from the mapping-quality test.
                if ((r.flag & 1) == 0 || !(goodMapq(r) || idx == c.normalIndex) || !informative(row, E, best)) return;
                // A read is F1R2 when exactly one of reverse strand (0x10) and first-of-pair
                // (0x40) is set: a forward first mate or a reverse second mate. Example: flag 0x53
                // (paired, proper, reverse, first) gives false, so the read is F2R1.
                const bool f1r2 = ((r.flag & 0x10) != 0) != ((r.flag & 0x40) != 0);
                if (best == 0)
                    (f1r2 ? refF1R2 : refF2R1) += 1;
                else if (best == c.altIndex + 1)
                    (f1r2 ? altF1R2 : altF2R1) += 1;
            });
            record.addFormat(name, "ALT_F1R2", "%d", altF1R2);
            record.addFormat(name, "ALT_F2R1", "%d", altF2R1);
            record.addFormat(name, "REF_F1R2", "%d", refF1R2);
            record.addFormat(name, "REF_F2R1", "%d", refF2R1);
            const int32_t alt = altF1R2 + altF2R1;
            const int32_t altLen = record.alt.empty() ? 0 : record.alt[0].length;
            // FOXOG is written only for a single-base REF and first ALT with at least one
            // alternate pair-oriented read; otherwise it is ".". With REF A or C it is the
            // alternate F2R1 fraction; with any other REF base it is the F1R2 fraction. Example:
            // REF G with 3 F1R2 and 1 F2R1 alternate reads gives 0.750.
            if (alt > 0 && record.ref.length == 1 && altLen == 1) {
                const char b = record.ref.bases[0];
                const double v = (b == 'A' || b == 'C') ? (double)altF2R1 / alt : (double)altF1R2 / alt;
                record.addFormat(name, "FOXOG", "%.3f", v);
            } else {
                record.addFormat(name, "FOXOG", "%s", ".");
            }
        });
    }
};

// Per sample, rank sums of the alternate against the reference reads
// (base quality at the site, bases outside the clip, mapping quality,
// distance to the nearer read end), the mean distance to the nearer end and
// the mean quality of the bases around the site on alternate reads.  A
// value that cannot be computed (a group without reads) is left out.
class RankSumPerSampleAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        const AnnotationContextTNnovo& c = tnnovo(ctx);
        if (c.clips == nullptr) return;
        const size_t E = c.alts->size() + 1;
        const Locus p = (Locus)record.pos;
        forColumns(c, [&](const std::string& name, int idx) {
            std::vector<double> refLists[4], altLists[4]; // base quality, clipping, mapping quality, end distance
            int64_t distSum = 0, distCount = 0, nbqSum = 0, nbqCount = 0;
            forClips(c, idx, [&](size_t, const ReadClip& clip, const double* row) {
                const Read& r = *clip.read;
                int best;
                if (!(goodMapq(r) || idx == c.normalIndex) || !informative(row, E, best)) return;
                // Reads best for another alternate join neither group, so each test compares only
                // this allele's reads with the reference reads.
                if (best != 0 && best != c.altIndex + 1) return;
                const bool alt = best != 0;
                std::vector<double>* lists = alt ? altLists : refLists;
                const int len = r.len;
                // The clipping value is pushed before the site check, so a read with no base at
                // the site still enters the clipping test. The value is the read length minus the
                // clip's span: length 100, soff 5 and eoff 90 give 15.
                lists[1].push_back((double)(len + clip.soff - clip.eoff));
                const int offset = siteOffset(r, p);
                if (offset < 0 || offset >= len) return;
                const char* quals = r.quals();
                // Without qualities, every base reads as 255.
                auto qualAt = [&](int k) { return quals != nullptr ? (int)(uint8_t)quals[k] : 255; };
                // Distance to the nearer read end: in a 100-base read, offset 70 gives 29 and
                // offset 30 gives 30.
                const int dist = offset < len / 2 ? offset : len - 1 - offset;
                lists[0].push_back(qualAt(offset));
                lists[2].push_back(r.mapq);
                lists[3].push_back(dist);
                distSum += dist;
                ++distCount;
                if (alt) {
                    // An 11-base window centred on the site, cut at the read ends, with the site
                    // base included. Example: offset 2 in a 100-base read sums bases 0..7, 8
                    // values.
                    const int lo = std::max(0, offset - 5), hi = std::min(len - 1, offset + 5);
                    for (int k = lo; k <= hi; ++k) nbqSum += qualAt(k);
                    nbqCount += hi - lo + 1;
                }
            });
            static const char* const kKeys[4] = {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS",
                                                 "ReadPosRankSumPS"};
            for (int k = 0; k < 4; ++k) {
                // Alternate values go first with direction -1, so a positive z means alternate
                // reads rank higher. A NaN result (an empty group) leaves the key out rather than
                // writing a placeholder.
                const double z = rankSumTest(rankSumContinuity, altLists[k], refLists[k]);
                if (!std::isnan(z)) put(record, name, kKeys[k], z);
            }
            if (distCount != 0) put(record, name, "ReadPosEndDistPS", (double)distSum / (double)distCount);
            if (nbqCount != 0) put(record, name, "NBQPS", (double)nbqSum / (double)nbqCount);
        });
    }

private:
    // These keys are written only when their FORMAT line is enabled, unlike AD, QSS and the
    // pair-orientation counts, which are written unconditionally.
    void put(VCFRecord& record, const std::string& sample, const char* key, double v) const
    {
        if (formatEnabled(key)) record.addFormat(sample, key, "%.3f", v);
    }

    // The query offset of r's base at p: the first match or deletion
    // segment over p inside the read's span, cut to its fragment when the
    // fragment is short; one before the deletion for a deleted base; -1
    // without one.
    static int siteOffset(const Read& r, Locus p)
    {
        // The segment walk is limited to the read's span after clipToFragment; an empty span has
        // no offset.
        Locus b = (Locus)r.pos, e = (Locus)r.end;
        clipToFragment(r, b, e);
        if (b >= e) return -1;
        Read::SegmentIter it;
        r.initSegmentIter(it, b, e, SegMatch | SegDeletion);
        while (r.nextSegment(it)) {
            // Segments arrive in reference order, so one that starts past p means p lies in no
            // match or deletion segment.
            if ((Locus)it.sloc > p) return -1;
            // Inside a match, the offset advances with the reference position. Inside a deletion,
            // it is the query base before the deletion; the caller drops negative offsets.
            if (p < (Locus)it.eloc) return it.type == SegMatch ? it.soff + (int)(p - (Locus)it.sloc) : it.soff - 1;
        }
        return -1;
    }
};

class PositionInReadAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        const AnnotationContextTNnovo& c = tnnovo(ctx);
        // These are reset on every call, so a site without usable tumor alternate reads reports -1
        // in all four. The order is left median, right median, left MAD, right MAD.
        c.positionStats = {-1, -1, -1, -1};
        if (c.clips == nullptr) return;
        const size_t E = c.alts->size() + 1;
        std::vector<uint64_t> left, right;
        const Locus p = (Locus)record.pos, end = (Locus)record.pos + (Locus)record.ref.length;
        forClips(c, c.tumorIndex, [&](size_t, const ReadClip& clip, const double* row) {
            const Read& r = *clip.read;
            int best;
            // Only tumor reads with a usable mapping quality whose best informative allele is any
            // alternate (not just altIndex) count.
            if (!goodMapq(r) || !informative(row, E, best) || best == 0) return;
            int s = 0, e = 0;
            // s is the query start of the site for [p, end). Left takes s and right takes len - s
            // - 1: a 100-base read with s 30 gives 30 and 69.
            if (!r.getAlignment(p, end, s, e)) return;
            if (s >= 0) {
                left.push_back((uint64_t)s);
                if (tracePosition) fprintf(stderr, "LEFT_PIR add read %s value %d\n", r.name, s);
            }
            const int rv = r.len - s - 1;
            if (rv >= 0) {
                right.push_back((uint64_t)rv);
                if (tracePosition) fprintf(stderr, "RIGHT_PIR add read %s value %d\n", r.name, rv);
            }
        });
        double median, mad;
        if (!left.empty()) {
            // The medians and MADs go both to positionStats, which Engine::annotate hands back to
            // its caller, and to INFO when those keys are enabled.
            computeMedianMad(left, median, mad);
            c.positionStats[0] = median;
            c.positionStats[2] = mad;
            if (infoEnabled("MEDIAN_LEFT_OFFSET")) record.addInfoDouble("MEDIAN_LEFT_OFFSET", median);
            if (infoEnabled("MAD_LEFT_OFFSET")) record.addInfoDouble("MAD_LEFT_OFFSET", mad);
        }
        if (!right.empty()) {
            computeMedianMad(right, median, mad);
            c.positionStats[1] = median;
            c.positionStats[3] = mad;
            if (infoEnabled("MEDIAN_RIGHT_OFFSET")) record.addInfoDouble("MEDIAN_RIGHT_OFFSET", median);
            if (infoEnabled("MAD_RIGHT_OFFSET")) record.addInfoDouble("MAD_RIGHT_OFFSET", mad);
        }
    }
};

class TandemRepeatAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        const AnnotationContextTNnovo& c = tnnovo(ctx);
        // Nothing is set without a valid alternate allele and the site's reference bases.
        if (c.altEvents == nullptr || c.altIndex < 0 || (size_t)c.altIndex >= c.altEvents->size()) return;
        const Allele& A = (*c.altEvents)[(size_t)c.altIndex];
        if (c.siteRef.bases == nullptr || A.bases == nullptr) return;
        std::string context;
        if (c.refBases != nullptr) {
            // The context is the reference from pos + 1 up to refEnd, taken from the engine's
            // fetched bases. When that range falls outside them, the context stays empty.
            const int64_t from = (int64_t)c.pos + 1 - c.refStart, to = (int64_t)c.refEnd - c.refStart;
            if (from >= 0 && from < to && to <= (int64_t)c.refBases->size())
                context.assign(c.refBases->data() + from, (size_t)(to - from));
        }
        RepeatInfo info;
        // Changes that are not repeats, including SNVs, write nothing and leave c.repeat as it
        // was.
        if (!tandemRepeatOf(std::string(c.siteRef.bases, (size_t)c.siteRef.length),
                            std::string(A.bases, (size_t)A.length), context, info))
            return;
        setInfo(record, "RU", "%s", info.unit.c_str());
        if (infoEnabled("STR")) record.setInfoFlag("STR", true);
        setInfo(record, "RPA", "%d", info.refCount);
        setInfo(record, "RPA", "%d", info.altCount);
        // The repeat info goes back to Engine::annotate through the context.
        c.repeat = info;
    }
};

} // namespace

// Each table ends with a null entry. The first field is 1 for the keys written as INFO above and 2
// for those written as FORMAT. Number "R" means one value per allele, reference included.
const AnnotationDef kSomaticPositionInReadAnnotatorDefs[] = {
    {1, "MEDIAN_LEFT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the left end of the tumor read and the variant\""},
    {1, "MEDIAN_RIGHT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the variant and the right end of the tumor read\""},
    {1, "MAD_LEFT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the left end of the tumor read and the "
     "variant\""},
    {1, "MAD_RIGHT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the variant and the right end of the tumor "
     "read\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kSomaticOxoGReadCountsAnnotatorDefs[] = {
    {2, "ALT_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {2, "ALT_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {2, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {2, "REF_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {2, "REF_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kSomaticRankSumPerSampleAnnotatorDefs[] = {
    {2, "BaseQRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {2, "ClippingRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample\""},
    {2, "MQRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {2, "ReadPosRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {2, "ReadPosEndDistPS", "1", "Float", "\"Mean distance from either end of read per sample\""},
    {2, "NBQPS", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kSomaticBaseQualSumPerAlleleAnnotatorDefs[] = {
    {2, "QSS", "R", "Integer", "\"Sum of base quality scores for each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kSomaticDepthPerAlleleAnnotatorDefs[] = {
    {2, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kSomaticTandemRepeatAnnotatorDefs[] = {
    {1, "RPA", "R", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// Namespace-scope builders, constructed during static initialization; each pairs one annotator
// class with its definition table for DEdozirereva.
AlgoSpecificAnnotatorBuilder<PositionInReadAnnotator, DEdozirereva>
    positionBuilder(kSomaticPositionInReadAnnotatorDefs);
AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, DEdozirereva> oxogBuilder(kSomaticOxoGReadCountsAnnotatorDefs);
AlgoSpecificAnnotatorBuilder<RankSumPerSampleAnnotator, DEdozirereva>
    rankSumBuilder(kSomaticRankSumPerSampleAnnotatorDefs);
AlgoSpecificAnnotatorBuilder<BaseQualSumPerAlleleAnnotator, DEdozirereva>
    qualSumBuilder(kSomaticBaseQualSumPerAlleleAnnotatorDefs);
AlgoSpecificAnnotatorBuilder<DepthPerAlleleAnnotator, DEdozirereva> depthBuilder(kSomaticDepthPerAlleleAnnotatorDefs);
AlgoSpecificAnnotatorBuilder<TandemRepeatAnnotator, DEdozirereva> repeatBuilder(kSomaticTandemRepeatAnnotatorDefs);

} // namespace

// Turns on all three annotator traces together; nothing here turns them off.
void dedoziTraceAnnotators()
{
    traceDepth = true;
    traceQualSum = true;
    tracePosition = true;
}

bool tandemRepeatOf(const std::string& R, const std::string& A, const std::string& C, RepeatInfo& info)
{
    // Only indels qualify: an empty allele, or two alleles of equal length, has no repeat.
    const size_t Rn = R.size(), An = A.size();
    if (An == 0 || An == Rn || Rn == 0) return false;
    // The unit comes from the longer allele without its first, shared base: R "A" and A "ACACA"
    // give T "CACA".
    const std::string& X = Rn > An ? R : A;
    const std::string T = X.substr(1);
    const size_t f = T.size();
    if (f == 0) return false;
    size_t u = f;
    // This looks for the smallest period d that divides the length and makes T repeat with step d.
    // For "CACA", d 1 fails (C against A) and d 2 succeeds, so u is 2 and U is "CA". "CAG" has no
    // such d, so its whole length is the unit.
    for (size_t d = 1; d <= f / 2; ++d) {
        if (f % d != 0) continue;
        bool ok = true;
        for (size_t i = 0; i + d < f && ok; ++i) ok = T[i] == T[i + d];
        if (ok) {
            u = d;
            break;
        }
    }
    const std::string U = T.substr(0, u);
    // M counts how many leading bases of S follow the unit starting at phase k, wrapping around:
    // M("CACG", 0) is 3.
    auto M = [&](const std::string& S, size_t k) {
        size_t n = 0;
        while (n < S.size() && S[n] == U[(k + n) % u]) ++n;
        return n;
    };
    const std::string Rt = R.substr(1), At = A.substr(1);
    // base is the number of whole units in REF's tail.
    const size_t mR = M(Rt, 0), base = mR / u;
    // When an allele's tail is entirely unit, counting continues into the context at the phase
    // where the tail stopped. Otherwise only whole units inside the tail count. Both counts are
    // then taken relative to base.
    const size_t copiesRef = mR == Rt.size() ? (Rt.size() + M(C, Rt.size() % u)) / u : base;
    const size_t mA = M(At, 0);
    const size_t copiesAlt = mA == At.size() ? (At.size() + M(C, At.size() % u)) / u : mA / u;
    const int32_t refCount = (int32_t)copiesRef - (int32_t)base, altCount = (int32_t)copiesAlt - (int32_t)base;
    // A change that leaves fewer units than the REF's own part (such as
    // ACACA>AG) has no repeat count to write: a negative one is meaningless.
    if (refCount <= 0 || altCount <= 0) return false;
    info.unitLength = (int32_t)u;
    info.unit = U;
    info.refCount = refCount;
    info.altCount = altCount;
    return true;
}

// Pairs sort by value and then by side, and equal values form one tie group that holds how many
// came from each side. Example: first {30, 20} and second {20, 10} give groups (0,1), (1,1), (1,0)
// in value order. rankSumZ then works from the two sizes and these counts.
double rankSumTest(int direction, const std::vector<double>& first, const std::vector<double>& second)
{
    std::vector<std::pair<double, int>> all;
    for (double v : first) all.emplace_back(v, 0);
    for (double v : second) all.emplace_back(v, 1);
    std::sort(all.begin(), all.end());
    RankTieGroups ties;
    for (size_t i = 0; i < all.size(); ++i) {
        if (i == 0 || all[i].first != all[i - 1].first) ties.emplace_back(0, 0);
        (all[i].second == 0 ? ties.back().first : ties.back().second) += 1;
    }
    const double z = rankSumZ(direction, (int)first.size(), (int)second.size(), ties);
    // All values tied: 0, never "-0.000" (the exact path gives -0.0).
    return z == 0.0 ? 0.0 : z;
}

void DEdozirereva::Engine::annotate(Locus pos, const Haplotype& refHap, const Allele& ref,
                                    const std::list<Read*>& reads, const std::vector<ReadClip>& clips,
                                    std::vector<uint32_t>& status, int32_t altIndex, const Allele& siteReference,
                                    VCFRecord& record, RepeatInfo& repeat, std::array<double, 4>& positionStats,
                                    int32_t& normalAltQualSum, int32_t& normalAltCount)
{
    (void)refHap;
    // siteLikelihoods holds E = alleles + 1 values per clip, the layout that forClips reads
    // through c.alts.
    const size_t E = siteAlleles.size() + 1;
    for (size_t i = 0; i < clips.size(); ++i)
        if ((status[i] & CLIP_ANNOTATE) == 0) siteLikelihoods[i * E] = std::nan("");
    // Other alternates keep their likelihood columns but lose their length, so annotators see only
    // altIndex as a real allele. This change also persists in siteAlleles.
    for (size_t j = 0; j < siteAlleles.size(); ++j)
        if ((int32_t)j != altIndex) siteAlleles[j].length = 0;
    AnnotationContextTNnovo c;
    c.pos = pos;
    c.ref = &ref;
    c.alts = &siteAlleles;
    c.reads = &reads;
    c.clips = &clips;
    c.readLikelihoods = siteLikelihoods.data();
    c.refStart = refStart;
    c.refEnd = refEnd;
    c.refBases = &refBases;
    c.samples = sampleNames;
    c.sampleIds = sampleIds;
    c.sampleIndex = sampleIndex;
    c.variantType = getVariantType(record.ref, record.alt);
    c.header = header;
    c.algoContext = ctx;
    c.normalIndex = normalIndex;
    c.tumorIndex = tumorIndex;
    c.siteRef = siteReference;
    c.altEvents = &siteAlleles;
    c.readStatus = &status;
    c.altIndex = altIndex;
    // Annotators run in list order on one shared context; the fields they write back are copied
    // out below.
    for (const std::unique_ptr<Annotator>& a : *annotators) a->annotate(record, c);
    repeat = c.repeat;
    positionStats = c.positionStats;
    normalAltQualSum = c.normalAltQualSum;
    normalAltCount = c.normalAltCount;
}
