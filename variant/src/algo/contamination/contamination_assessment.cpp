/*
 * Collects read evidence at population SNP sites where the first sample of the genotype VCF is
 * homozygous for the alternative allele, and writes one estimate line per category (the whole
 * input, each sample, or each read group). init opens both VCFs, checks the population VCF's
 * contig lengths against the reference, writes the optional base report's header and sizes the
 * running total. Each engine runs prepare, then exec for each step, then result for one piece;
 * output folds that piece's counters, sites and report part into the total. finish runs last: it
 * either ends with a status code or hands each category's sites to estimate.
 */
#include "algo/contamination/contamination_assessment.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>

#include "algo/frame/option_set.h"
#include "algo/frame/part_merge.h"
#include "algo/frame/part_file.h"
#include "base/env.h"
#include "base/error.h"
#include "base/named_warning.h"
#include "base/nucleotide.h"
#include "base/output_file.h"
#include "base/parse.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_header.h"
#include "readdata/vcf/vcf_cache.h"

using namespace contamination;

namespace {

// Bits of the read flag mask that no option text can clear.
constexpr int kLockedFlagBits = 0x320204;

const char kBases[] = "ACGT";

// Counts of event positions over [ls, le): the number below a locus in
// constant time.
class SparseEvents {
public:
    // After init, counts[i] holds the number of kept positions in [ls, ls + i). For example, with
    // ls = 100, le = 110 and positions {102, 105}, counts[3] and counts[6] are set to 1, and the
    // prefix sum makes counts[3..5] = 1 and counts[6..10] = 2. Positions outside [ls, le) are
    // dropped. event_locus keeps the input order, so callers that index it by these counts must
    // pass ascending, distinct positions.
    void init(uint32_t ls, uint32_t le, const std::vector<uint32_t>& positions)
    {
        l_s = ls;
        l_e = le;
        counts.assign(static_cast<size_t>(le - ls) + 1, 0);
        event_locus.clear();
        for (uint32_t p : positions) {
            if (p < ls || p >= le) continue;
            event_locus.push_back(p);
            counts[p - ls + 1] = 1;
        }
        for (size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
    }
    // The locus is clamped into [l_s, l_e], so any locus can be passed. getEventCntBefore(103)
    // with the example above returns counts[3] = 1, which counts only 102. The difference of two
    // calls gives the number of events in a half-open span.
    uint64_t getEventCntBefore(uint32_t locus) const
    {
        locus = std::clamp(locus, l_s, l_e);
        return counts[locus - l_s];
    }

    std::vector<uint64_t> counts;
    std::vector<uint32_t> event_locus;
    uint32_t l_s = 0;
    uint32_t l_e = 0;
};

} // namespace

static TemplateAlgoBuilder<ContaminationAssessment> contaminationAssessmentBuilder("ContaminationAssessment",
                                                                                   "DEdozirereva");

// Approximate memory held by a result: the object itself, the path's and the category vector's
// capacities, and each category's own memory().
uint64_t ContaminationAssessment::Result::size() const
{
    uint64_t m = sizeof(*this) + path.capacity() + categories.capacity() * sizeof(CategorySites);
    for (const CategorySites& c : categories) m += c.memory();
    return m;
}

// ---------------------------------------------------------------------------
// The algo

const AlgoSpec& ContaminationAssessment::spec()
{
    using C = ContaminationAssessment;
    // The option table ends at the all-null row. beta_thresh and trim_thresh write the same field,
    // and only trim_thresh has help text.
    static const OptionSpec rows[] = {
        optWords("type", "Estimate type SAMPLE,READGROUP or META (default: META)", ALGO_FIELD(C, type),
                 "SAMPLE|READGROUP|META")
            .errorLead("invalid type (must be SAMPLE, READGROUP or META)"),
        optInt("min_base_qual", "Min base qual (default: 20)", ALGO_FIELD(C, minBaseQual), 0, 255),
        optInt("min_map_qual", "Min mapping qual (default: 20)", ALGO_FIELD(C, minMapQual), 0, 255),
        optReal("trim_frac", "Most fraction of sites should be trimmed (default: 0.01)", ALGO_FIELD(C, trimFraction), 0,
                1),
        optReal("beta_thresh", nullptr, ALGO_FIELD(C, trimThreshold), 0, 1),
        optReal("trim_thresh", "Threshold for p(f>=0.5) to trim (default: 0.95)", ALGO_FIELD(C, trimThreshold), 0, 1),
        // Below 0.001 percent the grid (100,000 points a site) would outgrow
        // any use; 0 or less has none.
        optReal("precision", "Estimation precision on percent (default: 0.1)", ALGO_FIELD(C, precision), 0.001, 100),
        optInt("min_basecount", "Minimal base count in a lane/sample (default: 500)", ALGO_FIELD(C, minBaseCount), 0),
        optText("population", "Select the population name (default: CEU)", ALGO_FIELD(C, population)),
        optInt("trim_interval", nullptr, ALGO_FIELD(C, trimInterval), 0),
        optInt("min_depth", nullptr, ALGO_FIELD(C, minDepth), 0),
        optInt("min_genotype_depth", nullptr, ALGO_FIELD(C, minGenotypeDepth), 0),
        optReal("min_genotype_ratio", nullptr, ALGO_FIELD(C, minGenotypeRatio), 0, 1),
        optReal("min_ug_likelihood", nullptr, ALGO_FIELD(C, minUgLikelihood)),
        optPath("pop_vcf", "Population vcf", ALGO_FIELD(C, popVcfPath)),
        optPath("genotype_vcf", "Genotype vcf for input samples", ALGO_FIELD(C, genotypeVcfPath)),
        optPath("base_report", "Base report file name", ALGO_FIELD(C, baseReportPath)).writes(),
        optCustom("read_flag_mask", 1, nullptr,
                  [](void* o, const char* v) {
                      // The new mask is computed from the current mask and the option text;
                      // kLockedFlagBits is passed so the parser keeps those bits set.
                      int32_t& m = algoOwner<C>(o).readFlagMask;
                      m = parseReadFlagMask(m, v, kLockedFlagBits);
                  }),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{.options = rows,
                            .needs = INPUT_READS | INPUT_REFERENCE,
                            .synopsis = "[algo_options] output.txt",
                            .readme = "ContaminationAssessment"};
    return s;
}

ContaminationAssessment::ContaminationAssessment(const AlgoContext& context, int argc, char** argv)
    : Algo(context, argc, argv)
{
    // The single positional argument is the report path. Both VCF paths and a population name are
    // required here, before any file is opened.
    outputPath = parseCommandLine(spec(), argc, argv).output;
    if (outputPath.empty()) throw InvalidArgument(named_error(name, "must provide valid output file name"));
    if (popVcfPath.empty()) throw InvalidArgument(named_error(name, "must provide population vcf name"));
    if (genotypeVcfPath.empty()) throw InvalidArgument(named_error(name, "must provide genotype vcf name"));
    genotypeSample = 0;
    if (population.empty()) throw InvalidArgument(named_error(name, "invalid population value "));
    // The grid size is derived once from precision; the engines and estimate read gridPoints
    // later.
    gridPoints = gridSize(precision);
}

ContaminationAssessment::~ContaminationAssessment()
{
    if (baseReport != nullptr) std::fclose(baseReport);
}

int32_t ContaminationAssessment::categoryCount() const
{
    const ReadHeader* h = ctx->readCache != nullptr ? ctx->readCache->header : nullptr;
    // META always has one category. SAMPLE and READGROUP take their count from the read header, or
    // 0 when there is none.
    if (type == META || h == nullptr) return type == META ? 1 : 0;
    return static_cast<int32_t>(type == SAMPLE ? h->samples.size() : h->readGroups.size());
}

std::string ContaminationAssessment::categoryName(int32_t c) const
{
    if (type == META) return "META";
    const ReadHeader* h = ctx->readCache->header;
    // c must be below categoryCount(), because it indexes the header's lists directly.
    if (type == SAMPLE) return h->samples[static_cast<size_t>(c)];
    const char* id = h->readGroups[static_cast<size_t>(c)].id;
    return id != nullptr ? id : "";
}

int32_t ContaminationAssessment::categoryOf(const Read* r) const
{
    if (type == META) return 0;
    // A read without a read group gets -1, which never equals a category index in evaluate, so its
    // bases are never counted outside META.
    if (r->readGroup == nullptr) return -1;
    return type == SAMPLE ? r->readGroup->sampleIdx : r->readGroup->index;
}

void ContaminationAssessment::init()
{
    checkMode();
    debugLevel = int32_t(envWhole("DBGLEVEL", "dbglevel", 0, INT32_MAX, debugLevel));
    populationCache = std::make_unique<VCFCache>(popVcfPath);
    genotypeCache = std::make_unique<VCFCache>(genotypeVcfPath);
    if (ctx != nullptr && ctx->reference != nullptr) {
        // Allele frequencies placed on a contig of another length belong to
        // another assembly.
        std::vector<Contig> table;
        std::map<std::string, int> positions;
        // Contigs of the population VCF that are missing from the reference, or whose length is 0
        // or 0xffffffff, are not compared.
        ctx->reference->getContigs(table, positions);
        for (const Contig& c : populationCache->getContigs()) {
            auto it = positions.find(c.name);
            if (it == positions.end() || it->second < 0 || (size_t)it->second >= table.size()) continue;
            if (c.length != 0 && c.length != 0xffffffffu && c.length != table[(size_t)it->second].length)
                throw InvalidArgument(named_error(name,
                                                  "Contig %s has a different size in the vcf file %s than in the "
                                                  "reference",
                                                  c.name, popVcfPath.c_str()));
        }
    }
    errorProbabilities();
    total = std::make_unique<Result>();
    // The total is sized to the category count before any engine result arrives; output ignores
    // categories past that size.
    total->categories.resize(static_cast<size_t>(categoryCount()));
    if (!baseReportPath.empty()) {
        baseReport = openOutputFile(baseReportPath);
        if (baseReport == nullptr)
            throw RuntimeError(
                named_error(name, "Failed to open file %s: %s", baseReportPath.c_str(), std::strerror(errno)));
        // Engines write report lines in this column order. Each piece's part file is appended
        // below this header in output.
        static const char header[] =
            "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\t"
            "major_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n";
        if (std::fputs(header, baseReport) == EOF)
            throw RuntimeError(
                named_error(name, "Failed to write to file %s: %s", baseReportPath.c_str(), std::strerror(errno)));
    }
}

void ContaminationAssessment::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    auto r = resultAs<Result>(std::move(result));
    if (r == nullptr) return;
    // Part files are appended in the order output is called, so the report lines follow the order
    // of the pieces handed to output.
    if (baseReport != nullptr && !r->path.empty()) appendPartFile(name, r->path, baseReport, baseReportPath);
    total->basesVisited += r->basesVisited;
    total->populationRecords += r->populationRecords;
    total->populationSites += r->populationSites;
    total->homVarSites += r->homVarSites;
    total->coveredSites += r->coveredSites;
    total->siteRecords += r->siteRecords;
    // Sites are moved per category index, so a piece's category c joins the total's category c.
    for (size_t c = 0; c < r->categories.size() && c < total->categories.size(); ++c)
        total->categories[c].append(std::move(r->categories[c]));
}

void ContaminationAssessment::finish()
{
    if (total == nullptr) return;
    if (baseReport != nullptr) {
        // The base report is closed before the main report is opened, so a close failure aborts
        // before any estimate is written.
        const int rc = closeOutputFile(baseReport);
        baseReport = nullptr;
        if (rc != 0)
            throw RuntimeError(
                named_error(name, "Failed to close file %s: %s", baseReportPath.c_str(), std::strerror(errno)));
    }
    FILE* out = openOutputFile(outputPath);
    if (out == nullptr)
        throw RuntimeError(named_error(name, "Failed to open file %s: %s", outputPath.c_str(), std::strerror(errno)));
    bool writeOk = std::fputs("name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
                              "confidence_interval_95_low\tconfidence_interval_95_high\tsites\n",
                              out) != EOF;
    // The close error also covers earlier failed writes: writeOk is cleared by any failed fputs,
    // and the lambda throws if either writeOk is false or closing failed.
    auto closeReport = [&]() {
        const int rc = closeOutputFile(out);
        if (!writeOk || rc != 0)
            throw RuntimeError(
                named_error(name, "Failed to close file %s: %s", outputPath.c_str(), std::strerror(errno)));
    };

    // Nothing to estimate from: the report keeps its header line and the run
    // ends normally with the status of the first failed check.
    int status = 0;
    // The checks run from the earliest filter to the latest: sites with population frequencies
    // (status 1), then homozygous alternative sites (2), then covered sites (3). Only the first
    // failing check is reported, and the report keeps just its header.
    if (total->populationSites == 0) {
        if (total->populationRecords == 0)
            print_named_error(name,
                              "no site of population VCF %s (one-base REF and ALT) lies where the reads are; nothing "
                              "to estimate",
                              popVcfPath.c_str());
        else
            print_named_error(
                name,
                "none of the %llu sites of population VCF %s where the reads are has an entry for "
                "population %s in INFO (%s={A=0.3,G=0.7}); give a VCF with such entries, or name its population "
                "with --population",
                static_cast<unsigned long long>(total->populationRecords), popVcfPath.c_str(), population.c_str(),
                population.c_str());
        status = 1;
    } else if (total->homVarSites == 0) {
        print_named_error(name,
                          "no population site is homozygous for its alternative allele in the first sample of "
                          "genotype VCF %s; nothing to estimate",
                          genotypeVcfPath.c_str());
        status = 2;
    } else if (total->coveredSites == 0) {
        print_named_error(name, "no homozygous site has reads of at least --min_depth %d; nothing to estimate",
                          minDepth);
        status = 3;
    }
    if (status != 0) {
        total.reset();
        closeReport();
        exitStatus = status;
        return;
    }

    // Bit 0x2 of the debug level prints the site list and each output line to stderr; bit 0x1 is
    // read in evaluate.
    const bool debug = (debugLevel & 0x2) != 0;
    EstimateOptions options;
    options.n = gridPoints;
    options.trimFraction = trimFraction;
    options.trimThreshold = trimThreshold;
    options.debug = debug;
    bool estimated = false;
    for (size_t c = 0; c < total->categories.size(); ++c) {
        CategorySites& sites = total->categories[c];
        const std::string cname = categoryName(static_cast<int32_t>(c));
        if (sites.sites.empty()) {
            print_tagged_warning(name, "no valid sites for category %s", cname.c_str());
            continue;
        }
        // Sums the major and minor allele counts over the category's sites; bases of other letters
        // are not part of this total.
        uint64_t bases = 0;
        for (const SiteRecord& s : sites.sites) bases += s.basesMismatching + s.basesMatching;
        const int32_t count = static_cast<int32_t>(bases);
        if (count < minBaseCount) {
            print_tagged_warning(name,
                                 "the %d valid bases of category %s are fewer than --min_basecount %d; the category "
                                 "is skipped",
                                 count, cname.c_str(), minBaseCount);
            sites.clear();
            continue;
        }
        if (debug) {
            std::fprintf(stderr, "site_results:\n");
            for (const SiteRecord& s : sites.sites)
                std::fprintf(stderr, "{site=%s:%d, basesMatching=%lu, basesMismatching=%lu, p=%1.13f}\n", s.contig,
                             s.position + 1, static_cast<unsigned long>(s.basesMatching),
                             static_cast<unsigned long>(s.basesMismatching), s.p);
        }
        const Estimate e = estimate(sites, options);
        char line[1024];
        // The population_fit column is always written as n/a.
        std::snprintf(line, sizeof line, "%s\t%s\t%s\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d\n", cname.c_str(),
                      population.c_str(), "n/a", e.contamination, e.width, e.low, e.high, e.sites);
        if (std::fputs(line, out) == EOF) writeOk = false;
        if (debug) std::fputs(line, stderr);
        // Each category's sites are freed as soon as its line is written. A category skipped for
        // too few bases is freed too, but it does not count as estimated.
        sites.clear();
        estimated = true;
    }
    closeReport();
    total.reset();
    populationCache.reset();
    genotypeCache.reset();
    // Status 4 is set only when every category was skipped, even though the checks above passed.
    if (!estimated) {
        print_named_error(name, "no category could be estimated (see the warnings above)");
        exitStatus = 4;
    }
}

// ---------------------------------------------------------------------------
// The engine

class ContaminationAssessment::Engine : public Algo::Engine {
public:
    // Per offset of the step: the reference base, the genotype's alternative base, the
    // population's major and minor alleles, and the minor allele frequency. 'N' marks an unset
    // base.
    struct PositionInfo {
        char ref = 'N';
        char genotypeAllele = 'N';
        char major = 'N';
        char minor = 'N';
        double maf = 0;
    };
    // One read's base at one event position. The base is a code where 0 to 3 index "ACGT"; larger
    // codes are skipped in evaluate.
    struct PileupEntry {
        const Read* read;
        uint8_t base;
        uint8_t qual;
        uint32_t flags; // 0x1 passes the quality filters, 0x2 counted
    };

    // Each engine copy-constructs its own VCF caches from the owner's, so the per-engine
    // setContig, advance and fetch calls do not share cursor state.
    Engine(const AlgoContext& context, ContaminationAssessment* a)
        : Algo::Engine(context, a), owner(a), population(new VCFCache(*a->populationCache)),
          genotype(new VCFCache(*a->genotypeCache))
    {}

    ReadWindow prepare() override;
    Locus exec(Locus first, Locus end) override;
    std::unique_ptr<Algo::Result> result() override;

private:
    void gather(uint32_t first, uint32_t end);
    void evaluate(size_t site, uint32_t first);
    void dumpPileup(const std::vector<PileupEntry>& pile, uint32_t mask) const;

    ContaminationAssessment* owner;
    std::unique_ptr<VCFCache> population;
    std::unique_ptr<VCFCache> genotype;
    // Opened in prepare only when a base report was requested; its path travels in the result so
    // output can append it.
    PieceFile report; // the piece's base report lines
    std::unique_ptr<Result> res;

    std::vector<char> ref;
    // Per offset: 0x1 marks a population site with frequencies, and 0x2 additionally marks one
    // where the sample is homozygous for the alternative allele.
    std::vector<int32_t> siteFlags;
    std::vector<PositionInfo> info;
    // One pileup per event, in the same order as eventPositions. The vector only grows, so entries
    // past the current event count are stale and left alone.
    std::vector<std::vector<PileupEntry>> pileups;
    std::vector<uint32_t> eventPositions;
    SparseEvents events;
    std::list<Read*> reads;
    std::vector<VCFCache::Event*> records;
    SiteEvidence evidence;
};

std::unique_ptr<Algo::Engine> ContaminationAssessment::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

ReadWindow ContaminationAssessment::Engine::prepare()
{
    const ReadWindow window = Algo::Engine::prepare();
    // Both caches are pointed at the piece's contig before exec's advance and fetch calls.
    population->setContig(ctx->piece.contig);
    genotype->setContig(ctx->piece.contig);
    res = std::make_unique<Result>();
    res->categories.resize(static_cast<size_t>(owner->categoryCount()));
    if (!owner->baseReportPath.empty()) {
        report = openPiece(owner->baseReportPath);
        res->path = report.path();
    }
    return window;
}

std::unique_ptr<Algo::Result> ContaminationAssessment::Engine::result()
{
    // res is moved out here, so exec returns early until the next prepare creates a new result.
    if (report) report.finish();
    return std::move(res);
}

Locus ContaminationAssessment::Engine::exec(Locus first, Locus end)
{
    static Timer* execTimer = Timer::get("Engine_exec");
    static Timer* refTimer = Timer::get("fetch_ref");
    static Timer* fetchTimer = Timer::get("fetch");
    static Timer* estTimer = Timer::get("calcReadEst");
    Timer::Stage execStage(execTimer);
    if (end <= first || res == nullptr) return end;
    const uint32_t len = end - first;
    // basesVisited counts the whole step, even when no read or site is found.
    res->basesVisited += len;
    siteFlags.assign(len, 0);
    info.assign(len, PositionInfo());

    {
        Timer::Stage stage(refTimer);
        ref.assign(len, 'N');
        // Unlike the reads, a failed reference fetch is an error, not a skipped step.
        if (ctx->reference->fetch(ctx->piece.contig, first, end, ref.data()) < 0)
            throw RuntimeError(
                named_error(owner->name, "Failed to fetch reference %s:%u-%u", ctx->piece.contig, first + 1, end));
        for (uint32_t i = 0; i < len; ++i) info[i].ref = ref[i];
    }
    reads.clear();
    {
        Timer::Stage stage(fetchTimer);
        ctx->readCache->fetch(first, end, owner->readFlagMask, reads);
    }
    if (reads.empty()) return end;

    // Population sites: one-base REF and ALT with the population's entry.
    records.clear();
    population->advance(first, end);
    population->fetch(first, end, records);
    for (VCFCache::Event* ev : records) {
        if (ev->pos < 0 || static_cast<uint32_t>(ev->pos) < first || static_cast<uint32_t>(ev->pos) >= end) continue;
        if (std::strlen(ev->ref()) != 1 || std::strlen(ev->alt()) != 1) continue;
        // populationRecords counts every one-base REF and ALT record in the step; populationSites
        // counts only those whose INFO has the chosen population's frequencies.
        ++res->populationRecords;
        PopulationAlleles alleles;
        if (!parsePopulationFrequencies(ev->info(), owner->population, alleles)) continue;
        PositionInfo& pi = info[static_cast<uint32_t>(ev->pos) - first];
        pi.major = alleles.major;
        pi.minor = alleles.minor;
        pi.maf = alleles.maf;
        siteFlags[static_cast<uint32_t>(ev->pos) - first] |= 0x1;
        ++res->populationSites;
    }
    // Sites where the sample is homozygous for the alternative allele.
    records.clear();
    genotype->advance(first, end);
    genotype->fetch(first, end, records);
    for (VCFCache::Event* ev : records) {
        if (ev->pos < 0 || static_cast<uint32_t>(ev->pos) < first || static_cast<uint32_t>(ev->pos) >= end) continue;
        const uint32_t i = static_cast<uint32_t>(ev->pos) - first;
        // A genotype record counts only where the population pass already set 0x1, so every
        // homozygous site also has major, minor and maf.
        if (std::strlen(ev->ref()) != 1 || std::strlen(ev->alt()) != 1 || !(siteFlags[i] & 0x1)) continue;
        // Records with fewer than eight columns have no FORMAT and sample fields to test, so they
        // are skipped.
        if (ev->ncols < 8 || !isHomozygousVariant(ev->format(), ev->samples(), owner->genotypeSample)) continue;
        siteFlags[i] |= 0x2;
        ++res->homVarSites;
        info[i].genotypeAllele = ev->alt()[0];
    }

    eventPositions.clear();
    for (uint32_t i = 0; i < len; ++i)
        if (siteFlags[i] & 0x2) eventPositions.push_back(first + i);
    events.init(first, end, eventPositions);
    if (pileups.size() < eventPositions.size()) pileups.resize(eventPositions.size());
    for (size_t i = 0; i < eventPositions.size(); ++i) {
        pileups[i].clear();
        // Each active pileup keeps room for at least 1000 entries, so later steps reuse that
        // memory instead of growing it again.
        if (pileups[i].capacity() < 1000) pileups[i].reserve(1000);
    }
    if (eventPositions.empty()) return end;

    Timer::Stage stage(estTimer);
    gather(first, end);
    for (size_t i = 0; i < eventPositions.size(); ++i)
        if (!pileups[i].empty()) evaluate(i, first);
    return end;
}

void ContaminationAssessment::Engine::gather(uint32_t first, uint32_t end)
{
    const int32_t minBq = owner->minBaseQual, minMq = owner->minMapQual;
    for (const Read* r : reads) {
        uint32_t d = std::min<uint32_t>(end, r->end);
        uint32_t s = std::max<uint32_t>(static_cast<uint32_t>(std::max(r->pos, 0)), first);
        // A read is skipped when no event lies in its clipped span [s, d): the two prefix counts
        // are equal.
        if (d <= s || events.getEventCntBefore(d) == events.getEventCntBefore(s)) continue;
        // Overlapping short pairs: count the shared part of the fragment once
        // and never the bases past its end.
        const bool paired = (r->flag & BAM_FPAIRED) && !(r->flag & BAM_FUNMAP) && !(r->flag & BAM_FMUNMAP);
        const bool oneReverse = ((r->flag & BAM_FREVERSE) != 0) != ((r->flag & BAM_FMREVERSE) != 0);
        // Applies only to mapped pairs with both mates mapped, exactly one of them reversed, and
        // an insert size from 1 to 100.
        if (r->isize != 0 && r->isize <= 100 && paired && oneReverse) {
            if (r->flag & BAM_FREVERSE) {
                // The reverse mate is counted only from its mate's start onward.
                if (static_cast<int64_t>(r->end) > static_cast<int64_t>(r->mpos) + 1 && r->mpos >= 0)
                    s = std::max<uint32_t>(s, static_cast<uint32_t>(r->mpos));
            } else if (static_cast<int64_t>(r->mpos) + r->isize >= r->pos) {
                const int64_t stop = static_cast<int64_t>(r->pos) + std::abs(static_cast<int64_t>(r->isize));
                // The forward mate is cut at pos + |isize|. For example, pos 1000 with isize 80
                // caps d at 1080, and a read ending at 1100 loses its last 20 bases.
                if (stop < d) d = static_cast<uint32_t>(std::max<int64_t>(stop, 0));
            }
            if (d <= s) continue;
        }
        Read::SegmentIter it;
        // Deletion segments are iterated but skipped below, so a deleted event position adds
        // nothing to the pileup.
        r->initSegmentIter(it, s, d, SegMatch | SegDeletion);
        const char* bases = nullptr;
        const uint8_t* quals = nullptr;
        while (r->nextSegment(it)) {
            const uint32_t a = static_cast<uint32_t>(it.sloc), b = static_cast<uint32_t>(it.eloc);
            // lo and hi are event indices: events[lo..hi) fall inside this segment, so each
            // segment visits only its own events.
            const uint64_t lo = events.getEventCntBefore(a), hi = events.getEventCntBefore(b);
            if (lo == hi || it.type != SegMatch) continue;
            // Bases and qualities are fetched at most once per read, and only when a segment
            // actually holds an event.
            if (bases == nullptr) {
                bases = r->bases();
                quals = reinterpret_cast<const uint8_t*>(r->quals());
            }
            for (uint64_t e = lo; e < hi; ++e) {
                const uint32_t p = events.event_locus[e];
                // Offset in the read: the segment's read offset plus the distance from the segment
                // start. Offsets outside the read are dropped.
                const int32_t off = static_cast<int32_t>(p - a) + it.soff;
                if (off < 0 || off >= r->len) continue;
                const uint8_t q = quals != nullptr ? quals[off] : 0;
                PileupEntry entry{r, static_cast<uint8_t>(upperBaseCode(bases[off])), q, 0};
                // Flag 0x1 marks entries that pass both the base quality and mapping quality
                // minimums. Failing entries stay in the pileup so the trace can show them.
                if (q >= minBq && r->mapq >= minMq) entry.flags |= 0x1;
                pileups[e].push_back(entry);
            }
        }
    }
}

void ContaminationAssessment::Engine::dumpPileup(const std::vector<PileupEntry>& pile, uint32_t mask) const
{
    std::vector<std::string> lines;
    char buf[512];
    for (const PileupEntry& e : pile) {
        // A zero mask prints every entry. Lines are sorted so that traces do not depend on the
        // read order.
        if (mask != 0 && !(e.flags & mask)) continue;
        const int letter = e.base < 4 ? kBases[e.base] : 0;
        std::snprintf(buf, sizeof buf, "%s %d %d %d", e.read->name != nullptr ? e.read->name : "", e.read->mapq, letter,
                      e.qual);
        lines.emplace_back(buf);
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) std::fprintf(stderr, "%s\n", l.c_str());
    std::fprintf(stderr, "Total cnt = %lu\n", static_cast<unsigned long>(lines.size()));
}

void ContaminationAssessment::Engine::evaluate(size_t site, uint32_t first)
{
    const uint32_t p = eventPositions[site];
    const PositionInfo& pi = info[p - first];
    std::vector<PileupEntry>& pile = pileups[site];
    const bool trace = (owner->debugLevel & 0x1) != 0;
    if (trace) {
        std::fprintf(stderr, "Locus: %d\n", static_cast<int>(p + 1));
        std::fprintf(stderr, "org pileup:\n");
        dumpPileup(pile, 0);
    }
    const int minorCode = upperBaseCode(pi.minor), majorCode = upperBaseCode(pi.major);
    for (size_t c = 0; c < res->categories.size(); ++c) {
        uint64_t counts[4] = {0, 0, 0, 0};
        uint64_t depth = 0;
        for (PileupEntry& e : pile) {
            // Flag 0x2 is cleared for every entry before the category filter runs, so it marks
            // only the current category's counted bases when the evidence loop reads it.
            e.flags &= ~0x2u;
            if (e.base > 3 || !(e.flags & 0x1) || owner->categoryOf(e.read) != static_cast<int32_t>(c)) continue;
            ++counts[e.base];
            ++depth;
            e.flags |= 0x2;
        }
        const std::string cname = owner->categoryName(static_cast<int32_t>(c));
        if (trace) {
            std::fprintf(stderr, "Category: %s\n", cname.c_str());
            std::fprintf(stderr, "filtered pileup:\n");
            dumpPileup(pile, 0x2);
        }
        // coveredSites counts each category that reaches min_depth, including sites whose minor
        // allele is not the genotype's alternative allele.
        if (depth < static_cast<uint64_t>(std::max(owner->minDepth, 0))) continue;
        ++res->coveredSites;
        // Only sites whose population minor allele is the sample's alternative allele are recorded
        // and reported.
        if (pi.minor != pi.genotypeAllele) continue;
        const uint64_t major = majorCode < 4 ? counts[majorCode] : 0;
        const uint64_t minor = minorCode < 4 ? counts[minorCode] : 0;

        if (report || trace) {
            char line[1024];
            // The rs_id column stays empty, and the genotype column repeats the minor allele twice
            // for this homozygous site.
            int n = std::snprintf(line, sizeof line, "%s\t%s\t%d\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%d\t%d", cname.c_str(),
                                  ctx->piece.contig, static_cast<int>(p + 1), pi.ref, pi.major, pi.minor, pi.minor,
                                  pi.minor, pi.maf, static_cast<int>(major), static_cast<int>(minor));
            for (int b = 0; b < 4 && n > 0 && n < static_cast<int>(sizeof line); ++b)
                n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "\t%d", static_cast<int>(counts[b]));
            std::string text(line);
            text += '\n';
            if (trace) std::fputs(text.c_str(), stderr);
            if (report) std::fputs(text.c_str(), report.stream());
        }

        evidence.clear();
        for (const PileupEntry& e : pile) {
            if (!(e.flags & 0x2)) continue;
            // Evidence holds each counted base's quality, marked true for the minor (genotype)
            // allele and false for the major. Other letters add nothing here but remain in
            // otherBases.
            if (e.base == minorCode)
                evidence.add(e.qual, true);
            else if (e.base == majorCode)
                evidence.add(e.qual, false);
        }
        evidence.seal();
        SiteRecord rec;
        rec.contig = ctx->piece.contig;
        rec.position = static_cast<int32_t>(p);
        // basesMatching is the count of the sample's own (minor) allele and basesMismatching the
        // count of the major allele. For example, depth 50 with 45 minor and 3 major gives
        // otherBases 2.
        rec.basesMatching = minor;
        rec.basesMismatching = major;
        rec.otherBases = static_cast<int64_t>(depth) - static_cast<int64_t>(major) - static_cast<int64_t>(minor);
        rec.p = probabilityAtLeastHalf(major, minor);
        if (trace) {
            std::vector<double> L(static_cast<size_t>(owner->gridPoints), 0.0);
            // Builds a fresh likelihood grid for the trace only; the site's contribution to the
            // estimate is added by the categories' add below.
            const double fit = addSiteLikelihood(evidence.classes, pi.maf, owner->gridPoints, L.data());
            std::fprintf(stderr, "pop fit: %1.4f\n", fit);
            for (double v : L) std::fprintf(stderr, "%1.4f,", v);
            std::fprintf(stderr, "\n");
        }
        res->categories[c].add(rec, pi.maf, evidence.classes, owner->gridPoints, owner->trimThreshold);
        ++res->siteRecords;
    }
}
