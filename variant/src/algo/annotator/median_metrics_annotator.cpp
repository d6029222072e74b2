// Per-sample medians of the scored reads: fragment length per allele, and
// base quality, distance from the read end and mapping quality per
// alternate.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "algo/annotator/annotators.h"
#include "algo/annotator/annotator_builder.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"
#include "readdata/read_header.h"

// Collects, per sample, medians of read features for the allele each read best supports. annotate
// walks the scored reads of the sample's read groups, keeps those with mapping quality other than
// 0 and 255 whose best present allele wins by a margin above 0.2, and records the absolute insert
// size; for alternates it also records mapping quality, the base quality at the site and the
// distance of the site from the nearer aligned end, finding the site in the read with
// queryOffsetAt. medianOf sorts each list, returns its median and empties it, so the same lists
// are refilled for the next sample.
int medianOf(std::vector<int>& v)
{
    int m = 0;
    if (!v.empty()) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        // Odd sizes take the middle value, even sizes the rounded-up mean of the two middle ones:
        // 10, 21, 30, 40 gives (21 + 30 + 1) / 2 = 26. An empty list yields 0.
        m = (n & 1) != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2] + 1) / 2;
    }
    v.clear();
    return m;
}

namespace {

// M, = and X segments consume both reference and query.
bool isMatch(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// The query offset of the site in the read, from its match, deletion and
// soft-clip segments (a soft clip counts when it reaches the site); -1
// without one.
int queryOffsetAt(const Read& r, Locus pos)
{
    // ref walks the reference from the alignment start and q the query; hard clips and padding
    // move neither.
    int64_t ref = r.pos;
    int q = 0;
    bool seenRef = false;
    for (int i = 0; i < r.n_cigar; ++i) {
        const int op = r.cigarOp(i);
        const int l = (int)r.cigarLen(i);
        if (op == BAM_CSOFT_CLIP) {
            // Example: start 100 after 5S, site 98 gives 0 + 5 - 2 = 3, the clipped base that
            // would sit at 98.
            if (!seenRef) {
                // Leading clip: it would cover [ref - l, ref).
                if ((int64_t)pos < ref && (int64_t)pos >= ref - l) return q + l - (int)(ref - (int64_t)pos);
            } else if ((int64_t)pos >= ref && (int64_t)pos - ref < l) {
                // A soft clip after aligned bases covers [ref, ref + l).
                return (int)((int64_t)pos - ref) + q;
            }
            q += l;
        } else if (isMatch(op)) {
            seenRef = true;
            if ((int64_t)pos >= ref && (int64_t)pos < ref + l) return q + (int)((int64_t)pos - ref);
            ref += l;
            q += l;
        } else if (op == BAM_CDEL) {
            seenRef = true;
            // A site inside a deletion maps to the query base that follows it.
            if ((int64_t)pos >= ref && (int64_t)pos < ref + l) return q;
            ref += l;
        } else if (op == BAM_CINS) {
            q += l;
        } else if (op == BAM_CREF_SKIP) {
            // Skipped regions advance the reference only, so a site inside one finds no offset.
            seenRef = true;
            ref += l;
        }
    }
    return -1;
}

} // namespace

void MedianMetricsAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    if (ctx.clips == nullptr || ctx.samples == nullptr) return;
    const int n = ctx.alleleCount();
    const std::vector<Allele>& alts = *ctx.alts;
    std::vector<std::vector<int>> frag((size_t)n), bq((size_t)n), mpos((size_t)n), mq((size_t)n);
    for (size_t s = 0; s < ctx.samples->size(); ++s) {
        // Reads belong to the sample through readGroup->sampleIdx; sampleIds maps the sample's
        // position to that id when given.
        const int id = ctx.sampleIds != nullptr ? (*ctx.sampleIds)[s] : (int)s;
        for (size_t i = 0; i < ctx.clips->size(); ++i) {
            const Read& r = *(*ctx.clips)[i].read;
            if (r.readGroup == nullptr || r.readGroup->sampleIdx != id) continue;
            const double* row = ctx.readLikelihoods + i * (size_t)n;
            // A NaN first likelihood marks a read that was not scored.
            if (std::isnan(row[0]) || r.mapq == 0 || r.mapq == 255) continue;
            double margin = 0;
            const int e = bestPresentAllele(alts, row, margin);
            if (e < 0 || margin <= 0.2) continue;
            // Fragment length is kept for every allele including the reference; reference reads
            // stop here.
            frag[(size_t)e].push_back(std::abs(r.isize));
            if (e == 0) continue;
            mq[(size_t)e].push_back(r.mapq);
            // Reads ending at or before the site add only mapping quality.
            if (!(ctx.pos < r.end)) continue;
            const int Q = queryOffsetAt(r, ctx.pos);
            if (Q < 0 || Q >= r.len) continue;
            // The segment the offset falls in, counting deletions by their
            // reference length: a read whose site lands in a deletion
            // this way adds nothing more.
            int rest = Q;
            bool inDeletion = false;
            for (int k = 0; k < r.n_cigar; ++k) {
                const int op = r.cigarOp(k);
                if (!(isMatch(op) || op == BAM_CINS || op == BAM_CDEL || op == BAM_CSOFT_CLIP)) continue;
                const int l = (int)r.cigarLen(k);
                // With rest <= l, an offset equal to a segment's end stays in that segment.
                if (rest <= l) {
                    inDeletion = op == BAM_CDEL;
                    break;
                }
                rest -= l;
            }
            if (inDeletion) continue;
            const char* quals = r.quals();
            // Without stored qualities the base quality counts as 255.
            bq[(size_t)e].push_back(quals != nullptr ? (uint8_t)quals[Q] : 255);
            // The aligned offset of the site and the aligned length.
            int c = 0, P = 0, T = 0;
            bool done = false;
            for (int k = 0; k < r.n_cigar; ++k) {
                const int op = r.cigarOp(k);
                const int l = (int)r.cigarLen(k);
                if (isMatch(op) || op == BAM_CSOFT_CLIP) T += l;
                if (done) continue;
                if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
                    c += l;
                    // Insertions and soft clips move only the query; once they reach Q the aligned
                    // offset is fixed.
                    if (c >= Q) done = true;
                } else if (op == BAM_CDEL) {
                    P += l;
                } else if (isMatch(op)) {
                    if (c + l > Q) {
                        P += Q - c;
                        done = true;
                    } else {
                        P += l;
                        c += l;
                    }
                }
            }
            // Distance from the nearer end: T 100 and P 10 give min(10, 89) = 10.
            mpos[(size_t)e].push_back(std::min(P, T - P - 1));
        }
        const char* name = (*ctx.samples)[s].c_str();
        for (int a = 0; a < n; ++a) {
            // Empty alternates get no FORMAT values; their lists are still cleared for the next
            // sample.
            if (a > 0 && alts[(size_t)a - 1].length == 0) {
                frag[(size_t)a].clear();
                bq[(size_t)a].clear();
                mpos[(size_t)a].clear();
                mq[(size_t)a].clear();
                continue;
            }
            // MFRL goes to every present allele, MBQ, MPOS and MMQ only to alternates.
            setFormat(record, name, "MFRL", medianOf(frag[(size_t)a]));
            if (a == 0) continue;
            setFormat(record, name, "MBQ", medianOf(bq[(size_t)a]));
            setFormat(record, name, "MPOS", medianOf(mpos[(size_t)a]));
            setFormat(record, name, "MMQ", medianOf(mq[(size_t)a]));
        }
    }
}

// Kind 2 marks keys written per sample with setFormat.
const AnnotationDef kMedianMetricsAnnotatorDefs[] = {
    {2, "MBQ", "A", "Integer", "\"median base quality\""},
    {2, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {2, "MFRL", "R", "Integer", "\"median fragment length\""},
    {2, "MMQ", "A", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// Namespace-scope builder over this table, with medianRawData as its raw-data function.
RawDataBuilder<MedianMetricsAnnotator> medianMetricsBuilder(kMedianMetricsAnnotatorDefs, medianRawData);

} // namespace
