// The eight evaluators of VariantEvaluator: their counters, how a record
// pair changes them and the report columns they print.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "algo/vqsr/variant_evaluator.h"

namespace {

// Short aliases for the evaluator framework's nested types, used by all eight evaluators below.
typedef VariantEvaluator VE;
typedef VE::RecordPair Pair;
typedef VE::TrackRecord Rec;
typedef VE::Evaluator::Column Column;

// Genotype classes that genotypeClass returns. GT_UNPARSED marks a column whose start is not two
// integers or "./."; readRecordFacts counts it in no genotype tally but does count it as a
// carrier.
enum { GT_UNPARSED = -1, GT_NO_CALL = 0, GT_HOM_REF = 1, GT_HOM_VAR = 2, GT_HET = 3 };

// a / b in double precision, b taken as 1 when it is 0.
double ratio(double a, double b) { return a / (b == 0 ? 1.0 : b); }

// A record is filtered only when its FILTER text is not empty, not "." and not "PASS". For
// example, "LowQual" is filtered and "PASS" is not.
bool filtered(const VCFCache::Event* e)
{
    const char* f = e->filter();
    return *f != '\0' && std::strcmp(f, ".") != 0 && std::strcmp(f, "PASS") != 0;
}

bool hasSamples(const VCFCache::Event* e) { return e->ncols >= 8; }

// Classifies one sample column from its first characters and ignores anything after the genotype,
// such as ":DP". Examples: "./." or ".|." is a no-call, "0/0" is hom-ref, "1|1" is hom-var, "0/1"
// is het. "12/12" goes through strtol and is hom-var. A lone "0" has no separator, so it is
// GT_UNPARSED.
int genotypeClass(const char* col)
{
    // Only the diploid no-call with both sides "." is recognised. A column such as "./1" falls
    // through to strtol, fails at the '.', and comes back as GT_UNPARSED.
    if (col[0] == '.' && (col[1] == '/' || col[1] == '|') && col[2] == '.') return GT_NO_CALL;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The common one-digit diploid call.
    if (digit(col[0]) && (col[1] == '/' || col[1] == '|') && digit(col[2]) && !digit(col[3]))
        return col[0] == col[2] ? (col[0] == '0' ? GT_HOM_REF : GT_HOM_VAR) : GT_HET;
    // An integer, one character and an integer from the start of the column.
    char* end = nullptr;
    // Slow path for multi-digit alleles. Without the !digit(col[3]) test above, "0/10" would have
    // been read as "0/1". Here it parses as a=0 and b=10, so it is het.
    const long a = std::strtol(col, &end, 10);
    // Anything other than '/' or '|' after the first integer means the column is not a diploid
    // call, so it is left unclassified.
    if (end == col || (*end != '/' && *end != '|')) return GT_UNPARSED;
    const char* second = end + 1;
    const long b = std::strtol(second, &end, 10);
    if (end == second) return GT_UNPARSED;
    // Equal allele indexes give a homozygous call: index 0 is hom-ref and any other shared index
    // is hom-var. Different indexes are het.
    if (a == b) return a == 0 ? GT_HOM_REF : GT_HOM_VAR;
    return GT_HET;
}

// Builds an ALT allele from a slice of the ALT text. The slice is not NUL-terminated, so len
// bounds every read.
Allele alleleOf(const char* text, int32_t len)
{
    // Only text longer than two characters and wrapped in angle brackets is looked up as a
    // symbolic allele.
    if (len > 2 && text[0] == '<' && text[len - 1] == '>') {
        const char* code = findSpecialAllele(text, len);
        // When the lookup gives a non-empty code, its first character becomes a one-base allele.
        // Otherwise the bracketed text is kept whole.
        if (*code != '\0') return Allele(code, 1);
    }
    return Allele(text, len);
}

// REF, then every ALT text ("." included).
const std::vector<Allele>& alleleList(const Rec& r) { return r.facts->alleles; }

// Only A<->G and C<->T count as transitions, and only for uppercase bases. Every other pair,
// lowercase included, is treated as a transversion by the callers.
bool transition(char r, char a)
{
    return (r == 'A' && a == 'G') || (r == 'G' && a == 'A') || (r == 'C' && a == 'T') || (r == 'T' && a == 'C');
}

// Compares only the first base of each allele. An empty allele is never a transition.
bool transition(const Allele& r, const Allele& a)
{
    return r.length > 0 && a.length > 0 && transition(r.bases[0], a.bases[0]);
}

// Byte-wise equality of two alleles. The length test comes first, so memcmp never reads past the
// shorter allele.
bool same(const Allele& a, const Allele& b)
{
    return a.length == b.length && std::memcmp(a.bases, b.bases, static_cast<size_t>(a.length)) == 0;
}

// Asks whether eval's alleles are all present in comp. For two biallelic records, eval's REF and
// ALT must each equal comp's REF or ALT, so A>G matches G>A. Otherwise every allele in eval's
// list, REF included, must appear somewhere in comp's list, and comp may carry extra alleles.
bool concordant(const Rec& e, const Rec& c)
{
    if (e.altCount == 1 && c.altCount == 1)
        return (same(e.ref, c.ref) || same(e.ref, c.alt)) && (same(e.alt, c.ref) || same(e.alt, c.alt));
    // The list walk is quadratic in the allele counts. That is fine for the handful of alleles a
    // site carries.
    const std::vector<Allele>&el = alleleList(e), &cl = alleleList(c);
    for (const Allele& a : el) {
        bool found = false;
        for (const Allele& b : cl) found |= same(a, b);
        if (!found) return false;
    }
    return true;
}

// Returns the evaluator's counters for a cell, creating a zeroed C on first use. Cells nothing
// updated stay null, and merge and print must cope with that. The static_cast is only valid
// because each evaluator only ever stores its own Counters type in its cells.
template <class C>
C* counters(VE::Cell& cell)
{
    // Lazy creation means an evaluator that skips every record in a stratum never allocates for
    // it.
    if (cell == nullptr) cell = std::make_unique<C>();
    return static_cast<C*>(cell.get());
}

// Field-by-field sum of two arrays of counters.
template <class C>
void mergeArrays(VE::Cell& into, VE::Cell& from)
{
    // A null source has nothing to add.
    if (from == nullptr) return;
    // When the destination is still null, the source's counters are moved over whole. After the
    // swap, from holds the old null.
    if (into == nullptr) {
        std::swap(into, from);
        return;
    }
    C* a = static_cast<C*>(into.get());
    const C* b = static_cast<const C*>(from.get());
    // C must expose a fixed-size array named v. Its element count comes from sizeof, so adding a
    // counter to the enum needs no change here.
    for (size_t i = 0; i < sizeof(a->v) / sizeof(a->v[0]); ++i) a->v[i] += b->v[i];
}

// Each printer writes a leading tab before its value, so a row's fields come out tab-separated
// after whatever the caller printed first.
void u64(FILE* f, uint64_t v) { std::fprintf(f, "\t%" PRIu64, v); }
void i32(FILE* f, int64_t v) { std::fprintf(f, "\t%" PRId64, v); }
void fix2(FILE* f, double v) { std::fprintf(f, "\t%.2f", v); }

// ---------------------------------------------------------------------------

class CompOverlap : public VE::Evaluator {
public:
    // Counters are indexed by position: 0 is eval records seen, 1 is those that have an unfiltered
    // comp record, and 2 is those among them that are allele-concordant.
    struct Counters : VE::Evaluation {
        uint64_t v[3] = {0, 0, 0}; // nEval, nAtComp, nConcordant
    };
    const char* name() const override { return "CompOverlap"; }
    const char* description() const override { return "The overlap between eval and comp sites"; }
    // Every pair with an eval record counts toward the total, even when comp is absent.
    void update(VE::Cell& cell, const Pair& p) const override
    {
        if (p.eval.event == nullptr) return;
        Counters* c = counters<Counters>(cell);
        ++c->v[0];
        // A filtered comp record counts as no comp at all, so its site is reported as novel.
        if (p.comp.event != nullptr && !p.comp.facts->filtered) {
            ++c->v[1];
            if (concordant(p.eval, p.comp)) ++c->v[2];
        }
    }
    void merge(VE::Cell& into, VE::Cell& from) const override { mergeArrays<Counters>(into, from); }
    const std::vector<Column>& columns() const override
    {
        static const std::vector<Column> cols{{"nEvalVariants", "%d"},   {"novelSites", "%d"},
                                              {"nVariantsAtComp", "%d"}, {"compRate", "%.2f"},
                                              {"nConcordant", "%d"},     {"concordantRate", "%.2f"}};
        return cols;
    }
    // Columns are printed in the same order as columns(). novelSites is derived as eval minus
    // at-comp. Example: 10 eval, 4 at comp and 3 concordant print 10, 6, 4, 40.00, 3, 75.00.
    void printRow(FILE* f, const VE::Evaluation* e, unsigned) const override
    {
        const uint64_t* v = static_cast<const Counters*>(e)->v;
        u64(f, v[0]);
        u64(f, v[0] - v[1]);
        u64(f, v[1]);
        // ratio maps a zero denominator to 1, so an empty stratum prints 0.00 rather than NaN.
        fix2(f, 100 * ratio(static_cast<double>(v[1]), static_cast<double>(v[0])));
        u64(f, v[2]);
        fix2(f, 100 * ratio(static_cast<double>(v[2]), static_cast<double>(v[1])));
    }
};

// Tallies eval records by type and genotype. processed points at a count kept outside the
// evaluator and is read only when printing. The pointer must therefore stay valid for the
// evaluator's lifetime.
class CountVariants : public VE::Evaluator {
public:
    // The order from nSNPs to nHomDerived is also the printed column order, because printRow loops
    // over that range. Reordering these entries reorders the report.
    enum {
        nCalledLoci,
        nRefLoci,
        nVariantLoci,
        nSNPs,
        nMNPs,
        nInsertions,
        nDeletions,
        nComplex,
        nSymbolic,
        nMixed,
        nNoCalls,
        nHets,
        nHomRef,
        nHomVar,
        nSingletons,
        nHomDerived,
        kCount
    };
    struct Counters : VE::Evaluation {
        uint64_t v[kCount] = {};
    };
    explicit CountVariants(const uint64_t* p) : processed(p) {}
    const char* name() const override { return "CountVariants"; }
    const char* description() const override { return "Counts different classes of variants in the sample"; }
    // Genotype tallies are added for every eval record. The site itself falls into exactly one of
    // the type buckets below.
    void update(VE::Cell& cell, const Pair& p) const override
    {
        if (p.eval.event == nullptr) return;
        uint64_t* v = counters<Counters>(cell)->v;
        const VE::RecordFacts& facts = *p.eval.facts;
        v[nNoCalls] += facts.noCalls;
        v[nHomRef] += facts.homRefs;
        v[nHomVar] += facts.homVars;
        v[nHets] += facts.hets;
        // Counts alternate allele copies across samples: 2 per hom-var and 1 per het. It equals 1
        // only when exactly one sample is het and none is hom-var, which is what marks a
        // singleton.
        const uint64_t altAlleles = 2 * uint64_t(facts.homVars) + facts.hets;
        ++v[nCalledLoci];
        const Rec& e = p.eval;
        // Only the exact single-type values get their own case. Any other value, including a
        // combination of types, lands in default and counts as mixed.
        switch (e.types) {
        case 0:
            ++v[nRefLoci];
            break;
        case VE::SNP:
            ++v[nVariantLoci];
            ++v[nSNPs];
            if (altAlleles == 1) ++v[nSingletons];
            break;
        case VE::INDEL:
            ++v[nVariantLoci];
            // A biallelic indel whose REF and ALT share the first base is split by length. A
            // one-base REF, as in A>AT, is an insertion. A one-base ALT, as in AT>A, is a
            // deletion. Anything else is complex.
            if (e.altCount == 1 && e.ref.length > 0 && e.alt.length > 0 && e.ref.bases[0] == e.alt.bases[0]) {
                if (e.ref.length == 1)
                    ++v[nInsertions];
                else if (e.alt.length == 1)
                    ++v[nDeletions];
                else
                    ++v[nComplex];
            } else {
                // Multiallelic indels, and indels without a shared first base, are all counted as
                // complex.
                ++v[nComplex];
            }
            break;
        case VE::MNP:
            ++v[nVariantLoci];
            ++v[nMNPs];
            if (altAlleles == 1) ++v[nSingletons];
            break;
        // Symbolic records are not added to nVariantLoci, so they do not raise variantRate.
        case VE::SYMBOLIC:
            ++v[nSymbolic];
            break;
        default:
            ++v[nVariantLoci];
            ++v[nMixed];
        }
    }
    void merge(VE::Cell& into, VE::Cell& from) const override { mergeArrays<Counters>(into, from); }
    const std::vector<Column>& columns() const override
    {
        static const std::vector<Column> cols{{"nProcessedLoci", "%d"},
                                              {"nCalledLoci", "%d"},
                                              {"nRefLoci", "%d"},
                                              {"nVariantLoci", "%d"},
                                              {"variantRate", "%.8f"},
                                              {"variantRatePerBp", "%.8f"},
                                              {"nSNPs", "%d"},
                                              {"nMNPs", "%d"},
                                              {"nInsertions", "%d"},
                                              {"nDeletions", "%d"},
                                              {"nComplex", "%d"},
                                              {"nSymbolic", "%d"},
                                              {"nMixed", "%d"},
                                              {"nNoCalls", "%d"},
                                              {"nHets", "%d"},
                                              {"nHomRef", "%d"},
                                              {"nHomVar", "%d"},
                                              {"nSingletons", "%d"},
                                              {"nHomDerived", "%d"},
                                              {"heterozygosity", "%.2e"},
                                              {"heterozygosityPerBp", "%.2f"},
                                              {"hetHomRatio", "%.2f"},
                                              {"indelRate", "%.2e"},
                                              {"indelRatePerBp", "%.2f"},
                                              {"insertionDeletionRatio", "%.2f"}};
        return cols;
    }
    // Rates divide by the processed-loci count, and the PerBp columns are the inverse. Example:
    // 1000 processed and 4 variant loci print 0.00400000 and 250.00000000.
    void printRow(FILE* f, const VE::Evaluation* e, unsigned) const override
    {
        const uint64_t* v = static_cast<const Counters*>(e)->v;
        const double P = static_cast<double>(*processed);
        const double variants = static_cast<double>(v[nVariantLoci]);
        const double hets = static_cast<double>(v[nHets]);
        const double indels = static_cast<double>(v[nInsertions] + v[nDeletions] + v[nComplex]);
        u64(f, *processed);
        u64(f, v[nCalledLoci]);
        u64(f, v[nRefLoci]);
        u64(f, v[nVariantLoci]);
        std::fprintf(f, "\t%.8f\t%.8f", ratio(variants, P), ratio(P, variants));
        // Prints the thirteen counters from nSNPs through nHomDerived in enum order, filling the
        // column block between variantRatePerBp and heterozygosity.
        for (int k = nSNPs; k <= nHomDerived; ++k) u64(f, v[k]);
        std::fprintf(f, "\t%.2e\t%.2f", ratio(hets, P), ratio(P, hets));
        fix2(f, ratio(hets, static_cast<double>(v[nHomVar])));
        std::fprintf(f, "\t%.2e\t%.2f", ratio(indels, P), ratio(P, indels));
        // Insertions over deletions. With no deletions the denominator becomes 1, so the raw
        // insertion count is printed.
        fix2(f, ratio(static_cast<double>(v[nInsertions]), static_cast<double>(v[nDeletions])));
    }

private:
    const uint64_t* processed;
};

// Histogram of length changes for simple biallelic indels, printed as one row per length from -10
// to -1 and 1 to 10.
class IndelLengthHistogram : public VE::Evaluator {
public:
    struct Counters : VE::Evaluation {
        int32_t v[21] = {}; // slot k: length difference k - 10; slot 10: total
    };
    const char* name() const override { return "IndelLengthHistogram"; }
    const char* description() const override { return "Indel length histogram"; }
    // Only records that CountVariants would call an insertion or deletion are binned. Complex,
    // multiallelic and equal-length indels are skipped.
    void update(VE::Cell& cell, const Pair& p) const override
    {
        const Rec& e = p.eval;
        if (e.event == nullptr || e.types != VE::INDEL || e.altCount != 1 || e.ref.length < 1 || e.alt.length < 1 ||
            e.ref.bases[0] != e.alt.bases[0] || (e.ref.length != 1 && e.alt.length != 1) ||
            e.ref.length == e.alt.length)
            return;
        // Positive d is an insertion and negative d a deletion. Example: REF A, ALT ATT gives d =
        // 2, which goes in slot 12.
        const int d = e.alt.length - e.ref.length;
        // Changes longer than 10 bases are dropped entirely. They raise neither a bin nor the
        // total, so Freq sums to 1 over the kept indels only.
        if (d < -10 || d > 10) return;
        Counters* c = counters<Counters>(cell);
        ++c->v[10 + d];
        // Slot 10 would be d = 0, which the filter excludes, so it serves as the running total.
        ++c->v[10];
    }
    void merge(VE::Cell& into, VE::Cell& from) const override { mergeArrays<Counters>(into, from); }
    const std::vector<Column>& columns() const override
    {
        static const std::vector<Column> cols{{"Length", "%d"}, {"Freq", "%.2f"}};
        return cols;
    }
    // Twenty rows, one per non-zero length. The zero length is never printed.
    unsigned rows() const override { return 20; }
    void printRow(FILE* f, const VE::Evaluation* e, unsigned row) const override
    {
        const int32_t* v = static_cast<const Counters*>(e)->v;
        // Rows 0–9 map to lengths -10 to -1, and rows 10–19 skip zero to map to 1–10. Example: row
        // 12 is length 3, printed as v[13] / v[10].
        const int length = row < 10 ? static_cast<int>(row) - 10 : static_cast<int>(row) - 9;
        // Freq is a fraction of the total, not a percentage. An empty histogram prints 0.00 for
        // every row.
        std::fprintf(f, "\t%d\t%.2f", length, ratio(v[10 + length], v[10]));
    }
};

// Summarises SNPs and indels among eval records. Most counters are per alternate allele, not per
// site.
class IndelSummary : public VE::Evaluator {
public:
    enum {
        n_SNPs,
        n_singleton_SNPs,
        n_indels,
        n_singleton_indels,
        n_indels_matching_gold_standard,
        n_multiallelic_indel_sites,
        n_novel_indels,
        n_insertions,
        n_deletions,
        n_large_deletions,
        n_large_insertions,
        n_coding_indels_frameshifting,
        n_coding_indels_in_frame,
        snp_hets,
        snp_homvars,
        indel_hets,
        indel_homvars,
        indel_sites,
        ins1,
        ins2,
        ins3,
        del1,
        del2,
        del3,
        kCount
    };
    struct Counters : VE::Evaluation {
        uint32_t v[kCount] = {};
    };
    const char* name() const override { return "IndelSummary"; }
    const char* description() const override { return "Evaluation summary for indels"; }
    // Records that are neither plain SNP nor plain indel change only the cell's allocation, not
    // its counts.
    void update(VE::Cell& cell, const Pair& p) const override
    {
        if (p.eval.event == nullptr) return;
        uint32_t* v = counters<Counters>(cell)->v;
        const Rec& e = p.eval;
        const uint32_t hets = e.facts->hets, homs = e.facts->homVars;
        // Both n_SNPs and n_indels grow by the ALT count, so a site with two SNP alleles adds 2.
        const uint32_t alts = static_cast<uint32_t>(e.altCount);
        if (e.types == VE::SNP) {
            v[n_SNPs] += alts;
            v[snp_hets] += hets;
            v[snp_homvars] += homs;
            // A singleton site has exactly one het sample and no hom-var.
            if (hets == 1 && homs == 0) ++v[n_singleton_SNPs];
        } else if (e.types == VE::INDEL) {
            ++v[indel_sites];
            v[indel_hets] += hets;
            v[indel_homvars] += homs;
            // One REF-to-ALT length difference per alternate allele.
            std::vector<int> diffs;
            if (e.altCount == 1) {
                diffs.push_back(e.alt.length - e.ref.length);
            } else {
                ++v[n_multiallelic_indel_sites];
                const std::vector<Allele>& list = alleleList(e);
                // Index 0 of the list is REF, so the loop starts at 1 to cover only the ALT
                // alleles.
                for (size_t i = 1; i < list.size(); ++i) diffs.push_back(list[i].length - e.ref.length);
            }
            for (int d : diffs) {
                // Each allele is an insertion or a deletion by the sign of d. It is also large
                // when it is longer than 10 bases.
                if (d > 0) ++v[n_insertions], v[n_large_insertions] += d > 10;
                if (d < 0) ++v[n_deletions], v[n_large_deletions] += d < -10;
                // Relies on ins1, ins2 and ins3 being adjacent in the enum: d = 2 lands on ins2.
                if (d >= 1 && d <= 3) ++v[ins1 + d - 1];
                // For deletions the index runs the other way: d = -2 gives del1 + 1, which is
                // del2. del1 to del3 must stay adjacent.
                if (d >= -3 && d <= -1) ++v[del1 - d - 1];
            }
            v[n_indels] += alts;
            if (hets == 1 && homs == 0) v[n_singleton_indels] += alts;
            // An indel with no comp record at all counts as novel. This holds for every one of its
            // alleles.
            if (p.comp.event == nullptr) v[n_novel_indels] += alts;
        }
    }
    void merge(VE::Cell& into, VE::Cell& from) const override { mergeArrays<Counters>(into, from); }
    const std::vector<Column>& columns() const override
    {
        static const std::vector<Column> cols{{"n_SNPs", "%d"},
                                              {"n_singleton_SNPs", "%d"},
                                              {"n_indels", "%d"},
                                              {"n_singleton_indels", "%d"},
                                              {"n_indels_matching_gold_standard", "%d"},
                                              {"gold_standard_matching_rate", "%s"},
                                              {"n_multiallelic_indel_sites", "%s"},
                                              {"percent_of_sites_with_more_than_2_alleles", "%s"},
                                              {"SNP_to_indel_ratio", "%s"},
                                              {"SNP_to_indel_ratio_for_singletons", "%s"},
                                              {"n_novel_indels", "%d"},
                                              {"indel_novelty_rate", "%s"},
                                              {"n_insertions", "%s"},
                                              {"n_deletions", "%s"},
                                              {"insertion_to_deletion_ratio", "%s"},
                                              {"n_large_deletions", "%s"},
                                              {"n_large_insertions", "%s"},
                                              {"insertion_to_deletion_ratio_for_large_indels", "%s"},
                                              {"n_coding_indels_frameshifting", "%s"},
                                              {"n_coding_indels_in_frame", "%s"},
                                              {"frameshift_rate_for_coding_indels", "%s"},
                                              {"SNP_het_to_hom_ratio", "%s"},
                                              {"indel_het_to_hom_ratio", "%s"},
                                              {"ratio_of_1_and_2_to_3_bp_insertions", "%s"},
                                              {"ratio_of_1_and_2_to_3_bp_deletions", "%s"}};
        return cols;
    }
    void printRow(FILE* f, const VE::Evaluation* e, unsigned) const override
    {
        const uint32_t* v = static_cast<const Counters*>(e)->v;
        auto d = [v](int k) { return static_cast<double>(v[k]); };
        // Prints the five leading raw counts in column order. The values go through the signed
        // 64-bit printer.
        for (int k : {n_SNPs, n_singleton_SNPs, n_indels, n_singleton_indels, n_indels_matching_gold_standard})
            i32(f, v[k]);
        fix2(f, 100 * ratio(d(n_indels_matching_gold_standard), d(n_indels)));
        i32(f, v[n_multiallelic_indel_sites]);
        fix2(f, 100 * ratio(d(n_multiallelic_indel_sites), d(indel_sites)));
        fix2(f, ratio(d(n_SNPs), d(n_indels)));
        fix2(f, ratio(d(n_singleton_SNPs), d(n_singleton_indels)));
        i32(f, v[n_novel_indels]);
        fix2(f, 100 * ratio(d(n_novel_indels), d(n_indels)));
        i32(f, v[n_insertions]);
        i32(f, v[n_deletions]);
        fix2(f, ratio(d(n_insertions), d(n_deletions)));
        i32(f, v[n_large_deletions]);
        i32(f, v[n_large_insertions]);
        fix2(f, ratio(d(n_large_insertions), d(n_large_deletions)));
        i32(f, v[n_coding_indels_frameshifting]);
        i32(f, v[n_coding_indels_in_frame]);
        // Percentage of frameshifting indels among all coding indels.
        fix2(f, 100 * ratio(d(n_coding_indels_frameshifting),
                            d(n_coding_indels_frameshifting) + d(n_coding_indels_in_frame)));
        fix2(f, ratio(d(snp_hets), d(snp_homvars)));
        fix2(f, ratio(d(indel_hets), d(indel_homvars)));
        fix2(f, ratio(d(ins1) + d(ins2), d(ins3)));
        fix2(f, ratio(d(del1) + d(del2), d(del3)));
    }
};

// Counts SNP and indel sites and then looks closer at multiallelic SNPs: Ti/Tv per ALT allele and
// whether comp knows their alleles. processed is read at print time, as in CountVariants.
class MultiallelicSummary : public VE::Evaluator {
public:
    enum { nSNPs, nMultiSNPs, nIndels, nMultiIndels, nTi, nTv, knownSNPsPartial, knownSNPsComplete, kCount };
    struct Counters : VE::Evaluation {
        uint32_t v[kCount] = {};
    };
    explicit MultiallelicSummary(const uint64_t* p) : processed(p) {}
    const char* name() const override { return "MultiallelicSummary"; }
    const char* description() const override { return "Evaluation summary for multi-allelic variants"; }
    void update(VE::Cell& cell, const Pair& p) const override
    {
        const Rec& e = p.eval;
        // Only plain SNP and plain indel records are counted. Other types do not even allocate
        // counters.
        if (e.event == nullptr || (e.types != VE::SNP && e.types != VE::INDEL)) return;
        uint32_t* v = counters<Counters>(cell)->v;
        ++v[e.types == VE::SNP ? nSNPs : nIndels];
        // Biallelic sites only add to the site totals.
        if (e.altCount == 1) return;
        if (e.types == VE::INDEL) {
            ++v[nMultiIndels];
            return;
        }
        ++v[nMultiSNPs];
        const std::vector<Allele>& list = alleleList(e);
        // Each ALT allele of a multiallelic SNP is compared with REF by first base alone. For
        // example, A>G,C adds one Ti and one Tv.
        for (size_t i = 1; i < list.size(); ++i) ++v[transition(e.ref, list[i]) ? nTi : nTv];
        if (p.comp.event == nullptr) return;
        // Only comp's ALT alleles, from index 1 onward, are searched. A match with comp's REF does
        // not count as known.
        const std::vector<Allele>& comp = alleleList(p.comp);
        size_t found = 0;
        for (size_t i = 1; i < list.size(); ++i) {
            bool hit = false;
            for (size_t j = 1; j < comp.size(); ++j) hit |= same(list[i], comp[j]);
            found += hit;
        }
        // Counts the eval ALT alleles that comp also has. If all of them are found, the site is
        // complete. If some are, it is partial. Example: eval A>G,C against comp A>G finds 1 of 2,
        // which is partial.
        if (found == list.size() - 1)
            ++v[knownSNPsComplete];
        else if (found > 0)
            ++v[knownSNPsPartial];
    }
    void merge(VE::Cell& into, VE::Cell& from) const override { mergeArrays<Counters>(into, from); }
    const std::vector<Column>& columns() const override
    {
        static const std::vector<Column> cols{{"nProcessedLoci", "%d"},
                                              {"nSNPs", "%d"},
                                              {"nMultiSNPs", "%d"},
                                              {"processedMultiSnpRatio", "%.5f"},
                                              {"variantMultiSnpRatio", "%.3f"},
                                              {"nIndels", "%d"},
                                              {"nMultiIndels", "%d"},
                                              {"processedMultiIndelRatio", "%.5f"},
                                              {"variantMultiIndelRatio", "%.3f"},
                                              {"nTi", "%d"},
                                              {"nTv", "%d"},
                                              {"TiTvRatio", "%.2f"},
                                              {"knownSNPsPartial", "%d"},
                                              {"knownSNPsComplete", "%d"},
                                              {"SNPNoveltyRate", "%s"}};
        return cols;
    }
    void printRow(FILE* f, const VE::Evaluation* e, unsigned) const override
    {
        const uint32_t* v = static_cast<const Counters*>(e)->v;
        auto d = [v](int k) { return static_cast<double>(v[k]); };
        const double P = static_cast<double>(*processed);
        u64(f, *processed);
        i32(f, v[nSNPs]);
        i32(f, v[nMultiSNPs]);
        std::fprintf(f, "\t%.5f\t%.3f", ratio(d(nMultiSNPs), P), ratio(d(nMultiSNPs), d(nSNPs)));
        i32(f, v[nIndels]);
        i32(f, v[nMultiIndels]);
        std::fprintf(f, "\t%.5f\t%.3f", ratio(d(nMultiIndels), P), ratio(d(nMultiIndels), d(nIndels)));
        i32(f, v[nTi]);
        i32(f, v[nTv]);
        fix2(f, ratio(d(nTi), d(nTv)));
        i32(f, v[knownSNPsPartial]);
        i32(f, v[knownSNPsComplete]);
        // Novelty is the share of multiallelic SNP sites with no known allele. With none it prints
        // 100.00.
        fix2(f, 100 - 100 * ratio(d(knownSNPsPartial) + d(knownSNPsComplete), d(nMultiSNPs)));
    }

private:
    const uint64_t* processed;
};

class TiTvVariantEvaluator : public VE::Evaluator {
public:
    struct Counters : VE::Evaluation {
        uint64_t v[6] = {}; // nTi, nTv, nTiInComp, nTvInComp, nTiDerived, nTvDerived
    };
    const char* name() const override { return "TiTvVariantEvaluator"; }
    const char* description() const override { return "Ti/Tv Variant Evaluator"; }
    // Only present records that are single-ALT SNPs are counted for Ti/Tv.
    static bool biallelicSnp(const Rec& r) { return r.event != nullptr && r.types == VE::SNP && r.altCount == 1; }
    void update(VE::Cell& cell, const Pair& p) const override
    {
        // Eval and comp are counted independently, so a comp-only SNP still adds to nTiInComp or
        // nTvInComp.
        const bool e = biallelicSnp(p.eval), c = biallelicSnp(p.comp);
        if (!e && !c) return;
        uint64_t* v = counters<Counters>(cell)->v;
        if (e) ++v[transition(p.eval.ref, p.eval.alt) ? 0 : 1];
        if (c) ++v[transition(p.comp.ref, p.comp.alt) ? 2 : 3];
    }
    void merge(VE::Cell& into, VE::Cell& from) const override { mergeArrays<Counters>(into, from); }
    const std::vector<Column>& columns() const override
    {
        static const std::vector<Column> cols{{"nTi", "%d"},        {"nTv", "%d"},        {"tiTvRatio", "%.2f"},
                                              {"nTiInComp", "%d"},  {"nTvInComp", "%d"},  {"TiTvRatioStandard", "%.2f"},
                                              {"nTiDerived", "%d"}, {"nTvDerived", "%d"}, {"tiTvDerivedRatio", "%.2f"}};
        return cols;
    }
    void printRow(FILE* f, const VE::Evaluation* e, unsigned) const override
    {
        const uint64_t* v = static_cast<const Counters*>(e)->v;
        // Prints three (Ti, Tv, ratio) triples from pairs of slots, in the same order as the nine
        // columns.
        for (int k = 0; k < 6; k += 2) {
            u64(f, v[k]);
            u64(f, v[k + 1]);
            fix2(f, ratio(static_cast<double>(v[k]), static_cast<double>(v[k + 1])));
        }
    }
};

class ValidationReport : public VE::Evaluator {
public:
    struct Counters : VE::Evaluation {
        int32_t m[4][4] = {}; // [comp state][eval state]
    };
    const char* name() const override { return "ValidationReport"; }
    const char* description() const override
    {
        return "Assess site accuracy and sensitivity of callset against follow-up validation assay";
    }
    // Maps a record to a matrix index. 0 means absent or no variant type. 1 means filtered. 2
    // means a site with samples but no het or hom-var call. 3 means a site with a variant call, or
    // one without sample columns, which is taken as polymorphic.
    static int state(const Rec& r)
    {
        if (r.event == nullptr || r.types == 0) return 0;
        if (r.facts->filtered) return 1;
        if (!r.facts->hasSamples) return 3;
        return r.facts->hets + r.facts->homVars > 0 ? 3 : 2;
    }
    void update(VE::Cell& cell, const Pair& p) const override
    {
        // Only pairs with a comp record are tabulated, so eval-only sites never reach the matrix.
        if (p.comp.event == nullptr) return;
        ++counters<Counters>(cell)->m[state(p.comp)][state(p.eval)];
    }
    // This cell holds a 4x4 matrix rather than an array named v, so the generic mergeArrays cannot
    // be used. The null and swap handling follows the same steps.
    void merge(VE::Cell& into, VE::Cell& from) const override
    {
        if (from == nullptr) return;
        if (into == nullptr) {
            std::swap(into, from);
            return;
        }
        Counters* a = static_cast<Counters*>(into.get());
        const Counters* b = static_cast<const Counters*>(from.get());
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) a->m[i][j] += b->m[i][j];
    }
    const std::vector<Column>& columns() const override
    {
        static const std::vector<Column> cols{{"nComp", "%d"},
                                              {"TP", "%d"},
                                              {"FP", "%d"},
                                              {"FN", "%d"},
                                              {"TN", "%d"},
                                              {"sensitivity", "%.2f"},
                                              {"specificity", "%.2f"},
                                              {"PPV", "%.2f"},
                                              {"FDR", "%.2f"},
                                              {"CompMonoEvalNoCall", "%d"},
                                              {"CompMonoEvalFiltered", "%d"},
                                              {"CompMonoEvalMono", "%d"},
                                              {"CompMonoEvalPoly", "%d"},
                                              {"CompPolyEvalNoCall", "%d"},
                                              {"CompPolyEvalFiltered", "%d"},
                                              {"CompPolyEvalMono", "%d"},
                                              {"CompPolyEvalPoly", "%d"},
                                              {"CompFiltered", "%d"},
                                              {"nDifferentAlleleSites", "%d"}};
        return cols;
    }
    void printRow(FILE* f, const VE::Evaluation* e, unsigned) const override
    {
        // n counts every comp record seen, including comp state 0 and filtered comp.
        const int32_t(*m)[4] = static_cast<const Counters*>(e)->m;
        int64_t n = 0;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) n += m[i][j];
        // Positives are comp state 3 and negatives comp state 2. Eval is a hit only in state 3.
        // Example: tp 8, fp 2, fn 2, tn 18 print sensitivity 80.00, specificity 90.00, PPV 80.00,
        // FDR 20.00.
        const int64_t tp = m[3][3], fp = m[2][3], fn = m[3][0] + m[3][1] + m[3][2], tn = m[2][0] + m[2][1] + m[2][2];
        // An empty denominator gives 100, so a stratum with no positives reports 100.00
        // sensitivity.
        auto rate = [](int64_t a, int64_t b) { return b <= 0 ? 100.0 : static_cast<double>(a) * 100 / b; };
        const double ppv = rate(tp, tp + fp);
        for (int64_t x : {n, tp, fp, fn, tn}) i32(f, x);
        fix2(f, rate(tp, tp + fn));
        fix2(f, rate(tn, tn + fp));
        fix2(f, ppv);
        // FDR is 0.00 when nothing was called positive, rather than 100 minus the default 100.
        fix2(f, tp + fp <= 0 ? 0.0 : 100 - ppv);
        // Prints comp rows 2 and 3 across eval states 0–3. This matches the CompMono* then
        // CompPoly* columns, each ordered NoCall, Filtered, Mono, Poly.
        for (int i : {2, 3})
            for (int j = 0; j < 4; ++j) i32(f, m[i][j]);
        // CompFiltered totals comp state 1 over every eval state.
        i32(f, m[1][0] + m[1][1] + m[1][2] + m[1][3]);
        i32(f, 0);
    }
};

// Builds a per-site and per-sample table of SNPs, indels and structural variants. processed is
// read at print time.
class VariantSummary : public VE::Evaluator {
public:
    // count is records; known is records with a comp record (site entries only); ti and tv are
    // biallelic SNP classes; dp counts records whose FORMAT lists DP (sample entries only).
    struct Entry {
        uint32_t count = 0, known = 0, ti = 0, tv = 0, dp = 0;
    };
    struct Counters : VE::Evaluation {
        std::vector<Entry> v; // three per group (SNP, INDEL, SV); group 0 the site, s + 1 sample s
    };
    explicit VariantSummary(const uint64_t* p) : processed(p) {}
    const char* name() const override { return "VariantSummary"; }
    const char* description() const override { return "1000 Genomes Phase I summary of variants table"; }
    // Picks a kind for the record: 0 for SNP, 1 for indel and 2 for SV. Other types are ignored.
    void update(VE::Cell& cell, const Pair& p) const override
    {
        const Rec& e = p.eval;
        if (e.event == nullptr) return;
        int kind = -1;
        if (e.types == VE::SNP) {
            kind = 0;
        } else if (e.types == VE::SYMBOLIC) {
            kind = 2;
        } else if (e.types == VE::INDEL) {
            kind = 1;
            if (e.altCount == 1) {
                // An indel with any allele more than 50 bases longer or shorter than REF is moved
                // to kind 2.
                if (std::abs(e.alt.length - e.ref.length) > 50) kind = 2;
            } else {
                const std::vector<Allele>& list = alleleList(e);
                for (size_t i = 1; i < list.size(); ++i)
                    if (std::abs(list[i].length - e.ref.length) > 50) kind = 2;
            }
        }
        if (kind < 0) return;
        const std::vector<uint8_t>& carriers = e.facts->carriers;
        Counters* c = counters<Counters>(cell);
        // The vector only grows, to 3 x (samples + 1). A record with fewer sample columns than an
        // earlier one leaves the later groups untouched.
        if (c->v.size() < 3 * (carriers.size() + 1)) c->v.resize(3 * (carriers.size() + 1));
        const bool titv = kind == 0 && e.altCount == 1;
        const bool ti = titv && transition(e.ref, e.alt);
        // Group 0 holds the site-level totals.
        Entry& site = c->v[static_cast<size_t>(kind)];
        ++site.count;
        if (p.comp.event != nullptr) ++site.known;
        if (titv) ++(ti ? site.ti : site.tv);
        const bool dp = e.facts->formatHasDP;
        // Only carriers add to their sample's entry. Any genotype other than no-call or hom-ref
        // counts as a carrier, including an unparsed one.
        for (size_t s = 0; s < carriers.size(); ++s) {
            if (!carriers[s]) continue;
            // Sample s uses group s + 1. Example: sample 2's indel entry is at index 3 x 3 + 1 =
            // 10.
            Entry& x = c->v[3 * (s + 1) + static_cast<size_t>(kind)];
            ++x.count;
            if (dp) ++x.dp;
            if (titv) ++(ti ? x.ti : x.tv);
        }
    }
    void merge(VE::Cell& into, VE::Cell& from) const override
    {
        if (from == nullptr) return;
        if (into == nullptr) {
            std::swap(into, from);
            return;
        }
        Counters* a = static_cast<Counters*>(into.get());
        Counters* b = static_cast<Counters*>(from.get());
        // Cells can differ in length when they saw different sample counts. Swapping first keeps
        // the longer table in a, so the loop over b's entries never indexes past a.
        if (a->v.size() < b->v.size()) a->v.swap(b->v);
        for (size_t i = 0; i < b->v.size(); ++i) {
            a->v[i].count += b->v[i].count;
            a->v[i].known += b->v[i].known;
            a->v[i].ti += b->v[i].ti;
            a->v[i].tv += b->v[i].tv;
            a->v[i].dp += b->v[i].dp;
        }
    }
    const std::vector<Column>& columns() const override
    {
        static const std::vector<Column> cols{{"nSamples", "%d"},
                                              {"nProcessedLoci", "%d"},
                                              {"nSNPs", "%d"},
                                              {"TiTvRatio", "%.2f"},
                                              {"SNPNoveltyRate", "%s"},
                                              {"nSNPsPerSample", "%d"},
                                              {"TiTvRatioPerSample", "%.2f"},
                                              {"SNPDPPerSample", "%.1f"},
                                              {"nIndels", "%d"},
                                              {"IndelNoveltyRate", "%s"},
                                              {"nIndelsPerSample", "%d"},
                                              {"IndelDPPerSample", "%.1f"},
                                              {"nSVs", "%d"},
                                              {"SVNoveltyRate", "%s"},
                                              {"nSVsPerSample", "%d"}};
        return cols;
    }
    void printRow(FILE* f, const VE::Evaluation* e, unsigned) const override
    {
        // Groups are triples. An empty table prints zero samples and zero counts.
        const std::vector<Entry>& v = static_cast<const Counters*>(e)->v;
        const size_t groups = v.size() / 3;
        // S is the sample count. Group 0 is the site group, so it is subtracted.
        const int64_t S = groups > 0 ? static_cast<int64_t>(groups) - 1 : 0;
        i32(f, S);
        u64(f, *processed);
        for (int kind = 0; kind < 3; ++kind) {
            const Entry site = groups > 0 ? v[static_cast<size_t>(kind)] : Entry();
            int64_t count = 0;
            double titv = 0, dp = 0;
            // Sums the per-sample entries for this kind so they can be averaged over S.
            for (size_t g = 1; g < groups; ++g) {
                const Entry& x = v[3 * g + static_cast<size_t>(kind)];
                count += x.count;
                // Per-sample Ti/Tv ratios are averaged, not pooled. A sample with no transversions
                // contributes its raw Ti count.
                titv += ratio(x.ti, x.tv);
                dp += x.dp;
            }
            i32(f, site.count);
            if (kind == 0) fix2(f, ratio(site.ti, site.tv));
            // Novelty is the percentage of sites with no comp record. An empty kind prints 100.00.
            fix2(f, site.count == 0 ? 100.0 : 100 - 100.0 * site.known / site.count);
            // Without sample columns there is nothing per sample: 0.
            i32(f, S > 0 ? count / S : 0);
            // Ti/Tv per sample is printed for SNPs only, and the DP average for SNPs and indels
            // only, matching the column list.
            if (kind == 0) fix2(f, S > 0 ? titv / static_cast<double>(S) : 0.0);
            if (kind < 2) std::fprintf(f, "\t%.1f", S > 0 ? dp / static_cast<double>(S) : 0.0);
        }
    }

private:
    const uint64_t* processed;
};

} // namespace

// Fills the facts that the evaluators read through facts: filter state, sample presence, genotype
// tallies, a carrier flag per sample, and the REF-plus-ALT allele list. The previous record's
// values are reset first.
void readRecordFacts(const VariantEvaluator::TrackRecord& r, VariantEvaluator::RecordFacts& facts)
{
    const VCFCache::Event* e = r.event;
    facts.filtered = filtered(e);
    facts.hasSamples = hasSamples(e);
    // A plain substring test on the FORMAT text.
    facts.formatHasDP = std::strstr(e->format(), "DP") != nullptr;
    facts.noCalls = facts.homRefs = facts.homVars = facts.hets = 0;
    facts.carriers.clear();
    // Each tab-separated sample column is classified once. The loop ends after the column that has
    // no following tab.
    if (facts.hasSamples) {
        const char* p = e->samples();
        for (;;) {
            const int g = genotypeClass(p);
            facts.noCalls += g == GT_NO_CALL;
            facts.homRefs += g == GT_HOM_REF;
            facts.homVars += g == GT_HOM_VAR;
            facts.hets += g == GT_HET;
            // One flag per sample column, in column order. VariantSummary uses this order as its
            // sample index.
            facts.carriers.push_back(g != GT_NO_CALL && g != GT_HOM_REF);
            const char* tab = std::strchr(p, '\t');
            if (tab == nullptr) break;
            p = tab + 1;
        }
    }
    // The list starts with REF, then one entry per comma-separated ALT, with "." kept as an
    // allele. Evaluators that want only ALT alleles start at index 1.
    facts.alleles.clear();
    facts.alleles.push_back(r.ref);
    const char* p = e->alt();
    for (;;) {
        const char* comma = std::strchr(p, ',');
        // Each ALT's length is measured to the next comma, or to the end of the text for the last
        // ALT.
        const int32_t len = static_cast<int32_t>(comma != nullptr ? comma - p : std::strlen(p));
        facts.alleles.push_back(alleleOf(p, len));
        if (comma == nullptr) break;
        p = comma + 1;
    }
}

// Builds the evaluators in a fixed order. Three of them share processedLoci, so that pointer must
// stay valid until their rows are printed.
std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> makeVariantEvaluators(const uint64_t* processedLoci)
{
    std::vector<std::unique_ptr<VE::Evaluator>> all;
    all.push_back(std::make_unique<CompOverlap>());
    all.push_back(std::make_unique<CountVariants>(processedLoci));
    all.push_back(std::make_unique<IndelLengthHistogram>());
    all.push_back(std::make_unique<IndelSummary>());
    all.push_back(std::make_unique<MultiallelicSummary>(processedLoci));
    all.push_back(std::make_unique<TiTvVariantEvaluator>());
    all.push_back(std::make_unique<ValidationReport>());
    all.push_back(std::make_unique<VariantSummary>(processedLoci));
    return all;
}
