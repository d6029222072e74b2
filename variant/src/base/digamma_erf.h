// Special functions: the digamma function (DPSI), the inverse error and
// complementary error functions, and the Chebyshev-series utilities and
// framed error reports that go with them.
#pragma once

#include <cstdint>

// Digamma function psi(x).  x = 0 and negative integers are fatal errors
// (a framed report on standard error, then a RuntimeError); an argument too
// close to a negative integer gives a precision warning and still a value.
double DPSI(double x);

// Settings of the digamma function: the report-level offset, the tolerance
// above which a precision warning is printed (<= 0 restores the default
// sqrt(2^-52); never below 2^-52) and the assumed relative error of x
// (negative restores the default 2^-52).
void setDPSIOptions(int64_t levelOffset, double tolerance, double argRelError);
// The error estimate and status word (0 success, 1 "X is 0.0", 2 negative
// integer, -3 precision warning) of the calling thread's last DPSI call.
void getDPSIStatus(double& err, int& status);

// Chebyshev series c[0]/2 + sum c[k] T_k(t) of n terms (Clenshaw).
double DCSEVL(const double* coefficients, int n, double t);
// Number of terms of a series of n coefficients needed for accuracy eta.
void DINITS(const double* coefficients, int n, double eta, int& terms);

// y with erfc(y) = x for 0 <= x <= 2 (+inf at 0, -inf at 2, NaN outside).
double inverseErfc(double x);
// y with erf(y) = x for -1 <= x <= 1 (+-inf at +-1, NaN outside).
double inverseErf(double x);

// Framed error reports on standard error.  The flag '.' closes a report,
// ',' announces more lines.  A report whose effective level (base + level)
// is 2 or more is fatal: once closed it raises RuntimeError.
namespace specialreport {
void header(const char* routine, long errorNumber, long level, const char* message, char flag);
void text(const char* line, char flag);
void intValue(const char* name, long value, char flag);
void realValue(const char* name, double value, char flag);
// level + 10000 prints a blank report at that level; a value below 9000
// sets the base level instead.
void blank(long arg);
// The current base level.
long baseLevel();
} // namespace specialreport
