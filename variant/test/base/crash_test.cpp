/*
 * Checks the crash handlers by running failing code in a forked child whose standard error is
 * piped back to the parent. The parent then checks which signal ended the child and how the report
 * is laid out: register lines, a backtrace and a line naming any uncaught exception. Separate
 * tests feed formatCpuDescription a fake cpuid source to check its lines, truncation and skipped
 * leaves, and sanity-check describeCpu, wallTime and the resident-memory probes.
 */
#include "base/crash.h"
#include "base/error.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

struct ChildResult {
    int status = 0;
    std::string err;
};

// Runs fn in a forked child with the crash handlers installed and collects
// its standard error and how it ended.
ChildResult runChild(const std::function<void()>& fn)
{
    // The pipe carries the child's standard error, and the parent reads it to end of file.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // stderr is redirected before the handlers are installed, so every report line goes into
        // the pipe.
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        installCrashHandlers();
        fn();
        // _exit skips exit handlers, so the child never runs the test framework's teardown.
        _exit(0);
    }
    // The parent closes its own write end, or read would never see end of file once the child
    // exits.
    close(fds[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.err.append(buf, size_t(n));
    close(fds[0]);
    // status holds how the child ended, and the tests decode it with WIFSIGNALED and WTERMSIG.
    EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
    return r;
}

int registerLines(const std::string& err)
{
    // Each register line is a space, a lowercase name, padding and 16 hex digits.
    std::regex line("^ [a-z0-9]+ *[0-9a-f]{16}$");
    int n = 0;
    size_t pos = err.find("Registers:\n");
    if (pos == std::string::npos) return -1;
    // 11 is the length of "Registers:\n". The loop then counts consecutive matching lines and
    // stops at the first line that does not match.
    pos += 11;
    for (;;) {
        size_t e = err.find('\n', pos);
        if (e == std::string::npos || !std::regex_match(err.substr(pos, e - pos), line)) break;
        ++n;
        pos = e + 1;
    }
    return n;
}

#if defined(__x86_64__)
// These are the expected register line counts per architecture. Elsewhere the count is 0.
constexpr int kRegisters = 18;
#elif defined(__aarch64__)
constexpr int kRegisters = 34;
#else
constexpr int kRegisters = 0;
#endif

// Read at run time, so the compiler cannot drop the faulting store.
volatile uintptr_t zeroAddress = 0;

void nullWrite() { *reinterpret_cast<volatile int*>(zeroAddress) = 1; }

} // namespace

TEST(CrashHandlers, FaultInAThreadPrintsReportAndDiesOfTheSignal)
{
    ChildResult r = runChild([] {
        std::thread t(nullWrite);
        t.join();
    });
    // The handler must let the process die of the original signal, not exit normally.
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    // The report must start at offset 0, so nothing is printed before it.
    EXPECT_EQ(r.err.rfind("Registers:\n", 0), 0u) << r.err;
    EXPECT_EQ(registerLines(r.err), kRegisters) << r.err;
#if defined(__x86_64__)
    // This checks register names and order on x86-64, and that the register block runs straight
    // into the backtrace.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\n rax    [0-9a-f]{16}\n rcx ")));
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\n rip    [0-9a-f]{16}\n rflags [0-9a-f]{16}\nBacktrace:\n")));
#endif
    size_t bt = r.err.find("Backtrace:\n");
    ASSERT_NE(bt, std::string::npos) << r.err;
    // 11 skips the "Backtrace:\n" header, and the report must go on past it.
    EXPECT_GT(r.err.size(), bt + 11); // at least one frame
}

TEST(CrashHandlers, SentSignalStillEndsTheProcess)
{
    // The handler also reports a signal that was sent rather than caused by a fault, and then
    // re-raises it.
    ChildResult r = runChild([] { raise(SIGBUS); });
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGBUS);
    EXPECT_EQ(registerLines(r.err), kRegisters);
}

TEST(CrashHandlers, UncaughtExceptionsPrintTheirLine)
{
    struct Case {
        std::function<void()> fn;
        std::string line;
    } cases[] = {
        {[] { throw InvalidArgument(format_error("%s: Bad value", "opt")); },
         "Uncaught exception \"InvalidArgument\": Error: opt: Bad value\n"},
        {[] { throw std::system_error(std::make_error_code(std::errc::connection_refused)); },
         "Uncaught exception \"std::system_error\": " + std::make_error_code(std::errc::connection_refused).message() +
             "\n"},
        {[] { throw std::runtime_error("boom"); }, "Uncaught exception \"std::runtime_error\": boom\n"},
        {[] { throw 42; }, "Uncaught exception \"int\": \n"},
        {[] { throw(const char*) "text"; }, "Uncaught exception \"char const*\": \n"},
    };
    for (const Case& c : cases) {
        ChildResult r = runChild([&c] {
            // An exception escaping a thread function calls std::terminate, which the handler
            // reports.
            std::thread t(c.fn); // escapes the thread function
            t.join();
        });
        ASSERT_TRUE(WIFSIGNALED(r.status)) << c.line;
        EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
        // The uncaught-exception line comes first, before the register report for the abort.
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        // The abort that follows is reported like any other fatal signal.
        EXPECT_NE(r.err.find("Registers:\n"), std::string::npos);
    }
}

TEST(CrashHandlers, TerminateWithoutExceptionAbortsSilently)
{
    ChildResult r = runChild([] { std::terminate(); });
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    // With no active exception, terminate prints no "Uncaught" line.
    EXPECT_EQ(r.err.find("Uncaught"), std::string::npos);
}

namespace {

// A processor whose leaves are given by the test.
unsigned fakeMaxBasic = 0;
// Fills the four registers for a leaf with fixed values, and any leaf it does not list reads as
// zeros.
void fakeCpuid(unsigned leaf, unsigned sub, unsigned r[4])
{
    r[0] = r[1] = r[2] = r[3] = 0;
    switch (leaf) {
    case 0:
        r[0] = fakeMaxBasic;
        // The vendor text is stored in registers 1, 3 and 2, in the order the formatter joins it.
        std::memcpy(&r[1], "Genu", 4);
        std::memcpy(&r[3], "ineI", 4);
        std::memcpy(&r[2], "ntel", 4);
        break;
    case 1:
        r[0] = 0x000906ea;
        r[3] = 0xbfebfbff;
        r[2] = 0x7ffafbff;
        break;
    case 7:
        r[1] = 0x029c6fbf;
        r[2] = 0x40000000;
        break;
    case 0x80000000u:
        // Reporting leaf 0x80000004 as the highest extended leaf makes the formatter read the
        // three brand leaves.
        r[0] = 0x80000004u;
        break;
    case 0x80000001u:
        r[3] = 0x2c100800;
        r[2] = 0x00000121;
        break;
    default:
        if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
            static const char brand[48] = "  Test CPU @ 3.00GHz";
            // The 48-byte brand is handed out 16 bytes per leaf.
            std::memcpy(r, brand + 16 * (leaf - 0x80000002u), 16);
        }
    }
}

} // namespace

TEST(ProcessProbes, CpuDescriptionLines)
{
    char buf[1024];
    fakeMaxBasic = 0x16;
    // With a highest basic leaf of 0x16, leaf 7 is in range and the extended line appears.
    crash_detail::formatCpuDescription(buf, sizeof buf, "Linux", "6.1.0", fakeCpuid);
    EXPECT_STREQ(buf, "os version: Linux 6.1.0\n"
                      "cpu vendor: GenuineIntel\n"
                      " signature: 000906ea\n"
                      "  features: bfebfbff 7ffafbff\n"
                      "  extended: 029c6fbf 40000000\n"
                      "  amd bits: 2c100800 00000121\n"
                      "     brand:   Test CPU @ 3.00GHz\n");
    // A highest basic leaf of 6 drops the leaf-7 line, and null OS strings drop the os line.
    fakeMaxBasic = 6;
    crash_detail::formatCpuDescription(buf, sizeof buf, nullptr, nullptr, fakeCpuid);
    EXPECT_EQ(std::string(buf).find("os version"), std::string::npos);
    EXPECT_EQ(std::string(buf).find("  extended:"), std::string::npos);
    EXPECT_NE(std::string(buf).find("  features:"), std::string::npos);
    fakeMaxBasic = 0;
    // When the highest basic leaf is 0, leaf 1 is never read, so no signature line appears.
    crash_detail::formatCpuDescription(buf, sizeof buf, nullptr, nullptr, fakeCpuid);
    EXPECT_EQ(std::string(buf).find("signature"), std::string::npos);
    // No room for the brand line in a small buffer, and never an overflow.
    char small[90];
    fakeMaxBasic = 0x16;
    // In a 90-byte buffer the brand line is left out whole and the text stays terminated.
    crash_detail::formatCpuDescription(small, sizeof small, "Linux", "6.1.0", fakeCpuid);
    EXPECT_LT(std::strlen(small), sizeof small);
    EXPECT_EQ(std::string(small).find("brand"), std::string::npos);

    std::string real = describeCpu();
    // describeCpu builds its text once and then returns the same text.
    EXPECT_EQ(describeCpu(), describeCpu()); // filled once
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    // The first line comes from uname's system name and release.
    EXPECT_EQ(real.rfind(std::string("os version: ") + u.sysname + " " + u.release + "\n", 0), 0u);
#if defined(__x86_64__)
    EXPECT_NE(real.find("cpu vendor: "), std::string::npos);
#endif
}

TEST(ProcessProbes, TimeAndMemory)
{
    double t = wallTime();
    // wallTime gives seconds since the epoch, within 2 seconds of time.
    EXPECT_NEAR(t, double(time(nullptr)), 2.0);
    int64_t before = currentRss();
    EXPECT_GT(before, 0);
    std::vector<char> block(64 << 20, 1);
    // Writing one byte in each 4096-byte page makes sure the pages are resident.
    for (size_t i = 0; i < block.size(); i += 4096) block[i] = char(i);
    int64_t after = currentRss();
    // Touching 64 MiB must raise the resident size by more than 32 MiB.
    EXPECT_GT(after, before + (32 << 20));
    // The peak must be within 1 MiB of the latest current value or above it.
    EXPECT_GE(peakRss(), after - (1 << 20));
    EXPECT_GT(wallTime(), t - 1e-3);
}
