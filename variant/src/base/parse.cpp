/*
 * Numeric parsers built on one integer scanner and one strtod_l wrapper, plus separator splitters.
 * scanInt reads sign, base and a saturating magnitude without judging range. parseSigned and
 * parseUnsigned then clamp that magnitude to the caller's bounds and choose the stored value and
 * the result code. The public functions differ only in bounds and in whether an invalid text
 * zeroes the value. splitView drives the string_view splitters and the key-value list parsers.
 */
#include "base/parse.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

namespace {

// Result codes match the errno values named beside them, so callers may compare against EINVAL and
// ERANGE.
constexpr int kOk = 0;
constexpr int kInvalid = 22; // EINVAL
constexpr int kRange = 34;   // ERANGE

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An integer text: blanks, one optional sign, decimal digits or "0x" and
// hexadecimal digits, blanks.  The magnitude saturates on overflow.
struct IntText {
    bool valid = false;
    bool negative = false;
    bool overflow = false;
    uint64_t magnitude = 0;
};

IntText scanInt(const char* text)
{
    IntText r;
    if (!text) return r;
    const char* p = text;
    while (isBlank(*p)) ++p;
    // Only one sign is taken; "+-5" stops at '-' and finds no digits.
    if (*p == '+' || *p == '-') r.negative = *p++ == '-';
    unsigned base = 10;
    // The hex prefix counts only when a hex digit follows it. "0x" alone scans as decimal "0"
    // followed by 'x', which makes the text invalid.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexDigit(p[2]) >= 0) {
        base = 16;
        p += 2;
    }
    const char* digits = p;
    for (;; ++p) {
        int d = base == 16 ? hexDigit(*p) : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
        if (d < 0) break;
        // This tests whether magnitude * base + d would pass the uint64_t maximum, without
        // computing it. On overflow the magnitude stops growing, but digits are still consumed so
        // that trailing text is still checked.
        if (r.magnitude > (std::numeric_limits<uint64_t>::max() - unsigned(d)) / base)
            r.overflow = true;
        else
            r.magnitude = r.magnitude * base + unsigned(d);
    }
    // No digit after the optional sign or prefix, as in "", "-" or "  ", leaves valid false.
    if (p == digits) return r;
    while (isBlank(*p)) ++p;
    r.valid = *p == '\0';
    return r;
}

// Signed parse into [lower, upper]; value untouched after 22 unless
// zeroOnInvalid.
template <typename T>
int parseSigned(const char* text, int64_t lower, int64_t upper, T& value, bool zeroOnInvalid)
{
    IntText t = scanInt(text);
    if (!t.valid) {
        if (zeroOnInvalid) value = 0;
        return kInvalid;
    }
    const uint64_t limitPos = uint64_t(std::numeric_limits<int64_t>::max());
    int64_t v;
    if (t.negative) {
        // A negative magnitude may reach 2^63, one past the positive limit, because int64_t's
        // minimum is -2^63.
        if (t.overflow || t.magnitude > limitPos + 1) {
            value = T(lower);
            return kRange;
        }
        // -int64_t(2^63) cannot be formed, so 2^63 is mapped straight to the minimum.
        v = t.magnitude == limitPos + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(t.magnitude);
    } else {
        if (t.overflow || t.magnitude > limitPos) {
            value = T(upper);
            return kRange;
        }
        v = int64_t(t.magnitude);
    }
    if (v < lower) {
        value = T(lower);
        return kRange;
    }
    if (v > upper) {
        value = T(upper);
        return kRange;
    }
    value = T(v);
    return kOk;
}

// Unsigned parse into [lower, upper].  A negative number (other than -0) is
// out of range: negativeValue is stored.
template <typename T>
int parseUnsigned(const char* text, uint64_t lower, uint64_t upper, T negativeValue, T& value, bool zeroOnInvalid)
{
    IntText t = scanInt(text);
    if (!t.valid) {
        if (zeroOnInvalid) value = 0;
        return kInvalid;
    }
    // "-0" is accepted as 0. Any other negative number stores negativeValue: UINT32_MAX for
    // parseUInt, upper for parseUIntInRange, 0 for parseULong and lower for parseULongInRange.
    if (t.negative && (t.overflow || t.magnitude != 0)) {
        value = negativeValue;
        return kRange;
    }
    if (t.overflow || t.magnitude > upper) {
        value = T(upper);
        return kRange;
    }
    if (t.magnitude < lower) {
        value = T(lower);
        return kRange;
    }
    value = T(t.magnitude);
    return kOk;
}

locale_t cLocale()
{
    // A function-local static, so the C locale object is made once, on the first double parse.
    // Parsing with it keeps '.' as the decimal point whatever locale the process has set.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

int parseDoubleImpl(const char* text, double lower, double upper, double& value, bool refuseNaN)
{
    if (!text) {
        value = 0;
        return kInvalid;
    }
    char* end = nullptr;
    errno = 0;
    // strtod_l skips leading white space itself. errno is cleared just before the call so that
    // ERANGE comes only from this conversion.
    const double v = strtod_l(text, &end, cLocale());
    const int err = errno;
    if (end == text) {
        value = 0;
        return kInvalid;
    }
    while (isBlank(*end)) ++end;
    // With refuseNaN false, a "nan" text fails every comparison below and is stored with result 0.
    if (*end != '\0' || (refuseNaN && std::isnan(v))) {
        value = 0;
        return kInvalid;
    }
    // An overflowing text such as "1e999" comes back as infinity and lands here. Negative infinity
    // falls to the lower-bound test when lower is finite.
    if (v == std::numeric_limits<double>::infinity()) {
        value = upper;
        return kRange;
    }
    if (v < lower) {
        value = lower;
        return kRange;
    }
    if (v > upper) {
        value = upper;
        return kRange;
    }
    // Only an underflow to exactly zero is reported. A subnormal result that strtod_l flags with
    // ERANGE is returned with 0.
    if (err == ERANGE && v == 0.0) {
        value = 0;
        return kRange;
    }
    value = v;
    return kOk;
}

bool equalsIgnoreCase(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b) {
        // Only a is folded to lower case, so b must be given in lower case.
        char x = *a >= 'A' && *a <= 'Z' ? char(*a - 'A' + 'a') : *a;
        if (x != *b) return false;
    }
    return *a == '\0' && *b == '\0';
}

template <typename Emit>
void splitView(std::string_view text, std::string_view sep, Emit emit)
{
    // Empty text yields no piece at all. An empty separator yields the whole text as one piece.
    if (text.empty()) return;
    if (sep.empty()) {
        emit(text);
        return;
    }
    size_t pos = 0;
    while (true) {
        size_t at = text.find(sep, pos);
        if (at == std::string_view::npos) {
            // A trailing empty piece is dropped, leading and inner ones are kept: with separator
            // ",", ",a,,b," gives "", "a", "", "b".
            if (pos < text.size()) emit(text.substr(pos));
            return;
        }
        emit(text.substr(pos, at - pos));
        pos = at + sep.size();
    }
}

} // namespace

int parseBool(const char* text, bool& value)
{
    if (!text) return kInvalid;
    if (equalsIgnoreCase(text, "true")) {
        value = true;
        return kOk;
    }
    if (equalsIgnoreCase(text, "false")) {
        value = false;
        return kOk;
    }
    return kInvalid;
}

int parseInt(const char* text, int32_t& value)
{
    return parseSigned(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), value, false);
}

int parseIntInRange(const char* text, const int32_t& lower, const int32_t& upper, int32_t& value)
{
    return parseSigned(text, lower, upper, value, false);
}

int parseUInt(const char* text, uint32_t& value)
{
    const uint32_t max = std::numeric_limits<uint32_t>::max();
    // The uint32_t maximum doubles as negativeValue, so "-5" stores UINT32_MAX with 34.
    return parseUnsigned<uint32_t>(text, 0, max, max, value, false);
}

int parseUIntInRange(const char* text, const uint32_t& lower, const uint32_t& upper, uint32_t& value)
{
    return parseUnsigned<uint32_t>(text, lower, upper, upper, value, false);
}

int parseLong(const char* text, int64_t& value)
{
    return parseSigned(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), value, true);
}

int parseLongInRange(const char* text, const int64_t& lower, const int64_t& upper, int64_t& value)
{
    return parseSigned(text, lower, upper, value, true);
}

int parseULong(const char* text, uint64_t& value)
{
    // Here a negative text stores 0, unlike the 32-bit parser, and an invalid text also stores 0.
    return parseUnsigned<uint64_t>(text, 0, std::numeric_limits<uint64_t>::max(), 0, value, true);
}

int parseULongInRange(const char* text, const uint64_t& lower, const uint64_t& upper, uint64_t& value)
{
    return parseUnsigned<uint64_t>(text, lower, upper, lower, value, true);
}

int parseDouble(const char* text, double& value)
{
    const double max = std::numeric_limits<double>::max();
    return parseDoubleImpl(text, -max, max, value, false);
}

int parseDoubleInRange(const char* text, const double& lower, const double& upper, double& value)
{
    return parseDoubleImpl(text, lower, upper, value, true);
}

void splitInPlace(char* buf, const char* separator, std::vector<char*>& pieces)
{
    // A null or empty buffer adds nothing. A null separator counts as empty, so the whole buffer
    // becomes one piece. The pointers stay valid only while buf does.
    if (!buf || !*buf) return;
    const size_t len = separator ? std::strlen(separator) : 0;
    if (len == 0) {
        pieces.push_back(buf);
        return;
    }
    char* pos = buf;
    while (true) {
        char* at = std::strstr(pos, separator);
        if (!at) {
            // As in splitView, a trailing empty piece is not appended.
            if (*pos) pieces.push_back(pos);
            return;
        }
        *at = '\0';
        pieces.push_back(pos);
        pos = at + len;
    }
}

void splitCString(std::string_view text, std::string_view separator, std::vector<std::string>& pieces)
{
    splitView(text, separator, [&](std::string_view p) { pieces.emplace_back(p); });
}

int splitFirst(char* text, const char* separator, char*& first, char*& rest)
{
    first = text;
    rest = nullptr;
    const size_t len = separator ? std::strlen(separator) : 0;
    // first is set before this check, so on every failure it still points at text (null when text
    // is null).
    if (!text || len == 0) return 0;
    char* at = std::strstr(text, separator);
    if (!at) return 0;
    *at = '\0';
    rest = at + len;
    return int(len);
}

void splitKeyValue(std::string_view text, std::string_view separator, std::string& key, std::string& value)
{
    // An empty separator makes the whole text the key.
    size_t at = separator.empty() ? std::string_view::npos : text.find(separator);
    if (at == std::string_view::npos) {
        key.assign(text);
        value.clear();
        return;
    }
    key.assign(text.substr(0, at));
    value.assign(text.substr(at + separator.size()));
}

void parseKeyValueList(std::string_view text, std::string_view pairSeparator, std::string_view kvSeparator,
                       std::vector<std::pair<std::string, std::string>>& pairs)
{
    splitView(text, pairSeparator, [&](std::string_view p) {
        std::pair<std::string, std::string> kv;
        splitKeyValue(p, kvSeparator, kv.first, kv.second);
        pairs.push_back(std::move(kv));
    });
}

void parseKeyValueMap(std::string_view text, std::string_view pairSeparator, std::string_view kvSeparator,
                      std::map<std::string, std::string>& pairs)
{
    splitView(text, pairSeparator, [&](std::string_view p) {
        std::string key, value;
        splitKeyValue(p, kvSeparator, key, value);
        // Assignment through operator[] lets a later duplicate key overwrite an earlier one.
        pairs[std::move(key)] = std::move(value);
    });
}
