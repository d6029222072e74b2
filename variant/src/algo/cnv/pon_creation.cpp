/*
 * Builds a panel of normals from a targets x samples count matrix. CNV::createPanel first filters
 * countMatrix by target median in place. Unless QC is off, it then runs a trial pass: a clone goes
 * through qualityControl, createPanelOfNormals decomposes it with up to 20 eigen-samples, the
 * panel's own samples are tangent-normalised against it, and suspicious samples are removed from
 * the count matrix. The final pass repeats quality control on a fresh clone and builds the panel
 * that is saved. Each panel holds raw pointers to its pass's count and QC matrices, plus copies of
 * the target factors and target list.
 */
#include "algo/cnv/pon_creation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algo/cnv/cnv.h"
#include "algo/cnv/order_stats.h"
#include "algo/cnv/pon_file.h"
#include "algo/cnv/tangent_normalization.h"
#include "base/error.h"

namespace {

// Below this a value counts as zero.
constexpr double kZero = 1e-10;

// Zero counting and imputation both use this test, so any value with magnitude below 1e-10 counts
// as zero.
bool isZero(double v) { return std::fabs(v) < kZero; }

// Four significant digits for fractions, three decimals otherwise.
double roundFraction(double x)
{
    // Example: 0.0123456 is scaled by 100 to 1.23456, rounded to 1.235 and scaled back to 0.01235,
    // while 2.34567 takes the branch below and becomes 2.346; values at or below 1e-10 also go
    // below, where tiny ones round to 0.
    if (x > kZero && x < 1) {
        double scale = 1.0;
        while (x < 1) {
            x *= 10;
            scale *= 10;
        }
        return std::round(x * 1000) / 1000 / scale;
    }
    return std::round(x * 1000) / 1000;
}

[[noreturn]] void noTargetsLeft()
{
    throw RuntimeError(format_error("All target probes are removed. Cannot perform CNV PoN creation. Exiting."));
}

[[noreturn]] void noSamplesLeft()
{
    throw RuntimeError(format_error("All samples are removed. Cannot perform CNV PoN creation. Exiting."));
}

// Removes the columns listed (ascending) from the end, so that the other
// indices stay valid.
void removeColumns(TargetWeightMatrix& m, const std::vector<int32_t>& ascending)
{
    for (auto it = ascending.rbegin(); it != ascending.rend(); ++it) m.removeColumn(*it);
}

int32_t zerosInColumn(const TargetWeightMatrix& m, int32_t c)
{
    int32_t n = 0;
    // rowData is indexed [row][column], so counting one column walks every row.
    for (int32_t r = 0; r < m.rows; ++r) n += isZero(m.rowData[r][c]);
    return n;
}

int32_t zerosInRow(const TargetWeightMatrix& m, int32_t r)
{
    int32_t n = 0;
    for (double v : m.rowData[r]) n += isZero(v);
    return n;
}

} // namespace

std::vector<double> filterTargetsByMedian(TargetWeightMatrix& m, double percentile)
{
    // Rounding comes before the medians, so the thresholds below see the rounded fractions.
    for (auto& row : m.rowData)
        for (double& v : row) v = roundFraction(v);
    // The cached medians no longer match the rounded values, so both are marked stale and rebuilt.
    m.rowMediansValid = false;
    m.columnMediansValid = false;
    m.computeMedians("all");
    std::vector<double> medians = m.getRowMedians();
    // The percentile is taken among the row medians, one per target; kOnCopy leaves that vector
    // unpermuted.
    const double threshold = computePercentile(medians.data(), m.rows, kOnCopy, percentile);
    if (cnvDebugLevel != 0) {
        std::fprintf(stderr, "Column medians: ");
        for (double v : m.columnMedians) std::fprintf(stderr, "%g, ", v);
        std::fprintf(stderr, "\nRemoving targets with low medians (threshold = %g).\n", threshold);
    }
    // A target without reads in most samples has a median of 0: it cannot
    // normalise anything (its factor would divide by 0), whatever the
    // threshold.
    std::vector<int32_t> removed;
    size_t zeroMedians = 0;
    for (int32_t r = 0; r < m.rows; ++r) {
        const double median = m.rowMedians[r];
        // Negative medians are treated like zero ones and removed as well.
        const bool zero = median <= 0;
        // A target is low only when its median lies more than 1e-5 below the threshold, relative
        // to the threshold; a threshold of 0 or less turns this test off. Example: with threshold
        // 0.002, median 0.0019999 gives -5e-5 and is removed, while 0.00199999 gives -5e-6 and is
        // kept.
        const bool low = threshold > 0 && (median - threshold) / threshold < -1e-5;
        if (!zero && !low) continue;
        // zeroMedians feeds the warning only; a target that is both zero and low is still listed
        // once in removed.
        zeroMedians += zero;
        if (cnvDebugLevel > 1) std::fprintf(stderr, "Remove target #%d with median = %g.\n", r, median);
        removed.push_back(r);
    }
    const size_t before = static_cast<size_t>(m.rows);
    m.removeRows(removed);
    if (zeroMedians != 0)
        std::fprintf(stderr, "Warning: %zu targets have a median of 0 (no reads in most samples) and are removed.\n",
                     zeroMedians);
    std::fprintf(stderr, "Removed %lu out of %lu targets with low medians below threshold %g.\n",
                 static_cast<unsigned long>(removed.size()), static_cast<unsigned long>(before), threshold);
    if (m.rows == 0) noTargetsLeft();
    // Every remaining median is positive, so the division is defined, and each row's median
    // becomes 1.
    for (int32_t r = 0; r < m.rows; ++r) {
        const double median = m.rowMedians[r];
        for (double& v : m.rowData[r]) v /= median;
    }
    // The row medians are still those before the division (removing rows
    // keeps them current).
    std::vector<double> factors = m.getRowMedians();
    m.rowMediansValid = false;
    m.columnMediansValid = false;
    return factors;
}

void TargetWeightMatrix::qualityControl(double zs, double zt, double om, double tr)
{
    // 1. Samples with too many zeros.
    {
        // Limits are counts taken as percentages of the current size and rounded up. Example: 1000
        // targets and zs = 5 give a limit of 50, so a sample with 51 zeros is dropped and one with
        // 50 is kept.
        const int32_t limit = static_cast<int32_t>(std::ceil(zs * rows / 100));
        if (cnvDebugLevel != 0)
            std::fprintf(stderr, "Remove samples with too many zeros. Max # of zeros = %d.\n", limit);
        std::vector<int32_t> drop;
        for (int32_t c = 0; c < cols; ++c) {
            const int32_t zeros = zerosInColumn(*this, c);
            if (zeros <= limit) continue;
            if (cnvDebugLevel > 1) std::fprintf(stderr, "Remove sample #%d with # of zeros = %d.\n", c, zeros);
            drop.push_back(c);
        }
        const int32_t examined = cols;
        removeColumns(*this, drop);
        std::fprintf(stderr, "Removed %d out of %d samples with too many zeros (>%d).\n", static_cast<int>(drop.size()),
                     examined, limit);
        if (cols == 0) noSamplesLeft();
    }
    // 2. Targets with too many zeros; a target without any non-zero value
    // has nothing to impute from and goes too.
    {
        // Uses cols after step 1's removals. Example: 3 samples and zt = 100 give a limit of 3; a
        // row of 3 zeros passes the limit but has no non-zero value, so it is dropped and counted
        // in allZero.
        const int32_t limit = static_cast<int32_t>(std::ceil(cols * zt / 100));
        if (cnvDebugLevel != 0)
            std::fprintf(stderr, "Remove targets with too many zeros. Max # of zeros = %d.\n", limit);
        std::vector<int32_t> drop;
        int32_t allZero = 0;
        for (int32_t r = 0; r < rows; ++r) {
            const int32_t zeros = zerosInRow(*this, r);
            if (zeros <= limit && zeros < cols) continue;
            // Counts only the rows dropped for being all zero while within the limit, so the
            // warning leaves out rows already over it.
            allZero += zeros <= limit;
            if (cnvDebugLevel > 1) std::fprintf(stderr, "Remove target #%d with # of zeros = %d.\n", r, zeros);
            drop.push_back(r);
        }
        const int32_t examined = rows;
        removeRows(drop);
        if (allZero != 0)
            std::fprintf(stderr, "Warning: %d targets without reads in any sample are removed.\n", allZero);
        std::fprintf(stderr, "Removed %d out of %d targets with too many zeros (>%d).\n", static_cast<int>(drop.size()),
                     examined, limit);
        if (rows == 0) noTargetsLeft();
    }
    // 3. Samples with extreme medians.
    {
        const std::vector<double> medians = getColumnMedians();
        // Percentiles of the column medians, taken on a copy, with om percent cut from each end.
        // Example: om = 2.5 keeps the samples whose median lies between the 2.5th and 97.5th
        // percentiles, bounds included.
        const double hi = computePercentile(medians.data(), cols, 100 - om);
        const double lo = computePercentile(medians.data(), cols, om);
        if (cnvDebugLevel != 0) std::fprintf(stderr, "Remove samples with extreme median (%g - %g).\n", lo, hi);
        std::vector<int32_t> drop;
        for (int32_t c = 0; c < cols; ++c) {
            if (!(lo > medians[c] || medians[c] > hi)) continue;
            if (cnvDebugLevel > 1)
                std::fprintf(stderr, "Remove sample #%d (%s) with median = %g.\n", c,
                             static_cast<size_t>(c) < sampleNames.size() ? sampleNames[c] : "", medians[c]);
            drop.push_back(c);
        }
        const int32_t examined = cols;
        removeColumns(*this, drop);
        std::fprintf(stderr, "Removed %d out of %d samples with extreme medians (>%g or <%g).\n",
                     static_cast<int>(drop.size()), examined, hi, lo);
        if (cols == 0) noSamplesLeft();
    }
    // 4. Zeros take the median of their target's other values.
    {
        if (cnvDebugLevel != 0)
            std::fprintf(stderr, "Impute the elements of zero values with non-zero sample median.\n");
        int32_t imputed = 0;
        std::vector<double> nonZero;
        for (int32_t r = 0; r < rows; ++r) {
            auto& row = rowData[r];
            nonZero.clear();
            for (double v : row)
                if (!isZero(v)) nonZero.push_back(v);
            // Rows without zeros are left alone; for the others one median is taken over their
            // non-zero values only, so the zeros being replaced do not pull it toward zero.
            if (nonZero.size() == row.size()) continue;
            const double median = medianOfCopy(nonZero.data(), static_cast<int32_t>(nonZero.size()));
            for (int32_t c = 0; c < cols; ++c) {
                if (!isZero(row[c])) continue;
                if (cnvDebugLevel > 1) std::fprintf(stderr, "Set element (%d, %d) %g -> %g.\n", r, c, row[c], median);
                row[c] = median;
                ++imputed;
            }
        }
        // Imputation changed values, so the caches are marked stale before step 6 reads the column
        // medians.
        rowMediansValid = false;
        columnMediansValid = false;
        std::fprintf(stderr, "Imputed %d elements with row medians.\n", imputed);
    }
    // 5. Outliers are truncated to the given percentiles of all values.
    {
        // A flattened copy: the in-place percentiles permute only it, not rowData, and both bounds
        // are known before any clamping starts.
        std::vector<double> all = toRowMajorArray();
        const int32_t n = static_cast<int32_t>(all.size());
        // Example: tr = 1 raises values below the 1st percentile to it and lowers values above the
        // 99th percentile to it.
        const double lo = computePercentile(all.data(), n, kInPlace, tr);
        const double hi = computePercentile(all.data(), n, kInPlace, 100 - tr);
        if (cnvDebugLevel != 0) std::fprintf(stderr, "Truncate outlier elements (%g - %g).\n", lo, hi);
        int32_t truncated = 0;
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < cols; ++c) {
                double& v = rowData[r][c];
                // Unchanged values are skipped, so truncated counts only the clamped elements.
                const double to = v > hi ? hi : v < lo ? lo : v;
                if (to == v) continue;
                if (cnvDebugLevel > 1) std::fprintf(stderr, "Truncate element (%d, %d) %g -> %g\n", r, c, v, to);
                v = to;
                ++truncated;
            }
        rowMediansValid = false;
        columnMediansValid = false;
        std::fprintf(stderr, "Truncated %d elements outside the bound [%g, %g].\n", truncated, hi, lo);
    }
    // 6. log2 of each value over its sample's median, 7. centred on the
    // median of the sample medians.
    {
        // Each value becomes log2 of its ratio to its sample's median; for example, 0.8 against a
        // median of 0.4 gives 1.
        const std::vector<double> medians = getColumnMedians();
        if (cnvDebugLevel != 0) std::fprintf(stderr, "Normalize by column median and apply log_2.\n");
        for (auto& row : rowData)
            for (int32_t c = 0; c < cols; ++c) row[c] = std::log2(row[c] / medians[c]);
        rowMediansValid = false;
        columnMediansValid = false;
        // The medians are recomputed on the log values, since the caches were just invalidated.
        // Their median becomes the single offset removed from every element, and medianInPlace
        // permutes only this local vector.
        std::vector<double> logMedians = getColumnMedians();
        const double centre = medianInPlace(logMedians.data(), cols);
        if (cnvDebugLevel != 0)
            std::fprintf(stderr, "subtract all matrix values with median of colMedians %g.\n", centre);
        for (auto& row : rowData)
            for (double& v : row) v -= centre;
        rowMediansValid = false;
        columnMediansValid = false;
    }
}

std::unique_ptr<PanelOfNormals> TargetWeightMatrix::createPanelOfNormals(int32_t numEigenSamples) const
{
    const int32_t m = rows, n = cols;
    // A column-major copy that decompose may overwrite (copyInput false), since nothing else reads
    // it.
    std::vector<double> a = toColumnMajorArray();
    svdMatrix full(m, n);
    // A largest singular value below 1e-9 leaves nothing to keep, so it is reported as a failed
    // SVD.
    if (!full.decompose(a.data(), 'S', 'S', false) || full.singularValues.empty() ||
        std::fabs(full.singularValues[0]) < 1e-9)
        throw RuntimeError(format_error("Failed to perform SVD on the target coverage matrix."));
    if (!full.computePseudoInverse()) throw RuntimeError(format_error("Failed to calculate pseudo-inverse."));
    // The input copy and vt are freed once the pseudo-inverse exists; truncate reads only u and
    // the singular values, so this lowers peak memory.
    a.clear();
    a.shrink_to_fit();
    full.vt.clear();
    full.vt.shrink_to_fit();
    // A numEigenSamples of 0 or less lets truncate choose the rank by its 0.7-of-mean rule; a rank
    // of 0 is a failure.
    if (!full.truncate(numEigenSamples) || full.rank <= 0)
        throw RuntimeError(format_error("Failed to get low rank target weight matrix."));
    const int32_t r = full.rank;

    // The m x rank scaled U is decomposed again for its own pseudo-inverse (rank x m); copyInput
    // keeps scaledU intact because it is moved into the panel below.
    svdMatrix reduced(m, r);
    if (!reduced.decompose(full.scaledU.data(), 'S', 'S', true) || reduced.singularValues.empty() ||
        std::fabs(reduced.singularValues[0]) < 1e-9)
        throw RuntimeError(format_error("Failed to perform SVD on the target coverage matrix."));
    if (!reduced.computePseudoInverse()) throw RuntimeError(format_error("Failed to calculate pseudo-inverse."));
    reduced.u.clear();
    reduced.vt.clear();
    // The panel takes its buffers by move: full.pseudoInverse (n x m), the k singular values,
    // scaledU (m x rank) and the reduced pseudo-inverse (rank x m).
    return std::make_unique<PanelOfNormals>(m, n, full.k, r, std::move(full.pseudoInverse),
                                            std::move(full.singularValues), std::move(full.scaledU),
                                            std::move(reduced.pseudoInverse), targets);
}

namespace {

// Panel creation stops when fewer than 3 samples or 5 targets are left.
void checkLimits(const TargetWeightMatrix& m)
{
    if (m.cols < 3) {
        std::fprintf(stderr, "Only %d samples left after filtering.\n", m.cols);
        throw RuntimeError(format_error("Not enough samples left to create Panel of Normals. Exiting..."));
    }
    if (m.rows < 5) {
        std::fprintf(stderr, "Only %d target probes left after filtering.\n", m.rows);
        throw RuntimeError(format_error("Not enough target probes left to create Panel of Normals. Exiting..."));
    }
}

// The panel's own samples, on the panel's targets, normalised against it.
std::unique_ptr<TangentResult> panelTangentNormals(const TargetWeightMatrix& counts, const TargetWeightMatrix& qc,
                                                   const PanelOfNormals& panel)
{
    // Works on a clone, so the count matrix keeps all its targets; selectRows restricts the clone
    // to the targets that survived quality control, matching the panel's rows.
    std::unique_ptr<TargetWeightMatrix> selected = counts.clone();
    selected->selectRows(qc.targets);
    return tangentNormalize(*selected, panel);
}

} // namespace

void CNV::createPanel()
{
    // Taken from the unfiltered matrix; truncate still caps the rank at min(rows, cols) of the QC
    // matrix.
    const int32_t qcEigenSamples = std::min({20, countMatrix->cols, countMatrix->rows});
    // Changes countMatrix in place: low-median targets are removed and each remaining row is
    // divided by its median, and factors keeps those medians for the panel.
    const std::vector<double> factors = filterTargetsByMedian(*countMatrix, minMedianTargetPercentile);
    checkLimits(*countMatrix);
    // Stores raw pointers to the current qcMatrix and countMatrix, so a panel must not be used
    // after qcMatrix is reset or replaced; factors and targetList are copied.
    auto adopt = [&](PanelOfNormals& p) {
        p.logNormals = qcMatrix.get();
        p.fntControlMatrix = countMatrix.get();
        p.targetFactors = factors;
        p.rawTargets = targetList;
    };
    // Rebuilds qcMatrix from the current countMatrix each time, so the final pass inherits only
    // the trial pass's sample removals, not its quality control.
    auto qualityControlled = [&]() {
        qcMatrix = countMatrix->clone();
        qcMatrix->qualityControl(maxZeroSamplePercentile, maxZeroTargetPercentile, outlierMedianSamplePercentile,
                                 truncatePercentile);
        checkLimits(*qcMatrix);
    };

    // The trial pass only finds suspicious samples; its panel, tangent result and QC matrix are
    // discarded at its end.
    if (!noQc) {
        qualityControlled();
        std::fprintf(stderr, "Starting QC with %d eigen-samples.\n", qcEigenSamples);
        std::unique_ptr<PanelOfNormals> qcPanel = qcMatrix->createPanelOfNormals(qcEigenSamples);
        std::fprintf(stderr, "SVD is done. Starting to apply PoN to calculate tangent normals.\n");
        std::unique_ptr<TangentResult> tangent = panelTangentNormals(*countMatrix, *qcMatrix, *qcPanel);
        qcPanel->targetVariances = tangent->tangentNormals->rowVariances(true);
        std::fprintf(stderr, "Tangent normals and target variances are calculated.\nStarting to identify suspicious "
                             "samples.\n");
        adopt(*qcPanel);
        // Samples are judged by their tangent normals against this trial panel and removed by name
        // from both matrices.
        const std::vector<const char*> suspicious = findSuspiciousSamples(*tangent);
        if (!suspicious.empty()) {
            std::fprintf(stderr, "%zu sample columns are removed.\n", suspicious.size());
            for (const char* s : suspicious) {
                countMatrix->removeColumnByName(s);
                qcMatrix->removeColumnByName(s);
            }
        }
        if (cnvDebugLevel != 0) {
            const std::string qc = outputPath + ".QC";
            std::fprintf(stderr, "Saving QC results into %s.\n", (qc + ".*").c_str());
            qcMatrix->writeText((qc + ".logNorm.txt").c_str(), "", {});
            countMatrix->writeText((qc + ".norm.txt").c_str(), "", {});
            tangent->write(qc);
            qcPanel->writeText(qc);
        }
        if (countMatrix->cols == 0)
            std::fprintf(stderr, "All samples are removed. No samples left to create Panel of Normals. Exiting...\n");
        // qcPanel is released before qcMatrix, whose pointer it holds after adopt.
        qcPanel.reset();
        tangent.reset();
        qcMatrix.reset();
    }
    // With no sample left the quality control below stops the run.
    if (countMatrix->cols == 0) checkLimits(*countMatrix);

    qualityControlled();
    // The count reported below comes from the panel, not from the request.
    panel = qcMatrix->createPanelOfNormals(numEigenSamples);
    std::fprintf(stderr, "SVD is done with %d eigen-samples. Starting to apply PoN to calculate tangent normals.\n",
                 panel->numEigenSamples);
    std::unique_ptr<TangentResult> tangent = panelTangentNormals(*countMatrix, *qcMatrix, *panel);
    std::fprintf(stderr, "Calculating target variances.\n");
    panel->targetVariances = tangent->tangentNormals->rowVariances(false);
    adopt(*panel);
    std::fprintf(stderr, "Saving panel of normals to %s.\n", outputPath.c_str());
    if (cnvDebugLevel != 0) {
        panel->writeText(outputPath);
        tangent->write(outputPath);
    }
    // The binary panel is saved in every run; the text forms only at a non-zero debug level.
    panel->save(outputPath);
}
