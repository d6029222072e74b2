/*
 * Collects the sequences for k-mer threading, splitting reads into clean stretches and keeping
 * statistics of what addRead kept.
 */
#include "algo/assembler/read_sequence_list.h"

#include <algorithm>

#include "readdata/read.h"
#include "readdata/read_header.h"

namespace GRAPH {

const char* const ReadSequenceList::kUnnamedSample = "XXX_UNNAMED_XXX";
const char* const ReadSequenceList::kNoSample = "";

void ReadSequenceList::add(const char* name, const char* sample, const char* bases, int start, int stop, int cnt,
                           bool isRef)
{
    ReadSequence s;
    s.name = name;
    s.bases = bases;
    s.start = start;
    s.stop = stop;
    s.count = cnt;
    s.isRef = isRef;
    sequences.push_back(Entry{sample, s});
}

// The range is clamped to the read; an empty range or missing quals or bases add nothing. Runs are
// maximal stretches free of 'N' and low quality. With bases ACNGT, all qualities passing and
// minLength 2, the runs are AC at 0..2 and GT at 3..5, offsets counted from from.
void ReadSequenceList::addRead(const Read& read, int from, int to, const char* quals)
{
    from = std::max(from, 0);
    to = std::min(to, int(read.len));
    if (from >= to || !quals) return;
    const char* bases = read.bases();
    if (!bases) return;
    const char* b = bases + from;
    const signed char* q = reinterpret_cast<const signed char*>(quals) + from;
    const signed char minQ = static_cast<signed char>(minBaseQuality);
    const char* sample = read.readGroup && read.readGroup->sample ? read.readGroup->sample : kNoSample;
    const int n = to - from;
    int i = 0;
    while (i < n) {
        int f = i;
        while (f < n && (b[f] == 'N' || q[f] < minQ)) ++f;
        if (f == n) break;
        int e = f + 1;
        while (e < n && b[e] != 'N' && q[e] >= minQ) ++e;
        if (e - f >= minLength) {
            add(read.name, sample, b, f, e, 1, false);
            totalLength += e - f;
            ++count;
            maxLength = std::max(maxLength, e - f);
        }
        // The base at e ended the run, so scanning resumes after it.
        i = e + 1;
    }
}

} // namespace GRAPH
