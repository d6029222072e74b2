// The mixture model: a fit that finds two clusters, results identical for
// any number of pool threads, the scoring rules (log odds, marginalised
// missing values, infinite good likelihoods, NaN) and the culprit search.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <vector>

#include "algo/vqsr/gaussian_mixture_model.h"
#include "base/java_random.h"
#include "base/coop.h"

namespace {

// Two clusters in two dimensions: around (-2, -2) and (2, 1.5).
std::vector<std::unique_ptr<Datum>> clusters(int n, uint64_t seed)
{
    JavaUtil::Random r(static_cast<int64_t>(seed));
    std::vector<std::unique_ptr<Datum>> out;
    for (int i = 0; i < n; ++i) {
        auto d = std::make_unique<Datum>();
        const bool first = i % 3 != 0;
        d->x = {(first ? -2 : 2) + 0.5 * r.nextGaussian(), (first ? -2 : 1.5) + 0.3 * r.nextGaussian()};
        d->missing = {false, false};
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<Datum*> pointers(const std::vector<std::unique_ptr<Datum>>& v)
{
    std::vector<Datum*> p;
    for (const auto& d : v) p.push_back(d.get());
    return p;
}

VarCalParam smallParts()
{
    VarCalParam p;
    p.partsize = 37; // many chunks
    p.kmeans_iter = 20;
    return p;
}

// Fits a model on data with a pool of `threads` threads (0: no pool) and
// returns the lods of the data.
std::vector<double> fitAndScore(int threads, const VarCalParam& p)
{
    auto data = clusters(500, 9);
    JavaUtil::Random rng(1234);
    thread_coop pool(nullptr);
    if (threads > 0) pool.start(threads);
    std::vector<double> lods;
    {
        GaussianMixtureModel m(4, 2, p, &rng);
        if (threads > 0) m.coop = &pool;
        m.runVBEM(pointers(data));
        data[3]->missing[1] = true; // one site scored by marginalisation
        m.evaluateData(pointers(data), false);
        EXPECT_TRUE(m.valid);
        for (const auto& d : data) lods.push_back(d->lod);
        lods.push_back(data[3]->x[1]);
        for (double w : m.mixtureWeightLog10) lods.push_back(w);
    }
    if (threads > 0) pool.stop();
    return lods;
}

} // namespace

TEST(GaussianMixtureModel, FitFindsClustersAndScoresThem)
{
    auto data = clusters(600, 3);
    JavaUtil::Random rng(47382911);
    GaussianMixtureModel m(2, 2, smallParts(), &rng);
    m.runVBEM(pointers(data));
    // One component per cluster, weights about 2/3 and 1/3.
    std::vector<double> w;
    for (double l : m.mixtureWeightLog10) w.push_back(std::pow(10, l));
    std::sort(w.begin(), w.end());
    EXPECT_NEAR(w[0], 1.0 / 3, 0.03);
    EXPECT_NEAR(w[1], 2.0 / 3, 0.03);
    bool sawFirst = false, sawSecond = false;
    for (const BayesianMultivariateGaussian* g : m.gaussians) {
        if (std::fabs(g->mu[0] + 2) < 0.15 && std::fabs(g->mu[1] + 2) < 0.15) sawFirst = true;
        if (std::fabs(g->mu[0] - 2) < 0.15 && std::fabs(g->mu[1] - 1.5) < 0.15) sawSecond = true;
    }
    EXPECT_TRUE(sawFirst && sawSecond);

    Datum centre, far;
    centre.x = {-2, -2};
    far.x = {0, 6};
    centre.missing = far.missing = {false, false};
    std::vector<Datum*> probe = {&centre, &far};
    m.evaluateData(probe, false);
    EXPECT_GT(centre.lod, far.lod + 5);

    // The bad model turns the good likelihood into log odds with the prior;
    // an infinite good likelihood becomes a draw in [2, 1] x min_accept_lod.
    Datum inf;
    inf.x = {0, 0};
    inf.missing = {false, false};
    inf.prior = 0.5;
    inf.lod = -HUGE_VAL;
    centre.prior = 0.25;
    const double goodCentre = centre.lod;
    GaussianMixtureModel bad(1, 2, smallParts(), &rng);
    bad.runVBEM(pointers(data));
    std::vector<Datum*> scored = {&centre, &inf};
    bad.evaluateData(scored, true);
    Datum plain = centre;
    plain.lod = 0;
    std::vector<Datum*> one = {&plain};
    bad.evaluateData(one, false);
    EXPECT_NEAR(centre.lod, 0.25 + goodCentre - plain.lod, 1e-9);
    EXPECT_LE(inf.lod, -2000);
    EXPECT_GE(inf.lod, -4000);
}

TEST(GaussianMixtureModel, SameResultsAtAnyThreadCount)
{
    const VarCalParam p = smallParts();
    const std::vector<double> serial = fitAndScore(0, p);
    for (int threads : {1, 4}) {
        const std::vector<double> pooled = fitAndScore(threads, p);
        ASSERT_EQ(pooled.size(), serial.size());
        for (size_t i = 0; i < serial.size(); ++i) ASSERT_EQ(pooled[i], serial[i]) << threads << " threads, " << i;
    }
}

TEST(GaussianMixtureModel, MarginalisationAndCulprit)
{
    auto data = clusters(300, 4);
    JavaUtil::Random rng(77);
    VarCalParam p = smallParts();
    p.consistent = 1; // draws from rng itself, in data order
    GaussianMixtureModel good(2, 2, p, &rng);
    good.runVBEM(pointers(data));
    GaussianMixtureModel bad(1, 2, p, &rng);
    bad.runVBEM(pointers(data));

    // A datum with annotation 1 missing: the mean of 20 mixture likelihoods
    // over standard normal draws, the 20th draw left in x.
    Datum d;
    d.x = {-2, 0.1};
    d.missing = {false, true};
    JavaUtil::Random before = rng;
    std::vector<Datum*> one = {&d};
    good.evaluateData(one, false);
    JavaUtil::Random replay = before;
    double total = 0, last = 0;
    for (int i = 0; i < 20; ++i) {
        last = replay.nextGaussian();
        Datum probe;
        probe.x = {-2, last};
        probe.missing = {false, false};
        total += std::pow(10, good.evaluateDatum(probe, replay));
    }
    EXPECT_EQ(d.x[1], last);
    EXPECT_NEAR(d.lod, std::log10(total / 20), 1e-12);

    // Culprit: the missing annotation never; all missing gives -1.
    Datum all;
    all.x = {0, 0};
    all.missing = {true, true};
    Datum off; // far off in dimension 0 only
    off.x = {9, -2};
    off.missing = {false, false};
    std::vector<Datum*> list = {&d, &all, &off};
    findCulprit(list, good, bad);
    EXPECT_EQ(d.culprit, 0);
    EXPECT_EQ(all.culprit, -1);
    EXPECT_EQ(off.culprit, 0);
}

TEST(GaussianMixtureModel, NanLikelihoodMarksModelInvalid)
{
    auto data = clusters(200, 5);
    JavaUtil::Random rng(8);
    GaussianMixtureModel m(2, 2, smallParts(), &rng);
    m.runVBEM(pointers(data));
    Datum a, huge, c;
    a.x = {0, 0};
    huge.x = {1e300, 1e300}; // every density underflows: NaN
    c.x = {1, 1};
    a.missing = huge.missing = c.missing = {false, false};
    a.lod = huge.lod = c.lod = 123;
    std::vector<Datum*> list = {&a, &huge, &c};
    m.evaluateData(list, false);
    EXPECT_FALSE(m.valid);
    EXPECT_NE(a.lod, 123);
    EXPECT_EQ(huge.lod, 123);
    EXPECT_EQ(c.lod, 123);
}

TEST(GaussianMixtureModel, ComponentWithoutResponsibility)
{
    auto data = clusters(50, 6);
    JavaUtil::Random rng(2);
    GaussianMixtureModel m(2, 2, smallParts(), &rng);
    m.responsibility[0].assign(data.size(), 1.0);
    m.responsibility[1].assign(data.size(), 0.0);
    m.evaluateModelParam(pointers(data));
    const BayesianMultivariateGaussian& empty = *m.gaussians[1];
    EXPECT_DOUBLE_EQ(empty.probSum, 1e-10);
    EXPECT_EQ(empty.mu, std::vector<double>({0, 0}));
    EXPECT_EQ(empty.sigma, std::vector<double>({1e-4, 0, 0, 1e-4}));
    EXPECT_TRUE(std::isfinite(m.mixtureWeightLog10[1]));
    EXPECT_LT(m.mixtureWeightLog10[1], -10);
    EXPECT_NEAR(m.mixtureWeightLog10[0], 0, 1e-9);
}
