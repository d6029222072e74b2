// Joint genotyping: one input's samples restated over the merged alleles.
//
// The allele map sends every merged allele to the input allele that stands
// for it: its own allele when the input has it, the merged "*" to the
// input's (best) deletion reaching the site, and every other merged allele
// to the input's "<NON_REF>" (or its REF when it has none).  Genotype
// likelihoods, allele depths and strand allele counts are then read through
// the map.
#include <cstdio>
#include <cstring>

#include "algo/vcall/zivavever.h"

int formatKeyPosition(const VCFCache::Event* rec, const char* key);
bool parseIntList(const char* p, size_t len, std::vector<int>& out, bool allowMissing);
int ploidyOf(const char* gt, size_t len);

namespace {

// K_EXTRA is any key not in the table below; values under such keys are passed through unchanged.
enum KeyKind : int { K_EXTRA = 0, K_PL, K_AD, K_MIN_DP, K_DP, K_GT, K_SAC, K_GQ };

// Matching is exact on length and bytes, so a key such as ADX, or a prefix such as P, is K_EXTRA.
KeyKind kindOf(const char* k, size_t n)
{
    static const struct {
        const char* name;
        KeyKind kind;
    } table[] = {{"PL", K_PL}, {"AD", K_AD},   {"MIN_DP", K_MIN_DP}, {"DP", K_DP},
                 {"GT", K_GT}, {"SAC", K_SAC}, {"GQ", K_GQ}};
    for (const auto& t : table)
        if (strlen(t.name) == n && memcmp(t.name, k, n) == 0) return t.kind;
    return K_EXTRA;
}

bool isDot(const char* p, size_t n) { return n == 1 && *p == '.'; }

// Reads an optional '-' and then the leading digits, stopping at the first other character. Digits
// stop accumulating once the value passes 2^40, and the magnitude is clamped to INT32_MAX.
// Examples: "12x" gives 12, "" and "-" give 0, and "99999999999" gives INT32_MAX.
int intValue(const char* p, size_t n)
{
    long long v = 0;
    bool neg = false;
    size_t i = 0;
    if (i < n && p[i] == '-') {
        neg = true;
        ++i;
    }
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i)
        if (v < (1LL << 40)) v = v * 10 + (p[i] - '0');
    if (v > INT32_MAX) v = INT32_MAX;
    return (int)(neg ? -v : v);
}

} // namespace

// Fills likelihoods and attrs for each sample column of one input record that sampleIndex sends to
// a sample; a negative entry skips its column. It leaves map so that merged allele k (0 = REF, M =
// last merged ALT) reads input allele map[k]. work is scratch space for PL. With problems null,
// malformed samples are cleared without a message.
void mergeGenotypes(const JointEvent& ev, const std::vector<int>& sampleIndex, int M, std::vector<int>& map,
                    std::vector<int>& work, std::vector<GenotypeLikelihoods>& likelihoods,
                    std::vector<GenotypeAttr>& attrs, std::vector<std::string>* problems)
{
    // FORMAT keys by position.
    thread_local std::vector<KeyKind> kinds;
    thread_local std::vector<std::pair<const char*, size_t>> keys;
    kinds.clear();
    keys.clear();
    {
        const char* p = ev.rec->format();
        for (;;) {
            const char* c = strchr(p, ':');
            const size_t n = c != nullptr ? (size_t)(c - p) : strlen(p);
            kinds.push_back(kindOf(p, n));
            keys.emplace_back(p, n);
            if (c == nullptr) break;
            p = c + 1;
        }
    }
    const int n = (int)ev.alts.size();
    int g = -1;
    // g is the first input ALT without a merged counterpart. Every merged allele the input lacks
    // defaults to g, or to REF (0) when g stays -1.
    for (int i = 0; i < n; ++i)
        if (ev.index[(size_t)i] == 0) {
            g = i;
            break;
        }
    map.assign((size_t)M + 1, g + 1);
    map[0] = 0;
    int dels = 0;
    for (int i = 0; i < n; ++i) {
        if (ev.index[(size_t)i] > 0) {
            map[(size_t)ev.index[(size_t)i]] = i + 1;
        } else if (ev.deletionLike((size_t)i)) {
            if (dels++ == 0) map[(size_t)M] = i + 1;
        }
    }

    thread_local std::vector<std::pair<const char*, size_t>> values;
    thread_local std::vector<int> ints;
    const char* p = ev.rec->samples();
    const char* lineEnd = p + strlen(p);
    const bool haveSamples = ev.rec->ncols >= 8;
    for (size_t j = 0; haveSamples && j < sampleIndex.size(); ++j) {
        // Sample columns are tab-separated, and the last one ends at the line end.
        const char* t = static_cast<const char*>(memchr(p, '\t', (size_t)(lineEnd - p)));
        const char* ce = t != nullptr ? t : lineEnd;
        const int s = sampleIndex[j];
        if (s >= 0) {
            values.clear();
            for (const char* v = p;;) {
                const char* c = static_cast<const char*>(memchr(v, ':', (size_t)(ce - v)));
                const char* ve = c != nullptr ? c : ce;
                values.emplace_back(v, (size_t)(ve - v));
                if (c == nullptr) break;
                v = c + 1;
            }
            // FORMAT values past the last key are ignored; a column with fewer values simply lacks
            // the trailing keys.
            const size_t nv = std::min(values.size(), kinds.size());
            GenotypeLikelihoods& L = likelihoods[(size_t)s];
            GenotypeAttr& A = attrs[(size_t)s];
            // Ploidy stays 0 until GT is read, so PL is used only when GT comes before it in
            // FORMAT.
            L.ploidy = 0;
            std::string bad;
            char text[160];
            // First pass: GT, DP and PL.
            for (size_t f = 0; f < nv && bad.empty(); ++f) {
                const char* v = values[f].first;
                const size_t vl = values[f].second;
                switch (kinds[f]) {
                case K_GT:
                    L.ploidy = ploidyOf(v, vl);
                    break;
                case K_DP:
                    A.dp = isDot(v, vl) ? 0 : intValue(v, vl);
                    break;
                case K_PL: {
                    if (vl == 0 || isDot(v, vl)) break; // no likelihoods
                    if (!parseIntList(v, vl, work, false)) {
                        bad = "PL is not a list of integers";
                        break;
                    }
                    const int J = L.ploidy;
                    if (work.empty() || J <= 0) break;
                    // This is the genotype count over the n + 1 input alleles; a diploid with 2
                    // ALTs needs 6 values.
                    const int64_t want = GenotypeIndex::count(J, n + 1);
                    if ((int64_t)work.size() != want) {
                        snprintf(text, sizeof text, "PL has %zu values where %ld are expected", work.size(),
                                 (long)want);
                        bad = text;
                        break;
                    }
                    // With several candidate deletions, map[M] goes to the one whose homozygous
                    // genotype has the lowest PL. count(J, i + 2) - 1 is the last genotype over
                    // alleles 0..i+1, which is the homozygous genotype of allele i + 1. For a
                    // diploid and i = 0 it is index 2, genotype 1/1. Ties keep the earlier allele.
                    if (dels > 1) {
                        int bestPl = 0, chosen = -1;
                        for (int i = 0; i < n; ++i) {
                            if (!ev.deletionLike((size_t)i)) continue;
                            const int x = work[(size_t)(GenotypeIndex::count(J, i + 2) - 1)];
                            if (chosen < 0 || x < bestPl) {
                                chosen = i;
                                bestPl = x;
                            }
                        }
                        map[(size_t)M] = chosen + 1;
                    }
                    L.values.clear();
                    // Diploid path: merged genotype k/i (k <= i) reads the input genotype
                    // map[k]/map[i] at lo + hi(hi + 1)/2, in VCF order. Example: map[1] = 1 and
                    // map[2] = 3 send merged 1/2 to input index 1 + 6 = 7, genotype 1/3. Values
                    // are stored as -0.1 times the PL.
                    if (J == 2) {
                        const int P = M + 1;
                        L.values.reserve((size_t)P * (size_t)(P + 1) / 2);
                        for (int i = 0; i < P; ++i)
                            for (int k = 0; k <= i; ++k) {
                                const int u = map[(size_t)k], w = map[(size_t)i];
                                const int lo = std::min(u, w), hi = std::max(u, w);
                                L.values.push_back(-0.1 * work[(size_t)(lo + hi * (hi + 1) / 2)]);
                            }
                    } else {
                        // Other ploidies: every merged genotype is turned into input allele counts
                        // through the map, so merged alleles sent to the same input allele add up.
                        // recalc then gives that input genotype's PL index.
                        GenotypeIndex merged(J, M + 1), input(J, n + 1);
                        L.values.reserve((size_t)GenotypeIndex::count(J, M + 1));
                        do {
                            std::fill(input.counts.begin(), input.counts.end(), 0);
                            for (int a = 0; a <= M; ++a)
                                input.counts[(size_t)map[(size_t)a]] += merged.counts[(size_t)a];
                            L.values.push_back(-0.1 * work[(size_t)input.recalc()]);
                        } while (merged.next());
                    }
                    break;
                }
                default:
                    break;
                }
            }
            // Second pass: AD, SAC, MIN_DP and the values passed through.
            for (size_t f = 0; f < nv && bad.empty(); ++f) {
                const char* v = values[f].first;
                const size_t vl = values[f].second;
                switch (kinds[f]) {
                case K_AD:
                case K_SAC: {
                    const bool sac = kinds[f] == K_SAC;
                    const int per = sac ? 2 : 1;
                    // A missing AD or SAC ('.') reads as zeros of the expected length.
                    if (isDot(v, vl)) {
                        ints.assign((size_t)per * (size_t)(n + 1), 0);
                    } else if (!parseIntList(v, vl, ints, true)) {
                        bad = sac ? "SAC is not a list of integers" : "AD is not a list of integers";
                        break;
                    } else if (ints.size() != (size_t)per * (size_t)(n + 1)) {
                        snprintf(text, sizeof text, "%s has %zu values where %d are expected", sac ? "SAC" : "AD",
                                 ints.size(), per * (n + 1));
                        bad = text;
                        break;
                    }
                    // The output is rebuilt in merged allele order, with SAC keeping its two
                    // values per allele.
                    std::vector<int32_t>& out = sac ? A.sac : A.ad;
                    out.clear();
                    for (int k = 0; k <= M; ++k) {
                        const size_t x = (size_t)map[(size_t)k];
                        if (sac) {
                            out.push_back(ints[2 * x]);
                            out.push_back(ints[2 * x + 1]);
                        } else {
                            out.push_back(ints[x]);
                        }
                    }
                    break;
                }
                case K_MIN_DP:
                case K_EXTRA:
                    // MIN_DP replaces the DP read in the first pass. MIN_DP and every unknown key
                    // are also kept in extra unless their value is '.'. GT, GQ, DP, PL, AD and SAC
                    // are never passed through.
                    if (kinds[f] == K_MIN_DP && !isDot(v, vl)) A.dp = intValue(v, vl);
                    if (!isDot(v, vl))
                        A.extra.emplace_back(std::string(keys[f].first, keys[f].second), std::string(v, vl));
                    break;
                default:
                    break;
                }
            }
            // A problem in any field discards all of the sample's likelihoods and attributes. The
            // message names the 1-based column.
            if (!bad.empty()) {
                L.values.clear();
                A.clear();
                if (problems != nullptr) problems->push_back("sample column " + std::to_string(j + 1) + ": " + bad);
            }
        }
        if (t == nullptr) break;
        p = t + 1;
    }
}
