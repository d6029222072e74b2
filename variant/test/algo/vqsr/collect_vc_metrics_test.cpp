// CollectVCMetrics through the driver: agreement with Picard
// CollectVariantCallingMetrics on a simulated multi-sample call set (whole
// genome and target intervals), hand-written cases of the counting rules,
// the number format of the files, and the option and file errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/vqsr/vc_metrics.h"
#include "support/test_util.h"
#include "support/vcf_fixture.h"

namespace {

using Table = std::vector<std::map<std::string, std::string>>;

// The rows of a metrics table: the first line whose first column is `first`
// is the header, the rows follow up to an empty line.
Table readTable(const std::string& file, const std::string& first)
{
    Table rows;
    std::vector<std::string> header;
    for (const std::string& line : testutil::lines(testutil::slurp(file))) {
        if (header.empty()) {
            // The tab after `first` makes this an exact match on the first column, so a line that
            // merely starts with the same letters, such as a longer column name, is not taken as
            // the header; the header line itself is then skipped by the continue.
            if (line.rfind(first + "\t", 0) == 0) header = testutil::split(line, '\t');
            continue;
        }
        // Only the first table after the header is read; if no header line is ever found, the
        // result is empty.
        if (line.empty()) break;
        // A tab is appended before splitting so that a row ending in an empty column still yields
        // that field.
        const std::vector<std::string> f = testutil::split(line + "\t", '\t');
        std::map<std::string, std::string> row;
        // Columns missing from a short row map to "", so every header name is a key and the later
        // `at()` lookups never throw on a short row.
        for (size_t i = 0; i < header.size(); ++i) row[header[i]] = i < f.size() ? f[i] : "";
        rows.push_back(row);
    }
    return rows;
}

// One random reference, call set, dbSNP file and target list are built once per suite and shared
// by every test; `dir_` being null marks that the external tools were missing.
class CollectVCMetricsTest : public testutil::TempDirTest {
protected:
    static void SetUpTestSuite()
    {
        // When a tool is missing, the suite returns with `dir_` still null, and SetUp then skips
        // each test instead of failing it.
        if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix") || !testutil::haveTool("samtools")) return;
        dir_ = new testutil::TempDir("rv_vcm");
        // A fixed seed makes the reference, calls and dbSNP records the same on every run.
        std::mt19937 rng(5);
        refs_ = testutil::writeRandomReference(*dir_, {{"chr1", 60000}, {"chr2", 30000}}, rng, true);
        simulate(rng);
    }
    static void TearDownTestSuite()
    {
        // Reset to null so that a later suite run in the same process starts again from the
        // missing-tools state.
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override
    {
        if (dir_ == nullptr) GTEST_SKIP() << "bgzip, tabix or samtools missing";
    }

    // The VCF header shared by every file; `samples` follows the INFO column, so "\tFORMAT\tS1..."
    // gives genotype columns and "" gives a sites-only file, as used for dbSNP.
    static std::string header(const std::string& samples)
    {
        return "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=60000>\n##contig=<ID=chr2,length=30000>\n"
               "##FILTER=<ID=LowQual,Description=\"low\">\n##FILTER=<ID=q10,Description=\"q\">\n"
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
               "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"a\">\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" +
               samples + "\n";
    }

    // Calls of every class at random positions of both contigs, three
    // samples; dbSNP holds SNPs (other alleles included) and indels at some
    // call positions, deletions reaching over others, and sites of its own.
    static void simulate(std::mt19937& rng)
    {
        std::uniform_real_distribution<double> u(0, 1);
        const char* acgt = "ACGT";
        std::string calls = header("\tFORMAT\tS1\tS2\tS3"), db = header("");
        // `refs_` maps each contig name to its sequence, so `pos` below is a 1-based position into
        // `seq`.
        for (const auto& [chrom, seq] : refs_) {
            std::map<int, std::string> dbRecords; // position -> line
            // Positions start at 30, stop 30 before the contig end and advance by 15 to 54. This
            // margin keeps every `substr` below inside `seq`, since it reaches back to index pos-3
            // and forward up to index pos+8. It also keeps one call's longest reference of 5 bases
            // clear of the next call.
            for (int pos = 30; pos < static_cast<int>(seq.size()) - 30; pos += 15 + static_cast<int>(rng() % 40)) {
                // VCF positions are 1-based, so the base at `pos` is `seq[pos-1]`.
                const std::string base = seq.substr(static_cast<size_t>(pos - 1), 1);
                // Draws a base that differs from both arguments; an empty `not2` excludes nothing,
                // since a one-letter base never equals "".
                auto other = [&](const std::string& not1, const std::string& not2) {
                    std::string a;
                    do a = std::string(1, acgt[rng() % 4]);
                    while (a == not1 || a == not2);
                    return a;
                };
                std::string ref = base, alt;
                int nAlt = 1;
                // `k` picks the record class: 45% SNP, 10% two SNP alleles, 13% insertion, 13%
                // deletion, 6% complex, 5% SNP plus insertion, 8% two-base MNP.
                const double k = u(rng);
                if (k < 0.45) {
                    alt = other(base, "");
                } else if (k < 0.55) {
                    const std::string a1 = other(base, "");
                    alt = a1 + "," + other(base, a1);
                    nAlt = 2;
                } else if (k < 0.68) {
                    // The inserted 1 to 4 bases are copied from downstream, starting at index
                    // pos+5.
                    alt = base + seq.substr(static_cast<size_t>(pos + 5), 1 + rng() % 4); // insertion
                } else if (k < 0.81) {
                    // The reference spans 2 to 5 bases and the ALT keeps only the first one,
                    // deleting 1 to 4 bases.
                    ref = seq.substr(static_cast<size_t>(pos - 1), 2 + rng() % 4); // deletion
                    alt = base;
                } else if (k < 0.87) {
                    ref = seq.substr(static_cast<size_t>(pos - 1), 3); // complex
                    // A 3-base reference replaced by 2 bases whose first base differs: a length
                    // change that is neither a plain deletion nor an SNP.
                    alt = other(base, "") + "T";
                } else if (k < 0.92) {
                    alt = other(base, "") + "," + base + "AC"; // SNP and insertion
                    nAlt = 2;
                } else {
                    ref = seq.substr(static_cast<size_t>(pos - 1), 2); // MNP
                    alt = other(ref.substr(0, 1), "") + other(ref.substr(1, 1), "");
                }
                const double f = u(rng);
                // Filter mix: 10% LowQual, 5% two filters, 40% PASS and 45% missing ("."), so both
                // unfiltered spellings occur.
                const std::string filter = f < 0.1 ? "LowQual" : f < 0.15 ? "LowQual;q10" : f < 0.55 ? "PASS" : ".";
                std::string line =
                    chrom + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t50\t" + filter + "\t.\tGT:AD";
                std::vector<std::string> gts;
                bool carrier = false;
                for (int s = 0; s < 3; ++s) {
                    const double g = u(rng);
                    // Genotype mix: 30% hom-ref, 30% het, 20% hom-var, 10% no-call and 10% phased
                    // het.
                    std::string gt = g < 0.3 ? "0/0" : g < 0.6 ? "0/1" : g < 0.8 ? "1/1" : g < 0.9 ? "./." : "0|1";
                    // Only records with two ALT alleles can get genotypes that name the second
                    // allele.
                    if (nAlt == 2 && u(rng) < 0.4) gt = u(rng) < 0.5 ? "1/2" : "0/2";
                    // A sample carries the record when it has any genotype other than 0/0 and ./.,
                    // which includes 0/2.
                    carrier |= gt != "0/0" && gt != "./.";
                    gts.push_back(gt);
                }
                // Picard classes a record by all its ALT alleles, we by those
                // the genotypes name: the two agree when every record has a
                // carrier and the genotypes name both alleles of a record
                // that mixes a SNP and an insertion.
                if (!carrier) gts[0] = "0/1";
                // This range is exactly the SNP-plus-insertion branch above, so S2 names both of
                // its alleles.
                if (k >= 0.87 && k < 0.92) gts[1] = "1/2";
                for (const std::string& gt : gts) {
                    // The AD field holds one reference depth plus one depth per ALT allele, each 0
                    // to 29; 5% of samples get "." instead.
                    std::string ad = std::to_string(rng() % 30);
                    for (int a = 0; a < nAlt; ++a) ad += "," + std::to_string(rng() % 30);
                    if (u(rng) < 0.05) ad = ".";
                    line += "\t" + gt + ":" + ad;
                }
                calls += line + "\n";
                // `d` picks the dbSNP record: 25% an SNP at the call, whose ALT is drawn
                // independently and so may differ from the call's; 15% an insertion; 10% a 4-base
                // deletion starting two bases before the call and spanning pos-2 to pos+1; 5% an
                // SNP one base before; otherwise none.
                const double d = u(rng);
                if (d < 0.25) // a dbSNP SNP at the position, maybe with other alleles
                    dbRecords[pos] = chrom + "\t" + std::to_string(pos) + "\trs" + std::to_string(pos) + "\t" + base +
                                     "\t" + other(base, "") + "\t.\t.\t.";
                else if (d < 0.4) // a dbSNP insertion at the position
                    dbRecords[pos] = chrom + "\t" + std::to_string(pos) + "\trs" + std::to_string(pos) + "\t" + base +
                                     "\t" + base + "G\t.\t.\t.";
                else if (d < 0.5 && dbRecords.count(pos - 2) == 0) // a dbSNP deletion reaching over it
                    dbRecords[pos - 2] = chrom + "\t" + std::to_string(pos - 2) + "\trs" + std::to_string(pos - 2) +
                                         "\t" + seq.substr(static_cast<size_t>(pos - 3), 4) + "\t" +
                                         seq.substr(static_cast<size_t>(pos - 3), 1) + "\t.\t.\t.";
                else if (d < 0.55) // a dbSNP SNP just before it
                    dbRecords[pos - 1] = chrom + "\t" + std::to_string(pos - 1) + "\trs" + std::to_string(pos - 1) +
                                         "\t" + seq.substr(static_cast<size_t>(pos - 2), 1) + "\t" +
                                         other(seq.substr(static_cast<size_t>(pos - 2), 1), "") + "\t.\t.\t.";
            }
            // The map is keyed by position, so each contig's dbSNP lines are written in sorted
            // order.
            for (const auto& [p, l] : dbRecords) db += l + "\n";
        }
        calls_ = testutil::bgzipVcf(*dir_, "calls.vcf", calls);
        dbsnp_ = testutil::bgzipVcf(*dir_, "dbsnp.vcf", db);
        // Two targets on chr1 and one on chr2 (interval-list coordinates are
        // 1-based and inclusive).
        std::string list = testutil::slurp(dir_->file("ref.dict"));
        // An interval list is the dictionary's header followed by interval lines, which is why the
        // lines are appended to the dict text.
        list += "chr1\t2001\t9000\t+\tt1\nchr1\t20001\t31000\t+\tt2\nchr2\t5001\t12000\t+\tt3\n";
        dir_->write("targets.interval_list", list);
    }

    // Our two tables next to Picard's, column by column (Picard prints "?"
    // where a ratio has no denominator; we print 0).
    void compareWithPicard(const std::vector<std::string>& extraDriver, const std::string& extraPicard)
    {
        std::vector<std::string> args{"-r", dir_->file("ref.fa"), "-t", "3"};
        args.insert(args.end(), extraDriver.begin(), extraDriver.end());
        // Options before `--algo` go to the driver; `-v` and `-d` belong to the algorithm. The
        // last argument is the output prefix, to which each metrics file adds its suffix.
        for (const char* a : {"--algo", "CollectVCMetrics", "-v"}) args.push_back(a);
        args.push_back(calls_);
        args.push_back("-d");
        args.push_back(dbsnp_);
        args.push_back(path("ours"));
        const testutil::SpawnResult r = testutil::runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Picard writes to the same suffixes under its own prefix, so both pairs of files are
        // found the same way below.
        ASSERT_EQ(testutil::run("PicardCommandLine CollectVariantCallingMetrics I=" + calls_ + " DBSNP=" + dbsnp_ +
                                " SD=" + dir_->file("ref.dict") + " O=" + path("picard") + " " + extraPicard +
                                " >/dev/null 2>&1"),
                  0);
        // Each pair names a file suffix and the first header column, which `readTable` uses to
        // find that file's table.
        for (const auto& [suffix, first] :
             std::vector<std::pair<std::string, std::string>>{{".variant_calling_summary_metrics", "TOTAL_SNPS"},
                                                              {".variant_calling_detail_metrics", "SAMPLE_ALIAS"}}) {
            const Table ours = readTable(path("ours") + suffix, first);
            Table theirs = readTable(path("picard") + suffix, first);
            ASSERT_EQ(ours.size(), theirs.size()) << suffix;
            // Guards against an empty table passing the loop vacuously.
            ASSERT_FALSE(ours.empty());
            // Picard's sample rows come in no particular order.
            std::sort(theirs.begin(), theirs.end(),
                      [&first](const auto& a, const auto& b) { return a.at(first) < b.at(first); });
            for (size_t i = 0; i < ours.size(); ++i) {
                // Every row, the summary and each sample, must hold SNPs, or the simulated data
                // would not exercise the counts.
                EXPECT_GT(std::stol(ours[i].at("TOTAL_SNPS")), 0);
                for (const auto& [column, value] : ours[i]) {
                    // Each of our columns must exist in Picard's table; columns only Picard prints
                    // are not checked.
                    ASSERT_TRUE(theirs[i].count(column)) << column;
                    const std::string& other = theirs[i].at(column);
                    if (other == "?") {
                        EXPECT_EQ(value, "0") << suffix << " " << column;
                    } else if (column == "SAMPLE_ALIAS") {
                        EXPECT_EQ(value, other);
                    } else {
                        const double a = std::stod(value), b = std::stod(other);
                        // The tolerance is 1e-5 relative with an absolute floor of 1e-5; for
                        // example, b = 2000000 allows a difference of 20, while b = 0.4 allows
                        // 1e-5.
                        EXPECT_NEAR(a, b, 1e-5 * std::max(1.0, std::fabs(b)))
                            << suffix << " row " << i << " " << column;
                    }
                }
            }
        }
    }

    // The smallest valid invocation, with no interval and no driver options beyond the reference.
    testutil::SpawnResult runOn(const std::string& vcf, const std::string& db, const std::string& out)
    {
        return testutil::runDriver(
            {"-r", dir_->file("ref.fa"), "--algo", "CollectVCMetrics", "-v", vcf, "-d", db, out});
    }

    static testutil::TempDir* dir_;
    static std::map<std::string, std::string> refs_;
    static std::string calls_, dbsnp_;
};

testutil::TempDir* CollectVCMetricsTest::dir_ = nullptr;
std::map<std::string, std::string> CollectVCMetricsTest::refs_;
std::string CollectVCMetricsTest::calls_;
std::string CollectVCMetricsTest::dbsnp_;

TEST_F(CollectVCMetricsTest, AgreesWithPicard)
{
    if (!testutil::haveTool("PicardCommandLine")) GTEST_SKIP() << "PicardCommandLine missing";
    // Run once over the whole genome and once restricted to the three targets, with the matching
    // option given to each tool.
    compareWithPicard({}, "");
    compareWithPicard({"--interval", dir_->file("targets.interval_list")},
                      "TARGET_INTERVALS=" + dir_->file("targets.interval_list"));
}

// Hand-written records, each with the counters it must change.
TEST_F(CollectVCMetricsTest, CountingRules)
{
    // Derivations of the expected values below. There are 3 SNPs (100, 200, 800), of which 1 is in
    // dbSNP, giving 1/3 = 0.333333. Record 200 is novel because rs2 deletes 199 to 201 but is not
    // an SNP. The only reference bias comes from 100's S1 AD of 7,3, so 7/10 = 0.7. The 6
    // singletons, records with exactly one carrier, are 100, 400, 500, 600, 700 and 800.
    const std::string calls = testutil::bgzipVcf(
        tmp_, "c.vcf",
        header("\tFORMAT\tS1\tS2") +
            "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT:AD\t0/1:7,3\t0/0:9,0\n" // known SNP, other dbSNP alleles
            "chr1\t200\t.\tA\tC\t50\t.\t.\tGT:AD\t0/1:.\t0/1:5\n"        // novel: only a deletion covers it
            "chr1\t300\t.\tATG\tA\t50\t.\t.\tGT\t1/1\t0/1\n"             // deletion inside a dbSNP deletion
            "chr1\t400\t.\tA\tC,T\t50\t.\t.\tGT\t0/1\t0/0\n"             // multi-allelic, one allele named
            "chr1\t500\t.\tA\tT,TA\t50\t.\t.\tGT\t0/1\t./.\n"            // called as a multi-allelic SNP
            "chr1\t600\t.\tA\tT,TA\t50\t.\t.\tGT\t1/2\t0/0\n"            // mixed: het count and singleton only
            "chr1\t700\t.\tATG\tCT\t50\t.\t.\tGT\t0/1\t0/0\n"            // complex indel
            "chr1\t800\t.\ta\tg\t50\t.\t.\tGT\t0/1\t0/0\n"               // lower case: a transversion
            "chr1\t900\t.\tC\tT\t50\tPASS;LowQual\t.\tGT\t0/1\t1/1\n"    // filtered SNP with two carriers
            "chr1\t1000\t.\tC\tT\t50\tLowQual\t.\tGT\t0/0\t0/0\n"        // all hom-ref: ignored
            "chr1\t1100\t.\tC\tT\t50\t.\t.\tGT\t./.\t./.\n");            // no calls: ignored
    // rs3 deletes 300 to 302, which covers the call's deletion of 301 and 302; rs4 matches the C
    // allele named at 400.
    const std::string db = testutil::bgzipVcf(tmp_, "d.vcf",
                                              header("") + "chr1\t100\trs1\tA\tC\t.\t.\t.\n"
                                                           "chr1\t198\trs2\tGGAT\tG\t.\t.\t.\n"
                                                           "chr1\t299\trs3\tGATG\tG\t.\t.\t.\n"
                                                           "chr1\t400\trs4\tA\tC\t.\t.\t.\n");
    const testutil::SpawnResult r = runOn(calls, db, path("m"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Table s = readTable(path("m.variant_calling_summary_metrics"), "TOTAL_SNPS");
    // The summary file has one row for the whole call set.
    ASSERT_EQ(s.size(), 1u);
    const std::map<std::string, std::string> want{{"TOTAL_SNPS", "3"},
                                                  {"NUM_IN_DB_SNP", "1"},
                                                  {"NOVEL_SNPS", "2"},
                                                  {"FILTERED_SNPS", "1"},
                                                  {"PCT_DBSNP", "0.333333"},
                                                  {"NOVEL_TITV", "0"},
                                                  {"TOTAL_INDELS", "1"},
                                                  {"NUM_IN_DB_SNP_INDELS", "1"},
                                                  {"PCT_DBSNP_INDELS", "1"},
                                                  {"TOTAL_MULTIALLELIC_SNPS", "2"},
                                                  {"NUM_IN_DB_SNP_MULTIALLELIC", "1"},
                                                  {"TOTAL_COMPLEX_INDELS", "1"},
                                                  {"SNP_REFERENCE_BIAS", "0.7"},
                                                  {"NUM_SINGLETONS", "6"},
                                                  {"DBSNP_TITV", "0"}};
    // NOVEL_TITV is 0 because the novel SNPs give no transitions, and DBSNP_TITV prints 0 because
    // the one known SNP has no transversion to divide by.
    for (const auto& [k, v] : want) EXPECT_EQ(s[0].at(k), v) << k;
    const Table d = readTable(path("m.variant_calling_detail_metrics"), "SAMPLE_ALIAS");
    // The rows follow sample order, S1 then S2.
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].at("SAMPLE_ALIAS"), "S1");
    // S1's hets among passing records are at 100, 200, 400, 500, 600, 700 and 800; its only
    // hom-var is 300, so 7/1 = 7.
    EXPECT_EQ(d[0].at("HET_HOMVAR_RATIO"), "7"); // 7 het, 1 hom-var among passing records
    EXPECT_EQ(d[0].at("TOTAL_SNPS"), "3");
    EXPECT_EQ(d[0].at("NUM_SINGLETONS"), "6");
    // S2 carries only the SNP at 200; its 900 call is the filtered SNP, and its indel is the 0/1
    // at 300.
    EXPECT_EQ(d[1].at("TOTAL_SNPS"), "1");
    EXPECT_EQ(d[1].at("FILTERED_SNPS"), "1");
    EXPECT_EQ(d[1].at("HET_HOMVAR_RATIO"), "0"); // no hom-var among passing records
    EXPECT_EQ(d[1].at("TOTAL_INDELS"), "1");
}

// A call set without sample columns has no genotypes to count: refused
// before any metrics file is started, rather than reported as all zeros.
TEST_F(CollectVCMetricsTest, SitesOnlyIsRefused)
{
    const std::string calls = testutil::bgzipVcf(tmp_, "s.vcf", header("") + "chr1\t100\t.\tA\tG\t50\tPASS\t.\n");
    const testutil::SpawnResult r = runOn(calls, dbsnp_, path("s"));
    // Neither output file may exist afterwards, so the check happens before either is opened.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("CollectVCMetrics: the vcf file " + calls + " has no sample columns"), std::string::npos)
        << r.err;
    EXPECT_FALSE(testutil::fileExists(path("s.variant_calling_detail_metrics")));
    EXPECT_FALSE(testutil::fileExists(path("s.variant_calling_summary_metrics")));
}

TEST(VCMetricsFormat, CountsAreIntegersAndRatiosSixDigits)
{
    // Raw counters are set directly; `finalize` derives the remaining fields from them before
    // `toLine`.
    VCSummaryMetrics m;
    m.TOTAL_MULTIALLELIC_SNPS = 1500000;
    m.TOTAL_COMPLEX_INDELS = 1234567;
    m.TOTAL_SNPS = 3000000;
    m.NUM_IN_DB_SNP = 1000000;
    m.novelTransitions = 1;
    m.novelTransversions = 100000;
    m.finalize();
    const std::vector<std::string> f = testutil::split(m.toLine(), '\t');
    // `toLine` gives one tab-separated field per summary column, 20 in all.
    ASSERT_EQ(f.size(), 20u);
    EXPECT_EQ(f[0], "3000000");
    // A derived count: 3000000 total minus 1000000 in dbSNP gives 2000000.
    EXPECT_EQ(f[2], "2000000");
    // 1000000 / 3000000 printed with six significant digits.
    EXPECT_EQ(f[4], "0.333333");
    // 1 / 100000 printed in its shortest form, which switches to exponent notation.
    EXPECT_EQ(f[6], "1e-05");
    // Counts stay plain integers even with seven digits, where a six-digit ratio format would
    // print 1.5e+06.
    EXPECT_EQ(f[14], "1500000");
    EXPECT_EQ(f[16], "1234567");
}

TEST_F(CollectVCMetricsTest, OptionAndFileErrors)
{
    const std::string ref = dir_->file("ref.fa");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Each case must exit with status 1 and its message must appear in stderr; the last case looks
    // only for the missing file's name.
    const std::vector<Case> cases{
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", calls_, path("o")}, 1, "no reference dbSNP file"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-d", dbsnp_, path("o")}, 1, "no vcf file for analysis"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", calls_, "-d", dbsnp_}, 1, "missing output file"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", calls_, "-d", dbsnp_, path("o"), path("p")},
         1,
         "extra argument after output"},
        {{"--algo", "CollectVCMetrics", "-v", calls_, "-d", dbsnp_, path("o")}, 1, "Missing reference"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "--bogus", path("o")}, 1, "unknown option"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", calls_, "-d", dbsnp_, path("nodir/o")}, 1, "cannot open file"},
        {{"-r", ref, "--algo", "CollectVCMetrics", "-v", path("none.vcf.gz"), "-d", dbsnp_, path("o")},
         1,
         "none.vcf.gz"},
    };
    for (const Case& c : cases) {
        const testutil::SpawnResult r = testutil::runDriver(c.args);
        EXPECT_EQ(r.status, c.status) << c.message << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The output names a prefix, no file: a prefix that is an input's name
    // writes beside that input and leaves it whole.
    const std::string copy = path("ref.fa");
    // A copy of the reference and its index in the test directory, so the output prefix can equal
    // an input's path without touching the shared files.
    testutil::writeFile(copy, testutil::slurp(ref));
    testutil::writeFile(copy + ".fai", testutil::slurp(ref + ".fai"));
    const testutil::SpawnResult beside =
        testutil::runDriver({"-r", copy, "--algo", "CollectVCMetrics", "-v", calls_, "-d", dbsnp_, copy});
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_TRUE(testutil::fileExists(copy + ".variant_calling_summary_metrics"));
    // Writing `copy + suffix` leaves the reference copy byte for byte unchanged.
    EXPECT_EQ(testutil::slurp(copy), testutil::slurp(ref));
    // A file that cannot take its lines fails the run and names the file.
    if (testutil::fileExists("/dev/full")) {
        // Writes through this link go to /dev/full, which refuses them for lack of space, so the
        // failure surfaces when the file is flushed on close.
        ASSERT_EQ(symlink("/dev/full", path("full.variant_calling_detail_metrics").c_str()), 0);
        const testutil::SpawnResult r = runOn(calls_, dbsnp_, path("full"));
        // This failure exits with 255, unlike the status 1 of the option errors above.
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("Failed to close file " + path("full.variant_calling_detail_metrics")), std::string::npos)
            << r.err;
    }
}

} // namespace
