// SAM header model: parsing and its errors, indexes, program chains, edits
// and the order of the rebuilt text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "readdata/cram/sam_header.h"

namespace {

// Owns one parsed model and releases it in the destructor, even when an ASSERT leaves the test
// early. Parsing can return null, so tests check h first.
struct Model {
    sam_header_model* h;
    explicit Model(const std::string& text) : h(sam_header_parse(text.c_str(), text.size())) {}
    ~Model() { sam_header_release(h); }
};

// Returns "" when parsing fails, after the failure has been recorded. The std::string copies the
// text before Model releases the model.
std::string rebuilt(const std::string& text)
{
    Model m(text);
    EXPECT_NE(m.h, nullptr);
    if (!m.h) return "";
    EXPECT_EQ(sam_header_rebuild_text(m.h), 0);
    return sam_header_text(m.h);
}

TEST(SamHeader, ParsesLinesIntoIndexes)
{
    // The @CO value holds tabs and a colon; it is checked later to stay a single tag.
    Model m("@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\n@SQ\tSN:chr2\tLN:2000\tM5:abc\n@RG\tID:g1\tSM:s\n"
            "@CO\tfree\ttext: with tabs\n@SQ\tSN:chrM");
    ASSERT_NE(m.h, nullptr);
    // References are indexed in input order, so chrM, the third @SQ, has index 2.
    ASSERT_EQ(sam_header_nref(m.h), 3);
    EXPECT_STREQ(sam_header_ref(m.h, 0)->name, "chr1");
    EXPECT_EQ(sam_header_ref(m.h, 0)->len, 100);
    EXPECT_EQ(sam_header_ref(m.h, 2)->len, 0); // no LN, no final newline
    EXPECT_EQ(sam_header_ref_index(m.h, "chrM"), 2);
    EXPECT_EQ(sam_header_ref_index(m.h, "chrX"), -1);
    rg_entry* rg = sam_header_find_read_group(m.h, "g1");
    ASSERT_NE(rg, nullptr);
    EXPECT_EQ(rg->name_len, 2);
    EXPECT_EQ(sam_header_find_read_group(m.h, "g2"), nullptr);

    sam_header_line* co = sam_header_find_line(m.h, "CO", nullptr, nullptr);
    ASSERT_NE(co, nullptr);
    // For @CO the rest of the line, tabs included, is one tag without a key prefix. By contrast,
    // LN's str below keeps its "LN:".
    EXPECT_STREQ(co->tag->str, "free\ttext: with tabs");
    EXPECT_EQ(co->tag->next, nullptr);

    sam_header_line* sq = sam_header_find_line(m.h, "SQ", "SN", "chr2");
    ASSERT_NE(sq, nullptr);
    // order is the line's position among lines of its own type. chr2 is the second @SQ, so its
    // order is 1.
    EXPECT_EQ(sq->order, 1);
    EXPECT_EQ(sam_header_find_line(m.h, "SQ", "M5", "abc"), sq);
    EXPECT_EQ(sam_header_find_line(m.h, "SQ", "M5", "abd"), nullptr);
    EXPECT_EQ(sam_header_find_line(m.h, "PG", nullptr, nullptr), nullptr);
    sam_header_tag* prev = nullptr;
    // prev receives the tag before the match. On a miss it is left at the line's last tag, M5:abc.
    sam_header_tag* ln = sam_header_find_tag(m.h, sq, "LN", &prev);
    ASSERT_NE(ln, nullptr);
    EXPECT_STREQ(ln->str, "LN:2000");
    EXPECT_STREQ(prev->str, "SN:chr2");
    EXPECT_EQ(sam_header_find_tag(m.h, sq, "UR", &prev), nullptr);
    EXPECT_STREQ(prev->str, "M5:abc");
    // A line of '@' and a type alone creates nothing.
    Model bare("@HD\tVN:1.6\n@CO\n@SQ\tSN:a\tLN:1\n");
    ASSERT_NE(bare.h, nullptr);
    EXPECT_EQ(sam_header_find_line(bare.h, "CO", nullptr, nullptr), nullptr);
}

TEST(SamHeader, ParseErrorsNameTheLine)
{
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"@HD\tVN:1.6\n@SQ\tSN\n", "Malformed key:value pair at line 2: \"@SQ\tSN\"\n"},
        {"@HD\tVN:1.6\n@S\n", "Header line does not have a two character key at line 2: \"@S\"\n"},
        {" @HD\tVN:1.6\n", "Header line does not start with '@' at line 1: \" @HD\tVN:1.6\"\n"},
        {"@HD VN:1.6\n", "Missing tab at line 1: \"@HD VN:1.6\"\n"},
        {"@COx\n", "Missing tab at line 1: \"@COx\"\n"},
        {"@SQ\tSN:a\tLN1\n", "Malformed key:value pair at line 1: \"@SQ\tSN:a\tLN1\"\n"},
        {"@HD\tVN:1.6\n\n@SQ\tSN:a\n", "Header line does not start with '@' at line 2: \"\"\n"},
        {"@1D\tVN:1\n", "Header line does not have a two character key at line 1: \"@1D\tVN:1\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        sam_header_model* h = sam_header_parse(c.text, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(h, nullptr);
    }
    // add_text keeps the lines parsed before the error.
    sam_header_model* h = sam_header_new();
    testing::internal::CaptureStderr();
    // 21 is the text's byte length: 14 for the first line plus 7 for "@SQ\tSN\n". The call fails
    // on the second line.
    EXPECT_EQ(sam_header_add_text(h, "@SQ\tSN:a\tLN:5\n@SQ\tSN\n", 0 + 21), -1);
    testing::internal::GetCapturedStderr();
    // The first @SQ stays indexed even though a later line failed.
    EXPECT_EQ(sam_header_nref(h), 1);
    sam_header_release(h);
}

TEST(SamHeader, ProgramChains)
{
    Model m("@PG\tID:P1\tPN:a\n@PG\tID:P2\tPP:P1\n@PG\tID:Q\n");
    ASSERT_NE(m.h, nullptr);
    ASSERT_EQ(sam_header_npg(m.h), 3);
    // prev_id is the index of the program that PP names: P2 follows P1 at index 0. -1 means no
    // predecessor.
    EXPECT_EQ(sam_header_pg(m.h, 1)->prev_id, 0);
    EXPECT_EQ(sam_header_pg(m.h, 0)->prev_id, -1);
    // Chain ends are programs that no PP names: P2 and Q, at indices 1 and 2.
    ASSERT_EQ(sam_header_npg_end(m.h), 2);
    EXPECT_EQ(sam_header_pg_end(m.h)[0], 1);
    EXPECT_EQ(sam_header_pg_end(m.h)[1], 2);
    // A PP naming a later program is linked by link_programs; one naming no
    // program makes it fail while the model is still made.
    Model fwd("@PG\tID:B\tPP:A\n@PG\tID:A\n");
    ASSERT_NE(fwd.h, nullptr);
    // The forward PP is resolved: B at index 0 points to A at index 1, and only B ends a chain.
    EXPECT_EQ(sam_header_pg(fwd.h, 0)->prev_id, 1);
    ASSERT_EQ(sam_header_npg_end(fwd.h), 1);
    EXPECT_EQ(sam_header_pg_end(fwd.h)[0], 0);
    Model missing("@PG\tID:B\tPP:nobody\n");
    ASSERT_NE(missing.h, nullptr);
    EXPECT_EQ(sam_header_link_programs(missing.h), -1);
}

TEST(SamHeader, RebuiltTextOrder)
{
    // @HD first; other types in the order of the type index.
    EXPECT_EQ(rebuilt("@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@RG\tID:r\n@PG\tID:p\n"),
              "@HD\tVN:1.6\n@PG\tID:p\n@SQ\tSN:a\tLN:1\n@RG\tID:r\n");
    // Adding @CO places @RG after it, even though @RG came first in the input.
    EXPECT_EQ(rebuilt("@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@RG\tID:r\n@PG\tID:p\n@CO\tc\n"),
              "@HD\tVN:1.6\n@PG\tID:p\n@SQ\tSN:a\tLN:1\n@CO\tc\n@RG\tID:r\n");
    // Without @RG, @PG stays after @SQ, so the order depends on which types are present.
    EXPECT_EQ(rebuilt("@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@PG\tID:p\n"), "@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@PG\tID:p\n");
    // Lines of one type keep their order wherever they stood; a second @HD
    // line is dropped.
    EXPECT_EQ(rebuilt("@SQ\tSN:a\tLN:1\n@HD\tVN:1.6\n@SQ\tSN:b\tLN:2\n@HD\tVN:1.4\n"),
              "@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@SQ\tSN:b\tLN:2\n");
    // Many types: the index grows and the order follows its slots.
    std::string many = "@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@RG\tID:r\n@PG\tID:p\n@CO\tc\n@XA\tkk:v\n@XB\tkk:v\n"
                       "@XC\tkk:v\n@XD\tkk:v\n";
    // Only the length and the leading @HD are checked. Equal length shows that no line was lost or
    // doubled.
    std::string r = rebuilt(many);
    EXPECT_EQ(r.size(), many.size());
    EXPECT_EQ(r.substr(0, 11), "@HD\tVN:1.6\n");
}

TEST(SamHeader, EditingLinesAndTags)
{
    Model m("@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\n");
    ASSERT_NE(m.h, nullptr);
    sam_header_line* sq = sam_header_find_line(m.h, "SQ", "SN", "chr1");
    // The key/value list ends with a null pointer cast to const char*, so the variadic call reads
    // a pointer. The new M5 is appended at the end of the line.
    ASSERT_EQ(sam_header_set_tags(m.h, sq, "M5", "0123", (const char*)nullptr), 0);
    ASSERT_EQ(sam_header_rebuild_text(m.h), 0);
    EXPECT_STREQ(sam_header_text(m.h), "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\tM5:0123\n");
    // Existing tags are changed in place, so LN keeps its place before M5.
    ASSERT_EQ(sam_header_set_tags(m.h, sq, "M5", "4567", "LN", "101", (const char*)nullptr), 0);
    ASSERT_EQ(sam_header_rebuild_text(m.h), 0);
    EXPECT_STREQ(sam_header_text(m.h), "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:101\tM5:4567\n");

    EXPECT_EQ(sam_header_add_line(m.h, "RG", "ID", "x", "SM", "y", (const char*)nullptr), 0);
    // The return is the new line's order within its type: the second @RG gives 1.
    EXPECT_EQ(sam_header_add_line(m.h, "RG", "ID", "z", (const char*)nullptr), 1);
    // The text gains the lines as added, before any rebuild.
    EXPECT_EQ(std::string(sam_header_text(m.h)),
              "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:101\tM5:4567\n@RG\tID:x\tSM:y\n@RG\tID:z\n");
    EXPECT_EQ(sam_header_text_length(m.h), strlen(sam_header_text(m.h)));
    ASSERT_NE(sam_header_find_read_group(m.h, "z"), nullptr);
    // The read group entry points back to its line.
    EXPECT_EQ(sam_header_find_read_group(m.h, "z")->line->order, 1);
    EXPECT_EQ(sam_header_add_line(m.h, "SQ", "SN", "chr9", "LN", "9", (const char*)nullptr), 1);
    // An @SQ added after parsing joins the reference index at the next slot, and its LN gives the
    // length.
    EXPECT_EQ(sam_header_ref_index(m.h, "chr9"), 1);
    EXPECT_EQ(sam_header_ref(m.h, 1)->len, 9);
}

} // namespace
