// CNV's read counts against the standard tools on simulated samples: per
// target and sample they equal `samtools bedcov -c` and `bedtools multicov`
// over the targets CNV wrote (with the same reads left out: unmapped,
// QC-failed and duplicate ones), the padded and merged targets cover what
// `bedtools slop | bedtools merge` gives, and the table does not depend on
// the thread count.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

const std::string kHere = std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/cnv/";

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, '\t')) out.push_back(f);
    return out;
}

TEST(CnvAgreement, CountsEqualBedcovAndMulticov)
{
    for (const char* tool : {"art_illumina", "bwa", "samtools", "bedtools", "python3"})
        if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " not installed";
    testutil::TempDir tmp("rv_cnv_agree");
    const std::string d = tmp.path;
    ASSERT_EQ(testutil::run(kHere + "simulate_cnv.sh " + d + " >/dev/null 2>&1"), 0);

    for (const char* threads : {"1", "8"})
        ASSERT_EQ(testutil::run(std::string(RAVELITH_DRIVER) + " -t " + threads + " --traverse_param 20000/700 -r " +
                                d + "/ref.fa -i " + d + "/SB.bam -i " + d + "/SA.bam --algo CNV --target " + d +
                                "/targets.bed --create_coverage " + d + "/t" + threads + ".tsv 2>" + d + "/err"),
                  0)
            << testutil::slurp(d + "/err");
    const std::string table = testutil::slurp(d + "/t1.tsv");
    EXPECT_EQ(table, testutil::slurp(d + "/t8.tsv"));

    // The targets as CNV wrote them, and its counts.
    std::string regions, ours;
    size_t split = 0, merged = 0;
    for (const std::string& line : testutil::lines(table)) {
        if (line.empty() || line[0] == '#') continue;
        const auto f = fields(line);
        ASSERT_EQ(f.size(), 6u) << line;
        if (f[0] == "contig") {
            EXPECT_EQ(f[4], "SA");
            EXPECT_EQ(f[5], "SB");
            continue;
        }
        regions += f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3] + "\n";
        ours += f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + f[4] + "\t" + f[5] + "\n";
        if (f[3].find('|') != std::string::npos) ++merged;
        if (f[3].find('_') != std::string::npos) ++split;
    }
    EXPECT_GT(merged, 0u) << "no targets were merged";
    EXPECT_GT(split, 0u) << "no targets were split";
    testutil::writeFile(d + "/regions.bed", regions);

    // samtools bedcov -c prints the base sums, then the read counts.
    std::string bedcov;
    for (const std::string& line : testutil::lines(
             testutil::output("samtools bedcov -c -g 0x100 " + d + "/regions.bed " + d + "/SA.bam " + d + "/SB.bam"))) {
        const auto f = fields(line);
        if (f.size() != 8) continue;
        bedcov += f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + f[6] + "\t" + f[7] + "\n";
    }
    EXPECT_EQ(ours, bedcov);
    // bedtools multicov leaves out duplicates and QC-failed reads by default.
    EXPECT_EQ(ours,
              testutil::output("bedtools multicov -bams " + d + "/SA.bam " + d + "/SB.bam -bed " + d + "/regions.bed"));

    // Padding by 250 and merging cover the same bases as bedtools does.
    EXPECT_EQ(testutil::output("cut -f1-3 " + d + "/regions.bed | bedtools merge -i -"),
              testutil::output("bedtools slop -b 250 -g " + d + "/ref.fa.fai -i " + d +
                               "/targets.bed | sort -k1,1 -k2,2n | bedtools merge -i -"));
}

} // namespace
