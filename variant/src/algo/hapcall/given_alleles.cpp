/*
 * Reads the records of a given-alleles file for one window and reduces each to the REF and
 * alternate alleles a caller can use. readGivenAlleles fetches the events, copies allele texts
 * into the caller's list and drops unusable alternates. It then trims the alleles with
 * trimGivenAlleles and hands each record to the callback.
 */
#include "algo/hapcall/given_alleles.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/nucleotide.h"
#include "readdata/vcf/vcf_cache.h"

void trimGivenAlleles(Allele& ref, std::vector<Allele>& alts, Locus& pos)
{
    // Common suffix, then common prefix, each only when every alternate
    // allele is at least two bases long and shares REF's end base; at least
    // one base of every allele stays.
    int32_t k = INT32_MAX;
    // Example: REF "CAT" with ALT "CT". The last bases match and cap is 1, so m becomes 1 and REF
    // becomes "CA", ALT "C". The prefix pass then stops because ALT has only one base left.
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
    // k stays INT32_MAX only when alts is empty, and then nothing is cut.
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
        // Example: REF "ATG" with ALT "ACG" becomes "AT" and "AC" in the suffix pass, then "T" and
        // "C" here, with pos one greater.
        ref.bases += k;
        ref.length -= k;
        for (Allele& a : alts) {
            a.bases += k;
            a.length -= k;
        }
        pos += (Locus)k;
    }
}

namespace {

bool plainBases(const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!isBaseOrN(b[i])) return false;
    return true;
}

} // namespace

void readGivenAlleles(VCFCache& given, Locus start, Locus end, Locus xEnd, const GivenAlleleRules& rules,
                      std::list<std::string>& text,
                      const std::function<void(Locus pos, const Allele& ref, const std::vector<Allele>& alts)>& take)
{
    std::vector<VCFCache::Event*> events;
    given.fetch(start, end, events);
    // A symbolic text such as "<DEL>" becomes its special code, with length 1. Other texts are
    // copied into text, a std::list, so earlier copies never move as later ones are added and the
    // alleles' pointers stay valid.
    auto keep = [&](const char* t, size_t len) -> Allele {
        if (len > 2 && t[0] == '<' && t[len - 1] == '>') return Allele(findSpecialAllele(t, (int)len), 1);
        text.emplace_back(t, len);
        return Allele(text.back().data(), (int32_t)len);
    };
    std::vector<Allele> alts;
    for (const VCFCache::Event* ev : events) {
        if (ev->pos < 0) continue;
        Locus p = (Locus)ev->pos;
        // Only events starting inside [start, end) are taken, whatever fetch returned.
        if (p < start || p >= end) continue;
        const char* f = ev->filter();
        if (!rules.includeFiltered && strcmp(f, ".") != 0 && strcmp(f, "PASS") != 0) continue;
        const char* refText = ev->ref();
        Allele ref = keep(refText, strlen(refText));
        if (ref.length == 0) continue;
        alts.clear();
        const char* altText = ev->alt();
        if (strcmp(altText, ".") != 0) {
            for (const char* s = altText;;) {
                const char* comma = strchr(s, ',');
                const size_t len = comma != nullptr ? (size_t)(comma - s) : strlen(s);
                const bool symbolic = len > 2 && s[0] == '<' && s[len - 1] == '>';
                // For ALT "A,*,<DEL>,AG" only A and AG are kept.
                if (len > 0 && !symbolic && !(len == 1 && s[0] == '*') && plainBases(s, len))
                    alts.push_back(keep(s, len));
                if (comma == nullptr) break;
                s = comma + 1;
            }
        }
        if (alts.empty()) {
            ref.length = 1; // a reference-only record
        } else {
            trimGivenAlleles(ref, alts, p);
            if (rules.skipNonVariant && getVariantType(ref, alts) == 0) continue;
        }
        // The sum is taken in 64 bits, so a large position plus a length does not wrap before the
        // comparison.
        if ((uint64_t)p + (uint64_t)ref.length > xEnd) continue;
        take(p, ref, alts);
    }
}
