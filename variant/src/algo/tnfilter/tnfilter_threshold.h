// The threshold TNfilter filters with, chosen from the combined artefact
// probabilities of the last learning pass, and the statistics of what it
// wrote: the expected false positives and negatives of the passing and
// filtered alleles, in total and per filter.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "readdata/interval/interval.h"

class TNFilter;

enum ThresholdStrategy : int32_t { kThresholdConstant = 0, kThresholdFScore = 1, kThresholdPrecision = 2 };

// The threshold handed to the filters: t inside [1e-10, 0.9999999999] (NaN
// gives the lower bound).
double clampThreshold(double t);

// The largest of the ascending probabilities v whose acceptance maximises
// the expected F-beta score (0 when v is empty, 1 when every value is).
double fScoreThreshold(const std::vector<double>& v, double beta);

struct TNFilterThreshold {
    int32_t strategy = kThresholdFScore;
    double fScoreBeta = 1.0;
    double maxFalsePositiveRate = 0.05;
    double constant = 0.1;
    double current = 0.1;
    // Contig -> 0-based position -> combined probability of each ALT allele.
    std::map<std::string, std::multimap<uint32_t, double>> probabilities;

    void add(const std::string& contig, uint32_t pos, double p) { probabilities[contig].emplace(pos, p); }
    // Appends other's probabilities contig by contig in the order of contigs.
    void merge(const TNFilterThreshold& other, const std::vector<Contig>& contigs);
    // Chooses the current threshold by the strategy (unchanged without
    // probabilities, or with the constant strategy).
    void compute(const std::vector<Contig>& contigs);
};

struct TNFilterStats {
    int64_t passing = 0;
    double truePositives = 0;
    double falsePositives = 0;
    double falseNegatives = 0;
    // Filter name -> {false positives, false negatives} it is answerable for.
    std::map<std::string, std::vector<double>> perFilter;

    // One record: every filter's probabilities, the combined ones, and the
    // clamped threshold.
    void add(const std::map<const TNFilter*, std::vector<double>>& probs, const std::vector<double>& combined,
             double t);
    void merge(const TNFilterStats& other);
    // The metadata lines and the per-filter table; false on a write error.
    bool write(FILE* out, double threshold) const;
};

// The caller's statistics file: a header line, then "key<TAB>value" lines.
// The first value of a key stays.  An unreadable file is an InputError.
std::map<std::string, std::string> readTNFilterInputStats(const std::string& algo, const std::string& path);
// The "callable" value of those statistics; missing, or not a finite
// number of at least 0, is an InputError.
double callableOf(const std::string& algo, const std::map<std::string, std::string>& stats, const std::string& path);
