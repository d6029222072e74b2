// Raw record helpers: cigar walking, read classes, aux editing, sequence
// packing, comparison and header helpers.
#include "readdata/bam/bam_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"

namespace {

// Turns cigar text into packed words: the element length is shifted left 4 bits, and its op's
// index in kCigarOps goes in the low 4 bits. Digits accumulate until an op letter closes the
// element; "10M" gives 10<<4 combined with the index of 'M'.
std::vector<uint32_t> parseCigar(const std::string& s)
{
    std::vector<uint32_t> v;
    uint32_t n = 0;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + (c - '0');
        } else {
            const char* p = std::strchr(kCigarOps, c);
            v.push_back(n << 4 | static_cast<uint32_t>(p - kCigarOps));
            n = 0;
        }
    }
    return v;
}

// Owns one bam1_t built from a cigar and released in the destructor; the sequence is all 'A' and
// no quality is given.
struct Rec {
    bam1_t* b = bam1_init();
    Rec(const std::string& cigar, int32_t pos = 100, int lqseq = -1, uint16_t flag = 0, uint8_t mapq = 60,
        const std::string& name = "r1", int32_t tid = 0, int32_t mtid = 0)
    {
        auto c = parseCigar(cigar);
        // A negative lqseq derives the read length from the ops that bam_cigar_query accepts;
        // "5S10M5S" gives 20.
        if (lqseq < 0) {
            lqseq = 0;
            for (uint32_t w : c)
                if (bam_cigar_query(w & 0xf)) lqseq += w >> 4;
        }
        std::string bases(static_cast<size_t>(lqseq), 'A');
        EXPECT_EQ(0, bam1_build(b, name.c_str(), static_cast<int>(name.size()), flag, tid, pos, pos + 1, mapq,
                                static_cast<int>(c.size()), c.data(), mtid, 0, 0, lqseq, bases.c_str(), nullptr, 0,
                                nullptr));
    }
    ~Rec() { bam1_destroy(b); }
    bam1_t* operator->() { return b; }
};

TEST(BamRecord, CalcEndWithBackOperations)
{
    // The end is the furthest reference position reached, with B stepping back. "5M3B5M" goes 105,
    // 102, 107 and gives 107. "5M10B5M" steps back to 95 and ends at 100, so the end stays 105. An
    // empty cigar stays at 100.
    struct Case {
        const char* cigar;
        int32_t end;
    } cases[] = {{"10M", 110}, {"5M3B5M", 107}, {"5M3B", 105}, {"5M10B5M", 105}, {"3S4M2D4M", 110}, {"", 100}};
    for (const auto& c : cases) {
        Rec r(c.cigar);
        EXPECT_EQ(c.end, bam1_calc_end(r.b, bam1_cigar(r.b))) << c.cigar;
    }
    Rec none("");
    // bam1_end counts one base for a record without cigar ops, giving 101.
    EXPECT_EQ(101, bam1_end(none.b));
}

TEST(BamRecord, CigarCheckAndReadClass)
{
    struct Case {
        const char* cigar;
        int lqseq;
        // The results are bit sets. "10M" with 9 bases gives 1, and an empty cigar with 5 bases
        // gives 11, which is the empty cigar's 10 with that same bit 1 added.
        int check;
    } cases[] = {{"5S10M5S", 20, 0}, {"5M5S5M", 15, 2},  {"10M", 9, 1},  {"10N", 0, 4},       {"", 0, 10},
                 {"", 5, 11},        {"5S5H", 5, 2 | 8}, {"2D5M", 5, 2}, {"5M2I2D5M", 12, 2}, {"5M0I5M", 10, 2},
                 {"5H5M5H", 5, 0},   {"5M1P5M", 10, 0},  {"5M1P", 5, 2}};
    for (const auto& c : cases) {
        Rec r(c.cigar, 100, c.lqseq);
        EXPECT_EQ(c.check, bam1_cigar_check(r.b, bam1_cigar(r.b))) << c.cigar;
    }
    Rec unmapped("", -1, 0, BAM_FUNMAP, 0);
    EXPECT_EQ(0x0A, bam1_read_class(unmapped.b));
    // A paired read with mapq 0 whose mate is on reference 1 while it is on reference 0.
    Rec badmate("10M", 100, -1, BAM_FPAIRED, 0, "r", 0, 1);
    EXPECT_EQ(0x09, bam1_read_class(badmate.b));
    Rec ncig("5M100N5M", 100, -1, 0, 255);
    EXPECT_EQ(READ_CLASS_NOMAPQUAL | READ_CLASS_NCIGAR, bam1_read_class(ncig.b));
}

TEST(BamRecord, FlagStrings)
{
    char buf[32];
    // One character per flag bit, highest bit first, '-' for a clear bit. For 0x63, bits 0, 1, 5
    // and 6 become 'p', 'P', 'R' and '1' at characters 11, 10, 6 and 5.
    read_flag_string(0x63, buf);
    EXPECT_STREQ("-----1R---Pp", buf);
    // Bit 16 widens the string to 23 characters, placing bit 16 at index 22 - 16 = 6.
    read_flag_string(0x10000, buf);
    EXPECT_EQ(23u, std::strlen(buf));
    EXPECT_EQ('b', buf[22 - 16]);
    uint32_t a = BAM_FUNMAP | BAM_FREVERSE, b = BAM_FMUNMAP | BAM_FMREVERSE;
    // With these flags the sync leaves both words unchanged.
    bam1_sync_mate_flags(a, b);
    EXPECT_EQ(uint32_t(BAM_FUNMAP | BAM_FREVERSE), a);
    EXPECT_EQ(uint32_t(BAM_FMUNMAP | BAM_FMREVERSE), b);
}

TEST(BamRecord, AuxAppendUpdateDelete)
{
    Rec r("10M");
    bam1_aux_append(r.b, "XA", 'Z', 4, reinterpret_cast<const uint8_t*>("abc"));
    int32_t v = 7;
    bam1_aux_append(r.b, "NM", 'i', 4, reinterpret_cast<const uint8_t*>(&v));
    int32_t laux = r->l_aux, dlen = r->data_len;
    // Growing XA from 4 to 11 value bytes shifts the NM field behind it by 7, which must come
    // through intact.
    bam1_aux_update(r.b, "XA", 'Z', 11, reinterpret_cast<const uint8_t*>("abcdefghij"));
    EXPECT_EQ(laux + 7, r->l_aux);
    EXPECT_EQ(dlen + 7, r->data_len);
    EXPECT_STREQ("abcdefghij", bam1_aux_string(bam1_aux_get(r.b, "XA")));
    EXPECT_EQ(7, bam1_aux_int(bam1_aux_get(r.b, "NM")));
    // Shrinking XA to 2 bytes leaves l_aux 2 below its value before the first update.
    bam1_aux_update(r.b, "XA", 'Z', 2, reinterpret_cast<const uint8_t*>("x"));
    EXPECT_EQ(laux - 2, r->l_aux);
    EXPECT_STREQ("x", bam1_aux_string(bam1_aux_get(r.b, "XA")));
    EXPECT_EQ(7, bam1_aux_int(bam1_aux_get(r.b, "NM")));
    char buf[64];
    // bam1_aux_get points just past the 2-character tag, so stepping back 2 gives the field start
    // for formatting.
    bam1_aux_format(buf, sizeof buf, bam1_aux_get(r.b, "NM") - 2);
    EXPECT_STREQ("NM:i:7", buf);
    bam1_aux_del(r.b, bam1_aux_get(r.b, "XA"));
    EXPECT_EQ(nullptr, bam1_aux_get(r.b, "XA"));
    EXPECT_EQ(7, bam1_aux_int(bam1_aux_get(r.b, "NM")));
    // Only NM is left: 2 tag bytes, 1 type byte and 4 value bytes make 7.
    EXPECT_EQ(7, r->l_aux);
    // Typed getters refuse other types.
    EXPECT_EQ(nullptr, bam1_aux_string(bam1_aux_get(r.b, "NM")));
    EXPECT_EQ(0, bam1_aux_int(nullptr));
}

TEST(BamRecord, AuxWalkStopsAtUnknownTypeAndTruncation)
{
    Rec r("10M");
    int32_t v = 1;
    bam1_aux_append(r.b, "X1", 'i', 4, reinterpret_cast<const uint8_t*>(&v));
    // A field of unknown type ends the walk, so Z1 behind it is neither found nor listed.
    bam1_aux_append(r.b, "Y1", 'q', 0, nullptr); // unknown type
    bam1_aux_append(r.b, "Z1", 'i', 4, reinterpret_cast<const uint8_t*>(&v));
    EXPECT_NE(nullptr, bam1_aux_get(r.b, "X1"));
    EXPECT_EQ(nullptr, bam1_aux_get(r.b, "Z1"));
    std::vector<const uint8_t*> fields;
    bam1_aux_list(r.b, fields);
    EXPECT_EQ(1u, fields.size());
    // A B array whose count runs past the block and an unterminated Z.
    Rec t("10M");
    uint8_t arr[] = {'i', 0xff, 0xff, 0xff, 0x0f, 1, 0, 0, 0};
    bam1_aux_append(t.b, "BA", 'B', sizeof arr, arr);
    EXPECT_EQ(nullptr, bam1_aux_get(t.b, "BA"));
    Rec z("10M");
    bam1_aux_append(z.b, "ZZ", 'Z', 3, reinterpret_cast<const uint8_t*>("abc"));
    EXPECT_EQ(nullptr, bam1_aux_get(z.b, "ZZ"));
    // Texts of every length around the first bytes looked at inline: the
    // field after a terminated one is found, an unterminated one is not.
    for (int n = 0; n <= 40; ++n) {
        const std::string text(size_t(n), 'q');
        Rec ok("10M");
        // n + 1 bytes include the terminator, so the NM field after it must still be found.
        bam1_aux_append(ok.b, "MD", 'Z', n + 1, reinterpret_cast<const uint8_t*>(text.c_str()));
        bam1_aux_append(ok.b, "NM", 'i', 4, reinterpret_cast<const uint8_t*>(&v));
        EXPECT_EQ(1, bam1_aux_int(bam1_aux_get(ok.b, "NM"))) << n;
        EXPECT_EQ(text, bam1_aux_string(bam1_aux_get(ok.b, "MD"))) << n;
        Rec open("10M");
        bam1_aux_append(open.b, "NM", 'i', 4, reinterpret_cast<const uint8_t*>(&v));
        // n bytes leave this last field without a terminator. It is not returned, while the NM
        // field before it is still listed.
        bam1_aux_append(open.b, "MD", 'Z', n, reinterpret_cast<const uint8_t*>(text.data()));
        EXPECT_EQ(nullptr, bam1_aux_get(open.b, "MD")) << n;
        std::vector<const uint8_t*> listed;
        bam1_aux_list(open.b, listed);
        EXPECT_EQ(1u, listed.size()) << n;
    }
}

TEST(BamRecord, StripPgRemovesOnlyThePgField)
{
    struct Row {
        std::vector<std::pair<std::string, std::string>> tags; // tag, Z value
        std::string kept;                                      // tags left, in order
    } rows[] = {
        {{}, ""},
        {{{"PG", "bwa"}}, ""},
        {{{"PG", "bwa"}, {"RG", "g"}}, "RG"},
        {{{"RG", "g"}, {"PG", "bwa"}, {"MD", "10"}}, "RGMD"},
        {{{"RG", "g"}, {"MD", "10"}, {"PG", "bwa"}}, "RGMD"},
        // "PG" inside values and across field bounds is no PG field.
        {{{"XA", "APGA"}, {"XP", "G"}, {"RG", "PG"}}, "XAXPRG"},
        {{{"XA", "APGA"}, {"PG", "x"}}, "XA"},
    };
    // Each row's tags are appended as Z fields, and the tag names left after stripping must match
    // kept in order.
    for (const Row& r : rows) {
        Rec rec("10M");
        for (const auto& [tag, value] : r.tags)
            bam1_aux_append(rec.b, tag.c_str(), 'Z', int(value.size()) + 1,
                            reinterpret_cast<const uint8_t*>(value.c_str()));
        bam1_strip_pg(rec.b);
        std::vector<const uint8_t*> fields;
        bam1_aux_list(rec.b, fields);
        std::string kept;
        for (const uint8_t* f : fields) kept.append(reinterpret_cast<const char*>(f), 2);
        EXPECT_EQ(r.kept, kept);
    }
}

TEST(BamRecord, BufferGrowth)
{
    bam1_t* b = bam1_init();
    // Growing to 64 gives exactly 64 bytes.
    ASSERT_TRUE(bam1_grow(b, 64));
    EXPECT_EQ(64, b->m_data);
    b->data_len = 64;
    b->l_aux = 64;
    b->core.l_qname = 0;
    b->core.l_qseq = 0;
    // A full 64-byte buffer plus a 4-byte A field needs 68, which rounds up to 128.
    bam1_aux_append(b, "XC", 'A', 1, reinterpret_cast<const uint8_t*>("c"));
    EXPECT_EQ(128, b->m_data);
    b->data_len = 100;
    // The duplicate's capacity is its data_len of 100; adding 4 bytes needs 104, which rounds up
    // to 128.
    bam1_t* d = bam1_dup(b);
    EXPECT_EQ(100, d->m_data);
    d->l_aux = 100 - 0;
    bam1_aux_append(d, "XC", 'A', 1, reinterpret_cast<const uint8_t*>("c"));
    EXPECT_EQ(128, d->m_data);
    bam1_destroy(d);
    bam1_destroy(b);
    EXPECT_EQ(1u, bam1_roundup_pow2(1));
    EXPECT_EQ(1024u, bam1_roundup_pow2(1024));
    EXPECT_EQ(2048u, bam1_roundup_pow2(1025));
}

TEST(BamRecord, SequenceRoundTripAndReverseComplement)
{
    Rec r("7M");
    bam1_set_seq(r.b, "ACGTNac", false);
    char out[8] = {};
    bam1_get_seq(r.b, out, false);
    EXPECT_STREQ("ACGTN==", out); // lower case is outside the table
    r->core.flag |= BAM_FREVERSE;
    // With BAM_FREVERSE and true, the text is stored reverse-complemented: "AACGTTG" reversed is
    // "GTTGCAA", and its complement is "CAACGTT". Reading with true undoes this.
    bam1_set_seq(r.b, "AACGTTG", true);
    bam1_get_seq(r.b, out, false);
    EXPECT_STREQ("CAACGTT", out);
    bam1_get_seq(r.b, out, true);
    EXPECT_STREQ("AACGTTG", out);
}

TEST(BamRecord, IsizeAndCompare)
{
    // A forward read at 100-150 with a reverse mate at 300-400 spans 300. Swapping the roles gives
    // -300, and a mate on reference 1 gives 0. A reverse mate starting at 50, ahead of the forward
    // read, also gives 0.
    EXPECT_EQ(0, calc_isize(0, 0, 100, 150, 0, BAM_FREVERSE, 50, 101));
    EXPECT_EQ(300, calc_isize(0, 0, 100, 150, 0, BAM_FREVERSE, 300, 400));
    EXPECT_EQ(-300, calc_isize(0, BAM_FREVERSE, 300, 400, 0, 0, 100, 150));
    EXPECT_EQ(0, calc_isize(0, 0, 100, 150, 1, 0, 300, 400));

    Rec a("10M"), b("10M");
    EXPECT_EQ(0, bam1_compare(a.b, b.b, 5));
    uint8_t bi[] = "ABCDEFGHIJ";
    bam1_aux_append(b.b, "BI", 'Z', 11, bi);
    std::vector<std::string> tags{"BI"};
    // At level 3, listing BI makes the record without it sort first, in either argument order.
    EXPECT_EQ(-1, bam1_compare(a.b, b.b, 3, &tags));
    EXPECT_EQ(1, bam1_compare(b.b, a.b, 3, &tags));
    EXPECT_LT(bam1_compare(a.b, b.b, 4), 0);
    EXPECT_EQ(0, bam1_compare(a.b, b.b, 4, &tags)); // BI excluded at level 4
    // Unplaced records sort last; reverse after forward.
    Rec u("", -1, 0, BAM_FUNMAP, 0, "r1", -1);
    EXPECT_GT(bam1_core_compare(u.b, a.b), 0);
    Rec rv("10M", 100, -1, BAM_FREVERSE);
    EXPECT_GT(bam1_core_compare(rv.b, a.b), 0);
    // A BI text shorter than the read is corrupt.
    Rec c("10M");
    // A 2-character BI text for a 10-base read makes the comparison throw.
    bam1_aux_append(c.b, "BI", 'Z', 3, reinterpret_cast<const uint8_t*>("AB"));
    EXPECT_THROW(bam1_compare(c.b, b.b, 3, &tags), RuntimeError);
}

TEST(BamRecord, ClipBiBd)
{
    uint8_t block[64];
    int n = 0;
    auto put = [&](const char* s, int len) {
        std::memcpy(block + n, s, static_cast<size_t>(len));
        n += len;
    };
    // A raw block of three fields: XA "hi" in 6 bytes, BI "ABCDEFGH" in 12 and NM as one byte in
    // 4, 22 bytes in all.
    put("XAZhi", 6);
    put("BIZABCDEFGH", 12);
    put("NMC\x05", 4);
    int newLen = -1;
    // Clips 2 characters from the front of BI and 3 from the back, leaving "CDE" and making the
    // block 5 bytes shorter. The result is a new buffer released with free.
    uint8_t* out = bam1_aux_clip_bibd(block, n, &newLen, 2, 3);
    ASSERT_NE(out, block);
    EXPECT_EQ(n - 5, newLen);
    EXPECT_EQ(0, std::memcmp(out, "XAZhi\0BIZCDE\0NMC\x05", static_cast<size_t>(newLen)));
    std::free(out);
    // Clipping 5 + 3 of 8 characters leaves BI empty, just its terminator.
    out = bam1_aux_clip_bibd(block, n, &newLen, 5, 3);
    EXPECT_EQ(0, std::memcmp(out + 6, "BIZ\0", 4));
    std::free(out);
    int untouched = 99;
    // The first 6 bytes hold only XA, so the block itself comes back and newLen is not touched.
    EXPECT_EQ(block, bam1_aux_clip_bibd(block, 6, &untouched, 1, 1));
    EXPECT_EQ(99, untouched);
}

TEST(BamRecord, FormatAndHeaders)
{
    Rec r("3S5M", 9, -1, 0, 30, "read7");
    const char* names[] = {"chr1"};
    char buf[256];
    bam1_format(r.b, buf, sizeof buf, 0, names, 1);
    // The zero-based position 9 prints as 10, and the mate's position 0 prints as 1.
    EXPECT_STREQ("chr1 10 15 0 read7 30 chr1 1 0", buf);
    bam1_format(r.b, buf, sizeof buf, 1, names, 1);
    // In SAM form, a mate on the same reference shows as '=', and "3S5M" gives 8 bases.
    const std::string want = "read7\t0\tchr1\t10\t30\t3S5M\t=\t1\t0\tAAAAAAAA\t";
    EXPECT_EQ(want, std::string(buf).substr(0, want.size()));
    // Reference 1 is past the single name, and -1 gives "*".
    EXPECT_STREQ("INVALID_TID", bam1_tid_name(names, 1, 1));
    EXPECT_STREQ("*", bam1_tid_name(names, 1, -1));
    // Bounded output never overruns.
    char small[8];
    // Output is cut to 7 characters plus the terminator in an 8-byte buffer.
    bam1_format(r.b, small, sizeof small, 2, names, 1);
    EXPECT_EQ(7u, std::strlen(small));

    bam1_header_t h{};
    h.n_targets = 2;
    h.target_name = static_cast<char**>(std::calloc(2, sizeof(char*)));
    h.target_name[0] = strdup("a");
    h.target_name[1] = strdup("b");
    h.target_len = static_cast<uint32_t*>(std::calloc(2, sizeof(uint32_t)));
    h.target_len[0] = 10;
    h.target_len[1] = 20;
    h.text = strdup("@HD\tVN:1.6\n");
    h.l_text = static_cast<uint32_t>(std::strlen(h.text));
    bam1_header_t* d = bam1_header_dup(&h);
    EXPECT_EQ(0, bam1_header_compare(&h, d));
    d->target_len[1] = 21;
    // Raising the duplicate's second length to 21 makes the original compare below it.
    EXPECT_LT(bam1_header_compare(&h, d), 0);
    EXPECT_STREQ(h.text, d->text);
    bam1_header_destroy(d);
    // The duplicate's struct is freed separately after bam1_header_destroy, while the stack header
    // h only gets destroy.
    std::free(d);
    bam1_header_destroy(&h);
}

} // namespace
