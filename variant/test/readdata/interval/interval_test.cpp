// Interval strings, their text form and the interval list operations.
#include "readdata/interval/interval.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kEnd = Interval::kToEnd;

struct ParseCase {
    const char* text;
    bool ok;
    const char* contig;
    uint32_t start, end;
};

// Text coordinates are 1-based and inclusive, stored as a zero-based start and an end:
// "chr1:100-200" gives 99..200. "+N" is a length, so 100+50 gives 99..149. A lone position gives
// one base, 99..100. A trailing "-" or "+" runs to kEnd. Zero, an end before the start, a zero
// length, commas and any text after the numbers are all refused.
TEST(IntervalParse, GrammarTable)
{
    // With no known-contig table, "HLA-A*01:01:01:01" splits at its last colon: the contig becomes
    // "HLA-A*01:01:01" and the position 01 gives 0..1. NO_COOR ignores everything after it, even
    // "junk". Empty text parses as a whole, unnamed contig.
    const ParseCase cases[] = {
        {"chr1", true, "chr1", 0, kEnd},
        {"chr1:100", true, "chr1", 99, 100},
        {"chr1:100-100", true, "chr1", 99, 100},
        {"chr1:100-200", true, "chr1", 99, 200},
        {"chr1:100+50", true, "chr1", 99, 149},
        {"chr1:100-", true, "chr1", 99, kEnd},
        {"chr1:100+", true, "chr1", 99, kEnd},
        {"chr1:0100-0200", true, "chr1", 99, 200}, // decimal, not octal
        {"chr1: 100- 200", true, "chr1", 99, 200}, // blanks before numbers
        {"chr1:100-200xyz", false, "", 0, 0},      // text after E is refused, not dropped
        {"chr1:1-100;chr2", false, "", 0, 0},
        {"chr1:100--200", false, "", 0, 0},
        {"chr1:100+-5", false, "", 0, 0},
        {"chr1:1-99999999999999999999", false, "", 0, 0}, // end does not fit 32 bits
        {":1-100", false, "", 0, 0},                      // range without a contig
        {"chr1:4294967295", true, "chr1", 4294967294u, 4294967295u},
        {"chr1:100-99", false, "", 0, 0},
        {"chr1:200-100", false, "", 0, 0},
        {"chr1:100+0", false, "", 0, 0},
        {"chr1:0-10", false, "", 0, 0},
        {"chr1:0", false, "", 0, 0},
        {"chr1:", false, "", 0, 0},
        {"chr1:abc", false, "", 0, 0},
        {"chr1:1,000-2,000", false, "", 0, 0},
        {"chr1:100 -200", false, "", 0, 0},
        {"chr1:100x", false, "", 0, 0},
        {"chr1:4294967296", false, "", 0, 0}, // does not fit 32 bits
        {"HLA-A*01:01:01:01:1-10", true, "HLA-A*01:01:01:01", 0, 10},
        {"HLA-A*01:01:01:01", true, "HLA-A*01:01:01", 0, 1}, // no table given
        {"NO_COOR", true, "NO_COOR", 0, kEnd},
        {"NO_COOR:5-10", true, "NO_COOR", 0, kEnd},
        {"NO_COOR:junk", true, "NO_COOR", 0, kEnd},
        {"", true, "", 0, kEnd},
    };
    // Each case is copied into its own std::string because parse takes a writable buffer, and a
    // failed parse must leave that text unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string buf = c.text;
        Interval iv{};
        bool ok = Interval::parse(iv, buf.data());
        // ASSERT stops at the first case whose success flag differs, so that the field checks
        // never read an unset Interval.
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            EXPECT_EQ(buf, c.text) << "text must be unchanged on failure";
            continue;
        }
        EXPECT_STREQ(iv.contig, c.contig);
        EXPECT_EQ(iv.start, c.start);
        EXPECT_EQ(iv.end, c.end);
    }
}

// A name listed in the known-contig map is taken whole, even though it contains colons. A range
// after it splits only at the colon that follows the whole name: ":5-9" gives 4..9.
TEST(IntervalParse, KnownContigIsTakenWhole)
{
    std::map<std::string, int> known{{"HLA-A*01:01:01:01", 0}, {"chr1", 1}};
    std::string a = "HLA-A*01:01:01:01";
    Interval iv{};
    ASSERT_TRUE(Interval::parse(iv, a.data(), &known));
    EXPECT_STREQ(iv.contig, "HLA-A*01:01:01:01");
    EXPECT_EQ(iv.start, 0u);
    EXPECT_EQ(iv.end, kEnd);
    std::string b = "HLA-A*01:01:01:01:5-9";
    ASSERT_TRUE(Interval::parse(iv, b.data(), &known));
    EXPECT_STREQ(iv.contig, "HLA-A*01:01:01:01");
    EXPECT_EQ(iv.start, 4u);
    EXPECT_EQ(iv.end, 9u);

    // The same through an interval list and the shard list.
    IntervalList list;
    // The map must be set before addString, so that the comma list is split using the known names.
    list.setKnownContigs(&known);
    ASSERT_TRUE(list.addString("HLA-A*01:01:01:01,chr1:1-10"));
    ASSERT_EQ(list.contigs.size(), 2u);
    EXPECT_STREQ(list.contigs[0].name, "HLA-A*01:01:01:01");
    // The bare known name gives one record spanning the whole contig.
    EXPECT_EQ(list.byContig[0][0].end, kEnd);

    // parseShardList accepts the same optional map and keeps the full name as the key.
    RegionMap shards;
    std::string text = "HLA-A*01:01:01:01";
    ASSERT_TRUE(parseShardList(text.data(), shards, &known));
    ASSERT_EQ(shards.count("HLA-A*01:01:01:01"), 1u);
}

// toString reverses parse. Start 0 with end 10 prints "chr2:1-10". Start 0 with kEnd prints the
// bare name. A nonzero start with kEnd prints the end as the number 4294967295. The result is
// capped at 255 characters, shown here with a 400-character name.
TEST(IntervalText, ToString)
{
    EXPECT_EQ(Interval::toString(Interval{"chr2", 0, 10}), "chr2:1-10");
    EXPECT_EQ(Interval::toString(Interval{"NO_COOR", 0, kEnd}), "NO_COOR");
    EXPECT_EQ(Interval::toString(Interval{"chr1", 99, kEnd}), "chr1:100-4294967295");
    std::string longName(400, 'c');
    EXPECT_EQ(Interval::toString(Interval{longName.c_str(), 0, 1}).size(), 255u);
}

// Records of one contig as (start, end, name) triples.
std::vector<std::tuple<uint32_t, uint32_t, std::string>> recordsOf(const IntervalList& l, const char* contig)
{
    std::vector<std::tuple<uint32_t, uint32_t, std::string>> v;
    // An unknown contig, or an index with no record vector, gives an empty list rather than an
    // out-of-range access.
    auto it = l.contigIndex.find(contig);
    if (it == l.contigIndex.end() || size_t(it->second) >= l.byContig.size()) return v;
    for (const auto& r : l.byContig[it->second]) {
        // EXPECT_EQ on two const char* compares pointers, so every record must share the contig
        // table's own name string, not hold a copy of it.
        EXPECT_EQ(r.contig, l.contigs[it->second].name) << "record contig must point at the table's name";
        v.emplace_back(r.start, r.end, r.name);
    }
    return v;
}

// merge sorts by start and joins records that overlap or only touch: 0-10 and 10-20 meet at 10.
// Names are joined with '|' in start order, giving "a|b". The unnamed record adds nothing, and the
// empty 5-5 record contributes no name. The separate 40-50 record keeps its strand of 1.
TEST(IntervalList, MergeJoinsOverlapsAndTouchingAndNames)
{
    IntervalList l;
    int c = l.addContig("chr1");
    l.addRecord(c, 15, 30, 0, "b");
    l.addRecord(c, 10, 20);
    l.addRecord(c, 0, 10, 0, "a");
    l.addRecord(c, 5, 5, 0, "empty");
    l.addRecord(c, 40, 50, 1, "far");
    l.merge();
    using T = std::tuple<uint32_t, uint32_t, std::string>;
    EXPECT_EQ(recordsOf(l, "chr1"), (std::vector<T>{T{0, 30, "a|b"}, T{40, 50, "far"}}));
    EXPECT_EQ(l.byContig[c][1].strand, 1);
}

// pad(10) clamps the start at 0, so 5-10 becomes 0-20. It leaves the empty 7-7 record as it is,
// and does not move an end that is already kEnd: 100-kEnd becomes 90-kEnd.
TEST(IntervalList, PadWidensAndNarrows)
{
    using T = std::tuple<uint32_t, uint32_t, std::string>;
    IntervalList l;
    int c = l.addContig("chr1");
    l.addRecord(c, 5, 10);
    l.addRecord(c, 7, 7);
    l.addRecord(c, 100, kEnd);
    l.pad(10);
    EXPECT_EQ(recordsOf(l, "chr1"), (std::vector<T>{T{0, 20, ""}, T{7, 7, ""}, T{90, kEnd, ""}}));

    IntervalList n;
    c = n.addContig("chr1");
    n.addRecord(c, 5, 10);
    n.addRecord(c, 100, 200);
    // A negative pad can invert a short record: 5-10 narrowed by 3 becomes 8-7. The merge that
    // follows drops such an inverted record.
    n.pad(-3);
    EXPECT_EQ(recordsOf(n, "chr1"), (std::vector<T>{T{8, 7, ""}, T{103, 197, ""}}));
    n.merge();
    EXPECT_EQ(recordsOf(n, "chr1"), (std::vector<T>{T{103, 197, ""}}));
}

// split(n) makes len/n pieces, with at least one, and places the cuts at len*i/pieces. So 1000/300
// gives 3 pieces, cut at 333 and 666, and 299/100 gives 2 pieces, cut at 149. The pieces keep the
// strand, and each name gets a "_i" suffix only when there is more than one piece.
TEST(IntervalList, SplitTable)
{
    struct Case {
        uint32_t len;
        size_t n;
        std::vector<std::pair<uint32_t, uint32_t>> pieces;
    } cases[] = {
        {300, 100, {{0, 100}, {100, 200}, {200, 300}}},
        {250, 100, {{0, 125}, {125, 250}}},
        {299, 100, {{0, 149}, {149, 299}}},
        {199, 100, {{0, 199}}},
        {1000, 300, {{0, 333}, {333, 666}, {666, 1000}}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.len);
        IntervalList l;
        int c = l.addContig("chr1");
        l.addRecord(c, 0, cs.len, 1, "exon7");
        l.split(cs.n);
        ASSERT_EQ(l.byContig[c].size(), cs.pieces.size());
        for (size_t i = 0; i < cs.pieces.size(); ++i) {
            EXPECT_EQ(l.byContig[c][i].start, cs.pieces[i].first);
            EXPECT_EQ(l.byContig[c][i].end, cs.pieces[i].second);
            EXPECT_EQ(l.byContig[c][i].strand, 1);
            if (cs.pieces.size() > 1)
                EXPECT_EQ(l.byContig[c][i].name, "exon7_" + std::to_string(i));
            else
                EXPECT_EQ(l.byContig[c][i].name, "exon7");
        }
    }
}

// The overlap of 0-110 and 100-200 is 100..110, and both records are cut at its midpoint, 105. The
// record 300-400 overlaps nothing and stays as it is.
TEST(IntervalList, SplitOverlapsMovesToMidpoint)
{
    IntervalList l;
    int c = l.addContig("chr1");
    l.addRecord(c, 0, 110);
    l.addRecord(c, 100, 200);
    l.addRecord(c, 300, 400);
    l.splitOverlaps();
    EXPECT_EQ(l.byContig[c][0].end, 105u);
    EXPECT_EQ(l.byContig[c][1].start, 105u);
    EXPECT_EQ(l.byContig[c][2].start, 300u);
}

// checkContigs returns 1 when every contig is in the table and each given size matches. Adding
// chr2 without a size is accepted here.
TEST(IntervalList, CheckContigs)
{
    std::vector<Contig> table{{"chr1", 0, 1000}, {"chr2", 0, 500}, {"NO_COOR", 0, 0}};
    IntervalList ok;
    ok.addContig("chr2");
    ok.addContig("chr1", 1000);
    // The interval list's order, chr2 before chr1, need not follow the table's order.
    EXPECT_EQ(ok.checkContigs(table), 1);

    IntervalList missing; // a contig known only from a header counts
    missing.addContig("chr1");
    missing.addContig("chrUn", 77);
    EXPECT_EQ(missing.checkContigs(table), 0);

    IntervalList wrong;
    wrong.addContig("chr2", 501);
    testing::internal::CaptureStderr();
    // A size mismatch returns -1 and only fills error, so that the caller can print one message.
    EXPECT_EQ(wrong.checkContigs(table), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // the caller's one message tells it
    EXPECT_EQ(wrong.error, "Contig chr2 from the interval list has an unexpected size 501 != 500");

    // Intervals wholly past a contig's end cover nothing and are refused;
    // one that starts inside the contig is kept (and cut at its end).
    for (const char* text : {"chr2:501-600", "chr2:700-", "chr1:1-10,chr2:600"}) {
        IntervalList past;
        ASSERT_TRUE(past.addString(text));
        EXPECT_EQ(past.checkContigs(table), -1) << text;
        EXPECT_NE(past.error.find("lies past the end of contig chr2 (500 bases)"), std::string::npos) << text;
    }
    IntervalList inside;
    // "chr2:500-600" starts at 499, inside the 500 bases, so it is kept.
    ASSERT_TRUE(inside.addString("chr2:500-600"));
    EXPECT_EQ(inside.checkContigs(table), 1);
}

TEST(IntervalList, RegionsAndTargets)
{
    IntervalList l;
    ASSERT_TRUE(l.addString("chr2:5-10,chr1:1-10"));
    RegionMap regions;
    // Regions are keyed by contig name and hold zero-based coordinates: "chr1:1-10" gives start 0.
    l.getRegions(regions);
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions["chr1"][0].start, 0u);
    EXPECT_EQ(regions["chr2"][0].end, 10u);
    std::map<std::string, std::vector<NamedInterval>> targets;
    // getTargets returns 0 and yields nothing unless the TYPE_BED flag is set.
    EXPECT_EQ(l.getTargets(targets), 0) << "interval text carries no targets";
    l.type |= IntervalList::TYPE_BED;
    int c = l.contigIndex["chr1"];
    l.addRecord(c, 100, 200, 0, "t0");
    l.addRecord(c, 20, 30, 0, "t1");
    // Once the flag is set, the targets come back sorted by start: 0-10 from the text, then t1 at
    // 20-30, then t0 at 100-200.
    EXPECT_EQ(l.getTargets(targets), 1);
    ASSERT_EQ(targets["chr1"].size(), 3u);
    EXPECT_EQ(targets["chr1"][1].name, "t1");
    EXPECT_EQ(targets["chr1"][2].start, 100u);
}

TEST(IntervalList, NormalizeRegions)
{
    RegionMap m;
    m["chr1"] = {{"chr1", 50, 60}, {"chr1", 0, 10}, {"chr1", 5, 20}};
    m["chr2"] = {};
    m["chr3"] = {{"chr3", 5, 5}};
    // Per contig, normalizeRegions sorts and merges overlapping regions, so 0-10 and 5-20 become
    // 0-20. It erases chr2, whose vector was already empty, but keeps chr3 as an empty vector once
    // its empty 5-5 region is gone.
    EXPECT_EQ(normalizeRegions(m), 2u);
    EXPECT_EQ(m.count("chr2"), 0u);
    ASSERT_EQ(m.count("chr3"), 1u);
    EXPECT_TRUE(m["chr3"].empty());
    ASSERT_EQ(m["chr1"].size(), 2u);
    EXPECT_EQ(m["chr1"][0].end, 20u);
    EXPECT_EQ(m["chr1"][1].start, 50u);
}

TEST(IntervalList, AddStringAndShardList)
{
    IntervalList l;
    EXPECT_TRUE(l.addString("chr1:1-10,chr2"));
    // A trailing comma is accepted. Records for chr1 build up across calls, giving two here.
    EXPECT_TRUE(l.addString("chr1:20-30,"));
    EXPECT_EQ(l.byContig[0].size(), 2u);
    testing::internal::CaptureStderr();
    // Pieces are added one at a time, so chr3 stays in the list after the later piece "chr1:10-1"
    // fails. Only the failing piece is named on stderr.
    EXPECT_FALSE(l.addString("chr3:5-6,chr1:10-1"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Failed to parse interval string chr1:10-1\n");
    EXPECT_EQ(l.contigIndex.count("chr3"), 1u) << "pieces before the failure stay";
    EXPECT_EQ(l.count, 0u) << "interval text does not change count";

    RegionMap shards;
    std::string text = "chr1:1-1000,chr1:500-2000,NO_COOR";
    ASSERT_TRUE(parseShardList(text.data(), shards));
    // parseShardList does not merge overlapping shards: chr1 keeps both, and the second starts at
    // 499.
    ASSERT_EQ(shards["chr1"].size(), 2u);
    EXPECT_EQ(shards["chr1"][1].start, 499u);
    // The shard's contig pointer is the map key's own c_str(), compared here as a pointer.
    EXPECT_EQ(shards["chr1"][0].contig, shards.find("chr1")->first.c_str());
    ASSERT_EQ(shards["NO_COOR"].size(), 1u);
    EXPECT_EQ(shards["NO_COOR"][0].end, kEnd);
    EXPECT_EQ(normalizeRegions(shards), 2u);
}

} // namespace
