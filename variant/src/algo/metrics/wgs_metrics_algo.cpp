#include "algo/metrics/wgs_metrics_algo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "algo/metrics/read_metrics_algo.h"
#include "algo/option_set.h"
#include "base/error.h"
#include "base/output_file.h"
#include "base/timer.h"
#include "readdata/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"

namespace {

inline bool isTerritory(char b) { return b != 'N' && b != 'n' && b != '.' && b != '\0'; }

inline void bump(std::vector<int64_t>& h, size_t i, int64_t n = 1)
{
    if (h.size() <= i) h.resize(i + 1, 0);
    h[i] += n;
}

// Median of an ordered (key -> count) map with total n >= 1; with truncate,
// the two middle keys are truncated to integers first.
template <class Map>
double median(const Map& h, int64_t n, bool truncate)
{
    const int64_t t1 = (n % 2 == 0) ? n / 2 : n / 2 + 1;
    const int64_t t2 = n / 2 + 1;
    double a = 0, b = 0;
    bool haveA = false;
    int64_t sum = 0;
    for (const auto& kv : h) {
        sum += kv.second;
        if (!haveA && sum >= t1) {
            a = static_cast<double>(kv.first);
            haveA = true;
        }
        if (sum >= t2) {
            b = static_cast<double>(kv.first);
            break;
        }
    }
    if (truncate) {
        a = std::trunc(a);
        b = std::trunc(b);
    }
    return (a + b) / 2;
}

// The 48-bit linear congruential generator of the sensitivity estimate.
class Lcg {
public:
    explicit Lcg(uint64_t seed) : state((seed ^ kMul) & kMask) {}
    double nextDouble()
    {
        const uint64_t hi = next(26), lo = next(27);
        return static_cast<double>((hi << 27) + lo) * 0x1.0p-53;
    }

private:
    uint64_t next(int bits)
    {
        state = (state * kMul + 11) & kMask;
        return state >> (48 - bits);
    }
    static constexpr uint64_t kMul = 0x5DEECE66DULL;
    static constexpr uint64_t kMask = (1ULL << 48) - 1;
    uint64_t state;
};

} // namespace

const int WgsStats::kDepthThresholds[14] = {1, 5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100};

static TemplateAlgoBuilder<WgsMetricsAlgo> wgsMetricsAlgoBuilder("WgsMetricsAlgo", "Metrics");

void WgsStats::add(const WgsStats& o)
{
    genomeTerritory += o.genomeTerritory;
    excludedMapq += o.excludedMapq;
    excludedDupe += o.excludedDupe;
    excludedUnpaired += o.excludedUnpaired;
    excludedBaseq += o.excludedBaseq;
    excludedOverlap += o.excludedOverlap;
    excludedCapped += o.excludedCapped;
    for (int i = 0; i < 14; ++i) depthAtLeast[i] += o.depthAtLeast[i];
    auto addHist = [](std::vector<int64_t>& a, const std::vector<int64_t>& b) {
        if (a.size() < b.size()) a.resize(b.size(), 0);
        for (size_t i = 0; i < b.size(); ++i) a[i] += b[i];
    };
    addHist(unfilteredBaseqHistogram, o.unfilteredBaseqHistogram);
    addHist(unfilteredDepthHistogram, o.unfilteredDepthHistogram);
    addHist(highQualityDepthHistogram, o.highQualityDepthHistogram);
}

double theoreticalHetSensitivity(const std::vector<double>& w, const std::vector<double>& D, int32_t M, double theta)
{
    const size_t R = std::min<size_t>(D.size(), 1001);
    if (M <= 0 || R == 0 || w.empty()) return 0;
    double m = 0;
    for (double x : w) m = std::max(m, x);
    std::vector<double> p(w.size());
    for (size_t i = 0; i < w.size(); ++i) p[i] = m > 0 ? w[i] / m : 0;

    Lcg rng(51);
    auto draw = [&]() -> int {
        for (int attempt = 0; attempt < 600; ++attempt) {
            const size_t i = static_cast<size_t>(rng.nextDouble() * static_cast<double>(p.size()));
            if (rng.nextDouble() < p[i]) return static_cast<int>(i);
        }
        return 0;
    };
    std::vector<std::vector<int32_t>> S(R);
    for (auto& s : S) s.reserve(static_cast<size_t>(M));
    for (int32_t sample = 0; sample < M; ++sample) {
        int32_t sum = 0;
        for (size_t n = 0; n < R; ++n) {
            S[n].push_back(sum);
            sum += draw();
        }
    }
    std::vector<double> T(R);
    for (size_t n = 0; n < R; ++n) T[n] = (static_cast<double>(n) * std::log10(2.0) + theta) * 10;
    // P[k][n]: share of the sums of k qualities that reach T[n].
    std::vector<std::vector<double>> P(R, std::vector<double>(R, 0.0));
    for (size_t k = 0; k < R; ++k) {
        std::sort(S[k].begin(), S[k].end());
        size_t j = 0;
        for (size_t n = 0; n < R; ++n) {
            while (j < S[k].size() && S[k][j] < T[n]) ++j;
            if (j >= S[k].size()) break;
            P[k][n] = static_cast<double>(static_cast<size_t>(M) - j) / M;
        }
    }
    double result = 0;
    std::vector<double> prev, row;
    for (size_t n = 0; n < R; ++n) {
        row.assign(n + 1, 0.0);
        if (n == 0) {
            row[0] = 1;
        } else if (n == 1) {
            row[0] = row[1] = 0.5;
        } else {
            row[0] = row[n] = std::pow(0.5, static_cast<double>(n));
            for (size_t k = 1; k < n; ++k)
                row[k] = (0.5 * static_cast<double>(n) / static_cast<double>(k)) * prev[k - 1];
        }
        for (size_t k = 0; k <= n; ++k) result += row[k] * D[n] * P[k][n];
        prev.swap(row);
    }
    return result;
}

void WgsStats::summarize(const WgsMetricsOptions& options)
{
    // Without territory there is nothing to divide by: every fraction is 0.
    if (genomeTerritory == 0) {
        excludedMapq = excludedDupe = excludedUnpaired = excludedBaseq = excludedOverlap = excludedCapped = 0;
        excludedTotal = 0;
        for (double& d : depthAtLeast) d = 0;
        return;
    }
    const auto& H = highQualityDepthHistogram;
    int64_t n = 0;
    double bases = 0;
    for (size_t d = 0; d < H.size(); ++d) {
        n += H[d];
        bases += static_cast<double>(d) * static_cast<double>(H[d]);
    }
    meanCoverage = n > 0 ? bases / n : 0;
    double sq = 0;
    for (size_t d = 0; d < H.size(); ++d) sq += H[d] * (d - meanCoverage) * (d - meanCoverage);
    sdCoverage = n > 1 ? std::sqrt(sq / (n - 1)) : 0;
    if (n > 0) {
        std::map<size_t, int64_t> byDepth;
        for (size_t d = 0; d < H.size(); ++d) byDepth[d] = H[d];
        medianCoverage = median(byDepth, n, false);
        std::map<double, int64_t> deviations;
        for (size_t d = 0; d < H.size(); ++d) deviations[std::fabs(static_cast<double>(d) - medianCoverage)] += H[d];
        madCoverage = median(deviations, n, true);
    }
    const double E = excludedMapq + excludedDupe + excludedUnpaired + excludedBaseq + excludedOverlap + excludedCapped;
    const double T = bases + E;
    excludedTotal = metrics::ratio(E, T);
    excludedMapq = metrics::ratio(excludedMapq, T);
    excludedDupe = metrics::ratio(excludedDupe, T);
    excludedUnpaired = metrics::ratio(excludedUnpaired, T);
    excludedBaseq = metrics::ratio(excludedBaseq, T);
    excludedOverlap = metrics::ratio(excludedOverlap, T);
    excludedCapped = metrics::ratio(excludedCapped, T);
    for (double& d : depthAtLeast) d /= static_cast<double>(genomeTerritory);

    int64_t qt = 0, ut = 0;
    for (int64_t c : unfilteredBaseqHistogram) qt += c;
    for (int64_t c : unfilteredDepthHistogram) ut += c;
    if (qt > 0 && ut > 0) {
        std::vector<double> w(unfilteredBaseqHistogram.size()), D(unfilteredDepthHistogram.size());
        for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<double>(unfilteredBaseqHistogram[i]) / qt;
        for (size_t i = 0; i < D.size(); ++i) D[i] = static_cast<double>(unfilteredDepthHistogram[i]) / ut;
        hetSnpSensitivity = theoreticalHetSensitivity(w, D, options.sampleSize, 3.0);
        hetSnpQ = std::round(-10 * std::log10(1 - hetSnpSensitivity)) + 0.0; // no "-0"
    }
}

std::string WgsStats::text(const WgsMetricsOptions& options) const
{
    std::string s =
        "GENOME_TERRITORY\tMEAN_COVERAGE\tSD_COVERAGE\tMEDIAN_COVERAGE\tMAD_COVERAGE\tPCT_EXC_MAPQ\tPCT_EXC_DUPE\t"
        "PCT_EXC_UNPAIRED\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_CAPPED\tPCT_EXC_TOTAL\tPCT_1X\tPCT_5X\tPCT_10X\t"
        "PCT_15X\tPCT_20X\tPCT_25X\tPCT_30X\tPCT_40X\tPCT_50X\tPCT_60X\tPCT_70X\tPCT_80X\tPCT_90X\tPCT_100X\t"
        "HET_SNP_SENSITIVITY\tHET_SNP_Q\t\n";
    s += metrics::format("%ld\t", static_cast<long>(genomeTerritory));
    const double values[] = {meanCoverage,    sdCoverage,     medianCoverage,   madCoverage,
                             excludedMapq,    excludedDupe,   excludedUnpaired, excludedBaseq,
                             excludedOverlap, excludedCapped, excludedTotal};
    for (double v : values) s += metrics::format("%.5g\t", v);
    for (double v : depthAtLeast) s += metrics::format("%.5g\t", v);
    s += metrics::format("%.5g\t%.5g\t\n\n", hetSnpSensitivity, hetSnpQ);
    // The histogram title ends with a tab, as the summary title does; its
    // rows do not.
    s += options.baseQualHistogram ? "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t\n"
                                   : "coverage\thigh_quality_coverage_count\t\n";
    for (size_t d = 0; d < highQualityDepthHistogram.size(); ++d) {
        s += metrics::format("%zu\t%ld", d, static_cast<long>(highQualityDepthHistogram[d]));
        if (options.baseQualHistogram)
            s += metrics::format(
                "\t%ld", static_cast<long>(d < unfilteredBaseqHistogram.size() ? unfilteredBaseqHistogram[d] : 0));
        s += '\n';
    }
    return s;
}

// ---------------------------------------------------------------------------
// The algo

const AlgoSpec& WgsMetricsAlgo::spec()
{
    using W = WgsMetricsAlgo;
    static const OptionSpec rows[] = {
        optInt("min_map_qual", "Minimum read mapping quality (default: 20)", ALGO_FIELD(W, options.minMapQual)),
        optInt("min_base_qual", "Minimum base quality (default: 20)", ALGO_FIELD(W, options.minBaseQual)),
        // Two histograms of coverage_cap + 1 entries.
        optInt("coverage_cap", "Maximum coverage limit for histogram", ALGO_FIELD(W, options.coverageCap), 1, 10000000)
            .errorLead("coverage_cap should be a positive number, not"),
        optBool("include_unpaired", "Count unpaired reads, and paired reads with one end\nunmapped (default: false)",
                ALGO_FIELD(W, options.includeUnpaired))
            .errorLead(kTrueFalseLead),
        optBool("base_qual_histogram", "Report base quality histogram (default:false)",
                ALGO_FIELD(W, options.baseQualHistogram))
            .errorLead(kTrueFalseLead),
        // Draws sample_size qualities per depth: 0 or below gives no sensitivity.
        optInt("sample_size", "Sample Size used for Theoretical Het Sensitivity\nsampling (default: 10000)",
               ALGO_FIELD(W, options.sampleSize), INT32_MIN, 10000000),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{
        .options = rows, .unknownOption = "invalid option?", .needs = METRICS_NEEDS, .synopsis = "wgs_metrics.txt"};
    return s;
}

WgsMetricsAlgo::WgsMetricsAlgo(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    // The header keeps the arguments in the order typed.
    const std::string header = metrics::headerLine(context, argc, argv, false);
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    if (cl.help) return;
    outputPath = cl.output;
    out = openOutputFile(outputPath);
    if (out == nullptr)
        throw RuntimeError(format_error("%s: failed to create output file %s: %s", name.c_str(), outputPath.c_str(),
                                        std::strerror(errno)));
    metrics::writeText(out, name, outputPath, header + "\n");
    stats.unfilteredBaseqHistogram.assign(127, 0);
    stats.unfilteredDepthHistogram.assign(static_cast<size_t>(options.coverageCap) + 1, 0);
    stats.highQualityDepthHistogram.assign(static_cast<size_t>(options.coverageCap) + 1, 0);
}

WgsMetricsAlgo::~WgsMetricsAlgo()
{
    if (out != nullptr) std::fclose(out);
}

std::unique_ptr<Algo::Engine> WgsMetricsAlgo::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

void WgsMetricsAlgo::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    stats.add(resultAs<Result>(std::move(result))->stats);
}

void WgsMetricsAlgo::finish()
{
    stats.summarize(options);
    metrics::writeText(out, name, outputPath, stats.text(options));
    metrics::closeOutput(out, name, outputPath);
}

// ---------------------------------------------------------------------------
// The engine

WgsMetricsAlgo::Engine::Engine(const AlgoContext& context, WgsMetricsAlgo* a)
    : Algo::Engine(context, a), options(&a->options)
{}

ReadWindow WgsMetricsAlgo::Engine::prepare()
{
    const ReadWindow window = Algo::Engine::prepare();
    stats.clear();
    return window;
}

std::unique_ptr<Algo::Result> WgsMetricsAlgo::Engine::result()
{
    auto r = std::make_unique<Result>();
    r->stats = stats;
    return r;
}

Locus WgsMetricsAlgo::Engine::exec(Locus from, Locus to)
{
    static Timer* refTimer = Timer::get("fetch_ref");
    static Timer* fetchTimer = Timer::get("fetch");
    static Timer* overlapTimer = Timer::get("find_overlaps");
    if (ctx->reference == nullptr || ctx->readCache == nullptr || to <= from) return to;
    ref.resize(to - from);
    int n;
    {
        Timer::Stage stage(refTimer);
        n = ctx->reference->fetch(ctx->piece.contig, from, to, ref.data());
    }
    if (n < 0)
        throw RuntimeError(format_error("%s: Failed to fetch reference %s:%u-%u", algo->name.c_str(), ctx->piece.contig,
                                        from + 1, to));
    if (n == 0) return to;
    const uint32_t L = static_cast<uint32_t>(n);
    const uint32_t stepEnd = from + L;

    std::list<Read*> fetched;
    {
        Timer::Stage stage(fetchTimer);
        ctx->readCache->fetch(from, stepEnd, 0x304, fetched);
    }
    const int cap = options->coverageCap;

    // Calls f(position index, query offset) for every aligned base of the read
    // inside the step.
    auto forAligned = [&](const Read* r, auto&& f) {
        int64_t refPos = r->pos;
        int qoff = 0;
        for (int c = 0; c < r->n_cigar; ++c) {
            const int op = r->cigarOp(c);
            const int64_t len = r->cigarLen(c);
            if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
                const int64_t a = std::max<int64_t>(refPos, from), b = std::min<int64_t>(refPos + len, stepEnd);
                for (int64_t p = a; p < b; ++p) f(static_cast<uint32_t>(p - from), qoff + static_cast<int>(p - refPos));
            }
            if (bam_cigar_ref(op)) refPos += len;
            if (bam_cigar_query(op)) qoff += static_cast<int>(len);
        }
    };

    // Read-level filter.  Every aligned base of an excluded read is booked in
    // the step that holds it, so a read met by several steps counts once and
    // only its bases inside the traversed regions count.
    std::vector<Read*> accepted;
    accepted.reserve(fetched.size());
    for (Read* r : fetched) {
        double* counter = nullptr;
        if (static_cast<int>(r->mapq) < options->minMapQual)
            counter = &stats.excludedMapq;
        else if (r->flag & BAM_FDUP)
            counter = &stats.excludedDupe;
        else if (!options->includeUnpaired && !((r->flag & BAM_FPAIRED) && !(r->flag & BAM_FMUNMAP)))
            counter = &stats.excludedUnpaired;
        if (counter == nullptr) {
            accepted.push_back(r);
            continue;
        }
        int64_t a = 0;
        forAligned(r, [&](uint32_t, int) { ++a; });
        *counter += static_cast<double>(a);
    }

    std::vector<int32_t> unfiltered(L, 0), depth(L, 0);
    auto qualsOf = [](const Read* r) -> const uint8_t* {
        const uint8_t* q = reinterpret_cast<const uint8_t*>(r->quals());
        return (q == nullptr || r->len == 0 || q[0] == 0xFF) ? nullptr : q;
    };
    for (Read* r : accepted) {
        const uint8_t* q = qualsOf(r);
        if (q == nullptr) continue;
        forAligned(r, [&](uint32_t i, int off) {
            if (!isTerritory(ref[i]) || q[off] <= 2 || unfiltered[i] >= cap) return;
            bump(stats.unfilteredBaseqHistogram, q[off]);
            ++unfiltered[i];
        });
    }

    // Reads whose name occurs more than once in the step (overlapping mates,
    // a supplementary part beside its primary) count once per position.
    std::vector<Read*> singles;
    std::vector<std::vector<Read*>> groups;
    {
        Timer::Stage stage(overlapTimer);
        std::unordered_map<std::string_view, int> byName; // -> group index + 1, or 0
        std::unordered_map<std::string_view, Read*> first;
        byName.reserve(accepted.size());
        for (Read* r : accepted) {
            std::string_view key(r->name);
            auto it = byName.find(key);
            if (it == byName.end()) {
                byName.emplace(key, 0);
                first.emplace(key, r);
            } else if (it->second == 0) {
                groups.push_back({first[key], r});
                it->second = static_cast<int>(groups.size());
            } else {
                groups[it->second - 1].push_back(r);
            }
        }
        for (Read* r : accepted)
            if (byName[std::string_view(r->name)] == 0) singles.push_back(r);
    }

    for (uint32_t i = 0; i < L; ++i)
        if (isTerritory(ref[i])) ++stats.genomeTerritory;

    auto passes = [&](const Read* r, const uint8_t* q, uint32_t i, int off) {
        (void)i;
        const int qual = q != nullptr ? q[off] : 0;
        return qual > 2 && qual >= options->minBaseQual && r->bases()[off] != 'N';
    };
    for (Read* r : singles) {
        const uint8_t* q = qualsOf(r);
        forAligned(r, [&](uint32_t i, int off) {
            if (!isTerritory(ref[i])) return;
            if (passes(r, q, i, off))
                ++depth[i];
            else
                stats.excludedBaseq += 1;
        });
    }
    std::vector<int32_t> members;
    for (const auto& g : groups) {
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (Read* r : g) {
            lo = std::min<int64_t>(lo, std::max<int64_t>(r->pos, from));
            hi = std::max<int64_t>(hi, std::min<int64_t>(r->end, stepEnd));
        }
        if (hi <= lo) continue;
        members.assign(static_cast<size_t>(hi - lo), 0);
        for (Read* r : g) {
            const uint8_t* q = qualsOf(r);
            forAligned(r, [&](uint32_t i, int off) {
                if (!isTerritory(ref[i])) return;
                if (passes(r, q, i, off))
                    ++members[from + i - lo];
                else
                    stats.excludedBaseq += 1;
            });
        }
        for (size_t k = 0; k < members.size(); ++k) {
            if (members[k] < 1) continue;
            ++depth[lo + k - from];
            stats.excludedOverlap += members[k] - 1;
        }
    }

    for (uint32_t i = 0; i < L; ++i) {
        if (!isTerritory(ref[i])) continue;
        int32_t d = depth[i];
        if (d > cap) {
            stats.excludedCapped += d - cap;
            d = cap;
        }
        bump(stats.highQualityDepthHistogram, static_cast<size_t>(d));
        for (int t = 0; t < 14; ++t)
            if (WgsStats::kDepthThresholds[t] <= d) stats.depthAtLeast[t] += 1;
        bump(stats.unfilteredDepthHistogram, static_cast<size_t>(std::min(unfiltered[i], cap)));
    }
    return to;
}
