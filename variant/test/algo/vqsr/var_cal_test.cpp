// VarCal through the driver on a synthetic call set whose true and false
// sites differ in their annotations: the recalibration VCF (read back by
// bcftools and tabix), the tranches file against a recount, the plot data,
// repeatability at any thread count, data collection rules, and the option,
// set-up and failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "support/vcf_fixture.h"

namespace {

// One synthetic site. writeVcf turns it into a VCF line with ID "." and QUAL 50, and `truth`
// decides whether SetUp also writes it to the truth and known resources.
struct Call {
    std::string chrom;
    int pos; // 1-based
    std::string ref, alt, filter, info;
    bool truth;
};

// One recalibration record: position, VQSLOD and its INFO flags.
struct Recal {
    // Parsed from one bcftools query line. The flags are true only when bcftools printed "1" for
    // them, and `culprit` is the INFO text as printed.
    double lod;
    bool positive, negative;
    std::string culprit;
};

// SetUp writes a random reference and three bgzipped, indexed VCFs into tmp_. Each test then
// builds a command with baseArgs, runs it with run, and reads the output back with readRecal or
// bcftools. A test that rewrites calls.vcf or truth.vcf changes the inputs of every later run in
// that test.
class VarCalTest : public testutil::TempDirTest {
protected:
    void SetUp() override
    {
        // All four tools are needed: bgzip and tabix in writeVcf, bcftools in readRecal, and
        // samtools presumably for the reference index.
        if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix") || !testutil::haveTool("bcftools") ||
            !testutil::haveTool("samtools"))
            GTEST_SKIP() << "bgzip, tabix, bcftools or samtools missing";
        // A fixed seed gives the same reference, sites and annotations on every run. Each site
        // takes a varying number of draws, so changing or reordering any draw changes every site
        // after it.
        std::mt19937 rng(11);
        refs = testutil::writeRandomReference(tmp_, {{"chr1", 200000}, {"chr2", 100000}}, rng);
        // writeRandomReference may fail an assertion; stop before building calls from a partial
        // reference.
        if (HasFailure()) return;
        const char* acgt = "ACGT";

        std::normal_distribution<double> z(0, 1);
        std::uniform_real_distribution<double> u(0, 1);
        // refs is a std::map, so chr1 comes before chr2, matching the contig order in the header
        // that tabix and bcftools read.
        for (const auto& [name, seq] : refs) {
            // The std::set gives distinct positions in ascending order, as an indexed VCF needs.
            // Positions stop 10 short of the end, so a 3-base deletion stays inside the sequence:
            // on chr2 (100000), the largest pos is 99990 and its REF covers 99990 to 99992.
            const int n = name == "chr1" ? 2000 : 1000;
            std::set<int> used;
            while (static_cast<int>(used.size()) < n) used.insert(1 + static_cast<int>(rng() % (seq.size() - 10)));
            for (int pos : used) {
                Call c;
                c.chrom = name;
                c.pos = pos;
                // About 70% of the sites are true; the rest are false calls that the model must
                // push down.
                c.truth = u(rng) < 0.7;
                c.ref = seq.substr(static_cast<size_t>(pos - 1), 1);
                const double kind = u(rng);
                // About 8% are 2-base deletions: REF is three bases and ALT keeps only the first,
                // so REF and ALT differ in length.
                if (kind < 0.08) {
                    c.ref = seq.substr(static_cast<size_t>(pos - 1), 3); // a deletion
                    c.alt = c.ref.substr(0, 1);
                } else {
                    char a;
                    do a = acgt[rng() % 4];
                    while (a == c.ref[0]);
                    c.alt = std::string(1, a);
                }
                // About 5% get LowQual. The rest are split about evenly between PASS and ".",
                // which VarCal treats as passing unless --ignore_input_filters says otherwise.
                c.filter = u(rng) < 0.05 ? "LowQual" : (u(rng) < 0.5 ? "PASS" : ".");
                // True and false sites are drawn from different distributions. QD has a mean of 20
                // against 8, FS is near 0 against about 10, and MQ is near 60 against 45. This
                // separation is what the ranking checks in ScoresTranchesPlotAndRepeatability rely
                // on.
                const double qd = c.truth ? 20 + 4 * z(rng) : 8 + 4 * z(rng);
                double fs = c.truth ? std::fabs(2 * z(rng)) : std::fabs(10 + 6 * z(rng));
                // Exact zeros in FS for 30% of true sites give the model a repeated value to
                // handle.
                if (c.truth && u(rng) < 0.3) fs = 0;
                const double mq = c.truth ? std::min(60.0, 59.5 + z(rng)) : 45 + 8 * z(rng);
                char info[160];
                // About 3% of sites lack FS, which exercises the path for a missing annotation.
                if (u(rng) < 0.03) // FS missing
                    std::snprintf(info, sizeof info, "DP=30;QD=%.2f;MQ=%.2f", qd, mq);
                else
                    std::snprintf(info, sizeof info, "DP=30;QD=%.2f;FS=%.3f;MQ=%.2f", qd, fs, mq);
                c.info = info;
                calls.push_back(c);
            }
        }
        writeVcf("calls.vcf", calls, [](const Call&) { return true; });
        // The truth resource holds every true call, deletions included.
        writeVcf("truth.vcf", calls, [](const Call& c) { return c.truth; });
        int k = 0;
        // k is only incremented for true calls, because && short-circuits. So known.vcf holds
        // every second true call.
        writeVcf("known.vcf", calls, [&k](const Call& c) { return c.truth && (k++ % 2) == 0; });
    }

    // The header declares both contigs and the four INFO fields used. Records are written in list
    // order, so list must already be sorted by chrom and pos for tabix to accept it. An ASSERT
    // here returns only from writeVcf, not from the calling test.
    template <class Keep>
    void writeVcf(const std::string& name, const std::vector<Call>& list, Keep keep)
    {
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=200000>\n##contig=<ID=chr2,length=100000>\n"
                           "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n"
                           "##INFO=<ID=QD,Number=1,Type=Float,Description=\"q\">\n"
                           "##INFO=<ID=FS,Number=1,Type=Float,Description=\"f\">\n"
                           "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"m\">\n"
                           "##FILTER=<ID=LowQual,Description=\"l\">\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        for (const Call& c : list)
            if (keep(c))
                text += c.chrom + "\t" + std::to_string(c.pos) + "\t.\t" + c.ref + "\t" + c.alt + "\t50\t" + c.filter +
                        "\t" + c.info + "\n";
        tmp_.write(name, text);
        // bgzip -f and tabix -f overwrite an earlier .gz and index, which is how tests replace
        // calls.vcf or truth.vcf after SetUp.
        ASSERT_EQ(testutil::run("bgzip -f " + path(name) + " && tabix -f -p vcf " + path(name) + ".gz"), 0);
    }

    // The output VCF is the last argument, and run relies on that. No --var_type is given, and the
    // tests expect only SNP records and SNP tranche names from this command. The truth resource
    // trains with prior 15, while the known resource only marks sites as known.
    std::vector<std::string> baseArgs(const std::string& out, int threads)
    {
        return {"-r",
                path("ref.fa"),
                "-t",
                std::to_string(threads),
                "--algo",
                "VarCal",
                "--vcf",
                path("calls.vcf.gz"),
                "--resource",
                path("truth.vcf.gz"),
                "--resource_param",
                "truth,known=false,training=true,truth=true,prior=15",
                "--resource",
                path("known.vcf.gz"),
                "--resource_param",
                "dbsnp,known=true,training=false,truth=false,prior=2",
                "--annotation",
                "QD",
                "--annotation",
                "FS",
                "--annotation",
                "MQ",
                "--tranches_file",
                path(out + ".tranches"),
                path(out + ".vcf.gz")};
    }

    testutil::SpawnResult run(std::vector<std::string> args, const std::vector<std::string>& extra = {})
    {
        // Extras go before the output path, since VarCal rejects any argument after it. For
        // example, baseArgs("a", 1) with {"--partsize", "400"} ends with "a.tranches",
        // "--partsize", "400", "a.vcf.gz".
        args.insert(args.end() - 1, extra.begin(), extra.end());
        return testutil::runDriver(args);
    }

    // chrom:pos -> record of a recalibration VCF, through bcftools.
    std::map<std::string, Recal> readRecal(const std::string& file)
    {
        std::map<std::string, Recal> out;
        const std::string text =
            testutil::output("bcftools query -f '%CHROM:%POS\\t%INFO/VQSLOD\\t%INFO/POSITIVE_TRAIN_SITE\\t"
                             "%INFO/NEGATIVE_TRAIN_SITE\\t%INFO/culprit\\n' " +
                             file);
        // Records are keyed by chrom:pos, so a later record at the same position replaces an
        // earlier one. The generated calls never share a position.
        for (const std::string& line : testutil::lines(text)) {
            const auto f = testutil::split(line, '\t');
            // Fields follow the query format in order: key, VQSLOD, the two training flags, then
            // culprit.
            out[f[0]] = {std::stod(f[1]), f[2] == "1", f[3] == "1", f[4]};
        }
        return out;
    }

    // Every line but the command-line header line (its date and thread
    // count differ between runs).
    static std::string withoutCommandLine(const std::string& text)
    {
        std::string out;
        for (const std::string& l : testutil::lines(text))
            if (l.rfind("##RavelithCommandLine.", 0) != 0) out += l + "\n";
        return out;
    }

    // Chromosome name to sequence, as returned by writeRandomReference.
    std::map<std::string, std::string> refs;
    // Every generated site, sorted by chromosome then position; tests copy and edit it to write
    // new inputs.
    std::vector<Call> calls;
};

} // namespace

TEST_F(VarCalTest, ScoresTranchesPlotAndRepeatability)
{
    // With --partsize 400 the roughly 3000 records are processed in several parts. With
    // --plot_simu_steps 10, each simulated plot grid has 11 points per axis.
    const auto one = run(baseArgs("a", 1), {"--partsize", "400", "--plot_file", path("a.plot"), "--plot_simu_steps",
                                            "10", "--plot_sample_size", "200"});
    ASSERT_EQ(one.status, 0) << one.err;
    // The log shows the Gaussian count in use; 8 is the SNP default, against 4 for INDEL in
    // CollectionRules.
    EXPECT_NE(one.err.find("maxGaussians = 8"), std::string::npos);
    EXPECT_NE(one.err.find("positive training data size"), std::string::npos);

    // The expected sites: SNPs passing the FILTER test.
    std::map<std::string, const Call*> expected;
    // Only SNPs without LowQual are scored. Both PASS and "." pass, and the deletions are left out
    // by the default variant type.
    for (const Call& c : calls)
        if (c.alt.size() == 1 && c.ref.size() == 1 && c.filter != "LowQual")
            expected[c.chrom + ":" + std::to_string(c.pos)] = &c;
    const auto recal = readRecal(path("a.vcf.gz"));
    ASSERT_EQ(recal.size(), expected.size());
    for (const auto& [key, r] : recal) {
        ASSERT_EQ(expected.count(key), 1u) << key;
        // Every true SNP is in the training resource, so POSITIVE_TRAIN_SITE must match truth
        // exactly.
        EXPECT_EQ(r.positive, expected[key]->truth) << key;
        EXPECT_TRUE(r.culprit == "QD" || r.culprit == "FS" || r.culprit == "MQ") << r.culprit;
    }
    // The index answers region queries.
    int onChr2 = 0;
    // The chr2 records counted here must be exactly the lines a tabix region query for chr2
    // returns.
    for (const auto& [key, r] : recal) onChr2 += key.rfind("chr2:", 0) == 0 ? 1 : 0;
    EXPECT_EQ(testutil::lines(testutil::output("tabix " + path("a.vcf.gz") + " chr2")).size(),
              static_cast<size_t>(onChr2));
    const std::string head = testutil::output("bcftools view -h " + path("a.vcf.gz"));
    EXPECT_NE(head.find("##contig=<ID=chr1,length=200000,assembly=hg19>"), std::string::npos);
    EXPECT_NE(head.find("##reference=file://" + path("ref.fa")), std::string::npos);

    // True sites score above false ones: pairwise order nearly always right,
    // and the 99% tranche removes most false sites.
    std::vector<double> good, bad;
    // Scores are split by the truth flag of each site.
    for (const auto& [key, r] : recal) (expected[key]->truth ? good : bad).push_back(r.lod);
    size_t right = 0;
    for (double g : good)
        for (double b : bad) right += g > b ? 1 : 0;
    // The share of (true, false) pairs ranked in the right order is the area under the ROC curve.
    // It must exceed 0.97.
    EXPECT_GT(static_cast<double>(right) / (good.size() * bad.size()), 0.97);
    int negatives = 0;
    // At least one site must be chosen as negative training data.
    for (const auto& [key, r] : recal) negatives += r.negative ? 1 : 0;
    EXPECT_GT(negatives, 0);

    // The tranches agree with a recount from the recalibration VCF.
    const auto lines = testutil::lines(testutil::slurp(path("a.tranches")));
    // Three leading lines come first, then one line per default level (90, 99, 99.9, 100), lowest
    // level first.
    ASSERT_EQ(lines.size(), 7u);
    const char* levels[] = {"90.00", "99.00", "99.90", "100.00"};
    for (int i = 0; i < 4; ++i) {
        // Of the 11 comma fields, the test reads field 0 (level), 5 (minimum VQSLOD), 6 (filter
        // name), 8 (truth sites) and 9 (truth sites kept).
        const auto f = testutil::split(lines[3 + i], ',');
        ASSERT_EQ(f.size(), 11u);
        EXPECT_EQ(f[0], levels[i]);
        const double minLod = std::stod(f[5]);
        int accessible = 0, calls = 0, falseKept = 0;
        for (const auto& [key, r] : recal) {
            const bool truth = expected[key]->truth;
            char lod[32];
            // The score is rounded to four decimals before comparing, the same precision the
            // threshold is checked at. For example, 1.23456 becomes 1.2346 and is kept against a
            // threshold of 1.2346.
            std::snprintf(lod, sizeof lod, "%.4f", r.lod);
            const bool above = std::stod(lod) >= minLod;
            accessible += truth ? 1 : 0;
            calls += truth && above ? 1 : 0;
            falseKept += !truth && above ? 1 : 0;
        }
        EXPECT_EQ(std::stoi(f[8]), accessible);
        EXPECT_EQ(std::stoi(f[9]), calls);
        // The threshold keeps the largest number of truth sites that is at
        // most the level's share: within one site of it.
        EXPECT_LE(calls, std::stod(f[0]) / 100 * accessible + 1e-9) << lines[3 + i];
        EXPECT_GT(calls + 1, std::stod(f[0]) / 100 * accessible) << lines[3 + i];
        // The 99% tranche must drop at least half of the false sites.
        if (i == 1) {
            EXPECT_LT(falseKept, static_cast<int>(bad.size()) / 2);
        }
        // Each filter name spans from the previous level to this one, starting at 0.00. For
        // example, the third line is VQSRTrancheSNP99.00to99.90.
        EXPECT_EQ(f[6], std::string("VQSRTrancheSNP") + (i == 0 ? "0.00" : levels[i - 1]) + "to" + levels[i]);
    }

    // Plot data: three pairs of annotations, each a data and an 11 x 11 grid
    // section, in the reordered annotation names.
    const auto plot = testutil::lines(testutil::slurp(path("a.plot")));
    std::vector<std::string> headings;
    int gridRows = 0;
    bool inGrid = false;
    for (const std::string& l : plot) {
        // A heading line starts each section. The grid sections are the ones whose heading
        // contains _simu_, and their column header line contains "lod" and is skipped.
        if (l[0] == '#') {
            headings.push_back(l);
            inGrid = l.find("_simu_") != std::string::npos;
        } else if (inGrid && l.find("lod") == std::string::npos) {
            ++gridRows;
            const double lod = std::stod(testutil::split(l, ',')[2]);
            // The third column of every grid point must stay within ±4.
            EXPECT_LE(std::fabs(lod), 4.0);
        }
    }
    // Three annotations give the pairs (0,1), (0,2) and (1,2), each with a data section followed
    // by a grid section.
    const std::vector<std::string> want = {"#SNP_vqsr_data_0_1", "#SNP_vqsr_simu_0_1", "#SNP_vqsr_data_0_2",
                                           "#SNP_vqsr_simu_0_2", "#SNP_vqsr_data_1_2", "#SNP_vqsr_simu_1_2"};
    EXPECT_EQ(headings, want);
    // Three grids of 11 × 11 points at 10 steps.
    EXPECT_EQ(gridRows, 3 * 121);

    // Same seed at eight threads: the same files.
    const auto eight = run(baseArgs("b", 8), {"--partsize", "400", "--plot_file", path("b.plot"), "--plot_simu_steps",
                                              "10", "--plot_sample_size", "200"});
    ASSERT_EQ(eight.status, 0) << eight.err;
    EXPECT_EQ(withoutCommandLine(testutil::output("bgzip -dc " + path("a.vcf.gz"))),
              withoutCommandLine(testutil::output("bgzip -dc " + path("b.vcf.gz"))));
    EXPECT_EQ(testutil::slurp(path("a.tranches")), testutil::slurp(path("b.tranches")));
    EXPECT_EQ(testutil::slurp(path("a.plot")), testutil::slurp(path("b.plot")));
    // Another seed: another model.
    const auto other = run(baseArgs("c", 2), {"--partsize", "400", "--srand", "5"});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_NE(withoutCommandLine(testutil::output("bgzip -dc " + path("a.vcf.gz"))),
              withoutCommandLine(testutil::output("bgzip -dc " + path("c.vcf.gz"))));
}

TEST_F(VarCalTest, CollectionRules)
{
    // BOTH with LowQual ignored: every record; a truth SNP record at an
    // indel's position does not make it a training site.
    std::vector<Call> withSnpAtIndel;
    // Each deletion is replaced in the new truth set by a SNP at the same position, with an ALT
    // that differs from the first REF base. The result keeps the sorted order of calls, and the
    // truth set holds no indel at all.
    std::set<std::string> indelKeys;
    for (const Call& c : calls) {
        if (c.ref.size() == 3) {
            indelKeys.insert(c.chrom + ":" + std::to_string(c.pos));
            Call snp = c;
            snp.ref = c.ref.substr(0, 1);
            snp.alt = c.ref[0] == 'A' ? "C" : "A";
            withSnpAtIndel.push_back(snp);
        } else if (c.truth) {
            withSnpAtIndel.push_back(c);
        }
    }
    // This overwrites truth.vcf.gz, which baseArgs still points to.
    writeVcf("truth.vcf", withSnpAtIndel, [](const Call&) { return true; });
    // The lower-case "both" is accepted. Ignoring "." and LowQual lets every record through, so
    // the output must hold all the calls.
    const auto r = run(baseArgs("d", 3), {"--var_type", "both", "--ignore_input_filters", ".,LowQual"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto recal = readRecal(path("d.vcf.gz"));
    EXPECT_EQ(recal.size(), calls.size());
    // This guard keeps the loop below from passing vacuously when no deletion was drawn.
    ASSERT_FALSE(indelKeys.empty());
    for (const std::string& k : indelKeys) {
        ASSERT_EQ(recal.count(k), 1u) << k;
        EXPECT_FALSE(recal.at(k).positive) << k;
    }
    // The MQ transform: values above max_mq (62) become missing (with a
    // warning), the others logit values, named logit_MQ in the plot data.
    const auto mq = run(baseArgs("m", 2), {"--max_mq", "62", "--plot_file", path("m.plot"), "--plot_simu_steps", "4"});
    ASSERT_EQ(mq.status, 0) << mq.err;
    EXPECT_NE(mq.err.find(", bigger than --max_mq 62.000000"), std::string::npos) << mq.err;
    const std::string plot = testutil::slurp(path("m.plot"));
    EXPECT_NE(plot.find("logit_MQ"), std::string::npos);
    int mqColumn = -1;
    for (const std::string& l : testutil::lines(plot)) {
        const auto f = testutil::split(l, ',');
        if (l[0] == '#') continue;
        // A five-field line whose third field is "outcome" is a column header. It records which of
        // the first two columns is logit_MQ, or -1 for neither, and the data rows that follow are
        // checked against that column.
        if (f.size() == 5 && f[2] == "outcome") {
            mqColumn = f[0] == "logit_MQ" ? 0 : f[1] == "logit_MQ" ? 1 : -1;
        } else if (f.size() == 5 && mqColumn >= 0) {
            const double v = std::stod(f[static_cast<size_t>(mqColumn)]);
            // Values must lie within the log of 62.01/0.01, about 8.73, on either side of zero,
            // with 0.5 of slack.
            EXPECT_LT(v, std::log(62.01 / 0.01) + 0.5) << l;
            EXPECT_GT(v, std::log(0.01 / 62.01) - 0.5) << l;
        }
    }
    // INDEL: only the deletions, four Gaussians by default.
    const auto i = run(baseArgs("e", 2), {"--var_type", "INDEL", "--annotation", "DP", "--min_training_variants", "5"});
    // With no indel training site the annotations have no training data.
    EXPECT_EQ(i.status, 255) << i.err;
    EXPECT_NE(i.err.find("maxGaussians = 4"), std::string::npos);
    EXPECT_NE(i.err.find("There is no training data for annotation"), std::string::npos) << i.err;
    EXPECT_NE(i.err.find("for var_type INDEL"), std::string::npos) << i.err;
}

TEST_F(VarCalTest, EmptyInputAndFailures)
{
    // No record: a header-only recalibration VCF and tranches file.
    writeVcf("calls.vcf", calls, [](const Call&) { return false; });
    // With calls.vcf reduced to its header, the run still succeeds and writes empty outputs.
    const auto empty = run(baseArgs("f", 2));
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_NE(empty.err.find("could not find training data. Skip the recalibration."), std::string::npos);
    EXPECT_EQ(testutil::output("bcftools view -H " + path("f.vcf.gz")), "");
    EXPECT_NE(testutil::output("bcftools view -h " + path("f.vcf.gz"))
                  .find("##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">"),
              std::string::npos);
    // Only the three leading lines, with no tranche line.
    EXPECT_EQ(testutil::lines(testutil::slurp(path("f.tranches"))).size(), 3u);

    // A site whose annotation is so large that no density is finite: the
    // models cannot score it; the run fails and writes nothing.
    std::vector<Call> withHuge = calls;
    for (Call& c : withHuge)
        if (!c.truth && c.ref.size() == 1 && c.filter != "LowQual") {
            c.info = "DP=30;QD=1e300;FS=1;MQ=40";
            break;
        }
    writeVcf("calls.vcf", withHuge, [](const Call&) { return true; });
    const auto failed = run(baseArgs("g", 2));
    EXPECT_NE(failed.status, 0);
    EXPECT_NE(failed.err.find("VarCal failed"), std::string::npos) << failed.err;
    // Neither output may exist after the failure.
    EXPECT_FALSE(testutil::fileExists(path("g.vcf.gz")));
    EXPECT_FALSE(testutil::fileExists(path("g.tranches")));

    // A constant annotation at the training sites.
    std::vector<Call> constant = calls;
    // Every site gets SOR=1.5, so its training values have zero spread and the run stops with 255.
    for (Call& c : constant) c.info += ";SOR=1.5";
    writeVcf("calls.vcf", constant, [](const Call&) { return true; });
    const auto flat = run(baseArgs("h", 2), {"--annotation", "SOR"});
    EXPECT_EQ(flat.status, 255);
    EXPECT_NE(flat.err.find("Training data is constant for annotation SOR for var_type SNP"), std::string::npos)
        << flat.err;
}

TEST_F(VarCalTest, OptionAndSetUpErrors)
{
    const std::string vcf = path("calls.vcf.gz"), res = path("truth.vcf.gz");
    // The base command has no output path and no -t. Index 9 holds the resource parameter text,
    // which badParam edits below.
    const std::vector<std::string> base = {"-r",
                                           path("ref.fa"),
                                           "--algo",
                                           "VarCal",
                                           "--vcf",
                                           vcf,
                                           "--resource",
                                           res,
                                           "--resource_param",
                                           "t,training=true",
                                           "--annotation",
                                           "QD",
                                           "--tranches_file",
                                           path("x.tranches")};
    // Each case appends extra arguments and must exit with 1 and print its message.
    const struct {
        std::vector<std::string> extra;
        std::string message;
    } cases[] = {
        {{}, "VarCal: missing output file"},
        {{"o.vcf", "p.vcf"}, "VarCal: extra argument after output"},
        {{"--var_type", "mixed", "o.vcf"}, "VarCal: Invalid var_type value mixed"},
        {{"--max_gaussians", "0", "o.vcf"}, "VarCal: max_gaussians val 0 is not an integer >= 1"},
        {{"--partsize", "x", "o.vcf"}, "VarCal: Invalid partsize value x"},
        {{"--tranche", "100.5", "o.vcf"}, "VarCal: tranche val 100.5 is out of range [0.000000, 100.000000]"},
        {{"--max_mq", "-1", "o.vcf"}, "VarCal: max_mq val -1 is not a double >= 0.000000"},
        {{"--kmeans_iter", "99999999999", "o.vcf"}, "VarCal: kmeans_iter val 99999999999 is out of range"},
        {{"--iter_for_marginal", "0", "o.vcf"}, "VarCal: iter_for_marginal val 0 is not an integer >= 1"},
        {{"--max_iter", "0", "o.vcf"}, "VarCal: max_iter val 0 is not an integer >= 1"},
        {{"--plot_simu_steps", "0", "o.vcf"}, "VarCal: plot_simu_steps val 0 is not an integer in [1, 1000]"},
        {{"--plot_simu_steps", "100000", "o.vcf"}, "VarCal: plot_simu_steps val 100000 is not an integer in [1, 1000]"},
        {{"--annotation", "QD", "o.vcf"}, "VarCal: --annotation QD duplicated"},
        {{"--resource", res, "--resource", res, "o.vcf"}, "VarCal: --resource_param need follow --resource"},
        {{"--resource", res, "o.vcf"}, "VarCal: --resource_param need follow --resource"},
        {{"--annotation", "FS", "--annotation", "MQ", "--prior_counts", "3", "o.vcf"},
         "VarCal: prior_counts 3 must be bigger than number of annotations 3"},
        {{"--bogus", "o.vcf"}, "VarCal: unknown option"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = testutil::runDriver(args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // prior_counts 3.5 with three annotations passes the check (the run
    // then goes ahead).
    std::vector<std::string> ok = base;
    ok.insert(ok.end(), {"--annotation", "FS", "--annotation", "MQ", "--prior_counts", "3.5", path("ok.vcf")});
    // prior_counts must be strictly greater than the annotation count, so 3.5 with three
    // annotations is accepted.
    EXPECT_EQ(testutil::runDriver(ok).status, 0);

    // Without the tranches file, and a sharded run.
    auto noTranches = base;
    // Dropping the last two elements removes --tranches_file and its path.
    noTranches.resize(noTranches.size() - 2);
    noTranches.push_back("o.vcf");
    auto r = testutil::runDriver(noTranches);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("VarCal: missing option --tranches_file"), std::string::npos) << r.err;
    auto sharded = base;
    // --shard is a driver option, so it goes before --algo.
    sharded.insert(sharded.begin(), {"--shard", "chr1:1-100000"});
    sharded.push_back(path("s.vcf"));
    r = testutil::runDriver(sharded);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Algo VarCal does not support sharded traversal mode"), std::string::npos) << r.err;

    // A resource parameter text without a comma: an option error, found at
    // init.
    auto badParam = base;
    badParam[9] = "truth";
    badParam.push_back(path("i.vcf"));
    r = testutil::runDriver(badParam);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to parse training data source truth"), std::string::npos) << r.err;
    badParam[9] = "t,training=maybe";
    r = testutil::runDriver(badParam);
    // A parameter value that fails to parse is reported when the run starts, with status 255
    // rather than the option error status 1.
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("resource_param: Invalid training value maybe"), std::string::npos) << r.err;

    // Help mode checks nothing.
    r = testutil::runDriver({"-h", "--algo", "VarCal"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("--tranches_file"), std::string::npos) << r.err;
}
