// The SNP segmentation of TNcnv: the tumor's het sites are cut along each
// contig into stretches of constant minor-allele fraction by the circular
// binary segmentation of the copy-number code, the signal being each site's
// maximum-likelihood minor fraction; segmentation and the fit of the model's
// parameters alternate until the breakpoints repeat.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "algo/cnv/allele_fraction_model.h"
#include "algo/cnv/neighbour_affinity.h"
#include "algo/cnv/segmentation.h"
#include "base/brent_optimizer.h"
#include "base/error.h"
#include "base/output_file.h"

namespace {

// The least signal value handed to the segmentation: its log2 step would
// drop a site whose estimate is 0, and every site index must stay that of
// the sites list.
constexpr double kLeastSignal = 1e-6;

// Owns the output file of one debug dump. close() reports write and close errors. The destructor
// closes without checking, which covers leaving by an exception.
class DebugFile {
public:
    explicit DebugFile(std::string path) : path(std::move(path))
    {
        f = openOutputFile(this->path);
        if (f == nullptr)
            throw RuntimeError(format_error("Failed to open file %s: %s", this->path.c_str(), std::strerror(errno)));
    }
    ~DebugFile()
    {
        if (f != nullptr) std::fclose(f);
    }
    FILE* get() { return f; }
    void close()
    {
        // The write error state and errno are saved before closing, because closing may change
        // them. The message uses the close's errno when the close fails, else the saved one.
        const bool failed = std::ferror(f) != 0;
        const int err = errno;
        const int rc = closeOutputFile(f);
        // Cleared before any throw, so the destructor does not close the file a second time.
        f = nullptr;
        if (rc != 0 || failed)
            throw RuntimeError(
                format_error("Failed to close file %s: %s", path.c_str(), std::strerror(rc != 0 ? errno : err)));
    }

private:
    std::string path;
    FILE* f = nullptr;
};

} // namespace

void AllelicFraction::groupSitesByContig()
{
    // Every contig's sites together, whether or not they came in one run.
    contigNames.clear();
    // contigNames keeps first-appearance order, while sites follow plain string order of the
    // names. For input chr2, chr10, chr2, the site on chr10 comes first, then both chr2 sites in
    // input order.
    std::map<std::string, std::vector<size_t>> byContig;
    for (size_t k = 0; k < inputSites.size(); ++k) {
        auto it = byContig.find(inputSites[k].contig);
        if (it == byContig.end()) {
            contigNames.push_back(inputSites[k].contig);
            it = byContig.emplace(inputSites[k].contig, std::vector<size_t>()).first;
        }
        it->second.push_back(k);
    }
    sortedContigNames = contigNames;
    std::sort(sortedContigNames.begin(), sortedContigNames.end());
    sites.clear();
    sites.reserve(inputSites.size());
    for (const std::string& name : sortedContigNames)
        for (size_t k : byContig[name]) sites.push_back(inputSites[k]);
}

void AllelicFraction::prepareSites()
{
    probes.clear();
    probes.reserve(sites.size());
    for (const HetSite& s : sites) {
        auto probe = std::make_unique<Target>();
        // The probe's contig points into the site's own string, so sites must stay unchanged while
        // the probes are used.
        probe->contig = s.contig.c_str();
        probe->start = s.position;
        probe->stop = s.position + 1;
        probe->name = s.contig + "_" + std::to_string(s.position);
        probes.push_back(std::move(probe));
    }
    // The optimizer's limits are set before the site fractions below are computed.
    BrentOptimizer& optimizer = afOptimizer();
    optimizer.maxIterations = 1000;
    optimizer.relativeTolerance = 0.001;
    optimizer.absoluteTolerance = 0.001;
    const std::vector<double> fractions = siteMinorFractions(cacheBias);
    // The fractions are appended after whatever the cache already holds.
    siteFractionCache.insert(siteFractionCache.end(), fractions.begin(), fractions.end());
    // The fixed seed makes the draws of mergeRandom() start from the same state on every
    // preparation. segmentationPasses restarts so the debug files are numbered from 1.
    mergeRandom().setSeed(42);
    segmentationPasses = 0;
}

void AllelicFraction::resetSegments(const std::vector<SiteRange>& ranges) { segments = ranges; }

void AllelicFraction::segmentSites()
{
    // The pass number names this pass's debug files.
    ++segmentationPasses;
    segmentationSignal = siteMinorFractions(meanBias);
    const bool debugFiles = tncnvDebugLevel != 0 && !debugPrefix.empty();
    if (debugFiles) {
        DebugFile file(debugPrefix + "_segmentation_signal_" + std::to_string(segmentationPasses));
        for (size_t k = 0; k < sites.size(); ++k)
            std::fprintf(file.get(), "%s\t%u\t%g\n", sites[k].contig.c_str(), sites[k].position, segmentationSignal[k]);
        file.close();
    }
    for (double& v : segmentationSignal)
        if (!(v >= kLeastSignal)) v = std::isnan(v) ? 0.5 : kLeastSignal;

    // The Segments object keeps a pointer into segmentationSignal. The old one is released, and
    // the vector must not be resized while the new one lives.
    segmentation.reset();
    std::vector<const Target*> targets;
    targets.reserve(probes.size());
    for (const auto& p : probes) targets.push_back(p.get());
    segmentation = std::make_shared<Segments>(targets, segmentationSignal.data());
    segments.clear();
    // With no sites, prepare and segment are skipped.
    if (!targets.empty()) {
        segmentation->prepare(true, true);
        segmentation->segment();
    }

    // Site ranges of the segments (the working signal lines up with the
    // sites: no value was dropped).
    for (const auto& seg : segmentation->segments) {
        SiteRange r;
        r.first = seg->start;
        r.end = seg->end;
        // If values were dropped anyway, working indices map back through sourceIndex. The end
        // becomes one past the last kept site's index.
        if (!segmentation->sourceIndex.empty() && seg->end > seg->start) {
            r.first = segmentation->sourceIndex[static_cast<size_t>(seg->start)];
            r.end = segmentation->sourceIndex[static_cast<size_t>(seg->end - 1)] + 1;
        }
        segments.push_back(r);
    }
    initMinorFractions();

    // Each line gives the contig, the positions of the first and last sites and the site count.
    // Empty ranges are skipped.
    if (debugFiles) {
        DebugFile file(debugPrefix + "_segments_" + std::to_string(segmentationPasses));
        for (const SiteRange& r : segments) {
            if (r.size() <= 0) continue;
            const HetSite& first = sites[static_cast<size_t>(r.first)];
            const HetSite& last = sites[static_cast<size_t>(r.end - 1)];
            std::fprintf(file.get(), "%s\t%u\t%u\t%d\n", first.contig.c_str(), first.position, last.position, r.size());
        }
        file.close();
    }
}

void AllelicFraction::runSnpSegmentation(int32_t maxIterations)
{
    std::vector<std::vector<int32_t>> history;
    int32_t count = 0;
    for (;;) {
        segmentSites();
        std::vector<int32_t> breakpoints;
        // The breakpoints are the ends of all segments but the last.
        for (size_t i = 0; i + 1 < segments.size(); ++i) breakpoints.push_back(segments[i].end);
        // The loop stops once a breakpoint list matches any earlier one, not just the previous
        // one, which also ends a cycle. A final pass then segments with the current parameters.
        if (std::find(history.begin(), history.end(), breakpoints) != history.end()) {
            segmentSites();
            break;
        }
        history.push_back(std::move(breakpoints));
        // With maxIterations = 1, one pass runs and the parameters are never re-estimated. In
        // general, the last counted pass is followed by no estimate.
        if (++count >= maxIterations) break;
        estimateParameters();
    }
    if (tncnvDebugLevel != 0) {
        std::fprintf(stderr, "SNP segmentation result:\n");
        for (size_t i = 0; i < segments.size(); ++i) {
            const SiteRange& r = segments[i];
            if (r.size() <= 0) continue;
            // The span runs from the first site's probe start to the last site's probe stop, which
            // is that site's position + 1.
            std::fprintf(stderr, "%zu: %s %u -> %u\n", i, sites[static_cast<size_t>(r.first)].contig.c_str(),
                         probes[static_cast<size_t>(r.first)]->start, probes[static_cast<size_t>(r.end - 1)]->stop);
        }
    }
}
