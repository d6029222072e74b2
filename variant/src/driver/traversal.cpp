#include "driver/traversal.h"

#include <algorithm>
#include <future>
#include <thread>

#include "algo/frame/algo.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "driver/merger.h"
#include "driver/options.h"
#include "driver/sharder.h"
#include "driver/walker.h"
#include "readdata/bam/dense_span_scan.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"

namespace {

// Compressed bytes of one 16 KiB index window above which it is read ahead
// for its record offsets, and the compressed bytes a piece of a streaming
// run holds at most (unless one window or one start position holds more).
constexpr int64_t kDenseWindowBytes = 4 << 20;
constexpr uint64_t kPieceBytes = 2 << 20;

} // namespace

std::map<std::string, std::vector<uint32_t>> pieceCuts(ReadCache& cache, thread_coop* pool)
{
    // Compressed bytes by position over all inputs, per contig: whole index
    // windows at their start, the records of dense stretches at theirs (the
    // flag marks the latter).
    struct Bytes {
        uint64_t n = 0;
        bool dense = false;
    };
    std::map<std::string, std::map<uint32_t, Bytes>> bytes;
    const ReadHeader& header = *cache.header;
    for (size_t i = 0; i < header.inputs.size(); ++i) {
        const ReadDensity density = scanReadDensity(header.inputs[i], kDenseWindowBytes, pool);
        const std::vector<const char*>& names = header.inputContigNames[i];
        auto contigOf = [&](size_t tid) -> const char* { return tid < names.size() ? names[tid] : nullptr; };
        for (size_t tid = 0; tid < density.windows.size(); ++tid) {
            if (contigOf(tid) == nullptr || density.windows[tid].empty()) continue;
            std::map<uint32_t, Bytes>& m = bytes[contigOf(tid)];
            for (const auto& [pos, n] : density.windows[tid]) m[pos].n += n;
        }
        for (const DenseStretch& d : density.stretches) {
            if (d.tid < 0 || contigOf(size_t(d.tid)) == nullptr) continue;
            std::map<uint32_t, Bytes>& m = bytes[contigOf(size_t(d.tid))];
            for (const auto& [pos, n] : d.bytes) {
                m[pos].n += n;
                m[pos].dense = true;
            }
        }
    }
    // Only dense stretches are cut: a cut is kept where it falls inside one
    // or ends a stretch of pieces that held one.  Elsewhere the regular
    // pieces stay, since every piece has a fixed cost (a CRAM writer, for
    // one, chooses its codecs anew for each).
    std::map<std::string, std::vector<uint32_t>> cuts;
    for (const auto& [contig, m] : bytes) {
        std::vector<uint32_t> list;
        uint64_t held = 0;
        bool heldDense = false;
        for (const auto& [pos, b] : m) {
            if (held > 0 && held + b.n > kPieceBytes) {
                if (b.dense || heldDense) list.push_back(pos);
                held = 0;
                heldDense = false;
            }
            held += b.n;
            heldDense = heldDense || b.dense;
        }
        if (!list.empty()) cuts[contig] = std::move(list);
    }
    return cuts;
}

int runTraversal(DriverOptions& options, const AlgoContext& runContext, const std::vector<Algo*>& algos,
                 const std::vector<Contig>& contigs, const std::map<std::string, int>& tids, std::ostream& report)
{
    // Unmapped reads are read only when some algo takes them.
    bool anyNoCoor = false;
    for (Algo* a : algos)
        if (!a->ignoreNoCoor()) anyNoCoor = true;
    if (!anyNoCoor) options.skipNoCoor = 1;

    RegionMap intervalRegions;
    const RegionMap* ivs = nullptr;
    if (options.intervals != nullptr) {
        options.intervals->getRegions(intervalRegions);
        ivs = &intervalRegions;
    }
    TraversalPlan plan;
    if (!buildTraversalPlan(plan, contigs, ivs, options.shards)) return 1;
    report << "contig: " << plan.regions.size() << " intervals " << plan.totalBases << " bases\n";

    static Timer* executeTimer = Timer::get("execute");
    Timer::Stage stage(executeTimer);
    Sharder sharder(plan.spans, options);
    // When every algo streams, pieces are cut to hold similar amounts of
    // data, read-dense stretches at record starts, so that several workers
    // share a hot locus and no large piece is left for the end.
    bool allStream = !algos.empty();
    for (Algo* a : algos)
        if (!a->streamsReads()) allStream = false;
    if (allStream && options.readCache != nullptr && options.readCache->keepsStarts()) {
        static Timer* cutTimer = Timer::get("piece_cuts");
        Timer::Stage scope(cutTimer);
        sharder.setCuts(pieceCuts(*options.readCache, runContext.pool));
    }
    bool anyBases = algos.empty();
    for (Algo* a : algos)
        if (a->readsBases()) anyBases = true;
    if (options.readCache != nullptr) options.readCache->setBasesRoom(anyBases);
    bool keysOutside = !algos.empty();
    for (Algo* a : algos)
        if (!a->keysOutsidePiece()) keysOutside = false;
    if (options.readCache != nullptr) options.readCache->setKeysOutside(keysOutside);
    std::thread merger{Merger(&sharder, algos)};

    thread_coop* pool = runContext.pool;
    const int threads = std::max(1, sharder.workerCount());
    std::vector<Walker*> walkers;
    std::vector<std::future<void>> futures;
    for (int i = 0; i < threads; ++i) {
        Walker* w = new Walker(&sharder, &contigs, &tids, &options, &runContext, algos, pool, i);
        walkers.push_back(w);
        std::promise<void> promise;
        futures.push_back(promise.get_future());
        thread_coop::task_type task(
            [w] {
                try {
                    w->walk();
                } catch (const Exception& e) {
                    exitAfterFailure(e);
                } catch (const std::exception& e) {
                    exitAfterFailure(exceptionText(e).c_str());
                }
            },
            std::move(promise));
        pool->enqueue(std::move(task));
    }
    for (auto& f : futures) f.get();
    for (Walker* w : walkers) delete w;
    merger.join();
    return 0;
}
