// The base quality recalibration model that the QualCal algo counts into.
//
// For every read group the model holds one flat table of cells.  A cell
// counts, for one event type (mismatch, insertion, deletion), one reported
// quality and one covariate value (context or cycle), how many bases were
// seen and how many of them were errors.  Errors are fixed-point integers
// (error weight x 2^24, rounded to nearest, ties to even), so the tables of
// threads, shards and partial files add exactly, in any order.
//
// Layout of the section of event e inside a read group's table, with
// C = 4^k + 1 context values (k the event's context size) and
// Y = maxCycle - minCycle + 2 cycle values:
//   0                              every counted base of the read group
//   1 + q                          bases of quality index q (0 to 93)
//   95 + q x C + context key       bases of quality q and that context
//   95 + 94 x C + q x Y + cycle    bases of quality q and that cycle
// The quality index of a mismatch cell is the base quality; for insertion
// and deletion cells it is the BI/BD character code (quality + 33), 'N'
// (quality 45) for reads without the tags.
//
// Counting works on a per-thread copy (copyForWorker); the copies are added
// into the algo's model (mergeWorker) before the table file is written.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Read;

// The event types, in table order.
enum MUTATION : int32_t { MISMATCH = 0, INSERTION = 1, DELETION = 2 };

// One cell of a read group's table; the same 32 bytes in memory and in
// partial table files.
struct QCalDataUnit {
    double reportedQuality = 0.0;
    double empiricalQuality = -1.0; // -1: not yet estimated
    uint64_t observations = 0;
    uint64_t errors = 0; // units of 2^-24

    // empiricalQuality = estimateEmpiricalQuality(observations, maxQuality,
    // prior, errors x 2^-24); returns it.
    double updateEmpiricalQuality(int maxQuality, double prior);
};
static_assert(sizeof(QCalDataUnit) == 32, "QCalDataUnit is stored as 32 bytes");

// The recalibration arguments at the head of the model and of the table
// files.  Fields marked "carried" only travel to the table.
struct QCalArguments {
    int32_t maxQuality = 93;
    std::string binary_tag_name;           // carried
    std::vector<std::string> covariate;    // carried
    std::string default_platform;          // carried
    int8_t deletions_default_quality = 45; // carried
    std::string force_platform;            // carried
    int32_t indels_context_size = 3;
    int8_t insertions_default_quality = 45; // carried
    int8_t low_quality_tail = 2;            // carried
    int32_t maximum_cycle_value = 500;
    int32_t mismatches_context_size = 2;
    int8_t mismatches_default_quality = -1; // carried
    bool no_standard_covs = false;          // carried
    int32_t quantizing_levels = 16;
    double prior = -1.0;
    bool run_without_dbsnp = false; // carried
    int32_t min_qual = 6;
    int32_t hasQuantizedTable = 0;
    uint8_t contextTailQuality = 2; // end bases of at most this quality have no context

    // The argument block of a partial table file.
    void write(std::ostream& out) const;
    // False when the stream failed or a string length is beyond `limit`.
    bool read(std::istream& in, uint64_t limit);
    bool operator==(const QCalArguments& o) const;
};

// Largest quality index of the tables.
constexpr int kQualityCap = 93;

// The platform index of a PL text, -1 when no platform name occurs in it
// (upper-cased, the first table name in byte order contained in it decides).
int platformIndexOf(const char* pl);
// Keys of read groups: "PU" + PU when the @RG line has one, else "RG" + ID.
std::string makeReadGroupKey(const char* id, const char* pu);

// Error weights of one read, per event, one per used base.
struct BaqScratch;

class AlignQualBase {
public:
    struct ReadGroupEntry {
        int32_t platform = -1; // -1: unsupported or unknown
        std::string key;
    };

    // Results of prepareSegments for one read.
    struct Segments {
        bool leadingClip = false;
        bool trailingClip = false;
        bool refSkip = false;
        int64_t windowStart = 0; // base-alignment window [windowStart, windowEnd)
        int64_t windowEnd = 0;
        int64_t alignedStart = 0;
        int64_t alignedEnd = 0;
        int32_t firstBase = 0; // read offset of the first used base
        int32_t usedLength = 0;
        int32_t leadingSkipped = 0; // a leading deletion left out of the list
        int32_t count = 0;          // final number of entries
        int32_t leadingInsertion = 0;
        int32_t trailingInsertion = 0;
    };

    // Segment codes.
    enum : int32_t { SEG_MATCH = 1, SEG_INS = 2, SEG_DEL = 4, SEG_CLIP = 16, SEG_GAP = -1 };

    AlignQualBase();
    ~AlignQualBase();
    AlignQualBase(const AlignQualBase&) = delete;
    AlignQualBase& operator=(const AlignQualBase&) = delete;

    void setDefaultArguments();
    // Base-alignment parameters, dimensions from the context sizes, cycles.
    void initModel();
    // Stores the maximum cycle and rebuilds the cycle keys and dimensions.
    // Throws InvalidArgument for a value below 1.
    void setMaximumCycle(int m);

    // Registers one @RG line (the model's constructor-time registration).
    void getRGId(const char* id, const char* pu, const char* pl);
    // The read-group index of an @RG line, or -1.
    int getRGId(const char* id, const char* pu, const char* pl) const;
    int getPlatformIndex(const char* pl);
    int addReadGroupKey(const std::string& key, int platform);
    int registerKey(const char* id, const char* pu, int platform);
    int findKey(const std::string& key) const;

    // A fresh worker copy with the model's dimensions and read groups.
    std::unique_ptr<AlignQualBase> copyForWorker() const;

    // Counts a batch of reads.  origin: a reference position not after any
    // read's start; ref: reference bases starting refOffset bases before
    // origin and covering every read's base-alignment window; known: half-open
    // known-site intervals relative to origin; rgMap: header read-group index
    // -> model read-group index (-1: not counted).
    int countReads(int64_t origin, int64_t refOffset, const char* ref, int64_t refLength,
                   const std::vector<std::pair<int32_t, int32_t>>& known, std::vector<Read*>::const_iterator first,
                   std::vector<Read*>::const_iterator last, int64_t contigLength, const std::vector<int32_t>& rgMap);

    // Adds the worker's tables into this model and empties the worker.
    void mergeWorker(AlignQualBase& worker);
    // Adds tables read from a partial file (one entry per slot, null = empty).
    void mergePartial(std::vector<std::unique_ptr<QCalDataUnit[]>>& tables);

    // Writes the text table, or the binary partial table when binary is set.
    // An empty path writes nothing.  Throws InvalidArgument / RuntimeError.
    void writeTable(const std::string& path, bool binary);
    // Reads a partial table file.  The first file read into a model gives it
    // its arguments and dimensions; later files must carry the same ones and
    // the same read-group keys.  False (after a message on stderr) when the
    // file cannot be read, is damaged, or does not fit the model.
    bool readPartial(const char* path, std::vector<std::unique_ptr<QCalDataUnit[]>>& tables);

    static double estimateEmpiricalQuality(uint64_t observations, int maxQuality, double prior, double errors);

    // ---- read preparation (also used by the engine without lists) ----
    // Fills seg; with codes/lengths, also the segment list (leading deletion
    // left out).  contigLength bounds the window.
    void prepareSegments(const Read& read, int64_t contigLength, Segments& seg, std::vector<int32_t>* codes,
                         std::vector<int32_t>* lengths) const;
    // Marks the used bases inside known sites (positions relative to origin).
    static void markKnownSites(const int32_t* codes, const int32_t* lengths, int count,
                               const std::vector<std::pair<int32_t, int32_t>>& known, int usedLength,
                               int64_t alignedStart, int64_t alignedLength, int64_t readStart, int64_t refLength,
                               std::vector<uint8_t>& mask);
    // Read offset of reference offset t (from the aligned start); walks on
    // from the saved position (r, g, entry).
    static int refToReadOffset(const int32_t* codes, const int32_t* lengths, int count, int64_t t, int& r, int64_t& g,
                               int& entry);

    // ---- covariate keys ----
    // Mismatch keys into *mismatch (may point into cycleKeyTable), insertion
    // and deletion keys into indelKeys (L entries).
    void computeCycleKeys(const char* bases, int L, int platform, bool second, bool reverse, int32_t* indelKeys,
                          const int32_t** mismatch) const;
    // Context keys of L bases; bases outside [h, h + rangeLength) are null.
    static void computeContextKeys(int L, int k, int32_t* out, int32_t nullKey, const char* bases, int h,
                                   int rangeLength, bool reverse);

    // ---- base alignment ----
    // True when the read must be dropped; else weights holds 3 x L doubles
    // (mismatch, insertion, deletion).
    bool computeBaqErrors(int L, const uint8_t* quals, const char* bases, const char* ref, int refLength,
                          const int32_t* codes, const int32_t* lengths, int count, int w0, int q0, int q1, bool skip,
                          const int32_t* flags, double*& weights);
    // Event flags (3 x L) to error weights (3 x L): flags outside uncertain
    // blocks (drop 0) count as they are, those inside are spread evenly.
    static void weighEvents(int L, const uint8_t* drop, const int32_t* flags, double* weights);
    // The glocal pair HMM: per query base its state ((k-1) x 4 + type, -1
    // when none) and BAQ value.
    void baqGlocal(const char* ref, int refLength, const char* query, int queryLength, const uint8_t* quals,
                   int32_t* state, uint8_t* baq);

    QCalArguments args;
    std::vector<int32_t> cycleKeyTable;
    double gapOpenProbability = 1e-4;
    double gapExtensionProbability = 0.1;
    int32_t baqBandWidth = 7;
    uint8_t baqMinQuality = 4;
    double baqEmissionTable[2 * (kQualityCap + 1)] = {};
    int32_t minCycle = 0;
    int32_t maxCycle = 0;
    std::map<std::string, int32_t> readGroupIndex;
    std::vector<ReadGroupEntry> readGroups;
    int32_t qualityCells = 94;
    int32_t mismatchContextCells = 0;
    int32_t indelContextCells = 0;
    int32_t cycleCells = 0;
    int32_t readGroupCells = 0;
    int32_t eventCells[3] = {0, 0, 0};
    std::vector<std::unique_ptr<QCalDataUnit[]>> readGroupTables;
    int32_t minCountedQuality = 6;
    std::map<std::string, std::vector<std::string>> readGroupNames;
    std::map<std::string, int32_t> platformCache;

    // Offset of event e's section in a read group's table.
    int64_t sectionOffset(int e) const
    {
        return e == 0 ? 0 : e == 1 ? int64_t(eventCells[0]) : int64_t(eventCells[0]) + eventCells[1];
    }
    int32_t contextValues(int e) const; // 4^k + 1
    int32_t cycleValues() const { return maxCycle - minCycle + 2; }

private:
    void countRead(const char* ref, int refLength, const std::vector<uint8_t>& known, const int32_t* codes,
                   const int32_t* lengths, int count, bool leadingClip, bool trailingClip, int64_t alignedStart,
                   int64_t alignedEnd, int64_t windowStart, bool skip, bool reverse, bool paired, bool second, int L,
                   const char* bases, const uint8_t* quals, const char* ins, const char* del, int rg, int platform);
    void addObservations(QCalDataUnit* section, int e, int L, const uint8_t* skip, const uint8_t* qualIndex,
                         const int32_t* contexts, const int32_t* cycles, const double* weights);
    void writeText(const std::string& path);
    void writeBinary(const std::string& path);
    void printMaxError() const;

    // Per-thread scratch, grown on demand.
    std::vector<int32_t> segCodes, segLengths;
    std::vector<uint8_t> knownMask, skipMask, qualIndex;
    std::vector<int32_t> flagBuf; // 3 x L
    std::vector<int32_t> ctxKeys, cycKeys;
    std::vector<double> weightBuf; // 3 x L
    std::vector<int32_t> stateBuf;
    std::vector<uint8_t> baqBuf, dropBuf;
    std::vector<double> fwd, bwd, scale;
    std::vector<char> refLower, queryLower;
    bool partialLoaded = false; // arguments taken from a partial file
};
