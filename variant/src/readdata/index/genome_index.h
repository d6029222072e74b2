// The index of a VCF-like data file by contig.
//
// GenomeIndex holds the ordered contig list, the name -> contig index map
// (the index owns every contig index in it) and the running record total.
// The concrete kinds (the ".idx" LinearIndex and the ".tbi" Tabix) and their
// contig indexes derive from GenomeIndex and GenomeIndex::ContigIndex.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/interval/interval.h"
#include "readdata/io/io_handle.h"

class GenomeIndex {
public:
    // Creation parameters, copied into the index.
    struct Param {
        std::string format;   // "vcf" for the writers, else a preset name or empty
        bool sharded = false; // partial output of a sharded run
        bool gvcf = false;    // the data file is a gVCF
        bool lazy = false;    // keep only what readers currently use
    };

    typedef std::pair<off_t, off_t> Chunk;

    // The index of one contig: genome positions -> data file offsets.
    class ContigIndex {
    public:
        explicit ContigIndex(const char* contig = nullptr) : name(contig ? contig : "") {}
        ContigIndex(const ContigIndex&) = delete;
        ContigIndex& operator=(const ContigIndex&) = delete;
        virtual ~ContigIndex() = default;

        // Appends the ranges holding every record overlapping [beg, end);
        // true when at least one was appended.
        virtual bool query(uint32_t beg, uint32_t end, std::vector<Chunk>& chunks) = 0;
        // The contig's data begins at offset.
        virtual void setStart(off_t offset) { begin = end = offset; }
        // Called once after the last record.
        virtual void finalize() {}
        // One record [start, stop) whose data ends at offset.
        virtual void add(uint32_t start, uint32_t stop, off_t offset) = 0;
        // Appends the records of another index of the same kind whose data
        // was appended to this contig's data, offsets moved through map.
        virtual void add(const ContigIndex& other, const BlockMap& map) = 0;
        // Drops the first n records, whose data ends at offset.
        virtual void skipHead(int n, off_t offset) = 0;

        std::string name;
        off_t begin = 0;
        off_t end = 0;
        uint32_t pos = 0;
        int32_t count = 0;
    };

    explicit GenomeIndex(const Param& param);
    GenomeIndex(const GenomeIndex&) = delete;
    GenomeIndex& operator=(const GenomeIndex&) = delete;
    // Deletes every contig index it holds.
    virtual ~GenomeIndex();

    // A new index of the same kind with the same contig list and header
    // settings, holding no contig index.
    virtual GenomeIndex* createEmpty() = 0;
    GenomeIndex* clone() { return createEmpty(); }
    // A new, empty contig index of the kind; not registered.
    virtual ContigIndex* newContigIndex(const char* contig) = 0;
    virtual bool load(const char* dataPath) = 0;
    virtual bool save(const char* dataPath) = 0;
    // The contig's index, or null when the name is unknown or has no index.
    virtual ContigIndex* getContigIndex(const char* contig);
    // Ends one use begun by getContigIndex.
    virtual void releaseContigIndex(ContigIndex* ci) {}

    // Replaces the contig list by a copy whose names point into the index.
    // Names enter the map with no contig index unless already present.
    void setContigs(const std::vector<Contig>& list);
    // Takes ownership of index and files it under its contig's name
    // (appending the contig with length 0 when it is new); adds its count to
    // the total.  A second index for one contig is a programming error.
    void addContigIndex(ContigIndex* index);

    // An empty index of the kind chosen for the data file (".idx" beside it,
    // else ".tbi" beside it, else by a ".gz" extension); defined with the
    // index kinds.
    static GenomeIndex* open(const char* dataPath, const Param& param);
    // For a file about to be (re)written: the kind follows from the name
    // alone (".gz": tabix, else linear).  A stale index of the other kind
    // beside the final name goes when the new file is renamed into place
    // (base/output_file.h).
    static GenomeIndex* create(const char* dataPath, const Param& param);
    // True when the base name of path ends in ".gz" (exactly, lower case).
    static bool hasGzExtension(const char* path);

    // Why the last load() failed ("" when the index file is missing): the
    // caller tells it in its one message.
    std::string loadError;
    void setLoadError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    std::string format;
    bool sharded;
    bool gvcf;
    bool lazy;
    std::vector<Contig> contigs;
    std::map<std::string, ContigIndex*> contigIndexes;
    int32_t total = 0;
    // The data file's name that save records in the index (a staged output
    // is saved under its temporary name but recorded under its final one);
    // empty: the path saved to.
    std::string recordedPath;
};

// Sorts chunks by begin (then end) and merges in place every chunk whose
// begin >> shift is not beyond the previous kept end >> shift.  shift 16 for
// BGZF virtual offsets (ranges meeting in one block are read once), 0 for
// plain byte offsets.
void mergeChunks(std::vector<std::pair<off_t, off_t>>& chunks, unsigned shift);

// Moves offsets of a contig index whose data was appended to another file
// through the BlockMap of that copy.  With an empty map every offset moves by
// the fixed shift (destination end - source begin, taken when the merge
// starts); otherwise by the shift of the entry with the greatest source
// offset not above it (the first entry's shift below the first entry).
class OffsetMover {
public:
    OffsetMover(const BlockMap& map, off_t emptyShift) : map_(map), shift_(emptyShift) {}
    off_t operator()(off_t x) const
    {
        if (map_.empty()) return x + shift_;
        auto it = map_.upper_bound(x);
        if (it != map_.begin()) --it;
        return x + (it->second - it->first);
    }

private:
    const BlockMap& map_;
    off_t shift_;
};
