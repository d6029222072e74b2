#include "algo/hapcall/given_alleles.h"

#include <algorithm>
#include <cstdint>

void trimGivenAlleles(Allele& ref, std::vector<Allele>& alts, Locus& pos)
{
    // Common suffix, then common prefix, each only when every alternate
    // allele is at least two bases long and shares REF's end base; at least
    // one base of every allele stays.
    int32_t k = INT32_MAX;
    for (const Allele& a : alts) {
        if (a.length < 2 || a.bases[a.length - 1] != ref.bases[ref.length - 1]) {
            k = 0;
            break;
        }
        int32_t m = 0;
        const int32_t cap = std::min({a.length - 1, ref.length - 1, k});
        while (m < cap && a.bases[a.length - 1 - m] == ref.bases[ref.length - 1 - m]) ++m;
        k = std::min(k, m);
    }
    if (k > 0 && k != INT32_MAX) {
        ref.length -= k;
        for (Allele& a : alts) a.length -= k;
    }
    k = INT32_MAX;
    for (const Allele& a : alts) {
        if (a.length < 2 || a.bases[0] != ref.bases[0]) {
            k = 0;
            break;
        }
        int32_t m = 0;
        const int32_t cap = std::min({a.length - 1, ref.length - 1, k});
        while (m < cap && a.bases[m] == ref.bases[m]) ++m;
        k = std::min(k, m);
    }
    if (k > 0 && k != INT32_MAX) {
        ref.bases += k;
        ref.length -= k;
        for (Allele& a : alts) {
            a.bases += k;
            a.length -= k;
        }
        pos += (Locus)k;
    }
}
