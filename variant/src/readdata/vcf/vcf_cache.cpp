// Region reader of indexed VCF-like files.
#include "readdata/vcf/vcf_cache.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/env.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/startup_check.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// capacity is computed as the malloc'd size minus these bytes, so the static_assert ties this
// constant to the Block layout.
constexpr int32_t kHeaderBytes = 24; // Block fields before the text
static_assert(offsetof(VCFCache::Block, text) == kHeaderBytes, "block header is 24 bytes");

struct Tunables {
    // Defaults: records up to 16 MiB, 16384-byte standard blocks, and reading on rather than
    // seeking when a jump is under 2000 positions.
    int32_t maxRecord = 16 << 20;
    int32_t blockSize = 16384;
    int32_t minSkip = 2000;
    bool dumpStat = false;
};

Tunables& tunables()
{
    // The lambda runs once, so every reader shares settings taken from the environment at first
    // use.
    static Tunables t = [] {
        Tunables v;
        v.maxRecord = int32_t(envSize("MAX_VCF_RECORD_SIZE", "MAX_VCF_RECORD_SIZE", 1, INT32_MAX, v.maxRecord));
        // A block must at least hold its header and a short line.
        v.blockSize = int32_t(envSize("VCFCACHE_BLOCKSIZE", "VCFCACHE_BLOCKSIZE", 64, INT32_MAX, v.blockSize));
        v.minSkip = int32_t(envSize("VCFCACHE_MINSKIP", "VCFCACHE_MINSKIP", 1, INT32_MAX, v.minSkip));
        v.dumpStat = envSetting("VCFCACHE_DUMPSTAT", "VCFCACHE_DUMPSTAT") != nullptr;
        return v;
    }();
    return t;
}

// Bad sizes stop the run when it starts rather than in a worker.
const StartupCheck tunablesCheck("readdata: VCFCACHE", [] { tunables(); });

std::atomic<uint64_t> g_standardBlocks{0};
std::mutex g_statsMutex;

// Free standard blocks of this thread, first in, first out.
struct BlockPool {
    // Only standard-size blocks are pooled (see releaseBlock), so any pooled block can serve an
    // allocBlock of that size. Being thread_local, a block goes back to the pool of the thread
    // that releases it.
    VCFCache::Block* head = nullptr;
    VCFCache::Block* tail = nullptr;
    int32_t count = 0;
    ~BlockPool()
    {
        while (head) {
            VCFCache::Block* n = head->next;
            free(head);
            head = n;
        }
    }
    void put(VCFCache::Block* b)
    {
        b->next = nullptr;
        if (tail)
            tail->next = b;
        else
            head = b;
        tail = b;
        ++count;
    }
    VCFCache::Block* take()
    {
        VCFCache::Block* b = head;
        if (b) {
            head = b->next;
            // Clearing tail when the list empties keeps put from linking onto a block already
            // handed out.
            if (!head) tail = nullptr;
            --count;
        }
        return b;
    }
};
thread_local BlockPool t_pool;

} // namespace

int32_t VCFCache::maxRecordSize() { return tunables().maxRecord; }
int32_t VCFCache::minSkip() { return tunables().minSkip; }

// ------------------------------------------------------------------ Event

int VCFCache::Event::parse(char* text)
{
    // Splits the line in place: the tabs after CHROM and POS, and between the next columns, become
    // NULs. cols holds offsets from text starting at ID, so cols[1] is REF, cols[5] INFO, cols[7]
    // the joined sample columns and cols[8] the line end. Returns -1 when there is no tab or POS
    // is not digits followed by a tab.
    line = text;
    char* p = strchr(text, '\t');
    if (p == nullptr) return -1;
    *p++ = 0;
    char* q = p;
    long long v = 0;
    while (*q >= '0' && *q <= '9') {
        // Digits past 2^40 are still walked but no longer added, so v cannot overflow; problem()
        // judges an oversized POS by its text.
        if (v < (1LL << 40)) v = v * 10 + (*q - '0');
        ++q;
    }
    if (q == p || *q != '\t') return -1;
    *q++ = 0;
    // POS is 1-based in the text and stored 0-based: "100" gives pos 99.
    pos = (int32_t)(v - 1);
    // Computed before the remaining tabs are cut, because after that strlen would stop at the
    // first cut.
    const uint32_t lineEnd = (uint32_t)((q - text) + strlen(q));
    ncols = 0;
    char* c = q;
    for (int i = 0; i < 8; ++i) {
        if (c == nullptr) {
            // Missing columns point at the line end, so their text reads as empty and their length
            // as zero.
            cols[i] = lineEnd;
            continue;
        }
        cols[i] = (uint32_t)(c - text);
        ++ncols;
        if (i == 7) break; // the sample columns stay joined
        char* t = strchr(c, '\t');
        if (t) {
            *t = 0;
            c = t + 1;
        } else {
            c = nullptr;
        }
    }
    cols[8] = lineEnd;
    // End: INFO END= (first occurrence starting an item), else pos + REF length.
    long long e = -1;
    if (ncols >= 6) {
        const char* info = text + cols[5];
        for (const char* s = info; (s = strstr(s, "END=")) != nullptr; ++s) {
            if (s == info || s[-1] == ';') {
                e = strtoll(s + 4, nullptr, 10);
                break;
            }
        }
    }
    // Without END=, end is one past the last REF base. Example: pos 99 with REF "ACG" has
    // cols[2]-cols[1] = 4 (the NUL included), so end = 99+4-1 = 102.
    if (e >= 0)
        end = (int32_t)e;
    else if (ncols >= 2)
        end = pos + (int32_t)(cols[2] - cols[1]) - 1;
    else
        end = pos;
    return 0;
}

std::string VCFCache::Event::problem(int32_t samples) const
{
    // Leading zeros are skipped while keeping at least one digit, so "000123" is judged by its 3
    // digits against the int32 maximum.
    const char* p = posText();
    while (*p == '0' && p[1] != 0) ++p;
    const size_t digits = strlen(p);
    if (digits > 10 || (digits == 10 && strcmp(p, "2147483647") > 0)) return "POS beyond 2147483647";
    // POS 0 is the only text that parse turns into pos -1 once the digit-count check has passed.
    if (pos < 0) return "POS 0";
    // ncols counts only columns after POS, so adding 2 reports the whole line: ncols 4 reads as 6
    // columns.
    if (ncols < 6) return std::to_string(ncols + 2) + " columns where a record has at least 8";
    if (refLength() == 0) return "empty REF";
    // END= item (the one parse took), whole and at or after POS.
    const char* info = line + cols[5];
    for (const char* s = info; (s = strstr(s, "END=")) != nullptr; ++s) {
        if (s != info && s[-1] != ';') continue;
        const char* v = s + 4;
        const char* e = v;
        long long value = 0;
        while (*e >= '0' && *e <= '9') {
            // Adding stops once the value passes the int32 maximum, so it stays bounded while the
            // rest of the digits are still walked.
            if (value <= 0x7fffffffLL) value = value * 10 + (*e - '0');
            ++e;
        }
        const std::string text(v, strcspn(v, ";"));
        if (e == v || (*e != ';' && *e != 0)) return "END=" + text + " is not a position";
        if (value > 0x7fffffffLL) return "END=" + text + " beyond 2147483647";
        if (value <= pos) return "END=" + text + " before POS";
        break;
    }
    // A negative samples skips the sample-count check, as for a reader without header facts.
    if (samples < 0) return {};
    int32_t columns = 0;
    // With fewer than 8 columns after POS there is no sample text, so columns stays 0 and matches
    // only a header that names no samples.
    if (ncols == 8) {
        const char* c = line + cols[7];
        const char* stop = line + cols[8];
        for (;;) {
            const char* t = (const char*)memchr(c, '\t', (size_t)(stop - c));
            // Two adjacent tabs, a leading tab or a trailing tab each give an empty column.
            if ((t ? t : stop) == c) return "an empty sample column";
            ++columns;
            if (t == nullptr) break;
            c = t + 1;
        }
    }
    if (columns != samples)
        return std::to_string(columns) + " sample columns where the header names " + std::to_string(samples);
    return {};
}

// ------------------------------------------------------------------ reader

namespace {

// Says how to make the index a local VCF lacks (the loaders have named the
// file they looked for).
// What makes the missing index of a local VCF (after ": "), or nothing.
std::string indexAdvice(const std::string& path)
{
    // Gives no advice for remote files, or when a .tbi or .idx already sits beside the file.
    // Otherwise the advice depends on whether the name ends in .gz or .bgz.
    if (IOHandle::isRemote(path.c_str())) return "";
    struct stat st;
    if (::stat((path + ".tbi").c_str(), &st) == 0 || ::stat((path + ".idx").c_str(), &st) == 0) return "";
    const size_t n = path.size();
    const bool gz = (n > 3 && path.compare(n - 3, 3, ".gz") == 0) || (n > 4 && path.compare(n - 4, 4, ".bgz") == 0);
    if (gz) return ": make it with tabix -p vcf " + path + " (the file must be compressed by bgzip, not gzip)";
    return ": it needs an index " + path + ".idx; or compress and index it: bgzip " + path + " && tabix -p vcf " +
           path + ".gz, and give " + path + ".gz";
}

} // namespace

VCFCache::VCFCache(const std::string& p) : VCFCache(p, GenomeIndex::Param()) {}

VCFCache::VCFCache(const std::string& p, const GenomeIndex::Param& param) : path(p)
{
    // Reads the settings now, so a bad value fails in the constructor rather than mid-read.
    tunables();
    handle = IOHandle::openCompressed(path.c_str(), "r");
    if (handle == nullptr)
        throw InputError(format_error("Failed to open vcf file %s: %s", path.c_str(), strerror(errno)));
    // Only the first 1023 bytes are sniffed, which holds the ##fileformat line; the spare byte is
    // for the terminating NUL. Every failure below deletes the handle, because a throwing
    // constructor runs no destructor.
    char buf[1024];
    const ssize_t n = handle->read(buf, 1023);
    if (n < 0) {
        std::string msg = format_error("Failed to read vcf file %s: %s", path.c_str(), handle->strerror());
        delete handle;
        handle = nullptr;
        throw InputError(msg);
    }
    if (n == 0) {
        delete handle;
        handle = nullptr;
        throw InputError(format_error("Empty vcf file %s", path.c_str()));
    }
    buf[n] = 0;
    int major = 0, minor = 0;
    if (sscanf(buf, "##fileformat=VCFv%d.%d", &major, &minor) != 2) {
        delete handle;
        handle = nullptr;
        throw InputError(format_error("Unrecognized format for vcf file %s", path.c_str()));
    }
    if (major != 4) {
        delete handle;
        handle = nullptr;
        throw InputError(format_error("Unsupported format v%d.%d for vcf file %s", major, minor, path.c_str()));
    }
    // The sniff consumed bytes, and readFacts must parse the header from its start.
    handle->seek(0, SEEK_SET);
    try {
        readFacts();
    } catch (...) {
        delete handle;
        handle = nullptr;
        throw;
    }
    // readFacts leaves the reader past the header, and the index offsets below are taken from the
    // file's start.
    handle->seek(0, SEEK_SET);
    // An index locates records in BGZF blocks: a plain gzip stream has none.
    if (dynamic_cast<GzipHandle*>(handle) != nullptr) {
        delete handle;
        handle = nullptr;
        throw InputError(format_error("VCF file %s is compressed with gzip, not BGZF, and cannot be read through an "
                                      "index: compress it with bgzip (zcat %s | bgzip > NEW.vcf.gz) and index it with "
                                      "tabix -p vcf NEW.vcf.gz",
                                      path.c_str(), path.c_str()));
    }
    // A reason from the loader is preferred. Without one, the message says how to make the missing
    // index.
    index = GenomeIndex::open(path.c_str(), param);
    if (index == nullptr || !index->load(path.c_str())) {
        const std::string why = index != nullptr ? index->loadError : std::string();
        delete index;
        index = nullptr;
        delete handle;
        handle = nullptr;
        if (!why.empty()) throw InputError(format_error("Failed to load index for %s: %s", path.c_str(), why.c_str()));
        throw InputError(format_error("Failed to load index for %s%s", path.c_str(), indexAdvice(path).c_str()));
    }
}

// A clone shares path, index, block size, facts and gvcf with its source, and reads through a
// duplicated handle. origin points at the non-clone's stats, even for a clone of a clone, so all
// counters end up in one place. The original deletes the shared index, so its clones must be
// destroyed first.
VCFCache::VCFCache(const VCFCache& o)
    : path(o.path), index(o.index), isClone(true), origin(o.origin ? o.origin : const_cast<Stats*>(&o.stats)),
      blockSize(o.blockSize), facts(o.facts), gvcf(o.gvcf)
{
    handle = o.handle->dup();
    if (handle == nullptr)
        throw InputError(format_error("Failed to open vcf file %s: %s", path.c_str(), strerror(errno)));
}

VCFCache::~VCFCache()
{
    // The window is cleared before the contig index goes back to the index, since events point
    // into blocks read for that contig.
    if (contig != nullptr) {
        clear();
        index->releaseContigIndex(contig);
        contig = nullptr;
    }
    clear();
    delete handle;
    // Clones may finish on several threads at once, so the merge into origin runs under the global
    // mutex.
    if (isClone) {
        std::lock_guard<std::mutex> lock(g_statsMutex);
        origin->fills += stats.fills;
        origin->seeks += stats.seeks;
        origin->records += stats.records;
        origin->skipped += stats.skipped;
        origin->dropped += stats.dropped;
        origin->fetched += stats.fetched;
        origin->maxBlocks = std::max(origin->maxBlocks, stats.maxBlocks);
        origin->maxBlockSize = std::max(origin->maxBlockSize, stats.maxBlockSize);
    } else {
        if (tunables().dumpStat) {
            std::lock_guard<std::mutex> lock(g_statsMutex);
            fprintf(stderr,
                    "stat: %lu/%lu fills/seeks %lu/%lu/%lu/%lu records/skipped/dropped/fetched %lu/%lu/%lu cbs/cbn/cbz "
                    "%s\n",
                    (unsigned long)stats.fills, (unsigned long)stats.seeks, (unsigned long)stats.records,
                    (unsigned long)stats.skipped, (unsigned long)stats.dropped, (unsigned long)stats.fetched,
                    (unsigned long)std::max<uint64_t>(stats.maxBlockSize, (uint64_t)tunables().blockSize),
                    (unsigned long)stats.maxBlocks, (unsigned long)g_standardBlocks.load(), path.c_str());
        }
        delete index;
    }
}

// The sample count of the #CHROM line and the ##contig lengths: what every
// record is checked against.
void VCFCache::readFacts()
{
    // Each read_until returns at most 4095 bytes, so a longer line arrives in pieces that are
    // joined in line until a piece ends in a newline.
    auto f = std::make_shared<HeaderFacts>();
    std::string line;
    char buf[4096];
    for (;;) {
        line.clear();
        bool newline = false;
        for (;;) {
            const ssize_t n = handle->read_until(buf, sizeof buf - 1, '\n');
            if (n < 0)
                throw InputError(format_error("Failed to read vcf file %s: %s", path.c_str(), handle->strerror()));
            if (n == 0) break;
            line.append(buf, (size_t)n);
            if (buf[n - 1] == '\n') {
                newline = true;
                break;
            }
            // The length limit applies only while a line is still incomplete, before it is
            // examined.
            if (line.size() > (size_t)tunables().maxRecord)
                throw InputError(format_error("Cannot handle vcf lines longer than %d in file %s", tunables().maxRecord,
                                              path.c_str()));
        }
        // Stops at the first non-header line or at the end of data, leaving the reader past that
        // line, which is why the constructor rewinds.
        if (line.empty() || line[0] != '#') break;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.compare(0, 6, "#CHROM") == 0) {
            int32_t columns = 1;
            // #CHROM has 8 fixed columns plus FORMAT, so samples = tabs + 1 - 9: 11 columns give 2
            // samples.
            for (char c : line) columns += c == '\t';
            f->samples = columns > 9 ? columns - 9 : 0;
        } else if (line.compare(0, 10, "##contig=<") == 0) {
            // ID and length among the comma-separated attributes.
            std::string id;
            long long length = -1;
            size_t at = 10;
            while (at < line.size()) {
                size_t stop = line.find(',', at);
                // The last attribute ends before the closing '>'.
                if (stop == std::string::npos) stop = line.size() - (line.back() == '>' ? 1 : 0);
                const std::string item = line.substr(at, stop - at);
                if (item.compare(0, 3, "ID=") == 0)
                    id = item.substr(3);
                else if (item.compare(0, 7, "length=") == 0 && item.size() > 7 &&
                         item.find_first_not_of("0123456789", 7) == std::string::npos && item.size() < 18)
                    length = atoll(item.c_str() + 7);
                at = stop + 1;
            }
            // declared takes every contig with an ID, even without a usable length. lengths keeps
            // only values from 1 to 2^32-1.
            if (!id.empty()) f->declared.insert(id);
            if (!id.empty() && length > 0 && length <= 0xffffffffLL) f->lengths[id] = (uint32_t)length;
        }
        if (!newline) break;
    }
    facts = std::move(f);
}

// Every record error names the file, the contig and the POS text. atIndexOffset adds a hint when
// the record was reached by a seek to an index offset.
[[noreturn]] void VCFCache::corrupt(const Event& ev, const char* why, bool atIndexOffset) const
{
    throw InputError(format_error("Corrupted vcf file %s, record at %s:%s: %s%s", path.c_str(), ev.chrom(),
                                  ev.posText(), why, atIndexOffset ? " (the index may not match the file)" : ""));
}

VCFCache::Block* VCFCache::allocBlock(int32_t size)
{
    // A size of 0 or less means the reader's current block size, which starts at the standard size
    // and doubles for long lines. Only standard-size blocks come from the pool; g_standardBlocks
    // counts those newly malloc'd.
    const int32_t std = tunables().blockSize;
    if (size <= 0) size = blockSize ? (int32_t)blockSize : std;
    Block* b = nullptr;
    if (size == std) b = t_pool.take();
    if (b == nullptr) {
        b = (Block*)malloc((size_t)size);
        if (b == nullptr) throw RuntimeError(format_error("Out of memory reading vcf file %s", path.c_str()));
        if (size == std) ++g_standardBlocks;
    }
    b->next = nullptr;
    b->used = 0;
    b->capacity = size - kHeaderBytes;
    b->minPos = -1;
    b->maxEnd = 0;
    if ((uint64_t)size > stats.maxBlockSize) stats.maxBlockSize = (uint64_t)size;
    return b;
}

void VCFCache::releaseBlock(Block* b)
{
    // The size is recovered from capacity, so a block grown for a long line is freed rather than
    // pooled.
    if (b->capacity + kHeaderBytes == tunables().blockSize)
        t_pool.put(b);
    else
        free(b);
}

void VCFCache::clear()
{
    // stats.maxBlocks keeps the highest block count seen, recorded here before the window is
    // emptied.
    if ((uint64_t)nblocks > stats.maxBlocks) stats.maxBlocks = (uint64_t)nblocks;
    for (Block* b : blocks) releaseBlock(b);
    blocks.clear();
    blockEvents.clear();
    nblocks = 0;
    // Events at or past filledTo were read beyond the filled range. They go unused and are counted
    // as dropped.
    for (const Event& e : events)
        if ((uint32_t)e.pos >= filledTo) ++stats.dropped;
    events.clear();
}

void VCFCache::setContig(const char* name)
{
    GenomeIndex::ContigIndex* ci = name ? index->getContigIndex(name) : nullptr;
    // Each lookup is balanced by a release, so asking again for the current contig keeps the
    // loaded window as it is.
    if (ci != nullptr && ci == contig) {
        index->releaseContigIndex(ci);
        return;
    }
    if (contig != nullptr) {
        clear();
        index->releaseContigIndex(contig);
    }
    windowStart = filledTo = 0;
    sequential = false;
    lastPos = -1;
    lastBlockEnd = -1;
    contig = ci;
    // Without a header length, contigLength is the uint32 maximum and no position lies past it.
    // With no ##contig lines at all, every contig counts as declared.
    contigLength = 0xffffffffu;
    contigDeclared = true;
    if (ci != nullptr && facts) {
        auto it = facts->lengths.find(ci->name);
        if (it != facts->lengths.end()) contigLength = it->second;
        contigDeclared = facts->declared.empty() || facts->declared.count(ci->name) != 0;
    }
}

void VCFCache::advance(uint32_t from, uint32_t to)
{
    // Keeps events covering [from, to) for a caller that mostly moves forward. A step back
    // discards the window and refills it. A step forward releases whole blocks whose events all
    // end by from, and only the part beyond filledTo is read.
    if (from < windowStart) {
        clear();
        windowStart = from;
        filledTo = 0;
        sequential = false;
        lastPos = -1;
        lastBlockEnd = -1;
        // After a step back, a call with to 0 only resets the window.
        if (to == 0) return;
    } else if (from > windowStart) {
        // Blocks whose every event ended at or before from go back, with
        // exactly their own events (counted per block, so that an event of
        // a released block never outlives its text).
        while (!blocks.empty() && blocks.front()->maxEnd <= (int32_t)from) {
            Block* b = blocks.front();
            const int32_t n = blockEvents.front();
            blocks.pop_front();
            blockEvents.pop_front();
            --nblocks;
            releaseBlock(b);
            for (int32_t i = 0; i < n && !events.empty(); ++i) events.pop_front();
        }
        if (blocks.empty()) events.clear();
        windowStart = from;
    }
    if (filledTo >= to) return;
    uint32_t start = from;
    // When the new start is within minSkip of what has been read, reading on from filledTo
    // replaces a new index query. With filledTo 10000 and minSkip 2000, from 11500 reads on from
    // 10000, while from 13000 queries the index.
    if (filledTo != 0 && from < filledTo + (uint32_t)tunables().minSkip) start = filledTo;
    fill(start, to, filledTo);
    uint32_t f = to;
    // filledTo moves to the last kept event's position when the read went past to.
    if (!events.empty() && (uint32_t)events.back().pos > f) f = (uint32_t)events.back().pos;
    filledTo = f;
}

void VCFCache::fill(uint32_t from, uint32_t to, uint32_t prevFilled)
{
    if (contig == nullptr) return;
    ++stats.fills;
    std::vector<GenomeIndex::Chunk> ranges;
    // When continuing, the reader already sits where the last fill stopped, so it reads on to the
    // contig's end offset without the index.
    const bool continuing = sequential && from == prevFilled;
    if (continuing) {
        ranges.emplace_back(handle->seek(0, SEEK_CUR), contig->end);
    } else {
        sequential = false;
        lastPos = -1;
        lastBlockEnd = -1;
        // A fresh query drops the whole window before seeking.
        clear();
        // No chunks for the range means no records, and the window stays empty.
        if (!contig->query(from, to, ranges) || ranges.empty()) return;
        if (handle->seek(ranges[0].first, SEEK_SET) < 0)
            throw InputError(format_error("Failed to read vcf file %s at an offset from its index, %s", path.c_str(),
                                          handle->strerror()));
        ++stats.seeks;
    }
    size_t ri = 0;
    bool firstOfFill = true;
    const int32_t maxRec = tunables().maxRecord;
    Block* blk = nullptr;
    int32_t blkEvents = 0;
    // The last block is reused while it has more than one spare byte, so short fills do not each
    // take a new block.
    if (!blocks.empty() && blocks.back()->capacity - blocks.back()->used > 1) {
        blk = blocks.back();
        blkEvents = blockEvents.back();
        blocks.pop_back();
        blockEvents.pop_back();
        --nblocks;
    }
    // blkEvents is captured by reference, so it must hold this block's event count when keep runs;
    // advance relies on that count to pop exactly the block's events. An empty block goes back at
    // once.
    auto keep = [&](Block* b) {
        if (b == nullptr) return;
        if (b->used > 0) {
            blocks.push_back(b);
            blockEvents.push_back(blkEvents);
            ++nblocks;
            if ((uint64_t)nblocks > stats.maxBlocks) stats.maxBlocks = (uint64_t)nblocks;
        } else {
            releaseBlock(b);
        }
    };
    try {
        for (;;) {
            off_t at = handle->seek(0, SEEK_CUR);
            // Chunks wholly behind the reader are passed over, and a gap before the next chunk is
            // crossed with a seek.
            if (at >= ranges[ri].second) {
                ++ri;
                while (ri < ranges.size() && ranges[ri].second <= at) ++ri;
                if (ri >= ranges.size()) break;
                if (at < ranges[ri].first) {
                    if (handle->seek(ranges[ri].first, SEEK_SET) < 0)
                        throw InputError(
                            format_error("Failed to read vcf file %s, %s", path.c_str(), handle->strerror()));
                    ++stats.seeks;
                    at = ranges[ri].first;
                }
            }
            if (blk == nullptr) blk = allocBlock(0);
            // Read one line behind the block's used bytes, growing as needed.
            int32_t lineStart = blk->used;
            int32_t got = 0;
            bool complete = false;
            for (;;) {
                // One byte is always left free. When room is 0, no read is made and the line is
                // handled as not fitting.
                const int32_t room = blk->capacity - lineStart - got - 1;
                ssize_t n = room > 0 ? handle->read_until(blk->text + lineStart + got, (size_t)room, '\n') : 0;
                if (n < 0)
                    throw InputError(format_error("Failed to read vcf file %s, %s%s", path.c_str(), handle->strerror(),
                                                  !sequential ? " (the index may not match the file)" : ""));
                // No bytes at the start of a line is the end of data. No bytes after part of a
                // line means the file ends without a newline.
                if (room > 0 && n == 0) {
                    if (got > 0) throw InputError(format_error("Truncated vcf file %s", path.c_str()));
                    break; // end of data
                }
                got += (int32_t)n;
                if (n > 0 && blk->text[lineStart + got - 1] == '\n') {
                    complete = true;
                    break;
                }
                // A short read without a newline is likewise a file that ends mid-line.
                if (room > 0 && n < room) throw InputError(format_error("Truncated vcf file %s", path.c_str()));
                // The line does not fit in this block.
                if (lineStart == 0) {
                    const int32_t cur = blockSize ? (int32_t)blockSize : tunables().blockSize;
                    if (cur >= maxRec)
                        throw InputError(
                            format_error("Cannot handle vcf lines longer than %d in file %s", got, path.c_str()));
                    blockSize = (uint32_t)std::min<int64_t>((int64_t)cur * 2, maxRec);
                }
                Block* nb = allocBlock(0);
                while (nb->capacity - 1 <= got) {
                    // A line bigger than the reader's block size: grow again.
                    const int32_t cur = blockSize ? (int32_t)blockSize : tunables().blockSize;
                    releaseBlock(nb);
                    if (cur >= maxRec)
                        throw InputError(
                            format_error("Cannot handle vcf lines longer than %d in file %s", got, path.c_str()));
                    blockSize = (uint32_t)std::min<int64_t>((int64_t)cur * 2, maxRec);
                    nb = allocBlock(0);
                }
                // The partial line moves to the new block, and the old block is cut back to before
                // it and kept.
                memcpy(nb->text, blk->text + lineStart, (size_t)got);
                blk->used = lineStart;
                keep(blk);
                blk = nb;
                blkEvents = 0;
                lineStart = 0;
            }
            if (!complete) break;
            char* text = blk->text + lineStart;
            // The newline, and a CR before it, become NULs, so the text ends where the data does.
            text[got - 1] = 0;
            if (got > 1 && text[got - 2] == '\r') text[got - 2] = 0;
            // Header lines are not records. used is not advanced, so the next line overwrites
            // their bytes.
            if (text[0] == '#') continue;
            ++stats.records;
            Event ev;
            if (ev.parse(text) != 0) {
                const std::string where =
                    lastPos >= 0 ? " after " + contig->name + ":" + std::to_string(lastPos + 1) : "";
                // parse cut the line at its first tab, if it has one.
                size_t len = (size_t)got - 1;
                if (len > 0 && text[len - 1] == 0) --len; // a '\r' removed
                throw InputError(format_error("Corrupted vcf file %s, record%s: %s%s", path.c_str(), where.c_str(),
                                              strlen(text) < len ? "POS is not a number" : "a line without columns",
                                              !sequential ? " (the index may not match the file)" : ""));
            }
            if (strcmp(ev.chrom(), contig->name.c_str()) != 0) {
                // Past the first record of a query the contig's data has
                // simply ended (an offset at a block end may be spelled as
                // the next block's start).
                if (sequential) break;
                throw InputError(format_error("Corrupted index for %s: the record at %s:%s lies where the index "
                                              "places contig %s",
                                              path.c_str(), ev.chrom(), ev.posText(), contig->name.c_str()));
            }
            if (!contigDeclared) corrupt(ev, "its contig is not declared in the header (##contig)", false);
            {
                const std::string why = ev.problem(facts ? facts->samples : -1);
                if (!why.empty()) corrupt(ev, why.c_str(), !sequential);
            }
            // Positions are 0-based, so a pos equal to the header length is already past the
            // contig's end.
            if ((uint32_t)ev.pos >= contigLength) {
                const std::string why = "past the end of the contig (length " + std::to_string(contigLength) + ")";
                corrupt(ev, why.c_str(), false);
            }
            if (lastPos > ev.pos)
                throw InputError(format_error("Unsorted vcf file %s: the record at %s:%s follows position %lld",
                                              path.c_str(), ev.chrom(), ev.posText(), (long long)lastPos + 1));
            // In gVCF mode, a record must not start inside the END= range of an earlier record.
            if (gvcf && lastBlockEnd > ev.pos) {
                const std::string why =
                    "it starts inside the reference block that ends at " + std::to_string(lastBlockEnd);
                corrupt(ev, why.c_str(), false);
            }
            lastPos = ev.pos;
            if (ev.hasEndKey()) lastBlockEnd = ev.end;
            // The first record of an index query decides the read. If it is already at or past to,
            // the range holds nothing. Otherwise reading turns sequential up to the contig's end
            // offset, the index having served only to find the start.
            if (!sequential) {
                if ((uint32_t)ev.pos >= to) {
                    ++stats.dropped;
                    break;
                }
                ranges.assign(1, GenomeIndex::Chunk(at, contig->end));
                ri = 0;
                sequential = true;
            } else if (continuing && firstOfFill && ev.end <= (int32_t)from) {
                throw InputError(format_error("Unsorted vcf file %s: the record at %s:%s ends before position %u",
                                              path.c_str(), ev.chrom(), ev.posText(), from + 1));
            }
            firstOfFill = false;
            // Records ending at or before the window start are still checked but not stored.
            if (ev.end <= (int32_t)windowStart) {
                ++stats.skipped;
                continue; // its bytes are overwritten by the next line
            }
            // Committing used keeps this text alive. minPos and maxEnd let advance release the
            // block once every event ends by from.
            blk->used = lineStart + got;
            if (blk->minPos < 0 || ev.pos < blk->minPos) blk->minPos = ev.pos;
            if (ev.end > blk->maxEnd) blk->maxEnd = ev.end;
            events.push_back(ev);
            ++blkEvents;
            // The first record at or past to is kept and ends the fill; advance then raises
            // filledTo to its position.
            if ((uint32_t)ev.pos >= to) break;
            // A full block is stored, and the next line gets a new one.
            if (blk->capacity - blk->used <= 1) {
                keep(blk);
                blk = nullptr;
                blkEvents = 0;
            }
        }
    } catch (...) {
        // On error the block being filled still goes into blocks or back to the pool, so stored
        // events keep their text and no block is lost.
        keep(blk);
        throw;
    }
    keep(blk);
}

void VCFCache::fetch(uint32_t from, uint32_t to, std::vector<Event*>& out)
{
    // events are in position order, so the scan stops at the first at or past to. It returns those
    // overlapping [from, to) as pointers into events, which hold until the window removes those
    // events.
    for (Event& e : events) {
        if ((uint32_t)e.pos >= to) break;
        if (e.end > (int32_t)from) {
            out.push_back(&e);
            ++stats.fetched;
        }
    }
}

void VCFCache::readHeader(VCFHeader& header)
{
    // The position is restored, so a window in progress reads on from where it was.
    const off_t keep = handle->seek(0, SEEK_CUR);
    handle->seek(0, SEEK_SET);
    header.read(handle);
    handle->seek(keep, SEEK_SET);
}

VCFCache::Event* VCFCache::readFirstRecord(VCFHeader& header, std::vector<char>& buf)
{
    const off_t keep = handle->seek(0, SEEK_CUR);
    // Restore puts the reader back on every return and every throw.
    struct Restore {
        IOHandle* h;
        off_t at;
        ~Restore() { h->seek(at, SEEK_SET); }
    } restore{handle, keep};
    handle->seek(0, SEEK_SET);
    header.read(handle);
    const int32_t maxRec = tunables().maxRecord;
    int32_t size = tunables().blockSize;
    // A record limit smaller than a block leaves no size to read with, so nothing is returned.
    if (maxRec < size) return nullptr;
    // The Event is built at the start of buf, padded to 16 bytes, with the line text after it, so
    // the caller's buffer holds both.
    const size_t area = (sizeof(Event) + 15) & ~(size_t)15;
    for (;;) {
        buf.assign(area + (size_t)size, 0);
        const off_t lineAt = handle->seek(0, SEEK_CUR);
        char* text = buf.data() + area;
        const ssize_t n = handle->read_until(text, (size_t)size - 1, '\n');
        if (n < 0) throw InputError(format_error("Failed to read vcf file %s, %s", path.c_str(), handle->strerror()));
        if (n == 0) return nullptr;
        if (text[n - 1] != '\n') {
            // A buffer filled without a newline doubles, and the line is read again from lineAt; a
            // shorter read without one is a truncated file.
            if (n == size - 1) {
                if (size >= maxRec)
                    throw InputError(format_error("Cannot handle vcf lines longer than %d in file %s",
                                                  (int)(buf.size() - area), path.c_str()));
                size = (int32_t)std::min<int64_t>((int64_t)size * 2, maxRec);
                handle->seek(lineAt, SEEK_SET);
                continue;
            }
            throw InputError(format_error("Truncated vcf file %s", path.c_str()));
        }
        if (text[0] == '#') continue;
        text[n - 1] = 0;
        if (n > 1 && text[n - 2] == '\r') text[n - 2] = 0;
        Event* ev = new (buf.data()) Event();
        const bool columns = strchr(text, '\t') != nullptr;
        if (ev->parse(text) != 0)
            throw InputError(format_error("Corrupted vcf file %s, first record: %s", path.c_str(),
                                          columns ? "POS is not a number" : "a line without columns"));
        const std::string why = ev->problem(facts ? facts->samples : -1);
        if (!why.empty()) corrupt(*ev, why.c_str(), false);
        return ev;
    }
}

std::vector<Contig> chooseContigGroup(const std::map<std::string, std::vector<Contig>>& groups,
                                      const std::vector<Contig>& names)
{
    // With several header contig groups, picks the one sharing most names with names. Ties keep
    // the first in map key order. Example: group A with 3 hits and group B with 5 gives B.
    if (groups.empty()) return {};
    if (groups.size() == 1) return groups.begin()->second;
    const std::vector<Contig>* best = nullptr;
    size_t bestHits = 0;
    for (const auto& kv : groups) {
        size_t hits = 0;
        for (const Contig& c : kv.second)
            for (const Contig& n : names)
                if (strcmp(c.name, n.name) == 0) {
                    ++hits;
                    break;
                }
        if (best == nullptr || hits > bestHits) {
            best = &kv.second;
            bestHits = hits;
        }
    }
    return *best;
}

bool VCFCache::checkContigs(const std::vector<Contig>& ref, const std::map<std::string, int>& refMap, bool verbose)
{
    VCFHeader h;
    readHeader(h);
    return checkHeaderContigs(h, ref, refMap, verbose);
}

bool VCFCache::checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& ref,
                                  const std::map<std::string, int>& refMap, bool verbose)
{
    const auto groups = header.getContigs();
    if (groups.empty()) return true;
    // The index's own contig list picks which header group is compared.
    const std::vector<Contig> list = chooseContigGroup(groups, index->contigs);
    bool ok = true, matched = false;
    for (const Contig& c : list) {
        auto it = refMap.find(c.name);
        // A name missing from refMap, or mapped outside ref, counts as absent from the reference.
        if (it == refMap.end() || it->second < 0 || (size_t)it->second >= ref.size()) {
            if (verbose)
                fprintf(stderr, "Contig %s from the vcf file %s is not present in the reference\n", c.name,
                        path.c_str());
            ok = false;
            continue;
        }
        // A length of 0xffffffff is accepted as matching any reference length. A size mismatch is
        // printed even when verbose is off.
        if (c.length == 0xffffffffu || c.length == ref[it->second].length) {
            matched = true;
        } else {
            fprintf(stderr, "Contig %s has a different size in the vcf file %s than in the reference\n", c.name,
                    path.c_str());
            ok = false;
        }
    }
    // The warning appears when the group has contigs but none matched, and it does not change the
    // result.
    if (!list.empty() && !matched)
        fprintf(stderr, "Warning: Contigs in the vcf file %s do not match any contigs in the reference\n",
                path.c_str());
    return ok;
}

std::vector<Contig> VCFCache::getContigs()
{
    // Only the original fills in lengths, and only when the index carries none (first length 0).
    // Lengths come from the best header group, matched by name.
    if (!isClone && !index->contigs.empty() && index->contigs[0].length == 0) {
        VCFHeader h;
        readHeader(h);
        const auto groups = h.getContigs();
        const std::vector<Contig> group = chooseContigGroup(groups, index->contigs);
        std::vector<Contig> list(index->contigs);
        for (Contig& c : list)
            for (const Contig& g : group)
                if (strcmp(c.name, g.name) == 0) {
                    c.length = g.length;
                    break;
                }
        std::vector<std::string> names;
        for (const Contig& c : list) names.emplace_back(c.name);
        for (size_t i = 0; i < list.size(); ++i) list[i].name = names[i].c_str();
        index->setContigs(list);
    }
    return index->contigs;
}

bool checkVcfContigs(FAHandle* ref, const char* path, bool verbose)
{
    // With no reference there is nothing to compare, so the check passes.
    if (ref == nullptr) return true;
    std::vector<Contig> table;
    std::map<std::string, int> positions;
    ref->getContigs(table, positions);
    GenomeIndex::Param p;
    // A full reader is opened, index included, to read the header contigs.
    VCFCache cache(path, p);
    return cache.checkContigs(table, positions, verbose);
}

// ------------------------------------------------------------------ fields

void VCFFieldIterator::init(const VCFCache::Event* ev, int32_t s)
{
    // With s < 0, walks the INFO items key=value separated by ';'. Otherwise, walks the FORMAT
    // keys paired with sample s's ':'-separated values. index -1 marks the end.
    event = ev;
    sample = s;
    index = 0;
    keyLen = valueLen = 0;
    if (s < 0) {
        // key and value start at INFO with zero lengths, so next() begins at its first character.
        key = value = ev->line + ev->cols[5];
        sampleEnd = nullptr;
    } else {
        key = ev->line + ev->cols[6];
        keyLen = 0;
        const char* p = ev->line + ev->cols[7];
        const char* lineEnd = ev->line + ev->cols[8];
        if (ev->ncols < 8 || p >= lineEnd) {
            index = -1;
            return;
        }
        // Sample s is found by skipping s tabs in the joined sample text; a line with too few
        // samples ends the iteration at once.
        for (int32_t i = 0; i < s; ++i) {
            const char* t = (const char*)memchr(p, '\t', (size_t)(lineEnd - p));
            if (t == nullptr) {
                index = -1;
                return;
            }
            p = t + 1;
        }
        const char* t = (const char*)memchr(p, '\t', (size_t)(lineEnd - p));
        sampleEnd = t ? t : lineEnd;
        value = p;
        valueLen = -1; // marks "before the first value"
    }
    next();
}

void VCFFieldIterator::next()
{
    if (index < 0) return;
    if (sample < 0) {
        // Resumes after the previous item: after its value, or after its key when it had no '='.
        const char* p = value ? value + valueLen : key + keyLen;
        if (index > 0 && *p == ';') ++p;
        // parse cut INFO at a NUL; the tab test stops at a column that was not cut.
        if (*p == 0 || *p == '\t') {
            index = -1;
            return;
        }
        const char* e = p;
        while (*e && *e != ';' && *e != '\t') ++e;
        // An item without '=' is a flag: value is null with length 0.
        const char* eq = (const char*)memchr(p, '=', (size_t)(e - p));
        key = p;
        if (eq) {
            keyLen = (int32_t)(eq - p);
            value = eq + 1;
            valueLen = (int32_t)(e - value);
        } else {
            keyLen = (int32_t)(e - p);
            value = nullptr;
            valueLen = 0;
        }
        ++index;
        return;
    }
    // FORMAT keys with the sample's values.
    const char* k = key + keyLen;
    // The FORMAT column was cut by parse, so its keys end at a NUL.
    if (index > 0 && *k == ':') ++k;
    if (*k == 0 || *k == '\t') {
        index = -1;
        return;
    }
    const char* ke = k;
    while (*ke && *ke != ':' && *ke != '\t') ++ke;
    key = k;
    keyLen = (int32_t)(ke - k);
    const char* v;
    // valueLen -1 marks the first call, whose value starts at the sample's beginning.
    if (valueLen < 0) {
        v = value;
    } else {
        v = value + valueLen;
        if (v < sampleEnd && *v == ':') ++v;
    }
    // A sample with fewer values than FORMAT keys gives the later keys empty values at sampleEnd:
    // FORMAT GT:DP with sample "0/1" gives DP a value of length 0.
    if (v > sampleEnd) v = sampleEnd;
    const char* ve = (const char*)memchr(v, ':', (size_t)(sampleEnd - v));
    if (ve == nullptr) ve = sampleEnd;
    value = v;
    valueLen = (int32_t)(ve - v);
    ++index;
}
