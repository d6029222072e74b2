// The "LocusCollector" algo: writes the score-info file (score_info.h) in one
// traversal.  Every paired read whose mate starts at least
// pair_start_dist_thr bases away, or lies on another contig, and that could
// be a duplicate (another read of its step shares its 5' key), gets one line
// filed under its mate's position.  Each engine buffers its lines in a
// sorted-run buffer; finish merges all runs into one indexed file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "readdata/vcf/sorted_run_buffer.h"

class Read;

class LocusCollector : public Algo {
public:
    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, LocusCollector* algo);
        ReadWindow prepare() override;
        Locus exec(Locus from, Locus to) override;
        std::unique_ptr<Algo::Result> result() override;
        // Selects the reads of list that start in [writeBegin, writeEnd)
        // and buffers their lines.
        void collect(Locus writeBegin, Locus writeEnd, const std::vector<Read*>& reads);

        LocusCollector* owner;
        // The step size of the traversal (the first step of a piece that
        // has more than one), 0 while unknown; and the current step's start.
        Locus stepSize = 0;
        Locus stepFrom = 0;
        // Start of the region that the piece was cut from (where an uncut
        // traversal starts its steps), and whether the current step ends
        // where the piece was cut out of it.
        Locus regionStart = 0;
        bool atCut = false;
        std::unique_ptr<VCFLineRecordHelper> lines;
        std::vector<Read*> reads;
        std::string text; // line scratch
    };

    class Result : public Algo::Result {};

    // What an algo that builds a LocusCollector of its own
    // (algo/frame/child_algos.h) gives it in place of a command line; the defaults
    // are those of the options.
    struct Settings {
        std::string output;
        int32_t pair_start_dist_thr = 600;
        int32_t readbehind = 0;
        int32_t readahead = 0;
        int32_t score_info_reduce = 1;
        int32_t fun = 0;
        int32_t fixmate = 0;
        int32_t blockSize = 0;
    };

    LocusCollector(const AlgoContext& ctx, int argc, char** argv);
    // A LocusCollector named `name` (the parent's) from typed settings.
    LocusCollector(const AlgoContext& ctx, const std::string& name, const Settings& settings);
    static const AlgoSpec& spec();

    void finish() override;
    // Its lines need positions, names and qualities only.
    bool readsBases() const override { return false; }
    // Lines are written for reads that start in the piece; the others only
    // share keys with them and place them in rank order.
    bool keysOutsidePiece() const override { return true; }
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    void destroyEngine(std::unique_ptr<Algo::Engine> engine, int index) override;
    // The rules between the options, once they are set: fun fixmate keeps
    // more reads, and the read window's defaults.
    void configure();

    static constexpr int64_t kMemoryLimit = 33554432;
    // The largest readahead: readbehind defaults to twice readahead, and
    // both are added to positions.
    static constexpr int32_t kMaxReadWindow = 100000000;

    int32_t pair_start_dist_thr = 600;
    int32_t readbehind = 0;
    int32_t readahead = 0;
    int32_t score_info_reduce = 1;
    int32_t fun = 0;       // 0 score_info, 1 fixmate
    int32_t fixmate = 0;   // non-zero: keep unmapped and QC-failed reads, no reduction
    int32_t blockSize = 0; // accepted, not used
    std::string outputPath;
    std::mutex runLock;
    VCFLineRecordHelper::RunMap runTable;
    uint32_t readMask = 0x20B04;
};
