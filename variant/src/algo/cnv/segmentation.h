// Circular binary segmentation of a per-target signal.
//
// Segments cuts one sample's log2 copy ratios (one value per target, targets
// in genome order and grouped by contig) into stretches of constant level.
// Each contig is searched for the arc (an inner run of targets, seen on a
// circle) whose mean differs most from the rest by a two-sample t statistic;
// when a permutation test (or, for long stretches, a tail approximation with
// short-arc permutations) finds it significant, the stretch is cut into two
// or three pieces and each piece is searched again.  Weak cuts may then be
// undone by pruning or by a distance in trimmed standard deviations.  The
// segments are called gain, loss or neutral against a threshold learned from
// the sample's own neutral targets and written as a tab-separated segment
// file, which can be read back over the same targets.
//
// Every random draw comes from the process-wide generator (mtRandom(),
// mt_random.h), re-seeded with its stored seed at the start of each
// segmentation; the early-stopping table of the permutation loops is
// process-wide as well.  Neither is locked: run one segmentation at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/matrix.h"

class Segments;

// A run of consecutive targets with one contig name.
struct ContigRun {
    std::string contig;
    int32_t count = 0;
};

// One stretch [start, end) of its owner's signal (indices over all contigs)
// with a working copy of its values.
class Segment {
public:
    // Values copied from the owner's signal [start, end).
    Segment(std::string contig, int32_t start, int32_t end, Segments* owner);
    // Takes the given values (end - start of them).
    Segment(std::string contig, int32_t start, int32_t end, Segments* owner, std::vector<double> values);
    // Same contig, owner and parameters as other; values copied from the
    // owner's signal [start, end).
    Segment(const Segment& other, int32_t start, int32_t end);
    // A copy of everything but the statistic.
    Segment(const Segment& other);
    // An empty segment with the owner's parameters.
    explicit Segment(Segments* owner);
    Segment& operator=(const Segment&) = delete;

    // New range; the values are copied again from the owner's signal unless
    // the start stays and the end does not grow.
    void resize(int32_t start, int32_t end);
    // Subtracts the mean of the values and sets tss and the hybrid choice.
    void center();
    // The value at a signal index; InvalidArgument outside [start, end) or
    // without values.
    double valueAt(int32_t index) const;

    // The arc whose mean differs most from the rest, exhaustively (with
    // block bounds), over the centred values: a new segment inside this one
    // holding the arc's values, with stat set to its t statistic.
    std::unique_ptr<Segment> maxArc() const;
    double maxArcStatistic() const;
    // The t statistic of the best arc of at most k values (the permutations
    // of the hybrid test).  InvalidArgument when fewer than k values.
    double maxShortArcStatistic(int32_t k) const;

    // Copies count values from source (unless null or the own values), then
    // shuffles them: count draws.
    void shuffleFrom(const double* source);
    // The permutation p-value of the difference in mean between the first
    // nL and the last nR of the values x.
    double permutationPValue(int32_t nL, int32_t nR, const double* x) const;
    // The approximate tail probability of a maximal statistic b (the square
    // root of the t statistic) over this segment's values.
    double tailProbability(double b) const;
    // Whether the arc m (stat already scaled) is significant by the test this
    // segment calls for: the hybrid test (b is the square root of the
    // unscaled statistic) or the exhaustive permutation test.
    bool arcIsSignificant(const Segment& m, double b) const;

    std::string contig;
    Segments* owner = nullptr;
    int32_t start = 0;
    int32_t end = 0;
    int32_t count = 0;
    double stat = -1;
    double tss = 0;
    std::vector<double> data;
    bool hasData = false;
    double mean = 0;   // linear: 2 to the power of the average value
    double sum = 0;    // scratch of pruning
    double median = 0; // scratch of the SD undo step

    int32_t minWidth = 2;
    double alpha = 0.01;
    int32_t nperm = 10000;
    std::string method = "hybrid";
    int32_t kmax = 25;
    int32_t nmin = 200;
    double eta = 0.05;
    double trim = 0.025;
    double undoPrune = 0.05;
    int32_t undoSD = 3;

    bool hybrid = false;
    double delta = 0;
    int32_t ngrid = 100;
    double tol = 1e-6;
    int32_t call = 0; // +1 gain, -1 loss, 0 neutral

private:
    // The exhaustive search: the t statistic of the best arc (bi, bj).
    double searchArc(int32_t& bi, int32_t& bj) const;
    void copyParameters(const Segments& from);
    void copyParameters(const Segment& from);
};

struct JointSegment;

class Segments {
public:
    // targets are borrowed; signal (one value per target, may be null) is
    // copied into the working signal and kept for the calls.
    Segments(const std::vector<const Target*>& targets, const double* signal);
    virtual ~Segments();
    Segments(const Segments&) = delete;
    Segments& operator=(const Segments&) = delete;

    void setParameters(int32_t minWidth, int32_t nperm, int32_t kmax, int32_t nmin, double alpha, double eta,
                       double trim, double undoPrune, const std::string& undoSplits, double undoSD);
    // Optional log2 filter, the contig runs, optional outlier smoothing, the
    // trimmed standard deviation and the stopping table.
    void prepare(bool smooth, bool log2);
    // Cuts every contig run; fills segments (in target order) with their
    // means.
    void segment();

    // Sets every call: +1 above the threshold, -1 below minus it, else 0.
    void callSegments(double outlierCutoff, double neutralThreshold);
    // The segment file of one sample: header and one line per segment, the
    // contigs in the order given.  With append the lines are added to an
    // existing file without a second header.  RuntimeError when the file
    // cannot be written.
    void write(const std::string& path, const std::string& sample, const std::vector<std::string>& contigs,
               bool append = false) const;
    // Reads a segment file of the sample over the targets (and signal): a
    // new Segments holding its segments, neither prepared nor segmented.
    static std::unique_ptr<Segments> read(const std::string& sample, const std::string& path,
                                          const std::vector<const Target*>& targets, const double* signal);

    // Signal transforms (preparation).
    void log2Filter();
    void smoothOutliers();
    // trim < 0: the trim field.
    double trimmedStandardDeviation(double trim) const;

    // Undo steps over the list of one contig run.
    void pruneSplits(std::vector<std::unique_ptr<Segment>>& list) const;
    void undoSplitsBySD(std::vector<std::unique_ptr<Segment>>& list) const;
    // Joins neighbouring segments of one contig that are both neutral.
    void mergeNeutralNeighbours();
    // One segment per joint segment over its range of this object's targets.
    void setFromJointSegments(const std::vector<JointSegment>& joints);

    int32_t size = 0;
    std::vector<const Target*> targets;
    const double* sourceSignal = nullptr;
    // Index into sourceSignal of each working value (after the log2 filter
    // has dropped values); empty while they line up.
    std::vector<int32_t> sourceIndex;
    std::vector<double> signal;
    std::string name = "CNV";
    int32_t minWidth = 2;
    double alpha = 0.01;
    int32_t nperm = 10000;
    std::string method = "hybrid";
    int32_t kmax = 25;
    int32_t nmin = 200;
    double eta = 0.05;
    double trim = 0.025;
    double undoPrune = 0.05;
    int32_t undoSD = 3;
    int32_t outlierSDScale = 4;
    int32_t smoothSDScale = 2;
    int32_t smoothRegion = 10;
    double trimmedSD = 0;
    std::string undoSplits;
    std::vector<std::unique_ptr<Segment>> segments;
    std::vector<ContigRun> contigRuns;

private:
    void buildContigRuns();
    // Cuts one stretch until no piece can be cut; the pieces in genome order.
    std::vector<std::unique_ptr<Segment>> splitSegment(std::unique_ptr<Segment> s);
    // Tries to cut s; the pieces left to right, or s alone when it stays.
    std::vector<std::unique_ptr<Segment>> cutOnce(std::unique_ptr<Segment> s);
};

// The early-stopping table of the permutation loops: sections Z = 1, 2, ...
// of Z entries each, section Z starting at (Z - 1) Z / 2.  Entry k of
// section Z is the number of permutations after which a test allowing Z - 1
// exceedances, having seen k, stops as significant.
const std::vector<int32_t>& stoppingBoundary();
// Builds the table for nperm permutations, level alpha and error eta.
void buildStoppingBoundary(int32_t nperm, double alpha, double eta);
// Builds it unless it was built for these values.
void ensureStoppingBoundary(const Segments& s);
// Fills the Z entries of one section (section) for error level e and
// returns their probability of stopping a null test early.
double boundaryExceedProbability(int32_t N, int32_t Z, double e, int32_t* section);
