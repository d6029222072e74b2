#include "driver/driver.h"
#include "base/logger.h"

#include <system_error>

#include <getopt.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/frame/option_set.h"
#include "base/coop.h"
#include "base/crash.h"
#include "base/env.h"
#include "base/error.h"
#include "base/version.h"
#include "base/output_file.h"
#include "base/startup_check.h"
#include "base/timer.h"
#include "driver/options.h"
#include "driver/traversal.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/contig_check.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/io/io_handle.h"
#include "readdata/read_cache.h"
#include "readdata/read_filter.h"
#include "readdata/read_group_modifier.h"
#include "readdata/read_header.h"

namespace {

// The run's temporary directory, removed (when empty) at any orderly exit.
std::string runTempDir;

void removeRunTempDir()
{
    if (!runTempDir.empty()) ::rmdir(runTempDir.c_str());
}

// A run that fails leaves nothing in its private directory either (its
// intermediate files, the piece files of every engine) and removes it.
void removeFailedRunTempDir() { removeFolderTree(runTempDir.c_str()); }

// The status of a run that ends early, its messages out.
int endWith(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}

// Help mode: each named algo prints its usage.
int runHelpMode(const char* program, const OptionSet& set, const std::vector<std::pair<int, int>>& ranges, char** argv)
{
    if (ranges.empty()) {
        printUsage(program, set);
        return endWith(0);
    }
    bool first = true;
    bool failed = false;
    for (const auto& r : ranges) {
        if (!first) std::fprintf(stderr, "\n");
        first = false;
        if (r.second - r.first < 2) {
            print_error("Missing algo name");
            failed = true;
            continue;
        }
        optind = 1;
        const char* name = argv[r.first + 1];
        auto it = algoRegistry().find(name);
        if (it == algoRegistry().end()) {
            print_error("Unknown algo %s; driver --help algo lists the algos", name);
            failed = true;
            continue;
        }
        try {
            it->second->printUsage(name);
        } catch (const Exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return endWith(1);
        }
    }
    // Every name is answered; a name that is no algo fails the request.
    return endWith(failed ? 1 : 0);
}

// The interval list names a contig the run does not have, one of another
// length or an interval past a contig's end (the list's own check tells which).
void reportIntervalContigs(const IntervalList& intervals, const std::map<std::string, int>& tids, const char* against)
{
    if (!intervals.error.empty()) {
        print_error("The contigs in the interval list don't match the %s: %s", against, intervals.error.c_str());
        return;
    }
    RegionMap regions;
    intervals.getRegions(regions);
    for (const auto& kv : regions)
        if (tids.count(kv.first) == 0) {
            print_error("The contigs in the interval list don't match the %s: contig %s is not in the %s", against,
                        kv.first.c_str(), against);
            return;
        }
    print_error("The contigs in the interval list don't match the %s", against);
}

// An output whose folder is missing or not writable is refused before any
// work, whichever algo names it and whenever the algo would open it: the
// same fault gives the same message and status (an option error).
void refuseUnwritableOutputs(const std::vector<Algo*>& algos)
{
    for (const Algo* a : algos)
        for (const std::string& out : a->outputs()) {
            if (out.empty() || out == "-" || isRemotePath(out)) continue;
            const size_t slash = out.rfind('/');
            const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : out.substr(0, slash));
            struct stat st;
            int err = 0;
            std::string why = "folder " + dir + " is missing";
            if (::stat(dir.c_str(), &st) != 0) {
                err = errno;
                if (err != ENOENT) why = "folder " + dir + " cannot be read";
            } else if (!S_ISDIR(st.st_mode)) {
                err = ENOTDIR;
                why = dir + " is no folder";
            } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
                err = errno;
                why = "folder " + dir + " is not writable";
            }
            if (err != 0) {
                throw InvalidArgument(named_error(a->name, "Failed to open file %s: %s (%s)", out.c_str(), why.c_str(),
                                                  std::strerror(err)));
            }
            // A folder in the output's place cannot be replaced by a file
            // (the name that starts an algo's files may be one).
            const auto builder = algoRegistry().find(a->name);
            const AlgoSpec* spec = builder != algoRegistry().end() ? builder->second->spec() : nullptr;
            const bool prefix = spec != nullptr && spec->outputPrefix;
            if (!prefix && ::stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                throw InvalidArgument(
                    named_error(a->name, "Failed to open file %s: %s", out.c_str(), std::strerror(EISDIR)));
            // An existing file the user may not write is kept as it is: the
            // run would replace it only at its end, after all its work.
            if (!prefix && ::stat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(out.c_str(), W_OK) != 0) {
                const int e = errno;
                throw InvalidArgument(
                    named_error(a->name, "Failed to open file %s: %s", out.c_str(), std::strerror(e)));
            }
        }
}

std::string joinOptions(const std::map<std::string, std::string>& m)
{
    std::string text;
    for (const auto& kv : m) {
        if (!text.empty()) text += ',';
        text += kv.first;
        if (!kv.second.empty()) text += "=" + kv.second;
    }
    return text;
}

} // namespace

bool createRunTempDir(std::string& prefix)
{
    const size_t slash = prefix.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : prefix.substr(0, slash));
    const std::string leaf = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    // Work below the resolved parent, so that a symbolic link swapped later
    // cannot redirect the run's files.
    char* real = ::realpath(parent.c_str(), nullptr);
    if (real == nullptr) {
        print_error("Failed to create temporary directory %s: %s", prefix.c_str(), std::strerror(errno));
        return false;
    }
    const std::string base = real;
    std::free(real);
    struct stat st;
    if (::stat(base.c_str(), &st) != 0) {
        print_error("Failed to create temporary directory %s: %s", prefix.c_str(), std::strerror(errno));
        return false;
    }
    // A parent that another user owns, or that anyone may change without the
    // sticky bit, lets that user swap our directory for one of theirs.
    const bool foreign = st.st_uid != ::geteuid() && st.st_uid != 0;
    const bool openToAll = (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
    if (!S_ISDIR(st.st_mode) || foreign || openToAll) {
        print_error("Failed to create temporary directory %s: %s", prefix.c_str(),
                    !S_ISDIR(st.st_mode) ? "parent is not a directory"
                                         : "parent directory is not controlled by this user");
        return false;
    }
    prefix = (base == "/" ? "" : base) + "/" + leaf;
    std::string templ = prefix + "_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // A signal that ends the run removes it with what it holds.
    if (!makeFolderRemovedOnSignal(buf.data())) {
        print_error("Failed to create temporary directory %s: %s", prefix.c_str(), std::strerror(errno));
        return false;
    }
    const std::string dir(buf.data());
    // mkdtemp made it with mode 0700; make sure what is there now is ours.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        print_error("Failed to create temporary directory %s: %s", dir.c_str(), "not a private directory of this user");
        return false;
    }
    prefix = dir;
    return true;
}

namespace {

// A run that ends before its algos have begun their outputs, its message
// out (or none: usage, help): the status it ends with.
struct EarlyEnd {
    int status;
};

// Where a run is, for its one error boundary: an error means another end in
// each stage (Other: an error nothing expects there).
enum class Stage { Other, Options, Checks, SetUp, Threads, Algos, Merge };

// What a run of the driver must have before it reads its command line:
// crash and signal handling, and outputs that reach their final names only
// when the whole run succeeded.
void prepareProcess()
{
    installCrashHandlers();
    // An exception that escapes any thread of the run (a failed allocation,
    // a library's own error) ends the run like an algo's failure: its
    // message, status 255, the run's temporary and unfinished files removed.
    setUncaughtExceptionHandler([](const char* message) { exitAfterFailure(message); });
    // Outputs reach their final names only when the whole run succeeded; a
    // run that ends early removes what it had begun to write, also when it
    // is interrupted or terminated by a signal.
    deferOutputCommits();
    std::atexit(discardOutputs);
    removeOutputsOnSignals();
    // A write past the file size limit fails (EFBIG) and is reported like
    // any failed write, the run's files removed, rather than ending the
    // process by SIGXFSZ with no message and its files left.
    std::signal(SIGXFSZ, SIG_IGN);
    hideCredentialsOnStderr();
}

// One run of the driver: set-up (options, inputs, algos), the run (threads,
// init, traversal, finish, commit) and teardown (statistics, report).
// Errors are not caught here: driverMain's boundary ends the run by the
// stage it is in.
class DriverRun {
public:
    DriverRun(int argc, char** argv) : argc(argc), argv(argv), set(driverOptionTable) {}
    void setUp();
    void run();
    int tearDown();
    // The ends of a run that does not reach its teardown.
    int endEarly(int status);
    int fail(const std::exception& e);

private:
    void parseCommandLine();
    void openInputs();
    void readContigs();
    void createAlgos();
    void initAlgos();

    int argc;
    char** argv;
    Stage stage = Stage::Other;
    bool poolStarting = false; // the threads were asked for: an early end stops them
    OptionSet set;
    std::string fullCommandLine;
    std::vector<std::pair<int, int>> ranges;
    DriverOptions opts;
    std::ostringstream header;
    AlgoContext ctx;
    thread_coop pool;
    Algo::Stats stats;
    std::vector<Contig> contigs;
    std::map<std::string, int> tids;
    std::vector<Algo*> algos;
    bool readsCountable = true;
    bool filtersFinished = true;
};

int DriverRun::endEarly(int status)
{
    if (poolStarting) pool.stop();
    return endWith(status);
}

// The one error boundary.  Option errors end the run with the option-error
// status; start-up, set-up and merge errors with status 1 (nothing is
// written yet); threads the system refuses with status 1; any other error,
// and any exception of another kind, through exitAfterFailure (status 255,
// or the error's own status while the algos run), which removes the
// unfinished outputs.
int DriverRun::fail(const std::exception& e)
{
    if (stage == Stage::Threads && dynamic_cast<const std::system_error*>(&e) != nullptr) {
        print_error("Failed to start %d threads: %s", opts.threadCount, e.what());
        return endEarly(1);
    }
    const Exception* error = dynamic_cast<const Exception*>(&e);
    if (error == nullptr) exitAfterFailure(exceptionText(e).c_str());
    switch (stage) {
    case Stage::Options:
        // A driver option the run cannot use: an option error like the
        // others, whichever parser found it.
        exitAfterFailure(e.what(), kOptionErrorStatus);
    case Stage::Checks:
    case Stage::SetUp:
    case Stage::Merge:
        std::fprintf(stderr, "%s\n", e.what());
        return endEarly(1);
    case Stage::Algos:
        exitAfterFailure(*error);
    default:
        exitAfterFailure(e.what());
    }
}

void DriverRun::parseCommandLine()
{
    noteDriverOptions(driverOptionTable);
    if (argc < 2) {
        printUsage(argv[0], set);
        throw EarlyEnd{0};
    }

    // The whole command line (shown) and the algo ranges.
    fullCommandLine = joinCommandLine(argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--algo") != 0) continue;
        if (!ranges.empty()) ranges.back().second = i;
        ranges.emplace_back(i, argc);
    }

    stage = Stage::Options;
    const int status = parseDriverOptions(opts, set, ranges.empty() ? argc : ranges.front().first, argv);
    stage = Stage::Other;
    if (status >= 0) throw EarlyEnd{status};
    if (opts.mode == MODE_HELP) throw EarlyEnd{runHelpMode(argv[0], set, ranges, argv)};
    if (ranges.empty()) {
        print_error("Please specify at least one algo.");
        printUsage(argv[0], set);
        throw EarlyEnd{1};
    }
}

// Reference and inputs.
void DriverRun::openInputs()
{
    if (!opts.reference.empty()) {
        opts.referenceHandle = new FAHandle(opts.reference.c_str());
        ctx.reference = opts.referenceHandle;
    }
    for (const std::string& in : opts.inputs)
        stats["input file size"].push_back(std::to_string(long(IOHandle::fileSize(in.c_str()))));
    const std::string cramOptions = joinOptions(opts.cramReadOptions);
    for (const std::string& in : opts.inputs) {
        BAMHandle* h = openBAMHandle(in.c_str(), opts.referenceHandle, true);
        opts.readers.push_back(h);
        if (!h->setOptions(cramOptions.c_str())) throw EarlyEnd{1};
        if (!h->canCountReads()) readsCountable = false;
    }
    if (!opts.readers.empty()) {
        std::vector<ReadHeaderModifier*> mods(opts.rgModifiers.begin(), opts.rgModifiers.end());
        opts.rgModifiers.clear(); // the cache owns them now
        opts.readCache = new ReadCache(opts.readers, mods);
        ctx.readCache = opts.readCache;
    }
}

// The contig table, with the pseudo-contig of the unmapped reads last.
void DriverRun::readContigs()
{
    if (opts.mode != MODE_TRAVERSAL && opts.mode != MODE_SHARDED) return;
    if (opts.referenceHandle != nullptr) {
        opts.referenceHandle->getContigs(contigs, tids);
        if (opts.readCache != nullptr && checkReadContigs(*opts.readCache->header, contigs, 0) < 0) throw EarlyEnd{1};
        tids[Interval::kNoCoor] = int(contigs.size());
        contigs.push_back(Contig{Interval::kNoCoor, 0, 0});
        if (opts.intervals != nullptr && opts.intervals->checkContigs(contigs) <= 0) {
            reportIntervalContigs(*opts.intervals, tids, "reference");
            throw EarlyEnd{1};
        }
    } else {
        if (opts.readCache != nullptr) contigs = opts.readCache->header->contigs;
        contigs.push_back(Contig{Interval::kNoCoor, 0, 0});
        for (size_t i = 0; i < contigs.size(); ++i) tids.emplace(contigs[i].name, int(i));
        if (opts.intervals != nullptr && opts.intervals->checkContigs(contigs) < 0) {
            reportIntervalContigs(*opts.intervals, tids, "bam headers");
            throw EarlyEnd{1};
        }
    }
    // A shard on a contig the run does not have would traverse nothing and
    // leave an output that looks like an empty shard.
    for (const auto& kv : opts.shards)
        if (tids.count(kv.first) == 0) {
            const char* against = opts.referenceHandle != nullptr ? "reference" : "bam headers";
            print_error("The contigs in the shard list don't match the %s: contig %s is not in the %s", against,
                        kv.first.c_str(), against);
            throw EarlyEnd{1};
        }
    if (readsCountable) {
        const int64_t n = opts.readCache != nullptr ? opts.readCache->countReads() : 0;
        stats["reads"].push_back(std::to_string((unsigned long)n));
    } else {
        opts.readCountsKnown = 0;
    }
}

// The algos, in command-line order.
void DriverRun::createAlgos()
{
    header << "algo:";
    for (const auto& r : ranges) {
        if (r.second - r.first < 2) {
            print_error("Missing algo name");
            throw EarlyEnd{1};
        }
        optind = 1;
        const char* name = argv[r.first + 1];
        auto it = algoRegistry().find(name);
        if (it == algoRegistry().end()) {
            print_error("Unknown algo %s; driver --help algo lists the algos", name);
            throw EarlyEnd{1};
        }
        Algo* algo = it->second->create(&ctx, r.second - r.first - 1, argv + r.first + 1);
        algos.push_back(algo);
        header << " " << name;
    }
    header << "\n";
    // Outputs are written beside their final names until the run ends, so
    // an output that names an input is refused here, before anything could
    // replace the input.
    refuseOutputsOverInputs(ctx, algos, opts.otherInputs);
    refuseUnwritableOutputs(algos);
}

void DriverRun::setUp()
{
    parseCommandLine();
    // The families' start-up checks (the Smith-Waterman engine named by
    // swimpl, the pair-HMM engine named by phmm) run before any work, not
    // when a worker first uses what they check.
    stage = Stage::Checks;
    runStartupChecks();
    stage = Stage::Other;
    std::fprintf(stderr, "cmdline: %s\n", fullCommandLine.c_str());

    header << "sw version: " << kProductVersion << "\n";
    if (const char* cpu = describeCpu()) header << cpu;
    header << "threads: " << opts.threadCount << " max " << get_nprocs() << "\n";
    if (const char* tag = envSetting("JOB_TAG", nullptr)) header << "job tag: " << tag << "\n";

    ctx.mode = opts.mode;
    ctx.commandLine = opts.commandLine;
    ctx.pool = &pool;

    stage = Stage::SetUp;
    openInputs();
    readContigs();
    // The run's private temporary directory, ready before any algo names a
    // file in it.
    if (!opts.tempDir.empty()) {
        if (!createRunTempDir(opts.tempDir)) throw EarlyEnd{1};
        runTempDir = opts.tempDir;
        std::atexit(removeRunTempDir);
    }
    ctx.tempDir = opts.tempDir;
    ctx.intervals = opts.intervals;
    // A run that fails part-way (quick exit, status 255) leaves no piece
    // files behind (exitAfterFailure) and no temporary directory.
    std::at_quick_exit(removeFailedRunTempDir);
    createAlgos();
    stage = Stage::Other;

    std::fprintf(stderr, "%s", header.str().c_str());
    header.str("");
    header.clear();
}

// The read filters, then each algo's init, or the merge of its parts.
void DriverRun::initAlgos()
{
    Timer::Stage timed(Timer::get("init"));
    if (opts.readCache != nullptr) {
        bool ok = true;
        for (ReadFilter* f : opts.readFilters)
            if (!f->init(*opts.readCache->header, opts.referenceHandle, &pool)) ok = false;
        if (!ok) {
            print_error("Failed to initialize some read filters");
            throw EarlyEnd{1};
        }
        opts.readCache->setFilters(opts.readFilters); // the cache owns them now
    }
    for (Algo* a : algos) {
        stage = Stage::Algos;
        if (!a->merging) {
            a->init();
            continue;
        }
        // A merge reads only the files it was given: a part it cannot use is
        // an input error like the set-up errors (status 1).
        stage = Stage::Merge;
        a->mergeParts(a->commandLine.output, a->commandLine.parts);
    }
}

void DriverRun::run()
{
    stage = Stage::Threads;
    poolStarting = true;
    pool.start(opts.threadCount);

    stage = Stage::Other;
    initAlgos();

    stage = Stage::Algos;
    if (opts.mode == MODE_TRAVERSAL || opts.mode == MODE_SHARDED) {
        if (const int rc = runTraversal(opts, ctx, algos, contigs, tids, header); rc != 0) throw EarlyEnd{rc};
    }

    {
        Timer::Stage timed(Timer::get("done"));
        for (Algo* a : algos) a->finish();
    }
    stage = Stage::Other;
    // Filters report at the end of a run that succeeded (the workers' copies
    // are gone by now); a report that cannot be written fails the run.
    if (opts.readCache != nullptr)
        for (ReadFilter* f : opts.readCache->filters)
            if (!f->finish()) filtersFinished = false;
    pool.stop();
    // An input fault told during the run (a reference shorter than its
    // index, say) leaves results that are incomplete: none is kept.
    if (const int faults = inputFaultCount.load(); faults > 0) {
        const std::string first = firstInputFault();
        exitAfterFailure(first.empty() ? format_error("The run met %d input faults; its outputs are not kept", faults)
                                       : first.c_str(),
                         kInputErrorStatus);
    }
    // Every algo is done: the outputs take their final names together.
    commitOutputs();
}

int DriverRun::tearDown()
{
    int status = 0;
    for (Algo* a : algos) {
        if (status == 0) status = a->exitStatus;
        a->addStats(stats);
        delete a;
    }
    algos.clear();
    if (status == 0 && !filtersFinished) status = 1;

    delete opts.readCache;
    opts.readCache = nullptr;
    for (BAMHandle* h : opts.readers) delete h;
    opts.readers.clear();
    for (ReadFilter* f : opts.readFilters) delete f;
    opts.readFilters.clear();
    for (ReadGroupModifier* m : opts.rgModifiers) delete m;
    opts.rgModifiers.clear();
    if (opts.referenceHandle != nullptr) {
        releaseCramRef(opts.referenceHandle);
        delete opts.referenceHandle;
        opts.referenceHandle = nullptr;
    }
    delete opts.intervals;
    opts.intervals = nullptr;
    removeRunTempDir();

    for (const auto& kv : stats) {
        std::fprintf(stderr, "%s:", kv.first.c_str());
        for (const std::string& v : kv.second) std::fprintf(stderr, " %s", v.c_str());
        std::fprintf(stderr, "\n");
    }
    Timer::report(header, false);
    std::fprintf(stderr, "%s", header.str().c_str());
    std::fflush(stderr);
    return status;
}

} // namespace

int driverMain(int argc, char** argv)
{
    prepareProcess();
    DriverRun run(argc, argv);
    try {
        run.setUp();
        run.run();
        return run.tearDown();
    } catch (const EarlyEnd& e) {
        return run.endEarly(e.status);
    } catch (const std::exception& e) {
        return run.fail(e);
    }
}
