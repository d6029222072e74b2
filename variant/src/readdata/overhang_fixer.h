// Overhang fixing of split RNA reads: within one traversal step, every
// junction seen in the step's reads and every piece made from them are
// collected; a piece that runs a few bases past a junction another read spans
// is cut back to the junction when those bases disagree with the reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>

#include "readdata/junction_split.h"

class OverhangFixer {
public:
    // Empties the junctions and the queue and sets the limits and the
    // step's reference bases [refStart, refEnd) (upper case, borrowed).
    void reset(int maxBases, int maxMismatches, const char* ref, int32_t refStart, int32_t refEnd);

    // Fixes the piece against the junctions known so far, then queues it.
    void addPiece(SplitPiece piece);
    // Records j; a new junction is first tested against every queued piece.
    void addJunction(const Junction& j);
    // The test and clip of one piece against one junction.
    void fixPiece(const Junction& j, SplitPiece& piece) const;

    std::deque<SplitPiece>& pieces() { return queue; }
    size_t junctionCount() const;

private:
    int32_t maxBases = 40;
    int32_t maxMismatches = 1;
    const char* ref = nullptr;
    int32_t refStart = 0;
    int32_t refEnd = 0;
    std::map<int32_t, std::set<Junction>> byStart;
    std::map<int32_t, std::set<Junction>> byEnd;
    std::deque<SplitPiece> queue;
};
