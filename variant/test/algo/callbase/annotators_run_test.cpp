// The annotators on callers' output for a simulated cohort of 12 diploid
// samples (art_illumina, bwa mem; a reference with a duplicated stretch so
// that some reads have mapping quality 0), checked against independent
// computations: DP and MQ0 against samtools mpileup under the same read
// filters, FS and SOR against Fisher's exact test and the odds ratio
// recomputed here from the gVCF's per-sample SB tables, InbreedingCoeff and
// ExcessHet against a Hardy-Weinberg computation from each record's PLs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/callbase/pileup_caller_algo.h"
#include "driver/driver.h"
#include "support/test_util.h"

namespace {

constexpr int kSamples = 12;

bool haveTools()
{
    for (const char* t : {"samtools", "bcftools", "bwa", "art_illumina", "python3", "bgzip"})
        if (!testutil::haveTool(t)) return false;
    return true;
}

// The reference (chr1, 60 kb, [10000, 12500) copied to [40000, 42500)) and
// two haplotypes per sample with SNPs every 150 to 250 bases, genotypes
// drawn from each site's allele frequency with some sites short of
// homozygotes.
const char* kSimulate = R"PY(
import random, sys
d = sys.argv[1]
random.seed(34)
L = 60000
ref = [random.choice('ACGT') for _ in range(L)]
ref[40000:42500] = ref[10000:12500]
# Tandem repeats: (CA)x8 with one unit deleted and (AGT)x5 with one unit
# inserted in some samples.
repeats = [(20000, 'CA', 8, -1), (50000, 'AGT', 5, 1)]
for start, unit, n, change in repeats:
    ref[start - 1] = 'T'
    ref[start:start + len(unit) * n] = list(unit * n)
    ref[start + len(unit) * n] = 'G'
with open(d + '/ref.fa', 'w') as f:
    f.write('>chr1\n')
    s = ''.join(ref)
    for i in range(0, L, 60):
        f.write(s[i:i + 60] + '\n')
sites = []
p = 300
while p < L - 300:
    sites.append(p)
    p += random.randint(150, 250)
sites = [p for p in sites if all(not (s - 60 < p < s + 60) for s, _, _, _ in repeats)]
haps = [[list(ref), list(ref)] for _ in range(12)]
for p in sites:
    alt = random.choice([b for b in 'ACGT' if b != ref[p]])
    af = random.uniform(0.1, 0.9)
    excess = random.random() < 0.3
    for s in range(12):
        a = random.random() < af
        b = (not a) if excess and random.random() < 0.6 else random.random() < af
        if a:
            haps[s][0][p] = alt
        if b:
            haps[s][1][p] = alt
for start, unit, n, change in repeats:
    for s in range(8):
        for h in ([0] if s < 6 else [0, 1]):
            if change < 0:
                for i in range(start, start + len(unit)):
                    haps[s][h][i] = ''
            else:
                haps[s][h][start - 1] += unit
for s in range(12):
    for h in range(2):
        with open('%s/s%d_h%d.fa' % (d, s, h), 'w') as f:
            f.write('>chr1\n' + ''.join(haps[s][h]) + '\n')
)PY";

struct Data {
    testutil::TempDir dir{"annotators_run"};
    std::string log;
    bool ok = false;

    Data()
    {
        dir.keep = getenv("ANNOTATORS_RUN_KEEP") != nullptr;
        if (!haveTools()) return;
        testutil::writeFile(dir.file("sim.py"), kSimulate);
        std::ostringstream sh;
        sh << "set -e; cd " << dir.path << "; python3 sim.py . ; samtools faidx ref.fa; bwa index ref.fa 2>/dev/null;"
           << " for s in $(seq 0 " << kSamples - 1 << "); do"
           << "  for h in 0 1; do art_illumina -q -ss HS25 -i s${s}_h${h}.fa -p -l 100 -f 7 -m 300 -s 30"
           << "   -rs $((s * 2 + h + 1)) -na -o s${s}_h${h}_ >/dev/null 2>&1; done;"
           << "  cat s${s}_h0_1.fq s${s}_h1_1.fq > r1.fq; cat s${s}_h0_2.fq s${s}_h1_2.fq > r2.fq;"
           << "  bwa mem -v 1 -t 2 -R \"@RG\\tID:rg$s\\tSM:S$s\\tPL:ILLUMINA\" ref.fa r1.fq r2.fq 2>/dev/null"
           << "   | samtools sort -o s$s.bam - 2>/dev/null;"
           << " done;"
           << " samtools merge -f cohort.bam s*.bam; samtools index cohort.bam; samtools index s0.bam;"
           << " rm -f *.fq s[1-9]*.bam";
        int status = -1;
        log = testutil::capture(sh.str() + " 2>&1", &status);
        ok = status == 0 && testutil::fileExists(dir.file("cohort.bam.bai"));
    }
};

struct Record {
    int pos = 0; // 1-based
    std::string ref, alt;
    std::map<std::string, std::string> info;
    std::vector<std::map<std::string, std::string>> samples;
};

std::vector<std::string> split(const std::string& s, char c)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string x;
    while (std::getline(ss, x, c)) out.push_back(x);
    if (!s.empty() && s.back() == c) out.emplace_back();
    return out;
}

std::vector<Record> records(const std::string& vcf)
{
    std::vector<Record> out;
    for (const std::string& l : testutil::lines(testutil::capture("bgzip -dc " + vcf))) {
        if (l.empty() || l[0] == '#') continue;
        const std::vector<std::string> f = split(l, '\t');
        if (f.size() < 10 || f[4] == "<NON_REF>") continue;
        Record r;
        r.pos = atoi(f[1].c_str());
        r.ref = f[3];
        r.alt = f[4];
        for (const std::string& kv : split(f[7], ';')) {
            const size_t eq = kv.find('=');
            r.info[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
        }
        const std::vector<std::string> keys = split(f[8], ':');
        for (size_t i = 9; i < f.size(); ++i) {
            const std::vector<std::string> v = split(f[i], ':');
            std::map<std::string, std::string> m;
            for (size_t k = 0; k < keys.size() && k < v.size(); ++k) m[keys[k]] = v[k];
            r.samples.push_back(m);
        }
        out.push_back(r);
    }
    return out;
}

// The driver in a child process, with the test caller registered.  (The
// child leaves by exit(), which runs no destructor of this test's locals,
// so the data directory stays.)
testutil::ChildRun runCaller(const Data& data, const std::string& algo, const std::vector<std::string>& opts,
                             const std::string& out, const std::string& bam = "cohort.bam")
{
    linkPileupCallerAlgo();
    std::vector<std::string> args = {"driver",           "-t",     "4", "-r", data.dir.file("ref.fa"), "-i",
                                     data.dir.file(bam), "--algo", algo};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back(out);
    return testutil::runInChild([&] {
        unsetenv("RAVELITH_TMPDIR");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return driverMain(int(args.size()), argv.data());
    });
}

// log of the hypergeometric probability of a 2x2 table.
double logTable(int a, int b, int c, int d)
{
    auto lf = [](int n) { return std::lgamma(n + 1.0); };
    return lf(a + b) + lf(c + d) + lf(a + c) + lf(b + d) - lf(a) - lf(b) - lf(c) - lf(d) - lf(a + b + c + d);
}

// Two-sided Fisher test: the tables with the same margins no more likely
// than the observed one.
double fisherTwoSided(int a, int b, int c, int d)
{
    const double p0 = logTable(a, b, c, d);
    const int r1 = a + b, c1 = a + c, n = a + b + c + d;
    double p = 0;
    for (int x = std::max(0, r1 + c1 - n); x <= std::min(r1, c1); ++x) {
        const double lp = logTable(x, r1 - x, c1 - x, n - r1 - c1 + x);
        if (lp <= p0 + 1e-9) p += std::exp(lp);
    }
    return std::min(1.0, p);
}

// Mid-p of the exact Hardy-Weinberg test for excess heterozygosity: the
// probability of each heterozygote count given the allele counts, from the
// closed form n! / (nAA! nAB! nBB!) 2^nAB nA! nB! / (2n)!.
double hweExcessHet(int hom1, int het, int hom2)
{
    const int n = hom1 + het + hom2, nA = 2 * hom1 + het, nB = 2 * hom2 + het;
    auto lf = [](int k) { return std::lgamma(k + 1.0); };
    double total = 0, p = 0;
    for (int h = nA % 2; h <= std::min(nA, nB); h += 2) {
        const int aa = (nA - h) / 2, bb = (nB - h) / 2;
        const double pr = std::exp(lf(n) - lf(aa) - lf(h) - lf(bb) + h * std::log(2.0) + lf(nA) + lf(nB) - lf(2 * n));
        total += pr;
        if (h == het)
            p += 0.5 * pr;
        else if (h > het)
            p += pr;
    }
    return p / total;
}

TEST(AnnotatorsRun, CohortAgainstIndependentComputations)
{
    if (!haveTools()) GTEST_SKIP() << "samtools, bcftools, bwa or art_illumina missing";
    const Data data;
    ASSERT_TRUE(data.ok) << data.log;
    const testutil::TempDir& d = data.dir;

    // --- DP and MQ0 of Radizoriv's SNP records against samtools mpileup
    // with the caller's read filters (no base-quality limit, anomalous
    // pairs and overlapping mates counted as they are).
    const std::string vcf = d.file("radizoriv.vcf.gz");
    auto r = runCaller(data, "Radizoriv",
                       {"--var_type", "both", "--annotation", "MQ0,ExcessHet,InbreedingCoeff,GC,RU,RPA,STR,MBQ"}, vcf);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Record> recs = records(vcf);
    ASSERT_GT(recs.size(), 150u) << r.err;
    std::map<int, std::pair<int, int>> pile; // pos -> depth, reads of MQ 0
    int status = -1;
    const std::string mp = testutil::capture("samtools mpileup -A -B -x -Q 0 -q 0 -d 100000 --output-MQ "
                                             "--ff UNMAP,SECONDARY,QCFAIL,DUP -f " +
                                                 d.file("ref.fa") + " " + d.file("cohort.bam") + " 2>/dev/null",
                                             &status);
    ASSERT_EQ(status, 0);
    for (const std::string& l : testutil::lines(mp)) {
        const std::vector<std::string> f = split(l, '\t');
        if (f.size() < 7) continue;
        const int z = (int)std::count(f[6].begin(), f[6].end(), '!'); // MQ 0 is '!'
        pile[atoi(f[1].c_str())] = {atoi(f[3].c_str()), z};
    }
    int checked = 0, withMq0 = 0;
    for (const Record& rec : recs) {
        if (rec.ref.size() != 1 || rec.alt.size() != 1) continue;
        ASSERT_EQ(pile.count(rec.pos), 1u) << rec.pos;
        EXPECT_EQ(atoi(rec.info.at("DP").c_str()), pile[rec.pos].first) << "DP at " << rec.pos;
        EXPECT_EQ(atoi(rec.info.at("MQ0").c_str()), pile[rec.pos].second) << "MQ0 at " << rec.pos;
        withMq0 += pile[rec.pos].second > 0;
        ++checked;
    }
    EXPECT_GT(checked, 150);
    EXPECT_GT(withMq0, 0) << "no site of the duplicated stretch was called";

    // --- RU, RPA and STR of the two repeat indels: the unit, and its
    // copies in the reference from the base after the record's first one.
    std::string genome;
    for (const std::string& l : testutil::lines(testutil::slurp(d.file("ref.fa"))))
        if (!l.empty() && l[0] != '>') genome += l;
    int repeatIndels = 0;
    for (const Record& rec : recs) {
        if (rec.ref.size() == rec.alt.size()) continue;
        const bool ca = rec.pos > 19900 && rec.pos<20100, agt = rec.pos> 49900 && rec.pos < 50100;
        if (!ca && !agt) continue;
        // Left-aligned, the unit may come out rotated (T(AGT)x5 is (TAG)x5 T).
        ASSERT_EQ(rec.info.count("RU"), 1u) << rec.pos;
        const std::string unit = rec.info.at("RU"), simulated = ca ? "CA" : "AGT";
        EXPECT_TRUE(unit.size() == simulated.size() && (unit + unit).find(simulated) != std::string::npos)
            << rec.pos << " " << unit;
        EXPECT_EQ(rec.info.count("STR"), 1u) << rec.pos;
        // Copies of the unit in the reference after the first base, in the
        // phase the reference tail leaves.
        const size_t tail = rec.ref.size() - 1;
        size_t i = (size_t)rec.pos; // 0-based index of the base after the first
        int copies = 0;
        while (genome.compare(i, unit.size(), unit, 0, unit.size()) == 0) i += unit.size(), ++copies;
        const std::vector<std::string> rpa = split(rec.info.at("RPA"), ',');
        ASSERT_EQ(rpa.size(), 2u) << rec.pos;
        EXPECT_EQ(atoi(rpa[0].c_str()), copies) << rec.pos;
        EXPECT_EQ(atoi(rpa[1].c_str()) - copies, ca ? -1 : 1) << rec.pos;
        EXPECT_EQ(tail % unit.size(), 0u);
        EXPECT_EQ(rec.samples[0].count("MBQ"), 1u) << "indels are scored: medians per sample";
        ++repeatIndels;
    }
    EXPECT_EQ(repeatIndels, 2);

    // --- InbreedingCoeff and ExcessHet from the records' own PLs.
    int hwChecked = 0;
    for (const Record& rec : recs) {
        if (rec.alt.find(',') != std::string::npos || rec.info.count("ExcessHet") == 0) continue;
        double refHom = 0, het = 0, homVar = 0;
        int nRef = 0, nHet = 0, nVar = 0, N = 0;
        for (const auto& s : rec.samples) {
            if (s.count("PL") == 0 || s.at("GT") == "./.") continue;
            const std::vector<std::string> pl = split(s.at("PL"), ',');
            ASSERT_EQ(pl.size(), 3u);
            double p[3], sum = 0;
            for (int g = 0; g < 3; ++g) sum += p[g] = std::pow(10.0, -atof(pl[(size_t)g].c_str()) / 10.0);
            for (double& x : p) x /= sum;
            refHom += p[0], het += p[1], homVar += p[2];
            nRef += (int)std::lround(p[0]), nHet += (int)std::lround(p[1]), nVar += (int)std::lround(p[2]);
            ++N;
        }
        ASSERT_GE(N, 1);
        const double excess = hweExcessHet(nRef, nHet, nVar);
        EXPECT_NEAR(atof(rec.info.at("ExcessHet").c_str()), -10 * std::log10(excess), 6e-5) << rec.pos;
        if (N >= 10) {
            const double q = (refHom + 0.5 * het) / (refHom + het + homVar);
            const double f = 1 - het / (2.0 * N * q * (1 - q));
            ASSERT_EQ(rec.info.count("InbreedingCoeff"), 1u) << rec.pos;
            EXPECT_NEAR(atof(rec.info.at("InbreedingCoeff").c_str()), f, 6e-5) << rec.pos;
        }
        ++hwChecked;
    }
    EXPECT_GT(hwChecked, 100);

    // --- FS and SOR of the test caller's scored reads against the SB
    // tables of the same caller in gVCF mode (one sample: gVCF takes one).
    const std::string plain = d.file("scored.vcf.gz"), gvcf = d.file("scored.g.vcf.gz");
    r = runCaller(data, "PileupCaller", {"--scored"}, plain, "s0.bam");
    ASSERT_EQ(r.status, 0) << r.err;
    r = runCaller(data, "PileupCaller", {"--scored", "--emit_mode", "gvcf"}, gvcf, "s0.bam");
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<int, Record> gv;
    for (const Record& g : records(gvcf)) gv[g.pos] = g;
    int fsChecked = 0, biased = 0;
    for (const Record& rec : records(plain)) {
        auto it = gv.find(rec.pos);
        if (it == gv.end() || rec.info.count("FS") == 0) continue;
        EXPECT_EQ(it->second.info.count("FS"), 0u);
        int t2[4] = {0, 0, 0, 0}, t1[4] = {0, 0, 0, 0};
        for (const auto& s : it->second.samples) {
            if (s.count("SB") == 0) continue;
            const std::vector<std::string> sb = split(s.at("SB"), ',');
            ASSERT_EQ(sb.size(), 4u);
            int c[4], tot = 0;
            for (int k = 0; k < 4; ++k) tot += c[k] = atoi(sb[(size_t)k].c_str());
            for (int k = 0; k < 4; ++k) {
                if (tot > 0) t1[k] += c[k];
                if (tot > 2) t2[k] += c[k];
            }
        }
        ASSERT_LE(t2[0] + t2[1] + t2[2] + t2[3], 400) << "table needs the scaling the check leaves out";
        const double fs = std::max(0.0, -10 * std::log10(fisherTwoSided(t2[0], t2[1], t2[2], t2[3])));
        EXPECT_NEAR(atof(rec.info.at("FS").c_str()), fs, 1.5e-3) << rec.pos;
        const double a = t1[0] + 1.0, b = t1[1] + 1.0, c = t1[2] + 1.0, e = t1[3] + 1.0;
        const double R = a * e / (b * c);
        const double sor =
            std::log((R + 1 / R) * (std::min(a, b) / std::max(a, b)) / (std::min(c, e) / std::max(c, e)));
        EXPECT_NEAR(atof(rec.info.at("SOR").c_str()), sor, 1.5e-3) << rec.pos;
        biased += fs > 3;
        ++fsChecked;
    }
    EXPECT_GT(fsChecked, 50);
    EXPECT_GT(biased, 0) << "every table balanced: the check would not see a wrong tail";
    // Files others read: bcftools accepts both outputs.
    EXPECT_EQ(testutil::run("bcftools view -H " + plain + " > /dev/null 2>&1"), 0);
    EXPECT_EQ(testutil::run("bcftools view -H " + vcf + " > /dev/null 2>&1"), 0);
}

} // namespace
