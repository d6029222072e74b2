// Annotation registries and the annotators' definition tables.
#include "algo/callbase/annotation_registry.h"

AnnotatorRegistry& infoAnnotatorRegistry()
{
    static AnnotatorRegistry r;
    return r;
}

AnnotatorRegistry& formatAnnotatorRegistry()
{
    static AnnotatorRegistry r;
    return r;
}

void registerAnnotatorBuilder(AnnotatorBuilder* builder, const AnnotationDef* defs)
{
    for (const AnnotationDef* d = defs; d != nullptr && d->id != nullptr; ++d) {
        AnnotatorRegistry& r = d->kind == ANNOTATION_INFO ? infoAnnotatorRegistry() : formatAnnotatorRegistry();
        // multimap::insert keeps equal keys in insertion order.
        r.insert(AnnotatorRegistry::value_type(d->id, builder));
    }
}

AnnotatorBuilder* findAnnotatorBuilder(const AnnotatorRegistry& registry, const std::string& id, const Algo* algo)
{
    AnnotatorBuilder* best = nullptr;
    int bestMatch = 0;
    auto range = registry.equal_range(id);
    for (auto it = range.first; it != range.second; ++it) {
        const int m = it->second->match(algo);
        if (m > bestMatch) {
            best = it->second;
            bestMatch = m;
        }
    }
    return best;
}

const AnnotationDef kAlleleCountAnnotatorDefs[] = {
    {1, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {1, "AC", "A", "Integer", "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {1, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {1, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as "
     "listed\""},
    {1, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as "
     "listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kCoverageAnnotatorDefs[] = {
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "UDP", "1", "Integer", "\"Unfiltered depth across samples\""},
    {1, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {1, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {1, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {1, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {1, "AS_RAW_MQ", "1", "String", "\"Allele-specific raw data for RMS mapping quality\""},
    {1, "AS_QD", "A", "Float", "\"Allele-specific variant Confidence/Quality by Depth\""},
    {2, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kGQStatAnnotatorDefs[] = {
    {1, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {1, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {1, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {1, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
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
const AnnotationDef kMQZeroAnnotatorDefs[] = {
    {1, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kRankSumAnnotatorDefs[] = {
    {1, "BaseQRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {1, "MQRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "ReadPosRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {1, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {1, "AS_BaseQRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_MQRankSum", "A", "Float",
     "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_ReadPosRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "AS_RAW_BaseQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_RAW_MQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_RAW_ReadPosRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kStrandBiasAnnotatorDefs[] = {
    {1, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_SB_TABLE", "1", "String", "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {2, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including reference)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kTandemRepeatAnnotatorDefs[] = {
    {1, "RPA", "R", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kGCContentAnnotatorDefs[] = {
    {1, "GC", "1", "Float", "\"GC content around the variant\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kMedianMetricsAnnotatorDefs[] = {
    {2, "MBQ", "A", "Integer", "\"median base quality\""},
    {2, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {2, "MFRL", "R", "Integer", "\"median fragment length\""},
    {2, "MMQ", "A", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kPhaserAnnotatorDefs[] = {
    {2, "PGT", "1", "String",
     "\"Physical phasing haplotype information, describing how the alternate alleles are phased in relation to one "
     "another\""},
    {2, "PID", "1", "String",
     "\"Physical phasing ID information, where each unique ID within a given sample (but not across samples) connects "
     "records within a phasing group\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kEntropyAnnotatorDefs[] = {
    {1, "Entropy", "1", "Float", "\"Haplotype entropy\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kVIzozeruvere2CoverageAnnotatorDefs[] = {
    {1, "DP", "1", "Integer", "\"Approximate read depth; some reads may have been filtered\""},
    {2, "DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kVIzozeruvere2AlleleDepthAnnotatorDefs[] = {
    {2, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kVIzozeruvere2StrandArtifactAnnotatorDefs[] = {
    {2, "SA_POST_PROB", "3", "Float", "\"posterior probabilities of the presence of strand artifact\""},
    {2, "SA_MAP_AF", "3", "Float", "\"MAP estimates of allele fraction given z\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kVIzozeruvere2OxoGReadCountsAnnotatorDefs[] = {
    {2, "F1R2", "R", "Integer", "\"Count of reads in F1R2 pair orientation supporting each allele\""},
    {2, "F2R1", "R", "Integer", "\"Count of reads in F2R1 pair orientation supporting each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kVIzozeruvere2MedianMetricsAnnotatorDefs[] = {
    {1, "MBQ", "R", "Integer", "\"median base quality\""},
    {1, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {1, "MFRL", "R", "Integer", "\"median fragment length\""},
    {1, "MMQ", "R", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kVIzozeruvere2StrandBiasAnnotatorDefs[] = {
    {1, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests. Includes the reference and alleles "
     "separated by |.\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias.\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kSomaticPositionInReadAnnotatorDefs[] = {
    {1, "MEDIAN_LEFT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the left end of the tumor read and the variant\""},
    {1, "MEDIAN_RIGHT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the variant and the right end of the tumor read\""},
    {1, "MAD_LEFT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the left end of the tumor read and the "
     "variant\""},
    {1, "MAD_RIGHT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the variant and the right end of the tumor "
     "read\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kSomaticOxoGReadCountsAnnotatorDefs[] = {
    {2, "ALT_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {2, "ALT_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {2, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {2, "REF_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {2, "REF_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kSomaticRankSumPerSampleAnnotatorDefs[] = {
    {2, "BaseQRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {2, "ClippingRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample\""},
    {2, "MQRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {2, "ReadPosRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {2, "ReadPosEndDistPS", "1", "Float", "\"Mean distance from either end of read per sample\""},
    {2, "NBQPS", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kSomaticBaseQualSumPerAlleleAnnotatorDefs[] = {
    {2, "QSS", "R", "Integer", "\"Sum of base quality scores for each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kSomaticDepthPerAlleleAnnotatorDefs[] = {
    {2, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationDef kSomaticTandemRepeatAnnotatorDefs[] = {
    {1, "RPA", "R", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
