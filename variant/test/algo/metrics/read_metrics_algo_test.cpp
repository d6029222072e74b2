// The metrics algos run by the driver: command lines and their refusals, the
// metrics file layout, every read counted once whatever the pieces and steps,
// identical bodies at any thread count, and failures that must not pass as
// success.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// Read in place by every test here; each test's outputs go under its own temporary directory
// through path().
const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

// The file without its first (command-line) line.
std::string body(const std::string& path)
{
    // The first line holds the command line, which differs between runs (output names, thread
    // count), so tests compare only what follows it. For "#cmd\nA\tB\n" the result is "A\tB\n"; a
    // file with no newline at all gives an empty string.
    std::string text = testutil::slurp(path);
    size_t nl = text.find('\n');
    return nl == std::string::npos ? std::string() : text.substr(nl + 1);
}

// Field `column` (by title) of the first row of the first table.
std::string firstRowField(const std::string& path, const std::string& column)
{
    auto lines = testutil::lines(testutil::slurp(path));
    // A metrics file needs at least the command line, a title line and one row. Anything shorter
    // gives "", which never equals a samtools count, so the comparison fails rather than passes.
    if (lines.size() < 3) return "";
    // Empty fields are kept: "a\t\tb" splits into {"a", "", "b"}, so column positions in the title
    // and the row stay aligned.
    auto split = [](const std::string& s) {
        std::vector<std::string> out;
        size_t from = 0;
        for (;;) {
            size_t tab = s.find('\t', from);
            out.push_back(s.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) return out;
            from = tab + 1;
        }
    };
    auto title = split(lines[1]), row = split(lines[2]);
    // The loop stops at the shorter of title and row, so a column missing from a short row yields
    // "".
    for (size_t i = 0; i < title.size() && i < row.size(); ++i)
        if (title[i] == column) return row[i];
    return "";
}

// TempDirTest supplies path() and tmp_, which place files in a per-test temporary directory.
class MetricsRun : public testutil::TempDirTest {
protected:
    // The six read-level algos in one pass; outputs <tag>_<algo>.txt.
    testutil::SpawnResult runAll(const std::string& tag, const std::vector<std::string>& driverArgs)
    {
        std::vector<std::string> args = driverArgs;
        for (const char* algo : kAlgos) {
            args.push_back("--algo");
            args.push_back(algo);
            args.push_back(path(tag + "_" + algo + ".txt"));
        }
        return testutil::runDriver(args);
    }
    // These are also the names the help listing must contain.
    static constexpr const char* kAlgos[] = {"AlignmentStat",           "MeanQualityByCycle", "QualDistribution",
                                             "BaseDistributionByCycle", "QualityYield",       "InsertSizeMetricAlgo"};
};

TEST_F(MetricsRun, CommandLineRefusals)
{
    const std::string ref = kExample + "ref.fa", bam = kExample + "reads.bam", out = path("m.txt");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each case must exit with status 1 and contain its message as a substring of stderr, so a
    // prefix such as "Error: " may precede it.
    const Case cases[] = {
        {{"-r", ref, "-i", bam, "--algo", "AlignmentStat", "--adapter", "A", "--bogus", out},
         "AlignmentStat: invalid option ?"},
        {{"-r", ref, "-i", bam, "--algo", "MeanQualityByCycle", "--bogus", out}, "MeanQualityByCycle: unknown option"},
        {{"-r", ref, "-i", bam, "--algo", "InsertSizeMetricAlgo", "--x", "1", out},
         "InsertSizeMetricAlgo: unknown option"},
        {{"-r", ref, "-i", bam, "--algo", "BaseDistributionByCycle", "--aligned_reads_only", "TRUE", out},
         "BaseDistributionByCycle: set true or false for argument aligned_reads_only"},
        {{"-r", ref, "-i", bam, "--algo", "QualityYield", "--include_secondary", "1", out},
         "QualityYield: set true or false for argument include_secondary"},
        {{"-r", ref, "-i", bam, "--algo", "QualDistribution"}, "QualDistribution: missing output file"},
        {{"-r", ref, "-i", bam, "--algo", "QualityYield", out, path("n.txt")},
         "QualityYield: extra argument after output"},
        {{"-i", bam, "--algo", "QualityYield", out}, "Error: QualityYield: Missing reference"},
        {{"-r", ref, "--algo", "QualityYield", out}, "Error: QualityYield: Missing bam input"},
        {{"-r", ref, "-i", bam, "--algo", "QualityYield", path("no/such/dir/m.txt")},
         "folder " + path("no/such/dir") + " is missing"},
    };
    for (const Case& c : cases) {
        auto r = testutil::runDriver(c.args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The output may not overwrite an input.
    testutil::writeFile(path("copy.bam"), testutil::slurp(bam));
    // The copy gets its index too, so the run is refused for the overwrite alone and not for an
    // unreadable input.
    testutil::writeFile(path("copy.bam.bai"), testutil::slurp(bam + ".bai"));
    const std::string before = testutil::slurp(path("copy.bam"));
    auto r = testutil::runDriver({"-r", ref, "-i", path("copy.bam"), "--algo", "QualityYield", path("copy.bam")});
    EXPECT_EQ(r.status, 1);
    // The input is compared byte for byte, so even a partial write to it would show.
    EXPECT_EQ(testutil::slurp(path("copy.bam")), before);
    // Sharded runs are not supported: an option error.
    r = testutil::runDriver({"-r", ref, "-i", bam, "--shard", "chrA:1-1000", "--algo", "QualityYield", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("does not support sharded traversal mode"), std::string::npos) << r.err;
}

TEST_F(MetricsRun, HelpPrintsUsageAndOptionsOnly)
{
    auto r = testutil::runDriver({"-h", "--algo", "QualityYield"});
    EXPECT_EQ(r.status, 0);
    // The expected text includes the backslash line continuation and the exact indentation.
    EXPECT_NE(r.err.find("Usage for QualityYield:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                         "         --algo QualityYield qy_metrics.txt\n\nOptions for QualityYield:\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--include_supplementary"), std::string::npos);
    // InsertSizeMetricAlgo lays its usage out with two tabs.
    r = testutil::runDriver({"-h", "--algo", "InsertSizeMetricAlgo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Usage for InsertSizeMetricAlgo:\n  driver -i input.bam -r reference.fasta [driver_options] "
                         "\\\n\t\t  --algo InsertSizeMetricAlgo is_metrics\n\n"),
              std::string::npos)
        << r.err;
    // "--help algo" lists all algos, so each name in kAlgos must appear in it.
    r = testutil::runDriver({"--help", "algo"});
    for (const char* algo : kAlgos) EXPECT_NE(r.err.find(algo), std::string::npos) << algo;
}

TEST_F(MetricsRun, EveryReadCountedOnceWhateverThePiecesAndThreads)
{
    const std::string ref = kExample + "ref.fa", bam = kExample + "reads.bam";
    // One thread with the default pieces is the reference run. The second run cuts the reads into
    // small pieces and steps over six threads.
    auto a = runAll("a", {"-t", "1", "-r", ref, "-i", bam});
    ASSERT_EQ(a.status, 0) << a.err;
    // Small pieces and steps, many threads: the same bodies.
    auto b = runAll("b", {"-t", "6", "--traverse_param", "7000/300", "-r", ref, "-i", bam});
    ASSERT_EQ(b.status, 0) << b.err;
    for (const char* algo : kAlgos) {
        const std::string x = body(path(std::string("a_") + algo + ".txt"));
        EXPECT_FALSE(x.empty());
        EXPECT_EQ(x, body(path(std::string("b_") + algo + ".txt"))) << algo;
    }
    const std::string header = testutil::lines(testutil::slurp(path("a_QualityYield.txt")))[0];
    // rfind(prefix, 0) == 0 checks that the header starts with the prefix.
    EXPECT_EQ(header.rfind("#RavelithCommandLine: ", 0), 0u);
    EXPECT_NE(header.find(" --algo QualityYield " + path("a_QualityYield.txt")), std::string::npos) << header;

    // Every primary record, unmapped ones included, once.
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    // -F 0x900 drops secondary (0x100) and supplementary (0x800) records and keeps unmapped
    // primaries. samtools prints the count followed by a newline, which is removed here.
    std::string primary = testutil::output("samtools view -c -F 0x900 " + bam);
    primary.erase(primary.find_last_not_of('\n') + 1);
    EXPECT_EQ(firstRowField(path("a_QualityYield.txt"), "TOTAL_READS"), primary);

    // With intervals: the reads overlapping them, counted once even where a
    // read overlaps two neighbouring intervals.
    const std::string bed = tmp_.write("r.bed", "chrA\t1000\t5000\nchrA\t5050\t9000\nchrB\t100\t30000\n");
    auto c = runAll(
        "c", {"-t", "3", "--traverse_param", "2000/250", "--skip_no_coor", "--interval", bed, "-r", ref, "-i", bam});
    ASSERT_EQ(c.status, 0) << c.err;
    std::string inside = testutil::output("samtools view -c -F 0x900 -L " + bed + " " + bam);
    inside.erase(inside.find_last_not_of('\n') + 1);
    EXPECT_EQ(firstRowField(path("c_QualityYield.txt"), "TOTAL_READS"), inside);
}

TEST_F(MetricsRun, RunWithoutReadsWritesZeroTables)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    const std::string empty = path("empty.bam");
    // A header-only BAM with an index: every table must still be written, with zero counts or no
    // rows.
    ASSERT_EQ(
        testutil::run("samtools view -H -b -o " + empty + " " + kExample + "reads.bam && samtools index " + empty), 0);
    auto r = runAll("e", {"-r", kExample + "ref.fa", "-i", empty});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(path("e_QualityYield.txt")),
              "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
              "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD\n0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n\n");
    // A title line followed by blank lines, with no cycle rows.
    EXPECT_EQ(body(path("e_MeanQualityByCycle.txt")), "CYCLE\tMEAN_QUALITY\n\n\n\n");
    EXPECT_EQ(body(path("e_QualDistribution.txt")), "QUALITY\tCOUNT_OF_Q\n\n\n\n");
    const std::string is = body(path("e_InsertSizeMetricAlgo.txt"));
    // Cutting at the first newline drops the line before it and keeps the rest: a blank line, the
    // histogram title "insert_size" with no orientation columns, and no rows.
    EXPECT_EQ(is.substr(is.find('\n')), "\n\ninsert_size\n\n");
    auto aln = testutil::lines(body(path("e_AlignmentStat.txt")));
    ASSERT_EQ(aln.size(), 3u);
    // The only category row is UNPAIRED, with zero reads and a zero ratio printed as 0.000000.
    EXPECT_EQ(aln[1].rfind("UNPAIRED\t0\t0\t0.000000\t", 0), 0u) << aln[1];
    EXPECT_EQ(aln[2], "");
}

TEST_F(MetricsRun, OutputAndReferenceFailuresAreErrors)
{
    const std::string ref = kExample + "ref.fa", bam = kExample + "reads.bam";
    // A full device: the tables cannot be written.
    if (testutil::fileExists("/dev/full")) {
        auto r = testutil::runDriver({"-r", ref, "-i", bam, "--algo", "QualityYield", "/dev/full"});
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("QualityYield: Failed to close file /dev/full"), std::string::npos) << r.err;
    }
    // A reference cut short: AlignmentStat must not count mismatches against
    // bases it could not read.
    std::string fasta = testutil::slurp(ref);
    // Only the first quarter of the FASTA is kept, but the full .fai is copied, so the index
    // promises bases the file no longer holds.
    testutil::writeFile(path("cut.fa"), fasta.substr(0, fasta.size() / 4));
    testutil::writeFile(path("cut.fa.fai"), testutil::slurp(ref + ".fai"));
    auto r =
        testutil::runDriver({"-t", "2", "-r", path("cut.fa"), "-i", bam, "--algo", "AlignmentStat", path("as.txt")});
    EXPECT_EQ(r.status, 1) << r.err; // an input error
    // The reference's fault is told once, naming the file (whichever of the
    // cut contigs a worker met first).
    EXPECT_NE(r.err.find("Error: Truncated contig "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" in FASTA file " + path("cut.fa")), std::string::npos) << r.err;
    // With two workers, each could hit a cut contig. find == rfind means "Error: " appears exactly
    // once, because the previous check already found it.
    EXPECT_EQ(r.err.find("Error: "), r.err.rfind("Error: ")) << r.err;
    // The algos that need no reference bases still run.
    r = testutil::runDriver({"-t", "2", "-r", path("cut.fa"), "-i", bam, "--algo", "QualityYield", path("qy.txt")});
    // The cut reference is indexed but unread by QualityYield, so the same reference lets this run
    // finish with status 0.
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
