/*
 * Runs the Realigner algorithm. The algorithm object parses its options, loads the interval list
 * and known-site VCFs and notes the read groups' platforms, and each engine works through one
 * piece at a time. prepare widens the piece by maxIsizeForMatefix plus 500 bases and resets the
 * mate fixer. Each exec call marks targets up to the step's end, fetches reads from the last read
 * handed over, and hands over the reads ending before each target's event before realigning that
 * target. It keeps the last target open while reads reaching it remain unfetched. Both realigned
 * and untouched reads reach the mate fixer, and exec returns where the window now starts.
 */
#include "algo/realign/realigner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/frame/option_set.h"
#include "algo/realign/aligned_read.h"
#include "base/crash.h"
#include "base/env.h"
#include "base/error.h"
#include "base/parse.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/interval/interval.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

bool is454(const char* platform)
{
    // The platform names 454, LS454 and IONTORRENT count as 454-style; a missing platform does
    // not.
    return platform != nullptr && (std::strcmp(platform, "454") == 0 || std::strcmp(platform, "LS454") == 0 ||
                                   std::strcmp(platform, "IONTORRENT") == 0);
}

// Where the open target holds reads back: its event start when it has one.
int64_t targetKey(const RealignTarget& t)
{
    // Reads ending at or before this key are handed over before the target is realigned; a target
    // with start 90 and event start 100 gives key 100.
    return t.eventStart >= 0 ? std::max<int64_t>(t.start, t.eventStart) : int64_t(t.start);
}

bool realignable(const RealignTarget& t)
{
    // Only a target whose event stop is not before its start, and which spans fewer than 500
    // bases, holds reads back while open; exec repeats this test when it computes the next start.
    return t.eventStart >= 0 && t.eventStart <= t.eventStop && t.eventStop - t.eventStart < 500;
}

} // namespace

static TemplateAlgoBuilder<Realigner> realignerBuilder("Realigner", "Realigner");

uint32_t Realigner::debugLevel = 0;

const AlgoSpec& Realigner::spec()
{
    static const OptionSpec rows[] = {
        optCustom("known_sites", 1, "VCF file of known indel",
                  [](void* o, const char* v) {
                      // Each known-sites VCF is checked against the reference while options are
                      // parsed, so an incompatible file fails before any VCFCache is opened.
                      Realigner& r = algoOwner<Realigner>(o);
                      if (!checkVcfContigs(r.ctx->reference, v, true))
                          throw InvalidArgument(
                              named_error(r.name, "Contigs in vcf %s are not compatible with reference", v));
                      r.knownSitesPaths.push_back(v);
                  })
            .letter('k')
            .reads(),
        optInt("chunk_size", nullptr, ALGO_FIELD(Realigner, chunkSize)),
        compressionRow(),
        formatRow(),
        cramOptionsRow(),
        optPath("interval_list", "Interval list to create realign targets", ALGO_FIELD(Realigner, intervalPath)),
        optInt("max_isize_for_matefix", nullptr, ALGO_FIELD(Realigner, maxIsizeForMatefix), 0, 100000000),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{.options = rows,
                            .modes = 3,
                            .needs = INPUT_READS | INPUT_REFERENCE,
                            .synopsis = "[algo_options] output.bam",
                            .readme = "Realigner"};
    return s;
}

Realigner::Realigner(const AlgoContext& context, int argc, char** argv)
    : ReadWriterAlgo(context, argc > 0 ? argv[0] : "")
{
    commandLine = makeCommandLine(context.commandLine, argc, argv);
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    // When help is asked for, no output, interval list or known site is set up.
    if (cl.help) return;
    outputPath = cl.output;

    if (!intervalPath.empty()) {
        std::vector<Contig> table;
        std::map<std::string, int> positions;
        context.reference->getContigs(table, positions);
        intervalList = std::make_unique<IntervalList>();
        // The contig name map is local, so the list gets it only for the load and has it cleared
        // before the map goes out of scope.
        intervalList->setKnownContigs(&positions);
        const bool loaded = intervalList->load(intervalPath.c_str());
        intervalList->setKnownContigs(nullptr);
        if (!loaded)
            throw RuntimeError(named_error(name, "Failed to load interval list %s: %s", intervalPath.c_str(),
                                           intervalList->error.c_str()));
        // Merged intervals are checked against the reference's contigs. A result below 1 fails the
        // run, adding the list's error text when there is one. Otherwise the regions are grouped
        // by contig for the engines to look up.
        intervalList->merge();
        if (intervalList->checkContigs(table) < 1)
            throw RuntimeError(named_error(name, "the contigs in target list don't match the reference%s%s",
                                           intervalList->error.empty() ? "" : ": ", intervalList->error.c_str()));
        hasIntervalList = true;
        intervalList->getRegions(targetIntervals);
    }
    for (const std::string& path : knownSitesPaths) knownSites.emplace_back(new VCFCache(path));

    // A DBGLEVEL setting is read as a whole number up to INT32_MAX; without one, a run restricted
    // to intervals is refused.
    if (envSetting("DBGLEVEL", "dbglevel") != nullptr) {
        debugLevel = uint32_t(envWhole("DBGLEVEL", "dbglevel", 0, INT32_MAX, debugLevel));
    } else if (context.intervals != nullptr) {
        throw InvalidArgument(named_error(name, "interval is not supported"));
    }

    // allReadGroups454 starts true and drops at the first group that is not 454-style, so a header
    // without read groups counts as all 454; anyReadGroup454 is set by any 454-style group.
    allReadGroups454 = true;
    for (const ReadGroup& rg : context.readCache->header->readGroups) {
        if (is454(rg.platform))
            anyReadGroup454 = true;
        else
            allReadGroups454 = false;
    }
}

Realigner::~Realigner() = default;

std::unique_ptr<Algo::Engine> Realigner::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

// ---------------------------------------------------------------------------
// The engine

Realigner::Engine::Engine(const AlgoContext& context, Realigner* a)
    : ReadWriterAlgo::Engine(context, a), realigner(a),
      mateFixer(&context, writer.get(), a->maxIsizeForMatefix, 200, 150000), chunkSize(a->chunkSize),
      allReadGroups454(a->allReadGroups454), anyReadGroup454(a->anyReadGroup454),
      maxIsizeForMatefix(a->maxIsizeForMatefix), hasIntervalList(a->hasIntervalList),
      targetIntervals(&a->targetIntervals)
{
    // Each engine copy-constructs its own VCFCache for each known site, so setContig and advance
    // work on that engine's copy.
    for (const auto& k : a->knownSites) knownSites.emplace_back(new VCFCache(*k));
}

Realigner::Engine::~Engine() = default;

ReadWindow Realigner::Engine::prepare()
{
    (void)ReadWriterAlgo::Engine::prepare();
    // The window reaches maxIsizeForMatefix plus 500 bases past the piece on each side. Piece
    // [10000, 20000) with maxIsizeForMatefix 0 gives [9500, 20500). On a contig 20200 bases long
    // the end is cut to 20200, and it never ends before the piece does.
    const int64_t margin = int64_t(maxIsizeForMatefix) + 500;
    const Piece& piece = ctx->piece;
    const int64_t contigEnd = ctx->contig != nullptr ? int64_t(ctx->contig->length) : int64_t(UINT32_MAX);
    window.start = piece.start < margin ? 0 : uint32_t(piece.start - margin);
    window.end = uint32_t(std::min<int64_t>(std::min<int64_t>(int64_t(piece.end) + margin, contigEnd), UINT32_MAX));
    if (window.end < piece.end) window.end = piece.end;
    // Targets are marked from the window start, and no read has been handed over yet in this
    // piece.
    targetsMadeUpTo = window.start;
    lastEmitted = nullptr;
    targets.clear();
    for (auto& k : knownSites) k->setContig(piece.contig);
    // Mate-fixer tracing follows the kDbgMateFix bit, and the mate fixer starts each piece empty
    // at the widened start.
    mateFixer.debugFile = (debugLevel & kDbgMateFix) != 0 ? stderr : nullptr;
    mateFixer.reset(int(window.start));
    // The interval cursor restarts for each piece. contigIntervals stays null when the list has
    // nothing on this contig, and createTargets then marks nothing.
    intervalCursor = 0;
    contigIntervals = nullptr;
    if (hasIntervalList) {
        auto it = targetIntervals->find(piece.contig);
        if (it != targetIntervals->end()) contigIntervals = &it->second;
    }
    return window;
}

void Realigner::Engine::handOver(Read* read, bool canFlush)
{
    MateFixRead* e;
    // A read with a cached record is lent to the mate fixer without conversion; any other read is
    // converted into a record that the entry owns.
    if (const bam1_t* rec = readRecord(read)) {
        e = new MateFixRead(const_cast<bam1_t*>(rec), false, false);
    } else {
        bam1_t* own = bam1_init();
        read->toBam(own);
        e = new MateFixRead(own, true, false);
    }
    if ((debugLevel & kDbgEmit) != 0) {
        std::fputs("emit ", stderr);
        printBamRecord(stderr, e->record);
        std::fputc('\n', stderr);
    }
    mateFixer.addRead(e, canFlush);
}

std::list<Read*>::iterator Realigner::Engine::skipEmitted(std::list<Read*>& reads)
{
    // The list is fetched from the last handed-over read's position, so that read must be in it.
    // Everything before it is dropped, it stays at the front, and the iterator after it is
    // returned. With nothing handed over yet in this piece, the whole list is new.
    auto it = reads.begin();
    if (lastEmitted == nullptr) return it;
    while (it != reads.end() && *it != lastEmitted) ++it;
    // The last read handed over always stays in the window; losing it would
    // lose every read after it.
    if (it == reads.end())
        throw RuntimeError(named_error(realigner->name, "lost track of read %s at %s:%d", lastEmitted->name,
                                       ctx->piece.contig, lastEmitted->pos + 1));
    reads.erase(reads.begin(), it);
    return ++it;
}

void Realigner::Engine::emitReads(uint64_t bound, std::list<Read*>& reads)
{
    auto it = skipEmitted(reads);
    while (it != reads.end()) {
        Read* r = *it;
        // A read with no reference length is taken to end one base past its start.
        const int64_t end = int64_t(r->end) == r->pos ? int64_t(r->pos) + 1 : int64_t(r->end);
        // Reads go out in list order and stop at the first whose end passes bound, so a later read
        // that ends earlier still waits.
        if (uint64_t(std::max<int64_t>(end, 0)) > bound) break;
        // The list's front is always the previous lastEmitted, so popping it leaves r at the front
        // with the next read right behind it, which is the layout skipEmitted relies on.
        if (lastEmitted != nullptr) reads.pop_front();
        lastEmitted = r;
        it = std::next(reads.begin());
        handOver(r, true);
    }
}

void Realigner::Engine::outputCleanedReads(std::vector<Read*>& toClean, std::vector<Read*>& notToClean,
                                           std::unordered_map<Read*, std::unique_ptr<AlignedRead>>& cleaned)
{
    static Timer* timer = Timer::get("outputCleanedReads");
    Timer::Stage stage(timer);
    if ((debugLevel & kDbgClean) != 0) {
        std::fputs("readsNotToClean:\n", stderr);
        for (Read* r : notToClean) {
            if (const bam1_t* rec = readRecord(r)) printBamRecord(stderr, rec);
            std::fputc('\n', stderr);
        }
        std::fputs("readsToClean:\n", stderr);
        for (Read* r : toClean) {
            auto c = cleaned.find(r);
            if (c != cleaned.end())
                printBamRecord(stderr, c->second->toBam(false));
            else if (const bam1_t* rec = readRecord(r))
                printBamRecord(stderr, rec);
            std::fputc('\n', stderr);
        }
        std::fputs("-----\n", stderr);
    }
    // unique_ptr holds each entry until it is handed over, so an exception before then frees it.
    std::vector<std::unique_ptr<MateFixRead>> entries;
    entries.reserve(toClean.size() + notToClean.size());
    auto add = [&](Read* r) {
        auto c = cleaned.find(r);
        if (c != cleaned.end()) {
            // A realigned read gets a new record it owns, marked modified, and keeps its position
            // from before realignment in inputPos.
            entries.push_back(std::make_unique<MateFixRead>(c->second->toBam(true), true, true));
            entries.back()->inputPos = int32_t(r->pos);
        } else if (const bam1_t* rec = readRecord(r)) {
            entries.push_back(std::make_unique<MateFixRead>(const_cast<bam1_t*>(rec), false, false));
        } else {
            bam1_t* own = bam1_init();
            r->toBam(own);
            entries.push_back(std::make_unique<MateFixRead>(own, true, false));
        }
    };
    // Untouched reads are added before cleaned ones and the sort is stable, so among entries
    // MateFixReadLess ranks equal the untouched read stays first.
    for (Read* r : notToClean) add(r);
    for (Read* r : toClean) add(r);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return MateFixReadLess()(a.get(), b.get()); });
    for (auto& e : entries) {
        if ((debugLevel & kDbgEmit) != 0) {
            std::fputs("emit ", stderr);
            printBamRecord(stderr, e->record);
            std::fputc('\n', stderr);
        }
        // The mate fixer owns the entry from here on.
        mateFixer.addRead(e.release(), false);
    }
}

Locus Realigner::Engine::exec(Locus s, Locus stepEnd)
{
    static Timer* vcfTimer = Timer::get("vcfadvance");
    static Timer* targetTimer = Timer::get("execCreateTarget");
    static Timer* fetchTimer = Timer::get("readfetch");
    static Timer* alignTimer = Timer::get("execTargetAlign");
    // On the piece's last step, targets and reads reach to the window's end, covering the margin
    // past the piece.
    const bool last = stepEnd >= ctx->piece.end;
    const Locus e = last ? window.end : stepEnd;
    {
        Timer::Stage stage(vcfTimer);
        for (auto& k : knownSites) k->advance(window.start, e);
    }
    {
        Timer::Stage stage(targetTimer);
        // Marking resumes where the previous step stopped; createTargets returns at once when e is
        // not beyond targetsMadeUpTo.
        createTargets(targetsMadeUpTo, e);
        targetsMadeUpTo = std::max(targetsMadeUpTo, e);
    }
    Locus fetchStart = window.start;
    // Fetching restarts at the last handed-over read's position, so that read is fetched again and
    // skipEmitted can find it.
    if (lastEmitted != nullptr) fetchStart = std::max<Locus>(window.start, Locus(std::max(lastEmitted->pos, 0)));
    if ((debugLevel & kDbgStep) != 0) std::fprintf(stderr, "s = %d e = %d s_ = %d \n", int(s), int(e), int(fetchStart));
    std::list<Read*> reads;
    size_t fetched = 0;
    {
        Timer::Stage stage(fetchTimer);
        ctx->readCache->fetch(fetchStart, e, realigner->excludeMask, reads);
        fetched = reads.size();
    }
    {
        Timer::Stage stage(alignTimer);
        // With no targets, every read ending by e is handed over.
        if (targets.empty()) {
            emitReads(e, reads);
        } else {
            RealignTarget t = targets.back();
            targets.pop_back();
            // Each earlier target is realigned in order, after the reads ending by its key have
            // been handed over.
            for (const RealignTarget& p : targets) {
                emitReads(uint64_t(targetKey(p)), reads);
                realignTarget(p, reads);
            }
            targets.clear();
            emitReads(uint64_t(targetKey(t)), reads);
            // The last target is realigned now on the last step, when it has no farestPos, or when
            // e has reached its farestPos so every read reaching it has been fetched. Otherwise it
            // stays in targets for the next step.
            if (last || t.farestPos <= 0 || int64_t(e) >= t.farestPos) {
                realignTarget(t, reads);
                emitReads(e, reads);
            } else {
                const bool holds = realignable(t);
                targets.push_back(std::move(t));
                // An open target that is not realignable holds nothing back, so reads ending by e
                // still go out.
                if (!holds) emitReads(e, reads);
            }
        }
        // On the last step every remaining read goes out, and the mate fixer writes all it has
        // buffered.
        if (last) {
            emitReads(UINT64_MAX, reads);
            mateFixer.flushAtShardEnd();
        }
    }
    // The next start is the open target's key when that target is realignable. It is then brought
    // down to the last handed-over read and the mate fixer's lastMateFixLoc, but never below the
    // current start. With e 30000, key 29800, last read at 29750, lastMateFixLoc 29000 and start
    // 28000, the result is 29000.
    int64_t n = e;
    if (!targets.empty()) {
        const RealignTarget& t = targets.back();
        if (t.eventStart >= 0) {
            const int64_t k = std::max<int64_t>(t.start, t.eventStart);
            if (k > 0 && t.eventStart <= t.eventStop && t.eventStop - t.eventStart <= 499) n = k;
        }
    }
    if (lastEmitted != nullptr) n = std::max<int64_t>(std::min<int64_t>(n, lastEmitted->pos), window.start);
    n = std::max<int64_t>(std::min<int64_t>(n, mateFixer.lastMateFixLoc), window.start);
    if ((debugLevel & kDbgExec) != 0) {
        std::fprintf(stderr,
                     "after exec %d, last_output_readpos=%d, lastMateFixLoc=%d, newstart=%d read_cnt=%lu curr_mem=%d "
                     "peak_mem=%d ",
                     int(s), lastEmitted != nullptr ? lastEmitted->pos : -1, int(mateFixer.lastMateFixLoc), int(n),
                     (unsigned long)fetched, int(currentRss() >> 20), int(peakRss() >> 20));
        if (!targets.empty())
            std::fprintf(stderr, "remaining ev : %d-%d\n", targets.back().eventStart + 1, targets.back().farestPos + 1);
        else
            std::fputc('\n', stderr);
    }
    window.start = uint32_t(n);
    return window.start;
}
