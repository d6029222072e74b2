// The metric records of CollectVCMetrics: per call set (VCSummaryMetrics)
// and per sample (VCDetailMetrics), their derived metrics and the
// tab-separated lines of the two metrics files.
#pragma once

#include <cstdint>
#include <string>

struct VCSummaryMetrics {
    int64_t TOTAL_SNPS = 0;
    int64_t NUM_IN_DB_SNP = 0;
    int64_t FILTERED_SNPS = 0;
    int64_t TOTAL_INDELS = 0;
    int64_t FILTERED_INDELS = 0;
    int64_t NUM_IN_DB_SNP_INDELS = 0;
    double TOTAL_MULTIALLELIC_SNPS = 0;
    double NUM_IN_DB_SNP_MULTIALLELIC = 0;
    double TOTAL_COMPLEX_INDELS = 0;
    double NUM_IN_DB_SNP_COMPLEX_INDELS = 0;
    int64_t NUM_SINGLETONS = 0;
    int64_t NOVEL_SNPS = 0;
    float PCT_DBSNP = 0;
    double DBSNP_TITV = 0;
    double NOVEL_TITV = 0;
    int64_t NOVEL_INDELS = 0;
    float PCT_DBSNP_INDELS = 0;
    double DBSNP_INS_DEL_RATIO = 0;
    double NOVEL_INS_DEL_RATIO = 0;
    double SNP_REFERENCE_BIAS = 0;
    int64_t refDepth = 0;
    int64_t altDepth = 0;
    int64_t novelDeletions = 0;
    int64_t novelInsertions = 0;
    int64_t novelTransitions = 0;
    int64_t novelTransversions = 0;
    int64_t dbsnpDeletions = 0;
    int64_t dbsnpInsertions = 0;
    int64_t dbsnpTransitions = 0;
    int64_t dbsnpTransversions = 0;

    // Adds the counters of other (derived fields untouched).
    void merge(const VCSummaryMetrics& other);
    // Computes the derived fields from the counters.
    void finalize();
    static const char* header();
    // The value line, without its newline.
    std::string toLine() const;
};

struct VCDetailMetrics : VCSummaryMetrics {
    double HET_HOMVAR_RATIO = 0;
    int64_t hetCount = 0;
    int64_t homVarCount = 0;

    void merge(const VCDetailMetrics& other);
    void finalize();
    static const char* header();
    std::string toLine(const std::string& sample) const;
};
