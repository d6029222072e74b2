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
#include "algo/assembler/invariant.h"
#include "algo/hapcall/best_haplotype.h"
#include "algo/hapcall/contamination_downsample.h"
#include "algo/hapcall/hap_bam_writer.h"
#include "algo/hapcall/pair_hmm.h"
#include "algo/hapcall/somatic_region.h"
#include "algo/somatic/dedozirereva.h"
#include "algo/somatic/dedozirereva_annotators.h"
#include "algo/somatic/dedozirereva_region_work.h"
#include "algo/somatic/somatic_region_steps.h"
#include "base/log_math.h"
#include "base/timer.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

// The sample index of a read; everything below tells tumor from normal clips by comparing it with
// tumorIndex or normalIndex.
int sampleOf(const Read& r) { return readSampleIndex(r); }

// A number with printf format fmt, or "." when it is none.
void addInfoNumber(VCFRecord& rec, const char* key, const char* fmt, double v)
{
    // NaN and both infinities fail std::isfinite, so such a value is written as "." instead of
    // being printed through fmt.
    if (std::isfinite(v))
        rec.addInfo(key, fmt, v);
    else
        rec.addInfo(key, "%s", ".");
}

// A clip is tagged N only when its sample equals normalIndex; every other clip, including all
// clips of a run without a normal, is tagged T.
void clipLine(FILE* out, int i, const ReadClip& c, int normalIndex)
{
    traceClipLine(out, i, c, sampleOf(*c.read) == normalIndex ? 'N' : 'T');
}

} // namespace

// The first record of a known-site file at p whose REF is ref and one of
// whose ALT items is alt (symbolic values stand for their special allele
// code); null when there is none.
const VCFCache::Event* knownVariantAt(VCFCache& cache, Locus p, const Allele& ref, const Allele& alt,
                                      std::vector<VCFCache::Event*>& fetched)
{
    // A symbolic allele of three or more characters in angle brackets becomes the one-character
    // code findSpecialAllele returns, so it can be compared with an Allele's bases like a literal
    // allele; other strings pass through unchanged.
    auto allele = [](std::string t) {
        if (t.size() >= 3 && t.front() == '<' && t.back() == '>')
            t = std::string(findSpecialAllele(t.c_str(), (int)t.size()), 1);
        return t;
    };
    // Lengths must match first; two empty alleles match without a.bases being read.
    auto same = [](const std::string& t, const Allele& a) {
        return t.size() == (size_t)a.length && (a.length == 0 || memcmp(t.data(), a.bases, t.size()) == 0);
    };
    // fetched is the caller's scratch vector, cleared so an earlier lookup's events are not
    // scanned again; the returned pointer is one of its elements.
    fetched.clear();
    cache.fetch(p, p + 1, fetched);
    for (const VCFCache::Event* e : fetched) {
        // fetch can return records that start before p; they are skipped, and the scan stops at
        // the first record past p, which relies on the fetched records being in position order.
        if (e->pos < (int32_t)p) continue;
        if (e->pos > (int32_t)p) break;
        // REF must match exactly, length included, before any ALT item is tried.
        if (!same(allele(e->ref()), ref)) continue;
        const std::string alts = e->alt();
        // Walks the comma-separated ALT items: for "A,T" the first piece is "A" (comma at 1), then
        // at=2 gives "T" with no comma left, and the loop ends after that last piece.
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

// One pass keeps the largest and second-largest entries. A value must exceed the current holder by
// more than 1e-6 to displace it, so near-ties go to the earlier index; a displaced best becomes
// second. For {-1, 0, 5e-7}, best ends at 1 and second at 2, because 5e-7 does not beat 0 by 1e-6.
// With count 1, second stays -1; with count 0, both stay -1.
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

// Produces the position-ordered event map that hasCalledEvent, clipsReachingSites and call_region
// walk, along with the allele list whose size H is the column count of the likelihood matrix.
void DEdozirereva::Engine::buildVariants(const Haplotype& ref, const std::vector<Haplotype*>& haps, VarMap& events,
                                         std::vector<Allele>& regionAlleles) const
{
    // Nearby mismatches stay apart; with given alleles only their positions
    // are called.
    HaplotypeEventRules rules;
    rules.knownPositionsOnly = given != nullptr;
    collectHaplotypeEvents(ref, haps, rules, events, regionAlleles);
}

void DEdozirereva::Engine::pairhmm(const Interval& trimmed, const std::vector<Allele>& regionAlleles,
                                   const std::vector<ReadClip>& clips, int mask, std::vector<uint32_t>& status,
                                   std::vector<double>& L, const std::vector<char>* reach)
{
    // L is row-major N×H: row i is clip i and column h is regionAlleles[h], so a clip's row starts
    // at L[i * H].
    const size_t N = clips.size(), H = regionAlleles.size();
    // After markPairHmmReads fills status and L, a clip that reach marks 0 gets noLikelihoodMark()
    // in the first column of its row; that column is where later code looks to skip a clip.
    auto mark = [&]() {
        markPairHmmReads(regionAlleles, clips, status, L);
        if (reach != nullptr)
            for (size_t i = 0; i < N; ++i)
                if ((*reach)[i] == 0) L[i * H] = noLikelihoodMark();
    };
    auto trace = [&]() {
        if (mask & 0x10) {
            // The clips the pair-HMM scores, with their read's own qualities.
            fprintf(stderr, "reads after filtering:\n");
            for (size_t i = 0; i < N; ++i) {
                // Trace bit 0x10 lists only clips whose row has a likelihood. A NaN first value
                // must belong to a clip without CLIP_PASS_BASE_FILTER, and RV_INVARIANT enforces
                // this.
                if (std::isnan(L[i * H])) {
                    RV_INVARIANT(!(status[i] & CLIP_PASS_BASE_FILTER));
                    continue;
                }
                dumpClipLine(stderr, (int)i, clips[i], normalIndex, clipLineTabAlways);
            }
        }
        // Trace bit 8 prints the region and the clip-by-haplotype size of the matrix.
        if (mask & 8)
            fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", trimmed.contig, trimmed.start, trimmed.end, (unsigned long)N,
                    (unsigned long)H);
    };
    // scoreRegionReads runs the pair-HMM on the context's pool in chunks of phmm_chunk_size and is
    // handed mark and trace to call.
    scoreRegionReads(pairHmm, ctx->pool, phmm_chunk_size, trimmed, regionAlleles, clips, mask, status, L, mark, trace);
}

bool DEdozirereva::Engine::calc_area_info(const std::vector<Allele>& regionAlleles,
                                          const std::vector<int>& haplotypeOrder, const std::vector<double>& L,
                                          const std::vector<ReadClip>& clips, const std::vector<uint32_t>& status,
                                          AreaInfo& info, bool useTumor, bool useNormal) const
{
    // useTumor and useNormal choose which sample's clips count; finishRegion passes both as true.
    return summarizeAreaReads(regionAlleles.size(), haplotypeOrder, L, clips, status, tumorIndex, info, useTumor,
                              useNormal);
}

// Assigns each informative clip to the haplotype with its highest likelihood and summarizes the
// spread. total starts from info.totalReads, so repeated calls on one info add up. A clip with a
// NaN first likelihood is not counted at all. A clip without CLIP_PASS_LIKELIHOOD counts toward
// total but not toward informative, so it becomes a poor read.
bool summarizeAreaReads(size_t H, const std::vector<int>& haplotypeOrder, const std::vector<double>& L,
                        const std::vector<ReadClip>& clips, const std::vector<uint32_t>& status, int tumorIndex,
                        DEdozirereva::AreaInfo& info, bool useTumor, bool useNormal)
{
    // counts is indexed by position in haplotypeOrder, not by haplotype number.
    std::vector<int32_t> counts(haplotypeOrder.size(), 0);
    int32_t total = info.totalReads, informative = 0;
    // With H 0 the loop does nothing and no row is read; the call then returns false unless info
    // already held reads.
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
        // A tie within 1e-6 goes to the earlier entry of haplotypeOrder, which finishRegion sorts
        // by descending haplotype score, so ties land on the better-scored haplotype.
        for (size_t k = 0; k < haplotypeOrder.size(); ++k) {
            const int h = haplotypeOrder[k];
            if (row[h] > best + 1e-6) {
                best = row[h];
                ih = (int)k;
            }
        }
        // Such a clip is still informative, so it is in neither poorReads nor counts.
        if (ih < 0) continue; // a row of -infinity only: no haplotype to place it on
        counts[(size_t)ih] += 1;
    }
    // When no clip counted, info is left untouched and area lines are not written.
    if (total == 0) return false;
    info.totalReads = total;
    info.poorReads = total - informative;
    info.haplotypeCount = (int32_t)H;
    // This is entropy in natural log over the haplotype shares. Poor reads add
    // poor/total·ln(total), which is the same as each being its own category. Example: total 4,
    // counts {2,1}, one poor read gives 0.693 + 0.25·ln4 = 1.040.
    double entropy = 0;
    for (int32_t c : counts)
        if (c > 0) {
            const double q = (double)c / total;
            entropy -= q * std::log(q);
        }
    if (info.poorReads > 0) entropy += (double)info.poorReads / total * std::log((double)total);
    info.entropy = entropy;
    // With more than two haplotypes, diploidReads is the sum of the two largest counts, e.g.
    // {5,3,1} gives 8. Otherwise it is every informative read, including those placed on no
    // haplotype.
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
        // The position's base must lie in the fetched reference [refFrom, refTo);
        // clipsReachingSites applies the same test.
        if ((int64_t)p < refFrom || (int64_t)p + 1 > refTo) continue;
        for (const VarEntry& x : it->second)
            if (x.alt.length > 0) return true;
    }
    return false;
}

// Returns the number of non-empty alternate entries over the called sites (duplicates across
// haplotypes each count). Fills reach with 1 for a clip that comes within two bases of a site,
// either where it is mapped or where some haplotype would realign it.
size_t DEdozirereva::Engine::clipsReachingSites(const DEdozirerevaRegionWork& w, const std::vector<ReadClip>& clips,
                                                std::vector<char>& reach)
{
    // The sites as buildSite spans them: from the position over the longest
    // REF of its entries.
    std::vector<std::pair<int64_t, int64_t>> sites;
    size_t alts = 0;
    for (auto it = w.events.lower_bound(w.trimmed.start); it != w.events.end() && it->first < w.trimmed.end; ++it) {
        const Locus p = it->first;
        if ((int64_t)p < w.refStart || (int64_t)p + 1 > w.refEnd) continue;
        int32_t refLen = 0;
        for (const VarEntry& x : it->second) {
            refLen = std::max(refLen, x.ref.length);
            if (x.alt.length > 0) ++alts;
        }
        // Each site is the half-open span [p, p + longest REF).
        sites.emplace_back((int64_t)p, (int64_t)p + refLen);
    }
    // Half-open overlap: a clip span [98,104) reaches a site [103,105) because 98 < 105 and 103 <
    // 104.
    auto reaches = [&](int64_t s, int64_t e) {
        for (const auto& site : sites)
            if (s < site.second && site.first < e) return true;
        return false;
    };
    // A realigned clip covers its clip's bases only, from its new position.
    ExactRealignedSpans spans(*w.refHap, RealignSettings::plainBest());
    reach.assign(clips.size(), 0);
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        // A clip whose read has no bases is always kept. Otherwise the mapped span is stretched by
        // the read bases outside the clip (soff before it, len - eoff after it) plus two bases
        // each side. Example: sloc 100, soff 5, eloc 150, len 60, eoff 55 gives [93,157).
        bool r = c.read->bases() == nullptr ||
                 reaches((int64_t)c.sloc - c.soff - 2, (int64_t)c.eloc + (c.read->len - c.eoff) + 2);
        // Haplotypes are tried only until one of them shows the clip reaching a site.
        for (size_t h = 0; h < w.haplotypes.size() && !r; ++h) {
            int64_t s = 0, e = 0;
            // A clip the aligner would have to place may go anywhere.
            r = !spans.span(*w.haplotypes[h], c, s, e) || reaches(s - 2, e + 2);
        }
        reach[i] = r ? 1 : 0;
    }
    // callers compare this count with 1 to decide whether phasing could need the unreached clips.
    return alts;
}

// First stage of a region; finishRegion consumes what it leaves in w. It builds events, then,
// unless the region is skipped, makes clips with mate links, runs the pair-HMM, realigns to the
// best haplotypes and marks explained clips. It fills w.events, w.regionAlleles, w.clips,
// w.mateIndex, w.status, w.likelihoods and w.realigned, or sets w.withoutEvent instead.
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
        // finishRegion sees this and returns right after advancing the known-site caches, so those
        // caches still move past the region.
        w.withoutEvent = true;
        return;
    }
    std::vector<ReadClip>& clips = w.clips;
    std::vector<int32_t>& mateIndex = w.mateIndex;
    {
        static Timer* timer = Timer::get("clip_region");
        Timer::Stage stage(timer);
        // In this branch clips are cut at min_base_qual and then paired by read name. The first
        // clip with a name is remembered, and the next clip with that name is linked to it in both
        // directions.
        if (clip_by_minbq) {
            makeReadClips(padded.start, padded.end, (uint8_t)(min_base_qual & 0xff), w.reads, clips,
                          (int)scoredClipFlags);
            // Sorting comes before pairing, so mateIndex holds indexes into the sorted clips that
            // every later stage uses.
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
            // resize pads with -1 for clips that makeReadClipsWithIndex gave no index.
            mateIndex.assign(idx.begin(), idx.end());
            mateIndex.resize(clips.size(), -1);
        }
    }
    if (mask & 0x20) dumpClips(stderr, clips, normalIndex, clipLineTabAlways);
    // A clip that reaches no site, realigned or not, is never at a site, so
    // no record counts, annotates or downsamples it; of its likelihoods only
    // the choice of the haplotypes that phase two or more records reads
    // them, and the annotators see nothing of its realigned read but what
    // the read itself holds (sample, strand).  Where no such phasing can
    // happen it is neither scored nor realigned.
    std::vector<char> reach;
    bool siteClipsOnly = false;
    if (scoreSiteClipsOnly && given == nullptr && owner->area_info.empty() && hapBamWriter == nullptr && mask == 0) {
        const size_t alts = clipsReachingSites(w, clips, reach);
        // With at most one alternate entry there can be no second record to phase with. Without
        // phasing, nothing reads an unreached clip's likelihoods, so such clips are skipped.
        siteClipsOnly = alts <= 1 || !phasing;
    }
    pairhmm(trimmed, w.regionAlleles, clips, mask, w.status, w.likelihoods, siteClipsOnly ? &reach : nullptr);
    const size_t H = w.regionAlleles.size();
    // The realigned clips are built from clips and realigned in place on the best haplotype, while
    // w.clips keeps the mapped positions; the site calling works on the realigned set.
    w.realigned = std::make_unique<RealignedClips>(clips);
    {
        static Timer* timer = Timer::get("realign");
        Timer::Stage stage(timer);
        realignToBestHaplotype(*w.refHap, w.haplotypes, H, w.likelihoods, mask, w.realigned->clips,
                               RealignSettings::plainBest());
    }
    // status is updated from the likelihoods, with max_error_per_read passed as the bound.
    markExplainedClips(clips, w.likelihoods, H, max_error_per_read, w.status);
}

void DEdozirereva::Engine::finishRegion(DEdozirerevaRegionWork& w)
{
    // A region without haplotypes returns even before the known-site caches advance.
    if (w.haplotypes.empty()) return;
    const Interval& region = w.region;
    const Interval& trimmed = w.trimmed;
    const Interval& padded = w.trimmedPadded;
    // Caches advance over the padded span before the withoutEvent return, so every region with
    // haplotypes moves them forward in order.
    if (dbsnpCache != nullptr) dbsnpCache->advance(padded.start, padded.end);
    for (const auto& c : cosmicCaches) c->advance(padded.start, padded.end);
    for (const auto& c : ponCaches) c->advance(padded.start, padded.end);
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
    // stable_sort keeps equal-scored haplotypes in index order, so haplotypeOrder is
    // deterministic; summarizeAreaReads resolves ties by this order.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return haplotypes[(size_t)a]->score > haplotypes[(size_t)b]->score; });
    // The area summary uses the realigned clips of both samples.
    if (areaInfoOut) area.valid = calc_area_info(w.regionAlleles, order, L, realigned, status, area, true, true);
    writeSomaticHapBam(hapBamWriter.get(), ctx->piece, region, haplotypes, refHap, clips, realigned, L);
    if (mask & 0x10) {
        // The haplotypes, then every realigned clip some haplotype explains
        // (the tumor's first) with its log10 likelihoods.
        for (const Haplotype* h : haplotypes) traceHaplotypeLine(stderr, *h);
        // Tumor clips are listed first, then normal clips.
        for (bool tumor : {true, false})
            for (size_t i = 0; i < realigned.size(); ++i) {
                const Read& r = *realigned[i].read;
                if ((sampleOf(r) == tumorIndex) != tumor || (status[i] & CLIP_PASS_LIKELIHOOD) == 0) continue;
                traceClipLine(stderr, (int)i, realigned[i], sampleOf(r) == normalIndex ? 'N' : 'T');
                for (size_t j = 0; j < H; ++j) fprintf(stderr, "\t%f", L[i * H + j]);
                fputc('\n', stderr);
            }
    }
    // writeRecords adds the phased span to this value, which goes into the area line.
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
        // The start is written 1-based and the end as is. The ratios divide by totalReads, which
        // is nonzero whenever area.valid is true.
        fprintf(areaInfoOut.stream(), "%s\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", trimmed.contig,
                (int)trimmed.start + 1, (int)trimmed.end, area.totalReads, area.diploidReads, area.poorReads,
                (double)area.diploidReads / area.totalReads, (double)area.poorReads / area.totalReads, area.entropy,
                area.haplotypeCount, area.phaseSpan);
    }
}

// Builds the engine's site state for position p. It sets the longest REF (siteRef, siteRefLen),
// the distinct alternates each extended to that length (siteAlleles, siteEntries), and the carrier
// lists (index 0 for haplotypes without an alternate here, then one per allele). It also fills
// siteLikelihoods, a clips×E matrix drawn from each clip's haplotype row. Returns whether any clip
// reaches the site.
bool DEdozirereva::Engine::buildSite(Locus p, const std::vector<ReadClip>& clips,
                                     const std::vector<Allele>& regionAlleles, std::vector<VarEntry>& entries, int mask,
                                     const std::vector<double>& L, std::vector<uint32_t>& status)
{
    const size_t H = regionAlleles.size();
    siteRefLen = 0;
    siteRef = Allele();
    // refAt points into the engine's refBases at p, which finishRegion set from the region work.
    const char* refAt = refBases.data() + ((int64_t)p - refStart);
    for (const VarEntry& x : entries)
        if (x.ref.length > siteRefLen) {
            siteRefLen = x.ref.length;
            // A given allele (hapIndex below 0) takes its REF bases from the reference, not from
            // the entry.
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
        // A haplotype is marked before the given-mode check below, so a haplotype whose allele is
        // left out joins neither the reference carriers nor any allele's list.
        if (k >= 0 && (size_t)k < H) haplotypeBits[(size_t)k] = 1;
        // A given allele stands on the reference bases of the locus.
        if (k < 0) x.ref = Allele(refAt, x.ref.length);
        // ext is stored in the allele's isRef field, and startRecord subtracts it from both REF
        // and ALT lengths when writing the record.
        const int32_t ext = extendToSiteReference(x, siteRefLen, refAt, alleleBuf);
        size_t a = 0;
        while (a < siteAlleles.size() && !sameAllele(siteAlleles[a], x.alt)) ++a;
        if (a < siteAlleles.size()) {
            // Carrier lists are shifted by one because list 0 belongs to the reference.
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
    // Trace bit 0x100 also switches on the annotators' diagnostic lines for the rest of the run.
    if (mask & 0x100) {
        dedoziTraceAnnotators();
        fprintf(stderr, "Events at loc %d\n", (int)p + 1);
        fprintf(stderr, "[%.*s*", siteRefLen, siteRef.bases != nullptr ? siteRef.bases : "");
        for (const Allele& a : siteAlleles) fprintf(stderr, ", %.*s", a.length, a.bases);
        fprintf(stderr, "]\n");
        // The haplotypes carrying each allele (the reference first), an
        // empty line for an allele none carries.
        for (const std::vector<int>& carriers : siteCarriers) {
            for (size_t k = 0; k < carriers.size(); ++k) fprintf(stderr, k == 0 ? "%d" : " %d", carriers[k]);
            fputc('\n', stderr);
        }
    }
    // E counts the reference plus each distinct alternate; siteLikelihoods rows are E wide.
    const size_t E = siteAlleles.size() + 1;
    const double nan = std::nan("");
    bool any = false;
    siteLikelihoods.assign(clips.size() * E, nan);
    for (size_t i = 0; i < clips.size(); ++i) {
        // Only the two lowest status bits survive from the previous site; the bits set per site
        // are cleared here before being recomputed.
        status[i] &= 0x03;
        if (H > 0 && clipReachesSite(clips[i], p, siteRefLen)) {
            status[i] |= CLIP_AT_SITE;
            any = true;
        }
        // Only clips with all three lowest status bits set get site likelihoods; the rest keep NaN
        // rows, which later steps skip.
        if ((status[i] & 0x07) != 0x07) continue;
        const double* row = L.data() + i * H;
        double* out = siteLikelihoods.data() + i * E;
        if (std::isnan(row[0])) continue;
        // Each column is computed from the clip's haplotype row and that column's carrier list.
        for (size_t c = 0; c < E; ++c) out[c] = carrierMax(row, siteCarriers[c]);
    }
    if (mask & 0x100) {
        fprintf(stderr, "org read likelihoods per allele\n");
        for (bool tumor : {true, false})
            for (size_t i = 0; i < clips.size(); ++i) {
                if ((sampleOf(*clips[i].read) == tumorIndex) != tumor || (status[i] & 0x07) != 0x07) continue;
                clipLine(stderr, (int)i, clips[i], normalIndex);
                for (size_t k = 0; k < E; ++k) fprintf(stderr, "\t%f", siteLikelihoods[i * E + k]);
                fputc('\n', stderr);
            }
    }
    return any;
}

void DEdozirereva::Engine::call_region_removeOverlap(Locus p, const std::vector<ReadClip>& clips, int mask,
                                                     std::vector<int32_t>& mateIndex, std::vector<uint32_t>& status)
{
    // The site likelihoods are E = alleles + 1 wide; the call resets and sets CLIP_PASS_OVERLAP
    // and rewrites mateIndex.
    removeOverlappingMates(p, clips, siteLikelihoods, siteAlleles.size() + 1, tumorIndex, mateIndex, status);
    if (mask & 0x100) {
        for (bool tumor : {true, false}) {
            fprintf(stderr, tumor ? "tumor read filtered by overlapping reads\n"
                                  : "normal read filtered by overlapping reads\n");
            // Listed are clips that passed downsampling but lost to their mate.
            for (size_t i = 0; i < clips.size(); ++i)
                if ((sampleOf(*clips[i].read) == tumorIndex) == tumor && (status[i] & CLIP_PASS_DOWNSAMPLE) != 0 &&
                    (status[i] & CLIP_PASS_OVERLAP) == 0)
                    clipLine(stderr, (int)i, clips[i], normalIndex);
        }
    }
}

// Between two mates that both passed downsampling, have site likelihoods and cover p, keeps at
// most one. If both favour the same allele, the one with the lower likelihood for it is dropped,
// and on a tie the earlier clip is dropped. If they disagree, a tumor pair loses both, and in the
// normal the clip favouring an alternate is kept.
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
            // A clip with no earlier mate marks itself. Its later mate then finds h equal to e and
            // competes with it, or finds h = -1 when the earlier mate was not eligible and writes
            // itself into the earlier mate's slot.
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
    // Each later clip's link is copied into its earlier mate, so pairs point both ways again;
    // self-marked clips keep pointing to themselves, and computeLods's m > i test ignores them.
    for (size_t k = 0; k < N; ++k)
        if (mateIndex[k] >= 0) mateIndex[(size_t)mateIndex[k]] = (int32_t)k;
}

// True only when dbSNP has any record at p and no COSMIC cache has one; alleles are not compared.
// With no dbSNP cache it is false, and the COSMIC fetches stop after the first hit.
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
    const bool dbsnpHit = dbsnpCache != nullptr && hit(dbsnpCache.get());
    bool cosmicHit = false;
    for (const auto& c : cosmicCaches) cosmicHit = cosmicHit || hit(c.get());
    const bool risk = dbsnpHit && !cosmicHit;
    if (mask & 0x100)
        fprintf(stderr, "dbsnp %c cosmic %c germlineAtRisk %c\n", dbsnpHit ? 't' : 'f', cosmicHit ? 't' : 'f',
                risk ? 't' : 'f');
    return risk;
}

void DEdozirereva::Engine::markKnownSite(VCFRecord& rec, Locus p, const Allele& alt,
                                         std::vector<VCFCache::Event*>& fetched)
{
    if (dbsnpCache == nullptr) return;
    // The lookup uses the full site REF and the extended allele, not the lengths trimmed by ext
    // that the record writes.
    if (const VCFCache::Event* e = knownVariantAt(*dbsnpCache, p, Allele(siteRef.bases, siteRefLen), alt, fetched)) {
        rec.id = e->id();
        rec.setInfoFlag("DB", true);
    }
}

// A later allele must beat the best by more than 1e-6 to become a read's;
// TNfocus's caller, whose engines these are, downsamples the same way.
SiteDownsampling DEdozirereva::Engine::siteDownsampling(const DEdozirerevaParam& p, const std::string& tumorName,
                                                        const std::string& normalName)
{
    return SiteDownsampling(p.tumor_contamination_frac, p.normal_contamination_frac, p.contamination_downsample_mode,
                            tumorName, normalName, 1e-6);
}

namespace {

// The allele a clip's site likelihoods support: the best, when it beats the
// second by more than 0.2; -1 otherwise.
int supportedAllele(const double* row, size_t E)
{
    // The margin is in the units of the site likelihoods. Example: {-1.0, -0.7} gives 1 (0.3 >
    // 0.2), while {-1.0, -0.9} gives -1. A row needs at least two entries to support anything.
    int best, second;
    bestTwoIndexes(row, (int)E, best, second);
    return best >= 0 && second >= 0 && row[best] - row[second] > 0.2 ? best : -1;
}

// A site's tumor and normal log10 likelihoods per allele (0 the reference)
// at the tumor's allele fractions, and the LODs of each alternate allele.
struct SiteLods {
    // Each vector has E entries; entry 0 of fraction, tlod and nlod stays 0.
    std::vector<double> fraction, tumor, normal, tlod, nlod;
};

// One region's calling in DEdozirereva: every event position of the region
// becomes a site (the engine's site state), whose best passing alternate
// allele gets a pending record; the records are phased and written with
// the region's event counts and the filters that look at all of them.
class DedoRegionCall : private RegionCallData {
public:
    typedef DEdozirereva::Engine Engine;

    // Without a normal (normalIndex -1) the normal LOD, threshold, normal AF and germline_risk are
    // all skipped.
    DedoRegionCall(Engine& e, const RegionCallData& data)
        : RegionCallData(data), e(e), paired(e.normalIndex != -1), tumorName(e.owner->tumor_sample),
          normalName(e.owner->normal_sample),
          downsampling(Engine::siteDownsampling(e, e.owner->tumor_sample, e.owner->normal_sample))
    {
        // The phaser is given the address of pending and later reads the records there.
        if (e.phasing) phaser = makeRegionPhaser(regionAlleles, &pending, false);
    }

    void reserve(size_t sites) { pending.reserve(sites); }
    void callSite(Locus p, std::vector<SomaticVarEntry>& entries);
    void writeRecords(int& phaseSpan);

private:
    // What a pending record carries for the filters.
    struct Side {
        double tumorAlleleFraction = 0;
        int32_t normalAltCount = 0;
        double normalAlleleFraction = 0;
        int32_t normalAltQualSum = 0;
        RepeatInfo repeat;
        // -1 marks a statistic the annotators did not set; the clustered test in applySiteFilters
        // rejects negatives.
        std::array<double, 4> positionStats{-1, -1, -1, -1};
    };

    bool isTumor(size_t i) const { return sampleOf(*clips[i].read) == e.tumorIndex; }
    void computeLods(size_t E, SiteLods& lods) const;
    void startRecord(Locus p, size_t a, int numPass, const SiteLods& lods, double threshold);
    void addStrandBias(VCFRecord& rec, size_t a, size_t E, double fraction) const;
    void markAnnotatedReads(Locus p, size_t E);
    void addNormalFraction(VCFRecord& rec, Side& side, size_t a, size_t E) const;
    void applySiteFilters(VCFRecord& rec, const Side& side, Locus p, size_t ai, double tlod);

    Engine& e;
    const bool paired;
    const std::string& tumorName;
    const std::string& normalName;
    // Built once per region from the engine's contamination settings and reused for every site.
    const SiteDownsampling downsampling;
    std::vector<VCFRecord> pending;
    // Parallel to pending: startRecord pushes one of each, so sides[k] belongs to pending[k].
    std::vector<Side> sides;
    std::unique_ptr<HaplotypeSplitPhaser> phaser;
    // Scratch for knownVariantAt, shared by the dbSNP and panel lookups.
    std::vector<VCFCache::Event*> fetched;
};

// The order matters. Downsampling sets CLIP_PASS_DOWNSAMPLE, which overlap removal reads. Overlap
// removal sets CLIP_PASS_OVERLAP, which the LODs, the fractions and strand bias read. Both run
// even when the site has no alternate.
void DedoRegionCall::callSite(Locus p, std::vector<SomaticVarEntry>& entries)
{
    e.buildSite(p, clips, regionAlleles, entries, mask, L, status);
    const size_t nAlt = e.siteAlleles.size(), E = nAlt + 1;
    downsampleSiteReads(clips, status, e.tumorIndex, e.normalIndex, downsampling, e.siteLikelihoods, e.siteRef,
                        e.siteRefLen, e.siteAlleles, trace ? stderr : nullptr);
    e.call_region_removeOverlap(p, clips, mask, mateIndex, status);
    if (nAlt == 0) return;
    SiteLods lods;
    computeLods(E, lods);
    // Unpaired, the threshold is the lowest double, so germline_risk is never set.
    double threshold = std::numeric_limits<double>::lowest();
    if (paired) {
        threshold = e.germlineAtRisk(p, mask) ? (double)e.min_dbsnp_normal_lod : e.min_normal_lod;
        if (trace) fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", threshold);
    }
    int numPass = 0;
    size_t a = 0;
    // Among passing alleles the highest TLOD wins, and ties keep the earlier one. Example: TLODs
    // 3, 8, 5 all passing give a = 2 and numPass 3, which later adds triallelic_site. With given
    // alleles every allele passes.
    for (size_t j = 1; j < E; ++j) {
        // Every given allele is a candidate.
        if (e.given == nullptr &&
            !(lods.tlod[j] >= (double)e.min_init_tumor_lod && (!paired || lods.nlod[j] >= e.min_init_normal_lod)))
            continue;
        ++numPass;
        if (a == 0 || lods.tlod[j] > lods.tlod[a]) a = j;
    }
    if (trace) fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, (int)a - 1);
    if (numPass == 0) return;
    const size_t ai = a - 1;
    startRecord(p, a, numPass, lods, threshold);
    VCFRecord& rec = pending.back();
    Side& side = sides.back();
    // Strand bias is computed only when a single allele passed.
    if (e.flag(DEDO_FILTER_STRAND_BIAS) && numPass == 1) addStrandBias(rec, a, E, lods.fraction[a]);
    markAnnotatedReads(p, E);
    rec.addFormat(tumorName, "GT", "%s", "0/1");
    rec.addFormat(tumorName, "AF", "%0.3f", lods.fraction[a]);
    side.tumorAlleleFraction = lods.fraction[a];
    if (paired) addNormalFraction(rec, side, a, E);
    {
        static Timer* timer = Timer::get("annotate");
        Timer::Stage stage(timer);
        // annotate writes the repeat, position statistics and normal alternate quality sum and
        // count into side, which applySiteFilters reads next.
        e.annotate(p, refHap, rec.ref, reads, clips, status, (int32_t)ai, Allele(e.siteRef.bases, e.siteRefLen), rec,
                   side.repeat, side.positionStats, side.normalAltQualSum, side.normalAltCount);
    }
    applySiteFilters(rec, side, p, ai, lods.tlod[a]);
    // siteAlleles[ai] is read here before the phaser step below empties the other alleles.
    e.markKnownSite(rec, p, e.siteAlleles[ai], fetched);
    if (phaser) {
        for (size_t j = 0; j < nAlt; ++j)
            if (j != ai) e.siteAlleles[j].length = 0;
        phaser->add(e.siteAlleles, e.siteCarriers);
    }
}

// The tumor's allele fractions come from its supported-allele counts
// (reads of mapping quality 0 left out); the normal's likelihoods are those
// of a heterozygous genotype, its reads taking the mapping quality of a
// kept later mate.
void DedoRegionCall::computeLods(size_t E, SiteLods& lods) const
{
    const std::vector<double>& siteLikelihoods = e.siteLikelihoods;
    std::vector<int32_t> c(E, 0);
    for (size_t i = 0; i < N; ++i) {
        const Read& r = *clips[i].read;
        // Mapping-quality-0 tumor reads are left out of the counts but still enter T below.
        if (!isTumor(i) || (status[i] & CLIP_PASS_OVERLAP) == 0 || r.mapq == 0) continue;
        const int best = supportedAllele(siteLikelihoods.data() + i * E, E);
        if (best >= 0) c[(size_t)best] += 1;
    }
    std::vector<double>&f = lods.fraction, &T = lods.tumor, &Nl = lods.normal;
    f.assign(E, 0.0);
    T.assign(E, 0.0);
    Nl.assign(E, 0.0);
    // f[j] = c[j] / (c[0] + c[j]): 8 reference and 2 alternate reads give 0.2; with no supporting
    // reads it is 0.
    for (size_t j = 1; j < E; ++j) f[j] = c[0] + c[j] >= 1 ? (double)c[j] / (c[0] + c[j]) : 0.0;
    for (size_t i = 0; i < N; ++i) {
        if ((status[i] & CLIP_PASS_OVERLAP) == 0) continue;
        const Read& r = *clips[i].read;
        const double* row = siteLikelihoods.data() + i * E;
        if (isTumor(i)) {
            T[0] += row[0];
            for (size_t j = 1; j < E; ++j)
                T[j] += approximateLog10SumLog10(std::log10(f[j]) + row[j], std::log10(1 - f[j]) + row[0]);
        } else {
            int mq = r.mapq;
            const int32_t m = mateIndex[i];
            // m > i means a real later mate, since self-links are ignored. A normal clip whose
            // resulting mapping quality is 0 is left out of the normal likelihoods.
            if (m > (int32_t)i && (status[(size_t)m] & CLIP_PASS_BASE_FILTER) != 0) mq = clips[(size_t)m].read->mapq;
            if (mq == 0) continue;
            Nl[0] += row[0];
            for (size_t j = 1; j < E; ++j) Nl[j] += log10HalfAndHalf(row[j], row[0]);
        }
    }
    lods.tlod.assign(E, 0.0);
    lods.nlod.assign(E, 0.0);
    for (size_t j = 1; j < E; ++j) {
        lods.tlod[j] = T[j] - T[0];
        // nlod is positive when the reference explains the normal better than a heterozygous
        // genotype does.
        lods.nlod[j] = Nl[0] - Nl[j];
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
}

// Starts a pending record with its side. REF is siteRefLen − ext reference bases at p, and ALT is
// the called allele less ext. germline_risk is set when the normal LOD is under the threshold,
// triallelic_site when more than one allele passed. HCNT is the number of haplotypes carrying the
// allele.
void DedoRegionCall::startRecord(Locus p, size_t a, int numPass, const SiteLods& lods, double threshold)
{
    const size_t ai = a - 1;
    const int32_t ext = e.siteAlleles[ai].isRef;
    pending.emplace_back();
    sides.emplace_back();
    VCFRecord& rec = pending.back();
    startSiteRecord(rec, region.contig, p, e.refBases.data() + ((int64_t)p - e.refStart), e.siteRefLen - ext);
    rec.alt.push_back(Allele(e.siteAlleles[ai].bases, e.siteAlleles[ai].length - ext));
    if (paired && lods.nlod[a] < threshold) rec.filter.insert("germline_risk");
    if (numPass != 1) rec.filter.insert("triallelic_site");
    rec.addInfoInt("HCNT", (int32_t)e.siteCarriers[a].size());
    if (paired) addInfoNumber(rec, "NLOD", "%.2f", lods.nlod[a]);
    addInfoNumber(rec, "TLOD", "%.2f", lods.tlod[a]);
}

// Tumor LODs per strand at that strand's allele fraction, and the power to
// see the allele on each strand; strand_artifact when a strand with the
// power shows too little.
void DedoRegionCall::addStrandBias(VCFRecord& rec, size_t a, size_t E, double fraction) const
{
    const std::vector<double>& siteLikelihoods = e.siteLikelihoods;
    int32_t depthF = 0, depthR = 0, refF = 0, refR = 0, altF = 0, altR = 0;
    for (size_t i = 0; i < N; ++i) {
        const Read& r = *clips[i].read;
        // Depth counts every kept tumor read of nonzero mapping quality on that strand, including
        // reads that support neither allele.
        if (!isTumor(i) || (status[i] & CLIP_PASS_OVERLAP) == 0 || r.mapq == 0) continue;
        const bool rev = (r.flag & 0x10) != 0;
        (rev ? depthR : depthF) += 1;
        const int best = supportedAllele(siteLikelihoods.data() + i * E, E);
        if (best == 0)
            (rev ? refR : refF) += 1;
        else if (best > 0 && (size_t)best == a)
            (rev ? altR : altF) += 1;
    }
    // Each strand gets its own allele fraction, from reads supporting the reference or the called
    // allele only.
    const double afF = refF + altF > 0 ? (double)altF / (refF + altF) : 0.0;
    const double afR = refR + altR > 0 ? (double)altR / (refR + altR) : 0.0;
    if (mask != 0) {
        fprintf(stderr, "tumorLOD_FWD depth=%d\n", depthF);
        fprintf(stderr, "ref_cnt=%d alt_cnt=%d af=%f\n", refF, altF, afF);
        fprintf(stderr, "tumorLOD_REV depth=%d\n", depthR);
        fprintf(stderr, "ref_cnt=%d alt_cnt=%d af=%f\n", refR, altR, afR);
    }
    double tlodF = 0, tlodR = 0;
    // Unlike the counts, this sum also takes mapping-quality-0 reads.
    for (size_t i = 0; i < N; ++i) {
        const Read& r = *clips[i].read;
        if (!isTumor(i) || (status[i] & CLIP_PASS_OVERLAP) == 0) continue;
        const bool rev = (r.flag & 0x10) != 0;
        const double af = rev ? afR : afF;
        const double* row = siteLikelihoods.data() + i * E;
        const double v = approximateLog10SumLog10(std::log10(af) + row[a], std::log10(1 - af) + row[0]) - row[0];
        (rev ? tlodR : tlodF) += v;
    }
    // Power is computed from the strand depth at the overall tumor fraction, not at the strand's
    // own fraction.
    const double powerF = e.owner->power.power(depthF, fraction), powerR = e.owner->power.power(depthR, fraction);
    if (mask != 0) fprintf(stderr, "AF=%.6f tumorSBpower_fwd=%.6f tumorSBpower_rev=%.6f\n", fraction, powerF, powerR);
    addInfoNumber(rec, "TLOD_FWD", "%.2f", tlodF);
    addInfoNumber(rec, "TLOD_REV", "%.2f", tlodR);
    addInfoNumber(rec, "TUMOR_SB_POWER_FWD", "%.3f", powerF);
    addInfoNumber(rec, "TUMOR_SB_POWER_REV", "%.3f", powerR);
    const double sbPower = (double)e.min_strand_bias_power, sbLod = (double)e.min_strand_bias_lod;
    // Example: forward power 0.95 above the power limit and forward TLOD below the LOD limit set
    // strand_artifact, whatever the reverse strand shows.
    if ((powerF > sbPower && tlodF < sbLod) || (powerR > sbPower && tlodR < sbLod))
        rec.filter.insert("strand_artifact");
}

void DedoRegionCall::markAnnotatedReads(Locus p, size_t E)
{
    // Marks clips over [p, p + siteRefLen); the trace below lists those whose CLIP_ANNOTATE bit is
    // then set.
    markAnnotatedClips(clips, status, (int64_t)p, (int64_t)p + e.siteRefLen, false);
    if (!trace) return;
    fprintf(stderr, "annotation read likelihoods per allele\n");
    for (bool tumor : {true, false})
        for (size_t i = 0; i < N; ++i) {
            if (isTumor(i) != tumor || (status[i] & CLIP_ANNOTATE) == 0) continue;
            fprintf(stderr, "ANN ");
            clipLine(stderr, (int)i, clips[i], e.normalIndex);
            for (size_t k = 0; k < E; ++k) fprintf(stderr, "\t%f", e.siteLikelihoods[i * E + k]);
            fputc('\n', stderr);
        }
}

// The normal's GT and, from its supported-allele counts, its AF.
void DedoRegionCall::addNormalFraction(VCFRecord& rec, Side& side, size_t a, size_t E) const
{
    // Unlike the tumor counts, normal clips of mapping quality 0 are counted here.
    int32_t n0 = 0, na = 0;
    for (size_t i = 0; i < N; ++i) {
        if (isTumor(i) || (status[i] & CLIP_PASS_OVERLAP) == 0) continue;
        const double* row = e.siteLikelihoods.data() + i * E;
        const int best = supportedAllele(row, E);
        if (best == 0) {
            ++n0;
        } else if (best > 0 && (size_t)best == a) {
            ++na;
            if (trace) {
                fprintf(stderr, "normalAlt ");
                clipLine(stderr, (int)i, clips[i], e.normalIndex);
                for (size_t k = 0; k < E; ++k) fprintf(stderr, "\t%f", row[k]);
                fputc('\n', stderr);
            }
        }
    }
    rec.addFormat(normalName, "GT", "%s", "0/0");
    // Example: 19 reference and 1 alternate read give AF 0.050. With no supporting read, AF is not
    // written and the side's fraction stays 0.
    if (n0 + na >= 1) {
        side.normalAlleleFraction = (double)na / (n0 + na);
        rec.addFormat(normalName, "AF", "%0.3f", side.normalAlleleFraction);
    }
    if (trace) fprintf(stderr, "normalRefCnt=%d normalAltCnt=%d normalF=%f\n", n0, na, side.normalAlleleFraction);
}

void DedoRegionCall::applySiteFilters(VCFRecord& rec, const Side& side, Locus p, size_t ai, double tlod)
{
    if (side.tumorAlleleFraction < e.filter_t_alt_frac) rec.filter.insert("low_t_alt_frac");
    if (tlod < (double)e.min_tumor_lod) rec.filter.insert("t_lod_fstar");
    // In detect_pon mode the panel, normal and read-position filters are skipped.
    if (e.detect_pon) return;
    // A panel record names this variant only when it has its alleles:
    // another change at the same position is no evidence against it.
    for (const auto& pc : e.ponCaches)
        if (knownVariantAt(*pc, p, Allele(e.siteRef.bases, e.siteRefLen), e.siteAlleles[ai], fetched) != nullptr) {
            rec.filter.insert("panel_of_normals");
            break;
        }
    // Both conditions must hold: the normal alternate count or fraction is over its limit, and the
    // normal alternate quality sum is over its limit.
    if ((side.normalAltCount > e.max_normal_alt_cnt || side.normalAlleleFraction > e.max_normal_alt_frac) &&
        side.normalAltQualSum > e.max_normal_alt_qsum)
        rec.filter.insert("alt_allele_in_normal");
    // Example: unit "CA" with 5 reference copies and 4 alternate copies sets str_contraction;
    // single-base units never do.
    if (e.flag(DEDO_FILTER_STR_CONTRACTION) && side.repeat.unit.size() > 1 &&
        side.repeat.refCount - side.repeat.altCount == 1)
        rec.filter.insert("str_contraction");
    const std::array<double, 4>& ps = side.positionStats;
    // Either side clusters when its median and MAD are both set (not negative) and both at or
    // below their limits.
    auto clustered = [&](double median, double mad) {
        return 0 <= median && median <= e.min_pir_median && 0 <= mad && mad <= e.min_pir_mad;
    };
    if (e.flag(DEDO_FILTER_CLUSTERED_READ_POSITION) && (clustered(ps[0], ps[2]) || clustered(ps[1], ps[3])))
        rec.filter.insert("clustered_read_position");
}

// Phases the region's records, adds their event counts and the filters of
// several events, and writes them.
void DedoRegionCall::writeRecords(int& phaseSpan)
{
    const size_t n = pending.size();
    if (n == 0) return;
    // Phasing runs over all pending records before they get their event counts and are written.
    if (phaser) phaseSpan += phaseRegionSamples(*phaser, e.tumorIndex, e.normalIndex, tumorName, normalName);
    int32_t minEd = 0, maxEd = 0;
    // Distances are measured from the first record. Positions 100, 103 and 110 give min 3 and max
    // 10; a single record leaves both at 0.
    for (size_t k = 1; k < n; ++k) {
        const int32_t d = pending[k].pos - pending[0].pos;
        minEd = k == 1 ? d : std::min(minEd, d);
        maxEd = k == 1 ? d : std::max(maxEd, d);
    }
    for (size_t k = 0; k < n; ++k) {
        VCFRecord& rec = pending[k];
        addEventCounts(rec, n, minEd, maxEd);
        if (!e.detect_pon) {
            // These filters apply only to records not already marked alt_allele_in_normal. A
            // normal alternate read gives multi_event_alt_allele_in_normal; otherwise three or
            // more events give homologous_mapping_event.
            if (n >= 2 && rec.filter.count("alt_allele_in_normal") == 0) {
                if (sides[k].normalAltCount >= 1)
                    rec.filter.insert("multi_event_alt_allele_in_normal");
                else if (n >= 3)
                    rec.filter.insert("homologous_mapping_event");
            }
            if (n >= 2 && maxEd > 2) rec.filter.insert("clustered_events");
        }
        // PASS is added only when no filter was set.
        if (rec.filter.empty()) rec.filter.insert("PASS");
        e.writeRecord(rec);
    }
}

} // namespace

void DEdozirereva::Engine::call_region(const Interval& region, const Haplotype& refHap, const std::list<Read*>& reads,
                                       const std::vector<ReadClip>& clips, const std::vector<Allele>& regionAlleles,
                                       int mask, std::vector<int32_t>& mateIndex, const std::vector<double>& L,
                                       VarMap& events, std::vector<uint32_t>& status, int& phaseSpan)
{
    // alleleBuf, which buildSite passes to extendToSiteReference, starts empty for each region.
    alleleBuf.clear();
    DedoRegionCall call(*this, RegionCallData(region, refHap, reads, clips, regionAlleles, mask, L, status, mateIndex));
    // Each callSite adds at most one record, so the number of event positions bounds pending.
    call.reserve(events.size());
    // Sites are visited in position order inside the region and the fetched reference, and
    // writeRecords runs only after all of them.
    forEachRegionSite(events, region, refStart, refEnd,
                      [&](Locus p, std::vector<VarEntry>& entries) { call.callSite(p, entries); });
    call.writeRecords(phaseSpan);
}
