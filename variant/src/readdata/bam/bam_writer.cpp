/*
 * Writes alignment records to BAM outputs in two ways, and picks BAM or CRAM writers by format
 * name. BAMWriter encodes records through a BGZF stream on a file wrapper that can be abandoned,
 * and batches index entries into a whole-file index helper or, for a headerless part, into a part
 * builder handed on through `data`. Records taken from input BAM files by virtual offset form copy
 * runs: compressed blocks the run covers whole are appended unchanged, and partial blocks are
 * re-encoded from the records' serialized bytes. ParallelBAMWriter writes the header once, then
 * appends each part file without its end-of-file block on a writer thread, shifting the part's
 * index data by the running byte offset. finish writes the end-of-file block, saves the index and
 * completes the staged files.
 */
#include "readdata/bam/bam_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/coop.h"
#include "base/error.h"
#include "base/output_file.h"
#include "readdata/bam/bam_index_builder.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/bam/cram_format.h"

namespace {

// Bytes of the BGZF end-of-file block: every part file must end with it, merge strips it, and
// finish writes it once at the end of the merged output.
constexpr int kEofSize = 28;

// Whitespace as isspace sees it is stripped from both ends; the unsigned char cast keeps negative
// char values out of isspace.
std::string trimmed(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace((unsigned char)s[b])) ++b;
    while (e > b && std::isspace((unsigned char)s[e - 1])) --e;
    return s.substr(b, e - b);
}

// A whole decimal integer, optionally with a K, M or G suffix (powers of
// 1024) when allowSuffix is set.
bool parseInteger(const std::string& text, bool allowSuffix, int64_t& out)
{
    // The suffix is taken off before the sign and digits are read, so "2M" gives mult 1048576 and
    // digits "2", hence 2097152; a bare "K" leaves nothing and fails.
    std::string t = trimmed(text);
    if (t.empty()) return false;
    int64_t mult = 1;
    if (allowSuffix) {
        char c = char(std::toupper((unsigned char)t.back()));
        if (c == 'K' || c == 'M' || c == 'G') {
            mult = c == 'K' ? 1024 : c == 'M' ? 1024 * 1024 : 1024 * 1024 * 1024;
            t.pop_back();
        }
    }
    size_t i = 0;
    bool neg = false;
    // At most one leading sign; "-" alone, or "+" with nothing after it, fails at the next check.
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i == t.size()) return false;
    int64_t v = 0;
    for (; i < t.size(); ++i) {
        if (!std::isdigit((unsigned char)t[i])) return false;
        int d = t[i] - '0';
        // Overflow guard: v * 10 + d stays within INT64_MAX exactly when v <= (INT64_MAX - d) /
        // 10, so "9223372036854775808" is rejected.
        if (v > (INT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    // Same guard for the suffix multiplier; since v <= INT64_MAX, negating it before multiplying
    // cannot overflow either.
    if (v > INT64_MAX / mult) return false;
    out = (neg ? -v : v) * mult;
    return true;
}

// Pointer into the options map, or null when the key is absent; it stays valid while the map is
// unchanged.
const std::string* findOption(const WriterOptions& options, const char* key)
{
    auto it = options.find(key);
    return it == options.end() ? nullptr : &it->second;
}

// -1 when the option is absent, which makes openBamOutput open with the plain "w" mode; otherwise
// only 0..9 is accepted.
int32_t readLevel(const std::string& path, const WriterOptions& options)
{
    const std::string* v = findOption(options, "bam_compression");
    if (!v) return -1;
    int64_t level;
    if (!parseInteger(*v, false, level) || level < 0 || level > 9)
        throw InvalidArgument(
            format_error("%s: Invalid value '%s' for bam_compression, expected a compression level from 0 to 9",
                         path.c_str(), v->c_str()));
    return int32_t(level);
}

// 0 when absent; suffixes count in 1024s, so "512M" is 536870912 bytes, and negative values are
// rejected.
int64_t readAsyncPoolMem(const std::string& path, const WriterOptions& options)
{
    const std::string* v = findOption(options, "async_pool_mem");
    if (!v) return 0;
    int64_t bytes;
    if (!parseInteger(*v, true, bytes) || bytes < 0)
        throw InvalidArgument(
            format_error("%s: Invalid value '%s' for async_pool_mem, expected a number of bytes (K, M or G "
                         "suffix allowed)",
                         path.c_str(), v->c_str()));
    return bytes;
}

// Only the present-but-empty case is an error; an absent option falls back to the output name plus
// ".bai".
void checkIndexFileOption(const std::string& path, const WriterOptions& options)
{
    const std::string* v = findOption(options, "output_index_file");
    if (v && v->empty())
        throw InvalidArgument(format_error("%s: The option output_index_file needs a file name", path.c_str()));
}

// Absent means 0; the value must be a plain non-negative integer without suffix.
int64_t readCount(const std::string& path, const WriterOptions& options, const char* key)
{
    const std::string* v = findOption(options, key);
    if (!v) return 0;
    int64_t n;
    if (!parseInteger(*v, false, n) || n < 0)
        throw InvalidArgument(
            format_error("%s: Invalid value '%s' for %s, expected a number", path.c_str(), v->c_str(), key));
    return n;
}

bool equalsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Writes all n bytes: the bytes written (n unless an error stopped it, with
// errno set).
size_t writeAll(int fd, const uint8_t* p, size_t n)
{
    // Retries partial writes and EINTR; a write returning 0 is turned into EIO so the loop cannot
    // spin forever.
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (w == 0) {
            errno = EIO;
            break;
        }
        done += size_t(w);
    }
    return done;
}

// The file under a writer's BGZF stream.  An output given up before its
// finish is abandoned: every later write fails, so closing the stream cannot
// add the end-of-file block and make the truncated file look complete.
class AbandonableFile : public IOHandle {
public:
    // Takes ownership of inner, which the destructor deletes, and mirrors its writer mode in
    // flags_.
    explicit AbandonableFile(IOHandle* inner) : inner_(inner)
    {
        if (inner_->isWriter()) flags_ = RW_MODE;
    }
    ~AbandonableFile() override { delete inner_; }
    // Release store paired with the acquire load in abandoned(), so a flag set on one thread is
    // seen by writes made on another.
    void abandon() { abandoned_.store(true, std::memory_order_release); }

    IOHandle* dup() override { return inner_->dup(); }
    IOHandle* openAnother(const char* p, const char* m) override { return inner_->openAnother(p, m); }
    int close() override { return inner_->close(); }
    int setBufferSize(size_t n) override { return inner_->setBufferSize(n); }
    // Reads, seeks and size queries pass through even after abandon; only write, flush, error and
    // strerror change.
    ssize_t read(void* buf, size_t n) override { return inner_->read(buf, n); }
    ssize_t write(const void* buf, size_t n) override
    {
        if (abandoned()) return -1;
        return inner_->write(buf, n);
    }
    off_t seek(off_t offset, int whence) override { return inner_->seek(offset, whence); }
    ssize_t read_until(void* buf, size_t n, char delim) override { return inner_->read_until(buf, n, delim); }
    int flush() override { return abandoned() ? -1 : inner_->flush(); }
    off_t size() override { return inner_->size(); }
    time_t mtime() override { return inner_->mtime(); }
    int error() override { return abandoned() ? ECANCELED : inner_->error(); }
    const char* strerror() override { return abandoned() ? "output abandoned" : inner_->strerror(); }

private:
    bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }
    IOHandle* inner_;
    std::atomic<bool> abandoned_{false};
};

// Opens the BAM stream of an output on `bam` (constructed by the caller):
// writes the header when asked, and with an index makes the empty index and
// its whole-file builder starting after the header.
void openBamOutput(BAMImpl* bam, bam1_header_t* header, int withHeader, int buildIndex, int level,
                   const std::string& indexPath, BAMIndex*& index, BAMIndexHelper*& helper)
{
    // "w" for the default level, else "w0" to "w9".
    char mode[16];
    if (level < 0)
        snprintf(mode, sizeof(mode), "w");
    else
        snprintf(mode, sizeof(mode), "w%d", level);
    if (bam->open(mode) < 0)
        throw RuntimeError(format_error("Failed to open %s: %s", bam->path.c_str(), bam->errorText()));
    // Without a header the stream is opened bare and no index is made, whatever buildIndex says.
    if (!withHeader || !header) return;
    // The header is set only for writeHeader and cleared right after, so the stream holds the
    // caller's header just while it is written.
    bam->setHeader(header);
    int rc = bam->writeHeader();
    bam->setHeader(nullptr);
    if (rc < 0) throw RuntimeError(format_error("Failed to write to %s: %s", bam->path.c_str(), bam->errorText()));
    if (!buildIndex) return;
    if (!checkIndexContigLengths(header))
        throw RuntimeError(format_error("Failed to create bam index, contig length out of range"));
    // An index left by an earlier run must not outlive an output that fails
    // before its own index is saved.
    if (unlink(indexPath.c_str()) < 0 && errno != ENOENT)
        throw RuntimeError(
            format_error("Failed to remove old index file %s: %s", indexPath.c_str(), std::strerror(errno)));
    // Held by unique_ptr so the index is freed if the helper constructor throws; the helper starts
    // at bam->tell(), the virtual offset just after the header.
    std::unique_ptr<BAMIndex> idx(new BAMIndex(indexPath.c_str(), 1, 0, header->n_targets));
    helper = new BAMIndexHelper(idx.get(), uint64_t(bam->tell()));
    // Ownership of both passes to the caller's references only once both exist.
    index = idx.release();
}

// Completes the index of a finished output and saves it.
void saveIndex(BAMIndex*& index, BAMIndexHelper*& helper)
{
    // The helper is finalized and deleted before the index is flushed, so the saved index holds
    // everything the helper added; nulling both makes a second call do nothing.
    if (helper) {
        helper->finalize();
        delete helper;
        helper = nullptr;
    }
    if (index) {
        std::unique_ptr<BAMIndex> idx(index);
        index = nullptr;
        idx->flush();
    }
}

// Drops the index of an output given up; nothing is saved.
void dropIndex(BAMIndex*& index, BAMIndexHelper*& helper)
{
    // The helper goes first because it was built on the index; both pointers are nulled so a later
    // saveIndex or dropIndex is a no-op.
    delete helper;
    helper = nullptr;
    delete index;
    index = nullptr;
}

// The settings common to both CRAM writers, the options they take checked.
CRAMWriterConfig cramConfig(const std::string& path, FAHandle* reference, const WriterOptions& options)
{
    // The options are copied whole, then bases_per_container and output_index_file are erased from
    // the copy; the index file name moves into indexPath.
    CRAMWriterConfig c;
    c.path = path;
    c.reference = reference;
    c.options = options;
    c.level = readLevel(path, options);
    checkIndexFileOption(path, options);
    c.options.erase("bases_per_container");
    if (const std::string* v = findOption(options, "output_index_file")) c.indexPath = *v;
    c.options.erase("output_index_file");
    return c;
}

void checkFormat(const std::string& path, const std::string& format)
{
    // Case-insensitive: "BAM" and "Cram" pass, anything else is rejected before a writer is built.
    if (!equalsNoCase(format, "bam") && !equalsNoCase(format, "cram"))
        throw InvalidArgument(
            format_error("%s: Unknown output format '%s', expected bam or cram", path.c_str(), format.c_str()));
}

} // namespace

// Records copied as stored: the inputs, and the run being copied.
struct BAMWriter::CopyRun {
    // A source's file is opened lazily on first use; opened records that the attempt was made, so
    // a file that failed to open is not tried again.
    struct Source {
        std::string path;
        int fd = -1;
        bool opened = false;
    };
    std::vector<Source> sources;
    bool active = false;
    // Index into sources of the run in progress; meaningful only while active.
    int input = -1;
    // Input virtual offsets: up to where the run is written, and where it
    // ends.
    uint64_t written = 0;
    uint64_t end = 0;
    // The run's bytes from `written` on, as its records give them (from
    // pendingStart), and its records not yet placed in the output (with
    // input offsets).
    std::vector<uint8_t> pending;
    size_t pendingStart = 0;
    std::deque<IndexEntry> entries;
    // One BGZF block worth of space, reused for every block read.
    std::unique_ptr<uint8_t[]> block{new uint8_t[BGZFHandle::kBlockSize]};

    ~CopyRun()
    {
        for (Source& s : sources)
            if (s.fd >= 0) ::close(s.fd);
    }
    // Drops the run but keeps the sources and their open descriptors.
    void clear()
    {
        active = false;
        pending.clear();
        pendingStart = 0;
        entries.clear();
    }
    // Serialized bytes not yet written or copied; pendingStart marks what has been consumed from
    // the front.
    size_t pendingSize() const { return pending.size() - pendingStart; }
    // The descriptor of a source that can be copied from, else -1.
    int sourceFile(int i)
    {
        if (i < 0 || size_t(i) >= sources.size()) return -1;
        Source& s = sources[size_t(i)];
        // Opened read-only once; anything that is not a regular file is closed and treated as
        // uncopyable, making copyRecord return 0 for it.
        if (!s.opened) {
            s.opened = true;
            if (!s.path.empty()) {
                int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
                struct stat st;
                if (fd >= 0 && (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))) {
                    ::close(fd);
                    fd = -1;
                }
                s.fd = fd;
            }
        }
        return s.fd;
    }
    // Reads the block at `address` of the run's input into `block`, whole or
    // (not whole) its header, first deflate byte and trailer only.  Its
    // size, or -1 (errno set, 0 for a bad block).
    int readBlock(uint64_t address, bool whole)
    {
        // kHead covers the BGZF header plus the first deflate byte, enough to size the block and
        // to tell a stored block from a compressed one.
        const int fd = sources[size_t(input)].fd;
        constexpr int kHead = BGZFHandle::kHeaderSize + 1;
        if (!readFully(fd, block.get(), kHead, address)) return -1;
        const int size = BGZFHandle::blockSize(block.get(), kHead);
        // A block too small to hold header, a byte and trailer is corrupt; errno 0 makes runFailed
        // use its own message.
        if (size < kHead + BGZFHandle::kTrailerSize) {
            errno = 0;
            return -1;
        }
        // For a partial read only the last 4 bytes, the ISIZE of the trailer, are fetched after
        // the head.
        const int from = whole ? kHead : size - 4;
        if (!readFully(fd, block.get() + from, size_t(size - from), address + uint64_t(from))) return -1;
        return size;
    }
    static bool readFully(int fd, uint8_t* p, size_t n, uint64_t at)
    {
        while (n > 0) {
            // pread at explicit offsets leaves no shared file position, so several runs can read
            // the same source; end of file reports failure with errno 0.
            ssize_t r = pread(fd, p, n, off_t(at));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                if (r == 0) errno = 0;
                return false;
            }
            p += r;
            n -= size_t(r);
            at += uint64_t(r);
        }
        return true;
    }
    // Appends the record as BAM stores it.
    void append(const bam1_t* b)
    {
        const bam1_core_t& c = b->core;
        // The 36 bytes before data: block_size (data_len + 32, not counting itself) and the 32
        // core bytes; e.g. the fourth word packs bin << 16 | mapq << 8 | l_qname.
        const uint32_t words[9] = {uint32_t(b->data_len + 32),
                                   uint32_t(c.tid),
                                   uint32_t(c.pos),
                                   uint32_t(c.bin) << 16 | uint32_t(c.mapq) << 8 | c.l_qname,
                                   uint32_t(c.flag) << 16 | c.n_cigar,
                                   uint32_t(c.l_qseq),
                                   uint32_t(c.mtid),
                                   uint32_t(c.mpos),
                                   uint32_t(c.isize)};
        // Consumed bytes are erased only once they exceed a block size, so compaction costs are
        // spread over many appends.
        if (pendingStart > size_t(BGZFHandle::kBlockSize)) {
            pending.erase(pending.begin(), pending.begin() + ptrdiff_t(pendingStart));
            pendingStart = 0;
        }
        const size_t at = pending.size();
        pending.resize(at + 36 + size_t(b->data_len));
        uint8_t* p = pending.data() + at;
        // Each word is stored little-endian byte by byte, independent of host order.
        for (uint32_t w : words) {
            p[0] = uint8_t(w);
            p[1] = uint8_t(w >> 8);
            p[2] = uint8_t(w >> 16);
            p[3] = uint8_t(w >> 24);
            p += 4;
        }
        // data already has the BAM layout of name, cigar, sequence, qualities and aux, so it
        // follows the core unchanged.
        std::memcpy(p, b->data, size_t(b->data_len));
    }
};

// ---- ReadWriter -------------------------------------------------------------

ReadWriter::ReadWriter(const std::string& p, const WriterOptions& opts) : path(p), options(opts)
{
    // Options are checked at construction so a bad level or index option fails before any file is
    // opened.
    level = readLevel(path, options);
    checkIndexFileOption(path, options);
}

ReadWriter::~ReadWriter() { delete data; }

// The base class only remembers whether an index was requested.
void ReadWriter::open(const char* /*file*/, bam1_header_t* /*header*/, int /*withHeader*/, int build)
{
    buildIndex = build;
}

// ---- BAMWriter --------------------------------------------------------------

BAMWriter::BAMWriter(const std::string& p, const WriterOptions& opts) : ReadWriter(p, opts)
{
    // async_pool_mem is parsed now and later handed to the stream through asyncPoolMemory.
    asyncPoolMem = readAsyncPoolMem(path, options);
}

BAMWriter::~BAMWriter() { release(); }

void BAMWriter::release()
{
    // Called from open and the destructor; any stream still present was not finished, so its file
    // is abandoned before the stream is deleted.
    dropIndex(index, indexHelper);
    // A stream still here was not finished: it must not get its end-of-file
    // block on the way out.
    if (bam && streamFile) static_cast<AbandonableFile*>(streamFile)->abandon();
    delete bam;
    bam = nullptr;
    streamFile = nullptr;
}

void BAMWriter::open(const char* name, bam1_header_t* hdr, int wh, int bi)
{
    // A stream left open by a failed finish is dropped unfinished.
    release();
    if (run) run->clear();
    withHeader = wh;
    buildIndex = bi;
    header = hdr;
    // A null name writes to the writer's own path.
    file = name ? name : path;
    lastError = 0;
    lastErrorText.clear();
    if (withHeader && !header)
        throw InvalidArgument(format_error("%s: No header given for output %s", path.c_str(), file.c_str()));
    // The output_index_file option overrides the default only when a header is written and an
    // index requested, the only case openBamOutput builds an index.
    std::string indexPath = file + ".bai";
    if (withHeader && buildIndex) {
        if (const std::string* v = findOption(options, "output_index_file")) indexPath = *v;
    }
    IOHandle* inner = nullptr;
    if (file == "-") {
        // Standard output is duplicated, so closing the stream closes the copy and leaves
        // descriptor 1 open.
        int fd = ::dup(1);
        if (fd >= 0) inner = new POSIXIOHandle(fd, 1);
    } else {
        inner = IOHandle::open(file.c_str(), "w");
    }
    if (!inner) throw RuntimeError(format_error("Failed to open %s: %s", file.c_str(), std::strerror(errno)));
    streamFile = new AbandonableFile(inner);
    BAMImpl* impl = new BAMImpl(streamFile, file.c_str());
    bam = impl;
    // Index batch, part builder and async entries from a previous output are discarded before the
    // new stream starts.
    indexData.entries.clear();
    delete indexData.builder;
    indexData.builder = nullptr;
    asyncBIData.clear();
    // The new stream compresses synchronously until setAsync() is called for
    // it; entries must then carry file offsets.
    asyncPool = nullptr;
    openBamOutput(impl, header, withHeader, buildIndex, level, indexPath, index, indexHelper);
}

int BAMWriter::write(bam1_t* b)
{
    if (!bam) {
        lastError = EBADF;
        lastErrorText = "no open output";
        return -1;
    }
    // A copy run in progress is closed first, so the output keeps the order in which records were
    // handed in.
    if (run && run->active && endRun() < 0) return -1;
    // data_len + 36 is the record's encoded size: block_size, 32 core bytes and data.
    static_cast<BAMImpl*>(bam)->reserve(b->data_len + 36);
    if (buildIndex) {
        int32_t end;
        // Same end rule as bam1_end: the cached end when set, pos + 1 with no cigar, else the
        // cigar's reference end.
        if (b->cachedEnd != 0)
            end = b->cachedEnd;
        else if (b->core.n_cigar == 0)
            end = b->core.pos + 1;
        else
            end = bam1_calc_end(b, bam1_cigar(b));
        // The entry is taken before the record is written, so its offset is where the record
        // begins.
        addIndexEntry(b->core.tid, b->core.pos, end, b->core.flag);
    }
    if (bam->write(b) >= 0) return 0;
    lastError = bam->errorCode();
    lastErrorText = bam->errorText();
    return -1;
}

// With a pool the stream's offset is still inside its pending uncompressed data, so the entry
// waits in asyncBIData until resolveAsyncEntries maps it to a file offset; without one,
// bam->tell() is already a file offset.
void BAMWriter::addIndexEntry(int32_t tid, int32_t beg, int32_t end, int32_t flag)
{
    if (asyncPool) {
        BGZFHandle* s = static_cast<BAMImpl*>(bam)->getStream();
        asyncBIData.push_back(IndexEntry{tid, beg, end, flag, s->voffset()});
        return;
    }
    indexData.entries.push_back(IndexEntry{tid, beg, end, flag, bam->tell()});
    if (indexData.entries.size() >= kIndexBatch) flushIndexEntries(-1);
}

void BAMWriter::flushIndexEntries(int64_t end)
{
    // The whole-file helper is fed when one exists; a headerless part gets a builder made lazily
    // from its first entry, with the linear base rounded down to a 16384-base window, e.g. beg
    // 20000 gives 16384.
    if (!buildIndex) return;
    BAMIndexHelper* target = indexHelper ? indexHelper : indexData.builder;
    if (!target) {
        if (indexData.entries.empty()) return;
        const IndexEntry& first = indexData.entries.front();
        int32_t linearBase = first.tid >= 0 && first.beg >= 0 ? (first.beg & ~0x3fff) : 0;
        indexData.builder = new BAMIndexHelper(first.tid, linearBase);
        target = indexData.builder;
    }
    for (const IndexEntry& e : indexData.entries) {
        // A -2 from bi_add aborts with an exception; entries are fed in the order they were
        // queued.
        if (target->bi_add(e.tid, uint32_t(e.beg), uint32_t(e.end), uint16_t(e.flag), uint64_t(e.voffset), nullptr) ==
            -2)
            throw RuntimeError(format_error("Failed to add read to bam index"));
    }
    indexData.entries.clear();
    // Only a part builder is finished here at the output's end offset; the whole-file helper is
    // finished by doneBam.
    if (end > 0 && target != indexHelper) target->finish(uint64_t(end), 1);
}

// Stream callback: ivoff is a stream-internal offset already written, fvoff its file offset.
// Queued entries up to ivoff are shifted by fvoff - ivoff in modular arithmetic; e.g. ivoff
// 0x50000, fvoff 0x120000 moves entry 0x40010 to 0x110010.
void BAMWriter::resolveAsyncEntries(void* w, uint64_t ivoff, uint64_t fvoff)
{
    BAMWriter* self = static_cast<BAMWriter*>(w);
    if (!self->buildIndex) return;
    auto& q = self->asyncBIData;
    // Entries are queued in write order, so the first one beyond ivoff ends the scan.
    while (!q.empty() && uint64_t(q.front().voffset) <= ivoff) {
        IndexEntry e = q.front();
        q.pop_front();
        e.voffset = int64_t(uint64_t(e.voffset) - ivoff + fvoff);
        self->indexData.entries.push_back(e);
    }
    if (self->indexData.entries.size() >= kIndexBatch) self->flushIndexEntries(-1);
}

// Returns 0 when flag is set, otherwise the configured async_pool_mem bytes.
int64_t BAMWriter::asyncPoolMemory(void* w, int flag)
{
    if (flag) return 0;
    return static_cast<BAMWriter*>(w)->asyncPoolMem;
}

void BAMWriter::setAsync(thread_coop* pool)
{
    // open resets asyncPool to null, so this must be called again after each open; with no stream
    // only the pointer is kept.
    if (bam) bam->setAsync(pool, &BAMWriter::resolveAsyncEntries, this, &BAMWriter::asyncPoolMemory);
    asyncPool = pool;
}

// ---- copying records as stored -----------------------------------------------

void BAMWriter::setCopySources(const std::vector<std::string>& paths)
{
    // A new CopyRun replaces any earlier one; copyRecord's input argument indexes this paths list.
    run.reset(new CopyRun);
    run->sources.resize(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) run->sources[i].path = paths[i];
}

int BAMWriter::runFailed(const char* what)
{
    const std::string& input = run->sources[size_t(run->input)].path;
    // A zero errno stands for a data mismatch: EIO is reported with the caller's text instead of
    // strerror.
    lastError = errno != 0 ? errno : EIO;
    lastErrorText =
        format_error("cannot copy records from %s: %s", input.c_str(), errno != 0 ? std::strerror(errno) : what);
    run->clear();
    return -1;
}

int BAMWriter::streamFailed()
{
    BGZFHandle* stream = static_cast<BAMImpl*>(bam)->getStream();
    lastError = EIO;
    lastErrorText = stream->strerror();
    run->clear();
    return -1;
}

// The entry's voffset is used as given; in async mode it still joins asyncBIData like any other
// entry.
void BAMWriter::addIndexEntryAt(const IndexEntry& e)
{
    if (asyncPool) {
        asyncBIData.push_back(e);
        return;
    }
    indexData.entries.push_back(e);
    if (indexData.entries.size() >= kIndexBatch) flushIndexEntries(-1);
}

int BAMWriter::writeRunBytes(uint64_t address, int from, int to)
{
    // Re-encodes bytes [from, to) of the input block at address from pending through the stream;
    // before each run record starting there, the bytes up to its start are written so the entry
    // gets the stream's offset at that point.
    CopyRun& r = *run;
    BGZFHandle* stream = static_cast<BAMImpl*>(bam)->getStream();
    auto& q = r.entries;
    auto put = [&](int a, int b) {
        const uint8_t* p = r.pending.data() + r.pendingStart + size_t(a - from);
        return b <= a || stream->write(p, size_t(b - a)) == b - a;
    };
    int at = from;
    // Takes entries of earlier input blocks, and those of this block whose in-block offset is at
    // or before to.
    while (!q.empty() && (uint64_t(q.front().voffset) >> 16) <= address &&
           ((uint64_t(q.front().voffset) >> 16) < address || int(q.front().voffset & 0xffff) <= to)) {
        const IndexEntry e = q.front();
        // An entry from an earlier block starts at the current position; otherwise at its in-block
        // offset, never moving backwards.
        const int next = (uint64_t(e.voffset) >> 16) < address ? at : std::max(at, int(e.voffset & 0xffff));
        if (!put(at, next)) return streamFailed();
        at = next;
        q.pop_front();
        if (buildIndex) addIndexEntry(e.tid, e.beg, e.end, e.flag);
    }
    if (!put(at, to)) return streamFailed();
    // pending is consumed by exactly the bytes of [from, to), matching the input block's
    // uncompressed content.
    r.pendingStart += size_t(to - from);
    return 0;
}

int BAMWriter::advanceRun()
{
    CopyRun& r = *run;
    BGZFHandle* stream = static_cast<BAMImpl*>(bam)->getStream();
    // Only blocks the run has left entirely are handled; the last, partial block waits for endRun
    // or for the run to grow.
    while ((r.written >> 16) < (r.end >> 16)) {
        // The block holding r.written lies in the run up to its end: copied
        // as it is when the run covers it whole, else its part of the run
        // goes through the stream.
        const uint64_t address = r.written >> 16;
        const int from = int(r.written & 0xffff);
        // The whole block is read only when the run starts at its first byte, the one case where
        // it may be copied raw.
        const int size = r.readBlock(address, from == 0);
        if (size < 0) return runFailed("invalid BGZF block");
        const uint8_t* blk = r.block.get();
        const uint32_t isize = uint32_t(blk[size - 4]) | uint32_t(blk[size - 3]) << 8 | uint32_t(blk[size - 2]) << 16 |
                               uint32_t(blk[size - 1]) << 24;
        // ISIZE must fit a block, the run's start must lie inside it, and pending must hold the
        // bytes it covers, else the record bytes and input blocks disagree.
        if (isize > uint32_t(BGZFHandle::kBlockSize) || int(isize) < from ||
            r.pendingSize() < size_t(int(isize) - from)) {
            errno = 0;
            return runFailed("the records do not match the input's blocks");
        }
        // A compressed block covered from byte 0 is appended unchanged; appendBlock returns its
        // output virtual offset, and run entries of this block keep their in-block offsets on top
        // of it.
        if (from == 0 && isize > 0 && !BGZFHandle::isStored(blk, size)) {
            const int64_t at = stream->appendBlock(blk, size, int(isize));
            if (at < 0) return streamFailed();
            auto& q = r.entries;
            while (!q.empty() && (uint64_t(q.front().voffset) >> 16) <= address) {
                IndexEntry e = q.front();
                q.pop_front();
                // An entry from an earlier input block is placed at the copied block's start.
                e.voffset = at + ((uint64_t(e.voffset) >> 16) == address ? (e.voffset & 0xffff) : 0);
                if (buildIndex) addIndexEntryAt(e);
            }
            r.pendingStart += isize;
        } else if (writeRunBytes(address, from, int(isize)) < 0) {
            return -1;
        }
        // Moves to the next input block's start; e.g. address 1000, size 300 gives written = 1300
        // << 16.
        r.written = (address + uint64_t(size)) << 16;
    }
    return 0;
}

// After whole blocks, the rest [from, to) lies in the end's block and must match pending exactly;
// entries left over also mean a mismatch.
int BAMWriter::endRun()
{
    CopyRun& r = *run;
    if (!r.active) return 0;
    if (advanceRun() < 0) return -1;
    const int from = int(r.written & 0xffff), to = int(r.end & 0xffff);
    if (to < from || r.pendingSize() != size_t(to - from)) {
        errno = 0;
        return runFailed("the records do not match the input's blocks");
    }
    if (writeRunBytes(r.written >> 16, from, to) < 0) return -1;
    if (!r.entries.empty()) {
        errno = 0;
        return runFailed("the records do not match the input's blocks");
    }
    r.clear();
    return 0;
}

// Returns 0 when the record cannot be copied (no sources, empty or negative range, source not a
// readable regular file) so the caller encodes it instead; 1 when it joined a run; -1 on failure.
int BAMWriter::copyRecord(int input, int64_t begin, int64_t end, const bam1_t* record, int32_t refEnd)
{
    if (!bam) {
        lastError = EBADF;
        lastErrorText = "no open output";
        return -1;
    }
    if (!run || begin < 0 || end <= begin || run->sourceFile(input) < 0) return 0;
    CopyRun& r = *run;
    // A run only grows with records from the same input that start exactly where the previous one
    // ended; anything else ends it first.
    if (r.active && (r.input != input || r.end != uint64_t(begin)) && endRun() < 0) return -1;
    if (!r.active) {
        r.active = true;
        r.input = input;
        r.written = r.end = uint64_t(begin);
    }
    const bam1_core_t& c = record->core;
    // The entry keeps the record's input offset until its position in the output is known.
    r.entries.push_back(IndexEntry{c.tid, c.pos, refEnd, c.flag, begin});
    r.append(record);
    r.end = uint64_t(end);
    // Blocks the run has moved past are written at once, so pending stays around one block.
    if ((r.written >> 16) < (r.end >> 16) && advanceRun() < 0) return -1;
    return 1;
}

int BAMWriter::doneBam()
{
    if (!bam) {
        lastError = EBADF;
        lastErrorText = "no open output";
        return -1;
    }
    // Any copy run is written out before the stream is flushed and closed.
    if (run && endRun() < 0) return -1;
    int64_t end = 0;
    // end is taken after the flush and before close adds the end-of-file block, so it is the
    // offset just past the last record.
    if (bam->flush() < 0 || (end = bam->tell()) < 0 || bam->close() < 0) {
        lastError = bam->errorCode();
        lastErrorText = bam->errorText();
        return -1;
    }
    delete bam;
    bam = nullptr;
    streamFile = nullptr;
    // Closing the stream must have resolved every async entry; one left would have no file offset.
    assert(asyncBIData.empty() && "asyncBIData.empty()");
    if (!asyncBIData.empty())
        throw RuntimeError(
            format_error("Failed to write to %s: %s", file.c_str(), "index entries without file offsets"));
    flushIndexEntries(end);
    if (!buildIndex) return 0;
    if (withHeader) {
        if (indexHelper) {
            mergeIndexData(indexHelper, &indexData, 0);
            // The whole-file index ends at the address just past the 28-byte end-of-file block
            // that close wrote.
            indexHelper->finish(uint64_t(((end >> 16) + kEofSize) << 16), 0);
        }
        saveIndex(index, indexHelper);
        return 0;
    }
    // A headerless part hands its leftover entries and builder to `data`, which
    // ParallelBAMWriter::merge shifts into place; ~ReadWriter deletes it.
    BAMIndexData* d = new BAMIndexData;
    d->entries.swap(indexData.entries);
    d->builder = indexData.builder;
    indexData.builder = nullptr;
    delete data;
    data = d;
    return 0;
}

// ---- AsyncWriteHelper -------------------------------------------------------

namespace {

template <class T>
class BlockingQueue {
public:
    // A null push closes the queue; non-null items pushed afterwards are still queued and handed
    // out.
    explicit BlockingQueue(uint32_t cap = 2147483647u) : capacity(cap) {}
    // A null item closes the queue.
    void push(T* item)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!item) {
            closed = true;
            notEmpty.notify_all();
            return;
        }
        // Blocks while the queue is at capacity.
        notFull.wait(lock, [&] { return queue.size() < capacity; });
        queue.push_back(item);
        notEmpty.notify_one();
    }
    // Null once closed and empty.
    T* pop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits for an item or for closing; queued items are returned before null signals the end.
        notEmpty.wait(lock, [&] { return !queue.empty() || closed; });
        if (queue.empty()) return nullptr;
        T* item = queue.front();
        queue.pop_front();
        notFull.notify_one();
        return item;
    }
    bool isClosed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }

private:
    std::deque<T*> queue;
    std::mutex mutex;
    std::condition_variable notFull;
    std::condition_variable notEmpty;
    uint32_t capacity;
    bool closed = false;
};

} // namespace

// The writer thread of a parallel output: buffers are filled by the merging
// thread and written strictly in the order they were filled.
class AsyncWriteHelper {
public:
    // 16 buffers of 256 KiB, so at most 4194304 bytes wait for the writer thread.
    static constexpr int kBuffers = 16;
    static constexpr int kCapacity = 262144;

    // count is the bytes to write; the writer thread sets written and error, and written != count
    // marks a failed write not yet reported.
    struct Buffer {
        std::unique_ptr<uint8_t[]> bytes{new uint8_t[kCapacity]};
        int32_t capacity = kCapacity;
        int32_t count = 0;
        int32_t written = 0;
        int32_t error = 0;
    };

    // Every buffer starts in the free queue, and the thread starts at once.
    AsyncWriteHelper(int fd, const std::string& p) : out(fd), path(p), pool(nullptr)
    {
        for (int i = 0; i < kBuffers; ++i) {
            buffers.emplace_back(new Buffer);
            freeBuffers.push(buffers.back().get());
        }
        pool.start([this] { writeLoop(); });
    }
    ~AsyncWriteHelper() { stopThread(); }

    Buffer* takeFreeBuffer();
    void queue(Buffer* b) { filledBuffers.push(b); }

    // Writes everything queued, stops the thread and reports a failed write.
    void close();

private:
    // Closing the filled queue lets writeLoop drain it and end; the free queue is closed
    // afterwards so a caller finding no buffer gets null instead of waiting forever.
    void stopThread()
    {
        if (stopped) return;
        stopped = true;
        filledBuffers.push(nullptr);
        pool.stop();
        freeBuffers.push(nullptr);
    }
    // A buffer returns to the free queue even after a failed write; the failure is raised when the
    // buffer is next taken or at close.
    void writeLoop()
    {
        while (Buffer* b = filledBuffers.pop()) {
            size_t w = writeAll(out, b->bytes.get(), size_t(b->count));
            b->written = int32_t(w);
            b->error = w < size_t(b->count) ? errno : 0;
            freeBuffers.push(b);
        }
    }

    int out;
    std::string path;
    BlockingQueue<Buffer> freeBuffers;
    BlockingQueue<Buffer> filledBuffers;
    std::vector<std::unique_ptr<Buffer>> buffers;
    thread_coop pool;
    bool stopped = false;
};

AsyncWriteHelper::Buffer* AsyncWriteHelper::takeFreeBuffer()
{
    Buffer* b = freeBuffers.pop();
    if (!b) throw RuntimeError(format_error("Failed to write to file %s, %s", path.c_str(), "writer stopped"));
    // written is reset to count before throwing so the same failure is reported once, and the
    // buffer goes back to the pool.
    if (b->written != b->count) {
        std::string text = std::strerror(b->error ? b->error : EIO);
        b->written = b->count; // reported once
        freeBuffers.push(b);
        throw RuntimeError(format_error("Failed to write to file %s, %s", path.c_str(), text.c_str()));
    }
    return b;
}

void AsyncWriteHelper::close()
{
    stopThread();
    // After the thread stops, every buffer is checked; only the first unreported failure is
    // thrown.
    for (auto& b : buffers) {
        if (b->written != b->count) {
            std::string text = std::strerror(b->error ? b->error : EIO);
            b->written = b->count;
            throw RuntimeError(format_error("Failed to write to file %s, %s", path.c_str(), text.c_str()));
        }
    }
}

// ---- ParallelReadWriter -------------------------------------------------------

ParallelReadWriter::Result::~Result() { delete data; }

ParallelReadWriter::ParallelReadWriter(const std::string& p, const WriterOptions& opts) : path(p), options(opts)
{
    level = readLevel(path, options);
    checkIndexFileOption(path, options);
}

void ParallelReadWriter::stageFiles(const std::string* indexName)
{
    discardFiles();
    // "-" stages nothing; an index file is staged only when a name is given.
    try {
        if (path != "-") written = stageOutput(path, OutputStreaming::Streams, "");
        if (indexName != nullptr && !indexName->empty())
            indexWritten = stageOutput(*indexName, OutputStreaming::Refused, "");
    } catch (const Exception&) {
        // errno is saved before discardFiles can change it; an empty written means the data file
        // failed, else the index did.
        const int err = errno;
        const std::string& what = written.empty() ? path : *indexName;
        discardFiles();
        throw RuntimeError(format_error("Failed to open file %s, %s", what.c_str(), std::strerror(err)));
    }
}

bool ParallelReadWriter::streamsInPlace() const { return path == "-" || written == path; }

void ParallelReadWriter::completeFiles()
{
    // The index is completed before the data file; exchange empties each name so a repeated call
    // does nothing.
    if (!indexWritten.empty()) completeOutput(std::exchange(indexWritten, std::string()), "");
    if (!written.empty()) completeOutput(std::exchange(written, std::string()), "");
}

void ParallelReadWriter::discardFiles()
{
    if (!indexWritten.empty()) discardOutput(std::exchange(indexWritten, std::string()));
    if (!written.empty()) discardOutput(std::exchange(written, std::string()));
}

ParallelBAMWriter::ParallelBAMWriter(const std::string& p, const WriterOptions& opts) : ParallelReadWriter(p, opts)
{
    // Parsed only to reject a bad value early; the value is not kept here.
    readAsyncPoolMem(path, options); // checked here, used by the part writers
}

ParallelBAMWriter::~ParallelBAMWriter()
{
    // A failed output is only abandoned; otherwise finish runs and its exceptions are swallowed,
    // since finish abandons the output itself on error.
    if (failed) {
        abandon();
        return;
    }
    try {
        finish();
    } catch (...) {
        // finish() has already left the output incomplete.
    }
}

void ParallelBAMWriter::abandon()
{
    failed = true;
    // The writer is deleted before out is closed, so its thread has stopped using the descriptor.
    if (writer) {
        delete writer; // writes what was queued and joins the thread
        writer = nullptr;
    }
    if (out >= 0) {
        ::close(out);
        out = -1;
    }
    dropIndex(index, indexHelper);
    discardFiles();
}

void ParallelBAMWriter::open(bam1_header_t* header)
{
    try {
        if (out >= 0 || writer) throw RuntimeError(format_error("%s: Output is already open", path.c_str()));
        failed = false;
        offset = 0;
        const std::string* indexOption = findOption(options, "output_index_file");
        stageFiles(indexOption);
        // A device, pipe or standard output gets the data only.
        const bool indexed = !streamsInPlace() || indexOption != nullptr;
        const std::string indexPath = indexOption != nullptr ? indexWritten : written + ".bai";
        // The header blocks and the end-of-file marker, built in memory, never
        // in a file beside the output.
        std::string bytes;
        {
            // The header is encoded into a string; close appends the end-of-file block, which is
            // checked and split off below.
            std::unique_ptr<BAMImpl> bam(new BAMImpl(new StringWriteHandle(&bytes), path.c_str()));
            openBamOutput(bam.get(), header, 1, indexed ? 1 : 0, level, indexPath, index, indexHelper);
            if (bam->close() < 0)
                throw RuntimeError(format_error("Failed to write to %s: %s", path.c_str(), bam->errorText()));
        }
        if (bytes.size() < size_t(kEofSize) ||
            memcmp(bytes.data() + bytes.size() - kEofSize, BGZFHandle::kEOFBlock, kEofSize) != 0)
            throw RuntimeError(format_error("Failed to write to %s: %s", path.c_str(), "incomplete header blocks"));
        // offset is the file byte offset where the next part's bytes land; the marker is kept for
        // finish.
        offset = int64_t(bytes.size()) - kEofSize;
        memcpy(eofMarker, bytes.data() + offset, kEofSize);
        // "-" goes to a duplicate of standard output, otherwise to the staged file.
        int fd = path == "-" ? ::dup(1) : ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) throw RuntimeError(format_error("Failed to open file %s, %s", path.c_str(), std::strerror(errno)));
        out = fd;
        if (writeAll(out, reinterpret_cast<const uint8_t*>(bytes.data()), size_t(offset)) != size_t(offset))
            throw RuntimeError(format_error("Failed to write to file %s, %s", path.c_str(), std::strerror(errno)));
        writer = new AsyncWriteHelper(out, path);
    } catch (...) {
        abandon();
        throw;
    }
}

void ParallelBAMWriter::merge(std::unique_ptr<Result> result)
{
    try {
        if (!writer) throw RuntimeError(format_error("%s: Output is not open", path.c_str()));
        // The part must end with the end-of-file block; its other bytes are appended whole at
        // offset.
        const char* name = result->file.c_str();
        int fd = ::open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw RuntimeError(format_error("Failed to open file %s: %s", name, std::strerror(errno)));
        // Closes the descriptor on every exit, including exceptions.
        std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
        struct stat st;
        if (fstat(fd, &st) < 0)
            throw RuntimeError(format_error("Failed to get stat for file %s: %s", name, std::strerror(errno)));
        if (st.st_size < kEofSize) throw RuntimeError(format_error("Corrupted file %s", name));
        int64_t payload = int64_t(st.st_size) - kEofSize;
        // A part that does not end with the end-of-file marker was cut short.
        uint8_t tail[kEofSize];
        if (pread(fd, tail, kEofSize, off_t(payload)) != kEofSize || memcmp(tail, BGZFHandle::kEOFBlock, kEofSize) != 0)
            throw RuntimeError(format_error("Corrupted file %s", name));
        // The part's index data is shifted by offset << 16, its byte offset turned into a
        // virtual-offset block address; null data is accepted only for an empty part.
        if (indexHelper) {
            BAMIndexData* d = dynamic_cast<BAMIndexData*>(result->data);
            // Records without index data would be missing from the index.
            if (!d && payload > 0)
                throw RuntimeError(format_error("%s: Part file %s comes without its index data", path.c_str(), name));
            mergeIndexData(indexHelper, d, offset << 16);
        }
        int64_t pos = 0;
        while (pos < payload) {
            AsyncWriteHelper::Buffer* b = writer->takeFreeBuffer();
            int32_t want = int32_t(std::min<int64_t>(payload - pos, b->capacity));
            int32_t got = 0;
            while (got < want) {
                ssize_t r = pread(fd, b->bytes.get() + got, size_t(want - got), off_t(pos + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    // The buffer is queued empty so it returns to the free pool before the error
                    // is thrown.
                    b->count = b->written = 0;
                    writer->queue(b);
                    if (r < 0)
                        throw RuntimeError(format_error("Failed to read file %s: %s", name, std::strerror(errno)));
                    throw RuntimeError(format_error("Failed to read file %s, corrupted/truncated file at offset %ld",
                                                    name, long(pos + got)));
                }
                got += int32_t(r);
            }
            b->count = got;
            b->written = 0;
            b->error = 0;
            pos += got;
            writer->queue(b);
        }
        // offset grows by the payload only after all its bytes are queued; the part file is
        // removed only then.
        offset += payload;
        closer.reset();
        unlink(name);
    } catch (...) {
        // Any failure marks the output, so finish and the destructor abandon it instead of
        // completing it.
        failed = true;
        throw;
    }
}

void ParallelBAMWriter::finish()
{
    // Once failed, the output is discarded and finish always throws.
    if (failed) {
        abandon();
        throw RuntimeError(format_error("%s: Output is incomplete after an earlier error", path.c_str()));
    }
    try {
        doFinish();
    } catch (...) {
        abandon();
        throw;
    }
}

void ParallelBAMWriter::doFinish()
{
    if (writer) {
        // Waits for all queued bytes and reports a failed write before the end-of-file block is
        // added.
        writer->close();
        delete writer;
        writer = nullptr;
    }
    if (out >= 0) {
        // The index ends at offset << 16, the address where the end-of-file block now goes.
        if (indexHelper) indexHelper->finish(uint64_t(offset) << 16, 0);
        if (writeAll(out, eofMarker, kEofSize) != size_t(kEofSize))
            throw RuntimeError(format_error("Failed to write to file %s, %s", path.c_str(), std::strerror(errno)));
        int fd = out;
        // out is cleared before close, so abandon after a failed close does not close it again.
        out = -1;
        if (::close(fd) < 0)
            throw RuntimeError(format_error("Failed to close file %s: %s", path.c_str(), std::strerror(errno)));
    }
    saveIndex(index, indexHelper);
    completeFiles();
}

// ---- factories ----------------------------------------------------------------

ReadWriter* createReadWriter(const std::string& path, FAHandle* reference, const WriterOptions& options,
                             const std::string& format)
{
    checkFormat(path, format);
    if (equalsNoCase(format, "bam")) return new BAMWriter(path, options);
    CRAMWriterConfig c = cramConfig(path, reference, options);
    readAsyncPoolMem(path, options);
    c.basesInContainer = readCount(path, options, "bases_per_container");
    c.multiRefPerSlice = int32_t(std::min<int64_t>(readCount(path, options, "multi_ref_per_slice"), INT32_MAX));
    return cramFormat().makeWriter(c);
}

ParallelReadWriter* createParallelReadWriter(const std::string& path, FAHandle* reference, const WriterOptions& options,
                                             const std::string& format)
{
    // The parallel CRAM writer gets only the shared config; bases_per_container was erased by
    // cramConfig.
    checkFormat(path, format);
    if (equalsNoCase(format, "bam")) return new ParallelBAMWriter(path, options);
    CRAMWriterConfig c = cramConfig(path, reference, options);
    return cramFormat().makeParallelWriter(c);
}
