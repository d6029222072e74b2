/*
 * Measures how well a read clip sits at its reference place against small shifts.
 * suffixMismatchQuals sums mismatch qualities from the far end of the comparable span back to each
 * block position. markUniqueBases compares that unshifted sum with the sums at every shift of 1 to
 * 10 bases of read or reference, keeping only strict winners.
 */
#include "algo/hapcall/clip_scan.h"

#include <algorithm>

void suffixMismatchQuals(const char* bases, const char* quals, int qoff, int qend, const char* ref, int roff, int rlen,
                         int n, int32_t* out)
{
    const int m = std::min(qend - qoff, rlen - roff);
    int32_t S = 0;
    const char* b = bases + qoff;
    const char* r = ref + roff;
    const uint8_t* q = reinterpret_cast<const uint8_t*>(quals) + qoff;
    if (m < n) {
        for (int k = std::max(m, 0); k < n; ++k) out[k] = 0;
        n = std::max(m, 0);
    } else {
        // The tail beyond the block is summed first, so out[k] covers k..m-1. Example: m=5, n=2,
        // with q30 at 1 and q20 at 4, gives {50, 50}.
        for (int k = n; k < m; ++k) S += b[k] != r[k] ? q[k] : 0;
    }
    for (int k = n - 1; k >= 0; --k) {
        S += b[k] != r[k] ? q[k] : 0;
        out[k] = S;
    }
}
void markUniqueBases(const char* bases, const char* quals, int qoff, int qend, const char* ref, int roff, int rlen,
                     int n, std::vector<int32_t>& out)
{
    out.assign((size_t)std::max(n, 0) * 2, 0);
    const int m = std::min(qend - qoff, rlen - roff);
    if (m <= 10) {
        for (int k = 0; k < n; ++k) out[(size_t)k] = -1;
        return;
    }
    // n <= m-10 keeps every shifted span at least n long, so t is never zero-filled.
    if (n > m - 10) {
        for (int k = m - 10; k < n; ++k) out[(size_t)k] = -1;
        n = m - 10;
    }
    int32_t* own = out.data();
    int32_t* t = out.data() + out.size() / 2;
    suffixMismatchQuals(bases, quals, qoff, qend, ref, roff, rlen, n, own);
    for (int s = 1; s <= 10; ++s) {
        suffixMismatchQuals(bases, quals, qoff + s, qend, ref, roff, rlen, n, t);
        for (int k = 0; k < n; ++k)
            if (own[k] >= t[k]) own[k] = -1;
        suffixMismatchQuals(bases, quals, qoff, qend, ref, roff + s, rlen, n, t);
        for (int k = 0; k < n; ++k)
            if (own[k] >= t[k]) own[k] = -1;
    }
}
