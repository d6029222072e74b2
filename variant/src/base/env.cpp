/*
 * Reads settings from the environment, trying the RAVELITH_-prefixed name before the old one, and
 * parses them as whole numbers, byte sizes or decimals within a range. A bad value read before the
 * start-up checks run is queued in a mutex-guarded list and the run keeps the default.
 * checkWholeSettings then raises the first queued refusal. After that, refuse throws at once.
 */
#include "base/env.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/startup_check.h"

const char* envSetting(const char* name, const char* oldName)
{
    const std::string prefixed = std::string("RAVELITH_") + name;
    if (const char* v = std::getenv(prefixed.c_str())) return v;
    return oldName != nullptr ? std::getenv(oldName) : nullptr;
}

namespace {

std::mutex gMutex;
// Whole-number settings refused before the start-up checks ran.
std::vector<std::string>& refusals()
{
    static std::vector<std::string> list;
    return list;
}
std::atomic<bool> gChecked{false};

void checkWholeSettings()
{
    std::lock_guard<std::mutex> lock(gMutex);
    // Set under the lock so a concurrent refuse either queues before this check reads the list or
    // throws on its own; only the first queued refusal is reported.
    gChecked = true;
    if (!refusals().empty()) throw InvalidArgument(format_error("%s", refusals().front().c_str()));
}

const StartupCheck check("base: environment", checkWholeSettings);

} // namespace

namespace {

std::string shownName(const char* name, const char* oldName)
{
    // The message shows oldName whenever one is given, even when the prefixed variable supplied
    // the value.
    return oldName != nullptr ? oldName : std::string("RAVELITH_") + name;
}

// Queues `why` for the start-up checks when they have not run yet (the run
// goes on with the default until they do), else throws it.
void refuse(const std::string& why)
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!gChecked) {
            refusals().push_back(why);
            return;
        }
    }
    throw InvalidArgument(format_error("%s", why.c_str()));
}

} // namespace

int64_t envWhole(const char* name, const char* oldName, int64_t lo, int64_t hi, int64_t dflt)
{
    const char* v = envSetting(name, oldName);
    if (v == nullptr) return dflt;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    // end != v rejects an empty value, *end == '\0' rejects trailing text such as "12x", and errno
    // rejects values beyond long long.
    if (end != v && *end == '\0' && errno == 0 && n >= lo && n <= hi) return n;
    refuse(shownName(name, oldName) + "=" + v + " is not a whole number from " + std::to_string(lo) + " to " +
           std::to_string(hi) + " (docs/tuning.md)");
    // Reached only when the refusal was queued; the default stands until the start-up check
    // throws.
    return dflt;
}

bool parseSizeSetting(const char* text, int64_t& bytes)
{
    // A leading digit is required, so "-1", "+5" and " 5" are refused before strtoll could accept
    // them.
    if (text == nullptr || !std::isdigit((unsigned char)*text)) return false;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text, &end, 10);
    if (errno != 0) return false;
    int64_t unit = 1;
    switch (*end) {
    case '\0':
        break;
    case 'k':
    case 'K':
        unit = int64_t(1) << 10;
        break;
    case 'm':
    case 'M':
        unit = int64_t(1) << 20;
        break;
    case 'g':
    case 'G':
        unit = int64_t(1) << 30;
        break;
    default:
        return false;
    }
    // Only a single suffix letter is allowed: "4kb" is refused.
    if (*end != '\0' && end[1] != '\0') return false;
    // Overflow guard: with g the limit is INT64_MAX / 2^30 = 8589934591, so "8589934592g" is
    // refused; "2M" gives 2 * 1048576 = 2097152.
    if (n > INT64_MAX / unit) return false;
    bytes = n * unit;
    return true;
}

int64_t envSize(const char* name, const char* oldName, int64_t lo, int64_t hi, int64_t dflt)
{
    const char* v = envSetting(name, oldName);
    if (v == nullptr) return dflt;
    int64_t n = 0;
    if (parseSizeSetting(v, n) && n >= lo && n <= hi) return n;
    refuse(shownName(name, oldName) + "=" + v + " is not a size from " + std::to_string(lo) + " to " +
           std::to_string(hi) + " (docs/tuning.md)");
    return dflt;
}

double envNumber(const char* name, const char* oldName, double lo, double hi, double dflt)
{
    const char* v = envSetting(name, oldName);
    if (v == nullptr) return dflt;
    errno = 0;
    char* end = nullptr;
    const double x = std::strtod(v, &end);
    // The lower bound is exclusive, so a value equal to lo is refused.
    if (end != v && *end == '\0' && errno == 0 && x > lo && x <= hi) return x;
    char range[64];
    std::snprintf(range, sizeof range, "%g up to %g", lo, hi);
    refuse(shownName(name, oldName) + "=" + v + " is not a number above " + range + " (docs/tuning.md)");
    return dflt;
}
