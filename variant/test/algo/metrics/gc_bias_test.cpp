// GCBias: window GC values, read errors, the category list, the finalised
// tables, and driver runs on a reference built so that every window's GC is
// known, across pieces, steps and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/cigar_test_util.h"
#include "algo/metrics/gc_bias.h"
#include "base/error.h"
#include "readdata/read.h"
#include "readdata/read_header.h"
#include "support/test_util.h"

namespace {

// Builds one BAM record from a base string, a start position, a CIGAR string and flags, with
// quality 30 on every base and mapping quality 60, and wraps it in a BAMRead for the read-level
// helpers.
std::unique_ptr<BAMRead> makeRead(const std::string& bases, int pos, const char* cigar, uint16_t flag = 0)
{
    // Static so that the group pointer handed to each BAMRead stays valid after makeRead returns.
    static ReadGroup rg;
    bam1_t* b = bam1_init();
    auto c = parseCigar(cigar);
    std::vector<uint8_t> q(bases.size(), 30);
    // A nonzero return aborts, because no test can go on without a valid record.
    if (bam1_build(b, "r", 1, flag, 0, pos, pos + 1, 60, int(c.size()), c.data(), -1, -1, 0, int(bases.size()),
                   bases.c_str(), q.data(), 0, nullptr) != 0)
        std::abort();
    std::unique_ptr<BAMRead> r(new BAMRead(b, &rg));
    bam1_destroy(b);
    return r;
}

TEST(GCBiasWindow, GcValueOfAWindow)
{
    struct Case {
        std::string text;
        int32_t gc;
    };
    // Builds a 100-character window: c copies of cBase, then n N bases, then the rest filled with
    // other. For example, window(41, 4) is 41 C, 4 N and 55 A.
    auto window = [](int c, int n, char other = 'A', char cBase = 'C') {
        return std::string(c, cBase) + std::string(n, 'N') + std::string(100 - c - n, other);
    };
    // The N limit is the edge being checked: 4 N still give 41, while 5 give -1. Lower-case 'c'
    // and an all-NUL text both give 0.
    const Case cases[] = {
        {window(41, 0), 41},           {window(41, 4), 41}, // up to four N bases
        {window(41, 5), -1},                                // five: no value
        {window(100, 0), 100},         {window(0, 0), 0},
        {window(50, 0, 'T', 'G'), 50}, {window(60, 0, 'A', 'c'), 0}, // lower case is neither C nor G
        {std::string(100, '\0'), 0},
    };
    for (const Case& c : cases) {
        // n starts at -1, so the check below proves that the N count is written even when the
        // window gets no GC value, as with five N.
        int32_t gc = -1, n = -1;
        EXPECT_EQ(windowGcValue(c.text.data(), 100, gc, n), c.gc) << c.text;
        EXPECT_EQ(n, static_cast<int32_t>(std::count(c.text.begin(), c.text.end(), 'N'))) << c.text;
    }
}

TEST(GCBiasWindow, ErrorsOfARead)
{
    // Reference ACGTACGT...; the read has a 2-base insertion, a 3-base
    // deletion and one mismatch: 6 errors.
    std::string ref;
    for (int i = 0; i < 50; ++i) ref += "ACGT";
    // The read is 40 bases, matching 10M2I10M3D18M. It is ref[10..20), then an inserted TT, then
    // ref[20..30), then ref[33..51); skipping ref[30..33) makes the 3-base deletion.
    const std::string s = ref.substr(10, 10) + "TT" + ref.substr(20, 10) + ref.substr(33, 18);
    std::string mismatched = s;
    // Index 25 lies after the 22 query bases of 10M2I10M, so it is the fourth base of the last
    // 18M, aligned to ref[36]. Flipping it adds one mismatch: 2 + 3 + 1 = 6.
    mismatched[25] = mismatched[25] == 'A' ? 'C' : 'A';
    auto r = makeRead(mismatched, 10, "10M2I10M3D18M");
    // The third argument is the reference position of the text's first character, which is why
    // ref.substr(5) with 5 gives the same count.
    EXPECT_EQ(countMismatchesWithInsDel(r.get(), ref, 0), 6);
    // Text starting later: the same read against a shifted text.
    EXPECT_EQ(countMismatchesWithInsDel(r.get(), ref.substr(5), 5), 6);
    // Lower-case reference bases equal their upper-case form; soft clips
    // count nothing.
    std::string lower = ref;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    // The four soft-clipped G bases are ignored, and the 20M part matches ref[10..30) exactly.
    auto clipped = makeRead("GGGG" + ref.substr(10, 20), 10, "4S20M");
    EXPECT_EQ(countMismatchesWithInsDel(clipped.get(), lower, 0), 0);
}

TEST(GCBiasCategories, LevelsAndUniqueTwins)
{
    std::vector<ReadGroup> groups(4);
    const char* ids[] = {"g1", "g2", "g3", "g4"};
    // nullptr marks a missing field, so g3 has no sample and g4 has no library.
    const char* sm[] = {"S1", "S1", nullptr, "S2"};
    const char* lb[] = {"L1", "L2", "L2", nullptr};
    const char* pu[] = {"P1", nullptr, nullptr, "P4"};
    for (int i = 0; i < 4; ++i) {
        groups[i].id = ids[i];
        groups[i].sample = sm[i];
        groups[i].library = lb[i];
        groups[i].platformUnit = pu[i];
    }
    auto names = [](const std::vector<GCBiasCategory>& cats) {
        std::string s;
        for (const auto& c : cats) s += c.level + ":" + c.name + (c.uniqueOnly ? "+u" : "") + " ";
        return s;
    };
    GCBiasOptions o;
    // Default options give only the all-reads category.
    EXPECT_EQ(names(GCBias::buildCategories(o, &groups)), "ALL_READS:All Reads ");
    o.accumLevels = {"SAMPLE"};
    o.alsoIgnoreDuplicates = true;
    // Each category is followed by its "+u" twin. S1 is shared by g1 and g2 but appears once, a
    // missing sample becomes "unknown", and the order follows the groups.
    EXPECT_EQ(names(GCBias::buildCategories(o, &groups)),
              "ALL_READS:All Reads ALL_READS:All Reads+u SAMPLE:S1 SAMPLE:S1+u SAMPLE:unknown SAMPLE:unknown+u "
              "SAMPLE:S2 SAMPLE:S2+u ");
    // LIBRARY comes before READ_GROUP even though it is listed later, and the bogus and empty
    // levels add nothing. A read group is named by its platform unit when it has one and by its id
    // otherwise.
    o.accumLevels = {"READ_GROUP", "LIBRARY", "bogus", ""};
    o.alsoIgnoreDuplicates = false;
    EXPECT_EQ(names(GCBias::buildCategories(o, &groups)),
              "ALL_READS:All Reads LIBRARY:L1 LIBRARY:L2 LIBRARY:unknown READ_GROUP:P1 READ_GROUP:g2 READ_GROUP:g3 "
              "READ_GROUP:P4 ");
}

TEST(GCBiasFinalize, DetailRowsDropoutsAndBands)
{
    std::vector<GCBiasCategory> cats{{"ALL_READS", false, "All Reads"}, {"ALL_READS", true, "All Reads"}};
    GCBiasOptions o;
    o.categories = &cats;
    GCBiasMetric m(&o);
    // Only the first category gets counts; the UNIQUE twin at index 1 stays empty.
    GCBiasCounts& c = m.counts[0];
    // 10% of the windows at GC 50 with 4% of the reads: 6 to both dropouts.
    c.windows[50] = 10;
    c.readStarts[50] = 4;
    c.windows[30] = 90;
    c.readStarts[30] = 96;
    c.bases[30] = 1000;
    // 1 error in 1000 bases is a rate of 0.001, and -10·log10(0.001) = 30.
    c.errors[30] = 1;  // 0.001: quality 30
    c.windows[90] = 5; // windows, no reads
    m.finalize();
    EXPECT_EQ(m.finalized, (std::vector<int32_t>{1, 0})); // the UNIQUE twin has no reads
    // Rows exist only for GC values that have windows: 30, 50 and 90, in ascending order.
    ASSERT_EQ(c.detailRows.size(), 3u);
    EXPECT_EQ(c.detailRows[0].gc, 30);
    EXPECT_EQ(c.detailRows[0].meanBaseQuality, 30);
    // GC 50 has no bases counted, so its quality is 0.
    EXPECT_EQ(c.detailRows[1].meanBaseQuality, 0);
    EXPECT_EQ(c.detailRows[2].readStarts, 0);
    EXPECT_EQ(c.detailRows[2].normalizedCoverage, 0);
    EXPECT_EQ(c.detailRows[2].errorBarWidth, 0);
    // 100 read starts over 105 windows give the mean number of reads per window.
    const double mean = 100.0 / 105.0;
    EXPECT_DOUBLE_EQ(c.detailRows[0].normalizedCoverage, (96.0 / 90.0) / mean);
    EXPECT_DOUBLE_EQ(c.detailRows[0].errorBarWidth, std::sqrt(96.0) / 90.0 / mean);
    // Worked example: at GC 50, 10/105 − 4/100 ≈ 0.0552, or 5.52%. At GC 90, 5/105 ≈ 4.76%. GC 30
    // has a larger share of reads (96/100) than of windows (90/105), so it adds nothing to either
    // dropout.
    const double d50 = (10.0 / 105 - 4.0 / 100) * 100, d90 = (5.0 / 105) * 100;
    EXPECT_NEAR(c.atDropout, d50, 1e-12);
    EXPECT_NEAR(c.gcDropout, d50 + d90, 1e-12);
    EXPECT_EQ(c.normalizedCoverageBands[0], 0);
    // Here each checked band holds only one populated GC value, so it equals that bin's reads over
    // its windows times the mean.
    EXPECT_DOUBLE_EQ(c.normalizedCoverageBands[1], 96.0 / (90 * mean));
    EXPECT_DOUBLE_EQ(c.normalizedCoverageBands[2], 4.0 / (10 * mean));
    EXPECT_EQ(c.normalizedCoverageBands[4], 0);
    // A second finalize changes nothing.
    m.finalize();
    EXPECT_EQ(c.detailRows.size(), 3u);

    std::vector<std::vector<std::string>> tables;
    // Row 1 is GC 50. 4/10 divided by 100/105 gives 0.42, and √4/10 divided by 100/105 gives 0.21.
    // The last three columns stay empty for all reads.
    m.getTextOutputs(tables);
    ASSERT_EQ(tables[0].size(), 3u);
    EXPECT_EQ(tables[0][1], "All Reads\tALL\t50\t10\t4\t0\t0.420000\t0.210000\t\t\t");
    std::vector<std::string> rows;
    m.getSummaryOutputs(rows);
    // Only one summary row appears, because the UNIQUE twin was not finalized.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].substr(0, 21), "All Reads\tALL\t100\t0\t0");

    // Reads spread like the windows: coverage 1 everywhere, no dropout.
    GCBiasMetric even(&o);
    // Reads per window are 3/10 in every bin, equal to the mean, so each coverage is exactly 1.
    for (int g : {20, 45, 70}) {
        even.counts[0].windows[g] = g * 10;
        even.counts[0].readStarts[g] = g * 3;
    }
    even.finalize();
    for (const auto& row : even.counts[0].detailRows) EXPECT_DOUBLE_EQ(row.normalizedCoverage, 1.0);
    EXPECT_NEAR(even.counts[0].atDropout, 0, 1e-12);
    EXPECT_NEAR(even.counts[0].gcDropout, 0, 1e-12);

    // Category names in the last three columns.
    std::vector<GCBiasCategory> rg{{"READ_GROUP", false, "PU1"}};
    GCBiasOptions ro;
    ro.categories = &rg;
    GCBiasMetric r(&ro);
    // One window and one read at GC 40 give a mean of 1, a coverage of 1 and an error bar of
    // √1/1/1 = 1.
    r.counts[0].windows[40] = r.counts[0].readStarts[40] = 1;
    r.finalize();
    r.getTextOutputs(tables);
    EXPECT_EQ(tables[0][0], "Read Group\tALL\t40\t1\t1\t0\t1.000000\t1.000000\t\t\tPU1");
    // Rows are never cut, however long the name.
    rg[0].name = std::string(3000, 'x');
    r.getTextOutputs(tables);
    EXPECT_EQ(tables[0][0].size(), 3000 + std::string("Read Group\tALL\t40\t1\t1\t0\t1.000000\t1.000000\t\t\t").size());
    std::vector<std::string> summary;
    r.getSummaryOutputs(summary);
    EXPECT_EQ(summary[0].substr(summary[0].size() - 3001), "\t" + std::string(3000, 'x'));
    // A null read is refused with RuntimeError.
    EXPECT_THROW(r.handleRead(nullptr, std::string(), 0), RuntimeError);
}

// ---------------------------------------------------------------------------
// Driver runs

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

// Splits on every tab and keeps empty fields: "a\t\tb" gives a, "", b. A trailing tab gives an
// empty last field, and text with no tab gives one field. This keeps the 11 columns even when the
// last ones are empty.
std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t tab = s.find('\t', from);
        out.push_back(s.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) return out;
        from = tab + 1;
    }
}

// Rows of a GCBias file (after the command line and the title), split.
std::vector<std::vector<std::string>> rows(const std::string& path)
{
    std::vector<std::vector<std::string>> out;
    auto lines = testutil::lines(testutil::slurp(path));
    // Starts at index 2 to skip the command-line and title lines, and stops at the first empty
    // line.
    for (size_t i = 2; i < lines.size() && !lines[i].empty(); ++i) out.push_back(split(lines[i]));
    return out;
}

class GCBiasRun : public testutil::TempDirTest {
protected:
    void SetUp() override
    {
        // The reference index, the BAM and its index are all made with samtools.
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
        // chrA: 400 bases AT, 400 GC, 400 ACGT; chrB: ACGT with ten N.
        std::string a;
        // chrA is 1200 bases and chrB is 300, matching the @SQ lengths below.
        for (int i = 0; i < 200; ++i) a += "AT";
        for (int i = 0; i < 200; ++i) a += "GC";
        for (int i = 0; i < 100; ++i) a += "ACGT";
        std::string b;
        for (int i = 0; i < 75; ++i) b += "ACGT";
        // Ten N at chrB[100..110): windows that cover more than four of them get no GC value.
        b.replace(100, 10, std::string(10, 'N'));
        contigs = {{"chrA", a}, {"chrB", b}};
        std::string fa;
        for (const auto& c : contigs) fa += ">" + c.first + "\n" + c.second + "\n";
        ref = path("ref.fa");
        testutil::writeFile(ref, fa);
        ASSERT_EQ(testutil::run("samtools faidx " + ref), 0);

        // Reads with known windows (1-based SAM positions).
        const std::string ins = a.substr(810, 10) + "TT" + a.substr(820, 10);
        std::string tail = a.substr(833, 28);
        // Flipping tail[5] adds the single mismatch, for 6 errors in all.
        tail[5] = tail[5] == 'A' ? 'C' : 'A';
        const std::string q50(50, 'I');
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:1200\n@SQ\tSN:chrB\tLN:300\n"
                          "@RG\tID:g\tSM:S\tLB:L\n";
        // Appends one SAM line tagged with read group g and all-'I' qualities. mate fills RNEXT,
        // PNEXT and TLEN, and the default means no mate.
        auto line = [&](const std::string& name, int flag, const std::string& ctg, int pos, const std::string& cigar,
                        const std::string& seq, const std::string& mate = "*\t0\t0") {
            sam += name + "\t" + std::to_string(flag) + "\t" + ctg + "\t" + std::to_string(pos) + "\t60\t" + cigar +
                   "\t" + mate + "\t" + seq + "\t" + std::string(seq.size(), 'I') + "\tRG:Z:g\n";
        };
        line("fwdAT", 0, "chrA", 11, "50M", a.substr(10, 50));                    // window 11: GC 0
        line("dupAT", 1024, "chrA", 21, "50M", a.substr(20, 50));                 // GC 0, duplicate
        line("revGC", 16, "chrA", 451, "50M", a.substr(450, 50));                 // window 400: GC 100
        line("pair", 99, "chrA", 601, "50M", a.substr(600, 50), "=\t651\t100");   // GC 100
        line("pair", 147, "chrA", 651, "50M", a.substr(650, 50), "=\t601\t-100"); // GC 100, second
        line("errs", 0, "chrA", 811, "10M2I10M3D28M", ins + tail);                // window 811: GC 50, 6 errors
        line("nearEnd", 0, "chrA", 1141, "50M", a.substr(1140, 50));              // window past the last one
        line("unmapped", 4, "*", 0, "*", std::string(50, 'A'));
        testutil::writeFile(path("in.sam"), sam);
        bam = path("in.bam");
        // The test stops if the conversion or the indexing fails.
        ASSERT_EQ(testutil::run("samtools view -b -o " + bam + " " + path("in.sam") + " && samtools index " + bam), 0);
    }

    // Windows per GC value computed base by base.
    std::map<int, int64_t> expectedWindows() const
    {
        // Window starts run from 1 while i + 100 < length, so chrA has 1099 windows and chrB has
        // 199. Only upper-case C and G count, and windows with more than four N are dropped, as in
        // windowGcValue.
        std::map<int, int64_t> w;
        for (const auto& c : contigs)
            for (size_t i = 1; i + 100 < c.second.size(); ++i) {
                int gc = 0, n = 0;
                for (size_t k = i; k < i + 100; ++k) {
                    gc += c.second[k] == 'C' || c.second[k] == 'G';
                    n += c.second[k] == 'N';
                }
                if (n <= 4) ++w[gc];
            }
        return w;
    }

    std::vector<std::pair<std::string, std::string>> contigs;
    std::string ref, bam;
};

TEST_F(GCBiasRun, CountsWindowsAndReadsAtTheirGc)
{
    // The same input is run with different thread counts and traverse parameters, and all runs
    // must give identical tables.
    const std::vector<std::vector<std::string>> variants = {
        {"-t", "1"}, {"-t", "3", "--traverse_param", "250/50"}, {"-t", "2", "--traverse_param", "333/7"}};
    std::string first, firstSummary;
    for (size_t v = 0; v < variants.size(); ++v) {
        std::vector<std::string> args = variants[v];
        const std::string d = path("gc" + std::to_string(v) + ".txt"), s = path("gcs" + std::to_string(v) + ".txt");
        // The detail output file is passed last, after the options.
        for (const char* x : {"-r", ref.c_str(), "-i", bam.c_str(), "--algo", "GCBias", "--summary", s.c_str(),
                              "--also_ignore_duplicates", d.c_str()})
            args.push_back(x);
        auto r = testutil::runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string body = testutil::slurp(d), summary = testutil::slurp(s);
        // Drops the first line, the command line, which differs from run to run.
        body = body.substr(body.find('\n'));
        summary = summary.substr(summary.find('\n'));
        if (v == 0) {
            first = body;
            firstSummary = summary;
        } else {
            EXPECT_EQ(body, first) << "pieces and threads change the detail table";
            EXPECT_EQ(summary, firstSummary);
        }
    }

    const auto detail = rows(path("gc0.txt"));
    std::map<int, int64_t> windows, allReads, uniqueReads;
    std::map<int, std::string> quality;
    for (const auto& r : detail) {
        // Every row must have 11 fields, including the empty trailing ones.
        ASSERT_EQ(r.size(), 11u);
        const int gc = std::stoi(r[2]);
        if (r[1] == "ALL") {
            windows[gc] = std::stoll(r[3]);
            allReads[gc] = std::stoll(r[4]);
            quality[gc] = r[5];
        } else {
            // The UNIQUE row shares the window count of the ALL row at the same GC.
            EXPECT_EQ(std::stoll(r[3]), windows[gc]);
            uniqueReads[gc] = std::stoll(r[4]);
        }
    }
    EXPECT_EQ(windows, expectedWindows());
    // The read whose window lies past the last full window of the contig is
    // in no bin (not in bin 0).
    EXPECT_EQ(allReads[0], 2);
    // fwdAT and dupAT both count for all reads; the duplicate is left out of UNIQUE.
    EXPECT_EQ(uniqueReads[0], 1);
    // revGC and both ends of the pair.
    EXPECT_EQ(allReads[100], 3);
    EXPECT_EQ(allReads[50], 1);
    // 6/50 = 0.12, and −10·log10(0.12) ≈ 9.2, reported as 9.
    EXPECT_EQ(quality[50], "9"); // 6 errors in 50 bases
    EXPECT_EQ(quality[0], "0");

    const auto summary = rows(path("gcs0.txt"));
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[0][0] + "/" + summary[0][1], "All Reads/ALL");
    EXPECT_EQ(summary[0][2], "100");
    EXPECT_EQ(summary[0][3], "7"); // unpaired and first reads, unmapped included
    EXPECT_EQ(summary[0][4], "7"); // mapped reads
    // The UNIQUE counts drop dupAT: 7 − 1 = 6.
    EXPECT_EQ(summary[1][1] + summary[1][3] + "/" + summary[1][4], "UNIQUE6/6");
}

TEST_F(GCBiasRun, CommandLineRefusals)
{
    const std::string out = path("gc.txt"), sum = path("sum.txt");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // An empty --summary counts as missing, and a --summary with no value is an invalid option.
    const Case cases[] = {
        {{"-r", ref, "-i", bam, "--algo", "GCBias", out}, "GCBias: missing option --summary"},
        {{"-r", ref, "-i", bam, "--algo", "GCBias", "--summary", "", out}, "GCBias: missing option --summary"},
        {{"-r", ref, "-i", bam, "--algo", "GCBias", "--summary", sum, "--bogus", out}, "GCBias: invalid option ?"},
        {{"-r", ref, "-i", bam, "--algo", "GCBias", "--summary"}, "GCBias: invalid option ?"},
        {{"-r", ref, "-i", bam, "--algo", "GCBias", "--summary", sum}, "GCBias: missing output file"},
        {{"-r", ref, "-i", bam, "--algo", "GCBias", "--summary", sum, out, out}, "GCBias: extra argument after output"},
        {{"-i", bam, "--algo", "GCBias", "--summary", sum, out}, "Error: GCBias: Missing reference"},
        {{"-r", ref, "--algo", "GCBias", "--summary", sum, out}, "Error: GCBias: Missing bam input"},
        {{"-r", ref, "-i", bam, "--algo", "GCBias", "--summary", out, out}, "must differ from the output file"},
        {{"-r", ref, "-i", bam, "--algo", "GCBias", "--summary", path("no/dir/s.txt"), out},
         "folder " + path("no/dir") + " is missing (No such file or directory)"},
    };
    // Each refusal must exit with status 1 and name its reason on stderr.
    for (const Case& c : cases) {
        auto r = testutil::runDriver(c.args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
    // Help exits with 0 and prints usage on stderr.
    auto help = testutil::runDriver({"-h", "--algo", "GCBias"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("--algo GCBias --summary gc_summary.txt gc_metrics.txt"), std::string::npos) << help.err;
    EXPECT_NE(help.err.find("also_ignore_duplicates"), std::string::npos);
}

TEST_F(GCBiasRun, NoReadsLeavesTitlesOnlyAndWriteErrorsFail)
{
    // -H keeps only the header, so the BAM has no reads.
    ASSERT_EQ(testutil::run("samtools view -H -b -o " + path("empty.bam") + " " + bam + " && samtools index " +
                            path("empty.bam")),
              0);
    auto r = testutil::runDriver(
        {"-r", ref, "-i", path("empty.bam"), "--algo", "GCBias", "--summary", path("s.txt"), path("d.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* f : {"s.txt", "d.txt"}) {
        auto lines = testutil::lines(testutil::slurp(path(f)));
        // Three entries: the command line, the title and an empty entry after the last newline.
        ASSERT_EQ(lines.size(), 3u) << f;
        EXPECT_EQ(lines[0].rfind("#RavelithCommandLine: ", 0), 0u);
        EXPECT_EQ(lines[1].rfind("ACCUMULATION_LEVEL\tREADS_USED\t", 0), 0u);
        EXPECT_EQ(lines[2], "");
    }
    // Writes to /dev/full fail for lack of space, so the run must end with status 255.
    r = testutil::runDriver({"-r", ref, "-i", bam, "--algo", "GCBias", "--summary", "/dev/full", path("d.txt")});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("GCBias: Failed to"), std::string::npos) << r.err;
}

} // namespace
