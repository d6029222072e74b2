// Tandem repeats of indels: the repeat unit and how often it repeats in the
// reference and in each alternate.
#include <string>

#include "algo/annotator/annotators.h"

namespace {

// Bases of x matching the unit from phase k, up to n.
int matchUnit(const char* x, int n, const std::string& unit, int k)
{
    const int u = (int)unit.size();
    int i = 0;
    while (i < n && x[i] == unit[(size_t)((k + i) % u)]) ++i;
    return i;
}

} // namespace

void TandemRepeatAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    if (ctx.alts == nullptr || ctx.refBases == nullptr) return;
    const Allele& ref = *ctx.ref;
    if (ref.length < 1) return;
    // The reference after the site's first base, to the end of the window.
    const int b = ctx.refEnd - (int)ctx.pos - 1;
    const long cStart = (long)ctx.pos + 1 - ctx.refStart;
    const char* C =
        b > 0 && cStart >= 0 && cStart + b <= (long)ctx.refBases->size() ? ctx.refBases->data() + cStart : nullptr;
    const int cLen = C != nullptr ? b : 0;
    std::string ru;
    int R = 0;
    std::vector<int> A;
    for (const Allele& alt : *ctx.alts) {
        if (alt.length == 0) continue;
        // Any non-empty alternate with the reference's length stops the annotation.
        if (alt.length == ref.length || alt.length < 1) return;
        const Allele& longer = ref.length > alt.length ? ref : alt;
        // S is the inserted or deleted sequence after the shared first base.
        const char* S = longer.bases + 1;
        const int g = longer.length - 1;
        int u = g;
        // The shortest period dividing g becomes the unit: "CACACA" gives "CA", and a sequence
        // with no period is its own unit.
        for (int k = 1; k <= g / 2; ++k) {
            if (g % k != 0) continue;
            bool periodic = true;
            for (int i = 0; i < g - k && periodic; ++i) periodic = S[i] == S[i + k];
            if (periodic) {
                u = k;
                break;
            }
        }
        const std::string U(S, (size_t)u);
        const int h = ref.length - 1, j = alt.length - 1;
        const int mr = matchUnit(ref.bases + 1, h, U, 0);
        const int ma = matchUnit(alt.bases + 1, j, U, 0);
        if (mr < h) return;
        const int base = h / u;
        const int er = C != nullptr ? matchUnit(C, cLen, U, h % u) : 0;
        // With ref "A", alt "ACA", unit "CA" and C "CACAT": er is 4, so R is 2, and the alt's
        // count is (2+4)/2 = 3.
        if ((h + er) / u == base) return;
        R = (h + er) / u - base;
        int a;
        if (ma == j) {
            const int ea = C != nullptr ? matchUnit(C, cLen, U, j % u) : 0;
            if ((j + ea) / u == base) return;
            a = (j + ea) / u - base;
        } else {
            if (ma / u == base) return;
            a = ma / u - base;
        }
        A.push_back(a);
        ru = U;
    }
    // A site without an emitted alternate is no repeat.
    if (A.empty()) return;
    // RU is the unit of the last alternate. RPA is written for the reference and then each
    // alternate.
    setInfo(record, "RU", "%s", ru.c_str());
    if (infoEnabled("STR")) record.setInfoFlag("STR", true);
    setInfo(record, "RPA", "%d", R);
    for (int a : A) setInfo(record, "RPA", "%d", a);
}

const AnnotationDef kTandemRepeatAnnotatorDefs[] = {
    {1, "RPA", "R", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

TemplateAnnotatorBuilder<TandemRepeatAnnotator> tandemRepeatBuilder(kTandemRepeatAnnotatorDefs);

} // namespace
