// DEdozirereva region calling: the haplotypes' events by position, read
// clips with their mate links, pair-HMM likelihoods, realignment, the
// area-info summary, and per event position the site, overlap removal of
// mates, allele counts, the fixed-fraction tumor and normal LODs, FILTER
// names and annotation; the region's records are phased and written with
// their event distances.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <unordered_map>

#include "algo/annotator/phaser.h"
#include "algo/assembler/haplotype.h"
#include "algo/hapcall/best_haplotype.h"
#include "algo/hapcall/contamination_downsample.h"
#include "algo/hapcall/hap_bam_writer.h"
#include "algo/hapcall/pair_hmm.h"
#include "algo/hapcall/somatic_region.h"
#include "algo/somatic/dedozirereva.h"
#include "algo/somatic/dedozirereva_annotators.h"
#include "algo/somatic/dedozirereva_region_work.h"
#include "base/log_math.h"
#include "base/timer.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

bool acgt(const char* b, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        if (b[i] != 'A' && b[i] != 'C' && b[i] != 'G' && b[i] != 'T') return false;
    return true;
}

bool sameAllele(const Allele& a, const Allele& b)
{
    return a.length == b.length && (a.length == 0 || memcmp(a.bases, b.bases, (size_t)a.length) == 0);
}

int sampleOf(const Read& r) { return r.readGroup != nullptr ? r.readGroup->sampleIdx : -1; }

// A number with printf format fmt, or "." when it is none.
void addInfoNumber(VCFRecord& rec, const char* key, const char* fmt, double v)
{
    if (std::isfinite(v))
        rec.addInfo(key, fmt, v);
    else
        rec.addInfo(key, "%s", ".");
}

void clipLine(FILE* out, int i, const ReadClip& c, int normalIndex)
{
    fprintf(out, "R%d %s\t%u\t%d\t%s\t%c\n", i, c.read->name, c.sloc + 1, c.eoff - c.soff,
            c.read->getCigarString().c_str(), sampleOf(*c.read) == normalIndex ? 'N' : 'T');
}

// What a pending record carries for the filters.
struct Side {
    double tumorAlleleFraction = 0;
    int32_t normalAltCount = 0;
    double normalAlleleFraction = 0;
    int32_t normalAltQualSum = 0;
    RepeatInfo repeat;
    std::array<double, 4> positionStats{-1, -1, -1, -1};
};

} // namespace

// The first record of a known-site file at p whose REF is ref and one of
// whose ALT items is alt (symbolic values stand for their special allele
// code); null when there is none.
const VCFCache::Event* knownVariantAt(VCFCache& cache, Locus p, const Allele& ref, const Allele& alt,
                                      std::vector<VCFCache::Event*>& fetched)
{
    auto allele = [](std::string t) {
        if (t.size() >= 3 && t.front() == '<' && t.back() == '>')
            t = std::string(findSpecialAllele(t.c_str(), (int)t.size()), 1);
        return t;
    };
    auto same = [](const std::string& t, const Allele& a) {
        return t.size() == (size_t)a.length && (a.length == 0 || memcmp(t.data(), a.bases, t.size()) == 0);
    };
    fetched.clear();
    cache.fetch(p, p + 1, fetched);
    for (const VCFCache::Event* e : fetched) {
        if (e->pos < (int32_t)p) continue;
        if (e->pos > (int32_t)p) break;
        if (!same(allele(e->ref()), ref)) continue;
        const std::string alts = e->alt();
        for (size_t at = 0;;) {
            const size_t comma = alts.find(',', at);
            if (same(allele(alts.substr(at, comma == std::string::npos ? std::string::npos : comma - at)), alt))
                return e;
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    return nullptr;
}

void bestTwoIndexes(const double* values, int count, int& best, int& second)
{
    best = second = -1;
    for (int i = 0; i < count; ++i) {
        if (best == -1 || values[i] > values[best] + 1e-6) {
            second = best;
            best = i;
        } else if (second == -1 || values[i] > values[second] + 1e-6) {
            second = i;
        }
    }
}

void DEdozirereva::Engine::buildVariants(const Haplotype& ref, const std::vector<Haplotype*>& haps, VarMap& events,
                                         std::vector<Allele>& regionAlleles) const
{
    std::vector<Event> evs;
    for (size_t k = 0; k < haps.size(); ++k) {
        const Haplotype& h = *haps[k];
        evs.clear();
        h.getEvents(ref, evs, 0);
        const Event* prev = nullptr;
        VarEntry* prevEntry = nullptr;
        for (const Event& e : evs) {
            if (e.type != Event::MISMATCH && e.type != Event::INSERTION && e.type != Event::DELETION) continue;
            const int64_t off = (int64_t)e.loc.start - ref.loc.start;
            const int32_t rl = e.loc.stop - e.loc.start;
            if (off < 0 || off + rl > (int64_t)ref.len) continue;
            const Allele ra(ref.bases + off, rl), aa(e.hap->bases + e.hapPos, e.hapLen);
            if (!acgt(ra.bases, ra.length) || !acgt(aa.bases, aa.length)) continue;
            // With given alleles only their positions are called.
            if (given != nullptr && events.find((Locus)e.loc.start) == events.end()) continue;
            std::vector<VarEntry>& list = events[(Locus)e.loc.start];
            if (prev != nullptr && prev->loc.start == e.loc.start && prevEntry != nullptr) {
                prevEntry->ref.length = std::max(prevEntry->ref.length, ra.length);
                prevEntry->alt.length = std::max(prevEntry->alt.length, aa.length);
                prev = &e;
                continue;
            }
            list.push_back(VarEntry{(int32_t)k, ra, aa, e.type == Event::MISMATCH ? 0u : 0x80000000u});
            prevEntry = &list.back();
            prev = &e;
        }
        regionAlleles.push_back(Allele(h.bases, (int32_t)h.len, h.isRef ? 1 : 0));
    }
}

void DEdozirereva::Engine::pairhmm(const Interval& trimmed, const std::vector<Allele>& regionAlleles,
                                   const std::vector<ReadClip>& clips, int mask, std::vector<uint32_t>& status,
                                   std::vector<double>& L)
{
    const size_t N = clips.size(), H = regionAlleles.size();
    status.assign(N, 0);
    L.assign(N * H, 0.0);
    if (N == 0 || H == 0) return;
    markPairHmmReads(regionAlleles, clips, status, L);
    if (mask & 0x10) {
        fprintf(stderr, "reads after filtering:\n");
        for (size_t i = 0; i < N; ++i) {
            if (std::isnan(L[i * H])) continue;
            const ReadClip& c = clips[i];
            fprintf(stderr, "R%d\t%c\t%s\t%u\t%d\t%d\t\n", (int)i, sampleOf(*c.read) == normalIndex ? 'N' : 'T',
                    c.read->name, c.sloc + 1, c.eoff - c.soff, (int)c.read->cls * 65536 + (int)c.read->flag);
        }
    }
    if (mask & 8)
        fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", trimmed.contig, trimmed.start, trimmed.end, (unsigned long)N,
                (unsigned long)H);
    computeLikelihoodsInChunks(pairHmm, ctx->pool, phmm_chunk_size, trimmed, regionAlleles, clips, mask, L);
}

bool DEdozirereva::Engine::calc_area_info(const std::vector<Allele>& regionAlleles,
                                          const std::vector<int>& haplotypeOrder, const std::vector<double>& L,
                                          const std::vector<ReadClip>& clips, const std::vector<uint32_t>& status,
                                          AreaInfo& info, bool useTumor, bool useNormal) const
{
    return summarizeAreaReads(regionAlleles.size(), haplotypeOrder, L, clips, status, tumorIndex, info, useTumor,
                              useNormal);
}

bool summarizeAreaReads(size_t H, const std::vector<int>& haplotypeOrder, const std::vector<double>& L,
                        const std::vector<ReadClip>& clips, const std::vector<uint32_t>& status, int tumorIndex,
                        DEdozirereva::AreaInfo& info, bool useTumor, bool useNormal)
{
    std::vector<int32_t> counts(haplotypeOrder.size(), 0);
    int32_t total = info.totalReads, informative = 0;
    for (size_t i = 0; i < clips.size() && H > 0; ++i) {
        const bool tumor = sampleOf(*clips[i].read) == tumorIndex;
        if (!(tumor ? useTumor : useNormal)) continue;
        const double* row = L.data() + i * H;
        if (std::isnan(row[0])) continue;
        ++total;
        if ((status[i] & CLIP_PASS_LIKELIHOOD) == 0) continue;
        ++informative;
        int ih = -1;
        double best = -std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < haplotypeOrder.size(); ++k) {
            const int h = haplotypeOrder[k];
            if (row[h] > best + 1e-6) {
                best = row[h];
                ih = (int)k;
            }
        }
        if (ih < 0) continue; // a row of -infinity only: no haplotype to place it on
        counts[(size_t)ih] += 1;
    }
    if (total == 0) return false;
    info.totalReads = total;
    info.poorReads = total - informative;
    info.haplotypeCount = (int32_t)H;
    double entropy = 0;
    for (int32_t c : counts)
        if (c > 0) {
            const double q = (double)c / total;
            entropy -= q * std::log(q);
        }
    if (info.poorReads > 0) entropy += (double)info.poorReads / total * std::log((double)total);
    info.entropy = entropy;
    if (H > 2) {
        std::vector<int32_t> sorted(counts);
        std::sort(sorted.begin(), sorted.end(), std::greater<int32_t>());
        info.diploidReads = sorted[0] + sorted[1];
    } else {
        info.diploidReads = total - info.poorReads;
    }
    return true;
}

bool DEdozirereva::Engine::hasCalledEvent(const Interval& trimmed, const VarMap& events, int refFrom, int refTo)
{
    // The sites call_region visits: inside the trimmed span, on fetched
    // reference bases, with an alternate allele.
    for (auto it = events.lower_bound(trimmed.start); it != events.end() && it->first < trimmed.end; ++it) {
        const Locus p = it->first;
        if ((int64_t)p < refFrom || (int64_t)p + 1 > refTo) continue;
        for (const VarEntry& x : it->second)
            if (x.alt.length > 0) return true;
    }
    return false;
}

void DEdozirereva::Engine::scoreRegion(DEdozirerevaRegionWork& w)
{
    {
        static Timer* timer = Timer::get("build_variants");
        Timer::Stage stage(timer);
        buildVariants(*w.refHap, w.haplotypes, w.events, w.regionAlleles);
    }
    const Interval& trimmed = w.trimmed;
    const Interval& padded = w.trimmedPadded;
    const int mask = traceMask(trimmed);
    // A region whose haplotypes carry no event it calls emits nothing: its
    // likelihoods and realignment would feed no site, so they are skipped
    // unless an output of whole regions (area lines, haplotype BAM), a
    // trace or given alleles need them.
    if (given == nullptr && owner->area_info.empty() && hapBamWriter == nullptr && mask == 0 &&
        !hasCalledEvent(trimmed, w.events, w.refStart, w.refEnd)) {
        w.withoutEvent = true;
        return;
    }
    std::vector<ReadClip>& clips = w.clips;
    std::vector<int32_t>& mateIndex = w.mateIndex;
    {
        static Timer* timer = Timer::get("clip_region");
        Timer::Stage stage(timer);
        if (clip_by_minbq) {
            makeReadClips(padded.start, padded.end, (uint8_t)(min_base_qual & 0xff), w.reads, clips,
                          (int)scoredClipFlags);
            std::sort(clips.begin(), clips.end());
            mateIndex.assign(clips.size(), -1);
            std::unordered_map<std::string, int32_t> first;
            for (size_t i = 0; i < clips.size(); ++i) {
                auto it = first.emplace(clips[i].read->name, (int32_t)i);
                if (!it.second) {
                    const int32_t j = it.first->second;
                    mateIndex[i] = j;
                    mateIndex[(size_t)j] = (int32_t)i;
                }
            }
        } else {
            std::vector<int> idx;
            makeReadClipsWithIndex(padded.start, padded.end, w.reads, clips, idx);
            mateIndex.assign(idx.begin(), idx.end());
            mateIndex.resize(clips.size(), -1);
        }
    }
    if (mask & 0x20) dumpClips(stderr, clips, normalIndex);
    pairhmm(trimmed, w.regionAlleles, clips, mask, w.status, w.likelihoods);
    const size_t H = w.regionAlleles.size();
    w.realigned = std::make_unique<RealignedClips>(clips);
    {
        static Timer* timer = Timer::get("realign");
        Timer::Stage stage(timer);
        realignToBestHaplotype(*w.refHap, w.haplotypes, H, w.likelihoods, mask, w.realigned->clips,
                               RealignSettings::plainBest());
    }
    markExplainedClips(clips, w.likelihoods, H, max_error_per_read, w.status);
}

void DEdozirereva::Engine::finishRegion(DEdozirerevaRegionWork& w)
{
    if (w.haplotypes.empty()) return;
    const Interval& region = w.region;
    const Interval& trimmed = w.trimmed;
    const Interval& padded = w.trimmedPadded;
    if (dbsnpCache != nullptr) dbsnpCache->advance(padded.start, padded.end);
    for (VCFCache* c : cosmicCaches) c->advance(padded.start, padded.end);
    for (VCFCache* c : ponCaches) c->advance(padded.start, padded.end);
    if (w.withoutEvent) {
        static Timer* timer = Timer::get("region_without_event");
        Timer::Stage stage(timer);
        return;
    }
    // The sites read the region's reference through the engine.
    refBases = w.refBases;
    refStart = w.refStart;
    refEnd = w.refEnd;
    const Haplotype& refHap = *w.refHap;
    const std::vector<Haplotype*>& haplotypes = w.haplotypes;
    const std::vector<ReadClip>& clips = w.clips;
    std::vector<ReadClip>& realigned = w.realigned->clips;
    const std::vector<double>& L = w.likelihoods;
    std::vector<uint32_t>& status = w.status;
    const int mask = traceMask(trimmed);
    const size_t H = w.regionAlleles.size();
    AreaInfo area;
    std::vector<int>& order = haplotypeOrder;
    order.resize(H);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return haplotypes[(size_t)a]->score > haplotypes[(size_t)b]->score; });
    if (areaInfoOut) area.valid = calc_area_info(w.regionAlleles, order, L, realigned, status, area, true, true);
    // The haplotype BAM, from the piece that holds the region's start (its
    // neighbours may compute the region too).
    if (hapBamWriter != nullptr && !realigned.empty() &&
        HapBAMWriter::writesRegion(region.start, ctx->piece.start, ctx->piece.end)) {
        const std::vector<const Haplotype*> haps(haplotypes.begin(), haplotypes.end());
        writeRegionHapBam(*hapBamWriter, region.start < 100 ? 0 : (int)(region.start - 100), haps, &refHap, clips,
                          realigned, L);
    }
    if (mask & 0x10) {
        for (size_t k = 0; k < haplotypes.size(); ++k) {
            fprintf(stderr, "H%d ", (int)k);
            haplotypes[k]->printEvents(stderr, refHap, true);
            fputc('\n', stderr);
        }
        for (bool tumor : {true, false})
            for (size_t i = 0; i < clips.size(); ++i) {
                if ((sampleOf(*clips[i].read) == tumorIndex) != tumor || (status[i] & CLIP_PASS_LIKELIHOOD) == 0)
                    continue;
                fprintf(stderr, "R%d %s", (int)i, clips[i].read->name);
                for (size_t j = 0; j < H; ++j) fprintf(stderr, "\t%f", L[i * H + j]);
                fputc('\n', stderr);
            }
    }
    int phaseSpan = 0;
    {
        static Timer* timer = Timer::get("call_region");
        Timer::Stage stage(timer);
        call_region(trimmed, refHap, w.reads, realigned, w.regionAlleles, mask, w.mateIndex, L, w.events, status,
                    phaseSpan);
    }
    // A region that reaches across a piece boundary is called by both
    // pieces: its line belongs to the piece holding its start.
    const bool ownLine = trimmed.start >= ctx->piece.start && trimmed.start < ctx->piece.end;
    if (areaInfoOut && area.valid && ownLine) {
        area.phaseSpan = phaseSpan;
        fprintf(areaInfoOut.stream(), "%s\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", trimmed.contig,
                (int)trimmed.start + 1, (int)trimmed.end, area.totalReads, area.diploidReads, area.poorReads,
                (double)area.diploidReads / area.totalReads, (double)area.poorReads / area.totalReads, area.entropy,
                area.haplotypeCount, area.phaseSpan);
    }
}

bool DEdozirereva::Engine::buildSite(Locus p, const std::vector<ReadClip>& clips,
                                     const std::vector<Allele>& regionAlleles, std::vector<VarEntry>& entries, int mask,
                                     const std::vector<double>& L, std::vector<uint32_t>& status)
{
    const size_t H = regionAlleles.size();
    siteRefLen = 0;
    siteRef = Allele();
    const char* refAt = refBases.data() + ((int64_t)p - refStart);
    for (const VarEntry& x : entries)
        if (x.ref.length > siteRefLen) {
            siteRefLen = x.ref.length;
            siteRef = x.hapIndex < 0 ? Allele(refAt, x.ref.length) : x.ref;
        }
    siteAlleles.clear();
    siteEntries.clear();
    siteCarriers.assign(1, std::vector<int>());
    haplotypeBits.assign(H, 0);
    const bool givenMode = given != nullptr;
    for (VarEntry& x : entries) {
        if (x.alt.length <= 0) continue;
        const int32_t k = x.hapIndex;
        if (k >= 0 && (size_t)k < H) haplotypeBits[(size_t)k] = 1;
        // A given allele stands on the reference bases of the locus.
        if (k < 0) x.ref = Allele(refAt, x.ref.length);
        int32_t ext = 0;
        if (x.ref.length < siteRefLen || x.flag != 0) {
            ext = siteRefLen - x.ref.length;
            std::string b;
            b += x.flag != 0 ? x.ref.bases[0] : x.alt.bases[0];
            b.append(x.alt.bases + 1, (size_t)(x.alt.length - 1));
            b.append(refAt + x.ref.length, (size_t)ext);
            alleleBuf.push_back(b);
            x.ref = Allele(x.ref.bases, siteRefLen);
            x.alt = Allele(alleleBuf.back().data(), (int32_t)alleleBuf.back().size());
        }
        size_t a = 0;
        while (a < siteAlleles.size() && !sameAllele(siteAlleles[a], x.alt)) ++a;
        if (a < siteAlleles.size()) {
            if (k >= 0) siteCarriers[a + 1].push_back(k);
            continue;
        }
        // With given alleles an assembled allele that none of them is stays out.
        if (givenMode && k >= 0) continue;
        Allele alt = x.alt;
        alt.isRef = ext;
        siteAlleles.push_back(alt);
        siteEntries.push_back(&x);
        siteCarriers.push_back(k >= 0 ? std::vector<int>{k} : std::vector<int>());
    }
    for (size_t k = 0; k < H; ++k)
        if (!haplotypeBits[k]) siteCarriers[0].push_back((int)k);
    if (mask & 0x100) {
        dedoziTraceAnnotators();
        fprintf(stderr, "Events at loc %d\n", (int)p + 1);
        fprintf(stderr, "[%.*s*", siteRefLen, siteRef.bases != nullptr ? siteRef.bases : "");
        for (const Allele& a : siteAlleles) fprintf(stderr, ", %.*s", a.length, a.bases);
        fprintf(stderr, "]\n");
        for (size_t c = 0; c < siteCarriers.size(); ++c) {
            fprintf(stderr, "allele %d:", (int)c);
            for (int h : siteCarriers[c]) fprintf(stderr, " %d", h);
            fputc('\n', stderr);
        }
    }
    const size_t E = siteAlleles.size() + 1;
    const double nan = std::nan("");
    auto overlaps = [&](const ReadClip& c) {
        const int64_t s = (int64_t)c.sloc - c.soff - 2, e = (int64_t)c.eloc + (c.read->len - c.eoff) + 2;
        return s < (int64_t)p + siteRefLen && (int64_t)p < e;
    };
    bool any = false;
    siteLikelihoods.assign(clips.size() * E, nan);
    for (size_t i = 0; i < clips.size(); ++i) {
        status[i] &= 0x03;
        if (H > 0 && overlaps(clips[i])) {
            status[i] |= CLIP_AT_SITE;
            any = true;
        }
        if ((status[i] & 0x07) != 0x07) continue;
        const double* row = L.data() + i * H;
        double* out = siteLikelihoods.data() + i * E;
        if (std::isnan(row[0])) continue;
        for (size_t c = 0; c < E; ++c) {
            double m = -INFINITY;
            for (int h : siteCarriers[c]) m = std::max(m, row[h]);
            out[c] = m;
        }
    }
    if (mask & 0x100) {
        fprintf(stderr, "org read likelihoods per allele\n");
        for (bool tumor : {true, false})
            for (size_t i = 0; i < clips.size(); ++i) {
                if ((sampleOf(*clips[i].read) == tumorIndex) != tumor || (status[i] & 0x07) != 0x07) continue;
                const ReadClip& c = clips[i];
                fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c\n", (int)i, c.read->name, c.sloc + 1, c.eoff - c.soff,
                        c.read->getCigarString().c_str(), sampleOf(*c.read) == normalIndex ? 'N' : 'T');
                for (size_t k = 0; k < E; ++k) fprintf(stderr, "\t%f", siteLikelihoods[i * E + k]);
                fputc('\n', stderr);
            }
    }
    return any;
}

void DEdozirereva::Engine::call_region_removeOverlap(Locus p, const std::vector<ReadClip>& clips, int mask,
                                                     std::vector<int32_t>& mateIndex, std::vector<uint32_t>& status)
{
    removeOverlappingMates(p, clips, siteLikelihoods, siteAlleles.size() + 1, tumorIndex, mateIndex, status);
    if (mask & 0x100) {
        for (bool tumor : {true, false}) {
            fprintf(stderr, tumor ? "tumor read filtered by overlapping reads\n"
                                  : "normal read filtered by overlapping reads\n");
            for (size_t i = 0; i < clips.size(); ++i)
                if ((sampleOf(*clips[i].read) == tumorIndex) == tumor && (status[i] & CLIP_PASS_DOWNSAMPLE) != 0 &&
                    (status[i] & CLIP_PASS_OVERLAP) == 0)
                    clipLine(stderr, (int)i, clips[i], normalIndex);
        }
    }
}

void removeOverlappingMates(Locus p, const std::vector<ReadClip>& clips, const std::vector<double>& siteLikelihoods,
                            size_t E, int tumorIndex, std::vector<int32_t>& mateIndex, std::vector<uint32_t>& status)
{
    const size_t N = clips.size();
    for (size_t i = 0; i < N; ++i)
        if (mateIndex[i] >= (int32_t)i) mateIndex[i] = -1;
    auto bestOf = [&](size_t i) {
        const double* row = siteLikelihoods.data() + i * E;
        size_t b = 0;
        for (size_t k = 1; k < E; ++k)
            if (row[k] > row[b] + 2e-6) b = k;
        return b;
    };
    auto covers = [&](size_t i) { return clips[i].sloc <= p && p < clips[i].eloc; };
    for (size_t j = 0; j < N; ++j) {
        if ((status[j] & CLIP_PASS_DOWNSAMPLE) == 0) continue;
        if (std::isnan(siteLikelihoods[j * E])) continue; // the site builder keeps only clips with likelihoods
        status[j] |= CLIP_PASS_OVERLAP;
        const int32_t e = mateIndex[j];
        if (e < 0) {
            mateIndex[j] = (int32_t)j;
            continue;
        }
        const int32_t h = mateIndex[(size_t)e];
        if (h < 0) {
            mateIndex[(size_t)e] = (int32_t)j;
            continue;
        }
        const size_t hs = (size_t)h;
        if ((status[hs] & CLIP_PASS_DOWNSAMPLE) == 0 || !covers(j) || !covers(hs)) continue;
        const size_t bj = bestOf(j), bh = bestOf(hs);
        const double* rj = siteLikelihoods.data() + j * E;
        const double* rh = siteLikelihoods.data() + hs * E;
        if (bj == bh) {
            if (rh[bj] > rj[bj])
                status[j] &= ~CLIP_PASS_OVERLAP;
            else
                status[hs] &= ~CLIP_PASS_OVERLAP;
        } else if (sampleOf(*clips[j].read) == tumorIndex) {
            status[j] &= ~CLIP_PASS_OVERLAP;
            status[hs] &= ~CLIP_PASS_OVERLAP;
        } else if (bh != 0) {
            status[j] &= ~CLIP_PASS_OVERLAP;
        } else {
            status[hs] &= ~CLIP_PASS_OVERLAP;
        }
    }
    for (size_t k = 0; k < N; ++k)
        if (mateIndex[k] >= 0) mateIndex[(size_t)mateIndex[k]] = (int32_t)k;
}

bool DEdozirereva::Engine::germlineAtRisk(Locus p, int mask)
{
    std::vector<VCFCache::Event*> events;
    auto hit = [&](VCFCache* c) {
        events.clear();
        c->fetch(p, p + 1, events);
        for (VCFCache::Event* e : events)
            if (e->pos == (int32_t)p) return true;
        return false;
    };
    const bool dbsnpHit = dbsnpCache != nullptr && hit(dbsnpCache);
    bool cosmicHit = false;
    for (VCFCache* c : cosmicCaches) cosmicHit = cosmicHit || hit(c);
    const bool risk = dbsnpHit && !cosmicHit;
    if (mask & 0x100)
        fprintf(stderr, "dbsnp %c cosmic %c germlineAtRisk %c\n", dbsnpHit ? 't' : 'f', cosmicHit ? 't' : 'f',
                risk ? 't' : 'f');
    return risk;
}

void DEdozirereva::Engine::call_region(const Interval& region, const Haplotype& refHap, const std::list<Read*>& reads,
                                       const std::vector<ReadClip>& clips, const std::vector<Allele>& regionAlleles,
                                       int mask, std::vector<int32_t>& mateIndex, const std::vector<double>& L,
                                       VarMap& events, std::vector<uint32_t>& status, int& phaseSpan)
{
    const size_t H = regionAlleles.size(), N = clips.size();
    alleleBuf.clear();
    std::vector<VCFRecord> pending;
    std::vector<Side> sides;
    pending.reserve(events.size());
    std::unique_ptr<HaplotypeSplitPhaser> phaser;
    if (phasing) {
        int refIndex = -1;
        for (size_t k = 0; k < H && refIndex < 0; ++k)
            if (regionAlleles[k].isRef != 0) refIndex = (int)k;
        phaser.reset(new HaplotypeSplitPhaser((int)H, refIndex, &pending, false));
    }
    const bool paired = normalIndex != -1;
    const std::string& tumorName = owner->tumor_sample;
    const std::string& normalName = owner->normal_sample;
    const bool trace = (mask & 0x100) != 0;
    std::vector<VCFCache::Event*> fetched;
    for (auto& kv : events) {
        const Locus p = kv.first;
        if (p < region.start || p >= region.end) continue;
        if ((int64_t)p < refStart || (int64_t)p + 1 > refEnd) continue;
        buildSite(p, clips, regionAlleles, kv.second, mask, L, status);
        const size_t nAlt = siteAlleles.size(), E = nAlt + 1;
        {
            // Contamination downsampling of each sample's scored clips.
            SiteAlleleList alleles;
            alleles.emplace_back(std::string(siteRef.bases != nullptr ? siteRef.bases : "", (size_t)siteRefLen), 0);
            for (size_t j = 0; j < nAlt; ++j)
                alleles.emplace_back(std::string(siteAlleles[j].bases, (size_t)siteAlleles[j].length), (int)j + 1);
            std::stable_sort(alleles.begin() + 1, alleles.end());
            FILE* tr = trace ? stderr : nullptr;
            const uint32_t m7 = 0x07;
            for (bool tumor : {false, true}) {
                const double frac = tumor ? tumor_contamination_frac : normal_contamination_frac;
                if (frac > 0 && nAlt > 0) {
                    contaminationDownsample(clips, status, m7, tumor, tumorIndex, frac, contamination_downsample_mode,
                                            siteLikelihoods, E, alleles, tr, tumor ? tumorName : normalName, 1e-6);
                    continue;
                }
                for (size_t i = 0; i < N; ++i)
                    if ((status[i] & m7) == m7 && (sampleOf(*clips[i].read) == tumorIndex) == tumor)
                        status[i] |= CLIP_PASS_DOWNSAMPLE;
            }
        }
        call_region_removeOverlap(p, clips, mask, mateIndex, status);
        if (nAlt == 0) continue;
        // Allele counts of the tumor.
        std::vector<int32_t> c(E, 0);
        int best, second;
        for (size_t i = 0; i < N; ++i) {
            const Read& r = *clips[i].read;
            if (sampleOf(r) != tumorIndex || (status[i] & CLIP_PASS_OVERLAP) == 0 || r.mapq == 0) continue;
            const double* row = siteLikelihoods.data() + i * E;
            bestTwoIndexes(row, (int)E, best, second);
            if (best >= 0 && second >= 0 && row[best] - row[second] > 0.2) c[(size_t)best] += 1;
        }
        std::vector<double> f(E, 0.0), T(E, 0.0), Nl(E, 0.0);
        for (size_t j = 1; j < E; ++j) f[j] = c[0] + c[j] >= 1 ? (double)c[j] / (c[0] + c[j]) : 0.0;
        for (size_t i = 0; i < N; ++i) {
            if ((status[i] & CLIP_PASS_OVERLAP) == 0) continue;
            const Read& r = *clips[i].read;
            const double* row = siteLikelihoods.data() + i * E;
            if (sampleOf(r) == tumorIndex) {
                T[0] += row[0];
                for (size_t j = 1; j < E; ++j)
                    T[j] += approximateLog10SumLog10(std::log10(f[j]) + row[j], std::log10(1 - f[j]) + row[0]);
            } else {
                int mq = r.mapq;
                const int32_t m = mateIndex[i];
                if (m > (int32_t)i && (status[(size_t)m] & CLIP_PASS_BASE_FILTER) != 0)
                    mq = clips[(size_t)m].read->mapq;
                if (mq == 0) continue;
                Nl[0] += row[0];
                for (size_t j = 1; j < E; ++j) Nl[j] += approximateLog10SumLog10(row[j], row[0]) - 0.3010299956639812;
            }
        }
        std::vector<double> tlod(E, 0.0), nlod(E, 0.0);
        for (size_t j = 1; j < E; ++j) {
            tlod[j] = T[j] - T[0];
            nlod[j] = Nl[0] - Nl[j];
        }
        if (trace) {
            fprintf(stderr, "Calculated allelic fraction :");
            for (size_t j = 1; j < E; ++j) fprintf(stderr, "\t%.6f", f[j]);
            fprintf(stderr, "\nCalculated tumorGLs :");
            for (double v : T) fprintf(stderr, "\t%.6f", v);
            fprintf(stderr, "\nCalculated normalGLs :");
            for (double v : Nl) fprintf(stderr, "\t%.6f", v);
            fputc('\n', stderr);
        }
        double threshold = std::numeric_limits<double>::lowest();
        if (paired) {
            threshold = germlineAtRisk(p, mask) ? (double)min_dbsnp_normal_lod : min_normal_lod;
            if (trace) fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", threshold);
        }
        int numPass = 0;
        size_t a = 0;
        for (size_t j = 1; j < E; ++j) {
            // Every given allele is a candidate.
            if (given == nullptr &&
                !(tlod[j] >= (double)min_init_tumor_lod && (!paired || nlod[j] >= min_init_normal_lod)))
                continue;
            ++numPass;
            if (a == 0 || tlod[j] > tlod[a]) a = j;
        }
        if (trace) fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, (int)a - 1);
        if (numPass == 0) continue;
        const size_t ai = a - 1;
        const int32_t ext = siteAlleles[ai].isRef;
        pending.emplace_back();
        sides.emplace_back();
        VCFRecord& rec = pending.back();
        Side& side = sides.back();
        rec.clear();
        rec.chrom = region.contig;
        rec.pos = (int32_t)p;
        const int32_t refLen = siteRefLen - ext;
        rec.ref = Allele(refBases.data() + ((int64_t)p - refStart), refLen);
        rec.end = (int32_t)p + refLen;
        rec.alt.push_back(Allele(siteAlleles[ai].bases, siteAlleles[ai].length - ext));
        if (paired && nlod[a] < threshold) rec.filter.insert("germline_risk");
        if (numPass != 1) rec.filter.insert("triallelic_site");
        rec.addInfoInt("HCNT", (int32_t)siteCarriers[a].size());
        if (paired) addInfoNumber(rec, "NLOD", "%.2f", nlod[a]);
        addInfoNumber(rec, "TLOD", "%.2f", tlod[a]);
        if (flag(DEDO_FILTER_STRAND_BIAS) && numPass == 1) {
            int32_t depthF = 0, depthR = 0, refF = 0, refR = 0, altF = 0, altR = 0;
            for (size_t i = 0; i < N; ++i) {
                const Read& r = *clips[i].read;
                if (sampleOf(r) != tumorIndex || (status[i] & CLIP_PASS_OVERLAP) == 0 || r.mapq == 0) continue;
                const bool rev = (r.flag & 0x10) != 0;
                (rev ? depthR : depthF) += 1;
                const double* row = siteLikelihoods.data() + i * E;
                bestTwoIndexes(row, (int)E, best, second);
                if (best < 0 || second < 0 || row[best] - row[second] <= 0.2) continue;
                if (best == 0)
                    (rev ? refR : refF) += 1;
                else if ((size_t)best == a)
                    (rev ? altR : altF) += 1;
            }
            const double afF = refF + altF > 0 ? (double)altF / (refF + altF) : 0.0;
            const double afR = refR + altR > 0 ? (double)altR / (refR + altR) : 0.0;
            if (mask != 0) {
                fprintf(stderr, "tumorLOD_FWD depth=%d\n", depthF);
                fprintf(stderr, "ref_cnt=%d alt_cnt=%d af=%f\n", refF, altF, afF);
                fprintf(stderr, "tumorLOD_REV depth=%d\n", depthR);
                fprintf(stderr, "ref_cnt=%d alt_cnt=%d af=%f\n", refR, altR, afR);
            }
            double tlodF = 0, tlodR = 0;
            for (size_t i = 0; i < N; ++i) {
                const Read& r = *clips[i].read;
                if (sampleOf(r) != tumorIndex || (status[i] & CLIP_PASS_OVERLAP) == 0) continue;
                const bool rev = (r.flag & 0x10) != 0;
                const double af = rev ? afR : afF;
                const double* row = siteLikelihoods.data() + i * E;
                const double v =
                    approximateLog10SumLog10(std::log10(af) + row[a], std::log10(1 - af) + row[0]) - row[0];
                (rev ? tlodR : tlodF) += v;
            }
            const double powerF = owner->power.power(depthF, f[a]), powerR = owner->power.power(depthR, f[a]);
            if (mask != 0)
                fprintf(stderr, "AF=%.6f tumorSBpower_fwd=%.6f tumorSBpower_rev=%.6f\n", f[a], powerF, powerR);
            addInfoNumber(rec, "TLOD_FWD", "%.2f", tlodF);
            addInfoNumber(rec, "TLOD_REV", "%.2f", tlodR);
            addInfoNumber(rec, "TUMOR_SB_POWER_FWD", "%.3f", powerF);
            addInfoNumber(rec, "TUMOR_SB_POWER_REV", "%.3f", powerR);
            const double sbPower = (double)min_strand_bias_power, sbLod = (double)min_strand_bias_lod;
            if ((powerF > sbPower && tlodF < sbLod) || (powerR > sbPower && tlodR < sbLod))
                rec.filter.insert("strand_artifact");
        }
        for (size_t i = 0; i < N; ++i) {
            const uint32_t s = status[i];
            const Read& r = *clips[i].read;
            const bool passes = (s & CLIP_PASS_BASE_FILTER) == 0 || (s & CLIP_PASS_LIKELIHOOD) != 0;
            if ((s & CLIP_AT_SITE) != 0 && passes && (int64_t)r.pos < (int64_t)p + siteRefLen &&
                (int64_t)r.end > (int64_t)p)
                status[i] |= CLIP_ANNOTATE;
        }
        if (trace) {
            fprintf(stderr, "annotation read likelihoods per allele\n");
            for (bool tumor : {true, false})
                for (size_t i = 0; i < N; ++i) {
                    if ((sampleOf(*clips[i].read) == tumorIndex) != tumor || (status[i] & CLIP_ANNOTATE) == 0) continue;
                    fprintf(stderr, "ANN ");
                    clipLine(stderr, (int)i, clips[i], normalIndex);
                    for (size_t k = 0; k < E; ++k) fprintf(stderr, "\t%f", siteLikelihoods[i * E + k]);
                    fputc('\n', stderr);
                }
        }
        rec.addFormat(tumorName, "GT", "%s", "0/1");
        rec.addFormat(tumorName, "AF", "%0.3f", f[a]);
        side.tumorAlleleFraction = f[a];
        if (paired) {
            int32_t n0 = 0, na = 0;
            for (size_t i = 0; i < N; ++i) {
                if (sampleOf(*clips[i].read) == tumorIndex || (status[i] & CLIP_PASS_OVERLAP) == 0) continue;
                const double* row = siteLikelihoods.data() + i * E;
                bestTwoIndexes(row, (int)E, best, second);
                if (best < 0 || second < 0 || row[best] - row[second] <= 0.2) continue;
                if (best == 0)
                    ++n0;
                else if ((size_t)best == a) {
                    ++na;
                    if (trace) {
                        fprintf(stderr, "normalAlt ");
                        clipLine(stderr, (int)i, clips[i], normalIndex);
                        for (size_t k = 0; k < E; ++k) fprintf(stderr, "\t%f", row[k]);
                        fputc('\n', stderr);
                    }
                }
            }
            rec.addFormat(normalName, "GT", "%s", "0/0");
            if (n0 + na >= 1) {
                side.normalAlleleFraction = (double)na / (n0 + na);
                rec.addFormat(normalName, "AF", "%0.3f", side.normalAlleleFraction);
            }
            if (trace)
                fprintf(stderr, "normalRefCnt=%d normalAltCnt=%d normalF=%f\n", n0, na, side.normalAlleleFraction);
        }
        {
            static Timer* timer = Timer::get("annotate");
            Timer::Stage stage(timer);
            annotate(p, refHap, rec.ref, reads, clips, status, (int32_t)ai, Allele(siteRef.bases, siteRefLen), rec,
                     side.repeat, side.positionStats, side.normalAltQualSum, side.normalAltCount);
        }
        if (side.tumorAlleleFraction < filter_t_alt_frac) rec.filter.insert("low_t_alt_frac");
        if (tlod[a] < (double)min_tumor_lod) rec.filter.insert("t_lod_fstar");
        if (!detect_pon) {
            // A panel record names this variant only when it has its alleles:
            // another change at the same position is no evidence against it.
            for (VCFCache* pc : ponCaches)
                if (knownVariantAt(*pc, p, Allele(siteRef.bases, siteRefLen), siteAlleles[ai], fetched) != nullptr) {
                    rec.filter.insert("panel_of_normals");
                    break;
                }
            if ((side.normalAltCount > max_normal_alt_cnt || side.normalAlleleFraction > max_normal_alt_frac) &&
                side.normalAltQualSum > max_normal_alt_qsum)
                rec.filter.insert("alt_allele_in_normal");
            if (flag(DEDO_FILTER_STR_CONTRACTION) && side.repeat.unit.size() > 1 &&
                side.repeat.refCount - side.repeat.altCount == 1)
                rec.filter.insert("str_contraction");
            const std::array<double, 4>& ps = side.positionStats;
            auto clustered = [&](double median, double mad) {
                return 0 <= median && median <= min_pir_median && 0 <= mad && mad <= min_pir_mad;
            };
            if (flag(DEDO_FILTER_CLUSTERED_READ_POSITION) && (clustered(ps[0], ps[2]) || clustered(ps[1], ps[3])))
                rec.filter.insert("clustered_read_position");
        }
        if (dbsnpCache != nullptr) {
            if (const VCFCache::Event* e =
                    knownVariantAt(*dbsnpCache, p, Allele(siteRef.bases, siteRefLen), siteAlleles[ai], fetched)) {
                rec.id = e->id();
                rec.setInfoFlag("DB", true);
            }
        }
        if (phaser) {
            for (size_t j = 0; j < nAlt; ++j)
                if (j != ai) siteAlleles[j].length = 0;
            phaser->add(siteAlleles, siteCarriers);
        }
    }
    const size_t n = pending.size();
    if (n == 0) return;
    if (phaser) {
        if (tumorIndex != -1) phaser->phase(tumorName.c_str());
        if (normalIndex != -1) phaser->phase(normalName.c_str());
        phaseSpan += phaser->phaseSpan;
    }
    int32_t minEd = 0, maxEd = 0;
    for (size_t k = 1; k < n; ++k) {
        const int32_t d = pending[k].pos - pending[0].pos;
        minEd = k == 1 ? d : std::min(minEd, d);
        maxEd = k == 1 ? d : std::max(maxEd, d);
    }
    for (size_t k = 0; k < n; ++k) {
        VCFRecord& rec = pending[k];
        rec.addInfoInt("ECNT", (int32_t)n);
        if (n == 1) {
            rec.addInfo("MIN_ED", "%s", ".");
            rec.addInfo("MAX_ED", "%s", ".");
        } else {
            rec.addInfoInt("MIN_ED", minEd);
            rec.addInfoInt("MAX_ED", maxEd);
        }
        if (!detect_pon) {
            if (n >= 2 && rec.filter.count("alt_allele_in_normal") == 0) {
                if (sides[k].normalAltCount >= 1)
                    rec.filter.insert("multi_event_alt_allele_in_normal");
                else if (n >= 3)
                    rec.filter.insert("homologous_mapping_event");
            }
            if (n >= 2 && maxEd > 2) rec.filter.insert("clustered_events");
        }
        if (rec.filter.empty()) rec.filter.insert("PASS");
        writeRecord(rec);
    }
}
