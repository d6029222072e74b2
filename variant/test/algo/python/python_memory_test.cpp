// Memory of a Python script that reads only the reference while reads are
// given (-i): the reads no engine fetches must be released as the traversal
// moves on, so the peak stays near that of the same run without reads
// instead of growing with the length traversed.  The peak is the child's own
// (wait4), simulated reads cover a few megabases at 30x.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "readdata/read_arena.h"
#include "support/test_util.h"

extern char** environ;

namespace {

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

// Perfectly aligned 100-base reads at 30x over one random 3 Mb contig,
// written as SAM to standard output (the reference goes to argv[1]).
const char* const kSimulate = R"PY(
import random, sys
length, depth, size = 3000000, 30, 100
rng = random.Random(7)
seq = "".join(rng.choices("ACGT", k=length))
with open(sys.argv[1], "w") as f:
    f.write(">chrS\n")
    for i in range(0, length, 60):
        f.write(seq[i:i + 60] + "\n")
out = sys.stdout
out.write("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrS\tLN:%d\n@RG\tID:g\tSM:s\n" % length)
n = length * depth // size
qual = "I" * size
step = (length - size) / n
lines = []
for i in range(n):
    p = int(i * step)
    lines.append("r%d\t0\tchrS\t%d\t60\t%dM\t*\t0\t0\t%s\t%s\tRG:Z:g\n" % (i, p + 1, size, seq[p:p + size], qual))
    if len(lines) == 10000:
        out.write("".join(lines))
        lines = []
out.write("".join(lines))
)PY";

struct Peak {
    int status = -1;
    long maxRssKiB = 0;
};

// Runs the driver with args, standard output discarded and standard error
// in errPath; its exit status and peak resident set size.
Peak runMeasured(const std::vector<std::string>& args, const std::string& errPath)
{
    std::vector<std::string> all{"driver"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // glibc adds a malloc arena whenever a thread finds the others locked,
    // so how many the run touches (and their pages in the peak) follows the
    // machine's load rather than the reads held: a fixed count of arenas
    // keeps that out of the measurement.
    std::vector<std::string> env{"MALLOC_ARENA_MAX=2"};
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("MALLOC_ARENA_MAX=", 0) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    Peak peak;
    const int rc = posix_spawn(&pid, RAVELITH_DRIVER, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return peak;
    int st = 0;
    struct rusage ru {};
    if (wait4(pid, &st, 0, &ru) != pid) return peak;
    peak.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    peak.maxRssKiB = ru.ru_maxrss;
    return peak;
}

TEST(PythonAlgoMemory, ReferenceOnlyScriptDoesNotHoldTheUnfetchedReads)
{
    if (!testutil::haveTool("samtools") || !testutil::haveTool("python3"))
        GTEST_SKIP() << "samtools or python3 not installed";
    testutil::TempDir s("python_memory");
    const std::string ref = s.file("ref.fa"), bam = s.file("reads.bam");
    const std::string sim = s.write("simulate.py", kSimulate);
    ASSERT_EQ(0, testutil::run("python3 '" + sim + "' '" + ref + "' | samtools view -@2 -b -o '" + bam +
                               "' - && samtools index '" + bam + "' && samtools faidx '" + ref + "'"));

    const std::string script = kExample + "gc_content.py";
    const std::vector<std::string> common{"-t", "2", "-r", ref, "--progress", "0"};
    std::vector<std::string> withReads = common, without = common;
    withReads.insert(withReads.end(), {"-i", bam, "--algo", "Python", script, "Algo", s.file("gc_reads.txt")});
    without.insert(without.end(), {"--algo", "Python", script, "Algo", s.file("gc.txt")});

    const Peak a = runMeasured(withReads, s.file("err_reads.txt"));
    ASSERT_EQ(0, a.status) << testutil::slurp(s.file("err_reads.txt"));
    const Peak b = runMeasured(without, s.file("err.txt"));
    ASSERT_EQ(0, b.status) << testutil::slurp(s.file("err.txt"));
    // The same answer either way; the script saw the whole contig.
    EXPECT_EQ(testutil::slurp(s.file("gc.txt")), testutil::slurp(s.file("gc_reads.txt")));
    EXPECT_EQ(0u, testutil::slurp(s.file("gc.txt")).find("chrS\t3000000\t"));

    // Holding all 900,000 reads took about 450 MB.  The reads' own cost is
    // the peak over the same run without them, which shares the interpreter,
    // the libraries and the thread stacks: those move with the machine's
    // load and say nothing about the reads, so no bound is set on the whole
    // peak.  Streaming, each of the two workers' read caches holds the slabs
    // of its window (a few) and keeps up to kSpareSlabs emptied ones for
    // reuse, resident or not as the timing of the run had it: that is the
    // most the reads may cost, about a tenth of holding them all.
    const long slabMiB = (long)(ReadArena::kSlabSize >> 20);
    const long allowedMiB = 2 * ((long)ReadArena::kSpareSlabs + 4) * slabMiB;
    const long withMiB = a.maxRssKiB / 1024, withoutMiB = b.maxRssKiB / 1024;
    RecordProperty("peak_with_reads_MiB", std::to_string(withMiB));
    RecordProperty("peak_without_reads_MiB", std::to_string(withoutMiB));
    EXPECT_LT(withMiB, withoutMiB + allowedMiB)
        << "peak with -i " << withMiB << " MiB, without " << withoutMiB << " MiB";
}

} // namespace
