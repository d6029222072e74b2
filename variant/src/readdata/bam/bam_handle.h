// Reading and writing alignment files (BAM, CRAM) through one interface.
//
// Readers come from openBAMHandle, which picks the format from the file's
// content, attaches the reference (CRAM) and loads the index; writers
// construct a BAMImpl directly.  Failures are a negative result with the
// code and text kept in the handle (errorCode, errorText); the factory and
// clone throw.  A handle is used by one thread at a time: each worker reads
// through its own clone, which shares the parent's index read-only.
//
// BAMHandle::FetchState walks the records of one region of an indexed,
// coordinate-sorted file (or the unplaced records at its end).  Protocol:
// seek(tid, beg, end, minPos); while current is not null use it (the buffer
// is overwritten by the next read) and call next().  Once current is null
// only a new seek may follow.  The next window of a traversal (same contig,
// beg == minPos == previous end) continues from the file position and the
// look-ahead record without querying the index or seeking.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/io/io_handle.h"

class FAHandle;
class BAMIndexBase;

typedef uint32_t Locus;

class BAMHandle {
public:
    class FetchState;

    // Error codes kept in lastError.
    enum : int {
        ERR_HEADER = 32,     // "Invalid BAM header"
        ERR_CORRUPT = 64,    // "corrupted or truncated"
        ERR_TID = 128,       // "out of bound tid"
        ERR_EMPTY_NAME = 256 // "empty query name" / "output empty query name"
    };

    // Region-iteration and read-cache counters.
    struct Counters {
        int64_t fills = 0;   // region seeks requested
        int64_t seeks = 0;   // repositionings to a chunk
        int64_t fseeks = 0;  // repositionings that changed the BGZF block
        int64_t records = 0; // records read by region iteration
        int64_t skipped = 0; // records read and skipped as before the region
        int64_t dropped = 0; // records that ended a region by lying beyond it
        int64_t fetched = 0; // reads handed out
    };

    BAMHandle(const char* path, const char* format);
    BAMHandle(IOHandle* io, const char* path, const char* format);
    BAMHandle(const BAMHandle&) = delete;
    BAMHandle& operator=(const BAMHandle&) = delete;
    virtual ~BAMHandle();

    virtual int open(const char* mode) = 0;
    virtual int close() = 0;
    virtual void setReference(FAHandle* ref) { reference = ref; }
    // BAM takes no options.
    virtual bool setOptions(const char* /*options*/) { return true; }
    // A handle over the same file with its own stream; null without a stream.
    virtual BAMHandle* clone() = 0;
    virtual int errorCode() const { return lastError; }
    virtual const char* errorText() const { return lastErrorText.c_str(); }
    // Asynchronous block compression of a writer's stream on the pool.
    virtual int setAsync(thread_coop* pool, IOHandle::AsyncCallback cb, void* data, IOHandle::AsyncBudget budget) = 0;
    virtual FetchState* newFetchState() = 0;
    virtual int readHeader() = 0;
    virtual int writeHeader() = 0;
    // Back to the first record (the header is kept).
    virtual int rewind() = 0;
    // Positions at the first unplaced record.
    virtual int seekNoCoor() = 0;
    // Reads one record into b (allocated when null): bytes consumed, 0 at the
    // end of the file, -1 on error.
    virtual int bam_read1(bam1_t*& b) = 0;
    virtual int write(bam1_t* b) = 0;
    virtual int64_t tell() = 0;
    virtual int seek(int64_t voffset) = 0;
    virtual int flush() = 0;
    // Takes ownership of the index.
    virtual bool setIndex(BAMIndexBase* idx);
    // Replaces the header (ownership as before).
    virtual void setHeader(bam1_header_t* h) { header = h; }
    virtual int eofMarkerSize() const = 0;
    virtual std::string indexSuffix() const = 0;
    virtual int64_t countReads() { return 0; }
    virtual bool canCountReads() const { return false; }

    // The header, read first when none is loaded; null when reading fails.
    bam1_header_t* getHeader();
    // tid/mtid in range, name length within the data and NUL-terminated.
    bool validate(const bam1_t* b) const;
    // The index attached to the handle, or null.
    BAMIndexBase* getIndex() const { return index; }

    std::string path;
    std::string format;
    bam1_header_t* header = nullptr;
    BAMIndexBase* index = nullptr;
    int32_t ownsIndex = 0;
    FAHandle* reference = nullptr;
    IOHandle* io = nullptr;
    int32_t lastError = 0;
    std::string lastErrorText;
    Counters stats;
    Counters* sharedStats = nullptr;

protected:
    void setError(int code, const char* text)
    {
        lastError = code;
        lastErrorText = text;
    }
};

class BAMHandle::FetchState {
public:
    explicit FetchState(BAMHandle* h) : handle(h) {}
    FetchState(const FetchState&) = delete;
    FetchState& operator=(const FetchState&) = delete;

    // Positions at the first record of [beg, end) of tid that starts at or
    // after minPos, or (tid < 0) at the unplaced records.
    virtual void seek(int tid, Locus beg, Locus end, Locus minPos);
    virtual void seekChunk(uint64_t offset);
    virtual void queryIndex(int tid, Locus beg, Locus end, std::vector<std::pair<uint64_t, uint64_t>>& chunks);
    virtual bool nextChunk();
    virtual bool readInChunk();
    virtual bool readNext();
    // Negative: record before the region; 0 inside; positive after.
    virtual int compare(const bam1_t* b) const;
    virtual void next();
    virtual void clear();
    virtual ~FetchState();

    BAMHandle* handle;
    bam1_t* current = nullptr;
    bam1_t* last = nullptr;
    // Where `current` begins and ends in the file (virtual offsets, as the
    // handle's tell() gives them).
    int64_t currentBegin = -1;
    int64_t currentEnd = -1;
    int32_t tid = 0;
    int32_t beg = -1;
    int32_t end = -1;
    int32_t minPos = -1;
    int32_t chunkIndex = -1;
    int32_t sequential = 0;
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    // Set while the records since the last repositioning were read without
    // a gap and either one of them lay before the region's end or the
    // reading started at or before `linearFloor`: the first record beyond
    // the region is then the first of the file beyond it, and the next
    // window may continue from it even when this region was empty.
    int32_t contiguous = 0;
    // The index's lower bound for records of the current region: reading
    // that starts at or before it misses no record at or beyond `beg`.
    uint64_t linearFloor = 0;

protected:
    // The region ended at `current` (beyond it); keeps reading position for
    // a continuation when that is safe.
    void endedBeyond();
};

// Opens a BAM or CRAM input for reading, chosen by content; with loadIndex
// the index is loaded (a CRAM input then needs the reference).  Throws.
BAMHandle* openBAMHandle(const char* path, FAHandle* reference, bool loadIndex);
BAMHandle* openBAMHandle(IOHandle* io, const char* path, const char* format, FAHandle* reference, bool loadIndex);
// Drops the CRAM reference cache's entry for a reference handle about to be
// destroyed.
void releaseCramRef(FAHandle* reference);
