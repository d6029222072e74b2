// Cooperative thread pool.
//
// One pool serves the whole run.  Pool threads serve queued tasks; a thread
// that needs the results of tasks it submitted first runs queued tasks itself
// (run(0)) and only then waits on their futures.  Tasks are queued by the
// nesting level of the submitting thread, and a thread only takes tasks at its
// own level or deeper, so inner work finishes before new outer work starts.
//
// Waiting for tasks:
//   std::future<void> f = pool.async([&] { ... });
//   pool.run(0);           // runs what is queued at this level or deeper
//   f.get();               // rethrows an exception thrown by the task
//
// An exception thrown by a task body is stored in the task's future and
// rethrown by future.get() in the waiting thread; the thread that ran the task
// carries on serving tasks.
//
// Threads outside the pool (level -1, or lower after prioritize()) only submit
// tasks and wait on futures: run() merely yields for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

class Timer;

struct thread_coop {
public:
    // A queued task: its body and the promise made ready when it has run.
    class task_type {
    public:
        task_type() = default;
        explicit task_type(std::function<void()> body) : body(std::move(body)) {}
        task_type(std::function<void()> body, std::promise<void> done) : body(std::move(body)), done(std::move(done)) {}
        task_type(task_type&&) noexcept = default;
        task_type& operator=(task_type&&) noexcept = default;
        task_type(const task_type&) = delete;
        task_type& operator=(const task_type&) = delete;
        // A task destroyed without having run leaves its future with a
        // broken-promise error.
        ~task_type() = default;

        std::function<void()> body;
        std::promise<void> done;
    };

    static constexpr int kLevels = 8;

    // The run's pool: pool threads record their waiting time in the "idle"
    // stage timer.
    thread_coop();
    // A pool with the given idle timer (null for none, e.g. a private pool).
    explicit thread_coop(Timer* idle);
    // Stops the pool threads if they still run.
    ~thread_coop();
    thread_coop(const thread_coop&) = delete;
    thread_coop& operator=(const thread_coop&) = delete;

    // Starts one pool thread that runs `main` (then serves remaining tasks
    // until every participant has left).
    void start(std::function<void()> main);
    // Starts n pool threads that serve tasks (run with a one-second timeout)
    // until stop().
    void start(int n);
    // Removes the calling (owning) thread as a participant, lets the pool
    // threads finish the queued work and joins them.  Afterwards the pool has
    // no threads and may be started again.
    void stop();
    // Number of pool threads started and not yet stopped.
    int size() const { return int(threads.size()); }

    // Queues a task at the calling thread's level.
    void enqueue(task_type&& task);
    // Queues a callable; the future is ready once it has run and carries its
    // exception, if any.
    std::future<void> async(std::function<void()> fn);
    // Takes the deepest queued task at the calling pool thread's level or
    // deeper.  timeout in milliseconds; negative waits with no deadline (until
    // a task comes or the last participant leaves).  False when none came.
    bool dequeue(task_type& slot, int timeout_ms);
    // Runs tasks until dequeue(timeout) finds none; timeout 0 never blocks.
    // Outside the pool it only yields.
    void run(int timeout_ms);
    // Runs at most one queued task at the calling thread's level or deeper,
    // without blocking; true when it ran one.  A thread waiting for one of
    // many tasks it queued helps this way and leaves the rest to the pool
    // threads.  Outside the pool it only yields (false).
    bool runOne();
    // The main function of a pool thread (started by start()).
    void worker(std::function<void()> main, int index);

    // Lowers the level of a thread outside the pool by one, so that its tasks
    // are taken before those of ordinary outside threads.
    static void prioritize();
    // The calling thread's pool index (-1 outside the pool).
    static int index();
    // The calling thread's nesting level (-1 outside the pool, 0 in an idle
    // pool thread, +1 per running task).
    static int level();

private:
    struct queue_type {
        std::list<task_type> tasks;
        std::condition_variable cv;
        int waiting = 0;
    };

    // Runs the body of a dequeued task at the next level and makes its
    // future ready.
    void execute(task_type& slot);
    void leave(); // participants -= 1 (under the mutex), wakes all at 0

    std::mutex mutex;
    std::vector<queue_type> taskq;
    std::vector<std::thread> threads;
    int participants = 1;
    Timer* idle = nullptr;
    std::atomic<bool> stopping{false};
};
