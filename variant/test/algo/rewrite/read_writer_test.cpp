// The ReadWriter algo's options, command line and output filters, and the
// per-algo read view over a real read cache.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/frame/algo_read_cache.h"
#include "algo/rewrite/read_writer_algo.h"
#include "base/error.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_filter.h"
#include "readdata/read_group_modifier.h"

namespace {

// Absolute path built from the source-tree root that the build supplies; the fixture opens it, so
// every test below depends on the reads this BAM holds on chrA.
const std::string kExampleBam = std::string(RAVELITH_SOURCE_DIR) + "/example/reads.bam";

// ---------------------------------------------------------------------------
// Test-only filters, registered in this test binary only.

int dropCalls = 0;
// Counts TestCopy::filter calls. The registered filters are global, so each test resets this
// counter before it starts measuring.
int transformCalls = 0;
// Number of CountedRead objects still alive: the constructor raises it and the destructor lowers
// it. A nonzero value after a view is gone means some transformed reads were never deleted.
int transformedAlive = 0;

// Drops reads at odd positions.
class TestDropOdd : public ReadFilter {
public:
    explicit TestDropOdd(const char* label) : ReadFilter(label) {}
    static void usage(const char*) {}
    // Returning nullptr drops the read and returning r keeps it unchanged. Each call bumps
    // dropCalls, which lets the tests prove that every read is filtered exactly once.
    Read* filter(Read* r) override
    {
        ++dropCalls;
        return (r->pos & 1) ? nullptr : r;
    }
    ReadFilter* clone(FAHandle*) override { return new TestDropOdd(*this); }
};

// A Read copy whose lifetime is counted in transformedAlive. The tests use it to see whether the
// view deletes the objects that TestCopy hands back.
struct CountedRead : Read {
    explicit CountedRead(const Read& r) : Read(r) { ++transformedAlive; }
    ~CountedRead() override { --transformedAlive; }
};

// Replaces every read by a copy.
class TestCopy : public ReadFilter {
public:
    explicit TestCopy(const char* label) : ReadFilter(label) {}
    static void usage(const char*) {}
    Read* filter(Read* r) override
    {
        ++transformCalls;
        // Returns a new heap object instead of r, so the returned read is not the cache's own. The
        // tests check that the view keeps these copies and later frees them.
        return new CountedRead(*r);
    }
    ReadFilter* clone(FAHandle*) override { return new TestCopy(*this); }
};

// Keeps every read and records the finish() calls of its set-up instance
// and of its clones; with the option "fail" its report fails.
std::vector<std::string> finishedLabels;
// Counts finish() calls made on clones. The tests expect it to stay 0, because only the set-up
// instance's filters are finished.
int clonesFinished = 0;

class TestReport : public ReadFilter {
public:
    explicit TestReport(const char* label) : ReadFilter(label) {}
    static void usage(const char*) {}
    bool configure(const char* params) override
    {
        // Only the exact text "fail" makes finish() return false; nullptr or any other parameter
        // leaves it succeeding.
        fails = params != nullptr && std::string(params) == "fail";
        return true;
    }
    Read* filter(Read* r) override { return r; }
    ReadFilter* clone(FAHandle*) override
    {
        // Copy-constructs from the configured instance, so the clone inherits fails. isClone then
        // marks it, which lets finish() tell it apart from the set-up instance.
        auto* c = new TestReport(*this);
        c->isClone = true;
        return c;
    }
    bool finish() override
    {
        // A clone only counts the call. The set-up instance records its label, which the tests
        // compare against "TestAlgo:TestReport" or "out".
        if (isClone)
            ++clonesFinished;
        else
            finishedLabels.push_back(label);
        // The label is recorded before the result is returned, so a failing filter still shows up
        // in finishedLabels.
        return !fails;
    }
    bool fails = false;
    bool isClone = false;
};

// These global builders register the three filters by name before any test runs. That is what lets
// add("TestDropOdd", ...) and readFilterRegistry().at("TestReport") find them.
TemplateReadFilterBuilder<TestDropOdd> dropOddBuilder("TestDropOdd", "_test");
TemplateReadFilterBuilder<TestCopy> copyBuilder("TestCopy", "_test");
TemplateReadFilterBuilder<TestReport> reportBuilder("TestReport", "_test");

// A driver-like read cache over the example BAM, positioned on chrA.
struct CacheFixture {
    // Mirrors a driver. One ReadCache over the BAM belongs to driverCtx, and a worker clone, held
    // by workerCtx, is the one actually positioned and fetched from.
    CacheFixture()
    {
        reader = openBAMHandle(kExampleBam.c_str(), nullptr, true);
        std::vector<BAMHandle*> inputs = {reader};
        std::vector<ReadHeaderModifier*> modifiers;
        cache = new ReadCache(inputs, modifiers);
        // AlgoReadCache::clone(workerCtx) binds a view to this positioned worker, not to the
        // driver's cache.
        worker = cache->clone(nullptr);
        driverCtx.readCache = cache;
        workerCtx.readCache = worker;
        worker->setContig("chrA");
        // The window 0–20000 covers the widest fetch any test here makes.
        worker->advance(0, 20000);
    }
    ~CacheFixture()
    {
        // Objects are deleted in reverse order of creation: the worker clone first, then the cache
        // it came from, then the reader the cache was built over.
        delete worker;
        delete cache;
        delete reader;
    }
    BAMHandle* reader = nullptr;
    ReadCache* cache = nullptr;
    ReadCache* worker = nullptr;
    AlgoContext driverCtx;
    AlgoContext workerCtx;
};

TEST(AlgoReadCache, WithoutFiltersHandsOutTheCachesOwnReads)
{
    CacheFixture f;
    std::string owner = "TestAlgo";
    AlgoReadCache proto(&owner, &f.driverCtx, 0);
    std::unique_ptr<AlgoReadCache> view(proto.clone(f.workerCtx));
    std::list<Read*> direct, viewed;
    // A direct fetch from the worker gives the reference list. Requiring more than 10 reads keeps
    // the comparison from passing on an empty window.
    int n = f.worker->fetch(1000, 3000, 0, direct);
    ASSERT_GT(n, 10);
    EXPECT_EQ(view->fetch(1000, 3000, viewed), n);
    // The same pointers come back in the same order, so without filters the view passes the
    // cache's own Read objects through and memoizes nothing.
    EXPECT_EQ(viewed, direct);
    EXPECT_EQ(view->memoSize(), 0u);
}

TEST(AlgoReadCache, FiltersRunOncePerReadAndTransformsKeepTheirObject)
{
    CacheFixture f;
    std::string owner = "TestAlgo";
    AlgoReadCache proto(&owner, &f.driverCtx, 0);
    testing::internal::CaptureStderr();
    // An unknown filter name is refused with a stderr message, and the prototype keeps no filter
    // for it.
    EXPECT_FALSE(proto.add("NoSuchFilter", nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown ReadFilter NoSuchFilter\n");
    EXPECT_EQ(proto.filterCount(), 0u);
    // Filters run in the order they were added: TestDropOdd first, then TestCopy only on the reads
    // that survive it.
    ASSERT_TRUE(proto.add("TestDropOdd", nullptr));
    ASSERT_TRUE(proto.add("TestCopy", nullptr));
    EXPECT_FALSE(proto.isClone());

    std::unique_ptr<AlgoReadCache> view(proto.clone(f.workerCtx));
    ASSERT_TRUE(view->isClone());
    // The counters are reset after cloning, so only the fetches below are counted.
    dropCalls = transformCalls = transformedAlive = 0;

    std::list<Read*> direct;
    f.worker->fetch(1000, 3000, 0, direct);
    // Counts the reads TestDropOdd will keep. Both asserts require a mix, so the drop path and the
    // keep path both run. For example, with 30 reads of which 12 are even, fetch returns 12,
    // dropCalls becomes 30 and transformCalls becomes 12.
    size_t even = 0;
    for (Read* r : direct) even += (r->pos & 1) == 0;
    ASSERT_GT(even, 0u);
    ASSERT_LT(even, direct.size());

    std::list<Read*> first;
    EXPECT_EQ(view->fetch(1000, 3000, first), static_cast<int>(even));
    EXPECT_EQ(dropCalls, static_cast<int>(direct.size()));
    // A dropped read is never shown to the second filter.
    EXPECT_EQ(transformCalls, static_cast<int>(even));
    // Each kept read is now a live CountedRead held by the view.
    EXPECT_EQ(transformedAlive, static_cast<int>(even));
    for (Read* r : first) EXPECT_EQ(r->pos & 1, 0);

    // An overlapping fetch: no filter runs again for known reads, and the
    // transformed reads are the same objects.
    std::list<Read*> second;
    view->fetch(1000, 3000, second);
    // A second fetch over the same window gives back the same transformed pointers, and neither
    // counter moves.
    EXPECT_EQ(second, first);
    EXPECT_EQ(dropCalls, static_cast<int>(direct.size()));
    EXPECT_EQ(transformCalls, static_cast<int>(even));

    // Advancing to the end of the first read releases it (and reads that end
    // no later); reads spanning the position stay.
    Read* firstRead = first.front();
    const uint32_t pos = firstRead->end;
    // The count runs over all of direct, dropped reads included. The expected fall in memoSize
    // therefore assumes the memo holds an entry for every read it has seen, not only the kept
    // ones.
    size_t endingByPos = 0;
    for (Read* r : direct)
        if (r->end <= pos) ++endingByPos;
    const size_t before = view->memoSize();
    view->advance(pos);
    EXPECT_EQ(view->memoSize(), before - endingByPos);
    // Advancing to the largest position empties the memo and deletes every
    // transformed read.
    view->advance(UINT32_MAX);
    EXPECT_EQ(view->memoSize(), 0u);
    EXPECT_EQ(transformedAlive, 0);
}

TEST(AlgoReadCache, ViewDestructorDeletesTransformedReads)
{
    CacheFixture f;
    std::string owner = "TestAlgo";
    AlgoReadCache proto(&owner, &f.driverCtx, 0);
    ASSERT_TRUE(proto.add("TestCopy", nullptr));
    transformedAlive = 0;
    {
        std::unique_ptr<AlgoReadCache> view(proto.clone(f.workerCtx));
        std::list<Read*> reads;
        ASSERT_GT(view->fetch(0, 5000, reads), 0);
        EXPECT_GT(transformedAlive, 0);
    }
    EXPECT_EQ(transformedAlive, 0);
}

TEST(AlgoReadCache, FinishEndsEveryPrototypeFilterOnce)
{
    CacheFixture f;
    std::string owner = "TestAlgo";
    struct Case {
        std::vector<const char*> params;
        bool ok;
    } cases[] = {
        {{nullptr, nullptr}, true},
        // A failing report fails the whole, and the filters after it still
        // report.
        {{"fail", nullptr}, false},
        {{nullptr, "fail"}, false},
    };
    for (const Case& c : cases) {
        // A fresh prototype for each case keeps finish results from carrying over between cases.
        AlgoReadCache proto(&owner, &f.driverCtx, 0);
        for (const char* p : c.params) ASSERT_TRUE(proto.add("TestReport", p));
        finishedLabels.clear();
        clonesFinished = 0;
        {
            std::unique_ptr<AlgoReadCache> view(proto.clone(f.workerCtx));
            std::list<Read*> reads;
            ASSERT_GT(view->fetch(1000, 3000, reads), 0);
            // A clone's finish() returns false. The checks after the scope show it also finishes
            // none of the filters.
            EXPECT_FALSE(view->finish()); // a worker's view reports nothing
        }
        EXPECT_TRUE(finishedLabels.empty());
        // Returns false if any filter fails, yet both labels are still recorded, so it does not
        // stop at the first failure. Each label joins the owner and the filter name with a colon.
        EXPECT_EQ(proto.finish(), c.ok);
        EXPECT_EQ(finishedLabels, std::vector<std::string>(2, "TestAlgo:TestReport"));
        EXPECT_EQ(clonesFinished, 0);
    }
}

// ---------------------------------------------------------------------------
// ReadWriter

std::vector<char*> argvOf(std::vector<std::string>& args)
{
    // The pointers point into each string's own buffer, so args must outlive the returned vector
    // and must not be modified. The trailing nullptr ends the list as main's argv does.
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

TEST(ReadWriterAlgo, CommandLineOfProgramRecord)
{
    struct Case {
        std::string cmd;
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {"driver -t 8 -i in.bam", {"ReadWriter", "out.bam"}, "driver -t 8 -i in.bam --algo ReadWriter out.bam"},
        {"driver -t 8 --shard chr1:1-1000000 -i in.bam",
         {"ReadWriter", "--bam_compression", "1", "out.bam"},
         "driver -t 8 -i in.bam --algo ReadWriter --bam_compression 1 RAVELITH_SHARDED_BAM_OUTPUT"},
        {"driver --shard=chr1 --shard   chr2 -i in.bam --shard NO_COOR",
         {"ReadWriter", "o.bam"},
         // the blank before a trailing --shard stays
         "driver -i in.bam  --algo ReadWriter RAVELITH_SHARDED_BAM_OUTPUT"},
        // credentials in the algo's own arguments are hidden as in the driver part
        {"driver -i in.bam",
         {"ReadWriter", "--cram_write_options", "x=1", "s3://AKID:SECRET@bucket/out.bam?X-Amz-Signature=abc"},
         "driver -i in.bam --algo ReadWriter --cram_write_options x=1 s3://***@bucket/out.bam?***"},
    };
    for (auto& c : cases) {
        auto argv = argvOf(c.args);
        // As the cases show, the algo arguments follow " --algo ". If the driver command has any
        // --shard, in either the "--shard x" or the "--shard=x" form, those are removed and the
        // last argument becomes RAVELITH_SHARDED_BAM_OUTPUT. URL user info and query strings are
        // replaced by ***.
        EXPECT_EQ(ReadWriterAlgo::makeCommandLine(c.cmd, static_cast<int>(c.args.size()), argv.data()), c.want);
    }
}

TEST(ReadWriterAlgo, ConstructorRefusesBadArguments)
{
    CacheFixture f;
    AlgoContext noInput;
    struct Case {
        std::vector<std::string> args;
        bool withInput;
        std::string message;
    } cases[] = {
        {{"ReadWriter"}, true, "ReadWriter: missing output file"},
        {{"ReadWriter", "a.bam", "b.bam"}, true, "ReadWriter: extra argument after output"},
        {{"ReadWriter", "--nope", "1", "a.bam"}, true, "ReadWriter: unknown option --nope"},
        {{"ReadWriter", "a.bam"}, false, "ReadWriter: Missing bam input"},
        {{"ReadWriter", "--output_mapq_filter", "min_map_qual=300", "a.bam"},
         true,
         "ReadWriter: invalid output_mapq_filter min_map_qual=300"},
        {{"ReadWriter", "--output_flag_filter", "0x4", "a.bam"}, true, "ReadWriter: invalid output_flag_filter 0x4"},
    };
    for (auto& c : cases) {
        auto argv = argvOf(c.args);
        // The constructor parses with getopt, which keeps its position in the global optind.
        // Without this reset, each later case would start parsing part-way through its arguments.
        optind = 1;
        testing::internal::CaptureStderr();
        try {
            ReadWriterAlgo algo(c.withInput ? f.driverCtx : noInput, static_cast<int>(c.args.size()), argv.data());
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const InvalidArgument& e) {
            // Refusals arrive as InvalidArgument, whose what() is "Error: " followed by the
            // message.
            EXPECT_EQ(std::string(e.what()), std::string("Error: ") + c.message);
        }
        testing::internal::GetCapturedStderr();
    }
}

TEST(ReadWriterAlgo, HelpModePrintsUsage)
{
    AlgoContext help;
    // MODE_HELP makes the constructor print its usage to stderr instead of refusing the missing
    // output file.
    help.mode = MODE_HELP;
    std::vector<std::string> args = {"ReadWriter"};
    auto argv = argvOf(args);
    optind = 1;
    testing::internal::CaptureStderr();
    ReadWriterAlgo algo(help, 1, argv.data());
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind("Usage for ReadWriter:\n  driver -i input.bam [driver_options] \\\n         --algo "
                         "ReadWriter [algo_options] output.bam\n\nOptions for ReadWriter:\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("--bam_compression"), std::string::npos);
    EXPECT_EQ(text.find("--output_format"), std::string::npos); // accepted, not shown
    EXPECT_NE(algo.modeMask & (1u << 31), 0u);
}

TEST(ReadWriterAlgo, InitRefusesStdoutAndUnknownFormats)
{
    CacheFixture f;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"ReadWriter", "-"}, "ReadWriter: Don't support using \"-\" as output file name"},
        {{"ReadWriter", "--output_format", "sam", "x.bam"}, "ReadWriter: Invalid output_format sam"},
    };
    for (auto& c : cases) {
        auto argv = argvOf(c.args);
        optind = 1;
        // The constructor accepts both "-" and "sam"; the refusal comes only from init(), as an
        // Exception.
        ReadWriterAlgo algo(f.driverCtx, static_cast<int>(c.args.size()), argv.data());
        try {
            algo.init();
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Error: ") + c.message);
        }
    }
}

TEST(ReadWriterAlgo, OutputFiltersMustAllAccept)
{
    CacheFixture f;
    // Two flag filters: not unmapped, and first in pair; plus a quality floor.
    std::vector<std::string> args = {"ReadWriter", "--output_flag_filter", "UNMAP:0",         "--output_flag_filter",
                                     "0x40:0x40",  "--output_mapq_filter", "min_map_qual=30", "o.bam"};
    auto argv = argvOf(args);
    optind = 1;
    ReadWriterAlgo algo(f.driverCtx, static_cast<int>(args.size()), argv.data());
    std::list<Read*> reads;
    ASSERT_GT(f.worker->fetch(0, 20000, 0, reads), 100);
    size_t kept = 0;
    for (Read* r : reads) {
        // All three filters must accept: flag 4 clear, flag 0x40 set, and mapq at least 30. Flag
        // filters take the form mask:required bits, and the mask may be given by name (UNMAP) or
        // as a number.
        bool want = !(r->flag & 4) && (r->flag & 0x40) && r->mapq >= 30;
        Read* got = algo.filterOutput(r);
        EXPECT_EQ(got != nullptr, want);
        if (got != nullptr) {
            // A kept read is the same pointer that went in, so the output filters here never
            // replace a read.
            EXPECT_EQ(got, r);
            ++kept;
        }
    }
    EXPECT_GT(kept, 0u);
    // A kept count strictly between 0 and all reads ensures both outcomes are exercised.
    EXPECT_LT(kept, reads.size());
}

// A writer whose output filters are test filters.
class ReportingWriter : public ReadWriterAlgo {
public:
    // Uses the constructor that takes a name, then fills outputFilters straight from the registry
    // with the label "out", bypassing command-line parsing.
    ReportingWriter(const AlgoContext& ctx, const std::vector<const char*>& params) : ReadWriterAlgo(ctx, "Writer")
    {
        for (const char* p : params)
            outputFilters.emplace_back(readFilterRegistry().at("TestReport")->create("out", p));
    }
};

TEST(ReadWriterAlgo, FinishEndsTheOutputFilters)
{
    CacheFixture f;
    struct Case {
        std::vector<const char*> params;
        int status;
    } cases[] = {
        {{nullptr, nullptr}, 0},
        {{"fail", nullptr}, 1},
        {{nullptr, "fail"}, 1},
    };
    for (const Case& c : cases) {
        ReportingWriter algo(f.driverCtx, c.params);
        finishedLabels.clear();
        // finish() runs every output filter even after one fails, and sets exitStatus to 1 if any
        // of them fails.
        algo.finish();
        EXPECT_EQ(finishedLabels, std::vector<std::string>(2, "out"));
        EXPECT_EQ(algo.exitStatus, c.status);
    }
    // A status set before stays.
    ReportingWriter algo(f.driverCtx, {"fail"});
    // An exitStatus that is already nonzero is kept, not overwritten with 1 when a filter fails.
    algo.exitStatus = 3;
    algo.finish();
    EXPECT_EQ(algo.exitStatus, 3);
}

} // namespace
