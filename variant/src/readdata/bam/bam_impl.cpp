// BAM over a BGZF stream.
#include "readdata/bam/bam_impl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/error.h"
#include "readdata/bam/bam_index.h"
#include "readdata/io/bgzf_handle.h"

namespace {

// Every BAM stream starts with these four bytes; readHeader rejects any other start and
// writeHeader emits them first.
const char kMagic[4] = {'B', 'A', 'M', '\1'};
// Largest record block read in one allocation; longer blocks grow as their
// bytes actually arrive, so a corrupt size cannot force a huge allocation.
constexpr int64_t kDirectBlock = int64_t(64) << 20;
// Growth step, in bytes, for record blocks above kDirectBlock: the buffer grows at most this far
// ahead of the bytes already read into it.
constexpr int64_t kBlockStep = int64_t(16) << 20;
// Upper bound on one reference name's length, terminating NUL included, accepted by readHeader.
constexpr int32_t kMaxNameLen = 1 << 20;

// Loads four bytes in host order through memcpy, so p need not be aligned; callers apply bswap
// themselves when swapBytes is set.
inline int32_t le32(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint32_t leu32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }

// Releases a header built by readHeader: its contents through bam1_header_destroy, then the
// calloc'ed struct itself; null is accepted.
void freeHeader(bam1_header_t* h)
{
    if (!h) return;
    bam1_header_destroy(h);
    std::free(h);
}

} // namespace

BAMImpl::BAMImpl(const char* p) : BAMHandle(p, "BAM") {}
BAMImpl::BAMImpl(IOHandle* inner, const char* p) : BAMHandle(inner, p, "BAM") {}

// The header is freed only when this handle built it (ownsHeader). The stream is closed before
// deletion so buffered output is written; io is non-null only when a handle given to the
// constructor was never taken over by open.
BAMImpl::~BAMImpl()
{
    if (ownsHeader) freeHeader(header);
    header = nullptr;
    if (stream) stream->close();
    delete stream;
    stream = nullptr;
    delete io; // handed over but never opened
    io = nullptr;
}

// Records the stream's own error code and message, or EBADF when no stream is open, so the caller
// learns why the last operation failed.
void BAMImpl::streamError()
{
    if (stream)
        setError(stream->error(), stream->strerror());
    else
        setError(EBADF, std::strerror(EBADF));
}

void BAMImpl::corrupt() { setError(ERR_CORRUPT, "corrupted or truncated"); }

// Opens the BGZF stream over the handle given to the constructor or a newly opened one for path; a
// mode starting with 'w' writes, anything else reads. Throws when the file cannot be opened, and
// returns -1 when the BGZF layer reports an error at once.
int BAMImpl::open(const char* mode)
{
    IOHandle* inner = io;
    // The stream built below takes the handle over, so io is cleared first and the destructor
    // cannot delete it a second time.
    io = nullptr;
    if (!inner && mode[0] != 'w' && !IOHandle::isRemote(path.c_str())) {
        // A directory opens for reading but fails only at the first read;
        // say what it is at once.
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            throw RuntimeError(format_error("Failed to open %s: %s", path.c_str(), std::strerror(EISDIR)));
    }
    if (!inner) inner = IOHandle::open(path.c_str(), mode);
    if (!inner) throw RuntimeError(format_error("Failed to open %s: %s", path.c_str(), std::strerror(errno)));
    delete stream;
    // Any stream left from an earlier open is deleted here; the compression level comes from mode.
    stream = new BGZFHandle(inner, bgzfLevelFromMode(mode));
    // Only readers get the stream's cache turned on.
    if (!stream->isWriter()) stream->setCache(true);
    if (stream->error()) {
        streamError();
        return -1;
    }
    return 0;
}

// Returns 0 when nothing is open, so close may be called twice; on failure the stream is kept and
// its error recorded.
int BAMImpl::close()
{
    if (!stream) return 0;
    if (stream->close() < 0) {
        streamError();
        return -1;
    }
    delete stream;
    stream = nullptr;
    return 0;
}

// Makes a second reader over the same file: the BGZF stream is duplicated, while index, reference
// and statistics are shared. The clone never frees the index (ownsIndex 0), and statistics always
// gather in the first handle's stats, also when a clone is cloned again.
BAMHandle* BAMImpl::clone()
{
    if (!stream) return nullptr;
    IOHandle* d = stream->dup();
    // A failed dup is reported with its own message when it produced a handle, otherwise with this
    // stream's.
    if (!d || d->error()) {
        std::string text = d ? d->strerror() : stream->strerror();
        delete d;
        throw RuntimeError(format_error("Failed to re-open %s: %s", path.c_str(), text.c_str()));
    }
    BAMImpl* c = new BAMImpl(path.c_str());
    c->stream = static_cast<BGZFHandle*>(d);
    c->swapBytes = swapBytes;
    c->index = index;
    c->ownsIndex = 0;
    c->reference = reference;
    c->sharedStats = sharedStats ? sharedStats : &stats;
    return c;
}

int BAMImpl::setAsync(thread_coop* pool, IOHandle::AsyncCallback cb, void* data, IOHandle::AsyncBudget budget)
{
    return stream ? stream->setAsync(pool, cb, data, budget) : 0;
}

BAMHandle::FetchState* BAMImpl::newFetchState() { return new FetchState(this); }

// Reads exactly n bytes: 1, 0 when fewer arrived, -1 on a stream failure.
static int readExact(BGZFHandle* s, void* buf, size_t n)
{
    ssize_t r = s->read(buf, n);
    if (r < 0) return -1;
    return static_cast<size_t>(r) == n ? 1 : 0;
}

// Parses the header from offset 0: magic, text, then each reference name and length, every length
// checked against a bound before use. On success the header is installed and owned by this handle
// and the stream stands at the first record; on failure the partial header is freed, header is
// left as it was, and -1 is returned.
int BAMImpl::readHeader()
{
    if (!stream) {
        streamError();
        return -1;
    }
    if (stream->seek(0, SEEK_SET) < 0) {
        streamError();
        return -1;
    }
    auto invalid = [this]() {
        setError(ERR_HEADER, "Invalid BAM header");
        return -1;
    };
    // A short read (r == 0) means the file ends inside the header and is reported as an invalid
    // header; r < 0 is a stream failure and keeps the stream's own error.
    auto fail = [&](int r) {
        if (r < 0) {
            streamError();
            return -1;
        }
        return invalid();
    };
    uint8_t magic[4];
    int r = readExact(stream, magic, 4);
    if (r <= 0) return fail(r);
    if (std::memcmp(magic, kMagic, 4) != 0) return invalid();

    uint8_t w[4];
    if ((r = readExact(stream, w, 4)) <= 0) return fail(r);
    int32_t l_text = le32(w);
    if (swapBytes) l_text = static_cast<int32_t>(bswap(static_cast<uint32_t>(l_text)));
    // Lengths are signed on disk; a negative value or one above kMaxHeaderText is rejected before
    // anything is allocated.
    if (l_text < 0 || l_text > kMaxHeaderText) return invalid();

    std::unique_ptr<bam1_header_t, void (*)(bam1_header_t*)> h(
        static_cast<bam1_header_t*>(std::calloc(1, sizeof(bam1_header_t))), freeHeader);
    // The text grows as it arrives: a damaged length cannot force a huge
    // allocation before the file proves it holds that much.
    {
        size_t have = 0, cap = 0;
        char* text = nullptr;
        while (true) {
            // Example: an l_text of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB, then step is 0
            // and the loop ends. With l_text 0 the first pass still allocates one byte, so text is
            // never null and always ends in a NUL.
            size_t want = static_cast<size_t>(l_text) - have;
            size_t step = want < (size_t(1) << 20) ? want : (size_t(1) << 20);
            // The extra byte keeps room for the NUL written after the loop.
            if (cap < have + step + 1) {
                cap = have + step + 1;
                char* t = static_cast<char*>(std::realloc(text, cap));
                // An allocation failure is reported as an invalid header, not as a stream error.
                if (!t) {
                    std::free(text);
                    return invalid();
                }
                text = t;
            }
            if (step == 0) break;
            if ((r = readExact(stream, text + have, step)) <= 0) {
                std::free(text);
                return fail(r);
            }
            have += step;
        }
        text[have] = 0;
        h->text = text;
        h->l_text = static_cast<uint32_t>(l_text);
    }

    if ((r = readExact(stream, w, 4)) <= 0) return fail(r);
    int32_t n_ref = le32(w);
    if (swapBytes) n_ref = static_cast<int32_t>(bswap(static_cast<uint32_t>(n_ref)));
    // The count is bounded before the loop, and the vectors grow by one entry per name actually
    // read.
    if (n_ref < 0 || n_ref > kMaxTargets) return invalid();
    std::vector<char*> names;
    std::vector<uint32_t> lens;
    auto freeNames = [&names]() {
        for (char* s : names) std::free(s);
        names.clear();
    };
    for (int32_t i = 0; i < n_ref; ++i) {
        if ((r = readExact(stream, w, 4)) <= 0) {
            freeNames();
            return fail(r);
        }
        int32_t l_name = le32(w);
        if (swapBytes) l_name = static_cast<int32_t>(bswap(static_cast<uint32_t>(l_name)));
        // l_name counts the terminating NUL, so 1 (an empty name) is the smallest accepted value.
        if (l_name < 1 || l_name > kMaxNameLen) {
            freeNames();
            return invalid();
        }
        char* name = static_cast<char*>(std::malloc(static_cast<size_t>(l_name)));
        // The name bytes and the 4-byte reference length after it are read in one condition,
        // leaving r set for fail; a null malloc skips both reads and is reported as an invalid
        // header.
        if (!name || (r = readExact(stream, name, static_cast<size_t>(l_name))) <= 0 ||
            (r = readExact(stream, w, 4)) <= 0) {
            std::free(name);
            freeNames();
            return name ? fail(r) : invalid();
        }
        // Pushed before validation so freeNames releases it with the others.
        names.push_back(name);
        // The name must hold exactly one NUL, as its last byte: memchr finds the first NUL, which
        // must be the final one. With l_name 4, "chr\0" passes while "ch\0\0" and "chr1" fail.
        if (name[l_name - 1] != 0 || std::memchr(name, 0, static_cast<size_t>(l_name)) != name + l_name - 1) {
            freeNames();
            return invalid();
        }
        uint32_t len = leu32(w);
        lens.push_back(swapBytes ? bswap(len) : len);
    }
    h->n_targets = n_ref;
    // With no references, target_name and target_len stay null from calloc.
    if (n_ref > 0) {
        h->target_name = static_cast<char**>(std::malloc(sizeof(char*) * names.size()));
        h->target_len = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * lens.size()));
        std::memcpy(h->target_name, names.data(), sizeof(char*) * names.size());
        std::memcpy(h->target_len, lens.data(), sizeof(uint32_t) * lens.size());
        // From here the name strings belong to h, so a later failure frees them through freeHeader
        // rather than freeNames.
        names.clear();
    }
    // The stream's error state is checked once more before the header is accepted.
    if (stream->error()) {
        streamError();
        return -1;
    }
    // An attached index must describe this file's references.
    if (const BAMIndex* bi = dynamic_cast<const BAMIndex*>(index)) {
        if (bi->n_ref != h->n_targets) {
            char msg[160];
            std::snprintf(msg, sizeof msg, "index has %d references but the BAM header has %d",
                          static_cast<int>(bi->n_ref), static_cast<int>(h->n_targets));
            setError(ERR_HEADER, msg);
            return -1;
        }
    }
    // ownsHeader makes the destructor free this header.
    header = h.release();
    ownsHeader = 1;
    return 0;
}

// Writes the fields in the layout readHeader parses, with the same optional byte swap, then
// flushes. A missing stream or header is reported as an invalid header.
int BAMImpl::writeHeader()
{
    if (!stream || !header) {
        setError(ERR_HEADER, "Invalid BAM header");
        return -1;
    }
    auto w32 = [this](uint32_t v) {
        if (swapBytes) v = bswap(v);
        return stream->write(&v, 4) == 4;
    };
    // Each write runs only while ok is still true, so the first short write skips the rest and is
    // reported once below.
    bool ok = stream->write(kMagic, 4) == 4 && w32(header->l_text);
    if (ok && header->l_text) ok = stream->write(header->text, header->l_text) == ssize_t(header->l_text);
    ok = ok && w32(static_cast<uint32_t>(header->n_targets));
    for (int i = 0; ok && i < header->n_targets; ++i) {
        // The length written includes the NUL, matching readHeader's rule that each name ends in
        // exactly one NUL.
        uint32_t l = static_cast<uint32_t>(std::strlen(header->target_name[i]) + 1);
        ok = w32(l) && stream->write(header->target_name[i], l) == ssize_t(l) && w32(header->target_len[i]);
    }
    if (!ok || stream->flush() < 0) {
        streamError();
        return -1;
    }
    return 0;
}

// Returns the stream to the first record by parsing the header again, then discards the new copy
// so the caller's header pointer and ownership stay as they were; the re-read also repeats the
// index reference-count check.
int BAMImpl::rewind()
{
    bam1_header_t* kept = header;
    int keptOwns = ownsHeader;
    // Clearing header lets the check below tell whether readHeader installed a fresh copy, which
    // is then freed.
    header = nullptr;
    int r = readHeader();
    if (header) freeHeader(header);
    header = kept;
    ownsHeader = keptOwns;
    return r;
}

// Positions the stream at the first record with no reference (tid -1), using the .bai index;
// returns -1 when no BAM index is attached or positioning fails.
int BAMImpl::seekNoCoor()
{
    const BAMIndex* bi = dynamic_cast<const BAMIndex*>(index);
    if (!bi) return -1;
    std::pair<uint64_t, bool> where = bi->noCoorOffset(0);
    // An exact offset (second true) is used directly; the all-ones value, negative as int64, means
    // no reference holds data, so the unplaced records start right after the header and rewind
    // goes there.
    if (where.second) {
        if (static_cast<int64_t>(where.first) < 0) return rewind();
        if (seek(static_cast<int64_t>(where.first)) < 0) return -1;
        return 0;
    }
    // Otherwise the offset is only the largest chunk end the index knows, which may still be
    // followed by placed records: they are read forward until the first without a reference, with
    // start kept just past the last placed one.
    if (seek(static_cast<int64_t>(where.first)) < 0) return -1;
    int64_t start = static_cast<int64_t>(where.first);
    bam1_t* scratch = nullptr;
    int r;
    // scratch starts null, so bam_read1 allocates it on the first call.
    while ((r = bam_read1(scratch)) > 0) {
        if (scratch->core.tid < 0) break;
        start = tell();
    }
    bam1_destroy(scratch);
    // At end of file start is just past the last placed record; a read error, or any error
    // recorded on the handle, returns -1 instead.
    if (r < 0 || lastError) return -1;
    return seek(start) < 0 ? -1 : 0;
}

// Decodes the next record into b, allocating b when null. Returns the bytes consumed (block_size
// plus the 4-byte size field), 0 at a clean end of file, or -1 with an error set; every length
// inside the block is checked against block_size before it indexes data.
int BAMImpl::bam_read1(bam1_t*& b)
{
    if (!b) {
        b = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
        if (!b) {
            corrupt();
            return -1;
        }
    }
    if (!stream) {
        streamError();
        return -1;
    }
    uint8_t raw[36];
    // Zero bytes at a record boundary is the only clean end of file; a partial size field or a
    // short fixed part counts as corruption.
    ssize_t got = stream->read(raw, 4);
    if (got == 0) return 0;
    if (got != 4 || stream->read(raw + 4, 32) != 32) {
        corrupt();
        return -1;
    }
    // All nine 32-bit words are swapped before decoding, packed ones included, so the shifts below
    // read the right fields either way.
    if (swapBytes)
        for (int k = 0; k < 36; k += 4) put32(raw + k, bswap(leu32(raw + k)));
    int32_t block_size = le32(raw);
    // block_size covers the 32 fixed bytes plus the variable data, which holds at least a name, so
    // 32 or less cannot be a record.
    if (block_size <= 32) {
        corrupt();
        return -1;
    }
    bam1_core_t& c = b->core;
    c.tid = le32(raw + 4);
    c.pos = le32(raw + 8);
    // Packed words: bin in the high 16 bits, mapq in bits 8 to 15 and name length in the low 8;
    // flag in the high 16 bits of the next word, cigar count in its low 16.
    uint32_t bin_mq_nl = leu32(raw + 12);
    uint32_t flag_nc = leu32(raw + 16);
    c.bin = static_cast<uint16_t>(bin_mq_nl >> 16);
    c.mapq = static_cast<uint8_t>(bin_mq_nl >> 8);
    c.l_qname = static_cast<uint8_t>(bin_mq_nl);
    c.flag = static_cast<uint16_t>(flag_nc >> 16);
    c.n_cigar = static_cast<uint16_t>(flag_nc);
    c.l_qseq = le32(raw + 20);
    c.mtid = le32(raw + 24);
    c.mpos = le32(raw + 28);
    c.isize = le32(raw + 32);
    // l_qname counts the NUL, so below 2 the name is empty; this gets its own error code.
    if (c.l_qname < 2) {
        setError(ERR_EMPTY_NAME, "empty query name");
        return -1;
    }
    const int64_t data_len = int64_t(block_size) - 32;
    // The fixed parts must fit the block before anything is allocated.
    if (c.l_qseq < 0 ||
        int64_t(c.l_qname) + 4 * int64_t(c.n_cigar) + ((int64_t(c.l_qseq) + 1) >> 1) + int64_t(c.l_qseq) > data_len) {
        corrupt();
        return -1;
    }
    // Blocks up to kDirectBlock, or ones the buffer already fits, are read in one go; larger ones
    // grow in kBlockStep pieces, so memory follows what the file actually delivers.
    if (data_len <= kDirectBlock || data_len <= b->m_data) {
        if (!bam1_grow(b, data_len)) {
            corrupt();
            return -1;
        }
        if (stream->read(b->data, static_cast<size_t>(data_len)) != data_len) {
            corrupt();
            return -1;
        }
    } else {
        int64_t have = 0;
        while (have < data_len) {
            int64_t step = std::min(kBlockStep, data_len - have);
            if (!bam1_grow(b, have + step) || stream->read(b->data + have, static_cast<size_t>(step)) != step) {
                corrupt();
                return -1;
            }
            have += step;
        }
    }
    b->data_len = static_cast<int32_t>(data_len);
    b->l_aux =
        static_cast<int32_t>(data_len - 4 * int64_t(c.n_cigar) - c.l_qname - c.l_qseq - ((int64_t(c.l_qseq) + 1) >> 1));
    // Same single-NUL rule as reference names in readHeader, applied to the query name at the
    // start of data.
    if (b->data[c.l_qname - 1] != 0 || std::memchr(b->data, 0, c.l_qname) != b->data + c.l_qname - 1) {
        corrupt();
        return -1;
    }
    // Swapping follows the name check, which reads only bytes, and precedes the cigar read below.
    if (swapBytes) bam1_swap(b, b->data_len, b->data);
    // A record with no cigar gets pos + 1 as its end.
    b->cachedEnd = c.n_cigar > 0 ? bam1_calc_end(b, bam1_cigar(b)) : c.pos + 1;
    // Without a header only tid values below -1 can be caught; -1 marks an unplaced record and is
    // accepted.
    const int32_t n_targets = header ? header->n_targets : INT32_MAX;
    if (c.tid >= n_targets || c.tid < -1) {
        std::fprintf(stderr, "Corrupt bam: read %s has out of bound tid %d in bam file %s\n", bam1_qname(b), c.tid,
                     path.c_str());
        setError(ERR_TID, "out of bound tid");
        return -1;
    }
    if (c.mtid >= n_targets || c.mtid < -1) {
        std::fprintf(stderr, "Corrupt bam: read %s has out of bound mate tid %d in bam file %s\n", bam1_qname(b),
                     c.mtid, path.c_str());
        setError(ERR_TID, "out of bound tid");
        return -1;
    }
    return block_size + 4;
}

// Encodes the 36-byte prefix (block size and eight words) from b->core in the layout bam_read1
// decodes, then writes it with data. block_size is data_len + 32 because the size field itself is
// not counted. data is swapped in place for writing and swapped back afterwards, so the caller's
// buffer ends as it began.
int BAMImpl::writeRecord(bam1_t* b, int data_len, uint8_t* data)
{
    const bam1_core_t& c = b->core;
    uint8_t prefix[36];
    put32(prefix, static_cast<uint32_t>(data_len + 32));
    put32(prefix + 4, static_cast<uint32_t>(c.tid));
    put32(prefix + 8, static_cast<uint32_t>(c.pos));
    put32(prefix + 12, uint32_t(c.bin) << 16 | uint32_t(c.mapq) << 8 | c.l_qname);
    put32(prefix + 16, uint32_t(c.flag) << 16 | c.n_cigar);
    put32(prefix + 20, static_cast<uint32_t>(c.l_qseq));
    put32(prefix + 24, static_cast<uint32_t>(c.mtid));
    put32(prefix + 28, static_cast<uint32_t>(c.mpos));
    put32(prefix + 32, static_cast<uint32_t>(c.isize));
    // Reserving first asks for a new BGZF block when the whole record would not fit the current
    // one, and a failure returns before data is altered.
    if (stream->reserve(static_cast<size_t>(data_len) + 36) < 0) return -1;
    if (swapBytes) {
        for (int k = 0; k < 36; k += 4) put32(prefix + k, bswap(leu32(prefix + k)));
        bam1_swap(b, data_len, data);
    }
    bool ok = stream->write(prefix, 36) == 36 && stream->write(data, static_cast<size_t>(data_len)) == data_len;
    if (swapBytes) bam1_swap(b, data_len, data);
    if (!ok || stream->error()) return -1;
    return data_len + 36;
}

// Rejects an empty query name, as bam_read1 would when reading it back, then writes the record's
// own data; stream errors are recorded here rather than in writeRecord.
int BAMImpl::write(bam1_t* b)
{
    if (b->core.l_qname < 2) {
        setError(ERR_EMPTY_NAME, "output empty query name");
        return -1;
    }
    if (!stream) {
        streamError();
        return -1;
    }
    int r = writeRecord(b, b->data_len, b->data);
    if (r < 0) streamError();
    return r;
}

// Returns the stream's current offset in the form seek accepts; 0 without a stream.
int64_t BAMImpl::tell() { return stream ? static_cast<int64_t>(stream->seek(0, SEEK_CUR)) : 0; }

int BAMImpl::seek(int64_t voffset)
{
    if (!stream || stream->seek(static_cast<off_t>(voffset), SEEK_SET) < 0) {
        streamError();
        return -1;
    }
    return 0;
}

int BAMImpl::flush()
{
    if (!stream || stream->flush() < 0) {
        streamError();
        return -1;
    }
    return 0;
}

// Attaches the index, then throws when a header contig is too long for the index or when index and
// header disagree on the reference count; without a header only the base call takes effect.
bool BAMImpl::setIndex(BAMIndexBase* idx)
{
    BAMHandle::setIndex(idx);
    if (!checkIndexContigLengths(header))
        throw RuntimeError(
            format_error("Failed to create bam index for BAM file %s, contig length out of range", path.c_str()));
    const BAMIndex* bi = dynamic_cast<const BAMIndex*>(idx);
    if (bi && header && bi->n_ref != header->n_targets)
        throw RuntimeError(format_error("Index file for %s has %d references but the BAM header has %d", path.c_str(),
                                        static_cast<int>(bi->n_ref), static_cast<int>(header->n_targets)));
    return true;
}

// The count comes from the .bai index alone, without reading records; with no BAM index attached
// it is 0.
int64_t BAMImpl::countReads()
{
    const BAMIndex* bi = dynamic_cast<const BAMIndex*>(index);
    return bi ? static_cast<int64_t>(bi->countReads()) : 0;
}

// Throws with the stream's error text instead of returning -1.
void BAMImpl::reserve(int n)
{
    if (stream && stream->reserve(static_cast<size_t>(n)) < 0)
        throw RuntimeError(format_error("Failed to write to %s: %s", path.c_str(), stream->strerror()));
}
