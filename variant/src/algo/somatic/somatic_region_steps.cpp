/*
 * Holds the steps that the somatic region callers share. collectHaplotypeEvents turns each
 * haplotype's differences from the reference into position-keyed entries and gives one region
 * allele per haplotype, the allele list that scoreRegionReads scores every clip against. Per site,
 * extendToSiteReference widens entries to the site's reference span, clipReachesSite and
 * carrierMax help select and score reads, and startSiteRecord and addEventCounts fill record
 * fields. The per-clip status words are the shared state: scoreRegionReads zeroes them, and
 * downsampleSiteReads and markAnnotatedClips test the base-filter, likelihood and site bits before
 * setting their own.
 */
#include "algo/somatic/somatic_region_steps.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/frame/algo.h"
#include "algo/annotator/phaser.h"
#include "algo/assembler/haplotype.h"
#include "algo/hapcall/best_haplotype.h"
#include "algo/hapcall/contamination_downsample.h"
#include "algo/hapcall/hap_bam_writer.h"
#include "base/log_math.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

int readSampleIndex(const Read& r) { return r.readGroup != nullptr ? r.readGroup->sampleIdx : -1; }

bool plainBases(const char* b, int32_t n)
{
    // The check is case-sensitive, so lowercase or N bases make the text non-plain; n = 0 passes.
    for (int32_t i = 0; i < n; ++i)
        if (b[i] != 'A' && b[i] != 'C' && b[i] != 'G' && b[i] != 'T') return false;
    return true;
}

bool sameAllele(const Allele& a, const Allele& b)
{
    // Zero-length alleles compare equal without their bases being read, so those may be null.
    return a.length == b.length && (a.length == 0 || memcmp(a.bases, b.bases, (size_t)a.length) == 0);
}

// Subtracting log10 2 averages the two linear likelihoods; e.g. alt = ref = -1 gives log10(0.1 +
// 0.1) - 0.301 = -1.
double log10HalfAndHalf(double alt, double ref) { return approximateLog10SumLog10(alt, ref) - 0.3010299956639812; }

// Holds only references, so every argument must outlive the struct; N is the clip count and trace
// comes from bit 0x100 of mask.
RegionCallData::RegionCallData(const Interval& region, const Haplotype& reference, const std::list<Read*>& reads,
                               const std::vector<ReadClip>& clips, const std::vector<Allele>& regionAlleles, int mask,
                               const std::vector<double>& likelihoods, std::vector<uint32_t>& status,
                               std::vector<int32_t>& mateIndex)
    : region(region), refHap(reference), reads(reads), clips(clips), regionAlleles(regionAlleles), mask(mask),
      L(likelihoods), status(status), mateIndex(mateIndex), N(clips.size()), trace((mask & 0x100) != 0)
{}

void scoreRegionReads(const PairHMM* pairHmm, thread_coop* pool, int32_t chunkSize, const Interval& trimmed,
                      const std::vector<Allele>& regionAlleles, const std::vector<ReadClip>& clips, int mask,
                      std::vector<uint32_t>& status, std::vector<double>& L, const std::function<void()>& markReads,
                      const std::function<void()>& traceReads)
{
    const size_t N = clips.size(), H = regionAlleles.size();
    // Both outputs are sized and zeroed before the early return, so an empty region still leaves N
    // status words and an N x H matrix of zeros; the callbacks run only when there is something to
    // score.
    status.assign(N, 0);
    L.assign(N * H, 0.0);
    if (N == 0 || H == 0) return;
    // Marking comes before tracing, so the trace shows which clips are left out.
    markReads();
    traceReads();
    computeLikelihoodsInChunks(pairHmm, pool, chunkSize, trimmed, regionAlleles, clips, mask, L);
}

void writeSomaticHapBam(HapBAMWriter* writer, const Piece& piece, const Interval& region,
                        const std::vector<Haplotype*>& haplotypes, const Haplotype& reference,
                        const std::vector<ReadClip>& clips, const std::vector<ReadClip>& realigned,
                        const std::vector<double>& likelihoods)
{
    // Nothing is written without a writer or realigned clips, or when this piece does not own the
    // region's start.
    if (writer == nullptr || realigned.empty() || !HapBAMWriter::writesRegion(region.start, piece.start, piece.end))
        return;
    const std::vector<const Haplotype*> haps(haplotypes.begin(), haplotypes.end());
    // Starts 100 bases before the region, clamped at 0; e.g. region.start 250 gives 150, and 60
    // gives 0.
    writeRegionHapBam(*writer, region.start < 100 ? 0 : (int)(region.start - 100), haps, &reference, clips, realigned,
                      likelihoods);
}

namespace {

// The empty-alt entries of a haplotype's event that reaches past its own
// alleles: at each further position its reference covers (but the last one
// when an insertion of the haplotype starts there).
void addSpanningEntries(const Event& event, const SomaticVarEntry& entry, int32_t hapIndex,
                        const std::vector<Locus>& insertions, SomaticVarMap& events)
{
    // j0 is the first offset past the event's own alleles. For a multi-base mismatch it is 1 when
    // the alt is at least as long as the ref, else the alt length; for a deletion it is the alt
    // length; an insertion or single-base mismatch spans nothing. E.g. a deletion with ref length
    // 4 and alt length 1 at s covers s+1 to s+3.
    const int32_t r = entry.ref.length, a = entry.alt.length;
    int32_t j0;
    if (r > 1 && event.type == Event::MISMATCH)
        j0 = r <= a ? 1 : a;
    else if (r > a)
        j0 = a;
    else
        return;
    const Locus s = (Locus)event.loc.start;
    // Each spanning entry gets a one-base reference (the event's first base), an empty alt and
    // flag 0.
    const Allele one(entry.ref.bases, 1);
    for (int32_t j = j0; j < r; ++j) {
        // The last covered position is skipped when an insertion of this haplotype starts there.
        if (j == r - 1 && std::find(insertions.begin(), insertions.end(), s + (Locus)j) != insertions.end()) continue;
        events[s + (Locus)j].push_back(SomaticVarEntry{hapIndex, one, Allele("", 0), 0});
    }
}

} // namespace

void collectHaplotypeEvents(const Haplotype& ref, const std::vector<Haplotype*>& haps, const HaplotypeEventRules& rules,
                            SomaticVarMap& events, std::vector<Allele>& regionAlleles)
{
    std::vector<Event> evs;
    std::vector<Locus> insertions;
    for (size_t k = 0; k < haps.size(); ++k) {
        const Haplotype& h = *haps[k];
        evs.clear();
        h.getEvents(ref, evs, rules.mnpDistance);
        insertions.clear();
        // Insertion starts are gathered only when spanning entries are wanted, since only
        // addSpanningEntries reads them.
        if (rules.spanningEntries)
            for (const Event& e : evs)
                if (e.type == Event::INSERTION) insertions.push_back((Locus)e.loc.start);
        const Event* prev = nullptr;
        SomaticVarEntry* prevEntry = nullptr;
        // close() emits the spanning entries of the entry just finished; it runs before a new
        // entry is pushed and once more after the last event.
        auto close = [&]() {
            if (rules.spanningEntries && prev != nullptr)
                addSpanningEntries(*prev, *prevEntry, (int32_t)k, insertions, events);
        };
        for (const Event& e : evs) {
            if (e.type != Event::MISMATCH && e.type != Event::INSERTION && e.type != Event::DELETION) continue;
            // Events reaching outside the fetched reference (e.g. off = -1) are dropped before any
            // bases are read.
            const int64_t off = (int64_t)e.loc.start - ref.loc.start;
            const int32_t rl = e.loc.stop - e.loc.start;
            if (off < 0 || off + rl > (int64_t)ref.len) continue;
            const Allele ra(ref.bases + off, rl), aa(e.hap->bases + e.hapPos, e.hapLen);
            if (!plainBases(ra.bases, ra.length) || !plainBases(aa.bases, aa.length)) continue;
            // find avoids creating a position key; operator[] below would create one.
            if (rules.knownPositionsOnly && events.find((Locus)e.loc.start) == events.end()) continue;
            std::vector<SomaticVarEntry>& list = events[(Locus)e.loc.start];
            // A second event at the previous one's start is not pushed: it only widens that
            // entry's lengths to the larger of each, and the entry keeps the first event's base
            // pointers.
            if (prev != nullptr && prev->loc.start == e.loc.start && prevEntry != nullptr) {
                prevEntry->ref.length = std::max(prevEntry->ref.length, ra.length);
                prevEntry->alt.length = std::max(prevEntry->alt.length, aa.length);
                prev = &e;
                continue;
            }
            close();
            // Flag 0 marks a mismatch and the high bit an insertion or deletion;
            // extendToSiteReference chooses the alt's first base by this flag.
            list.push_back(SomaticVarEntry{(int32_t)k, ra, aa, e.type == Event::MISMATCH ? 0u : 0x80000000u});
            prevEntry = &list.back();
            prev = &e;
        }
        close();
        // Each haplotype yields one region allele, even one with no events, so allele k stays
        // haplotype k.
        regionAlleles.push_back(Allele(h.bases, (int32_t)h.len, h.isRef ? 1 : 0));
    }
}

int32_t extendToSiteReference(SomaticVarEntry& x, int32_t siteRefLen, const char* refAt, std::list<std::string>& buffer)
{
    // A mismatch entry that already spans the site is left as it is; an indel entry is always
    // rebuilt, even when ext is 0.
    if (x.ref.length >= siteRefLen && x.flag == 0) return 0;
    const int32_t ext = siteRefLen - x.ref.length;
    std::string b;
    // E.g. site reference ACG and a deletion entry with ref AC and alt A: ext = 1, b = A + "" + G
    // = AG, and ref is widened to ACG.
    b += x.flag != 0 ? x.ref.bases[0] : x.alt.bases[0];
    b.append(x.alt.bases + 1, (size_t)(x.alt.length - 1));
    b.append(refAt + x.ref.length, (size_t)ext);
    // std::list keeps each string in place, so earlier alts pointing into the buffer stay valid as
    // more are added; the buffer must outlive the entries.
    buffer.push_back(b);
    x.ref = Allele(x.ref.bases, siteRefLen);
    x.alt = Allele(buffer.back().data(), (int32_t)buffer.back().size());
    return ext;
}

bool clipReachesSite(const ReadClip& c, Locus p, int32_t refLen)
{
    // The unclipped span comes from the clip offsets; e.g. sloc 100 and soff 5 give s = 93.
    // Overlap is tested on half-open intervals.
    const int64_t s = (int64_t)c.sloc - c.soff - 2, e = (int64_t)c.eloc + (c.read->len - c.eoff) + 2;
    return s < (int64_t)p + refLen && (int64_t)p < e;
}

double carrierMax(const double* row, const std::vector<int>& carriers)
{
    double m = -INFINITY;
    for (int h : carriers) m = std::max(m, row[h]);
    return m;
}

void downsampleSiteReads(const std::vector<ReadClip>& clips, std::vector<uint32_t>& status, int tumorIndex,
                         int normalIndex, const SiteDownsampling& settings, const std::vector<double>& siteLikelihoods,
                         const Allele& siteRef, int32_t siteRefLen, const std::vector<Allele>& siteAlleles, FILE* trace)
{
    const size_t nAlt = siteAlleles.size(), E = nAlt + 1;
    SiteAlleleList alleles;
    // Allele 0 is the site reference (empty text when its bases are null); alts carry their index
    // j + 1 into the sort.
    alleles.emplace_back(std::string(siteRef.bases != nullptr ? siteRef.bases : "", (size_t)siteRefLen), 0);
    for (size_t j = 0; j < nAlt; ++j)
        alleles.emplace_back(std::string(siteAlleles[j].bases, (size_t)siteAlleles[j].length), (int)j + 1);
    // Only the alts are sorted, so the reference stays first, and stable_sort keeps equal alts in
    // input order.
    std::stable_sort(alleles.begin() + 1, alleles.end());
    const uint32_t eligible = CLIP_PASS_BASE_FILTER | CLIP_PASS_LIKELIHOOD | CLIP_AT_SITE;
    // The normal sample (false) is handled first, then the tumor.
    for (bool tumor : {false, true}) {
        const double frac = tumor ? settings.tumorFraction : settings.normalFraction;
        // With a fraction and at least one alt the contamination downsampler decides; otherwise
        // every eligible clip of that sample passes.
        if (frac > 0 && nAlt > 0) {
            contaminationDownsample(clips, status, eligible, tumor, tumorIndex, frac, settings.mode, siteLikelihoods, E,
                                    alleles, trace, tumor ? settings.tumorName : settings.normalName,
                                    settings.tolerance);
            continue;
        }
        for (size_t i = 0; i < clips.size(); ++i)
            if ((status[i] & eligible) == eligible && (readSampleIndex(*clips[i].read) == tumorIndex) == tumor)
                status[i] |= CLIP_PASS_DOWNSAMPLE;
    }
    if (trace == nullptr) return;
    fprintf(trace, "read filtered by contamination downsample\n");
    // Runs after both samples and lists eligible clips still lacking the pass bit, with 'N' for
    // sample normalIndex and 'T' for any other.
    for (size_t i = 0; i < clips.size(); ++i)
        if ((status[i] & eligible) == eligible && (status[i] & CLIP_PASS_DOWNSAMPLE) == 0)
            traceClipLine(trace, (int)i, clips[i], readSampleIndex(*clips[i].read) == normalIndex ? 'N' : 'T');
}

void markAnnotatedClips(const std::vector<ReadClip>& clips, std::vector<uint32_t>& status, int64_t from, int64_t to,
                        bool clearFirst)
{
    for (size_t i = 0; i < clips.size(); ++i) {
        uint32_t& s = status[i];
        // With clearFirst the bit is dropped from every clip, so only clips overlapping this range
        // end up marked.
        if (clearFirst) s &= ~(uint32_t)CLIP_ANNOTATE;
        const Read& r = *clips[i].read;
        // A clip counts as scored when it never got the base-filter bit (left out before scoring)
        // or when it got the likelihood bit.
        const bool scored = (s & CLIP_PASS_BASE_FILTER) == 0 || (s & CLIP_PASS_LIKELIHOOD) != 0;
        // Half-open overlap of the read's [pos, end) with [from, to).
        if ((s & CLIP_AT_SITE) != 0 && scored && (int64_t)r.pos < to && from < (int64_t)r.end) s |= CLIP_ANNOTATE;
    }
}

void traceClipLine(FILE* out, int n, const ReadClip& c, char sample)
{
    // sloc + 1 makes the start 1-based, and the length is eoff - soff.
    fprintf(out, "R%d %s\t%u\t%d\t%s\t%c\n", n, c.read->name, c.sloc + 1, c.eoff - c.soff,
            c.read->getCigarString().c_str(), sample);
}

void traceHaplotypeLine(FILE* out, const Haplotype& h)
{
    fprintf(out, "%s\t%d\t%lu\t%s\t", h.isRef ? "REF" : "HAP", h.loc.start + 1, (unsigned long)h.len,
            h.cigar.toString().c_str());
    fwrite(h.bases, 1, h.len, out);
    fputc('\n', out);
}

std::unique_ptr<HaplotypeSplitPhaser> makeRegionPhaser(const std::vector<Allele>& regionAlleles,
                                                       std::vector<VCFRecord>* records, bool phaseSets)
{
    const size_t H = regionAlleles.size();
    int refIndex = -1;
    // The first isRef allele wins; refIndex stays -1 when none is flagged.
    for (size_t k = 0; k < H && refIndex < 0; ++k)
        if (regionAlleles[k].isRef != 0) refIndex = (int)k;
    return std::make_unique<HaplotypeSplitPhaser>((int)H, refIndex, records, phaseSets);
}

void startSiteRecord(VCFRecord& rec, const char* contig, Locus p, const char* refAt, int32_t refLen)
{
    // Clearing first keeps a previous record's fields out of the reused one.
    rec.clear();
    rec.chrom = contig;
    rec.pos = (int32_t)p;
    rec.ref = Allele(refAt, refLen);
    // end is p + refLen; e.g. p 1000 with refLen 3 gives 1003.
    rec.end = (int32_t)p + refLen;
}

void addEventCounts(VCFRecord& rec, size_t n, int32_t minDistance, int32_t maxDistance)
{
    rec.addInfoInt("ECNT", (int32_t)n);
    // A lone record has no neighbour distance, so MIN_ED and MAX_ED are "."; n = 0 still writes
    // the distances.
    if (n == 1) {
        rec.addInfo("MIN_ED", "%s", ".");
        rec.addInfo("MAX_ED", "%s", ".");
    } else {
        rec.addInfoInt("MIN_ED", minDistance);
        rec.addInfoInt("MAX_ED", maxDistance);
    }
}
