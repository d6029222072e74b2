// RNASplitReadsAtJunction end to end: reads simulated from the transcripts of
// a small gene model, aligned across the introns with hisat2, then split by
// the driver; samtools checks the output.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/rewrite/rna_split_reads_at_junction.h"
#include "support/test_util.h"

namespace {

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

std::string sh(const std::string& cmd) { return testutil::output(cmd); }

class RnaSplitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = std::make_unique<testutil::TempDir>("rna_split");
        const std::string d = dir->path;
        // Six exons of a gene on chrA; the second transcript skips the third.
        const std::string make =
            "cd " + d + " && cp " + kExample +
            "ref.fa ref.fa && samtools faidx ref.fa && python3 -c \"\n"
            "seq=''.join(open('ref.fa').read().split('>')[1].splitlines()[1:])\n"
            "ex=[(10000,10300),(11000,11250),(13000,13400),(20000,20500),(30000,30150),(30400,30900)]\n"
            "t1=''.join(seq[a:b] for a,b in ex)\n"
            "t2=''.join(seq[a:b] for a,b in ex if a!=13000)\n"
            "open('tx.fa','w').write('>t1\\\\n'+t1+'\\\\n>t2\\\\n'+t2+'\\\\n')\n\" && "
            "art_illumina -q -ss HS25 -i tx.fa -p -l 100 -f 60 -m 250 -s 20 -rs 7 -na -o rr_ >/dev/null 2>&1 && "
            "hisat2-build -q ref.fa ref >/dev/null 2>&1 && "
            "hisat2 -p 2 --rg-id r1 --rg SM:S1 -x ref -1 rr_1.fq -2 rr_2.fq 2>/dev/null | "
            "samtools sort -o rna.bam - 2>/dev/null && samtools index rna.bam";
        ASSERT_EQ(0, testutil::run(make)) << make;
    }
    static void TearDownTestSuite() { dir.reset(); }

    // Runs the algo with -t threads and the extra algo options; the status.
    static int split(int threads, const std::string& opts, const std::string& out, std::string* err = nullptr)
    {
        const std::string d = dir->path;
        const int rc =
            testutil::run(std::string(RAVELITH_DRIVER) + " -t " + std::to_string(threads) + " -r " + d + "/ref.fa -i " +
                          d + "/rna.bam --algo RNASplitReadsAtJunction " + opts + " " + out + " 2>" + d + "/err.txt");
        if (err != nullptr) *err = testutil::slurp(d + "/err.txt");
        return rc;
    }

    static std::unique_ptr<testutil::TempDir> dir;
};

std::unique_ptr<testutil::TempDir> RnaSplitTest::dir;

} // namespace

TEST_F(RnaSplitTest, SplitsEverySkipAndKeepsTheOutputSorted)
{
    const std::string d = dir->path;
    const std::string out1 = d + "/out1.bam", out8 = d + "/out8.bam";
    std::string err;
    ASSERT_EQ(0, split(1, "--reads_hist " + d + "/rh.txt --splices_hist " + d + "/sh.txt", out1, &err)) << err;
    EXPECT_NE(std::string::npos, err.find("max reads per step ")) << err;
    EXPECT_NE(std::string::npos, err.find("max splices per step ")) << err;
    ASSERT_EQ(0, split(8, "", out8));

    // The input holds spliced reads at all.
    const long spliced = std::stol(sh("samtools view " + d + "/rna.bam | awk '$6 ~ /N/' | wc -l"));
    ASSERT_GT(spliced, 100);
    // No N is left; every record of the input gives (N operations + 1)
    // records, unmapped reads one.
    EXPECT_EQ("0\n", sh("samtools view " + out1 + " | awk '$6 ~ /N/' | wc -l"));
    const std::string expected =
        sh("samtools view " + d + "/rna.bam | awk '{n=gsub(/N/,\"N\",$6); s+=n+1} END {print s}'");
    EXPECT_EQ(expected, sh("samtools view -c " + out1));
    EXPECT_EQ(0, testutil::run("samtools quickcheck " + out1));
    // Sorted by position (samtools index refuses unsorted input) and readable
    // through our index.
    EXPECT_EQ(0, testutil::run("samtools index " + out1 + " " + d + "/check.bai"));
    EXPECT_EQ(sh("samtools view " + out1 + " chrA:13000-20000 | md5sum"),
              sh("samtools view -X " + out1 + " " + out1 + ".bai chrA:13000-20000 | md5sum"));
    // Every piece keeps its read's name and flag.
    EXPECT_EQ(sh("samtools view " + d + "/rna.bam | cut -f1,2 | sort -u | md5sum"),
              sh("samtools view " + out1 + " | cut -f1,2 | sort -u | md5sum"));
    // Same records whatever the thread count.
    EXPECT_EQ(sh("samtools view " + out1 + " | md5sum"), sh("samtools view " + out8 + " | md5sum"));

    // Histograms: "start count" lines with one common bin width.
    const std::vector<std::string> rh = testutil::lines(testutil::slurp(d + "/rh.txt"));
    ASSERT_GE(rh.size(), 2u);
    EXPECT_EQ(0u, rh[0].find("0 "));
}

TEST_F(RnaSplitTest, ReassignsMappingQualityAndSkipsOverhangFixing)
{
    const std::string d = dir->path;
    const std::string plain = d + "/plain.bam", mapped = d + "/mapq.bam", raw = d + "/raw.bam";
    ASSERT_EQ(0, split(4, "", plain));
    ASSERT_EQ(0, split(4, "--reassign_mapq 60:42", mapped));
    const std::string at60 = sh("samtools view -F 4 " + plain + " | awk '$5==60' | wc -l");
    ASSERT_NE("0\n", at60);
    EXPECT_EQ(at60, sh("samtools view -F 4 " + mapped + " | awk '$5==42' | wc -l"));
    EXPECT_EQ("0\n", sh("samtools view -F 4 " + mapped + " | awk '$5==60' | wc -l"));

    // Without overhang fixing both histograms only count the key 0.
    std::string err;
    ASSERT_EQ(0, split(4, "--ignore_overhang", raw, &err));
    EXPECT_NE(std::string::npos, err.find("max reads per step 0\n")) << err;
    EXPECT_NE(std::string::npos, err.find("max splices per step 0\n")) << err;
    // Overhang fixing cuts records, it never adds or drops any.
    EXPECT_EQ(sh("samtools view -c " + plain), sh("samtools view -c " + raw));
}

TEST_F(RnaSplitTest, BadOptionsFailWithTheirMessages)
{
    const std::string out = dir->path + "/bad.bam";
    const std::pair<std::string, std::string> cases[] = {
        {"--reassign_mapq 256:60", ": invalid mapq values, [0,255] expected"},
        {"--reassign_mapq -1:60", ": invalid mapq values, [0,255] expected"},
        {"--reassign_mapq 255", ": invalid reassign_mapq value, \"from:to\" expected"},
        {"--readahead -5", "invalid readahead value -5"},
        {"--readbehind x", "invalid readbehind value x"},
        {"--overhang_max_bases 1e3", "invalid overhang_max_bases value 1e3"},
        {"", ": missing output file"},
        {dir->path + "/other.bam", ": extra argument after output"},
        // A histogram file never replaces an input.
        {"--reads_hist " + dir->path + "/rna.bam", "is also an input"},
        {"--splices_hist " + dir->path + "/ref.fa", "is also an input"},
    };
    for (const auto& [opts, message] : cases) {
        std::string err;
        const std::string target = opts.empty() ? "" : out;
        EXPECT_EQ(1, split(1, opts, target, &err)) << opts;
        EXPECT_NE(std::string::npos, err.find(message)) << opts << "\n" << err;
        EXPECT_FALSE(testutil::fileExists(out)) << opts;
    }
    EXPECT_EQ(0, testutil::run("samtools quickcheck " + dir->path + "/rna.bam"));
    EXPECT_EQ(">chrA", testutil::capture("head -1 " + dir->path + "/ref.fa").substr(0, 5));
    // Without a reference.
    const std::string noRef = testutil::capture(std::string(RAVELITH_DRIVER) + " -i " + dir->path +
                                                "/rna.bam --algo RNASplitReadsAtJunction " + out + " 2>&1");
    EXPECT_NE(std::string::npos, noRef.find("RNASplitReadsAtJunction: Missing reference")) << noRef;
}

TEST(RnaSplitHistogram, BinWidths)
{
    const std::pair<int, int> widths[] = {{57, 5}, {150, 10}, {1000, 50}, {5, 1}, {0, 1}, {30, 2}, {100000, 5000}};
    for (const auto& [key, width] : widths) EXPECT_EQ(width, RNASplitReadsAtJunction::histogramWidth(key)) << key;
    std::map<int32_t, int32_t> hist = {{0, 3}, {4, 1}, {5, 2}, {57, 1}};
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    RNASplitReadsAtJunction::writeHistogram(hist, f);
    std::fclose(f);
    std::string want;
    for (int start = 0; start <= 55; start += 5)
        want += std::to_string(start) + " " + (start == 0 ? "4" : start == 5 ? "2" : start == 55 ? "1" : "0") + "\n";
    EXPECT_EQ(want, std::string(text, size));
    std::free(text);
}
