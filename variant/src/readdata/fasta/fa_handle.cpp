// The reference FASTA reader and its ".fai" index.
#include "readdata/fasta/fa_handle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "base/input_error.h"
#include "readdata/interval/interval_input.h"
#include "readdata/io/io_handle.h"

namespace {

// Base byte -> byte written out: lower-case letters become upper case; bytes
// that can never be bases (line terminators, a header start) map to 0 and
// show that the file does not match its index.
struct BaseTable {
    // Indexed by the unsigned byte value.
    char map[256];
    BaseTable()
    {
        // Subtracting 32 turns 'a' into 'A'. Every other byte passes through unchanged unless it
        // is remapped below.
        for (int c = 0; c < 256; ++c) map[c] = (c >= 'a' && c <= 'z') ? char(c - 32) : char(c);
        map[int('\n')] = 0;
        map[int('\r')] = 0;
        map[int('>')] = 0;
        map[0] = 0;
    }
};
const BaseTable kBases;

// Bytes asked of the stream per read call in readBases.
constexpr size_t kReadChunk = 65536;
// Bases kept before the start of a fetch when the cache window slides on.
constexpr uint32_t kCacheBehind = 65536;
// Fetches longer than this bypass the cache.
constexpr uint32_t kCacheMaxFetch = 4 * FAHandle::kCacheBlock;

// Falls back to a fixed text when there is no stream or the stream reports no error.
const char* streamError(IOHandle* io)
{
    const char* s = io ? io->strerror() : nullptr;
    return s != nullptr ? s : "unknown error";
}

// Reads the next number of an index line: blanks, then decimal digits.
bool nextNumber(const char*& p, uint64_t max, uint64_t& value)
{
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f' || *p == '\v') ++p;
    // Fails when there is no digit or on overflow, since value*10+digit must stay at most max.
    // With max 0xffffffff, the text 4294967295 is accepted and 4294967296 is refused.
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v > (max - uint64_t(*p - '0')) / 10) return false;
        v = v * 10 + uint64_t(*p - '0');
    }
    value = v;
    return true;
}

// A negative size means the file cannot be found or read.
bool exists(const char* path) { return IOHandle::fileSize(path) >= 0; }

} // namespace

// Opens the FASTA, finds its index, checks that the text before the first header holds only blank
// and ';' lines, then loads the index. Any failure closes the stream and rethrows.
FAHandle::FAHandle(const char* p) : path(p ? p : "")
{
    stream = IOHandle::open(path.c_str(), "r");
    if (stream == nullptr)
        throw InputError(format_error("Failed to open FASTA file %s: %s", path.c_str(), std::strerror(errno)));
    try {
        // The index: path.fai, else the path with its extension replaced.
        // Looked up first, so that a user naming the index itself is told so
        // rather than that its text is no FASTA.
        std::string fai = path + ".fai";
        if (!exists(fai.c_str())) {
            size_t slash = path.rfind('/');
            size_t dot = path.rfind('.');
            bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
            if (hasExt && path.compare(dot, std::string::npos, ".fai") == 0)
                throw InputError(format_error("FASTA input %s is an index file", path.c_str()));
            // Example: if ref.fa.fai is absent for ref.fa, ref.fai is tried next; a path without
            // an extension has only the suffixed form.
            if (hasExt) fai = path.substr(0, dot) + ".fai";
            if (!hasExt || !exists(fai.c_str())) fai.clear();
        }
        // Lines before the first header: blank lines and ';' comments only.
        char buf[1024];
        int lineNo = 0;
        for (;;) {
            // read_until returns the bytes read, the newline included, reading at most sizeof buf
            // - 1 bytes per call.
            ssize_t n = stream->read_until(buf, sizeof buf - 1, '\n');
            if (n < 0)
                throw InputError(format_error("Failed to read FASTA file %s: %s", path.c_str(), streamError(stream)));
            // An empty file passes this loop, but the index must still list a contig.
            if (n == 0) break;
            ++lineNo;
            if (buf[0] == '>') break;
            if (buf[0] == '\n' || (n >= 2 && buf[0] == '\r' && buf[1] == '\n')) continue;
            if (buf[0] == ';') {
                bool ended = buf[n - 1] == '\n';
                // A comment line longer than one buffer is read on in pieces; one that has not
                // ended after ten more reads is refused.
                for (int i = 0; i < 10 && !ended; ++i) {
                    n = stream->read_until(buf, sizeof buf - 1, '\n');
                    if (n <= 0) break;
                    ended = buf[n - 1] == '\n';
                }
                if (ended) continue;
                throw InputError(format_error("FASTA: Comment too long at line %d in %s", lineNo, path.c_str()));
            }
            // Any other first byte is refused, including bases that appear before any header.
            throw InputError(format_error("FASTA: Invalid header at line %d in %s", lineNo, path.c_str()));
        }

        if (fai.empty())
            throw InputError(format_error("Failed to find FASTA index file for %s (make it with: samtools faidx %s)",
                                          path.c_str(), path.c_str()));
        std::unique_ptr<FAIIndex> idx(new FAIIndex);
        std::string why;
        if (loadIndex(*idx, fai.c_str(), &why) != 0) throw InputError(why);
        if (idx->names.empty())
            throw InputError(format_error("FASTA index file %s lists no contig (make it again with: samtools faidx %s)",
                                          fai.c_str(), path.c_str()));
        // The index is owned by this handle from here on; until this point, the unique_ptr frees
        // it if a check above throws.
        index = idx.release();
    } catch (...) {
        // A constructor that throws never reaches the destructor, so the stream is closed here.
        delete stream;
        stream = nullptr;
        throw;
    }
}

// The copy shares the index pointer and marks itself a clone, so only the original deletes the
// index, and the original must outlive its copies. The stream is duplicated so each copy keeps its
// own position.
FAHandle::FAHandle(const FAHandle& other) : path(other.path), index(other.index), isClone(true)
{
    stream = other.stream->dup();
    if (stream == nullptr)
        throw RuntimeError(format_error("Failed to open FASTA file %s: %s", path.c_str(), streamError(other.stream)));
}

FAHandle::~FAHandle()
{
    delete stream;
    if (!isClone) delete index;
}

const FAIEntry* FAHandle::entry(const char* contig) const
{
    if (contig == nullptr) return nullptr;
    auto it = index->entries.find(contig);
    return it == index->entries.end() ? nullptr : &it->second;
}

int64_t FAHandle::contigLength(const char* contig) const
{
    const FAIEntry* e = entry(contig);
    return e ? int64_t(e->length) : -1;
}

void FAHandle::noteFault(const char* message)
{
    // The first fault of the run is the one told (at its end); the run goes
    // on as far as it can, its outputs not kept.
    noteInputFault(message);
}

// Reads bases [beg,end) of a contig into out, using the index geometry to skip line terminators.
// It returns the count, which is less than end-beg if the file ends early, or -1 after noting a
// fault.
int FAHandle::readBases(const char* contig, const FAIEntry& e, uint32_t beg, uint32_t end, char* out)
{
    const uint64_t lb = e.lineBases, lw = e.lineWidth;
    // Base p lies on line p/lb at column p%lb, and each line takes lw bytes. With lb 60 and lw 61,
    // base 125 is at offset+5+122.
    auto fileOffset = [&](uint64_t p) { return e.offset + (p % lb) + (p / lb) * lw; };
    const uint64_t h = fileOffset(beg);
    // Up to the offset of the base after the range, so that the stream ends
    // where a fetch of the following range starts.
    const uint64_t last = fileOffset(end);
    // The seek is skipped when the stream already stands at the first byte, as it does after a
    // fetch of the preceding range.
    off_t at = stream->seek(0, SEEK_CUR);
    if (at < 0 || uint64_t(at) != h) {
        if (stream->seek(off_t(h), SEEK_SET) != off_t(h)) {
            noteFault(
                format_error("Truncated contig %s in FASTA file %s: the file ends before position %u of the contig",
                             contig, path.c_str(), beg + 1));
            return -1;
        }
    }
    char buf[kReadChunk];
    // Columns lb to lw-1 hold the line terminator and are skipped without a check.
    uint64_t col = beg % lb; // column of the next byte read
    uint64_t pos = h;
    const uint32_t want = end - beg;
    uint32_t n = 0;
    while (n < want && pos < last) {
        size_t chunk = size_t(std::min<uint64_t>(sizeof buf, last - pos));
        ssize_t got = stream->read(buf, chunk);
        if (got < 0) {
            noteFault(format_error("Failed to read FASTA file %s: %s", path.c_str(), streamError(stream)));
            return -1;
        }
        if (got == 0) break;
        pos += uint64_t(got);
        for (ssize_t i = 0; i < got && n < want; ++i) {
            if (col < lb) {
                char c = kBases.map[uint8_t(buf[i])];
                // A terminator or header byte where a base should be means the index offsets do
                // not fit the file.
                if (c == 0) {
                    noteFault(format_error("FASTA file %s does not match its index at contig %s:%u (make the index "
                                           "again with: samtools faidx %s)",
                                           path.c_str(), contig, beg + n + 1, path.c_str()));
                    return -1;
                }
                out[n++] = c;
            }
            if (++col == lw) col = 0;
        }
    }
    return int(n);
}

// Returns -1 for an unknown contig or a fault, and 0 for an empty range or one starting past the
// contig. Otherwise it returns the upper-cased bases of [beg, min(end, length)).
int FAHandle::fetch(const char* contig, Locus beg, Locus end, char* out)
{
    const FAIEntry* e = entry(contig);
    if (e == nullptr) return -1;
    if (beg >= end || beg >= e->length) return 0;
    const uint32_t n = std::min(end, e->length);
    const uint32_t want = n - beg;
    // The request is served from the window when the window holds the whole range.
    if (e == cacheEntry && beg >= cacheBeg && n <= cacheEnd) {
        std::memcpy(out, cache.data() + (beg - cacheBeg), want);
        return int(want);
    }
    // Long fetches read straight into out and leave the window as it is.
    if (want > kCacheMaxFetch) {
        int got = readBases(contig, *e, beg, n, out);
        if (got < 0) return -1;
        if (uint32_t(got) < want) {
            noteFault(format_error("Truncated contig %s in FASTA file %s", contig, path.c_str()));
            return -1;
        }
        return got;
    }
    // Load a new cache window [ws, we) covering [beg, n), keeping what the
    // current window already holds when the fetch moves forward into or
    // just past it.
    uint32_t ws, keep = 0;
    // Sliding forward keeps up to kCacheBehind bases before beg that the window already holds.
    // Example: with the window at [0,1000000) and beg at 990000, ws is 924464 and keep is 75536,
    // so only [1000000,we) is read.
    if (e == cacheEntry && beg >= cacheBeg && beg <= cacheEnd) {
        ws = std::max(cacheBeg, beg > kCacheBehind ? beg - kCacheBehind : 0);
        keep = cacheEnd - ws;
    } else {
        // A fresh window starts at a block boundary, or kCacheBehind before beg when beg lies past
        // the block's middle and more than kCacheBehind into it.
        ws = beg - beg % kCacheBlock;
        if (beg - ws > kCacheBlock / 2 && beg - ws > kCacheBehind) ws = beg - kCacheBehind;
    }
    // The window is at least one block long, stretched to reach n, then cut at the contig end.
    uint64_t we64 = std::max<uint64_t>(uint64_t(ws) + kCacheBlock, n);
    const uint32_t we = uint32_t(std::min<uint64_t>(we64, e->length));
    if (cache.size() < size_t(we - ws)) cache.resize(size_t(we - ws));
    if (keep) std::memmove(cache.data(), cache.data() + (ws - cacheBeg), keep);
    // Cleared first, so a failed read leaves no window claiming stale bytes.
    cacheEntry = nullptr;
    int got = readBases(contig, *e, ws + keep, we, cache.data() + keep);
    if (got < 0) return -1;
    cacheEntry = e;
    cacheBeg = ws;
    cacheEnd = ws + keep + uint32_t(got);
    // A short read leaves the window valid for what was read, but this fetch fails as truncated.
    if (n > cacheEnd) {
        noteFault(format_error("Truncated contig %s in FASTA file %s", contig, path.c_str()));
        return -1;
    }
    std::memcpy(out, cache.data() + (beg - cacheBeg), want);
    return int(want);
}

// Appends the contigs not yet in positions, each with range [0,length), and records each one's
// row. The names point into the index, so the table must not outlive it. Returns the index's
// contig count, not the number appended.
size_t FAHandle::getContigs(std::vector<Contig>& table, std::map<std::string, int>& positions) const
{
    for (const std::string& name : index->names) {
        if (positions.count(name)) continue;
        positions[name] = int(table.size());
        const auto it = index->entries.find(name);
        table.push_back(Contig{it->first.c_str(), 0, it->second.length});
    }
    return index->names.size();
}

// Parses lines made of a name, a tab, then length, offset, bases per line and bytes per line; any
// later fields are ignored. order is the line's position among the accepted entries.
int FAHandle::loadIndex(FAIIndex& index, const char* path, std::string* why)
{
    // The message is handed over in *why when asked for, else printed.
    auto fail = [why](const char* message) {
        if (why != nullptr)
            *why = message;
        else
            printErrorLine(message);
        return -1;
    };
    std::unique_ptr<IOHandle> in(IOHandle::open(path, "r"));
    if (!in) {
        return fail(format_error("Failed to open FASTA index file %s: %s", path, std::strerror(errno)));
    }
    intervalio::LineReader lr(in.get());
    int rc;
    while ((rc = lr.next()) > 0) {
        const int lineNo = lr.lineNumber();
        char* line = lr.line();
        char* tab = std::strchr(line, '\t');
        uint64_t length = 0, offset = 0, lineBases = 0, lineWidth = 0;
        const char* p = tab ? tab + 1 : nullptr;
        // length and both line sizes must fit in 32 bits, and the offset in 63 bits.
        if (p == nullptr || !nextNumber(p, 0xffffffffull, length) || !nextNumber(p, ~0ull >> 1, offset) ||
            !nextNumber(p, 0xffffffffull, lineBases) || !nextNumber(p, 0xffffffffull, lineWidth)) {
            return fail(format_error("FASTA: Malformed index entry at line %d of %s", lineNo, path));
        }
        // A contig with bases needs a usable line geometry.
        if (length > 0 && (lineBases == 0 || lineWidth < lineBases)) {
            return fail(format_error("FASTA: Invalid line length in index entry at line %d of %s", lineNo, path));
        }
        *tab = '\0';
        // The name ends at the first blank, control or non-ASCII byte.
        for (char* q = line; *q; ++q) {
            if (uint8_t(*q) <= ' ' || uint8_t(*q) >= 0x7f) {
                *q = '\0';
                break;
            }
        }
        // Names are compared after trimming, so two names that differ only after a blank clash.
        if (index.entries.count(line)) {
            return fail(format_error("FASTA: Duplicate index entry at line %d of %s", lineNo, path));
        }
        FAIEntry e{int32_t(index.names.size()), uint32_t(length), uint32_t(lineBases), uint32_t(lineWidth), offset};
        index.entries.emplace(line, e);
        index.names.emplace_back(line);
    }
    if (rc < 0) {
        return fail(format_error("Failed to read FASTA index file %s: %s", path, lr.errorText()));
    }
    if (in->close() != 0) {
        return fail(format_error("Failed to close file %s: %s", path, streamError(in.get())));
    }
    return 0;
}

// Writes one five-column line per entry, in the order of entries, which need not match names. A
// failed write is reported only at close.
int FAHandle::saveIndex(const FAIIndex& index, const char* path)
{
    std::unique_ptr<IOHandle> out(IOHandle::open(path, "w"));
    if (!out) {
        print_error("Failed to create FASTA index file %s: %s", path, std::strerror(errno));
        return -1;
    }
    bool ok = true;
    for (const auto& kv : index.entries) {
        const FAIEntry& e = kv.second;
        if (out->printf("%s\t%u\t%lu\t%u\t%u\n", kv.first.c_str(), e.length, (unsigned long)e.offset, e.lineBases,
                        e.lineWidth) < 0)
            ok = false;
    }
    if (out->close() != 0 || !ok) {
        print_error("Failed to close file %s: %s", path, streamError(out.get()));
        return -1;
    }
    return 0;
}
