/*
 * Manages k-mer records and ids. Records come from malloc'ed blocks of 256; takeRecord keeps next_
 * on a free record and opens a new block as soon as the current one fills. intern probes an
 * open-addressing table linearly, with buckets taken from the top bits of a multiplicative hash. A
 * new k-mer is written into next_, gets the next dense id, and can make the table double.
 * releaseBuffers drops the blocks, ids and table contents, but the strings held by keep live until
 * destruction.
 */
#include "algo/assembler/kmer_factory.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/timer.h"

static_assert(KMerFactory::kBlockBytes == 6144, "a block holds 256 records of 24 bytes");

namespace {

constexpr size_t kInitialEntries = 1024;

} // namespace

KMerFactory::KMerFactory()
{
    // Room for 1024 entries at most half full.
    table_.assign(2 * kInitialEntries, Slot{0, -1});
    // A shift of 53 keeps the top 11 bits, giving buckets 0 to 2047 for the 2048 slots.
    shift_ = 64 - 11;
    entries_.reserve(kInitialEntries);
    allocateBuff();
    // Prepares next_, so the first intern already has a record to write into.
    takeRecord();
}

KMerFactory::~KMerFactory()
{
    releaseBuffers();
    for (std::string* s : owned_) delete s;
}

void KMerFactory::allocateBuff()
{
    static Timer* timer = Timer::get("\"KMerFactory::allocateBuff\"");
    Timer::Stage stage(timer);
    // The unique_ptr frees the block if push_back throws; ownership passes to blocks_ only after
    // the push succeeds.
    std::unique_ptr<void, decltype(&std::free)> owned(std::malloc(kBlockBytes), &std::free);
    if (!owned) throw std::bad_alloc();
    void* block = owned.get();
    blocks_.push_back(block);
    owned.release();
    current_ = static_cast<KmerRecord*>(block);
    used_ = 0;
}

void KMerFactory::releaseBuffers()
{
    for (void* b : blocks_) std::free(b);
    blocks_.clear();
    current_ = nullptr;
    next_ = nullptr;
    used_ = 0;
    // Every record is gone: forget the ids that named them.
    entries_.clear();
    // The table keeps its size and shift_, but every slot is emptied.
    for (Slot& s : table_) s = Slot{0, -1};
}

bool KMerFactory::sameText(const KmerRecord* r, const char* p, size_t k, size_t h) const
{
    // Pointer equality skips the byte comparison when both point at the same text.
    return r->hash == h && r->length == k && (r->bases == p || std::strncmp(r->bases, p, k) == 0);
}

int KMerFactory::find(const char* p, size_t k, size_t h) const
{
    const size_t mask = table_.size() - 1;
    for (size_t b = bucketOf(h);; b = (b + 1) & mask) {
        const Slot& s = table_[b];
        // Slots are never removed one by one, so an empty slot ends the probe: the k-mer cannot
        // sit further along.
        if (s.id < 0) return -1;
        if (s.hash == h && sameText(entries_[s.id].kmer, p, k, h)) return s.id;
    }
}

int KMerFactory::intern(const char* p, size_t k, size_t h)
{
    const size_t mask = table_.size() - 1;
    size_t b = bucketOf(h);
    for (;; b = (b + 1) & mask) {
        const Slot& s = table_[b];
        if (s.id < 0) break;
        if (s.hash == h && sameText(entries_[s.id].kmer, p, k, h)) return s.id;
    }
    // next_ is null only after releaseBuffers.
    if (!next_) { // used again after a release
        allocateBuff();
        takeRecord();
    }
    KmerRecord* rec = next_;
    rec->length = k;
    rec->bases = p;
    rec->hash = h;
    const int id = int(entries_.size());
    entries_.push_back(Entry{rec, {-1, -1, -1, -1}});
    table_[b] = Slot{h, id};
    takeRecord();
    // Example: with 2048 slots, the 1025th id makes the table double to 4096.
    if (2 * entries_.size() > table_.size()) growTable();
    return id;
}

void KMerFactory::growTable()
{
    std::vector<Slot> old(table_.size() * 2, Slot{0, -1});
    old.swap(table_);
    // One bit less of shift doubles the bucket range, to match the doubled table.
    --shift_;
    const size_t mask = table_.size() - 1;
    for (const Slot& s : old) {
        if (s.id < 0) continue;
        size_t b = bucketOf(s.hash);
        while (table_[b].id >= 0) b = (b + 1) & mask;
        table_[b] = s;
    }
}

const char* KMerFactory::keep(std::string text)
{
    // The vector grows before new runs, so a failed push_back cannot leak the string. If new
    // throws, a null pointer is left behind, and deleting it later does nothing.
    owned_.push_back(nullptr);
    owned_.back() = new std::string(std::move(text));
    return owned_.back()->c_str();
}
