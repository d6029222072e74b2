// The read orientation model: per trinucleotide reference context, the prior
// probabilities of twelve states of a site,
//
//   0-3   artefact seen on F1R2 reads only, alternate base A, C, G, T
//   4-7   artefact seen on F2R1 reads only, alternate base A, C, G, T
//   8     hom-ref, 9 germline het, 10 somatic het, 11 hom-var
//
// each state scoring the alternate reads among all reads (allele fraction)
// and the F1R2 reads among the alternate reads (orientation) with a
// beta-binomial.  OrientationBias fits the priors by EM from its depth
// histograms and alt table and writes them as the prior table; the read
// orientation filter loads that table and asks for the posterior of a site.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/orientation/beta_binomial.h"
#include "algo/orientation/orientation_contexts.h"

class ReadOrientationModel {
public:
    static constexpr int kStates = 12;
    static constexpr int kHomRef = 8, kGermlineHet = 9, kSomaticHet = 10, kHomVar = 11;
    // No artefact state for the base.
    static constexpr int kNoState = 13;

    typedef std::map<std::string, std::vector<orientation::SiteStats>> AltTable;

    // Prepares a fit over the 32 representative contexts.
    void init();
    // Pseudo-counts, priors and log priors of the contexts being fitted.
    void initPriors();
    // The allele-fraction and orientation distributions of the twelve states.
    void buildDistributions();

    // The example counts, then EM until every context's priors move by no
    // more than the tolerance.  Throws Exception when a context has not
    // converged after the maximum iterations.
    void fit(const orientation::HistogramSet& ref, const orientation::HistogramSet& alt, const AltTable& altTable);

    // The twelve state probabilities of a site in `context` showing `altReads`
    // of `alt` (f1r2 of them F1R2) among `depth` reads; hom-ref left out when
    // excludeHomRef.  Throws RuntimeError for a context without priors.
    std::vector<double> posterior(const std::string& context, char alt, int32_t altReads, int32_t f1r2, int32_t depth,
                                  bool excludeHomRef) const;

    static int f1r2State(char base);
    static int f2r1State(char base);

    // The prior table: one line per context of the 64 (rows of a
    // non-representative context mirrored from its representative).  Throws
    // InvalidArgument when it cannot be opened and RuntimeError when a write
    // or the close fails (the file is then not left in place).
    void writePriorTable(const std::string& path, const std::string& sample, const std::string& who) const;
    // Fills the priors and log priors from a table written for `sample`.
    void loadPriorTable(const std::string& path, const std::string& sample);

    bool knowsContext(const std::string& context) const { return logPriors.count(context) != 0; }

    int32_t maxIterations = 20;
    double tolerance = 0.0001;
    double artifactAlpha = 1.0, artifactBeta = 9.0;
    double homRefAlpha = 3.0, homRefBeta = 10000;
    double germlineHetShape = 5.0;
    double genotypeOrientationShape = 10.0;
    double somaticHetAlpha = 2.0, somaticHetBeta = 5.0;
    double artifactOrientationAlpha = 100.0, artifactOrientationBeta = 1.0;

    std::vector<std::string> contexts; // still being fitted
    std::map<std::string, std::vector<double>> pseudoCounts, priors, logPriors;
    std::map<std::string, int32_t> refExamples, altExamples, examples;
    std::vector<BetaBinomial> alleleFraction, orientation;

private:
    typedef std::map<std::string, std::vector<double>> Expected;
    void expectRefHistograms(const orientation::HistogramSet& ref, Expected& e) const;
    void expectAltHistograms(const orientation::HistogramSet& alt, Expected& e) const;
    void expectAltTable(const AltTable& table, Expected& e) const;
};
