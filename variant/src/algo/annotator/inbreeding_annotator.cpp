// Heterozygosity against the Hardy-Weinberg expectation: inbreeding
// coefficients and the exact test for an excess of heterozygotes.
#include <algorithm>
#include <cmath>
#include <vector>

#include "algo/annotator/annotators.h"
#include "base/log_math.h"

// Tests a site's genotypes against the Hardy-Weinberg expectation. annotate sums, over diploid
// samples, the posteriors of homozygous-reference, heterozygous and homozygous-alternate genotypes
// chosen by each sample's called genotype, plus per-allele expected copies from homozygous and
// heterozygous genotypes. With at least ten such samples it derives InbreedingCoeff and, when
// enabled, AS_InbreedingCoeff as one minus observed over expected heterozygosity. With any such
// sample it rounds the posteriors into genotype counts for excessHetPValue, whose exact-test
// p-value becomes the Phred-scaled ExcessHet.
double excessHetPValue(int refHom, int het, int homVar)
{
    // rare is the smaller homozygote count, rareCopies the copies of the rarer allele,
    // commonCopies those of the other, and n the number of samples.
    const int rare = std::min(refHom, homVar), common = std::max(refHom, homVar);
    const int rareCopies = het + 2 * rare, commonCopies = het + 2 * common;
    const int n = rare + het + common;
    // Fewer than two rare copies leave no het count to test, so 0.5 is returned; this also avoids
    // the zero divisor below when n is 0.
    if (rareCopies < 2) return 0.5;
    // mid starts near the expected het count rareCopies * commonCopies / (2n - 1) and takes the
    // parity of rareCopies, because a het count always differs from rareCopies by twice the rare
    // homozygotes.
    int mid = (int)std::floor((double)rareCopies * commonCopies / (2.0 * n - 1.0));
    if ((mid & 1) != (rareCopies & 1)) ++mid;
    // Probabilities of h heterozygotes relative to that of mid.
    std::vector<double> prob((size_t)rareCopies + 1, 0.0);
    prob[(size_t)mid] = 1.0;
    double sum = 1.0;
    // Walks up from mid in steps of two with the ratio of successive Hardy-Weinberg het
    // probabilities, and the loop below walks down; sum collects every relative value.
    for (int h = mid; h + 2 <= rareCopies; h += 2) {
        const double homRare = (rareCopies - h) / 2.0, homCommon = (commonCopies - h) / 2.0;
        prob[(size_t)h + 2] = prob[(size_t)h] * 4.0 * homRare * homCommon / ((h + 1.0) * (h + 2.0));
        sum += prob[(size_t)h + 2];
    }
    for (int h = mid; h - 2 >= 0; h -= 2) {
        const double homRare = (rareCopies - h) / 2.0, homCommon = (commonCopies - h) / 2.0;
        prob[(size_t)h - 2] = prob[(size_t)h] * h * (h - 1.0) / (4.0 * (homRare + 1.0) * (homCommon + 1.0));
        sum += prob[(size_t)h - 2];
    }
    // One-sided mid-p: half the probability of the observed het count plus every larger count,
    // over sum. Example: refHom 0, het 2, homVar 0 give mid 2, prob[0] 0.5, sum 1.5 and p 0.5 /
    // 1.5 = 0.333.
    double p = 0.5 * prob[(size_t)het];
    for (int h = het + 2; h <= rareCopies; h += 2) p += prob[(size_t)h];
    return p / sum;
}

void InbreedingAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    if (ctx.variantType == 0 || ctx.likelihoods == nullptr) return;
    const int nAll = ctx.alleleCount();
    const std::vector<Allele>& alts = *ctx.alts;
    // presentIdx holds the reference and each alternate of non-zero length; renum maps back, with
    // -1 for empty alternates, so their genotypes are left out.
    std::vector<int> presentIdx; // renumbered index -> allele index
    for (int a = 0; a < nAll; ++a)
        if (a == 0 || alts[(size_t)a - 1].length != 0) presentIdx.push_back(a);
    const int m = (int)presentIdx.size();
    std::vector<int> renum((size_t)nAll, -1);
    for (int i = 0; i < m; ++i) renum[(size_t)presentIdx[(size_t)i]] = i;

    int N = 0;
    double refHomSum = 0, hetSum = 0, homVarSum = 0;
    int nRefHom = 0, nHet = 0, nHomVar = 0;
    std::vector<double> perHom((size_t)nAll, 0.0), perHet((size_t)nAll, 0.0);
    int ploidySum = 0;
    // post holds the m(m+1)/2 diploid genotypes over the present alleles in VCF order, genotype
    // (i, j) with i <= j at i + j(j+1)/2.
    std::vector<double> post((size_t)(m * (m + 1) / 2));
    for (size_t s = 0; s < ctx.likelihoods->size(); ++s) {
        const GenotypeLikelihoods& gl = (*ctx.likelihoods)[s];
        if (gl.values.empty()) continue;
        // ploidySum counts every sample that has likelihoods, whatever its ploidy, and is the
        // allele total for AS_InbreedingCoeff when more than two alleles are present; only diploid
        // samples go further.
        ploidySum += gl.ploidy;
        if (gl.ploidy != 2) continue;
        // Posteriors of the genotypes over the present alleles.
        bool ok = true;
        for (int j = 0; j < m && ok; ++j)
            for (int i = 0; i <= j; ++i) {
                const size_t full =
                    (size_t)(presentIdx[(size_t)i] + presentIdx[(size_t)j] * (presentIdx[(size_t)j] + 1) / 2);
                // A likelihood vector too short for a genotype, or a sample without
                // genotypeCounts, drops the sample without counting it in N.
                if (full >= gl.values.size()) {
                    ok = false;
                    break;
                }
                post[(size_t)(i + j * (j + 1) / 2)] = gl.values[full];
            }
        if (!ok || s >= ctx.genotypeCounts.size()) continue;
        ++N;
        // After normalizeLog10 the entries are used as probabilities: summed and rounded below.
        normalizeLog10(post, false);
        auto P = [&](int i, int j) {
            return post[(size_t)(std::min(i, j) + std::max(i, j) * (std::max(i, j) + 1) / 2)];
        };
        // The called genotype in renumbered alleles.
        int gi = -1, gj = -1;
        const std::vector<int>& counts = ctx.genotypeCounts[s];
        // counts[a] is the number of copies of allele a in the call; the first copy goes to gi and
        // each later one to gj. A call with an empty alternate or fewer than two copies falls back
        // to 0/0.
        for (int a = 0; a < nAll && a < (int)counts.size(); ++a)
            for (int c = 0; c < counts[(size_t)a]; ++c) (gi < 0 ? gi : gj) = renum[(size_t)a];
        if (gi < 0 || gj < 0) gi = gj = 0;
        if (gi > gj) std::swap(gi, gj);
        // For a call holding the reference, or a homozygous call, k is its other renumbered allele
        // (alternate 1 for 0/0, or 0 when only the reference is present), and the sample adds its
        // 0/0, 0/k and k/k posteriors.
        if (gi == 0 || gi == gj) {
            const int k = gi == 0 && gj == 0 ? std::min(1, m - 1) : (gi == 0 ? gj : gi);
            const double hom0 = P(0, 0), het = P(0, k), homVar = P(k, k);
            refHomSum += hom0;
            hetSum += het;
            homVarSum += homVar;
            nRefHom += (int)std::lround(hom0);
            nHet += (int)std::lround(het);
            nHomVar += (int)std::lround(homVar);
        } else {
            // A heterozygous call between two alternates counts as one whole homozygous-alternate
            // sample.
            homVarSum += 1;
            nHomVar += 1;
        }
        // perHom and perHet, indexed by original allele, take expected copies from every present
        // genotype regardless of the call: two per homozygous genotype, one per allele of a
        // heterozygous one.
        perHom[0] += 2 * P(0, 0);
        for (int b = 1; b < m; ++b) {
            for (int a = 0; a < b; ++a) {
                perHet[(size_t)presentIdx[(size_t)b]] += P(a, b);
                perHet[(size_t)presentIdx[(size_t)a]] += P(a, b);
            }
            perHom[(size_t)presentIdx[(size_t)b]] += 2 * P(b, b);
        }
    }
    if (N == 0) return;
    if (N >= 10) {
        // p is the reference frequency implied by the summed posteriors, f one minus observed over
        // expected heterozygosity 2Np(1 - p). Example: N 10 with sums 5, 4 and 1 gives p 0.7,
        // expected 4.2 and f 0.0476.
        const double p = (refHomSum + 0.5 * hetSum) / (refHomSum + hetSum + homVarSum);
        const double f = 1.0 - hetSum / ((1.0 - p) * 2.0 * N * p);
        // A site where every called genotype is homozygous for one allele
        // has no expected heterozygosity: no coefficient.
        if (std::isfinite(f)) setInfo(record, "InbreedingCoeff", "%.4f", f);
        if (infoEnabled("AS_InbreedingCoeff")) {
            double total = 0;
            // With two present alleles the total is their expected copy count, otherwise
            // ploidySum; setInfo is then called once per present alternate in allele order, with
            // '.' for a non-finite value.
            if (m == 2) {
                for (int a : presentIdx) total += perHom[(size_t)a] + perHet[(size_t)a];
            } else {
                total = ploidySum;
            }
            for (int i = 1; i < m; ++i) {
                const int a = presentIdx[(size_t)i];
                const double q = (perHom[(size_t)a] + perHet[(size_t)a]) / total;
                const double v = 1.0 - perHet[(size_t)a] / ((1.0 - q) * 2.0 * N * q);
                if (std::isfinite(v))
                    setInfo(record, "AS_InbreedingCoeff", "%.4f", v);
                else
                    setInfo(record, "AS_InbreedingCoeff", ".");
            }
        }
    }
    // ExcessHet is written for any N of at least one, below ten too; a p-value of zero becomes
    // 2147483647 in place of an infinite Phred value. Example: p 0.5 gives 3.0103.
    const double p = excessHetPValue(nRefHom, nHet, nHomVar);
    setInfo(record, "ExcessHet", "%.4f", p == 0 ? 2147483647.0 : -10.0 * std::log10(p));
}

// Each entry gives a leading kind, the key, its Number, Type and quoted description; the all-null
// entry ends the table.
const AnnotationDef kInbreedingAnnotatorDefs[] = {
    {1, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the "
     "Hardy-Weinberg expectation\""},
    {1, "AS_InbreedingCoeff", "A", "Float",
     "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared "
     "against the Hardy-Weinberg expectation\""},
    {1, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// Namespace-scope builder over this table, constructed during static initialization.
TemplateAnnotatorBuilder<InbreedingAnnotator> inbreedingBuilder(kInbreedingAnnotatorDefs);

} // namespace
