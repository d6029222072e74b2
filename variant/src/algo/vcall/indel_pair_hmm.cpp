// The indel pair-HMM of the pileup caller.
#include "algo/vcall/indel_pair_hmm.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "readdata/read.h"

namespace {

struct Tables {
    double error[128];
    double matchToMatch[128][128];
    Tables() {
        for (int q = 0; q < 128; ++q) error[q] = std::pow(10.0, -q / 10.0);
        for (int a = 0; a < 128; ++a)
            for (int b = 0; b < 128; ++b) {
                const int hi = std::max(a, b), lo = std::min(a, b);
                const double d = (hi - lo) / 10.0;
                const double s = d <= 8.0 ? -lo / 10.0 + std::log10(1 + std::pow(10.0, -d)) : -lo / 10.0;
                matchToMatch[a][b] = 1 - std::min(1.0, std::pow(10.0, s));
            }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

} // namespace

IndelPairHmm::IndelPairHmm(int gapOpen, int gapContinuation) : gop((uint8_t)gapOpen), gcp((uint8_t)gapContinuation) {
    for (int i = 0; i < 20; ++i) gapOpenByRun[i] = (uint8_t)(i < 4 ? gapOpen : std::max(30, gapOpen - (i - 3)));
    tables();
}

void IndelPairHmm::prepareRead(const Read& read, int soff, int eoff, Work& w) const {
    const Tables& t = tables();
    const int L = eoff - soff;
    w.length = L;
    w.bases = read.bases() + soff;
    const char* q = read.quals() + soff;
    const char* ins = read.insQuals();
    const char* del = read.delQuals();
    if (ins != nullptr && del != nullptr) {
        ins += soff;
        del += soff;
    } else {
        w.gapOpen.resize((size_t)std::max(L, 1));
        for (int i = 0; i < L;) {
            int j = i + 1;
            while (j < L && w.bases[j] == w.bases[i]) ++j;
            const int run = j - i;
            const char g = (char)(gapOpenByRun[run < 20 ? run : 19] + 33);
            for (int k = i; k < j; ++k) w.gapOpen[(size_t)k] = g;
            i = j;
        }
        ins = del = w.gapOpen.data();
    }
    for (std::vector<double>* v : {&w.priorMatch, &w.priorMismatch, &w.mm, &w.gm, &w.mi, &w.ii, &w.md, &w.dd})
        if ((int)v->size() < L) v->resize((size_t)L);
    const double gapCont = t.error[gcp & 0x7f];
    for (int i = 0; i < L; ++i) {
        const int bq = (uint8_t)q[i] & 0x7f;
        const int iq = ((uint8_t)ins[i] - 33) & 0x7f;
        const int dq = ((uint8_t)del[i] - 33) & 0x7f;
        w.priorMatch[(size_t)i] = 1 - t.error[bq];
        w.priorMismatch[(size_t)i] = t.error[bq] / 3;
        w.mm[(size_t)i] = t.matchToMatch[iq][dq];
        w.gm[(size_t)i] = 1 - gapCont;
        w.mi[(size_t)i] = t.error[iq];
        w.ii[(size_t)i] = gapCont;
        w.md[(size_t)i] = t.error[dq];
        w.dd[(size_t)i] = gapCont;
    }
}

double IndelPairHmm::compute(Work& w, const char* h, int H) const {
    const int R = w.length;
    const size_t n = (size_t)H + 2;
    for (std::vector<double>* v : {&w.m0, &w.x0, &w.y0, &w.m1, &w.x1, &w.y1, &w.prior})
        if (v->size() < n) v->resize(n);
    double *pm = w.m0.data(), *px = w.x0.data(), *py = w.y0.data();
    double *cm = w.m1.data(), *cx = w.x1.data(), *cy = w.y1.data();
    double* prior = w.prior.data();
    for (size_t j = 0; j < n; ++j) {
        pm[j] = px[j] = 0;
        py[j] = 1;
    }
    double logScale = 0;
    for (int i = 0; i < R; ++i) {
        const char r = w.bases[i];
        const double pMatch = w.priorMatch[(size_t)i], pMis = w.priorMismatch[(size_t)i];
        if (r == 'N') {
            for (int j = 1; j <= H; ++j) prior[j] = pMatch;
        } else {
            for (int j = 1; j <= H; ++j) prior[j] = (r == h[j - 1] || h[j - 1] == 'N') ? pMatch : pMis;
        }
        // Match and insertion cells need the previous row only: two at a
        // time.  Deletions run along the row.
        const __m128d mm = _mm_set1_pd(w.mm[(size_t)i]), gm = _mm_set1_pd(w.gm[(size_t)i]);
        const __m128d mi = _mm_set1_pd(w.mi[(size_t)i]), ii = _mm_set1_pd(w.ii[(size_t)i]);
        int j = 1;
        for (; j + 1 <= H; j += 2) {
            const __m128d diag = _mm_add_pd(_mm_mul_pd(mm, _mm_loadu_pd(pm + j - 1)),
                                            _mm_mul_pd(gm, _mm_add_pd(_mm_loadu_pd(px + j - 1), _mm_loadu_pd(py + j - 1))));
            _mm_storeu_pd(cm + j, _mm_mul_pd(_mm_loadu_pd(prior + j), diag));
            _mm_storeu_pd(cx + j, _mm_add_pd(_mm_mul_pd(mi, _mm_loadu_pd(pm + j)), _mm_mul_pd(ii, _mm_loadu_pd(px + j))));
        }
        const double smm = w.mm[(size_t)i], sgm = w.gm[(size_t)i], smi = w.mi[(size_t)i], sii = w.ii[(size_t)i];
        for (; j <= H; ++j) {
            cm[j] = prior[j] * (smm * pm[j - 1] + sgm * (px[j - 1] + py[j - 1]));
            cx[j] = smi * pm[j] + sii * px[j];
        }
        const double md = w.md[(size_t)i], dd = w.dd[(size_t)i];
        cm[0] = cx[0] = cy[0] = 0;
        double y = 0, sum = 0;
        for (int k = 1; k <= H; ++k) {
            y = md * cm[k - 1] + dd * y;
            cy[k] = y;
            sum += cm[k] + cx[k] + y;
        }
        if (!(sum > 0)) return -INFINITY;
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
    for (int j = 1; j <= H; ++j) L += pm[j] + px[j];
    return std::log10(L) + logScale - std::log10((double)H);
}
