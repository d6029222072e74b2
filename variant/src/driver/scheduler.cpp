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

bool isNoCoorContig(const char* name)
{
    return name != nullptr && std::strcmp(name, "NO_COOR") == 0;
}

double wallSeconds()
{
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

int peakMemoryMiB()
{
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    // ru_maxrss is in KiB on Linux.
    return static_cast<int>((static_cast<uint64_t>(ru.ru_maxrss) << 10) >> 20);
}

// ---------------------------------------------------------------------------
// Queues and stealing

ShardScheduler::ShardScheduler(const SchedulerSettings& s)
    : queues(std::max(1, s.workers)),
      workers(std::max(1, s.workers)),
      groupLen(s.groupLen),
      groupGap(s.groupGap),
      interPolicy(s.interPolicy),
      intraPolicy(s.intraPolicy)
{
    pending.contig = nullptr;
}

ShardScheduler::~ShardScheduler() = default;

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
        } else if (p.contig != contig ||
                   static_cast<int32_t>(p.start - firstEnd) > groupGap) {
            pending = p;
        } else {
            span = static_cast<int64_t>(p.end) - batchStart;
            batch.push_back(p);
        }
        if (pending.contig != nullptr || span >= groupLen || isNoCoorContig(p.contig)) break;
        if (!nextPiece(p)) break;
    }
    return !batch.empty();
}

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
        victim = candidates[static_cast<size_t>(nrand48(randState)) % candidates.size()];
        break;
    }
    auto& vq = queues[victim];
    size_t at = 0;
    switch (intraPolicy) {
    case 0: at = 0; break;
    case 1: at = vq.size() - 1; break;
    default: at = static_cast<size_t>(nrand48(randState)) % vq.size(); break;
    }
    out = vq[at];
    vq.erase(vq.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

// ---------------------------------------------------------------------------
// Cutting the spans into pieces

Sharder::Sharder(const std::vector<Piece>& spanList, const SchedulerSettings& s)
    : ShardScheduler(s),
      spans(spanList),
      pieceSize(s.pieceSize == 0 ? 1 : s.pieceSize),
      countLimit(s.countLimit),
      countLowMark(static_cast<int>(s.countLimit * 0.8)),
      memLimit(s.memLimit),
      memLowMark(static_cast<int64_t>(static_cast<double>(s.memLimit) * 0.8)),
      activeWorkers(std::max(1, s.workers)),
      progressLevel(s.progress)
{
    const int n = static_cast<int>(spans.size());
    if (n == 0) {
        cursor = -1;
        currentRegion = -1;
        frontierRegion = -1;
        position = 0;
    } else {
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
    // Results never output (an aborted traversal) are released here.
    for (auto& entry : results)
        for (Algo::Result* r : entry.second) delete r;
}

bool Sharder::next(Piece& out, int worker)
{
    if (activeWorkers.load(std::memory_order_relaxed) <= 1) worker = -1;
    return ShardScheduler::next(out, worker);
}

void Sharder::enterRegion(int region)
{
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
    uint64_t np = static_cast<uint64_t>(position) + pieceSize;
    position = static_cast<uint32_t>(std::min<uint64_t>(np, UINT32_MAX));
    out.end = position;
    out.seq = nextSeq++;
    if (position < s.end && np < UINT32_MAX) return true;
    out.end = s.end;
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
        frontierRegion = spans[0].region;
        frontierSeq = regionSeqs[frontierRegion].first;
        settleFrontier();
        return true;
    }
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

bool buildTraversalPlan(TraversalPlan& plan, const std::vector<Contig>& contigs,
                        const RegionMap* intervalRegions, const RegionMap& shards)
{
    plan.regions.clear();
    plan.spans.clear();
    plan.totalBases = 0;

    if (intervalRegions == nullptr) {
        for (const Contig& c : contigs) plan.regions.push_back(makeInterval(c.name, c.start, c.length));
    } else {
        RegionMap groups(*intervalRegions);
        for (const Contig& c : contigs) {
            auto it = groups.find(c.name);
            if (it == groups.end()) continue;
            for (const Interval& iv : it->second) {
                uint32_t start = std::max(iv.start, c.start);
                uint32_t end = std::min(iv.end, c.length);
                // An interval past the contig end becomes an empty region there.
                if (start > end) start = end;
                plan.regions.push_back(makeInterval(c.name, start, end));
            }
            groups.erase(it);
        }
        for (const auto& left : groups) std::fprintf(stderr, "Unknown contig %s, ignored\n", left.first.c_str());
    }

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
        for (size_t k = 0; k < plan.regions.size(); ++k)
            addSpan(k, plan.regions[k].start, plan.regions[k].end);
    } else {
        RegionMap shardCopy(shards);
        normalizeRegions(shardCopy);
        // Shards on contigs the table lacks cover nothing: say so, as for
        // intervals, rather than silently traversing less.
        for (const auto& entry : shardCopy) {
            bool known = false;
            for (const Contig& c : contigs)
                if (entry.first == c.name) known = true;
            if (!known) std::fprintf(stderr, "Unknown contig %s, ignored\n", entry.first.c_str());
        }
        // The shards must form one continuous stretch of the contig table.
        int prevIndex = -1;
        const Interval* prevIv = nullptr;
        for (size_t i = 0; i < contigs.size(); ++i) {
            auto it = shardCopy.find(contigs[i].name);
            if (it == shardCopy.end() || it->second.empty()) continue;
            const Interval& first = it->second[0];
            const Interval* failA = nullptr;
            const Interval* failB = nullptr;
            if (it->second.size() >= 2) {
                failA = &it->second[0];
                failB = &it->second[1];
            } else if (prevIv != nullptr) {
                if (prevIndex != static_cast<int>(i) - 1 || prevIv->end < contigs[prevIndex].length ||
                    first.start != 0) {
                    failA = prevIv;
                    failB = &first;
                }
            }
            if (failA != nullptr) {
                std::fprintf(stderr, "Discontinuity between shard %s and %s\n",
                             Interval::toString(*failA).c_str(), Interval::toString(*failB).c_str());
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
                if (s.end <= r.end)
                    ++cur;
                else
                    break;
            }
        }
    }
    for (const Piece& p : plan.spans)
        if (p.start < p.end && !isNoCoorContig(p.contig)) plan.totalBases += p.end - p.start;
    return true;
}

// ---------------------------------------------------------------------------
// Settings from the driver options

SchedulerSettings SchedulerSettings::fromOptions(const DriverOptions& opts)
{
    SchedulerSettings s;
    s.workers = opts.threadCount > 0 ? opts.threadCount : std::max(1, get_nprocs());
    s.pieceSize = opts.pieceSize;
    s.groupLen = opts.groupLen;
    s.groupGap = opts.groupGap;
    s.interPolicy = opts.interPolicy;
    s.intraPolicy = opts.intraPolicy;
    s.countLimit = opts.schedulerCapacity;
    s.memLimit = opts.schedulerMemoryCapacity;
    s.progress = ::progress;
    return s;
}

Sharder::Sharder(const std::vector<Piece>& spanList, const DriverOptions& opts)
    : Sharder(spanList, SchedulerSettings::fromOptions(opts))
{
}
