// GC content of the reference window around a site.
#include "algo/annotator/annotators.h"

// Writes INFO GC as the percentage of C and G among the uppercase A, C, G and T of the reference
// window, to two decimals; other characters are ignored, and a window with no C or G gives 0.00,
// which also avoids a zero divisor.
void GCContentAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    if (ctx.refBases == nullptr) return;
    long at = 0, gc = 0;
    for (char c : *ctx.refBases) {
        if (c == 'A' || c == 'T')
            ++at;
        else if (c == 'C' || c == 'G')
            ++gc;
    }
    setInfo(record, "GC", "%.2f", gc == 0 ? 0.0 : 100.0 * (double)gc / (double)(gc + at));
}

const AnnotationDef kGCContentAnnotatorDefs[] = {
    {1, "GC", "1", "Float", "\"GC content around the variant\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

TemplateAnnotatorBuilder<GCContentAnnotator> gcContentBuilder(kGCContentAnnotatorDefs);

} // namespace
