// VIzozeruvere2 region calling: the haplotypes' events by position, the
// read likelihoods of the pair-HMM (in chunks on the pool), realignment of
// the reads to their best haplotype, and per event position the site's
// alleles, the somatic likelihood model's tumor and normal LODs, the
// allele fractions and the record with its resource annotations; the
// region's records are phased and written together.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <unordered_map>

#include "algo/callbase/annotator.h"
#include "algo/annotator/phaser.h"
#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/invariant.h"
#include "algo/assembler/realigned_read.h"
#include "algo/assembler/smith_waterman.h"
#include "algo/hapcall/best_haplotype.h"
#include "algo/hapcall/contamination_downsample.h"
#include "algo/hapcall/hap_bam_writer.h"
#include "algo/hapcall/pair_hmm.h"
#include "algo/hapcall/somatic_region.h"
#include "algo/somatic/somatic_annotators.h"
#include "algo/somatic/somatic_likelihood_model.h"
#include "algo/somatic/somatic_region_steps.h"
#include "algo/somatic/vizozeruvere2.h"
#include "algo/somatic/vizozeruvere2_region_work.h"
#include "base/coop.h"
#include "base/log_math.h"
#include "base/timer.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

// ln(10), used to turn log10 likelihoods into natural logs for trace output; for example, a value
// of -1.0 prints as -2.30.
constexpr double kLn10 = 2.302585092994046;

// True when part's bases are a prefix of whole's. A part of length 0 always matches, because
// memcmp of zero bytes returns 0. buildSite uses this to match given entries against a site's
// extended REF and ALT.
bool startsWith(const Allele& whole, const Allele& part)
{
    return part.length <= whole.length && memcmp(whole.bases, part.bases, (size_t)part.length) == 0;
}

int sampleOf(const Read& r) { return readSampleIndex(r); }

// A germline (REF, ALT) pair against a site's (REF, ALT): equal, or the same
// change written with more trailing context.
bool germlineMatches(const std::string& gr, const std::string& ga, const std::string& sr, const std::string& sa)
{
    if (gr.size() == sr.size()) return gr == sr && ga == sa;
    // The shorter pair is r1/a1 and the longer is r2/a2. Example: germline A>G against site AT>GT
    // gives r1=A, a1=G, r2=AT, a2=GT. Both lengths grow by 1, the prefixes match, and the leftover
    // suffixes are T and T, so it matches.
    const bool gShort = gr.size() < sr.size();
    const std::string &r1 = gShort ? gr : sr, &a1 = gShort ? ga : sa, &r2 = gShort ? sr : gr, &a2 = gShort ? sa : ga;
    // The longer pair must gain the same number of bases in REF as in ALT, so that the extra part
    // can only be shared trailing context.
    if ((long)a2.size() - (long)a1.size() != (long)r2.size() - (long)r1.size()) return false;
    if (r2.compare(0, r1.size(), r1) != 0 || a2.size() < a1.size() || a2.compare(0, a1.size(), a1) != 0) return false;
    return r2.substr(r1.size()) == a2.substr(a1.size());
}

// Base qualities are absent when the read has none or BAM's 0xff filler.
bool hasQuals(const Read& r) { return r.quals() != nullptr && r.len > 0 && (uint8_t)r.quals()[0] != 0xff; }

// One clip of the trace: number, sample, name, 1-based start, mapping
// quality, flag, the clip's bases and its (mate-capped) qualities.
void printClipLine(FILE* f, int n, const ReadClip& c, int32_t normalIndex)
{
    // Only the normal sample prints as N; every other sample index prints as T. The start is
    // printed 1-based.
    const Read& r = *c.read;
    fprintf(f, "R%d\t%c\t%s\t%u\t%d\t%d\t", n, sampleOf(r) == normalIndex ? 'N' : 'T', r.name, c.sloc + 1, (int)r.mapq,
            (int)r.flag);
    // An inverted clip (eoff before soff) prints no bases rather than a negative length.
    const int32_t len = std::max(c.eoff - c.soff, 0);
    fwrite(r.bases() + c.soff, 1, (size_t)len, f);
    if (hasQuals(r)) {
        std::vector<char> buf((size_t)len + 1);
        const char* q = c.getQuals(buf.data());
        fputc('\t', f);
        // Qualities are printed as Phred+33 text, one character per clip base.
        for (int32_t i = 0; i < len; ++i) fputc(q[i] + 33, f);
    }
    fputc('\n', f);
}

// A clip's line of the likelihood dumps, then its values as natural logs.
void printLikelihoodLine(FILE* f, int n, const ReadClip& c, char sample, const double* row, size_t m)
{
    traceClipLine(f, n, c, sample);
    // Each value is stored as log10 and printed as a natural log with two decimals.
    for (size_t j = 0; j < m; ++j) fprintf(f, "\t%.2f", row[j] * kLn10);
    fputc('\n', f);
}

std::string alleleText(const char* t, size_t n)
{
    // A symbolic allele is at least three characters wrapped in angle brackets and is converted
    // through findSpecialAllele. Any other text is copied unchanged.
    if (n >= 3 && t[0] == '<' && t[n - 1] == '>') return std::string(findSpecialAllele(t, (int)n), 1);
    return std::string(t, n);
}

// The items of the first INFO field AF of a resource record.
void germlineAlleleFractions(const char* info, std::vector<std::string>& afs)
{
    // Walks the ';'-separated fields and stops at the first that begins with AF=. Its value is
    // split on commas, and empty items are kept. Example: "DP=5;AF=0.1,0.02;X" appends "0.1" and
    // "0.02". Without an AF field, afs is left as it was.
    for (const char* s = info; s != nullptr && *s != 0;) {
        if (strncmp(s, "AF=", 3) == 0) {
            const char* v = s + 3;
            const size_t n = strcspn(v, ";");
            std::string list(v, n);
            size_t at = 0;
            while (true) {
                const size_t c = list.find(',', at);
                afs.push_back(list.substr(at, c == std::string::npos ? std::string::npos : c - at));
                if (c == std::string::npos) break;
                at = c + 1;
            }
            break;
        }
        // The next field starts after the ';'. A null result ends the walk at the last field.
        s = strchr(s, ';');
        if (s != nullptr) ++s;
    }
}

} // namespace

void VIzozeruvere2::Engine::buildVariants(const Haplotype& ref, const std::vector<Haplotype*>& haps, VarMap& events,
                                          std::vector<Allele>& regionAlleles) const
{
    // Nearby mismatches merge; the positions a longer event covers know of
    // its haplotype.
    HaplotypeEventRules rules;
    rules.mnpDistance = max_mnp_distance;
    rules.spanningEntries = true;
    collectHaplotypeEvents(ref, haps, rules, events, regionAlleles);
}

void VIzozeruvere2::Engine::pairhmm(const Interval& trimmed, const std::vector<Allele>& regionAlleles,
                                    const std::vector<ReadClip>& clips, int mask, std::vector<uint32_t>& status,
                                    std::vector<double>& L)
{
    const size_t N = clips.size(), H = regionAlleles.size();
    auto mark = [&]() { markPairHmmReads(regionAlleles, clips, status, L); };
    auto trace = [&]() {
        if ((mask & 8) == 0) return;
        fprintf(stderr, "c reads after filtering:\n");
        int shown = 0;
        for (size_t i = 0; i < N; ++i) {
            // L is an N×H row-major table. A NaN in a clip's first column means the clip was not
            // scored, and such a clip must lack CLIP_PASS_BASE_FILTER.
            if (std::isnan(L[i * H])) {
                RV_INVARIANT(!(status[i] & CLIP_PASS_BASE_FILTER));
                continue;
            }
            printClipLine(stderr, shown++, clips[i], normalIndex);
        }
        // The trailer gives the 1-based region and the count of scored clips against the number of
        // region alleles.
        fprintf(stderr, "+%s:%u-%u R%zuxH%zu\n", trimmed.contig, trimmed.start + 1, trimmed.end, (size_t)shown, H);
    };
    // Scoring is split into chunks of phmm_chunk_size on the context's pool. The mark and trace
    // callbacks are handed over with the same status and L.
    scoreRegionReads(pairHmm, ctx->pool, phmm_chunk_size, trimmed, regionAlleles, clips, mask, status, L, mark, trace);
}

void VIzozeruvere2::Engine::scoreRegion(VIzozeruvere2RegionWork& w)
{
    const Interval& trimmed = w.trimmed;
    const Interval& padded = w.trimmedPadded;
    const std::vector<Haplotype*>& haplotypes = w.haplotypes;
    {
        static Timer* timer = Timer::get("build_variants");
        Timer::Stage stage(timer);
        buildVariants(*w.refHap, haplotypes, w.events, w.regionAlleles);
    }
    std::vector<ReadClip>& clips = w.clips;
    {
        static Timer* timer = Timer::get("clip_region");
        Timer::Stage stage(timer);
        // Bit 4 is always added to the configured clip flags. Clipping uses the padded interval,
        // while the events use the trimmed one.
        makeReadClips(padded.start, padded.end, (uint8_t)clip_min_base_qual, w.reads, clips,
                      (int)(read_clip_flags | 4));
        selectReadClips(clips, w.reads, w.mateClips, 20, 255, 20);
    }
    const int mask = traceMask(trimmed);
    if (mask & 8) {
        fprintf(stderr, "c reads before phmm\n");
        int shown = 0;
        for (const ReadClip& c : clips)
            if (c.eoff - c.soff >= 10) printClipLine(stderr, shown++, c, normalIndex);
        for (const Haplotype* h : haplotypes) traceHaplotypeLine(stderr, *h);
    }
    // Likelihoods must exist before realignment, since realign picks each clip's haplotype from
    // them.
    pairhmm(trimmed, w.regionAlleles, clips, mask, w.status, w.likelihoods);
    const size_t H = w.regionAlleles.size();
    // Realignment works on a separate RealignedClips built from clips. w.clips stays as scored,
    // and finishRegion uses both.
    w.realigned = std::make_unique<RealignedClips>(clips);
    {
        static Timer* timer = Timer::get("realign");
        Timer::Stage stage(timer);
        realign(*w.refHap, haplotypes, H, w.likelihoods, mask, w.realigned->clips);
    }
    // This runs last because it reads the likelihoods and updates status for the clips just
    // realigned.
    markExplainedClips(clips, w.likelihoods, H, max_error_per_read, w.status);
}

void VIzozeruvere2::Engine::finishRegion(VIzozeruvere2RegionWork& w)
{
    // With fewer than two haplotypes nothing is written, traced or called for the region.
    if (w.haplotypes.size() < 2) return;
    // The sites read the region's reference through the engine.
    refBases = w.refBases;
    // The start and end must be set before call_region, because buildSite and startSiteRecord
    // index refBases by (p - refStart).
    refStart = w.refStart;
    refEnd = w.refEnd;
    const Interval& region = w.region;
    const Interval& trimmed = w.trimmed;
    const Haplotype& refHap = *w.refHap;
    const std::vector<Haplotype*>& haplotypes = w.haplotypes;
    const std::vector<ReadClip>& clips = w.clips;
    std::vector<ReadClip>& realigned = w.realigned->clips;
    const std::vector<double>& L = w.likelihoods;
    std::vector<uint32_t>& status = w.status;
    const int mask = traceMask(trimmed);
    const size_t H = w.regionAlleles.size();
    writeSomaticHapBam(hapBamWriter.get(), ctx->piece, region, haplotypes, refHap, clips, realigned, L);
    if (mask & 0x10) {
        // The haplotypes are printed here only if the 0x8 trace in scoreRegion did not already
        // print them.
        if (!(mask & 8))
            for (const Haplotype* h : haplotypes) traceHaplotypeLine(stderr, *h);
        // The tumor's clips first, then the others.
        for (bool tumor : {true, false})
            for (size_t i = 0; i < realigned.size(); ++i) {
                const Read& r = *realigned[i].read;
                // status and L are indexed by the same i as realigned, so realigned must stay in
                // clips' order. Only clips with CLIP_PASS_LIKELIHOOD are dumped.
                if ((sampleOf(r) == tumorIndex) != tumor || !(status[i] & CLIP_PASS_LIKELIHOOD)) continue;
                printLikelihoodLine(stderr, (int)i, realigned[i], sampleOf(r) == normalIndex ? 'N' : 'T',
                                    L.data() + i * H, H);
            }
    }
    int phaseSpan = 0;
    static Timer* timer = Timer::get("call_region");
    Timer::Stage stage(timer);
    // The trimmed interval is passed as the calling region, so sites outside it are not visited.
    call_region(trimmed, refHap, w.reads, realigned, w.regionAlleles, mask, L, w.events, w.given, status, phaseSpan);
}

void VIzozeruvere2::Engine::realign(const Haplotype& refHap, const std::vector<Haplotype*>& haps, size_t n,
                                    const std::vector<double>& L, int mask, std::vector<ReadClip>& clips) const
{
    realignToBestHaplotype(refHap, haps, n, L, mask, clips, RealignSettings::nearTie());
}

bool VIzozeruvere2::Engine::buildSite(Locus p, const std::vector<ReadClip>& clips,
                                      const std::vector<Allele>& regionAlleles, std::vector<VarEntry>& entries,
                                      const std::vector<VarEntry>& given, int mask, const std::vector<double>& L,
                                      const std::vector<const double*>& fragmentRows,
                                      const std::vector<std::pair<int32_t, int32_t>>& fragmentSpans,
                                      std::vector<uint32_t>& status)
{
    const size_t H = regionAlleles.size();
    // The site's REF is the longest REF among entries with a non-empty ALT. Shorter alleles are
    // extended to this length.
    siteRefLen = 0;
    siteRef = Allele();
    for (const VarEntry& x : entries)
        if (x.alt.length > 0 && x.ref.length > siteRefLen) {
            siteRefLen = x.ref.length;
            siteRef = x.ref;
        }
    siteAlleles.clear();
    forcedAllele.clear();
    // Slot 0 of siteCarriers lists the haplotypes of the reference, and slot a+1 lists those
    // carrying siteAlleles[a]. haplotypeBits marks each haplotype that has an entry here; the rest
    // fall to the reference at the end.
    siteCarriers.assign(1, std::vector<int>());
    haplotypeBits.assign(H, 0);
    // p must lie inside the engine's reference window, or this pointer leaves refBases.
    const char* refAt = refBases.data() + ((int64_t)p - refStart);
    for (VarEntry& x : entries) {
        const int32_t k = x.hapIndex;
        if (k >= 0 && (size_t)k < H) haplotypeBits[(size_t)k] = 1;
        // ext is the number of reference bases appended to reach siteRefLen. It is stored in
        // alt.isRef and trimmed off again in callSite.
        const int32_t ext = x.alt.length > 0 ? extendToSiteReference(x, siteRefLen, refAt, alleleBuf) : 0;
        size_t a = 0;
        while (a < siteAlleles.size() && !sameAllele(siteAlleles[a], x.alt)) ++a;
        // An ALT already seen only adds its haplotype as a carrier. The first entry's forced flag
        // stands.
        if (a < siteAlleles.size()) {
            siteCarriers[a + 1].push_back(k);
            continue;
        }
        Allele alt = x.alt;
        alt.isRef = ext;
        siteAlleles.push_back(alt);
        siteCarriers.push_back({k});
        int32_t forced = 0;
        // An entry is forced by a given entry with the same length change whose REF and ALT are
        // prefixes of the entry's own. Example: given A>AT forces the extended entry AC>ATC, since
        // both change length by one.
        for (const VarEntry& g : given)
            if (g.alt.length > 0 && g.ref.length - g.alt.length == x.ref.length - x.alt.length &&
                startsWith(x.alt, g.alt) && startsWith(x.ref, g.ref))
                forced = 1;
        forcedAllele.push_back(forced);
    }
    for (size_t k = 0; k < H; ++k)
        if (!haplotypeBits[k]) siteCarriers[0].push_back((int)k);
    // A site whose only allele is empty has nothing to call.
    if (siteAlleles.empty() || (siteAlleles.size() == 1 && siteAlleles[0].length == 0)) return false;
    if (mask & 0x100) {
        fprintf(stderr, "Events at loc %d\n", (int)p + 1);
        fprintf(stderr, "[%.*s*", siteRefLen, siteRef.bases);
        for (const Allele& a : siteAlleles)
            if (a.length > 0) fprintf(stderr, ", %.*s", a.length, a.bases);
        fprintf(stderr, "]\n");
        // The haplotypes carrying each allele (the reference first).
        for (size_t c = 0; c < siteCarriers.size(); ++c) {
            if (c > 0 && siteAlleles[c - 1].length == 0) continue;
            for (size_t k = 0; k < siteCarriers[c].size(); ++k)
                fprintf(stderr, k == 0 ? "%d" : " %d", siteCarriers[c][k]);
            fputc('\n', stderr);
        }
    }
    // E counts the reference plus each site allele. The site tables are N×E, row-major.
    const size_t E = siteAlleles.size() + 1;
    const double nan = std::nan("");
    bool any = false;
    siteLikelihoods.assign(clips.size() * E, 0.0);
    siteFragmentLikelihoods.clear();
    if (!independent_mates) siteFragmentLikelihoods.assign(clips.size() * E, 0.0);
    for (size_t i = 0; i < clips.size(); ++i) {
        // Only the two low status bits survive from earlier sites. All per-site bits are rebuilt
        // here.
        status[i] &= 0x03;
        const double* row = L.data() + i * H;
        double* out = siteLikelihoods.data() + i * E;
        const bool usable = H > 0 && !std::isnan(row[0]) && clipReachesSite(clips[i], p, siteRefLen);
        if (usable) status[i] |= CLIP_AT_SITE;
        // With independent mates, a clip is used only when its status is exactly 0x07 after the
        // reset. Otherwise being usable is enough.
        const bool take = independent_mates ? usable && status[i] == 0x07 : usable;
        if (take) {
            // Each allele's value for the clip comes from carrierMax over that allele's haplotype
            // list, applied to the clip's region row.
            for (size_t c = 0; c < E; ++c) out[c] = carrierMax(row, siteCarriers[c]);
            any = true;
        } else {
            // A NaN in the first column marks a clip unused at this site. Every later per-read
            // loop skips it.
            out[0] = nan;
        }
        if (!independent_mates) {
            double* f = siteFragmentLikelihoods.data() + i * E;
            const double* fr = fragmentRows[i];
            // A fragment row is used only when its widened span overlaps [p, p + siteRefLen).
            // Example: span (100, 250) with p = 249 and siteRefLen = 1 passes, since 100 < 250 and
            // 249 < 250.
            if (fr != nullptr && fragmentSpans[i].first < (int64_t)p + siteRefLen &&
                (int64_t)p < fragmentSpans[i].second)
                for (size_t c = 0; c < E; ++c) f[c] = carrierMax(fr, siteCarriers[c]);
            else
                f[0] = nan;
        }
    }
    if (mask & 0x100) {
        fprintf(stderr, "org read likelihoods per allele\n");
        // The trace shows fragment values when they exist, which is whenever mates are not
        // independent.
        const std::vector<double>& M = siteFragmentLikelihoods.empty() ? siteLikelihoods : siteFragmentLikelihoods;
        // Clips are numbered among those that passed the base filter.
        std::vector<int> number(clips.size(), -1);
        for (size_t i = 0, k = 0; i < clips.size(); ++i)
            if (status[i] & CLIP_PASS_BASE_FILTER) number[i] = (int)k++;
        int shown[2] = {0, 0};
        for (int pass = 0; pass < 2; ++pass)
            for (size_t i = 0; i < clips.size(); ++i) {
                const bool tumor = sampleOf(*clips[i].read) == tumorIndex;
                if (tumor != (pass == 0) || std::isnan(M[i * E])) continue;
                printLikelihoodLine(stderr, number[i], clips[i], pass == 0 ? 'T' : 'N', M.data() + i * E, E);
                ++shown[pass];
            }
        fprintf(stderr, "Tumor reads: %d, normal reads: %d\n", shown[0], shown[1]);
    }
    // callSite ignores this result and tests the site's alleles itself.
    return any;
}

// A later allele must beat the best by more than 1e-4 to become a read's.
SiteDownsampling VIzozeruvere2::Engine::siteDownsampling(const VIzozeruvere2Param& p, const std::string& tumorName,
                                                         const std::string& normalName)
{
    return SiteDownsampling(p.tumor_contamination_frac, p.normal_contamination_frac, p.contamination_downsample_mode,
                            tumorName, normalName, 1e-4);
}

namespace {

// A region's fragments: the two reads of a pair count once, their rows
// added.  rows[i] is the fragment's row for its first clip i (null for the
// others and for clips without likelihoods), spans[i] its reference span
// widened by 2; summed holds the added rows.
struct Fragments {
    std::vector<const double*> rows;
    std::vector<std::pair<int32_t, int32_t>> spans;
    // A std::list is used so the pointers stored in rows stay valid as more sums are added; a
    // vector could reallocate them away.
    std::list<std::vector<double>> summed;
};

void groupFragments(const std::vector<ReadClip>& clips, const std::vector<double>& L, size_t H, Fragments& out)
{
    const size_t N = clips.size();
    // Clips are grouped by read name in first-seen order. Clips without likelihoods are left out,
    // so their rows stay null.
    std::unordered_map<std::string, std::vector<size_t>> byName;
    std::vector<std::string> order;
    for (size_t i = 0; i < N; ++i) {
        if (std::isnan(L[i * H])) continue;
        auto it = byName.find(clips[i].read->name);
        if (it == byName.end()) {
            order.emplace_back(clips[i].read->name);
            byName[order.back()].push_back(i);
        } else {
            it->second.push_back(i);
        }
    }
    auto extent = [&](size_t i) {
        const ReadClip& c = clips[i];
        // The span covers the whole read, not just the clip. Example: sloc 100, soff 5, eloc 200,
        // len 150 and eoff 140 give (95, 210).
        return std::pair<int32_t, int32_t>((int32_t)c.sloc - c.soff, (int32_t)c.eloc + (c.read->len - c.eoff));
    };
    for (const std::string& name : order) {
        const std::vector<size_t>& v = byName[name];
        const size_t first = v[0];
        if (v.size() == 1) {
            out.rows[first] = L.data() + first * H;
            const auto e = extent(first);
            out.spans[first] = {e.first - 2, e.second + 2};
            continue;
        }
        // Of more than two clips, those up to the second primary one.
        std::vector<size_t> primary;
        // 0xd00 covers the SAM secondary, duplicate and supplementary flags. Primary clips have
        // none of them.
        for (size_t i : v)
            if ((clips[i].read->flag & 0xd00) == 0) primary.push_back(i);
        // Rows are summed in order up to last. Example: clips {3, 7, 9, 12} with primaries {3, 9}
        // sum 3, 7 and 9. With fewer than two primaries, every clip of the name is summed.
        size_t last = v.back();
        if (v.size() == 2)
            last = v[1];
        else if (primary.size() >= 2)
            last = primary[1];
        std::vector<double> row(H, 0.0);
        for (size_t i : v) {
            // Adding log10 rows multiplies the clips' likelihoods, giving one value per haplotype
            // for the fragment.
            for (size_t h = 0; h < H; ++h) row[h] += L[i * H + h];
            if (i == last) break;
        }
        out.summed.push_back(row);
        out.rows[first] = out.summed.back().data();
        std::pair<int32_t, int32_t> span;
        // The span is the union of the pair's two read extents, or one read's extent when no pair
        // is found. It is widened by 2 at each end.
        if (v.size() == 2 || primary.size() >= 2) {
            const size_t a = v.size() == 2 ? v[0] : primary[0], b = v.size() == 2 ? v[1] : primary[1];
            span = {std::min(extent(a).first, extent(b).first), std::max(extent(a).second, extent(b).second)};
        } else {
            span = extent(primary.empty() ? v[0] : primary[0]);
        }
        out.spans[first] = {span.first - 2, span.second + 2};
    }
}

// The rows of one sample's reads at a site, flat, E values each.
struct SampleRows {
    std::vector<double> values;
    size_t count = 0;
};

// One region's calling in VIzozeruvere2: per event position the site (the
// engine's site state) scored with the somatic likelihood model, its
// passing alleles in one pending record with its resource values and
// annotations; the region's records are phased and written with ECNT.
class VizoRegionCall : private RegionCallData {
public:
    typedef VIzozeruvere2::Engine Engine;

    VizoRegionCall(Engine& e, const RegionCallData& data);

    void callSite(Locus p, std::vector<SomaticVarEntry>& entries, const std::vector<SomaticVarEntry>& given);
    void writeRecords(int& phaseSpan);

private:
    void downsample();
    void traceLods(const std::vector<double>& tlod, const std::vector<double>& nlod,
                   const std::vector<double>& artifact) const;
    bool selectAlleles(const std::vector<double>& tlod, const std::vector<double>& nlod, std::vector<size_t>& kept);
    void addAlleleFractions(VCFRecord& rec, const SampleRows& rows, const std::string& sample,
                            const std::vector<size_t>& kept) const;
    void addPopulationFrequencies(VCFRecord& rec, Locus p, const std::vector<size_t>& kept);
    void annotateSite(VCFRecord& rec, Locus p);

    Engine& e;
    const size_t H;
    const bool paired;
    const std::string normalName;
    // This is a reference to the owner's name, so the owner must outlive the call. normalName is a
    // copy that falls back to "NORMAL".
    const std::string& tumorName;
    const SiteDownsampling downsampling;
    // Records are held until writeRecords, so ECNT can count them. The phaser is given this
    // vector's address.
    std::vector<VCFRecord> pending;
    std::unique_ptr<HaplotypeSplitPhaser> phaser;
    Fragments fragments;
    // Cache lookups reuse this buffer, clearing it before each fetch.
    std::vector<VCFCache::Event*> fetched;
};

VizoRegionCall::VizoRegionCall(Engine& e, const RegionCallData& data)
    : RegionCallData(data), e(e), H(regionAlleles.size()), paired(e.normalIndex != -1),
      normalName(e.owner->normal_sample.empty() ? "NORMAL" : e.owner->normal_sample), tumorName(e.owner->tumor_sample),
      downsampling(Engine::siteDownsampling(e, e.owner->tumor_sample, e.owner->normal_sample))
{
    if (trace) {
        int t = 0, o = 0;
        const uint32_t scored = CLIP_PASS_BASE_FILTER | CLIP_PASS_LIKELIHOOD;
        for (size_t i = 0; i < N; ++i)
            if ((status[i] & scored) == scored) ++(sampleOf(*clips[i].read) == e.tumorIndex ? t : o);
        fprintf(stderr, "Total tumor reads: %d, normal reads: %d\n", t, o);
    }
    if (e.phasing) phaser = makeRegionPhaser(regionAlleles, &pending, true);
    fragments.rows.assign(N, nullptr);
    fragments.spans.assign(N, {0, 0});
    // With independent mates, or no region alleles, rows stay null. buildSite then keeps no
    // fragment table at all, or marks each clip's fragment value NaN.
    if (!e.independent_mates && H > 0) groupFragments(clips, L, H, fragments);
}

void VizoRegionCall::downsample()
{
    // Downsampling reads the per-read siteLikelihoods, not the fragment values. annotateSite later
    // requires CLIP_PASS_DOWNSAMPLE on each read it passes on.
    downsampleSiteReads(clips, status, e.tumorIndex, e.normalIndex, downsampling, e.siteLikelihoods, e.siteRef,
                        e.siteRefLen, e.siteAlleles, trace ? stderr : nullptr);
}

void VizoRegionCall::callSite(Locus p, std::vector<SomaticVarEntry>& entries, const std::vector<SomaticVarEntry>& given)
{
    std::vector<Allele>& siteAlleles = e.siteAlleles;
    e.buildSite(p, clips, regionAlleles, entries, given, mask, L, fragments.rows, fragments.spans, status);
    // buildSite's result is not used, so the same empty-site test is repeated here.
    if (siteAlleles.empty() || (siteAlleles.size() == 1 && siteAlleles[0].length == 0)) return;
    downsample();
    const std::vector<double>& M = e.siteFragmentLikelihoods.empty() ? e.siteLikelihoods : e.siteFragmentLikelihoods;
    const size_t nAlt = siteAlleles.size(), E = nAlt + 1;
    SampleRows tumorRows, normalRows;
    for (size_t i = 0; i < N; ++i) {
        const double* row = M.data() + i * E;
        if (std::isnan(row[0])) continue;
        // Every clip not from the tumor sample goes to the normal rows.
        SampleRows& to = sampleOf(*clips[i].read) == e.tumorIndex ? tumorRows : normalRows;
        to.values.insert(to.values.end(), row, row + E);
        ++to.count;
    }
    std::vector<double> tlod, artifact, nlod(nAlt, 0.0);
    SomaticLikelihoodModel::alleleLog10Odds(tumorRows.count, E, tumorRows.values, tlod);
    // The same odds computed on the normal rows form the artifact score, written negated as NALOD.
    SomaticLikelihoodModel::alleleLog10Odds(normalRows.count, E, normalRows.values, artifact);
    if (paired) {
        // Against a heterozygous normal.
        double s0 = 0;
        std::vector<double> sj(nAlt, 0.0);
        for (size_t r = 0; r < normalRows.count; ++r) {
            const double* row = normalRows.values.data() + r * E;
            s0 += row[0];
            for (size_t j = 1; j < E; ++j) sj[j - 1] += log10HalfAndHalf(row[j], row[0]);
        }
        // Per allele, NLOD is the normal reads' summed reference value minus their summed
        // log10HalfAndHalf of alt and ref. For a tumor-only run it stays 0.
        for (size_t j = 0; j < nAlt; ++j) nlod[j] = s0 - sj[j];
    }
    if (trace) traceLods(tlod, nlod, artifact);
    std::vector<size_t> kept;
    if (!selectAlleles(tlod, nlod, kept)) return;
    // Trailing reference bases every kept allele shares.
    int32_t t = e.siteRefLen - 1;
    for (size_t j : kept) t = std::min(t, siteAlleles[j].isRef);
    const int32_t refLen = e.siteRefLen - t;
    for (size_t j : kept) {
        siteAlleles[j].length -= t;
        siteAlleles[j].isRef = 0;
    }
    pending.emplace_back();
    // This reference is valid only until the next emplace_back, which happens at a later site,
    // after this call ends.
    VCFRecord& rec = pending.back();
    startSiteRecord(rec, region.contig, p, e.refBases.data() + ((int64_t)p - e.refStart), refLen);
    for (size_t j : kept) rec.alt.push_back(Allele(siteAlleles[j].bases, siteAlleles[j].length));
    for (size_t j : kept) {
        // TLOD, NLOD and NALOD follow the order of kept, one value each per ALT.
        rec.addInfo("TLOD", "%.3g", tlod[j]);
        if (paired) {
            rec.addInfo("NLOD", "%.3g", nlod[j]);
            rec.addInfo("NALOD", "%.3g", -artifact[j]);
        }
    }
    std::string gt = "0";
    // The tumor GT lists every kept allele, for example 0/1/2 for two ALTs. The normal is always
    // written as 0/0, even without a normal sample.
    for (size_t k = 1; k <= kept.size(); ++k) gt += "/" + std::to_string(k);
    rec.addFormat(tumorName, "GT", "%s", gt.c_str());
    rec.addFormat(normalName, "GT", "%s", "0/0");
    addAlleleFractions(rec, tumorRows, tumorName, kept);
    if (paired) addAlleleFractions(rec, normalRows, normalName, kept);
    addPopulationFrequencies(rec, p, kept);
    annotateSite(rec, p);
    // The phaser sees dropped alleles with length 0, together with the carriers of every allele.
    if (phaser) phaser->add(siteAlleles, e.siteCarriers);
}

void VizoRegionCall::traceLods(const std::vector<double>& tlod, const std::vector<double>& nlod,
                               const std::vector<double>& artifact) const
{
    auto line = [&](const char* what, const std::vector<double>& v) {
        fprintf(stderr, "Calculated %s :", what);
        for (size_t j = 0; j < e.siteAlleles.size(); ++j)
            if (e.siteAlleles[j].length > 0) fprintf(stderr, "\t%.2f", v[j] * kLn10);
        fputc('\n', stderr);
    };
    line("tumor LOD", tlod);
    line("normal LOD", nlod);
    line("normal artifact LOD", artifact);
}

// The alleles that pass the tumor test (forced ones always) into kept, the
// others dropped (length 0); false, nothing to write, when none passes or
// a paired site has no somatic allele.
bool VizoRegionCall::selectAlleles(const std::vector<double>& tlod, const std::vector<double>& nlod,
                                   std::vector<size_t>& kept)
{
    std::vector<Allele>& siteAlleles = e.siteAlleles;
    const size_t nAlt = siteAlleles.size();
    bool somatic = false;
    for (size_t j = 0; j < nAlt; ++j) {
        if (siteAlleles[j].length == 0) continue;
        const bool forced = e.forcedAllele[j] == 1;
        const bool tumorPass = forced || tlod[j] >= e.min_tumor_lod;
        // Once one allele is somatic (or forced), every tumor-passing allele is kept, even one
        // that fails the normal test.
        if (paired && (forced || (nlod[j] >= (double)e.min_normal_lod && tlod[j] >= e.min_tumor_lod))) somatic = true;
        if (tumorPass) kept.push_back(j);
    }
    if ((paired && !somatic) || kept.empty()) return false;
    for (size_t j = 0; j < nAlt; ++j)
        if (std::find(kept.begin(), kept.end(), j) == kept.end()) siteAlleles[j].length = 0;
    return true;
}

// A sample's AF of each kept allele: the posterior allele fractions of its
// reads under a flat prior.
void VizoRegionCall::addAlleleFractions(VCFRecord& rec, const SampleRows& rows, const std::string& sample,
                                        const std::vector<size_t>& kept) const
{
    const size_t E = e.siteAlleles.size() + 1;
    std::vector<double> lin, post;
    for (size_t r = 0; r < rows.count; ++r) {
        const double* row = rows.values.data() + r * E;
        // Rows go back to linear likelihoods: the reference, then only the kept alleles. This
        // gives kept.size() + 1 columns per read.
        lin.push_back(std::pow(10.0, row[0]));
        for (size_t j : kept) lin.push_back(std::pow(10.0, row[1 + j]));
    }
    SomaticLikelihoodModel::getAlleleFractionsPosterior(rows.count, kept.size() + 1, lin,
                                                        std::vector<double>(kept.size() + 1, 1.0), post);
    double total = 0;
    for (double v : post) total += v;
    // The posterior is normalised and reported for ALTs only. Example: a posterior of {2, 6, 2}
    // gives AFs 0.6 and 0.2. When the total is 0, no AF is written.
    if (total > 0)
        for (size_t i = 1; i <= kept.size(); ++i) rec.addFormat(sample, "AF", "%.3g", post[i] / total);
}

// PON when a panel record starts at p; POPAF of each kept allele from the
// germline resource's AF of the same change, or the default.
void VizoRegionCall::addPopulationFrequencies(VCFRecord& rec, Locus p, const std::vector<size_t>& kept)
{
    for (const auto& pc : e.ponCaches) {
        fetched.clear();
        pc->fetch(p, p + 1, fetched);
        bool at = false;
        // The fetch can return records that only overlap p, so PON needs a record that starts
        // exactly at p. The first panel that has one ends the search.
        for (VCFCache::Event* ev : fetched) at |= ev->pos == (int32_t)p;
        if (at) {
            rec.setInfoFlag("PON", true);
            break;
        }
    }
    const std::vector<Allele>& siteAlleles = e.siteAlleles;
    // The default frequency depends on whether a normal sample is present.
    std::vector<double> af(siteAlleles.size(), paired ? e.default_af : e.default_af_tumor_only);
    if (e.germlineCache != nullptr) {
        fetched.clear();
        e.germlineCache->fetch(p, p + 1, fetched);
        // Comparison uses the record's REF after trimming, matched against the trimmed kept ALTs.
        const std::string siteRefText(rec.ref.bases, (size_t)rec.ref.length);
        for (VCFCache::Event* ev : fetched) {
            if (!(ev->pos <= (int32_t)p && (int32_t)p < ev->end)) continue;
            const char* rt = ev->ref();
            const std::string gr = alleleText(rt, strlen(rt));
            std::vector<std::string> alts, afs;
            for (const char* s = ev->alt();;) {
                const char* c = strchr(s, ',');
                const size_t n = c != nullptr ? (size_t)(c - s) : strlen(s);
                alts.push_back(alleleText(s, n));
                if (c == nullptr) break;
                s = c + 1;
            }
            germlineAlleleFractions(ev->info(), afs);
            // ALTs pair with AF items by index, and any ALT without an item is skipped. A later
            // matching resource record overwrites an earlier one.
            for (size_t i = 0; i < alts.size() && i < afs.size(); ++i)
                for (size_t j : kept)
                    if (germlineMatches(gr, alts[i], siteRefText,
                                        std::string(siteAlleles[j].bases, (size_t)siteAlleles[j].length)))
                        af[j] = germlineAF(afs[i], e.owner->germline_vcf, region.contig, int64_t(ev->pos) + 1);
        }
    }
    for (size_t j : kept) {
        // POPAF is -log10 of the frequency, for example 3 for 0.001. A frequency of 0 or below is
        // written as inf.
        if (af[j] <= 0)
            rec.addInfo("POPAF", "%s", "inf");
        else
            rec.addInfo("POPAF", "%.3g", -std::log10(af[j]));
    }
}

// The annotators see the reads at the site that downsampling kept; the
// others lose their likelihoods.
void VizoRegionCall::annotateSite(VCFRecord& rec, Locus p)
{
    const size_t E = e.siteAlleles.size() + 1;
    for (size_t i = 0; i < N; ++i) {
        // Only clips that are at the site and survived downsampling are marked CLIP_ANNOTATE.
        // Every other clip gets a NaN first column.
        if ((status[i] & (CLIP_AT_SITE | CLIP_PASS_DOWNSAMPLE)) == (CLIP_AT_SITE | CLIP_PASS_DOWNSAMPLE))
            status[i] |= CLIP_ANNOTATE;
        else
            e.siteLikelihoods[i * E] = std::nan("");
    }
    static Timer* timer = Timer::get("annotate");
    Timer::Stage stage(timer);
    SomaticAnnotationContext actx;
    std::vector<GenotypeLikelihoods> genotypes(2);
    actx.pos = p;
    actx.ref = &rec.ref;
    actx.alts = &e.siteAlleles;
    actx.likelihoods = &genotypes;
    actx.reads = &reads;
    actx.clips = &clips;
    // The annotators get the per-read siteLikelihoods (E values per clip), not the fragment
    // values.
    actx.readLikelihoods = e.siteLikelihoods.data();
    actx.refStart = e.refStart;
    actx.refEnd = e.refEnd;
    actx.refBases = &e.refBases;
    actx.samples = e.sampleNames;
    actx.sampleIds = e.sampleIds;
    actx.sampleIndex = e.sampleIndex;
    actx.variantType = getVariantType(rec.ref, rec.alt);
    actx.header = e.header;
    actx.algoContext = e.ctx;
    actx.tumorIndex = e.tumorIndex;
    actx.normalIndex = e.normalIndex;
    // Clip assignment runs after every field above is set.
    actx.assignClips();
    for (const std::unique_ptr<Annotator>& a : *e.annotators) a->annotate(rec, actx);
}

void VizoRegionCall::writeRecords(int& phaseSpan)
{
    // ECNT is the number of records in the region, the same for each of them.
    const size_t n = pending.size();
    if (n == 0) return;
    // Phasing must run before writing, since the phaser works on the pending records. phaseSpan
    // accumulates across calls.
    if (phaser) phaseSpan += phaseRegionSamples(*phaser, e.tumorIndex, e.normalIndex, tumorName, normalName);
    for (VCFRecord& rec : pending) {
        rec.addInfoInt("ECNT", (int32_t)n);
        e.writeRecord(rec);
    }
}

} // namespace

void VIzozeruvere2::Engine::call_region(const Interval& region, const Haplotype& refHap, const std::list<Read*>& reads,
                                        const std::vector<ReadClip>& clips, const std::vector<Allele>& regionAlleles,
                                        int mask, const std::vector<double>& L, VarMap& events, const VarMap& given,
                                        std::vector<uint32_t>& status, int& phaseSpan)
{
    // The allele buffer is cleared once per region, before the first site, not between sites.
    alleleBuf.clear();
    std::vector<int32_t> noMates;
    VizoRegionCall call(*this, RegionCallData(region, refHap, reads, clips, regionAlleles, mask, L, status, noMates));
    // Sites without given entries share this empty list.
    static const std::vector<VarEntry> noGiven;
    forEachRegionSite(events, region, refStart, refEnd, [&](Locus p, std::vector<VarEntry>& entries) {
        auto g = given.find(p);
        // Given entries are looked up at the same position as the site's events.
        call.callSite(p, entries, g != given.end() ? g->second : noGiven);
    });
    // Records are written only after every site of the region has been called.
    call.writeRecords(phaseSpan);
}
