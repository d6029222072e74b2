// The Radizoriv algo: options, checks, sample selection, the given-alleles
// reader and the merge of partial outputs.
#include "algo/vcall/radizoriv.h"

#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/option_set.h"
#include "base/error.h"
#include "base/text_util.h"
#include "readdata/fa_handle.h"
#include "readdata/read_cache.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_header.h"

namespace {

const OptionSpec kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"var_type", 1, 0, "Variant type to call: snp, indel or both (default: snp)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 17)"},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"merge", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<Radizoriv> radizorivBuilder("Radizoriv", "Radizoriv");

} // namespace

Radizoriv::Radizoriv(const AlgoContext& c, int argc, char** argv) : VariantCallAlgo(c, argc, argv) {
    if (helpMode()) {
        fprintf(stderr,
                "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                name.c_str(), name.c_str());
        OptionSet set(kOptions);
        set.print(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    setCommandLine(argc, argv);
    OptionSet set(kOptions);
    std::vector<std::string> annotations, sampleList;
    std::string givenPath;
    bool merge = false;
    for (;;) {
        int idx = -1;
        const int opt = set.parse(argc, argv, &idx);
        if (opt == -1) break;
        const OptionSpec* row = set.rowOf(opt, idx);
        if (opt == '?' || row == nullptr) throw InvalidArgument(name + ": unknown option");
        const std::string o = row->name;
        const char* arg = optarg != nullptr ? optarg : "";
        if (o == "annotation") {
            for (const std::string& w : splitString(arg, ',')) annotations.push_back(w);
        } else if (o == "dbsnp") {
            dbsnpPath = arg;
        } else if (o == "var_type") {
            if (strcasecmp(arg, "SNP") == 0) param.varType = 1;
            else if (strcasecmp(arg, "INDEL") == 0) param.varType = 2;
            else if (strcasecmp(arg, "BOTH") == 0 || strcasecmp(arg, "ALL") == 0) param.varType = 3;
            else throw InvalidArgument(name + ": unknown variant type " + arg);
        } else if (o == "call_conf") {
            callConf = strtod(arg, nullptr);
        } else if (o == "emit_conf") {
            emitConf = strtod(arg, nullptr);
        } else if (o == "emit_mode") {
            if (strcasecmp(arg, "variant") == 0) emitMode = EMIT_VARIANT;
            else if (strcasecmp(arg, "confident") == 0) emitMode = EMIT_CONFIDENT;
            else if (strcasecmp(arg, "all") == 0) emitMode = EMIT_ALL;
            else throw InvalidArgument(name + ": unknown emit mode " + arg);
        } else if (o == "genotype_model") {
            if (strcasecmp(arg, "coalescent") == 0) genotypeModel = GENOTYPE_COALESCENT;
            else if (strcasecmp(arg, "multinomial") == 0) genotypeModel = GENOTYPE_MULTINOMIAL;
            else throw InvalidArgument(name + ": unknown genotype model " + arg);
        } else if (o == "min_base_qual") {
            errno = 0;
            char* end = nullptr;
            const long v = strtol(arg, &end, 10);
            if (end == arg || *end != 0 || errno != 0 || (unsigned long)v > 255)
                throw InvalidArgument(name + ": invalid min_base_qual " + arg);
            param.minBaseQual = (int)v;
        } else if (o == "ploidy") {
            errno = 0;
            char* end = nullptr;
            const long v = strtol(arg, &end, 10);
            // A ploidy above 16 would make rows of more than a thousand
            // genotypes per position: refused with the same message.
            if (end == arg || *end != 0 || errno != 0 || v < 1 || v > 16)
                throw InvalidArgument(name + ": invalid ploidy " + arg);
            param.ploidy = (int)v;
        } else if (o == "given") {
            givenPath = arg;
        } else if (o == "merge") {
            merge = true;
        } else if (o == "read_flag_mask") {
            param.readFlagMask = parseReadFlagMask(param.readFlagMask, arg, param.readFlagFixed);
        } else if (o == "sample") {
            for (const std::string& w : splitString(arg, ','))
                if (!w.empty()) sampleList.push_back(w);
        }
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (argc - optind > 1 && !merge) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (merge) {
        if (c.mode != MODE_NON_TRAVERSAL)
            throw InvalidArgument(name + ": --merge must not have input reference or bam files");
        if (argc - optind < 2) throw InvalidArgument(name + ": no partial files for merge");
        std::vector<std::string> parts(argv + optind + 1, argv + argc);
        mergeHook = [this, parts]() {
            std::vector<char*> v;
            for (const std::string& s : parts) v.push_back(const_cast<char*>(s.c_str()));
            mergePartialFiles((int)v.size(), v.data());
        };
        return;
    }
    if (c.reference == nullptr && c.readCache == nullptr)
        throw InvalidArgument(format_error("%s: Missing reference and bam input", name.c_str()));
    if (c.reference == nullptr) throw InvalidArgument(format_error("%s: Missing reference", name.c_str()));
    if (c.readCache == nullptr) throw InvalidArgument(format_error("%s: Missing bam input", name.c_str()));
    if (param.varType < 1 || param.varType > 3) throw InvalidArgument(name + ": invalid variant type");
    varType = param.varType;
    // Reads are called per sample of their read group: without one, a run
    // would write a VCF without calls and report success.
    if (samples.empty())
        throw InvalidArgument(name + ": the inputs name no sample (their reads need read groups with an SM tag)");
    if (!givenPath.empty()) {
        given = new VCFCache(givenPath, GenomeIndex::Param());
        std::vector<Contig> contigs;
        std::map<std::string, int> positions;
        c.reference->getContigs(contigs, positions);
        if (!given->checkContigs(contigs, positions, false))
            throw InvalidArgument(name + ": contigs in vcf " + givenPath + " are not compatible with the reference");
    }
    if (!sampleList.empty()) {
        std::vector<const char*> inputNames;
        if (c.readCache->header != nullptr) inputNames = c.readCache->header->samples;
        samples.clear();
        sampleIds.clear();
        sampleIndex.assign(inputNames.size(), -1);
        bool mistake = false;
        for (const std::string& s : sampleList) {
            int id = -1;
            for (size_t k = 0; k < inputNames.size(); ++k)
                if (s == inputNames[k]) id = (int)k;
            bool already = false;
            for (const std::string& t : samples) already = already || t == s;
            if (already) {
                fprintf(stderr, "%s: sample name %s is already specified\n", name.c_str(), s.c_str());
                mistake = true;
            } else if (id < 0) {
                fprintf(stderr, "%s: sample name %s is not in input\n", name.c_str(), s.c_str());
                mistake = true;
            } else {
                sampleIndex[(size_t)id] = (int)samples.size();
                samples.push_back(s);
                sampleIds.push_back(id);
            }
        }
        if (mistake) throw InvalidArgument(name + ": invalid sample list");
    }
    if (!annotations.empty()) parseAnnotations(annotations);
    indelModel = new IndelModel(45, 10);
    table.init(param.ploidy, param.minBaseQual);
    param.indelModel = indelModel;
    param.table = &table;
}

Radizoriv::~Radizoriv() { delete indelModel; }

Algo::Engine* Radizoriv::createEngine(const AlgoContext& c, int) { return new Engine(c, this); }
