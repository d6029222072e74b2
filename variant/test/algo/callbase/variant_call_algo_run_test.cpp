// The caller base end to end through the test-only PileupCaller on reads
// simulated at test time (art_illumina, bwa) from the example reference
// with known SNPs: sample S1 carries heterozygous and homozygous SNPs,
// sample S2 none.  The VCF bodies agree at -t 1, at -t 8 and as two shards
// merged; bcftools reads the VCF and the gVCF; gVCF blocks tile every
// contig; the known SNPs are genotyped and tagged from dbSNP; split outputs
// and the set-up errors of the caller base.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/callbase/pileup_caller_algo.h"
#include "algo/callbase/test_annotators.h"
#include "driver/driver.h"
#include "support/test_util.h"

namespace {

// RAVELITH_SOURCE_DIR is a compile-time definition; ref.fa is read from here.
const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

// All six tools are needed: art_illumina and bwa make the data, samtools, bgzip and tabix index
// it, and bcftools checks the output.
bool haveTools()
{
    for (const char* t : {"bcftools", "tabix", "bgzip", "samtools", "bwa", "art_illumina"})
        if (!testutil::haveTool(t)) return false;
    return true;
}

// Registers the test algo and annotators in the parent, then runs driverMain in a child with
// "driver" as argv[0] and a null-terminated argv. Unsetting RAVELITH_TMPDIR affects only the
// child.
testutil::ChildRun runDriver(std::vector<std::string> args)
{
    linkPileupCallerAlgo();
    linkTestAnnotators();
    return testutil::runInChild([&] {
        unsetenv("RAVELITH_TMPDIR");
        args.insert(args.begin(), "driver");
        std::vector<char*> argv;
        // The char pointers point into args, which stays alive until driverMain returns.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return driverMain(int(args.size()), argv.data());
    });
}

struct Snp {
    std::string contig;
    int pos; // 1-based
    char ref, alt;
    bool hom;
};

struct Contig {
    std::string name, seq;
};

// Keeps the header name up to the first space or tab, so ">chrA desc" gives "chrA"; a header with
// no blank keeps the whole name. Sequence lines are appended to the last contig.
std::vector<Contig> readFasta(const std::string& path)
{
    std::vector<Contig> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '>')
            out.push_back({line.substr(1, line.find_first_of(" \t") - 1), ""});
        else
            out.back().seq += line;
    }
    return out;
}

void writeFasta(const std::string& path, const std::vector<Contig>& contigs)
{
    std::ofstream out(path);
    for (const Contig& c : contigs) {
        out << '>' << c.name << '\n';
        // Writes the sequence in lines of 60 bases.
        for (size_t i = 0; i < c.seq.size(); i += 60) out << c.seq.substr(i, 60) << '\n';
    }
}

// The simulated data, made once for the whole test binary.
struct Data {
    testutil::TempDir dir{"vc_run"};
    std::string ref, s1, s2, dbsnp;
    std::vector<Snp> snps;
    std::map<std::string, int> lengths;
    // Set only after the simulation, alignment and dbSNP steps have all succeeded; otherwise
    // NEED_DATA fails the test.
    bool ok = false;

    // The driver runs in forked children, whose exit must not remove the
    // directory: only the process that made it does.
    const pid_t owner = getpid();
    // Keeps the directory in any forked child, and in the owner when VC_RUN_KEEP is set.
    ~Data() { dir.keep = dir.keep || getpid() != owner; }

    Data()
    {
        dir.keep = getenv("VC_RUN_KEEP") != nullptr;
        // Without the tools the data stays empty and ok stays false; NEED_DATA skips before
        // looking at it.
        if (!haveTools()) return;
        std::vector<Contig> contigs = readFasta(kExample + "ref.fa");
        ref = dir.file("ref.fa");
        writeFasta(ref, contigs);
        std::vector<Contig> hapA = contigs, hapB = contigs;
        // Every SNP is a transition; reference bases outside A, C, G and T get no SNP.
        static const std::map<char, char> transition = {{'A', 'G'}, {'G', 'A'}, {'C', 'T'}, {'T', 'C'}};
        for (size_t c = 0; c < contigs.size(); ++c) {
            lengths[contigs[c].name] = (int)contigs[c].seq.size();
            // chrM gets no SNPs.
            if (contigs[c].name == "chrM") continue;
            int n = 0;
            // Candidate positions start at 1500 and stay at least 1500 from the contig end. The
            // step is 1500 plus 37 times (n mod 5), where n counts the SNPs placed so far: from
            // 1500 with one SNP placed, the next candidate is 3037. A skipped candidate does not
            // advance n.
            for (int p = 1500; p + 1500 < (int)contigs[c].seq.size(); p += 1500 + 37 * (n % 5)) {
                const char r = contigs[c].seq[(size_t)p - 1];
                if (!transition.count(r)) continue;
                const char a = transition.at(r);
                // SNPs 0, 3, 6 and so on are homozygous and go into both haplotypes; the rest go
                // only into hapA, which makes S1 heterozygous there.
                const bool hom = n++ % 3 == 0;
                hapA[c].seq[(size_t)p - 1] = a;
                if (hom) hapB[c].seq[(size_t)p - 1] = a;
                snps.push_back({contigs[c].name, p, r, a, hom});
            }
        }
        writeFasta(dir.file("hapA.fa"), hapA);
        writeFasta(dir.file("hapB.fa"), hapB);
        const std::string d = dir.path;
        // Paired 100-base reads at the given fold coverage, with fragments of mean 350 and sd 40,
        // and a fixed seed so that the data is the same on every run.
        auto sim = [&](const std::string& fa, const std::string& out, const char* fold, int seed) {
            return "art_illumina -q -ss HS25 -i " + fa + " -p -l 100 -f " + fold + " -m 350 -s 40 -rs " +
                   std::to_string(seed) + " -na -o " + out + "_ >/dev/null";
        };
        // The read group carries the sample name, which gives the S1 and S2 columns of the output.
        auto align = [&](const std::string& rg, const std::string& sm, const std::string& in, const std::string& out) {
            return "bwa mem -v 1 -t 2 -R '@RG\\tID:" + rg + "\\tSM:" + sm + "' " + ref + " " + in + "_1.fq " + in +
                   "_2.fq 2>/dev/null | samtools sort -o " + out + " - 2>/dev/null";
        };
        // S1 gets 9x from each haplotype, 18x in all once the FASTQ files are joined, and S2 gets
        // 12x from the unchanged reference. set -e stops the script at the first failing command.
        const std::string script =
            "set -e; cd " + d + "; samtools faidx ref.fa; bwa index ref.fa 2>/dev/null; " +
            sim(d + "/hapA.fa", d + "/a", "9", 11) + "; " + sim(d + "/hapB.fa", d + "/b", "9", 12) + "; " +
            sim(ref, d + "/c", "12", 13) + "; cat a_1.fq b_1.fq > s1_1.fq; cat a_2.fq b_2.fq > s1_2.fq; " +
            align("rg1", "S1", d + "/s1", "s1.bam") + "; " + align("rg2", "S2", d + "/c", "s2.bam") +
            "; samtools index s1.bam; samtools index s2.bam";
        // The script is escaped for a double-quoted bash -c argument; a non-zero status leaves ok
        // false.
        if (testutil::run("bash -c \"" + escape(script) + "\"") != 0) return;
        s1 = dir.file("s1.bam");
        s2 = dir.file("s2.bam");
        // dbSNP: every other known SNP, plus a deletion at a SNP's position
        // that must not match.
        std::string vcf = "##fileformat=VCFv4.2\n";
        for (const Contig& c : contigs)
            vcf += "##contig=<ID=" + c.name + ",length=" + std::to_string(c.seq.size()) + ">\n";
        vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        std::vector<std::pair<std::pair<std::string, int>, std::string>> rows;
        // SNPs with an even index go to dbSNP with the ID rs(1000 + i), so the test knows which
        // calls must be tagged.
        for (size_t i = 0; i < snps.size(); i += 2) {
            const Snp& s = snps[i];
            rows.push_back({{s.contig, s.pos},
                            s.contig + "\t" + std::to_string(s.pos) + "\trs" + std::to_string(1000 + i) + "\t" + s.ref +
                                "\t" + s.alt + "\t.\t.\t.\n"});
        }
        {
            // A two-base deletion starting at snps[1], whose odd index keeps the SNP itself out of
            // dbSNP; the SNP must not be tagged through the deletion. The contig index assumes
            // chrA comes first and the other SNP contig second.
            const Snp& s = snps[1];
            const std::string seq = contigs[s.contig == "chrA" ? 0 : 1].seq;
            rows.push_back({{s.contig, s.pos},
                            s.contig + "\t" + std::to_string(s.pos) + "\trsDel\t" + seq.substr((size_t)s.pos - 1, 2) +
                                "\t" + seq[(size_t)s.pos - 1] + "\t.\t.\t.\n"});
        }
        // Sorted by contig and position so that the VCF is in order for tabix.
        std::sort(rows.begin(), rows.end());
        for (const auto& row : rows) vcf += row.second;
        testutil::writeFile(dir.file("dbsnp.vcf"), vcf);
        dbsnp = dir.file("dbsnp.vcf.gz");
        // bgzip replaces dbsnp.vcf with dbsnp.vcf.gz, then tabix indexes it.
        if (testutil::run("bgzip -f " + dir.file("dbsnp.vcf") + " && tabix -p vcf " + dbsnp) != 0) return;
        ok = true;
    }

    static std::string escape(const std::string& s)
    {
        std::string o;
        for (char c : s) {
            // Puts a backslash before the four characters that bash still treats as special inside
            // double quotes.
            if (c == '"' || c == '\\' || c == '$' || c == '`') o += '\\';
            o += c;
        }
        return o;
    }
};

Data& data()
{
    // Built by the first test that asks for it and shared by all tests in the binary.
    static Data d;
    return d;
}

// Skips when a tool is missing; fails, rather than skips, when the tools exist but the simulation
// did not work.
#define NEED_DATA()                                                                                                    \
    do {                                                                                                               \
        if (!haveTools()) GTEST_SKIP() << "bcftools, tabix, samtools, bwa or art missing";                             \
        ASSERT_TRUE(data().ok) << "simulation failed";                                                                 \
    } while (0)

// The data lines (and "#FGQB" lines) of a VCF.
std::string body(const std::string& path)
{
    std::string all = testutil::capture("bgzip -dc " + path);
    std::string out;
    for (const std::string& l : testutil::lines(all))
        if (l.empty() || l[0] != '#' || l.rfind("#FGQB", 0) == 0) out += l + "\n";
    return out;
}

std::string header(const std::string& path)
{
    std::string out;
    for (const std::string& l : testutil::lines(testutil::capture("bgzip -dc " + path)))
        if (!l.empty() && l[0] == '#') out += l + "\n";
    return out;
}

// Builds the driver arguments: thread count, reference, traversal setting and one -i per input,
// then the PileupCaller algo, its options, and the output last.
std::vector<std::string> caller(const std::string& threads, const std::vector<std::string>& inputs,
                                const std::vector<std::string>& opts, const std::string& out)
{
    std::vector<std::string> a = {"-t", threads, "-r", data().ref, "--traverse_param", "10000/1000"};
    for (const std::string& i : inputs) {
        a.push_back("-i");
        a.push_back(i);
    }
    a.push_back("--algo");
    a.push_back("PileupCaller");
    a.insert(a.end(), opts.begin(), opts.end());
    a.push_back(out);
    return a;
}

std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string x;
    while (std::getline(ss, x, '\t')) f.push_back(x);
    return f;
}

TEST(VariantCallRun, BodiesAgreeAcrossThreadsAndShards)
{
    NEED_DATA();
    const Data& D = data();
    for (const std::string mode : {"variant", "gvcf"}) {
        SCOPED_TRACE(mode);
        const std::vector<std::string> inputs =
            mode == "gvcf" ? std::vector<std::string>{D.s1} : std::vector<std::string>{D.s1, D.s2};
        const std::vector<std::string> opts = {"--emit_mode", mode, "--emit_conf", "10", "-d", D.dbsnp};
        const std::string one = D.dir.file(mode + "_t1.vcf.gz"), eight = D.dir.file(mode + "_t8.vcf.gz");
        auto r = runDriver(caller("1", inputs, opts, one));
        ASSERT_EQ(r.status, 0) << r.err;
        r = runDriver(caller("8", inputs, opts, eight));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string b1 = body(one);
        // Requires more than 50 lines, so the comparisons are not between near-empty files.
        EXPECT_GT(std::count(b1.begin(), b1.end(), '\n'), 50);
        // The same data at one and at eight threads must give identical bodies.
        EXPECT_EQ(testutil::firstDifference(b1, body(eight)), "") << "bodies at -t 1 and -t 8 differ";

        // Two shards, cut inside a contig, merged by a run without traversal.
        std::vector<std::string> parts;
        // The first shard ends inside chrA at 61234 and the second picks up at 61235, so the merge
        // has to join a cut contig; the second shard passes several --shard options.
        const std::vector<std::string> shards[] = {{"chrA:1-61234"}, {"chrA:61235-120000", "chrB", "chrM"}};
        for (int i = 0; i < 2; ++i) {
            parts.push_back(D.dir.file(mode + "_part" + std::to_string(i) + ".vcf.gz"));
            std::vector<std::string> a = caller("4", inputs, opts, parts.back());
            for (const std::string& s : shards[i]) a.insert(a.begin(), {"--shard", s});
            r = runDriver(a);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        const std::string merged = D.dir.file(mode + "_merged.vcf.gz");
        // --passthru runs the algo without traversal, so the constructor takes its merge branch.
        r = runDriver({"--passthru", "--algo", "PileupCaller", "--merge", merged, parts[0], parts[1]});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testutil::firstDifference(b1, body(merged)), "") << "merged shards differ from the whole run";
        // The merge run must report the output file size on stderr.
        EXPECT_NE(r.err.find("output file size"), std::string::npos);

        // bcftools reads the output through its index.
        int status = -1;
        const std::string viewed = testutil::capture("bcftools view -H " + one + " 2>/dev/null", &status);
        EXPECT_EQ(status, 0);
        // bcftools must see as many records as body() keeps.
        EXPECT_EQ(testutil::lines(viewed).size(), testutil::lines(b1).size());
        // A region query through the index; only the exit status is checked.
        testutil::capture("bcftools view -H -r chrB " + one + " 2>&1", &status);
        EXPECT_EQ(status, 0);
    }
}

TEST(VariantCallRun, GvcfBlocksTileEveryContig)
{
    NEED_DATA();
    const Data& D = data();
    const std::string out = D.dir.file("tile.g.vcf.gz");
    auto r = runDriver(caller("8", {D.s1}, {"--emit_mode", "gvcf"}, out));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string h = header(out);
    const std::vector<std::string> hl = testutil::lines(h);
    std::string lastBand;
    for (const std::string& l : hl)
        if (l.rfind("##GVCFBlock", 0) == 0) lastBand = l;
    // The last GQ band runs from 99 up to INT_MAX, 2147483647.
    EXPECT_EQ(lastBand, "##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)");
    // The bands start as 0-1 followed by 1-2, each one GQ value wide.
    EXPECT_NE(h.find("##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)\n##GVCFBlock1-2="), std::string::npos);
    EXPECT_NE(h.find("##ALT=<ID=NON_REF,"), std::string::npos);
    EXPECT_NE(h.find("##INFO=<ID=END,"), std::string::npos);
    // The gVCF output declares no LowQual filter.
    EXPECT_EQ(h.find("##FILTER=<ID=LowQual"), std::string::npos);
    // Every position of every contig once, across the piece boundaries.
    std::map<std::string, int> next;
    int blocks = 0, records = 0;
    for (const std::string& l : testutil::lines(body(out))) {
        const std::vector<std::string> f = splitTabs(l);
        ASSERT_GE(f.size(), 10u) << l;
        const int pos = std::stoi(f[1]);
        // A normal record ends at pos + len(REF) - 1. A <NON_REF> block with END uses END instead,
        // so a block at 1 with END=250 makes 251 the next expected position.
        int end = pos + (int)f[3].size() - 1;
        const size_t e = f[7].find("END=");
        if (f[4] == "<NON_REF>" && e != std::string::npos) {
            end = std::stoi(f[7].substr(e + 4));
            ++blocks;
        } else {
            ++records;
        }
        // The next expected position of a contig starts at 1, and each line must start exactly
        // there.
        int& n = next[f[0]];
        if (n == 0) n = 1;
        EXPECT_EQ(pos, n) << l;
        EXPECT_GE(end, pos) << l;
        n = end + 1;
    }
    // After the last line of a contig, the next expected position is its length plus one, so no
    // position is missing or repeated.
    for (const auto& kv : D.lengths) EXPECT_EQ(next[kv.first], kv.second + 1) << kv.first;
    EXPECT_GT(blocks, 100);
    EXPECT_GT(records, 20);
    int status = -1;
    const std::string v = testutil::capture("bcftools view -H " + out + " 2>/dev/null | wc -l", &status);
    EXPECT_EQ(status, 0);
    // bcftools must count the same number of lines as the blocks and records seen here.
    EXPECT_EQ(std::stoi(v), blocks + records);
    // Every FORMAT key of the blocks is declared: bcftools has nothing to
    // say, with or without annotations.
    EXPECT_EQ(testutil::capture("bcftools view -H " + out + " 2>&1 >/dev/null"), "");
    const std::string bare = D.dir.file("tile_bare.g.vcf.gz");
    // The same check, with every annotation turned off.
    r = runDriver(caller("2", {D.s1}, {"--emit_mode", "gvcf", "--annotation", "none"}, bare));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::capture("bcftools view -H " + bare + " 2>&1 >/dev/null"), "");
}

TEST(VariantCallRun, KnownSnpsAreGenotypedAndTagged)
{
    NEED_DATA();
    const Data& D = data();
    const std::string out = D.dir.file("snps.vcf.gz");
    auto r = runDriver(caller("4", {D.s1, D.s2}, {"-d", D.dbsnp, "--call_conf", "30", "--emit_conf", "10"}, out));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string h = header(out);
    // Header lines from the caller base, dbSNP, the DP annotator, the contigs, the reference and
    // the command line must all be present.
    EXPECT_NE(h.find("##FILTER=<ID=LowQual,Description=\"Low quality\">"), std::string::npos);
    EXPECT_NE(h.find("##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP membership\">"), std::string::npos);
    EXPECT_NE(h.find("##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Combined depth across samples\">"),
              std::string::npos);
    EXPECT_NE(h.find("##contig=<ID=chrA,length=120000,assembly=unknown>"), std::string::npos);
    EXPECT_NE(h.find("##reference=file://" + D.ref), std::string::npos);
    EXPECT_NE(h.find("##RavelithCommandLine.PileupCaller=<ID=PileupCaller,"), std::string::npos);
    EXPECT_NE(h.find("\tFORMAT\tS1\tS2\n"), std::string::npos);
    std::map<std::string, std::vector<std::string>> calls;
    for (const std::string& l : testutil::lines(body(out))) {
        const std::vector<std::string> f = splitTabs(l);
        // Calls are keyed by "contig:pos".
        calls[f[0] + ":" + f[1]] = f;
    }
    int right = 0, tagged = 0;
    for (size_t i = 0; i < D.snps.size(); ++i) {
        const Snp& s = D.snps[i];
        auto it = calls.find(s.contig + ":" + std::to_string(s.pos));
        if (it == calls.end()) continue;
        const std::vector<std::string>& f = it->second;
        // A call at the SNP position with a different alternate is skipped, not counted against
        // the caller.
        if (f[4] != std::string(1, s.alt)) continue;
        // The first three characters of each sample column, the GT of a diploid call.
        const std::string gt1 = f[9].substr(0, 3), gt2 = f[10].substr(0, 3);
        // Counts as right when S1 has the planted genotype and S2 is reference or missing.
        if (gt1 == (s.hom ? "1/1" : "0/1") && (gt2 == "0/0" || gt2 == "./.")) ++right;
        // Even-index SNPs are in dbSNP, as Data wrote them.
        const bool inDbsnp = i % 2 == 0;
        if (inDbsnp) {
            EXPECT_EQ(f[2], "rs" + std::to_string(1000 + i)) << s.pos;
            EXPECT_NE(f[7].find("DB"), std::string::npos);
            ++tagged;
        } else {
            EXPECT_EQ(f[2], ".") << s.pos; // the deletion at snps[1] does not match
            EXPECT_EQ(f[7].find("DB"), std::string::npos);
        }
        EXPECT_NE(f[7].find("DP="), std::string::npos);
        // FORMAT must include GT:AD:DP:GQ:PL in that order.
        EXPECT_NE(f[8].find("GT:AD:DP:GQ:PL"), std::string::npos) << f[8];
    }
    // At least nine tenths with integer division: 50 SNPs need 45 right calls.
    EXPECT_GE(right, (int)D.snps.size() * 9 / 10) << "of " << D.snps.size();
    EXPECT_GT(tagged, 0);
}

TEST(VariantCallRun, SplitOutputsDirectAndMerged)
{
    NEED_DATA();
    const Data& D = data();
    const std::string g1 = D.dir.file("g1.vcf.gz"), g2 = D.dir.file("g2.vcf.gz");
    // Each line of the split file gives an output path and a sample, separated by a tab; the #
    // line is a comment.
    const std::string cfg = D.dir.write("split.txt", "# two groups\n" + g1 + "\tS1\n" + g2 + "\tS2\n");
    const std::string out = D.dir.file("split.vcf.gz");
    auto r = runDriver(caller("4", {D.s1, D.s2}, {"--split_by_sample", cfg, "--emit_conf", "10"}, out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(header(g1).find("\tFORMAT\tS1\n"), std::string::npos);
    EXPECT_NE(header(g2).find("\tFORMAT\tS2\n"), std::string::npos);
    // The combined output carries RECID.
    EXPECT_NE(header(out).find("##INFO=<ID=RECID,"), std::string::npos);
    const std::string b1 = body(g1), b2 = body(g2), bm = body(out);
    EXPECT_GT(bm.size(), 0u);
    // Each split output holds as many lines as the combined one.
    EXPECT_EQ(testutil::lines(b1).size(), testutil::lines(bm).size());
    int status = -1;
    testutil::capture("bcftools view -H " + g1 + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);

    // Sharded runs write single unsplit partial outputs; the merge run
    // given the same split groups writes the same split outputs.
    std::vector<std::string> parts;
    // This time the shards follow whole contigs.
    const std::vector<std::string> shards[] = {{"chrA"}, {"chrB", "chrM"}};
    for (int i = 0; i < 2; ++i) {
        parts.push_back(D.dir.file("split_part" + std::to_string(i) + ".vcf.gz"));
        std::vector<std::string> a =
            caller("2", {D.s1, D.s2}, {"--split_by_sample", cfg, "--emit_conf", "10"}, parts.back());
        for (const std::string& s : shards[i]) a.insert(a.begin(), {"--shard", s});
        r = runDriver(a);
        ASSERT_EQ(r.status, 0) << r.err;
        // The partial outputs are not split: each still has both samples.
        EXPECT_NE(header(parts.back()).find("\tFORMAT\tS1\tS2\n"), std::string::npos);
    }
    // The split outputs are removed, so only the merge run can bring them back.
    EXPECT_EQ(0, std::remove(g1.c_str()));
    EXPECT_EQ(0, std::remove(g2.c_str()));
    r = runDriver(
        {"--passthru", "--algo", "PileupCaller", "--merge", "--split_by_sample", cfg, out, parts[0], parts[1]});
    ASSERT_EQ(r.status, 0) << r.err;
    // The merged split outputs and the combined output must equal those of the direct run.
    EXPECT_EQ(body(g1), b1);
    EXPECT_EQ(body(g2), b2);
    EXPECT_EQ(body(out), bm);

    // A partial file whose header cannot be read is an error, not a merge
    // that silently drops the split outputs.
    const std::string junk = D.dir.write("junk.vcf.gz", "not a vcf\n");
    // A partial output that is not a VCF must make the merge fail and name the file.
    r = runDriver({"--passthru", "--algo", "PileupCaller", "--merge", "--split_by_sample", cfg,
                   D.dir.file("bad_merge.vcf.gz"), junk});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("failed to read the header of partial file " + junk), std::string::npos) << r.err;
}

TEST(VariantCallRun, SetUpErrors)
{
    NEED_DATA();
    const Data& D = data();
    struct Case {
        std::vector<std::string> inputs;
        std::vector<std::string> opts;
        const char* message;
    } cases[] = {
        {{D.s1, D.s2}, {"--emit_mode", "gvcf"}, "Only a single sample is allowed in GVCF emit mode"},
        {{D.s1}, {"--gq_bands", "0-10"}, "invalid GQ bands 0-10"},
        {{D.s1}, {"--annotation", "DP,Bogus"}, "unknown annotations"},
        {{D.s1, D.s2}, {"--snp_heterozygosity", "0.5"}, "Invalid sum of priors"},
    };
    // Each case must exit non-zero and name its message on stderr.
    for (const Case& c : cases) {
        auto r = runDriver(caller("2", c.inputs, c.opts, D.dir.file("err.vcf.gz")));
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Without --merge, a passthru run has nothing to traverse and must fail with this message.
    auto r = runDriver({"--passthru", "-r", D.ref, "-i", D.s1, "--algo", "PileupCaller", D.dir.file("nomerge.vcf.gz")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("PileupCaller: nothing to do without a traversal"), std::string::npos) << r.err;
}

} // namespace
