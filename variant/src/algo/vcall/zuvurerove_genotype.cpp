// Zuvurerove region genotyping: the reads of an assembled region scored
// against its candidate haplotypes with the pair-HMM, realigned to their
// best haplotype, the haplotype events collected per position into
// alleles, genotyped per sample, quality-checked and annotated by the
// caller base, phased, and written with the region's reference confidence
// in gVCF mode; plus the haplotype BAM output of the region.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "algo/annotator/phaser.h"
#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/invariant.h"
#include "algo/assembler/realigned_read.h"
#include "algo/assembler/smith_waterman.h"
#include "algo/hapcall/hap_bam_writer.h"
#include "algo/hapcall/hap_read.h"
#include "algo/hapcall/pair_hmm.h"
#include "algo/vcall/zuvurerove.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/log_math.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

// Row markers of the likelihood matrix (in a row's first element).
const double kExcluded = -std::numeric_limits<double>::quiet_NaN(); // left out before scoring
const double kRejected = std::numeric_limits<double>::quiet_NaN();  // rejected by the pair-HMM

// Alternate aux of a breakend event: the clipped bases at the start or at
// the end of the haplotype.
constexpr int32_t kClipAtStart = 2;
constexpr int32_t kClipAtEnd = 3;

bool isBreakend(const Allele& a) { return a.length >= 1 && (a.bases[0] == '.' || a.bases[a.length - 1] == '.'); }

bool isExcluded(double v) { return std::isnan(v) && std::signbit(v); }
bool isRejected(double v) { return std::isnan(v) && !std::signbit(v); }

bool plainBases(const char* s, int n)
{
    for (int i = 0; i < n; ++i)
        if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T') return false;
    return true;
}

std::string cigarText(const Cigar& c)
{
    std::string s;
    for (uint32_t e : c) s += std::to_string(Cigar::getLength(e)) + Cigar::kLetters[Cigar::getOp(e)];
    return s;
}

// Runs fn(begin, end) over [0, n) in chunks of `chunk` on the pool, letting
// the calling thread help; every chunk finishes before the first stored
// exception is rethrown.
template <typename Fn>
size_t runChunked(thread_coop* pool, size_t n, size_t chunk, Fn fn)
{
    std::vector<std::future<void>> futures;
    for (size_t k = 0; k < n; k += chunk) {
        const size_t e = std::min(k + chunk, n);
        futures.push_back(pool->async([fn, k, e] { fn(k, e); }));
    }
    for (std::future<void>& f : futures) {
        pool->run(0);
        f.wait();
    }
    for (std::future<void>& f : futures) f.get();
    return futures.size();
}

} // namespace

// ---------------------------------------------------------------------------

void Zuvurerove::Engine::writeRecord(const VCFRecord& rec)
{
    if (!holdRecords) {
        VariantCallAlgo::Engine::writeRecord(rec);
        return;
    }
    const Allele A = rec.alt.empty() ? EMPTY_ALLELE : rec.alt[0];
    const bool ref = A == NON_REF_ALLELE;
    if (heldRecords.empty() && ref) {
        VariantCallAlgo::Engine::writeRecord(rec);
        return;
    }
    heldRecords.push_back(rec);
    if (ref) {
        VCFRecord& h = heldRecords.back();
        const int64_t o = (int64_t)h.pos - refStart;
        // Held reference records lie inside the region's bases; one that
        // does not keeps its own REF.
        if (o >= 0 && o < (int64_t)refBases.size()) h.ref = Allele(refBases.data() + o, 1);
    }
}

void Zuvurerove::Engine::writeHapBam(const Interval& region, const std::vector<const Haplotype*>& haps,
                                     const Haplotype* refHap, const std::vector<ReadClip>& clips,
                                     const std::vector<ReadClip>& realigned, const std::vector<double>& L)
{
    const int64_t e = region_extension;
    const int64_t flushAt = e > 0 ? std::max<int64_t>(0, (int64_t)region.start - e) : (int64_t)region.start - e;
    writeRegionHapBam(*hapBamWriter, (int)std::min<int64_t>(flushAt, INT_MAX), haps, refHap, clips, realigned, L);
}

// Region genotyping of one assembled region, step by step: the haplotype
// events, the read clips, the reads' likelihoods and realignment, metrics,
// the haplotype BAM and the debug dumps, then the sites in position order,
// the phased records and, in gVCF mode, the region's reference confidence.
class Zuvurerove::Engine::RegionCall {
public:
    RegionCall(Engine& e, const Interval& region, const Interval& trimmedRegion, const Interval& trimmedExtendedRegion,
               std::vector<Haplotype*>& haplotypes, std::vector<ReadClip>& clipsInOut, std::list<Read*>& reads,
               VarMap& varMap);
    RegionCall(const RegionCall&) = delete;
    RegionCall& operator=(const RegionCall&) = delete;
    ~RegionCall();

    void buildVariants();
    void clipReads();
    // False when no read is scored (the region's reference confidence is
    // written then).
    bool scoreReads();
    void realignReads();
    void countMetrics();
    void writeHapBam();
    void dumpRegion() const;
    void callSites();
    void finish();

private:
    void collectEvents(size_t i, std::vector<Event>& events);
    Interval widen(Locus s, Locus e) const;
    void flankConfidence(Locus from, Locus to);
    void regionConfidence(bool atSite);
    void writeConfidence(Locus from, Locus to);
    void noScoredReads();
    void callSite(Locus p, std::vector<VarMapEntry>& entries);
    void siteAllelesAt(Locus p, std::vector<VarMapEntry>& entries, int32_t R);
    void readAlleleLikelihoods(Locus p, int32_t R);
    void pruneAlleles();
    void genotypeLikelihoods();
    void emitSite(Locus p, int32_t R, int res, double qual, bool own);
    void addBreakendHaplotypes(int32_t x);

    Engine& e;
    const Interval& region;
    const Interval& trimmedRegion;
    const Interval& trimmedExtendedRegion;
    std::vector<ReadClip>& clipsInOut;
    std::list<Read*>& reads;
    VarMap& varMap;
    const bool gvcf, givenMode;
    const std::vector<const Haplotype*> haplotypes;
    const size_t H;
    // The region's own bases must all be held (a failed fetch leaves none).
    const bool haveBases;
    const Haplotype* refHap = nullptr;
    std::vector<Allele> hapAlleles;
    std::vector<ReadClip> clips, realigned;
    RegionScores* pre = nullptr; // the pool's scores of this region, when they are its own
    size_t N = 0;
    std::vector<double> L;
    int lev = 0;
    bool refConfDone = false;

    // Calling.
    HaplotypeSplitPhaser* phaser = nullptr;
    std::vector<bool> standIns;      // per held record: a neighbouring piece's site, not to be written
    std::list<std::string> altTexts; // rebuilt alternate texts (stable until the held records are written)
    std::vector<std::vector<int>> hapLists;
    std::vector<bool> usedHaps;
    std::vector<double> A; // reads x C site-allele likelihoods
    size_t C = 0;
    std::vector<double> scores;
    std::vector<int> clipSample;
    bool allSnp = true;
    Locus cursor;
};

Zuvurerove::Engine::RegionCall::RegionCall(Engine& e, const Interval& region, const Interval& trimmedRegion,
                                           const Interval& trimmedExtendedRegion, std::vector<Haplotype*>& haplotypesIn,
                                           std::vector<ReadClip>& clipsInOut, std::list<Read*>& reads, VarMap& varMap)
    : e(e), region(region), trimmedRegion(trimmedRegion), trimmedExtendedRegion(trimmedExtendedRegion),
      clipsInOut(clipsInOut), reads(reads), varMap(varMap), gvcf(e.emitMode == EMIT_GVCF),
      givenMode(e.given != nullptr), haplotypes(haplotypesIn.begin(), haplotypesIn.end()), H(haplotypes.size()),
      haveBases(e.refStart <= (int)region.start && (int)region.end <= e.refEnd), cursor(region.start)
{}

Zuvurerove::Engine::RegionCall::~RegionCall()
{
    delete phaser;
    e.holdRecords = false;
    e.heldRecords.clear();
    for (size_t i = 0; i < realigned.size(); ++i)
        if (realigned[i].read != clips[i].read) delete realigned[i].read;
}

// Step 1: the haplotype events into the variant map, one allele per
// haplotype.
void Zuvurerove::Engine::RegionCall::buildVariants()
{
    static Timer* timer = Timer::get("build_variants");
    Timer::Stage stage(timer);
    for (const Haplotype* h : haplotypes)
        if (h->isRef) {
            refHap = h;
            break;
        }
    RV_INVARIANT(refHap != nullptr);
    std::vector<Event> events;
    for (size_t i = 0; i < H; ++i) {
        collectEvents(i, events);
        const Haplotype& h = *haplotypes[i];
        Allele a(h.bases, (int32_t)(h.len != 0 ? h.len : strlen(h.bases)), h.isRef ? 1 : 0);
        if (a.length >= 3 && a.bases[0] == '<' && a.bases[a.length - 1] == '>')
            a = Allele(findSpecialAllele(a.bases, a.length), 1, a.isRef);
        hapAlleles.push_back(a);
    }
}

// The events of haplotype i that the caller's variant types take; two of
// one start merge into the longer one, a breakend never merges.
void Zuvurerove::Engine::RegionCall::collectEvents(size_t i, std::vector<Event>& events)
{
    const Haplotype& h = *haplotypes[i];
    const bool focus = e.focus;
    events.clear();
    if (!h.isRef) h.getEvents(*refHap, events, 0);
    int32_t lastStart = INT32_MIN;
    for (const Event& ev : events) {
        const bool clip = ev.type == Event::SOFTCLIP;
        if (clip) {
            if (!focus || (e.varType & 8) == 0) continue;
        } else if (focus) {
            if (ev.type == Event::MISMATCH ? (e.varType & 1) == 0 : (e.varType & 2) == 0) continue;
        }
        const Locus start = (Locus)ev.loc.start;
        if (givenMode && varMap.find(start) == varMap.end()) continue;
        const char* rb = refHap->bases + (ev.loc.start - refHap->loc.start);
        const int rl = ev.loc.stop - ev.loc.start;
        const char* hb = h.bases + ev.hapPos;
        if (!plainBases(rb, rl) || !plainBases(hb, ev.hapLen)) continue;
        std::vector<VarMapEntry>& at = varMap[start];
        if (clip) {
            VarMapEntry v;
            v.hapIndex = (int32_t)i;
            v.ref = Allele(rb, rl, 0);
            v.alt = Allele(hb, ev.hapLen, ev.hapPos == 0 ? kClipAtStart : kClipAtEnd);
            at.push_back(v);
            lastStart = INT32_MIN;
            continue;
        }
        if (lastStart == ev.loc.start && !at.empty()) {
            VarMapEntry& last = at.back();
            last.ref.length = std::max(last.ref.length, rl);
            last.alt.length = std::max(last.alt.length, ev.hapLen);
        } else {
            VarMapEntry v;
            v.hapIndex = (int32_t)i;
            v.ref = Allele(rb, rl, 0);
            v.alt = Allele(hb, ev.hapLen, ev.type != Event::MISMATCH ? INT32_MIN : 0);
            at.push_back(v);
        }
        lastStart = ev.loc.start;
    }
}

// Step 2: the read clips of the trimmed extended region.
void Zuvurerove::Engine::RegionCall::clipReads()
{
    static Timer* timer = Timer::get("clip_region");
    Timer::Stage stage(timer);
    makeReadClips(trimmedExtendedRegion.start, trimmedExtendedRegion.end, (uint8_t)e.min_base_qual, reads, clips,
                  (int)e.trim_flags);
    if (e.focus && e.trim_str_errors >= 2)
        clipStrErrors(clips, 5, e.min_base_qual, e.refBases, (Locus)e.refStart, &varMap);
    linkMateClips(clips, 20, 0, 255);
}

// [s - region_extension, e + region_extension] kept on the contig.
Interval Zuvurerove::Engine::RegionCall::widen(Locus s, Locus t) const
{
    const int64_t x = e.region_extension;
    const int64_t C = e.ctx->contig != nullptr ? (int64_t)e.ctx->contig->length : (int64_t)UINT32_MAX;
    const int64_t a = std::min<int64_t>(std::max<int64_t>((int64_t)s - x, 0), C);
    const int64_t b = std::min<int64_t>(std::max<int64_t>((int64_t)t + x, 0), C);
    return Interval{region.contig, (Locus)a, (Locus)std::max(a, b)};
}

void Zuvurerove::Engine::RegionCall::flankConfidence(Locus from, Locus to)
{
    if (from >= to) return;
    const Interval w = widen(from, to);
    std::vector<ReadClip> flank;
    makeReadClips(w.start, w.end, (uint8_t)e.min_base_qual, reads, flank, (int)e.trim_flags);
    linkMateClips(flank, 20, 0, 255);
    e.calcRefConfidence(from, to, region.start, std::min(w.end, (Locus)e.refEnd), flank);
}

// Reference confidence of the region (gVCF; at most once per call): at a
// site the flanks get their own clips and the trimmed region the scored
// ones; without a site the whole region the caller's clips.
void Zuvurerove::Engine::RegionCall::regionConfidence(bool atSite)
{
    if (refConfDone) return;
    refConfDone = true;
    static Timer* timer = Timer::get("calc_inactive");
    Timer::Stage stage(timer);
    e.resizeSiteBuffers(region.end > region.start ? (int)(region.end - region.start) : 0);
    if (atSite) {
        const Locus ts = std::clamp(trimmedRegion.start, region.start, region.end);
        const Locus te = std::clamp(trimmedRegion.end, ts, region.end);
        flankConfidence(region.start, ts);
        if (ts < te)
            e.calcRefConfidence(ts, te, region.start, std::min(trimmedExtendedRegion.end, (Locus)e.refEnd), clips);
        flankConfidence(te, region.end);
    } else {
        e.calcRefConfidence(region.start, region.end, region.start,
                            std::min(widen(region.start, region.end).end, (Locus)e.refEnd), clipsInOut);
    }
}

void Zuvurerove::Engine::RegionCall::writeConfidence(Locus from, Locus to)
{
    if (from < to) e.writeRefConfidence(from, to, region.start, e.refBases.data(), (Locus)e.refStart);
}

void Zuvurerove::Engine::RegionCall::noScoredReads()
{
    if (!gvcf || !haveBases) return;
    regionConfidence(false);
    writeConfidence(region.start, region.end);
}

// Step 3: read-haplotype likelihoods, in chunks on the pool.
bool Zuvurerove::Engine::RegionCall::scoreReads()
{
    N = clips.size();
    if (N == 0 || H == 0) {
        noScoredReads();
        return false;
    }
    L.assign(N * H, 0.0);
    size_t scored = 0;
    for (size_t i = 0; i < N; ++i) {
        const ReadClip& c = clips[i];
        if (c.eoff - c.soff < 10 || c.read->mapq < e.min_map_qual || (c.read->selectKey() & e.genotype_read_mask) != 0)
            L[i * H] = kExcluded;
        else
            ++scored;
    }
    if (scored == 0) {
        noScoredReads();
        return false;
    }
    lev = regionDebugLevel(trimmedRegion.contig, trimmedRegion.start, trimmedRegion.end);
    const int phmmDebug = (lev & 8) ? -1 : 0;
    if (lev & 8)
        fprintf(stderr, "+%s:%u-%u R%zuxH%zu\n", trimmedRegion.contig, trimmedRegion.start, trimmedRegion.end, N, H);
    thread_coop* pool = e.ctx->pool;
    // The pool's scores of these very clips and haplotypes stand in for
    // steps 3 and 4.
    pre = e.prescored != nullptr && e.prescored->matches(clips, hapAlleles) ? e.prescored : nullptr;
    if (pre != nullptr) return true;
    auto score = [&](size_t b, size_t t) {
        static Timer* timer = Timer::get("pairhmm");
        Timer::Stage stage(timer);
        e.hmm->computeLikelihoods(clips, hapAlleles, L.data(), (unsigned)b, (unsigned)t, phmmDebug);
    };
    if (pool != nullptr && e.phmm_chunk_size >= 1 && (size_t)e.phmm_chunk_size < N * H) {
        const size_t n = ((size_t)e.phmm_chunk_size + H - 1) / H;
        const size_t chunks = runChunked(pool, N, n, score);
        if (lev & 8)
            fprintf(stderr, "CHUNK %s:%u-%u R%zuxH%zu split into %zu chunks\n", trimmedRegion.contig,
                    trimmedRegion.start, trimmedRegion.end, N, H, chunks);
    } else {
        score(0, N);
    }
    return true;
}

// Step 4: realignment of the scored reads to their best haplotype.
void Zuvurerove::Engine::RegionCall::realignReads()
{
    realigned = clips;
    if (pre != nullptr) {
        pre->take(clips, L, realigned);
        return;
    }
    auto realign = [&](size_t b, size_t t) {
        realignReadChunk(haplotypes, L, refHap, realigned, (unsigned)b, (unsigned)t, lev);
    };
    if (e.ctx->pool != nullptr && N > 200)
        runChunked(e.ctx->pool, N, 200, realign);
    else
        realign(0, N);
}

// Step 5: metrics.
void Zuvurerove::Engine::RegionCall::countMetrics()
{
    if (!e.output_assemble_metric) return;
    size_t processed = 0, rejected = 0;
    for (size_t i = 0; i < N; ++i) {
        const double v = L[i * H];
        if (!isExcluded(v)) ++processed;
        if (isRejected(v)) ++rejected;
    }
    if (processed > 0) ++e.metrics.hist_poor_read_ratio[rejected * 100 / processed];
    ++e.metrics.hist_hcnt[std::min<size_t>(H, 128)];
}

// Step 6: the haplotype BAM, from the piece that holds the region's start
// (its neighbours may compute the region too).
void Zuvurerove::Engine::RegionCall::writeHapBam()
{
    if (e.hapBamWriter != nullptr && HapBAMWriter::writesRegion(region.start, e.ctx->piece.start, e.ctx->piece.end))
        e.writeHapBam(region, haplotypes, refHap, clips, realigned, L);
}

// Step 7: debug dumps.
void Zuvurerove::Engine::RegionCall::dumpRegion() const
{
    if ((lev & 16) == 0) return;
    std::lock_guard<std::mutex> lock(Zuvurerove::debugMutex);
    for (const Haplotype* h : haplotypes) {
        fprintf(stderr, "%s\t%d\t%zu\t%s\t", h->isRef ? "REF" : "HAP", h->loc.start + 1, h->len,
                cigarText(h->cigar).c_str());
        fwrite(h->bases, 1, h->len, stderr);
        fputc('\n', stderr);
    }
    for (size_t i = 0; i < N; ++i) {
        if (std::isnan(L[i * H])) continue;
        const ReadClip& c = realigned[i];
        fprintf(stderr, "%s\t%u\t%d\t%s", c.read->name, c.sloc + 1, c.eoff - c.soff, c.read->getCigarString().c_str());
        for (size_t h = 0; h < H; ++h) fprintf(stderr, "\t%f", L[i * H + h]);
        fputc('\n', stderr);
    }
}

// Step 8: calling, position by position.
void Zuvurerove::Engine::RegionCall::callSites()
{
    int refIndex = -1;
    for (size_t i = 0; i < H; ++i)
        if (hapAlleles[i].isRef != 0) {
            refIndex = (int)i;
            break;
        }
    if (e.phasing != 0) {
        // PS has no header line in this caller's output: PID and PGT carry
        // the phasing.
        phaser = new HaplotypeSplitPhaser((int)H, refIndex, &e.heldRecords, false);
        e.holdRecords = true;
    }
    usedHaps.assign(H, false);
    clipSample.resize(N);
    for (size_t i = 0; i < N; ++i) clipSample[i] = e.outputSample(*realigned[i].read);
    for (auto it = varMap.lower_bound(trimmedRegion.start); it != varMap.end() && it->first < trimmedRegion.end; ++it)
        callSite(it->first, it->second);
}

void Zuvurerove::Engine::RegionCall::callSite(Locus p, std::vector<VarMapEntry>& entries)
{
    // a. The reference allele.
    int32_t R = 0;
    for (const VarMapEntry& v : entries)
        if (!givenMode || v.hapIndex < 0) R = std::max(R, v.ref.length);
    if ((int64_t)p < e.refStart || (int64_t)p + R > e.refEnd) return;
    const Allele refAllele(e.refBases.data() + ((int64_t)p - e.refStart), R);
    // b to e.
    siteAllelesAt(p, entries, R);
    readAlleleLikelihoods(p, R);
    const size_t n = e.siteAlleles.size();
    pruneAlleles();
    genotypeLikelihoods();
    const bool own = p >= e.ctx->piece.start && p < e.ctx->piece.end;
    // i. No alternate allele at the position.
    if (n == 0 && !gvcf) {
        if (e.emitMode == EMIT_ALL && own) {
            const Allele one(refAllele.bases, 1);
            e.siteAlleles.clear();
            e.annotate(p, one, e.siteAlleles, e.sampleSlots, nullptr, NAN, nullptr, nullptr);
        }
        return;
    }
    if (e.siteAlleles.empty() || (gvcf && e.siteAlleles.size() == 1)) return;
    // j. The site's quality and record.
    double qual = NAN;
    const int res = e.calcQual(refAllele, e.siteAlleles, e.sampleSlots, &qual, e.emitMode, e.callConf, e.emitConf,
                               e.genotypeModel == GENOTYPE_MULTINOMIAL, allSnp);
    if (res == 0 && !givenMode) return;
    if (gvcf && haveBases) {
        if (cursor == region.start) regionConfidence(true);
        if (cursor < p) writeConfidence(cursor, p);
    }
    emitSite(p, R, res, qual, own);
}

// b to e: the site's alternate alleles (texts rebuilt to the reference
// span R) and the haplotypes carrying each, the reference's first;
// <NON_REF> last in gVCF mode.
void Zuvurerove::Engine::RegionCall::siteAllelesAt(Locus p, std::vector<VarMapEntry>& entries, int32_t R)
{
    std::vector<Allele>& siteAlleles = e.siteAlleles;
    const char* refAt = e.refBases.data() + ((int64_t)p - e.refStart);
    siteAlleles.clear();
    hapLists.assign(1, std::vector<int>());
    allSnp = true;
    for (VarMapEntry& v : entries) {
        if (v.alt.length <= 0) continue;
        if (v.hapIndex >= 0) {
            usedHaps[(size_t)v.hapIndex] = true;
            if (givenMode && v.ref.length > R) continue;
        } else {
            v.ref.bases = refAt;
        }
        const bool isSnp = v.ref.length == 1 && v.alt.length == 1;
        Allele alt = v.alt;
        if (v.ref.length < R || alt.isRef != 0) {
            std::string t;
            if (alt.isRef == kClipAtStart) {
                t.push_back('.');
                t.append(alt.bases, (size_t)std::max(alt.length - 1, 0));
                t.push_back(v.ref.bases[0]);
            } else if (alt.isRef == kClipAtEnd) {
                t.push_back(v.ref.bases[0]);
                t.append(alt.bases + 1, (size_t)std::max(alt.length - 1, 0));
                t.push_back('.');
            } else {
                t.push_back(alt.isRef != 0 ? v.ref.bases[0] : alt.bases[0]);
                t.append(alt.bases + 1, (size_t)std::max(alt.length - 1, 0));
                t.append(refAt + v.ref.length, (size_t)(R - v.ref.length));
            }
            altTexts.push_back(std::move(t));
            alt = Allele(altTexts.back().data(), (int32_t)altTexts.back().size(), R - v.ref.length);
        }
        size_t j = 0;
        while (j < siteAlleles.size() && siteAlleles[j] != alt) ++j;
        if (j == siteAlleles.size()) {
            if (givenMode && v.hapIndex >= 0) continue;
            siteAlleles.push_back(alt);
            hapLists.emplace_back();
            if (v.hapIndex >= 0) hapLists.back().push_back(v.hapIndex);
        } else if (v.hapIndex >= 0) {
            hapLists[j + 1].push_back(v.hapIndex);
        }
        allSnp = allSnp && isSnp;
    }
    // d. The reference allele's haplotypes.
    for (size_t h = 0; h < H; ++h) {
        if (!usedHaps[h]) hapLists[0].push_back((int)h);
        usedHaps[h] = false;
    }
    // e.
    if (gvcf) siteAlleles.push_back(NON_REF_ALLELE);
}

// f. Read-allele likelihoods, column by column: a read outside the site or
// without likelihoods keeps its marker, <NON_REF> takes the runner-up of
// the columns before it, any other column the best of its haplotypes.
void Zuvurerove::Engine::RegionCall::readAlleleLikelihoods(Locus p, int32_t R)
{
    const std::vector<Allele>& siteAlleles = e.siteAlleles;
    C = siteAlleles.size() + 1;
    A.assign(N * C, 0.0);
    scores.assign(C, 0.0);
    for (size_t col = 0; col < C; ++col) {
        const bool nonRef = col > 0 && siteAlleles[col - 1] == NON_REF_ALLELE;
        double sum = 0;
        for (size_t r = 0; r < N; ++r) {
            const ReadClip& c = realigned[r];
            const int64_t ps = (int64_t)c.sloc - c.soff;
            const int64_t pe = (int64_t)c.eloc + c.read->len - c.eoff;
            double v;
            if (ps >= (int64_t)p + R + 2 || (int64_t)p >= pe + 2) {
                v = kRejected;
            } else if (std::isnan(L[r * H])) {
                v = L[r * H];
            } else if (nonRef) {
                double best = -INFINITY, second = -INFINITY;
                for (size_t k = 0; k < col; ++k) {
                    const double x = A[r * C + k];
                    if (x > best) {
                        second = best;
                        best = x;
                    } else if (x > second) {
                        second = x;
                    }
                }
                v = second;
            } else {
                v = -INFINITY;
                for (int h : hapLists[col]) v = std::max(v, L[r * H + (size_t)h]);
                if (!std::isnan(v)) sum += v;
            }
            A[r * C + col] = v;
        }
        scores[col] = col == 0 || nonRef ? 0.0 : sum;
    }
}

// g. Allele pruning to max_alt_alleles by score: the lists of haplotypes
// follow the alleles.
void Zuvurerove::Engine::RegionCall::pruneAlleles()
{
    std::vector<Allele>& siteAlleles = e.siteAlleles;
    const size_t n = siteAlleles.size();
    const size_t m = e.max_alt_alleles > 0 ? (size_t)e.max_alt_alleles : n;
    if (n <= m) return;
    std::vector<double> sorted(scores);
    std::sort(sorted.begin(), sorted.end());
    const double t = sorted[n - m];
    int ties = 0;
    for (size_t k = n - m; k <= n; ++k) ties += sorted[k] == t;
    std::vector<size_t> kept;
    for (size_t j = 0; j < n; ++j) {
        const double s = scores[j + 1];
        if (s > t || (s == t && ties > 0)) {
            if (s == t) --ties;
            kept.push_back(j);
        }
    }
    if (kept.size() > m) kept.resize(m);
    const size_t C2 = kept.size() + 1;
    std::vector<double> A2(N * C2);
    for (size_t r = 0; r < N; ++r) {
        A2[r * C2] = A[r * C];
        for (size_t k = 0; k < kept.size(); ++k) A2[r * C2 + k + 1] = A[r * C + kept[k] + 1];
    }
    A.swap(A2);
    std::vector<Allele> alleles2;
    std::vector<std::vector<int>> lists2(1);
    lists2[0].swap(hapLists[0]);
    for (size_t k : kept) {
        alleles2.push_back(siteAlleles[k]);
        lists2.push_back(std::move(hapLists[k + 1]));
    }
    siteAlleles.swap(alleles2);
    hapLists.swap(lists2);
    C = C2;
}

// h. Genotype likelihoods per output sample, normalised to multiples of
// 0.1 with the best at 0.
void Zuvurerove::Engine::RegionCall::genotypeLikelihoods()
{
    std::vector<GenotypeLikelihoods>& sampleSlots = e.sampleSlots;
    const int nSamples = e.nSamples_;
    for (int s = 0; s < nSamples; ++s) {
        GenotypeLikelihoods& g = sampleSlots[(size_t)s];
        g.ploidy = e.ploidy;
        g.values.clear();
    }
    const int P = e.ploidy;
    if (P == 2) {
        const double l2 = std::log10(2.0);
        for (int s = 0; s < nSamples; ++s) sampleSlots[(size_t)s].values.assign(C * (C + 1) / 2, 0.0);
        for (size_t r = 0; r < N; ++r) {
            const int s = clipSample[r];
            if (s < 0 || s >= nSamples || std::isnan(A[r * C])) continue;
            std::vector<double>& v = sampleSlots[(size_t)s].values;
            const double* a = A.data() + r * C;
            size_t g = 0;
            for (size_t k = 0; k < C; ++k)
                for (size_t j = 0; j <= k; ++j) v[g++] += approximateLog10SumLog10(a[k], a[j]) - l2;
        }
    } else if (P > 0) {
        GenotypeIndex gi(P, (int)C);
        const size_t G = (size_t)GenotypeIndex::count(P, (int)C);
        const double lp = std::log10((double)P);
        for (int s = 0; s < nSamples; ++s) sampleSlots[(size_t)s].values.assign(G, 0.0);
        for (size_t r = 0; r < N; ++r) {
            const int s = clipSample[r];
            if (s < 0 || s >= nSamples || std::isnan(A[r * C])) continue;
            std::vector<double>& v = sampleSlots[(size_t)s].values;
            const double* a = A.data() + r * C;
            gi.reset();
            size_t g = 0;
            do {
                double x = -INFINITY;
                for (size_t k = 0; k < C; ++k)
                    if (gi.counts[k] > 0) x = approximateLog10SumLog10(x, cachedLog10<double>(gi.counts[k]) + a[k]);
                v[g++] += x - lp;
            } while (gi.next() && g < G);
        }
    }
    for (int s = 0; s < nSamples; ++s) {
        std::vector<double>& v = sampleSlots[(size_t)s].values;
        if (v.empty()) continue;
        const double mx = *std::max_element(v.begin(), v.end());
        for (double& x : v) x = std::isfinite(mx) ? std::round((x - mx) * -10.0) * -0.1 : 0.0;
    }
}

// j. The emitted site: reads outside its reference span leave the
// annotations, the shared trailing reference bases are trimmed (breakends
// get BNDHAP), and the record is annotated and phased, or, for a site of
// the neighbouring piece, phased through a stand-in.
void Zuvurerove::Engine::RegionCall::emitSite(Locus p, int32_t R, int res, double qual, bool own)
{
    std::vector<Allele>& siteAlleles = e.siteAlleles;
    for (size_t r = 0; r < N; ++r) {
        const ReadClip& c = realigned[r];
        const int64_t ps = (int64_t)c.sloc - c.soff;
        const int64_t pe = (int64_t)c.eloc + c.read->len - c.eoff;
        if (ps >= (int64_t)p + R || pe <= (int64_t)p) A[r * C] = kRejected;
    }
    int32_t x = R - 1;
    for (Allele& a : siteAlleles) {
        if (a == NON_REF_ALLELE) continue;
        if (a.length != 0 || res < 1) {
            x = std::min(x, a.isRef);
            a.isRef = 0;
        }
    }
    x = std::max(x, 0);
    Allele refAllele(e.refBases.data() + ((int64_t)p - e.refStart), R - x);
    addBreakendHaplotypes(x);
    std::vector<VCFRecord>& held = e.heldRecords;
    if (own) {
        const size_t before = held.size();
        e.annotate(p, refAllele, siteAlleles, e.sampleSlots, nullptr, qual, &realigned, A.data());
        // The site's record is the last one held (reference blocks
        // closed by it come before it).
        if (phaser != nullptr && held.size() > before && held.back().pos == (int32_t)p &&
            !(held.back().alt.size() > 0 && held.back().alt[0] == NON_REF_ALLELE))
            phaser->add(siteAlleles, hapLists);
    } else if (phaser != nullptr) {
        // A site of the neighbouring piece still phases with this piece's
        // calls, as it does in a run that is not cut there: it enters the
        // phaser through a stand-in record that is never written (that
        // piece writes the site's own record).
        VCFRecord stand;
        stand.pos = (int32_t)p;
        stand.ref = refAllele;
        for (const Allele& a : siteAlleles)
            if (a.length != 0) stand.alt.push_back(a);
        if (!stand.alt.empty() && !(stand.alt[0] == NON_REF_ALLELE)) {
            if (standIns.size() < held.size()) standIns.resize(held.size(), false);
            held.push_back(stand);
            standIns.push_back(true);
            phaser->add(siteAlleles, hapLists);
        }
    }
    cursor = std::max(cursor, p + (Locus)refAllele.length);
}

// BNDHAP of a site with breakend alleles (the aligned part and CIGAR of the
// haplotype behind each, empty for the others); the other alleles lose the
// x trimmed reference bases.
void Zuvurerove::Engine::RegionCall::addBreakendHaplotypes(int32_t x)
{
    std::vector<Allele>& siteAlleles = e.siteAlleles;
    bool anyBreakend = false;
    for (const Allele& a : siteAlleles)
        if (!(a == NON_REF_ALLELE) && a.length != 0) anyBreakend = anyBreakend || isBreakend(a);
    for (size_t j = 0; j < siteAlleles.size(); ++j) {
        Allele& a = siteAlleles[j];
        if (a.length == 0) continue;
        if (isBreakend(a)) {
            const int h = bestAlleleHaplotype((int)j + 1, (int)C, (int)N, (int)H, hapLists, L.data(), A.data());
            std::string v;
            if (h >= 0) {
                const Haplotype& hp = *haplotypes[(size_t)h];
                const size_t off = a.bases[0] == '.' ? (size_t)(a.length - 2) : 0;
                const int64_t len = (int64_t)hp.len + 2 - a.length;
                if (len > 0 && off + (size_t)len <= hp.len) v.assign(hp.bases + off, (size_t)len);
                v += "|" + hp.cigar.toString();
            }
            e.record.addInfo("BNDHAP", "%s", v.c_str());
            continue;
        }
        if (anyBreakend) e.record.addInfo("BNDHAP", "%s", "");
        if (a != NON_REF_ALLELE) a.length -= x;
    }
}

// After the last site: the phased records written (not the stand-ins),
// and the rest of the region's reference confidence.
void Zuvurerove::Engine::RegionCall::finish()
{
    if (phaser != nullptr) {
        phaser->phase(e.sampleNames->empty() ? "" : (*e.sampleNames)[0].c_str());
        delete phaser;
        phaser = nullptr;
    }
    if (e.holdRecords) {
        e.holdRecords = false;
        std::vector<VCFRecord> held;
        held.swap(e.heldRecords);
        for (size_t i = 0; i < held.size(); ++i)
            if (i >= standIns.size() || !standIns[i]) e.writeRecord(held[i]);
    }
    if (gvcf && haveBases) {
        if (cursor == region.start) regionConfidence(false);
        if (cursor < region.end) writeConfidence(cursor, region.end);
    }
}

void Zuvurerove::Engine::calcRegion(const Interval& region, const Interval& trimmedRegion,
                                    const Interval& trimmedExtendedRegion, std::vector<Haplotype*>& haplotypes,
                                    std::vector<ReadClip>& clipsInOut, std::list<Read*>& reads, VarMap& varMap)
{
    RegionCall call(*this, region, trimmedRegion, trimmedExtendedRegion, haplotypes, clipsInOut, reads, varMap);
    call.buildVariants();
    call.clipReads();
    if (!call.scoreReads()) return;
    call.realignReads();
    call.countMetrics();
    call.writeHapBam();
    call.dumpRegion();
    static Timer* callTimer = Timer::get("call_region");
    Timer::Stage callStage(callTimer);
    call.callSites();
    call.finish();
}
