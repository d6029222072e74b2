// VCF header model: reading, writing, editing, merging.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_header.h"
#include "support/test_util.h"
#include "readdata/vcf_index_test_util.h"

namespace {

using testutil::TempDirTest;

// The eight fixed column names joined by tabs, with no leading "##" and no trailing tab; tests
// append "\tFORMAT" and sample names to build a full column line.
const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";

class VcfHeaderTest : public TempDirTest {
protected:
    // Reads a header from text (compressed when name ends in .gz); the data
    // line after it, when any, is returned in rest.
    bool readText(VCFHeader& h, const std::string& text, std::string* rest = nullptr, const std::string& name = "h.vcf")
    {
        std::string p = path(name);
        {
            // The writer sits in its own block so that it is closed and destroyed before the same
            // path is reopened for reading; otherwise compressed data could still be buffered when
            // read() starts.
            std::unique_ptr<IOHandle> out(IOHandle::openCompressed(p.c_str(), "w"));
            out->write(text.data(), text.size());
            out->close();
        }
        std::unique_ptr<IOHandle> in(IOHandle::openCompressed(p.c_str(), "r"));
        // read() consumes only the header, so the handle is left at the first data line, and the
        // loop below collects whatever follows.
        bool ok = h.read(in.get());
        if (rest) {
            rest->clear();
            char buf[256];
            ssize_t n;
            while ((n = in->read(buf, sizeof buf)) > 0) rest->append(buf, n);
        }
        return ok;
    }
    // Writes to an uncompressed file and returns its bytes; EXPECT_TRUE records a failed write
    // without stopping the calling test.
    std::string writeText(VCFHeader& h)
    {
        std::string p = path("out.vcf");
        std::unique_ptr<IOHandle> out(IOHandle::open(p.c_str(), "w"));
        EXPECT_TRUE(h.write(out.get()));
        out->close();
        return testutil::slurp(p);
    }
};

TEST_F(VcfHeaderTest, ReadAndWriteBackWithDataLineLeftInPlace)
{
    // The input mixes cases: a Description holding a comma, a FILTER line with ID after
    // Description, meta lines without angle brackets (one a prefix of "fileformat", one with no
    // '='), and a single-'#' comment line. The expected output below drops the comment line.
    const std::string text = std::string("##fileformat=VCFv4.1\n") +
                             "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, total\">\n"
                             "##FILTER=<Description=\"x\",ID=q10>\n"
                             "##contig=<ID=chr1,length=1000>\n"
                             "##file=prefix of fileformat\n"
                             "##reference=ref.fa\n"
                             "##nothing\n"
                             "#comment line\n" +
                             kColumns + "\tFORMAT\tS1\tS2\n" + "chr1\t1\t.\tA\tT\t.\t.\t.\tGT\t0/1\t0/0\n";
    // The same text is read plain and bgzip-compressed; both must leave the data line unread.
    for (const char* name : {"h.vcf", "h.vcf.gz"}) {
        VCFHeader h;
        std::string rest;
        ASSERT_TRUE(readText(h, text, &rest, name)) << name;
        EXPECT_EQ(rest, "chr1\t1\t.\tA\tT\t.\t.\t.\tGT\t0/1\t0/0\n") << name;
        EXPECT_EQ(h.samples, (std::vector<std::string>{"S1", "S2"}));
        // meta keeps each non-structured line without its "##", and without the fileformat line.
        EXPECT_EQ(h.meta, (std::vector<std::string>{"file=prefix of fileformat", "reference=ref.fa", "nothing"}));
        ASSERT_EQ(h.lines["INFO"].size(), 1u);
        // Attributes are split at every comma, even inside quotes, and the ID is taken out, so the
        // Description becomes two pieces.
        EXPECT_EQ(h.lines["INFO"][0].attrs,
                  (std::vector<std::string>{"Number=1", "Type=Integer", "Description=\"Depth", " total\""}));
        const char *number, *type, *description;
        ASSERT_TRUE(h.getInfo("DP", number, type, description));
        EXPECT_STREQ(number, "1");
        EXPECT_STREQ(type, "Integer");
        // The description is the value of the first split piece only, opening quote included.
        EXPECT_STREQ(description, "\"Depth");
        EXPECT_FALSE(h.getFormat("DP", number, type, description));
        // A failed lookup sets the outputs to null.
        EXPECT_EQ(number, nullptr);
        // Writing always emits VCFv4.2, puts ID first in each structured line, and rejoins the
        // split attributes with commas, which restores the quoted Description. Structured lines
        // come out grouped by key (FILTER, INFO, contig) ahead of the meta lines.
        EXPECT_EQ(writeText(h), std::string("##fileformat=VCFv4.2\n") +
                                    "##FILTER=<ID=q10,Description=\"x\">\n"
                                    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, total\">\n"
                                    "##contig=<ID=chr1,length=1000>\n"
                                    "##file=prefix of fileformat\n"
                                    "##reference=ref.fa\n"
                                    "##nothing\n" +
                                    kColumns + "\tFORMAT\tS1\tS2\n");
    }
}

TEST_F(VcfHeaderTest, CarriageReturnsAreNotPartOfNamesOrLines)
{
    // The trailing tab before "\r" on the source line is dropped as well, so "source=x\t\r" is
    // stored as "source=x".
    std::string text = std::string("##fileformat=VCFv4.2\r\n##INFO=<ID=A,Number=0,Type=Flag>\r\n##source=x\t\r\n") +
                       kColumns + "\tFORMAT\tS1\tS2\r\n";
    VCFHeader h;
    ASSERT_TRUE(readText(h, text));
    EXPECT_EQ(h.samples, (std::vector<std::string>{"S1", "S2"}));
    EXPECT_EQ(h.meta, (std::vector<std::string>{"source=x"}));
    EXPECT_EQ(h.lines["INFO"][0].attrs, (std::vector<std::string>{"Number=0", "Type=Flag"}));
}

TEST_F(VcfHeaderTest, LongLinesAreReadWhole)
{
    // These sizes exceed 256-byte and 4096-byte buffers, so a reader that splits lines at a fixed
    // buffer size would produce truncated or broken entries.
    std::string longMeta = "note=" + std::string(10000, 'm');
    std::string longDesc = "\"" + std::string(9000, 'd') + "\"";
    std::vector<std::string> names;
    std::string columns = std::string(kColumns) + "\tFORMAT";
    for (int i = 0; i < 2000; ++i) {
        // Sample 1000 gets 5000 extra characters, so a single name is itself long.
        names.push_back("sample_" + std::to_string(i) + (i == 1000 ? std::string(5000, 'n') : ""));
        columns += "\t" + names.back();
    }
    std::string text = "##fileformat=VCFv4.2\n##" + longMeta +
                       "\n##INFO=<ID=L,Number=1,Type=String,Description=" + longDesc + ">\n##after=1\n" + columns +
                       "\n";
    VCFHeader h;
    ASSERT_TRUE(readText(h, text));
    EXPECT_EQ(h.meta, (std::vector<std::string>{longMeta, "after=1"}));
    const char *number, *type, *description;
    ASSERT_TRUE(h.getInfo("L", number, type, description));
    EXPECT_EQ(std::string(description), longDesc);
    EXPECT_EQ(h.samples, names);
}

TEST_F(VcfHeaderTest, IncompleteHeadersReadFalse)
{
    struct Case {
        const char* what;
        std::string text;
        // The number of sample names expected to have been stored even though read() fails.
        size_t samples;
    };
    const std::vector<Case> cases = {
        {"no column line", "##fileformat=VCFv4.2\n##a=b\n", 0},
        {"column line ends after INFO", std::string("##fileformat=VCFv4.2\n") + kColumns + "\n", 0},
        {"column line ends after FORMAT", std::string("##fileformat=VCFv4.2\n") + kColumns + "\tFORMAT\n", 0},
        {"no fileformat line", std::string("##file=x\n") + kColumns + "\tFORMAT\tS1\n", 1},
        {"file ends inside the column line", std::string("##fileformat=VCFv4.2\n") + kColumns + "\tFORMAT\tS1\tS2", 1},
    };
    for (const Case& c : cases) {
        VCFHeader h;
        EXPECT_FALSE(readText(h, c.text)) << c.what;
        EXPECT_EQ(h.samples.size(), c.samples) << c.what;
    }
}

TEST_F(VcfHeaderTest, EditingOperations)
{
    VCFHeader h;
    h.addMeta("reference", "file:///ref.fa");
    h.addInfo("MQ", "1", "Float", "\"Mapping quality\"");
    h.addInfo("DP", "1", "Integer", "\"Depth\"");
    // The variadic name/value list ends with a null pointer; the cast makes that terminator a char
    // pointer. A name with no value ("Unpaired") is left out of the written line.
    h.addLine("FILTER", "z", "Description", "\"last\"", (const char*)nullptr);
    h.addLine("FILTER", "a", "Description", "\"first\"", "Unpaired", (const char*)nullptr);
    h.addStandardFormat("GT");
    // The expected output has no FORMAT line for "XX", only for "GT".
    h.addStandardFormat("XX");
    h.addInfo("MQ", "A", "Float", "\"Replaced\""); // replaced in place
    h.addSample("S1");
    // INFO lists DP before MQ even though MQ was added first, while the FILTER lines keep their
    // order of addition, z before a.
    EXPECT_EQ(writeText(h), std::string("##fileformat=VCFv4.2\n") +
                                "##FILTER=<ID=z,Description=\"last\">\n"
                                "##FILTER=<ID=a,Description=\"first\">\n"
                                "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                                "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                                "##INFO=<ID=MQ,Number=A,Type=Float,Description=\"Replaced\">\n"
                                "##reference=file:///ref.fa\n" +
                                kColumns + "\tFORMAT\tS1\n");

    h.addMeta("long", std::string(300, 'v').c_str());
    // Values longer than 250 characters are cut to their first 250.
    EXPECT_EQ(h.meta.back(), "long=" + std::string(250, 'v'));
    size_t pos = 0;
    // getMeta searches from pos and moves pos past the match, so the next call with the same key
    // finds nothing and returns null.
    EXPECT_STREQ(h.getMeta("reference", pos), "file:///ref.fa");
    EXPECT_EQ(h.getMeta("reference", pos), nullptr);
    pos = 0;
    // A null key matches any entry and returns the whole "key=value" line; pos moves to 1.
    EXPECT_STREQ(h.getMeta(nullptr, pos), "reference=file:///ref.fa");
    EXPECT_EQ(pos, 1u);
    h.removeMeta("long");
    EXPECT_EQ(h.meta.size(), 1u);

    size_t index = 0;
    // With a null id the first line at or after index matches (z at 0) and index is set to 1; a
    // later search for "z" from index 1 then fails.
    ASSERT_NE(h.findLine("FILTER", nullptr, index), nullptr);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(h.findLine("FILTER", "z", index), nullptr);
    index = 0;
    EXPECT_EQ(h.findLine("FILTER", "a", index)->id, "a");

    // Removing the last line of a key erases the key itself; a null id removes every line of that
    // key.
    h.removeLine("FILTER", "z");
    EXPECT_EQ(h.lines["FILTER"].size(), 1u);
    h.removeLine("FILTER", "a");
    EXPECT_EQ(h.lines.count("FILTER"), 0u);
    h.removeLine("INFO", nullptr);
    EXPECT_EQ(h.lines.count("INFO"), 0u);
    h.removeFormat("GT");
    EXPECT_TRUE(h.lines.empty());
}

TEST_F(VcfHeaderTest, MergeAndUniqueNames)
{
    VCFHeader a, b;
    a.addSample("S1");
    a.addMeta("source", "x");
    a.addLine("contig", "1", "length", "100", (const char*)nullptr);
    b.addSample("S1");
    b.addSample("S2");
    b.addMeta("source", "x");
    b.addMeta("other", "y");
    b.addLine("contig", "1", "length", "100", (const char*)nullptr);
    b.addInfo("DP", "1", "Integer", "\"d\"");
    std::vector<int> idx;
    // b's samples are appended after a's, duplicates included. idx gives each of b's samples its
    // new position in a, so S1→1 and S2→2. Equal meta lines and equal contig lines are not added
    // twice.
    ASSERT_TRUE(a.merge(b, idx));
    EXPECT_EQ(idx, (std::vector<int>{1, 2}));
    EXPECT_EQ(a.samples, (std::vector<std::string>{"S1", "S1", "S2"}));
    EXPECT_EQ(a.meta, (std::vector<std::string>{"source=x", "other=y"}));
    EXPECT_EQ(a.lines["contig"].size(), 1u);
    EXPECT_EQ(a.lines["INFO"].size(), 1u);
    // Returns true when a name was changed; the second call finds nothing to rename and returns
    // false.
    EXPECT_TRUE(a.makeSampleNamesUnique());
    EXPECT_EQ(a.samples, (std::vector<std::string>{"S1", "S1:1", "S2"}));
    EXPECT_FALSE(a.makeSampleNamesUnique());

    VCFHeader c;
    c.addLine("contig", "2", "length", "5", (const char*)nullptr);
    // c declares contig 2, which a lacks, and merge() returns false.
    EXPECT_FALSE(a.merge(c, idx));

    VCFHeader d;
    for (const char* s : {"A", "A", "B", "A"}) d.addSample(s);
    // The first occurrence keeps its name; each later duplicate gets ":n" with the smallest unused
    // n.
    EXPECT_TRUE(d.makeSampleNamesUnique());
    EXPECT_EQ(d.samples, (std::vector<std::string>{"A", "A:1", "B", "A:2"}));
    // A new name never repeats a given one, nor one handed out before.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"A", "A", "A:1"}, {"A", "A:2", "A:1"}},
        {{"A:1", "A", "A"}, {"A:1", "A", "A:2"}},
        {{"A", "A", "A:1", "A:1", "A"}, {"A", "A:2", "A:1", "A:1:1", "A:3"}},
    };
    for (const auto& [given, want] : cases) {
        VCFHeader h;
        for (const std::string& s : given) h.addSample(s.c_str());
        EXPECT_TRUE(h.makeSampleNamesUnique());
        EXPECT_EQ(h.samples, want);
    }
    VCFHeader e;
    // An empty header has nothing to rename.
    EXPECT_FALSE(e.makeSampleNamesUnique());
}

TEST_F(VcfHeaderTest, ContigGroups)
{
    VCFHeader h;
    h.addLine("contig", "1", "length", "100", "assembly", "b37", (const char*)nullptr);
    h.addLine("contig", "2", "length", "200", (const char*)nullptr);
    h.addLine("contig", "3", (const char*)nullptr);
    // Contigs are grouped by their assembly attribute, with "" for none. Within a group they keep
    // their order of addition.
    auto groups = h.getContigs();
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(groups["b37"].size(), 1u);
    EXPECT_STREQ(groups["b37"][0].name, "1");
    EXPECT_EQ(groups["b37"][0].length, 100u);
    ASSERT_EQ(groups[""].size(), 2u);
    EXPECT_STREQ(groups[""][0].name, "2");
    EXPECT_EQ(groups[""][0].length, 200u);
    EXPECT_STREQ(groups[""][1].name, "3");
    // A contig without a length reports 0xffffffff.
    EXPECT_EQ(groups[""][1].length, 0xffffffffu);
    EXPECT_TRUE(VCFHeader().getContigs().empty());
}

TEST_F(VcfHeaderTest, IsVcfFile)
{
    testutil::writeFile(path("a.vcf"), "##fileformat=VCFv4.2\n");
    testutil::writeFile(path("short.vcf"), "##fileform");
    testutil::writeFile(path("b.txt"), "hello world, not a vcf\n");
    {
        std::unique_ptr<IOHandle> out(IOHandle::openCompressed(path("c.vcf.gz").c_str(), "w"));
        // 21 is the byte length of the line, newline included.
        out->write("##fileformat=VCFv4.2\n", 21);
        out->close();
    }
    EXPECT_TRUE(isVcfFile(path("a.vcf").c_str()));
    EXPECT_TRUE(isVcfFile(path("c.vcf.gz").c_str()));
    // A file that ends partway through "##fileformat" is rejected.
    EXPECT_FALSE(isVcfFile(path("short.vcf").c_str()));
    EXPECT_FALSE(isVcfFile(path("b.txt").c_str()));
    EXPECT_FALSE(isVcfFile(path("missing.vcf").c_str()));
}

} // namespace
