// Reads cut to their clips or realigned to a haplotype, and haplotypes
// dressed as reads, down to the BAM records they make.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/realigned_read.h"
#include "algo/hapcall/hap_read.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read_clip.h"
#include "readdata/read_header.h"

namespace {

// A Read whose bases cycle through ACGT and whose quality at offset i is 20 + i, so a test can
// tell from a value which offset it came from; the remaining fields are fixed values that the
// record tests look for again.
struct TestRead : Read {
    TestRead(const std::string& cigarText, int at, int queryLen) : text(), qs()
    {
        for (int i = 0; i < queryLen; ++i) {
            text += "ACGT"[i % 4];
            qs += char(20 + i);
        }
        ops = Cigar::fromString(cigarText);
        name = "read7";
        // seq, qual and cigar point into this object's own text, qs and ops, so the read has to
        // stay alive and in place while any clip or realigned read built on it is in use.
        seq = text.c_str();
        qual = qs.data();
        len = queryLen;
        pos = at;
        tid = 2;
        mtid = 3;
        mpos = 555;
        isize = -80;
        mapq = 42;
        flag = 0x93;
        cigar = ops.data();
        n_cigar = int32_t(ops.size());
        // end is one past the last reference base: for 5M2D5M at 100 the reference length is 12,
        // giving 112.
        end = uint32_t(at + ops.getReferenceLength());
    }
    std::string text, qs;
    Cigar ops;
};

// soff and eoff bound the clip in query offsets, half open, and sloc and eloc bound it on the
// reference; the clip points to r rather than holding a copy.
ReadClip clip(const Read& r, int soff, int eoff, int sloc, int eloc)
{
    ReadClip c;
    c.read = &r;
    c.soff = soff;
    c.eoff = eoff;
    c.sloc = uint32_t(sloc);
    c.eloc = uint32_t(eloc);
    return c;
}

TEST(RealignedRead, CutToItsClip)
{
    struct Row {
        const char* cigar;
        int queryLen, soff, eoff, sloc, eloc;
        bool convert;
        const char* want;
        int pos, end;
    };
    // convert decides whether insertions at the clip's edges become soft clips, as the two 3I7M
    // rows show. Soft clips inside the clip turn into matches and move pos back, so 5S10M from
    // offset 0 starts at 95; hard clips are dropped.
    const Row rows[] = {
        {"10M", 10, 2, 8, 102, 108, true, "6M", 102, 108},
        {"5S10M", 15, 0, 15, 95, 110, true, "15M", 95, 110}, // the clip reaches into the soft clip
        {"10M5S", 15, 0, 15, 100, 115, true, "15M", 100, 115},
        {"5S10M", 15, 5, 15, 100, 110, true, "10M", 100, 110}, // the soft clip lies outside the clip
        {"3I7M", 10, 0, 10, 100, 107, true, "3S7M", 100, 107},
        {"3I7M", 10, 0, 10, 100, 107, false, "3I7M", 100, 107},
        {"7M3I", 10, 0, 10, 100, 107, true, "7M3S", 100, 107},
        {"2H5M2D5M", 10, 0, 10, 100, 112, true, "5M2D5M", 100, 112},
        {"5M2I5M", 12, 7, 12, 105, 110, true, "5M", 105, 110}, // starts after the insertion
        {"5M2I5M", 12, 0, 5, 100, 105, true, "5M", 100, 105},  // ends before it
        {"5M2I5M", 12, 3, 9, 103, 107, false, "2M2I2M", 103, 107},
        {"4M1D4M3H", 8, 2, 6, 102, 107, true, "2M1D2M", 102, 107},
    };
    for (const Row& row : rows) {
        const TestRead r(row.cigar, 100, row.queryLen);
        const RealignedRead rr(clip(r, row.soff, row.eoff, row.sloc, row.eloc), row.convert);
        EXPECT_EQ(rr.getCigarString(), row.want) << row.cigar << " " << row.soff;
        EXPECT_EQ(rr.pos, row.pos) << row.cigar;
        EXPECT_EQ(int(rr.end), row.end) << row.cigar;
        EXPECT_EQ(rr.len, row.eoff - row.soff);
        // These compare pointers rather than text: bases and quals point into the read's own
        // buffers at soff.
        EXPECT_EQ(rr.bases(), r.text.c_str() + row.soff);
        EXPECT_EQ(rr.quals(), r.qs.data() + row.soff);
        EXPECT_EQ(rr.hapIndex, -1);
        // In every row the cigar consumes exactly len query bases.
        EXPECT_EQ(Cigar(rr.cigar, rr.cigar + rr.n_cigar).getReadLength(), rr.len) << row.cigar;
    }
}

TEST(RealignedRead, RealignedToAHaplotype)
{
    const TestRead r("8M", 190, 8);
    ReadClip c = clip(r, 0, 8, 190, 198);
    // Against 2D5M3I at 200, the leading deletion is dropped and moves pos to 202, the trailing
    // insertion becomes 3S because convert is true, and end is 202 + 5 = 207.
    const RealignedRead rr(c, 200, Cigar::fromString("2D5M3I"), 4, true);
    EXPECT_EQ(rr.getCigarString(), "5M3S");
    EXPECT_EQ(rr.pos, 202);
    EXPECT_EQ(rr.end, 207u);
    EXPECT_EQ(rr.hapIndex, 4);
    // The clip is taken by reference and its reference bounds are rewritten to the new 202 and
    // 207.
    EXPECT_EQ(c.soff, 0);
    EXPECT_EQ(c.eoff, 8);
    EXPECT_EQ(c.sloc, 202u);
    EXPECT_EQ(c.eloc, 207u);
    // A clip inside its read: the bases start at the clip.
    const TestRead r2("10M", 300, 10);
    ReadClip c2 = clip(r2, 3, 9, 303, 309);
    // With convert false the leading 1I stays, and end is 400 plus the 2 + 1 + 3 reference bases.
    const RealignedRead rr2(c2, 400, Cigar::fromString("1I2M1D3M"), 0, false);
    EXPECT_EQ(rr2.getCigarString(), "1I2M1D3M");
    EXPECT_EQ(rr2.pos, 400);
    EXPECT_EQ(rr2.end, 406u);
    EXPECT_EQ(rr2.bases(), r2.text.c_str() + 3);
    EXPECT_EQ(c2.eoff, 6);
}

TEST(RealignedRead, RecordCarriesTheReadGroup)
{
    ReadGroup group;
    group.attributes["ID"] = "grp1";
    group.bindAttributes();
    TestRead r("6M", 50, 6);
    r.readGroup = &group;
    const RealignedRead rr(clip(r, 1, 5, 51, 55), true);
    bam1_t* b = bam1_init();
    // Name, flag, mapq and mate fields come from the read; position, length, bases and qualities
    // come from the clip at offsets 1 to 5.
    rr.toBam(b);
    EXPECT_STREQ(bam1_aux_string(bam1_aux_get(b, "RG")), "grp1");
    EXPECT_STREQ(bam1_qname(b), "read7");
    EXPECT_EQ(b->core.pos, 51);
    EXPECT_EQ(b->core.l_qseq, 4);
    EXPECT_EQ(b->core.flag, 0x93);
    EXPECT_EQ(b->core.mapq, 42);
    EXPECT_EQ(b->core.mtid, 3);
    EXPECT_EQ(b->core.mpos, 555);
    EXPECT_EQ(b->core.isize, -80);
    char seq[8] = {};
    bam1_get_seq(b, seq, false);
    // ACGTAC from offset 1 for four bases gives CGTA, and the first quality is 20 + 1.
    EXPECT_STREQ(seq, "CGTA");
    EXPECT_EQ(bam1_qual(b)[0], 21);
    r.readGroup = nullptr;
    const RealignedRead bare(clip(r, 0, 6, 50, 56), true);
    // The same record is written again, and no RG tag from the first write survives once the read
    // has no group.
    bare.toBam(b);
    EXPECT_EQ(bam1_aux_get(b, "RG"), nullptr);
    bam1_destroy(b);
}

TEST(HapRead, HaplotypeAsARecord)
{
    std::string bases(250, 'G');
    for (size_t i = 0; i < bases.size(); i += 7) bases[i] = 'T';
    GenomeLoc loc;
    loc.start = 1000;
    loc.stop = 1250;
    const Haplotype hap(bases.c_str(), bases.size(), loc, false, 0, Cigar::fromString("250M"));
    ReadGroup group;
    group.attributes["ID"] = "grp1";
    group.bindAttributes();
    TestRead tmpl("10M", 990, 10);
    tmpl.readGroup = &group;
    tmpl.inputIndex = 1;
    const HapRead hr(hap, tmpl);
    EXPECT_EQ(hr.readGroup, &group);
    EXPECT_EQ(hr.inputIndex, 1);
    bam1_t* b = bam1_init();
    hr.toBam(b);
    EXPECT_STREQ(bam1_qname(b), "HAPLOTYPE");
    EXPECT_EQ(b->core.tid, 2);
    EXPECT_EQ(b->core.mtid, 3);
    EXPECT_EQ(b->core.pos, 1000);
    // Of the template's record fields only tid and mtid carry over; position and mate position
    // both take the haplotype's start, and flag, mapq and isize are fixed rather than the
    // template's 0x93, 42 and -80.
    EXPECT_EQ(b->core.mpos, 1000);
    EXPECT_EQ(b->core.isize, 0);
    EXPECT_EQ(b->core.flag, 64);
    EXPECT_EQ(b->core.mapq, 60);
    EXPECT_EQ(b->core.l_qseq, 250);
    EXPECT_EQ(b->l_aux, 0); // no RG, although the read keeps the group
    EXPECT_EQ(bam1_end(b), 1250);
    // Every quality is 40 and the bases come back unchanged, with T at each multiple of 7.
    for (int i = 0; i < 250; ++i) ASSERT_EQ(bam1_qual(b)[i], 40);
    std::string seq(250, ' ');
    bam1_get_seq(b, seq.data(), false);
    EXPECT_EQ(seq, bases);
    bam1_destroy(b);
}

} // namespace
