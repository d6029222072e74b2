// A per-algo view of the worker's read cache: reads pass once through the
// algo's own chain of read filters and transforms, which other algos of the
// run do not see.  The outcome is remembered per read, so that a read fetched
// again by an overlapping range is neither filtered nor transformed twice and
// a transformed read stays the same object.
//
// The algo builds the prototype (add() its filters); each engine takes a
// clone for its worker and fetches through it.  At the end of a successful
// run, once the engines and their clones are gone, the algo's finish() calls
// the prototype's finish() so that its filters report, as the driver does
// for its own filters.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/frame/algo.h"

class Read;
class ReadFilter;

class AlgoReadCache {
public:
    // The prototype of algo `owner`: `ctx` is the driver's context.
    AlgoReadCache(const std::string* ownerName, const AlgoContext* ctx, int excludeMask);
    ~AlgoReadCache();
    AlgoReadCache(const AlgoReadCache&) = delete;
    AlgoReadCache& operator=(const AlgoReadCache&) = delete;

    // Prototype only: appends the registry's filter `name` configured with
    // `params`; false (after the filter's or our own message) when it cannot.
    bool add(const char* name, const char* params);

    // Prototype only: ends the run of every filter (reports such as
    // statistics), each one even after a failure; false when one failed
    // (after its message).
    bool finish();

    // Prototype only: the view of one worker.
    AlgoReadCache* clone(const AlgoContext& workerCtx) const;

    // Clone only: the reads overlapping [begin, end) that pass the filters,
    // appended to `out` (expected empty); returns the number in `out`.
    int fetch(uint32_t begin, uint32_t end, std::list<Read*>& out);

    // Clone only: forgets the reads that end at or before `pos`.
    void advance(uint32_t pos);

    size_t filterCount() const { return filters.size(); }
    size_t memoSize() const { return memo.size(); }
    bool isClone() const { return is_clone; }

private:
    struct Key {
        Read* read;
        uint32_t end;
        uint32_t start;
        bool operator<(const Key& o) const
        {
            if (start != o.start) return start < o.start;
            if (end != o.end) return end < o.end;
            return std::less<Read*>()(read, o.read);
        }
    };

    void release(const Key& key, Read* value);

    const std::string* ownerName;
    const AlgoContext* context;
    int excludeMask;
    bool is_clone;
    std::vector<ReadFilter*> filters;
    std::map<Key, Read*> memo;
};
