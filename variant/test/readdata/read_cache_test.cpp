// The read cache over the example BAMs: windows over two inputs against
// samtools, the read-ahead and skip rules, unplaced batches, read-group
// replacement through the merged header, clones and window edge cases.
#include "readdata/read_cache.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"
#include "readdata/read_filter.h"
#include "readdata/read_group_modifier.h"
#include "readdata/read_header.h"
#include "support/test_util.h"

namespace {

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";
const std::string kBamA = kExample + "reads.bam";
const std::string kBamB = kExample + "reads2.bam";
const int kMask = 0x704; // unmapped, secondary, QC fail, duplicate

bool haveSamtools() { return testutil::haveTool("samtools"); }

std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string x;
    while (std::getline(ss, x, '\t')) f.push_back(x);
    return f;
}

// One record as samtools shows it, with the merge key of the cache.
struct SamRec {
    long pos;
    bool reverse;
    std::string name;
    int flag;
    int mapq;
    uint32_t mtid;
    long mpos;
    long isize;
    int input;
    std::string id() const { return name + "/" + std::to_string(flag) + "/" + std::to_string(pos); }
};

const std::map<std::string, int> kContigs = {{"chrA", 0}, {"chrB", 1}, {"chrM", 2}};

std::vector<SamRec> samtoolsView(const std::string& bam, const std::string& region, int input)
{
    std::vector<SamRec> recs;
    std::stringstream out(testutil::output("samtools view -F 0x704 " + bam + " " + region));
    std::string line;
    while (std::getline(out, line)) {
        std::vector<std::string> f = splitTabs(line);
        SamRec r;
        r.name = f[0];
        r.flag = std::stoi(f[1]);
        r.reverse = (r.flag & 0x10) != 0;
        r.pos = std::stol(f[3]) - 1;
        r.mapq = std::stoi(f[4]);
        const std::string& rnext = f[6];
        if (rnext == "=")
            r.mtid = uint32_t(kContigs.at(f[2]));
        else if (rnext == "*")
            r.mtid = uint32_t(-1);
        else
            r.mtid = uint32_t(kContigs.at(rnext));
        r.mpos = std::stol(f[7]) - 1;
        r.isize = std::stol(f[8]);
        r.input = input;
        recs.push_back(r);
    }
    return recs;
}

// samtools' records of both inputs (each in file order) merged as the cache
// merges them: the head that comes first by the record order, input order
// on ties.
std::vector<std::string> expectedMerge(const std::string& contig, uint32_t beg, uint32_t end)
{
    const std::string region = contig + ":" + std::to_string(beg + 1) + "-" + std::to_string(end);
    const std::vector<SamRec> a = samtoolsView(kBamA, region, 0);
    const std::vector<SamRec> b = samtoolsView(kBamB, region, 1);
    auto key = [](const SamRec& x) {
        return std::tie(x.pos, x.reverse, x.name, x.flag, x.mapq, x.mtid, x.mpos, x.isize, x.input);
    };
    std::vector<std::string> ids;
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && key(a[i]) < key(b[j])))
            ids.push_back(a[i++].id());
        else
            ids.push_back(b[j++].id());
    }
    return ids;
}

std::vector<std::string> ids(const std::list<Read*>& reads)
{
    std::vector<std::string> v;
    for (const Read* r : reads)
        v.push_back(std::string(r->name) + "/" + std::to_string(r->flag) + "/" + std::to_string(r->pos));
    return v;
}

// The driver's cache over the given inputs, owning the readers.
struct Cache {
    std::vector<BAMHandle*> readers;
    std::unique_ptr<ReadCache> cache;

    explicit Cache(const std::vector<std::string>& paths, std::vector<ReadHeaderModifier*> mods = {})
    {
        for (const std::string& p : paths) readers.push_back(openBAMHandle(p.c_str(), nullptr, true));
        cache.reset(new ReadCache(readers, mods));
    }
    ~Cache()
    {
        cache.reset();
        for (BAMHandle* h : readers) delete h;
    }
};

// Restores the start-up tuning after a test changes it.
struct Tuning {
    uint32_t skip = ReadCache::minSkipDist, fill = ReadCache::minFillSize;
    ~Tuning()
    {
        ReadCache::minSkipDist = skip;
        ReadCache::minFillSize = fill;
    }
};

} // namespace

TEST(ReadCache, TwoInputsMatchSamtoolsInRandomWindows)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools not installed";
    Cache c({kBamA, kBamB});
    ReadCache* rc = c.cache.get();
    // Also run the windows on a clone, as a worker does.
    std::unique_ptr<ReadCache> clone(rc->clone(nullptr));
    std::mt19937 rng(12345);
    struct Window {
        const char* contig;
        uint32_t length;
    } contigs[] = {{"chrA", 120000}, {"chrB", 60000}, {"chrM", 5000}};
    int nonEmpty = 0;
    for (int round = 0; round < 24; ++round) {
        const Window& w = contigs[rng() % 3];
        const uint32_t len = 1 + rng() % 3000;
        const uint32_t beg = rng() % (w.length - len);
        const uint32_t end = beg + len;
        const std::vector<std::string> want = expectedMerge(w.contig, beg, end);
        for (ReadCache* cache : {rc, clone.get()}) {
            ASSERT_NE(nullptr, cache->setContig(w.contig));
            cache->advance(beg, end);
            std::list<Read*> got;
            EXPECT_EQ(int(want.size()), cache->fetch(beg, end, kMask, got));
            EXPECT_EQ(want, ids(got)) << w.contig << ":" << beg + 1 << "-" << end;
            for (const Read* r : got) {
                EXPECT_EQ(r->readGroup->id, std::string(r->inputIndex == 0 ? "ex1" : "ex2"));
                EXPECT_EQ(kContigs.at(w.contig), r->tid);
            }
        }
        nonEmpty += !want.empty();
    }
    EXPECT_GT(nonEmpty, 10);
}

TEST(ReadCache, SteppingThroughAContigSeesEveryReadOnce)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools not installed";
    Cache c({kBamA, kBamB});
    ReadCache* rc = c.cache.get();
    ASSERT_NE(nullptr, rc->setContig("chrM"));
    std::vector<std::string> seen;
    for (uint32_t pos = 0; pos < 5000; pos += 700) {
        rc->advance(pos, pos + 700);
        std::list<Read*> got;
        rc->fetch(pos, pos + 700, kMask, got);
        for (const Read* r : got)
            if (uint32_t(r->pos) >= pos)
                seen.push_back(std::string(r->name) + "/" + std::to_string(r->flag) + "/" + std::to_string(r->pos));
    }
    EXPECT_EQ(expectedMerge("chrM", 0, 5000), seen);
    EXPECT_GT(rc->readsMade, 0);
}

// Nothing fetches: the cache still holds only the reads reaching into its
// window, so it does not grow with the length traversed.
TEST(ReadCache, UnfetchedReadsGoAsTheWindowMoves)
{
    Cache c({kBamA, kBamB});
    ReadCache* rc = c.cache.get();
    ASSERT_NE(nullptr, rc->setContig("chrA"));
    size_t most = 0;
    for (uint32_t pos = 0; pos + 1000 <= 100000; pos += 1000) {
        rc->advance(pos, pos + 1000);
        most = std::max(most, rc->reads.size());
        for (const Read* r : rc->reads) {
            ASSERT_GT(std::max<int64_t>(r->end, r->pos + 1), int64_t(pos)) << r->name;
            ASSERT_LT(r->pos, int64_t(pos + 1000)) << r->name;
        }
    }
    // Made along the way: all reads of 100 kb; held at once: a window's worth.
    ASSERT_GT(rc->readsMade, 2000);
    EXPECT_LT(most * 20, size_t(rc->readsMade)) << most;
    // A jump far ahead (through the index) lets go of everything before it.
    rc->advance(110000, 111000);
    for (const Read* r : rc->reads) EXPECT_GT(std::max<int64_t>(r->end, r->pos + 1), 110000);
}

TEST(ReadCache, ForwardMovesReadOnOrSeek)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools not installed";
    Tuning keep;
    ReadCache::minSkipDist = 8192;
    ReadCache::minFillSize = 0;
    Cache c({kBamA});
    ReadCache* rc = c.cache.get();
    BAMHandle* in = c.readers[0];
    ASSERT_NE(nullptr, rc->setContig("chrA"));
    rc->advance(0, 1000);
    EXPECT_EQ(1000u, rc->windowEnd);
    // 5000 is less than MIN_SKIP_DIST past 1000: read on from 1000; the
    // records of [1000, 5000) that end by 5000 are skipped.
    const int64_t skippedBefore = in->stats.skipped;
    rc->advance(5000, 6000);
    EXPECT_EQ(5000u, rc->windowBegin);
    EXPECT_EQ(6000u, rc->windowEnd);
    long expectSkipped = 0;
    {
        std::stringstream out(testutil::output("samtools view " + kBamA + " chrA:1001-5000"));
        std::string line;
        while (std::getline(out, line)) {
            std::vector<std::string> f = splitTabs(line);
            const long pos = std::stol(f[3]) - 1;
            if (pos < 1000) continue; // delivered by the first window
            // End from the cigar.
            long end = pos, n = 0;
            bool any = false;
            for (char ch : f[5]) {
                if (ch >= '0' && ch <= '9') {
                    n = n * 10 + (ch - '0');
                    continue;
                }
                if (ch == 'M' || ch == 'D' || ch == 'N' || ch == '=' || ch == 'X') {
                    end += n;
                    any = true;
                }
                n = 0;
            }
            if (!any) end = pos + 1;
            if (end <= 5000) ++expectSkipped;
        }
    }
    EXPECT_GT(expectSkipped, 0);
    EXPECT_EQ(expectSkipped, in->stats.skipped - skippedBefore);
    std::list<Read*> got;
    rc->fetch(5000, 6000, kMask, got);
    std::vector<std::string> want = [] {
        std::vector<SamRec> v = samtoolsView(kBamA, "chrA:5001-6000", 0);
        std::vector<std::string> s;
        for (const SamRec& r : v) s.push_back(r.id());
        return s;
    }();
    EXPECT_EQ(want, ids(got));

    // A jump further than MIN_SKIP_DIST goes through the index.
    const int64_t seeks = in->stats.seeks;
    rc->advance(40000, 41000);
    EXPECT_GT(in->stats.seeks, seeks);
    got.clear();
    rc->fetch(40000, 41000, kMask, got);
    want.clear();
    for (const SamRec& r : samtoolsView(kBamA, "chrA:40001-41000", 0)) want.push_back(r.id());
    EXPECT_EQ(want, ids(got));
}

TEST(ReadCache, FillSizeReadsAhead)
{
    Tuning keep;
    ReadCache::minFillSize = 100000;
    Cache c({kBamA});
    ReadCache* rc = c.cache.get();
    ASSERT_NE(nullptr, rc->setContig("chrA"));
    rc->advance(0, 1000);
    EXPECT_EQ(100000u, rc->windowEnd);
    const int64_t made = rc->readsMade;
    const int64_t fills = c.readers[0]->stats.fills;
    rc->advance(1000, 2000);
    rc->advance(50000, 99000);
    EXPECT_EQ(made, rc->readsMade);
    EXPECT_EQ(fills, c.readers[0]->stats.fills);
    std::list<Read*> got;
    EXPECT_GT(rc->fetch(50000, 99000, kMask, got), 0);
}

namespace {

// Moves every third read (by name) 250 bases forward, as a trimming
// transform moves a read's start.
class MovingFilter : public ReadFilter {
public:
    Read* filter(Read* r) override
    {
        if (std::hash<std::string>()(r->name) % 3 == 0) {
            r->pos += 250;
            r->end += 250;
        }
        return r;
    }
    ReadFilter* clone(FAHandle*) override { return new MovingFilter; }
};

// The reads a writer takes from [from, to): those starting in it, in order.
void takeStarting(ReadCache* rc, uint32_t from, uint32_t to, std::vector<std::string>& out)
{
    std::list<Read*> got;
    rc->fetch(from, to, kMask, got);
    for (const Read* r : got)
        if (r->pos >= int64_t(from))
            out.push_back(std::string(r->name) + "/" + std::to_string(r->flag) + "/" + std::to_string(r->pos));
}

} // namespace

// Stepping through contigs with streamed batches hands a writer the reads,
// in the order, that stepping with advance() does -- batches of any size,
// reads moved on by a filter, backward and far jumps alike -- and never
// holds more than a batch.
TEST(ReadCache, StreamedStepsHandOutWhatAdvanceGives)
{
    struct Walk {
        const char* contig;
        uint32_t from, to, step;
    };
    const Walk walks[] = {{"chrA", 0, 60000, 700},
                          {"chrA", 30000, 45000, 1000},
                          {"chrA", 90000, 120000, 10},
                          {"chrB", 0, 60000, 5000},
                          {"chrA", 100000, 100200, 1}};
    for (const bool moving : {false, true}) {
        for (const int64_t batch : {int64_t(1), int64_t(7), int64_t(100000)}) {
            SCOPED_TRACE(std::string(moving ? "moving, " : "") + "batch " + std::to_string(batch));
            Cache a({kBamA, kBamB}), b({kBamA, kBamB});
            if (moving)
                for (Cache* c : {&a, &b}) {
                    std::vector<ReadFilter*> f{new MovingFilter};
                    c->cache->setFilters(f);
                }
            std::vector<std::string> want, got;
            size_t most = 0, batches = 0;
            for (const Walk& w : walks) {
                ASSERT_NE(nullptr, a.cache->setContig(w.contig));
                ASSERT_NE(nullptr, b.cache->setContig(w.contig));
                for (uint32_t pos = w.from; pos < w.to; pos += w.step) {
                    a.cache->advance(pos, pos + w.step);
                    takeStarting(a.cache.get(), pos, pos + w.step, want);
                    b.cache->streamBegin(pos, pos + w.step);
                    while (b.cache->streamNext(batch)) {
                        ++batches;
                        most = std::max(most, b.cache->reads.size());
                        takeStarting(b.cache.get(), pos, pos + w.step, got);
                        b.cache->streamDone();
                    }
                }
            }
            EXPECT_GT(want.size(), 3000u);
            EXPECT_EQ(want, got);
            EXPECT_EQ(a.cache->readsMade, b.cache->readsMade);
            if (!moving) {
                EXPECT_LE(most, size_t(batch));
            }
            if (batch == 1) {
                EXPECT_GT(batches, want.size());
            }
        }
    }
}

// A worker that walks pieces as the driver does, with the reads outside its
// piece kept for their keys, fetches what it fetches without: the same
// reads with the same fields and quality scores.  Those starting outside the
// piece are KeyReads without bases or qualities; those it owns are whole,
// also when the previous piece of the same worker held them as keys (read
// again), and also when a filter moved them into the piece.
TEST(ReadCache, KeysOutsideThePieceAreWholeInThePieceThatOwnsThem)
{
    struct Piece {
        const char* contig;
        uint32_t start, end;
    };
    // Neighbouring pieces, a jump forward, another contig.
    const Piece pieces[] = {
        {"chrA", 0, 10000}, {"chrA", 10000, 23500}, {"chrA", 23500, 40000}, {"chrA", 60000, 70000}, {"chrB", 0, 20000}};
    for (const bool moving : {false, true}) {
        SCOPED_TRACE(moving ? "reads moved by a filter" : "no filter");
        Cache plain({kBamA, kBamB}), keyed({kBamA, kBamB});
        keyed.cache->setKeysOutside(true);
        if (moving)
            for (Cache* c : {&plain, &keyed}) {
                std::vector<ReadFilter*> f{new MovingFilter};
                c->cache->setFilters(f);
            }
        std::unique_ptr<ReadCache> a(plain.cache->clone(nullptr)), b(keyed.cache->clone(nullptr));
        size_t keys = 0, whole = 0, ownedAfterKeys = 0;
        for (const Piece& p : pieces) {
            const bool followsOn =
                &p != pieces && std::strcmp((&p - 1)->contig, p.contig) == 0 && (&p - 1)->end == p.start;
            for (ReadCache* c : {a.get(), b.get()}) {
                ASSERT_NE(nullptr, c->setContig(p.contig));
                c->setCountRange(p.start, p.end);
            }
            // Steps of 1000 with 1200 bases behind and 600 past the piece.
            for (uint32_t from = p.start; from < p.end; from += 1000) {
                const uint32_t to = std::min(p.end, from + 1000);
                const uint32_t lo = from > 1200 ? from - 1200 : 0, hi = to == p.end ? to + 600 : to;
                std::vector<Read*> x, y;
                a->advance(lo, hi);
                b->advance(lo, hi);
                a->fetch(lo, hi, 0, x);
                b->fetch(lo, hi, 0, y);
                ASSERT_EQ(x.size(), y.size()) << p.contig << ":" << from;
                for (size_t i = 0; i < x.size(); ++i) {
                    const Read& r = *x[i];
                    const Read& k = *y[i];
                    ASSERT_STREQ(r.name, k.name);
                    ASSERT_EQ(r.pos, k.pos) << r.name;
                    EXPECT_EQ(r.flag, k.flag);
                    EXPECT_EQ(r.end, k.end);
                    EXPECT_EQ(r.tid, k.tid);
                    EXPECT_EQ(r.mtid, k.mtid);
                    EXPECT_EQ(r.mpos, k.mpos);
                    EXPECT_EQ(r.isize, k.isize);
                    EXPECT_EQ(r.mapq, k.mapq);
                    EXPECT_EQ(r.cls, k.cls);
                    EXPECT_EQ(r.len, k.len);
                    EXPECT_STREQ(r.readGroup->id, k.readGroup->id);
                    EXPECT_EQ(r.inputIndex, k.inputIndex);
                    EXPECT_EQ(r.getCigarString(), k.getCigarString());
                    EXPECT_EQ(r.qualityScore(), k.qualityScore());
                    int f0 = 0, b0 = 0, f1 = 0, b1 = 0;
                    r.getSoftClips(f0, b0);
                    k.getSoftClips(f1, b1);
                    EXPECT_EQ(f0, f1);
                    EXPECT_EQ(b0, b1);
                    const bool owned = k.pos >= int64_t(p.start) && k.pos < int64_t(p.end);
                    const bool key = dynamic_cast<const KeyRead*>(&k) != nullptr;
                    if (owned) {
                        ASSERT_FALSE(key) << k.name << " at " << k.pos << " in " << p.contig << ":" << p.start;
                        ASSERT_NE(nullptr, k.bases());
                        EXPECT_EQ(std::string(r.bases(), size_t(r.len)), std::string(k.bases(), size_t(k.len)));
                        EXPECT_EQ(0, std::memcmp(r.quals(), k.quals(), size_t(r.len)));
                        ++whole;
                        if (from == p.start && followsOn && uint32_t(k.pos) < p.start + 600) ++ownedAfterKeys;
                    } else if (!moving && (k.pos >= int64_t(p.end) || !followsOn)) {
                        // Reads behind a piece that follows on from the
                        // previous one were whole there and stay so; with a
                        // filter that moves starts, reads past the piece
                        // stay whole too.
                        EXPECT_TRUE(key) << k.name << " at " << k.pos;
                    }
                    if (key) {
                        EXPECT_EQ(nullptr, k.bases());
                        EXPECT_EQ(nullptr, k.quals());
                        ++keys;
                    }
                }
            }
        }
        EXPECT_GT(keys, 200u);
        EXPECT_GT(whole, 5000u);
        EXPECT_GT(ownedAfterKeys, 20u);
    }
}

TEST(ReadCache, WindowEdges)
{
    Cache c({kBamA});
    ReadCache* rc = c.cache.get();
    ASSERT_NE(nullptr, rc->setContig("chrA"));
    rc->advance(10000, 12000);
    std::list<Read*> out;
    Read* marker = reinterpret_cast<Read*>(&out); // never dereferenced
    out.push_back(marker);
    // Ranges outside the window: 0, out untouched.
    EXPECT_EQ(0, rc->fetch(0, 10000, 0, out));
    EXPECT_EQ(0, rc->fetch(12000, 13000, 0, out));
    EXPECT_EQ(1u, out.size());
    // Inside: the size of out after appending.
    const int n = rc->fetch(10000, 12000, 0, out);
    EXPECT_GT(n, 1);
    EXPECT_EQ(size_t(n), out.size());
    out.clear();
    // Every read handed out overlaps the range; a vector gets the same ones
    // (and out of the window, nothing).
    rc->fetch(11000, 11100, 0, out);
    for (const Read* r : out) {
        EXPECT_LT(r->pos, 11100);
        EXPECT_GT(std::max<int64_t>(r->end, r->pos + 1), 11000);
    }
    std::vector<Read*> inVector{marker};
    EXPECT_EQ(0, rc->fetch(12000, 13000, 0, inVector));
    EXPECT_EQ(int(out.size()) + 1, rc->fetch(11000, 11100, 0, inVector));
    EXPECT_EQ(std::vector<Read*>(out.begin(), out.end()), std::vector<Read*>(inVector.begin() + 1, inVector.end()));

    // Reads ending at or before the window start go as the window moves,
    // fetched or not; those reaching into it stay.
    const size_t cached = rc->reads.size();
    size_t reaching = 0;
    for (const Read* r : rc->reads)
        if (std::max<int64_t>(r->end, r->pos + 1) > 11500) ++reaching;
    ASSERT_LT(reaching, cached);
    rc->advance(11500, 12000);
    EXPECT_EQ(reaching, rc->reads.size());
    for (const Read* r : rc->reads) EXPECT_GT(std::max<int64_t>(r->end, r->pos + 1), 11500);

    // Backwards: cleared and read again through the index; (beg, 0) reads nothing.
    rc->advance(5000, 6000);
    EXPECT_EQ(5000u, rc->windowBegin);
    out.clear();
    EXPECT_GT(rc->fetch(5000, 6000, 0, out), 0);
    rc->advance(100, 0);
    EXPECT_TRUE(rc->reads.empty());
    EXPECT_EQ(0u, rc->windowEnd);

    // An unknown contig empties the cache.
    rc->advance(5000, 6000);
    EXPECT_FALSE(rc->reads.empty());
    EXPECT_EQ(nullptr, rc->setContig("nope"));
    EXPECT_EQ(-1, rc->contigIndex);
    EXPECT_TRUE(rc->reads.empty());
    EXPECT_EQ(nullptr, rc->setContig(nullptr));
}

TEST(ReadCache, UnplacedReadsInBatches)
{
    Cache c({kBamA, kBamB}); // 90 unplaced records, all in the first input
    ReadCache* rc = c.cache.get();
    EXPECT_EQ(nullptr, rc->setContig("NO_COOR"));
    EXPECT_EQ(0, rc->fetchNoCoor(0));
    std::vector<int> batches;
    int n;
    std::list<Read*> all;
    while ((n = rc->fetchNoCoor(40)) > 0) {
        batches.push_back(n);
        std::list<Read*> got;
        EXPECT_EQ(n, rc->fetchAll(0, got));
        for (const Read* r : got) {
            EXPECT_EQ(-1, r->tid);
            EXPECT_NE(0, r->flag & BAM_FUNMAP);
        }
        EXPECT_EQ(0, rc->fetchAll(BAM_FUNMAP, got) - n);
    }
    EXPECT_EQ((std::vector<int>{40, 40, 10}), batches);
    EXPECT_EQ(0, rc->fetchNoCoor(40));
    // The placed reads are still there afterwards.
    ASSERT_NE(nullptr, rc->setContig("chrB"));
    rc->advance(0, 5000);
    std::list<Read*> got;
    EXPECT_GT(rc->fetch(0, 5000, kMask, got), 0);
}

TEST(ReadCache, ReplaceReadGroupOfOneInput)
{
    std::vector<ReadHeaderModifier*> mods{new ReadGroupModifier("ex2=ID:fresh\\tSM:S9\\tPL:ILLUMINA", 1)};
    Cache c({kBamA, kBamB}, mods);
    ReadCache* rc = c.cache.get();
    ASSERT_EQ(1u, rc->rawFilters.size());
    std::vector<std::string> ids;
    for (const ReadGroup& rg : rc->header->readGroups) ids.push_back(rg.id);
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), "fresh"));
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), "ex1"));
    EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), "ex2"));
    bool sawLine = false;
    for (const std::string& l : rc->header->readGroupLines) {
        EXPECT_EQ(std::string::npos, l.find("ID:ex2"));
        if (l == "@RG\tID:fresh\tPL:ILLUMINA\tSM:S9") sawLine = true;
    }
    EXPECT_TRUE(sawLine);

    std::unique_ptr<ReadCache> clone(rc->clone(nullptr));
    for (ReadCache* cache : {rc, clone.get()}) {
        ASSERT_NE(nullptr, cache->setContig("chrA"));
        cache->advance(20000, 30000);
        std::list<Read*> got;
        ASSERT_GT(cache->fetch(20000, 30000, 0, got), 0);
        int fromB = 0;
        bam1_t* b = bam1_init();
        for (const Read* r : got) {
            r->toBam(b);
            const uint8_t* tag = bam1_aux_get(b, "RG");
            ASSERT_NE(nullptr, tag);
            const std::string rg = reinterpret_cast<const char*>(tag + 1);
            if (r->inputIndex == 1) {
                ++fromB;
                EXPECT_EQ("fresh", rg);
                EXPECT_STREQ("fresh", r->readGroup->id);
                EXPECT_EQ("S9", std::string(r->readGroup->attributes.at("SM")));
            } else {
                EXPECT_EQ("ex1", rg);
            }
        }
        bam1_destroy(b);
        EXPECT_GT(fromB, 0);
    }
}

TEST(ReadCache, EqualRecordsComeInInputOrder)
{
    // The same file twice: every record has an identical twin in input 1.
    Cache c({kBamB, kBamB});
    ReadCache* rc = c.cache.get();
    ASSERT_NE(nullptr, rc->setContig("chrB"));
    rc->advance(1000, 3000);
    std::list<Read*> got;
    ASSERT_GT(rc->fetch(1000, 3000, 0, got), 10);
    // The i-th read of each input are twins; the one of input 0 comes first.
    std::vector<const Read*> of[2];
    std::vector<size_t> at[2];
    size_t k = 0;
    for (const Read* r : got) {
        of[r->inputIndex].push_back(r);
        at[r->inputIndex].push_back(k++);
    }
    ASSERT_EQ(of[0].size(), of[1].size());
    for (size_t i = 0; i < of[0].size(); ++i) {
        EXPECT_STREQ(of[0][i]->name, of[1][i]->name);
        EXPECT_EQ(of[0][i]->flag, of[1][i]->flag);
        EXPECT_EQ(of[0][i]->pos, of[1][i]->pos);
        EXPECT_LT(at[0][i], at[1][i]);
    }
    // Each read handed out counts as fetched on its own reader.
    EXPECT_EQ(int64_t(got.size() / 2), c.readers[0]->stats.fetched);
    EXPECT_EQ(int64_t(got.size() / 2), c.readers[1]->stats.fetched);
}

TEST(ReadCache, MateOnAContigBeyondTheInputsList)
{
    if (!haveSamtools() || !testutil::haveTool("python3")) GTEST_SKIP() << "samtools or python3 missing";
    testutil::TempDir tmp("read_cache");
    const std::string dir = tmp.path;
    const std::string bam = dir + "/badmate.bam";
    // One contig in the header, one paired record whose mate contig is 5.
    const std::string script = R"PY(
import struct, sys, zlib
def bgzf(data):
    out = b''
    for i in range(0, len(data), 60000):
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        chunk = data[i:i+60000]
        z = c.compress(chunk) + c.flush()
        out += struct.pack('<4BI2BH2BHH', 31, 139, 8, 4, 0, 0, 255, 6, 66, 67, 2, len(z) + 25)
        out += z + struct.pack('<II', zlib.crc32(chunk) & 0xffffffff, len(chunk))
    return out + bytes.fromhex('1f8b08040000000000ff0600424302001b0003000000000000000000')
text = b'@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:1000\n@RG\tID:g1\tSM:s\n'
h = b'BAM\x01' + struct.pack('<i', len(text)) + text + struct.pack('<i', 1)
h += struct.pack('<i', 5) + b'chrA\x00' + struct.pack('<i', 1000)
name = b'mate5\x00'
seq = bytes([0x12, 0x48])
rec = struct.pack('<iiBBHHHiiii', 0, 10, len(name), 60, 4681, 1, 0x41, 4, 5, 20, 0)
rec += name + struct.pack('<I', (4 << 4) | 0) + seq + bytes([30] * 4) + b'RGZg1\x00'
start = len(h)
h += struct.pack('<i', len(rec)) + rec
open(sys.argv[1], 'wb').write(bgzf(h))
# The index: one bin with one chunk (all in the first block), one linear entry.
bai = b'BAI\x01' + struct.pack('<iiIiQQiQ', 1, 1, 4681, 1, start, len(h), 1, start)
open(sys.argv[1] + '.bai', 'wb').write(bai)
)PY";
    const std::string py = dir + "/make.py";
    FILE* f = std::fopen(py.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    // samtools refuses to index it, so the script writes the index too.
    ASSERT_EQ(0, std::system(("python3 " + py + " " + bam).c_str())) << dir;
    {
        Cache c({bam});
        ReadCache* rc = c.cache.get();
        ASSERT_NE(nullptr, rc->setContig("chrA"));
        try {
            rc->advance(0, 1000);
            ADD_FAILURE() << "accepted a mate contig beyond the header";
        } catch (const RuntimeError& e) {
            // The reader may refuse the record itself; either way the error
            // names the input and the bad mate contig.
            const std::string what = e.what();
            EXPECT_NE(std::string::npos, what.find(bam)) << what;
            EXPECT_NE(std::string::npos, what.find("out of bound")) << what;
        }
    }
}

TEST(ReadCache, TuningFromTheEnvironment)
{
    // Checked in a child process started with the variables set.
    if (const char* want = std::getenv("READ_CACHE_TEST_EXPECT")) {
        EXPECT_EQ(std::string(want),
                  std::to_string(ReadCache::minSkipDist) + "/" + std::to_string(ReadCache::minFillSize));
        return;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // A whole number in range is taken; any other value leaves the default
    // here and stops a driver run at start-up (ExitStatus tests that).
    struct Case {
        const char* env;
        const char* expect;
    } cases[] = {
        {"env -u MIN_SKIP_DIST -u MIN_FILL_SIZE", "8192/0"},
        {"env MIN_SKIP_DIST=word MIN_FILL_SIZE=100000", "8192/100000"},
        {"env -u MIN_FILL_SIZE MIN_SKIP_DIST=20000", "20000/0"},
        {"env MIN_SKIP_DIST=16 MIN_FILL_SIZE=-5", "16/0"},
        {"env MIN_SKIP_DIST=2147483648 MIN_FILL_SIZE=12k", "8192/0"},
        {"env MIN_SKIP_DIST=0x10 MIN_FILL_SIZE=2147483647", "8192/2147483647"},
    };
    testutil::TempDir dir("read_cache_env");
    for (const Case& c : cases) {
        const std::string cmd = std::string(c.env) + " READ_CACHE_TEST_EXPECT=" + c.expect + " " + self +
                                " --gtest_filter=ReadCache.TuningFromTheEnvironment >/dev/null 2>'" + dir.file("err") +
                                "'";
        EXPECT_EQ(0, std::system(cmd.c_str())) << c.env;
        EXPECT_EQ("", testutil::slurp(dir.file("err"))) << c.env;
    }
}

TEST(ReadCache, CountsReadsFromTheIndexes)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools not installed";
    Cache c({kBamA, kBamB});
    long want = 0;
    for (const std::string& p : {kBamA, kBamB}) {
        std::stringstream out(testutil::output("samtools idxstats " + p));
        std::string line;
        while (std::getline(out, line)) {
            std::vector<std::string> f = splitTabs(line);
            want += std::stol(f[2]) + std::stol(f[3]);
        }
    }
    EXPECT_EQ(want, c.cache->countReads());
}
