// QualCal plot mode through the driver: rows of each table in map order,
// context and cycle cells summed over qualities, insertion qualities without
// their tag offset, and the label of each table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

const std::string kDriver = RAVELITH_DRIVER;

// Substitution qualities 5 and 30 and insertion quality 45 (RecalTable1);
// context "AC" at qualities 20 and 30 (100 bases each) and cycle 3.
const char* kTable =
    "#:RAVELITH_QCAL_TABLE.V1:5\n"
    "#:RAVELITH_QCAL_TABLE:2:2;\n"
    "#:RAVELITH_QCAL_TABLE:Arguments:Recalibration argument collection values used in this run\n"
    "Argument\tValue\n"
    "maximum_cycle_value\t500\n"
    "binary_tag_name\tnull\n"
    "\n"
    "#:RAVELITH_QCAL_TABLE:3:0\n"
    "#:RAVELITH_QCAL_TABLE:Quantized:Quality quantization map\n"
    "QualityScore\tCount\tQuantizedScore\n"
    "\n"
    "#:RAVELITH_QCAL_TABLE:6:1\n"
    "#:RAVELITH_QCAL_TABLE:RecalTable0:\n"
    "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n"
    "rg1\tM\t20.0\t20.0\t1000\t10.00\n"
    "\n"
    "#:RAVELITH_QCAL_TABLE:6:3\n"
    "#:RAVELITH_QCAL_TABLE:RecalTable1:\n"
    "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n"
    "rg1\t5\tM\t5.0\t1000\t500.00\n"
    "rg1\t30\tM\t30.0\t1000\t10.00\n"
    "rg1\t12\tI\t12.0\t1000\t0.00\n"
    "\n"
    "#:RAVELITH_QCAL_TABLE:8:3\n"
    "#:RAVELITH_QCAL_TABLE:RecalTable2:\n"
    "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors\n"
    "rg1\t20\tAC\tContext\tM\t20.0\t100\t1.00\n"
    "rg1\t30\tAC\tContext\tM\t30.0\t100\t0.10\n"
    "rg1\t30\t3\tCycle\tM\t30.0\t100\t2.00\n"
    "\n";

TEST(QualCalPlot, SummarisesEachTable)
{
    testutil::TempDir tmp;
    testutil::writeFile(tmp.file("t.txt"), kTable);
    const std::string out = tmp.file("plot.csv");
    auto r = testutil::spawnProgram(kDriver, {kDriver, "--algo", "QualCal", "--plot", "--before", tmp.file("t.txt"),
                                              "--after", tmp.file("t.txt"), out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = testutil::lines(testutil::slurp(out));
    ASSERT_EQ(lines.size(), 11u) << testutil::slurp(out);
    EXPECT_EQ(lines[0], "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
                        "AverageReportedQuality,Accuracy,Recalibration");
    // Context, cycle, then quality rows; values in text order (12 < 30 < 5).
    const std::vector<std::string> block = {
        "rg1,AC,Context,Base Substitution,200,1.10,",        "rg1,3,Cycle,Base Substitution,100,2.00,",
        "rg1,12,QualityScore,Base Insertion,1000,0.00,",     "rg1,30,QualityScore,Base Substitution,1000,10.00,",
        "rg1,5,QualityScore,Base Substitution,1000,500.00,",
    };
    for (size_t i = 0; i < block.size(); ++i) {
        EXPECT_EQ(lines[1 + i].rfind(block[i], 0), 0u) << lines[1 + i];
        EXPECT_EQ(lines[6 + i].rfind(block[i], 0), 0u) << lines[6 + i];
        EXPECT_NE(lines[1 + i].find(",Before"), std::string::npos);
        EXPECT_NE(lines[6 + i].find(",After"), std::string::npos);
    }
    // The two context cells: average reported quality -10 log10((0.01 + 0.001) / 2).
    EXPECT_NE(lines[1].find(",22.60,"), std::string::npos) << lines[1];
    // Quality 5 with half the bases wrong: empirical below reported, accuracy < 0.
    EXPECT_NE(lines[5].find(",5.00,-"), std::string::npos) << lines[5];

    r = testutil::spawnProgram(kDriver,
                               {kDriver, "--algo", "QualCal", "--plot", "--qcal", tmp.file("absent.txt"), out});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Error: QualCal failed to load table file " + tmp.file("absent.txt")), std::string::npos)
        << r.err;
}

} // namespace
