// VarCal: variant quality score recalibration.
//
//   driver -r ref.fa --algo VarCal --vcf calls.vcf.gz --var_type SNP
//       --resource truth.vcf.gz --resource_param truth,known=false,training=true,truth=true,prior=15
//       --annotation QD --annotation MQ --tranches_file out.tranches recal.vcf
//
// Engines collect one VariantDatum per record of the modelled class that
// passes the FILTER test, with its INFO annotation values, and label it from
// the resource VCFs (known, training, truth, bad, prior).  At finish the
// annotations are transformed and normalised, a good Gaussian mixture is
// trained on the training sites and a bad one on the sites it scores worst,
// and every site gets its VQSLOD and culprit: the recalibration VCF, the
// tranches file and the optional plot data are written then.  Every random
// number comes from one generator seeded by --srand, so a run is repeatable,
// and the same at any thread count.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/vqsr/gaussian_mixture_model.h"
#include "algo/vqsr/variant_datum.h"
#include "readdata/interval/interval.h"

class VCFCache;
namespace JavaUtil {
class Random;
}

class VarCal : public Algo {
public:
    typedef VarCalParam Param;
    class Engine;

    // What a --resource_param says of its resource.
    struct ResourceSettings {
        bool known = false;
        bool training = false;
        bool bad = false;
        bool truth = false;
        bool consensus = false;
        double prior = 0.0;
        std::string name;
    };
    struct Resource : ResourceSettings {
        std::unique_ptr<VCFCache> cache;
    };

    class Result : public Algo::Result {
    public:
        std::vector<VariantDatum> datums;
        uint64_t size() const override;
    };

    VarCal(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();
    ~VarCal() override;

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    // Training, scoring and the outputs (finish's second half).
    void recalibrate();
    // Normalisation, outliers and the annotation reorder.
    void normalizeData();
    // The recalibration VCF of the scored list.
    void writeRecalibrationVcf(const std::vector<VariantDatum*>& scored);
    // The plot data of the sample under the two models.
    void writePlotFile(std::vector<VariantDatum*>& sample, GaussianMixtureModel& good, GaussianMixtureModel& bad);

    // Parses a --resource_param text into r (RuntimeError on a bad value).
    void parseResourceParam(ResourceSettings& r, const std::string& text) const;
    // Releases the readers, resources, ignore set and generator.
    void release();

    int32_t var_type = 1;
    std::string varTypeName = "SNP";
    bool all_poly = false;
    double target_titv = 2.15;
    int32_t plot_sample_size = 1000;
    int32_t plot_simu_steps = 60;
    std::vector<std::string> annotations;
    std::string outputPath;
    std::string plot_file;
    std::string vcf;
    std::vector<double> tranche;
    std::string tranches_file;
    std::unique_ptr<std::set<std::string>> ignoredFilters;
    std::vector<std::string> aggregate_data;
    std::vector<std::pair<std::string, std::string>> resourceArgs;
    std::vector<VariantDatum> data;
    std::vector<double> means;
    std::vector<double> sigmas;
    Param param;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::unique_ptr<JavaUtil::Random> rng;
    int64_t seed = 0;
    // Option values settled after parsing.
    int64_t srandOption = 47382911; // 0: a random seed
    std::string pendingResource;    // a --resource waiting for its --resource_param
    bool resourcePending = false;
    std::set<std::string> ignoredNames;
    std::vector<std::unique_ptr<VCFCache>> aggregateCaches;
    std::vector<Resource> resources;
    std::unique_ptr<VCFCache> inputCache;
    std::string commandLine;
};

// Allele classes of a record from its REF and ALT texts: bit 1 some ALT is a
// single-base substitution, 2 some ALT changes the length, 4 some ALT is a
// longer same-length substitution; altCount the number of ALT pieces.
uint16_t classifyAlleles(const char* ref, const char* alt, uint16_t& altCount);
// The build name of the recalibration VCF's contig lines ("hg19" unless the
// reference path names another).
const char* recalibrationBuildName(const char* path);
