// The indel pair-HMM engine of the pileup caller.
#include "algo/vcall/indel_pair_hmm.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

namespace {

// Error probabilities by quality, and the match-to-match transition by the
// two gap-open qualities: 1 - (10^(-lo/10) + 10^(-hi/10)), the smaller term
// left out when the qualities are more than 80 apart.
struct Tables {
    double error[128];
    double matchToMatch[128][128];
    Tables()
    {
        for (int q = 0; q < 128; ++q) error[q] = std::pow(10.0, -q / 10.0);
        for (int a = 0; a < 128; ++a)
            for (int b = 0; b < 128; ++b) {
                const int hi = std::max(a, b), lo = std::min(a, b);
                const double d = (hi - lo) / 10.0;
                // Example: a = b = 10 gives d = 0, s = -1 + log10 2 and 10^s = 0.2, so the entry
                // is 0.8. The min keeps the entry at 0 or above when both qualities are low.
                const double s = d <= 8.0 ? -lo / 10.0 + std::log10(1 + std::pow(10.0, -d)) : -lo / 10.0;
                matchToMatch[a][b] = 1 - std::min(1.0, std::pow(10.0, s));
            }
    }
};

const Tables& tables()
{
    // Built once on first use; a function-local static is initialised only once even when threads
    // call this together.
    static const Tables t;
    return t;
}

void grow(std::vector<double>& v, size_t n)
{
    // Only enlarges, so each buffer keeps the longest size asked for.
    if (v.size() < n) v.resize(n);
}

} // namespace

void IndelPairHMM::init(int maxRead, int maxHap, int scratchBytes)
{
    PairHMM::Engine::init(maxRead, maxHap, scratchBytes);
    const size_t L = size_t(std::max(maxRead, 0));
    for (std::vector<double>* v : {&priorMatch, &priorMismatch, &mm, &gm, &mi, &ii, &md, &dd}) grow(*v, L);
    const size_t n = size_t(std::max(maxHap, 0)) + 2;
    for (std::vector<double>* v : {&m0, &x0, &y0, &m1, &x1, &y1, &prior}) grow(*v, n);
}

// Qualities are cut to 7 bits to index the 128-entry tables. pos must be below init's maxReadLen,
// because these vectors are not grown here. The mismatch prior spreads the error over the three
// other bases.
void IndelPairHMM::setTransition(int, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcp)
{
    const Tables& t = tables();
    const size_t i = size_t(pos);
    const double gapCont = t.error[gcp & 0x7f];
    const int bq = baseQual & 0x7f, iq = insQual & 0x7f, dq = delQual & 0x7f;
    priorMatch[i] = 1 - t.error[bq];
    priorMismatch[i] = t.error[bq] / 3;
    mm[i] = t.matchToMatch[iq][dq];
    gm[i] = 1 - gapCont;
    mi[i] = t.error[iq];
    ii[i] = gapCont;
    md[i] = t.error[dq];
    dd[i] = gapCont;
}

double IndelPairHMM::compute(int R, const char* read, int H, const char* h, bool)
{
    const size_t n = size_t(H) + 2;
    for (std::vector<double>* v : {&m0, &x0, &y0, &m1, &x1, &y1, &prior}) grow(*v, n);
    double *pm = m0.data(), *px = x0.data(), *py = y0.data();
    double *cm = m1.data(), *cx = x1.data(), *cy = y1.data();
    double* pr = prior.data();
    // In row 0 every column starts in the deletion state with weight 1, so the read may begin at
    // any haplotype position, and the final log10(H) makes that start uniform.
    for (size_t j = 0; j < n; ++j) {
        pm[j] = px[j] = 0;
        py[j] = 1;
    }
    double logScale = 0;
    for (int i = 0; i < R; ++i) {
        const char r = read[i];
        const double pMatch = priorMatch[size_t(i)], pMis = priorMismatch[size_t(i)];
        if (r == 'N') {
            for (int j = 1; j <= H; ++j) pr[j] = pMatch;
        } else {
            for (int j = 1; j <= H; ++j) pr[j] = (r == h[j - 1] || h[j - 1] == 'N') ? pMatch : pMis;
        }
        // Match and insertion cells need the previous row only: two at a
        // time.  Deletions run along the row.
        const __m128d vmm = _mm_set1_pd(mm[size_t(i)]), vgm = _mm_set1_pd(gm[size_t(i)]);
        const __m128d vmi = _mm_set1_pd(mi[size_t(i)]), vii = _mm_set1_pd(ii[size_t(i)]);
        int j = 1;
        for (; j + 1 <= H; j += 2) {
            const __m128d diag =
                _mm_add_pd(_mm_mul_pd(vmm, _mm_loadu_pd(pm + j - 1)),
                           _mm_mul_pd(vgm, _mm_add_pd(_mm_loadu_pd(px + j - 1), _mm_loadu_pd(py + j - 1))));
            _mm_storeu_pd(cm + j, _mm_mul_pd(_mm_loadu_pd(pr + j), diag));
            _mm_storeu_pd(cx + j,
                          _mm_add_pd(_mm_mul_pd(vmi, _mm_loadu_pd(pm + j)), _mm_mul_pd(vii, _mm_loadu_pd(px + j))));
        }
        const double smm = mm[size_t(i)], sgm = gm[size_t(i)], smi = mi[size_t(i)], sii = ii[size_t(i)];
        for (; j <= H; ++j) {
            cm[j] = pr[j] * (smm * pm[j - 1] + sgm * (px[j - 1] + py[j - 1]));
            cx[j] = smi * pm[j] + sii * px[j];
        }
        const double smd = md[size_t(i)], sdd = dd[size_t(i)];
        // Column 0 is zeroed before the deletion pass reads cm[0]. After the swap it is the next
        // row's left edge, so only the first row can enter from column 0.
        cm[0] = cx[0] = cy[0] = 0;
        double y = 0, sum = 0;
        // Deletions move along the row from the current row's match cells, so they run serially
        // after the paired loop.
        for (int k = 1; k <= H; ++k) {
            y = smd * cm[k - 1] + sdd * y;
            cy[k] = y;
            sum += cm[k] + cx[k] + y;
        }
        // A zero or NaN row sum means no alignment remains, and the read gets log10 0.
        if (!(sum > 0)) return -INFINITY;
        // A row whose sum leaves [1e-100, 1e100] is rescaled to sum 1, and the log of the factor
        // is added back at the end.
        if (sum < 1e-100 || sum > 1e100) {
            const double f = 1 / sum;
            for (int k = 1; k <= H; ++k) {
                cm[k] *= f;
                cx[k] *= f;
                cy[k] *= f;
            }
            logScale += std::log10(sum);
        }
        std::swap(pm, cm);
        std::swap(px, cx);
        std::swap(py, cy);
    }
    double L = 0;
    // The read may end in the match or insertion state at any column; deletion cells are left out.
    for (int j = 1; j <= H; ++j) L += pm[j] + px[j];
    return std::log10(L) + logScale - std::log10(double(H));
}
