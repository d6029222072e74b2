/*
 * runTraversal decides whether unplaced reads are read at all and builds the traversal plan from
 * the contigs and any intervals. It then starts a Merger thread over the Sharder and enqueues one
 * Walker task per worker on the pool. It waits for every walker's future, deletes the walkers, and
 * joins the merger last. It returns 1 when no plan can be built and 0 otherwise. Errors thrown
 * inside a walker go to exitAfterFailure.
 */
#include "driver/worker.h"

#include <algorithm>
#include <future>
#include <thread>

#include "algo/algo.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "driver/merger.h"
#include "driver/options.h"
#include "driver/sharder.h"
#include "driver/walker.h"

int runTraversal(DriverOptions& options, const AlgoContext& runContext, const std::vector<Algo*>& algos,
                 const std::vector<Contig>& contigs, const std::map<std::string, int>& tids, std::ostream& report)
{
    // Unmapped reads are read only when some algo takes them.
    bool anyNoCoor = false;
    for (Algo* a : algos)
        if (!a->ignoreNoCoor()) anyNoCoor = true;
    // skipNoCoor is only ever raised here, never cleared.
    if (!anyNoCoor) options.skipNoCoor = 1;

    RegionMap intervalRegions;
    const RegionMap* ivs = nullptr;
    if (options.intervals != nullptr) {
        options.intervals->getRegions(intervalRegions);
        ivs = &intervalRegions;
    }
    TraversalPlan plan;
    // On failure, no thread has been started yet.
    if (!buildTraversalPlan(plan, contigs, ivs, options.shards)) return 1;
    report << "contig: " << plan.regions.size() << " intervals " << plan.totalBases << " bases\n";

    static Timer* executeTimer = Timer::get("execute");
    // The stage lasts until the function returns, so the merger join is included in it.
    Timer::Stage stage(executeTimer);
    Sharder sharder(plan.spans, options);
    std::thread merger{Merger(&sharder, algos)};

    thread_coop* pool = runContext.pool;
    // At least one walker runs even when workerCount gives 0.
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
    // Every future must be ready before the walkers are deleted, because the tasks hold raw
    // pointers to them.
    for (auto& f : futures) f.get();
    for (Walker* w : walkers) delete w;
    // The merger is joined only after all walkers have finished.
    merger.join();
    return 0;
}
