// The reference cache behind CRAM decoding and encoding.
//
// The CRAM codec layer never reads the FASTA file itself: it asks a CRAMRef
// (known to it as RefHandle) for a stretch of a named contig through get_ref
// and gives the stretch back with free_ref.  A CRAMRef answers in one of two
// ways:
//  - piece mode (default): from a cached piece covering the request, or from
//    a new piece of at least cram_ref_cache_len_min bases read from the
//    FASTA; unreferenced pieces are purged under the cram_ref_cache_size and
//    cram_ref_cache_total_len_max limits;
//  - whole-contig mode (whole requests, cram_ref_preload, and for good once
//    the loader thread exists): a background thread loads whole contigs in
//    8 MiB steps and a request waits only for the bases it needs.  Loaded
//    contigs stay until the cache is destroyed.
// One root per FAHandle lives in a process-wide registry (acquire/release);
// clones for worker threads read through their own FAHandle copy and hand
// whole-contig work to their root.  Failures are returned, never fatal: a
// request past a contig's end or a failed FASTA read gives null.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <deque>
#include <exception>
#include <atomic>
#include <vector>

#include "readdata/interval/interval.h"

class FAHandle;
class CRAMRef;
typedef CRAMRef RefHandle;

// start and end are 1-based and inclusive.  Returns a pointer to the base at
// start, or null (the reason is printed).  len, when given, receives the
// 1-based position of the last base available from the returned pointer's
// contig (whole requests: the loaded extent; pieces: the piece end).
char* get_ref(RefHandle* h, const char* name, int start, int end, int whole, int* len);
void free_ref(RefHandle* h, char* seq);

class CRAMRef {
public:
    struct CacheEntry {
        std::string name;  // whole-contig entries only
        int32_t spans = 0; // piece spanning its whole contig
        int32_t index = 0; // contig index in the .fai
        int32_t refcnt = 0;
        int32_t start = 0;        // 0-based, first base held
        int32_t end = 0;          // exclusive; loaded extent of a whole contig
        int32_t size = 0;         // whole-contig entries: contig length
        char* data = nullptr;     // indexed from start
        bool failed = false;      // whole-contig load failed
        std::exception_ptr error; // what the load threw, if anything
        bool done = false;        // whole-contig load finished (or failed)
    };

    struct Stats {
        int64_t gets = 0, getLen = 0, reads = 0, readLen = 0, purges = 0;
    };

    CRAMRef(FAHandle* ref, int ownsRef);
    CRAMRef(const CRAMRef&) = delete;
    CRAMRef& operator=(const CRAMRef&) = delete;
    ~CRAMRef();

    static CRAMRef* acquire(FAHandle* ref);
    static void release(FAHandle* ref);
    CRAMRef* clone();

    // 0-based, end exclusive.  Throws RuntimeError for a missing reference
    // or an unknown contig; null when the bases cannot be had.
    char* get(const char* name, int start, int end, int whole, int* len);
    void free(char* p);
    void setup_read_async(std::vector<Contig>* contigs);

    Stats stats() const;
    size_t pieceCount() const;
    int64_t cachedLength() const;
    bool wholeMode() const { return whole_.load(); }

    // Settings (environment, read at start-up; tests may change them).
    static int32_t cacheSize, lenMin, totalLenMax, dumpStat, preload;
    static void readSettings();

private:
    typedef std::tuple<int32_t, int32_t, int32_t> Key;

    char* getAsync(const char* name, int start, int end, int* len);
    void preloadAll();
    void loaderMain();
    void readEntry(CacheEntry* e);
    void purge();
    void removeEntry(std::map<Key, CacheEntry*>::iterator it);
    void clear();

    Stats stats_;
    std::string path_;
    FAHandle* ref_;
    int ownsRef_;
    mutable std::mutex cacheMutex_;
    std::mutex fastaMutex_;
    int64_t total_ = 0;
    std::set<CRAMRef*> clones_;
    std::map<Key, CacheEntry*> pieces_;
    std::multimap<char*, CacheEntry*> handedOut_;
    CRAMRef* parent_ = nullptr;
    std::atomic<bool> whole_{false};
    std::condition_variable loaded_;
    std::condition_variable queued_;
    std::thread loader_;
    bool stopLoader_ = false;
    std::deque<CacheEntry*> loadQueue_;
    std::vector<CacheEntry*> contigs_;
};
