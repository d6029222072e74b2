/*
 * Cuts spliced alignments into pieces at their reference-skip (N) operations and trims reads to a
 * reference window, building each result as a new BAMRead. splitAtJunctions walks a read's CIGAR
 * and passes each piece that overlaps the window, and each junction that touches it, to an
 * OverhangFixer when one is given; otherwise it appends the pieces to a deque. makePiece copies
 * the operations between two N's and replaces what lies outside them with hard clips. SplitPiece
 * records a read's span widened by its soft clips, plus a clip window, and clippedRead cuts the
 * read to that window. Both build records through makePieceRead, which reuses two thread-local
 * scratch records, so each thread builds one piece at a time.
 */
#include "readdata/junction_split.h"

#include <algorithm>
#include <climits>
#include <new>

#include "readdata/bam/bam_record.h"
#include "readdata/overhang_fixer.h"
#include "readdata/read.h"

namespace {

// CIGAR words as in BAM: length in the upper 28 bits, operation in the low 4; 10M is 10<<4|0 =
// 160.
inline uint32_t cigarWord(int op, uint32_t len) { return len << 4 | uint32_t(op); }
inline int opOf(uint32_t w) { return int(w & 0xf); }
inline uint32_t lenOf(uint32_t w) { return w >> 4; }

// Total H run at the start plus the S run right after it.
int32_t leadClips(const uint32_t* cigar, int n)
{
    int32_t total = 0;
    int i = 0;
    for (; i < n && opOf(cigar[i]) == BAM_CHARD_CLIP; ++i) total += int32_t(lenOf(cigar[i]));
    for (; i < n && opOf(cigar[i]) == BAM_CSOFT_CLIP; ++i) total += int32_t(lenOf(cigar[i]));
    return total;
}

int32_t refLength(const uint32_t* cigar, int n)
{
    int64_t total = 0;
    for (int i = 0; i < n; ++i)
        if (bam_cigar_ref(opOf(cigar[i]))) total += lenOf(cigar[i]);
    // Summed in 64 bits and capped at INT32_MAX so that the int32 result cannot wrap.
    return int32_t(std::min<int64_t>(total, INT32_MAX));
}

// One scratch record per thread for building pieces.
struct ScratchRecord {
    bam1_t* rec = bam1_init();
    ~ScratchRecord() { bam1_destroy(rec); }
};

bam1_t* scratchRecord(int which)
{
    // Two per thread: slot 0 receives the source read as BAM and slot 1 the piece being built;
    // every makePieceRead call overwrites both.
    thread_local ScratchRecord scratch[2];
    return scratch[which].rec;
}

} // namespace

// Soft clips before the first aligned operation, with hard clips passed over: H5 S3 M10 gives 3.
int32_t leadingSoftClip(const uint32_t* cigar, int n)
{
    int32_t total = 0;
    for (int i = 0; i < n; ++i) {
        const int op = opOf(cigar[i]);
        if (op == BAM_CSOFT_CLIP)
            total += int32_t(lenOf(cigar[i]));
        else if (op != BAM_CHARD_CLIP)
            break;
    }
    return total;
}

// Example: 10M 4S 2H gives 4; a CIGAR made only of clips gives 0, so its soft clips are not also
// counted here after leadingSoftClip has counted them.
int32_t trailingSoftClip(const uint32_t* cigar, int n)
{
    int first = 0; // first operation after the leading clip run
    while (first < n && (opOf(cigar[first]) == BAM_CSOFT_CLIP || opOf(cigar[first]) == BAM_CHARD_CLIP)) ++first;
    int32_t total = 0;
    for (int i = n - 1; i >= 0; --i) {
        const int op = opOf(cigar[i]);
        if (op != BAM_CSOFT_CLIP && op != BAM_CHARD_CLIP) break;
        if (i < first) return 0; // the trailing run reaches the leading one
        if (op == BAM_CSOFT_CLIP) total += int32_t(lenOf(cigar[i]));
    }
    return total;
}

// Folds deletions and skips next to an end hard clip into the clip: 5H 3D 10M becomes 8H 10M. It
// returns the length folded at the start (3 here) so the caller can shift the position; nothing
// folded at the end is returned.
int normalizeEndHardClips(std::vector<uint32_t>& cigar)
{
    int lead = 0;
    if (!cigar.empty() && opOf(cigar[0]) == BAM_CHARD_CLIP) {
        size_t k = 1;
        uint32_t add = 0;
        while (k < cigar.size() && (opOf(cigar[k]) == BAM_CDEL || opOf(cigar[k]) == BAM_CREF_SKIP))
            add += lenOf(cigar[k++]);
        if (k > 1) {
            cigar[0] = cigarWord(BAM_CHARD_CLIP, lenOf(cigar[0]) + add);
            cigar.erase(cigar.begin() + 1, cigar.begin() + long(k));
        }
        lead = int(add);
    }
    // At least two operations, so a lone H is not treated as both the leading and the trailing
    // clip.
    if (cigar.size() >= 2 && opOf(cigar.back()) == BAM_CHARD_CLIP) {
        size_t last = cigar.size() - 1;
        size_t k = last;
        uint32_t add = 0;
        while (k > 0 && (opOf(cigar[k - 1]) == BAM_CDEL || opOf(cigar[k - 1]) == BAM_CREF_SKIP))
            add += lenOf(cigar[--k]);
        if (k < last) {
            cigar[last] = cigarWord(BAM_CHARD_CLIP, lenOf(cigar[last]) + add);
            cigar.erase(cigar.begin() + long(k), cigar.begin() + long(last));
        }
    }
    return lead;
}

BAMRead* makePieceRead(const Read& read, int pos, const uint32_t* cigar, int nCigar, int queryStart, int queryLength)
{
    bam1_t* src = scratchRecord(0);
    read.toBam(src);
    bam1_t* out = scratchRecord(1);
    // The end is pos plus the piece's reference length; it is stored in the record and also as
    // cachedEnd.
    const int32_t end = pos + refLength(cigar, nCigar);
    // A read without stored sequence gives a piece without bases or qualities; otherwise the piece
    // gets the query slice of queryLength bases from queryStart.
    const bool haveSeq = read.len > 0;
    const int l = haveSeq ? queryLength : 0;
    const char* bases = haveSeq ? read.bases() + queryStart : "";
    const uint8_t* quals = haveSeq ? reinterpret_cast<const uint8_t*>(read.quals()) + queryStart : nullptr;
    // l_qname counts the name's terminating NUL, hence - 1; flags, mate fields and aux data come
    // from the source, and a build failure is thrown as bad_alloc.
    if (bam1_build(out, bam1_qname(src), src->core.l_qname - 1, src->core.flag, src->core.tid, pos, end, src->core.mapq,
                   nCigar, cigar, src->core.mtid, src->core.mpos, src->core.isize, l, bases, quals, src->l_aux,
                   bam1_aux(src)) < 0)
        throw std::bad_alloc();
    out->cachedEnd = end;
    auto* piece = new BAMRead(out, read.readGroup, false);
    piece->inputIndex = read.inputIndex;
    return piece;
}

// Builds the piece from CIGAR operations first to last - 1, where first follows an N (or is 0) and
// last is the next N (or n).
BAMRead* makePiece(const Read& read, int first, int last)
{
    const uint32_t* cigar = read.cigar;
    const int n = read.n_cigar;
    int64_t refStart = read.pos, refEnd = read.pos;
    int queryStart = 0, queryEnd = 0;
    std::vector<uint32_t> out;
    out.reserve(size_t(last - first) + 2);
    // Operations before first move refStart and queryStart to the piece's start; every operation
    // before last moves refEnd and queryEnd to its end.
    for (int i = 0; i < last; ++i) {
        const int op = opOf(cigar[i]);
        const uint32_t len = lenOf(cigar[i]);
        if (i < first) {
            if (bam_cigar_ref(op)) refStart += len;
            if (bam_cigar_query(op)) queryStart += int(len);
        } else {
            out.push_back(cigar[i]);
        }
        if (bam_cigar_ref(op)) refEnd += len;
        if (bam_cigar_query(op)) queryEnd += int(len);
    }
    if (first > 0) {
        // The leading hard clip is the source's leading soft clip plus the reference length before
        // the piece: for 3S 10M 100N 20M, the piece of 20M gets 3 + 110 = 113H.
        const int64_t leadH = leadingSoftClip(cigar, n) + (refStart - read.pos);
        if (leadH > 0) out.insert(out.begin(), cigarWord(BAM_CHARD_CLIP, uint32_t(leadH)));
    }
    if (last < n - 1) {
        // Likewise at the end: for that read the first piece, 3S 10M, gets 0 + (read.end - refEnd
        // = 130 - 10) = 120H appended.
        const int64_t trailH = trailingSoftClip(cigar, n) + (int64_t(read.end) - refEnd);
        if (trailH > 0) out.push_back(cigarWord(BAM_CHARD_CLIP, uint32_t(trailH)));
    }
    const int g = normalizeEndHardClips(out);
    // g moves the position past any deletions or skips folded into the leading clip.
    return makePieceRead(read, int(refStart) + g, out.data(), int(out.size()), queryStart, queryEnd - queryStart);
}

// True when any M, = or X operation has a nonzero length.
bool alignsBases(const Read& read)
{
    for (int i = 0; i < read.n_cigar; ++i) {
        const int op = opOf(read.cigar[i]);
        if ((op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) && lenOf(read.cigar[i]) > 0) return true;
    }
    return false;
}

// ---- SplitPiece ---------------------------------------------------------------

void SplitPiece::set(Read* r, int lo, int hi, bool own)
{
    read = r;
    owned = own ? 1 : 0;
    if (r == nullptr) {
        softStart = softEnd = clipStart = clipEnd = readLength = 0;
        return;
    }
    // softStart and softEnd widen the aligned span by the soft clips (pos 100 with 5S 50M gives
    // softStart 95); the clip window is that span limited to lo..hi.
    softStart = r->pos - leadingSoftClip(r->cigar, r->n_cigar);
    softEnd = int32_t(r->end) + trailingSoftClip(r->cigar, r->n_cigar);
    clipStart = std::max(softStart, lo);
    clipEnd = std::min(hi, softEnd);
    readLength = r->len;
}

bool SplitPiece::whole() const
{
    // Whole when the window covers the soft-clipped span; a span that starts before 0 counts as
    // covered when the window starts at 0.
    return (clipStart == softStart || (clipStart == 0 && softStart < 0)) && clipEnd == softEnd;
}

Read* SplitPiece::clippedRead() const
{
    if (read == nullptr) return nullptr;
    if (whole() || clipEnd <= clipStart) return read;
    // S and E bound the query bases kept: S counts bases cut at the start, and E is readLength
    // minus those cut at the end. With softStart 95, clipStart 100, softEnd 155, clipEnd 150 and
    // readLength 60, S is 5 and E is 55.
    int S = clipStart - softStart;
    if (clipStart == 0 && softStart < 0) S = 0;
    const int endCut = softEnd - clipEnd;
    const int E = readLength - endCut;
    // A range beyond the query (not made for well-formed reads) is left alone.
    if (S < 0 || E > readLength || E <= S) return read;

    const uint32_t* cigar = read->cigar;
    const int n = read->n_cigar;
    std::vector<uint32_t> out;
    out.reserve(size_t(n) + 2);
    // The leading hard clip takes the original one plus the S cut bases: firstH 0 and S 5 give 5H.
    const int firstH = n > 0 && opOf(cigar[0]) == BAM_CHARD_CLIP ? int(lenOf(cigar[0])) : 0;
    if (firstH + S != 0) out.push_back(cigarWord(BAM_CHARD_CLIP, uint32_t(firstH + S)));
    // h is the query offset of the current operation; qDropped counts query bases cut at the
    // front, and leadAdj and trailAdj correct the end hard clips: each deletion cut off adds its
    // length, and each inserted base cut off subtracts one.
    int h = 0, qDropped = 0, leadAdj = 0, trailAdj = 0;
    for (int i = 0; i < n; ++i) {
        const int op = opOf(cigar[i]);
        const int L = int(lenOf(cigar[i]));
        if (op == BAM_CHARD_CLIP) continue;
        const bool spans = op == BAM_CMATCH || op == BAM_CINS || op == BAM_CREF_SKIP || op == BAM_CSOFT_CLIP ||
                           op == BAM_CEQUAL || op == BAM_CDIFF;
        if (spans && L > 0) {
            const int lo = std::max(h, S), hi = std::min(h + L, E);
            if (hi - lo > 0) out.push_back(cigarWord(op, uint32_t(hi - lo)));
            if (op == BAM_CREF_SKIP) continue; // consumes no query
            if (h + L <= S) {
                qDropped += L;
                if (op == BAM_CINS) leadAdj -= L;
            } else if (h >= S) {
                if (op == BAM_CINS && h + L > E) trailAdj -= std::min(L, h + L - E);
            } else { // h < S < h + L
                qDropped += S - h;
                if (op == BAM_CINS) leadAdj -= std::min(L, S - h);
            }
            h += L;
        } else {
            // Operations that span nothing, such as D, are kept only when their offset lies inside
            // S..E.
            if (S <= h && h < E) out.push_back(cigar[i]);
            if (op == BAM_CDEL) {
                if (h < S)
                    leadAdj += L;
                else if (h >= E)
                    trailAdj += L;
            }
        }
    }
    const int lastH = n > 1 && opOf(cigar[n - 1]) == BAM_CHARD_CLIP ? int(lenOf(cigar[n - 1])) : 0;
    // T is the original trailing hard clip plus the bases cut at the end, corrected for deletions
    // and insertions cut there.
    const int T = lastH + endCut + trailAdj;
    if (T > 0) out.push_back(cigarWord(BAM_CHARD_CLIP, uint32_t(T)));
    // leadAdj goes into the first element, which is the leading hard clip when one was written.
    if (leadAdj != 0 && !out.empty()) out[0] = cigarWord(opOf(out[0]), uint32_t(int(lenOf(out[0])) + leadAdj));
    normalizeEndHardClips(out);
    int newPos = read->pos;
    // When query is cut at the front, the position moves by how much the leading clips grew: pos
    // 100 with 5S 50M and S 10 gives 10H 45M, so 100 + 10 - 5 = 105.
    if (qDropped != 0) newPos = read->pos + leadClips(out.data(), int(out.size())) - leadClips(cigar, n);
    return makePieceRead(*read, newPos, out.data(), int(out.size()), qDropped, E - S);
}

void SplitPiece::applyClip()
{
    Read* r = clippedRead();
    // An unchanged read needs nothing freed or reset.
    if (r == read) return;
    if (owned && read != nullptr) delete read;
    set(r, 0, INT_MAX, true);
}

size_t splitAtJunctions(Read* read, std::deque<SplitPiece>& out, int winStart, int winEnd, OverhangFixer* fixer)
{
    // Every piece gets the window 0..INT_MAX; built pieces are owned, but the unsplit read passed
    // on as it is is not.
    auto add = [&](Read* r, bool own) {
        SplitPiece p;
        p.set(r, 0, INT_MAX, own);
        if (fixer != nullptr)
            fixer->addPiece(p);
        else
            out.push_back(p);
    };
    const uint32_t* cigar = read->cigar;
    const int n = read->n_cigar;
    int64_t pieceStart = read->pos, cursor = read->pos;
    int lastN = -1;
    for (int i = 0; i < n; ++i) {
        const int op = opOf(cigar[i]);
        const uint32_t L = lenOf(cigar[i]);
        if (op == BAM_CREF_SKIP) {
            // A piece is emitted only when its reference span, pieceStart to cursor, overlaps the
            // window.
            if (pieceStart < winEnd && winStart < cursor) add(makePiece(*read, lastN + 1, i), true);
            const Junction j{int32_t(cursor), int32_t(cursor + L)};
            // A junction goes to the fixer only when its span, cursor to cursor + L, overlaps the
            // window.
            if (fixer != nullptr && winStart < cursor + L && cursor < winEnd) fixer->addJunction(j);
            cursor += L;
            pieceStart = cursor;
            lastN = i;
        } else if (bam_cigar_ref(op)) {
            cursor += L;
        }
    }
    // A read without N goes out as itself, unowned and without the window test.
    if (lastN < 0)
        add(read, false);
    else if (winStart < cursor && pieceStart < winEnd)
        add(makePiece(*read, lastN + 1, n), true);
    // With a fixer the pieces go there instead, so the returned size counts only what the deque
    // already held.
    return out.size();
}
