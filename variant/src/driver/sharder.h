// The scheduler of one traversal: cuts the traversed spans into pieces
// (serving the unmapped-read spans first), hands them to the workers through
// the queues of ShardScheduler, and takes the finished pieces back: the
// result map in genome order, the output frontier, progress, and the
// back-pressure that holds workers while too many results wait for the
// merger (driver/merger.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/frame/algo.h"
#include "driver/scheduler.h"

struct DriverOptions;

// One piece's results, one per algo (null where an algo gave nothing).
using Results = std::vector<std::unique_ptr<Algo::Result>>;

class Sharder : public ShardScheduler {
public:
    Sharder(const std::vector<Piece>& spans, const SchedulerSettings& s);
    Sharder(const std::vector<Piece>& spans, const DriverOptions& opts);
    ~Sharder() override;

    // Extra piece boundaries by contig name (sorted positions), set before
    // the first piece is handed out: a piece that holds one ends there, and
    // the next one goes on to the regular boundary.
    void setCuts(std::map<std::string, std::vector<uint32_t>> cutList) { cuts = std::move(cutList); }

    bool next(Piece& out, int worker) override;
    bool nextPiece(Piece& out) override;

    // Completion of one piece by a worker: stores its results
    // (one entry per algo, null where an algo gave nothing; taken over),
    // advances the output frontier, reports progress, and holds the worker
    // back while too many finished pieces wait for output.
    void complete(const Piece& piece, Results& results, uint64_t userMicros, uint64_t sysMicros);

    // A worker that leaves the traversal no longer counts as active.
    void workerDone();

    // Merger side.  Moves every releasable entry into `out`, in
    // key order; waits while none is releasable.  Returns false when the
    // traversal is over (all pieces handed out, completed and collected).
    bool collect(std::vector<std::pair<Piece, Results>>& out);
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
    std::map<std::string, std::vector<uint32_t>> cuts;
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
    std::vector<char> touched; // regions whose sequence range has been opened
    std::map<Piece, Results, PieceKeyLess> results;
    std::condition_variable resultReady;
    std::condition_variable spaceFree;
    std::atomic<int> activeWorkers;
    uint64_t userMicros = 0;
    uint64_t sysMicros = 0;
    double startTime_ = 0;
    int progressLevel;
};
