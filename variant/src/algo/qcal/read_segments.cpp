// Read preparation for counting: the used part of a read as a segment list,
// its base-alignment window, and the bases inside known sites.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "algo/qcal/align_qual_base.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"

namespace {

// One kept piece of the clipped alignment: a segment code, its length (inserted bases for SEG_INS,
// reference bases otherwise), its half-open reference range, and the read offset and number of
// read bases it covers.
struct Seg {
    int32_t code;
    int64_t len;
    int64_t refStart;
    int64_t refEnd;
    int64_t queryStart;
    int64_t queryLen;
};

} // namespace

// Clips the CIGAR to the fragment span and keeps the match, insertion and deletion pieces in
// order, with SEG_GAP where the reference jumps. It writes their codes and lengths to codes and
// lengths, using thread-local scratch when either is null. It then fills seg with the clip flags,
// used length, aligned span and base-alignment window.
void AlignQualBase::prepareSegments(const Read& read, int64_t contigLength, Segments& seg, std::vector<int32_t>* codes,
                                    std::vector<int32_t>* lengths) const
{
    seg = Segments();
    // Reused per thread; it is cleared here because it still holds the previous read's pieces.
    thread_local std::vector<Seg> segs;
    segs.clear();

    // Bases beyond the fragment's ends are adapter sequence.
    int64_t spanStart = read.pos, spanEnd = read.end;
    const uint32_t f = read.flag;
    // Applies only to a pair under the SAM flags: paired, both mates mapped, strands opposite
    // (0x10 differs from 0x20), and a nonzero insert size.
    if (read.isize != 0 && (f & 0x1) != 0 && (f & 0x4) == 0 && (f & 0x8) == 0 && ((f >> 4) & 1) != ((f >> 5) & 1)) {
        if ((f & 0x10) != 0) {
            // Reverse read: bases before the mate's start are cut. For example, pos 100, end 200
            // and mpos 120 give spanStart 120.
            if (int64_t(read.mpos) + 1 < int64_t(read.end)) spanStart = std::max<int64_t>(spanStart, read.mpos);
        } else {
            // Forward read: the span ends |isize| after pos. For example, pos 100, end 200 and
            // isize 80 give spanEnd 180.
            if (int64_t(read.pos) <= int64_t(read.mpos) + read.isize)
                spanEnd = std::min<int64_t>(spanEnd, int64_t(read.pos) + std::llabs(int64_t(read.isize)));
        }
    }

    int64_t refPos = read.pos, readOff = 0;
    int64_t prevEnd = -1;
    // Stops once the reference position passes spanEnd, because later operations cannot overlap
    // the span.
    for (int i = 0; i < read.n_cigar && refPos <= spanEnd; ++i) {
        const int op = read.cigarOp(i);
        const int64_t l = read.cigarLen(i);
        int32_t code = 0;
        int64_t s = 0, e = 0, qs = 0, ql = 0;
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            s = std::max(refPos, spanStart);
            e = std::min(refPos + l, spanEnd);
            if (s < e) {
                code = SEG_MATCH;
                qs = readOff + (s - refPos);
                ql = e - s;
            }
            refPos += l;
            readOff += l;
            break;
        case BAM_CINS:
            // An insertion is kept even at either span edge; it takes no reference, so s and e
            // both equal refPos.
            if (refPos >= spanStart && refPos <= spanEnd) {
                code = SEG_INS;
                s = e = refPos;
                qs = readOff;
                ql = l;
            }
            readOff += l;
            break;
        case BAM_CDEL:
            s = std::max(refPos, spanStart);
            e = std::min(refPos + l, spanEnd);
            if (s < e) {
                code = SEG_DEL;
                qs = readOff;
            }
            refPos += l;
            break;
        case BAM_CREF_SKIP:
            refPos += l;
            break;
        case BAM_CSOFT_CLIP:
            readOff += l;
            break;
        default:
            break;
        }
        if (code == 0) continue;
        // A jump in reference position between kept pieces, as after an N skip, becomes an
        // explicit gap entry and sets refSkip.
        if (!segs.empty() && s > prevEnd) {
            segs.push_back({SEG_GAP, s - prevEnd, prevEnd, s, qs, 0});
            seg.refSkip = true;
        }
        segs.push_back({code, code == SEG_INS ? l : e - s, s, e, qs, ql});
        prevEnd = e;
    }

    thread_local std::vector<int32_t> localCodes, localLengths;
    std::vector<int32_t>& oc = codes != nullptr ? *codes : localCodes;
    std::vector<int32_t>& ol = lengths != nullptr ? *lengths : localLengths;
    oc.clear();
    ol.clear();
    // Nothing of the read overlaps the span, so count stays 0 and both output lists stay empty.
    if (segs.empty()) {
        seg.usedLength = 0;
        return;
    }

    // The bases before the first segment: dropped when the span was cut,
    // else a leading soft clip.
    const int64_t o = segs.front().queryStart;
    seg.usedLength = read.len;
    if (o > 0) {
        seg.leadingClip = true;
        // When the first piece starts after read.pos, because the span or a skip moved it, the
        // leading bases are removed through firstBase and usedLength. Otherwise they are listed as
        // a clip.
        if (segs.front().refStart > read.pos) {
            seg.firstBase = int32_t(o);
            seg.usedLength = int32_t(read.len - o);
        } else {
            oc.push_back(SEG_CLIP);
            ol.push_back(int32_t(o));
        }
    }
    int64_t covered = o;
    for (const Seg& s : segs) {
        oc.push_back(s.code);
        ol.push_back(int32_t(s.len));
        covered += s.queryLen;
    }
    const int64_t firstRefStart = segs.front().refStart;
    const int64_t lastRefEnd = segs.back().refEnd;
    if (covered < read.len) {
        const int64_t remaining = read.len - covered;
        seg.trailingClip = true;
        // The same rule applies at the end. If the last piece stops short of read.end, the tail
        // leaves usedLength and a deletion left last is dropped. Otherwise the tail becomes a
        // trailing clip.
        if (lastRefEnd < int64_t(read.end)) {
            seg.usedLength -= int32_t(remaining);
            if (!oc.empty() && oc.back() == SEG_DEL) {
                oc.pop_back();
                ol.pop_back();
                segs.pop_back();
            }
        } else {
            oc.push_back(SEG_CLIP);
            ol.push_back(int32_t(remaining));
        }
    }
    seg.count = int32_t(oc.size());

    // Aligned span; a leading deletion is left out.
    int first = 0;
    while (first < seg.count && oc[first] == SEG_CLIP) ++first;
    seg.alignedStart = firstRefStart;
    // A deletion at the very front has no read base, so the aligned start moves past it and
    // leadingSkipped records that.
    if (first == 0 && seg.count > 0 && oc[0] == SEG_DEL) {
        seg.alignedStart += ol[0];
        seg.leadingSkipped = 1;
        first = 1;
    }
    seg.alignedEnd = segs.empty() ? seg.alignedStart : segs.back().refEnd;
    if (seg.alignedEnd < seg.alignedStart) seg.alignedEnd = seg.alignedStart;

    int last = seg.count - 1;
    while (last >= 0 && oc[last] == SEG_CLIP) --last;
    // An insertion at an unclipped end widens the window on that side by its length.
    seg.leadingInsertion = (!seg.leadingClip && first < seg.count && oc[first] == SEG_INS) ? ol[first] : 0;
    seg.trailingInsertion = (!seg.trailingClip && last >= first && oc[last] == SEG_INS) ? ol[last] : 0;
    // Example: baqBandWidth 7 gives half 3. With alignedStart 100 and a 2-base leading insertion,
    // windowStart is 95. The end is capped at contigLength.
    const int half = baqBandWidth / 2;
    seg.windowStart = std::max<int64_t>(0, seg.alignedStart - half - seg.leadingInsertion);
    seg.windowEnd = std::min<int64_t>(contigLength, seg.alignedEnd + half + seg.trailingInsertion);
    if (seg.windowEnd < seg.windowStart) seg.windowEnd = seg.windowStart;
}

// Maps reference offset t, counted from the walk's start, to a read offset. r, g and entry carry
// the read offset, reference offset and entry index between calls, so a later call with a larger t
// resumes where the previous one stopped. Match and clip entries advance both offsets; insertions
// advance only r.
int AlignQualBase::refToReadOffset(const int32_t* codes, const int32_t* lengths, int count, int64_t t, int& r,
                                   int64_t& g, int& entry)
{
    for (; entry < count; ++entry) {
        const int64_t n = lengths[entry];
        switch (codes[entry]) {
        case SEG_MATCH:
        case SEG_CLIP:
            if (t < g + n) return int(r + (t - g));
            g += n;
            r += int(n);
            break;
        case SEG_INS:
            r += int(n);
            break;
        case SEG_DEL:
            // A position inside a deletion maps to the read base before it, or -1 when the
            // deletion comes first.
            if (t < g + n) return r - 1;
            g += n;
            break;
        default:
            std::fprintf(stderr, "Error: unrecognized CIGAR operator3 %d\n", codes[entry]);
            break;
        }
    }
    // A t beyond every entry gives 0.
    return 0;
}

// Sets mask to 1 for each used read base inside a known-site interval [first, second). Intervals
// that miss refLength bases from readStart, or miss the aligned span [alignedStart,
// alignedStart+alignedLength), are skipped.
void AlignQualBase::markKnownSites(const int32_t* codes, const int32_t* lengths, int count,
                                   const std::vector<std::pair<int32_t, int32_t>>& known, int usedLength,
                                   int64_t alignedStart, int64_t alignedLength, int64_t readStart, int64_t refLength,
                                   std::vector<uint8_t>& mask)
{
    mask.assign(size_t(std::max(usedLength, 0)), 0);
    const int64_t A = alignedStart, W = alignedLength, R = readStart;
    for (const auto& iv : known) {
        const int64_t s = iv.first, e = iv.second;
        if (s - R >= refLength || e <= R || e <= A || s - A >= W) continue;
        int r = 0, entry = 0;
        int64_t g = 0;
        // An end outside the aligned span marks up to the read's edge. Otherwise both ends are
        // mapped by one shared walk, with the inclusive end e-1 plus one. Example: alignedStart
        // 100, one 50-base match and interval [110,115) give from 10 and to 15.
        int from = s < A ? 0 : std::max(0, refToReadOffset(codes, lengths, count, s - A, r, g, entry));
        int to = e - A > W ? usedLength : refToReadOffset(codes, lengths, count, e - A - 1, r, g, entry) + 1;
        from = std::max(from, 0);
        to = std::min(to, usedLength);
        for (int i = from; i < to; ++i) mask[size_t(i)] = 1;
    }
}
