#include "algo/razed/mark_dup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "algo/razed/mate_info.h"
#include "algo/razed/score_info.h"
#include "base/coop.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

void RangeDecisions::reset(size_t n, bool withFixes)
{
    duplicate.assign(n, 0);
    evaluated.assign(n, 0);
    if (withFixes) {
        hasFix.assign(n, 0);
        fix.assign(n, MateFix());
    } else {
        hasFix.clear();
        fix.clear();
    }
}

bool RangeBounds::inRange(const Read& r) const { return lower <= r.pos && r.pos < to && int32_t(r.end) > from; }

namespace {

struct PairEnd {
    int32_t library;
    int32_t mateContig;
    uint32_t fivePrime1;
    uint32_t fivePrime2;
    int32_t score;
    int32_t ordinal;
    int32_t read1; // list position, -1 when absent
    int32_t read2;
    uint32_t leftStart;
    const char* name;
    uint8_t orientation;
    uint8_t duplicate;
    uint8_t noMateInfo;
};

// Allocates as std::allocator does but leaves new elements of a resize
// uninitialised: a large list of ends is filled chunk by chunk on the pool
// rather than cleared by one thread first.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept
    {}
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using PairEnds = std::vector<PairEnd, UninitAllocator<PairEnd>>;

struct FragmentEnd {
    int32_t library;
    uint32_t fivePrime;
    int32_t score;
    int32_t ordinal;
    int32_t read;
    const char* name;
    uint8_t reverse;
    uint8_t duplicate;
    uint8_t hasMappedMate;
};

// 64-bit FNV-1a of a read name, for the pairing table.
uint64_t pairNameHash(const char* name)
{
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p)
        h = (h ^ *p) * 1099511628211ull;
    return h ^ (h >> 29);
}

// Runs fn(chunk, begin, end) over [0, n) cut into `parts` contiguous chunks,
// on the pool when there is more than one.
template <class F>
void forChunks(thread_coop* pool, size_t n, size_t parts, const F& fn)
{
    if (parts <= 1 || pool == nullptr) {
        fn(size_t(0), size_t(0), n);
        return;
    }
    std::vector<std::future<void>> futures;
    futures.reserve(parts);
    for (size_t c = 0; c < parts; ++c) {
        const size_t b = n * c / parts, e = n * (c + 1) / parts;
        futures.push_back(pool->async([&fn, c, b, e] { fn(c, b, e); }));
    }
    for (auto& f : futures) {
        pool->run(0);
        f.wait();
    }
    for (auto& f : futures) f.get();
}

// How many chunks a pass over n reads is cut into: one below
// kParallelMarkReads or without a pool.
size_t chunkCount(thread_coop* pool, size_t n)
{
    constexpr size_t kMinChunk = 8192;
    if (pool == nullptr || pool->size() < 2 || n < kParallelMarkReads) return 1;
    return std::max<size_t>(1, std::min<size_t>(size_t(pool->size()) * 2, n / kMinChunk));
}

// What one call knows about each read of the list.  The per-read values are
// computed up front, chunk by chunk (on the pool for a large list), into the
// decisions' scratch buffers.
struct Work {
    const RazedParams& params;
    const RangeBounds& range;
    const std::vector<Read*>& reads;
    RangeDecisions& out;
    thread_coop* pool;
    size_t parts;
    int32_t firstInRange = 0; // list position of the first read starting at or after range.from
    std::vector<int32_t>& library;
    std::vector<uint32_t>& five;
    std::vector<int32_t>& score; // -1 until computed
    std::vector<uint64_t>& nameHash;
    std::vector<uint8_t>& pairable; // a candidate that takes part in pairing by name

    Work(const RazedParams& p, const RangeBounds& r, const std::vector<Read*>& list, RangeDecisions& o,
         const std::vector<int32_t>* rgLibrary, thread_coop* threads)
        : params(p), range(r), reads(list), out(o), pool(threads), parts(chunkCount(threads, list.size())),
          library(o.scratch.library), five(o.scratch.five), score(o.scratch.score), nameHash(o.scratch.nameHash),
          pairable(o.scratch.pairable)
    {
        const size_t n = list.size();
        five.resize(n);
        score.assign(n, -1);
        nameHash.resize(n);
        pairable.assign(n, 0);
        if (rgLibrary != nullptr) library.resize(n);
        // The first read at or after from ends the run of reads before it.
        std::vector<size_t> firstAt(parts, 0);
        forChunks(pool, n, parts, [&](size_t c, size_t b, size_t e) {
            size_t k = b;
            while (k < e && uint32_t(list[k]->pos) < uint32_t(r.from)) ++k;
            firstAt[c] = k;
            for (size_t i = b; i < e; ++i) {
                five[i] = uint32_t(readFivePrime(*list[i], p.clip != 0));
                if (rgLibrary != nullptr) {
                    const ReadGroupInfo* rg = list[i]->readGroup;
                    const size_t g = rg != nullptr ? size_t(rg->index) : 0;
                    library[i] = g < rgLibrary->size() ? (*rgLibrary)[g] : 0;
                }
            }
        });
        size_t k = n;
        for (size_t c = 0; c < parts; ++c) {
            const size_t e = n * (c + 1) / parts;
            if (firstAt[c] < e || parts == 1) {
                k = firstAt[c];
                break;
            }
        }
        firstInRange = int32_t(k);
    }
    int32_t ordinalOf(int i) const { return i - firstInRange; }
    int32_t scoreOf(int i)
    {
        if (score[size_t(i)] < 0) score[size_t(i)] = readScore(*reads[size_t(i)]);
        return score[size_t(i)];
    }
    // Scores, name hashes and the pairing mark of the candidates (the reads
    // with a candidate bit set), chunk by chunk.
    void prepareCandidates(const std::vector<uint8_t>& candidate, uint32_t pairMask, bool withScores)
    {
        forChunks(pool, reads.size(), parts, [&](size_t, size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) {
                if (!candidate[i]) continue;
                const Read& r = *reads[i];
                if (withScores) score[i] = readScore(r);
                if ((r.flag & BAM_FPAIRED) == 0 || (r.selectKey() & pairMask) != 0) continue;
                pairable[i] = 1;
                nameHash[i] = pairNameHash(r.name);
            }
        });
    }
    void setFix(int i, uint32_t flags, int32_t isize)
    {
        out.hasFix[size_t(i)] = 1;
        out.fix[size_t(i)].flags = int32_t(flags);
        out.fix[size_t(i)].isize = isize;
    }
    // fixPairMates
    void fixPair(int first, int second)
    {
        int a = first, b = second;
        if (reads[size_t(second)]->flag & BAM_FREAD1) std::swap(a, b);
        const Read& A = *reads[size_t(a)];
        const Read& B = *reads[size_t(b)];
        uint32_t fa = A.flag, fb = B.flag;
        bam1_sync_mate_flags(fa, fb);
        const int32_t is = calc_isize(A.tid, A.flag, A.pos, int32_t(A.end), B.tid, B.flag, B.pos, int32_t(B.end));
        if ((fa != A.flag || is != A.isize) && range.inRange(A)) setFix(a, fa, is);
        if ((fb != B.flag || -is != B.isize) && range.inRange(B)) setFix(b, fb, -is);
    }
    // fixMateFromInfo
    void fixFromInfo(int i, int32_t mateEnd, int32_t mateFlags)
    {
        const Read& R = *reads[size_t(i)];
        if (!range.inRange(R)) return;
        uint32_t fr = R.flag, fm = uint32_t(mateFlags);
        bam1_sync_mate_flags(fr, fm);
        const int32_t is =
            calc_isize(R.tid, R.flag, R.pos, int32_t(R.end), R.mtid, uint32_t(mateFlags), R.mpos, mateEnd);
        if (fr != R.flag || is != R.isize) setFix(i, fr, is);
    }
};

bool farMate(const Read& r, int32_t dist)
{
    if (r.tid >= 0 && r.mtid >= 0 && r.tid != r.mtid) return true;
    return std::llabs(int64_t(r.pos) - int64_t(r.mpos)) >= dist;
}

// Pairs the pairable candidates (list positions) by name and mate fields, in
// list order: a read meets the waiting read of its name that fits it best as
// its mate (mateFit, at least one of the two pointing at the other), else it
// waits too, so that the pairs of inputs that reuse a name never trade
// reads, whichever of their reads share the window.  Pairs leave the
// candidates, the rest stays in order; pairs come out in the order of their
// later read.  Names are split by hash into one open-addressing table per
// chunk (linear probing) holding, per name, the list of its waiting reads.
void extractPairs(Work& w, const std::vector<int>& candidates, std::vector<std::pair<int, int>>& pairs,
                  std::vector<int>& remaining)
{
    struct Slot {
        uint64_t hash;
        int32_t first; // the read that brought the name in, -1 for an empty slot
        int32_t head;  // the waiting reads, linked through next in list order; -1: none
        int32_t tail;
    };
    const std::vector<Read*>& reads = w.reads;
    std::vector<int32_t>& partner = w.out.scratch.partner; // the earlier read, for the later read of a pair
    partner.assign(reads.size(), -1);
    std::vector<int32_t>& next = w.out.scratch.nextWaiting; // each chunk links only its own names' reads
    next.assign(reads.size(), -1);
    std::vector<int32_t> pairing;
    pairing.reserve(candidates.size());
    for (int c : candidates)
        if (w.pairable[size_t(c)]) pairing.push_back(c);
    const size_t parts = chunkCount(w.pool, pairing.size());
    // A name's bucket comes from the top bits of its hash, its slot from the low ones.
    int shift = 64;
    while ((size_t(1) << (64 - shift)) < parts) --shift;
    // The candidates of each bucket, in list order, one after the other.
    std::vector<int32_t> byBucket(pairing.size());
    std::vector<size_t> bucketStart(parts + 1, 0);
    if (parts == 1) {
        byBucket.assign(pairing.begin(), pairing.end());
        bucketStart[1] = pairing.size();
    } else {
        std::vector<uint32_t> bucket(pairing.size());
        for (size_t k = 0; k < pairing.size(); ++k) {
            bucket[k] = uint32_t(size_t(w.nameHash[size_t(pairing[k])] >> shift) % parts);
            ++bucketStart[bucket[k] + 1];
        }
        for (size_t b = 0; b < parts; ++b) bucketStart[b + 1] += bucketStart[b];
        std::vector<size_t> fill(bucketStart.begin(), bucketStart.end() - 1);
        for (size_t k = 0; k < pairing.size(); ++k) byBucket[fill[bucket[k]]++] = pairing[k];
    }
    forChunks(w.pool, pairing.size(), parts, [&](size_t part, size_t, size_t) {
        const size_t count = bucketStart[part + 1] - bucketStart[part];
        size_t size = 16;
        while (size < 2 * count) size *= 2;
        std::vector<Slot> table(size, Slot{0, -1, -1, -1});
        const size_t slotMask = size - 1;
        for (size_t k = bucketStart[part]; k < bucketStart[part + 1]; ++k) {
            const int c = byBucket[k];
            const uint64_t h = w.nameHash[size_t(c)];
            const Read& r = *reads[size_t(c)];
            size_t i = size_t(h) & slotMask;
            while (table[i].first >= 0 &&
                   (table[i].hash != h || std::strcmp(reads[size_t(table[i].first)]->name, r.name) != 0))
                i = (i + 1) & slotMask;
            Slot& slot = table[i];
            if (slot.first < 0) {
                slot = Slot{h, c, c, c};
                continue;
            }
            int32_t best = -1, bestPrev = -1;
            int bestFit = 0;
            for (int32_t x = slot.head, prev = -1; x >= 0; prev = x, x = next[size_t(x)])
                if (const int f = mateFit(*reads[size_t(x)], r); f > bestFit) {
                    bestFit = f;
                    best = x;
                    bestPrev = prev;
                }
            if (best < 0) {
                if (slot.head < 0)
                    slot.head = c;
                else
                    next[size_t(slot.tail)] = c;
                slot.tail = c;
                continue;
            }
            partner[size_t(c)] = best;
            const int32_t after = next[size_t(best)];
            if (bestPrev < 0)
                slot.head = after;
            else
                next[size_t(bestPrev)] = after;
            if (slot.tail == best) slot.tail = bestPrev;
        }
    });
    std::vector<uint8_t> paired(reads.size(), 0);
    for (int c : pairing)
        if (partner[size_t(c)] >= 0) {
            pairs.emplace_back(partner[size_t(c)], c);
            paired[size_t(partner[size_t(c)])] = paired[size_t(c)] = 1;
        }
    remaining.reserve(remaining.size() + candidates.size() - 2 * pairs.size());
    for (int c : candidates)
        if (!paired[size_t(c)]) remaining.push_back(c);
}

// Where the name of the read that stands for a pair or fragment end puts it
// on the flow cell.
struct OpticalName {
    int32_t tile = 0;
    int32_t x = 0;
    int32_t y = 0;
    bool parsed = false;
};

int32_t countOpticalDuplicates(const PairEnds& ends, const std::vector<OpticalName>& names, size_t first, size_t count,
                               Work& w, int32_t d)
{
    const PairEnd& head = ends[first];
    if (head.read1 < 0 || !w.range.inRange(*w.reads[size_t(head.read1)])) return 0;
    std::map<std::pair<int32_t, int16_t>, std::vector<OpticalPoint>> points;
    for (size_t i = first; i < first + count; ++i) {
        const OpticalName& o = names[i];
        if (!o.parsed) continue;
        const int idx = ends[i].read1 >= 0 ? ends[i].read1 : ends[i].read2;
        const Read& r = *w.reads[size_t(idx)];
        const int32_t group = r.readGroup != nullptr ? r.readGroup->index : -1;
        points[{group, int16_t(o.tile)}].push_back(OpticalPoint{o.x, o.y});
    }
    int32_t total = 0;
    for (auto& kv : points)
        if (kv.first.second >= 0) total += countOpticalClusters(kv.second, d);
    return total;
}

// One to nine digits and nothing before them: the number, with p moved past
// it.  Anything else (a blank, a sign, a longer number) is left to sscanf.
bool plainNumber(const char*& p, int32_t& value)
{
    int64_t v = 0;
    int k = 0;
    for (; k < 10 && p[k] >= '0' && p[k] <= '9'; ++k) v = v * 10 + (p[k] - '0');
    if (k == 0 || k > 9) return false;
    value = int32_t(v);
    p += k;
    return true;
}

} // namespace

bool parseOpticalName(const char* name, int32_t& tile, int32_t& x, int32_t& y)
{
    const size_t len = std::strlen(name);
    int colons = 0;
    const char* place = nullptr;
    for (size_t i = len; i-- > 1;) {
        if (name[i] == ':') {
            ++colons;
            if (colons == 3) place = name + i + 1;
        }
    }
    if (colons < 4 || place == nullptr) return false;
    // Names hold plain numbers there: read them without sscanf, which reads
    // them the same way (a number not followed by the colon ends the match).
    const char* p = place;
    int32_t t, a, b;
    if (plainNumber(p, t)) {
        if (*p++ != ':') return false;
        if (plainNumber(p, a)) {
            if (*p++ != ':') return false;
            if (plainNumber(p, b)) {
                tile = t;
                x = a;
                y = b;
                return true;
            }
        }
    }
    return std::sscanf(place, "%d:%d:%d", &tile, &x, &y) == 3;
}

int32_t countOpticalClusters(std::vector<OpticalPoint>& pts, int32_t d)
{
    const size_t n = pts.size();
    if (n < 2) return 0;
    std::sort(pts.begin(), pts.end(),
              [](const OpticalPoint& a, const OpticalPoint& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    std::vector<size_t> parent(n);
    for (size_t i = 0; i < n; ++i) parent[i] = i;
    auto root = [&parent](size_t i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    };
    size_t clusters = n;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n && int64_t(pts[j].x) <= int64_t(pts[i].x) + d; ++j)
            if (std::llabs(int64_t(pts[j].y) - int64_t(pts[i].y)) <= d) {
                const size_t a = root(i), b = root(j);
                if (a != b) {
                    parent[b] = a;
                    --clusters;
                }
            }
    return int32_t(n - clusters);
}

void markDup(const RazedParams& params, MateInfoBase& mateInfo, const RangeBounds& range,
             const std::vector<Read*>& reads, uint32_t readMask, RangeDecisions& out,
             const std::vector<int32_t>& rgLibrary, std::vector<DupCounters>& counters, int32_t opticalDupPixDist,
             std::vector<Histogram>& histograms, bool withFixes, thread_coop* pool)
{
    out.reset(reads.size(), withFixes);
    if (reads.empty()) return;
    static Timer* markTimer = Timer::get("markDup");
    static Timer* pairTimer = Timer::get("find_pairEnds");
    Timer::Stage stage(markTimer);

    Work w(params, range, reads, out, &rgLibrary, pool);
    const int32_t currentContig = reads[0]->tid;
    const size_t n = reads.size();

    // First pass: counting and candidates, each chunk into counters of its own.
    std::vector<std::vector<DupCounters>> chunkCounters(w.parts,
                                                        std::vector<DupCounters>(counters.size(), DupCounters{}));
    forChunks(pool, n, w.parts, [&](size_t part, size_t b, size_t e) {
        std::vector<DupCounters>& mine = chunkCounters[part];
        for (size_t i = b; i < e; ++i) {
            const Read& r = *reads[i];
            if (range.inRange(r)) {
                DupCounters& c = mine[size_t(w.library[i])];
                c[kReads] += 1;
                if (r.tid >= 0 && r.mtid >= 0 && r.tid != r.mtid) c[kChimericPaired] += 1;
                if (r.flag & BAM_FQCFAIL)
                    c[kQcfail] += 1;
                else if (r.flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY))
                    c[kSecondarySupplementary] += 1;
                else if (r.flag & BAM_FUNMAP)
                    c[kUnmapped] += 1;
                else if ((r.flag & BAM_FPAIRED) && !(r.flag & BAM_FMUNMAP))
                    c[kPaired] += 1;
                else
                    c[kUnpaired] += 1;
            }
            if ((r.selectKey() & readMask) == 0) out.evaluated[i] = 1;
        }
    });
    for (const std::vector<DupCounters>& part : chunkCounters)
        for (size_t l = 0; l < counters.size(); ++l)
            for (size_t k = 0; k < size_t(kDupCounterCount); ++k) counters[l][k] += part[l][k];
    std::vector<int> candidates;
    candidates.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (out.evaluated[i]) candidates.push_back(int(i));

    // Only the duplicate sets that hold a read of the range decide anything
    // written.  The pairs of a set share both 5' positions and its fragments
    // their 5' position, and a fragment is marked by pairs with its own 5'
    // position, so a pair or fragment none of whose 5' positions is that of
    // a candidate in range changes no decision in range.  When the range
    // holds few of the candidates (a pile of reads that the neighbouring
    // steps see too) such ends are left out, and scores are computed only
    // for the ends that stay.
    std::vector<uint32_t> rangeFive;
    for (int c : candidates)
        if (range.inRange(*reads[size_t(c)])) rangeFive.push_back(w.five[size_t(c)]);
    const bool selective = rangeFive.size() * 4 < candidates.size();
    std::sort(rangeFive.begin(), rangeFive.end());
    rangeFive.erase(std::unique(rangeFive.begin(), rangeFive.end()), rangeFive.end());
    auto decides = [&](uint32_t five) {
        return !selective || std::binary_search(rangeFive.begin(), rangeFive.end(), five);
    };
    w.prepareCandidates(out.evaluated, withFixes ? 0u : uint32_t(BAM_FMUNMAP), !selective);

    std::vector<std::pair<int, int>> pairs;
    std::vector<int> remaining;
    {
        Timer::Stage pairStage(pairTimer);
        extractPairs(w, candidates, pairs, remaining);
    }

    PairEnds ends;
    ends.reserve(pairs.size() + remaining.size());
    auto rev = [&reads](int i) { return uint8_t((reads[size_t(i)]->flag & BAM_FREVERSE) ? 1 : 0); };
    auto mrev = [&reads](int i) { return uint8_t((reads[size_t(i)]->flag & BAM_FMREVERSE) ? 1 : 0); };
    auto pairEnd = [&](int first, int second) {
        int a = first, b = second;
        if (w.five[size_t(second)] < w.five[size_t(first)]) std::swap(a, b);
        PairEnd e;
        e.library = w.library[size_t(first)];
        e.mateContig = reads[size_t(a)]->mtid;
        e.fivePrime1 = w.five[size_t(a)];
        e.fivePrime2 = w.five[size_t(b)];
        e.score = w.scoreOf(a) + w.scoreOf(b);
        e.orientation = uint8_t(rev(a) + 2 * rev(b));
        e.ordinal = w.ordinalOf(a);
        e.read1 = a;
        e.read2 = b;
        e.leftStart = uint32_t(reads[size_t(a)]->pos);
        e.name = reads[size_t(a)]->name;
        e.duplicate = e.noMateInfo = 0;
        return e;
    };
    if (withFixes) {
        for (const auto& p : pairs) {
            const int first = p.first, second = p.second;
            w.fixPair(first, second);
            const bool fu = reads[size_t(first)]->flag & BAM_FUNMAP, su = reads[size_t(second)]->flag & BAM_FUNMAP;
            if (fu != su) {
                remaining.push_back(fu ? second : first);
                continue;
            }
            if (fu) continue;
            if (!decides(w.five[size_t(first)]) && !decides(w.five[size_t(second)])) continue;
            ends.push_back(pairEnd(first, second));
        }
    } else {
        if (selective)
            pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                                       [&](const std::pair<int, int>& p) {
                                           return !decides(w.five[size_t(p.first)]) &&
                                                  !decides(w.five[size_t(p.second)]);
                                       }),
                        pairs.end());
        // Scores: computed here for the pairs that stay, or already for
        // every candidate; the chunks write only their own reads.
        ends.resize(pairs.size());
        forChunks(pool, pairs.size(), chunkCount(pool, pairs.size()), [&](size_t, size_t b, size_t e) {
            for (size_t j = b; j < e; ++j) ends[j] = pairEnd(pairs[j].first, pairs[j].second);
        });
    }

    std::vector<int> fragments;
    for (int i : remaining) {
        const Read& r = *reads[size_t(i)];
        if (!(r.flag & BAM_FPAIRED) || (!withFixes && (r.flag & BAM_FMUNMAP)) ||
            !farMate(r, params.pair_start_dist_thr)) {
            fragments.push_back(i);
            continue;
        }
        const MateInfo* mi = mateInfo.lookup(&r);
        if (withFixes) {
            if (mi != nullptr) w.fixFromInfo(i, mi->alignEnd, mi->flags);
            if (r.flag & BAM_FUNMAP) continue;
            if (mi == nullptr || (mi->flags & BAM_FUNMAP)) {
                fragments.push_back(i);
                continue;
            }
        }
        PairEnd e;
        e.library = w.library[size_t(i)];
        e.mateContig = r.mtid;
        e.fivePrime1 = w.five[size_t(i)];
        e.orientation = uint8_t(rev(i) + 2 * mrev(i));
        e.ordinal = w.ordinalOf(i);
        e.read1 = i;
        e.read2 = -1;
        e.duplicate = 0;
        e.name = r.name;
        if (mi != nullptr) {
            e.noMateInfo = 0;
            e.fivePrime2 = params.clip != 0           ? uint32_t(mi->fivePrime)
                           : (r.flag & BAM_FMREVERSE) ? uint32_t(mi->alignEnd - 1)
                                                      : uint32_t(r.mpos);
            if (e.mateContig < currentContig || (e.mateContig == currentContig && e.fivePrime1 > e.fivePrime2)) {
                std::swap(e.fivePrime1, e.fivePrime2);
                e.orientation = uint8_t(mrev(i) + 2 * rev(i));
                e.ordinal = mi->ordinal;
                e.read1 = -1;
                e.read2 = i;
            }
            e.score = mi->score;
        } else {
            e.noMateInfo = 1;
            e.fivePrime2 = 0;
            if (e.mateContig < currentContig) {
                std::swap(e.fivePrime1, e.fivePrime2);
                e.orientation = uint8_t(mrev(i) + 2 * rev(i));
                e.ordinal = 0;
                e.read1 = -1;
                e.read2 = i;
            }
            e.score = 0;
        }
        if (!decides(e.fivePrime1) && !decides(e.fivePrime2)) continue;
        e.score += w.scoreOf(i);
        e.leftStart = e.read1 >= 0 ? uint32_t(r.pos) : uint32_t(r.mpos);
        ends.push_back(e);
    }

    // Pairs: sort, mark, duplicate sets.
    const bool byName = params.output_dup_read_name != 0;
    std::sort(ends.begin(), ends.end(), [byName](const PairEnd& p, const PairEnd& q) {
        if (p.library != q.library) return p.library < q.library;
        if (p.fivePrime1 != q.fivePrime1) return p.fivePrime1 < q.fivePrime1;
        if (p.orientation != q.orientation) return p.orientation < q.orientation;
        if (p.mateContig != q.mateContig) return p.mateContig < q.mateContig;
        if (p.fivePrime2 != q.fivePrime2) return p.fivePrime2 < q.fivePrime2;
        if (p.score != q.score) return p.score < q.score;
        if (byName) {
            const int c = std::strcmp(p.name, q.name);
            if (c != 0) return c > 0;
        }
        if (p.leftStart != q.leftStart) return p.leftStart > q.leftStart;
        if (p.ordinal != q.ordinal) return p.ordinal > q.ordinal;
        return std::strcmp(p.name, q.name) > 0;
    });
    for (size_t i = 0; i + 1 < ends.size(); ++i) {
        const PairEnd& p = ends[i];
        const PairEnd& q = ends[i + 1];
        if (p.library == q.library && p.mateContig == q.mateContig && p.fivePrime1 == q.fivePrime1 &&
            p.fivePrime2 == q.fivePrime2 && p.orientation == q.orientation && !p.noMateInfo && !q.noMateInfo)
            ends[i].duplicate = 1;
    }
    // The flow-cell places of the ends in duplicate sets, parsed from their
    // names chunk by chunk.
    std::vector<OpticalName> opticalNames;
    if (opticalDupPixDist > 0) {
        opticalNames.resize(ends.size());
        forChunks(pool, ends.size(), chunkCount(pool, ends.size()), [&](size_t, size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) {
                if (!ends[i].duplicate && (i == 0 || !ends[i - 1].duplicate)) continue;
                const int idx = ends[i].read1 >= 0 ? ends[i].read1 : ends[i].read2;
                OpticalName& o = opticalNames[i];
                o.parsed = parseOpticalName(reads[size_t(idx)]->name, o.tile, o.x, o.y);
            }
        });
    }
    std::vector<int64_t> optical(counters.size(), 0);
    std::vector<std::tuple<int32_t, uint32_t, int32_t>> pairedPositions;
    size_t setStart = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
        const PairEnd& e = ends[i];
        if (!e.duplicate) {
            const size_t count = i + 1 - setStart;
            if (opticalDupPixDist > 0 && count >= 2) {
                const int32_t k = countOpticalDuplicates(ends, opticalNames, setStart, count, w, opticalDupPixDist);
                const int32_t lib = ends[setStart].library;
                optical[size_t(lib)] += k;
                if (k > 0) histograms[size_t(lib)].add(double(k));
            }
            setStart = i + 1;
        }
        if (e.read1 >= 0) {
            if (e.duplicate)
                out.duplicate[size_t(e.read1)] = 1;
            else
                pairedPositions.emplace_back(e.library, e.fivePrime1, int32_t(e.orientation & 1));
        }
        if (e.read2 >= 0) {
            if (e.duplicate)
                out.duplicate[size_t(e.read2)] = 1;
            else
                pairedPositions.emplace_back(e.library, e.fivePrime2, int32_t((e.orientation >> 1) & 1));
        }
    }
    for (size_t l = 0; l < optical.size(); ++l) counters[l][kOpticalDup] += uint64_t(optical[l]);
    std::sort(pairedPositions.begin(), pairedPositions.end());

    // Fragments.
    std::vector<FragmentEnd> frags;
    frags.reserve(fragments.size());
    for (int i : fragments) {
        const Read& r = *reads[size_t(i)];
        const int32_t lib = w.library[size_t(i)];
        const uint32_t five = w.five[size_t(i)];
        if (!decides(five)) continue;
        const int32_t strand = rev(i);
        const bool noMate = r.mtid < 0 || (r.flag & BAM_FMUNMAP);
        if (noMate &&
            std::binary_search(pairedPositions.begin(), pairedPositions.end(), std::make_tuple(lib, five, strand))) {
            out.duplicate[size_t(i)] = 1;
            continue;
        }
        FragmentEnd f;
        f.library = lib;
        f.fivePrime = five;
        f.score = w.scoreOf(i);
        f.ordinal = w.ordinalOf(i);
        f.read = i;
        f.name = r.name;
        f.reverse = uint8_t(strand);
        f.duplicate = 0;
        f.hasMappedMate = noMate ? 0 : 1;
        frags.push_back(f);
    }
    std::sort(frags.begin(), frags.end(), [byName](const FragmentEnd& p, const FragmentEnd& q) {
        if (p.library != q.library) return p.library < q.library;
        if (p.fivePrime != q.fivePrime) return p.fivePrime < q.fivePrime;
        if (p.reverse != q.reverse) return p.reverse < q.reverse;
        if (p.hasMappedMate != q.hasMappedMate) return p.hasMappedMate < q.hasMappedMate;
        if (p.score != q.score) return p.score < q.score;
        if (byName) return std::strcmp(p.name, q.name) > 0;
        return p.ordinal > q.ordinal;
    });
    for (size_t i = 0; i + 1 < frags.size(); ++i) {
        const FragmentEnd& p = frags[i];
        const FragmentEnd& q = frags[i + 1];
        if (p.library == q.library && p.fivePrime == q.fivePrime && p.reverse == q.reverse && !p.hasMappedMate)
            frags[i].duplicate = 1;
    }
    for (const FragmentEnd& f : frags)
        if (f.duplicate) out.duplicate[size_t(f.read)] = 1;
}

void fixMates(const RazedParams& params, MateInfoBase& mateInfo, const RangeBounds& range,
              const std::vector<Read*>& reads, uint32_t readMask, RangeDecisions& out, thread_coop* pool)
{
    out.reset(reads.size(), true);
    if (reads.empty()) return;
    static Timer* fixTimer = Timer::get("fixMate");
    static Timer* pairTimer = Timer::get("find_pairEnds");
    Timer::Stage stage(fixTimer);
    Work w(params, range, reads, out, nullptr, pool);
    std::vector<uint8_t>& candidate = out.scratch.candidate;
    candidate.assign(reads.size(), 0);
    std::vector<int> candidates;
    for (size_t i = 0; i < reads.size(); ++i)
        if ((reads[i]->flag & readMask) == 0) {
            candidates.push_back(int(i));
            candidate[i] = 1;
        }
    w.prepareCandidates(candidate, 0u, false);
    std::vector<std::pair<int, int>> pairs;
    std::vector<int> remaining;
    {
        Timer::Stage pairStage(pairTimer);
        extractPairs(w, candidates, pairs, remaining);
    }
    for (const auto& p : pairs) w.fixPair(p.first, p.second);
    for (int i : remaining) {
        const Read& r = *reads[size_t(i)];
        if (!range.inRange(r) || !farMate(r, params.pair_start_dist_thr)) continue;
        if (const MateInfo* mi = mateInfo.lookup(&r)) w.fixFromInfo(i, mi->alignEnd, mi->flags);
    }
}
