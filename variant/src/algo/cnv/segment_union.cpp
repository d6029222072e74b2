/*
 * Builds joint segments from a copy-ratio segmentation and, when present, the SNP segmentation of
 * an AllelicFraction. Both are turned into breakpoints: an opening point at the first target's
 * start and a closing point at the last target's stop. These are stable-sorted by contig name and
 * position, then swept in order, so each gap between consecutive points on a contig becomes a
 * piece that carries the current segment of each source. Copy-ratio-only pieces next to SNP
 * breakpoints are glued to a neighbour. Fragments that match no copy-ratio segment key, and
 * segments with too few targets, are then folded by neighbourAffinity. Ties are settled by
 * mergeRandom, so results depend on that generator's state.
 */
#include "algo/cnv/segment_union.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "algo/cnv/allele_fraction_model.h"
#include "algo/cnv/neighbour_affinity.h"
#include "algo/cnv/segmentation.h"

// For example, contig chr1 with start 100 and end 200 gives "chr1:100:200".
std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end)
{
    return contig + ":" + std::to_string(start) + ":" + std::to_string(end);
}

namespace {

// segment is set only on opening points; the sweep copies it into the current segment of its
// source, so a closing point clears that source.
struct Breakpoint {
    std::string contig;
    uint32_t position = 0;
    int32_t source = 0; // 0 copy ratio, 1 SNP
    bool opens = false;
    const Segment* segment = nullptr; // the segment starting here
};

// Opening and closing points at one position are not ordered against each other here; the stable
// sort leaves them in the order they were added.
bool breakpointLess(const Breakpoint& a, const Breakpoint& b)
{
    const int c = a.contig.compare(b.contig);
    if (c != 0) return c < 0;
    return a.position < b.position;
}

// Adds the breakpoints of one segmentation; keys (when given) get the key
// of every segment.
void addBreakpoints(const Segments& s, int32_t source, std::vector<Breakpoint>& out, std::set<std::string>* keys)
{
    std::string previous;
    bool first = true;
    for (const auto& seg : s.segments) {
        // A segment without targets has no coordinates and adds no points.
        if (seg->end <= seg->start) continue;
        const uint32_t start = s.targets[static_cast<size_t>(seg->start)]->start;
        const uint32_t end = s.targets[static_cast<size_t>(seg->end - 1)]->stop;
        const std::string& contig = seg->contig;
        // When a segment starts exactly where the previous segment of the same contig and source
        // closed, that closing point becomes the new opening point. For example, an end at 500 and
        // a start at 500 give one point at 500 with opens true.
        if (!first && contig == previous && !out.empty() && out.back().contig == contig &&
            out.back().position == start && out.back().source == source) {
            out.back().opens = true;
            out.back().segment = seg.get();
        } else {
            out.push_back(Breakpoint{contig, start, source, true, seg.get()});
        }
        out.push_back(Breakpoint{contig, end, source, false, nullptr});
        // keys hold the span of every copy-ratio segment, so that the folding pass can tell whole
        // copy-ratio segments from fragments.
        if (keys != nullptr) keys->insert(segmentKey(contig, start, end));
        previous = contig;
        first = false;
    }
}

void listSegments(const char* title, const std::vector<JointSegment>& list)
{
    std::fputs(title, stderr);
    for (size_t i = 0; i < list.size(); ++i)
        std::fprintf(stderr, "%zu: %s %u -> %u\n", i + 1, list[i].contig.c_str(), static_cast<uint32_t>(list[i].start),
                     static_cast<uint32_t>(list[i].end));
}

// Whether the segment at i folds into its left neighbour rather than its
// right one.
bool foldLeft(const AllelicFraction& af, const JointSegment& left, const JointSegment& middle,
              const JointSegment& right)
{
    const Affinity a = neighbourAffinity(af, left, middle, right);
    // The left neighbour wins when the first affinity is larger; equal affinities are settled by a
    // random boolean.
    return a.first > a.second || (a.first == a.second && mergeRandom().nextBoolean());
}

} // namespace

std::vector<JointSegment> mergeSegmentations(const AllelicFraction& af, const Segments& cr)
{
    std::vector<Breakpoint> points;
    std::set<std::string> keys;
    addBreakpoints(cr, 0, points, &keys);
    if (af.segmentation) addBreakpoints(*af.segmentation, 1, points, nullptr);
    // At an equal contig and position, copy-ratio points stay ahead of SNP points because they
    // were added first.
    std::stable_sort(points.begin(), points.end(), breakpointLess);

    std::vector<JointSegment> out;
    const Segment* c = nullptr; // the current copy-ratio segment
    const Segment* s = nullptr; // the current SNP segment
    auto apply = [&](const Breakpoint& b) { (b.source == 0 ? c : s) = b.segment; };
    for (size_t i = 0; i + 1 < points.size(); ++i) {
        const Breakpoint& b = points[i];
        const Breakpoint& x = points[i + 1];
        // A change of contig clears both current segments, so no piece spans two contigs.
        if (b.contig != x.contig) {
            c = s = nullptr;
            continue;
        }
        apply(b);
        // Both points at one position are applied and no zero-width piece is made.
        if (b.position == x.position) {
            apply(x);
            continue;
        }
        // Gaps covered by neither source, and pieces holding no targets and no SNPs, are dropped.
        if (c == nullptr && s == nullptr) continue;
        JointSegment piece(b.contig, b.position, x.position, c, s);
        if (piece.numTargets == 0 && piece.numSnps == 0) continue;
        // Every piece that carries an SNP segment, or that has no copy-ratio segment, is kept as
        // it is.
        if (c == nullptr || s != nullptr) {
            out.push_back(piece);
            continue;
        }
        // A piece with copy ratio only.
        if (b.source == 1 && x.source == 0 && !x.opens && !out.empty() && out.back().contig == piece.contig) {
            // The tail of the copy-ratio segment after its last SNP segment.
            out.back() = JointSegment::merge(out.back(), piece);
        } else if (b.source == 0 && x.source == 1 && i + 2 < points.size() && points[i + 2].contig == x.contig &&
                   points[i + 2].position != x.position) {
            // The head of the copy-ratio segment before an SNP segment:
            // joined to the piece that starts the SNP segment.
            JointSegment second(x.contig, x.position, points[i + 2].position, c, x.segment);
            // The SNP segment opening at x is applied here, because x is consumed. ++i together
            // with the loop's own increment moves the sweep to points[i + 2].
            s = x.segment;
            out.push_back(JointSegment::merge(piece, second));
            ++i;
        } else {
            out.push_back(piece);
        }
    }
    if (tncnvDebugLevel != 0) listSegments("Merged segments:", out);

    // Copy-ratio-only fragments between SNP segments that are no copy-ratio
    // segment of their own fold into a neighbour.
    size_t j = 1;
    // j starts at 1, so every middle piece has both neighbours.
    while (out.size() >= 3 && j + 1 < out.size()) {
        JointSegment& l = out[j - 1];
        JointSegment& m = out[j];
        JointSegment& r = out[j + 1];
        if (l.contig == m.contig && m.contig == r.contig && m.numSnps == 0 &&
            keys.count(segmentKey(m.contig, static_cast<uint32_t>(m.start), static_cast<uint32_t>(m.end))) == 0) {
            if (foldLeft(af, l, m, r)) {
                out[j - 1] = JointSegment::merge(l, m);
                out.erase(out.begin() + static_cast<std::ptrdiff_t>(j));
                // After folding left, the joined piece is examined again as a middle against its
                // new left neighbour. After folding right, j stays put and the joined piece is the
                // next middle.
                if (j > 1) --j;
            } else {
                out[j + 1] = JointSegment::merge(m, r);
                out.erase(out.begin() + static_cast<std::ptrdiff_t>(j));
            }
        } else {
            ++j;
        }
    }
    if (tncnvDebugLevel != 0) listSegments("Merged segments after removing spurious middles:", out);
    return out;
}

// previous holds the contig of the last segment kept. A short segment that is first on its contig
// folds into its right neighbour; if it is alone on its contig, it stays. The last segment on a
// contig folds left; any other folds by affinity. For example, with minWidth 3, target counts [5,
// 1, 4] on one contig give [6, 4] when the left neighbour wins.
std::vector<JointSegment> mergeSmallSegments(const AllelicFraction& af, std::vector<JointSegment> list,
                                             int32_t minWidth)
{
    std::string previous;
    size_t i = 0;
    while (i < list.size()) {
        JointSegment& seg = list[i];
        if (seg.numTargets >= minWidth) {
            previous = seg.contig;
            ++i;
            continue;
        }
        const bool hasNext = i + 1 < list.size() && list[i + 1].contig == seg.contig;
        if (seg.contig != previous) {
            // The first segment of its contig.
            if (hasNext) {
                list[i + 1] = JointSegment::merge(seg, list[i + 1]);
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                previous = seg.contig;
                ++i;
            }
            continue;
        }
        if (!hasNext) {
            list[i - 1] = JointSegment::merge(list[i - 1], seg);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (foldLeft(af, list[i - 1], seg, list[i + 1])) {
            list[i - 1] = JointSegment::merge(list[i - 1], seg);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            // The joined left segment is checked again, since it may still hold too few targets; i
            // is at least 1 here because a segment of the same contig was kept before it.
            --i;
        } else {
            list[i + 1] = JointSegment::merge(seg, list[i + 1]);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    if (tncnvDebugLevel != 0) listSegments("After merging small segments:", list);
    return list;
}
