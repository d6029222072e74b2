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

#include "algo/annotator.h"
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
#include "algo/somatic/vizozeruvere2.h"
#include "algo/somatic/vizozeruvere2_region_work.h"
#include "base/coop.h"
#include "base/log_math.h"
#include "base/timer.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

constexpr double kLn10 = 2.302585092994046;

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

bool startsWith(const Allele& whole, const Allele& part)
{
    return part.length <= whole.length && memcmp(whole.bases, part.bases, (size_t)part.length) == 0;
}

int sampleOf(const Read& r) { return r.readGroup != nullptr ? r.readGroup->sampleIdx : -1; }

// A germline (REF, ALT) pair against a site's (REF, ALT): equal, or the same
// change written with more trailing context.
bool germlineMatches(const std::string& gr, const std::string& ga, const std::string& sr, const std::string& sa)
{
    if (gr.size() == sr.size()) return gr == sr && ga == sa;
    const bool gShort = gr.size() < sr.size();
    const std::string &r1 = gShort ? gr : sr, &a1 = gShort ? ga : sa, &r2 = gShort ? sr : gr, &a2 = gShort ? sa : ga;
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
    const Read& r = *c.read;
    fprintf(f, "R%d\t%c\t%s\t%u\t%d\t%d\t", n, sampleOf(r) == normalIndex ? 'N' : 'T', r.name, c.sloc + 1, (int)r.mapq,
            (int)r.flag);
    const int32_t len = std::max(c.eoff - c.soff, 0);
    fwrite(r.bases() + c.soff, 1, (size_t)len, f);
    if (hasQuals(r)) {
        std::vector<char> buf((size_t)len + 1);
        const char* q = c.getQuals(buf.data());
        fputc('\t', f);
        for (int32_t i = 0; i < len; ++i) fputc(q[i] + 33, f);
    }
    fputc('\n', f);
}

void printHaplotypeLine(FILE* f, const Haplotype& h)
{
    fprintf(f, "%s\t%d\t%lu\t%s\t", h.isRef ? "REF" : "HAP", h.loc.start + 1, (unsigned long)h.len,
            h.cigar.toString().c_str());
    fwrite(h.bases, 1, h.len, f);
    fputc('\n', f);
}

// A clip's line of the likelihood dumps, then its values as natural logs.
void printLikelihoodLine(FILE* f, int n, const ReadClip& c, char sample, const double* row, size_t m)
{
    fprintf(f, "R%d %s\t%u\t%d\t%s\t%c\n", n, c.read->name, c.sloc + 1, c.eoff - c.soff,
            c.read->getCigarString().c_str(), sample);
    for (size_t j = 0; j < m; ++j) fprintf(f, "\t%.2f", row[j] * kLn10);
    fputc('\n', f);
}

std::string alleleText(const char* t, size_t n)
{
    if (n >= 3 && t[0] == '<' && t[n - 1] == '>') return std::string(findSpecialAllele(t, (int)n), 1);
    return std::string(t, n);
}

} // namespace

void VIzozeruvere2::Engine::buildVariants(const Haplotype& ref, const std::vector<Haplotype*>& haps, VarMap& events,
                                          std::vector<Allele>& regionAlleles) const
{
    std::vector<Event> evs;
    for (size_t k = 0; k < haps.size(); ++k) {
        const Haplotype& h = *haps[k];
        evs.clear();
        h.getEvents(ref, evs, max_mnp_distance);
        std::vector<Locus> insertions;
        for (const Event& e : evs)
            if (e.type == Event::INSERTION) insertions.push_back((Locus)e.loc.start);
        const Event* prev = nullptr;
        VarEntry* prevEntry = nullptr;
        auto close = [&]() {
            if (prev == nullptr) return;
            const int32_t r = prevEntry->ref.length, a = prevEntry->alt.length;
            int32_t j0;
            if (r > 1 && prev->type == Event::MISMATCH)
                j0 = r <= a ? 1 : a;
            else if (r > a)
                j0 = a;
            else
                return;
            const Locus s = (Locus)prev->loc.start;
            const Allele one(prevEntry->ref.bases, 1);
            for (int32_t j = j0; j < r; ++j) {
                if (j == r - 1 && std::find(insertions.begin(), insertions.end(), s + (Locus)j) != insertions.end())
                    continue;
                events[s + (Locus)j].push_back(VarEntry{(int32_t)k, one, Allele("", 0), 0});
            }
        };
        for (const Event& e : evs) {
            if (e.type != Event::MISMATCH && e.type != Event::INSERTION && e.type != Event::DELETION) continue;
            const int64_t off = (int64_t)e.loc.start - ref.loc.start;
            const int32_t rl = e.loc.stop - e.loc.start;
            if (off < 0 || off + rl > (int64_t)ref.len) continue;
            const Allele ra(ref.bases + off, rl), aa(e.hap->bases + e.hapPos, e.hapLen);
            if (!acgt(ra.bases, ra.length) || !acgt(aa.bases, aa.length)) continue;
            std::vector<VarEntry>& list = events[(Locus)e.loc.start];
            if (prev != nullptr && prev->loc.start == e.loc.start && prevEntry != nullptr) {
                prevEntry->ref.length = std::max(prevEntry->ref.length, ra.length);
                prevEntry->alt.length = std::max(prevEntry->alt.length, aa.length);
                prev = &e;
                continue;
            }
            close();
            list.push_back(VarEntry{(int32_t)k, ra, aa, e.type == Event::MISMATCH ? 0u : 0x80000000u});
            prevEntry = &list.back();
            prev = &e;
        }
        close();
        regionAlleles.push_back(Allele(h.bases, (int32_t)h.len, h.isRef ? 1 : 0));
    }
}

void VIzozeruvere2::Engine::pairhmm(const Interval& trimmed, const std::vector<Allele>& regionAlleles,
                                    const std::vector<ReadClip>& clips, int mask, std::vector<uint32_t>& status,
                                    std::vector<double>& L)
{
    const size_t N = clips.size(), H = regionAlleles.size();
    status.assign(N, 0);
    L.assign(N * H, 0.0);
    if (N == 0 || H == 0) return;
    markPairHmmReads(regionAlleles, clips, status, L);
    if (mask & 8) {
        fprintf(stderr, "c reads after filtering:\n");
        int shown = 0;
        for (size_t i = 0; i < N; ++i) {
            if (std::isnan(L[i * H])) {
                RV_INVARIANT(!(status[i] & CLIP_PASS_BASE_FILTER));
                continue;
            }
            printClipLine(stderr, shown++, clips[i], normalIndex);
        }
        fprintf(stderr, "+%s:%u-%u R%zuxH%zu\n", trimmed.contig, trimmed.start + 1, trimmed.end, (size_t)shown, H);
    }
    computeLikelihoodsInChunks(pairHmm, ctx->pool, phmm_chunk_size, trimmed, regionAlleles, clips, mask, L);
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
        for (const Haplotype* h : haplotypes) printHaplotypeLine(stderr, *h);
    }
    pairhmm(trimmed, w.regionAlleles, clips, mask, w.status, w.likelihoods);
    const size_t H = w.regionAlleles.size();
    w.realigned = std::make_unique<RealignedClips>(clips);
    {
        static Timer* timer = Timer::get("realign");
        Timer::Stage stage(timer);
        realign(*w.refHap, haplotypes, H, w.likelihoods, mask, w.realigned->clips);
    }
    markExplainedClips(clips, w.likelihoods, H, max_error_per_read, w.status);
}

void VIzozeruvere2::Engine::finishRegion(VIzozeruvere2RegionWork& w)
{
    if (w.haplotypes.size() < 2) return;
    // The sites read the region's reference through the engine.
    refBases = w.refBases;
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
    // The haplotype BAM, from the piece that holds the region's start (its
    // neighbours may compute the region too).
    if (hapBamWriter != nullptr && !realigned.empty() &&
        HapBAMWriter::writesRegion(region.start, ctx->piece.start, ctx->piece.end)) {
        const std::vector<const Haplotype*> haps(haplotypes.begin(), haplotypes.end());
        writeRegionHapBam(*hapBamWriter, region.start < 100 ? 0 : (int)(region.start - 100), haps, &refHap, clips,
                          realigned, L);
    }
    if (mask & 0x10) {
        if (!(mask & 8))
            for (const Haplotype* h : haplotypes) printHaplotypeLine(stderr, *h);
        // The tumor's clips first, then the others.
        for (bool tumor : {true, false})
            for (size_t i = 0; i < realigned.size(); ++i) {
                const Read& r = *realigned[i].read;
                if ((sampleOf(r) == tumorIndex) != tumor || !(status[i] & CLIP_PASS_LIKELIHOOD)) continue;
                printLikelihoodLine(stderr, (int)i, realigned[i], sampleOf(r) == normalIndex ? 'N' : 'T',
                                    L.data() + i * H, H);
            }
    }
    int phaseSpan = 0;
    static Timer* timer = Timer::get("call_region");
    Timer::Stage stage(timer);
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
    siteRefLen = 0;
    siteRef = Allele();
    for (const VarEntry& x : entries)
        if (x.alt.length > 0 && x.ref.length > siteRefLen) {
            siteRefLen = x.ref.length;
            siteRef = x.ref;
        }
    siteAlleles.clear();
    forcedAllele.clear();
    siteCarriers.assign(1, std::vector<int>());
    haplotypeBits.assign(H, 0);
    const char* refAt = refBases.data() + ((int64_t)p - refStart);
    for (VarEntry& x : entries) {
        const int32_t k = x.hapIndex;
        if (k >= 0 && (size_t)k < H) haplotypeBits[(size_t)k] = 1;
        int32_t ext = 0;
        if (x.alt.length > 0 && (x.ref.length < siteRefLen || x.flag != 0)) {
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
            siteCarriers[a + 1].push_back(k);
            continue;
        }
        Allele alt = x.alt;
        alt.isRef = ext;
        siteAlleles.push_back(alt);
        siteCarriers.push_back({k});
        int32_t forced = 0;
        for (const VarEntry& g : given)
            if (g.alt.length > 0 && g.ref.length - g.alt.length == x.ref.length - x.alt.length &&
                startsWith(x.alt, g.alt) && startsWith(x.ref, g.ref))
                forced = 1;
        forcedAllele.push_back(forced);
    }
    for (size_t k = 0; k < H; ++k)
        if (!haplotypeBits[k]) siteCarriers[0].push_back((int)k);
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
    const size_t E = siteAlleles.size() + 1;
    const double nan = std::nan("");
    auto carrierMax = [&](const double* row, size_t c) {
        double m = -INFINITY;
        for (int h : siteCarriers[c]) m = std::max(m, row[h]);
        return m;
    };
    auto overlaps = [&](const ReadClip& c) {
        const int64_t s = (int64_t)c.sloc - c.soff - 2, e = (int64_t)c.eloc + (c.read->len - c.eoff) + 2;
        return s < (int64_t)p + siteRefLen && (int64_t)p < e;
    };
    bool any = false;
    siteLikelihoods.assign(clips.size() * E, 0.0);
    siteFragmentLikelihoods.clear();
    if (!independent_mates) siteFragmentLikelihoods.assign(clips.size() * E, 0.0);
    for (size_t i = 0; i < clips.size(); ++i) {
        status[i] &= 0x03;
        const double* row = L.data() + i * H;
        double* out = siteLikelihoods.data() + i * E;
        const bool usable = H > 0 && !std::isnan(row[0]) && overlaps(clips[i]);
        if (usable) status[i] |= CLIP_AT_SITE;
        const bool take = independent_mates ? usable && status[i] == 0x07 : usable;
        if (take) {
            for (size_t c = 0; c < E; ++c) out[c] = carrierMax(row, c);
            any = true;
        } else {
            out[0] = nan;
        }
        if (!independent_mates) {
            double* f = siteFragmentLikelihoods.data() + i * E;
            const double* fr = fragmentRows[i];
            if (fr != nullptr && fragmentSpans[i].first < (int64_t)p + siteRefLen &&
                (int64_t)p < fragmentSpans[i].second)
                for (size_t c = 0; c < E; ++c) f[c] = carrierMax(fr, c);
            else
                f[0] = nan;
        }
    }
    if (mask & 0x100) {
        fprintf(stderr, "org read likelihoods per allele\n");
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
    return any;
}

void VIzozeruvere2::Engine::call_region(const Interval& region, const Haplotype& refHap, const std::list<Read*>& reads,
                                        const std::vector<ReadClip>& clips, const std::vector<Allele>& regionAlleles,
                                        int mask, const std::vector<double>& L, VarMap& events, const VarMap& given,
                                        std::vector<uint32_t>& status, int& phaseSpan)
{
    const size_t H = regionAlleles.size(), N = clips.size();
    alleleBuf.clear();
    if (mask & 0x100) {
        int t = 0, o = 0;
        for (size_t i = 0; i < N; ++i)
            if ((status[i] & (CLIP_PASS_BASE_FILTER | CLIP_PASS_LIKELIHOOD)) ==
                (CLIP_PASS_BASE_FILTER | CLIP_PASS_LIKELIHOOD))
                ++(sampleOf(*clips[i].read) == tumorIndex ? t : o);
        fprintf(stderr, "Total tumor reads: %d, normal reads: %d\n", t, o);
    }
    std::vector<VCFRecord> pending;
    std::unique_ptr<HaplotypeSplitPhaser> phaser;
    if (phasing) {
        int refIndex = -1;
        for (size_t k = 0; k < H && refIndex < 0; ++k)
            if (regionAlleles[k].isRef != 0) refIndex = (int)k;
        phaser.reset(new HaplotypeSplitPhaser((int)H, refIndex, &pending, true));
    }
    // Fragments: the two reads of a pair count once, their rows added.
    std::vector<const double*> fragmentRows(N, nullptr);
    std::vector<std::pair<int32_t, int32_t>> fragmentSpans(N, {0, 0});
    std::list<std::vector<double>> summed;
    if (!independent_mates && H > 0) {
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
            return std::pair<int32_t, int32_t>((int32_t)c.sloc - c.soff, (int32_t)c.eloc + (c.read->len - c.eoff));
        };
        for (const std::string& name : order) {
            const std::vector<size_t>& v = byName[name];
            const size_t first = v[0];
            if (v.size() == 1) {
                fragmentRows[first] = L.data() + first * H;
                const auto e = extent(first);
                fragmentSpans[first] = {e.first - 2, e.second + 2};
                continue;
            }
            std::vector<size_t> primary;
            for (size_t i : v)
                if ((clips[i].read->flag & 0xd00) == 0) primary.push_back(i);
            size_t last = v.back();
            if (v.size() == 2)
                last = v[1];
            else if (primary.size() >= 2)
                last = primary[1];
            std::vector<double> row(H, 0.0);
            for (size_t i : v) {
                for (size_t h = 0; h < H; ++h) row[h] += L[i * H + h];
                if (i == last) break;
            }
            summed.push_back(row);
            fragmentRows[first] = summed.back().data();
            std::pair<int32_t, int32_t> span;
            if (v.size() == 2 || primary.size() >= 2) {
                const size_t a = v.size() == 2 ? v[0] : primary[0], b = v.size() == 2 ? v[1] : primary[1];
                span = {std::min(extent(a).first, extent(b).first), std::max(extent(a).second, extent(b).second)};
            } else {
                span = extent(primary.empty() ? v[0] : primary[0]);
            }
            fragmentSpans[first] = {span.first - 2, span.second + 2};
        }
    }
    static const std::vector<VarEntry> noGiven;
    const bool paired = normalIndex != -1;
    const std::string normalName = owner->normal_sample.empty() ? "NORMAL" : owner->normal_sample;
    const std::string& tumorName = owner->tumor_sample;
    std::vector<VCFCache::Event*> fetched;
    for (auto& kv : events) {
        const Locus p = kv.first;
        if (p < region.start || p >= region.end) continue;
        if ((int64_t)p < refStart || (int64_t)p >= refEnd) continue;
        auto g = given.find(p);
        const std::vector<VarEntry>& givenHere = g != given.end() ? g->second : noGiven;
        buildSite(p, clips, regionAlleles, kv.second, givenHere, mask, L, fragmentRows, fragmentSpans, status);
        if (siteAlleles.empty() || (siteAlleles.size() == 1 && siteAlleles[0].length == 0)) continue;
        {
            // Contamination downsampling of each sample's informative reads.
            SiteAlleleList alleles;
            alleles.emplace_back(std::string(siteRef.bases, (size_t)siteRefLen), 0);
            for (size_t j = 0; j < siteAlleles.size(); ++j)
                alleles.emplace_back(std::string(siteAlleles[j].bases, (size_t)siteAlleles[j].length), (int)j + 1);
            std::stable_sort(alleles.begin() + 1, alleles.end());
            FILE* trace = (mask & 0x100) != 0 ? stderr : nullptr;
            const size_t E = siteAlleles.size() + 1;
            const uint32_t m7 = CLIP_PASS_BASE_FILTER | CLIP_PASS_LIKELIHOOD | CLIP_AT_SITE;
            for (bool tumor : {false, true}) {
                const double frac = tumor ? tumor_contamination_frac : normal_contamination_frac;
                if (frac > 0) {
                    contaminationDownsample(clips, status, m7, tumor, tumorIndex, frac, contamination_downsample_mode,
                                            siteLikelihoods, E, alleles, trace,
                                            tumor ? owner->tumor_sample : owner->normal_sample, 1e-4);
                    continue;
                }
                for (size_t i = 0; i < N; ++i)
                    if ((status[i] & m7) == m7 && (sampleOf(*clips[i].read) == tumorIndex) == tumor)
                        status[i] |= CLIP_PASS_DOWNSAMPLE;
            }
            if (trace != nullptr) {
                fprintf(trace, "read filtered by contamination downsample\n");
                for (size_t i = 0; i < N; ++i)
                    if ((status[i] & m7) == m7 && (status[i] & CLIP_PASS_DOWNSAMPLE) == 0)
                        fprintf(trace, "R%d %s\t%u\t%d\t%s\t%c\n", (int)i, clips[i].read->name, clips[i].sloc + 1,
                                clips[i].eoff - clips[i].soff, clips[i].read->getCigarString().c_str(),
                                sampleOf(*clips[i].read) == normalIndex ? 'N' : 'T');
            }
        }
        const std::vector<double>& M = siteFragmentLikelihoods.empty() ? siteLikelihoods : siteFragmentLikelihoods;
        const size_t nAlt = siteAlleles.size(), E = nAlt + 1;
        std::vector<double> tumorRows, normalRows;
        size_t nT = 0, nN = 0;
        for (size_t i = 0; i < N; ++i) {
            const double* row = M.data() + i * E;
            if (std::isnan(row[0])) continue;
            if (sampleOf(*clips[i].read) == tumorIndex) {
                tumorRows.insert(tumorRows.end(), row, row + E);
                ++nT;
            } else {
                normalRows.insert(normalRows.end(), row, row + E);
                ++nN;
            }
        }
        std::vector<double> tlod, artifact, nlod(nAlt, 0.0);
        SomaticLikelihoodModel::alleleLog10Odds(nT, E, tumorRows, tlod);
        SomaticLikelihoodModel::alleleLog10Odds(nN, E, normalRows, artifact);
        if (paired) {
            double s0 = 0;
            std::vector<double> sj(nAlt, 0.0);
            for (size_t r = 0; r < nN; ++r) {
                const double* row = normalRows.data() + r * E;
                s0 += row[0];
                for (size_t j = 1; j < E; ++j)
                    sj[j - 1] += approximateLog10SumLog10(row[j], row[0]) - 0.3010299956639812;
            }
            for (size_t j = 0; j < nAlt; ++j) nlod[j] = s0 - sj[j];
        }
        if (mask & 0x100) {
            auto line = [&](const char* what, const std::vector<double>& v) {
                fprintf(stderr, "Calculated %s :", what);
                for (size_t j = 0; j < nAlt; ++j)
                    if (siteAlleles[j].length > 0) fprintf(stderr, "\t%.2f", v[j] * kLn10);
                fputc('\n', stderr);
            };
            line("tumor LOD", tlod);
            line("normal LOD", nlod);
            line("normal artifact LOD", artifact);
        }
        bool somatic = false;
        std::vector<size_t> kept;
        for (size_t j = 0; j < nAlt; ++j) {
            if (siteAlleles[j].length == 0) continue;
            const bool forced = forcedAllele[j] == 1;
            const bool tumorPass = forced || tlod[j] >= min_tumor_lod;
            if (paired && (forced || (nlod[j] >= (double)min_normal_lod && tlod[j] >= min_tumor_lod))) somatic = true;
            if (tumorPass) kept.push_back(j);
        }
        if ((paired && !somatic) || kept.empty()) continue;
        for (size_t j = 0; j < nAlt; ++j)
            if (std::find(kept.begin(), kept.end(), j) == kept.end()) siteAlleles[j].length = 0;
        // Trailing reference bases every kept allele shares.
        int32_t t = siteRefLen - 1;
        for (size_t j : kept) t = std::min(t, siteAlleles[j].isRef);
        const int32_t refLen = siteRefLen - t;
        for (size_t j : kept) {
            siteAlleles[j].length -= t;
            siteAlleles[j].isRef = 0;
        }
        pending.emplace_back();
        VCFRecord& rec = pending.back();
        rec.clear();
        rec.chrom = region.contig;
        rec.pos = (int32_t)p;
        rec.end = (int32_t)p + refLen;
        rec.ref = Allele(refBases.data() + ((int64_t)p - refStart), refLen);
        for (size_t j : kept) rec.alt.push_back(Allele(siteAlleles[j].bases, siteAlleles[j].length));
        for (size_t j : kept) {
            rec.addInfo("TLOD", "%.3g", tlod[j]);
            if (paired) {
                rec.addInfo("NLOD", "%.3g", nlod[j]);
                rec.addInfo("NALOD", "%.3g", -artifact[j]);
            }
        }
        std::string gt = "0";
        for (size_t k = 1; k <= kept.size(); ++k) gt += "/" + std::to_string(k);
        rec.addFormat(tumorName, "GT", "%s", gt.c_str());
        rec.addFormat(normalName, "GT", "%s", "0/0");
        auto fractions = [&](const std::vector<double>& rows, size_t n, const std::string& sample) {
            std::vector<double> lin, post;
            for (size_t r = 0; r < n; ++r) {
                const double* row = rows.data() + r * E;
                lin.push_back(std::pow(10.0, row[0]));
                for (size_t j : kept) lin.push_back(std::pow(10.0, row[1 + j]));
            }
            SomaticLikelihoodModel::getAlleleFractionsPosterior(n, kept.size() + 1, lin,
                                                                std::vector<double>(kept.size() + 1, 1.0), post);
            double total = 0;
            for (double v : post) total += v;
            if (total > 0)
                for (size_t i = 1; i <= kept.size(); ++i) rec.addFormat(sample, "AF", "%.3g", post[i] / total);
        };
        fractions(tumorRows, nT, tumorName);
        if (paired) fractions(normalRows, nN, normalName);
        for (VCFCache* pc : ponCaches) {
            fetched.clear();
            pc->fetch(p, p + 1, fetched);
            bool at = false;
            for (VCFCache::Event* e : fetched) at |= e->pos == (int32_t)p;
            if (at) {
                rec.setInfoFlag("PON", true);
                break;
            }
        }
        std::vector<double> af(nAlt, paired ? default_af : default_af_tumor_only);
        if (germlineCache != nullptr) {
            fetched.clear();
            germlineCache->fetch(p, p + 1, fetched);
            const std::string siteRefText(rec.ref.bases, (size_t)rec.ref.length);
            for (VCFCache::Event* e : fetched) {
                if (!(e->pos <= (int32_t)p && (int32_t)p < e->end)) continue;
                const char* rt = e->ref();
                const std::string gr = alleleText(rt, strlen(rt));
                std::vector<std::string> alts, afs;
                for (const char* s = e->alt();;) {
                    const char* c = strchr(s, ',');
                    const size_t n = c != nullptr ? (size_t)(c - s) : strlen(s);
                    alts.push_back(alleleText(s, n));
                    if (c == nullptr) break;
                    s = c + 1;
                }
                for (const char* s = e->info(); s != nullptr && *s != 0;) {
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
                    s = strchr(s, ';');
                    if (s != nullptr) ++s;
                }
                for (size_t i = 0; i < alts.size() && i < afs.size(); ++i)
                    for (size_t j : kept)
                        if (germlineMatches(gr, alts[i], siteRefText,
                                            std::string(siteAlleles[j].bases, (size_t)siteAlleles[j].length)))
                            af[j] = germlineAF(afs[i], owner->germline_vcf, region.contig, int64_t(e->pos) + 1);
            }
        }
        for (size_t j : kept) {
            if (af[j] <= 0)
                rec.addInfo("POPAF", "%s", "inf");
            else
                rec.addInfo("POPAF", "%.3g", -std::log10(af[j]));
        }
        for (size_t i = 0; i < N; ++i) {
            if ((status[i] & (CLIP_AT_SITE | CLIP_PASS_DOWNSAMPLE)) == (CLIP_AT_SITE | CLIP_PASS_DOWNSAMPLE))
                status[i] |= CLIP_ANNOTATE;
            else
                siteLikelihoods[i * E] = std::nan("");
        }
        {
            static Timer* timer = Timer::get("annotate");
            Timer::Stage stage(timer);
            SomaticAnnotationContext actx;
            std::vector<GenotypeLikelihoods> genotypes(2);
            actx.pos = p;
            actx.ref = &rec.ref;
            actx.alts = &siteAlleles;
            actx.likelihoods = &genotypes;
            actx.reads = &reads;
            actx.clips = &clips;
            actx.readLikelihoods = siteLikelihoods.data();
            actx.refStart = refStart;
            actx.refEnd = refEnd;
            actx.refBases = &refBases;
            actx.samples = sampleNames;
            actx.sampleIds = sampleIds;
            actx.sampleIndex = sampleIndex;
            actx.variantType = getVariantType(rec.ref, rec.alt);
            actx.header = header;
            actx.algoContext = ctx;
            actx.tumorIndex = tumorIndex;
            actx.normalIndex = normalIndex;
            actx.assignClips();
            for (const Annotator* a : *annotators) a->annotate(rec, actx);
        }
        (void)refHap;
        if (phaser) phaser->add(siteAlleles, siteCarriers);
    }
    const size_t n = pending.size();
    if (n == 0) return;
    if (phaser) {
        if (tumorIndex != -1) phaser->phase(tumorName.c_str());
        if (normalIndex != -1) phaser->phase(normalName.c_str());
        phaseSpan += 0;
    }
    for (VCFRecord& rec : pending) {
        rec.addInfoInt("ECNT", (int32_t)n);
        writeRecord(rec);
    }
}
