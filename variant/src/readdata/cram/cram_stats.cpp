// Value statistics of the data series of a container being written: taking
// values back, choosing an encoding from them, and a diagnostic listing.
// Counting and freeing live beside the encoders that read the counts.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_overflow_counts.h"

namespace {
typedef CramOverflowCounts OverflowMap;

// Mixes the value's bits by multiplying and then folding the high half into the low half, and
// masks the result to a slot index. The mask must be capacity minus one, and the capacity a power
// of two, for every index to be reachable.
size_t slotOf(int32_t v, size_t mask)
{
    uint32_t h = (uint32_t)v * 2654435761u;
    return (size_t)(h ^ (h >> 15)) & mask;
}
} // namespace

// Linear probing from the value's home slot: a slot with key 0 ends the search as empty. A slot
// whose count has dropped to 0 keeps its key until the next grow, so it is still found. The loop
// ends because grow keeps at least half of the slots empty.
CramOverflowCounts::Slot* CramOverflowCounts::find(int32_t v)
{
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = slotOf(v, mask);; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (s.key == v) return &s;
        if (s.key == 0) return nullptr;
    }
}

// Rebuilds the table without the slots whose count is 0 or less. Capacity starts at 64 and doubles
// until it is at least 4 * (live_ + 1). For example, live_ = 40 needs 164, giving 256. After the
// rebuild only live slots are occupied, so used_ equals live_.
void CramOverflowCounts::grow()
{
    std::vector<Slot> old;
    old.swap(slots_);
    size_t cap = 64;
    while (cap < 4 * (size_t)(live_ + 1)) cap <<= 1;
    slots_.assign(cap, Slot{});
    const size_t mask = cap - 1;
    for (const Slot& s : old) {
        if (s.count <= 0) continue;
        size_t i = slotOf(s.key, mask);
        while (slots_[i].key != 0) i = (i + 1) & mask;
        slots_[i] = s;
    }
    used_ = live_;
}

// A known value, even one whose count had fallen to 0, is counted again in place. A new value
// takes a fresh slot. used_ counts occupied slots, including those at 0, and grows the table
// before it would pass half of capacity. An empty table (size 0) always grows here first, to 64
// slots.
void CramOverflowCounts::add(int32_t v)
{
    if (Slot* s = find(v)) {
        if (s->count++ == 0) live_++;
        return;
    }
    if (2 * (size_t)(used_ + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = slotOf(v, mask);
    while (slots_[i].key != 0) i = (i + 1) & mask;
    slots_[i] = Slot{v, 1};
    used_++;
    live_++;
}

// Returns false for a value never added or already at 0. The slot stays in place at count 0 until
// grow drops it.
bool CramOverflowCounts::remove(int32_t v)
{
    Slot* s = find(v);
    if (!s || s->count <= 0) return false;
    if (--s->count == 0) live_--;
    return true;
}

// Output is sorted by ascending value. The caller sizes both arrays with size(), as
// cram_stats_print does.
void CramOverflowCounts::list(int32_t* vals, int32_t* counts) const
{
    std::vector<Slot> held;
    held.reserve((size_t)live_);
    forEach([&](int32_t v, int32_t n) { held.push_back(Slot{v, n}); });
    std::sort(held.begin(), held.end(), [](const Slot& a, const Slot& b) { return a.key < b.key; });
    for (size_t i = 0; i < held.size(); i++) {
        vals[i] = held[i].key;
        counts[i] = held[i].count;
    }
}

// The unsigned cast sends negative values, as well as values of 1024 and above, to the overflow
// map. When the map does not hold the value, the message is printed and nsamp is restored, so the
// totals still match.
void cram_stats_del(cram_stats* st, int32_t v)
{
    st->nsamp--;
    if ((uint32_t)v < 1024) {
        st->freqs[v]--;
        assert(st->freqs[v] >= 0);
        return;
    }
    OverflowMap* m = (OverflowMap*)st->overflow;
    if (!m || !m->remove(v)) {
        fprintf(stderr, "Failed to remove val %d from cram_stats\n", v);
        st->nsamp++;
    }
}

// Every value in the table and in the map counts toward the number of distinct values and the
// sample total. That total must equal nsamp, or the assert fires.
int cram_stats_encoding(cram_file* f, cram_stats* st)
{
    int nvals = 0;
    int64_t ntot = 0;
    int32_t minV = INT32_MAX, maxV = 0;
    for (int v = 0; v < 1024; v++) {
        if (!st->freqs[v]) continue;
        nvals++;
        ntot += st->freqs[v];
        if (v < minV) minV = v;
        if (v > maxV) maxV = v;
    }
    if (const OverflowMap* m = (const OverflowMap*)st->overflow) {
        m->forEach([&](int32_t v, int32_t n) {
            nvals++;
            ntot += n;
            if (v < minV) minV = v;
            if (v > maxV) maxV = v;
        });
    }
    st->nvals = nvals;
    assert(ntot == st->nsamp);
    // Fewer than two distinct values return Huffman before the verbose listing.
    if (nvals < 2) return E_HUFFMAN;
    if (f && f->verbose > 1) fprintf(stderr, "Range = %d..%d, nvals=%d, ntot=%ld\n", minV, maxV, nvals, (long)ntot);
    // A large sample wins over everything else. For example, 300 samples always give E_EXTERNAL.
    // With 256 or fewer samples, more than 199 distinct values give E_BETA and fewer give
    // E_HUFFMAN.
    if (ntot > 256) return E_EXTERNAL;
    return nvals > 199 ? E_BETA : E_HUFFMAN;
}

// Values below 1024 come first in ascending order, followed by the overflow values, which list()
// sorts.
void cram_stats_print(const cram_stats* st)
{
    fprintf(stderr, "cram_stats:\n");
    for (int v = 0; v < 1024; v++)
        if (st->freqs[v]) fprintf(stderr, "\t%d\t%d\n", v, st->freqs[v]);
    if (const OverflowMap* m = (const OverflowMap*)st->overflow) {
        std::vector<int32_t> vals((size_t)m->size()), counts((size_t)m->size());
        m->list(vals.data(), counts.data());
        for (size_t i = 0; i < vals.size(); i++) fprintf(stderr, "\t%d\t%d\n", vals[i], counts[i]);
    }
}
