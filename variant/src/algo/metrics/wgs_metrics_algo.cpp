#include "algo/metrics/wgs_metrics_algo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "algo/metrics/read_metrics_algo.h"
#include "algo/frame/option_set.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/output_file.h"
#include "base/output_folder.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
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

// Draws qualities for the sensitivity estimate: up to 600 attempts, each
// taking two uniform doubles u1 and u2 from a 48-bit linear congruential
// generator (state = (state * kMul + 11) mod 2^48, a double from a 26-bit and
// a 27-bit step), giving candidate i = u1 * p.size() and accepting it when
// u2 < p[i]; 0 after 600 rejections.
//
// The attempts form one stream, attempt t taking the steps 4t + 1 to 4t + 4
// after the seed, and a draw ends at the first accepted attempt after the
// previous draw.  So the stream is judged in blocks of attempts, in parallel
// on the pool (each block starts from its own state, state_k = a_k * seed +
// c_k), and the draws are read off the accepted attempts in order: a draw
// takes the next accepted attempt when it lies fewer than 600 attempts
// ahead, else it gives 0 and moves 600 attempts on.
//
// Most attempts fail, and cheaply told: the first step of an attempt fixes u1
// to within 2^-12, so to one or two candidates, and the third step fixes u2
// from below, so an attempt whose u1 bucket cannot accept that u2 is passed
// over on two steps.  An attempt that may succeed is judged exactly.
class QualityStream {
public:
    // Ready for `draws` draws (more only cost more time).
    QualityStream(const std::vector<double>& p, uint64_t seed, uint64_t draws, thread_coop* pool)
        : p(p), seed((seed ^ kMul) & kMask), pool(pool != nullptr && pool->size() >= 2 ? pool : nullptr), draws(draws)
    {
        Affine f{kMul, kAdd};
        for (int k = 0; k < 4 * kBatch; ++k) {
            steps[k] = f;
            f = f.then({kMul, kAdd});
        }
        // A bucket's limit: no attempt in it succeeds when its third state is
        // at or above the limit, that is when u2, scaled to 53 bits, is at or
        // above the bound B of its candidates (the top 26 of those bits come
        // from that state: below B needs them below ceil(B / 2^27)).  The
        // candidates of a bucket are widened by one on each side against
        // rounding; a bucket that may reach past the last candidate is always
        // judged exactly.
        const uint64_t n = p.size();
        for (uint64_t h = 0; h < kBuckets; ++h) {
            const uint64_t lo = (h * n) / kBuckets, hi = ((h + 1) * n) / kBuckets + 1;
            uint64_t bound = 0;
            if (hi >= n) {
                bound = UINT64_MAX;
            } else {
                for (uint64_t i = lo > 0 ? lo - 1 : 0; i <= hi; ++i)
                    bound = std::max(bound, static_cast<uint64_t>(std::ceil(acceptance(p[i]) * 0x1.0p53)));
            }
            bucketLimit[h] = (bound / (uint64_t(1) << 27) + (bound % (uint64_t(1) << 27) != 0)) << 22;
        }
        double sum = 0;
        for (double x : p) sum += acceptance(x);
        anyAccepted = sum > 0;
        // Attempts a draw takes on average: an attempt succeeds with the
        // mean of p, and a draw gives up after 600.
        attemptsPerDraw = anyAccepted ? std::min(600.0, static_cast<double>(p.size()) / sum) : 600.0;
    }

    int draw()
    {
        // With no acceptance possible every draw gives 0, whatever the state.
        if (!anyAccepted) return 0;
        for (;;) {
            if (next < accepted.size()) {
                const Accepted& a = accepted[next];
                if (a.attempt - position < 600) {
                    position = a.attempt + 1;
                    ++next;
                    ++drawn;
                    return a.candidate;
                }
            }
            if (position + 600 <= judged) {
                position += 600;
                ++drawn;
                return 0;
            }
            judgeMore();
        }
    }

private:
    // x -> mul * x + add, mod 2^48.
    struct Affine {
        uint64_t mul, add;
        uint64_t operator()(uint64_t x) const { return (mul * x + add) & kMask; }
        // This map, then g.
        Affine then(const Affine& g) const { return {(g.mul * mul) & kMask, (g.mul * add + g.add) & kMask}; }
    };
    struct Accepted {
        uint64_t attempt;
        int candidate;
    };

    static constexpr int kBatch = 16;
    static constexpr uint64_t kMinRound = uint64_t(1) << 14; // fewest attempts judged at once
    static constexpr uint64_t kMaxBlock = uint64_t(1) << 19; // most attempts judged by one task
    static constexpr uint64_t kBuckets = 4096;               // by the top 12 bits of a state
    static constexpr uint64_t kMul = 0x5DEECE66DULL;
    static constexpr uint64_t kAdd = 11;
    static constexpr uint64_t kMask = (1ULL << 48) - 1;

    // The chance that u2 < x: none for a weight that is not above 0 (NaN
    // included).
    static double acceptance(double x) { return x > 0 ? std::min(x, 1.0) : 0.0; }

    // The state before attempt t.
    uint64_t stateBefore(uint64_t t) const
    {
        Affine jump{1, 0}, power{kMul, kAdd};
        for (uint64_t n = 4 * t; n != 0; n >>= 1) {
            if (n & 1) jump = jump.then(power);
            power = power.then(power);
        }
        return jump(seed);
    }

    // The accepted attempts of [first, first + count), in order; count is a
    // multiple of kBatch.
    void judge(uint64_t first, uint64_t count, std::vector<Accepted>& out) const
    {
        uint64_t s = stateBefore(first);
        const double n = static_cast<double>(p.size());
        for (uint64_t t = first; t < first + count; t += kBatch) {
#pragma GCC unroll 16
            for (int j = 0; j < kBatch; ++j) {
                const uint64_t s1 = steps[4 * j](s), s3 = steps[4 * j + 2](s);
                if (s3 >= bucketLimit[s1 >> 36]) [[likely]]
                    continue;
                const uint64_t s2 = steps[4 * j + 1](s), s4 = steps[4 * j + 3](s);
                const double u1 = static_cast<double>(((s1 >> 22) << 27) + (s2 >> 21)) * 0x1.0p-53;
                const double u2 = static_cast<double>(((s3 >> 22) << 27) + (s4 >> 21)) * 0x1.0p-53;
                const size_t i = static_cast<size_t>(u1 * n);
                if (u2 < p[i]) out.push_back({t + static_cast<uint64_t>(j), static_cast<int>(i)});
            }
            s = steps[4 * kBatch - 1](s);
        }
    }

    // Judges the next stretch of the stream: about what the draws still to
    // come need (at least enough for the next draw, at most kMaxBlock per
    // task, so that the accepted attempts kept stay few), in one block per
    // task.
    void judgeMore()
    {
        accepted.erase(accepted.begin(), accepted.begin() + static_cast<std::ptrdiff_t>(next));
        next = 0;
        const double left = draws > drawn ? static_cast<double>(draws - drawn) : 1.0;
        const uint64_t want = std::max(kMinRound, static_cast<uint64_t>(left * attemptsPerDraw * 1.02));
        const uint64_t blocks = pool != nullptr ? 2 * static_cast<uint64_t>(pool->size()) : 1;
        const uint64_t block = std::min(kMaxBlock, (want / blocks + kBatch) / kBatch * kBatch);
        std::vector<std::vector<Accepted>> found(blocks);
        if (pool == nullptr) {
            judge(judged, block, found[0]);
        } else {
            std::vector<std::future<void>> tasks;
            for (uint64_t b = 0; b < blocks; ++b)
                tasks.push_back(pool->async(
                    [this, &found, b, block, first = judged + b * block] { judge(first, block, found[b]); }));
            std::exception_ptr failure;
            for (auto& t : tasks) {
                pool->run(0);
                try {
                    t.get();
                } catch (...) {
                    if (!failure) failure = std::current_exception();
                }
            }
            if (failure) std::rethrow_exception(failure);
        }
        for (const auto& f : found) accepted.insert(accepted.end(), f.begin(), f.end());
        judged += blocks * block;
    }

    const std::vector<double>& p;
    const uint64_t seed;
    thread_coop* const pool;
    const uint64_t draws;
    uint64_t drawn = 0;
    bool anyAccepted = false;
    double attemptsPerDraw = 600;
    Affine steps[4 * kBatch]; // steps[k]: k + 1 steps on
    uint64_t bucketLimit[kBuckets];
    std::vector<Accepted> accepted; // judged and not yet drawn, from next on
    size_t next = 0;
    uint64_t judged = 0;   // attempts judged so far
    uint64_t position = 0; // the attempt the next draw starts at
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

double theoreticalHetSensitivity(const std::vector<double>& w, const std::vector<double>& D, int32_t M, double theta,
                                 thread_coop* pool)
{
    const size_t R = std::min<size_t>(D.size(), 1001);
    if (M <= 0 || R == 0 || w.empty()) return 0;
    double m = 0;
    for (double x : w) m = std::max(m, x);
    std::vector<double> p(w.size());
    for (size_t i = 0; i < w.size(); ++i) p[i] = m > 0 ? w[i] / m : 0;

    auto sampler = std::make_unique<QualityStream>(p, 51, static_cast<uint64_t>(M) * R, pool);
    auto draw = [&]() { return sampler->draw(); };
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
    // P[k][n]: share of the sums of k qualities that reach T[n].  The sums
    // are small whole numbers, so a count of each value stands in for the
    // sorted list: below[v] sums lie under v.
    std::vector<std::vector<double>> P(R, std::vector<double>(R, 0.0));
    std::vector<size_t> below;
    for (size_t k = 0; k < R; ++k) {
        const std::vector<int32_t>& sums = S[k];
        const int32_t top = *std::max_element(sums.begin(), sums.end());
        below.assign(static_cast<size_t>(top) + 2, 0);
        for (int32_t v : sums) ++below[static_cast<size_t>(v) + 1];
        for (size_t v = 1; v < below.size(); ++v) below[v] += below[v - 1];
        for (size_t n = 0; n < R; ++n) {
            // Sums under T[n] are those under the least whole number not below it.
            const double t = std::ceil(T[n]);
            const size_t j = t > static_cast<double>(top) ? sums.size() : below[static_cast<size_t>(std::max(t, 0.0))];
            if (j >= sums.size()) break;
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

void WgsStats::summarize(const WgsMetricsOptions& options, thread_coop* pool)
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
        hetSnpSensitivity = theoreticalHetSensitivity(w, D, options.sampleSize, 3.0, pool);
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
    static const AlgoSpec s{.options = rows,
                            .unknownOption = "invalid option?",
                            .needs = METRICS_NEEDS,
                            .synopsis = "wgs_metrics.txt",
                            .readme = "WgsMetricsAlgo"};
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
        throw RuntimeError(named_error(name, "Failed to open file %s: %s", outputPath.c_str(),
                                       outputOpenFailure(outputPath, errno).c_str()));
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
    stats.summarize(options, ctx->pool);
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
        throw RuntimeError(
            named_error(algo->name, "Failed to fetch reference %s:%u-%u", ctx->piece.contig, from + 1, to));
    if (n == 0) return to;
    const uint32_t L = static_cast<uint32_t>(n);
    const uint32_t stepEnd = from + L;

    fetched.clear();
    {
        Timer::Stage stage(fetchTimer);
        ctx->readCache->fetch(from, stepEnd, 0x304, fetched);
    }
    const int cap = options->coverageCap;

    // The territory of the step: the positions whose reference base is known.
    territory.resize(L);
    int64_t territoryCount = 0;
    for (uint32_t i = 0; i < L; ++i) {
        territory[i] = isTerritory(ref[i]);
        territoryCount += territory[i];
    }

    // Calls f(position index, query offset, length) for every aligned block
    // of the read, clipped to the step.
    auto forBlocks = [&](const Read* r, auto&& f) {
        int64_t refPos = r->pos;
        int qoff = 0;
        for (int c = 0; c < r->n_cigar; ++c) {
            const int op = r->cigarOp(c);
            const int64_t len = r->cigarLen(c);
            if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
                const int64_t a = std::max<int64_t>(refPos, from), b = std::min<int64_t>(refPos + len, stepEnd);
                if (a < b)
                    f(static_cast<uint32_t>(a - from), qoff + static_cast<int>(a - refPos),
                      static_cast<uint32_t>(b - a));
            }
            if (bam_cigar_ref(op)) refPos += len;
            if (bam_cigar_query(op)) qoff += static_cast<int>(len);
        }
    };

    // Read-level filter.  Every aligned base of an excluded read is booked in
    // the step that holds it, so a read met by several steps counts once and
    // only its bases inside the traversed regions count.
    accepted.clear();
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
        forBlocks(r, [&](uint32_t, int, uint32_t n) { a += n; });
        *counter += static_cast<double>(a);
    }

    unfiltered.assign(L, 0);
    depth.assign(L, 0);
    auto qualsOf = [](const Read* r) -> const uint8_t* {
        const uint8_t* q = reinterpret_cast<const uint8_t*>(r->quals());
        return (q == nullptr || r->len == 0 || q[0] == 0xFF) ? nullptr : q;
    };
    // Counted in four lanes by position, so that runs of one quality do not
    // wait on one counter.
    int64_t qualCounts[4][256] = {};
    for (Read* r : accepted) {
        const uint8_t* q = qualsOf(r);
        if (q == nullptr) continue;
        forBlocks(r, [&](uint32_t i0, int off0, uint32_t n) {
            const uint8_t* qb = q + off0;
            const uint8_t* t = territory.data() + i0;
            int32_t* u = unfiltered.data() + i0;
            for (uint32_t k = 0; k < n; ++k) {
                // Qualities up to 2 never count: their bins take the bases
                // that do not.
                const bool counted = t[k] && qb[k] > 2 && u[k] < cap;
                ++qualCounts[k & 3][counted ? qb[k] : 0];
                u[k] += counted;
            }
        });
    }
    for (int v = 3; v < 256; ++v) {
        const int64_t c = qualCounts[0][v] + qualCounts[1][v] + qualCounts[2][v] + qualCounts[3][v];
        if (c != 0) bump(stats.unfilteredBaseqHistogram, static_cast<size_t>(v), c);
    }

    // Reads whose name occurs more than once in the step (overlapping mates,
    // a supplementary part beside its primary) count once per position.
    {
        Timer::Stage stage(overlapTimer);
        nameSlot.clear();
        slots.clear();
        nextInSlot.assign(accepted.size(), -1);
        slotOf.resize(accepted.size());
        for (size_t k = 0; k < accepted.size(); ++k) {
            const auto [it, inserted] =
                nameSlot.try_emplace(std::string_view(accepted[k]->name), static_cast<int32_t>(slots.size()));
            if (inserted) {
                slots.push_back({static_cast<int32_t>(k), static_cast<int32_t>(k), 1});
            } else {
                NameSlot& slot = slots[static_cast<size_t>(it->second)];
                nextInSlot[static_cast<size_t>(slot.last)] = static_cast<int32_t>(k);
                slot.last = static_cast<int32_t>(k);
                ++slot.size;
            }
            slotOf[k] = it->second;
        }
    }

    // Counts the bases of a read that pass the base filter into counts
    // (indexed by position - base) and books the others.
    int64_t excludedBaseq = 0;
    const int minBaseQual = options->minBaseQual;
    auto countPassing = [&](const Read* r, int32_t* counts, int64_t base) {
        const uint8_t* q = qualsOf(r);
        const char* bases = q != nullptr ? r->bases() : nullptr;
        forBlocks(r, [&](uint32_t i0, int off0, uint32_t n) {
            int32_t* c = counts + (static_cast<int64_t>(i0) - base);
            const uint8_t* t = territory.data() + i0;
            if (q == nullptr) {
                for (uint32_t k = 0; k < n; ++k) excludedBaseq += t[k];
                return;
            }
            const uint8_t* qb = q + off0;
            const char* b = bases + off0;
            for (uint32_t k = 0; k < n; ++k) {
                const bool passes = qb[k] > 2 && qb[k] >= minBaseQual && b[k] != 'N';
                c[k] += t[k] & passes;
                excludedBaseq += t[k] & !passes;
            }
        });
    };
    // Two reads of a name whose spans do not meet (mates apart) share no
    // position: they count as two single reads.
    for (NameSlot& slot : slots) {
        if (slot.size != 2) continue;
        const Read* a = accepted[static_cast<size_t>(slot.first)];
        const Read* b = accepted[static_cast<size_t>(slot.last)];
        if (static_cast<int64_t>(a->end) <= b->pos || static_cast<int64_t>(b->end) <= a->pos) slot.size = -2;
    }
    for (size_t k = 0; k < accepted.size(); ++k)
        if (slots[static_cast<size_t>(slotOf[k])].size < 2) countPassing(accepted[k], depth.data(), 0);
    int64_t overlapping = 0;
    for (const NameSlot& slot : slots) {
        if (slot.size < 2) continue;
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (int32_t k = slot.first; k >= 0; k = nextInSlot[static_cast<size_t>(k)]) {
            const Read* r = accepted[static_cast<size_t>(k)];
            lo = std::min<int64_t>(lo, std::max<int64_t>(r->pos, from));
            hi = std::max<int64_t>(hi, std::min<int64_t>(r->end, stepEnd));
        }
        if (hi <= lo) continue;
        members.assign(static_cast<size_t>(hi - lo), 0);
        for (int32_t k = slot.first; k >= 0; k = nextInSlot[static_cast<size_t>(k)])
            countPassing(accepted[static_cast<size_t>(k)], members.data(), lo - from);
        // A position the group covers counts once; its other bases overlap.
        int32_t* d = depth.data() + (lo - from);
        for (size_t k = 0; k < members.size(); ++k) {
            const int32_t covered = members[k] > 0;
            d[k] += covered;
            overlapping += members[k] - covered;
        }
    }
    stats.excludedOverlap += static_cast<double>(overlapping);
    stats.excludedBaseq += static_cast<double>(excludedBaseq);
    stats.genomeTerritory += static_cast<uint64_t>(territoryCount);

    // Positions by the number of depth thresholds their capped depth meets.
    int64_t thresholdsMet[15] = {0};
    for (uint32_t i = 0; i < L; ++i) {
        if (!territory[i]) continue;
        int32_t d = depth[i];
        if (d > cap) {
            stats.excludedCapped += d - cap;
            d = cap;
        }
        bump(stats.highQualityDepthHistogram, static_cast<size_t>(d));
        int met = 0;
        while (met < 14 && WgsStats::kDepthThresholds[met] <= d) ++met;
        ++thresholdsMet[met];
        bump(stats.unfilteredDepthHistogram, static_cast<size_t>(std::min(unfiltered[i], cap)));
    }
    int64_t atLeast = 0;
    for (int t = 13; t >= 0; --t) {
        atLeast += thresholdsMet[t + 1];
        stats.depthAtLeast[t] += static_cast<double>(atLeast);
    }
    return to;
}
