// The contract between the driver and every analysis algorithm ("algo").
//
// An Algo is created once per "--algo" on the command line through its
// builder in algoRegistry(), opens its outputs in init(), receives each
// piece's Result in genome order in output() (on the merger thread) and
// closes its outputs in finish().  Each worker thread creates one Engine per
// algo and drives it over the pieces it receives: prepare(), exec() per step,
// then result().
//
// What an engine owes the worker, per piece:
//   prepare() returns the read window of the piece: the reads starting in
//     [start, end) are what the read cache holds for the engine (end may lie
//     past the piece, start before it; the default is the piece itself).
//     ReadCache::fetch(beg, end) returns the held reads that OVERLAP
//     [beg, end), so a read that starts before beg and reaches into it comes
//     back from every fetch it overlaps: an engine that counts each read once
//     takes, in each step, only the reads whose start lies in that step.
//   exec(from, to) processes the step [from, to) and returns the lowest start
//     of a read it still needs; the worker lets the read cache drop the reads
//     below the lowest bound of all engines.  Returning `to` keeps nothing.
//   result() hands over the piece's result (null: nothing to output); the
//     algo's output() receives it, in genome order, and owns it from then on.
// Engines and results are owned through std::unique_ptr throughout.
//
// Registration (in the algo's own .cpp file):
//   static TemplateAlgoBuilder<MyAlgo> myAlgoBuilder("MyAlgo", "");
// where MyAlgo has a constructor (const AlgoContext&, int argc, char** argv),
// argv[0] being the algo's name.  A feature beginning with '_' hides the algo
// from the "algo" help listing but not from use.
//
// The command line: an algo with a static `const AlgoSpec& spec()` declares
// its usage, option rows, modes, output and merge form there; its constructor
// starts with `CommandLine cl = parseCommandLine(spec(), argc, argv);`, and
// the help topics print the usage from its declared options without creating the algo.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/input_error.h"
#include "readdata/interval/interval.h"

class FAHandle;
struct OptionSpec;
class PieceFile;
class ReadCache;
class IntervalList;
struct thread_coop;

// The reads an engine needs for a piece: those starting in [start, end).
struct ReadWindow {
    Locus start = 0;
    Locus end = 0;
};

// One span or piece of the traversal.  Results are ordered by (region, seq).
struct Piece {
    const char* contig = nullptr; // borrowed from the contig table
    uint32_t start = 0;
    uint32_t end = 0;
    int32_t region = -1;                // index of the region it was cut from
    int32_t seq = -1;                   // hand-out number, unique in the run
    const Interval* interval = nullptr; // the region
};

// Run modes (AlgoContext::mode).
enum : int32_t {
    MODE_TRAVERSAL = 0,
    MODE_SHARDED = 1,
    MODE_NON_TRAVERSAL = 2,
    MODE_HELP = 31,
};

// "traversal", "sharded traversal", "non-traversal" for modes 0 to 2.
extern const char* const modeName[3];

// What the driver tells algos and engines about the run.  The driver owns one
// (piece unset, contig null); each worker owns a copy that points to its own
// reference and read-cache clones and carries the piece in hand.
struct AlgoContext {
    int32_t mode = MODE_TRAVERSAL;
    Piece piece;
    const Contig* contig = nullptr;
    FAHandle* reference = nullptr;
    ReadCache* readCache = nullptr;
    IntervalList* intervals = nullptr;
    std::string commandLine; // the driver part of the command line
    std::string tempDir;     // empty: none
    thread_coop* pool = nullptr;
};

// The run inputs an algo needs or reads (AlgoSpec::needs, AlgoSpec::takes).
enum AlgoInput : uint8_t {
    INPUT_READS = 1,     // the driver's -i
    INPUT_REFERENCE = 2, // the driver's -r
};

// The error texts of an algo whose tumor sample, or whose VCF to analyse,
// is not named.
inline constexpr char kMissingTumorSample[] = "Missing tumor sample name";
inline constexpr char kNoVcfForAnalysis[] = "no vcf file for analysis";

// What an algo declares about its command line.
struct AlgoSpec {
    // The usage text (after the head, when `synopsis` declares one); every
    // "%s" is replaced by the algo's name, "%%" by "%".
    const char* usage = nullptr;
    // The option rows, ending with a row whose name is null (may be null).
    const OptionSpec* options = nullptr;
    // Bit m: mode m supported.
    uint32_t modes = 1;
    // One output file follows the options ("missing output file", "extra
    // argument after output"); it must not name an input.  False: no
    // positionals at all.
    bool output = true;
    // "--merge OUTPUT PART..." merges partial outputs of sharded runs in the
    // non-traversal mode (Algo::mergeParts, called instead of init()).
    bool merge = false;
    // Arguments after the output are the algo's own (CommandLine::rest), not
    // "extra argument after output".
    bool restAfterOutput = false;
    // The whole error text (after "<name>: ") for an option the rows do not
    // know or a value missing at the end of the line; null: "unknown option
    // <arg>" and "missing value for --<option>".
    const char* unknownOption = nullptr;
    // Without an output: what the first argument is when one is required
    // ("missing <required>"); null: none is.
    const char* required = nullptr;
    // The output positional is the prefix of the files the algo writes, no
    // file itself: it is no output, and the algo declares its own files
    // (Algo::declareOutput).
    bool outputPrefix = false;
    // The run inputs (AlgoInput bits) the algo cannot work without: once the
    // options are parsed, a missing one is refused ("<name>: Missing reference
    // and bam input", "... Missing reference", "... Missing bam input"), but
    // not for --merge, nor in the non-traversal mode when onlyTraversing.
    uint8_t needs = 0;
    bool onlyTraversing = false;
    // Run inputs it reads when they are given (shown, never refused).
    uint8_t takes = 0;
    // The usage head: "Usage for NAME:", the driver command with the run
    // inputs of needs and takes, and "--algo NAME " followed by the synopsis
    // (the options always given and the output); null: `usage` is the
    // whole text.
    const char* synopsis = nullptr;
    // The usage shows `needs`, but the algo refuses a missing run input
    // itself: what it needs depends on its options.
    bool needsCheckedByAlgo = false;
    // The README section that documents the algo in full (its heading after
    // "### "); its usage ends by pointing there.  Null: none.  The algo
    // listing and the pointers are built from the registry's specs.
    const char* readme = nullptr;
};

// The head of spec's usage ("%s" standing for the algo's name); empty
// without a synopsis.
std::string usageHead(const AlgoSpec& spec);

// The positionals of a parsed algo command line.
struct CommandLine {
    std::string output;             // empty without an output positional
    std::vector<std::string> parts; // --merge: the partial files
    std::vector<std::string> rest;  // restAfterOutput: the arguments after the output
    // The options given, in command-line order: each row's name and its
    // value (null without one), the value pointing into argv.
    std::vector<std::pair<const char*, const char*>> given;
    bool merge = false;
    // Help mode: the usage was printed and nothing parsed; the algo is not
    // used beyond its constructor.
    bool help = false;
};

class Algo {
public:
    class Engine;
    class Result;
    typedef std::map<std::string, std::vector<std::string>> Stats;

    // The fields are then set by the derived constructor.
    Algo() = default;
    // Sets ctx, name (argv[0]) and modeMask 1; in help mode also bit 31.
    Algo(const AlgoContext& ctx, int argc, char** argv);
    Algo(const Algo&) = delete;
    Algo& operator=(const Algo&) = delete;
    virtual ~Algo();

    // The mode check; overrides call it before opening their outputs.
    virtual void init();
    // The merge of partial outputs ("--merge"), called by the driver in place
    // of init() when the command line asked for it; the default refuses.
    virtual void mergeParts(const std::string& output, const std::vector<std::string>& parts);
    virtual void finish() {}
    // One piece's result (never null), in genome order.
    virtual void output(const Piece& piece, std::unique_ptr<Result> result) = 0;
    // The engine of one worker; index is the algo's place on the command line.
    virtual std::unique_ptr<Engine> createEngine(const AlgoContext& ctx, int index) = 0;
    // The worker is done with the engine: an algo that gathers what its
    // engines hold does so here.  The default lets it go (null: nothing).
    virtual void destroyEngine(std::unique_ptr<Engine> engine, int index);
    // True: the algo takes no part in the pass over unmapped reads.
    virtual bool ignoreNoCoor() { return true; }
    // True when every engine it creates streams (Engine::streamsReads).  A
    // run whose algos all stream may cut read-dense stretches into small
    // pieces, since no engine needs a read beyond the piece it starts in.
    [[nodiscard]] virtual bool streamsReads() const { return false; }
    // False when no engine it creates asks a read for its decoded bases
    // (Read::bases); a run whose algos all say so builds its reads without
    // room for them, which keeps a pile of reads smaller.
    [[nodiscard]] virtual bool readsBases() const { return true; }
    // True when its engines take the reads that start outside their piece
    // (the read-behind and read-ahead of their window) only as neighbours of
    // the reads they decide, for positions, flags, names, cigars and quality
    // scores, and never write them; a run whose algos all say so keeps such
    // reads as KeyReads (readdata/read.h).
    [[nodiscard]] virtual bool keysOutsidePiece() const { return false; }
    // Adds entries such as "output file size".
    virtual void addStats(Stats& stats) { (void)stats; }

    bool helpMode() const { return ctx != nullptr && ctx->mode == MODE_HELP; }

    // Parses the algo's command line by its spec (in help mode it prints the
    // usage instead, and the constructor returns): sets modeMask, the option
    // values into the rows' fields (rows without field or handler go to
    // `other`), checks the output positional and the merge form, and adds
    // the output (unless it is a prefix) and the files the rows name to the
    // outputs and inputFiles (the driver refuses an output over an input).  In merge mode
    // `merging` is set (a row's handler may set it for a merge option of the
    // algo's own).  Option errors are InvalidArgument naming the algo.
    CommandLine parseCommandLine(const AlgoSpec& spec, int argc, char** argv,
                                 const std::function<void(const OptionSpec&, const char*)>& other = {});

    // The command line an output records for the algo: the driver part,
    // " --algo" and each argument after a space (argv[0] is the algo's
    // name).  The static form starts from `driverPart` and writes each
    // argument as `each` gives it (its index and text), when given.
    std::string algoCommandLine(int argc, char** argv) const;
    static std::string algoCommandLine(const std::string& driverPart, int argc, char** argv,
                                       const std::function<std::string(int, const char*)>& each = {});

    // Throws RuntimeError when the context's mode is not in modeMask:
    // "Algo %s does not support %s mode" or "Algo %s unknown mode %d".
    void checkMode() const;

    // A unique, newly created, empty file (mode 0600) in `dir` named after
    // the base name of `path`, with "_XXXXXX" made unique before the last
    // `slen` characters.  An empty dir returns the path itself (no file).
    // Throws RuntimeError naming the directory when no file can be made or
    // the base name is not longer than slen.
    static std::string tempfile(const std::string& dir, const std::string& path, int slen);

    const AlgoContext* ctx = nullptr; // the driver's context
    std::string name;
    std::string feature;
    uint32_t modeMask = 1;   // bit m: mode m supported
    bool merging = false;    // parseCommandLine saw "--merge"
    CommandLine commandLine; // set by parseCommandLine
    // The files the algo reads and writes besides the run's read inputs and
    // reference.  parseCommandLine fills them from the output positional,
    // the merge parts and the option rows that name files (reads(),
    // writes()); the constructor adds every other file: those named in
    // parameter files, derived names (".stats", kept intermediate files).
    // The driver refuses a run in which an output (or an index written
    // beside it) is an input of any of its algos or another output, after
    // the constructors and before any init(): no output may be opened
    // before init().
    std::vector<std::string> inputFiles;
    // Adds an output the option rows do not name (one derived from an option
    // or from the output stem, a kept intermediate file) to the outputs, so
    // that the driver's same-file rules cover it like every other output.
    // An empty path, or one declared already, adds nothing, unless
    // evenIfDeclared: a file the user names (or a fixed name) that may be
    // another output too is added all the same, so that the driver refuses
    // the two as one file.  The one way an algo adds an output.
    void declareOutput(const std::string& path, bool evenIfDeclared = false);
    // The outputs, in the order they were declared.
    [[nodiscard]] const std::vector<std::string>& outputs() const { return outputFiles; }
    // Non-zero: the status the run ends with after its normal end (outputs
    // closed, temporary files removed), for an algo that finished without
    // producing what it was asked for.  The first non-zero status wins.
    int32_t exitStatus = 0;

private:
    std::vector<std::string> outputFiles;
};

// The per-worker half of an algo.  Used by one thread only.
class Algo::Engine {
public:
    Engine(const AlgoContext* ctx, Algo* algo) : ctx(ctx), algo(algo) {}
    Engine(const AlgoContext& ctx, Algo* algo) : ctx(&ctx), algo(algo) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    virtual ~Engine() = default;

    // The read window of the current piece (see the top of this file); the
    // default is the piece itself, which overrides may widen.
    [[nodiscard]] virtual ReadWindow prepare();
    // Processes [from, to) of the current piece; returns the lowest start of
    // a read still needed.
    [[nodiscard]] virtual Locus exec(Locus from, Locus to) = 0;
    // One batch of unmapped reads (only for algos with ignoreNoCoor false).
    virtual void exec_no_coor() {}
    // True for an engine that uses each read once, in the step where it
    // starts, and keeps none: its window is the piece, and exec() may be
    // called several times for one step, each time with the next batch of
    // the step's reads in the cache.  When every engine of a worker streams,
    // the cache never holds more than one batch, however many reads pile up
    // in one step.
    [[nodiscard]] virtual bool streamsReads() const { return false; }
    // The piece's result, or null.
    virtual std::unique_ptr<Result> result() = 0;

    // Algo::tempfile in the context's tempDir with "_<piece seq>" inserted
    // before the last slen characters of path.
    std::string tempfile(const std::string& path, int slen) const;

    // The piece's part of the algo's output `output` (one of
    // Algo::outputs()): a piece file open for writing through stdio
    // (algo/frame/part_file.h), or, for a writer that opens it itself (BAM,
    // VCF), the name of a new empty one.  Either is removed when the run
    // fails before output() appended it.
    PieceFile openPiece(const std::string& output) const;
    std::string piecePath(const std::string& output) const { return tempfile(output, 0); }

    const AlgoContext* ctx; // the worker's context
    Algo* algo;
};

[[noreturn]] void throwResultTypeError();

class Algo::Result {
public:
    Result() = default;
    virtual ~Result() = default;
    // Estimate of the bytes the result holds (back-pressure accounting).
    virtual uint64_t size() const { return 1024; }
};

// A result handed to an algo as its own engines' result type R.  Any other
// type is a programming error (std::logic_error), never a silent cast.
template <class R>
std::unique_ptr<R> resultAs(std::unique_ptr<Algo::Result> result)
{
    if (!result) return nullptr;
    R* typed = dynamic_cast<R*>(result.get());
    if (typed == nullptr) throwResultTypeError();
    result.release();
    return std::unique_ptr<R>(typed);
}

class AlgoBuilder {
public:
    explicit AlgoBuilder(const char* feature = nullptr) : feature(feature != nullptr ? feature : "") {}
    AlgoBuilder(const AlgoBuilder&) = delete;
    AlgoBuilder& operator=(const AlgoBuilder&) = delete;
    virtual ~AlgoBuilder() = default;

    // A new algo (owned by the caller); argv[0] is its name.
    virtual Algo* create(AlgoContext* ctx, int argc, char** argv) = 0;
    // Shown by the "algo" help listing.
    virtual bool listed() const { return true; }
    // The algo's declared command line, null when it declares none.
    virtual const AlgoSpec* spec() const { return nullptr; }
    // Prints the usage of the algo `name` to standard error: from its declared options,
    // else by creating the algo in help mode (its constructor prints it).
    void printUsage(const char* name);

    std::string feature;
};

// Name -> builder, byte-wise name order.  Filled before main by static
// builders (a later registration of a name replaces the earlier one); only
// read afterwards.  The registry does not own the builders.
typedef std::map<std::string, AlgoBuilder*> AlgoRegistry;
AlgoRegistry& algoRegistry();
// Sets the entry of name to builder.
void registerAlgo(const char* name, AlgoBuilder* builder);

// The smallest start of a read that the step beginning at `from` handles,
// when every read is handled in the step where it starts: `from` itself,
// except at the first step of a region, which also takes the reads starting
// in the gap before it, back to the end of the previous region on the same
// contig (or to the contig start).
uint32_t stepLowerBound(const Piece& piece, uint32_t from);

// The start-up check of an algo's run inputs (AlgoInput bits):
// InvalidArgument "<algo>: Missing reference and bam input", "... Missing
// reference" or "... Missing bam input" for what the run lacks of `needs`.
void requireInputs(const AlgoContext& ctx, const std::string& algo, uint8_t needs);
inline void requireReferenceAndReads(const AlgoContext& ctx, const std::string& algo)
{
    requireInputs(ctx, algo, INPUT_READS | INPUT_REFERENCE);
}

// True when both paths name one existing file (the same device and inode).
bool sameFile(const std::string& a, const std::string& b);

// Refuses (InvalidArgument) a run in which an output file of an algo, or an
// index beside it, is the same file as an input of the run: a read input, the
// reference, or a file any algo reads (Algo::inputFiles).  Same file: same
// device and inode, or, for an output that does not exist yet, the same
// resolved path.  The message names the algo, the output and the input.
// Two outputs of the run that name one file (or an output and an index
// beside another) are refused the same way: the later would replace the
// earlier.  `others`: further files the run reads (the driver's tables and
// lists).
void refuseOutputsOverInputs(const AlgoContext& ctx, const std::vector<Algo*>& algos,
                             const std::vector<std::string>& others = {});

// Every temporary file named by Algo::tempfile (in a temporary directory) or
// Algo::Engine::tempfile is remembered so that a run that fails part-way can
// remove those still present: no piece files are left behind.
void removeTemporaryFiles();
// Adds a file the caller has made (under a unique name) to those removed
// when the run fails part-way.
void registerTemporaryFile(const std::string& path);

// Ends a run that failed part-way with status (255 unless given): prints the
// message, removes the run's temporary files and leaves at once
// (std::quick_exit).  The first failing thread does this; any other thread
// that fails, or that asks for a new temporary file meanwhile, waits for the
// process to end.
[[noreturn]] void exitAfterFailure(const char* message, int status = 255);
// The same for an exception: its message, and the status of its kind of
// fault (failureStatus).
[[noreturn]] inline void exitAfterFailure(const Exception& e) { exitAfterFailure(e.what(), failureStatus(e)); }

template <class T>
class TemplateAlgoBuilder : public AlgoBuilder {
public:
    TemplateAlgoBuilder(const char* name, const char* feature) : AlgoBuilder(feature) { registerAlgo(name, this); }

    Algo* create(AlgoContext* ctx, int argc, char** argv) override
    {
        T* algo = new T(*ctx, argc, argv);
        algo->feature = feature;
        return algo;
    }
    bool listed() const override { return feature.empty() || feature[0] != '_'; }
    const AlgoSpec* spec() const override
    {
        if constexpr (requires { T::spec(); })
            return &T::spec();
        else
            return nullptr;
    }
};

// The algo of class C that a row handler gets as its owner.
template <class C>
C& algoOwner(void* owner)
{
    return *static_cast<C*>(static_cast<Algo*>(owner));
}

// Prints spec's usage and option list for the algo `name` (help mode).
void printAlgoUsage(FILE* out, const char* name, const AlgoSpec& spec);
