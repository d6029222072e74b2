/*
 * Implements OptionSet. Rows build up through addAll and add, and every change frees the built
 * getopt arguments. The first parse after a change lazily builds a short-option string and a
 * long-option array from the rows, resets optind, and then steps getopt_long. rowOf maps a parse
 * result back to its row. print lays out the help column.
 */
#include "algo/option_set.h"
#include "base/error.h"
#include "base/parse.h"

#include <getopt.h>

#include <cstdarg>
#include <cstring>

OptionSet::~OptionSet()
{
    invalidate();
}

OptionSet& OptionSet::addAll(const OptionSpec* table)
{
    // A null table adds no rows.
    if (table != nullptr)
        for (const OptionSpec* r = table; r->name != nullptr; ++r) rows_.push_back(*r);
    invalidate();
    return *this;
}

OptionSet& OptionSet::add(const OptionSpec& row)
{
    rows_.push_back(row);
    invalidate();
    return *this;
}

void OptionSet::invalidate()
{
    delete[] longOpts_;
    longOpts_ = nullptr;
    shortOpts_.clear();
}

void OptionSet::build()
{
    // One extra entry holds the all-zero terminator that getopt_long needs.
    longOpts_ = new struct option[rows_.size() + 1];
    shortOpts_.clear();
    for (size_t i = 0; i < rows_.size(); ++i) {
        const OptionSpec& r = rows_[i];
        // Only the low byte of val is a letter.
        const int letter = r.val & 0xff;
        if (letter != 0) {
            shortOpts_ += char(letter);
            // A single ':' means the argument is required; "::" makes it optional.
            if (r.has_arg == 1) shortOpts_ += ':';
            else if (r.has_arg == 2) shortOpts_ += "::";
        }
        // Long entries follow row order one for one, so the index getopt_long reports is also an
        // index into rows_.
        longOpts_[i].name = r.name;
        longOpts_[i].has_arg = r.has_arg;
        // With a null flag, getopt_long returns val. A long-only row therefore returns 0, and
        // rowOf then uses *longIndex.
        longOpts_[i].flag = nullptr;
        longOpts_[i].val = letter;
    }
    longOpts_[rows_.size()] = {nullptr, 0, nullptr, 0};
    // The new arguments restart scanning at argv[1]. Reusing getopt state from an earlier set
    // would skip options.
    optind = 1;
}

int OptionSet::parse(int argc, char** argv, int* longIndex)
{
    if (longOpts_ == nullptr) build();
    return getopt_long(argc, argv, shortOpts_.c_str(), longOpts_, longIndex);
}

const OptionSpec* OptionSet::rowOf(int result, int longIndex) const
{
    if (result == 0) {
        if (longIndex >= 0 && size_t(longIndex) < rows_.size()) return &rows_[longIndex];
        return nullptr;
    }
    // When several rows share a letter, the first one is returned.
    for (const OptionSpec& r : rows_)
        if ((r.val & 0xff) != 0 && (r.val & 0xff) == (result & 0xff)) return &r;
    return nullptr;
}

void OptionSet::print(FILE* out, const char* header, ...) const
{
    if (rows_.empty()) return;
    if (header != nullptr) {
        va_list ap;
        va_start(ap, header);
        std::vfprintf(out, header, ap);
        va_end(ap);
    }
    for (const OptionSpec& r : rows_) {
        if (r.help == nullptr) continue;
        int c;
        if ((r.val & 0xff) != 0) c = std::fprintf(out, "  -%c, --%s", r.val & 0xff, r.name);
        else c = std::fprintf(out, "      --%s", r.name);
        // A label of 24 or more characters puts its help on the next line. For example, "  -o,
        // --output" is 14 characters, so it gets 10 spaces of padding.
        if (c >= 24) {
            std::fputc('\n', out);
            c = 0;
        }
        std::fprintf(out, "%*s", 24 - c, "");
        const char* text = r.help;
        const char* nl = std::strchr(text, '\n');
        std::fwrite(text, 1, nl != nullptr ? size_t(nl - text) : std::strlen(text), out);
        std::fputc('\n', out);
        // Each '\n' in the help starts another line, indented to column 24.
        while (nl != nullptr) {
            text = nl + 1;
            nl = std::strchr(text, '\n');
            std::fprintf(out, "%24s", "");
            std::fwrite(text, 1, nl != nullptr ? size_t(nl - text) : std::strlen(text), out);
            std::fputc('\n', out);
        }
    }
}

int32_t intOption(const std::string& algo, const std::string& option, const char* text, int32_t lo, int32_t hi)
{
    int32_t value = 0;
    // A null text, as for a missing argument, gives the same error with an empty value.
    if (text == nullptr || parseIntInRange(text, lo, hi, value) != 0)
        throw InvalidArgument(algo + ": invalid " + option + " value " + (text != nullptr ? text : ""));
    return value;
}

