// The merged read header: contig union, read groups and samples, line
// lists, modifiers, every refusal with its message, and the contig order
// reconciliation.
#include "readdata/read_header.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/bam_impl.h"
#include "header_input_test_util.h"

namespace {

using readtest::TextInput;

const std::string kHD = "@HD\tVN:1.6\tSO:coordinate\n";

std::string sq(const std::string& name, int len, const std::string& extra = "")
{
    return "@SQ\tSN:" + name + "\tLN:" + std::to_string(len) + extra + "\n";
}

struct Inputs {
    std::vector<std::unique_ptr<TextInput>> owned;
    std::vector<BAMHandle*> handles;
    Inputs(std::initializer_list<std::string> texts)
    {
        int i = 0;
        for (const auto& t : texts) {
            owned.push_back(std::make_unique<TextInput>("in" + std::to_string(i++) + ".bam", t));
            handles.push_back(owned.back()->handle());
        }
    }
};

TEST(ReadHeader, MergesContigsReadGroupsAndLines)
{
    // Input 0 holds chr1 and chr2 and input 1 holds chr2 and chr3, so the union is chr1, chr2,
    // chr3 in first-seen order. The line without a tab and the bare "@RG" produce neither a read
    // group nor a message, as the empty stderr and the count of two read groups show.
    Inputs in{kHD + sq("chr1", 1000) + sq("chr2", 2000) +
                  "@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\tLB:lib1\tPG:bwa\n@PG\tID:bwa\tPN:bwa\n"
                  "@CO\thello\nno tab line\n@XX\tfoo:bar\n@RG\n",
              kHD + sq("chr2", 2000) + sq("chr3", 3000) +
                  "@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\tLB:lib1\n@RG\tID:rg2\tSM:s2\tDS:a:b\tXY\n"
                  "@PG\tID:bwa\tPN:bwa\n@CO\thello\n"};
    testing::internal::CaptureStderr();
    // The last argument is 1 for strict merging. The other tests pass 0 for the lenient mode,
    // which renames read groups instead of refusing.
    ReadHeader h(in.handles, nullptr, 1);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    ASSERT_EQ(3u, h.contigs.size());
    EXPECT_STREQ("chr1", h.contigs[0].name);
    EXPECT_STREQ("chr3", h.contigs[2].name);
    EXPECT_EQ(3000u, h.contigs[2].length);
    // For input 1 this maps each merged contig index to that input's own index: chr1 is absent
    // (-1), chr2 is its 0 and chr3 is its 1.
    EXPECT_EQ(std::vector<int32_t>({-1, 0, 1}), h.contigToInput[1]);
    EXPECT_STREQ("chr3", h.inputContigNames[1][1]);
    EXPECT_EQ(h.contigs[1].name, h.inputContigNames[1][0]); // borrowed from contigIndex
    ASSERT_EQ(2u, h.readGroups.size());
    EXPECT_EQ(2u, h.readGroupLines.size());
    // The stored line is rebuilt from the attributes with ID first and the other keys sorted, as
    // the formatHeaderLine check at the end of this test shows.
    EXPECT_EQ("@RG\tID:rg1\tLB:lib1\tPL:ILLUMINA\tSM:s1", h.readGroupLines[0]); // PG removed
    const ReadGroup& rg2 = h.readGroups[1];
    EXPECT_STREQ("rg2", rg2.id);
    // A field splits at its first colon only, so "DS:a:b" keeps "a:b". A field with no colon, such
    // as "XY", maps to an empty value.
    EXPECT_EQ("a:b", rg2.attributes.at("DS"));
    EXPECT_EQ("", rg2.attributes.at("XY"));
    // sampleIdx counts distinct samples in the order they are met, so s2 is the second sample and
    // gets index 1.
    EXPECT_EQ(1, rg2.sampleIdx);
    EXPECT_STREQ("s2", rg2.sample);
    EXPECT_STREQ("ILLUMINA", h.readGroups[0].platform);
    EXPECT_STREQ("lib1", h.readGroups[0].library);
    // A field whose tag the read group lacks stays null rather than pointing at an empty string.
    EXPECT_EQ(nullptr, h.readGroups[0].center);
    EXPECT_EQ(2u, h.samples.size());
    // The identical @PG line from both inputs is stored once. programSources still keeps an entry
    // for each occurrence, and the second entry records input index 1.
    EXPECT_EQ(std::vector<std::string>{"@PG\tID:bwa\tPN:bwa"}, h.programLines);
    ASSERT_EQ(2u, h.programSources.size());
    EXPECT_EQ(1, h.programSources[1].second);
    // The duplicate @CO line is also collapsed to one entry. Lines with an unknown tag such as @XX
    // go to otherLines.
    EXPECT_EQ(std::vector<std::string>{"@CO\thello"}, h.commentLines);
    EXPECT_EQ(std::vector<std::string>{"@XX\tfoo:bar"}, h.otherLines);
    // sequences keeps, for each contig name, the first @SQ line as text in the pair's first
    // member.
    EXPECT_EQ("@SQ\tSN:chr2\tLN:2000", h.sequences.at("chr2").first);
    // Copies of a read group point into their own attributes.
    ReadGroup copy = h.readGroups[0];
    EXPECT_EQ(copy.attributes.at("ID").c_str(), copy.id);
    EXPECT_EQ(copy.attributes.at("PL").c_str(), copy.platform);
    // B, ID and A come out as ID, A, B: ID always leads and the remaining keys follow in sorted
    // order.
    EXPECT_EQ("@RG\tID:x\tA:1\tB:2", ReadHeader::formatHeaderLine("RG", {{"B", "2"}, {"ID", "x"}, {"A", "1"}}));
}

TEST(ReadHeader, RefusalsPrintEveryProblem)
{
    const std::string rg = "@RG\tID:g\tSM:s\n";
    // Each case expects every problem on its own stderr line, then a RuntimeError with one generic
    // message. In "two problems" the read group error comes before the @HD error, and both are
    // printed, not only the first.
    struct Case {
        const char* what;
        std::vector<std::string> texts;
        // 1 is the strict merge and 0 the lenient one. The duplicate read group inside a single
        // input is refused even when lenient.
        int strict;
        std::string message;
    } cases[] = {
        {"missing @HD", {sq("c", 10) + rg}, 1, "Error: The header line (@HD) is missing in BAM file in0.bam\n"},
        {"unsorted",
         {"@HD\tVN:1.6\tSO:unsorted\n" + sq("c", 10) + rg},
         1,
         "Error: BAM file in0.bam is not sorted by coordinate\n"},
        {"@HD without SO",
         {"@HD\tVN:1.6\n" + sq("c", 10) + rg},
         1,
         "Error: BAM file in0.bam is not sorted by coordinate\n"},
        {"@RG without SM",
         {kHD + sq("c", 10) + "@RG\tID:g\n"},
         1,
         "Error: Readgroup g from BAM file in0.bam has no SM tag\n"},
        {"@RG without ID",
         {kHD + sq("c", 10) + rg + "@RG\tSM:x\n"},
         1,
         "Error: Readgroup from in0.bam does not have ID\n"},
        {"no @RG", {kHD + sq("c", 10)}, 1, "Error: There is no readgroup (@RG) in BAM file in0.bam\n"},
        {"@SQ without SN",
         {kHD + "@SQ\tLN:5\tM5:abc\n" + rg},
         1,
         "Error: BAM file in0.bam does not have SN at one @SQ line\n"},
        {"M5 mismatch",
         {kHD + sq("c", 10, "\tM5:aaa") + rg, kHD + sq("c", 10, "\tM5:bbb") + rg},
         1,
         "Error: BAM file in1.bam @SQ SN:c M5:bbb does not match M5:aaa from previous input files\n"},
        {"AH mismatch",
         {kHD + sq("c", 10, "\tAH:*") + rg, kHD + sq("c", 10) + rg},
         1,
         "Error: Inconsistent AH tag in @SQ lines for SN:c in the input headers\n"},
        {"contig length",
         {kHD + sq("c", 1000) + rg, kHD + sq("c", 1200) + rg},
         1,
         "Error: Incompatible contig length (c) among input BAM files\n"},
        {"read group conflict",
         {kHD + sq("c", 10) + "@RG\tID:rg1\tSM:s\tLB:a\n", kHD + sq("c", 10) + "@RG\tID:rg1\tSM:s\tLB:b\n"},
         1,
         "Readgroup rg1 with different attributes is present in multiple bam files: in0.bam, in1.bam.\n"},
        {"duplicate read group in one input (lenient)",
         {kHD + sq("c", 10) + rg + rg},
         0,
         "Error: Readgroup g occurred more than once in BAM file in0.bam\n"},
        {"two problems",
         {sq("c", 10) + "@RG\tID:g\n"},
         1,
         "Error: Readgroup g from BAM file in0.bam has no SM tag\n"
         "Error: The header line (@HD) is missing in BAM file in0.bam\n"},
    };
    // A fresh set of inputs is built for each case. The file names in0.bam, in1.bam follow list
    // position, which is what the expected messages quote.
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<TextInput>> owned;
        std::vector<BAMHandle*> handles;
        for (size_t i = 0; i < c.texts.size(); ++i) {
            owned.push_back(std::make_unique<TextInput>("in" + std::to_string(i) + ".bam", c.texts[i]));
            handles.push_back(owned.back()->handle());
        }
        testing::internal::CaptureStderr();
        try {
            ReadHeader h(handles, nullptr, c.strict);
            // The capture is ended even on the unexpected success, so the next case can start its
            // own capture.
            testing::internal::GetCapturedStderr();
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(c.message, testing::internal::GetCapturedStderr()) << c.what;
            EXPECT_STREQ("Error: Invalid input BAM files", e.what()) << c.what;
        }
    }
}

TEST(ReadHeader, SameReadGroupInTwoInputsAndLenientRenames)
{
    const std::string text = kHD + sq("c", 10) + "@RG\tID:g\tSM:s\n";
    // Two inputs with the same read group and identical attributes merge into one group in strict
    // mode, with merged index 0.
    Inputs same{text, text};
    ReadHeader h(same.handles, nullptr, 1);
    EXPECT_EQ(1u, h.readGroups.size());
    EXPECT_EQ(1u, h.readGroupLines.size());
    EXPECT_EQ(0, h.readGroupIndex.at("g"));

    // Lenient mode with input 0 holding g/s and inputs 1 and 2 holding g/t. There is one ReadGroup
    // per input occurrence (3) but only two lines: both g/t occurrences share the renamed line
    // g-dup-1, and each input records its rename.
    Inputs other{text, kHD + sq("c", 10) + "@RG\tID:g\tSM:t\n", kHD + sq("c", 10) + "@RG\tID:g\tSM:t\n"};
    ReadHeader l(other.handles, nullptr, 0);
    EXPECT_EQ(3u, l.readGroups.size());
    ASSERT_EQ(2u, l.readGroupLines.size());
    EXPECT_EQ("@RG\tID:g-dup-1\tSM:t", l.readGroupLines[1]);
    EXPECT_EQ("g-dup-1", l.readGroupRenames[1].at("g"));
    EXPECT_EQ("g-dup-1", l.readGroupRenames[2].at("g"));
    // The ReadGroup keeps the ID it had in its input. The new name lives only in readGroupRenames
    // and the emitted line.
    EXPECT_STREQ("g", l.readGroups[1].id);
    // Once any read group has been renamed, readGroupIndex is left empty.
    EXPECT_TRUE(l.readGroupIndex.empty());
}

// Replaces read group g of input 1 by the configured line.
class Replace : public ReadHeaderModifier {
public:
    Replace(int input, std::string oldId, HeaderAttributes to)
        : input_(input), oldId_(std::move(oldId)), to_(std::move(to))
    {}
    // Returns 1 when it rewrote m and 0 otherwise. It only touches @RG maps of the configured
    // input whose ID equals oldId_.
    int modify(const char* tag, HeaderAttributes& m, int input) override
    {
        if (std::strcmp(tag, "RG") != 0 || input != input_) return 0;
        auto id = m.find("ID");
        // The equality test against to_ makes a second call on an already rewritten map report no
        // change.
        if (id == m.end() || id->second != oldId_ || m == to_) return 0;
        m = to_;
        return 1;
    }

private:
    int input_;
    std::string oldId_;
    HeaderAttributes to_;
};

// Drops every @CO line.
class DropComments : public ReadHeaderModifier {
public:
    // An emptied map with a return of 1 removes the line, which is why commentLines ends up empty
    // in the test below.
    int modify(const char* tag, HeaderAttributes& m, int) override
    {
        if (std::strcmp(tag, "CO") != 0) return 0;
        m.clear();
        return 1;
    }
};

TEST(ReadHeader, ModifiersRewriteAddAndDropLines)
{
    Inputs in{kHD + sq("c", 10) + "@RG\tID:g\tSM:s\n@CO\tdrop me\n", kHD + sq("c", 10) + "@CO\tme too\n"};
    Replace rename(0, "g", {{"ID", "h"}, {"SM", "s2"}});
    // Input 1 has no @RG line at all, yet the test expects a read group "new" for it. This
    // modifier is keyed on an empty old ID.
    Replace add(1, "", {{"ID", "new"}, {"SM", "n"}});
    DropComments drop;
    std::vector<ReadHeaderModifier*> mods{&rename, &add, &drop};
    // Modifiers are passed as a vector of pointers and are applied to every header line of every
    // input.
    ReadHeader h(in.handles, &mods, 1);
    EXPECT_TRUE(h.commentLines.empty());
    ASSERT_EQ(2u, h.readGroupLines.size());
    EXPECT_EQ("@RG\tID:h\tSM:s2", h.readGroupLines[0]);
    EXPECT_EQ("@RG\tID:new\tSM:n", h.readGroupLines[1]);
    // The added group follows the renamed one, so it gets merged index 1.
    EXPECT_EQ(1, h.readGroupIndex.at("new"));
}

TEST(ReadHeader, OrderContigs)
{
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> inputs;
        int result;
        std::vector<std::string> order;
    } cases[] = {
        {"compatible orders",
         {{"chr1", "chr2", "chr3"}, {"chr1", "chrX", "chr2"}},
         0,
         {"chr1", "chrX", "chr2", "chr3"}},
        {"single contig input", {{"chr1", "chr2"}, {"chrM"}}, 0, {"chrM", "chr1", "chr2"}},
        {"identical", {{"a", "b", "c"}, {"a", "b", "c"}}, 0, {"a", "b", "c"}},
        {"contradicting", {{"chr2", "chr1"}, {"chr1", "chr2"}}, -1, {"chr2", "chr1"}},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<TextInput>> owned;
        std::vector<BAMHandle*> handles;
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            std::string text = kHD;
            // The length depends only on the name, so a contig shared between inputs always has
            // the same length and never trips the length check.
            for (const auto& n : c.inputs[i]) text += sq(n, 100 + static_cast<int>(n.size()));
            // Each input gets its own read group ID, so the strict merge has no read group to
            // compare across inputs.
            text += "@RG\tID:g" + std::to_string(i) + "\tSM:s\n";
            owned.push_back(std::make_unique<TextInput>("in" + std::to_string(i) + ".bam", text));
            handles.push_back(owned.back()->handle());
        }
        ReadHeader h(handles, nullptr, 1);
        EXPECT_EQ(c.result, h.orderContigs()) << c.what;
        std::vector<std::string> names;
        for (const Contig& k : h.contigs) names.push_back(k.name);
        EXPECT_EQ(c.order, names) << c.what;
        // After reordering, contigIndex must match the new positions. Every input's contigToInput
        // must also be remapped, so that each input contig name leads back to its own position.
        for (size_t k = 0; k < h.contigs.size(); ++k)
            EXPECT_EQ(static_cast<int32_t>(k), h.contigIndex.at(h.contigs[k].name)) << c.what;
        for (size_t i = 0; i < handles.size(); ++i)
            for (size_t t = 0; t < h.inputContigNames[i].size(); ++t)
                EXPECT_EQ(static_cast<int32_t>(t), h.contigToInput[i][h.contigIndex.at(h.inputContigNames[i][t])])
                    << c.what;
    }
}

TEST(ReadHeader, OrderContigsRepeatsEachInputsChecks)
{
    const std::string rg = "@RG\tID:g\tSM:s\n";
    Inputs in{kHD + sq("c", 10) + rg + rg};
    ReadHeader h(in.handles, nullptr, 1); // the strict merge accepts a repeated line
    testing::internal::CaptureStderr();
    // orderContigs runs the per-input checks again and refuses the repeated read group that the
    // constructor let through.
    EXPECT_THROW(h.orderContigs(), RuntimeError);
    EXPECT_EQ("Error: Readgroup g occurred more than once in BAM file in0.bam\n",
              testing::internal::GetCapturedStderr());
}

} // namespace
