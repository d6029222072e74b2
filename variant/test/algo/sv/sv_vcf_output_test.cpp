// The structural-variant VCF records: quality and filter, read counts, IDs
// and mates, imprecise records, the type lists, breakend ALTs of any length,
// failed writes, and bcftools reading what the writers produce.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/sv/sv_vcf_output.h"
#include "base/error.h"
#include "support/test_util.h"

namespace {

// What the writers print into a memory stream.
template <class F>
std::string written(F&& f)
{
    // open_memstream allocates and grows buf as the writers print, so the result needs no fixed
    // size and is released with free.
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    f(out);
    // Closing the stream flushes it and sets buf and len to the final contents; reading them
    // before this point could miss buffered output.
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Drops one trailing newline before splitting on tabs so that the last sample column compares
// without it, e.g. "a\tb\n" gives {"a", "b"}.
std::vector<std::string> columns(const std::string& line)
{
    std::string l = line;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return testutil::split(l, '\t');
}

const std::vector<Contig> kContigs = {Contig{"chr1", 0, 100000}, Contig{"chr2", 0, 100000}};

class SvOutput : public ::testing::Test {
protected:
    // Every test starts and ends with two sample columns, so a test that changes the global cannot
    // carry it into later tests.
    void SetUp() override { svTwoSamples = true; }
    void TearDown() override { svTwoSamples = true; }
};

TEST_F(SvOutput, QualityFilterAndCounts)
{
    struct Case {
        double q;
        int support, depth;
        const char* qual;
        const char* filter;
        const char* ad;
    };
    // QUAL is printed rounded, and the filter follows the rounded value: 29.6 prints 30 and
    // passes, while 29.4 prints 29 and gets q30. The AD reference count is depth minus support (20
    // − 5 = 15) and stays at 0 when depth is below support.
    const Case cases[] = {
        {29.6, 5, 20, "30", "PASS", "./.:15,5"},
        {29.4, 5, 20, "29", "q30", "./.:15,5"},
        {30.0, 7, 3, "30", "PASS", "./.:0,7"}, // depth below support
    };
    for (const Case& k : cases) {
        int counter = 0;
        const std::string s = written([&](FILE* f) {
            writeBndPair(f, false, false, "", "", "chr1", k.q, 30, "chr2", 100, 200, 'A', 'C', k.support, k.depth, 1, 1,
                         counter);
        });
        const auto c = columns(testutil::lines(s)[0]);
        // 8 fixed columns, FORMAT, and the tumor and normal samples; the normal gets no counts.
        ASSERT_EQ(c.size(), 11u) << s;
        EXPECT_EQ(c[5], k.qual);
        EXPECT_EQ(c[6], k.filter);
        EXPECT_EQ(c[9], k.ad);
        EXPECT_EQ(c[10], "./.:.");
    }
}

TEST_F(SvOutput, CounterNumbersIdsAndMates)
{
    int counter = 0;
    const std::string s = written([&](FILE* f) {
        // Each pair takes two counter numbers, one per breakend. The insertion and the imprecise
        // record take one each, though the imprecise record prints "." as its ID, so six calls
        // give 9 lines and leave counter at 9.
        writeBndPair(f, true, true, "", "", "chr1", 50, 30, "chr1", 100, 900, 'A', 'C', 3, 10, 4, 10, counter);
        writeBndPair(f, true, false, "", "", "chr1", 50, 30, "chr2", 1000, 5000, 'G', 'T', 3, 10, 4, 10, counter);
        writeInsRecord(f, "chr2", 7000, 'A', 3, 10, 40, 30, 2, 12, counter);
        writeImpreciseRecord(f, kSvTypeDel, "chr2", 8000, 8499, counter, 'C');
        writeInsRecord(f, "chr2", 9000, 'A', 3, 10, 40, 30, 2, 12, counter);
        writeBndPair(f, false, true, "", "", "chr2", 50, 30, "chr2", 9500, 9900, 'G', 'T', 3, 10, 4, 10, counter);
    });
    const auto l = testutil::lines(s);
    ASSERT_EQ(l.size(), 9u) << s;
    // Mates point at each other: bnd_0 names bnd_1 and bnd_1 names bnd_0.
    const char* ids[] = {"bnd_0", "bnd_1", "bnd_2", "bnd_3", "ins_4", ".", "ins_6", "bnd_7", "bnd_8"};
    const char* mates[] = {"bnd_1", "bnd_0", "bnd_3", "bnd_2", nullptr, nullptr, nullptr, "bnd_8", "bnd_7"};
    for (size_t i = 0; i < l.size(); ++i) {
        const auto c = columns(l[i]);
        EXPECT_EQ(c[2], ids[i]) << l[i];
        if (mates[i] != nullptr) {
            EXPECT_NE(c[7].find(std::string("MATEID=") + mates[i] + ";"), std::string::npos);
        }
    }
    EXPECT_EQ(counter, 9);
    // The insertion adds the counts of its two breakpoints.
    EXPECT_EQ(columns(l[4])[9], "./.:17,5");
    // Imprecise deletion of 1000 .. 1499: POS a, END b + 1, SVLEN END - POS.
    const auto imp = columns(l[5]);
    // Given 8000 and 8499, the record has END 8500 and SVLEN 500 with a fixed QUAL of 100. Its
    // FORMAT is GT only, so neither sample has counts.
    EXPECT_EQ(imp[1], "8000");
    EXPECT_EQ(imp[5], "100");
    EXPECT_EQ(imp[6], "PASS");
    EXPECT_EQ(imp[7], "CIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=500;SOMATIC;CIEND=-100,100;END=8500");
    EXPECT_EQ(imp[8], "GT");
    EXPECT_EQ(imp[9], "./.");
    EXPECT_EQ(imp[10], "./.");
}

TEST_F(SvOutput, BreakendAlts)
{
    struct Case {
        bool firstLeft, secondRight;
        const char* alt1;
        const char* alt2;
    };
    // The first ALT puts the inserted bases and base after the mate when firstLeft, and before it
    // otherwise; its brackets are ']' when secondRight and '[' otherwise. The second ALT puts the
    // base first when secondRight, and its brackets are '[' when firstLeft and ']' otherwise.
    const Case cases[] = {
        {true, true, "]chr2:200]TTA", "CGG[chr1:100["},
        {true, false, "[chr2:200[TTA", "[chr1:100[GGC"},
        {false, true, "ATT]chr2:200]", "CGG]chr1:100]"},
        {false, false, "ATT[chr2:200[", "]chr1:100]GGC"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(svBreakendAlt1(k.firstLeft, k.secondRight, "TT", 'A', "chr2", 200), k.alt1);
        EXPECT_EQ(svBreakendAlt2(k.firstLeft, k.secondRight, "GG", 'C', "chr1", 100), k.alt2);
    }
    // Inserted sequences are never cut.
    const std::string longInsert(5000, 'G');
    int counter = 0;
    const std::string s = written([&](FILE* f) {
        writeBndPair(f, false, false, longInsert.c_str(), "", "chr1", 40, 30, "chr2", 100, 200, 'A', 'C', 3, 9, 3, 9,
                     counter);
    });
    EXPECT_EQ(columns(testutil::lines(s)[0])[4], "A" + longInsert + "[chr2:200[");
}

TEST_F(SvOutput, TypeLists)
{
    struct Case {
        const char* text;
        uint32_t mask;
    };
    // The masks show DEL = 1, INV = 2, DUP = 4 and FUS = 8. Names match in any case. A removal
    // clears a bit only in a list that also holds ALL, even written "-ALL", so "-DEL" alone gives
    // 0 and "DEL,-DEL" keeps 1.
    const Case cases[] = {
        {"del,dup", 5u},
        {"ALL", 0xffffffffu},
        {"ALL,-INV", 0xfffffffdu},
        {"fus", 8u},
        {"all,-fus,-del", 0xfffffff6u},
        // Removals count only together with ALL, wherever it stands.
        {"-fus,ALL", 0xfffffff7u},
        {"-ALL,-DEL", 0xfffffffeu},
        {"DEL,-DEL", 1u},
        {"DEL,DUP,-DEL", 5u},
        {"-DEL,del", 1u},
        {"-DEL", 0u},
        {"-dup,-Inv", 0u},
    };
    for (const Case& k : cases) EXPECT_EQ(parseSvTypeList(k.text), k.mask) << k.text;
    // Only the given length is compared, so the trailing x of "dElx" is ignored.
    EXPECT_EQ(parseSvType("dElx", 3), 1);
    EXPECT_EQ(parseSvType("ALL", 10), -1); // stops at the terminator
    // An unknown name is an error naming it, never a silent skip.
    for (const char* bad : {"inv,bogus", "", "DEL,", "-", "DEL;DUP"}) {
        try {
            parseSvTypeList(bad);
            ADD_FAILURE() << bad;
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find("unrecognized SV Type: "), std::string::npos) << e.what();
        }
    }
    try {
        // The message keeps the name as written, capital B included.
        parseSvTypeList("del,Bogus");
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("unrecognized SV Type: Bogus"), std::string::npos) << e.what();
    }
}

TEST_F(SvOutput, FailedWritesAreErrors)
{
    // Every write to /dev/full fails. Unbuffered, the failure shows at the writer's own call
    // rather than at fclose.
    FILE* full = fopen("/dev/full", "w");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    setvbuf(full, nullptr, _IONBF, 0);
    int counter = 0;
    EXPECT_THROW(writeInsRecord(full, "chr1", 10, 'A', 1, 2, 40, 30, 1, 2, counter), RuntimeError);
    EXPECT_THROW(writeSvHeader(full, svHeaderBreakend, kContigs, 30, "T", "N"), RuntimeError);
    fclose(full);
}

// Every record form, under both templates and with one or two samples, is
// read by bcftools with no undeclared key.
TEST_F(SvOutput, BcftoolsReadsTheRecords)
{
    if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools missing";
    testutil::TempDir dir("sv_vcf_output");
    struct Case {
        const char* tmpl;
        const char* normal;
    };
    // Both templates, each with a normal sample and with none; an empty normal name leaves a
    // single sample column.
    const Case cases[] = {
        {svHeaderBreakend, "NORMAL"}, {svHeaderBreakend, ""}, {svHeaderTyped, "NORMAL"}, {svHeaderTyped, ""}};
    int n = 0;
    for (const Case& k : cases) {
        const std::string path = dir.file("calls" + std::to_string(n++) + ".vcf");
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        int counter = 0;
        writeSvHeader(f, k.tmpl, kContigs, 30, "TUMOR", k.normal);
        // At 29.4 both breakend lines get q30. The first takes the first support and depth pair
        // (10 − 3 = 7), and the mate takes the second (10 − 4 = 6).
        writeBndPair(f, true, false, "ACGT", "", "chr1", 29.4, 30, "chr2", 1000, 2000, 'A', 'C', 3, 10, 4, 10, counter);
        writeInsRecord(f, "chr1", 3000, 'G', 3, 10, 45, 30, 2, 12, counter);
        // The imprecise DUP has no AD, so bcftools prints "." after its GT.
        writeImpreciseRecord(f, kSvTypeDup, "chr2", 5000, 6000, counter, 'T');
        fclose(f);
        std::string err;
        // stderr goes to a file so that any warning, not just a failing status, fails the check
        // below.
        const int status = testutil::run("bcftools view " + path + " > " + path + ".out 2> " + path + ".err");
        err = testutil::slurp(path + ".err");
        EXPECT_EQ(status, 0) << err;
        // Undeclared keys, filters or contigs draw warnings.
        EXPECT_EQ(err, "");
        const std::string body = testutil::output("bcftools query -f '%CHROM %POS %FILTER [%GT:%AD ]\\n' " + path);
        // A second sample column appears only when a normal name was given.
        const std::string second = k.normal[0] != '\0' ? " ./.:." : "";
        const std::string& secondGt = second;
        // The writers do not sort: the lines come in the order written.
        EXPECT_EQ(body, "chr1 1000 q30 ./.:7,3" + second + " \nchr2 2000 q30 ./.:6,4" + second +
                            " \nchr1 3000 PASS ./.:17,5" + second + " \nchr2 5000 PASS ./.:." + secondGt + " \n")
            << body;
        // Every symbolic ALT the writers use is declared, whichever template.
        const std::string h = testutil::output("bcftools view -h " + path);
        for (const char* id : {"INV", "DUP", "DEL", "INS"})
            EXPECT_NE(h.find("##ALT=<ID=" + std::string(id) + ","), std::string::npos) << id;
        const std::string samples = testutil::output("bcftools query -l " + path);
        // The sample names come in header order: tumor first, then the normal if any.
        EXPECT_EQ(samples, k.normal[0] != '\0' ? "TUMOR\nNORMAL\n" : "TUMOR\n");
    }
}

} // namespace
