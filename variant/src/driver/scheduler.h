// The sharding scheduler: cuts the traversed spans into pieces, keeps one
// queue of pieces per worker, refills a queue with a batch of neighbouring
// pieces, lets an idle worker steal from the other queues, and numbers the
// pieces so that their results can be put back into genome order.  The
// completion side (result map, output frontier, back-pressure) lives in the
// same object and is implemented in merger.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/interval.h"

struct DriverOptions;

// Scheduling settings, normally taken from the driver options.
struct SchedulerSettings {
    int workers = 1;                  // thread count
    uint32_t pieceSize = 1000000;     // traverse_param, first number
    int groupLen = 1;                 // traverse_group_ref_len
    int groupGap = 1;                 // traverse_group_ref_gap
    int interPolicy = 2;              // victim choice: 0 least, 1 most, 2 random
    int intraPolicy = 1;              // piece choice: 0 first, 1 last, 2 random
    int countLimit = 1000000;         // scheduler_capacity
    int64_t memLimit = 6442450944LL;  // scheduler_memory_capacity
    int progress = 1;                 // progress level: 0 none, 1 percentages, 2 also pieces

    static SchedulerSettings fromOptions(const DriverOptions& opts);
};

// Results are kept and output in (region index, sequence number) order.
struct PieceKeyLess {
    bool operator()(const Piece& a, const Piece& b) const
    {
        if (a.region != b.region) return a.region < b.region;
        return a.seq < b.seq;
    }
};

bool isNoCoorContig(const char* name);

class ShardScheduler {
public:
    explicit ShardScheduler(const SchedulerSettings& s);
    virtual ~ShardScheduler();
    ShardScheduler(const ShardScheduler&) = delete;
    ShardScheduler& operator=(const ShardScheduler&) = delete;

    // The next piece for worker `worker` (-1: serve the queue holding the
    // earliest outstanding piece); false when no piece is left anywhere.
    virtual bool next(Piece& out, int worker);
    // Cuts the next piece (lock held).
    virtual bool nextPiece(Piece& out) = 0;
    // A run of neighbouring pieces for one queue (lock held).
    virtual bool nextBatch(std::vector<Piece>& batch);

    int workerCount() const { return workers; }

protected:
    std::mutex mutex;
    std::vector<std::deque<Piece>> queues;
    unsigned short randState[3] = {7919, 0, 0};
    int workers;
    int groupLen;
    int groupGap;
    int interPolicy;
    int intraPolicy;
    Piece pending{};  // contig null: none
};

class Sharder : public ShardScheduler {
public:
    Sharder(const std::vector<Piece>& spans, const SchedulerSettings& s);
    Sharder(const std::vector<Piece>& spans, const DriverOptions& opts);
    ~Sharder() override;

    bool next(Piece& out, int worker) override;
    bool nextPiece(Piece& out) override;

    // Completion of one piece by a worker (merger.cpp): stores its results
    // (one entry per algo, null where an algo gave nothing; taken over),
    // advances the output frontier, reports progress, and holds the worker
    // back while too many finished pieces wait for output.
    void complete(const Piece& piece, std::vector<Algo::Result*>& results, uint64_t userMicros,
                  uint64_t sysMicros);

    // A worker that leaves the traversal no longer counts as active.
    void workerDone();

    // Merger side (merger.cpp).  Moves every releasable entry into `out`, in
    // key order; waits while none is releasable.  Returns false when the
    // traversal is over (all pieces handed out, completed and collected).
    bool collect(std::vector<std::pair<Piece, std::vector<Algo::Result*>>>& out);
    // Releases `bytes` of result estimates after output and wakes the
    // held-back workers at the low marks.
    void released(int64_t bytes);

    double startTime() const { return startTime_; }
    uint64_t totalBases() const { return totalBases_; }

    // For tests and the progress lines.
    size_t waitingCount();
    int64_t memoryInUse();
    std::pair<int, int> frontier();

private:
    // Moves the frontier over every completed piece and every empty region
    // (lock held); wakes the merger when it moved.
    void settleFrontier();
    void progressLocked(const Piece& piece);
    void enterRegion(int region);

    std::vector<Piece> spans;
    uint32_t pieceSize;
    int countLimit;
    int countLowMark;
    uint64_t totalBases_ = 0;
    uint64_t basesDone = 0;
    int64_t memoryInUse_ = 0;
    int64_t memLimit;
    int64_t memLowMark;
    int cursor = -1;
    int resumeEnd = 0;
    int segmentEnd = 0;
    int currentRegion = -1;
    int nextSeq = 0;
    uint32_t position = 0;
    int frontierRegion = -1;
    int frontierSeq = 0;
    std::vector<std::pair<int, int>> regionSeqs;
    std::vector<char> touched;  // regions whose sequence range has been opened
    std::map<Piece, std::vector<Algo::Result*>, PieceKeyLess> results;
    std::condition_variable resultReady;
    std::condition_variable spaceFree;
    std::atomic<int> activeWorkers;
    uint64_t userMicros = 0;
    uint64_t sysMicros = 0;
    double startTime_ = 0;
    int progressLevel;
};

// The regions and spans of one traversal.
struct TraversalPlan {
    std::vector<Interval> regions;
    std::vector<Piece> spans;
    uint64_t totalBases = 0;  // sum of the span lengths ("NO_COOR" counts 0)
};

// Builds the regions (whole contigs, or the interval list's regions clipped
// to the contigs) and the spans (the regions, or in sharded mode their
// overlaps with the normalised shard list).  Unknown interval contigs are
// reported and dropped.  A shard list that is not one continuous stretch of
// the contig table prints "Discontinuity between shard %s and %s\n" and
// answers false.
bool buildTraversalPlan(TraversalPlan& plan, const std::vector<Contig>& contigs,
                        const RegionMap* intervalRegions, const RegionMap& shards);

double wallSeconds();
int peakMemoryMiB();
