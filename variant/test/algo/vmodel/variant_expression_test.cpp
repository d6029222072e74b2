// Feature expressions: the grammar and its precedence, the compile-time
// checks against a header, and evaluation of raw lines and parsed records
// (which must agree, missing values included).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "algo/vmodel/variant_expression.h"
#include "algo/callbase/variant_getter.h"
#include "base/error.h"
#include "readdata/vcf/vcf_header.h"

namespace {

VCFHeader makeHeader()
{
    VCFHeader h;
    h.addInfo("DP", "1", "Integer", "\"depth\"");
    h.addInfo("AF", "A", "Float", "\"freq\"");
    h.addInfo("AR", "2", "Integer", "\"pair\"");
    h.addInfo("NAME", "1", "String", "\"name\"");
    h.addInfo("DB", "0", "Flag", "\"flag\"");
    h.addInfo("qual", "1", "Float", "\"lower-case qual\"");
    h.addFormat("AD", "R", "Integer", "\"ad\"");
    h.addFormat("DP", "1", "Integer", "\"dp\"");
    h.addFormat("GT", "1", "String", "\"gt\"");
    h.addFormat("PR", "2", "Integer", "\"pr\"");
    h.addSample("TUMOR");
    h.addSample("NORMAL");
    return h;
}

// A raw line split in place, kept alive with its text.
struct Line {
    explicit Line(const std::string& text) : buf(text.begin(), text.end())
    {
        buf.push_back('\0');
        EXPECT_EQ(event.parse(buf.data()), 0) << text;
    }
    std::vector<char> buf;
    VCFCache::Event event;
};

const char kLine[] = "chr1\t100\t.\tA\tC\t50\tPASS\tDP=30;AF=0.1,0.2;AR=1,2;DB\tGT:AD:DP\t0/1:10,5:15\t0/0:20,.:20";

// Evaluates one text on a raw line and on the record parsed from it; both
// must give the same value (NaN counts as equal to NaN).
double eval(const VCFHeader& header, const std::string& text, const std::string& lineText = kLine)
{
    VariantExpression e(header, {text});
    Line line(lineText);
    std::vector<double> fromLine, fromRecord;
    e.evaluate(line.event, fromLine);
    VCFRecord rec;
    VariantGetter getter(line.event, header, rec);
    e.evaluate(rec, fromRecord);
    EXPECT_EQ(fromLine.size(), 1u);
    EXPECT_EQ(fromRecord.size(), 1u);
    if (fromLine.size() != 1 || fromRecord.size() != 1) return NAN;
    if (!(std::isnan(fromLine[0]) && std::isnan(fromRecord[0]))) {
        EXPECT_EQ(fromLine[0], fromRecord[0]) << text << " on " << lineText;
    }
    return fromLine[0];
}

TEST(VariantExpression, EvaluatesByPrecedenceAndFields)
{
    const VCFHeader h = makeHeader();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        double expected;
    } cases[] = {
        {"2 + 3 * 4", 14},
        {"8 - 2 - 1", 5},
        {"8 / 2 / 2", 2},
        {"(1 + 2) * 3", 9},
        {"-2 * 3", -6},
        {"2 * -3", -6},
        {"--5", 5},
        {"- -5", 5},
        {"-(2 - 5)", 3},
        {"7 % 3", 1},
        {"1e2 + .5 + 5.", 105.5},
        {"inf", inf},
        {"-Infinity", -inf},
        {"+DP", 30},
        {"DP", 30},
        {"AF", 0.1 + 0.2},
        {"AF[1]", 0.2},
        {"AR[0] + AR[1]", 3},
        {"AD<0>", 15},
        {"AD<0>[1]", 5},
        {"AD < 0 > [ 1 ]", 5},
        {"AD<0>[1] / DP<0>", 5.0 / 15},
        {"DP <0>", 15},
        {"DP<1>", 20},
        {"AD<1>[0]", 20},
        {"QUAL", 50},
        {"qual", NAN},
        {"-QUAL + 2.5 * AD<0>[1]", -37.5},
        {"1 / 0", 0.5},
        {"0 / 0", 0.5},
        {"1 / -0", 0.5},
        {"QUAL / 0", 0.5},
        // Missing values: NaN, and NaN spreads, except through division by zero.
        {"AD<0>[2]", NAN},
        {"AD<1>", NAN},
        {"AD<1>[1]", NAN},
        {"PR<0>", NAN},
        {"PR<0> / 0", 0.5},
        {"PR<0> + 1", NAN},
        {"nan", NAN},
        {"NaN(1) * 0", NAN},
    };
    for (const Case& c : cases) {
        const double v = eval(h, c.text);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(v)) << c.text << " = " << v;
        else
            EXPECT_DOUBLE_EQ(v, c.expected) << c.text;
    }
}

TEST(VariantExpression, MissingValuesReadAlikeOnLinesAndRecords)
{
    const VCFHeader h = makeHeader();
    struct Case {
        const char* text;
        const char* line;
        double expected;
    } cases[] = {
        // A '.' is missing wherever it stands, QUAL included.
        {"QUAL", "chr1\t100\t.\tA\tC\t.\tPASS\tDP=3", NAN},
        {"DP", "chr1\t100\t.\tA\tC\t1\tPASS\tDP=.", NAN},
        {"DP", "chr1\t100\t.\tA\tC\t1\tPASS\tDP=", NAN},
        {"DP", "chr1\t100\t.\tA\tC\t1\tPASS\tDP", NAN},
        {"AF[0]", "chr1\t100\t.\tA\tC,G\t1\tPASS\tAF=.,0.5", NAN},
        {"AF[1]", "chr1\t100\t.\tA\tC,G\t1\tPASS\tAF=.,0.5", 0.5},
        // No FORMAT and sample columns: INFO and QUAL still read.
        {"DP + QUAL", "chr1\t100\t.\tA\tC\t2\tPASS\tDP=3", 5},
        {"AD<0>", "chr1\t100\t.\tA\tC\t2\tPASS\tDP=3", NAN},
        // A sample column shorter than FORMAT.
        {"DP<0>", "chr1\t100\t.\tA\tC\t2\tPASS\tDP=3\tGT:AD:DP\t0/1:4,5", NAN},
        {"AD<0>", "chr1\t100\t.\tA\tC\t2\tPASS\tDP=3\tGT:AD:DP\t0/1:4,5", 9},
        // One sample column where the header has two.
        {"DP<1>", "chr1\t100\t.\tA\tC\t2\tPASS\tDP=3\tGT:DP\t0/1:4", NAN},
        // Sub-fields beyond FORMAT are ignored.
        {"DP<0>", "chr1\t100\t.\tA\tC\t2\tPASS\tDP=3\tGT:DP\t0/1:4:99:98\t0/0:1", 4},
    };
    for (const Case& c : cases) {
        const double v = eval(h, c.text, c.line);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(v)) << c.text << " on " << c.line << " = " << v;
        else
            EXPECT_DOUBLE_EQ(v, c.expected) << c.text << " on " << c.line;
    }
}

TEST(VariantExpression, RefusesTextsWithTheirMessages)
{
    const VCFHeader h = makeHeader();
    struct Case {
        std::vector<std::string> texts;
        std::string message;
    } cases[] = {
        {{"DP DP"}, "Failed to parse expression DP DP"},
        {{"DP)"}, "Failed to parse expression DP)"},
        {{""}, "Failed to parse expression "},
        {{"   "}, "Failed to parse expression    "},
        {{"DP +"}, "Failed to parse expression DP +"},
        {{"(DP"}, "Failed to parse expression (DP"},
        {{"DP<0"}, "Failed to parse expression DP<0"},
        {{"DP["}, "Failed to parse expression DP["},
        {{"DP<x>"}, "Failed to parse expression DP<x>"},
        {{"--DP"}, "Failed to parse expression --DP"},
        {{"-+DP"}, "Failed to parse expression -+DP"},
        {{"AD[0]<1>"}, "Failed to parse expression AD[0]<1>"},
        {{"info"}, "Failed to parse expression info"},
        {{"NaNx"}, "Failed to parse expression NaNx"},
        {{"DP<4294967296>"}, "Failed to parse expression DP<4294967296>"},
        {{"D\xc3\xa9"}, "Failed to parse expression D\xc3\xa9"},
        // A long text is shown by its start and its length.
        {{std::string(300, '(') + "1" + std::string(300, ')')},
         "Failed to parse expression " + std::string(100, '(') + "... (601 characters)"},
        {{std::string(500000, '1') + "+"},
         "Failed to parse expression " + std::string(100, '1') + "... (500001 characters)"},
        {{"XX"}, "Unknown info field XX"},
        {{"QUAL<0>"}, "Unknown genotype field QUAL"},
        {{"DP[0]"}, "Subscript for scalar field DP"},
        {{"AR[2]"}, "Subscript out of bound for array field AR"},
        {{"PR<0>[2]"}, "Subscript out of bound for array field PR"},
        {{"GT<0>"}, "Non-numeric field GT"},
        {{"NAME"}, "Non-numeric field NAME"},
        {{"DB"}, "Non-numeric field DB"},
        {{"DP<2>"}, "Invalid sample index 2"},
        // Every text is parsed before any field is checked.
        {{"XX", "DP +"}, "Failed to parse expression DP +"},
        // Fields without a sample are checked first.
        {{"GT<0>", "XX"}, "Unknown info field XX"},
    };
    for (const Case& c : cases) {
        try {
            VariantExpression e(h, c.texts);
            ADD_FAILURE() << "accepted: " << c.texts.back();
        } catch (const RuntimeError& err) {
            EXPECT_EQ(std::string(err.what()), std::string("Error: ") + c.message);
        }
    }
    // Accepted: a subscript on an R field, deep but bounded nesting.
    EXPECT_NO_THROW(VariantExpression(h, {"AD<0>[7]", std::string(100, '(') + "1" + std::string(100, ')')}));
}

TEST(VariantExpression, BoundsOperatorChainsAndNesting)
{
    const VCFHeader h = makeHeader();
    // n terms joined by op: a tree n levels deep.
    auto chain = [](int n, const std::string& term, const std::string& op) {
        std::string t = term;
        for (int i = 1; i < n; ++i) t += op + term;
        return t;
    };
    // Long chains reach their bound and are refused, not run off the stack;
    // the bound counts levels, whichever operators and brackets build them.
    const std::vector<std::string> refused = {
        chain(100000, "DP", "+"),
        chain(10001, "DP", "*"),
        "(" + chain(5001, "DP", "/") + ")-" + chain(5000, "DP", "-"),
        "-" + chain(10000, "DP", "%"),
    };
    for (const std::string& text : refused) {
        try {
            VariantExpression e(h, {text});
            ADD_FAILURE() << "accepted a chain of " << text.size() << " characters";
        } catch (const RuntimeError& err) {
            const std::string start = "Error: Failed to parse expression " + text.substr(0, 20);
            EXPECT_EQ(std::string(err.what()).substr(0, start.size()), start);
        }
    }
    // Up to the bound a chain compiles and evaluates (DP=30 on the line).
    EXPECT_EQ(eval(h, chain(10000, "DP", "+")), 300000.0);
    EXPECT_EQ(eval(h, chain(9999, "1", "*") + "*DP"), 30.0);
}

TEST(VariantExpression, CompilesToPostfixCodeWithSharedSlots)
{
    const VCFHeader h = makeHeader();
    VariantExpression e(h, {"AD<0>[1] / DP<0>", "-QUAL + 2.5 * AD<0>[1]"});
    const VariantExpression::Program& p = e.program();
    EXPECT_EQ(p.code, (std::vector<int32_t>{7, 0, 7, 1, 4, 8, 7, 2, 0, 6, 0, 7, 0, 3, 1, 8}));
    EXPECT_EQ(p.constants, (std::vector<double>{2.5}));
    EXPECT_EQ(p.entries, (std::vector<int32_t>{0, 6}));
    EXPECT_EQ(p.slots, 3);
    // 'DP' and 'DP<0>' are two variables; a repeated one is one.
    EXPECT_EQ(VariantExpression(h, {"DP + DP<0>", "DP"}).program().slots, 2);

    Line line(kLine);
    std::vector<double> out;
    e.evaluate(line.event, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_DOUBLE_EQ(out[0], 5.0 / 15);
    EXPECT_DOUBLE_EQ(out[1], -37.5);

    VariantExpression none(h, {});
    EXPECT_TRUE(none.program().code.empty());
    none.evaluate(line.event, out);
    EXPECT_TRUE(out.empty());
}

} // namespace
