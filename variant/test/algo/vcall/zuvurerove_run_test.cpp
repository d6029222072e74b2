// Zuvurerove on a sample simulated at test time (bench/simulate_sample.sh:
// a diploid genome with SNPs and indels, art_illumina reads at 30x, bwa
// mem): the active regions found (traced through dbgloc) and the calls
// against the truth; the gVCF checked with bcftools and against samtools
// depth, whole and cut into many small pieces on several threads, with its
// phasing and the haplotype BAM; the regions and calls of given alleles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

bool haveTools()
{
    for (const char* t : {"bcftools", "tabix", "bgzip", "samtools", "bwa", "art_illumina", "python3"})
        if (!testutil::haveTool(t)) return false;
    return true;
}

struct Data {
    testutil::TempDir dir{"zuvurerove_run"}; // the run's outputs
    std::string src;                         // the shared sample
    std::string log;
    bool ok = false;

    Data()
    {
        dir.keep = getenv("ZUVUREROVE_RUN_KEEP") != nullptr;
        if (!haveTools()) return;
        src = testutil::sharedData("diploid_sample_0.3mb_30x_v1", [&](const std::string& d) {
            int status = -1;
            log = testutil::capture(
                std::string(RAVELITH_SOURCE_DIR) + "/bench/simulate_sample.sh " + d + " 0.3 30 2 2>&1", &status);
            return status == 0;
        });
        ok = !src.empty();
    }
    std::string in(const std::string& name) const { return src + "/" + name; }
};

Data& data()
{
    static Data d;
    return d;
}

#define NEED_DATA()                                                                                                    \
    do {                                                                                                               \
        if (!haveTools()) GTEST_SKIP() << "bcftools, samtools, bwa or art_illumina missing";                           \
        ASSERT_TRUE(data().ok) << data().log;                                                                          \
    } while (0)

std::string checker()
{
    return std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/vcall/zuvurerove_trace_check.py";
}

// "key value key value ..." into a map.
std::map<std::string, double> fields(const std::string& line)
{
    std::map<std::string, double> m;
    std::stringstream ss(line);
    std::string k, v;
    while (ss >> k >> v) m[k] = atof(v.c_str());
    return m;
}

testutil::SpawnResult runDriver(const std::vector<std::string>& pre, const std::vector<std::string>& algo,
                                const std::vector<std::string>* env = nullptr, const char* name = "Zuvurerove")
{
    std::vector<std::string> a = {"driver"};
    a.insert(a.end(), pre.begin(), pre.end());
    for (const std::string& x : {std::string("-r"), data().in("ref.fa"), std::string("-i"), data().in("sample.bam"),
                                 std::string("--algo"), std::string(name)})
        a.push_back(x);
    a.insert(a.end(), algo.begin(), algo.end());
    return testutil::spawnProgram(RAVELITH_DRIVER, a, env);
}

std::vector<std::string> environmentWith(const std::string& entry)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("dbgloc=", 0) != 0) env.emplace_back(*e);
    env.push_back(entry);
    return env;
}

void activeRegionsHoldTheTrueVariants()
{
    const testutil::TempDir& d = data().dir;
    const std::vector<std::string> env = environmentWith("dbgloc=*");
    const testutil::SpawnResult r = runDriver({"-t", "4"}, {"--output_assemble_metric", d.file("calls.vcf.gz")}, &env);
    ASSERT_EQ(r.status, 0) << r.err;
    testutil::writeFile(d.file("trace.txt"), r.err);
    const auto m = fields(
        testutil::output("python3 " + checker() + " regions " + d.file("trace.txt") + " " + data().in("truth.vcf.gz")));
    EXPECT_GT(m.at("variants"), 200);
    EXPECT_GE(m.at("in_region"), 0.99);
    EXPECT_GE(m.at("with_haplotypes"), 0.97);
    // The assembly histograms count every assembled region once.
    const std::vector<std::string> out = testutil::lines(r.out);
    ASSERT_EQ(out.size(), 12u) << r.out;
    EXPECT_EQ(out[0], "hist_org_hcnt : ");
    int regions = 0;
    for (const std::string& l : testutil::lines(r.err)) regions += l.rfind("@", 0) == 0;
    EXPECT_EQ(out[2], "tot_cnt=" + std::to_string(regions));
    // The calls against the truth, both normalised by bcftools norm.
    const auto acc = fields(testutil::output("python3 " + checker() + " calls " + d.file("calls.vcf.gz") + " " +
                                             data().in("truth.vcf.gz") + " " + data().in("ref.fa")));
    EXPECT_GE(acc.at("snp_f1"), 0.995) << r.err;
    EXPECT_GE(acc.at("indel_f1"), 0.97) << r.err;
    // DNAfocus (its multi-k-mer assembler, breakends on) calls the same
    // SNPs and indels.
    const testutil::SpawnResult f =
        runDriver({"-t", "4"}, {"--var_type", "snp,indel,bnd", d.file("focus.vcf.gz")}, nullptr, "DNAfocus");
    ASSERT_EQ(f.status, 0) << f.err;
    const auto same = fields(testutil::output("python3 " + checker() + " agree " + d.file("calls.vcf.gz") + " " +
                                              d.file("focus.vcf.gz") + " " + data().in("ref.fa")));
    EXPECT_GT(same.at("sites"), 200);
    EXPECT_GE(same.at("agreement"), 0.99);
    // Without dbgloc nothing is traced.
    const testutil::SpawnResult quiet = runDriver({"-t", "2"}, {d.file("quiet.vcf.gz")});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find("\n@"), std::string::npos);
}

void gvcfReferenceBlocks()
{
    const testutil::TempDir& d = data().dir;
    const std::string whole = d.file("whole.g.vcf.gz"), pieces = d.file("pieces.g.vcf.gz");
    testutil::SpawnResult r = runDriver({"-t", "1"}, {"--emit_mode", "gvcf", whole});
    ASSERT_EQ(r.status, 0) << r.err;
    r = runDriver({"-t", "4", "--traverse_param", "7000/1000"},
                  {"--emit_mode", "gvcf", "--bam_output", d.file("haps.bam"), pieces});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::run("bcftools view -H " + whole + " > /dev/null"), 0);
    EXPECT_EQ(testutil::run("samtools quickcheck " + d.file("haps.bam")), 0);
    testutil::output("samtools depth -a -Q 20 -q 7 -J " + data().in("sample.bam") + " > " + d.file("depth.tsv"));
    for (const std::string& path : {whole, pieces}) {
        const auto m = fields(testutil::output("python3 " + checker() + " gvcf " + path + " " + d.file("depth.tsv")));
        EXPECT_GT(m.at("blocks"), 1000) << path;
        EXPECT_EQ(m.at("overlaps"), 0) << path;
        EXPECT_EQ(m.at("unordered"), 0) << path;
        EXPECT_GE(m.at("within10"), 0.99) << path;
        EXPECT_NEAR(m.at("median_ratio"), 1.0, 0.1) << path;
    }
    // Cut into pieces on four threads, the calls are those of one piece; a
    // region cut by a piece boundary may split its blocks differently.
    auto calls = [](const std::string& path) {
        std::string out;
        for (const std::string& l : testutil::lines(testutil::output("bcftools view -H " + path)))
            if (l.find("\t<NON_REF>\t") == std::string::npos) out += l + "\n";
        return out;
    };
    const std::string wholeCalls = calls(whole);
    EXPECT_GT(testutil::lines(wholeCalls).size(), 200u);
    EXPECT_EQ(testutil::firstDifference(wholeCalls, calls(pieces)), "");
    const auto changed = testutil::output("bcftools view -H " + whole + " > " + d.file("w.txt") +
                                          "; bcftools view -H " + pieces + " > " + d.file("p.txt") + "; diff " +
                                          d.file("w.txt") + " " + d.file("p.txt") + " | grep -c '^[<>]' || true");
    EXPECT_LT(atoi(changed.c_str()), 40) << changed;
    for (const std::string& path : {whole, pieces}) {
        const auto m =
            fields(testutil::output("python3 " + checker() + " cover " + path + " " + data().in("ref.fa.fai")));
        EXPECT_EQ(m.at("gaps"), 0) << path;
        EXPECT_EQ(m.at("overlaps"), 0) << path;
        EXPECT_EQ(m.at("uncovered_tail"), 0) << path;
        // Linked heterozygous calls carry both phasing fields.
        EXPECT_GT(m.at("phased"), 0) << path;
        EXPECT_EQ(m.at("phased_without_pid"), 0) << path;
    }
    // The haplotype BAM: every record tagged with its region and haplotype,
    // reads also with their place in the region; mapping qualities in range.
    const auto bam =
        fields(testutil::output("samtools view " + d.file("haps.bam") +
                                " | awk '{h=($1==\"HAPLOTYPE\"); zh=/\tZH:Z:A[0-9]+_[0-9]+_H-?[0-9]+(\t|$)/;"
                                " zr=/\tZR:Z:A[0-9]+_[0-9]+_H-?[0-9]+_R[0-9]+(\t|$)/;"
                                " hap+=h; reads+=!h; bad+=!zh || (h==zr) || $5>254}"
                                " END{print \"haplotypes\", hap, \"reads\", reads, \"bad\", bad}'"));
    EXPECT_GT(bam.at("haplotypes"), 200);
    EXPECT_GT(bam.at("reads"), 5000);
    EXPECT_EQ(bam.at("bad"), 0);
    // Limited to intervals, blocks stay inside them.
    testutil::writeFile(d.file("iv.bed"), "chr1\t1000\t5000\nchr1\t5200\t9000\nchr2\t100\t400\n");
    const std::string part = d.file("part.g.vcf.gz");
    r = runDriver({"-t", "2", "--interval", d.file("iv.bed")}, {"--emit_mode", "gvcf", part});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string outside = testutil::output(
        "bcftools query -f '%CHROM\\t%POS\\t%INFO/END\\n' " + part +
        " | awk '{e=($3==\".\")?$2:$3; if(!(($1==\"chr1\"&&$2>1000&&e<=5000)||($1==\"chr1\"&&$2>5200&&e<=9000)||"
        "($1==\"chr2\"&&$2>100&&e<=400))) print}'");
    EXPECT_EQ(outside, "");
}

void truncatedReferenceFailsTheRun()
{
    const testutil::TempDir& d = data().dir;
    // The index promises more bases than the file holds.
    testutil::output("head -c 20000 " + data().in("ref.fa") + " > " + d.file("short.fa") + " && cp " +
                     data().in("ref.fa.fai") + " " + d.file("short.fa.fai"));
    const std::vector<std::string> a = {
        "driver",     "-t",   "2",      "-r",         d.file("short.fa"), "-i",   data().in("sample.bam"),
        "--interval", "chr1", "--algo", "Zuvurerove", "--emit_mode",      "gvcf", d.file("short.g.vcf.gz")};
    const testutil::SpawnResult r = testutil::spawnProgram(RAVELITH_DRIVER, a);
    EXPECT_EQ(r.status, 1) << r.err; // an input error
    EXPECT_NE(r.err.find("Error: Truncated contig chr1 in FASTA file " + d.file("short.fa")), std::string::npos)
        << r.err;
    EXPECT_FALSE(testutil::fileExists(d.file("short.g.vcf.gz")) &&
                 testutil::run("bcftools view -H " + d.file("short.g.vcf.gz") + " | grep -q .") == 0)
        << "a run over an unreadable reference wrote blocks";
}

// With given alleles, regions arise only around the passing given sites:
// every second true variant, and a LowQual record far from any variant.
void givenAllelesChooseTheRegions()
{
    const testutil::TempDir& d = data().dir;
    const std::string given = d.file("given.vcf");
    testutil::output("python3 " + checker() + " given " + data().in("truth.vcf.gz") + " " + data().in("ref.fa") + " " +
                     given + " && bgzip -k " + given + " && tabix -p vcf " + given + ".gz");
    const std::vector<std::string> env = environmentWith("dbgloc=*");
    const testutil::SpawnResult r =
        runDriver({"-t", "4"}, {"--given", given + ".gz", d.file("given_calls.vcf.gz")}, &env);
    ASSERT_EQ(r.status, 0) << r.err;
    testutil::writeFile(d.file("given_trace.txt"), r.err);
    const auto m =
        fields(testutil::output("python3 " + checker() + " given_regions " + d.file("given_trace.txt") + " " + given));
    EXPECT_GT(m.at("pass_sites"), 100);
    EXPECT_EQ(m.at("pass_in_region"), 1.0);
    EXPECT_EQ(m.at("regions_with_pass"), 1.0);
    EXPECT_EQ(m.at("lowqual_in_region"), 0);
    // Every passing given site gets a record, called or not.
    const std::string written = testutil::output("bcftools view -H " + d.file("given_calls.vcf.gz") + " | wc -l");
    EXPECT_EQ(atoi(written.c_str()), (int)m.at("pass_sites"));
}

// DNAfocus with breakends on a 20 kb genome whose first haplotype carries
// 300 bases of foreign sequence after position 10000: both ends of the
// insertion become single breakends with the haplotype behind them.
TEST(ZuvureroveRun, ForeignInsertionGivesBreakends)
{
    if (!haveTools()) GTEST_SKIP() << "bcftools, samtools, bwa or art_illumina missing";
    const std::string src = testutil::sharedData("foreign_insertion_20kb_30x_v1", [](const std::string& d) {
        const std::string make =
            "cd " + d +
            " && python3 -c \"\nimport random\nr = random.Random(5)\n"
            "ref = ''.join(r.choice('ACGT') for _ in range(20000))\n"
            "ins = ''.join(r.choice('ACGT') for _ in range(300))\n"
            "open('ref.fa', 'w').write('>chr1\\n' + ref + '\\n')\n"
            "open('a.fa', 'w').write('>chr1\\n' + ref[:10000] + ins + ref[10000:] + '\\n')\n\" && "
            "samtools faidx ref.fa && bwa index ref.fa 2>/dev/null && "
            "art_illumina -q -ss HS25 -i a.fa -p -l 150 -f 15 -m 400 -s 50 -rs 1 -na -o a_ >/dev/null && "
            "art_illumina -q -ss HS25 -i ref.fa -p -l 150 -f 15 -m 400 -s 50 -rs 2 -na -o b_ >/dev/null && "
            "cat a_1.fq b_1.fq > r1.fq && cat a_2.fq b_2.fq > r2.fq && "
            "bwa mem -v 1 -t 2 -R '@RG\\tID:x\\tSM:S' ref.fa r1.fq r2.fq 2>/dev/null | "
            "samtools sort -o s.bam - 2>/dev/null && samtools index s.bam && rm -f *.fq a.fa";
        return testutil::run(make) == 0;
    });
    ASSERT_FALSE(src.empty());
    testutil::TempDir d("zuvurerove_bnd");
    const std::vector<std::string> a = {
        "driver",       "-t",     "2",        "-r",         src + "/ref.fa", "-i",
        src + "/s.bam", "--algo", "DNAfocus", "--var_type", "snp,indel,bnd", d.file("b.vcf.gz")};
    const testutil::SpawnResult r = testutil::spawnProgram(RAVELITH_DRIVER, a);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rec = testutil::lines(testutil::output(
        "bcftools query -i 'INFO/SVTYPE=\"BND\"' -f '%POS %REF %ALT %INFO/BNDHAP\\n' " + d.file("b.vcf.gz")));
    bool before = false, after = false;
    for (const std::string& l : rec) {
        std::stringstream ss(l);
        std::string pos, ref, alt, hap;
        ss >> pos >> ref >> alt >> hap;
        const int p = atoi(pos.c_str());
        EXPECT_NE(hap.find('|'), std::string::npos) << l;
        // The reference side of each breakend at the junction.
        if (p >= 9995 && p <= 10005 && alt.back() == '.' && alt.size() > 100) before = true;
        if (p >= 9995 && p <= 10005 && alt.front() == '.' && alt.size() > 100) after = true;
    }
    EXPECT_TRUE(before && after) << testutil::output("bcftools view -H " + d.file("b.vcf.gz"));
    // Without breakends the junction gives no breakend record.
    const std::vector<std::string> plain = {"driver", "-t",           "2",      "-r",       src + "/ref.fa",
                                            "-i",     src + "/s.bam", "--algo", "DNAfocus", d.file("p.vcf.gz")};
    ASSERT_EQ(testutil::spawnProgram(RAVELITH_DRIVER, plain).status, 0);
    EXPECT_EQ(testutil::output("bcftools view -H " + d.file("p.vcf.gz") + " | grep -c BNDHAP || true"), "0\n");
}

// One test, so that one simulated sample serves every check (each test is
// its own process under ctest).
TEST(ZuvureroveRun, SimulatedSample)
{
    NEED_DATA();
    {
        SCOPED_TRACE("active regions");
        activeRegionsHoldTheTrueVariants();
    }
    {
        SCOPED_TRACE("gVCF reference blocks");
        gvcfReferenceBlocks();
    }
    {
        SCOPED_TRACE("given alleles");
        givenAllelesChooseTheRegions();
    }
    {
        SCOPED_TRACE("truncated reference");
        truncatedReferenceFailsTheRun();
    }
}

} // namespace
