// CNV through the driver: its command line, the target and sample set-up,
// and the read counts of a small hand-made BAM whose every count is known.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// chr1 (20 kb) and chr2 (5 kb); reads of samples S2 (read group a) and S10
// (read group b); five targets with padding and splitting turned off:
//   T1 chr1:1000-1100, T2 chr1:1100-1200, T3 chr1:3000-3100,
//   T4 chr1:9000-9100, T5 chr2:100-200 (0-based, end exclusive).
class CnvRun : public testutil::TempDirTest {
protected:
    // Writes the reference, its index, the target BED and a sorted, indexed BAM into the temporary
    // directory; every test reads these files, and a failed ASSERT here keeps the test body from
    // running.
    void SetUp() override
    {
        // Both indexing the FASTA and building the BAM shell out to samtools, so without it the
        // whole fixture is skipped rather than failed.
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
        // A fixed seed gives the same reference on every run; the bases are never compared with
        // the reads, whose sequences are all A.
        std::mt19937 rng(11);
        std::string fa;
        for (auto [contig, len] : {std::pair<const char*, int>{"chr1", 20000}, {"chr2", 5000}}) {
            fa += std::string(">") + contig + "\n";
            std::string s;
            for (int i = 0; i < len; ++i) s += "ACGT"[rng() % 4];
            // Wraps the sequence at 60 bases a line; substr clamps at the end, so chr1's 20000
            // bases give 333 full lines and a last line of 20.
            for (int i = 0; i < len; i += 60) fa += s.substr(i, 60) + "\n";
        }
        tmp_.write("ref.fa", fa);
        ASSERT_EQ(testutil::run("samtools faidx " + path("ref.fa")), 0);
        // T6 lies on chrX, which the reference lacks, so runs report five targets and one left
        // out, as CountsEveryKnownRead checks.
        bed = tmp_.write("targets.bed", "chr1\t1000\t1100\tT1\nchr1\t1100\t1200\tT2\nchr1\t3000\t3100\tT3\n"
                                        "chr1\t9000\t9100\tT4\nchr2\t100\t200\tT5\nchrX\t0\t100\tT6\n");
        // name, flag, contig, 0-based position, cigar, read group
        const struct {
            const char* name;
            int flag;
            const char* contig;
            int pos;
            const char* cigar;
            const char* rg;
        } reads[] = {
            {"ends_at_target", 0, "chr1", 950, "50M", "b"},      // [950, 1000): nothing
            {"from_previous_piece", 0, "chr1", 990, "30M", "b"}, // T1
            {"in_T1", 0, "chr1", 1050, "50M", "a"},              // ends where T2 starts: T1 only
            {"both", 16, "chr1", 1080, "50M", "a"},              // T1 and T2
            {"deletion", 0, "chr1", 1090, "10M5D10M", "a"},      // [1090, 1115): T1 and T2
            {"duplicate", 1024, "chr1", 2950, "100M", "b"},      // T3 only when duplicates count
            {"secondary", 256, "chr1", 3050, "30M", "b"},        // T3
            {"long", 0, "chr1", 7000, "2500M", "a"},             // from 2 kb before T4 into it
            {"unmapped", 4, "chr1", 1000, "*", "a"},
            {"qc_failed", 512, "chr2", 100, "50M", "b"},
            {"on_T5", 0, "chr2", 150, "40M", "b"},
        };
        // The @SQ lengths match the FASTA contigs, and the @RG lines tie read group a to sample S2
        // and b to S10, so each read's RG tag picks its sample column.
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:20000\n@SQ\tSN:chr2\tLN:5000\n"
                          "@RG\tID:a\tSM:S2\n@RG\tID:b\tSM:S10\n";
        for (const auto& r : reads) {
            int len = 0, num = 0;
            for (const char* p = r.cigar; *p; ++p) {
                // Digits build the count of the next operation, e.g. "2500M" gives num 2500 before
                // M adds it; num is reset after every operation letter, counted or not.
                if (*p >= '0' && *p <= '9') {
                    num = num * 10 + (*p - '0');
                    continue;
                }
                if (*p == 'M' || *p == 'I' || *p == 'S') len += num;
                num = 0;
            }
            // The unmapped read's CIGAR "*" has no operations, so it still gets 50 bases of
            // sequence and quality.
            if (len == 0) len = 50;
            sam += std::string(r.name) + "\t" + std::to_string(r.flag) + "\t" + r.contig + "\t" +
                   std::to_string(r.pos + 1) + "\t60\t" + r.cigar + "\t*\t0\t0\t" + std::string(len, 'A') + "\t" +
                   std::string(len, 'I') + "\tRG:Z:" + r.rg + "\n";
        }
        tmp_.write("reads.sam", sam);
        // samtools index needs a coordinate-sorted BAM, so sorting comes first; the sort's stderr
        // is discarded, and the && makes a failure in either step a nonzero status.
        ASSERT_EQ(testutil::run("samtools sort -o " + path("reads.bam") + " " + path("reads.sam") +
                                " 2>/dev/null && samtools index " + path("reads.bam")),
                  0);
    }

    // Builds the command as -r ref.fa, then driver options, then --algo CNV, then the algorithm's
    // options, so options like -i, -t and --interval sit before --algo and the CNV options after
    // it.
    testutil::SpawnResult cnv(std::vector<std::string> algoArgs, std::vector<std::string> driverArgs = {})
    {
        std::vector<std::string> args{"-r", path("ref.fa")};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        args.push_back("--algo");
        args.push_back("CNV");
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return testutil::runDriver(args);
    }
    // Returns driver options naming reads.bam as input, followed by any extra driver options such
    // as threads, traversal or intervals.
    std::vector<std::string> withBam(std::vector<std::string> extra = {})
    {
        std::vector<std::string> a{"-i", path("reads.bam")};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    std::string bed;
    // Expected first lines of every table: two ## lines and the column header, with the sample
    // columns in the order S10, S2, the same order as the numbered sample list checked in
    // DebugLevelWritesTheProcessedTargets.
    const std::string header =
        "##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname\tS10\tS2\n";
};

TEST_F(CnvRun, CountsEveryKnownRead)
{
    // Traced from the reads: T1 has S10 1 (from_previous_piece, [990, 1020)) and S2 3 (in_T1,
    // both, deletion); T2 has S2 2 (in_T1 ends at 1100); T3 has S10 1 (secondary, the duplicate
    // not counted); T4 has S2 1 (long, [7000, 9500)); T5 has S10 1 (on_T5, the QC-failed read not
    // counted). The unmapped read counts nowhere.
    const std::string expected = header + "chr1\t1000\t1100\tT1\t1\t3\n"
                                          "chr1\t1100\t1200\tT2\t0\t2\n"
                                          "chr1\t3000\t3100\tT3\t1\t0\n"
                                          "chr1\t9000\t9100\tT4\t0\t1\n"
                                          "chr2\t100\t200\tT5\t1\t0\n";
    // Padding 0 and a minimum split of -1 leave the five targets exactly as the BED gives them, so
    // the rows repeat the BED lines.
    const std::vector<std::string> opts{"--target",           bed,  "--target_padding", "0",
                                        "--target_min_split", "-1", "--create_coverage"};
    // Pieces of 1000 bases in steps of 100 (reads crossing piece borders),
    // on one and on four threads.
    for (const char* threads : {"1", "4"}) {
        std::vector<std::string> a = opts;
        // Each thread count writes its own file; t1.tsv is read back as coverage input further
        // down.
        a.push_back(path(std::string("t") + threads + ".tsv"));
        auto r = cnv(a, withBam({"-t", threads, "--traverse_param", "1000/100"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testutil::slurp(path(std::string("t") + threads + ".tsv")), expected);
        // Two samples come from the two read groups, and five targets are the six BED lines less
        // T6 on chrX.
        EXPECT_NE(r.err.find("Sample list (total 2):"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Target list (total 5)."), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("1 targets on contigs that are not in the reference are left out"), std::string::npos)
            << r.err;
    }

    // Duplicates count once the mask lets them through; a region limited by
    // --interval still takes the read that starts just before it.
    std::vector<std::string> a = opts;
    a.insert(a.end(), {"--read_flag_mask", "pass=DUP", path("dup.tsv")});
    // The intervals are 1-based and inclusive, so chr1:1001-1200 is 0-based [1000, 1200), covering
    // T1 and T2; chr2 without a range takes the whole contig.
    auto r = cnv(a, withBam({"--interval", "chr1:1001-1200,chr1:3001-3100,chr1:9001-9100,chr2"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string withDup = expected;
    // "T3\t1\t0" is six characters; the replacement adds the duplicate to S10 only, since that
    // read belongs to read group b.
    withDup.replace(withDup.find("T3\t1\t0"), 6, "T3\t2\t0");
    EXPECT_EQ(testutil::slurp(path("dup.tsv")), withDup);

    // The table read back as coverage input, without reads: the same table;
    // with the reads of a sample of another name: the columns side by side.
    r = cnv({"--coverage", path("t1.tsv"), "--create_coverage", path("copy.tsv")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without reads the table is rewritten unchanged, header included.
    EXPECT_EQ(testutil::slurp(path("copy.tsv")), expected);
    r = cnv({"--coverage", path("t1.tsv"), "--create_coverage", path("again.tsv")}, withBam());
    // t1.tsv already has columns S10 and S2, the very samples of reads.bam, so adding those reads
    // to it must fail.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("sample S10 of the input reads is also a column of the coverage table"), std::string::npos)
        << r.err;
}

TEST_F(CnvRun, TargetsFromATableAreWalkedWhereverTheyAreListed)
{
    // chr2's target between two of chr1, and a region that overlaps another.
    tmp_.write("cov.tsv", "contig\tstart\tstop\tname\tOLD\n"
                          "chr1\t1000\t1100\tT1\t7\nchr2\t100\t200\tT5\t7\nchr1\t1100\t1200\tT2\t7\n"
                          "chr1\t1050\t1150\tMID\t7\nchr1\t9000\t9100\tT4\t7\n");
    // Targets from a coverage table keep the order and bounds they are listed with: T5 stays
    // between chr1 rows, and MID keeps [1050, 1150) rather than being cut at a midpoint as
    // overlapping BED targets are in TargetSetUp.
    auto r = cnv({"--coverage", path("cov.tsv"), "--create_coverage", path("out.tsv")}, withBam());
    ASSERT_EQ(r.status, 0) << r.err;
    // The new sample columns come before the table's own OLD column, whose 7s pass through; MID
    // gets S2 3 (in_T1, both and deletion all reach into [1050, 1150)) and S10 0, as
    // from_previous_piece ends at 1020.
    EXPECT_EQ(testutil::slurp(path("out.tsv")),
              "##fileFormat  = tsv\n##title= Read counts per target and sample\n"
              "contig\tstart\tstop\tname\tS10\tS2\tOLD\n"
              "chr1\t1000\t1100\tT1\t1\t3\t7\nchr2\t100\t200\tT5\t1\t0\t7\nchr1\t1100\t1200\tT2\t0\t2\t7\n"
              "chr1\t1050\t1150\tMID\t0\t3\t7\nchr1\t9000\t9100\tT4\t0\t1\t7\n");

    tmp_.write("dup.tsv", "contig\tstart\tstop\tname\tOLD\n"
                          "chr1\t1000\t1100\tT1\t7\nchr2\t100\t200\tT5\t7\nchr1\t1100\t1200\tT1\t7\n"
                          "chr1\t3000\t3100\tT3\t7\nchr1\t9000\t9100\tT4\t7\n");
    // The third row reuses the name T1 for a different region, which makes the run fail.
    r = cnv({"--coverage", path("dup.tsv"), "--create_coverage", path("out2.tsv")}, withBam());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Target name T1 is not unique."), std::string::npos) << r.err;
}

TEST_F(CnvRun, TargetSetUp)
{
    // message is null for runs expected to succeed, whose table then holds the first four columns
    // of every written target row; otherwise the run must fail and stderr must contain message.
    struct Case {
        const char* label;
        std::string bed;
        std::vector<std::string> opts;
        const char* message; // null: success
        const char* table;   // the targets written, for successes
    } cases[] = {
        {"padding and merging",
         "chr1\t1000\t1100\tA\nchr1\t1300\t1400\tB\nchr1\t5000\t5100\tC\n"
         "chr1\t8000\t8100\tD\nchr2\t100\t200\tE\nchr2\t1000\t1100\tF\n",
         {"--target_padding", "100", "--target_min_split", "500"},
         nullptr,
         "chr1\t900\t1500\tA|B\nchr1\t4900\t5200\tC\nchr1\t7900\t8200\tD\nchr2\t0\t300\tE\nchr2\t900\t1200\tF\n"},
        {"splitting",
         "chr1\t1000\t2000\tA\nchr1\t5000\t5100\tC\nchr1\t8000\t8100\tD\nchr2\t100\t200\tE\n",
         {"--target_padding", "0", "--target_min_split", "400"},
         nullptr,
         "chr1\t1000\t1500\tA_0\nchr1\t1500\t2000\tA_1\nchr1\t5000\t5100\tC\nchr1\t8000\t8100\tD\nchr2\t100\t200\tE\n"},
        {"overlap moved to the midpoint",
         "chr1\t1000\t1100\tA\nchr1\t1050\t1200\tB\nchr1\t5000\t5100\tC\n"
         "chr1\t8000\t8100\tD\nchr2\t100\t200\tE\n",
         {"--target_padding", "0", "--target_min_split", "-1"},
         nullptr,
         "chr1\t1000\t1075\tA\nchr1\t1075\t1200\tB\nchr1\t5000\t5100\tC\nchr1\t8000\t8100\tD\nchr2\t100\t200\tE\n"},
        {"a region listed twice is counted once",
         "chr1\t1000\t1100\tA\nchr1\t1000\t1100\tA\nchr1\t5000\t5100\tC\n"
         "chr1\t8000\t8100\tD\nchr2\t100\t200\tE\nchr2\t300\t400\tF\n",
         {"--target_padding", "0", "--target_min_split", "-1"},
         nullptr,
         "chr1\t1000\t1100\tA\nchr1\t5000\t5100\tC\nchr1\t8000\t8100\tD\nchr2\t100\t200\tE\nchr2\t300\t400\tF\n"},
        {"one region, two names",
         "chr1\t1000\t1100\tA\nchr1\t1000\t1100\tB\nchr1\t5000\t5100\tC\n"
         "chr1\t8000\t8100\tD\nchr2\t100\t200\tE\nchr2\t300\t400\tF\n",
         {},
         "Targets A and B cover the same region chr1:1001-1100",
         nullptr},
        {"names repeat",
         "chr1\t1000\t1100\tA\nchr1\t3000\t3100\tA\nchr1\t5000\t5100\tC\nchr1\t8000\t8100\tD\n"
         "chr2\t100\t200\tE\n",
         {"--target_min_split", "-1"},
         "Target name A is not unique.",
         nullptr},
        {"no names",
         "chr1\t1000\t1100\nchr1\t3000\t3100\nchr1\t5000\t5100\nchr1\t8000\t8100\nchr2\t100\t200\n",
         {},
         "CNV: line 1 of ",
         nullptr},
        // Lines are counted from the first, header lines included.
        {"a later line without a name",
         "# targets\nchr1\t1000\t1100\tA\nchr1\t3000\t3100\tB\nchr1\t5000\t5100\nchr1\t8000\t8100\tD\n"
         "chr2\t100\t200\tE\n",
         {},
         "CNV: line 4 of ",
         nullptr},
        {"four targets",
         "chr1\t1000\t1100\tA\nchr1\t3000\t3100\tB\nchr1\t5000\t5100\tC\nchr1\t8000\t8100\tD\n",
         {},
         "Need more target probes for CNV calling.",
         nullptr},
        {"nested overlaps",
         "chr1\t1000\t1300\tA\nchr1\t1010\t1020\tB\nchr1\t1200\t1250\tX\nchr1\t5000\t5100\tC\n"
         "chr1\t8000\t8100\tD\nchr2\t100\t200\tE\n",
         {"--target_padding", "0", "--target_min_split", "-1"},
         "Error: Invalid input bed file with",
         nullptr},
    };
    // n numbers each case's BED and output file, so no case reads files left by another.
    int n = 0;
    for (const Case& c : cases) {
        const std::string b = tmp_.write("t" + std::to_string(n) + ".bed", c.bed);
        const std::string out = path("o" + std::to_string(n++) + ".tsv");
        std::vector<std::string> a{"--target", b};
        a.insert(a.end(), c.opts.begin(), c.opts.end());
        a.push_back("--create_coverage");
        a.push_back(out);
        auto r = cnv(a, withBam());
        // Worked successes: with padding 100, A [1000, 1100) becomes [900, 1200) and B [1300,
        // 1400) becomes [1200, 1500); they meet at 1200 and merge into "A|B" [900, 1500), while E
        // [100, 200) becomes [0, 300). With split size 400, A [1000, 2000) becomes A_0 [1000,
        // 1500) and A_1 [1500, 2000). Overlapping A [1000, 1100) and B [1050, 1200) meet at 1075,
        // the middle of their shared [1050, 1100).
        if (c.message == nullptr) {
            ASSERT_EQ(r.status, 0) << c.label << ": " << r.err;
            std::string targets;
            for (const std::string& line : testutil::lines(testutil::slurp(out))) {
                // Only target rows start with "chr"; the ## lines and the column header are
                // skipped.
                if (line.rfind("chr", 0) != 0) continue;
                size_t tab = 0;
                // Each find starts one past the previous tab, so after four rounds tab is the
                // fourth tab, and substr keeps contig, start, stop and name without the count
                // columns.
                for (int i = 0; i < 4; ++i) tab = line.find('\t', tab + 1);
                targets += line.substr(0, tab) + "\n";
            }
            EXPECT_EQ(targets, c.table) << c.label;
        } else {
            EXPECT_NE(r.status, 0) << c.label;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.label << ": " << r.err;
        }
    }
}

TEST_F(CnvRun, CommandLine)
{
    const std::string out = path("x.tsv");
    struct Case {
        std::vector<std::string> algo;
        const char* message;
    } cases[] = {
        {{"--target", bed, "--kmax", "25", "--nmin", "100", "--create_coverage", out},
         "nmin should be larger than 4 * kmax."},
        {{"--target", bed, "--target_min_split", "9", "--create_coverage", out},
         "Split size is too small to be feasible for CNV."},
        {{"--target", bed, "--target_min_split", "-2", "--create_coverage", out},
         "Error: CNV: target_min_split value -2 is not an integer >= -1."},
        {{"--target", bed, "--min_target_per_segment", "6", "--create_coverage", out},
         "CNV: min_target_per_segment value 6 is out of range [2, 5]."},
        {{"--target", bed, "--truncate_percentile", "50", "--create_coverage", out},
         "truncate_percentile value 50 is out of range [0.000000, 49.000000]."},
        {{"--target", bed, "--trim", "0.5", "--create_coverage", out},
         "trim value 0.5 is out of range [0.000000, 0.500000)."},
        {{"--target", bed, "--trim", "abc", "--create_coverage", out}, "Error: CNV: Invalid trim value abc."},
        {{"--target", bed, "--alpha", "0", "--create_coverage", out},
         "alpha value 0 is out of range (0.000000, 1.000000)."},
        {{"--target", bed, "--alpha", "nan", "--create_coverage", out}, "Invalid alpha value nan."},
        {{"--target", bed, "--kmax", "0", "--create_coverage", out}, "kmax value 0 is not an integer >= 1."},
        {{"--target", bed, "--nperm", "500x", "--create_coverage", out}, "Invalid nperm value 500x."},
        {{"--target", bed, "--num_eigen_samples", "99999999999", "--create_coverage", out},
         "num_eigen_samples value 99999999999 is out of range."},
        {{"--target", bed, "--neutral_threshold", "-1", "--create_coverage", out},
         "neutral_threshold value -1 is not a double > 0.000000."},
        {{"--target", bed, "--undo_splits", "cut", "--create_coverage", out},
         "CNV: undoSplits option can only be 'prune' or 'sdundo'."},
        {{"--target", bed, "--read_flag_mask", "drop=NOSUCHFLAG", "--create_coverage", out}, "read_flag_mask"},
        {{"--target", bed, "--bogus", "--create_coverage", out}, "CNV: invalid option"},
        {{"--target", bed, "--pon", "p.h5", out},
         "No need to specify --target when Panel of Normal (PoN) file is specified."},
        {{"--target", bed, "--coverage", "c.tsv", "--pon", "p.h5", out},
         "No need to specify --target when coverage file is specified."},
        {{"--create_coverage", out}, "CNV: missing target file."},
        {{"--target", bed, "--create_coverage"}, "CNV: missing output file"},
        {{"--target", bed, "--create_coverage", out, "more"}, "CNV: extra argument after output"},
        {{"--target", bed, out}, "You need to define the file of Panel of Normals to run CNV"},
        {{"--target", bed, "--create_pon", "--pon", "p.h5", out}, "No need to specify --target when Panel of Normal"},
        {{"--target", bed, "--create_pon", "--create_coverage", out},
         "--create_pon and --create_coverage both write the output file"},
        {{"--target", bed, "--create_coverage", path("reads.bam")}, "is also an input"},
        {{"--target", path("missing.bed"), "--create_coverage", out}, "CNV: failed to load the target file"},
    };
    // Each command line must end with status 1 and its message on stderr, although the BED and the
    // reads are valid.
    for (const Case& c : cases) {
        auto r = cnv(c.algo, withBam());
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
    // None of the refused runs may have created x.tsv, the output most of them name.
    EXPECT_FALSE(testutil::fileExists(out));
    // Accepted limits.
    for (const std::vector<std::string>& ok :
         {std::vector<std::string>{"--nmin", "101", "--kmax", "25"},
          {"--target_min_split", "99"},
          {"--min_target_per_segment", "5", "--trim", "0", "--alpha", "0.5", "--debug", "0"}}) {
        // Each accepted set sits on a limit: nmin 101 is just above 4 * kmax = 100 where 100
        // failed, a split of 99 passes where 9 failed, 5 is the top of min_target_per_segment's
        // [2, 5], trim 0 the bottom of [0, 0.5), and alpha 0.5 lies inside (0, 1).
        std::vector<std::string> a{"--target", bed, "--target_padding", "0"};
        // Splitting is turned off unless the set itself gives --target_min_split, so that option
        // is never passed twice.
        if (ok[0] != "--target_min_split") a.insert(a.end(), {"--target_min_split", "-1"});
        a.insert(a.end(), ok.begin(), ok.end());
        a.push_back("--create_coverage");
        a.push_back(out);
        auto r = cnv(a, withBam());
        EXPECT_EQ(r.status, 0) << ok[0] << "\n" << r.err;
    }

    // Without reads or reference.
    auto r = testutil::runDriver({"-i", path("reads.bam"), "--algo", "CNV", "--target", bed, "--create_coverage", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("CNV: missing reference"), std::string::npos) << r.err;
    // cnv() without withBam() passes neither reads nor a coverage table.
    r = cnv({"--target", bed, "--create_coverage", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("You need to specify either the input BAM file(s) or input target weight file"),
              std::string::npos)
        << r.err;
    // An output that cannot be written fails before the reads are counted.
    r = cnv({"--target", bed, "--target_padding", "0", "--target_min_split", "-1", "--create_coverage",
             path("no/such/dir/x.tsv")},
            withBam());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Failed to open file"), std::string::npos) << r.err;

    // An unknown option next to -h is not an error: the usage goes to stderr and the status is 0.
    auto help = testutil::runDriver({"-h", "--algo", "CNV", "--no_such_option"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.err.find("Usage for CNV: Two algo modes:"), std::string::npos) << help.err;
    for (const char* listed :
         {"--target ", "--target_padding", "--target_min_split", "--create_pon", "--coverage", "--pon "})
        EXPECT_NE(help.err.find(listed), std::string::npos) << listed;
    // --create_coverage and --kmax are accepted, as the cases above show, yet absent from the
    // usage text.
    EXPECT_EQ(help.err.find("--create_coverage"), std::string::npos);
    EXPECT_EQ(help.err.find("--kmax"), std::string::npos);
}

TEST_F(CnvRun, DebugLevelWritesTheProcessedTargets)
{
    // The shell first changes into the temporary directory, so the relative ref.fa, reads.bam,
    // targets.bed and d.tsv resolve there, and processed.bed, for which no path is given, is found
    // there too.
    auto r = testutil::spawnProgram("/bin/sh",
                                    {"sh", "-c",
                                     "cd " + testutil::shellQuote(tmp_.path) + " && " + RAVELITH_DRIVER +
                                         " -r ref.fa -i reads.bam --algo CNV --target targets.bed "
                                         "--target_padding 0 --target_min_split -1 --debug 1 --create_coverage d.tsv"});
    ASSERT_EQ(r.status, 0) << r.err;
    // processed.bed holds the targets after set-up: the five BED targets without T6, unchanged by
    // padding 0 and no splitting.
    EXPECT_EQ(
        testutil::slurp(path("processed.bed")),
        "chr1\t1000\t1100\tT1\nchr1\t1100\t1200\tT2\nchr1\t3000\t3100\tT3\nchr1\t9000\t9100\tT4\nchr2\t100\t200\tT5\n");
    // The debug level also prints the settings and the numbered sample list to stderr.
    EXPECT_NE(r.err.find("padding = 0."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1. S10\n2. S2\n"), std::string::npos) << r.err;
}

// Every level other than 0 is a debug level, a negative one too; 0 keeps the
// settings off standard error.
TEST_F(CnvRun, AnyNonZeroDebugLevelPrintsTheSettings)
{
    // Each level must still succeed; only the presence of the settings differs.
    for (const char* level : {"-1", "0", "2"}) {
        auto r = testutil::spawnProgram(
            "/bin/sh", {"sh", "-c",
                        "cd " + testutil::shellQuote(tmp_.path) + " && " + RAVELITH_DRIVER +
                            " -r ref.fa -i reads.bam --algo CNV --target targets.bed --target_padding 0 "
                            "--target_min_split -1 --debug " +
                            level + " --create_coverage level.tsv"});
        ASSERT_EQ(r.status, 0) << level << "\n" << r.err;
        // The settings line names the output file as targetWeights, so finding it marks printed
        // settings; it is expected exactly when the level is not "0".
        EXPECT_EQ(r.err.find("targetWeights = level.tsv.\n") != std::string::npos, std::string(level) != "0")
            << level << "\n"
            << r.err;
    }
}

} // namespace

// A coverage table the counts cannot come from is an input error (status 1)
// naming the file and its line, with or without reads beside it, and
// nothing is written: numbers that are no read counts, a header one name
// short (which would drop a sample's column), and files that are no table.
TEST_F(CnvRun, UnusableCoverageTableIsAnInputError)
{
    // Samples A and B give six fields per row.
    const std::string head = "contig\tstart\tstop\tname\tA\tB\n";
    const std::string rows = "chr1\t1000\t1100\tT1\t5\t6\nchr1\t3000\t3100\tT3\t5\t6\nchr1\t9000\t9100\tT4\t5\t6\n"
                             "chr2\t100\t200\tT5\t5\t6\n";
    auto table = [&](const std::string& name, const std::string& bad) {
        return tmp_.write(name, head + "chr1\t1100\t1200\tT2\t" + bad + "\n" + rows);
    };
    // Data cases must name the value, the sample column and the line; hdr.tsv and empty.tsv have
    // no data rows; /dev/zero, a missing file and a directory need only be named.
    const struct {
        std::string file;
        std::string message;
    } cases[] = {
        {table("nan.tsv", "nan\t6"), "nan.tsv at line 2: invalid value nan of sample A"},
        {table("neg.tsv", "-100\t6"), "neg.tsv at line 2: value -100 of sample A is not a read count"},
        {table("frac.tsv", "2.5\t6"), "frac.tsv at line 2: value 2.5 of sample A is not a read count"},
        {table("huge.tsv", "5\t1e20"), "huge.tsv at line 2: value 1e20 of sample B is not a read count"},
        {table("short.tsv", "5\t6\t7"), "short.tsv at line 2: 7 fields where the header gives 6"},
        {tmp_.write("hdr.tsv", head), "hdr.tsv: no data lines"},
        {tmp_.write("empty.tsv", ""), "empty.tsv: no data lines"},
        {"/dev/zero", "/dev/zero"},
        {path("absent.tsv"), "absent.tsv"},
        {tmp_.path, tmp_.path}, // a directory
    };
    // Each table is tried without and with reads, and both runs must fail with status 1, print the
    // message and leave cov_out.tsv unwritten.
    for (const auto& c : cases) {
        for (const bool reads : {false, true}) {
            SCOPED_TRACE(c.file + (reads ? " with reads" : ""));
            const std::string out = path("cov_out.tsv");
            auto r =
                cnv({"--coverage", c.file, "--create_coverage", out}, reads ? withBam() : std::vector<std::string>{});
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_FALSE(testutil::fileExists(out));
        }
    }
}
