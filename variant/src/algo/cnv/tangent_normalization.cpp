/*
 * Computes tangent-normalised coverage and checks it. Counts become log2 ratios to their column
 * mean, centred on column medians. The panel's pseudo-inverse turns them into per-sample
 * coefficients, and the panel maps those back to a projection that is then taken away. The
 * returned TangentResult owns the normalised values, the coefficients, a copy of the counts and
 * the pre-projection ratios. write and files must agree on file names. findSuspiciousSamples reads
 * the normalised values together with the counts' names and targets.
 */
#include "algo/cnv/tangent_normalization.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/cnv/order_stats.h"
#include "algo/cnv/pon_file.h"
#include "base/error.h"

namespace {

// log2(1e-9): the floor of a log ratio; values within one of it are taken
// as no coverage and left out of the projection.
constexpr double kLogFloor = -29.897352853986263;
constexpr double kProjectionCut = -28.897352853986263;
constexpr double kSuspiciousDistance = 0.12;

} // namespace

std::unique_ptr<TangentResult> tangentNormalize(const TargetWeightMatrix& counts, const PanelOfNormals& panel)
{
    std::unique_ptr<TargetWeightMatrix> logRatios = counts.clone();
    TargetWeightMatrix& L = *logRatios;
    const std::vector<double> means = columnMeans(L);
    for (int32_t r = 0; r < L.rows; ++r)
        for (int32_t c = 0; c < L.cols; ++c) {
            // Dividing by the column mean cancels each sample's depth: 50 reads in a column
            // averaging 100 gives 0.5, which is log2 -1. Ratios below 1e-9, zero counts included,
            // take the fixed floor instead of minus infinity.
            const double ratio = L.rowData[r][c] / means[c];
            L.rowData[r][c] = ratio < 1e-9 ? kLogFloor : std::log2(ratio);
        }
    // The data just changed, so any cached medians are marked stale and getColumnMedians
    // recomputes them from the log ratios.
    L.rowMediansValid = false;
    L.columnMediansValid = false;
    const std::vector<double> medians = L.getColumnMedians();
    for (int32_t r = 0; r < L.rows; ++r)
        for (int32_t c = 0; c < L.cols; ++c) L.rowData[r][c] -= medians[c];
    L.rowMediansValid = false;
    L.columnMediansValid = false;

    // The cut works on a copy, so L, later kept as preTangent, still holds the floored values.
    std::unique_ptr<TargetWeightMatrix> projected = L.clone();
    for (auto& row : projected->rowData)
        for (double& v : row)
            if (v <= kProjectionCut) v = 0.0;

    auto result = std::make_unique<TangentResult>();
    result->betaHats = std::make_unique<RowMajorMatrix>(panel.numEigenSamples, L.cols);
    // betaHats is the pseudo-inverse times the cut copy, giving one coefficient per eigen-sample
    // per sample.
    panel.reducedPonPinv->multiply(*projected, *result->betaHats);
    projected.reset();
    result->tangentNormals = std::make_unique<RowMajorMatrix>(panel.numTargets, L.cols);
    panel.reducedPon->multiply(*result->betaHats, *result->tangentNormals);
    // The projection is taken from the centred ratios, with tangentNormals as both operand and
    // output, so preTangent keeps the values from before the projection.
    L.subtract(*result->tangentNormals, *result->tangentNormals);
    result->counts = counts.clone();
    result->preTangent = std::move(logRatios);
    return result;
}

void TangentResult::write(const std::string& prefix) const
{
    std::vector<std::string> labels;
    labels.reserve(counts->targets.size());
    char buf[64];
    for (const Target* t : counts->targets) {
        // Target starts are 0-based and printed 1-based; stops are printed as stored. For example,
        // start 99 and stop 200 give \t100\t200\t, well within the 64 bytes.
        std::snprintf(buf, sizeof buf, "\t%u\t%u\t", t->start + 1, t->stop);
        labels.push_back(t->contig + std::string(buf) + t->name);
    }
    std::string header = "contig\tstart\tstop\tname";
    for (const char* s : counts->sampleNames) header += std::string("\t") + s;
    tangentNormals->writeText((prefix + ".tn.tsv").c_str(), header, labels);
    // betaHats has no target rows, so it is written with neither header nor labels.
    if (cnvDebugLevel != 0) {
        betaHats->writeText((prefix + ".betaHats.txt").c_str(), "", {});
        preTangent->writeText((prefix + ".preTangent.txt").c_str(), header, labels);
    }
}

std::vector<std::string> TangentResult::files(const std::string& prefix)
{
    if (cnvDebugLevel == 0) return {prefix + ".tn.tsv"};
    return {prefix + ".tn.tsv", prefix + ".betaHats.txt", prefix + ".preTangent.txt"};
}

std::vector<const char*> findSuspiciousSamples(const TangentResult& result)
{
    const RowMajorMatrix& T = *result.tangentNormals;
    const std::vector<const char*>& names = result.counts->sampleNames;
    const std::vector<const Target*>& targets = result.counts->targets;
    if (names.size() != static_cast<size_t>(T.cols))
        throw InvalidArgument(format_error(
            "The number of targets in the input tangent normalization result does not match the number of samples"));
    std::vector<int32_t> candidates;
    // Every sample starts as a candidate. A sample flagged in any run is dropped from the list, so
    // it is reported at most once.
    for (int32_t c = 0; c < T.cols; ++c) candidates.push_back(c);
    std::vector<const char*> suspicious;

    // One run of targets [s, e), reported under the contig it began on.
    auto examine = [&](int32_t s, int32_t e, const char* contig) {
        const int32_t h = e - s;
        std::vector<double> all;
        all.reserve(static_cast<size_t>(h) * T.cols);
        for (int32_t r = s; r < e; ++r)
            for (int32_t c = 0; c < T.cols; ++c) all.push_back(std::exp2(T.get(r, c)));
        const double E = medianOfCopy(all.data(), static_cast<int32_t>(all.size()));
        const int32_t q = h / 4;
        std::vector<double> values(static_cast<size_t>(h));
        for (auto it = candidates.begin(); it != candidates.end();) {
            const int32_t c = *it;
            for (int32_t r = s; r < e; ++r) values[r - s] = std::exp2(T.get(r, c));
            bool flagged = false;
            for (int32_t j = 0; j < 4 && !flagged; ++j) {
                // Each quarter holds h/4 values starting at j*h/4, computed in 64 bits. For h = 10
                // the quarters start at 0, 2, 5 and 7 with two values each, so rows 4 and 9 of the
                // run fall in none. Because h is at least 4 here, every quarter holds a value.
                const int32_t from = static_cast<int32_t>(static_cast<int64_t>(j) * h / 4);
                const double D = medianOfCopy(values.data() + from, q);
                // Either direction counts. The first quarter that is off by the distance flags the
                // sample and skips its remaining quarters.
                if (std::fabs(D - E) >= kSuspiciousDistance) {
                    std::fprintf(stderr,
                                 "Sample #%d %s is suspicious at contig %s with partial median %g larger than %g.\n", c,
                                 names[c], contig, D - E, kSuspiciousDistance);
                    suspicious.push_back(names[c]);
                    flagged = true;
                }
            }
            it = flagged ? candidates.erase(it) : std::next(it);
        }
    };

    const int32_t n = static_cast<int32_t>(targets.size());
    const char* current = nullptr;
    int32_t start = 0;
    for (int32_t i = 0; i < n; ++i) {
        const char* contig = targets[i]->contig;
        if (current == nullptr) {
            current = contig;
            start = i;
            continue;
        }
        const bool last = i == n - 1;
        if (!last && std::strcmp(contig, current) == 0) continue;
        const int32_t end = last ? i + 1 : i;
        // A short run joins the next one.
        if (end - start <= 3) continue;
        examine(start, end, current);
        current = contig;
        start = i;
    }
    return suspicious;
}
