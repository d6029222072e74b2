// OrientationBias through the driver: how reads are counted (pair
// orientation, base quality, short fragments, indels, depth bins), its
// command line, and the prior table of a simulated tumor whose first-of-pair
// forward reads carry oxidative G>T damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/somatic_pair.h"
#include "support/test_util.h"

namespace {

using testutil::lines;
using testutil::split;

struct SamRead {
    std::string name;
    int flag = 0;
    int pos = 0; // 0-based
    std::string cigar;
    std::string seq;
    std::string qual;
    int mpos = -1; // 0-based, -1: none
    int isize = 0;
};

// A 1100-base reference and hand-made reads of sample TUMOR around position
// 150 (0-based), where reads show an alternate base in both orientations.
// 250 reads over [400, 1000) give every context examples at depth 250 (the
// last histogram row), so that the fit has something to settle on.
class OrientationFixture : public testutil::TempDirTest {
protected:
    static constexpr int kSite = 150;

    void SetUp() override
    {
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
        std::mt19937 rng(11);
        for (int i = 0; i < 1100; ++i) ref += "ACGT"[rng() % 4];
        std::string fa = ">chr1\n";
        for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
        tmp_.write("ref.fa", fa);
        ASSERT_EQ(testutil::run("samtools faidx " + path("ref.fa")), 0);
        testutil::run("mkdir -p " + path("tmp"));
        alt = ref[kSite] == 'A' ? 'C' : 'A';

        // Every read covers [120, 180); the flag decides the orientation:
        // unpaired reverse and first-of-pair forward are F1R2.
        auto at = [&](const char* name, int flag, char base, char qual) {
            SamRead r{name, flag, 120, "60M", ref.substr(120, 60), std::string(60, 'I')};
            r.seq[kSite - 120] = base;
            r.qual[kSite - 120] = qual;
            if (flag & 1) {
                r.mpos = 320 - 60;
                r.isize = 200;
            }
            return r;
        };
        const char q20 = char(33 + 20), q21 = char(33 + 21);
        reads = {
            at("a1", 16, alt, 'I'),                                      // F1R2
            at("a2", 0, alt, 'I'),                                       // F2R1
            at("a3", 97, alt, 'I'),                                      // first of pair, forward: F1R2
            at("a4", 161, alt, q20),                                     // quality at the limit: not counted
            at("a5", 0, alt, q21),                                       // one above: counted, F2R1
            at("g1", 0, ref[kSite], 'I'), at("g2", 16, ref[kSite], 'I'), // F1R2
            at("g3", 0, ref[kSite], 'I'),
        };
        // A read with a one-base deletion after position 159: 159 carries an
        // indel event and is dropped; 160 has one base fewer.
        SamRead d{"d1", 0, 120, "40M1D19M", ref.substr(120, 40) + ref.substr(161, 19), std::string(59, 'I')};
        reads.push_back(d);
        // A short fragment (insert size 50): bases from 250 on are past its
        // other end and are not counted.
        SamRead s{"s1", 97, 200, "80M", ref.substr(200, 80), std::string(80, 'I'), 200, 50};
        reads.push_back(s);
        for (int i = 0; i < 250; ++i)
            reads.push_back(
                SamRead{"b" + std::to_string(i), 0, 400, "600M", ref.substr(400, 600), std::string(600, 'I')});
        writeBam("reads.bam", reads);
    }

    void writeBam(const std::string& name, std::vector<SamRead> rs)
    {
        std::sort(rs.begin(), rs.end(), [](const SamRead& a, const SamRead& b) { return a.pos < b.pos; });
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1100\n@RG\tID:t\tSM:TUMOR\tPL:ILLUMINA\n";
        for (const SamRead& r : rs) {
            sam += r.name + "\t" + std::to_string(r.flag) + "\tchr1\t" + std::to_string(r.pos + 1) + "\t60\t" +
                   r.cigar + "\t" + (r.mpos >= 0 ? "=" : "*") + "\t" + std::to_string(r.mpos + 1) + "\t" +
                   std::to_string(r.isize) + "\t" + r.seq + "\t" + r.qual + "\tRG:Z:t\n";
        }
        tmp_.write(name + ".sam", sam);
        ASSERT_EQ(testutil::run("samtools view -b -o " + path(name) + " " + path(name + ".sam") +
                                " && samtools index " + path(name)),
                  0);
    }

    testutil::SpawnResult orientation(const std::vector<std::string>& extra, const std::string& out = "priors.tsv")
    {
        std::vector<std::string> args{"-r",         path("ref.fa"), "-i",     path("reads.bam"),
                                      "--temp_dir", path("tmp"),    "--algo", "OrientationBias"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!out.empty()) args.push_back(path(out));
        return testutil::runDriver(args);
    }

    // Depth (first column) -> the sum of the row over all keys; and the
    // number of key columns.
    static std::map<int, long> histogramRows(const std::string& text, size_t* keys)
    {
        std::map<int, long> rows;
        bool table = false;
        for (const std::string& l : lines(text)) {
            if (l.rfind("depth\t", 0) == 0) {
                table = true;
                *keys = split(l, '\t').size() - 1;
                continue;
            }
            if (!table || l.empty()) continue;
            const std::vector<std::string> f = split(l, '\t');
            long sum = 0;
            for (size_t i = 1; i < f.size(); ++i) sum += std::stol(f[i]);
            rows[std::stoi(f[0])] = sum;
        }
        return rows;
    }

    std::string ref;
    char alt = 'A';
    std::vector<SamRead> reads;
};

TEST_F(OrientationFixture, CountsReadsByOrientationQualityAndFragment)
{
    const auto r = orientation({"--tumor_sample", "TUMOR", "--trim_itr_errors", "0", "--f1r2_stats", path("stats")});
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<std::string> table = lines(testutil::slurp(path("stats.alt_table")));
    ASSERT_EQ(table.size(), 3u) << testutil::slurp(path("stats.alt_table"));
    EXPECT_EQ(table[0], "#<METADATA>SAMPLE=TUMOR");
    EXPECT_EQ(table[1], "context\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt");
    // Reference g1, g2, g3 and d1 (F1R2: g2); alternate a1, a2, a3, a5
    // (F1R2: a1, a3); a4's base sits at the quality limit.
    EXPECT_EQ(table[2], ref.substr(kSite - 1, 3) + "\t4\t4\t1\t2\t8\t" + alt);

    size_t keys = 0;
    std::map<int, long> rows = histogramRows(testutil::slurp(path("stats.ref_histogram")), &keys);
    EXPECT_EQ(keys, 64u);
    ASSERT_EQ(rows.size(), 200u);
    EXPECT_EQ(rows[9], 57);    // [120, 180) less the site, 159 (indel) and 160
    EXPECT_EQ(rows[8], 1);     // 160, inside d1's deletion
    EXPECT_EQ(rows[1], 50);    // [200, 250): the short fragment up to its other end
    EXPECT_EQ(rows[200], 600); // [400, 1000) at depth 250
    long total = 0;
    for (const auto& [d, n] : rows) total += n;
    EXPECT_EQ(total, 708);
    const std::string altHist = testutil::slurp(path("stats.alt_histogram"));
    EXPECT_EQ(
        altHist.rfind("## htsjdk.samtools.metrics.StringHeader\n# TUMOR\n\n## HISTOGRAM    java.lang.Integer\n", 0),
        0u);
    rows = histogramRows(altHist, &keys);
    EXPECT_EQ(keys, 384u);
    for (const auto& [d, n] : rows) EXPECT_EQ(n, 0) << d;

    const std::vector<std::string> priors = lines(testutil::slurp(path("priors.tsv")));
    ASSERT_EQ(priors.size(), 66u);
    EXPECT_EQ(priors[0], "#<METADATA>SAMPLE=TUMOR");
    // The site's context row counts it among the alternate examples.
    const std::string ctx = ref.substr(kSite - 1, 3);
    for (const std::string& l : priors)
        if (l.rfind(ctx + "\t", 0) == 0) {
            EXPECT_GE(std::stoi(split(l, '\t')[15]), 1) << l;
        }
}

TEST_F(OrientationFixture, DepthsAboveMaxDepthShareTheLastRow)
{
    const auto r = orientation(
        {"--tumor_sample", "TUMOR", "--trim_itr_errors", "0", "--max_depth", "20", "--f1r2_stats", path("stats")});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t keys = 0;
    std::map<int, long> rows = histogramRows(testutil::slurp(path("stats.ref_histogram")), &keys);
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[20], 600); // depth 250
    EXPECT_EQ(rows[9], 57);
    EXPECT_EQ(rows[1], 50);
}

TEST_F(OrientationFixture, DuplicatesCountOnlyWhenLetIn)
{
    // g1 and g3 become duplicates: dropped by default, counted when let in.
    for (SamRead& r : reads)
        if (r.name == "g1" || r.name == "g3") r.flag |= 0x400;
    writeBam("reads.bam", reads);
    for (const bool pass : {false, true}) {
        std::vector<std::string> args{"--tumor_sample", "TUMOR",      "--trim_itr_errors", "0",
                                      "--f1r2_stats",   path("stats")};
        if (pass) args.push_back("--read_flag_mask=pass=DUP");
        const auto r = orientation(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> table = lines(testutil::slurp(path("stats.alt_table")));
        ASSERT_EQ(table.size(), 3u);
        EXPECT_EQ(split(table[2], '\t')[1], pass ? "4" : "2") << table[2];
    }
}

TEST_F(OrientationFixture, WithoutStatsNoAltTableRemains)
{
    const auto r = orientation({"--tumor_sample", "TUMOR"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testutil::fileExists(path("priors.tsv")));
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path))
        EXPECT_EQ(e.path().string().find("alt_table"), std::string::npos) << e.path();
}

TEST_F(OrientationFixture, CommandLineErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
        const char* message;
    };
    const Case cases[] = {
        {{"--tumor_sample", "TUMOR", "--max_depth", "0"}, "p.tsv", "max_depth value 0 is not an integer >= 1."},
        {{"--tumor_sample", "TUMOR", "--max_depth", "40000"},
         "p.tsv",
         "max_depth value 40000 is out of range [1, 32767]."},
        {{"--tumor_sample", "TUMOR", "--min_base_qual", "300"},
         "p.tsv",
         "min_base_qual value 300 is out of range [0, 255]."},
        {{"--tumor_sample", "TUMOR", "--min_base_qual", "x"}, "p.tsv", "Invalid min_base_qual value x."},
        {{"--tumor_sample", "TUMOR", "--trim_itr_errors", "2"},
         "p.tsv",
         "trim_itr_errors value 2 is out of range [0, 1]."},
        {{"--tumor_sample", "tumor"}, "p.tsv", "OrientationBias: sample name not found: tumor."},
        {{}, "p.tsv", "OrientationBias: Missing tumor sample name"},
        {{"--tumor_sample", "TUMOR"}, "", "missing output file"},
        {{"--tumor_sample", "TUMOR", "--read_flag_mask=nonsense"}, "p.tsv", "read_flag_mask"},
        {{"--tumor_sample", "TUMOR", "--max_indel_ratio=0.0x"}, "p.tsv", "Invalid max_indel_ratio value 0.0x."},
        {{"--tumor_sample", "TUMOR", "--max_indel_ratio=nan"}, "p.tsv", "Invalid max_indel_ratio value nan."},
        {{"--tumor_sample", "TUMOR", "--max_indel_ratio=-1"},
         "p.tsv",
         "max_indel_ratio value -1 is not a number >= 0."},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const auto r = orientation(c.args, c.out);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::fileExists(path("p.tsv")));
    }
}

TEST(OrientationBiasHelp, ListsItsFourOptions)
{
    const auto r = testutil::runDriver({"--help", "algo", "OrientationBias"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = r.out + r.err;
    EXPECT_NE(text.find("output_orientation_prior.tsv"), std::string::npos) << text;
    for (const char* o : {"--min_base_qual", "--min_median_map_qual", "--max_depth", "--tumor_sample"})
        EXPECT_NE(text.find(o), std::string::npos) << o;
    for (const char* o :
         {"--min_map_qual", "--f1r2_stats", "--trim_itr_errors", "--read_flag_mask", "--max_indel_ratio"})
        EXPECT_EQ(text.find(o), std::string::npos) << o;
}

// Oxidative damage on the simulated tumor: on first-of-pair forward reads
// (F1R2), a G at a damaged site reads as T.  The prior table then shows the
// F1R2 G>T states of the G-centred contexts (and the F2R1 C>A states of their
// reverse complements) well above every other artefact state.
TEST(OrientationBiasRun, SimulatedOxidativeDamage)
{
    testutil::SomaticPair pair("orientation_damage");
    NEED_SOMATIC_PAIR(pair);
    const std::string script =
        std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/orientation/inject_orientation_artefacts.py";
    ASSERT_EQ(testutil::run("samtools view -h " + pair.file("tumor.bam") + " | python3 " + script + " " +
                            pair.file("ref.fa") + " 0.002 0.4 " + pair.file("damage.tsv") + " | samtools view -b -o " +
                            pair.file("damaged.bam") + " - && samtools index " + pair.file("damaged.bam")),
              0);
    testutil::run("mkdir -p " + pair.file("tmp"));
    const auto r = testutil::runDriver({"-r", pair.file("ref.fa"), "-i", pair.file("damaged.bam"), "-t", "2",
                                        "--temp_dir", pair.file("tmp"), "--algo", "OrientationBias", "--tumor_sample",
                                        "TUMOR", pair.file("priors.tsv")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rows = lines(testutil::slurp(pair.file("priors.tsv")));
    ASSERT_EQ(rows.size(), 66u);
    std::vector<double> damaged, others;
    for (size_t i = 2; i < rows.size(); ++i) {
        const std::vector<std::string> f = split(rows[i], '\t');
        ASSERT_EQ(f.size(), 16u) << rows[i];
        const char middle = f[0][1];
        for (int s = 0; s < 8; ++s) {
            const double p = std::atof(f[size_t(2 + s)].c_str());
            const bool f1r2 = s < 4;
            const char base = "ACGT"[s % 4];
            if (base == middle) continue; // impossible states
            if ((middle == 'G' && base == 'T' && f1r2) || (middle == 'C' && base == 'A' && !f1r2))
                damaged.push_back(p);
            else
                others.push_back(p);
        }
    }
    ASSERT_EQ(damaged.size(), 32u);
    std::sort(others.begin(), others.end());
    const double highestOther = others.back();
    const double lowestDamaged = *std::min_element(damaged.begin(), damaged.end());
    EXPECT_GT(lowestDamaged, 10 * highestOther)
        << "lowest damaged prior " << lowestDamaged << ", highest other " << highestOther;

    // The orientation filter of TNfilter with that table, on the somatic
    // caller's calls: the injected artefacts go, the true SNVs stay.
    auto r2 = testutil::runDriver({"-t", "4", "-r", pair.file("ref.fa"), "-i", pair.file("damaged.bam"), "-i",
                                   pair.file("normal.bam"), "--algo", "VIzozeruvere2", "--tumor_sample", "TUMOR",
                                   "--normal_sample", "NORMAL", pair.file("calls.vcf.gz")});
    ASSERT_EQ(r2.status, 0) << r2.err;
    r2 = testutil::runDriver({"-t", "4", "-r", pair.file("ref.fa"), "--algo", "TNfilter", "-v",
                              pair.file("calls.vcf.gz"), "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                              "--orientation_priors", pair.file("priors.tsv"), pair.file("filtered.vcf.gz")});
    ASSERT_EQ(r2.status, 0) << r2.err;
    std::set<std::string> injected, truth;
    for (const std::string& l : lines(testutil::slurp(pair.file("damage.tsv")))) {
        const std::vector<std::string> f = split(l, '\t');
        if (f.size() == 6 && std::atoi(f[4].c_str()) > 0) injected.insert(f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3]);
    }
    // The simulated somatic SNVs.
    for (const std::string& l :
         lines(testutil::output("bcftools query -f '%CHROM:%POS:%REF:%ALT\\n' " + pair.file("somatic.vcf.gz"))))
        if (l.size() > 4 && l[l.size() - 2] == ':' && l[l.size() - 4] == ':') truth.insert(l);
    ASSERT_GT(injected.size(), 300u);
    ASSERT_GT(truth.size(), 100u);
    size_t artefacts = 0, artefactsFiltered = 0, snvs = 0, snvsKept = 0;
    for (const std::string& l : lines(testutil::output("bcftools query -f '%CHROM:%POS:%REF:%ALT %FILTER\\n' " +
                                                       pair.file("filtered.vcf.gz")))) {
        const size_t sp = l.find(' ');
        const bool orientationFiltered = l.find("orientation", sp) != std::string::npos;
        if (injected.count(l.substr(0, sp)) != 0) {
            ++artefacts;
            artefactsFiltered += orientationFiltered ? 1 : 0;
        } else if (truth.count(l.substr(0, sp)) != 0) {
            ++snvs;
            snvsKept += orientationFiltered ? 0 : 1;
        }
    }
    ASSERT_GT(artefacts, 300u);
    ASSERT_GT(snvs, 100u);
    EXPECT_GE(double(artefactsFiltered), 0.9 * double(artefacts)) << artefactsFiltered << " of " << artefacts;
    EXPECT_GE(double(snvsKept), 0.98 * double(snvs)) << snvsKept << " of " << snvs;
    std::printf("orientation filter: %zu of %zu injected artefacts removed, %zu of %zu true SNVs kept\n",
                artefactsFiltered, artefacts, snvsKept, snvs);
}

} // namespace
