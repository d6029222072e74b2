// The "Realigner" algo: realigns reads around insertions and deletions.
//
// Per step of a piece the engine marks the loci where known indels or the
// reads' own alignments point to an indel (targets), and once every read
// that can reach a target has been fetched, realigns the target's reads
// against the best alternative consensus when it explains them clearly
// better than the reference.  Every read then passes, in coordinate order,
// through the RealignMateFixer, which fixes the mate fields of pairs whose
// alignment changed and writes the reads of the piece to the part file that
// ReadWriterAlgo merges.  Each piece is processed over a window widened by
// max_isize_for_matefix + 500 bases on both sides, so that mates and
// targets across the piece's borders are seen; each read is written by the
// piece its (new) position lies in.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/rewrite/read_writer_algo.h"
#include "algo/realign/realign_mate_fixer.h"

class AlignedRead;
class Read;
class VCFCache;

// Bits of the debug level (environment variable dbglevel).
enum : uint32_t {
    kDbgEmit = 0x01,
    kDbgClean = 0x02,
    kDbgTarget = 0x04,
    kDbgLocus = 0x08,
    kDbgMark = 0x10,
    kDbgMateFix = 0x20,
    kDbgStep = 0x40,
    kDbgExec = 0x80,
};

// The flags of one scanned locus.
struct LocusMark {
    enum : int32_t { kIndel = 1, kPoint = 2, kInsertion = 4 };
    int32_t flags = 0;
    int32_t farestPos = -1;
};

struct RealignTarget {
    uint32_t start = 0;
    int32_t farestPos = -1;
    int32_t eventStart = -1;
    int32_t eventStop = -1;
    int32_t type = 0; // 1 point, 2 indel, 3 both
    std::vector<int32_t> points;
};

// Kinds of known events.
enum : int32_t { kKnownNone = 0, kKnownSNP = 1, kKnownMNP = 2, kKnownIndel = 3, kKnownMixed = 4, kKnownSymbolic = 5 };
int32_t classifyAllele(int refLen, const std::string& allele);
int32_t classifyKnownEvent(int refLen, const std::vector<std::string>& alts);
// Folds the new target n into the open target l.
void mergeTarget(RealignTarget& l, const RealignTarget& n);

class Realigner : public ReadWriterAlgo {
public:
    class Engine : public ReadWriterAlgo::Engine {
    public:
        Engine(const AlgoContext& ctx, Realigner* algo);
        ~Engine() override;
        ReadWindow prepare() override;
        Locus exec(Locus from, Locus to) override;

        // Hands the reads of the list that follow lastEmitted and end at or
        // before bound to the mate fixer, in list order.
        void emitReads(uint64_t bound, std::list<Read*>& reads);
        // Drops the reads before lastEmitted from the list and returns the
        // position after it (the list's start before the first hand-over).
        // lastEmitted itself stays in the list; not finding it there throws.
        std::list<Read*>::iterator skipEmitted(std::list<Read*>& reads);
        // Hands the reads of one target to the mate fixer, realigned ones
        // with their new records, sorted in output order.
        void outputCleanedReads(std::vector<Read*>& toClean, std::vector<Read*>& notToClean,
                                std::unordered_map<Read*, std::unique_ptr<AlignedRead>>& cleaned);
        // Marks [from, to) and adds or merges targets (realign_target.cpp).
        void createTargets(Locus from, Locus to);
        // Realigns the reads of one target (consensus_search.cpp).
        void realignTarget(const RealignTarget& target, std::list<Read*>& reads);
        void cleanReads(const RealignTarget& target, std::vector<Read*>& toClean,
                        std::unordered_map<Read*, std::unique_ptr<AlignedRead>>& cleaned);

        Realigner* realigner;
        // The piece's read window; its start follows the reads handed over.
        ReadWindow window;
        RealignMateFixer mateFixer;
        std::vector<LocusMark> locusMarks;
        Locus targetsMadeUpTo = 0;
        std::vector<RealignTarget> targets;
        std::vector<std::unique_ptr<VCFCache>> knownSites;
        int32_t chunkSize;
        bool allReadGroups454;
        bool anyReadGroup454;
        int32_t maxIsizeForMatefix;
        bool hasIntervalList;
        const RegionMap* targetIntervals;
        int32_t intervalCursor = 0;
        const std::vector<Interval>* contigIntervals = nullptr;
        Read* lastEmitted = nullptr;

    private:
        bool inPiece(int64_t locus) const { return locus >= ctx->piece.start && locus < ctx->piece.end; }
        void handOver(Read* read, bool canFlush);
    };

    Realigner(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();
    ~Realigner() override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    bool streamsReads() const override { return false; }

    // Debug level from the environment variable dbglevel.
    static uint32_t debugLevel;

    std::vector<std::string> knownSitesPaths;
    std::vector<std::unique_ptr<VCFCache>> knownSites;
    int32_t chunkSize = 10000;
    bool hasIntervalList = false;
    uint32_t targetReadMask = 0x3f0704;
    RegionMap targetIntervals;
    bool allReadGroups454 = false;
    bool anyReadGroup454 = false;
    int32_t maxIsizeForMatefix = 3000;

private:
    std::string intervalPath; // interval_list
    // Keeps the names the interval map borrows.
    std::unique_ptr<IntervalList> intervalList;
};
