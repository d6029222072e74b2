/*
 * Runs one worker thread's share of a traversal. walk clones the reference and read cache, builds
 * one engine per algo from a shared AlgoContext, and then takes pieces from the Sharder until next
 * returns false. For each piece it points the cache at the contig and sets its count range, widens
 * the read window from every engine's prepare, and then either steps through the piece, advancing
 * or streaming the cache before each exec, or drains unplaced reads in batches. Each piece's
 * results go back to the scheduler with the thread CPU time the piece used. After workerDone, the
 * engines are returned to their algos and the clones freed.
 */
#include "driver/walker.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "algo/frame/algo.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "driver/options.h"
#include "driver/sharder.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read_cache.h"

namespace {

// Records read into the cache at a time for engines that stream.
constexpr int64_t kStreamBatch = 4096;

// User and system time of the calling thread, in microseconds.
void threadTimes(uint64_t& user, uint64_t& sys)
{
    struct rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) != 0) {
        user = sys = 0;
        return;
    }
    // Seconds are scaled to microseconds and the remainder is added: 2 s and 500 us gives 2000500.
    user = static_cast<uint64_t>(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec;
    sys = static_cast<uint64_t>(ru.ru_stime.tv_sec) * 1000000 + ru.ru_stime.tv_usec;
}

std::string timestampNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmv;
    localtime_r(&ts.tv_sec, &tmv);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    // strftime writes the time to the second, and n is its length. Milliseconds are appended after
    // it: 123456789 ns gives ".123".
    std::snprintf(buf + n, sizeof buf - n, ".%03ld", ts.tv_nsec / 1000000);
    return buf;
}

} // namespace

Walker::Walker(Sharder* s, const std::vector<Contig>* c, const std::map<std::string, int>* t, const DriverOptions* o,
               const AlgoContext* r, const std::vector<Algo*>& a, thread_coop* p, int i)
    : scheduler(s), contigs(c), tids(t), options(o), runContext(r), algos(a), pool(p), index(i)
{}

void Walker::walk() const
{
    // These statics are fetched once and shared by every Walker in the process.
    static Timer* advanceTimer = Timer::get("advance");
    static Timer* noCoorTimer = Timer::get("exec_no_coor");

    // Worker copies of the reference and the read cache.
    FAHandle* ref = nullptr;
    ReadCache* cache = nullptr;
    // With a reference, the cache clone is bound to this worker's own FAHandle. Without a
    // reference, a read cache is required and its absence throws.
    if (options->referenceHandle != nullptr) {
        ref = new FAHandle(*options->referenceHandle);
        if (options->readCache != nullptr) cache = options->readCache->clone(ref);
    } else {
        if (options->readCache != nullptr) cache = options->readCache->clone(nullptr);
        if (cache == nullptr) throw InvalidArgument(format_error("No read input or reference file set"));
    }
    if (cache != nullptr) cache->setPool(pool);

    // ctx is built once per worker and handed to every engine at creation. Only its contig and
    // piece change for each piece.
    AlgoContext ctx;
    ctx.mode = options->mode;
    ctx.contig = nullptr;
    ctx.reference = ref;
    ctx.readCache = cache;
    ctx.intervals = options->intervals;
    ctx.pool = pool;
    ctx.tempDir = runContext->tempDir;
    ctx.commandLine = runContext->commandLine;

    const size_t n = algos.size();
    std::vector<std::unique_ptr<Algo::Engine>> engines(n);
    std::vector<char> takesNoCoor(n, 0);
    for (size_t j = 0; j < n; ++j) {
        // The engine's position j is passed again to destroyEngine at the end.
        engines[j] = algos[j]->createEngine(ctx, static_cast<int>(j));
        takesNoCoor[j] = !algos[j]->ignoreNoCoor();
    }

    // Streaming needs a cache, at least one algo, and every engine to stream reads. A single
    // engine that does not stream turns it off for all.
    bool streaming = cache != nullptr && n > 0;
    for (size_t j = 0; j < n; ++j)
        if (!engines[j]->streamsReads()) streaming = false;

    // A step of at least 1 keeps the position loop moving even when options->step is 0.
    const uint64_t step = std::max<uint32_t>(1, options->step);
    const bool skipNoCoor = options->skipNoCoor != 0;
    // Reads per piece are measured as the growth of readsMade from this baseline.
    int64_t prevReads = cache != nullptr ? cache->readsMade : 0;
    // piece refers into ctx, so scheduler->next fills the context the engines already hold.
    Piece& piece = ctx.piece;

    while (scheduler->next(piece, index)) {
        uint64_t user0, sys0, user1, sys1;
        threadTimes(user0, sys0);
        double received = 0;
        std::string stamp;
        // The wall time and timestamp are taken only under the same progress condition that prints
        // them below.
        if (progress > 1) {
            received = wallSeconds();
            stamp = timestampNow();
        }
        const bool noCoor = isNoCoorContig(piece.contig);
        if (cache != nullptr) {
            cache->setContig(piece.contig);
            // Filter statistics count each record once: in the piece that
            // holds its start (the first piece of a region also owns the
            // starts before it, as the read writers do).
            if (noCoor)
                cache->setCountRange(0, UINT32_MAX);
            else
                cache->setCountRange(stepLowerBound(piece, piece.start), piece.end);
        }
        auto tid = tids->find(piece.contig);
        // A contig name absent from tids leaves ctx.contig null, which also skips the clamping
        // below.
        ctx.contig = tid != tids->end() ? &(*contigs)[tid->second] : nullptr;

        // Read windows of the engines.
        uint32_t lo = piece.end, hi = piece.end;
        // lo and hi start at the piece end, and each engine's prepare window widens them. For
        // piece [1000,2000) with windows [900,2100) and [1000,2000), lo is 900 and hi is 2100. On
        // unplaced pieces, only engines that take unplaced reads are prepared, and none are when
        // skipNoCoor is set.
        if (!noCoor || !skipNoCoor) {
            for (size_t j = 0; j < n; ++j) {
                if (noCoor && !takesNoCoor[j]) continue;
                const ReadWindow w = engines[j]->prepare();
                lo = std::min(lo, w.start);
                hi = std::max(hi, w.end);
            }
        }

        // An entry stays default for any engine not run on this piece.
        Results results(n);
        if (!noCoor) {
            if (ctx.contig != nullptr) {
                // The window is kept within the contig's start and length.
                lo = std::max(lo, ctx.contig->start);
                hi = std::min(hi, ctx.contig->length);
            }
            // ahead is how far past a step's end reads must be present. With hi 2100 and end 2000
            // it is 100, so each step reads up to stepEnd + 100.
            const uint64_t ahead = hi > piece.end ? hi - piece.end : 0;
            // Engines that all take each read once where it starts get the
            // reads of a step in batches, so that a pile of reads on one
            // locus never sits in memory whole.
            const bool stream = streaming && ahead == 0;
            for (uint64_t pos = piece.start; pos < piece.end; pos += step) {
                // The last step is cut at the piece end: [1000,2500) with step 1000 gives
                // [1000,2000) and [2000,2500).
                const uint64_t stepEnd = std::min<uint64_t>(piece.end, pos + step);
                // readEnd is capped because it is passed on as a uint32_t.
                const uint64_t readEnd = std::min<uint64_t>(stepEnd + ahead, UINT32_MAX);
                const uint32_t from = static_cast<uint32_t>(pos), to = static_cast<uint32_t>(stepEnd);
                // Streaming only happens when reads up to readEnd are still outstanding, that is
                // when lo < readEnd.
                if (stream && lo < readEnd) {
                    {
                        Timer::Stage scope(advanceTimer);
                        cache->streamBegin(lo, static_cast<uint32_t>(readEnd), stepLowerBound(piece, from));
                    }
                    for (;;) {
                        {
                            Timer::Stage scope(advanceTimer);
                            // Each batch of up to kStreamBatch records goes to every engine and is
                            // released by streamDone. The step ends when streamNext returns false.
                            if (!cache->streamNext(kStreamBatch)) break;
                        }
                        for (size_t j = 0; j < n; ++j) (void)engines[j]->exec(from, to);
                        cache->streamDone();
                    }
                    // In streaming mode the return value of exec is ignored, and the next step
                    // starts reading at this step's end.
                    lo = to;
                    continue;
                }
                // Outside streaming, the cache is advanced once per step over [lo, readEnd).
                if (lo < readEnd && cache != nullptr) {
                    Timer::Stage scope(advanceTimer);
                    cache->advance(lo, static_cast<uint32_t>(readEnd));
                }
                lo = to;
                // lo becomes the smallest value returned by exec, capped at the step end. It is
                // the lower bound of the next step's advance.
                for (size_t j = 0; j < n; ++j) lo = std::min(lo, engines[j]->exec(from, to));
            }
            for (size_t j = 0; j < n; ++j) results[j] = engines[j]->result();
        } else if (!skipNoCoor) {
            if (cache != nullptr) {
                Timer::Stage scope(noCoorTimer);
                // Unplaced reads arrive in batches of up to 100000 until fetchNoCoor returns 0 or
                // less. Each batch goes only to engines that take them.
                while (cache->fetchNoCoor(100000) > 0)
                    for (size_t j = 0; j < n; ++j)
                        if (takesNoCoor[j]) engines[j]->exec_no_coor();
            }
            for (size_t j = 0; j < n; ++j)
                if (takesNoCoor[j]) results[j] = engines[j]->result();
        }

        threadTimes(user1, sys1);
        const int64_t reads = cache != nullptr ? cache->readsMade - prevReads : 0;
        if (progress > 1) {
            const double now = wallSeconds();
            // The read count is printed only when readCountsKnown is set.
            if (options->readCountsKnown)
                std::fprintf(stderr,
                             "%d: %s:%u-%u rcv'd at %.3f s, finished in %.3f s, %ld reads, mem = %dM, "
                             "timestamp %s\n",
                             piece.seq, piece.contig, piece.start, piece.end, received - scheduler->startTime(),
                             now - received, static_cast<long>(reads), peakMemoryMiB(), stamp.c_str());
            else
                std::fprintf(stderr, "%d: %s:%u-%u rcv'd at %.3f s, finished in %.3f s, mem = %dM, timestamp %s\n",
                             piece.seq, piece.contig, piece.start, piece.end, received - scheduler->startTime(),
                             now - received, peakMemoryMiB(), stamp.c_str());
        }
        // The scheduler receives the user and system microseconds this thread spent on the piece.
        scheduler->complete(piece, results, user1 - user0, sys1 - sys0);
        pool->run(0);
        // The baseline is reset after pool->run, so reads made there count toward neither piece.
        if (cache != nullptr) prevReads = cache->readsMade;
    }
    // Called once this worker gets no more pieces, and before its engines are destroyed.
    scheduler->workerDone();

    for (size_t j = 0; j < n; ++j) algos[j]->destroyEngine(std::move(engines[j]), static_cast<int>(j));
    delete cache;
    if (ref != nullptr) {
        // The CRAM reference cache drops its entry for this handle before the handle is deleted.
        releaseCramRef(ref);
        delete ref;
    }
}
