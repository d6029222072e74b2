// Helpers shared by the read walks of the feature-graph assembler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/read.h"

struct ReadClip;

// The base qualities of one read clip by query position: the mate-capped
// ones inside the clip's query range when the clip has a mate, the read's
// own elsewhere.  The buffer is reused from clip to clip.
struct ClipQuals {
    void load(const ReadClip& clip);
    uint8_t at(int32_t q) const
    {
        if (capped != nullptr && q >= soff && q < eoff) return uint8_t(capped[q - soff]);
        return uint8_t(readQuals[q]);
    }

    std::vector<char> buf;
    const char* capped = nullptr; // element 0 is query position soff
    const char* readQuals = nullptr;
    int32_t soff = 0;
    int32_t eoff = 0;
};

// The allele a read shows at each locus of its aligned part inside [lo, hi):
// a base of quality above minBaseQual (a lower one shows nothing), followed
// by the bases inserted after it; an empty string for a deleted reference
// base.  emit(locus, allele) is called once per locus in order, `allele`
// being `s` (the caller's buffer, reused from read to read).  With
// deletionOpensAllele false, a deletion met with nothing pending (after a
// low-quality base, or at the window start) shows nothing.  Segments of the
// types in extraSegments go to onOther(it), which returns true to end the
// walk.  An insertion at or past `end` ends it too.
template <class Emit, class OnOther>
void walkReadAlleles(const Read& r, const ClipQuals& qual, Locus lo, Locus hi, Locus end, int minBaseQual,
                     bool deletionOpensAllele, int extraSegments, std::string& s, Emit&& emit, OnOther&& onOther)
{
    const char* bases = r.bases();
    bool pending = false;
    Locus p = 0;
    auto flush = [&] {
        if (pending) emit(p, s);
    };
    Read::SegmentIter it;
    r.initSegmentIter(it, lo, hi, SegMatch | SegInsertion | SegDeletion | extraSegments);
    bool stop = false;
    while (!stop && r.nextSegment(it)) {
        switch (it.type) {
        case SegDeletion:
            if (!pending && !deletionOpensAllele) break;
            for (Locus j = Locus(it.sloc); j < Locus(it.eloc) && j < end; ++j) {
                if (!pending || p != j) {
                    flush();
                    s.clear();
                }
                p = j;
                pending = true;
            }
            break;
        case SegInsertion: {
            const Locus q = Locus(it.sloc);
            if (q >= end) {
                stop = true;
                break;
            }
            if (pending && p == q) {
                s.append(bases + it.soff, bases + it.eoff);
            } else {
                flush();
                s.assign(bases + it.soff, bases + it.eoff);
                p = q;
                pending = true;
            }
            break;
        }
        case SegMatch: {
            int32_t k = it.soff;
            for (Locus j = Locus(it.sloc); j < Locus(it.eloc) && j < end; ++j, ++k) {
                if (pending && p == j) {
                    // The base an insertion stands before: no quality test.
                    s.push_back(bases[k]);
                    continue;
                }
                flush();
                if (qual.at(k) > minBaseQual) {
                    s.assign(1, bases[k]);
                    p = j;
                    pending = true;
                } else {
                    s.clear();
                    pending = false;
                }
            }
            break;
        }
        default:
            if ((it.type & extraSegments) != 0) stop = onOther(it);
            break;
        }
    }
    flush();
}
