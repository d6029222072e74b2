// The reference cache of the CRAM codec layer: pieces with reference counts,
// whole contigs loaded by a background thread, roots per FAHandle, clones per
// worker, and statistics summed per reference path.
#include "readdata/fasta/cram_ref.h"

#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/env.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/bam/cram_probe.h"
#include "readdata/fasta/fa_handle.h"

// Defaults for the settings, which readSettings (run by gSettings before main) may replace from
// the environment. With totalLenMax at 0, any cached length triggers a purge when the next piece
// is made, and each purge drops every unreferenced piece.
int32_t CRAMRef::cacheSize = 16;
int32_t CRAMRef::lenMin = 16384;
int32_t CRAMRef::totalLenMax = 0;
int32_t CRAMRef::dumpStat = 0;
int32_t CRAMRef::preload = 0;

namespace {

// Whole-contig loads fetch this many bases (8 MiB) per FASTA read and wake waiters after each
// step.
constexpr int32_t kStep = 8388608;

std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}
// Roots keyed by FAHandle. acquire adds them and release removes them; clones are never entered
// here.
std::map<FAHandle*, CRAMRef*>& registry()
{
    static std::map<FAHandle*, CRAMRef*> r;
    return r;
}
std::mutex& statsMutex()
{
    static std::mutex m;
    return m;
}
// Per-path totals. Each destroyed CRAMRef adds its counters here, and ~Settings prints them when
// dumpStat is set.
std::map<std::string, CRAMRef::Stats>& statsTable()
{
    static std::map<std::string, CRAMRef::Stats> t;
    return t;
}

// The same timer name is looked up again in readEntry, so both paths add to one timer.
Timer* getTimer()
{
    static Timer* t = Timer::get("CramRef::get");
    return t;
}

// Installed as the CRAM reference releaser, so code that sees only cram_probe.h can drop the root
// of an FAHandle.
void releaser(FAHandle* ref) { CRAMRef::release(ref); }

// Reads the settings before main, prints the statistics at exit, and
// installs the registry release for the owners of reference handles.
struct Settings {
    Settings()
    {
        // Made before this object, so still alive when its destructor
        // prints them at exit.
        statsMutex();
        statsTable();
        CRAMRef::readSettings();
        setCramRefReleaser(releaser);
    }
    ~Settings()
    {
        if (!CRAMRef::dumpStat) return;
        std::lock_guard<std::mutex> g(statsMutex());
        for (auto& kv : statsTable())
            fprintf(stderr, "CramRef stat: total %ld/%ld gets/len %ld/%ld reads/len %ld purges, %s\n",
                    (long)kv.second.gets, (long)kv.second.getLen, (long)kv.second.reads, (long)kv.second.readLen,
                    (long)kv.second.purges, kv.first.c_str());
    }
};
Settings gSettings;

// Passes the current value to envWhole along with both names and the range 0 to INT32_MAX.
void readSetting(const char* name, const char* oldName, int32_t& v)
{
    v = int32_t(envWhole(name, oldName, 0, INT32_MAX, v));
}

} // namespace

void CRAMRef::readSettings()
{
    readSetting("CRAM_REF_CACHE_SIZE", "cram_ref_cache_size", cacheSize);
    readSetting("CRAM_REF_CACHE_LEN_MIN", "cram_ref_cache_len_min", lenMin);
    readSetting("CRAM_REF_CACHE_TOTAL_LEN_MAX", "cram_ref_cache_total_len_max", totalLenMax);
    readSetting("CRAM_DUMPSTAT", "cram_dumpstat", dumpStat);
    readSetting("CRAM_REF_PRELOAD", "cram_ref_preload", preload);
}

// Converts the codec's 1-based inclusive range to 0-based half-open: start 1 and end 100 become
// get(0, 100), which covers bases 0 to 99. Exceptions are printed and turned into null, so none
// reaches the codec layer.
char* get_ref(RefHandle* h, const char* name, int start, int end, int whole, int* len)
{
    assert(h);
    try {
        return h->get(name, start - 1, end, whole, len);
    } catch (const std::exception& e) {
        printErrorLine(e.what());
        return nullptr;
    }
}

void free_ref(RefHandle* h, char* seq)
{
    assert(h);
    h->free(seq);
}

CRAMRef::CRAMRef(FAHandle* ref, int ownsRef) : path_(ref ? ref->getPath() : std::string()), ref_(ref), ownsRef_(ownsRef)
{}

// operator[] inserts a null slot the first time a handle is seen, so each FAHandle gets one root
// however often it is acquired. A null FAHandle is accepted, and get on that root then throws.
CRAMRef* CRAMRef::acquire(FAHandle* ref)
{
    std::lock_guard<std::mutex> g(registryMutex());
    CRAMRef*& r = registry()[ref];
    if (!r) r = new CRAMRef(ref, 0);
    return r;
}

void CRAMRef::release(FAHandle* ref)
{
    CRAMRef* r = nullptr;
    {
        std::lock_guard<std::mutex> g(registryMutex());
        auto it = registry().find(ref);
        if (it == registry().end()) return;
        r = it->second;
        registry().erase(it);
    }
    // The destructor takes the registry mutex for the clone sets itself.
    delete r;
}

// The clone reads through its own FAHandle copy, which it owns and deletes. It is added to clones_
// under the registry mutex because the destructors of both parent and clone edit these sets under
// that mutex.
CRAMRef* CRAMRef::clone()
{
    FAHandle* copy = ref_ ? new FAHandle(*ref_) : nullptr;
    CRAMRef* c = new CRAMRef(copy, 1);
    c->parent_ = this;
    std::lock_guard<std::mutex> g(registryMutex());
    clones_.insert(c);
    return c;
}

CRAMRef::Stats CRAMRef::stats() const
{
    std::lock_guard<std::mutex> g(cacheMutex_);
    return stats_;
}

size_t CRAMRef::pieceCount() const
{
    std::lock_guard<std::mutex> g(cacheMutex_);
    return pieces_.size();
}

int64_t CRAMRef::cachedLength() const
{
    std::lock_guard<std::mutex> g(cacheMutex_);
    return total_;
}

// Piece mode. A request is served from a piece of the contig that starts at or before start and
// reaches end. Otherwise, the piece reaching furthest past start gives its overlap and only the
// rest is read. Example with lenMin 16384: with [0,16384) cached, a request for [16000,17000)
// copies 384 bases and fetches [16384,32384).
char* CRAMRef::get(const char* name, int start, int end, int whole, int* len)
{
    if (!ref_) throw RuntimeError(format_error("CramRef: Missing reference"));
    // Once setup_read_async has set whole_, or while preload is on, every request takes the
    // whole-contig path.
    if (whole || whole_ || preload) return getAsync(name, start, end, len);
    const FAIEntry* fe = ref_->entry(name);
    if (!fe) throw RuntimeError(format_error("CramRef: Unknow reference %s", name));
    const int32_t idx = fe->order;
    const int64_t clen = fe->length;
    Timer::Stage stage(getTimer());
    std::unique_lock<std::mutex> lock(cacheMutex_);
    stats_.gets++;
    stats_.getLen += end - start;
    // Invalid ranges are still counted in the statistics, then return null.
    if (start < 0 || end < start) return nullptr;
    CacheEntry* cand = nullptr;
    // Keys sort by contig, then start, so the scan visits this contig's pieces in start order and
    // stops at the first one starting after start.
    for (auto it = pieces_.lower_bound(Key(idx, INT_MIN, INT_MIN));
         it != pieces_.end() && std::get<0>(it->first) == idx && it->second->start <= start; ++it) {
        CacheEntry* e = it->second;
        if (e->end >= end) {
            e->refcnt++;
            char* p = e->data + (start - e->start);
            // This is a multimap because several get calls can return the same address; each free
            // removes one record.
            handedOut_.emplace(p, e);
            if (len) *len = e->end;
            return p;
        }
        if (e->end > start && (!cand || e->end > cand->end)) cand = e;
    }
    // The candidate is pinned so that the purge below cannot free the piece whose bases are about
    // to be copied.
    if (cand) cand->refcnt++;
    if ((int64_t)pieces_.size() > cacheSize || total_ > totalLenMax) purge();
    int64_t d = std::max<int64_t>(lenMin, (int64_t)end - start);
    // The new piece is at least lenMin long and is cut at the contig end. With lenMin 16384 and a
    // 10000-base contig, start 1000 gives d 9000 and the piece [1000,10000); a start at or past
    // the end gives d 0 and null.
    d = std::min<int64_t>(d, std::max<int64_t>(0, clen - start));
    if (d <= 0) {
        if (cand) cand->refcnt--;
        return nullptr;
    }
    char* buf = (char*)malloc((size_t)d);
    if (!buf) {
        if (cand) cand->refcnt--;
        return nullptr;
    }
    int64_t from = start;
    if (cand) {
        memcpy(buf, cand->data + (start - cand->start), (size_t)(cand->end - start));
        from = cand->end;
        cand->refcnt--;
    }
    int got;
    {
        // fastaMutex_ serialises FASTA reads with the loader thread, while cacheMutex_ stays held.
        std::lock_guard<std::mutex> fg(fastaMutex_);
        got = ref_->fetch(name, (Locus)from, (Locus)(start + d), buf + (from - start));
    }
    if (got <= 0 || got != start + d - from) {
        ::free(buf);
        return nullptr;
    }
    stats_.reads++;
    stats_.readLen += start + d - from;
    CacheEntry* e = new CacheEntry;
    // Only a piece that starts at base 0 and covers the whole contig spans it; free drops such a
    // piece as soon as its count reaches zero.
    e->spans = clen == d;
    e->index = idx;
    e->start = start;
    e->end = (int32_t)(start + d);
    e->data = buf;
    e->refcnt = 1;
    pieces_.emplace(Key(idx, e->start, e->end), e);
    total_ += d;
    handedOut_.emplace(buf, e);
    if (len) *len = e->end;
    return buf;
}

// Pointers not recorded in handedOut_ are ignored. Pieces that do not span their contig stay
// cached for later requests until a purge removes them.
void CRAMRef::free(char* p)
{
    if (!p) return;
    std::lock_guard<std::mutex> g(cacheMutex_);
    auto it = handedOut_.find(p);
    if (it == handedOut_.end()) return;
    CacheEntry* e = it->second;
    handedOut_.erase(it);
    if (--e->refcnt == 0 && e->spans) {
        auto pit = pieces_.find(Key(e->index, e->start, e->end));
        if (pit != pieces_.end() && pit->second == e) removeEntry(pit);
    }
    if ((int64_t)pieces_.size() > cacheSize) purge();
}

void CRAMRef::removeEntry(std::map<Key, CacheEntry*>::iterator it)
{
    CacheEntry* e = it->second;
    total_ -= e->end - e->start;
    ::free(e->data);
    delete e;
    pieces_.erase(it);
}

// Walks pieces in key order and drops only unreferenced ones, stopping as soon as the cached
// length is within totalLenMax. Pieces still handed out are never freed here.
void CRAMRef::purge()
{
    for (auto it = pieces_.begin(); it != pieces_.end();) {
        if (it->second->refcnt != 0) {
            ++it;
            continue;
        }
        auto next = std::next(it);
        removeEntry(it);
        stats_.purges++;
        it = next;
        if (total_ <= totalLenMax) break;
    }
}

// Fills the caller's contig table (or a throwaway one), gives contigs_ one slot per index name,
// starts the loader at most once, and sets whole_. After that, get on this object never makes
// pieces again.
void CRAMRef::setup_read_async(std::vector<Contig>* contigs)
{
    std::vector<Contig> local;
    std::map<std::string, int> positions;
    std::vector<Contig>& list = contigs ? *contigs : local;
    ref_->getContigs(list, positions);
    contigs_.resize(ref_->getIndex().names.size(), nullptr);
    if (!loader_.joinable()) loader_ = std::thread(&CRAMRef::loaderMain, this);
    whole_ = true;
}

void CRAMRef::preloadAll()
{
    // A filled last slot is taken to mean that every contig was queued already.
    if (!contigs_.empty() && contigs_.back()) return;
    fprintf(stderr, "CramRef preloads all references\n");
    if (contigs_.empty()) setup_read_async(nullptr);
    const FAIIndex& fi = ref_->getIndex();
    for (size_t i = 0; i < fi.names.size(); i++) {
        const std::string& n = fi.names[i];
        const FAIEntry& fe = fi.entries.at(n);
        if ((size_t)fe.order >= contigs_.size() || contigs_[(size_t)fe.order]) continue;
        CacheEntry* e = new CacheEntry;
        e->name = n;
        e->index = fe.order;
        e->size = (int32_t)fe.length;
        // At least one byte is allocated, so an empty contig still gets a buffer and is not
        // mistaken for a failed allocation.
        e->data = (char*)malloc(fe.length ? fe.length : 1);
        if (!e->data) {
            e->failed = e->done = true;
        } else {
            loadQueue_.push_back(e);
        }
        contigs_[(size_t)fe.order] = e;
    }
    queued_.notify_all();
}

char* CRAMRef::getAsync(const char* name, int start, int end, int* len)
{
    if (!ref_) throw RuntimeError(format_error("CramRef: Missing reference"));
    // Clones share their root's whole-contig buffers and loader thread.
    if (parent_) return parent_->getAsync(name, start, end, len);
    const FAIEntry* fe = ref_->entry(name);
    if (!fe) throw RuntimeError(format_error("CramRef: Unknow reference %s", name));
    std::unique_lock<std::mutex> lock(cacheMutex_);
    stats_.gets++;
    stats_.getLen += end - start;
    if (preload)
        preloadAll();
    else if (contigs_.empty())
        setup_read_async(nullptr);
    if ((size_t)fe->order >= contigs_.size()) return nullptr;
    CacheEntry*& slot = contigs_[(size_t)fe->order];
    if (!slot) {
        CacheEntry* e = new CacheEntry;
        e->name = name;
        e->index = fe->order;
        e->size = (int32_t)fe->length;
        e->data = (char*)malloc(fe->length ? fe->length : 1);
        if (!e->data)
            e->failed = e->done = true;
        else
            loadQueue_.push_back(e);
        slot = e;
        queued_.notify_all();
    }
    CacheEntry* e = slot;
    // Wait for the bases asked for, or for the whole load when the request
    // runs past the contig's end (it can never be met).
    const int32_t need = std::min<int64_t>(end, e->size);
    loaded_.wait(lock, [&] { return e->failed || e->end >= need || e->done; });
    if (e->failed) {
        // A failed load is an error of every request for its contig.
        if (e->error) std::rethrow_exception(e->error);
        fprintf(stderr, "Failed to fetch reference %s:%d-%d\n", e->name.c_str(), 1, e->size);
        return nullptr;
    }
    // Example: for a 1000-base contig and a request for [1200,1300), need is 1000, so the wait
    // lasts until loading is done; then start 1200 is at or past end 1000 and the result is null.
    if (start < 0 || start >= e->end) return nullptr;
    if (len) *len = e->end;
    // Loaded contigs are never purged; only the destructor frees them.
    e->refcnt++;
    return e->data + start;
}

// Runs on the loader thread. It holds cacheMutex_ except while reading an entry and returns only
// when stopping with an empty queue.
void CRAMRef::loaderMain()
{
    std::unique_lock<std::mutex> lock(cacheMutex_);
    for (;;) {
        queued_.wait(lock, [&] { return stopLoader_ || !loadQueue_.empty(); });
        if (loadQueue_.empty()) return; // stopping with nothing queued
        CacheEntry* e = loadQueue_.front();
        loadQueue_.pop_front();
        lock.unlock();
        readEntry(e);
        lock.lock();
    }
}

void CRAMRef::readEntry(CacheEntry* e)
{
    static Timer* timer = Timer::get("CramRef::get");
    Timer::Stage stage(timer);
    const int32_t size = e->size;
    // The k == 0 test keeps one pass for an empty contig, which is then marked done with nothing
    // read. A 20000000-base contig is read as [0,8388608), [8388608,16777216) and
    // [16777216,20000000).
    for (int64_t k = 0; k <= (int64_t)(size - 1) / kStep || k == 0; k++) {
        int64_t from = k * kStep;
        int64_t to = std::min<int64_t>(size, (k + 1) * (int64_t)kStep);
        int got = 0;
        std::exception_ptr error;
        if (to > from) {
            std::lock_guard<std::mutex> fg(fastaMutex_);
            try {
                got = ref_->fetch(e->name.c_str(), (Locus)from, (Locus)to, e->data + from);
            } catch (...) {
                error = std::current_exception();
            }
        }
        // Progress is published under cacheMutex_ after each step, so getAsync waiters can return
        // as soon as their bases are in.
        std::lock_guard<std::mutex> g(cacheMutex_);
        // A short read or an exception fails the whole contig; any exception is kept for getAsync
        // to rethrow.
        if (to > from && got != to - from) {
            e->error = error;
            e->failed = e->done = true;
            loaded_.notify_all();
            return;
        }
        stats_.reads++;
        e->end = (int32_t)to;
        if (to >= size) e->done = true;
        loaded_.notify_all();
        if (to >= size) break;
    }
}

void CRAMRef::clear()
{
    for (auto& kv : pieces_) {
        CacheEntry* e = kv.second;
        // Pieces that are still referenced are reported, then freed anyway.
        if (e->refcnt > 0) fprintf(stderr, "ref %d:%d-%d refcnt %d\n", e->index, e->start, e->end, e->refcnt);
        ::free(e->data);
        delete e;
    }
    pieces_.clear();
    handedOut_.clear();
    total_ = 0;
}

// Adds this cache's counters to the per-path table, detaches the clones and deletes them outside
// the registry lock (their destructors take it), stops the loader, then frees pieces, whole
// contigs and any owned FAHandle.
CRAMRef::~CRAMRef()
{
    {
        std::lock_guard<std::mutex> g(statsMutex());
        Stats& t = statsTable()[path_];
        t.gets += stats_.gets;
        t.getLen += stats_.getLen;
        t.reads += stats_.reads;
        t.readLen += stats_.readLen;
        t.purges += stats_.purges;
    }
    std::set<CRAMRef*> clones;
    {
        std::lock_guard<std::mutex> g(registryMutex());
        if (parent_) parent_->clones_.erase(this);
        clones.swap(clones_);
        // With no parent, the clones' destructors leave this set alone.
        for (CRAMRef* c : clones) c->parent_ = nullptr;
    }
    for (CRAMRef* c : clones) delete c;
    // Every queued load still runs before the loader leaves.
    if (loader_.joinable()) {
        {
            std::lock_guard<std::mutex> g(cacheMutex_);
            stopLoader_ = true;
        }
        queued_.notify_all();
        loader_.join();
    }
    clear();
    for (CacheEntry* e : contigs_) {
        if (!e) continue;
        ::free(e->data);
        delete e;
    }
    contigs_.clear();
    if (ownsRef_) delete ref_;
}
