// The BAM index (.bai): bins with chunk lists of BGZF virtual offsets and a
// linear index of 16 KiB windows per reference, plus the count of records
// without a reference.
//
// Readers load an index beside their data file and query it for the chunks
// that can hold records overlapping a region; writers fill an empty index
// through the incremental builder and save it when they close.  A loaded
// index is read-only and shared by every clone of its reader: query,
// noCoorOffset and countReads do not modify it.
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct bam1_header_t;
class BAMIndexHelper;
class IOHandle;

// A chunk: [begin, end) virtual offsets.
typedef std::pair<uint64_t, uint64_t> BAMChunk;
typedef std::vector<BAMChunk> BAMChunkList;
// Bin number -> chunk list of one reference, by increasing bin number.
typedef std::map<int32_t, BAMChunkList> BAMBinMap;
// One virtual offset per 16 KiB window of positions.
typedef std::vector<uint64_t> BAMLinearIndex;

// The pseudo-bin holding (first offset, end offset) and (mapped, unmapped).
constexpr int32_t kBamPseudoBin = 37450;
// Largest position a .bai index can address, plus one (2^29).
constexpr uint32_t kBamMaxPos = 1u << 29;

// Abstract base of the indexes of read files (BAM .bai and the CRAM index).
class BAMIndexBase {
public:
    // A query result holder: the chunk list is its first member.
    struct QueryResult {
        BAMChunkList chunks;
    };

    // mode is decimal text: 0 load only; 1 load, else build; 2 build.
    BAMIndexBase(const char* path, int save_on_flush, const char* mode);
    BAMIndexBase(const BAMIndexBase&) = delete;
    BAMIndexBase& operator=(const BAMIndexBase&) = delete;

    // Writes the index to `path` when built for saving and nothing was out of
    // range.
    virtual void flush() = 0;
    virtual ~BAMIndexBase();
    // Appends the chunks that may hold records overlapping [beg, end) of
    // reference tid, then sorts and merges the list: 0, or 1 when there was
    // nothing to do (negative tid, end < beg).
    virtual int query(int32_t tid, uint32_t beg, uint32_t end, QueryResult& result) const = 0;
    virtual int query(int32_t tid, uint32_t beg, uint32_t end, BAMChunkList& chunks) const = 0;

    std::string path;
    int32_t save_on_flush = 0;
    int32_t mode = 0;
    // 0 normally; -2 when a record was left out as out of range.
    int32_t status = 0;
};

class BAMIndex : public BAMIndexBase {
public:
    // An empty index without references (readers call load next).
    BAMIndex(const char* path, int save_on_flush, const char* mode);
    // An index of n_ref empty references (writers).
    BAMIndex(const char* path, int save_on_flush, int mode, int32_t n_ref);
    ~BAMIndex() override;

    void flush() override;
    int query(int32_t tid, uint32_t beg, uint32_t end, QueryResult& result) const override;
    int query(int32_t tid, uint32_t beg, uint32_t end, BAMChunkList& chunks) const override;

    // Fills the index from the .bai beside the data file `path` (x.bam.bai,
    // then x.bai for names ending in .bam), or builds it by scanning the data
    // file in modes 1 and 2.  0; throws on failure.
    int load(const char* path);
    // Writes the index file.  0; throws on failure.
    int save(const char* path) const;
    // The linear index's lower bound for records starting at or after beg on
    // reference tid: every such record lies at or after this offset (0 when
    // nothing is known).
    uint64_t linearMinOffset(int32_t tid, uint32_t beg) const;
    // Where the records without a reference begin: (offset, exact).  kind 0
    // for BAM files, 1 for the CRAM form.
    std::pair<uint64_t, bool> noCoorOffset(int32_t kind) const;
    // Number of records the index accounts for.
    uint64_t countReads() const;
    // Diagnostic dump (only when the environment variable bam_index_print is set).
    void print(std::ostream& os) const;
    // Diagnostic comparison; true when equal up to one constant offset shift.
    bool compare(const BAMIndex& other, std::ostream& os) const;
    // Replaces the contents by n_ref empty references.
    void reset(int32_t n_ref);
    // The record offsets of a stretch [from, to) of one reference read in
    // full (readdata/bam/dense_span_scan.h): for each start position of a record
    // in it, and for `to`, the virtual offset of the first record starting
    // there or later, by increasing position.
    struct StartOffsets {
        uint32_t from = 0, to = 0;
        std::vector<std::pair<uint32_t, uint64_t>> offsets;
    };
    // Adds a stretch (before readers are cloned; read-only afterwards).
    void addStartOffsets(int32_t tid, StartOffsets span);
    // The virtual offset of the first record of reference tid that starts at
    // or after pos, when pos lies in a stretch added for it ([from, to]);
    // otherwise ~0.
    uint64_t firstRecordFrom(int32_t tid, uint32_t pos) const;
    // Builds the index of an existing BAM file by reading it from start to
    // end (defined with the index builder): 0 built, 1 no header.
    static int build(BAMIndex* index, const char* path);
    // The index of data file `path` when it is older than the data file
    // (modification times of local files); used to warn about stale indexes.
    static bool isStale(const std::string& indexPath, const char* dataPath);

    int32_t n_ref = 0;
    uint64_t no_coor = 0;
    BAMBinMap* imap = nullptr;      // n_ref maps, owned
    BAMLinearIndex* lmap = nullptr; // n_ref vectors, owned

private:
    void loadFile(const std::string& name, IOHandle* io);
    // Per reference, the bins in the order of the file they were loaded from.
    std::vector<std::vector<int32_t>> fileBinOrder_;
    // Per reference, the stretches with known record offsets, by position.
    std::map<int32_t, std::vector<StartOffsets>> startOffsets_;
};

// Prints one line per reference longer than a .bai index can address and
// returns false then; true for a null header or when all lengths fit.
bool checkIndexContigLengths(const bam1_header_t* header);

// Base of the per-part data a writer hands out.
class WriterDataImpl {
public:
    virtual ~WriterDataImpl() = default;
};

// One queued index entry of a BAM writer.
struct IndexEntry {
    int32_t tid;
    int32_t beg;     // 0-based start
    int32_t end;     // exclusive end
    int32_t flag;    // the record's 16 flag bits
    int64_t voffset; // virtual offset of the record's start
};

// What a BAM writer keeps for one part: the entries not yet given to a
// builder and the part's builder (owned, null until created).  The
// destructor, which deletes the builder, is defined beside the builder.
class BAMIndexData : public WriterDataImpl {
public:
    BAMIndexData() = default;
    ~BAMIndexData() override;

    std::deque<IndexEntry> entries;
    BAMIndexHelper* builder = nullptr;
};
