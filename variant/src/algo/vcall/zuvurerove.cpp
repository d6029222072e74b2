// The Zuvurerove algo: options, checks, derived settings, the haplotype
// BAM, the dbgloc diagnostics, the merge of partial outputs and the
// per-piece output.
#include "algo/vcall/zuvurerove.h"

#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/haplotype.h"
#include "algo/gvcf_sample_advice.h"
#include "algo/option_set.h"
#include "algo/vcall/hap_bam_writer.h"
#include "algo/vcall/pair_hmm.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/text_util.h"
#include "readdata/fa_handle.h"
#include "readdata/output_read_header.h"
#include "readdata/read_cache.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_header.h"

namespace {

const OptionSpec kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"gq_bands", 1, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
    {"indel_heterozygosity", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"kmer_missing_rate", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"max_alt_alleles", 1, 0, nullptr},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"min_map_qual", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"refconf_margin", 1, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"assemble_mode", 1, 0, nullptr},
    {"assemble_qlen", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr},
    {"resample_read_len", 1, 0, nullptr},
    {"fg_min_base_qual", 1, 0, nullptr},
    {"fg_min_depth", 1, 0, nullptr},
    {"fg_min_indel_support", 1, 0, nullptr},
    {"fg_min_indel_ratio", 1, 0, nullptr},
    {"fg_min_snp_support", 1, 0, nullptr},
    {"fg_min_snp_ratio", 1, 0, nullptr},
    {"fg_min_scaffold_support", 1, 0, nullptr},
    {"fg_max_haplotype", 1, 0, nullptr},
    {"fg_extend_softclip", 1, 0, nullptr},
    {"fg_extend_softclip_thresh", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"max_region_size", 1, 0, nullptr},
    {"region_extension", 1, 0, nullptr},
    {"expect_dcov_MK", 1, 0, nullptr},
    {"output_assemble_metric", 0, 0, nullptr},
    {"clean_nocall_base", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"coalign_hap", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// DNAfocus: the rows above plus var_type, filter_chimeric_reads,
// trim_adaptor, trim_str_errors and min_base_qual_asm.
const OptionSpec kFocusOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"var_type", 1, 0, "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {"filter_chimeric_reads", 1, 0, "Filter out chimeric reads during genotyping"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"gq_bands", 1, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
    {"indel_heterozygosity", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"kmer_missing_rate", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"max_alt_alleles", 1, 0, nullptr},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"min_map_qual", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"refconf_margin", 1, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {"trim_adaptor", 0, 0, "Trim off adaptor bases"},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"trim_str_errors", 1, 0, nullptr},
    {"assemble_mode", 1, 0, nullptr},
    {"assemble_qlen", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr},
    {"resample_read_len", 1, 0, nullptr},
    {"fg_min_base_qual", 1, 0, nullptr},
    {"fg_min_depth", 1, 0, nullptr},
    {"fg_min_indel_support", 1, 0, nullptr},
    {"fg_min_indel_ratio", 1, 0, nullptr},
    {"fg_min_snp_support", 1, 0, nullptr},
    {"fg_min_snp_ratio", 1, 0, nullptr},
    {"fg_min_scaffold_support", 1, 0, nullptr},
    {"fg_max_haplotype", 1, 0, nullptr},
    {"fg_extend_softclip", 1, 0, nullptr},
    {"fg_extend_softclip_thresh", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"max_region_size", 1, 0, nullptr},
    {"region_extension", 1, 0, nullptr},
    {"expect_dcov_MK", 1, 0, nullptr},
    {"output_assemble_metric", 0, 0, nullptr},
    {"clean_nocall_base", 1, 0, nullptr},
    {"min_base_qual_asm", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"coalign_hap", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<Zuvurerove> zuvureroveBuilder("Zuvurerove", "Zuvurerove");
TemplateAlgoBuilder<DNAfocus> dnafocusBuilder("DNAfocus", "DNAfocus");

// A decimal option value as the caller's settings store it: strtol base
// 10, trailing text ignored, kept as a 32-bit value.
int32_t decimal(const char* text) { return (int32_t)strtol(text, nullptr, 10); }

} // namespace

std::vector<Interval> Zuvurerove::debugLocations;
std::vector<std::string> Zuvurerove::debugNames;
int Zuvurerove::debugLevel = 0;
std::mutex Zuvurerove::debugMutex;
std::mutex Zuvurerove::metricsMutex;
Logger Zuvurerove::logger("Zuvurerove");

void AssemblyMetrics::add(const AssemblyMetrics& o) {
    auto sum = [](std::vector<int64_t>& a, const std::vector<int64_t>& b) {
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
    };
    sum(hist_org_hcnt, o.hist_org_hcnt);
    sum(hist_unmatched_read_ratio, o.hist_unmatched_read_ratio);
    sum(hist_hcnt, o.hist_hcnt);
    sum(hist_poor_read_ratio, o.hist_poor_read_ratio);
}

std::string AssemblyMetrics::format() const {
    std::string s;
    char buf[64];
    auto counts = [&](const std::vector<int64_t>& h) {
        int64_t total = 0;
        for (int64_t v : h) {
            snprintf(buf, sizeof buf, "%ld\t", (long)v);
            s += buf;
            total += v;
        }
        return total;
    };
    s += "hist_org_hcnt : \n";
    snprintf(buf, sizeof buf, "\ntot_cnt=%ld\n", (long)counts(hist_org_hcnt));
    s += buf;
    s += "hist_unmatched_read_ratio : \n";
    snprintf(buf, sizeof buf, "\ntot_cnt=%ld\n", (long)counts(hist_unmatched_read_ratio));
    s += buf;
    s += "hist_hcnt : \n";
    snprintf(buf, sizeof buf, "\ntot_cnt=%ld\n", (long)counts(hist_hcnt));
    s += buf;
    s += "hist_poor_read_ratio : \n";
    snprintf(buf, sizeof buf, "\ntot_cnt=%ld\n", (long)counts(hist_poor_read_ratio));
    s += buf;
    return s;
}

int32_t Zuvurerove::deriveMaxAltAlleles(int ploidy) {
    // C(p + n, p) for n = 2, 3, ... until it exceeds a million; computed
    // incrementally (exact, and without the overflow of a falling product
    // for large ploidies).
    const unsigned __int128 limit = 1000000;
    for (int64_t n = 2;; ++n) {
        const int64_t lo = std::min<int64_t>(n, ploidy), hi = std::max<int64_t>(n, ploidy);
        unsigned __int128 c = 1;
        bool over = false;
        for (int64_t i = 1; i <= lo; ++i) {
            c = c * (unsigned __int128)(hi + i) / (unsigned __int128)i;
            if (c > limit * 1000000) {
                over = true;
                break;
            }
        }
        if (over || c > limit) return (int32_t)(n - 1);
    }
}

bool Zuvurerove::parseKmerSizes(const char* text, std::vector<int32_t>& sizes) {
    const char* p = text;
    if (*p == '+') ++p;
    else sizes.clear();
    while (*p != 0) {
        char* end = nullptr;
        errno = 0;
        const long v = strtol(p, &end, 0);
        if (end == p && *p != ',') return false;
        if (*end != ',' && *end != 0) return false;
        if (errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
        sizes.push_back((int32_t)v);
        if (*end == 0) break;
        p = end + 1;
    }
    return true;
}

bool Zuvurerove::parsePhmmParam(const std::string& text, std::map<std::string, double>& out) {
    size_t at = 0;
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(at, comma - at);
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq + 1 >= item.size()) return false;
        const std::string value = item.substr(eq + 1);
        char* end = nullptr;
        const double v = strtod(value.c_str(), &end);
        if (end == value.c_str() || *end != 0) return false;
        out[item.substr(0, eq)] = v;
        if (comma == text.size()) break;
        at = comma + 1;
    }
    return true;
}

void Zuvurerove::parseDebugLocations(const char* text) {
    if (text == nullptr) return;
    debugLocations.clear();
    debugNames.clear();
    debugLevel = 1;
    std::string s = text;
    const size_t hash = s.find('#');
    if (hash != std::string::npos) {
        debugLevel = (int)strtol(s.c_str() + hash + 1, nullptr, 10);
        s.resize(hash);
    }
    // Names live in debugNames (reserved first: intervals point into it).
    const std::vector<std::string> items = splitString(s, ',');
    debugNames.reserve(items.size());
    for (const std::string& item : items) {
        if (item.empty()) continue;
        debugNames.push_back(item);
        Interval iv{};
        if (Interval::parse(iv, debugNames.back().data())) debugLocations.push_back(iv);
        else debugNames.pop_back();
    }
}

int Zuvurerove::regionDebugLevel(const char* contig, Locus start, Locus end) {
    for (const Interval& d : debugLocations) {
        if (strcmp(d.contig, "*") == 0) return debugLevel;
        if (contig != nullptr && strcmp(d.contig, contig) == 0 && d.start < end && start < d.end) return debugLevel;
    }
    return 0;
}

void Zuvurerove::selectSamples(const std::vector<std::string>& names) {
    std::vector<const char*> inputNames;
    if (ctx->readCache != nullptr && ctx->readCache->header != nullptr) inputNames = ctx->readCache->header->samples;
    samples.clear();
    sampleIds.clear();
    sampleIndex.assign(inputNames.size(), -1);
    bool mistake = false;
    for (const std::string& s : names) {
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

Zuvurerove::Zuvurerove(const AlgoContext& c, int argc, char** argv) : Zuvurerove(c, argc, argv, false) {}

Zuvurerove::Zuvurerove(const AlgoContext& c, int argc, char** argv, bool focus) : VariantCallAlgo(c, argc, argv) {
    const OptionSpec* kOptions = focus ? kFocusOptions : ::kOptions;
    param.focus = focus;
    int32_t filterChimeric = -1;
    if (focus) {
        param.genotype_read_mask = 0;
        param.trim_flags = 0;
        param.assemble_mode = 8;
        param.min_base_qual_asm = 6;
    }
    programCommandLine = c.commandLine + " --algo";
    for (int i = 0; i < argc; ++i) programCommandLine += std::string(" ") + argv[i];
    if (!helpMode()) {
        setCommandLine(argc, argv);
        loadModel(argc, argv, kOptions);
    }
    OptionSet set(kOptions);
    if (helpMode()) {
        fprintf(stderr,
                "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                name.c_str(), name.c_str());
        set.print(stderr, "Options for %s:\n", name.c_str());
        // The usage lists the common options; the manual has them all.
        std::fprintf(stderr, "\nAll options: README.md, section \"%s\".\n", name.c_str());
        return;
    }
    std::vector<std::string> annotations, sampleList;
    std::string givenPath;
    bool merge = false, haveGiven = false;
    for (;;) {
        int idx = -1;
        const int opt = set.parse(argc, argv, &idx);
        if (opt == -1) break;
        const OptionSpec* row = set.rowOf(opt, idx);
        if (opt == '?' || row == nullptr) throw InvalidArgument(name + ": unknown option");
        const std::string o = row->name;
        const char* arg = optarg != nullptr ? optarg : "";
        auto byte = [&](const char* what) {
            const long v = strtol(arg, nullptr, 10);
            if ((unsigned long)v > 255) throw InvalidArgument(name + ": invalid " + what + " " + arg);
            return (int32_t)v;
        };
        auto atLeastOne = [&](const char* what) {
            const long v = strtol(arg, nullptr, 10);
            if (v < 1 || v > INT32_MAX) throw InvalidArgument(name + ": invalid " + what + " " + arg);
            return (int32_t)v;
        };
        if (o == "annotation") {
            for (const std::string& w : splitString(arg, ',')) annotations.push_back(w);
        } else if (o == "dbsnp") {
            dbsnpPath = arg;
        } else if (o == "call_conf") {
            callConf = strtod(arg, nullptr);
        } else if (o == "emit_conf") {
            emitConf = strtod(arg, nullptr);
        } else if (o == "emit_mode") {
            if (strcasecmp(arg, "variant") == 0) emitMode = EMIT_VARIANT;
            else if (strcasecmp(arg, "confident") == 0) emitMode = EMIT_CONFIDENT;
            else if (strcasecmp(arg, "all") == 0) emitMode = EMIT_ALL;
            else if (strcasecmp(arg, "gvcf") == 0) emitMode = EMIT_GVCF;
            else throw InvalidArgument(name + ": unknown emit mode " + arg);
        } else if (o == "genotype_model") {
            if (strcasecmp(arg, "coalescent") == 0) genotypeModel = GENOTYPE_COALESCENT;
            else if (strcasecmp(arg, "multinomial") == 0) genotypeModel = GENOTYPE_MULTINOMIAL;
            else throw InvalidArgument(name + ": unknown genotype model " + arg);
        } else if (o == "given") {
            givenPath = arg;
            haveGiven = true;
        } else if (o == "gq_bands") {
            if (!parseGQBands(gqBands, arg)) throw InvalidArgument(name + ": invalid GQ bands " + arg);
        } else if (o == "indel_heterozygosity") {
            priors.indelHeterozygosity = strtod(arg, nullptr);
        } else if (o == "snp_heterozygosity") {
            priors.snpHeterozygosity = strtod(arg, nullptr);
        } else if (o == "kmer_sizes") {
            // Sizes of 0 or below (an empty item gives 0) and an empty list
            // would leave the assembler without a usable k-mer size.
            const char* shown = arg[0] == '+' ? arg + 1 : arg;
            if (!parseKmerSizes(arg, param.kmer_sizes)) throw InvalidArgument(name + ": kmer size list " + shown);
            for (int32_t k : param.kmer_sizes)
                if (k < 1) throw InvalidArgument(name + ": kmer size list " + shown);
            if (param.kmer_sizes.empty()) throw InvalidArgument(name + ": kmer size list " + shown);
        } else if (o == "kmer_missing_rate") {
            param.kmer_missing_rate = strtod(arg, nullptr);
        } else if (o == "merge") {
            merge = true;
        } else if (o == "max_alt_alleles") {
            const int32_t v = decimal(arg);
            if (v < 0) throw InvalidArgument(name + ": invalid max_alt_alleles " + arg);
            param.max_alt_alleles = v;
        } else if (o == "min_base_qual") {
            param.min_base_qual = byte("min_base_qual");
            if (!focus) param.min_base_qual_asm = param.min_base_qual;
        } else if (o == "min_base_qual_asm") {
            param.min_base_qual_asm = byte("min_base_qual_asm");
        } else if (o == "var_type") {
            varType = 0;
            if (strcasecmp(arg, "all") == 0) {
                varType = 11;
            } else {
                for (const std::string& w : splitString(arg, ',')) {
                    if (strcasecmp(w.c_str(), "snp") == 0) varType |= 1;
                    else if (strcasecmp(w.c_str(), "indel") == 0) varType |= 2;
                    else if (strcasecmp(w.c_str(), "bnd") == 0) varType |= 8;
                    else throw InvalidArgument(name + ": unknown variant type " + w);
                }
            }
        } else if (o == "filter_chimeric_reads") {
            filterChimeric = decimal(arg);
        } else if (o == "trim_adaptor") {
            param.trim_flags |= 2;
        } else if (o == "trim_str_errors") {
            param.trim_str_errors = decimal(arg);
        } else if (o == "min_map_qual") {
            param.min_map_qual = byte("min_map_qual");
        } else if (o == "pcr_indel_model") {
            if (strcasecmp(arg, "NONE") == 0) param.pcr_indel_model = 0;
            else if (strcasecmp(arg, "HOSTILE") == 0) param.pcr_indel_model = 1;
            else if (strcasecmp(arg, "AGGRESSIVE") == 0) param.pcr_indel_model = 2;
            else if (strcasecmp(arg, "CONSERVATIVE") == 0) param.pcr_indel_model = 3;
            else throw InvalidArgument(name + ": invalid PCR indel model " + arg);
        } else if (o == "phasing") {
            param.phasing = decimal(arg);
        } else if (o == "phmm_chunk_size") {
            param.phmm_chunk_size = atLeastOne("phmm_chunk_size");
        } else if (o == "phmm_param") {
            if (!param.phmm_param.empty()) param.phmm_param += ",";
            param.phmm_param += arg;
        } else if (o == "ploidy") {
            const int32_t v = decimal(arg);
            // The activity and reference-confidence rows hold ploidy + 1
            // values per position and sample: a ploidy beyond a few dozen
            // serves no sample and only exhausts memory.
            if (v < 1 || v > 64) throw InvalidArgument(name + ": invalid ploidy " + arg);
            param.ploidy = v;
        } else if (o == "prune_factor") {
            param.prune_factor = decimal(arg);
        } else if (o == "refconf_margin") {
            param.refconf_margin = decimal(arg);
        } else if (o == "sample") {
            for (const std::string& w : splitString(arg, ','))
                if (!w.empty()) sampleList.push_back(w);
        } else if (o == "trim_soft_clip") {
            param.trim_flags |= 1;
        } else if (o == "assemble_mode") {
            param.assemble_mode = decimal(arg);
        } else if (o == "assemble_qlen") {
            param.assemble_qlen = decimal(arg);
        } else if (o == "resample_depth") {
            param.resample_depth = decimal(arg);
        } else if (o == "resample_read_len") {
            param.resample_read_len = atLeastOne("resample_read_len");
        } else if (o == "fg_min_base_qual") {
            param.fg.fg_min_base_qual = byte("fg_min_base_qual");
        } else if (o == "fg_min_depth") {
            param.fg.fg_min_depth = decimal(arg);
        } else if (o == "fg_min_indel_support") {
            param.fg.fg_min_indel_support = decimal(arg);
        } else if (o == "fg_min_indel_ratio") {
            param.fg.fg_min_indel_ratio = strtod(arg, nullptr);
        } else if (o == "fg_min_snp_support") {
            param.fg.fg_min_snp_support = decimal(arg);
        } else if (o == "fg_min_snp_ratio") {
            param.fg.fg_min_snp_ratio = strtod(arg, nullptr);
        } else if (o == "fg_min_scaffold_support") {
            param.fg.fg_min_scaffold_support = decimal(arg);
        } else if (o == "fg_max_haplotype") {
            param.fg.fg_max_haplotype = decimal(arg);
        } else if (o == "fg_extend_softclip") {
            param.fg.fg_extend_softclip = decimal(arg) == 1;
        } else if (o == "fg_extend_softclip_thresh") {
            param.fg.fg_extend_softclip_thresh = decimal(arg);
        } else if (o == "bam_output") {
            bam_output = arg;
        } else if (o == "max_region_size") {
            param.max_region_size = atLeastOne("max_region_size");
        } else if (o == "region_extension") {
            param.region_extension = decimal(arg);
        } else if (o == "expect_dcov_MK") {
            param.expect_dcov_MK = decimal(arg);
        } else if (o == "output_assemble_metric") {
            param.output_assemble_metric = true;
        } else if (o == "clean_nocall_base") {
            param.clean_nocall_base = decimal(arg) != 0;
        } else if (o == "read_flag_mask") {
            param.read_flag_mask =
                (uint32_t)parseReadFlagMask((int)param.read_flag_mask, arg, (int)param.read_flag_mask_fixed);
        } else if (o == "coalign_hap") {
            param.coalign_hap = decimal(arg) != 0;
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
    if (haveGiven) {
        if (emitMode == EMIT_GVCF) throw InvalidArgument(name + ": cannot specify a given vcf in gvcf emit mode");
        given = new VCFCache(givenPath, GenomeIndex::Param());
        std::vector<Contig> contigs;
        std::map<std::string, int> positions;
        c.reference->getContigs(contigs, positions);
        if (!given->checkContigs(contigs, positions, true))
            throw InvalidArgument(name + ": contigs in vcf " + givenPath + " are not compatible with the reference");
    }
    if (!sampleList.empty()) selectSamples(sampleList);
    // Reads are called per sample of their read group: without one, a run
    // would write a file without calls and report success.
    if (samples.empty())
        throw InvalidArgument(name + ": the inputs name no sample (their reads need read groups with an SM tag)");
    // Checked again by the base at init; here it is a set-up error like the
    // other option checks.
    if (emitMode == EMIT_GVCF && samples.size() != 1) {
        printGvcfSampleAdvice(name, samples);
        throw InvalidArgument(format_error("%s: Only a single sample is allowed in GVCF emit mode", name.c_str()));
    }
    removeAnnotation("MQ0");
    if (!annotations.empty()) parseAnnotations(annotations);
    if (emitMode == EMIT_GVCF) {
        callConf = emitConf = 0;
        for (const char* a : {"AC", "AF", "AN", "QD"}) removeAnnotation(a);
    }
    // Phasing: Zuvurerove phases gVCF runs only, DNAfocus every run; both
    // only diploid samples.
    if (emitMode == EMIT_GVCF || focus) {
        if (param.phasing == 0) {
            removeFormatAnnotation("PID");
            removeFormatAnnotation("PGT");
        } else if (param.ploidy == 2) {
            addFormatAnnotation("PID");
            addFormatAnnotation("PGT");
        } else if (param.phasing > 0) {
            throw InvalidArgument(name + ": phasing is only support for diploid samples");
        } else {
            param.phasing = 0;
            removeFormatAnnotation("PID");
            removeFormatAnnotation("PGT");
        }
    } else {
        param.phasing = 0;
        removeFormatAnnotation("PID");
        removeFormatAnnotation("PGT");
    }
    hmm = new PairHMM(param.pcr_indel_model);
    if (!param.phmm_param.empty()) {
        std::map<std::string, double> settings;
        if (!parsePhmmParam(param.phmm_param, settings))
            throw InvalidArgument(name + ": invalid phmm_param format " + param.phmm_param);
        // The haplotype model ignores names it does not know: a misspelt
        // setting must not pass unnoticed.
        static const char* const known[] = {"insQualCap", "delQualCap", "constantGCP", "mapQualCap",
                                            "baseQualThresh", "log10MismapRate", "maxErrorRatePerBase",
                                            "maxErrorsForRead", "log10QualPerBase", "pcrErrorRate",
                                            "filterPoorlyModeledRead", "useSymmetricalCap"};
        bool allKnown = true;
        for (const auto& kv : settings) {
            bool k = false;
            for (const char* n : known) k = k || kv.first == n;
            allKnown = allKnown && k;
        }
        if (!allKnown || !hmm->setParam(settings))
            throw InvalidArgument(name + ": invalid phmm_param settings " + param.phmm_param);
    }
    if (param.max_alt_alleles == 0) param.max_alt_alleles = deriveMaxAltAlleles(param.ploidy);
    ploidyTable.build(param.ploidy);
    if (focus) {
        // Chimeric pairs stay in genotyping when breakends are called.
        if (filterChimeric < 0) filterChimeric = (varType & 8) ? 0 : 1;
        if (filterChimeric != 0) param.genotype_read_mask |= 0x10000;
    }
    if (!bam_output.empty()) {
        OutputReadHeader out(c.readCache->header);
        out.addProgram("ravelith-" + name, programCommandLine, "");
        hapBamWriter = new HapBamWriter(out, std::map<std::string, std::string>());
    }
    parseDebugLocations(getenv("dbgloc"));
}

Zuvurerove::~Zuvurerove() {
    delete hapBamWriter;
    delete hmm;
}

void Zuvurerove::init() {
    VariantCallAlgo::init();
    if (helpMode() || ctx->mode == MODE_NON_TRAVERSAL) return;
    if (hapBamWriter != nullptr) hapBamWriter->open(bam_output.c_str());
}

Algo::Engine* Zuvurerove::createEngine(const AlgoContext& c, int) { return new Engine(c, this); }

Zuvurerove::Result::~Result() { delete vcfResult; }

void Zuvurerove::output(const Piece& piece, Algo::Result* result) {
    if (result == nullptr) return;
    Result* r = static_cast<Result*>(result);
    VariantCallAlgo::Result* v = r->vcfResult;
    r->vcfResult = nullptr;
    try {
        VariantCallAlgo::output(piece, v);
        if (hapBamWriter != nullptr && !r->bamPartPath.empty()) hapBamWriter->merge(r->bamPartPath.c_str());
    } catch (...) {
        delete r;
        throw;
    }
    if (param.output_assemble_metric) metrics.add(r->metrics);
    delete r;
}

void Zuvurerove::finish() {
    VariantCallAlgo::finish();
    if (hapBamWriter != nullptr) hapBamWriter->close();
    if (param.output_assemble_metric) {
        const std::string s = metrics.format();
        fwrite(s.data(), 1, s.size(), stdout);
        fflush(stdout);
    }
}
