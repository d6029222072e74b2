// The CRAM file handle: opening, header, records, virtual offsets, region
// fetch through the CRAM index, clones for workers, options, and the reader
// factory behind openBAMHandle.
#include "readdata/cram/cram_impl.h"
#include "base/input_error.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/error.h"
#include "base/parse.h"
#include "readdata/cram/crai_index.h"
#include "readdata/cram/cram_checksum.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_writer.h"
#include "readdata/cram/parallel_cram_writer.h"
#include "readdata/cram/sam_header.h"
#include "readdata/bam/cram_format.h"
#include "readdata/bam/cram_probe.h"
#include "readdata/fasta/cram_ref.h"
#include "readdata/io/io_handle.h"

namespace {

// The text of a file's error bits.
std::string fileErrorText(const cram_file* fd, bool writing)
{
    // The file's own detail text wins. Otherwise the error bits are tested in a fixed order and
    // the first match wins, so a file with both the IO and header bits reports the IO text, which
    // is strerror of sys_err when that is set. A null file yields the generic read or write text.
    if (fd && fd->err_detail) return fd->err_detail;
    const uint32_t e = fd ? fd->err : 0;
    const int sys = fd ? fd->sys_err : 0;
    if (e & CRAM_ERR_IO) return sys ? std::strerror(sys) : "corrupted or truncated file";
    if (e & CRAM_ERR_HEADER) return "corrupted or invalid header";
    if (e & CRAM_ERR_COMPRESS) return "lib error";
    if (e & CRAM_ERR_MEMORY) return "out of memory";
    if (e & CRAM_ERR_USAGE) return "usage error";
    if (e & CRAM_ERR_REFERENCE) return "missing reference";
    if (e & CRAM_ERR_OTHER) return "cram error";
    if (sys) return std::strerror(sys);
    return writing ? "cram write error" : "cram read error";
}

// Why a seek to a slice failed: the file's own words, when it has them.
const char* seekErrorText(const cram_file* fd)
{
    // Used after a failed slice seek, where only the file's detail text, or else a fixed phrase,
    // is reported, never errno.
    return fd && fd->err_detail ? fd->err_detail : "corrupted or truncated";
}

// Keys accepted by setOptions for each direction. apply() runs them in this array order, which
// matters for writers: reads_per_slice is checked against the slices value already in the file,
// then slices_per_container is checked against the reads value just set. Version is applied after
// no_ref, so the no_ref check after the loop sees both final values.
const char* const kReadKeys[] = {"verbose", "decode_md", "ignore_md5", "ignore_crc32"};
const char* const kWriteKeys[] = {
    "verbose", "prefix",     "reads_per_slice", "slices_per_container", "bases_per_container", "embed_ref",
    "no_ref",  "compressor", "version",         "multi_ref_per_slice",  "compression_level"};

// Most records one container may hold (reads per slice times slices); the
// slices are allocated up front, so this also bounds the writer's memory.
const long kMaxContainerRecords = 1L << 24;

// Maps a user key to the option code handed to cram_file_set_option.
struct NamedOption {
    const char* name;
    int code;
};
// "range" is listed but both setters refuse it, and the use_* codes are reached only through the
// compressor key in setOptions.
const NamedOption kOptionTable[] = {
    {"decode_md", CRAM_OPT_DECODE_MD},
    {"prefix", CRAM_OPT_PREFIX},
    {"verbose", CRAM_OPT_VERBOSITY},
    {"reads_per_slice", CRAM_OPT_SEQS_PER_SLICE},
    {"slices_per_container", CRAM_OPT_SLICES_PER_CONTAINER},
    {"range", CRAM_OPT_RANGE},
    {"version", CRAM_OPT_VERSION},
    {"embed_ref", CRAM_OPT_EMBED_REF},
    {"ignore_md5", CRAM_OPT_IGNORE_MD5},
    {"multi_ref_per_slice", CRAM_OPT_MULTI_SEQ_PER_SLICE},
    {"no_ref", CRAM_OPT_NO_REF},
    {"use_bzip2", CRAM_OPT_USE_BZIP2},
    {"use_lzma", CRAM_OPT_USE_LZMA},
    {"use_rans", CRAM_OPT_USE_RANS},
    {"ignore_crc32", CRAM_OPT_IGNORE_CRC32},
    {"compression_level", CRAM_OPT_COMPRESSION_LEVEL},
};

// Linear scan of kOptionTable; an unknown name gives -1, which both setters treat as a refusal.
int optionCode(const std::string& name)
{
    for (const NamedOption& o : kOptionTable)
        if (name == o.name) return o.code;
    return -1;
}

// Sets an int or text option by name; -1 for an unknown name or a refusal.
int setIntOption(cram_file* fd, const std::string& name, int value)
{
    // Prefix and version take text and range is never set by name, so those codes are refused here
    // even though they are in the table.
    int code = optionCode(name);
    if (code < 0 || code == CRAM_OPT_PREFIX || code == CRAM_OPT_VERSION || code == CRAM_OPT_RANGE) return -1;
    return cram_file_set_option(fd, code, value);
}
int setTextOption(cram_file* fd, const std::string& name, const char* value)
{
    // An unknown name yields -1, which is neither accepted code, so it is refused too.
    int code = optionCode(name);
    if (code != CRAM_OPT_PREFIX && code != CRAM_OPT_VERSION) return -1;
    return cram_file_set_option(fd, code, value);
}

} // namespace

// Opens a CRAM input, either over a caller's stream (whose ownership the handle takes) or by path.
// With loadIndex a reference is required, the header is read, and the index is checked against the
// target count and file size, probed and checked for coverage. Any throw frees the index and the
// handle, and the handle's close also frees a stream it never handed on.
BAMHandle* openCramInput(IOHandle* io, const char* path, FAHandle* reference, bool loadIndex)
{
    CRAMImpl* h = io ? new CRAMImpl(io, path) : new CRAMImpl(path);
    try {
        h->open("r");
        if (loadIndex && !reference) throw InvalidArgument(format_error("cram input needs reference"));
        h->setReference(reference);
        if (loadIndex) {
            CRAMIndex* idx = new CRAMIndex(path, nullptr, "0");
            try {
                if (h->readHeader() < 0) throw InputError(format_error("Failed to read %s: %s", path, h->errorText()));
                idx->check(h->header->n_targets, IOHandle::fileSize(path));
                idx->probe(h->file);
                idx->checkCoverage(h->file);
            } catch (...) {
                delete idx;
                throw;
            }
            h->setIndex(idx);
        }
    } catch (...) {
        delete h;
        throw;
    }
    return h;
}

namespace {

// Static initialisation installs the index-seek and checksum-fill hooks into cram_hooks when this
// translation unit is initialised.
struct Installer {
    Installer()
    {
        cram_hooks().index_seek = cram_index_seek;
        cram_hooks().fill_m5 = fill_sq_checksums;
    }
};
Installer gInstaller;

} // namespace

// Writes to stderr; setOptions calls it just before throwing on unknown keys.
void printCramOptionsHelp(bool write)
{
    std::fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n",
                 write ? "write" : "read");
    if (write) {
        std::fprintf(stderr, "  compressor: gzip, bzip2, lzma, rans (default: gzip)\n");
        std::fprintf(stderr, "  version:     2.1, 3.0 (default: 3.0)\n");
    } else {
        std::fprintf(stderr, "  decode_md:   1/0 (default: 1)\n");
    }
}

// ---- CRAMImpl ----------------------------------------------------------------------

CRAMImpl::CRAMImpl(const char* p) : BAMHandle(p, "CRAM") {}

CRAMImpl::CRAMImpl(IOHandle* stream, const char* p) : BAMHandle(stream, p, "CRAM") {}

// Closing from the destructor means a handle dropped without close() still releases its file,
// clone cache handle, owned header and unopened stream.
CRAMImpl::~CRAMImpl() { close(); }

// errno is cleared so that a failure without detail text reports an errno set by this open alone.
int CRAMImpl::open(const char* mode)
{
    errno = 0;
    if (io) {
        file = cram_file_open_stream(io, path.c_str(), mode);
        // On failure io stays set, so close() still frees the stream.
        if (file) io = nullptr; // the file owns the stream now
    } else {
        file = cram_file_open(path.c_str(), mode);
    }
    if (!file) {
        const char* why = cram_file_open_detail();
        throw RuntimeError(format_error("Failed to open cram file %s: %s", path.c_str(),
                                        why     ? why
                                        : errno ? std::strerror(errno)
                                                : "corrupted or truncated file"));
    }
    writing = mode[0] != 'r';
    // The version is stored as major<<8 | minor: 0x301 (3.1) is refused, while 0x300 (3.0) is
    // read. The file is closed and nulled before the throw so the destructor does not close it
    // again.
    if (!writing && file->version > 0x300) {
        // 3.1 files use codecs this reader does not have: refused here, not
        // met as damage in the first slice.
        char why[200];
        std::snprintf(why, sizeof why,
                      "CRAM version %d.%d is not read (versions 1.0, 2.0, 2.1 and 3.0 are); rewrite the file as "
                      "version 3.0, e.g. samtools view -O cram,version=3.0",
                      file->version >> 8, file->version & 0xff);
        cram_file_close(file);
        file = nullptr;
        throw InputError(format_error("Failed to open cram file %s: %s", path.c_str(), why));
    }
    // Every opened file starts with one slice per container; writers can raise this through
    // slices_per_container in setOptions.
    if (cram_file_set_option(file, CRAM_OPT_SLICES_PER_CONTAINER, 1) < 0)
        throw RuntimeError(format_error("Failed to set cram option %s = %d", "slices_per_container", 1));
    return 0;
}

int CRAMImpl::close()
{
    // refHandle is only dropped here, not deleted; cloneRef is the only cache handle this method
    // deletes.
    refHandle = nullptr;
    if (file) {
        // A clone's cache handle is its own: taken out of the file's table
        // before the file goes, and deleted after.
        if (cloneRef) cram_set_ref_handle(file, nullptr);
        errno = 0;
        // A failed close is recorded through errno as a write error and returns before the header
        // and stream steps below.
        if (cram_file_close(file) < 0) {
            setWriteError();
            file = nullptr;
            delete cloneRef;
            cloneRef = nullptr;
            return -1;
        }
        file = nullptr;
    }
    delete cloneRef;
    cloneRef = nullptr;
    // Only a header this handle built (readHeader) is freed; a borrowed one is left to its owner.
    if (ownsHeader && header) {
        bam1_header_destroy(header);
        std::free(header);
    }
    if (ownsHeader) header = nullptr;
    ownsHeader = 0;
    // io is still set only when open never succeeded in handing the stream to a file.
    if (io) {
        // Never opened: the stream given at construction is ours to free.
        io->close();
        delete io;
        io = nullptr;
    }
    return 0;
}

void CRAMImpl::setFileError()
{
    // With no error bits set, the code falls back to CRAM_ERR_IO so a failure never reads as
    // success.
    lastError = file && file->err ? (int32_t)file->err : (int32_t)CRAM_ERR_IO;
    lastErrorText = fileErrorText(file, writing);
}

void CRAMImpl::setWriteError()
{
    // An errno left at zero falls back to a fixed code and text.
    lastError = errno ? errno : 32;
    lastErrorText = errno ? std::strerror(errno) : "cram write error";
}

void CRAMImpl::setReference(FAHandle* ref)
{
    // The reference is attached to the file only once it is open, so open must come first. A clone
    // or a null reference only stores the pointer.
    reference = ref;
    // A clone reads through its own copy of the root cache handle.
    if (cloneRef || !ref || !file) return;
    refHandle = CRAMRef::acquire(ref);
    cram_set_ref_handle(file, refHandle);
}

bool CRAMImpl::setOptions(const char* options)
{
    std::map<std::string, std::string> m;
    // A null or empty string gives an empty map, which passes validation and applies nothing.
    if (options && *options) parseKeyValueMap(options, ",", "=", m);
    return setOptions(m);
}

bool CRAMImpl::setOptions(const std::map<std::string, std::string>& options)
{
    const char* mode = writing ? "write" : "read";
    const std::string context = std::string("cram_") + mode + "_options";
    // bam_compression and async_pool_mem pass validation in both directions, but apply() never
    // visits them, so they have no effect here.
    auto allowed = [&](const std::string& k) {
        if (k == "bam_compression" || k == "async_pool_mem") return true;
        if (writing) {
            for (const char* w : kWriteKeys)
                if (k == w) return true;
        } else {
            for (const char* r : kReadKeys)
                if (k == r) return true;
        }
        return false;
    };
    std::string unknown;
    // All unknown keys are gathered before the throw, in the map's sorted key order, e.g. "a, zz".
    for (const auto& kv : options) {
        if (allowed(kv.first)) continue;
        if (!unknown.empty()) unknown += ", ";
        unknown += kv.first;
    }
    if (!unknown.empty()) {
        printCramOptionsHelp(writing != 0);
        throw InvalidArgument(named_error(context, "Unknown option keys: %s", unknown.c_str()));
    }
    auto invalid = [&](const char* key, const std::string& value) {
        return InvalidArgument(named_error(context, "Invalid %s value %s", key, value.c_str()));
    };
    auto apply = [&](const char* key) {
        auto it = options.find(key);
        if (it == options.end()) return;
        const std::string& value = it->second;
        const std::string k = key;
        // The value is split on '+': "rans+bzip2" sets use_rans and use_bzip2, a trailing "+" is
        // dropped, and "gzip" sets nothing. An empty middle part, as in "rans++bzip2", has no
        // setting and is refused.
        if (k == "compressor") {
            std::vector<std::string> names;
            size_t from = 0;
            for (;;) {
                size_t plus = value.find('+', from);
                names.push_back(value.substr(from, plus == std::string::npos ? std::string::npos : plus - from));
                if (plus == std::string::npos) break;
                from = plus + 1;
            }
            if (!names.empty() && names.back().empty()) names.pop_back();
            for (const std::string& n : names) {
                const char* setting = n == "bzip2"  ? "use_bzip2"
                                      : n == "lzma" ? "use_lzma"
                                      : n == "rans" ? "use_rans"
                                                    : nullptr;
                if (n == "gzip") continue;
                if (!setting || setIntOption(file, setting, 1) < 0) throw invalid("compressor", n);
            }
        } else if (k == "version" || k == "prefix") {
            if (setTextOption(file, k, value.c_str()) < 0) throw invalid(key, value);
        } else {
            // An empty value counts as 1. Text strtol cannot parse becomes 0, and the long is
            // clamped to int before setting, though the range checks below use the unclamped long.
            const std::string text = value.empty() ? "1" : value;
            const long lv = std::strtol(text.c_str(), nullptr, 10);
            const int v = lv < INT_MIN ? INT_MIN : lv > INT_MAX ? INT_MAX : (int)lv;
            if (writing) {
                // Values the encoder cannot work with are refused before
                // anything is written: zlib takes levels 0-9, and a container
                // holds at most INT_MAX records (reads per slice times slices).
                bool ok = true;
                // With kMaxContainerRecords at 16777216 and reads_per_slice at 10000,
                // slices_per_container may be at most 1677, so 2000 is refused. The std::max
                // guards against dividing by a zero setting.
                if (k == "compression_level")
                    ok = lv >= 0 && lv <= 9;
                else if (k == "reads_per_slice")
                    ok = lv >= 1 && lv <= kMaxContainerRecords / std::max(1, file->slices_per_container);
                else if (k == "slices_per_container")
                    ok = lv >= 1 && lv <= kMaxContainerRecords / std::max(1, file->seqs_per_slice);
                if (!ok) throw invalid(key, text);
            }
            if (setIntOption(file, k, v) < 0) throw invalid(key, text);
        }
    };
    if (writing) {
        for (const char* k : kWriteKeys) apply(k);
        // A 1.x file cannot tell readers that its bases do not depend on
        // the reference.
        if ((file->version >> 8) == 1 && file->no_ref) {
            std::fprintf(stderr, "no_ref needs version 2.0 or later\n");
            auto it = options.find("no_ref");
            throw invalid("no_ref", it == options.end() || it->second.empty() ? "1" : it->second);
        }
    } else {
        for (const char* k : kReadKeys) apply(k);
    }
    return true;
}

BAMHandle* CRAMImpl::clone()
{
    // A clone reads the same file through a duplicated stream rewound to 0 and opened for reading.
    // Without an open stream there is nothing to clone and null is returned.
    if (!file || !file->fp) return nullptr;
    IOHandle* d = cram_stream_dup(file->fp);
    if (!d || d->error() || d->seek(0, SEEK_SET) != 0) {
        delete d;
        throw RuntimeError(
            format_error("Failed to clone cram file %s: %s", path.c_str(), fileErrorText(file, writing != 0).c_str()));
    }
    cram_file* f = cram_file_open_stream(d, path.c_str(), "r");
    if (!f) {
        cram_stream_close(d);
        throw RuntimeError(
            format_error("Failed to clone cram file %s: %s", path.c_str(), fileErrorText(file, writing != 0).c_str()));
    }
    CRAMImpl* c = new CRAMImpl(path.c_str());
    c->file = f;
    // The index table and the index object are shared, not copied; ownsIndex 0 keeps the clone
    // from freeing them.
    f->index = file->index;
    f->index_sz = file->index_sz;
    f->verbose = file->verbose;
    f->decode_md = file->decode_md;
    f->ignore_md5 = file->ignore_md5;
    f->ignore_crc32 = file->ignore_crc32;
    // Statistics chain to the root: a clone of a clone still points at the first handle's stats,
    // never at an intermediate copy.
    f->stats_target = file->stats_target ? file->stats_target : file->stats;
    c->writing = writing;
    c->index = index;
    c->ownsIndex = 0;
    c->sharedStats = sharedStats ? sharedStats : &stats;
    CRAMRef* root = refHandle ? refHandle : nullptr;
    // In a clone refHandle is null, so the root cache handle is found through the file's reference
    // table instead. Each clone then gets its own copy from root->clone(), which it deletes in
    // close().
    if (!root && file->refs && file->refs->handle) root = static_cast<CRAMRef*>(file->refs->handle);
    if (root) {
        c->cloneRef = root->clone();
        cram_set_ref_handle(f, c->cloneRef);
    }
    return c;
}

BAMHandle::FetchState* CRAMImpl::newFetchState() { return new FetchState(this); }

int CRAMImpl::readHeader()
{
    // When the file already holds a parsed header model, it is converted without reading from the
    // stream and is not released; a model read here is released after conversion.
    if (!file) return -1;
    sam_header_model* m = file->header;
    bool own = false;
    if (!m) {
        m = cram_sam_header_read(file);
        own = true;
    }
    if (!m) {
        setFileError();
        return -1;
    }
    bam1_header_t* h = cram_header_to_bam(m);
    if (own) sam_header_release(m);
    if (!h) {
        lastError = CRAM_ERR_MEMORY;
        lastErrorText = "out of memory";
        return -1;
    }
    if (ownsHeader && header) {
        bam1_header_destroy(header);
        std::free(header);
    }
    header = h;
    ownsHeader = 1;
    return 0;
}

int CRAMImpl::writeHeader()
{
    // The BAM header is converted to a header model and written; errno is cleared so a failure
    // reports this write.
    if (!file || !header) return -1;
    sam_header_model* m = cram_header_from_bam(header);
    if (!m) {
        setWriteError();
        return -1;
    }
    errno = 0;
    int r = cram_sam_header_write(file, m);
    sam_header_release(m);
    if (r < 0) {
        setWriteError();
        return r;
    }
    return 0;
}

int CRAMImpl::rewind()
{
    // The header is re-read through readHeader with the current header moved aside, then the fresh
    // copy is discarded and the original header and ownership are restored. Only the status is
    // returned.
    bam1_header_t* saved = header;
    int32_t savedOwns = ownsHeader;
    header = nullptr;
    ownsHeader = 0;
    int r = readHeader();
    if (header && ownsHeader) {
        bam1_header_destroy(header);
        std::free(header);
    }
    header = saved;
    ownsHeader = savedOwns;
    return r;
}

int CRAMImpl::seekNoCoor()
{
    // Queries the CRAM index for chunks with reference -1, the reads without coordinates. With no
    // CRAM index or no chunks the handle is marked at end; a positive query result becomes 0, and
    // a negative one is passed on.
    BAMChunkList chunks;
    const CRAMIndex* ci = dynamic_cast<const CRAMIndex*>(index);
    int r = ci ? ci->queryChunks(-1, -1, -1, chunks) : 0;
    if (chunks.empty()) {
        atEnd = 1;
        return r > 0 ? 0 : r;
    }
    stats.seeks++;
    stats.fseeks++;
    if (seek((int64_t)chunks[0].first) < 0)
        throw InputError(format_error("Failed to read %s: %s", path.c_str(), seekErrorText(file)));
    bam1_t* scratch = bam1_init();
    int got;
    bool found = false;
    // Records are scanned from the first chunk until one has tid < 0. That record is pushed back
    // with cram_unread_record so the next bam_read1 returns it first.
    while ((got = bam_read1(scratch)) > 0) {
        if (scratch->core.tid < 0) {
            found = true;
            break;
        }
    }
    bam1_destroy(scratch);
    if (got < 0) return -1;
    if (found) cram_unread_record(file);
    return 0;
}

int CRAMImpl::bam_read1(bam1_t*& b)
{
    // Returns 0 at end, positive on success, and -1 on error. A failed slice or record step with
    // no error bits set is treated as end of data.
    if (atEnd || !file) return 0;
    if (!b) b = bam1_init();
    if (cram_next_slice(file) < 0 || cram_next_bam(file, b) < 0) {
        if (!file->err) return 0;
        setFileError();
        return -1;
    }
    // The aux length is what remains of the data after the name, 4 bytes per CIGAR op, one quality
    // byte per base and the packed sequence. With data_len 100, n_cigar 2, l_qname 10 and l_qseq
    // 20, that is 100-8-10-20-10 = 52.
    b->l_aux = b->data_len - 4 * b->core.n_cigar - b->core.l_qname - b->core.l_qseq - (b->core.l_qseq + 1) / 2;
    return 56;
}

int CRAMImpl::write(bam1_t* b)
{
    // l_qname counts the trailing NUL, so a length under 2 means an empty name.
    if (!b || b->core.l_qname < 2) {
        lastError = 64;
        lastErrorText = "output empty query name";
        return -1;
    }
    if (!file) {
        lastError = EBADF;
        lastErrorText = "no open output";
        return -1;
    }
    // Records the encoder would refuse are rejected before queueing, with the read name in the
    // message.
    if (const char* why = cram_record_refusal(b)) {
        lastError = CRAM_ERR_OTHER;
        lastErrorText = std::string("Cannot write record ") + bam1_qname(b) + " as CRAM: " + why;
        return -1;
    }
    errno = 0;
    int r = cram_queue_checked_record(file, b);
    if (r < 0) {
        setWriteError();
        // The file's detail text, when set, replaces the errno text.
        if (file->err_detail) lastErrorText = file->err_detail;
        return -1;
    }
    return r;
}

void CRAMImpl::collectIndexEntries(cram_container_rec* c, std::deque<CRAMIndexEntry>& entries)
{
    // For each filled slice, entries are pulled with a cursor until the call returns 0 (last
    // entry) or a negative value. Each entry is stamped with the current stream position, and its
    // start is moved from 1-based to 0-based.
    if (!file || !c) return;
    const int64_t pos = cram_stream_tell(file->fp);
    for (int j = 0; j < c->curr_slice; j++) {
        int32_t cursor = 0;
        for (;;) {
            int32_t refid, start, span, off, size;
            int r = cram_index_slice_entry(c, j, &refid, &start, &span, &off, &size, &cursor);
            if (r < 0) break;
            entries.push_back(CRAMIndexEntry{refid, start - 1, span, pos, off, size});
            if (r == 0) break;
        }
    }
}

int CRAMImpl::copyPartContainer(cram_container_rec* c, int64_t partOffset, IOHandle* part,
                                std::deque<CRAMIndexEntry>& entries, size_t& cursor)
{
    // Slice headers are rewritten and the assembled container is written into part, at partOffset
    // when it is non-negative. The first failure skips the later steps, and sys_err fills errno so
    // setWriteError has text.
    const int64_t q = cram_stream_tell(file->fp);
    int r = 0;
    if (cram_rewrite_slice_headers(file, c) < 0) r = -1;
    if (r == 0 && partOffset >= 0 && cram_stream_seek(part, partOffset, SEEK_SET) < 0) r = -1;
    if (r == 0 && cram_container_write_assembled(file, c, part) < 0) r = -1;
    if (r < 0 && !errno && file->sys_err) errno = file->sys_err;
    int slice = -1;
    int32_t lastOffset = 0;
    // The entries for this container are taken in order from cursor. A new slice number starts
    // whenever the recorded slice offset changes, so several entries from one slice share a
    // landmark. With landmarks {0, 500} and length 900, sizes become 500 and 400. The remap runs
    // even when the write failed.
    while (cursor < entries.size() && entries[cursor].container == partOffset) {
        CRAMIndexEntry& e = entries[cursor];
        if (slice < 0 || e.slice != lastOffset) slice++;
        lastOffset = e.slice;
        if (slice < c->num_landmarks && c->landmark) {
            e.slice = c->landmark[slice];
            e.size = slice + 1 < c->num_landmarks ? c->landmark[slice + 1] - c->landmark[slice]
                                                  : c->length - c->landmark[slice];
        }
        e.container = q;
        cursor++;
    }
    return r;
}

void CRAMImpl::abandon()
{
    // For a writer, the pending container is destroyed unwritten; a reader is left untouched.
    if (!file || file->mode == 'r') return;
    if (file->ctr) {
        cram_container_destroy(file->ctr);
        file->ctr = nullptr;
    }
    // Closed like an input: nothing more is written.
    file->mode = 'r';
}

int64_t CRAMImpl::tell() { return cram_tell_voffset(file); }

// The high bits of the virtual offset give the container offset and the low 16 bits the slice
// argument. For example, 0x12340002 seeks container 0x1234 with 2. atEnd is cleared even when no
// file is open.
int CRAMImpl::seek(int64_t voffset)
{
    atEnd = 0;
    if (!file) return -1;
    return cram_seek_to_slice(file, voffset >> 16, (int)(voffset & 0xffff), 0);
}

int CRAMImpl::flush()
{
    errno = 0;
    // errno is cleared first so a failed flush reports its own errno.
    if (cram_file_flush(file) < 0) {
        setWriteError();
        return -1;
    }
    return 0;
}

bool CRAMImpl::setIndex(BAMIndexBase* idx)
{
    // A non-CRAM index detaches the file's table (null, 0) while the base class still keeps the
    // index.
    BAMHandle::setIndex(idx);
    CRAMIndex* ci = dynamic_cast<CRAMIndex*>(idx);
    cram_index_attach(file, ci ? ci->table : nullptr, ci ? ci->entryCount : 0);
    return true;
}

void CRAMImpl::setHeader(bam1_header_t* h)
{
    // The header pointer is stored without touching ownsHeader. It is converted into the file's
    // header model, replacing any previous model and rebuilding the reference table. A failed
    // conversion leaves the file's model as it was.
    header = h;
    if (!h || !file) return;
    sam_header_model* m = cram_header_from_bam(h);
    if (!m) return;
    // The read group of 1.x records without one, as the written header
    // ends with it.
    if (writing && (file->version >> 8) == 1 && !sam_header_find_read_group(m, "UNKNOWN"))
        sam_header_add_line(m, "RG", "ID", "UNKNOWN", "SM", "UNKNOWN", (const char*)nullptr);
    if (file->header) sam_header_release(file->header);
    file->header = m;
    cram_refs_from_header(file, m);
}

int CRAMImpl::buildCrai()
{
    const std::string name = path + ".crai";
    // The index is written to path + ".crai". A nonzero result is thrown only when the file has
    // error bits set, and the method returns 1 either way.
    if (cram_index_build(file, name.c_str()) != 0 && file->err)
        throw RuntimeError(
            format_error("Failed to build index for cram %s: %s", path.c_str(), fileErrorText(file, false).c_str()));
    return 1;
}

// ---- FetchState ------------------------------------------------------------------------

void CRAMImpl::FetchState::seek(int t, Locus b, Locus e, Locus mp)
{
    CRAMImpl* h = static_cast<CRAMImpl*>(handle);
    if (h && h->file) {
        // A negative target is stored as refid -2, and the 0-based begin becomes a 1-based start,
        // e.g. 99 becomes 100. An end of 2^31 is clamped to INT32_MAX.
        h->file->range.refid = t < 0 ? -2 : t;
        h->file->range.start = (int32_t)b + 1;
        // An end at or past 2^31 (to the contig's end) is open.
        h->file->range.end = e > (Locus)INT32_MAX ? INT32_MAX : (int32_t)e;
    }
    BAMHandle::FetchState::seek(t, b, e, mp);
}

void CRAMImpl::FetchState::seekChunk(uint64_t offset)
{
    CRAMImpl* h = static_cast<CRAMImpl*>(handle);
    // Every chunk seek counts in seeks, but fseeks counts only when the container part (offset >>
    // 16) changes. contiguous is cleared so the base state does not treat the next read as a
    // continuation.
    const int64_t old = h->tell();
    h->stats.seeks++;
    contiguous = 0;
    h->atEnd = 0;
    if (h->seek((int64_t)offset) < 0)
        throw InputError(format_error("Failed to read %s: %s", h->path.c_str(), seekErrorText(h->file)));
    if ((h->tell() >> 16) != (old >> 16)) h->stats.fseeks++;
}

// readdata opens CRAM inputs and makes CRAM writers through these.
static const bool kCramFormatRegistered = [] {
    // Registration runs during this translation unit's static initialisation; the lambda's value
    // only anchors that call.
    CRAMFormat f;
    f.openInput = openCramInput;
    f.makeWriter = makeCramWriter;
    f.makeParallelWriter = makeParallelCramWriter;
    f.printOptionsHelp = printCramOptionsHelp;
    registerCramFormat(f);
    return true;
}();
