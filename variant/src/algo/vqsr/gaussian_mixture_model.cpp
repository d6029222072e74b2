/*
 * Fits and applies a Gaussian mixture over annotation vectors. runVBEM seeds the component means
 * by k-means from random starts, then alternates EStep and MStep until the change in mixture
 * weights drops below prob_tol, and ends with a maximum-likelihood pass in evaluateModelParam.
 * evaluateData and evaluateDatum then score data, and findCulprit compares two fitted models one
 * annotation at a time. Every pass over the data goes through forChunks, with per-chunk buffers
 * that are summed in chunk order. responsibility, filled by EStep and read by the next MStep, is
 * the state that links the two steps.
 */
#include "algo/vqsr/gaussian_mixture_model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <future>
#include <utility>

#include "base/java_random.h"
#include "base/coop.h"
#include "base/timer.h"

namespace {

// Replaces log10 values by their powers of ten relative to the largest one,
// 10^(v - max), and returns the sum of those.
double powersRelativeToMax(std::vector<double>& v)
{
    // v must be non-empty. Subtracting the maximum keeps the largest term at exactly 1, so no
    // power overflows. For example, {-1, -2} becomes {1, 0.1} and the function returns 1.1.
    double m = v[0];
    for (size_t g = 1; g < v.size(); ++g)
        if (v[g] > m) m = v[g];
    double s = 0;
    for (double& x : v) {
        x = std::pow(10.0, x - m);
        s += x;
    }
    return s;
}

} // namespace

// Each component starts with the same prior counts, shrinkage and Dirichlet hyperparameters. rng
// is not owned and must outlive the model, which owns the components and deletes them.
GaussianMixtureModel::GaussianMixtureModel(int k, int n, const VarCalParam& p, JavaUtil::Random* generator)
    : numGaussians(k), numAnnotations(n), param(p), empiricalMu(static_cast<size_t>(n), 0.0),
      empiricalSigma(static_cast<size_t>(n) * n, 0.0), rng(generator)
{
    // The empirical prior is a zero mean and a diagonal covariance with 1/200 on each diagonal
    // entry. MStep passes it in as m0 and s0.
    for (int i = 0; i < n; ++i) empiricalSigma[static_cast<size_t>(i) * n + i] = 1.0 / 200.0;
    for (int i = 0; i < k; ++i)
        gaussians.push_back(new BayesianMultivariateGaussian(n, param.prior_counts, param.shrinkage, param.dirichlet));
    // The weights start uniform. With k = 4, each weight is log10(0.25).
    mixtureWeightLog10.assign(static_cast<size_t>(k), std::log10(1.0 / k));
    responsibility.resize(static_cast<size_t>(k));
}

GaussianMixtureModel::~GaussianMixtureModel()
{
    for (BayesianMultivariateGaussian* g : gaussians) delete g;
}

int GaussianMixtureModel::chunkCount(size_t n) const
{
    // A partsize below 1 is treated as 1. Because integer division truncates toward zero, n = 0
    // still gives one chunk (with an empty range), and n = 300000 with partsize 131072 gives
    // 299999 / 131072 + 1 = 3 chunks.
    const int64_t p = std::max<int32_t>(1, param.partsize);
    return static_cast<int>((static_cast<int64_t>(n) - 1) / p + 1);
}

void GaussianMixtureModel::forChunks(thread_coop* pool, size_t n,
                                     const std::function<void(int, size_t, size_t)>& body) const
{
    const size_t p = static_cast<size_t>(std::max<int32_t>(1, param.partsize));
    const int chunks = chunkCount(n);
    auto range = [&](int c, size_t& b, size_t& e) {
        b = std::min(n, static_cast<size_t>(c) * p);
        e = std::min(n, (static_cast<size_t>(c) + 1) * p);
    };
    // The loop runs serially without a pool or with a single chunk, so the chunk boundaries, and
    // with them the order of sums, are the same either way.
    if (pool == nullptr || chunks <= 1) {
        for (int c = 0; c < chunks; ++c) {
            size_t b, e;
            range(c, b, e);
            body(c, b, e);
        }
        return;
    }
    std::vector<std::future<void>> futures;
    futures.reserve(static_cast<size_t>(chunks));
    for (int c = 0; c < chunks; ++c) {
        size_t b, e;
        range(c, b, e);
        // body is captured by reference. That is only sound because every future is waited on
        // before this function returns.
        futures.push_back(pool->async([&body, c, b, e] { body(c, b, e); }));
    }
    for (auto& f : futures) {
        pool->run(0);
        f.wait();
    }
    // Exceptions are rethrown only after all tasks have finished, so no task is left running
    // against a body that has gone out of scope.
    for (auto& f : futures) f.get();
}

void GaussianMixtureModel::runVBEM(const std::vector<Datum*>& data)
{
    initRandomModel(data);
    if (param.debug) {
        std::fprintf(stderr, "Model after random init\n");
        print(stderr);
    }
    static Timer* mstepTimer = Timer::get("VBEM::MStep");
    for (int i = 0; i < param.max_iter; ++i) {
        EStep(data);
        {
            Timer::Stage stage(mstepTimer);
            MStep(data, empiricalMu, empiricalSigma, param.shrinkage, param.dirichlet, param.prior_counts, false);
        }
        const double delta = updateMixtureWeights();
        if (param.debug) std::fprintf(stderr, "iter %d: mixture weight delta %.5f\n", i, delta);
        // The loop stops once at least min_iter iterations have run and the weight change is below
        // prob_tol. With min_iter = 2, the earliest stop is after the second iteration.
        if (i >= param.min_iter - 1 && delta < param.prob_tol) break;
    }
    evaluateModelParam(data);
    if (param.debug) {
        std::fprintf(stderr, "Model after EM\n");
        print(stderr);
    }
}

void GaussianMixtureModel::initRandomModel(const std::vector<Datum*>& data)
{
    static Timer* timer = Timer::get("VBEM::initRandomModel");
    Timer::Stage stage(timer);
    const int n = numAnnotations;
    const int k = numGaussians;
    for (int g = 0; g < k; ++g) gaussians[g]->initializeRandomMu(*rng);
    const int chunks = chunkCount(data.size());
    std::vector<std::vector<std::vector<double>>> sums(static_cast<size_t>(chunks));
    std::vector<std::vector<int64_t>> counts(static_cast<size_t>(chunks));
    for (int iter = 0; iter < param.kmeans_iter; ++iter) {
        forChunks(coop, data.size(), [&](int, size_t b, size_t e) {
            for (size_t j = b; j < e; ++j) {
                Datum* d = data[j];
                double best = DBL_MAX;
                int nearest = -1;
                for (int g = 0; g < k; ++g) {
                    const double dist = gaussians[g]->distanceSquared(d->x.data());
                    // The strict comparison keeps the lowest index when distances tie. nearest
                    // stays -1 only when k is 0 or no distance is below DBL_MAX.
                    if (best > dist) {
                        best = dist;
                        nearest = g;
                    }
                }
                d->assignment = nearest >= 0 ? gaussians[nearest] : nullptr;
            }
        });
        // The means are cleared only after every datum has been assigned, because the assignment
        // pass reads them.
        for (BayesianMultivariateGaussian* g : gaussians) std::fill(g->mu.begin(), g->mu.end(), 0.0);
        forChunks(coop, data.size(), [&](int c, size_t b, size_t e) {
            auto& s = sums[c];
            auto& cnt = counts[c];
            s.assign(static_cast<size_t>(k), std::vector<double>(static_cast<size_t>(n), 0.0));
            cnt.assign(static_cast<size_t>(k), 0);
            for (size_t j = b; j < e; ++j) {
                const Datum* d = data[j];
                for (int g = 0; g < k; ++g) {
                    if (d->assignment != gaussians[g]) continue;
                    cnt[g] += 1;
                    for (int i = 0; i < n; ++i) s[g][i] += d->x[i];
                }
            }
        });
        std::vector<int64_t> total(static_cast<size_t>(k), 0);
        // Chunk sums are combined in chunk order on this thread, so the means do not depend on how
        // the tasks were scheduled.
        for (int c = 0; c < chunks; ++c)
            for (int g = 0; g < k; ++g) {
                for (int i = 0; i < n; ++i) gaussians[g]->mu[i] += sums[c][g][i];
                total[g] += counts[c][g];
            }
        for (int g = 0; g < k; ++g) {
            if (total[g] != 0) {
                for (double& v : gaussians[g]->mu) v /= static_cast<double>(total[g]);
            } else {
                // A cluster that got no data gets a fresh random mean instead of a division by
                // zero.
                gaussians[g]->initializeRandomMu(*rng);
            }
        }
    }
    for (int g = 0; g < k; ++g) {
        // Only the means come from k-means. Each covariance is random, and probSum is set so the
        // clusters start with equal weight.
        gaussians[g]->probSum = 1.0 / k;
        gaussians[g]->initializeRandomSigma(*rng);
    }
}

void GaussianMixtureModel::EStep(const std::vector<Datum*>& data)
{
    static Timer* timer = Timer::get("VBEM::EStep");
    static Timer* chunkTimer = Timer::get("EStep_compute");
    Timer::Stage stage(timer);
    const int k = numGaussians;
    double sumLambda = 0;
    // The sum of every component's hp_lambda is needed by each component's precomputation, so it
    // is formed before any of them runs.
    for (const BayesianMultivariateGaussian* g : gaussians) sumLambda += g->hp_lambda;
    for (int g = 0; g < k; ++g) {
        gaussians[g]->precomputeForVariationalBayes(sumLambda);
        // resize keeps earlier values when the size is unchanged. That is harmless because the
        // chunk loop below overwrites every entry.
        responsibility[g].resize(data.size(), 0.0);
    }
    forChunks(coop, data.size(), [&](int, size_t b, size_t e) {
        Timer::Stage cs(chunkTimer);
        std::vector<double> l(static_cast<size_t>(k));
        for (size_t j = b; j < e; ++j) {
            for (int g = 0; g < k; ++g) l[g] = gaussians[g]->evaluateDatumLog10(*data[j]);
            const double s = powersRelativeToMax(l);
            // Normalising by the sum makes each datum's responsibilities add up to 1. With log10
            // scores {-1, -2} they become 1/1.1 and 0.1/1.1, about 0.909 and 0.091.
            for (int g = 0; g < k; ++g) responsibility[g][j] = l[g] / s;
        }
    });
}

void GaussianMixtureModel::MStep(const std::vector<Datum*>& data, const std::vector<double>& m0,
                                 const std::vector<double>& s0, double shrinkage, double dirichlet, double priorCounts,
                                 bool maximumLikelihood)
{
    static Timer* muTimer = Timer::get("accumMu_compute");
    static Timer* sigmaTimer = Timer::get("accumSigma_compute");
    const int n = numAnnotations;
    const int k = numGaussians;
    const int chunks = chunkCount(data.size());
    // This resets probSum, mu, sigma and the per-chunk buffers, which the chunk passes below index
    // by c. It must come first.
    for (BayesianMultivariateGaussian* g : gaussians) g->resetAccumulators(chunks, maximumLikelihood);
    forChunks(coop, data.size(), [&](int c, size_t b, size_t e) {
        Timer::Stage cs(muTimer);
        std::vector<double> local(static_cast<size_t>(k), 0.0);
        for (size_t j = b; j < e; ++j) {
            const double* x = data[j]->x.data();
            for (int g = 0; g < k; ++g) {
                const double r = responsibility[g][j];
                local[g] += r;
                std::vector<double>& pm = gaussians[g]->partialMu[c];
                for (int i = 0; i < n; ++i) pm[i] = x[i] * r + pm[i];
            }
        }
        // Each chunk adds its responsibility totals in one step, and each chunk writes only its
        // own slot c, so the tasks share no writable state.
        for (int g = 0; g < k; ++g) gaussians[g]->partialProbSum[c] += local[g];
    });
    // combineMu turns the weighted sums into means. The scatter pass below reads those means, so
    // it must not start before this.
    for (BayesianMultivariateGaussian* g : gaussians) g->combineMu(chunks, m0, shrinkage);
    forChunks(coop, data.size(), [&](int c, size_t b, size_t e) {
        Timer::Stage cs(sigmaTimer);
        std::vector<std::vector<double>> local(static_cast<size_t>(k),
                                               std::vector<double>(static_cast<size_t>(n) * n, 0.0));
        std::vector<double> diff(static_cast<size_t>(n));
        for (size_t j = b; j < e; ++j) {
            const double* x = data[j]->x.data();
            for (int g = 0; g < k; ++g) {
                const double r = responsibility[g][j];
                const std::vector<double>& mu = gaussians[g]->mu;
                for (int i = 0; i < n; ++i) diff[i] = x[i] - mu[i];
                double* m = local[g].data();
                for (int a = 0; a < n; ++a) {
                    const double t = r * diff[a];
                    // Only the upper triangle (column bb >= row a) is accumulated. combineSigma
                    // mirrors it into the lower triangle.
                    for (int bb = a; bb < n; ++bb) m[a * n + bb] = diff[bb] * t + m[a * n + bb];
                }
            }
        }
        for (int g = 0; g < k; ++g) gaussians[g]->partialSigma[c] = std::move(local[g]);
    });
    // The chunk scatter matrices are summed in chunk order, and sigma is then either divided by
    // probSum or kept for the variational hyperparameters, depending on maximumLikelihood.
    for (BayesianMultivariateGaussian* g : gaussians)
        g->combineSigma(chunks, m0, s0, maximumLikelihood, shrinkage, dirichlet, priorCounts);
}

double GaussianMixtureModel::updateMixtureWeights()
{
    const int k = numGaussians;
    double total = 0;
    for (const BayesianMultivariateGaussian* g : gaussians) total += g->probSum;
    std::vector<double> w(static_cast<size_t>(k));
    // Each component's share of the total probSum is taken as a log10 value. For example, probSums
    // of 3 and 1 give log10(0.75) and log10(0.25).
    for (int g = 0; g < k; ++g) w[g] = std::log10(gaussians[g]->probSum / total);
    const double s = powersRelativeToMax(w);
    // The weights are renormalised in linear space, so they sum to 1 even after rounding in the
    // log step.
    for (int g = 0; g < k; ++g) w[g] = std::log10(w[g] / s);
    double delta = 0;
    // delta is the sum of absolute changes in the log10 weights. Going from {log10 0.5, log10 0.5}
    // to {log10 0.75, log10 0.25} gives about 0.176 + 0.301 = 0.477.
    for (int g = 0; g < k; ++g) delta += std::fabs(mixtureWeightLog10[g] - w[g]);
    mixtureWeightLog10 = w;
    return delta;
}

void GaussianMixtureModel::evaluateModelParam(const std::vector<Datum*>& data)
{
    static Timer* timer = Timer::get("VBEM::evaluateModelParam");
    Timer::Stage stage(timer);
    const int n = numAnnotations;
    const std::vector<double> zeroMu(static_cast<size_t>(n), 0.0);
    const std::vector<double> zeroSigma(static_cast<size_t>(n) * n, 0.0);
    // Zero priors, zero hyperparameters and maximumLikelihood = true make this a plain weighted
    // estimate: sigma is the scatter matrix divided by probSum.
    MStep(data, zeroMu, zeroSigma, 0, 0, 0, true);
    // A small diagonal term is added where needed so that each covariance can be inverted for
    // evaluation.
    for (BayesianMultivariateGaussian* g : gaussians) g->makePositiveDefinite(1e-4);
    updateMixtureWeights();
}

void GaussianMixtureModel::evaluateData(const std::vector<Datum*>& data, bool isBadModel)
{
    static Timer* timer = Timer::get("VBEM::evaluateData");
    Timer::Stage stage(timer);
    // The inverses and normalisers are computed once. Later calls reuse them, so the model must
    // not be refitted afterwards.
    if (!evaluationReady) {
        for (BayesianMultivariateGaussian* g : gaussians) g->precomputeForEvaluation();
        evaluationReady = true;
    }
    if (param.debug) std::fprintf(stderr, "evaluating %lu variants\n", static_cast<unsigned long>(data.size()));
    // In consistent mode every chunk runs serially on the shared rng, so its draws follow data
    // order.
    thread_coop* pool = param.consistent ? nullptr : coop;
    const int chunks = chunkCount(data.size());
    std::vector<JavaUtil::Random> generators;
    if (!param.consistent) {
        // Otherwise one draw from rng seeds a separate generator for each chunk. Results then
        // depend on the seed and the chunk count, not on thread timing.
        const int32_t h = static_cast<int32_t>(static_cast<uint64_t>(rng->nextLong()) & 0xFFFFFFFFu);
        const uint32_t hu = static_cast<uint32_t>(h);
        const uint32_t base = (hu << 6) + static_cast<uint32_t>(h >> 2) + 0x9E3779B9u;
        generators.reserve(static_cast<size_t>(chunks));
        for (int c = 0; c < chunks; ++c) {
            const int32_t seed = static_cast<int32_t>((base + static_cast<uint32_t>(c)) ^ hu);
            generators.emplace_back(static_cast<int64_t>(seed));
        }
    }
    forChunks(pool, data.size(), [&](int c, size_t b, size_t e) {
        JavaUtil::Random& g = param.consistent ? *rng : generators[c];
        // valid is checked before and after each datum, so one NaN score stops every chunk early
        // and leaves the rest of the lods unchanged.
        if (!valid.load()) return;
        for (size_t j = b; j < e; ++j) {
            Datum& d = *data[j];
            const double l = evaluateDatum(d, g);
            if (std::isnan(l)) {
                valid.store(false);
                return;
            }
            if (!isBadModel) {
                d.lod = l;
            } else if (std::fabs(d.lod) > DBL_MAX) {
                d.lod = (g.nextDouble() + 1.0) * param.min_accept_lod;
            } else {
                // For the bad model, d.lod already holds the good model's score. It becomes good
                // score minus bad score, plus d.prior.
                d.lod = (d.prior - l) + d.lod;
            }
            if (!valid.load()) return;
        }
    });
}

namespace {

// log10 of the sum of 10^l over l, by the largest term.
double log10SumLog10(const double* l, int k, double& m)
{
    // This returns the sum of 10^(l - m) and sets m to the largest l, so callers form log10(s) + m
    // without overflowing.
    m = l[0];
    for (int g = 1; g < k; ++g)
        if (l[g] > m) m = l[g];
    double s = 0;
    for (int g = 0; g < k; ++g) s += std::pow(10.0, l[g] - m);
    return s;
}

} // namespace

double GaussianMixtureModel::evaluateDatum(Datum& d, JavaUtil::Random& g) const
{
    // A single missing annotation sends the datum to Monte Carlo marginalisation.
    for (bool b : d.missing)
        if (b) return evaluateDatumMarginalized(d, g);
    const int k = numGaussians;
    // Up to 16 components use the stack buffer. Larger k falls back to a heap vector.
    double stack[16] = {};
    std::vector<double> heap;
    double* l = stack;
    if (k > 16) {
        heap.resize(static_cast<size_t>(k));
        l = heap.data();
    }
    for (int c = 0; c < k; ++c) l[c] = mixtureWeightLog10[c] + gaussians[c]->evaluateDatumLog10(d);
    double m;
    const double s = log10SumLog10(l, k, m);
    // The result is log10 of the sum over components of weight times likelihood, formed around the
    // largest term.
    return std::log10(s) + m;
}

double GaussianMixtureModel::evaluateDatumMarginalized(Datum& d, JavaUtil::Random& g) const
{
    const int k = numGaussians;
    const int n = static_cast<int>(d.x.size());
    double stack[16] = {};
    std::vector<double> heap;
    double* l = stack;
    if (k > 16) {
        heap.resize(static_cast<size_t>(k));
        l = heap.data();
    }
    double total = 0;
    int64_t draws = 0;
    auto likelihood = [&]() {
        for (int c = 0; c < k; ++c) l[c] = mixtureWeightLog10[c] + gaussians[c]->evaluateDatumLog10(d);
        double m;
        const double s = log10SumLog10(l, k, m);
        total = std::pow(10.0, m) * s + total;
        ++draws;
    };
    // Mode 0 redraws one missing annotation at a time, iter_for_marginal times each. The other
    // missing values keep whatever d.x holds. Draws are written into d.x, so the datum is changed.
    if (param.iter_for_marginal_mode == 0) {
        for (int i = 0; i < n; ++i) {
            if (!d.missing[i]) continue;
            for (int it = 0; it < param.iter_for_marginal; ++it) {
                d.x[i] = g.nextGaussian();
                likelihood();
            }
        }
    } else {
        int missing = 0;
        for (int i = 0; i < n; ++i) missing += d.missing[i] ? 1 : 0;
        // The other mode redraws every missing value in each round. Two missing annotations with
        // iter_for_marginal = 20 give 40 draws, the same count as mode 0.
        const int64_t rounds = static_cast<int64_t>(param.iter_for_marginal) * missing;
        for (int64_t it = 0; it < rounds; ++it) {
            for (int i = 0; i < n; ++i)
                if (d.missing[i]) d.x[i] = g.nextGaussian();
            likelihood();
        }
    }
    // The result is the log10 of the mean linear likelihood over all draws.
    return std::log10(total / static_cast<double>(draws));
}

double GaussianMixtureModel::evaluateDatumInOneDimension(const Datum& d, int j) const
{
    // NaN marks a missing annotation, and findCulprit skips it.
    if (d.missing[j]) return NAN;
    const int k = numGaussians;
    double stack[16] = {};
    std::vector<double> heap;
    double* l = stack;
    if (k > 16) {
        heap.resize(static_cast<size_t>(k));
        l = heap.data();
    }
    for (int c = 0; c < k; ++c) {
        const double s = gaussians[c]->sig(j, j);
        const double z = (d.x[j] - gaussians[c]->mu[j]) / s;
        // Each component scores annotation j alone, from its mean and the diagonal entry of sigma,
        // plus its log10 weight. The components are then combined as in evaluateDatum.
        l[c] = ((z * z) * -0.21714724095162588 - std::log10(2.5066282746310002 * s)) + mixtureWeightLog10[c];
    }
    double m;
    const double s = log10SumLog10(l, k, m);
    return std::log10(s) + m;
}

void GaussianMixtureModel::print(FILE* f) const
{
    std::fprintf(f, "GaussianMixtureModel: \n");
    std::vector<std::pair<double, int>> order;
    for (int c = 0; c < numGaussians; ++c) order.emplace_back(mixtureWeightLog10[c], c);
    // The output is sorted by weight and then listed in reverse, so the heaviest component comes
    // first. Equal weights are listed in descending index order.
    std::sort(order.begin(), order.end());
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        std::fprintf(f, "Gaussians[%d]:\n", it->second);
        std::fprintf(f, "    mixtureWeightLog10 = %f\n", it->first);
        gaussians[it->second]->print(f, "    ");
    }
}

void findCulprit(const std::vector<Datum*>& data, const GaussianMixtureModel& good, const GaussianMixtureModel& bad)
{
    static Timer* timer = Timer::get("findCulprit");
    Timer::Stage stage(timer);
    good.forChunks(good.coop, data.size(), [&](int, size_t b, size_t e) {
        for (size_t j = b; j < e; ++j) {
            Datum& d = *data[j];
            // The culprit stays -1 when every annotation is missing in either model.
            int culprit = -1;
            double best = DBL_MAX;
            for (int i = 0; i < static_cast<int>(d.x.size()); ++i) {
                const double a = good.evaluateDatumInOneDimension(d, i);
                const double c = bad.evaluateDatumInOneDimension(d, i);
                // The strict comparison keeps the first annotation on ties. It picks the
                // annotation where the good model is weakest relative to the bad one.
                if (!std::isnan(a) && !std::isnan(c) && a - c < best) {
                    best = a - c;
                    culprit = i;
                }
            }
            d.culprit = culprit;
        }
    });
}
