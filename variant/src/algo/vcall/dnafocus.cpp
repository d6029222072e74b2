// DNAfocus helpers: the clipping of read ends at sequencing errors beside
// long reference homopolymers, and the choice of the haplotype that stands
// behind a breakend allele.
#include <algorithm>
#include <cmath>

#include "algo/assembler/invariant.h"
#include "algo/vcall/zuvurerove.h"
#include "readdata/read.h"

namespace {

// A stretch of at least ten identical reference bases as the half-open range [start, end). end is
// declared first, so brace initialisers give end before start.
struct StrRun {
    Locus end;
    Locus start;
};

} // namespace

// For each clip that overlaps a run, mismatches above minQual are counted on the far side of the
// run: below it for reverse reads, above it for forward ones. With at least minErrors of them, the
// clip is cut at the mismatch nearest the run, unless a varMap position lies in the part that
// would be cut.
void clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, const std::vector<char>& refBases,
                   Locus refStart, const Zuvurerove::VarMap* varMap)
{
    std::vector<StrRun> runs;
    const size_t n = refBases.size();
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && refBases[j] == refBases[i]) ++j;
        // Example: ten A's at offsets 0..9 followed by a C, with refStart 100, give the run [100,
        // 110). The scan resumes after it, so runs never overlap.
        if (j - i >= 10) {
            runs.push_back(StrRun{refStart + (Locus)j, refStart + (Locus)i});
            i = j;
        } else {
            ++i;
        }
    }
    if (runs.empty()) return;
    auto refAt = [&](int64_t p) -> int {
        const int64_t o = p - (int64_t)refStart;
        return o >= 0 && o < (int64_t)n ? (unsigned char)refBases[(size_t)o] : -1;
    };
    int reversedChanged = 0;
    for (ReadClip& c : clips) {
        const Read& r = *c.read;
        const bool reverse = r.isReverse();
        Locus os = 0, oe = 0;
        bool found = false;
        for (const StrRun& run : runs) {
            const Locus a = std::max(run.start, c.sloc), b = std::min(run.end, c.eloc);
            if (a >= b) continue;
            // The run with the widest overlap wins. On a tie a forward read takes the later run
            // and a reverse read keeps the earlier one.
            if (!found || b - a > oe - os || (!reverse && b - a == oe - os)) {
                os = a;
                oe = b;
                found = true;
            }
        }
        if (!found) continue;
        const Locus ws = reverse ? c.sloc : oe, we = reverse ? os : c.eloc;
        const char* bases = r.bases();
        const char* quals = r.quals();
        int errors = 0;
        int32_t errOff = -1;
        int64_t errPos = -1;
        auto compare = [&](int32_t q, int64_t p) {
            const int rb = refAt(p);
            if (rb < 0 || bases[q] == (char)rb || (int)(uint8_t)quals[q] <= minQual) return;
            ++errors;
            // Positions arrive in ascending order, so a forward read keeps its first mismatch and
            // a reverse read its last, which in both cases is the one closest to the run.
            if (reverse || errOff < 0) {
                errOff = q;
                errPos = p;
            }
        };
        Read::SegmentIter it;
        r.initSegmentIter(it, ws, we, SegMatch | SegSoftClip);
        while (r.nextSegment(it)) {
            if (it.type == SegMatch) {
                for (int32_t k = 0; k < it.eloc - it.sloc; ++k) compare(it.soff + k, (int64_t)it.sloc + k);
            } else if (it.soff == 0) {
                const int32_t m = std::min<int64_t>(it.eoff - it.soff, (int64_t)it.sloc - (int64_t)ws);
                for (int32_t k = 0; k < m; ++k) compare(it.eoff - m + k, (int64_t)it.sloc - m + k);
            } else {
                const int32_t m = std::min<int64_t>(it.eoff - it.soff, (int64_t)we - (int64_t)it.sloc);
                for (int32_t k = 0; k < m; ++k) compare(it.soff + k, (int64_t)it.sloc + k);
            }
        }
        if (errors < minErrors || errOff < 0) continue;
        if (varMap != nullptr) {
            bool protectedSite = false;
            for (const auto& kv : *varMap) {
                const int64_t P = kv.first;
                if (reverse ? ((int64_t)c.sloc <= P + 1 && P <= errPos) : (errPos <= P + 1 && P <= (int64_t)c.eloc)) {
                    protectedSite = true;
                    break;
                }
            }
            if (protectedSite) continue;
        }
        if (reverse) {
            c.sloc = (Locus)errPos;
            c.soff = errOff;
            RV_INVARIANT(c.sloc <= c.eloc && c.soff <= c.eoff);
            ++reversedChanged;
        } else {
            c.eloc = (Locus)errPos;
            c.eoff = errOff;
            RV_INVARIANT(c.sloc <= c.eloc && c.soff <= c.eoff);
        }
    }
    // Only a moved start can break the order by start and read, and forward reads changed only
    // their end.
    if (reversedChanged > 0)
        std::sort(clips.begin(), clips.end(), [](const ReadClip& a, const ReadClip& b) {
            if (a.sloc != b.sloc) return a.sloc < b.sloc;
            return a.read->compare(*b.read) < 0;
        });
}
