/*
 * Implements a ReadWriter that cuts reads at junctions, optionally clips overhangs against the
 * reference, optionally reassigns one mapping quality, and writes the resulting pieces in record
 * order. Each engine widens its piece by readbehind and readahead. For each step, exec fetches the
 * reference and reads around a calculation range that trails the step by readahead. splitReads
 * turns those reads into pieces, and calcStep writes the pieces that start in the range. Per-step
 * counts of pieces and junctions travel in each result, output sums them, and finish prints their
 * maxima and may save them as binned histograms.
 */
#include "algo/rewrite/rna_split_reads_at_junction.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>

#include "algo/frame/option_set.h"
#include "base/error.h"
#include "base/output_file.h"
#include "base/parse.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"

namespace {

// Clamps to [0, INT32_MAX]: -5 gives 0 and 3000000000 gives 2147483647.
inline int32_t notBelowZero(int64_t v) { return v < 0 ? 0 : int32_t(std::min<int64_t>(v, INT32_MAX)); }

// One is made per step; its destructor frees the record even when calcStep rethrows.
struct Scratch {
    Scratch() : rec(bam1_init()) {}
    ~Scratch() { bam1_destroy(rec); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    bam1_t* rec;
};

// BAM record order of the pieces of one step: reference (unsigned),
// position, then strand, name, flag, mapping quality and mate fields.
bool recordLess(const std::pair<Read*, int>& a, const std::pair<Read*, int>& b)
{
    const Read& x = *a.first;
    const Read& y = *b.first;
    // Comparing tid as unsigned puts tid -1 after every contig.
    if (x.tid != y.tid) return uint32_t(x.tid) < uint32_t(y.tid);
    if (x.pos != y.pos) return x.pos < y.pos;
    return x.compare(y) < 0;
}

} // namespace

static TemplateAlgoBuilder<RNASplitReadsAtJunction> rnaSplitBuilder("RNASplitReadsAtJunction",
                                                                    "RNASplitReadsAtJunction");

const AlgoSpec& RNASplitReadsAtJunction::spec()
{
    using R = RNASplitReadsAtJunction;
    static const OptionSpec rows[] = {
        compressionRow(),
        formatRow(),
        cramOptionsRow(),
        optInt("readahead", nullptr, ALGO_FIELD(R, readahead), 0),
        optInt("readbehind", nullptr, ALGO_FIELD(R, readbehind), 0),
        optText("splices_hist", nullptr, ALGO_FIELD(R, splicesHist)).writes(),
        optText("reads_hist", nullptr, ALGO_FIELD(R, readsHist)).writes(),
        optCustom("reassign_mapq", 1, "Set mapq mapping as mapq_from:mapq_to",
                  [](void* o, const char* v) {
                      R& r = algoOwner<R>(o);
                      const char* colon = std::strchr(v, ':');
                      int32_t from = 0, to = 0;
                      // A missing colon, or a part that parseInt reports as EINVAL, gives the
                      // format message. Other parse errors and values outside 0..255 give the
                      // range message; the unsigned cast makes -1 out of range too. "255:60" sets
                      // from 255 and to 60.
                      const int rcFrom = colon != nullptr ? parseInt(std::string(v, colon).c_str(), from) : EINVAL;
                      const int rcTo = colon != nullptr ? parseInt(colon + 1, to) : EINVAL;
                      if (rcFrom == EINVAL || rcTo == EINVAL)
                          throw InvalidArgument(
                              named_error(r.name, "invalid reassign_mapq value, \"from:to\" expected"));
                      if (rcFrom != 0 || rcTo != 0 || unsigned(from) > 255 || unsigned(to) > 255)
                          throw InvalidArgument(named_error(r.name, "invalid mapq values, [0,255] expected"));
                      r.reassignFrom = from;
                      r.reassignTo = to;
                  }),
        optFlag("ignore_overhang", "Do not fix overhanging sections of the reads", ALGO_FIELD(R, ignoreOverhang), 1),
        optInt("overhang_max_bases", "Maximum bases in overhang, no clip if > (default: 40)",
               ALGO_FIELD(R, overhangMaxBases), 0),
        optInt("overhang_max_mismatches", "Maximum mismatches in overhang, clip if > (default: 1)",
               ALGO_FIELD(R, overhangMaxMismatches), 0),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{.options = rows,
                            .modes = 7,
                            .unknownOption = "invalid option ?",
                            .needs = INPUT_READS | INPUT_REFERENCE,
                            .synopsis = "--reassign_mapq 255:60 [algo_options] \\\n         output.bam",
                            .readme = "RNASplitReadsAtJunction"};
    return s;
}

RNASplitReadsAtJunction::RNASplitReadsAtJunction(const AlgoContext& context, int argc, char** argv)
    : ReadWriterAlgo(context, argc > 0 ? argv[0] : "")
{
    commandLine = makeCommandLine(context.commandLine, argc, argv);
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    if (cl.help) return;
    outputPath = cl.output;
}

std::unique_ptr<Algo::Engine> RNASplitReadsAtJunction::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

void RNASplitReadsAtJunction::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    if (auto* r = dynamic_cast<Result*>(result.get())) {
        // Keys are a per-step count and values the number of steps with it, so summing keeps
        // histograms from all pieces.
        for (const auto& [k, n] : r->readsPerStep) readsPerStep[k] += n;
        for (const auto& [k, n] : r->splicesPerStep) splicesPerStep[k] += n;
    }
    ReadWriterAlgo::output(piece, std::move(result));
}

int32_t RNASplitReadsAtJunction::histogramWidth(int32_t maxKey)
{
    // Example: maxKey 95 gives (95+10)/20 = 5, leading digit 5, width 5; maxKey 1000 gives "50", 5
    // times 10, width 50; maxKey 5 gives "0", width 0, raised to 1.
    const std::string t = std::to_string((int64_t(maxKey) + 10) / 20);
    static const int kLead[10] = {0, 1, 2, 5, 5, 5, 10, 10, 10, 10};
    int64_t width = kLead[t[0] - '0'];
    for (size_t i = 1; i < t.size(); ++i) width *= 10;
    // Below 10 the rule gives no width at all: one key per bin then.
    return int32_t(std::max<int64_t>(width, 1));
}

void RNASplitReadsAtJunction::writeHistogram(const std::map<int32_t, int32_t>& hist, FILE* out)
{
    if (hist.empty()) return;
    const int32_t maxKey = std::max(hist.rbegin()->first, 0);
    const int32_t width = histogramWidth(maxKey);
    // Bins run from 0 to maxKey/width, and empty bins are printed too; with width 5, key 12 lands
    // in bin 2, printed as "10 n". Negative keys are dropped.
    std::vector<int64_t> bins(size_t(maxKey / width) + 1, 0);
    for (const auto& [k, n] : hist)
        if (k >= 0) bins[size_t(k / width)] += n;
    for (size_t i = 0; i < bins.size(); ++i) std::fprintf(out, "%zu %lld\n", i * size_t(width), (long long)bins[i]);
}

void RNASplitReadsAtJunction::saveHistogram(const std::string& path, const std::map<int32_t, int32_t>& hist) const
{
    FILE* f = openOutputFile(path);
    if (f == nullptr) throw RuntimeError(named_error(name, "cannot open file %s", path.c_str()));
    writeHistogram(hist, f);
    // errno is captured before closing can change it; the message uses the write error when the
    // stream failed and the close error otherwise.
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    if (closeOutputFile(f) != 0 || failed)
        throw RuntimeError(
            named_error(name, "Failed to close file %s: %s", path.c_str(), std::strerror(failed ? err : errno)));
}

void RNASplitReadsAtJunction::finish()
{
    // The base finish runs first, so the read output is complete before histograms are printed or
    // saved.
    ReadWriterAlgo::finish();
    // These maxima are the largest per-step counts seen, not numbers of steps.
    std::fprintf(stderr, "max reads per step %d\n", readsPerStep.empty() ? 0 : readsPerStep.rbegin()->first);
    std::fprintf(stderr, "max splices per step %d\n", splicesPerStep.empty() ? 0 : splicesPerStep.rbegin()->first);
    if (!readsHist.empty()) saveHistogram(readsHist, readsPerStep);
    if (!splicesHist.empty()) saveHistogram(splicesHist, splicesPerStep);
}

// ---------------------------------------------------------------------------
// The engine

RNASplitReadsAtJunction::Engine::Engine(const AlgoContext& context, RNASplitReadsAtJunction* a)
    : ReadWriterAlgo::Engine(context, a), rna(a)
{}

ReadWindow RNASplitReadsAtJunction::Engine::prepare()
{
    (void)ReadWriterAlgo::Engine::prepare();
    // The counts are per piece, since result swaps them into the piece's result.
    readsPerStep.clear();
    splicesPerStep.clear();
    // The base window is replaced by the piece widened on each side: piece [1000,2000) with
    // readbehind 100 and readahead 50 reads [900,2050).
    return {uint32_t(notBelowZero(int64_t(ctx->piece.start) - rna->readbehind)),
            uint32_t(std::min<int64_t>(int64_t(ctx->piece.end) + rna->readahead, UINT32_MAX))};
}

Locus RNASplitReadsAtJunction::Engine::exec(Locus b, Locus c)
{
    static Timer* fetchRefTimer = Timer::get("fetch_ref");
    static Timer* fetchTimer = Timer::get("fetch");
    static Timer* calcTimer = Timer::get("calc");
    const int64_t ahead = rna->readahead;
    // The calculation range trails the step by readahead, except that the piece's last step runs
    // to its end. With a piece at 0, ahead 100, step [0,1000) calculates [0,900) and step
    // [1000,2000) calculates [900,1900).
    const int32_t calcStart = std::max<int32_t>(int32_t(ctx->piece.start), notBelowZero(int64_t(b) - ahead));
    const int32_t calcEnd = c == ctx->piece.end ? int32_t(c) : notBelowZero(int64_t(c) - ahead);
    const int32_t fetchStart = notBelowZero(calcStart - ahead);
    {
        Timer::Stage stage(fetchRefTimer);
        refStart = notBelowZero(fetchStart - ahead);
        // The reference reaches one readahead beyond the read fetch on each side: for calc
        // [900,1900) reads come from [800,2000) and reference from [700,2100).
        const int64_t wantEnd = std::min<int64_t>(int64_t(calcEnd) + 2 * ahead, INT32_MAX);
        refBases.resize(size_t(std::max<int64_t>(wantEnd - refStart, 1)));
        const int got =
            ctx->reference->fetch(ctx->piece.contig, uint32_t(refStart), uint32_t(wantEnd), refBases.data());
        // Without the reference of the step its reads cannot be judged; leaving
        // them out would lose them silently.
        if (got < 1)
            throw RuntimeError(named_error(rna->name, "Failed to fetch the reference of %s:%d-%lld", ctx->piece.contig,
                                           refStart + 1, (long long)wantEnd));
        // refEnd follows the bases actually fetched, which can fall short of wantEnd at a contig's
        // end.
        refEnd = refStart + got;
        for (int i = 0; i < got; ++i) refBases[size_t(i)] = char(std::toupper((unsigned char)refBases[size_t(i)]));
    }
    std::list<Read*> reads;
    {
        Timer::Stage stage(fetchTimer);
        ctx->readCache->fetch(uint32_t(fetchStart), uint32_t(std::min<int64_t>(int64_t(calcEnd) + ahead, UINT32_MAX)),
                              rna->excludeMask, reads);
    }
    Timer::Stage stage(calcTimer);
    calcStep(calcStart, calcEnd, reads);
    // Where the base engine returns the step's end, this returns c less readbehind, not below
    // zero.
    return uint32_t(notBelowZero(int64_t(c) - rna->readbehind));
}

void RNASplitReadsAtJunction::Engine::calcStep(int calcStart, int calcEnd, std::list<Read*>& reads)
{
    static Timer* splitTimer = Timer::get("splitReads");
    static Timer* writeTimer = Timer::get("write");
    // The first step of an interval also writes the pieces that begin in the
    // gap before it and reach into it.
    const int64_t lowerBound = stepLowerBound(ctx->piece, uint32_t(calcStart));
    std::vector<std::pair<Read*, int>> out;
    {
        Timer::Stage stage(splitTimer);
        splitReads(calcStart, calcEnd, reads, out);
    }
    Timer::Stage stage(writeTimer);
    Scratch scratch;
    std::exception_ptr failure;
    for (auto& [read, owned] : out) {
        // A piece is written only by the step whose range it starts in, at or after lowerBound.
        // Once a write fails nothing more is written, but the loop goes on so every owned piece is
        // still deleted before the error is rethrown.
        if (!failure && read->pos >= 0 && read->pos >= lowerBound && read->pos < calcEnd &&
            int64_t(read->end) >= calcStart) {
            read->toBam(scratch.rec);
            // Only mapped reads are reassigned, and the change is made on the encoded record, not
            // on the Read.
            if (rna->reassignFrom >= 0 && (read->flag & BAM_FUNMAP) == 0 && scratch.rec->core.mapq == rna->reassignFrom)
                scratch.rec->core.mapq = uint8_t(rna->reassignTo);
            if (writeRead(scratch.rec) < 0) {
                try {
                    throw RuntimeError(named_error(rna->name, "Failed to write to %s: %s", writer->path.c_str(),
                                                   writer->statusText()));
                } catch (...) {
                    failure = std::current_exception();
                }
            }
        }
        if (owned) delete read;
    }
    if (failure) std::rethrow_exception(failure);
}

void RNASplitReadsAtJunction::Engine::splitReads(int calcStart, int calcEnd, std::list<Read*>& reads,
                                                 std::vector<std::pair<Read*, int>>& out)
{
    const int64_t ahead = rna->readahead;
    // The fixer is reset with this step's reference buffer; with ignore_overhang it is not passed
    // to splitAtJunctions.
    fixer.reset(rna->overhangMaxBases, rna->overhangMaxMismatches, refBases.data(), refStart, refEnd);
    std::deque<SplitPiece> local;
    const int winStart = notBelowZero(calcStart - ahead);
    const int winEnd = int(std::min<int64_t>(int64_t(calcEnd) + ahead, INT32_MAX));
    OverhangFixer* f = rna->ignoreOverhang ? nullptr : &fixer;
    for (Read* read : reads) splitAtJunctions(read, local, winStart, winEnd, f);
    // Each step adds one to the bin keyed by the fixer's piece count and to the bin keyed by its
    // junction count after all reads are split.
    readsPerStep[int32_t(fixer.pieces().size())] += 1;
    splicesPerStep[int32_t(fixer.junctionCount())] += 1;
    if (f != nullptr) {
        for (SplitPiece& p : fixer.pieces()) local.push_back(p);
        // Clearing the fixer's pieces keeps them from being taken again in a later step.
        fixer.pieces().clear();
    }
    for (SplitPiece& p : local) {
        p.applyClip();
        Read* r = p.read;
        if (r == nullptr) continue;
        // A read whose end equals pos counts as one base long: pos 500 with end 500 gives 501, so
        // it still overlaps calcStart 500.
        const int64_t end = int64_t(r->end) == r->pos ? int64_t(r->pos) + 1 : int64_t(r->end);
        // A piece cut down to clips, skips or insertions alone is no valid
        // record: it is dropped (reads taken as they are always pass).
        const bool valid = !p.owned || alignsBases(*r);
        // Pieces outside the range or invalid are deleted if owned; reads taken as they are stay
        // with the cache.
        if (valid && calcStart < end && r->pos < calcEnd)
            out.emplace_back(r, p.owned);
        else if (p.owned)
            delete r;
    }
    // A stable sort keeps pieces that compare equal in the order they were produced.
    std::stable_sort(out.begin(), out.end(), recordLess);
}

std::unique_ptr<Algo::Result> RNASplitReadsAtJunction::Engine::result()
{
    isOpen = false;
    if (writer->doneBam() < 0)
        throw RuntimeError(
            named_error(rna->name, "Failed to write to %s: %s", writer->path.c_str(), writer->statusText()));
    auto r = std::make_unique<RNASplitReadsAtJunction::Result>();
    r->file = partPath;
    r->data = writer->data;
    writer->data = nullptr;
    // The swaps leave the engine's maps empty and move the counts to output.
    r->readsPerStep.swap(readsPerStep);
    r->splicesPerStep.swap(splicesPerStep);
    return r;
}
