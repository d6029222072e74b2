// Piece cutting, batching, stealing and the region/span plan of the sharding
// scheduler.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "driver/sharder.h"

namespace {

const uint32_t M = 1000000;

std::vector<Contig> table()
{
    // chr1 3.5M, chr2 2M, chr3 1M, then the unmapped-read pseudo-contig.
    return {{"chr1", 0, 3500000}, {"chr2", 0, 2000000}, {"chr3", 0, 1000000}, {"NO_COOR", 0, 0}};
}

SchedulerSettings settings(int workers, uint32_t pieceSize = M)
{
    SchedulerSettings s;
    s.workers = workers;
    s.pieceSize = pieceSize;
    s.progress = 0;
    return s;
}

std::vector<Piece> drain(Sharder& sh, int worker = 0)
{
    std::vector<Piece> out;
    Piece p{};
    while (sh.next(p, worker)) out.push_back(p);
    return out;
}

std::string str(const Piece& p)
{
    return std::string(p.contig) + ":" + std::to_string(p.start) + "-" + std::to_string(p.end) + "#" +
           std::to_string(p.seq) + "r" + std::to_string(p.region);
}

TEST(ShardScheduler, CutsSpansIntoPiecesUnmappedFirst)
{
    TraversalPlan plan;
    auto contigs = table();
    ASSERT_TRUE(buildTraversalPlan(plan, contigs, nullptr, {}));
    ASSERT_EQ(plan.regions.size(), 4u);
    ASSERT_EQ(plan.spans.size(), 4u);
    EXPECT_EQ(plan.totalBases, 6500000u);

    Sharder sh(plan.spans, settings(1));
    EXPECT_EQ(sh.frontier(), std::make_pair(0, -1));
    std::vector<std::string> got;
    for (const Piece& p : drain(sh)) got.push_back(str(p));
    // The unmapped piece goes out first with number 0; chr1 of 3.5 pieces is
    // cut at the piece size with a short last piece.
    std::vector<std::string> want = {"NO_COOR:0-0#0r3",          "chr1:0-1000000#1r0",       "chr1:1000000-2000000#2r0",
                                     "chr1:2000000-3000000#3r0", "chr1:3000000-3500000#4r0", "chr2:0-1000000#5r1",
                                     "chr2:1000000-2000000#6r1", "chr3:0-1000000#7r2"};
    EXPECT_EQ(got, want);
    // Once the regular spans start, the frontier is their first piece.
    EXPECT_EQ(sh.frontier(), std::make_pair(0, 1));
}

// Extra cuts end a piece early; the next one goes on to the regular
// boundary of the span (counted from the span's start), and cuts at a
// span's start, past its end or on other contigs change nothing.
TEST(ShardScheduler, CutsEndPiecesEarlyAndKeepTheRegularBoundaries)
{
    TraversalPlan plan;
    auto contigs = table();
    ASSERT_TRUE(buildTraversalPlan(plan, contigs, nullptr, {}));
    Sharder sh(plan.spans, settings(1));
    sh.setCuts({{"chr1", {1500, 999999, 1000000, 2500000, 3400000, 3600000}}, {"chr3", {0, 500000}}, {"chrX", {5}}});
    std::vector<std::string> got;
    for (const Piece& p : drain(sh)) got.push_back(str(p));
    std::vector<std::string> want = {
        "NO_COOR:0-0#0r3",          "chr1:0-1500#1r0",          "chr1:1500-999999#2r0",      "chr1:999999-1000000#3r0",
        "chr1:1000000-2000000#4r0", "chr1:2000000-2500000#5r0", "chr1:2500000-3000000#6r0",  "chr1:3000000-3400000#7r0",
        "chr1:3400000-3500000#8r0", "chr2:0-1000000#9r1",       "chr2:1000000-2000000#10r1", "chr3:0-500000#11r2",
        "chr3:500000-1000000#12r2"};
    EXPECT_EQ(got, want);

    Piece span{};
    span.contig = "chr2";
    span.start = 1234;
    span.end = 2001234;
    span.region = 0;
    Sharder one({span}, settings(1));
    one.setCuts({{"chr2", {500000}}});
    got.clear();
    for (const Piece& p : drain(one)) got.push_back(str(p));
    want = {"chr2:1234-500000#0r0", "chr2:500000-1001234#1r0", "chr2:1001234-2001234#2r0"};
    EXPECT_EQ(got, want);
}

TEST(ShardScheduler, EmptySpanListAndOnlyUnmapped)
{
    Sharder empty(std::vector<Piece>{}, settings(4));
    Piece p{};
    for (int w = -1; w < 4; ++w) EXPECT_FALSE(empty.next(p, w));

    std::vector<Contig> onlyNoCoor = {{"NO_COOR", 0, 0}};
    TraversalPlan plan;
    ASSERT_TRUE(buildTraversalPlan(plan, onlyNoCoor, nullptr, {}));
    Sharder sh(plan.spans, settings(2));
    auto pieces = drain(sh);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(str(pieces[0]), "NO_COOR:0-0#0r0");
    EXPECT_EQ(sh.totalBases(), 0u);
}

TEST(ShardScheduler, BatchesFollowGroupLengthAndGap)
{
    // One span of 12 pieces.
    std::vector<Contig> one = {{"chr1", 0, 12 * 1000}};
    TraversalPlan plan;
    ASSERT_TRUE(buildTraversalPlan(plan, one, nullptr, {}));
    struct Case {
        int groupLen, groupGap;
        std::vector<size_t> sizes;
    } cases[] = {
        {1, 1, std::vector<size_t>(12, 1)},   // defaults: one piece per batch
        {5000, 1, std::vector<size_t>(6, 2)}, // gap measured from the first piece's end
        {5000, 1000, {3, 3, 3, 3}},           // a gap of one piece lets a third join
        {5000, 100000, {5, 5, 2}},            // span reaches the group length after 5
        {6000, 100000, {6, 6}},
    };
    for (const Case& c : cases) {
        SchedulerSettings s = settings(1, 1000);
        s.groupLen = c.groupLen;
        s.groupGap = c.groupGap;
        Sharder sh(plan.spans, s);
        std::vector<Piece> batch;
        std::vector<size_t> sizes;
        int expectSeq = 0;
        while (sh.nextBatch(batch)) {
            sizes.push_back(batch.size());
            for (const Piece& p : batch) EXPECT_EQ(p.seq, expectSeq++);
        }
        EXPECT_EQ(sizes, c.sizes) << c.groupLen << "/" << c.groupGap;
    }
}

TEST(ShardScheduler, BatchStopsAtContigChangeAndUnmappedPiece)
{
    std::vector<Contig> contigs = {{"a", 0, 2000}, {"b", 0, 2000}, {"NO_COOR", 0, 0}};
    TraversalPlan plan;
    ASSERT_TRUE(buildTraversalPlan(plan, contigs, nullptr, {}));
    SchedulerSettings s = settings(1, 1000);
    s.groupLen = 100000;
    s.groupGap = 100000;
    Sharder sh(plan.spans, s);
    std::vector<Piece> batch;
    std::vector<std::vector<std::string>> got;
    while (sh.nextBatch(batch)) {
        got.emplace_back();
        for (const Piece& p : batch) got.back().push_back(str(p));
    }
    std::vector<std::vector<std::string>> want = {
        {"NO_COOR:0-0#0r2"}, {"a:0-1000#1r0", "a:1000-2000#2r0"}, {"b:0-1000#3r1", "b:1000-2000#4r1"}};
    EXPECT_EQ(got, want);
}

TEST(ShardScheduler, StealPolicies)
{
    // Batches of six pieces: worker 0 holds 0..5, worker 1 holds 6..11 after
    // taking their first pieces; worker 0 takes one more, leaving 2..5 (4) and
    // 7..11 (5); worker 2 finds nothing left to cut and steals.
    std::vector<Contig> one = {{"chr1", 0, 12 * 1000}};
    TraversalPlan plan;
    ASSERT_TRUE(buildTraversalPlan(plan, one, nullptr, {}));
    struct Case {
        int inter, intra;
        std::set<int> allowed;
    } cases[] = {
        {0, 0, {2}},
        {0, 1, {5}},
        {1, 0, {7}},
        {1, 1, {11}},
        {2, 0, {2, 7}},
        {2, 1, {5, 11}},
        {1, 2, {7, 8, 9, 10, 11}},
        {2, 2, {2, 3, 4, 5, 7, 8, 9, 10, 11}},
    };
    for (const Case& c : cases) {
        SchedulerSettings s = settings(3, 1000);
        s.groupLen = 6000;
        s.groupGap = 100000;
        s.interPolicy = c.inter;
        s.intraPolicy = c.intra;
        Sharder sh(plan.spans, s);
        Piece p{};
        ASSERT_TRUE(sh.next(p, 0));
        EXPECT_EQ(p.seq, 0);
        ASSERT_TRUE(sh.next(p, 1));
        EXPECT_EQ(p.seq, 6);
        ASSERT_TRUE(sh.next(p, 0));
        EXPECT_EQ(p.seq, 1);
        ASSERT_TRUE(sh.next(p, 2));
        EXPECT_TRUE(c.allowed.count(p.seq)) << c.inter << "/" << c.intra << " stole " << p.seq;
        // Everything is handed out exactly once in the end.
        std::set<int> seen = {0, 6, 1, p.seq};
        for (int w = 0; w < 3; ++w)
            while (sh.next(p, w)) EXPECT_TRUE(seen.insert(p.seq).second);
        EXPECT_EQ(seen.size(), 12u);
    }
}

TEST(ShardScheduler, SingleActiveWorkerServesEarliestQueue)
{
    // With one worker the scheduler always serves the queue whose first piece
    // is earliest, whatever index the worker gives.
    std::vector<Contig> one = {{"chr1", 0, 4000}};
    TraversalPlan plan;
    ASSERT_TRUE(buildTraversalPlan(plan, one, nullptr, {}));
    Sharder sh(plan.spans, settings(1, 1000));
    Piece p{};
    std::vector<int> seqs;
    while (sh.next(p, 5)) seqs.push_back(p.seq);
    EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2, 3}));
}

RegionMap regionsOf(std::initializer_list<std::pair<const char*, std::pair<uint32_t, uint32_t>>> list)
{
    RegionMap m;
    for (auto& e : list) m[e.first].push_back(Interval{e.first, e.second.first, e.second.second});
    // Point the contig names at the map keys, as the real lists do.
    for (auto& kv : m)
        for (auto& iv : kv.second) iv.contig = kv.first.c_str();
    return m;
}

TEST(TraversalPlan, IntervalRegionsAreClippedAndUnknownContigsDropped)
{
    auto contigs = table();
    RegionMap ivs = regionsOf({{"chr2", {100, 200}},
                               {"chr2", {1999000, 4294967295u}},
                               {"chr1", {5, 10}},
                               {"chrUn", {0, 10}},
                               {"chr3", {2000000, 2000100}}});
    TraversalPlan plan;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(buildTraversalPlan(plan, contigs, &ivs, {}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: Unknown contig chrUn, ignored\n");
    std::vector<std::string> got;
    for (const Piece& p : plan.spans) got.push_back(str(p));
    std::vector<std::string> want = {"chr1:5-10#0r0", "chr2:100-200#0r1", "chr2:1999000-2000000#0r2",
                                     "chr3:1000000-1000000#0r3"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(plan.totalBases, 5u + 100u + 1000u);
    // The contig names of regions and spans are those of the contig table.
    EXPECT_EQ(plan.spans[1].contig, contigs[1].name);
    EXPECT_EQ(plan.spans[1].interval, &plan.regions[1]);
}

TEST(TraversalPlan, ShardsIntersectRegions)
{
    auto contigs = table();
    struct Case {
        const char* what;
        RegionMap shards;
        bool withIntervals;
        std::vector<std::string> spans;
    } cases[] = {
        {"second million of chr1", regionsOf({{"chr1", {M, 2 * M}}}), false, {"chr1:1000000-2000000#0r0"}},
        {"end of chr3 and NO_COOR",
         regionsOf({{"chr3", {500, 4294967295u}}, {"NO_COOR", {0, 4294967295u}}}),
         false,
         {"chr3:500-1000000#0r2", "NO_COOR:0-0#0r3"}},
        {"chr1 tail, chr2 head",
         regionsOf({{"chr1", {3000000, 3500000}}, {"chr2", {0, 10}}}),
         false,
         {"chr1:3000000-3500000#0r0", "chr2:0-10#0r1"}},
        {"touching shards merge", regionsOf({{"chr1", {0, 100}}, {"chr1", {100, 200}}}), false, {"chr1:0-200#0r0"}},
        {"unknown shard contig",
         regionsOf({{"chr3", {0, 4294967295u}}, {"chrUn", {0, 10}}}),
         false,
         {"chr3:0-1000000#0r2"}},
        // Over interval regions chr1 [5,10), chr2 [100,200), chr2 [1999000, end)
        {"shard over interval regions",
         regionsOf({{"chr1", {7, 3500000}}, {"chr2", {0, 150}}}),
         true,
         {"chr1:7-10#0r0", "chr2:100-150#0r1"}},
    };
    RegionMap ivs = regionsOf({{"chr1", {5, 10}}, {"chr2", {100, 200}}, {"chr2", {1999000, 2000000}}});
    for (const Case& c : cases) {
        TraversalPlan plan;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(buildTraversalPlan(plan, contigs, c.withIntervals ? &ivs : nullptr, c.shards)) << c.what;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.shards.count("chrUn") ? "Warning: Unknown contig chrUn, ignored\n" : "") << c.what;
        std::vector<std::string> got;
        for (const Piece& p : plan.spans) got.push_back(str(p));
        EXPECT_EQ(got, c.spans) << c.what;
    }
}

TEST(TraversalPlan, DiscontinuousShardsFail)
{
    auto contigs = table();
    struct Case {
        RegionMap shards;
        const char* message;
    } cases[] = {
        {regionsOf({{"chr1", {0, 100}}, {"chr1", {200, 300}}}),
         "Error: Discontinuity between shard chr1:1-100 and chr1:201-300\n"},
        {regionsOf({{"chr1", {0, 1750000}}, {"chr2", {0, 10}}}),
         "Error: Discontinuity between shard chr1:1-1750000 and chr2:1-10\n"},
        {regionsOf({{"chr1", {0, 3500000}}, {"chr2", {5, 10}}}),
         "Error: Discontinuity between shard chr1:1-3500000 and chr2:6-10\n"},
        {regionsOf({{"chr1", {0, 3500000}}, {"chr3", {0, 10}}}),
         "Error: Discontinuity between shard chr1:1-3500000 and chr3:1-10\n"},
        // A shard wholly past its contig's end would traverse nothing.
        {regionsOf({{"chr1", {3500000, 3600000}}}),
         "Error: Shard chr1:3500001-3600000 lies past the end of contig chr1 (3500000 bases)\n"},
    };
    for (const Case& c : cases) {
        TraversalPlan plan;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(buildTraversalPlan(plan, contigs, nullptr, c.shards));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

} // namespace

// A percentage line names the first base (1-based) of the piece whose
// completion crossed the mark, also when pieces finish out of genome order.
TEST(ShardScheduler, ProgressLinesNameThePieceThatCrossedTheMark)
{
    TraversalPlan plan;
    std::vector<Contig> contigs = {{"chr1", 0, 2000000}, {"chr2", 0, 2000000}, {"NO_COOR", 0, 0}};
    ASSERT_TRUE(buildTraversalPlan(plan, contigs, nullptr, {}));
    SchedulerSettings s = settings(1);
    s.progress = 1;
    Sharder sh(plan.spans, s);
    std::vector<Piece> pieces = drain(sh);
    ASSERT_EQ(pieces.size(), 5u); // NO_COOR, then four 1M pieces
    testing::internal::CaptureStderr();
    // Reverse order: the last piece of chr2 first, chr1's first piece last.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        Results none;
        sh.complete(*it, none, 0, 0);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> marks;
    for (size_t at = err.find("progress "); at != std::string::npos; at = err.find("progress ", at + 1))
        marks.push_back(err.substr(at, err.find(',', at) - at));
    const std::vector<std::string> want = {"progress 25% @chr2:1000001", "progress 50% @chr2:1",
                                           "progress 75% @chr1:1000001", "progress 100% @chr1:1"};
    EXPECT_EQ(marks, want) << err;
}
