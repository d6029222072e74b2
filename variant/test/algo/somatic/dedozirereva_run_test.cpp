// DEdozirereva end to end.  A small hand-made pair shows the locus
// calculation's log-odds, the normal-alternate filter with its default count
// and the area-info line of the one region; the tumor/normal pair simulated
// at test time (bench/simulate_somatic.sh, shared with the other somatic
// callers' tests) shows the calls' accuracy, the header, the outputs at 1
// and 8 threads with small pieces, the haplotype BAM, and the option,
// sample and reference errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/somatic_pair.h"
#include "support/test_util.h"

namespace {

const std::string kSource = RAVELITH_SOURCE_DIR;

// ---------------------------------------------------------------------------
// The hand-made pair: a 600-base contig, 100-base single reads of quality 30
// over position 300 (1-based 301).  The tumor has `tumorAlt` of
// `tumorReads` reads with T there (reference C); the normal `normalAlt` of
// `normalReads`.

struct SmallPair {
    testutil::TempDir dir{"dedozirereva_small"};
    std::string ref;

    SmallPair()
    {
        std::mt19937 rng(7);
        const char* acgt = "ACGT";
        for (int i = 0; i < 600; ++i) ref += acgt[rng() % 4];
        ref[300] = 'C';
        std::string fa = ">c1\n";
        for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
        dir.write("ref.fa", fa);
        testutil::run("samtools faidx " + dir.file("ref.fa"));
    }

    // name.bam (indexed): the reads of `sample` in one read group, `lines`
    // (start, SAM line) in the order of their starts.
    void writeBam(const std::string& name, const char* sample, std::vector<std::pair<int, std::string>> lines) const
    {
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:600\n@RG\tID:" << sample << "\tSM:" << sample << "\n";
        std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& l : lines) sam << l.second << "\n";
        const std::string s = dir.write(name + ".sam", sam.str());
        ASSERT_EQ(testutil::run("samtools view -b -o " + dir.file(name + ".bam") + " " + s + " && samtools index " +
                                dir.file(name + ".bam")),
                  0);
    }

    // Reads start at 220 + (k * 7) % 60 so that every one covers 300.
    void bam(const std::string& name, const char* sample, int reads, int alt, int firstAlt = 0) const
    {
        std::vector<std::pair<int, std::string>> lines;
        for (int k = 0; k < reads; ++k) {
            const int start = 220 + (k * 7) % 60;
            std::string seq = ref.substr((size_t)start, 100);
            if (k >= firstAlt && k < firstAlt + alt) seq[(size_t)(300 - start)] = 'T';
            std::ostringstream l;
            l << sample << "_r" << k << "\t0\tc1\t" << start + 1 << "\t60\t100M\t*\t0\t0\t" << seq << "\t"
              << std::string(100, '?') << "\tRG:Z:" << sample;
            lines.emplace_back(start, l.str());
        }
        writeBam(name, sample, std::move(lines));
    }

    // One read of 100 bases: its start (0-based), SAM flag, the base it
    // shows at 300 and that base's quality character.
    struct ReadSpec {
        int start;
        int flag;
        char base;
        char qual;
        std::vector<std::pair<int, char>> more = {}; // further changed bases: 0-based position, base
    };
    void bamOf(const std::string& name, const char* sample, const std::vector<ReadSpec>& reads) const
    {
        std::vector<std::pair<int, std::string>> lines;
        for (size_t k = 0; k < reads.size(); ++k) {
            const ReadSpec& r = reads[k];
            std::string seq = ref.substr((size_t)r.start, 100), qual(100, '?');
            seq[(size_t)(300 - r.start)] = r.base;
            qual[(size_t)(300 - r.start)] = r.qual;
            for (const auto& [pos, b] : r.more) seq[(size_t)(pos - r.start)] = b;
            std::ostringstream l;
            l << sample << "_r" << k << "\t" << r.flag << "\tc1\t" << r.start + 1 << "\t60\t100M\t*\t0\t0\t" << seq
              << "\t" << qual << "\tRG:Z:" << sample;
            lines.emplace_back(r.start, l.str());
        }
        writeBam(name, sample, std::move(lines));
    }

    testutil::SpawnResult call(const std::vector<std::string>& extra, const std::string& out,
                               const std::vector<std::string>* env = nullptr, const char* algo = "DEdozirereva") const
    {
        std::vector<std::string> a = {
            "driver", "-r", dir.file("ref.fa"), "-i",    dir.file("tumor.bam"), "-i",    dir.file("normal.bam"),
            "--algo", algo, "--tumor_sample",   "TUMOR", "--normal_sample",     "NORMAL"};
        a.insert(a.end(), extra.begin(), extra.end());
        a.push_back(out);
        return testutil::spawnProgram(RAVELITH_DRIVER, a, env);
    }
};

bool haveSamtools() { return testutil::haveTool("samtools") && testutil::haveTool("bcftools"); }

// "key=value" of a trace line into a number (NaN when absent).
double traced(const std::string& line, const std::string& key)
{
    const size_t at = line.find(key + "=");
    return at == std::string::npos ? NAN : atof(line.c_str() + at + key.size() + 1);
}

TEST(DedozirerevaSmall, LocusLogOddsNormalCountFilterAndAreaLine)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    // Tumor: 10 of 30 reads show T.  Normal: 2 of 70 (a fraction of 0.029,
    // under max_normal_alt_frac 0.03), so only the count test can flag it.
    p.bam("tumor", "TUMOR", 30, 10);
    p.bam("normal", "NORMAL", 70, 2, 30);
    const std::string out = p.dir.file("calls.vcf.gz"), area = p.dir.file("area.txt");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("dbgloc=c1:301-301#0xc5");
    const testutil::SpawnResult r = p.call({"--area_info", area}, out, &env);
    ASSERT_EQ(r.status, 0) << r.err;

    // The locus trace of position 301: 20 reference and 10 alternate tumor
    // bases at quality 30 (fraction 1/3), 68 and 2 normal bases.
    std::string tumorLine, normalLine;
    for (const std::string& l : testutil::lines(r.err)) {
        if (l.rfind("At locus c1:301 tumorRefCnt", 0) == 0) tumorLine = l;
        if (l.rfind("At locus c1:301 normalRefCnt", 0) == 0) normalLine = l;
    }
    ASSERT_FALSE(tumorLine.empty()) << r.err.substr(0, 2000);
    EXPECT_EQ(traced(tumorLine, "tumorRefCnt"), 20);
    EXPECT_EQ(traced(tumorLine, "tumorAltCnt"), 10);
    const double e = 1e-3, f = 1.0 / 3;
    const double lod = 20 * (std::log10((1 - f) * (1 - e) + f * e / 3) - std::log10(1 - e)) +
                       10 * (std::log10(f * (1 - e) + (1 - f) * (1 - e) / 3) - std::log10(e / 3));
    EXPECT_NEAR(atof(tumorLine.substr(tumorLine.rfind('=') + 1).c_str()), lod, 1e-5) << tumorLine;
    ASSERT_FALSE(normalLine.empty()) << r.err.substr(0, 2000);
    EXPECT_EQ(traced(normalLine, "normalRefCnt"), 68);
    EXPECT_EQ(traced(normalLine, "normalAltCnt"), 2);
    EXPECT_NE(r.err.find("Locus c1:301 is active after check normal."), std::string::npos);

    // The traced assembly: every read sequence lies in one of the two
    // assembled haplotypes, and the haplotypes' read cover, one line each,
    // adds up to all of the sequences' counts.
    const std::vector<std::string> err = testutil::lines(r.err);
    size_t at = 0;
    while (at < err.size() && err[at] != "read clips matching haps:") ++at;
    ASSERT_LT(at, err.size()) << r.err.substr(0, 2000);
    int counted = 0, sequences = 0;
    for (++at; at < err.size() && err[at].rfind("Total ", 0) != 0; ++at) {
        const std::vector<std::string> f = testutil::split(err[at], ':');
        ASSERT_EQ(f.size(), 5u) << err[at];
        EXPECT_NE(f[4].find(" ("), std::string::npos) << err[at];
        counted += atoi(f[2].c_str());
        ++sequences;
    }
    EXPECT_GT(sequences, 50);
    ASSERT_LT(at, err.size());
    EXPECT_EQ(err[at], "Total 0 unmatched reads");
    ASSERT_LT(at + 1, err.size());
    EXPECT_EQ(err[at + 1], "p_cover\tp_distinct\to_distinct\to_cover");
    std::vector<std::string> cover;
    for (at += 2; at < err.size() && testutil::split(err[at], '\t').size() == 5; ++at) cover.push_back(err[at]);
    ASSERT_EQ(cover.size(), 2u) << r.err.substr(0, 4000);
    EXPECT_EQ(atoi(cover.back().c_str()), counted) << cover.back();
    EXPECT_NE(r.err.find("after local assembler, got 2 haplotypes on c1:"), std::string::npos);

    // The call: two normal alternate reads exceed the default count of 1.
    const std::string rec = testutil::capture("bcftools query -f '%POS %REF %ALT %FILTER %INFO/ECNT %INFO/MIN_ED "
                                              "[%AD ]\\n' " +
                                              out);
    EXPECT_EQ(rec, "301 C T alt_allele_in_normal 1 . 20,10 68,2 \n");
    // With a count of 2 it passes; a dbSNP record of the same change (-d)
    // gives its ID and the DB flag, one of another change does not.
    p.dir.write("dbsnp.vcf", "##fileformat=VCFv4.2\n##contig=<ID=c1,length=600>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                             "c1\t301\trs99\tC\tA,T\t.\t.\t.\n");
    ASSERT_EQ(testutil::run("bgzip -f " + p.dir.file("dbsnp.vcf") + " && tabix -p vcf " + p.dir.file("dbsnp.vcf.gz")),
              0);
    const testutil::SpawnResult two =
        p.call({"--max_normal_alt_cnt", "2", "-d", p.dir.file("dbsnp.vcf.gz")}, p.dir.file("two.vcf.gz"));
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(testutil::capture("bcftools query -f '%POS %ID %FILTER %INFO/DB\\n' " + p.dir.file("two.vcf.gz")),
              "301 rs99 PASS 1\n");

    // The area-info table: its header and one region holding the site,
    // 100 reads on two haplotypes, every read informative.
    const std::vector<std::string> rows = testutil::lines(testutil::slurp(area));
    ASSERT_EQ(rows.size(), 2u) << testutil::slurp(area);
    EXPECT_EQ(rows[0], "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
                       "poor_read_ratio\tentropy\thap_cnt\tphase_span");
    const std::vector<std::string> c = testutil::split(rows[1], '\t');
    ASSERT_EQ(c.size(), 11u) << rows[1];
    EXPECT_EQ(c[0], "c1");
    EXPECT_LE(atoi(c[1].c_str()), 301);
    EXPECT_GE(atoi(c[2].c_str()), 301);
    EXPECT_EQ(c[3], "100");
    EXPECT_EQ(c[4], "100");
    EXPECT_EQ(c[5], "0");
    EXPECT_EQ(c[6], "1.000000");
    EXPECT_EQ(c[7], "0.000000");
    // 88 reads on the reference, 12 on the alternate haplotype.
    const double h = -(0.88 * std::log(0.88) + 0.12 * std::log(0.12));
    EXPECT_NEAR(atof(c[8].c_str()), h, 1e-6);
    EXPECT_EQ(c[9], "2");
    EXPECT_EQ(c[10], "0");
}

// The site filters of the caller on hand-made reads at c1:301 (C): each case
// builds its tumor and normal reads and gives the FILTER and tumor values
// the call must have.
TEST(DedozirerevaSmall, SiteFiltersAndTumorValues)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    using R = SmallPair::ReadSpec;
    // n reads starting at 220 + (k * 7) % 60 (every one covers 300) with the
    // given flag, base and quality character.
    auto spread = [](int n, int flag, char base, char qual = '?', int from = 0) {
        std::vector<R> v;
        for (int k = from; k < from + n; ++k) v.push_back({220 + (k * 7) % 60, flag, base, qual});
        return v;
    };
    auto join = [](std::vector<std::vector<R>> parts) {
        std::vector<R> v;
        for (auto& x : parts) v.insert(v.end(), x.begin(), x.end());
        return v;
    };
    p.dir.write("pon.vcf", "##fileformat=VCFv4.2\n##contig=<ID=c1,length=600>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                           "c1\t301\t.\tC\tT\t.\t.\t.\n");
    p.dir.write("pon_other.vcf", "##fileformat=VCFv4.2\n##contig=<ID=c1,length=600>\n"
                                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                 "c1\t301\t.\tC\tA\t.\t.\t.\n");
    ASSERT_EQ(testutil::run("cd " + p.dir.path +
                            " && for f in pon pon_other; do bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done"),
              0);
    struct Case {
        const char* what;
        std::vector<R> tumor, normal;
        std::vector<std::string> options;
        const char* want; // "ALT FILTER [tumor QSS] [tumor FOXOG]" per record
    };
    const std::vector<R> plainNormal = spread(40, 0, 'C');
    const std::vector<Case> cases{
        {"a clean call",
         join({spread(20, 0, 'C'), spread(10, 0, 'T', 'I', 20)}),
         plainNormal,
         {},
         "T PASS 600,400 .\n"},
        {"two alleles pass",
         join({spread(20, 0, 'C'), spread(10, 0, 'T', '?', 20), spread(10, 0, 'G', '?', 30)}),
         plainNormal,
         {},
         "T triallelic_site 600,300 .\n"}, // one record: the first of the strongest
        {"panel record of the call",
         join({spread(20, 0, 'C'), spread(10, 0, 'T', '?', 20)}),
         plainNormal,
         {"--pon", p.dir.file("pon.vcf.gz")},
         "T panel_of_normals 600,300 .\n"},
        {"panel record of another change",
         join({spread(20, 0, 'C'), spread(10, 0, 'T', '?', 20)}),
         plainNormal,
         {"--pon", p.dir.file("pon_other.vcf.gz")},
         "T PASS 600,300 .\n"},
        {"a thin normal",
         join({spread(20, 0, 'C'), spread(10, 0, 'T', '?', 20)}),
         spread(4, 0, 'C'),
         {},
         "T germline_risk 600,300 .\n"},
        // ALT only on forward reads, the reverse reads all reference.
        {"strand artefact",
         join({spread(20, 0, 'C'), spread(10, 0, 'T', '?', 20), spread(30, 16, 'C', '?', 30)}),
         plainNormal,
         {"--filter_strand_bias", "1"},
         "T strand_artifact 1500,300 .\n"},
        {"strand filter off",
         join({spread(20, 0, 'C'), spread(10, 0, 'T', '?', 20), spread(30, 16, 'C', '?', 30)}),
         plainNormal,
         {},
         "T PASS 1500,300 .\n"},
        // Every ALT base 3 bases from its read's start.
        {"clustered positions",
         join({spread(20, 0, 'C'), std::vector<R>(10, R{297, 0, 'T', '?'})}),
         plainNormal,
         {"--filter_clustered_read_position", "1"},
         "T clustered_read_position 600,300 .\n"},
        // Pairs: first-of-pair forward reads are F1R2, second-of-pair
        // forward reads F2R1; FOXOG of a C>T call is the F2R1 share.
        {"orientation share",
         join({spread(20, 0x49, 'C'), spread(6, 0x49, 'T', '?', 20), spread(4, 0x89, 'T', '?', 26)}),
         plainNormal,
         {},
         "T PASS 600,300 0.4\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = std::to_string(n++);
        p.bamOf("tumor", "TUMOR", c.tumor);
        p.bamOf("normal", "NORMAL", c.normal);
        const std::string out = p.dir.file("case" + tag + ".vcf.gz");
        const testutil::SpawnResult r = p.call(c.options, out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testutil::capture("bcftools query -s TUMOR -f '%ALT %FILTER [%QSS] [%FOXOG]\\n' " + out), c.want);
    }
    // A contamination fraction of 0.1 takes 6 of the 60 tumor reads, all of
    // them ALT reads, before the site is scored: its TLOD is that of 48
    // reference and 6 ALT reads, while AD still counts every read.
    auto tlodAd = [&](const std::vector<R>& tumor, const char* frac) {
        p.bamOf("tumor", "TUMOR", tumor);
        p.bamOf("normal", "NORMAL", plainNormal);
        const std::string out = p.dir.file(std::string("contaminated_") + frac + ".vcf.gz");
        const testutil::SpawnResult r = p.call({"--tumor_contamination_frac", frac}, out);
        EXPECT_EQ(r.status, 0) << r.err;
        return testutil::capture("bcftools query -s TUMOR -f '%INFO/TLOD [%AD]\\n' " + out);
    };
    const std::string full = tlodAd(join({spread(48, 0, 'C'), spread(12, 0, 'T', '?', 48)}), "0"),
                      downsampled = tlodAd(join({spread(48, 0, 'C'), spread(12, 0, 'T', '?', 48)}), "0.1"),
                      fewer = tlodAd(join({spread(48, 0, 'C'), spread(6, 0, 'T', '?', 48)}), "0");
    const std::vector<std::string> a = testutil::split(full, ' '), b = testutil::split(downsampled, ' '),
                                   c = testutil::split(fewer, ' ');
    ASSERT_EQ(a.size(), 2u) << full;
    ASSERT_EQ(b.size(), 2u) << downsampled;
    ASSERT_EQ(c.size(), 2u) << fewer;
    EXPECT_EQ(b[0], c[0]);
    EXPECT_LT(atof(b[0].c_str()), atof(a[0].c_str()) - 5);
    EXPECT_EQ(b[1], "48,12\n");
}

// The activity rules of VIzozeruvere2 on the same hand-made reads: a locus
// is active when its tumor log odds reach --min_init_tumor_lod, unless the
// normal shows the tumor's ALT base in more than 0.3 of its reads with a
// quality sum (each base's quality plus 5) above 100.
// The filters of a region's events together: two or more events farther
// than 2 bases apart are clustered_events; three or more are also a
// homologous_mapping_event, unless the normal shows an event's ALT (one read
// is enough), which makes it a multi_event_alt_allele_in_normal instead.
TEST(DedozirerevaSmall, RegionFilters)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    using R = SmallPair::ReadSpec;
    auto altOf = [&](int pos) { return p.ref[(size_t)pos] == 'A' ? 'G' : 'A'; };
    // 20 reference reads and 10 reads with every event (ALT T at 300).
    auto tumor = [&](const std::vector<int>& others) {
        std::vector<R> v;
        for (int k = 0; k < 30; ++k) {
            R r{220 + (k * 7) % 60, 0, k < 20 ? 'C' : 'T', '?'};
            if (k >= 20)
                for (int pos : others) r.more.emplace_back(pos, altOf(pos));
            v.push_back(r);
        }
        return v;
    };
    // The normal's ALT reads carry the tumor's haplotype, every event.
    auto normal = [&](int altReads, const std::vector<int>& others) {
        std::vector<R> v;
        for (int k = 0; k < 40; ++k) {
            R r{220 + (k * 7) % 60, 0, k < altReads ? 'T' : 'C', '?'};
            if (k < altReads)
                for (int pos : others) r.more.emplace_back(pos, altOf(pos));
            v.push_back(r);
        }
        return v;
    };
    struct Case {
        const char* what;
        std::vector<int> others;
        int normalAlt;
        const char* want; // "POS FILTER" per record
    };
    for (const Case& c : std::vector<Case>{
             {"one event", {}, 0, "301 PASS\n"},
             {"two events 2 bases apart", {302}, 0, "301 PASS\n303 PASS\n"},
             {"two events 5 bases apart", {305}, 0, "301 clustered_events\n306 clustered_events\n"},
             {"three events",
              {305, 310},
              0,
              "301 clustered_events;homologous_mapping_event\n306 clustered_events;homologous_mapping_event\n"
              "311 clustered_events;homologous_mapping_event\n"},
             {"two events, seen once in the normal",
              {305},
              1,
              "301 clustered_events;multi_event_alt_allele_in_normal\n"
              "306 clustered_events;multi_event_alt_allele_in_normal\n"},
             {"three events, seen once in the normal",
              {305, 310},
              1,
              "301 clustered_events;multi_event_alt_allele_in_normal\n"
              "306 clustered_events;multi_event_alt_allele_in_normal\n"
              "311 clustered_events;multi_event_alt_allele_in_normal\n"},
         }) {
        SCOPED_TRACE(c.what);
        p.bamOf("tumor", "TUMOR", tumor(c.others));
        p.bamOf("normal", "NORMAL", normal(c.normalAlt, c.others));
        const std::string out = p.dir.file("region.vcf.gz");
        const testutil::SpawnResult r = p.call({}, out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testutil::capture("bcftools query -f '%POS %FILTER\\n' " + out), c.want);
    }
}

TEST(DedozirerevaSmall, Vizozeruvere2ActivityRules)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    using R = SmallPair::ReadSpec;
    auto reads = [](int n, int alt, char altQual) {
        std::vector<R> v;
        for (int k = 0; k < n; ++k) v.push_back({220 + (k * 7) % 60, 0, k < alt ? 'T' : 'C', k < alt ? altQual : '?'});
        return v;
    };
    struct Case {
        int tumorAlt, normalReads, normalAlt;
        char normalQual;
        const char* want; // the trace's verdict
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("dbgloc=c1:301-301#0x1");
    for (const Case& c : std::vector<Case>{
             {1, 30, 0, '?', "is not active due to tumorLod"},
             {10, 30, 0, '?', "is active"},
             // A base counts its quality plus 5.
             {10, 10, 3, '?', "is active"},                           // 0.3 of the normal: not above
             {10, 10, 4, '?', "is not active due to normalAltCount"}, // 0.4, quality sum 4 x 35
             {10, 9, 3, '=', "is active"},                            // 0.33, quality sum 3 x 33 = 99
             {10, 9, 3, '>', "is not active due to normalAltCount"},  // 0.33, quality sum 3 x 34 = 102
             {10, 10, 4, '0', "is active"},                           // 0.4, quality sum 4 x 20
         }) {
        SCOPED_TRACE(std::to_string(c.tumorAlt) + " " + std::to_string(c.normalAlt) + "/" +
                     std::to_string(c.normalReads) + c.normalQual);
        p.bamOf("tumor", "TUMOR", reads(30, c.tumorAlt, '?'));
        p.bamOf("normal", "NORMAL", reads(c.normalReads, c.normalAlt, c.normalQual));
        const testutil::SpawnResult r = p.call({}, p.dir.file("vizo.vcf.gz"), &env, "VIzozeruvere2");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string verdict;
        for (const std::string& l : testutil::lines(r.err))
            if (l.rfind("Locus 301 ", 0) == 0) verdict = l;
        EXPECT_EQ(verdict.rfind(std::string("Locus 301 ") + c.want, 0), 0u) << verdict;
    }
}

TEST(DedozirerevaSmall, WeakOrNormalBackedEvidenceStaysInactive)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    struct Case {
        int tumorAlt, normalAlt, normalReads;
        bool active;
        const char* why;
    };
    // One alternate base never reaches the initial tumor LOD of 4; two
    // among ten do.  Four normal reads without the allele (LOD 1.20) let
    // the site pass, three (0.90) veto it.  Fifty reference and four
    // alternate normal bases veto it by their count (LOD 1.84); fifty and
    // three let it pass.
    const std::vector<Case> cases = {
        {1, 0, 30, false, "one tumor alternate base"},     {2, 0, 30, true, "two tumor alternate bases"},
        {10, 0, 3, false, "three clean normal reads"},     {10, 0, 4, true, "four clean normal reads"},
        {10, 4, 54, false, "four normal alternate reads"}, {10, 3, 53, true, "three normal alternate reads"},
    };
    for (const Case& k : cases) {
        SmallPair p;
        const int tumorReads = k.tumorAlt <= 2 ? 12 : 30;
        p.bam("tumor", "TUMOR", tumorReads, k.tumorAlt);
        p.bam("normal", "NORMAL", k.normalReads, k.normalAlt);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.push_back("dbgloc=c1:301-301#0xc5");
        const testutil::SpawnResult r = p.call({}, p.dir.file("o.vcf.gz"), &env);
        ASSERT_EQ(r.status, 0) << k.why << "\n" << r.err;
        const bool active = r.err.find("Locus c1:301 is active") != std::string::npos;
        EXPECT_EQ(active, k.active) << k.why << "\n" << r.err.substr(0, 3000);
    }
}

// ---------------------------------------------------------------------------
// The simulated pair.

testutil::SomaticPair& data()
{
    static testutil::SomaticPair d("dedozirereva_run");
    return d;
}

#define NEED_DATA() NEED_SOMATIC_PAIR(data())

testutil::SpawnResult run(const std::vector<std::string>& pre, const std::vector<std::string>& algo)
{
    std::vector<std::string> a = {
        "driver", "-r", data().file("ref.fa"), "-i", data().file("tumor.bam"), "-i", data().file("normal.bam")};
    a.insert(a.end(), pre.begin(), pre.end());
    a.insert(a.end(), {"--algo", "DEdozirereva"});
    a.insert(a.end(), algo.begin(), algo.end());
    return testutil::spawnProgram(RAVELITH_DRIVER, a);
}

std::vector<std::string> pairArgs(const std::vector<std::string>& more)
{
    std::vector<std::string> a = {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

std::string body(const std::string& vcf) { return testutil::capture("bcftools view -H " + vcf); }

std::map<std::string, double> accuracy(const std::string& calls, const char* kind)
{
    std::map<std::string, double> m;
    const std::string d = data().dir.path + "/";
    const std::string out = testutil::output("python3 " + kSource + "/bench/somatic_accuracy.py " + d +
                                             "truth.norm.vcf.gz " + d + "germline.vcf.gz " + calls + " " + kind);
    for (const std::string& l : testutil::lines(out)) {
        const std::vector<std::string> f = testutil::split(l, '\t');
        if (f.size() >= 2) m[f[0]] = atof(f[1].c_str());
    }
    return m;
}

TEST(DedozirerevaRun, CallsTheSomaticVariants)
{
    NEED_DATA();
    const std::string d = data().dir.path + "/";
    const testutil::SpawnResult r = run({"-t", "4"}, pairArgs({d + "calls.vcf.gz"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // PASS records against the truth, both normalised.
    ASSERT_EQ(testutil::run("bcftools norm -f " + d + "ref.fa " + d + "calls.vcf.gz -Oz -o " + d +
                            "calls.norm.vcf.gz 2>/dev/null"),
              0);
    ASSERT_EQ(testutil::run("bcftools norm -f " + d + "ref.fa " + d + "somatic.vcf.gz -Oz -o " + d +
                            "truth.norm.vcf.gz 2>/dev/null"),
              0);
    std::map<std::string, double> snv = accuracy(d + "calls.norm.vcf.gz", "snv");
    EXPECT_GE(snv["recall_af_ge_0.1"], 0.95);
    EXPECT_GE(snv["precision"], 0.97);
    EXPECT_EQ(snv["germline_called"], 0);
    std::map<std::string, double> indel = accuracy(d + "calls.norm.vcf.gz", "indel");
    EXPECT_GE(indel["recall_af_ge_0.2"], 0.9);
    EXPECT_GE(indel["precision"], 0.9);

    // The header: the tumor is the first column although NORMAL sorts
    // first; the FILTER lines; no strand INFO without its filter.
    const std::string header = testutil::capture("bcftools view -h " + d + "calls.vcf.gz");
    EXPECT_NE(header.find("\tFORMAT\tTUMOR\tNORMAL\n"), std::string::npos) << header;
    EXPECT_EQ(header.find("##tumor_sample="), std::string::npos);
    for (const char* id : {"ID=germline_risk,", "ID=t_lod_fstar,", "ID=alt_allele_in_normal,", "ID=MIN_ED,", "ID=HCNT,",
                           "ID=QSS,", "ID=FOXOG,", "ID=RPA,"})
        EXPECT_NE(header.find(id), std::string::npos) << id;
    for (const char* id : {"ID=strand_artifact,", "ID=TLOD_FWD,", "ID=clustered_read_position,"})
        EXPECT_EQ(header.find(id), std::string::npos) << id;

    // Records: FILTER names the header declares, TLOD of PASS records over
    // 6.3, the event distances "." for single-record regions, and no value
    // that is no number.
    std::set<std::string> declared;
    for (const std::string& l : testutil::lines(header))
        if (l.rfind("##FILTER=<ID=", 0) == 0) declared.insert(l.substr(13, l.find(',') - 13));
    const std::string q = testutil::capture(
        "bcftools query -f '%FILTER\\t%TLOD\\t%ECNT\\t%MIN_ED\\t%MAX_ED\\t[%GT,]\\n' " + d + "calls.vcf.gz");
    const std::vector<std::string> ls = testutil::lines(q);
    ASSERT_GT(ls.size(), 200u);
    for (const std::string& l : ls) {
        const std::vector<std::string> f = testutil::split(l, '\t');
        ASSERT_EQ(f.size(), 6u) << l;
        for (const std::string& name : testutil::split(f[0], ';')) EXPECT_EQ(declared.count(name), 1u) << l;
        if (f[0] == "PASS") {
            EXPECT_GE(atof(f[1].c_str()), 6.3) << l;
        }
        if (f[2] == "1") {
            EXPECT_EQ(f[3], ".") << l;
            EXPECT_EQ(f[4], ".") << l;
        } else {
            EXPECT_LE(atoi(f[3].c_str()), atoi(f[4].c_str())) << l;
        }
        EXPECT_EQ(f[5], "0/1,0/0,") << l;
    }
    EXPECT_EQ(testutil::capture("bcftools view -H " + d + "calls.vcf.gz | grep -c nan || true"), "0\n");
    EXPECT_EQ(testutil::run("bcftools view " + d + "calls.vcf.gz | bcftools sort -o /dev/null 2>/dev/null"), 0);
}

TEST(DedozirerevaRun, ThreadsAndPiecesGiveTheSameOutputs)
{
    NEED_DATA();
    const std::string d = data().dir.path + "/";
    testutil::SpawnResult r = run({"-t", "1"}, pairArgs({"--area_info", d + "a1.txt", d + "t1.vcf.gz"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // Pieces of 5 kb: many regions reach across a piece boundary.
    r = run({"-t", "8", "--traverse_param", "5000/1000"}, pairArgs({"--area_info", d + "a8.txt", d + "t8.vcf.gz"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string one = body(d + "t1.vcf.gz");
    EXPECT_GT(testutil::lines(one).size(), 200u);
    EXPECT_EQ(testutil::firstDifference(one, body(d + "t8.vcf.gz")), "");
    const std::string kept =
        testutil::capture("bcftools norm -d exact " + d + "t8.vcf.gz 2>/dev/null | bcftools view -H");
    EXPECT_EQ(kept, body(d + "t8.vcf.gz"));
    // The area-info table: the same rows, once each, in genome order.
    const std::string a1 = testutil::slurp(d + "a1.txt");
    EXPECT_EQ(testutil::firstDifference(a1, testutil::slurp(d + "a8.txt")), "");
    const std::vector<std::string> rows = testutil::lines(a1);
    ASSERT_GT(rows.size(), 200u);
    std::set<std::string> seen;
    std::string lastContig;
    long lastStart = -1;
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_TRUE(seen.insert(rows[i]).second) << rows[i];
        const std::vector<std::string> c = testutil::split(rows[i], '\t');
        ASSERT_EQ(c.size(), 11u) << rows[i];
        const long start = atol(c[1].c_str());
        if (c[0] == lastContig) {
            EXPECT_GE(start, lastStart) << rows[i];
        }
        lastContig = c[0];
        lastStart = start;
        const int total = atoi(c[3].c_str()), diploid = atoi(c[4].c_str()), poor = atoi(c[5].c_str());
        EXPECT_GT(total, 0) << rows[i];
        EXPECT_LE(diploid + poor, total) << rows[i];
        EXPECT_NEAR(atof(c[6].c_str()), (double)diploid / total, 1e-6) << rows[i];
        EXPECT_NEAR(atof(c[7].c_str()), (double)poor / total, 1e-6) << rows[i];
        EXPECT_GE(atof(c[8].c_str()), 0.0) << rows[i];
        EXPECT_GE(atoi(c[9].c_str()), 1) << rows[i];
    }
    // Two shards merged give the records of the whole run.
    ASSERT_EQ(run({"-t", "4", "--shard", "chr1:1-150000"}, pairArgs({d + "s1.vcf.gz"})).status, 0);
    ASSERT_EQ(run({"-t", "4", "--shard", "chr1:150001-,chr2,chr3"}, pairArgs({d + "s2.vcf.gz"})).status, 0);
    const testutil::SpawnResult mv =
        testutil::runDriver({"--algo", "DEdozirereva", "--merge", d + "m.vcf.gz", d + "s1.vcf.gz", d + "s2.vcf.gz"});
    ASSERT_EQ(mv.status, 0) << mv.err;
    EXPECT_EQ(testutil::firstDifference(one, body(d + "m.vcf.gz")), "");
}

TEST(DedozirerevaRun, TumorOnlyWritesOneColumnWithoutNormalValues)
{
    NEED_DATA();
    const std::string out = data().file("only.vcf.gz");
    std::vector<std::string> a = {"driver",
                                  "-t",
                                  "4",
                                  "--interval",
                                  "chr1:1-100000",
                                  "-r",
                                  data().file("ref.fa"),
                                  "-i",
                                  data().file("tumor.bam"),
                                  "--algo",
                                  "DEdozirereva",
                                  "--tumor_sample",
                                  "TUMOR",
                                  out};
    const testutil::SpawnResult r = testutil::spawnProgram(RAVELITH_DRIVER, a);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(testutil::capture("bcftools view -h " + out).find("\tFORMAT\tTUMOR\n"), std::string::npos);
    const std::vector<std::string> ls =
        testutil::lines(testutil::capture("bcftools query -f '%NLOD\t%FILTER\t[%GT]\n' " + out));
    ASSERT_GT(ls.size(), 20u);
    for (const std::string& l : ls) {
        const std::vector<std::string> f = testutil::split(l, '\t');
        ASSERT_EQ(f.size(), 3u) << l;
        EXPECT_EQ(f[0], ".") << l;
        EXPECT_EQ(f[1].find("germline_risk"), std::string::npos) << l;
        EXPECT_EQ(f[2], "0/1") << l;
    }
}

TEST(DedozirerevaRun, HaplotypeBamKeepsMappingQualitiesInRange)
{
    NEED_DATA();
    const std::string d = data().dir.path + "/";
    const testutil::SpawnResult r =
        run({"-t", "4", "--interval", "chr1:1-150000"}, pairArgs({"--bam_output", d + "hap.bam", d + "hb.vcf.gz"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::run("samtools quickcheck " + d + "hap.bam"), 0);
    const std::string stats =
        testutil::capture("samtools view " + d +
                          "hap.bam | awk '{ if ($1 == \"HAPLOTYPE\") h++; else { r++; if ($5 > m) m = $5 } }"
                          " END { print h + 0, r + 0, m + 0 }'");
    const std::vector<std::string> f = testutil::split(testutil::lines(stats).at(0), ' ');
    ASSERT_EQ(f.size(), 3u) << stats;
    EXPECT_GT(atoi(f[0].c_str()), 40) << stats;
    EXPECT_GT(atoi(f[1].c_str()), 1000) << stats;
    EXPECT_LE(atoi(f[2].c_str()), 254) << stats;
    EXPECT_EQ(testutil::run("samtools index " + d + "hap.bam " + d + "hap2.bai"), 0);
}

TEST(DedozirerevaRun, OptionSampleAndReferenceErrors)
{
    NEED_DATA();
    const std::string d = data().dir.path + "/";
    const std::string out = d + "err.vcf.gz";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"--normal_sample", "NORMAL"}, "tumor sample SM tag \"\" is not present in the bam file"},
        {{"--tumor_sample", "TUMOR"}, "the input bam file has SM tags that are not being used"},
        {pairArgs({"--min_tumor_lod", "high"}), "min_tumor_lod"},
        {pairArgs({"--max_normal_alt_cnt", "two"}), "max_normal_alt_cnt"},
        {pairArgs({"--min_pir_median", "1x"}), "min_pir_median"},
        {pairArgs({"--filter_strand_bias", "yes"}), "filter_strand_bias"},
        {pairArgs({"--min_base_qual", "256"}), "invalid min_base_qual value 256"},
        {pairArgs({"--pcr_indel_model", "wild"}), "invalid PCR indel model wild"},
        // The newer caller's options are not this one's.
        {pairArgs({"--germline_vcf", d + "germline.vcf.gz"}), "germline_vcf"},
        {pairArgs({"--max_mnp_distance", "2"}), "max_mnp_distance"},
        {pairArgs({"--area_info", d + "no/such/dir/area.txt"}), "failed to create area info file."},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& w : c.args) shown += w + " ";
        std::vector<std::string> a = c.args;
        a.push_back(out);
        const testutil::SpawnResult r = run({}, a);
        EXPECT_NE(r.status, 0) << shown << r.err;
        EXPECT_NE(r.status, 255) << shown << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
        EXPECT_FALSE(testutil::fileExists(out)) << shown;
    }
    // A reference cut short of what its index promises ends the run with an
    // input error.
    ASSERT_NO_FATAL_FAILURE(testutil::expectCutReferenceEndsTheRun(data(), "DEdozirereva"));
}

} // namespace

TEST(DedozirerevaSmall, ReadAndClipTraceListings)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    p.bam("tumor", "TUMOR", 30, 10);
    p.bam("normal", "NORMAL", 20, 0);
    // The listing that follows a heading: lines "R0", "R1", ... of 8 fields.
    // Reads end with their cigar, clips with their qualities; the bases of
    // a normal read (no alternate) are the reference's at its start.
    auto checkListing = [&](const std::vector<std::string>& err, size_t& at, bool reads) {
        int n = 0;
        for (; at < err.size() && err[at].rfind("R" + std::to_string(n) + "\t", 0) == 0; ++at, ++n) {
            const std::vector<std::string> f = testutil::split(err[at], '\t');
            ASSERT_EQ(f.size(), 8u) << err[at];
            EXPECT_EQ(f[1], f[2].rfind("NORMAL", 0) == 0 ? "N" : "T") << err[at];
            EXPECT_EQ(f[4], "60") << err[at];
            const std::string& bases = reads ? f[5] : f[6];
            const std::string& quals = reads ? f[6] : f[7];
            ASSERT_FALSE(bases.empty()) << err[at];
            EXPECT_EQ(quals, std::string(bases.size(), '?')) << err[at];
            if (reads) {
                EXPECT_EQ(f[7], "100M") << err[at];
                EXPECT_EQ(bases.size(), 100u) << err[at];
            }
            if (f[1] == "N") {
                EXPECT_EQ(bases, p.ref.substr((size_t)atoi(f[3].c_str()) - 1, bases.size())) << err[at];
            }
        }
        EXPECT_EQ(n, 50) << "listing of all 50 reads or clips";
    };
    struct Case {
        const char* algo;
        const char* dbgloc;
        const char* heading;  // then the reads; null: a clip listing without heading
        bool clipsAfterReads; // a clip listing right after the reads
        bool traced = true;   // false: no trace line at all
    };
    for (const Case& c : std::vector<Case>{
             {"DEdozirereva", "c1:301-301#0x2", "org reads", true},
             {"DEdozirereva", "c1:301-301#0x20", nullptr, false},
             {"TNfocus", "c1:301-301#0x2", "org reads", true},
             // No regions: a level alone traces nothing in DEdozirereva and
             // TNfocus, and everything in VIzozeruvere2.
             {"DEdozirereva", "#0x2", nullptr, false, false},
             {"DEdozirereva", "#0xe2", nullptr, false, false},
             {"TNfocus", "#0xe2", nullptr, false, false},
             {"VIzozeruvere2", "c1:301-301#0x2", "c org reads for active region", false},
             {"VIzozeruvere2", "c1:301-301#0x20", "c reads before trim", false},
             {"VIzozeruvere2", "#0x20", "c reads before trim", false},
         }) {
        SCOPED_TRACE(std::string(c.algo) + " dbgloc=" + c.dbgloc);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.push_back(std::string("dbgloc=") + c.dbgloc);
        std::vector<std::string> args;
        if (std::string(c.algo) == "TNfocus") args = {"--disable_detector", "sv"};
        const testutil::SpawnResult r = p.call(args, p.dir.file("traced.vcf.gz"), &env, c.algo);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> err = testutil::lines(r.err);
        if (!c.traced) {
            std::vector<std::string> traced;
            for (const std::string& l : err)
                for (const char* line : {"@c1:", "org reads", "R0\t", "lociCalcSingleRead", "At locus",
                                         "Locus c1:", "extened active region"})
                    if (l.rfind(line, 0) == 0) traced.push_back(l);
            EXPECT_TRUE(traced.empty()) << traced.size() << " trace lines, the first: " << traced[0];
            continue;
        }
        size_t at = 0;
        if (c.heading != nullptr) {
            while (at < err.size() && err[at] != c.heading) ++at;
            ASSERT_LT(at, err.size()) << r.err.substr(0, 2000);
            ++at;
            checkListing(err, at, true);
            if (c.clipsAfterReads) checkListing(err, at, false);
        } else {
            // The clips before the pair-HMM: the first listing after the
            // region line, without a heading of their own.
            while (at < err.size() && err[at].rfind("R0\t", 0) != 0) ++at;
            ASSERT_LT(at, err.size()) << r.err.substr(0, 2000);
            ASSERT_GT(at, 0u);
            checkListing(err, at, false);
        }
    }
}

TEST(DedozirerevaSmall, VIzozeruvere2PileupTraceOfEachRead)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    using R = SmallPair::ReadSpec;
    // The reference base at 300 is C; '?' is quality 30, '%' quality 4.
    struct Case {
        R read;
        const char* line; // after the read's name
    };
    const std::vector<Case> tumor = {
        {{230, 0, 'C', '?'}, "60 C 30 R"},
        {{240, 0, 'T', '?'}, "60 T 30 N"},
        {{250, 0, 'T', '%'}, "60 T 4 N"}, // a mismatch too weak to count is still not the reference
        {{260, 0, 'C', '%'}, "60 C 4 R"},
    };
    std::vector<R> reads;
    for (const Case& c : tumor) reads.push_back(c.read);
    p.bamOf("tumor", "TUMOR", reads);
    p.bamOf("normal", "NORMAL", {{270, 0, 'C', '?'}, {280, 0, 'G', '?'}});
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("dbgloc=c1:301-301#0x80");
    const testutil::SpawnResult r = p.call({}, p.dir.file("vizo.vcf.gz"), &env, "VIzozeruvere2");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {"S Tumor pileup :"};
    for (size_t k = 0; k < tumor.size(); ++k) want.push_back("TUMOR_r" + std::to_string(k) + " " + tumor[k].line);
    want.insert(want.end(), {"S Normal pileup :", "NORMAL_r0 60 C 30 R", "NORMAL_r1 60 G 30 N"});
    const std::vector<std::string> err = testutil::lines(r.err);
    size_t at = 0;
    while (at < err.size() && err[at] != want[0]) ++at;
    ASSERT_LE(at + want.size(), err.size()) << r.err.substr(0, 2000);
    EXPECT_EQ(std::vector<std::string>(err.begin() + (long)at, err.begin() + (long)(at + want.size())), want);
}

TEST(DedozirerevaSmall, TNfocusScoresSoftClipsUnlessTrimmed)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    // Forward first mates (their mates 200 bases on, not in the files) of
    // 10 soft-clipped bases and 90 aligned ones, 12 of 30 tumor reads with T
    // at 300; a normal without it.  Only paired reads keep soft clips in
    // their clips.
    auto write = [&](const std::string& name, const char* sample, int n, int alt) {
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:600\n@RG\tID:" << sample << "\tSM:" << sample << "\n";
        for (int k = 0; k < n; ++k) {
            const int start = 220 + k * 2;
            std::string seq = "GGGGGGGGGG" + p.ref.substr((size_t)start, 90);
            if (k < alt) seq[(size_t)(10 + 300 - start)] = 'T';
            sam << sample << "_r" << k << "\t97\tc1\t" << start + 1 << "\t60\t10S90M\t=\t" << start + 201 << "\t300\t"
                << seq << "\t" << std::string(100, '?') << "\tRG:Z:" << sample << "\n";
        }
        const std::string s = p.dir.write(name + ".sam", sam.str());
        ASSERT_EQ(testutil::run("samtools view -b -o " + p.dir.file(name + ".bam") + " " + s + " && samtools index " +
                                p.dir.file(name + ".bam")),
                  0);
    };
    write("tumor", "TUMOR", 30, 12);
    write("normal", "NORMAL", 30, 0);
    for (const bool trim : {false, true}) {
        SCOPED_TRACE(trim ? "--trim_soft_clip" : "soft clips kept");
        const std::string hap = p.dir.file(trim ? "trim.bam" : "keep.bam");
        std::vector<std::string> args = {"--disable_detector", "sv", "--bam_output", hap};
        if (trim) args.push_back("--trim_soft_clip");
        const testutil::SpawnResult r =
            p.call(args, p.dir.file(trim ? "trim.vcf.gz" : "keep.vcf.gz"), nullptr, "TNfocus");
        ASSERT_EQ(r.status, 0) << r.err;
        // The scored reads in the haplotype BAM (tag ZR) are cut to their
        // clips: the soft-clipped G run shows in those that reach it unless
        // it was trimmed.
        int scored = 0, withClip = 0;
        for (const std::string& l : testutil::lines(testutil::output("samtools view " + hap))) {
            const std::vector<std::string> f = testutil::split(l, '\t');
            if (f.size() < 11 || l.find("\tZR:Z:") == std::string::npos) continue;
            ++scored;
            withClip += f[9].find("GGGGGGGGGG") != std::string::npos;
        }
        EXPECT_EQ(scored, 60);
        if (trim) {
            EXPECT_EQ(withClip, 0);
        } else {
            EXPECT_GT(withClip, 0);
        }
    }
}

// The trace lines of region calling in DEdozirereva and TNfocus's caller
// (the same engines) on the hand-made pair: the clips the pair-HMM scores
// with their mapping quality, bases and qualities; the haplotypes and each
// realigned clip with its log10 likelihoods, the tumor's first; the
// haplotypes carrying each allele of the site; and the reads contamination
// downsampling drops.
TEST(DedozirerevaSmall, RegionCallingTraceLines)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    p.bam("tumor", "TUMOR", 30, 10);
    p.bam("normal", "NORMAL", 20, 0);
    auto sampleOf = [](const std::string& name) { return name.rfind("NORMAL_", 0) == 0 ? "N" : "T"; };
    auto isRow = [](const std::string& l) { return l.size() > 1 && l[0] == 'R' && isdigit((unsigned char)l[1]); };
    auto isFixed = [](const std::string& v) { // "%f": six decimals
        const size_t dot = v.find('.');
        return dot != std::string::npos && v.size() - dot - 1 == 6 && v.find_first_not_of("-0123456789.") == v.npos;
    };
    for (const char* algo : {"DEdozirereva", "TNfocus"}) {
        SCOPED_TRACE(algo);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.push_back("dbgloc=c1:301-301#0x110");
        std::vector<std::string> args = {"--tumor_contamination_frac", "0.1"};
        if (std::string(algo) == "TNfocus") args.insert(args.end(), {"--disable_detector", "sv"});
        const testutil::SpawnResult r = p.call(args, p.dir.file("traced.vcf.gz"), &env, algo);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> err = testutil::lines(r.err);
        auto find = [&](const std::string& line) {
            size_t at = 0;
            while (at < err.size() && err[at] != line) ++at;
            return at;
        };

        // The scored clips, cut to the region: mapping quality 60, bases
        // (a normal read's are the reference's) and qualities 30 ('?').
        size_t at = find("reads after filtering:");
        ASSERT_LT(at, err.size()) << r.err.substr(0, 2000);
        int scored = 0;
        for (++at; at < err.size() && isRow(err[at]); ++at, ++scored) {
            const std::vector<std::string> f = testutil::split(err[at], '\t');
            ASSERT_EQ(f.size(), 8u) << err[at];
            EXPECT_EQ(f[1], sampleOf(f[2])) << err[at];
            EXPECT_EQ(f[4], "60") << err[at];
            EXPECT_EQ(f[5].find_first_not_of("0123456789"), std::string::npos) << err[at];
            EXPECT_GE(f[6].size(), 30u) << err[at];
            if (f[1] == "N") {
                EXPECT_EQ(f[6], p.ref.substr((size_t)atoi(f[3].c_str()) - 1, f[6].size())) << err[at];
            }
            EXPECT_EQ(f[7], std::string(f[6].size(), '?')) << err[at];
        }
        EXPECT_EQ(scored, 50);

        // The haplotypes: the reference one holds the reference's bases.
        size_t haps = 0, refs = 0;
        for (; at < err.size() && (err[at].rfind("REF\t", 0) == 0 || err[at].rfind("HAP\t", 0) == 0); ++at, ++haps) {
            const std::vector<std::string> f = testutil::split(err[at], '\t');
            ASSERT_EQ(f.size(), 5u) << err[at];
            EXPECT_EQ(f[4].size(), (size_t)atoi(f[2].c_str())) << err[at];
            if (f[0] == "REF") {
                ++refs;
                EXPECT_EQ(f[3], f[2] + "M") << err[at];
                EXPECT_EQ(f[4], p.ref.substr((size_t)atoi(f[1].c_str()) - 1, f[4].size())) << err[at];
            }
        }
        EXPECT_GE(haps, 2u);
        EXPECT_EQ(refs, 1u);

        // Every realigned clip, tumor first: index and name, start, length,
        // cigar, sample; then one log10 likelihood per haplotype.
        int realigned = 0;
        bool normalSeen = false;
        for (; at + 1 < err.size() && isRow(err[at]); at += 2, ++realigned) {
            const std::vector<std::string> f = testutil::split(err[at], '\t');
            ASSERT_EQ(f.size(), 5u) << err[at];
            const std::string name = f[0].substr(f[0].find(' ') + 1);
            EXPECT_EQ(f[4], sampleOf(name)) << err[at];
            normalSeen |= f[4] == "N";
            EXPECT_FALSE(normalSeen && f[4] == "T") << err[at];
            EXPECT_EQ(f[3], f[2] + "M") << err[at];
            const std::vector<std::string> v = testutil::split(err[at + 1], '\t');
            ASSERT_EQ(v.size(), haps + 1) << err[at + 1];
            EXPECT_EQ(v[0], "");
            for (size_t k = 1; k < v.size(); ++k) EXPECT_TRUE(isFixed(v[k])) << err[at + 1];
        }
        EXPECT_EQ(realigned, 50);

        // The site: its alleles, then the haplotypes carrying each (all of
        // them, once).
        at = find("Events at loc 301");
        ASSERT_LT(at + 4, err.size()) << r.err.substr(0, 2000);
        EXPECT_EQ(err[at + 1], "[C*, T]");
        EXPECT_LT(find("numPass 1 call_alt_idx 0"), err.size()) << r.err.substr(0, 4000);
        std::vector<int> carriers;
        for (size_t k = at + 2; k < at + 4; ++k) {
            ASSERT_FALSE(err[k].empty());
            for (const std::string& w : testutil::split(err[k], ' ')) {
                ASSERT_EQ(w.find_first_not_of("0123456789"), std::string::npos) << err[k];
                carriers.push_back(atoi(w.c_str()));
            }
        }
        std::sort(carriers.begin(), carriers.end());
        ASSERT_EQ(carriers.size(), haps);
        for (size_t k = 0; k < haps; ++k) EXPECT_EQ(carriers[k], (int)k);

        // A tenth of the 30 informative tumor reads is taken from the
        // reference (20 against 10): three reference reads are dropped.
        at = find("totalValidRead 30 numReadsToRemove 3");
        ASSERT_LT(at, err.size()) << r.err.substr(0, 4000);
        at = find("read filtered by contamination downsample");
        ASSERT_LT(at, err.size()) << r.err.substr(0, 4000);
        int dropped = 0;
        for (++at; at < err.size() && isRow(err[at]); ++at, ++dropped) {
            const std::vector<std::string> f = testutil::split(err[at], '\t');
            ASSERT_EQ(f.size(), 5u) << err[at];
            EXPECT_EQ(f[0].substr(f[0].find(' ') + 1, 7), "TUMOR_r") << err[at];
            EXPECT_EQ(f[3], f[2] + "M") << err[at];
            EXPECT_EQ(f[4], "T") << err[at];
            const std::string name = f[0].substr(f[0].find(' ') + 1);
            EXPECT_GE(atoi(name.c_str() + 7), 10) << "an alternate read dropped: " << err[at];
        }
        EXPECT_EQ(dropped, 3);
    }
}

// A triallelic site in TNfocus: T and G in a third of the tumor reads each.
// The normal's three reads that end one base before the site reach its
// window but not its records, so the annotation of the first record blanks
// them; the second record's high-confidence count then takes them as
// reference reads at the 0.2 margin, and its normal AFDP is three more.
// The site's trace gives both alts passing, the last one index 1.
TEST(DedozirerevaSmall, TNfocusSecondAltOfATriallelicSite)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    auto line = [&](const char* sample, int k, int start, const std::string& seq) {
        std::ostringstream l;
        l << sample << "_r" << k << "\t0\tc1\t" << start + 1 << "\t60\t100M\t*\t0\t0\t" << seq << "\t"
          << std::string(100, '?') << "\tRG:Z:" << sample;
        return std::make_pair(start, l.str());
    };
    std::vector<std::pair<int, std::string>> tumor, normal;
    for (int k = 0; k < 36; ++k) {
        const int start = 220 + (k * 7) % 60;
        std::string seq = p.ref.substr((size_t)start, 100);
        if (k % 3 != 2) seq[(size_t)(300 - start)] = k % 3 == 0 ? 'T' : 'G';
        tumor.push_back(line("TUMOR", k, start, seq));
    }
    for (int k = 0; k < 20; ++k) {
        const int start = 220 + (k * 7) % 60;
        normal.push_back(line("NORMAL", k, start, p.ref.substr((size_t)start, 100)));
    }
    for (int k = 20; k < 23; ++k) normal.push_back(line("NORMAL", k, 200, p.ref.substr(200, 100)));
    ASSERT_NO_FATAL_FAILURE(p.writeBam("tumor", "TUMOR", tumor));
    ASSERT_NO_FATAL_FAILURE(p.writeBam("normal", "NORMAL", normal));
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("dbgloc=c1:301-301#0x100");
    const std::string out = p.dir.file("triallelic.vcf.gz");
    const testutil::SpawnResult r = p.call({"--disable_detector", "sv"}, out, &env, "TNfocus");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> err = testutil::lines(r.err);
    EXPECT_NE(std::find(err.begin(), err.end(), "numPass 2 call_alt_idx 1"), err.end()) << r.err.substr(0, 4000);
    const std::vector<std::string> records =
        testutil::lines(testutil::output("bcftools query -s NORMAL -f '%POS %ALT %FILTER [%AFDP]\\n' " + out));
    ASSERT_EQ(records.size(), 2u) << testutil::output("bcftools view -H " + out);
    std::vector<int> afdp;
    for (const std::string& rec : records) {
        const std::vector<std::string> f = testutil::split(rec, ' ');
        ASSERT_EQ(f.size(), 4u) << rec;
        EXPECT_EQ(f[0], "301") << rec;
        EXPECT_NE(f[2].find("triallelic_site"), std::string::npos) << rec;
        afdp.push_back(atoi(f[3].c_str()));
    }
    EXPECT_GT(afdp[0], 0);
    EXPECT_EQ(afdp[1], afdp[0] + 3);
}

// The trace of the site's annotation in DEdozirereva: every clip over the
// site with its likelihood per allele, the tumor's first; the normal clips
// that carry the alternate allele; and the normal counts with the fraction.
TEST(DedozirerevaSmall, SiteAnnotationTraceLines)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    p.bam("tumor", "TUMOR", 30, 10);
    p.bam("normal", "NORMAL", 20, 1);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("dbgloc=c1:301-301#0x100");
    const testutil::SpawnResult r = p.call({}, p.dir.file("annotated.vcf.gz"), &env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> err = testutil::lines(r.err);
    size_t at = 0;
    while (at < err.size() && err[at] != "annotation read likelihoods per allele") ++at;
    ASSERT_LT(at, err.size()) << r.err.substr(0, 4000);

    // "ANN R%d name\tstart\tlength\tcigar\tT|N", then "\t%f" per allele.
    auto values = [](const std::string& line) {
        std::vector<double> v;
        const std::vector<std::string> f = testutil::split(line, '\t');
        EXPECT_EQ(f.size(), 3u) << line;
        EXPECT_EQ(f[0], "") << line;
        for (size_t k = 1; k < f.size(); ++k) {
            EXPECT_EQ(f[k].size() - f[k].find('.') - 1, 6u) << line;
            v.push_back(atof(f[k].c_str()));
        }
        return v;
    };
    int tumor = 0, normal = 0;
    for (++at; at + 1 < err.size() && err[at].rfind("ANN R", 0) == 0; at += 2) {
        const std::vector<std::string> f = testutil::split(err[at].substr(4), '\t');
        ASSERT_EQ(f.size(), 5u) << err[at];
        const std::string name = f[0].substr(f[0].find(' ') + 1);
        const long start = atol(f[1].c_str());
        EXPECT_EQ(name.substr(0, 6) == "NORMAL" ? "N" : "T", f[4]) << err[at];
        // The clip as cut to the region: its length and cigar agree.
        EXPECT_EQ(f[3], f[2] + "M") << err[at];
        EXPECT_TRUE(start >= 221 && start <= 301 && atol(f[2].c_str()) <= 100) << err[at];
        (f[4] == "T" ? tumor : normal) += 1;
        EXPECT_FALSE(f[4] == "T" && normal > 0) << "tumor clips come first: " << err[at];
        values(err[at + 1]);
    }
    EXPECT_EQ(tumor, 30);
    EXPECT_EQ(normal, 20);

    // The one normal read with the alternate base, then the counts.
    ASSERT_LT(at + 2, err.size());
    ASSERT_EQ(err[at].rfind("normalAlt R", 0), 0u) << err[at];
    EXPECT_NE(err[at].find(" NORMAL_r0\t"), std::string::npos) << err[at];
    EXPECT_EQ(err[at].substr(err[at].size() - 2), "\tN") << err[at];
    const std::vector<double> v = values(err[at + 1]);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_GT(v[1], v[0]) << err[at + 1];
    EXPECT_EQ(err[at + 2], "normalRefCnt=19 normalAltCnt=1 normalF=0.050000");
}

// Level bit 1 lists every region VIzozeruvere2 calls, contig, start, end
// and size, whatever the traced regions.
TEST(DedozirerevaSmall, VIzozeruvere2ListsEveryRegionItCalls)
{
    if (!haveSamtools()) GTEST_SKIP() << "samtools or bcftools missing";
    SmallPair p;
    p.bam("tumor", "TUMOR", 30, 10);
    p.bam("normal", "NORMAL", 20, 0);
    for (const auto& [dbgloc, listed] :
         std::vector<std::pair<const char*, bool>>{{"#1", true}, {"c1:1-10#1", true}, {"c1:301-301#2", false}}) {
        SCOPED_TRACE(dbgloc);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.push_back(std::string("dbgloc=") + dbgloc);
        const testutil::SpawnResult r = p.call({}, p.dir.file("listed.vcf.gz"), &env, "VIzozeruvere2");
        ASSERT_EQ(r.status, 0) << r.err;
        int regions = 0;
        for (const std::string& l : testutil::lines(r.err)) {
            const std::vector<std::string> f = testutil::split(l, '\t');
            if (f.size() != 5 || f[3].rfind("size=", 0) != 0) continue;
            ++regions;
            const int s = atoi(f[1].c_str()), e = atoi(f[2].c_str());
            EXPECT_EQ(f[0], "c1") << l;
            EXPECT_LE(s, 300) << l;
            EXPECT_GT(e, 300) << l;
            EXPECT_EQ(f[3], "size=" + std::to_string(e - s)) << l;
            EXPECT_EQ(f[4], "1.00000") << l;
        }
        EXPECT_EQ(regions, listed ? 1 : 0) << r.err.substr(0, 2000);
    }
}
