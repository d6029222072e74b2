// Tangent normalisation: a sample's log2 coverage ratios minus their
// projection onto the reduced panel of normals (the leading eigen-samples),
// which removes the coverage pattern the normal samples share.  Panel
// creation also uses it on the panel's own samples to measure per-target
// variances and to find samples whose profile is uneven within a contig.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/matrix.h"

class PanelOfNormals;

struct TangentResult {
    std::unique_ptr<RowMajorMatrix> tangentNormals; // targets x samples
    std::unique_ptr<RowMajorMatrix> betaHats;       // eigen-samples x samples: projection coefficients
    std::unique_ptr<TargetWeightMatrix> counts;     // a copy of the input (names and targets shared)
    std::unique_ptr<TargetWeightMatrix> preTangent; // the centred log2 ratios before the projection

    // <prefix>.tn.tsv: one line per target (contig, 1-based start, stop,
    // name, then its value in every sample) under a header naming every
    // sample; with a non-zero debug level also <prefix>.betaHats.txt and
    // <prefix>.preTangent.txt.  Throws RuntimeError when a file cannot be
    // written.
    void write(const std::string& prefix) const;
    // The names write gives its files at the current debug level.
    static std::vector<std::string> files(const std::string& prefix);
};

// Normalises the counts (targets x samples; the rows must be the panel's
// targets in the panel's order) against the panel: each value becomes
// log2(value / its column mean) (at least log2(1e-9)), centred on its
// column's median, minus its projection onto the reduced panel, in which
// floored values take no part.  Throws InvalidArgument "Invalid matrix
// dimension." when the rows do not match the panel.
std::unique_ptr<TangentResult> tangentNormalize(const TargetWeightMatrix& counts, const PanelOfNormals& panel);

// The samples whose tangent-normalised values differ within a contig: for
// each run of more than 3 targets of one contig (shorter runs join the
// next), a sample is suspicious when the median of 2^value over a quarter of
// the run lies 0.12 or more from the median over the whole run and all
// samples.  Each is reported once on standard error; the names are those of
// the result's counts.  Throws InvalidArgument when the counts name another
// number of samples than the result holds.
std::vector<const char*> findSuspiciousSamples(const TangentResult& result);
