/*
 * Drains finished pieces from the sharder in batches, hands each piece's per-algo results to the
 * matching algo's output, then reports the bytes that piece held so the sharder can free space.
 */
#include "driver/merger.h"

#include <cstdio>
#include <cstdlib>

#include "algo/frame/algo.h"
#include "base/coop.h"
#include "base/error.h"
#include "driver/sharder.h"

// ---------------------------------------------------------------------------
// The merger thread

Merger::Merger(Sharder* s, const std::vector<Algo*>& a) : scheduler(s), algos(a) {}

void Merger::run()
{
    std::vector<std::pair<Piece, Results>> batch;
    while (scheduler->collect(batch)) {
        for (auto& entry : batch) {
            int64_t bytes = 0;
            // Results match algos by index; a null result is skipped, and entries beyond either
            // list are not output and are dropped with the batch.
            for (size_t j = 0; j < entry.second.size() && j < algos.size(); ++j) {
                std::unique_ptr<Algo::Result> r = std::move(entry.second[j]);
                if (!r) continue;
                bytes += static_cast<int64_t>(r->size());
                algos[j]->output(entry.first, std::move(r));
            }
            // Called once per piece, even when it carried no results (bytes 0).
            scheduler->released(bytes);
        }
        batch.clear();
    }
}

void Merger::operator()()
{
    thread_coop::prioritize();
    try {
        run();
    } catch (const Exception& e) {
        exitAfterFailure(e);
    } catch (const std::exception& e) {
        exitAfterFailure(exceptionText(e).c_str());
    }
}
