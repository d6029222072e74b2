// Applying a base quality recalibration table to reads.
//
// ReadQualCal loads the text table that the QualCal algo writes and turns
// its counts into one correction table per read group and event (mismatch,
// insertion, deletion): a byte array indexed by reported quality, context
// and cycle whose entries are the output qualities.  Correcting a read is
// then one lookup per base.  The build may wait for the thread pool
// (init(1), then delayed_init(pool)); it runs one task per read group.
//
// Quality keys follow the counting model: the base quality for mismatches,
// the BI/BD character (quality + 33) for insertions and deletions.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/qcal/align_qual_base.h"

class IOHandle;
class Read;
struct thread_coop;

// Where a header read group is corrected: the table in the QualCalFilter
// list (-1 none) and the read group's index inside that table (-1 none).
struct QualCalReadGroupEntry {
    int32_t tableIndex = -1;
    int32_t readGroupIndex = -1;
};

// Output quality of each quality 0..size-1.
struct QuantizationMap {
    std::vector<uint8_t> map;
    std::vector<uint64_t> counts;
    int32_t size = 0;

    // n entries of quality 0 and count 0.
    void reset(int n);
    // One "Quantized" row; false (after a message) when loading must stop.
    bool parseRow(const std::string& row);
    // Maps every entry through the static quantization levels.
    void applyLevels(const std::vector<int>& levels, bool roundingDown);
};

// One line of a table file into buf (4096 bytes), without its line feed;
// null at the end of the input or on a read error.  Throws RuntimeError for
// a line that does not fit.
char* readTableLine(IOHandle* h, char* buf);
// "M" 0, "I" 1, "D" 2; anything else prints a message and gives 3.
int parseEventType(const char* text);
// A cell from the reported, observations and errors texts of a row: a
// finite reported quality within 0..93, a whole observation count and an
// error count from 0 to the observations.  False (after a message naming the
// row) for anything else.
bool parseDataUnit(const char* reported, const char* observations, const char* errors, const std::string& row,
                   QCalDataUnit& out);
// One "Arguments" row into args; false when loading must stop.
bool parseArgumentsRow(QCalArguments& args, const std::string& row);
// Rounded, capped at maxQuality, at least 1, then mapped.
uint8_t quantizeQuality(const QuantizationMap& map, int maxQuality, double x);

class ReadQualCal {
public:
    // quality key -> covariate text -> cell
    using CovariateCells = std::map<uint8_t, std::map<std::string, QCalDataUnit>>;

    ReadQualCal(const std::string& tablePath, int rawMode);
    ~ReadQualCal();
    ReadQualCal(const ReadQualCal&) = delete;
    ReadQualCal& operator=(const ReadQualCal&) = delete;

    // Static quantization levels (an empty list warns and changes nothing).
    void setStaticQuantization(const std::vector<int>& levels);
    // Loads the table (and, unless delayed or raw, builds at once).  Throws
    // InvalidArgument when the file cannot be loaded.
    bool init(int delayed);
    // Runs a pending build on the pool.
    void delayed_init(thread_coop* pool);
    // The table's index of read group id or -1; with a platform text it also
    // records the read group's platform (-1 without recording when unknown).
    int mapReadGroup(const char* readGroup, const char* platform);
    // Corrects the three quality arrays (one byte per base; insQuals and
    // delQuals may be null) in place.  1 when the read was looked up, 0 when
    // it was left alone.
    int correctRead(Read& read, uint8_t* quals, uint8_t* insQuals, uint8_t* delQuals,
                    const QualCalReadGroupEntry& entry) const;

    // ---- loading ----
    // False when the file cannot be used; loadError then says why and at
    // which line, as one message.
    bool loadTable(const std::string& path, const std::string& separator, bool rawMode);
    std::string loadError;
    bool parseReadGroupRow(char* row);
    bool parseQualityRow(char* row);
    bool parseCovariateRow(char* row);

    // ---- build ----
    void buildCorrectionTables();
    void clearEPSVecOne(const std::string& readGroup, const std::map<int, QCalDataUnit>& rgCells, const uint8_t* range,
                        int firstSlot);

    bool hasCycles() const { return cycleLow <= cycleHigh; }
    int32_t cycleSlots() const { return hasCycles() ? cycleHigh - cycleLow + 2 : 1; }
    int32_t contextCount(int e) const
    {
        const int k = e == 0 ? args().mismatches_context_size : args().indels_context_size;
        return (1 << (2 * k)) + 1;
    }
    QCalArguments& args() { return keys.args; }
    const QCalArguments& args() const { return keys.args; }

    std::unordered_map<std::string, std::map<int, QCalDataUnit>> readGroupTable;
    std::unordered_map<std::string, std::map<int, std::map<uint8_t, QCalDataUnit>>> qualityTable;
    std::unordered_map<std::string, std::map<int, CovariateCells>> contextTable;
    std::unordered_map<std::string, std::map<int, CovariateCells>> cycleTable;
    int32_t cycleLow = INT_MAX;
    int32_t cycleHigh = INT_MIN + 1;
    std::map<std::string, int32_t> readGroupIndexOf;
    std::string tablePath;
    bool rawMode = false;
    bool hasStaticLevels = false;
    bool roundingDown = false;
    std::vector<int32_t> staticLevels;
    std::vector<std::unique_ptr<uint8_t[]>> correctionTables;
    std::vector<int32_t> platformOfReadGroup;
    // per event: lowest and highest quality key (255 and 0 when none)
    std::unordered_map<std::string, std::vector<uint8_t>> qualityRange;
    std::vector<std::pair<uint8_t, uint8_t>> correctionRanges;
    QuantizationMap quantization;
    bool buildPending = false;
    thread_coop* pool = nullptr;
    // The arguments, the cycle slots of the loaded table (cycleKeyTable,
    // minCycle, maxCycle) and the covariate key computation of the counting
    // model.
    AlignQualBase keys;

private:
    std::vector<uint8_t>& rangeOf(const std::string& readGroup);
    // The quality key of a RecalTable1/2 row; -1: skip the row, -2: stop.
    int qualityKey(const char* score, int event, const std::string& row);
    // Splits a RecalTable1 or RecalTable2 row of `fields` fields into f
    // (text keeps the whole row), reads its event type from field
    // eventField and its quality key, and widens the read group's quality
    // range.  The key; -1 for a row skipped with a warning; -2 when loading
    // must stop.
    int qualityRow(char* row, size_t fields, size_t eventField, std::string& text, std::vector<char*>& f, int& event);
    void buildCycleSlots();
};
