// DAver through the driver on small hand-built pileups: the option and
// sample checks, a somatic site against a germline one, the call
// statistics table and the VCF as bcftools reads them, overlapping mates,
// tumor-only runs, coverage tracks and the text merge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// Splits on sep with std::getline, so empty middle fields are kept ("a\t\tb" gives three fields),
// while one trailing empty field after a final separator is dropped and an empty line gives no
// fields. Stats lines end in the judgement column, so an empty failure_reasons still counts and a
// full line has 51 fields.
std::vector<std::string> fields(const std::string& line, char sep = '\t')
{
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, sep)) out.push_back(f);
    return out;
}

// Steps k places round the cycle ACGT, wrapping with & 3. For example, other('G') finds index 2
// and adds 1, giving 'T', and other('T') gives (3 + 1) & 3 = 0, which is 'A'. The result therefore
// always differs from b when k is 1, 2 or 3.
char other(char b, int k = 1) { return "ACGT"[(std::string("ACGT").find(b) + (size_t)k) & 3]; }

// A 1 kb reference and a tumor (SM T) and normal (SM N) sample.  Site A
// (0-based 300): 40 tumor reads, 12 showing an alternate base, the normal
// all reference: somatic.  Site B (700): half the tumor and half the normal
// reads show the alternate: germline.  Site C (500): 30 tumor reads as
// fragments whose two overlapping mates disagree in 10 of them, 30 normal
// reads of the reference.
class DaverFixture : public testutil::TempDirTest {
protected:
    // Skips when samtools or bcftools is not on the path. Otherwise it builds a 1000-base
    // reference, a SAM of 230 reads (70 at each of sites 300 and 700, plus 30 fragments of two
    // mates and 30 normal reads at 500), and a sorted, indexed BAM.
    void SetUp() override
    {
        if (!testutil::haveTool("samtools") || !testutil::haveTool("bcftools"))
            GTEST_SKIP() << "samtools or bcftools missing";
        // The fixed seed makes std::mt19937 yield the same reference on every run. The expected
        // context, alleles and genotype are read from ref rather than hard-coded, so they stay in
        // step with it.
        std::mt19937 rng(51);
        for (int i = 0; i < 1000; ++i) ref += "ACGT"[rng() % 4];
        std::string fa = ">chr1\n";
        // Wraps the FASTA at 60 bases a line: 16 full lines and a last line of 40.
        for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
        tmp_.write("ref.fa", fa);
        ASSERT_EQ(testutil::run("samtools faidx " + path("ref.fa")), 0);
        // Two read groups, t and n, carry the sample names T and N. The driver chooses tumor and
        // normal by these SM tags.
        header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:t\tSM:T\tPL:ILLUMINA\n"
                 "@RG\tID:n\tSM:N\tPL:ILLUMINA\n";
        std::vector<std::pair<int, std::string>> recs;
        // Copies 80 reference bases from start and, when alts is non-zero, puts other(ref[site],
        // alts) at site. Site must lie inside [start, start + 80). Every read gets MAPQ 60, CIGAR
        // 80M and base quality '?' (Phred 30). A negative mate writes RNEXT '*' and PNEXT 0.
        auto read = [&](const std::string& name, int flag, int start, int alts, int site, int mate, int isize,
                        const std::string& rg) {
            std::string seq = ref.substr((size_t)start, 80);
            if (alts) seq[(size_t)(site - start)] = other(ref[(size_t)site], alts);
            // SAM positions are 1-based, so both POS and PNEXT add 1 to the 0-based starts.
            recs.emplace_back(start, name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(start + 1) +
                                         "\t60\t80M\t" + (mate >= 0 ? "=" : "*") + "\t" + std::to_string(mate + 1) +
                                         "\t" + std::to_string(isize) + "\t" + seq + "\t" + std::string(80, '?') +
                                         "\tRG:Z:" + rg);
        };
        for (int site : {300, 700}) {
            const bool germline = site == 700;
            for (int i = 0; i < 40; ++i) {
                // (i * 13) % 50 runs from 0 to 49, so the site falls at read offsets 15 to 64,
                // always inside the read.
                const int start = site - 15 - (i * 13) % 50;
                // Odd i reads are reverse strand (flag 16). At the germline site, alts go to every
                // i with i % 4 != 3, which is 30 of the 40 tumor reads. At the somatic site, i %
                // 10 < 3 gives 12 of 40, which is the t_alt_count checked later.
                read("t" + std::to_string(site) + "_" + std::to_string(i), (i & 1) ? 16 : 0, start,
                     (germline ? i % 2 == 0 || i % 4 == 1 : i % 10 < 3) ? 1 : 0, site, -1, 0, "t");
            }
            for (int i = 0; i < 30; ++i) {
                const int start = site - 15 - (i * 11) % 50;
                // Only the germline site gets normal alternates: the even i, 15 of the 30 reads.
                // The normal at 300 stays all reference.
                read("n" + std::to_string(site) + "_" + std::to_string(i), (i & 1) ? 16 : 0, start,
                     germline && i % 2 == 0 ? 1 : 0, site, -1, 0, "n");
            }
        }
        // Overlapping mates at 500: first mates start at 460-469, second
        // mates 10 bases later on the reverse strand (fragment length 90).
        for (int i = 0; i < 30; ++i) {
            // First mates start at 460 to 469, so 500 sits at their offset 31 to 40. The second
            // mates at 470 to 479 hold it at offset 21 to 30. Both mates therefore cover 500.
            const int s1 = 460 + i % 10, s2 = s1 + 10;
            const std::string name = "c" + std::to_string(i);
            // In fragments 0 to 9 only the first mate shows the alternate, so the two mates
            // disagree at 500.
            const bool discord = i < 10;
            // Flags 0x1|0x2|0x20|0x40 make 99 and 0x1|0x2|0x10|0x80 make 147. TLEN is (s2 + 80) -
            // s1 = 90, negated on the second mate.
            read(name, 0x1 | 0x2 | 0x20 | 0x40, s1, discord ? 1 : 0, 500, s2, 90, "t");
            read(name, 0x1 | 0x2 | 0x10 | 0x80, s2, 0, 500, s1, -90, "t");
            // Normal reads start at 450 to 479, forward and all reference, so each covers 500.
            read("cn" + std::to_string(i), 0, 450 + i, 0, 500, -1, 0, "n");
        }
        // The header declares SO:coordinate, which samtools index needs. stable_sort orders by
        // start and keeps insertion order among reads with equal starts.
        std::stable_sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string sam = header;
        for (const auto& r : recs) sam += r.second + "\n";
        tmp_.write("reads.sam", sam);
        ASSERT_EQ(testutil::run("samtools view -b -o " + path("reads.bam") + " " + path("reads.sam") +
                                " && samtools index " + path("reads.bam")),
                  0);
    }

    // Adds two threads and any driverArgs ahead of --algo DAver, then the algorithm arguments.
    testutil::SpawnResult daver(std::vector<std::string> algoArgs, const std::vector<std::string>& driverArgs = {})
    {
        std::vector<std::string> args{"-r", path("ref.fa"), "-i", path("reads.bam"), "-t", "2"};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        args.push_back("--algo");
        args.push_back("DAver");
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return testutil::runDriver(args);
    }

    // Call statistics lines by 1-based position.
    std::map<std::string, std::vector<std::string>> stats(const std::string& file, std::vector<std::string>* cols)
    {
        std::map<std::string, std::vector<std::string>> out;
        const std::vector<std::string> ls = testutil::lines(testutil::slurp(file));
        EXPECT_GE(ls.size(), 2u);
        if (ls.size() < 2) return out;
        EXPECT_EQ(ls[0], "##Ravelith DAver");
        if (cols) *cols = fields(ls[1]);
        for (size_t i = 2; i < ls.size(); ++i) {
            std::vector<std::string> f = fields(ls[i]);
            EXPECT_EQ(f.size(), 51u) << ls[i];
            if (f.size() > 1) out[f[1]] = f;
        }
        return out;
    }

    // ref is the 1000-base reference and header is the SAM header text.
    std::string ref, header;
};

TEST_F(DaverFixture, OptionAndSampleErrors)
{
    const std::string out = path("o.vcf");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each case must make the driver exit with status 1, and its message must appear as a
    // substring of stderr.
    const std::vector<Case> cases = {
        {{"--tumor_sample", "T", "--normal_sample", "N"}, "DAver: missing output file"},
        {{"--tumor_sample", "T", out, path("x.vcf")}, "DAver: extra argument after output"},
        {{"--tumor_sample", "T", "--min_tumor_lod", "abc", out}, "invalid min_tumor_lod value abc"},
        {{"--tumor_sample", "T", "--max_alt_mapq", "300", out}, "invalid max_alt_mapq value 300"},
        {{"--tumor_sample", "T", "--min_base_qual", "256", out}, "invalid min_base_qual value 256"},
        {{"--tumor_sample", "T", "--contamination_frac", "1.5", out}, "invalid contamination_frac value 1.5"},
        {{"--tumor_sample", "T", "--max_indel", "3x", out}, "invalid max_indel value 3x"},
        {{"--tumor_sample", "T", "--bogus", out}, "DAver: unknown option"},
        {{"--normal_sample", "N", out}, "DAver: tumor sample SM tag \"\" is not present in the bam file"},
        {{"--tumor_sample", "X", "--normal_sample", "N", out}, "tumor sample SM tag \"X\" is not present"},
        {{"--tumor_sample", "T", "--normal_sample", "Z", out}, "normal sample SM tag \"Z\" is not present"},
        // pon_sample names the tumor too; the later of the two wins.
        {{"--tumor_sample", "T", "--pon_sample", "X", "--normal_sample", "N", out},
         "tumor sample SM tag \"X\" is not present"},
        {{"--tumor_sample", "T", "--normal_sample", "T", out},
         "the tumor and the normal sample are the same sample \"T\""},
        {{"--tumor_sample", "T", out}, "the input bam file has SM tags that are not being used"},
        {{"--detect_pon", out}, "DAver: multiple tumor sample id"},
        {{"--tumor_sample", "T", "--normal_sample", "N", "--dbsnp", path("missing.vcf.gz"), out}, "missing.vcf.gz"},
        {{"--merge", out, path("p1.vcf.gz")}, "--merge must not have input reference or bam files"},
    };
    for (const Case& c : cases) {
        const testutil::SpawnResult r = daver(c.args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // --merge with an output but no partial files is checked apart from the table, without
    // reference or bam arguments.
    const testutil::SpawnResult r = testutil::runDriver({"--algo", "DAver", "--merge", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("DAver: no partial files for merge"), std::string::npos) << r.err;
}

TEST_F(DaverFixture, SomaticAgainstGermlineSites)
{
    const testutil::SpawnResult r = daver({"--tumor_sample", "T", "--normal_sample", "N", "--call_stats_out",
                                           path("stats.txt"), "--more_info_in_vcf", path("out.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> cols;
    auto s = stats(path("stats.txt"), &cols);
    ASSERT_EQ(cols.size(), 51u);
    EXPECT_EQ(cols[0], "contig");
    EXPECT_EQ(cols[43], "strand_bias_counts");
    EXPECT_EQ(cols[50], "judgement");
    // Looks a column up by name. A missing name records a test failure and falls back to column 0,
    // so the run goes on.
    auto col = [&](const std::string& name) {
        for (size_t i = 0; i < cols.size(); ++i)
            if (cols[i] == name) return i;
        ADD_FAILURE() << name;
        return (size_t)0;
    };
    ASSERT_TRUE(s.count("301")) << testutil::slurp(path("stats.txt"));
    const std::vector<std::string>& a = s["301"];
    EXPECT_EQ(a[col("judgement")], "KEEP");
    EXPECT_EQ(a[col("failure_reasons")], "");
    // 12 alternates from i % 10 < 3 leave 28 of the 40 tumor reads as reference.
    EXPECT_EQ(a[col("t_alt_count")], "12");
    EXPECT_EQ(a[col("t_ref_count")], "28");
    EXPECT_EQ(a[col("n_alt_count")], "0");
    EXPECT_EQ(a[col("normal_name")], "N");
    EXPECT_EQ(a[col("dbsnp_site")], "NOVEL");
    EXPECT_EQ(a[col("covered")], "COVERED");
    EXPECT_EQ(a[col("normal_best_gt")], std::string(2, ref[300]));
    // The context is the three bases before 0-based 300, an 'x' in place of the site, then the
    // three bases after.
    EXPECT_EQ(a[col("context")], ref.substr(297, 3) + "x" + ref.substr(301, 3));
    EXPECT_EQ(a[col("alt_allele")], std::string(1, other(ref[300])));

    ASSERT_TRUE(s.count("701"));
    const std::vector<std::string>& b = s["701"];
    EXPECT_EQ(b[col("judgement")], "REJECT");
    // Half the normal reads carry the alternate at 700, so both the normal LOD and the
    // alternate-in-normal reasons are expected.
    EXPECT_NE(b[col("failure_reasons")].find("normal_lod"), std::string::npos) << b[col("failure_reasons")];
    EXPECT_NE(b[col("failure_reasons")].find("alt_allele_in_normal"), std::string::npos);

    // bcftools reads the VCF; PASS only at the somatic site.
    const std::string v = testutil::output("bcftools view -H " + path("out.vcf.gz") + " | cut -f 1,2,4,5,7,8,9,10,11");
    std::map<std::string, std::vector<std::string>> recs;
    for (const std::string& l : testutil::lines(v)) recs[fields(l)[1]] = fields(l);
    ASSERT_TRUE(recs.count("301")) << v;
    EXPECT_EQ(recs["301"][4], "PASS");
    EXPECT_NE(recs["301"][5].find("SOMATIC"), std::string::npos);
    EXPECT_NE(recs["301"][5].find("VT=SNP"), std::string::npos);
    EXPECT_EQ(recs["301"][6].substr(0, 8), "GT:AD:BQ");
    // The tumor AD in the VCF matches the 28 reference and 12 alternate reads counted in the stats
    // table.
    EXPECT_EQ(fields(recs["301"][7], ':')[1], "28,12");
    EXPECT_EQ(fields(recs["301"][8], ':')[0], "0/0");
    ASSERT_TRUE(recs.count("701"));
    EXPECT_NE(recs["701"][4].find("normal_lod"), std::string::npos); // names with more_info_in_vcf
    EXPECT_EQ(recs["701"][5].find("SOMATIC"), std::string::npos);
    // The sample columns must list T before N.
    EXPECT_EQ(testutil::run("bcftools query -l " + path("out.vcf.gz") + " | tr '\\n' ' ' | grep -qx 'T N '"), 0);
    EXPECT_EQ(testutil::run("tabix -l " + path("out.vcf.gz") + " | grep -qx chr1"), 0);
}

TEST_F(DaverFixture, OverlappingMatesGiveOneBase)
{
    // Tumor mates that disagree are both dropped: at 501 only the 20
    // concordant fragments count, each once; the strand views keep both
    // mates.  With detect_pon the mate showing the alternate survives.
    const std::string alt(1, other(ref[500]));
    // The first pass names tumor and normal. The second runs --detect_pon on a BAM holding only
    // read group t.
    for (bool pon : {false, true}) {
        std::vector<std::string> args{"--out_all_locus", "--out_all_allele", "--call_stats_out", path("stats.txt"),
                                      path("out.vcf.gz")};
        if (pon)
            args.insert(args.begin(), "--detect_pon");
        else
            args.insert(args.begin(), {"--tumor_sample", "T", "--normal_sample", "N"});
        if (pon) {
            ASSERT_EQ(testutil::run("samtools view -b -r t -o " + path("reads.t.bam") + " " + path("reads.bam") +
                                    " && samtools index " + path("reads.t.bam")),
                      0);
        }
        // No -t is given here, unlike daver().
        std::vector<std::string> all{"-r",     path("ref.fa"), "-i", path(pon ? "reads.t.bam" : "reads.bam"),
                                     "--algo", "DAver"};
        all.insert(all.end(), args.begin(), args.end());
        const testutil::SpawnResult r = testutil::runDriver(all);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> line;
        for (const std::string& l : testutil::lines(testutil::slurp(path("stats.txt")))) {
            const std::vector<std::string> f = fields(l);
            // --out_all_allele writes a line for each allele at 501, so the filter also matches
            // the alternate field. If several lines match, the last one wins.
            if (f.size() == 51 && f[1] == "501" && f[4] == alt) line = f;
        }
        ASSERT_EQ(line.size(), 51u) << testutil::slurp(path("stats.txt"));
        // Columns 25, 26 and 43 are t_ref_count, t_alt_count and strand_bias_counts in the header
        // order. The strand tuple sums to 60, one entry per mate. All 10 alternates sit on first
        // mates, which are forward (flag 99).
        EXPECT_EQ(line[25], "20") << pon;             // t_ref_count
        EXPECT_EQ(line[26], pon ? "10" : "0") << pon; // t_alt_count
        EXPECT_EQ(line[43], "(20,30,10,0)") << pon;   // strand views: both mates
    }
}

TEST_F(DaverFixture, TracedStepListsItsReads)
{
    // Level 4 lists the step's single reads and its overlapping mates, each
    // read on one line; level 2 traces the t2 likelihood of the somatic locus.
    std::vector<std::string> env;
    // Drops any inherited dbgloc setting so that the value appended next is the only one the
    // driver sees.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("dbgloc=", 0) != 0) env.emplace_back(*e);
    env.emplace_back("dbgloc=chr1:301-301#6");
    // "driver" becomes argv[0], and the environment is passed explicitly.
    const testutil::SpawnResult r =
        testutil::spawnProgram(RAVELITH_DRIVER,
                               {"driver", "-r", path("ref.fa"), "-i", path("reads.bam"), "--algo", "DAver",
                                "--tumor_sample", "T", "--normal_sample", "N", path("out.vcf.gz")},
                               &env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> ls = testutil::lines(r.err);
    // Returns the line after the header line, or ls.end() when the header is absent.
    auto section = [&](const std::string& head) {
        const auto it = std::find(ls.begin(), ls.end(), head);
        return it == ls.end() ? ls.end() : it + 1;
    };
    // The counts in the headers follow from the fixture: 60 lines are the 30 fragments' two mates,
    // and 170 are the remaining 230 - 60 reads.
    const auto single = section("single reads in chr1:0-1000 170");
    const auto pairs = section("overlaps reads in chr1:0-1000 60");
    ASSERT_NE(single, ls.end()) << r.err;
    ASSERT_NE(pairs, ls.end()) << r.err;
    // The first mate of fragment c0 carries the alternate base at 501.
    std::string seq = ref.substr(460, 80);
    // Fragment c0 has s1 = 460, so 500 is offset 40 of its first mate.
    seq[40] = other(ref[500], 1);
    // The expected text of c0's first mate: flag 99, POS 461, MAPQ 60, 80M, RNEXT spelled out as
    // chr1, PNEXT 471, TLEN 90, then sequence and qualities.
    const std::string c0 = "\tc0\t99\tchr1\t461\t60\t80M\tchr1\t471\t90\t" + seq + "\t" + std::string(80, '?');
    const auto inPairs =
        std::find_if(pairs, pairs + 60, [&](const std::string& l) { return l.find(c0) != std::string::npos; });
    ASSERT_NE(inPairs, pairs + 60) << r.err;
    // Each listed line starts with its own index within the section, before the first tab.
    EXPECT_EQ(inPairs->substr(0, inPairs->find('\t')), std::to_string(inPairs - pairs));
    EXPECT_EQ(
        std::find_if(single, single + 170, [](const std::string& l) { return l.find("\tc0\t") != std::string::npos; }),
        single + 170);
    EXPECT_NE(std::find_if(single, single + 170,
                           [](const std::string& l) { return l.find("\tcn0\t0\tchr1\t451\t") != std::string::npos; }),
              single + 170);
    EXPECT_NE(r.err.find("c calc t2 likelihood at locus 300 alt "), std::string::npos);
    // Only the traced step lists reads.
    EXPECT_EQ(std::count_if(ls.begin(), ls.end(),
                            [](const std::string& l) { return l.find(" reads in ") != std::string::npos; }),
              2);
}

TEST_F(DaverFixture, TumorOnlyCoverageTracksAndTextMerge)
{
    // A tumor-only run over the tumor reads alone.
    ASSERT_EQ(testutil::run("samtools view -b -r t -o " + path("t.bam") + " " + path("reads.bam") +
                            " && samtools index " + path("t.bam")),
              0);
    // Given no normal sample and no --normal_depth_out, the run still writes the tumor-side
    // tracks.
    const testutil::SpawnResult r = testutil::runDriver(
        {"-r", path("ref.fa"), "-i", path("t.bam"), "--algo", "DAver", "--tumor_sample", "T", "--call_stats_out",
         path("stats.txt"), "--stdcov_out", path("std.wig"), "--q20cov_out", path("q20.wig"), "--power_out",
         path("power.wig"), "--tumor_depth_out", path("td.wig"), path("out.vcf")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto s = stats(path("stats.txt"), nullptr);
    ASSERT_TRUE(s.count("301"));
    // Column 6 is normal_name, written as "none" when there is no normal.
    EXPECT_EQ(s["301"][6], "none");
    // A data line has the eight fixed VCF columns, FORMAT and one sample column.
    EXPECT_EQ(testutil::output("grep -v '^#' " + path("out.vcf") + " | head -1 | awk -F'\\t' '{print NF}'"), "10\n");
    // Tracks: a header, a segment line per stretch of covered positions,
    // one value per position.
    const std::vector<std::string> depth = testutil::lines(testutil::slurp(path("td.wig")));
    ASSERT_GT(depth.size(), 3u);
    EXPECT_EQ(depth[0], "track type=wiggle_0 name=SomaticCoverage");
    EXPECT_EQ(depth[1].rfind("fixedStep chrom=chr1 start=", 0), 0u) << depth[1];
    const std::vector<std::string> q20 = testutil::lines(testutil::slurp(path("q20.wig")));
    // Lines starting with 'f' are fixedStep headers. All others are per-position values and must
    // be 0 when there is no normal.
    ASSERT_EQ(q20.size(), depth.size());
    for (size_t i = 1; i < q20.size(); ++i)
        if (q20[i][0] != 'f') {
            EXPECT_EQ(q20[i], "0"); // no normal: never Q20-covered
        }
    // The depth at 301 (the 40 reads) and the fixedStep arithmetic agree.
    int pos = -1, found = -1;
    // A fixedStep line sets pos from its start= value, and each value line after it is the next
    // position. The track's 1-based 301 is the 0-based site 300, covered by the 40 tumor reads.
    for (size_t i = 1; i < depth.size(); ++i) {
        if (depth[i][0] == 'f') {
            pos = std::stoi(depth[i].substr(depth[i].find("start=") + 6));
            continue;
        }
        if (pos == 301) found = std::stoi(depth[i]);
        ++pos;
    }
    EXPECT_EQ(found, 40);

    // Text merge: the second file loses its two header lines.
    tmp_.write("p1.txt", "##Ravelith DAver\ncols\na\nb\n");
    // The merge keeps all of p1 and only the data lines of p2.
    tmp_.write("p2.txt", "##Ravelith DAver\ncols\nc\n");
    const testutil::SpawnResult m = testutil::runDriver(
        {"--algo", "DAver", "--merge", "--merge_txt", path("m.txt"), path("p1.txt"), path("p2.txt")});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(testutil::slurp(path("m.txt")), "##Ravelith DAver\ncols\na\nb\nc\n");
}

TEST_F(DaverFixture, KnownSitesAndPanelOfNormals)
{
    // dbSNP at the somatic site 301 and a panel-of-normals record there too.
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::string alt(1, other(ref[300]));
    tmp_.write("dbsnp.vcf", head + "chr1\t301\trs1\t" + ref.substr(300, 1) + "\t" + alt + "\t.\t.\t.\n");
    // The record carries MAC=9 and AC=3,2, so the expected count of 5 can only come from 3 + 2.
    tmp_.write("pon.vcf", head + "chr1\t301\t.\t" + ref.substr(300, 1) + "\t" + alt + "\t.\t.\tMAC=9;AF=0.1;AC=3,2\n");
    // bgzip replaces the plain file, and tabix indexes the compressed one for lookups by region.
    for (const char* v : {"dbsnp.vcf", "pon.vcf"})
        ASSERT_EQ(testutil::run("bgzip -f " + path(v) + " && tabix -p vcf " + path(v) + ".gz"), 0);
    const testutil::SpawnResult r =
        daver({"--tumor_sample", "T", "--normal_sample", "N", "-d", path("dbsnp.vcf.gz"), "--pon", path("pon.vcf.gz"),
               "--call_stats_out", path("stats.txt"), path("out.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto s = stats(path("stats.txt"), nullptr);
    ASSERT_TRUE(s.count("301"));
    // Columns 8, 48, 49 and 50 are dbsnp_site, observed_in_normals_count, failure_reasons and
    // judgement.
    EXPECT_EQ(s["301"][8], "DBSNP");
    EXPECT_EQ(s["301"][48], "5"); // the AC values summed, not MAC's
    // In the panel of normals and not in COSMIC: rejected.
    EXPECT_NE(s["301"][49].find("seen_in_panel_of_normals"), std::string::npos) << s["301"][49];
    EXPECT_EQ(s["301"][50], "REJECT");
    // The dbSNP ID rs1 goes into the record's ID column, along with a DB flag.
    const std::string rec = testutil::output("bcftools view -H -r chr1:301 " + path("out.vcf.gz"));
    EXPECT_NE(rec.find("\trs1\t"), std::string::npos) << rec;
    EXPECT_NE(rec.find("DB"), std::string::npos) << rec;
    EXPECT_NE(rec.find("\tREJECT\t"), std::string::npos) << rec;
}

TEST_F(DaverFixture, TwoAlgosKeepTheirOwnSettings)
{
    // One run with two DAver, each with its own quality threshold and VCF
    // detail, writes what two separate runs write.
    const std::vector<std::string> a{"--tumor_sample",  "T",  "--normal_sample",    "N",
                                     "--min_base_qual", "31", "--more_info_in_vcf", "--call_stats_out"};
    // Each list ends with --call_stats_out, so the path that args() appends next becomes its
    // value.
    const std::vector<std::string> b{"--tumor_sample", "T", "--normal_sample", "N", "--call_stats_out"};
    // Appends --algo DAver, the options, the tag's stats path and the tag's VCF path.
    auto args = [&](const std::vector<std::string>& base, const std::string& tag) {
        std::vector<std::string> v{"--algo", "DAver"};
        v.insert(v.end(), base.begin(), base.end());
        v.push_back(path(tag + ".txt"));
        v.push_back(path(tag + ".vcf"));
        return v;
    };
    // One driver run carries both algorithms, writing a2 and b2. The loop below runs each alone,
    // writing a1 and b1.
    std::vector<std::string> both{"-r", path("ref.fa"), "-i", path("reads.bam")};
    for (const std::string& x : args(a, "a2")) both.push_back(x);
    for (const std::string& x : args(b, "b2")) both.push_back(x);
    ASSERT_EQ(testutil::runDriver(both).status, 0);
    for (const auto& [base, tag] : {std::make_pair(a, std::string("a1")), std::make_pair(b, std::string("b1"))}) {
        std::vector<std::string> one{"-r", path("ref.fa"), "-i", path("reads.bam")};
        for (const std::string& x : args(base, tag)) one.push_back(x);
        ASSERT_EQ(testutil::runDriver(one).status, 0);
    }
    EXPECT_EQ(testutil::slurp(path("a1.txt")), testutil::slurp(path("a2.txt")));
    EXPECT_EQ(testutil::slurp(path("b1.txt")), testutil::slurp(path("b2.txt")));
    // The command-line header differs between runs, so it is removed before the VCFs are compared.
    const std::string body = "grep -v '^##RavelithCommandLine' ";
    EXPECT_EQ(testutil::output(body + path("a1.vcf")), testutil::output(body + path("a2.vcf")));
    EXPECT_EQ(testutil::output(body + path("b1.vcf")), testutil::output(body + path("b2.vcf")));
    // TLOD appears only with --more_info_in_vcf, which only setting a has.
    EXPECT_NE(testutil::output(body + path("a1.vcf")).find("TLOD"), std::string::npos);
    EXPECT_EQ(testutil::output(body + path("b1.vcf")).find("TLOD"), std::string::npos);
    // Quality 30 bases fall below 31: nothing is counted, nothing called.
    EXPECT_EQ(testutil::lines(testutil::slurp(path("a1.txt"))).size(), 2u);
    EXPECT_GT(testutil::lines(testutil::slurp(path("b1.txt"))).size(), 2u);
}

TEST_F(DaverFixture, WriteErrorsAreReported)
{
    // Writes to /dev/full fail with no space left. Each option in turn points one output there and
    // expects a non-zero exit with the path named on stderr.
    if (!testutil::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (const char* opt : {"--call_stats_out", "--tumor_depth_out"}) {
        const testutil::SpawnResult r =
            daver({"--tumor_sample", "T", "--normal_sample", "N", opt, "/dev/full", path("out.vcf.gz")});
        EXPECT_NE(r.status, 0) << opt;
        EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
    }
}

} // namespace
