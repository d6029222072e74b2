#include "driver/merger.h"

#include <cstdio>
#include <cstdlib>

#include "algo/algo.h"
#include "base/coop.h"
#include "base/error.h"
#include "driver/scheduler.h"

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
    const int64_t before = static_cast<int64_t>(basesDone * 100 / totalBases_);
    basesDone += len;
    const int64_t after = static_cast<int64_t>(basesDone * 100 / totalBases_);
    if (before / 5 < after / 5) {
        const double elapsed = wallSeconds() - startTime_;
        const double remaining = after > 0 ? elapsed / after * (100 - after) : 0.0;
        std::fprintf(stderr,
                     "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, "
                     "user %.1fs, sys %.1fs, output queue size %d\n",
                     static_cast<int>(after), piece.contig, static_cast<int>(piece.start + 1), elapsed,
                     remaining, peakMemoryMiB(), userMicros / 1e6, sysMicros / 1e6,
                     static_cast<int>(results.size()));
    }
}

void Sharder::complete(const Piece& piece, std::vector<Algo::Result*>& res, uint64_t user,
                       uint64_t sys)
{
    std::unique_lock<std::mutex> lock(mutex);
    activeWorkers.fetch_sub(1);
    for (Algo::Result* r : res)
        if (r != nullptr) memoryInUse_ += static_cast<int64_t>(r->size());
    userMicros += user;
    sysMicros += sys;
    progressLocked(piece);
    results[piece] = std::move(res);
    res.clear();
    if (piece.region == frontierRegion && piece.seq == frontierSeq) settleFrontier();
    if (activeWorkers.load() != 0) {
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

bool Sharder::collect(std::vector<std::pair<Piece, std::vector<Algo::Result*>>>& out)
{
    out.clear();
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        while (!results.empty()) {
            auto it = results.begin();
            if (frontierRegion >= 0 && !keyBelow(it->first, frontierRegion, frontierSeq)) break;
            out.emplace_back(it->first, std::move(it->second));
            results.erase(it);
        }
        if (!out.empty()) return true;
        if (cursor < 0 && frontierRegion < 0) return false;
        resultReady.wait(lock);
    }
}

void Sharder::released(int64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    memoryInUse_ -= bytes;
    if (static_cast<int64_t>(results.size()) <= countLowMark && memoryInUse_ <= memLowMark)
        spaceFree.notify_all();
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

// ---------------------------------------------------------------------------
// The merger thread

Merger::Merger(Sharder* s, const std::vector<Algo*>& a) : scheduler(s), algos(a) {}

void Merger::run()
{
    std::vector<std::pair<Piece, std::vector<Algo::Result*>>> batch;
    while (scheduler->collect(batch)) {
        for (auto& entry : batch) {
            int64_t bytes = 0;
            for (size_t j = 0; j < entry.second.size() && j < algos.size(); ++j) {
                Algo::Result* r = entry.second[j];
                if (r == nullptr) continue;
                entry.second[j] = nullptr;
                bytes += static_cast<int64_t>(r->size());
                algos[j]->output(entry.first, r);
            }
            scheduler->released(bytes);
        }
        batch.clear();
    }
}

void Merger::operator()()
{
    thread_coop::prioritize();
    try {
        run();
    } catch (const Exception& e) {
        exitAfterFailure(e);
    }
}
