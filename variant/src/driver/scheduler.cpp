/*
 * Plans and hands out the pieces of a traversal. buildTraversalPlan turns the contig table,
 * optional interval regions and optional shards into regions and spans. ShardScheduler gives each
 * worker its own queue, refilled from batches of consecutive pieces, and lets an idle worker steal
 * from another queue once no new batch is left. The pending piece carries over between batches,
 * and all queue access happens under the mutex. A few helpers give the time and the peak memory
 * for reports.
 */
#include "driver/scheduler.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "driver/options.h"

// A null name is never the unmapped contig; "NO_COOR" ends a batch on its own, gets at most one
// shard span per region and adds no bases to the total.
bool isNoCoorContig(const char* name) { return name != nullptr && std::strcmp(name, "NO_COOR") == 0; }

double wallSeconds()
{
    using namespace std::chrono;
    // Seconds since the epoch as a double, so elapsed times keep their fraction.
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

int peakMemoryMiB()
{
    struct rusage ru;
    // Gives 0 when getrusage fails; otherwise KiB shifted to bytes then to whole MiB, e.g. 1536000
    // KiB → 1572864000 bytes → 1500.
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    // ru_maxrss is in KiB on Linux.
    return static_cast<int>((static_cast<uint64_t>(ru.ru_maxrss) << 10) >> 20);
}

// ---------------------------------------------------------------------------
// Queues and stealing

ShardScheduler::ShardScheduler(const SchedulerSettings& s)
    : queues(std::max(1, s.workers)), workers(std::max(1, s.workers)), groupLen(s.groupLen), groupGap(s.groupGap),
      interPolicy(s.interPolicy), intraPolicy(s.intraPolicy)
{
    // A null pending.contig means no piece is held back; nextBatch tests exactly this to choose
    // between the held piece and a fresh one.
    pending.contig = nullptr;
}

ShardScheduler::~ShardScheduler() = default;

// Starts from the held-back piece or a fresh one and appends pieces while they stay on the same
// contig within groupGap of the first piece's end. It stops once the span reaches groupLen, after
// a NO_COOR piece, or when a piece is held back for the next call.
bool ShardScheduler::nextBatch(std::vector<Piece>& batch)
{
    batch.clear();
    Piece p{};
    if (pending.contig != nullptr) {
        p = pending;
        pending.contig = nullptr;
    } else if (!nextPiece(p)) {
        return false;
    }
    const char* contig = nullptr;
    uint32_t batchStart = 0, firstEnd = 0;
    int64_t span = 0;
    for (;;) {
        if (batch.empty()) {
            contig = p.contig;
            batchStart = p.start;
            firstEnd = p.end;
            span = static_cast<int64_t>(p.end) - p.start;
            batch.push_back(p);
        } else if (p.contig != contig || static_cast<int32_t>(p.start - firstEnd) > groupGap) {
            pending = p;
        } else {
            span = static_cast<int64_t>(p.end) - batchStart;
            batch.push_back(p);
        }
        // With the default groupLen 1, any non-empty piece already reaches it, so batches hold one
        // piece.
        if (pending.contig != nullptr || span >= groupLen || isNoCoorContig(p.contig)) break;
        if (!nextPiece(p)) break;
    }
    return !batch.empty();
}

// A worker index outside the queues takes the non-empty queue whose front has the smallest seq, or
// queue 0 when all are empty.
bool ShardScheduler::next(Piece& out, int worker)
{
    std::lock_guard<std::mutex> lock(mutex);
    int q = worker;
    if (q < 0 || q >= static_cast<int>(queues.size())) {
        q = -1;
        for (size_t i = 0; i < queues.size(); ++i) {
            if (queues[i].empty()) continue;
            if (q < 0 || queues[i].front().seq < queues[q].front().seq) q = static_cast<int>(i);
        }
        if (q < 0) q = 0;
    }
    auto& own = queues[q];
    // Only the chosen queue is refilled, and only when empty, so stealing starts only after
    // nextBatch has no batch left.
    if (own.empty()) {
        std::vector<Piece> batch;
        if (nextBatch(batch)) own.assign(batch.begin(), batch.end());
    }
    if (!own.empty()) {
        out = own.front();
        own.pop_front();
        return true;
    }
    // Steal: choose a victim queue, then a piece in it.
    std::vector<int> candidates;
    for (size_t i = 0; i < queues.size(); ++i)
        if (!queues[i].empty()) candidates.push_back(static_cast<int>(i));
    if (candidates.empty()) return false;
    // Stealing policy: interPolicy 0 takes the shortest non-empty queue and 1 the longest, with
    // ties keeping the lower index; any other value picks at random.
    int victim = candidates[0];
    switch (interPolicy) {
    case 0:
        for (int c : candidates)
            if (queues[c].size() < queues[victim].size()) victim = c;
        break;
    case 1:
        for (int c : candidates)
            if (queues[c].size() > queues[victim].size()) victim = c;
        break;
    default:
        // randState is shared by all callers and is only touched under the mutex.
        victim = candidates[static_cast<size_t>(nrand48(randState)) % candidates.size()];
        break;
    }
    auto& vq = queues[victim];
    size_t at = 0;
    // intraPolicy 0 takes the front, 1 the back, any other value a random piece; vq is a
    // candidate, so it is non-empty and size()-1 cannot wrap.
    switch (intraPolicy) {
    case 0:
        at = 0;
        break;
    case 1:
        at = vq.size() - 1;
        break;
    default:
        at = static_cast<size_t>(nrand48(randState)) % vq.size();
        break;
    }
    out = vq[at];
    vq.erase(vq.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

// ---------------------------------------------------------------------------
// Regions and spans

static Interval makeInterval(const char* contig, uint32_t start, uint32_t end)
{
    Interval iv{};
    iv.contig = contig;
    iv.start = start;
    iv.end = end;
    return iv;
}

// Regions follow the contig table's order, not the order of the intervals.
bool buildTraversalPlan(TraversalPlan& plan, const std::vector<Contig>& contigs, const RegionMap* intervalRegions,
                        const RegionMap& shards)
{
    plan.regions.clear();
    plan.spans.clear();
    plan.totalBases = 0;

    if (intervalRegions == nullptr) {
        // Without intervals, each contig becomes one region from its start to its length.
        for (const Contig& c : contigs) plan.regions.push_back(makeInterval(c.name, c.start, c.length));
    } else {
        // Works on a copy so matched contigs can be erased; whatever remains names contigs absent
        // from the table and is only warned about.
        RegionMap groups(*intervalRegions);
        for (const Contig& c : contigs) {
            auto it = groups.find(c.name);
            if (it == groups.end()) continue;
            for (const Interval& iv : it->second) {
                // Clipped to the contig: on a contig of length 1000, 500..2000 becomes 500..1000,
                // and 1500..2000 becomes the empty region 1000..1000.
                uint32_t start = std::max(iv.start, c.start);
                uint32_t end = std::min(iv.end, c.length);
                // An interval past the contig end becomes an empty region there.
                if (start > end) start = end;
                plan.regions.push_back(makeInterval(c.name, start, end));
            }
            groups.erase(it);
        }
        for (const auto& left : groups)
            std::fprintf(stderr, "Warning: Unknown contig %s, ignored\n", left.first.c_str());
    }

    // Spans keep a pointer into plan.regions, so regions must be complete before the first span is
    // added.
    auto addSpan = [&](size_t region, uint32_t start, uint32_t end) {
        Piece p{};
        p.contig = plan.regions[region].contig;
        p.start = start;
        p.end = end;
        p.region = static_cast<int32_t>(region);
        p.seq = 0;
        p.interval = &plan.regions[region];
        plan.spans.push_back(p);
    };

    if (shards.empty()) {
        // Without shards, each region is one span covering it whole.
        for (size_t k = 0; k < plan.regions.size(); ++k) addSpan(k, plan.regions[k].start, plan.regions[k].end);
    } else {
        RegionMap shardCopy(shards);
        normalizeRegions(shardCopy);
        // Shards on contigs the table lacks cover nothing: say so, as for
        // intervals, rather than silently traversing less.
        for (const auto& entry : shardCopy) {
            bool known = false;
            for (const Contig& c : contigs)
                if (entry.first == c.name) known = true;
            if (!known) std::fprintf(stderr, "Warning: Unknown contig %s, ignored\n", entry.first.c_str());
        }
        // The shards must form one continuous stretch of the contig table.
        int prevIndex = -1;
        const Interval* prevIv = nullptr;
        // For each contig with shards, in table order, its first shard must start inside the
        // contig (NO_COOR excepted). A contig holding two or more shard intervals fails. A single
        // shard must sit on the contig right after the previous shard's contig, that shard must
        // reach its contig's end, and this one must start at 0. So chr1 0..1000 (of 1000) then
        // chr2 0..500 passes, but chr1 0..900 then chr2 fails.
        for (size_t i = 0; i < contigs.size(); ++i) {
            auto it = shardCopy.find(contigs[i].name);
            if (it == shardCopy.end() || it->second.empty()) continue;
            const Interval& first = it->second[0];
            if (!isNoCoorContig(contigs[i].name) && first.start >= contigs[i].length) {
                print_error("Shard %s lies past the end of contig %s (%u bases)",
                            Interval::toString(first, contigs[i].length).c_str(), contigs[i].name, contigs[i].length);
                // A failed plan is left with no regions and no spans.
                plan.regions.clear();
                return false;
            }
            const Interval* failA = nullptr;
            const Interval* failB = nullptr;
            uint32_t lengthA = contigs[i].length;
            if (it->second.size() >= 2) {
                failA = &it->second[0];
                failB = &it->second[1];
            } else if (prevIv != nullptr) {
                if (prevIndex != static_cast<int>(i) - 1 || prevIv->end < contigs[prevIndex].length ||
                    first.start != 0) {
                    failA = prevIv;
                    failB = &first;
                    lengthA = contigs[prevIndex].length;
                }
            }
            if (failA != nullptr) {
                print_error("Discontinuity between shard %s and %s", Interval::toString(*failA, lengthA).c_str(),
                            Interval::toString(*failB, contigs[i].length).c_str());
                plan.regions.clear();
                return false;
            }
            prevIndex = static_cast<int>(i);
            prevIv = &first;
        }
        // Intersect the regions with the shards.
        const char* curContig = nullptr;
        const std::vector<Interval>* ivs = nullptr;
        size_t cur = 0;
        // Two-pointer sweep per contig; cur only moves forward, so it assumes regions and shards
        // run in ascending start order within a contig.
        for (size_t k = 0; k < plan.regions.size(); ++k) {
            const Interval& r = plan.regions[k];
            if (curContig == nullptr || std::strcmp(curContig, r.contig) != 0) {
                curContig = r.contig;
                auto it = shardCopy.find(r.contig);
                ivs = it == shardCopy.end() ? nullptr : &it->second;
                cur = 0;
            }
            if (ivs == nullptr) continue;
            if (isNoCoorContig(r.contig)) {
                if (cur < ivs->size())
                    addSpan(k, std::max((*ivs)[cur].start, r.start), std::min((*ivs)[cur].end, r.end));
                continue;
            }
            while (cur < ivs->size() && (*ivs)[cur].end <= r.start) ++cur;
            while (cur < ivs->size() && (*ivs)[cur].start < r.end) {
                const Interval& s = (*ivs)[cur];
                addSpan(k, std::max(s.start, r.start), std::min(s.end, r.end));
                // A shard reaching past the region's end stays current for the next region. For
                // example, shard 0..1000 with regions 100..200 and 300..400 gives spans 100..200
                // and 300..400.
                if (s.end <= r.end)
                    ++cur;
                else
                    break;
            }
        }
    }
    // Counts only non-empty spans off NO_COOR.
    for (const Piece& p : plan.spans)
        if (p.start < p.end && !isNoCoorContig(p.contig)) plan.totalBases += p.end - p.start;
    return true;
}

// ---------------------------------------------------------------------------
// Settings from the driver options

SchedulerSettings SchedulerSettings::fromOptions(const DriverOptions& opts)
{
    SchedulerSettings s;
    // A thread count of 0 or less falls back to the processor count, with at least one worker.
    s.workers = opts.threadCount > 0 ? opts.threadCount : std::max(1, get_nprocs());
    s.pieceSize = opts.pieceSize;
    s.groupLen = opts.groupLen;
    s.groupGap = opts.groupGap;
    s.interPolicy = opts.interPolicy;
    s.intraPolicy = opts.intraPolicy;
    s.countLimit = opts.schedulerCapacity;
    s.memLimit = opts.schedulerMemoryCapacity;
    // Reads the process-wide level, which parseDriverOptions has already set from opts.progress.
    s.progress = ::progress;
    return s;
}
