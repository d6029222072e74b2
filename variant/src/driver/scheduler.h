// The sharding scheduler: cuts the traversed spans into pieces, keeps one
// queue of pieces per worker, refills a queue with a batch of neighbouring
// pieces, lets an idle worker steal from the other queues, and numbers the
// pieces so that their results can be put back into genome order.  The
// scheduler over the traversal's spans, with its completion side, is the
// Sharder (driver/sharder.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "readdata/interval/interval.h"

struct DriverOptions;

// Scheduling settings, normally taken from the driver options.
struct SchedulerSettings {
    int workers = 1;                 // thread count
    uint32_t pieceSize = 1000000;    // traverse_param, first number
    int groupLen = 1;                // traverse_group_ref_len
    int groupGap = 1;                // traverse_group_ref_gap
    int interPolicy = 2;             // victim choice: 0 least, 1 most, 2 random
    int intraPolicy = 1;             // piece choice: 0 first, 1 last, 2 random
    int countLimit = 1000000;        // scheduler_capacity
    int64_t memLimit = 6442450944LL; // scheduler_memory_capacity
    int progress = 1;                // progress level: 0 none, 1 percentages, 2 also pieces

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
    Piece pending{}; // contig null: none
};

// The regions and spans of one traversal.
struct TraversalPlan {
    std::vector<Interval> regions;
    std::vector<Piece> spans;
    uint64_t totalBases = 0; // sum of the span lengths ("NO_COOR" counts 0)
};

// Builds the regions (whole contigs, or the interval list's regions clipped
// to the contigs) and the spans (the regions, or in sharded mode their
// overlaps with the normalised shard list).  Unknown interval contigs are
// reported and dropped.  A shard list that is not one continuous stretch of
// the contig table prints "Discontinuity between shard %s and %s\n" and
// answers false.
bool buildTraversalPlan(TraversalPlan& plan, const std::vector<Contig>& contigs, const RegionMap* intervalRegions,
                        const RegionMap& shards);

double wallSeconds();
int peakMemoryMiB();
