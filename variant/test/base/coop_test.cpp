/*
 * Tests thread_coop, a pool that queues tasks by nesting level and lets a waiting thread run
 * queued work itself instead of blocking. A test starts the pool with a thread count or with a
 * custom thread body, submits work through async, and gets a future back. Inside tasks, run and
 * runOne drain queued work cooperatively, and stop finishes whatever is still queued. The static
 * level and index report the calling thread's position: outside threads read -1, and a prioritized
 * outside thread reads level -2. The remaining tests cover exceptions carried through futures,
 * dequeue timeouts, restarting, idle timing and the assertions that abort on misuse.
 */
#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A zero timeout turns wait_for into a poll, so this never blocks.
bool isReady(std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }

// A one-shot gate that pool tasks can wait on.
struct Gate {
    std::promise<void> p;
    // p is declared before f, so the promise exists when its future is taken. The shared_future
    // lets several threads wait through a const member.
    std::shared_future<void> f = p.get_future().share();
    void open() { p.set_value(); }
    void wait() const { f.wait(); }
};

} // namespace

// Outer tasks submit middle tasks which submit inner tasks; every level waits
// cooperatively on its children and sums their results.  A task of queue q
// runs at a nesting level of at most q + 1 (an idle thread may take it).
TEST(ThreadCoop, NestedThreeLevelsOnEightThreads)
{
    // This gives 32 × 30 × 40 = 38400 inner tasks on eight threads.
    constexpr int kOuter = 32, kMiddle = 30, kInner = 40;
    // The constructor takes an idle timer, and nullptr records no idle time.
    thread_coop pool(nullptr);
    pool.start(8);
    std::atomic<long> innerRuns{0};
    std::vector<long> outerSums(kOuter, 0);
    std::vector<std::future<void>> outer;
    for (int o = 0; o < kOuter; ++o) {
        outer.push_back(pool.async([&pool, &innerRuns, &outerSums, o] {
            // Tasks submitted from outside the pool always run at level 1.
            EXPECT_TRUE(thread_coop::level() >= 1 && thread_coop::level() <= 1);
            std::vector<long> middleSums(kMiddle, 0);
            std::vector<std::future<void>> middle;
            for (int m = 0; m < kMiddle; ++m) {
                middle.push_back(pool.async([&pool, &innerRuns, &middleSums, o, m] {
                    EXPECT_TRUE(thread_coop::level() >= 1 && thread_coop::level() <= 2);
                    std::vector<long> values(kInner, 0);
                    std::vector<std::future<void>> inner;
                    for (int i = 0; i < kInner; ++i) {
                        inner.push_back(pool.async([&values, &innerRuns, o, m, i] {
                            EXPECT_TRUE(thread_coop::level() >= 1 && thread_coop::level() <= 3);
                            EXPECT_GE(thread_coop::index(), 0);
                            values[i] = long(o) * 10000 + m * 100 + i;
                            innerRuns.fetch_add(1, std::memory_order_relaxed);
                        }));
                    }
                    // run(0) lets this pool thread execute queued tasks, including its own
                    // children, instead of tying up a thread while it blocks.
                    pool.run(0);
                    long s = 0;
                    for (int i = 0; i < kInner; ++i) {
                        // Another pool thread may have taken this child, so get can still wait.
                        // The future is also what rethrows any failure.
                        inner[i].get();
                        s += values[i];
                    }
                    middleSums[m] = s;
                }));
            }
            // Same cooperative drain one level up, so the middle tasks can run on this thread.
            pool.run(0);
            long s = 0;
            for (int m = 0; m < kMiddle; ++m) {
                middle[m].get();
                s += middleSums[m];
            }
            outerSums[o] = s;
        }));
    }
    long total = 0;
    for (int o = 0; o < kOuter; ++o) {
        outer[o].get();
        total += outerSums[o];
    }
    // stop joins the threads, after which size reports zero.
    pool.stop();
    long expect = 0;
    for (int o = 0; o < kOuter; ++o)
        for (int m = 0; m < kMiddle; ++m)
            for (int i = 0; i < kInner; ++i) expect += long(o) * 10000 + m * 100 + i;
    EXPECT_EQ(innerRuns.load(), long(kOuter) * kMiddle * kInner);
    EXPECT_EQ(total, expect);
    EXPECT_EQ(pool.size(), 0);
}

TEST(ThreadCoop, ExceptionReachesTheWaiter)
{
    thread_coop pool(nullptr);
    pool.start(2);
    // The exception is stored in the future and rethrown by get on the waiting thread.
    auto failing = pool.async([] { throw RuntimeError(format_error("%s: task failed", "Test")); });
    try {
        failing.get();
        FAIL() << "the task's exception was lost";
    } catch (const RuntimeError& e) {
        // RuntimeError's what text carries an "Error: " prefix ahead of the formatted message.
        EXPECT_STREQ(e.what(), "Error: Test: task failed");
    }
    // Thrown two levels down, carried up through each waiting level.
    auto outer = pool.async([&pool] {
        auto middle = pool.async([&pool] {
            auto inner = pool.async([] { throw InvalidArgument("bad value"); });
            pool.run(0);
            // Each level's get rethrows the exception, so it climbs from inner to middle to outer.
            inner.get();
        });
        pool.run(0);
        middle.get();
    });
    EXPECT_THROW(outer.get(), InvalidArgument);
    // The pool threads are still serving.
    std::atomic<int> ran{0};
    std::vector<std::future<void>> fs;
    // A task that threw must not cost the pool a thread, so all 100 tasks still finish.
    for (int i = 0; i < 100; ++i) fs.push_back(pool.async([&ran] { ran++; }));
    for (auto& f : fs) f.get();
    EXPECT_EQ(ran.load(), 100);
    pool.stop();
}

TEST(ThreadCoop, SubtasksRunByTheWaitingThreadAtItsLevel)
{
    thread_coop pool(nullptr);
    pool.start(1);
    std::vector<std::string> order;
    std::mutex m;
    auto log = [&](const std::string& s) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(s);
    };
    Gate queued;
    auto a = pool.async([&] {
        // B must be queued at level 0 before A's subtasks exist, or the order check below would
        // not show that subtasks go first.
        queued.wait(); // B is in queue 0 before A submits anything
        int self = thread_coop::index();
        std::vector<std::future<void>> subs;
        for (int i = 0; i < 3; ++i)
            subs.push_back(pool.async([&, i, self] {
                // With one pool thread, the subtasks are run by the same thread that waits for
                // them.
                EXPECT_EQ(thread_coop::index(), self);
                log("sub" + std::to_string(i));
            }));
        // run(0) takes the deeper subtasks before B, and it returns only once they have all run,
        // as the next line checks.
        pool.run(0);
        for (auto& f : subs) EXPECT_TRUE(isReady(f));
        log("A done");
    });
    auto b = pool.async([&] { log("B"); });
    queued.open();
    a.get();
    b.get();
    pool.stop();
    // B runs last, after A has finished, even though it was queued before the subtasks.
    EXPECT_EQ(order, (std::vector<std::string>{"sub0", "sub1", "sub2", "A done", "B"}));
}

// runOne runs exactly one queued task (the oldest at the deepest level) and
// leaves the others queued; with nothing queued, or outside the pool, it
// runs nothing.
TEST(ThreadCoop, RunOneTakesASingleTask)
{
    thread_coop pool(nullptr);
    // An outside thread never runs tasks, so runOne reports false.
    EXPECT_FALSE(pool.runOne()); // outside the pool
    pool.start(1);
    std::vector<int> ran;
    auto a = pool.async([&] {
        std::vector<std::future<void>> subs;
        for (int i = 0; i < 3; ++i) subs.push_back(pool.async([&ran, i] { ran.push_back(i); }));
        // The oldest subtask runs first, which is why only 0 is recorded.
        EXPECT_TRUE(pool.runOne());
        EXPECT_EQ(ran, (std::vector<int>{0}));
        EXPECT_TRUE(isReady(subs[0]));
        EXPECT_FALSE(isReady(subs[1]));
        EXPECT_TRUE(pool.runOne());
        EXPECT_TRUE(pool.runOne());
        // runOne returns false once nothing is queued.
        EXPECT_FALSE(pool.runOne());
        EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
        for (auto& f : subs) f.get();
    });
    a.get();
    pool.stop();
}

TEST(ThreadCoop, PrioritizedThreadsTasksGoFirst)
{
    thread_coop pool(nullptr);
    pool.start(1);
    std::vector<std::string> order;
    std::mutex m;
    auto log = [&](const std::string& s) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(s);
    };
    Gate release, started;
    auto blocker = pool.async([&] {
        started.open();
        release.wait();
    });
    // The blocker must hold the only thread before q0a and q0b are queued, or they could run ahead
    // of the prioritized task.
    started.wait();
    auto q0a = pool.async([&] { log("q0a"); });
    auto q0b = pool.async([&] { log("q0b"); });
    std::future<void> prio;
    std::thread merger([&] {
        EXPECT_EQ(thread_coop::level(), -1);
        // prioritize moves this outside thread to level -2, and its submissions then go to a queue
        // served before level 0.
        thread_coop::prioritize();
        EXPECT_EQ(thread_coop::level(), -2);
        EXPECT_EQ(thread_coop::index(), -1);
        prio = pool.async([&] { log("prio"); });
        // On an outside thread run returns at once, so join does not wait for the pool.
        pool.run(1000); // only yields outside the pool
    });
    merger.join();
    release.open();
    blocker.get();
    q0a.get();
    q0b.get();
    prio.get();
    pool.stop();
    // Once the blocker is released, the prioritized task runs before the two tasks that were
    // queued earlier.
    EXPECT_EQ(order, (std::vector<std::string>{"prio", "q0a", "q0b"}));
}

TEST(ThreadCoop, OutsideThreadRunReturnsAtOnce)
{
    thread_coop pool(nullptr);
    EXPECT_EQ(thread_coop::level(), -1);
    EXPECT_EQ(thread_coop::index(), -1);
    std::atomic<bool> ran{false};
    // A task can be queued before start, and it waits until threads exist.
    auto f = pool.async([&] { ran = true; });
    auto t0 = std::chrono::steady_clock::now();
    pool.run(-1); // would wait forever in a pool thread
    // Neither the endless nor the 5000 ms wait blocks an outside thread, so together they finish
    // well under a second.
    pool.run(5000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(ran.load()); // outside threads never run tasks
    pool.start(1);
    f.get();
    EXPECT_TRUE(ran.load());
    pool.stop();
}

TEST(ThreadCoop, DequeueTimeouts)
{
    thread_coop pool(nullptr);
    std::promise<std::pair<bool, double>> timed;
    std::promise<bool> arrived;
    Gate waiting;
    // Passing a function replaces the worker loop, so this body calls dequeue directly.
    pool.start([&] {
        thread_coop::task_type slot;
        auto t0 = std::chrono::steady_clock::now();
        // A 250 ms timeout with no work returns false after at least that long, which is checked
        // with a 5 ms allowance.
        bool got = pool.dequeue(slot, 250);
        std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        timed.set_value({got, dt.count()});
        // A zero timeout polls and returns at once.
        EXPECT_FALSE(pool.dequeue(slot, 0));
        waiting.open();
        // A timeout of -1 waits with no limit, and the dequeued task is run by hand through
        // slot.body.
        bool a = pool.dequeue(slot, -1); // until a task arrives
        if (a) slot.body();
        arrived.set_value(a);
    });
    auto [got, secs] = timed.get_future().get();
    EXPECT_FALSE(got);
    EXPECT_GE(secs, 0.245);
    EXPECT_LT(secs, 5.0);
    waiting.wait();
    // The sleep makes it likely that dequeue is already blocked when the task arrives, so the
    // indefinite wait is what gets exercised.
    std::this_thread::sleep_for(50ms);
    std::atomic<bool> ran{false};
    auto f = pool.async([&] { ran = true; });
    EXPECT_TRUE(arrived.get_future().get());
    EXPECT_TRUE(ran.load());
    pool.stop();
}

TEST(ThreadCoop, StopFinishesQueuedWorkAndRestarts)
{
    thread_coop pool(nullptr);
    for (int round = 0; round < 3; ++round) {
        pool.start(4);
        EXPECT_EQ(pool.size(), 4);
        std::atomic<int> ran{0};
        std::vector<std::future<void>> fs;
        for (int i = 0; i < 1000; ++i) fs.push_back(pool.async([&ran] { ran++; }));
        // stop runs all 1000 queued tasks before the threads exit, so each future is ready
        // afterwards.
        pool.stop();
        EXPECT_EQ(ran.load(), 1000);
        EXPECT_EQ(pool.size(), 0);
        for (auto& f : fs) EXPECT_TRUE(isReady(f));
    }
}

TEST(ThreadCoop, UnrunTaskBreaksItsPromise)
{
    std::future<void> f;
    {
        thread_coop pool(nullptr);
        // The pool never starts, so destroying it drops the queued task and its promise.
        f = pool.async([] {});
    }
    try {
        f.get();
        FAIL() << "a task that never ran reported success";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

TEST(ThreadCoop, IdleTimeIsRecorded)
{
    // Timer::get returns a named timer that the pool adds its idle waits to, and the test erases
    // it at the end.
    Timer* idle = Timer::get("coop_test_idle");
    {
        thread_coop pool(idle);
        pool.start(2);
        std::this_thread::sleep_for(30ms);
        pool.async([] {}).get();
        pool.stop();
    }
    EXPECT_GT(idle->calls(), 0u);
    EXPECT_GT(idle->realUs(), 0u);
    Timer::erase("coop_test_idle");
}

TEST(ThreadCoopDeathTest, ProgrammingErrorsAbort)
{
    // The threadsafe style re-runs the test binary for each death check, which fork-based checks
    // need when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    thread_coop pool(nullptr);
    thread_coop::task_type slot;
    // dequeue on a thread outside the pool trips the "nested >= 0" assertion.
    EXPECT_DEATH(pool.dequeue(slot, 0), "nested >= 0");
    // prioritize called from a pool thread trips "nested < 0".
    EXPECT_DEATH(
        {
            thread_coop p(nullptr);
            p.start([] { thread_coop::prioritize(); });
            p.stop();
        },
        "nested < 0");
    // After kLevels calls to prioritize, the level is past the end of the queue array, so async
    // asserts on the bound.
    EXPECT_DEATH(
        {
            for (int i = 0; i < thread_coop::kLevels; ++i) thread_coop::prioritize();
            pool.async([] {});
        },
        "nested < \\(int\\)taskq.size\\(\\)");
}
