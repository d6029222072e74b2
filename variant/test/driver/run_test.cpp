// Whole runs of the driver in a child process with a probe algo registered in
// this test: the run header, the traversal over the example BAMs, the
// statistics and stage-timer report, the private temporary directory,
// replace_rg seen by the algos, and failures of algos (status 1 and 255).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/frame/option_set.h"
#include "base/crash.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/output_file.h"
#include "driver/driver.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"
#include "support/test_util.h"

namespace {

// Paths under the source tree's example directory; the trailing slash lets file names be appended
// directly.
const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

// One piece's counts; groups also carries the key #tempfiles, so temporary files are summed
// through the same path as read groups.
struct ProbeResult : Algo::Result {
    uint64_t bases = 0;
    uint64_t reads = 0;
    uint64_t unplaced = 0;
    std::map<std::string, uint64_t> groups;
};

// Counts the bases of every step, the reads that start in each piece
// (unmapped, secondary, QC-failed and duplicate reads left out) by read
// group, and the unplaced reads.
class RunProbe : public Algo {
public:
    // prepare makes a fresh ProbeResult and result() moves it out, so each prepare-to-result cycle
    // hands one piece's counts to RunProbe::output.
    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& c, RunProbe* a) : Algo::Engine(c, a) {}
        ReadWindow prepare() override
        {
            res = std::make_unique<ProbeResult>();
            const RunProbe* p = static_cast<RunProbe*>(algo);
            if (p->tempPerPiece) {
                // Named as an output of the working directory would be.
                const std::string t = tempfile("part.bin", 4);
                if (access(t.c_str(), F_OK) == 0 && t.find(ctx->tempDir + "/part_") == 0) ++res->groups["#tempfiles"];
                unlink(t.c_str());
            }
            return Algo::Engine::prepare();
        }
        Locus exec(Locus from, Locus to) override
        {
            const std::string& fail = static_cast<RunProbe*>(algo)->fail;
            // A domain_error is a failure of the run (status 255) and an InputError an input fault
            // (status 1), as AlgoFailures expects.
            if (fail == "exec") throw std::domain_error("singular probe");
            if (fail == "exec-input") throw InputError("RunProbe: an input damaged on a worker");
            // Counted before the read-cache check, so bases are summed even in a run without
            // reads.
            res->bases += to - from;
            if (ctx->readCache == nullptr) return to;
            std::list<Read*> reads;
            // 0x704 leaves out unmapped 0x4, secondary 0x100, QC-failed 0x200 and duplicate 0x400
            // reads, the same mask the tests give samtools -F.
            ctx->readCache->fetch(from, to, 0x704, reads);
            // Only reads starting inside [from, to) count, so a read overlapping two windows is
            // counted once, by the window that holds its start.
            for (const Read* r : reads)
                if (uint32_t(r->pos) >= from && uint32_t(r->pos) < to) {
                    ++res->reads;
                    ++res->groups[r->readGroup->id];
                }
            return to;
        }
        void exec_no_coor() override
        {
            std::list<Read*> reads;
            // fetchAll's return value is added as the number of unplaced reads.
            res->unplaced += ctx->readCache->fetchAll(0, reads);
        }
        // Moves the result out; res stays empty until the next prepare.
        std::unique_ptr<Algo::Result> result() override { return std::move(res); }
        std::unique_ptr<ProbeResult> res;
    };

    RunProbe(const AlgoContext& c, int argc, char** argv) : Algo(c, argc, argv)
    {
        // out has no help text, so the usage printed in help mode lists only the other three
        // options.
        static const OptionSpec rows[] = {
            {"modes", 1, 0, "Mode mask"},
            {"fail", 1, 0, "ctor, init or finish"},
            {"temp", 0, 0, "Make a temporary file per piece"},
            {"out", 1, 0, nullptr}, // an output file, written in init and closed first in finish
            {nullptr, 0, 0, nullptr},
        };
        OptionSet set(rows);
        // In help mode the constructor prints usage and returns before parsing, so no fail option
        // takes effect.
        if (helpMode()) {
            std::fprintf(stderr, "Usage for %s:\n", name.c_str());
            set.print(stderr, "Options for %s:\n", name.c_str());
            return;
        }
        // Per AlgoFailures, value 1 admits the traversal mode and 4 the non-traversal one; sharded
        // traversal is not in this default, so --shard is refused.
        modeMask = 1 | 4;
        int idx, ch;
        while ((ch = set.parse(argc, argv, &idx)) != -1) {
            // A long option returns 0 with idx into rows; anything else becomes "?", which falls
            // through to the Unknown option error.
            const std::string opt = ch == 0 ? rows[idx].name : "?";
            if (opt == "modes")
                modeMask = uint32_t(std::strtoul(optarg, nullptr, 0));
            else if (opt == "fail")
                fail = optarg;
            else if (opt == "temp")
                tempPerPiece = true;
            else if (opt == "out")
                outPath = optarg;
            else
                throw RuntimeError(named_error(name, "Unknown option"));
        }
        // Thrown from the constructor, this ends the run with status 1 like an option error, per
        // AlgoFailures.
        if (fail == "ctor") throw RuntimeError(named_error(name, "refused in the constructor"));
    }
    void init() override
    {
        // The base init runs before any failure mode, so fail=init refuses only after it.
        Algo::init();
        if (fail == "init") throw RuntimeError(named_error(name, "refused in init"));
        if (fail == "init-option") throw InvalidArgument(name + ": an option refused in init");
        if (fail == "init-input") throw InputError(name + ": an input refused in init");
        // The exception leaves a thread of its own; AlgoFailures expects status 255 with its
        // message, not an abort.
        if (fail == "thread") std::thread([] { throw std::runtime_error("lost on a thread of its own"); }).join();
        // mode reads 0 in traversal runs and 2 with --passthru, as the tests check.
        std::fprintf(stderr, "probe init mode=%d cmd=[%s]\n", ctx->mode, ctx->commandLine.c_str());
        // FailedRunLeavesNoOutput checks that this single line appears under outPath only when the
        // whole run succeeds.
        if (!outPath.empty()) {
            out = std::make_unique<OutputFile>(outPath);
            std::fputs("probe output\n", out->open());
        }
        if (!ctx->tempDir.empty()) {
            // lstat does not follow links, so a symbolic link at tempDir reports private=0;
            // private needs a directory with mode exactly 0700 owned by the effective user.
            struct stat st;
            const bool ok = lstat(ctx->tempDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                            (st.st_mode & 0777) == 0700 && st.st_uid == geteuid();
            std::fprintf(stderr, "probe tempdir=%s private=%d\n", ctx->tempDir.c_str(), int(ok));
        }
    }
    void output(const Piece& piece, std::unique_ptr<Algo::Result> r) override
    {
        const auto p = resultAs<ProbeResult>(std::move(r));
        // The mutex guards the totals and the order state below against concurrent output calls.
        std::lock_guard<std::mutex> lock(mutex);
        // Genome order: each contig's pieces together and rising.
        const std::string contig = piece.contig != nullptr ? piece.contig : "";
        // A contig is appended each time it differs from the previous piece's, so one returning
        // later would appear twice; within a contig, a piece starting before the last one ended
        // marks the order broken.
        if (contigs.empty() || contigs.back() != contig)
            contigs.push_back(contig);
        else if (piece.start < lastEnd)
            ordered = false;
        lastEnd = piece.end;
        bases += p->bases;
        reads += p->reads;
        unplaced += p->unplaced;
        for (const auto& g : p->groups) groups[g.first] += g.second;
        // Reported through addStats, one count per probe instance.
        ++pieces;
    }
    // Each engine is bound to this probe, whose options and fail mode it reads.
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& c, int) override
    {
        return std::make_unique<Engine>(c, this);
    }
    // Returning false asks the run for the unplaced reads too, which exec_no_coor counts.
    bool ignoreNoCoor() override { return false; }
    void finish() override
    {
        // Closed before any finish failure, so the output is complete when the run then fails.
        if (out) out->close();
        if (fail == "finish") throw RuntimeError(named_error(name, "refused in finish"));
        if (fail == "finish-input") throw InputError(name + ": an input refused in finish");
        // Per AlgoFailures this ends as "Error: Out of memory" with status 255.
        if (fail == "alloc") throw std::bad_alloc();
        // The tests read these lines back with lineStarting.
        std::fprintf(stderr, "probe finish bases=%lu reads=%lu unplaced=%lu\n", (unsigned long)bases,
                     (unsigned long)reads, (unsigned long)unplaced);
        for (const auto& g : groups)
            std::fprintf(stderr, "probe group %s=%lu\n", g.first.c_str(), (unsigned long)g.second);
        std::string order;
        for (const std::string& c : contigs) order += " " + c;
        std::fprintf(stderr, "probe output order%s, %s\n", order.c_str(), ordered ? "rising" : "out of order");
    }
    // Each instance appends its count under the same key, so two probes give "probe pieces: N N".
    void addStats(Stats& stats) override { stats["probe pieces"].push_back(std::to_string(pieces)); }

    std::string fail;
    bool tempPerPiece = false;
    std::string outPath;
    std::unique_ptr<OutputFile> out;
    std::mutex mutex;
    std::vector<std::string> contigs; // in output order, each change of contig
    // End of the last piece output, compared with the next piece of the same contig.
    uint32_t lastEnd = 0;
    bool ordered = true;
    int pieces = 0;
    uint64_t bases = 0, reads = 0, unplaced = 0;
    std::map<std::string, uint64_t> groups;
};

// Registers the probe under the name RunProbe, which --algo RunProbe selects.
TemplateAlgoBuilder<RunProbe> probeBuilder("RunProbe", "_test");

using RunOutput = testutil::ChildRun;

// driverMain in a child process with its standard error captured.
RunOutput runDriver(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env = {})
{
    // In a child process, so driverMain's exit and the environment changes stay out of the test
    // process.
    return testutil::runInChild([&] {
        // Cleared so the caller's environment cannot change the run; env sets them per case.
        unsetenv("RAVELITH_TMPDIR");
        unsetenv("RAVELITH_JOB_TAG");
        for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        args.insert(args.begin(), "driver");
        std::vector<char*> argv;
        // args is this call's own copy, so data() gives writable pointers alive through
        // driverMain.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return driverMain(int(args.size()), argv.data());
    });
}

std::string lineStarting(const std::string& text, const std::string& prefix)
{
    // The last line starting with prefix, or "" if none; the start of text counts only when no
    // later line matches, e.g. "a\nthreads: 3\nb" with "threads: " gives "threads: 3".
    size_t at = text.rfind("\n" + prefix);
    if (at == std::string::npos) {
        if (text.compare(0, prefix.size(), prefix) != 0) return "";
        at = 0;
    } else {
        ++at;
    }
    // On a final line without newline, find returns npos and substr takes the rest of text.
    return text.substr(at, text.find('\n', at) - at);
}

long samtoolsCount(const std::string& args)
{
    // -1 when samtools fails or prints no number.
    long n = -1;
    if (std::sscanf(testutil::capture("samtools view -c " + args).c_str(), "%ld", &n) != 1) n = -1;
    return n;
}

} // namespace

TEST(DriverRun, TraversesTwoInputsAndReports)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    const std::string a = kExample + "reads.bam", b = kExample + "reads2.bam";
    // --temp follows the second --algo, so only that probe makes temporary files.
    RunOutput r = runDriver({"-r", kExample + "ref.fa", "-i", a, "-i", b, "-t", "3", "--traverse_param", "20000/700",
                             "--algo", "RunProbe", "--algo", "RunProbe", "--temp"},
                            {{"RAVELITH_JOB_TAG", "nightly-7"}});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string& e = r.err;
    EXPECT_EQ("cmdline: driver -r " + kExample + "ref.fa -i " + a + " -i " + b +
                  " -t 3 --traverse_param 20000/700 --algo RunProbe --algo RunProbe --temp",
              lineStarting(e, "cmdline: "));
    EXPECT_EQ("sw version: ravelith-genomics-202010.02", lineStarting(e, "sw version: "));
    // Only the prefix is fixed; the maximum that follows varies by machine.
    EXPECT_EQ(0u, lineStarting(e, "threads: ").find("threads: 3 max "));
    // The processor description sits between the version and the threads.
    const size_t version = e.find("sw version: "), threads = e.find("\nthreads: ");
    ASSERT_LT(version, threads);
    const size_t afterVersion = e.find('\n', version) + 1;
    // The text from the line after the version up to and including the newline before threads.
    const std::string cpu = e.substr(afterVersion, threads + 1 - afterVersion);
    struct utsname u;
    ASSERT_EQ(0, uname(&u));
    // Its first line names the kernel as uname reports it.
    EXPECT_EQ(0u, cpu.find(std::string("os version: ") + u.sysname + " " + u.release + "\n")) << cpu;
#if defined(__x86_64__) || defined(__i386__)
    // The processor's vendor as the kernel reports it.
    const std::string vendor = testutil::capture("sed -n 's/^vendor_id[[:space:]]*: //p' /proc/cpuinfo | head -1");
    ASSERT_FALSE(vendor.empty());
    EXPECT_NE(std::string::npos, cpu.find("\ncpu vendor: " + vendor)) << cpu;
#endif
    // Taken from RAVELITH_JOB_TAG, set for the child below.
    EXPECT_EQ("job tag: nightly-7", lineStarting(e, "job tag: "));
    EXPECT_EQ("algo: RunProbe RunProbe", lineStarting(e, "algo: "));
    // The algos see the driver part of the command line only.
    EXPECT_EQ("probe init mode=0 cmd=[driver -r " + kExample + "ref.fa -i " + a + " -i " + b +
                  " -t 3 --traverse_param 20000/700]",
              lineStarting(e, "probe init "));

    // The same 0x704 mask the probe's exec leaves out.
    const long mapped = samtoolsCount("-F 0x704 " + a) + samtoolsCount("-F 0x704 " + b);
    // The samtools region * counts reads without coordinates.
    const long unplaced = samtoolsCount(a + " '*'") + samtoolsCount(b + " '*'");
    // Both probes print a finish line; lineStarting takes the last.
    EXPECT_EQ("probe finish bases=185000 reads=" + std::to_string(mapped) + " unplaced=" + std::to_string(unplaced),
              lineStarting(e, "probe finish "));
    EXPECT_EQ("probe group ex1=" + std::to_string(samtoolsCount("-F 0x704 " + a)), lineStarting(e, "probe group ex1"));
    EXPECT_EQ("probe group ex2=" + std::to_string(samtoolsCount("-F 0x704 " + b)), lineStarting(e, "probe group ex2"));
    // Pieces reach the algos in the reference's contig order, the unplaced
    // reads last.
    EXPECT_EQ("probe output order chrA chrB chrM NO_COOR, rising", lineStarting(e, "probe output order"));

    struct stat sa, sb;
    ASSERT_EQ(0, stat(a.c_str(), &sa));
    ASSERT_EQ(0, stat(b.c_str(), &sb));
    EXPECT_EQ("input file size: " + std::to_string(sa.st_size) + " " + std::to_string(sb.st_size),
              lineStarting(e, "input file size:"));
    const long total = samtoolsCount(a) + samtoolsCount(b);
    EXPECT_EQ("reads: " + std::to_string(total), lineStarting(e, "reads:"));
    // Both probes saw every piece: at least the 10 windows of 20 kb over
    // the three contigs and the unplaced reads.
    {
        unsigned first = 0, second = 0;
        char rest = 0;
        const std::string pieces = lineStarting(e, "probe pieces: ");
        // %c reads any character after the second number, so exactly 2 conversions means the line
        // ends there: one value per probe.
        ASSERT_EQ(2, std::sscanf(pieces.c_str(), "probe pieces: %u %u%c", &first, &second, &rest)) << e;
        EXPECT_EQ(first, second);
        EXPECT_GE(first, 11u);
    }

    // Statistics, then the contig line, then the stage timers.
    const size_t stats = e.find("\ninput file size:"), contig = e.find("\ncontig: "), init = e.find("\ninit: "),
                 execute = e.find("\nexecute: "), done = e.find("\ndone: "), overall = e.find("\noverall: ");
    // The other positions are checked against npos in the loop below.
    ASSERT_NE(std::string::npos, contig) << e;
    EXPECT_LT(stats, contig);
    // The contig section carries a bases line.
    EXPECT_NE(std::string::npos, e.find(" bases\n", contig));
    // Each stage timer exists and follows the contig line.
    for (size_t t : {done, execute, init, overall}) {
        EXPECT_NE(std::string::npos, t) << e;
        EXPECT_LT(contig, t);
    }
}

TEST(DriverRun, NonTraversalModeAndHelp)
{
    // passthru: no contig table, no traversal, init and finish still run.
    RunOutput r = runDriver({"-i", kExample + "reads.bam", "--passthru", "--algo", "RunProbe"});
    ASSERT_EQ(0, r.status) << r.err;
    // --passthru runs the probe in mode 2.
    EXPECT_EQ(0u, lineStarting(r.err, "probe init ").find("probe init mode=2 "));
    EXPECT_EQ("probe finish bases=0 reads=0 unplaced=0", lineStarting(r.err, "probe finish "));
    EXPECT_EQ("", lineStarting(r.err, "contig: "));
    EXPECT_EQ("", lineStarting(r.err, "reads:"));
    // A non-traversal run reports one thread.
    EXPECT_EQ("threads: 1", lineStarting(r.err, "threads: ").substr(0, 10));
    EXPECT_NE("", lineStarting(r.err, "overall: "));

    // Help mode: each named algo prints its usage; a blank line between ranges.
    r = runDriver({"--help", "--algo", "RunProbe", "--algo", "RunProbe"});
    EXPECT_EQ(0, r.status);
    // The out option has no help text and is absent here.
    const std::string usage = "Usage for RunProbe:\nOptions for RunProbe:\n"
                              "      --modes           Mode mask\n"
                              "      --fail            ctor, init or finish\n"
                              "      --temp            Make a temporary file per piece\n";
    // Two --algo ranges give the usage twice with one blank line between.
    EXPECT_EQ(usage + "\n" + usage, r.err);
    // "--help algo RunProbe" prints that algo's usage once.
    r = runDriver({"--help", "algo", "RunProbe"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(usage, r.err);
}

TEST(DriverRun, TemporaryDirectory)
{
    testutil::TempDir tmp("driver_tmpdir");
    const std::string base = tmp.path;
    RunOutput r =
        runDriver({"-i", kExample + "reads2.bam", "--algo", "RunProbe", "--temp"}, {{"RAVELITH_TMPDIR", base}});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string line = lineStarting(r.err, "probe tempdir=");
    // <base>/job<pid>_XXXXXX, private to this user.
    ASSERT_EQ(0u, line.find("probe tempdir=" + base + "/job")) << line;
    EXPECT_EQ(" private=1", line.substr(line.size() - 10));
    // 14 is the length of "probe tempdir=" and 24 that plus " private=1", leaving the directory
    // path.
    const std::string dir = line.substr(14, line.size() - 24);
    // The separator before the six-character suffix.
    EXPECT_EQ('_', dir[dir.size() - 7]);
    // Every piece (three contigs and the unmapped reads) made a unique file in it.
    EXPECT_EQ("probe group #tempfiles=4", lineStarting(r.err, "probe group #tempfiles="));
    // Removed at the end (it is empty).
    struct stat st;
    // stat fails because the directory no longer exists.
    EXPECT_NE(0, stat(dir.c_str(), &st));
    // temp_dir replaces the variable.
    const std::string other = base + "/other";
    ASSERT_EQ(0, mkdir(other.c_str(), 0700));
    // --temp_dir wins over RAVELITH_TMPDIR.
    r = runDriver({"-i", kExample + "reads2.bam", "--temp_dir", other, "--passthru", "--algo", "RunProbe"},
                  {{"RAVELITH_TMPDIR", base}});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, lineStarting(r.err, "probe tempdir=").find("probe tempdir=" + other + "/job"));
    rmdir(other.c_str());
    // A symbolic link as the parent: the run works below the resolved path.
    const std::string real = base + "/real", link = base + "/link";
    ASSERT_EQ(0, mkdir(real.c_str(), 0700));
    ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
    r = runDriver({"-i", kExample + "reads2.bam", "--passthru", "--algo", "RunProbe"}, {{"RAVELITH_TMPDIR", link}});
    ASSERT_EQ(0, r.status) << r.err;
    // The reported directory lies under the resolved real path, not under link.
    EXPECT_EQ(0u, lineStarting(r.err, "probe tempdir=").find("probe tempdir=" + real + "/job")) << r.err;
    unlink(link.c_str());
    rmdir(real.c_str());
}

TEST(DriverRun, ReplaceReadGroupReachesTheAlgos)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    const std::string a = kExample + "reads.bam", b = kExample + "reads2.bam";
    // The C++ "\\t" reaches the driver as backslash and t; the tests below show only ex2's reads
    // renamed, so a's group ex1 stays.
    RunOutput r =
        runDriver({"-i", a, "--replace_rg", "ex2=ID:fresh\\tSM:S9", "-i", b, "-t", "2", "--algo", "RunProbe"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("probe group ex1=" + std::to_string(samtoolsCount("-F 0x704 " + a)),
              lineStarting(r.err, "probe group ex1"));
    EXPECT_EQ("probe group fresh=" + std::to_string(samtoolsCount("-F 0x704 " + b)),
              lineStarting(r.err, "probe group fresh"));
    // No read remains under ex2.
    EXPECT_EQ("", lineStarting(r.err, "probe group ex2"));
}

// A complete output of a run that fails afterwards (in any thread, by any
// exception) never appears under its name; an earlier file there stays; the
// run that succeeds replaces it.
TEST(DriverRun, FailedRunLeavesNoOutput)
{
    const std::string bam = kExample + "reads2.bam";
    testutil::TempDir dir;
    const std::string out = dir / "probe.txt";
    // Failures at the end, by a standard exception, on a worker and on a thread of its own.
    for (const char* fail : {"finish", "alloc", "exec", "thread"}) {
        SCOPED_TRACE(fail);
        // Rewritten before each run so every case starts from an earlier file.
        testutil::writeFile(out, "earlier\n");
        RunOutput r = runDriver({"-i", bam, "-t", "2", "--algo", "RunProbe", "--out", out, "--fail", fail});
        EXPECT_EQ(255, r.status) << r.err;
        EXPECT_EQ("earlier\n", testutil::slurp(out));
        // ls -A lists hidden entries too, so exactly one entry means no partial or temporary file
        // remained.
        EXPECT_EQ(1u, testutil::lines(testutil::capture("ls -A " + testutil::shellQuote(dir.path))).size());
    }
    RunOutput r = runDriver({"-i", bam, "--algo", "RunProbe", "--out", out});
    ASSERT_EQ(0, r.status) << r.err;
    // The successful run replaced the earlier content.
    EXPECT_EQ("probe output\n", testutil::slurp(out));
    EXPECT_EQ(1u, testutil::lines(testutil::capture("ls -A " + testutil::shellQuote(dir.path))).size());
}

// One exit status per kind of fault, wherever it is found: an option error
// and an input error give 1, a failure of the run 255, in the constructor,
// in init, on a worker and at the end alike.
TEST(DriverRun, AlgoFailures)
{
    const std::string bam = kExample + "reads2.bam";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"-i", bam, "--algo", "RunProbe", "--fail", "ctor"}, 1, "Error: RunProbe: refused in the constructor\n"},
        {{"-i", bam, "--algo", "RunProbe", "--fail", "init"}, 255, "Error: RunProbe: refused in init\n"},
        {{"-i", bam, "--algo", "RunProbe", "--fail", "finish"}, 255, "Error: RunProbe: refused in finish\n"},
        {{"-i", bam, "--algo", "RunProbe", "--fail", "init-option"}, 1, "RunProbe: an option refused in init\n"},
        {{"-i", bam, "--algo", "RunProbe", "--fail", "init-input"}, 1, "RunProbe: an input refused in init\n"},
        {{"-i", bam, "-t", "2", "--algo", "RunProbe", "--fail", "exec-input"},
         1,
         "RunProbe: an input damaged on a worker\n"},
        {{"-i", bam, "--algo", "RunProbe", "--fail", "finish-input"}, 1, "RunProbe: an input refused in finish\n"},
        {{"-i", bam, "--algo", "RunProbe", "--modes", "4", "--algo", "RunProbe"},
         1,
         "Algo RunProbe does not support traversal mode\n"},
        {{"-i", bam, "--shard", "chrA:1-1000", "--algo", "RunProbe"},
         1,
         "Algo RunProbe does not support sharded traversal mode\n"},
        {{"-i", bam, "--passthru", "--algo", "RunProbe", "--modes", "1"},
         1,
         "Algo RunProbe does not support non-traversal mode\n"},
        {{"-i", bam, "--algo", "RunProbe", "--algo"}, 1, "Missing algo name\n"},
        // Exceptions of the standard library end the run the same way, from
        // whichever thread they escape: no abort.
        {{"-i", bam, "--algo", "RunProbe", "--fail", "alloc"}, 255, "Error: Out of memory\n"},
        {{"-i", bam, "-t", "2", "--algo", "RunProbe", "--fail", "exec"},
         255,
         "Error: std::domain_error: singular probe\n"},
        {{"-i", bam, "--algo", "RunProbe", "--fail", "thread"},
         255,
         "Error: std::runtime_error: lost on a thread of its own\n"},
    };
    for (const Case& c : cases) {
        RunOutput r = runDriver(c.args);
        EXPECT_EQ(c.status, r.status) << r.err;
        // EndsWith requires the message to be the last text on standard error.
        EXPECT_THAT(r.err, testing::EndsWith(c.message));
    }
}
