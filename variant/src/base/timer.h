// Named stage timers.
//
// A stage is a named piece of work ("idle", "fetch_db", ...).  Each run of a
// stage adds the calling thread's user and system CPU time, the wall-clock
// time and one call to that stage's totals.  The totals live in one
// process-wide registry and are printed at the end of a run by report().
//
//   static Timer* t = Timer::get("calc_region");   // once per call site
//   Timer::Stage stage(t);                          // measures this scope
//
// Counters are updated with atomic additions, so any number of threads may
// run stages of one name at the same time.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

class Timer {
public:
    // CPU (this thread) and wall-clock times in microseconds at one instant.
    struct Sample {
        uint64_t user = 0;
        uint64_t sys = 0;
        uint64_t real = 0;
        void take();
        // The same for the start of a stage: the thread's CPU times are
        // read again only when its last stage ended more than a few
        // microseconds ago, since stages mostly follow one another and
        // each reading is a system call.
        void takeStart();
    };

    // Measures the enclosing scope; a null timer measures nothing.
    class Stage {
    public:
        explicit Stage(Timer* t) : timer_(t)
        {
            if (timer_) {
                start_.takeStart();
                active_ = true;
            }
        }
        ~Stage() { stop(); }
        Stage(const Stage&) = delete;
        Stage& operator=(const Stage&) = delete;
        // Ends the measurement early; a stopped stage is not counted again.
        void stop()
        {
            if (active_) {
                active_ = false;
                timer_->stop(start_);
            }
        }

    private:
        Timer* timer_;
        Sample start_;
        bool active_ = false;
    };

    Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Finds or creates the timer of a stage.  Never null; the pointer stays
    // valid until the name is erased.
    static Timer* get(const char* name);
    // Removes a stage from the registry; its pointers become invalid.
    static void erase(const char* name);

    // Adds the time since `start` and one call.
    void stop(const Sample& start);

    // Every stage that ran (name order), then the overall line.  With reset
    // the counters and the overall baseline start again from zero.
    static void report(std::ostream& os, bool reset = false);
    // One stage's line; nothing when it never ran.
    static void print(std::ostream& os, const std::string& name, const Timer& t);
    // "overall: ..." with peak memory and the process times.
    static void printOverall(std::ostream& os);
    static void resetOverall();
    // Every stage's line to standard error, each preceded by "label\t" when a
    // label is given.
    static void dump(bool reset = false, const char* label = nullptr);

    uint64_t userUs() const { return user_.load(std::memory_order_relaxed); }
    uint64_t sysUs() const { return sys_.load(std::memory_order_relaxed); }
    uint64_t realUs() const { return real_.load(std::memory_order_relaxed); }
    uint64_t calls() const { return calls_.load(std::memory_order_relaxed); }
    void reset();

    // Formats one line of the report for the given totals (used by print).
    static std::string formatLine(const std::string& name, uint64_t calls, uint64_t user, uint64_t sys, uint64_t real);

private:
    std::atomic<uint64_t> user_{0};
    std::atomic<uint64_t> sys_{0};
    std::atomic<uint64_t> real_{0};
    std::atomic<uint64_t> calls_{0};
};
