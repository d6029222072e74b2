// End-to-end runs of the driver with the ReadWriter algo on the example data:
// the output is read back by samtools and compared with what samtools makes
// of the same inputs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "base/coop.h"
#include "driver/merger.h"
#include "driver/options.h"
#include "driver/sharder.h"
#include "driver/traversal.h"
#include "driver/walker.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read_cache.h"
#include "readdata/read_group_modifier.h"
#include "support/test_util.h"

namespace {

const std::string kSource = RAVELITH_SOURCE_DIR;
const std::string kDriver = RAVELITH_DRIVER;
const std::string kRef = kSource + "/example/ref.fa";
const std::string kA = kSource + "/example/reads.bam";
const std::string kB = kSource + "/example/reads2.bam";

// A record with its optional fields sorted: samtools merge moves the RG tag
// to the end of the record when it rewrites it.
std::string canonical(const std::string& rec)
{
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
        size_t tab = rec.find('\t', from);
        fields.push_back(rec.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) break;
        from = tab + 1;
    }
    if (fields.size() > 11) std::sort(fields.begin() + 11, fields.end());
    std::string out;
    for (const std::string& f : fields) out += f + "\t";
    return out;
}

// Records grouped by (contig, position) in file order of the groups; within
// a group sorted, since two inputs may interleave records of one position
// differently while both orders are correct.
std::vector<std::vector<std::string>> positionGroups(const std::string& sam)
{
    std::vector<std::vector<std::string>> groups;
    std::string lastKey;
    for (const std::string& rec : testutil::lines(sam)) {
        size_t t1 = rec.find('\t');
        size_t t2 = rec.find('\t', t1 + 1);
        size_t t3 = rec.find('\t', t2 + 1);
        size_t t4 = rec.find('\t', t3 + 1);
        std::string key = rec.substr(t2 + 1, t4 - t2 - 1);
        if (groups.empty() || key != lastKey) groups.emplace_back();
        groups.back().push_back(canonical(rec));
        lastKey = key;
    }
    for (auto& g : groups) std::sort(g.begin(), g.end());
    return groups;
}

// The third field (RNAME) of a SAM record; "*" for unplaced reads.
std::string rname(const std::string& rec)
{
    size_t t1 = rec.find('\t');
    size_t t2 = rec.find('\t', t1 + 1);
    size_t t3 = rec.find('\t', t2 + 1);
    return rec.substr(t2 + 1, t3 - t2 - 1);
}

class Traversal : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tmp = std::make_unique<testutil::TempDir>("traversal_test");
        dir = tmp->path;
        if (!testutil::haveTool("samtools")) skip = "samtools is not installed";
    }
    static void TearDownTestSuite() { tmp.reset(); }
    void SetUp() override
    {
        if (!skip.empty()) GTEST_SKIP() << skip;
    }

    // Runs the driver with ReadWriter; returns its exit status.
    static int readWriter(const std::string& driverArgs, const std::string& out, const std::string& algoArgs = "")
    {
        // Under a time limit, so that a hang fails the test.
        const int status = testutil::runTimeLimited(
            "", kDriver + " " + driverArgs + " --algo ReadWriter " + algoArgs + " " + out, 300, dir + "/err.txt");
        if (status != 0) std::fprintf(stderr, "%s", testutil::slurp(dir + "/err.txt").c_str());
        return status;
    }
    static std::string records(const std::string& bam, const std::string& extra = "")
    {
        return testutil::capture("samtools view " + extra + " " + bam);
    }

    static std::unique_ptr<testutil::TempDir> tmp;
    static std::string dir;
    static std::string skip;
};
std::unique_ptr<testutil::TempDir> Traversal::tmp;
std::string Traversal::dir;
std::string Traversal::skip;

TEST_F(Traversal, TwoInputsEqualSamtoolsMergeUnmappedLast)
{
    const std::string out = dir + "/merged.bam";
    ASSERT_EQ(readWriter("-t 8 -r " + kRef + " -i " + kA + " -i " + kB + " --traverse_param 20000/1000", out), 0);
    EXPECT_EQ(testutil::run("samtools quickcheck " + out), 0);
    ASSERT_EQ(testutil::run("samtools merge -f -o " + dir + "/st.bam " + kA + " " + kB), 0);
    std::string ours = records(out);
    std::string theirs = records(dir + "/st.bam");
    EXPECT_EQ(testutil::lines(ours).size(), 27870u + 9250u);
    EXPECT_EQ(testutil::firstDifference(positionGroups(ours), positionGroups(theirs)), "");
    // Unmapped reads without a position come last.
    auto recs = testutil::lines(ours);
    size_t firstUnplaced = recs.size();
    for (size_t i = 0; i < recs.size(); ++i)
        if (rname(recs[i]) == "*") {
            firstUnplaced = i;
            break;
        }
    ASSERT_LT(firstUnplaced, recs.size());
    for (size_t i = firstUnplaced; i < recs.size(); ++i) EXPECT_EQ(rname(recs[i]), "*") << recs[i];
    // Header: both read groups and our program record after the inputs' own.
    std::string header = testutil::capture("samtools view --no-PG -H " + out);
    EXPECT_NE(header.find("@RG\tID:ex1"), std::string::npos);
    EXPECT_NE(header.find("@RG\tID:ex2"), std::string::npos);
    EXPECT_NE(header.find("@PG\tID:ravelith-ReadWriter"), std::string::npos);
    EXPECT_NE(header.find(" --algo ReadWriter " + out), std::string::npos);
    // Our index answers region queries as samtools' own would.
    ASSERT_EQ(testutil::run("cp " + out + " " + dir + "/reidx.bam && samtools index " + dir + "/reidx.bam"), 0);
    for (const char* region : {"chrA:1000-2000", "chrB:59000-60000", "chrM", "chrA:119990-120000"})
        EXPECT_EQ(testutil::capture("samtools view -c " + out + " " + region),
                  testutil::capture("samtools view -c " + dir + "/reidx.bam " + region))
            << region;
}

TEST_F(Traversal, ThreadsAndStealPoliciesGiveIdenticalRecords)
{
    const std::string base = "-r " + kRef + " -i " + kA + " -i " + kB + " --traverse_param 7000/500 ";
    ASSERT_EQ(readWriter("-t 1 " + base, dir + "/t1.bam"), 0);
    const std::string want = records(dir + "/t1.bam");
    ASSERT_FALSE(want.empty());
    struct Case {
        const char* args;
    } cases[] = {
        {"-t 8"},
        {"-t 8 --inter_traverse_group_steal_policy least --intra_traverse_group_steal_policy first"},
        {"-t 8 --inter_traverse_group_steal_policy most --intra_traverse_group_steal_policy last"},
        {"-t 8 --inter_traverse_group_steal_policy random --intra_traverse_group_steal_policy random"},
        {"-t 5 --traverse_group_ref_len 30000 --traverse_group_ref_gap 10000"},
        {"-t 8 --scheduler_capacity 1"},
        {"-t 3 --scheduler_capacity 1 --scheduler_memory_capacity 1"},
    };
    for (const Case& c : cases) {
        const std::string out = dir + "/tn.bam";
        ASSERT_EQ(readWriter(std::string(c.args) + " " + base, out), 0) << c.args;
        EXPECT_EQ(testutil::run("samtools quickcheck " + out), 0) << c.args;
        EXPECT_EQ(testutil::firstDifference(records(out), want), "") << c.args;
    }
}

TEST_F(Traversal, IntervalsGiveTheReadsOfSamtoolsViewL)
{
    // Overlapping and touching intervals, one past a contig end, one with a
    // read crossing into it from the left.
    const std::string bed = dir + "/x.bed";
    std::ofstream(bed) << "chrA\t1000\t5000\nchrA\t4000\t6000\nchrA\t6000\t6100\nchrA\t40000\t60500\n"
                          "chrB\t10000\t20000\nchrM\t4900\t9000\n";
    const std::string out = dir + "/iv.bam";
    ASSERT_EQ(readWriter("-t 4 -r " + kRef + " -i " + kA + " --traverse_param 3000/700 --interval " + bed, out), 0);
    EXPECT_EQ(testutil::run("samtools quickcheck " + out), 0);
    std::string ours = records(out);
    std::string theirs = records(kA, "-L " + bed);
    EXPECT_GT(testutil::lines(theirs).size(), 1000u);
    EXPECT_EQ(testutil::firstDifference(ours, theirs), "")
        << testutil::lines(ours).size() << " vs " << testutil::lines(theirs).size();
}

TEST_F(Traversal, ManySmallIntervalsAndTinyStepsWriteEachReadOnce)
{
    // Random short intervals (overlapping, touching, disjoint) with pieces and
    // steps much shorter than the reads.
    const std::string bed = dir + "/many.bed";
    {
        std::ofstream out(bed);
        uint32_t state = 12345;
        auto rnd = [&state](uint32_t n) {
            state = state * 1103515245u + 12345u;
            return (state >> 8) % n;
        };
        const char* names[] = {"chrA", "chrB", "chrM"};
        const uint32_t lengths[] = {120000, 60000, 5000};
        for (int i = 0; i < 300; ++i) {
            int c = static_cast<int>(rnd(3));
            uint32_t start = rnd(lengths[c]);
            uint32_t end = std::min(lengths[c], start + 1 + rnd(400));
            out << names[c] << "\t" << start << "\t" << end << "\n";
        }
    }
    const std::string out = dir + "/many.bam";
    ASSERT_EQ(readWriter("-t 6 -r " + kRef + " -i " + kA + " --traverse_param 1000/37 --interval " + bed, out), 0);
    std::string ours = records(out);
    std::string theirs = records(kA, "-L " + bed);
    EXPECT_GT(testutil::lines(theirs).size(), 1000u);
    EXPECT_EQ(testutil::firstDifference(ours, theirs), "")
        << testutil::lines(ours).size() << " vs " << testutil::lines(theirs).size();
}

TEST_F(Traversal, OutputFormatFollowsOptionThenCaseSensitiveSuffix)
{
    struct Case {
        const char* name;
        const char* algoArgs;
    } cases[] = {
        {"upper.CRAM", ""},                    // the suffix test is case-sensitive: BAM
        {"named.cram", "--output_format bAm"}, // the option wins
        {"plain.bam", "--bam_compression 1"},
    };
    for (const Case& c : cases) {
        const std::string out = dir + "/" + c.name;
        ASSERT_EQ(readWriter("-t 2 -r " + kRef + " -i " + kB, out, c.algoArgs), 0) << c.name;
        EXPECT_EQ(testutil::capture("gzip -dc " + out + " 2>/dev/null | head -c 3"), "BAM") << c.name;
        EXPECT_EQ(testutil::firstDifference(records(out), records(kB)), "") << c.name;
    }
}

// The BGZF blocks of a file after its first (the header with our command
// line) as one string.
std::string blocksAfterHeader(const std::string& path)
{
    const std::string data = testutil::slurp(path);
    size_t at = 0;
    bool first = true;
    std::string out;
    while (at + 18 <= data.size()) {
        const size_t size = (uint8_t(data[at + 16]) | uint8_t(data[at + 17]) << 8) + 1;
        if (!first) out.append(data, at, size);
        first = false;
        at += size;
    }
    return out;
}

// 70,000 reads stacked on 300 bases in the middle of a 200 kb contig (some
// 8 MB of compressed records in one index window) over a read every 40
// bases: the pile is cut into pieces at record starts, and the run writes
// the input's records, with an index that answers region queries across
// the pile, in the same bytes with one thread or four.
TEST_F(Traversal, HotLocusIsCutIntoPiecesAndWrittenWhole)
{
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:hot\tLN:200000\n@RG\tID:h\tSM:H\n";
    std::multimap<uint32_t, std::string> recs;
    uint32_t state = 930002;
    auto rnd = [&state](uint32_t n) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % n;
    };
    int serial = 0;
    auto add = [&](uint32_t pos) {
        std::string seq(100, 'A'), qual(100, 'I');
        for (int i = 0; i < 100; ++i) {
            seq[i] = "ACGT"[rnd(4)];
            qual[i] = char(35 + rnd(38));
        }
        recs.emplace(pos, "r" + std::to_string(++serial) + "\t0\thot\t" + std::to_string(pos + 1) +
                              "\t60\t100M\t*\t0\t0\t" + seq + "\t" + qual + "\tRG:Z:h\n");
    };
    for (uint32_t p = 0; p + 100 < 200000; p += 40) add(p);
    for (int i = 0; i < 70000; ++i) add(100000 + rnd(300));
    for (const auto& r : recs) sam += r.second;
    testutil::writeFile(dir + "/hot.sam", sam);
    const std::string in = dir + "/hot.bam";
    ASSERT_EQ(testutil::run("samtools view -@2 -b -o " + in + " " + dir + "/hot.sam && samtools index " + in), 0);
    ASSERT_GT(testutil::slurp(in).size(), 6000000u);

    // The cuts: several inside the pile, each at a start of its reads, and
    // at most one after it; the background keeps its regular pieces.
    {
        std::vector<BAMHandle*> inputs{openBAMHandle(in.c_str(), nullptr, true)};
        std::vector<ReadHeaderModifier*> none;
        ReadCache cache(inputs, none);
        thread_coop pool(nullptr);
        pool.start(2);
        const auto cuts = pieceCuts(cache, &pool);
        pool.stop();
        delete inputs[0];
        ASSERT_EQ(cuts.count("hot"), 1u);
        int inPile = 0, after = 0;
        for (uint32_t c : cuts.at("hot")) {
            EXPECT_GE(c, 100000u);
            if (c >= 100300) ++after;
            if (c <= 100000 || c >= 100300) continue;
            ++inPile;
            EXPECT_NE(sam.find("\thot\t" + std::to_string(c + 1) + "\t"), std::string::npos) << c;
        }
        EXPECT_GE(inPile, 2);
        EXPECT_LE(inPile, 8);
        EXPECT_LE(after, 1);
    }
    const std::string want = records(in);
    std::string bytes;
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        const std::string out = dir + "/hot_out" + threads + ".bam";
        ASSERT_EQ(readWriter(std::string("-t ") + threads + " -i " + in, out), 0);
        EXPECT_EQ(testutil::run("samtools quickcheck " + out), 0);
        EXPECT_EQ(testutil::firstDifference(records(out), want), "");
        for (const char* region : {"hot:100001-100001", "hot:100100-100110", "hot:100290-100400", "hot:99950-100000"})
            EXPECT_EQ(testutil::capture("samtools view " + out + " " + region),
                      testutil::capture("samtools view " + in + " " + region))
                << region;
        if (bytes.empty())
            bytes = blocksAfterHeader(out);
        else
            EXPECT_TRUE(blocksAfterHeader(out) == bytes);
    }
}

TEST_F(Traversal, ShardedRunsJoinedEqualTheWholeRun)
{
    const std::string base = "-t 4 -r " + kRef + " -i " + kA + " -i " + kB + " --traverse_param 10000/1000 ";
    ASSERT_EQ(readWriter(base, dir + "/whole.bam"), 0);
    ASSERT_EQ(readWriter(base + "--shard chrA:1-64999", dir + "/s1.bam"), 0);
    ASSERT_EQ(readWriter(base + "--shard chrA:65000- --shard chrB,chrM --shard NO_COOR", dir + "/s2.bam"), 0);
    std::string joined = records(dir + "/s1.bam") + records(dir + "/s2.bam");
    EXPECT_EQ(testutil::firstDifference(joined, records(dir + "/whole.bam")), "");
    // Every shard records the same program line, without its shard list.
    std::string pg1 = testutil::capture("samtools view --no-PG -H " + dir + "/s1.bam | grep ravelith-ReadWriter");
    std::string pg2 = testutil::capture("samtools view --no-PG -H " + dir + "/s2.bam | grep ravelith-ReadWriter");
    EXPECT_EQ(pg1, pg2);
    EXPECT_NE(pg1.find("RAVELITH_SHARDED_BAM_OUTPUT"), std::string::npos);
    EXPECT_EQ(pg1.find("--shard"), std::string::npos);
}

TEST_F(Traversal, SkippedUnmappedReadsAreNotWritten)
{
    const std::string out = dir + "/skip.bam";
    ASSERT_EQ(readWriter("-t 4 -r " + kRef + " -i " + kA + " --skip_no_coor", out), 0);
    std::string placed;
    size_t unplaced = 0;
    for (const std::string& rec : testutil::lines(records(kA))) {
        if (rname(rec) == "*")
            ++unplaced;
        else
            placed += rec + "\n";
    }
    EXPECT_GT(unplaced, 0u);
    EXPECT_EQ(testutil::firstDifference(records(out), placed), "");
}

// ---------------------------------------------------------------------------
// The worker loop with a recording algo (no read input, a reference only).

struct CallLog {
    std::vector<std::string> calls;
};

class LogAlgo : public Algo {
public:
    LogAlgo(bool takesUnmapped, uint32_t widen) : unmapped(takesUnmapped), widen(widen) {}
    struct LogResult : Algo::Result {
        std::vector<std::string> calls;
    };
    class LogEngine : public Algo::Engine {
    public:
        LogEngine(const AlgoContext& c, LogAlgo* a) : Algo::Engine(c, a), owner(a) {}
        ReadWindow prepare() override
        {
            window = Algo::Engine::prepare();
            window.start = window.start > owner->widen ? window.start - owner->widen : 0;
            window.end += owner->widen;
            log.push_back("prepare " + std::string(ctx->piece.contig) + ":" + std::to_string(ctx->piece.start) + "-" +
                          std::to_string(ctx->piece.end) + " contig " +
                          (ctx->contig != nullptr ? ctx->contig->name : "null"));
            return window;
        }
        Locus exec(Locus from, Locus to) override
        {
            log.push_back("exec " + std::to_string(from) + "-" + std::to_string(to));
            if (ctx->readCache != nullptr)
                log.push_back("window " + std::to_string(ctx->readCache->windowBegin) + "-" +
                              std::to_string(ctx->readCache->windowEnd));
            // Keeps every read of the widened piece.
            return window.start;
        }
        void exec_no_coor() override { log.push_back("exec_no_coor"); }
        std::unique_ptr<Algo::Result> result() override
        {
            auto r = std::make_unique<LogResult>();
            r->calls.swap(log);
            r->calls.push_back("result");
            return r;
        }
        LogAlgo* owner;
        ReadWindow window;
        std::vector<std::string> log;
    };
    void output(const Piece& piece, std::unique_ptr<Algo::Result> r) override
    {
        const auto lr = resultAs<LogResult>(std::move(r));
        for (const std::string& c : lr->calls) out.push_back(std::to_string(piece.seq) + " " + c);
    }
    std::unique_ptr<Engine> createEngine(const AlgoContext& c, int) override
    {
        return std::make_unique<LogEngine>(c, this);
    }
    bool ignoreNoCoor() override { return !unmapped; }

    bool unmapped;
    uint32_t widen;
    std::vector<std::string> out;
};

TEST(Walker, StepsWindowsAndUnmappedPiece)
{
    FAHandle ref(kRef.c_str());
    std::vector<Contig> contigs = {{"chrM", 0, 5000}, {"NO_COOR", 0, 0}};
    std::map<std::string, int> tids = {{"chrM", 0}, {"NO_COOR", 1}};
    RegionMap ivs;
    ivs["chrM"] = {Interval{"chrM", 100, 2600}, Interval{"chrM", 4000, 4000}};
    ivs["NO_COOR"] = {Interval{"NO_COOR", 0, Interval::kToEnd}};
    for (int skip = 0; skip < 2; ++skip) {
        TraversalPlan plan;
        ASSERT_TRUE(buildTraversalPlan(plan, contigs, &ivs, {}));
        DriverOptions opts;
        opts.referenceHandle = &ref;
        opts.step = 1000;
        opts.pieceSize = 2500;
        opts.threadCount = 1;
        opts.skipNoCoor = skip;
        opts.mode = MODE_TRAVERSAL;
        AlgoContext runCtx;
        thread_coop pool;
        runCtx.pool = &pool;
        LogAlgo takes(true, 300), ignores(false, 0);
        std::vector<Algo*> algos = {&takes, &ignores};
        Sharder sharder(plan.spans, opts);
        std::thread merger{Merger(&sharder, algos)};
        Walker(&sharder, &contigs, &tids, &opts, &runCtx, algos, &pool, 0).walk();
        merger.join();
        opts.referenceHandle = nullptr;
        // A piece of 2,500 bases in steps of 1,000; an empty piece gets
        // prepare and result only; the unmapped piece (number 0) comes last
        // and only for the algo that takes unmapped reads, unless skipped.
        std::vector<std::string> want = {"1 prepare chrM:100-2600 contig chrM",
                                         "1 exec 100-1100",
                                         "1 exec 1100-2100",
                                         "1 exec 2100-2600",
                                         "1 result",
                                         "2 prepare chrM:4000-4000 contig chrM",
                                         "2 result"};
        std::vector<std::string> wantIgnoring = want;
        if (!skip) {
            want.push_back("0 prepare NO_COOR:0-0 contig NO_COOR");
            want.push_back("0 result");
        }
        EXPECT_EQ(takes.out, want) << "skip " << skip;
        EXPECT_EQ(ignores.out, wantIgnoring) << "skip " << skip;
    }
}

TEST(Walker, WidenedWindowsReachIntoTheReadCache)
{
    // An engine that widens its window by 300 bases on each side makes every
    // step read 300 bases past the step end and keeps the reads from 300
    // bases before the piece start (it never raises its window start).
    FAHandle ref(kRef.c_str());
    BAMHandle* reader = openBAMHandle(kA.c_str(), &ref, true);
    std::vector<BAMHandle*> inputs = {reader};
    std::vector<ReadHeaderModifier*> modifiers;
    ReadCache cache(inputs, modifiers);
    std::vector<Contig> contigs = {{"chrM", 0, 5000}};
    std::map<std::string, int> tids = {{"chrM", 0}};
    RegionMap ivs;
    ivs["chrM"] = {Interval{"chrM", 1000, 3500}, Interval{"chrM", 4500, 5000}};
    TraversalPlan plan;
    ASSERT_TRUE(buildTraversalPlan(plan, contigs, &ivs, {}));
    DriverOptions opts;
    opts.referenceHandle = &ref;
    opts.readCache = &cache;
    opts.step = 1000;
    opts.pieceSize = 2500;
    opts.threadCount = 1;
    opts.mode = MODE_TRAVERSAL;
    AlgoContext runCtx;
    thread_coop pool;
    runCtx.pool = &pool;
    LogAlgo algo(false, 300);
    std::vector<Algo*> algos = {&algo};
    Sharder sharder(plan.spans, opts);
    std::thread merger{Merger(&sharder, algos)};
    Walker(&sharder, &contigs, &tids, &opts, &runCtx, algos, &pool, 0).walk();
    merger.join();
    opts.referenceHandle = nullptr;
    opts.readCache = nullptr;
    delete reader;
    std::vector<std::string> want = {
        "0 prepare chrM:1000-3500 contig chrM", "0 exec 1000-2000", "0 window 700-2300", "0 exec 2000-3000",
        "0 window 700-3300", "0 exec 3000-3500", "0 window 700-3800", "0 result",
        // The look-ahead is clipped at the contig end.
        "1 prepare chrM:4500-5000 contig chrM", "1 exec 4500-5000", "1 window 4200-5000", "1 result"};
    EXPECT_EQ(algo.out, want);
}

} // namespace
