/*
 * Computes the contamination statistics for one category of reads. It parses a population's
 * alleles from INFO text and a sample's 1/1 genotype from FORMAT and sample columns, then tallies
 * each site's bases by quality and allele. From those tallies it builds a natural-log likelihood
 * over the grid of fractions and reduces the summed grid to a point estimate with a 95% interval.
 * CategorySites::add either folds a site's likelihood into the running sum or, when its p reaches
 * the trim threshold, keeps its evidence as a candidate. append merges pieces and rebases
 * candidate indices. estimate trims the highest-p candidates, adds the likelihoods of the
 * remaining ones and hands the grid to estimateFromLikelihoods.
 */
#include "algo/contamination/contamination_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>

#include <boost/math/special_functions/beta.hpp>

#include "base/error.h"
#include "base/parse.h"

namespace contamination {

// The loop accepts a match only when exactly one character separates the population name from '{';
// a farther brace is skipped and the search resumes after it. Example: population CEU in
// "...;CEU={A=0.7,G};..." gives first 'A', second 'G' and f 0.7, so the major allele is A, the
// minor is G and maf is 0.3.
bool parsePopulationFrequencies(const char* info, const std::string& population, PopulationAlleles& out)
{
    if (info == nullptr || population.empty()) return false;
    const size_t plen = population.size();
    const char* search = info;
    const char* open = nullptr;
    for (;;) {
        const char* hit = std::strstr(search, population.c_str());
        if (hit == nullptr) return false;
        const char* brace = std::strchr(hit + plen, '{');
        if (brace == nullptr) return false;
        if (brace == hit + plen + 1) {
            open = brace;
            break;
        }
        search = brace + 1;
    }
    const char* close = std::strchr(open, '}');
    if (close == nullptr) return false;
    const char* body = open + 1;
    if (body >= close) return false;
    // Only one character of each allele is read: the first allele is the body's first character,
    // the second is the one just after the first comma.
    const char first = body[0];
    const char* comma = static_cast<const char*>(std::memchr(body, ',', static_cast<size_t>(close - body)));
    if (comma == nullptr || comma + 1 >= close) return false;
    const char second = comma[1];
    const char* eq = static_cast<const char*>(std::memchr(body, '=', static_cast<size_t>(comma - body)));
    if (eq == nullptr) return false;
    // The first allele's frequency: a fraction, or the site is not usable.
    double f = 0;
    // A nonzero result from the range parse (text that is not a number in [0, 1]) rejects the
    // entry.
    if (parseDoubleInRange(std::string(eq + 1, comma).c_str(), 0.0, 1.0, f) != 0) return false;
    // At exactly 0.5 the first allele stays the minor one, with maf 0.5.
    if (f > 0.5) {
        out.major = first;
        out.minor = second;
        out.maf = 1 - f;
    } else {
        out.minor = first;
        out.major = second;
        out.maf = f;
    }
    return true;
}

namespace {

// The n-th field of text split at sep, as [begin, end); false when missing.
bool field(const char* text, const char* stop, char sep, int n, const char*& b, const char*& e)
{
    // Skips n separators, then ends the field at the next separator or at stop; a field at the end
    // may be empty. Example: "GT:AD:DP" with ':' and n 1 gives "AD".
    const char* p = text;
    for (int i = 0; i < n; ++i) {
        const char* s = static_cast<const char*>(std::memchr(p, sep, static_cast<size_t>(stop - p)));
        if (s == nullptr) return false;
        p = s + 1;
    }
    const char* s = static_cast<const char*>(std::memchr(p, sep, static_cast<size_t>(stop - p)));
    b = p;
    e = s != nullptr ? s : stop;
    return true;
}

} // namespace

// First finds the index of the key GT among the colon fields of FORMAT, which ends at its first
// tab. It then takes that colon field from the chosen tab-separated sample column, where the last
// column ends at the string's end. Only the exact three characters 1/1 or 1|1 pass. For example,
// "1/1:0,40" passes, while "0/1", "1/2" and "1/1/1" fail, as does a FORMAT without GT.
bool isHomozygousVariant(const char* format, const char* samples, int sample)
{
    if (format == nullptr || samples == nullptr) return false;
    const char* fend = format + std::strcspn(format, "\t");
    int gt = -1;
    for (int i = 0;; ++i) {
        const char *b, *e;
        if (!field(format, fend, ':', i, b, e)) break;
        if (e - b == 2 && b[0] == 'G' && b[1] == 'T') {
            gt = i;
            break;
        }
    }
    if (gt < 0) return false;
    const char* send = samples + std::strlen(samples);
    const char *cb, *ce;
    if (!field(samples, send, '\t', sample < 0 ? 0 : sample, cb, ce)) return false;
    const char *gb, *ge;
    if (!field(cb, ce, ':', gt, gb, ge)) return false;
    return ge - gb == 3 && gb[0] == '1' && (gb[1] == '/' || gb[1] == '|') && gb[2] == '1';
}

// Example: precision 0.5 gives 200 + 1 = 201 points; precision 0.3 gives ceil(333.3) + 1 = 335.
int gridSize(double precision) { return static_cast<int>(std::ceil(100 / precision)) + 1; }

const double* errorProbabilities()
{
    static const std::vector<double> table = [] {
        std::vector<double> t(257);
        t[0] = 1.0;
        for (int q = 1; q <= 256; ++q) t[q] = std::pow(10.0, -q / 10.0);
        return t;
    }();
    return table.data();
}

void SiteEvidence::clear()
{
    // A key holds the allele in bit 8 and the quality in the low 8 bits. Only the counters named
    // in touched_ are reset, so clearing costs as much as the site's distinct classes.
    for (uint16_t k : touched_) counts_[k >> 8][k & 0xff] = 0;
    touched_.clear();
    classes.clear();
}

void SiteEvidence::add(uint8_t qual, bool minor)
{
    uint32_t& c = counts_[minor ? 1 : 0][qual];
    // A key is recorded only when its counter leaves 0, so touched_ lists each (allele, quality)
    // pair once; e.g. a minor base of quality 30 is key 0x11E.
    if (c++ == 0) touched_.push_back(static_cast<uint16_t>((minor ? 0x100 : 0) | qual));
}

void SiteEvidence::seal()
{
    // Sorting the keys places every major class (keys below 0x100) before the minor ones, each
    // group by ascending quality. Counters are left as they are, so clear() must run before the
    // next site.
    std::sort(touched_.begin(), touched_.end());
    classes.clear();
    for (uint16_t k : touched_)
        classes.push_back({static_cast<uint8_t>(k & 0xff), static_cast<uint8_t>(k >> 8), counts_[k >> 8][k & 0xff]});
}

// At point j the fraction is f = 1 - j/n, so j 0 is fraction 1 and j n-1 is 1/n. A minor base from
// the sample (weight 1 - f) is right with 1 - e; one from the population shows the minor allele
// with maf. A major base from the sample is an error with e/3. Example: quality 20 (e 0.01) and
// maf 0.3 give a minor base a ≈ 0.299 and b 0.99. The callers in this file ignore the returned
// fit.
double addSiteLikelihood(const std::vector<SiteEvidence::Class>& evidence, double maf, int n, double* L)
{
    const double* err = errorProbabilities();
    double popFit = 0;
    for (const SiteEvidence::Class& c : evidence) {
        const double e = err[c.qual];
        const double count = c.count;
        // term(f) = a * f + b * (1 - f)
        double a, b;
        if (c.minor) {
            a = e / 3 * (1 - maf) + maf * (1 - e);
            b = 1 - e;
            popFit += count * n * std::log(e);
        } else {
            a = (1 - e) * (1 - maf) + maf * e / 3;
            b = e / 3;
            popFit += count * n * std::log(maf + e);
        }
        for (int j = 0; j < n; ++j) {
            const double f = 1 - static_cast<double>(j) / n;
            L[j] += count * std::log(a * f + b * (1 - f));
        }
    }
    return popFit;
}

double probabilityAtLeastHalf(uint64_t mismatching, uint64_t matching)
{
    if (mismatching == 0 && matching == 0) return 0.5;
    // The regularized incomplete beta is the Beta CDF at 0.5, so one minus it is P(X >= 0.5).
    // Example: 0 mismatching and 10 matching give 0.5^11 ≈ 0.00049.
    return 1 - boost::math::ibeta(static_cast<double>(mismatching) + 1, static_cast<double>(matching) + 1, 0.5);
}

void CategorySites::add(const SiteRecord& site, double maf, const std::vector<SiteEvidence::Class>& evidence, int n,
                        double trimThreshold)
{
    // A candidate's record stores its index into candidates, which lets estimate find its evidence
    // later. Every non-candidate site of one category must use the same n, since the grid is sized
    // on the first one.
    sites.push_back(site);
    if (site.p >= trimThreshold) {
        sites.back().candidate = static_cast<int32_t>(candidates.size());
        candidates.push_back({maf, evidence});
        return;
    }
    if (likelihoodSum.empty()) likelihoodSum.assign(static_cast<size_t>(n), 0.0);
    addSiteLikelihood(evidence, maf, n, likelihoodSum.data());
}

void CategorySites::append(CategorySites&& other)
{
    // Candidate indices in other count from 0; adding base keeps them pointing at the same
    // evidence once other's candidates follow ours. Example: with 3 candidates here, other's
    // candidate 1 becomes 4.
    const int32_t base = static_cast<int32_t>(candidates.size());
    for (SiteRecord& s : other.sites) {
        if (s.candidate >= 0) s.candidate += base;
        sites.push_back(s);
    }
    for (TrimCandidate& c : other.candidates) candidates.push_back(std::move(c));
    if (!other.likelihoodSum.empty()) {
        if (likelihoodSum.empty()) {
            likelihoodSum = std::move(other.likelihoodSum);
        } else {
            // Grids are summed element by element and must have the same length.
            for (size_t j = 0; j < likelihoodSum.size(); ++j) likelihoodSum[j] += other.likelihoodSum[j];
        }
    }
    other.clear();
}

uint64_t CategorySites::memory() const
{
    // Counts the capacity of each vector, including each candidate's evidence storage.
    uint64_t m = sites.capacity() * sizeof(SiteRecord) + candidates.capacity() * sizeof(TrimCandidate) +
                 likelihoodSum.capacity() * sizeof(double);
    for (const TrimCandidate& c : candidates) m += c.evidence.capacity() * sizeof(SiteEvidence::Class);
    return m;
}

void CategorySites::clear()
{
    // Swapping with an empty vector releases the storage, which vector::clear would keep.
    std::vector<SiteRecord>().swap(sites);
    std::vector<TrimCandidate>().swap(candidates);
    std::vector<double>().swap(likelihoodSum);
}

Estimate estimate(const CategorySites& category, const EstimateOptions& options)
{
    const std::vector<SiteRecord>& sites = category.sites;
    const size_t N = sites.size();
    std::vector<size_t> order(N);
    std::iota(order.begin(), order.end(), 0);
    // Orders sites by p from high to low; the stable sort keeps genome order among equal p, so the
    // first such sites are trimmed first.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sites[a].p > sites[b].p; });

    // At most h = floor(N * trimFraction) sites are dropped, and only while p reaches the
    // threshold. Example: N 250 and 0.01 give h 2; under 100 sites nothing is trimmed. When
    // options.trimThreshold is the threshold add was given, every dropped site is a candidate, so
    // dropping it means its evidence is never added.
    const size_t h = static_cast<size_t>(std::floor(static_cast<double>(N) * options.trimFraction));
    size_t dropped = 0;
    while (dropped < h && dropped < N && sites[order[dropped]].p >= options.trimThreshold) {
        const SiteRecord& s = sites[order[dropped]];
        if (options.debug) {
            const double total = static_cast<double>(s.basesMismatching + s.basesMatching);
            std::fprintf(stderr,
                         "Trimming ContaminationData{site=%s:%d, basesMatching=%lu, basesMismatching=%lu, "
                         "mismatchFraction=%1.1f, p=%1.13f} with p(f>=0.5) >= %1.2f with a value of  %1.13f\n",
                         s.contig, s.position + 1, static_cast<unsigned long>(s.basesMatching),
                         static_cast<unsigned long>(s.basesMismatching),
                         total > 0 ? static_cast<double>(s.basesMismatching) / total : 0.0, s.p, options.trimThreshold,
                         s.p);
        }
        ++dropped;
    }

    std::vector<double> L = category.likelihoodSum;
    // An empty sum (no non-candidate site) becomes n zeros.
    L.resize(static_cast<size_t>(options.n), 0.0);
    for (size_t i = dropped; i < N; ++i) {
        const SiteRecord& s = sites[order[i]];
        // Non-candidate sites are already inside L; only the kept candidates add their likelihood
        // here.
        if (s.candidate >= 0) {
            const TrimCandidate& c = category.candidates[static_cast<size_t>(s.candidate)];
            addSiteLikelihood(c.evidence, c.maf, options.n, L.data());
        }
        if (options.debug)
            std::fprintf(stderr, "accumulate {site=%s:%d, basesMatching=%lu, basesMismatching=%lu, p=%1.13f}\n",
                         s.contig, s.position + 1, static_cast<unsigned long>(s.basesMatching),
                         static_cast<unsigned long>(s.basesMismatching), s.p);
    }
    Estimate est = estimateFromLikelihoods(L, options.debug);
    // Counts every site left after trimming, candidates and non-candidates alike.
    est.sites = static_cast<int32_t>(N - dropped);
    return est;
}

Estimate estimateFromLikelihoods(const std::vector<double>& L, bool debug)
{
    Estimate est;
    const size_t n = L.size();
    if (n == 0) throw RuntimeError(format_error("error in compute contanmination error bar"));
    size_t k = 0;
    for (size_t i = 1; i < n; ++i)
        if (L[i] > L[k]) k = i;
    std::vector<double> post(n);
    double total = 0;
    for (size_t i = 0; i < n; ++i) {
        // Each weight is taken relative to the maximum, so the peak has weight 1 before
        // normalizing and no term overflows.
        post[i] = std::pow(10.0, L[i] - L[k]);
        total += post[i];
    }
    for (double& v : post) v /= total;
    if (debug) {
        std::fprintf(stderr, "total=%3.6f maxIndex=%lu normalized bins:\n", total, static_cast<unsigned long>(k));
        for (double v : post) std::fprintf(stderr, "%3.6f\t", v);
        std::fprintf(stderr, "\n");
    }

    size_t lo = k, hi = k;
    double s = post[k];
    // When the peak alone holds 0.95, the interval is the peak and one neighbour: [0, 1] at k 0,
    // otherwise [k-1, k].
    if (s >= 0.95) {
        if (k == 0) {
            lo = 0;
            hi = 1;
        } else {
            lo = k - 1;
            hi = k;
        }
    } else {
        // The interval grows on the side whose current end has the larger posterior (ties grow the
        // low side), or on the only side left at an edge. It throws when the whole grid falls
        // short of 0.95.
        while (s < 0.95) {
            if (lo == 0) {
                if (hi == n - 1) throw RuntimeError(format_error("error in compute contanmination error bar"));
                s += post[++hi];
            } else if (hi == n - 1) {
                s += post[--lo];
            } else if (post[lo] < post[hi]) {
                s += post[++hi];
            } else {
                s += post[--lo];
            }
        }
    }
    // Index i stands for (n - i) * 100 / n percent, so the high index hi gives the low bound.
    // Example: n 1001 and k 1000 give about 0.1%, and k 0 gives 100%.
    const double D = 100.0 / static_cast<double>(n);
    est.maxIndex = k;
    est.lo = lo;
    est.hi = hi;
    est.contamination = static_cast<double>(n - k) * D;
    est.low = static_cast<double>(n - hi) * D;
    est.high = static_cast<double>(n - lo) * D;
    est.width = est.high - est.low;
    return est;
}

} // namespace contamination
