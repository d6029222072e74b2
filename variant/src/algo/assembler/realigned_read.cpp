/*
 * Builds reads restricted to a read clip, each with its own CIGAR. One constructor cuts the read's
 * original alignment to the clip window, turning soft clips that lie over the window into matches.
 * The other takes a realigned CIGAR and turns leading deletions into a later start position. Both
 * end in cutToClip, which borrows bases and qualities from the source read at the clip's start and
 * points cigar into ownCigar.
 */
#include "algo/assembler/realigned_read.h"

#include <algorithm>
#include <cstring>

#include "algo/assembler/cigar.h"
#include "readdata/read_clip.h"
#include "readdata/read_header.h"

void RealignedRead::copyFrom(const Read& r)
{
    inputIndex = r.inputIndex;
    name = r.name;
    seq = r.seq;
    qual = r.qual;
    len = r.len;
    mapq = r.mapq;
    cls = r.cls;
    flag = r.flag;
    tid = r.tid;
    pos = r.pos;
    end = r.end;
    mtid = r.mtid;
    mpos = r.mpos;
    isize = r.isize;
    readGroup = r.readGroup;
}

// BAM encoding: the operation sits in the low 4 bits and the length above them; an operation equal
// to the last one just lengthens it.
void RealignedRead::append(int op, uint32_t length)
{
    if (!ownCigar.empty() && int(ownCigar.back() & 0xf) == op)
        ownCigar.back() += length << 4;
    else
        ownCigar.push_back(length << 4 | uint32_t(op));
}

void RealignedRead::convertEdges()
{
    if (ownCigar.empty()) return;
    if ((ownCigar.back() & 0xf) == BAM_CINS) ownCigar.back() = (ownCigar.back() & ~0xfu) | BAM_CSOFT_CLIP;
    if ((ownCigar.front() & 0xf) == BAM_CINS) ownCigar.front() = (ownCigar.front() & ~0xfu) | BAM_CSOFT_CLIP;
}

// cigar points into ownCigar's buffer, so ownCigar must not change afterwards; seq and qual stay
// borrowed from the source read.
void RealignedRead::cutToClip(const Read& r, int32_t soff, int32_t eoff)
{
    const char* b = r.bases();
    seq = b != nullptr ? b + soff : nullptr;
    const char* q = r.quals();
    qual = q != nullptr ? q + soff : nullptr;
    len = eoff - soff;
    cigar = ownCigar.data();
    n_cigar = int32_t(ownCigar.size());
}

RealignedRead::RealignedRead(ReadClip clip, bool convertEdgeInsertions)
{
    const Read& r = *clip.read;
    copyFrom(r);
    hapIndex = -1;
    ownCigar.reserve(size_t(std::max(r.n_cigar, 1)));
    int64_t sloc = clip.sloc, eloc = clip.eloc;
    const int64_t soff = clip.soff, eoff = clip.eoff;
    int64_t refPos = r.pos, qPos = 0;
    bool onlyHardBefore = true;
    for (int i = 0; i < r.n_cigar; ++i) {
        const int op = r.cigarOp(i);
        const int64_t l = r.cigarLen(i);
        if (op == BAM_CHARD_CLIP) continue; // never written
        int outOp = op;
        int64_t rs = refPos, re = refPos, qs = qPos, qe = qPos;
        if (op == BAM_CSOFT_CLIP && onlyHardBefore) {
            qe = qPos + l;
            // Example: a read aligned at 100 with a leading soft clip of 10, clip soff 3 and
            // window 100..150. Then b = 93, so the window becomes 93..143 and the clip gives 7
            // matches over 93..100.
            if (refPos > sloc) {
                // The clip reaches left of the aligned start: the soft clip
                // laid onto the reference becomes aligned bases.
                const int64_t b = soff + (refPos - l) - qPos;
                if (b < sloc) {
                    eloc += b - sloc;
                    sloc = b;
                }
                outOp = BAM_CMATCH;
                rs = refPos - l;
                re = refPos;
            }
        } else if (op == BAM_CSOFT_CLIP) {
            qe = qPos + l;
            if (refPos < eloc) {
                outOp = BAM_CMATCH;
                re = refPos + l;
            }
        } else {
            if (bam_cigar_ref(op)) re = refPos + l;
            if (bam_cigar_query(op)) qe = qPos + l;
        }
        onlyHardBefore = false;
        // Once past both the window's reference end and its query end, nothing further can
        // overlap.
        if (rs >= eloc && qPos >= eoff) break;
        if (re > sloc || qe > soff) {
            // The length is the overlap with the reference window; operations with no reference
            // span, such as insertions, use the query overlap instead.
            int64_t opl = std::min(re, eloc) - std::max(rs, sloc);
            if (opl == 0) opl = std::min(qe, eoff) - std::max(qs, soff);
            // A clip that disagrees with its read's alignment gives no
            // operation of its own instead of a broken one.
            if (opl > 0) append(outOp, uint32_t(opl));
        }
        refPos = re;
        qPos = qe;
    }
    if (convertEdgeInsertions) convertEdges();
    pos = int32_t(sloc);
    end = uint32_t(eloc);
    cutToClip(r, clip.soff, clip.eoff);
}

RealignedRead::RealignedRead(ReadClip& clip, int position, const Cigar& newCigar, int hap, bool convertEdgeInsertions)
{
    const Read& r = *clip.read;
    copyFrom(r);
    hapIndex = hap;
    pos = position;
    end = uint32_t(position);
    ownCigar.reserve(std::max<size_t>(newCigar.size(), 1));
    for (const uint32_t e : newCigar) {
        const int op = int(e & 0xf);
        const uint32_t l = e >> 4;
        // Leading deletions become a shift of the start position.
        if (op == BAM_CDEL && ownCigar.empty()) {
            pos += int32_t(l);
            end += l;
            continue;
        }
        ownCigar.push_back(e);
        if (bam_cigar_ref(op)) end += l;
    }
    if (convertEdgeInsertions) convertEdges();
    cutToClip(r, clip.soff, clip.eoff);
    // The clip is rewritten to the new coordinates: offsets relative to the cut sequence,
    // locations set to the new span.
    clip.eoff -= clip.soff;
    clip.soff = 0;
    clip.sloc = uint32_t(pos);
    clip.eloc = end;
}

RealignedRead::~RealignedRead() = default;

void RealignedRead::toBam(bam1_t* out) const
{
    Read::toBam(out);
    // The read group id is written with its terminating NUL, hence the length plus one.
    if (readGroup != nullptr && readGroup->id != nullptr)
        bam1_aux_append(out, "RG", 'Z', int(std::strlen(readGroup->id)) + 1,
                        reinterpret_cast<const uint8_t*>(readGroup->id));
}
