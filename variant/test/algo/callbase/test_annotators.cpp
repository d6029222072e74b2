// Test annotators (see test_annotators.h).
#include "algo/callbase/test_annotators.h"

#include "algo/callbase/annotator.h"
#include "readdata/read.h"

namespace {

// The leading number places the line as INFO (1) or FORMAT (2), as MIN_DP shows; the all-null row
// ends the list.
const AnnotationDef kTestDepthDefs[] = {
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {1, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {2, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kTestStrandDefs[] = {
    {1, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kSpecialDepthDefs[] = {
    {1, "DP", "1", "Integer", "\"Special depth\""},
    {1, "XSPEC", "1", "Integer", "\"Special key\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class TestDepth : public Annotator {
public:
    using Annotator::Annotator;
    // Counts the reads that cover ctx.pos. When the caller hands over scored clips instead of
    // reads, it writes nothing. MQ is always 60, and MQ0 and MIN_DP are declared but never set
    // here.
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        if (ctx.reads == nullptr) return;
        int dp = 0;
        for (const Read* r : *ctx.reads)
            if ((Locus)r->pos <= ctx.pos && ctx.pos < r->end) ++dp;
        setInfoInt(record, "DP", &dp);
        const double mq = 60;
        setInfoDouble(record, "MQ", &mq);
    }
};

class TestStrand : public Annotator {
public:
    using Annotator::Annotator;
    // Writes nothing, so FS and SOR appear only in the header.
    void annotate(VCFRecord&, const AnnotationContext&) const override {}
};

// The program's own annotators serve the same keys with match 1; these
// win in the binaries that link them.
template <class T>
class TestBuilder : public TemplateAnnotatorBuilder<T> {
public:
    using TemplateAnnotatorBuilder<T>::TemplateAnnotatorBuilder;
    int match(const Algo*) const override { return 2; }
};

TestBuilder<TestDepth> testDepthBuilder(kTestDepthDefs);
TestBuilder<TestStrand> testStrandBuilder(kTestStrandDefs);
// Serves the same annotator only to SpecialCaller, with its own header lines.
AlgoSpecificAnnotatorBuilder<TestDepth, SpecialCaller> specialDepthBuilder(kSpecialDepthDefs);

} // namespace

void linkTestAnnotators() {}
