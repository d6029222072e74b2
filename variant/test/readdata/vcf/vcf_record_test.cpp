// VCF record lines: exact bytes of written records, alleles.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_header.h"
#include "support/test_util.h"
#include "readdata/vcf_index_test_util.h"

namespace {

using testutil::TempDirTest;

// written() writes one record to a file with the given sample list and returns the exact bytes. It
// also checks that neither the write nor the close reported an error.
class VcfRecordTest : public TempDirTest {
protected:
    std::string written(const VCFRecord& r, const std::vector<std::string>& samples)
    {
        std::string p = path("rec.vcf");
        std::unique_ptr<IOHandle> out(IOHandle::open(p.c_str(), "w"));
        EXPECT_TRUE(out);
        // The samples list decides which columns follow FORMAT and in what order. A listed sample
        // with no data still gets a column, for example "./." for S2.
        r.write(out.get(), samples);
        EXPECT_EQ(out->error(), 0);
        EXPECT_EQ(out->close(), 0);
        return testutil::slurp(p);
    }
};

// One table row holds a label, a function that fills a fresh VCFRecord, the sample columns, and
// the expected line.
struct RecordCase {
    const char* what;
    std::function<void(VCFRecord&)> fill;
    std::vector<std::string> samples;
    const char* line;
};

// A one-byte allele code that has no entry in the special-allele table. It is written out as that
// raw byte.
const char kByte5[] = {5, 0};

TEST_F(VcfRecordTest, WrittenLinesMatchByteForByte)
{
    const std::vector<RecordCase> cases = {
        {"worked line",
         [](VCFRecord& r) {
             r.chrom = "chr1";
             // pos is 0-based, so 99 prints as 100. In the next case, 0 prints as 1.
             r.pos = 99;
             r.ref = Allele("acN", 3);
             r.alt.push_back(Allele("T", 1));
             r.qual = 50;
             r.addInfoInt("DP", 12);
             // INFO keys print in byte order, so the flag DB comes before DP=12.
             r.setInfoFlag("DB", true);
             r.addFormat("S1", "GT", "%s", "0/1");
             // Two values for the same key are joined with a comma, giving "7,5". GT is placed
             // first among the FORMAT keys.
             r.addFormatInt("S1", "AD", 7);
             r.addFormatInt("S1", "AD", 5);
         },
         {"S1", "S2"},
         "chr1\t100\t.\tACN\tT\t50.00\t.\tDB;DP=12\tGT:AD\t0/1:7,5\t./.\n"},
        {"cleared record, no samples",
         [](VCFRecord& r) {
             r.chrom = "1";
             r.pos = 0;
             r.ref = Allele("g", 1);
         },
         {},
         "1\t1\t.\tG\t.\t.\t.\t.\n"},
        {"REF upper-cased, IUPAC to N; ALT unchanged",
         [](VCFRecord& r) {
             r.chrom = "1";
             // In REF, the IUPAC codes R and Y and the lower-case n all become N. The ALT "acg"
             // keeps its case.
             r.ref = Allele("acgtRYn", 7);
             r.alt.push_back(Allele("acg", 3));
         },
         {},
         "1\t1\t.\tACGTNNN\tacg\t.\t.\t.\n"},
        {"NON_REF only",
         [](VCFRecord& r) {
             r.chrom = "1";
             r.ref = Allele("A", 1);
             r.alt.push_back(NON_REF_ALLELE);
         },
         {},
         "1\t1\t.\tA\t<NON_REF>\t.\t.\t.\n"},
        {"A and the code-4 allele; a code without table entry is raw",
         [](VCFRecord& r) {
             r.chrom = "1";
             r.ref = Allele("A", 1);
             r.alt.push_back(Allele("A", 1));
             // The first byte of the code string is used as a one-byte allele, and it prints back
             // as "<*:DEL>".
             r.alt.push_back(Allele(findSpecialAllele("<*:DEL>", 7), 1));
             r.alt.push_back(Allele(kByte5, 1));
         },
         {},
         "1\t1\t.\tA\tA,<*:DEL>,\x05\t.\t.\t.\n"},
        {"qual 0 and empty REF, id, filters sorted",
         [](VCFRecord& r) {
             // REF is never set, so its column is empty, not ".". A qual of 0 prints as "0.00",
             // which is different from an unset qual.
             r.chrom = "1";
             r.id = "rs1";
             r.qual = 0;
             r.filter.insert("q10");
             // Filters print sorted by bytes. Upper-case "LowQual" comes before "q10".
             r.filter.insert("LowQual");
         },
         {},
         "1\t1\trs1\t\t.\t0.00\tLowQual;q10\t.\n"},
        {"INFO keys in byte order, values joined",
         [](VCFRecord& r) {
             r.chrom = "1";
             r.addInfoLong("END", 1500);
             r.addInfoInt("AC", 1);
             // Adding an int and then a size to the same key joins them as "AC=1,2". AC still
             // prints before END.
             r.addInfoSize("AC", 2);
         },
         {},
         "1\t1\t.\t\t.\t.\t.\tAC=1,2;END=1500\n"},
        {"setInfoFlag on drops the values",
         [](VCFRecord& r) {
             r.chrom = "1";
             r.addInfoLong("END", 1500);
             r.addInfoInt("AC", 1);
             // Turning a flag on for a key that has values drops the values and leaves the bare
             // "AC".
             r.setInfoFlag("AC", true);
         },
         {},
         "1\t1\t.\t\t.\t.\t.\tAC;END=1500\n"},
        {"setInfoFlag off removes the key",
         [](VCFRecord& r) {
             r.chrom = "1";
             r.addInfoLong("END", 1500);
             r.addInfoInt("AC", 1);
             // Turning the flag off removes the key completely.
             r.setInfoFlag("AC", false);
         },
         {},
         "1\t1\t.\t\t.\t.\t.\tEND=1500\n"},
        {"empty format: GT and ./.", [](VCFRecord& r) { r.chrom = "1"; }, {"S1"}, "1\t1\t.\t\t.\t.\t.\t.\tGT\t./.\n"},
        {"key union, GT first, missing values",
         [](VCFRecord& r) {
             r.chrom = "1";
             // FORMAT is the union of the samples' keys, with GT first. A missing GT prints as
             // "./." and any other missing value as ".".
             r.addFormatInt("S1", "DP", 9u);
             r.addFormat("S2", "GT", "1/1");
         },
         {"S1", "S2"},
         "1\t1\t.\t\t.\t.\t.\t.\tGT:DP\t./.:9\t1/1:.\n"},
        {"no GT: first key missing is ./.",
         [](VCFRecord& r) {
             r.chrom = "1";
             // operator[] creates an empty AD entry. Without GT, the missing first key prints as
             // "./.".
             r.format["S1"]["AD"];
             r.addFormatInt("S1", "DP", 3);
         },
         {"S1"},
         "1\t1\t.\t\t.\t.\t.\t.\tAD:DP\t./.:3\n"},
        {"unwritten sample's keys still count",
         [](VCFRecord& r) {
             r.chrom = "1";
             // S3 is not written, but its AF key still joins the FORMAT column, and S1 shows "."
             // for it.
             r.addFormatDouble("S3", "AF", 0.5);
             r.addFormat("S1", "GT", "0/0");
         },
         {"S1"},
         "1\t1\t.\t\t.\t.\t.\t.\tGT:AF\t0/0:.\n"},
        {"doubles have two decimals",
         [](VCFRecord& r) {
             r.chrom = "1";
             // 1234.567 rounds to 1234.57 and 3.14159 rounds to 3.14.
             r.qual = 1234.567;
             r.addInfoDouble("QD", 3.14159);
         },
         {},
         "1\t1\t.\t\t.\t1234.57\t.\tQD=3.14\n"},
    };
    for (const RecordCase& c : cases) {
        VCFRecord r;
        c.fill(r);
        EXPECT_EQ(written(r, c.samples), c.line) << c.what;
    }
}

TEST_F(VcfRecordTest, LongValuesAreNotCut)
{
    VCFRecord r;
    r.chrom = "1";
    std::string v(100, 'x');
    r.addInfo("LONG", "%s", v.c_str());
    // 5000 characters is well past any short fixed buffer, and the value must still come out
    // whole.
    std::string big(5000, 'y');
    r.addFormat("S1", "BIG", "%s", big.c_str());
    EXPECT_EQ(written(r, {"S1"}), "1\t1\t.\t\t.\t.\t.\tLONG=" + v + "\tBIG\t" + big + "\n");
}

TEST_F(VcfRecordTest, ClearKeepsRefAndResetsTheRest)
{
    VCFRecord r;
    r.ref = Allele("A", 1);
    r.chrom = "2";
    r.pos = 7;
    r.end = 9;
    r.qual = 3;
    r.id = "x";
    r.alt.push_back(SPAN_DEL_ALLELE);
    r.filter.insert("F");
    r.addInfoInt("A", 1);
    r.addFormatInt("S", "DP", 1);
    // clear resets every field except ref. pos and end go to 0 and qual goes to NaN.
    r.clear();
    EXPECT_TRUE(r.alt.empty() && r.chrom.empty() && r.id.empty() && r.filter.empty() && r.info.empty() &&
                r.format.empty());
    EXPECT_EQ(r.pos, 0);
    EXPECT_EQ(r.end, 0);
    EXPECT_TRUE(std::isnan(r.qual));
    EXPECT_EQ(r.ref, Allele("A", 1));
}

TEST(Allele, SymbolicTableAndConstants)
{
    const char* code = findSpecialAllele("<NON_REF>", 9);
    // An empty code string yields 0 here, which fails the assertion before code is used below.
    ASSERT_EQ(strlen(code) > 0 ? code[0] : 0, 14);
    // The lookup needs an exact match. A missing '>' or lower-case letters return an empty code.
    EXPECT_EQ(*findSpecialAllele("<NON_REF", 8), 0);
    EXPECT_EQ(*findSpecialAllele("<non_ref>", 9), 0);
    EXPECT_EQ(*findSpecialAllele("<*:DEL>", 7), 4);
    EXPECT_EQ(Allele(code, 1), NON_REF_ALLELE);
    EXPECT_EQ(NON_REF_ALLELE.toString(), "<NON_REF>");
    EXPECT_EQ(SPAN_DEL_ALLELE.toString(), "*");
    EXPECT_EQ(EMPTY_ALLELE.length, 0);
    EXPECT_EQ(EMPTY_ALLELE.toString(), "");
    EXPECT_EQ(Allele("ACG", 3).toString(), "ACG");
    // Equality compares only the first length bytes. "ACG" and "ACGT" are equal at length 3 but
    // differ at lengths 3 and 4.
    EXPECT_EQ(Allele("ACG", 3), Allele("ACGT", 3));
    EXPECT_NE(Allele("ACG", 3), Allele("ACGT", 4));
    // A raw byte that is not in the table is not symbolic. NON_REF is symbolic.
    EXPECT_FALSE(Allele(kByte5, 1).isSymbolic());
    EXPECT_TRUE(NON_REF_ALLELE.isSymbolic());
}

} // namespace
