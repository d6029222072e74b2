// Ordered output of finished pieces, the output frontier and back-pressure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "driver/merger.h"
#include "driver/sharder.h"
#include "merger_test_algo.h"

namespace {

SchedulerSettings settings(int workers, uint32_t pieceSize, int countLimit = 1000000, int64_t memLimit = 6442450944LL)
{
    SchedulerSettings s;
    s.workers = workers;
    s.pieceSize = pieceSize;
    s.countLimit = countLimit;
    s.memLimit = memLimit;
    s.progress = 0;
    return s;
}

// Takes the results over (null: none from that algo).
Results own(std::initializer_list<Algo::Result*> raw)
{
    Results r;
    for (Algo::Result* p : raw) r.emplace_back(p);
    return r;
}

Results resultsFor(const Piece& p, size_t algos, uint64_t size = 1024)
{
    Results r;
    for (size_t j = 0; j < algos; ++j) r.push_back(std::make_unique<RecordingResult>(p.seq, size));
    return r;
}

bool collectNow(Sharder& sh, std::vector<int>& seqs)
{
    // The frontier decides what is collectable; a collect that would wait is
    // not made (the caller knows something is collectable).
    std::vector<std::pair<Piece, Results>> batch;
    if (!sh.collect(batch)) return false;
    for (auto& e : batch) seqs.push_back(e.first.seq);
    return true;
}

TEST(Merger, OutOfOrderCompletionIsOutputInOrder)
{
    std::vector<Contig> one = {{"chr1", 0, 3000}};
    TraversalPlan plan;
    ASSERT_TRUE(buildTraversalPlan(plan, one, nullptr, {}));
    Sharder sh(plan.spans, settings(3, 1000));
    Piece p[3];
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sh.next(p[i], i));
    Piece none{};
    EXPECT_FALSE(sh.next(none, 0));

    auto r2 = resultsFor(p[2], 1);
    sh.complete(p[2], r2, 0, 0);
    EXPECT_EQ(sh.frontier(), std::make_pair(0, 0)); // nothing is output after piece 2
    auto r0 = resultsFor(p[0], 1);
    sh.complete(p[0], r0, 0, 0);
    EXPECT_EQ(sh.frontier(), std::make_pair(0, 1));
    std::vector<int> seqs;
    ASSERT_TRUE(collectNow(sh, seqs));
    EXPECT_EQ(seqs, std::vector<int>{0});
    auto r1 = resultsFor(p[1], 1);
    sh.complete(p[1], r1, 0, 0);
    EXPECT_EQ(sh.frontier().first, -1); // all complete
    ASSERT_TRUE(collectNow(sh, seqs));
    EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(collectNow(sh, seqs)); // traversal over
}

TEST(Merger, AlgosSeeResultsInGenomeOrderUnmappedLast)
{
    std::vector<Contig> contigs = {{"a", 0, 5000}, {"b", 0, 2500}, {"NO_COOR", 0, 0}};
    TraversalPlan plan;
    ASSERT_TRUE(buildTraversalPlan(plan, contigs, nullptr, {}));
    Sharder sh(plan.spans, settings(2, 1000));
    RecordingAlgo first, second;
    std::vector<Algo*> algos = {&first, &second};
    std::thread merger{Merger(&sh, algos)};

    // Hand everything out, then complete in reverse order; the second algo
    // gives no result for odd pieces.
    std::vector<Piece> pieces;
    Piece p{};
    while (sh.next(p, static_cast<int>(pieces.size() % 2))) pieces.push_back(p);
    ASSERT_EQ(pieces.size(), 9u);
    EXPECT_STREQ(pieces[0].contig, "NO_COOR");
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        Results r = own({new RecordingResult(it->seq, 10), it->seq % 2 ? nullptr : new RecordingResult(it->seq, 10)});
        sh.complete(*it, r, 0, 0);
    }
    merger.join();
    // Genome order: a (seq 1..5), b (6..8), then the unmapped piece 0.
    EXPECT_EQ(first.seqs(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 0}));
    EXPECT_EQ(second.seqs(), (std::vector<int>{2, 4, 6, 8, 0}));
    EXPECT_EQ(sh.memoryInUse(), 0);
    EXPECT_EQ(sh.waitingCount(), 0u);
}

TEST(Merger, PieceWithoutResultsCallsNoOutput)
{
    std::vector<Contig> contigs = {{"a", 0, 10}, {"NO_COOR", 0, 0}};
    TraversalPlan plan;
    ASSERT_TRUE(buildTraversalPlan(plan, contigs, nullptr, {}));
    Sharder sh(plan.spans, settings(1, 1000));
    RecordingAlgo algo;
    std::thread merger{Merger(&sh, {&algo})};
    Piece p{};
    while (sh.next(p, 0)) {
        // The unmapped piece of a run that skips unmapped reads: null results.
        Results r = own({isNoCoorContig(p.contig) ? nullptr : new RecordingResult(p.seq, 1)});
        sh.complete(p, r, 0, 0);
    }
    merger.join();
    EXPECT_EQ(algo.seqs(), std::vector<int>{1});
}

TEST(Merger, EmptySpanListEndsAtOnce)
{
    Sharder sh(std::vector<Piece>{}, settings(2, 1000));
    RecordingAlgo algo;
    std::thread merger{Merger(&sh, {&algo})};
    merger.join();
    EXPECT_TRUE(algo.seqs().empty());
}

TEST(Merger, RegionsWithoutPiecesDoNotStallTheFrontier)
{
    // Interval regions of which a middle one gets no span under the shard
    // list (it lies past the end of its contig, where the shard ends).
    std::vector<Contig> contigs = {{"a", 0, 1000}, {"b", 0, 1000}};
    RegionMap ivs;
    ivs["a"] = {Interval{"a", 0, 100}, Interval{"a", 5000, 6000}};
    ivs["b"] = {Interval{"b", 0, 100}};
    RegionMap shards;
    shards["a"] = {Interval{"a", 50, 1000}};
    shards["b"] = {Interval{"b", 0, 4294967295u}};
    TraversalPlan plan;
    ASSERT_TRUE(buildTraversalPlan(plan, contigs, &ivs, shards));
    ASSERT_EQ(plan.spans.size(), 2u);
    EXPECT_EQ(plan.spans[0].region, 0);
    EXPECT_EQ(plan.spans[1].region, 2);
    Sharder sh(plan.spans, settings(1, 1000));
    RecordingAlgo algo;
    std::thread merger{Merger(&sh, {&algo})};
    Piece p{};
    while (sh.next(p, 0)) {
        auto r = resultsFor(p, 1);
        sh.complete(p, r, 0, 0);
    }
    merger.join();
    EXPECT_EQ(algo.seqs(), (std::vector<int>{0, 1}));
}

TEST(Merger, CapacityHoldsWorkerUntilFrontierIsOutput)
{
    std::vector<Contig> one = {{"chr1", 0, 3000}};
    TraversalPlan plan;
    ASSERT_TRUE(buildTraversalPlan(plan, one, nullptr, {}));
    Sharder sh(plan.spans, settings(3, 1000, 1));
    Piece p[3];
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sh.next(p[i], i));
    RecordingAlgo algo;
    std::thread merger{Merger(&sh, {&algo})};

    // Piece 2 waits alone: not over the capacity of one.
    auto r2 = resultsFor(p[2], 1);
    sh.complete(p[2], r2, 0, 0);
    // Piece 1 makes two waiting entries: its worker is held back.
    std::atomic<bool> released{false};
    std::pair<int, int> frontierAtRelease;
    std::thread held([&] {
        auto r1 = resultsFor(p[1], 1);
        sh.complete(p[1], r1, 0, 0);
        frontierAtRelease = sh.frontier();
        released = true;
    });
    // Piece 1's result is stored: its worker is inside complete().
    while (sh.waitingCount() < 2) std::this_thread::yield();
    EXPECT_FALSE(released.load());
    EXPECT_TRUE(algo.seqs().empty());
    // The frontier piece completes: everything is output and the worker goes on.
    auto r0 = resultsFor(p[0], 1);
    sh.complete(p[0], r0, 0, 0);
    held.join();
    merger.join();
    EXPECT_TRUE(released.load());
    // Held back until the frontier had passed piece 0.
    EXPECT_NE(frontierAtRelease, std::make_pair(p[0].region, p[0].seq));
    EXPECT_EQ(algo.seqs(), (std::vector<int>{0, 1, 2}));
}

TEST(Merger, LastActiveWorkerIsNeverHeld)
{
    std::vector<Contig> one = {{"chr1", 0, 3000}};
    TraversalPlan plan;
    ASSERT_TRUE(buildTraversalPlan(plan, one, nullptr, {}));
    Sharder sh(plan.spans, settings(2, 1000, 1));
    Piece p[3];
    ASSERT_TRUE(sh.next(p[0], 0));
    ASSERT_TRUE(sh.next(p[1], 1));
    ASSERT_TRUE(sh.next(p[2], 1));
    // The other worker leaves; the remaining one completes beyond the
    // frontier with the capacity exceeded and is not held.
    sh.workerDone();
    auto r2 = resultsFor(p[2], 1);
    sh.complete(p[2], r2, 0, 0);
    auto r1 = resultsFor(p[1], 1);
    sh.complete(p[1], r1, 0, 0);
    EXPECT_EQ(sh.waitingCount(), 2u);
    auto r0 = resultsFor(p[0], 1);
    sh.complete(p[0], r0, 0, 0);
    std::vector<int> seqs;
    ASSERT_TRUE(collectNow(sh, seqs));
    EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2}));
}

// Many workers taking pieces, finishing them after random delays and
// completing them, with a merger outputting: every piece comes out once, in
// genome order, whatever the capacities and steal policies.
TEST(Merger, ConcurrentTraversalOutputsEveryPieceOnceInOrder)
{
    std::vector<Contig> contigs = {{"a", 0, 40000}, {"b", 0, 25000}, {"c", 0, 0}, {"d", 0, 17000}, {"NO_COOR", 0, 0}};
    TraversalPlan plan;
    ASSERT_TRUE(buildTraversalPlan(plan, contigs, nullptr, {}));
    struct Case {
        int countLimit;
        int64_t memLimit;
        int inter, intra, groupLen, groupGap;
    } cases[] = {
        {1000000, 6442450944LL, 2, 1, 1, 1}, {1, 6442450944LL, 2, 1, 1, 1}, {1000000, 3000, 0, 0, 5000, 2000},
        {2, 6442450944LL, 1, 2, 3000, 1000}, {1, 1, 2, 2, 4000, 4000},
    };
    for (const Case& c : cases) {
        SchedulerSettings s = settings(6, 1000, c.countLimit, c.memLimit);
        s.interPolicy = c.inter;
        s.intraPolicy = c.intra;
        s.groupLen = c.groupLen;
        s.groupGap = c.groupGap;
        Sharder sh(plan.spans, s);
        RecordingAlgo algo;
        std::thread merger{Merger(&sh, {&algo})};
        std::vector<std::thread> workers;
        for (int w = 0; w < s.workers; ++w) {
            workers.emplace_back([&sh, w] {
                std::mt19937 rng(w * 7 + 1);
                Piece p{};
                while (sh.next(p, w)) {
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
                    Results r = own({new RecordingResult(p.seq, 1000, p.region)});
                    sh.complete(p, r, 0, 0);
                }
                sh.workerDone();
            });
        }
        for (auto& t : workers) t.join();
        merger.join();
        // Pieces: a 40, b 25, c 1 (empty), d 17, NO_COOR 1 = 84, numbered with
        // the unmapped piece first; output in region order, unmapped last.
        std::vector<int> want;
        for (int i = 1; i < 84; ++i) want.push_back(i);
        want.push_back(0);
        EXPECT_EQ(algo.seqs(), want) << c.countLimit << " " << c.memLimit;
        EXPECT_EQ(sh.memoryInUse(), 0);
    }
}

} // namespace
