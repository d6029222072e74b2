/*
 * Carries one traversal step's junctions, indexed both by start and by end, and a queue of the
 * pieces made so far. Every piece added is tested against the junctions near it, and every new
 * junction against all queued pieces. Each pair of piece and junction is thus tested whichever
 * arrives first. fixPiece() does the test and, when the overhang disagrees with the reference,
 * moves the piece's clip bound to the junction and rebuilds the piece's read.
 */
#include "readdata/overhang_fixer.h"

#include <algorithm>

#include "readdata/read.h"

// Clears the previous step's junctions and pieces. reference is borrowed and must outlive the
// step.
void OverhangFixer::reset(int bases, int mismatches, const char* reference, int32_t start, int32_t end)
{
    maxBases = bases;
    maxMismatches = mismatches;
    ref = reference;
    refStart = start;
    refEnd = end;
    byStart.clear();
    byEnd.clear();
    queue.clear();
}

// Sums over the start index, since one start may hold several junctions with different ends.
size_t OverhangFixer::junctionCount() const
{
    size_t n = 0;
    for (const auto& e : byStart) n += e.second.size();
    return n;
}

// Example: junction [100, 200), piece softStart 90 and softEnd 105. This is the right-overhang
// case with len 5, so the read's last 5 bases are compared with reference 100..104. The piece is
// kept when mismatches ≤ maxMismatches and mismatches < (5+1)/2 = 3; otherwise clipEnd drops to
// 100. Overhangs longer than maxBases or than half the read are left alone. The compared stretch
// must lie inside [refStart, refEnd).
void OverhangFixer::fixPiece(const Junction& j, SplitPiece& piece) const
{
    // Reads without an alignment (placed unmapped mates) are never cut.
    if (piece.read == nullptr || piece.read->n_cigar == 0 || (piece.read->flag & 0x4) != 0) return;
    bool left;
    int32_t len;
    if (piece.softStart < j.start && j.start < piece.softEnd && piece.softEnd < j.end) {
        left = false; // runs from before the junction into it
        len = piece.softEnd - j.start;
    } else if (j.start < piece.softStart && piece.softStart < j.end && j.end < piece.softEnd) {
        left = true; // starts inside the junction and runs past its end
        len = j.end - piece.softStart;
    } else {
        return;
    }
    if (len > maxBases || len > piece.readLength / 2) return;
    const char* bases = piece.read->bases();
    if (bases == nullptr || ref == nullptr) return;
    int32_t refAt, readAt;
    if (left) {
        if (!(refStart <= piece.softStart && piece.softStart + len <= refEnd)) return;
        refAt = piece.softStart;
        readAt = 0;
    } else {
        if (!(refStart <= piece.softEnd - len && piece.softEnd <= refEnd)) return;
        refAt = piece.softEnd - len;
        readAt = piece.readLength - len;
    }
    int mismatches = 0;
    // Counting stops once the limit is exceeded, since the decision is already clipping.
    for (int32_t i = 0; i < len && mismatches <= maxMismatches; ++i)
        if (bases[readAt + i] != ref[refAt - refStart + i]) ++mismatches;
    if (mismatches <= maxMismatches && mismatches < (len + 1) / 2) return;
    if (left) {
        piece.clipStart = std::max(piece.clipStart, j.end);
    } else {
        piece.clipStart = std::max(piece.clipStart, 0);
        piece.clipEnd = std::min(piece.clipEnd, j.start);
    }
    piece.applyClip();
}

// Only junctions whose start or end key lies in [lo-1, hi+1] are gathered. A junction spanning the
// whole piece is not gathered, but it would fit neither case of fixPiece(). The set removes
// duplicates found through both indexes. The piece is queued even without a read.
void OverhangFixer::addPiece(SplitPiece piece)
{
    if (piece.read != nullptr) {
        const int32_t lo = piece.softStart, hi = piece.softEnd;
        std::set<Junction> candidates;
        auto gather = [&](const std::map<int32_t, std::set<Junction>>& index) {
            for (auto it = index.lower_bound(lo - 1); it != index.end() && it->first <= hi + 1; ++it)
                for (const Junction& j : it->second)
                    if (lo < j.end && j.start < hi) candidates.insert(j);
        };
        gather(byStart);
        gather(byEnd);
        for (const Junction& j : candidates) fixPiece(j, piece);
    }
    queue.push_back(piece);
}

// A known junction returns before the queue is touched, so no piece is tested twice against the
// same junction. byEnd is updated only when the junction is new in byStart, which keeps the two
// indexes equal.
void OverhangFixer::addJunction(const Junction& j)
{
    auto it = byStart.find(j.start);
    if (it != byStart.end() && it->second.count(j) != 0) return;
    for (SplitPiece& p : queue)
        if (p.read != nullptr) fixPiece(j, p);
    if (byStart[j.start].insert(j).second) byEnd[j.end].insert(j);
}
