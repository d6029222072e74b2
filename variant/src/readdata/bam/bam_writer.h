// Writers of alignment records.
//
// ReadWriter writes bam1_t records to one file.  BAMWriter is its BAM form:
// every record is kept inside one BGZF block, and the .bai index is built
// alongside.  It is used in two modes, chosen by the flags of open():
//  - standalone output (withHeader 1): header, records, end-of-file marker;
//    doneBam() saves the index beside it (output.bai, or the writer option
//    "output_index_file");
//  - part file (withHeader 0, buildIndex 1): records only; doneBam() leaves
//    the part's index data (BAMIndexData, offsets from the part's first
//    byte) in `data` for the parallel writer.
// With setAsync() full blocks are compressed on the thread pool; index
// entries then carry provisional offsets that the stream resolves through a
// callback once each block's place in the file is known.
//
// A BAMWriter may also copy records unchanged from BGZF input files
// (copyRecord): records that follow each other in one input form a run,
// whose whole compressed blocks are written as they are (stored blocks are
// compressed anew) and whose bytes in partly covered blocks go through the
// stream as written records do (taken from the records, which must fill
// the input's blocks exactly).  Records then may span blocks.
//
// ParallelReadWriter assembles one final output from part files handed to
// merge() in genome order.  ParallelBAMWriter appends each part's BGZF blocks
// unchanged (without its end-of-file marker) through a writer thread and
// moves the part's index data by the part's place in the output.  An output
// that met an error is never completed: it gets no end-of-file marker and no
// index.
//
// Writer options (checked when the writer is made; InvalidArgument on a bad
// value): "bam_compression" (level 0-9), "async_pool_mem" (bytes of blocks
// in flight, optional K/M/G suffix), "output_index_file" (index path, not
// empty), and for CRAM "bases_per_container" and "multi_ref_per_slice".
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_index.h"

struct bam1_t;
struct bam1_header_t;
struct thread_coop;
class BAMHandle;
class BAMIndexHelper;
class FAHandle;
class IOHandle;

typedef std::map<std::string, std::string> WriterOptions;

class ReadWriter {
public:
    ReadWriter(const std::string& path, const WriterOptions& options);
    ReadWriter(const ReadWriter&) = delete;
    ReadWriter& operator=(const ReadWriter&) = delete;
    virtual ~ReadWriter();

    // Starts a new output file (`path` when file is null).  A standalone
    // output (withHeader) needs a header.  Throws on failure.  An output
    // left unfinished by a failed doneBam() is abandoned without its
    // end-of-file block.
    virtual void open(const char* file, bam1_header_t* header, int withHeader, int buildIndex);
    // Completes the file: 0, or -1 with status()/statusText() set.
    virtual int doneBam() = 0;
    // 0, or -1 with status()/statusText() set.
    virtual int write(bam1_t* record) = 0;
    // Hands block compression of the current stream to the pool.
    virtual void setAsync(thread_coop* pool) = 0;
    virtual int status() const { return lastError; }
    virtual const char* statusText() const { return lastErrorText.c_str(); }

    std::string path;
    std::string file;
    int32_t withHeader = 0;
    int32_t buildIndex = 1;
    int32_t level = -1;
    // Per-part data left by doneBam() in part mode; the caller takes it and
    // sets the member to null.
    WriterDataImpl* data = nullptr;
    WriterOptions options;
    int32_t lastError = 0;
    std::string lastErrorText;
};

class BAMWriter : public ReadWriter {
public:
    static constexpr size_t kIndexBatch = 1024;

    BAMWriter(const std::string& path, const WriterOptions& options);
    ~BAMWriter() override;

    void open(const char* file, bam1_header_t* header, int withHeader, int buildIndex) override;
    int doneBam() override;
    int write(bam1_t* record) override;
    void setAsync(thread_coop* pool) override;

    // The BGZF files records may be copied from, by input index; an empty
    // path or one that is no regular file is never copied from.
    void setCopySources(const std::vector<std::string>& paths);
    // Writes `record`, stored in source `input` from virtual offset begin
    // to end, by copying it from there; refEnd is its reference end
    // (exclusive) for the index.  1 written, 0 the source cannot be copied
    // from (nothing was written), -1 with status()/statusText() set (also
    // when the input's blocks do not hold the records there).
    int copyRecord(int input, int64_t begin, int64_t end, const bam1_t* record, int32_t refEnd);

    BAMHandle* bam = nullptr;
    bam1_header_t* header = nullptr;
    BAMIndex* index = nullptr;
    BAMIndexHelper* indexHelper = nullptr;
    BAMIndexData indexData;
    thread_coop* asyncPool = nullptr;
    std::deque<IndexEntry> asyncBIData;
    // Byte budget of blocks in flight ("async_pool_mem"; 0 when absent).
    int64_t asyncPoolMem = 0;
    // The file under the stream (owned by it); abandoned when the writer is
    // reopened or destroyed before doneBam() finished the output.
    IOHandle* streamFile = nullptr;

    // Stream callbacks of asynchronous mode.
    static void resolveAsyncEntries(void* writer, uint64_t ivoff, uint64_t fvoff);
    static int64_t asyncPoolMemory(void* writer, int flag);

private:
    struct CopyRun;

    void addIndexEntry(int32_t tid, int32_t beg, int32_t end, int32_t flag);
    // An entry at a position of the stream's own (as addIndexEntry takes).
    void addIndexEntryAt(const IndexEntry& e);
    void flushIndexEntries(int64_t end);
    void release();
    // Writes the run's blocks that it covers whole; endRun also its last
    // bytes and closes it.  0, or -1 with status set.
    int advanceRun();
    int endRun();
    // Writes bytes [from, to) of the run's block at `address` (the next
    // ones of the run's records), placing the entries that begin there.
    int writeRunBytes(uint64_t address, int from, int to);
    int runFailed(const char* what);
    int streamFailed();

    std::unique_ptr<CopyRun> run;
};

class ParallelReadWriter {
public:
    // One part: its file and its index data (owned).
    class Result {
    public:
        Result() = default;
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;
        virtual ~Result();

        std::string file;
        WriterDataImpl* data = nullptr;
    };

    ParallelReadWriter(const std::string& path, const WriterOptions& options);
    ParallelReadWriter(const ParallelReadWriter&) = delete;
    ParallelReadWriter& operator=(const ParallelReadWriter&) = delete;
    virtual ~ParallelReadWriter() = default;

    // Writes the header, prepares the index.  Throws.
    virtual void open(bam1_header_t* header) = 0;
    // Appends the part (never null), moves its index data and deletes the
    // part file.  Parts come in genome order, one at a time.  Throws.
    virtual void merge(std::unique_ptr<Result> result) = 0;
    // Completes the output and saves the index; a second call does nothing.
    // Throws.
    virtual void finish() = 0;

    std::string path;
    int32_t level = -1;
    WriterOptions options;

protected:
    // The output is written under `written` beside path (and an index named
    // by the user under `indexWritten`) until completeFiles() renames them
    // into place (base/output_file.h); "-" and devices are written directly.
    // stageFiles() fills both; an empty indexWritten: no index of the user's
    // naming.
    void stageFiles(const std::string* indexName);
    // True when the output goes straight to a device, pipe or standard
    // output: nothing is written beside it.
    bool streamsInPlace() const;
    void completeFiles();
    void discardFiles();
    std::string written, indexWritten;
};

class AsyncWriteHelper;

class ParallelBAMWriter : public ParallelReadWriter {
public:
    ParallelBAMWriter(const std::string& path, const WriterOptions& options);
    // Completes the output when it is still open and nothing failed; an
    // output that met an error is left without end-of-file marker and index.
    ~ParallelBAMWriter() override;

    void open(bam1_header_t* header) override;
    void merge(std::unique_ptr<Result> result) override;
    void finish() override;

    AsyncWriteHelper* writer = nullptr;
    int out = -1; // output descriptor; 1 for "-"
    int64_t offset = 0;
    uint8_t eofMarker[28] = {};
    BAMIndex* index = nullptr;
    BAMIndexHelper* indexHelper = nullptr;
    bool failed = false;

private:
    void doFinish();
    // Releases everything without completing the output.
    void abandon();
};

// Configuration of a CRAM writer as read from the writer options.
struct CRAMWriterConfig {
    std::string path;
    FAHandle* reference = nullptr;
    WriterOptions options; // copy without the keys consumed below
    int32_t level = -1;
    int64_t basesInContainer = 0; // "bases_per_container" (read writer only)
    int32_t multiRefPerSlice = 0; // "multi_ref_per_slice" (read writer only)
    std::string indexPath;        // "output_index_file"
};

// A BAMWriter for format "bam" (any case), a CRAM writer for "cram";
// InvalidArgument for any other format or a bad option.
ReadWriter* createReadWriter(const std::string& path, FAHandle* reference, const WriterOptions& options,
                             const std::string& format);
ParallelReadWriter* createParallelReadWriter(const std::string& path, FAHandle* reference, const WriterOptions& options,
                                             const std::string& format);
