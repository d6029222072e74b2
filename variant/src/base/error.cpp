#include "base/error.h"
#include "base/env.h"
#include "base/input_error.h"
#include "base/startup_check.h"
#include "base/text_util.h"

#include <cxxabi.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

// Bounds of the "set_err_fmt" section, provided by the linker when at least
// one call site exists; weak so that a program without any still links.
extern "C" {
extern const char* const __start_set_err_fmt[] __attribute__((weak));
extern const char* const __stop_set_err_fmt[] __attribute__((weak));
}

namespace {

constexpr size_t kErrBufSize = 4096;
thread_local char tlsErrBuf[kErrBufSize];

// Coded formats compiled into this program: none, so every message reads
// "Error: " followed by its text.
const char* const kBuiltinCodedFormats[] = {nullptr};

struct TextHash {
    size_t operator()(const char* s) const
    {
        size_t h = 0;
        for (const unsigned char* p = (const unsigned char*)s; *p; ++p) h = h * 131 + *p;
        return h;
    }
};

struct TextEqual {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};

struct CaseLess {
    bool operator()(const char* a, const char* b) const { return strcasecmp(a, b) < 0; }
};

// Keys are pointers into the literals; nothing is copied.
struct ErrorFormatCatalogue {
    std::unordered_map<const char*, uint32_t, TextHash, TextEqual> usage;
    std::unordered_map<const char*, const char*, TextHash, TextEqual> coded;

    const char* lookup(const char* fmt) const
    {
        if (coded.empty()) return nullptr;
        auto it = coded.find(fmt);
        return it == coded.end() ? nullptr : it->second;
    }
};

// Built on first use (so that messages formatted by other static
// initialisers work) and deliberately never destroyed: threads may still
// format messages while the process exits.
ErrorFormatCatalogue& catalogue()
{
    static ErrorFormatCatalogue* c = new ErrorFormatCatalogue;
    return *c;
}

// The code of a coded format: its first run of decimal digits, or -1.
int formatCode(const char* coded)
{
    const char* p = coded;
    while (*p && !std::isdigit((unsigned char)*p)) ++p;
    if (!*p) return -1;
    return int(std::strtol(p, nullptr, 10));
}

int suggestionCount()
{
    static const int n = int(envWhole("MATCH_ERROR_FORMAT_TOP", "match_error_format_top", 0, INT32_MAX, 1));
    return n;
}

const StartupCheck suggestionCountCheck("base: match_error_format_top", [] { suggestionCount(); });

struct LoadBuiltin {
    LoadBuiltin() { load_error_formats(kBuiltinCodedFormats); }
} gLoadBuiltin;

} // namespace

namespace errfmt {

namespace {

// Messages name inputs and outputs as given; a URL among them may carry a
// password or a signed query string, which never reaches a user's screen or
// log.
const char* withoutCredentials(const char* text)
{
    if (std::strstr(text, "://") == nullptr) return text;
    thread_local std::string redacted;
    redacted = hideCredentials(text);
    return redacted.c_str();
}

} // namespace

const char* format_error_impl(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (const char* coded = catalogue().lookup(fmt)) {
        std::vsnprintf(tlsErrBuf, kErrBufSize, coded, ap);
        va_end(ap);
        return withoutCredentials(tlsErrBuf);
    }
    int n = std::snprintf(tlsErrBuf, kErrBufSize, "Error: %s", fmt);
    size_t len = n < 0 ? 0 : std::min(size_t(n), kErrBufSize - 1);
    size_t cap = kErrBufSize - (len + 1);
    if (cap == 0) {
        va_end(ap);
        return tlsErrBuf + kErrBufSize - 1; // the empty string
    }
    char* out = tlsErrBuf + len + 1;
    std::vsnprintf(out, cap, tlsErrBuf, ap);
    va_end(ap);
    return withoutCredentials(out);
}

const char* error_format_impl(const char* fmt)
{
    if (const char* coded = catalogue().lookup(fmt)) return coded;
    std::snprintf(tlsErrBuf, kErrBufSize, "Error: %s", fmt);
    return tlsErrBuf;
}

const char* const* registry_begin() { return __start_set_err_fmt; }

const char* const* registry_end() { return __start_set_err_fmt ? __stop_set_err_fmt : __start_set_err_fmt; }

size_t edit_distance(const char* a, const char* b)
{
    const size_t n = std::strlen(a), m = std::strlen(b);
    std::vector<size_t> prev(m + 1), cur(m + 1);
    for (size_t j = 0; j <= m; ++j) prev[j] = j;
    for (size_t i = 1; i <= n; ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= m; ++j) {
            size_t sub = prev[j - 1] + (a[i - 1] != b[j - 1]);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
        }
        std::swap(prev, cur);
    }
    return prev[m];
}

} // namespace errfmt

void load_error_formats(const char* const* overrides)
{
    ErrorFormatCatalogue& c = catalogue();
    c.usage.clear();
    c.coded.clear();
    c.usage.max_load_factor(1.0f);
    c.coded.max_load_factor(1.0f);
    for (const char* const* e = overrides; e && *e; ++e) {
        const char* close = std::strchr(*e, ')');
        if (!close || !close[1]) continue;
        c.coded[close + 2] = *e;
    }
    for (const char* const* p = errfmt::registry_begin(); p != errfmt::registry_end(); ++p)
        if (*p) c.usage[*p] += 1;
}

void print_error_formats(FILE* out)
{
    const ErrorFormatCatalogue& c = catalogue();
    std::map<int, std::set<const char*, CaseLess>> groups;
    for (const auto& [key, coded] : c.coded) groups[formatCode(coded)].insert(key);

    // Of two texts that differ only in case, the more used one is listed.
    std::vector<std::pair<const char*, uint32_t>> byUse(c.usage.begin(), c.usage.end());
    std::sort(byUse.begin(), byUse.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return std::strcmp(a.first, b.first) < 0;
    });
    auto& uncoded = groups[-1];
    for (const auto& [text, count] : byUse)
        if (!c.coded.count(text)) uncoded.insert(text);

    for (const auto& [code, texts] : groups) {
        if (code < 0) continue;
        for (const char* t : texts) std::fprintf(out, "%d\t%s\n", code, t);
    }

    const int top = suggestionCount();
    for (const char* t : uncoded) {
        std::fprintf(out, "%d\t%s\n", -1, t);
        std::map<size_t, const char*> nearest;
        for (const auto& entry : c.coded) {
            nearest[errfmt::edit_distance(t, entry.first)] = entry.first;
            while (!nearest.empty() && nearest.size() > size_t(std::max(top, 0)))
                nearest.erase(std::prev(nearest.end()));
        }
        for (const auto& [dist, key] : nearest) std::fprintf(stderr, "???\t%s\n", key);
    }
}

std::string exceptionText(const std::exception& e)
{
    if (dynamic_cast<const Exception*>(&e) != nullptr) return e.what();
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return format_error("Out of memory");
    const char* mangled = typeid(e).name();
    int status = 0;
    char* type = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    const std::string text = format_error("%s: %s", status == 0 && type != nullptr ? type : mangled, e.what());
    std::free(type);
    return text;
}

void printErrorLine(const char* message) { std::fprintf(stderr, "%s\n", message); }

namespace {
std::mutex inputFaultMutex;
// Never destroyed: a failing thread may read it while the process exits.
std::string& inputFaultText()
{
    static auto* text = new std::string();
    return *text;
}
} // namespace

void noteInputFault(const char* message)
{
    {
        std::lock_guard<std::mutex> lock(inputFaultMutex);
        if (inputFaultText().empty() && message != nullptr) inputFaultText() = message;
    }
    noteInputFault();
}

std::string firstInputFault()
{
    std::lock_guard<std::mutex> lock(inputFaultMutex);
    return inputFaultText();
}
