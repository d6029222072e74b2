// CollectVCMetrics: variant calling metrics of a call set against dbSNP.
//
//   driver -r ref.fa --algo CollectVCMetrics -v calls.vcf.gz -d dbsnp.vcf.gz out
//
// Every called record is classified (SNP, simple or complex indel,
// multi-allelic SNP), marked known when dbSNP holds a SNP (for SNPs) or an
// indel (for indels) at its position, and counted for the call set and for
// each carrier sample.  finish() writes out.variant_calling_summary_metrics
// and out.variant_calling_detail_metrics.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/vqsr/vc_metrics.h"
#include "readdata/vcf/vcf_cache.h"

class CollectVCMetrics : public Algo {
public:
    class Engine;
    class Result : public Algo::Result {
    public:
        VCSummaryMetrics summary;
        std::vector<VCDetailMetrics> detail;
    };

    // Genotype classes.
    enum { NO_CALL = 0, HOM_REF = 1, HOM_VAR = 2, HET = 3 };
    // Variant class bits.
    enum { SNP = 1, INDEL = 2, MNP = 4, SYMBOLIC = 8 };

    CollectVCMetrics(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();
    ~CollectVCMetrics() override;

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    // OR of the classes of the ALT alleles against REF.
    static int classifyAlleles(const std::string& ref, const std::vector<std::string>& alts);

    std::string vcfPath;
    std::string dbsnpPath;
    std::string prefix;
    std::string summaryPath;
    std::string detailPath;
    std::string commandLine;
    VCSummaryMetrics summary;
    std::vector<VCDetailMetrics> detail;
    std::vector<std::string> samples;
    FILE* summaryFile = nullptr;
    FILE* detailFile = nullptr;
    std::unique_ptr<VCFCache> vcf;
    std::unique_ptr<VCFCache> dbsnp;

private:
    // Writes the header, value lines and the empty line to f, then closes it;
    // RuntimeError naming path when a write or the close fails.
    void writeAndClose(FILE*& f, const std::string& path, const std::string& text);
};
