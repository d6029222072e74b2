// VariantGetter and VCFFeatureTable: the parsed view of cached VCF lines,
// checked field by field against bcftools query on a bcftools-made file,
// and the feature vectors of records and raw lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "algo/callbase/variant_getter.h"
#include "algo/vmodel/vcf_feature_table.h"
#include "base/error.h"
#include "readdata/io/io_handle.h"
#include "support/test_util.h"

namespace {

// Writes small VCFs into a temp dir, reads each with load, and checks VariantGetter and
// VCFFeatureTable on the parsed events. load reads the header with VCFHeader, copies each data
// line into its own NUL-terminated buffer, and parses one VCFCache::Event on it. A VariantGetter
// is built per event over a shared VCFRecord that each new getter refills. The feature table reads
// the same events both from the raw line and from the filled record, and the two must agree. The
// header declares fields of each Number and Type that the table's error checks tell apart.
const char kHeader[] = "##fileformat=VCFv4.2\n"
                       "##contig=<ID=chr1,length=100000>\n"
                       "##FILTER=<ID=LowQual,Description=\"low\">\n"
                       "##FILTER=<ID=q10,Description=\"q10\">\n"
                       "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"depth\">\n"
                       "##INFO=<ID=AF,Number=A,Type=Float,Description=\"freq\">\n"
                       "##INFO=<ID=QD,Number=1,Type=Float,Description=\"qd\">\n"
                       "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbsnp\">\n"
                       "##INFO=<ID=NAME,Number=1,Type=String,Description=\"name\">\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"gt\">\n"
                       "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"ad\">\n"
                       "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"dp\">\n"
                       "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"gq\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";

// Record 2 has only missing values and a NON_REF ALT; record 3 has two IDs, two ALTs, an array AF
// and a string NAME; record 4 has ALT "." and GT alone.
const char kLines[] =
    "chr1\t100\trs1\tA\tG\t50\tPASS\tDP=30;AF=0.5;QD=2.5;DB\tGT:AD:DP:GQ\t0/1:15,15:30:99\t1/1:0,20:20:60\n"
    "chr1\t200\t.\tACGT\tA,<NON_REF>\t.\t.\t.\tGT:AD:DP\t./.:.:.\t.:.:.\n"
    "chr1\t300\trs3;rs4\tC\tT,G\t12.5\tLowQual\tAF=0.25,0.125;NAME=x\tGT:AD\t1/2:1,2,3\t0/0:9,0,0\n"
    "chr1\t400\t.\tG\t.\t3\tq10\tDP=7\tGT\t0/0\t0/0\n";

// The header and the data lines of a (plain) VCF; lines stay owned here so
// the events can point into them.
struct Loaded {
    VCFHeader header;
    // Events hold pointers into these buffers, so text must not change once events are parsed.
    std::vector<std::vector<char>> text;
    std::vector<VCFCache::Event> events;
};

void load(const std::string& path, Loaded& l)
{
    IOHandle* in = IOHandle::open(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(l.header.read(in));
    char* line = nullptr;
    size_t cap = 0;
    int n;
    while ((n = in->getline(&line, &cap)) > 0) {
        std::string s(line);
        // The newline is dropped, and header lines and empty lines are skipped.
        if (!s.empty() && s.back() == '\n') s.pop_back();
        if (s.empty() || s[0] == '#') continue;
        l.text.emplace_back(s.begin(), s.end());
        // Each buffer ends in a NUL for Event::parse.
        l.text.back().push_back('\0');
    }
    std::free(line);
    in->close();
    delete in;
    l.events.resize(l.text.size());
    // Events are parsed only after every line has been read, and each parse must return 0.
    for (size_t i = 0; i < l.text.size(); ++i) ASSERT_EQ(l.events[i].parse(l.text[i].data()), 0);
}

std::string join(const std::vector<std::string>& v, char sep)
{
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? std::string(1, sep) : "") + v[i];
    return s;
}

class VariantGetterTest : public testutil::TempDirTest {};

TEST_F(VariantGetterTest, AgreesWithBcftoolsQuery)
{
    if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools missing";
    tmp_.write("in.vcf", std::string(kHeader) + kLines);
    // The getter reads the same file that bcftools query reads, so both see bcftools' own output.
    ASSERT_EQ(testutil::run("bcftools view -o " + path("made.vcf") + " " + path("in.vcf") + " 2>/dev/null"), 0);
    const std::string query = testutil::output(
        "bcftools query -f '%CHROM\\t%POS\\t%ID\\t%REF\\t%ALT\\t%QUAL\\t%FILTER\\t%INFO/DP\\t%INFO/AF\\t%INFO/DB"
        "[\\t%GT\\t%AD\\t%GQ]\\n' " +
        path("made.vcf"));
    const auto rows = testutil::lines(query);
    Loaded l;
    load(path("made.vcf"), l);
    ASSERT_EQ(rows.size(), l.events.size());
    VCFRecord rec;
    for (size_t i = 0; i < rows.size(); ++i) {
        VariantGetter g(l.events[i], l.header, rec);
        const auto q = testutil::split(rows[i], '\t');
        // 10 site columns and 3 per sample for 2 samples give 16.
        ASSERT_EQ(q.size(), 16u) << rows[i];
        const VCFRecord& r = g.record();
        EXPECT_EQ(r.chrom, q[0]);
        // pos is 0-based, so 100 in the file is 99.
        EXPECT_EQ(std::to_string(r.pos + 1), q[1]);
        EXPECT_EQ(r.id.empty() ? "." : r.id, q[2]);
        EXPECT_EQ(r.ref.toString(), q[3]);
        std::vector<std::string> alts;
        for (const Allele& a : r.alt) alts.push_back(a.toString());
        EXPECT_EQ(alts.empty() ? "." : join(alts, ','), q[4]);
        // A missing QUAL is held as NaN.
        if (q[5] == ".")
            EXPECT_TRUE(std::isnan(r.qual));
        else
            EXPECT_DOUBLE_EQ(r.qual, std::stod(q[5]));
        EXPECT_EQ(r.filter.empty() ? "." : join(std::vector<std::string>(r.filter.begin(), r.filter.end()), ';'), q[6]);
        const std::string* dp = g.info("DP");
        EXPECT_EQ(dp ? *dp : ".", q[7]);
        auto af = r.info.find("AF");
        EXPECT_EQ(af == r.info.end() ? "." : join(af->second, ','), q[8]);
        EXPECT_EQ(r.info.count("DB") ? "1" : ".", q[9]);
        const char* samples[] = {"S1", "S2"};
        for (int s = 0; s < 2; ++s) {
            const std::string* gt = g.format(samples[s], "GT");
            // bcftools prints a missing genotype of a diploid as "./.", and
            // "." for a missing haploid one.
            EXPECT_EQ(gt ? *gt : ".", q[10 + 3 * s] == "./." && !gt ? "." : q[10 + 3 * s]) << rows[i];
            auto fs = r.format.find(samples[s]);
            std::string ad = ".";
            if (fs != r.format.end() && fs->second.count("AD")) ad = join(fs->second.at("AD"), ',');
            EXPECT_EQ(ad, q[11 + 3 * s]) << rows[i];
            const std::string* gq = g.format(samples[s], "GQ");
            EXPECT_EQ(gq ? *gq : ".", q[12 + 3 * s]);
        }
    }
}

TEST_F(VariantGetterTest, EdgeCases)
{
    // The fifth record has an empty item between C and T in its ALT list.
    tmp_.write("in.vcf", std::string(kHeader) + kLines + "chr1\t500\t.\tA\tC,,T\t.\t.\t.\tGT\t0/1\t0/1\n");
    Loaded l;
    load(path("in.vcf"), l);
    ASSERT_EQ(l.events.size(), 5u);
    VCFRecord rec;
    {
        VariantGetter g(l.events[1], l.header, rec);
        const VCFRecord& r = g.record();
        EXPECT_TRUE(r.id.empty());
        ASSERT_EQ(r.alt.size(), 2u);
        EXPECT_EQ(r.alt[0].toString(), "A");
        EXPECT_EQ(r.alt[1].length, 1);
        EXPECT_EQ(r.alt[1].toString(), "<NON_REF>");
        EXPECT_EQ(r.ref.length, 4);
        // REF is not copied: its bases point at the event's REF in the line.
        EXPECT_EQ(r.ref.bases, l.events[1].ref()); // points into the line
        EXPECT_TRUE(r.filter.empty());
        EXPECT_TRUE(std::isnan(r.qual));
        EXPECT_TRUE(r.info.empty());
        // "./." is stored, "." is not; a sample of "." values has no entry.
        ASSERT_EQ(r.format.count("S1"), 1u);
        EXPECT_EQ(r.format.at("S1").at("GT"), std::vector<std::string>{"./."});
        EXPECT_EQ(r.format.at("S1").count("AD"), 0u);
        EXPECT_EQ(r.format.count("S2"), 0u);
        EXPECT_FALSE(g.malformed());
    }
    {
        VariantGetter g(l.events[0], l.header, rec);
        const VCFRecord& r = g.record();
        EXPECT_TRUE(r.info.at("DB").empty()); // a flag: present, no values
        EXPECT_EQ(r.info.at("AF"), std::vector<std::string>{"0.5"});
        EXPECT_EQ(r.filter, std::set<std::string>{"PASS"});
    }
    {
        // A second getter on the same record drops what the first set.
        VariantGetter g(l.events[3], l.header, rec);
        // Info, ALT and format set by the getter for record 0 are gone after this getter fills the
        // same record.
        EXPECT_EQ(rec.info.count("DB"), 0u);
        // An ALT of "." gives an empty list.
        EXPECT_TRUE(rec.alt.empty());
        EXPECT_EQ(rec.format.at("S1").at("GT"), std::vector<std::string>{"0/0"});
    }
    {
        // An empty item in the ALT list marks the line malformed.
        VariantGetter g(l.events[4], l.header, rec);
        EXPECT_TRUE(g.malformed());
        // The empty item is skipped, leaving C and T.
        ASSERT_EQ(rec.alt.size(), 2u);
        EXPECT_EQ(rec.alt[1].toString(), "T");
    }
}

TEST_F(VariantGetterTest, FeatureTable)
{
    tmp_.write("in.vcf",
               std::string(kHeader) + kLines + "chr1\t600\t.\tA\tC\t.\t.\tDP=4\tGT:DP\t0/1:3\t0/1:4\t0/1:5\n");
    Loaded l;
    load(path("in.vcf"), l);
    struct Bad {
        std::vector<std::string> info, format;
        const char* message;
    };
    // Each bad choice of fields makes the constructor throw this exact message.
    const Bad bad[] = {
        {{"XX"}, {}, "Error: Unknown info field XX"},
        {{}, {"XX"}, "Error: Unknown genotype field XX"},
        {{"AF"}, {}, "Error: Cannot handle array info field AF"},
        {{}, {"AD"}, "Error: Cannot handle array genotype field AD"},
        {{"NAME"}, {}, "Error: Non-numeric info field NAME"},
        {{}, {"GT"}, "Error: Non-numeric genotype field GT"},
        {{"DP", "DP"}, {}, "Error: Duplicate info field DP"},
    };
    for (const Bad& b : bad) {
        try {
            VCFFeatureTable t(&l.header, b.info, b.format);
            ADD_FAILURE() << b.message;
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
    // A declaration without Number or Type is refused.
    l.header.addLine("INFO", "NT", "Type", "Float", "Description", "\"x\"", nullptr);
    EXPECT_THROW(VCFFeatureTable(&l.header, {"NT"}, {}), RuntimeError);

    VCFFeatureTable t(&l.header, {"DP", "QD"}, {"DP", "GQ"});
    // Columns are the info fields in order and then each sample's format fields: DP, QD, S1 DP, S1
    // GQ, S2 DP, S2 GQ.
    ASSERT_EQ(t.width(), 6u); // 2 + 2 samples x 2
    std::vector<double> fromLine, fromRecord;
    VCFRecord rec;
    // For the first four records the raw-line path and the record path give equal values, NaN
    // matching NaN.
    for (size_t i = 0; i < 4; ++i) {
        VariantGetter g(l.events[i], l.header, rec);
        ASSERT_TRUE(t.getFeatures(l.events[i], fromLine));
        ASSERT_TRUE(t.getFeatures(g.record(), fromRecord));
        ASSERT_EQ(fromLine.size(), 6u);
        for (size_t c = 0; c < 6; ++c) {
            if (std::isnan(fromLine[c]))
                EXPECT_TRUE(std::isnan(fromRecord[c])) << i << " " << c;
            else
                EXPECT_DOUBLE_EQ(fromLine[c], fromRecord[c]) << i << " " << c;
        }
    }
    t.getFeatures(l.events[0], fromLine);
    const std::vector<double> first{30, 2.5, 30, 99, 20, 60};
    for (size_t c = 0; c < 6; ++c) EXPECT_DOUBLE_EQ(fromLine[c], first[c]);
    t.getFeatures(l.events[1], fromLine);
    // Record 2 has no DP, QD, DP or GQ, so every column is NaN.
    for (double v : fromLine) EXPECT_TRUE(std::isnan(v));
    // One sample column too many: the blocks before it are filled.
    EXPECT_FALSE(t.getFeatures(l.events[4], fromLine));
    EXPECT_DOUBLE_EQ(fromLine[0], 4);
    EXPECT_DOUBLE_EQ(fromLine[2], 3);
    EXPECT_DOUBLE_EQ(fromLine[4], 4);
}

} // namespace
