// Small helpers shared by the tests: a private temporary directory, running
// shell commands (the standard tools we check our files with) and reading
// files whole.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace testutil {

// A fresh directory under /tmp, removed with everything in it at scope exit.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "rv_test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }
    // Writes text to a file of the directory; returns its path.
    std::string write(const std::string& name, const std::string& text) const;

    std::string path;
    // Set to leave the directory in place (to look at a failing test's files).
    bool keep = false;
};

// A test fixture with its own temporary directory, tmp_.
class TempDirTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return tmp_.file(name); }
    TempDir tmp_;
};

// Runs cmd through the shell; its exit status (-1 when it could not run or
// did not exit), standard output in *out when given.
int run(const std::string& cmd, std::string* out = nullptr);
// Standard output of cmd; a non-zero exit fails the current test.
std::string output(const std::string& cmd);
// Whether a program is on the PATH.
bool haveTool(const char* name);
// The programs of names not on the PATH, joined by ", "; "" when all are there.
std::string missingTools(const std::vector<std::string>& names);
// For a fixture's SetUp (or the start of a test): skips the test when
// `missing` names tools that are not installed, fails it when `failure`
// says how a setup step (a simulation, a run the tests read) went wrong.  A
// broken setup is a failure, never a skip.  In a test body, return when
// IsSkipped() or HasFatalFailure() afterwards.
void requireSetup(const std::string& missing, const std::string& failure);
bool fileExists(const std::string& path);
// The whole content of a file ("" when it cannot be read).
std::string slurp(const std::string& path);
// Writes text as the whole content of a file.
void writeFile(const std::string& path, const std::string& text);
// Standard output of cmd whatever its exit status (in *status when given).
std::string capture(const std::string& cmd, int* status = nullptr);
// Runs "prefix timeout -s KILL seconds cmd" through the shell (prefix: a
// directory change or environment settings, may be empty) with standard
// output discarded and standard error written to errPath, then read into
// *err when given; the exit status, 128 when the command did not exit.
int runTimeLimited(const std::string& prefix, const std::string& cmd, int seconds, const std::string& errPath,
                   std::string* err = nullptr);
// What a body run in a child process ended with: its exit status (1000 +
// the signal when a signal ended it) and what it wrote to standard error.
struct ChildRun {
    int status = -1;
    std::string err;
};
// Runs body in a forked child (an in-process driverMain, say) with standard
// output discarded and standard error captured; the child exits with what
// body returns.
ChildRun runInChild(const std::function<int()>& body);
// s as one shell word: in single quotes, each ' written as '\''.
std::string shellQuote(const std::string& s);
// Text split at newlines; a last line without one is kept.
std::vector<std::string> lines(const std::string& text);
// Fields of s between separators; a last empty field is dropped.
std::vector<std::string> split(const std::string& s, char sep);

// A program started directly (no shell): its exit status (1000 + signal when
// killed; -1 when it could not start), standard output and standard error.
struct SpawnResult {
    int status = -1;
    std::string out;
    std::string err;
};
// argv[0] is args[0]; env null keeps this process's environment.
SpawnResult spawnProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>* env = nullptr);
#ifdef RAVELITH_DRIVER
// The driver of this build tree with args (argv[0] is "driver").
inline SpawnResult runDriver(const std::vector<std::string>& args)
{
    std::vector<std::string> all{"driver"};
    all.insert(all.end(), args.begin(), args.end());
    return spawnProgram(RAVELITH_DRIVER, all);
}
#endif
// The installed files of Debian's test-data packages (htslib-test,
// samtools-test, python-pysam-tests) whose names end in suffix.
std::vector<std::string> packageFiles(const std::string& suffix);

// Data made once per build tree and shared by the test processes and runs
// (simulated reads, say): make(dir) fills a fresh private directory, which is
// renamed to <build>/test_data/<name> when it returns true.  Processes asking
// at once wait on a lock file for the first, so the data is made once.  Put a
// version in name and change it when the recipe changes.  The directory, or
// "" when the data could not be made.
std::string sharedData(const std::string& name, const std::function<bool(const std::string& dir)>& make);
// The shared data copied into a directory of the test's own, where the test
// may write beside and over it; false when it could not be made or copied.
bool copySharedData(const std::string& name, const std::function<bool(const std::string& dir)>& make,
                    const std::string& into);

// A simulated paired sample: 2x100 pairs drawn by art_illumina from `ref`
// (fold coverage, fragment mean and sd, seed) plus 20 pairs of random bases
// that place nowhere (named unplaced<k>, drawn with unplacedSeed), aligned by
// bwa mem (read group g1, sample S1) into dir/sim.bam, sorted and indexed,
// beside dir/ref.fa and its .fai.  False when a step fails.
struct SimulatedPairs {
    int coverage = 15;
    int fragmentMean = 300;
    int fragmentSd = 30;
    int seed = 1;
    unsigned unplacedSeed = 1;
    int bwaThreads = 2;
};
bool simulatePairedSample(const std::string& dir, const std::string& ref, const SimulatedPairs& p);

// A free TCP port on 127.0.0.1 (bound and released).
int freePort();
// Whether something accepts connections on 127.0.0.1:port.
bool portOpen(int port);

// A child process (a loopback server of a test), killed and reaped by stop()
// or the destructor; it also dies with the test process.
class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { stop(); }

    // Runs argv (searched on the PATH) with standard output and error in
    // logPath, or the test's own when logPath is empty.
    bool start(const std::vector<std::string>& argv, const std::string& logPath);
    // Waits up to ms for the port to accept connections on a socket this
    // process holds (false: the server did not come up or exited).
    bool waitPort(int port, int ms = 120000);
    // SIGTERM, then SIGKILL when the process has not ended within 5 s.
    void stop();
    bool alive() const { return pid_ > 0; }
    // Whether the process has not exited (reaps it when it has).
    bool running();

private:
    int pid_ = -1;
};

// Where two sequences first differ, for a failure message: "" when they hold
// equal elements in the same order, else the index and both elements, or the
// two lengths when one is a prefix of the other.  Texts are compared line by
// line (line number, byte offset and both lines, non-printing bytes escaped).
//   EXPECT_EQ(testutil::firstDifference(ours, theirs), "");
std::string firstDifference(std::string_view a, std::string_view b);

namespace detail {
std::string printable(std::string_view s);
template <class T>
std::string show(const T& v)
{
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return printable(std::string_view(v));
    } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
        return std::to_string(+v);
    } else if constexpr (requires(std::ostream & o) { o << v; }) {
        std::ostringstream s;
        s << v;
        return printable(s.str());
    } else if constexpr (requires {
                             v.first;
                             v.second;
                         }) {
        return "(" + show(v.first) + ", " + show(v.second) + ")";
    } else if constexpr (requires {
                             std::begin(v);
                             std::end(v);
                         }) {
        std::string out = "[";
        for (const auto& e : v) out += (out.size() > 1 ? ", " : "") + show(e);
        return printable(out + "]");
    } else {
        return "(an element that cannot be printed)";
    }
}
} // namespace detail

template <class A, class B>
requires(!std::is_convertible_v<const A&, std::string_view> ||
         !std::is_convertible_v<const B&, std::string_view>) std::string firstDifference(const A& a, const B& b)
{
    auto i = std::begin(a);
    auto j = std::begin(b);
    size_t k = 0;
    for (; i != std::end(a) && j != std::end(b); ++i, ++j, ++k)
        if (!(*i == *j)) return "element " + std::to_string(k) + ":\n  " + detail::show(*i) + "\n  " + detail::show(*j);
    if (i == std::end(a) && j == std::end(b)) return "";
    const auto na = static_cast<size_t>(std::distance(std::begin(a), std::end(a)));
    const auto nb = static_cast<size_t>(std::distance(std::begin(b), std::end(b)));
    return std::to_string(na) + " elements against " + std::to_string(nb) + "; the first " + std::to_string(k) +
           " are equal, then " + (i != std::end(a) ? detail::show(*i) : detail::show(*j));
}

} // namespace testutil
