/*
 * Learns a mixture model of tumor allele fractions for somatic variants and answers the filters'
 * questions from it. accumulate keeps one observation for each non-symbolic ALT allele that the
 * artefact and non-somatic thresholds let through, grouped by contig and position, and mergeFrom
 * joins such collections. learn then sets the contig order and seeds extra binomial clusters once,
 * from peaks in a weighted allele-fraction density. It then runs EM steps that update cluster
 * weights, cluster shapes and per-indel-length priors, and clears the observations for the next
 * pass. Filters read logSomaticLikelihood, logPrior and errorPosterior, and SomaticModelHold gives
 * each copy its own model and carries priors back through takePriors.
 */
#include "algo/tnfilter/somatic_clustering.h"

#include <algorithm>
#include <cmath>

#include "algo/tnfilter/tnfilter_registry.h"
#include "algo/callbase/variant_getter.h"
#include "base/digamma_erf.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/log_math.h"

namespace {

constexpr double kLog10E = 0.4342944819032518;
constexpr double kLn10 = 2.302585092994046;

// lnGamma without the process-wide sign of lgamma: safe from any thread.
double lnBeta(double x, double y) { return lnGamma(x) + lnGamma(y) - lnGamma(x + y); }

// ln C(n, k), from the shared log10 helper.
double lnChoose(int32_t n, int32_t k) { return log10BinomialCoefficient(n, k) / kLog10E; }

// P(k of n) at allele fraction p, with p = 0 handled exactly.
double binomialProbability(int32_t n, int32_t k, double p)
{
    // Exact ends: at p = 0 only k = 0 is possible and at p = 1 only k = n, so log10(0) is never
    // taken.
    if (p <= 0) return k == 0 ? 1.0 : 0.0;
    if (p >= 1) return k == n ? 1.0 : 0.0;
    return std::pow(10.0, log10BinomialProbability(n, k, std::log10(p)));
}

} // namespace

// ---------------------------------------------------------------------------
// Clusters

void SomaticCluster::updateNormalizer() { logNormalizer = lnGamma(alpha + beta) - lnGamma(alpha) - lnGamma(beta); }

// Builds a beta whose standard deviation is relativeSd × mean: the variance m(1-m)/(α+β+1) gives
// α+β = (1-m)/(relativeSd² m) - 1. With mean 0.25 and relativeSd 0.1, α+β = 299, α = 74.75 and β =
// 224.25. The mean is capped at 0.99.
void SomaticCluster::setMean(double m)
{
    mean = std::min(m, 0.99);
    const double c = (1 - mean) / (relativeSd * relativeSd * mean) - 1;
    alpha = mean * c;
    beta = c - alpha;
    updateNormalizer();
}

// Log beta-binomial probability of alt of depth reads. Binomial clusters use it too, with the
// tight α and β from setMean.
double SomaticCluster::logLikelihood(int32_t alt, int32_t depth) const
{
    return lnChoose(depth, alt) + lnGamma(alt + alpha) + lnGamma(depth - alt + beta) - lnGamma(depth + alpha + beta) +
           logNormalizer;
}

// pi is the prior of a true variant and logOdds its log likelihood ratio over error; the result is
// the error probability. With odds ln 1000 and prior 1e-6, d ≈ -6.9, giving about 0.999.
double errorPosterior(double logOdds, double logPrior)
{
    const double pi = std::exp(logPrior);
    const double alt = std::log1p(-pi);
    // (1 - pi) / ((1 - pi) + pi e^logOdds), through the difference of the
    // two logarithms.
    const double d = logOdds + logPrior - alt;
    // d is NaN for a NaN logOdds or for infinities that cancel; then a positive logOdds means no
    // error, and anything else means error. Above 700 exp would overflow, so the result is 0.
    if (std::isnan(d)) return std::isnan(logOdds) ? NAN : (logOdds > 0 ? 0.0 : 1.0);
    if (d > 700) return 0.0;
    return 1 / (1 + std::exp(d));
}

// Cuts the density bg over the grid af at local minima and at the end. Each cut yields the af of
// the highest bg since the last cut and the trapezoid area under that stretch; the first trapezoid
// starts at af 0, bg 0.
std::vector<std::pair<double, double>> identifyPeaks(const std::vector<double>& af, const std::vector<double>& bg)
{
    std::vector<std::pair<double, double>> peaks;
    const size_t n = std::min(af.size(), bg.size());
    double area = 0, best = 0, bestAf = 0;
    for (size_t i = 0; i < n; ++i) {
        const double y = bg[i];
        const double prev = i > 0 ? bg[i - 1] : 0;
        const double next = i + 1 < n ? bg[i + 1] : 0;
        area += (af[i] - (i > 0 ? af[i - 1] : 0)) * (y + prev) / 2;
        if (y > best) {
            best = y;
            bestAf = af[i];
        }
        // A minimum needs at least one strictly higher neighbour, so a flat run is cut once; the
        // valley point then opens the next stretch.
        if (i > 0 && (i + 1 == n || (prev >= y && next > y) || (prev > y && next >= y))) {
            peaks.emplace_back(bestAf, area);
            area = 0;
            best = y;
            bestAf = af[i];
        }
    }
    return peaks;
}

// ---------------------------------------------------------------------------
// The model

SomaticModelHold::SomaticModelHold(const SomaticModelHold& other)
    : owned(other.model != nullptr ? std::make_unique<SomaticClustering>(*other.model) : nullptr), model(owned.get())
{
    // The copy keeps the priors it looks up for lengths that are not in its table.
    if (owned) owned->keepLookedUpPriors();
}

// Writes every entry of the other's prior table over this model's; nothing happens when either
// hold is empty.
void SomaticModelHold::takePriors(const SomaticModelHold& other)
{
    if (model == nullptr || other.model == nullptr) return;
    for (const auto& [length, v] : other.model->priorTable()) model->setLogPrior(length, v);
}

// Starts with prior ln 1e-6 for an SNV and ln 1e-7 for each indel length up to maxIndelLength
// either way. There are two clusters: background with weight 1 + highAfWeight and high-AF with
// highAfWeight. These weights stay relative until emStep makes them shares.
SomaticClustering::SomaticClustering(double callableSites)
    : logNotArtifactPrior(std::log(0.1)), callableSites(callableSites)
{
    logPriors[0] = std::log(1e-6);
    for (int32_t l = 1; l <= maxIndelLength; ++l) logPriors[l] = logPriors[-l] = std::log(1e-7);
    SomaticCluster background, high;
    background.logWeight = std::log(1 + highAfWeight);
    background.updateNormalizer();
    high.alpha = highAfAlpha;
    high.beta = highAfBeta;
    high.logWeight = std::log(highAfWeight);
    high.updateNormalizer();
    clusters = {background, high};
}

template <class F>
void SomaticClustering::forEachObservation(F&& f) const
{
    // Walks only the contigs in contigOrder, in that order, so nothing is visited before learn
    // sets the order.
    for (const std::string& contig : contigOrder) {
        const auto it = observations.find(contig);
        if (it == observations.end()) continue;
        for (const auto& [pos, list] : it->second)
            for (const SomaticObservation& o : list) f(o);
    }
}

// Counts every stored observation, including those on contigs outside contigOrder.
size_t SomaticClustering::observationCount() const
{
    size_t n = 0;
    for (const auto& [c, m] : observations)
        for (const auto& [p, v] : m) n += v.size();
    return n;
}

void SomaticClustering::accumulate(const VariantGetter& record, const std::string& tumorSample,
                                   const std::vector<double>& artifactProbs, const std::vector<double>& nonSomaticProbs)
{
    const std::vector<int32_t> ad = getFormatInts(record, tumorSample, "AD");
    const std::vector<double> tlods = getInfoReals(record, "TLOD");
    if (ad.empty() || tlods.empty()) return;
    const VCFRecord& r = record.record();
    if (ad.size() != tlods.size() + 1 || r.alt.size() != tlods.size())
        throw InputError(
            format_error("Invalid VCF format with inconsistent number of fields at %s:%d", r.chrom.c_str(), r.pos));
    // Depth is REF plus every non-symbolic ALT count, summed in 64 bits and clamped into int32
    // below.
    int64_t depth = ad[0];
    for (size_t i = 0; i < r.alt.size(); ++i)
        if (!isSymbolicAllele(r.alt[i])) depth += ad[i + 1];
    for (size_t i = 0; i < r.alt.size(); ++i) {
        if (isSymbolicAllele(r.alt[i])) continue;
        const double art = i < artifactProbs.size() ? artifactProbs[i] : 0.0;
        const double non = i < nonSomaticProbs.size() ? nonSomaticProbs[i] : 0.0;
        // A probability that is no number counts as above the threshold.
        if (!(art <= artifactThreshold)) {
            ++artifactCount;
            continue;
        }
        // Artefacts are counted toward the not-artefact prior, while non-somatic alleles are
        // dropped without a count.
        if (!(non <= artifactThreshold)) continue;
        SomaticObservation o;
        o.tumorLogOdds = tlods[i] * kLn10;
        o.altCount = ad[i + 1];
        o.depth = int32_t(std::clamp<int64_t>(depth, 0, INT32_MAX));
        o.artifactProb = art;
        o.indelLength = r.alt[i].length - r.ref.length;
        // Chance that the allele is an artefact or non-somatic: art 0.1 and non 0.2 give 1 - 0.9 ×
        // 0.8 = 0.28.
        o.notSomaticProb = 1 - (1 - art) * (1 - non);
        observations[r.chrom][uint32_t(r.pos)].push_back(o);
    }
}

// Appends the other's observations after this one's at each position, lets its priors overwrite
// equal lengths and adds its artefact count.
void SomaticClustering::mergeFrom(const SomaticClustering& other)
{
    for (const auto& [contig, byPos] : other.observations) {
        auto& mine = observations[contig];
        for (const auto& [pos, list] : byPos) {
            std::vector<SomaticObservation>& v = mine[pos];
            v.insert(v.end(), list.begin(), list.end());
        }
    }
    for (const auto& [l, v] : other.logPriors) logPriors[l] = v;
    artifactCount += other.artifactCount;
}

// A length not in the table gets the smallest stored prior (1.0 for an empty table), and keeps it
// only when keepsLookups is set. An SNV's prior is split over three bases, so ln 1e-6 becomes
// ln(1e-6 / 3).
double SomaticClustering::logPrior(int32_t indelLength) const
{
    const auto it = logPriors.find(indelLength);
    double v;
    if (it != logPriors.end()) {
        v = it->second;
    } else {
        v = 1.0;
        for (const auto& [l, x] : logPriors) v = std::min(v, x);
        if (keepsLookups) logPriors[indelLength] = v;
    }
    return indelLength == 0 ? v - std::log(3.0) : v;
}

// Each cluster's share of the weighted likelihood of alt of depth, normalized across clusters;
// emStep uses these as responsibilities.
std::vector<double> SomaticClustering::clusterPosteriors(int32_t alt, int32_t depth) const
{
    std::vector<double> v;
    v.reserve(clusters.size());
    for (const SomaticCluster& c : clusters) v.push_back((c.logLikelihood(alt, depth) + c.logWeight) * kLog10E);
    normalizeLog10(v, false, false);
    return v;
}

// ln of the weighted sum over clusters of each cluster's probability, summed in log10.
double SomaticClustering::logSomaticLikelihood(int32_t alt, int32_t depth) const
{
    std::vector<double> v;
    v.reserve(clusters.size());
    for (const SomaticCluster& c : clusters) v.push_back((c.logLikelihood(alt, depth) + c.logWeight) * kLog10E);
    return log10SumLog10(v) / kLog10E;
}

// Each term rescales the tumor log odds, read as evidence against a uniform allele fraction, to
// one cluster's beta; the binomial coefficients cancel between the lnBeta terms. The summed odds
// and the length prior give the chance of noise, and NaN counts as noise.
double SomaticClustering::noiseProbability(const SomaticObservation& o) const
{
    const int32_t k = o.altCount, n = o.depth;
    if (k < 0 || n < k) return 1.0; // counts that make no sense are no evidence
    const double flat = lnBeta(k + 1, n - k + 1);
    std::vector<double> t;
    t.reserve(clusters.size());
    for (const SomaticCluster& c : clusters)
        t.push_back(
            (c.logWeight + lnBeta(k + c.alpha, n - k + c.beta) - lnBeta(c.alpha, c.beta) - flat + o.tumorLogOdds) *
            kLog10E);
    const double L = log10SumLog10(t) / kLog10E;
    const double p = errorPosterior(L, logPrior(o.indelLength));
    return std::isnan(p) ? 1.0 : p;
}

// An observation weighs by the chance that it is not an artefact, not non-somatic and not noise.
double SomaticClustering::observationWeight(const SomaticObservation& o) const
{
    return (1 - o.artifactProb) * (1 - o.notSomaticProb) * (1 - noiseProbability(o));
}

// Weighted allele-fraction quantiles: an AF is taken each time the running weight passes the next
// multiple of total/count, and next then skips past it, so one heavy observation adds one point.
// Weights 1 at 0.1, 0.2, 0.3 and 0.4 with count 2 give 0.3, then the largest AF, 0.4.
std::vector<double> SomaticClustering::afQuantiles(int32_t count) const
{
    std::vector<std::pair<double, double>> pairs;
    forEachObservation([&](const SomaticObservation& o) {
        if (o.depth > 0) pairs.emplace_back(double(o.altCount) / o.depth, observationWeight(o));
    });
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    double total = 0;
    for (const auto& p : pairs) total += p.second;
    std::vector<double> grid;
    if (pairs.empty() || !(total > 0) || count <= 0) return grid;
    const double step = total / count;
    double cumulative = 0, next = step;
    for (const auto& [af, w] : pairs) {
        cumulative += w;
        if (next < cumulative) {
            if (grid.empty() || std::fabs(af - grid.back()) > 1e-10) grid.push_back(af);
            while (next < cumulative) next += step;
        }
    }
    const double largest = pairs.back().first;
    if (grid.empty() || std::fabs(largest - grid.back()) > 1e-10) grid.push_back(largest);
    // Keeps the top grid point below 1.
    if (grid.back() >= 1) grid.back() = 0.9999999999;
    return grid;
}

void SomaticClustering::emStep(bool updatePriors)
{
    // Each cluster starts with a pseudo-count of 1, and every indel length in range gets a sum, so
    // a length with no observation still gets a floored prior.
    std::vector<double> totals(clusters.size(), 1.0);
    std::vector<std::vector<double>> resp(clusters.size());
    std::map<int32_t, double> sums;
    for (int32_t l = -maxIndelLength; l <= maxIndelLength; ++l) sums[l] = 0;
    // Artefact mass is the count from accumulate plus each kept observation's artefact
    // probability.
    double artifactTotal = artifactCount;
    std::vector<const SomaticObservation*> walk;
    forEachObservation([&](const SomaticObservation& o) { walk.push_back(&o); });
    for (const SomaticObservation* o : walk) {
        const double w = observationWeight(*o);
        sums[o->indelLength] += w;
        const std::vector<double> p = clusterPosteriors(o->altCount, o->depth);
        for (size_t c = 0; c < clusters.size(); ++c) {
            // A responsibility is the cluster posterior times the observation weight; a NaN
            // posterior gives 0.
            const double r = std::isnan(p[c]) ? 0.0 : p[c] * w;
            totals[c] += r;
            resp[c].push_back(r);
        }
        artifactTotal += o->artifactProb;
    }
    double all = 0;
    for (const double t : totals) all += t;
    for (size_t c = 0; c < clusters.size(); ++c) {
        SomaticCluster& cl = clusters[c];
        cl.logWeight = std::log(totals[c] / all);
        if (cl.family == SomaticCluster::kBetaBinomial) {
            // Beta-binomial clusters take epochs passes, with one step per observation moving α by
            // learningRate × ga × responsibility and β likewise. α stays at least 1 and β at least
            // 0.5, and a non-finite step is skipped.
            for (int64_t e = 0; e < cl.epochs; ++e) {
                for (size_t i = 0; i < walk.size(); ++i) {
                    const double n = walk[i]->depth, k = walk[i]->altCount, r = resp[c][i];
                    const double s = DPSI(cl.alpha + cl.beta + n) - DPSI(cl.alpha + cl.beta);
                    const double ga = DPSI(k + cl.alpha) - DPSI(cl.alpha) - s;
                    const double gb = DPSI(n - k + cl.beta) - DPSI(cl.beta) - s;
                    const double a = std::max(1.0, cl.alpha + cl.learningRate * ga * r);
                    const double b = std::max(0.5, cl.beta + cl.learningRate * gb * r);
                    if (std::isfinite(a) && std::isfinite(b)) {
                        cl.alpha = a;
                        cl.beta = b;
                    }
                }
            }
            cl.updateNormalizer();
        } else if (cl.family == SomaticCluster::kBinomial) {
            // Binomial clusters take the responsibility-weighted ALT fraction, with 1e-4 added
            // above and below so that no responsibility gives 1 rather than 0/0. Without a contig
            // order the mean is 1 before the cap at 1 - relativeSd.
            double m = 1;
            if (!contigOrder.empty()) {
                double num = 1e-4, den = 1e-4;
                for (size_t i = 0; i < walk.size(); ++i) {
                    num += walk[i]->altCount * resp[c][i];
                    den += walk[i]->depth * resp[c][i];
                }
                m = num / den;
            }
            cl.setMean(std::min(m, 1 - cl.relativeSd));
        }
    }
    if (!updatePriors) return;
    double S = 0;
    for (const auto& [l, v] : sums) S += v;
    // Smoothed share of non-artefact mass: a weighted sum of 98 with no artefacts gives
    // ln(99/100). S also counts lengths outside the prior range.
    logNotArtifactPrior = std::log((1 + S) / (S + artifactTotal + 2));
    // Each length's prior is its weighted count per callable site, floored at 1e-8 for SNVs and
    // 1e-9 for indels: 300 SNVs over 3e7 sites give 1e-5. This is skipped when callableSites is 0.
    if (callableSites != 0) {
        for (int32_t l = -maxIndelLength; l <= maxIndelLength; ++l)
            logPriors[l] = std::log(std::max(l == 0 ? 1e-8 : 1e-9, sums[l] / callableSites));
    }
}

void SomaticClustering::seedClusters()
{
    std::vector<const SomaticObservation*> walk;
    forEachObservation([&](const SomaticObservation& o) { walk.push_back(&o); });
    std::vector<double> w;
    double W = 0;
    // Observation weights are taken once, from the clusters at entry, and reused in every round.
    for (const SomaticObservation* o : walk) {
        w.push_back(observationWeight(*o));
        W += w.back();
    }
    double best = -1e10;
    int32_t kept = 0;
    while (kept < maxSeedRounds) {
        const std::vector<double> grid = afQuantiles(quantileCount);
        std::vector<double> saved;
        for (const SomaticCluster& c : clusters) saved.push_back(c.logWeight);
        std::vector<double> bg(grid.size(), 0.0);
        for (size_t d = 0; d < walk.size(); ++d) {
            const int32_t k = walk[d]->altCount, n = walk[d]->depth;
            if (n <= 0 || w[d] <= 0) continue;
            // Each observation adds (n+1) Binom(k; n, p) at each grid AF p, which integrates to 1
            // over p, scaled by its weight and its background responsibility.
            const double background = clusterPosteriors(k, n)[0];
            for (size_t u = 0; u < grid.size(); ++u)
                bg[u] += binomialProbability(n, k, grid[u]) * w[d] * background * (n + 1);
        }
        const std::vector<std::pair<double, double>> peaks = identifyPeaks(grid, bg);
        if (peaks.empty()) break;
        double total = 0, peakAf = 0, peakArea = 0;
        for (const auto& [af, area] : peaks) {
            total += area;
            if (area > peakArea) {
                peakArea = area;
                peakAf = af;
            }
        }
        const size_t idx = std::min(size_t(quantileCount * peakQuantile), grid.size() - 1);
        // Stops when the grid AF at quantile peakQuantile lies above the largest peak's AF.
        if (grid[idx] > peakAf) break;
        // The new cluster's weight is the peak's share of all peak area, capped at
        // maxNewClusterWeight and set relative to the background, whose weight grows by the factor
        // 1 + f.
        const double f = std::min(peakArea / total, maxNewClusterWeight);
        if (!(f > 0)) break;
        SomaticCluster c;
        c.family = SomaticCluster::kBinomial;
        c.setMean(peakAf);
        c.logWeight = std::log(f) + clusters[0].logWeight;
        clusters.push_back(c);
        clusters[0].logWeight += std::log1p(f);
        for (int32_t i = 0; i < emIterations; ++i) emStep(false);
        // The score is the weighted log-likelihood minus ln W per cluster; a round that lowers it
        // removes the new cluster, restores the saved weights and ends seeding.
        double score = -double(clusters.size()) * std::log(W);
        for (size_t d = 0; d < walk.size(); ++d)
            if (w[d] > 0) score += w[d] * logSomaticLikelihood(walk[d]->altCount, walk[d]->depth);
        if (score >= best) {
            best = score;
            ++kept;
        } else {
            clusters.pop_back();
            for (size_t i = 0; i < clusters.size(); ++i) clusters[i].logWeight = saved[i];
            break;
        }
    }
    // Set even when no cluster was added, so later learn calls skip seeding.
    seeded = true;
}

void SomaticClustering::learn(const std::vector<Contig>& contigs)
{
    // The contig order comes first because forEachObservation walks only these contigs. With no
    // observations nothing is learnt, and seeding waits for a later call.
    contigOrder.clear();
    for (const Contig& c : contigs) contigOrder.emplace_back(c.name);
    if (observations.empty()) return;
    if (!seeded) seedClusters();
    for (int32_t i = 0; i < emIterations; ++i) emStep(true);
    // Clears the pass's observations and artefact count so the next pass starts afresh; the learnt
    // clusters and priors remain.
    artifactCount = 0;
    observations.clear();
}

// Writes each prior from the longest deletion to the longest insertion, with 0 for a length not
// stored, then one line per cluster. After the first failed write the && stops further writes, and
// false is returned.
bool SomaticClustering::writeParams(FILE* out) const
{
    auto prior = [&](int32_t l) {
        const auto it = logPriors.find(l);
        return it == logPriors.end() ? 0.0 : it->second;
    };
    bool ok = true;
    for (int32_t l = -maxIndelLength; l <= -1; ++l)
        ok = ok && std::fprintf(out, "#<METADATA>Ln prior of deletion of length %d=%.10g\n", l, prior(l)) > 0;
    ok = ok && std::fprintf(out, "#<METADATA>Ln prior of SNV=%.10g\n", prior(0)) > 0;
    for (int32_t l = 1; l <= maxIndelLength; ++l)
        ok = ok && std::fprintf(out, "#<METADATA>Ln prior of insertion of length %d=%.10g\n", l, prior(l)) > 0;
    for (size_t i = 0; i < clusters.size() && ok; ++i) {
        const SomaticCluster& c = clusters[i];
        // Clusters 0 and 1 print α and β under the background and high-AF labels; later clusters
        // print their mean.
        if (i == 0)
            ok = std::fprintf(out,
                              "#<METADATA>Background beta-binomial cluster=weight = %.4f, alpha = %.2f, beta = %.2f\n",
                              std::exp(c.logWeight), c.alpha, c.beta) > 0;
        else if (i == 1)
            ok =
                std::fprintf(out, "#<METADATA>High-AF beta-binomial cluster=weight = %.4f, alpha = %.2f, beta = %.2f\n",
                             std::exp(c.logWeight), c.alpha, c.beta) > 0;
        else
            ok = std::fprintf(out, "#<METADATA>Binomial cluster=weight = %.4f, mean = %.3f\n", std::exp(c.logWeight),
                              c.mean) > 0;
    }
    return ok;
}
