// The reference genome reader: a FASTA file with its ".fai" index.
//
// The index must exist (path + ".fai", else the path with its last extension
// replaced by ".fai"); it is never built here.  Bases come back upper case.
// One handle is used by one thread at a time; each worker fetches through its
// own clone, which shares the read-only index and keeps its own stream and
// block cache, so neighbouring windows are copied out of memory instead of
// being read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/interval/interval.h"

class IOHandle;

struct FAIEntry {
    int32_t order;      // line number of the entry in the index, from 0
    uint32_t length;    // bases in the contig
    uint32_t lineBases; // bases per full line
    uint32_t lineWidth; // bytes per full line, terminator included
    uint64_t offset;    // file offset of the first base
};

struct FAIIndex {
    std::vector<std::string> names;          // index file order
    std::map<std::string, FAIEntry> entries; // by name
};

class FAHandle {
public:
    // Opens the FASTA file, checks its start and loads its index.  Throws
    // InvalidArgument on any failure.
    explicit FAHandle(const char* path);
    // A clone for one worker: shares the index, has its own stream and cache.
    // It must not outlive the handle it was made from.
    FAHandle(const FAHandle& other);
    FAHandle& operator=(const FAHandle&) = delete;
    ~FAHandle();

    // Writes the bases of [beg, end) of the contig, clipped to the contig
    // length, into out (room for end - beg bytes, not terminated).  Returns
    // the number written, 0 for an empty range, -1 for an unknown contig
    // (silently) or a read failure (with a message on stderr; counted as an
    // input fault, so that the run keeps no output of incomplete results).
    int fetch(const char* contig, Locus beg, Locus end, char* out);
    // Appends the index's contigs that are not yet in positions to table
    // (names borrowed from the index) and returns the number of contigs in
    // the index.
    size_t getContigs(std::vector<Contig>& table, std::map<std::string, int>& positions) const;
    // The index entry of a contig, or null.
    const FAIEntry* entry(const char* contig) const;
    // Length of a contig, or -1 when unknown.
    int64_t contigLength(const char* contig) const;
    const std::string& getPath() const { return path; }
    const FAIIndex& getIndex() const { return *index; }

    // Writes an index ("%s\t%u\t%lu\t%u\t%u\n" per contig, in name order).
    // 0, or -1 with a message on stderr.
    static int saveIndex(const FAIIndex& index, const char* path);
    // Reads an index file; 0, or -1 with a message in *why (on stderr when
    // why is null).
    static int loadIndex(FAIIndex& index, const char* path, std::string* why = nullptr);

    // Bases kept by the block cache of each handle.
    static constexpr uint32_t kCacheBlock = 1u << 20;

private:
    // Reads the bases of [beg, end) (already clipped) from the file into out.
    int readBases(const char* contig, const FAIEntry& e, uint32_t beg, uint32_t end, char* out);

    std::string path;
    FAIIndex* index = nullptr;
    IOHandle* stream = nullptr;
    bool isClone = false;
    // Counts a fault of this handle as an input fault of the run (the run's
    // first is told at its end).
    static void noteFault(const char* message);

    // Block cache: the bases [cacheBeg, cacheEnd) of contig cacheEntry.
    const FAIEntry* cacheEntry = nullptr;
    uint32_t cacheBeg = 0;
    uint32_t cacheEnd = 0;
    std::vector<char> cache;
};
