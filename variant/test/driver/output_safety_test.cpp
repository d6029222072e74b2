// Whole runs of the driver against the files they must never destroy: an
// output that names an input is refused before anything is written, a device
// node given as output is streamed to or refused and never replaced, and a
// run that fails leaves no output under a final name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace {

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

// The example inputs copied into a directory of the test's own, so that a
// run that did destroy one would not damage the repository.
class OutputSafety : public testutil::TempDirTest {
protected:
    void SetUp() override
    {
        for (const char* f : {"ref.fa", "ref.fa.fai", "germline.bam", "germline.bam.bai", "known.vcf.gz",
                              "known.vcf.gz.tbi", "truth.vcf.gz", "truth.vcf.gz.tbi", "region.bed"})
            ASSERT_EQ(0,
                      testutil::run("cp " + testutil::shellQuote(kExample + f) + " " + testutil::shellQuote(path(f))));
    }
    std::string listing() const { return testutil::capture("ls -A " + testutil::shellQuote(tmp_.path)); }
    std::string ref() const { return path("ref.fa"); }
    std::string bam() const { return path("germline.bam"); }
    std::string known() const { return path("known.vcf.gz"); }
};

// Each writing algo with an output set to one of its inputs: refused with one
// message naming both, the input unchanged, nothing left behind.
TEST_F(OutputSafety, OutputOverInputRefused)
{
    const std::string bed = path("region.bed"), truth = path("truth.vcf.gz");
    // The copy-number inputs (a tangent-normal table and a segment file
    // named as the algo's own ".seg" output), and a recalibration table.
    const std::string tangent = tmp_.write("tn.tsv", "contig\tstart\tstop\tname\tNO\tTU\n"
                                                     "chrA\t1001\t5000\tA\t1\t1.1\n");
    const std::string segments = tmp_.write("cnv.seg", "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean"
                                                       "\tSegment_Call\nTU\tchrA\t1001\t5000\t1\t1.000000\t0\n");
    const std::string table = tmp_.write("before.table", "#:GATKReport.v1.1:5\n");
    // An interval list named as a table CoverageMetrics names after its output.
    const std::string tableBed = path("cov.sample_interval_summary");
    ASSERT_EQ(0, testutil::run("cp " + testutil::shellQuote(bed) + " " + testutil::shellQuote(tableBed)));
    // A read-count table named as the tangent-normalised values CNV names
    // after its output.
    const std::string countsTn = tmp_.write("call.tn.tsv", "contig\tstart\tstop\tname\tTU\nchrA\t1001\t5000\tA\t7\n");
    const std::vector<std::string> varcal = {
        "-r",         ref(), "--algo",           "VarCal",          "--vcf",        known(),
        "--resource", truth, "--resource_param", "t,training=true", "--annotation", "QD"};
    auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
        a.insert(a.end(), more);
        return a;
    };
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {"ReadWriter over its reads", {"-r", ref(), "-i", bam(), "--algo", "ReadWriter", bam()}, bam()},
        {"ReadWriter over the interval file",
         {"-r", ref(), "-i", bam(), "--interval", bed, "--algo", "ReadWriter", bed},
         bed},
        {"Zuvurerove over -d", {"-r", ref(), "-i", bam(), "--algo", "Zuvurerove", "-d", known(), known()}, known()},
        {"Zuvurerove over --given",
         {"-r", ref(), "-i", bam(), "--algo", "Zuvurerove", "--given", known(), known()},
         known()},
        {"Radizoriv over --given",
         {"-r", ref(), "-i", bam(), "--algo", "Radizoriv", "--given", known(), known()},
         known()},
        {"QualCal over -k", {"-r", ref(), "-i", bam(), "--algo", "QualCal", "-k", known(), known()}, known()},
        {"VarCal recal over --vcf", with(varcal, {"--tranches_file", path("x.tranches"), known()}), known()},
        {"VarCal tranches over --vcf", with(varcal, {"--tranches_file", known(), path("o.vcf")}), known()},
        {"VarCal plot over --resource",
         with(varcal, {"--tranches_file", path("x.tranches"), "--plot_file", truth, path("o.vcf")}), truth},
        {"ContaminationAssessment over --pop_vcf",
         {"-r", ref(), "-i", bam(), "--algo", "ContaminationAssessment", "--pop_vcf", known(), "--genotype_vcf", truth,
          known()},
         known()},
        {"ContaminationAssessment over --genotype_vcf",
         {"-r", ref(), "-i", bam(), "--algo", "ContaminationAssessment", "--pop_vcf", known(), "--genotype_vcf", truth,
          truth},
         truth},
        {"CNV panel over its target list",
         {"-r", ref(), "-i", bam(), "--algo", "CNV", "--target", bed, "--create_pon", bed},
         bed},
        {"Razed over --score_info",
         {"-r", ref(), "-i", bam(), "--algo", "Razed", "--score_info", known(), known()},
         known()},
        {"one algo's output over another's input",
         {"-r", ref(), "-i", bam(), "--algo", "QualCal", "-k", known(), path("t.table"), "--algo", "Zuvurerove",
          known()},
         known()},
        {"merge over its part", {"--algo", "Radizoriv", "--merge", known(), known()}, known()},
        {"ZIVAvever over -d", {"-r", ref(), "--algo", "ZIVAvever", "-v", known(), "-d", truth, truth}, truth},
        {"TNcnv segments over --cnv",
         {"-r", ref(), "--interval", bed, "--algo", "TNcnv", "--tumor_sample", "TU", "--normal_sample", "NO",
          "--tan_normal", tangent, "--cnv", segments, path("cnv")},
         segments},
        {"QualCal plot over --before", {"--algo", "QualCal", "--plot", "--before", table, table}, table},
        {"CoverageMetrics table named after its output over --interval",
         {"-r", ref(), "-i", bam(), "--interval", tableBed, "--algo", "CoverageMetrics", path("cov")},
         tableBed},
        {"CNV tangent normals named after its output over --coverage",
         {"-r", ref(), "--algo", "CNV", "--coverage", countsTn, "--pon", bed, path("call")},
         countsTn},
    };
    const std::string before = listing();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string content = testutil::slurp(c.input);
        ASSERT_FALSE(content.empty());
        const auto r = testutil::runDriver(c.args);
        EXPECT_EQ(1, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("Output file " + c.input + " is also an input")) << r.err;
        EXPECT_EQ(content, testutil::slurp(c.input));
        EXPECT_EQ(before, listing());
    }
}

// A device node as output: streamed where the format streams (the node gets
// the bytes and stays a device, no index is put beside it), refused where the
// format needs a regular file; a device that refuses the bytes (the full
// device) fails the run, and the node stays.
TEST_F(OutputSafety, DeviceOutputStreamedOrRefused)
{
    const std::string null = path("null"), full = path("full"), nullDb = path("null.db");
    if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0 ||
        mknod(nullDb.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "mknod not permitted";
    const std::string score = path("score.txt.gz");
    const auto collected = testutil::runDriver({"-r", ref(), "-i", bam(), "--algo", "LocusCollector", score});
    ASSERT_EQ(0, collected.status) << collected.err;
    const std::vector<std::string> razed = {
        "-r", ref(), "-i", bam(), "--algo", "Razed", "--score_info", score, "--output_dup_read_name", "--rmdup"};
    auto with = [](std::vector<std::string> a, const std::string& more) {
        a.push_back(more);
        return a;
    };
    const std::string before = listing();
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool succeeds;
    } cases[] = {
        {"BAM streamed", {"-r", ref(), "-i", bam(), "--algo", "ReadWriter", null}, true},
        {"VCF streamed",
         {"-r", ref(), "-i", bam(), "--interval", "chrA:1000-3000", "--algo", "Zuvurerove", null},
         true},
        {"text table streamed", {"-r", ref(), "-i", bam(), "--algo", "QualCal", "-k", known(), null}, true},
        {"panel refused",
         {"-r", ref(), "-i", bam(), "--algo", "CNV", "--target", path("region.bed"), "--create_pon", null},
         false},
        {"name list streamed", with(razed, null), true},
        {"name database refused", with(razed, nullDb), false},
        {"BAM to a full device", {"-r", ref(), "-i", bam(), "--algo", "ReadWriter", full}, false},
        {"VCF to a full device",
         {"-r", ref(), "-i", bam(), "--interval", "chrA:1000-3000", "--algo", "Zuvurerove", full},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = testutil::runDriver(c.args);
        if (c.succeeds)
            EXPECT_EQ(0, r.status) << r.err;
        else
            EXPECT_NE(0, r.status) << r.err;
        for (const auto& [node, minor] : {std::pair{null, 3u}, std::pair{full, 7u}, std::pair{nullDb, 3u}}) {
            struct stat st;
            ASSERT_EQ(0, lstat(node.c_str(), &st));
            EXPECT_TRUE(S_ISCHR(st.st_mode));
            EXPECT_EQ(makedev(1, minor), st.st_rdev);
        }
        EXPECT_EQ(before, listing());
    }
}

// A run that fails for the file size limit leaves no output under a final
// name (neither the one that failed nor another algo's complete one) and no
// temporary file; an earlier file of the name stays as it was.
TEST_F(OutputSafety, RunOverFileSizeLimitLeavesNothing)
{
    testutil::writeFile(path("out.bam"), "earlier run\n");
    const std::string before = listing();
    std::string err;
    const std::string cmd = testutil::shellQuote(RAVELITH_DRIVER) + " -r " + testutil::shellQuote(ref()) + " -i " +
                            testutil::shellQuote(bam()) + " -t 2 --algo Zuvurerove " +
                            testutil::shellQuote(path("calls.vcf.gz")) + " --algo ReadWriter " +
                            testutil::shellQuote(path("out.bam"));
    // The limit signal ignored: the write fails and the driver reports it.
    // Several runs: the engines torn down after the failure once waited for
    // tasks still queued on the pool, and the run hung in about half the
    // runs.
    for (int run = 0; run < 5; ++run) {
        const int status = testutil::runTimeLimited("trap '' XFSZ; ulimit -f 256;", cmd, 60, path("err.txt"), &err);
        EXPECT_NE(0, status) << err;
        EXPECT_NE(128, status) << err;
        ::unlink(path("err.txt").c_str());
        EXPECT_EQ("earlier run\n", testutil::slurp(path("out.bam")));
        EXPECT_EQ(before, listing());
    }
    // The signal as a fresh login has it (reset by env, whatever the shell
    // inherited): the same failed write, the reason told and status 255,
    // rather than the run killed by the signal with its files left.
    const int status =
        testutil::runTimeLimited("ulimit -f 256; env --default-signal=XFSZ", cmd, 60, path("err.txt"), &err);
    EXPECT_EQ(255, status) << err;
    EXPECT_NE(std::string::npos, err.find("File too large")) << err;
    ::unlink(path("err.txt").c_str());
    EXPECT_EQ("earlier run\n", testutil::slurp(path("out.bam")));
    EXPECT_EQ(before, listing());
}

// A gVCF run whose writes fail at the file size limit, many pieces in
// flight, ends with one error line naming the file that failed and why,
// status 255 and nothing left in its temporary folder or beside its output.
// Runs are repeated: workers went on opening piece files through the
// output's writer after the failure had given it up, and the run crashed in
// about half the runs, its piece files left.  A piece too large for the
// limit names the piece file itself.
TEST_F(OutputSafety, GvcfPiecesOverFileSizeLimitFailCleanly)
{
    const std::string base = path("tmpbase");
    ASSERT_EQ(0, ::mkdir(base.c_str(), 0700));
    const std::string before = listing();
    const struct {
        const char* what;
        const char* traverse;
        const char* failing; // what the error line names
    } cases[] = {
        {"the output", "5000/1000", "Zuvurerove: Failed to write to file "},
        {"a piece file", "1000000/1000", "Zuvurerove: Failed to write temp file "},
    };
    for (const auto& c : cases)
        for (const char* threads : {"1", "3"}) {
            SCOPED_TRACE(std::string(c.what) + ", -t " + threads);
            const std::string cmd = testutil::shellQuote(RAVELITH_DRIVER) + " -t " + threads + " -r " +
                                    testutil::shellQuote(ref()) + " -i " + testutil::shellQuote(bam()) +
                                    " --temp_dir " + testutil::shellQuote(base) + " --traverse_param " + c.traverse +
                                    " --algo Zuvurerove --emit_mode gvcf " + testutil::shellQuote(path("out.g.vcf.gz"));
            for (int run = 0; run < 4; ++run) {
                std::string err;
                const int status =
                    testutil::runTimeLimited("trap '' XFSZ; ulimit -f 50;", cmd, 60, path("err.txt"), &err);
                ::unlink(path("err.txt").c_str());
                EXPECT_EQ(255, status) << err;
                std::vector<std::string> errors;
                for (const std::string& line : testutil::lines(err))
                    if (line.rfind("Error:", 0) == 0) errors.push_back(line);
                ASSERT_EQ(1u, errors.size()) << err;
                EXPECT_NE(std::string::npos, errors[0].find(c.failing)) << errors[0];
                EXPECT_NE(std::string::npos, errors[0].find("File too large")) << errors[0];
                EXPECT_EQ("", testutil::capture("ls -A " + testutil::shellQuote(base)));
                EXPECT_EQ(before, listing());
                testutil::run("rm -rf " + testutil::shellQuote(base) + "/*");
            }
        }
}

// TNfocus writing its haplotypes, the write failing at the file size limit
// while its structural-variant evidence is being sorted beside the output:
// nothing is left, the sorter's own files neither.
TEST_F(OutputSafety, SomaticHaplotypesOverFileSizeLimitLeaveNothing)
{
    for (const char* f : {"tumor.bam", "tumor.bam.bai"})
        ASSERT_EQ(0, testutil::run("cp " + testutil::shellQuote(kExample + f) + " " + testutil::shellQuote(path(f))));
    const std::string before = listing();
    // Small pieces: the merged haplotypes are the first file too large.
    const std::string cmd = testutil::shellQuote(RAVELITH_DRIVER) + " -t 2 --traverse_param 20000/1000 -r " +
                            testutil::shellQuote(ref()) + " -i " + testutil::shellQuote(path("tumor.bam")) + " -i " +
                            testutil::shellQuote(bam()) +
                            " --algo TNfocus --tumor_sample TUMOR --normal_sample EX3 --bam_output " +
                            testutil::shellQuote(path("hap.bam")) + " " + testutil::shellQuote(path("out.vcf.gz"));
    for (const char* limit : {"60", "180"}) {
        SCOPED_TRACE(std::string("ulimit -f ") + limit);
        std::string err;
        const int status = testutil::runTimeLimited(std::string("trap '' XFSZ; ulimit -f ") + limit + ";", cmd, 120,
                                                    path("err.txt"), &err);
        ::unlink(path("err.txt").c_str());
        EXPECT_EQ(255, status) << err;
        EXPECT_NE(std::string::npos, err.find(".hap.bam: File too large")) << err;
        EXPECT_EQ(before, listing());
        testutil::run("cd " + testutil::shellQuote(tmp_.path) + " && rm -f hap.bam* out.vcf.gz*");
    }
}

// A run short of file descriptors (a low open-file limit) fails with one
// error line and leaves no job folder behind: the clean-up of a run that
// failed for want of descriptors once could not open its private folder and
// left it in place.
TEST_F(OutputSafety, RunShortOfDescriptorsLeavesNoJobFolder)
{
    const std::string base = path("tmpbase");
    ASSERT_EQ(0, ::mkdir(base.c_str(), 0700));
    const std::string before = listing();
    std::vector<std::string> args = {RAVELITH_DRIVER,
                                     "-t",
                                     "2",
                                     "-r",
                                     ref(),
                                     "-i",
                                     bam(),
                                     "--temp_dir",
                                     base,
                                     "--traverse_param",
                                     "5000/1000",
                                     "--algo",
                                     "Zuvurerove",
                                     "--emit_mode",
                                     "gvcf",
                                     path("out.g.vcf.gz")};
    const std::string errPath = path("err.txt");
    int failed = 0;
    for (int limit : {8, 9, 10})
        for (int run = 0; run < 4; ++run) {
            SCOPED_TRACE("open-file limit " + std::to_string(limit));
            // Started directly with only the standard streams open, so that
            // the limit counts the driver's own descriptors.
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
                const int null = ::open("/dev/null", O_RDWR);
                if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0) _exit(126);
                ::close_range(3, ~0u, 0);
                const struct rlimit l = {rlim_t(limit), rlim_t(limit)};
                if (setrlimit(RLIMIT_NOFILE, &l) != 0) _exit(126);
                std::vector<char*> argv;
                for (std::string& a : args) argv.push_back(a.data());
                argv.push_back(nullptr);
                execv(RAVELITH_DRIVER, argv.data());
                _exit(127);
            }
            int wstatus = 0;
            ASSERT_EQ(pid, waitpid(pid, &wstatus, 0));
            const std::string err = testutil::slurp(errPath);
            ::unlink(errPath.c_str());
            ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus << " " << err;
            const int status = WEXITSTATUS(wstatus);
            EXPECT_TRUE(status == 0 || status == 255) << status << " " << err;
            if (status != 0) {
                ++failed;
                int errors = 0;
                for (const std::string& line : testutil::lines(err)) errors += line.rfind("Error:", 0) == 0;
                EXPECT_EQ(1, errors) << err;
                EXPECT_NE(std::string::npos, err.find("Too many open files")) << err;
                EXPECT_EQ(before, listing());
            }
            EXPECT_EQ("", testutil::capture("ls -A " + testutil::shellQuote(base)));
            testutil::run("rm -rf " + testutil::shellQuote(base) + "/* " + testutil::shellQuote(path("out.g.vcf.gz")) +
                          "*");
        }
    EXPECT_GT(failed, 0) << "no run met the limit";
}

// A run ended by SIGINT, SIGTERM or SIGHUP while its outputs are in
// progress removes their hidden temporary files and ends by that signal; an
// earlier file of an output's name, and the pipe it streams to, stay.  The
// run is held in its set-up: its second output is a pipe nobody reads, whose
// open waits after the first output has been begun.
TEST_F(OutputSafety, SignalledRunRemovesItsTemporaryFiles)
{
    const std::string fifo = path("stream.bam");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string calls = path("calls.vcf.gz");
    testutil::writeFile(calls, "earlier run\n");
    const std::string before = listing();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string err = path("err.txt");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The signals as a fresh login would have them, whatever this
            // test inherited (a background job ignores SIGINT).
            for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl(RAVELITH_DRIVER, RAVELITH_DRIVER, "-r", ref().c_str(), "-i", bam().c_str(), "--algo", "Zuvurerove",
                  calls.c_str(), "--algo", "ReadWriter", fifo.c_str(), (char*)nullptr);
            _exit(127);
        }
        // Waits for the first output's temporary file (a hidden name).
        bool begun = false;
        for (int i = 0; i < 1200 && !begun; ++i) {
            for (const std::string& name : testutil::lines(listing()))
                if (name.size() > 1 && name[0] == '.' && name.find("calls.vcf.gz") != std::string::npos) begun = true;
            if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(begun) << testutil::slurp(err);
        ASSERT_EQ(0, kill(pid, sig));
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << " " << testutil::slurp(err);
        ::unlink(err.c_str());
        EXPECT_EQ("earlier run\n", testutil::slurp(calls));
        EXPECT_EQ(before, listing());
    }
}

// A run ended by SIGINT, SIGTERM or SIGHUP in the middle of its pass (its
// engines writing piece files, its callers intermediate files): nothing is
// left beside its outputs, with or without a temporary directory, and the
// temporary directory keeps no job folder.  A file of the user's named as a
// piece file once was stays.
TEST_F(OutputSafety, SignalMidwayLeavesNothingBehind)
{
    const std::string base = path("tmpbase");
    ASSERT_EQ(0, ::mkdir(base.c_str(), 0700));
    testutil::writeFile(path("s.bam_0"), "mine\n");
    const std::string tumor = path("tumor.bam");
    for (const char* f : {"tumor.bam", "tumor.bam.bai"})
        ASSERT_EQ(0, testutil::run("cp " + testutil::shellQuote(kExample + f) + " " + testutil::shellQuote(path(f))));
    const std::string before = listing();
    const std::vector<std::string> common = {"-t", "2", "--traverse_param", "5000/100", "-r", ref()};
    const struct {
        const char* what;
        std::vector<std::string> args;
    } runs[] = {
        {"read and gVCF pieces",
         {"-i", bam(), "--algo", "ReadWriter", path("s.bam"), "--algo", "Zuvurerove", "--emit_mode", "gvcf",
          path("s.g.vcf.gz")}},
        {"somatic callers' intermediate files",
         {"-i", tumor, "-i", bam(), "--algo", "TNfocus", "--tumor_sample", "TUMOR", "--normal_sample", "EX3",
          path("tnfocus.vcf.gz"), "--algo", "VIzozeruvere2", "--tumor_sample", "TUMOR", "--normal_sample", "EX3",
          path("vizozeruvere2.vcf.gz")}},
    };
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    int nth = 0;
    for (const auto& r : runs)
        for (const bool tempDir : {false, true}) {
            const int sig = signals[nth++ % 3];
            SCOPED_TRACE(std::string(r.what) + (tempDir ? " with a temporary directory, " : ", ") + strsignal(sig));
            std::vector<std::string> args = common;
            if (tempDir) args.insert(args.end(), {"--temp_dir", base});
            args.insert(args.end(), r.args.begin(), r.args.end());
            const std::string err = path("err.txt");
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
                const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd >= 0) {
                    dup2(fd, 1);
                    dup2(fd, 2);
                }
                std::vector<char*> argv{const_cast<char*>(RAVELITH_DRIVER)};
                for (std::string& a : args) argv.push_back(a.data());
                argv.push_back(nullptr);
                execv(RAVELITH_DRIVER, argv.data());
                _exit(127);
            }
            // Waits until files of the pass are there: in the job folder, or
            // beside the outputs (not only their hidden staged files).
            const std::string look = tempDir ? "find " + testutil::shellQuote(base) + " -mindepth 2 -type f | head -1"
                                             : "ls -A " + testutil::shellQuote(tmp_.path);
            bool begun = false;
            for (int i = 0; i < 4000 && !begun; ++i) {
                if (tempDir) {
                    begun = !testutil::capture(look).empty();
                } else {
                    for (const std::string& name : testutil::lines(testutil::capture(look)))
                        if (name != "err.txt" && name[0] != '.' && before.find(name + "\n") == std::string::npos &&
                            before.find("\n" + name + "\n") == std::string::npos)
                            begun = true;
                }
                if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_TRUE(begun) << testutil::slurp(err);
            ASSERT_EQ(0, kill(pid, sig));
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << " " << testutil::slurp(err);
            ::unlink(err.c_str());
            EXPECT_EQ(before, listing());
            EXPECT_EQ("", testutil::capture("ls -A " + testutil::shellQuote(base)));
            EXPECT_EQ("mine\n", testutil::slurp(path("s.bam_0")));
            // The next case starts clean whatever this one left.
            testutil::run("rm -rf " + testutil::shellQuote(base) + "/*");
            for (const std::string& name : testutil::lines(listing()))
                if (before.find(name + "\n") != 0 && before.find("\n" + name + "\n") == std::string::npos)
                    testutil::run("rm -rf " + testutil::shellQuote(path(name)));
            testutil::writeFile(path("s.bam_0"), "mine\n");
        }
}

} // namespace
