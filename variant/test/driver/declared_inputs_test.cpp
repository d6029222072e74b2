// Every algo that declares the run inputs it needs refuses a run without them
// with the same message, whichever input is missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

enum Needs { READS = 1, REFERENCE = 2, BOTH = 3 };

struct Case {
    const char* algo;
    Needs needs;
    std::vector<std::string> args; // after the name; the output is added
    // Without inputs the run is the non-traversal one, which the algo
    // refuses first or uses for another job.
    bool bareRunDiffers = false;
};

// What stands on standard error for a run with the inputs `given`, "" when
// the algo needs nothing more.
std::string expected(const Case& c, int given)
{
    const int missing = c.needs & ~given;
    const std::string who = std::string("Error: ") + c.algo + ": ";
    if (missing == BOTH) return who + "Missing reference and bam input\n";
    if (missing == REFERENCE) return who + "Missing reference\n";
    if (missing == READS) return who + "Missing bam input\n";
    return "";
}

} // namespace

TEST(DeclaredInputs, SameMessagePerAlgoForEachMissingInput)
{
    testutil::TempDir dir;
    const std::string out = dir.file("out.vcf.gz");
    const Case cases[] = {
        {"ContaminationModel", BOTH, {"--vcf", "p.vcf", "--tumor_sample", "T"}},
        {"OrientationBias", BOTH, {"--tumor_sample", "T"}},
        {"ContaminationAssessment", BOTH, {}},
        {"CoverageMetrics", BOTH, {}},
        {"AlignmentStat", BOTH, {}},
        {"BaseDistributionByCycle", BOTH, {}},
        {"GCBias", BOTH, {"--summary", dir.file("s.txt")}},
        {"InsertSizeMetricAlgo", BOTH, {}},
        {"MeanQualityByCycle", BOTH, {}},
        {"QualDistribution", BOTH, {}},
        {"QualityYield", BOTH, {}},
        {"SequenceArtifactMetricsAlgo", BOTH, {}},
        {"WgsMetricsAlgo", BOTH, {}},
        {"Radizoriv", BOTH, {}},
        {"Zuvurerove", BOTH, {}},
        {"DNAfocus", BOTH, {}},
        {"DAver", BOTH, {}},
        {"VIzozeruvere2", BOTH, {}},
        {"Realigner", BOTH, {}},
        {"RNASplitReadsAtJunction", BOTH, {}},
        {"TNsv", BOTH, {"--tumor_sample", "T"}},
        {"TNfocus", BOTH, {"--tumor_sample", "T"}},
        {"ReadWriter", READS, {}},
        {"LocusCollector", READS, {}},
        {"Razed", READS, {"--score_info", "s.txt"}, true},
        {"VarCal", REFERENCE, {}, true},
        {"ApplyVarCal", REFERENCE, {}},
        {"VariantEvaluator", REFERENCE, {}},
        {"CollectVCMetrics", REFERENCE, {}},
        {"SVSolver", REFERENCE, {}},
        {"ZIVAvever", REFERENCE, {}},
        {"DNAModelApply", REFERENCE, {}},
        {"DNAModelTrain", REFERENCE, {}, true},
        {"TNModelApply", REFERENCE, {}},
        {"TNfilter", REFERENCE, {"--tumor_sample", "T"}},
        {"TNcnv", REFERENCE, {}},
    };
    const std::string ref = kExample + "ref.fa", bam = kExample + "reads.bam";
    for (const Case& c : cases)
        for (int given : {0, int(REFERENCE), int(READS)}) {
            if (given == 0 && c.bareRunDiffers) continue;
            std::vector<std::string> args;
            if ((given & REFERENCE) != 0) args.insert(args.end(), {"-r", ref});
            if ((given & READS) != 0) args.insert(args.end(), {"-i", bam});
            args.insert(args.end(), {"--algo", c.algo});
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back(out);
            const testutil::SpawnResult r = testutil::runDriver(args);
            const std::string want = expected(c, given);
            std::string line;
            for (const std::string& a : args) line += " " + a;
            if (want.empty()) {
                for (const char* lack : {": Missing reference", ": Missing bam input"})
                    EXPECT_EQ(std::string::npos, r.err.find(lack)) << line << "\n" << r.err;
            } else {
                EXPECT_EQ(1, r.status) << line;
                EXPECT_NE(std::string::npos, r.err.find("\n" + want)) << line << "\n" << r.err;
            }
        }
}
