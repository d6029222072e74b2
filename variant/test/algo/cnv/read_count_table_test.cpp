// The read-count table: its exact text, reading it back (one-based starts,
// hexadecimal, gzip), and the refusals of the reader.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "algo/cnv/read_count_table.h"
#include "base/error.h"
#include "support/test_util.h"

namespace {

class ReadCountTable : public testutil::TempDirTest {};

TEST_F(ReadCountTable, WritesTheTableAndReadsItBack)
{
    Target t1{"chr1", 99, 200, 0, "T1"}, t2{"chr2", 5, 9, 0, "T2"};
    TargetWeightMatrix m(2, 2, {{3, 0.5}, {1234567, -0.0}});
    m.sampleNames = {"S1", "S2"};
    m.targets = {&t1, &t2};
    m.writeReadCounts(path("counts.tsv"));
    EXPECT_EQ(testutil::slurp(path("counts.tsv")),
              "##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname\tS1\tS2\n"
              "chr1\t99\t200\tT1\t3\t0.5\nchr2\t5\t9\tT2\t1234567\t0\n");

    auto back = readTargetWeights(path("counts.tsv"), false);
    ASSERT_EQ(back->rows, 2);
    ASSERT_EQ(back->cols, 2);
    EXPECT_STREQ(back->sampleNames[1], "S2");
    EXPECT_STREQ(back->targets[0]->contig, "chr1");
    EXPECT_EQ(back->targets[0]->start, 99u);
    EXPECT_EQ(back->targets[0]->stop, 200u);
    EXPECT_EQ(back->targets[1]->name, "T2");
    EXPECT_EQ(back->get(1, 0), 1234567);
    EXPECT_EQ(back->get(0, 1), 0.5);
    EXPECT_FALSE(back->rowMediansValid);
    EXPECT_EQ(readTargetWeights(path("counts.tsv"), true)->targets[0]->start, 98u);

    // Its own tables are read through gzip too.
    ASSERT_EQ(testutil::run("gzip -k " + path("counts.tsv")), 0);
    EXPECT_EQ(readTargetWeights(path("counts.tsv.gz"), false)->get(1, 0), 1234567);

    // An empty table keeps its header line.
    TargetWeightMatrix none(1, 0);
    none.targets = {&t1};
    none.writeReadCounts(path("none.tsv"));
    EXPECT_EQ(testutil::lines(testutil::slurp(path("none.tsv")))[2], "contig\tstart\tstop\tname");
    EXPECT_EQ(testutil::lines(testutil::slurp(path("none.tsv")))[3], "chr1\t99\t200\tT1\t");
}

TEST_F(ReadCountTable, AcceptsWhatOtherWritersProduce)
{
    // Comments anywhere, trailing tabs and carriage returns, extra fields,
    // blank lines, leading zeros (decimal), hexadecimal, exponent values.
    tmp_.write("t.tsv",
               "# made elsewhere\r\ncontig\tstart\tstop\tname\tA\r\n\nchr1\t010\t0x10\tX\t1.5e3\textra\t\r\n"
               "#between\nchr1\t20\t30\tY\t-inf\t\t\n");
    auto m = readTargetWeights(path("t.tsv"), false);
    ASSERT_EQ(m->rows, 2);
    EXPECT_EQ(m->targets[0]->start, 10u);
    EXPECT_EQ(m->targets[0]->stop, 16u);
    EXPECT_EQ(m->get(0, 0), 1500);
    EXPECT_EQ(m->get(1, 0), -std::numeric_limits<double>::infinity());
}

TEST_F(ReadCountTable, RefusesWhatItCannotRead)
{
    const std::string head = "contig\tstart\tstop\tname\tA\tB\n";
    struct Case {
        const char* label;
        std::string text;
        const char* message;
    } cases[] = {
        {"short header", "contig\tstart\tstop\tname\nchr1\t1\t2\tX\n", "Incomplete header in the input file"},
        {"data first", "chr1\t1\t2\tX\t3\n" + head, "Ill-constructed input data file"},
        {"short line", head + "chr1\t1\t2\tX\t3\t4\nchr1\t5\t6\tY\t3\n", "at line 3: 5 fields where 6 are needed"},
        {"text value", head + "chr1\t1\t2\tX\t3\tten\n", "at line 2: invalid value ten"},
        {"empty value", head + "chr1\t1\t2\tX\t\t4\n", "at line 2: invalid value"},
        {"text start", head + "chr1\tone\t2\tX\t3\t4\n", "at line 2: invalid start one"},
        {"negative stop", head + "chr1\t1\t-2\tX\t3\t4\n", "at line 2: invalid stop -2"},
        {"late header", head + "chr1\t1\t2\tX\t3\t4\n" + head, "at line 3: a header line after data lines"},
        {"no data", head, "no data lines"},
    };
    for (const Case& c : cases) {
        tmp_.write("bad.tsv", c.text);
        try {
            readTargetWeights(path("bad.tsv"), false);
            ADD_FAILURE() << c.label << ": no exception";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.label << ": " << e.what();
        }
    }
    tmp_.write("zero.tsv", head + "chr1\t0\t2\tX\t3\t4\n");
    EXPECT_THROW(readTargetWeights(path("zero.tsv"), true), RuntimeError);
    EXPECT_NO_THROW(readTargetWeights(path("zero.tsv"), false));
    try {
        readTargetWeights(path("missing.tsv"), false);
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to open file"), std::string::npos) << e.what();
    }
}

} // namespace
