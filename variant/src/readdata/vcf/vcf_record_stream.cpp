/*
 * Reads the data lines of VCF-like files, or of byte ranges of them, and merges them into one
 * record stream. A VCFHandle owns an input and a map of contig names to list indexes. Its
 * FetchState reads lines in batches into a block, parses each line's contig, position and span,
 * refuses a range that goes backwards, and hands out one record at a time.
 * AggregateVCFRecordStream keeps these cursors in a heap and copies the top record out on each
 * next(). AsyncAggregateVCFRecordStream runs an inner stream on its own thread, passing record
 * buffers between a free queue and a filled queue.
 */
#include "readdata/vcf/vcf_record_stream.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/env.h"
#include "base/error.h"
#include "base/output_file.h"
#include "base/startup_check.h"
#include "readdata/io/io_handle.h"

int32_t vcfMaxLen()
{
    // The value is read once, within 1 to INT32_MAX with a default of 1048576. It limits both the
    // length of one line and the size of a cursor's block.
    static const int32_t size = int32_t(envSize("VCF_MAX_LEN", "VCF_MAX_LEN", 1, INT32_MAX, 1048576));
    return size;
}

// A bad size stops the run when it starts rather than in a worker.
static const StartupCheck vcfMaxLenCheck("readdata: VCF_MAX_LEN", [] { vcfMaxLen(); });

std::string vcfTempFile(const std::string& dir, const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Without a temporary folder the file goes beside the output, still
    // under a name of its own: a file already there is never replaced.
    std::string folder = dir;
    // The folder is dir when given, otherwise the directory of path: "." for a bare name, and ""
    // for a file in the root, so the name then starts with "/". For example, "out/a.vcf.gz" gives
    // "out/a.vcf.gz_XXXXXX".
    if (folder.empty()) folder = slash == std::string::npos ? "." : (slash == 0 ? "" : path.substr(0, slash));
    std::string name = folder + "/" + base + "_XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    // Removed with the run's other files when the run fails or is stopped.
    const int fd = makeFileRemovedOnSignal(buf.data(), 0);
    if (fd < 0) {
        const int err = errno;
        throw RuntimeError(format_error("Failed to create a temporary file in %s: %s",
                                        folder.empty() ? "/" : folder.c_str(), std::strerror(err)));
    }
    ::close(fd);
    // The name is read back from buf, so any change the call made to the template is returned.
    // Only the name is kept, because the descriptor was closed above.
    return std::string(buf.data());
}

void buildContigMap(const std::vector<Contig>& contigs, std::map<std::string, int>& map)
{
    map.clear();
    // Maps each name to its index in the list; a null name maps as "". For a duplicate name, the
    // later index wins.
    for (size_t i = 0; i < contigs.size(); ++i) map[contigs[i].name ? contigs[i].name : ""] = int(i);
}

// ------------------------------------------------------------------ VCFHandle

VCFHandle::VCFHandle(const std::string& name, const std::vector<Contig>& contigs, const std::string& path)
    : name(name), contigs(&contigs), path(path)
{
    io = IOHandle::openCompressed(path.c_str(), "r");
    if (!io) {
        const int err = errno;
        throw RuntimeError(named_error(name, "Cannot not open file %s, %s", path.c_str(), std::strerror(err)));
    }
    buildContigMap(contigs, contigMap);
}

// Copies everything except the stream; clone() then gives the copy its own duplicated stream.
VCFHandle::VCFHandle(const VCFHandle& src, int)
    : name(src.name), contigs(src.contigs), contigMap(src.contigMap), path(src.path)
{}

VCFHandle::~VCFHandle()
{
    // A reader's close reports nothing the caller has not already seen as a
    // read error.
    if (io) {
        io->close();
        delete io;
    }
}

VCFHandle* VCFHandle::clone()
{
    std::unique_ptr<VCFHandle> h(new VCFHandle(*this, 0));
    h->io = io->dup();
    if (!h->io)
        throw RuntimeError(
            named_error(name, "Cannot not open file %s, %s", path.c_str(), "the stream cannot be read twice"));
    return h.release();
}

void VCFHandle::setRange(int64_t start, int64_t end)
{
    rangeStart = start;
    rangeEnd = end;
    // rangeEnd is stored as given; an end of 0 or less means the range runs to the end of the file
    // (see pastEnd).
    if (io->seek(off_t(start), SEEK_SET) < 0)
        throw RuntimeError(
            named_error(name, "%s: cannot seek to offset %ld: %s", path.c_str(), (long)start, io->strerror()));
}

bool VCFHandle::pastEnd()
{
    if (rangeEnd <= 0) return false;
    // This is checked before each read, so a line that starts before rangeEnd is read whole even
    // if it ends past it.
    return io->seek(0, SEEK_CUR) >= rangeEnd;
}

// ------------------------------------------------------ VCFHandle::FetchState

bool VCFHandle::FetchState::parseLine(const char* src, int32_t n)
{
    // The line, with its NUL, is copied into the block at used. A skipped line does not advance
    // used, so its space is reused. At least three tabs (CHROM, POS, ID, REF) and a digit after
    // the first tab are required.
    char* line = block + used;
    std::memcpy(line, src, size_t(n));
    char* tab1 = std::strchr(line, '\t');
    if (!tab1) throw RuntimeError(named_error(handle->name, "%s is corrupted", handle->path.c_str()));
    auto it = handle->contigMap.find(std::string(line, size_t(tab1 - line)));
    if (it == handle->contigMap.end()) {
        ++skipped_;
        return false;
    }
    char* posEnd = nullptr;
    const long pos = std::strtol(tab1 + 1, &posEnd, 10);
    char* tab2 = std::strchr(tab1 + 1, '\t');
    char* tab3 = tab2 ? std::strchr(tab2 + 1, '\t') : nullptr;
    if (!tab3 || posEnd == tab1 + 1)
        throw RuntimeError(named_error(handle->name, "%s is corrupted", handle->path.c_str()));
    VCFLineRecord rec;
    rec.contig = it->second;
    rec.position = int32_t(pos);
    rec.length = n - 1;
    rec.line = line;
    // The extent the writers index: INFO's END key, else the length of REF.
    char* ref = tab3 + 1;
    char* refEnd = ref + std::strcspn(ref, "\t\n");
    // By default the span is the length of REF: "ACG" gives 3.
    rec.span = int32_t(refEnd - ref);
    const char* info = nullptr;
    if (*refEnd == '\t') {
        const char* p = refEnd; // the fourth tab
        int tabs = 4;
        while (tabs < 7 && (p = std::strchr(p + 1, '\t')) != nullptr) ++tabs;
        if (p && tabs == 7) info = p + 1;
    }
    if (info) {
        const char* infoEnd = info + std::strcspn(info, "\t\n");
        for (const char* k = info; k < infoEnd;) {
            if (std::strncmp(k, "END=", 4) == 0) {
                // Only a key at the start of a ';'-separated item counts. END=1500 at position
                // 1000 gives a span of 501.
                rec.span = int32_t(std::strtol(k + 4, nullptr, 10) - pos + 1);
                break;
            }
            const char* semi = static_cast<const char*>(std::memchr(k, ';', size_t(infoEnd - k)));
            if (!semi) break;
            k = semi + 1;
        }
    }
    // A range must be sorted: going backwards would put lines out of order
    // in the merged output.
    if (rec.contig < lastContig_ || (rec.contig == lastContig_ && rec.position < lastPosition_)) {
        const auto& list = *handle->contigs;
        throw RuntimeError(named_error(handle->name,
                                       "%s is not sorted: %s:%d comes after %s:%d; sort the input before merging",
                                       handle->path.c_str(), list[size_t(rec.contig)].name, rec.position,
                                       list[size_t(lastContig_)].name, lastPosition_));
    }
    lastContig_ = rec.contig;
    lastPosition_ = rec.position;
    // used and the ordering state advance only for lines that were kept.
    used += n;
    batch.push_back(rec);
    ++records_;
    return true;
}

bool VCFHandle::FetchState::fill()
{
    if (!handle) return false;
    const int32_t maxLen = vcfMaxLen();
    // Each refill resets the block and the batch, so records from the previous batch are invalid;
    // current is cleared for that reason.
    if (!block) block = new char[size_t(maxLen)];
    used = 0;
    nextIndex = 0;
    batch.clear();
    current = nullptr;
    if (pendingLine) {
        // A line that did not fit in the last block is parsed first. It still lives in lineBuffer,
        // because no read was done after it was set aside.
        parseLine(pendingLine, lastLength);
        pendingLine = nullptr;
    }
    if (!lineBuffer) {
        lineBuffer = static_cast<char*>(std::malloc(size_t(maxLen)));
        if (!lineBuffer) throw std::bad_alloc();
        lineBufferSize = maxLen;
    }
    IOHandle* io = handle->io;
    for (;;) {
        if (handle->pastEnd()) break;
        // Room is kept for a line break added to a last line without one,
        // and for the NUL.
        ssize_t got = io->read_until(lineBuffer, size_t(lineBufferSize - 2), '\n');
        if (got <= 0) break;
        if (lineBuffer[got - 1] != '\n') {
            // If a read fills the buffer without a newline, the line is too long. A shorter read
            // without one is the file's last line, and a newline is added to it.
            if (got >= lineBufferSize - 2)
                throw RuntimeError(named_error(handle->name,
                                               "%s is corrupted: a line is longer than %d bytes (VCF_MAX_LEN)",
                                               handle->path.c_str(), int(lineBufferSize - 3)));
            lineBuffer[got++] = '\n';
        }
        if (lineBuffer[0] == '#') continue;
        lineBuffer[got] = '\0';
        const int32_t n = int32_t(got + 1);
        // When the block is full, reading stops so that lineBuffer is not overwritten, and the
        // line waits for the next fill.
        if (int64_t(used) + n > maxLen) {
            pendingLine = lineBuffer;
            lastLength = n;
            break;
        }
        parseLine(lineBuffer, n);
    }
    if (io->error()) throw RuntimeError(named_error(handle->name, "%s", io->strerror()));
    if (batch.empty()) return false;
    // next() sets current to the first record of the new batch.
    return next();
}

bool VCFHandle::FetchState::next()
{
    if (!handle) return false;
    if (size_t(nextIndex) < batch.size()) {
        current = &batch[size_t(nextIndex)];
        ++nextIndex;
        return true;
    }
    return fill();
}

void VCFHandle::FetchState::advance()
{
    // An exhausted cursor is closed so that its counts reach the handle.
    if (handle && !next()) close();
}

void VCFHandle::FetchState::close()
{
    std::free(lineBuffer);
    lineBuffer = nullptr;
    delete[] block;
    block = nullptr;
    pendingLine = nullptr;
    lastLength = 0;
    lineBufferSize = 0;
    used = 0;
    nextIndex = 0;
    batch.clear();
    current = nullptr;
    if (handle) {
        // The counts are added once, since handle is then cleared and a second close adds nothing.
        handle->skippedLines += skipped_;
        handle->recordLines += records_;
    }
    skipped_ = 0;
    records_ = 0;
    handle = nullptr;
}

// ---------------------------------------------------- VCFRecordStream cursor

VCFRecordStream::FetchState::FetchState(VCFRecordStream* s) : stream(s)
{
    if (!stream) return;
    // The first record is fetched at once; a stream with none leaves the cursor detached and its
    // record freed.
    if (!stream->next(record)) {
        if (record) {
            std::free(record->line);
            delete record;
            record = nullptr;
        }
        stream = nullptr;
    }
}

VCFRecordStream::FetchState::~FetchState()
{
    if (record) {
        std::free(record->line);
        delete record;
    }
}

void VCFRecordStream::FetchState::reset()
{
    if (record) {
        std::free(record->line);
        delete record;
        record = nullptr;
    }
    stream = nullptr;
}

bool VCFRecordStream::FetchState::fetch()
{
    if (!stream) return false;
    return stream->next(record);
}

void VCFRecordStream::FetchState::advance()
{
    if (!stream) return;
    if (!fetch()) reset();
}

// --------------------------------------------------- AggregateVCFRecordStream

AggregateVCFRecordStream::AggregateVCFRecordStream(const std::vector<VCFHandle*>& handles)
    : heap(std::make_shared<Heap>())
{
    for (VCFHandle* h : handles) {
        auto state = std::make_shared<VCFHandle::FetchState>(h);
        // The first batch of each handle is read up front. A handle with no records is closed
        // right away so that its skipped lines are still counted.
        if (state->fill())
            heap->push(state);
        else
            state->close();
    }
}

bool AggregateVCFRecordStream::next(VCFLineRecord*& record)
{
    if (heap->empty()) return false;
    char* text = nullptr;
    VCFHandle::iterator top = heap->top();
    // The line is copied with strdup because the cursor's block is reused on its next fill. The
    // caller's old line is freed and its record reused.
    text = strdup(top->current->line);
    if (!text) throw std::bad_alloc();
    if (record)
        std::free(record->line);
    else
        record = new VCFLineRecord();
    *record = *top->current;
    record->line = text;
    // The cursor is popped before advance() changes its current record, and it is pushed back only
    // while records remain.
    heap->pop();
    top->advance();
    if (top->current) heap->push(std::move(top));
    return true;
}

// ---------------------------------------------- AsyncAggregateVCFRecordStream

AsyncAggregateVCFRecordStream::RecordBuffer::RecordBuffer() : slots(size_t(capacity))
{
    // Every slot starts with a null line, so free() in the destructor and the swap in next() are
    // valid from the start.
    for (auto& s : slots) s = VCFLineRecord{0, 0, 0, 0, nullptr};
}

AsyncAggregateVCFRecordStream::RecordBuffer::~RecordBuffer()
{
    for (auto& s : slots) std::free(s.line);
}

AsyncAggregateVCFRecordStream::AsyncAggregateVCFRecordStream(VCFRecordStream* inner, bool ownsInner)
    : pool(nullptr), inner(inner), ownsInner(ownsInner)
{
    // Three buffers circulate: the producer fills one while the consumer reads another.
    for (int i = 0; i < 3; ++i) freeQueue.push(new RecordBuffer());
    pool.start([this] { run(); });
}

AsyncAggregateVCFRecordStream::~AsyncAggregateVCFRecordStream()
{
    // A producer waiting for a free buffer ends at once.
    freeQueue.push(nullptr);
    pool.stop();
    while (RecordBuffer* b = freeQueue.pop()) delete b;
    filled.push(nullptr);
    while (RecordBuffer* b = filled.pop()) delete b;
    delete current;
    current = nullptr;
    if (ownsInner) delete inner;
}

void AsyncAggregateVCFRecordStream::run()
{
    for (;;) {
        RecordBuffer* b = freeQueue.pop();
        if (!b) break;
        b->count = 0;
        b->bytes = 0;
        bool ended = false;
        try {
            // A buffer is handed over after capacity records or byteLimit bytes, counting 24 bytes
            // per record in addition to its line length. inner->next(slot) reuses the line
            // allocation already held in the slot.
            while (b->bytes < b->byteLimit && b->count < b->capacity) {
                VCFLineRecord* slot = &b->slots[size_t(b->count)];
                if (!inner->next(slot)) {
                    ended = true;
                    break;
                }
                b->count += 1;
                b->bytes += slot->length + 24;
            }
        } catch (...) {
            // The records before the failure are handed over, then the
            // failure itself.
            failure_ = std::current_exception();
            ended = true;
        }
        if (!filled.push(b)) delete b;
        if (ended) break;
    }
    // The null entry marks the end for the consumer.
    filled.push(nullptr);
}

bool AsyncAggregateVCFRecordStream::next(VCFLineRecord*& record)
{
    while (!current || current->readPosition >= current->count) {
        // An emptied buffer goes back to the producer through the free queue.
        if (current && !freeQueue.push(current)) delete current;
        current = filled.pop();
        if (!current) {
            // The producer has ended; the queue's mutex orders its write
            // of the failure before this read.
            if (failure_) std::rethrow_exception(failure_);
            return false;
        }
        current->readPosition = 0;
    }
    if (!record) record = new VCFLineRecord{0, 0, 0, 1, nullptr};
    // The swap gives the caller the slot's record, and puts the caller's old record and its line
    // allocation into the slot for the producer to reuse.
    std::swap(*record, current->slots[size_t(current->readPosition)]);
    current->readPosition += 1;
    return true;
}
