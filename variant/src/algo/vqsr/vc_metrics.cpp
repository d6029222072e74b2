/*
 * Keeps variant-calling counters for a call set and for each sample, sums partial records, turns
 * the counters into ratios and percentages, and writes them as tab-separated lines. Records are
 * meant to be combined with merge, then finalized once, then written with toLine. merge never
 * touches the derived fields, so finalize has to run after the last merge. Each value line lists
 * its columns in the same order as the matching header string.
 */
#include "algo/vqsr/vc_metrics.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

void addInt(std::string& s, int64_t v)
{
    char buf[32];
    // Each helper writes a tab before its value, so every line toLine builds starts with a tab
    // that it then removes.
    std::snprintf(buf, sizeof buf, "\t%" PRId64, v);
    s += buf;
}

// Counters kept in floating point are whole numbers: written as such, never
// in exponent form.
void addCount(std::string& s, double v)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "\t%.0f", v);
    s += buf;
}

// Six significant digits, fixed or exponent form, whichever is shorter.
void addReal(std::string& s, double v)
{
    char buf[48];
    // Non-finite values such as NaN or infinity are written as 0. For example, 0.5 gives "0.5" and
    // 1e-7 gives "1e-07".
    std::snprintf(buf, sizeof buf, "\t%g", std::isfinite(v) ? v : 0.0);
    s += buf;
}

} // namespace

// Only the raw counters are summed. NOVEL_SNPS, the PCT_ fields and the ratios keep their old
// values until finalize runs.
void VCSummaryMetrics::merge(const VCSummaryMetrics& o)
{
    TOTAL_SNPS += o.TOTAL_SNPS;
    NUM_IN_DB_SNP += o.NUM_IN_DB_SNP;
    FILTERED_SNPS += o.FILTERED_SNPS;
    TOTAL_INDELS += o.TOTAL_INDELS;
    FILTERED_INDELS += o.FILTERED_INDELS;
    NUM_IN_DB_SNP_INDELS += o.NUM_IN_DB_SNP_INDELS;
    TOTAL_MULTIALLELIC_SNPS += o.TOTAL_MULTIALLELIC_SNPS;
    NUM_IN_DB_SNP_MULTIALLELIC += o.NUM_IN_DB_SNP_MULTIALLELIC;
    TOTAL_COMPLEX_INDELS += o.TOTAL_COMPLEX_INDELS;
    NUM_IN_DB_SNP_COMPLEX_INDELS += o.NUM_IN_DB_SNP_COMPLEX_INDELS;
    NUM_SINGLETONS += o.NUM_SINGLETONS;
    refDepth += o.refDepth;
    altDepth += o.altDepth;
    novelDeletions += o.novelDeletions;
    novelInsertions += o.novelInsertions;
    novelTransitions += o.novelTransitions;
    novelTransversions += o.novelTransversions;
    dbsnpDeletions += o.dbsnpDeletions;
    dbsnpInsertions += o.dbsnpInsertions;
    dbsnpTransitions += o.dbsnpTransitions;
    dbsnpTransversions += o.dbsnpTransversions;
}

void VCSummaryMetrics::finalize()
{
    // With no SNPs the guard skips the division, and PCT_DBSNP keeps its previous value, which is
    // 0 on a fresh record. For example, 30 of 40 SNPs in dbSNP gives 0.75.
    if (TOTAL_SNPS > 0) PCT_DBSNP = static_cast<float>(NUM_IN_DB_SNP) / static_cast<float>(TOTAL_SNPS);
    // Recomputed on every call with no guard, for example 40 - 30 = 10.
    NOVEL_SNPS = TOTAL_SNPS - NUM_IN_DB_SNP;
    // Gives the reference share of the summed depths: refDepth 30 and altDepth 10 give 30 / 40 =
    // 0.75.
    if (refDepth + altDepth > 0)
        SNP_REFERENCE_BIAS = static_cast<double>(refDepth) / static_cast<double>(refDepth + altDepth);
    // For example, 21 transitions and 10 transversions give 2.1. With no transversions the ratio
    // keeps its previous value.
    if (dbsnpTransversions > 0)
        DBSNP_TITV = static_cast<double>(dbsnpTransitions) / static_cast<double>(dbsnpTransversions);
    if (novelTransversions > 0)
        NOVEL_TITV = static_cast<double>(novelTransitions) / static_cast<double>(novelTransversions);
    if (TOTAL_INDELS > 0)
        PCT_DBSNP_INDELS =
            static_cast<float>(static_cast<double>(NUM_IN_DB_SNP_INDELS) / static_cast<double>(TOTAL_INDELS));
    NOVEL_INDELS = TOTAL_INDELS - NUM_IN_DB_SNP_INDELS;
    if (dbsnpDeletions > 0)
        DBSNP_INS_DEL_RATIO = static_cast<double>(dbsnpInsertions) / static_cast<double>(dbsnpDeletions);
    if (novelDeletions > 0)
        NOVEL_INS_DEL_RATIO = static_cast<double>(novelInsertions) / static_cast<double>(novelDeletions);
}

// The column names follow exactly the order in which toLine writes values, so the two must change
// together.
const char* VCSummaryMetrics::header()
{
    return "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\tTOTAL_INDELS\t"
           "NOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\tDBSNP_INS_DEL_RATIO\t"
           "NOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\tNUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\t"
           "NUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\tNUM_SINGLETONS";
}

// Counters use addInt, the floating-point multiallelic and complex counters use addCount, and the
// derived ratios use addReal.
std::string VCSummaryMetrics::toLine() const
{
    std::string s;
    addInt(s, TOTAL_SNPS);
    addInt(s, NUM_IN_DB_SNP);
    addInt(s, NOVEL_SNPS);
    addInt(s, FILTERED_SNPS);
    addReal(s, PCT_DBSNP);
    addReal(s, DBSNP_TITV);
    addReal(s, NOVEL_TITV);
    addInt(s, TOTAL_INDELS);
    addInt(s, NOVEL_INDELS);
    addInt(s, FILTERED_INDELS);
    addReal(s, PCT_DBSNP_INDELS);
    addInt(s, NUM_IN_DB_SNP_INDELS);
    addReal(s, DBSNP_INS_DEL_RATIO);
    addReal(s, NOVEL_INS_DEL_RATIO);
    addCount(s, TOTAL_MULTIALLELIC_SNPS);
    addCount(s, NUM_IN_DB_SNP_MULTIALLELIC);
    addCount(s, TOTAL_COMPLEX_INDELS);
    addCount(s, NUM_IN_DB_SNP_COMPLEX_INDELS);
    addReal(s, SNP_REFERENCE_BIAS);
    addInt(s, NUM_SINGLETONS);
    // Drops the tab written before the first value.
    return s.substr(1);
}

void VCDetailMetrics::merge(const VCDetailMetrics& o)
{
    VCSummaryMetrics::merge(o);
    hetCount += o.hetCount;
    homVarCount += o.homVarCount;
}

void VCDetailMetrics::finalize()
{
    VCSummaryMetrics::finalize();
    // For example, 60 het and 40 hom-var calls give 1.5. With no hom-var calls the ratio keeps its
    // previous value.
    if (homVarCount > 0) HET_HOMVAR_RATIO = static_cast<double>(hetCount) / static_cast<double>(homVarCount);
}

const char* VCDetailMetrics::header()
{
    return "SAMPLE_ALIAS\tHET_HOMVAR_RATIO\tTOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\t"
           "DBSNP_TITV\tNOVEL_TITV\tTOTAL_INDELS\tNOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\t"
           "NUM_IN_DB_SNP_INDELS\tDBSNP_INS_DEL_RATIO\tNOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\t"
           "NUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\tNUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\t"
           "NUM_SINGLETONS";
}

std::string VCDetailMetrics::toLine(const std::string& sample) const
{
    // Builds the sample, then a tab and the ratio from addReal, then a tab and the summary line.
    // This matches the two extra leading columns of header().
    std::string s = sample;
    addReal(s, HET_HOMVAR_RATIO);
    return s + "\t" + VCSummaryMetrics::toLine();
}
