// The ZIVAvever algo: options, the input list, the partial-file merge, and
// the opening of the inputs with the merge of their headers.
#include "algo/vcall/zivavever.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>

#include "algo/frame/option_set.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/named_warning.h"
#include "base/text_util.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/io/io_handle.h"

namespace {

TemplateAlgoBuilder<ZIVAvever> zivaveverBuilder("ZIVAvever", "Zuvurerove");

// More inputs than this: indexes keep a contig's data only while it is in
// use, and the opening reports its progress.
constexpr size_t kManyInputs = 100;

} // namespace

// Gives the index of key among rec's FORMAT fields; a negative result means absent, as
// openGVCFInputRange uses it.
int formatKeyPosition(const VCFCache::Event* rec, const char* key);

const AlgoSpec& ZIVAvever::spec()
{
    using Z = ZIVAvever;
    // The table ends with a null row. annotation and vcf append on each use, so both may be
    // repeated.
    static const OptionSpec rows[] = {
        optCustom("annotation", 1, "Annotations to include, or exclude using '!' prefix",
                  [](void* o, const char* v) {
                      for (const std::string& w : splitString(v, ',')) algoOwner<Z>(o).annotationWords.push_back(w);
                  }),
        optPath("dbsnp", "dbSNP file", ALGO_FIELD(Z, dbsnpPath)).letter('d'),
        optCustom("vcf", 1, "Input gVCF file",
                  [](void* o, const char* v) { algoOwner<Z>(o).gvcfInputs.emplace_back(v); })
            .letter('v')
            .reads(),
        optReal("call_conf", "Call confidence level (default: 30)", ALGO_FIELD(Z, callConf), 0, 1e6)
            .errorLead(kNameLead),
        optReal("emit_conf", "Emit confidence level (default: 30)", ALGO_FIELD(Z, emitConf), 0, 1e6)
            .errorLead(kNameLead),
        optWords("emit_mode", "Emit mode: variant, confident or all (default: variant)", ALGO_FIELD(Z, emitMode),
                 "variant|confident|all")
            .anyCase()
            .errorLead("unknown emit mode"),
        optWords("genotype_model", "Genotype model: coalescent or multinomial (default: coalescent)",
                 ALGO_FIELD(Z, genotypeModel), "coalescent|multinomial")
            .anyCase()
            .errorLead("unknown genotype model"),
        optReal("indel_heterozygosity", nullptr, ALGO_FIELD(Z, priors.indelHeterozygosity), 0, 1).errorLead(kNameLead),
        optInt("max_alt_alleles", "Maximum number of alternate alleles (default: 100)",
               ALGO_FIELD(Z, param.max_alt_alleles), 0, INT32_MAX)
            .errorLead(kNameLead),
        optCustom("merge", 0, nullptr),
        optReal("snp_heterozygosity", nullptr, ALGO_FIELD(Z, priors.snpHeterozygosity), 0, 1).errorLead(kNameLead),
        optCustom("split_by_sample", 1, nullptr, [](void* o, const char* v) { algoOwner<Z>(o).loadSplitConfig(v); }),
        optFlag("uniquify_samples", nullptr, ALGO_FIELD(Z, uniquifySamples)),
        {nullptr, 0, 0, nullptr},
    };
    // restAfterOutput puts the paths after the output into cl.rest, which the constructor appends
    // after the -v inputs.
    static const AlgoSpec s{.usage = "Or,\n"
                                     "  driver -r reference.fasta [driver_options] \\\n"
                                     "         --algo %s [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n",
                            .options = rows,
                            .merge = true,
                            .restAfterOutput = true,
                            .needs = INPUT_REFERENCE,
                            .synopsis = "-v input.g.vcf[.gz] [algo_options] output.vcf[.gz]",
                            .readme = "ZIVAvever"};
    return s;
}

// In merge mode it returns right after parsing, so no inputs are collected or checked. Otherwise
// positional inputs follow the -v ones, and a final "-" reads more paths from standard input.
// Repeated paths only draw a warning and stay in gvcfInputs.
ZIVAvever::ZIVAvever(const AlgoContext& c, int argc, char** argv) : VariantCallAlgo(c, argc, argv)
{
    setCommandLine(argc, argv);
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    outputPath = cl.output;
    if (cl.merge) return;
    for (const std::string& in : cl.rest) gvcfInputs.push_back(in);
    if (!gvcfInputs.empty() && gvcfInputs.back() == "-") {
        // A list of paths on standard input: whole lines, empty ones skipped.
        gvcfInputs.pop_back();
        std::string line;
        while (std::getline(std::cin, line)) {
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
            if (!line.empty()) gvcfInputs.push_back(line);
        }
    }
    if (gvcfInputs.empty()) throw InvalidArgument(named_error(name, "missing input vcf files"));
    std::map<std::string, int> seen;
    for (const std::string& p : gvcfInputs) ++seen[p];
    for (const auto& kv : seen)
        if (kv.second > 1) print_tagged_warning(name, "input file %s specified more than once", kv.first.c_str());
    // The inputs after the output and those read from standard input: the
    // driver refuses an output over any of them.
    for (const std::string& p : gvcfInputs)
        if (std::find(inputFiles.begin(), inputFiles.end(), p) == inputFiles.end()) inputFiles.push_back(p);
}

ZIVAvever::~ZIVAvever() = default;

void ZIVAvever::init()
{
    // Help and non-traversal runs skip opening the inputs.
    if (ctx->mode != MODE_NON_TRAVERSAL && ctx->mode != MODE_HELP) mergeVCFHeaders();
    VariantCallAlgo::init();
}

void ZIVAvever::finish()
{
    const uint64_t n = malformed.load();
    if (n > 0)
        print_tagged_warning(name, "%lu input samples with malformed PL, AD or SAC were treated as having no data",
                             (unsigned long)n);
    VariantCallAlgo::finish();
}

void ZIVAvever::reportMalformed(const std::string& text)
{
    // fetch_add returns the count before this call, so engine threads may report at once. The
    // first 10 are printed, the 11th prints the notice, and the rest are only counted.
    const uint64_t k = malformed.fetch_add(1);
    if (k < 10)
        print_tagged_warning(name, "%s: treated as having no data", text.c_str());
    else if (k == 10)
        print_tagged_warning(name, "further malformed samples are only counted");
}

void ZIVAvever::reportUnknownSymbolic(const std::string& text)
{
    const uint64_t k = unknownSymbolic.fetch_add(1);
    if (k < 10)
        print_tagged_warning(name, "%s: a symbolic ALT allele this system does not know takes no part in the call",
                             text.c_str());
    else if (k == 10)
        print_tagged_warning(name, "further records with unknown symbolic ALT alleles are not reported");
}

std::unique_ptr<Algo::Engine> ZIVAvever::createEngine(const AlgoContext& c, int)
{
    return std::make_unique<Engine>(c, this);
}

void ZIVAvever::addStats(Stats& stats)
{
    std::vector<std::string>& in = stats["input file size"];
    // One size per entry of gvcfInputs, in order and with repeats.
    for (const std::string& p : gvcfInputs) in.push_back(std::to_string((long)IOHandle::fileSize(p.c_str())));
    VariantCallAlgo::addStats(stats);
}

// Opens inputs [first, min(last, size)) and merges each header into taskHeader, filling
// inputSampleIndex[i]. It takes each sample's ploidy from the GT of the file's first record. Each
// call writes only its own slots of inputReaders and inputSampleIndex, so disjoint ranges can run
// in parallel. A file without samples, with contigs that clash with the reference, or lacking a
// GVCFBlock meta line, the NON_REF ALT or the END INFO line is an error.
void ZIVAvever::openGVCFInputRange(size_t first, size_t last, VCFHeader& taskHeader, std::vector<int>& taskPloidies,
                                   const std::vector<Contig>& contigs, const std::map<std::string, int>& contigMap)
{
    GenomeIndex::Param ip;
    ip.lazy = gvcfInputs.size() > kManyInputs;
    std::vector<char> buf;
    for (size_t i = first; i < last && i < gvcfInputs.size(); ++i) {
        const std::string& path = gvcfInputs[i];
        inputReaders[i] = std::make_unique<VCFCache>(path, ip);
        // Reference blocks may not run into the records after them.
        inputReaders[i]->setGvcf(true);
        if (inputReaders[i]->headerSamples() <= 0)
            throw InvalidArgument(format_error("Input file %s has no sample columns", path.c_str()));
        VCFHeader h;
        const VCFCache::Event* rec = inputReaders[i]->readFirstRecord(h, buf);
        if (!inputReaders[i]->checkHeaderContigs(h, contigs, contigMap, true))
            throw InvalidArgument(
                format_error("contigs in vcf %s are not compatible with the reference", path.c_str()));
        size_t at = 0;
        bool blocks = false;
        for (const std::string& m : h.meta)
            if (m.compare(0, 9, "GVCFBlock") == 0) blocks = true;
        // at is reset to 0 before each findLine, so both lookups start from the same point.
        at = 0;
        const bool nonRef = h.findLine("ALT", "NON_REF", at) != nullptr;
        at = 0;
        const bool end = h.findLine("INFO", "END", at) != nullptr;
        if (!nonRef || !end || !blocks)
            throw InvalidArgument(format_error("Input file %s is not a gvcf file", path.c_str()));
        if (!taskHeader.merge(h, inputSampleIndex[i]))
            throw InvalidArgument(format_error("Incompatible input file %s", path.c_str()));
        const std::vector<int>& si = inputSampleIndex[i];
        if (si.empty()) continue;
        int m = -1;
        for (int x : si) m = std::max(m, x);
        // taskPloidies grows to the largest merged sample index, and new entries default to 2.
        if (m >= 0 && (int)taskPloidies.size() < m + 1) taskPloidies.resize((size_t)m + 1, 2);
        if (rec == nullptr || rec->ncols < 8) continue;
        const int g = formatKeyPosition(rec, "GT");
        if (g < 0) continue;
        const char* p = rec->samples();
        // The sample columns are tab-separated, and column j belongs to merged sample si[j].
        for (size_t j = 0; j < si.size(); ++j) {
            const char* t = strchr(p, '\t');
            const size_t len = t != nullptr ? (size_t)(t - p) : strlen(p);
            if (si[j] >= 0) {
                // Field g of the column.
                const char* f = p;
                const char* ce = p + len;
                // Skips g colons to reach field g; f becomes null when the column has fewer
                // fields.
                for (int k = 0; k < g && f != nullptr; ++k) {
                    f = static_cast<const char*>(memchr(f, ':', (size_t)(ce - f)));
                    if (f != nullptr) ++f;
                }
                if (f != nullptr) {
                    const char* fe = static_cast<const char*>(memchr(f, ':', (size_t)(ce - f)));
                    if (fe == nullptr) fe = ce;
                    if (fe > f) {
                        // Ploidy is the count of '/' and '|' plus one. Example: "0/1" gives 2,
                        // "0|1|1" gives 3 and "0" gives 1. An empty field keeps the default.
                        int parts = 1;
                        for (const char* q = f; q < fe; ++q)
                            if (*q == '/' || *q == '|') ++parts;
                        taskPloidies[(size_t)si[j]] = parts;
                    }
                }
            }
            if (t == nullptr) break;
            p = t + 1;
        }
    }
}

// Opens all inputs, split into contiguous ranges over the pool or in one range without it. Task
// headers are merged in task order, with each input's sample indexes remapped to the merged ones.
// It then checks sample names, moves them out of the header, removes the gVCF-only header lines
// and sets up annotations.
void ZIVAvever::mergeVCFHeaders()
{
    std::vector<Contig> contigs;
    std::map<std::string, int> contigMap;
    ctx->reference->getContigs(contigs, contigMap);
    const size_t n = gvcfInputs.size();
    const bool many = n > kManyInputs;
    inputSampleIndex.assign(n, std::vector<int>());
    inputReaders.clear();
    inputReaders.resize(n);
    thread_coop* pool = ctx->pool;
    if (pool != nullptr && pool->size() > 0) {
        if (many) fprintf(stderr, "Preparing input files\n");
        const size_t T = (size_t)pool->size();
        // The first nbig tasks take big inputs each and the rest take small. Example: n=10 and T=4
        // give 3,3,2,2. With n=2 and T=4 the split is 1,1,0,0.
        const size_t big = (n + T - 1) / T, small = big - 1;
        const size_t nbig = n - T * small;
        // Each task merges into its own copy of the current header.
        std::vector<VCFHeader> headers(T, header);
        std::vector<std::vector<int>> taskPloidies(T);
        std::vector<std::pair<size_t, size_t>> ranges(T);
        std::vector<std::future<void>> futures;
        size_t s = 0;
        for (size_t t = 0; t < T; ++t) {
            const size_t e = s + (t < nbig ? big : small);
            ranges[t] = {s, e};
            futures.push_back(pool->async([this, t, s, e, &headers, &taskPloidies, &contigs, &contigMap] {
                openGVCFInputRange(s, e, headers[t], taskPloidies[t], contigs, contigMap);
            }));
            s = e;
        }
        for (std::future<void>& f : futures) {
            pool->run(0);
            f.wait();
        }
        // The waits above finish every task before get() rethrows, so no task still uses these
        // locals when an error leaves.
        for (std::future<void>& f : futures) f.get(); // the first failure in task order
        if (many) fprintf(stderr, "Merging input headers\n");
        for (size_t t = 0; t < T; ++t) {
            std::vector<int> map;
            // map takes a task-local sample index to a merged one. The error names the first file
            // of the task's range.
            if (!header.merge(headers[t], map))
                throw InvalidArgument(
                    named_error(name, "Incompatible input file %s", gvcfInputs[ranges[t].first].c_str()));
            if (map.empty()) continue;
            for (size_t i = ranges[t].first; i < ranges[t].second && i < n; ++i)
                for (int& x : inputSampleIndex[i])
                    if (x >= 0) x = map[(size_t)x];
            int m = -1;
            for (int x : map) m = std::max(m, x);
            if (m >= 0) {
                if ((int)ploidies.size() < m + 1) ploidies.resize((size_t)m + 1, 2);
                // Samples beyond the task's ploidy list default to 2; a later task overwrites a
                // merged index already set.
                for (size_t k = 0; k < map.size(); ++k)
                    ploidies[(size_t)map[k]] = k < taskPloidies[t].size() ? taskPloidies[t][k] : 2;
            }
        }
        if (many) fprintf(stderr, "Input files ready\n");
    } else {
        openGVCFInputRange(0, n, header, ploidies, contigs, contigMap);
    }
    ploidies.resize(header.samples.size(), 2);

    std::map<std::string, int> count;
    for (const std::string& s : header.samples) ++count[s];
    // Fewer distinct names than samples means a name repeats.
    if (count.size() < header.samples.size()) {
        if (!uniquifySamples) {
            for (size_t i = 0; i < n; ++i)
                for (int x : inputSampleIndex[i])
                    if (x >= 0 && count[header.samples[(size_t)x]] > 1)
                        print_named_warning(name, "sample name %s in %s is a duplicate",
                                            header.samples[(size_t)x].c_str(), gvcfInputs[i].c_str());
            throw InvalidArgument(named_error(name, "Duplicate sample names"));
        }
        header.makeSampleNamesUnique();
    }
    samples = header.samples;
    header.samples.clear();
    sampleIds.clear();
    for (size_t i = 0; i < samples.size(); ++i) sampleIds.push_back((int)i);
    sampleIndex.assign(samples.size(), -1);

    // i stays put after a removal, so the line that moves into slot i is checked next. A GVCFBlock
    // line with no '=' after the prefix is kept.
    for (size_t i = 0; i < header.meta.size();) {
        const std::string& m = header.meta[i];
        const size_t eq = m.find('=', 9);
        if (m.compare(0, 9, "GVCFBlock") == 0 && eq != std::string::npos)
            header.removeMeta(m.substr(0, eq).c_str());
        else
            ++i;
    }
    header.removeLine("ALT", "NON_REF");
    header.removeLine("FILTER", "LowQual");
    header.removeLine("INFO", "END");
    // Reference-only sites (confident and all modes) carry <NON_REF>.
    if (emitMode != EMIT_VARIANT)
        header.addLine("ALT", "NON_REF", "Description",
                       "\"Represents any possible alternative allele at this location\"", (const char*)nullptr);

    infoAnnotations.clear();
    formatAnnotations.clear();
    // AC, AF and AN come first, then every INFO id and every FORMAT id of the merged header. The
    // annotation words are applied last.
    for (const char* a : {"AC", "AF", "AN"}) addAnnotation(a);
    auto it = header.lines.find("INFO");
    if (it != header.lines.end())
        for (const VCFHeader::Line& l : it->second) addAnnotation(l.id);
    it = header.lines.find("FORMAT");
    if (it != header.lines.end())
        for (const VCFHeader::Line& l : it->second) addFormatAnnotation(l.id);
    if (!annotationWords.empty()) parseAnnotations(annotationWords);
}
