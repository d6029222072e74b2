// SequenceArtifactMetricsAlgo: rates and scores, how one observation lands in
// the records of both strands, the summary of unseen substitutions, and
// driver runs over one-base reads that show which reads and bases count,
// the libraries, the six files and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/sequence_artifact_metrics_algo.h"
#include "support/test_util.h"

namespace {

// Splits on tabs and keeps empty fields, so "a\t\tb" gives {"a", "", "b"}. A string with no tab
// gives one field, and a trailing tab gives a trailing empty field.
std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t tab = s.find('\t', from);
        // At the last field the tab is npos, and substr with npos takes the rest of the string.
        out.push_back(s.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) return out;
        from = tab + 1;
    }
}

// The rows of a metrics file (after its command line and column header) by
// the key of the given columns joined with '/', each row as column -> value.
std::map<std::string, std::map<std::string, std::string>> rowsBy(const std::string& path,
                                                                 const std::vector<std::string>& keys)
{
    std::map<std::string, std::map<std::string, std::string>> out;
    const auto lines = testutil::lines(testutil::slurp(path));
    if (lines.size() < 2) return out;
    const auto title = split(lines[1]);
    for (size_t i = 2; i < lines.size(); ++i) {
        const auto f = split(lines[i]);
        std::map<std::string, std::string> row;
        // Only as many columns as both the header and the row have are paired, so extra fields on
        // either side are dropped.
        for (size_t j = 0; j < title.size() && j < f.size(); ++j) row[title[j]] = f[j];
        std::string key;
        // A key column missing from the header reads as empty through operator[]. With REF_BASE,
        // ALT_BASE and CONTEXT holding C, T and ACG, the key is "C/T/ACG".
        for (const std::string& k : keys) key += (key.empty() ? "" : "/") + row[k];
        // Rows with the same key overwrite each other, and the last one wins.
        out[key] = row;
    }
    return out;
}

// The index of the detail record of ref>alt in a context (k flank bases).
size_t recordIndex(const std::string& context, char alt)
{
    // k is the flank length, so "ACG" gives k = 1 and its middle base context[1] is the reference.
    const int k = static_cast<int>(context.size() / 2);
    // Bases rank in the order A, C, G, T, from 0 to 3.
    auto rank = [](char c) { return std::string("ACGT").find(c); };
    const size_t r = rank(context[k]), a = rank(alt);
    size_t left = 0, right = 0;
    for (int i = 0; i < k; ++i) left = left * 4 + rank(context[i]);
    for (int i = k + 1; i < 2 * k + 1; ++i) right = right * 4 + rank(context[i]);
    const size_t K = size_t(1) << (2 * k);
    // Records are grouped by substitution (ref rank times 3, plus the alt rank with the ref
    // skipped), then by left flank code, then by right flank code, each code taking K = 4^k
    // values. ACG with alt T gives r = 1 and a = 3 → 2, so substitution 5; left = 0, right = 2, K
    // = 4, and the index is (5·4+0)·4+2 = 82.
    return ((3 * r + (a > r ? a - 1 : a)) * K + left) * K + right;
}

TEST(ArtifactCounts, RatesAndScoresOfTheWorkedExample)
{
    ArtifactCounts a;
    a.proRefBases = 90;
    a.proAltBases = 10;
    a.conRefBases = 100;
    a.fwdCxtRefBases = 90;
    a.fwdCxtAltBases = 10;
    a.revCxtRefBases = 100;
    a.computeRates();
    // The values fit 10 pro alternatives out of 200 bases (0.05) and -10·log10(0.05) ≈ 13.01,
    // which truncates to 13.
    EXPECT_DOUBLE_EQ(a.errorRate, 0.05);
    EXPECT_EQ(a.qscore, 13);
    // Ten alternatives among the 100 forward-context bases give 0.1.
    EXPECT_DOUBLE_EQ(a.fwdErrorRate, 0.1);
    // There is no reverse-context alternative, so the rate sits at the 1e-10 floor that the empty
    // case below also shows.
    EXPECT_DOUBLE_EQ(a.revErrorRate, 1e-10);
    EXPECT_DOUBLE_EQ(a.baitErrorRate, 0.1 - 1e-10);
    EXPECT_EQ(a.baitQscore, 10);

    ArtifactCounts none; // no bases: the minimum rate, score 100
    none.computeRates();
    EXPECT_EQ(none.errorRate, 1e-10);
    EXPECT_EQ(none.qscore, 100);
    EXPECT_EQ(none.baitQscore, 100);
    ArtifactCounts moreCon; // no more pro than con alternatives
    moreCon.proAltBases = 3;
    moreCon.conAltBases = 5;
    moreCon.revCxtAltBases = 1;
    moreCon.computeRates();
    // With con alternatives above pro ones, both scores sit at the 100 cap, as they do with no
    // bases at all.
    EXPECT_EQ(moreCon.qscore, 100);
    EXPECT_EQ(moreCon.baitQscore, 100);
}

TEST(LibraryArtifactStats, AnObservationLandsOnBothStrands)
{
    // Context size 1 means three-base contexts.
    LibraryArtifactStats s(1);
    // contextText reads the context back from a record index, undoing recordIndex.
    ASSERT_EQ(s.contextText(recordIndex("ACG", 'T')), "ACG");
    ASSERT_EQ(s.contextText(recordIndex("CGT", 'A')), "CGT");
    int r, b;
    // For k = 1 this returns the base ranks of ref C (1) and alt T (3).
    substitutionOf(recordIndex("ACG", 'T'), 1, r, b);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(b, 3);
    // Context ACG has code 0*16 + 1*4 + 2; cell ((code * 4 + base) * 2 + orientation).
    const size_t acg = 6;
    // This is cell (6·4+3)·2+0 = 54.
    s.observations[(acg * 4 + 3) * 2 + 0] = 1; // a T read in the pro orientation
    // This is cell (6·4+1)·2+0 = 50.
    s.observations[(acg * 4 + 1) * 2 + 0] = 2; // two C (reference) reads, pro

    const ArtifactCounts ct = s.record(recordIndex("ACG", 'T'));
    EXPECT_EQ(ct.proAltBases, 1u);
    EXPECT_EQ(ct.fwdCxtAltBases, 1u);
    EXPECT_EQ(ct.conAltBases + ct.revCxtAltBases, 0u);
    // The same T read seen from the other strand is G>A in the reverse complement CGT, and there
    // it counts as con and reverse-context.
    const ArtifactCounts ga = s.record(recordIndex("CGT", 'A'));
    EXPECT_EQ(ga.conAltBases, 1u);
    EXPECT_EQ(ga.revCxtAltBases, 1u);
    EXPECT_EQ(ga.proAltBases + ga.fwdCxtAltBases, 0u);
    // Both reference C reads count toward every C>x record of ACG, that is C>A, C>G and C>T.
    for (char alt : {'A', 'G', 'T'}) {
        const ArtifactCounts c = s.record(recordIndex("ACG", alt));
        EXPECT_EQ(c.proRefBases, 2u);
        EXPECT_EQ(c.fwdCxtRefBases, 2u);
        EXPECT_EQ(c.conRefBases, 0u);
    }
    for (char alt : {'A', 'C', 'T'}) {
        const ArtifactCounts g = s.record(recordIndex("CGT", alt));
        EXPECT_EQ(g.conRefBases, 2u);
        EXPECT_EQ(g.revCxtRefBases, 2u);
        EXPECT_EQ(g.proRefBases, 0u);
    }
    // Nothing else holds a count.
    uint64_t sum = 0;
    for (size_t i = 0; i < 12 * size_t(s.Z); ++i) {
        const ArtifactCounts a = s.record(i);
        sum += a.proRefBases + a.proAltBases + a.conRefBases + a.conAltBases;
    }
    // Six reference records hold 2 each (three C>x of ACG pro, three G>x of CGT con), and the one
    // alternative adds 1 to each of two records.
    EXPECT_EQ(sum, 2u * 6 + 2);
}

TEST(LibraryArtifactStats, SummaryOfUnseenAndTiedContexts)
{
    struct Case {
        int k;
        std::string worst, pre, post;
    };
    // With nothing observed every context ties at 100, so the worst is the first one in record
    // order: all-A flanks around C. The pre form keeps the left flank and turns the right one to
    // N, and the post form does the reverse.
    for (const Case& c : {Case{0, "C", "C", "C"}, Case{1, "ACA", "ACN", "NCA"}, Case{2, "AACAA", "AACNN", "NNCAA"}}) {
        LibraryArtifactStats s(c.k);
        s.finalize();
        // There is one summary row per substitution, in recordIndex order: 3 is C>A, 5 is C>T and
        // 8 is G>T.
        ASSERT_EQ(s.summaryRows.size(), 12u);
        // oxog holds s.Z entries.
        ASSERT_EQ(s.oxog.size(), size_t(s.Z));
        const ArtifactSummaryRow& ca = s.summaryRows[3];
        EXPECT_EQ(ca.refBase + ">" + ca.altBase, "C>A");
        for (const ArtifactSummaryRow::Family* f : {&ca.preAdapter, &ca.baitBias}) {
            EXPECT_EQ(f->totalQscore, 100);
            EXPECT_EQ(f->worstCxt, c.worst) << "k " << c.k;
            EXPECT_EQ(f->worstCxtQscore, 100);
            EXPECT_EQ(f->worstPreCxt, c.pre);
            EXPECT_EQ(f->worstPostCxt, c.post);
        }
        EXPECT_EQ(ca.baitBias.artifactName, "Cref");
        EXPECT_EQ(ca.preAdapter.artifactName, "NA");
        EXPECT_EQ(s.summaryRows[8].preAdapter.artifactName, "OxoG");
        EXPECT_EQ(s.summaryRows[8].baitBias.artifactName, "Gref");
        EXPECT_EQ(s.summaryRows[5].preAdapter.artifactName, "Deamination");
    }

    // Two contexts of C>T with the same lowest score: the first is reported.
    LibraryArtifactStats s(1);
    // Puts 5 pro T reads and 5 con C reads into the context's cells, so C>T there has 5
    // alternatives among 10 bases.
    auto setProAlt = [&](const std::string& cxt) {
        size_t code = 0;
        for (char ch : cxt) code = code * 4 + std::string("ACGT").find(ch);
        s.observations[(code * 4 + 3) * 2 + 0] = 5;
        s.observations[(code * 4 + 1) * 2 + 1] = 5;
    };
    setProAlt("TCA");
    // TCA is set first but GCT comes first in record order. GCT has left 2 and right 3, giving
    // (5·4+2)·4+3 = 91, while TCA gives (5·4+3)·4+0 = 92, so the tie goes to GCT.
    setProAlt("GCT");
    s.finalize();
    const ArtifactSummaryRow& ct = s.summaryRows[5];
    EXPECT_EQ(ct.preAdapter.worstCxt, "GCT");
    EXPECT_EQ(ct.preAdapter.worstCxtQscore, 3); // 5 of 10 bases
    // The pre and post worst are chosen apart from each other: GCN comes from GCT, but NCA comes
    // from TCA.
    EXPECT_EQ(ct.preAdapter.worstPreCxt, "GCN");
    EXPECT_EQ(ct.preAdapter.worstPostCxt, "NCA");
    // The pooled alternatives pull the total score below the cap.
    EXPECT_LT(ct.preAdapter.totalQscore, 100);
}

TEST(SequenceArtifactResult, ReportsTheMemoryItHolds)
{
    SequenceArtifactMetricsAlgo::Result r;
    const uint64_t empty = r.size();
    r.cells.resize(2);
    r.counts.resize(2);
    r.cells[1].assign(100000, 7);
    r.counts[1].assign(100000, 1);
    // The test expects at least 12 bytes per position added across cells and counts.
    EXPECT_GE(r.size(), empty + 100000 * 12);
}

// ---------------------------------------------------------------------------
// Driver runs on one-base reads over a small reference.

class ArtifactRun : public testutil::TempDirTest {
protected:
    void SetUp() override
    {
        // The driver runs need these tools, so the test is skipped rather than failed when one is
        // missing.
        for (const char* tool : {"samtools", "bgzip", "tabix"})
            if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " not installed";
        // C at position 3 (1-based) in context ACG; an N next to the C at 8.
        tmp_.write("ref.fa", ">chr1\nTACGATNCGATTGCAATCGGATCCAAGT\n>chr2\nACGTACGTACGT\n");
        // Builds ref.fa.fai beside the reference.
        ASSERT_EQ(testutil::run("samtools faidx " + path("ref.fa")), 0);
    }

    // A BAM of the given SAM records (and read-group lines) with its index.
    std::string bam(const std::string& name, const std::vector<std::string>& records,
                    const std::string& groups = "@RG\tID:g\tSM:S\tLB:L\n")
    {
        // The @SQ lengths match ref.fa (28 and 12), and the header declares coordinate order,
        // which is why callers must sort their records.
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:28\n@SQ\tSN:chr2\tLN:12\n" + groups;
        for (const std::string& r : records) sam += r + "\n";
        tmp_.write(name + ".sam", sam);
        // The BAM is written and then indexed, and the stderr of samtools view is discarded.
        EXPECT_EQ(testutil::run("samtools view -b -o " + path(name + ".bam") + " " + path(name + ".sam") +
                                " 2>/dev/null && samtools index " + path(name + ".bam")),
                  0);
        return path(name + ".bam");
    }

    testutil::SpawnResult run(const std::string& in, const std::vector<std::string>& options, const std::string& out)
    {
        // Runs with two threads. Options go between the algorithm name and the output path, which
        // must come last.
        std::vector<std::string> args = {"-t", "2", "-r",     path("ref.fa"),
                                         "-i", in,  "--algo", "SequenceArtifactMetricsAlgo"};
        args.insert(args.end(), options.begin(), options.end());
        // The output path is a prefix, and the six metrics files add their suffixes to it.
        args.push_back(path(out));
        return testutil::runDriver(args);
    }
};

// One read "r" of one base at a 1-based position.
std::string read1(int flag, int pos, int mapq, char base, char qual, int tlen, const std::string& cigar = "1M",
                  const std::string& bases = "")
{
    return "r\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos) + "\t" + std::to_string(mapq) + "\t" +
           cigar + "\t=\t" + std::to_string(pos + 100) + "\t" + std::to_string(tlen) + "\t" +
           (bases.empty() ? std::string(1, base) : bases) + "\t" +
           (bases.empty() ? std::string(1, qual) : std::string(bases.size(), qual)) + "\tRG:Z:g";
}

TEST_F(ArtifactRun, WhichReadsAndBasesCount)
{
    // Marks chr1:3 C>A as a known site for the "known site" case.
    tmp_.write("site.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=28>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t3\t.\tC\tA\t.\t.\t.\n");
    ASSERT_EQ(testutil::run("bgzip -f " + path("site.vcf") + " && tabix -p vcf " + path("site.vcf.gz")), 0);
    // 0x1 is paired, 0x40 first of pair, 0x80 second of pair and 0x10 reverse strand.
    const int first = 0x1 | 0x40, second = 0x1 | 0x80, rev = 0x10;
    struct Case {
        std::string label;
        std::string record;
        std::vector<std::string> options;
        std::string row;    // "C>T/ACG" style key of the pre-adapter detail row that counts it; "" none
        std::string column; // the column that holds 1
    };
    // A first read forward or a second read reverse counts as pro, and the other two count as con.
    // Insert 1000 passes when unpaired reads are included, and with no upper bound an insert of 59
    // still fails, which shows a lower bound. Quality '?' is 30 and '4' is 19. For the soft clip
    // only the aligned T at position 3 counts. For the deletion the N at 2 is skipped, and the T
    // at 4 (reference G, context CGA) is counted.
    const Case cases[] = {
        {"first forward", read1(first, 3, 60, 'T', '?', 100), {}, "C/T/ACG", "PRO_ALT_BASES"},
        {"second reverse", read1(second | rev, 3, 60, 'T', '?', -100), {}, "C/T/ACG", "PRO_ALT_BASES"},
        {"second forward", read1(second, 3, 60, 'T', '?', 100), {}, "C/T/ACG", "CON_ALT_BASES"},
        {"first reverse", read1(first | rev, 3, 60, 'T', '?', -100), {}, "C/T/ACG", "CON_ALT_BASES"},
        {"tandem second reverse",
         read1(second | rev, 3, 60, 'T', '?', 100),
         {"--tandem_reads", "true"},
         "C/T/ACG",
         "CON_ALT_BASES"},
        {"reference base", read1(first, 3, 60, 'C', '?', 100), {}, "C/A/ACG", "PRO_REF_BASES"},
        {"unpaired", read1(0, 3, 60, 'T', '?', 0), {}, "", ""},
        {"unpaired included", read1(0, 3, 60, 'T', '?', 0), {"--include_unpaired", "true"}, "C/T/ACG", "PRO_ALT_BASES"},
        {"insert 1000", read1(first, 3, 60, 'T', '?', 1000), {}, "", ""},
        {"insert 1000, unpaired included",
         read1(first, 3, 60, 'T', '?', 1000),
         {"--include_unpaired", "true"},
         "C/T/ACG",
         "PRO_ALT_BASES"},
        {"insert 1000, no upper bound",
         read1(first, 3, 60, 'T', '?', 1000),
         {"--max_insert_size", "0"},
         "C/T/ACG",
         "PRO_ALT_BASES"},
        {"insert 59", read1(first, 3, 60, 'T', '?', -59), {"--max_insert_size", "0"}, "", ""},
        {"duplicate", read1(first | 0x400, 3, 60, 'T', '?', 100), {}, "", ""},
        {"duplicate included",
         read1(first | 0x400, 3, 60, 'T', '?', 100),
         {"--include_duplicates", "true"},
         "C/T/ACG",
         "PRO_ALT_BASES"},
        {"QC failed", read1(first | 0x200, 3, 60, 'T', '?', 100), {}, "", ""},
        {"QC failed included",
         read1(first | 0x200, 3, 60, 'T', '?', 100),
         {"--include_non_pf_reads", "true"},
         "C/T/ACG",
         "PRO_ALT_BASES"},
        {"secondary", read1(first | 0x100, 3, 60, 'T', '?', 100), {}, "", ""},
        {"supplementary", read1(first | 0x800, 3, 60, 'T', '?', 100), {}, "C/T/ACG", "PRO_ALT_BASES"},
        {"mapping quality 29", read1(first, 3, 29, 'T', '?', 100), {}, "", ""},
        {"base quality 19", read1(first, 3, 60, 'T', '4', 100), {}, "", ""},
        {"base quality 19, threshold 19",
         read1(first, 3, 60, 'T', '4', 100),
         {"--min_base_qual", "19"},
         "C/T/ACG",
         "PRO_ALT_BASES"},
        {"read base N", read1(first, 3, 60, 'N', '?', 100), {}, "", ""},
        {"known site", read1(first, 3, 60, 'T', '?', 100), {"--dbsnp", path("site.vcf.gz")}, "", ""},
        {"N in the reference context", read1(first, 8, 60, 'T', '?', 100), {}, "", ""},
        {"first base of the contig", read1(first, 1, 60, 'A', '?', 100), {}, "", ""},
        {"first base, context 0",
         read1(first, 1, 60, 'A', '?', 100),
         {"--context_size", "0"},
         "T/A/T",
         "PRO_ALT_BASES"},
        {"soft clip", read1(first, 3, 60, 'T', '?', 100, "1S1M", "TT"), {}, "C/T/ACG", "PRO_ALT_BASES"},
        {"deletion", read1(first, 2, 60, 'T', '?', 100, "1M1D1M", "NT"), {}, "G/T/CGA", "PRO_ALT_BASES"},
    };
    // n gives each case its own BAM and output prefix.
    int n = 0;
    for (const Case& c : cases) {
        const std::string in = bam("c" + std::to_string(n), {c.record});
        const std::string out = "c" + std::to_string(n++);
        auto r = run(in, c.options, out);
        ASSERT_EQ(r.status, 0) << c.label << "\n" << r.err;
        const auto rows = rowsBy(path(out + ".pre_adapter_detail_metrics"), {"REF_BASE", "ALT_BASE", "CONTEXT"});
        // There are 12 substitutions times 16 three-base contexts, or just 12 rows at context size
        // 0.
        ASSERT_EQ(rows.size(), c.options.size() == 2 && c.options[0] == "--context_size" ? 12u : 192u) << c.label;
        // Every base counted adds up: a reference base to six records, an
        // alternative one to two.
        uint64_t sum = 0;
        for (const auto& kv : rows)
            for (const char* col : {"PRO_REF_BASES", "PRO_ALT_BASES", "CON_REF_BASES", "CON_ALT_BASES"})
                sum += std::stoull(kv.second.at(col));
        if (c.row.empty()) {
            EXPECT_EQ(sum, 0u) << c.label;
            continue;
        }
        ASSERT_TRUE(rows.count(c.row)) << c.label;
        EXPECT_EQ(rows.at(c.row).at(c.column), "1") << c.label;
        // A reference base adds 1 to three pro-ref records in its context and three con-ref
        // records in the complement, six in all.
        EXPECT_EQ(sum, c.column.find("REF") != std::string::npos ? 6u : 2u) << c.label;
    }

    // The first case in every file: a lone pro alternative has rate 1, score
    // 0 ("-0" where the summary prints it as a number).
    const auto detail = rowsBy(path("c0.pre_adapter_detail_metrics"), {"REF_BASE", "ALT_BASE", "CONTEXT"});
    EXPECT_EQ(detail.at("C/T/ACG").at("ERROR_RATE"), "1.000000");
    EXPECT_EQ(detail.at("C/T/ACG").at("QSCORE"), "0");
    EXPECT_EQ(detail.at("G/A/CGT").at("CON_ALT_BASES"), "1");
    // The 1e-10 floor prints as 0.000000 at six decimals, while the score stays 100.
    EXPECT_EQ(detail.at("C/A/ACG").at("ERROR_RATE"), "0.000000");
    EXPECT_EQ(detail.at("C/A/ACG").at("QSCORE"), "100");
    const auto bait = rowsBy(path("c0.bait_bias_detail_metrics"), {"REF_BASE", "ALT_BASE", "CONTEXT"});
    EXPECT_EQ(bait.at("C/T/ACG").at("FWD_CXT_ALT_BASES"), "1");
    EXPECT_EQ(bait.at("G/A/CGT").at("REV_CXT_ALT_BASES"), "1");
    EXPECT_EQ(bait.at("G/A/CGT").at("REV_ERROR_RATE"), "1.000000");
    const auto summary = rowsBy(path("c0.pre_adapter_summary_metrics"), {"REF_BASE", "ALT_BASE"});
    EXPECT_EQ(summary.at("C/T").at("TOTAL_QSCORE"), "-0");
    EXPECT_EQ(summary.at("C/T").at("WORST_CXT"), "ACG");
    // The pre form keeps the left flank A and the post form keeps the right flank G.
    EXPECT_EQ(summary.at("C/T").at("WORST_PRE_CXT"), "ACN");
    EXPECT_EQ(summary.at("C/T").at("WORST_POST_CXT"), "NCG");
    EXPECT_EQ(summary.at("C/T").at("ARTIFACT_NAME"), "Deamination");
    EXPECT_EQ(summary.at("A/C").at("TOTAL_QSCORE"), "100");
    const auto errors = rowsBy(path("c0.error_summary_metrics"), {"SUBSTITUTION"});
    ASSERT_EQ(errors.size(), 6u);
    EXPECT_EQ(errors.at("C>T").at("ALT_COUNT"), "2"); // C>T and its complement G>A
    EXPECT_EQ(errors.at("C>T").at("SUBSTITUTION_RATE"), "1.000000");
    const auto oxog = rowsBy(path("c0.oxog_metrics"), {"CONTEXT"});
    ASSERT_EQ(oxog.size(), 16u);
    // rowsBy orders keys alphabetically, so this is the smallest key rather than the first line of
    // the file.
    EXPECT_EQ(oxog.begin()->first, "ACA");
    EXPECT_EQ(oxog.at("ACG").at("C_REF_REF_BASES"), "0");
    // The lone T read adds no reference bases and no sites at ACG.
    EXPECT_EQ(oxog.at("ACG").at("TOTAL_SITES"), "0");
    EXPECT_EQ(oxog.at("ACG").at("OXIDATION_Q"), "100");
}

TEST_F(ArtifactRun, LibrariesSamplesAndTheErrorSummary)
{
    // Groups a and c share sample S2 and library L1, and group b has sample S1 and no library.
    const std::string groups = "@RG\tID:a\tSM:S2\tLB:L1\n@RG\tID:b\tSM:S1\n@RG\tID:c\tSM:S2\tLB:L1\n";
    std::vector<std::string> records;
    // A positions read as C on both strands and in both orientations.
    const int flags[] = {0x41, 0x91, 0x81, 0x51};
    int i = 0;
    for (const char* rg : {"a", "b", "c"})
        for (int pos : {5, 10, 15})
            for (int flag : flags) {
                // Every third read shows C and the rest show A, and reverse reads get a negative
                // TLEN.
                std::string r = read1(flag, pos, 60, i % 3 == 0 ? 'C' : 'A', '?', flag & 0x10 ? -150 : 150);
                // Drops the leading "r" and the trailing "g" that read1 wrote, giving each read a
                // unique name and its read group.
                r = "r" + std::to_string(i++) + r.substr(1, r.size() - 2) + rg;
                records.push_back(r);
            }
    // The records are sorted by position because the header declares coordinate order.
    std::sort(records.begin(), records.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(split(a)[3]) < std::stoi(split(b)[3]);
    });
    const std::string in = bam("libs", records, groups);
    auto r = run(in, {}, "libs");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = testutil::lines(testutil::slurp(path("libs.pre_adapter_detail_metrics")));
    // Two libraries of 192 rows each follow the command line and the header.
    ASSERT_EQ(lines.size(), 2u + 2 * 192);
    EXPECT_EQ(lines[0].rfind("#RavelithCommandLine: ", 0), 0u);
    EXPECT_EQ(split(lines[2])[0], "S2,S1");
    EXPECT_EQ(split(lines[2])[1], "L1");
    // The second block belongs to group b, which has no LB.
    EXPECT_EQ(split(lines[2 + 192])[1], "UnknownLibrary");

    // Each substitution of the error summary holds its complement as well:
    // A>C sums the A>C and T>G records of both libraries.
    const auto detail = testutil::lines(testutil::slurp(path("libs.pre_adapter_detail_metrics")));
    std::map<std::string, std::pair<uint64_t, uint64_t>> totals; // library/sub -> ref, alt
    for (size_t j = 2; j < detail.size(); ++j) {
        const auto f = split(detail[j]);
        auto& t = totals[f[1] + "/" + f[2] + ">" + f[3]];
        // Columns 5 and 7 hold the pro and con reference counts, and 6 and 8 the alternative
        // counts.
        t.first += std::stoull(f[5]) + std::stoull(f[7]);
        t.second += std::stoull(f[6]) + std::stoull(f[8]);
    }
    const auto errors = testutil::lines(testutil::slurp(path("libs.error_summary_metrics")));
    // Two libraries of six substitutions each.
    ASSERT_EQ(errors.size(), 2u + 2 * 6);
    const auto ac = split(errors[2]);
    ASSERT_EQ(ac[2], "A>C");
    const auto& x = totals["L1/A>C"];
    const auto& y = totals["L1/T>G"];
    // This guards against a pass with 0 = 0: the A positions read as C must give L1 some A>C
    // alternatives.
    EXPECT_GT(x.second, 0u);
    EXPECT_EQ(std::stoull(ac[3]), x.first + y.first);
    EXPECT_EQ(std::stoull(ac[4]), x.second + y.second);
    char rate[32];
    // The rate is alternatives over all bases, printed with six decimals.
    std::snprintf(rate, sizeof rate, "%.6f",
                  double(x.second + y.second) / double(x.first + y.first + x.second + y.second));
    EXPECT_EQ(ac[5], rate);
    // Row 2 + 6 is the first row of the second library.
    EXPECT_EQ(split(errors[8])[2], "A>C"); // the second library's rows

    // A library without reads: every row, every score 100 and every rate 0.
    const std::string empty = bam("empty", {});
    r = run(empty, {}, "empty");
    ASSERT_EQ(r.status, 0) << r.err;
    // Even with no reads there is a full set of rows per file, in kSuffixes order.
    const size_t rowCount[6] = {192, 12, 192, 12, 6, 16};
    for (int f = 0; f < 6; ++f) {
        const auto rows =
            testutil::lines(testutil::slurp(path(std::string("empty") + SequenceArtifactMetricsAlgo::kSuffixes[f])));
        ASSERT_EQ(rows.size(), 2 + rowCount[f]) << SequenceArtifactMetricsAlgo::kSuffixes[f];
        for (size_t j = 2; j < rows.size(); ++j) {
            // No rate in any row may come from dividing zero by zero.
            EXPECT_EQ(rows[j].find("nan"), std::string::npos) << rows[j];
            if (f == 1 || f == 3) {
                EXPECT_EQ(split(rows[j])[4], "100") << rows[j];
            }
            if (f == 4) {
                EXPECT_EQ(split(rows[j])[5], "0.000000") << rows[j];
            }
        }
    }
}

TEST_F(ArtifactRun, RefusalsAndWriteErrors)
{
    // A single pro read, so that input problems alone decide each refusal.
    const std::string in = bam("one", {read1(0x41, 3, 60, 'T', '?', 100)});
    // The contig length of 99 disagrees with the reference's 28, which drives the "not compatible"
    // case.
    tmp_.write("other.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=99>\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t3\t.\tC\tA\t.\t.\t.\n");
    ASSERT_EQ(testutil::run("bgzip -f " + path("other.vcf") + " && tabix -p vcf " + path("other.vcf.gz")), 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--context_size", "-1", "o"}, "Error: SequenceArtifactMetricsAlgo: context_size should be a positive number"},
        {{"--context_size", "6", "o"}, "Error: SequenceArtifactMetricsAlgo: context_size above 5 is not supported"},
        {{"--tandem_reads", "True", "o"}, "SequenceArtifactMetricsAlgo: set true or false for argument tandem_reads"},
        {{"--include_unpaired", "1", "o"},
         "SequenceArtifactMetricsAlgo: set true or false for argument include_unpaired"},
        {{"--bogus", "o"}, "SequenceArtifactMetricsAlgo: invalid option ?"},
        {{}, "SequenceArtifactMetricsAlgo: missing output file"},
        {{"o", "p"}, "SequenceArtifactMetricsAlgo: extra argument after output"},
        {{"--dbsnp", path("other.vcf.gz"), "o"}, "are not compatible with reference"},
        {{"none/o"}, "/none is missing (No such file or directory)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-r", path("ref.fa"), "-i", in, "--algo", "SequenceArtifactMetricsAlgo"};
        // Output names become paths in the temporary directory. "none/o" lies in a directory that
        // does not exist.
        for (const std::string& a : c.args) args.push_back(a == "o" || a == "p" || a == "none/o" ? path(a) : a);
        auto r = testutil::runDriver(args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Leaving out -r must be refused by name.
    auto r = testutil::runDriver({"-i", in, "--algo", "SequenceArtifactMetricsAlgo", path("o")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("SequenceArtifactMetricsAlgo: Missing reference"), std::string::npos) << r.err;
    auto help = testutil::runDriver({"-h", "--algo", "SequenceArtifactMetricsAlgo"});
    EXPECT_NE(help.err.find("--algo SequenceArtifactMetricsAlgo  artifact_metrics"), std::string::npos) << help.err;
    EXPECT_NE(help.err.find("--context_size"), std::string::npos) << help.err;

    // A file that cannot take the tables: the run fails, naming it.
    ASSERT_EQ(testutil::run("ln -s /dev/full " + path("full.bait_bias_detail_metrics")), 0);
    r = run(in, {}, "full");
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("full.bait_bias_detail_metrics"), std::string::npos) << r.err;
}

} // namespace
