// Counts of the values of a data series outside 0..1023 (cram_stats keeps
// those below in an array): an open-addressing table, since a series such
// as the template sizes or the mate positions adds one for most records.
#pragma once

#include <cstdint>
#include <vector>

class CramOverflowCounts {
public:
    // One more occurrence of v (never in 0..1023).
    void add(int32_t v);
    // One occurrence fewer; false when v has none.
    bool remove(int32_t v);
    // Number of values with a count.
    int size() const { return live_; }
    // The values with a count in increasing order, and their counts, into
    // arrays of size() entries.
    void list(int32_t* vals, int32_t* counts) const;
    // f(value, count) for every value with a count, in no set order.
    template <class F>
    void forEach(F f) const
    {
        for (const Slot& s : slots_)
            if (s.count > 0) f(s.key, s.count);
    }

private:
    // Key 0 (a value the table never holds) marks a free slot; a count
    // that falls to 0 keeps its slot until the table grows.
    struct Slot {
        int32_t key = 0;
        int32_t count = 0;
    };
    Slot* find(int32_t v);
    void grow();
    std::vector<Slot> slots_;
    int used_ = 0, live_ = 0;
};
