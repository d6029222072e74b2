#include "algo/vmodel/vcf_feature_table.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"

namespace {

// True when strtod takes the whole text.
bool wholeNumber(const char* b, const char* e, double& v)
{
    // Needed because for an empty text strtod leaves end at the start, which is also the end of
    // the text, so the final check alone would accept it.
    if (b >= e) return false;
    // The range is not NUL-terminated (e.g. "3;DP=4"), so it is copied; strtod on the raw pointer
    // would read past e.
    std::string text(b, e);
    char* end = nullptr;
    v = std::strtod(text.c_str(), &end);
    // Only text that strtod consumes entirely is a number: "12abc" stops after "12" and is
    // refused.
    return end == text.c_str() + text.size();
}

} // namespace

VCFFeatureTable::VCFFeatureTable(const VCFHeader* header, const std::vector<std::string>& infoNames,
                                 const std::vector<std::string>& formatNames)
    : header_(header)
{
    VCFHeader* h = const_cast<VCFHeader*>(header); // lookups only
    struct Kind {
        const std::vector<std::string>* names;
        std::map<std::string, size_t>* columns;
        const char* what; // "info" or "genotype"
        bool info;
    };
    // Both lists go through the same checks, so info_ columns run 0..I-1 and format_ columns
    // 0..F-1.
    const Kind kinds[2] = {{&infoNames, &info_, "info", true}, {&formatNames, &format_, "genotype", false}};
    for (const Kind& k : kinds) {
        for (size_t i = 0; i < k.names->size(); ++i) {
            const std::string& name = (*k.names)[i];
            std::printf("%s\n", name.c_str());
            std::fflush(stdout);
            const char *number = nullptr, *type = nullptr, *description = nullptr;
            const bool found = k.info ? h->getInfo(name.c_str(), number, type, description)
                                      : h->getFormat(name.c_str(), number, type, description);
            // The checks run in this order and the first failure throws, so later names are never
            // looked at.
            if (!found) throw RuntimeError(format_error("Unknown %s field %s", k.what, name.c_str()));
            if (number == nullptr || type == nullptr)
                throw RuntimeError(format_error("Incomplete declaration (Number and Type needed) of %s field %s",
                                                k.what, name.c_str()));
            if (std::strcmp(number, "1") != 0)
                throw RuntimeError(format_error("Cannot handle array %s field %s", k.what, name.c_str()));
            if (std::strcmp(type, "Integer") != 0 && std::strcmp(type, "Float") != 0)
                throw RuntimeError(format_error("Non-numeric %s field %s", k.what, name.c_str()));
            // A repeated name fails emplace; the column of its first occurrence stays in the map,
            // but the constructor throws anyway.
            if (!k.columns->emplace(name, i).second)
                throw RuntimeError(format_error("Duplicate %s field %s", k.what, name.c_str()));
        }
    }
}

bool VCFFeatureTable::getFeatures(const VCFRecord& record, std::vector<double>& out) const
{
    out.assign(width(), NAN);
    for (const auto& [name, column] : info_) {
        auto it = record.info.find(name);
        // Only the first element of the value list is used, and strtod is not checked here, so
        // text that is no number gives 0 rather than NaN.
        if (it != record.info.end() && !it->second.empty()) out[column] = std::strtod(it->second[0].c_str(), nullptr);
    }
    const size_t I = info_.size(), F = format_.size();
    for (size_t s = 0; s < header_->samples.size(); ++s) {
        auto sample = record.format.find(header_->samples[s]);
        // A header sample with no entry in the record keeps its whole block at NaN.
        if (sample == record.format.end()) continue;
        for (const auto& [name, column] : format_) {
            auto it = sample->second.find(name);
            if (it != sample->second.end() && !it->second.empty())
                out[I + s * F + column] = std::strtod(it->second[0].c_str(), nullptr);
        }
    }
    return true;
}

bool VCFFeatureTable::getFeatures(const VCFCache::Event& ev, std::vector<double>& out) const
{
    out.assign(width(), NAN);
    const size_t I = info_.size(), F = format_.size();
    // The INFO text is read only when the line has that column (ncols > 5) and some INFO field was
    // asked for.
    if (ev.ncols > 5 && !info_.empty()) {
        const char* p = ev.info();
        // Walks the ';'-separated items; a flag with no '=' or an item with an empty value is
        // skipped. For "DP=12;SOMATIC;AF=x", only DP is set: SOMATIC has no value and "x" is no
        // whole number.
        while (*p != '\0') {
            const char* e = std::strchr(p, ';');
            if (e == nullptr) e = p + std::strlen(p);
            const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(e - p)));
            if (eq != nullptr && eq + 1 < e) {
                auto it = info_.find(std::string(p, eq));
                double v;
                if (it != info_.end() && wholeNumber(eq + 1, e, v)) out[it->second] = v;
            }
            // Stops at the terminator rather than stepping past it.
            if (*e == '\0') break;
            p = e + 1;
        }
    }
    // Without the FORMAT and sample columns only the INFO columns can be filled.
    if (ev.ncols < 8) return true;
    // The table column of each FORMAT key, or -1.
    std::vector<long> keyColumn;
    const char* f = ev.format();
    for (;;) {
        const char* e = std::strchr(f, ':');
        const std::string key = e != nullptr ? std::string(f, e) : std::string(f);
        auto it = format_.find(key);
        keyColumn.push_back(it != format_.end() ? static_cast<long>(it->second) : -1);
        if (e == nullptr) break;
        f = e + 1;
    }
    const char* p = ev.samples();
    const char* lineEnd = ev.line + ev.cols[8];
    for (size_t s = 0; p < lineEnd; ++s) {
        // Fails once the line has more sample columns than the header has samples. The blocks
        // already written stay filled; the size check holds as long as out keeps the width it was
        // given.
        if (out.size() < I + (s + 1) * F || s >= header_->samples.size()) return false;
        const char* end = static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(lineEnd - p)));
        if (end == nullptr) end = lineEnd;
        const char* v = p;
        // Using v <= end lets an empty last field be visited. Fields past the end of the key list
        // are ignored, and keys a sample lacks keep NaN.
        for (size_t k = 0; v <= end; ++k) {
            const char* ve = static_cast<const char*>(std::memchr(v, ':', static_cast<size_t>(end - v)));
            if (ve == nullptr) ve = end;
            double x;
            if (k < keyColumn.size() && keyColumn[k] >= 0 && wholeNumber(v, ve, x))
                out[I + s * F + static_cast<size_t>(keyColumn[k])] = x;
            if (ve == end) break;
            v = ve + 1;
        }
        if (end == lineEnd) break;
        p = end + 1;
    }
    return true;
}
