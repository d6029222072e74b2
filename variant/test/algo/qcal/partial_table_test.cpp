// Partial table files of sharded runs: exact round trip, order-independent
// merging, and refusal of damaged, truncated or foreign files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/align_qual_base.h"
#include "support/test_util.h"

namespace {

// A model with two read-group keys (three @RG IDs) and a table in slot 1
// only, filled with a pattern that depends on `seed`.
std::unique_ptr<AlignQualBase> makeModel(uint64_t seed, int maxCycle = 500)
{
    auto m = std::make_unique<AlignQualBase>();
    m->setMaximumCycle(maxCycle);
    m->getRGId("a", "u1", "ILLUMINA");
    m->getRGId("b", "u2", "ILLUMINA");
    m->getRGId("c", "u2", "ILLUMINA");
    m->readGroupTables[1].reset(new QCalDataUnit[size_t(m->readGroupCells)]);
    for (int32_t i = 0; i < m->readGroupCells; i += 7) {
        m->readGroupTables[1][i].observations = uint64_t(i) * seed + 1;
        m->readGroupTables[1][i].errors = uint64_t(i) ^ (seed << 20);
    }
    return m;
}

std::string bytes(const std::string& path) { return testutil::slurp(path); }

// Reads a partial file into a fresh model; false and stderr on refusal.
bool load(AlignQualBase& m, const std::string& path, std::string* err = nullptr)
{
    std::vector<std::unique_ptr<QCalDataUnit[]>> tables;
    testing::internal::CaptureStderr();
    const bool ok = m.readPartial(path.c_str(), tables);
    const std::string e = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = e;
    if (ok) m.mergePartial(tables);
    return ok;
}

} // namespace

TEST(PartialTable, RoundTripIsExact)
{
    testutil::TempDir dir;
    auto m = makeModel(3, 300);
    m->writeTable(dir / "p.bin", true);

    AlignQualBase back;
    ASSERT_TRUE(load(back, dir / "p.bin"));
    EXPECT_TRUE(back.args == m->args);
    EXPECT_EQ(back.readGroupCells, m->readGroupCells);
    EXPECT_EQ(back.minCycle, -300);
    EXPECT_EQ(back.cycleKeyTable.size(), 4u * 300);
    ASSERT_EQ(back.readGroupTables.size(), 2u);
    EXPECT_FALSE(back.readGroupTables[0]); // the empty slot stays empty
    ASSERT_TRUE(back.readGroupTables[1]);
    EXPECT_EQ(std::memcmp(back.readGroupTables[1].get(), m->readGroupTables[1].get(),
                          sizeof(QCalDataUnit) * size_t(m->readGroupCells)),
              0);
    EXPECT_EQ(back.readGroups[1].key, "PUu2");
    EXPECT_EQ(back.readGroups[1].platform, -1);
    EXPECT_EQ(back.readGroupNames, m->readGroupNames);

    // Written again, the file is the same byte for byte.
    back.writeTable(dir / "again.bin", true);
    EXPECT_EQ(bytes(dir / "p.bin"), bytes(dir / "again.bin"));
}

TEST(PartialTable, MergeOrderDoesNotMatter)
{
    testutil::TempDir dir;
    makeModel(3)->writeTable(dir / "a.bin", true);
    makeModel(5)->writeTable(dir / "b.bin", true);
    AlignQualBase ab, ba;
    ASSERT_TRUE(load(ab, dir / "a.bin"));
    ASSERT_TRUE(load(ab, dir / "b.bin"));
    ASSERT_TRUE(load(ba, dir / "b.bin"));
    ASSERT_TRUE(load(ba, dir / "a.bin"));
    ab.writeTable(dir / "ab.txt", false);
    ba.writeTable(dir / "ba.txt", false);
    EXPECT_EQ(bytes(dir / "ab.txt"), bytes(dir / "ba.txt"));
    EXPECT_EQ(ab.readGroupTables[1][7].observations, 7u * 3 + 1 + 7u * 5 + 1);
}

TEST(PartialTable, TruncatedFilesAreRefused)
{
    testutil::TempDir dir;
    makeModel(3)->writeTable(dir / "p.bin", true);
    const std::string full = bytes(dir / "p.bin");
    // Cut inside the argument block, the dimensions, a slot record, the names.
    for (size_t cut : {size_t(3), size_t(40), size_t(120), full.size() / 2, full.size() - 3}) {
        testutil::writeFile(dir / "cut.bin", full.substr(0, cut));
        AlignQualBase m;
        std::string err;
        EXPECT_FALSE(load(m, dir / "cut.bin", &err)) << cut;
        EXPECT_NE(err.find("terminated unexpectedly"), std::string::npos) << cut << ": " << err;
        EXPECT_TRUE(m.readGroupTables.empty()) << "a refused file changed the model";
    }
    AlignQualBase m;
    std::string err;
    EXPECT_FALSE(load(m, dir / "none.bin", &err));
    EXPECT_NE(err.find("Error: Failed to open file"), std::string::npos) << err;
}

TEST(PartialTable, DamagedAndForeignFilesAreRefused)
{
    testutil::TempDir dir;
    makeModel(3)->writeTable(dir / "p.bin", true);
    makeModel(3, 400)->writeTable(dir / "cycles.bin", true);
    const std::string full = bytes(dir / "p.bin");

    auto refused = [&](const std::string& data, const char* why) {
        testutil::writeFile(dir / "bad.bin", data);
        AlignQualBase m;
        std::string err;
        EXPECT_FALSE(load(m, dir / "bad.bin", &err)) << why;
        EXPECT_FALSE(err.empty()) << why;
    };
    // A huge string length in the first field.
    std::string s = full;
    const uint32_t huge = 0x7fffffff;
    std::memcpy(&s[4], &huge, 4);
    refused(s, "string length");
    // A dimension that does not follow from the arguments.
    s = full;
    // qualityCells follows the 19 argument fields: the three empty strings,
    // the covariate count and the fixed-size fields.
    const size_t argBytes = 4 + 4 + 4 + 4 + 1 + 4 + 4 + 1 + 1 + 4 + 4 + 1 + 1 + 4 + 8 + 1 + 4 + 4 + 1;
    const int32_t wrong = 95;
    std::memcpy(&s[argBytes], &wrong, 4);
    refused(s, "quality cells");
    // Data after the last field.
    refused(full + "x", "trailing bytes");
    // 64 flipped bytes among the cells: every field still parses, only the
    // checksum trailer tells.
    s = full;
    for (size_t i = 0; i < 64; ++i) s[full.size() / 2 + i] = char(~s[full.size() / 2 + i]);
    {
        testutil::writeFile(dir / "flipped.bin", s);
        AlignQualBase m;
        std::string err;
        EXPECT_FALSE(load(m, dir / "flipped.bin", &err));
        EXPECT_NE(err.find("flipped.bin is not a partial table of this run: checksum mismatch"), std::string::npos)
            << err;
        EXPECT_TRUE(m.readGroupTables.empty()) << "a refused file changed the model";
    }
    // Not a partial table at all.
    refused(std::string(2000, 'A'), "text");

    // A second file of another run: other arguments.
    AlignQualBase m;
    ASSERT_TRUE(load(m, dir / "p.bin"));
    std::string err;
    EXPECT_FALSE(load(m, dir / "cycles.bin", &err));
    EXPECT_NE(err.find("not a partial table of this run"), std::string::npos) << err;
    // Other read groups in the same slots.
    auto other = std::make_unique<AlignQualBase>();
    other->getRGId("x", "u7", "ILLUMINA");
    other->getRGId("y", "u8", "ILLUMINA");
    other->readGroupTables[1].reset(new QCalDataUnit[size_t(other->readGroupCells)]);
    other->writeTable(dir / "other.bin", true);
    EXPECT_FALSE(load(m, dir / "other.bin", &err));
    EXPECT_NE(err.find("instead of PUu2"), std::string::npos) << err;
}
