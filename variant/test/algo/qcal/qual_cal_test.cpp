// The QualCal algo through the driver, on reads simulated by art_illumina
// (whose substitution errors follow the stated qualities) from a sample
// with SNPs and aligned by bwa mem: the empirical qualities agree with the
// reported ones, shifted qualities come out lower by the shift, and the
// table does not depend on the thread count or on sharding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qcal_sim_data.h"
#include "support/test_util.h"

namespace {

constexpr int kGenome = qcaltest::kSimGenome;

class QualCalRun : public qcaltest::SimulatedReadsRun {
protected:
    // A calibration run; the table's path.
    std::string calibrate(const std::string& bam, const std::string& out, const std::vector<std::string>& extra,
                          const std::string& threads = "4")
    {
        std::vector<std::string> args = {"-t", threads, "-r", d("ref.fa"), "-i", d(bam)};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> algo = {"--algo", "QualCal", "-k", d("truth.vcf.gz"), tmp.file(out)};
        args.insert(args.end(), algo.begin(), algo.end());
        auto r = driver(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return tmp.file(out);
    }
};

} // namespace

TEST_F(QualCalRun, EmpiricalQualityFollowsReportedQuality)
{
    const auto rows = qcaltest::qualityRows(calibrate("reads.bam", "t.txt", {}), "M");
    int checked = 0;
    for (const auto& [q, row] : rows) {
        if (row.second < 100000) continue;
        EXPECT_NEAR(row.first, q, 2.0) << "quality " << q << " with " << row.second << " bases";
        ++checked;
    }
    EXPECT_GE(checked, 4);

    // Qualities raised by 5 before alignment: the same bases come out about
    // 5 below what they claim.
    const auto shifted = qcaltest::qualityRows(calibrate("shifted.bam", "s.txt", {}), "M");
    int compared = 0;
    for (const auto& [q, row] : shifted) {
        if (row.second < 100000) continue;
        EXPECT_NEAR(q - row.first, 5.0, 1.5) << "shifted quality " << q;
        auto orig = rows.find(q - 5);
        ASSERT_NE(orig, rows.end());
        EXPECT_EQ(orig->second.second, row.second);
        EXPECT_NEAR(orig->second.first, row.first, 1.0);
        ++compared;
    }
    EXPECT_GE(compared, 4);

    // Without the known sites the sample's SNPs count as errors.
    std::vector<std::string> args = {"-t",           "4",      "-r",      d("ref.fa"),        "-i",
                                     d("reads.bam"), "--algo", "QualCal", tmp.file("nok.txt")};
    auto r = driver(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Missing VCF file of known polymorphic sites"), std::string::npos);
    const auto noKnown = qcaltest::qualityRows(tmp.file("nok.txt"), "M");
    ASSERT_FALSE(rows.empty());
    ASSERT_FALSE(noKnown.empty()) << testutil::slurp(tmp.file("nok.txt"));
    EXPECT_LT(noKnown.rbegin()->second.first, rows.rbegin()->second.first);
}

TEST_F(QualCalRun, ThreadsAndShardsGiveTheSameTable)
{
    const std::string one = testutil::slurp(calibrate("reads.bam", "t1.txt", {}, "1"));
    const std::string eight = testutil::slurp(calibrate("reads.bam", "t8.txt", {}, "8"));
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one, eight);
    // Small chunks spread the counting over the pool: still the same table.
    std::vector<std::string> args = {"-t",
                                     "3",
                                     "-r",
                                     d("ref.fa"),
                                     "-i",
                                     d("reads.bam"),
                                     "--algo",
                                     "QualCal",
                                     "--chunk_size",
                                     "7",
                                     "-k",
                                     d("truth.vcf.gz"),
                                     tmp.file("c.txt")};
    auto c = driver(args);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(testutil::slurp(tmp.file("c.txt")), one);
    // A chunk size below 1 turns chunking off: each step counted in its worker.
    for (const char* size : {"0", "-3"}) {
        args[9] = size;
        auto u = driver(args);
        ASSERT_EQ(u.status, 0) << size << "\n" << u.err;
        EXPECT_EQ(testutil::slurp(tmp.file("c.txt")), one) << size;
    }

    // Two driver regions with a one-base gap: every read is counted once,
    // those starting in the gap in the second region's first step.
    calibrate("reads.bam", "iv.txt",
              {"--interval", "chr1:1-200000", "--interval", "chr1:200002-" + std::to_string(kGenome)});
    EXPECT_EQ(testutil::slurp(tmp.file("iv.txt")), one);
    // Two QualCal algos of one run count separately.
    auto two = driver({"-t", "4", "-r", d("ref.fa"), "-i", d("reads.bam"), "--algo", "QualCal", "-k", d("truth.vcf.gz"),
                       tmp.file("a.txt"), "--algo", "QualCal", "-k", d("truth.vcf.gz"), tmp.file("b.txt")});
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(testutil::slurp(tmp.file("a.txt")), one);
    EXPECT_EQ(testutil::slurp(tmp.file("b.txt")), one);

    const std::string half = std::to_string(kGenome / 2);
    calibrate("reads.bam", "p1.bin", {"--shard", "chr1:1-" + half}, "3");
    calibrate("reads.bam", "p2.bin", {"--shard", "chr1:" + std::to_string(kGenome / 2 + 1) + "-"}, "2");
    auto m = driver({"--algo", "QualCal", "--merge", tmp.file("m.txt"), tmp.file("p2.bin"), tmp.file("p1.bin")});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(testutil::slurp(tmp.file("m.txt")), one);

    // A missing or damaged partial file fails the merge.
    auto missing =
        driver({"--algo", "QualCal", "--merge", tmp.file("m2.txt"), tmp.file("p1.bin"), tmp.file("nope.bin")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Failed to open file"), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("nope.bin"), std::string::npos);
    const std::string p2 = testutil::slurp(tmp.file("p2.bin"));
    testutil::writeFile(tmp.file("cut.bin"), p2.substr(0, p2.size() / 3));
    auto cut = driver({"--algo", "QualCal", "--merge", tmp.file("m3.txt"), tmp.file("p1.bin"), tmp.file("cut.bin")});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("terminated unexpectedly"), std::string::npos) << cut.err;
    EXPECT_FALSE(testutil::fileExists(tmp.file("m3.txt")));
    // A text table is no partial file.
    auto text = driver({"--algo", "QualCal", "--merge", tmp.file("m4.txt"), tmp.file("m.txt")});
    EXPECT_EQ(text.status, 1);
}

TEST_F(QualCalRun, OptionAndSetupErrors)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string out = tmp.file("x.txt");
    const std::vector<std::string> in = {"-r", d("ref.fa"), "-i", d("reads.bam")};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> a = in;
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    const Case cases[] = {
        {with({"--algo", "QualCal"}), "QualCal: missing output file"},
        {with({"--algo", "QualCal", out, "extra"}), "QualCal: extra argument after output"},
        {with({"--algo", "QualCal", "--bogus", out}), "QualCal: unknown option"},
        {with({"--algo", "QualCal", "--cycle_val_max", "0", out}), "cycle_val_max"},
        {with({"--algo", "QualCal", "--cycle_val_max", "-5", out}), "cycle_val_max"},
        {with({"--algo", "QualCal", "--chunk_size", "abc", out}), "QualCal: invalid chunk_size value abc"},
        {with({"--algo", "QualCal", "--merge", out}), "--merge must not have input reference or bam files"},
        {with({"--algo", "QualCal", "--plot", out}), "--plot must not have input reference or bam files"},
        {with({"--algo", "QualCal", "--read_flag_mask", "drop=NOPE", out}), "Invalid value"},
        {{"-i", d("reads.bam"), "--algo", "QualCal", out}, "QualCal: Missing reference"},
        {{"--algo", "QualCal", out}, "--merge or --plot option is expected"},
        {{"--algo", "QualCal", "--merge", out}, "no partial files for merge"},
        {{"--algo", "QualCal", "--merge", "--plot", out, out}, "mutally exclusive"},
        {{"--algo", "QualCal", "--plot", out}, "no input for plot"},
    };
    for (const Case& c : cases) {
        auto r = driver(c.args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(testutil::fileExists(out));

    // Reads longer than the maximum cycle end the run while it counts: the
    // option's value does not fit the reads, an option error.
    auto longReads = driver(with({"--algo", "QualCal", "--cycle_val_max", "100", "-k", d("truth.vcf.gz"), out}));
    EXPECT_EQ(longReads.status, 1);
    EXPECT_NE(longReads.err.find("cycle 150 exceeding the maximum allowed: 100"), std::string::npos) << longReads.err;

    auto help = driver({"-h", "--algo", "QualCal"});
    EXPECT_NE(help.err.find("Usage for QualCal (calibration mode):"), std::string::npos) << help.err;
    EXPECT_NE(help.err.find("VCF file of known polymorphic sites"), std::string::npos);
    EXPECT_EQ(help.err.find("chunk_size"), std::string::npos);
}

TEST_F(QualCalRun, InputWithoutReadGroupsOrPlatformsFails)
{
    // The reads of the simulation with their @RG line removed, or its PL.
    ASSERT_EQ(testutil::run("samtools view -h " + d("reads.bam") +
                            " | grep -v '^@RG' | sed 's/\\tRG:Z:rg1//' | "
                            "samtools view -b -o " +
                            tmp.file("norg.bam") + " - && samtools index " + tmp.file("norg.bam")),
              0);
    auto r = driver({"-r", d("ref.fa"), "-i", tmp.file("norg.bam"), "--algo", "QualCal", tmp.file("t.txt")});
    // The driver refuses such an input before the algo sees it; either way
    // the run fails and writes no table.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.find("No read group in input bam files") != std::string::npos ||
                r.err.find("no readgroup (@RG)") != std::string::npos)
        << r.err;
    EXPECT_FALSE(testutil::fileExists(tmp.file("t.txt")));

    ASSERT_EQ(testutil::run("samtools view -h " + d("reads.bam") +
                            " | sed 's/\\tPL:ILLUMINA//' | "
                            "samtools view -b -o " +
                            tmp.file("nopl.bam") + " - && samtools index " + tmp.file("nopl.bam")),
              0);
    r = driver({"-r", d("ref.fa"), "-i", tmp.file("nopl.bam"), "--algo", "QualCal", tmp.file("t.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No platform information for read group rg1, ignored"), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::fileExists(tmp.file("t.txt")));
}

// Which reads are counted: duplicates and QC-failed reads are left out by
// default, pass=DUP admits the duplicates, and QC-failed reads stay out
// whatever the mask says.  Each table must equal the one of an input that
// holds exactly the reads that were to be counted.
TEST_F(QualCalRun, ReadFlagMaskSelectsTheCountedReads)
{
    // A slice of the simulation; every 10th record flagged duplicate, every
    // 10th from the 5th QC-failed.
    const std::string slice = "samtools view -h " + d("reads.bam") + " | head -20000";
    const std::string flagged = tmp.file("flagged.bam");
    auto make = [&](const std::string& awk, const std::string& out) {
        ASSERT_EQ(testutil::run(slice + " | awk 'BEGIN{OFS=\"\\t\"} /^@/{print;next} {n++} " + awk + "' | " +
                                "samtools view -b -o " + out + " - && samtools index " + out),
                  0)
            << awk;
    };
    make("n%10==0&&int($2/1024)%2==0{$2+=1024} n%10==5&&int($2/512)%2==0{$2+=512} {print}", flagged);
    make("n%10==0||n%10==5{next} {print}", tmp.file("neither.bam"));
    make("n%10==5{next} {print}", tmp.file("no_qcfail.bam"));
    auto table = [&](const std::string& bam, const std::string& out, const std::vector<std::string>& mask) {
        std::vector<std::string> args = {"-t", "2", "-r", d("ref.fa"), "-i", bam, "--algo", "QualCal"};
        args.insert(args.end(), mask.begin(), mask.end());
        args.insert(args.end(), {"-k", d("truth.vcf.gz"), tmp.file(out)});
        auto r = driver(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return testutil::slurp(tmp.file(out));
    };
    const std::string neither = table(tmp.file("neither.bam"), "neither.txt", {});
    const std::string noQcfail = table(tmp.file("no_qcfail.bam"), "no_qcfail.txt", {});
    ASSERT_NE(neither, noQcfail); // the duplicates' bases do count somewhere
    struct Case {
        std::vector<std::string> mask;
        const std::string* want;
    } cases[] = {
        {{}, &neither},
        {{"--read_flag_mask", "pass=DUP"}, &noQcfail},
        {{"--read_flag_mask", "pass=QCFAIL"}, &neither},
        {{"--read_flag_mask", "pass=DUP+QCFAIL"}, &noQcfail},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string got = table(flagged, "f" + std::to_string(n++) + ".txt", c.mask);
        EXPECT_EQ(got, *c.want) << (c.mask.empty() ? "default" : c.mask[1]);
    }
}
