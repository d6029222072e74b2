// Panel-of-normals creation through the driver, on simulated normal samples
// of a capture panel (simulate_normals.sh, made once per build tree): the
// file h5dump sees, the panel our reader gets back (h5diff finds it written
// again unchanged), target factors against the counts, and tangent
// normalisation of a ninth normal against the panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "algo/cnv/order_stats.h"
#include "algo/cnv/pon_file.h"
#include "algo/cnv/read_count_table.h"
#include "algo/cnv/tangent_normalization.h"
#include "support/test_util.h"

namespace {

const std::string kHere = std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/cnv/";

class CnvPanel : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        missing = testutil::missingTools({"samtools", "python3"});
        if (!missing.empty()) return;
        sim = new testutil::TempDir("rv_cnv_pon");
        // The simulation is shared; the runs write their files beside a copy.
        ready = testutil::copySharedData(
            "cnv_normals_9x148_v1",
            [](const std::string& dir) {
                return testutil::run(kHere + "simulate_normals.sh " + testutil::shellQuote(dir) + " >/dev/null 2>&1") ==
                       0;
            },
            sim->path);
        if (!ready) {
            failure = "the simulated normals (simulate_normals.sh) could not be made";
            return;
        }
        // The panel of the eight normals, with the debug files.
        created = new testutil::SpawnResult(run("-r ref.fa -i normals.bam --algo CNV --target targets.bed --debug 1 "
                                                "--create_pon pon.h5"));
    }
    static void TearDownTestSuite()
    {
        delete created;
        delete sim;
        created = nullptr;
        sim = nullptr;
    }
    void SetUp() override { testutil::requireSetup(missing, failure); }

    // The driver run in the simulation's directory.
    static testutil::SpawnResult run(const std::string& args)
    {
        return testutil::spawnProgram(
            "/bin/sh",
            {"sh", "-c", "cd " + testutil::shellQuote(sim->path) + " && " + RAVELITH_DRIVER + " -t 2 " + args});
    }
    static std::string file(const std::string& name) { return sim->file(name); }

    static testutil::TempDir* sim;
    static bool ready;
    static std::string missing, failure;
    static testutil::SpawnResult* created;
};
std::string CnvPanel::missing, CnvPanel::failure;

testutil::TempDir* CnvPanel::sim = nullptr;
bool CnvPanel::ready = false;
testutil::SpawnResult* CnvPanel::created = nullptr;

double sd(const std::vector<double>& v) { return standardDeviation(v.data(), static_cast<int32_t>(v.size())); }

TEST_F(CnvPanel, FileOfEightNormalsReadsBack)
{
    ASSERT_EQ(created->status, 0) << created->err;
    EXPECT_NE(created->err.find("Starting QC with 8 eigen-samples.\n"), std::string::npos) << created->err;
    EXPECT_NE(created->err.find("Saving panel of normals to pon.h5.\n"), std::string::npos) << created->err;

    if (testutil::haveTool("h5dump")) {
        const std::string tree = testutil::output("h5dump -n " + file("pon.h5"));
        for (const char* d :
             {"/version/values", "/num_target_cols/values", "/targets/block0_values", "/raw_targets/block0_values",
              "/raw_targets/index", "/log_normals_targets/block0_values", "/target_factors/values",
              "/target_factors/index", "/target_variances/block0_values", "/fnt_control_matrix/block0_values",
              "/fnt_control_matrix/axis0", "/log_normals/block0_values", "/log_normals/block0_items",
              "/log_normals_pinv/block0_values", "/reduced_pon/block0_values", "/reduced_pon/axis1",
              "/reduced_pon_pinv/block0_values", "/log_normals_singular_values/block0_values"})
            EXPECT_NE(tree.find(std::string(" dataset    ") + d + "\n"), std::string::npos) << d << "\n" << tree;
        const std::string samples = testutil::output("h5dump -d /log_normals/block0_items " + file("pon.h5"));
        EXPECT_NE(samples.find("\"N1\", \"N2\", \"N3\", \"N4\", \"N5\", \"N6\", \"N7\", \"N8\""), std::string::npos)
            << samples;
    }

    PanelOfNormals panel(file("pon.h5"));
    EXPECT_EQ(panel.numSamples, 8);
    EXPECT_EQ(panel.numSingularValues, 8);
    EXPECT_GE(panel.numEigenSamples, 2);
    EXPECT_EQ(panel.logNormals->cols, 8);
    EXPECT_EQ(panel.fntControlMatrix->cols, 8);
    EXPECT_EQ(panel.numTargets, panel.logNormals->rows);
    // The low-median filter keeps three quarters of the 148 targets.
    EXPECT_EQ(panel.fntControlMatrix->rows, 111);
    ASSERT_EQ(panel.rawTargets.size(), 148u);
    EXPECT_EQ(panel.rawTargets[0]->name, "E0");
    EXPECT_EQ(panel.rawTargets[0]->start, 750u); // padded by 250

    // Read back equal: written again from what our reader got, the file
    // holds the same datasets with the same values (h5diff compares every
    // element exactly), and the text dump of the panel read from the file
    // is the one the creating run wrote from memory.
    if (testutil::haveTool("h5diff")) {
        panel.save(file("again.h5"));
        int status = -1;
        const std::string diff =
            testutil::capture("h5diff -r " + file("pon.h5") + " " + file("again.h5") + " 2>&1", &status);
        EXPECT_EQ(status, 0) << diff;
        // One factor changed in the last digit is a difference to h5diff.
        panel.targetFactors[0] = std::nextafter(panel.targetFactors[0], 1.0);
        panel.save(file("changed.h5"));
        panel.targetFactors[0] = std::nextafter(panel.targetFactors[0], 0.0);
        EXPECT_EQ(testutil::run("h5diff -q " + file("pon.h5") + " " + file("changed.h5") + " >/dev/null 2>&1"), 1);
    }
    panel.writeText(file("back"));
    for (const char* part :
         {"_inverse.txt", "_reduced_counts.txt", "_reduced_counts_inverse.txt", "_singular.txt", "_targetVar.txt",
          "_targetFactor.txt", "_logNormTargetList.txt", "_rawTargetList.txt", "_targetList.txt"}) {
        const std::string written = testutil::slurp(file(std::string("pon.h5") + part));
        EXPECT_FALSE(written.empty()) << part;
        EXPECT_EQ(testutil::slurp(file(std::string("back") + part)), written) << part;
    }

    // The first pass's files of the debug run.
    for (const char* qc :
         {".QC.logNorm.txt", ".QC.norm.txt", ".QC.tn.tsv", ".QC_inverse.txt", ".QC_targetVar.txt", ".tn.tsv"})
        EXPECT_FALSE(testutil::slurp(file(std::string("pon.h5") + qc)).empty()) << qc;

    // Each target factor is the median over the samples of the target's
    // share of the sample's reads (to four digits).
    const auto counts = readTargetWeights(file("pon.h5.targetWeights"), false, TableValues::Counts);
    ASSERT_EQ(counts->cols, 8);
    std::vector<double> totals(8, 0.0);
    std::map<std::string, int32_t> rowOf;
    for (int32_t r = 0; r < counts->rows; ++r) {
        rowOf[counts->targets[r]->name] = r;
        for (int32_t c = 0; c < 8; ++c) totals[c] += counts->get(r, c);
    }
    for (size_t i = 0; i < panel.targetFactors.size(); ++i) {
        const int32_t r = rowOf.at(panel.fntControlMatrix->targets[i]->name);
        std::vector<double> shares;
        for (int32_t c = 0; c < 8; ++c) shares.push_back(counts->get(r, c) / totals[c]);
        EXPECT_NEAR(panel.targetFactors[i], medianOfCopy(shares.data(), 8), 1e-3 * panel.targetFactors[i]) << i;
    }
}

TEST_F(CnvPanel, TangentNormalisationOfANinthNormal)
{
    ASSERT_EQ(created->status, 0) << created->err;
    const auto r = run("-r ref.fa -i ninth.bam --algo CNV --target targets.bed --create_coverage ninth.tsv");
    ASSERT_EQ(r.status, 0) << r.err;
    const PanelOfNormals panel(file("pon.h5"));
    auto counts = readTargetWeights(file("ninth.tsv"), false, TableValues::Counts);
    ASSERT_EQ(counts->cols, 1);

    // The sample on the panel's targets, each divided by its factor.
    std::map<std::string, double> factor;
    for (size_t i = 0; i < panel.targetFactors.size(); ++i)
        factor.emplace(panel.fntControlMatrix->targets[i]->name, panel.targetFactors[i]);
    counts->selectRows(panel.logNormals->targets);
    for (int32_t i = 0; i < counts->rows; ++i)
        counts->set(i, 0, counts->get(i, 0) / factor.at(counts->targets[i]->name));
    const auto result = tangentNormalize(*counts, panel);
    // Plain median normalisation, worked out here: log2 of each divided
    // count, centred on the sample's median.
    std::vector<double> plain, tangent;
    for (int32_t i = 0; i < counts->rows; ++i) {
        plain.push_back(std::log2(counts->get(i, 0)));
        tangent.push_back(result->tangentNormals->get(i, 0));
    }
    const double centre = medianOfCopy(plain.data(), static_cast<int32_t>(plain.size()));
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] -= centre;
        // That is where the projection starts from.
        EXPECT_NEAR(result->preTangent->get(static_cast<int32_t>(i), 0), plain[i], 1e-9) << i;
    }
    // Median normalisation leaves the sample's own capture pattern (a
    // covariate effect of 0.3 and -0.2, about half a log2 unit); the panel
    // removes it, leaving mostly the counting noise of some 150 reads per
    // target (about 0.12).
    const double plainSd = sd(plain), tangentSd = sd(tangent);
    std::printf("log2 ratio SD of the ninth normal: median-normalised %.4f, tangent-normalised %.4f\n", plainSd,
                tangentSd);
    EXPECT_LT(tangentSd, 0.6 * plainSd);
    EXPECT_LT(tangentSd, 0.2);

    // The table names the sample.
    result->write(file("ninth"));
    EXPECT_EQ(testutil::lines(testutil::slurp(file("ninth.tn.tsv")))[0], "contig\tstart\tstop\tname\tN9");
}

TEST_F(CnvPanel, UnevenSampleLeftOutOfThePanel)
{
    // The eight normals and N1 again without reads on the first ten targets
    // of chr1: too many zeros keep it out of the log2 panel, so the first
    // pass's panel cannot explain it, and its first quarter of chr1 stands
    // far below the rest.  It is reported and left out of every matrix.
    std::string table;
    int dataLine = 0;
    for (const std::string& line : testutil::lines(testutil::slurp(file("pon.h5.targetWeights")))) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            table += line + "\n";
        } else if (line.rfind("contig", 0) == 0) {
            table += line + "\tGAP\n";
        } else {
            const std::vector<std::string> f = testutil::split(line, '\t');
            ASSERT_GE(f.size(), 5u) << line;
            table += line + "\t" + (dataLine++ < 10 ? "0" : f[4]) + "\n";
        }
    }
    testutil::writeFile(file("with_gap.tsv"), table);
    const auto r = run("-r ref.fa --algo CNV --coverage with_gap.tsv --create_pon gap.h5");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Sample #8 GAP is suspicious at contig chr1 with partial median -"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1 sample columns are removed.\n"), std::string::npos) << r.err;
    const PanelOfNormals panel(file("gap.h5"));
    const std::vector<std::string> normals = {"N1", "N2", "N3", "N4", "N5", "N6", "N7", "N8"};
    EXPECT_EQ(std::vector<std::string>(panel.fntControlMatrix->sampleNames.begin(),
                                       panel.fntControlMatrix->sampleNames.end()),
              normals);
    EXPECT_EQ(std::vector<std::string>(panel.logNormals->sampleNames.begin(), panel.logNormals->sampleNames.end()),
              normals);
    EXPECT_EQ(panel.fntControlMatrix->cols, 8);
}

TEST_F(CnvPanel, SamplesLeftOutAndLimits)
{
    // A table of the eight normals and a sample without reads: that sample
    // is left out with a warning.
    std::string table;
    for (const std::string& line : testutil::lines(testutil::slurp(file("pon.h5.targetWeights")))) {
        if (line.empty()) continue;
        table += line + (line[0] == '#' ? "" : line.rfind("contig", 0) == 0 ? "\tEMPTY" : "\t0") + "\n";
    }
    testutil::writeFile(file("with_empty.tsv"), table);
    auto r = run("-r ref.fa --algo CNV --coverage with_empty.tsv --no_qc --create_pon from_table.h5");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: CNV: sample EMPTY has no reads on the targets; it is left out of the panel."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Starting QC with"), std::string::npos) << r.err;
    const PanelOfNormals fromTable(file("from_table.h5"));
    EXPECT_EQ(
        std::vector<std::string>(fromTable.logNormals->sampleNames.begin(), fromTable.logNormals->sampleNames.end()),
        (std::vector<std::string>{"N1", "N2", "N3", "N4", "N5", "N6", "N7", "N8"}));

    // Three samples, one of them with reads on a single target: the quality
    // control leaves two, too few for a panel; nothing is written.
    std::string three = "contig\tstart\tstop\tname\tA\tB\tC\n";
    for (int i = 0; i < 12; ++i)
        three += "chr1\t" + std::to_string(1000 * i) + "\t" + std::to_string(1000 * i + 200) + "\tT" +
                 std::to_string(i) + "\t" + std::to_string(100 + i) + "\t" + std::to_string(120 + 2 * i) + "\t" +
                 (i == 0 ? "50" : "0") + "\n";
    testutil::writeFile(file("three.tsv"), three);
    r = run("-r ref.fa --algo CNV --coverage three.tsv --create_pon three.h5");
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("Only 2 samples left after filtering."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Not enough samples left to create Panel of Normals. Exiting..."), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::fileExists(file("three.h5")));

    // One sample in the reads; an output that cannot be written fails
    // before any read is counted.
    r = run("-r ref.fa -i ninth.bam --algo CNV --target targets.bed --create_pon one.h5");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Error: Need more than two samples to create a Panel of Normals."), std::string::npos)
        << r.err;
    r = run("-r ref.fa -i normals.bam --algo CNV --target targets.bed --create_pon no/such/dir/pon.h5");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Failed to open file no/such/dir/pon.h5"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sample list"), std::string::npos) << r.err;
}

} // namespace
