// The statistics of the cross-sample contamination estimate.
//
// At a site where the sample is homozygous for the population's minor
// allele, a read comes from the sample with probability 1 - f and from a
// random member of the population with probability f; a read from the
// sample shows the minor allele unless its base is wrong, one from the
// population shows it with the population frequency.  Each site gives a
// log-likelihood over a grid of fractions f; the sites of a category are
// summed, a few sites that look like genotyping errors are trimmed, and the
// posterior over the grid gives the estimate with its 95% interval.
//
// Memory: a site keeps its counts and its trimming probability; only a site
// that may be trimmed keeps its evidence (a few quality classes), so that
// its likelihood can be left out or added at the end.  The likelihoods of
// every other site are summed at once into one grid per category.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace contamination {

// The alleles of a population site.
struct PopulationAlleles {
    char major = 'N';
    char minor = 'N';
    double maf = 0; // frequency of the minor allele, at most 0.5
};

// Reads P={X=f,Y...} for population P from an INFO text.  The first allele
// is the minor one unless its frequency f is above 0.5.  False when the
// population has no such entry or the entry is malformed.
bool parsePopulationFrequencies(const char* info, const std::string& population, PopulationAlleles& out);

// True when the GT field of the sample column at `sample` (negative reads
// as 0) is homozygous for the first alternative allele: "1/1" or the phased
// "1|1".
bool isHomozygousVariant(const char* format, const char* samples, int sample);

// The number of grid points for a precision in percent:
// ceil(100 / precision) + 1.  Point j stands for the fraction 1 - j/n.
int gridSize(double precision);

// The error probability of each Phred quality (0 to 256; entry 0 is 1).
const double* errorProbabilities();

// The counted bases of one site: how many bases of each quality showed the
// minor (the sample's own) or the major allele.
class SiteEvidence {
public:
    struct Class {
        uint8_t qual;
        uint8_t minor; // 1: the minor allele, 0: the major allele
        uint32_t count;
    };

    void clear();
    void add(uint8_t qual, bool minor);
    // Sorts the classes gathered since clear() into `classes`.
    void seal();

    std::vector<Class> classes;

private:
    uint32_t counts_[2][256] = {};
    std::vector<uint16_t> touched_;
};

// Adds the natural-log likelihood of the evidence at every grid point to
// L (n entries); returns the diagnostic population fit (each base adding
// ln(e) or ln(maf + e) once per grid point).
double addSiteLikelihood(const std::vector<SiteEvidence::Class>& evidence, double maf, int n, double* L);

// Probability that a Beta(mismatching + 1, matching + 1) variable is at
// least 0.5; 0.5 without bases.
double probabilityAtLeastHalf(uint64_t mismatching, uint64_t matching);

// One site of one category.
struct SiteRecord {
    const char* contig = nullptr;  // borrowed from the contig table
    int32_t position = 0;          // 0-based
    uint64_t basesMatching = 0;    // minor-allele bases
    uint64_t basesMismatching = 0; // major-allele bases
    int64_t otherBases = 0;
    double p = 0;
    int32_t candidate = -1; // index in CategorySites::candidates, or -1
};

// A site that may be trimmed keeps what its likelihood is made from.
struct TrimCandidate {
    double maf = 0;
    std::vector<SiteEvidence::Class> evidence;
};

// The sites of one category, in genome order.
struct CategorySites {
    std::vector<SiteRecord> sites;
    std::vector<TrimCandidate> candidates;
    std::vector<double> likelihoodSum; // the sites that cannot be trimmed; empty = all 0

    // Adds one site: a site whose p reaches the trim threshold keeps its
    // evidence, any other adds its likelihood to the sum.
    void add(const SiteRecord& site, double maf, const std::vector<SiteEvidence::Class>& evidence, int n,
             double trimThreshold);
    // Moves the sites of other after these.
    void append(CategorySites&& other);
    uint64_t memory() const;
    void clear();
};

// The estimate of one category.
struct Estimate {
    size_t maxIndex = 0;
    size_t lo = 0, hi = 0;
    double contamination = 0, width = 0, low = 0, high = 0; // percent
    int32_t sites = 0;                                      // sites summed after trimming
};

// The options of the estimate.
struct EstimateOptions {
    int n = 1001;
    double trimFraction = 0.01;
    double trimThreshold = 0.95;
    bool debug = false; // the estimate's traces to standard error
};

// Trims the sites, sums their likelihoods and finds the estimate (throws
// RuntimeError "error in compute contanmination error bar" when the
// interval cannot be found).
Estimate estimate(const CategorySites& sites, const EstimateOptions& options);

// The posterior and the 95% interval of summed likelihoods.
Estimate estimateFromLikelihoods(const std::vector<double>& L, bool debug);

} // namespace contamination
