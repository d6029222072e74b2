// ContaminationAssessment through the driver: its command line, the four
// "no usable sites" statuses (reached through the driver's normal end), the
// base report checked against samtools mpileup, one estimate per sample or
// read group, and the estimate on simulated mixtures of two individuals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// Splits a line at each tab. Neighbouring tabs give an empty field. A trailing tab adds no empty
// last field, because getline stops at the end of the stream, and an empty line gives no field at
// all.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, '\t')) out.push_back(f);
    return out;
}

// A 2 kb reference, reads covering two population sites (positions 1001
// and 1021, 1-based) where the sample shows only the minor allele, and
// VCFs built on request.
class ContaminationFixture : public testutil::TempDirTest {
protected:
    // The tests need samtools, bgzip and tabix, so they are skipped without them. Seed 5 makes the
    // 2000-base reference the same on every run. The reference is written as FASTA with 60 bases
    // per line and indexed, and then 40 reads are aligned to it.
    void SetUp() override
    {
        if (!testutil::haveTool("samtools") || !testutil::haveTool("bgzip") || !testutil::haveTool("tabix"))
            GTEST_SKIP() << "samtools, bgzip or tabix missing";
        std::mt19937 rng(5);
        const char* acgt = "ACGT";
        for (int i = 0; i < 2000; ++i) ref += acgt[rng() % 4];
        std::string fa = ">chr1\n";
        for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
        tmp_.write("ref.fa", fa);
        // This is the folder given as --temp_dir. The status test later requires it to be empty
        // again after each run.
        testutil::run("mkdir -p " + path("tmpdir"));
        ASSERT_EQ(testutil::run("samtools faidx " + path("ref.fa")), 0);
        // These are the 0-based positions 1000 and 1020, which are 1001 and 1021 in the VCFs.
        // other() always returns a base that differs from the reference there, so alt1 and alt2
        // are true alternatives.
        alt1 = other(ref[1000]);
        alt2 = other(ref[1020]);
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:2000\n@RG\tID:rg1\tSM:S1\tPL:ILLUMINA\n";
        for (int i = 0; i < 40; ++i) {
            // The starts run from 960 to 999, so every read covers 1000, which sits 40 down to 1
            // bases in. Only starts above 970 (i from 11 to 39, 29 reads) also cover 1020.
            const int pos = 960 + i; // 0-based start; 50 bases cover 1000 and 1020 for most
            std::string seq = ref.substr(static_cast<size_t>(pos), 50);
            // This test always holds here. It only matters if the start range is changed so that a
            // read would end before 1000.
            if (1000 - pos < 50) seq[static_cast<size_t>(1000 - pos)] = alt1;
            if (1020 - pos >= 0 && 1020 - pos < 50) seq[static_cast<size_t>(1020 - pos)] = alt2;
            // Three reads show the major allele at the first site.
            if (i < 3) seq[static_cast<size_t>(1000 - pos)] = ref[1000];
            // SAM positions are 1-based, hence pos + 1. The starts grow with i, so the
            // SO:coordinate header holds without a sort, and samtools view -b plus index is
            // enough.
            sam += "r" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(pos + 1) + "\t60\t50M\t*\t0\t0\t" + seq +
                   "\t" + std::string(50, 'I') + "\tRG:Z:rg1\n";
        }
        tmp_.write("reads.sam", sam);
        ASSERT_EQ(testutil::run("samtools view -b -o " + path("reads.bam") + " " + path("reads.sam") +
                                " && samtools index " + path("reads.bam")),
                  0);
    }

    // This maps A to G and every other base to A. The result never equals its input.
    static char other(char b) { return b == 'A' ? 'G' : 'A'; }

    // Writes name.vcf.gz with its index from the data lines.
    std::string vcf(const std::string& name, const std::string& columns, const std::string& lines)
    {
        const std::string text =
            "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\t"
            "FILTER\tINFO" +
            columns + "\n" + lines;
        tmp_.write(name + ".vcf", text);
        EXPECT_EQ(testutil::run("bgzip -f " + path(name + ".vcf") + " && tabix -f -p vcf " + path(name + ".vcf.gz")),
                  0);
        return path(name + ".vcf.gz");
    }

    // Builds a site whose INFO holds pop={alt=0.2,ref=0.8}. With alternative G and reference T,
    // for example, it gives CEU={G=0.2,T=0.8}. That makes the alternative the minor allele that
    // the sample carries.
    std::string popLine(int pos1, char alt, const char* pop = "CEU") const
    {
        const char r = ref[static_cast<size_t>(pos1 - 1)];
        return "chr1\t" + std::to_string(pos1) + "\t.\t" + r + "\t" + alt + "\t.\tPASS\t" + pop + "={" + alt + "=0.2," +
               r + "=0.8}\n";
    }
    // Builds a genotype line with INFO "." and one GT value for the single sample column, for
    // example 1/1, 1|1, 0/1 or ./.
    std::string gtLine(int pos1, char alt, const char* gt) const
    {
        return "chr1\t" + std::to_string(pos1) + "\t.\t" + ref[static_cast<size_t>(pos1 - 1)] + "\t" + alt +
               "\t.\tPASS\t.\tGT\t" + gt + "\n";
    }

    // The assessment of reads.bam and then each of `moreReads` into
    // report.txt, with `extra` options and, when given, `env` as the
    // driver's environment.
    testutil::SpawnResult assess(const std::string& pop, const std::string& gt, const std::vector<std::string>& extra,
                                 const std::vector<std::string>& moreReads = {},
                                 const std::vector<std::string>* env = nullptr)
    {
        // Unlike the lists given to runDriver, this one starts with "driver" before the options.
        std::vector<std::string> args{"driver", "-r", path("ref.fa"), "-i", path("reads.bam")};
        // Each extra BAM gets its own -i after reads.bam, so all inputs go into one assessment.
        for (const std::string& bam : moreReads) args.insert(args.end(), {"-i", bam});
        args.insert(args.end(), {"--temp_dir", path("tmpdir"), "--algo", "ContaminationAssessment", "--pop_vcf", pop,
                                 "--genotype_vcf", gt});
        args.insert(args.end(), extra.begin(), extra.end());
        // The report path is always report.txt in the temporary folder. Each call overwrites the
        // previous report.
        args.push_back(path("report.txt"));
        // A null env leaves the choice of environment to spawnProgram. Only the trace test passes
        // one.
        return testutil::spawnProgram(RAVELITH_DRIVER, args, env);
    }

    // This is the 0-based reference text. alt1 and alt2 stay 'N' until SetUp sets them.
    std::string ref;
    char alt1 = 'N', alt2 = 'N';
};

TEST_F(ContaminationFixture, OptionErrors)
{
    const std::string pop = vcf("pop", "", popLine(1001, alt1));
    const std::string gt = vcf("gt", "\tFORMAT\tS1", gtLine(1001, alt1, "1/1"));
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string out = path("o.txt");
    // Every case here must end with status 1 and its message. These are checks made on the command
    // line, before any reads are looked at.
    const Case cases[] = {
        {{"--type", "LANE", "--pop_vcf", pop, "--genotype_vcf", gt, out},
         "ContaminationAssessment: invalid type (must be SAMPLE, READGROUP or META) LANE"},
        {{"--pop_vcf", pop, "--genotype_vcf", gt}, "ContaminationAssessment: missing output file"},
        {{"--pop_vcf", pop, "--genotype_vcf", gt, out, out}, "ContaminationAssessment: extra argument after output"},
        {{"--genotype_vcf", gt, out}, "ContaminationAssessment: must provide population vcf name"},
        {{"--pop_vcf", pop, out}, "ContaminationAssessment: must provide genotype vcf name"},
        {{"--pop_vcf", pop, "--genotype_vcf", gt, "--precision", "0", out}, "invalid precision value 0"},
        {{"--pop_vcf", pop, "--genotype_vcf", gt, "--min_base_qual", "twenty", out},
         "invalid min_base_qual value twenty"},
        {{"--pop_vcf", pop, "--genotype_vcf", gt, "--trim_frac", "1.5", out}, "invalid trim_frac value 1.5"},
        {{"--pop_vcf", pop, "--genotype_vcf", gt, "--trim_thresh", "2", out}, "invalid trim_thresh value 2"},
        {{"--pop_vcf", pop, "--genotype_vcf", gt, "--min_basecount", "-1", out}, "invalid min_basecount value -1"},
        {{"--pop_vcf", pop, "--genotype_vcf", gt, "--bogus", "1", out}, "ContaminationAssessment: unknown option"},
    };
    for (const Case& c : cases) {
        // The reference and reads.bam are the same in every case, so only the algorithm's own
        // arguments differ.
        std::vector<std::string> args{"-r",     path("ref.fa"),           "-i", path("reads.bam"),
                                      "--algo", "ContaminationAssessment"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = testutil::runDriver(args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Without -i, the assessment itself refuses the run with status 1.
    const auto noBam = testutil::runDriver(
        {"-r", path("ref.fa"), "--algo", "ContaminationAssessment", "--pop_vcf", pop, "--genotype_vcf", gt, out});
    EXPECT_EQ(noBam.status, 1);
    EXPECT_NE(noBam.err.find("ContaminationAssessment: Missing bam input"), std::string::npos) << noBam.err;
}

TEST_F(ContaminationFixture, NoUsableSitesEndNormallyWithTheirStatus)
{
    const std::string pop = vcf("pop", "", popLine(1001, alt1) + popLine(1021, alt2));
    // This file only has YRI entries, so the CEU population the run looks for finds none. That
    // gives status 1.
    const std::string yri = vcf("yri", "", popLine(1001, alt1, "YRI"));
    const std::string hom = vcf("hom", "\tFORMAT\tS1", gtLine(1001, alt1, "1/1") + gtLine(1021, alt2, "1|1"));
    // One site is heterozygous and the other has no call, so no site is homozygous for its
    // alternative. That gives status 2.
    const std::string het = vcf("het", "\tFORMAT\tS1", gtLine(1001, alt1, "0/1") + gtLine(1021, alt2, "./."));
    const std::string header =
        "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\tconfidence_interval_95_low\t"
        "confidence_interval_95_high\tsites\n";
    struct Case {
        std::string pop, gt;
        std::vector<std::string> extra;
        int status;
        std::string message;
    };
    // Each reason for having no usable sites has its own exit status, from 1 to 4. In each case
    // the report still gets its header.
    const Case cases[] = {
        {yri,
         hom,
         {},
         1,
         "Error: ContaminationAssessment: none of the 1 sites of population VCF " + yri +
             " where the reads are has an entry for population CEU in INFO"},
        {pop,
         het,
         {},
         2,
         "Error: ContaminationAssessment: no population site is homozygous for its alternative allele in the first "
         "sample of genotype VCF " +
             het},
        {pop,
         hom,
         {"--min_depth", "1000"},
         3,
         "Error: ContaminationAssessment: no homozygous site has reads of at least --min_depth 1000"},
        {pop,
         hom,
         {"--min_basecount", "1000"},
         4,
         "are fewer than --min_basecount 1000; the category is skipped\nError: ContaminationAssessment: no category "
         "could be estimated"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> extra = c.extra;
        // The base report is requested in every case, so each of these ends must also close it
        // completely.
        extra.insert(extra.end(), {"--base_report", path("bases.txt")});
        const auto r = assess(c.pop, c.gt, extra);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Warnings take the form of every other warning.
        EXPECT_EQ(r.err.find("WARN :"), std::string::npos) << r.err;
        // Only the header is written when no category could be estimated.
        EXPECT_EQ(testutil::slurp(path("report.txt")), header);
        // The normal end: temporary piece files are gone and the base report
        // is complete.
        EXPECT_EQ(testutil::output("ls -A " + path("tmpdir")), "") << c.message;
        // rfind with position 0 only matches at the start, so this checks that the file begins
        // with the header.
        EXPECT_EQ(testutil::slurp(path("bases.txt")).rfind("lane\tchrom\tposition\t", 0), 0u);
    }

    // The phased "1|1" site counts as homozygous: both sites give records.
    const auto ok = assess(pop, hom, {"--min_basecount", "10", "--base_report", path("bases.txt")});
    // A lower --min_basecount lets the 69 bases of the two sites form one estimate.
    ASSERT_EQ(ok.status, 0) << ok.err;
    const auto report = testutil::lines(testutil::slurp(path("report.txt")));
    ASSERT_GE(report.size(), 2u);
    const auto f = fields(report[1]);
    ASSERT_EQ(f.size(), 8u) << report[1];
    // The default type gives the single category the name META. The fit column is n/a, and the
    // last column counts the 2 sites.
    EXPECT_EQ(f[0], "META");
    EXPECT_EQ(f[1], "CEU");
    EXPECT_EQ(f[2], "n/a");
    EXPECT_EQ(f[7], "2");
    // 3 of 40 bases show the major allele at one site, none at the other:
    // the estimate is well above the smallest grid point.
    EXPECT_GT(std::atof(f[3].c_str()), 1.0) << report[1];
    // The 95% low (field 5) and high (field 6) bounds must bracket the estimate.
    EXPECT_LE(std::atof(f[5].c_str()), std::atof(f[3].c_str()));
    EXPECT_GE(std::atof(f[6].c_str()), std::atof(f[3].c_str()));
}

TEST_F(ContaminationFixture, BaseReportAgreesWithSamtoolsPileup)
{
    const std::string pop = vcf("pop", "", popLine(1001, alt1) + popLine(1021, alt2));
    const std::string hom = vcf("hom", "\tFORMAT\tS1", gtLine(1001, alt1, "1/1") + gtLine(1021, alt2, "1/1"));
    // With --type SAMPLE the first column names S1. Three lines are expected: the header and one
    // per site.
    const auto r = assess(pop, hom, {"--min_basecount", "10", "--base_report", path("bases.txt"), "--type", "SAMPLE"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = testutil::lines(testutil::slurp(path("bases.txt")));
    ASSERT_EQ(lines.size(), 3u);
    for (int row = 1; row <= 2; ++row) {
        const auto f = fields(lines[static_cast<size_t>(row)]);
        ASSERT_EQ(f.size(), 15u) << lines[static_cast<size_t>(row)];
        EXPECT_EQ(f[0], "S1");
        const std::string pos = f[2];
        // samtools counts of the same bases (quality and mapping quality 20).
        const std::string pile = testutil::output("samtools mpileup -B -Q 20 -q 20 -r chr1:" + pos + "-" + pos +
                                                  " -f " + path("ref.fa") + " " + path("reads.bam") + " 2>/dev/null");
        const auto p = fields(pile.substr(0, pile.find('\n')));
        ASSERT_GE(p.size(), 5u) << pile;
        int counts[4] = {0, 0, 0, 0};
        for (char c : p[4]) {
            // '.' and ',' stand for the reference base on either strand, so they are counted as
            // that base. Upper-casing folds the reverse-strand letters.
            const char u =
                static_cast<char>(std::toupper(static_cast<unsigned char>(c == '.' || c == ',' ? p[2][0] : c)));
            const char* s = std::strchr("ACGT", u);
            // strchr also finds the terminating null when u is 0, so that case is excluded.
            // Read-start and read-end marks, and the mapping quality character after '^', are not
            // counted.
            if (s != nullptr && u != 0) ++counts[s - "ACGT"];
        }
        // Report fields 11 to 14 hold the A, C, G and T counts, in that order.
        for (int b = 0; b < 4; ++b) EXPECT_EQ(std::atoi(f[static_cast<size_t>(11 + b)].c_str()), counts[b]) << pos;
        EXPECT_EQ(f[7], std::string(2, f[6][0])); // geli_gt: the minor allele twice
    }
}

TEST_F(ContaminationFixture, OneEstimatePerSampleOrReadGroup)
{
    // A second sample with five reads (10 counted bases) next to the first
    // one's 69: with a minimum of 50 bases the second category is skipped
    // with a warning and the first still gets its line; the run succeeds.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:2000\n@RG\tID:rg2\tSM:S2\tPL:ILLUMINA\n";
    // The starts run from 990 to 994. Each read covers both 1000 and 1020 (1020 - 994 = 26 < 50)
    // with the minor alleles, so the five reads give the 10 bases.
    for (int i = 0; i < 5; ++i) {
        const int pos = 990 + i;
        std::string seq = ref.substr(static_cast<size_t>(pos), 50);
        seq[static_cast<size_t>(1000 - pos)] = alt1;
        seq[static_cast<size_t>(1020 - pos)] = alt2;
        sam += "s" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(pos + 1) + "\t60\t50M\t*\t0\t0\t" + seq + "\t" +
               std::string(50, 'I') + "\tRG:Z:rg2\n";
    }
    tmp_.write("other.sam", sam);
    ASSERT_EQ(testutil::run("samtools view -b -o " + path("other.bam") + " " + path("other.sam") +
                            " && samtools index " + path("other.bam")),
              0);
    const std::string pop = vcf("pop", "", popLine(1001, alt1) + popLine(1021, alt2));
    const std::string hom = vcf("hom", "\tFORMAT\tS1", gtLine(1001, alt1, "1/1") + gtLine(1021, alt2, "1/1"));
    // This copies the driver's environment from POSIX environ, drops any dbglevel entry and sets
    // dbglevel=2, which turns on the traces checked below.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("dbglevel=", 0) != 0) env.emplace_back(*e);
    env.emplace_back("dbglevel=2");
    const struct {
        const char* type;
        const char *kept, *skipped;
    } cases[] = {{"SAMPLE", "S1", "S2"}, {"READGROUP", "rg1", "rg2"}};
    for (const auto& c : cases) {
        const testutil::SpawnResult r =
            assess(pop, hom, {"--type", c.type, "--min_basecount", "50"}, {path("other.bam")}, &env);
        ASSERT_EQ(r.status, 0) << c.type << "\n" << r.err;
        EXPECT_NE(r.err.find(std::string("Warning: ContaminationAssessment: the 10 valid bases of category ") +
                             c.skipped + " are fewer than --min_basecount 50; the category is skipped\n"),
                  std::string::npos)
            << r.err;
        const auto report = testutil::lines(testutil::slurp(path("report.txt")));
        // The report holds the header plus one line, since the skipped category writes none.
        ASSERT_EQ(report.size(), 2u) << c.type;
        const auto f = fields(report[1]);
        ASSERT_EQ(f.size(), 8u) << report[1];
        EXPECT_EQ(f[0], c.kept);
        EXPECT_EQ(f[7], "2");
        // Level 2 traces the sites of the estimated category, then its line.
        EXPECT_NE(r.err.find("site_results:\n{site=chr1:1001, basesMatching=37, basesMismatching=3, p="),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("maxIndex="), std::string::npos);
        // At level 2 the category's report line is also traced to the error stream.
        EXPECT_NE(r.err.find(report[1] + "\n"), std::string::npos);
    }
}

TEST_F(ContaminationFixture, BaseReportThatCannotBeOpenedIsAnError)
{
    const std::string pop = vcf("pop", "", popLine(1001, alt1));
    const std::string hom = vcf("hom", "\tFORMAT\tS1", gtLine(1001, alt1, "1/1"));
    const auto r = assess(pop, hom, {"--base_report", path("missing/dir/bases.txt")});
    // Refused before any work, like every output whose folder is missing.
    EXPECT_EQ(r.status, 1) << r.err;
    // The message names both the file and its missing parent folder.
    EXPECT_NE(r.err.find("Failed to open file " + path("missing/dir/bases.txt") + ": folder " + path("missing/dir") +
                         " is missing (No such file or directory)"),
              std::string::npos)
        << r.err;
}

// Mixtures of two simulated individuals: the estimate is within one
// percentage point of the true fraction (half a point without
// contamination), at several thread counts.
// Allele frequencies made for a contig of another length belong to another
// assembly: refused by name, before a report is written.
TEST_F(ContaminationFixture, PopulationContigOfAnotherLengthIsRefused)
{
    const std::string hom = vcf("hom", "\tFORMAT\tS1", gtLine(1001, alt1, "1/1"));
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2500>\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                       popLine(1001, alt1);
    tmp_.write("other.vcf", text);
    ASSERT_EQ(testutil::run("bgzip -f " + path("other.vcf") + " && tabix -f -p vcf " + path("other.vcf.gz")), 0);
    const auto r = assess(path("other.vcf.gz"), hom, {});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Contig chr1 has a different size in the vcf file " + path("other.vcf.gz")), std::string::npos)
        << r.err;
    // The length check comes before the report is opened, so no report file exists.
    EXPECT_FALSE(testutil::fileExists(path("report.txt")));
}

TEST(ContaminationAssessmentSimulation, MixturesOfTwoIndividuals)
{
    // The simulation needs all five tools and is skipped if any one is missing.
    for (const char* tool : {"art_illumina", "bwa", "samtools", "bgzip", "tabix"})
        if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " missing";
    testutil::TempDir dir("rv_contam");
    // The lambda runs the simulation script into folder d with the arguments as given, and its
    // result is reported as success or failure.
    ASSERT_TRUE(testutil::copySharedData(
        "contamination_sim_v2",
        [](const std::string& d) {
            const std::string script =
                std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/contamination/simulate_contamination.py";
            return testutil::run("python3 " + script + " " + d + " 600000 30 7 0 1 2 5 10") == 0;
        },
        dir.path))
        << "the simulation failed";
    const double percents[] = {0, 1, 2, 5, 10};
    for (double pct : percents) {
        char bam[64];
        // %g prints the whole percentages without decimals, giving mix_0.bam through mix_10.bam.
        std::snprintf(bam, sizeof bam, "mix_%g.bam", pct);
        // The 5% mixture runs on one thread and the others on four, so the estimate is checked at
        // both thread counts.
        const std::string threads = pct == 5 ? "1" : "4";
        const auto r = testutil::runDriver({"-t", threads, "-r", dir / "ref.fa", "-i", dir / bam, "--algo",
                                            "ContaminationAssessment", "--pop_vcf", dir / "pop.vcf.gz",
                                            "--genotype_vcf", dir / "genotype.vcf.gz", dir / "report.txt"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto lines = testutil::lines(testutil::slurp(dir / "report.txt"));
        ASSERT_GE(lines.size(), 2u);
        const auto f = fields(lines[1]);
        ASSERT_EQ(f.size(), 8u);
        const double est = std::atof(f[3].c_str());
        // The tolerance is half a point with no contamination and one point otherwise. The bounds
        // checked next must bracket the estimate.
        EXPECT_NEAR(est, pct, pct == 0 ? 0.5 : 1.0) << lines[1];
        EXPECT_LE(std::atof(f[5].c_str()), est);
        EXPECT_GE(std::atof(f[6].c_str()), est);
        // This prints each estimate and its interval to stdout, beside the test result.
        std::printf("contamination %g%%: estimate %s (95%% %s-%s) from %s sites\n", pct, f[3].c_str(), f[5].c_str(),
                    f[6].c_str(), f[7].c_str());
    }
}

} // namespace
