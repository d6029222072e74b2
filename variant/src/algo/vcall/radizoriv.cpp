// The Radizoriv algo: options, checks, sample selection, the given-alleles
// reader and the merge of partial outputs.
#include "algo/vcall/radizoriv.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/frame/option_set.h"
#include "base/error.h"
#include "base/text_util.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read_cache.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_header.h"

namespace {

// Declares the Radizoriv options, turns a command line into settings and builds the state that the
// engines read. spec() returns one static option table. The constructor parses the arguments
// against it and, for a merge run, stops once it has the output path. Otherwise it checks the
// variant type and the samples, opens the given-alleles VCF against the reference contigs, and
// applies the sample and annotation lists. It then builds the indel model and base table whose
// addresses go into param, which each engine made by createEngine copies.
TemplateAlgoBuilder<Radizoriv> radizorivBuilder("Radizoriv", "Radizoriv");

} // namespace

const AlgoSpec& Radizoriv::spec()
{
    using R = Radizoriv;
    // Static, so the table is built once and stays valid for the returned spec; the list ends with
    // an all-null entry.
    static const OptionSpec rows[] = {
        optCustom("annotation", 1, "Annotations to include, or exclude using '!' prefix",
                  [](void* o, const char* v) {
                      // Words from repeated --annotation options accumulate in order, each kept as
                      // written, including any '!' prefix.
                      for (const std::string& w : splitString(v, ',')) algoOwner<R>(o).annotationWords.push_back(w);
                  }),
        optPath("dbsnp", "dbSNP file", ALGO_FIELD(R, dbsnpPath)).letter('d'),
        optWords("var_type", "Variant type to call: snp, indel or both (default: snp)", ALGO_FIELD(R, param.varType),
                 "snp=1|indel=2|both=3|all=3")
            .anyCase()
            .errorLead("unknown variant type"),
        optReal("call_conf", "Call confidence level (default: 30)", ALGO_FIELD(R, callConf), 0, 1e6)
            .errorLead(kNameLead),
        optReal("emit_conf", "Emit confidence level (default: 30)", ALGO_FIELD(R, emitConf), 0, 1e6)
            .errorLead(kNameLead),
        optWords("emit_mode", "Emit mode: variant, confident or all (default: variant)", ALGO_FIELD(R, emitMode),
                 "variant|confident|all")
            .anyCase()
            .errorLead("unknown emit mode"),
        optWords("genotype_model", "Genotype model: coalescent or multinomial (default: coalescent)",
                 ALGO_FIELD(R, genotypeModel), "coalescent|multinomial")
            .anyCase()
            .errorLead("unknown genotype model"),
        optInt("min_base_qual", "Minimum base quality to consider (default: 17)", ALGO_FIELD(R, param.minBaseQual), 0,
               255)
            .errorLead(kNameLead),
        // A ploidy above 16 would make rows of more than a thousand genotypes
        // per position.
        optInt("ploidy", "Sample ploidy (default: 2)", ALGO_FIELD(R, param.ploidy), 1, 16).errorLead(kNameLead),
        optPath("given", "Call only the variants given in a vcf file", ALGO_FIELD(R, givenPath)),
        optCustom("merge", 0, nullptr),
        optCustom("read_flag_mask", 1, nullptr,
                  [](void* o, const char* v) {
                      RadizorivParam& p = algoOwner<R>(o).param;
                      // The new mask is derived from the current one, so it starts from the
                      // default 0x370704 and a repeated option starts from the previous result.
                      p.readFlagMask = parseReadFlagMask(p.readFlagMask, v, p.readFlagFixed);
                  }),
        optList("sample", nullptr, ALGO_FIELD(R, sampleWords)),
        {nullptr, 0, 0, nullptr},
    };
    // One static spec is returned by reference on every call; needs names reads and a reference as
    // inputs.
    static const AlgoSpec s{.options = rows,
                            .merge = true,
                            .needs = INPUT_READS | INPUT_REFERENCE,
                            .synopsis = "[algo_options] output.vcf[.gz]",
                            .readme = "Radizoriv"};
    return s;
}

Radizoriv::Radizoriv(const AlgoContext& c, int argc, char** argv) : VariantCallAlgo(c, argc, argv)
{
    setCommandLine(argc, argv);
    // Parsing fills the fields named by the ALGO_FIELD entries, such as param.varType, callConf
    // and sampleWords, before any check below reads them.
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    outputPath = cl.output;
    // For a merge run the constructor stops here, so the given VCF, indel model and table below
    // are left unset.
    if (cl.merge) return;
    // The var_type words map to 1, 2 or 3 ('both' and 'all' give 3); the engine tests bit 0 for
    // SNPs and bit 1 for indels.
    if (param.varType < 1 || param.varType > 3) throw InvalidArgument(named_error(name, "invalid variant type"));
    varType = param.varType;
    // Reads are called per sample of their read group: without one, a run
    // would write a VCF without calls and report success.
    if (samples.empty())
        throw InvalidArgument(
            named_error(name, "the inputs name no sample (their reads need read groups with an SM tag)"));
    if (!givenPath.empty()) {
        given = std::make_unique<VCFCache>(givenPath, GenomeIndex::Param());
        std::vector<Contig> contigs;
        std::map<std::string, int> positions;
        c.reference->getContigs(contigs, positions);
        // Contigs are checked once at start-up, so a VCF whose contigs do not match the reference
        // fails before any step is run.
        if (!given->checkContigs(contigs, positions, false))
            throw InvalidArgument(
                named_error(name, "contigs in vcf %s are not compatible with the reference", givenPath.c_str()));
    }
    if (!sampleWords.empty()) selectSamples(sampleWords);
    if (!annotationWords.empty()) parseAnnotations(annotationWords);
    // The indel model is owned here and deleted in the destructor; engines see it only through the
    // const pointer in param.
    indelModel = new IndelModel(45, 10);
    // The table depends on ploidy and minimum base quality, so it is built after parsing; the two
    // pointers are stored last, ready for engines to copy param.
    table.init(param.ploidy, param.minBaseQual);
    param.indelModel = indelModel;
    param.table = &table;
}

Radizoriv::~Radizoriv() { delete indelModel; }

std::unique_ptr<Algo::Engine> Radizoriv::createEngine(const AlgoContext& c, int)
{
    // The engine receives the algo pointer and copies param, with its table and indel-model
    // addresses, from it.
    return std::make_unique<Engine>(c, this);
}
