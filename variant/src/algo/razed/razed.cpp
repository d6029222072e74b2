/*
 * Implements the Razed algo: option parsing, one child algo, per-worker engines and the summing
 * and closing of outputs. The constructor picks the function and builds either a read writer or a
 * locus collector. Each engine then fetches a step's reads with a read-behind and read-ahead
 * margin and loads the matching score lines into its MateInfoByVCF. It marks duplicates, sets mate
 * fields or flags listed reads, and writes only the reads that start in the step. Per-piece
 * results reach output(), which sums counters and appends name files. finish() checks mate hits,
 * writes metrics and moves the name output into place, so the calls run constructor, init, engine
 * prepare/exec/result, output, then finish.
 */
#include "algo/razed/razed.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "algo/frame/option_set.h"
#include "algo/frame/part_merge.h"
#include "algo/razed/score_info.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/output_file.h"
#include "base/parse.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/io/io_handle.h"
#include "readdata/lmdb_string_set.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_filter.h"
#include "readdata/read_header.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// Subtracts a signed amount and clamps at zero instead of wrapping: floorSub(100, 600) gives 0,
// and floorSub(100, -5) gives 105.
uint32_t floorSub(uint32_t a, int32_t b) { return int64_t(a) - b < 0 ? 0u : uint32_t(int64_t(a) - b); }

// Decides whether the duplicate-name output is an LMDB set (".db") or a text file.
bool endsWith(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Grows the destination to the source's library count with zeroed counters, then adds each counter
// of each library; libraries past the source's size keep their values.
void addCounters(std::vector<DupCounters>& to, const std::vector<DupCounters>& from)
{
    if (to.size() < from.size()) to.resize(from.size(), DupCounters{});
    for (size_t l = 0; l < from.size(); ++l)
        for (size_t i = 0; i < size_t(kDupCounterCount); ++i) to[l][i] += from[l][i];
}

} // namespace

// Registers the algo under the name "Razed" so it can be built from the command line.
static TemplateAlgoBuilder<Razed> razedBuilder("Razed", "Razed");

// The option table ends with the all-null row; each lambda writes into the Razed object the parser
// passes as o.
const AlgoSpec& Razed::spec()
{
    // Options of the child read writer and locus collector fill their
    // settings.
    static const OptionSpec rows[] = {
        optCustom(
            "bam_compression", 1, "BAM compression: 0-9, 0-faster, 9-better (default: 6)",
            [](void* o, const char* v) { algoOwner<Razed>(o).writerSettings.writerOptions["bam_compression"] = v; }),
        optCustom("output_format", 1, nullptr,
                  [](void* o, const char* v) { algoOwner<Razed>(o).writerSettings.outputFormat = v; }),
        optCustom("cram_write_options", 1, "CRAM output options",
                  [](void* o, const char* v) {
                      // Fills the same writer options map that bam_compression writes into.
                      parseKeyValueMap(v, ",", "=", algoOwner<Razed>(o).writerSettings.writerOptions);
                  }),
        optInt("clip", nullptr, ALGO_FIELD(Razed, params.clip), 0),
        optCustom("fun", 1, nullptr,
                  [](void* o, const char* v) {
                      // --dup_read_name later overrides whatever --fun chose, and an unknown
                      // function name is refused here.
                      Razed& r = algoOwner<Razed>(o);
                      if (std::strcmp(v, "razed") == 0)
                          r.function = kRazed;
                      else if (std::strcmp(v, "fixmate") == 0)
                          r.function = kFixmate;
                      else if (std::strcmp(v, "score_info") == 0)
                          r.function = kScoreInfo;
                      else
                          throw InvalidArgument(format_error("Razed: unknown function %s", v));
                  }),
        optCustom("merge", 0, nullptr),
        optPath("metrics", "Output razed metrics file", ALGO_FIELD(Razed, metricsPath)).writes(),
        optInt("optical_dup_pix_dist", "Optical duplicate distance (default: 100)",
               ALGO_FIELD(Razed, opticalDupPixDist), 0),
        optInt("pair_start_dist_thr", nullptr, ALGO_FIELD(Razed, params.pair_start_dist_thr), 0),
        optInt("readahead", nullptr, ALGO_FIELD(Razed, params.readahead), 0, LocusCollector::kMaxReadWindow),
        optInt("readbehind", nullptr, ALGO_FIELD(Razed, params.readbehind), 0, 2 * LocusCollector::kMaxReadWindow),
        optFlag("optical_dup_histogram", nullptr, ALGO_FIELD(Razed, opticalDupHistogram), 1),
        optFlag("rmdup", "Remove duplicates", ALGO_FIELD(Razed, rmdup), 1),
        optFlag("fixmate", nullptr, ALGO_FIELD(Razed, fixmate), 1),
        optFlag("fixisize", nullptr, ALGO_FIELD(Razed, fixisize), 1),
        optCustom("score_info", 1, "Input score info file, output from algo LocusCollector",
                  [](void* o, const char* v) { algoOwner<Razed>(o).scoreInfoPaths.push_back(v); })
            .reads(),
        optCustom("output_dup_read_name", 0, "Output duplicated read name in output",
                  [](void* o, const char*) {
                      // Sets both the algo flag and the marking parameter, so markDup and the
                      // output selection agree.
                      Razed& r = algoOwner<Razed>(o);
                      r.outputDupReadName = true;
                      r.params.output_dup_read_name = 1;
                  }),
        optCustom("dup_read_name", 1, "Input file for duplicated read name",
                  [](void* o, const char* v) { algoOwner<Razed>(o).dupReadNameFiles.push_back(v); })
            .reads(),
        optInt("score_info_reduce", nullptr, ALGO_FIELD(Razed, collectorSettings.score_info_reduce)),
        optInt("block_size", nullptr, ALGO_FIELD(Razed, collectorSettings.blockSize), 0),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{.usage = "\f\nAll options: README.md, section \"%s\".\n",
                            .options = rows,
                            .modes = 1u | (1u << MODE_SHARDED) | (1u << MODE_NON_TRAVERSAL),
                            .merge = true,
                            .needs = INPUT_READS,
                            .onlyTraversing = true,
                            .synopsis = "--score_info score.txt[.gz] [algo_options] output.bam",
                            .readme = "Razed"};
    return s;
}

// Options are parsed before any check because the checks read the parsed fields.
Razed::Razed(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    if (context.intervals != nullptr) throw InvalidArgument(named_error(name, "interval not supported."));
    commandLine = ReadWriterAlgo::makeCommandLine(context.commandLine, argc, argv);
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    // --fun fixmate adds 2, so fixmate is 2 or 3 (3 with --fixmate as well); any nonzero value
    // also makes marking apply mate fields.
    if (function == kFixmate) fixmate += 2;
    if (!dupReadNameFiles.empty()) function = kNameList;
    // The read mask handed to markDup and fixMates depends on whether mate fields are handled.
    readMask = fixmate != 0 ? 0x20900u : 0x20B04u;
    // Merge and non-traversal runs stop here, so they build no child, no libraries and no score
    // caches.
    if (cl.merge) return;
    if (context.mode == MODE_NON_TRAVERSAL) return;
    // Without a read writer these combinations would have nowhere to write.
    if (outputDupReadName && function != kRazed)
        throw InvalidArgument(named_error(name,
                                          "--output_dup_read_name can only be used to mark duplicates (not with %s)",
                                          ((function == kNameList  ? "--dup_read_name"
                                            : function == kFixmate ? "--fun fixmate"
                                                                   : "--fun score_info"))));
    // Zero means unset: readahead 0 becomes 600, and readbehind 0 then becomes 1200; with
    // readahead 300 and readbehind unset, readbehind becomes 600.
    if (params.readahead < 1) params.readahead = 600;
    if (params.readbehind < 1) params.readbehind = 2 * params.readahead;

    // The output path goes to exactly one consumer: the name list, the collector or the read
    // writer.
    if (outputDupReadName) {
        dupNameOutput = cl.output;
    } else if (function == kScoreInfo) {
        // The collector run returns early, so its engines only forward to the collector's engine.
        LocusCollector::Settings s = collectorSettings;
        s.output = cl.output;
        s.pair_start_dist_thr = params.pair_start_dist_thr;
        s.readahead = params.readahead;
        s.readbehind = params.readbehind;
        collector = children.build<LocusCollector>(context, name, s);
        return;
    } else {
        writerSettings.output = cl.output;
        writerSettings.commandLine = commandLine;
        readWriter = children.build<ReadWriterAlgo>(context, name, writerSettings);
    }

    // Libraries in order of first appearance among the read groups.
    const ReadHeader& header = *context.readCache->header;
    // rgLibrary maps a read-group index to a library ordinal in totals.names. For groups A (lib
    // x), B (lib y), C (lib x), names becomes [x, y] and rgLibrary becomes [0, 1, 0]; groups with
    // no library share "", and an index outside the vector is skipped, leaving 0.
    rgLibrary.assign(header.readGroups.size(), 0);
    for (const ReadGroup& rg : header.readGroups) {
        const std::string lib = rg.library != nullptr ? rg.library : "";
        auto it = std::find(totals.names.begin(), totals.names.end(), lib);
        if (it == totals.names.end()) {
            totals.names.push_back(lib);
            it = totals.names.end() - 1;
        }
        if (size_t(rg.index) < rgLibrary.size()) rgLibrary[size_t(rg.index)] = int32_t(it - totals.names.begin());
    }

    // A name-list run needs no score file and so leaves the totals unsized.
    if (function == kNameList) {
        if (!scoreInfoPaths.empty())
            throw InvalidArgument(named_error(name, "--score_info and --dup_read_name are exclusive"));
        return;
    }
    if (scoreInfoPaths.empty()) throw InvalidArgument(format_error("Razed: missing score_info file"));
    if (metricsPath.empty()) opticalDupPixDist = -1;
    for (const std::string& p : scoreInfoPaths) {
        // These caches are only templates: each engine copies them in its constructor.
        scoreCaches.emplace_back(new VCFCache(p, GenomeIndex::Param()));
        // A score file names the contigs and read groups it was made from:
        // one made from other input is refused, one that merely has no line
        // for a stretch of reads (a small shard) is not.
        VCFHeader scoreHeader;
        scoreCaches.back()->readHeader(scoreHeader);
        bool named = false;
        const std::string why = scoreInfoMismatch(scoreHeader, header, &named);
        if (!why.empty())
            throw InvalidArgument(
                named_error(name, "the score info file %s was not made by LocusCollector from this input: %s",
                            p.c_str(), why.c_str()));
        // Once any file lacks read-group names, finish() checks that lookups found at least one
        // mate.
        countHits = countHits || !named;
    }
    // The totals hold one counter set and one optical histogram per library.
    totals.counters.assign(totals.names.size(), DupCounters{});
    totals.histograms.assign(totals.names.size(), makeOpticalHistogram());
}

// These are still set only when finish() did not run, because finish() nulls them once closed.
Razed::~Razed()
{
    delete dupNameText;
    delete dupNameSet;
}

void Razed::init()
{
    // The name lists load before children.init(), so a failed load opens no output.
    Algo::init();
    // Inputs first: a run that cannot read its name lists writes nothing.
    if (function == kNameList &&
        !listedNames.load(dupReadNameFiles, *ctx->readCache->header, ctx->reference, ctx->pool)) {
        std::string joined;
        // Joins the list paths with "|" for the error message.
        for (const std::string& f : dupReadNameFiles) joined += (joined.empty() ? "" : "|") + f;
        throw InputError(named_error(name, "Cannot open files %s", joined.c_str()));
    }
    children.init();
    if (!dupNameOutput.empty()) {
        // The set is built on the staged path; if its construction throws, the staged file is
        // discarded before rethrowing.
        if (endsWith(dupNameOutput, ".db")) {
            // The database is written through its memory map: a new file
            // beside the destination (a device or pipe cannot take it), put
            // in place with the run's other outputs.
            dupNameWritten = stageOutput(dupNameOutput, OutputStreaming::Refused, name);
            try {
                dupNameSet = new StringMdbSet(dupNameWritten, "w", StringMdbSet::kDefaultMapSize);
            } catch (...) {
                discardOutput(dupNameWritten);
                throw;
            }
        } else {
            // A text name list may stream, unlike the database.
            dupNameWritten = stageOutput(dupNameOutput, OutputStreaming::Streams, name);
            dupNameText = IOHandle::open(dupNameWritten.c_str(), "w");
            if (dupNameText == nullptr)
                throw RuntimeError(
                    format_error("Razed: cannot open file %s, %s", dupNameOutput.c_str(), std::strerror(errno)));
        }
    }
}

// Setting merge makes finish() print the summary without its per-run flag, and metricsPath becomes
// the merge output, so finish() writes the summed metrics there.
void Razed::mergeParts(const std::string& output, const std::vector<std::string>& parts)
{
    merge = true;
    metricsPath = output;
    // The summed metrics are written by finish().
    addParts(name, parts, [this](const std::string& part) {
        mergePartialMetricsFile(totals, part);
        return true;
    });
}

// Every engine gets the same owner; the index is not used.
std::unique_ptr<Algo::Engine> Razed::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

void Razed::destroyEngine(std::unique_ptr<Algo::Engine> engine, int index)
{
    // writerEngine points into the child engines, so it is cleared before they are destroyed.
    auto* e = static_cast<Engine*>(engine.get());
    if (e != nullptr && e->children) {
        e->writerEngine = nullptr;
        children.destroyEngines(*e->children, index);
    }
}

// Sums the piece's counters, mate counts and histograms into the totals, growing the histogram
// list if the piece had more libraries.
void Razed::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    auto r = resultAs<Result>(std::move(result));
    addCounters(totals.counters, r->counters);
    mateLookups += r->mateLookups;
    mateHits += r->mateHits;
    if (totals.histograms.size() < r->histograms.size())
        totals.histograms.resize(r->histograms.size(), makeOpticalHistogram());
    for (size_t l = 0; l < r->histograms.size(); ++l) totals.histograms[l] += r->histograms[l];
    // Child results go on to the read writer or collector in piece order.
    children.output(piece, std::move(r->childResults));
    // The piece's name part is appended to the text list or added to the set, and its file is
    // removed in both cases.
    if (!r->dupNameFile.empty()) {
        const std::string path = r->dupNameFile;
        if (dupNameText != nullptr) {
            appendPartFile(name, path, dupNameText, dupNameOutput);
        } else if (dupNameSet != nullptr) {
            if (!dupNameSet->addFile(path.c_str()))
                throw RuntimeError(
                    format_error("Failed to write to file %s, %s", dupNameOutput.c_str(), std::strerror(errno)));
        }
        std::remove(path.c_str());
    }
}

void Razed::finish()
{
    // Score files written before they named their read groups: those that
    // answer none of the reads whose mate lies far away were not made from
    // this input (or hold no line at all), and marking with them would
    // treat every such pair as unpaired.  Refused before the output is
    // completed.
    if (countHits && mateLookups > 0 && mateHits == 0) {
        std::string joined;
        for (const std::string& p : scoreInfoPaths) joined += (joined.empty() ? "" : ", ") + p;
        throw RuntimeError(named_error(name,
                                       "the score info file %s holds the mate of none of the %s reads whose mate "
                                       "lies far away; it was not made by LocusCollector from this input",
                                       joined.c_str(), std::to_string(mateLookups).c_str()));
    }
    // Both pointers are into children and are dropped before the children finish.
    readWriter = nullptr;
    collector = nullptr;
    children.finish();
    // Only marking and mate-field runs have duplicate counters to report.
    if (function != kNameList && function != kScoreInfo) {
        printDupSummary(totals, !merge, opticalDupHistogram != 0);
        if (!metricsPath.empty()) writeRazedMetrics(totals, metricsPath, ctx->mode == MODE_SHARDED, commandLine);
    }
    scoreCaches.clear();
    if (dupNameText != nullptr) {
        // The member is nulled first so the destructor does not delete the handle again. close()
        // is attempted only after a clean flush, and the message takes the handle's own error for
        // a bad flush or errno for a failed close.
        IOHandle* h = dupNameText;
        dupNameText = nullptr;
        const bool bad = h->flush() != 0 || h->error() != 0;
        const std::string why = bad ? h->strerror() : "";
        const bool closed = !bad && h->close() == 0;
        delete h;
        if (!closed) {
            discardOutput(dupNameWritten);
            throw RuntimeError(format_error("Razed: Failed to write to file %s, %s", dupNameOutput.c_str(),
                                            ((bad ? why : std::strerror(errno))).c_str()));
        }
        completeOutput(dupNameWritten, name);
    }
    if (dupNameSet != nullptr) {
        // The unique_ptr deletes the set even when close() throws.
        std::unique_ptr<StringMdbSet> s(dupNameSet);
        dupNameSet = nullptr;
        try {
            s->close();
        } catch (...) {
            discardOutput(dupNameWritten);
            throw;
        }
        completeOutput(dupNameWritten, name);
    }
}

void Razed::addStats(Stats& stats) { children.addStats(stats); }

// ---------------------------------------------------------------------------
// The engine

Razed::Engine::Engine(const AlgoContext& context, Razed* algo) : Algo::Engine(context, algo), owner(algo)
{
    // Each engine has its own child engines; the read writer's engine is kept for writeBam.
    children = algo->children.createEngines(context, 0);
    if (algo->readWriter) writerEngine = &children->engine<ReadWriterAlgo::Engine>(0);
    // A collector engine needs no marking state.
    if (algo->collector) return;
    // Each engine gets its own clone of the name filter and its own copies of the score caches, so
    // engines advance them independently.
    if (algo->function == kNameList) nameFilter.reset(algo->listedNames.clone());
    for (const auto& c : algo->scoreCaches) scoreCaches.emplace_back(new VCFCache(*c));
    counters.assign(algo->totals.names.size(), DupCounters{});
    histograms.assign(algo->totals.names.size(), makeOpticalHistogram());
    // One BAM record is reused for every read the engine writes.
    record = bam1_init();
}

Razed::Engine::~Engine()
{
    if (record != nullptr) bam1_destroy(record);
}

// The engine's window is the piece widened by readbehind before and readahead after, clamped to
// the 32-bit range. Piece [1000, 2000) with readbehind 1200 and readahead 600 gives [0, 2600).
ReadWindow Razed::Engine::prepare()
{
    // The collector's window is the engine's; the read writer's (the piece)
    // lies inside the one below.
    const ReadWindow childWindow = children->prepare();
    if (owner->collector) return childWindow;
    const ReadWindow window{
        floorSub(ctx->piece.start, owner->params.readbehind),
        uint32_t(std::min<uint64_t>(uint64_t(ctx->piece.end) + uint32_t(owner->params.readahead), UINT32_MAX))};
    // Counters and histograms restart per piece because result() reports one piece.
    for (DupCounters& c : counters) c.fill(0);
    for (Histogram& h : histograms) h.reset();
    for (auto& c : scoreCaches) c->setContig(ctx->piece.contig);
    dupNames.discard();
    return window;
}

// Steps tile the piece without overlap. Take piece [1000, 5000), readahead 600 and readbehind
// 1200. Step [2000, 3000) fetches [800, 3000) and processes [1400, 2400); the final step [4000,
// 5000) fetches [2800, 5600) and processes [3400, 5000). Each processed range begins where the
// previous one ended.
Locus Razed::Engine::exec(Locus from, Locus to)
{
    static Timer* fetchTimer = Timer::get("fetch");
    static Timer* advanceTimer = Timer::get("vcfadvance");
    static Timer* calcTimer = Timer::get("calc");
    if (owner->collector) return children->exec(from, to);
    const RazedParams& p = owner->params;
    const Locus re = ctx->piece.end;
    const Locus fetchFrom = floorSub(from, p.readbehind);
    // Reads past the piece end are fetched only in the step that ends at the piece end.
    const Locus fetchTo = to == re ? Locus(std::min<uint64_t>(uint64_t(to) + uint32_t(p.readahead), UINT32_MAX)) : to;
    reads.clear();
    {
        Timer::Stage stage(fetchTimer);
        ctx->readCache->fetch(fetchFrom, fetchTo, 0, reads);
    }
    if (!scoreCaches.empty() && !reads.empty()) {
        uint32_t loadFrom = fetchFrom;
        // Fetched reads can start before fetchFrom, so score lines load from the earliest start,
        // with negative starts taken as 0.
        for (const Read* r : reads) loadFrom = std::min(loadFrom, uint32_t(std::max(r->pos, 0)));
        std::vector<VCFCache::Event*> events;
        {
            Timer::Stage stage(advanceTimer);
            // Every cache advances before any fetch, and all lines go into one event list.
            for (auto& c : scoreCaches) c->advance(loadFrom, fetchTo);
            for (auto& c : scoreCaches) c->fetch(loadFrom, fetchTo, events);
        }
        // Replaces the previous step's entries and throws on a malformed line.
        mateInfo.load(events, ctx->pool);
    }
    Timer::Stage stage(calcTimer);
    const Locus rs = ctx->piece.start;
    const Locus f = std::max(rs, floorSub(from, p.readahead));
    const Locus t = to == re ? to : floorSub(to, p.readahead);
    processReads(f, t);
    return floorSub(to, p.readbehind);
}

// Does nothing for kScoreInfo, whose steps go to the collector in exec().
void Razed::Engine::processReads(Locus from, Locus to)
{
    // A read belongs to the step (and so to the piece and shard) holding its
    // start: reads that start before a region are the previous region's,
    // so that shard outputs never hold a read twice.
    RangeBounds range;
    range.lower = int32_t(from);
    range.from = int32_t(from);
    range.to = int32_t(to);
    switch (owner->function) {
    case kRazed:
        razedReads(range);
        break;
    case kFixmate:
        fixMateReads(range);
        break;
    case kNameList:
        markListedReads(range);
        break;
    default:
        break;
    }
}

int32_t Razed::Engine::libraryOf(const Read* r) const
{
    // Reads without a read group, or with an index beyond the map, count in library 0.
    const size_t g = r->readGroup != nullptr ? size_t(r->readGroup->index) : 0;
    return g < owner->rgLibrary.size() ? owner->rgLibrary[g] : 0;
}

void Razed::Engine::writeBam(bam1_t* rec)
{
    // A negative return from the writer engine ends the run.
    if (writerEngine->writeRead(rec) < 0) {
        // The writer engine names its part and status in its own error.
        throw RuntimeError(named_error(owner->name, "Failed to write to %s: %s",
                                       owner->readWriter->getOutputPath().c_str(), "write failed"));
    }
}

void Razed::Engine::applyFix(size_t i, bam1_t* rec, DupCounters& c)
{
    // Skips the read when mate fields are off, when the pass made no decisions for them, or when
    // this read has none.
    if (owner->fixmate == 0 || decisions.hasFix.empty() || !decisions.hasFix[i]) return;
    const MateFix& f = decisions.fix[i];
    // Only the low 16 bits carry BAM flags. A change to both mate-unmapped and mate-reverse counts
    // in both counters.
    const uint16_t flags = uint16_t(f.flags & 0xffff);
    if (flags != rec->core.flag) {
        const uint16_t changed = uint16_t(flags ^ rec->core.flag);
        if (changed & BAM_FMUNMAP) c[kUErrors] += 1;
        if (changed & BAM_FMREVERSE) c[kRErrors] += 1;
        rec->core.flag = flags;
    }
    if (owner->fixisize && f.isize != rec->core.isize) {
        rec->core.isize = f.isize;
        c[kIsizeErrors] += 1;
    }
}

void Razed::Engine::razedReads(const RangeBounds& range)
{
    // markDup fills decisions with entries indexed like reads, including reads outside the range,
    // which are only compared with.
    markDup(owner->params, mateInfo, range, reads, owner->readMask, decisions, owner->rgLibrary, counters,
            owner->opticalDupPixDist, histograms, owner->fixmate != 0, ctx->pool);
    static Timer* writeTimer = Timer::get("write");
    Timer::Stage stage(writeTimer);
    const bool names = !owner->dupNameOutput.empty();
    std::unordered_set<std::string_view> stepNames;
    for (size_t i = 0; i < reads.size(); ++i) {
        const Read* r = reads[i];
        // Only reads that start in the range are counted and written.
        if (!range.inRange(*r)) continue;
        DupCounters& c = counters[size_t(libraryOf(r))];
        const bool dup = decisions.duplicate[i] != 0;
        if (dup) {
            c[kDuped] += 1;
            // Paired with a mapped mate (0x1 set, 0x8 clear) counts as paired; anything else
            // counts as unpaired.
            if ((r->flag & 0x9) == 0x1)
                c[kDupedPaired] += 1;
            else
                c[kDupedUnpaired] += 1;
            if (r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid) c[kDupedChimericPaired] += 1;
            // In name-output runs no reads are written. The set keeps one copy of a name seen
            // twice in a step, such as both mates.
            if (names) {
                // The view points into the read's name, which stays valid until the names are
                // written at the end of this call.
                stepNames.insert(std::string_view(r->name));
                continue;
            }
            if (owner->rmdup) continue;
        } else if (names) {
            continue;
        }
        r->toBam(record);
        applyFix(i, record, c);
        // The marking decides the duplicate bit of every read it evaluated;
        // the others keep theirs.
        if (dup)
            record->core.flag |= BAM_FDUP;
        else if (decisions.evaluated[i])
            record->core.flag &= uint16_t(~BAM_FDUP);
        writeBam(record);
    }
    if (!stepNames.empty()) {
        // The piece's name file opens only when a step finds a duplicate, so a piece with none
        // hands output() no file.
        if (!dupNames) dupNames = openPiece(owner->dupNameOutput);
        for (const std::string_view& n : stepNames) {
            std::fwrite(n.data(), 1, n.size(), dupNames.stream());
            std::fputc('\n', dupNames.stream());
        }
    }
}

// All in-range reads are written with their mate fields set; the duplicate bit is left as read.
void Razed::Engine::fixMateReads(const RangeBounds& range)
{
    fixMates(owner->params, mateInfo, range, reads, owner->readMask, decisions, ctx->pool);
    static Timer* writeTimer = Timer::get("write");
    Timer::Stage stage(writeTimer);
    for (size_t i = 0; i < reads.size(); ++i) {
        const Read* r = reads[i];
        if (!range.inRange(*r)) continue;
        r->toBam(record);
        applyFix(i, record, counters[size_t(libraryOf(r))]);
        writeBam(record);
    }
}

// No marking is done: a listed read is dropped under rmdup or gets the duplicate bit, and other
// reads keep their flags.
void Razed::Engine::markListedReads(const RangeBounds& range)
{
    static Timer* writeTimer = Timer::get("write");
    Timer::Stage stage(writeTimer);
    for (const Read* r : reads) {
        if (!range.inRange(*r)) continue;
        const bool listed = ListedNames::listed(nameFilter.get(), r);
        if (listed && owner->rmdup) continue;
        r->toBam(record);
        if (listed) record->core.flag |= BAM_FDUP;
        writeBam(record);
    }
}

// Reads without coordinates; the collector engine handles its own.
void Razed::Engine::exec_no_coor()
{
    if (owner->collector) {
        children->exec_no_coor();
        return;
    }
    static Timer* fetchTimer = Timer::get("fetch");
    static Timer* writeTimer = Timer::get("write");
    std::list<Read*> list;
    {
        Timer::Stage stage(fetchTimer);
        ctx->readCache->fetchAll(0, list);
    }
    Timer::Stage stage(writeTimer);
    for (const Read* r : list) {
        if (owner->function == kNameList) {
            // A listed unplaced read is flagged like any listed read (and
            // left out with rmdup), never silently dropped.
            const bool listed = ListedNames::listed(nameFilter.get(), r);
            if (listed && owner->rmdup) continue;
            r->toBam(record);
            if (listed) record->core.flag |= BAM_FDUP;
            writeBam(record);
            continue;
        }
        // The counters are empty when the header has no read groups, and then nothing is counted.
        if (!counters.empty()) {
            DupCounters& c = counters[size_t(libraryOf(r))];
            if (r->flag & BAM_FQCFAIL)
                c[kQcfail] += 1;
            else
                c[kUnmapped] += 1;
        }
        // A name-output run writes no reads.
        if (!owner->dupNameOutput.empty()) continue;
        r->toBam(record);
        writeBam(record);
    }
}

std::unique_ptr<Algo::Result> Razed::Engine::result()
{
    auto r = std::make_unique<Razed::Result>();
    r->childResults = children->results();
    r->counters = counters;
    r->histograms = histograms;
    // The mate counts are reset after copying, so each result carries only the lookups since the
    // previous one, and output() sums them for finish().
    r->mateLookups = mateInfo.lookups;
    r->mateHits = mateInfo.hits;
    mateInfo.lookups = mateInfo.hits = 0;
    // Hands the piece's name part file to output(), which appends and removes it.
    if (dupNames) r->dupNameFile = dupNames.finish();
    return r;
}
