// Index building while a VCF-like file is written, and copying a VCF with
// its index.
//
// VCFAsyncIndexCache bridges the gap between writing a record and knowing
// its final offset when the output's BGZF blocks are compressed on the
// thread pool: it queues (start, end, provisional token) and resolves the
// entries when the stream reports where each block went.  Without
// asynchronous compression entries go to the contig index at once.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "readdata/index/genome_index.h"

class IOHandle;
struct thread_coop;

class VCFAsyncIndexCache {
public:
    struct Entry {
        uint32_t start;
        uint32_t end;
        int64_t token;
    };

    // out: where the owner keeps its output stream; current: where it keeps
    // the contig index being filled.  Both slots are read at every call.
    VCFAsyncIndexCache(IOHandle** out, GenomeIndex::ContigIndex** current) : out_(out), current_(current) {}
    VCFAsyncIndexCache(const VCFAsyncIndexCache&) = delete;
    VCFAsyncIndexCache& operator=(const VCFAsyncIndexCache&) = delete;

    // Switches to queued entries when the output accepts background
    // compression on pool; otherwise nothing changes.
    void enable(thread_coop* pool);
    bool enabled() const { return pool_ != nullptr; }
    // One record [start, end) just written.
    void add(uint32_t start, uint32_t end);
    // Resolves every queued entry (waits for the blocks in flight); call
    // before the current contig index leaves the owner.
    void flush();
    // Start of the last queued entry, or -1 when none is queued.
    int64_t lastQueuedStart() const { return queue_.empty() ? -1 : (int64_t)queue_.back().start; }
    size_t queued() const { return queue_.size(); }

    // The stream's callback: blocks up to token `first` now lie at `second`.
    static void callback(void* data, uint64_t first, uint64_t second);

private:
    // Throws the failure of an entry that the callback could not add.
    void rethrow();

    IOHandle** out_;
    GenomeIndex::ContigIndex** current_;
    std::deque<Entry> queue_;
    thread_coop* pool_ = nullptr;
    std::string error_; // first entry the contig index refused in the callback
};

// Copies the VCF text at input ("-": standard input) to output, bgzip-
// compressed when output ends in "gz", building and saving the output's
// index; with a null output, indexes the (bgzip-compressed) input in place.
// Checks that records are sorted.  name prefixes every message; errors are
// thrown (InvalidArgument, RuntimeError).
void copyAndIndexVcf(const char* name, thread_coop* pool, const char* input, const char* output);
