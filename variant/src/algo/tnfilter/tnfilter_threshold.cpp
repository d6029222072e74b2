/*
 * Chooses the threshold the filters use from the combined probabilities of a learning pass, then
 * tallies and writes the expected errors of the output. TNFilterThreshold collects one probability
 * per ALT allele by contig and position. merge folds in a clone's probabilities, and compute
 * flattens them, sorts them and picks a threshold by the F-score or the precision strategy.
 * TNFilterStats adds each record against the clamped threshold, sums across engines through merge
 * and writes the summary. The readers load the caller's statistics file and its callable count.
 */
#include "algo/tnfilter/tnfilter_threshold.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "algo/tnfilter/tnfilter_registry.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/parse.h"
#include "base/table_file.h"

double clampThreshold(double t)
{
    // The !(t > 1e-10) form sends NaN and negatives to the floor: 0 gives 1e-10, 1 gives
    // 0.9999999999 and 0.3 stays 0.3.
    if (!(t > 1e-10)) return 1e-10;
    if (t >= 0.9999999999) return 0.9999999999;
    return t;
}

// Accepting the i smallest values gives expected true positives sum(1 - x) over those, false
// positives sum(x), and false negatives the (1 - x) of the rest. Example with v = {0.1, 0.9} and
// beta 1: i=1 scores 1.8/2.0 = 0.9, i=2 scores 2/3, so the result is 0.1.
double fScoreThreshold(const std::vector<double>& v, double beta)
{
    const size_t n = v.size();
    if (n == 0) return 0;
    const double b2 = beta * beta;
    double fn = 0, tp = 0, fp = 0, best = 0;
    size_t chosen = 0; // 1-based; 0: none
    // fn starts as if every allele were rejected; each step moves one allele from fn into tp.
    for (const double x : v) fn += 1 - x;
    for (size_t i = 1; i <= n; ++i) {
        const double x = v[i - 1];
        tp += 1 - x;
        fn -= 1 - x;
        fp += x;
        const double f = (1 + b2) * tp / (b2 * fn + (1 + b2) * tp + fp);
        // A later index wins a tie; a score that is no number never wins.
        if (f >= best) {
            best = f;
            chosen = i;
        }
    }
    // chosen stays 0 only when every score is NaN.
    if (chosen == 0) return 0;
    // Accepting every allele returns 1.0 rather than the last value, since a value equal to the
    // threshold passes anyway.
    if (chosen == n) return 1.0;
    return v[chosen - 1];
}

// Only contigs listed in contigs are merged. The multimap keeps repeated positions, so neither
// side's alleles are lost.
void TNFilterThreshold::merge(const TNFilterThreshold& other, const std::vector<Contig>& contigs)
{
    for (const Contig& c : contigs) {
        const auto it = other.probabilities.find(c.name);
        if (it == other.probabilities.end()) continue;
        std::multimap<uint32_t, double>& mine = probabilities[c.name];
        for (const auto& e : it->second) mine.emplace(e.first, e.second);
    }
}

void TNFilterThreshold::compute(const std::vector<Contig>& contigs)
{
    std::vector<double> v;
    for (const Contig& c : contigs) {
        const auto it = probabilities.find(c.name);
        if (it == probabilities.end()) continue;
        for (const auto& e : it->second) v.push_back(e.second);
    }
    // With no probabilities, current keeps its value; the constant strategy matches neither branch
    // below and leaves current as well.
    if (v.empty()) return;
    // A probability that is no number counts as a certain artefact.
    for (double& x : v)
        if (std::isnan(x)) x = 1.0;
    std::sort(v.begin(), v.end());
    if (strategy == kThresholdFScore) {
        current = fScoreThreshold(v, fScoreBeta);
    } else if (strategy == kThresholdPrecision) {
        // The running mean of the smallest i values is the expected false discovery rate of
        // accepting them. The threshold is the value before the first mean over the limit. Example
        // with {0.01, 0.02, 0.3} and limit 0.05: the means are 0.01, 0.015 and 0.11, so current
        // becomes 0.02.
        double sum = 0;
        current = 1.0;
        for (size_t i = 1; i <= v.size(); ++i) {
            sum += v[i - 1];
            if (sum / double(i) > maxFalsePositiveRate) {
                current = i == 1 ? 0 : v[i - 2];
                break;
            }
        }
    }
}

void TNFilterStats::add(const std::map<const TNFilter*, std::vector<double>>& probs,
                        const std::vector<double>& combined, double t)
{
    for (const double p : combined) {
        // A NaN fails p <= t and is then skipped, so it counts as neither passing nor missed.
        if (p <= t) {
            ++passing;
            falsePositives += p;
            truePositives += 1 - p;
        } else if (!std::isnan(p)) {
            falseNegatives += 1 - p;
        }
    }
    for (const auto& [filter, v] : probs) {
        if (v.empty()) continue;
        std::vector<double>& mine = perFilter[filter->name()];
        // Each filter's entry is {false positives, false negatives}, zeroed at its first use.
        if (mine.empty()) mine.assign(2, 0.0);
        for (size_t i = 0; i < v.size() && i < combined.size(); ++i) {
            const double q = v[i];
            if (std::isnan(q)) continue;
            // A filter owns a rejection when its own probability is nonzero and reaches t, within
            // 1e-10; the allele's expected truth (1 - combined) becomes its false negative.
            // Otherwise, on a passing allele, its q adds to the false positives it let through.
            if (q > 1e-10 && q > t - 1e-10) {
                if (!std::isnan(combined[i])) mine[1] += 1 - combined[i];
            } else if (combined[i] <= t) {
                mine[0] += q;
            }
        }
    }
}

void TNFilterStats::merge(const TNFilterStats& other)
{
    passing += other.passing;
    truePositives += other.truePositives;
    falsePositives += other.falsePositives;
    falseNegatives += other.falseNegatives;
    for (const auto& [name, v] : other.perFilter) {
        std::vector<double>& mine = perFilter[name];
        if (mine.empty()) mine.assign(2, 0.0);
        mine[0] += v[0];
        mine[1] += v[1];
    }
}

bool TNFilterStats::write(FILE* out, double threshold) const
{
    const double found = truePositives + falseNegatives;
    bool ok = std::fprintf(out, "#<METADATA>threshold=%.3f\n", threshold) > 0;
    // FDR is the expected false positives per passing allele. Sensitivity is tp / (tp + fn), and 0
    // when nothing was expected.
    ok = ok && std::fprintf(out, "#<METADATA>fdr=%.3f\n", passing > 0 ? falsePositives / double(passing) : 0.0) > 0;
    ok = ok && std::fprintf(out, "#<METADATA>sensitivity=%.3f\n", found > 0 ? truePositives / found : 0.0) > 0;
    ok = ok && std::fputs("filter\tFP\tFDR\tFN\tFNR\n", out) >= 0;
    for (const auto& [name, v] : perFilter) {
        // Once a write fails, no further rows are written.
        if (!ok) break;
        if (v[0] + v[1] < 1e-10) continue;
        ok = std::fprintf(out, "%s\t%.2f\t%.2f\t%.2f\t%.2f\n", name.c_str(), v[0],
                          passing > 0 ? v[0] / double(passing) : 0.0, v[1], found > 0 ? v[1] / found : 0.0) > 0;
    }
    return ok;
}

std::map<std::string, std::string> readTNFilterInputStats(const std::string& algo, const std::string& path)
{
    TableFile in(algo, "stats", path);
    std::map<std::string, std::string> out;
    std::string line;
    // The first line is taken as the header and discarded unread. Lines without a tab are skipped.
    in.next(line); // the header
    while (in.next(line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        // Two values for one statistic: neither can be trusted.
        if (!out.emplace(line.substr(0, tab), line.substr(tab + 1)).second)
            in.failLine("a second \"" + line.substr(0, tab) + "\" line");
    }
    in.close();
    return out;
}

double callableOf(const std::string& algo, const std::map<std::string, std::string>& stats, const std::string& path)
{
    const auto it = stats.find("callable");
    if (it == stats.end())
        throw InputError(named_error(algo, "Callable statistic is not found in the stats file %s", path.c_str()));
    double v = 0;
    // The value must parse fully as a finite, non-negative number; "-1" and "inf" are refused.
    if (parseDouble(it->second.c_str(), v) != 0 || !std::isfinite(v) || v < 0)
        throw InputError(named_error(algo, "callable value \"%s\" in the stats file %s is not a count",
                                     it->second.c_str(), path.c_str()));
    return v;
}
