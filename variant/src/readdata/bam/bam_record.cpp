// Raw BAM record helpers.
#include "readdata/bam/bam_record.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <climits>
#include <cstdlib>

#include "base/error.h"

// CIGAR operation letters indexed by the 4-bit op code; bam1_format prints '?' for any op of 10 or
// more, which this string does not cover.
const char kCigarOps[] = "MIDNSHP=XB";
// Base letter of each 4-bit sequence code, indexed by the code; bam1_get_seq and bam1_format use
// it to unpack the sequence.
const char kSeqLetters[] = "=ACMGRSVTWYHKDBN";
// Holds at each code the letter of its complement, so one lookup both decodes and complements,
// e.g. code 1 ('A') gives 'T'.
const char kSeqComplement[] = "=TGKCYWBASRDMHVN";

namespace {

// Letter -> 4-bit code (0 for letters outside the table), forward and
// complemented.
struct SeqCodeTables {
    // Zero-initialised, so any byte outside the letter string packs as code 0, the '=' code.
    uint8_t fwd[256]{};
    uint8_t rev[256]{};
    // rev maps a letter to the code whose complement it is, e.g. 'T' gives 1, so packing
    // text[n-1-i] through rev stores the reverse complement of the text.
    constexpr SeqCodeTables()
    {
        constexpr const char* f = "=ACMGRSVTWYHKDBN";
        constexpr const char* r = "=TGKCYWBASRDMHVN";
        for (int i = 15; i >= 0; --i) {
            fwd[static_cast<uint8_t>(f[i])] = static_cast<uint8_t>(i);
            rev[static_cast<uint8_t>(r[i])] = static_cast<uint8_t>(i);
        }
    }
};
// Built at compile time, so the tables are ready before any static initialiser can use them.
constexpr SeqCodeTables kSeqCodes;

// One letter per flag bit, indexed by bit number; bits 12 to 15 print as '-'.
const char kFlagLetters[] = "pPuUrR12sqdS----bMn0CNz";
// Null entries at bits 12 to 15 make print_read_flag_table skip those bits.
const char* const kFlagDescriptions[23] = {
    "paired",    "Proper pair",      "unmap",     "mate Unmap",    "reverse",  "mate Reverse", "read1",     "read2",
    "secondary", "QC failure",       "dup",       "Supplementary", nullptr,    nullptr,        nullptr,     nullptr,
    "badmate",   "Malformed-Ncigar", "nomapqual", "zeromapqual",   "badCigar", "Ncigar",       "zeroreflen"};

// Copies through memcpy so fields at unaligned positions in the data block can be read; the bytes
// are taken in host order.
template <typename T>
T loadLE(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One past the last used byte of the data block; aux walks stop here.
inline const uint8_t* dataEnd(const bam1_t* b) { return b->data + b->data_len; }

// Start of the aux block when it lies inside the data, else null.
inline const uint8_t* auxStart(const bam1_t* b)
{
    // Worked in 64 bits: l_qname 10, n_cigar 2, l_qseq 5 gives 10 + 8 + 3 + 5 = 26, the offset
    // just past the qualities.
    int64_t off = int64_t(b->core.l_qname) + 4 * int64_t(b->core.n_cigar) + ((int64_t(b->core.l_qseq) + 1) >> 1) +
                  int64_t(b->core.l_qseq);
    // An offset equal to data_len is accepted and gives an empty aux block; a negative l_qseq or
    // an offset past data_len gives null.
    if (!b->data || b->core.l_qseq < 0 || off > b->data_len) return nullptr;
    return b->data + off;
}

// M, I, D, N, = and X count as core ops; clips and padding do not.
inline bool isCoreOp(int op)
{
    return op == BAM_CMATCH || op == BAM_CINS || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL ||
           op == BAM_CDIFF;
}

// Collapses a 64-bit difference to -1, 0 or 1 so comparators never return a truncated difference.
int sign(int64_t d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

} // namespace

// Type classes of the comparison: 1 integer, 2 f, 3 d, 4 A, 5 Z/H, 0 other.
const uint8_t auxTypeClass[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 4, 0, 1, 0, 0, 0, 0, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0,
    0, 0, 0, 1, 3, 0, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// ---- allocation ----------------------------------------------------------------

bam1_t* bam1_init() { return static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t))); }

// Accepts null; frees the data buffer, then the record itself.
void bam1_destroy(bam1_t* b)
{
    if (!b) return;
    std::free(b->data);
    std::free(b);
}

// Copies the highest set bit into every lower bit, then adds one: 100 becomes 99 (0b1100011), then
// 127, then 128, while 64 stays 64. Zero returns 0.
uint32_t bam1_roundup_pow2(uint32_t n)
{
    if (n == 0) return 0;
    --n;
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    return n + 1;
}

// Never shrinks. Capacity is n rounded up to a power of two and capped at INT32_MAX. On false the
// old buffer and size are left as they were.
bool bam1_grow(bam1_t* b, int64_t n)
{
    if (n <= b->m_data) return true;
    if (n > INT32_MAX) return false;
    uint64_t m = bam1_roundup_pow2(static_cast<uint32_t>(n));
    // Any n above 2^30 rounds to 2^31, which does not fit an int32_t, so the capacity is capped
    // instead.
    if (m == 0 || m > uint64_t(INT32_MAX)) m = uint64_t(INT32_MAX); // 2^31 rounds past int32
    void* p = std::realloc(b->data, m);
    if (!p) return false;
    b->data = static_cast<uint8_t*>(p);
    b->m_data = static_cast<int32_t>(m);
    return true;
}

// Used by the edit functions, which have no error return: a failed growth prints a message and
// aborts the process.
static void growOrDie(bam1_t* b, int64_t n)
{
    if (!bam1_grow(b, n)) {
        print_error("Out of memory growing a BAM record to %lld bytes", static_cast<long long>(n));
        std::abort();
    }
}

// end becomes inclusive, then levels are tried from 16 kb windows upward, each eight times wider;
// 4681, 585, 73, 9 and 1 are the first bins of those levels. [0,100) gives 4681; [16000,17000)
// crosses a 16 kb boundary but not a 128 kb one, so it gives 585.
int bam_reg2bin(int64_t beg, int64_t end)
{
    --end;
    if (beg >> 14 == end >> 14) return int(((1 << 15) - 1) / 7 + (beg >> 14));
    if (beg >> 17 == end >> 17) return int(((1 << 12) - 1) / 7 + (beg >> 17));
    if (beg >> 20 == end >> 20) return int(((1 << 9) - 1) / 7 + (beg >> 20));
    if (beg >> 23 == end >> 23) return int(((1 << 6) - 1) / 7 + (beg >> 23));
    if (beg >> 26 == end >> 26) return int(((1 << 3) - 1) / 7 + (beg >> 26));
    return 0;
}

// ---- cigar ---------------------------------------------------------------------

int32_t bam1_calc_end(const bam1_t* b, const uint32_t* cigar)
{
    // Adds up reference-consuming lengths from pos. A back op (B) steps back len query bases over
    // the earlier ops and subtracts the reference they covered. For 10M3B5M at pos 100 this gives
    // 110, then 107, then 112.
    const int n = b->core.n_cigar;
    int64_t end = b->core.pos;
    for (int k = 0; k < n; ++k) {
        uint32_t w = bam1_cigar_word(cigar, k);
        int op = bam1_cigar_op(w);
        int64_t len = bam1_cigar_len(w);
        if (op != BAM_CBACK) {
            if (bam_cigar_ref(op)) end += len;
            continue;
        }
        // A back op in last place is ignored, and it ends the walk.
        if (k == n - 1) break;
        int64_t u = 0, v = 0;
        bool stopped = false;
        for (int j = k - 1; j >= 0; --j) {
            uint32_t wj = bam1_cigar_word(cigar, j);
            int opj = bam1_cigar_op(wj);
            int64_t lj = bam1_cigar_len(wj);
            if (bam_cigar_query(opj)) {
                if (u + lj >= len) {
                    if (bam_cigar_ref(opj)) v += len - u;
                    stopped = true;
                    break;
                }
                u += lj;
            }
            if (bam_cigar_ref(opj)) v += lj;
        }
        // When the back step runs past the first op, the end falls back to pos.
        end = stopped ? end - v : b->core.pos;
    }
    return static_cast<int32_t>(end);
}

// With no CIGAR the record spans one base, so the exclusive end is pos + 1.
int32_t bam1_end(const bam1_t* b) { return b->core.n_cigar ? bam1_calc_end(b, bam1_cigar(b)) : b->core.pos + 1; }

// Sum of the query-consuming ops; for a consistent record it equals l_qseq, and bam1_cigar_check
// sets bit 1 when it does not.
uint32_t bam1_query_length(const bam1_t* b, const uint32_t* cigar)
{
    uint32_t l = 0;
    for (int k = 0; k < b->core.n_cigar; ++k) {
        uint32_t w = bam1_cigar_word(cigar, k);
        if (bam_cigar_query(bam1_cigar_op(w))) l += bam1_cigar_len(w);
    }
    return l;
}

// Sum of the reference-consuming ops, with back ops treated as ordinary ops.
uint32_t bam1_ref_length(const bam1_t* b, const uint32_t* cigar)
{
    uint32_t l = 0;
    for (int k = 0; k < b->core.n_cigar; ++k) {
        uint32_t w = bam1_cigar_word(cigar, k);
        if (bam_cigar_ref(bam1_cigar_op(w))) l += bam1_cigar_len(w);
    }
    return l;
}

// Returns a bit mask: 1 for a length mismatch or an unknown op, 2 for a misplaced or zero-length
// op, 4 when N is present, 8 when no op consumes reference. An empty CIGAR gives 10, or 11 when
// there are bases.
int bam1_cigar_check(const bam1_t* b, const uint32_t* cigar)
{
    const int n = b->core.n_cigar;
    if (n == 0) return b->core.l_qseq == 0 ? 10 : 11;
    int r = 0;
    int64_t qlen = 0;
    bool anyRef = false, allClip = true, anyCore = false;
    int prev = 0;
    for (int k = 0; k < n; ++k) {
        uint32_t w = bam1_cigar_word(cigar, k);
        int op = bam1_cigar_op(w);
        uint32_t len = bam1_cigar_len(w);
        bool first = k == 0, last = k == n - 1;
        int next = last ? -1 : bam1_cigar_op(bam1_cigar_word(cigar, k + 1));
        // Op codes above 9 have no letter in kCigarOps.
        if (op > 9) r |= 1;
        if (len == 0) r |= 2;
        if (bam_cigar_query(op)) qlen += len;
        if (bam_cigar_ref(op)) anyRef = true;
        if (op != BAM_CSOFT_CLIP && op != BAM_CHARD_CLIP) allClip = false;
        if (isCoreOp(op)) anyCore = true;
        switch (op) {
        case BAM_CPAD:
            // Padding must not end the CIGAR, and it must be both preceded and followed by core
            // ops, except that a leading P needs only the core op after it.
            if (last || (!first && !isCoreOp(prev)) || (!last && !isCoreOp(next))) r |= 2;
            break;
        case BAM_CDEL:
            if (first || last || prev == BAM_CSOFT_CLIP || prev == BAM_CHARD_CLIP || next == BAM_CSOFT_CLIP ||
                next == BAM_CHARD_CLIP || prev == BAM_CINS || prev == BAM_CDEL)
                r |= 2;
            break;
        case BAM_CINS:
            if (!first && (prev == BAM_CINS || prev == BAM_CDEL)) r |= 2;
            break;
        case BAM_CHARD_CLIP:
            // Hard clips are accepted only as the first or last op.
            if (!first && !last) r |= 2;
            break;
        case BAM_CSOFT_CLIP:
            // Soft clips are accepted only at the ends or next to a hard clip, so 5H5S10M passes
            // and 5M5S5M sets bit 2.
            if (!first && !(last || prev == BAM_CHARD_CLIP || next == BAM_CHARD_CLIP)) r |= 2;
            break;
        case BAM_CREF_SKIP:
            // N is not an error; bit 4 only reports it.
            r |= 4;
            break;
        default:
            break;
        }
        prev = op;
    }
    // For example, 10M with l_qseq 12 sets bit 1.
    if (qlen != b->core.l_qseq) r |= 1;
    if (!anyRef) r |= 8;
    // A CIGAR made only of clips, or with no M/I/D/N/=/X at all, counts as bad.
    if (allClip || !anyCore) r |= 2;
    return r;
}

uint8_t bam1_read_class(const bam1_t* b)
{
    const bam1_core_t& c = b->core;
    // Unmapped records skip the CIGAR check, so the CIGAR bits below stay clear for them.
    int p = (c.flag & BAM_FUNMAP) == 0 ? bam1_cigar_check(b, bam1_cigar(b)) : 0;
    uint8_t r = 0;
    // Paired (bit 0) with the mate mapped (bit 3 clear) and the mate on another reference.
    if ((c.flag & 0x9) == 0x1 && c.mtid != c.tid) r |= READ_CLASS_BADMATE;
    if (c.mapq == 255)
        r |= READ_CLASS_NOMAPQUAL;
    else if (c.mapq == 0)
        r |= READ_CLASS_ZEROMAPQUAL;
    // Mapped with a negative position, an empty sequence, or a CIGAR whose lengths do not match.
    if (((c.flag & BAM_FUNMAP) == 0 && c.pos < 0) || c.l_qseq == 0 || (c.n_cigar > 0 && (p & 1)))
        r |= READ_CLASS_MALFORMED;
    if (p & 2) r |= READ_CLASS_BADCIGAR;
    if (p & 4) r |= READ_CLASS_NCIGAR;
    if (p & 8) r |= READ_CLASS_ZEROREFLEN;
    return r;
}

// ---- flags -----------------------------------------------------------------------

void read_flag_string(uint32_t mask, char* out)
{
    // Prints 12 letters, or 23 when any bit at 16 or above is set, so out needs 13 or 24 bytes.
    // The highest bit comes first: mask 0x13 gives "-------r--Pp".
    int top = mask < 0x10000 ? 11 : 22;
    char* o = out;
    for (int bit = top; bit >= 0; --bit) *o++ = (mask >> bit) & 1 ? kFlagLetters[bit] : '-';
    *o = 0;
}

void print_read_flag_table(bool all)
{
    std::fprintf(stderr, "-------------------------\n");
    std::fprintf(stderr, "abbr\tflag\tdescr\n");
    int top = all ? 22 : 11;
    // Without all only bits 0 to 11 are listed; bits with no description are skipped either way.
    for (int bit = 0; bit <= top; ++bit) {
        if (!kFlagDescriptions[bit]) continue;
        std::fprintf(stderr, "%c\t0x%x\t%s\n", kFlagLetters[bit], 1u << bit, kFlagDescriptions[bit]);
    }
}

void bam1_sync_mate_flags(uint32_t& a, uint32_t& b)
{
    // Copies each record's unmapped bit (0x4) into the other's mate-unmapped bit (0x8), and
    // reverse (0x10) into mate-reverse (0x20). Only the mate bits are written, so the order of the
    // four lines does not matter: a = 0x4, b = 0 becomes a = 0x4, b = 0x8.
    b = (b & ~0x8u) | ((a & 0x4u) << 1);
    a = (a & ~0x8u) | ((b & 0x4u) << 1);
    b = (b & ~0x20u) | ((a & 0x10u) << 1);
    a = (a & ~0x20u) | ((b & 0x10u) << 1);
}

// ---- auxiliary fields -------------------------------------------------------------

namespace {
// ASCII upper case without the locale lookup of toupper: the tag type
// letters are ASCII, and this runs for every tag of every record.
inline int asciiUpper(int c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }
} // namespace

namespace {
// Value sizes of the fixed-size tag types: by the letter the format gives
// each (exact), and by that letter in either case (folded); 0 for the
// other letters.
struct FixedTypeSizes {
    // exact matches the type letter as given; folded also matches the other case, so 'F' sizes as
    // 4 and 'a' as 1.
    uint8_t exact[256] = {};
    uint8_t folded[256] = {};
    constexpr FixedTypeSizes()
    {
        // Each entry is a type letter followed by its value size as one digit.
        for (const char* t : {"A1", "c1", "C1", "s2", "S2", "i4", "I4", "f4", "d8"}) {
            const auto c = static_cast<unsigned char>(t[0]);
            const auto n = static_cast<uint8_t>(t[1] - '0');
            exact[c] = n;
            folded[c] = n;
            // Flips the case of the letter for the folded table.
            folded[c >= 'a' ? c - ('a' - 'A') : c + ('a' - 'A')] = n;
        }
    }
};
constexpr FixedTypeSizes kFixedTypeSizes;
} // namespace

// 0 for variable-size types such as Z, H and B, and for unknown letters.
int bam1_fixed_type_size(char type) { return kFixedTypeSizes.exact[static_cast<unsigned char>(type)]; }

// Case-insensitive; -1 where no fixed size is known.
int bam1_aux_type_size(char type)
{
    const int n = kFixedTypeSizes.folded[static_cast<unsigned char>(type)];
    return n ? n : -1;
}

// field points at the tag. Returns the start of the next field, or null when the field is cut
// short by end or has an unknown type.
const uint8_t* bam1_aux_skip(const uint8_t* field, const uint8_t* end)
{
    if (!field || end - field < 3) return nullptr;
    const uint8_t* p = field + 3;
    // Fixed-size types are sized straight from the folded table, without the switch.
    if (const int n = kFixedTypeSizes.folded[field[2]]) return end - p < n ? nullptr : p + n;
    int type = asciiUpper(field[2]);
    switch (type) {
    case 'Z':
    case 'H': {
        // Z and H values end at their NUL, which bam1_text_end finds within end.
        return bam1_text_end(p, end);
    }
    case 'B': {
        // A B array needs a subtype byte and a 32-bit count; elements are 1, 2 or 4 bytes, and the
        // 64-bit product cannot overflow. Subtype 's' with count 3 gives 6 bytes, so the next
        // field starts at p + 11.
        if (end - p < 5) return nullptr;
        int es = bam1_aux_type_size(static_cast<char>(p[0]));
        if (es != 1 && es != 2 && es != 4) return nullptr;
        uint64_t count = loadLE<uint32_t>(p + 1);
        uint64_t bytes = count * static_cast<uint64_t>(es);
        if (bytes > static_cast<uint64_t>(end - (p + 5))) return nullptr;
        return p + 5 + bytes;
    }
    default: {
        // Reached only with letters the folded table lacks, so the result is null and the walk
        // stops.
        int n = bam1_aux_type_size(static_cast<char>(type));
        if (n < 0 || end - p < n) return nullptr;
        return p + n;
    }
    }
}

// Field start (tag) of the first field with that tag, or null; only fields
// that lie wholly inside the record are returned.
static uint8_t* auxFind(const bam1_t* b, const char* tag, uint8_t** nextOut = nullptr)
{
    // Walks the fields from the aux start; the first damaged field ends the search, so tags after
    // it are not found.
    const uint8_t* s = auxStart(b);
    if (!s) return nullptr;
    const uint8_t* end = dataEnd(b);
    while (end - s >= 3) {
        const uint8_t* next = bam1_aux_skip(s, end);
        if (!next) return nullptr;
        if (s[0] == static_cast<uint8_t>(tag[0]) && s[1] == static_cast<uint8_t>(tag[1])) {
            // update uses the end of the field it found to size and shift the tail.
            if (nextOut) *nextOut = const_cast<uint8_t*>(next);
            return const_cast<uint8_t*>(s);
        }
        s = next;
    }
    return nullptr;
}

// Returns a pointer at the type character, which is the form the bam1_aux_* readers take.
uint8_t* bam1_aux_get(const bam1_t* b, const char* tag)
{
    uint8_t* f = auxFind(b, tag);
    return f ? f + 2 : nullptr;
}

// Always appends at data_len, so the aux block must be the last part of the data; an existing
// field with the same tag is kept as well. len counts the value bytes only.
void bam1_aux_append(bam1_t* b, const char* tag, char type, int len, const uint8_t* value)
{
    int64_t old = b->data_len;
    growOrDie(b, old + len + 3);
    uint8_t* p = b->data + old;
    p[0] = static_cast<uint8_t>(tag[0]);
    p[1] = static_cast<uint8_t>(tag[1]);
    p[2] = static_cast<uint8_t>(type);
    if (len > 0) std::memcpy(p + 3, value, static_cast<size_t>(len));
    b->l_aux += len + 3;
    b->data_len += len + 3;
}

// Replaces the first field with this tag in place, or appends when there is none. Replacing a
// 7-byte 'i' field with a Z value of 10 bytes gives delta +6.
void bam1_aux_update(bam1_t* b, const char* tag, char type, int len, const uint8_t* value)
{
    uint8_t* next = nullptr;
    uint8_t* f = auxFind(b, tag, &next);
    if (!f) {
        bam1_aux_append(b, tag, type, len, value);
        return;
    }
    // Kept as offsets because growOrDie may reallocate and move the data block.
    int64_t fieldOff = f - b->data;
    int64_t oldSize = next - f;
    int64_t tailOff = next - b->data;
    int64_t tailLen = b->data_len - tailOff;
    int64_t delta = int64_t(len) + 3 - oldSize;
    growOrDie(b, b->data_len + delta);
    uint8_t* base = b->data;
    // memmove handles the overlap whether the tail moves right (growth) or left (shrink);
    // shrinking leaves the capacity unchanged.
    if (delta != 0) std::memmove(base + tailOff + delta, base + tailOff, static_cast<size_t>(tailLen));
    base[fieldOff + 2] = static_cast<uint8_t>(type);
    if (len > 0) std::memcpy(base + fieldOff + 3, value, static_cast<size_t>(len));
    b->l_aux += static_cast<int32_t>(delta);
    b->data_len += static_cast<int32_t>(delta);
}

void bam1_aux_del(bam1_t* b, uint8_t* s)
{
    // s is the type-character pointer returned by bam1_aux_get; the field starts two bytes before
    // it.
    if (!s) return;
    uint8_t* field = s - 2;
    uint8_t* end = b->data + b->data_len;
    const uint8_t* next = bam1_aux_skip(field, end);
    if (!next) next = end; // a damaged field takes the rest of the block with it
    int64_t size = next - field;
    std::memmove(field, next, static_cast<size_t>(end - next));
    b->l_aux -= static_cast<int32_t>(size);
    b->data_len -= static_cast<int32_t>(size);
}

void bam1_strip_pg(bam1_t* b)
{
    // Most records have no PG tag: one whose tag bytes nowhere hold "PG"
    // is left without walking its fields.
    const uint8_t* p = auxStart(b);
    const uint8_t* end = dataEnd(b);
    if (!p) return;
    for (;; ++p) {
        // Scans the raw aux bytes, values included, for 'P'. A false hit costs only the full
        // lookup below, which deletes just a real PG field.
        p = static_cast<const uint8_t*>(std::memchr(p, 'P', static_cast<size_t>(end - p)));
        // A 'P' in the last byte cannot start "PG".
        if (!p || p + 1 >= end) return;
        if (p[1] == 'G') break;
    }
    uint8_t* s = bam1_aux_get(b, "PG");
    if (s) bam1_aux_del(b, s);
}

// Widens any integer type to int32_t; an 'I' value above INT32_MAX comes back negative. Null or a
// non-integer type gives 0.
int32_t bam1_aux_int(const uint8_t* s)
{
    if (!s) return 0;
    switch (s[0]) {
    case 'c':
        return static_cast<int8_t>(s[1]);
    case 'C':
        return s[1];
    case 's':
        return loadLE<int16_t>(s + 1);
    case 'S':
        return loadLE<uint16_t>(s + 1);
    case 'i':
        return loadLE<int32_t>(s + 1);
    case 'I':
        return static_cast<int32_t>(loadLE<uint32_t>(s + 1));
    default:
        return 0;
    }
}

// Each typed getter returns 0 (or null for strings) when the field has another type or is missing.
double bam1_aux_float(const uint8_t* s) { return s && s[0] == 'f' ? loadLE<float>(s + 1) : 0; }
double bam1_aux_double(const uint8_t* s) { return s && s[0] == 'd' ? loadLE<double>(s + 1) : 0; }
char bam1_aux_char(const uint8_t* s) { return s && s[0] == 'A' ? static_cast<char>(s[1]) : 0; }
const char* bam1_aux_string(const uint8_t* s)
{
    return s && (s[0] == 'Z' || s[0] == 'H') ? reinterpret_cast<const char*>(s + 1) : nullptr;
}

// field points at the tag. Every integer width prints as type 'i', a B array prints only "-", and
// an unknown type writes nothing and returns 0. Otherwise the result is snprintf's, which may
// exceed size when the text was truncated.
int bam1_aux_format(char* buf, size_t size, const uint8_t* field)
{
    char t0 = static_cast<char>(field[0]), t1 = static_cast<char>(field[1]);
    char type = static_cast<char>(field[2]);
    const uint8_t* v = field + 2;
    switch (type) {
    case 'A':
        return std::snprintf(buf, size, "%c%c:%c:%c", t0, t1, type, static_cast<char>(v[1]));
    case 'c':
    case 'C':
    case 's':
    case 'S':
    case 'i':
    case 'I':
        return std::snprintf(buf, size, "%c%c:i:%d", t0, t1, bam1_aux_int(v));
    case 'Z':
    case 'H':
        return std::snprintf(buf, size, "%c%c:%c:%s", t0, t1, type, bam1_aux_string(v));
    case 'f':
        return std::snprintf(buf, size, "%c%c:%c:%f", t0, t1, type, bam1_aux_float(v));
    case 'd':
        return std::snprintf(buf, size, "%c%c:%c:%lf", t0, t1, type, bam1_aux_double(v));
    case 'B':
        return std::snprintf(buf, size, "%c%c:%c:-", t0, t1, type);
    default:
        return 0;
    }
}

// Unbounded: buf must hold the whole formatted field.
int bam1_aux_sprint(char* buf, const uint8_t* field)
{
    return bam1_aux_format(buf, static_cast<size_t>(INT_MAX), field);
}

// Collects the tag pointer of each intact field in stored order; the first damaged field ends the
// list.
void bam1_aux_list(const bam1_t* b, std::vector<const uint8_t*>& v)
{
    v.clear();
    const uint8_t* s = auxStart(b);
    if (!s) return;
    const uint8_t* end = dataEnd(b);
    while (end - s >= 3) {
        const uint8_t* next = bam1_aux_skip(s, end);
        if (!next) return;
        v.push_back(s);
        s = next;
    }
}

// Returns aux itself when no BI or BD field of type Z is found. Otherwise it returns a new
// malloc'd copy, owned by the caller, with front characters cut from the start of each such text
// and back characters from its end, and sets *newLen.
uint8_t* bam1_aux_clip_bibd(uint8_t* aux, int len, int* newLen, int front, int back)
{
    const uint8_t* end = aux + len;
    const uint8_t* s = aux;
    uint8_t* out = nullptr;
    uint8_t* o = nullptr;
    while (end - s >= 3) {
        const uint8_t* next = bam1_aux_skip(s, end);
        if (!next) break;
        bool bibd = s[0] == 'B' && (s[1] == 'I' || s[1] == 'D') && s[2] == 'Z';
        if (bibd && !out) {
            // Clipping never lengthens the block, so len bytes suffice.
            out = static_cast<uint8_t*>(std::malloc(len > 0 ? static_cast<size_t>(len) : 1));
            // When allocation fails the input comes back unchanged and *newLen is not set.
            if (!out) return aux;
            std::memcpy(out, aux, static_cast<size_t>(s - aux));
            o = out + (s - aux);
        }
        if (out) {
            if (bibd) {
                const char* text = reinterpret_cast<const char*>(s + 3);
                // Text length without the 3-byte header and the NUL: "BIZ" plus 10 characters plus
                // NUL gives 10, and front 2 with back 3 keeps 5 characters.
                int64_t tl = static_cast<int64_t>(next - s) - 4;
                std::memcpy(o, s, 3);
                o += 3;
                // A text no longer than front + back becomes empty, leaving only the NUL.
                if (tl > int64_t(front) + back) {
                    int64_t keep = tl - front - back;
                    std::memcpy(o, text + front, static_cast<size_t>(keep));
                    o += keep;
                }
                *o++ = 0;
            } else {
                std::memcpy(o, s, static_cast<size_t>(next - s));
                o += next - s;
            }
        }
        s = next;
    }
    if (!out) return aux;
    *newLen = static_cast<int>(o - out);
    return out;
}

// Compares only the two tag bytes; stable_sort then keeps fields with the same tag in stored
// order.
bool auxTagLess(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 2) < 0; }

// ---- sequence -----------------------------------------------------------------

void bam1_get_seq(const bam1_t* b, char* out, bool strandAware)
{
    // out must hold l_qseq characters; no NUL is written.
    const int n = b->core.l_qseq;
    const uint8_t* s = bam1_seq(b);
    if (strandAware && (b->core.flag & BAM_FREVERSE)) {
        // Reverse-strand records are written from the end with complemented letters, giving the
        // read's original orientation.
        for (int i = 0; i < n; ++i) out[n - 1 - i] = kSeqComplement[bam1_seqi(s, i)];
    } else {
        for (int i = 0; i < n; ++i) out[i] = kSeqLetters[bam1_seqi(s, i)];
    }
}

void bam1_set_seq(bam1_t* b, const char* text, bool strandAware)
{
    const int n = b->core.l_qseq;
    uint8_t* s = bam1_seq(b);
    // Cleared first because the codes are ORed in.
    std::memset(s, 0, static_cast<size_t>((n + 1) >> 1));
    bool rev = strandAware && (b->core.flag & BAM_FREVERSE);
    for (int i = 0; i < n; ++i) {
        uint8_t code =
            rev ? kSeqCodes.rev[static_cast<uint8_t>(text[n - 1 - i])] : kSeqCodes.fwd[static_cast<uint8_t>(text[i])];
        // Even positions go to the high nibble (shift 4), odd ones to the low nibble: "AC" packs
        // to 0x12.
        s[i >> 1] |= static_cast<uint8_t>(code << ((~i & 1) << 2));
    }
}

// ---- whole records ------------------------------------------------------------

static void swapBytes(uint8_t* p, int n) { std::reverse(p, p + n); }

void bam1_swap(bam1_t* b, int data_len, uint8_t* data)
{
    uint8_t* end = data + data_len;
    // Name, sequence and qualities are byte data; only CIGAR words and multi-byte aux values are
    // reversed. The core counts must already be in host order.
    uint8_t* p = data + b->core.l_qname;
    for (int k = 0; k < b->core.n_cigar && end - p >= 4; ++k, p += 4) swapBytes(p, 4);
    p = data + b->core.l_qname + 4 * b->core.n_cigar + ((b->core.l_qseq + 1) >> 1) + b->core.l_qseq;
    while (end - p >= 3) {
        int type = std::toupper(p[2]);
        uint8_t* v = p + 3;
        // Strings are skipped up to and past their NUL; a missing NUL ends the pass.
        if (type == 'Z' || type == 'H') {
            uint8_t* z = static_cast<uint8_t*>(std::memchr(v, 0, static_cast<size_t>(end - v)));
            if (!z) return;
            p = z + 1;
        } else if (type == 'B') {
            if (end - v < 5) return;
            int es = bam1_aux_type_size(static_cast<char>(v[0]));
            if (es != 1 && es != 2 && es != 4) return;
            // The count may be in either order (reading or writing); take the
            // reading that fits the block.
            uint32_t c1 = loadLE<uint32_t>(v + 1);
            swapBytes(v + 1, 4);
            uint32_t c2 = loadLE<uint32_t>(v + 1);
            uint64_t room = static_cast<uint64_t>(end - (v + 5));
            uint64_t count = uint64_t(c2) * es <= room ? c2 : c1;
            if (count * es > room) return;
            uint8_t* e = v + 5;
            for (uint64_t i = 0; i < count; ++i, e += es)
                if (es > 1) swapBytes(e, es);
            p = e;
        } else {
            int n = bam1_aux_type_size(static_cast<char>(type));
            if (n < 0 || end - v < n) return;
            // One-byte values need no swap.
            if (n > 1) swapBytes(v, n);
            p = v + n;
        }
    }
}

bam1_t* bam1_dup(const bam1_t* b)
{
    // The copy's capacity is exactly data_len, and cachedEnd starts at 0 whatever the source held.
    // Returns null when any allocation fails.
    bam1_t* d = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
    if (!d) return nullptr;
    d->core = b->core;
    d->l_aux = b->l_aux;
    d->data_len = b->data_len;
    d->m_data = b->data_len;
    d->cachedEnd = 0;
    // At least one byte is allocated, so an empty record still gets a data buffer.
    d->data = static_cast<uint8_t*>(std::malloc(b->data_len > 0 ? static_cast<size_t>(b->data_len) : 1));
    if (!d->data) {
        std::free(d);
        return nullptr;
    }
    if (b->data_len > 0) std::memcpy(d->data, b->data, static_cast<size_t>(b->data_len));
    return d;
}

bam1_t* bam1_copy(bam1_t* dst, const bam1_t* src)
{
    // Copying a record onto itself changes nothing; the buffer grows only when needed and aborts
    // if memory runs out.
    if (dst == src) return dst;
    if (dst->m_data < src->data_len) growOrDie(dst, src->data_len);
    if (src->data_len > 0) std::memcpy(dst->data, src->data, static_cast<size_t>(src->data_len));
    dst->core = src->core;
    dst->l_aux = src->l_aux;
    dst->data_len = src->data_len;
    dst->cachedEnd = src->cachedEnd;
    return dst;
}

int bam1_build(bam1_t* b, const char* name, int name_len, uint16_t flag, int32_t tid, int32_t pos, int32_t end,
               uint8_t mapq, int n_cigar, const uint32_t* cigar, int32_t mtid, int32_t mpos, int32_t isize, int l_qseq,
               const char* bases, const uint8_t* quals, int l_aux, const uint8_t* aux)
{
    // name_len up to 254 keeps l_qname, which adds the NUL, within a byte; n_cigar must fit its
    // 16-bit field. On -1 the record is left untouched.
    if (name_len < 0 || name_len > 254 || n_cigar < 0 || n_cigar > 0xffff || l_qseq < 0 || l_aux < 0) return -1;
    // Name 5, one CIGAR op, 3 bases and no aux give 6 + 4 + 2 + 3 = 15 bytes.
    int64_t len = int64_t(name_len) + 1 + 4 * int64_t(n_cigar) + ((int64_t(l_qseq) + 1) >> 1) + l_qseq + l_aux;
    if (len > INT32_MAX || !bam1_grow(b, len)) return -1;
    bam1_core_t& c = b->core;
    c.tid = tid;
    c.pos = pos;
    c.bin = static_cast<uint16_t>(bam_reg2bin(pos, end));
    c.flag = flag;
    c.n_cigar = static_cast<uint16_t>(n_cigar);
    c.l_qseq = l_qseq;
    c.mapq = mapq;
    c.l_qname = static_cast<uint8_t>(name_len + 1);
    c.mtid = mtid;
    c.mpos = mpos;
    c.isize = isize;
    b->l_aux = l_aux;
    b->data_len = static_cast<int32_t>(len);
    uint8_t* p = b->data;
    // The name is copied up to its first NUL within name_len and zero-padded to name_len + 1
    // bytes.
    size_t nl = name ? strnlen(name, static_cast<size_t>(name_len)) : 0;
    std::memcpy(p, name, nl);
    std::memset(p + nl, 0, static_cast<size_t>(name_len) - nl + 1);
    p += name_len + 1;
    if (n_cigar) std::memcpy(p, cigar, 4 * static_cast<size_t>(n_cigar));
    p += 4 * n_cigar;
    std::memset(p, 0, static_cast<size_t>((l_qseq + 1) >> 1));
    // Packs bases the same way as bam1_set_seq; bases must hold l_qseq characters.
    for (int i = 0; i < l_qseq; ++i)
        p[i >> 1] |= static_cast<uint8_t>(kSeqCodes.fwd[static_cast<uint8_t>(bases[i])] << ((~i & 1) << 2));
    p += (l_qseq + 1) >> 1;
    // Without qualities every byte is set to 0xff.
    if (quals)
        std::memcpy(p, quals, static_cast<size_t>(l_qseq));
    else
        std::memset(p, 0xff, static_cast<size_t>(l_qseq));
    p += l_qseq;
    if (l_aux) std::memcpy(p, aux, static_cast<size_t>(l_aux));
    return 0;
}

int32_t calc_isize(int32_t tid1, uint32_t flag1, int32_t pos1, int32_t end1, int32_t tid2, uint32_t flag2, int32_t pos2,
                   int32_t end2)
{
    // 0 when either record is unmapped or the two lie on different references.
    if ((flag1 & BAM_FUNMAP) || (flag2 & BAM_FUNMAP) || tid1 != tid2) return 0;
    // The 5' end of a reverse read is its last base, end - 1. A forward read at 100 with a reverse
    // mate ending at 300 gives d = 199, so 200 from this side and -200 from the mate's.
    int64_t five1 = (flag1 & BAM_FREVERSE) ? int64_t(end1) - 1 : pos1;
    int64_t five2 = (flag2 & BAM_FREVERSE) ? int64_t(end2) - 1 : pos2;
    int64_t d = five2 - five1;
    return static_cast<int32_t>(d > 0 ? d + 1 : (d < 0 ? d - 1 : 0));
}

int32_t bam1_calc_isize(const bam1_t* a, const bam1_t* b)
{
    return calc_isize(a->core.tid, a->core.flag, a->core.pos, bam1_end(a), b->core.tid, b->core.flag, b->core.pos,
                      bam1_end(b));
}

int bam1_core_compare(const bam1_t* a, const bam1_t* b, bool ignoreTid, uint32_t flagMask)
{
    const bam1_core_t &x = a->core, &y = b->core;
    // Order: tid, pos, strand (forward first), name, flags outside flagMask, mapq, mtid, mpos,
    // isize, bin. Comparing as unsigned puts tid -1 after every real reference.
    if (!ignoreTid && x.tid != y.tid) return uint32_t(x.tid) > uint32_t(y.tid) ? 1 : -1;
    if (x.pos != y.pos) return sign(int64_t(x.pos) - y.pos);
    bool rx = x.flag & BAM_FREVERSE, ry = y.flag & BAM_FREVERSE;
    if (rx != ry) return rx ? 1 : -1;
    int c = std::strcmp(bam1_qname(a), bam1_qname(b));
    if (c) return c;
    int fx = x.flag & ~flagMask, fy = y.flag & ~flagMask;
    if (fx != fy) return fx - fy;
    if (x.mapq != y.mapq) return int(x.mapq) - int(y.mapq);
    if (x.mtid != y.mtid) return uint32_t(x.mtid) > uint32_t(y.mtid) ? 1 : -1;
    if (x.mpos != y.mpos) return sign(int64_t(x.mpos) - y.mpos);
    // These two high flagMask bits switch off the isize and bin comparisons.
    if (!(flagMask & 0x10000000u) && x.isize != y.isize) return sign(int64_t(x.isize) - y.isize);
    if (!(flagMask & 0x20000000u)) return int(x.bin) - int(y.bin);
    return 0;
}

// Value comparison of two aux fields (pointers at their type characters).
static int compareAuxValues(const uint8_t* a, const uint8_t* b)
{
    // Different classes order by class number, with the index masked into the 128-entry table;
    // classes that have no case below compare equal.
    int ca = auxTypeClass[a[0] & 0x7f], cb = auxTypeClass[b[0] & 0x7f];
    if (ca != cb) return ca - cb;
    switch (ca) {
    case 4:
        return int(a[1]) - int(b[1]);
    case 5:
        return std::strcmp(reinterpret_cast<const char*>(a + 1), reinterpret_cast<const char*>(b + 1));
    case 1:
        return sign(int64_t(bam1_aux_int(a)) - bam1_aux_int(b));
    default:
        return 0;
    }
}

// level 0 compares the core only; level 1 adds the CIGAR, sequence and quality bytes; levels 2 and
// 3 with tags compare just the listed tags; level 4 compares every tag except the listed ones,
// ignoring order; any other case compares the raw aux bytes.
int bam1_compare(const bam1_t* a, const bam1_t* b, int level, const std::vector<std::string>* tags, int* coreResult,
                 bool ignoreTid, uint32_t flagMask)
{
    int c = bam1_core_compare(a, b, ignoreTid, flagMask);
    if (coreResult) *coreResult = c;
    if (c != 0 || level <= 0) return c;
    // Bytes after the name up to the aux block, so records of different lengths differ before
    // memcmp runs.
    auto blockSize = [](const bam1_t* r) {
        return 4 * int64_t(r->core.n_cigar) + ((int64_t(r->core.l_qseq) + 1) >> 1) + r->core.l_qseq;
    };
    int64_t sa = blockSize(a), sb = blockSize(b);
    if (sa != sb) return sign(sa - sb);
    c = std::memcmp(a->data + a->core.l_qname, b->data + b->core.l_qname, static_cast<size_t>(sa));
    if (c != 0 || level <= 1) return c;
    if ((level == 2 || level == 3) && tags) {
        for (const std::string& t : *tags) {
            if (t.size() < 2) continue;
            const uint8_t* x = bam1_aux_get(a, t.c_str());
            const uint8_t* y = bam1_aux_get(b, t.c_str());
            bool bibd = t[0] == 'B' && (t[1] == 'I' || t[1] == 'D');
            if (bibd) {
                // A BI/BD value must have room for its type byte and l_qseq characters; otherwise
                // the record name is reported in the exception.
                if (x && x + a->core.l_qseq + 1 > dataEnd(a))
                    throw RuntimeError(format_error("Corrupted aux data for tag %s in the first bam file, read name %s",
                                                    t.c_str(), bam1_qname(a)));
                if (y && y + b->core.l_qseq + 1 > dataEnd(b))
                    throw RuntimeError(
                        format_error("Corrupted aux data for tag %s in the second bam file, read name %s", t.c_str(),
                                     bam1_qname(b)));
            }
            if (!x && !y) continue;
            // A tag present in one record only orders the record that lacks it first.
            if (!x) return -1;
            if (!y) return 1;
            c = compareAuxValues(x, y);
            if (c) return c;
        }
        return 0;
    }
    if (level == 4) {
        std::vector<const uint8_t*> la, lb;
        bam1_aux_list(a, la);
        bam1_aux_list(b, lb);
        if (tags) {
            for (const std::string& t : *tags) {
                if (t.size() < 2) continue;
                // Drops only the first field with each listed tag from each record.
                for (auto* l : {&la, &lb}) {
                    auto it = std::find_if(l->begin(), l->end(), [&](const uint8_t* f) {
                        return f[0] == uint8_t(t[0]) && f[1] == uint8_t(t[1]);
                    });
                    if (it != l->end()) l->erase(it);
                }
            }
        }
        // Different field counts order by the count.
        if (la.size() != lb.size()) return static_cast<int>(la.size()) - static_cast<int>(lb.size());
        std::stable_sort(la.begin(), la.end(), auxTagLess);
        std::stable_sort(lb.begin(), lb.end(), auxTagLess);
        for (size_t i = 0; i < la.size(); ++i) {
            c = std::memcmp(la[i], lb[i], 2);
            if (c) return c;
            c = compareAuxValues(la[i] + 2, lb[i] + 2);
            if (c) return c;
        }
        return 0;
    }
    // aux lengths first, then the bytes; a missing aux block compares equal.
    if (a->l_aux != b->l_aux) return a->l_aux - b->l_aux;
    const uint8_t* xa = auxStart(a);
    const uint8_t* xb = auxStart(b);
    if (!xa || !xb || a->l_aux <= 0) return 0;
    return std::memcmp(xa, xb, static_cast<size_t>(a->l_aux));
}

// ---- text -----------------------------------------------------------------------

const char* bam1_tid_name(const char* const* names, int count, int tid)
{
    // Negative tids print as "*"; a tid beyond count, or no name table, prints "INVALID_TID".
    if (tid < 0) return "*";
    if (tid >= count || !names) return "INVALID_TID";
    return names[tid];
}

namespace {
// Bounded appender for bam1_format.
struct Out {
    char* buf;
    size_t size;
    size_t len = 0;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        // Once the buffer is full, room is 0 and vsnprintf only measures, writing nothing.
        size_t room = len < size ? size - len : 0;
        int n = std::vsnprintf(room ? buf + len : nullptr, room, fmt, ap);
        va_end(ap);
        // On truncation len stops at size - 1, so the text stays NUL-terminated: with size 10, len
        // 5 and n 8, len becomes 9.
        if (n > 0) len += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : (room ? room - 1 : 0);
    }
    void ch(char c)
    {
        // Adds a character only when it and the NUL fit.
        if (len + 1 < size) {
            buf[len++] = c;
            buf[len] = 0;
        }
    }
};
} // namespace

// Returns the characters written, at most size - 1, truncating without notice. Mode 0 or below
// gives a one-line summary with pos + 1 and end + 1; mode 1 gives SAM-like columns; mode 2 and
// above adds aux fields.
int bam1_format(const bam1_t* b, char* buf, size_t size, int mode, const char* const* names, int count)
{
    if (size == 0) return 0;
    buf[0] = 0;
    Out o{buf, size};
    const bam1_core_t& c = b->core;
    int32_t end = bam1_end(b);
    const char* name = bam1_qname(b);
    if (mode <= 0) {
        o.add("%s %u %u %d %s %d %s %d %d", bam1_tid_name(names, count, c.tid), static_cast<unsigned>(c.pos + 1),
              static_cast<unsigned>(end + 1), c.flag, name, c.mapq, bam1_tid_name(names, count, c.mtid), c.mpos + 1,
              c.isize);
        return static_cast<int>(o.len);
    }
    o.add("%s\t%d\t%s\t%d\t%d\t", name, c.flag, bam1_tid_name(names, count, c.tid), c.pos + 1, c.mapq);
    // Records longer than 2048 bases print "..." for the CIGAR, sequence and qualities.
    if (c.l_qseq > 2048) {
        o.add("...");
    } else if (c.n_cigar == 0) {
        o.ch('*');
    } else {
        const uint32_t* cig = bam1_cigar(b);
        for (int k = 0; k < c.n_cigar; ++k) {
            uint32_t w = bam1_cigar_word(cig, k);
            int op = bam1_cigar_op(w);
            o.add("%d%c", static_cast<int>(bam1_cigar_len(w)), op < 10 ? kCigarOps[op] : '?');
        }
    }
    o.ch('\t');
    // A mate on the same reference prints as "=".
    if (c.mtid == c.tid)
        o.ch('=');
    else
        o.add("%s", bam1_tid_name(names, count, c.mtid));
    o.add("\t%d\t%d\t", c.mpos + 1, c.isize);
    if (c.l_qseq > 2048) {
        o.add("...\t...");
        return static_cast<int>(o.len);
    }
    const uint8_t* s = bam1_seq(b);
    for (int i = 0; i < c.l_qseq; ++i) o.ch(kSeqLetters[bam1_seqi(s, i)]);
    o.ch('\t');
    const uint8_t* q = bam1_qual(b);
    // Qualities print as Phred+33 characters.
    for (int i = 0; i < c.l_qseq; ++i) o.ch(static_cast<char>(q[i] + 33));
    if (mode >= 2) {
        std::vector<const uint8_t*> fields;
        bam1_aux_list(b, fields);
        // Each aux field is formatted into 1024 bytes, so a longer value is cut off.
        char tmp[1024];
        for (const uint8_t* f : fields) {
            o.ch('\t');
            bam1_aux_format(tmp, sizeof tmp, f);
            o.add("%s", tmp);
        }
        int bin = bam_reg2bin(c.pos, end);
        // A stored bin that differs from the one computed from pos and end is shown with "(!)".
        if (bin != c.bin) o.add("\tbin=%u(!)", static_cast<unsigned>(c.bin));
    }
    return static_cast<int>(o.len);
}

void bam1_format_columns(bool samLike, char* out)
{
    // out must hold the longer of the two header strings.
    std::strcpy(out, samLike ? "#qname flag tid pos qual cigar mtid mpos isize bases quals"
                             : "#tid pos end flag qname qual mtid mpos isize");
}

// ---- headers ------------------------------------------------------------------------

bam1_header_t* bam1_header_dup(const bam1_header_t* h)
{
    // A null header gives null.
    if (!h) return nullptr;
    bam1_header_t* d = static_cast<bam1_header_t*>(std::calloc(1, sizeof(bam1_header_t)));
    if (!d) return nullptr;
    // A header without a name table copies as zero targets.
    int n = h->target_name ? h->n_targets : 0;
    if (n > 0) {
        d->target_name = static_cast<char**>(std::calloc(static_cast<size_t>(n), sizeof(char*)));
        d->target_len = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(n), sizeof(uint32_t)));
        for (int i = 0; i < n; ++i) {
            // Null names become empty strings, and a missing length table gives length 0.
            d->target_name[i] = h->target_name[i] ? strdup(h->target_name[i]) : strdup("");
            d->target_len[i] = h->target_len ? h->target_len[i] : 0;
        }
    }
    d->n_targets = n;
    d->l_text = h->l_text;
    d->n_text = h->n_text;
    if (h->text) {
        // The text is copied with an added NUL after l_text bytes.
        d->text = static_cast<char*>(std::malloc(size_t(h->l_text) + 1));
        std::memcpy(d->text, h->text, h->l_text);
        d->text[h->l_text] = 0;
    }
    return d;
}

void bam1_header_destroy(bam1_header_t* h)
{
    // Frees the contents but not the header itself; the reset fields mean a second call frees
    // nothing.
    if (!h) return;
    if (h->target_name) {
        for (int i = 0; i < h->n_targets; ++i) std::free(h->target_name[i]);
        std::free(h->target_name);
    }
    std::free(h->target_len);
    std::free(h->text);
    h->target_name = nullptr;
    h->target_len = nullptr;
    h->text = nullptr;
    h->n_targets = 0;
}

int bam1_header_compare(const bam1_header_t* a, const bam1_header_t* b)
{
    // A header without a name table sorts first; otherwise headers order by target count, then by
    // each target's length and name.
    if (!a->target_name) return b->target_name ? -1 : 0;
    if (!b->target_name) return 1;
    if (a->n_targets != b->n_targets) return a->n_targets - b->n_targets;
    for (int i = 0; i < a->n_targets; ++i) {
        if (a->target_len[i] != b->target_len[i]) return a->target_len[i] > b->target_len[i] ? 1 : -1;
        int c = std::strcmp(a->target_name[i], b->target_name[i]);
        if (c) return c;
    }
    return 0;
}
