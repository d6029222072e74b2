// Pair-HMM chunks and realignment shared by the somatic haplotype callers.
#include "algo/hapcall/somatic_region.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>

#include "algo/frame/algo.h"
#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/invariant.h"
#include "algo/assembler/realigned_read.h"
#include "algo/assembler/smith_waterman.h"
#include "algo/hapcall/activity_profile.h"
#include "algo/hapcall/best_haplotype.h"
#include "algo/hapcall/pair_hmm.h"
#include "algo/hapcall/region_intervals.h"
#include "base/coop.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"
#include "readdata/read_header.h"
#include "readdata/vcf/vcf_header.h"

// Splits the clips into row ranges of about chunk-size cells and runs each range as a task on the
// pool; each task fills only the likelihood rows of its own clips [b, e).
void computeLikelihoodsInChunks(const PairHMM* pairHmm, thread_coop* pool, int32_t phmm_chunk_size,
                                const Interval& trimmed, const std::vector<Allele>& regionAlleles,
                                const std::vector<ReadClip>& clips, int mask, std::vector<double>& L)
{
    const size_t N = clips.size(), H = regionAlleles.size();
    const int dump = (mask & 8) != 0 ? -1 : 0;
    const PairHMM* hmm = pairHmm;
    auto chunk = [hmm, &clips, &regionAlleles, &L, dump](size_t b, size_t e) {
        // A function-local static, so it is set up once and shared by every chunk on every thread.
        static Timer* timer = Timer::get("pairhmm");
        Timer::Stage stage(timer);
        hmm->computeLikelihoods(clips, regionAlleles, L.data(), (unsigned)b, (unsigned)e, dump);
    };
    // One call on the calling thread covers everything when chunking is off, would give a single
    // chunk, or has no pool. With no alleles, N * H is 0, so this branch also keeps the division
    // below from ever seeing H = 0.
    if (phmm_chunk_size <= 0 || (size_t)phmm_chunk_size >= N * H || pool == nullptr) {
        chunk(0, N);
        return;
    }
    // Clips per chunk, rounded up: chunk size 1000 with H = 3 gives 334 clips, so 1000 clips split
    // as [0,334), [334,668), [668,1000).
    const size_t per = ((size_t)phmm_chunk_size + H - 1) / H;
    std::vector<std::future<void>> futures;
    for (size_t b = 0; b < N; b += per) {
        const size_t e = std::min(b + per, N);
        futures.push_back(pool->async([chunk, b, e] { chunk(b, e); }));
    }
    if (mask & 8)
        fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", trimmed.contig, trimmed.start, trimmed.end,
                (unsigned long)N, (unsigned long)H, (unsigned long)futures.size());
    // Before waiting on each task, the calling thread calls run(0) on the pool.
    for (std::future<void>& f : futures) {
        pool->run(0);
        f.wait();
    }
    // get() comes only after every task has been waited on, so an exception from a chunk surfaces
    // once no task still uses clips, alleles or L.
    for (std::future<void>& f : futures) f.get();
}

namespace {} // namespace

// Fields in order: match, mismatch, gapOpen, gapExtend, nearTieToReference, leftAlignAlways,
// hardClips, exactMatchShortcut.
RealignSettings RealignSettings::nearTie() { return RealignSettings{10, -15, -30, -5, true, false, true, true}; }

RealignSettings RealignSettings::plainBest() { return RealignSettings{200, -150, -260, -11, false, true, false, true}; }

namespace {

// The haplotype a clip's likelihood row chooses, or -1 for none.
long chooseHaplotype(const double* row, size_t n, const std::vector<double>& tie, bool nearTies)
{
    if (!nearTies) {
        // A later haplotype must beat the best so far by more than 1e-4; a
        // row of -inf chooses none.
        long chosen = -1;
        double best = -std::numeric_limits<double>::infinity();
        // Row {-5, -4.99995, -3}: j=0 is chosen over -inf; j=1 does not beat -5 by more than 1e-4;
        // j=2 does, so 2. NaN values are never chosen.
        for (size_t j = 0; j < n; ++j)
            if (row[j] - 0.0001 > best) {
                chosen = (long)j;
                best = row[j];
            }
        return chosen;
    }
    // Near-tie mode never returns -1: with n = 1 the best is 0 and there is no runner-up.
    size_t best = 0;
    long second = -1;
    for (size_t j = 1; j < n; ++j) {
        if (row[j] > row[best] + 0.0001) {
            second = (long)best;
            best = j;
        } else if (second < 0 || row[j] > row[(size_t)second] + 0.0001) {
            second = (long)j;
        }
    }
    size_t chosen = best;
    // Runner-up within 0.2 of the best: every haplotype within 0.2 may take over if its tie score
    // is higher; equal scores keep the earlier one. Row {-10.1 ref, -10.0 alt} with tie {1, -2}
    // gives w = -10.2, and the reference wins.
    if (second >= 0 && row[(size_t)second] > row[best] - 0.2) {
        const double w = row[best] - 0.2;
        for (size_t j = 0; j < n; ++j)
            if (j != chosen && row[j] >= w && tie[j] > tie[chosen]) chosen = j;
    }
    return (long)chosen;
}

} // namespace

// The realignment of one clip to haplotype hap: the new position and cigar
// (what the realigned read is made of); false when the aligner places the
// clip nowhere, or, with exactOnly, when it is not found once, whole and
// exact, in hap (the aligner is then not run).
struct ClipPlacer {
    const Haplotype& refHap;
    const RealignSettings& settings;
    SMITHWATERMAN::Parameters scoring;
    SMITHWATERMAN::SWPairwiseAlignment sw;
    // Reused on every place call; after a true return, cigar2 holds the cigar the caller builds
    // the read from.
    Cigar swCigar, cigar1, cigar2;

    ClipPlacer(const Haplotype& reference, const RealignSettings& s)
        : refHap(reference), settings(s), scoring(s.match, s.mismatch, s.gapOpen, s.gapExtend),
          sw(SMITHWATERMAN::CLIP_OVERHANG)
    {}

    bool place(const Haplotype& hap, const ReadClip& clip, int mask, bool exactOnly, int& position)
    {
        const int len = clip.eoff - clip.soff;
        const char* bases = clip.read->bases() + clip.soff;
        swCigar.clear();
        SMITHWATERMAN::SWPairwiseAlignmentResult res(&swCigar);
        // A clip found once, whole and without errors, in the haplotype
        // aligns there as one match: no other alignment scores as high.
        const int at = settings.exactMatchShortcut || exactOnly ? uniqueExactMatch(hap.bases, hap.len, bases, len) : -1;
        if (at >= 0) {
            swCigar.appendCigarOp(len, CigarOperator::M);
            res.refStart = at;
        } else if (exactOnly) {
            return false;
        } else {
            sw.align(res, hap.bases, (int)hap.len, bases, len, scoring);
        }
        // A negative start means the aligner found no placement, and the clip is left as it is.
        if (res.refStart < 0) return false;
        cigar1.clear();
        // Composing with the haplotype's own cigar turns the alignment against the haplotype into
        // one against the reference. The returned offset plus the haplotype's start is the
        // reference position.
        position = CigarUtils::composeCigars(swCigar, hap.cigar, cigar1, res.refStart) + hap.loc.start;
        int indels = 0;
        for (uint32_t e : cigar1) indels += Cigar::getOp(e) == CigarOperator::I || Cigar::getOp(e) == CigarOperator::D;
        cigar2.clear();
        // Left-aligned against the reference haplotype, with the position made relative to its
        // start. leftAlignAlways passes false as the last argument; a single indel passes true.
        if (settings.leftAlignAlways)
            CigarUtils::leftAlignCigarSequentially(cigar1, refHap.bases, refHap.len, bases, (size_t)len,
                                                   position - refHap.loc.start, 0, cigar2, false);
        else if (indels == 1)
            CigarUtils::leftAlignCigarSequentially(cigar1, refHap.bases, refHap.len, bases, (size_t)len,
                                                   position - refHap.loc.start, 0, cigar2, true);
        else
            cigar2 = cigar1;
        // Trace bit 0x10 checks that each cigar covers exactly the clip's bases; the final one may
        // be empty only for an empty clip.
        if (mask & 0x10) {
            RV_INVARIANT(swCigar.getReadLength() == len);
            RV_INVARIANT(cigar1.getReadLength() == len);
            RV_INVARIANT(cigar2.getReadLength() == len || (cigar2.empty() && len == 0));
        }
        // Only the first element is dropped when it is a deletion.
        if (!cigar2.empty() && Cigar::getOp(cigar2.front()) == CigarOperator::D) cigar2.erase(cigar2.begin());
        if (settings.hardClips) {
            // Cigar elements pack length << 4 | op: soff 5, eoff 95 on a 100-base read gives 5H at
            // the front and 5H at the end.
            if (clip.soff > 0) cigar2.insert(cigar2.begin(), (uint32_t)clip.soff << 4 | CigarOperator::H);
            if (clip.eoff < clip.read->len) cigar2.appendCigarOp(clip.read->len - clip.eoff, CigarOperator::H);
        }
        return true;
    }
};

void realignToBestHaplotype(const Haplotype& refHap, const std::vector<Haplotype*>& haps, size_t n,
                            const std::vector<double>& L, int mask, std::vector<ReadClip>& clips,
                            const RealignSettings& settings)
{
    if (n == 0) return;
    // Within 0.2 of the best, the reference and haplotypes of few cigar
    // elements are preferred.
    std::vector<double> tie(n, 0.0);
    // Reference +1; a cigar of c elements adds 1 - c, so a one-element reference scores 1 and a
    // three-element alternate -2. Haplotypes beyond haps.size() stay at 0.
    for (size_t k = 0; k < n && k < haps.size(); ++k)
        tie[k] = (haps[k]->isRef ? 1 : 0) + (haps[k]->cigar.empty() ? 0.0 : 1.0 - (double)haps[k]->cigar.size());
    ClipPlacer placer(refHap, settings);
    for (size_t i = 0; i < clips.size(); ++i) {
        const double* row = L.data() + i * n;
        // A clip marked by noLikelihoodMark (NaN in column 0) is skipped.
        if (std::isnan(row[0])) continue;
        const long picked = chooseHaplotype(row, n, tie, settings.nearTieToReference);
        if (picked < 0) continue;
        const size_t chosen = (size_t)picked;
        ReadClip& clip = clips[i];
        int position = 0;
        if (!placer.place(*haps[chosen], clip, mask, false, position)) continue;
        // The old read pointer is replaced, not freed. RealignedClips frees the new reads by
        // comparing against the original clips.
        clip.read = new RealignedRead(clip, position, placer.cigar2, (int)chosen, false);
    }
}

bool ExactRealignedSpans::span(const Haplotype& hap, const ReadClip& clip, int64_t& start, int64_t& end)
{
    // Created on the first call; exactOnly below means its aligner is never run.
    if (placer == nullptr) placer = std::make_unique<ClipPlacer>(reference, settings);
    int position = 0;
    if (!placer->place(hap, clip, 0, true, position)) return false;
    // As the realigned read takes them: leading deletions move its start.
    start = end = position;
    bool aligned = false;
    for (uint32_t e : placer->cigar2) {
        // Low 4 bits are the op, the rest the length. Position 100 with 2D then 50M gives start
        // 102, end 152.
        const int op = (int)(e & 0xf);
        const int64_t l = e >> 4;
        if (op == BAM_CDEL && !aligned) {
            start += l;
            end += l;
            continue;
        }
        aligned = true;
        if (bam_cigar_ref(op)) end += l;
    }
    return true;
}

ExactRealignedSpans::ExactRealignedSpans(const Haplotype& ref, const RealignSettings& s) : reference(ref), settings(s)
{}

ExactRealignedSpans::~ExactRealignedSpans() = default;

namespace {

int sampleIndexOf(const Read& r) { return r.readGroup != nullptr ? r.readGroup->sampleIdx : -1; }

} // namespace

// Positions are printed 1-based and qualities as value + 33. The qualities field is always
// tab-delimited, empty when the read has none.
void dumpReads(FILE* out, const std::list<Read*>& reads, int normalIndex)
{
    int k = 0;
    for (const Read* r : reads) {
        fprintf(out, "R%d\t%c\t%s\t%u\t%d\t", k++, sampleIndexOf(*r) == normalIndex ? 'N' : 'T', r->name,
                (unsigned)(r->pos + 1), (int)r->mapq);
        if (r->len > 0) fwrite(r->bases(), 1, (size_t)r->len, out);
        fputc('\t', out);
        const char* q = r->quals();
        if (q != nullptr)
            for (int32_t i = 0; i < r->len; ++i) fputc((char)((uint8_t)q[i] + 33), out);
        fprintf(out, "\t%s\n", r->getCigarString().c_str());
    }
}

void dumpClipLine(FILE* out, int i, const ReadClip& c, int normalIndex, bool tabAlways)
{
    const Read& r = *c.read;
    // Class 2 with flag 99 prints 2 * 65536 + 99 = 131171.
    fprintf(out, "R%d\t%c\t%s\t%u\t%d\t%d\t", i, sampleIndexOf(r) == normalIndex ? 'N' : 'T', r.name, c.sloc + 1,
            (int)r.mapq, (int)r.cls * 65536 + (int)r.flag);
    if (c.eoff > c.soff) fwrite(r.bases() + c.soff, 1, (size_t)(c.eoff - c.soff), out);
    const char* q = r.quals();
    if (q != nullptr || tabAlways) fputc('\t', out);
    if (q != nullptr)
        for (int32_t k = c.soff; k < c.eoff; ++k) fputc((char)((uint8_t)q[k] + 33), out);
    fputc('\n', out);
}

void dumpClips(FILE* out, const std::vector<ReadClip>& clips, int normalIndex, bool tabAlways)
{
    for (size_t i = 0; i < clips.size(); ++i) dumpClipLine(out, (int)i, clips[i], normalIndex, tabAlways);
}

// Built from its exact bit pattern with memcpy, the well-defined way to reinterpret bytes. Readers
// test it with isnan on column 0.
double noLikelihoodMark()
{
    const uint64_t bits = 0xfff8000000000000ull;
    double mark;
    memcpy(&mark, &bits, sizeof mark);
    return mark;
}

// Only sets the bit, never clears it; status must hold an entry per clip. No alleles means nothing
// is marked.
void markExplainedClips(const std::vector<ReadClip>& clips, const std::vector<double>& L, size_t H,
                        double maxErrorPerRead, std::vector<uint32_t>& status)
{
    for (size_t i = 0; i < clips.size() && H > 0; ++i) {
        const double* row = L.data() + i * H;
        if (std::isnan(row[0])) continue;
        // A 120-base clip with maxErrorPerRead 3 gives min(ceil(2.4), 3) * -4 = -12; a 30-base
        // clip gives -4.
        const double floor = std::min(std::ceil(0.02 * (clips[i].eoff - clips[i].soff)), maxErrorPerRead) * -4.0;
        for (size_t j = 0; j < H; ++j)
            if (row[j] >= floor) {
                status[i] |= CLIP_PASS_LIKELIHOOD;
                break;
            }
    }
}

RealignedClips::~RealignedClips()
{
    // Deletes only reads that realignment replaced, matched by index. from must still hold the
    // original clips, in the same order and number.
    for (size_t i = 0; i < clips.size(); ++i)
        if (clips[i].read != from[i].read) delete clips[i].read;
}

Locus popReadyRegions(ActivityProfile& profile, const Piece& piece, const std::function<void(const Interval&)>& process)
{
    Locus start = 0, end = 0;
    std::vector<Interval> chunks;
    while (profile.popRegion(start, end, 50, 300)) {
        // chunks is reused, so it is emptied before each split.
        chunks.clear();
        splitByIntervals(piece.region, piece.interval, Interval{piece.contig, start, end}, 300, chunks);
        for (const Interval& c : chunks) process(c);
    }
    return end;
}

// Piece [1000, 2000) with last [1950, 2010): region [2005, 2100) is called because 2005 <= 2010
// continues it; region [2020, 2100) is not.
bool pieceCallsRegion(const Piece& piece, const Interval& last, const Interval& region)
{
    const Locus s = region.start, e = region.end;
    const Locus pe = piece.end, ls = last.start, le = last.end;
    if (e <= piece.start) return false;
    return !(s >= pe && !(ls < pe && ls < le && s <= le));
}
