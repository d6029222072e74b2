// The "QualCal" algo: counts base errors by read group, reported quality,
// context and cycle and writes the base quality recalibration table.
//
// Calibration (reads and reference given): every engine keeps the reads
// that start in its step, fetches the reference and known polymorphic sites
// they need and counts them in chunks on the thread pool, each pool thread
// into its own copy of the model.  finish adds the copies into the algo's
// model and writes the text table, or, in a sharded run, a partial table.
// Merge (--merge, no reads or reference): the partial tables named after the
// output are added and written as one text table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/qcal/align_qual_base.h"

class VCFCache;
class Read;

class QualCal : public Algo {
public:
    class Engine;

    QualCal(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();
    // Adds the partial tables; finish() writes the merged table.
    void mergeParts(const std::string& output, const std::vector<std::string>& parts) override;
    ~QualCal() override;

    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    // Plot mode: the comma-separated summary of the plot input tables.
    void writePlot();

    // One counting task: the reads [first, last) into the calling thread's
    // copy of the model.
    void countChunk(int64_t origin, int64_t refOffset, const char* ref, int64_t refLength,
                    const std::vector<std::pair<int32_t, int32_t>>& known, std::vector<Read*>::const_iterator first,
                    std::vector<Read*>::const_iterator last, int64_t contigLength,
                    const std::vector<int32_t>& readGroupMap);

    int32_t chunk_size = 1000;
    uint32_t readFlagMask = 0x3e0704;
    uint32_t protectedFlagBits = 0x3e0204;
    AlignQualBase model;
    std::vector<AlignQualBase*> workerCopies;
    std::mutex mutex;
    size_t instanceIndex = 0;
    std::vector<std::string> knownSitePaths;
    std::string outputPath;
    std::vector<std::pair<std::string, std::string>> plotInputs;
    std::vector<std::unique_ptr<VCFCache>> knownSiteCaches;

    // Number of QualCal algos constructed in this process.
    static std::atomic<size_t> constructions;
};
