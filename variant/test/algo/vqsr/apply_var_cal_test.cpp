// ApplyVarCal through the driver: hand-written records against a
// hand-written recalibration VCF and tranches file (matching, FILTER by
// tranche and by cutoff, INFO handling, records passed through), the output
// header, a VarCal run followed by ApplyVarCal whose output bcftools reads
// with its index, and the option and model errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/test_util.h"
#include "support/vcf_fixture.h"

namespace {

// Four SNP tranches with minVQSLod thresholds 5, 2, 0 and -3 at levels 90, 99, 99.9 and 100. At
// sensitivity 99 a VQSLOD of 2.0 or more passes. A value in [0, 2) gets
// VQSRTrancheSNP99.00to99.90, a value in [-3, 0) gets VQSRTrancheSNP99.90to100.00, and a value
// below -3 gets that last name with "+". For example, 1.0 falls in the first band and -5.0 in the
// last.
const char* const kTranches =
    "# Variant quality score tranches file\n# Version number 5\n"
    "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,accessibleTruthSites,"
    "callsAtTruthSites,truthSensitivity\n"
    "90.00,5,5,2.0000,2.0000,5.0000,VQSRTrancheSNP0.00to90.00,SNP,100,90,0.9000\n"
    "99.00,5,5,2.0000,2.0000,2.0000,VQSRTrancheSNP90.00to99.00,SNP,100,99,0.9900\n"
    "99.90,5,5,2.0000,2.0000,0.0000,VQSRTrancheSNP99.00to99.90,SNP,100,99,0.9900\n"
    "100.00,5,5,2.0000,2.0000,-3.0000,VQSRTrancheSNP99.90to100.00,SNP,100,100,1.0000\n";

// The suite builds a reference, the tranches file, the recalibration VCF and the calls VCF once,
// in the shared dir_. Each test writes its outputs and extra inputs through path() and tmp_. The
// cases() table ties each calls record to its expected output by index.
class ApplyVarCalTest : public testutil::TempDirTest {
protected:
    // Runs once for the whole suite. If any tool is missing it returns early and leaves dir_ null,
    // and SetUp then skips every test.
    static void SetUpTestSuite()
    {
        if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix") || !testutil::haveTool("bcftools") ||
            !testutil::haveTool("samtools"))
            return;
        dir_ = new testutil::TempDir("rv_avc");
        // The fixed seed gives the same random reference on every run. The 5000 and 3000 bases
        // match the contig lengths declared in both headers.
        std::mt19937 rng(3);
        std::string fa = ">chr1\n";
        // The comma expression appends one base and then, after every sixtieth base (i = 59, 119,
        // ...), a newline. The result is a FASTA with 60-base lines.
        for (int i = 0; i < 5000; ++i) fa += "ACGT"[rng() % 4], fa += (i % 60 == 59 ? "\n" : "");
        fa += "\n>chr2\n";
        for (int i = 0; i < 3000; ++i) fa += "ACGT"[rng() % 4], fa += (i % 60 == 59 ? "\n" : "");
        dir_->write("ref.fa", fa + "\n");
        // Builds the .fai index beside ref.fa, which the driver receives through -r.
        testutil::run("samtools faidx " + dir_->file("ref.fa"));
        dir_->write("snp.tranches", kTranches);
        // The recalibration records: END is the 1-based last base of the call.
        recal_ = testutil::bgzipVcf(
            *dir_, "recal.vcf",
            recalHeader() + "chr1\t100\t.\tN\t<VQSR>\t.\t.\tEND=100;VQSLOD=3.5;culprit=QD\n"
                            "chr1\t200\t.\tN\t<VQSR>\t.\t.\tEND=200;VQSLOD=1.0;culprit=FS\n"
                            "chr1\t300\t.\tN\t<VQSR>\t.\t.\tEND=300;VQSLOD=-1.0;culprit=MQ;POSITIVE_TRAIN_SITE\n"
                            "chr1\t400\t.\tN\t<VQSR>\t.\t.\tEND=400;VQSLOD=-5.0;culprit=QD;NEGATIVE_TRAIN_SITE\n"
                            "chr1\t500\t.\tN\t<VQSR>\t.\t.\tEND=500;VQSLOD=4.0;culprit=QD\n"
                            "chr1\t500\t.\tN\t<VQSR>\t.\t.\tEND=502;VQSLOD=-2.5;culprit=FS\n"
                            "chr1\t600\t.\tN\t<VQSR>\t.\t.\tVQSLOD=3.0;culprit=QD\n"
                            "chr1\t700\t.\tN\t<VQSR>\t.\t.\tEND=700;VQSLOD=-0.5;culprit=DP\n"
                            "chr1\t800\t.\tN\t<VQSR>\t.\t.\tEND=800;VQSLOD=nan;culprit=QD\n"
                            "chr1\t900\t.\tN\t<VQSR>\t.\t.\tEND=902;VQSLOD=2.2;culprit=QD\n"
                            "chr1\t1000\t.\tN\t<VQSR>\t.\t.\tEND=1000;VQSLOD=-1.5;culprit=FS\n"
                            "chr1\t1999\t.\tN\t<VQSR>\t.\t.\tEND=2003;VQSLOD=-2.0;culprit=QD\n"
                            "chr2\t50\t.\tN\t<VQSR>\t.\t.\tEND=50;VQSLOD=2.5;culprit=QD\n");
        // The PASS line is passed as the extra header text. It goes after the LowQual FILTER line
        // and before the INFO lines.
        std::string calls = callsHeader("##FILTER=<ID=PASS,Description=\"All filters passed\">\n");
        // Records are written in cases() order, so output record i can be compared with case i.
        for (const Case& c : cases()) calls += c.line + "\n";
        calls_ = testutil::bgzipVcf(*dir_, "calls.vcf", calls);
    }
    // Runs after the last test. It resets dir_ to null so that no later use sees a deleted object.
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // A null dir_ means SetUpTestSuite returned early because a tool was missing.
    void SetUp() override
    {
        if (dir_ == nullptr) GTEST_SKIP() << "bgzip, tabix, bcftools or samtools missing";
    }

    // The contig lengths equal the reference's, and the VarCal command-line line is what
    // OutputHeader expects to find copied into the output. Its VQSLOD description "Log odds,
    // recal" differs from the calls header's "Log odds, input", so a test can tell which line the
    // output kept.
    static std::string recalHeader()
    {
        return "##fileformat=VCFv4.2\n"
               "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
               "##INFO=<ID=NEGATIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"negative\">\n"
               "##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"positive\">\n"
               "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds, recal\">\n"
               "##INFO=<ID=culprit,Number=1,Type=String,Description=\"worst\">\n"
               "##RavelithCommandLine.VarCal=<ID=VarCal,CommandLine=\"driver --algo VarCal\">\n"
               "##contig=<ID=chr1,length=5000>\n##contig=<ID=chr2,length=3000>\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    }
    // The extra text lands between the LowQual FILTER line and the INFO lines. VQSLOD and END are
    // declared so that input records may carry their own values. There is one sample column, S1.
    static std::string callsHeader(const std::string& extra)
    {
        return "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=5000>\n##contig=<ID=chr2,length=3000>\n"
               "##FILTER=<ID=LowQual,Description=\"Low quality\">\n" +
               extra +
               "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
               "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count\">\n"
               "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP\">\n"
               "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds, input\">\n"
               "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    }

    // One input record with its FILTER and INFO in the output, in
    // sensitivity mode (99: PASS from 2.0, the 99.9 tranche from 0, the
    // 100 tranche from -3, "+" below) and in cutoff mode (cutoff 0).
    struct Case {
        // An empty sensitivityFilter or cutoffFilter means the output keeps the input's FILTER
        // column unchanged. The expected INFO lists keys in byte order, upper case before lower.
        std::string line, sensitivityFilter, cutoffFilter, info;
    };
    // Cases are in position order, the order of the calls file, and the tests compare output
    // records with them index by index.
    static std::vector<Case> cases()
    {
        // The two tranche names that sensitivity 99 can assign below the PASS threshold of 2.0.
        const std::string t999 = "VQSRTrancheSNP99.00to99.90", t100 = "VQSRTrancheSNP99.90to100.00";
        // Worked bands: 3.5 is at least 2 and passes in both modes. 1.0 is in [0, 2), so it gets
        // t999 at sensitivity 99 but passes cutoff 0. -5.0 is below -3, so it gets t100 plus "+"
        // and LOW_VQSLOD. The LowQual record at 300 keeps its FILTER and INFO untouched.
        return {
            {"chr1\t100\t.\tA\tG\t50\tPASS\tDP=10;AC=1;DB\tGT\t0/1", "PASS", "PASS",
             "AC=1;DB;DP=10;VQSLOD=3.5;culprit=QD"},
            {"chr1\t200\t.\tC\tT\t50\t.\t.\tGT\t0/1", t999, "PASS", "VQSLOD=1.0;culprit=FS"},
            {"chr1\t300\t.\tG\tA\t50\tLowQual\tDP=3\tGT\t0/1", "LowQual", "LowQual", "DP=3"},
            {"chr1\t400\t.\tT\tC\t50\tPASS\tDP=9\tGT\t0/1", t100 + "+", "LOW_VQSLOD",
             "DP=9;NEGATIVE_TRAIN_SITE;VQSLOD=-5.0;culprit=QD"},
            // An SNP and a deletion recalibrated at one position: END decides.
            {"chr1\t500\t.\tACG\tA\t50\tPASS\tDP=7\tGT\t0/1", "PASS", "PASS", "DP=7"}, // indel: SNP model only
            {"chr1\t500\t.\tA\tT\t50\tPASS\tDP=7\tGT\t0/1", "PASS", "PASS", "DP=7;VQSLOD=4.0;culprit=QD"},
            // A recalibration record without END never matches.
            {"chr1\t600\t.\tA\tC\t50\tPASS\tDP=6\tGT\t0/1", "PASS", "PASS", "DP=6"},
            // A stale VQSLOD of the input is replaced.
            {"chr1\t700\t.\tG\tT\t50\t.\tVQSLOD=9.9;culprit=XX;DP=5\tGT\t0/1", t100, "LOW_VQSLOD",
             "DP=5;VQSLOD=-0.5;culprit=DP"},
            // A VQSLOD that is not a number does not pass.
            {"chr1\t800\t.\tC\tG\t50\tPASS\t.\tGT\t0/1", t100 + "+", "LOW_VQSLOD", "VQSLOD=nan;culprit=QD"},
            // A MNP goes to the SNP model.
            {"chr1\t900\t.\tACG\tTTA\t50\tPASS\t.\tGT\t0/1", "PASS", "PASS", "VQSLOD=2.2;culprit=QD"},
            // The input's own VQSLOD without a recalibration record.
            {"chr1\t950\t.\tA\tC\t50\tPASS\tVQSLOD=-0.1\tGT\t0/1", t100, "LOW_VQSLOD", "VQSLOD=-0.1"},
            // Ignored LowQual (in the runs that say so): kept, tranche added.
            {"chr1\t1000\t.\tT\tA\t50\tLowQual\t.\tGT\t0/1", "", "", "."},
            // ALT equal to REF: copied as it is.
            {"chr1\t1100\t.\tA\tA\t50\t.\tDP=1\tGT\t0/0", "", "", "DP=1"},
            // A record reaching over a step boundary is written once.
            {"chr1\t1999\t.\tAGCTA\tA\t50\t.\tDP=2\tGT\t0/1", "", "", "DP=2"},
            {"chr2\t50\t.\tG\tC\t50\tPASS\tEND=50;DP=4\tGT\t1/1", "PASS", "PASS", "DP=4;END=50;VQSLOD=2.5;culprit=QD"},
        };
    }

    // Runs the driver on calls_ with a fixed reference, thread count and 1000/1000 traversal.
    // Extra options follow, and the output path comes last.
    testutil::SpawnResult apply(const std::vector<std::string>& opts, const std::string& out, int threads = 2)
    {
        std::vector<std::string> args{"-r",
                                      dir_->file("ref.fa"),
                                      "-t",
                                      std::to_string(threads),
                                      "--traverse_param",
                                      "1000/1000",
                                      "--algo",
                                      "ApplyVarCal",
                                      "--vcf",
                                      calls_};
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(out);
        return testutil::runDriver(args);
    }

    // The data lines of a VCF as written, after checking that bcftools reads
    // as many.
    static std::vector<std::vector<std::string>> records(const std::string& vcf)
    {
        // Keeps every line that does not start with '#'; rfind with position 0 is a prefix test.
        // Each kept line is split into its tab-separated columns.
        std::vector<std::vector<std::string>> out;
        for (const std::string& l : testutil::lines(testutil::output("bgzip -dcf " + vcf)))
            if (l.rfind("#", 0) != 0) out.push_back(testutil::split(l, '\t'));
        // bcftools must list as many records as the raw text holds. An output it cannot read in
        // full fails here, not later.
        const std::string viewed = testutil::output("bcftools view -H " + vcf);
        EXPECT_EQ(testutil::lines(viewed).size(), out.size());
        return out;
    }

    // Shared by all tests of the suite. It stays null when a required tool is missing.
    static testutil::TempDir* dir_;
    // Paths of the compressed recalibration and calls files made in SetUpTestSuite.
    static std::string recal_, calls_;
};

// Out-of-class definitions of the static members. dir_ starts null until SetUpTestSuite runs.
testutil::TempDir* ApplyVarCalTest::dir_ = nullptr;
std::string ApplyVarCalTest::recal_;
std::string ApplyVarCalTest::calls_;

// Runs sensitivity 99 and then cutoff mode, which is the same options without --sensitivity.
// Cutoff mode is expected to filter at VQSLOD 0. Then a run ignoring LowQual, a two-shard run and
// index queries.
TEST_F(ApplyVarCalTest, FiltersByTrancheAndCutoff)
{
    const std::vector<Case> want = cases();
    // The same cases() table serves both modes; only the FILTER column expected for each record
    // changes.
    for (const bool sensitivity : {true, false}) {
        const std::string out = path(sensitivity ? "sens.vcf.gz" : "cut.vcf.gz");
        std::vector<std::string> opts{"--recal", recal_, "--tranches_file", dir_->file("snp.tranches")};
        if (sensitivity) opts.insert(opts.end(), {"--sensitivity", "99"});
        const testutil::SpawnResult r = apply(opts, out);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto got = records(out);
        // Equal counts show that no record is dropped or written twice. This includes the deletion
        // at 1999, which spans the 2000 boundary of the 1000-base steps.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            const std::vector<std::string> in = testutil::split(want[i].line, '\t');
            SCOPED_TRACE(want[i].line);
            // CHROM, POS, ID, REF, ALT, QUAL, FORMAT and the sample must be copied as they are.
            // Only FILTER (6) and INFO (7) may change.
            for (size_t c : {0, 1, 2, 3, 4, 5, 8, 9}) EXPECT_EQ(got[i][c], in[c]) << "column " << c;
            const std::string filter = sensitivity ? want[i].sensitivityFilter : want[i].cutoffFilter;
            // An empty expected filter stands for the input's own FILTER column.
            EXPECT_EQ(got[i][6], filter.empty() ? in[6] : filter);
            EXPECT_EQ(got[i][7], want[i].info);
        }
    }
    // With LowQual ignored the records at 300 and 1000 are recalibrated and
    // keep LowQual; the others are as before.
    const testutil::SpawnResult r = apply({"--recal", recal_, "--tranches_file", dir_->file("snp.tranches"),
                                           "--sensitivity", "99", "--ignore_input_filters", "q10,LowQual"},
                                          path("ign.vcf.gz"), 1);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto got = records(path("ign.vcf.gz"));
    const std::vector<Case> all = cases();
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].line);
        // Searching for "\t300\t" matches the POS column of that record.
        if (all[i].line.find("\t300\t") != std::string::npos) {
            // LowQual stays and the tranche is appended after ';'. VQSLOD -1.0 lies in [-3, 0), so
            // the tranche is 99.90to100.00. At 1000, -1.5 lands in the same band.
            EXPECT_EQ(got[i][6], "LowQual;VQSRTrancheSNP99.90to100.00");
            // The recalibration record's POSITIVE_TRAIN_SITE flag is copied into the record's INFO
            // along with VQSLOD and culprit.
            EXPECT_EQ(got[i][7], "DP=3;POSITIVE_TRAIN_SITE;VQSLOD=-1.0;culprit=MQ");
        } else if (all[i].line.find("\t1000\t") != std::string::npos) {
            EXPECT_EQ(got[i][6], "LowQual;VQSRTrancheSNP99.90to100.00");
            EXPECT_EQ(got[i][7], "VQSLOD=-1.5;culprit=FS");
        } else {
            const std::string in = testutil::split(all[i].line, '\t')[6];
            EXPECT_EQ(got[i][6], all[i].sensitivityFilter.empty() ? in : all[i].sensitivityFilter);
            EXPECT_EQ(got[i][7], all[i].info);
        }
    }
    // A sharded run writes the records of its shards.
    std::vector<std::vector<std::string>> sharded;
    // One shard covers chr1 up to 1500 and the other covers the rest of chr1 plus all of chr2.
    // Their outputs, read in turn, must equal the single ignore-LowQual run record for record and
    // in order.
    for (const char* shard : {"chr1:1-1500", "chr1:1501-5000,chr2"}) {
        const std::string out = path(std::string("shard_") + shard[5] + ".vcf.gz");
        const testutil::SpawnResult s =
            testutil::runDriver({"-r", dir_->file("ref.fa"), "--shard", shard, "--algo", "ApplyVarCal", "--vcf", calls_,
                                 "--recal", recal_, "--tranches_file", dir_->file("snp.tranches"), "--sensitivity",
                                 "99", "--ignore_input_filters", "LowQual", out});
        ASSERT_EQ(s.status, 0) << s.err;
        for (const auto& rec : records(out)) sharded.push_back(rec);
    }
    // The extra q10 entry of the whole run changes nothing, so the two must match exactly.
    EXPECT_EQ(sharded, got);
    // The output's index serves region queries.
    const std::string region = testutil::output("bcftools view -H -r chr1:950-1100 " + path("ign.vcf.gz"));
    EXPECT_EQ(testutil::lines(region).size(), 3u);
    // tabix -l reads the index and lists its contigs. A zero status shows the .tbi can be read.
    EXPECT_EQ(testutil::run("tabix -l " + path("ign.vcf.gz") + " >/dev/null"), 0);
}

// A plain-text output whose header is checked line by line: command-line block placement, FILTER
// lines, INFO merging and quote escaping. A second run checks cutoff mode on an input without
// command-line lines.
TEST_F(ApplyVarCalTest, OutputHeader)
{
    // A FILTER line longer than any read buffer, the input's own PASS line
    // and a command-line line in the middle of the header.
    const std::string longDescription(9000, 'x');
    // The 9000-character description and the two lines after it go between the LowQual FILTER line
    // and the INFO lines.
    std::string calls =
        callsHeader("##FILTER=<ID=PASS,Description=\"All filters passed\">\n##FILTER=<ID=Long,Description=\"" +
                    longDescription + "\">\n##OtherTool.CommandLine.x=<ID=x>\n##source=test\n");
    calls += "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n";
    // This input is written to the test's own directory, not the shared one.
    const std::string in = testutil::bgzipVcf(tmp_, "h.vcf", calls);
    // A quote in the output name (so in the command line) is escaped in the
    // header, where bcftools would refuse a bare one.
    const std::string out = path("h\"q.out.vcf");
    // The output name has no .gz, so the file is plain text and is read directly with slurp.
    const testutil::SpawnResult r =
        testutil::runDriver({"-r", dir_->file("ref.fa"), "--algo", "ApplyVarCal", "-v", in, "--recal", recal_,
                             "--tranches_file", dir_->file("snp.tranches"), "--sensitivity", "99", out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> header;
    for (const std::string& l : testutil::lines(testutil::slurp(out)))
        if (l.rfind("#", 0) == 0) header.push_back(l);
    std::vector<std::string> filters, infos;
    // Header positions of the lines looked for. They stay 0 if a line is absent, which makes the
    // order checks below fail.
    size_t otherTool = 0, ownLine = 0, varCalLine = 0, source = 0;
    for (size_t i = 0; i < header.size(); ++i) {
        const std::string& l = header[i];
        if (l.rfind("##FILTER", 0) == 0) filters.push_back(l);
        if (l.rfind("##INFO", 0) == 0) infos.push_back(l);
        if (l.rfind("##OtherTool", 0) == 0) otherTool = i;
        // The driver's own line carries Version=, and the VarCal line copied from the
        // recalibration file does not.
        if (l.rfind("##RavelithCommandLine.ApplyVarCal=<ID=ApplyVarCal,Version=", 0) == 0) ownLine = i;
        if (l.rfind("##RavelithCommandLine.VarCal", 0) == 0) varCalLine = i;
        if (l.rfind("##source", 0) == 0) source = i;
    }
    // The VarCal line from the recalibration file comes right after the input's last command-line
    // line, then the run's own line. The input's ##source line, which followed in the input, comes
    // next, so the input's order is kept around the block.
    EXPECT_EQ(header.front(), "##fileformat=VCFv4.2");
    EXPECT_EQ(header.back().rfind("#CHROM\tPOS", 0), 0u);
    // The command-line block follows the input's command-line lines.
    EXPECT_EQ(varCalLine, otherTool + 1);
    EXPECT_EQ(ownLine, otherTool + 2);
    EXPECT_EQ(source, otherTool + 3);
    EXPECT_NE(header[ownLine].find("--sensitivity 99"), std::string::npos);
    // FILTER lines are sorted by ID in byte order. PASS takes the description "Passed all filters"
    // in place of the input's. Only the three names reachable at sensitivity 99 get lines: the [0,
    // 2) band, the [-3, 0) band and below -3. Bounds are printed with six decimals.
    const std::vector<std::string> wantFilters{
        "##FILTER=<ID=Long,Description=\"" + longDescription + "\">",
        "##FILTER=<ID=LowQual,Description=\"Low quality\">",
        "##FILTER=<ID=PASS,Description=\"Passed all filters\">",
        "##FILTER=<ID=VQSRTrancheSNP99.00to99.90,Description=\"Truth sensitivity tranche level for SNP model at VQS "
        "Lod: 0.000000 <= x < 2.000000\">",
        "##FILTER=<ID=VQSRTrancheSNP99.90to100.00,Description=\"Truth sensitivity tranche level for SNP model at VQS "
        "Lod: -3.000000 <= x < 0.000000\">",
        "##FILTER=<ID=VQSRTrancheSNP99.90to100.00+,Description=\"Truth sensitivity tranche level for SNP model at VQS "
        "Lod < -3.000000\">",
    };
    EXPECT_EQ(filters, wantFilters);
    // INFO lines sorted by ID, the recalibration file's VQSLOD line winning.
    ASSERT_EQ(infos.size(), 8u);
    EXPECT_NE(infos[6].find("ID=VQSLOD"), std::string::npos);
    EXPECT_NE(infos[6].find("Log odds, recal"), std::string::npos);
    // The backslash before the quote is the escape the output name must get inside the
    // command-line line.
    EXPECT_NE(header[ownLine].find("h\\\"q.out.vcf"), std::string::npos);
    // bcftools drops a header line it cannot parse with a message and still
    // succeeds: the message is the check.
    EXPECT_EQ(testutil::output("bcftools view -h '" + out + "' 2>&1 >/dev/null"), "");

    // Cutoff mode, an input without command-line lines: the block comes
    // just before the column line.
    const testutil::SpawnResult c =
        apply({"--recal", recal_, "--tranches_file", dir_->file("snp.tranches")}, path("c.vcf"));
    ASSERT_EQ(c.status, 0) << c.err;
    const std::vector<std::string> lines = testutil::lines(testutil::slurp(path("c.vcf")));
    size_t column = 0;
    while (column < lines.size() && lines[column].rfind("#CHROM", 0) != 0) ++column;
    ASSERT_GE(column, 2u);
    EXPECT_EQ(lines[column - 1].rfind("##RavelithCommandLine.ApplyVarCal=", 0), 0u);
    EXPECT_EQ(lines[column - 2].rfind("##RavelithCommandLine.VarCal=", 0), 0u);
    bool lowLine = false;
    // Without --sensitivity the run filters at cutoff 0 and declares LOW_VQSLOD with that bound.
    for (const std::string& l : lines) lowLine |= l == "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 0.000000\">";
    EXPECT_TRUE(lowLine);
}

// Checks two models in one run, then errors in options, models and tranches, and finally output
// write failures.
TEST_F(ApplyVarCalTest, TwoModelsAndErrors)
{
    // An INDEL model beside the SNP model filters the deletion at 500.
    const std::string ref = dir_->file("ref.fa"), tr = dir_->file("snp.tranches");
    // Both models read the same recalibration and tranches files. The SNP model uses sensitivity
    // 99 and the indel model uses cutoff -2.
    const testutil::SpawnResult two =
        apply({"--vqsr_model", "var_type=SNP,recal=" + recal_ + ",tranches_file=" + tr + ",sensitivity=99",
               "--vqsr_model", "var_type=indel,recal=" + recal_ + ",tranches_file=" + tr + ",vqslod_cutoff=-2"},
              path("two.vcf.gz"));
    ASSERT_EQ(two.status, 0) << two.err;
    const auto got = records(path("two.vcf.gz"));
    ASSERT_EQ(got.size(), cases().size());
    // Record 4 is the deletion at 500. Its recalibration record (END=502) has VQSLOD -2.5, which
    // is below -2, so it gets LOW_VQSLOD. Record 5, the SNP with 4.0, still passes.
    EXPECT_EQ(got[4][6], "LOW_VQSLOD");
    EXPECT_EQ(got[4][7], "DP=7;VQSLOD=-2.5;culprit=FS");
    EXPECT_EQ(got[5][6], "PASS");

    // Most refusals are input errors with status 1, the default here.
    struct Bad {
        std::vector<std::string> opts;
        std::string message;
        int status = 1;
    };
    // A model with recal and tranches but no level, reused to build the duplicate and conflict
    // cases.
    const std::string m = "var_type=SNP,recal=" + recal_ + ",tranches_file=" + tr;
    // Some option sets appear twice with different messages, because each message must be found in
    // the same stderr.
    const std::vector<Bad> bad{
        {{"--vqsr_model", m, "--vqsr_model", m}, "Duplicated vqsr model for var_type SNP"},
        {{"--vqsr_model", m, "--vqsr_model", "var_type=BOTH,recal=" + recal_ + ",tranches_file=" + tr},
         "vqsr model for var_type BOTH is conflicting with some other vqsr model var_type SNP"},
        {{"--vqsr_model", m, "--sensitivity", "99"}, "are exclusive"},
        {{"--vqsr_model", "var_type=SNP,recal=" + recal_}, "recal_mode: Missing param tranches_file"},
        {{"--vqsr_model", "var_type=SNP,recal=" + recal_}, "Failed to parse recal model \"var_type=SNP,recal="},
        {{"--recal", recal_, "--tranches_file", tr, "--var_type", "MIX"}, "ApplyVarCal: Invalid var_type value MIX"},
        {{"--recal", recal_, "--tranches_file", tr, "--sensitivity", "100.5"},
         "ApplyVarCal: sensitivity val 100.5 is out of range [0.000000, 100.000000]"},
        {{"--recal", recal_, "--tranches_file", tr, "--sensitivity", "99", "--vqslod_cutoff", "1"},
         "Cannot set both --sensitivity and --vqslod_cutoff"},
        {{"--recal", recal_, "--tranches_file", tr, "--sensitivity", "99", "--vqslod_cutoff", "1"},
         "ApplyVarCal: Failed to load vqsr model"},
        {{"--recal", "", "--tranches_file", tr}, "Failed to open file , "},
        {{"--recal", recal_, "--tranches_file", path("none.tranches")}, "none.tranches"},
        {{"--recal", recal_, "--tranches_file", tr, "--bogus"}, "unknown option"},
    };
    // Every run targets bad.vcf. Only the exit status and a substring of stderr are checked.
    for (const Bad& b : bad) {
        const testutil::SpawnResult r = apply(b.opts, path("bad.vcf"));
        EXPECT_EQ(r.status, b.status) << b.message << "\n" << r.err;
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    }
    // No tranche reaches the level: refused, where every record would pass.
    const std::string all(kTranches);
    // The tranches file is cut just before its first tranche, leaving the comments and column line
    // with no tranche at all.
    const std::string empty = tmp_.write("empty.tranches", all.substr(0, all.find("90.00,")));
    // This cut keeps the 90 and 99 tranches, both below the requested 99.5, so no tranche reaches
    // the level.
    const std::string low = tmp_.write("low.tranches", all.substr(0, all.find("99.90,")));
    for (const std::string& t : {empty, low}) {
        const testutil::SpawnResult r =
            apply({"--recal", recal_, "--tranches_file", t, "--sensitivity", "99.5"}, path("bad.vcf"));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("No tranche at or above the sensitivity level 99.50"), std::string::npos) << r.err;
    }
    // No -r option, so the reference is missing.
    const testutil::SpawnResult noRef = testutil::runDriver(
        {"--algo", "ApplyVarCal", "-v", calls_, "--recal", recal_, "--tranches_file", tr, path("x.vcf")});
    EXPECT_EQ(noRef.status, 1);
    EXPECT_NE(noRef.err.find("Missing reference"), std::string::npos) << noRef.err;
    // No output path is given after the options.
    const testutil::SpawnResult noOut =
        testutil::runDriver({"-r", ref, "--algo", "ApplyVarCal", "-v", calls_, "--recal", recal_});
    EXPECT_EQ(noOut.status, 1);
    EXPECT_NE(noOut.err.find("missing output file"), std::string::npos) << noOut.err;
    // An output that cannot take its records fails the run and names it,
    // plain (written record by record) and compressed (at close).
    if (testutil::fileExists("/dev/full")) {
        for (const char* name : {"full.vcf", "full.vcf.gz"}) {
            // Each name is used once, so the symlink never exists beforehand. The output then
            // resolves to /dev/full.
            ASSERT_EQ(symlink("/dev/full", path(name).c_str()), 0);
            const testutil::SpawnResult r = apply({"--recal", recal_, "--tranches_file", tr}, path(name));
            EXPECT_EQ(r.status, 255) << r.err;
            EXPECT_NE(r.err.find(path(name) + ", No space left on device"), std::string::npos) << r.err;
        }
    }
}

// Inputs that would change or lose records without a word: a recal file
// without records (nothing filtered), one made for contigs of other lengths,
// tranches whose threshold no score reaches (everything filtered) or that
// are no tranches file, and call sets holding a record the reader cannot
// place (past its contig's end, POS 0, an END that is no number, an empty
// REF, a missing sample column).  Each is an input error (status 1) naming
// the file (and the record or line), and no index is written beside the
// output.
TEST_F(ApplyVarCalTest, UntrustedInputsAreRefused)
{
    // The good tranches file, used unless a case names its own.
    const std::string tr = dir_->file("snp.tranches");
    // A recalibration file with a header and no records.
    const std::string headerOnly = testutil::bgzipVcf(*dir_, "hdr_only.recal.vcf", recalHeader());
    std::string longer = recalHeader();
    // "length=5000" is 11 characters. Replacing the first one changes only chr1's declared length,
    // to 6000, which no longer matches the 5000-base reference.
    longer.replace(longer.find("length=5000"), 11, "length=6000");
    const std::string otherLength = testutil::bgzipVcf(
        *dir_, "len.recal.vcf", longer + "chr1\t100\t.\tN\t<VQSR>\t.\t.\tEND=100;VQSLOD=3.5;culprit=QD\n");
    // The damaged line between two good records (first, for POS 0, which
    // tabix would otherwise call unsorted).
    auto calls = [&](const std::string& name, const std::string& line, bool first = false) {
        // The damaged line sits between this record and the chr2 record, or before both when first
        // is set.
        const std::string good = "chr1\t100\t.\tA\tG\t50\tPASS\tDP=10\tGT\t0/1\n";
        return testutil::bgzipVcf(*dir_, name,
                                  callsHeader("") + (first ? line + "\n" + good : good + line + "\n") +
                                      "chr2\t50\t.\tG\tC\t50\tPASS\tDP=4\tGT\t1/1\n");
    };
    const std::string badLod = testutil::bgzipVcf(
        *dir_, "lod.recal.vcf", recalHeader() + "chr1\t100\t.\tN\t<VQSR>\t.\t.\tEND=100;VQSLOD=3.5x;culprit=QD\n");
    // Keeps the two comment lines and the column line. An appended tranche is then the fourth line
    // of the file, as the messages below expect.
    const std::string head(kTranches, std::string(kTranches).find("90.00,"));
    const std::string nanLod = tmp_.write("nan.tranches", head + "99.00,5,5,2.0,2.0,nan,A,SNP,100,99,0.99\n");
    const std::string infLod = tmp_.write("inf.tranches", head + "99.00,5,5,2.0,2.0,inf,A,SNP,100,99,0.99\n");
    const std::string cut = tmp_.write("cut.tranches", head + "99.00,5,5,2.0,2.0\n");
    // Each case has a calls file, a recalibration file, a message fragment, the expected status
    // and optionally a tranches file. /dev/zero is read without end, and dir_->path is a directory
    // that cannot be read as a file.
    const struct {
        std::string calls, recal, message;
        int status;
        std::string tranches = ""; // the good tranches unless given
    } cases[] = {
        {calls_, recal_, "Invalid minVQSLod nan in tranche file " + nanLod + " at line 4", 1, nanLod},
        {calls_, recal_, "Invalid minVQSLod inf in tranche file " + infLod + " at line 4", 1, infLod},
        {calls_, recal_, "Unsupported tranche file " + cut + " at line 4", 1, cut},
        {calls_, recal_, "tranche file /dev/zero is longer than", 1, "/dev/zero"},
        {calls_, recal_, "Failed to read tranche file " + dir_->path, 1, dir_->path},
        {calls_, headerOnly, "The recal file " + headerOnly + " holds no records", 1},
        {calls_, otherLength, "Contig chr1 has a different size in the vcf file " + otherLength, 1},
        {calls_, badLod, "VQSLOD \"3.5x\" in recalibration file " + badLod + " is no number", 1},
        {calls("past.vcf", "chr1\t9200\t.\tA\tG\t50\tPASS\tDP=5\tGT\t0/1"), recal_,
         "record at chr1:9200: past the end of the contig (length 5000)", 1},
        {calls("pos0.vcf", "chr1\t0\t.\tA\tG\t50\tPASS\tDP=5\tGT\t0/1", true), recal_, "record at chr1:0: POS 0", 1},
        {calls("endabc.vcf", "chr1\t200\t.\tA\tG\t50\tPASS\tEND=abc\tGT\t0/1"), recal_,
         "record at chr1:200: END=abc is not a position", 1},
        {calls("noref.vcf", "chr1\t200\t.\t\tG\t50\tPASS\tDP=5\tGT\t0/1"), recal_, "record at chr1:200: empty REF", 1},
        {calls("nosample.vcf", "chr1\t200\t.\tA\tG\t50\tPASS\tDP=5"), recal_,
         "record at chr1:200: 0 sample columns where the header names 1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string out = path("untrusted.vcf.gz");
        const testutil::SpawnResult r = testutil::runDriver(
            {"-r", dir_->file("ref.fa"), "-t", "2", "--algo", "ApplyVarCal", "--vcf", c.calls, "--recal", c.recal,
             "--tranches_file", c.tranches.empty() ? tr : c.tranches, "--sensitivity", "99", out});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // With the good recalibration and tranches files the fault lies in the calls file, so its
        // path must appear in the message.
        if (c.recal == recal_ && c.tranches.empty()) {
            EXPECT_NE(r.err.find(c.calls), std::string::npos) << r.err;
        }
        // A refused run must leave no index for a partial output.
        EXPECT_FALSE(testutil::fileExists(out + ".tbi"));
    }
}

// VarCal, then ApplyVarCal: the output holds the input's records in order,
// with only FILTER and the recalibration INFO entries changed, the FILTER
// following each record's VQSLOD and the tranches; bcftools reads it and
// its index, and the thread count changes nothing.
TEST_F(ApplyVarCalTest, AfterVarCal)
{
    // Fixed seeds make the 60000-base reference and the calls the same on every run.
    std::mt19937 rng(23);
    std::normal_distribution<double> z(0, 1);
    std::uniform_real_distribution<double> u(0, 1);
    std::string seq;
    for (int i = 0; i < 60000; ++i) seq += "ACGT"[rng() % 4];
    std::string fa = ">chr1\n";
    for (size_t i = 0; i < seq.size(); i += 60) fa += seq.substr(i, 60) + "\n";
    tmp_.write("ref.fa", fa);
    ASSERT_EQ(testutil::run("samtools faidx " + path("ref.fa")), 0);
    // A sites-only calls header with no FORMAT or sample columns. QD and FS are the two
    // annotations VarCal trains on.
    std::string calls = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=60000>\n"
                        "##INFO=<ID=QD,Number=1,Type=Float,Description=\"q\">\n"
                        "##INFO=<ID=FS,Number=1,Type=Float,Description=\"f\">\n"
                        "##FILTER=<ID=LowQual,Description=\"l\">\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::string truth = calls;
    int n = 0;
    // Steps of 20 to 59 bases keep records apart, since no 3-base deletion reaches the next one,
    // and end before 59900, inside the contig.
    for (int pos = 10; pos < 59900; pos += 20 + static_cast<int>(rng() % 40), ++n) {
        const bool good = u(rng) < 0.7;
        std::string ref = seq.substr(static_cast<size_t>(pos - 1), 1), alt;
        // About one record in ten is a deletion, with a 3-base REF and its first base as ALT. The
        // rest are SNPs with an ALT that differs from REF.
        if (u(rng) < 0.1) {
            ref = seq.substr(static_cast<size_t>(pos - 1), 3);
            alt = ref.substr(0, 1);
        } else {
            do alt = std::string(1, "ACGT"[rng() % 4]);
            while (alt == ref);
        }
        char info[96];
        // Good records draw QD near 20 and FS as |N(0, 2)|. Bad ones draw QD near 8 and FS as
        // |N(10, 6)|, so the two groups separate on both annotations.
        std::snprintf(info, sizeof info, "QD=%.2f;FS=%.3f", good ? 20 + 4 * z(rng) : 8 + 4 * z(rng),
                      good ? std::fabs(2 * z(rng)) : std::fabs(10 + 6 * z(rng)));
        // FILTER uses two draws. About 5% of records are LowQual, and the rest are split about
        // evenly between PASS and ".".
        const std::string line = "chr1\t" + std::to_string(pos) + "\trs" + std::to_string(n) + "\t" + ref + "\t" + alt +
                                 "\t50\t" +
                                 (u(rng) < 0.05  ? "LowQual"
                                  : u(rng) < 0.5 ? "PASS"
                                                 : ".") +
                                 "\t" + info + "\n";
        calls += line;
        // About 60% of good records, roughly 42% of all, become truth and training sites for
        // VarCal.
        if (good && u(rng) < 0.6) truth += line;
    }
    const std::string in = testutil::bgzipVcf(tmp_, "calls.vcf", calls);
    const std::string tr = testutil::bgzipVcf(tmp_, "truth.vcf", truth);
    // VarCal writes the recalibration VCF and the tranches file, which ApplyVarCal then reads.
    const testutil::SpawnResult vc = testutil::runDriver({"-r",
                                                          path("ref.fa"),
                                                          "-t",
                                                          "2",
                                                          "--algo",
                                                          "VarCal",
                                                          "--vcf",
                                                          in,
                                                          "--resource",
                                                          tr,
                                                          "--resource_param",
                                                          "truth,known=false,training=true,truth=true,prior=15",
                                                          "--annotation",
                                                          "QD",
                                                          "--annotation",
                                                          "FS",
                                                          "--max_gaussians",
                                                          "2",
                                                          "--tranches_file",
                                                          path("snp.tranches"),
                                                          path("recal.vcf.gz")});
    ASSERT_EQ(vc.status, 0) << vc.err;
    // The same application runs with 1 and 4 threads, with 10000-base steps.
    for (const char* threads : {"1", "4"}) {
        const testutil::SpawnResult r = testutil::runDriver(
            {"-r", path("ref.fa"), "-t", threads, "--traverse_param", "10000/1000", "--algo", "ApplyVarCal", "-v", in,
             "--recal", path("recal.vcf.gz"), "--tranches_file", path("snp.tranches"), "--sensitivity", "99",
             path(std::string("out") + threads + ".vcf.gz")});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Drops the run's own command-line line, which differs between the two runs in its thread
    // count and output name.
    auto body = [](const std::string& file) {
        std::string out;
        for (const std::string& l : testutil::lines(testutil::output("bgzip -dc " + file)))
            if (l.rfind("##RavelithCommandLine.ApplyVarCal", 0) != 0) out += l + "\n";
        return out;
    };
    EXPECT_EQ(body(path("out1.vcf.gz")), body(path("out4.vcf.gz")));

    // The tranches at 99 and above, the widest (100) first: level,
    // minVQSLod, name.
    std::vector<std::tuple<double, double, std::string>> tranches;
    // Skips comment lines and the column line, keeps tranche rows with more than 7 fields at level
    // 99 or above, and takes level, minVQSLod and name.
    for (const std::string& l : testutil::lines(testutil::slurp(path("snp.tranches")))) {
        const std::vector<std::string> f = testutil::split(l, ',');
        if (f.size() > 7 && l[0] != '#' && f[0] != "targetTruthSensitivity" && std::stod(f[0]) >= 99)
            tranches.emplace_back(std::stod(f[0]), std::stod(f[5]), f[6]);
    }
    ASSERT_EQ(tranches.size(), 3u);
    // Sorting through reverse iterators puts the highest level first, so the 100 tranche leads and
    // the 99 tranche comes last.
    std::sort(tranches.rbegin(), tranches.rend());
    std::vector<std::pair<double, std::string>> levels;
    for (const auto& [level, lod, name] : tranches) levels.emplace_back(lod, name);
    // If VQSLOD is the last INFO entry, find(';') returns npos and substr takes the rest of the
    // column.
    std::map<std::string, std::string> lods; // POS -> VQSLOD text of the recalibration VCF
    for (const auto& r : records(path("recal.vcf.gz"))) {
        const size_t at = r[7].find("VQSLOD=");
        ASSERT_NE(at, std::string::npos);
        lods[r[1]] = r[7].substr(at + 7, r[7].find(';', at) - at - 7);
    }
    const std::vector<std::string> inLines = testutil::lines(calls);
    std::vector<std::vector<std::string>> inRecords;
    for (const std::string& l : inLines)
        if (l[0] != '#') inRecords.push_back(testutil::split(l, '\t'));
    const auto out = records(path("out1.vcf.gz"));
    ASSERT_EQ(out.size(), inRecords.size());
    int passed = 0, trancheFiltered = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const std::vector<std::string>& a = inRecords[i];
        const std::vector<std::string>& b = out[i];
        SCOPED_TRACE(a[1]);
        for (size_t c : {0, 1, 2, 3, 4, 5}) ASSERT_EQ(b[c], a[c]);
        // Only single-base REFs are SNPs. Deletions and LowQual records are expected to pass
        // through with FILTER and INFO unchanged.
        const bool snp = a[3].size() == 1;
        if (!snp || a[6] == "LowQual") {
            EXPECT_EQ(b[6], a[6]);
            EXPECT_EQ(b[7], a[7]);
            continue;
        }
        // INFO: the input's entries, then VQSLOD, culprit and training flags.
        const std::vector<std::string> items = testutil::split(b[7], ';');
        // Every key in the output INFO must be an input annotation or one the recalibration adds.
        // Every input entry must still be present.
        std::set<std::string> keys;
        for (const std::string& item : items) keys.insert(item.substr(0, item.find('=')));
        for (const std::string& item : testutil::split(a[7], ';')) EXPECT_NE(b[7].find(item), std::string::npos);
        for (const std::string& k : keys)
            EXPECT_TRUE(k == "QD" || k == "FS" || k == "VQSLOD" || k == "culprit" || k == "POSITIVE_TRAIN_SITE" ||
                        k == "NEGATIVE_TRAIN_SITE")
                << k;
        EXPECT_NE(b[7].find("VQSLOD=" + lods.at(a[1])), std::string::npos);
        const double lod = std::stod(lods.at(a[1]));
        // levels: the 100 tranche first (lowest threshold), the requested level last.
        std::string filter = "PASS";
        // A VQSLOD at or above the 99 tranche's threshold passes. Otherwise the loop below finds
        // the band it falls in.
        if (lod < levels.back().first) {
            filter = levels.front().second + "+";
            // The loop starts at index size-2 and moves down to 0, stopping at the first threshold
            // at or below lod. With thresholds -3, 0, 2, a lod of -1 fails at 0 and matches -3. A
            // lod below every threshold keeps the widest name with "+".
            for (size_t t = levels.size() - 1; t-- > 0;)
                if (levels[t].first <= lod) {
                    filter = levels[t].second;
                    break;
                }
        }
        EXPECT_EQ(b[6], filter) << "VQSLOD " << lod;
        (filter == "PASS" ? passed : trancheFiltered)++;
    }
    // Both outcomes must occur often enough that the FILTER checks above test something.
    EXPECT_GT(passed, 100);
    EXPECT_GT(trancheFiltered, 10);
    // The index serves region queries.
    const std::string region = testutil::output("bcftools view -H -r chr1:20001-30000 " + path("out1.vcf.gz"));
    size_t inRegion = 0;
    for (const auto& r : inRecords) inRegion += std::stoi(r[1]) >= 20001 && std::stoi(r[1]) <= 30000;
    EXPECT_EQ(testutil::lines(region).size(), inRegion);
}

} // namespace
