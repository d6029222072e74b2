/*
 * Checks a logger that writes each message to stderr as one line: a timestamp, the tag, a
 * five-wide level name, a colon, then the printf-formatted text. The file-wide logger keeps the
 * default Info level in every test, so Debug and Trace calls through it must print nothing.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

Logger gLogger("Zuvurerove");

// Matches the stamp that begins each line: date and time to the microsecond, then one space. The
// tests put it before every expected line.
const char* kStamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}/[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} ";

// Counts calls to touch(), so a test can tell whether a log call evaluated its arguments.
int sideEffects = 0;
int touch() { return ++sideEffects; }

} // namespace

TEST(Logger, WritesOneStampedLinePerMessage)
{
    EXPECT_EQ(gLogger.level, Logger::Info);
    testing::internal::CaptureStderr();
    LOG_INFO(gLogger, "region %s:%d done", "chr1", 1200);
    LOG_WARN(gLogger, "odd %d", 7);
    gLogger.log(Logger::Error, "plain");
    std::string out = testing::internal::GetCapturedStderr();
    std::string s = kStamp;
    EXPECT_TRUE(std::regex_match(out, std::regex(s + "Zuvurerove INFO :region chr1:1200 done\n" + s +
                                                 "Zuvurerove WARN :odd 7\n" + s + "Zuvurerove ERROR:plain\n")))
        << out;
}

TEST(Logger, LevelsAboveInfoAreNotFormatted)
{
    // Reset so the count reflects only this test's calls.
    sideEffects = 0;
    testing::internal::CaptureStderr();
    LOG_DEBUG(gLogger, "debug %d", touch());
    LOG_TRACE(gLogger, "trace %d", touch());
    gLogger.log(Logger::Debug, "debug via method");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    // A count of zero shows that dropped levels skip evaluating their arguments, not just the
    // printing.
    EXPECT_EQ(sideEffects, 0);
    testing::internal::CaptureStderr();
    LOG_INFO(gLogger, "evaluated %d", touch());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("INFO :evaluated 1\n"), std::string::npos);
    // The Info call evaluates touch() once, so the count goes from 0 to 1 and the text reads
    // "evaluated 1".
    EXPECT_EQ(sideEffects, 1);
}

TEST(Logger, LongMessagesAreCutAndLevelNamesAreFiveWide)
{
    for (int l = Logger::Error; l <= Logger::Trace; ++l) EXPECT_EQ(std::string(Logger::levelName(l)).size(), 5u);
    testing::internal::CaptureStderr();
    std::string big(5000, 'z');
    LOG_ERROR(gLogger, "%s", big.c_str());
    std::string out = testing::internal::GetCapturedStderr();
    size_t colon = out.find("ERROR:");
    ASSERT_NE(colon, std::string::npos);
    // Skipping the six characters of "ERROR:" leaves just the message. The 5000 'z's are cut to
    // 1023, and the newline is still added after the cut.
    EXPECT_EQ(out.substr(colon + 6), std::string(1023, 'z') + "\n");
}

TEST(Logger, NullTagReportsAndStaysSilent)
{
    testing::internal::CaptureStderr();
    Logger silent(nullptr);
    LOG_ERROR(silent, "dropped %d", touch());
    silent.log(Logger::Error, "dropped too");
    std::string out = testing::internal::GetCapturedStderr();
    // The constructor's report, with INIT in place of a tag, is the only output; the two later
    // messages write nothing.
    EXPECT_TRUE(std::regex_match(out, std::regex(std::string(kStamp) + "INIT ERROR:Initial logger with NULL tag.\n")))
        << out;
    EXPECT_EQ(silent.engine, nullptr);
}

TEST(Logger, LoggersShareOneEngineAndLinesStayWhole)
{
    Logger other("HCAssembler");
    EXPECT_EQ(other.engine, gLogger.engine);
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &other] {
            for (int i = 0; i < 200; ++i) LOG_INFO(other, "thread %d line %d %s", t, i, "payload-payload-payload");
        });
    for (auto& th : threads) th.join();
    std::string out = testing::internal::GetCapturedStderr();
    std::regex line(std::string(kStamp) + "HCAssembler INFO :thread [0-3] line [0-9]+ payload-payload-payload");
    size_t pos = 0, n = 0;
    while (pos < out.size()) {
        size_t e = out.find('\n', pos);
        ASSERT_NE(e, std::string::npos);
        EXPECT_TRUE(std::regex_match(out.substr(pos, e - pos), line)) << out.substr(pos, e - pos);
        pos = e + 1;
        ++n;
    }
    // Four threads of 200 messages give 800 lines, each matched whole, so no line was split or
    // mixed with another.
    EXPECT_EQ(n, 800u);
}
