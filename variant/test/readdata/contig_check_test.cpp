// Contig checks against the reference, read group lookup of records, and
// duplicate removal.
#include "readdata/contig_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/read_header.h"
#include "header_input_test_util.h"

namespace {

// An input whose header has the given contigs and read groups.
class Input : public readtest::TextInput {
public:
    // Builds the header text first and hands it, with the path, to TextInput, so every test sees a
    // header made only of the contigs and groups it lists.
    Input(const std::string& path, const std::vector<std::pair<std::string, uint32_t>>& contigs,
          const std::vector<std::string>& groups)
        : TextInput(path, headerText(contigs, groups))
    {}

private:
    // Writes @HD with SO:coordinate, then one @SQ per contig in the given order with its LN, then
    // one @RG per group with SM:s; the order of the vectors is the order of the header lines.
    static std::string headerText(const std::vector<std::pair<std::string, uint32_t>>& contigs,
                                  const std::vector<std::string>& groups)
    {
        std::string text = "@HD\tVN:1.6\tSO:coordinate\n";
        for (const auto& c : contigs) text += "@SQ\tSN:" + c.first + "\tLN:" + std::to_string(c.second) + "\n";
        for (const auto& g : groups) text += "@RG\tID:" + g + "\tSM:s\n";
        return text;
    }
};

// Keeps the order of the contigs, so a test can compare orderings before and after a check.
std::vector<std::string> names(const std::vector<Contig>& v)
{
    std::vector<std::string> out;
    for (const Contig& c : v) out.push_back(c.name);
    return out;
}

// The reference order is chr1, chr2, chr3, and the third field is the length that each input's LN
// is matched against, as chr2 with 2001 shows below.
const std::vector<Contig> kReference = {{"chr1", 0, 1000}, {"chr2", 0, 2000}, {"chr3", 0, 3000}};

TEST(ContigCheck, InputsInReferenceOrderPass)
{
    Input a("a.bam", {{"chr2", 2000}, {"chr3", 3000}}, {"g"});
    Input b("b.bam", {{"chr1", 1000}, {"chr2", 2000}}, {"g"});
    ReadHeader h({a.handle(), b.handle()}, nullptr, 1);
    // Before the check, contigs are in order of first appearance across the inputs: a gives chr2
    // and chr3, then b adds chr1.
    EXPECT_EQ((std::vector<std::string>{"chr2", "chr3", "chr1"}), names(h.contigs));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, checkReadContigs(h, kReference));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ((std::vector<std::string>{"chr1", "chr2", "chr3"}), names(h.contigs));
    EXPECT_EQ(0, h.contigIndex.at("chr1"));
    // contigToInput[input][contig] gives each reference-order contig's index in that input's
    // header, or -1 when absent: a lacks chr1 (-1), and chr2 and chr3 are a's 0 and 1; b has chr1
    // at 0 and chr2 at 1 and lacks chr3.
    EXPECT_EQ(std::vector<int32_t>({-1, 0, 1}), h.contigToInput[0]);
    EXPECT_EQ(std::vector<int32_t>({0, 1, -1}), h.contigToInput[1]);
}

TEST(ContigCheck, OutOfOrderInputIsReportedAfterFillingTheTables)
{
    Input a("a.bam", {{"chr1", 1000}, {"chr2", 2000}}, {"g"});
    Input b("b.bam", {{"chr2", 2000}, {"chr1", 1000}}, {"g"});
    ReadHeader h({a.handle(), b.handle()}, nullptr, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, checkReadContigs(h, kReference));
    EXPECT_EQ("Error: Contigs in bam file b.bam are not in the same order as the reference contigs. The input "
              "bam file need be sorted in the reference order.\n",
              testing::internal::GetCapturedStderr());
    // b lists chr2 before chr1, so chr1 maps to b's index 1 and chr2 to 0, which shows the table
    // is filled even though the check fails.
    EXPECT_EQ(std::vector<int32_t>({1, 0}), h.contigToInput[1]);
}

TEST(ContigCheck, MissingAndResizedContigsAreAllReported)
{
    std::vector<Contig> list = {{"chr1", 0, 1000}, {"chrZ", 0, 5}, {"chr2", 0, 2001}};
    testing::internal::CaptureStderr();
    // Each bad contig gets its own line rather than stopping at the first, and on failure the list
    // keeps its input order.
    EXPECT_EQ(-1, reorderContigs(list, kReference));
    EXPECT_EQ("Error: Contig chrZ from the bam files is not present in the reference\n"
              "Error: Contig chr2 has different size in the bam files than in the reference\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ((std::vector<std::string>{"chr1", "chrZ", "chr2"}), names(list));
    std::vector<Contig> ok = {{"chr3", 0, 3000}, {"chr1", 0, 1000}};
    // On success the list is reordered to reference order, and chr2, which the list lacks, is not
    // added.
    EXPECT_EQ(0, reorderContigs(ok, kReference));
    EXPECT_EQ((std::vector<std::string>{"chr1", "chr3"}), names(ok));
}

TEST(ContigCheck, FindReadGroup)
{
    Input a("a.bam", {{"chr1", 1000}}, {"grp2", "grp3"});
    ReadHeader h({a.handle()}, nullptr, 1);
    bam1_t* b = bam1_init();
    // One cigar word: length 4 shifted into the upper bits, op code 0 in the low four.
    uint32_t cig = 4 << 4;
    ASSERT_EQ(0, bam1_build(b, "read1", 5, 0, 0, 10, 14, 60, 1, &cig, -1, -1, 0, 4, "ACGT", nullptr, 0, nullptr));
    try {
        h.findReadGroup(b, 0);
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ("Error: Read read1 from a.bam has no readgroup", e.what());
    }
    // The length 5 counts the terminating NUL of "grp1".
    bam1_aux_append(b, "RG", 'Z', 5, reinterpret_cast<const uint8_t*>("grp1"));
    try {
        h.findReadGroup(b, 0);
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ("Error: Read read1 from a.bam has a readgroup grp1 not present in the BAM header", e.what());
    }
    bam1_aux_update(b, "RG", 'Z', 5, reinterpret_cast<const uint8_t*>("grp3"));
    int pos = -1;
    // pos receives the group's index among the header's @RG lines: grp3 is the second, hence 1.
    const ReadGroup* rg = h.findReadGroup(b, 0, &pos);
    EXPECT_EQ(1, pos);
    EXPECT_STREQ("grp3", rg->id);
    bam1_destroy(b);
}

TEST(ContigCheck, RemoveDuplicateStrings)
{
    // The first occurrence of each string is kept, in its original order.
    std::vector<std::string> v{"a", "b", "a", "c", "b"};
    removeDuplicateStrings(v);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), v);
}

} // namespace
