/*
 * Cuts the spans into pieces under the ShardScheduler lock, giving each piece a global running
 * sequence number and recording, per region, the half-open range of sequence numbers it received.
 * Workers hand finished pieces to complete, which files their results in a map ordered by region
 * and sequence, moves the output frontier over consecutive finished pieces and empty regions, and
 * may hold the worker back. The merger's collect takes every entry below the frontier. The
 * merger's released lowers the memory estimate and wakes held workers once both low marks are
 * reached.
 */
#include "driver/sharder.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "base/coop.h"
#include "base/error.h"

// ---------------------------------------------------------------------------
// Cutting the spans into pieces

Sharder::Sharder(const std::vector<Piece>& spanList, const SchedulerSettings& s)
    : ShardScheduler(s), spans(spanList), pieceSize(s.pieceSize == 0 ? 1 : s.pieceSize), countLimit(s.countLimit),
      countLowMark(static_cast<int>(s.countLimit * 0.8)), memLimit(s.memLimit),
      memLowMark(static_cast<int64_t>(static_cast<double>(s.memLimit) * 0.8)), activeWorkers(std::max(1, s.workers)),
      progressLevel(s.progress)
{
    const int n = static_cast<int>(spans.size());
    if (n == 0) {
        cursor = -1;
        currentRegion = -1;
        frontierRegion = -1;
        position = 0;
    } else {
        // k counts the trailing "NO_COOR" spans; if some but not all spans are such, cutting
        // starts at them and resumeEnd marks the return to span 0, with frontierSeq -1 keeping the
        // frontier still (and workers unblocked) until then.
        int k = 0;
        while (k < n && isNoCoorContig(spans[n - 1 - k].contig)) ++k;
        segmentEnd = n;
        if (k > 0 && k < n) {
            cursor = n - k;
            resumeEnd = n - k;
            frontierSeq = -1;
        } else {
            cursor = 0;
            resumeEnd = 0;
            frontierSeq = 0;
        }
        position = spans[cursor].start;
        currentRegion = spans[cursor].region;
        frontierRegion = spans[0].region;
        // Regions are taken to ascend along the spans, so the last span's region sizes the tables:
        // regions 0,0,2 give three entries, each opened as (0, -1), where -1 means not yet closed.
        const int regions = std::max(0, spans[n - 1].region) + 1;
        regionSeqs.assign(regions, std::make_pair(0, -1));
        touched.assign(regions, 0);
        touched[currentRegion] = 1;
    }
    for (const Piece& p : spans)
        if (p.start < p.end) totalBases_ += p.end - p.start;
    startTime_ = wallSeconds();
}

Sharder::~Sharder()
{
    // Results never output (an aborted traversal) go with the map.
}

bool Sharder::next(Piece& out, int worker)
{
    // A worker left alone serves the queue of the earliest outstanding piece rather than its own.
    if (activeWorkers.load(std::memory_order_relaxed) <= 1) worker = -1;
    return ShardScheduler::next(out, worker);
}

void Sharder::enterRegion(int region)
{
    // Closes the region being left at nextSeq, its exclusive end.
    regionSeqs[currentRegion].second = nextSeq;
    // Regions skipped over have no piece at all: give them an empty range so
    // that the output frontier walks through them.
    for (int q = currentRegion + 1; q < region; ++q) {
        if (!touched[q]) {
            regionSeqs[q] = std::make_pair(nextSeq, nextSeq);
            touched[q] = 1;
        }
    }
    currentRegion = region;
    regionSeqs[currentRegion].first = nextSeq;
    touched[currentRegion] = 1;
}

bool Sharder::nextPiece(Piece& out)
{
    if (cursor < 0) return false;
    const Piece& s = spans[cursor];
    out = s;
    out.start = position;
    // Guard the addition against wrapping at the top of the coordinate range.
    // Pieces keep the regular boundaries of the span; a cut inside one ends
    // it early.
    uint64_t np = static_cast<uint64_t>(position) + pieceSize;
    if (!cuts.empty() && s.contig != nullptr) {
        auto list = cuts.find(s.contig);
        if (list != cuts.end()) {
            // With cuts on this contig, the next regular boundary is measured from the span start,
            // not from position: start 100, size 1000, position 600 gives 1100; a cut list 600,
            // 850 then ends the piece at 850.
            np = s.start + (static_cast<uint64_t>(position - s.start) / pieceSize + 1) * pieceSize;
            auto cut = std::upper_bound(list->second.begin(), list->second.end(), position);
            if (cut != list->second.end() && *cut < np) np = *cut;
        }
    }
    // The clamp keeps position from wrapping; a clamped or span-ending piece is finished at the
    // span end below.
    position = static_cast<uint32_t>(std::min<uint64_t>(np, UINT32_MAX));
    out.end = position;
    out.seq = nextSeq++;
    if (position < s.end && np < UINT32_MAX) return true;
    out.end = s.end;
    // An empty or reversed span yields one empty piece rather than a negative length.
    if (out.end < out.start) out.end = out.start;
    ++cursor;
    if (cursor < segmentEnd) {
        position = spans[cursor].start;
        if (spans[cursor].region != currentRegion) enterRegion(spans[cursor].region);
        settleFrontier();
        return true;
    }
    if (resumeEnd > 0) {
        // The unmapped-read spans were served first; now the others.
        segmentEnd = resumeEnd;
        resumeEnd = 0;
        cursor = 0;
        position = spans[0].start;
        if (spans[0].region != currentRegion) enterRegion(spans[0].region);
        // Ordinary spans now begin, so the frontier starts at the first region's first sequence
        // number and will later walk on to the "NO_COOR" regions cut earlier.
        frontierRegion = spans[0].region;
        frontierSeq = regionSeqs[frontierRegion].first;
        settleFrontier();
        return true;
    }
    // All pieces are cut: regions never reached get empty ranges so that the frontier can pass
    // every region and collect can end.
    cursor = -1;
    regionSeqs[currentRegion].second = nextSeq;
    for (size_t q = 0; q < regionSeqs.size(); ++q) {
        if (!touched[q]) {
            regionSeqs[q] = std::make_pair(nextSeq, nextSeq);
            touched[q] = 1;
        }
    }
    settleFrontier();
    resultReady.notify_one();
    return true;
}

Sharder::Sharder(const std::vector<Piece>& spanList, const DriverOptions& opts)
    : Sharder(spanList, SchedulerSettings::fromOptions(opts))
{}

// ---------------------------------------------------------------------------
// Completion side of the scheduler

static bool keyBelow(const Piece& p, int region, int seq)
{
    return p.region < region || (p.region == region && p.seq < seq);
}

void Sharder::settleFrontier()
{
    bool moved = false;
    while (frontierRegion >= 0 && frontierSeq >= 0) {
        const auto& range = regionSeqs[frontierRegion];
        // A closed region whose range is passed hands the frontier to the next region's first
        // number.
        if (range.second >= 0 && frontierSeq >= range.second) {
            // Region complete: on to the next one (possibly empty as well).
            moved = true;
            if (++frontierRegion >= static_cast<int>(regionSeqs.size())) {
                frontierRegion = -1;
                break;
            }
            frontierSeq = regionSeqs[frontierRegion].first;
            continue;
        }
        Piece key{};
        key.region = frontierRegion;
        key.seq = frontierSeq;
        // The frontier stops at the first piece not yet completed; collect never removes that
        // entry, since it only takes keys strictly below.
        if (results.find(key) == results.end()) break;
        ++frontierSeq;
        moved = true;
    }
    if (moved) resultReady.notify_one();
}

void Sharder::progressLocked(const Piece& piece)
{
    if (progressLevel == 0) return;
    const uint64_t len = piece.end > piece.start ? piece.end - piece.start : 0;
    if (totalBases_ == 0) {
        basesDone += len;
        return;
    }
    // Whole percentages; a line is printed when the 5% bucket changes: total 1000, done 140 then
    // 160 gives 14 then 16, crossing 15, so "16%" is printed.
    const int64_t before = static_cast<int64_t>(basesDone * 100 / totalBases_);
    basesDone += len;
    const int64_t after = static_cast<int64_t>(basesDone * 100 / totalBases_);
    if (before / 5 < after / 5) {
        const double elapsed = wallSeconds() - startTime_;
        const double remaining = after > 0 ? elapsed / after * (100 - after) : 0.0;
        std::fprintf(stderr,
                     "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, "
                     "user %.1fs, sys %.1fs, output queue size %d\n",
                     // The piece whose completion crossed the mark, by its
                     // first base (1-based).
                     static_cast<int>(after), piece.contig, static_cast<int>(piece.start + 1), elapsed, remaining,
                     peakMemoryMiB(), userMicros / 1e6, sysMicros / 1e6, static_cast<int>(results.size()));
    }
}

void Sharder::complete(const Piece& piece, Results& res, uint64_t user, uint64_t sys)
{
    std::unique_lock<std::mutex> lock(mutex);
    // A worker inside complete is not counted as active, so the wait below and next see only the
    // workers still cutting.
    activeWorkers.fetch_sub(1);
    for (const auto& r : res)
        if (r) memoryInUse_ += static_cast<int64_t>(r->size());
    userMicros += user;
    sysMicros += sys;
    progressLocked(piece);
    results[piece] = std::move(res);
    res.clear();
    // Only the piece exactly at the frontier can let it advance.
    if (piece.region == frontierRegion && piece.seq == frontierSeq) settleFrontier();
    if (activeWorkers.load() != 0) {
        // The worker goes on when no other worker is active, when the frontier is still or its
        // piece is not beyond the frontier's sequence number, or when both count and memory are
        // within limits; only released and workerDone notify spaceFree.
        spaceFree.wait(lock, [&] {
            if (activeWorkers.load() == 0) return true;
            if (frontierSeq < 0 || piece.seq <= frontierSeq) return true;
            return !(static_cast<int64_t>(results.size()) > countLimit || memoryInUse_ > memLimit);
        });
    }
    activeWorkers.fetch_add(1);
}

void Sharder::workerDone()
{
    std::lock_guard<std::mutex> lock(mutex);
    activeWorkers.fetch_sub(1);
    spaceFree.notify_all();
}

bool Sharder::collect(std::vector<std::pair<Piece, Results>>& out)
{
    out.clear();
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        while (!results.empty()) {
            auto it = results.begin();
            // Entries are released in key order up to the frontier; once the frontier is -1
            // everything left goes.
            if (frontierRegion >= 0 && !keyBelow(it->first, frontierRegion, frontierSeq)) break;
            out.emplace_back(it->first, std::move(it->second));
            results.erase(it);
        }
        if (!out.empty()) return true;
        // The end is reached only when cutting is over, the frontier has passed every region and
        // nothing remains.
        if (cursor < 0 && frontierRegion < 0) return false;
        resultReady.wait(lock);
    }
}

void Sharder::released(int64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    memoryInUse_ -= bytes;
    // Held workers wake at 80% of the limits, not just under them, so that they are not woken for
    // each released piece.
    if (static_cast<int64_t>(results.size()) <= countLowMark && memoryInUse_ <= memLowMark) spaceFree.notify_all();
}

size_t Sharder::waitingCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return results.size();
}

int64_t Sharder::memoryInUse()
{
    std::lock_guard<std::mutex> lock(mutex);
    return memoryInUse_;
}

std::pair<int, int> Sharder::frontier()
{
    std::lock_guard<std::mutex> lock(mutex);
    return {frontierRegion, frontierSeq};
}
