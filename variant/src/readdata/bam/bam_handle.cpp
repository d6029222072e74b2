// The alignment-file handle base, region iteration and the reader factory.
#include "readdata/bam/bam_handle.h"

#include <strings.h>
#include <sys/stat.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include <zlib.h>

#include "base/env.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/startup_check.h"
#include "readdata/bam/bam_index.h"
#include "readdata/io/io_handle.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/bam/cram_format.h"
#include "readdata/bam/cram_probe.h"

namespace {

// Serializes the handle destructors that add their counters into a shared Counters from different
// threads.
std::mutex gStatsMutex;

// BAMCACHE_DUMPSTAT, read once by the first handle constructed.
bool dumpStats()
{
    static const bool on = envWhole("BAMCACHE_DUMPSTAT", "BAMCACHE_DUMPSTAT", INT32_MIN, INT32_MAX, 0) != 0;
    return on;
}

const StartupCheck dumpStatsCheck("readdata: BAMCACHE_DUMPSTAT", [] { dumpStats(); });

// Marks an open-ended chunk end, and the absence of an exact offset from firstRecordFrom.
constexpr uint64_t kAllOnes = ~uint64_t(0);

} // namespace

// ---- BAMHandle -----------------------------------------------------------------------

BAMHandle::BAMHandle(const char* p, const char* fmt) : path(p ? p : ""), format(fmt) { dumpStats(); }

BAMHandle::BAMHandle(IOHandle* stream, const char* p, const char* fmt) : path(p ? p : ""), format(fmt), io(stream)
{
    dumpStats();
}

BAMHandle::~BAMHandle()
{
    // The index is deleted only when owned. ownsIndex stays 0 unless setIndex ran.
    if (ownsIndex) delete index;
    index = nullptr;
    // Counters are reported only when BAMCACHE_DUMPSTAT is nonzero. They are added to sharedStats
    // under the lock when one is set, and otherwise printed if the handle did at least one fill.
    if (!dumpStats()) return;
    if (sharedStats) {
        std::lock_guard<std::mutex> lock(gStatsMutex);
        sharedStats->fills += stats.fills;
        sharedStats->seeks += stats.seeks;
        sharedStats->fseeks += stats.fseeks;
        sharedStats->records += stats.records;
        sharedStats->skipped += stats.skipped;
        sharedStats->dropped += stats.dropped;
        sharedStats->fetched += stats.fetched;
    } else if (stats.fills > 0) {
        std::fprintf(stderr,
                     "stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld/%ld/%ld "
                     "records/skipped/dropped/fetched %s\n",
                     static_cast<long>(stats.fills), static_cast<long>(stats.seeks), static_cast<long>(stats.fseeks),
                     static_cast<long>(stats.records), static_cast<long>(stats.skipped),
                     static_cast<long>(stats.dropped), static_cast<long>(stats.fetched), path.c_str());
    }
}

bool BAMHandle::setIndex(BAMIndexBase* idx)
{
    // Setting the same pointer again does not delete it, and the handle owns whatever index it
    // ends up holding.
    if (ownsIndex && index != idx) delete index;
    index = idx;
    ownsIndex = 1;
    return true;
}

bam1_header_t* BAMHandle::getHeader()
{
    // The header is read lazily. A failed read returns null, and the next call tries again.
    if (!header && readHeader() < 0) return nullptr;
    return header;
}

bool BAMHandle::validate(const bam1_t* b) const
{
    const bam1_core_t& c = b->core;
    if (c.tid < -1 || c.mtid < -1) return false;
    if (header && (c.tid >= header->n_targets || c.mtid >= header->n_targets)) return false;
    // Example: with l_qname 5 the data must hold at least 5 bytes, and the first NUL must sit at
    // data[4].
    if (b->data_len < c.l_qname || c.l_qname < 1 || !b->data) return false;
    const void* nul = std::memchr(b->data, 0, c.l_qname);
    return nul == b->data + c.l_qname - 1;
}

// ---- FetchState ----------------------------------------------------------------------

BAMHandle::FetchState::~FetchState()
{
    bam1_destroy(current);
    bam1_destroy(last);
}

int BAMHandle::FetchState::compare(const bam1_t* b) const
{
    const bam1_core_t& c = b->core;
    // For placed records, contigs are compared by tid difference. A record is before the region if
    // it ends before beg or starts before minPos, and after it if it starts at or past end. For
    // beg 100, end 200 and minPos 150, pos 120 gives -1, 160 gives 0 and 200 gives 1.
    if (c.tid >= 0 && tid >= 0) {
        if (c.tid != tid) return c.tid - tid;
        int32_t recEnd = b->cachedEnd ? b->cachedEnd : bam1_end(b);
        if (c.pos >= end) return 1;
        if (recEnd < beg) return -1;
        if (c.pos < minPos) return -1;
        return 0;
    }
    // An unplaced record is inside when fetching unplaced records and after otherwise. A placed
    // record met while fetching unplaced records counts as before.
    if (c.tid < 0) return tid < 0 ? 0 : 1;
    return -1;
}

void BAMHandle::FetchState::seekChunk(uint64_t offset)
{
    int64_t old = handle->tell();
    // When already at the offset no seek happens; contiguous may be set here but is never cleared.
    if (static_cast<uint64_t>(old) == offset) {
        if (linearFloor && offset <= linearFloor) contiguous = 1;
        return;
    }
    handle->stats.seeks++;
    // After a real seek, contiguity restarts: it is 1 only when landing at or before a nonzero
    // linearFloor.
    contiguous = linearFloor && offset <= linearFloor ? 1 : 0;
    if (handle->seek(static_cast<int64_t>(offset)) < 0)
        throw InputError(format_error("Failed to read %s: %s", handle->path.c_str(), "corrupted or truncated"));
    // A virtual offset holds the compressed block offset above its low 16 bits. 0x10000 and
    // 0x1FFFF lie in the same block, so only the seek count rises.
    if ((offset >> 16) != (static_cast<uint64_t>(old) >> 16)) handle->stats.fseeks++;
}

void BAMHandle::FetchState::queryIndex(int t, Locus b, Locus e, std::vector<std::pair<uint64_t, uint64_t>>& out)
{
    if (!handle->index) throw InputError(format_error("Index not loaded for BAM file %s", handle->path.c_str()));
    handle->index->query(t, b, e, out);
}

void BAMHandle::FetchState::endedBeyond()
{
    // All records of this contig at or beyond `end` follow a record read in
    // this gap-free run that lay before `end`, so `current` is the first of
    // them: the next adjacent window can read straight on.
    if (contiguous) sequential = 1;
}

bool BAMHandle::FetchState::nextChunk()
{
    // chunkIndex is -1 after a seek, so the first call opens chunks[0].
    chunkIndex++;
    if (chunkIndex >= static_cast<int32_t>(chunks.size())) return false;
    seekChunk(chunks[chunkIndex].first);
    return readInChunk();
}

bool BAMHandle::FetchState::readInChunk()
{
    for (;;) {
        // Resetting tid keeps the check after the loop from acting on a stale record when the
        // chunk yields no new one.
        if (current) current->core.tid = -1;
        bool exhausted = false;
        for (;;) {
            const int64_t at = handle->tell();
            if (static_cast<uint64_t>(at) >= chunks[chunkIndex].second) {
                exhausted = true;
                break;
            }
            int r = handle->bam_read1(current);
            if (handle->errorCode() != 0)
                throw InputError(format_error("Failed to read %s: %s", handle->path.c_str(), handle->errorText()));
            // At end of file or on a zero-byte read, the buffer is freed and current becomes null.
            if (r <= 0) {
                bam1_destroy(current);
                current = nullptr;
                return false;
            }
            currentBegin = at;
            currentEnd = handle->tell();
            // A record that runs past the chunk end ends the chunk. The check below still decides
            // whether it lies beyond the region.
            if (static_cast<uint64_t>(currentEnd) > chunks[chunkIndex].second) {
                exhausted = true;
                break;
            }
            handle->stats.records++;
            int c = compare(current);
            if (c < 0) {
                handle->stats.skipped++;
                contiguous = 1;
                continue;
            }
            if (c > 0) {
                handle->stats.dropped++;
                endedBeyond();
                return false;
            }
            contiguous = 1;
            // A record starting before beg is returned as is. The first record starting at or
            // after beg makes the current chunk open-ended and drops the later chunks, so reading
            // runs straight on until a record lies beyond the region.
            if (sequential || current->core.pos < beg) return true;
            chunks.resize(static_cast<size_t>(chunkIndex) + 1);
            chunks[chunkIndex].second = kAllOnes;
            sequential = 1;
            return true;
        }
        (void)exhausted;
        // With no record beyond the region, reading moves on to the next chunk.
        if (current && current->core.tid == tid && current->core.pos >= end) {
            handle->stats.dropped++;
            endedBeyond();
            return false;
        }
        // Next chunk, iteratively.
        chunkIndex++;
        if (chunkIndex >= static_cast<int32_t>(chunks.size())) return false;
        seekChunk(chunks[chunkIndex].first);
    }
}

bool BAMHandle::FetchState::readNext()
{
    // Unplaced records have no chunk bounds and are read until the end of the file.
    const int64_t at = handle->tell();
    int r = handle->bam_read1(current);
    if (r > 0) {
        currentBegin = at;
        currentEnd = handle->tell();
        handle->stats.records++;
        return true;
    }
    if (handle->errorCode() != 0)
        throw InputError(format_error("Failed to read %s: %s", handle->path.c_str(), handle->errorText()));
    bam1_destroy(current);
    current = nullptr;
    return false;
}

void BAMHandle::FetchState::next()
{
    // next must not be called once current is null, because clear has already parked the buffer in
    // last.
    assert(last == nullptr);
    if (!handle) return;
    if (tid < 0) {
        if (!readNext()) clear();
    } else {
        if (!readInChunk()) clear();
    }
}

void BAMHandle::FetchState::clear()
{
    assert(last == nullptr);
    if (last) bam1_destroy(last); // never reached when the protocol is kept
    // The buffer is kept in last so a later seek can reuse it, or restore it as the look-ahead
    // record of a continuing window.
    last = current;
    current = nullptr;
}

void BAMHandle::FetchState::seek(int t, Locus b, Locus e, Locus mp)
{
    if (!handle) return;
    handle->stats.fills++;
    if (t < 0) {
        if (last) std::swap(current, last);
        // Repositioning happens only when coming from placed records. A repeated unplaced seek
        // keeps the current position.
        if (tid >= 0) {
            if (handle->seekNoCoor() < 0)
                throw InputError(format_error("Failed to read %s: %s", handle->path.c_str(), "corrupted or truncated"));
            if (last) {
                bam1_destroy(last);
                last = nullptr;
            }
            if (!readNext()) clear();
        }
        tid = t;
        beg = end = minPos = 0;
        chunkIndex = -1;
        return;
    }
    const int32_t nb = static_cast<int32_t>(b), ne = static_cast<int32_t>(e), nm = static_cast<int32_t>(mp);
    // Example of a continuation: the previous window was [1000,2000) and the new seek is (t, 2000,
    // 3000, 2000). Reading continues in one open chunk from the file position, without an index
    // query.
    if (t == tid && nm == end && nb == nm && sequential) {
        chunks.clear();
        chunks.emplace_back(static_cast<uint64_t>(handle->tell()), kAllOnes);
    } else {
        chunks.clear();
        sequential = 0;
        contiguous = 0;
        const BAMIndex* bi = dynamic_cast<const BAMIndex*>(handle->index);
        // Records starting before minPos are not wanted: where the offset
        // of the first record starting at or after it is known (a read-dense
        // stretch), reading starts right there instead of at the index's
        // window, which may lie a pile of records earlier.
        const uint64_t exact = bi != nullptr && nm >= nb ? bi->firstRecordFrom(t, mp) : kAllOnes;
        if (exact != kAllOnes) {
            chunks.emplace_back(exact, kAllOnes);
            linearFloor = exact;
        } else {
            queryIndex(t, b, e, chunks);
            linearFloor = bi ? bi->linearMinOffset(t, b) : 0;
            if (linearFloor == kAllOnes) linearFloor = 0; // an unfilled entry says nothing
        }
    }
    tid = t;
    beg = nb;
    end = ne;
    minPos = nm;
    chunkIndex = -1;
    // The parked look-ahead record becomes current again. In a continuation it is returned
    // directly when inside the new window, or parked again when beyond it, which leaves the window
    // empty. Otherwise reading starts at the first chunk.
    if (last) {
        std::swap(current, last);
        if (last) {
            bam1_destroy(last);
            last = nullptr;
        }
        if (sequential && current) {
            int c = compare(current);
            if (c == 0) {
                chunkIndex = 0;
                return;
            }
            if (c > 0) {
                clear();
                return;
            }
        }
    }
    if (!nextChunk()) clear();
}

// ---- factory -------------------------------------------------------------------------

static BAMHandle* openCram(IOHandle* io, const char* path, FAHandle* reference, bool loadIndex)
{
    return cramFormat().openInput(io, path, reference, loadIndex);
}

// A local input without an index that is neither BAM nor CRAM would
// otherwise be reported as lacking an index: its first bytes (through gzip,
// which passes other data through as it is) say what it is.  With an index
// beside it, the reader's own checks name what is damaged.
static void refuseOtherFormat(const char* path)
{
    // Remote inputs are not checked here.
    if (IOHandle::isRemote(path)) return;
    const std::string p(path);
    struct stat st;
    // An index beside the file, named either path.bai or with .bam replaced by .bai, skips the
    // check.
    if (::stat((p + ".bai").c_str(), &st) == 0) return;
    if (p.size() > 4 && strcasecmp(p.c_str() + p.size() - 4, ".bam") == 0 &&
        ::stat((p.substr(0, p.size() - 4) + ".bai").c_str(), &st) == 0)
        return;
    // A missing file, a directory or a read error: the open of the input
    // reports it.
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
    gzFile f = gzopen(path, "rb");
    if (f == nullptr) return;
    char head[4] = {0, 0, 0, 0};
    const int n = gzread(f, head, sizeof head);
    gzclose(f);
    // A read error and the BAM magic both pass. Anything else, including input shorter than four
    // bytes, is refused, with a hint taken from the first bytes.
    if (n < 0) return;
    if (n == 4 && std::memcmp(head, "BAM\1", 4) == 0) return;
    const char* what = n > 0 && head[0] == '@' ? " (it looks like SAM: convert it with samtools view -b)"
                       : n >= 2 && head[0] == '#' && head[1] == '#' ? " (it looks like VCF)"
                       : n > 0 && head[0] == '>'                    ? " (it looks like FASTA)"
                                                                    : "";
    throw InvalidArgument(format_error("Input %s is not a BAM or CRAM file%s", path, what));
}

static BAMHandle* finishBamOpen(BAMImpl* h, bool loadIndex)
{
    try {
        // The content check runs only when an index is to be loaded.
        if (loadIndex) refuseOtherFormat(h->path.c_str());
        h->open("r");
        if (loadIndex) {
            BAMIndex* idx = new BAMIndex(h->path.c_str(), 0, "0");
            try {
                idx->load(h->path.c_str());
                idx->print(std::cerr);
            } catch (...) {
                delete idx;
                throw;
            }
            h->setIndex(idx);
        }
    } catch (...) {
        // Any failure frees the handle and passes the exception on.
        delete h;
        throw;
    }
    return h;
}

BAMHandle* openBAMHandle(const char* path, FAHandle* reference, bool loadIndex)
{
    if (isCramFile(path)) return openCram(nullptr, path, reference, loadIndex);
    return finishBamOpen(new BAMImpl(path), loadIndex);
}

BAMHandle* openBAMHandle(IOHandle* io, const char* path, const char* format, FAHandle* reference, bool loadIndex)
{
    // With a stream, only a format string of CRAM, in any letter case, selects CRAM. Every other
    // format, or none, opens as BAM.
    if (format && strcasecmp(format, "CRAM") == 0) return openCram(io, path, reference, loadIndex);
    return finishBamOpen(new BAMImpl(io, path), loadIndex);
}

void releaseCramRef(FAHandle* reference)
{
    // Does nothing when no releaser is available.
    if (CRAMRefReleaser f = cramRefReleaser()) f(reference);
}
