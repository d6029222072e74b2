// The region runner: regions come back strictly in the order they went in,
// whether their analyses ran on the pool or in place, and a failure drops
// the other regions only once their analyses are over.  The engine side
// runs in a pool task, as a traversal worker does.
#include "algo/hapcall/region_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Work {
    int index = 0;
    std::atomic<bool> analysed{false};
    std::atomic<bool> analysing{false};
    std::thread::id analysedOn;
    std::atomic<int>* destroyed = nullptr;
    std::atomic<int>* destroyedWhileAnalysing = nullptr;
    ~Work()
    {
        if (destroyed != nullptr) ++*destroyed;
        if (destroyedWhileAnalysing != nullptr && analysing) ++*destroyedWhileAnalysing;
    }
};

std::unique_ptr<Work> makeWork(int index)
{
    auto w = std::make_unique<Work>();
    w->index = index;
    return w;
}

// Runs body as a task of a pool of n threads and waits for it.
template <typename Body>
void onWorker(thread_coop& pool, int n, Body body)
{
    pool.start(n);
    std::future<void> f = pool.async(body);
    f.get();
    pool.stop();
}

TEST(RegionRunner, RegionsComeBackInTheOrderTheyWentIn)
{
    thread_coop pool(nullptr);
    std::vector<int> finished;
    size_t mostPending = 0;
    int analysedElsewhere = 0;
    onWorker(pool, 4, [&] {
        RegionRunner<Work> runner;
        runner.setPool(&pool);
        ASSERT_TRUE(runner.parallel());
        auto analyse = [](Work& w) {
            // Later regions often finish first.
            std::this_thread::sleep_for(std::chrono::milliseconds((40 - w.index) % 7));
            w.analysedOn = std::this_thread::get_id();
            w.analysed = true;
        };
        auto finish = [&](Work& w) {
            EXPECT_TRUE(w.analysed) << w.index;
            if (w.analysedOn != std::this_thread::get_id()) ++analysedElsewhere;
            finished.push_back(w.index);
        };
        for (int i = 0; i < 40; ++i) {
            runner.add(makeWork(i), analyse, true);
            mostPending = std::max(mostPending, runner.size());
            runner.takeBack([](const Work&, size_t pending) { return pending > 8; }, finish);
            EXPECT_LE(runner.size(), 8u);
        }
        runner.takeBackAll(finish);
        EXPECT_TRUE(runner.empty());
    });
    ASSERT_EQ(finished.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(finished[(size_t)i], i);
    EXPECT_LE(mostPending, 9u);
    EXPECT_GT(analysedElsewhere, 0); // the pool took analyses
}

TEST(RegionRunner, InPlaceAnalysisWaitsForEveryEarlierRegion)
{
    // Without a second pool thread (or without a pool) every analysis runs
    // in place, just before its region is finished.
    for (int threads : {0, 1}) {
        thread_coop pool(nullptr);
        std::vector<std::string> log;
        auto run = [&] {
            RegionRunner<Work> runner;
            runner.setPool(threads > 0 ? &pool : nullptr);
            EXPECT_FALSE(runner.parallel());
            auto analyse = [&](Work& w) {
                EXPECT_FALSE(w.analysed);
                w.analysed = true;
                log.push_back("a" + std::to_string(w.index));
            };
            runner.add(makeWork(0), analyse, true);
            runner.add(makeWork(1), analyse, false);
            EXPECT_TRUE(log.empty());
            runner.takeBackAll([&](Work& w) { log.push_back("f" + std::to_string(w.index)); });
        };
        if (threads > 0)
            onWorker(pool, threads, run);
        else
            run();
        EXPECT_EQ(log, (std::vector<std::string>{"a0", "f0", "a1", "f1"})) << threads;
    }

    // Behind a region still on the pool, an in-place region waits.
    thread_coop pool(nullptr);
    std::vector<std::string> log;
    std::mutex logMutex;
    onWorker(pool, 3, [&] {
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        RegionRunner<Work> runner;
        runner.setPool(&pool);
        auto blocked = [open](Work& w) {
            open.wait();
            w.analysed = true;
        };
        runner.add(makeWork(0), blocked, true);
        runner.add(
            makeWork(1),
            [&](Work& w) {
                std::lock_guard<std::mutex> lock(logMutex);
                log.push_back("a" + std::to_string(w.index));
            },
            false);
        auto finish = [&](Work& w) {
            std::lock_guard<std::mutex> lock(logMutex);
            log.push_back("f" + std::to_string(w.index));
        };
        runner.takeBack([](const Work&, size_t) { return false; }, finish);
        EXPECT_FALSE(runner.frontReady());
        EXPECT_EQ(runner.size(), 2u);
        gate.set_value();
        runner.takeBackAll(finish);
    });
    EXPECT_EQ(log, (std::vector<std::string>{"f0", "a1", "f1"}));
}

// A region the engine must wait for whose analysis no pool thread has
// started is analysed on the engine's thread, once: the pool's later turn
// does nothing.
TEST(RegionRunner, ARegionThePoolHasNotStartedIsAnalysedHere)
{
    thread_coop pool(nullptr);
    std::atomic<int> analyses{0};
    std::thread::id engine, analysedOn;
    onWorker(pool, 2, [&] {
        engine = std::this_thread::get_id();
        std::promise<void> gate, busy;
        std::shared_future<void> open = gate.get_future().share();
        // The other pool thread is kept busy until the region is back.
        std::future<void> blocker = pool.async([open, &busy] {
            busy.set_value();
            open.wait();
        });
        busy.get_future().wait();
        {
            RegionRunner<Work> runner;
            runner.setPool(&pool);
            auto analyse = [&](Work& w) {
                ++analyses;
                if (w.index == 0) analysedOn = std::this_thread::get_id();
                w.analysed = true;
            };
            runner.add(makeWork(0), analyse, true);
            runner.add(makeWork(1), analyse, true);
            EXPECT_FALSE(runner.frontReady());
            // Only the region waited for is analysed here, not the queue.
            runner.takeBack([](const Work&, size_t pending) { return pending > 1; },
                            [](Work& w) { EXPECT_TRUE(w.analysed); });
            EXPECT_EQ(runner.size(), 1u);
            EXPECT_EQ(analyses.load(), 1);
            gate.set_value();
            blocker.get();
            runner.takeBackAll([](Work& w) { EXPECT_TRUE(w.analysed); });
            EXPECT_TRUE(runner.empty());
        }
        pool.run(0); // the pool's turn of region 0, now empty
    });
    EXPECT_EQ(analyses.load(), 2);
    EXPECT_EQ(analysedOn, engine);
}

TEST(RegionRunner, AFailureDropsTheOthersOnceTheirAnalysesEnd)
{
    thread_coop pool(nullptr);
    std::atomic<int> destroyed{0}, destroyedWhileAnalysing{0};
    std::vector<int> finished;
    onWorker(pool, 4, [&] {
        RegionRunner<Work> runner;
        runner.setPool(&pool);
        auto analyse = [](Work& w) {
            w.analysing = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * w.index));
            if (w.index == 1) {
                w.analysing = false;
                throw std::runtime_error("analysis failed");
            }
            w.analysed = true;
            w.analysing = false;
        };
        for (int i = 0; i < 6; ++i) {
            auto w = makeWork(i);
            w->destroyed = &destroyed;
            w->destroyedWhileAnalysing = &destroyedWhileAnalysing;
            runner.add(std::move(w), analyse, true);
        }
        EXPECT_THROW(runner.takeBackAll([&](Work& w) { finished.push_back(w.index); }), std::runtime_error);
        EXPECT_TRUE(runner.empty());
        // A failing finish step ends the run the same way.
        for (int i = 0; i < 3; ++i) runner.add(makeWork(10 + i), analyse, true);
        EXPECT_THROW(runner.takeBackAll([](Work& w) {
            if (w.index == 10) throw std::runtime_error("finish failed");
        }),
                     std::runtime_error);
        EXPECT_TRUE(runner.empty());
    });
    EXPECT_EQ(finished, std::vector<int>{0});
    EXPECT_EQ(destroyed.load(), 6);
    EXPECT_EQ(destroyedWhileAnalysing.load(), 0);
}

} // namespace
