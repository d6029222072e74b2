// Read and BAMRead: fields, lazy decoding, BI/BD, cigar walking and clips.
#include "readdata/read.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/error.h"
#include "readdata/read_arena.h"
#include "readdata/read_header.h"

namespace {

// The sixteen base letters, indexed by the 4-bit base code BAM uses; both lookup tables below are
// built from this one string.
constexpr const char kSeqAlphabet[] = "=ACMGRSVTWYHKDBN";

// Packed byte -> its two letters.
struct DecodeTable {
    // pair[b] holds the two letters of packed byte b, the high nibble first as BAM stores the
    // earlier base there; byte 0x12, for example, gives 'A' then 'C'.
    char pair[256][2];
    DecodeTable()
    {
        for (int b = 0; b < 256; ++b) {
            pair[b][0] = kSeqAlphabet[b >> 4];
            pair[b][1] = kSeqAlphabet[b & 15];
        }
    }
};
// Built once during static initialisation; BAMRead::bases() copies two letters per packed byte
// straight from it.
const DecodeTable kDecode;

// Letter -> 4-bit code; lower case as upper case, anything unknown as N.
struct PackTable {
    uint8_t code[256];
    PackTable()
    {
        // Every byte starts at 15, the code of 'N', so a letter outside the alphabet packs as N.
        for (int c = 0; c < 256; ++c) code[c] = 15;
        for (int i = 0; i < 16; ++i) {
            uint8_t c = uint8_t(kSeqAlphabet[i]);
            code[c] = uint8_t(i);
            // Adding 32 maps an upper-case letter to its lower-case form, so 'a' (97) gets the
            // code of 'A' (65); '=' has no lower case and is skipped.
            if (c >= 'A' && c <= 'Z') code[c + 32] = uint8_t(i);
        }
    }
};
const PackTable kPack;

// Segment type of a cigar operation code (H counts as SegOther here).
inline int32_t segTypeOf(int op)
{
    // M, = and X all count as SegMatch, so one mask bit selects all three; N, P, H and codes above
    // 9 fall to SegOther.
    switch (op) {
    case BAM_CMATCH:
    case BAM_CEQUAL:
    case BAM_CDIFF:
        return SegMatch;
    case BAM_CINS:
        return SegInsertion;
    case BAM_CDEL:
        return SegDeletion;
    case BAM_CSOFT_CLIP:
        return SegSoftClip;
    default:
        return SegOther;
    }
}

// A 4-bit operation field can hold codes 10 to 15, which have no letter; the op <= 9 test makes
// them consume neither query nor reference.
inline bool consumesQuery(int op) { return op <= 9 && bam_cigar_query(op); }
inline bool consumesRef(int op) { return op <= 9 && bam_cigar_ref(op); }
inline bool isMatchOp(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// Bases of the soft clips at one end of a read's CIGAR (hard clips passed
// over): from operation i on, stepping by step (1 the front, -1 the back).
int softClipBases(const Read& r, int i, int step)
{
    // Hard clips are stepped over and the walk stops at the first operation that is neither clip.
    // For "2H3S10M4S" the front gives 3 and the back gives 4.
    int bases = 0;
    for (; i >= 0 && i < r.n_cigar; i += step) {
        int op = r.cigarOp(i);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        bases += int(r.cigarLen(i));
    }
    return bases;
}

} // namespace

// Packs two bases per byte, the first in the high nibble; out must hold (n + 1) / 2 bytes. "ACG"
// packs to 0x12, 0x40, so an odd count leaves the last low nibble 0.
void packBases(const char* text, int n, uint8_t* out)
{
    int i = 0;
    for (; i + 1 < n; i += 2)
        out[i >> 1] = uint8_t(kPack.code[uint8_t(text[i])] << 4 | kPack.code[uint8_t(text[i + 1])]);
    if (i < n) out[i >> 1] = uint8_t(kPack.code[uint8_t(text[i])] << 4);
}

std::string cigarToString(int n, const uint32_t* cigar)
{
    std::string s;
    char buf[16];
    for (int i = 0; i < n; ++i) {
        uint32_t w = bam1_cigar_word(cigar, i);
        int op = int(w & 0xf);
        // Each operation prints as its length and then its letter, with '?' for codes above 9; a
        // 28-bit length has at most nine digits, so buf is large enough.
        int k = std::snprintf(buf, sizeof buf, "%u%c", w >> 4, op <= 9 ? kCigarOps[op] : '?');
        s.append(buf, size_t(k));
    }
    return s;
}

// ---- Read -------------------------------------------------------------------

Read::~Read() = default;

const char* Read::bases() const { return seq; }
const char* Read::quals() const { return qual; }
// Only qualities of at least kScoreQuality count. Qualities 10, 20 and 30 sum to 50.
int32_t Read::qualityScore() const
{
    const char* q = quals();
    if (q == nullptr) return 0;
    int32_t sum = 0;
    for (int32_t i = 0; i < len; ++i) {
        const uint8_t v = uint8_t(q[i]);
        if (v >= kScoreQuality) sum += v;
    }
    return sum;
}
// A plain Read carries no BI/BD tags, so these accessors give null and addIndelQuals() does
// nothing; BAMRead overrides all three.
const char* Read::insQuals() const { return nullptr; }
const char* Read::delQuals() const { return nullptr; }
void Read::addIndelQuals() {}

// Gives null for a missing group or header and for a negative or out-of-range index. Otherwise it
// points at the element inside the header's contig table.
const Contig* Read::contigOf(const ReadGroupInfo* rg, int32_t tid)
{
    if (rg == nullptr || rg->header == nullptr || tid < 0) return nullptr;
    const auto& contigs = rg->header->contigs;
    if (size_t(tid) >= contigs.size()) return nullptr;
    return &contigs[size_t(tid)];
}

// name, cigar and qual point into r->data, so r must outlive these fields and its data must not
// move. The data holds the name (l_qname bytes), then the cigar (4 per operation), then the packed
// bases ((l_qseq + 1) / 2 bytes), then the qualities.
void Read::setFromBam(const bam1_t* r)
{
    const bam1_core_t& c = r->core;
    tid = c.tid;
    pos = c.pos;
    mtid = c.mtid;
    mpos = c.mpos;
    mapq = c.mapq;
    flag = c.flag;
    isize = c.isize;
    len = c.l_qseq;
    n_cigar = c.n_cigar;
    name = reinterpret_cast<const char*>(r->data);
    cigar = reinterpret_cast<const uint32_t*>(r->data + c.l_qname);
    qual = reinterpret_cast<const char*>(r->data + c.l_qname + 4 * c.n_cigar + (c.l_qseq + 1) / 2);
    // Any earlier decode belonged to another record, so the bases are decoded afresh on the next
    // bases() call.
    seq = nullptr;
    // A cached end is used when present. Without one the end is computed from the cigar, and a
    // read with no cigar spans one position.
    if (r->cachedEnd != 0)
        end = uint32_t(r->cachedEnd);
    else if (c.n_cigar > 0)
        end = uint32_t(bam1_calc_end(r, bam1_cigar(r)));
    else
        end = uint32_t(pos + 1);
    // A read that cannot reach a header is marked malformed. So is one whose end passes its
    // contig's length; an unknown contig leaves the class unchanged.
    cls = bam1_read_class(r);
    if (readGroup == nullptr || readGroup->header == nullptr) {
        cls |= READ_CLASS_MALFORMED;
    } else if (const Contig* ctg = contigOf(readGroup, tid)) {
        if (end > ctg->length) cls |= READ_CLASS_MALFORMED;
    }
}

// Writes the name, cigar, packed bases and qualities, with no tags. For name "r1" (3 bytes with
// the nul), 2 cigar operations and 5 bases, dataLen is 3 + 8 + 3 + 5 = 19.
void Read::toBam(bam1_t* out) const
{
    const int32_t nameLen = int32_t(std::strlen(name)) + 1;
    const int32_t l = std::max(len, 0);
    const int64_t dataLen = int64_t(nameLen) + 4 * int64_t(n_cigar) + (l + 1) / 2 + l;
    // l_qname is a single byte, so a name of more than 255 bytes, counting its nul, cannot be
    // stored.
    if (nameLen > 255 || dataLen > INT32_MAX)
        throw RuntimeError(format_error("Read %s is too large to be written", name));
    bam1_core_t& c = out->core;
    c.tid = tid;
    c.pos = pos;
    c.mtid = mtid;
    c.mpos = mpos;
    c.mapq = mapq;
    c.flag = flag;
    c.isize = isize;
    c.bin = uint16_t(bam_reg2bin(pos, int64_t(end)));
    c.l_qname = uint8_t(nameLen);
    c.n_cigar = uint16_t(n_cigar);
    c.l_qseq = l;
    out->l_aux = 0;
    // The caller's buffer is reused when it is large enough. On allocation failure the record is
    // left empty, with no dangling pointer, before the throw.
    if (out->m_data < dataLen || out->data == nullptr) {
        std::free(out->data);
        out->data = static_cast<uint8_t*>(std::malloc(size_t(dataLen)));
        if (out->data == nullptr) {
            out->m_data = 0;
            out->data_len = 0;
            throw std::bad_alloc();
        }
        out->m_data = int32_t(dataLen);
    }
    out->data_len = int32_t(dataLen);
    uint8_t* p = out->data;
    std::memcpy(p, name, size_t(nameLen));
    p += nameLen;
    std::memcpy(p, cigar, 4 * size_t(n_cigar));
    p += 4 * n_cigar;
    const char* b = bases();
    if (b != nullptr)
        packBases(b, l, p);
    else
        std::memset(p, 0xff, size_t((l + 1) / 2));
    p += (l + 1) / 2;
    const char* q = quals();
    if (q != nullptr)
        std::memcpy(p, q, size_t(l));
    else
        std::memset(p, 0xff, size_t(l));
    // Stores the end so that setFromBam() on this record takes it without recomputing it from the
    // cigar.
    out->cachedEnd = int32_t(end);
}

// Works in two passes over the cigar. For pos 100, cigar "5S10M2D10M" and window [105, 118), the
// first pass stops in the first 10M with soff 10. The second counts 18 reference bases from 100
// and ends with eoff 21: 5 matched bases, the deletion, then 6 more.
bool Read::getAlignment(Locus wbeg, Locus wend, int& soff, int& eoff) const
{
    const int64_t rpos = pos, rend = end;
    // With no overlap it returns false and leaves soff and eoff untouched.
    if (rpos >= int64_t(wend) || int64_t(wbeg) >= rend) return false;
    int64_t skip = std::max<int64_t>(wbeg, rpos) - rpos;
    int64_t q = 0, ref = rpos;
    int i = 0;
    bool stopped = false;
    for (; i < n_cigar; ++i) {
        const int op = cigarOp(i);
        const int64_t l = cigarLen(i);
        if (isMatchOp(op)) {
            if (skip < l) {
                soff = int(q + skip);
                stopped = true;
                break;
            }
            skip -= l;
            q += l;
            ref += l;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            q += l;
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            if (skip >= l) {
                skip -= l;
                ref += l;
            } else {
                // A window that starts inside a deletion or reference skip starts at the query
                // base that follows it.
                soff = int(q);
                stopped = true;
                break;
            }
        }
    }
    // The cigar ran out before reaching the window start, so the rest of the offset is added as if
    // matched.
    if (!stopped) soff = int(q + skip);
    // The first pass does not advance ref over the operation it stopped in. The second pass
    // therefore resumes at that same operation and counts it from its start.
    int64_t r = std::min<int64_t>(wend, rend) - ref;
    for (; i < n_cigar; ++i) {
        const int op = cigarOp(i);
        const int64_t l = cigarLen(i);
        if (isMatchOp(op)) {
            if (r < l) {
                q += r;
                r = 0;
                break;
            }
            r -= l;
            q += l;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            q += l;
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            if (r >= l)
                r -= l;
            else {
                r = 0;
                break;
            }
        }
    }
    // Any reference span the cigar left uncovered still counts as query.
    q += r;
    // Throws when the cigar claims more query bases than the read has.
    if (q > len || soff > len)
        throw RuntimeError(format_error("Read %s has a cigar %s that does not match its %d bases", name,
                                        getCigarString().c_str(), len));
    eoff = int(q);
    return true;
}

void Read::initSegmentIter(SegmentIter& it, Locus wbeg, Locus wend, int mask) const
{
    // The window is clipped to the read's span, so window [50, 200) on a read spanning [100, 150)
    // gives beg 100 and end 150. The cursor starts at pos with no query consumed.
    it.beg = int32_t(std::max<int64_t>(wbeg, pos));
    it.end = int32_t(std::min<int64_t>(wend, end));
    it.mask = mask;
    it.eloc = pos;
    it.eoff = 0;
    it.op = 0;
    it.index = 0;
    it.type = 0;
    it.sloc = pos;
    it.soff = 0;
    it.prevType = 0;
    it.nextType = 0;
}

// Each call consumes cigar operations until it finds one of a wanted type that overlaps the
// window. It then returns that segment clipped to the window, with the types of its neighbours.
bool Read::nextSegment(SegmentIter& it) const
{
    for (;;) {
        // The locations are compared as unsigned values, the same way as in the window tests
        // below.
        if (it.index >= n_cigar || uint32_t(it.eloc) > uint32_t(it.end)) return false;
        const int op = cigarOp(it.index);
        const uint32_t l = cigarLen(it.index);
        it.prevType = it.type;
        it.sloc = it.eloc;
        it.soff = it.eoff;
        it.nextType = 0;
        it.op = op <= 9 ? kCigarOps[op] : '?';
        ++it.index;
        // A hard clip is consumed without being reported, and its type of 0 becomes the prevType
        // of the next operation.
        if (op == BAM_CHARD_CLIP) {
            it.type = 0;
            continue;
        }
        const int32_t type = segTypeOf(op);
        it.type = type;
        const bool q = consumesQuery(op);
        if (consumesRef(op)) it.eloc = int32_t(uint32_t(it.eloc) + l);
        if (q) it.eoff += int32_t(l);
        const uint32_t sloc = uint32_t(it.sloc), eloc = uint32_t(it.eloc);
        const uint32_t wb = uint32_t(it.beg), we = uint32_t(it.end);
        // An operation is skipped when its type is not in the mask or it ends before the window.
        // It is also skipped when it ends exactly at the window start after covering reference; an
        // insertion or soft clip that sits right at the start is kept.
        if ((type & it.mask) == 0 || eloc < wb || (eloc == wb && sloc < eloc)) continue;
        // Trimming to the window start moves the query start by the same count, but only for
        // operations that consume query. For 5M at 100 in window [102, …), soff grows by 2.
        // prevType becomes the segment's own type because it continues outside the window.
        if (sloc < wb) {
            if (q) it.soff += int32_t(wb - sloc);
            it.sloc = it.beg;
            it.prevType = type;
        }
        // A segment that crosses the window end is trimmed there. Setting index to n_cigar makes
        // the next call return false.
        if (eloc > we) {
            if (q) it.eoff -= int32_t(eloc - we);
            it.eloc = it.end;
            it.nextType = type;
            it.index = n_cigar;
        } else if (it.index < n_cigar) {
            // The type of the next operation comes from segTypeOf, so a following hard clip
            // reports SegOther here.
            it.nextType = segTypeOf(cigarOp(it.index));
        }
        // Returns true when the clipped segment spans reference positions, or else when it spans
        // query bases, as an insertion or soft clip does.
        if (uint32_t(it.sloc) < uint32_t(it.eloc)) return true;
        return it.eoff > it.soff;
    }
}

void Read::getSoftClips(int& front, int& back) const
{
    // A cigar made only of soft clips counts them at both ends.
    front = softClipBases(*this, 0, 1);
    back = softClipBases(*this, n_cigar - 1, -1);
}

void Read::getHardClips(int& front, int& back) const
{
    // Only the first and last operations are checked. back needs at least two operations, so a
    // lone H counts only at the front.
    front = (n_cigar >= 1 && cigarOp(0) == BAM_CHARD_CLIP) ? int(cigarLen(0)) : 0;
    back = (n_cigar >= 2 && cigarOp(n_cigar - 1) == BAM_CHARD_CLIP) ? int(cigarLen(n_cigar - 1)) : 0;
}

int Read::getUnclippedStart() const
{
    const int front = softClipBases(*this, 0, 1);
    // Only soft clips are subtracted, and the result is floored at 0: pos 100 with "5S…" gives 95,
    // and pos 3 gives 0.
    return front > pos ? 0 : pos - front;
}

// Counts the soft-clipped bases at each end whose quality is at least minQual. The clip lengths
// are capped at len so the indexes stay inside the qualities.
void Read::countClippedQuals(int& front, int& back, uint8_t minQual) const
{
    int sf, sb;
    getSoftClips(sf, sb);
    front = back = 0;
    const char* q = quals();
    if (q == nullptr || len <= 0) return;
    sf = std::min(sf, len);
    sb = std::min(sb, len);
    // Each comparison adds 1 or 0.
    for (int i = 0; i < sf; ++i) front += uint8_t(q[i]) >= minQual;
    for (int i = len - sb; i < len; ++i) back += uint8_t(q[i]) >= minQual;
}

std::string Read::getCigarString() const { return cigarToString(n_cigar, cigar); }

const char* Read::getContigName() const
{
    const Contig* c = contigOf(readGroup, tid);
    return c ? c->name : nullptr;
}

const char* Read::getMateContigName() const
{
    const Contig* c = contigOf(readGroup, mtid);
    return c ? c->name : nullptr;
}

// Unpaired, secondary and supplementary reads return 2 early. Mates A (tid 1, pos 100, mate 1:300)
// and B (tid 1, pos 300, mate 1:100) score 2.
int mateFit(uint16_t flagA, int32_t tidA, int32_t posA, int32_t mtidA, int32_t mposA, uint16_t flagB, int32_t tidB,
            int32_t posB, int32_t mtidB, int32_t mposB)
{
    const uint16_t notPrimary = BAM_FSECONDARY | BAM_FSUPPLEMENTARY;
    if ((flagA & BAM_FPAIRED) == 0 || (flagB & BAM_FPAIRED) == 0 || ((flagA | flagB) & notPrimary) != 0) return 2;
    const int ea = flagA & (BAM_FREAD1 | BAM_FREAD2), eb = flagB & (BAM_FREAD1 | BAM_FREAD2);
    // A score of 0 needs both reads to carry exactly the same single first/last bit. With both
    // bits or neither set, the mate fields decide.
    if (ea == eb && (ea == BAM_FREAD1 || ea == BAM_FREAD2)) return 0;
    return int(mtidA == tidB && mposA == posB) + int(mtidB == tidA && mposB == posA);
}

int mateFit(const Read& a, const Read& b)
{
    return mateFit(a.flag, a.tid, a.pos, a.mtid, a.mpos, b.flag, b.tid, b.pos, b.mtid, b.mpos);
}

// Gives negative, zero or positive. Reads that differ only in tid, pos, cigar or bases compare
// equal.
int Read::compare(const Read& o) const
{
    const int ra = (flag & BAM_FREVERSE) != 0, rb = (o.flag & BAM_FREVERSE) != 0;
    if (ra != rb) return ra - rb;
    int d = std::strcmp(name, o.name);
    if (d != 0) return d;
    if (flag != o.flag) return int(flag) - int(o.flag);
    if (mapq != o.mapq) return int(mapq) - int(o.mapq);
    if (mtid != o.mtid) return mtid < o.mtid ? -1 : 1;
    if (mpos != o.mpos) return mpos < o.mpos ? -1 : 1;
    if (isize != o.isize) return isize < o.isize ? -1 : 1;
    return 0;
}

// ---- BAMRead ----------------------------------------------------------------

namespace {

// Offset of the text of a Z tag after its type byte in rec's data, or -1
// when absent; -2 when present with a length other than len.
int32_t lookupIndelQuals(const bam1_t* r, const char* tag, int32_t len)
{
    // Gives -2 when the tag is not of type Z, its text has no nul inside the data, or its length
    // is not len. A found offset is always positive because the text lies past the type byte.
    const uint8_t* s = bam1_aux_get(r, tag);
    if (s == nullptr) return -1;
    const uint8_t* endp = r->data + r->data_len;
    if (s[0] != 'Z' || s + 1 >= endp) return -2;
    const uint8_t* text = s + 1;
    // strnlen is bounded by the end of the data, so unterminated text is never read past data_len.
    size_t n = strnlen(reinterpret_cast<const char*>(text), size_t(endp - text));
    if (text + n >= endp || int64_t(n) != int64_t(len)) return -2;
    return int32_t(text - r->data);
}

[[noreturn]] void indelLengthError(const char* tag, const char* name)
{
    // The second letter of the tag picks the message.
    if (tag[1] == 'I') throw RuntimeError(format_error("Read %s has BI length not consistent with seq length", name));
    throw RuntimeError(format_error("Read %s has BD length not consistent with seq length", name));
}

// This is the space reserved past the record's data: len bytes for the decoded bases when
// basesRoom is set. When the name length is not a multiple of 4, it adds an aligned cigar copy
// plus 4 bytes for up to 3 bytes of padding.
size_t tailSize(const bam1_core_t& c, bool basesRoom)
{
    size_t t = basesRoom ? size_t(std::max(c.l_qseq, 0)) : 0;
    if (c.l_qname % 4 != 0) t += 4 * size_t(c.n_cigar) + 4;
    return t;
}

// What precedes every BAMRead allocation: whether it is an arena block.
// Sixteen bytes keep the object as aligned as the block.
constexpr size_t kPrefix = 16;
// Tags stored in the first 8 bytes of each prefix; releaseBlock hands arena-tagged blocks back to
// the arena and frees every other block with free.
constexpr uint64_t kHeapBlock = 0x6865617062616d72ull;
constexpr uint64_t kArenaBlock = 0x6172656e6162616dull;

// Bytes after the object in its arena block: offset of the data.
constexpr size_t kDataOffset = (sizeof(BAMRead) + 15) & ~size_t(15);

} // namespace

// Allocates the prefix in front of the object and returns the address just past it; operator
// delete steps back the same 16 bytes.
void* BAMRead::operator new(size_t n)
{
    void* p = std::malloc(n + kPrefix);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<uint64_t*>(p) = kHeapBlock;
    return static_cast<char*>(p) + kPrefix;
}

namespace {

void releaseBlock(void* block)
{
    if (*static_cast<const uint64_t*>(block) == kArenaBlock)
        ReadArena::release(block);
    else
        std::free(block);
}

} // namespace

void BAMRead::operator delete(void* p) noexcept
{
    if (p != nullptr) releaseBlock(static_cast<char*>(p) - kPrefix);
}

// The object is built at `at`. block is carried only so that, if the constructor throws, the
// matching placement delete releases the whole block.
void* BAMRead::operator new(size_t n, void* at, void* block) noexcept
{
    (void)n;
    (void)block;
    return at;
}

void BAMRead::operator delete(void* p, void* at, void* block) noexcept
{
    (void)p;
    (void)at;
    releaseBlock(block);
}

// ---- KeyRead ----------------------------------------------------------------

void* KeyRead::operator new(size_t n, void* at) noexcept
{
    (void)n;
    return at;
}

// Runs when a constructor throws during placement construction. p is the object, so the prefix
// lies 16 bytes before it.
void KeyRead::operator delete(void* p, void* at) noexcept
{
    (void)at;
    if (p != nullptr) releaseBlock(static_cast<char*>(p) - kPrefix);
}

void KeyRead::operator delete(void* p) noexcept
{
    if (p != nullptr) releaseBlock(static_cast<char*>(p) - kPrefix);
}

KeyRead* KeyRead::make(ReadArena& arena, const Read& from)
{
    // The block: prefix, the object, the cigar (kept 4-byte aligned) and the
    // name.
    static_assert(sizeof(KeyRead) % 4 == 0, "the cigar follows the object");
    const size_t cigarBytes = 4 * size_t(std::max(from.n_cigar, 0));
    const size_t nameBytes = from.name != nullptr ? std::strlen(from.name) + 1 : 0;
    const size_t n = kPrefix + sizeof(KeyRead) + cigarBytes + nameBytes;
    // When the arena gives no block, the read falls back to the heap. The tag written here tells
    // delete which release to use.
    void* block = arena.allocate(n);
    if (block != nullptr) {
        *static_cast<uint64_t*>(block) = kArenaBlock;
    } else {
        block = std::malloc(n);
        if (block == nullptr) throw std::bad_alloc();
        *static_cast<uint64_t*>(block) = kHeapBlock;
    }
    char* object = static_cast<char*>(block) + kPrefix;
    KeyRead* k = new (object) KeyRead();
    // Copies every Read field first. seq and qual are then dropped, and cigar and name are pointed
    // at copies inside the block, so the KeyRead depends on nothing of `from`.
    static_cast<Read&>(*k) = from;
    k->seq = nullptr;
    k->qual = nullptr;
    // The score is computed from the source's qualities here, since the copy keeps none.
    k->score = from.qualityScore();
    char* p = object + sizeof(KeyRead);
    if (cigarBytes != 0) std::memcpy(p, from.cigar, cigarBytes);
    k->cigar = cigarBytes != 0 ? reinterpret_cast<const uint32_t*>(p) : nullptr;
    p += cigarBytes;
    if (nameBytes != 0) std::memcpy(p, from.name, nameBytes);
    k->name = from.name != nullptr ? p : nullptr;
    return k;
}

// ---- BAMRead (arena blocks) ---------------------------------------------------

BAMRead* BAMRead::make(ReadArena& arena, const bam1_t* raw, const ReadGroupInfo* rg, bool needIndelQuals,
                       bool basesRoom)
{
    // The two optional tags each take the 2-letter tag, the type 'Z', l bytes and a nul. At 100
    // bases that reserves 208 extra bytes, enough for addIndelQuals() to append both later without
    // reallocating.
    const size_t l = size_t(std::max(raw->core.l_qseq, 0));
    // Room for both indel tags when they may be added.
    const size_t room = size_t(raw->data_len) + (needIndelQuals ? 2 * (l + 4) : 0) + tailSize(raw->core, basesRoom);
    void* block = arena.allocate(kPrefix + kDataOffset + room);
    if (block == nullptr) {
        // Too large for a slab: the read on the heap, its data apart.
        block = std::malloc(kPrefix + sizeof(BAMRead));
        if (block == nullptr) throw std::bad_alloc();
        *static_cast<uint64_t*>(block) = kHeapBlock;
        // With null storage the constructor puts rec.data on the heap, and heapData stays true.
        return new (static_cast<char*>(block) + kPrefix, block) BAMRead(raw, rg, needIndelQuals, nullptr, 0, basesRoom);
    }
    *static_cast<uint64_t*>(block) = kArenaBlock;
    char* object = static_cast<char*>(block) + kPrefix;
    // If the constructor throws, the matching placement delete returns the arena block.
    return new (object, block)
        BAMRead(raw, rg, needIndelQuals, reinterpret_cast<uint8_t*>(object) + kDataOffset, room, basesRoom);
}

BAMRead::BAMRead(const bam1_t* raw, const ReadGroupInfo* rg, bool needIndelQuals)
    : BAMRead(raw, rg, needIndelQuals, nullptr, 0, true)
{}

// Both tags are checked on raw before any allocation, so a length mismatch throws without leaking.
// extra reserves space only for the tags that are absent.
BAMRead::BAMRead(const bam1_t* raw, const ReadGroupInfo* rg, bool needIndelQuals, uint8_t* storage, size_t room,
                 bool withBasesRoom)
    : basesRoom(withBasesRoom)
{
    readGroup = rg;
    inputIndex = 0;
    biOffset = bdOffset = 0;
    const int32_t l = std::max(raw->core.l_qseq, 0);
    int32_t bi = 0, bd = 0;
    size_t extra = 0;
    if (needIndelQuals) {
        const char* nm = reinterpret_cast<const char*>(raw->data);
        bi = lookupIndelQuals(raw, "BI", l);
        if (bi == -2) indelLengthError("BI", nm);
        bd = lookupIndelQuals(raw, "BD", l);
        if (bd == -2) indelLengthError("BD", nm);
        extra = size_t((bi < 0) + (bd < 0)) * size_t(l + 4);
    }
    rec.core = raw->core;
    rec.l_aux = raw->l_aux;
    rec.data_len = raw->data_len;
    rec.cachedEnd = raw->cachedEnd;
    const size_t cap = size_t(raw->data_len) + extra + tailSize(raw->core, basesRoom);
    // Storage counts as enough when it holds the data, the absent tags and the tail. The full room
    // is recorded as m_data, so later growth can use it.
    if (storage != nullptr && room >= cap) {
        rec.data = storage;
        rec.m_data = int32_t(room);
        heapData = false;
    } else {
        rec.data = static_cast<uint8_t*>(std::malloc(cap));
        if (rec.data == nullptr) throw std::bad_alloc();
        rec.m_data = int32_t(cap);
    }
    std::memcpy(rec.data, raw->data, size_t(raw->data_len));
    if (needIndelQuals) {
        // Offsets found in raw stay valid because the copy keeps every byte in place.
        biOffset = bi;
        bdOffset = bd;
        if (bi < 0) appendNQuals("BI", biOffset);
        if (bd < 0) appendNQuals("BD", bdOffset);
    }
    // The fields are set from the private copy, not from raw, so raw can be reused.
    refresh();
}

BAMRead::~BAMRead()
{
    dropHeapBases();
    if (heapData) std::free(rec.data);
}

void BAMRead::dropHeapBases()
{
    if (!heapBases) return;
    std::free(const_cast<char*>(seq));
    seq = nullptr;
    heapBases = false;
}

// Appends the 2-letter tag, 'Z', l 'N' characters and a nul, l + 4 bytes in all. offset points at
// the text. dataEdited makes writesAsStored() false from then on.
void BAMRead::appendNQuals(const char* tag, int32_t& offset)
{
    dataEdited = true;
    uint8_t* p = rec.data + rec.data_len;
    p[0] = uint8_t(tag[0]);
    p[1] = uint8_t(tag[1]);
    p[2] = 'Z';
    std::memset(p + 3, 'N', size_t(std::max(rec.core.l_qseq, 0)));
    p[3 + std::max(rec.core.l_qseq, 0)] = 0;
    offset = rec.data_len + 3;
    rec.data_len += std::max(rec.core.l_qseq, 0) + 4;
    rec.l_aux += std::max(rec.core.l_qseq, 0) + 4;
}

// Any earlier decode is dropped because appended data overwrites the bases room. When l_qname is
// not a multiple of 4, the cigar inside the data is not 4-byte aligned, so it is copied to the
// next aligned address past the data and the bases room.
void BAMRead::refresh()
{
    dropHeapBases();
    Read::setFromBam(&rec);
    if (rec.core.l_qname % 4 != 0 && n_cigar > 0) {
        // Keep an aligned copy of the cigar after the decode space.
        uintptr_t t = reinterpret_cast<uintptr_t>(rec.data + rec.data_len + (basesRoom ? std::max(len, 0) : 0));
        t = (t + 3) & ~uintptr_t(3);
        std::memcpy(reinterpret_cast<void*>(t), rec.data + rec.core.l_qname, 4 * size_t(n_cigar));
        cigar = reinterpret_cast<const uint32_t*>(t);
    }
}

void BAMRead::setFromBam(const bam1_t* r)
{
    // Given its own record, it refreshes, which also realigns the cigar. Any other record only
    // repoints the fields and leaves rec unchanged.
    if (r == &rec) {
        refresh();
    } else {
        dropHeapBases();
        Read::setFromBam(r);
    }
}

// Decodes into the bytes just past data_len, which basesRoom reserved; no nul terminator is
// written. Without that room a heap block of at least one byte is used, and dropHeapBases() frees
// it.
const char* BAMRead::bases() const
{
    if (seq != nullptr) return seq;
    const int32_t l = std::max(len, 0);
    char* out = reinterpret_cast<char*>(rec.data + rec.data_len);
    if (!basesRoom) {
        out = static_cast<char*>(std::malloc(size_t(std::max(l, 1))));
        if (out == nullptr) throw std::bad_alloc();
        heapBases = true;
    }
    // The packed bases lie after the name and the cigar in the record's data.
    const uint8_t* packed = rec.data + rec.core.l_qname + 4 * rec.core.n_cigar;
    int32_t i = 0;
    for (; i + 1 < l; i += 2) std::memcpy(out + i, kDecode.pair[packed[i >> 1]], 2);
    if (i < l) out[i] = kDecode.pair[packed[i >> 1]][0];
    seq = out;
    return seq;
}

int32_t BAMRead::findIndelQuals(const char* tag) const
{
    int32_t off = lookupIndelQuals(&rec, tag, std::max(len, 0));
    if (off == -2) indelLengthError(tag, name);
    return off;
}

const char* BAMRead::insQuals() const
{
    // 0 means not yet looked up. Caching -1 for an absent tag keeps the lookup from repeating.
    if (biOffset == 0) biOffset = findIndelQuals("BI");
    return biOffset > 0 ? reinterpret_cast<const char*>(rec.data + biOffset) : nullptr;
}

const char* BAMRead::delQuals() const
{
    if (bdOffset == 0) bdOffset = findIndelQuals("BD");
    return bdOffset > 0 ? reinterpret_cast<const char*>(rec.data + bdOffset) : nullptr;
}

// When both tags exist it returns at once; otherwise it appends the absent ones.
void BAMRead::addIndelQuals()
{
    if (biOffset == 0) biOffset = findIndelQuals("BI");
    if (bdOffset == 0) bdOffset = findIndelQuals("BD");
    if (biOffset > 0 && bdOffset > 0) return;
    const size_t l = size_t(std::max(len, 0));
    const size_t extra = size_t((biOffset < 0) + (bdOffset < 0)) * (l + 4);
    const size_t need = size_t(rec.data_len) + extra + tailSize(rec.core, basesRoom);
    // Heap data grows with realloc. Arena data is copied into a new heap block instead, since it
    // cannot grow in place; the arena block itself stays with the object.
    if (size_t(rec.m_data) < need) {
        uint8_t* d = nullptr;
        if (heapData) {
            d = static_cast<uint8_t*>(std::realloc(rec.data, need));
        } else if ((d = static_cast<uint8_t*>(std::malloc(need))) != nullptr) {
            std::memcpy(d, rec.data, size_t(rec.data_len));
        }
        if (d == nullptr) throw std::bad_alloc();
        rec.data = d;
        rec.m_data = int32_t(need);
        heapData = true;
    }
    if (biOffset < 0) appendNQuals("BI", biOffset);
    if (bdOffset < 0) appendNQuals("BD", bdOffset);
    // Re-derives the fields, because name, cigar and quals may now point into the new data.
    refresh();
}

bool BAMRead::writesAsStored() const
{
    // toBam() writes tid, mtid and flag from the Read, so a change to any of them, or a PG tag,
    // makes the written record differ from the stored one.
    return !dataEdited && tid == rec.core.tid && mtid == rec.core.mtid && flag == rec.core.flag &&
           bam1_aux_get(&rec, "PG") == nullptr;
}

// Copies the stored record, tags included, taking tid, mtid and flag from the Read and pos, mapq
// and the rest from rec. The copy then goes through bam1_strip_pg.
void BAMRead::toBam(bam1_t* out) const
{
    out->core = rec.core;
    out->core.tid = tid;
    out->core.mtid = mtid;
    out->core.flag = flag;
    out->l_aux = rec.l_aux;
    if (out->m_data < rec.data_len || out->data == nullptr) {
        std::free(out->data);
        // At least one byte is allocated, so empty data still gets a buffer.
        out->data = static_cast<uint8_t*>(std::malloc(size_t(std::max(rec.data_len, 1))));
        if (out->data == nullptr) {
            out->m_data = 0;
            out->data_len = 0;
            throw std::bad_alloc();
        }
        out->m_data = std::max(rec.data_len, 1);
    }
    out->data_len = rec.data_len;
    std::memcpy(out->data, rec.data, size_t(rec.data_len));
    out->cachedEnd = int32_t(end);
    bam1_strip_pg(out);
}
