// The Radizoriv engine's indels: candidates from the reads' cigars, and
// their genotyping by scoring every read against haplotypes of the
// reference window with the indel pair-HMM.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

#include "algo/vcall/radizoriv.h"
#include "base/log_math.h"
#include "base/nucleotide.h"
#include "base/timer.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

// Bytewise over the shorter length, then the shorter first.
int compareBytes(const char* a, int la, const char* b, int lb)
{
    // Example: "AC" (length 2) against "ACG" (length 3) gives 0 from memcmp over 2 bytes, so the
    // lengths decide and the result is -1; two empty arrays compare equal, since memcmp over 0
    // bytes returns 0.
    const int c = memcmp(a, b, (size_t)std::min(la, lb));
    if (c != 0) return c;
    return la < lb ? -1 : (la > lb ? 1 : 0);
}

// Map key for one site's alleles, ordered by ref bytes and then alt bytes. Insertion keys carry a
// default ref and deletion keys a default alt, which the prefix loop in findIndelCandidates tells
// apart by ref.length being 0.
struct AlleleKey {
    Allele ref, alt;
    bool operator<(const AlleleKey& o) const
    {
        const int c = compareBytes(ref.bases, ref.length, o.ref.bases, o.ref.length);
        if (c != 0) return c < 0;
        return compareBytes(alt.bases, alt.length, o.alt.bases, o.alt.length) < 0;
    }
};

// Rejects an allele when any base has a kBaseCode entry above 3. An empty allele passes, so the
// empty side of an insertion or deletion key never rejects it.
bool allACGT(const Allele& a)
{
    for (int k = 0; k < a.length; ++k)
        if (kBaseCode[(uint8_t)a.bases[k]] > 3) return false;
    return true;
}

// Maps the read group's sample id through sampleIndex and returns the mapped value as it stands.
// It gives -1 when the read has no read group or the id falls outside the vector.
int sampleOf(const Read& r, const std::vector<int>& sampleIndex)
{
    if (r.readGroup == nullptr) return -1;
    const int id = r.readGroup->sampleIdx;
    return id >= 0 && id < (int)sampleIndex.size() ? sampleIndex[(size_t)id] : -1;
}

} // namespace

// Runs two passes over the reads for each sample. The first counts that sample's coverage and
// indel events per base. The second records per-site allele support, only where events reach a
// quarter of the coverage. After all samples, a site is kept only with more than 4 insertion or
// deletion events in total, and an allele only with support above 4. Each kept allele is stored
// with fromReads set, so callIndel places the event one base after the site.
void Radizoriv::Engine::findIndelCandidates(const std::list<Read*>& reads, Locus from, Locus to)
{
    indelCandidates.clear();
    // The per-base vectors are indexed by locus minus from, so they cover [from, to).
    const size_t span = to - from;
    sampleCoverage.assign(span, 0);
    sampleEvents.assign(span, 0);
    insEvents.assign(span, 0);
    delEvents.assign(span, 0);
    // Site to allele key to support count, summed over samples. Because it is ordered,
    // indelCandidates is filled site by site in AlleleKey order.
    std::map<Locus, std::map<AlleleKey, int>> found;
    for (int k = 0; k < nSamples; ++k) {
        // Coverage and events of this sample.
        for (const Read* r : reads) {
            // The second pass repeats this filter and readWindow, so both passes see the same
            // reads for sample k.
            if (sampleOf(*r, *sampleIndex) != k || r->mapq < minBaseQual) continue;
            Locus wb, we;
            readWindow(*r, from, r->end, wb, we);
            if (wb >= we) continue;
            // Coverage stops at to, the end of the vectors.
            for (Locus p = wb; p < std::min(we, to); ++p) ++sampleCoverage[p - from];
            Read::SegmentIter it;
            r->initSegmentIter(it, wb, we, SegInsertion | SegDeletion);
            while (r->nextSegment(it)) {
                const Locus e = (Locus)it.sloc;
                // An event starting at e is counted at its anchor base e-1. Events at the window's
                // first base are left out. Example: with from=1000 and to=2000, a deletion
                // starting at 1500 counts at index 499.
                if (from < e && e <= to && e != wb) ++sampleEvents[e - 1 - from];
            }
        }
        for (const Read* r : reads) {
            if (sampleOf(*r, *sampleIndex) != k || r->mapq < minBaseQual) continue;
            Locus wb, we;
            readWindow(*r, from, r->end, wb, we);
            if (wb >= we) continue;
            Read::SegmentIter it;
            r->initSegmentIter(it, wb, we, SegInsertion | SegDeletion);
            while (r->nextSegment(it)) {
                const Locus e = (Locus)it.sloc;
                if (!(from < e && e <= to && e != wb)) continue;
                const Locus c = e - 1;
                const bool insertion = it.type == SegInsertion;
                // These totals are counted before the quarter filter and are never reset between
                // samples; the final site test at the end uses them.
                ++(insertion ? insEvents : delEvents)[c - from];
                // Example: with coverage 20 and 4 events, 5 > 4, so the event is skipped; with 5
                // events, 5 > 5 is false, so it is kept.
                if (0.25 * sampleCoverage[c - from] > sampleEvents[c - from]) continue;
                if (insertion) {
                    // An insertion whose next segment is a deletion yields no candidate.
                    if (it.nextType == SegDeletion) continue;
                    const Allele alt(r->bases() + it.soff, it.eoff - it.soff);
                    if (alt.length <= 0) continue;
                    const AlleleKey key{Allele(), alt};
                    std::map<AlleleKey, int>& m = found[c];
                    // The inserted bases end where the read window ends, so the longer insertions
                    // already seen are checked first.
                    if (e == we) {
                        // The read ends (or is cut) right after the inserted
                        // bases: they may be the start of a longer insertion.
                        bool supported = false, replaced = false;
                        // An existing insertion that is at least as long and begins with these
                        // bases gains one support; more than one may gain. An existing insertion
                        // that is a shorter prefix is replaced by this longer one. It carries its
                        // own count plus 1, unless this read already supported another key. The
                        // loop breaks after erase because the iterator is no longer valid.
                        // Example: m holds "AC":3 and the read gives "ACGT", so m becomes
                        // "ACGT":4.
                        for (auto a = m.begin(); a != m.end(); ++a) {
                            const Allele& x = a->first.alt;
                            // Deletion keys at the same site are not compared.
                            if (a->first.ref.length != 0) continue;
                            if (x.length >= alt.length && memcmp(x.bases, alt.bases, (size_t)alt.length) == 0) {
                                ++a->second;
                                supported = true;
                            } else if (x.length < alt.length && memcmp(x.bases, alt.bases, (size_t)x.length) == 0) {
                                const int support = a->second + (supported ? 0 : 1);
                                m.erase(a);
                                m[key] += support;
                                replaced = true;
                                break;
                            }
                        }
                        if (!supported && !replaced) m[key] += 1;
                    } else {
                        m[key] += 1;
                    }
                } else {
                    // The deleted bases are taken from the reference at e and must end by refEnd.
                    // Example: with refStart=1000, e=1500 and len=3, the key's ref is
                    // refBases[500..503).
                    const int32_t len = it.eloc - it.sloc;
                    if (len <= 0 || (int64_t)e + len > (int64_t)refEnd) continue;
                    const AlleleKey key{Allele(&refBases[(size_t)(e - (Locus)refStart)], len), Allele()};
                    found[c][key] += 1;
                }
            }
        }
        // Only the per-sample counters are cleared, so each sample's quarter test uses its own
        // reads.
        std::fill(sampleCoverage.begin(), sampleCoverage.end(), 0);
        std::fill(sampleEvents.begin(), sampleEvents.end(), 0);
    }
    for (const auto& site : found) {
        const Locus c = site.first;
        if (!(delEvents[c - from] > 4 || insEvents[c - from] > 4)) continue;
        // Sites within 80 bases of locus 0 or of refEnd are dropped.
        if (c < 80 || (int64_t)c >= (int64_t)refEnd - 80) continue;
        for (const auto& a : site.second)
            if (a.second > 4 && allACGT(a.first.ref) && allACGT(a.first.alt))
                indelCandidates[c].push_back(AllelePair{a.first.ref, a.first.alt, true});
    }
}

// Builds one haplotype per candidate at c by splicing its alt into the reference window. It scores
// every read that covers c with the pair-HMM against the reference and each haplotype. It then
// turns the scores into genotype likelihoods per sample and passes them to calcQual and annotate.
void Radizoriv::Engine::callIndel(Locus c, Locus from, Locus to, const std::list<Read*>& reads)
{
    (void)to;
    auto found = indelCandidates.find(c);
    if (found == indelCandidates.end() || found->second.empty()) return;
    const std::vector<AllelePair>& cands = found->second;
    int maxDiff = 0;
    // maxDiff keeps the signed length change of largest magnitude, and ties keep the earlier one.
    // Example: changes +2 and -3 give -3. Any candidate whose ref, plus the anchor base, runs past
    // refEnd ends the site.
    for (const AllelePair& a : cands) {
        const int d = a.alt.length - a.ref.length;
        if (std::abs(d) > std::abs(maxDiff)) maxDiff = d;
        if ((int64_t)refEnd < (int64_t)c + a.ref.length + (a.fromReads ? 1 : 0)) return;
    }
    // One haplotype per candidate: the reference window with the event.
    const size_t nc = cands.size();
    haplotypes.resize(nc);
    std::vector<int> diff(nc);
    for (size_t k = 0; k < nc; ++k) {
        const AllelePair& a = cands[k];
        // Read-derived events start after the anchor base c.
        const Locus p = a.fromReads ? c + 1 : c;
        std::vector<char>& h = haplotypes[k];
        h.clear();
        // Example: with refStart=1000 and c=1500, a read deletion of 2 bases has p=1501. The
        // haplotype is refBases[0..501), the empty alt, then refBases from 503 on, so it is 2
        // bases shorter than the window.
        h.insert(h.end(), refBases.begin(), refBases.begin() + (p - (Locus)refStart));
        h.insert(h.end(), a.alt.bases, a.alt.bases + a.alt.length);
        h.insert(h.end(), refBases.begin() + (p - (Locus)refStart) + a.ref.length, refBases.end());
        diff[k] = a.alt.length - a.ref.length;
    }
    std::vector<size_t> order(nc);
    std::iota(order.begin(), order.end(), 0);
    // With given alleles the input order stays. Otherwise haplotypes are sorted bytewise, and
    // stable_sort keeps equal ones in candidate order.
    if (given == nullptr)
        std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
            return compareBytes(haplotypes[x].data(), (int)haplotypes[x].size(), haplotypes[y].data(),
                                (int)haplotypes[y].size()) < 0;
        });
    siteAlleles.clear();
    siteDiffs.clear();
    // siteAlleles point into the haplotypes buffers, so these must stay unchanged until annotate
    // has run.
    for (size_t k : order) {
        siteAlleles.emplace_back(haplotypes[k].data(), (int32_t)haplotypes[k].size());
        siteDiffs.push_back(diff[k]);
    }
    // Allele 0 is the reference; allele m is siteAlleles[m-1].
    const int nAlleles = (int)nc + 1;

    // Every read over c scored against the reference and each haplotype.
    siteClips.clear();
    readLikelihoods.clear();
    // The scoring range reaches up to 200 bases on each side of c, within the window. Example:
    // with c=1500, refStart=1000 and refEnd=3000, lo=1300 and hi=1701.
    const Locus lo = std::max<Locus>((Locus)refStart, c < 200 ? 0 : c - 200);
    const Locus hi = std::min<Locus>((Locus)refEnd, c + 201);
    const int absMax = std::abs(maxDiff);
    static Timer* hmmTimer = Timer::get("pairhmm");
    for (Read* r : reads) {
        if (c < (Locus)r->pos || c >= r->end || r->mapq < minBaseQual) continue;
        Locus wb, we;
        readWindow(*r, from, r->end, wb, we);
        if (!(wb <= c && c < we)) continue;
        ReadClip clip;
        clip.read = r;
        clip.soff = 0;
        clip.eoff = r->len;
        clip.sloc = wb;
        clip.eloc = we;
        // The clip and a row of nAlleles zeros are added before the adapter clip. A read that
        // fails getAdapterClip therefore keeps all-zero scores, and row r still matches
        // siteClips[r].
        siteClips.push_back(clip);
        readLikelihoods.resize(readLikelihoods.size() + (size_t)nAlleles, 0.0);
        ReadClip w = clip;
        if (!r->getAdapterClip(lo + 4, hi - 3, c, maxDiff, 20, w)) continue;
        // The reference span pads the clipped read by 3 bases on each side, within [lo, hi). If it
        // is shorter than the read plus 2, end becomes start plus the read length.
        const Locus start = std::max<Locus>(lo, w.sloc < 3 ? 0 : w.sloc - 3);
        Locus end = std::min<Locus>(hi, w.eloc + 3);
        const int L = w.eoff - w.soff;
        if (start + (Locus)L + 2 > end) end = start + (Locus)L;
        // The span is capped at hi-1-absMax, so it fits the haplotype shortened by the largest
        // deletion. Example: start=1450, end=1560, hi=1701 and absMax=3 give min(1560,1697)-1450-1
        // = 109.
        const int64_t len = (int64_t)std::min<int64_t>(end, (int64_t)hi - 1 - absMax) - (int64_t)start - 1;
        // This returns from callIndel, so the whole site gets no call, not just this read.
        if (len <= 0 || L <= 0) return;
        Timer::Stage stage(hmmTimer);
        double* out = readLikelihoods.data() + readLikelihoods.size() - (size_t)nAlleles;
        hmmEngine.init(L, (int)len, indelModel->paramSize(L));
        indelModel->prepareRead(w, hmmEngine, false);
        const char* readBases = r->bases() + w.soff;
        // Every haplotype shares the reference prefix up to the event, so the same offset
        // start-refStart lines each of them up with the read.
        out[0] = hmmEngine.compute(L, readBases, (int)len, &refBases[(size_t)(start - (Locus)refStart)], false);
        for (int m = 1; m < nAlleles; ++m)
            out[m] = hmmEngine.compute(L, readBases, (int)len,
                                       siteAlleles[(size_t)m - 1].bases + (start - (Locus)refStart), false);
    }

    // Genotype likelihoods of each sample from its reads.
    const double log10Two = std::log10(2.0);
    bool any = false;
    GenotypeIndex gi(ploidy, nAlleles);
    for (int k = 0; k < nSamples; ++k) {
        std::vector<double>& v = samples[(size_t)k].values;
        v.clear();
        bool have = false;
        for (size_t r = 0; r < siteClips.size(); ++r) {
            const double* L = readLikelihoods.data() + r * (size_t)nAlleles;
            // A row whose reference score is NaN is skipped.
            if (std::isnan(L[0]) || sampleOf(*siteClips[r].read, *sampleIndex) != k) continue;
            if (!have) {
                have = true;
                // The vector is sized only at the sample's first usable read. A sample with no
                // reads keeps empty values, and calcQual skips those.
                v.assign((size_t)GenotypeIndex::count(ploidy, nAlleles), 0.0);
            }
            // Genotypes run with b outer and a<=b: (0,0), (0,1), (1,1), (0,2), and so on. Each
            // read adds log10((10^Lb + 10^La)/2).
            if (ploidy == 2) {
                size_t g = 0;
                for (int b = 0; b < nAlleles; ++b)
                    for (int a = 0; a <= b; ++a) v[g++] += approximateLog10SumLog10(L[b], L[a]) - log10Two;
            } else if (ploidy == 1) {
                for (int m = 0; m < nAlleles; ++m) v[(size_t)m] += L[m];
            } else {
                // For other ploidies, each genotype's allele counts give log10 of sum over m of
                // count_m*10^L_m, divided by the ploidy.
                gi.reset();
                size_t g = 0;
                do {
                    double s = -INFINITY;
                    for (int m = 0; m < nAlleles; ++m)
                        if (gi.counts[(size_t)m] > 0)
                            s = approximateLog10SumLog10(s, L[m] + cachedLog10(gi.counts[(size_t)m]));
                    v[g++] += s - cachedLog10(ploidy);
                } while (gi.next());
            }
        }
        if (!have) continue;
        any = true;
        double mx = -INFINITY;
        for (double x : v) mx = std::max(mx, x);
        // Values are shifted so the best is 0 and rounded to 0.1 log10 units. Example: -1.234
        // becomes 12.34, rounds to 12, and ends as -1.2. If the maximum is not finite, every value
        // becomes 0.
        for (double& x : v) x = std::isfinite(mx) ? std::round((x - mx) * -10.0) * -0.1 : 0.0;
    }

    // Turns the full haplotypes into alleles anchored at c. Q is the most negative length change,
    // capped at 0, taken over the non-empty alleles or over all of them. The ref is 1-Q bases at
    // c, and each alt is diff-Q+1 bases of its haplotype from c. Example: diffs -2 and +1 give
    // Q=-2, a 3-base ref, a 1-base deletion alt and a 4-base insertion alt.
    auto rewrite = [&](bool all) {
        int Q = 0;
        for (size_t m = 0; m < siteAlleles.size(); ++m)
            if (all || siteAlleles[m].length != 0) Q = std::min(Q, siteDiffs[m]);
        for (size_t m = 0; m < siteAlleles.size(); ++m) {
            if (siteAlleles[m].length == 0) continue;
            siteAlleles[m].bases += c - (Locus)refStart;
            siteAlleles[m].length = siteDiffs[m] - Q + 1;
        }
        return Allele(&refBases[(size_t)(c - (Locus)refStart)], 1 - Q);
    };
    if (any) {
        double qual = NAN;
        const Allele window(refBases.data(), refEnd - refStart);
        const int res = calcQual(window, siteAlleles, samples, &qual, emitMode, callConf, emitConf,
                                 genotypeModel == GENOTYPE_MULTINOMIAL, false);
        // 0 means no record; a negative result means no alternate was called, and the ref then
        // spans every allele.
        if (res == 0) return;
        const Allele ref = rewrite(res < 0);
        annotate(c, ref, siteAlleles, samples, &reads, qual, &siteClips, readLikelihoods.data());
    } else if (emitMode == EMIT_ALL && given != nullptr && givenSnps.count(c) == 0) {
        const Allele ref = rewrite(true);
        annotate(c, ref, siteAlleles, samples, nullptr, NAN, nullptr, nullptr);
    }
}
