// Copy-number calling through the driver on a simulated capture panel
// (simulate_tumor.sh): a panel of eight normals, then a tumor with a
// one-copy gain and a one-copy loss over known targets.  Both are called
// with their edges within one target; the segments equal DNAcopy's on the
// same tangent-normalised ratios; several samples share one segment file;
// bad panels and coverage tables are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/segmentation.h"
#include "support/test_util.h"

namespace {

// Directory of this test's helper scripts (simulate_tumor.sh, dnacopy_check.R), built from the
// source tree so the tests run from any working directory.
const std::string kHere = std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/cnv/";

// One data row of a segment file, with fields in the header's column order; start is 1-based (a
// target's 0-based start plus one), end is the last target's stop, and probes is the number of
// panel targets the segment covers.
struct SegLine {
    std::string sample, contig;
    long start = 0, end = 0;
    int probes = 0;
    double mean = 0;
    std::string call;
};

// Checks the exact seven-column header, then parses each following row; a row with the wrong field
// count is reported as a failure and skipped, so the std::stol/std::stoi calls never index past
// the fields.
std::vector<SegLine> readSegments(const std::string& path)
{
    std::vector<SegLine> out;
    const std::vector<std::string> lines = testutil::lines(testutil::slurp(path));
    EXPECT_FALSE(lines.empty()) << path;
    // Without this, lines[0] would be read out of range on an empty file.
    if (lines.empty()) return out;
    EXPECT_EQ(lines[0], "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call");
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> f = testutil::split(lines[i], '\t');
        EXPECT_EQ(f.size(), 7u) << lines[i];
        if (f.size() != 7) continue;
        out.push_back(SegLine{f[0], f[1], std::stol(f[2]), std::stol(f[3]), std::stoi(f[4]), std::stod(f[5]), f[6]});
    }
    return out;
}

// The targets and values of a tangent-normal table (contig, 1-based start,
// stop, name, one value per sample).
struct TnTable {
    // Each contig name lives in its own heap string because Target keeps only its c_str() pointer;
    // when the vector grows it moves the unique_ptrs, not the strings, so those pointers stay
    // valid.
    std::vector<std::unique_ptr<std::string>> contigs;
    // owned keeps the Targets alive while targets hands the same objects out as the const pointer
    // list that Segments::read takes.
    std::vector<std::unique_ptr<Target>> owned;
    std::vector<const Target*> targets;
    std::vector<double> values; // first sample
};

// Skips the header row; an ASSERT failure here returns only from readTn, so the caller goes on
// with whatever rows were read.
void readTn(const std::string& path, TnTable& t)
{
    const std::vector<std::string> lines = testutil::lines(testutil::slurp(path));
    ASSERT_GT(lines.size(), 1u) << path;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> f = testutil::split(lines[i], '\t');
        ASSERT_GE(f.size(), 5u) << lines[i];
        // A new name string is made only when the contig changes from the previous row, so rows
        // grouped by contig share one string.
        if (t.contigs.empty() || *t.contigs.back() != f[0]) t.contigs.push_back(std::make_unique<std::string>(f[0]));
        auto target = std::make_unique<Target>();
        target->contig = t.contigs.back()->c_str();
        // The table's start is 1-based and Target's is 0-based, while stop is copied as is: a row
        // "chr1 751 1000" gives start 750, stop 1000.
        target->start = static_cast<uint32_t>(std::stoul(f[1]) - 1);
        target->stop = static_cast<uint32_t>(std::stoul(f[2]));
        target->name = f[3];
        t.targets.push_back(target.get());
        t.owned.push_back(std::move(target));
        t.values.push_back(std::stod(f[4]));
    }
}

// Setup runs once per suite: tool check, shared simulation, panel creation from eight normals,
// then one tumour call that every test reads through the statics; the call needs pon.h5, so the
// order is fixed.
class CnvCall : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // With tools missing, data stays empty and SetUp skips each test through requireSetup.
        missing = testutil::missingTools({"samtools", "python3"});
        if (!missing.empty()) return;
        // The lambda builds the simulation into the given directory and reports success; an empty
        // result means it could not be made.
        data = testutil::sharedData("cnv_tumor_v1", [](const std::string& dir) {
            return testutil::run(kHere + "simulate_tumor.sh " + testutil::shellQuote(dir) + " >/dev/null 2>&1") == 0;
        });
        if (data.empty()) {
            failure = "the simulated tumour (simulate_tumor.sh) could not be made";
            return;
        }
        work = new testutil::TempDir("rv_cnv_call");
        std::string normals;
        // Gives eight separate "-i" options, N1.bam to N8.bam.
        for (int i = 1; i <= 8; ++i) normals += " -i " + in("N" + std::to_string(i) + ".bam");
        // Only the exit status of panel creation is kept; SetUp turns a failure into a fatal
        // assertion in every test.
        created = run("-r " + in("ref.fa") + normals + " --algo CNV --target " + in("targets.bed") + " --create_pon " +
                      out("pon.h5"))
                      .status == 0;
        // The tumour call is kept whole so each test can assert its status and print its stderr;
        // it writes T.seg plus T.seg.tn.tsv and T.seg.targetWeights beside it.
        called = new testutil::SpawnResult(run("-r " + in("ref.fa") + " -i " + in("T.bam") + " --algo CNV --pon " +
                                               out("pon.h5") + " " + out("T.seg")));
    }
    static void TearDownTestSuite()
    {
        delete called;
        delete work;
        called = nullptr;
        work = nullptr;
    }
    // The skip and fatal-failure check comes first, because created is also false when setup was
    // skipped, and asserting it then would turn each skip into a failure.
    void SetUp() override
    {
        testutil::requireSetup(missing, failure);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(created) << "the panel of normals was not created";
    }

    // Runs through "sh -c", so the arguments are split by the shell; that is why in() shell-quotes
    // the data paths.
    static testutil::SpawnResult run(const std::string& args)
    {
        return testutil::spawnProgram("/bin/sh", {"sh", "-c", std::string(RAVELITH_DRIVER) + " -t 2 " + args});
    }
    static std::string in(const std::string& name) { return testutil::shellQuote(data + "/" + name); }
    // Path of a file in the suite's temporary work directory.
    static std::string out(const std::string& name) { return work->file(name); }

    static std::string data, missing, failure;
    static testutil::TempDir* work;
    static bool created;
    static testutil::SpawnResult* called;
};

std::string CnvCall::data, CnvCall::missing, CnvCall::failure;
testutil::TempDir* CnvCall::work = nullptr;
bool CnvCall::created = false;
testutil::SpawnResult* CnvCall::called = nullptr;

TEST_F(CnvCall, GainAndLossAreCalledWithinOneTargetOfTheTruth)
{
    // Later steps read the call's outputs, so a failed run stops the test here with its stderr.
    ASSERT_EQ(called->status, 0) << called->err;
    EXPECT_TRUE(testutil::fileExists(out("T.seg.tn.tsv")));
    EXPECT_TRUE(testutil::fileExists(out("T.seg.targetWeights")));
    const std::vector<SegLine> segs = readSegments(out("T.seg"));
    TnTable tn;
    readTn(out("T.seg.tn.tsv"), tn);

    // The segments tile the panel's targets contig by contig, in
    // reference order, and read back over them.
    size_t at = 0;
    // at indexes the first target of the current segment: a segment with probes 5 starting at at 0
    // covers targets 0 to 4, must end at targets[4]->stop, and leaves the next segment to start at
    // target 5.
    for (const SegLine& s : segs) {
        ASSERT_LT(at, tn.targets.size());
        EXPECT_EQ(s.sample, "T");
        EXPECT_EQ(s.contig, tn.targets[at]->contig);
        EXPECT_EQ(s.start, static_cast<long>(tn.targets[at]->start) + 1);
        at += s.probes;
        EXPECT_EQ(s.end, static_cast<long>(tn.targets[at - 1]->stop));
    }
    // The probe counts must add up to the panel size, so segments neither overlap nor leave a gap.
    EXPECT_EQ(at, tn.targets.size());
    // Reading the file back over the same targets and ratios must give as many segments as were
    // written.
    auto back = Segments::read("T", out("T.seg"), tn.targets, tn.values.data());
    EXPECT_EQ(back->segments.size(), segs.size());

    // Each event: one segment with its call, whose first and last targets
    // lie within one panel target of the event's (padded by 250 bases).
    const std::vector<std::string> truth = testutil::lines(testutil::slurp(data + "/truth.tsv"));
    ASSERT_EQ(truth.size(), 2u);
    int called = 0;
    for (const std::string& line : truth) {
        const std::vector<std::string> f = testutil::split(line, '\t');
        const std::string contig = f[0];
        // Truth coordinates are widened by 250 on each side, matching the padding of the panel's
        // targets.
        const long first = std::stol(f[1]) - 250, last = std::stol(f[2]) + 250;
        // Copy number above two is a gain "+", otherwise a loss "-": 3 gives "+", 1 gives "-".
        const std::string call = std::stoi(f[3]) > 2 ? "+" : "-";
        // Panel target positions of the event's edges.
        long firstIdx = -1, lastIdx = -1;
        // firstIdx is the first target on the contig starting at or after the padded start, and
        // lastIdx the last ending at or before the padded end, since later matches overwrite it;
        // this relies on targets sorted within a contig.
        for (size_t i = 0; i < tn.targets.size(); ++i) {
            if (contig != tn.targets[i]->contig) continue;
            if (firstIdx < 0 && static_cast<long>(tn.targets[i]->start) >= first) firstIdx = static_cast<long>(i);
            if (static_cast<long>(tn.targets[i]->stop) <= last) lastIdx = static_cast<long>(i);
        }
        // Every segment with this contig and call counts, so an event split into pieces would push
        // called past two.
        for (const SegLine& s : segs) {
            if (s.contig != contig || s.call != call) continue;
            long sFirst = -1, sLast = -1;
            for (size_t i = 0; i < tn.targets.size(); ++i)
                if (contig == tn.targets[i]->contig) {
                    // Maps the segment's edges back to target indices; an edge on no target
                    // boundary stays at -1 and fails the within-one check.
                    if (static_cast<long>(tn.targets[i]->start) + 1 == s.start) sFirst = static_cast<long>(i);
                    if (static_cast<long>(tn.targets[i]->stop) == s.end) sLast = static_cast<long>(i);
                }
            EXPECT_LE(std::labs(sFirst - firstIdx), 1) << line;
            EXPECT_LE(std::labs(sLast - lastIdx), 1) << line;
            // Segment_Mean is compared on a linear copy ratio: three copies expect 1.5 and one
            // copy 0.5, within 0.2.
            EXPECT_NEAR(s.mean, std::stoi(f[3]) / 2.0, 0.2) << line;
            ++called;
        }
    }
    EXPECT_EQ(called, 2) << testutil::slurp(out("T.seg"));
    for (const SegLine& s : segs) {
        // chr3 carries no simulated event, so every segment on it must be neutral.
        if (s.contig == "chr3") {
            EXPECT_EQ(s.call, "0");
        }
    }
}

TEST_F(CnvCall, SegmentsEqualDnacopyOnTheSameRatios)
{
    if (!testutil::haveTool("Rscript"))
        GTEST_SKIP() << "Rscript is not installed: the DNAcopy comparison needs r-bioc-dnacopy (scripts/setup.sh)";
    ASSERT_EQ(called->status, 0) << called->err;
    TnTable tn;
    readTn(out("T.seg.tn.tsv"), tn);
    // One row per target at its 1-based start; %.17g prints each double with enough digits to read
    // back exactly, so R segments the very same ratios.
    std::string profile = "chrom\tpos\tvalue\n";
    char buf[80];
    for (size_t i = 0; i < tn.targets.size(); ++i) {
        std::snprintf(buf, sizeof buf, "\t%u\t%.17g\n", tn.targets[i]->start + 1, tn.values[i]);
        profile += tn.targets[i]->contig + std::string(buf);
    }
    // From here this local in shadows the fixture's in() function.
    const std::string in = work->write("profile.tsv", profile);
    std::string text;
    // The calling settings: smoothing on, the option defaults, seed 25.
    ASSERT_EQ(testutil::run("Rscript " + kHere + "dnacopy_check.R segment " + in + " " + out("r.tsv") +
                                " 1 0.01 10000 2 25 200 0.025 none 0.05 3 25 2>&1",
                            &text),
              0)
        << text;
    // Only the per-contig lists of probe counts are compared, not means; since both tile the same
    // targets in order, equal counts mean equal breakpoints.
    std::map<std::string, std::vector<int>> theirs, mine;
    for (const std::string& line : testutil::lines(testutil::slurp(out("r.tsv")))) {
        const std::vector<std::string> f = testutil::split(line, '\t');
        ASSERT_EQ(f.size(), 3u);
        theirs[f[0]].push_back(std::stoi(f[1]));
    }
    for (const SegLine& s : readSegments(out("T.seg"))) mine[s.contig].push_back(s.probes);
    EXPECT_EQ(mine, theirs);
}

TEST_F(CnvCall, SeveralSamplesShareOneSegmentFile)
{
    ASSERT_EQ(called->status, 0) << called->err;
    // The ninth normal's counts as a coverage table, then both samples
    // called in one run.
    auto cov = run("-r " + in("ref.fa") + " -i " + in("N9.bam") + " --algo CNV --target " + in("targets.bed") +
                   " --create_coverage " + out("n9.tsv"));
    ASSERT_EQ(cov.status, 0) << cov.err;
    auto both = run("-r " + in("ref.fa") + " -i " + in("T.bam") + " --algo CNV --coverage " + out("n9.tsv") +
                    " --pon " + out("pon.h5") + " " + out("both.seg"));
    ASSERT_EQ(both.status, 0) << both.err;
    const std::vector<SegLine> all = readSegments(out("both.seg"));
    std::map<std::string, std::vector<std::string>> bySample;
    for (const SegLine& s : all)
        bySample[s.sample].push_back(s.contig + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) + s.call);
    ASSERT_EQ(bySample.size(), 2u);
    // The second sample takes its name from the coverage table's column, N9.
    ASSERT_EQ(bySample.count("N9"), 1u);
    // The tumor's segments do not depend on the other sample.
    std::vector<std::string> alone;
    for (const SegLine& s : readSegments(out("T.seg")))
        alone.push_back(s.contig + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) + s.call);
    EXPECT_EQ(bySample["T"], alone);
    // The header opens the file and, searched from position 1, appears nowhere else.
    EXPECT_EQ(testutil::lines(testutil::slurp(out("both.seg")))[0].rfind("Sample\t", 0), 0u);
    EXPECT_EQ(testutil::slurp(out("both.seg")).find("Sample\t", 1), std::string::npos) << "one header";

    // Two samples in the reads, or in a table of two columns, are called
    // one by one as well, with the same segments.
    auto two = run("-r " + in("ref.fa") + " -i " + in("T.bam") + " -i " + in("N9.bam") + " --algo CNV --target " +
                   in("targets.bed") + " --create_coverage " + out("two.tsv"));
    ASSERT_EQ(two.status, 0) << two.err;
    // Each form rewrites two.seg, so the file is read again on each pass.
    for (const std::string& input :
         {"-i " + in("T.bam") + " -i " + in("N9.bam") + " --algo CNV", "--algo CNV --coverage " + out("two.tsv")}) {
        auto r = run("-r " + in("ref.fa") + " " + input + " --pon " + out("pon.h5") + " " + out("two.seg"));
        ASSERT_EQ(r.status, 0) << input << ": " << r.err;
        std::map<std::string, std::vector<std::string>> segs;
        for (const SegLine& s : readSegments(out("two.seg")))
            segs[s.sample].push_back(s.contig + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) + s.call);
        EXPECT_EQ(segs.size(), 2u) << input;
        EXPECT_EQ(segs["T"], alone) << input;
        // N9 from reads must match N9 from its one-column table in the earlier run.
        EXPECT_EQ(segs["N9"], bySample["N9"]) << input;
    }
}

// What a calling run leaves besides the segment file: the tangent normals and
// the raw counts always; the divided counts, the projection and the panel's
// dumps only when asked.  With --create_coverage a panel only gives the
// targets, and the counts are all that is written.
TEST_F(CnvCall, EachModeWritesItsOwnFiles)
{
    ASSERT_EQ(called->status, 0) << called->err;
    // Files written only with --debug 1 and --dump_pon; names as the driver writes them.
    const std::vector<std::string> debugOnly = {"T.segfnt.txt", "T.seg.betaHats.txt", "T.seg.preTangent.txt",
                                                "T.seg.pon_targetFactor.txt", "T.seg.pon_rawTargetList.txt"};
    for (const char* name : {"T.seg", "T.seg.tn.tsv", "T.seg.targetWeights"})
        EXPECT_TRUE(testutil::fileExists(out(name))) << name;
    for (const std::string& name : debugOnly) EXPECT_FALSE(testutil::fileExists(out(name))) << name;

    testutil::TempDir dbg("rv_cnv_call_debug");
    // Run inside its directory: whatever the debug level puts in the working
    // directory stays there.
    auto r = testutil::spawnProgram("/bin/sh", {"sh", "-c",
                                                "cd " + testutil::shellQuote(dbg.file("")) + " && " +
                                                    std::string(RAVELITH_DRIVER) + " -t 2 -r " + in("ref.fa") + " -i " +
                                                    in("T.bam") + " --algo CNV --debug 1 --dump_pon --pon " +
                                                    out("pon.h5") + " T.seg"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& name : debugOnly) EXPECT_TRUE(testutil::fileExists(dbg.file(name))) << name;
    // The debug level changes no result.
    EXPECT_EQ(testutil::slurp(dbg.file("T.seg")), testutil::slurp(out("T.seg")));
    EXPECT_EQ(testutil::slurp(dbg.file("T.seg.tn.tsv")), testutil::slurp(out("T.seg.tn.tsv")));
    // The divided counts are a read-count table over the panel's targets.
    const std::vector<std::string> fnt = testutil::lines(testutil::slurp(dbg.file("T.segfnt.txt")));
    const std::vector<std::string> tn = testutil::lines(testutil::slurp(out("T.seg.tn.tsv")));
    ASSERT_GE(fnt.size(), 3u);
    EXPECT_EQ(fnt[2], "contig\tstart\tstop\tname\tT");
    // The divided-count file has two lines before its header, then one row per target of the
    // tangent table, whose own header is its only extra line.
    EXPECT_EQ(fnt.size() - 3, tn.size() - 1);

    // With --pon, --create_coverage takes its targets from the panel, and its counts equal the
    // targetWeights of the calling run.
    auto cov = run("-r " + in("ref.fa") + " -i " + in("T.bam") + " --algo CNV --pon " + out("pon.h5") +
                   " --create_coverage " + out("T.counts.tsv"));
    ASSERT_EQ(cov.status, 0) << cov.err;
    EXPECT_EQ(testutil::slurp(out("T.counts.tsv")), testutil::slurp(out("T.seg.targetWeights")));
    // A coverage run writes no tangent-normal or weights sidecars.
    for (const char* name : {"T.counts.tsv.tn.tsv", "T.counts.tsv.targetWeights"})
        EXPECT_FALSE(testutil::fileExists(out(name))) << name;
}

TEST_F(CnvCall, BadPanelOrCoverageIsRefused)
{
    const std::string bad = work->write("not.h5", "not a panel\n");
    // A valid-looking coverage table of five targets, which cannot match the panel's target list.
    const std::string other = work->write("other.tsv", "contig\tstart\tstop\tname\tX\nchr1\t0\t100\tA\t1\n"
                                                       "chr1\t200\t300\tB\t1\nchr1\t400\t500\tC\t1\n"
                                                       "chr1\t600\t700\tD\t1\nchr1\t800\t900\tF\t1\n");
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"-i " + in("T.bam") + " --algo CNV --pon " + out("missing.h5") + " " + out("x.seg"), "Panel of Normals"},
        {"-i " + in("T.bam") + " --algo CNV --pon " + bad + " " + out("x.seg"), "Panel of Normals"},
        {"--algo CNV --coverage " + other + " --pon " + out("pon.h5") + " " + out("x.seg"),
         "Target list in Coverage file " + other + " does not match that in the Panel of Normals " + out("pon.h5")},
    };
    // Each bad input must exit with status 1, name the problem on stderr and leave no x.seg
    // behind; missing.h5 is never created.
    for (const Case& c : cases) {
        auto r = run("-r " + in("ref.fa") + " " + c.args);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::fileExists(out("x.seg")));
    }
}

} // namespace
