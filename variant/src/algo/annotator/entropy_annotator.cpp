// Haplotype entropy: how evenly the scored reads over a site spread over
// the haplotypes they were realigned to.
#include <cmath>
#include <vector>

#include "algo/annotator/annotators.h"
#include "algo/annotator/annotator_builder.h"
#include "algo/assembler/realigned_read.h"
#include "base/log_math.h"
#include "readdata/read_clip.h"

void EntropyAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    if (ctx.clips == nullptr || ctx.reads != nullptr || !infoEnabled("Entropy")) return;
    const size_t n = (size_t)ctx.alleleCount();
    int N = 0;
    std::vector<int> count;
    for (size_t i = 0; i < ctx.clips->size(); ++i) {
        const ReadClip& c = (*ctx.clips)[i];
        if (!(c.sloc <= ctx.pos && ctx.pos < c.eloc)) continue;
        const double v = ctx.readLikelihoods[i * n];
        if (std::isnan(v) && std::signbit(v)) continue;
        ++N;
        const RealignedRead* r = dynamic_cast<const RealignedRead*>(c.read);
        if (r != nullptr && r->hapIndex >= 0) {
            if ((size_t)r->hapIndex >= count.size()) count.resize((size_t)r->hapIndex + 1, 0);
            ++count[(size_t)r->hapIndex];
        }
    }
    // Without a read over the site the entropy is undefined: no value.
    if (N == 0) return;
    double e = log10Factorial<double>(N);
    for (int k : count) e -= log10Factorial<double>(k);
    record.addInfoDouble("Entropy", e / N);
}

const AnnotationDef kEntropyAnnotatorDefs[] = {
    {1, "Entropy", "1", "Float", "\"Haplotype entropy\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

RawDataBuilder<EntropyAnnotator> entropyBuilder(kEntropyAnnotatorDefs, sumRawData);

} // namespace
