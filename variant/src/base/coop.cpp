/*
 * Runs a cooperative thread pool whose tasks are queued by nesting depth, so a thread can run
 * queued work while it waits. Thread-locals hold each pool thread's index and depth. Depth -1
 * marks a thread outside the pool, and prioritize lowers it further. enqueue pushes to the queue
 * for the caller's depth and wakes a waiter at that depth or shallower. dequeue takes from the
 * deepest non-empty queue at or beyond the caller's own depth. One mutex guards the queues, their
 * waiting counts and participants. leave and stop lower participants so that blocked threads give
 * up.
 */
#include "base/coop.h"

#include "base/timer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// Stays -1 on threads that worker never started.
thread_local int tlsIndex = -1;
thread_local int tlsNested = -1;

[[noreturn]] void checkFailed(const char* cond, const char* file, int line, const char* func)
{
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, cond);
    std::fflush(stderr);
    std::abort();
}

// These checks guard the pool's invariants in every build type.
#define COOP_CHECK(cond) ((cond) ? (void)0 : checkFailed(#cond, __FILE__, __LINE__, __PRETTY_FUNCTION__))

// Maps depth 0 to queue 0 and 1 to 1, and maps negative depths -1 to 0 and -2 to 1.
int queueIndex(int level) { return level >= 0 ? level : -level - 1; }

} // namespace

thread_coop::thread_coop() : thread_coop(Timer::get("idle")) {}

thread_coop::thread_coop(Timer* idleTimer) : taskq(kLevels), idle(idleTimer) {}

thread_coop::~thread_coop()
{
    if (!threads.empty()) stop();
}

void thread_coop::start(std::function<void()> main)
{
    std::lock_guard<std::mutex> lock(mutex);
    int idx = int(threads.size());
    threads.emplace_back([this, main = std::move(main), idx]() mutable { worker(std::move(main), idx); });
    // Counted once the thread exists (it cannot leave before: it needs the
    // mutex to do so).
    participants += 1;
}

void thread_coop::start(int n)
{
    for (int i = 0; i < n; ++i) {
        // Each thread keeps running tasks, with a 1000 ms wait per round, until stopping is set.
        start([this] {
            while (!stopping.load(std::memory_order_acquire)) run(1000);
        });
    }
}

void thread_coop::leave()
{
    std::lock_guard<std::mutex> lock(mutex);
    participants -= 1;
    // Once no participants remain, all waiters wake, and dequeue then returns false for them.
    if (participants <= 0)
        for (auto& q : taskq) q.cv.notify_all();
}

void thread_coop::stop()
{
    std::this_thread::yield();
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping.store(true, std::memory_order_release);
        // Serving threads waiting with a deadline return at once.
        for (auto& q : taskq) q.cv.notify_all();
    }
    // Drops the calling thread's share of participants so the workers can drain and exit. The
    // count is added back after the join, and stopping is cleared so start can be called again.
    leave();
    for (auto& t : threads) t.join();
    threads.clear();
    std::lock_guard<std::mutex> lock(mutex);
    participants += 1;
    stopping.store(false, std::memory_order_release);
}

void thread_coop::worker(std::function<void()> main, int index)
{
    tlsIndex = index;
    // Pool threads start at depth 0, so they take tasks from every queue.
    tlsNested = 0;
    struct Leave {
        thread_coop* pool;
        ~Leave() { pool->leave(); }
    };
    {
        // The guard calls leave when main returns, before the thread drains the remaining tasks
        // with run(-1).
        Leave guard{this};
        main();
    }
    run(-1);
}

void thread_coop::enqueue(task_type&& task)
{
    const int q = queueIndex(tlsNested);
    {
        int nested = q;
        COOP_CHECK(nested < (int)taskq.size());
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Wakes one waiter on the deepest queue at or below q that has any. A waiter on queue i scans
    // every queue from i up, so it can take the new task from queue q.
    for (int i = q; i >= 0; --i) {
        if (taskq[i].waiting != 0) {
            taskq[i].cv.notify_one();
            break;
        }
    }
    taskq[q].tasks.push_back(std::move(task));
}

std::future<void> thread_coop::async(std::function<void()> fn)
{
    task_type task(std::move(fn));
    std::future<void> f = task.done.get_future();
    enqueue(std::move(task));
    return f;
}

bool thread_coop::dequeue(task_type& slot, int timeout_ms)
{
    int nested = tlsNested;
    COOP_CHECK(nested >= 0);
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex);
    const clock::time_point deadline =
        timeout_ms >= 0 ? clock::now() + std::chrono::milliseconds(timeout_ms) : clock::time_point{};
    for (;;) {
        // Scans the deepest queue first.
        for (int i = int(taskq.size()) - 1; i >= nested; --i) {
            auto& tasks = taskq[i].tasks;
            if (!tasks.empty()) {
                slot = std::move(tasks.front());
                tasks.pop_front();
                return true;
            }
        }
        // A timeout of 0 polls once. A set stopping flag or a passed deadline ends a timed wait.
        if (timeout_ms >= 0 &&
            (timeout_ms == 0 || stopping.load(std::memory_order_acquire) || clock::now() >= deadline))
            return false;
        if (participants <= 0) return false;
        // A pool thread deeper than the last queue has nothing to wait for.
        if (nested >= int(taskq.size())) return false;
        Timer::Stage stage(idle);
        queue_type& q = taskq[nested];
        q.waiting += 1;
        if (timeout_ms >= 0)
            q.cv.wait_until(lock, deadline);
        else
            q.cv.wait_for(lock, std::chrono::seconds(3600));
        q.waiting -= 1;
    }
}

void thread_coop::execute(task_type& slot)
{
    // Raising the depth while the body runs sends the tasks it enqueues to a deeper queue. Any run
    // it calls from inside then takes only tasks at that depth or deeper.
    tlsNested += 1;
    std::exception_ptr failure;
    try {
        slot.body();
    } catch (...) {
        // The waiter receives the failure through its future.
        failure = std::current_exception();
    }
    tlsNested -= 1;
    try {
        if (failure)
            slot.done.set_exception(failure);
        else
            slot.done.set_value();
    } catch (const std::future_error&) {
        // A task built without a promise of its own: nobody waits on it.
    }
    // Resetting the slot releases what the body captured.
    slot = task_type(); // release what the body captured
}

void thread_coop::run(int timeout_ms)
{
    // Threads outside the pool have no queue to serve, so they only yield.
    if (tlsNested < 0) {
        std::this_thread::yield();
        return;
    }
    task_type slot;
    while (dequeue(slot, timeout_ms)) execute(slot);
}

bool thread_coop::runOne()
{
    if (tlsNested < 0) {
        std::this_thread::yield();
        return false;
    }
    task_type slot;
    if (!dequeue(slot, 0)) return false;
    execute(slot);
    return true;
}

void thread_coop::prioritize()
{
    int nested = tlsNested;
    // Only a thread outside the pool may call this. It moves the thread to depth -2, so its tasks
    // go to queue 1.
    COOP_CHECK(nested < 0);
    tlsNested = nested - 1;
}

int thread_coop::index() { return tlsIndex; }

int thread_coop::level() { return tlsNested; }
