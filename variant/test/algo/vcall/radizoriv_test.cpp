// Radizoriv through the driver on small hand-made alignments (SAM text made
// into BAM by samtools): the option checks and messages, the usage text,
// sample selection, SNP and indel calls and their gates, reference letters
// without a genotype row, given alleles, and the merge order check.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

using testutil::SpawnResult;

// Runs the Radizoriv algorithm end to end through the driver binary and checks the VCF it writes.
// Each fixture test builds a seeded random two-contig reference and writes reads as SAM text with
// the read, refRead, snpRead and delRead builders. bam turns that text into a sorted, indexed BAM,
// and call spawns the driver on it. records, at and gt read the output back by column, and the
// tests compare them with the expected calls, exit status and stderr messages. The stand-alone
// merge test writes its partial VCFs directly and needs only bgzip and tabix.
SpawnResult driver(const std::vector<std::string>& args) { return testutil::spawnProgram(RAVELITH_DRIVER, args); }

// The data lines of a VCF (bgzip-compressed or plain), split into columns.
std::vector<std::vector<std::string>> records(const std::string& path)
{
    // Each element is one data line split on tabs, so index 1 is POS, 3 REF, 4 ALT, 5 QUAL, 7 INFO
    // and 9 onward the sample columns.
    std::vector<std::vector<std::string>> out;
    // The path is shell-quoted because it is pasted into a command line that the shell runs.
    for (const std::string& l : testutil::lines(testutil::capture("bgzip -dc " + testutil::shellQuote(path)))) {
        // Header lines and blank lines are dropped, so an output with only a header gives an empty
        // result, which the tests read as "no calls".
        if (l.empty() || l[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(l);
        std::string x;
        while (std::getline(ss, x, '\t')) f.push_back(x);
        // The column count is not checked here; at and gt guard their own indexes.
        out.push_back(f);
    }
    return out;
}

// Linear scan that returns the first record whose POS text equals pos1 in decimal, or null when
// none matches. The pointer points into recs, so recs must still be alive when it is used.
const std::vector<std::string>* at(const std::vector<std::vector<std::string>>& recs, int pos1)
{
    for (const auto& r : recs)
        if (r.size() > 1 && r[1] == std::to_string(pos1)) return &r;
    return nullptr;
}

// Sample columns start after the eight fixed VCF columns and FORMAT, so sample s is column 9+s.
std::string gt(const std::vector<std::string>& rec, size_t sample = 0)
{
    // Only the text before the first ':' is kept, so "0/1:35:..." gives "0/1"; without a ':', find
    // gives npos and the whole column is returned. A missing sample column gives "".
    return rec.size() > 9 + sample ? rec[9 + sample].substr(0, rec[9 + sample].find(':')) : "";
}

// A reference of two contigs and reads written as SAM text.
class RadizorivTest : public testutil::TempDirTest {
protected:
    // Called before each fixture test; the reference built here is what every read builder copies
    // its bases from.
    void SetUp() override
    {
        if (!testutil::haveTool("samtools") || !testutil::haveTool("bgzip")) GTEST_SKIP() << "samtools missing";
        // A fixed seed makes chr1 and chr2 the same on every run, so the alternate bases chosen
        // from chr1 in the tests are reproducible.
        std::mt19937 rng(36);
        for (int i = 0; i < 3000; ++i) chr1 += "ACGT"[rng() % 4];
        for (int i = 0; i < 600; ++i) chr2 += "ACGT"[rng() % 4];
        // Index 1499 is 0-based, so the letter sits at 1-based 1500. The SNP and emit-mode tests
        // rely on exactly that position.
        chr1[1499] = 'R'; // an IUPAC letter at 1-based 1500
        ref = path("ref.fa");
        testutil::writeFile(ref, ">chr1\n" + chr1 + "\n>chr2\n" + chr2 + "\n");
        // faidx writes the .fai index next to the FASTA; ASSERT stops the test if it fails.
        ASSERT_EQ(testutil::run("samtools faidx " + ref), 0);
    }

    // One read of 100 bases at 1-based pos of chr1 (or a given sequence and
    // cigar), as a SAM line.
    std::string read(const std::string& name, int pos, const std::string& seq, const std::string& cigar,
                     const std::string& rg = "rgA", int flag = 0) const
    {
        // Every read lands on chr1 with MAPQ 60 and no mate. The quality string is all 'I', which
        // is Phred 40 in Phred+33, and the RG tag picks the sample through the @RG header lines
        // written by bam.
        return name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos) + "\t60\t" + cigar +
               "\t*\t0\t0\t" + seq + "\t" + std::string(seq.size(), 'I') + "\tRG:Z:" + rg + "\n";
    }
    std::string refRead(const std::string& name, int pos, const std::string& rg = "rgA") const
    {
        // pos is 1-based, hence pos-1. The read needs 100 bases of chr1 from there, so pos must be
        // at most 2901.
        return read(name, pos, chr1.substr((size_t)pos - 1, 100), "100M", rg);
    }
    // A read over pos1 with base b there.
    std::string snpRead(const std::string& name, int start, int pos1, char b, const std::string& rg = "rgA") const
    {
        // pos1 must fall inside the read: for example, start 340 and pos1 400 change offset 60.
        std::string s = chr1.substr((size_t)start - 1, 100);
        s[(size_t)(pos1 - start)] = b;
        return read(name, start, s, "100M", rg);
    }
    // A read deleting len bases after 1-based position c.
    std::string delRead(const std::string& name, int start, int c, int len, const std::string& rg = "rgA") const
    {
        // before counts the matched bases up to and including c. For start 650, c 699 and len 3:
        // before is 50, 700..702 are deleted, and the read resumes at 0-based 702 (1-based 703)
        // with cigar 50M3D50M.
        const int before = c - start + 1;
        // The read still carries 100 bases, so the cigar's matched lengths add up to 100 around
        // the deletion.
        std::string s = chr1.substr((size_t)start - 1, (size_t)before) + chr1.substr((size_t)(c + len), 100 - before);
        return read(name, start, s,
                    std::to_string(before) + "M" + std::to_string(len) + "D" + std::to_string(100 - before) + "M", rg);
    }

    // Each call writes its own name.sam and name.bam in the temp directory, so tests with
    // different names do not overwrite each other.
    std::string bam(const std::string& name, const std::string& body)
    {
        const std::string sam = path(name + ".sam"), out = path(name + ".bam");
        // The header declares both contigs with their real lengths and two read groups: rgA maps
        // to sample A and rgB to sample B.
        testutil::writeFile(sam, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(chr1.size()) +
                                     "\n@SQ\tSN:chr2\tLN:" + std::to_string(chr2.size()) +
                                     "\n@RG\tID:rgA\tSM:A\n@RG\tID:rgB\tSM:B\n" + body);
        // Sorting orders the lines by position before indexing, whatever order the body was
        // written in. EXPECT records a failure but still returns the path.
        EXPECT_EQ(testutil::run("samtools sort -o " + out + " " + sam + " 2>/dev/null && samtools index " + out), 0);
        return out;
    }

    SpawnResult call(const std::string& in, const std::vector<std::string>& opts, const std::string& out,
                     const std::string& threads = "2")
    {
        // The caller's options are inserted before the output path, which must be the last
        // argument. Threads default to 2.
        std::vector<std::string> a = {"driver", "-t", threads, "-r", ref, "-i", in, "--algo", "Radizoriv"};
        a.insert(a.end(), opts.begin(), opts.end());
        a.push_back(out);
        return driver(a);
    }

    // chr1 has 3000 random bases with the IUPAC letter; chr2 has 600 and no reads are placed on
    // it.
    std::string chr1, chr2, ref;
};

TEST_F(RadizorivTest, OptionErrors)
{
    std::string body;
    // Reads alternate between rgA and rgB, so both samples A and B exist for the --sample cases.
    for (int i = 0; i < 10; ++i) body += refRead("r" + std::to_string(i), 100 + i * 10, i % 2 ? "rgA" : "rgB");
    const std::string in = bam("opt", body), out = path("o.vcf.gz");
    const std::string R = "Radizoriv";
    struct Case {
        std::vector<std::string> args; // after -r ref -i in (or instead, with "!")
        std::string message;
    } cases[] = {
        {{"--var_type", "snps", out}, R + ": unknown variant type snps"},
        {{"--emit_mode", "gvcf", out}, R + ": unknown emit mode gvcf"},
        {{"--genotype_model", "flat", out}, R + ": unknown genotype model flat"},
        {{"--min_base_qual", "256", out}, R + ": invalid min_base_qual 256"},
        {{"--min_base_qual", "-1", out}, R + ": invalid min_base_qual -1"},
        {{"--ploidy", "0", out}, R + ": invalid ploidy 0"},
        {{"--bogus", out}, R + ": unknown option"},
        {{}, R + ": missing output file"},
        {{out, path("x.vcf")}, R + ": extra argument after output"},
        {{"--merge", out, path("p1.vcf.gz")}, R + ": --merge must not have input reference or bam files"},
        {{"--sample", "A,A", out}, R + ": invalid sample list"},
        {{"--sample", "A,Z", out}, R + ": invalid sample list"},
        {{"--read_flag_mask", "drop=NOSUCHFLAG", out}, "read_flag_mask"},
    };
    // Each case is run without -t, so only the argument check is exercised. It must exit 1 and
    // stderr must contain the expected message.
    for (const Case& c : cases) {
        std::vector<std::string> a = {"driver", "-r", ref, "-i", in, "--algo", "Radizoriv"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        const SpawnResult r = driver(a);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
    // The sample list names every mistake once before failing.
    SpawnResult r = driver({"driver", "-r", ref, "-i", in, "--algo", "Radizoriv", "--sample", "A,A,Z", out});
    // One run reports both the duplicate A and the unknown Z, so the list check goes on past the
    // first bad name.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Radizoriv: sample name A is already specified"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Radizoriv: sample name Z is not in input"), std::string::npos) << r.err;
    // Missing inputs, and a merge without partial files.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } setup[] = {
        {{"driver", "-i", in, "--algo", "Radizoriv", out}, "Radizoriv: Missing reference"},
        {{"driver", "-r", ref, "--algo", "Radizoriv", out}, "Radizoriv: Missing bam input"},
        {{"driver", "--algo", "Radizoriv", out}, "Radizoriv: Missing reference and bam input"},
        {{"driver", "--algo", "Radizoriv", "--merge", out}, "Radizoriv: no partial files for merge"},
    };
    // Every entry must fail with status 1 and name what is missing.
    for (const auto& c : setup) {
        r = driver(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
    // Accepted edges: var_type in any case, min_base_qual 255, ploidy 3.
    for (const std::vector<std::string>& ok : std::vector<std::vector<std::string>>{
             {"--var_type", "Indel"}, {"--var_type", "ALL"}, {"--min_base_qual", "255"}, {"--ploidy", "3"}}) {
        // Each accepted variant writes the same out path; only the exit status is checked here.
        r = call(in, ok, out);
        EXPECT_EQ(r.status, 0) << ok[0] << " " << ok[1] << "\n" << r.err;
    }
    // The extra-argument case named x.vcf, and that rejected run must not have created it.
    EXPECT_FALSE(testutil::fileExists(path("x.vcf")));
    // Reads without read groups have no sample to be called for.
    testutil::writeFile(path("norg.sam"),
                        "@SQ\tSN:chr1\tLN:3000\n@SQ\tSN:chr2\tLN:600\nu\t0\tchr1\t100\t60\t100M\t*\t0\t0\t" +
                            chr1.substr(99, 100) + "\t" + std::string(100, 'I') + "\n");
    // A single read needs no sort, so view -b is enough before indexing. The SAM has neither an
    // @RG line nor an RG tag.
    ASSERT_EQ(testutil::run("samtools view -b -o " + path("norg.bam") + " " + path("norg.sam") +
                            " 2>/dev/null && samtools index " + path("norg.bam")),
              0);
    r = call(path("norg.bam"), {}, out);
    EXPECT_EQ(r.status, 1);
    // With no read group the run fails with status 1 instead of calling an empty sample set.
    EXPECT_NE(r.err.find("no readgroup"), std::string::npos) << r.err;
}

TEST_F(RadizorivTest, UsageListsTheDocumentedOptions)
{
    // Usage must exit with status 0 even though no output file is given.
    const SpawnResult r = driver({"driver", "-h", "--algo", "Radizoriv"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Both streams are joined, because the check does not depend on which stream the usage goes
    // to.
    const std::string text = r.out + r.err;
    EXPECT_NE(text.find("Usage for Radizoriv:"), std::string::npos) << text;
    for (const char* o : {"--annotation", "--dbsnp", "--var_type", "--call_conf", "--emit_conf", "--emit_mode",
                          "--genotype_model", "--min_base_qual", "--ploidy", "--given"})
        EXPECT_NE(text.find(o), std::string::npos) << o;
    // These three options are accepted (see OptionErrors) but must not appear in the usage text.
    for (const char* o : {"--merge", "--read_flag_mask", "--sample"}) EXPECT_EQ(text.find(o), std::string::npos) << o;
    EXPECT_NE(testutil::capture(std::string(RAVELITH_DRIVER) + " --help algo 2>&1").find("Radizoriv"),
              std::string::npos);
}

TEST_F(RadizorivTest, SnpCallsGatesAndSamples)
{
    // 1-based 400: sample A het (10 of 20 reads C/T...), sample B hom-ref;
    // 700: A hom-alt with one read deleting it (called); 900: the same
    // with two deleting reads (not called, too many deletions); 1500: the
    // IUPAC letter R under reads that disagree with everything.
    std::string body;
    int n = 0;
    // A counter gives each read a unique name q0, q1, ... across all sites.
    auto name = [&] { return "q" + std::to_string(n++); };
    // The alternate always differs from the reference: G when the reference base is A, otherwise
    // A. The same pattern picks the other alternates.
    const char alt400 = chr1[399] == 'A' ? 'G' : 'A';
    const char alt700 = chr1[699] == 'C' ? 'T' : 'C';
    const char alt900 = chr1[899] == 'C' ? 'T' : 'C';
    // For each i, rgA and rgB each get one read starting at 340+2i (340..378), so each sample has
    // 20 reads over 400. Odd i make A carry the alternate, giving 10 of 20.
    for (int i = 0; i < 20; ++i) {
        const int s = 340 + i * 2;
        body += i % 2 ? snpRead(name(), s, 400, alt400) : refRead(name(), s);
        body += refRead(name(), s, "rgB");
    }
    // Nineteen alternate reads plus the deleting read make 20 reads over 700; 1 of 20 is 5%, which
    // does not exceed the limit.
    for (int i = 0; i < 19; ++i) body += snpRead(name(), 640 + i * 2, 700, alt700);
    body += delRead(name(), 650, 699, 3); // deletes 700..702
    for (int i = 0; i < 19; ++i) body += snpRead(name(), 840 + i * 2, 900, alt900);
    body += delRead(name(), 850, 899, 3);
    // This read deletes 899..902, so two of the 21 reads over 900 are deletions.
    body += delRead(name(), 852, 898, 4);
    // Reads over the R letter alternate between G and A.
    for (int i = 0; i < 20; ++i) body += snpRead(name(), 1450 + i * 2, 1500, i % 2 ? 'G' : 'A');
    const std::string in = bam("snp", body), out = path("snp.vcf.gz");
    SpawnResult r = call(in, {}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    auto recs = records(out);
    const auto* s400 = at(recs, 400);
    ASSERT_NE(s400, nullptr);
    // REF is the reference base and ALT the chosen alternate.
    EXPECT_EQ((*s400)[3], std::string(1, chr1[399]));
    EXPECT_EQ((*s400)[4], std::string(1, alt400));
    EXPECT_EQ(gt(*s400, 0), "0/1");
    EXPECT_EQ(gt(*s400, 1), "0/0");
    ASSERT_NE(at(recs, 700), nullptr);
    EXPECT_EQ(gt(*at(recs, 700)), "1/1");
    EXPECT_EQ(at(recs, 900), nullptr) << "2 deletions among 21 reads exceed 5%";
    EXPECT_EQ(at(recs, 1500), nullptr);
    // bcftools reads the file through its index.
    EXPECT_EQ(testutil::capture("bcftools view -H -r chr1:400 " + out + " | cut -f2"), "400\n");

    // Other ploidies: the hom-alt site keeps all copies on the alternate.
    for (const auto& [ploidy, want] : std::vector<std::pair<std::string, std::string>>{{"1", "1"}, {"3", "1/1/1"}}) {
        const std::string o = path("p" + ploidy + ".vcf.gz");
        // Only sample A is called; B's reads are left out.
        r = call(in, {"--ploidy", ploidy, "--sample", "A"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto rs = records(o);
        ASSERT_NE(at(rs, 700), nullptr) << "ploidy " << ploidy;
        EXPECT_EQ(gt(*at(rs, 700)), want);
        // At ploidy 3 the 10-of-20 site at 400 is still expected to be called.
        if (ploidy == "3") {
            EXPECT_NE(at(rs, 400), nullptr);
        }
    }
    // dbSNP IDs.
    testutil::writeFile(path("db.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n"
                                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t400\trs400\t" +
                                            std::string(1, chr1[399]) + "\t" + std::string(1, alt400) + "\t.\t.\t.\n");
    // tabix indexes the bgzipped dbSNP file so it can be read by region.
    ASSERT_EQ(testutil::run("bgzip -f " + path("db.vcf") + " && tabix -p vcf " + path("db.vcf.gz")), 0);
    const std::string withDb = path("db_out.vcf.gz");
    r = call(in, {"-d", path("db.vcf.gz")}, withDb);
    ASSERT_EQ(r.status, 0) << r.err;
    recs = records(withDb);
    ASSERT_NE(at(recs, 400), nullptr);
    // The ID comes from the matching dbSNP record, and DB is expected in INFO.
    EXPECT_EQ((*at(recs, 400))[2], "rs400");
    EXPECT_NE((*at(recs, 400))[7].find("DB"), std::string::npos);
    ASSERT_NE(at(recs, 700), nullptr);
    // 700 has no dbSNP entry, so its ID stays ".".
    EXPECT_EQ((*at(recs, 700))[2], ".");

    // Sample selection orders the columns; reads of other samples are left
    // out (B alone has no variant at 400).
    const std::string ba = path("ba.vcf.gz"), b = path("b.vcf.gz");
    ASSERT_EQ(call(in, {"--sample", "B,A"}, ba).status, 0);
    // The #CHROM line lists the samples in the order given to --sample, not the BAM header order.
    EXPECT_NE(testutil::capture("bgzip -dc " + ba + " | grep '^#CHROM'").find("FORMAT\tB\tA"), std::string::npos);
    recs = records(ba);
    ASSERT_NE(at(recs, 400), nullptr);
    // Columns follow the B,A order, so B's hom-ref genotype is now sample 0.
    EXPECT_EQ(gt(*at(recs, 400), 0), "0/0");
    EXPECT_EQ(gt(*at(recs, 400), 1), "0/1");
    ASSERT_EQ(call(in, {"--sample", "B"}, b).status, 0);
    EXPECT_EQ(at(records(b), 400), nullptr);

    // Emit mode all: a record at every position with a genotype row, reads
    // or not, none at the IUPAC letter; "." QUAL where no read covers.
    const std::string all = path("all.vcf.gz");
    // The interval 1450..1600 is inclusive, 151 positions. Leaving out the IUPAC letter gives the
    // 150 records checked below.
    r = driver({"driver", "-t", "2", "-r", ref, "-i", in, "--interval", "chr1:1450-1600", "--algo", "Radizoriv",
                "--emit_mode", "all", all});
    ASSERT_EQ(r.status, 0) << r.err;
    recs = records(all);
    EXPECT_EQ(recs.size(), 150u);
    EXPECT_EQ(at(recs, 1500), nullptr);
    // Reads start at 1450+2i for i below 20, so the last starts at 1488 and ends at 1587.
    ASSERT_NE(at(recs, 1595), nullptr); // the last read ends at 1587
    // QUAL is column 5; with no covering read it is "." and the genotype is "./.".
    EXPECT_EQ((*at(recs, 1595))[5], ".");
    EXPECT_EQ(gt(*at(recs, 1595)), "./.");
    ASSERT_NE(at(recs, 1560), nullptr);
    EXPECT_NE((*at(recs, 1560))[5], ".");
}

TEST_F(RadizorivTest, IndelCandidatesNeedFiveReads)
{
    // 20 reads over 1-based 1000 and 2000; five delete the two bases after
    // 1000, four the two after 2000.
    std::string body;
    int n = 0;
    for (int c : {1000, 2000}) {
        const int deleting = c == 1000 ? 5 : 4;
        for (int i = 0; i < 20; ++i) {
            // Reads start at c-60+2i, from c-60 to c-22, so all 20 cover c and the two bases after
            // it.
            const int s = c - 60 + i * 2;
            const std::string nm = "d" + std::to_string(n++);
            // The first `deleting` reads delete the two bases after c; the rest match the
            // reference.
            body += i < deleting ? delRead(nm, s, c, 2) : refRead(nm, s);
        }
    }
    const std::string in = bam("indel", body);
    // One and three threads must give the same single record.
    for (const std::string threads : {"1", "3"}) {
        const std::string out = path("indel" + threads + ".vcf.gz");
        const SpawnResult r = call(in, {"--var_type", "indel"}, out, threads);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto recs = records(out);
        const auto* d = at(recs, 1000);
        ASSERT_NE(d, nullptr) << testutil::capture("bgzip -dc " + out);
        // REF is the anchor base at 1000 plus the two deleted bases (1-based 1000..1002), and ALT
        // is the anchor alone.
        EXPECT_EQ((*d)[3], chr1.substr(999, 3));
        EXPECT_EQ((*d)[4], chr1.substr(999, 1));
        EXPECT_EQ(gt(*d), "0/1");
        // Four deleting reads fall below the five-read threshold, so 2000 gets no candidate.
        EXPECT_EQ(at(recs, 2000), nullptr);
        EXPECT_EQ(recs.size(), 1u);
    }
    // SNPs only (the default): no indel record.
    const std::string snp = path("snp.vcf.gz");
    ASSERT_EQ(call(in, {}, snp).status, 0);
    // The default variant type leaves out the deletion at 1000, and no SNP is present, so the
    // output has no records.
    EXPECT_TRUE(records(snp).empty());
}

TEST_F(RadizorivTest, GivenAlleles)
{
    // Reads carry a het SNP at 1-based 500; the given file names REF ACT /
    // ALT AGT one base before it (a SNP at 500 once trimmed, when 499..501
    // reads A?T), an N alternative at 520 (a letter without a genotype
    // row), a filtered record at 650 and a record without alternative at
    // 700.
    const char alt500 = chr1[499] == 'G' ? 'C' : 'G';
    std::string body;
    // Reads start at 410+4i (410..486) and all cover 500. Odd i carry the alternate, making the
    // site het.
    for (int i = 0; i < 20; ++i)
        body += i % 2 ? snpRead("g" + std::to_string(i), 410 + i * 4, 500, alt500)
                      : refRead("g" + std::to_string(i), 410 + i * 4);
    const std::string in = bam("given", body);
    const std::string hdr = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=600>\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // r499 is 1-based 499..501, and a499 changes only its middle base.
    const std::string r499 = chr1.substr(498, 3);
    std::string a499 = r499;
    a499[1] = alt500;
    // Four given records: 499 (trims to a SNP at 500), an N alternative at 520, 650 with FILTER
    // q10, and 700 with ALT ".".
    const std::string text = hdr + "chr1\t499\t.\t" + r499 + "\t" + a499 + "\t.\tPASS\t.\n" + "chr1\t520\t.\t" +
                             chr1.substr(519, 1) + "\tN\t.\t.\t.\n" + "chr1\t650\t.\t" + chr1.substr(649, 1) +
                             "\tA,C,G,T\t.\tq10\t.\n" + "chr1\t700\t.\t" + chr1.substr(699, 1) + "\t.\t.\t.\t.\n";
    testutil::writeFile(path("given.vcf"), text);
    ASSERT_EQ(testutil::run("bgzip -f " + path("given.vcf") + " && tabix -p vcf " + path("given.vcf.gz")), 0);
    const std::string out = path("g.vcf.gz"), all = path("gall.vcf.gz");
    SpawnResult r = call(in, {"--given", path("given.vcf.gz")}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    auto recs = records(out);
    // Without --emit_mode all, only the SNP at 500 is written.
    ASSERT_EQ(recs.size(), 1u) << testutil::capture("bgzip -dc " + out);
    EXPECT_EQ(recs[0][1], "500");
    EXPECT_EQ(recs[0][4], std::string(1, alt500));
    EXPECT_EQ(gt(recs[0]), "0/1");
    r = call(in, {"--given", path("given.vcf.gz"), "--emit_mode", "all"}, all);
    ASSERT_EQ(r.status, 0) << r.err;
    recs = records(all);
    std::vector<std::string> positions;
    for (const auto& x : recs) positions.push_back(x[1]);
    // In all mode, 520 and 700 are written but the filtered record at 650 is not.
    EXPECT_EQ(positions, (std::vector<std::string>{"500", "520", "700"}));
    ASSERT_EQ(recs.size(), 3u);
    // The N alternative is not copied into ALT, and the site is called hom-ref.
    EXPECT_NE(recs[1][4], "N");
    EXPECT_EQ(gt(recs[1]), "0/0");
    // The record without an alternative keeps "." in both ALT and QUAL.
    EXPECT_EQ(recs[2][4], ".");
    EXPECT_EQ(recs[2][5], ".");
    // A given file over other contigs is refused.
    testutil::writeFile(path("bad.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chrX,length=10>\n"
                                         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrX\t1\t.\tA\tC\t.\t.\t.\n");
    ASSERT_EQ(testutil::run("bgzip -f " + path("bad.vcf") + " && tabix -p vcf " + path("bad.vcf.gz")), 0);
    r = call(in, {"--given", path("bad.vcf.gz")}, path("bad_out.vcf.gz"));
    EXPECT_EQ(r.status, 1);
    // The given file names only chrX, which the reference does not have; the run fails with status
    // 1.
    EXPECT_NE(r.err.find("are not compatible with the reference"), std::string::npos) << r.err;
}

TEST_F(RadizorivTest, MergeKeepsOrderAndRefusesDisorder)
{
    // Pick an alternate that differs from the reference base at 1200.
    const char alt = chr1[1199] == 'A' ? 'C' : 'A';
    std::string body;
    for (int i = 0; i < 20; ++i) {
        body += snpRead("m" + std::to_string(i), 1150 + i * 2, 1200, alt);
        body += snpRead("n" + std::to_string(i), 2150 + i * 2, 2200, alt == 'A' && chr1[2199] == 'A' ? 'C' : alt);
    }
    const std::string in = bam("merge", body);
    const std::string whole = path("whole.vcf.gz"), p1 = path("p1.vcf.gz"), p2 = path("p2.vcf.gz");
    // The unsharded run is the baseline that the merge must reproduce.
    ASSERT_EQ(call(in, {}, whole).status, 0);
    // The two shards split chr1 between 1500 and 1501. The second shard also covers chr2.
    ASSERT_EQ(driver({"driver", "-r", ref, "-i", in, "--shard", "chr1:1-1500", "--algo", "Radizoriv", p1}).status, 0);
    ASSERT_EQ(driver({"driver", "-r", ref, "-i", in, "--shard", "chr1:1501-3000", "--shard", "chr2", "--algo",
                      "Radizoriv", p2})
                  .status,
              0);
    const std::string merged = path("merged.vcf.gz"), wrong = path("wrong.vcf.gz");
    SpawnResult r = driver({"driver", "--algo", "Radizoriv", "--merge", merged, p1, p2});
    ASSERT_EQ(r.status, 0) << r.err;
    // Merging the parts in order must give exactly the whole run's records, one at 1200 and one at
    // 2200.
    EXPECT_EQ(records(merged), records(whole));
    EXPECT_EQ(records(merged).size(), 2u);
    // Either tool may confirm the index; the check passes if one of them succeeds.
    EXPECT_EQ(testutil::run("bcftools index -n " + merged + " >/dev/null 2>&1 || tabix -l " + merged), 0);
    // With the parts given in reverse order, the first record of p1 comes before the last of p2,
    // so the merge must fail.
    r = driver({"driver", "--algo", "Radizoriv", "--merge", wrong, p2, p1});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("out of order"), std::string::npos) << r.err;
    // No index is left behind for the refused merge.
    EXPECT_FALSE(testutil::fileExists(wrong + ".tbi"));
}

// Parts that cannot be trusted are refused by name before an output is
// started: a last record cut short (with and without the rest of the file
// intact), a compressed file cut short or damaged, a part out of order
// inside, and a record the reader would refuse.
TEST(RadizorivMerge, DamagedPartsAreRefusedByName)
{
    // Only bgzip and tabix are needed here, since the parts are written directly.
    if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bgzip or tabix missing";
    testutil::TempDir d("rv_merge");
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=10000>\n##contig=<ID=chr2,length=10000>\n"
                             "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    // Each record is a het A>C call with GT 0/1 for sample S1.
    auto rec = [](const char* contig, int pos) {
        return std::string(contig) + "\t" + std::to_string(pos) + "\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n";
    };
    // bgzip -f replaces name with name.gz; the returned path is the compressed part.
    auto part = [&](const std::string& name, const std::string& text) {
        d.write(name, text);
        EXPECT_EQ(testutil::run("bgzip -f " + d.file(name)), 0);
        return d.file(name + ".gz");
    };
    // The damaged parts are refused before any index is looked at; the
    // good ones are merged with theirs.
    const std::string first = part("first.vcf", head + rec("chr1", 100) + rec("chr1", 200));
    const std::string good = part("good.vcf", head + rec("chr1", 300) + rec("chr2", 50));
    ASSERT_EQ(testutil::run("tabix -p vcf " + first + " && tabix -p vcf " + good), 0);
    const std::string merged = d.file("merged.vcf.gz");
    SpawnResult r = driver({"driver", "--algo", "Radizoriv", "--merge", merged, first, good});
    // Two sound parts merge with status 0, so the failures below come from the damaged part alone.
    ASSERT_EQ(r.status, 0) << r.err; // sound parts pass the check

    std::string cutShort = head + rec("chr1", 300) + rec("chr2", 50);
    // Dropping the tail removes the final newline and cuts the last record, leaving every earlier
    // line intact.
    cutShort.resize(cutShort.size() - 6); // "\t0/1\n" lost
    std::string cutBgzf = testutil::slurp(good);
    // Forty bytes are more than the 28-byte BGZF end-of-file block, so the cut reaches into the
    // data block before it.
    cutBgzf.resize(cutBgzf.size() - 40);
    std::string flipped = testutil::slurp(good);
    // The 30 bytes altered lie past the 18-byte BGZF block header, inside compressed data.
    for (size_t i = 30; i < 60 && i < flipped.size(); ++i) flipped[i] = (char)(flipped[i] ^ 0x5a);
    const struct {
        const char* what;
        std::string path;
        const char* message;
    } cases[] = {
        {"last record cut short", part("short.vcf", cutShort), "line 7: the last line is cut short"},
        {"last record cut inside a column", part("short2.vcf", head + rec("chr1", 300) + "chr2\t50\t.\tA"),
         "line 7: the last line is cut short"},
        {"compressed file cut short", d.write("cut.vcf.gz", cutBgzf), "is truncated"},
        {"damaged compressed data", d.write("flipped.vcf.gz", flipped), "Failed to read partial file"},
        {"out of order inside", part("unsorted.vcf", head + rec("chr1", 500) + rec("chr1", 300)),
         "line 7: record at chr1:300 is out of order"},
        {"before the previous part", part("early.vcf", head + rec("chr1", 150)),
         "line 6: record at chr1:150 is out of order"},
        {"a record with POS 0", part("pos0.vcf", head + rec("chr1", 0)), "record at chr1:0: POS 0"},
    };
    // Each damaged part follows first. The error must name that part's path and the reason, and no
    // output or index may be created.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = d.file("out.vcf.gz");
        r = driver({"driver", "--algo", "Radizoriv", "--merge", out, first, c.path});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.path), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::fileExists(out)) << "an output was started";
        EXPECT_FALSE(testutil::fileExists(out + ".tbi"));
    }
}

} // namespace
