// The base likelihood rows of the pileup caller.
#include "algo/vcall/base_likelihood_table.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "base/timer.h"

BaseLikelihoodTable::~BaseLikelihoodTable() { free(buffer); }

bool BaseLikelihoodTable::nextGenotype(std::array<int, 4>& n)
{
    if (n[0] > 0) {
        --n[0];
        ++n[1];
        return true;
    }
    for (int m = 1; m < 3; ++m) {
        if (n[(size_t)m] > 0) {
            n[0] = n[(size_t)m] - 1;
            n[(size_t)m] = 0;
            ++n[(size_t)m + 1];
            return true;
        }
    }
    return false;
}

int BaseLikelihoodTable::genotypeIndex(const std::array<int, 4>& c) const
{
    // Genotypes are ordered by (nT, nG, nC) ascending: count those before.
    // Index = sum over the bases from T down of the genotypes with fewer
    // copies of that base (and equal counts of the bases above it).
    auto count = [](int P, int bases) -> int { // genotypes of ploidy P over `bases` bases
        if (bases == 1) return 1;
        if (bases == 2) return P + 1;
        if (bases == 3) return (P + 2) * (P + 1) / 2;
        return (P + 3) * (P + 2) * (P + 1) / 6;
    };
    int index = 0, left = ploidy;
    for (int b = 3; b >= 1; --b) {
        // genotypes with fewer copies of base b, the copies above fixed
        for (int k = 0; k < c[(size_t)b]; ++k) index += count(left - k, b);
        left -= c[(size_t)b];
    }
    return index;
}

void BaseLikelihoodTable::init(int p, int minQual)
{
    static Timer* timer = Timer::get("init_lookup");
    Timer::Stage stage(timer);
    ploidy = p;
    minBaseQual = minQual;
    genotypes = genotypeCount(p);
    rowLength = (genotypes + 1) & ~1;
    genotypeCounts.clear();
    std::array<int, 4> n = {p, 0, 0, 0};
    do genotypeCounts.push_back(n);
    while (nextGenotype(n));

    free(buffer);
    buffer = nullptr;
    const size_t rowsCount = 1024 + (p == 2 ? (size_t)1 << 20 : 0);
    void* mem = nullptr;
    if (posix_memalign(&mem, 16, rowsCount * (size_t)rowLength * sizeof(double)) != 0) throw std::bad_alloc();
    buffer = static_cast<double*>(mem);
    memset(buffer, 0, (size_t)1024 * (size_t)rowLength * sizeof(double));

    // Library error: the probability that a molecule of allele j carries
    // base k (ploidy 2 only).
    double lib[4][4];
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) lib[j][k] = p == 2 ? (j == k ? 1 - 1e-4 : 1e-4 / 3) : (j == k ? 1.0 : 0.0);
    // P(observe b | molecule base k, quality q), linear.
    double obs[256][4][4];
    for (int q = 0; q < 256; ++q) {
        const double e = std::pow(10.0, -q / 10.0);
        for (int b = 0; b < 4; ++b)
            for (int k = 0; k < 4; ++k) obs[q][b][k] = k == b ? 1 - e : e / 3;
    }
    const double log10P = std::log10((double)p);
    for (int q = 0; q < 256; ++q)
        for (int b = 0; b < 4; ++b) {
            double pj[4];
            for (int j = 0; j < 4; ++j) {
                pj[j] = 0;
                for (int k = 0; k < 4; ++k) pj[j] += lib[j][k] * obs[q][b][k];
            }
            double* row = buffer + ((size_t)q * 4 + (size_t)b) * (size_t)rowLength;
            for (int g = 0; g < genotypes; ++g) {
                const std::array<int, 4>& c = genotypeCounts[(size_t)g];
                double s = 0;
                for (int j = 0; j < 4; ++j) s += c[(size_t)j] * pj[j];
                row[g] = std::log10(s) - log10P;
            }
        }
    if (p != 2) return;
    // Pair rows: both mates read one molecule; a read of quality 0 adds
    // nothing.  A million rows: built by several threads, each a band of
    // first qualities.
    const double log10Two = std::log10(2.0);
    auto band = [&](int q1From, int q1To) {
        for (int q1 = q1From; q1 < q1To; ++q1)
            for (int q2 = 0; q2 < 256; ++q2)
                for (int b1 = 0; b1 < 4; ++b1)
                    for (int b2 = 0; b2 < 4; ++b2) {
                        double ph[4];
                        for (int h = 0; h < 4; ++h) {
                            ph[h] = 0;
                            for (int k = 0; k < 4; ++k)
                                ph[h] +=
                                    lib[h][k] * (q1 == 0 ? 1.0 : obs[q1][b1][k]) * (q2 == 0 ? 1.0 : obs[q2][b2][k]);
                        }
                        double* row =
                            buffer + (1024 + (size_t)q1 * 4096 + (size_t)q2 * 16 + (size_t)b1 * 4 + (size_t)b2) *
                                         (size_t)rowLength;
                        for (int g = 0; g < 10; ++g) {
                            const std::array<int, 4>& c = genotypeCounts[(size_t)g];
                            double s = 0;
                            for (int h = 0; h < 4; ++h) s += c[(size_t)h] * ph[h];
                            row[g] = std::log10(s) - log10Two;
                        }
                    }
    };
    const int nThreads = (int)std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::thread> workers;
    try {
        for (int t = 1; t < nThreads; ++t) workers.emplace_back(band, 256 * t / nThreads, 256 * (t + 1) / nThreads);
    } catch (const std::system_error&) {
        // Fewer threads: this one builds what no thread took.
    }
    band(0, 256 / nThreads);
    for (int t = (int)workers.size() + 1; t < nThreads; ++t) band(256 * t / nThreads, 256 * (t + 1) / nThreads);
    for (std::thread& w : workers) w.join();
}
