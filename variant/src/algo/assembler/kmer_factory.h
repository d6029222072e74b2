// The k-mer store of one graph build: fixed-size k-mer records taken from
// blocks of 256, the intern table that gives every distinct k-mer text a
// dense id (0, 1, 2, ... in order of first registration), and per id the
// record and the successor slots that let read threading skip hashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One k-mer: its length, its first base inside the text that brought it
// (borrowed), and its hash (h = 33 * h + base over the bases, bases read as
// signed bytes, from 0, modulo 2^64).
struct KmerRecord {
    size_t length;
    const char* bases;
    size_t hash;
};

// Successor slot of each byte: A 0, C 1, G 2, T 3, anything else 4 (none).
struct KmerBaseCodes {
    int8_t code[256];
    constexpr KmerBaseCodes() : code()
    {
        for (int i = 0; i < 256; ++i) code[i] = 4;
        code[int('A')] = 0;
        code[int('C')] = 1;
        code[int('G')] = 2;
        code[int('T')] = 3;
    }
};
inline constexpr KmerBaseCodes kKmerBaseCodes{};

class KMerFactory {
public:
    static constexpr size_t kRecordsPerBlock = 256;
    static constexpr size_t kBlockBytes = kRecordsPerBlock * sizeof(KmerRecord); // 6144
    // Successor slots exist for the upper-case bases A, C, G and T only; any
    // other byte is interned each time, so that a k-mer id always names the
    // exact text of its bases.
    static constexpr int kSuccessorSlots = 4;
    static constexpr int kNoSlot = kSuccessorSlots;

    // Per id: the record and the id of the k-mer that follows it when base
    // code c is appended (-1 while unknown).
    struct Entry {
        const KmerRecord* kmer;
        int32_t next[kSuccessorSlots];
    };

    KMerFactory();
    ~KMerFactory();
    KMerFactory(const KMerFactory&) = delete;
    KMerFactory& operator=(const KMerFactory&) = delete;

    // Allocates a block of records and takes records from it from now on.
    void allocateBuff();
    // Frees every block; the records, the ids and the tables die with them.
    // Safe to call more than once; the factory may be used again afterwards
    // (it then starts from id 0 with a new block).
    void releaseBuffers();

    // The hash of k bases, as the records keep it.
    static size_t hashOf(const char* p, size_t k)
    {
        size_t h = 0;
        for (size_t i = 0; i < k; ++i) h = 33 * h + size_t(int64_t(static_cast<signed char>(p[i])));
        return h;
    }
    // Successor slot of a base: A 0, C 1, G 2, T 3, anything else kNoSlot.
    static int baseCode(char c) { return kKmerBaseCodes.code[static_cast<unsigned char>(c)]; }

    // The id of the k bases at p with hash h; a k-mer not seen before gets
    // the next id and keeps the record it was written into (pointing at p).
    int intern(const char* p, size_t k, size_t h);
    int intern(const char* p, size_t k) { return intern(p, k, hashOf(p, k)); }
    // The id of a known k-mer, -1 when it was never registered.
    int find(const char* p, size_t k, size_t h) const;

    // Number of ids issued.
    size_t size() const { return entries_.size(); }
    const KmerRecord* kmer(size_t id) const { return entries_[id].kmer; }
    Entry& entry(size_t id) { return entries_[id]; }
    const Entry& entry(size_t id) const { return entries_[id]; }

    // Keeps a text alive as long as the factory, for k-mers that point into
    // it; returns its bases.
    const char* keep(std::string text);

    size_t blockCount() const { return blocks_.size(); }
    // The record the next k-mer will be written into (null after release).
    const KmerRecord* nextRecord() const { return next_; }

private:
    struct Slot {
        size_t hash;
        int32_t id; // -1 empty
    };

    void takeRecord()
    {
        next_ = current_ + used_;
        if (++used_ == kRecordsPerBlock) allocateBuff();
    }
    size_t bucketOf(size_t h) const { return (h * 0x9E3779B97F4A7C15ull) >> shift_; }
    void growTable();
    bool sameText(const KmerRecord* r, const char* p, size_t k, size_t h) const;

    std::vector<void*> blocks_;
    size_t used_ = 0;
    KmerRecord* current_ = nullptr;
    KmerRecord* next_ = nullptr;
    // Open addressing, at most half full; capacity a power of two.
    std::vector<Slot> table_;
    unsigned shift_ = 64;
    std::vector<Entry> entries_;
    std::vector<std::string*> owned_;
};
