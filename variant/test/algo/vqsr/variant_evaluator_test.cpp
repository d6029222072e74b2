// VariantEvaluator through the driver: its counts against bcftools stats on a
// simulated call set with dbSNP (SNPs, MNPs, indels, Ts/Tv, genotypes, known
// and novel), the matching and stratification rules on hand-written tracks,
// the report layout, a run without a comparison track, and the errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "support/vcf_fixture.h"

namespace {

// One table of the report: its lines (format, title, header, rows).
struct Table {
    std::string format, title;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;

    // The value of a column in the row whose four state names are given.
    std::string at(const std::vector<std::string>& states, const std::string& column, size_t nth = 0) const
    {
        size_t c = 0;
        while (c < columns.size() && columns[c] != column) ++c;
        for (const auto& r : rows) {
            if (std::vector<std::string>(r.begin() + 1, r.begin() + 5) != states) continue;
            if (nth-- == 0) return c < r.size() ? r[c] : "";
        }
        return "(no row)";
    }
};

std::map<std::string, Table> readReport(const std::string& file, std::vector<std::string>* order = nullptr)
{
    std::map<std::string, Table> out;
    const std::vector<std::string> lines = testutil::lines(testutil::slurp(file));
    for (size_t i = 1; i + 2 < lines.size();) {
        Table t;
        t.format = lines[i];
        t.title = lines[i + 1];
        t.columns = testutil::split(lines[i + 2], '\t');
        i += 3;
        while (i < lines.size() && !lines[i].empty()) t.rows.push_back(testutil::split(lines[i++], '\t'));
        ++i;
        const std::string name = t.columns.empty() ? "" : t.columns[0];
        if (order != nullptr) order->push_back(name);
        out[name] = t;
    }
    return out;
}

long num(const std::string& s) { return std::stol(s); }

class VariantEvaluatorTest : public testutil::TempDirTest {
protected:
    static void SetUpTestSuite()
    {
        if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix") || !testutil::haveTool("bcftools") ||
            !testutil::haveTool("samtools"))
            return;
        dir_ = new testutil::TempDir("rv_veval");
        std::mt19937 rng(17);
        refs_ = testutil::writeRandomReference(*dir_, {{"chr1", 40000}, {"chr2", 20000}}, rng);
        simulate(rng);
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (dir_ == nullptr) GTEST_SKIP() << "bgzip, tabix, bcftools or samtools missing";
    }

    static std::string header(const std::string& samples)
    {
        return "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=40000>\n##contig=<ID=chr2,length=20000>\n"
               "##FILTER=<ID=LowQual,Description=\"low\">\n"
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
               "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" +
               samples + "\n";
    }
    // Calls of every class; dbSNP repeats some of them exactly, holds an
    // indel where some SNPs are called (no match) and sites of its own.
    static void simulate(std::mt19937& rng)
    {
        std::uniform_real_distribution<double> u(0, 1);
        const char* acgt = "ACGT";
        std::string calls = header("\tFORMAT\tS1\tS2"), db = header("");
        for (const auto& [chrom, seq] : refs_) {
            for (int pos = 20; pos < static_cast<int>(seq.size()) - 20; pos += 10 + static_cast<int>(rng() % 30)) {
                const std::string base = seq.substr(static_cast<size_t>(pos - 1), 1);
                auto other = [&](const std::string& a, const std::string& b) {
                    std::string x;
                    do x = std::string(1, acgt[rng() % 4]);
                    while (x == a || x == b);
                    return x;
                };
                std::string ref = base, alt;
                int nAlt = 1;
                const double k = u(rng);
                if (k < 0.5) {
                    alt = other(base, "");
                } else if (k < 0.58) {
                    const std::string a1 = other(base, "");
                    alt = a1 + "," + other(base, a1);
                    nAlt = 2;
                } else if (k < 0.72) {
                    alt = base + seq.substr(static_cast<size_t>(pos + 3), 1 + rng() % 12);
                } else if (k < 0.86) {
                    ref = seq.substr(static_cast<size_t>(pos - 1), 2 + rng() % 6);
                    alt = base;
                } else if (k < 0.92) {
                    ref = seq.substr(static_cast<size_t>(pos - 1), 3);
                    alt = other(ref.substr(0, 1), "") + ref[1] + other(ref.substr(2, 1), "");
                } else {
                    alt = base + "T," + base + "TT";
                    nAlt = 2;
                }
                std::string line = chrom + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t50\t" +
                                   (u(rng) < 0.1 ? "LowQual" : "PASS") + "\t.\tGT:DP";
                for (int s = 0; s < 2; ++s) {
                    const double g = u(rng);
                    std::string gt = g < 0.3 ? "0/0" : g < 0.65 ? "0/1" : g < 0.9 ? "1/1" : "./.";
                    if (nAlt == 2 && u(rng) < 0.3) gt = "1/2";
                    line += "\t" + gt + ":" + std::to_string(10 + rng() % 20);
                }
                calls += line + "\n";
                const double d = u(rng);
                if (d < 0.4)
                    db += chrom + "\t" + std::to_string(pos) + "\trs" + std::to_string(pos) + "\t" + ref + "\t" + alt +
                          "\t.\tPASS\t.\n";
                else if (d < 0.45 && ref.size() == 1 && alt.size() == 1)
                    db += chrom + "\t" + std::to_string(pos) + "\trs" + std::to_string(pos) + "\t" + ref + "\t" + ref +
                          "AA\t.\tPASS\t.\n";
                else if (d < 0.6)
                    db += chrom + "\t" + std::to_string(pos + 5) + "\trs" + std::to_string(pos + 5) + "\t" +
                          seq.substr(static_cast<size_t>(pos + 4), 1) + "\t" +
                          other(seq.substr(static_cast<size_t>(pos + 4), 1), "") + "\t.\tPASS\t.\n";
            }
        }
        calls_ = testutil::bgzipVcf(*dir_, "calls.vcf", calls);
        dbsnp_ = testutil::bgzipVcf(*dir_, "dbsnp.vcf", db);
        testutil::run("bcftools view -v snps -Oz -o " + dir_->file("snps.vcf.gz") + " " + calls_ + " && tabix -p vcf " +
                      dir_->file("snps.vcf.gz"));
    }

    testutil::SpawnResult evaluate(const std::vector<std::string>& opts, const std::string& out, int threads = 3,
                                   const std::vector<std::string>& driverOpts = {})
    {
        std::vector<std::string> args{"-r", dir_->file("ref.fa"), "-t", std::to_string(threads)};
        args.insert(args.end(), driverOpts.begin(), driverOpts.end());
        args.push_back("--algo");
        args.push_back("VariantEvaluator");
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(out);
        return testutil::runDriver(args);
    }

    // "SN <id> <key>:" values of bcftools stats.
    static std::map<std::string, long> sn(const std::string& stats, const std::string& id)
    {
        std::map<std::string, long> out;
        for (const std::string& l : testutil::lines(stats)) {
            const std::vector<std::string> f = testutil::split(l, '\t');
            if (f.size() >= 4 && f[0] == "SN" && f[1] == id) out[f[2]] = std::stol(f[3]);
        }
        return out;
    }

    static testutil::TempDir* dir_;
    static std::map<std::string, std::string> refs_;
    static std::string calls_, dbsnp_;
};

testutil::TempDir* VariantEvaluatorTest::dir_ = nullptr;
std::map<std::string, std::string> VariantEvaluatorTest::refs_;
std::string VariantEvaluatorTest::calls_;
std::string VariantEvaluatorTest::dbsnp_;

TEST_F(VariantEvaluatorTest, AgreesWithBcftoolsStats)
{
    ASSERT_EQ(evaluate({"--eval", calls_, "-d", dbsnp_}, path("r.txt")).status, 0);
    const auto report = readReport(path("r.txt"));
    const Table& cv = report.at("CountVariants");
    const std::vector<std::string> all{"dbsnp", "eval", "none", "all"}, known{"dbsnp", "eval", "none", "known"},
        novel{"dbsnp", "eval", "none", "novel"};
    // bcftools: id 0 the records only in the calls, id 2 those also in dbSNP.
    const std::string both = testutil::output("bcftools stats " + calls_ + " " + dbsnp_);
    const std::string one = testutil::output("bcftools stats " + calls_);
    const auto whole = sn(one, "0"), onlyCalls = sn(both, "0"), shared = sn(both, "2");
    ASSERT_GT(whole.at("number of SNPs:"), 100);
    ASSERT_GT(shared.at("number of indels:"), 20);
    const std::vector<std::pair<std::vector<std::string>, std::map<std::string, long>>> strata{
        {all, whole}, {known, shared}, {novel, onlyCalls}};
    for (const auto& [states, counts] : strata) {
        SCOPED_TRACE(states[3]);
        EXPECT_EQ(num(cv.at(states, "nSNPs")), counts.at("number of SNPs:"));
        EXPECT_EQ(num(cv.at(states, "nMNPs")), counts.at("number of MNPs:"));
        EXPECT_EQ(num(cv.at(states, "nInsertions")) + num(cv.at(states, "nDeletions")) + num(cv.at(states, "nComplex")),
                  counts.at("number of indels:"));
        EXPECT_EQ(num(report.at("MultiallelicSummary").at(states, "nMultiSNPs")),
                  counts.at("number of multiallelic SNP sites:"));
    }
    // Ts/Tv over every SNP allele: the biallelic SNPs and the multi-allelic ones.
    long ts = -1, tv = -1;
    for (const std::string& l : testutil::lines(one)) {
        const std::vector<std::string> f = testutil::split(l, '\t');
        if (f.size() > 3 && f[0] == "TSTV" && f[1] == "0") ts = std::stol(f[2]), tv = std::stol(f[3]);
    }
    const Table& titv = report.at("TiTvVariantEvaluator");
    const Table& multi = report.at("MultiallelicSummary");
    EXPECT_EQ(num(titv.at(all, "nTi")) + num(multi.at(all, "nTi")), ts);
    EXPECT_EQ(num(titv.at(all, "nTv")) + num(multi.at(all, "nTv")), tv);

    // Genotypes, on the SNP records (bcftools counts het and hom-var
    // genotypes per sample at SNP sites).
    ASSERT_EQ(evaluate({"--eval", dir_->file("snps.vcf.gz"), "-d", dbsnp_}, path("s.txt")).status, 0);
    const Table snps = readReport(path("s.txt")).at("CountVariants");
    long refHom = 0, nonRefHom = 0, hets = 0;
    for (const std::string& l : testutil::lines(testutil::output("bcftools stats -s - " + dir_->file("snps.vcf.gz")))) {
        const std::vector<std::string> f = testutil::split(l, '\t');
        if (f.size() > 6 && f[0] == "PSC")
            refHom += std::stol(f[3]), nonRefHom += std::stol(f[4]), hets += std::stol(f[5]);
    }
    EXPECT_GT(hets, 0);
    EXPECT_EQ(num(snps.at(all, "nHomRef")), refHom);
    EXPECT_EQ(num(snps.at(all, "nHomVar")), nonRefHom);
    EXPECT_EQ(num(snps.at(all, "nHets")), hets);

    // The same report at one thread and in small pieces.
    ASSERT_EQ(evaluate({"--eval", calls_, "-d", dbsnp_}, path("r1.txt"), 1, {"--traverse_param", "5000/500"}).status,
              0);
    EXPECT_EQ(testutil::slurp(path("r1.txt")), testutil::slurp(path("r.txt")));
}

TEST_F(VariantEvaluatorTest, MatchingAndStratification)
{
    const std::string h = header("\tFORMAT\tS1");
    // Two eval tracks (a, b), two comp tracks (c, dbsnp).
    const std::string a =
        testutil::bgzipVcf(tmp_, "a.vcf",
                           h + "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n"            // two comp records at 100
                               "chr1\t200\t.\tC\t.\t50\tPASS\t.\tGT\t0/0\n"            // no ALT: matches anything
                               "chr1\t300\t.\tG\tGAAAAAAAAAAA\t50\tPASS\t.\tGT\t1/1\n" // 11-base insertion
                               "chr1\t400\t.\tA\tG,<DEL>\t50\tPASS\t.\tGT\t0/1\n"      // SNP and symbolic
                               "chr1\t999\t.\tACGT\tA\t50\tPASS\t.\tGT\t0/1\n");       // reaches into the next step
    const std::string b = testutil::bgzipVcf(tmp_, "b.vcf", h + "chr1\t100\t.\tA\tT\t50\tPASS\t.\tGT\t1/1\n");
    const std::string c =
        testutil::bgzipVcf(tmp_, "c.vcf",
                           header("") + "chr1\t100\t.\tA\tC\t.\tPASS\t.\n"
                                        "chr1\t100\t.\tA\tG\t.\tPASS\t.\n"
                                        "chr1\t200\t.\tC\tT\t.\tLowQual\t.\n"
                                        "chr1\t500\t.\tC\tT\t.\tPASS\t.\n"); // comp only, a transition
    const std::string d = testutil::bgzipVcf(tmp_, "d.vcf", header("") + "chr1\t999\t.\tACGT\tA\t.\tPASS\t.\n");
    // Options in any order: the comp tracks come out as c, dbsnp (names).
    const testutil::SpawnResult r =
        evaluate({"-d", d, "--name", "c", "--comp", c, "--name", "a", "--eval", a, "--name", "b", "--eval", b},
                 path("m.txt"), 2, {"--traverse_param", "1000/1000"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> order;
    const auto report = readReport(path("m.txt"), &order);
    EXPECT_EQ(order, (std::vector<std::string>{"CompOverlap", "CountVariants", "IndelLengthHistogram", "IndelSummary",
                                               "MultiallelicSummary", "TiTvVariantEvaluator", "ValidationReport",
                                               "VariantSummary"}));
    const Table& co = report.at("CompOverlap");
    // 2 comp tracks x 2 eval tracks x (all + known or novel states seen).
    EXPECT_EQ(co.format,
              "#:GATKTable:11:" + std::to_string(co.rows.size()) + ":%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%d:%.2f:;");
    EXPECT_EQ(co.title, "#:GATKTable:CompOverlap:The overlap between eval and comp sites");
    // Against c: a's SNP at 100 takes the equal comp record (concordant);
    // its no-ALT record matches the filtered comp record (not "at comp").
    EXPECT_EQ(co.at({"c", "a", "none", "all"}, "nEvalVariants"), "5");
    EXPECT_EQ(co.at({"c", "a", "none", "all"}, "nVariantsAtComp"), "1");
    EXPECT_EQ(co.at({"c", "a", "none", "all"}, "nConcordant"), "1");
    EXPECT_EQ(co.at({"c", "b", "none", "all"}, "nVariantsAtComp"), "1");
    EXPECT_EQ(co.at({"c", "b", "none", "all"}, "nConcordant"), "0");
    // c is not a known track, dbSNP is: with dbSNP alone, its sites are known.
    EXPECT_EQ(co.at({"c", "a", "none", "known"}, "nEvalVariants"), "(no row)");
    EXPECT_EQ(co.at({"dbsnp", "a", "none", "known"}, "nEvalVariants"), "1");
    EXPECT_EQ(co.at({"dbsnp", "a", "none", "novel"}, "nEvalVariants"), "4");
    const Table& cv = report.at("CountVariants");
    EXPECT_EQ(cv.at({"dbsnp", "a", "none", "all"}, "nRefLoci"), "1");
    EXPECT_EQ(cv.at({"dbsnp", "a", "none", "all"}, "nMixed"), "1");
    EXPECT_EQ(cv.at({"dbsnp", "a", "none", "all"}, "nDeletions"), "1");         // counted once across the steps
    EXPECT_EQ(cv.at({"dbsnp", "a", "none", "all"}, "nProcessedLoci"), "60000"); // the whole genome
    // Comp records: the matched ones with their eval record, the others
    // (500, and 200 for b) once per eval track; A>C at 100 is matched by
    // both eval tracks, so never counted alone.
    const Table& titv = report.at("TiTvVariantEvaluator");
    EXPECT_EQ(titv.at({"c", "a", "none", "all"}, "nTiInComp"), "3"); // 100 A>G, 200, 500
    EXPECT_EQ(titv.at({"c", "a", "none", "all"}, "nTvInComp"), "0");
    EXPECT_EQ(titv.at({"c", "b", "none", "all"}, "nTiInComp"), "2"); // 200, 500
    EXPECT_EQ(titv.at({"c", "b", "none", "all"}, "nTvInComp"), "1"); // A>C, b's first match
    EXPECT_EQ(titv.at({"c", "a", "none", "all"}, "nTi"), "1");
    const Table& vr = report.at("ValidationReport");
    EXPECT_EQ(vr.at({"c", "a", "none", "all"}, "CompFiltered"), "1");
    EXPECT_EQ(vr.at({"c", "a", "none", "all"}, "nComp"), "3");
    EXPECT_EQ(vr.at({"c", "a", "none", "all"}, "TP"), "1");
    EXPECT_EQ(vr.at({"c", "a", "none", "all"}, "FN"), "1");
    // The 11-base insertion: a large insertion, outside the histogram.
    EXPECT_EQ(report.at("IndelSummary").at({"dbsnp", "a", "none", "all"}, "n_large_insertions"), "1");
    const Table& hist = report.at("IndelLengthHistogram");
    EXPECT_EQ(hist.at({"dbsnp", "a", "none", "all"}, "Length", 2), "-8");
    EXPECT_EQ(hist.at({"dbsnp", "a", "none", "all"}, "Freq", 7), "1.00"); // the 3-base deletion
    EXPECT_EQ(hist.at({"dbsnp", "b", "none", "all"}, "Freq"), "(no row)");
    EXPECT_EQ(hist.rows.size() % 20, 0u);
    // --known makes c a track of known sites: a's records at 100 and 200
    // have a record of c.
    ASSERT_EQ(evaluate({"-d", d, "--name", "c", "--comp", c, "--known", "c", "--name", "a", "--eval", a}, path("k.txt"))
                  .status,
              0);
    const Table known = readReport(path("k.txt")).at("CompOverlap");
    EXPECT_EQ(known.at({"c", "a", "none", "known"}, "nEvalVariants"), "2");
    EXPECT_EQ(known.at({"dbsnp", "a", "none", "known"}, "nEvalVariants"), "1");
    // The file ends with the empty line after the last table.
    const std::string text = testutil::slurp(path("m.txt"));
    EXPECT_EQ(text.rfind("#:GATKReport.v1.1:8\n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

TEST_F(VariantEvaluatorTest, GenotypeClassesPerSample)
{
    // Four samples: a haploid call (no diploid genotype: a carrier of no
    // class), no calls, hom refs, hets (phased too, and 1/2), hom vars; DP
    // in FORMAT of the first record only.  Each record counts in two strata,
    // so a fault in what is read once per record shows in both.
    const std::string calls = testutil::bgzipVcf(
        tmp_, "gt.vcf",
        header("\tFORMAT\tS1\tS2\tS3\tS4") + "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT:DP\t1:5\t./.:3\t0/0:4\t1/1:7\n"
                                             "chr1\t200\t.\tC\tT\t50\tPASS\t.\tGT\t0/1\t0|1\t0/0\t./.\n"
                                             "chr1\t300\t.\tG\tA,C\t50\tPASS\t.\tGT\t1/2\t0/0\t2/2\t./.\n"
                                             "chr1\t400\t.\tT\tC\t50\tPASS\t.\tGT\t0/1\t0/0\t0/0\t0/0\n"
                                             "chr1\t500\t.\tG\tA\t50\tPASS\t.\tGT\t0/0\t./.\t0/0\t0/0\n");
    const std::string db =
        testutil::bgzipVcf(tmp_, "gtdb.vcf", header("") + "chr1\t100\t.\tA\tG\t.\t.\t.\nchr1\t500\t.\tG\tA\t.\t.\t.\n");
    const testutil::SpawnResult r = evaluate({"--eval", calls, "-d", db}, path("g.txt"));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto report = readReport(path("g.txt"));
    const std::vector<std::string> all{"dbsnp", "eval", "none", "all"};
    const Table& cv = report.at("CountVariants");
    const std::map<std::string, std::string> counts{{"nCalledLoci", "5"}, {"nSNPs", "5"},   {"nNoCalls", "4"},
                                                    {"nHomRef", "9"},     {"nHomVar", "2"}, {"nHets", "4"},
                                                    {"nSingletons", "1"}};
    for (const auto& [column, value] : counts) EXPECT_EQ(cv.at(all, column), value) << column;
    EXPECT_EQ(cv.at({"dbsnp", "eval", "none", "known"}, "nHomRef"), "4");
    const Table& is = report.at("IndelSummary");
    EXPECT_EQ(is.at(all, "n_SNPs"), "6"); // one per ALT
    EXPECT_EQ(is.at(all, "n_singleton_SNPs"), "1");
    EXPECT_EQ(is.at(all, "SNP_het_to_hom_ratio"), "2.00"); // 4 hets, 2 hom vars
    // Carriers per sample: S1 4 (the haploid one among them), S2 1, S3 1,
    // S4 1; DP only at 100 (S1, S4); Ti/Tv of the biallelic SNPs per
    // sample: 3/0, 1/0, 0/0, 1/0.
    const Table& vs = report.at("VariantSummary");
    EXPECT_EQ(vs.at(all, "nSamples"), "4");
    EXPECT_EQ(vs.at(all, "nSNPsPerSample"), "1"); // 7 / 4
    EXPECT_EQ(vs.at(all, "SNPDPPerSample"), "0.5");
    EXPECT_EQ(vs.at(all, "TiTvRatioPerSample"), "1.25");
    EXPECT_EQ(vs.at(all, "SNPNoveltyRate"), "60.00");
    // The eval record at 100 is polymorphic, the one at 500 monomorphic.
    const Table& vr = report.at("ValidationReport");
    EXPECT_EQ(vr.at(all, "CompPolyEvalPoly"), "1");
    EXPECT_EQ(vr.at(all, "CompPolyEvalMono"), "1");
}

TEST_F(VariantEvaluatorTest, WithoutComparisonTrack)
{
    // No comp track: the eval records are counted under CompRod "none", all novel.
    const std::string sites = testutil::bgzipVcf(
        tmp_, "sites.vcf", header("") + "chr1\t100\t.\tA\tG\t50\tPASS\t.\nchr1\t200\t.\tA\tAT\t50\tPASS\t.\n");
    const testutil::SpawnResult r = evaluate({"--eval", sites}, path("n.txt"));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto report = readReport(path("n.txt"));
    EXPECT_EQ(report.size(), 8u);
    const Table& cv = report.at("CountVariants");
    EXPECT_EQ(cv.at({"none", "eval", "none", "all"}, "nSNPs"), "1");
    EXPECT_EQ(cv.at({"none", "eval", "none", "novel"}, "nInsertions"), "1");
    EXPECT_EQ(cv.at({"none", "eval", "none", "known"}, "nSNPs"), "(no row)");
    // Without sample columns the per-sample columns are 0, not a division by zero.
    const Table& vs = report.at("VariantSummary");
    EXPECT_EQ(vs.at({"none", "eval", "none", "all"}, "nSamples"), "0");
    EXPECT_EQ(vs.at({"none", "eval", "none", "all"}, "nSNPsPerSample"), "0");
    EXPECT_EQ(vs.at({"none", "eval", "none", "all"}, "SNPNoveltyRate"), "100.00");
    EXPECT_EQ(report.at("ValidationReport").rows.size(), 0u);
}

TEST_F(VariantEvaluatorTest, Errors)
{
    const std::string ref = dir_->file("ref.fa");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"-r", ref, "--algo", "VariantEvaluator", "-d", dbsnp_, path("o.txt")}, 1, "no evaluation track"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", calls_}, 1, "missing output file"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", calls_, path("o"), path("p")}, 1, "extra argument"},
        {{"--algo", "VariantEvaluator", "--eval", calls_, path("o.txt")}, 1, "Missing reference"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--bogus", path("o.txt")}, 1, "unknown option"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", path("none.vcf.gz"), path("o.txt")}, 1, "none.vcf.gz"},
        // An output whose folder is missing is refused before any work.
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", calls_, path("nodir/o.txt")},
         1,
         "VariantEvaluator: Failed to open file " + path("nodir/o.txt") + ": folder " + path("nodir") +
             " is missing (No such file or directory)"},
    };
    for (const Case& c : cases) {
        const testutil::SpawnResult r = testutil::runDriver(c.args);
        EXPECT_EQ(r.status, c.status) << c.message << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    if (testutil::fileExists("/dev/full")) {
        ASSERT_EQ(symlink("/dev/full", path("full.txt").c_str()), 0);
        const testutil::SpawnResult r = evaluate({"--eval", calls_}, path("full.txt"));
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("Failed to close file " + path("full.txt")), std::string::npos) << r.err;
    }
    // Not in the algo list, but usable.
    const testutil::SpawnResult help = testutil::runDriver({"--help", "algo"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err.find("VariantEvaluator"), std::string::npos);
    EXPECT_EQ(help.out.find("VariantEvaluator"), std::string::npos);
    EXPECT_TRUE(help.err.find("CollectVCMetrics") != std::string::npos ||
                help.out.find("CollectVCMetrics") != std::string::npos);
}

} // namespace
