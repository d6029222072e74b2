// AlignedRead: clip handling of new cigars, acceptance of a new alignment,
// the edit distance, and the rewritten record with its OC, OP, MD and NM.
#include <gtest/gtest.h>

#include "readdata/cigar_test_util.h"
#include "algo/realign/aligned_read.h"
#include "realign_reads.h"

namespace {

using namespace realigntest;

std::string recordCigar(const bam1_t* b)
{
    std::vector<uint32_t> v(b->core.n_cigar);
    std::memcpy(v.data(), b->data + b->core.l_qname, v.size() * 4);
    return cigarText(v);
}

TEST(AlignedRead, CigarsKeepSoftClipsButNotLoneHardClips)
{
    TestHeader h;
    struct Case {
        const char* cigar;
        int len;
        const char* unclipped;
        const char* given;
        const char* set;
    };
    const Case cases[] = {
        {"5S40M5S", 50, "40M", "20M2I18M", "5S20M2I18M5S"},
        {"3H5S40M2H", 45, "40M", "38M2D2M", "3H5S38M2D2M2H"},
        {"3H40M2H", 40, "40M", "40M", "40M"}, // no soft clip: hard clips are not put back
        {"10M2D30M", 40, "10M2D30M", "40M", "40M"},
    };
    for (const Case& c : cases) {
        ReadSpec s;
        s.pos = 100;
        s.cigar = c.cigar;
        s.bases = std::string(size_t(c.len), 'A');
        auto r = makeRead(h, s);
        int front = 0, back = 0;
        r->getSoftClips(front, back);
        AlignedRead a(r.get(), front, back);
        a.setUnclippedCigar();
        EXPECT_EQ(cigarText(a.newCigar), c.unclipped) << c.cigar;
        a.setCigar(parseCigar(c.given));
        EXPECT_EQ(cigarText(a.newCigar), c.set) << c.cigar;
    }
}

TEST(AlignedRead, FinalizeUpdateAcceptsChangedAlignmentsWithinTheMove)
{
    TestHeader h;
    ReadSpec s;
    s.pos = 1000;
    s.cigar = "50M";
    s.bases = std::string(50, 'C');
    auto r = makeRead(h, s);
    AlignedRead a(r.get(), 0, 0);
    EXPECT_FALSE(a.finalizeUpdate(200)); // no new cigar
    a.newCigar = parseCigar("50M");
    a.newStart = 1100;
    EXPECT_FALSE(a.finalizeUpdate(200)); // same cigar word for word, whatever the start
    a.newCigar = parseCigar("20M2D30M");
    for (auto [start, accepted] : {std::pair{1200, true}, {1201, false}, {800, true}, {799, false}}) {
        a.newStart = start;
        EXPECT_EQ(a.finalizeUpdate(200), accepted) << start;
    }
    a.newStart = -1;
    EXPECT_TRUE(a.finalizeUpdate(200));
    EXPECT_EQ(a.newStart, 1000);
    // A cigar that does not hold every base of the read is never accepted.
    a.newCigar = parseCigar("20M2I20M");
    EXPECT_FALSE(a.finalizeUpdate(200));
}

TEST(AlignedRead, EditDistanceOfTheNewAlignment)
{
    TestHeader h;
    const std::string ref = "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT"; // 40 bases at 500
    struct Case {
        const char* cigar;
        std::string bases;
        int start;
        int nm;
    };
    const Case cases[] = {
        {"10M", ref.substr(2, 10), 502, 0},
        {"10M", "ACGTTCGTAN", 500, 2},                           // a mismatch and an N
        {"5M3D5M", ref.substr(0, 5) + ref.substr(8, 5), 500, 3}, // interior deletion
        {"2D10M", ref.substr(2, 10), 500, 0},                    // leading deletion not counted
        {"10M2D", ref.substr(0, 10), 500, 0},                    // trailing deletion not counted
        {"5M2I5M", ref.substr(0, 5) + "GG" + ref.substr(5, 5), 500, 2},
        {"2S8M", "TT" + ref.substr(0, 8), 500, 0},
        {"10M", ref.substr(32, 8) + "TT", 532, 0}, // past the end of the text: not counted
    };
    for (const Case& c : cases) {
        ReadSpec s;
        s.pos = 400;
        const std::string own = std::to_string(c.bases.size()) + "M";
        s.cigar = own.c_str();
        s.bases = c.bases;
        auto r = makeRead(h, s);
        AlignedRead a(r.get(), 0, 0);
        a.newCigar = parseCigar(c.cigar);
        a.newStart = c.start;
        a.computeNM(ref.c_str(), int(ref.size()), 500);
        EXPECT_EQ(a.nm, c.nm) << c.cigar << " " << c.bases;
    }
}

TEST(AlignedRead, RewrittenRecordTags)
{
    TestHeader h;
    ReadSpec s;
    s.pos = 1000;
    s.cigar = "5S45M";
    s.bases = std::string(50, 'G');
    s.aux =
        auxText("OC", "9M") + auxInt("OP", 'i', 77) + auxText("MD", "45") + auxInt("NM", 'C', 3) + auxText("RG", "rg1");
    auto r = makeRead(h, s);
    {
        // Same position: OC replaced by the input cigar, OP kept, MD gone, NM rewritten.
        AlignedRead a(r.get(), 5, 0);
        a.newCigar = parseCigar("5S20M1D25M");
        a.newStart = 1000;
        a.nm = 255;
        bam1_t* b = a.toBam(false);
        EXPECT_EQ(b, a.toBam(false)); // built once
        EXPECT_EQ(recordCigar(b), "5S20M1D25M");
        EXPECT_STREQ(bam1_aux_string(bam1_aux_get(b, "OC")), "5S45M");
        EXPECT_EQ(bam1_aux_int(bam1_aux_get(b, "OP")), 77);
        EXPECT_EQ(bam1_aux_get(b, "MD"), nullptr);
        const uint8_t* nm = bam1_aux_get(b, "NM");
        ASSERT_NE(nm, nullptr);
        EXPECT_EQ(nm[0], 'C');
        EXPECT_EQ(bam1_aux_int(nm), 255);
        EXPECT_STREQ(bam1_aux_string(bam1_aux_get(b, "RG")), "rg1");
        EXPECT_EQ(b->core.mapq, 60);
        EXPECT_EQ(bam1_end(b), 1046);
    }
    {
        // Moved: OP holds the input position; NM 256 needs four bytes; the
        // released record belongs to the caller and a new one is built next.
        AlignedRead a(r.get(), 5, 0);
        a.newCigar = parseCigar("5S44M1I");
        a.newStart = 990;
        a.nm = 256;
        a.realignedMappingQual = 70;
        bam1_t* b = a.toBam(true);
        EXPECT_EQ(b->core.pos, 990);
        EXPECT_EQ(b->core.bin, bam_reg2bin(990, 1034));
        EXPECT_EQ(b->core.mapq, 70);
        EXPECT_EQ(bam1_aux_int(bam1_aux_get(b, "OP")), 1001);
        EXPECT_EQ(bam1_aux_get(b, "NM")[0], 'i');
        EXPECT_EQ(bam1_aux_int(bam1_aux_get(b, "NM")), 256);
        bam1_t* again = a.toBam(false);
        EXPECT_NE(again, b);
        bam1_destroy(b);
    }
    {
        // No new cigar: an exact copy, tags untouched.
        AlignedRead a(r.get(), 5, 0);
        bam1_t* b = a.toBam(false);
        EXPECT_EQ(b->data_len, r->rec.data_len);
        EXPECT_EQ(std::memcmp(b->data, r->rec.data, size_t(b->data_len)), 0);
    }
    {
        // A read without NM gets none.
        ReadSpec t = s;
        t.aux = auxText("RG", "rg1");
        auto r2 = makeRead(h, t);
        AlignedRead a(r2.get(), 5, 0);
        a.newCigar = parseCigar("5S40M1D5M");
        a.nm = 4;
        EXPECT_EQ(bam1_aux_get(a.toBam(false), "NM"), nullptr);
    }
}

} // namespace
