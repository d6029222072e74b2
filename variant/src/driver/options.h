// The driver options: the arguments before the first "--algo".
//
// parseDriverOptions() turns them into a DriverOptions record and a run mode,
// handles the options that end the run at once (version, query_error_format,
// help with a topic) and checks the combination.  Option and set-up errors
// end the process with status 1 after their message.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/text_util.h"
#include "readdata/interval/interval.h"

class OptionSet;
class FAHandle;
class BAMHandle;
class ReadCache;
class ReadFilter;
class ReadGroupModifier;

// Progress level: 0 none, 1 percentage lines (default), 2 or more also one
// line per finished piece.
extern int32_t progress;

struct DriverOptions {
    std::string reference;
    std::vector<std::string> inputs;
    // Other files the run reads: calibration tables, interval files (an
    // interval string names no file and matches none).
    std::vector<std::string> otherInputs;
    int32_t mode = -1;                 // 0 traversal, 1 sharded, 2 non-traversal, 31 help
    uint32_t pieceSize = 1000000;      // traverse_param, first number
    uint32_t step = 1000;              // traverse_param, second number
    int32_t groupLen = 1;              // traverse_group_ref_len
    int32_t groupGap = 1;              // traverse_group_ref_gap
    int32_t intraPolicy = 1;           // 0 first, 1 last, 2 random
    int32_t interPolicy = 2;           // 0 least, 1 most, 2 random
    IntervalList* intervals = nullptr; // owned
    RegionMap shards;
    int32_t threadCount = -1;
    int32_t schedulerCapacity = 1000000;
    int64_t schedulerMemoryCapacity = 6442450944LL;
    int32_t readCountsKnown = 1;
    int32_t skipNoCoor = 0;
    FAHandle* referenceHandle = nullptr;
    std::vector<BAMHandle*> readers;
    ReadCache* readCache = nullptr;
    std::vector<ReadFilter*> readFilters;
    std::vector<ReadGroupModifier*> rgModifiers;
    std::map<std::string, std::string> cramReadOptions;
    std::string tempDir;     // the base; the run's own directory is made under it
    std::string commandLine; // argv[0] and the driver arguments, credentials hidden
    // Option values read once all options are known.
    std::vector<std::string> intervalTexts, shardTexts;
    int32_t intervalPadding = 0;
    int32_t progress = 1;      // the process-wide level once parsed
    std::string lastReplaceRg; // the last replace_rg and the input it names
    int32_t lastReplaceRgInput = 0;

    DriverOptions() = default;
    DriverOptions(const DriverOptions&) = delete;
    DriverOptions& operator=(const DriverOptions&) = delete;
    ~DriverOptions();
};

// The driver's option table (ends with a null row).
extern const struct OptionSpec driverOptionTable[];

// Parses argv[1 .. argc-1] (the driver part only) through the rows of
// driverOptionTable.  Returns -1 with a complete record, or the status the
// run ends with at once: 0 after version, query_error_format and a help
// topic; 1 after an error it has told (an unknown option and the usage, an
// unknown help topic, an interval list or shard text the list refused); 255
// when the version cannot be written.
// Option errors are InvalidArgument ("Error: Invalid thread count 0"), left
// to the caller like the other exceptions (e.g. a bad replace_rg).
int parseDriverOptions(DriverOptions& options, OptionSet& set, int argc, char** argv);

// "Usage: ..." with the option list and the help topics, on standard error.
void printUsage(const char* program, const OptionSet& set);
// "\nFor algo or other help information, type\n" and one line per topic.
void printHelpTopicList();

// NAME[,PARAMS] through the read-filter registry; null after a message
// about the name or its parameters; throws for a file the filter cannot use.
ReadFilter* createReadFilter(const char* text);

// argv[0] and each further argument after one blank, credentials hidden
// (hideCredentials, algo/frame/algo.h).
std::string joinCommandLine(int argc, char** argv);
