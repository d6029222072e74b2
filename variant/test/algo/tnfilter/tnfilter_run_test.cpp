// TNfilter runs: a hand-made call set whose records each show one filter
// decision, read back by bcftools (every record once, in order, with the
// decided FILTER and AS_FilterStatus); a reference that cannot give the
// bases of a window keeps its records; option, sample and statistics-file
// errors; and VIzozeruvere2's calls on the simulated tumor/normal pair,
// whose count and ratio decisions are checked against a computation of
// their own from the INFO and FORMAT values, at 1 and 4 threads alike; and
// the same calls filtered with ContaminationModel's contamination and
// segmentation tables of the pair, the germline variants of the normal
// among them filtered as germline.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/shared_runs.h"
#include "support/somatic_pair.h"
#include "support/test_util.h"
#include "support/vcf_fixture.h"

namespace {

const char kHeader[] = "##fileformat=VCFv4.2\n"
                       "##contig=<ID=chr1,length=3000>\n"
                       "##contig=<ID=chr2,length=3000>\n"
                       "##FILTER=<ID=LowQual,Description=\"low\">\n"
                       "##INFO=<ID=MBQ,Number=R,Type=Integer,Description=\"mbq\">\n"
                       "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"tlod\">\n"
                       "##INFO=<ID=ECNT,Number=1,Type=Integer,Description=\"ecnt\">\n"
                       "##INFO=<ID=PON,Number=0,Type=Flag,Description=\"pon\">\n"
                       "##INFO=<ID=AS_FilterStatus,Number=1,Type=String,Description=\"old\">\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"gt\">\n"
                       "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"af\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tNORMAL\tTUMOR\n";

// Each record with the FILTER and AS_FilterStatus it must come out with
// under --min_tumor_af 0.1 and the constant threshold.
struct Expected {
    const char* line;
    const char* filter;
    const char* status;
};
const std::vector<Expected> kRecords = {
    {"chr1\t100\t.\tA\tC\t.\tLowQual\tMBQ=30,30;ECNT=1\tGT:AF\t0/0:0\t0/1:0.3", "PASS", "SITE"},
    {"chr1\t200\t.\tA\tC,G\t.\t.\tMBQ=30,10,30;ECNT=1\tGT:AF\t0/0:0,0\t0/1:0.3,0.3", "PASS", "base_qual|SITE"},
    {"chr1\t300\t.\tA\tC,G\t.\t.\tMBQ=30,10,30;ECNT=1\tGT:AF\t0/0:0,0\t0/1:0.3,0.05", "FAIL",
     "base_qual|low_allele_frac"},
    // A status the input had stays, the new one added after it.
    {"chr1\t400\t.\tA\tC\t.\t.\tECNT=5;AS_FilterStatus=old\tGT:AF\t0/0:0\t0/1:0.3", "clustered_events", "old,SITE"},
    {"chr1\t400\t.\tA\tT\t.\t.\tMBQ=30,5;ECNT=1\tGT:AF\t0/0:0\t0/1:0.01", "base_qual;low_allele_frac",
     "base_qual,low_allele_frac"},
    {"chr1\t500\t.\tA\tC,G\t.\t.\tTLOD=3,3;ECNT=1\tGT:AF\t0/0:0,0\t0/1:0.3,0.3", "multiallelic", "SITE|SITE"},
    {"chr1\t600\t.\tA\tC\t.\t.\tPON\tGT:AF\t0/0:0\t0/1:0.3", "panel_of_normals", "SITE"},
    {"chr2\t2990\t.\tACGT\tA\t.\t.\t.\tGT:AF\t0/0:0\t0/1:0.3", "PASS", "SITE"},
};

class TNfilterRun : public testutil::TempDirTest {
protected:
    void SetUp() override
    {
        testutil::requireSetup(testutil::missingTools({"bgzip", "tabix", "bcftools", "samtools"}), "");
        if (IsSkipped()) return;
        std::mt19937 rng(7);
        testutil::writeRandomReference(tmp_, {{"chr1", 3000}, {"chr2", 3000}}, rng);
        std::string text = kHeader;
        for (const Expected& e : kRecords) text += std::string(e.line) + "\n";
        vcf = testutil::bgzipVcf(tmp_, "calls.vcf", text);
        tmp_.write("calls.vcf.gz.stats", "statistic\tvalue\ncallable\t5000\n");
    }
    testutil::SpawnResult filter(const std::vector<std::string>& own, const std::string& out,
                                 const std::vector<std::string>& driver = {})
    {
        std::vector<std::string> a = {"-t", "2", "-r", path("ref.fa")};
        a.insert(a.end(), driver.begin(), driver.end());
        a.insert(a.end(), {"--algo", "TNfilter"});
        a.insert(a.end(), own.begin(), own.end());
        a.push_back(out);
        return testutil::runDriver(a);
    }
    std::string vcf;
};

std::string query(const std::string& vcf, const std::string& format)
{
    return testutil::output("bcftools query -f '" + format + "' " + testutil::shellQuote(vcf));
}

TEST_F(TNfilterRun, EveryRecordOnceWithItsDecision)
{
    const std::string out = path("out.vcf.gz");
    const auto r = filter({"-v", vcf, "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--min_tumor_af", "0.1",
                           "--threshold_strategy", "Constant"},
                          out);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (const Expected& e : kRecords) {
        const std::vector<std::string> f = testutil::split(e.line, '\t');
        expected += f[0] + " " + f[1] + " " + f[3] + " " + f[4] + " " + e.filter + " " + e.status + "\n";
    }
    EXPECT_EQ(query(out, "%CHROM %POS %REF %ALT %FILTER %INFO/AS_FilterStatus\\n"), expected);
    // The other INFO items and the samples are the input's.
    EXPECT_EQ(query(out, "%INFO/MBQ %INFO/ECNT [%AF ]\\n"), query(vcf, "%INFO/MBQ %INFO/ECNT [%AF ]\\n"));
    const std::string header = testutil::output("bcftools view -h " + testutil::shellQuote(out));
    for (const char* line : {"##FILTER=<ID=FAIL,", "##FILTER=<ID=strict_strand,Description=\"Evidence for alt allele",
                             "##INFO=<ID=AS_FilterStatus,Number=1,Type=String,Description=\"Filter status",
                             "##RavelithCommandLine.TNfilter=<ID=TNfilter,"})
        EXPECT_NE(header.find(line), std::string::npos) << line;
    EXPECT_EQ(testutil::run("tabix -l " + testutil::shellQuote(out) + " > /dev/null"), 0);
    // Constant strategy: the threshold given (0.1); passing alleles 7 of 12
    // (all with probability 0), none expected to be real among the others.
    const std::string stats = testutil::slurp(out + ".stats");
    const std::string tail = "#<METADATA>threshold=0.100\n"
                             "#<METADATA>fdr=0.000\n"
                             "#<METADATA>sensitivity=1.000\n"
                             "filter\tFP\tFDR\tFN\tFNR\n";
    ASSERT_GE(stats.size(), tail.size()) << stats;
    EXPECT_EQ(stats.substr(stats.size() - tail.size()), tail);
    EXPECT_EQ(stats.rfind("#<METADATA>Ln prior of SNV=", 0) == std::string::npos, true); // deletions come first
    EXPECT_NE(stats.find("#<METADATA>Background beta-binomial cluster=weight = "), std::string::npos);
}

// The learning passes read the genome in pieces of 1,000,000 bases (a
// contig of 2,500,000 gives three), only inside the interval list when there
// is one, and report the failure of the earliest failing piece.  What they
// learned shows in the SNV prior of the statistics file: ln of the SNVs
// learned from (weight about 1 each) per callable site.
TEST(TNfilterLearningPasses, PiecesIntervalsAndTheFirstFailure)
{
    testutil::requireSetup(testutil::missingTools({"bgzip", "tabix", "samtools"}), "");
    if (::testing::Test::IsSkipped()) return;
    testutil::TempDir dir("rv_tnf_passes");
    std::mt19937 rng(11);
    testutil::writeRandomReference(dir, {{"chr1", 2500000}, {"chr2", 5000}}, rng);
    const std::string header = "##fileformat=VCFv4.2\n"
                               "##contig=<ID=chr1,length=2500000>\n"
                               "##contig=<ID=chr2,length=5000>\n"
                               "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"tlod\">\n"
                               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"gt\">\n"
                               "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"ad\">\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\n";
    // 100 SNVs in each of the three pieces of chr1.
    auto snv = [](int pos, int alt) {
        return "chr1\t" + std::to_string(pos) + "\t.\tA\tC\t.\t.\tTLOD=40\tGT:AD\t0/1:" + std::to_string(200 - alt) +
               "," + std::to_string(alt) + "\n";
    };
    std::string good = header;
    for (int piece = 0; piece < 3; ++piece)
        for (int i = 0; i < 100; ++i) good += snv(piece * 1000000 + 1000 + i * 5000, 50 + i % 21);
    const std::string vcf = testutil::bgzipVcf(dir, "good.vcf", good);
    dir.write("good.vcf.gz.stats", "statistic\tvalue\ncallable\t100000\n");
    auto snvPrior = [&](const std::vector<std::string>& driverArgs) {
        std::vector<std::string> a{"-t", "3", "-r", dir.file("ref.fa")};
        a.insert(a.end(), driverArgs.begin(), driverArgs.end());
        a.insert(a.end(), {"--algo", "TNfilter", "-v", vcf, "--tumor_sample", "TUMOR", dir.file("out.vcf.gz")});
        const auto r = testutil::runDriver(a);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string stats = testutil::slurp(dir.file("out.vcf.gz.stats"));
        const size_t at = stats.find("#<METADATA>Ln prior of SNV=");
        return at == std::string::npos ? 0.0 : std::atof(stats.c_str() + at + 27);
    };
    EXPECT_NEAR(snvPrior({}), std::log(300 / 1e5), 0.05);
    // Intervals: the second piece, and the third cut at the contig's end.
    EXPECT_NEAR(snvPrior({"--interval", "chr1:1000001-2000000", "--interval", "chr1:2000001-2600000"}),
                std::log(200 / 1e5), 0.05);

    // Two failing records: at the end of the first piece, after its 100
    // SNVs, and at the start of the second.  The first piece's is reported.
    std::string bad = header;
    for (int i = 0; i < 100; ++i) bad += snv(1000 + i * 5000, 60);
    bad += "chr1\t999000\t.\tA\tC,G\t.\t.\tTLOD=40\tGT:AD\t0/1:140,60\n";
    bad += "chr1\t1000005\t.\tA\tC,G\t.\t.\tTLOD=40\tGT:AD\t0/1:140,60\n";
    const std::string badVcf = testutil::bgzipVcf(dir, "bad.vcf", bad);
    dir.write("bad.vcf.gz.stats", "statistic\tvalue\ncallable\t100000\n");
    for (const char* threads : {"1", "3"}) {
        const auto r = testutil::runDriver({"-t", threads, "-r", dir.file("ref.fa"), "--algo", "TNfilter", "-v", badVcf,
                                            "--tumor_sample", "TUMOR", dir.file("bad_out.vcf.gz")});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("inconsistent number of fields at chr1:998999"), std::string::npos) << threads << r.err;
    }
}

TEST_F(TNfilterRun, InputAfterOutputAndDisabledFilters)
{
    // out.vcf in.vcf names the same files as -v in.vcf out.vcf.
    const auto r = testutil::runDriver({"-r", path("ref.fa"), "--algo", "TNfilter", "--tumor_sample", "TUMOR",
                                        "--disable_filter", "panel_of_normals,multiallelic", "--enable_filter",
                                        "multiallelic", "--output_stats", path("b.txt"), path("b.vcf"), vcf});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> filters = testutil::lines(query(path("b.vcf"), "%FILTER\\n"));
    ASSERT_EQ(filters.size(), kRecords.size());
    EXPECT_EQ(filters[6], "PASS");         // panel_of_normals off
    EXPECT_EQ(filters[5], "multiallelic"); // on again
    // The threshold learned from the 0/1 probabilities accepts the zeros.
    EXPECT_NE(testutil::slurp(path("b.txt")).find("#<METADATA>threshold=0.000\n"), std::string::npos);
    EXPECT_EQ(testutil::output("bcftools view -H " + testutil::shellQuote(path("b.vcf")) + " | wc -l"),
              std::to_string(kRecords.size()) + "\n");
}

TEST_F(TNfilterRun, WindowWithoutReferenceBasesFailsTheRun)
{
    // The reference's file ends inside chr2: the index still promises its
    // bases, the window at the last record cannot be read.  The records
    // there could be judged only by the filters that need no bases: the run
    // is an input error and keeps no output.
    const std::string fa = testutil::slurp(path("ref.fa"));
    const size_t cut = fa.find(">chr2\n");
    ASSERT_NE(cut, std::string::npos);
    tmp_.write("short.fa", fa.substr(0, cut + 6 + 61 * 10));
    ASSERT_EQ(testutil::run("cp " + testutil::shellQuote(path("ref.fa.fai")) + " " +
                            testutil::shellQuote(path("short.fa.fai"))),
              0);
    const auto r = testutil::runDriver(
        {"-r", path("short.fa"), "--algo", "TNfilter", "-v", vcf, "--tumor_sample", "TUMOR", path("short.vcf.gz")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Error: Truncated contig chr2 in FASTA file " + path("short.fa") + "\n"), std::string::npos)
        << r.err;
    EXPECT_FALSE(testutil::fileExists(path("short.vcf.gz")));
}

TEST_F(TNfilterRun, OptionSampleAndStatisticsErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string out = path("e.vcf");
    tmp_.write("nocall.stats", "statistic\tvalue\nother\t1\n");
    tmp_.write("badcall.stats", "statistic\tvalue\ncallable\t01x\n");
    tmp_.write("cut.stats", "statistic\tvalue\ncallable\t1774");
    tmp_.write("contamination.tsv", "sample\tcontamination\terror\nNORMAL\t0.02\t0.001\n");
    // The calls of a caller that writes no statistics file beside its VCF.
    const std::string other = path("other.vcf.gz");
    ASSERT_EQ(0, testutil::run("cp " + testutil::shellQuote(vcf) + " " + testutil::shellQuote(other) + " && cp " +
                               testutil::shellQuote(vcf + ".tbi") + " " + testutil::shellQuote(other + ".tbi")));
    const std::vector<Case> cases = {
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--enable_filter", "base_qual,,map_qual"}, "TNfilter: unknown filter "},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--disable_filter", "nope"}, "TNfilter: unknown filter nope"},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--threshold_strategy", "best"},
         "TNfilter: unknown threshold strategy (f_score, precision, or constant)."},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--f_score_beta", "-1"},
         "TNfilter: fscore_beta has to be non-negative."},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--f_score_beta", "inf"}, "TNfilter: Invalid f_score_beta value inf."},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--max_fp_rate", "1.5"},
         "TNfilter: max_fp_rate value 1.5 is out of range [0.000000, 1.000000]."},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--threshold", "x"}, "TNfilter: Invalid threshold value x."},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--max_n_ratio", "1.5"},
         "TNfilter: max_n_ratio 1.5 is out of range [0, 1]."},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--max_alt_count", "0"},
         "TNfilter: max_alt_count 0 is not an int >= 1."},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--debug_prob", "yes"}, "TNfilter: Invalid debug_prob value yes."},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--slippage_rate", "0.1x"},
         "TNfilter: invalid slippage_rate value 0.1x"},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--contamination", ""}, "TNfilter: invalid contamination value "},
        // A filter reads its options when it is built, filters in name
        // order: a bad value of fragment comes before orientation's table...
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--max_mfrl_diff", "-3", "--orientation_priors", "/dev/zero"},
         "TNfilter: max_mfrl_diff -3 is not an int >= 0."},
        // ...unless fragment is left out: its value is never read.
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--disable_filter", "fragment", "--max_mfrl_diff", "-3",
          "--orientation_priors", "/dev/zero"},
         "a NUL byte"},
        // A filter option given twice keeps its first value: the second is
        // never read.
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--max_mfrl_diff", "5", "--max_mfrl_diff", "-4", "--orientation_priors",
          "/dev/zero"},
         "a NUL byte"},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--max_mfrl_diff", "-4", "--max_mfrl_diff", "5", "--orientation_priors",
          "/dev/zero"},
         "TNfilter: max_mfrl_diff -4 is not an int >= 0."},
        {{"-v", vcf, "--tumor_sample", "TUMOR", out, "extra"}, "TNfilter: extra argument after output"},
        {{"-v", vcf}, "TNfilter: Missing tumor sample name"},
        {{"--tumor_sample", "TUMOR"}, "TNfilter: Missing input VCF"},
        {{"-v", vcf, "--tumor_sample", "TUMOUR"}, "sample TUMOUR is not in the input VCF"},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--normal_sample", "N"}, "sample N is not in the input VCF"},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--input_stats", path("nocall.stats")},
         "TNfilter: Callable statistic is not found in the stats file "},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--input_stats", path("badcall.stats")},
         "TNfilter: callable value \"01x\""},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--input_stats", path("none.stats")},
         "TNfilter: cannot open stats file "},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--input_stats", path("cut.stats")},
         "no line end after the last line (the file is cut short) in stats file"},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--input_stats", "/dev/zero"}, "a NUL byte (not a text table)"},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--orientation_priors", "/dev/zero"}, "a NUL byte"},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--contamination", "/dev/zero"}, "a NUL byte"},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--tumor_segments", "/dev/zero"}, "a NUL byte"},
        {{"-v", vcf, "--tumor_sample", "TUMOR", "--contamination", path("contamination.tsv")},
         "no row for the tumor sample TUMOR"},
        {{"-v", other, "--tumor_sample", "TUMOR"},
         "TNfilter: cannot open file " + other +
             ".stats, No such file or directory; only VIzozeruvere2 writes this statistics file beside its VCF: "
             "for the calls of another caller, name with --input_stats a file"},
    };
    for (const Case& c : cases) {
        const auto r = filter(c.args, out);
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::fileExists(out)) << c.message;
    }
}

// ---------------------------------------------------------------------------
// The simulated pair

testutil::SomaticPair& pair()
{
    static testutil::SomaticPair d("tnfilter_run", getenv("TNFILTER_RUN_KEEP") != nullptr);
    return d;
}

// VIzozeruvere2's calls on the pair, made once per driver build for every
// test process that reads them (read in place, never written).
const std::string& pairCalls()
{
    static std::string calls;
    if (calls.empty()) {
        const std::string d = pair().dir.path + "/";
        const std::string made = testutil::sharedDataOfProgram(
            "tnfilter_pair_0.6mb_calls_v1", RAVELITH_DRIVER, [&](const std::string& into) {
                const auto r = testutil::runDriver({"-t", "4", "-r", d + "ref.fa", "-i", d + "tumor.bam", "-i",
                                                    d + "normal.bam", "--algo", "VIzozeruvere2", "--tumor_sample",
                                                    "TUMOR", "--normal_sample", "NORMAL", into + "/calls.vcf.gz"});
                EXPECT_EQ(r.status, 0) << r.err;
                return r.status == 0;
            });
        if (!made.empty()) calls = made + "/calls.vcf.gz";
    }
    return calls;
}

std::vector<double> numbers(const std::string& text)
{
    std::vector<double> v;
    for (const std::string& s : testutil::split(text, ',')) v.push_back(s == "." ? NAN : std::atof(s.c_str()));
    return v;
}

TEST(TNfilterPair, CountAndRatioDecisionsMatchTheirOwnComputation)
{
    NEED_SOMATIC_PAIR(pair());
    const std::string calls = pairCalls();
    ASSERT_FALSE(calls.empty());
    const std::string d = pair().dir.path + "/";
    const std::vector<std::string> opts = {"-v",
                                           calls,
                                           "--tumor_sample",
                                           "TUMOR",
                                           "--normal_sample",
                                           "NORMAL",
                                           "--threshold_strategy",
                                           "constant",
                                           "--threshold",
                                           "0.5",
                                           "--min_tumor_af",
                                           "0.15",
                                           "--max_event_count",
                                           "1",
                                           "--min_alt_reads_per_strand",
                                           "1",
                                           "--unique_alt_reads",
                                           "4"};
    std::vector<std::string> one = {"-t", "1", "-r", d + "ref.fa", "--algo", "TNfilter"}, four = one;
    four[1] = "4";
    one.insert(one.end(), opts.begin(), opts.end());
    four.insert(four.end(), opts.begin(), opts.end());
    one.push_back(d + "f1.vcf.gz");
    four.push_back(d + "f4.vcf.gz");
    for (const auto& args : {one, four}) {
        const auto r = testutil::runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string in = query(calls, "%CHROM:%POS:%REF:%ALT\\n");
    const std::string out = query(d + "f4.vcf.gz", "%CHROM:%POS:%REF:%ALT\\n");
    EXPECT_GT(testutil::lines(in).size(), 150u);
    EXPECT_EQ(out, in); // every record once, in order
    EXPECT_EQ(testutil::output("zcat " + d + "f1.vcf.gz | grep -v '^##RavelithCommandLine.TNfilter'"),
              testutil::output("zcat " + d + "f4.vcf.gz | grep -v '^##RavelithCommandLine.TNfilter'"));

    // The decisions of four count and ratio filters from the values alone
    // (the caller writes no unique ALT read count: the duplicate filter has
    // no opinion and must name no allele).
    const std::vector<std::string> rows =
        testutil::lines(query(d + "f4.vcf.gz", "%ALT\\t%INFO/ECNT\\t%INFO/AS_SB_TABLE\\t.\\t[%AF\\t]"
                                               "%FILTER\\t%INFO/AS_FilterStatus\\n"));
    std::map<std::string, int> seen;
    for (const std::string& row : rows) {
        const std::vector<std::string> f = testutil::split(row, '\t');
        ASSERT_EQ(f.size(), 8u) << row;
        const size_t alts = testutil::split(f[0], ',').size();
        const std::vector<double> tumorAf = numbers(f[5]); // samples: NORMAL, TUMOR
        std::vector<std::set<std::string>> want(alts);
        std::set<std::string> site;
        if (std::atoi(f[1].c_str()) > 1) site.insert("clustered_events");
        const std::vector<std::string> groups = testutil::split(f[2], '|');
        for (size_t i = 0; i < alts; ++i) {
            if (tumorAf.size() == alts && tumorAf[i] < 0.15) want[i].insert("low_allele_frac");
            if (groups.size() == alts + 1) {
                const std::vector<double> c = numbers(groups[i + 1]);
                if (c.size() == 2 && (c[0] <= 0 || c[1] <= 0)) want[i].insert("strict_strand");
            }
            const std::vector<double> uniq = numbers(f[3]);
            if (f[3] != "." && uniq.size() == alts && uniq[i] < 4) want[i].insert("duplicate");
        }
        const std::vector<std::string> status = testutil::split(f[7], '|');
        ASSERT_EQ(status.size(), alts) << row;
        std::set<std::string> filterNames;
        for (const std::string& n : testutil::split(f[6], ';')) filterNames.insert(n);
        bool allRejectedBy[3] = {true, true, true};
        const char* perAllele[3] = {"low_allele_frac", "strict_strand", "duplicate"};
        for (size_t i = 0; i < alts; ++i) {
            std::set<std::string> got;
            for (const std::string& n : testutil::split(status[i], ',')) got.insert(n);
            for (int k = 0; k < 3; ++k) {
                const bool w = want[i].count(perAllele[k]) != 0;
                EXPECT_EQ(got.count(perAllele[k]) != 0, w) << perAllele[k] << " in " << row;
                if (!w) allRejectedBy[k] = false;
                if (w) ++seen[perAllele[k]];
            }
        }
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(filterNames.count(perAllele[k]) != 0, allRejectedBy[k]) << perAllele[k] << " in " << row;
        EXPECT_EQ(filterNames.count("clustered_events") != 0, site.count("clustered_events") != 0) << row;
        if (!site.empty()) ++seen["clustered_events"];
    }
    // Both per-allele filters rejected alleles (the simulated variants lie
    // 50 bases apart or more: no region holds two events).
    for (const char* n : {"low_allele_frac", "strict_strand"}) EXPECT_GT(seen[n], 0) << n;
}

// The precision of the PASS calls (all calls when passOnly is false) and
// the recall of the simulated somatic alleles of allele fraction 0.1 or more.
// With a reference, calls and truth are first normalised by bcftools norm
// (left-aligned indels), so that an indel written at another place of its
// repeat still matches.
struct Score {
    double precision, recall;
};
Score scoreCalls(std::string truthVcf, std::string vcf, bool passOnly, const std::string& reference = "")
{
    if (!reference.empty())
        for (std::string* f : {&truthVcf, &vcf}) {
            const std::string n = *f + ".norm.vcf.gz";
            EXPECT_EQ(testutil::run("bcftools norm -f " + reference + " -Oz -o " + n + " " + *f + " 2>/dev/null"), 0);
            *f = n;
        }
    std::map<std::string, double> truth;
    for (const std::string& l : testutil::lines(query(truthVcf, "%CHROM:%POS:%REF:%ALT %INFO/AF\\n"))) {
        const size_t sp = l.find(' ');
        truth[l.substr(0, sp)] = std::atof(l.c_str() + sp + 1);
    }
    EXPECT_GT(truth.size(), 100u);
    std::set<std::string> called;
    for (const std::string& l : testutil::lines(query(vcf, "%CHROM:%POS:%REF:%ALT %FILTER\\n"))) {
        const size_t sp = l.find(' ');
        if (!passOnly || l.substr(sp + 1) == "PASS") called.insert(l.substr(0, sp));
    }
    size_t tp = 0, high = 0, found = 0;
    for (const std::string& c : called) tp += truth.count(c);
    for (const auto& [k, af] : truth)
        if (af >= 0.1) {
            ++high;
            found += called.count(k);
        }
    return Score{double(tp) / double(std::max<size_t>(1, called.size())), double(found) / double(high)};
}

TEST(TNfilterPair, PassSetIsMorePreciseAtLittleRecallCost)
{
    NEED_SOMATIC_PAIR(pair());
    const std::string calls = pairCalls();
    ASSERT_FALSE(calls.empty());
    const std::string d = pair().dir.path + "/";
    const auto r = testutil::runDriver({"-t", "4", "-r", d + "ref.fa", "--algo", "TNfilter", "-v", calls,
                                        "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", d + "learned.vcf.gz"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Score all = scoreCalls(d + "somatic.vcf.gz", d + "learned.vcf.gz", false),
                pass = scoreCalls(d + "somatic.vcf.gz", d + "learned.vcf.gz", true);
    EXPECT_GT(pass.precision, all.precision);
    EXPECT_GE(pass.recall, all.recall - 0.02);
    // The model learned the tumor's clusters: binomial ones are reported.
    EXPECT_NE(testutil::slurp(d + "learned.vcf.gz.stats").find("#<METADATA>Binomial cluster=weight = "),
              std::string::npos);
}

// ContaminationModel on the pair (population sites: the germline variants
// and sites where the pair has none) writes the tables TNfilter reads.  The
// calls filtered with them keep the recall of the alleles at 0.1 or more
// (their precision cannot rise much: the caller's calls on this small pair
// hold about one false positive).  A second call set lets every allele through whatever the
// normal shows, as a caller with a weak normal would: its PASS set is more
// precise than the whole set at the same recall, and the germline variants
// of the normal among its calls are filtered as germline.
TEST(TNfilterPair, ContaminationModelTablesAndGermlineVariants)
{
    NEED_SOMATIC_PAIR(pair());
    const std::string calls = pairCalls();
    ASSERT_FALSE(calls.empty());
    const std::string d = pair().dir.path + "/";
    ASSERT_EQ(testutil::run("python3 " + std::string(RAVELITH_SOURCE_DIR) + "/bench/population_vcf.py " + d +
                            "ref.fa " + d + "germline.vcf.gz " + d + "pop.vcf && bgzip -f " + d +
                            "pop.vcf && tabix -f -p vcf " + d + "pop.vcf.gz"),
              0);
    auto r =
        testutil::runDriver({"-t", "2", "-r", d + "ref.fa", "-i", d + "tumor.bam", "-i", d + "normal.bam", "--algo",
                             "ContaminationModel", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "-v",
                             d + "pop.vcf.gz", "--tumor_segments", d + "segments.tsv", d + "contamination.tsv"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The pair is not contaminated; its copy number is even: one segment
    // per contig.
    const std::vector<std::string> table = testutil::lines(testutil::slurp(d + "contamination.tsv"));
    ASSERT_EQ(table.size(), 2u);
    EXPECT_LT(std::atof(testutil::split(table[1], '\t').at(1).c_str()), 0.005) << table[1];
    const std::vector<std::string> segments = testutil::lines(testutil::slurp(d + "segments.tsv"));
    ASSERT_EQ(segments.size(), 5u) << testutil::slurp(d + "segments.tsv");
    auto filter = [&](const std::string& in, const std::string& out) {
        const auto f = testutil::runDriver({"-t", "2", "-r", d + "ref.fa", "--algo", "TNfilter", "-v", in,
                                            "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--contamination",
                                            d + "contamination.tsv", "--tumor_segments", d + "segments.tsv", out});
        EXPECT_EQ(f.status, 0) << f.err;
        return f.status == 0;
    };
    ASSERT_TRUE(filter(calls, d + "tables.vcf.gz"));
    EXPECT_NE(testutil::output("bcftools view -h " + d + "tables.vcf.gz").find("##INFO=<ID=GERMQ,"), std::string::npos);
    Score all = scoreCalls(d + "somatic.vcf.gz", d + "tables.vcf.gz", false, d + "ref.fa"),
          pass = scoreCalls(d + "somatic.vcf.gz", d + "tables.vcf.gz", true, d + "ref.fa");
    EXPECT_GE(pass.recall, all.recall - 0.02);
    std::printf("calls: PASS precision %.4f (all %.4f), recall at AF >= 0.1 %.4f (all %.4f)\n", pass.precision,
                all.precision, pass.recall, all.recall);

    r = testutil::runDriver({"-t", "4", "-r", d + "ref.fa", "-i", d + "tumor.bam", "-i", d + "normal.bam", "--algo",
                             "VIzozeruvere2", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--germline_vcf",
                             d + "pop.vcf.gz", "--min_normal_lod", "-1000", d + "every_allele.vcf.gz"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(filter(d + "every_allele.vcf.gz", d + "every.out.vcf.gz"));
    all = scoreCalls(d + "somatic.vcf.gz", d + "every.out.vcf.gz", false, d + "ref.fa");
    pass = scoreCalls(d + "somatic.vcf.gz", d + "every.out.vcf.gz", true, d + "ref.fa");
    EXPECT_GT(pass.precision, all.precision + 0.05);
    EXPECT_GE(pass.recall, all.recall - 0.02);
    std::printf("every allele: PASS precision %.4f (all %.4f), recall at AF >= 0.1 %.4f (all %.4f)\n", pass.precision,
                all.precision, pass.recall, all.recall);
    // Positions covered by a germline variant (its REF span).
    std::set<std::string> germline;
    for (const std::string& l : testutil::lines(query(d + "germline.vcf.gz", "%CHROM %POS %REF\\n"))) {
        const std::vector<std::string> f = testutil::split(l, ' ');
        for (size_t k = 0; k < f[2].size(); ++k)
            germline.insert(f[0] + ":" + std::to_string(std::stol(f[1]) + long(k)));
    }
    std::set<std::string> somatic;
    for (const std::string& l : testutil::lines(query(d + "somatic.vcf.gz", "%CHROM:%POS:%REF:%ALT\\n")))
        somatic.insert(l);
    size_t onGermline = 0, somaticCalls = 0;
    for (const std::string& l :
         testutil::lines(query(d + "every.out.vcf.gz", "%CHROM:%POS %CHROM:%POS:%REF:%ALT %FILTER %INFO/GERMQ\\n"))) {
        const std::vector<std::string> f = testutil::split(l, ' ');
        ASSERT_EQ(f.size(), 4u) << l;
        const std::vector<std::string> v = testutil::split(f[2], ';');
        const std::set<std::string> names(v.begin(), v.end());
        if (germline.count(f[0]) != 0) {
            ++onGermline;
            EXPECT_EQ(names.count("germline"), 1u) << l;
            EXPECT_LT(std::atoi(f[3].c_str()), 10) << l;
        }
        if (somatic.count(f[1]) != 0) {
            ++somaticCalls;
            EXPECT_EQ(names.count("germline"), 0u) << l;
        }
    }
    EXPECT_GE(onGermline, 20u);
    EXPECT_GT(somaticCalls, 200u);
    std::printf("calls on germline variants of the normal: %zu\n", onGermline);
}

} // namespace
