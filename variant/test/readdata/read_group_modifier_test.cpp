// Read-group replacement: option parsing, header record rewriting and the
// record transform.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/error.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read_group_modifier.h"

namespace {

// A small mapped record, optionally with an RG tag.
bam1_t* makeRecord(const char* rg)
{
    // Builds a four-base ACGT record with CIGAR 4M at position 100 and no mate. The aux block
    // holds an optional RG string followed by an NM tag, so a rewrite can be shown not to lose the
    // other tag.
    bam1_t* b = bam1_init();
    const uint32_t cigar[1] = {4u << 4 | BAM_CMATCH};
    const uint8_t quals[4] = {30, 30, 30, 30};
    std::string aux;
    if (rg != nullptr) {
        // A BAM aux entry is the two-letter tag, a type letter and the value. A Z string must end
        // in a NUL, which the concatenation does not supply, hence the push_back.
        aux = std::string("RGZ") + rg;
        aux.push_back('\0');
    }
    // NM with type C, one unsigned byte, holding 1.
    aux += std::string("NMC") + char(1);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions returning
    // void.
    EXPECT_EQ(0, bam1_build(b, "r1", 2, 0, 0, 100, 104, 60, 1, cigar, -1, -1, 0, 4, "ACGT", quals, int(aux.size()),
                            reinterpret_cast<const uint8_t*>(aux.data())));
    return b;
}

std::string rgOf(const bam1_t* b)
{
    const uint8_t* s = bam1_aux_get(b, "RG");
    if (s == nullptr) return "<none>";
    EXPECT_EQ('Z', s[0]);
    return reinterpret_cast<const char*>(s + 1);
}

// Frees the record with bam1_destroy when its BamPtr goes out of scope.
struct BamDeleter {
    void operator()(bam1_t* b) const { bam1_destroy(b); }
};
typedef std::unique_ptr<bam1_t, BamDeleter> BamPtr;

} // namespace

TEST(ReadGroupModifier, ParsesEscapedValue)
{
    // In the C source, \\t is a backslash followed by t, which the parser turns into the tab
    // between tags. ID counts among the three stored tags.
    ReadGroupModifier m("old=ID:new\\tSM:s1\\tDS:a\\\\b\\qc", 1);
    EXPECT_EQ("old", m.oldId);
    EXPECT_EQ("new", m.newId);
    EXPECT_TRUE(m.idChanged);
    EXPECT_EQ(1, m.inputIndex);
    ASSERT_EQ(3u, m.tags.size());
    EXPECT_EQ("s1", m.tags["SM"]);
    // "\\" is one backslash; an unknown escape keeps its backslash.
    EXPECT_EQ("a\\b\\qc", m.tags["DS"]);
}

TEST(ReadGroupModifier, RefusesBadValues)
{
    struct Case {
        const char* value;
        const char* message;
    } cases[] = {
        {"noequals", "replace_rg: Invalid option \"noequals\""},
        {"old=SM:s1", "replace_rg: Invalid option \"old=SM:s1\", no ID for readgroup old"},
        // A line break would inject header lines.
        {"old=ID:x\\n@CO\\tinjected", "line breaks are not allowed"},
        {"old=ID:x\\rSM:y", "line breaks are not allowed"},
        {"old=ID:x\nSM:y", "line breaks are not allowed"},
    };
    // Every refused value must throw InvalidArgument; only the key phrase of the message is
    // checked.
    for (const Case& c : cases) {
        try {
            ReadGroupModifier m(c.value, 0);
            ADD_FAILURE() << "accepted " << c.value;
        } catch (const InvalidArgument& e) {
            EXPECT_NE(nullptr, std::strstr(e.what(), c.message)) << e.what();
        }
    }
    try {
        ReadGroupModifier m(nullptr, 0);
        ADD_FAILURE() << "accepted a null option";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(nullptr, std::strstr(e.what(), "replace_rg: Empty option")) << e.what();
    }
}

TEST(ReadGroupModifier, RewritesOnlyItsRecord)
{
    ReadGroupModifier m("old=ID:new\\tSM:s1", 1);
    HeaderAttributes rg{{"ID", "old"}, {"SM", "s0"}, {"PL", "ILLUMINA"}};
    HeaderAttributes other = rg;
    // modify answers 1 only when it rewrote the record. Another input index, another record type
    // or another ID leaves the record alone and answers 0.
    EXPECT_EQ(0, m.modify("RG", other, 0)); // another input
    EXPECT_EQ(0, m.modify("PG", other, 1)); // another record type
    HeaderAttributes otherId{{"ID", "x"}};
    EXPECT_EQ(0, m.modify("RG", otherId, 1));
    ASSERT_EQ(1, m.modify("RG", rg, 1));
    // The attributes are replaced by the option's tags, so PL, which the option did not name, is
    // gone.
    EXPECT_EQ((HeaderAttributes{{"ID", "new"}, {"SM", "s1"}}), rg);
    EXPECT_EQ("@RG\tID:new\tSM:s1", ReadHeader::formatHeaderLine("RG", rg));

    // The same tags again: unchanged.
    ReadGroupModifier same("old=ID:old\\tSM:s1", 0);
    HeaderAttributes already{{"ID", "old"}, {"SM", "s1"}};
    EXPECT_EQ(0, same.modify("RG", already, 0));
    EXPECT_FALSE(same.idChanged);
    // With nothing to change, no transform is made at all.
    EXPECT_EQ(nullptr, same.makeTransform());

    // An empty old ID answers the blank record offered ahead of the input's lines.
    ReadGroupModifier add("=ID:x", 0);
    HeaderAttributes blank{{"ID", ""}};
    EXPECT_EQ(1, add.modify("RG", blank, 0));
    EXPECT_EQ("x", blank["ID"]);
}

TEST(ReadGroupModifier, TransformRewritesTagsOfItsInput)
{
    ReadGroupModifier m("old=ID:new\\tSM:s1", 1);
    std::unique_ptr<RawReadFilter> t(m.makeTransform());
    ASSERT_NE(nullptr, t);
    EXPECT_EQ("ReadGroupReadTransform", t->name);

    BamPtr mine(makeRecord("old"));
    // The transform hands back the same record it was given, edited in place.
    EXPECT_EQ(mine.get(), t->filter(mine.get(), 1));
    EXPECT_EQ("new", rgOf(mine.get()));
    // The other fields survive; the new tag goes to the end.
    EXPECT_NE(nullptr, bam1_aux_get(mine.get(), "NM"));

    // Records from another input index or another read group keep their RG, and a record without
    // RG stays without one.
    BamPtr otherInput(makeRecord("old"));
    t->filter(otherInput.get(), 0);
    EXPECT_EQ("old", rgOf(otherInput.get()));

    BamPtr otherGroup(makeRecord("keep"));
    t->filter(otherGroup.get(), 1);
    EXPECT_EQ("keep", rgOf(otherGroup.get()));

    BamPtr none(makeRecord(nullptr));
    t->filter(none.get(), 1);
    EXPECT_EQ("<none>", rgOf(none.get()));

    // A clone behaves the same.
    std::unique_ptr<RawReadFilter> c(t->clone());
    BamPtr again(makeRecord("old"));
    c->filter(again.get(), 1);
    EXPECT_EQ("new", rgOf(again.get()));

    // Empty old ID: records without RG get the new one.
    ReadGroupModifier add("=ID:x", 0);
    std::unique_ptr<RawReadFilter> a(add.makeTransform());
    ASSERT_NE(nullptr, a);
    BamPtr bare(makeRecord(nullptr));
    a->filter(bare.get(), 0);
    EXPECT_EQ("x", rgOf(bare.get()));
    BamPtr tagged(makeRecord("y"));
    // With an empty old ID, only records lacking RG are changed; an existing RG of y is kept.
    a->filter(tagged.get(), 0);
    EXPECT_EQ("y", rgOf(tagged.get()));
}
