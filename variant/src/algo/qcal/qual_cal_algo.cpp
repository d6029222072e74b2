/*
 * Quality calibration as a driver algorithm: the constructor parses the options and chooses
 * between counting reads, merging partial tables and plotting tables. In counting mode each engine
 * runs step by step over a piece, keeps the usable reads that start in the step, fetches the
 * reference span they need and the known-site intervals around them, and hands the reads, whole or
 * in chunks on the pool, to countChunk. countChunk counts into a model copy owned by the calling
 * thread, created on its first call and registered under the mutex. finish() must come after all
 * counting: it adds every worker copy into the main model and writes the table, or writes the plot
 * in plot mode. mergeParts instead reads each partial table into the model, and finish() then
 * writes their sum.
 */
#include "algo/qcal/qual_cal_algo.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <list>
#include <utility>

#include "algo/frame/option_set.h"
#include "algo/frame/part_merge.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/named_warning.h"
#include "base/parse.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_header.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// Per thread: the worker copy of each QualCal algo, by instance index.
thread_local std::vector<std::unique_ptr<AlignQualBase>> workerCopyList;

// Registers the algorithm under the name QualCal.
TemplateAlgoBuilder<QualCal> qualCalBuilder("QualCal", "QualCal");

} // namespace

// Counts constructed instances; each takes the next value as its slot in every thread's
// workerCopyList.
std::atomic<size_t> QualCal::constructions{0};

class QualCal::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, QualCal* algo);
    ReadWindow prepare() override;
    Locus exec(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> result() override { return nullptr; }

private:
    QualCal* owner;
    // Maps the header's read-group index to the model slot, -1 where the model has none.
    std::vector<int32_t> readGroupMap;
    // Known-site intervals of the current step, relative to the origin of its reads; rebuilt by
    // each exec.
    std::vector<std::pair<int32_t, int32_t>> knownSiteIntervals;
    // This engine's own copies of the algorithm's VCF caches, so engines position and read them
    // independently.
    std::vector<std::unique_ptr<VCFCache>> caches;
};

const AlgoSpec& QualCal::spec()
{
    static const OptionSpec rows[] = {
        optCustom("known_sites", 1, "VCF file of known polymorphic sites",
                  [](void* o, const char* v) {
                      QualCal& q = algoOwner<QualCal>(o);
                      if (!checkVcfContigs(q.ctx->reference, v, true))
                          throw InvalidArgument(
                              named_error(q.name, "Contigs in vcf %s are not compatible with reference", v));
                      // Each known_sites option adds one more VCF file.
                      q.knownSitePaths.push_back(v);
                  })
            .letter('k')
            .reads(),
        optCustom("merge", 0, nullptr),
        optCustom("plot", 0, "Plot mode"),
        // Below 1: every step is counted in its worker, unchunked.
        optInt("chunk_size", nullptr, ALGO_FIELD(QualCal, chunk_size)),
        // A maximum below 1 leaves no cycle to count.
        [] {
            // The value is handled below and passed to the model rather than stored in an option
            // field.
            OptionSpec r = optInt("cycle_val_max", "Maximum value allowed for cycle", OptionField{}, 1, 1000000);
            r.field.type = FieldType::Int32; // the model keeps it
            r.handler = [](void* o, const char* v) {
                QualCal& q = algoOwner<QualCal>(o);
                int32_t m = 0;
                // The same range 1..1000000 that readPartial requires of a partial table.
                if (parseIntInRange(v, 1, 1000000, m) != 0)
                    throw InvalidArgument(
                        named_error(q.name, "cycle_val_max must be between 1 and 1000000, not \"%s\"", v));
                q.model.setMaximumCycle(m);
            };
            return r;
        }(),
        optCustom("before", 1, "'before' calibration table (plot mode only)").reads(),
        optCustom("after", 1, "'after' calibration table (plot mode only)").reads(),
        optCustom("qcal", 1, nullptr).reads(),
        optCustom("read_flag_mask", 1, nullptr,
                  [](void* o, const char* v) {
                      // The protected bits keep their values even for an
                      // option text without rules.
                      QualCal& q = algoOwner<QualCal>(o);
                      const uint32_t keep = q.protectedFlagBits;
                      const uint32_t parsed = uint32_t(parseReadFlagMask(int(q.readFlagMask), v, int(keep)));
                      // With protected bits 0x4, an old mask 0x4 and a parsed 0x0, the result is
                      // 0x4.
                      q.readFlagMask = (parsed & ~keep) | (q.readFlagMask & keep);
                  }),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s = [] {
        AlgoSpec a{"Usage for %s (calibration mode):\n  driver -i input.bam -r reference.fasta [driver_options] "
                   "\\\n         --algo %s [algo_options] output.txt\nor in plot mode,\n  driver --algo %s --plot "
                   "[plot_options] plot.txt\n\n"
                   "\f\nAll options: README.md, section \"%s\".\n",
                   rows, 1u | (1u << MODE_SHARDED) | (1u << MODE_NON_TRAVERSAL), true, true};
        a.readme = "QualCal";
        return a;
    }();
    return s;
}

// The output path is not used here; each part goes through readPartial's checks before it is
// added, and a refused part returns false to addParts.
void QualCal::mergeParts(const std::string& output, const std::vector<std::string>& parts)
{
    (void)output;
    checkMode();
    // The summed table is written by finish().
    addParts(name, parts, [this](const std::string& part) {
        std::vector<std::unique_ptr<QCalDataUnit[]>> tables;
        if (!model.readPartial(part.c_str(), tables)) return false;
        model.mergePartial(tables);
        return true;
    });
}

QualCal::QualCal(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    // Fixed for the lifetime of the instance; countChunk uses it to find this instance's copy in
    // each thread.
    instanceIndex = constructions.fetch_add(1);
    bool plot = false;
    std::string before, after, qcalTable;
    // Only the plot mode options are collected here; the other options act through their handlers.
    const CommandLine cl = parseCommandLine(spec(), argc, argv, [&](const OptionSpec& row, const char* value) {
        const std::string opt = row.name;
        if (opt == "plot")
            plot = true;
        else if (opt == "before")
            before = value;
        else if (opt == "after")
            after = value;
        else if (opt == "qcal")
            qcalTable = value;
    });
    outputPath = cl.output;

    // Without reference and reads only merge or plot is allowed; merge needs no further setup, and
    // plot needs at least one table.
    if (context.mode == MODE_NON_TRAVERSAL) {
        if (cl.merge && plot)
            throw InvalidArgument(named_error(name, "--merge and --plot options are mutally exclusive"));
        if (cl.merge) return;
        if (!plot)
            throw InvalidArgument(
                named_error(name, "--merge or --plot option is expected, or missing input reference and bam files"));
        if (!before.empty()) plotInputs.emplace_back(before, "Before");
        if (!after.empty()) plotInputs.emplace_back(after, "After");
        if (!qcalTable.empty()) plotInputs.emplace_back(qcalTable, "QCal");
        if (plotInputs.empty()) throw InvalidArgument(named_error(name, "no input for plot"));
        return;
    }

    if (plot) throw InvalidArgument(named_error(name, "--plot must not have input reference or bam files"));
    requireReferenceAndReads(context, name);

    // Without read groups nothing can be counted: a table would only look
    // like a result.
    const ReadHeader* header = context.readCache->header;
    if (header == nullptr || header->readGroups.empty())
        throw InvalidArgument(named_error(name, "No read group in input bam files"));
    int usable = 0;
    for (const ReadGroup& rg : header->readGroups) {
        if (rg.platform == nullptr) {
            print_named_warning(name, "No platform information for read group %s, ignored", rg.id);
            continue;
        }
        model.getRGId(rg.id, rg.platformUnit, rg.platform);
        // The first call is made for its effect on the model; the const lookup then gives the
        // slot, and only slots with a platform of 0 or more count as usable.
        const int idx = std::as_const(model).getRGId(rg.id, rg.platformUnit, rg.platform);
        if (idx >= 0 && model.readGroups[size_t(idx)].platform >= 0) ++usable;
    }
    if (usable == 0)
        throw InvalidArgument(named_error(name, "No read group with a supported platform (PL) in input bam files"));

    if (knownSitePaths.empty())
        print_named_warning(name, "Missing VCF file of known polymorphic sites, this may lead to inaccurate results");
    // One cache per known-sites file; each engine copies them.
    for (const std::string& path : knownSitePaths) knownSiteCaches.emplace_back(new VCFCache(path));
}

QualCal::~QualCal() = default;

void QualCal::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    (void)result;
}

std::unique_ptr<Algo::Engine> QualCal::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

void QualCal::countChunk(int64_t origin, int64_t refOffset, const char* ref, int64_t refLength,
                         const std::vector<std::pair<int32_t, int32_t>>& known,
                         std::vector<Read*>::const_iterator first, std::vector<Read*>::const_iterator last,
                         int64_t contigLength, const std::vector<int32_t>& readGroupMap)
{
    static Timer* updateTimer = Timer::get("update");
    // The vector is sized for every instance constructed so far, so any later index of a live
    // instance fits without a resize.
    if (workerCopyList.size() <= instanceIndex)
        workerCopyList.resize(std::max(constructions.load(), instanceIndex + 1));
    auto& copy = workerCopyList[instanceIndex];
    // The first call on a thread creates its copy and registers it under the mutex; counting
    // itself then needs no lock, as only this thread writes the copy.
    if (!copy) {
        copy = model.copyForWorker();
        std::lock_guard<std::mutex> lock(mutex);
        workerCopies.push_back(copy.get());
    }
    Timer::Stage stage(updateTimer);
    copy->countReads(origin, refOffset, ref, refLength, known, first, last, contigLength, readGroupMap);
}

void QualCal::finish()
{
    // The lock keeps the worker list from changing while it is merged.
    std::lock_guard<std::mutex> lock(mutex);
    if (!plotInputs.empty()) {
        writePlot();
        return;
    }
    // All worker counts are added before the single table is written; writeTable is told whether
    // this is a sharded run.
    for (AlignQualBase* w : workerCopies) model.mergeWorker(*w);
    workerCopies.clear();
    model.writeTable(outputPath, ctx->mode == MODE_SHARDED);
}

// ---------------------------------------------------------------------------
// Engine

QualCal::Engine::Engine(const AlgoContext& context, QualCal* algo) : Algo::Engine(context, algo), owner(algo)
{
    // Read groups are only looked up here, never registered, so the constructor's registrations
    // decide every slot.
    const ReadHeader* header = context.readCache != nullptr ? context.readCache->header : nullptr;
    if (header != nullptr) {
        readGroupMap.assign(header->readGroups.size(), -1);
        for (const ReadGroup& rg : header->readGroups)
            if (rg.index >= 0 && size_t(rg.index) < readGroupMap.size())
                readGroupMap[size_t(rg.index)] =
                    std::as_const(owner->model).getRGId(rg.id, rg.platformUnit, rg.platform);
    }
    for (const auto& c : owner->knownSiteCaches) caches.emplace_back(new VCFCache(*c));
}

ReadWindow QualCal::Engine::prepare()
{
    const ReadWindow window = Algo::Engine::prepare();
    // Each cache is set to the piece's contig before exec fetches events from it.
    for (auto& c : caches) c->setContig(ctx->piece.contig);
    return window;
}

Locus QualCal::Engine::exec(Locus a, Locus b)
{
    static Timer* fetchReadsTimer = Timer::get("fetch_reads");
    static Timer* fetchRefTimer = Timer::get("fetch_ref");
    static Timer* fetchVcfTimer = Timer::get("fetch_vcf");
    if (ctx->readCache == nullptr || ctx->contig == nullptr) return b;

    // Every read is counted in the step where it starts; the first step of a
    // region also takes the reads starting in the gap before it.
    const Piece& piece = ctx->piece;
    const uint32_t minStart = stepLowerBound(piece, a);

    const int64_t contigLength = ctx->contig->length;
    std::vector<Read*> kept;
    int64_t origin = INT64_MAX, highEnd = 0, lowWindow = INT64_MAX, highWindow = 0;
    {
        Timer::Stage stage(fetchReadsTimer);
        std::list<Read*> reads;
        ctx->readCache->fetch(a, b, int(owner->readFlagMask), reads);
        AlignQualBase::Segments seg;
        for (Read* r : reads) {
            // Reads that start before minStart belong to an earlier step; those with mapq 0 or 255
            // are not counted.
            if (r->pos < 0 || uint32_t(r->pos) < minStart) continue;
            if (r->mapq == 0 || r->mapq == 255) continue;
            owner->model.prepareSegments(*r, contigLength, seg, nullptr, nullptr);
            // Reads whose segments contain a reference skip are not counted.
            if (seg.refSkip) continue;
            kept.push_back(r);
            origin = std::min<int64_t>(origin, r->pos);
            highEnd = std::max<int64_t>(highEnd, r->end);
            lowWindow = std::min<int64_t>(lowWindow, seg.windowStart);
            highWindow = std::max<int64_t>(highWindow, seg.windowEnd);
        }
    }
    if (kept.empty()) return b;

    // The reference span must cover both the reads and the windows that prepareSegments asks for.
    const int64_t refStart = std::min(origin, lowWindow);
    const int64_t refEnd = std::max(highEnd, highWindow);
    std::vector<char> ref(size_t(std::max<int64_t>(refEnd - refStart, 0)), 0);
    int fetched;
    {
        Timer::Stage stage(fetchRefTimer);
        fetched = ctx->reference->fetch(piece.contig, Locus(refStart), Locus(refEnd), ref.data());
    }
    // Without reference bases nothing in the step can be counted.
    if (fetched <= 0) return b;
    const int64_t validEnd = std::min(highEnd, refStart + fetched);

    {
        Timer::Stage stage(fetchVcfTimer);
        knownSiteIntervals.clear();
        // The known-site range reaches one base beyond the reads on each side; with origin 1000,
        // s0 is 999, and an event over [998, 1003) is clipped to [999, 1003) and stored as (-1,
        // 3).
        const int64_t s0 = origin > 0 ? origin - 1 : 0;
        const int64_t e0 = validEnd + 1;
        std::vector<VCFCache::Event*> events;
        for (auto& c : caches) {
            events.clear();
            c->advance(uint32_t(s0), uint32_t(e0));
            c->fetch(uint32_t(s0), uint32_t(e0), events);
            for (const VCFCache::Event* ev : events) {
                if (ev->end <= s0) continue;
                // Events are scanned in position order, so the first one starting at or past e0
                // ends the scan.
                if (ev->pos >= e0) break;
                const int64_t s = std::max<int64_t>(ev->pos, s0), e = std::min<int64_t>(ev->end, e0);
                if (s < e) knownSiteIntervals.emplace_back(int32_t(s - origin), int32_t(e - origin));
            }
        }
    }

    // Where origin lies in ref; countChunk uses it to address reference bases by read position.
    const int64_t refOffset = origin - refStart;
    const size_t chunk = owner->chunk_size >= 1 ? size_t(owner->chunk_size) : 0;
    const char* refData = ref.data();
    // Chunks run on the pool only when there are more kept reads than one chunk; each task copies
    // its iterators into kept and the pointer into ref.
    if (chunk > 0 && kept.size() > chunk && ctx->pool != nullptr) {
        std::vector<std::future<void>> futures;
        for (size_t from = 0; from < kept.size(); from += chunk) {
            auto first = kept.cbegin() + long(from);
            auto last = kept.cbegin() + long(std::min(kept.size(), from + chunk));
            futures.push_back(ctx->pool->async([=, this]() {
                owner->countChunk(origin, refOffset, refData, fetched, knownSiteIntervals, first, last, contigLength,
                                  readGroupMap);
            }));
        }
        // Every future is awaited even after a failure, so no task still uses kept, ref or
        // knownSiteIntervals when exec returns; the first exception is rethrown.
        std::exception_ptr failure;
        for (auto& f : futures) {
            ctx->pool->run(0);
            try {
                f.get();
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
    } else {
        owner->countChunk(origin, refOffset, ref.data(), fetched, knownSiteIntervals, kept.cbegin(), kept.cend(),
                          contigLength, readGroupMap);
    }
    return b;
}
