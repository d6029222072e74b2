// Region reader of indexed VCF-like text files (bgzip-compressed or plain).
//
// One VCFCache per input, one copy per worker.  An engine points its copy at
// a contig (setContig), moves a window forward along it (advance) and asks
// for the records overlapping a range (fetch).  Lines are read once into
// reusable text blocks and split in place into Events: a region costs one
// parse per line and no copy.  VCFFieldIterator walks the INFO items or one
// sample's FORMAT values of an event without copying.
//
// Tunables (environment, read by the first reader of the process):
// MAX_VCF_RECORD_SIZE (16M), VCFCACHE_BLOCKSIZE (16384), VCFCACHE_MINSKIP
// (2000 bases), VCFCACHE_DUMPSTAT (print statistics at destruction).
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "readdata/index/genome_index.h"
#include "readdata/interval/interval.h"

class IOHandle;
class VCFHeader;
class FAHandle;

class VCFCache {
public:
    // One data line, split in place.
    struct Event {
        char* line = nullptr; // CHROM, NUL-terminated
        int32_t pos = 0;      // POS - 1
        int32_t end = 0;      // exclusive end (INFO END= or pos + length of REF)
        // Offsets from line of ID, REF, ALT, QUAL, FILTER, INFO, FORMAT, the
        // first sample column and the end of the line; missing columns point
        // at the end of the line.
        uint32_t cols[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
        uint32_t ncols = 0; // columns found from ID on, at most 8

        // 0, or -1 when CHROM is not followed by a tab or POS is not digits
        // followed by a tab.  line must be NUL-terminated (no newline).
        int parse(char* text);

        const char* chrom() const { return line; }
        const char* id() const { return line + cols[0]; }
        const char* ref() const { return line + cols[1]; }
        const char* alt() const { return line + cols[2]; }
        const char* qual() const { return line + cols[3]; }
        const char* filter() const { return line + cols[4]; }
        const char* info() const { return line + cols[5]; }
        const char* format() const { return line + cols[6]; }
        // The sample columns, still joined by tabs after the first.
        const char* samples() const { return line + cols[7]; }
        uint32_t refLength() const { return cols[2] > cols[1] ? cols[2] - cols[1] - 1 : 0; }
        // The text of POS (NUL-terminated once parsed).
        const char* posText() const { return line + strlen(line) + 1; }

        // After a successful parse: empty when the record can be trusted,
        // else what is wrong with it (POS 0 or beyond 32 bits, fewer than
        // eight columns, empty REF, END that is no position at or after
        // POS, a sample-column count other than samples; samples -1 skips
        // that count).
        std::string problem(int32_t samples) const;
        // True when the end came from an INFO END= item.
        bool hasEndKey() const { return end != pos + (int32_t)refLength(); }
    };

    // What the header says that the records are checked against.
    struct HeaderFacts {
        int32_t samples = -1;                    // sample columns of the #CHROM line; -1 without one
        std::map<std::string, uint32_t> lengths; // ##contig lengths
        std::set<std::string> declared;          // every ##contig ID
    };

    // Raw text with a 24-byte header; standard blocks are pooled per thread.
    struct Block {
        Block* next;
        int32_t used;
        int32_t capacity;
        int32_t minPos; // -1 when no event
        int32_t maxEnd; // 0 when no event
        char text[1];
    };

    struct Stats {
        uint64_t fills = 0, seeks = 0, records = 0, skipped = 0, dropped = 0, fetched = 0;
        uint64_t maxBlocks = 0, maxBlockSize = 0;
    };

    VCFCache(const std::string& path, const GenomeIndex::Param& param);
    explicit VCFCache(const std::string& path);
    // A per-worker copy: same index, own stream, cache and statistics.
    VCFCache(const VCFCache& other);
    VCFCache& operator=(const VCFCache&) = delete;
    ~VCFCache();

    void setContig(const char* name);
    // Caches every record of the contig that overlaps [from, to).
    void advance(uint32_t from, uint32_t to);
    // Appends, in file order, every cached event ending after from, up to
    // the first starting at or after to.  Valid until the next advance,
    // setContig or destruction.
    void fetch(uint32_t from, uint32_t to, std::vector<Event*>& out);

    void readHeader(VCFHeader& header);
    // The first data line as an event stored in buf (event first, text
    // after it), or null when there is none.
    Event* readFirstRecord(VCFHeader& header, std::vector<char>& buf);
    bool checkContigs(const std::vector<Contig>& ref, const std::map<std::string, int>& refMap, bool verbose);
    bool checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& ref,
                            const std::map<std::string, int>& refMap, bool verbose);
    std::vector<Contig> getContigs();

    const std::string& getPath() const { return path; }
    GenomeIndex* getIndex() const { return index; }
    const Stats& statistics() const { return stats; }
    // Sample columns named by the header (-1 when it has no #CHROM line).
    int32_t headerSamples() const { return facts ? facts->samples : -1; }
    // The file is a gVCF: a record starting inside the previous reference
    // block (END=) is refused.  Copies made afterwards inherit it.
    void setGvcf(bool on) { gvcf = on; }

    // The tunables in effect (read once).
    static int32_t maxRecordSize();
    static int32_t minSkip();

private:
    void clear();
    void fill(uint32_t from, uint32_t to, uint32_t prevFilled);
    Block* allocBlock(int32_t size);
    void releaseBlock(Block* b);
    void open();
    void readFacts();
    [[noreturn]] void corrupt(const Event& ev, const char* why, bool atIndexOffset) const;

    std::string path;
    GenomeIndex* index = nullptr;
    IOHandle* handle = nullptr;
    bool isClone = false;
    GenomeIndex::ContigIndex* contig = nullptr;
    uint32_t windowStart = 0;
    uint32_t filledTo = 0;
    std::deque<Event> events;
    bool sequential = false;
    Stats stats;
    Stats* origin = nullptr;
    std::deque<Block*> blocks;
    std::deque<int32_t> blockEvents; // events held in each block
    int32_t nblocks = 0;
    uint32_t blockSize = 0;
    std::shared_ptr<const HeaderFacts> facts;
    uint32_t contigLength = 0xffffffffu; // the header's length of contig
    bool contigDeclared = true;          // false when the header lists contigs but not this one
    bool gvcf = false;
    int64_t lastPos = -1;      // pos of the previous record of the current run
    int32_t lastBlockEnd = -1; // end of the previous reference block (gVCF)
};

// Walks the INFO items (sample -1) or the FORMAT keys with the values of
// one sample column of an event.
class VCFFieldIterator {
public:
    void init(const VCFCache::Event* event, int32_t sample);
    void next();
    bool done() const { return index < 0; }
    std::string keyString() const { return std::string(key, keyLen); }
    std::string valueString() const { return value ? std::string(value, valueLen) : std::string(); }

    const VCFCache::Event* event = nullptr;
    int32_t sample = -1;
    int32_t index = -1;
    const char* sampleEnd = nullptr;
    const char* key = nullptr;
    const char* value = nullptr;
    int32_t keyLen = 0;
    int32_t valueLen = 0;
};

// True at once without a reference; otherwise compares the contigs of the
// VCF at path with the reference's.
bool checkVcfContigs(FAHandle* ref, const char* path, bool verbose);
// Picks one list from the header's contig groups: a single group directly,
// else the group naming most of names (first in map order on ties).
std::vector<Contig> chooseContigGroup(const std::map<std::string, std::vector<Contig>>& groups,
                                      const std::vector<Contig>& names);
