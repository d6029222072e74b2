// The read orientation filter of TNfilter on hand-made records, with a prior
// table written by the read orientation model.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/orientation/orientation_model.h"
#include "algo/tnfilter/tnfilter_registry.h"
#include "algo/callbase/variant_getter.h"
#include "base/error.h"
#include "base/input_error.h"
#include "support/test_util.h"

namespace {

// One parsed line of a two-sample (TUMOR, NORMAL) VCF.
struct Line {
    explicit Line(const std::string& s) : text(s.begin(), s.end())
    {
        text.push_back('\0');
        header.samples = {"TUMOR", "NORMAL"};
        EXPECT_EQ(event.parse(text.data()), 0) << s;
        getter = std::make_unique<VariantGetter>(event, header, record);
    }
    std::vector<char> text;
    VCFHeader header;
    VCFCache::Event event;
    VCFRecord record;
    std::unique_ptr<VariantGetter> getter;
};

// chr1:100 (0-based 99) with the tumor's F1R2 and F2R1 counts.
std::string line(const std::string& ref, const std::string& alt, const std::string& tlod, const std::string& f1r2,
                 const std::string& f2r1)
{
    return "chr1\t100\t.\t" + ref + "\t" + alt + "\t.\t.\tTLOD=" + tlod + "\tGT:F1R2:F2R1\t0/1:" + f1r2 + ":" + f2r1 +
           "\t0/0:10,0:10,0";
}

class OrientationFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A table with G>T damage on F1R2 reads in AGA (and so C>A on F2R1
        // reads in TCT).
        ReadOrientationModel m;
        m.init();
        for (auto& [context, v] : m.priors) {
            const int r = orientation::contextBaseIndex(context[1]);
            for (int s = 0; s < 8; ++s) v[size_t(s)] = s % 4 == r ? 0 : 1e-5;
            v[8] = 0.99;
            v[9] = 0.005;
            v[10] = 0.003;
            v[11] = 0.00192;
        }
        m.priors.at("AGA") = {0.0001, 0.0001, 0, 0.05, 0.0001, 0.0001, 0, 0.0001, 0.94, 0.005, 0.003, 0.0016};
        priors = dir.file("priors.tsv");
        m.writePriorTable(priors, "TUMOR", "OrientationBias");
        // Reference bases from 0-based 90: ...A G A... around 99.
        ref.assign(20, 'C');
        ref[8] = 'A';
        ref[9] = 'G';
        ref[10] = 'A';
        ref[11] = 'T';
    }
    std::unique_ptr<TNFilter> make(bool withTable)
    {
        const TNFilterContext ctx{"TUMOR", "NORMAL", nullptr};
        TNFilterOptions opts;
        if (withTable) opts["orientation_priors"] = priors;
        return std::unique_ptr<TNFilter>(tnFilterRegistry().at("orientation")->create(opts, ctx, "orientation"));
    }

    testutil::TempDir dir;
    std::string priors;
    std::vector<unsigned char> ref;
    const Locus refStart = 90;
};

TEST_F(OrientationFilterTest, ScoresTheStrongestAlleleOverItsBases)
{
    const auto f = make(true);
    struct Case {
        const char* what;
        std::string line;
        Locus refStart;
        double low, high; // the first probability's range; low < 0: no result
    };
    const Case cases[] = {
        {"G>T on F1R2 reads only", line("G", "T", "8.0", "10,8", "10,0"), 90, 0.5, 1.0},
        {"G>T on both orientations", line("G", "T", "8.0", "10,4", "10,4"), 90, 0.0, 0.01},
        {"an indel", line("G", "GT", "8.0", "10,8", "10,0"), 90, -1, -1},
        {"a symbolic allele", line("G", "<NON_REF>", "8.0", "10,8", "10,0"), 90, -1, -1},
        {"no TLOD", "chr1\t100\t.\tG\tT\t.\t.\tDP=5\tGT:F1R2:F2R1\t0/1:10,8:10,0\t0/0", 90, -1, -1},
        {"no F2R1", "chr1\t100\t.\tG\tT\t.\t.\tTLOD=8\tGT:F1R2\t0/1:10,8\t0/0", 90, -1, -1},
        // The four counts of the haplotype callers stand for F1R2 and F2R1.
        {"REF_/ALT_ counts, one orientation",
         "chr1\t100\t.\tG\tT\t.\t.\tTLOD=8\tGT:ALT_F1R2:ALT_F2R1:REF_F1R2:REF_F2R1\t0/1:8:0:10:10\t0/0", 90, 0.5, 1.0},
        {"REF_/ALT_ counts, both orientations",
         "chr1\t100\t.\tG\tT\t.\t.\tTLOD=8\tGT:ALT_F1R2:ALT_F2R1:REF_F1R2:REF_F2R1\t0/1:4:4:10:10\t0/0", 90, 0.0, 0.01},
        {"REF_/ALT_ counts without REF_F2R1",
         "chr1\t100\t.\tG\tT\t.\t.\tTLOD=8\tGT:ALT_F1R2:ALT_F2R1:REF_F1R2\t0/1:8:0:10\t0/0", 90, -1, -1},
        // The stronger second allele (T) decides; both get its value.
        {"multi-allelic", line("G", "C,T", "2.0,9.0", "10,1,8", "10,1,0"), 90, 0.5, 1.0},
        {"multi-allelic, C stronger", line("G", "C,T", "9.0,2.0", "10,4,1", "10,4,1"), 90, 0.0, 0.01},
        // An MNV whose second base is the damaged one.
        {"MNV", "chr1\t99\t.\tAG\tCT\t.\t.\tTLOD=8\tGT:F1R2:F2R1\t0/1:10,8:10,0\t0/0", 90, 0.5, 1.0},
        // The site's left neighbour lies outside the reference bytes.
        {"at the first reference byte", line("G", "T", "8.0", "10,8", "10,0"), 99, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Line l(c.line);
        std::vector<unsigned char> bases = ref;
        if (c.refStart != refStart) bases.erase(bases.begin(), bases.begin() + (c.refStart - refStart));
        const std::vector<double> p = f->predict(*l.getter, bases, c.refStart);
        if (c.low < 0) {
            EXPECT_TRUE(p.empty());
            continue;
        }
        ASSERT_EQ(p.size(), l.record.alt.size());
        for (double v : p) EXPECT_EQ(v, p[0]);
        EXPECT_GE(p[0], c.low);
        EXPECT_LE(p[0], c.high);
    }
    // A clone shares the loaded table.
    std::unique_ptr<TNFilter> copy(f->clone());
    Line l(cases[0].line);
    EXPECT_EQ(copy->predict(*l.getter, ref, refStart), f->predict(*l.getter, ref, refStart));
}

TEST_F(OrientationFilterTest, QualityAnnotationAndHeader)
{
    const auto f = make(true);
    struct Case {
        std::vector<double> probs;
        const char* roq;
    };
    for (const Case& c : {Case{{0.5}, "3"}, Case{{0.0}, "93"}, Case{{}, "93"}, Case{{1.0}, "1"}, Case{{1e-5}, "50"}}) {
        VCFRecord out;
        out.info["ROQ"] = {"25"}; // a record filtered before: the value is replaced
        f->annotate(out, c.probs, 0.5);
        ASSERT_EQ(out.info["ROQ"].size(), 1u);
        EXPECT_EQ(out.info["ROQ"][0], c.roq);
    }
    EXPECT_EQ(f->siteFilters({0.9}, 0.5).count("orientation"), 1u);
    EXPECT_TRUE(f->siteFilters({0.5}, 0.5).empty());

    // Without a table: no opinion and no ROQ, but both header lines.
    const auto off = make(false);
    Line l(line("G", "T", "8.0", "10,8", "10,0"));
    EXPECT_TRUE(off->predict(*l.getter, ref, refStart).empty());
    VCFRecord out;
    off->annotate(out, {}, 0.5);
    EXPECT_EQ(out.info.count("ROQ"), 0u);
    VCFHeader header;
    off->addHeader(header);
    size_t at = 0;
    EXPECT_NE(header.findLine("FILTER", "orientation", at), nullptr);
    size_t infoAt = 0;
    EXPECT_NE(header.findLine("INFO", "ROQ", infoAt), nullptr);
    EXPECT_STREQ(tnFilterRegistry().at("orientation")->description, "Orientation Bias Filter");
}

TEST_F(OrientationFilterTest, TableOfAnotherSampleIsRefused)
{
    const TNFilterContext ctx{"OTHER", "", nullptr};
    TNFilterOptions opts{{"orientation_priors", priors}};
    EXPECT_THROW(tnFilterRegistry().at("orientation")->create(opts, ctx, "orientation"), InvalidArgument);
    opts["orientation_priors"] = dir.file("missing.tsv");
    EXPECT_THROW(tnFilterRegistry().at("orientation")->create(opts, ctx, "orientation"), InputError);
}

} // namespace
