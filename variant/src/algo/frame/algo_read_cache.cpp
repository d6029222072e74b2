/*
 * Runs reads fetched from the worker's read cache through a chain of read filters and remembers
 * each read's outcome in an ordered memo keyed by start, end and read pointer. A prototype
 * collects filters through add() and reports through finish(). clone() builds one instance per
 * worker from filter->clone(), and only such a clone answers fetch() and advance(). fetch() reuses
 * the memo for reads seen before, and advance() releases entries whose reads end at or before a
 * position.
 */
#include "algo/frame/algo_read_cache.h"

#include <cstdint>
#include <cstdio>

#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_filter.h"
#include "readdata/read_header.h"

AlgoReadCache::AlgoReadCache(const std::string* owner, const AlgoContext* ctx, int mask)
    : ownerName(owner), context(ctx), excludeMask(mask), is_clone(false)
{}

AlgoReadCache::~AlgoReadCache()
{
    // Each instance deletes the filters in its own list and the transformed reads still held in
    // its memo.
    for (auto& entry : memo) release(entry.first, entry.second);
    memo.clear();
    for (ReadFilter* f : filters) delete f;
}

void AlgoReadCache::release(const Key& key, Read* value)
{
    // Only reads made by a transform belong to the view; the cached reads
    // stay with the read cache.
    if (value != nullptr && value != key.read) delete value;
}

bool AlgoReadCache::add(const char* name, const char* params)
{
    // A clone's chain is fixed when clone() builds it, so filters can only be added to the
    // prototype.
    if (is_clone) return false;
    // For owner "caller" and filter "dup" the label is "caller:dup"; without an owner it is
    // ":dup".
    std::string label = (ownerName != nullptr ? *ownerName : std::string()) + ":" + name;
    auto& registry = readFilterRegistry();
    auto it = registry.find(name);
    if (it == registry.end() || it->second == nullptr) {
        std::fprintf(stderr, "Unknown ReadFilter %s\n", name);
        return false;
    }
    ReadFilter* f = it->second->create(label.c_str(), params);
    if (f == nullptr) return false;
    bool ok = true;
    // init runs only when the context has a read cache with a header; otherwise the filter is kept
    // as created.
    if (context != nullptr && context->readCache != nullptr && context->readCache->header != nullptr)
        ok = f->init(*context->readCache->header, context->reference, context->pool);
    if (!ok) {
        delete f;
        return false;
    }
    filters.push_back(f);
    return true;
}

bool AlgoReadCache::finish()
{
    if (is_clone) return false;
    bool ok = true;
    // There is no early exit, so every filter gets to report even after an earlier one failed.
    for (ReadFilter* f : filters)
        if (!f->finish()) ok = false;
    return ok;
}

AlgoReadCache* AlgoReadCache::clone(const AlgoContext& workerCtx) const
{
    if (is_clone) return nullptr;
    auto* c = new AlgoReadCache(ownerName, &workerCtx, excludeMask);
    c->is_clone = true;
    for (ReadFilter* f : filters) c->filters.push_back(f->clone(workerCtx.reference));
    return c;
}

int AlgoReadCache::fetch(uint32_t begin, uint32_t end, std::list<Read*>& out)
{
    // A prototype, or a clone without a cache, returns 0 and leaves `out` untouched.
    if (!is_clone || context == nullptr || context->readCache == nullptr) return 0;
    int n = context->readCache->fetch(begin, end, excludeMask, out);
    // With no filters the cached reads are returned as they are and the memo stays empty.
    if (n <= 0 || filters.empty()) return n;
    for (auto it = out.begin(); it != out.end();) {
        Read* cached = *it;
        // A position of -1 becomes UINT32_MAX here, so unplaced reads sort after every placed read
        // and only advance(UINT32_MAX) releases them.
        Key key{cached, cached->end, static_cast<uint32_t>(cached->pos)};
        auto hit = memo.find(key);
        Read* value;
        if (hit != memo.end()) {
            value = hit->second;
        } else {
            value = cached;
            for (ReadFilter* f : filters) {
                Read* next = f->filter(value);
                // A read made by an earlier filter of the chain and replaced
                // (or dropped) now is of no further use.
                if (next != value && value != cached) delete value;
                value = next;
                if (value == nullptr) break;
            }
            // A null outcome is remembered as well, so a dropped read is dropped again on a later
            // fetch without rerunning the filters.
            memo.emplace(key, value);
        }
        if (value != nullptr) {
            *it = value;
            ++it;
        } else {
            it = out.erase(it);
        }
    }
    // This counts the whole list, including anything `out` already held before the call.
    return static_cast<int>(out.size());
}

void AlgoReadCache::advance(uint32_t pos)
{
    if (!is_clone) return;
    if (pos == UINT32_MAX) {
        // End of the piece: forget everything, unplaced reads (position -1)
        // included.
        for (auto& entry : memo) release(entry.first, entry.second);
        memo.clear();
        return;
    }
    for (auto it = memo.begin(); it != memo.end();) {
        // The memo is ordered by start first, so the scan stops at the first read starting at or
        // after `pos`. For pos 100, [60,90) is released, [50,120) is kept and [100,130) ends the
        // scan.
        if (it->first.start >= pos) break;
        // A read that still reaches past `pos` may be fetched again, so it stays.
        if (it->first.end > pos) {
            ++it;
            continue;
        }
        release(it->first, it->second);
        it = memo.erase(it);
    }
}
