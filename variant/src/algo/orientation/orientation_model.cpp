/*
 * Fits prior probabilities over states for each representative reference context, by
 * expectation-maximization over the folded ref histograms, alt histograms and alt table. States 0
 * to 3 are the F1R2 artefacts and 4 to 7 the F2R1 artefacts, one per alternate base A, C, G, T,
 * followed by the genotype states hom ref to hom var. init() must run first: it sets the context
 * list, the starting priors and one allele-fraction and one orientation distribution per state.
 * fit() weights every depth bin and alt-table site by its posterior and turns the sums into new
 * priors until each context stops moving. writePriorTable() expands the fit to all 64 contexts,
 * and loadPriorTable() reads such a table back.
 */
#include "algo/orientation/orientation_model.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/error.h"
#include "base/parse.h"
#include "base/text_util.h"
#include "base/table_file.h"
#include "base/log_math.h"
#include "base/output_file.h"

using namespace orientation;

namespace {

// Multiplying a natural log by this constant gives a log10, which is what normalizeLog10 expects.
constexpr double kLog10E = 0.4342944819032518;
// This is the log prior of states that cannot occur, and the score of every state posterior()
// leaves unscored.
constexpr double kImpossible = -1000000.0;

} // namespace

void ReadOrientationModel::init()
{
    contexts = representativeContexts();
    initPriors();
    buildDistributions();
    for (const std::string& c : contexts) refExamples[c] = altExamples[c] = examples[c] = 0;
}

void ReadOrientationModel::initPriors()
{
    for (const std::string& c : contexts) {
        const int r = contextBaseIndex(c[1]);
        // Each state starts at 0.1. The two artefact states whose alternate is the middle
        // reference base are set to 0, so the other ten sum to 1. Example: for ACG, states 1 and 5
        // (f1r2_c and f2r1_c) are zeroed. The same values serve as the pseudo-counts of every
        // M-step.
        std::vector<double> pc(kStates, 0.1), lp(kStates, std::log(0.1));
        if (r < 4) {
            pc[size_t(r)] = pc[size_t(r) + 4] = 0;
            lp[size_t(r)] = lp[size_t(r) + 4] = kImpossible;
        }
        pseudoCounts[c] = pc;
        priors[c] = pc;
        logPriors[c] = lp;
    }
}

void ReadOrientationModel::buildDistributions()
{
    alleleFraction.clear();
    orientation.clear();
    // States are emplaced in index order, which posterior() relies on. F2R1 states use the F1R2
    // orientation parameters swapped, mirroring them. Genotype states share the symmetric shape g
    // for orientation, and hom var uses the hom-ref allele-fraction parameters swapped.
    for (int s = 0; s < 4; ++s) {
        alleleFraction.emplace_back(artifactAlpha, artifactBeta);
        orientation.emplace_back(artifactOrientationAlpha, artifactOrientationBeta);
    }
    for (int s = 4; s < 8; ++s) {
        alleleFraction.emplace_back(artifactAlpha, artifactBeta);
        orientation.emplace_back(artifactOrientationBeta, artifactOrientationAlpha);
    }
    const double g = genotypeOrientationShape;
    alleleFraction.emplace_back(homRefAlpha, homRefBeta);
    orientation.emplace_back(g, g);
    alleleFraction.emplace_back(germlineHetShape, germlineHetShape);
    orientation.emplace_back(g, g);
    alleleFraction.emplace_back(somaticHetAlpha, somaticHetBeta);
    orientation.emplace_back(g, g);
    alleleFraction.emplace_back(homRefBeta, homRefAlpha);
    orientation.emplace_back(g, g);
}

int ReadOrientationModel::f1r2State(char base)
{
    const int i = contextBaseIndex(base);
    // Example: 'G' gives state 2 here and state 6 from f2r1State; any base other than A, C, G or T
    // gives kNoState.
    return i < 4 ? i : kNoState;
}

int ReadOrientationModel::f2r1State(char base)
{
    const int i = contextBaseIndex(base);
    return i < 4 ? i + 4 : kNoState;
}

std::vector<double> ReadOrientationModel::posterior(const std::string& context, char alt, int32_t altReads,
                                                    int32_t f1r2, int32_t depth, bool excludeHomRef) const
{
    std::vector<double> L(kStates, kImpossible);
    auto it = logPriors.find(context);
    // The context must have log priors. After init() only the 32 representatives have them, while
    // after loadPriorTable() all 64 do.
    if (it == logPriors.end() || it->second.size() < size_t(kStates) || context.size() != 3 ||
        alleleFraction.size() < size_t(kStates) || orientation.size() < size_t(kStates))
        throw RuntimeError(format_error("Un-recognized reference encountered."));
    const std::vector<double>& lp = it->second;
    // A state's score is its log prior plus the allele-fraction term of (depth, altReads) plus the
    // orientation term of (altReads, f1r2).
    auto score = [&](int s) {
        L[size_t(s)] = lp[size_t(s)] + alleleFraction[size_t(s)].logProbability(depth, altReads) +
                       orientation[size_t(s)].logProbability(altReads, f1r2);
    };
    const int r = contextBaseIndex(context[1]), d = contextBaseIndex(alt);
    // Only the two artefact states of this alternate are scored. When the alternate is the middle
    // base, as for the ref histograms, or is not A, C, G or T, only the genotype states are
    // scored.
    if (d < 4 && d != r) {
        score(d);
        score(d + 4);
    }
    for (int s = kHomRef; s <= kHomVar; ++s) score(s);
    for (double& v : L) v *= kLog10E;
    if (excludeHomRef) L[kHomRef] = -std::numeric_limits<double>::infinity();
    normalizeLog10(L.data(), L.data() + L.size(), false, false);
    return L;
}

void ReadOrientationModel::expectRefHistograms(const HistogramSet& ref, Expected& e) const
{
    for (const std::string& c : contexts) {
        auto h = ref.histograms.find(c);
        if (h == ref.histograms.end() || ref.bins == nullptr) continue;
        std::vector<double>& out = e[c];
        out.resize(kStates, 0.0);
        const std::vector<int32_t>& bounds = ref.bins->boundaries;
        // Each bin is scored once, at its first depth with no alternate reads, and weighted by its
        // site count. Example: with step-2 bins, sites at depths 3 and 4 are all scored as depth
        // 3. Only representative keys are looked up, so the histograms must already be folded.
        for (int32_t b : bounds) {
            const size_t bin = size_t(ref.bins->binOf(b));
            const int64_t n = bin < h->second.counts.size() ? h->second.counts[bin] : 0;
            if (n == 0) continue;
            const std::vector<double> p = posterior(c, c[1], 0, 0, b, false);
            for (int s = 0; s < kStates; ++s) out[size_t(s)] += double(n) * p[size_t(s)];
        }
    }
}

void ReadOrientationModel::expectAltHistograms(const HistogramSet& alt, Expected& e) const
{
    for (const std::string& c : contexts) {
        for (const std::string& k : alt.keys) {
            if (k.size() < 10 || k.compare(0, 3, c) != 0 || k[4] == c[1]) continue;
            auto h = alt.histograms.find(k);
            if (h == alt.histograms.end() || alt.bins == nullptr) continue;
            // The key's character 7 is '1' for F1R2 and '2' for F2R1. Example: "ACG_T_F2R1" is
            // scored as alt T with one read and f1r2 0.
            const int32_t f = k[7] == '1' ? 1 : 0;
            std::vector<double>& out = e[c];
            out.resize(kStates, 0.0);
            for (int32_t b : alt.bins->boundaries) {
                const size_t bin = size_t(alt.bins->binOf(b));
                const int64_t n = bin < h->second.counts.size() ? h->second.counts[bin] : 0;
                if (n == 0) continue;
                const std::vector<double> p = posterior(c, k[4], 1, f, b, false);
                for (int s = 0; s < kStates; ++s) out[size_t(s)] += double(n) * p[size_t(s)];
            }
        }
    }
}

void ReadOrientationModel::expectAltTable(const AltTable& table, Expected& e) const
{
    for (const std::string& c : contexts) {
        auto sites = table.find(c);
        if (sites == table.end()) continue;
        std::vector<double>& out = e[c];
        out.resize(kStates, 0.0);
        // Each site adds its own posterior once, computed from its exact counts and depth.
        for (const SiteStats& s : sites->second) {
            const std::vector<double> p = posterior(c, s.alt, s.altCount, s.altF1R2, s.depth, false);
            for (int j = 0; j < kStates; ++j) out[size_t(j)] += p[size_t(j)];
        }
    }
}

void ReadOrientationModel::fit(const HistogramSet& ref, const HistogramSet& alt, const AltTable& altTable)
{
    for (const std::string& k : ref.keys) {
        auto h = ref.histograms.find(k);
        // Example counts: refExamples is the site total of each ref histogram. altExamples adds
        // the alt-histogram totals of every key with that context prefix, plus the number of
        // alt-table sites.
        if (h != ref.histograms.end()) refExamples[k] = int32_t(h->second.total);
    }
    for (const std::string& k : alt.keys) {
        auto h = alt.histograms.find(k);
        if (h != alt.histograms.end()) altExamples[k.substr(0, 3)] += int32_t(h->second.total);
    }
    for (const auto& [c, sites] : altTable) altExamples[c] += int32_t(sites.size());
    for (const std::string& c : contexts) examples[c] = refExamples[c] + altExamples[c];

    // Each pass keeps only the contexts that are still moving. So the expectation steps work on
    // unconverged contexts only, and a successful fit leaves contexts empty. A second fit()
    // without init() updates nothing.
    for (int32_t iteration = 0; iteration < maxIterations && !contexts.empty(); ++iteration) {
        Expected e1, e2, e3;
        expectRefHistograms(ref, e1);
        expectAltHistograms(alt, e2);
        expectAltTable(altTable, e3);
        std::vector<std::string> next;
        for (const std::string& c : contexts) {
            std::vector<double> v(kStates, 0.0);
            double sum = 0;
            // The M-step sums the three expectations and the pseudo-count for each state, then
            // normalizes. The change is the Euclidean distance between the new and old prior
            // vectors; a context stays in the list while it exceeds tolerance.
            for (int s = 0; s < kStates; ++s) {
                for (const Expected* e : {&e1, &e2, &e3}) {
                    auto it = e->find(c);
                    if (it != e->end()) v[size_t(s)] += it->second[size_t(s)];
                }
                v[size_t(s)] += pseudoCounts[c][size_t(s)];
                sum += v[size_t(s)];
            }
            double d = 0;
            std::vector<double>& prior = priors[c];
            std::vector<double>& logPrior = logPriors[c];
            for (int s = 0; s < kStates; ++s) {
                v[size_t(s)] /= sum;
                d += (v[size_t(s)] - prior[size_t(s)]) * (v[size_t(s)] - prior[size_t(s)]);
            }
            d = std::sqrt(d);
            prior = v;
            for (int s = 0; s < kStates; ++s) logPrior[size_t(s)] = std::log(v[size_t(s)]);
            if (d > tolerance) next.push_back(c);
        }
        contexts.swap(next);
    }
    // The error names the first context still unconverged after maxIterations passes.
    if (!contexts.empty()) {
        char n[32];
        std::snprintf(n, sizeof n, "%d", maxIterations);
        throw Exception(format_error("ERROR: Reference context %s failed to converge in %s iterations.",
                                     contexts.front().c_str(), n));
    }
}

void ReadOrientationModel::writePriorTable(const std::string& path, const std::string& sample,
                                           const std::string& who) const
{
    FILE* f = openOutputFile(path);
    if (f == nullptr)
        throw InvalidArgument(named_error(who, "cannot open file %s, %s", path.c_str(), std::strerror(errno)));
    bool ok = std::fprintf(f, "#<METADATA>SAMPLE=%s\n", sample.c_str()) >= 0;
    ok = ok && std::fputs("context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\t"
                          "hom_ref\tgermline_het\tsomatic_het\thom_var\tnum_examples\tnum_alt_examples\n",
                          f) != EOF;
    static const std::vector<double> none(kStates, 0.0);
    // One row is written per context of the 64, in sorted order, each from its representative's
    // priors. A representative without priors writes zeros.
    for (const std::string& x : allContexts()) {
        if (!ok) break;
        const std::string& r = contextRepresentative().at(x);
        auto p = priors.find(r);
        const std::vector<double>& v = p != priors.end() && p->second.size() == size_t(kStates) ? p->second : none;
        double row[kStates];
        for (int s = 0; s < kStates; ++s) row[s] = v[size_t(s)];
        if (r != x) {
            // The other strand: F1R2 and F2R1 swap and the bases complement.
            for (int b = 0; b < 4; ++b) {
                // The complement of base index b is 3 - b in ACGT order. Example: CGT takes its
                // f1r2_a from state 7 of ACG (f2r1_t) and its f2r1_c from state 2 (f1r2_g). The
                // genotype columns are copied as they are.
                row[b] = v[size_t(4 + 3 - b)];
                row[4 + b] = v[size_t(3 - b)];
            }
        }
        auto count = [](const std::map<std::string, int32_t>& m, const std::string& c) {
            auto it = m.find(c);
            return it != m.end() ? it->second : 0;
        };
        ok = std::fprintf(f, "%s\t%s", x.c_str(), reverseComplement(x).c_str()) >= 0;
        for (int s = 0; ok && s < kStates; ++s) ok = std::fprintf(f, "\t%g", row[s]) >= 0;
        // Both rows of a reverse-complement pair show the representative's example counts.
        ok = ok && std::fprintf(f, "\t%d\t%d\n", count(examples, r), count(altExamples, r)) >= 0;
    }
    if (!ok) {
        // errno is saved before discardOutputFile can change it, so the message reports the write
        // error.
        const int e = errno;
        discardOutputFile(f);
        throw RuntimeError(format_error("Failed to close file %s: %s", path.c_str(), std::strerror(e)));
    }
    if (closeOutputFile(f) != 0)
        throw RuntimeError(format_error("Failed to close file %s: %s", path.c_str(), std::strerror(errno)));
}

void ReadOrientationModel::loadPriorTable(const std::string& path, const std::string& sample)
{
    static const char* const kColumns[] = {
        "context", "rev_comp", "f1r2_a",  "f1r2_c",       "f1r2_g",      "f1r2_t",  "f2r1_a",       "f2r1_c",
        "f2r1_g",  "f2r1_t",   "hom_ref", "germline_het", "somatic_het", "hom_var", "num_examples", "num_alt_examples"};
    constexpr size_t kPriorColumns = 2 + kStates, kAllColumns = kPriorColumns + 2;
    // Loading replaces any fitted priors, and keys them by all 64 contexts rather than the
    // representatives.
    priors.clear();
    logPriors.clear();
    TableFile in("", "orientation bias prior table", path);
    bool marked = false, header = false;
    std::string line;
    while (in.next(line)) {
        if (!line.empty() && line[0] == '#') {
            marked = true;
            // Any '#' line marks the table, but only a SAMPLE= value is checked. Everything after
            // "SAMPLE=" must equal the sample name, so "#<METADATA>SAMPLE=T" matches sample T
            // only.
            const size_t at = line.find("SAMPLE=");
            if (at != std::string::npos && line.substr(at + 7) != sample)
                throw InvalidArgument(format_error(
                    "Sample name in orientation bias prior table file %s does not match tumor sample name. ",
                    path.c_str()));
            continue;
        }
        if (line.empty()) continue;
        const std::vector<std::string> fields = splitString(line, '\t');
        if (!header) {
            // The columns are checked by name: a table with a column left out
            // or moved would otherwise read another column as a prior.
            bool ok = fields.size() == kPriorColumns || fields.size() == kAllColumns;
            for (size_t i = 0; ok && i < fields.size(); ++i) ok = fields[i] == kColumns[i];
            if (!ok)
                in.failLine("a header other than \"context, rev_comp, f1r2_a ... hom_var, num_examples, "
                            "num_alt_examples\"");
            header = true;
            continue;
        }
        if (fields.size() != kPriorColumns && fields.size() != kAllColumns)
            throw InvalidArgument(format_error(
                "Incomplete line in orientation bias prior table file %s: line %s has %s fields, not %s or %s",
                path.c_str(), std::to_string(in.lineNumber()).c_str(), std::to_string(fields.size()).c_str(),
                std::to_string(kPriorColumns).c_str(), std::to_string(kAllColumns).c_str()));
        const std::string& context = fields[0];
        if (contextRepresentative().count(context) == 0) in.failLine("\"" + context + "\" is no reference context");
        std::vector<double> values(kStates);
        double sum = 0;
        for (int s = 0; s < kStates; ++s) {
            const std::string& text = fields[2 + size_t(s)];
            // A prior is a probability: NaN, infinity, a negative value or
            // one above 1 is no prior.
            if (parseDoubleInRange(text.c_str(), 0.0, 1.0, values[size_t(s)]) != 0)
                throw InvalidArgument(format_error(
                    "Invalid value in orientation bias prior table file %s line %s: %s \"%s\" is no probability",
                    path.c_str(), std::to_string(in.lineNumber()).c_str(), kColumns[2 + s], text.c_str()));
            sum += values[size_t(s)];
        }
        // The table holds fitted probabilities, which sum to 1 (written with
        // six digits each).
        if (std::fabs(sum - 1) > 1e-3)
            in.failLine("the priors of " + context + " sum to " + std::to_string(sum) + ", not 1");
        // The count columns are validated but not stored, so examples stay empty after a load.
        for (size_t i = kPriorColumns; i < fields.size(); ++i) {
            int32_t n = 0;
            if (parseIntInRange(fields[i].c_str(), 0, std::numeric_limits<int32_t>::max(), n) != 0)
                in.failLine(std::string(kColumns[i]) + " \"" + fields[i] + "\" is no count");
        }
        // Two rows for one context: whichever won would be a guess.
        if (priors.count(context) != 0) in.failLine("a second row for the context " + context);
        std::vector<double> logs(kStates);
        // A prior of 0 becomes a log prior of minus infinity.
        for (int s = 0; s < kStates; ++s) logs[size_t(s)] = std::log(values[size_t(s)]);
        priors[context] = values;
        logPriors[context] = logs;
    }
    // A header with no '#' line gets its own message; a file with neither is reported as empty.
    if (!marked && header) in.fail("no #<METADATA>SAMPLE= line before the rows");
    if (!marked) throw RuntimeError(format_error("Empty orientation bias prior table file %s", path.c_str()));
    // The filter asks for the priors of every context it meets.
    for (const std::string& c : allContexts())
        if (priors.count(c) == 0)
            in.fail("no row for the context " + c + " (" + std::to_string(priors.size()) + " of the " +
                    std::to_string(allContexts().size()) + " contexts)");
    in.close();
}
