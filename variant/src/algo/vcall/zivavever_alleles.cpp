// Joint genotyping: the merged alleles of one site.
//
// Every input contributes at most one record to a site: a record starting
// there, or one (a reference block or an earlier variant) that started
// before and still covers it.  The site's REF is the longest REF among the
// records starting there; shorter REFs have their ALTs lengthened with the
// site REF's remaining bases, equal ALTs share one merged slot, break-end
// haplotype alleles of different inputs that tell the same story merge into
// one, and every deletion reaching the site from an earlier record stands
// for the merged "*".
#include <algorithm>
#include <cstring>

#include "algo/assembler/cigar.h"
#include "algo/vcall/zivavever.h"

namespace {

// The merged "<NON_REF>" is held as a one-byte allele whose byte is kNonRefCode, so the test
// checks both the length and that byte.
bool isNonRef(const Allele& a) { return a.length == 1 && (unsigned char)a.bases[0] == kNonRefCode; }

// A break-end allele in single-breakend form, such as "ACG." or ".ACG". Symbolic one-byte codes
// are excluded first because their byte is not a base.
bool isBreakEnd(const Allele& a)
{
    return a.length > 0 && !isSymbolicCode(a) && (a.bases[0] == '.' || a.bases[a.length - 1] == '.');
}

// The k-th comma-separated value of the first INFO item "BNDHAP" of rec
// that has one; empty when none has.
std::string bndHapText(const VCFCache::Event* rec, size_t k)
{
    // Items are split at ';'. Only an item whose key before '=' is exactly the six letters
    // "BNDHAP" counts, so flags and longer keys are skipped. For example, with
    // "DP=5;BNDHAP=ACGT|4M,TTG|3M" and k = 1 the result is "TTG|3M". If that item has fewer than k
    // + 1 values, the scan goes on to later items.
    const char* p = rec->info();
    while (*p != 0) {
        const char* e = strchr(p, ';');
        if (e == nullptr) e = p + strlen(p);
        const char* eq = static_cast<const char*>(memchr(p, '=', (size_t)(e - p)));
        if (eq != nullptr && eq - p == 6 && memcmp(p, "BNDHAP", 6) == 0) {
            const char* v = eq + 1;
            size_t i = 0;
            for (;;) {
                const char* c = static_cast<const char*>(memchr(v, ',', (size_t)(e - v)));
                const char* ve = c != nullptr ? c : e;
                if (i == k) return std::string(v, (size_t)(ve - v));
                if (c == nullptr) break;
                v = c + 1;
                ++i;
            }
        }
        if (*e == 0) break;
        p = e + 1;
    }
    return std::string();
}

} // namespace

bool isSpanDel(const Allele& a) { return a.length == 1 && a.bases[0] == '*'; }

// Symbolic alleles are stored as a single code byte below 32. No base letter, '*' or '.' falls in
// that range, so the code cannot be mistaken for sequence.
bool isSymbolicCode(const Allele& a) { return a.length == 1 && (unsigned char)a.bases[0] < 32; }

// alts, index and the unknown-ALT fields are reset before the null check. An input with no record
// at this site therefore has empty alts and index, and no ALTs from an earlier site remain.
void JointEvent::set(const VCFCache::Event* r, Locus site)
{
    rec = r;
    alts.clear();
    index.clear();
    unknownAlt = nullptr;
    unknownAltLength = 0;
    if (r == nullptr) return;
    starts = r->pos == (int32_t)site;
    ref = Allele(r->ref(), (int32_t)r->refLength());
    const char* a = r->alt();
    const size_t len = strlen(a);
    // An ALT of "." means no alternates, so alts and index stay empty.
    if (!(len == 1 && a[0] == '.')) {
        const char* p = a;
        const char* end = a + len;
        for (;;) {
            const char* c = static_cast<const char*>(memchr(p, ',', (size_t)(end - p)));
            const char* pe = c != nullptr ? c : end;
            const int32_t n = (int32_t)(pe - p);
            // A bracketed ALT of at least three characters is looked up as a symbolic allele. A
            // known one becomes a one-byte allele holding its code. An unknown one is kept with
            // length 0, so that ALT positions still line up with the record's PL and AD columns.
            if (n >= 3 && p[0] == '<' && p[n - 1] == '>') {
                const char* code = findSpecialAllele(p, n);
                if ((unsigned char)*code == kSpanDelCode) alts.emplace_back(SPAN_DEL_ALLELE);
                // A symbolic allele this system does not know has no bases to
                // merge or write: it takes no part (the engine warns).
                else
                    alts.emplace_back(code, *code != 0 ? 1 : 0);
                if (*code == 0 && unknownAlt == nullptr) {
                    unknownAlt = p;
                    unknownAltLength = n;
                }
            } else {
                alts.emplace_back(p, n);
            }
            if (c == nullptr) break;
            p = c + 1;
        }
    }
    // Every ALT starts with no merged slot. collectBndHaps and assemble then fill in the slots.
    index.assign(alts.size(), -1);
}

// q is the query position. Query-consuming operations are cut to their overlap with [from, to).
// Other operations are kept only when they lie strictly after from, so leading ones are dropped.
// Example: 5M2D5M with from 3 and to 8 gives 2M, then 2D (q 5 > 3), then 3M, which is 2M2D3M.
void clipCigarToQuery(Cigar& cigar, int from, int to)
{
    Cigar out;
    int q = 0;
    for (uint32_t el : cigar) {
        if (q >= to) break;
        const uint8_t op = Cigar::getOp(el);
        const int len = (int)Cigar::getLength(el);
        if (Cigar::consumesReadBases(op)) {
            if (q + len > from) {
                const int n = std::min(to, q + len) - std::max(from, q);
                if (n > 0) out.appendCigarOp(n, op);
            }
            q += len;
        } else if (q > from) {
            out.appendCigarOp(len, op);
        }
    }
    cigar.swap(out);
}

bool mergeBndHap(Allele& a, const Allele& b, std::string& sa, std::string& sb, const ZIVAveverParam& param)
{
    // Each text has the form "bases|CIGAR". Only the part before '|' is compared, and only b's
    // CIGAR is rewritten.
    const size_t barA = sa.find('|'), barB = sb.find('|');
    // A text without its CIGAR part never reaches the minimum overlap.
    if (barA == std::string::npos || barB == std::string::npos || a.length < 1 || a.length > b.length) return false;
    const std::string A = sa.substr(0, barA), B = sb.substr(0, barB);
    const std::string cigarText = sb.substr(barB + 1);
    // Both alleles must be open on the same side. For example, two right-open alleles like "AC."
    // and "ACG." are compared by their leading bases, and their haplotype texts are compared from
    // the end.
    const bool rightOpen = a.bases[a.length - 1] == '.' && b.bases[b.length - 1] == '.';
    const bool leftOpen = a.bases[0] == '.' && b.bases[0] == '.';
    const size_t m = (size_t)a.length - 1;
    if (rightOpen) {
        // For right-open alleles, the m bases of a before its '.' must equal the first m bases of
        // b.
        if (memcmp(a.bases, b.bases, m) != 0) return false;
        // The haplotype texts are walked backwards in step. count counts every compared pair,
        // including the pair at which the walk stops, and must reach bnd_hap_min_overlap.
        size_t i = A.size(), j = B.size(), count = 0;
        while (i > 0 && j > 0) {
            --i;
            --j;
            ++count;
            if (A[i] != B[j]) break;
        }
        if (count < param.bnd_hap_min_overlap) return false;
        // If B's walk stops before its start, B is cut to its last count characters and b's CIGAR
        // is clipped to match. Example: A = "ACGT" and B = "GGACGT" stop with j = 2, so sb becomes
        // "ACGT|…".
        if (j != 0) {
            const size_t s = B.size() - count;
            Cigar c = Cigar::fromString(cigarText);
            clipCigarToQuery(c, (int)s, b.length - 2 + (int)B.size());
            sb = B.substr(s) + "|" + c.toString();
        }
    } else if (leftOpen) {
        // For left-open alleles, the m bases of a after its leading '.' must equal the last m
        // bases of b. The haplotypes are then compared from the start, and count is their common
        // prefix.
        if (memcmp(a.bases + 1, b.bases + b.length - m, m) != 0) return false;
        size_t count = 0;
        while (count < A.size() && count < B.size() && A[count] == B[count]) ++count;
        if (count < param.bnd_hap_min_overlap) return false;
        // A shorter common prefix cuts B and b's CIGAR to that prefix, so later candidates are
        // compared against the shared part only.
        if (count != B.size()) {
            Cigar c = Cigar::fromString(cigarText);
            clipCigarToQuery(c, 0, (int)count + b.length - 2);
            sb = B.substr(0, count) + "|" + c.toString();
        }
    } else {
        return false;
    }
    // a takes b's bases and length and now stands for the merged allele. sa is emptied.
    a.bases = b.bases;
    a.length = b.length;
    sa.clear();
    return true;
}

void JointSite::collectBndHaps(const ZIVAveverParam& param)
{
    // Clearing first gives break-end alleles the first merged slots. bndHaps stays parallel to
    // them, and prune relies on this.
    mergedAlts.clear();
    bndHaps.clear();
    struct Candidate {
        int32_t length;
        int order;
        size_t e, k;
    };
    std::vector<Candidate> cands;
    int order = 0;
    for (size_t e = 0; e < events.size(); ++e) {
        const JointEvent& ev = events[e];
        // Only records starting at the site supply break-end candidates.
        if (ev.rec == nullptr || !ev.starts) continue;
        for (size_t k = 0; k < ev.alts.size(); ++k) {
            const Allele& a = ev.alts[k];
            if (isNonRef(a) || isSpanDel(a) || !isBreakEnd(a)) continue;
            cands.push_back(Candidate{a.length, order++, e, k});
        }
    }
    if (cands.empty()) return;
    // Longest first; of equal lengths the one met last first.
    std::sort(cands.begin(), cands.end(), [](const Candidate& x, const Candidate& y) {
        return x.length != y.length ? x.length > y.length : x.order > y.order;
    });
    for (const Candidate& c : cands) {
        JointEvent& ev = events[c.e];
        Allele a = ev.alts[c.k];
        std::string sa = bndHapText(ev.rec, c.k);
        bool merged = false;
        for (size_t j = 0; j < mergedAlts.size(); ++j) {
            // The first merged allele that accepts the candidate wins. That allele's bndHaps text
            // may be shortened by the merge.
            if (mergeBndHap(a, mergedAlts[j], sa, bndHaps[j], param)) {
                ev.alts[c.k] = a;
                ev.index[c.k] = (int)j + 1;
                merged = true;
                break;
            }
        }
        if (merged) continue;
        // A candidate that merged nowhere founds a slot. Its slot number is 1-based, equal to the
        // new size of mergedAlts.
        if (!sa.empty()) {
            mergedAlts.push_back(a);
            bndHaps.push_back(sa);
            ev.index[c.k] = (int)mergedAlts.size();
        } else {
            // Without its BNDHAP text the allele cannot be merged or
            // written: it takes no part in the site.
            ev.alts[c.k].length = 0;
        }
    }
}

bool JointSite::assemble(Locus site, const char* refBase, int emitMode, const ZIVAveverParam& param)
{
    (void)site;
    // Break-end alleles are slotted before any other allele, so they occupy the first slots.
    collectBndHaps(param);
    // maxRef is the longest REF among the records starting here. It is 0 when only earlier records
    // cover the site, and then ref stays the single reference base.
    int32_t maxRef = 0;
    for (const JointEvent& ev : events)
        if (ev.rec != nullptr && ev.starts) maxRef = std::max(maxRef, ev.ref.length);
    ref = Allele(refBase, 1);
    // reserve sums the bytes that lengthened ALTs will need, so extension is sized once before any
    // allele points into it. Later growth could move its storage.
    size_t reserve = 0;
    bool spanDel = false;
    for (JointEvent& ev : events) {
        if (ev.rec == nullptr) continue;
        for (Allele& a : ev.alts) {
            if (a.length == 0 || isNonRef(a)) continue;
            if (ev.starts) {
                // For a starting record, "*" marks the site as needing the merged "*". An ALT of a
                // shorter REF reserves room for lengthening: with REFs "A" (ALT "G") and "ATT", it
                // reserves 1 + 3 - 1 = 3 bytes. An ALT of a longest REF sets the site REF.
                if (isSpanDel(a))
                    spanDel = true;
                else if (ev.ref.length < maxRef)
                    reserve += (size_t)(a.length + maxRef - ev.ref.length);
                else
                    ref = ev.ref;
            } else if (a.length < ev.ref.length) {
                // An earlier record whose ALT is shorter than its REF is a deletion still spanning
                // this site, so it stands for "*".
                spanDel = true;
            } else {
                // Any other ALT of an earlier record takes no part at this site.
                a.length = 0;
            }
        }
    }
    // A longest REF whose record carries only "*" still defines the site's
    // bases: the other alleles are lengthened with them.
    if (maxRef > 0 && ref.length != maxRef)
        for (const JointEvent& ev : events)
            if (ev.rec != nullptr && ev.starts && ev.ref.length == maxRef) {
                ref = ev.ref;
                break;
            }
    extension.assign(reserve, 0);
    size_t used = 0;
    sameLength = false;
    for (JointEvent& ev : events) {
        if (ev.rec == nullptr) continue;
        for (size_t k = 0; k < ev.alts.size(); ++k) {
            Allele& a = ev.alts[k];
            // "<NON_REF>" always maps to slot 0, whether or not its record starts here.
            if (isNonRef(a)) {
                ev.index[k] = 0;
                continue;
            }
            // These ALTs are skipped because they already have a slot, take no part, or are
            // covered by the merged "*".
            if (a.length == 0 || !ev.starts || isSpanDel(a) || isBreakEnd(a)) continue;
            const int32_t d = maxRef - ev.ref.length;
            if (d > 0) {
                char* dst = extension.data() + used;
                memcpy(dst, a.bases, (size_t)a.length);
                // The site REF's bases past this record's REF are appended. For example, ALT "G"
                // of REF "A" at a site whose REF is "ATT" becomes "GTT".
                memcpy(dst + a.length, ref.bases + ev.ref.length, (size_t)d);
                a = Allele(dst, a.length + d);
                used += (size_t)a.length;
            }
            // Equal alleles from different inputs share one slot. The slot is found by a linear
            // search over the slots made so far.
            size_t j = 0;
            while (j < mergedAlts.size() && !(mergedAlts[j] == a)) ++j;
            if (j == mergedAlts.size()) {
                mergedAlts.push_back(a);
                // sameLength is set when some merged sequence ALT is exactly as long as the site
                // REF.
                if (!sameLength && a.length == maxRef) sameLength = true;
            }
            ev.index[k] = (int)j + 1;
        }
    }
    if (spanDel) {
        // "*" always takes the last slot. sumLikelihoods and prune detect it through
        // mergedAlts.back().
        mergedAlts.push_back(SPAN_DEL_ALLELE);
        if (!sameLength && maxRef == 1) sameLength = true;
    }
    refOnly = false;
    // With no alternate, variant mode skips the site. Other modes write it with "<NON_REF>" as its
    // only ALT and mark it refOnly.
    if (mergedAlts.empty()) {
        if (emitMode == EMIT_VARIANT) return false;
        mergedAlts.push_back(NON_REF_ALLELE);
        refOnly = true;
    }
    return true;
}

namespace {

// The values of one ':'-separated sample column.
struct Column {
    std::vector<std::pair<const char*, size_t>> values;
    // Each value points into the column text. An empty column yields one empty value, and "a::b"
    // yields three values.
    void split(const char* p, const char* end)
    {
        values.clear();
        for (;;) {
            const char* c = static_cast<const char*>(memchr(p, ':', (size_t)(end - p)));
            const char* e = c != nullptr ? c : end;
            values.emplace_back(p, (size_t)(e - p));
            if (c == nullptr) break;
            p = c + 1;
        }
    }
};

} // namespace

// Shared with the genotype remapping.
int formatKeyPosition(const VCFCache::Event* rec, const char* key);
bool parseIntList(const char* p, size_t len, std::vector<int>& out, bool allowMissing);
int ploidyOf(const char* gt, size_t len);

// The result is the 0-based position of key in the record's FORMAT list, or -1 if it is absent.
// Lengths must match, so "AD" never matches "ADF". For FORMAT "GT:AD:DP:PL", "PL" gives 3.
int formatKeyPosition(const VCFCache::Event* rec, const char* key)
{
    const size_t kl = strlen(key);
    const char* p = rec->format();
    for (int i = 0;; ++i) {
        const char* c = strchr(p, ':');
        const size_t n = c != nullptr ? (size_t)(c - p) : strlen(p);
        if (n == kl && memcmp(p, key, kl) == 0) return i;
        if (c == nullptr) return -1;
        p = c + 1;
    }
}

// An empty value, a stray character or a "." without allowMissing makes the whole list fail. For
// example, "12,.,-3" with allowMissing gives {12, 0, -3}.
bool parseIntList(const char* p, size_t len, std::vector<int>& out, bool allowMissing)
{
    out.clear();
    const char* end = p + len;
    for (;;) {
        const char* c = static_cast<const char*>(memchr(p, ',', (size_t)(end - p)));
        const char* e = c != nullptr ? c : end;
        if (e - p == 1 && *p == '.') {
            if (!allowMissing) return false;
            out.push_back(0);
        } else {
            const char* q = p;
            bool neg = false;
            if (q < e && *q == '-') {
                neg = true;
                ++q;
            }
            if (q == e) return false;
            long long v = 0;
            for (; q < e; ++q) {
                if (*q < '0' || *q > '9') return false;
                // Accumulation stops growing past 2^40 so long digit strings cannot overflow. The
                // value is then clamped to INT32_MAX.
                if (v < (1LL << 40)) v = v * 10 + (*q - '0');
            }
            if (v > INT32_MAX) v = INT32_MAX;
            out.push_back((int)(neg ? -v : v));
        }
        if (c == nullptr) break;
        p = c + 1;
    }
    return true;
}

// The ploidy is one more than the count of '/' and '|' characters. "0/1" gives 2, and "0" or "."
// gives 1.
int ploidyOf(const char* gt, size_t len)
{
    int n = 1;
    for (size_t i = 0; i < len; ++i)
        if (gt[i] == '/' || gt[i] == '|') ++n;
    return n;
}

void JointSite::sumLikelihoods(const JointEvent& ev, const std::vector<int>& sampleIndex, std::vector<int>& sc)
{
    const int N = (int)mergedAlts.size();
    const int gtAt = formatKeyPosition(ev.rec, "GT"), plAt = formatKeyPosition(ev.rec, "PL");
    // A record without GT or PL adds no evidence.
    if (gtAt < 0 || plAt < 0) return;
    present.assign((size_t)N + 1, false);
    for (int x : ev.index)
        if (x > 0) present[(size_t)x] = true;
    // target is the first merged slot this input has no allele for. Its "<NON_REF>" evidence is
    // credited there. For example, with N = 3 and slots {1, 3} present, target is 2.
    int target = 0;
    for (int k = 1; k <= N; ++k)
        if (!present[(size_t)k]) {
            target = k;
            break;
        }
    const int nA = (int)ev.alts.size();
    int dels = 0, firstDel = -1;
    // All deletion-like ALTs stand for the one "*" slot, but only one of them is credited. By
    // default that is the first.
    for (int k = 0; k < nA; ++k)
        if (ev.deletionLike((size_t)k)) {
            if (dels++ == 0) firstDel = k;
        }
    const bool starLast = N > 0 && isSpanDel(mergedAlts.back());
    Column col;
    std::vector<int>& pl = work;
    const char* p = ev.rec->samples();
    const char* lineEnd = p + strlen(p);
    for (size_t j = 0; j < sampleIndex.size() && p <= lineEnd; ++j) {
        const char* t = static_cast<const char*>(memchr(p, '\t', (size_t)(lineEnd - p)));
        const char* ce = t != nullptr ? t : lineEnd;
        if (sampleIndex[j] >= 0) {
            col.split(p, ce);
            int P = 0;
            if ((size_t)gtAt < col.values.size())
                P = ploidyOf(col.values[(size_t)gtAt].first, col.values[(size_t)gtAt].second);
            // A sample counts only if it has a ploidy, a fully numeric PL, and as many PLs as the
            // genotypes over nA + 1 alleles at that ploidy.
            if (P > 0 && (size_t)plAt < col.values.size() &&
                parseIntList(col.values[(size_t)plAt].first, col.values[(size_t)plAt].second, pl, false) &&
                (int64_t)pl.size() == GenotypeIndex::count(P, nA + 1)) {
                int chosen = firstDel;
                if (dels > 1) {
                    int bestPl = 0;
                    chosen = -1;
                    for (int k = 0; k < nA; ++k) {
                        if (!ev.deletionLike((size_t)k)) continue;
                        // With several deletion-like ALTs, the one credited has the lowest PL at
                        // count(P, k + 2) - 1. That is the last genotype over alleles 0..k+1, the
                        // one made only of ALT k.
                        const int v = pl[(size_t)(GenotypeIndex::count(P, k + 2) - 1)];
                        if (chosen < 0 || v < bestPl) {
                            chosen = k;
                            bestPl = v;
                        }
                    }
                }
                // slotOf maps an ALT to its merged slot. "<NON_REF>" maps to target, or -2 when
                // the input covers every slot. The chosen deletion maps to the "*" slot, and every
                // other ALT maps to -1, which gives it no credit.
                auto slotOf = [&](int k) -> int {
                    if (ev.index[(size_t)k] > 0) return ev.index[(size_t)k];
                    if (isNonRef(ev.alts[(size_t)k]) && ev.index[(size_t)k] == 0) return target > 0 ? target : -2;
                    if (k == chosen && starLast) return N;
                    return -1;
                };
                // Starting from PL[0] means only genotypes more likely than homozygous reference
                // can add evidence.
                int best = pl[0];
                std::vector<int> bestCounts;
                GenotypeIndex gi(P, nA + 1);
                while (gi.next()) {
                    bool qualifies = false, skip = false;
                    for (int a = 1; a <= nA; ++a) {
                        if (gi.counts[(size_t)a] == 0) continue;
                        const int s = slotOf(a - 1);
                        if (s == -2)
                            skip = true;
                        else if (s > 0)
                            qualifies = true;
                    }
                    // A genotype qualifies when it holds at least one slotted allele and no
                    // "<NON_REF>" without a slot.
                    if (!skip && qualifies && pl[(size_t)gi.index] < best) {
                        best = pl[(size_t)gi.index];
                        bestCounts = gi.counts;
                    }
                }
                if (!bestCounts.empty())
                    for (int a = 1; a <= nA; ++a) {
                        if (bestCounts[(size_t)a] == 0) continue;
                        const int s = slotOf(a - 1);
                        // Credits are best - PL[0] and so are never positive: lower scores mean
                        // stronger evidence. For example, with PL[0] = 30 and a best het PL of 0,
                        // that slot gets -30.
                        if (s > 0) sc[(size_t)s] += best - pl[0];
                    }
            }
        }
        if (t == nullptr) break;
        p = t + 1;
    }
}

void JointSite::prune(uint32_t maxAlts, const std::vector<std::vector<int>>& sampleIndex)
{
    const size_t N = mergedAlts.size();
    // A maxAlts of 0 means no limit. A site already within the limit is left unchanged.
    if (maxAlts == 0 || N <= maxAlts) return;
    scores.assign(N + 1, 0);
    for (size_t e = 0; e < events.size(); ++e)
        if (events[e].rec != nullptr) sumLikelihoods(events[e], sampleIndex[e], scores);
    std::vector<int> copy(scores.begin() + 1, scores.end());
    // T is the maxAlts-th lowest score among slots 1..N. Slot 0 of scores is never credited and is
    // left out.
    std::nth_element(copy.begin(), copy.begin() + (maxAlts - 1), copy.end());
    const int T = copy[maxAlts - 1];
    kept.assign(N + 1, 0);
    uint32_t n = 0;
    // Slots scoring below T are kept first, then slots tying T in slot order until maxAlts is
    // reached. Example: scores {-50, -10, -10, 0} with maxAlts 2 keep slots 1 and 2.
    for (size_t k = 1; k <= N; ++k)
        if (scores[k] < T) {
            kept[k] = 1;
            ++n;
        }
    for (size_t k = 1; k <= N && n < maxAlts; ++k)
        if (scores[k] == T && !kept[k]) {
            kept[k] = 1;
            ++n;
        }
    // "*" is always last, so whether it survives is read from slot N.
    const bool starDropped = isSpanDel(mergedAlts.back()) && !kept[N];
    std::vector<Allele> alts;
    std::vector<std::string> haps;
    std::vector<int> renumber(N + 1, -1);
    for (size_t k = 1; k <= N; ++k) {
        if (!kept[k]) continue;
        alts.push_back(mergedAlts[k - 1]);
        // Only break-end slots have a text, and they come first. Kept ones therefore stay first
        // and keep bndHaps parallel to them.
        if (k - 1 < bndHaps.size()) haps.push_back(bndHaps[k - 1]);
        renumber[k] = (int)alts.size();
    }
    // Slot indices are rewritten to the new numbering. ALTs whose slot was dropped, and
    // deletion-like ALTs when "*" was dropped, get length 0 and take no further part. "<NON_REF>"
    // keeps slot 0.
    for (JointEvent& ev : events) {
        if (ev.rec == nullptr) continue;
        for (size_t k = 0; k < ev.alts.size(); ++k) {
            int& x = ev.index[k];
            if (x > 0) {
                x = renumber[(size_t)x];
                if (x < 0) ev.alts[k].length = 0;
            } else if (x == -1 && starDropped) {
                ev.alts[k].length = 0;
            }
        }
    }
    mergedAlts.swap(alts);
    bndHaps.swap(haps);
}
