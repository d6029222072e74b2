// Ordered record streams over VCF-like text files.
//
// A VCF-like file is tab-separated text whose data lines carry a contig name
// in the first column, an integer position in the second and a reference
// allele in the fourth; lines starting with '#' are header lines.  Sorting
// and merging never build VCF records: they move VCFLineRecord, the raw line
// with its sort key.
//
// VCFHandle reads one file, or one byte range of it, in batches packed into
// one block (VCFHandle::FetchState).  AggregateVCFRecordStream merges many
// handles with a heap; AsyncAggregateVCFRecordStream runs such a merge in a
// producer thread of its own and hands the records over in three recycled
// buffers.  VCFRecordStream::FetchState is the cursor over a stream used by
// the k-way merge.
//
// Two checks guard the merges built on these streams: a range whose data
// lines go backwards (by contig index, then position) is refused with an
// error naming the file, and lines whose contig is not in the contig list are
// counted (VCFHandle::skippedLines) so that callers can report them.  An
// error met by the producer thread is carried to the consuming thread and
// thrown there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "base/coop.h"
#include "readdata/interval/interval.h"

class IOHandle;

// One data line with its sort key.  line holds length bytes (the line break
// included) followed by a NUL; the owner of the text depends on the user.
struct VCFLineRecord {
    int32_t contig;
    int32_t position;
    int32_t length;
    int32_t span; // reference positions covered: the index entry ends at position - 1 + span
    char* line;
};

// Record order: contig index, then position (both signed), then the line
// bytes as strcmp compares them.
inline bool operator<(const VCFLineRecord& a, const VCFLineRecord& b)
{
    if (a.contig != b.contig) return a.contig < b.contig;
    if (a.position != b.position) return a.position < b.position;
    return std::strcmp(a.line, b.line) < 0;
}

// The process-wide line and block size (environment VCF_MAX_LEN, read once:
// 1 MiB, else a size from 1 byte to 2 GiB - 1).
int32_t vcfMaxLen();

// The temporary file for path in dir (path's own folder when dir is empty):
// path's last component with "_XXXXXX" made unique, the file created empty
// and removed with the run's files when the run fails or a signal ends it.
// Throws RuntimeError when the file cannot be created.
std::string vcfTempFile(const std::string& dir, const std::string& path);

// Builds the name -> index map of a contig list (a repeated name keeps its
// later index).
void buildContigMap(const std::vector<Contig>& contigs, std::map<std::string, int>& map);

class VCFHandle {
public:
    class FetchState;
    typedef std::shared_ptr<FetchState> iterator;

    // Opens path (BGZF when it ends in "gz"); throws RuntimeError when it
    // cannot be opened.
    VCFHandle(const std::string& name, const std::vector<Contig>& contigs, const std::string& path);
    VCFHandle(const VCFHandle&) = delete;
    VCFHandle& operator=(const VCFHandle&) = delete;
    virtual ~VCFHandle();

    // A handle reading the same file through its own stream, range 0 to -1.
    VCFHandle* clone();
    // Limits reading to [start, end); end <= 0 reads to the end of the file.
    void setRange(int64_t start, int64_t end);
    // True when a range end is set and the stream has reached it.
    bool pastEnd();

    std::string name;
    const std::vector<Contig>* contigs;
    std::map<std::string, int> contigMap;
    IOHandle* io = nullptr;
    std::string path;
    int64_t rangeStart = 0;
    int64_t rangeEnd = -1;
    // Data lines skipped because their contig is not in the list; summed by
    // the fetch states as they close (read it after reading has ended).
    std::atomic<int64_t> skippedLines{0};
    // Data lines handed out as records by closed fetch states.
    std::atomic<int64_t> recordLines{0};

private:
    VCFHandle(const VCFHandle& src, int);
};

// Batch reader over one handle.
class VCFHandle::FetchState {
public:
    explicit FetchState(VCFHandle* handle) : handle(handle) {}
    FetchState(const FetchState&) = delete;
    FetchState& operator=(const FetchState&) = delete;
    ~FetchState() { close(); }

    // Reads a new batch; true with current set when it holds a record.
    bool fill();
    // Moves to the next record (reading a batch when needed).
    bool next();
    // next(), closing the state when nothing is left.
    void advance();
    // Frees the buffers; the state is exhausted afterwards.
    void close();

    VCFHandle* handle;
    VCFLineRecord* current = nullptr;
    char* lineBuffer = nullptr;
    char* pendingLine = nullptr;
    int32_t lastLength = 0;
    int64_t lineBufferSize = 0;
    char* block = nullptr;
    std::deque<VCFLineRecord> batch;
    int32_t used = 0;
    int32_t nextIndex = 0;

private:
    // Stores one line of n bytes (text, line break, NUL) in the block;
    // true when it yields a record (appended to the batch).
    bool parseLine(const char* src, int32_t n);

    int64_t skipped_ = 0;
    int64_t records_ = 0;
    int32_t lastContig_ = -1;
    int32_t lastPosition_ = 0;
};

// std::less over handle iterators is "greater current record", so that a
// std::priority_queue with it yields the smallest record first.
template <>
struct std::less<VCFHandle::iterator> {
    bool operator()(const VCFHandle::iterator& a, const VCFHandle::iterator& b) const
    {
        return *b->current < *a->current;
    }
};

class VCFRecordStream {
public:
    class FetchState;
    typedef FetchState* iterator;

    VCFRecordStream() = default;
    VCFRecordStream(const VCFRecordStream&) = delete;
    VCFRecordStream& operator=(const VCFRecordStream&) = delete;
    virtual ~VCFRecordStream() = default;

    // The next record into record (allocated with new when null); the
    // record owns its line (malloc'ed), the line it held before is freed or
    // recycled.  False at the end, record unchanged.
    virtual bool next(VCFLineRecord*& record) = 0;
};

// Cursor over one stream: holds the stream's current record.
class VCFRecordStream::FetchState {
public:
    explicit FetchState(VCFRecordStream* stream);
    FetchState(const FetchState&) = delete;
    FetchState& operator=(const FetchState&) = delete;
    virtual ~FetchState();

    virtual void reset();
    virtual bool fetch();
    virtual void advance();

    VCFRecordStream* stream;
    VCFLineRecord* record = nullptr;
};

// Heap order of stream cursors: a cursor without a record sorts below every
// cursor with one, otherwise the greater record is "less".
struct vcf_record_stream_iterator_cmp {
    bool operator()(const VCFRecordStream::iterator a, const VCFRecordStream::iterator b) const
    {
        if (!a->record) return b->record != nullptr;
        if (!b->record) return false;
        return *b->record < *a->record;
    }
};

// Merges several handles (borrowed, positioned by setRange) by a heap.
class AggregateVCFRecordStream : public VCFRecordStream {
public:
    typedef std::priority_queue<VCFHandle::iterator, std::vector<VCFHandle::iterator>, std::less<VCFHandle::iterator>>
        Heap;

    explicit AggregateVCFRecordStream(const std::vector<VCFHandle*>& handles);
    bool next(VCFLineRecord*& record) override;

    std::shared_ptr<Heap> heap;
};

// A blocking queue of buffer pointers; pushing null closes it.
template <class T>
class RecordBufferQueueOf {
public:
    // False (buffer not taken) once the queue is closed.
    bool push(T* buffer)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (closed) return false;
        if (!buffer) {
            closed = true;
            notEmpty.notify_all();
            return true;
        }
        notFull.wait(lock, [&] { return int64_t(queue.size()) < capacity; });
        queue.push_back(buffer);
        notEmpty.notify_one();
        return true;
    }
    // The first buffer; null when the queue is empty and closed.
    T* pop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (queue.empty()) {
            if (closed) return nullptr;
            notEmpty.wait(lock);
        }
        T* b = queue.front();
        queue.pop_front();
        notFull.notify_one();
        return b;
    }

    std::deque<T*> queue;
    std::mutex mutex;
    std::condition_variable notFull;
    std::condition_variable notEmpty;
    int32_t capacity = 2147483647;
    bool closed = false;
};

// Runs an inner stream in a producer thread (the single worker of a private
// pool) and hands its records over in buffers.
class AsyncAggregateVCFRecordStream : public VCFRecordStream {
public:
    class RecordBuffer {
    public:
        RecordBuffer();
        RecordBuffer(const RecordBuffer&) = delete;
        RecordBuffer& operator=(const RecordBuffer&) = delete;
        virtual ~RecordBuffer();

        int32_t capacity = 5120;
        int32_t count = 0;
        int32_t readPosition = 0;
        int64_t byteLimit = 20971520;
        int64_t bytes = 0;
        std::vector<VCFLineRecord> slots;
    };
    typedef RecordBufferQueueOf<RecordBuffer> RecordBufferQueue;

    // Takes ownership of inner and starts the producer.
    explicit AsyncAggregateVCFRecordStream(VCFRecordStream* inner, bool ownsInner = true);
    // Stops the producer (without waiting for it to drain its input) and
    // frees every buffer.
    ~AsyncAggregateVCFRecordStream() override;

    // Throws, once the records before it are consumed, the error that ended
    // the producer.
    bool next(VCFLineRecord*& record) override;

    thread_coop pool;
    RecordBuffer* current = nullptr;
    RecordBufferQueue filled;
    RecordBufferQueue freeQueue;
    VCFRecordStream* inner;
    bool ownsInner;

private:
    void run();

    std::exception_ptr failure_; // written by the producer before it closes filled
};
