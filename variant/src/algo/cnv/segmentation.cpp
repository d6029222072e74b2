/*
 * Segments copies the per-target signal and holds the settings and the resulting segments. prepare
 * must run first: it checks the signal's size, optionally applies a log2 filter, groups
 * consecutive targets into contig runs, optionally smooths outliers, computes the trimmed standard
 * deviation and makes sure the early-stopping table matches nperm, alpha and eta. segment then
 * cuts each run by circular binary segmentation through splitSegment and cutOnce, optionally
 * undoes weak cuts, and gathers the pieces in run order. Each Segment copies the settings of its
 * owner or parent and keeps its own copy of its slice of the signal, which center makes zero-mean.
 */
#include "algo/cnv/segmentation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>

#include "algo/cnv/mt_random.h"
#include "base/error.h"

// ---------------------------------------------------------------- Segment

namespace {

// Segments and Segment carry the same segmentation settings under the same names.
template <class From>
void copySegmentationParameters(Segment& to, const From& from)
{
    to.minWidth = from.minWidth;
    to.alpha = from.alpha;
    to.nperm = from.nperm;
    to.method = from.method;
    to.kmax = from.kmax;
    to.nmin = from.nmin;
    to.eta = from.eta;
    to.trim = from.trim;
    to.undoPrune = from.undoPrune;
    to.undoSD = from.undoSD;
}

} // namespace

void Segment::copyParameters(const Segments& from) { copySegmentationParameters(*this, from); }

void Segment::copyParameters(const Segment& from) { copySegmentationParameters(*this, from); }

namespace {

// A range of the owner's signal that a segment may copy.
void checkRange(const Segments& owner, int32_t start, int32_t end)
{
    // Ranges are half-open, and an empty range (end == start) passes.
    if (start < 0 || end < start || end > static_cast<int32_t>(owner.signal.size()))
        throw InvalidArgument(format_error("Segment [%s, %s) lies outside the signal of %s values.",
                                           std::to_string(start).c_str(), std::to_string(end).c_str(),
                                           std::to_string(owner.signal.size()).c_str()));
}

} // namespace

// The range is checked only after the members are set, and data is filled only when the check
// passes.
Segment::Segment(std::string c, int32_t s, int32_t e, Segments* o)
    : contig(std::move(c)), owner(o), start(s), end(e), count(e - s)
{
    copyParameters(*owner);
    checkRange(*owner, start, end);
    if (count > 0) data.assign(owner->signal.begin() + start, owner->signal.begin() + end);
    hasData = true;
}

// The given values are stored as they are, with no range check against the signal.
Segment::Segment(std::string c, int32_t s, int32_t e, Segments* o, std::vector<double> values)
    : contig(std::move(c)), owner(o), start(s), end(e), count(e - s), data(std::move(values)), hasData(true)
{
    copyParameters(*owner);
}

// A sub-range of other: stat and tss reset to -1, and data is re-read uncentred from the owner's
// signal.
Segment::Segment(const Segment& other, int32_t s, int32_t e)
    : contig(other.contig), owner(other.owner), start(s), end(e), count(e - s), stat(-1), tss(-1)
{
    copyParameters(other);
    checkRange(*owner, start, end);
    if (count > 0) data.assign(owner->signal.begin() + start, owner->signal.begin() + end);
    hasData = true;
}

// The data is copied (possibly centred) but stat resets to -1, so the copy serves as a buffer for
// shuffling in the permutation loop.
Segment::Segment(const Segment& other)
    : contig(other.contig), owner(other.owner), start(other.start), end(other.end), count(other.count), stat(-1),
      tss(other.tss), data(other.data), hasData(other.hasData), mean(other.mean), sum(other.sum), median(other.median),
      hybrid(other.hybrid), delta(other.delta), ngrid(other.ngrid), tol(other.tol), call(other.call)
{
    copyParameters(other);
}

Segment::Segment(Segments* o) : owner(o) { copyParameters(*owner); }

// Data is re-read from the signal, which drops any centring, only when the start moves or the end
// grows. Shrinking only the end keeps the old data, which then holds more than count values.
void Segment::resize(int32_t s, int32_t e)
{
    if (s != start || e > end) {
        checkRange(*owner, s, std::max(s, e));
        data.assign(owner->signal.begin() + s, owner->signal.begin() + std::max(s, e));
        hasData = true;
    }
    start = s;
    end = e;
    count = e - s;
}

// For data {1, 3}, the mean is 2, the data becomes {-1, 1} and tss becomes 2. The hybrid test is
// used only when more than nmin values remain; for example, kmax 25 and count 260 give delta 0.1.
void Segment::center()
{
    tss = 0;
    if (count > 0) {
        double total = 0;
        for (int32_t i = 0; i < count; ++i) total += data[i];
        const double m = total / count;
        for (int32_t i = 0; i < count; ++i) {
            data[i] -= m;
            tss += data[i] * data[i];
        }
    }
    hybrid = method == "hybrid" && nmin < count;
    if (hybrid) delta = (kmax + 1.0) / count;
}

// index is in the owner's coordinates and is mapped to data[index - start].
double Segment::valueAt(int32_t index) const
{
    if (index < start || index >= end)
        throw InvalidArgument(format_error("Subsegment signal index should be between start and end points."));
    if (!hasData || data.empty()) throw InvalidArgument(format_error("No valid signal is available."));
    return data[index - start];
}

// ---------------------------------------------------------------- Segments

Segments::Segments(const std::vector<const Target*>& t, const double* s)
    : size(static_cast<int32_t>(t.size())), targets(t), sourceSignal(s)
{
    // With a null source the signal stays empty, and prepare then throws unless there are no
    // targets.
    if (s != nullptr) signal.assign(s, s + size);
}

Segments::~Segments() = default;

void Segments::setParameters(int32_t minWidth_, int32_t nperm_, int32_t kmax_, int32_t nmin_, double alpha_,
                             double eta_, double trim_, double undoPrune_, const std::string& undoSplits_,
                             double undoSD_)
{
    minWidth = minWidth_;
    nperm = nperm_;
    kmax = kmax_;
    nmin = nmin_;
    alpha = alpha_;
    eta = eta_;
    trim = trim_;
    undoPrune = undoPrune_;
    undoSplits = undoSplits_;
    // undoSD is truncated, so 2.5 becomes 2.
    undoSD = static_cast<int32_t>(undoSD_);
}

// Consecutive targets with the same contig form one run, and a null contig counts as "". For
// example, contigs A, A, B, A give runs A(2), B(1), A(1). With no targets, one empty run is
// stored.
void Segments::buildContigRuns()
{
    contigRuns.clear();
    for (const Target* t : targets) {
        const char* c = t->contig != nullptr ? t->contig : "";
        if (contigRuns.empty() || contigRuns.back().contig != c) contigRuns.push_back(ContigRun{c, 0});
        ++contigRuns.back().count;
    }
    if (contigRuns.empty()) contigRuns.push_back(ContigRun{"", 0});
}

void Segments::prepare(bool smooth, bool log2)
{
    if (static_cast<int32_t>(signal.size()) != size)
        throw InvalidArgument(named_error(name, "the signal holds %s values for %s targets",
                                          std::to_string(signal.size()).c_str(), std::to_string(size).c_str()));
    if (log2) log2Filter();
    buildContigRuns();
    if (smooth) smoothOutliers();
    trimmedSD = trimmedStandardDeviation(trim);
    // The table is rebuilt only when nperm, alpha or eta differ from those it was built for.
    ensureStoppingBoundary(*this);
}

void Segments::segment()
{
    // Runs are cut in byte order of their names (which fixes the order of
    // the random draws); a name met in two runs (targets not grouped by
    // contig) gives two runs, each cut on its own.
    std::vector<int32_t> firstIndex(contigRuns.size());
    // firstIndex holds each run's first target index; run counts 2, 1, 1 give 0, 2, 3.
    for (size_t r = 0, at = 0; r < contigRuns.size(); at += contigRuns[r].count, ++r)
        firstIndex[r] = static_cast<int32_t>(at);
    std::vector<size_t> order(contigRuns.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return std::strcmp(contigRuns[a].contig.c_str(), contigRuns[b].contig.c_str()) < 0;
    });

    // The generator is reseeded on every call, so the same input gives the same random draws.
    mtRandom().seed(-1);
    std::vector<std::vector<std::unique_ptr<Segment>>> lists(contigRuns.size());
    for (size_t r : order) {
        const ContigRun& run = contigRuns[r];
        if (run.count == 0) continue;
        if (cnvDebugLevel != 0) std::fprintf(stderr, "Perform segmentation on contig %s.\n", run.contig.c_str());
        auto whole = std::make_unique<Segment>(run.contig, firstIndex[r], firstIndex[r] + run.count, this);
        std::vector<std::unique_ptr<Segment>> list = splitSegment(std::move(whole));
        if (undoSplits == "prune")
            pruneSplits(list);
        else if (undoSplits == "sdundo")
            undoSplitsBySD(list);
        if (cnvDebugLevel != 0)
            std::fprintf(stderr, "Contig %s: number of segments: %lu.\n", run.contig.c_str(),
                         static_cast<unsigned long>(list.size()));
        lists[r] = std::move(list);
    }
    // Pieces are gathered in target order of the runs, not in the sorted order they were cut in.
    for (auto& list : lists)
        for (auto& s : list) segments.push_back(std::move(s));
    for (auto& s : segments) {
        double total = 0;
        for (int32_t i = s->start; i < s->end; ++i) total += signal[i];
        // mean treats the signal as log2 ratios; an average of 1 gives 2.
        s->mean = std::pow(2.0, total / s->count);
    }
    if (cnvDebugLevel != 0)
        std::fprintf(stderr, "Total number of segments: %lu.\n", static_cast<unsigned long>(segments.size()));
}

// The recursion of circular binary segmentation, kept on an explicit stack
// so that a contig cut into many pieces cannot exhaust the thread's stack:
// the rightmost pending piece is always cut next (as the recursion that
// segments the right piece of a cut before the left one), and finished
// pieces arrive from right to left.
std::vector<std::unique_ptr<Segment>> Segments::splitSegment(std::unique_ptr<Segment> s)
{
    std::vector<std::unique_ptr<Segment>> pending;
    std::vector<std::unique_ptr<Segment>> done;
    pending.push_back(std::move(s));
    while (!pending.empty()) {
        std::unique_ptr<Segment> top = std::move(pending.back());
        pending.pop_back();
        std::vector<std::unique_ptr<Segment>> pieces = cutOnce(std::move(top));
        if (pieces.size() == 1) {
            done.push_back(std::move(pieces[0]));
            continue;
        }
        for (auto& p : pieces) pending.push_back(std::move(p));
    }
    // Reversal puts the finished pieces back in left-to-right order.
    std::reverse(done.begin(), done.end());
    return done;
}

// Returns the segment alone when it is not cut; otherwise it returns two or three pieces from left
// to right. For example, with minWidth 2, a segment of 3 values is returned uncut.
std::vector<std::unique_ptr<Segment>> Segments::cutOnce(std::unique_ptr<Segment> s)
{
    std::vector<std::unique_ptr<Segment>> out;
    if (cnvDebugLevel != 0)
        std::fprintf(stderr, "Performing segmentation on segment from %d to %d (%d probes).\n", s->start, s->end,
                     s->count);
    if (s->count < 2 * minWidth) {
        out.push_back(std::move(s));
        return out;
    }
    s->center();
    std::unique_ptr<Segment> m = s->maxArc();
    // b is the square root of the arc's statistic; a value of 0.1 or less, or NaN, leaves the
    // segment uncut.
    const double b = std::sqrt(m->stat);
    if (!(b > 0.1)) {
        out.push_back(std::move(s));
        return out;
    }
    // After this shrink, permuted maxima within a hair of the observed one still count as reaching
    // it in the comparison p >= m.stat.
    m->stat *= 0.99999;
    // The permutation test is skipped when b is at least 7 and both the arc and the rest of the
    // segment hold at least 10 values.
    const bool sure = b >= 7 && std::min(m->count, s->count - m->count) >= 10;
    if (!sure && !s->arcIsSignificant(*m, b)) {
        out.push_back(std::move(s));
        return out;
    }
    auto announce = [](int32_t from, int32_t to) {
        if (cnvDebugLevel != 0) std::fprintf(stderr, "Identified new segment: %d -> %d.\n", from, to);
    };
    // An arc reaching the segment's end gives two pieces: the head, and the arc itself.
    if (m->end == s->end) {
        s->resize(s->start, m->start);
        out.push_back(std::move(s));
        out.push_back(std::move(m));
        return out;
    }
    // The arc lies inside: test each of its two edges.
    const int32_t left = m->start - s->start;
    const double pL = s->permutationPValue(left, m->count, s->data.data());
    const double pR = s->permutationPValue(m->count, s->end - m->end, s->data.data() + left);
    // When both edges pass, there are three pieces. When only the right edge passes, the head and
    // the arc are joined and the tail is kept separate.
    if (pR <= alpha) {
        // r is built from the arc so that it copies the arc's settings; its data is read from the
        // signal.
        auto r = std::make_unique<Segment>(*m, m->end, s->end);
        announce(m->end, s->end);
        if (pL <= alpha) {
            announce(s->start, m->start);
            announce(m->start, m->end);
            s->resize(s->start, m->start);
            out.push_back(std::move(s));
            out.push_back(std::move(m));
        } else {
            announce(s->start, m->end);
            s->resize(s->start, m->end);
            out.push_back(std::move(s));
        }
        out.push_back(std::move(r));
        return out;
    }
    if (pL <= alpha) {
        announce(m->start, s->end);
        announce(s->start, m->start);
        // m is resized first because it needs s's original end.
        m->resize(m->start, s->end);
        s->resize(s->start, m->start);
        out.push_back(std::move(s));
        out.push_back(std::move(m));
        return out;
    }
    // Neither edge passed, so s stays whole even though the arc's statistic was significant.
    out.push_back(std::move(s));
    return out;
}
