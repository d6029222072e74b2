// TNcnv: its site test, its command line and set-up checks, and the sites
// it collects from a small hand-made pair of samples whose every count is
// known.
#include "algo/cnv/tncnv.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_util.h"

TEST(TNcnvSiteCallerTest, HeterozygosityTestAndCounts)
{
    // counts: A, C, G, T, other; the reference base is A unless given.
    const struct {
        std::vector<int32_t> counts;
        char ref;
        bool test;
        std::pair<int32_t, int32_t> want;
    } cases[] = {
        {{8, 7, 0, 0, 0}, 'A', true, {8, 7}},    // p = 2 F(7) = 1
        {{11, 4, 0, 0, 0}, 'A', true, {11, 4}},  // p about 0.12
        {{12, 3, 0, 0, 0}, 'A', true, {0, 0}},   // p about 0.035
        {{14, 1, 0, 0, 0}, 'A', true, {0, 0}},   // p about 0.001
        {{15, 0, 0, 0, 0}, 'A', true, {0, 0}},   // one base only
        {{0, 15, 0, 0, 0}, 'A', true, {0, 0}},   // one base, not the reference
        {{7, 7, 0, 0, 1}, 'A', true, {7, 7}},    // the N reaches 15 but is no allele
        {{7, 7, 0, 0, 0}, 'A', true, {0, 0}},    // 14 bases
        {{2, 6, 7, 0, 0}, 'A', true, {2, 13}},   // the alternative count takes every other base
        {{8, 7, 0, 0, 0}, 'c', true, {7, 8}},    // lower-case reference letters
        {{8, 7, 0, 0, 0}, 'N', true, {0, 0}},    // no reference allele
        {{3, 3, 0, 0, 20}, 'A', true, {0, 0}},   // mostly N
        {{16, 0, 0, 0, 0}, 'A', false, {16, 0}}, // tumor: no test, alt 0 kept
        {{14, 0, 0, 0, 0}, 'A', false, {0, 0}},  // tumor below the raw-read minimum
    };
    TNcnv::SiteCaller caller(15, 0.05);
    for (const auto& c : cases)
        EXPECT_EQ(caller.siteCounts(c.counts.data(), c.ref, c.test), c.want)
            << c.counts[0] << "," << c.counts[1] << "," << c.counts[2] << " ref " << c.ref;
    EXPECT_DOUBLE_EQ(TNcnv::SiteCaller::twoSidedP(15, 7), 1.0);
    EXPECT_NEAR(TNcnv::SiteCaller::twoSidedP(15, 4), 0.1185, 1e-4);
    EXPECT_NEAR(TNcnv::SiteCaller::twoSidedP(15, 3), 0.0352, 1e-4);
    // Thresholds 0 and 1: any mixed site, or only the most balanced ones.
    TNcnv::SiteCaller all(15, 0.0), none(15, 1.0);
    const int32_t skewed[5] = {14, 1, 0, 0, 0}, balanced[5] = {8, 7, 0, 0, 0}, fair[5] = {9, 6, 0, 0, 0};
    EXPECT_EQ(all.siteCounts(skewed, 'A', true), std::make_pair(14, 1));
    EXPECT_EQ(none.siteCounts(balanced, 'A', true), std::make_pair(0, 0));
    EXPECT_EQ(none.siteCounts(fair, 'A', true), std::make_pair(0, 0));
}

namespace {

// chr1 (3 kb) and chr2 (1 kb); targets chr1 [100, 200) and [500, 600).
// Reads of 21 bases centred on test positions, of samples TU (read group
// t), NO (n) and a third sample OT (o).
class TNcnvRun : public testutil::TempDirTest {
protected:
    void SetUp() override
    {
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
        std::mt19937 rng(5);
        std::string fa;
        for (auto [contig, len] : {std::pair<const char*, int>{"chr1", 3000}, {"chr2", 1000}}) {
            std::string s;
            for (int i = 0; i < len; ++i) s += "ACGT"[rng() % 4];
            seq[contig] = s;
            fa += std::string(">") + contig + "\n";
            for (int i = 0; i < len; i += 60) fa += s.substr(i, 60) + "\n";
        }
        tmp_.write("ref.fa", fa);
        ASSERT_EQ(testutil::run("samtools faidx " + path("ref.fa")), 0);
        bed = tmp_.write("targets.bed", "chr1\t100\t200\tA\nchr1\t500\t600\tB\n");
        // The tangent-normal table (one-based starts) and the CNV result.
        tanNormal = tmp_.write("tn.tsv", "contig\tstart\tstop\tname\tNO\tTU\n"
                                         "chr1\t101\t200\tA\t1\t1.1\nchr1\t501\t600\tB\t1\t0.9\n");
        cnvFile = tmp_.write("cnv.seg", "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                                        "TU\tchr1\t101\t600\t2\t1.000000\t0\n");
    }

    // n reads of a sample covering [p - 10, p + 11) with base b at p; the
    // base at p gets quality q, and the read mapping quality mapq.
    void add(const std::string& rg, int p, char b, int n, int q = 40, int mapq = 60)
    {
        for (int i = 0; i < n; ++i) {
            std::string bases = seq["chr1"].substr(static_cast<size_t>(p - 10), 21);
            if (b != '=') bases[10] = b;
            std::string quals(21, 'I');
            quals[10] = static_cast<char>(33 + q);
            sam += "r" + std::to_string(++reads) + "\t0\tchr1\t" + std::to_string(p - 9) + "\t" + std::to_string(mapq) +
                   "\t21M\t*\t0\t0\t" + bases + "\t" + quals + "\tRG:Z:" + rg + "\n";
        }
    }
    char other(int p) const { return seq.at("chr1")[static_cast<size_t>(p)] == 'A' ? 'C' : 'A'; }

    void writeBam()
    {
        tmp_.write("reads.sam", "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:3000\n@SQ\tSN:chr2\tLN:1000\n"
                                "@RG\tID:t\tSM:TU\n@RG\tID:n\tSM:NO\n@RG\tID:o\tSM:OT\n" +
                                    sam);
        ASSERT_EQ(testutil::run("samtools sort -o " + path("reads.bam") + " " + path("reads.sam") +
                                " 2>/dev/null && samtools index " + path("reads.bam")),
                  0);
    }

    testutil::SpawnResult tncnv(std::vector<std::string> algoArgs, std::vector<std::string> driverArgs,
                                const std::string& tumor = "TU")
    {
        std::vector<std::string> args{"-r", path("ref.fa")};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        for (const std::string& s : {std::string("--algo"), std::string("TNcnv"), std::string("--tumor_sample"), tumor,
                                     std::string("--normal_sample"), std::string("NO"), std::string("--tan_normal"),
                                     tanNormal, std::string("--cnv"), cnvFile})
            args.push_back(s);
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return testutil::runDriver(args);
    }

    std::map<std::string, std::string> seq;
    std::string sam, bed, tanNormal, cnvFile;
    int reads = 0;
};

} // namespace

TEST_F(TNcnvRun, CollectsTheSitesOfKnownCounts)
{
    // 1-based positions are printed: p + 1.
    add("n", 110, '=', 8), add("n", 110, other(110), 7); // normal 8/7
    add("t", 110, '=', 10), add("t", 110, other(110), 10);
    add("n", 130, '=', 12), add("n", 130, other(130), 3); // too skewed
    add("t", 130, '=', 10), add("t", 130, other(130), 10);
    add("n", 150, '=', 11), add("n", 150, other(150), 4); // kept; tumor 14 < 15: no tumor site
    add("t", 150, '=', 7), add("t", 150, other(150), 7);
    add("n", 170, '=', 7), add("n", 170, other(170), 7), add("n", 170, 'N', 1);         // the N makes 15
    add("t", 170, '=', 16);                                                             // tumor alt 0 kept
    add("n", 190, '=', 7), add("n", 190, other(190), 7), add("n", 190, '=', 1, 19);     // quality 19: 14
    add("n", 520, '=', 7), add("n", 520, other(520), 7), add("n", 520, '=', 1, 40, 29); // mapq 29: 14
    add("n", 540, '=', 7), add("n", 540, other(540), 7), add("o", 540, '=', 5);         // a third sample: 14
    add("n", 300, '=', 8), add("n", 300, other(300), 8);                                // outside the targets
    add("n", 580, '=', 8), add("n", 580, other(580), 8); // piece ends and step ends do not matter
    add("t", 580, '=', 9), add("t", 580, other(580), 6);
    writeBam();
    const std::string wantNormal =
        std::string(kHetSiteHeader) + "chr1\t111\t8\t7\nchr1\t151\t11\t4\nchr1\t171\t7\t7\nchr1\t581\t8\t8\n";
    const std::string wantTumor = "chr1\t111\t10\t10\nchr1\t171\t16\t0\nchr1\t581\t9\t6\n";
    for (const char* t : {"1", "3"}) {
        const std::string out = path(std::string("out") + t);
        auto r = tncnv({out}, {"-i", path("reads.bam"), "--interval", bed, "-t", t, "--traverse_param", "200/7"});
        EXPECT_EQ(testutil::slurp(out + "_normal.het"), wantNormal) << r.err;
        EXPECT_EQ(testutil::slurp(out + "_tumor.het"), wantTumor) << r.err;
        // The modelling runs on the few sites and writes its tables.
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> seg = testutil::lines(testutil::slurp(out + ".seg"));
        ASSERT_EQ(seg.size(), 2u) << r.err;
        EXPECT_EQ(seg[1].substr(0, 20), "TU\tchr1\t100\t600\t2\t3\t");
        EXPECT_EQ(testutil::lines(testutil::slurp(out + ".af.param")).size(), 4u);
        EXPECT_EQ(testutil::lines(testutil::slurp(out + ".cr.param")).size(), 3u);
    }

    // Interval text gives no targets: nothing is collected.
    const std::string out = path("text");
    auto r = tncnv({out}, {"-i", path("reads.bam"), "--interval", "chr1:100-600"});
    EXPECT_EQ(testutil::slurp(out + "_normal.het"), kHetSiteHeader) << r.err;
    EXPECT_EQ(testutil::slurp(out + "_tumor.het"), "");
    // The copy ratios are modelled all the same; the minor fractions are
    // undefined.
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> seg = testutil::lines(testutil::slurp(out + ".seg"));
    ASSERT_EQ(seg.size(), 2u);
    EXPECT_NE(testutil::split(seg[1], '\t')[18].find("nan"), std::string::npos) << seg[1];

    // Without reads the tumor sites come from a pileup file, and no pileup
    // file is written.
    const std::string het = tmp_.write("in.het", "chr1\t111\t10\t10\nchr1\t171\t16\t1\n");
    r = tncnv({"--tumor_het", het, path("fromfile")}, {"--interval", bed});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testutil::fileExists(path("fromfile.seg")));
    EXPECT_FALSE(testutil::fileExists(path("fromfile_tumor.het")));
    EXPECT_FALSE(testutil::fileExists(path("fromfile_normal.het")));
}

TEST_F(TNcnvRun, CommandLineAndSetUpErrors)
{
    add("n", 110, '=', 8), add("t", 110, '=', 8);
    writeBam();
    const std::string bam = path("reads.bam");
    const std::string het = tmp_.write("in.het", "chr1\t111\t10\t10\n");
    const std::string badHet = tmp_.write("bad.het", "chrZ\t111\t10\t10\n");
    const std::string farHet = tmp_.write("far.het", "chr2\t1001\t10\t10\n");
    const std::string emptyHet = tmp_.write("empty.het", std::string(kHetSiteHeader));
    const std::string emptySeg = tmp_.write("empty.seg", "");
    const std::string nanRatio = tmp_.write(
        "nan.tsv", "contig\tstart\tstop\tname\tNO\tTU\nchr1\t101\t200\tA\t1\t1.1\nchr1\t501\t600\tB\t1\tnan\n");
    const struct {
        std::vector<std::string> algo;
        std::vector<std::string> driver;
        const char* tumor;
        std::string message;
        int status = 1; // an option or input error; 255: the run fails
    } cases[] = {
        {{}, {"-i", bam, "--interval", bed}, "TU", "TNcnv: missing output file"},
        {{path("a"), path("b")}, {"-i", bam, "--interval", bed}, "TU", "TNcnv: extra argument after output"},
        {{"--pThresh", "1.5", path("o")}, {"-i", bam, "--interval", bed}, "TU", "pThresh should be between 0 and 1."},
        {{"--pThresh", "-0.1", path("o")}, {"-i", bam, "--interval", bed}, "TU", "pThresh should be between 0 and 1."},
        {{"--pThresh", "x", path("o")}, {"-i", bam, "--interval", bed}, "TU", "invalid pThresh value x"},
        {{"--min_snp_width", "1", path("o")},
         {"-i", bam, "--interval", bed},
         "TU",
         "Minimum SNP segmentation width has to be between 2 and 5."},
        {{"--min_snp_width", "6", path("o")},
         {"-i", bam, "--interval", bed},
         "TU",
         "Minimum SNP segmentation width has to be between 2 and 5."},
        {{"--max_snp_iter", "0", path("o")},
         {"-i", bam, "--interval", bed},
         "TU",
         "Maximum SNP segmentation iteration has to be positive."},
        {{"--num_copyratio_burnin", "100", path("o")},
         {"-i", bam, "--interval", bed},
         "TU",
         "num_copyratio_samples (100) must be at least 2 and above num_copyratio_burnin (100)"},
        {{"--num_allelefraction_samples", "1", "--num_allelefraction_burnin", "0", path("o")},
         {"-i", bam, "--interval", bed},
         "TU",
         "num_allelefraction_samples (1) must be at least 2"},
        {{"--min_map_qual", "30x", path("o")}, {"-i", bam, "--interval", bed}, "TU", "invalid min_map_qual value 30x"},
        {{"--no_such_option", path("o")}, {"-i", bam, "--interval", bed}, "TU", "TNcnv: invalid option"},
        {{path("o")}, {"-i", bam}, "TU", "TNcnv: missing interval list or bed file."},
        {{path("o")}, {"-i", bam, "--interval", bed}, "NO", "the tumor and the normal sample name are the same"},
        {{path("o")},
         {"-i", bam, "--interval", bed},
         "OT",
         "TNcnv: Tumor sample is not found in the tangent norm input file " + tanNormal + "."},
        {{path("o")},
         {"--interval", bed},
         "TU",
         "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files."},
        {{"--tumor_het", badHet, path("o")}, {"--interval", bed}, "TU", "contig chrZ of the tumor pileup file"},
        {{"--tumor_het", farHet, path("o")}, {"--interval", bed}, "TU", "lies beyond the contig's end"},
        {{"--tumor_het", path("absent.het"), path("o")},
         {"--interval", bed},
         "TU",
         "Failed to open tumor pileup file."},
        {{"--cnv", path("absent.seg"), path("o")},
         {"-i", bam, "--interval", bed},
         "TU",
         "Failed to open file segment file."},
        {{"--tan_normal", path("absent.tsv"), path("o")}, {"-i", bam, "--interval", bed}, "TU", "absent.tsv"},
        // Inputs that are not what they claim to be.
        {{"--tan_normal", nanRatio, path("o")},
         {"-i", bam, "--interval", bed},
         "TU",
         "nan.tsv at line 3: invalid value nan of sample TU"},
        {{"--cnv", emptySeg, path("o")}, {"-i", bam, "--interval", bed}, "TU", "empty.seg holds no segment"},
        {{"--cnv", path(""), path("o")}, {"-i", bam, "--interval", bed}, "TU", "CNV result file " + path("")},
        {{"--cnv", "/dev/zero", path("o")},
         {"-i", bam, "--interval", bed},
         "TU",
         "CNV result file /dev/zero: failed to read after line 0: line longer than 64 MiB"},
        {{"--tumor_het", emptyHet, path("o")}, {"--interval", bed}, "TU", "empty.het holds no site"},
        {{"--tumor_het", "/dev/zero", path("o")},
         {"--interval", bed},
         "TU",
         "Failed to read file /dev/zero after line 0: line longer than 64 MiB"},
        {{path("o")}, {"-i", bam, "--interval", bed, "--shard", "chr1"}, "TU", "does not support"},
        // Refused before any work, naming the first file it would write.
        {{path("nodir/o")}, {"-i", bam, "--interval", bed}, "TU", "Failed to open file " + path("nodir/o_normal.het")},
    };
    for (const auto& c : cases) {
        auto r = tncnv(c.algo, c.driver, c.tumor);
        EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
    // A tumor sample the reads lack.
    tmp_.write("tn.tsv", "contig\tstart\tstop\tname\tNO\tTX\nchr1\t101\t200\tA\t1\t1.1\nchr1\t501\t600\tB\t1\t0.9\n");
    tmp_.write("cnv.seg", "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                          "TX\tchr1\t101\t600\t2\t1.000000\t0\n");
    auto r = tncnv({path("o")}, {"-i", bam, "--interval", bed}, "TX");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Tumor sample not found in the input BAM file."), std::string::npos) << r.err;

    // Help: usage without any option; not in the algo list.
    r = testutil::runDriver({"-h", "--algo", "TNcnv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Usage for TNcnv: \n      driver -r reference.fasta -i input.bam [driver_options] \\\n"
                         "         --algo TNcnv [algo_options] output.tsv\nOptions for TNcnv:\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--num_allelefraction_burnin"), std::string::npos) << r.err;
    r = testutil::runDriver({"--help", "algo"});
    EXPECT_EQ((r.out + r.err).find("TNcnv"), std::string::npos);
}
