// The read-count table: its exact text, reading it back (one-based starts,
// hexadecimal, gzip), and the refusals of the reader.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "algo/cnv/read_count_table.h"
#include "base/error.h"
#include "base/input_error.h"
#include "support/test_util.h"

namespace {

// Each test writes its tables through tmp_ and reads them back by path(), both from the
// TempDirTest base, so the file names below live in one scratch directory per test.
class ReadCountTable : public testutil::TempDirTest {};

TEST_F(ReadCountTable, WritesTheTableAndReadsItBack)
{
    Target t1{"chr1", 99, 200, 0, "T1"}, t2{"chr2", 5, 9, 0, "T2"};
    // Rows are targets and columns are samples: row 0 holds chr1's values 3 and 0.5, and row 1
    // holds chr2's 1234567 and -0.0, which the expected text shows as plain 0.
    TargetWeightMatrix m(2, 2, {{3, 0.5}, {1234567, -0.0}});
    m.sampleNames = {"S1", "S2"};
    m.targets = {&t1, &t2};
    // The expected text is exact, down to the two spaces in the fileFormat line, the two ## lines
    // before the header, and the order contig, start, stop, name, then one column per sample.
    m.writeReadCounts(path("counts.tsv"));
    EXPECT_EQ(testutil::slurp(path("counts.tsv")),
              "##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname\tS1\tS2\n"
              "chr1\t99\t200\tT1\t3\t0.5\nchr2\t5\t9\tT2\t1234567\t0\n");

    // The table is read as Ratios so that the 0.5 passes; read as Counts, a fractional value is
    // refused (see the fractional count case below).
    auto back = readTargetWeights(path("counts.tsv"), false, TableValues::Ratios);
    ASSERT_EQ(back->rows, 2);
    ASSERT_EQ(back->cols, 2);
    EXPECT_STREQ(back->sampleNames[1], "S2");
    EXPECT_STREQ(back->targets[0]->contig, "chr1");
    EXPECT_EQ(back->targets[0]->start, 99u);
    EXPECT_EQ(back->targets[0]->stop, 200u);
    EXPECT_EQ(back->targets[1]->name, "T2");
    // get takes the row (target) first, then the column (sample): get(1, 0) is chr2's value for
    // S1.
    EXPECT_EQ(back->get(1, 0), 1234567);
    EXPECT_EQ(back->get(0, 1), 0.5);
    EXPECT_FALSE(back->rowMediansValid);
    // With the second argument true, starts in the file are taken as one-based and stored one
    // lower, so 99 reads back as 98.
    EXPECT_EQ(readTargetWeights(path("counts.tsv"), true, TableValues::Ratios)->targets[0]->start, 98u);

    // Its own tables are read through gzip too.
    ASSERT_EQ(testutil::run("gzip -k " + path("counts.tsv")), 0);
    // The compressed copy is read by the same call and gives the same values as the plain file.
    EXPECT_EQ(readTargetWeights(path("counts.tsv.gz"), false, TableValues::Ratios)->get(1, 0), 1234567);

    // An empty table keeps its header line.
    TargetWeightMatrix none(1, 0);
    // One target and zero samples: the header has only the four target columns, yet the data line
    // still ends in a tab after the name.
    none.targets = {&t1};
    none.writeReadCounts(path("none.tsv"));
    EXPECT_EQ(testutil::lines(testutil::slurp(path("none.tsv")))[2], "contig\tstart\tstop\tname");
    EXPECT_EQ(testutil::lines(testutil::slurp(path("none.tsv")))[3], "chr1\t99\t200\tT1\t");
}

TEST_F(ReadCountTable, AcceptsWhatOtherWritersProduce)
{
    // Comments anywhere, trailing tabs and carriage returns, blank lines,
    // leading zeros (decimal), hexadecimal, exponent values.
    tmp_.write("t.tsv", "# made elsewhere\r\ncontig\tstart\tstop\tname\tA\r\n\nchr1\t010\t0x10\tX\t1.5e3\t\r\n"
                        "#between\nchr1\t20\t30\tY\t0\t\t\n");
    // The values read back show that 010 is taken as decimal 10, 0x10 as 16, and 1.5e3 as the
    // whole count 1500. Trailing empty fields and carriage returns do not count against the
    // header's five columns.
    auto m = readTargetWeights(path("t.tsv"), false, TableValues::Counts);
    ASSERT_EQ(m->rows, 2);
    EXPECT_EQ(m->targets[0]->start, 10u);
    EXPECT_EQ(m->targets[0]->stop, 16u);
    EXPECT_EQ(m->get(0, 0), 1500);
    EXPECT_EQ(m->get(1, 0), 0);
    // Ratios may be negative or fractional.
    tmp_.write("r.tsv", "contig\tstart\tstop\tname\tA\nchr1\t1\t2\tX\t-0.25\n");
    EXPECT_EQ(readTargetWeights(path("r.tsv"), true, TableValues::Ratios)->get(0, 0), -0.25);
}

TEST_F(ReadCountTable, RefusesWhatItCannotRead)
{
    const std::string head = "contig\tstart\tstop\tname\tA\tB\n";
    const TableValues counts = TableValues::Counts, ratios = TableValues::Ratios;
    // The message is only a substring that the error text must contain, so the cases stay valid if
    // the reader adds context such as the file name.
    struct Case {
        const char* label;
        std::string text;
        TableValues values;
        const char* message;
    } cases[] = {
        {"short header", "contig\tstart\tstop\tname\nchr1\t1\t2\tX\n", counts, "bad.tsv at line 1."},
        {"data first", "chr1\t1\t2\tX\t3\n" + head, counts, "bad.tsv at line 1: data before the header line."},
        {"short line", head + "chr1\t1\t2\tX\t3\t4\nchr1\t5\t6\tY\t3\n", counts,
         "at line 3: 5 fields where the header gives 6"},
        {"header a sample short", head + "chr1\t1\t2\tX\t3\t4\t5\n", counts,
         "at line 2: 7 fields where the header gives 6"},
        {"text value", head + "chr1\t1\t2\tX\t3\tten\n", counts, "at line 2: invalid value ten of sample B"},
        {"empty value", head + "chr1\t1\t2\tX\t\t4\n", counts, "at line 2: invalid value  of sample A"},
        {"NaN count", head + "chr1\t1\t2\tX\tnan\t4\n", counts, "at line 2: invalid value nan"},
        {"infinite count", head + "chr1\t1\t2\tX\t3\tinf\n", counts, "at line 2: invalid value inf"},
        {"NaN ratio", head + "chr1\t1\t2\tX\t0.5\tNaN\n", ratios, "at line 2: invalid value NaN"},
        {"negative count", head + "chr1\t1\t2\tX\t-100\t4\n", counts, "at line 2: value -100 of sample A is not"},
        {"fractional count", head + "chr1\t1\t2\tX\t3\t2.5\n", counts, "at line 2: value 2.5 of sample B is not"},
        {"count beyond 2^53", head + "chr1\t1\t2\tX\t1e20\t4\n", counts, "at line 2: value 1e20 of sample A"},
        {"NUL byte", head + std::string("chr1\t1\t2\tX\t3\t4\0\n", 15), counts, "at line 2: a NUL byte"},
        {"text start", head + "chr1\tone\t2\tX\t3\t4\n", counts, "at line 2: invalid start one"},
        {"negative stop", head + "chr1\t1\t-2\tX\t3\t4\n", counts, "at line 2: invalid stop -2"},
        {"late header", head + "chr1\t1\t2\tX\t3\t4\n" + head, counts, "at line 3: a header line after data lines"},
        {"no data", head, counts, "no data lines"},
        {"empty file", "", counts, "no data lines"},
    };
    // Every case overwrites bad.tsv. Only InputError is caught, so any other exception type
    // escapes and fails the test.
    for (const Case& c : cases) {
        tmp_.write("bad.tsv", c.text);
        try {
            readTargetWeights(path("bad.tsv"), false, c.values);
            ADD_FAILURE() << c.label << ": no exception";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.label << ": " << e.what();
        }
    }
    // A start of 0 has no one-based meaning, so it is refused when starts are read as one-based
    // and accepted when they are zero-based.
    tmp_.write("zero.tsv", head + "chr1\t0\t2\tX\t3\t4\n");
    EXPECT_THROW(readTargetWeights(path("zero.tsv"), true, counts), InputError);
    EXPECT_NO_THROW(readTargetWeights(path("zero.tsv"), false, counts));
    // Not a table at all: a missing file, a directory, an endless line.
    for (const std::string& p : {path("missing.tsv"), path(""), std::string("/dev/zero")}) {
        try {
            readTargetWeights(p, false, counts);
            ADD_FAILURE() << p << ": no exception";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
        }
    }
}

} // namespace
