// Univariate slice sampling (stepping out and shrinkage) with the random
// generator of the copy-number Markov chains.
//
// Every draw of the chains comes from a JavaUtil::Random set to a fixed
// state before each chain, and the functions below consume draws in a fixed
// order, so a run repeats bit for bit.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/java_random.h"

// An unnormalised log density (minus infinity allowed).
using LogDensity = std::function<double(double)>;

// One exponential variate of the given mean (Ahrens and Dieter's algorithm
// SA: one nextDouble, plus more only in its tail).
double sampleExponential(double mean, JavaUtil::Random& rng);

// One slice-sampling update of x within the open interval (xMin, xMax),
// xMin < xMax, from a bracket of the given width: the start is first moved
// 1e-10 inside the bounds, the bracket steps out at most 16 times and at
// most 100 proposals are tested (the 101st is taken as it is).  The result
// lies in [xMin + 1e-10, xMax - 1e-10] (a NaN start gives NaN).
double sliceSample(JavaUtil::Random& rng, const LogDensity& logDensity, double xMin, double xMax, double x,
                   double width);

// A bracket width for a parameter at x from the curvature of the log density
// there: sqrt(-1 / f''(x)) where f'' < 0, else |x| / 10.
double estimateSliceWidth(const LogDensity& logDensity, double x);

// The table of sampleExponential: entry k - 1 is the sum over j = 1..k of
// (ln 2)^j / j!, up to the first entry that reaches 1 (16 entries).
const std::vector<double>& exponentialTable();
