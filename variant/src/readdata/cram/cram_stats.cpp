// Value statistics of the data series of a container being written: taking
// values back, choosing an encoding from them, and a diagnostic listing.
// Counting and freeing live beside the encoders that read the counts.
#include <cassert>
#include <climits>
#include <cstdio>
#include <map>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_encode.h"

namespace {
typedef std::map<int32_t, int32_t> OverflowMap;
}

void cram_stats_del(cram_stats* st, int32_t v)
{
    st->nsamp--;
    if ((uint32_t)v < 1024) {
        st->freqs[v]--;
        assert(st->freqs[v] >= 0);
        return;
    }
    OverflowMap* m = (OverflowMap*)st->overflow;
    auto it = m ? m->find(v) : OverflowMap::iterator();
    if (!m || it == m->end()) {
        fprintf(stderr, "Failed to remove val %d from cram_stats\n", v);
        st->nsamp++;
        return;
    }
    if (--it->second <= 0) m->erase(it);
}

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
        for (const auto& kv : *m) {
            if (!kv.second) continue;
            nvals++;
            ntot += kv.second;
            if (kv.first < minV) minV = kv.first;
            if (kv.first > maxV) maxV = kv.first;
        }
    }
    st->nvals = nvals;
    assert(ntot == st->nsamp);
    if (nvals < 2) return E_HUFFMAN;
    if (f && f->verbose > 1) fprintf(stderr, "Range = %d..%d, nvals=%d, ntot=%ld\n", minV, maxV, nvals, (long)ntot);
    if (ntot > 256) return E_EXTERNAL;
    return nvals > 199 ? E_BETA : E_HUFFMAN;
}

void cram_stats_print(const cram_stats* st)
{
    fprintf(stderr, "cram_stats:\n");
    for (int v = 0; v < 1024; v++)
        if (st->freqs[v]) fprintf(stderr, "\t%d\t%d\n", v, st->freqs[v]);
    if (const OverflowMap* m = (const OverflowMap*)st->overflow)
        for (const auto& kv : *m) fprintf(stderr, "\t%d\t%d\n", kv.first, kv.second);
}
