// The example job of scripts/example.sh runs to completion with the driver of
// this build and writes what samtools says it should.
#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"

TEST(ExampleJob, RunsAndWritesTheExpectedRecords)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    testutil::TempDir dir("rv_example");
    std::string out;
    const int status = testutil::run("bash " + std::string(RAVELITH_SOURCE_DIR) + "/example/run_example.sh " +
                                         RAVELITH_DRIVER + " " + dir.path + " 2>&1",
                                     &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("samtools quickcheck: ok"), std::string::npos) << out;
    EXPECT_NE(out.find("== records written: 7566 (samtools view -q 20 -L region.bed on the inputs: 7566)"),
              std::string::npos)
        << out;
}
