/*
 * Tests the double-precision digamma DPSI against boost and fixed values, along with the stderr
 * reports and per-thread status it leaves. A fatal error prints a report framed in dollar lines
 * and throws RuntimeError, while a warning prints a report and still returns a value.
 * getDPSIStatus reads the last status and error estimate for the calling thread, and
 * setDPSIOptions changes how severe an error must be before it is reported. Further tests cover
 * the Chebyshev helpers DCSEVL and DINITS, the inverse error functions across their input ranges,
 * and the specialreport controls.
 */
#include "base/digamma_erf.h"

#include "base/error.h"

#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using ::testing::HasSubstr;

namespace {

// Digamma values are compared with an absolute floor near its zero (1.4616...)
// and a relative bound elsewhere.
void expectClose(double got, double want, double rel, const char* what, double at)
{
    // For |want| below 1 the bound is absolute. For example, rel 4e-15 gives a bound of 4e-15 at
    // want -0.5 and 4e-13 at want 100.
    double tol = rel * std::max(1.0, std::fabs(want));
    EXPECT_NEAR(got, want, tol) << what << " at " << at;
}

} // namespace

TEST(Digamma, WorkedValues)
{
    EXPECT_DOUBLE_EQ(DPSI(1.0), -0.5772156649015329);
    EXPECT_DOUBLE_EQ(DPSI(0.5), -1.9635100260214235);
    // psi(10) uses the series with the recurrence, psi(11) the asymptotic
    // form; psi(11) = psi(10) + 1/10 joins the two paths.
    EXPECT_NEAR(DPSI(11.0), DPSI(10.0) + 0.1, 1e-15);
    EXPECT_NEAR(DPSI(-0.5), 0.03648997397857652, 1e-15);
}

TEST(Digamma, AgreesWithBoostOverATable)
{
    std::vector<double> xs = {1e-300, 1e-8,   0.001, 0.1,   0.25,  0.5,  0.9,  1.0,   1.2,  1.4616321449683622,
                              1.5,    1.99,   2.0,   2.5,   3.7,   5.0,  7.25, 9.999, 10.0, 10.001,
                              12.5,   20.0,   55.5,  100.0, 1e3,   1e5,  1e7,  9e7,   1e8,  1e12,
                              1e300,  -0.1,   -0.25, -0.5,  -0.75, -1.5, -2.5, -3.3,  -7.9, -9.5,
                              -10.5,  -11.25, -33.7, -123.4};
    for (double x : xs) {
        double want = boost::math::digamma(x);
        // Negative arguments are given a looser bound of 1e-13.
        double rel = x < 0 ? 1e-13 : 4e-15;
        expectClose(DPSI(x), want, rel, "digamma", x);
        double err;
        int status;
        // Every clean call must leave status 0 behind.
        getDPSIStatus(err, status);
        EXPECT_EQ(status, 0) << x;
    }
}

TEST(Digamma, ZeroIsFatalWithFramedReportAndRuntimeError)
{
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
            try {
                DPSI(0.0);
            } catch (const RuntimeError& e) {
                // The thrown message names the routine and the cause, and the catch rethrows so
                // EXPECT_THROW still sees it.
                EXPECT_THAT(e.what(), HasSubstr("DPSI: X is 0.0"));
                throw;
            }
        },
        RuntimeError);
    std::string out = ::testing::internal::GetCapturedStderr();
    const std::string dollars(72, '$');
    // The exact frame is a blank line, 72 dollar signs, the header, the message, dollar signs
    // again and a trailing blank line.
    EXPECT_EQ(out,
              " \n" + dollars + "\n SUBPROGRAM DPSI REPORTS ERROR NO.    1\nError: X is 0.0 \n" + dollars + "\n \n");
    double err;
    int status;
    getDPSIStatus(err, status);
    EXPECT_EQ(status, 1);
    // A fatal call leaves status 1 and an error estimate of -1.
    EXPECT_EQ(err, -1.0);
}

TEST(Digamma, NegativeIntegerIsFatal)
{
    for (double x : {-1.0, -4.0, -12.0}) {
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(DPSI(x), RuntimeError) << x;
        std::string out = ::testing::internal::GetCapturedStderr();
        // Negative integers are error number 2, and the report also prints the value of X.
        EXPECT_THAT(out, HasSubstr("REPORTS ERROR NO.    2\nError: X is a negative integer \nError: X\t = "));
    }
}

TEST(Digamma, NearNegativeIntegerWarnsAndReturnsValue)
{
    ::testing::internal::CaptureStderr();
    double v = DPSI(-2.00000001);
    std::string out = ::testing::internal::GetCapturedStderr();
    // psi(-2 - e) ~ 1/e near the pole.
    EXPECT_NEAR(v, boost::math::digamma(-2.00000001), 1e-6 * std::fabs(v));
    // A negative error number marks a warning, so the value is still returned.
    EXPECT_THAT(out, HasSubstr("SUBPROGRAM DPSI REPORTS ERROR NO.   -3\n"
                               "Desired precision not achieved because X is too near a negative integer \n"
                               "or a zero of PSI(x) \nTOL\t = "));
    // A warning prints no "Error:" line.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Error:")));
    double err;
    int status;
    getDPSIStatus(err, status);
    EXPECT_EQ(status, -3);
    // The reported error estimate must be above the threshold written here.
    EXPECT_GT(err, 1.4901161193847656e-08);
}

TEST(Digamma, LoweredLevelReturnsNaNWithoutThrowing)
{
    setDPSIOptions(-4, 0, -1); // error level 2 - 4: silent
    ::testing::internal::CaptureStderr();
    double v = DPSI(0.0);
    std::string out = ::testing::internal::GetCapturedStderr();
    // Restoring the default options makes later fatal cases throw again.
    setDPSIOptions(0, 0, -1);
    EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(out, "");
}

TEST(Digamma, ConcurrentCallersKeepTheirOwnStatus)
{
    // Half the threads raise a precision warning, half compute clean values;
    // each thread must see its own status and value.
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> ts;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        ts.emplace_back([t, &bad] {
            for (int i = 0; i < 2000; ++i) {
                double x = (t % 2) ? -3.000000001 : 0.5 + 0.01 * i;
                double v = DPSI(x);
                double err;
                int status;
                getDPSIStatus(err, status);
                if (t % 2) {
                    // Odd threads sit just past -3, so each call must warn and return a magnitude
                    // above 1e8.
                    if (status != -3 || !(std::fabs(v) > 1e8)) ++bad[t];
                } else {
                    // Even threads must see status 0, an error estimate of exactly 2^-52, and
                    // agreement with boost.
                    if (status != 0 || err != 0x1p-52 ||
                        std::fabs(v - boost::math::digamma(x)) > 1e-14 * std::max(1.0, std::fabs(v)))
                        ++bad[t];
                }
            }
        });
    }
    for (auto& th : ts) th.join();
    std::string out = ::testing::internal::GetCapturedStderr();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
    // Each report is printed whole: every header is followed by its own lines
    // and its closing line, never by another thread's lines.
    const std::string dollars(72, '$');
    const std::string head = " \n" + dollars +
                             "\n SUBPROGRAM DPSI REPORTS ERROR NO.   -3\n"
                             "Desired precision not achieved because X is too near a negative integer \n"
                             "or a zero of PSI(x) \nTOL\t = ";
    size_t pos = 0, reports = 0;
    while (pos < out.size()) {
        // Every report must start with a whole header, so no other thread's lines can be spliced
        // into it.
        ASSERT_EQ(out.compare(pos, head.size(), head), 0) << "at " << pos;
        size_t x = out.find("X\t = ", pos);
        ASSERT_NE(x, std::string::npos);
        size_t nl = out.find('\n', x);
        // The closing dollar line and the blank line must follow the X line directly.
        ASSERT_EQ(out.compare(nl + 1, dollars.size() + 3, dollars + "\n \n"), 0);
        pos = nl + 1 + dollars.size() + 3;
        ++reports;
    }
    // Four warning threads of 2000 calls each give 8000 reports.
    EXPECT_EQ(reports, 4u * 2000u);
}

TEST(SeriesUtilities, ClenshawAndTermCount)
{
    const double c[] = {2.0, 0.5, 0.25};
    // c0/2 + c1 T1 + c2 T2 at t = 0.3: 1 + 0.15 + 0.25 * (2*0.09 - 1)
    EXPECT_NEAR(DCSEVL(c, 3, 0.3), 1.0 + 0.15 + 0.25 * (0.18 - 1.0), 1e-15);
    int terms = 0;
    const double d[] = {1.0, 1e-3, 1e-6, 1e-9, 1e-12};
    // Counting back from the end, 1e-12 + 1e-9 stays below 1e-7, but adding 1e-6 goes over, so 3
    // terms are kept.
    DINITS(d, 5, 1e-7, terms);
    EXPECT_EQ(terms, 3);

    ::testing::internal::CaptureStderr();
    // Zero terms returns 0 and reports error 1.
    EXPECT_EQ(DCSEVL(c, 0, 0.3), 0.0);
    // An accuracy that no term count can meet reports error 2 and keeps all 5 terms.
    DINITS(d, 5, 1e-20, terms);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(terms, 5);
    EXPECT_THAT(out, HasSubstr("SUBPROGRAM DCSEVL REPORTS ERROR NO.    1\nNUMBER OF TERMS .LE. 0 \n\tARG =     0\n"));
    EXPECT_THAT(
        out,
        HasSubstr("SUBPROGRAM DINITS REPORTS ERROR NO.    2\nRequested accuracy ETA is too small. \nETA\t = 1e-20 \n"));
}

TEST(InverseErfc, WorkedValuesAndEnds)
{
    EXPECT_EQ(inverseErfc(1.0), 0.0);
    EXPECT_DOUBLE_EQ(inverseErfc(0.5), 0.4769362762044699);
    // inverseErfc(2 - x) is the negative of inverseErfc(x), so 1.5 mirrors 0.5.
    EXPECT_DOUBLE_EQ(inverseErfc(1.5), -0.4769362762044699);
    // The ends of the domain map to infinities, and inputs outside [0, 2] or NaN give NaN.
    EXPECT_EQ(inverseErfc(0.0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(inverseErfc(2.0), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(inverseErfc(-0.1)));
    EXPECT_TRUE(std::isnan(inverseErfc(2.1)));
    EXPECT_TRUE(std::isnan(inverseErfc(std::nan(""))));
}

TEST(InverseErfc, AgreesWithBoostInEveryRegion)
{
    // Region A (|1-x| <= 0.8), B (>= 0.0025), C (>= 5e-16), D (below).
    std::vector<double> xs = {0.2,   0.21,  0.5,   0.9,     0.999, 1.001, 1.3,    1.79,   1.8,
                              0.19,  0.1,   0.01,  0.0025,  1.9,   1.99,  1.9975, 0.0024, 1e-5,
                              1e-10, 1e-15, 5e-16, 4.9e-16, 1e-20, 1e-50, 1e-100, 1e-200, 1e-300};
    for (double x : xs) {
        double want = boost::math::erfc_inv(x);
        EXPECT_NEAR(inverseErfc(x), want, 4e-16 * std::fabs(want)) << x;
        // And erfc of the result is x again (erfc's condition number is 2y^2).
        double y = inverseErfc(x);
        // The allowed error grows as 2 + 2y² to match how sensitive erfc is near y.
        EXPECT_NEAR(std::erfc(y), x, 1e-15 * (2 + 2 * y * y) * x) << x;
    }
}

TEST(InverseErf, AgreesWithBoost)
{
    for (double x : {-0.999999, -0.9, -0.5, -1e-9, 1e-9, 0.3, 0.8, 0.85, 0.9975, 0.999, 1 - 1e-12, 1 - 1e-16}) {
        double want = boost::math::erf_inv(x);
        EXPECT_NEAR(inverseErf(x), want, 4e-16 * std::fabs(want)) << x;
    }
    EXPECT_EQ(inverseErf(0.0), 0.0);
    // ±1 map to ±infinity, and values beyond them give NaN.
    EXPECT_EQ(inverseErf(1.0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(inverseErf(-1.0), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(inverseErf(1.5)));
}

TEST(Reports, ControlAndBlankReports)
{
    long base = specialreport::baseLevel();
    // A level of -10003 is a control call that only sets the base level and prints nothing.
    specialreport::header("X", 1, -10003, "ignored", '.'); // control: base = -3
    EXPECT_EQ(specialreport::baseLevel(), -3);
    ::testing::internal::CaptureStderr();
    // The effective level is 1 + (-3) = -2, which is below printing, so the output is empty.
    specialreport::header("ROUTINE", 7, 1, "hidden", '.'); // effective -2: silent
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    // blank with the saved level restores the base.
    specialreport::blank(base);
    EXPECT_EQ(specialreport::baseLevel(), base);
    ::testing::internal::CaptureStderr();
    // This blank call prints an empty framed report with no routine name and error number 0.
    specialreport::blank(10000 + 1);
    out = ::testing::internal::GetCapturedStderr();
    const std::string dollars(72, '$');
    EXPECT_EQ(out, " \n" + dollars + "\n SUBPROGRAM   REPORTS ERROR NO.    0\n  \n" + dollars + "\n \n");
}
