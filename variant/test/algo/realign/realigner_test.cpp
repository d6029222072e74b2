// The Realigner on simulated pairs with known indels, judged by independent
// tools: the same reads come out, the file indexes and validates, mate
// fields agree with samtools fixmate, NM with samtools calmd, and more reads
// carry the true left-aligned indel.  Also piece borders, the unbuffered
// mate mode, known sites, 454 read groups and the option errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "realign_sim_data.h"

// Declared here so OptionAndSetUpErrors can copy the whole environment of the test process before
// adding dbglevel to it.
extern char** environ;

namespace {

using realigntest::judge;
using realigntest::runDriver;
using testutil::output;

class RealignerRun : public ::testing::Test {
protected:
    // The simulation is only attempted when every tool is present; requireSetup then gets either
    // the list of missing tools or, when the tools exist but simulatedReads returned an empty
    // directory, the failure message.
    void SetUp() override
    {
        const std::string missing = realigntest::missingSimulationTools();
        if (missing.empty()) sim_ = realigntest::simulatedReads();
        testutil::requireSetup(missing,
                               sim_.empty() ? "the simulated reads (simulate_indels.py) could not be made" : "");
    }
    std::string ref() const { return sim_ + "/ref.fa"; }
    std::string reads() const { return sim_ + "/reads.bam"; }
    // Runs the Realigner; the exit status must be 0.
    void realign(const std::string& out, const std::vector<std::string>& driverArgs,
                 const std::vector<std::string>& algoArgs, const std::string& input = "")
    {
        std::vector<std::string> args = driverArgs;
        // Placeholders are pushed first and filled in place: with driverArgs {"-t","4"} the list
        // becomes {"-t","4","-r","","-i",""}, size 6, so index 3 takes the reference and index 5
        // the input, falling back to the simulated reads.
        for (const char* a : {"-r", "", "-i", ""}) args.push_back(a);
        args[args.size() - 3] = ref();
        args[args.size() - 1] = input.empty() ? reads() : input;
        args.push_back("--algo");
        args.push_back("Realigner");
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        // The output file goes last, after the algorithm options; the error cases show that a
        // further argument after it is refused.
        args.push_back(out);
        const auto r = runDriver(args);
        // A fatal assertion here returns only from this helper, so the calling test carries on
        // after a failed run.
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string sim_;
    testutil::TempDir tmp_{"rv_realign"};
};

TEST_F(RealignerRun, SimulatedIndelsAgreeWithIndependentTools)
{
    const std::string out = tmp_ / "out.bam";
    realign(out, {"-t", "4"}, {});
    EXPECT_EQ(testutil::run("samtools quickcheck " + out), 0);
    EXPECT_EQ(testutil::run("samtools index " + out + " " + tmp_ / "check.bai"), 0);
    // Equal flagstat reports mean realignment neither dropped, duplicated nor reflagged any read,
    // counted by flag category.
    EXPECT_EQ(output("samtools flagstat " + out), output("samtools flagstat " + reads()));
    const auto v = judge(reads(), out, sim_, tmp_.path);
    EXPECT_EQ(v.at("same_reads"), 1);
    EXPECT_GT(v.at("mate_checked"), 70000);
    EXPECT_EQ(v.at("mate_mismatch"), 0);
    EXPECT_GT(v.at("nm_checked"), 70000);
    EXPECT_EQ(v.at("nm_mismatch"), 0);
    EXPECT_GT(v.at("moved"), 100);
    // The share of reads carrying the true left-aligned indel must rise by more than 0.005 over
    // the input.
    EXPECT_GT(v.at("share_out"), v.at("share_in") + 0.005) << "in " << v.at("share_in") << " out " << v.at("share_out");
    // The @PG record of the run, and no PG tags on the records.
    EXPECT_NE(output("samtools view -H " + out).find("ID:ravelith-Realigner"), std::string::npos);
    // grep -c prints 0 but exits nonzero when nothing matches; "|| true" keeps the command status
    // at 0 so only the printed count is compared.
    EXPECT_EQ(output("samtools view " + out + " | grep -c 'PG:Z' || true"), "0\n");
    // The Picard validation runs only where that tool is installed.
    if (testutil::haveTool("PicardCommandLine")) {
        const std::string report = testutil::capture("PicardCommandLine ValidateSamFile I=" + out + " R=" + ref() +
                                                     " MODE=SUMMARY 2>/dev/null");
        EXPECT_NE(report.find("No errors found"), std::string::npos) << report;
    }
}

TEST_F(RealignerRun, PieceBordersAndThreadsDoNotChangeTheOutput)
{
    const std::string one = tmp_ / "one.bam", many = tmp_ / "many.bam";
    realign(one, {"-t", "1"}, {});
    realign(many, {"-t", "3", "--traverse_param", "20000/1000"}, {});
    // Only the record lines are hashed, not the header, so a different @PG command line between
    // the runs cannot fail the comparison.
    EXPECT_EQ(output("samtools view " + one + " | md5sum"), output("samtools view " + many + " | md5sum"));
    EXPECT_EQ(output("samtools view -c " + many), output("samtools view -c " + reads()));
}

// A pair without an insert size (TLEN 0, "not available") whose mate lies
// far beyond the limit on the same contig holds no read behind it: the
// output is the same whatever the pieces.
TEST_F(RealignerRun, FarMateWithoutInsertSizeDoesNotDependOnPieces)
{
    const std::string far = tmp_ / "far.bam";
    // The first primary pair past 2 kb on chr1: its later read moves to
    // 150 kb, and both lose their insert size.
    const std::string edit =
        "samtools view -h " + reads() +
        " | gawk 'BEGIN{OFS=\"\\t\"} /^@/{print; next} "
        "name==\"\" && $3==\"chr1\" && $4>2000 && $7==\"=\" && and($2,0x901)==1 {name=$1; first=and($2,0xc0)} "
        "$1==name && and($2,0x900)==0 {if (and($2,0xc0)==first) {$8=150001} else {$4=150001}; $9=0} {print}'"
        " | samtools sort -o " +
        far + " - && samtools index " + far;
    ASSERT_EQ(testutil::run(edit), 0);
    // Exactly one record must sit at 150001 with TLEN 0 and a mate before 3000, which confirms the
    // edit hit one pair and left its first read in place.
    ASSERT_EQ(output("samtools view " + far + " chr1:150001-150001 | gawk '$9==0 && $8<3000' | wc -l"), "1\n");
    const std::string one = tmp_ / "far_one.bam", many = tmp_ / "far_many.bam";
    realign(one, {"-t", "1"}, {}, far);
    realign(many, {"-t", "3", "--traverse_param", "20000/1000"}, {}, far);
    EXPECT_EQ(output("samtools view " + one + " | md5sum"), output("samtools view " + many + " | md5sum"));
    EXPECT_EQ(output("samtools view -c " + many), output("samtools view -c " + far));
}

TEST_F(RealignerRun, UnbufferedMateModeWritesEveryReadUnfixed)
{
    const std::string out = tmp_ / "nofix.bam";
    // A limit of 0 selects the unbuffered mate mode, the same value the unit tests pass to
    // RealignMateFixer for it.
    realign(out, {"-t", "2", "--traverse_param", "30000/1000"}, {"--max_isize_for_matefix", "0"});
    EXPECT_EQ(testutil::run("samtools index " + out + " " + tmp_ / "nofix.bai"), 0);
    const auto v = judge(reads(), out, sim_, tmp_.path);
    EXPECT_EQ(v.at("same_reads"), 1);
    EXPECT_GT(v.at("moved"), 100);
    // No mate information is rewritten: bwa writes no MQ tags.
    EXPECT_EQ(output("samtools view " + out + " | grep -c 'MQ:i\\|MQ:C' || true"), "0\n");
}

TEST_F(RealignerRun, KnownSitesAndIntervalList)
{
    const std::string out = tmp_ / "known.bam";
    realign(out, {"-t", "2"}, {"-k", sim_ + "/truth.vcf.gz"});
    const auto v = judge(reads(), out, sim_, tmp_.path);
    EXPECT_EQ(v.at("same_reads"), 1);
    EXPECT_EQ(v.at("mate_mismatch"), 0);
    EXPECT_EQ(v.at("nm_mismatch"), 0);
    EXPECT_GT(v.at("share_out"), v.at("share_in") + 0.005);

    // Targets only inside chr2:1-20000: nothing realigned elsewhere.
    const std::string bed = tmp_.write("t.bed", "chr2\t0\t20000\n");
    const std::string limited = tmp_ / "limited.bam";
    realign(limited, {"-t", "2"}, {"--interval_list", bed});
    // Records are counted by their OC:Z tag, the SAM tag for an original cigar, which only
    // realigned records carry.
    const std::string outside = output("samtools view " + limited + " chr1 chr2:25000-90000 | grep -c OC:Z || true");
    EXPECT_EQ(outside, "0\n");
    EXPECT_NE(output("samtools view " + limited + " chr2:1-20000 | grep -c OC:Z || true"), "0\n");
    EXPECT_EQ(output("samtools view -c " + limited), output("samtools view -c " + reads()));
}

TEST_F(RealignerRun, ReadGroupsOf454AreWrittenUnchanged)
{
    const std::string ls454 = tmp_ / "ls454.bam";
    // The sed rewrites only the platform field of the @RG header lines, so every read now belongs
    // to a 454 read group.
    ASSERT_EQ(testutil::run("samtools view -h " + reads() + " | sed 's/PL:ILLUMINA/PL:LS454/' | samtools view -b -o " +
                            ls454 + " - && samtools index " + ls454),
              0);
    const std::string out = tmp_ / "out454.bam";
    const auto r = runDriver({"-t", "2", "-r", ref(), "-i", ls454, "--algo", "Realigner", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(output("samtools view " + out + " | grep -c OC:Z || true"), "0\n");
    EXPECT_EQ(output("samtools view -c " + out), output("samtools view -c " + reads()));
}

TEST_F(RealignerRun, OptionAndSetUpErrors)
{
    const std::string out = tmp_ / "e.bam";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The VCF names only chrX, a contig the simulated reference lacks, which makes the known-sites
    // check refuse it.
    tmp_.write("bad.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chrX,length=10>\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrX\t5\t.\tA\tAT\t.\t.\t.\n");
    const std::string badVcf = tmp_ / "bad.vcf.gz";
    // The driver is given the bgzipped, tabix-indexed copy, not the plain text written above.
    ASSERT_EQ(testutil::run("bgzip -f " + tmp_ / "bad.vcf" + " && tabix -p vcf " + badVcf), 0);
    const std::vector<Case> cases = {
        {{"-r", ref(), "-i", reads(), "--algo", "Realigner"}, "Realigner: missing output file"},
        {{"-r", ref(), "-i", reads(), "--algo", "Realigner", out, "x.bam"}, "Realigner: extra argument after output"},
        {{"-r", ref(), "-i", reads(), "--algo", "Realigner", "--bogus", "1", out}, "Realigner: unknown option"},
        {{"-i", reads(), "--algo", "Realigner", out}, "Realigner: Missing reference"},
        {{"-r", ref(), "--algo", "Realigner", out}, "Realigner: Missing bam input"},
        {{"-r", ref(), "-i", reads(), "--interval", "chr1:1-1000", "--algo", "Realigner", out},
         "Realigner: interval is not supported"},
        {{"-r", ref(), "-i", reads(), "--algo", "Realigner", "-k", badVcf, out}, "are not compatible with reference"},
        {{"-r", ref(), "-i", reads(), "--algo", "Realigner", "--interval_list", tmp_ / "none.bed", out},
         "Realigner: Failed to load interval list"},
        {{"-r", ref(), "-i", reads(), "--algo", "Realigner", "--max_isize_for_matefix", "x", out},
         "invalid max_isize_for_matefix"},
    };
    // Each case must exit with status 1, print its message on stderr and leave no output file; out
    // is never created by an earlier case, so the file check holds for every case.
    for (const Case& c : cases) {
        const auto r = runDriver(c.args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::fileExists(out));
    }
    // With dbglevel set the interval option is accepted.
    std::vector<std::string> env;
    // The full environment is copied because the env vector replaces the child's environment;
    // dbglevel=0 is appended so the interval option is accepted.
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.emplace_back("dbglevel=0");
    const auto r =
        runDriver({"-r", ref(), "-i", reads(), "--interval", "chr1:1-20000", "--algo", "Realigner", out}, &env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::run("samtools quickcheck " + out), 0);
}

TEST(RealignerHelp, UsageListsTheOptions)
{
    // Usage text is read from stderr, not stdout.
    const auto r = runDriver({"-h", "--algo", "Realigner"});
    EXPECT_NE(r.err.find("Usage for Realigner:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--known_sites"), std::string::npos);
    EXPECT_NE(r.err.find("--interval_list"), std::string::npos);
}

} // namespace
