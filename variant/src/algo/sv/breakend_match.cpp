/*
 * Finds, for each soft-clip breakpoint, a later breakpoint whose sequence joins its own, and
 * builds insertion candidates from neighbouring breakpoints. MatchBreakendPairs handles one
 * anchor. It reverse-complements the anchor into a per-thread buffer and indexes that buffer's
 * K-mers. It then tries later breakpoints through matchBreakendPair and extendFromSeed and keeps
 * the first hit. screenAndMatch, matchWithShifts and matchByPlacement form a second matcher that
 * slides one sequence against the other. Matches are heap-allocated BNDIndex records, which
 * releaseBreakendPairs frees. Threads share the result map and the progress counter through two
 * file-level mutexes.
 */
#include "algo/sv/breakend_match.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// resultMutex guards the shared result map. progressMutex makes the progress increment and its
// report one step, so each 5% step is printed by exactly one thread.
std::mutex resultMutex;
std::mutex progressMutex;

double now()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
}

long peakMiB()
{
    struct rusage ru;
    // ru_maxrss is taken as kilobytes, so dividing by 1024 gives MiB; the result is 0 when
    // getrusage fails.
    return getrusage(RUSAGE_SELF, &ru) == 0 ? long(ru.ru_maxrss) / 1024 : 0;
}

long currentMiB()
{
    // The second statm field is the resident page count. With 4096-byte pages, 25600 pages give
    // 25600 * 4 / 1024 = 100 MiB. The result is 0 when the file is missing or unparsable.
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    long pages = 0, rss = 0;
    const int n = fscanf(f, "%ld %ld", &pages, &rss);
    fclose(f);
    return n == 2 ? rss * (sysconf(_SC_PAGESIZE) / 1024) / 1024 : 0;
}

uint32_t junctionPos(const PointMtStruct& r) { return r.side == 'R' ? r.pos - 1 : r.pos; }

} // namespace

void releaseBreakendPairs(BreakendPairMap& pairs)
{
    for (auto& c : pairs)
        for (auto& p : c.second)
            for (BNDIndex* b : p.second) delete b;
    pairs.clear();
}

void buildKmerTable(const BASE_BIN_TYPE* seq, size_t pad, size_t n, unsigned K, KmerTable& table)
{
    table.clear();
    table.max_load_factor(1.0f);
    // A code holds 2 bits per base in 64 bits, so a K of 0 or above 32 leaves the table empty, as
    // does a sequence shorter than K.
    if (K == 0 || K > 32 || n < K) return;
    // Counting down stores each offset list in descending order: for n=10 and K=4 the offsets run
    // 6 to 0. extendFromSeed therefore tries the rightmost occurrence first.
    for (size_t s = n - K + 1; s-- > 0;) table[kmerCode(seq, pad + s, K)].push_back(uint32_t(s));
}

// Returns true when no seed yields a match and false on success. For each occurrence s of key in
// A, it extends the match past both ends of the K-mer against B at keyOffset. Each flank is
// measured from the K-mer's midpoint. The first occurrence whose flanks both reach minFlank, and
// whose total reaches minMatch, sets the outputs.
bool extendFromSeed(const BASE_BIN_TYPE* A, size_t padA, size_t lenA, const BASE_BIN_TYPE* B, size_t lenB, uint64_t key,
                    const KmerTable& table, unsigned keyOffset, unsigned K, unsigned& startA, unsigned& startB,
                    unsigned& total, unsigned minMatch, unsigned anchorLen, unsigned minFlank, unsigned& backward,
                    unsigned& forward, int& score, char anchorSide, uint32_t& junction)
{
    if (lenB < minMatch) return true;
    auto it = table.find(key);
    if (it == table.end()) return true;
    const unsigned half = K / 2;
    for (uint32_t s : it->second) {
        if (size_t(s) + K > lenA || size_t(keyOffset) + K > lenB) continue;
        // sc is the distance from the anchor length to the K-mer's midpoint in A. For example,
        // K=16, s=20 and anchorLen=30 give 8 + 20 - 30 = -2.
        int sc = int(half) + int(s) - int(anchorLen);
        const unsigned fc =
            forwardMatchLength(A, padA, long(s) + K, B, long(keyOffset) + K, long(std::max(lenA, lenB)), lenA, lenB);
        unsigned fw = fc + K - half;
        if (fw < minFlank) continue;
        const unsigned bc = backwardMatchLength(A, padA, long(s) - 1, B, long(keyOffset) - 1,
                                                long(std::min<unsigned>(keyOffset, s)), lenA, lenB);
        unsigned bw = half + bc;
        if (bw < minFlank) continue;
        const unsigned tot = bw + fw;
        if (tot < minMatch) continue;
        startA = s - bc;
        startB = keyOffset - bc;
        total = tot;
        // A negative score moves the junction: right by -sc for side 'L', left by -sc for side
        // 'R'. With sc=-2, a junction at 100 becomes 102 or 98.
        if (sc >= 0) {
        } else if (anchorSide != 'R') {
            junction = uint32_t(int64_t(junction) - sc);
        } else if (int64_t(junction) + sc > 0) {
            junction = uint32_t(int64_t(junction) + sc);
        } else {
            const int sc2 = sc + int(fw) - int(minFlank);
            if (!(sc2 >= 0 || int64_t(sc2) + int64_t(junction) > 0)) continue;
            bw += fw - minFlank;
            fw = minFlank;
            junction = uint32_t(int64_t(sc2) + int64_t(junction));
            sc = sc2;
        }
        score = sc;
        forward = fw;
        backward = bw;
        return false;
    }
    return true;
}

// Same-contig pairs must lie more than minDist and at most maxDist apart. The candidate's junction
// key key0 is then seeded into the anchor's K-mer table, and the candidate must match at least its
// own clip length. On success the caller owns the new record: pos1 is the anchor junction as
// shifted by extendFromSeed, and pos2 is the candidate's junction.
bool matchBreakendPair(const KmerTable& table, const PointMtStruct& anchor, const BASE_BIN_TYPE* revSeq, size_t revLen,
                       PointMtStruct& cand, uint32_t contigA, uint32_t contigB, bool anchorIsL,
                       const std::vector<PMUGroup>& groups, uint32_t minDist, uint32_t maxDist, BNDIndex*& out,
                       unsigned minMatch, unsigned minFlank, unsigned K, int initialScore, unsigned anchorLen)
{
    (void)groups;
    if (contigA == contigB) {
        const uint32_t d = cand.pos > anchor.pos ? cand.pos - anchor.pos : anchor.pos - cand.pos;
        if (!(minDist < d && d <= maxDist)) return false;
    }
    uint32_t junction = anchor.side == 'R' ? anchor.pos - 1 : anchor.pos;
    int score = initialScore;
    const size_t pad = BASE_PER_DATA * packedWords(revLen) - revLen;
    unsigned startA = 0, startB = 0, total = 0, backward = 0, forward = 0;
    if (extendFromSeed(revSeq, pad, revLen, cand.bases, cand.length(), cand.key0, table, unsigned(cand.keyOffset), K,
                       startA, startB, total, std::max<unsigned>(cand.clipLen, minMatch), anchorLen, minFlank, backward,
                       forward, score, anchor.side, junction))
        return false;
    BNDIndex* b = new BNDIndex();
    decodeRange(score, revSeq, int(startA), int(anchorLen), int(total), anchorIsL, cand.side == 'R', b->seq1, b->seq2,
                int(pad), pad + revLen);
    b->end1 = const_cast<PointMtStruct*>(&anchor);
    b->end2 = &cand;
    b->contig1 = contigA;
    b->contig2 = contigB;
    b->pos1 = junction;
    b->pos2 = junctionPos(cand);
    b->score = score;
    b->matchA = backward;
    b->matchB = forward;
    out = b;
    return true;
}

// Returns false as soon as Y may share a K-mer with X. That happens when any of Y's three stored
// keys is in the set. When Q is usable, it also happens when the set holds the masked Q-mer at
// -offset (negative offsets only) or the Q bases ending before X.anchorLen + X.clipLen + 1 -
// offset. True makes screenAndMatch skip the pair.
bool sharesNoKmer(const KmerSet& kmersX, long offset, const PointMtStruct& X, const PointMtStruct& Y, unsigned Q,
                  size_t lenY, uint64_t mask)
{
    if (kmersX.count(Y.key0) || kmersX.count(Y.key1) || kmersX.count(Y.key2)) return false;
    if (Q == 0 || Q > 32 || Y.bases == nullptr) return true;
    lenY = std::min(lenY, Y.length());
    if (offset < 0 && long(lenY) >= long(Q) - offset && kmersX.count(kmerCode(Y.bases, size_t(-offset), Q) & mask))
        return false;
    const long t = long(X.anchorLen) + long(X.clipLen) + 1 - offset;
    if (long(Q) <= t && t < long(lenY) && kmersX.count(kmerCode(Y.bases, size_t(t - long(Q)), Q) & mask)) return false;
    return true;
}

// Places B at base + shift in A through checkPartialMatch2, whose true return means no match. The
// required overlap is the largest of minMatch and both clip lengths. A success allocates a record
// with score equal to shift.
bool matchByPlacement(const BASE_BIN_TYPE* A, size_t lenA, size_t padA, const BASE_BIN_TYPE* B, size_t lenB, long base,
                      int shift, unsigned minMatch, PointMtStruct& X, PointMtStruct& Y, unsigned junctionA,
                      unsigned junctionB, unsigned minFlank, BNDIndex*& out, bool xIsL, bool yIsR, uint32_t contigX,
                      uint32_t contigY)
{
    unsigned startA = 0, startB = 0, forward = 0, backward = 0;
    int overlap = 0;
    const int minOverlap = int(std::max<unsigned>({minMatch, X.clipLen, Y.clipLen}));
    if (checkPartialMatch2(A, lenA, padA, B, lenB, int(base + shift), startA, startB, overlap, minOverlap, junctionA,
                           junctionB, minFlank, forward, backward))
        return false;
    BNDIndex* b = new BNDIndex();
    decodeRange(shift, A, int(startA), int(X.anchorLen), overlap, xIsL, yIsR, b->seq1, b->seq2, int(padA), padA + lenA);
    b->end1 = &X;
    b->end2 = &Y;
    b->contig1 = contigX;
    b->contig2 = contigY;
    b->pos2 = junctionPos(Y);
    int64_t p1 = junctionPos(X);
    // A negative shift moves X's junction: shift -3 turns a junction of 50 into 47 for side 'R'
    // and 53 otherwise. An 'R' junction that would fall to 0 or below deletes the record and
    // reports no match.
    if (shift < 0) {
        if (X.side == 'R') {
            p1 += shift;
            if (p1 <= 0) {
                delete b;
                out = nullptr;
                return false;
            }
        } else {
            p1 -= shift;
        }
    }
    b->pos1 = uint32_t(p1);
    b->score = shift;
    b->matchA = forward;
    b->matchB = backward;
    out = b;
    return true;
}

bool matchWithShifts(PointMtStruct& X, PointMtStruct& Y, const BASE_BIN_TYPE* revSeqX, size_t revLenX, size_t padX,
                     uint32_t contigX, uint32_t contigY, BNDIndex*& out, unsigned minMatch, unsigned minFlank,
                     int shiftRange)
{
    if (shiftRange < 0) return false;
    const long base = long(X.anchorLen) - long(Y.clipLen);
    auto attempt = [&](int shift) {
        return matchByPlacement(revSeqX, revLenX, padX, Y.bases, Y.length(), base, shift, minMatch, X, Y, X.anchorLen,
                                Y.clipLen, minFlank, out, X.side == 'L', Y.side == 'R', contigX, contigY);
    };
    // Shifts run 0 to -shiftRange, then 1 to shiftRange; for a range of 2 the order is 0, -1, -2,
    // 1, 2. The first hit leaves its record in out.
    for (int s = 0; s >= -shiftRange; --s)
        if (attempt(s)) return true;
    for (int s = 1; s <= shiftRange; ++s)
        if (attempt(s)) return true;
    return false;
}

// Cheap filters run before the sliding match. Both ends must be active, directly or through their
// group, and same-contig pairs must lie within (minDist, maxDist]. Y must be at least minLength
// long, and the K-mer screen must hint at an overlap. A match lands in out.
void screenAndMatch(PointMtStruct& X, PointMtStruct& Y, const KmerSet& kmersX, const BASE_BIN_TYPE* revSeqX,
                    size_t revLenX, size_t padX, uint32_t contigX, uint32_t contigY,
                    const std::vector<PMUGroup>& groups, uint32_t minDist, uint32_t maxDist, BNDIndex*& out,
                    size_t minLength, unsigned minMatch, int shiftRange, unsigned minFlank, unsigned Q, uint64_t mask)
{
    if (!isActive(X, groups) || !isActive(Y, groups)) return;
    if (contigX == contigY) {
        const uint32_t d = X.pos > Y.pos ? X.pos - Y.pos : Y.pos - X.pos;
        if (!(minDist < d && d <= maxDist)) return;
    }
    if (Y.length() < minLength) return;
    if (sharesNoKmer(kmersX, long(X.anchorLen) - long(Y.clipLen), X, Y, Q, Y.length(), mask)) return;
    matchWithShifts(X, Y, revSeqX, revLenX, padX, contigX, contigY, out, minMatch, minFlank, shiftRange);
}

// Returns true when a record is added, and also, without adding one, when other lies more than
// maxDist past self; every other rejection gives false. Other must lie at or after self, with
// equal positions allowed only unswapped. Both clips must be 20 or longer, the combined countA
// below 2, and both matchA at least minSupport.
bool pairInsertionSupport(const BNDIndex& self, const BNDIndex& other, uint32_t contig, uint32_t maxDist,
                          uint32_t minSupport, std::map<uint32_t, std::vector<BNDIndex>>& result, bool swapped,
                          bool keyByEnd1)
{
    if (self.end1 == nullptr || other.end1 == nullptr) return false;
    const uint32_t p = self.end1->pos, q = other.end1->pos;
    if (q < p || (q == p && swapped)) return false;
    if (q - p > maxDist) return true;
    if (self.end1->clipLen < 20 || other.end1->clipLen < 20) return false;
    if (!(uint64_t(self.countA) + other.countA < 2 && self.matchA >= minSupport && other.matchA >= minSupport))
        return false;
    BNDIndex r;
    r.contig1 = contig;
    if (!swapped) {
        r.end1 = self.end1;
        r.end2 = other.end1;
        r.matchA = self.matchA;
        r.matchB = other.matchA;
        r.countA = self.countA;
        r.countB = other.countA;
        // For example, p=100 and q=105 give the key min(105, 99) = 99 unswapped and min(100, 104)
        // = 100 swapped.
        r.pos1 = std::min(q, p - 1);
    } else {
        r.end1 = other.end1;
        r.end2 = self.end1;
        r.matchA = other.matchA;
        r.matchB = self.matchA;
        r.countA = other.countA;
        r.countB = self.countA;
        r.pos1 = std::min(p, q - 1);
    }
    if (keyByEnd1) r.pos1 = std::min(r.end1->pos, r.end2->pos - 1);
    result[r.pos1].push_back(r);
    return true;
}

// Needs one 'R' and one 'L' breakpoint, in either argument order. Each needs support above
// minSupport and a clip of 20 or more bases. The record points into a and b, which must outlive
// list.
void makeInsertionCandidate(PointMtStruct& a, PointMtStruct& b, uint32_t contig, uint32_t minSupport,
                            std::vector<BNDIndex>& list)
{
    PointMtStruct& r = a.side == 'R' ? a : b;
    PointMtStruct& l = a.side == 'R' ? b : a;
    if (r.side != 'R' || l.side != 'L') return;
    if (l.support <= minSupport || r.support <= minSupport || l.clipLen < 20 || r.clipLen < 20) return;
    BNDIndex c;
    c.contig1 = contig;
    c.end1 = &l;
    c.end2 = &r;
    c.pos1 = std::min(r.pos, l.pos - 1);
    list.push_back(c);
}

// Skips null, inactive and weakly supported anchors, and anchors whose contig is absent from
// contigIndex. Candidates are the later entries of the anchor's own contig, then every entry of
// each later contig.
void MatchBreakendPairs(BreakpointPtrTable::const_iterator contig, unsigned index, const std::vector<PMUGroup>& groups,
                        int minReadSupport, unsigned minMatchLen, unsigned K, const BreakpointPtrTable& table,
                        unsigned minDist, unsigned maxDist, unsigned minFlank, int initialScore,
                        BreakendPairMap& result, const std::map<std::string, int>& contigIndex,
                        BreakendStageProgress& progress, uint64_t maxWords)
{
    const std::vector<PointMtStruct*>& own = contig->second;
    if (index >= own.size() || own[index] == nullptr) return;
    PointMtStruct& anchor = *own[index];
    if (!isActive(anchor, groups) || int64_t(anchor.support) <= int64_t(minReadSupport)) return;
    auto ci = contigIndex.find(contig->first);
    if (ci == contigIndex.end()) return;

    // The anchor reverse-complemented, in a buffer of the thread.
    thread_local std::vector<BASE_BIN_TYPE> buffer;
    const size_t n = anchor.length();
    const size_t words = std::max<size_t>(packedWords(n), 1);
    // The per-thread buffer only grows, to at least maxWords, so later anchors reuse it without
    // reallocating.
    if (buffer.size() < std::max<size_t>(words, size_t(maxWords))) buffer.assign(std::max<size_t>(words, maxWords), 0);
    reverseComplementPacked(anchor.bases, n, buffer.data());
    KmerTable kmers;
    buildKmerTable(buffer.data(), BASE_PER_DATA * packedWords(n) - n, n, K, kmers);

    uint64_t tried = 0;
    BNDIndex* partner = nullptr;
    bool after = false; // counting the breakpoints after the partner
    // Before a partner is found, tried counts every candidate of a known contig, null entries
    // included. After that it counts every remaining candidate without matching it. Entries of
    // contigs missing from contigIndex are counted only after a partner is found.
    auto scan = [&](const std::vector<PointMtStruct*>& recs, size_t from, uint32_t contigB, bool known) {
        for (size_t k = from; k < recs.size(); ++k) {
            if (after || !known) {
                if (after) ++tried;
                continue;
            }
            ++tried;
            if (recs[k] == nullptr) continue;
            BNDIndex* out = nullptr;
            if (matchBreakendPair(kmers, anchor, buffer.data(), n, *recs[k], uint32_t(ci->second), contigB,
                                  anchor.side == 'L', groups, minDist, maxDist, out,
                                  std::max<unsigned>(anchor.clipLen, minMatchLen), minFlank, K, initialScore,
                                  anchor.anchorLen)) {
                partner = out;
                after = true;
            }
        }
    };
    scan(own, size_t(index) + 1, uint32_t(ci->second), true);
    for (auto it = std::next(contig); it != table.end(); ++it) {
        auto cj = contigIndex.find(it->first);
        scan(it->second, 0, cj != contigIndex.end() ? uint32_t(cj->second) : 0, cj != contigIndex.end());
    }
    if (partner != nullptr) {
        std::lock_guard<std::mutex> lock(resultMutex);
        result[contig->first][index] = std::vector<BNDIndex*>{partner};
    }
    std::lock_guard<std::mutex> lock(progressMutex);
    // fetch_add returns the count before this anchor, so the report tests whether a 5% bucket was
    // crossed. With total 1000, before 240 and tried 20, the percentage goes from 24% to 26%
    // (buckets 4 to 5), and a line prints.
    const uint64_t before = progress.done.fetch_add(tried);
    if (progress.total == 0) return;
    const uint64_t T = progress.total, c2 = before + tried;
    const int p = int(c2 * 100 / T);
    if (int(before * 100 / T) / 5 < p / 5) {
        const double elapsed = now() - progress.startTime;
        const double remaining = p > 0 ? elapsed / p * (100 - p) : 0;
        fprintf(stderr,
                "TNsv 2nd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n", p,
                elapsed, remaining, int(currentMiB()), int(peakMiB()));
    }
}
