// The exit status of the driver binary, one per kind of fault, whichever
// algo meets the fault and whenever (the table of README.md, "Exit status"):
// 0 success, usage and help; 1 an option, input or output the run cannot
// use; 255 a run that fails once it has started.  Each failure is one
// "Error: " line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";
const std::string kRef = kExample + "ref.fa";
const std::string kTumor = kExample + "tumor.bam";

// An algo's command line after "--algo" with `out` as the name its outputs
// start with (sample TUMOR of tumor.bam).
struct AlgoLine {
    const char* name;
    std::function<std::vector<std::string>(const std::string& out)> args;
};

const std::vector<AlgoLine>& algoLines()
{
    static const std::vector<AlgoLine> lines = {
        {"ReadWriter",
         [](auto& o) {
             return std::vector<std::string>{"ReadWriter", o + ".bam"};
         }},
        {"Realigner",
         [](auto& o) {
             return std::vector<std::string>{"Realigner", o + ".bam"};
         }},
        {"RNASplitReadsAtJunction",
         [](auto& o) {
             return std::vector<std::string>{"RNASplitReadsAtJunction", "--reassign_mapq", "255:60", o + ".bam"};
         }},
        {"LocusCollector",
         [](auto& o) {
             return std::vector<std::string>{"LocusCollector", "--fun", "score_info", o + ".txt"};
         }},
        {"QualCal",
         [](auto& o) {
             return std::vector<std::string>{"QualCal", "-k", kExample + "known.vcf.gz", o + ".txt"};
         }},
        {"AlignmentStat",
         [](auto& o) {
             return std::vector<std::string>{"AlignmentStat", o + ".txt"};
         }},
        {"MeanQualityByCycle",
         [](auto& o) {
             return std::vector<std::string>{"MeanQualityByCycle", o + ".txt"};
         }},
        {"QualDistribution",
         [](auto& o) {
             return std::vector<std::string>{"QualDistribution", o + ".txt"};
         }},
        {"BaseDistributionByCycle",
         [](auto& o) {
             return std::vector<std::string>{"BaseDistributionByCycle", o + ".txt"};
         }},
        {"QualityYield",
         [](auto& o) {
             return std::vector<std::string>{"QualityYield", o + ".txt"};
         }},
        {"InsertSizeMetricAlgo",
         [](auto& o) {
             return std::vector<std::string>{"InsertSizeMetricAlgo", o + ".txt"};
         }},
        {"GCBias",
         [](auto& o) {
             return std::vector<std::string>{"GCBias", "--summary", o + ".sum", o + ".txt"};
         }},
        {"WgsMetricsAlgo",
         [](auto& o) {
             return std::vector<std::string>{"WgsMetricsAlgo", o + ".txt"};
         }},
        {"SequenceArtifactMetricsAlgo",
         [](auto& o) {
             return std::vector<std::string>{"SequenceArtifactMetricsAlgo", o};
         }},
        {"CoverageMetrics",
         [](auto& o) {
             return std::vector<std::string>{"CoverageMetrics", o};
         }},
        {"HsMetricAlgo",
         [](auto& o) {
             return std::vector<std::string>{"HsMetricAlgo", "--targets_list",        kExample + "region.bed",
                                             "--baits_list", kExample + "region.bed", o + ".txt"};
         }},
        {"Radizoriv",
         [](auto& o) {
             return std::vector<std::string>{"Radizoriv", o + ".vcf.gz"};
         }},
        {"Zuvurerove",
         [](auto& o) {
             return std::vector<std::string>{"Zuvurerove", o + ".vcf.gz"};
         }},
        {"DNAfocus",
         [](auto& o) {
             return std::vector<std::string>{"DNAfocus", o + ".vcf.gz"};
         }},
        {"DAver",
         [](auto& o) {
             return std::vector<std::string>{"DAver", "--tumor_sample", "TUMOR", o + ".vcf.gz"};
         }},
        {"VIzozeruvere2",
         [](auto& o) {
             return std::vector<std::string>{"VIzozeruvere2", "--tumor_sample", "TUMOR", o + ".vcf.gz"};
         }},
        {"DEdozirereva",
         [](auto& o) {
             return std::vector<std::string>{"DEdozirereva", "--tumor_sample", "TUMOR", o + ".vcf.gz"};
         }},
        {"TNfocus",
         [](auto& o) {
             return std::vector<std::string>{"TNfocus", "--tumor_sample", "TUMOR", o + ".vcf.gz"};
         }},
        {"OrientationBias",
         [](auto& o) {
             return std::vector<std::string>{"OrientationBias", "--tumor_sample", "TUMOR", o + ".txt"};
         }},
    };
    return lines;
}

std::vector<std::string> withReads(const std::string& bam, const std::vector<std::string>& algo)
{
    std::vector<std::string> a{"-t", "2", "-r", kRef, "-i", bam, "--algo"};
    a.insert(a.end(), algo.begin(), algo.end());
    return a;
}

std::string cmdline(const std::vector<std::string>& args)
{
    std::string line = "driver";
    for (const std::string& a : args) line += " " + a;
    return line;
}

// Runs the driver (through `launcher`, a command that runs the command line
// after it, when given); its status, and its last "Error: " line containing
// `says`.
void expectStatus(const std::vector<std::string>& args, int status, const std::string& says,
                  const std::vector<std::string>& launcher = {})
{
    std::vector<std::string> line = launcher;
    line.push_back(RAVELITH_DRIVER);
    line.insert(line.end(), args.begin(), args.end());
    const testutil::SpawnResult r =
        launcher.empty() ? testutil::runDriver(args) : testutil::spawnProgram(launcher[0], line);
    const std::string what = cmdline(args) + "\n" + r.err;
    EXPECT_EQ(status, r.status) << what;
    if (says.empty()) return;
    const size_t at = r.err.rfind(says);
    ASSERT_NE(at, std::string::npos) << "expected \"" << says << "\" in: " << what;
    if (status != 0) {
        // One line, led by "Error: ".
        const size_t lineStart = r.err.rfind('\n', at) == std::string::npos ? 0 : r.err.rfind('\n', at) + 1;
        EXPECT_EQ(r.err.compare(lineStart, 7, "Error: "), 0) << what;
    }
}

} // namespace

// The status of the requests that end before any work, and of options the
// run cannot use.
TEST(ExitStatus, UsageHelpAndOptions)
{
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{}, 0, "Usage: "},
        {{"--help"}, 0, "Usage: "},
        {{"--version"}, 0, ""},
        {{"--query_error_format"}, 0, ""},
        {{"--help", "algo"}, 0, "Available algos"},
        {{"--help", "algo", "Zuvurerove"}, 0, "Usage for Zuvurerove"},
        {{"-h", "--algo", "ReadWriter"}, 0, "Usage for ReadWriter"},
        // A help request with a name that is not there fails.
        {{"--help", "algo", "Nonexistent"}, 1, "Unknown algo Nonexistent"},
        {{"--help", "algo", "Zuvurerove", "Nonexistent"}, 1, "Unknown algo Nonexistent"},
        {{"-h", "--algo", "Nonexistent"}, 1, "Unknown algo Nonexistent"},
        {{"--help", "read_filter", "Nope"}, 1, "Unknown ReadFilter Nope"},
        {{"--help", "nope"}, 1, "Unknown --help nope"},
        // Options.
        {{"-t", "four", "--algo", "ReadWriter", "o.bam"}, 1, "Invalid thread count four"},
        {{"--bogus", "--algo", "ReadWriter", "o.bam"}, 1, "Unknown option --bogus"},
        {{"-i", kTumor}, 1, "Please specify at least one algo."},
        {{"-r", kRef, "-i", kTumor, "--algo", "Zuvurerov", "o.vcf"}, 1, "Unknown algo Zuvurerov"},
        {{"-r", kRef, "-i", kTumor, "--algo"}, 1, "Missing algo name"},
        {{"-r", kRef, "-i", kTumor, "--algo", "ReadWriter"}, 1, "ReadWriter: missing output file"},
        {{"-r", kRef, "-i", kTumor, "--algo", "Zuvurerove", "--no_such", "o.vcf"}, 1, "Zuvurerove: unknown option"},
        // A driver option among an algo's options says where it belongs.
        {{"-r", kRef, "-i", kTumor, "--algo", "TNfocus", "--temp_dir", "/tmp", "o.vcf"},
         1,
         "TNfocus: --temp_dir is a driver option: give --temp_dir before the first --algo"},
        {{"-r", kRef, "-i", kTumor, "--algo", "Zuvurerove", "-t", "2", "o.vcf"},
         1,
         "Zuvurerove: -t is a driver option: give --thread_count before the first --algo"},
        // A sample the reads do not have: the samples they have are named.
        {{"-r", kRef, "-i", kTumor, "--algo", "TNfocus", "--tumor_sample", "TUMOUR", "o.vcf"},
         1,
         "TNfocus: tumor sample SM tag \"TUMOUR\" is not present in the bam file (samples present: \"TUMOR\")"},
        {{"-r", kRef, "-i", kTumor, "--algo", "DAver", "--tumor_sample", "TUMOUR", "o.vcf"},
         1,
         "(samples present: \"TUMOR\")"},
        // A number option given an output name is refused, not swallowed.
        {{"-r", kRef, "-i", kTumor, "--algo", "DEdozirereva", "--tumor_sample", "TUMOR", "--clip_by_minbq", "o.vcf"},
         1,
         "invalid clip_by_minbq value o.vcf"},
        {{"-r", kRef, "-i", kTumor, "--interval", "chrQ:1-100", "--algo", "ReadWriter", "o.bam"},
         1,
         "The contigs in the interval list don't match the reference: contig chrQ is not in the reference"},
    };
    for (const auto& c : cases) expectStatus(c.args, c.status, c.says);
    // A warning is no error: it leads with "Warning: " and the run goes on.
    testutil::TempDir dir("rv_exit_status");
    const testutil::SpawnResult r =
        testutil::runDriver({"-r", kRef, "-i", kTumor, "--interval", "chrA:1-2000", "--algo", "TNfocus",
                             "--tumor_sample", "TUMOR", "--MinMutLen", "3", dir.file("w.vcf.gz")});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(r.err.find("\nWarning: TNfocus: option --MinMutLen is accepted but not used\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Error: "), std::string::npos) << r.err;
}

// Inputs the run cannot use: status 1 with one message, for every algo that
// reads them, whenever the fault is met (at set-up or during the pass).
TEST(ExitStatus, InputsTheRunCannotUse)
{
    testutil::TempDir dir("rv_exit_status");
    // Half of the tumor's reads: the index still points past the end.
    const std::string truncated = dir.file("truncated.bam");
    {
        const std::string data = testutil::slurp(kTumor);
        testutil::writeFile(truncated, data.substr(0, data.size() / 2));
        testutil::writeFile(truncated + ".bai", testutil::slurp(kTumor + ".bai"));
    }
    const std::string noIndex = dir.file("noindex.bam");
    testutil::writeFile(noIndex, testutil::slurp(kTumor));
    const std::string noFai = dir.file("nofai.fa");
    testutil::writeFile(noFai, testutil::slurp(kRef));

    for (const AlgoLine& a : algoLines()) {
        SCOPED_TRACE(a.name);
        expectStatus(withReads(truncated, a.args(dir.file(std::string("t_") + a.name))), 1,
                     "Failed to read " + truncated + ": corrupted or truncated");
    }
    expectStatus(withReads(noIndex, algoLines()[0].args(dir.file("n"))), 1,
                 "Failed to load index file " + noIndex + ".bai, No such file or directory (also looked for " +
                     dir.file("noindex.bai") + "): make it with samtools index " + noIndex);
    expectStatus({"-r", noFai, "-i", kTumor, "--algo", "ReadWriter", dir.file("f.bam")}, 1,
                 "Failed to find FASTA index file for " + noFai + " (make it with: samtools faidx " + noFai + ")");

    // A reference shorter than its index: the fetches that fail are told and
    // the run, which cannot have complete results, keeps no output, whether
    // the algo stops at the failed fetch or goes on without the bases.
    const std::string shortRef = dir.file("short.fa");
    testutil::writeFile(shortRef, testutil::slurp(kRef).substr(0, 50000));
    testutil::writeFile(shortRef + ".fai", testutil::slurp(kRef + ".fai"));
    for (const char* name : {"Zuvurerove", "DEdozirereva", "WgsMetricsAlgo"})
        for (const AlgoLine& a : algoLines())
            if (std::string(a.name) == name) {
                SCOPED_TRACE(a.name);
                const std::string out = dir.file(std::string("s_") + a.name);
                std::vector<std::string> args = {"-t", "2", "-r", shortRef, "-i", kTumor, "--algo"};
                const std::vector<std::string> tail = a.args(out);
                args.insert(args.end(), tail.begin(), tail.end());
                expectStatus(args, 1, "Failed to seek to contig chrB:0 in FASTA file " + shortRef);
                EXPECT_FALSE(testutil::fileExists(tail.back())) << tail.back();
            }

    // Reads of a read group the header does not declare.
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    const std::string undeclared = dir.file("undeclared.bam");
    ASSERT_EQ(0, testutil::run("samtools view -h " + kTumor + " | sed 's/RG:Z:tu/RG:Z:zz/' | samtools view -b -o " +
                               undeclared + " - && samtools index " + undeclared));
    for (const char* name : {"ReadWriter", "AlignmentStat", "Zuvurerove", "TNfocus"})
        for (const AlgoLine& a : algoLines())
            if (std::string(a.name) == name) {
                SCOPED_TRACE(a.name);
                expectStatus(withReads(undeclared, a.args(dir.file(std::string("u_") + a.name))), 1,
                             "has a readgroup zz not present in the BAM header");
            }
}

// An output the run cannot make where it is named: status 1 before any
// work, naming the file and the reason, for every algo.
TEST(ExitStatus, OutputsTheRunCannotMake)
{
    testutil::TempDir dir("rv_exit_status");
    const std::string readOnly = dir.file("ro");
    ASSERT_EQ(0, mkdir(readOnly.c_str(), 0500));
    const bool rootIgnoresModes = access(readOnly.c_str(), W_OK) == 0;
    for (const AlgoLine& a : algoLines()) {
        SCOPED_TRACE(a.name);
        const std::string missing = dir.file("no/such/") + a.name;
        expectStatus(withReads(kTumor, a.args(missing)), 1, missing);
        expectStatus(withReads(kTumor, a.args(missing)), 1, "No such file or directory");
        if (!rootIgnoresModes) expectStatus(withReads(kTumor, a.args(readOnly + "/" + a.name)), 1, "Permission denied");
    }
    // Nothing was left in the folder that could not be written.
    EXPECT_TRUE(std::filesystem::is_empty(readOnly));
}

// A run that fails once it has started (a write to a full device, past the
// file size limit): status 255.  The limit's signal is as a fresh login has
// it (env resets it, whatever this test inherited): the driver reports the
// failed write instead of being ended by the signal, and leaves nothing.
TEST(ExitStatus, FailuresDuringTheRun)
{
    expectStatus(withReads(kTumor, {"ReadWriter", "/dev/full"}), 255, "/dev/full");
    expectStatus(withReads(kTumor, {"AlignmentStat", "/dev/full"}), 255, "/dev/full");
    testutil::TempDir dir("rv_exit_status");
    const std::vector<std::string> limited = {"/usr/bin/env", "--default-signal=XFSZ", "prlimit", "--fsize=65536"};
    expectStatus(withReads(kTumor, {"ReadWriter", dir.file("big.bam")}), 255, "File too large", limited);
    expectStatus(withReads(kTumor, {"Zuvurerove", "--emit_mode", "gvcf", dir.file("big.g.vcf")}), 255, "File too large",
                 limited);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}
