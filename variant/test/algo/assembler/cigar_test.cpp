#include "algo/assembler/cigar.h"

#include <gtest/gtest.h>

#include <string>

#include "algo/assembler/cigar_utils.h"

namespace {

TEST(CigarTest, ParsesAndPrintsText)
{
    struct Case {
        const char* text;
        const char* expect; // "" = empty Cigar
    };
    const Case cases[] = {
        {"10M", "10M"},
        {"8M2I40M", "8M2I40M"},
        {"3M2M1I", "5M1I"},
        {"4=1X", "4=1X"},
        {"2S3M1I2D4N1P1H1B", "2S3M1I2D4N1P1H1B"},
        {"+5M", "5M"}, // strtol rules: a sign and leading blanks are accepted
        {" 5M", "5M"},
        {"268435455M", "268435455M"}, // the longest element
        {"", ""},
        {"10", ""},
        {"0M", ""},
        {"-3M", ""},
        {"M", ""},
        {"3Q", ""},
        {"5M3", ""},
        {"5M ", ""},
        {"5M3Q", ""}, // never a partial result
        // Counts that do not fit an element's 28 bits.
        {"268435456M", ""},
        {"4294967306M", ""}, // 2^32 + 10 must not wrap to 10
        {"99999999999999999999M", ""},
        {"200000000M100000000M", ""}, // merged length too long
    };
    for (const Case& c : cases) {
        const Cigar cigar = Cigar::fromString(c.text);
        EXPECT_EQ(Cigar::toString(cigar), c.expect) << "text '" << c.text << "'";
    }
    const Cigar ten = Cigar::fromString("10M");
    ASSERT_EQ(ten.size(), 1u);
    EXPECT_EQ(Cigar::getLength(ten[0]), 10u);
    EXPECT_EQ(Cigar::getOp(ten[0]), CigarOperator::M);
    const Cigar eqx = Cigar::fromString("4=1X");
    ASSERT_EQ(eqx.size(), 2u);
    EXPECT_EQ(Cigar::getOp(eqx[0]), 7);
    EXPECT_EQ(Cigar::getOp(eqx[1]), 8);
}

TEST(CigarTest, LengthsSkipsAndAppends)
{
    const Cigar c = Cigar::fromString("2S3M1I2D4N1=1X2H");
    EXPECT_EQ(c.getReferenceLength(), 3 + 2 + 4 + 1 + 1);
    EXPECT_EQ(c.getReadLength(), 2 + 3 + 1 + 1 + 1);
    EXPECT_TRUE(c.hasSkip());
    EXPECT_FALSE(Cigar::fromString("3M1D3M").hasSkip());

    Cigar a;
    a.appendCigarOp(3, CigarOperator::M);
    a.appendCigarOp(2, CigarOperator::M);
    a.appendCigarOp(0, CigarOperator::I); // a zero length is appended like any other
    a.appendCigarOp(1, CigarOperator::I);
    EXPECT_EQ(a.toString(), "5M1I");
    EXPECT_EQ(a.size(), 2u);
}

TEST(CigarUtilsTest, TrimsToReadRange)
{
    struct Case {
        const char* cigar;
        int start, end;
        const char* expect;
    };
    const Case cases[] = {
        {"10M", 0, 10, "10M"},
        {"10M5D10M", 0, 10, "10M5D"}, // deletions directly after the range stay
        {"10M5D10M", 10, 20, "5D10M"},
        {"5M3D5M", 2, 4, "2M3D"},
        {"4S6M", 2, 8, "2S4M"},
        {"3M2I3M", 2, 6, "1M2I1M"},
        {"10M", 0, 0, ""},
        {"3D5M", 0, 0, "3D"},
        {"2M3D2M4D2M", 0, 4, "2M3D2M4D"},
        {"", 0, 5, ""},
    };
    for (const Case& c : cases) {
        Cigar cigar = Cigar::fromString(c.cigar);
        trimCigar(cigar, c.start, c.end);
        EXPECT_EQ(cigar.toString(), c.expect) << c.cigar << " [" << c.start << "," << c.end << ")";
    }
}

TEST(CigarUtilsTest, ComposesReadThroughHaplotype)
{
    struct Case {
        const char* read;
        const char* hap;
        int offset;
        const char* expect;
        int refOffset;
    };
    const Case cases[] = {
        {"5M", "10M", 3, "5M", 3},
        {"5M", "3M2D7M", 0, "3M2D2M", 0},
        {"5M", "3M2D7M", 3, "5M", 5},     // the deletion lies before the read
        {"6M", "3M2I5M", 0, "3M2I1M", 0}, // read matches over inserted bases become I
        {"3M2D3M", "3M2I5M", 0, "6M", 0}, // a read deletion of inserted bases vanishes
        {"4M", "5M", 7, "4M", 7},         // beyond the haplotype's CIGAR: unchanged
        {"2D3M", "10M", 1, "3M", 3},      // a leading deletion moves the start
        {"8M", "5M", 0, "8M", 0},         // the haplotype runs out: the rest is copied
        {"2M1I2M", "10M", 0, "2M1I2M", 0},
        {"2S3M", "10M", 2, "2S3M", 2},
        {"", "10M", 4, "", 4},
        {"3=2X", "2M1D5M", 0, "2M1D3M", 0}, // EQ and X come out as M
    };
    for (const Case& c : cases) {
        Cigar out;
        const int off = CigarUtils::composeCigars(Cigar::fromString(c.read), Cigar::fromString(c.hap), out, c.offset);
        EXPECT_EQ(out.toString(), c.expect) << c.read << " over " << c.hap << " at " << c.offset;
        EXPECT_EQ(off, c.refOffset) << c.read << " over " << c.hap << " at " << c.offset;
    }
    Cigar out;
    int offset = 0;
    appendSkippingLeadingDeletion(out, Cigar::makeElement(3, CigarOperator::D), offset);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(offset, 3);
    appendSkippingLeadingDeletion(out, Cigar::makeElement(2, CigarOperator::M), offset);
    appendSkippingLeadingDeletion(out, Cigar::makeElement(1, CigarOperator::D), offset);
    appendSkippingLeadingDeletion(out, Cigar::makeElement(1, CigarOperator::D), offset);
    EXPECT_EQ(out.toString(), "2M2D");
    EXPECT_EQ(offset, 3);
}

TEST(CigarUtilsTest, LeftAlignsIndelsSequentially)
{
    struct Case {
        const char* cigar;
        const char* ref;
        const char* read;
        bool strict;
        const char* expect;
    };
    const Case cases[] = {
        {"5M1D5M", "AAAAAAAAAAA", "AAAAAAAAAA", false, "1D10M"},
        {"5M1D5M", "ACGTACGTACG", "ACGTAGTACG", false, "5M1D5M"},
        {"4M2D2M", "ACACACAC",
         "ACAC"
         "AC",
         false, "2D6M"}, // a repeat unit moves whole
        {"2M1I2M", "CTGG", "CAAGG", false, "1M1I3M"},
        {"2M1I2M", "CTGG", "CAAGG", true, "2M1I2M"}, // strict: the read base does not match the reference
        {"2M1I2M", "CAGG", "CAAGG", true, "1M1I3M"},
        {"1I4M", "ACGT", "AACGT", false, "1I4M"},               // an indel as first element stays
        {"2S3M1D3M", "AAAAAAA", "AAAAAAAA", false, "2S3M1D3M"}, // after a clipped M run: stays
        {"3=1D3M", "AAAAAAA", "AAAAAA", false, "3=1D3M"},       // after an = run: stays
        {"3M1D1I3M", "AAAAAAA", "AAAAAAA", false, "1D3M1I3M"},  // an indel right after another stays
        {"", "", "", false, ""},
    };
    for (const Case& c : cases) {
        const Cigar in = Cigar::fromString(c.cigar);
        Cigar out = Cigar::fromString("9M"); // previous content is replaced
        CigarUtils::leftAlignCigarSequentially(in, c.ref, 0, c.read, 0, 0, 0, out, c.strict);
        EXPECT_EQ(out.toString(), c.expect) << c.cigar << " " << c.ref << " " << c.read;
    }
    // In place, with cursors into longer sequences.
    Cigar c = Cigar::fromString("3M1D3M");
    CigarUtils::leftAlignCigarSequentially(c, "GGAAAAAAA", 9, "GGAAAAAA", 8, 2, 2, c, false);
    EXPECT_EQ(c.toString(), "1D6M");
}

} // namespace
