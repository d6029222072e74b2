// TNfocus end to end.  A small hand-made pair shows the option and sample
// errors and the usage; the tumor/normal pair simulated at test time
// (bench/simulate_somatic.sh, shared with the other somatic callers' tests)
// shows every run mode (small variants only, structural variants only, both;
// sharded runs joined by the merge runs and the solver run) ending cleanly
// with a header that bcftools reads, and the temporary files removed.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/somatic_pair.h"
#include "support/test_util.h"

extern char** environ;

namespace {

const std::string kSource = RAVELITH_SOURCE_DIR;

bool haveSamtools() { return testutil::haveTool("samtools") && testutil::haveTool("bcftools"); }

std::vector<std::string> environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("syndbgmode=", 0) != 0 && std::string(*e).rfind("dbgloc=", 0) != 0)
            env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// A 2000-base contig with 100-base single reads of three read groups:
// TUMOR, NORMAL and (in other.bam) OTHER.
struct SmallPair {
    testutil::TempDir dir{"tnfocus_small"};
    std::string ref;

    SmallPair()
    {
        std::mt19937 rng(11);
        const char* acgt = "ACGT";
        for (int i = 0; i < 2000; ++i) ref += acgt[rng() % 4];
        std::string fa = ">c1\n";
        for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
        dir.write("ref.fa", fa);
        testutil::run("samtools faidx " + dir.file("ref.fa"));
        for (const char* s : {"TUMOR", "NORMAL", "OTHER"}) bam(s, s);
    }

    // Reads every 25 bases, then `reads` reads over position 1000 (0-based)
    // of which the first `alt` show another base there.
    void bam(const std::string& file, const std::string& sample, int reads = 0, int alt = 0) const
    {
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:2000\n@RG\tID:" << sample << "\tSM:" << sample << "\n";
        std::vector<std::pair<int, std::string>> lines;
        auto add = [&](const std::string& name, int start, std::string seq) {
            lines.emplace_back(start, name + "\t0\tc1\t" + std::to_string(start + 1) + "\t60\t100M\t*\t0\t0\t" + seq +
                                          "\t" + std::string(100, '?') + "\tRG:Z:" + sample);
        };
        for (int start = 100; start < 1800; start += 25)
            add(sample + "_" + std::to_string(start), start, ref.substr((size_t)start, 100));
        for (int k = 0; k < reads; ++k) {
            const int start = 920 + (k * 7) % 60;
            std::string seq = ref.substr((size_t)start, 100);
            if (k < alt) seq[(size_t)(1000 - start)] = ref[1000] == 'A' ? 'C' : 'A';
            add(sample + "_x" + std::to_string(k), start, seq);
        }
        std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& l : lines) sam << l.second << "\n";
        const std::string s = dir.write(file + ".sam", sam.str());
        const std::string b = dir.file(file + ".bam");
        testutil::run("samtools view -b -o " + b + " " + s + " && samtools index " + b);
    }

    testutil::SpawnResult call(const std::vector<std::string>& inputs, const std::vector<std::string>& algo,
                               const std::vector<std::string>& env = {}) const
    {
        std::vector<std::string> a = {"driver", "-r", dir.file("ref.fa")};
        for (const std::string& i : inputs) a.insert(a.end(), {"-i", dir.file(i + ".bam")});
        a.insert(a.end(), {"--algo", "TNfocus"});
        a.insert(a.end(), algo.begin(), algo.end());
        const std::vector<std::string> e = environment(env);
        return testutil::spawnProgram(RAVELITH_DRIVER, a, &e);
    }
};

TEST(TNfocusOptions, FaultsAreOptionErrorsNamingTheOption)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    const std::string out = p.dir.file("o.vcf.gz");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* message;
    };
    const std::vector<std::string> pair = {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = pair;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const std::vector<Case> cases = {
        {with({"--min_map_qual", "300", out}), {}, "TNfocus: min_map_qual val 300 is out of range [0, 255]"},
        {with({"--min_tumor_lod", "-1", out}), {}, "TNfocus: min_tumor_lod val -1 is not a double >= 0.000000"},
        {with({"--min_tumor_lod", "1e999", out}), {}, "TNfocus: min_tumor_lod val 1e999 is not a double >= 0.000000"},
        // Values that are not numbers, or only begin with one, are refused.
        {with({"--min_tumor_lod", "high", out}), {}, "TNfocus: Invalid min_tumor_lod value high"},
        {with({"--phasing", "1x", out}), {}, "TNfocus: Invalid phasing value 1x"},
        {with({"--max_isize", "", out}), {}, "TNfocus: Invalid max_isize value "},
        {with({"--sv_mask_ext", "5k", out}), {}, "TNfocus: Invalid sv_mask_ext value 5k"},
        {with({"--min_isize", "-5", out}), {}, "TNfocus: min_isize val -5 is not an integer >= 0"},
        // Integers read as strtol reads them in base 0: 0x100 is 256, 08 an
        // octal 0 followed by text.
        {with({"--min_base_qual", "0x100", out}), {}, "TNfocus: min_base_qual val 0x100 is out of range [0, 255]"},
        {with({"--max_isize", "08", out}), {}, "TNfocus: Invalid max_isize value 08"},
        {with({"--no_mapq_cap", "2", out}), {}, "TNfocus: no_mapq_cap val 2 is out of range [0, 1]"},
        {with({"--fg_extend_softclip", "2", out}), {}, "TNfocus: fg_extend_softclip val 2 is out of range [0, 1]"},
        {with({"--fg_min_depth", "-1", out}), {}, "TNfocus: fg_min_depth val -1 is not an integer >= 0"},
        {with({"--fg_min_snp_ratio", "1.5", out}),
         {},
         "TNfocus: fg_min_snp_ratio val 1.5 is out of range [0.000000, 1.000000]"},
        {with({"--prune_min_lod", "201", out}),
         {},
         "TNfocus: prune_min_lod val 201 is out of range [-20.000000, 200.000000]"},
        {with({"--pcr_indel_model", "wild", out}), {}, "TNfocus: invalid PCR indel model wild\n"},
        {with({"--dbsnp", "", out}), {}, "TNfocus: Invalid dbsnp value "},
        // Abbreviated names reach the same rows.
        {with({"--min_tumor_l", "nan", out}), {}, "TNfocus: Invalid min_tumor_lod value nan"},
        // The k-mer list: whole numbers, usable sizes, not empty.
        {with({"--kmer_sizes", "10x", out}), {}, "TNfocus: kmer size list 10x"},
        {with({"--kmer_sizes", "+25,-3", out}), {}, "TNfocus: kmer size list 25,-3"},
        {with({"--kmer_sizes", "10,,25", out}), {}, "TNfocus: kmer size list 10,,25"},
        {with({"--kmer_sizes", "", out}), {}, "TNfocus: kmer size list "},
        {with({"--kmer_sizes", "10,256", out}), {}, "TNfocus: kmer size list 10,256"},
        {with({"--disable_detector", "sv,SNV_INDEL", out}), {}, "sv and snv_indel detectors cannot be both disabled"},
        {with({"--disable_detector", "cnv", out}), {}, "TNfocus: Unknown detector cnv"},
        {with({"--disable_detector", "sv", "--sv_solver", out}), {}, "Cannot run --sv_solver when --disable_sv is on"},
        {with({"--bogus", out}), {}, "unknown option"},
        {with({}), {}, "TNfocus: missing output file"},
        {with({out, p.dir.file("extra.vcf")}), {}, "TNfocus: extra argument after output"},
        {with({"--sv_solver", "--pre_output", p.dir.file("pre.vcf.gz"), out}),
         {},
         "TNfocus: --sv_solver requires options"},
        {with({out}), {"syndbgmode=7"}, "TNfocus: syndbgmode val 7 is out of range [0, 4]"},
        {with({"--syn_mode", "--snv:syn_max_pv", "-0.5", out}),
         {},
         "TNfocus: snv:syn_max_pv val -0.5 is not a double >= 0.000000"},
        {{"--tumor_sample", "tumor", "--normal_sample", "NORMAL", out},
         {},
         "TNfocus: tumor sample SM tag \"tumor\" is not present in the bam file"},
        {{"--tumor_sample", "TUMOR", "--normal_sample", "N2", out},
         {},
         "TNfocus: normal sample SM tag \"N2\" is not present in the bam file"},
        {{"--tumor_sample", "TUMOR", "--normal_sample", "TUMOR", out},
         {},
         "TNfocus: the tumor and the normal sample are the same sample \"TUMOR\""},
        // Options the engine cannot honour yet are refused, not ignored.
        {with({"--given", p.dir.file("g.vcf.gz"), out}), {}, "Failed to open vcf file"},
        // An amplicon table that cannot be read stops the run.
        {with({"--trim_primer", p.dir.file("p.txt"), out}),
         {},
         "TNfocus: failed to instantiate the \"TrimPrimerReadTransform\" read filter"},
        {with({"--merge", out, p.dir.file("part1.vcf.gz")}),
         {},
         "TNfocus: --merge must not have input reference or bam files"},
    };
    for (const Case& k : cases) {
        const testutil::SpawnResult r = p.call({"TUMOR", "NORMAL"}, k.args, k.env);
        EXPECT_EQ(r.status, 1) << k.message << "\n" << r.err;
        EXPECT_NE(r.err.find(k.message), std::string::npos) << k.message << "\n" << r.err;
        EXPECT_FALSE(testutil::fileExists(out)) << k.message;
    }
    // A read group of a third sample is refused; synthetic-mode thresholds
    // outside the synthetic mode are accepted and ignored.
    const testutil::SpawnResult three = p.call({"TUMOR", "NORMAL", "OTHER"}, with({out}));
    EXPECT_EQ(three.status, 1);
    EXPECT_NE(three.err.find("TNfocus: the input bam file has SM tags that are not being used"), std::string::npos)
        << three.err;
    // Both inputs of the tumor's sample: said so, not "NORMAL is not present" alone.
    const testutil::SpawnResult same = p.call({"TUMOR", "TUMOR"}, with({out}));
    EXPECT_EQ(same.status, 1);
    EXPECT_NE(same.err.find("every read group has the tumor's SM \"TUMOR\" (do the tumor and normal inputs have the "
                            "same sample?)"),
              std::string::npos)
        << same.err;
    const testutil::SpawnResult ignored =
        p.call({"TUMOR", "NORMAL"}, with({"--disable_detector", "SV", "--indel:syn_max_pv", "-1", out}));
    EXPECT_EQ(ignored.status, 0) << ignored.err;
}

// Normal alternate reads at max_normalAlt_active veto a position unless
// max_fisher_pv_active finds the tumor's excess significant (p below it; the
// p-value of this table lies between 1e-9 and 0.5); outside (0, 1) the bound
// is 0 (always veto) or never reached (1).
TEST(TNfocusOptions, FisherBoundKeepsATumorExcessActive)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    // Tumor 12 of 30 alternate; normal 4 of 60 (normal LOD far above the
    // active bound, so only the count can veto).
    p.bam("tumor_alt", "TUMOR", 30, 12);
    p.bam("normal_alt", "NORMAL", 60, 4);
    struct Case {
        const char* bound;
        bool active;
    };
    for (const Case& k : std::vector<Case>{{"0", false}, {"1e-9", false}, {"0.5", true}, {"1", true}}) {
        const testutil::SpawnResult r =
            p.call({"tumor_alt", "normal_alt"},
                   {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--disable_detector", "sv",
                    "--max_fisher_pv_active", k.bound, p.dir.file("f.vcf.gz")},
                   {"dbgloc=c1:1001-1001#0x41"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("normalAltCnt=4 normalLOD="), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Locus c1:1001 is active after check normal.") != std::string::npos, k.active)
            << "bound " << k.bound << "\n"
            << r.err;
    }
}

// A clear somatic SNV at c1:1001 (tumor 12 of 30 reads, normal none) at
// every synthetic level: bcftools reads each output without a warning (every
// key written is declared), the low-mapping-quality values appear from level
// 1 on, the p-values are written at every level but 2 (whose pre-filter
// computes none).  Without a normal sample NLOD and NLODF read 0 in one
// sample column.
TEST(TNfocusOptions, SyntheticLevelsWriteDeclaredKeys)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    p.bam("tumor_alt", "TUMOR", 30, 12);
    p.bam("normal_ref", "NORMAL", 60, 0);
    const std::string out = p.dir.file("s.vcf.gz");
    auto record = [&](const std::vector<std::string>& inputs, const std::vector<std::string>& algo,
                      const std::string& level) {
        const testutil::SpawnResult r = p.call(inputs, algo, {"syndbgmode=" + level});
        EXPECT_EQ(r.status, 0) << r.err;
        int status = -1;
        EXPECT_EQ(testutil::capture("bcftools view " + out + " 2>&1 >/dev/null", &status), "") << level;
        EXPECT_EQ(status, 0);
        return testutil::capture("bcftools view -H " + out);
    };
    for (const char* level : {"0", "1", "2", "3", "4"}) {
        const std::string body =
            record({"tumor_alt", "normal_ref"},
                   {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--disable_detector", "sv", out}, level);
        const std::vector<std::string> rows = testutil::lines(body);
        ASSERT_EQ(rows.size(), 1u) << level << "\n" << body;
        EXPECT_EQ(rows[0].rfind("c1\t1001\t", 0), 0u) << rows[0];
        const bool lowmq = level[0] != '0';
        EXPECT_EQ(rows[0].find("TLODLOWMQ=") != std::string::npos, lowmq) << rows[0];
        EXPECT_EQ(rows[0].find("AFLOWMQ") != std::string::npos, lowmq) << rows[0];
        EXPECT_NE(rows[0].find("NLODF="), std::string::npos) << rows[0];
        // The pre-filter of level 2 writes no p-value.
        EXPECT_EQ(rows[0].find("PV=") == std::string::npos, level[0] == '2') << rows[0];
    }
    const std::string alone = record({"tumor_alt"}, {"--tumor_sample", "TUMOR", "--disable_detector", "sv", out}, "0");
    EXPECT_NE(alone.find("NLOD=0;NLODF=0;"), std::string::npos) << alone;
    EXPECT_EQ(alone.find("PV="), std::string::npos) << alone;
    const std::vector<std::string> cols = testutil::lines(alone);
    ASSERT_EQ(cols.size(), 1u);
    EXPECT_EQ(std::count(cols[0].begin(), cols[0].end(), '\t'), 9) << cols[0];
}

// The small-variant caller reads through the primer-trimming transform: an
// amplicon that no read starts at leaves every read unmatched, and unmatched
// reads are dropped, so the tumor's variant at c1:1001 is no longer called.
TEST(TNfocusOptions, TrimPrimerReadsThroughTheAmpliconTable)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    p.bam("tumor_alt", "TUMOR", 40, 20);
    const std::string table = p.dir.write("amplicons.txt", "c1\t850\t1150\tamp1\t0\t+\t870\t1130\n");
    auto calls = [&](const std::vector<std::string>& more) {
        std::vector<std::string> a = {"--tumor_sample",     "TUMOR", "--normal_sample", "NORMAL",
                                      "--disable_detector", "sv"};
        a.insert(a.end(), more.begin(), more.end());
        a.push_back(p.dir.file("t.vcf.gz"));
        const testutil::SpawnResult r = p.call({"tumor_alt", "NORMAL"}, a);
        EXPECT_EQ(r.status, 0) << r.err;
        return testutil::capture("bcftools query -f '%POS %REF %ALT\\n' " + p.dir.file("t.vcf.gz"));
    };
    const char alt = p.ref[1000] == 'A' ? 'C' : 'A';
    EXPECT_EQ(calls({}), std::string("1001 ") + p.ref[1000] + " " + alt + "\n");
    EXPECT_EQ(calls({"--trim_primer", table}), "");
}

// A panel-of-normals record filters a call only when it has the call's
// alleles; another change at the same position leaves the call passing.
TEST(TNfocusOptions, PanelOfNormalsMatchesAlleles)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    p.bam("tumor_alt", "TUMOR", 40, 20);
    p.bam("normal_deep", "NORMAL", 40, 0);
    const char ref = p.ref[1000], alt = ref == 'A' ? 'C' : 'A', other = ref == 'G' || alt == 'G' ? 'T' : 'G';
    auto filterWith = [&](const std::string& name, char panelAlt) {
        const std::string vcf =
            p.dir.write(name + ".vcf", std::string("##fileformat=VCFv4.2\n##contig=<ID=c1,length=2000>\n"
                                                   "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                                   "c1\t1001\t.\t") +
                                           ref + "\t" + panelAlt + "\t.\t.\t.\n");
        EXPECT_EQ(testutil::run("bgzip -f " + vcf + " && tabix -p vcf " + vcf + ".gz"), 0);
        const testutil::SpawnResult r = p.call(
            {"tumor_alt", "normal_deep"}, {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--disable_detector",
                                           "sv", "--pon", vcf + ".gz", p.dir.file(name + "_calls.vcf.gz")});
        EXPECT_EQ(r.status, 0) << r.err;
        return testutil::capture("bcftools query -f '%POS %ALT %FILTER\\n' " + p.dir.file(name + "_calls.vcf.gz"));
    };
    EXPECT_EQ(filterWith("same", alt), std::string("1001 ") + alt + " panel_of_normals\n");
    EXPECT_EQ(filterWith("other", other), std::string("1001 ") + alt + " PASS\n");
}

// Every call carries the six per-sample rank-sum keys, declared in the
// header: the tumor (alternate and reference reads, all of quality 30 and
// mapping quality 60, unclipped) has all six; the normal, without
// alternate reads, only the mean end distance.
TEST(TNfocusOptions, PerSampleRankSumsAreWrittenAndDeclared)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    p.bam("tumor_alt", "TUMOR", 30, 12);
    p.bam("normal_ref", "NORMAL", 60, 0);
    const std::string out = p.dir.file("r.vcf.gz");
    const testutil::SpawnResult r = p.call({"tumor_alt", "normal_ref"}, {"--tumor_sample", "TUMOR", "--normal_sample",
                                                                         "NORMAL", "--disable_detector", "sv", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string h = testutil::capture("zcat " + out + " | grep '^##FORMAT'");
    for (const char* line :
         {"##FORMAT=<ID=BaseQRankSumPS,Number=1,Type=Float,Description=\"Z-score from Wilcoxon rank sum test of Alt "
          "Vs. Ref base qualities per sample\">",
          "##FORMAT=<ID=ClippingRankSumPS,Number=1,Type=Float,Description=\"Z-score From Wilcoxon rank sum test of "
          "Alt vs. Ref number of hard clipped bases per sample\">",
          "##FORMAT=<ID=MQRankSumPS,Number=1,Type=Float,Description=\"Z-score From Wilcoxon rank sum test of Alt vs. "
          "Ref read mapping qualities per sample\">",
          "##FORMAT=<ID=ReadPosRankSumPS,Number=1,Type=Float,Description=\"Z-score from Wilcoxon rank sum test of Alt "
          "vs. Ref read position bias per sample\">",
          "##FORMAT=<ID=ReadPosEndDistPS,Number=1,Type=Float,Description=\"Mean distance from either end of read per "
          "sample\">",
          "##FORMAT=<ID=NBQPS,Number=1,Type=Float,Description=\"Mean Neighboring Base Quality, includes 5bp on both "
          "sides per sample\">"})
        EXPECT_NE(h.find(line), std::string::npos) << line << "\n" << h;
    // bcftools reads the six keys of both samples.
    int status = -1;
    const std::string rows = testutil::capture(
        "bcftools query -f '[%BaseQRankSumPS %ClippingRankSumPS %MQRankSumPS %ReadPosRankSumPS %ReadPosEndDistPS "
        "%NBQPS|]\\n' " +
            out + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << rows;
    const std::vector<std::string> l = testutil::lines(rows);
    ASSERT_EQ(l.size(), 1u) << rows;
    const std::vector<std::string> parsed = testutil::split(l[0], '|');
    ASSERT_GE(parsed.size(), 2u) << l[0];
    EXPECT_EQ(testutil::split(parsed[0], ' ').size(), 6u) << l[0];
    // The values as written, per sample: key -> value.
    const std::vector<std::string> cols = testutil::split(testutil::capture("zcat " + out + " | grep -v '^#'"), '\t');
    ASSERT_GE(cols.size(), 11u);
    const std::vector<std::string> keys = testutil::split(cols[8], ':');
    auto sample = [&](size_t c) {
        std::map<std::string, std::string> v;
        const std::vector<std::string> values = testutil::split(testutil::split(cols[c], '\n')[0], ':');
        for (size_t i = 0; i < keys.size() && i < values.size(); ++i) v[keys[i]] = values[i];
        return v;
    };
    std::map<std::string, std::string> tumor = sample(9), normal = sample(10);
    // All ties: z 0; every neighbouring base of quality 30.
    EXPECT_EQ(tumor["BaseQRankSumPS"], "0.000");
    EXPECT_EQ(tumor["ClippingRankSumPS"], "0.000");
    EXPECT_EQ(tumor["MQRankSumPS"], "0.000");
    EXPECT_NE(tumor["ReadPosRankSumPS"].find('.'), std::string::npos) << cols[9];
    EXPECT_GE(std::stod(tumor["ReadPosEndDistPS"]), 0.0);
    EXPECT_LE(std::stod(tumor["ReadPosEndDistPS"]), 49.5);
    EXPECT_EQ(tumor["NBQPS"], "30.000");
    for (const char* k : {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "NBQPS"})
        EXPECT_EQ(normal[k], ".") << k << " " << cols[10];
    EXPECT_NE(normal["ReadPosEndDistPS"].find('.'), std::string::npos) << cols[10];
    EXPECT_NE(normal["ReadPosEndDistPS"], ".") << cols[10];
}

TEST(TNfocusOptions, UsageListsTheHelpRows)
{
    const testutil::SpawnResult r = testutil::runDriver({"--help", "algo", "TNfocus"});
    EXPECT_NE(r.err.find("Usage for TNfocus:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Options for TNfocus:"), std::string::npos) << r.err;
    for (const char* row : {"--tumor_sample", "--disable_detector", "--pcr_indel_model", "-d, --dbsnp"})
        EXPECT_NE(r.err.find(row), std::string::npos) << row;
    // Rows without help text stay out of the listing.
    EXPECT_EQ(r.err.find("--sv_mask_ext"), std::string::npos);
    // Listed among the algos.
    const testutil::SpawnResult list = testutil::runDriver({"--help", "algo"});
    EXPECT_NE(list.err.find("TNfocus"), std::string::npos) << list.err;
}

// ---------------------------------------------------------------------------
// The simulated pair.

testutil::SomaticPair& data()
{
    static testutil::SomaticPair d("tnfocus_run");
    return d;
}

#define NEED_DATA() NEED_SOMATIC_PAIR(data())

// A run over the simulated pair with its own temporary directory.
testutil::SpawnResult run(const std::vector<std::string>& pre, const std::vector<std::string>& algo,
                          const std::string& tmp, bool reads = true)
{
    std::vector<std::string> a = {"driver"};
    if (reads)
        a.insert(a.end(),
                 {"-r", data().file("ref.fa"), "-i", data().file("tumor.bam"), "-i", data().file("normal.bam")});
    a.insert(a.end(), {"--temp_dir", tmp});
    a.insert(a.end(), pre.begin(), pre.end());
    a.insert(a.end(), {"--algo", "TNfocus"});
    if (reads) a.insert(a.end(), {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"});
    a.insert(a.end(), algo.begin(), algo.end());
    const std::vector<std::string> env = environment({});
    return testutil::spawnProgram(RAVELITH_DRIVER, a, &env);
}

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& n : names) s += n + " ";
    return s;
}

// The header as bcftools reads it (which fails on a malformed one) and the
// lines as written (bcftools replaces the PASS description with its own).
std::string header(const std::string& vcf)
{
    int status = -1;
    testutil::capture("bcftools view -h " + vcf + " > /dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << vcf;
    return testutil::capture("zcat " + vcf + " | grep '^#'");
}

// The somatic header lines every TNfocus output carries.
void expectSomaticHeader(const std::string& vcf)
{
    const std::string h = header(vcf);
    for (const char* line :
         {"##FILTER=<ID=PASS,Description=\"Accept as a confident somatic mutation\">",
          "##FILTER=<ID=low_t_alt_frac,Description=\"Site filtered due to low alt allele fraction\">",
          "##FORMAT=<ID=AF,Number=1,Type=Float,Description=\"Allele fraction of the event in the tumor\">",
          "##FORMAT=<ID=AFDP,Number=1,Type=Integer,Description=\"Read depth to calculate AF\">",
          "##FORMAT=<ID=ALTHCLOWMQ,Number=1,Type=Integer,Description=\"Depth of high confidence alt with low mapq "
          "reads\">",
          "##INFO=<ID=NLODF,Number=1,Type=Float,Description=\"Normal LOD score at tumor frac\">",
          "##INFO=<ID=PV2,Number=1,Type=Float,Description=\"Fisher's exact test p-value for high-confidence reads\">",
          "##INFO=<ID=TLOD,Number=1,Type=Float,Description=\"Tumor LOD score\">", "##RavelithCommandLine.TNfocus=",
          "##FORMAT=<ID=NBQPS,Number=1,Type=Float,Description=\"Mean Neighboring Base Quality, includes 5bp on both "
          "sides per sample\">"})
        EXPECT_NE(h.find(line), std::string::npos) << vcf << " lacks " << line << "\n" << h;
    // The low-mapq lines belong to the synthetic levels above 2 only.
    EXPECT_EQ(h.find("NLODLOWMQ"), std::string::npos);
    // The tumor column first, then the normal.
    const std::vector<std::string> l = testutil::lines(h);
    ASSERT_FALSE(l.empty());
    EXPECT_NE(l.back().find("\tFORMAT\tTUMOR\tNORMAL"), std::string::npos) << l.back();
}

TEST(TNfocusRun, EveryRunModeEndsCleanly)
{
    NEED_DATA();
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool smallRecords; // small-variant calls possible
    };
    const std::vector<Case> cases = {
        {"small", {"--disable_detector", "sv"}, true},
        {"sv", {"--disable_detector", "snv_indel"}, false},
        {"both", {}, true},
    };
    for (const Case& k : cases) {
        const std::string tmp = data().file(std::string("tmp_") + k.name);
        ASSERT_EQ(testutil::run("mkdir -p " + tmp), 0);
        const std::string out = data().file(std::string(k.name) + ".vcf.gz");
        std::vector<std::string> algo = k.options;
        algo.push_back(out);
        const testutil::SpawnResult r = run({"-t", "4"}, algo, tmp);
        ASSERT_EQ(r.status, 0) << k.name << "\n" << r.err;
        expectSomaticHeader(out);
        EXPECT_TRUE(testutil::fileExists(out + ".tbi")) << k.name;
        // Records are in order and readable by bcftools (the index query
        // fails on an unsorted or damaged file).
        const std::string contig = testutil::output("cut -f1 " + data().file("ref.fa.fai") + " | head -1");
        int status = -1;
        testutil::capture("bcftools view -H -r " + contig.substr(0, contig.find('\n')) + " " + out + " > /dev/null",
                          &status);
        EXPECT_EQ(status, 0) << k.name;
        // Without the small-variant detector only structural-variant lines.
        if (!k.smallRecords) {
            EXPECT_EQ(testutil::output("bcftools view -H " + out + " | grep -vc 'SVTYPE=' || true"), "0\n");
        }
        // Every temporary file of the run is gone.
        EXPECT_TRUE(filesIn(tmp).empty()) << k.name << ": " << joined(filesIn(tmp));
    }
}

TEST(TNfocusRun, ShardedRunsJoinedByTheMergeRunsAndTheSolverRun)
{
    NEED_DATA();
    const std::string d = data().dir.path + "/";
    const std::string tmp = d + "tmp_shards";
    ASSERT_EQ(testutil::run("mkdir -p " + tmp), 0);
    const std::string contig = testutil::output("cut -f1,2 " + data().file("ref.fa.fai") + " | head -1");
    const std::vector<std::string> f = testutil::split(contig.substr(0, contig.find('\n')), '\t');
    ASSERT_EQ(f.size(), 2u);
    const long len = atol(f[1].c_str());
    const std::vector<std::string> shards = {f[0] + ":1-" + std::to_string(len / 2),
                                             f[0] + ":" + std::to_string(len / 2 + 1) + "-" + std::to_string(len)};
    std::vector<std::string> small, data_, mate;
    for (size_t i = 0; i < shards.size(); ++i) {
        const std::string n = std::to_string(i);
        small.push_back(d + "shard" + n + ".vcf.gz");
        data_.push_back(d + "shard" + n + ".data.vcf.gz");
        mate.push_back(d + "shard" + n + ".mat.vcf.gz");
        // A shard needs both evidence files.
        const testutil::SpawnResult refused = run({"--shard", shards[i]}, {small[i]}, tmp);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("sharded mode requires options"), std::string::npos) << refused.err;
        const testutil::SpawnResult r =
            run({"-t", "2", "--shard", shards[i]},
                {"--sv_data_tmp_output", data_[i], "--sv_mate_tmp_output", mate[i], small[i]}, tmp);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string* file : {&small[i], &data_[i], &mate[i]})
            EXPECT_TRUE(testutil::fileExists(*file)) << *file;
    }
    const std::string pre = d + "joined.vcf.gz", joinedData = d + "joined.data.vcf.gz",
                      joinedMate = d + "joined.mat.vcf.gz";
    const std::vector<std::pair<const char*, std::pair<std::string, std::vector<std::string>*>>> merges = {
        {"--merge", {pre, &small}},
        {"--merge_sv_data", {joinedData, &data_}},
        {"--merge_sv_mate", {joinedMate, &mate}}};
    for (const auto& [flag, what] : merges) {
        std::vector<std::string> algo = {flag, what.first};
        algo.insert(algo.end(), what.second->begin(), what.second->end());
        const testutil::SpawnResult r = run({}, algo, tmp, false);
        ASSERT_EQ(r.status, 0) << flag << "\n" << r.err;
        // The evidence merges say how many contig sets (by assembly) the
        // first part's header has.
        if (std::string(flag) != "--merge") {
            EXPECT_NE(r.err.find("hdr contig set size 1\n"), std::string::npos) << flag << "\n" << r.err;
        }
        // The joined file holds every record of the parts.
        int parts = 0;
        for (const std::string& p : *what.second)
            parts += atoi(testutil::capture("zcat " + p + " | grep -vc '^#' || true").c_str());
        EXPECT_EQ(atoi(testutil::capture("zcat " + what.first + " | grep -vc '^#' || true").c_str()), parts) << flag;
        // The small-variant parts hold calls (the simulated pair has no
        // structural-variant evidence).
        if (std::string(flag) == "--merge") {
            EXPECT_GT(parts, 0);
        }
    }
    // Without partial files a merge is refused.
    const testutil::SpawnResult lone = run({}, {"--merge", d + "lone.vcf.gz"}, tmp, false);
    EXPECT_EQ(lone.status, 1);
    EXPECT_NE(lone.err.find("no partial files for merge"), std::string::npos) << lone.err;

    // The solver run: structural variants from the joined evidence, merged
    // with the joined small-variant VCF, which it leaves in place.
    const std::string out = d + "solved.vcf.gz";
    const testutil::SpawnResult s = run({"-t", "2"},
                                        {"--sv_solver", "--pre_output", pre, "--sv_data_tmp_output", joinedData,
                                         "--sv_mate_tmp_output", joinedMate, out},
                                        tmp);
    ASSERT_EQ(s.status, 0) << s.err;
    expectSomaticHeader(out);
    for (const std::string* file : {&pre, &joinedData, &joinedMate}) EXPECT_TRUE(testutil::fileExists(*file)) << *file;
    // Every small-variant record of the joined VCF is in the output (no
    // masking without --syn_mode).
    const int smallCount = atoi(testutil::output("zcat " + pre + " | grep -vc '^#'").c_str());
    const int outSmall = atoi(testutil::output("bcftools view -H " + out + " | grep -vc 'SVTYPE='").c_str());
    EXPECT_EQ(outSmall, smallCount);
    EXPECT_TRUE(filesIn(tmp).empty()) << joined(filesIn(tmp));
}

// With --given only the given alleles are called, each with its own ALT:
// one the tumor shows passes, an indel is called, an ALT the tumor does not
// show at a true variant's position is written with that ALT and filters
// (the assembled ALT stays out), a site without evidence is written
// filtered, a record whose FILTER names a filter is not used, and no other
// variant of the span is called.
TEST(TNfocusRun, GivenAllelesAreTheOnlyCalls)
{
    NEED_DATA();
    const std::string d = data().dir.path + "/";
    auto base = [&](int pos) {
        return testutil::capture("samtools faidx " + d + "ref.fa chr1:" + std::to_string(pos) + "-" +
                                 std::to_string(pos) + " | tail -1 | tr -d '\\n'");
    };
    // The true somatic variants of chr1:1-20000, and one of them to give a
    // wrong ALT for.
    const std::vector<std::string> truth = testutil::lines(
        testutil::capture("bcftools query -r chr1:1-20000 -f '%POS %REF %ALT\\n' " + d + "somatic.vcf.gz"));
    ASSERT_GE(truth.size(), 5u);
    std::vector<std::string> snv, indel;
    for (const std::string& t : truth) {
        const std::vector<std::string> f = testutil::split(t, ' ');
        (f[1].size() == 1 && f[2].size() == 1 ? snv : indel).push_back(t);
    }
    ASSERT_GE(snv.size(), 3u);
    ASSERT_GE(indel.size(), 1u);
    const std::vector<std::string> wrong = testutil::split(snv[1], ' ');
    const char* acgt = "ACGT";
    std::string other;
    for (int i = 0; i < 4 && other.empty(); ++i)
        if (acgt[i] != wrong[1][0] && acgt[i] != wrong[2][0]) other = std::string(1, acgt[i]);
    const std::vector<std::string> pass = testutil::split(snv[0], ' '), ins = testutil::split(indel[0], ' ');
    // A position 300 bases past the last true one shows nothing.
    const int quiet = atoi(testutil::split(truth.back(), ' ')[0].c_str()) + 300;
    const std::string quietBase = base(quiet), quietAlt = quietBase == "A" ? "C" : "A";
    const std::string filtered = testutil::split(snv[2], ' ')[0];
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" +
                      testutil::capture("head -1 " + d + "ref.fa.fai | cut -f2 | tr -d '\\n'") +
                      ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::vector<std::pair<int, std::string>> rows = {
        {atoi(pass[0].c_str()), pass[1] + "\t" + pass[2] + "\t.\tPASS"},
        {atoi(ins[0].c_str()), ins[1] + "\t" + ins[2] + "\t.\t."},
        {atoi(wrong[0].c_str()), wrong[1] + "\t" + other + "\t.\tPASS"},
        {quiet, quietBase + "\t" + quietAlt + "\t.\tPASS"},
        {atoi(filtered.c_str()),
         testutil::split(snv[2], ' ')[1] + "\t" + testutil::split(snv[2], ' ')[2] + "\t.\tLowQual"},
    };
    std::sort(rows.begin(), rows.end());
    for (const auto& [pos, rest] : rows) vcf += "chr1\t" + std::to_string(pos) + "\t.\t" + rest + "\t.\n";
    const std::string given = data().dir.write("given.vcf", vcf);
    ASSERT_EQ(testutil::run("bgzip -f " + given + " && tabix -f -p vcf " + given + ".gz"), 0);
    const std::string tmp = d + "tmp_given";
    ASSERT_EQ(testutil::run("mkdir -p " + tmp), 0);
    const testutil::SpawnResult r = run({"-t", "2", "--interval", "chr1:1-" + std::to_string(quiet + 500)},
                                        {"--given", given + ".gz", d + "given_calls.vcf.gz"}, tmp);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string calls =
        testutil::capture("bcftools query -f '%POS %REF %ALT %FILTER\\n' " + d + "given_calls.vcf.gz");
    const std::vector<std::string> got = testutil::lines(calls);
    ASSERT_EQ(got.size(), 4u) << calls;
    std::map<int, std::vector<std::string>> byPos;
    for (const std::string& g : got) {
        const std::vector<std::string> f = testutil::split(g, ' ');
        byPos[atoi(f[0].c_str())] = f;
    }
    const std::vector<std::string>& p = byPos[atoi(pass[0].c_str())];
    ASSERT_EQ(p.size(), 4u) << calls;
    EXPECT_EQ(p[2], pass[2]);
    EXPECT_EQ(p[3], "PASS") << calls;
    const std::vector<std::string>& i = byPos[atoi(ins[0].c_str())];
    ASSERT_EQ(i.size(), 4u) << calls;
    EXPECT_EQ(i[1] + ">" + i[2], ins[1] + ">" + ins[2]);
    const std::vector<std::string>& w = byPos[atoi(wrong[0].c_str())];
    ASSERT_EQ(w.size(), 4u) << calls;
    EXPECT_EQ(w[2], other);
    EXPECT_NE(w[3], "PASS");
    const std::vector<std::string>& q = byPos[quiet];
    ASSERT_EQ(q.size(), 4u) << calls;
    EXPECT_EQ(q[2], quietAlt);
    EXPECT_NE(q[3], "PASS");
}

// The PASS calls of vcf against the simulated truth: SNVs of allele
// fraction 0.1 or more found at 0.95 with precision 0.95, indels of 0.2 or
// more at 0.85; every record is genotyped by the tumor-normal model (QUAL,
// NLODF, PV, AFDP, ALTHC, DPHC), every key it carries is declared (bcftools
// warns of any that is not), and no repeat count is negative.
void expectCallsMeetTheTruth(const std::string& d, const std::string& vcf)
{
    for (const std::string& f : {std::string("somatic.vcf.gz"), vcf})
        ASSERT_EQ(
            testutil::run("bcftools norm -f " + d + "ref.fa " + d + f + " -Oz -o " + d + "norm_" + f + " 2>/dev/null"),
            0);
    auto figure = [&](const std::string& kind, const std::string& name) {
        const std::string report =
            testutil::capture("python3 " + kSource + "/bench/somatic_accuracy.py " + d + "norm_somatic.vcf.gz " + d +
                              "germline.vcf.gz " + d + "norm_" + vcf + " " + kind);
        for (const std::string& l : testutil::lines(report))
            if (l.rfind(name + "\t", 0) == 0) return atof(l.c_str() + name.size() + 1);
        ADD_FAILURE() << name << " missing from\n" << report;
        return 0.0;
    };
    EXPECT_GE(figure("snv", "recall_af_ge_0.1"), 0.95);
    EXPECT_GE(figure("snv", "precision"), 0.95);
    EXPECT_GE(figure("indel", "recall_af_ge_0.2"), 0.85);
    EXPECT_GE(figure("indel", "precision"), 0.95);
    int status = -1;
    const std::string warnings = testutil::capture("bcftools view " + d + vcf + " 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(warnings, "");
    const std::string values = testutil::capture(
        "bcftools query -f '%QUAL %INFO/NLODF %INFO/PV %INFO/PV2 [%AFDP %ALTHC %DPHC ]%INFO/RPA\\n' " + d + vcf);
    const std::vector<std::string> rows = testutil::lines(values);
    ASSERT_GT(rows.size(), 100u);
    for (const std::string& r : rows) {
        std::istringstream in(r);
        std::string field;
        for (int i = 0; i < 10 && in >> field; ++i) EXPECT_NE(field, ".") << r;
        in >> field;
        EXPECT_EQ(field.find('-'), std::string::npos) << r;
    }
}

// The scored regions: the same at 1 and 8 threads with small pieces (regions
// across a piece boundary are scored, and their records written, once) and
// whether or not every clip of a region is scored, and
// the assembled haplotypes of the scored regions carry the true somatic
// variants that the tumor reads show.
TEST(TNfocusRun, ScoredRegionsHoldTheTrueHaplotypesAtAnyThreadCount)
{
    NEED_DATA();
    const std::string d = data().dir.path + "/", tmp = d + "tmp_regions";
    ASSERT_EQ(testutil::run("mkdir -p " + tmp), 0);
    auto small = [&](const std::string& tag, const std::vector<std::string>& pre) {
        const testutil::SpawnResult r = run(pre,
                                            {"--disable_detector", "sv", "--area_info", d + "area" + tag + ".txt",
                                             "--bam_output", d + "hap" + tag + ".bam", d + "regions" + tag + ".vcf.gz"},
                                            tmp);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    small("1", {"-t", "1"});
    small("8", {"-t", "8", "--traverse_param", "5000/1000"});
    const std::string a1 = testutil::slurp(d + "area1.txt");
    EXPECT_GT(testutil::lines(a1).size(), 200u);
    EXPECT_EQ(testutil::firstDifference(a1, testutil::slurp(d + "area8.txt")), "");
    const std::string one = testutil::capture("bcftools view -H " + d + "regions1.vcf.gz");
    const std::string eight = testutil::capture("bcftools view -H " + d + "regions8.vcf.gz");
    EXPECT_GT(testutil::lines(one).size(), 200u);
    EXPECT_EQ(testutil::firstDifference(one, eight), "");
    EXPECT_EQ(testutil::capture("bcftools norm -d exact " + d + "regions8.vcf.gz 2>/dev/null | bcftools view -H"),
              eight);
    // Without the whole-region outputs (area lines, haplotype BAM) the clips
    // that reach no site of a region with one alt, realigned or not, are
    // left unscored: the records are those of the runs that score them all.
    const testutil::SpawnResult part = run({"-t", "4"}, {"--disable_detector", "sv", d + "regions4.vcf.gz"}, tmp);
    EXPECT_EQ(part.status, 0) << part.err;
    EXPECT_EQ(testutil::firstDifference(one, testutil::capture("bcftools view -H " + d + "regions4.vcf.gz")), "");
    std::set<std::string> rows;
    for (const std::string& l : testutil::lines(a1)) EXPECT_TRUE(rows.insert(l).second) << l;
    // The realigned reads' mapping qualities (ten times the gap between
    // their two best haplotypes) stay within 0..254, however wide the gap.
    const std::string mq = testutil::capture("samtools view " + d +
                                             "hap1.bam | awk '$0 ~ /ZR:Z:/ { n++; if ($5 > m) m = $5 }"
                                             " END { print n + 0, m + 0 }'");
    int realigned = 0, maxMapq = -1;
    ASSERT_EQ(sscanf(mq.c_str(), "%d %d", &realigned, &maxMapq), 2) << mq;
    EXPECT_GT(realigned, 1000);
    EXPECT_GT(maxMapq, 100);
    EXPECT_LE(maxMapq, 254);

    // The true variants of allele fraction 0.1 and above (at 60x those of
    // 0.05 show one to three reads).
    ASSERT_EQ(testutil::run("bcftools view -i 'INFO/AF>=0.1' " + d + "somatic.vcf.gz -Oz -o " + d +
                            "visible.vcf.gz 2>/dev/null"),
              0);
    expectCallsMeetTheTruth(d, "regions1.vcf.gz");
    for (const char* tag : {"1", "8"}) {
        const std::string report =
            testutil::capture("python3 " + kSource + "/variant/test/algo/somatic/haplotype_truth_check.py " + d +
                              "ref.fa " + d + "hap" + tag + ".bam " + d + "visible.vcf.gz " + d);
        int found = 0, total = 0;
        ASSERT_EQ(sscanf(report.c_str(), "found %d of %d", &found, &total), 2) << report;
        EXPECT_GT(total, 200);
        EXPECT_GE(found, 0.99 * total) << report;
    }
}

} // namespace
