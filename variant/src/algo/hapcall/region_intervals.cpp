/*
 * Cuts an active region into chunks that lie inside the traversal intervals up to the current one,
 * each chunk at most maxLength long. The search runs backwards from current and the output is
 * written forwards in genome order.
 */
#include "algo/hapcall/region_intervals.h"

#include <algorithm>
#include <cstdint>

void splitByIntervals(int index, const Interval* current, const Interval& region, int maxLength,
                      std::vector<Interval>& out)
{
    // Nothing is appended for a negative index, no current interval, a region on another contig,
    // or a region starting at or after the current interval's end.
    if (index < 0 || current == nullptr || region.contig != current->contig || region.start >= current->end) return;
    const Interval* first = current;
    for (int steps = 0; steps < index; ++steps) {
        const Interval* prev = first - 1;
        if (prev->contig != current->contig || prev->end <= region.start) break;
        first = prev;
    }
    const Locus step = (Locus)std::max(maxLength, 1);
    for (const Interval* iv = first; iv <= current; ++iv) {
        Locus a = std::max(iv->start, region.start);
        const Locus b = std::min(iv->end, region.end);
        while (a < b) {
            // The sum is taken in 64 bits so a + step cannot wrap. For example, a=100, b=250,
            // step=100 gives [100,200) then [200,250).
            const Locus e = (Locus)std::min<uint64_t>(b, (uint64_t)a + step);
            out.push_back(Interval{iv->contig, a, e});
            a = e;
        }
    }
}
