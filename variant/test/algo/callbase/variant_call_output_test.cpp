// The variant-caller output steps, end to end through the test-only VcfEcho
// algo: a gVCF re-emitted by pieces of 5000 bases (blocks cut at piece edges
// are joined again) equals its input under bcftools at -t 1 and -t 8, and
// tabix queries on the output agree with the input's; two sharded partial
// outputs merged equal the unsharded output; a split output equals bcftools
// view -s per group.  Then the steps themselves: the command-line header
// entry, the reference build guess, the variant type, held blocks, output
// and finish.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/callbase/variant_call_output.h"
#include "algo/callbase/vcf_echo_algo.h"
#include "base/error.h"
#include "driver/driver.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"
#include "support/test_util.h"

namespace {

// Builds every input as text in a temporary directory, bgzips and tabix-indexes it, runs
// driverMain in a child process, and compares what it writes with what bcftools and tabix report
// for the input. gvcfHeader and makeGvcf make the text, bgzipIndexed turns it into an indexed
// file, and echoArgs builds the arguments that runDriver passes on. randomRegions gives one fixed
// list of queries that is asked of both input and output. The seeds are fixed, so every run sees
// the same files. The step tests build StepAlgo and StepEngine by hand and call them in this
// order: setCommandLine, open the writer, beginPiece, flushBlock, result, output, finish.
const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

// VC_OUTPUT_KEEP in the environment leaves the files for a look afterwards.
struct TempDir : testutil::TempDir {
    // The files are kept whenever the variable is set, whatever its value.
    TempDir() : testutil::TempDir("vc_output") { keep = getenv("VC_OUTPUT_KEEP") != nullptr; }
};

bool haveTools()
{
    // All three tools are needed; without any one of them the run tests skip.
    return testutil::haveTool("bcftools") && testutil::haveTool("tabix") && testutil::haveTool("bgzip");
}

using RunOutput = testutil::ChildRun;

// driverMain in a child process with its standard error captured.
RunOutput runDriver(std::vector<std::string> args)
{
    linkVcfEchoAlgo();
    return testutil::runInChild([&] {
        // This runs in the child only, so the test process keeps its own environment.
        unsetenv("RAVELITH_TMPDIR");
        // "driver" is put in as argv[0], so callers pass only the options.
        args.insert(args.begin(), "driver");
        std::vector<char*> argv;
        // The pointers point into the strings of args, which live until driverMain returns.
        for (std::string& a : args) argv.push_back(a.data());
        // argv ends in a null pointer, as main's does, and argc does not count it.
        argv.push_back(nullptr);
        return driverMain(int(args.size()), argv.data());
    });
}

// Indices here match kLengths and the contig lines of gvcfHeader; makeGvcf fills only the first
// two, and randomRegions picks from all three.
const char* kContigs[] = {"chrA", "chrB", "chrM"};
const int kLengths[] = {120000, 60000, 5000};

std::string gvcfHeader(const std::string& samples)
{
    return "##fileformat=VCFv4.2\n"
           "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">\n"
           "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
           "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n"
           "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
           "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum DP observed within the GVCF block\">\n"
           "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred-scaled genotype likelihoods\">\n"
           "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
           "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
           "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position\">\n"
           "##contig=<ID=chrA,length=120000>\n##contig=<ID=chrB,length=60000>\n##contig=<ID=chrM,length=5000>\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" +
           samples + "\n";
}

// A single-sample gVCF over chrA and chrB (chrM holds nothing): reference
// blocks of 1 to 9000 bases whose GQ differs from the previous block's,
// SNPs and indels between them, blocks starting right behind each record.
std::string makeGvcf(unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s = gvcfHeader("S1");
    const char* bases = "ACGT";
    for (int c = 0; c < 2; ++c) {
        // pos is 0-based and is written as pos+1; lastGq of -1 means no block came before.
        int pos = 0, lastGq = -1;
        while (pos < kLengths[c]) {
            // kind 0 makes a SNP and 1 an indel, so about one draw in five is a variant; the guard
            // keeps a REF of up to 3 bases inside the contig.
            const int kind = (int)(rng() % 10);
            if (kind < 2 && pos + 3 < kLengths[c]) {
                const bool indel = kind == 1;
                // An indel has REF "A", "AC" or "ACG" and ALT "T"; a SNP's ALT is C when REF is A
                // and A otherwise, so it always differs from REF.
                const std::string ref =
                    indel ? std::string("ACG").substr(0, 1 + rng() % 3) : std::string(1, bases[rng() % 4]);
                const std::string alt = indel ? std::string("T") : std::string(1, ref[0] == 'A' ? 'C' : 'A');
                s += std::string(kContigs[c]) + "\t" + std::to_string(pos + 1) + "\t.\t" + ref + "\t" + alt +
                     ",<NON_REF>\t" + std::to_string(30 + rng() % 500) +
                     ".12\t.\tDP=" + std::to_string(5 + rng() % 50) +
                     "\tGT:AD:DP:GQ:PL\t0/1:4,6,0:10:" + std::to_string(rng() % 99) + ":120,0,200,300,400,500\n";
                // The next block starts right behind REF, e.g. REF "ACG" at pos 10 moves pos to
                // 13.
                pos += (int)ref.size();
                // Clearing lastGq lets the block after a variant take any GQ.
                lastGq = -1;
                continue;
            }
            // About a quarter of blocks are up to 9000 bases long and the rest up to 400.
            int len = 1 + (int)(rng() % (rng() % 4 == 0 ? 9000 : 400));
            // The last block is clipped so that it ends exactly at the contig length.
            len = std::min(len, kLengths[c] - pos);
            int g;
            do g = 1 + (int)(rng() % 120);
            while (g == lastGq || std::min(g, 99) == std::min(lastGq, 99));
            lastGq = g;
            const int minDp = 3 + (int)(rng() % 30);
            // A 1-base block has DP equal to MIN_DP.
            const int dp = len == 1 ? minDp : minDp + (int)(rng() % 10);
            // PL uses the uncapped g, e.g. g=110 gives 0,110,330 while GQ reads 99.
            s += std::string(kContigs[c]) + "\t" + std::to_string(pos + 1) + "\t.\t" + bases[rng() % 4] +
                 "\t<NON_REF>\t.\t.\tEND=" + std::to_string(pos + len) +
                 "\tGT:DP:GQ:MIN_DP:PL\t0/0:" + std::to_string(dp) + ":" + std::to_string(std::min(g, 99)) + ":" +
                 std::to_string(minDp) + ":0," + std::to_string(g) + "," + std::to_string(3 * g) + "\n";
            pos += len;
        }
    }
    return s;
}

std::string bgzipIndexed(const std::string& dir, const std::string& name, const std::string& text)
{
    const std::string plain = dir + "/" + name, gz = plain + ".gz";
    testutil::writeFile(plain, text);
    // bgzip -f replaces the plain file with its .gz and tabix writes the .tbi beside it; EXPECT
    // rather than ASSERT lets the path still be returned on failure.
    EXPECT_EQ(0, std::system(("bgzip -f " + plain + " && tabix -f -p vcf " + gz).c_str()));
    return gz;
}

std::vector<std::string> randomRegions(unsigned seed, int n)
{
    std::mt19937 rng(seed);
    std::vector<std::string> r;
    for (int i = 0; i < n; ++i) {
        const int c = (int)(rng() % 3);
        // beg is 1-based within the contig, and end is clipped to the contig length after a span
        // of up to 19999 bases, e.g. beg 110000 on chrA gives an end of at most 120000.
        const int beg = 1 + (int)(rng() % kLengths[c]);
        const int end = std::min(kLengths[c], beg + (int)(rng() % 20000));
        r.push_back(std::string(kContigs[c]) + ":" + std::to_string(beg) + "-" + std::to_string(end));
    }
    return r;
}

std::vector<std::string> echoArgs(const std::string& threads, const std::string& in, const std::string& out)
{
    // The output path is the last argument; the split test depends on that when it inserts options
    // before end()-1.
    return {"-r",      kExample + "ref.fa", "-t", threads, "--traverse_param", "5000/1000", "--algo",
            "VcfEcho", "--input",           in,   out};
}

// Header text without the command-line entry.
std::string withoutCommandLine(const std::string& text)
{
    std::stringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.compare(0, 22, "##RavelithCommandLine.") != 0) out += line + "\n";
    return out;
}

} // namespace

TEST(VariantCallOutputRun, EchoOfGvcfEqualsInputAtOneAndEightThreads)
{
    if (!haveTools()) GTEST_SKIP() << "bcftools, tabix or bgzip missing";
    TempDir d;
    const std::string in = bgzipIndexed(d.path, "in.g.vcf", makeGvcf(11));
    // Only the data lines are taken, so headers are left out of the equality below.
    const std::string want = testutil::capture("bcftools view -H " + in);
    // The input must hold many records, so that the equality is not met by two near-empty outputs.
    ASSERT_LT(1000u, want.size());
    const std::vector<std::string> regions = randomRegions(5, 40);
    for (const char* t : {"1", "8"}) {
        const std::string out = d.path + "/out" + t + ".g.vcf.gz";
        RunOutput r = runDriver(echoArgs(t, in, out));
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(want, testutil::capture("bcftools view -H " + out)) << "threads " << t;
        // Our own .tbi answers region queries as the input's does.
        for (const std::string& reg : regions)
            EXPECT_EQ(testutil::capture("tabix " + in + " " + reg), testutil::capture("tabix " + out + " " + reg))
                << reg << " threads " << t;
        const std::string hdr = testutil::capture("bcftools view -h " + out);
        // The header entry names the algo and ends with the arguments, input and output path last.
        EXPECT_NE(std::string::npos, hdr.find("##RavelithCommandLine.VcfEcho=<ID=VcfEcho,Version=\""));
        EXPECT_NE(std::string::npos, hdr.find("--algo VcfEcho --input " + in + " " + out + "\">"));
    }

    // A plain output gets a linear index that our reader queries.
    const std::string plainOut = d.path + "/plain.g.vcf";
    RunOutput r = runDriver(echoArgs("3", in, plainOut));
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(want, testutil::capture("bcftools view -H " + plainOut));
    VCFCache cache(plainOut);
    for (const std::string& reg : regions) {
        const size_t colon = reg.find(':'), dash = reg.find('-');
        const std::string ctg = reg.substr(0, colon);
        // Regions are 1-based and inclusive; beg becomes 0-based and end is kept, e.g.
        // "chrA:101-200" gives 100 and 200.
        const uint32_t beg = (uint32_t)std::stoul(reg.substr(colon + 1)) - 1,
                       end = (uint32_t)std::stoul(reg.substr(dash + 1));
        cache.setContig(ctg.c_str());
        // The cache is advanced over the region before fetch reads its events.
        cache.advance(beg, end);
        std::vector<VCFCache::Event*> ev;
        cache.fetch(beg, end, ev);
        std::string got;
        for (auto* e : ev) {
            std::string line(e->line, e->cols[8]);
            // The parsed line holds NULs where the tabs were; putting the tabs back rebuilds the
            // text that tabix prints.
            std::replace(line.begin(), line.end(), '\0', '\t');
            got += line + "\n";
        }
        EXPECT_EQ(testutil::capture("tabix " + in + " " + reg), got) << reg;
    }
}

TEST(VariantCallOutputRun, ShardedPartialOutputsMergeToTheUnshardedOutput)
{
    if (!haveTools()) GTEST_SKIP() << "bcftools, tabix or bgzip missing";
    TempDir d;
    const std::string in = bgzipIndexed(d.path, "in.g.vcf", makeGvcf(23));
    // Compressed partial files with .tbi, and plain ones with .idx.
    for (const std::string sfx : {".g.vcf.gz", ".g.vcf"}) {
        const std::string cat = sfx == ".g.vcf" ? "cat " : "bgzip -dc ";
        const std::string whole = d.path + "/whole" + sfx;
        // The unsharded output, made once per suffix, is what the merge must equal.
        ASSERT_EQ(0, runDriver(echoArgs("4", in, whole)).status);

        // Shard edges inside reference blocks and inside contigs.
        const std::vector<std::vector<std::string>> shards = {
            {"chrA:1-47321"}, {"chrA:47322-120000", "chrB:1-30011"}, {"chrB:30012-60000", "chrM"}};
        std::vector<std::string> parts;
        for (size_t i = 0; i < shards.size(); ++i) {
            const std::string part = d.path + "/part" + std::to_string(i) + sfx;
            std::vector<std::string> args = echoArgs("4", in, part);
            for (const std::string& s : shards[i]) {
                // Each region is inserted at the front and then "--shard" before it, so each pair
                // stays in order while a shard's regions come out reversed.
                args.insert(args.begin(), s);
                args.insert(args.begin(), "--shard");
            }
            RunOutput r = runDriver(args);
            ASSERT_EQ(0, r.status) << r.err;
            parts.push_back(part);
        }
        // The partial files hold their open blocks as "#FGQB" lines.
        EXPECT_NE(std::string::npos, testutil::capture(cat + parts[1]).find("\n#FGQB\t"));

        const std::string merged = d.path + "/merged" + sfx;
        {
            GVCFWriter w("merge");
            w.open(merged);
            // Parts are merged in shard order, the only order the writer accepts.
            for (const std::string& p : parts) w.merge(p);
            w.close();
        }
        // The command-line entries differ between the runs, so they are stripped before comparing.
        EXPECT_EQ(withoutCommandLine(testutil::capture(cat + whole)),
                  withoutCommandLine(testutil::capture(cat + merged)));
        // Compressed outputs are queried with tabix through their .tbi; plain ones go through
        // VCFCache and their .idx, comparing event spans instead of text.
        if (sfx == ".g.vcf.gz") {
            for (const std::string& reg : randomRegions(9, 30))
                EXPECT_EQ(testutil::capture("tabix " + whole + " " + reg),
                          testutil::capture("tabix " + merged + " " + reg))
                    << reg;
        } else {
            VCFCache a(whole), b(merged);
            for (const std::string& reg : randomRegions(9, 30)) {
                const size_t colon = reg.find(':'), dash = reg.find('-');
                const std::string ctg = reg.substr(0, colon);
                const uint32_t beg = (uint32_t)std::stoul(reg.substr(colon + 1)) - 1;
                const uint32_t end = (uint32_t)std::stoul(reg.substr(dash + 1));
                std::string ta, tb;
                for (auto* c : {&a, &b}) {
                    c->setContig(ctg.c_str());
                    c->advance(beg, end);
                    std::vector<VCFCache::Event*> ev;
                    c->fetch(beg, end, ev);
                    std::string& t = c == &a ? ta : tb;
                    // Each event adds "pos-end ", so both caches must yield the same spans in the
                    // same order.
                    for (auto* e : ev) t += std::to_string(e->pos) + "-" + std::to_string(e->end) + " ";
                }
                EXPECT_EQ(ta, tb) << reg;
            }
        }

        // Partial files given out of order are refused.
        for (const std::vector<int>& order : {std::vector<int>{1, 0}, std::vector<int>{0, 2, 1}}) {
            GVCFWriter w("merge");
            w.open(d.path + "/bad" + sfx);
            std::string err;
            try {
                // Either merge or close may throw; if neither does, err stays empty and the find
                // below fails.
                for (int i : order) w.merge(parts[i]);
                w.close();
            } catch (const Exception& e) {
                err = e.what();
            }
            EXPECT_NE(std::string::npos, err.find("out of order")) << err;
        }
    }
}

TEST(VariantCallOutputRun, SplitOutputEqualsBcftoolsPerGroup)
{
    if (!haveTools()) GTEST_SKIP() << "bcftools, tabix or bgzip missing";
    TempDir d;
    std::mt19937 rng(3);
    std::string text = gvcfHeader("S0\tS1\tS2\tS3");
    const char* gts[] = {"0/0", "0/1", "1/1", "./."};
    for (int c = 0; c < 2; ++c)
        for (int pos = 1 + (int)(rng() % 300); pos < kLengths[c]; pos += 1 + (int)(rng() % 700)) {
            text += std::string(kContigs[c]) + "\t" + std::to_string(pos) + "\t" +
                    (rng() % 3 == 0 ? "rs" + std::to_string(pos) : ".") + "\tA\t" + (rng() % 4 == 0 ? "ACT" : "G") +
                    "\t" + std::to_string(rng() % 900) + "\t" + (rng() % 5 == 0 ? "LowQual" : "PASS") + "\t" +
                    (rng() % 6 == 0 ? std::string(".") : "DP=" + std::to_string(rng() % 90)) + "\tGT:DP";
            for (int s = 0; s < 4; ++s) text += std::string("\t") + gts[rng() % 4] + ":" + std::to_string(rng() % 40);
            text += "\n";
        }
    const std::string in = bgzipIndexed(d.path, "multi.vcf", text);
    const std::string out = d.path + "/sites.vcf.gz", g1 = d.path + "/g1.vcf.gz", g2 = d.path + "/g2.vcf.gz";
    std::vector<std::string> args = echoArgs("8", in, out);
    // The split options go before the output path; g1 takes samples 0 and 2 (S0, S2), g2 takes
    // sample 3 (S3), and S1 is in no group.
    args.insert(args.end() - 1, {"--split", g1 + "=0,2", "--split", g2 + "=3"});
    RunOutput r = runDriver(args);
    ASSERT_EQ(0, r.status) << r.err;

    // Main: sites only, INFO led by RECID; groups: their samples under RECID.
    auto lines = [](const std::string& t) {
        std::vector<std::vector<std::string>> v;
        std::stringstream ss(t);
        std::string line;
        while (std::getline(ss, line)) {
            std::vector<std::string> f;
            std::stringstream ls(line);
            std::string x;
            while (std::getline(ls, x, '\t')) f.push_back(x);
            v.push_back(f);
        }
        return v;
    };
    const auto mainLines = lines(testutil::capture("bcftools view -H " + out));
    ASSERT_EQ(lines(testutil::capture("bcftools view -H " + in)).size(), mainLines.size());
    // The first 5 characters are "S0\tS2", the group's sample names joined by a tab.
    EXPECT_EQ("S0\tS2", testutil::capture("bcftools query -l " + g1 + " | paste -sd '\\t'").substr(0, 5));
    struct Group {
        std::string path, samples;
    } groups[] = {{g1, "S0,S2"}, {g2, "S3"}};
    for (const Group& g : groups) {
        // -I keeps INFO as written instead of having bcftools recompute it, so it can match the
        // main file's INFO.
        const auto want = lines(testutil::capture("bcftools view -I -H -s " + g.samples + " " + in));
        const auto got = lines(testutil::capture("bgzip -dc " + g.path + " | grep -v '^#'"));
        ASSERT_EQ(want.size(), got.size()) << g.path;
        for (size_t i = 0; i < want.size(); ++i) {
            const auto& m = mainLines[i];
            const std::string recid = "RECID=" + std::to_string(i);
            // Main lines have exactly 8 columns: no FORMAT and no samples.
            ASSERT_EQ(8u, m.size());
            // INFO starts with RECID=i, where i is the record's index in the file.
            ASSERT_EQ(0u, m[7].find(recid));
            // Rebuild the line from the main columns and the group's columns.
            std::vector<std::string> rebuilt(m.begin(), m.begin() + 7);
            // INFO that is RECID alone stood for "." in the input; otherwise "RECID=i;" is
            // removed, e.g. "RECID=4;DP=12" gives "DP=12".
            rebuilt.push_back(m[7] == recid ? "." : m[7].substr(recid.size() + 1));
            // Group files carry only RECID in INFO, and repeat CHROM and POS so that they can be
            // indexed.
            EXPECT_EQ(recid, got[i][7]);
            EXPECT_EQ(m[0], got[i][0]);
            EXPECT_EQ(m[1], got[i][1]);
            // The group's columns from FORMAT on complete the rebuilt line.
            rebuilt.insert(rebuilt.end(), got[i].begin() + 8, got[i].end());
            EXPECT_EQ(want[i], rebuilt) << g.path << " record " << i;
        }
        // Each group file is indexed: a region query answers.
        EXPECT_EQ(testutil::capture("tabix " + g.path + " chrB:1-20000 | wc -l"),
                  testutil::capture("bcftools view -H -r chrB:1-20000 " + in + " | wc -l"));
    }
}

// ---------------------------------------------------------------- steps

TEST(VariantCallOutput, ReferenceBuildAndVariantType)
{
    struct B {
        const char* path;
        const char* want;
    } builds[] = {{"/ref/GRCh38.fa", "hg38"},  {"/ref/human_g1k_v37.fasta", "b37"},
                  {"/ref/HG19.fa", "unknown"}, {"/hg19/hg38.fa", "hg19"},
                  {"/x/b36.fa", "b36"},        {"hg18", "hg18"},
                  {"/r/ucsc.hg38.fa", "hg38"}, {"/r/b37_decoy.fa", "b37"}};
    // Matching is case sensitive ("HG19" gives unknown), and a path naming two builds,
    // /hg19/hg38.fa, gives hg19.
    for (const B& b : builds) EXPECT_STREQ(b.want, guessReferenceBuild(b.path)) << b.path;

    auto A = [](const char* s) { return Allele(s, (int32_t)strlen(s)); };
    struct T {
        const char* ref;
        std::vector<const char*> alts;
        int want;
    } types[] = {{"A", {"C", "AT"}, 3}, {"AT", {"GC"}, 4}, {"A", {"A", ""}, 0}, {"A", {".A"}, 8},
                 {"A", {"A."}, 8},      {"AC", {"A"}, 2},  {"A", {"G"}, 1}};
    for (const T& t : types) {
        std::vector<Allele> alts;
        for (const char* a : t.alts) alts.push_back(A(a));
        EXPECT_EQ(t.want, getVariantType(A(t.ref), alts)) << t.ref;
    }
    std::vector<Allele> nonRef{NON_REF_ALLELE};
    // A lone NON_REF ALT gives the same code as a single-base substitution.
    EXPECT_EQ(1, getVariantType(A("A"), nonRef));
}

namespace {

// Overrides output only to forward it to the base, so the test can call it directly; createEngine
// returns null because the test builds its engine by hand.
class StepAlgo : public VariantCallOutputAlgo {
public:
    StepAlgo(const AlgoContext& c, int argc, char** argv) : VariantCallOutputAlgo(c, argc, argv) {}
    void output(const Piece& p, std::unique_ptr<Algo::Result> r) override
    {
        VariantCallOutputAlgo::output(p, std::move(r));
    }
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext&, int) override { return nullptr; }
};

// exec does no work and reports the range as done, and result only ends the piece; writeRecord
// keeps the start of each record before passing it on.
class StepEngine : public VariantCallOutputAlgo::Engine {
public:
    using VariantCallOutputAlgo::Engine::Engine;
    Locus exec(Locus, Locus to) override { return to; }
    std::unique_ptr<Algo::Result> result() override { return endPiece(); }
    std::vector<int32_t> written; // starts of records written
    void writeRecord(const VCFRecord& r) override
    {
        written.push_back(r.pos);
        VariantCallOutputAlgo::Engine::writeRecord(r);
    }
};

// Makes a block over [s, e) with one GQ, a DP of 7 and a C base per position, and PL 0,gq,3gq;
// e.g. blockAt(0,100,20) is written as END=100 with PL 0,20,60.
GQBlock blockAt(int32_t s, int32_t e, int32_t gq)
{
    GQBlock b;
    b.start = s;
    b.end = e;
    b.minGQ = gq;
    b.maxGQ = gq + 10;
    for (int32_t i = s; i < e; ++i) {
        b.GQs.push_back(gq);
        b.DPs.push_back(7);
        b.refBases.push_back('C');
    }
    b.minPL = {0, gq, 3 * gq};
    return b;
}

} // namespace

TEST(VariantCallOutput, CommandLineHeldBlocksOutputAndFinish)
{
    TempDir d;
    AlgoContext ctx;
    // The entry is this text followed by "--algo", the algo name and the other arguments.
    ctx.commandLine = "driver -t 8 -r ref.fa -i in.bam";
    ctx.tempDir = d.path;
    std::string a0 = "StepAlgo", a1 = "--opt", a2 = "out dir/out.g.vcf.gz";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    StepAlgo algo(ctx, 3, argv);
    algo.setCommandLine(3, argv);
    size_t at = 0;
    VCFHeader::Line* line = algo.header.findLine("RavelithCommandLine.StepAlgo", "StepAlgo", at);
    ASSERT_NE(nullptr, line);
    // The three attributes are Version, Date and CommandLine, in that order.
    ASSERT_EQ(3u, line->attrs.size());
    EXPECT_EQ("Version=\"ravelith-genomics-202010.02\"", line->attrs[0]);
    EXPECT_EQ(0u, line->attrs[1].find("Date=\"20"));
    // The date begins with "20" and ends with Z just before its closing quote.
    EXPECT_EQ('Z', line->attrs[1][line->attrs[1].size() - 2]);
    // An argument holding a blank is written unquoted.
    EXPECT_EQ("CommandLine=\"driver -t 8 -r ref.fa -i in.bam --algo StepAlgo --opt out dir/out.g.vcf.gz\"",
              line->attrs[2]);
    algo.setCommandLine(1, argv); // a second call replaces the entry
    at = 0;
    line = algo.header.findLine("RavelithCommandLine.StepAlgo", "StepAlgo", at);
    EXPECT_EQ("CommandLine=\"driver -t 8 -r ref.fa -i in.bam --algo StepAlgo\"", line->attrs[2]);
    // Searching on from the found line finds nothing, so the second call replaced the entry and
    // did not add one.
    EXPECT_EQ(nullptr, algo.header.findLine("RavelithCommandLine.StepAlgo", "StepAlgo", at));

    // One piece by hand: the first flushed block is held, the second written.
    const std::string out = d.path + "/out.g.vcf";
    algo.header.addSample("S1");
    // No driver runs here, so the writer is opened and given its header by hand before the engine
    // starts.
    algo.writer = std::make_unique<GVCFWriter>("StepAlgo");
    algo.writer->open(out);
    algo.writer->writeHeader(algo.header);
    // The piece covers all of chrA, so the piece ends where the contig ends.
    Contig contig{"chrA", 0, 1000};
    AlgoContext wctx = ctx;
    wctx.piece.contig = "chrA";
    wctx.piece.start = 0;
    wctx.piece.end = 1000;
    wctx.piece.seq = 0;
    wctx.contig = &contig;
    StepEngine eng(wctx, &algo, &algo.header.samples);
    eng.beginPiece(out);
    // The temporary path is made from the output name, the piece's seq 0 and a suffix, and it is
    // placed in tempDir.
    EXPECT_EQ(0u, eng.tempPath.find(d.path + "/out.g.vcf_0_")) << eng.tempPath;
    // The first block flushed in a piece is kept in firstBlock and not written, so that a block
    // cut at the piece edge can be joined again.
    eng.block = blockAt(0, 100, 20);
    eng.flushBlock();
    EXPECT_TRUE(eng.written.empty());
    EXPECT_EQ(0, eng.firstBlock.start);
    EXPECT_EQ(100, eng.firstBlock.end);
    EXPECT_EQ(100, eng.block.start);
    EXPECT_EQ(100, eng.block.end);
    // After a flush the block is empty at the old end and minGQ is -1.
    EXPECT_EQ(-1, eng.block.minGQ);
    eng.block = blockAt(100, 250, 40);
    eng.flushBlock();
    EXPECT_EQ(std::vector<int32_t>{100}, eng.written);
    eng.block = blockAt(250, 1000, 60);
    // result ends the piece; since the piece ends at the contig end, the open block is written
    // too.
    std::unique_ptr<Algo::Result> res = eng.result();
    ASSERT_NE(nullptr, res);
    EXPECT_EQ(std::vector<int32_t>({100, 250}), eng.written); // the contig ends with the piece
    const std::string temp = dynamic_cast<VariantCallOutputAlgo::Result&>(*res).tempPath;
    EXPECT_EQ(0, access(temp.c_str(), F_OK));
    algo.output(wctx.piece, std::move(res));
    // output consumes the piece's temporary file and removes it.
    EXPECT_NE(0, access(temp.c_str(), F_OK));
    // A null result is accepted without error.
    algo.output(wctx.piece, nullptr);
    algo.finish();
    // A second finish changes nothing; the writer is already released.
    algo.finish();
    EXPECT_EQ(nullptr, algo.writer);
    const std::string text = testutil::slurp(out);
    // The held first block comes out ahead of the piece's records, with DP 7, GQ 20, MIN_DP 7 and
    // PL 0,20,60.
    EXPECT_NE(std::string::npos,
              text.find("\nchrA\t1\t.\tC\t<NON_REF>\t.\t.\tEND=100\tGT:DP:GQ:MIN_DP:PL\t0/0:7:20:7:0,20,60\n"
                        "chrA\t101\t.\tC\t<NON_REF>\t.\t.\tEND=250\t"))
        << text;
    EXPECT_NE(std::string::npos, text.find("\nchrA\t251\t.\tC\t<NON_REF>\t.\t.\tEND=1000\t")) << text;
    // A plain output gets an .idx beside it.
    EXPECT_EQ(0, access((out + ".idx").c_str(), F_OK));
}
