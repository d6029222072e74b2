// The region runner of the haplotype callers: an engine hands in each active
// region's work in genome order; the work's analysis (assembly, pair-HMM,
// realignment: nothing that touches the engine) runs on the thread pool
// while the engine scans on, or in place on the engine's thread; the engine
// takes the regions back strictly in the order it handed them in, so its
// records leave it in genome order whatever the pool does.
//
//   RegionRunner<Work> regions;
//   regions.setPool(ctx->pool);
//   regions.add(std::move(work), [](Work& w) { analyse(w); }, regions.parallel());
//   regions.takeBack([&](Work& front, size_t pending) { return pending > 32; },
//                    [&](Work& w) { finish(w); });
//
// A work whose analysis runs in place is analysed when it is taken back,
// after every region before it is finished.  A region the engine must wait
// for whose analysis the pool has not started yet is analysed on the
// engine's thread instead (whoever claims it first runs it); one the pool
// runs is waited for helping with one queued task at a time, so that the
// engine scans on as soon as it is done.  An exception of an analysis
// (stored by the pool, rethrown here) or of a finish step ends the run: the
// other regions are dropped once their analyses are over, and the exception
// goes on to the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "base/coop.h"

template <typename Work>
class RegionRunner {
public:
    typedef std::function<void(Work&)> Analysis;

    RegionRunner() = default;
    RegionRunner(const RegionRunner&) = delete;
    RegionRunner& operator=(const RegionRunner&) = delete;
    // Waits for the analyses still on the pool: they use their work.
    ~RegionRunner() { abandon(); }

    // The pool that analyses go to (null: every analysis in place).
    void setPool(thread_coop* pool) { pool_ = pool; }
    // True when the pool has another thread to take analyses: with one
    // thread every analysis runs in place.
    bool parallel() const { return pool_ != nullptr && pool_->size() >= 2; }

    // Hands in the next region.  With onPool (and a parallel pool) analyse
    // is queued on the pool now; otherwise it runs when the region is taken
    // back.  An empty analyse leaves the whole region to the finish step.
    void add(std::unique_ptr<Work> work, Analysis analyse, bool onPool)
    {
        Entry e;
        e.work = std::move(work);
        e.analyse = std::move(analyse);
        if (onPool && e.analyse && parallel()) {
            Work* w = e.work.get();
            e.claimed = std::make_shared<std::atomic<bool>>(false);
            // The pool's turn does nothing, and never touches the work, when
            // the engine claimed the region first.
            e.done = pool_->async([w, analyse = e.analyse, claimed = e.claimed] {
                if (!claimed->exchange(true)) analyse(*w);
            });
            e.launched = true;
        }
        queue_.push_back(std::move(e));
    }

    bool empty() const { return queue_.empty(); }
    size_t size() const { return queue_.size(); }
    // The oldest region not yet taken back.
    Work& front() { return *queue_.front().work; }
    const Work& front() const { return *queue_.front().work; }
    // True when the oldest region can be taken back without waiting.
    bool frontReady() const
    {
        const Entry& e = queue_.front();
        return !e.launched || e.ranHere || e.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    // Takes back regions from the front, oldest first, and hands each to
    // finish(work), then destroys it: every region whose analysis is over
    // (or runs in place), and, while mustWait(front, pending regions) says
    // so, the front after waiting for its analysis (analysing it here when
    // the pool has not started it, else helping the pool: its threads may
    // all be waiting).  Stops at the
    // first region that is not ready and need not be waited for.
    template <typename MustWait, typename Finish>
    void takeBack(MustWait mustWait, Finish finish)
    {
        while (!queue_.empty()) {
            if (!frontReady()) {
                if (!mustWait(front(), queue_.size())) return;
                waitFront();
            }
            Entry e = std::move(queue_.front());
            queue_.pop_front();
            try {
                if (e.launched && !e.ranHere)
                    e.done.get();
                else if (e.analyse)
                    e.analyse(*e.work);
                finish(*e.work);
            } catch (...) {
                abandon();
                throw;
            }
        }
    }
    // Takes back every region (see takeBack).
    template <typename Finish>
    void takeBackAll(Finish finish)
    {
        takeBack([](const Work&, size_t) { return true; }, finish);
    }

    // Drops every region, each once its analysis is over.
    void abandon()
    {
        // A region the pool has not started never runs now.
        for (Entry& e : queue_)
            if (e.launched && !e.ranHere && !e.claimed->exchange(true)) e.ranHere = true;
        bool waiting = false;
        for (const Entry& e : queue_) waiting |= e.launched && !e.ranHere && e.done.valid();
        if (waiting && pool_ != nullptr) pool_->run(0);
        for (Entry& e : queue_)
            if (e.launched && !e.ranHere && e.done.valid()) e.done.wait();
        queue_.clear();
    }

private:
    struct Entry {
        std::unique_ptr<Work> work;
        Analysis analyse; // in place: run when taken back
        std::future<void> done;
        std::shared_ptr<std::atomic<bool>> claimed; // set by whoever runs a launched analysis
        bool launched = false;
        bool ranHere = false; // a launched analysis the engine claimed: it runs when taken back
    };

    void waitFront()
    {
        Entry& e = queue_.front();
        if (!e.launched || e.ranHere) return;
        if (!e.claimed->exchange(true)) {
            e.ranHere = true;
            return;
        }
        while (e.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            if (!pool_->runOne()) {
                e.done.wait();
                break;
            }
    }

    thread_coop* pool_ = nullptr;
    std::deque<Entry> queue_;
};
