/*
 * Splits each contig into 1000000-base windows and runs ClusterPairsWindow on each one, on the
 * pool when one is given. A window walks sub-windows of S bases that start F bases before it. For
 * each sub-window, ProcessReadPairs groups the mate records, selects the interval ranges and gates
 * on nearby breakpoints. It then fetches the reads, counts each classified pair into the
 * intervals, and either tallies insertion support per breakpoint or tries to match breakpoint
 * pairs through screenAndMatch. A WindowState holds one window's caches and owned matches until
 * they move to its WindowResult. ClusterPairs merges the results in window order and rethrows the
 * first failure of any task.
 */
#include "algo/sv/read_pair_stage.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>

#include "base/coop.h"
#include "base/crash.h"
#include "base/timer.h"
#include "readdata/read.h"

namespace {

// Window length. A contig's last window still nominally ends at w + kWindow, past the contig;
// ClusterPairsWindow clamps it.
constexpr uint32_t kWindow = 1000000;

// A breakpoint's reverse-complemented sequence and its Q-mers, built on
// first need in a window.
struct CachedSequence {
    // Packed reverse complement, kept at least one word long so that data() points to storage even
    // for an empty sequence.
    std::vector<BASE_BIN_TYPE> rev;
    // pad is the number of unused base slots in the packed words, BASE_PER_DATA * words - len;
    // k-mer s is read from base offset pad + s.
    size_t len = 0, pad = 0;
    KmerSet kmers;
};

// One window's state. sequences caches breakpoints by index; tried[a] holds the b whose match with
// a failed, so they are not screened again; matches owns the found BNDIndex records by (a, b);
// support tallies insertion evidence per side.
struct WindowState {
    std::map<uint32_t, CachedSequence> sequences;
    std::map<uint32_t, std::set<uint32_t>> tried;
    std::map<uint32_t, std::map<uint32_t, BNDIndex*>> matches;
    std::array<std::map<uint32_t, BNDIndex>, 2> support; // per side: breakpoint index -> counts

    // Deletes only the records still owned; ClusterPairsWindow nulls those it hands out, and
    // deleting nullptr does nothing.
    ~WindowState()
    {
        for (auto& [a, m] : matches)
            for (auto& [b, rec] : m) delete rec;
    }
};

// Builds the entry once per index and returns it from the cache afterwards. The reference stays
// valid across later insertions because std::map nodes do not move; entries are erased only
// between sub-windows.
const CachedSequence& sequenceOf(WindowState& ws, const PointMtStruct& r, uint32_t index, unsigned Q)
{
    auto it = ws.sequences.find(index);
    if (it != ws.sequences.end()) return it->second;
    CachedSequence& c = ws.sequences[index];
    c.len = r.length();
    const size_t words = packedWords(c.len);
    c.rev.assign(std::max<size_t>(words, 1), 0);
    if (c.len > 0) reverseComplementPacked(r.bases, c.len, c.rev.data());
    c.pad = BASE_PER_DATA * words - c.len;
    // K-mers exist only when Q > 0 and len >= Q: with len 45 and Q 20, the starts s = 0..25 give
    // 26 codes; a shorter sequence gets an empty set.
    if (Q > 0 && c.len >= Q)
        for (size_t s = 0; s + Q <= c.len; ++s) c.kmers.insert(kmerCode(c.rev.data(), c.pad + s, Q));
    return c;
}

// The breakpoints of one side near pos (indexes into the breakpoint list).
void nearBreakpoints(const ReadPairStage& st, int side, uint32_t contigIdx, long pos, long from, long to, long reach,
                     std::vector<uint32_t>& out)
{
    // Cleared first, so every early return leaves out empty.
    out.clear();
    const auto& bySide = (*st.pointIndex)[size_t(side)];
    if (contigIdx >= bySide.size()) return;
    const auto& map = bySide[contigIdx];
    // Breakpoints at positions (pos, pos + reach] within [from, to), found
    // by their keys.
    const long lo = std::max(pos + 1, std::max(from, 0L)), hi = std::min(to, pos + reach + 1);
    // With pos 1000, reach 520, from 0 and to 5000: lo = 1001 and hi = min(5000, 1521) = 1521, so
    // positions 1001..1520 are searched, each shifted by the side's key offset.
    if (lo >= hi) return;
    const uint64_t off = st.pointKeyOffset[size_t(side)];
    // Keys are clamped to UINT32_MAX the same way buildPointIndex clamps them, so both bounds
    // compare like the stored keys.
    const auto b = map.lower_bound(uint32_t(std::min<uint64_t>(uint64_t(lo) + off, UINT32_MAX)));
    const auto e = map.lower_bound(uint32_t(std::min<uint64_t>(uint64_t(hi) + off, UINT32_MAX)));
    const char want = side == 0 ? 'L' : 'R';
    const std::vector<PointMtStruct*>& list = *st.breakpoints;
    for (auto it = b; it != e; ++it) {
        uint32_t seen = 0;
        // Walks forward from the key's first index, skipping the other side, until the key's count
        // of this side is met; this relies on the ordering buildPointIndex enforces.
        for (uint32_t i = it->second.first; i < list.size() && seen < it->second.second; ++i) {
            if (list[i]->side != want) continue;
            out.push_back(i);
            ++seen;
        }
    }
}

// Handles one sub-window [s, e). It returns early when there are no mate records, no intervals or
// no gated breakpoints, before any reads are fetched.
void ProcessReadPairs(ReadPairStage& st, WindowState& ws, const std::string& contig, uint32_t contigIdx, uint32_t s,
                      uint32_t e, uint32_t windowStart, uint32_t clampedEnd)
{
    // Function-local statics, initialised once and shared by every thread that runs windows.
    static Timer* processTimer = Timer::get("RPProcess");
    static Timer* advanceTimer = Timer::get("advance2nd");
    static Timer* fetchTimer = Timer::get("fetch2nd");
    Timer::Stage processing(processTimer);
    // Mate evidence of [s, e): the records met at the reads of the sub-window.
    Timer::Stage advancing(advanceTimer);
    auto m = st.mates->find(contig);
    if (m == st.mates->end()) return;
    const std::vector<MateRecord>& recs = m->second;
    // Both binary searches need each contig's records sorted by pos.
    auto lo = std::lower_bound(recs.begin(), recs.end(), s, [](const MateRecord& r, uint32_t p) { return r.pos < p; });
    auto hi = std::lower_bound(lo, recs.end(), e, [](const MateRecord& r, uint32_t p) { return r.pos < p; });
    if (lo == hi) return;
    GroupedMateEvidence grouped;
    // Groups by read name; the pointers point into st.mates, which must stay unchanged while the
    // grouping is used.
    for (auto it = lo; it != hi; ++it) grouped[it->name].push_back(&*it);
    advancing.stop();

    // Intervals whose lower bound lies in [R, min(e, E')).
    SelectedRanges ranges;
    // Looks back by the widest interval but never before the window: s 5000, widest 2000,
    // windowStart 4000 gives 4000. When widest >= s, it is windowStart.
    const uint32_t from = st.widest < s ? std::max(s - st.widest, windowStart) : windowStart;
    const uint32_t to = std::min(e, clampedEnd);
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 2; ++i) {
            const auto& byContig = (*st.intervals)[size_t(k)][size_t(i)];
            auto c = byContig.find(contigIdx);
            // A contig without intervals, or an empty [from, to), leaves that (kind, side) entry
            // as default-constructed.
            if (c == byContig.end() || from >= to) continue;
            ranges.begin[k][i] = c->second.lower_bound(from);
            ranges.end[k][i] = c->second.lower_bound(to);
            ranges.open[k][i] = ranges.begin[k][i] != ranges.end[k][i];
        }
    }
    // Gate: breakpoints of (kind, side) in reach of the sub-window.
    bool gate[3][2] = {};
    bool anyGate = false;
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 2; ++i) {
            const auto& bySide = (*st.pointIndex)[size_t(i)];
            if (contigIdx >= bySide.size()) continue;
            // Kind 2 reaches G bases past clampedEnd, the same bound its nearBreakpoints search
            // uses; kinds 0 and 1 stop at clampedEnd.
            const uint64_t bound = k < 2 ? uint64_t(clampedEnd) : uint64_t(clampedEnd) + st.G;
            const uint64_t gFrom = std::max<uint64_t>(uint64_t(s) + 1, windowStart);
            // With s 0, e 1000, windowStart 0 and K[0] 520: gFrom 1 and gTo min(bound, 1520).
            const uint64_t gTo = std::min<uint64_t>(bound, uint64_t(e) + st.K[i]);
            if (gFrom >= gTo) continue;
            const uint64_t off = st.pointKeyOffset[size_t(i)];
            auto it = bySide[contigIdx].lower_bound(uint32_t(std::min<uint64_t>(gFrom + off, UINT32_MAX)));
            // True when some key of that side lies in [gFrom + off, gTo + off).
            gate[k][i] = it != bySide[contigIdx].end() && it->first < gTo + off;
            anyGate = anyGate || gate[k][i];
        }
    }
    // No reachable breakpoint for any kind or side: the read fetch is skipped entirely.
    if (!anyGate) return;

    std::list<Read*> reads;
    {
        Timer::Stage fetching(fetchTimer);
        st.fetch(contig, s, e, reads);
    }
    std::vector<uint32_t> nearA, nearB;
    // The low 2Q bits: Q 20 keeps 40 bits. Q >= 32 takes all 64 bits, because shifting by 64 is
    // undefined.
    const uint64_t mask = st.Q >= 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * st.Q)) - 1;
    for (Read* read : reads) {
        ReadPairClass rc;
        if (!classifyReadPair(*read, s, s, e, contig, *st.filtered, grouped, st.tumorSample, st.minMapq, rc)) continue;
        uint32_t mateIdx = 0;
        // Kind 2 pairs need no mate contig, so mateIdx stays 0; other pairs whose mate contig is
        // unknown are dropped.
        if (rc.kind != 2) {
            auto ci = st.contigIndex->find(rc.mateContig);
            if (ci == st.contigIndex->end()) continue;
            mateIdx = uint32_t(ci->second);
        }
        const bool tumor = rc.sampleClass == 1;
        // Counted before the gate, so the interval counts do not depend on whether breakpoints are
        // near.
        countReadPair(ranges, mateIdx, rc.readPos, rc.kind, tumor, rc.side, rc.matePos);
        if (!gate[rc.kind][rc.side]) continue;
        const std::vector<PointMtStruct*>& list = *st.breakpoints;
        if (rc.kind == 2) {
            if (!st.insertionFlag) continue;
            nearBreakpoints(st, rc.side, contigIdx, rc.readPos, windowStart, long(clampedEnd) + st.G, st.K[rc.side],
                            nearA);
            for (uint32_t a : nearA) {
                // The first read supporting a breakpoint creates its record and sets end1; tumor
                // reads add to matchA, others to countA.
                auto [it, fresh] = ws.support[size_t(rc.side)].try_emplace(a);
                if (fresh) it->second.end1 = list[a];
                ++(tumor ? it->second.matchA : it->second.countA);
            }
            continue;
        }
        if (!st.breakendFlag) continue;
        // Kind 0 looks for the mate on the opposite side and kind 1 on the same side.
        const int mateSide = rc.kind == 0 ? 1 - rc.side : rc.side;
        nearBreakpoints(st, rc.side, contigIdx, rc.readPos, windowStart, clampedEnd, st.K[rc.side], nearA);
        if (nearA.empty()) continue;
        // The mate's breakpoints are searched on the whole mate contig, with no window limits.
        nearBreakpoints(st, mateSide, mateIdx, rc.matePos, 0, 2147483647L, st.K[mateSide], nearB);
        for (uint32_t a : nearA) {
            PointMtStruct& X = *list[a];
            const CachedSequence& cs = sequenceOf(ws, X, a, st.Q);
            // Breakpoints shorter than Lmin are never screened.
            if (cs.len < st.Lmin) continue;
            for (uint32_t b : nearB) {
                // Only b > a is tried, so each unordered pair is stored once under its smaller
                // index.
                if (b <= a) continue;
                std::set<uint32_t>& tried = ws.tried[a];
                if (tried.count(b) != 0) continue;
                auto& byA = ws.matches[a];
                auto found = byA.find(b);
                if (found != byA.end()) {
                    // An existing match only gains the read: tumor reads go to countA, others to
                    // countB.
                    ++(tumor ? found->second->countA : found->second->countB);
                    continue;
                }
                BNDIndex* out = nullptr;
                screenAndMatch(X, *list[b], cs.kmers, cs.rev.data(), cs.len, cs.pad, contigIdx, mateIdx, *st.groups,
                               st.minDist, st.maxDist, out, st.Lmin, st.minMatch, st.shiftRange, st.minFlank, st.Q,
                               mask);
                // screenAndMatch leaves out null on failure; that pair is then never screened
                // again in this window.
                if (out == nullptr) {
                    tried.insert(b);
                    continue;
                }
                ++(tumor ? out->countA : out->countB);
                // byA owns the new record from here on.
                byA[b] = out;
            }
        }
    }
}

} // namespace

// Every breakpoint of a known contig gets key pos + its side's offset, clamped to UINT32_MAX. Each
// key maps to its first list index and its count on that side. With 'L' breakpoints at indices 3
// and 5 sharing a key and an 'R' one at 4, the entry is (3, 2), and the reader skips index 4.
PointIndex buildPointIndex(const std::vector<PointMtStruct*>& list, const std::vector<uint32_t>& contigOfPoint,
                           size_t contigCount, PointKeyOffset keyOffset)
{
    PointIndex idx(2, std::vector<std::map<uint32_t, std::pair<uint32_t, uint32_t>>>(contigCount));
    for (uint32_t i = 0; i < list.size(); ++i) {
        const size_t side = list[i]->side == 'L' ? 0 : 1;
        const uint32_t c = contigOfPoint[i];
        // Breakpoints whose contig index is out of range are left out of the index.
        if (c >= contigCount) continue;
        const uint32_t key = uint32_t(std::min<uint64_t>(uint64_t(list[i]->pos) + keyOffset[side], UINT32_MAX));
        auto& byKey = idx[side][c];
        // A key below the last one of its side would split one key's
        // breakpoints into runs the reader cannot follow.
        if (!byKey.empty() && key < byKey.rbegin()->first) throw std::logic_error("Upbound>=LastUp[Dir]");
        // try_emplace keeps the first index of a repeated key; only the count grows.
        auto [it, fresh] = byKey.try_emplace(key, i, 0);
        ++it->second.second;
    }
    return idx;
}

void ClusterPairsWindow(ReadPairStage& st, const std::string& contig, uint32_t contigIdx, uint32_t contigLength,
                        uint32_t start, uint32_t end, WindowResult& out)
{
    WindowState ws;
    // end 2000000, length 1500000 and K 520/620 give clampedEnd 1500621.
    const uint32_t clampedEnd =
        uint32_t(std::min<uint64_t>(end, uint64_t(contigLength) + std::max(st.K[0], st.K[1]) + 1));
    // Starts F bases early so that reads before the window still reach its breakpoints; it starts
    // at 0 when start <= F.
    uint32_t s = start > st.F ? start - st.F : 0;
    const uint64_t stop = uint64_t(end) + st.G;
    // The walk runs up to end + G, past the window end, but never at or past the contig end.
    while (s < stop && s < contigLength) {
        const uint32_t e = uint32_t(std::min<uint64_t>(uint64_t(s) + st.S, UINT32_MAX));
        ProcessReadPairs(st, ws, contig, contigIdx, s, e, start, clampedEnd);
        // Drop what the sub-windows ahead can no longer reach.
        for (auto it = ws.tried.begin(); it != ws.tried.end();) {
            const PointMtStruct& r = *(*st.breakpoints)[it->first];
            // An 'L' breakpoint at 10000 reaches 10499; once a sub-window ends past that, its
            // cached sequence and tried set are dropped. Matches are kept.
            const uint64_t reach = uint64_t(r.pos) - 1 + (r.side == 'L' ? 500 : 20);
            if (uint64_t(e) > reach) {
                ws.sequences.erase(it->first);
                it = ws.tried.erase(it);
            } else {
                ++it;
            }
        }
        // Stops before s would step past stop or the contig end; computed in 64 bits, so s += S
        // cannot wrap.
        if (uint64_t(s) + st.S >= stop || uint64_t(s) + st.S >= contigLength) break;
        s += st.S;
    }
    if (st.breakendFlag) {
        for (auto& [a, byB] : ws.matches) {
            for (auto& [b, rec] : byB) {
                out.matches.push_back(rec);
                // Nulled so that the WindowState destructor does not delete records now owned by
                // out.
                rec = nullptr;
            }
        }
    }
    // Pairing needs support on both sides.
    if (st.insertionFlag && !ws.support[0].empty() && !ws.support[1].empty()) {
        // Pass 0 pairs each side-1 record against the side-0 ones; pass 1 does the reverse and
        // tells pairInsertionSupport so through its flag.
        for (int pass = 0; pass < 2; ++pass) {
            const auto& mine = ws.support[pass == 0 ? 1 : 0];
            const auto& others = ws.support[pass == 0 ? 0 : 1];
            for (const auto& [i, self] : mine) {
                for (const auto& [j, other] : others) {
                    if (pairInsertionSupport(self, other, contigIdx, st.insertionMaxDist, st.insertionMinSupport,
                                             out.insertions, pass == 1, st.insertionKeyOfNeighbours))
                        break;
                }
            }
        }
    }
    // The progress counters are shared by every window task; the lock covers the update and the
    // message.
    std::lock_guard<std::mutex> lock(st.progressMutex);
    const uint64_t covered = std::min(end, contigLength) > start ? std::min(end, contigLength) - start : 0;
    const uint64_t before = st.progressDone;
    st.progressDone += covered;
    // An empty total would divide by zero; the count is still kept.
    if (st.progressTotal == 0) return;
    const uint64_t p = st.progressDone * 100 / st.progressTotal;
    // Prints when a multiple of 5% is crossed: a total of 1000, with done going from 40 to 60,
    // moves 4% to 6%, 0 to 1 in fifths, and prints at 6%.
    if ((before * 100 / st.progressTotal) / 5 < p / 5) {
        const double elapsed = wallTime() - st.startTime;
        fprintf(stderr,
                "TNsv 3rd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n",
                int(p), elapsed, p > 0 ? elapsed / double(p) * double(100 - p) : 0.0, int(currentRss() >> 20),
                int(peakRss() >> 20));
    }
}

// Windows are built before any task starts; every task is awaited even after a failure, and
// merging happens only afterwards, on the calling thread.
void ClusterPairs(ReadPairStage& st, const ContigList& contigs, thread_coop* pool)
{
    struct Window {
        std::string contig;
        uint32_t index, length, start, end;
        WindowResult result;
    };
    // No window is added once tasks hold references to elements, so the references the lambdas
    // capture stay valid.
    std::deque<Window> windows;
    for (size_t ci = 0; ci < contigs.size(); ++ci) {
        const Contig* c = contigs[ci];
        if (c == nullptr) continue;
        // The total counts full contig lengths, matching what ClusterPairsWindow adds per window.
        st.progressTotal += c->length;
        for (uint64_t w = 0; w < c->length; w += kWindow)
            windows.push_back(Window{c->name,
                                     uint32_t(ci),
                                     c->length,
                                     uint32_t(w),
                                     uint32_t(std::min<uint64_t>(w + kWindow, UINT32_MAX)),
                                     {}});
    }
    static Timer* traversalTimer = Timer::get("BAMTrav");
    Timer::Stage traversal(traversalTimer);
    std::vector<std::future<void>> tasks;
    for (Window& w : windows) {
        // Captures w by reference; valid because every task is awaited below.
        auto body = [&st, &w] { ClusterPairsWindow(st, w.contig, w.index, w.length, w.start, w.end, w.result); };
        // Without a pool each window runs inline, and its exception propagates at once.
        if (pool != nullptr)
            tasks.push_back(pool->async(body));
        else
            body();
    }
    std::exception_ptr failure;
    for (auto& t : tasks) {
        try {
            t.get();
        } catch (...) {
            // Only the first failure is kept; the rest are swallowed so that every task is still
            // awaited.
            if (!failure) failure = std::current_exception();
        }
    }
    traversal.stop();
    // Merged in window order, so that the outcome does not depend on which
    // task ended first.
    for (Window& w : windows) {
        for (BNDIndex* rec : w.result.matches) {
            // After a failure, the records are freed instead of merged, and no insertion is
            // merged.
            if (failure) {
                delete rec;
                continue;
            }
            // With the flag set and end1 present, the record is filed under the first breakpoint's
            // pos; otherwise under pos1.
            const uint32_t key = st.linksByFirstBreakpoint && rec->end1 != nullptr ? rec->end1->pos : rec->pos1;
            (*st.connected)[w.contig][key].push_back(rec);
        }
        w.result.matches.clear();
        if (failure) continue;
        auto& dest = (*st.insertions)[w.contig];
        if (st.insertionsKeepFirst) {
            // The first window (in window order) to hold a position keeps it.
            for (auto& [pos, list] : w.result.insertions) dest.try_emplace(pos, std::move(list));
            continue;
        }
        // A position already holding candidates (from the breakpoints, or
        // from an earlier window) keeps them and gains the window's others:
        // no record is dropped, and one found twice is kept once.
        for (auto& [pos, list] : w.result.insertions) {
            // operator[] creates the position when absent.
            std::vector<BNDIndex>& have = dest[pos];
            for (BNDIndex& rec : list) {
                // Records are the same when end1, end2, pos2 and seq1 all match.
                const bool seen = std::any_of(have.begin(), have.end(), [&](const BNDIndex& h) {
                    return h.end1 == rec.end1 && h.end2 == rec.end2 && h.pos2 == rec.pos2 && h.seq1 == rec.seq1;
                });
                if (!seen) have.push_back(std::move(rec));
            }
        }
    }
    // Rethrown only after every window's records are merged or freed.
    if (failure) std::rethrow_exception(failure);
}
