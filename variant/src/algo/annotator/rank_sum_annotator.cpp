// Rank-sum tests of alternate against reference reads: base quality,
// mapping quality, position in the read and clipped bases; the mean
// distance from the read ends and the neighbouring base quality.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "algo/annotator/annotators.h"
#include "algo/annotator/annotator_builder.h"
#include "algo/annotator/raw_data.h"
#include "base/rank_sum.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"
#include "readdata/read_header.h"

// Groups equal values into tie groups in ascending order, each counting members from first and
// from second, and passes them with both sizes and the continuity setting to rankSumZ. Example:
// first 30, 30, 20 and second 30, 10 give 10 (0, 1), 20 (1, 0), 30 (2, 1). An empty list gives
// NaN, which callers write as no value.
double rankSumOfValues(const int* continuity, const std::vector<int>& first, const std::vector<int>& second)
{
    if (first.empty() || second.empty()) return NAN;
    std::map<int, std::pair<int, int>> groups;
    for (int v : first) ++groups[v].first;
    for (int v : second) ++groups[v].second;
    RankTieGroups ties;
    ties.reserve(groups.size());
    for (const auto& g : groups) ties.push_back(g.second);
    return rankSumZ(*continuity, (int)first.size(), (int)second.size(), ties);
}

namespace {

// Indices into refList and altList; kProps and acc cover only the first three, so clipping has no
// allele-specific form.
enum { MQ_PROP = 0, POS_PROP = 1, BQ_PROP = 2, CLIP_PROP = 3 };

struct Property {
    const char* site; // site-level key
    const char* as;   // allele-specific key
    const char* raw;  // its raw histogram key
};

// Rows follow the enum order.
const Property kProps[3] = {
    {"MQRankSum", "AS_MQRankSum", "AS_RAW_MQRankSum"},
    {"ReadPosRankSum", "AS_ReadPosRankSum", "AS_RAW_ReadPosRankSum"},
    {"BaseQRankSum", "AS_BaseQRankSum", "AS_RAW_BaseQRankSum"},
};

} // namespace

// gVCF output keeps raw histograms, so enabled AS keys are swapped for their raw keys; otherwise
// enabled raw keys are swapped for the AS keys. The swap changes infoKeys before the base class
// writes the header, and every later infoEnabled check sees the swapped set.
void RankSumAnnotator::addHeaderLines(VCFHeader& header)
{
    for (const Property& p : kProps) {
        if (gvcf) {
            if (infoKeys.erase(p.as) != 0) infoKeys.insert(p.raw);
        } else if (infoKeys.erase(p.raw) != 0) {
            infoKeys.insert(p.as);
        }
    }
    Annotator::addHeaderLines(header);
}

void RankSumAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    // With neither reads nor clips the record is re-annotated from its own raw values.
    const bool recordOnly = ctx.reads == nullptr && ctx.clips == nullptr;
    if (ctx.variantType == 0) {
        // At a non-variant site a re-annotated record loses these keys; otherwise nothing is
        // written.
        if (recordOnly)
            for (const char* k :
                 {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "AS_RAW_BaseQRankSum",
                  "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "ReadPosEndDist", "NBQ"})
                record.info.erase(k);
        return;
    }
    const int n = ctx.alleleCount();
    const std::vector<Allele>& alts = *ctx.alts;
    // outIndex renumbers the reference and the non-empty alternates, with -1 for empty ones.
    // Example: alts A, empty, C give 0, 1, -1, 2 and nPresent 3.
    std::vector<int> outIndex((size_t)n, -1);
    outIndex[0] = 0;
    int nPresent = 1;
    for (int a = 1; a < n; ++a)
        if (alts[(size_t)a - 1].length != 0) outIndex[(size_t)a] = nPresent++;

    std::vector<int> refList[4], altList[4];
    long endDistSum = 0, endDistCount = 0, nbqSum = 0, nbqCount = 0;
    // Histograms exist only for properties whose AS or raw key is enabled: one value-to-count map
    // per allele, filled at the renumbered index.
    std::unique_ptr<ASKVRawData<int, int>> acc[3];
    for (int p = 0; p < 3; ++p)
        if (infoEnabled(kProps[p].as) || infoEnabled(kProps[p].raw)) {
            acc[p].reset(new ASKVRawData<int, int>(kProps[p].raw));
            acc[p]->counts.resize((size_t)n);
        }

    // Values of one read whose base at the site is at offset S.
    auto addRead = [&](bool alt, int S, int L, const std::function<int(int)>& qualAt, int allele) {
        const int b = qualAt(S);
        // Distance from the nearer read end: L 100 and S 70 give 100 - 70 - 1 = 29.
        const int r = S < L / 2 ? S : L - S - 1;
        (alt ? altList : refList)[BQ_PROP].push_back(b);
        (alt ? altList : refList)[POS_PROP].push_back(r);
        // Pileup reads pass -1 and feed only the site lists.
        if (allele >= 0) {
            if (acc[BQ_PROP]) ++acc[BQ_PROP]->counts[(size_t)allele][b];
            if (acc[POS_PROP]) ++acc[POS_PROP]->counts[(size_t)allele][r];
        }
        if (alt) {
            // Alternate reads add the qualities of up to 11 bases, five either side of the site,
            // clipped to the read.
            const int lo = std::max(0, S - 5), hi = std::min(S + 5, L - 1);
            for (int i = lo; i <= hi; ++i) nbqSum += qualAt(i);
            nbqCount += hi - lo + 1;
        }
        endDistSum += r;
        ++endDistCount;
    };

    if (ctx.clips != nullptr) {
        std::vector<char> buf;
        for (size_t i = 0; i < ctx.clips->size(); ++i) {
            const ReadClip& clip = (*ctx.clips)[i];
            const Read& rd = *clip.read;
            const int q = rd.mapq;
            if (q == 0 || q == 255) continue;
            double margin = 0;
            const int allele = bestAllele(alts, ctx.readLikelihoods + i * (size_t)n, margin);
            if (allele < 0 || margin <= 0.2) continue;
            const bool alt = allele != 0;
            const int out = outIndex[(size_t)allele];
            // Qualities capped in the overlap with the mate, when there is one.
            const char* rq = rd.quals();
            const char* capped = nullptr;
            // Only a read with a mate and a non-empty clip range gets the capped copy, which
            // qualAt uses inside [soff, eoff).
            if (clip.mate != nullptr && clip.eoff > clip.soff) {
                buf.resize((size_t)(clip.eoff - clip.soff));
                capped = clip.getQuals(buf.data());
            }
            auto qualAt = [&](int k) -> int {
                if (capped != nullptr && k >= clip.soff && k < clip.eoff) return (uint8_t)capped[k - clip.soff];
                // Without stored qualities every base counts as 255.
                return rq != nullptr ? (uint8_t)rq[k] : 255;
            };
            Locus b = ctx.pos, e = ctx.pos + 1;
            // The site window is narrowed to the read's fragment; an empty result leaves S at -1.
            clipToFragment(rd, b, e);
            int S = -1;
            if (b < e) {
                Read::SegmentIter it;
                rd.initSegmentIter(it, b, e, SegMatch | SegDeletion);
                while (rd.nextSegment(it)) {
                    if ((Locus)it.sloc <= ctx.pos && ctx.pos < (Locus)it.eloc) {
                        // A match gives the site's query offset within the segment, a deletion the
                        // query offset at its end.
                        S = it.type == SegMatch ? (int)(ctx.pos - (Locus)it.sloc) + it.soff : it.eoff;
                        break;
                    }
                }
            }
            // Only reads with a valid offset add base quality, position and the end-distance and
            // neighbour sums.
            if (S >= 0 && S < rd.len) addRead(alt, S, rd.len, qualAt, out);
            // Only when there are clips and no reads does each read add its length outside the
            // clip range as the clipping value.
            if (ctx.reads == nullptr) (alt ? altList : refList)[CLIP_PROP].push_back(rd.len - (clip.eoff - clip.soff));
            (alt ? altList : refList)[MQ_PROP].push_back(q);
            if (acc[MQ_PROP]) ++acc[MQ_PROP]->counts[(size_t)out][q];
        }
    } else if (ctx.reads != nullptr) {
        // A pileup read counts as reference when its base equals the first reference base and as
        // alternate when it equals a one-base alternate; other bases, negative offsets and base
        // qualities below 6 are dropped.
        const char refBase = ctx.ref->length > 0 ? ctx.ref->bases[0] : 0;
        for (const PileupRead& e : ctx.pileup()) {
            const int q = e.read->mapq;
            if (q == 0 || q == 255 || e.offset < 0 || e.qual < 6) continue;
            bool alt = false;
            if (e.base != refBase) {
                for (const Allele& a : alts)
                    if (a.length == 1 && a.bases[0] == e.base) alt = true;
                if (!alt) continue;
            }
            const char* rq = e.read->quals();
            auto qualAt = [&](int k) -> int { return rq != nullptr ? (uint8_t)rq[k] : 255; };
            addRead(alt, e.offset, e.read->len, qualAt, -1);
            (alt ? altList : refList)[MQ_PROP].push_back(q);
        }
    } else {
        // Record-only: the merged histograms of the gVCF inputs.
        std::vector<int> amap;
        // amap gives the original index of each present allele in renumbered order, and accumulate
        // reads the raw string with it.
        for (int a = 0; a < n; ++a)
            if (outIndex[(size_t)a] >= 0) amap.push_back(a);
        for (int p = 0; p < 3; ++p) {
            auto it = record.info.find(kProps[p].raw);
            if (acc[p] && it != record.info.end() && !it->second.empty()) {
                const std::string& t = it->second[0];
                acc[p]->accumulate(amap, t.data(), t.size());
            }
        }
        // Raw keys are dropped from the record; in gVCF mode the merged values are written back
        // below.
        for (const Property& p : kProps) record.info.erase(p.raw);
    }

    const char* siteKeys[4] = {"MQRankSum", "ReadPosRankSum", "BaseQRankSum", "ClippingRankSum"};
    for (int p = 0; p < 4; ++p) {
        // Each property ranks alternate reads against reference reads; a NaN result writes
        // nothing.
        const double z = rankSumOfValues(&continuity, altList[p], refList[p]);
        if (!std::isnan(z)) setInfo(record, siteKeys[p], "%.3f", z);
    }
    // ReadPosEndDist averages over reads with a valid offset, NBQ over the neighbour bases of
    // alternate reads.
    if (endDistCount != 0) setInfo(record, "ReadPosEndDist", "%.3f", (double)endDistSum / (double)endDistCount);
    if (nbqCount != 0) setInfo(record, "NBQ", "%.3f", (double)nbqSum / (double)nbqCount);

    for (int p = 0; p < 3; ++p) {
        if (!acc[p]) continue;
        // gVCF output writes the histogram string when format succeeds, and no allele-specific
        // value otherwise.
        if (gvcf) {
            std::string key, value;
            if (acc[p]->format(key, value)) setInfo(record, kProps[p].raw, "%s", value.c_str());
            continue;
        }
        bool any = false;
        // Nothing is written when every allele's histogram is empty.
        for (const auto& m : acc[p]->counts) any = any || !m.empty();
        if (!any) continue;
        // expand turns a value-to-count map into the sorted value list, dropping non-positive
        // counts.
        auto expand = [](const std::map<int, int>& m) {
            std::vector<int> v;
            for (const auto& [value, count] : m) v.insert(v.end(), (size_t)std::max(count, 0), value);
            return v;
        };
        const std::vector<int> ref = expand(acc[p]->counts[0]);
        // One value per present alternate against the reference histogram, '.' when either side is
        // empty.
        for (int o = 1; o < nPresent; ++o) {
            const std::vector<int> alt =
                (size_t)o < acc[p]->counts.size() ? expand(acc[p]->counts[(size_t)o]) : std::vector<int>();
            const double z = rankSumOfValues(&continuity, alt, ref);
            if (std::isnan(z))
                setInfo(record, kProps[p].as, ".");
            else
                setInfo(record, kProps[p].as, "%.3f", z);
        }
    }
}

const AnnotationDef kRankSumAnnotatorDefs[] = {
    {1, "BaseQRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {1, "MQRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "ReadPosRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {1, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {1, "AS_BaseQRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_MQRankSum", "A", "Float",
     "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_ReadPosRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "AS_RAW_BaseQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_RAW_MQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_RAW_ReadPosRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

AnnotatorRawData* rankSumRawData(const char* key)
{
    // Keys starting with AS_RAW_ get integer histograms; any other key gets MedianRawData.
    if (strncmp(key, "AS_RAW_", 7) == 0) return new ASKVRawData<int, int>(key);
    return new MedianRawData(key);
}

// Namespace-scope builder pairing this table with rankSumRawData.
RawDataBuilder<RankSumAnnotator> rankSumBuilder(kRankSumAnnotatorDefs, rankSumRawData);

} // namespace
