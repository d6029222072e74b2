// The common base of the variant callers.
//
// VariantCallAlgo holds what every VCF-producing caller shares: the output
// header and sample list, the enabled annotations and their annotators, the
// calling thresholds and emit mode, the genotype model with its priors, the
// gVCF GQ bands, the dbSNP and given-allele readers, the output writer (one
// file, or one per sample group), model-file metadata and the merge of the
// partial outputs of sharded runs.  It parses no options itself: a caller
// parses its own command line into these fields and calls the operations
// below, in this order: constructor, setCommandLine, optionally loadModel,
// its option parsing; then the driver calls init, the engines, output,
// finish and addStats.
//
// VariantCallAlgo::Engine is the per-worker base of the caller engines: per
// piece it opens a piece file, takes the called sites (annotate) and, in
// gVCF mode, the reference stretches between them (addRefConfidence), and
// hands the file with the piece's first and last reference blocks to the
// merger.  calcQual is the site quality (from the allele-count models).
//
// The site quality lives with the allele-count models (algo/vcall) and the
// site annotation with the annotation framework (algo/annotator): callers
// link those libraries.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/callbase/allele_count_model.h"
#include "algo/callbase/variant_call_output.h"
#include "readdata/vcf/vcf_cache.h"

class Annotator;
class Read;
struct ReadClip;
struct OptionSpec;

enum : int { EMIT_VARIANT = 0, EMIT_CONFIDENT = 1, EMIT_ALL = 2, EMIT_GVCF = 3 };
enum : int { GENOTYPE_COALESCENT = 0, GENOTYPE_MULTINOMIAL = 1 };

// The priors of the allele-count models, copied into each engine.
struct AlleleCountPriors {
    double snpHeterozygosity = 0.001;
    double indelHeterozygosity = 0.000125;
    double heterozygosityStdDev = 0.01;
    double refPseudoCount = 0;
    double snpPseudoCount = 0;
    double indelPseudoCount = 0;
    std::map<int, std::vector<double>> snpPriorCache;
    std::map<int, std::vector<double>> indelPriorCache;
};

class VariantCallAlgo : public VariantCallOutputAlgo {
public:
    class Engine;
    typedef VariantCallOutputAlgo::Result Result;

    ~VariantCallAlgo() override;

    bool addAnnotation(const std::string& name);
    bool addFormatAnnotation(const std::string& name);
    bool removeAnnotation(const std::string& name);
    bool removeFormatAnnotation(const std::string& name);
    // The words of an "annotation" option (split at commas): "none" clears
    // both sets, "!NAME" disables, NAME enables (INFO before FORMAT).
    // Throws InvalidArgument after one line per unknown name.
    void parseAnnotations(const std::vector<std::string>& words);
    // A "gq_bands" value ("from-to/step" or single boundaries, comma
    // separated); false when malformed.  Null: only 2147483647.
    static bool parseGQBands(std::vector<int>& bands, const char* spec);
    // Fills splitGroups from a split configuration file.
    void loadSplitConfig(const std::string& path);
    // Reads the "--model" file and replaces the option by the model's
    // "algo_param" words.  The words may only tune the caller: an option
    // named in fileOptions, or a word that is not an option or an option's
    // value, is refused.  With options (the caller's option table) the
    // words are checked against it.
    void loadModel(int& argc, char**& argv, const OptionSpec* options = nullptr);
    void initAnnotators();
    static std::unique_ptr<VCFWriter> createWriter(const std::string& algoName, const std::string& path,
                                                   const std::map<std::string, std::vector<std::string>>& groups,
                                                   VCFHeader& header, const GenomeIndex::Param& param);
    void init() override;
    // "--merge": the partial files are merged into output (called by the
    // driver in place of init() in the non-traversal mode).
    void mergeParts(const std::string& output, const std::vector<std::string>& parts) override;
    void addStats(Stats& stats) override;
    // The output samples: the named input samples, in the order given.
    // Names given twice or missing from the inputs are reported one by one,
    // then refused together ("<algo>: invalid sample list").
    void selectSamples(const std::vector<std::string>& names);

    std::vector<std::unique_ptr<Annotator>> annotators;
    std::set<std::string> infoAnnotations;
    std::set<std::string> formatAnnotations;
    std::vector<std::string> samples;
    std::vector<int> sampleIds;
    std::vector<int> sampleIndex;
    double callConf = 30.0;
    double emitConf = 30.0;
    int emitMode = EMIT_VARIANT;
    int genotypeModel = GENOTYPE_COALESCENT;
    int varType = 3;
    std::vector<int> gqBands;
    std::vector<std::string> inputs;
    std::string outputPath;
    std::string dbsnpPath;
    std::map<std::string, std::vector<std::string>> splitGroups;
    std::unique_ptr<VCFCache> dbsnp;
    std::unique_ptr<VCFCache> given;
    AlleleCountPriors priors;
    // Option values the callers' constructors settle after parsing.
    std::vector<std::string> annotationWords; // "annotation" items
    std::vector<std::string> sampleWords;     // "sample" names
    std::string givenPath;                    // "given"
    std::string modelPath;
    std::string modelId;
    std::vector<std::string> modelArgs;
    std::vector<char*> modelArgv;
    // Options that name files: refused among a model's "algo_param" words.
    std::set<std::string> fileOptions;

protected:
    VariantCallAlgo(const AlgoContext& ctx, int argc, char** argv);

private:
    bool changeAnnotation(bool info, const std::string& name, bool add);
    void checkModelWords(const OptionSpec* options) const;
};

class VariantCallAlgo::Engine : public VariantCallOutputAlgo::Engine {
public:
    ~Engine() override;

    ReadWindow prepare() override;
    std::unique_ptr<Algo::Result> result() override;

    // Completes record for one emitted site: site columns, genotype fields,
    // annotators, LowQual, dbSNP ID; writes it and folds the reference
    // block.  reads, clips and readLikelihoods may be null.  The likelihoods
    // of samples turned into no-calls are emptied.
    void annotate(Locus pos, const Allele& ref, const std::vector<Allele>& alts,
                  std::vector<GenotypeLikelihoods>& likelihoods, const std::list<Read*>* reads, double qual,
                  const std::vector<ReadClip>* clips, const double* readLikelihoods);
    // Reference positions [from, to) into the gVCF blocks: bases and depths
    // one per position, likelihoods n + 1 per position (genotypes over REF
    // and NON_REF).  Returns to when positions were added, else the block's
    // start.
    int addRefConfidence(int from, int to, const char* bases, const int* depths, const double* likelihoods, int n);
    // The site quality: runs the allele-count model, sets *qual, gives
    // uncalled alternates length 0.  > 0: write with that many called
    // alternates; 0: do not write; -1: write as a reference call.
    int calcQual(const Allele& ref, std::vector<Allele>& alts, std::vector<GenotypeLikelihoods>& likelihoods,
                 double* qual, int emitMode, double callConf, double emitConf, bool multinomial, bool snp);
    // The log10 coalescent prior over the allele count of N chromosomes.
    // Throws RuntimeError when the heterozygosity is too high for N.
    const std::vector<double>& coalescentPriors(int N, bool snp);

    // dbSNP ID and DB flag of record from dbsnpEvents (events behind the
    // site are cleared from their slots).
    void tagDbsnp(VCFRecord& rec);

    const VCFHeader* header;
    const std::vector<std::unique_ptr<Annotator>>* annotators;
    const std::vector<std::string>* sampleNames;
    const std::vector<int>* sampleIds;
    const std::vector<int>* sampleIndex;
    std::string outputPath;
    double callConf, emitConf;
    int emitMode, genotypeModel, varType;
    const std::vector<int>* gqBands;
    AlleleCountPriors priors;
    AlleleCountResult alleleCountResult;
    VCFRecord record;
    std::unique_ptr<VCFCache> dbsnp;
    std::unique_ptr<VCFCache> given;
    std::vector<VCFCache::Event*> dbsnpEvents;
    int refStart = 0, refEnd = 0;
    std::vector<char> refBases;

protected:
    Engine(const AlgoContext& ctx, VariantCallAlgo* algo);

    // After annotation: dbSNP, blocks, the record line, the after-record
    // state of the block, and a cleared record.
    void finishSite();
};

// True when an event's REF/ALT pair and a site's REF/ALT pair describe the
// same change (the same bases appended to both sides of one of them).
bool dbsnpAlleleMatches(const Allele& eventRef, const Allele& eventAlt, const Allele& siteRef, const Allele& siteAlt);
