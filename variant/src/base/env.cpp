#include "base/env.h"

#include <atomic>
#include <cerrno>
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
    gChecked = true;
    if (!refusals().empty()) throw InvalidArgument(format_error("%s", refusals().front().c_str()));
}

const StartupCheck check("base: environment", checkWholeSettings);

} // namespace

int64_t envWhole(const char* name, const char* oldName, int64_t lo, int64_t hi, int64_t dflt)
{
    const char* v = envSetting(name, oldName);
    if (v == nullptr) return dflt;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (end != v && *end == '\0' && errno == 0 && n >= lo && n <= hi) return n;
    const std::string shown = oldName != nullptr ? oldName : std::string("RAVELITH_") + name;
    const std::string why = shown + "=" + v + " is not a whole number from " + std::to_string(lo) + " to " +
                            std::to_string(hi) + " (docs/tuning.md)";
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!gChecked) {
            refusals().push_back(why);
            return dflt;
        }
    }
    throw InvalidArgument(format_error("%s", why.c_str()));
}
