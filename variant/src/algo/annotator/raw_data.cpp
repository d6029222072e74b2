// Accumulators of raw annotation values.
#include "algo/annotator/raw_data.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "algo/annotator/annotator_builder.h"
#include "algo/callbase/annotator.h"

namespace {

// The whole text as a number (an empty text is 0); false when anything is
// left over.
bool parseWhole(const char* text, size_t len, double& v)
{
    // The text is copied so strtod sees a terminator after len characters. Success means strtod
    // consumed exactly len characters, so "1.5x" fails and an empty text succeeds with 0.
    const std::string s(text, len);
    char* end = nullptr;
    v = strtod(s.c_str(), &end);
    return (size_t)(end - s.c_str()) == len;
}

// errno is cleared first so an earlier ERANGE cannot fail this parse. The bounds check matters
// where long is wider than int. An empty text succeeds with 0.
bool parseWhole(const char* text, size_t len, int& v)
{
    const std::string s(text, len);
    char* end = nullptr;
    errno = 0;
    const long l = strtol(s.c_str(), &end, 10);
    if ((size_t)(end - s.c_str()) != len || errno == ERANGE || l < INT_MIN || l > INT_MAX) return false;
    v = (int)l;
    return true;
}

// Digits at the end of the text keep the value integral.
void updateIntegral(int& integral, const char* text, size_t len)
{
    // Once 0 the value never changes. Scanning from the end, any non-digit sets 0, so "12" gives 1
    // while "1.5" and "-3" give 0. An empty text leaves -1 as it was.
    if (integral == 0) return;
    for (size_t i = len; i-- > 0;) {
        if (text[i] >= '0' && text[i] <= '9') {
            integral = 1;
        } else {
            integral = 0;
            break;
        }
    }
}

// printf into a string of any length.
std::string textOf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string textOf(const char* fmt, ...)
{
    // vsnprintf returns the full length even when it truncates. A result that fits in 64 bytes is
    // returned directly, and a negative (failed) result yields an empty string.
    char buf[64];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < (int)sizeof buf) return std::string(buf, n > 0 ? (size_t)n : 0);
    // The second pass needs a fresh va_start because the first vsnprintf consumed ap. The extra
    // byte holds the terminator and is trimmed by the resize.
    std::string s((size_t)n + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(s.data(), s.size(), fmt, ap);
    va_end(ap);
    s.resize((size_t)n);
    return s;
}

// An integral total prints without decimals; totals beyond the int range
// keep all their digits.
std::string integralText(double v) { return textOf("%lld", (long long)v); }

// The pairs point into text, so text must outlive out. out is cleared so one vector can be reused
// for every field.
void splitInto(const char* text, size_t len, char sep, std::vector<std::pair<const char*, size_t>>& out)
{
    out.clear();
    splitFields(text, len, sep, [&](const char* p, size_t n) {
        out.emplace_back(p, n);
        return true;
    });
}

} // namespace

void SumRawData::reset()
{
    // -1 marks "nothing accumulated", which makes format write nothing.
    integral = -1;
    total = 0;
}

bool SumRawData::accumulate(const std::vector<int>&, const char* text, size_t len)
{
    double v = 0;
    // The amap is ignored because a plain sum has one value per record. A failed parse leaves
    // total unchanged.
    if (!parseWhole(text, len, v)) return false;
    total += v;
    updateIntegral(integral, text, len);
    return true;
}

bool SumRawData::format(std::string& outKey, std::string& value)
{
    // Inputs "3" and "4" give "7"; "3" and "1.5" give "4.500". Only empty texts leave integral at
    // -1, so nothing is written.
    if (integral == -1) return false;
    outKey = key;
    value = integral == 1 ? integralText(total) : textOf("%.3f", total);
    return true;
}

void MedianRawData::reset()
{
    integral = -1;
    values.clear();
}

bool MedianRawData::accumulate(const std::vector<int>&, const char* text, size_t len)
{
    double v = 0;
    if (!parseWhole(text, len, v)) return false;
    values.push_back(v);
    updateIntegral(integral, text, len);
    return true;
}

bool MedianRawData::format(std::string& outKey, std::string& value)
{
    // Unlike the sum, a median of only empty texts (integral still -1) prints as an integer.
    if (values.empty()) return false;
    std::sort(values.begin(), values.end());
    // For an even count the upper middle is taken without averaging: {1,2,3,4} gives 3.
    const double m = values[values.size() / 2];
    outKey = key;
    value = integral != 0 ? integralText(m) : textOf("%.3f", m);
    return true;
}

template <class T>
bool ASSumRawData<T>::accumulate(const std::vector<int>& amap, const char* text, size_t len)
{
    std::vector<std::pair<const char*, size_t>> fields, tokens;
    splitInto(text, len, '|', fields);
    // values is allele-major: output allele i owns the dim slots starting at i*dim.
    const size_t want = (size_t)dim * amap.size();
    for (size_t i = 0; i < amap.size(); ++i) {
        const int j = amap[i];
        if (j < 0) continue;
        // Input from outside: a text with too few fields is refused.
        if ((size_t)j >= fields.size()) return false;
        // The vector is sized lazily by the first mapped allele. An input whose allele map has a
        // different length then fails the size check below.
        if (values.empty()) values.assign(want, T());
        if (values.size() != want) return false;
        splitInto(fields[(size_t)j].first, fields[(size_t)j].second, ',', tokens);
        // With dim 2, amap {0,-1,1} and text "3,4|5,6", values becomes [3,4,0,0,5,6]; the unmapped
        // allele keeps zeros.
        if ((int)tokens.size() != dim) return false;
        for (int k = 0; k < dim; ++k) {
            T v{};
            if (!parseWhole(tokens[(size_t)k].first, tokens[(size_t)k].second, v)) return false;
            values[i * (size_t)dim + (size_t)k] += v;
        }
    }
    return true;
}

template <class T>
bool ASSumRawData<T>::format(std::string& outKey, std::string& value)
{
    // [3,4,0,0,5,6] with dim 2 prints as "3,4|0,0|5,6".
    if (values.empty() || dim <= 0) return false;
    outKey = key;
    value.clear();
    for (size_t k = 0; k < values.size(); ++k) {
        if (k > 0) value += k % (size_t)dim == 0 ? '|' : ',';
        if constexpr (std::is_same_v<T, int>)
            value += textOf("%ld", (long)values[k]);
        else
            value += textOf("%.3f", (double)values[k]);
    }
    return true;
}

template <class K, class V>
bool ASKVRawData<K, V>::accumulate(const std::vector<int>& amap, const char* text, size_t len)
{
    std::vector<std::pair<const char*, size_t>> fields, tokens;
    splitInto(text, len, '|', fields);
    // counts grows to the longest allele map seen and never shrinks.
    if (counts.size() < amap.size()) counts.resize(amap.size());
    for (size_t i = 0; i < amap.size(); ++i) {
        const int j = amap[i];
        if (j < 0) continue;
        if ((size_t)j >= fields.size()) return false;
        splitInto(fields[(size_t)j].first, fields[(size_t)j].second, ',', tokens);
        // Tokens alternate key and count, so "20,3,30,1" adds 3 under key 20 and 1 under key 30.
        // Repeated keys add up.
        if (tokens.size() % 2 != 0) return false;
        for (size_t t = 0; t < tokens.size(); t += 2) {
            K k{};
            V v{};
            if (!parseWhole(tokens[t].first, tokens[t].second, k) ||
                !parseWhole(tokens[t + 1].first, tokens[t + 1].second, v))
                return false;
            counts[i][k] += v;
        }
    }
    return true;
}

template <class K, class V>
bool ASKVRawData<K, V>::format(std::string& outKey, std::string& value)
{
    if (counts.empty()) return false;
    outKey = key;
    value.clear();
    for (size_t a = 0; a < counts.size(); ++a) {
        if (a > 0) value += '|';
        for (const auto& kv : counts[a]) {
            // Zero counts are dropped, but every allele still gets its '|' field. So
            // [{20:3},{},{30:1}] prints as "20,3||30,1".
            if (kv.second == 0) continue;
            if (!value.empty() && value.back() != '|') value += ',';
            value += textOf("%ld,%ld", (long)kv.first, (long)kv.second);
        }
    }
    return true;
}

// These explicit instantiations supply the code that the header's extern template declarations
// promise to other files.
template class ASSumRawData<int>;
template class ASSumRawData<double>;
template class ASKVRawData<int, int>;

// Each factory returns a new heap object holding the given key.
AnnotatorRawData* sumRawData(const char* key) { return new SumRawData(key); }
AnnotatorRawData* medianRawData(const char* key) { return new MedianRawData(key); }
