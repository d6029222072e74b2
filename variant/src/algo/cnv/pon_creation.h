// The numerical steps of panel-of-normals creation, on a targets x samples
// matrix of count fractions (each sample's counts divided by its total):
//
//   filterTargetsByMedian            drops targets with low median fractions
//                                    and divides the others by their medians
//                                    (the target factors);
//   TargetWeightMatrix::qualityControl   drops samples and targets with too
//                                    many zeros and samples with extreme
//                                    medians, imputes zeros, truncates
//                                    outliers and turns the values into
//                                    centred log2 ratios;
//   TargetWeightMatrix::createPanelOfNormals   decomposes that log2 panel and
//                                    keeps the leading eigen-samples with the
//                                    pseudo-inverses tangent normalisation
//                                    needs (matrix.h declares both members).
//
// Every step reports what it removed on standard error; a non-zero debug
// level adds the thresholds, a level above 1 every element touched.
#pragma once

#include <vector>

#include "algo/cnv/matrix.h"

// Rounds every fraction to four significant digits (values at or below
// 1e-10 become 0), removes the targets whose median lies below the given
// percentile of the target medians and those whose median is 0 (with a
// warning), and divides every remaining row by its median.  Returns those
// medians, one per remaining row.  Throws RuntimeError when no target is
// left.
std::vector<double> filterTargetsByMedian(TargetWeightMatrix& matrix, double percentile);
