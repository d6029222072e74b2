#include "driver/options.h"
#include "readdata/fa_handle.h"
#include "readdata/io_handle.h"

#include <getopt.h>
#include <strings.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/algo.h"
#include "algo/help.h"
#include "algo/option_set.h"
#include "base/env.h"
#include "base/error.h"
#include "base/parse.h"
#include "base/version.h"
#include "readdata/read_filter.h"
#include "readdata/read_group_modifier.h"

int32_t progress = 1;

namespace {
constexpr int32_t kMaxThreads = 4096;

// An --interval argument that cannot be interval text: a path (it holds a
// '/') or a name with an interval file's extension.  Such an argument that
// cannot be read is a missing file, not text.
bool looksLikeIntervalFile(const std::string& arg)
{
    if (arg.find('/') != std::string::npos) return true;
    static const char* const kExt[] = {".bed", ".interval_list", ".intervals", ".list", ".vcf", ".gz", ".txt"};
    for (const char* ext : kExt) {
        const size_t n = std::strlen(ext);
        if (arg.size() > n && arg.compare(arg.size() - n, n, ext) == 0) return true;
    }
    return false;
}
} // namespace

const OptionSpec driverOptionTable[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"input", 1, 'i', "Read sequence input file (BAM/CRAM)"},
    {"qual_cal", 1, 'q', "Base quality calibration table"},
    {"thread_count", 1, 't', "Number of threads"},
    {"interval", 1, 0, "Interval string or file (BED/Picard)"},
    {"interval_padding", 1, 0, "Amount to pad all intervals"},
    {"skip_no_coor", 0, 0, "Skip unmapped reads"},
    {"passthru", 0, 0, nullptr},
    {"scheduler_capacity", 1, 0, nullptr},
    {"traverse_group_ref_len", 1, 0, nullptr},
    {"traverse_group_ref_gap", 1, 0, nullptr},
    {"inter_traverse_group_steal_policy", 1, 0, nullptr},
    {"intra_traverse_group_steal_policy", 1, 0, nullptr},
    {"scheduler_memory_capacity", 1, 0, nullptr},
    {"shard", 1, 0, nullptr},
    {"traverse_param", 1, 0, nullptr},
    {"temp_dir", 1, 0, "Directory for temporary files"},
    {"progress", 1, 0, nullptr},
    {"cram_read_options", 1, 0, "CRAM read options"},
    {"version", 0, 0, "Display version string"},
    {"help", 0, 'h', "Display help information"},
    {"query_error_format", 0, 0, nullptr},
    {"read_filter", 1, 0, "Read filter name and params"},
    {"replace_rg", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

DriverOptions::~DriverOptions() { delete intervals; }

void printHelpTopicList()
{
    std::fprintf(stderr, "\nFor algo or other help information, type\n");
    for (const std::string& t : listHelpTopics(false)) std::fprintf(stderr, "  driver --help %s\n", t.c_str());
}

void printUsage(const char* program, const OptionSet& set)
{
    std::fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", program);
    set.print(stderr, "\nOptions:\n");
    printHelpTopicList();
    // The list above shows the common options; the manual has them all.
    std::fprintf(stderr, "\nAll options: README.md, section \"Driver options\".\n");
}

ReadFilter* createReadFilter(const char* text)
{
    std::string name = text;
    const char* params = nullptr;
    const char* comma = std::strchr(text, ',');
    if (comma != nullptr) {
        name.assign(text, size_t(comma - text));
        params = comma + 1;
    }
    auto it = readFilterRegistry().find(name);
    if (it == readFilterRegistry().end()) {
        print_error("Unknown ReadFilter %s", name.c_str());
        return nullptr;
    }
    try {
        return it->second->create(name.c_str(), params);
    } catch (const Exception&) {
        // A list that cannot be opened: its reason has been printed.
        return nullptr;
    }
}

namespace {

[[noreturn]] void optionError(const char* name, const char* value)
{
    print_error("Invalid %s %s", name, value);
    std::exit(1);
}

// A whole decimal integer within [lo, hi], else the option error.
long wholeNumber(const char* name, const char* text, long lo, long hi)
{
    int64_t v = 0;
    if (parseLongInRange(text, int64_t(lo), int64_t(hi), v) != 0) optionError(name, text);
    return long(v);
}

// The position of arg among an option's three words (case ignored), else the
// option's error.
int32_t wordOf(const char* name, const char* arg, const char* a, const char* b, const char* c)
{
    const char* words[] = {a, b, c};
    for (int32_t i = 0; i < 3; ++i)
        if (strcasecmp(arg, words[i]) == 0) return i;
    print_error("Invalid --%s %s, %s/%s/%s expected", name, arg, a, b, c);
    std::exit(1);
}

} // namespace

std::string joinCommandLine(int argc, char** argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) line += ' ';
        line += hideCredentials(argv[i]);
    }
    return line;
}

void parseDriverOptions(DriverOptions& o, OptionSet& set, int argc, char** argv)
{
    if (const char* env = envSetting("TMPDIR", nullptr)) o.tempDir = env;
    o.commandLine = joinCommandLine(argc, argv);
    o.mode = -1;

    int padding = 0;
    bool hasReplaceRg = false;
    std::string lastReplaceRg;
    int lastReplaceRgInput = 0;
    std::vector<std::pair<std::string, std::string>> cramPairs;
    // Interval and shard texts are read once all options are known, so that
    // contig names holding ':' (HLA contigs) can be matched whole against the
    // reference, whatever the order of the options.
    std::vector<std::string> intervalArgs;
    std::vector<std::string> shardArgs;

    set.invalidate(); // start the scan at argv[1]
    // The scanner's own message would be a second line; the algos' parsers
    // find it on again.
    const int savedOpterr = opterr;
    opterr = 0;
    int longIndex = -1;
    int c;
    while ((c = set.parse(argc, argv, &longIndex)) != -1) {
        const OptionSpec* row = c == '?' ? nullptr : set.rowOf(c, longIndex);
        if (row == nullptr) {
            // The scanner has passed the argument it could not use: an
            // option of the table there lacks its value.
            const char* bad = optind > 1 && optind <= argc ? argv[optind - 1] : "";
            const OptionSpec* known = driverOptionOf(bad);
            if (known != nullptr && known->has_arg == 1)
                print_error("Missing value for --%s", known->name);
            else
                print_error("Unknown option %s", bad);
            printUsage(argv[0], set);
            std::exit(1);
        }
        const std::string name = row->name;
        const char* arg = optarg;
        if (name == "input") {
            o.inputs.emplace_back(arg);
        } else if (name == "reference") {
            o.reference = arg;
        } else if (name == "help") {
            o.mode = 31;
        } else if (name == "passthru") {
            o.mode = 2;
        } else if (name == "skip_no_coor") {
            o.skipNoCoor = 1;
        } else if (name == "thread_count") {
            int32_t n = 0;
            // Far more threads than any machine has processors only exhausts
            // the process's resources.
            if (parseInt(arg, n) != 0 || n <= 0 || n > kMaxThreads) {
                print_error("Invalid thread count %s", arg);
                std::exit(1);
            }
            o.threadCount = n;
        } else if (name == "qual_cal") {
            o.otherInputs.emplace_back(arg);
            const std::string text = std::string("QualCalFilter,table=") + arg;
            ReadFilter* f = createReadFilter(text.c_str());
            if (f == nullptr) {
                print_error("Invalid QualCal table \"%s\"", arg);
                std::exit(1);
            }
            o.readFilters.push_back(f);
        } else if (name == "read_filter") {
            ReadFilter* f = createReadFilter(arg);
            if (f == nullptr) {
                print_error("Invalid read filter string \"%s\"", arg);
                std::exit(1);
            }
            o.readFilters.push_back(f);
        } else if (name == "interval") {
            intervalArgs.emplace_back(arg);
            o.otherInputs.emplace_back(arg);
        } else if (name == "interval_padding") {
            padding = int(wholeNumber("interval_padding", arg, INT_MIN / 2, INT_MAX / 2));
        } else if (name == "scheduler_capacity") {
            o.schedulerCapacity = int32_t(wholeNumber("scheduler_capacity", arg, 1, INT_MAX));
        } else if (name == "traverse_group_ref_len") {
            o.groupLen = int32_t(wholeNumber("traverse_group_ref_len", arg, INT_MIN, INT_MAX));
        } else if (name == "traverse_group_ref_gap") {
            o.groupGap = int32_t(wholeNumber("traverse_group_ref_gap", arg, INT_MIN, INT_MAX));
        } else if (name == "progress") {
            progress = int32_t(wholeNumber("progress", arg, 0, INT_MAX));
        } else if (name == "intra_traverse_group_steal_policy") {
            o.intraPolicy = wordOf("intra_traverse_group_steal_policy", arg, "first", "last", "random");
        } else if (name == "inter_traverse_group_steal_policy") {
            o.interPolicy = wordOf("inter_traverse_group_steal_policy", arg, "least", "most", "random");
        } else if (name == "scheduler_memory_capacity") {
            errno = 0;
            char* end = nullptr;
            const long long v = std::strtoll(arg, &end, 10);
            if (end == arg || errno != 0 || v <= 0) optionError(name.c_str(), arg);
            long long mult = 1;
            switch (*end) {
            case 'K':
            case 'k':
                mult = 1024LL;
                break;
            case 'M':
            case 'm':
                mult = 1024LL * 1024;
                break;
            case 'G':
            case 'g':
                mult = 1024LL * 1024 * 1024;
                break;
            case '\0':
                break;
            default:
                optionError(name.c_str(), arg);
            }
            if (v > LLONG_MAX / mult) optionError(name.c_str(), arg);
            o.schedulerMemoryCapacity = v * mult;
        } else if (name == "shard") {
            shardArgs.emplace_back(arg);
        } else if (name == "traverse_param") {
            // PIECE[/STEP], both positive: a zero size would never advance.
            const char* slash = std::strchr(arg, '/');
            const std::string first = slash != nullptr ? std::string(arg, size_t(slash - arg)) : std::string(arg);
            uint32_t piece = 0, step = 0;
            if (parseUInt(first.c_str(), piece) != 0 || piece == 0) optionError(name.c_str(), arg);
            if (slash != nullptr && (parseUInt(slash + 1, step) != 0 || step == 0)) optionError(name.c_str(), arg);
            o.pieceSize = piece;
            if (slash != nullptr) o.step = step;
        } else if (name == "temp_dir") {
            o.tempDir = arg;
        } else if (name == "cram_read_options") {
            parseKeyValueMap(arg, ",", "=", o.cramReadOptions);
        } else if (name == "replace_rg") {
            o.rgModifiers.push_back(new ReadGroupModifier(arg, int(o.inputs.size())));
            hasReplaceRg = true;
            lastReplaceRg = arg;
            lastReplaceRgInput = int(o.inputs.size());
        } else if (name == "version") {
            std::printf("%s\n", kProductVersion);
            std::fflush(stdout);
            std::exit(0);
        } else if (name == "query_error_format") {
            print_error_formats(stderr);
            std::exit(0);
        }
    }

    opterr = savedOpterr;

    if (!intervalArgs.empty() || !shardArgs.empty()) {
        std::vector<Contig> refContigs;
        std::map<std::string, int> refNames;
        if (!o.reference.empty() && o.mode != 31) {
            // Best effort: a reference that cannot be opened is reported with
            // its own message when the run opens it.
            try {
                FAHandle ref(o.reference.c_str());
                ref.getContigs(refContigs, refNames);
            } catch (const Exception&) {
                refNames.clear();
            }
        }
        const std::map<std::string, int>* known = refNames.empty() ? nullptr : &refNames;
        for (const std::string& arg : intervalArgs) {
            if (o.intervals == nullptr) {
                o.intervals = new IntervalList();
                o.intervals->setKnownContigs(known);
            }
            // A readable local file or a URL is an interval file; anything
            // else is interval text.
            const bool isFile = access(arg.c_str(), R_OK) == 0 || IOHandle::isRemote(arg.c_str());
            if (!isFile && looksLikeIntervalFile(arg)) {
                print_error("Failed to open interval file %s: %s", arg.c_str(), std::strerror(errno));
                std::exit(1);
            }
            const bool ok = isFile ? o.intervals->load(arg.c_str()) : o.intervals->addString(arg.c_str());
            if (!ok) std::exit(1);
        }
        if (o.intervals != nullptr) o.intervals->setKnownContigs(nullptr);
        for (const std::string& arg : shardArgs) {
            std::string text = arg;
            if (!parseShardList(text.data(), o.shards, known)) std::exit(1);
        }
    }

    if (optind < argc) {
        if (o.mode == 31) {
            auto it = helpRegistry().find(argv[optind]);
            if (it != helpRegistry().end()) {
                std::fflush(stderr);
                std::exit(it->second(argc - optind, argv + optind));
            }
            print_error("Unknown --help %s", argv[optind]);
            printHelpTopicList();
            std::exit(1);
        }
        print_error("driver: extra argument \"%s\"", argv[optind]);
        std::exit(1);
    }

    if (o.mode < 0) {
        if (o.inputs.empty() && o.reference.empty())
            o.mode = 2;
        else
            o.mode = o.shards.empty() ? 0 : 1;
    }
    for (const std::string& in : o.inputs)
        if (in == "-") {
            print_error("driver: Don't support \"-\" as input file name");
            std::exit(1);
        }
    if (!o.shards.empty() && o.mode != 1) {
        print_error("Non-sharded mode with --shard options");
        std::exit(1);
    }
    if (hasReplaceRg && size_t(lastReplaceRgInput) >= o.inputs.size())
        std::fprintf(stderr, "Warning: No input BAM is after option --replace_rg %s\n", lastReplaceRg.c_str());
    if (o.threadCount < 0) o.threadCount = o.mode == 2 ? 1 : get_nprocs();
    if (o.groupLen < 1) o.groupLen = 1;
    if (o.intervals != nullptr) {
        o.intervals->pad(padding);
        o.intervals->merge();
    }
    if (!o.tempDir.empty()) o.tempDir += "/job" + std::to_string(getpid());
}
