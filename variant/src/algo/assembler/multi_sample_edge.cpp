/*
 * Edge labels and the per-sample count heap: init seeds it, incMultiplicity adds to the open
 * sample, and flushSample moves that count into a min-heap of the largest singleSampleCapacity
 * counts.
 */
#include "algo/assembler/multi_sample_edge.h"

#include <algorithm>
#include <functional>

#include "algo/assembler/invariant.h"

namespace GRAPH {

std::string SimpleEdge::label() const { return std::to_string(multiplicity); }

std::string MultiSampleEdge::label() const { return SimpleEdge::label() + "/" + std::to_string(sampleSupport()); }

void MultiSampleEdge::init(bool ref, size_t mult, size_t capacity)
{
    singleSampleCapacity = capacity;
    RV_INVARIANT(singleSampleCapacity > 0);
    isRef = ref;
    multiplicity = int(mult);
    topSampleMultiplicities.clear();
    topSampleMultiplicities.push_back(mult);
    sampleMultiplicity = mult;
}

void MultiSampleEdge::flushSample()
{
    auto& h = topSampleMultiplicities;
    h.push_back(sampleMultiplicity);
    std::push_heap(h.begin(), h.end(), std::greater<uint64_t>());
    sampleMultiplicity = 0;
    // Example: capacity 2, heap {3, 5}; flushing 4 gives {3, 4, 5}, popping the top drops 3,
    // leaving {4, 5} and a sampleSupport of 4.
    if (h.size() == singleSampleCapacity + 1) {
        std::pop_heap(h.begin(), h.end(), std::greater<uint64_t>());
        h.pop_back();
    }
}

} // namespace GRAPH
