// The primer alignment that the read layer's primer trimming gets from the
// Smith-Waterman engines: a read whose aligned start missed the primer (its
// primer bases soft-clipped with a few insert bases) is still matched to its
// amplicon by finding the primer inside the clip.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/cigar_test_util.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/trim_primer.h"
#include "readdata/trim_primer_transform.h"
#include "support/test_util.h"

namespace {

std::string randomBases(int n)
{
    std::string s;
    unsigned seed = 5;
    for (int i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s += "ACGT"[(seed >> 16) & 3];
    }
    return s;
}

TEST(PrimerAligner, FindsThePrimerInsideASoftClip)
{
    ASSERT_NE(primerAligner(), nullptr);
    testutil::TempDir dir;
    const std::string chr = randomBases(1000);
    const std::string fa = dir.write("ref.fa", ">chr1\n" + chr + "\n");
    ASSERT_EQ(testutil::run("samtools faidx " + fa), 0);
    const std::string table = dir.write("panel.bed", "chr1\t100\t400\tamp0\t0\t+\t120\t380\n");
    FAHandle ref(fa.c_str());

    // Primer bases, then eight insert bases the aligner could not place,
    // then the rest of the product aligned from 128 to its end at 400.
    std::string clip = chr.substr(100, 20);
    for (int i = 120; i < 128; ++i) clip += chr[size_t(i)] == 'A' ? 'C' : 'A';
    const std::string bases = clip + chr.substr(128, 272);
    auto cigar = parseCigar("28S272M");
    auto make = [&]() {
        bam1_t* b = bam1_init();
        std::vector<uint8_t> q(bases.size(), 30);
        bam1_build(b, "r", 1, 0, 0, 128, 400, 60, int(cigar.size()), cigar.data(), -1, -1, 0, int(bases.size()),
                   bases.c_str(), q.data(), 0, nullptr);
        return b;
    };

    for (int advanced : {1, 0}) {
        TrimPrimerRawReadTransform t("T");
        testing::internal::CaptureStderr();
        ASSERT_TRUE(t.configure(
            ("amplicon_table=" + table + ",calc_stat=0,advanced_match=" + std::to_string(advanced)).c_str()));
        ASSERT_TRUE(t.init(&ref));
        testing::internal::GetCapturedStderr();

        bam1_t* b = make();
        ReadLiteOnBAM lite(t.engine->contigs, b);
        AmpliconMatch m;
        EXPECT_EQ(t.engine->checkPrimer(lite, t.engine->amplicons[0], &m), true);
        EXPECT_EQ(m.insert_start, 120u);
        EXPECT_EQ(m.insert_end, 380u);

        ASSERT_EQ(t.filter(b, 0), b);
        if (advanced != 0) {
            EXPECT_EQ(b->core.flag & BAM_FUNMAP, 0);
            EXPECT_EQ(cigarToString(b->core.n_cigar, bam1_cigar(b)), "28S252M20S");
            EXPECT_STREQ(bam1_aux_string(bam1_aux_get(b, "ZA")), "0");
        } else {
            // By positions alone the start is 28 bases off: unmatched.
            EXPECT_NE(b->core.flag & BAM_FUNMAP, 0);
        }
        bam1_destroy(b);
    }

    // Clips of three bases or fewer are never aligned.
    TrimPrimer e("T");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(e.configure(("amplicon_table=" + table).c_str()) && e.init(&ref));
    testing::internal::GetCapturedStderr();
    auto short3 = parseCigar("3S297M");
    bam1_t* b = bam1_init();
    const std::string s = chr.substr(100, 300);
    std::vector<uint8_t> q(s.size(), 30);
    bam1_build(b, "s", 1, 0, 0, 103, 400, 60, int(short3.size()), short3.data(), -1, -1, 0, int(s.size()), s.c_str(),
               q.data(), 0, nullptr);
    ReadLiteOnBAM lite(e.contigs, b);
    e.align_tol = 2;
    EXPECT_FALSE(e.checkPrimer(lite, e.amplicons[0], nullptr));
    bam1_destroy(b);
}

} // namespace
