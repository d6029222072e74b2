#include "algo/qcal/qual_cal_algo.h"

#include <getopt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <list>
#include <utility>

#include "algo/option_set.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_header.h"
#include "readdata/vcf_cache.h"

namespace {

const OptionSpec kQualCalOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known polymorphic sites"},
    {"merge", 0, 0, nullptr},
    {"plot", 0, 0, "Plot mode"},
    {"chunk_size", 1, 0, nullptr},
    {"cycle_val_max", 1, 0, "Maximum value allowed for cycle"},
    {"before", 1, 0, "'before' calibration table (plot mode only)"},
    {"after", 1, 0, "'after' calibration table (plot mode only)"},
    {"qcal", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Per thread: the worker copy of each QualCal algo, by instance index.
thread_local std::vector<std::unique_ptr<AlignQualBase>> workerCopyList;

TemplateAlgoBuilder<QualCal> qualCalBuilder("QualCal", "QualCal");

} // namespace

std::atomic<size_t> QualCal::constructions{0};

class QualCal::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, QualCal* algo);
    void prepare() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* result() override { return nullptr; }

private:
    QualCal* owner;
    std::vector<int32_t> readGroupMap;
    std::vector<std::pair<int32_t, int32_t>> knownSiteIntervals;
    std::vector<std::unique_ptr<VCFCache>> caches;
};

QualCal::QualCal(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    instanceIndex = constructions.fetch_add(1);
    OptionSet options(kQualCalOptions);
    if (context.mode == MODE_HELP) {
        std::fprintf(stderr,
                     "Usage for %s (calibration mode):\n  driver -i input.bam -r reference.fasta [driver_options] "
                     "\\\n         --algo %s [algo_options] output.txt\nor in plot mode,\n  driver --algo %s --plot "
                     "[plot_options] plot.txt\n\n",
                     name.c_str(), name.c_str(), name.c_str());
        options.print(stderr, "Options for %s:\n", name.c_str());
        // The usage lists the common options; the manual has them all.
        std::fprintf(stderr, "\nAll options: README.md, section \"%s\".\n", name.c_str());
        return;
    }
    modeMask = 1u | 2u | 4u;

    bool merge = false, plot = false;
    std::string before, after, qcalTable;
    for (;;) {
        int longIndex = -1;
        const int c = options.parse(argc, argv, &longIndex);
        if (c == -1) break;
        const OptionSpec* row = options.rowOf(c, longIndex);
        if (row == nullptr || c == '?') throw InvalidArgument(name + ": unknown option");
        const std::string opt = row->name;
        const char* arg = optarg != nullptr ? optarg : "";
        if (opt == "known_sites") {
            if (!checkVcfContigs(context.reference, arg, true))
                throw InvalidArgument(name + ": Contigs in vcf " + arg + " are not compatible with reference");
            knownSitePaths.push_back(arg);
        } else if (opt == "merge") {
            merge = true;
        } else if (opt == "plot") {
            plot = true;
        } else if (opt == "chunk_size") {
            chunk_size = int32_t(std::strtol(arg, nullptr, 10));
        } else if (opt == "cycle_val_max") {
            // A maximum below 1 leaves no cycle to count (and text that is no
            // number reads as 0).
            const long v = std::strtol(arg, nullptr, 10);
            if (v < 1 || v > 1000000)
                throw InvalidArgument(name + ": cycle_val_max must be between 1 and 1000000, not \"" + arg + "\"");
            model.setMaximumCycle(int(v));
        } else if (opt == "before") {
            before = arg;
        } else if (opt == "after") {
            after = arg;
        } else if (opt == "qcal") {
            qcalTable = arg;
        } else if (opt == "read_flag_mask") {
            // The protected bits keep their values even for an option text
            // without rules.
            const uint32_t parsed = uint32_t(parseReadFlagMask(int(readFlagMask), arg, int(protectedFlagBits)));
            readFlagMask = (parsed & ~protectedFlagBits) | (readFlagMask & protectedFlagBits);
        }
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (argc - optind > 1 && !merge) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];

    if (context.mode == MODE_NON_TRAVERSAL) {
        if (merge && plot) throw InvalidArgument(name + ": --merge and --plot options are mutally exclusive");
        if (merge) {
            if (argc - optind < 2) throw InvalidArgument(name + ": no partial files for merge");
            for (int i = optind + 1; i < argc; ++i) {
                std::vector<std::unique_ptr<QCalDataUnit[]>> tables;
                if (!model.readPartial(argv[i], tables))
                    throw InvalidArgument(name + ": Failed to merge partial file " + argv[i]);
                model.mergePartial(tables);
            }
        } else if (!plot) {
            throw InvalidArgument(name + ": --merge or --plot option is expected, or missing input reference and bam "
                                         "files");
        } else {
            if (!before.empty()) plotInputs.emplace_back(before, "Before");
            if (!after.empty()) plotInputs.emplace_back(after, "After");
            if (!qcalTable.empty()) plotInputs.emplace_back(qcalTable, "QCal");
            if (plotInputs.empty()) throw InvalidArgument(name + ": no input for plot");
        }
        refuseOutputOverInput(context, name, outputPath);
        return;
    }

    if (merge) throw InvalidArgument(name + ": --merge must not have input reference or bam files");
    if (plot) throw InvalidArgument(name + ": --plot must not have input reference or bam files");
    if (context.reference == nullptr) {
        if (context.readCache != nullptr)
            throw InvalidArgument(format_error("%s: Missing reference", name.c_str()));
        throw InvalidArgument(format_error("%s: Missing reference and bam input", name.c_str()));
    }
    if (context.readCache == nullptr) throw InvalidArgument(format_error("%s: Missing bam input", name.c_str()));
    refuseOutputOverInput(context, name, outputPath);

    // Without read groups nothing can be counted: a table would only look
    // like a result.
    const ReadHeader* header = context.readCache->header;
    if (header == nullptr || header->readGroups.empty())
        throw InvalidArgument(format_error("%s: No read group in input bam files", name.c_str()));
    int usable = 0;
    for (const ReadGroup& rg : header->readGroups) {
        if (rg.platform == nullptr) {
            std::fprintf(stderr, "%s: No platform information for read group %s, ignored\n", name.c_str(), rg.id);
            continue;
        }
        model.getRGId(rg.id, rg.platformUnit, rg.platform);
        const int idx = std::as_const(model).getRGId(rg.id, rg.platformUnit, rg.platform);
        if (idx >= 0 && model.readGroups[size_t(idx)].platform >= 0) ++usable;
    }
    if (usable == 0)
        throw InvalidArgument(
            format_error("%s: No read group with a supported platform (PL) in input bam files", name.c_str()));

    if (knownSitePaths.empty())
        std::fprintf(stderr,
                     "%s: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n",
                     name.c_str());
    for (const std::string& path : knownSitePaths) knownSiteCaches.emplace_back(new VCFCache(path));
}

QualCal::~QualCal() = default;

void QualCal::output(const Piece& piece, Result* result)
{
    (void)piece;
    delete result;
}

Algo::Engine* QualCal::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return new Engine(context, this);
}

void QualCal::countChunk(int64_t origin, int64_t refOffset, const char* ref, int64_t refLength,
                         const std::vector<std::pair<int32_t, int32_t>>& known,
                         std::vector<Read*>::const_iterator first, std::vector<Read*>::const_iterator last,
                         int64_t contigLength, const std::vector<int32_t>& readGroupMap)
{
    static Timer* updateTimer = Timer::get("update");
    if (workerCopyList.size() <= instanceIndex)
        workerCopyList.resize(std::max(constructions.load(), instanceIndex + 1));
    auto& copy = workerCopyList[instanceIndex];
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
    std::lock_guard<std::mutex> lock(mutex);
    if (!plotInputs.empty()) {
        writePlot();
        return;
    }
    for (AlignQualBase* w : workerCopies) model.mergeWorker(*w);
    workerCopies.clear();
    model.writeTable(outputPath, ctx->mode == MODE_SHARDED);
}

// ---------------------------------------------------------------------------
// Engine

QualCal::Engine::Engine(const AlgoContext& context, QualCal* algo) : Algo::Engine(context, algo), owner(algo)
{
    const ReadHeader* header = context.readCache != nullptr ? context.readCache->header : nullptr;
    if (header != nullptr) {
        readGroupMap.assign(header->readGroups.size(), -1);
        for (const ReadGroup& rg : header->readGroups)
            if (rg.index >= 0 && size_t(rg.index) < readGroupMap.size())
                readGroupMap[size_t(rg.index)] = std::as_const(owner->model).getRGId(rg.id, rg.platformUnit, rg.platform);
    }
    for (const auto& c : owner->knownSiteCaches) caches.emplace_back(new VCFCache(*c));
}

void QualCal::Engine::prepare()
{
    Algo::Engine::prepare();
    for (auto& c : caches) c->setContig(ctx->piece.contig);
}

void QualCal::Engine::exec(Locus a, Locus b)
{
    static Timer* fetchReadsTimer = Timer::get("fetch_reads");
    static Timer* fetchRefTimer = Timer::get("fetch_ref");
    static Timer* fetchVcfTimer = Timer::get("fetch_vcf");
    windowStart = b;
    if (ctx->readCache == nullptr || ctx->contig == nullptr) return;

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
            if (r->pos < 0 || uint32_t(r->pos) < minStart) continue;
            if (r->mapq == 0 || r->mapq == 255) continue;
            owner->model.prepareSegments(*r, contigLength, seg, nullptr, nullptr);
            if (seg.refSkip) continue;
            kept.push_back(r);
            origin = std::min<int64_t>(origin, r->pos);
            highEnd = std::max<int64_t>(highEnd, r->end);
            lowWindow = std::min<int64_t>(lowWindow, seg.windowStart);
            highWindow = std::max<int64_t>(highWindow, seg.windowEnd);
        }
    }
    if (kept.empty()) return;

    const int64_t refStart = std::min(origin, lowWindow);
    const int64_t refEnd = std::max(highEnd, highWindow);
    std::vector<char> ref(size_t(std::max<int64_t>(refEnd - refStart, 0)), 0);
    int fetched;
    {
        Timer::Stage stage(fetchRefTimer);
        fetched = ctx->reference->fetch(piece.contig, Locus(refStart), Locus(refEnd), ref.data());
    }
    if (fetched <= 0) return;
    const int64_t validEnd = std::min(highEnd, refStart + fetched);

    {
        Timer::Stage stage(fetchVcfTimer);
        knownSiteIntervals.clear();
        const int64_t s0 = origin > 0 ? origin - 1 : 0;
        const int64_t e0 = validEnd + 1;
        std::vector<VCFCache::Event*> events;
        for (auto& c : caches) {
            events.clear();
            c->advance(uint32_t(s0), uint32_t(e0));
            c->fetch(uint32_t(s0), uint32_t(e0), events);
            for (const VCFCache::Event* ev : events) {
                if (ev->end <= s0) continue;
                if (ev->pos >= e0) break;
                const int64_t s = std::max<int64_t>(ev->pos, s0), e = std::min<int64_t>(ev->end, e0);
                if (s < e) knownSiteIntervals.emplace_back(int32_t(s - origin), int32_t(e - origin));
            }
        }
    }

    const int64_t refOffset = origin - refStart;
    const size_t chunk = owner->chunk_size >= 1 ? size_t(owner->chunk_size) : 0;
    const char* refData = ref.data();
    if (chunk > 0 && kept.size() > chunk && ctx->pool != nullptr) {
        std::vector<std::future<void>> futures;
        for (size_t from = 0; from < kept.size(); from += chunk) {
            auto first = kept.cbegin() + long(from);
            auto last = kept.cbegin() + long(std::min(kept.size(), from + chunk));
            futures.push_back(ctx->pool->async([=, this]() {
                owner->countChunk(origin, refOffset, refData, fetched, knownSiteIntervals, first, last,
                                  contigLength, readGroupMap);
            }));
        }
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
}
