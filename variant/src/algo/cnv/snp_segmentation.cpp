// The SNP segmentation of TNcnv: the tumor's het sites are cut along each
// contig into stretches of constant minor-allele fraction by the circular
// binary segmentation of the copy-number code, the signal being each site's
// maximum-likelihood minor fraction; segmentation and the fit of the model's
// parameters alternate until the breakpoints repeat.
#include <algorithm>
#include <map>

#include "algo/cnv/allele_fraction_model.h"
#include "algo/cnv/neighbour_affinity.h"
#include "base/brent_optimizer.h"

void AllelicFraction::groupSitesByContig()
{
    // Every contig's sites together, whether or not they came in one run.
    contigNames.clear();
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
        probe->contig = s.contig.c_str();
        probe->start = s.position;
        probe->stop = s.position + 1;
        probe->name = s.contig + "_" + std::to_string(s.position);
        probes.push_back(std::move(probe));
    }
    BrentOptimizer& optimizer = afOptimizer();
    optimizer.maxIterations = 1000;
    optimizer.relativeTolerance = 0.001;
    optimizer.absoluteTolerance = 0.001;
    const std::vector<double> fractions = siteMinorFractions(cacheBias);
    siteFractionCache.insert(siteFractionCache.end(), fractions.begin(), fractions.end());
    mergeRandom().setSeed(42);
    segmentationPasses = 0;
}

void AllelicFraction::resetSegments(const std::vector<SiteRange>& ranges)
{
    segments = ranges;
}
