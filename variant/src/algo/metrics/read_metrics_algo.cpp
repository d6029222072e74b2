/*
 * Runs a list of read metrics over the reads of each genomic step and writes their tables to one
 * text file. The algo parses the command line, opens the output with a header line, and builds one
 * metric per factory. Each engine builds its own accumulators from the same factories in
 * prepare(), feeds every read that starts in its step to all of them, and hands them over in
 * result(). output() merges these, by position, into the algo's metrics; finish() finalizes each
 * metric, writes its titled tables and closes the file. The metrics namespace holds the shared
 * formatting and file helpers, each failure raised as a RuntimeError naming the algo.
 */
#include "algo/metrics/read_metrics_algo.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <list>
#include <memory>
#include <typeinfo>

#include "base/error.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_clip.h"
#include "base/output_file.h"
#include "base/output_folder.h"
#include "base/text_util.h"

// ---------------------------------------------------------------------------
// Common command line

namespace metrics {

// Tries a 256-byte stack buffer first. If the text is longer, vsnprintf has returned the needed
// length, and a second pass writes into a string of exactly that size plus the NUL; ap is
// restarted because the first pass consumed it. For 300 characters, big is sized 301 and then
// resized to 300. A negative return gives an empty string.
std::string format(const char* fmt, ...)
{
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(&big[0], big.size(), fmt, ap);
    va_end(ap);
    big.resize(n);
    return big;
}

// With quoteEmpty, an empty argument is shown as '' so it stays visible in the header; every other
// argument goes through hideCredentials.
std::string headerLine(const AlgoContext& ctx, int argc, char** argv, bool quoteEmpty)
{
    return "#RavelithCommandLine: " +
           Algo::algoCommandLine(hideCredentials(ctx.commandLine), argc, argv, [&](int, const char* arg) {
               return arg[0] == '\0' && quoteEmpty ? std::string("''") : hideCredentials(arg);
           });
}

// errno is read right after the failed open, before any other call can change it.
FILE* openOutput(const std::string& name, const std::string& path)
{
    FILE* f = openOutputFile(path);
    if (f == nullptr)
        throw RuntimeError(
            named_error(name, "Failed to open file %s: %s", path.c_str(), outputOpenFailure(path, errno).c_str()));
    return f;
}

// A null out writes nothing. A short write throws.
void writeText(FILE* out, const std::string& name, const std::string& path, const std::string& text)
{
    if (out == nullptr) return;
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size())
        throw RuntimeError(named_error(name, "Failed to write to file %s: %s", path.c_str(), std::strerror(errno)));
}

// out is nulled first, so neither a throw here nor the algo's destructor closes the file a second
// time. On a flush or stream error the file is discarded instead of closed, and an errno of 0 is
// reported as EIO.
void closeOutput(FILE*& out, const std::string& name, const std::string& path)
{
    if (out == nullptr) return;
    FILE* f = out;
    out = nullptr;
    int err = 0;
    if (std::fflush(f) != 0 || std::ferror(f)) err = errno != 0 ? errno : EIO;
    if (err != 0)
        discardOutputFile(f);
    else if (closeOutputFile(f) != 0)
        err = errno != 0 ? errno : EIO;
    if (err != 0)
        throw RuntimeError(named_error(name, "Failed to close file %s: %s", path.c_str(), std::strerror(err)));
}

} // namespace metrics

// ---------------------------------------------------------------------------
// The algo

ReadMetricsAlgo::ReadMetricsAlgo(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv) {}

// Reached with an open file only when finish() did not close it, since closeOutput nulls out.
ReadMetricsAlgo::~ReadMetricsAlgo()
{
    if (out != nullptr) std::fclose(out);
}

// Returns false on help, so constructors skip opening output and building metrics.
bool ReadMetricsAlgo::parseArguments(const AlgoSpec& spec, int argc, char** argv, bool quoteEmpty)
{
    // Parsing moves the positionals behind the options: the header keeps
    // the order the user typed.
    headerLine = metrics::headerLine(*ctx, argc, argv, quoteEmpty);
    const CommandLine cl = parseCommandLine(spec, argc, argv);
    if (cl.help) return false;
    outputPath = cl.output;
    return true;
}

// The header is the file's first line, written before any table.
void ReadMetricsAlgo::openOutput()
{
    out = metrics::openOutput(name, outputPath);
    metrics::writeText(out, name, outputPath, headerLine + "\n");
}

// needsReference and needsMate are ORed over all metrics. Engines copy them at construction, so
// this must run before any engine is created.
void ReadMetricsAlgo::createMetrics()
{
    for (const std::unique_ptr<ReadMetricsFactory>& f : factories) {
        metrics.emplace_back(f->create());
        needsReference = needsReference || metrics.back()->needsReference();
        needsMate = needsMate || metrics.back()->needsMate();
    }
}

std::unique_ptr<Algo::Engine> ReadMetricsAlgo::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

void ReadMetricsAlgo::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    mergeResult(std::move(result));
}

// Merges by position. Both lists come from the same factories in the same order, so index i names
// the same metric, and the loop stops at the shorter list.
void ReadMetricsAlgo::mergeResult(std::unique_ptr<Algo::Result> result)
{
    const auto r = resultAs<Result>(std::move(result));
    for (size_t i = 0; i < metrics.size() && i < r->metrics.size(); ++i) metrics[i]->merge(*r->metrics[i]);
}

// Each metric is finalized before its titles and tables are read, and both must have nType()
// entries. Each table is written as a title line, its rows and a blank line; the oq tables, with
// an empty title and no rows, come out as two newlines.
void ReadMetricsAlgo::finish()
{
    for (const std::unique_ptr<ReadMetrics>& m : metrics) {
        m->finalize();
        const int n = m->nType();
        std::vector<std::string> titles;
        m->getTitles(titles);
        if (static_cast<int>(titles.size()) != n) throw RuntimeError(format_error("titles.size() != nType"));
        std::vector<std::vector<std::string>> tables;
        m->getTextOutputs(tables);
        if (static_cast<int>(tables.size()) != n) throw RuntimeError(format_error("lines.size() != nType"));
        for (int j = 0; j < n; ++j) {
            std::string text = titles[j];
            text += '\n';
            for (const std::string& row : tables[j]) {
                text += row;
                text += '\n';
            }
            text += '\n';
            metrics::writeText(out, name, outputPath, text);
        }
    }
    // Metrics are cleared before factories, so no metric outlives the builder options it points
    // to.
    metrics::closeOutput(out, name, outputPath);
    metrics.clear();
    factories.clear();
}

// ---------------------------------------------------------------------------
// The engine

ReadMetricsAlgo::Engine::Engine(const AlgoContext& context, ReadMetricsAlgo* a)
    : Algo::Engine(context, a), owner(a), wantReference(a->needsReference), wantMates(a->needsMate)
{}

ReadMetricsAlgo::Engine::~Engine() = default;

void ReadMetricsAlgo::Engine::clearMetrics() { metrics.clear(); }

// In help mode, no accumulators are built. Otherwise, those left from an earlier piece are dropped
// and fresh ones are made, one per factory in order.
ReadWindow ReadMetricsAlgo::Engine::prepare()
{
    const ReadWindow window = Algo::Engine::prepare();
    if (ctx->mode == MODE_HELP) return window;
    clearMetrics();
    metrics.reserve(owner->factories.size());
    for (const std::unique_ptr<ReadMetricsFactory>& f : owner->factories) metrics.emplace_back(f->create());
    return window;
}

Locus ReadMetricsAlgo::Engine::exec(Locus from, Locus to)
{
    // Without a read cache, nothing is counted and the step is reported as done.
    if (ctx->readCache == nullptr) return to;

    // Each read is counted in the step where it starts.  The first step of a
    // region also takes the reads that start before the region, unless the
    // previous region on the same contig already counted them.
    uint32_t lower = from;
    const Piece& piece = ctx->piece;
    // At the start of a region, reads starting before it are taken, except those at or past the
    // previous region's end on the same contig, matched by pointer or by name. If region 1 ends at
    // 800 and region 2 starts at 1000 on the same contig, reads starting from 800 are taken here.
    if (piece.interval != nullptr && from == piece.interval->start) {
        lower = 0;
        if (piece.region > 0) {
            const Interval* prev = piece.interval - 1;
            if (prev->contig == piece.interval->contig ||
                (prev->contig != nullptr && piece.interval->contig != nullptr &&
                 std::strcmp(prev->contig, piece.interval->contig) == 0))
                lower = prev->end;
        }
    }

    fetched.clear();
    ctx->readCache->fetch(from, to, kExcludeMask, fetched);
    if (fetched.empty()) return to;

    // Works on a copy, leaving fetched unchanged for the loop below. The pairs list is read two at
    // a time, and a final odd entry is ignored.
    if (wantMates) {
        std::list<Read*> copy(fetched.begin(), fetched.end()), pairs;
        extractOverlappingMates(copy, pairs);
        for (auto it = pairs.begin(); it != pairs.end();) {
            Read* a = *it++;
            if (it == pairs.end()) break;
            Read* b = *it++;
            mates[a] = b;
            mates[b] = a;
        }
    }

    reads.clear();
    // The reference window runs from the lowest start to the highest end of the kept reads, so
    // reads reaching past the step still get their bases.
    Locus refStart = UINT32_MAX, refEnd = 0;
    for (Read* r : fetched) {
        if (r->pos < 0 || static_cast<uint32_t>(r->pos) < lower) continue;
        reads.push_back(r);
        refStart = std::min<Locus>(refStart, static_cast<uint32_t>(r->pos));
        refEnd = std::max<Locus>(refEnd, r->end);
    }
    if (!reads.empty()) processReads(reads, refStart, to, refEnd);
    // Cleared for each step because its keys are the pointers from this fetch.
    mates.clear();
    return to;
}

// The unplaced pass takes every read with no position filter, and no mates are paired. The window
// 0 to 1 only gets past processReads' empty-window check.
void ReadMetricsAlgo::Engine::exec_no_coor()
{
    if (ctx->readCache == nullptr) return;
    std::list<Read*> fetched;
    ctx->readCache->fetchAll(kExcludeMask, fetched);
    std::vector<Read*> reads(fetched.begin(), fetched.end());
    mates.clear();
    processReads(reads, 0, 1, 1);
}

void ReadMetricsAlgo::Engine::processReads(std::vector<Read*>& reads, Locus refStart, Locus stepEnd, Locus refEnd)
{
    (void)stepEnd;
    // An empty or inverted window processes nothing.
    if (reads.empty() || refEnd <= refStart) return;

    // Reference bases of the step: NUL where unknown (past the contig end, on
    // the unplaced pass).  A reference that cannot be read is an error: the
    // metrics must not count mismatches against missing bases.
    refBases.assign(refEnd - refStart, '\0');
    const char* contig = ctx->piece.contig;
    if (wantReference && ctx->reference != nullptr && contig != nullptr && std::strcmp(contig, "NO_COOR") != 0) {
        // A negative return throws; a shorter, non-negative read leaves the rest NUL.
        int n = ctx->reference->fetch(contig, refStart, refEnd, &refBases[0]);
        if (n < 0)
            throw RuntimeError(
                named_error(owner->name, "Failed to fetch reference %s:%u-%u", contig, refStart + 1, refEnd));
    }

    std::unique_ptr<BAMRead> converted;
    for (Read* r : reads) {
        // Reads come from the cache as BAMReads; a read replaced by a read
        // transform is given to the metrics as one all the same.
        const BAMRead* br =
            typeid(*r) == typeid(BAMRead) ? static_cast<const BAMRead*>(r) : dynamic_cast<const BAMRead*>(r);
        if (br == nullptr) {
            bam1_t* rec = bam1_init();
            r->toBam(rec);
            converted.reset(new BAMRead(rec, r->readGroup));
            bam1_destroy(rec);
            br = converted.get();
        }
        const BAMRead* mate = nullptr;
        if (wantMates) {
            auto it = mates.find(r);
            // The mate is null when none was paired or when it is not a BAMRead.
            if (it != mates.end()) mate = dynamic_cast<const BAMRead*>(it->second);
        }
        // Each metric gets the overload matching its needsMate().
        for (const std::unique_ptr<ReadMetrics>& m : metrics) {
            if (m->needsMate())
                m->handleRead(br, mate, refBases, refStart);
            else
                m->handleRead(br, refBases, refStart);
        }
    }
}

// swap hands the accumulators over and leaves the engine with none. In help mode the list stays
// empty, and mergeResult's bounded loop then merges nothing.
std::unique_ptr<Algo::Result> ReadMetricsAlgo::Engine::result()
{
    auto r = std::make_unique<ReadMetricsAlgo::Result>();
    r->metrics.swap(metrics);
    // A piece that never ran prepare() (help mode) still yields fresh,
    // empty accumulators.
    if (r->metrics.empty() && ctx->mode != MODE_HELP)
        for (const std::unique_ptr<ReadMetricsFactory>& f : owner->factories) r->metrics.emplace_back(f->create());
    return r;
}
