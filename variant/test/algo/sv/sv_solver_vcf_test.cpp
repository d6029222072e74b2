// SVSolver runs on a hand-made VCF of single breakends whose pairs are known:
// every record checked against what it must become (paired breakends in
// mate notation with CIPOS and BNDOVL, the rest copied as read, order kept,
// records on contigs the index or header does not cover copied), bcftools
// reading the output; then the inputs and command lines it refuses.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/sv_solver.h"
#include "support/test_util.h"
#include "support/vcf_fixture.h"

namespace {

std::string rc(const std::string& s) { return iupacReverseComplement(s); }

std::string lower(std::string s)
{
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

class SVSolverVcf : public testutil::TempDirTest {
protected:
    void SetUp() override
    {
        const std::string missing = testutil::missingTools({"samtools", "bgzip", "tabix", "bcftools"});
        if (!missing.empty()) GTEST_SKIP() << "missing " << missing;
        std::mt19937 rng(7);
        std::string fa;
        for (const char* name : {"chr1", "chr2", "chr5"}) {
            std::string s(3000, 'A');
            for (char& c : s) c = "ACGT"[rng() % 4];
            seq[name] = s;
        }
        // A homology of four bases: chr5[1496, 1500) repeats chr1[1997, 2001).
        seq["chr5"].replace(1496, 4, seq["chr1"].substr(1997, 4));
        for (const char* name : {"chr1", "chr2", "chr5"}) {
            fa += std::string(">") + name + "\n";
            for (size_t i = 0; i < 3000; i += 60) fa += seq[name].substr(i, 60) + "\n";
        }
        tmp_.write("ref.fa", fa);
        ASSERT_EQ(testutil::run("samtools faidx " + path("ref.fa")), 0);
    }

    const std::string& s(const std::string& c) { return seq[c]; }

    // A record of one single breakend: POS pos (0-based), its inserted
    // bases, `aligned` bases of its own side in BNDHAP with the CIGAR of the
    // whole haplotype, support ad.
    std::string bnd(const std::string& chrom, uint32_t pos, int orient, const std::string& ins, size_t aligned, int ad,
                    const std::string& id, bool lowerFar = false)
    {
        const std::string ref = s(chrom).substr(pos, 1);
        std::string B = orient == 1 ? s(chrom).substr(pos + 1 - aligned, aligned) : s(chrom).substr(pos, aligned);
        // Soft-masked bases away from the junction.
        if (lowerFar) B = orient == 1 ? lower(B.substr(0, 30)) + B.substr(30) : B.substr(0, 20) + lower(B.substr(20));
        const std::string n = std::to_string(ins.size()) + "S", m = std::to_string(aligned) + "M";
        const std::string allele = orient == 1 ? ref + ins + "." : "." + ins + ref;
        const std::string cigar = orient == 1 ? m + n : n + m;
        return chrom + "\t" + std::to_string(pos + 1) + "\t" + id + "\t" + ref + "\t" + allele + "\t50\tPASS\t" +
               "SVTYPE=BND;BNDHAP=" + B + "|" + cigar + "\tGT:AD\t0/1:9," + std::to_string(ad);
    }

    std::string header(const std::string& extra = "") const
    {
        return "##fileformat=VCFv4.2\n"
               "##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=3000>\n##contig=<ID=chr5,length=3000>\n"
               "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
               "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Aligned part of the breakend haplotype\">\n"
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
               "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n" +
               extra + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    }

    testutil::SpawnResult run(const std::vector<std::string>& algoArgs, const std::vector<std::string>& driver = {})
    {
        std::vector<std::string> args{"-r", path("ref.fa")};
        args.insert(args.end(), driver.begin(), driver.end());
        args.insert(args.end(), {"--algo", "SVSolver"});
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return testutil::runDriver(args);
    }

    static std::vector<std::string> dataLines(const std::string& text)
    {
        std::vector<std::string> out;
        for (const std::string& l : testutil::lines(text))
            if (!l.empty() && l[0] != '#') out.push_back(l);
        return out;
    }

    std::map<std::string, std::string> seq;
};

// Every record of the hand-made input and what it must become.
TEST_F(SVSolverVcf, PairsRewrittenOthersCopied)
{
    struct Rec {
        std::string line;
        std::string alt;  // the ALT it must get; empty: the record is copied as read
        std::string info; // what INFO gains
    };
    std::vector<Rec> recs;
    auto add = [&](const std::string& line, const std::string& alt = "", const std::string& info = "") {
        recs.push_back({line, alt, info});
    };
    const std::string& c1 = s("chr1");
    const std::string& c2 = s("chr2");
    const std::string& c5 = s("chr5");
    // A breakend nothing matches, at the position of the next record.
    add(bnd("chr1", 1000, 0, "TTGACCATGGCAAGTCCGATAGGACTTACG", 50, 8, "before"));
    // chr1:1001 (R) joins chr2:2001 (L) exactly; AD 2 from one sample is
    // support 2 (counts start at 0), and soft-masked bases still match.
    add(bnd("chr1", 1000, 1, c2.substr(2000, 30), 50, 2, "tra1a", true), c1.substr(1000, 1) + "[chr2:2001[",
        ";BNDOVL=60");
    add("chr1\t1501\tsnv\t" + c1.substr(1500, 1) + "\tN\t30\tPASS\t.\tGT:AD\t0/1:4,4");
    // chr1:2001 (R) joins chr5:1501 (L) across four bases both sides align:
    // the chr5 end was placed at 1497, the left end of the homology.
    add(bnd("chr1", 2000, 1, c5.substr(1500, 30), 50, 5, "hom1"), c1.substr(2000, 1) + "[chr5:1501[",
        ";CIPOS=-4,0;BNDOVL=64");
    // A breakend nothing matches.
    add(bnd("chr1", 2500, 0, "ACGTTGCAAGCTTAGCATCGATCGGATCCA", 50, 8, "alone"));
    // chr2:2601 (R) joins chr1:2801 (L), with too little support on the
    // chr1 side: 1 < 2.
    add(bnd("chr1", 2800, 0, c2.substr(2571, 30), 50, 1, "weak1"));
    // chr2:501 (R) joins, through the novel bases CA, the reverse strand of
    // chr5 left of 2501 (R).
    add(bnd("chr2", 500, 1, "CA" + rc(c5.substr(2473, 28)), 50, 6, "inv1a"), c2.substr(500, 1) + "CA]chr5:2501]",
        ";BNDOVL=58");
    add(bnd("chr2", 2000, 0, c1.substr(971, 30), 50, 6, "tra1b"), "]chr1:1001]" + c2.substr(2000, 1), ";BNDOVL=60");
    add(bnd("chr2", 2600, 1, c1.substr(2800, 30), 50, 6, "weak2"));
    add(bnd("chr5", 1496, 0, c1.substr(1967, 30), 50, 5, "hom2"), "]chr1:1997]" + c5.substr(1496, 1),
        ";CIPOS=0,4;BNDOVL=64");
    {
        // Two alleles: the breakend and a substitution, which keeps its text.
        std::string l = bnd("chr5", 2500, 1, "TG" + rc(c2.substr(473, 28)), 50, 6, "inv1b");
        const char other = c5[2500] == 'A' ? 'C' : 'A';
        const size_t alt = l.find('.', l.find("inv1b"));
        l.insert(alt + 1, std::string(",") + other);
        l.insert(l.find("\tGT:AD"), ",");
        l.replace(l.rfind(':') + 1, std::string::npos, "9,6,3");
        add(l, c5.substr(2500, 1) + "TG]chr2:501]," + other, ";BNDOVL=58,0");
    }
    // Past the header's length of chr5, and a contig the header does not name.
    add("chr5\t3500\tfar\tA\t.\t.\t.\t.\tGT:AD\t0/0:3,0");
    add("chr9\t100\tundeclared\tA\tC\t.\t.\t.\tGT:AD\t0/1:3,3");

    std::string text = header();
    for (const Rec& r : recs) text += r.line + "\n";
    const std::string in = testutil::bgzipVcf(tmp_, "in.vcf", text);
    const std::string out = path("out.vcf.gz");
    const testutil::SpawnResult r = run({"--vcf", in, "--dump_matches", out}, {"-t", "2"});
    ASSERT_EQ(r.status, 0) << r.err;

    int status = -1;
    const std::string body = testutil::capture("bcftools view " + out + " 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    const std::vector<std::string> got = dataLines(testutil::output("bgzip -dc " + out));
    ASSERT_EQ(got.size(), recs.size());
    EXPECT_EQ(dataLines(body).size(), recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
        std::vector<std::string> want = testutil::split(recs[i].line, '\t');
        SCOPED_TRACE(want[2]);
        if (!recs[i].alt.empty()) {
            want[4] = recs[i].alt;
            want[7] += recs[i].info;
        }
        EXPECT_EQ(testutil::split(got[i], '\t'), want);
    }
    const std::string hdr = testutil::output("bgzip -dc " + out + " | grep '^##INFO'");
    EXPECT_NE(hdr.find("##INFO=<ID=BNDOVL,Number=A,Type=Integer,Description=\"Overlapped bases between breakend "
                       "mates\">"),
              std::string::npos)
        << hdr;
    EXPECT_NE(hdr.find("##INFO=<ID=CIPOS,Number=2,Type=Integer"), std::string::npos) << hdr;
    // The output is indexed: a region query finds the chr5 pair end.
    EXPECT_NE(testutil::output("tabix " + out + " chr5:1497-1497").find("hom2"), std::string::npos);
    // Each candidate on standard error: overlap, junction offset, both ends with their support.
    EXPECT_NE(r.err.find("60\t0\tchr1:1001:R\t2\tchr2:2001:L\t6\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("64\t4\tchr1:2001:R\t5\tchr5:1497:L\t5\n"), std::string::npos) << r.err;

    // Support 1 admits the weak pair; every other record comes out as before.
    const std::string out2 = path("out2.vcf.gz");
    const testutil::SpawnResult r2 = run({"-v", in, "--min_support", "1", out2});
    ASSERT_EQ(r2.status, 0) << r2.err;
    EXPECT_EQ(r2.err.find("chr1:1001:R"), std::string::npos) << "candidates dumped unasked";
    const std::vector<std::string> got2 = dataLines(testutil::output("bgzip -dc " + out2));
    ASSERT_EQ(got2.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const std::vector<std::string> f = testutil::split(got2[i], '\t');
        if (f[2] == "weak1")
            EXPECT_EQ(f[4], "]chr2:2601]" + s("chr1").substr(2800, 1));
        else if (f[2] == "weak2")
            EXPECT_EQ(f[4], s("chr2").substr(2600, 1) + "[chr1:2801[");
        else
            EXPECT_EQ(got2[i], got[i]);
    }
}

// Inputs SVSolver cannot use end the run with a clear message and status 1,
// and leave no output.
TEST_F(SVSolverVcf, RefusedInputs)
{
    const std::string a = bnd("chr1", 1000, 1, s("chr2").substr(2000, 30), 50, 2, "a");
    const std::string b = bnd("chr2", 2000, 0, s("chr1").substr(971, 30), 50, 6, "b");
    auto withHap = [&](const std::string& line, const std::string& hap) {
        std::string l = line;
        const size_t at = l.find("BNDHAP=") + 7;
        l.replace(at, l.find('\t', at) - at, hap);
        return l;
    };
    tmp_.write("plain.vcf", header() + a + "\n" + b + "\n");
    struct Case {
        const char* what;
        std::string input;
        const char* message;
    };
    const Case cases[] = {
        {"no index", path("plain.vcf"), "Failed to load index"},
        {"bases that are none",
         testutil::bgzipVcf(tmp_, "bad_bases.vcf", header() + withHap(a, "ACGT1ACGT|9M30S") + "\n"),
         "Malformed BNDHAP"},
        {"no CIGAR", testutil::bgzipVcf(tmp_, "bad_cigar.vcf", header() + withHap(a, "ACGTACGT|8Q30S") + "\n"),
         "'8Q30S' is no CIGAR"},
        {"CIGAR of another length",
         testutil::bgzipVcf(tmp_, "bad_length.vcf", header() + withHap(a, "ACGTACGT|20M30S") + "\n"),
         "covers 50 bases where the haplotype has 38"},
        {"missing file", path("none.vcf.gz"), "Failed to open vcf file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = path(std::string("o_") + c.what + ".vcf.gz");
        const testutil::SpawnResult r = run({"--vcf", c.input, out});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::fileExists(out));
    }
    // Records out of order (tabix would not index them: each file gets the
    // index of a sorted file, as a stale index would be).
    const std::string early = bnd("chr1", 900, 1, s("chr2").substr(2000, 30), 50, 2, "early");
    const std::string later = bnd("chr1", 1500, 1, s("chr2").substr(2000, 30), 50, 2, "later");
    ASSERT_EQ(testutil::run("bgzip -c " + path("plain.vcf") + " > " + path("sorted.vcf.gz") + " && tabix -p vcf " +
                            path("sorted.vcf.gz")),
              0);
    const struct {
        const char* what;
        std::string body;
    } unsorted[] = {
        {"back_on_contig", a + "\n" + early + "\n" + b + "\n"},
        {"contig_again", a + "\n" + b + "\n" + later + "\n"},
    };
    for (const auto& u : unsorted) {
        SCOPED_TRACE(u.what);
        const std::string name = std::string(u.what) + ".vcf";
        tmp_.write(name, header() + u.body);
        ASSERT_EQ(testutil::run("bgzip -f " + path(name) + " && cp " + path("sorted.vcf.gz.tbi") + " " +
                                path(name + ".gz.tbi")),
                  0);
        const std::string out = path("o_unsorted.vcf.gz");
        const testutil::SpawnResult r = run({"--vcf", path(name + ".gz"), out});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Unsorted vcf file"), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::fileExists(out));
    }
}

TEST_F(SVSolverVcf, RefusedCommandLines)
{
    const std::string in = testutil::bgzipVcf(tmp_, "in.vcf", header());
    const std::string out = path("out.vcf.gz");
    struct Case {
        std::vector<std::string> driver;
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<std::string> ref{"-r", path("ref.fa")};
    const Case cases[] = {
        {{}, {"--vcf", in, out}, "Error: SVSolver: Missing reference"},
        {ref, {"--vcf", in}, "SVSolver: missing output file"},
        {ref, {"--vcf", in, "--bogus", out}, "SVSolver: unknown option"},
        {ref, {out}, "SVSolver: Missing the input VCF (--vcf)"},
        {ref, {"--vcf", in, "--min_match", "0", out}, "min_match"},
        {ref, {"--vcf", in, "--min_support", "x", out}, "min_support"},
        {ref, {"--vcf", in, in}, "is also an input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.driver;
        args.insert(args.end(), {"--algo", "SVSolver"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const testutil::SpawnResult r = testutil::runDriver(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::fileExists(out));
    }
    // One pass over the whole genome: a shard is refused.
    const testutil::SpawnResult shard = run({"--vcf", in, out}, {"--shard", "chr1:1-1000"});
    EXPECT_NE(shard.status, 0);
    EXPECT_NE(shard.err.find("does not support"), std::string::npos) << shard.err;
    EXPECT_FALSE(testutil::fileExists(out));
    // Listed among the algos, its usage naming the input option.
    const testutil::SpawnResult list = testutil::runDriver({"--help", "algo"});
    EXPECT_NE((list.out + list.err).find("SVSolver"), std::string::npos);
    const testutil::SpawnResult usage = testutil::runDriver({"--help", "algo", "SVSolver"});
    EXPECT_NE((usage.out + usage.err).find("--vcf"), std::string::npos) << usage.out << usage.err;
}

// An input of no breakends: the header gains the two INFO lines, every
// record is copied.
TEST_F(SVSolverVcf, NothingToPairCopiesTheInput)
{
    const std::string body = "chr1\t10\t.\t" + s("chr1").substr(9, 1) + "\tN\t.\t.\tDP=5\tGT:AD\t0/1:3,2\n" +
                             "chr2\t20\t.\t" + s("chr2").substr(19, 1) + "\t.\t.\t.\t.\tGT:AD\t0/0:3,0\n";
    const std::string in = testutil::bgzipVcf(tmp_, "in.vcf", header() + body);
    const std::string out = path("out.vcf");
    const testutil::SpawnResult r = run({"--vcf", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = testutil::slurp(out);
    EXPECT_EQ(dataLines(text), dataLines(body));
    EXPECT_NE(text.find("##INFO=<ID=BNDOVL"), std::string::npos);
    int status = -1;
    testutil::capture("bcftools view " + out + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
}

} // namespace
