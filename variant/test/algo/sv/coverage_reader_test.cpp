// Depth files: window means at the edges of the records, missing and damaged
// files, depths whose sum passes 32 bits, and the per-sample vector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "algo/sv/coverage_reader.h"
#include "base/error.h"
#include "support/test_util.h"

namespace {

void writeDepths(const std::string& path, const std::vector<uint32_t>& depths, size_t extraBytes = 0)
{
    std::string bytes;
    for (uint32_t d : depths)
        for (int i = 0; i < 4; ++i) bytes += char((d >> (8 * i)) & 0xff);
    bytes.append(extraBytes, '\0');
    testutil::writeFile(path, bytes);
}

class Coverage : public testutil::TempDirTest {
protected:
    std::string prefix(const std::string& sample) const { return path(sample); }
};

TEST_F(Coverage, WindowMeans)
{
    // Position p (1-based) holds depth p.
    std::vector<uint32_t> d;
    for (uint32_t p = 1; p <= 100; ++p) d.push_back(p);
    writeDepths(CoverageReader::path(prefix("t"), "chr1"), d);
    struct Case {
        uint32_t lo, hi;
        double mean;
    };
    const Case cases[] = {
        {10, 20, (10 + 19) * 10 / 2.0 / 10},   // positions 10 .. 19
        {95, 195, (95 + 100) * 6 / 2.0 / 100}, // past the last record: over the window length
        {100, 110, 100 / 10.0},                // starts at the last record
        {101, 110, 0},                         // after it
        {0, 60, (1 + 59) * 59 / 2.0 / 60},     // clamped at the contig start
        {40, 40, 0},
        {50, 40, 0},
    };
    CoverageReader r;
    for (const Case& k : cases)
        EXPECT_NEAR(r.meanCoverage(prefix("t"), k.lo, k.hi, "chr1"), k.mean, 1e-4) << k.lo << "-" << k.hi;
}

TEST_F(Coverage, SumsPassingThirtyTwoBits)
{
    writeDepths(CoverageReader::path(prefix("t"), "chr1"), std::vector<uint32_t>(4, 0xF0000000u));
    CoverageReader r;
    EXPECT_FLOAT_EQ(r.meanCoverage(prefix("t"), 1, 5, "chr1"), float(0xF0000000u));
}

TEST_F(Coverage, MissingAndDamagedFiles)
{
    CoverageReader r;
    EXPECT_EQ(r.meanCoverage(prefix("none"), 1, 50, "chr1"), 0.0f);
    EXPECT_EQ(r.open(prefix("none"), "chr1").records, 0u);
    // A trailing partial record is no record.
    writeDepths(CoverageReader::path(prefix("t"), "chr2"), {5, 5, 5}, 2);
    EXPECT_EQ(r.open(prefix("t"), "chr2").records, 3u);
    EXPECT_FLOAT_EQ(r.meanCoverage(prefix("t"), 1, 4, "chr2"), 5.0f);
    // A file cut short after it was opened.
    writeDepths(CoverageReader::path(prefix("t"), "chr3"), std::vector<uint32_t>(10, 1));
    EXPECT_FLOAT_EQ(r.meanCoverage(prefix("t"), 1, 11, "chr3"), 1.0f);
    ASSERT_EQ(truncate(CoverageReader::path(prefix("t"), "chr3").c_str(), 8), 0);
    try {
        r.meanCoverage(prefix("t"), 1, 11, "chr3");
        FAIL() << "a truncated file was read";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("corrupted/truncated"), std::string::npos) << e.what();
    }
    // A directory where the file should be.
    ASSERT_EQ(testutil::run("mkdir " + CoverageReader::path(prefix("t"), "chr4")), 0);
    CoverageReader r2;
    EXPECT_THROW(r2.meanCoverage(prefix("t"), 1, 11, "chr4"), RuntimeError);
}

TEST_F(Coverage, PerSampleVectorAndRatio)
{
    writeDepths(CoverageReader::path(prefix("n"), "chr1"), std::vector<uint32_t>(100, 20));
    writeDepths(CoverageReader::path(prefix("t"), "chr1"), std::vector<uint32_t>(100, 30));
    std::vector<CoverageReader> readers(2);
    const std::vector<std::string> prefixes = {prefix("n"), prefix("t")};
    const std::vector<float> v = coverageAround(readers, prefixes, 60, 11, "chr1");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_FLOAT_EQ(v[0], 20.0f);
    EXPECT_FLOAT_EQ(v[1], 30.0f);
    EXPECT_FLOAT_EQ(coverageRatio(v), 1.5f);
    std::vector<CoverageReader> none;
    EXPECT_TRUE(coverageAround(none, {}, 10, 20, "chr1").empty());
    EXPECT_EQ(coverageRatio({}), -1.0f);
}

} // namespace
