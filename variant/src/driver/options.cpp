#include "driver/options.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/io/io_handle.h"

#include <getopt.h>
#include <strings.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/frame/algo.h"
#include "algo/frame/help.h"
#include "algo/frame/option_set.h"
#include "base/env.h"
#include "base/error.h"
#include "base/parse.h"
#include "base/startup_check.h"
#include "base/version.h"
#include "readdata/read_filter.h"
#include "readdata/read_group_modifier.h"

int32_t progress = 1;

namespace {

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

namespace {

// The driver's errors name the option and its value, without an owner; a
// number outside the option's range says the range.
std::string invalidValue(const std::string&, const OptionSpec& row, const char* value, bool outside)
{
    if (!outside) return format_error("Invalid %s %s", row.name, value);
    return format_error("Invalid %s %s (a whole number from %lld to %lld)", row.name, value, (long long)row.lo,
                        (long long)row.hi);
}

std::string invalidThreadCount(const std::string&, const OptionSpec&, const char* value, bool)
{
    return format_error("Invalid thread count %s", value);
}

// "Invalid --NAME VALUE, a/b/c expected" for the words of a Words row.
std::string invalidPolicy(const std::string&, const OptionSpec& row, const char* value, bool)
{
    std::string words = row.words;
    for (char& c : words)
        if (c == '|') c = '/';
    return format_error("Invalid --%s %s, %s expected", row.name, value, words.c_str());
}

[[noreturn]] void refuse(const char* name, const char* value)
{
    throw InvalidArgument(format_error("Invalid %s %s", name, value));
}

DriverOptions& owner(void* o) { return *static_cast<DriverOptions*>(o); }

// A count with an optional K, M or G suffix (powers of 1024), above 0.
void memoryCapacity(void* o, const char* arg)
{
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(arg, &end, 10);
    if (end == arg || errno != 0 || v <= 0) refuse("scheduler_memory_capacity", arg);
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
        refuse("scheduler_memory_capacity", arg);
    }
    if (v > LLONG_MAX / mult) refuse("scheduler_memory_capacity", arg);
    owner(o).schedulerMemoryCapacity = v * mult;
}

// PIECE[/STEP], both positive: a zero size would never advance.
void traverseParam(void* o, const char* arg)
{
    const char* slash = std::strchr(arg, '/');
    const std::string first = slash != nullptr ? std::string(arg, size_t(slash - arg)) : std::string(arg);
    uint32_t piece = 0, step = 0;
    if (parseUInt(first.c_str(), piece) != 0 || piece == 0) refuse("traverse_param", arg);
    if (slash != nullptr && (parseUInt(slash + 1, step) != 0 || step == 0)) refuse("traverse_param", arg);
    owner(o).pieceSize = piece;
    if (slash != nullptr) owner(o).step = step;
}

// K=V,... of the CRAM reader.  The switches take 0 or 1 (no value: 1); other
// keys are left to the CRAM reader, which refuses keys it does not know.
void cramReadOptions(void* o, const char* arg)
{
    std::map<std::string, std::string> m;
    parseKeyValueMap(arg, ",", "=", m);
    for (const auto& [key, value] : m) {
        if (key == "decode_md" || key == "ignore_md5" || key == "ignore_crc32") {
            if (!value.empty() && value != "0" && value != "1")
                throw InvalidArgument(format_error("Invalid cram_read_options %s=%s (%s takes 0 or 1)", key.c_str(),
                                                   value.c_str(), key.c_str()));
        } else if (key == "verbose") {
            int32_t level = 0;
            if (!value.empty() && parseIntInRange(value.c_str(), 0, INT_MAX, level) != 0)
                throw InvalidArgument(format_error("Invalid cram_read_options %s=%s (a whole number from 0 to %d)",
                                                   key.c_str(), value.c_str(), INT_MAX));
        }
    }
    for (auto& kv : m) owner(o).cramReadOptions[kv.first] = kv.second;
}

void addReadFilter(DriverOptions& o, const std::string& text, const char* what, const char* arg)
{
    ReadFilter* f = createReadFilter(text.c_str());
    if (f == nullptr) throw InvalidArgument(format_error("Invalid %s \"%s\"", what, arg));
    o.readFilters.push_back(f);
}

void replaceReadGroup(void* o, const char* arg)
{
    DriverOptions& d = owner(o);
    const int input = int(d.inputs.size());
    d.rgModifiers.push_back(new ReadGroupModifier(arg, input));
    d.lastReplaceRg = arg;
    d.lastReplaceRgInput = input;
}

constexpr int32_t kMaxThreads = 4096;

} // namespace

#define DRIVER_FIELD(member) OPTION_FIELD(DriverOptions, member)

// Rows without field or handler (version, query_error_format) end the run
// once their output is printed.
const OptionSpec driverOptionTable[] = {
    optText("reference", "Reference file (FASTA)", DRIVER_FIELD(reference)).letter('r'),
    optCustom("input", 1, "Read sequence input file (BAM/CRAM)",
              [](void* o, const char* v) { owner(o).inputs.emplace_back(v); })
        .letter('i'),
    optCustom("qual_cal", 1, "Base quality calibration table",
              [](void* o, const char* v) {
                  owner(o).otherInputs.emplace_back(v);
                  addReadFilter(owner(o), std::string("QualCalFilter,table=") + v, "QualCal table", v);
              })
        .letter('q'),
    // Far more threads than any machine has processors only exhausts the
    // process's resources.
    optInt("thread_count", "Number of threads", DRIVER_FIELD(threadCount), 1, kMaxThreads)
        .letter('t')
        .says(invalidThreadCount),
    // Interval and shard texts are read once all options are known, so that
    // contig names holding ':' (HLA contigs) can be matched whole against the
    // reference, whatever the order of the options.
    optCustom("interval", 1, "Interval string or file (BED/Picard)",
              [](void* o, const char* v) {
                  owner(o).intervalTexts.emplace_back(v);
                  owner(o).otherInputs.emplace_back(v);
              }),
    // Padding widens: a negative amount would shrink (or drop) the intervals
    // the user asked for.
    optInt("interval_padding", "Amount to pad all intervals", DRIVER_FIELD(intervalPadding), 0, INT_MAX / 2)
        .says(invalidValue),
    optFlag("skip_no_coor", "Skip unmapped reads", DRIVER_FIELD(skipNoCoor), 1),
    optCustom("passthru", 0, nullptr, [](void* o, const char*) { owner(o).mode = 2; }),
    optInt("scheduler_capacity", nullptr, DRIVER_FIELD(schedulerCapacity), 1, INT_MAX).says(invalidValue),
    optInt("traverse_group_ref_len", nullptr, DRIVER_FIELD(groupLen), 1, INT_MAX).says(invalidValue),
    optInt("traverse_group_ref_gap", nullptr, DRIVER_FIELD(groupGap), 0, INT_MAX).says(invalidValue),
    optWords("inter_traverse_group_steal_policy", nullptr, DRIVER_FIELD(interPolicy), "least|most|random")
        .anyCase()
        .says(invalidPolicy),
    optWords("intra_traverse_group_steal_policy", nullptr, DRIVER_FIELD(intraPolicy), "first|last|random")
        .anyCase()
        .says(invalidPolicy),
    optCustom("scheduler_memory_capacity", 1, nullptr, memoryCapacity),
    optCustom("shard", 1, nullptr, [](void* o, const char* v) { owner(o).shardTexts.emplace_back(v); }),
    optCustom("traverse_param", 1, nullptr, traverseParam),
    optText("temp_dir", "Directory for temporary files", DRIVER_FIELD(tempDir)),
    // 0 none, 1 percentage lines, 2 also one line per piece.
    optInt("progress", nullptr, DRIVER_FIELD(progress), 0, 2).says(invalidValue),
    optCustom("cram_read_options", 1, "CRAM read options", cramReadOptions),
    {"version", 0, 0, "Display version string"},
    optCustom("help", 0, "Display help information", [](void* o, const char*) { owner(o).mode = 31; }).letter('h'),
    {"query_error_format", 0, 0, nullptr},
    optCustom("read_filter", 1, "Read filter name and params",
              [](void* o, const char* v) { addReadFilter(owner(o), v, "read filter string", v); }),
    optCustom("replace_rg", 1, nullptr, replaceReadGroup),
    {nullptr, 0, 0, nullptr},
};

#undef DRIVER_FIELD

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
    // One message for a string that names no filter the run knows.
    if (name.empty())
        throw InvalidArgument(format_error(
            "Invalid read filter string \"%s\": it names no filter; driver --help read_filter lists the filters",
            text));
    auto it = readFilterRegistry().find(name);
    if (it == readFilterRegistry().end())
        throw InvalidArgument(format_error(
            "Unknown ReadFilter %s in \"%s\"; driver --help read_filter lists the filters", name.c_str(), text));
    // A file the filter cannot use (a QualCal table, a name list) throws its
    // one message, which naming the file says all.
    return it->second->create(name.c_str(), params);
}

std::string joinCommandLine(int argc, char** argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) line += ' ';
        line += hideCredentials(argv[i]);
    }
    return line;
}

namespace {

// getopt's process-wide scanning state of the driver's parse, put back when
// it ends (also by an exception).
struct ScanState {
    int err = opterr;
    ~ScanState() { opterr = err; }
};

} // namespace

int parseDriverOptions(DriverOptions& o, OptionSet& set, int argc, char** argv)
{
    if (const char* env = envSetting("TMPDIR", nullptr)) o.tempDir = env;
    o.commandLine = joinCommandLine(argc, argv);
    o.mode = -1;
    o.progress = progress;

    set.invalidate(); // start the scan at argv[1]
    // The scanner's own message would be a second line; the algos' parsers
    // find it on again.
    ScanState saved;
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
            return 1;
        }
        if (row->handler != nullptr || row->field.at != nullptr) {
            OptionSet::applyValue("driver", *row, &o, optarg);
            continue;
        }
        if (std::strcmp(row->name, "version") == 0) {
            // A version nobody can read (standard output closed or full) is
            // a failed write.
            errno = 0;
            if (std::printf("%s\n", kProductVersion) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout)) {
                print_error("Failed to write the version to standard output: %s",
                            std::strerror(errno != 0 ? errno : EIO));
                return 255;
            }
        } else {
            // The catalogue reads settings of the environment
            // (match_error_format_top): refused here as at a run's start.
            runStartupChecks();
            print_error_formats(stderr);
        }
        return 0;
    }
    progress = o.progress;

    if (!o.intervalTexts.empty() || !o.shardTexts.empty()) {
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
        for (const std::string& arg : o.intervalTexts) {
            if (o.intervals == nullptr) {
                o.intervals = new IntervalList();
                o.intervals->setKnownContigs(known);
            }
            // A readable local file or a URL is an interval file; anything
            // else is interval text.
            const bool isFile = access(arg.c_str(), R_OK) == 0 || IOHandle::isRemote(arg.c_str());
            if (!isFile && looksLikeIntervalFile(arg))
                throw InvalidArgument(
                    format_error("Failed to open interval file %s: %s", arg.c_str(), std::strerror(errno)));
            // Interval text tells the reason of a failure itself.
            const bool ok = isFile ? o.intervals->load(arg.c_str()) : o.intervals->addString(arg.c_str());
            if (!ok && isFile)
                print_error("Failed to load interval file %s: %s", arg.c_str(), o.intervals->error.c_str());
            if (!ok) return 1;
        }
        if (o.intervals != nullptr) o.intervals->setKnownContigs(nullptr);
        for (const std::string& arg : o.shardTexts) {
            std::string text = arg;
            if (!parseShardList(text.data(), o.shards, known)) return 1;
        }
    }

    if (optind < argc) {
        if (o.mode == 31) {
            auto it = helpRegistry().find(argv[optind]);
            if (it != helpRegistry().end()) {
                std::fflush(stderr);
                return it->second(argc - optind, argv + optind);
            }
            print_error("Unknown --help %s", argv[optind]);
            printHelpTopicList();
            return 1;
        }
        throw InvalidArgument(format_error("driver: extra argument \"%s\"", argv[optind]));
    }

    if (o.mode < 0) {
        if (o.inputs.empty() && o.reference.empty())
            o.mode = 2;
        else
            o.mode = o.shards.empty() ? 0 : 1;
    }
    for (const std::string& in : o.inputs)
        if (in == "-") throw InvalidArgument(format_error("driver: Don't support \"-\" as input file name"));
    if (!o.shards.empty() && o.mode != 1) throw InvalidArgument(format_error("Non-sharded mode with --shard options"));
    if (!o.rgModifiers.empty() && size_t(o.lastReplaceRgInput) >= o.inputs.size())
        std::fprintf(stderr, "Warning: No input BAM is after option --replace_rg %s\n", o.lastReplaceRg.c_str());
    if (o.threadCount < 0) o.threadCount = o.mode == 2 ? 1 : get_nprocs();
    if (o.intervals != nullptr) {
        o.intervals->pad(o.intervalPadding);
        o.intervals->merge();
    }
    if (!o.tempDir.empty()) o.tempDir += "/job" + std::to_string(getpid());
    return -1;
}
