// VIzozeruvere2 on a tumor/normal pair simulated at test time
// (bench/simulate_somatic.sh, shared with the pileup caller's tests): the
// traced active regions hold the somatic variants with their haplotypes
// among the assembled ones; the trace of one region shows its clips,
// haplotypes, realigned reads and site likelihoods as the inputs hold them;
// outputs are the same at 1 and 8 threads, with other pieces and from
// merged shards; a reference cut short ends the run; option, sample and
// merge errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/somatic_pair.h"
#include "support/test_util.h"
#include "support/vcf_fixture.h"

namespace {

const std::string kSource = RAVELITH_SOURCE_DIR;

testutil::SomaticPair& data()
{
    static testutil::SomaticPair d("vizozeruvere2_run", getenv("VIZOZERUVERE2_RUN_KEEP") != nullptr);
    return d;
}

#define NEED_DATA() NEED_SOMATIC_PAIR(data())

// The driver on the pair: driver options, then the algo's.
testutil::SpawnResult run(const std::vector<std::string>& pre, const std::vector<std::string>& algo,
                          const std::vector<std::string>* env = nullptr, bool normal = true)
{
    std::vector<std::string> a = {"driver", "-r", data().file("ref.fa"), "-i", data().file("tumor.bam")};
    if (normal) a.insert(a.end(), {"-i", data().file("normal.bam")});
    a.insert(a.end(), pre.begin(), pre.end());
    a.insert(a.end(), {"--algo", "VIzozeruvere2"});
    a.insert(a.end(), algo.begin(), algo.end());
    return testutil::spawnProgram(RAVELITH_DRIVER, a, env);
}

std::vector<std::string> pairArgs(const std::string& out)
{
    return {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", out};
}

std::map<std::string, double> fields(const std::string& line)
{
    std::map<std::string, double> m;
    std::stringstream ss(line);
    std::string k, v;
    while (ss >> k >> v) m[k] = atof(v.c_str());
    return m;
}

std::string body(const std::string& vcf) { return testutil::capture("bcftools view -H " + vcf); }

TEST(Vizozeruvere2Run, ActiveRegionsHoldTheSomaticHaplotypes)
{
    NEED_DATA();
    // Every region traced with its assembled haplotypes (level bit 4); the
    // trace goes straight to a file (it holds every read clip).
    const std::string d = data().dir.path + "/";
    const std::string trace = d + "trace.txt";
    const int status = testutil::run("dbgloc='*#4' " + std::string(RAVELITH_DRIVER) + " -t 2 -r " + d + "ref.fa -i " +
                                     d + "tumor.bam -i " + d + "normal.bam --algo VIzozeruvere2 --tumor_sample TUMOR" +
                                     " --normal_sample NORMAL " + d + "traced.vcf.gz 2> " + trace);
    ASSERT_EQ(status, 0) << testutil::capture("tail -5 " + trace);
    const std::string out =
        testutil::output("python3 " + kSource + "/variant/test/algo/somatic/somatic_trace_check.py " + trace + " " + d +
                         "somatic.vcf.gz " + d + "ref.fa " + d + "tumor.bam");
    const std::vector<std::string> ls = testutil::lines(out);
    ASSERT_FALSE(ls.empty()) << out;
    std::map<std::string, double> m = fields(ls[0]);
    EXPECT_GT(m["variants"], 200) << out;
    // Variants that fewer than 3 tumor reads show (a share of those at
    // allele fraction 0.05) cannot make a position active; every other one
    // lies in an active region with its haplotype assembled.
    EXPECT_GT(m["seen"], 0.8 * m["variants"]) << out;
    EXPECT_GE(m["seen_in_region"], 0.99) << out;
    EXPECT_GE(m["seen_with_haplotype"], 0.99) << out;
    EXPECT_GE(m["with_haplotype"], 0.85) << out;
    testutil::run("rm -f " + trace);
}

// The trace of one region, cut at the lines that open its sections.
struct RegionTrace {
    struct Clip {
        char sample;
        std::string name, bases, quals;
        long start;
        int mapq, flag;
    };
    struct Hap {
        bool ref;
        long start;
        size_t len;
        std::string cigar, bases;
    };
    struct Scored { // a clip with its likelihoods
        int number;
        std::string name, cigar;
        long start;
        char sample;
        std::vector<double> values;
    };
    std::vector<Clip> before, after;
    std::vector<Hap> haps;
    std::string scoredLine;              // "+contig:s-e RnxHm"
    std::vector<Scored> realigned, site; // the 0x10 dump and the site's
    long totalTumor = -1, totalNormal = -1, siteTumor = -1, siteNormal = -1;
    std::string siteAlleles;
    std::vector<std::vector<int>> carriers;
    double tumorLod = NAN;
};

// Reads the trace of the region that calls 1-based position pos.
RegionTrace parseTrace(const std::string& text, long pos)
{
    RegionTrace t;
    enum { NONE, BEFORE, AFTER, REALIGNED, CARRIERS, SITE } in = NONE;
    const std::string events = "Events at loc " + std::to_string(pos);
    bool ours = false; // inside the site at pos
    std::vector<std::string> ls = testutil::lines(text);
    for (size_t i = 0; i < ls.size(); ++i) {
        const std::string& l = ls[i];
        const std::vector<std::string> f = testutil::split(l, '\t');
        if (l == "c reads before phmm") {
            in = BEFORE;
        } else if (l == "c reads after filtering:") {
            in = AFTER;
        } else if (l.rfind("+", 0) == 0 && in == AFTER) {
            t.scoredLine = l;
            in = REALIGNED;
        } else if (l.rfind("Total tumor reads: ", 0) == 0) {
            sscanf(l.c_str(), "Total tumor reads: %ld, normal reads: %ld", &t.totalTumor, &t.totalNormal);
            in = NONE;
        } else if (l.rfind("Events at loc ", 0) == 0) {
            ours = l == events;
            if (ours && i + 1 < ls.size()) t.siteAlleles = ls[++i];
            in = ours ? CARRIERS : NONE;
        } else if (l == "org read likelihoods per allele") {
            in = ours ? SITE : NONE;
        } else if (l.rfind("Tumor reads: ", 0) == 0) {
            if (ours) sscanf(l.c_str(), "Tumor reads: %ld, normal reads: %ld", &t.siteTumor, &t.siteNormal);
            in = NONE;
        } else if (ours && l.rfind("Calculated tumor LOD :\t", 0) == 0) {
            t.tumorLod = atof(l.c_str() + 23);
        } else if ((in == BEFORE || in == AFTER) && l[0] == 'R' && f.size() >= 7) {
            RegionTrace::Clip c{
                f[1][0],           f[2], f[6], f.size() > 7 ? f[7] : "", atol(f[3].c_str()), atoi(f[4].c_str()),
                atoi(f[5].c_str())};
            (in == BEFORE ? t.before : t.after).push_back(c);
        } else if (in == BEFORE && (f[0] == "REF" || f[0] == "HAP") && f.size() == 5) {
            t.haps.push_back({f[0] == "REF", atol(f[1].c_str()), (size_t)atol(f[2].c_str()), f[3], f[4]});
        } else if (in == CARRIERS) {
            std::vector<int> c;
            for (const std::string& w : testutil::split(l, ' ')) c.push_back(atoi(w.c_str()));
            t.carriers.push_back(c);
        } else if ((in == REALIGNED || in == SITE) && l[0] == 'R' && f.size() == 5 && i + 1 < ls.size()) {
            // "R%d name\tstart\tlength\tcigar\tT|N", then the values.
            RegionTrace::Scored s;
            s.number = atoi(f[0].c_str() + 1);
            s.name = f[0].substr(f[0].find(' ') + 1);
            s.start = atol(f[1].c_str());
            s.cigar = f[3];
            s.sample = f[4][0];
            for (const std::string& v : testutil::split(ls[++i], '\t'))
                if (!v.empty()) s.values.push_back(atof(v.c_str()));
            (in == REALIGNED ? t.realigned : t.site).push_back(s);
        }
    }
    return t;
}

// The base of a clip at 1-based position pos when its read is aligned
// without indels there ('?' otherwise).
char baseAt(const RegionTrace::Clip& c, long pos, const std::string& cigar)
{
    std::string core; // the cigar without its hard clips
    for (const char* p = cigar.c_str(); *p != 0;) {
        char* e;
        strtol(p, &e, 10);
        if (*e != 'H') core.append(p, (size_t)(e - p + 1));
        p = e + 1;
    }
    if (core != std::to_string(c.bases.size()) + "M") return '?';
    const long o = pos - c.start;
    return o >= 0 && o < (long)c.bases.size() ? c.bases[(size_t)o] : '?';
}

TEST(Vizozeruvere2Run, TraceDumpsShowTheRegionsClipsHaplotypesAndLikelihoods)
{
    NEED_DATA();
    const std::string d = data().dir.path + "/";
    // A somatic SNV of allele fraction 0.3 or more, away from the contig's
    // start.
    std::string contig, ref, alt;
    long pos = 0;
    for (const std::string& l : testutil::lines(
             testutil::output("bcftools query -i 'INFO/AF>=0.3 && strlen(REF)=1 && strlen(ALT)=1 && POS>2000' -f "
                              "'%CHROM %POS %REF %ALT\\n' " +
                              d + "somatic.vcf.gz | head -1"))) {
        std::stringstream ss(l);
        ss >> contig >> pos >> ref >> alt;
    }
    ASSERT_GT(pos, 0);
    const std::string window = contig + ":" + std::to_string(pos - 2000) + "-" + std::to_string(pos + 2000);
    const std::string trace = d + "region_trace.txt";
    const int status = testutil::run("dbgloc='" + contig + ":" + std::to_string(pos) + "-" + std::to_string(pos) +
                                     "#0x118' " + std::string(RAVELITH_DRIVER) + " -t 2 -r " + d + "ref.fa -i " + d +
                                     "tumor.bam -i " + d + "normal.bam --interval " + window +
                                     " --algo VIzozeruvere2 --tumor_sample TUMOR --normal_sample NORMAL " + d +
                                     "region.vcf.gz 2> " + trace);
    ASSERT_EQ(status, 0) << testutil::capture("tail -5 " + trace);
    const RegionTrace t = parseTrace(testutil::slurp(trace), pos);

    // The reads of the region as samtools has them, by name and flag.
    std::map<std::string, std::vector<std::string>> reads;
    for (const char* sample : {"tumor", "normal"})
        for (const std::string& l :
             testutil::lines(testutil::output("samtools view " + d + sample + ".bam " + window))) {
            const std::vector<std::string> f = testutil::split(l, '\t');
            reads[f[0] + "/" + f[1]] = {sample[0] == 't' ? "T" : "N", f[4], f[9]};
        }
    // Clips: every one at least 10 bases, a piece of its read's bases with a
    // quality per base, from the sample that holds the read.
    ASSERT_GT(t.before.size(), 40u);
    for (const RegionTrace::Clip& c : t.before) {
        const auto r = reads.find(c.name + "/" + std::to_string(c.flag));
        ASSERT_NE(r, reads.end()) << c.name;
        EXPECT_EQ(std::string(1, c.sample), r->second[0]) << c.name;
        EXPECT_EQ(c.mapq, atoi(r->second[1].c_str())) << c.name;
        EXPECT_GE(c.bases.size(), 10u) << c.name;
        EXPECT_NE(r->second[2].find(c.bases), std::string::npos) << c.name;
        EXPECT_EQ(c.quals.size(), c.bases.size()) << c.name;
    }
    // The clips the pair-HMM scores are those listed before it (all are long
    // enough here), and the count line says how many against how many
    // haplotypes.
    ASSERT_EQ(t.after.size(), t.before.size());
    for (size_t i = 0; i < t.after.size(); ++i) EXPECT_EQ(t.after[i].bases, t.before[i].bases);
    EXPECT_EQ(t.scoredLine.substr(t.scoredLine.find(' ')),
              " R" + std::to_string(t.after.size()) + "xH" + std::to_string(t.haps.size()));

    // Haplotypes: the reference one holds the reference's bases; one other
    // carries the SNV.
    ASSERT_GE(t.haps.size(), 2u);
    int refs = 0, altHap = -1;
    for (size_t k = 0; k < t.haps.size(); ++k) {
        const RegionTrace::Hap& h = t.haps[k];
        EXPECT_EQ(h.len, h.bases.size());
        if (h.ref) {
            ++refs;
            EXPECT_EQ(h.cigar, std::to_string(h.len) + "M");
            const std::string want =
                testutil::output("samtools faidx " + d + "ref.fa " + contig + ":" + std::to_string(h.start) + "-" +
                                 std::to_string(h.start + (long)h.len - 1) + " | grep -v '>' | tr -d '\\n'");
            EXPECT_EQ(h.bases, want);
        } else if (h.cigar == std::to_string(h.len) + "M" && pos >= h.start && pos < h.start + (long)h.len &&
                   h.bases.substr((size_t)(pos - h.start), 1) == alt) {
            altHap = (int)k;
        }
    }
    EXPECT_EQ(refs, 1);
    ASSERT_GE(altHap, 0) << "no haplotype with " << alt << " at " << pos;
    int refHap = 0;
    while (!t.haps[(size_t)refHap].ref) ++refHap;

    // Realigned clips: the tumor's first, one value per haplotype; a clip
    // that shows the SNV's base is likelier on the haplotype that carries
    // it, one that shows the reference's base on the reference.
    std::map<std::string, const RegionTrace::Clip*> byStart;
    for (const RegionTrace::Clip& c : t.before) byStart[c.name + "@" + std::to_string(c.start)] = &c;
    ASSERT_FALSE(t.realigned.empty());
    bool normalSeen = false;
    int checked = 0;
    long tumor = 0, normal = 0;
    for (const RegionTrace::Scored& s : t.realigned) {
        normalSeen |= s.sample == 'N';
        EXPECT_FALSE(normalSeen && s.sample == 'T') << "tumor clip " << s.name << " after a normal one";
        ++(s.sample == 'T' ? tumor : normal);
        ASSERT_EQ(s.values.size(), t.haps.size()) << s.name;
        for (double v : s.values) EXPECT_LE(v, 0.0) << s.name;
        const auto c = byStart.find(s.name + "@" + std::to_string(s.start));
        ASSERT_NE(c, byStart.end()) << s.name;
        const char b = baseAt(*c->second, pos, s.cigar);
        if (b == alt[0]) {
            EXPECT_GT(s.values[(size_t)altHap], s.values[(size_t)refHap]) << s.name;
            ++checked;
        } else if (b == ref[0]) {
            EXPECT_GT(s.values[(size_t)refHap], s.values[(size_t)altHap]) << s.name;
            ++checked;
        }
    }
    EXPECT_GT(checked, 20);
    EXPECT_EQ(t.totalTumor, tumor);
    EXPECT_EQ(t.totalNormal, normal);

    // The site: its alleles, which haplotype carries which, and per read
    // (fragment) the likelihood of each allele; the tumor LOD is the
    // record's (natural log).
    EXPECT_EQ(t.siteAlleles, "[" + ref + "*, " + alt + "]");
    ASSERT_EQ(t.carriers.size(), 2u);
    std::vector<int> all;
    for (const std::vector<int>& c : t.carriers) all.insert(all.end(), c.begin(), c.end());
    std::sort(all.begin(), all.end());
    for (size_t k = 0; k < all.size(); ++k) EXPECT_EQ(all[k], (int)k);
    EXPECT_EQ(all.size(), t.haps.size());
    EXPECT_NE(std::find(t.carriers[1].begin(), t.carriers[1].end(), altHap), t.carriers[1].end());
    ASSERT_FALSE(t.site.empty());
    long siteT = 0, siteN = 0;
    normalSeen = false;
    for (const RegionTrace::Scored& s : t.site) {
        normalSeen |= s.sample == 'N';
        EXPECT_FALSE(normalSeen && s.sample == 'T') << s.name;
        ++(s.sample == 'T' ? siteT : siteN);
        EXPECT_EQ(s.values.size(), 2u) << s.name;
    }
    EXPECT_EQ(t.siteTumor, siteT);
    EXPECT_EQ(t.siteNormal, siteN);
    const std::string tlod = testutil::output("bcftools query -r " + contig + ":" + std::to_string(pos) +
                                              " -f '%TLOD' " + d + "region.vcf.gz");
    ASSERT_FALSE(tlod.empty());
    EXPECT_NEAR(t.tumorLod, atof(tlod.c_str()) * 2.302585092994046, 0.01 * t.tumorLod);
    testutil::run("rm -f " + trace);
}

// A reference cut short of what its index promises: the run ends with an
// input error naming the contig instead of leaving the unreadable stretch
// out of an output reported as made.
TEST(Vizozeruvere2Run, UnreadableReferenceEndsTheRun)
{
    NEED_DATA();
    const std::string d = data().dir.path + "/";
    std::vector<std::string> a;
    ASSERT_NO_FATAL_FAILURE(testutil::expectCutReferenceEndsTheRun(data(), "VIzozeruvere2", &a));
    // The same cut reference serves a contig it holds whole.
    std::vector<std::string> b = a;
    b[10] = testutil::split(testutil::lines(testutil::slurp(d + "ref.fa.fai")).front(), '\t')[0] + ":1-20000";
    const testutil::SpawnResult ok = testutil::spawnProgram(RAVELITH_DRIVER, b);
    EXPECT_EQ(ok.status, 0) << ok.err;
}

TEST(Vizozeruvere2Run, ThreadsPiecesAndShardsGiveTheSameOutputs)
{
    NEED_DATA();
    const std::string d = data().dir.path + "/";
    testutil::SpawnResult r = run({"-t", "1"}, pairArgs(d + "t1.vcf.gz"));
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"-t", "8", "--traverse_param", "100000/1000"}, pairArgs(d + "t8.vcf.gz"));
    ASSERT_EQ(r.status, 0) << r.err;
    // The header: both samples, the normal first (its name sorts first).
    const std::string header = testutil::capture("bcftools view -h " + d + "t1.vcf.gz");
    EXPECT_NE(header.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tNORMAL\tTUMOR\n"), std::string::npos)
        << header;
    EXPECT_NE(header.find("##tumor_sample=TUMOR\n"), std::string::npos);
    EXPECT_NE(header.find("##normal_sample=NORMAL\n"), std::string::npos);
    for (const char* id : {"ID=TLOD,", "ID=NLOD,", "ID=ECNT,", "ID=AF,", "ID=PS,"})
        EXPECT_NE(header.find(id), std::string::npos) << id;
    const std::string one = body(d + "t1.vcf.gz");
    EXPECT_GT(testutil::lines(one).size(), 150u);
    EXPECT_EQ(testutil::firstDifference(one, body(d + "t8.vcf.gz")), "");
    // Nothing at the piece boundaries is written twice.
    const std::string kept =
        testutil::capture("bcftools norm -d exact " + d + "t8.vcf.gz 2>/dev/null | bcftools view -H");
    EXPECT_EQ(kept, body(d + "t8.vcf.gz"));
    // The callable positions do not depend on threads or pieces.
    const std::string stats = testutil::slurp(d + "t1.vcf.gz.stats");
    const std::vector<std::string> sl = testutil::lines(stats);
    ASSERT_EQ(sl.size(), 2u) << stats;
    EXPECT_EQ(sl[0], "statistic\tvalue");
    ASSERT_EQ(sl[1].rfind("callable\t", 0), 0u) << stats;
    // Nearly every base of the 0.6 Mb genome reaches 10 reads.
    EXPECT_GT(atol(sl[1].c_str() + 9), 500000) << stats;
    EXPECT_EQ(stats, testutil::slurp(d + "t8.vcf.gz.stats"));

    // Two shards merged: the merge run writes its statistics file without
    // a traversal (and without a writer of its own), the shards' callable
    // counts summed.
    ASSERT_EQ(run({"-t", "4", "--shard", "chr1:1-150000"}, pairArgs(d + "s1.vcf.gz")).status, 0);
    ASSERT_EQ(run({"-t", "4", "--shard", "chr1:150001-,chr2,chr3"}, pairArgs(d + "s2.vcf.gz")).status, 0);
    const testutil::SpawnResult mv =
        testutil::runDriver({"--algo", "VIzozeruvere2", "--merge", d + "m.vcf.gz", d + "s1.vcf.gz", d + "s2.vcf.gz"});
    ASSERT_EQ(mv.status, 0) << mv.err;
    EXPECT_EQ(testutil::firstDifference(body(d + "t1.vcf.gz"), body(d + "m.vcf.gz")), "");
    EXPECT_EQ(testutil::slurp(d + "m.vcf.gz.stats"), stats);
    const testutil::SpawnResult none = testutil::runDriver({"--algo", "VIzozeruvere2", "--merge", d + "n.vcf.gz"});
    EXPECT_EQ(none.status, 1) << none.err;
    EXPECT_NE(none.err.find("no partial files"), std::string::npos) << none.err;
}

// "key\tvalue" lines of the accuracy script into a map.
std::map<std::string, double> accuracy(const std::string& truth, const std::string& calls, const char* kind)
{
    std::map<std::string, double> m;
    const std::string d = data().dir.path + "/";
    const std::string out = testutil::output("python3 " + kSource + "/bench/somatic_accuracy.py " + truth + " " + d +
                                             "germline.vcf.gz " + calls + " " + kind);
    for (const std::string& l : testutil::lines(out)) {
        const std::vector<std::string> f = testutil::split(l, '\t');
        if (f.size() >= 2) m[f[0]] = atof(f[1].c_str());
    }
    return m;
}

TEST(Vizozeruvere2Run, CallsTheSomaticVariants)
{
    NEED_DATA();
    const std::string d = data().dir.path + "/";
    const testutil::SpawnResult r = run({"-t", "4"}, pairArgs(d + "calls.vcf.gz"));
    ASSERT_EQ(r.status, 0) << r.err;
    // The caller sets no FILTER (filtering is a later step): every record
    // counts as passing.  Both sides are normalised (indels left-aligned).
    ASSERT_EQ(testutil::run("bcftools view " + d +
                            "calls.vcf.gz | awk 'BEGIN{OFS=\"\\t\"} /^#/{print;next}{$7=\"PASS\";print}'"
                            " | bcftools norm -f " +
                            d + "ref.fa -Oz -o " + d + "calls.norm.vcf.gz 2>/dev/null"),
              0);
    ASSERT_EQ(testutil::run("bcftools norm -f " + d + "ref.fa " + d + "somatic.vcf.gz -Oz -o " + d +
                            "truth.norm.vcf.gz 2>/dev/null"),
              0);
    std::map<std::string, double> snv = accuracy(d + "truth.norm.vcf.gz", d + "calls.norm.vcf.gz", "snv");
    EXPECT_GE(snv["recall_af_ge_0.1"], 0.95);
    EXPECT_GE(snv["precision"], 0.95);
    EXPECT_EQ(snv["germline_called"], 0);
    std::map<std::string, double> indel = accuracy(d + "truth.norm.vcf.gz", d + "calls.norm.vcf.gz", "indel");
    EXPECT_GE(indel["recall_af_ge_0.2"], 0.85);
    EXPECT_GE(indel["precision"], 0.8);
    // The records: sorted, TLOD and NLOD over the thresholds, the tumor's
    // genotype and allele fraction, ECNT.
    const std::string q = testutil::capture("bcftools query -f '%POS\\t%TLOD\\t%NLOD\\t%ECNT\\t[%GT,]\\t[%AF,]\\n' " +
                                            d + "calls.vcf.gz");
    const std::vector<std::string> ls = testutil::lines(q);
    ASSERT_GT(ls.size(), 150u);
    for (const std::string& l : ls) {
        const std::vector<std::string> f = testutil::split(l, '\t');
        ASSERT_EQ(f.size(), 6u) << l;
        EXPECT_GE(atof(f[1].c_str()), 3.0) << l;
        EXPECT_GE(atof(f[2].c_str()), 2.2) << l;
        EXPECT_GE(atoi(f[3].c_str()), 1) << l;
        EXPECT_EQ(f[4].rfind("0/0,0/1", 0), 0u) << l; // NORMAL, TUMOR
    }
    // The annotators: per-sample depths by allele, and no value that is no
    // number.
    const std::string ad = testutil::capture("bcftools query -f '[%AD;%DP;%F1R2;%SB ]%INFO/DP %INFO/MBQ\\n' " + d +
                                             "calls.vcf.gz | head -50");
    EXPECT_EQ(ad.find('.'), std::string::npos) << ad;
    EXPECT_EQ(testutil::capture("bcftools view -H " + d + "calls.vcf.gz | grep -c nan || true"), "0\n");
    EXPECT_EQ(testutil::run("bcftools view " + d + "calls.vcf.gz | bcftools sort -o /dev/null 2>/dev/null"), 0);
}

// A panel of normals keeps its sites inactive unless --call_pon_sites, which
// calls them with INFO PON; the germline resource vetoes a site of
// population AF above --max_germline_af in tumor-only mode only, and gives
// POPAF to the calls whose allele it holds, in whatever padding.
TEST(Vizozeruvere2Run, PanelGermlineVetoesAndPopulationFrequencies)
{
    NEED_DATA();
    const testutil::TempDir dir("rv_vizo_vetoes");
    // Strong somatic SNVs of the truth, one group per role.
    std::vector<std::vector<std::string>> sites;
    for (const std::string& l : testutil::lines(
             testutil::capture("bcftools query -i 'strlen(REF) == 1 && strlen(ALT) == 1 && INFO/AF >= 0.3' -f "
                               "'%CHROM\\t%POS\\t%REF\\t%ALT\\n' " +
                               data().file("somatic.vcf.gz"))))
        sites.push_back(testutil::split(l, '\t'));
    ASSERT_GE(sites.size(), 8u);
    std::string contigs;
    for (const std::string& l : testutil::lines(testutil::slurp(data().file("ref.fa.fai")))) {
        const std::vector<std::string> f = testutil::split(l, '\t');
        contigs += "##contig=<ID=" + f[0] + ",length=" + f[1] + ">\n";
    }
    const std::string head = "##fileformat=VCFv4.2\n" + contigs +
                             "##INFO=<ID=AF,Number=A,Type=Float,Description=\"af\">\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    auto rec = [](const std::vector<std::string>& s, const std::string& ref, const std::string& alt,
                  const std::string& info) {
        return s[0] + "\t" + s[1] + "\t.\t" + ref + "\t" + alt + "\t.\t.\t" + info + "\n";
    };
    const char* other[] = {"A", "C", "G", "T"};
    auto otherAlt = [&](const std::vector<std::string>& s) {
        for (const char* b : other)
            if (s[2] != b && s[3] != b) return std::string(b);
        return std::string("N");
    };
    // Sites 0, 1: in the panel (with a germline record of another ALT);
    // 2, 3: common germline alleles; 4: a rare one; 5: the same SNV written
    // with the next reference base.
    const std::string next = testutil::capture("samtools faidx " + data().file("ref.fa") + " " + sites[5][0] + ":" +
                                               std::to_string(std::stoi(sites[5][1]) + 1) + "-" +
                                               std::to_string(std::stoi(sites[5][1]) + 1) + " | tail -1");
    ASSERT_FALSE(next.empty());
    const std::string nb(1, next[0]);
    std::string pon = head, germ = head;
    for (int i : {0, 1}) pon += rec(sites[size_t(i)], sites[size_t(i)][2], sites[size_t(i)][3], ".");
    std::vector<std::string> germRows = {
        rec(sites[0], sites[0][2], otherAlt(sites[0]), "AF=0.3"),
        rec(sites[1], sites[1][2], otherAlt(sites[1]), "AF=0.3"),
        rec(sites[2], sites[2][2], sites[2][3], "AF=0.5"),
        rec(sites[3], sites[3][2], sites[3][3], "AF=0.5"),
        rec(sites[4], sites[4][2], sites[4][3], "AF=0.001"),
        rec(sites[5], sites[5][2] + nb, sites[5][3] + nb, "AF=0.02"),
    };
    for (const std::string& r : germRows) germ += r;
    testutil::bgzipVcf(dir, "pon.vcf", pon);
    testutil::bgzipVcf(dir, "germ.vcf", germ);
    auto calls = [&](const std::vector<std::string>& extra, bool paired, const std::string& out) {
        std::vector<std::string> a{"--tumor_sample", "TUMOR"};
        if (paired) a.insert(a.end(), {"--normal_sample", "NORMAL"});
        a.insert(a.end(), {"--pon", dir.file("pon.vcf.gz"), "--germline_vcf", dir.file("germ.vcf.gz")});
        a.insert(a.end(), extra.begin(), extra.end());
        a.push_back(dir.file(out));
        const testutil::SpawnResult r = run({"-t", "4"}, a, nullptr, paired);
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> m; // chrom:pos -> POPAF and PON
        for (const std::string& l : testutil::lines(
                 testutil::capture("bcftools query -f '%CHROM:%POS %INFO/POPAF %INFO/PON\\n' " + dir.file(out))))
            m[l.substr(0, l.find(' '))] = l.substr(l.find(' ') + 1);
        return m;
    };
    auto key = [&](int i) { return sites[size_t(i)][0] + ":" + sites[size_t(i)][1]; };
    struct Case {
        int site;
        const char* paired; // expected "POPAF PON" (PON "." when absent), or "-" for no call
        const char* ponSites;
        const char* tumorOnly;
    };
    const auto a = calls({}, true, "a.vcf.gz");
    const auto b = calls({"--call_pon_sites"}, true, "b.vcf.gz");
    const auto c = calls({}, false, "c.vcf.gz");
    for (const Case& k : std::vector<Case>{
             {0, "-", "6 1", "-"},
             {1, "-", "6 1", "-"},
             {2, "0.301 .", "0.301 .", "-"},
             {3, "0.301 .", "0.301 .", "-"},
             {4, "3 .", "3 .", "3 ."},
             {5, "1.7 .", "1.7 .", "-"}, // 0.02 is above 0.01: vetoed without a normal
             {6, "6 .", "6 .", "7.3 ."},
         }) {
        auto got = [&](const std::map<std::string, std::string>& m) {
            const auto it = m.find(key(k.site));
            return it == m.end() ? std::string("-") : it->second;
        };
        EXPECT_EQ(got(a), k.paired) << key(k.site);
        EXPECT_EQ(got(b), k.ponSites) << key(k.site);
        EXPECT_EQ(got(c), k.tumorOnly) << key(k.site);
    }
}

// --given alleles are called wherever the reads are, even without evidence
// (TLOD below the threshold), and only from records whose FILTER is "." or
// PASS unless --given_include_all 1.
TEST(Vizozeruvere2Run, GivenAllelesAreCalledWithoutEvidence)
{
    NEED_DATA();
    const testutil::TempDir dir("rv_vizo_given");
    std::string contigs;
    for (const std::string& l : testutil::lines(testutil::slurp(data().file("ref.fa.fai")))) {
        const std::vector<std::string> f = testutil::split(l, '\t');
        contigs += "##contig=<ID=" + f[0] + ",length=" + f[1] + ">\n";
    }
    auto base = [&](int pos) {
        const std::string b =
            testutil::capture("samtools faidx " + data().file("ref.fa") + " chr1:" + std::to_string(pos) + "-" +
                              std::to_string(pos) + " | tail -1");
        return b.substr(0, 1);
    };
    auto other = [](const std::string& b) { return std::string(b == "A" ? "C" : "A"); };
    const int at[] = {20001, 30001};
    std::string given = "##fileformat=VCFv4.2\n" + contigs +
                        "##FILTER=<ID=LowQual,Description=\"low\">\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    given += "chr1\t" + std::to_string(at[0]) + "\t.\t" + base(at[0]) + "\t" + other(base(at[0])) + "\t.\tPASS\t.\n";
    given += "chr1\t" + std::to_string(at[1]) + "\t.\t" + base(at[1]) + "\t" + other(base(at[1])) + "\t.\tLowQual\t.\n";
    testutil::bgzipVcf(dir, "given.vcf", given);
    auto called = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> a{"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
        a.insert(a.end(), extra.begin(), extra.end());
        a.push_back(dir.file("out.vcf.gz"));
        const testutil::SpawnResult r = run({"-t", "2", "--interval", "chr1:19001-21000,chr1:29001-31000"}, a);
        EXPECT_EQ(r.status, 0) << r.err;
        return testutil::capture("bcftools query -f '%POS:%REF:%ALT ' " + dir.file("out.vcf.gz"));
    };
    const std::string first = std::to_string(at[0]) + ":" + base(at[0]) + ":" + other(base(at[0])) + " ",
                      second = std::to_string(at[1]) + ":" + base(at[1]) + ":" + other(base(at[1])) + " ";
    const std::string plain = called({});
    EXPECT_EQ(plain.find(first), std::string::npos) << plain;
    const std::string withGiven = called({"--given", dir.file("given.vcf.gz")});
    EXPECT_NE(withGiven.find(first), std::string::npos) << withGiven;
    EXPECT_EQ(withGiven.find(second), std::string::npos) << withGiven;
    const std::string all = called({"--given", dir.file("given.vcf.gz"), "--given_include_all", "1"});
    EXPECT_NE(all.find(first), std::string::npos) << all;
    EXPECT_NE(all.find(second), std::string::npos) << all;
}

TEST(Vizozeruvere2Run, HaplotypeBamHoldsTheRegionsHaplotypesAndReads)
{
    NEED_DATA();
    const std::string d = data().dir.path + "/";
    const testutil::SpawnResult r =
        run({"-t", "4", "--interval", "chr1:1-150000"},
            {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--bam_output", d + "hap.bam", d + "hb.vcf.gz"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::run("samtools quickcheck " + d + "hap.bam"), 0);
    EXPECT_TRUE(testutil::fileExists(d + "hap.bam.bai"));
    // Haplotypes and reads, each tagged with its region; mapping qualities
    // from the haplotype likelihoods stay inside the field (capped, never
    // wrapped; the cap itself is the shared rule's table test).
    const std::string stats =
        testutil::capture("samtools view " + d +
                          "hap.bam | awk '{ z = 0; for (i = 12; i <= NF; ++i) if ($i ~ /^ZH:Z:A[0-9]+_[0-9]+_H/) z = 1;"
                          " if ($1 == \"HAPLOTYPE\") h += z; else { r += z; if ($5 > m) m = $5; if ($5 > 0) p++ } }"
                          " END { print h + 0, r + 0, m + 0, p + 0 }'");
    const std::vector<std::string> f = testutil::split(testutil::lines(stats).at(0), ' ');
    ASSERT_EQ(f.size(), 4u) << stats;
    EXPECT_GT(atoi(f[0].c_str()), 40) << stats;
    EXPECT_GT(atoi(f[1].c_str()), 1000) << stats;
    EXPECT_LE(atoi(f[2].c_str()), 254) << stats;
    EXPECT_GT(atoi(f[3].c_str()), 100) << stats;
    // Sorted: samtools finds nothing out of order when it re-indexes.
    EXPECT_EQ(testutil::run("samtools index " + d + "hap.bam " + d + "hap2.bai"), 0);
}

TEST(Vizozeruvere2Run, TumorOnlyWritesOneColumn)
{
    NEED_DATA();
    const std::string out = data().file("only.vcf.gz");
    const testutil::SpawnResult r =
        run({"-t", "4", "--interval", "chr1:1-100000"}, {"--tumor_sample", "TUMOR", out}, nullptr, false);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string header = testutil::capture("bcftools view -h " + out);
    EXPECT_NE(header.find("\tFORMAT\tTUMOR\n"), std::string::npos) << header;
    EXPECT_EQ(header.find("normal_sample"), std::string::npos);
}

// A germline resource AF that is no fraction names the file and the record
// rather than being read as 0 (or as the number its text starts with).
TEST(Vizozeruvere2Run, GermlineFrequenciesAreChecked)
{
    NEED_DATA();
    const testutil::TempDir tmp;
    const std::string out = tmp.file("out.vcf.gz");
    for (const char* af : {"abc", "0.1x", "nan", "1.5"}) {
        SCOPED_TRACE(af);
        const std::string g = tmp.file("germline.vcf.gz");
        ASSERT_EQ(testutil::run("(zcat " + data().file("germline.vcf.gz") +
                                " | grep '^##'; echo '##INFO=<ID=AF,Number=A,Type=Float,Description=\"AF\">'; zcat " +
                                data().file("germline.vcf.gz") +
                                " | grep -v '^##' | awk 'BEGIN{OFS=\"\\t\"} /^#/{print;next}{$8=\"AF=" + af +
                                "\";print}') | bgzip > " + g + " && tabix -f -p vcf " + g),
                  0);
        const testutil::SpawnResult r = run({"-t", "4", "--interval", "chr1:1-100000"},
                                            {"--tumor_sample", "TUMOR", "--germline_vcf", g, out}, nullptr, false);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("AF \"") + af + "\" of the record at chr1:1790 in germline VCF " + g),
                  std::string::npos)
            << r.err;
    }
}

TEST(Vizozeruvere2Run, OptionAndSampleErrors)
{
    NEED_DATA();
    const std::string out = data().file("err.vcf.gz");
    const std::string pon1 = data().file("pon1.vcf"), pon2 = data().file("pon2.vcf");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"--normal_sample", "NORMAL"}, "tumor sample SM tag \"\" is not present in the bam file"},
        {{"--tumor_sample", "TUMOR"}, "the input bam file has SM tags that are not being used"},
        {{"--tumor_sample", "TUMOR", "--normal_sample", "N2"}, "normal sample SM tag \"N2\" is not present"},
        {{"--detect_pon"}, "multiple tumor sample id"},
        {{"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--min_base_qual", "256"},
         "invalid min_base_qual value 256"},
        {{"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--min_base_qual", "abc"}, "invalid min_base_qual"},
        {{"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--phmm_chunk_size", "x"}, "phmm_chunk_size"},
        {{"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--min_tumor_lod", "high"}, "min_tumor_lod"},
        {{"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--kmer_sizes", "15a"}, "kmer size list 15a"},
        {{"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--pcr_indel_model", "wild"},
         "invalid PCR indel model wild"},
        {{"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--pon", pon1, "--pon", pon2},
         "only one panel of normals"},
        {{"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--merge", data().file("x.vcf.gz")},
         "--merge must not have input"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& w : c.args) shown += w + " ";
        std::vector<std::string> a = c.args;
        a.push_back(out);
        const testutil::SpawnResult r = run({}, a);
        EXPECT_EQ(r.status, 1) << shown << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
    }
}

} // namespace
