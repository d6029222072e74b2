/*
 * Checks named timers. Timer::get returns one shared timer per name; a Stage counts one call and
 * adds user, system and real time to its timer when it is stopped or destroyed. report and dump
 * print one line per used timer and can reset the counters. Timers live for the whole process, so
 * each test uses its own names and erases them at its end, keeping them out of other tests'
 * reports. formatLine gives the line format, with microseconds cut down to milliseconds.
 */
#include "base/timer.h"

#include <gtest/gtest.h>

#include <ctime>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

TEST(Timer, LineFormatTruncatesToMilliseconds)
{
    struct Case {
        uint64_t user, sys, real;
        const char* expect;
    } cases[] = {
        {1234567, 999, 0, "stage: 7 calls 1.234 user 0.000 sys 0.000 real\n"},
        {1000000, 1000, 59999999, "stage: 7 calls 1.000 user 0.001 sys 59.999 real\n"},
    };
    // Times are cut, not rounded: 1234567 us prints as 1.234, 59999999 as 59.999, and 999 as
    // 0.000.
    for (const Case& c : cases) EXPECT_EQ(Timer::formatLine("stage", 7, c.user, c.sys, c.real), c.expect);
}

TEST(Timer, GetReturnsOneTimerPerName)
{
    Timer* a = Timer::get("timer_test_same");
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(Timer::get("timer_test_same"), a);
    EXPECT_NE(Timer::get("timer_test_other"), a);
    Timer::erase("timer_test_same");
    Timer::erase("timer_test_other");
}

TEST(Timer, ReportSkipsUnusedStagesAndEndsWithOverall)
{
    Timer* unused = Timer::get("timer_test_unused");
    Timer* used = Timer::get("timer_test_used");
    {
        Timer::Stage s(used);
        // Sleeping adds at least 20000 us of real time while using almost no CPU.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(unused->calls(), 0u);
    EXPECT_EQ(used->calls(), 1u);
    EXPECT_GE(used->realUs(), 20000u);
    std::ostringstream os;
    // With reset false, a timer with no calls is left out, and the overall line comes last.
    Timer::report(os, false);
    std::string out = os.str();
    EXPECT_EQ(out.find("timer_test_unused"), std::string::npos);
    EXPECT_TRUE(
        std::regex_search(out, std::regex("(^|\n)timer_test_used: 1 calls [0-9]+\\.[0-9]{3} user [0-9]+\\.[0-9]{3} sys "
                                          "[0-9]+\\.[0-9]{3} real\n")))
        << out;
    // The overall line comes last and reports a non-zero peak memory.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m,
                                  std::regex("overall: ([0-9]+) mem [0-9]+\\.[0-9]{3} user [0-9]+\\.[0-9]{3} sys "
                                             "[0-9]+\\.[0-9]{3} real\n$")))
        << out;
    EXPECT_GT(std::stoull(m[1].str()), 0u);

    // With reset, counters start again from zero.
    std::ostringstream again;
    // Resetting zeroes the calls, so the next report leaves this timer out as unused.
    Timer::report(again, true);
    EXPECT_EQ(used->calls(), 0u);
    EXPECT_EQ(used->realUs(), 0u);
    std::ostringstream after;
    Timer::report(after, false);
    EXPECT_EQ(after.str().find("timer_test_used"), std::string::npos);
    Timer::erase("timer_test_unused");
    Timer::erase("timer_test_used");
}

TEST(Timer, ConcurrentStagesAddUp)
{
    Timer* t = Timer::get("timer_test_concurrent");
    auto body = [t] {
        // Each pass makes and destroys a stage. Two threads of 1000 passes must sum to exactly
        // 2000, so no count from either thread is lost.
        for (int i = 0; i < 1000; ++i) Timer::Stage s(t);
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
    EXPECT_EQ(t->calls(), 2000u);
    Timer::erase("timer_test_concurrent");
}

TEST(Timer, StageCountedOnceWhenLeftByExceptionOrStopped)
{
    Timer* t = Timer::get("timer_test_throw");
    // A stage destroyed while an exception unwinds still counts its call.
    try {
        Timer::Stage s(t);
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(t->calls(), 1u);
    {
        Timer::Stage s(t);
        // A second stop, and the destructor after a stop, add nothing: the call is counted once.
        s.stop();
        s.stop();
    }
    EXPECT_EQ(t->calls(), 2u);
    Timer::Stage none(nullptr); // a null timer measures nothing
    Timer::erase("timer_test_throw");
}

TEST(Timer, StageMeasuresThisThreadsCpuTime)
{
    // Spins until this thread has used 50 ms of CPU, however loaded the
    // machine is, so the checks do not depend on wall-clock time.
    auto spin = [] {
        // Reads this thread's CPU clock in microseconds.
        auto cpuUs = [] {
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
        };
        // volatile keeps the busy loop from being optimised away.
        volatile uint64_t x = 0;
        const uint64_t end = cpuUs() + 50000u;
        while (cpuUs() < end) x = x + 1;
    };
    Timer* t = Timer::get("timer_test_cpu");
    Timer* before = Timer::get("timer_test_cpu_before");
    Timer* after = Timer::get("timer_test_cpu_after");
    // A stage that starts as another ends takes over that one's reading of
    // the CPU times; it still counts all of its own time.
    {
        Timer::Stage s(before);
    }
    {
        Timer::Stage s(t);
        spin();
    }
    // The check allows 10 ms less than the 50 ms spun.
    EXPECT_GE(t->userUs() + t->sysUs(), 40000u);
    EXPECT_LE(before->userUs() + before->sysUs(), 10000u);
    // Time spent outside any stage is not counted by the next one.
    spin();
    {
        Timer::Stage s(after);
    }
    // The spin ran outside any stage, so it is not charged to this one.
    EXPECT_LE(after->userUs() + after->sysUs(), 10000u);
    EXPECT_EQ(after->calls(), 1u);
    Timer::erase("timer_test_cpu");
    Timer::erase("timer_test_cpu_before");
    Timer::erase("timer_test_cpu_after");
}

TEST(Timer, DumpWritesLabelledLinesToStderr)
{
    Timer* t = Timer::get("timer_test_dump");
    {
        Timer::Stage s(t);
    }
    testing::internal::CaptureStderr();
    // dump writes each line to stderr after the label and a tab. It prints no overall line, and
    // with true it resets the counters.
    Timer::dump(true, "phase1");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("phase1\ttimer_test_dump: 1 calls "), std::string::npos) << err;
    EXPECT_EQ(err.find("overall:"), std::string::npos);
    EXPECT_EQ(t->calls(), 0u);
    Timer::erase("timer_test_dump");
}
