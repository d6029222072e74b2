// The exit status of the driver binary, one per kind of fault, whichever
// algo meets the fault and whenever (the table of README.md, "Exit status"):
// 0 success, usage and help; 1 an option, input or output the run cannot
// use; 255 a run that fails once it has started.  Each failure is one
// "Error: " line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

// The status and standard error of a run: the check of expectStatus.
void expectRun(const testutil::SpawnResult& r, const std::string& what, int status, const std::string& says,
               bool oneFault = true)
{
    EXPECT_EQ(status, r.status) << what;
    if (status != 0 && oneFault) {
        // One "Error: " line per fault, and no line of getopt's own.
        EXPECT_EQ(r.err.find("Error: "), r.err.rfind("Error: ")) << what;
        EXPECT_EQ(r.err.find("invalid option -- "), std::string::npos) << what;
        EXPECT_EQ(r.err.find("unrecognized option"), std::string::npos) << what;
    }
    if (says.empty()) return;
    const size_t at = r.err.rfind(says);
    ASSERT_NE(at, std::string::npos) << "expected \"" << says << "\" in: " << what;
    if (status != 0) {
        // One line, led by "Error: ".
        const size_t lineStart = r.err.rfind('\n', at) == std::string::npos ? 0 : r.err.rfind('\n', at) + 1;
        EXPECT_EQ(r.err.compare(lineStart, 7, "Error: "), 0) << what;
    }
}

// Runs the driver; its status, its one "Error: " line containing `says`
// (without oneFault: a run that goes on past input faults tells each).
void expectStatus(const std::vector<std::string>& args, int status, const std::string& says, bool oneFault = true)
{
    const testutil::SpawnResult r = testutil::runDriver(args);
    expectRun(r, cmdline(args) + "\n" + r.err, status, says, oneFault);
}

// The same through `launcher`, a command that runs the command line after
// it (a write that fails part-way is also reported by each file it leaves
// unfinished: not one line).
void expectStatus(const std::vector<std::string>& args, int status, const std::string& says,
                  const std::vector<std::string>& launcher)
{
    std::vector<std::string> line = launcher;
    line.push_back(RAVELITH_DRIVER);
    line.insert(line.end(), args.begin(), args.end());
    const testutil::SpawnResult r = testutil::spawnProgram(launcher[0], line);
    expectRun(r, cmdline(args) + "\n" + r.err, status, says, false);
}

// The same with the environment changed: `set` entries NAME=VALUE added,
// the variables named in `unset` removed.
void expectStatusWith(const std::vector<std::string>& set, const std::vector<std::string>& unset,
                      const std::vector<std::string>& args, int status, const std::string& says)
{
    std::vector<std::string> env = set;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const std::string& u : unset) drop = drop || u == name;
        for (const std::string& s : set) drop = drop || s.substr(0, s.find('=')) == name;
        if (!drop) env.push_back(entry);
    }
    std::vector<std::string> all{"driver"};
    all.insert(all.end(), args.begin(), args.end());
    const testutil::SpawnResult r = testutil::spawnProgram(RAVELITH_DRIVER, all, &env);
    std::string shown;
    for (const std::string& s : set) shown += s + " ";
    expectRun(r, shown + cmdline(args) + "\n" + r.err, status, says);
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
        // A shard on a contig the reference lacks would write an empty shard.
        {{"-r", kRef, "-i", kTumor, "--shard", "chrZ", "--algo", "ReadWriter", "o.bam"},
         1,
         "The contigs in the shard list don't match the reference: contig chrZ is not in the reference"},
        {{"-r", kRef, "-i", kTumor, "--shard", "chrZ:1-100", "--algo", "ReadWriter", "o.bam"},
         1,
         "contig chrZ is not in the reference"},
        // An interval to the end of its contig is shown with the contig's end.
        {{"-r", kRef, "-i", kTumor, "--shard", "chrA:1-1000", "--shard", "chrB", "--algo", "ReadWriter", "o.bam"},
         1,
         "Discontinuity between shard chrA:1-1000 and chrB:1-60000"},
        {{"-r", kRef, "-i", kTumor, "--shard", "chrA:1-", "--shard", "chrM", "--algo", "ReadWriter", "o.bam"},
         1,
         "Discontinuity between shard chrA:1-120000 and chrM:1-5000"},
        {{"-r", kRef, "-i", kTumor, "--shard", "chrB:70001-", "--algo", "ReadWriter", "o.bam"},
         1,
         "Shard chrB:70001- lies past the end of contig chrB (60000 bases)"},
        // Numbers out of their option's range, with the range.
        {{"-r", kRef, "-i", kTumor, "--interval_padding", "-100", "--algo", "ReadWriter", "o.bam"},
         1,
         "Invalid interval_padding -100 (a whole number from 0 to 1073741823)"},
        {{"-r", kRef, "-i", kTumor, "--progress", "7", "--algo", "ReadWriter", "o.bam"},
         1,
         "Invalid progress 7 (a whole number from 0 to 2)"},
        {{"-r", kRef, "-i", kTumor, "--traverse_group_ref_len", "0", "--algo", "ReadWriter", "o.bam"},
         1,
         "Invalid traverse_group_ref_len 0 (a whole number from 1 to 2147483647)"},
        {{"-r", kRef, "-i", kTumor, "--traverse_group_ref_len", "-1", "--algo", "ReadWriter", "o.bam"},
         1,
         "Invalid traverse_group_ref_len -1 (a whole number from 1 to 2147483647)"},
        {{"-r", kRef, "-i", kTumor, "--cram_read_options", "decode_md=7", "--algo", "ReadWriter", "o.bam"},
         1,
         "Invalid cram_read_options decode_md=7 (decode_md takes 0 or 1)"},
        // An empty output name names no file.
        {{"-r", kRef, "-i", kTumor, "--algo", "ReadWriter", ""}, 1, "ReadWriter: missing output file"},
        {{"-r", kRef, "-i", kTumor, "--interval", "chrA:abc-def", "--algo", "ReadWriter", "o.bam"},
         1,
         "Failed to parse interval string chrA:abc-def"},
        // An unknown option is named in the one message, whatever the algo's
        // own wording; so is a driver option after --algo.
        {{"-r", kRef, "-i", kTumor, "--algo", "ReadWriter", "--bogus", "o.bam"},
         1,
         "ReadWriter: unknown option --bogus"},
        {{"-r", kRef, "-i", kTumor, "--algo", "WgsMetricsAlgo", "--bogus", "o.txt"},
         1,
         "WgsMetricsAlgo: invalid option? (unknown option --bogus)"},
        {{"-r", kRef, "-i", kTumor, "--algo", "GCBias", "--bogus", "o.txt"},
         1,
         "GCBias: invalid option ? (unknown option --bogus)"},
        {{"-r", kRef, "-i", kTumor, "--algo", "GCBias", "--summary"},
         1,
         "GCBias: invalid option ? (missing value for --summary)"},
        {{"-r", kRef, "-i", kTumor, "--algo", "ReadWriter", "-t", "2", "o.bam"},
         1,
         "ReadWriter: -t is a driver option: give --thread_count before the first --algo"},
        // The samples the reads have, for the algos that name one sample.
        {{"-r", kRef, "-i", kTumor, "--algo", "OrientationBias", "--tumor_sample", "TUMOUR", "o.txt"},
         1,
         "OrientationBias: sample name not found: TUMOUR. (samples present: \"TUMOR\")"},
        {{"-r", kRef, "-i", kTumor, "--algo", "ContaminationModel", "--tumor_sample", "TUMOUR", "-v",
          kExample + "population.vcf.gz", "o.tsv"},
         1,
         "ContaminationModel: Tumor sample name not found: TUMOUR. (samples present: \"TUMOR\")"},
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
    // A VCF without its index: the command that makes it, as for BAM and FASTA.
    const std::string noTbi = dir.file("known.vcf.gz");
    testutil::writeFile(noTbi, testutil::slurp(kExample + "known.vcf.gz"));
    expectStatus(withReads(kTumor, {"QualCal", "-k", noTbi, dir.file("recal.txt")}), 1,
                 "Failed to load index for " + noTbi + ": make it with tabix -p vcf " + noTbi);
    // A part given twice to a merge would be counted twice: refused, naming
    // both, before any output.
    const std::string part = dir.file("part.table");
    ASSERT_EQ(0, testutil::runDriver({"-t", "2", "-r", kRef, "-i", kTumor, "--shard", "chrM", "--shard", "NO_COOR",
                                      "--algo", "QualCal", "-k", kExample + "known.vcf.gz", part})
                     .status);
    expectStatus({"--algo", "QualCal", "--merge", dir.file("merged.table"), part, part}, 1,
                 "QualCal: Partial files " + part + " and " + part + " are one file: give each part once");
    EXPECT_FALSE(testutil::fileExists(dir.file("merged.table")));
    // A QualCal table that is none: one message with the reason and the line.
    const std::string badTable = dir.write("bad.table", "junk\n");
    expectStatus({"-r", kRef, "-i", kTumor, "-q", badTable, "--algo", "ReadWriter", dir.file("q.bam")}, 1,
                 "QualCal failed to load table file " + badTable + ": wrong format for quality table (line 1)");
    // A BED without target names for CNV: the file and its line.
    expectStatus({"-r", kRef, "-i", kTumor, "--algo", "CNV", "--target", kExample + "region.bed", "--create_coverage",
                  dir.file("counts.tsv")},
                 1, "CNV: line 1 of " + kExample + "region.bed has no target name (the 4th column of a BED file)");
    // A population VCF without the population's entries: nothing can be
    // estimated, and the message says why.
    expectStatus({"-r", kRef, "-i", kTumor, "--algo", "ContaminationAssessment", "--pop_vcf",
                  kExample + "population.vcf.gz", "--genotype_vcf", kExample + "known.vcf.gz", dir.file("c.txt")},
                 1,
                 " sites of population VCF " + kExample +
                     "population.vcf.gz where the reads are has an entry for population CEU in INFO "
                     "(CEU={A=0.3,G=0.7})");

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
                expectStatus(args, 1, "in FASTA file " + shortRef, false);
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
        // One line that says the folder is missing, whichever algo opens it.
        expectStatus(withReads(kTumor, a.args(missing)), 1,
                     "Error: " + std::string(a.name) + ": Failed to open file " + missing);
        expectStatus(withReads(kTumor, a.args(missing)), 1,
                     ": folder " + dir.file("no/such") + " is missing (No such file or directory)\n");
        if (!rootIgnoresModes) expectStatus(withReads(kTumor, a.args(readOnly + "/" + a.name)), 1, "Permission denied");
    }
    // An existing file the user may not write: kept, refused before any work.
    if (!rootIgnoresModes) {
        const std::string kept = dir.write("kept.bam", "earlier\n");
        ASSERT_EQ(0, chmod(kept.c_str(), 0444));
        expectStatus(withReads(kTumor, {"ReadWriter", kept}), 1,
                     "ReadWriter: Failed to open file " + kept + ": Permission denied");
        EXPECT_EQ("earlier\n", testutil::slurp(kept));
    }
    // Nothing was left in the folder that could not be written.
    EXPECT_TRUE(std::filesystem::is_empty(readOnly));
    // A folder where the output file would go.
    for (const char* name : {"ReadWriter", "AlignmentStat", "Zuvurerove", "TNfocus"})
        for (const AlgoLine& a : algoLines())
            if (std::string(a.name) == name) {
                SCOPED_TRACE(a.name);
                const std::vector<std::string> args = a.args(dir.file(std::string("d_") + a.name));
                ASSERT_EQ(0, mkdir(args.back().c_str(), 0700));
                expectStatus(withReads(kTumor, args), 1, args.back());
                expectStatus(withReads(kTumor, args), 1, "Is a directory");
            }
}

// Model files without their keys, and settings outside their range: one
// message, status 1, before any work.
TEST(ExitStatus, KeysAndSettingsTheRunCannotUse)
{
    testutil::TempDir dir("rv_exit_status");
    const std::string model = dir.write("m.model", "#h\nAAAA\n");
    const std::string out = dir.file("o.vcf.gz");
    expectStatusWith({}, {"RAVELITH_MODEL_KEY"},
                     {"-r", kRef, "--algo", "DNAModelApply", "-m", model, "-v", kExample + "known.vcf.gz", out}, 1,
                     "DNAModelApply: Failed to load model file " + model +
                         ": No model key configured: set RAVELITH_MODEL_KEY to the private key file");
    // Read-ahead distances are positions: 2^31 and more is no setting.
    for (const char* setting : {"RAVELITH_MIN_FILL_SIZE=2147483648", "MIN_FILL_SIZE=4294967295", "MIN_SKIP_DIST=-1",
                                "RAVELITH_CRAM_REF_CACHE_SIZE=12x"})
        expectStatusWith({setting}, {"RAVELITH_MIN_FILL_SIZE", "MIN_FILL_SIZE"},
                         withReads(kTumor, {"ReadWriter", dir.file("r.bam")}), 1, "is not a whole number from ");
    expectStatusWith({"MIN_FILL_SIZE=2147483647"}, {"RAVELITH_MIN_FILL_SIZE"},
                     withReads(kTumor, {"ReadWriter", dir.file("r.bam")}), 0, "");
    // Every other number setting: refused at start-up, whichever algo runs.
    const struct {
        const char* setting;
        const char* says;
    } settings[] = {
        {"VCF_MAX_LEN=12Q", "VCF_MAX_LEN=12Q is not a size from 1 to 2147483647"},
        {"RAVELITH_VCF_MAX_LEN=4G", "VCF_MAX_LEN=4G is not a size from 1 to 2147483647"},
        {"VCFCACHE_BLOCKSIZE=32", "VCFCACHE_BLOCKSIZE=32 is not a size from 64 to 2147483647"},
        {"VCFCACHE_MINSKIP=0", "VCFCACHE_MINSKIP=0 is not a size from 1 to 2147483647"},
        {"MAX_VCF_RECORD_SIZE=1Gx", "MAX_VCF_RECORD_SIZE=1Gx is not a size from 1 to 2147483647"},
        {"VCF_INDEX_TYPE=3", "VCF_INDEX_TYPE=3 is not a whole number from 1 to 2"},
        {"BAMCACHE_DUMPSTAT=yes", "BAMCACHE_DUMPSTAT=yes is not a whole number from"},
        {"cram_dumpstat=on", "cram_dumpstat=on is not a whole number from"},
        {"match_error_format_top=-1", "match_error_format_top=-1 is not a whole number from 0 to 2147483647"},
        {"RAVELITH_HTTP_TIMEOUT=0", "RAVELITH_HTTP_TIMEOUT=0 is not a number above 0 up to 86400"},
    };
    for (const auto& c : settings)
        expectStatusWith({c.setting}, {}, withReads(kTumor, {"ReadWriter", dir.file("r.bam")}), 1, c.says);
    // A setting is refused in every mode that reads it: the catalogue of
    // error messages reads match_error_format_top.
    expectStatusWith({"RAVELITH_MATCH_ERROR_FORMAT_TOP=abc"}, {}, {"--query_error_format"}, 1,
                     "match_error_format_top=abc is not a whole number from 0 to 2147483647");
    // Debug levels: read by the algos that trace, refused as they start.
    expectStatusWith({"dbgloc=chrA:1-100#x"}, {"RAVELITH_DBGLOC"},
                     withReads(kTumor, {"Zuvurerove", dir.file("z.vcf.gz")}), 1,
                     "dbgloc=chrA:1-100#x: the level x is not a whole number");
    expectStatusWith({"dbglevel=two"}, {"RAVELITH_DBGLEVEL"}, withReads(kTumor, {"Realigner", dir.file("re.bam")}), 1,
                     "dbglevel=two is not a whole number from 0 to 2147483647");
    // The version that cannot be written is a failed write.
    EXPECT_EQ(255, testutil::run(std::string(RAVELITH_DRIVER) + " --version >&- 2>/dev/null"));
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
    expectStatus(withReads(kTumor, {"ReadWriter", dir.file("big.cram")}), 255, "File too large", limited);
    // CRAM written in pieces, each under the limit, whose join is not (the
    // whole file is about 900 KB).
    expectStatus(withReads(kTumor, {"ReadWriter", dir.file("joined.cram")}), 255, "File too large",
                 {"/usr/bin/env", "--default-signal=XFSZ", "prlimit", "--fsize=800000"});
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}
