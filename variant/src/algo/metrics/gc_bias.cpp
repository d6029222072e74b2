/*
 * Measures GC bias by sliding a windowSize-base window along the reference and recording each
 * window's GC percent, or -1 when more than four bases are N. Windows inside the piece are counted
 * per GC bin. Each read adds its start window's bin, its length and its mismatch count to every
 * category it belongs to, where categories are levels crossed with all or unique reads. Engines
 * fill GCBiasMetric counts per step, and the counts are merged across engines. finish then derives
 * normalized coverage, dropouts and bands and writes the summary. The categories live in GCBias
 * and reach the metric through options.categories.
 */
#include "algo/metrics/gc_bias.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <list>
#include <unordered_map>

#include "algo/frame/option_set.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"

namespace {

// Any level other than ALL_READS, SAMPLE or LIBRARY, READ_GROUP included, is shown as "Read
// Group".
const char* displayLevel(const std::string& level)
{
    if (level == "ALL_READS") return "All Reads";
    if (level == "SAMPLE") return "Sample";
    if (level == "LIBRARY") return "Library";
    return "Read Group";
}

// The name a read group stands for at a level.
std::string groupValue(const std::string& level, const ReadGroupInfo* rg)
{
    // At READ_GROUP or any other level, the platform unit is used, falling back to the id. A null
    // group or a missing field gives "unknown".
    const char* v = nullptr;
    if (rg != nullptr) {
        if (level == "SAMPLE")
            v = rg->sample;
        else if (level == "LIBRARY")
            v = rg->library;
        else {
            v = rg->platformUnit;
            if (v == nullptr) v = rg->id;
        }
    }
    return v != nullptr ? v : "unknown";
}

// Only upper-case C and G count as GC, and only upper-case N is counted in n. Lower-case letters
// count as neither.
inline int32_t classify(char b, int32_t& n)
{
    if (b == 'C' || b == 'G') return 1;
    if (b == 'N') ++n;
    return 0;
}

} // namespace

static TemplateAlgoBuilder<GCBias> gcBiasBuilder("GCBias", "Metrics");

// ---------------------------------------------------------------------------
// Counters

void GCBiasCounts::add(const GCBiasCounts& o)
{
    // Sums every bin and total. detailRows are not merged, since they are built only by finalize.
    for (int g = 0; g < kBins; ++g) {
        windows[g] += o.windows[g];
        readStarts[g] += o.readStarts[g];
        bases[g] += o.bases[g];
        errors[g] += o.errors[g];
    }
    totalClusters += o.totalClusters;
    alignedReads += o.alignedReads;
}

void GCBiasCounts::clear()
{
    windows.fill(0);
    readStarts.fill(0);
    bases.fill(0);
    errors.fill(0);
    totalClusters = 0;
    alignedReads = 0;
}

int32_t windowGcValue(const char* text, int32_t window, int32_t& gc, int32_t& n)
{
    // Returns the truncated GC percent, or -1 with more than four N. For example, W=100 with 37 GC
    // gives 37, and W=50 with 19 GC gives 38.
    n = gc = 0;
    for (int32_t i = 0; i < window; ++i) gc += classify(text[i], n);
    if (n > 4) return -1;
    return std::min(gc * 100 / window, 100);
}

int64_t countMismatchesWithInsDel(const Read* read, const std::string& text, Locus s)
{
    // Counts each inserted base, each deleted reference base and each case-insensitive mismatch
    // against text, which starts at locus s. A read 10M2I5M1D with one mismatch gives 1+2+1 = 4.
    // An unplaced read, or one with no CIGAR, gives 0.
    if (read->pos < 0 || read->n_cigar == 0) return 0;
    const Locus textEnd = s + static_cast<Locus>(text.size());
    const Locus end = std::min<Locus>(read->end, textEnd);
    int64_t errors = 0;
    const char* bases = nullptr;
    Read::SegmentIter it;
    read->initSegmentIter(it, static_cast<Locus>(read->pos), end, SegMatch | SegInsertion | SegDeletion);
    while (read->nextSegment(it)) {
        if (it.type == SegInsertion) {
            errors += it.eoff - it.soff;
        } else if (it.type == SegDeletion) {
            errors += it.eloc - it.sloc;
        } else {
            if (bases == nullptr) bases = read->bases();
            for (int32_t p = it.sloc, q = it.soff; p < it.eloc && q < it.eoff; ++p, ++q) {
                // Aligned loci outside the fetched text are not compared.
                if (static_cast<Locus>(p) < s || static_cast<Locus>(p) >= textEnd) continue;
                const unsigned char r = static_cast<unsigned char>(bases[q]);
                const unsigned char t = static_cast<unsigned char>(text[p - s]);
                if (std::toupper(r) != std::toupper(t)) ++errors;
            }
        }
    }
    return errors;
}

// ---------------------------------------------------------------------------
// The metric

ReadMetrics* GCBiasMetricMetricBuilder::create() { return new GCBiasMetric(&options); }

GCBiasMetric::GCBiasMetric(const GCBiasOptions* o) : options(o)
{
    const size_t n = o->categories != nullptr ? o->categories->size() : 0;
    counts.resize(n);
    finalized.assign(n, 0);
}

// Reads reach this metric only through GCBias::Engine::processReads; the per-read interface
// throws.
void GCBiasMetric::handleRead(const BAMRead*, const std::string&, Locus)
{
    throw RuntimeError(format_error("Not support handleRead in GCBiasMetric"));
}

void GCBiasMetric::handleRead(const BAMRead*, const BAMRead*, const std::string&, Locus)
{
    throw RuntimeError(format_error("Not support handleRead in GCBiasMetric"));
}

void GCBiasMetric::merge(const ReadMetrics& other)
{
    // A reference dynamic_cast throws std::bad_cast if other is a different metric. Slots are
    // merged index by index up to the shorter list.
    const auto& o = dynamic_cast<const GCBiasMetric&>(other);
    for (size_t i = 0; i < counts.size() && i < o.counts.size(); ++i) counts[i].add(o.counts[i]);
}

void GCBiasMetric::reset()
{
    for (GCBiasCounts& c : counts) c.clear();
}

// Returns -1 if rows were already built, 0 if no read starts were counted, and 1 after building
// them. m is the mean number of read starts per window. normalizedCoverage is (starts/windows)/m:
// with tw=1000 and tr=2000, m=2, so a bin with 10 windows and 30 starts gives 1.5 and an error bar
// of sqrt(30)/10/2 ≈ 0.27.
int GCBiasMetric::finalizeCategory(size_t i)
{
    GCBiasCounts& c = counts[i];
    if (!c.detailRows.empty()) return -1;
    int64_t tw = 0, tr = 0;
    for (int g = 0; g < GCBiasCounts::kBins; ++g) {
        tw += c.windows[g];
        tr += c.readStarts[g];
    }
    if (tr == 0) return 0;
    const double m = static_cast<double>(tr) / static_cast<double>(tw);
    for (int g = 0; g < GCBiasCounts::kBins; ++g) {
        if (c.windows[g] == 0) continue;
        GCBiasDetailRow row;
        row.gc = g;
        row.windows = c.windows[g];
        row.readStarts = c.readStarts[g];
        if (c.errors[g] != 0) {
            // The Phred value of the error rate: 1 error per 1000 bases gives 30. The 1e-20 floor
            // caps it at 200.
            double e = static_cast<double>(c.errors[g]) / static_cast<double>(c.bases[g]);
            e = std::max(e, 1e-20);
            row.meanBaseQuality = static_cast<int32_t>(std::round(-10.0 * std::log10(e)));
        }
        const double w = static_cast<double>(c.windows[g]);
        row.normalizedCoverage = (static_cast<double>(c.readStarts[g]) / w) / m;
        row.errorBarWidth = std::sqrt(static_cast<double>(c.readStarts[g])) / w / m;
        c.detailRows.push_back(row);
    }
    // Dropout sums the positive excess of a bin's share of windows over its share of read starts,
    // in percent. For example, 5% of windows with 3% of starts adds 2. Bin 50 counts toward both
    // AT and GC.
    c.atDropout = c.gcDropout = 0;
    for (const GCBiasDetailRow& row : c.detailRows) {
        const double d = (static_cast<double>(row.windows) / static_cast<double>(tw) -
                          static_cast<double>(row.readStarts) / static_cast<double>(tr)) *
                         100;
        if (d > 0) {
            if (row.gc <= 50) c.atDropout += d;
            if (row.gc >= 50) c.gcDropout += d;
        }
    }
    static const int kBandStart[5] = {0, 20, 40, 60, 80};
    static const int kBandEnd[5] = {19, 39, 59, 79, 100};
    // Five GC bands, each band's starts divided by its windows times m. An empty band gives 0.
    for (int b = 0; b < 5; ++b) {
        double bw = 0, br = 0;
        for (int g = kBandStart[b]; g <= kBandEnd[b]; ++g) {
            if (c.windows[g] == 0) continue;
            bw += static_cast<double>(c.windows[g]);
            br += static_cast<double>(c.readStarts[g]);
        }
        c.normalizedCoverageBands[b] = bw == 0 ? 0.0 : br / (bw * m);
    }
    return 1;
}

void GCBiasMetric::finalize()
{
    // Only categories that return 1 are marked, and only marked categories are printed by the
    // output methods.
    for (size_t i = 0; i < counts.size(); ++i)
        if (finalizeCategory(i) == 1) finalized[i] = 1;
}

std::string GCBiasMetric::rowHead(size_t i) const
{
    const GCBiasCategory& cat = (*options->categories)[i];
    return std::string(displayLevel(cat.level)) + '\t' + (cat.uniqueOnly ? "UNIQUE" : "ALL");
}

// Always three tab-led columns, SAMPLE, LIBRARY and READ_GROUP. The name fills only the column of
// the category's level, so ALL_READS leaves all three empty.
std::string GCBiasMetric::rowTail(size_t i) const
{
    const GCBiasCategory& cat = (*options->categories)[i];
    std::string tail;
    for (const char* level : {"SAMPLE", "LIBRARY", "READ_GROUP"}) {
        tail += '\t';
        if (cat.level == level) tail += cat.name;
    }
    return tail;
}

void GCBiasMetric::getTitles(std::vector<std::string>& titles) const
{
    titles.assign(1, "ACCUMULATION_LEVEL\tREADS_USED\tGC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\t"
                     "NORMALIZED_COVERAGE\tERROR_BAR_WIDTH\tSAMPLE\tLIBRARY\tREAD_GROUP");
}

void GCBiasMetric::getTextOutputs(std::vector<std::vector<std::string>>& tables) const
{
    tables.assign(1, std::vector<std::string>());
    // One table, with one row per GC bin that had windows, wrapped in the category's head and tail
    // columns.
    for (size_t i = 0; i < counts.size(); ++i) {
        if (finalized[i] != 1) continue;
        const std::string head = rowHead(i), tail = rowTail(i);
        for (const GCBiasDetailRow& r : counts[i].detailRows)
            tables[0].push_back(head +
                                metrics::format("\t%d\t%ld\t%ld\t%d\t%lf\t%lf", r.gc, (long)r.windows,
                                                (long)r.readStarts, r.meanBaseQuality, r.normalizedCoverage,
                                                r.errorBarWidth) +
                                tail);
    }
}

void GCBiasMetric::getSummaryTitle(std::string& title) const
{
    title = "ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t"
            "GC_NC_0_19\tGC_NC_20_39\tGC_NC_40_59\tGC_NC_60_79\tGC_NC_80_100\tSAMPLE\tLIBRARY\tREAD_GROUP";
}

void GCBiasMetric::getSummaryOutputs(std::vector<std::string>& rows) const
{
    rows.clear();
    for (size_t i = 0; i < counts.size(); ++i) {
        if (finalized[i] != 1) continue;
        const GCBiasCounts& c = counts[i];
        const auto& b = c.normalizedCoverageBands;
        rows.push_back(rowHead(i) +
                       metrics::format("\t%d\t%ld\t%ld\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf", options->windowSize,
                                       (long)c.totalClusters, (long)c.alignedReads, c.atDropout, c.gcDropout, b[0],
                                       b[1], b[2], b[3], b[4]) +
                       rowTail(i));
    }
}

// ---------------------------------------------------------------------------
// The algo

std::vector<GCBiasCategory> GCBias::buildCategories(const GCBiasOptions& options,
                                                    const std::vector<ReadGroup>* readGroups)
{
    // ALL_READS comes first, then for each requested level in the fixed order SAMPLE, LIBRARY,
    // READ_GROUP, one category per distinct value in read group order. alsoIgnoreDuplicates adds a
    // unique-only twin right after each, so two samples give 2 + 4 = 6 categories.
    std::vector<GCBiasCategory> out;
    auto push = [&](const std::string& level, const std::string& name) {
        out.push_back(GCBiasCategory{level, false, name});
        if (options.alsoIgnoreDuplicates) out.push_back(GCBiasCategory{level, true, name});
    };
    push("ALL_READS", "All Reads");
    for (const char* level : {"SAMPLE", "LIBRARY", "READ_GROUP"}) {
        if (options.accumLevels.count(level) == 0) continue;
        std::set<std::string> met;
        if (readGroups == nullptr) continue;
        for (const ReadGroup& rg : *readGroups) {
            std::string v = groupValue(level, &rg);
            if (met.insert(v).second) push(level, v);
        }
    }
    return out;
}

const AlgoSpec& GCBias::spec()
{
    static const OptionSpec rows[] = {
        optText("summary", "GCBias summary metrics file", ALGO_FIELD(GCBias, summaryPath))
            .writes()
            .required("missing option --summary"),
        optCustom("accum_level", 1, "accumulation levels, possible values\n{ALL_READS, SAMPLE, LIBRARY, READ_GROUP}",
                  [](void* o, const char* v) {
                      // Replaces any earlier levels with the comma-separated pieces of v. An empty
                      // piece becomes an empty string in the set.
                      std::set<std::string>& levels = algoOwner<GCBias>(o).options.accumLevels;
                      levels.clear();
                      for (const char* p = v;; ++p) {
                          const char* comma = std::strchr(p, ',');
                          levels.emplace(p, comma != nullptr ? size_t(comma - p) : std::strlen(p));
                          if (comma == nullptr) break;
                          // Setting p to the comma lets the loop's ++p step past it to the next
                          // piece.
                          p = comma;
                      }
                  }),
        optFlag("also_ignore_duplicates", "output metrics when only unique reads are used",
                ALGO_FIELD(GCBias, options.alsoIgnoreDuplicates)),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{.options = rows,
                            .unknownOption = "invalid option ?",
                            .needs = METRICS_NEEDS,
                            .synopsis = "--summary gc_summary.txt gc_metrics.txt",
                            .readme = "GCBias"};
    return s;
}

GCBias::GCBias(const AlgoContext& context, int argc, char** argv) : ReadMetricsAlgo(context, argc, argv)
{
    // When parsing reports false, the constructor returns without opening files or building
    // categories.
    if (!parseArguments(spec(), argc, argv)) return;
    if (summaryPath == outputPath)
        throw InvalidArgument(
            named_error(name, "the summary file must differ from the output file %s", outputPath.c_str()));
    openOutput();
    summaryFile = metrics::openOutput(name, summaryPath);
    metrics::writeText(summaryFile, name, summaryPath, headerLine + "\n");

    const std::vector<ReadGroup>* groups = nullptr;
    if (context.readCache != nullptr && context.readCache->header != nullptr)
        groups = &context.readCache->header->readGroups;
    // The categories must exist before createMetrics, since the metric reads them through
    // options.categories, a pointer into this member.
    categories = buildCategories(options, groups);
    options.categories = &categories;
    factories.push_back(std::make_unique<GCBiasMetricMetricBuilder>(options));
    createMetrics();
}

GCBias::~GCBias()
{
    if (summaryFile != nullptr) std::fclose(summaryFile);
}

std::unique_ptr<Algo::Engine> GCBias::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

void GCBias::finish()
{
    // Only the first metric is finalized and summarized. The summary is its title, one row per
    // finalized category, and a closing blank line.
    if (!metrics.empty()) {
        auto* m = dynamic_cast<GCBiasMetric*>(metrics[0].get());
        if (m != nullptr) {
            m->finalize();
            std::string text;
            m->getSummaryTitle(text);
            text += '\n';
            std::vector<std::string> rows;
            m->getSummaryOutputs(rows);
            for (const std::string& r : rows) text += r + '\n';
            text += '\n';
            metrics::writeText(summaryFile, name, summaryPath, text);
        }
    }
    metrics::closeOutput(summaryFile, name, summaryPath);
    ReadMetricsAlgo::finish();
}

// ---------------------------------------------------------------------------
// The engine

GCBias::Engine::Engine(const AlgoContext& context, GCBias* algo) : ReadMetricsAlgo::Engine(context, algo) {}

ReadWindow GCBias::Engine::prepare()
{
    // Help mode takes the plain Algo prepare. The rolling-window state is reset so that each piece
    // starts clean; pieceStart makes processReads rebuild gcValues.
    const ReadWindow window = ctx->mode != MODE_HELP ? ReadMetricsAlgo::Engine::prepare() : Algo::Engine::prepare();
    gcValues.clear();
    gcValuesStart = 0;
    nextWindow = 0;
    nCount = gcCount = 0;
    restart = true;
    pieceStart = true;
    return window;
}

Locus GCBias::Engine::exec(Locus from, Locus to)
{
    if (ctx->readCache == nullptr) return to;
    // Each read is counted in the step where it starts (the first step of a
    // region also takes those starting in the gap before it).
    const uint32_t lower = stepLowerBound(ctx->piece, from);
    std::list<Read*> fetched;
    ctx->readCache->fetch(from, to, kExcludeMask, fetched);
    std::vector<Read*> reads;
    reads.reserve(fetched.size());
    // The reference is needed from the step's start, or from the first read
    // when one starts before it; never from the start of the gap.
    Locus refStart = from, refEnd = 0;
    for (Read* r : fetched) {
        if (r->pos < 0 || static_cast<uint32_t>(r->pos) < lower) continue;
        reads.push_back(r);
        refStart = std::min<Locus>(refStart, static_cast<uint32_t>(r->pos));
        refEnd = std::max<Locus>(refEnd, r->end);
    }
    processReads(reads, refStart, to, refEnd);
    return to;
}

int32_t GCBias::Engine::windowGC(const std::string& t, size_t k, int32_t w)
{
    // Rolling GC: each later call adds the window's new last base and removes the previous first
    // base. For W=4 on "ACGNG", the first window "ACGN" has gc 2 and n 1. The next adds G and
    // removes A, giving gc 2 and n 1, so 2*100/4 = 50.
    if (restart) {
        // The first window of a stretch is counted whole; the next ones
        // move by one base.
        restart = false;
        firstBase = t[k];
        return windowGcValue(t.data() + k, w, gcCount, nCount);
    }
    gcCount += classify(t[k + w - 1], nCount);
    int32_t n = 0;
    gcCount -= classify(firstBase, n);
    nCount -= n;
    firstBase = t[k];
    if (nCount > 4) return -1;
    return std::min(gcCount * 100 / w, 100);
}

void GCBias::Engine::processReads(std::vector<Read*>& reads, Locus refStart, Locus stepEnd, Locus refEnd)
{
    if (metrics.empty()) return;
    auto* metric = static_cast<GCBiasMetric*>(metrics[0].get());
    const GCBiasOptions& opt = *metric->options;
    const int32_t W = opt.windowSize;
    const char* contig = ctx->piece.contig;
    const bool placed = contig != nullptr && std::strcmp(contig, Interval::kNoCoor) != 0;

    // The reference of the step: W bases before the first read or step start
    // to W bases past the furthest read end.
    const Locus a = refStart >= static_cast<Locus>(W) ? refStart - W : 0;
    const Locus b = std::max(stepEnd, refEnd);
    if (placed) {
        text.assign(static_cast<size_t>(b) + W - a, '\0');
        if (ctx->reference != nullptr) {
            const int n = ctx->reference->fetch(contig, a, b + W, &text[0]);
            if (n < 0) throw RuntimeError(format_error("cannot fetch ref in contig %s", contig));
            text.resize(static_cast<size_t>(n));
        }

        // GC of every window from a to b, carried over from the previous
        // step of the piece.
        Locus i = a;
        // gcValues is indexed by locus - gcValuesStart. On a new piece every value starts at -1.
        // Otherwise the old values are realigned to the new a and kept. For example, with an old
        // start of 1000 and size 500 (e=1500), a new a=1200 and b=1800: 200 values are dropped,
        // 300 kept, the vector grows to 600, and computing resumes at 1500.
        if (pieceStart) {
            pieceStart = false;
            gcValues.assign(b - a, -1);
        } else {
            const Locus e = gcValuesStart + static_cast<Locus>(gcValues.size());
            if (a > gcValuesStart) {
                const size_t drop = std::min<size_t>(a - gcValuesStart, gcValues.size());
                gcValues.erase(gcValues.begin(), gcValues.begin() + static_cast<std::ptrdiff_t>(drop));
            } else if (a < gcValuesStart) {
                gcValues.insert(gcValues.begin(), gcValuesStart - a, -1);
            }
            const size_t known = e > a ? e - a : 0;
            gcValues.resize(std::max<size_t>(b - a, known), -1);
            i = std::max(e, a);
        }
        gcValuesStart = a;
        // Windows stop where the text no longer holds W bases.
        const Locus last = text.size() >= static_cast<size_t>(W) ? a + static_cast<Locus>(text.size()) - W : a;
        const Locus stop = std::min(b, last);
        const Locus pStart = ctx->piece.start, pEnd = ctx->piece.end;
        for (; i < stop; ++i) {
            if (i != nextWindow) restart = true;
            const int32_t v = windowGC(text, i - a, W);
            nextWindow = i + 1;
            gcValues[i - a] = static_cast<int8_t>(v);
            // A window counts only inside the piece and not at locus 0. It is added to every
            // category, since windows do not depend on reads.
            if (v != -1 && i >= pStart && i < pEnd && i != 0)
                for (GCBiasCounts& c : metric->counts) ++c.windows[v];
        }
    }

    static Timer* timer = Timer::get("gc_handle");
    Timer::Stage stage(timer);
    const std::vector<GCBiasCategory>& cats = *opt.categories;
    for (const Read* r : reads) {
        // The categories of the read's group, looked up once per group.
        auto found = groupCategories.find(r->readGroup);
        if (found == groupCategories.end()) {
            std::vector<uint32_t> match;
            for (size_t k = 0; k < cats.size(); ++k)
                if (cats[k].level == "ALL_READS" || groupValue(cats[k].level, r->readGroup) == cats[k].name)
                    match.push_back(static_cast<uint32_t>(k));
            found = groupCategories.emplace(r->readGroup, std::move(match)).first;
        }
        const uint16_t flag = r->flag;
        // A read with no bases is skipped entirely, so it is not even counted in totalClusters.
        if (r->len == 0) continue;
        int64_t errors = -1; // computed once, for the first category that needs it
        for (uint32_t k : found->second) {
            if (cats[k].uniqueOnly && (flag & BAM_FDUP)) continue;
            GCBiasCounts& c = metric->counts[k];
            // totalClusters counts unpaired reads and first-of-pair reads, while alignedReads
            // counts the mapped ones.
            if (!(flag & BAM_FPAIRED) || (flag & BAM_FREAD1)) ++c.totalClusters;
            if (flag & BAM_FUNMAP) continue;
            // The read's window starts W before the end for a reverse read, e.g. end 5000 with
            // W=100 gives 4900, and at pos+1 for a forward read.
            const int64_t p =
                (flag & BAM_FREVERSE) ? static_cast<int64_t>(r->end) - W : static_cast<int64_t>(r->pos) + 1;
            ++c.alignedReads;
            if (p < 1 || !placed) continue;
            // Windows that were never computed (near the contig end, or past
            // the step's array) have no value.
            if (p < static_cast<int64_t>(gcValuesStart) ||
                p - static_cast<int64_t>(gcValuesStart) >= static_cast<int64_t>(gcValues.size()))
                continue;
            const int v = gcValues[static_cast<size_t>(p - gcValuesStart)];
            if (v < 0) continue;
            // Mismatches are computed at most once per read and reused across its categories.
            if (errors < 0) errors = countMismatchesWithInsDel(r, text, a);
            ++c.readStarts[v];
            c.bases[v] += r->len;
            c.errors[v] += errors;
        }
    }
}
