// One-dimensional optimisation by Brent's method: golden-section steps
// combined with parabolic interpolation on a closed interval, with a
// convergence test relative to the current point and a cap on the number of
// function evaluations.
//
// The optimiser holds only its three settings and is not changed by
// optimize, so one object may serve several calls, from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

class BrentOptimizer {
public:
    // The search stops after maxIterations evaluations beyond the one at the
    // start point (a value of 0 or less sets no cap: only the convergence
    // test ends it), or once |x - m| <= 2 (relative |x| + absolute) -
    // (b - a) / 2, m being the middle of the bracket [a, b].
    BrentOptimizer(int32_t maxIterations, double relativeTolerance, double absoluteTolerance)
        : maxIterations(maxIterations), relativeTolerance(relativeTolerance), absoluteTolerance(absoluteTolerance)
    {}
    virtual ~BrentOptimizer() = default;

    // The minimum (minimize) or maximum of f on the interval between lo and
    // hi (either order), searched from start, which is evaluated first and
    // is neither tested nor clamped.  Returns (x, f(x)) for the best point
    // evaluated, the earliest among equally good ones.  An empty f throws
    // std::bad_function_call; exceptions of f pass through.
    std::pair<double, double> optimize(const std::function<double(double)>& f, bool minimize, double lo, double hi,
                                       double start) const;

    int32_t maxIterations;
    double relativeTolerance;
    double absoluteTolerance;
};
