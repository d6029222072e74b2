/*
 * Runs Brent's minimisation on g, which is f itself or -f when maximising. It keeps a bracket [a,
 * b], the best point x, the second best w, the previous w in v, and the last two step lengths d
 * and e. Each round tries the vertex of a parabola through x, w and v, and falls back to a
 * golden-section step into the larger side of the bracket. Apart from that, it keeps the raw f
 * values of the two newest points and a running best, so the result reports f without the sign
 * flip.
 */
#include "base/brent_optimizer.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// The golden-section fraction (3 - sqrt 5) / 2, at single precision.
constexpr double kGolden = 0.3819659948348999;

// At most one representable double apart; +0 and -0 are the same value.
bool nearlyEqual(double x, double y)
{
    int64_t a, b;
    std::memcpy(&a, &x, sizeof a);
    std::memcpy(&b, &y, sizeof b);
    // Map the sign-magnitude patterns onto one ordered integer line.
    auto ordered = [](int64_t bits) { return bits < 0 ? INT64_MIN - bits : bits; };
    // For negative patterns, INT64_MIN - bits maps -0 (pattern INT64_MIN) to 0, the same as +0,
    // and maps larger negative magnitudes further below zero.
    const int64_t oa = ordered(a), ob = ordered(b);
    // The subtraction is done unsigned with the larger operand first, so it cannot overflow even
    // when the two values are far apart.
    const uint64_t diff = oa > ob ? static_cast<uint64_t>(oa) - static_cast<uint64_t>(ob)
                                  : static_cast<uint64_t>(ob) - static_cast<uint64_t>(oa);
    return diff <= 1;
}

struct Point {
    double x;
    double value; // f(x), not negated
};

// The older point a unless the newer b is strictly better.
const Point& better(const Point& a, const Point& b, bool minimize)
{
    // Ties keep a, so among equally good points the first one passed wins.
    if (minimize) return a.value <= b.value ? a : b;
    return a.value >= b.value ? a : b;
}

} // namespace

std::pair<double, double> BrentOptimizer::optimize(const std::function<double(double)>& f, bool minimize, double lo,
                                                   double hi, double start) const
{
    // An empty f throws before any evaluation.
    if (!f) throw std::bad_function_call();
    // The search minimises g: f itself, or -f when maximising.
    auto g = [&](double value) { return minimize ? value : -value; };

    // Orders the bounds so that lo > hi describes the same interval.
    double a = lo < hi ? lo : hi;
    double b = lo < hi ? hi : lo;
    double x = start, v = start, w = start;
    // e starts at 0, so the first round fails the |e| > tol1 test (when tol1 > 0) and takes a
    // golden step.
    double d = 0, e = 0;
    const double f0 = f(start);
    double fx = g(f0), fv = fx, fw = fx;

    Point current{start, f0};
    Point best = current;
    Point previous{0, 0};
    bool havePrevious = false;
    auto result = [&]() {
        const Point& p = havePrevious ? better(best, better(previous, current, minimize), minimize)
                                      : better(best, current, minimize);
        return std::make_pair(p.x, p.value);
    };

    int32_t count = 0;
    for (;;) {
        const double m = 0.5 * (a + b);
        const double tol1 = relativeTolerance * std::fabs(x) + absoluteTolerance;
        const double tol2 = 2 * tol1;
        // For example, with a = 0, b = 0.04, x = m = 0.02 and tol1 = 0.01, the test reads 0 <=
        // 0.02 - 0.02 and the search stops.
        if (std::fabs(x - m) <= tol2 - 0.5 * (b - a)) return result();

        bool parabolic = false;
        if (std::fabs(e) > tol1) {
            // Fits a parabola through (x, fx), (w, fw) and (v, fv). The ratio p / q is the step
            // from x to its vertex.
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2 * (q - r);
            // Moves the sign onto p so that q is never negative.
            if (q > 0)
                p = -p;
            else
                q = -q;
            // r keeps the step before last and e takes the last step.
            r = e;
            e = d;
            // The parabolic step is taken only if the vertex lies strictly inside the bracket and
            // the step is under half the step before last, which keeps the steps shrinking.
            if (p > q * (a - x) && p < q * (b - x) && std::fabs(p) < std::fabs(0.5 * q * r)) {
                d = p / q;
                const double u = x + d;
                // A trial point within tol2 of either end is replaced by a step of tol1 toward the
                // middle.
                if (u - a < tol2 || b - u < tol2) d = x <= m ? tol1 : -tol1;
                parabolic = true;
            }
        }
        if (!parabolic) {
            // e is the distance to the far end of the larger side, and the step is 0.382 of it.
            e = x < m ? b - x : a - x;
            d = kGolden * e;
        }

        double u;
        // Steps shorter than tol1 are lengthened to tol1, so f is never evaluated at a point
        // nearly equal to x.
        if (std::fabs(d) < tol1)
            u = d >= 0 ? x + tol1 : x - tol1;
        else
            u = x + d;
        const double fuRaw = f(u);
        const double fu = g(fuRaw);

        previous = current;
        havePrevious = true;
        current = Point{u, fuRaw};
        best = better(best, better(previous, current, minimize), minimize);

        // If u is at least as good, the bracket shrinks to the side of old x that holds u, and u
        // becomes x.
        if (fu <= fx) {
            if (u < x)
                b = x;
            else
                a = x;
            v = w;
            fv = fw;
            w = x;
            fw = fx;
            x = u;
            fx = fu;
        } else {
            // If u is worse, it becomes the new bracket end on its side of x.
            if (u < x)
                a = u;
            else
                b = u;
            // The nearlyEqual tests replace w or v when it coincides with x, which would make the
            // parabola degenerate.
            if (fu <= fw || nearlyEqual(w, x)) {
                v = w;
                fv = fw;
                w = u;
                fw = fu;
            } else if (fu <= fv || nearlyEqual(v, x) || nearlyEqual(v, w)) {
                v = u;
                fv = fu;
            }
        }
        // count counts evaluations after the first one. If maxIterations is 0 or less, count is
        // positive and never equals it.
        if (++count == maxIterations) return result();
    }
}
