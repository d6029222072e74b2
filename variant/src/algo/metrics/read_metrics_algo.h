// The frame of the read-level metrics algos (AlignmentStat, MeanQualityByCycle,
// QualDistribution, BaseDistributionByCycle, QualityYield,
// InsertSizeMetricAlgo, ...).
//
// A metrics algo supplies one ReadMetricsFactory per accumulator and the
// ReadMetrics classes they make.  Every worker counts each piece into fresh
// accumulators: a read is counted once, in the step where it starts, with the
// reference bases of the step.  The merger adds the pieces into the algo's
// own accumulators in genome order and finish() writes every table into one
// metrics text file:
//
//   #RavelithCommandLine: <driver command line> --algo <algo arguments>
//   <title of table 1>
//   <rows>
//   <empty line>
//   ...
//
// The helpers under "Common command line" are shared by every metrics algo,
// the ones with engines of their own included.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/frame/algo.h"

class BAMRead;
class Read;

// One accumulator.  Instances are used by one thread at a time.
class ReadMetrics {
public:
    ReadMetrics() = default;
    ReadMetrics(const ReadMetrics&) = delete;
    ReadMetrics& operator=(const ReadMetrics&) = delete;
    virtual ~ReadMetrics() = default;

    // Counts one read; the reference base of position p is
    // refBases[p - refStart] (NUL where unknown).
    virtual void handleRead(const BAMRead* read, const std::string& refBases, Locus refStart) = 0;
    // The same with the read's overlapping mate (null when none was found in
    // the step); the default ignores the mate.
    virtual void handleRead(const BAMRead* read, const BAMRead* mate, const std::string& refBases, Locus refStart)
    {
        (void)mate;
        handleRead(read, refBases, refStart);
    }
    // Adds another instance of the same class (std::bad_cast otherwise).
    virtual void merge(const ReadMetrics& other) = 0;
    // Back to the freshly created state.
    virtual void reset() = 0;
    // Computes the derived values; called once, before the three below.
    virtual void finalize() {}
    virtual int nType() const { return 1; }
    // Exactly nType() titles and nType() tables of rows, no line ends.
    virtual void getTitles(std::vector<std::string>& titles) const = 0;
    virtual void getTextOutputs(std::vector<std::vector<std::string>>& tables) const = 0;
    // Reads counted.
    virtual int64_t count() const = 0;

    // Whether handleRead looks at the reference bases (the frame fetches them
    // only then) and at the mate (the frame pairs mates only then).
    virtual bool needsReference() const { return false; }
    virtual bool needsMate() const { return false; }
};

// Makes the instances of one accumulator kind; holds the settings they read.
// It outlives every instance it made.
class ReadMetricsFactory {
public:
    ReadMetricsFactory() = default;
    ReadMetricsFactory(const ReadMetricsFactory&) = delete;
    ReadMetricsFactory& operator=(const ReadMetricsFactory&) = delete;
    virtual ~ReadMetricsFactory() = default;
    virtual ReadMetrics* create() = 0;
};

class ReadMetricsAlgo : public Algo {
public:
    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, ReadMetricsAlgo* algo);
        ~Engine() override;
        ReadWindow prepare() override;
        Locus exec(Locus from, Locus to) override;
        void exec_no_coor() override;
        std::unique_ptr<Algo::Result> result() override;

        // Counts the reads of one step (position order) into the piece's
        // metrics; every read starts at or after refStart and ends at or
        // before refEnd.
        virtual void processReads(std::vector<Read*>& reads, Locus refStart, Locus stepEnd, Locus refEnd);

    protected:
        void clearMetrics();

        ReadMetricsAlgo* owner;
        std::vector<std::unique_ptr<ReadMetrics>> metrics;
        std::map<const Read*, const Read*> mates;
        std::string refBases;
        // The reads of a step, kept to save allocations.
        std::vector<Read*> fetched, reads;
        bool wantReference = false;
        bool wantMates = false;
    };

    class Result : public Algo::Result {
    public:
        Result() = default;
        std::vector<std::unique_ptr<ReadMetrics>> metrics;
    };

    ~ReadMetricsAlgo() override;

    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    bool ignoreNoCoor() override { return false; }
    virtual void mergeResult(std::unique_ptr<Algo::Result> result);

    const std::string& getOutputPath() const { return outputPath; }
    const std::vector<std::unique_ptr<ReadMetrics>>& getMetrics() const { return metrics; }

    // Reads whose word (class << 16 | flag) has a bit of it reach no metric:
    // reads without bases, and placed reads with a negative position or a bad
    // cigar code.
    static constexpr int kExcludeMask = 0x20000;

protected:
    // Stores ctx and name (argv[0]).
    ReadMetricsAlgo(const AlgoContext& ctx, int argc, char** argv);

    // The common construction: keeps the arguments as typed for the header
    // line (an empty one written "''" when quoteEmpty), parses the command
    // line by spec (outputPath is its output) and checks the inputs.  False
    // in help mode: the usage is printed and nothing more is set up.
    bool parseArguments(const AlgoSpec& spec, int argc, char** argv, bool quoteEmpty = false);
    // Opens outputPath and writes the header line.
    void openOutput();
    void createMetrics();

    std::string outputPath;
    FILE* out = nullptr;
    // The factories outlive the metrics they made (declared first).
    std::vector<std::unique_ptr<ReadMetricsFactory>> factories;
    std::vector<std::unique_ptr<ReadMetrics>> metrics;
    std::string headerLine;
    bool needsReference = false;
    bool needsMate = false;
};

// ---------------------------------------------------------------------------
// Common command line of every metrics algo.

// What every metrics algo needs of the run.
#define METRICS_NEEDS INPUT_READS | INPUT_REFERENCE
// The README section of the read metrics that share one.
inline constexpr char kReadMetricsReadme[] =
    "Read metrics: AlignmentStat, MeanQualityByCycle, QualDistribution, BaseDistributionByCycle, QualityYield, "
    "InsertSizeMetricAlgo";

namespace metrics {

// "#RavelithCommandLine: " + the driver's command line + " --algo" + " arg"
// for every argument of the algo (argv[0], its name, first).  An empty
// argument is written as "''" when quoteEmpty, else as nothing.  Credentials
// in URLs are hidden.
std::string headerLine(const AlgoContext& ctx, int argc, char** argv, bool quoteEmpty);

// Opens path for writing (RuntimeError "NAME: Failed to open file <path>: <why>").
FILE* openOutput(const std::string& name, const std::string& path);

// Writes text to an output opened by openOutput; RuntimeError
// "<name>: Failed to write to file <path>: <why>" on failure.
void writeText(FILE* out, const std::string& name, const std::string& path, const std::string& text);

// Flushes and closes; RuntimeError "<name>: Failed to close file <path>:
// <why>" when a write or the close failed.  The stream is closed either way.
void closeOutput(FILE*& out, const std::string& name, const std::string& path);

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// a / b, 0 when b is 0 (no NaN in a table).
inline double ratio(double a, double b) { return b != 0 ? a / b : 0.0; }

} // namespace metrics
