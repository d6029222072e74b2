// Read clips, mate linking, capped qualities and the read-list utilities.
#include "readdata/read_clip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace {

inline bool isMatchOp(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// Name hash shared by the mate matchers: h = h * 131 + byte.
struct NameHash {
    // Hashes a NUL-terminated name by its bytes, so equal names from different records land in the
    // same bucket. For example, "ab" gives 97*131 + 98 = 12805. The map keys point into the reads'
    // own name storage, so those reads must outlive the map.
    size_t operator()(const char* s) const
    {
        size_t h = 0;
        for (; *s; ++s) h = h * 131 + uint8_t(*s);
        return h;
    }
};
struct NameEq {
    // Compares by content, not by pointer, so two records with equal names share one map entry.
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};
template <class V>
using NameMap = std::unordered_map<const char*, V, NameHash, NameEq>;

// The spans a clip maker works with.  Positions are 64-bit so that a read
// whose leading soft clip reaches before position 0 maps its query offsets
// through a negative virtual unclipped start (usv); the span itself starts
// at us = max(usv, 0) and the bases before 0 are excluded.
struct Geometry {
    int64_t as, ae; // aligned span
    int64_t usv;    // pos minus the leading soft clips
    int64_t us, ue; // unclipped span
    int32_t excl;   // query bases before position 0
};

// Example: pos 5, end 15, cigar 3S10M2S gives usv 2, us 2, ue 17, excl 0. The same read at pos 1
// gives usv -2, us 0, excl 2: its first two query bases map before position 0.
Geometry geometryOf(const Read& r)
{
    int front, back;
    r.getSoftClips(front, back);
    Geometry g;
    g.as = r.pos;
    g.ae = r.end;
    g.usv = g.as - front;
    g.us = std::max<int64_t>(g.usv, 0);
    g.ue = g.ae + back;
    g.excl = g.usv < 0 ? int32_t(-g.usv) : 0;
    return g;
}

// Moves every span by d and derives us again from usv, so the clamp at 0 follows the shift. excl
// keeps the value geometryOf gave it.
void shift(Geometry& g, int64_t d)
{
    g.as += d;
    g.ae += d;
    g.usv += d;
    g.us = std::max<int64_t>(g.usv, 0);
    g.ue += d;
}

// Query offset where a clip starting at sloc begins (sloc inside the aligned
// part); a start at or inside a deletion moves sloc to its end.
int64_t walkStart(const Read& r, int64_t as, int64_t& sloc)
{
    // Example with as 100 and cigar 5M2I5M. sloc 106 gives offset 7 + 1 = 8. sloc 105 stops at the
    // insertion and gives 5, so a clip starting right after a match block begins with the inserted
    // bases.
    int64_t ref = as, q = 0;
    for (int i = 0; i < r.n_cigar; ++i) {
        const int op = r.cigarOp(i);
        const int64_t l = r.cigarLen(i);
        if (isMatchOp(op)) {
            if (sloc < ref + l) return q + (sloc - ref);
            ref += l;
            q += l;
        } else if (op == BAM_CINS) {
            if (ref == sloc) return q;
            q += l;
        } else if (op == BAM_CSOFT_CLIP) {
            q += l;
        } else if (op == BAM_CDEL) {
            if (sloc < ref + l) {
                sloc = ref + l;
                return q;
            }
            ref += l;
        } else if (op == BAM_CREF_SKIP) {
            // A start inside a reference skip gives the offset of the next query base but leaves
            // sloc where it was, unlike a deletion.
            if (sloc < ref + l) return q;
            ref += l;
        }
    }
    return q;
}

// Query offset where a clip ending at eloc ends (eloc inside the aligned
// part); an end inside or right after a deletion moves eloc to its start.
int64_t walkEnd(const Read& r, int64_t as, int64_t& eloc)
{
    // With as 100 and cigar 5M2I5M, eloc 105 is not below 105 in the first block, so the insertion
    // is counted and the result is 7. An insertion on a boundary therefore belongs to both a clip
    // ending there and one starting there.
    int64_t ref = as, q = 0;
    for (int i = 0; i < r.n_cigar; ++i) {
        const int op = r.cigarOp(i);
        const int64_t l = r.cigarLen(i);
        if (isMatchOp(op)) {
            if (eloc < ref + l) return q + (eloc - ref);
            ref += l;
            q += l;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            q += l;
        } else if (op == BAM_CDEL) {
            // The test uses <=, so an end exactly at the deletion's end also moves back to its
            // start, and no deleted positions are left inside the clip.
            if (eloc <= ref + l) {
                eloc = ref;
                return q;
            }
            ref += l;
        } else if (op == BAM_CREF_SKIP) {
            if (eloc <= ref + l) return q;
            ref += l;
        }
    }
    return q;
}

// Reference position of a query offset taken as a clip start: deletions are
// crossed, an insertion or soft clip holding it gives the position after.
int64_t posOfStart(const Read& r, int64_t as, int64_t qoff)
{
    // Example with as 100 and cigar 5M2I5M: qoff 6 lies in the insertion and gives 105, the first
    // reference base after it.
    int64_t ref = as, q = 0;
    for (int i = 0; i < r.n_cigar; ++i) {
        const int op = r.cigarOp(i);
        const int64_t l = r.cigarLen(i);
        if (isMatchOp(op)) {
            if (qoff < q + l) return ref + (qoff - q);
            q += l;
            ref += l;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            if (qoff < q + l) return ref;
            q += l;
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            ref += l;
        }
    }
    return ref;
}

// Reference position of a query offset taken as a clip end: a deletion met
// with no offset left stops at its start, an insertion or soft clip holding
// the offset gives the position where it sits.
int64_t posOfEnd(const Read& r, int64_t as, int64_t qoff)
{
    // Example with as 100 and cigar 5M2I5M: qoff 5 ends the first block and gives 105. With
    // 5M3D5M, qoff 5 also gives 105 (the first block's <= test hits before the deletion), so the
    // deletion stays outside the clip.
    int64_t ref = as, q = 0;
    for (int i = 0; i < r.n_cigar; ++i) {
        const int op = r.cigarOp(i);
        const int64_t l = r.cigarLen(i);
        if (isMatchOp(op)) {
            if (qoff <= q + l) return ref + (qoff - q);
            q += l;
            ref += l;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            if (qoff <= q + l) return ref;
            q += l;
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            if (qoff == q) return ref;
            ref += l;
        }
    }
    return ref;
}

// Outside the aligned part the offset is linear through the soft clips. With pos 5, 3S10M2S, len
// 15: sloc 3 gives 3 - 2 = 1, and sloc 16 gives 15 - (17 - 16) = 14. Only the inner case walks the
// cigar, and only that case may move sloc.
int64_t startOffset(const Read& r, const Geometry& g, int64_t& sloc)
{
    if (sloc <= g.as) return sloc - g.usv;
    if (sloc >= g.ae) return r.len - (g.ue - sloc);
    return walkStart(r, g.as, sloc);
}

int64_t endOffset(const Read& r, const Geometry& g, int64_t& eloc)
{
    if (eloc <= g.as) return eloc - g.usv;
    if (eloc >= g.ae) return r.len - (g.ue - eloc);
    return walkEnd(r, g.as, eloc);
}

// Inverse of startOffset. The second test holds when qoff lies in the trailing soft clip. With the
// read above, qoff 14 gives 17 + 14 - 15 = 16.
int64_t startPosOf(const Read& r, const Geometry& g, int64_t qoff)
{
    if (g.usv + qoff <= g.as) return g.usv + qoff;
    if (g.ue + qoff >= g.ae + r.len) return g.ue + qoff - r.len;
    return posOfStart(r, g.as, qoff);
}

int64_t endPosOf(const Read& r, const Geometry& g, int64_t qoff)
{
    if (g.usv + qoff <= g.as) return g.usv + qoff;
    if (g.ue + qoff >= g.ae + r.len) return g.ue + qoff - r.len;
    return posOfEnd(r, g.as, qoff);
}

// Holds for a paired record with nonzero insert size whose mate is also mapped, with the two mates
// on opposite strands.
bool isTrimmablePair(const Read& r)
{
    if (r.isize == 0) return false;
    if ((r.flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) != BAM_FPAIRED) return false;
    return ((r.flag & BAM_FREVERSE) != 0) != ((r.flag & BAM_FMREVERSE) != 0);
}

// For a reverse read: its aligned end lies past mpos + 1. For a forward read: pos is not beyond
// mpos + isize. The sums are taken in 64 bits so a negative isize cannot wrap.
bool isClippable(const Read& r)
{
    if (r.isReverse()) return r.end > uint32_t(r.mpos + 1);
    return int64_t(r.pos) <= int64_t(r.mpos) + int64_t(r.isize);
}

// First and one-past-last query offsets whose quality reaches minQual.
bool qualityEnds(const Read& r, uint8_t minQual, int64_t& qb, int64_t& qe)
{
    const char* q = r.quals();
    const int32_t n = std::max(r.len, 0);
    if (q == nullptr) {
        qb = 0;
        qe = n;
        return n > 0;
    }
    qb = 0;
    while (qb < n && uint8_t(q[qb]) < minQual) ++qb;
    if (qb == n) return false;
    qe = n;
    while (qe > qb && uint8_t(q[qe - 1]) < minQual) --qe;
    return true;
}

uint8_t capQual(uint8_t q, uint8_t cap) { return q < cap ? q : cap; }

// Out-of-range offsets and reads without bases give 0, so two such lookups compare as equal.
char baseAt(const Read* r, int64_t i)
{
    if (i < 0 || i >= r->len) return 0;
    const char* b = r->bases();
    return b ? b[i] : 0;
}

} // namespace

// ---- ReadClip -----------------------------------------------------------------

bool ReadClip::operator<(const ReadClip& o) const
{
    if (sloc != o.sloc) return sloc < o.sloc;
    return read->compare(*o.read) < 0;
}

// Without a mate no copy is made and the read's own buffer is returned. With a mate, k counts from
// soff and the mate's base is found at its soff + ovlOff + i. Example with matchCap 20 and
// mismatchCap 0: quality 35 becomes 20 where the bases agree and 0 where they differ.
const char* ReadClip::getQuals(char* buf) const
{
    const char* q = read->quals();
    if (mate == nullptr) return q + soff;
    const int32_t n = eoff - soff;
    std::memcpy(buf, q + soff, size_t(std::max(n, 0)));
    for (int32_t i = 0; i < ovlLen; ++i) {
        const int32_t k = ovlOff + i;
        if (k < 0 || k >= n) continue;
        const char b = baseAt(read, soff + k);
        const char m = baseAt(mate->read, int64_t(mate->soff) + mate->ovlOff + i);
        buf[k] = char(capQual(uint8_t(buf[k]), b == m ? matchCap : mismatchCap));
    }
    return buf;
}

// i is an offset into the whole read, not into the clip. Example: soff 10, ovlOff 5, ovlLen 20
// caps i in [15, 35), pairing read offset i with mate overlap base i - 15.
uint8_t ReadClip::getQual(int i) const
{
    uint8_t q = uint8_t(read->quals()[i]);
    if (mate == nullptr) return q;
    const int64_t s = int64_t(soff) + ovlOff;
    if (i < s || i >= s + ovlLen) return q;
    const int64_t j = i - s;
    const char b = baseAt(read, i);
    const char m = baseAt(mate->read, int64_t(mate->soff) + mate->ovlOff + j);
    return capQual(q, b == m ? matchCap : mismatchCap);
}

namespace {

const char* indelQualsOf(const ReadClip& c, const char* text, char* buf)
{
    // A negative clip length counts as empty, so no bytes are filled or copied.
    const int32_t n = std::max(c.eoff - c.soff, 0);
    const char* src;
    if (text == nullptr) {
        std::memset(buf, 'N', size_t(n));
        src = buf;
    } else {
        src = text + c.soff;
    }
    // Without a mate, or with indelCap above 221, the result may point straight into the read's
    // text, offset by soff.
    if (c.mate == nullptr || c.indelCap > 221) return src;
    // buf is filled only when capping is needed; when the text is missing, buf already holds the
    // 'N' run.
    if (src != buf) std::memcpy(buf, src, size_t(n));
    // The cap is written in the text's +33 encoding: indelCap 20 gives '5'.
    const char cap = char(c.indelCap + 33);
    for (int32_t i = 0; i < c.ovlLen; ++i) {
        const int32_t k = c.ovlOff + i;
        if (k >= 0 && k < n && buf[k] > cap) buf[k] = cap;
    }
    return buf;
}

} // namespace

const char* ReadClip::getInsQuals(char* buf) const { return indelQualsOf(*this, read->insQuals(), buf); }
const char* ReadClip::getDelQuals(char* buf) const { return indelQualsOf(*this, read->delQuals(), buf); }

// ---- making clips ---------------------------------------------------------------

bool makeReadClip(const Read* read, Locus a, Locus b, uint8_t minQual, ReadClip& out, int flags)
{
    const Read& r = *read;
    if (r.len <= 0) return false;
    int64_t qb, qe;
    if (!qualityEnds(r, minQual, qb, qe)) return false;
    Geometry g = geometryOf(r);
    // Query bases mapping before position 0 can never be clipped.
    qb = std::max<int64_t>(qb, g.excl);
    if (qb >= qe) return false;
    // Runs when every good base ends inside the leading soft clip. The shift puts the end of the
    // good bases at the old aligned start. Example: pos 100, 20S30M, qe 15: usv 80, and 95 < 100,
    // so d 5 gives usv 85 and as 105. readPos and readEnd below take the shifted values.
    if ((flags & 4) == 0 && qe + g.usv < g.as) shift(g, g.as - g.usv - qe);

    int64_t spanStart, spanEnd;
    const bool aligned = (flags & 1) != 0;
    if (isTrimmablePair(r)) {
        const bool clippable = isClippable(r);
        // Flag 2 picks the aligned span only for a pair that isClippable rejects. A clippable pair
        // keeps its soft clips unless flag 1 is set, and is cut below.
        bool useAligned = aligned || ((flags & 2) != 0 && !clippable);
        spanStart = useAligned ? g.as : g.us;
        spanEnd = useAligned ? g.ae : g.ue;
        // A forward read ends at most |isize| past its span start; a reverse read starts no
        // earlier than its mate.
        if ((flags & 2) != 0 && clippable) {
            if (!r.isReverse())
                spanEnd = std::min<int64_t>(spanEnd, spanStart + std::llabs(int64_t(r.isize)));
            else
                spanStart = std::max<int64_t>(spanStart, r.mpos);
        }
    } else {
        // For other reads, flag 1 or flag 2 alone is enough to drop the soft clips.
        const bool useAligned = (flags & 3) != 0;
        spanStart = useAligned ? g.as : g.us;
        spanEnd = useAligned ? g.ae : g.ue;
    }
    int64_t sloc = std::max<int64_t>(a, spanStart);
    int64_t eloc = std::min<int64_t>(b, spanEnd);
    if (sloc >= eloc) return false;
    // startOffset may push sloc past a deletion, so sloc can reach eloc only here, after the
    // earlier check.
    int64_t soff = startOffset(r, g, sloc);
    // A start before the first good base moves to it. startPosOf gives the new sloc, which can end
    // up at or after eloc.
    if (soff < qb) {
        soff = qb;
        sloc = startPosOf(r, g, qb);
        if (sloc >= eloc) return false;
    }
    int64_t eoff = endOffset(r, g, eloc);
    if (eoff > qe) {
        eoff = qe;
        eloc = endPosOf(r, g, qe);
    }
    // Rejects clips that have no query bases left and clips whose start still lies before position
    // 0.
    if (eoff <= soff || sloc < 0) return false;
    out = ReadClip();
    out.read = read;
    out.soff = int32_t(soff);
    out.eoff = int32_t(eoff);
    out.sloc = uint32_t(sloc);
    // endOffset can pull eloc back to a deletion start, so eloc is held at or above sloc.
    out.eloc = uint32_t(std::max(eloc, sloc));
    out.readPos = uint32_t(g.as);
    out.readEnd = uint32_t(g.ae);
    return true;
}

void makeReadClips(Locus a, Locus b, uint8_t minQual, const std::list<Read*>& reads, std::vector<ReadClip>& clips,
                   int flags)
{
    // Clips come out sorted by operator< and with no mate links. Linking must run after the vector
    // stops growing, since the links are raw pointers into it.
    clips.clear();
    clips.reserve(reads.size());
    ReadClip c;
    for (const Read* r : reads)
        if (makeReadClip(r, a, b, minQual, c, flags)) clips.push_back(c);
    std::sort(clips.begin(), clips.end());
}

// Unlike makeReadClip, there is no quality trimming and no use of soft clips: each clip is the
// window cut to [pos, end).
void makeReadClipsWithIndex(Locus a, Locus b, const std::list<Read*>& reads, std::vector<ReadClip>& clips,
                            std::vector<int>& mateIndex)
{
    clips.clear();
    clips.reserve(reads.size());
    for (const Read* rp : reads) {
        const Read& r = *rp;
        int64_t sloc = std::max<int64_t>(a, r.pos);
        int64_t eloc = std::min<int64_t>(b, r.end);
        if (sloc >= eloc) continue;
        Geometry g = geometryOf(r);
        int64_t soff = startOffset(r, g, sloc);
        // Checked again because startOffset can move sloc to the end of a deletion.
        if (sloc >= eloc) continue;
        int64_t eoff = endOffset(r, g, eloc);
        ReadClip c;
        c.read = rp;
        c.soff = int32_t(soff);
        c.eoff = int32_t(std::max(eoff, soff));
        c.sloc = uint32_t(sloc);
        c.eloc = uint32_t(std::max(eloc, sloc));
        c.readPos = uint32_t(r.pos);
        c.readEnd = r.end;
        clips.push_back(c);
    }
    std::sort(clips.begin(), clips.end());
    // After sorting, the second clip of a name and the first clip point at each other. A third
    // clip of the same name also points at the first, and the first then points at the latest.
    mateIndex.assign(clips.size(), -1);
    NameMap<int> first;
    first.reserve(clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        auto res = first.emplace(clips[i].read->name, int(i));
        if (!res.second) {
            const int j = res.first->second;
            mateIndex[i] = j;
            mateIndex[size_t(j)] = int(i);
        }
    }
}

namespace {

void pairClips(ReadClip* x, ReadClip* y, uint8_t matchCap, uint8_t mismatchCap, uint8_t indelCap)
{
    ReadClip* f = x;
    ReadClip* s = y;
    // f is the clip starting first. Clips whose reference spans do not intersect stay unlinked.
    if (s->sloc < f->sloc) std::swap(f, s);
    if (s->sloc >= f->eloc || f->sloc >= s->eloc) return;
    int64_t off;
    // off is the clip-relative offset in f where s begins. It is linear when s starts in f's
    // leading soft-clip region, or past f's clip end. Otherwise it is found with walkEnd over f's
    // cigar. Example: f clip at 100 with soff 0 on an all-match read, s at 110: off 10.
    if (s->sloc == f->sloc) {
        off = 0;
    } else if (s->sloc <= f->readPos) {
        off = int64_t(s->sloc) - f->sloc;
    } else if (s->sloc < f->readEnd) {
        int64_t p = s->sloc;
        off = walkEnd(*f->read, f->readPos, p) - f->soff;
    } else {
        off = int64_t(f->eoff - f->soff) + s->sloc - f->eloc;
    }
    // The overlap is as long as both clips allow past off. The overlap in s always starts at s's
    // own soff.
    const int64_t len = std::min<int64_t>(int64_t(f->eoff - f->soff) - off, s->eoff - s->soff);
    if (len <= 0 || off < 0) return;
    f->ovlOff = int32_t(off);
    s->ovlOff = 0;
    f->ovlLen = s->ovlLen = int32_t(len);
    f->mate = s;
    s->mate = f;
    f->matchCap = s->matchCap = matchCap;
    f->mismatchCap = s->mismatchCap = mismatchCap;
    f->indelCap = s->indelCap = indelCap;
}

} // namespace

void linkMateClips(std::vector<ReadClip>& clips, uint8_t matchCap, int mismatchCap, int indelCap)
{
    NameMap<size_t> pending;
    pending.reserve(clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        const Read& r = *clips[i].read;
        // A clip is skipped when its read has no mate position, or when the mate starts at or
        // after the clip's end.
        if (r.mpos == -1 || uint32_t(r.mpos) >= clips[i].eloc) continue;
        // The first clip of a name waits. The next one pairs with it and removes the entry, so a
        // third record of the name starts a new wait.
        auto res = pending.emplace(r.name, i);
        if (res.second) continue;
        pairClips(&clips[res.first->second], &clips[i], matchCap, uint8_t(mismatchCap), uint8_t(indelCap));
        pending.erase(res.first);
    }
}

namespace {

// Links a window clip and the whole-read clip of its mate by the overlap of
// the two reads.
void linkByOverlap(ReadClip& c1, ReadClip& c2, uint8_t matchCap, uint8_t mismatchCap, uint8_t indelCap)
{
    const Read& r1 = *c1.read;
    const Read& r2 = *c2.read;
    // The overlap is the intersection of the two reads' aligned spans.
    const int64_t ob = std::max<int64_t>(r1.pos, r2.pos);
    const int64_t oe = std::min<int64_t>(r1.end, r2.end);
    if (ob >= oe) return;
    int64_t start[2], endq[2];
    const Read* rs[2] = {&r1, &r2};
    const ReadClip* cs[2] = {&c1, &c2};
    for (int k = 0; k < 2; ++k) {
        Geometry g = geometryOf(*rs[k]);
        int64_t p = ob;
        // start[k] is the query offset of the overlap start in read k. endq[k] is the offset after
        // that read's own last aligned base; when the walk reaches the end of the read, the
        // trailing soft clip is subtracted.
        start[k] = startOffset(*rs[k], g, p);
        int64_t e = rs[k]->end;
        int front, back;
        rs[k]->getSoftClips(front, back);
        int64_t q = (e <= g.as) ? e - g.usv : walkEnd(*rs[k], g.as, e);
        if (q >= rs[k]->len) q -= back;
        endq[k] = q;
    }
    // When either clip starts after the overlap, both starts advance by the same count so the two
    // reads stay base-aligned.
    const int64_t shortfall =
        std::max<int64_t>({int64_t(0), int64_t(cs[0]->soff) - start[0], int64_t(cs[1]->soff) - start[1]});
    start[0] += shortfall;
    start[1] += shortfall;
    const int64_t l0 = std::min<int64_t>(endq[0], cs[0]->eoff) - start[0];
    const int64_t l1 = std::min<int64_t>(endq[1], cs[1]->eoff) - start[1];
    const int64_t len = std::min(l0, l1);
    if (len <= 0) return;
    c1.ovlOff = int32_t(start[0] - c1.soff);
    c2.ovlOff = int32_t(start[1] - c2.soff);
    c1.ovlLen = c2.ovlLen = int32_t(len);
    c1.mate = &c2;
    c2.mate = &c1;
    c1.matchCap = c2.matchCap = matchCap;
    c1.mismatchCap = c2.mismatchCap = mismatchCap;
    c1.indelCap = c2.indelCap = indelCap;
}

// Covers every query base, but with sloc = eloc = 0 it carries no reference span.
ReadClip wholeReadClip(const Read* r)
{
    ReadClip c;
    c.read = r;
    c.soff = 0;
    c.eoff = r->len;
    c.sloc = c.eloc = 0;
    c.readPos = uint32_t(r->pos);
    c.readEnd = r->end;
    return c;
}

} // namespace

void selectReadClips(std::vector<ReadClip>& clips, const std::list<Read*>& reads, std::vector<ReadClip>& mateClips,
                     uint8_t matchCap, uint8_t mismatchCap, uint8_t indelCap)
{
    std::unordered_map<const Read*, size_t> clipOf;
    clipOf.reserve(clips.size());
    // Maps each read to its first clip; a read listed twice keeps the first index.
    for (size_t i = 0; i < clips.size(); ++i) clipOf.emplace(clips[i].read, i);
    std::vector<const Read*> taken;
    // Only reads whose mate starts before their own end are considered.
    for (const Read* r : reads)
        if (r->mpos != -1 && uint32_t(r->mpos) < r->end) taken.push_back(r);
    // Sorting by name puts mates next to each other. Adjacent equal names are taken two at a time,
    // so a third record of a name is tried with the next one.
    std::stable_sort(taken.begin(), taken.end(),
                     [](const Read* x, const Read* y) { return std::strcmp(x->name, y->name) < 0; });
    mateClips.clear();
    // Each pair adds at most two entries and uses two reads of taken. mateClips therefore never
    // outgrows this reserve, and the pointers that linkByOverlap stores to its back() stay valid.
    mateClips.reserve(taken.size());
    for (size_t i = 0; i + 1 < taken.size();) {
        const Read* r1 = taken[i];
        const Read* r2 = taken[i + 1];
        if (std::strcmp(r1->name, r2->name) != 0) {
            ++i;
            continue;
        }
        i += 2;
        auto c1 = clipOf.find(r1);
        auto c2 = clipOf.find(r2);
        // Each read of the pair that has a window clip gets a whole-read clip of its mate, and the
        // two are linked. Any earlier link of that window clip is replaced.
        if (c1 != clipOf.end()) {
            mateClips.push_back(wholeReadClip(r2));
            linkByOverlap(clips[c1->second], mateClips.back(), matchCap, mismatchCap, indelCap);
        }
        if (c2 != clipOf.end()) {
            mateClips.push_back(wholeReadClip(r1));
            linkByOverlap(clips[c2->second], mateClips.back(), matchCap, mismatchCap, indelCap);
        }
    }
}

// ---- adapter clip of the pileup caller -------------------------------------------

bool Read::getAdapterClip(Locus a, Locus b, Locus site, int pad, uint8_t minQual, ReadClip& out) const
{
    const Read& r = *this;
    if (r.len <= 0) return false;
    Geometry g = geometryOf(r);
    // Query range [qs, qe) and its aligned reference span [as, ae).
    int64_t qs = g.excl, qe = r.len;
    int64_t as = g.as, ae = g.ae;
    if (isTrimmablePair(r)) {
        // A reverse read starting before its mate and ending past mpos + 1 starts at mpos.
        // startOffset may push that start past a deletion.
        if (r.isReverse() && int64_t(r.pos) < r.mpos && int64_t(r.end) > int64_t(r.mpos) + 1) {
            int64_t p = r.mpos;
            int64_t q = startOffset(r, g, p);
            as = p;
            qs = std::max(qs, q);
        } else if (!r.isReverse() && int64_t(r.pos) <= int64_t(r.mpos) + r.isize) {
            int64_t e = std::min<int64_t>(r.end, int64_t(r.pos) + std::llabs(int64_t(r.isize)));
            if (e < r.end) {
                int64_t ee = e;
                qe = std::min(qe, endOffset(r, g, ee));
                ae = ee;
            }
        }
    }
    // Cut to the window.
    if (int64_t(a) >= ae) return false;
    // A window start inside the aligned part is walked. A start in the leading soft clip cuts qs
    // linearly, and as stays at the aligned start.
    if (int64_t(a) > as) {
        int64_t p = a;
        qs = std::max(qs, startOffset(r, g, p));
        as = p;
    } else if (int64_t(a) > g.us) {
        qs = std::max(qs, int64_t(a) - g.usv);
    }
    // The window end follows the same pattern: walked inside the aligned part, linear in the
    // trailing soft clip.
    if (int64_t(b) < ae) {
        int64_t e = b;
        if (e <= as) return false;
        qe = std::min(qe, endOffset(r, g, e));
        ae = e;
    } else if (int64_t(b) < g.ue) {
        qe = std::min<int64_t>(qe, r.len - (g.ue - b));
    }
    if (qs >= qe) return false;
    // Quality ends: bases at or below minQual go at both ends.
    const char* q = r.quals();
    // Unlike qualityEnds, a base equal to minQual is trimmed here.
    int64_t ks = qs, ke = qe;
    if (q != nullptr) {
        while (ks < ke && uint8_t(q[ks]) <= minQual) ++ks;
        while (ke > ks && uint8_t(q[ke - 1]) <= minQual) --ke;
    }
    if (ks >= ke) return false;
    int64_t s = startPosOf(r, g, ks);
    int64_t e = endPosOf(r, g, ke);
    const int64_t site64 = site;
    // Example with site 1000 and pad 10: nearStart holds for an aligned start in [990, 1001], and
    // nearEnd for an aligned end in [1001, 1011]. Near the site the clip keeps the quality-trimmed
    // range, soft clips included. Elsewhere it keeps only the aligned part of [as, ae), without
    // quality trimming.
    const bool nearStart = as >= site64 - pad && as <= site64 + 1;
    const bool nearEnd = ae > site64 && ae <= site64 + pad + 1;
    int64_t cs, ce, spanS, spanE;
    if (nearStart || nearEnd) {
        cs = ks;
        ce = ke;
        spanS = s;
        spanE = e;
    } else {
        int64_t p = std::max<int64_t>(as, g.as), ee = ae;
        cs = std::max<int64_t>(qs, startOffset(r, g, p));
        ce = std::min<int64_t>(qe, endOffset(r, g, ee));
        spanS = as;
        spanE = ae;
    }
    if (ce <= cs) return false;
    const int64_t apad = std::abs(pad);
    // Both reference ends widen by |pad|, and the start is floored at 0.
    int64_t sloc = std::max<int64_t>(spanS - apad, 0);
    // A leading insertion widens the start by its length, and a trailing one widens the end, when
    // the clip reaches that end of the alignment.
    if (s == r.pos && r.n_cigar > 0 && r.cigarOp(0) == BAM_CINS) sloc = std::max<int64_t>(sloc - r.cigarLen(0), 0);
    int64_t eloc = spanE + apad;
    if (e == int64_t(r.end) && r.n_cigar > 0 && r.cigarOp(r.n_cigar - 1) == BAM_CINS) eloc += r.cigarLen(r.n_cigar - 1);
    out.read = this;
    out.soff = int32_t(cs);
    out.eoff = int32_t(ce);
    out.sloc = uint32_t(sloc);
    // Held within the uint32 range.
    out.eloc = uint32_t(std::min<int64_t>(eloc, 0xffffffffll));
    out.mate = nullptr;
    return true;
}

// ---- read lists ------------------------------------------------------------------

namespace {

// A read meets the waiting read of its name whose mate fields and its own
// point at each other (reads of other pairs that share the name wait beside
// it).
template <class Candidate, class Completes>
void extractPairs(std::list<Read*>& from, std::list<Read*>& to, Candidate candidate, Completes completes)
{
    // Iterators are stored because splice leaves the other iterators of a std::list valid.
    NameMap<std::vector<std::list<Read*>::iterator>> seen;
    for (auto it = from.begin(); it != from.end();) {
        Read* r = *it;
        // it advances before any splice, so moving cur to the other list does not break the loop.
        auto cur = it++;
        if (!candidate(*r)) continue;
        std::vector<std::list<Read*>::iterator>& waiting = seen[r->name];
        auto w = std::find_if(waiting.begin(), waiting.end(),
                              [&](std::list<Read*>::iterator f) { return mateFit(**f, *r) == 2; });
        if (w == waiting.end()) {
            waiting.push_back(cur);
        } else if (completes(***w, *r)) {
            to.splice(to.end(), from, *w);
            to.splice(to.end(), from, cur);
            waiting.erase(w);
        } else {
            *w = cur;
        }
    }
}

} // namespace

void extractMatePairs(std::list<Read*>& from, std::list<Read*>& to, int excludeMask)
{
    extractPairs(
        from, to,
        [excludeMask](const Read& r) {
            // Only paired reads whose selectKey shares no bit with excludeMask take part.
            return (r.flag & BAM_FPAIRED) != 0 && (r.selectKey() & uint32_t(excludeMask)) == 0;
        },
        [](const Read&, const Read&) { return true; });
}

void extractOverlappingPairs(std::list<Read*>& from, std::list<Read*>& to)
{
    // Primary records only: a supplementary record of the mate would take
    // the mate's place whenever it meets the read first in the window.
    extractPairs(
        from, to,
        [](const Read& r) { return (r.flag & (BAM_FPAIRED | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) == BAM_FPAIRED; },
        [](const Read& first, const Read& second) { return uint32_t(second.pos) < first.end; });
}

void extractOverlappingMates(std::list<Read*>& from, std::list<Read*>& to)
{
    extractPairs(
        from, to, [](const Read& r) { return r.mpos != -1 && uint32_t(r.mpos) < r.end; },
        [](const Read&, const Read&) { return true; });
}

void readWindow(const Read& r, Locus from, Locus to, Locus& begin, Locus& end)
{
    begin = std::max<Locus>(from, (Locus)r.pos);
    end = std::min<Locus>(to, r.end);
    const int64_t t = r.isize;
    const int f = r.flag;
    // isize must be nonzero and at most 100, and negative values also pass. The pair must be
    // mapped on opposite strands.
    if (t != 0 && t <= 100 && (f & BAM_FPAIRED) != 0 && (f & (BAM_FUNMAP | BAM_FMUNMAP)) == 0 &&
        ((f & BAM_FREVERSE) != 0) != ((f & BAM_FMREVERSE) != 0)) {
        const int64_t m = r.mpos, s = r.pos;
        if ((f & BAM_FREVERSE) != 0) {
            // A reverse read starts its window at mpos, but only when that lies after begin and
            // before end - 1.
            if (m + 1 < (int64_t)r.end && m > (int64_t)begin) begin = (Locus)m;
        } else if (m + t >= s) {
            const int64_t e = s + std::llabs(t);
            if (e < (int64_t)end) end = (Locus)std::max<int64_t>(e, 0);
        }
    }
}
