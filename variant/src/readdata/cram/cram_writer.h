// CRAM output of aligned records.
//
// CRAMWriter is the ReadWriter that writes bam1_t records as CRAM.  Each
// record goes to the CRAM handle, which queues it in the current container
// of the file; the writer cuts the container (at a reference change, when it
// holds bases_per_container bases, or when it is full), has it encoded and
// writes the encoded containers strictly in the order they were cut.  With a
// pool attached, containers after the first one whose compression trials
// were recorded are encoded as pool tasks while the writer takes records.
//
// Two modes, chosen at open():
//  - direct (withHeader 1): a whole CRAM file with its header, containers,
//    end-of-file container and index files (CRAMIndexHelper);
//  - part (withHeader 0): one worker's part of a sharded output.  Only the
//    blocks of each container go to the part file; the containers (header
//    fields, landmarks, slice headers) stay in memory with their index
//    entries, and doneBam() hands both over in a CRAMData for the
//    ParallelCRAMWriter, which writes them into the final file.
//
// Writer options: "bases_per_container" (default 10485760),
// "output_index_file" (the index path: a name ending in .crai or .bai is the
// only index), "multi_ref_per_slice" (0 or 1; also given to the handle); the
// others are cram_write_options keys for the handle.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/bam/bam_writer.h"
#include "readdata/cram/cram_index.h"

class CRAMImpl;
struct cram_file;
struct cram_container_rec;

// What a CRAM part writer hands to the merge: the index entries of its
// slices (container offsets in the part file) and its containers, in write
// order, each holding its header fields and slice headers while its blocks
// are in the part file.
class CRAMData : public WriterDataImpl {
public:
    CRAMData() = default;
    CRAMData(const CRAMData&) = delete;
    CRAMData& operator=(const CRAMData&) = delete;
    ~CRAMData() override;
    void clear();

    std::deque<CRAMIndexEntry> entries;
    std::vector<cram_container_rec*> containers;
};

struct CRAMEncodeSlot {
    std::future<void> task;
    cram_file* file = nullptr;
    cram_container_rec* container = nullptr;
    int result = 0;
};

// The containers of one writer being encoded on a pool.
struct CRAMEncodeQueue {
    CRAMEncodeQueue(thread_coop* pool, int nslots);
    void submit(CRAMEncodeSlot* s);

    thread_coop* pool;
    std::vector<CRAMEncodeSlot> slots;
    std::deque<CRAMEncodeSlot*> pending;
    std::vector<CRAMEncodeSlot*> free;
    int64_t* inFlight = nullptr;
};

// Per pool: the CramWriters attached to it and the encode tasks they have
// submitted and not yet taken back.
struct CRAMPoolCounters {
    int64_t writers = 0;
    int64_t inFlight = 0;
};
std::mutex& cramPoolMutex();
std::map<thread_coop*, CRAMPoolCounters>& cramPoolUsage();

class CRAMWriter : public ReadWriter {
public:
    static constexpr int64_t kDefaultBasesPerContainer = 10485760;

    // Throws InvalidArgument for multi_ref_per_slice other than 0 or 1, or
    // set together with a 1.x version: the record queue would then write
    // containers by itself, past the writer's index and part layout.
    explicit CRAMWriter(const CRAMWriterConfig& config);
    ~CRAMWriter() override;

    void open(const char* file, bam1_header_t* header, int withHeader, int buildIndex) override;
    int doneBam() override;
    int write(bam1_t* record) override;
    // Attaches, replaces or (null) detaches the pool; detaching writes every
    // pending container first.  Throws RuntimeError when one cannot be
    // written.
    void setAsync(thread_coop* pool) override;

    CRAMImpl* handle = nullptr;
    FAHandle* reference = nullptr;
    CRAMIndexHelper* indexHelper = nullptr;
    bam1_header_t* header = nullptr;
    CRAMEncodeQueue* queue = nullptr;
    CRAMData cramData;
    int64_t baseThreshold = kDefaultBasesPerContainer;
    int64_t basesInContainer = 0;
    int32_t currentRef = -2;
    int32_t recordedTrials = 0;
    int32_t multiRef = 0;
    std::string indexFile;

    int flushContainer(cram_file* f);
    int writeContainer(cram_file* f, cram_container_rec* c);
    void drainIndexEntries();

private:
    void setFlushError();
    // Takes back the oldest pending slot (waiting for its task when wait is
    // set) and writes its container; the slot is free again and out of
    // flight whatever happens.  0, or -1 with the status set; an exception of
    // the task is thrown on.
    int takeOldest(bool wait);
    void release();
};

// Gives up an output that was not completed: its index files are not
// written (and any left by an earlier run are gone), no end-of-file
// container is added; both pointers are cleared.
void abandonCramOutput(CRAMImpl*& handle, CRAMIndexHelper*& index);

// Opens a CRAM output ("-": standard output) with its reference and options;
// with a header, sets it and (writeHeader) writes the file definition and the
// SAM header.  `written` (when given) is where the bytes go instead of path
// (see base/output_file.h); the file still names path.  Throws RuntimeError
// when the header cannot be written.
CRAMImpl* openCramOutput(const char* path, FAHandle* reference, const std::map<std::string, std::string>& options,
                         bam1_header_t* header, int writeHeader, const char* written = nullptr);

// The writer factories the read-writer factory uses for CRAM.
ReadWriter* makeCramWriter(const CRAMWriterConfig& config);
ParallelReadWriter* makeParallelCramWriter(const CRAMWriterConfig& config);
