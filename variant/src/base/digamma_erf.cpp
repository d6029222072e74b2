/*
 * Computes the digamma function and the inverse error functions from Chebyshev series, and reports
 * domain and precision problems as framed, per-thread reports on standard error.
 * specialreport::header opens a report, and text, intValue and realValue extend it. A call with
 * the '.' flag prints the report in one piece and, at a fatal effective level, throws
 * RuntimeError. The effective level is the shared base level plus the call's level. DPSI trims its
 * series once with DINITS, evaluates them with DCSEVL, and keeps its error estimate and status per
 * thread for getDPSIStatus. inverseErf and inverseErfc share one central series and three tail
 * series chosen by the distance to the nearer pole.
 */
#include "base/digamma_erf.h"

#include "base/error.h"

#include <atomic>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

// The series below are Chebyshev expansions computed to 60 (or, for the
// far tails of the inverse erfc, 400) significant digits with arbitrary
// precision arithmetic:
//  - kPsiSeries: psi(1 + y) for y in [0, 1] at t = 2y - 1;
//  - kPsiAsymptotic: psi(x) - ln(x) + 1/(2x) for x >= 10 at t = 2(10/x)^2 - 1;
// both in the convention c[0]/2 + sum c[k] T_k(t).
//  - kErfcA..kErfcD: the four regions of the inverse error function (Strecok's
//    regions and argument maps), in the convention sum a[k] T_k(t):
//    A: erfinv(u)/u at t = 3.125 u^2 - 1, |u| <= 0.8;
//    B, C, D: erfcinv(x)/s with s = sqrt(-ln(x(2 - x))) at
//    t = -1.5488130423732616 s + 2.565490123147816 (0.0025 <= x <= 0.2),
//    t = -0.5594576313298323 s + 2.2879157162633574 (5e-16 <= x < 0.0025),
//    t = -9.199992358830151 / sqrt(s) + 2.7949908201245997 (x < 5e-16).

namespace {

// Uses the halved-first-term convention. DINITS trims the count to psiTerms so that the dropped
// tail sums to at most kHalfUlpEta.
constexpr double kPsiSeries[42] = {
    -3.805708083521792152e-2,   4.9141539302938712748e-1,  -5.6815747821244730243e-2,  8.3578212259143131363e-3,
    -1.3332328579943425998e-3,  2.2031328706930824893e-4,  -3.7040238178456883593e-5,  6.2837936548549898934e-6,
    -1.0712639085061849855e-6,  1.8312839465484165806e-7,  -3.1353509361808509869e-8,  5.372808776200776626e-9,
    -9.2116814159784275718e-10, 1.5798126521481822782e-10, -2.7098646132380443065e-11, 4.6487228599096834873e-12,
    -7.9752725638303689727e-13, 1.3682723857476992249e-13, -2.3475156060658972717e-14, 4.0276307155603541108e-15,
    -6.9102518531179037847e-16, 1.1856047138863349553e-16, -2.0341689616261559308e-17, 3.490074968646304385e-18,
    -5.9880146934976711003e-19, 1.0273801628080588258e-19, -1.7627049424561071368e-20, 3.0243228018156920457e-21,
    -5.1889168302092313774e-22, 8.9027730345845713913e-23, -1.5274742899426728392e-23, 2.6207314798962083062e-24,
    -4.4964642738220698226e-25, 7.7147129596345091239e-26, -1.3236354761887702542e-26, 2.2709994362408218809e-27,
    -3.8964190215374773765e-28, 6.6851981388856446751e-29, -1.14699866549129988e-29,   1.9679385886589647603e-30,
    -3.3764488189354991651e-31, 5.7930703192562736199e-32,
};
// Same convention, valid for |x| >= 10. DINITS trims it to asymptoticTerms.
constexpr double kPsiAsymptotic[16] = {
    -8.3271079106929076017e-4, -4.1625184219273935282e-4,  1.0343156097874129117e-7,  -1.2146818413590415299e-10,
    3.1136943199835615552e-13, -1.3646133719317704178e-15, 9.0205175131541656513e-18, -8.3154299742159146483e-20,
    1.0122425707390725419e-21, -1.5627024943562250766e-23, 2.9654271680890389609e-25, -6.7468688676570151771e-27,
    1.8034531169718486155e-28, -5.5690161824485175532e-30, 1.9586792261075126978e-31, -7.7519589214980010917e-33,
};
// Series A to D count the first term in full. They are cut at compile time by cutTerms, not by
// DINITS.
constexpr double kErfcA[40] = {
    9.9288537661894082315e-1,  1.2046751614310448646e-1,  1.6078199342099944726e-2,  2.686704437162315828e-3,
    4.9963473023572629472e-4,  9.8898218599120440991e-5,  2.0391812763994433734e-5,  4.3272716177354218758e-6,
    9.380814128593406758e-7,   2.0673472086834274114e-7,  4.6159699105430007819e-8,  1.041667970271462172e-8,
    2.3715009995921221505e-9,  5.4392840684713897073e-10, 1.2554898640979871997e-10, 2.9138180366320148521e-11,
    6.7949421808797185196e-12, 1.5912343331469281644e-12, 3.7402505852454031549e-13, 8.8208776242087007629e-14,
    2.0865089772451068919e-14, 4.9488041038658225755e-15, 1.1766394739746983529e-15, 2.8038557245651505346e-16,
    6.6950663841815170995e-17, 1.6016549539167282211e-17, 3.8382582730506207571e-18, 9.2128514924602496413e-19,
    2.2146148490767167554e-19, 5.330911879075699677e-20,  1.2848825299098699337e-20, 3.1006118769508785467e-21,
    7.4906646817455902901e-22, 1.8115579267342975359e-22, 4.3854649850684029613e-23, 1.0626387023165314741e-23,
    2.5771475441033721831e-24, 6.2554073844505420234e-25, 1.5195508643948852501e-25, 3.6940297026723860524e-26,
};
constexpr double kErfcB[30] = {
    9.1215880341755377251e-1,   -1.6266281867663696338e-2,  4.3355647294944546625e-4,  2.1443857007445923123e-4,
    2.6257510757648118486e-6,   -3.0210910501037975473e-6,  -1.2406061836757172056e-8, 6.2406609299991752682e-8,
    -5.401247900957862712e-10,  -1.4232078975315909699e-9,  3.4384028195530238616e-11, 3.3584870390015056843e-11,
    -1.4584288516514105427e-12, -8.102174258829490674e-13,  5.2532408588006017226e-14, 1.9711540860766887168e-14,
    -1.7494333820859990561e-15, -4.8005966196093843283e-16, 5.5730300050378977928e-17, 1.163260646800664344e-17,
    -1.7262497125779906622e-18, -2.7849697066635845131e-19, 5.2449277403257948574e-20, 6.527336534074992567e-21,
    -1.5706553984461129576e-21, -1.4772163422369695502e-22, 4.6481048533806844139e-23, 3.1516001963890968526e-24,
    -1.3612648011188159232e-24, -6.0222039178386607098e-26,
};
constexpr double kErfcC[38] = {
    9.5667970902049252348e-1,   -2.310700430906490732e-2,   -4.3742360975084085493e-3,  -5.7650342265118553238e-4,
    -1.0961022307092347142e-5,  2.5108547024644304858e-5,   1.0562336067947759538e-5,   2.7544123300306407709e-6,
    4.3248449832833805848e-7,   -2.0530336655208856066e-8,  -4.3891536665431756189e-8,  -1.7684009508088199761e-8,
    -3.9912890280463431864e-9,  -1.8693241245591960656e-10, 2.7292273967460917237e-10,  1.3281721315655040065e-10,
    3.183424844822914003e-11,   1.6700607751930078737e-12,  -2.0364649611530724667e-12, -9.6484681279596828144e-13,
    -2.1956727781227542236e-13, -9.5689813009938791137e-15, 1.3703257223564549296e-14,  6.2538505420972705727e-15,
    1.4584615270645891414e-15,  1.0781239974315073522e-16,  -7.0922997942681774733e-17, -3.9141177057482597531e-17,
    -1.1165920421092429676e-17, -1.5770361435025830115e-18, 2.8531532995684876805e-19,  2.7166667980110139263e-19,
    9.5777483020982301545e-20,  1.7683942192748846718e-20,  -9.8213281182448879913e-22, -2.0459941738506342791e-21,
    -8.0162039811598838729e-22, -1.6312104445498034779e-22,
};
constexpr double kErfcD[30] = {
    9.8857506406618931128e-1,   1.0857705184599479138e-2,   -1.7511651027627952873e-3,  2.119699320656331706e-5,
    1.5664871404243510121e-5,   -5.1904168691031233637e-7,  -3.7135789742671780678e-8,  1.2174308662357451689e-9,
    -1.7681155266134247804e-10, -1.1937218255614454721e-11, 3.8025053583150810183e-13,  -6.6018832234768200241e-14,
    -8.7917055154277696258e-15, -3.5068693154460236438e-16, -6.9722148309139779042e-17, -1.0956792785959171797e-17,
    -1.1536377704878641983e-18, -1.3262233450588094457e-19, -2.6392726012013854295e-20, 5.3506111936509105317e-22,
    -2.2599778169959017856e-21, 9.5610705389248263891e-22,  -5.2410740417010373598e-22, 2.4970930444907846537e-22,
    -1.1501507329743423704e-22, 4.9053182647979857514e-23,  -1.9263152634502755332e-23, 6.7485015207415733251e-24,
    -1.9894898802511063027e-24, 4.1043076632040030619e-25,
};

constexpr double kEps = 2.220446049250313e-16;         // 2^-52
constexpr double kSqrtEps = 1.4901161193847656e-08;    // sqrt(2^-52)
constexpr double kHalfUlpEta = 1.1102230246251566e-17; // 0.1 * 2^-53 (series accuracy)
// For |x| at or above this value, the asymptotic correction aux is left at 0.
constexpr double kPsiBig = 94906265.62425154;          // 1 / sqrt(2^-53)
constexpr double kCut = 5.551115123125783e-17;         // 2^-54
constexpr double kPi = 3.141592653589793238462643383279502884;

// ---------------------------------------------------------------------------
// Framed reports.

std::mutex gReportMutex;
// Added to every report's level. It is set by blank(arg < 9000) or by a header call with level
// below -1000, which stores level + 10000; for example, level -9999 gives base 1.
long gBaseLevel = 0; // under gReportMutex

// The report the calling thread is building. The default effective level of -2 is below the
// printing threshold of -1, and 2 or more is fatal.
struct CurrentReport {
    long effective = -2;
    bool active = false;
    std::string routine;
    long number = 0;
    std::string message;
    std::string text; // the report's lines, printed in one piece when it closes
};
// One open report per thread. header starts it afresh, discarding anything the thread left
// unclosed.
thread_local CurrentReport tlsReport;

const char kDollars[] = "$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$";
static_assert(sizeof(kDollars) == 73, "72 dollar signs");

// A report at -2 or below is still built and closed but writes nothing; closeIf returns before
// printing it.
bool reportPrints() { return tlsReport.active && tlsReport.effective >= -1; }
bool reportFatal() { return tlsReport.effective >= 2; }

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...)
{
    // vsnprintf reports the untruncated length, so n is clamped to what buf holds. For example, n
    // = 1500 appends 1023 bytes.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) out.append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

// A line of the current report, ended here; at the fatal level its format
// passes through the error formatter (so it starts with "Error: ").
template <typename... Args>
void addLine(const char* fmt, Args... args)
{
    char buf[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // fmt is chosen at run time between the fatal and non-fatal forms, hence the suppressed
    // warning.
    int n = std::snprintf(buf, sizeof buf, fmt, args...);
#pragma GCC diagnostic pop
    if (n > 0) tlsReport.text.append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
    // The newline is added even when the format produced nothing.
    tlsReport.text += '\n';
}

// After a line flagged '.': the closing line, the whole report printed at
// once (reports of different threads never mix), and the error of a fatal
// report raised.
void closeIf(char flag)
{
    if (flag != '.') return;
    // The report is moved out and the thread's slot reset before printing or throwing. A throw
    // therefore leaves no half-open report, and the next header starts clean.
    CurrentReport done = std::move(tlsReport);
    tlsReport = CurrentReport();
    if (done.effective < -1) return;
    appendf(done.text, "%s\n \n", kDollars);
    {
        std::lock_guard<std::mutex> lock(gReportMutex);
        std::fwrite(done.text.data(), 1, done.text.size(), stderr);
        std::fflush(stderr);
    }
    // For example, DPSI(0) with base 0 throws with the text "DPSI: X is 0.0" after the framed
    // report.
    if (done.effective >= 2) throw RuntimeError(format_error("%s: %s", done.routine.c_str(), done.message.c_str()));
}

} // namespace

namespace specialreport {

void header(const char* routine, long errorNumber, long level, const char* message, char flag)
{
    long base;
    {
        std::lock_guard<std::mutex> lock(gReportMutex);
        // Levels below -1000 are control calls and open no report. For example, -9998 sets base 2,
        // which makes every level-0 report fatal.
        if (level < -1000) { // control call
            gBaseLevel = level + 10000;
            return;
        }
        base = gBaseLevel;
    }
    tlsReport = CurrentReport();
    tlsReport.active = true;
    // For example, base 0 and level 1 give effective 1, printed but not fatal; base 1 makes the
    // same call fatal.
    tlsReport.effective = base + level;
    tlsReport.routine = routine ? routine : "";
    tlsReport.number = errorNumber;
    tlsReport.message = message ? message : "";
    if (reportPrints()) {
        appendf(tlsReport.text, " \n%s\n SUBPROGRAM %s REPORTS ERROR NO. %4ld\n", kDollars, tlsReport.routine.c_str(),
                errorNumber);
        addLine(reportFatal() ? error_format("%s ") : "%s ", tlsReport.message.c_str());
    }
    closeIf(flag);
}

void text(const char* line, char flag)
{
    if (reportPrints()) addLine(reportFatal() ? error_format("%s ") : "%s ", line ? line : "");
    closeIf(flag);
}

void intValue(const char* name, long value, char flag)
{
    if (reportPrints()) addLine(reportFatal() ? error_format("%s = %5ld") : "\t%s = %5ld", name, value);
    closeIf(flag);
}

void realValue(const char* name, double value, char flag)
{
    if (reportPrints()) addLine(reportFatal() ? error_format("%s\t = %g ") : "%s\t = %g ", name, value);
    closeIf(flag);
}

// arg below 9000 sets the base level directly. 9000 and above opens and immediately closes a blank
// report at level arg - 10000, so 10002 with base 0 prints a frame and throws.
void blank(long arg)
{
    if (arg < 9000) {
        std::lock_guard<std::mutex> lock(gReportMutex);
        gBaseLevel = arg;
        return;
    }
    header(" ", 0, arg - 10000, " ", '.');
}

long baseLevel()
{
    std::lock_guard<std::mutex> lock(gReportMutex);
    return gBaseLevel;
}

} // namespace specialreport

// ---------------------------------------------------------------------------
// Chebyshev series utilities.

double DCSEVL(const double* coefficients, int n, double t)
{
    // n < 1 reports at level 1, which with base 0 prints without throwing, and returns 0. n > 1000
    // only reports and then evaluates anyway.
    if (n < 1) {
        specialreport::header("DCSEVL", 1, 1, "NUMBER OF TERMS .LE. 0", ',');
        specialreport::intValue("ARG", n, '.');
        return 0.0;
    }
    if (n > 1000) {
        specialreport::header("DCSEVL", 2, 1, "NUMBER OF TERMS .GT. 1000", ',');
        specialreport::intValue("ARG", n, '.');
    }
    // Clenshaw recurrence from the highest coefficient; 0.5*(b0 - b2) yields c[0]/2 + sum c[k]
    // T_k(t). For example, c = {2, 3} at t = 0.5: b0 is 3, then 1*3 - 0 + 2 = 5, so the result is
    // 2.5 = 1 + 3*0.5.
    double b0 = 0, b1 = 0, b2 = 0;
    const double twoT = 2.0 * t;
    for (int i = n - 1; i >= 0; --i) {
        b2 = b1;
        b1 = b0;
        b0 = twoT * b1 - b2 + coefficients[i];
    }
    return 0.5 * (b0 - b2);
}

void DINITS(const double* coefficients, int n, double eta, int& terms)
{
    if (n < 1) {
        specialreport::header("DINITS", 1, 1, "Number of coefficients < 1", ',');
        specialreport::intValue("NOS", n, '.');
    } else {
        // Sums magnitudes from the end until they exceed eta; terms = i then drops a tail whose
        // sum is at most eta. For example, {1, 0.1, 1e-20} with eta 1e-17 stops at i = 2, so 2
        // terms are kept.
        double err = 0.0;
        int i = n;
        for (; i >= 1; --i) {
            err += std::fabs(coefficients[i - 1]);
            if (err > eta) break;
        }
        // i == n means the last coefficient alone exceeds eta. i == 0 means the whole sum stays
        // within eta. Both fall through to the report and keep all n terms.
        if (i >= 1 && i < n) {
            terms = i;
            return;
        }
        // Already the last coefficient exceeds eta (or there is only one).
    }
    specialreport::header("DINITS", 2, 1, "Requested accuracy ETA is too small.", ',');
    specialreport::realValue("ETA", eta, '.');
    terms = n;
}

// ---------------------------------------------------------------------------
// Digamma.

namespace {

struct DigammaSeries {
    int psiTerms = 0;
    int asymptoticTerms = 0;
    DigammaSeries()
    {
        // Trims both series once per process to the accuracy kHalfUlpEta.
        DINITS(kPsiSeries, 42, kHalfUlpEta, psiTerms);
        DINITS(kPsiAsymptotic, 16, kHalfUlpEta, asymptoticTerms);
    }
};

const DigammaSeries& digammaSeries()
{
    static const DigammaSeries series; // thread-safe one-time setup
    return series;
}

// Settings shared by all threads; each field is read and written atomically.
std::atomic<int64_t> gLevelOffset{0};
// DPSI reports lost precision when its error estimate exceeds this tolerance. setDPSIOptions keeps
// it at least kEps.
std::atomic<double> gTolerance{kSqrtEps};
// The assumed relative error of the argument x, used in precisionCheck's estimate.
std::atomic<double> gArgRelError{kEps};

// The outcome of the last call, kept per calling thread.
thread_local double tlsErr = 0.0;
// 0 is success, 1 is x = 0, 2 is a negative integer, and -3 is precision lost. A domain error also
// sets tlsErr to -1.
thread_local int tlsStatus = 0;

double digammaError(int number, double x)
{
    // Level 2 plus the offset. With base 0 and offset 0 the report throws before NaN is returned.
    // Offset -1 gives a printed report and NaN; offset -4 or lower stays silent.
    const long level = long(2 + gLevelOffset.load(std::memory_order_relaxed));
    tlsStatus = number;
    tlsErr = -1.0;
    if (number == 1) {
        specialreport::header("DPSI", 1, level, "X is 0.0", '.');
    } else {
        specialreport::header("DPSI", 2, level, "X is a negative integer", ',');
        specialreport::realValue("X", x, '.');
    }
    // Reached only when the report was lowered below the fatal level.
    return std::numeric_limits<double>::quiet_NaN();
}

double precisionCheck(double x, double psi, double b)
{
    // b = pi/tan(pi x) grows near negative integers. For example, x = -3 + 1e-8 gives b ≈ 1e8 and
    // psi ≈ -1e8. Then err ≈ 3*2.2e-16*1e16/1e8 ≈ 6.7e-8, which is above the default tolerance of
    // 1.5e-8, so status -3 is set.
    double est = std::fabs(x * gArgRelError.load(std::memory_order_relaxed) * b * b / psi);
    double err = est > kEps ? est : kEps;
    tlsErr = err;
    double tol = gTolerance.load(std::memory_order_relaxed);
    if (tol <= 0) tol = kSqrtEps;
    if (err > tol) {
        tlsStatus = -3;
        // Level 1 plus the offset, so with base 0 the report prints and psi is still returned.
        const long level = long(1 + gLevelOffset.load(std::memory_order_relaxed));
        specialreport::header("DPSI", -3, level,
                              "Desired precision not achieved because X is too near a negative integer", ',');
        specialreport::text("or a zero of PSI(x)", ',');
        specialreport::realValue("TOL", tol, ',');
        specialreport::realValue("ERR", err, ',');
        specialreport::realValue("X", x, '.');
    }
    return psi;
}

bool isNegativeInteger(double x) { return x < 0 && x == std::floor(x); }

} // namespace

double DPSI(double x)
{
    const DigammaSeries& series = digammaSeries();
    tlsStatus = 0;
    tlsErr = kEps;
    // NaN passes through with status 0.
    if (std::isnan(x)) return x;

    const double y = std::fabs(x);
    if (y <= 10.0) {
        if (x == 0.0) return digammaError(1, x);
        if (isNegativeInteger(x)) return digammaError(2, x);
        // psi(1 + frac) comes from the series and is shifted by the recurrence psi(x + 1) = psi(x)
        // + 1/x. For example, x = 3.5 gives psi(1.5) + 1/1.5 + 1/2.5, and x = 0.5 gives psi(1.5) -
        // 1/0.5.
        const double n = std::floor(x);
        const double frac = x - n;
        double psi = DCSEVL(kPsiSeries, series.psiTerms, 2.0 * frac - 1.0);
        if (n == 1.0) return psi;
        if (n >= 2.0) {
            for (int i = 1; i <= int(n) - 1; ++i) psi += 1.0 / (frac + i);
            return psi;
        }
        for (int i = 0; i <= -int(n); ++i) psi -= 1.0 / (x + i);
        // Results down to -0.5 are returned without the precision check.
        if (x >= -0.5) return psi;
        return precisionCheck(x, psi, kPi / std::tan(kPi * x));
    }

    // +inf returns +inf. -inf returns NaN with no report, and the status stays 0.
    if (std::isinf(x)) return x > 0 ? x : std::numeric_limits<double>::quiet_NaN();
    if (isNegativeInteger(x)) return digammaError(2, x);
    double aux = 0.0;
    // aux is the asymptotic correction taken at |x|.
    if (y < kPsiBig) aux = DCSEVL(kPsiAsymptotic, series.asymptoticTerms, 2.0 * (10.0 / y) * (10.0 / y) - 1.0);
    if (x > 0) return std::log(x) - 0.5 / x + aux;
    // For x < -10 the reflection psi(x) = psi(1 - x) - b is used, with psi(1 - x) = ln y + 1/(2y)
    // + aux, written -0.5/x since y = -x.
    const double b = kPi / std::tan(kPi * x);
    return precisionCheck(x, std::log(y) - 0.5 / x + aux - b, b);
}

void setDPSIOptions(int64_t levelOffset, double tolerance, double argRelError)
{
    gLevelOffset.store(levelOffset);
    // A tolerance of 0 or less restores sqrt(eps), and a tiny one is raised to eps; for example,
    // 1e-20 becomes 2.2e-16. A negative argRelError becomes eps.
    gTolerance.store(tolerance > 0 ? (tolerance > kEps ? tolerance : kEps) : kSqrtEps);
    gArgRelError.store(argRelError >= 0 ? argRelError : kEps);
}

void getDPSIStatus(double& err, int& status)
{
    // Reports the calling thread's last DPSI outcome only; calls on other threads do not affect
    // it.
    err = tlsErr;
    status = tlsStatus;
}

// ---------------------------------------------------------------------------
// Inverse error functions.

namespace {

// Terms kept of a series: up to and including its first coefficient below
// 2^-54 in magnitude.
template <size_t N>
constexpr int cutTerms(const double (&c)[N])
{
    // Keeps the first below-cut coefficient as well. If none is below 2^-54, all N are kept.
    for (size_t i = 0; i < N; ++i)
        if ((c[i] < 0 ? -c[i] : c[i]) < kCut) return int(i) + 1;
    return int(N);
}

constexpr int kTermsA = cutTerms(kErfcA);
constexpr int kTermsB = cutTerms(kErfcB);
constexpr int kTermsC = cutTerms(kErfcC);
constexpr int kTermsD = cutTerms(kErfcD);

// sum a[k] T_k(t), the first coefficient counted in full.
inline double chebyshevFull(const double* a, int n, double t)
{
    // Clenshaw recurrence ending with t*b0 - b1 + a[0], so a[0] counts in full. For example, a =
    // {2, 3} at t = 0.5 gives 0.5*3 - 0 + 2 = 3.5.
    double b0 = 0, b1 = 0, b2 = 0;
    const double twoT = 2.0 * t;
    for (int i = n - 1; i >= 1; --i) {
        b2 = b1;
        b1 = b0;
        b0 = twoT * b1 - b2 + a[i];
    }
    return t * b0 - b1 + a[0];
}

// Tail regions: xs = min(x, 2 - x) (or 1 - |x| for erf), s as above.
double tail(double xs, double s)
{
    // Regions B, C and D are chosen by xs; the coefficients were fitted on those same ranges.
    if (xs >= 0.0025) return s * chebyshevFull(kErfcB, kTermsB, -1.5488130423732616 * s + 2.565490123147816);
    if (xs >= 5e-16) return s * chebyshevFull(kErfcC, kTermsC, -0.5594576313298323 * s + 2.2879157162633574);
    return s * chebyshevFull(kErfcD, kTermsD, -9.199992358830151 / std::sqrt(s) + 2.7949908201245997);
}

} // namespace

double inverseErfc(double x)
{
    // The negated range test also sends NaN to NaN.
    if (!(x >= 0.0 && x <= 2.0)) return std::numeric_limits<double>::quiet_NaN();
    if (x == 1.0) return 0.0;
    if (x == 0.0) return std::numeric_limits<double>::infinity();
    if (x == 2.0) return -std::numeric_limits<double>::infinity();
    const double u = 1.0 - x;
    // |u| <= 0.8 means 0.2 <= x <= 1.8. 3.125*u*u - 1 maps u^2 in [0, 0.64] onto t in [-1, 1].
    if (std::fabs(u) <= 0.8) return u * chebyshevFull(kErfcA, kTermsA, 3.125 * u * u - 1.0);
    // x(2 - x) is unchanged when x becomes 2 - x, so s and the tail depend only on the distance to
    // the nearer end. The sign comes from u.
    const double xs = x < 2.0 - x ? x : 2.0 - x;
    const double s = std::sqrt(-std::log(x * (2.0 - x)));
    const double r = tail(xs, s);
    return u < 0 ? -r : r;
}

double inverseErf(double x)
{
    if (std::isnan(x) || x < -1.0 || x > 1.0) return std::numeric_limits<double>::quiet_NaN();
    if (x == 0.0) return 0.0;
    if (x == 1.0) return std::numeric_limits<double>::infinity();
    if (x == -1.0) return -std::numeric_limits<double>::infinity();
    const double a = std::fabs(x);
    if (a <= 0.8) return x * chebyshevFull(kErfcA, kTermsA, 3.125 * x * x - 1.0);
    // (1 - a)(1 + a) equals x(2 - x) at x = 1 - a, so the erfc tails apply with xs = 1 - a. For
    // example, x = 0.9 gives xs = 0.1, which is region B.
    const double s = std::sqrt(-std::log((1.0 - a) * (1.0 + a)));
    const double r = tail(1.0 - a, s);
    return x < 0 ? -r : r;
}

namespace {
// Touches both functions before main, so first-call setup never races.
[[maybe_unused]] const bool kWarmedUp = [] {
    (void)inverseErfc(0.5);
    (void)digammaSeries();
    // inverseErfc(0.5) takes the central branch, since u = 0.5.
    return true;
}();
} // namespace
