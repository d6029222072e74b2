// Loading a recalibration table and correcting reads with it.  The tables
// are written by the counting model's own table writer from cells whose
// error rates give known empirical qualities (1e6 bases with 1e3 errors is
// quality 30), so every correction level can be checked by value.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "algo/qcal/align_qual_base.h"
#include "algo/qcal/read_qual_cal.h"
#include "base/error.h"
#include "base/input_error.h"
#include "qcal_test_util.h"
#include "support/test_util.h"

namespace {

// Each cell holds a million bases, enough that a prior of 30 in
// GlobalPriorOnlyMovesTheMismatchReadGroupLevel leaves every correction where it was.
constexpr uint64_t kBases = 1000000;

// Cell of kBases bases whose error rate is that of quality q.
void setCell(QCalDataUnit& c, double q)
{
    c.observations = kBases;
    // The count is multiplied by 2^24 (16777216) before rounding. For q = 30 that is 1e6 · 1e-3 ·
    // 16777216 = 16,777,216,000; for q = 23 it is about 5.01e3 errors, scaled the same way.
    c.errors = uint64_t(std::llround(double(kBases) * std::pow(10.0, -q / 10.0) * 16777216.0));
}

// Read group "rg1" (ILLUMINA):
//   M: quality 20 -> 20, quality 30 -> 30, overall -> 23;
//      quality 30 context "AC" -> 25, cycles 1 and 2 -> 33;
//   I: quality 45 (BI 'N') -> 20, overall -> 20; D: no rows.
std::string writeModelTable(const std::string& path)
{
    // A counting model with the single read group rg1. Its section 0 is filled cell by cell below
    // and then written with the model's own writer, so the reader is tested against real output.
    AlignQualBase m;
    m.getRGId("rg1", nullptr, "ILLUMINA");
    m.readGroupTables[0].reset(new QCalDataUnit[size_t(m.readGroupCells)]);
    QCalDataUnit* M = m.readGroupTables[0].get();
    // C and Y serve as strides: the context block holds C cells per quality and the cycle block Y
    // cells per quality.
    const int64_t C = m.contextValues(0);
    const int64_t Y = m.cycleValues();
    // Section layout as used here: cell 0 is the read-group level, 1 + q is quality q, 95 + q·C +
    // ctx is a context cell, and 95 + 94·C + q·Y + (cycle − minCycle) is a cycle cell.
    setCell(M[0], 23.0);
    setCell(M[1 + 20], 20.0);
    setCell(M[1 + 30], 30.0);
    // The "AC" cell for quality 30 sits at 95 + 30·C + 4: A is 0 in the low two bits, and C is 1
    // shifted into bits 2–3.
    setCell(M[95 + 30 * C + 1 * 4 + 0], 25.0); // "AC": A in bits 0-1, C in bits 2-3
    for (int cycle : {1, 2}) setCell(M[95 + 94 * C + 30 * Y + (cycle - m.minCycle)], 33.0);
    // The insertion section starts sectionOffset(1) cells after the mismatch one and uses the same
    // layout.
    QCalDataUnit* I = M + m.sectionOffset(1);
    setCell(I[0], 20.0);
    setCell(I[1 + 45 + 33], 20.0);
    m.writeTable(path, false);
    return path;
}

// A loaded table together with the read-group entry that correctRead needs in order to find rg1.
struct Loaded {
    std::unique_ptr<ReadQualCal> table;
    QualCalReadGroupEntry entry;
};

// A prior of -1.0 is the value used when a test gives no prior. The prior is stored in args()
// before init(0) runs.
Loaded load(const std::string& path, double prior = -1.0)
{
    Loaded l;
    l.table = std::make_unique<ReadQualCal>(path, 0);
    l.table->args().prior = prior;
    l.table->init(0);
    l.entry.tableIndex = 0;
    // mapReadGroup gives the read group's index in the table, or -1 for a name it does not hold.
    l.entry.readGroupIndex = l.table->mapReadGroup("rg1", "ILLUMINA");
    return l;
}

// Each test gets its own temporary directory and a header for qcaltest::makeRead.
class ReadQualCalTest : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    qcaltest::TestHeader h;
};

TEST_F(ReadQualCalTest, CorrectsEveryLevelOfTheModelTable)
{
    Loaded l = load(writeModelTable(tmp.file("t.txt")));
    ASSERT_EQ(l.entry.readGroupIndex, 0);
    EXPECT_EQ(l.table->mapReadGroup("other", "ILLUMINA"), -1);

    // Forward read: base 0 has no context (cycle 1), base 1 the context
    // "AC" (cycle 2), base 2 "CG" (cycle 3, no cycle row).
    //                         qualities:  in   -> out    level
    const std::vector<std::pair<int, int>> cases = {
        {30, 33}, // base 0: quality 30 + cycle 1 (+3)
        {30, 28}, // base 1: quality 30 + context AC (-5) + cycle 2 (+3)
        {30, 30}, // base 2: quality row only
        {20, 20}, // quality 20, no covariate rows
        {40, 23}, // beyond the quality range: read-group level
        {6, 23},  // equal to min_qual: corrected
        {5, 5},   // below min_qual: unchanged
        {2, 2},
    };
    // In the forward read, each base's context is the previous base followed by itself, so C at
    // index 1 is "AC" and G at index 2 is "CG".
    std::string bases = "ACGTACGT";
    std::vector<uint8_t> quals;
    for (const auto& c : cases) quals.push_back(uint8_t(c.first));
    auto read = qcaltest::makeRead(h, 10, "8M", bases, quals);
    // The indel quality tags are added with no table applied, so each holds 'N' before correction.
    read->addIndelQuals();
    auto* q = reinterpret_cast<uint8_t*>(const_cast<char*>(read->quals()));
    auto* ins = reinterpret_cast<uint8_t*>(const_cast<char*>(read->insQuals()));
    auto* del = reinterpret_cast<uint8_t*>(const_cast<char*>(read->delQuals()));
    // The qualities are corrected in place through these pointers into the read. A return of 1
    // means the read was handled with rg1's tables.
    ASSERT_EQ(l.table->correctRead(*read, q, ins, del, l.entry), 1);
    for (size_t j = 0; j < cases.size(); ++j) EXPECT_EQ(int(q[j]), cases[j].second) << "base " << j;
    EXPECT_EQ(std::string(read->insQuals(), 8), std::string(8, char(20 + 33))); // 'N' -> 20
    EXPECT_EQ(std::string(read->delQuals(), 8), std::string(8, 'N'));           // no D rows

    // Unknown platform or read group: left alone.
    QualCalReadGroupEntry none;
    // A default entry names no table or read group. The read is then left alone, and null indel
    // buffers are accepted.
    EXPECT_EQ(l.table->correctRead(*read, q, nullptr, nullptr, none), 0);
}

TEST_F(ReadQualCalTest, ReverseReadsUseTheirOwnCyclesAndComplementedContexts)
{
    Loaded l = load(writeModelTable(tmp.file("t.txt")));
    // Reverse strand: the last stored base is cycle 1 and its context is read
    // on the complement: stored "GT" at the end is "AC" in sequencing order.
    std::vector<uint8_t> quals(6, 30);
    // Flag 0x10 marks the read reverse. Every base starts at 30, so any difference comes from
    // covariate rows only.
    auto read = qcaltest::makeRead(h, 10, "6M", "TTTTGT", quals, 0x10);
    auto* q = reinterpret_cast<uint8_t*>(const_cast<char*>(read->quals()));
    ASSERT_EQ(l.table->correctRead(*read, q, nullptr, nullptr, l.entry), 1);
    EXPECT_EQ(int(q[5]), 33); // cycle 1, no context
    EXPECT_EQ(int(q[4]), 28); // cycle 2, context AC
    // Base 3 is cycle 3 and its complemented context is "CA"; neither has a row, so only the
    // quality row applies.
    EXPECT_EQ(int(q[3]), 30);
}

TEST_F(ReadQualCalTest, GlobalPriorOnlyMovesTheMismatchReadGroupLevel)
{
    // 1e6 bases carry the estimate whatever the prior: same corrections.
    Loaded l = load(writeModelTable(tmp.file("t.txt")), 30.0);
    std::vector<uint8_t> quals = {40, 30};
    auto read = qcaltest::makeRead(h, 10, "2M", "AA", quals);
    auto* q = reinterpret_cast<uint8_t*>(const_cast<char*>(read->quals()));
    // Base 0's quality 40 lies outside rg1's range and falls back to the read-group level, 23.
    // That is the only level a prior is stated to act on, and a million bases keep it at 23.
    l.table->correctRead(*read, q, nullptr, nullptr, l.entry);
    EXPECT_EQ(int(q[0]), 23);
}

TEST(QuantizationMapTest, StaticLevels)
{
    struct Case {
        std::vector<int> levels;
        bool down;
        std::vector<std::pair<int, int>> map;
    } cases[] = {
        {{10, 20, 30}, false, {{5, 5}, {7, 6}, {8, 10}, {12, 10}, {13, 20}, {23, 30}, {60, 30}}},
        {{10, 20, 30}, true, {{8, 6}, {19, 10}, {20, 20}, {35, 30}}},
        {{30, 10, 20}, false, {{8, 10}, {13, 20}}}, // order does not matter
        {{25}, false, {{5, 5}, {6, 25}, {40, 25}}},
        {{0, 10}, false, {{1, 0}, {2, 0}, {3, 10}, {6, 10}, {12, 10}}},
        {{}, false, {{7, 7}, {40, 40}}},
    };
    // Each case starts from the identity map over 94 qualities, so every expected value shows only
    // what applyLevels changed. With down set, a quality goes to the level at or below it, e.g. 19
    // → 10 and 35 → 30.
    for (const Case& c : cases) {
        QuantizationMap m;
        m.reset(94);
        for (int q = 0; q < 94; ++q) m.map[size_t(q)] = uint8_t(q);
        // With no levels the map stays the identity (7 → 7, 40 → 40).
        m.applyLevels(c.levels, c.down);
        for (const auto& [in, out] : c.map)
            EXPECT_EQ(int(m.map[size_t(in)]), out) << "quality " << in << " levels " << c.levels.size();
    }
}

TEST(QuantizationMapTest, EstimatesAreRoundedAndBounded)
{
    QuantizationMap m;
    m.reset(94);
    for (int q = 0; q < 94; ++q) m.map[size_t(q)] = uint8_t(q);
    // Estimates round half up (19.5 → 20, 19.49 → 19) and are clamped to the range 1 to 93: 0.2
    // and -7 give 1, and 250 gives 93.
    EXPECT_EQ(quantizeQuality(m, 93, 19.5), 20);
    EXPECT_EQ(quantizeQuality(m, 93, 19.49), 19);
    EXPECT_EQ(quantizeQuality(m, 93, 0.2), 1);
    EXPECT_EQ(quantizeQuality(m, 93, -7.0), 1);
    EXPECT_EQ(quantizeQuality(m, 93, 250.0), 93);
    EXPECT_EQ(quantizeQuality(m, 93, 1e300), 1); // outside int32: lowest
}

// ---- the text reader ----

std::vector<std::string> fileLines(const std::string& path) { return testutil::lines(testutil::slurp(path)); }

// With finalNewline false the last line is written without its line feed, for the case that checks
// a file ending mid-line.
void writeLines(const std::string& path, const std::vector<std::string>& lines, bool finalNewline = true)
{
    std::ofstream out(path);
    for (size_t i = 0; i < lines.size(); ++i) {
        out << lines[i];
        if (i + 1 < lines.size() || finalNewline) out << "\n";
    }
}

// Index of the first line starting with prefix.
size_t findLine(const std::vector<std::string>& lines, const std::string& prefix)
{
    // Matches are by prefix only. When no line matches, 0 is returned after the failure is
    // recorded, so the caller goes on and edits the first line.
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return i;
    ADD_FAILURE() << "no line " << prefix;
    return 0;
}

// Replaces field k (from 0) of a tab-separated row.
void setField(std::string& row, size_t k, const std::string& value)
{
    size_t from = 0;
    // The loop steps past k tabs to the start of field k. For example, setField("rg1\t20\tM", 1,
    // "x") gives "rg1\tx\tM"; a last field is replaced to the end of the row.
    for (size_t i = 0; i < k; ++i) from = row.find('\t', from) + 1;
    const size_t to = row.find('\t', from);
    row.replace(from, to == std::string::npos ? std::string::npos : to - from, value);
}

struct LoadResult {
    bool ok;
    std::string err;
};

LoadResult loadRaw(const std::string& path)
{
    // This is the same construction as in ReaderFillsTheLoadedTables, whose tables end with
    // correctionTables empty.
    ReadQualCal t(path, 1);
    testing::internal::CaptureStderr();
    bool ok = false;
    try {
        // A refused file returns false and leaves its reason in loadError. A line that is too long
        // throws instead, which is why the capture is ended in the catch.
        ok = t.loadTable(path, ":", true);
    } catch (...) {
        testing::internal::GetCapturedStderr(); // end the capture before passing the error on
        throw;
    }
    // The warnings on standard error, then the one message of a refusal.
    std::string err = testing::internal::GetCapturedStderr();
    if (!ok) err += "Error: " + t.loadError;
    return {ok, err};
}

TEST_F(ReadQualCalTest, ReaderChecksTheFileTableByTable)
{
    const std::string good = writeModelTable(tmp.file("good.txt"));
    const std::vector<std::string> lines = fileLines(good);
    // These indices are taken once from the unedited file. rt0 − 1 is RecalTable0's head line with
    // its column and row counts, and rt0 + 2 is its first data row, after the title and
    // column-name lines.
    const size_t rt0 = findLine(lines, "#:RAVELITH_QCAL_TABLE:RecalTable0");
    const size_t rt2 = findLine(lines, "#:RAVELITH_QCAL_TABLE:RecalTable2");
    const size_t mRow = findLine(lines, "rg1\t30\tAC\tContext");
    const size_t rt1Row = findLine(lines, "rg1\t20\tM\t");
    const size_t cycleRow = findLine(lines, "rg1\t30\t1\tCycle");
    const size_t quantizedHead = findLine(lines, "#:RAVELITH_QCAL_TABLE:3:");
    // Builds an edit that rewrites field k of one row. Each bad-number case uses it to break
    // exactly one value.
    auto field = [](size_t row, size_t k, const char* value) {
        return [=](std::vector<std::string>& v) { setField(v[row], k, value); };
    };

    struct Case {
        const char* what;
        std::function<void(std::vector<std::string>&)> edit;
        bool ok;
        std::string message; // part of stderr
        bool finalNewline = true;
    } cases[] = {
        {"as written", [](auto&) {}, true, ""},
        {"no closing empty line", [](auto& v) { v.pop_back(); }, false, "Error: failed to read table file "},
        {"tables out of order",
         [&](auto& v) {
             // The Quantized table is removed, from its head line up to RecalTable0's head line.
             // The reader then meets RecalTable0 where it expects table 1.
             v.erase(v.begin() + long(findLine(v, "#:RAVELITH_QCAL_TABLE:3:")),
                     v.begin() + long(findLine(v, "#:RAVELITH_QCAL_TABLE:6:")));
         },
         false, "Error: expecting 1-th table Quantized but got RecalTable0"},
        {"header with 0 tables", [](auto& v) { v[0] = "#:RAVELITH_QCAL_TABLE.V1:0"; }, true, ""},
        {"header with 3 tables", [](auto& v) { v[0] = "#:RAVELITH_QCAL_TABLE.V1:3"; }, true, ""},
        {"short header", [](auto& v) { v[0] = "#:RAVELITH_QCAL_TABLE.V1"; }, false,
         "Error: wrong format for quality table"},
        {"wrong column count", [&](auto& v) { v[rt0 - 1] = "#:RAVELITH_QCAL_TABLE:7:1"; }, false,
         "Error: there should be 6 columns but got 7 in this table: RecalTable0"},
        {"missing row", [&](auto& v) { v.resize(rt2 + 3); }, false, "Error: table file terminates prematurely: "},
        {"context too long", [&](auto& v) { v[mRow].replace(v[mRow].find("AC"), 2, "ACG"); }, false,
         "Error: length of context ACG does not meet the requirement in this line: rg1\t30\tACG\tContext"},
        {"context outside ACGT", [&](auto& v) { v[mRow].replace(v[mRow].find("AC"), 2, "AN"); }, false,
         "Error: invalid base in context AN"},
        {"negative quality", [&](auto& v) { v[mRow].replace(0, 6, "rg1\t-3"); }, false,
         "Error: negative quality score -3"},
        {"unknown event", [&](auto& v) { v[rt0 + 2].replace(v[rt0 + 2].find("\tM\t"), 3, "\tX\t"); }, false,
         "Error: invalid operation X"},
        {"row with a field too many", [&](auto& v) { v[rt0 + 2] += "\t1"; }, false,
         "Error: there should be 6 tokens in this line: "},
        {"bad boolean argument", [](auto& v) { v[findLine(v, "no_standard_covs")] = "no_standard_covs\tyes"; }, false,
         "(line 16)"},
        // Numbers that are no numbers, or impossible ones, stop the load at
        // their line instead of changing every corrected quality.
        {"NaN errors", field(rt0 + 2, 5, "nan"), false, "Error: invalid error count nan in this line: rg1\tM"},
        {"1e308 errors", field(rt0 + 2, 5, "1e308"), false, "Error: invalid error count 1e308"},
        {"negative errors", field(mRow, 7, "-100"), false, "Error: invalid error count -100"},
        {"more errors than bases", field(rt1Row, 5, "1000001"), false, "Error: invalid error count 1000001"},
        {"infinite observations", field(rt1Row, 4, "inf"), false, "Error: invalid observation count inf"},
        {"fractional observations", field(cycleRow, 6, "2.5"), false, "Error: invalid observation count 2.5"},
        {"NaN reported quality", field(rt0 + 2, 3, "nan"), false, "Error: invalid reported quality nan"},
        {"reported quality -100", field(rt0 + 2, 3, "-100"), false, "Error: invalid reported quality -100"},
        {"NaN empirical quality", field(rt1Row, 3, "nan"), false, "Error: invalid empirical quality nan"},
        {"quality abc", field(rt1Row, 1, "abc"), false, "Error: invalid quality score abc"},
        {"cycle 1x", field(cycleRow, 2, "1x"), false, "Error: invalid cycle 1x"},
        {"context ZZ", field(mRow, 2, "ZZ"), false, "Error: invalid base in context ZZ"},
        {"foreign magic line", [](auto& v) { v[0] = "#:GATKReport.v1.1:5"; }, false,
         "edited.txt is not a recalibration table: its first line is #:GATKReport.v1.1:5"},
        {"quantized quality 200", field(quantizedHead + 3 + 30, 2, "200"), false,
         "Error: invalid quantized quality 200"},
        {"quantization map of 200 rows", [&](auto& v) { v[quantizedHead] = "#:RAVELITH_QCAL_TABLE:3:200"; }, false,
         "Error: the quantization map has 200 rows, more than 94"},
        {"row count short by one",
         [&](auto& v) {
             // substr(24) skips "#:RAVELITH_QCAL_TABLE:8:", which is 22 + 2 characters, leaving
             // the row count. One row too few is declared, so the last row becomes one too many.
             v[rt2 - 1] = "#:RAVELITH_QCAL_TABLE:8:" + std::to_string(std::stoi(v[rt2 - 1].substr(24)) - 1);
         },
         false, "Error: table RecalTable2 has more rows than its head line gives"},
        {"row count abc", [&](auto& v) { v[rt0 - 1] = "#:RAVELITH_QCAL_TABLE:6:abc"; }, false,
         "Error: wrong format for quality table"},
        {"quantizing levels abc", [](auto& v) { v[findLine(v, "quantizing_levels")] = "quantizing_levels\tabc"; },
         false, "Error: invalid value abc of argument quantizing_levels"},
        {"default quality 300",
         [](auto& v) { v[findLine(v, "insertions_default_quality")] = "insertions_default_quality\t300"; }, false,
         "Error: invalid value 300 of argument insertions_default_quality"},
        {"large I score skipped",
         [&](auto& v) {
             // A row is inserted and the declared count raised by one, so the only problem left is
             // the large insertion score. It is skipped with a warning and the load succeeds.
             v.insert(v.begin() + long(rt2 + 2), "rg1\t61\tAC\tContext\tI\t1.00\t10\t1.00");
             v[rt2 - 1] = "#:RAVELITH_QCAL_TABLE:8:" + std::to_string(std::stoi(v[rt2 - 1].substr(24)) + 1);
         },
         true, "Warning: skip this large score 61 in this line: "},
        {"large cycle skipped",
         [&](auto& v) {
             // As above: the count is kept right so that only the out-of-range cycle is reported,
             // as a warning.
             v.insert(v.begin() + long(rt2 + 2), "rg1\t30\t-501\tCycle\tM\t1.00\t10\t1.00");
             v[rt2 - 1] = "#:RAVELITH_QCAL_TABLE:8:" + std::to_string(std::stoi(v[rt2 - 1].substr(24)) + 1);
         },
         true, "Warning: skip this large cycle -501 in this line: "},
        {"last line without line feed", [](auto& v) { v.back() = "end"; }, true, "", false},
    };
    // Every case edits a fresh copy and writes it to the same edited.txt. The foreign-magic
    // message depends on that file name.
    for (const Case& c : cases) {
        std::vector<std::string> v = lines;
        c.edit(v);
        const std::string path = tmp.file("edited.txt");
        writeLines(path, v, c.finalNewline);
        const LoadResult r = loadRaw(path);
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.err;
        // For a passing case an empty message means the load must have printed no warnings at all.
        if (c.message.empty())
            EXPECT_TRUE(c.ok || r.err.empty()) << c.what << ": " << r.err;
        else
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        // Every refusal is one message naming the line where it stopped.
        if (!c.ok) {
            // Each failure must name a line and hold exactly one "Error: ", so a refused load
            // reports one message rather than a chain.
            EXPECT_NE(r.err.find(" (line "), std::string::npos) << c.what << ": " << r.err;
            EXPECT_EQ(r.err.find("Error: "), r.err.rfind("Error: ")) << c.what << ": " << r.err;
        }
    }

    const LoadResult missing = loadRaw(tmp.file("absent.txt"));
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.err.find("Failed to open file " + tmp.file("absent.txt")), std::string::npos);

    // Through init the missing file becomes a thrown InputError carrying the whole message, with
    // nothing printed to standard error.
    ReadQualCal t(tmp.file("absent.txt"), 0);
    testing::internal::CaptureStderr();
    try {
        t.init(1);
        ADD_FAILURE() << "no exception";
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: QualCal failed to load table file " + tmp.file("absent.txt") +
                                             ": Failed to open file " + tmp.file("absent.txt") +
                                             ": No such file or directory");
    }
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(ReadQualCalTest, LongLinesAreRefused)
{
    const std::vector<std::string> lines = fileLines(writeModelTable(tmp.file("good.txt")));
    const size_t cov = findLine(lines, "covariate\t");
    // "covariate\t" is 10 characters, so the edited line is exactly len characters long. 4093 is
    // the longest line accepted, and 4094 throws.
    for (size_t len : {size_t(4093), size_t(4094)}) {
        std::vector<std::string> v = lines;
        v[cov] = "covariate\t" + std::string(len - 10, 'x');
        const std::string path = tmp.file("long.txt");
        writeLines(path, v);
        if (len == 4093) {
            EXPECT_TRUE(loadRaw(path).ok);
        } else {
            EXPECT_THROW(loadRaw(path), InputError);
        }
    }
    // An endless line (a device, a binary file) names the file and the line.
    try {
        // /dev/zero never ends its first line, so only the length limit stops the read.
        loadRaw("/dev/zero");
        ADD_FAILURE() << "/dev/zero loaded";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(),
                     "Error: Recal table line is too long: line 1 of table file /dev/zero holds more than 4093 "
                     "characters");
    }
}

TEST_F(ReadQualCalTest, ReaderFillsTheLoadedTables)
{
    const std::string path = writeModelTable(tmp.file("t.txt"));
    ReadQualCal t(path, 1);
    ASSERT_TRUE(t.init(0));
    // Cycle rows exist only for cycles 1 and 2, so these are the lowest and highest cycles seen.
    EXPECT_EQ(t.cycleLow, 1);
    EXPECT_EQ(t.cycleHigh, 2);
    EXPECT_EQ(t.quantization.size, 94);
    ASSERT_EQ(t.readGroupTable.count("rg1"), 1u);
    // Two events are present because the writer produced no rows for D.
    EXPECT_EQ(t.readGroupTable["rg1"].size(), 2u); // M and I
    EXPECT_EQ(t.readGroupTable["rg1"][0].observations, kBases);
    const std::vector<uint8_t> range = t.qualityRange["rg1"];
    EXPECT_EQ(range, (std::vector<uint8_t>{20, 30, 78, 78, 255, 0}));
    // The context table is indexed by read group, event, quality and context string. Its reported
    // quality comes from quality 30.
    const QCalDataUnit& ctx = t.contextTable["rg1"][0][30]["AC"];
    EXPECT_EQ(ctx.observations, kBases);
    EXPECT_DOUBLE_EQ(ctx.reportedQuality, 30.0);
    EXPECT_EQ(t.cycleTable["rg1"][0][30].size(), 2u);
    EXPECT_TRUE(t.correctionTables.empty()); // raw: nothing built
}

} // namespace
