/*
 * Takes a region's read-by-haplotype log10 likelihood rows and acts on each read's favourite
 * haplotype. realignReadChunk places each scored read on its best haplotype, by a unique exact
 * match or Smith-Waterman. It then carries the alignment through the haplotype's CIGAR onto the
 * reference, left-aligns it and swaps in a new RealignedRead. writeRegionHapBam relies on that
 * swap: index for index with the original clips and the rows, it writes the haplotypes and each
 * read with ZH/ZR tags and a mapping quality from its two best likelihoods. bestAlleleHaplotype
 * stands apart, scoring an allele's candidate haplotypes by the reads that clearly favour the
 * allele.
 */
#include "algo/hapcall/best_haplotype.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/invariant.h"
#include "algo/assembler/realigned_read.h"
#include "algo/assembler/smith_waterman.h"
#include "algo/hapcall/hap_bam_writer.h"
#include "algo/hapcall/hap_read.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"

namespace {

// A row the pair-HMM rejected starts with a positive NaN (one left out
// before scoring with a negative one).
bool isRejected(double v) { return std::isnan(v) && !std::signbit(v); }

} // namespace

int uniqueExactMatch(const char* hap, size_t hapLen, const char* read, int len)
{
    if (len <= 0 || (size_t)len > hapLen) return -1;
    // Any base other than A, C, G or T rules out the shortcut.
    for (int i = 0; i < len; ++i)
        if (read[i] != 'A' && read[i] != 'C' && read[i] != 'G' && read[i] != 'T') return -1;
    const void* first = memmem(hap, hapLen, read, (size_t)len);
    if (first == nullptr) return -1;
    const size_t at = (size_t)((const char*)first - hap);
    // The second search starts one past the first hit, so an overlapping repeat also counts as a
    // second occurrence.
    if (memmem(hap + at + 1, hapLen - at - 1, read, (size_t)len) != nullptr) return -1;
    return (int)at;
}

uint8_t haplotypeMappingQuality(double best, double second)
{
    // Example: best -3.0 and second -5.47 give 24.7, rounded to 25. A second of -inf gives 254,
    // while both at -inf make NaN and give 0.
    const double d = 10.0 * (best - second);
    if (std::isnan(d) || d <= 0) return 0;
    if (d >= 254.0) return 254;
    return (uint8_t)std::lround(d);
}
void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<double>& likelihoods,
                      const Haplotype* refHaplotype, std::vector<ReadClip>& clips, unsigned begin, unsigned end,
                      int debugLevel)
{
    // The static timer is looked up once; the stage times the whole call.
    static Timer* timer = Timer::get("realign");
    Timer::Stage stage(timer);
    using namespace SMITHWATERMAN;
    SWPairwiseAlignment sw(CLIP_OVERHANG);
    const size_t H = haplotypes.size();
    Cigar swCigar, cigar1, cigar2;
    std::vector<int8_t> plainHap(H, -1); // per haplotype: all A, C, G or T (-1 not yet known)
    for (unsigned i = begin; i < end; ++i) {
        const double* row = likelihoods.data() + (size_t)i * H;
        // NaN rows leave their read untouched.
        if (H == 0 || std::isnan(row[0])) continue;
        int best = -1;
        double mx = -INFINITY;
        // Strict > keeps the first of equal maxima; a row of only -inf or NaN leaves best at -1.
        for (size_t h = 0; h < H; ++h)
            if (row[h] > mx) {
                mx = row[h];
                best = (int)h;
            }
        if (best < 0) continue;
        ReadClip& clip = clips[i];
        const Haplotype& hap = *haplotypes[(size_t)best];
        const int len = clip.eoff - clip.soff;
        const char* bases = clip.read->bases() + clip.soff;
        swCigar.clear();
        SWPairwiseAlignmentResult res(&swCigar);
        // A read found exactly once in its haplotype, both of plain bases,
        // aligns there whole: every other alignment scores less.
        int8_t& plain = plainHap[(size_t)best];
        if (plain < 0)
            plain = std::all_of(hap.bases, hap.bases + hap.len,
                                [](char b) { return b == 'A' || b == 'C' || b == 'G' || b == 'T'; })
                        ? 1
                        : 0;
        // The plain-base check runs lazily, once per haplotype, and only for haplotypes that some
        // read favours.
        const int at = plain != 0 ? uniqueExactMatch(hap.bases, hap.len, bases, len) : -1;
        if (at >= 0) {
            res.refStart = at;
            swCigar.appendCigarOp(len, CigarOperator::M);
        } else {
            sw.align(res, hap.bases, (int)hap.len, bases, len, defaultParameters);
        }
        // A negative refStart means nothing was placed, so the clip keeps its read.
        if (res.refStart < 0) continue;
        cigar1.clear();
        const int w = CigarUtils::composeCigars(swCigar, hap.cigar, cigar1, res.refStart);
        // composeCigars maps the read-to-haplotype CIGAR through the haplotype's own CIGAR; its
        // result, offset from hap.loc.start, is the read's reference position.
        const int position = w + hap.loc.start;
        cigar2.clear();
        // Left alignment runs against the reference haplotype, so the position is passed relative
        // to its start.
        CigarUtils::leftAlignCigarSequentially(cigar1, refHaplotype->bases, refHaplotype->len, bases, (size_t)len,
                                               position - refHaplotype->loc.start, 0, cigar2, false);
        // Debug bit 16 checks that no step changed the number of read bases.
        if (debugLevel & 16) {
            RV_INVARIANT(swCigar.getReadLength() == len);
            RV_INVARIANT(cigar1.getReadLength() == len);
            RV_INVARIANT(cigar2.getReadLength() == len);
        }
        // writeRegionHapBam treats a read pointer that differs from the original clip's as such a
        // RealignedRead.
        RealignedRead* r = new RealignedRead(clip, position, cigar2, best, true);
        clip.read = r;
    }
}
void writeRegionHapBam(HapBAMWriter& writer, int flushAt, const std::vector<const Haplotype*>& haps,
                       const Haplotype* refHap, const std::vector<ReadClip>& clips,
                       const std::vector<ReadClip>& realigned, const std::vector<double>& L)
{
    HapBAMWriter* hapBamWriter = &writer;
    // Records before flushAt are written out before this region's records are pushed.
    hapBamWriter->flush(flushAt);
    const uint32_t s = (uint32_t)refHap->loc.start, t = (uint32_t)refHap->loc.stop;
    char text[96];
    // text is shared by every tag; the Z value is appended with its terminating NUL, hence strlen
    // + 1.
    auto tag = [&](bam1_t* b, const char* name) {
        bam1_aux_append(b, name, 'Z', (int)strlen(text) + 1, reinterpret_cast<const uint8_t*>(text));
    };
    // Every haplotype record borrows read fields from the first clip's read, so clips must not be
    // empty.
    const Read& templ = *clips.front().read;
    for (size_t i = 0; i < haps.size(); ++i) {
        HapRead hr(*haps[i], templ);
        bam1_t* b = bam1_init();
        hr.toBam(b);
        if (b->core.pos < (int)s) {
            bam1_destroy(b);
            continue;
        }
        // For example, s=1000, t=1300 and i=2 give A1000_1300_H2.
        snprintf(text, sizeof text, "A%u_%u_H%zu", s, t, i);
        tag(b, "ZH");
        hapBamWriter->push(b);
    }
    const size_t H = haps.size();
    for (size_t j = 0; j < realigned.size(); ++j) {
        const ReadClip& c = realigned[j];
        // realigned, clips and the rows of L share index j. A clip without a new read gets a
        // temporary RealignedRead from its original clip, deleted once encoded.
        const RealignedRead* rr = c.read != clips[j].read ? static_cast<const RealignedRead*>(c.read) : nullptr;
        RealignedRead* temp = rr == nullptr ? new RealignedRead(clips[j], true) : nullptr;
        const RealignedRead& r = rr != nullptr ? *rr : *temp;
        bam1_t* b = bam1_init();
        r.toBam(b);
        delete temp;
        if (b->core.pos < (int)s) {
            // A read kept at its own alignment may start before the
            // haplotypes; the region's records never do.
            bam1_destroy(b);
            continue;
        }
        const double* row = L.data() + j * H;
        if (!std::isnan(row[0])) {
            double best = -INFINITY, second = -INFINITY;
            for (size_t h = 0; h < H; ++h) {
                // Equal maxima make second equal best, which gives mapping quality 0.
                if (row[h] > best) {
                    second = best;
                    best = row[h];
                } else if (row[h] > second) {
                    second = row[h];
                }
            }
            b->core.mapq = haplotypeMappingQuality(best, second);
        } else if (isRejected(row[0])) {
            b->core.mapq = 0;
        }
        // Kept reads carry haplotype -1 in both tags; ZR adds the read index j.
        const int h = rr != nullptr ? rr->hapIndex : -1;
        snprintf(text, sizeof text, "A%u_%u_H%d", s, t, h);
        tag(b, "ZH");
        snprintf(text, sizeof text, "A%u_%u_H%d_R%zu", s, t, h, j);
        tag(b, "ZR");
        hapBamWriter->push(b);
    }
}
int bestAlleleHaplotype(int column, int stride, int reads, int haplotypes,
                        const std::vector<std::vector<int>>& hapLists, const double* L, const double* A)
{
    // An out-of-range column also gives -1.
    if (column < 0 || (size_t)column >= hapLists.size() || hapLists[(size_t)column].empty()) return -1;
    const std::vector<int>& list = hapLists[(size_t)column];
    std::vector<double> score((size_t)std::max(haplotypes, 0), 0.0);
    for (int r = 0; r < reads; ++r) {
        const double* a = A + (size_t)r * (size_t)stride;
        // Reads without allele likelihoods (NaN first entry) are skipped.
        if (std::isnan(a[0])) continue;
        const double b = a[column];
        bool counts = true;
        // a[j] > b - 0.2 disqualifies the read. Example: with b=-1.0, another column at -1.1
        // disqualifies it, and one at -1.3 does not.
        for (int j = 0; j < stride && counts; ++j)
            if (j != column && a[j] > b - 0.2) counts = false;
        if (!counts) continue;
        for (int h : list)
            if (h >= 0 && h < haplotypes) score[(size_t)h] += L[(size_t)r * (size_t)haplotypes + (size_t)h];
    }
    int best = -1;
    double mx = -INFINITY;
    for (int h : list)
        if (h >= 0 && h < haplotypes && score[(size_t)h] > mx) {
            mx = score[(size_t)h];
            best = h;
        }
    // Falls back to the list's first entry when no candidate scored above -inf, for instance when
    // none is in range.
    return best >= 0 ? best : list.front();
}
