// The text recalibration table: layout, names, quantization and errors.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "algo/qcal/align_qual_base.h"
#include "algo/qcal/recal_table.h"
#include "base/error.h"
#include "support/test_util.h"

namespace {

// 16777216 is 2^24; Model writes this value into errors wherever its own comment counts one error.
constexpr uint64_t kOne = 16777216;

// The tables of a written file: name -> (head line, rows).
struct Table {
    // The first line of a table; the assertions pair it with the table's shape, e.g. RecalTable2
    // has eight fields per row and six rows under a head ending ":8:6".
    std::string head;
    std::vector<std::vector<std::string>> rows;
};

// Empty pieces are kept: "a::b" gives {"a", "", "b"}, and a string without sep gives one piece, so
// a field's position stays fixed even when it is empty.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(sep, from);
        out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    return out;
}

// After the version line, each table is read as a head line, a title whose third ':' field names
// it, a column line skipped unread, tab-split rows, and an empty line that ends it; a repeated
// name overwrites the earlier table.
std::map<std::string, Table> parse(const std::string& text)
{
    std::map<std::string, Table> tables;
    auto lines = testutil::lines(text);
    EXPECT_EQ(lines.at(0), "#:RAVELITH_QCAL_TABLE.V1:5");
    size_t i = 1;
    while (i < lines.size()) {
        Table t;
        t.head = lines[i++];
        const std::string title = lines.at(i++);
        const std::string name = split(title, ':').at(2);
        ++i; // column line
        while (i < lines.size() && !lines[i].empty()) t.rows.push_back(split(lines[i++], '\t'));
        // The row loop stops only at an empty line or at the end of the file, so reaching the end
        // means the table lost its blank terminator.
        EXPECT_LT(i, lines.size()) << "no empty line after " << name;
        ++i;
        tables[name] = t;
    }
    return tables;
}

// A model with read groups a and b (one PU) and c; counts set by hand.
struct Model {
    // Read groups a and b share PU u1 and c has none; the written tables hold rows for a and b
    // only.
    Model()
    {
        m.getRGId("a", "u1", "ILLUMINA");
        m.getRGId("b", "u1", "ILLUMINA");
        m.getRGId("c", nullptr, "ILLUMINA");
        m.readGroupTables[0].reset(new QCalDataUnit[size_t(m.readGroupCells)]);
        QCalDataUnit* t = m.readGroupTables[0].get();
        // Mismatches at quality 30: 1000 bases, 1 error, context key 6, cycle 3.
        t[0].observations = 1000;
        t[0].errors = kOne;
        t[1 + 30].observations = 1000;
        t[1 + 30].errors = kOne;
        // The indexes below follow one layout: cell 0 for the read group, cells 1 to 94 one per
        // quality, from 95 one block of C context cells per quality, then one block of Y cycle
        // cells per quality, counted from minCycle; quality 30 with context key 6 is cell 95 +
        // 30*C + 6.
        const int64_t C = m.contextValues(0), Y = m.cycleValues();
        t[95 + 30 * C + 6].observations = 1000;
        t[95 + 30 * C + 6].errors = kOne;
        t[95 + 94 * C + 30 * Y + (3 - m.minCycle)].observations = 1000;
        // Cycle -2 gets observations and no errors, so RecalTable2 gains a second cycle row.
        t[95 + 94 * C + 30 * Y + (-2 - m.minCycle)].observations = 7;
        // Insertions with the default 'N' character: quality 45.
        QCalDataUnit* ins = t + m.sectionOffset(1);
        ins[0].observations = 500;
        ins[1 + 78].observations = 500;
        // Deletions: nothing at all.
    }
    AlignQualBase m;
};

} // namespace

TEST(RecalTable, Quantization)
{
    // No counted bases: every merge joins the lowest pair.
    auto map = quantizeQualities(std::vector<uint64_t>(94, 0), 16, 6, 93);
    // 94 qualities in 16 levels take 78 merges: qualities 0 to 78 (79 of them) join one interval
    // and the 15 above stay single.
    for (int q = 0; q <= 78; ++q) EXPECT_EQ(map[size_t(q)], 93) << q;
    for (int q = 79; q <= 93; ++q) EXPECT_EQ(map[size_t(q)], q) << q;
    // As many levels as qualities: the identity.
    std::vector<uint64_t> h(94, 0);
    h[20] = 1000;
    h[30] = 5000;
    // With 94 levels no merge is needed.
    map = quantizeQualities(h, 94, 6, 93);
    for (int q = 0; q <= 93; ++q) EXPECT_EQ(map[size_t(q)], q);
    // Two levels: the counted qualities end in different intervals, each
    // quantized near its own quality.
    map = quantizeQualities(h, 2, 6, 93);
    EXPECT_NE(map[20], map[30]);
    // All three keys fit two bits per base, with A, C, G, T as 0 to 3 and the first letter taken
    // from the lowest bits: 6 is 2 then 1 (G, C), 1 is C then A, and 63 is three 3s.
    EXPECT_EQ(contextText(6, 2), "GC");
    EXPECT_EQ(contextText(1, 2), "CA");
    EXPECT_EQ(contextText(63, 3), "TTT");
}

TEST(RecalTable, WritesEveryTable)
{
    testutil::TempDir dir;
    Model model;
    model.m.writeTable(dir / "t.txt", false);
    const auto tables = parse(testutil::slurp(dir / "t.txt"));
    // Arguments, Quantized and RecalTable0 to RecalTable2.
    ASSERT_EQ(tables.size(), 5u);

    const Table& args = tables.at("Arguments");
    EXPECT_EQ(args.head, "#:RAVELITH_QCAL_TABLE:2:17;");
    ASSERT_EQ(args.rows.size(), 17u);
    std::map<std::string, std::string> a;
    for (const auto& r : args.rows) a[r.at(0)] = r.at(1);
    EXPECT_EQ(a["binary_tag_name"], "null");
    EXPECT_EQ(a["default_platform"], "null");
    EXPECT_EQ(a["mismatches_default_quality"], "-1");
    EXPECT_EQ(a["maximum_cycle_value"], "500");
    EXPECT_EQ(a["covariate"], "ReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate");

    const Table& quant = tables.at("Quantized");
    EXPECT_EQ(quant.head, "#:RAVELITH_QCAL_TABLE:3:94");
    ASSERT_EQ(quant.rows.size(), 94u);
    EXPECT_EQ(quant.rows[0], (std::vector<std::string>{"0", "0", "93"})); // merged, nothing counted

    // Rows of slot 0 come once per name (a, b); c has no table.
    const Table& t0 = tables.at("RecalTable0");
    EXPECT_EQ(t0.head, "#:RAVELITH_QCAL_TABLE:6:4");
    ASSERT_EQ(t0.rows.size(), 4u);
    // 1000 observations with one error report quality 30 in both the reported and the empirical
    // column.
    EXPECT_EQ(t0.rows[0], (std::vector<std::string>{"a", "M", "30.0000", "30.0000", "1000", "1.00"}));
    EXPECT_EQ(t0.rows[1][0], "b");
    EXPECT_EQ(t0.rows[2][1], "I");
    EXPECT_EQ(t0.rows[2][3], "45.0000");

    const Table& t1 = tables.at("RecalTable1");
    EXPECT_EQ(t1.head, "#:RAVELITH_QCAL_TABLE:6:4");
    EXPECT_EQ(t1.rows[0], (std::vector<std::string>{"a", "30", "M", "30.00", "1000", "1.00"}));
    EXPECT_EQ(t1.rows[2], (std::vector<std::string>{"a", "45", "I", "45.00", "500", "0.00"}));

    const Table& t2 = tables.at("RecalTable2");
    EXPECT_EQ(t2.head, "#:RAVELITH_QCAL_TABLE:8:6");
    ASSERT_EQ(t2.rows.size(), 6u);
    EXPECT_EQ(t2.rows[0], (std::vector<std::string>{"a", "30", "GC", "Context", "M", "30.00", "1000", "1.00"}));
    EXPECT_EQ(t2.rows[2][3], "Cycle");
    EXPECT_EQ(t2.rows[2][2], "-2");
    EXPECT_EQ(t2.rows[4][2], "3");
    // The histogram counts the quality cells by empirical quality.
    EXPECT_EQ(quant.rows[30][1], "1000");
    EXPECT_EQ(quant.rows[45][1], "500");
}

TEST(RecalTable, EmptyPathAndWriteFailures)
{
    testutil::TempDir dir;
    Model model;
    // An empty path writes nothing and does not throw, in text form or binary form.
    model.m.writeTable("", false);
    model.m.writeTable("", true);
    try {
        model.m.writeTable(dir / "missing/t.txt", false);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to open file"), std::string::npos);
    }
    // /dev/full opens but fails every write, so this reaches the write error and not the open
    // error; it is skipped where the device does not exist.
    if (testutil::fileExists("/dev/full")) {
        for (bool binary : {false, true}) {
            try {
                model.m.writeTable("/dev/full", binary);
                FAIL() << "a full device reported success";
            } catch (const RuntimeError& e) {
                EXPECT_NE(std::string(e.what()).find("Failed to write to file /dev/full"), std::string::npos);
            }
        }
    }
}

TEST(RecalTable, MaxErrorDiagnostic)
{
    testutil::TempDir dir;
    Model model;
    setenv("QualCal_print_max_error", "1", 1);
    testing::internal::CaptureStderr();
    model.m.writeTable(dir / "t.txt", false);
    const std::string err = testing::internal::GetCapturedStderr();
    // The variable is cleared right after the call so that later tests run without the diagnostic.
    unsetenv("QualCal_print_max_error");
    EXPECT_NE(err.find("maxError = 1, 1 bits"), std::string::npos) << err;
}
