// The option parser every command line of the system is built on: a list of
// option rows that drives getopt_long and prints the aligned option list of
// the usage texts.
//
//   static const OptionSpec opts[] = {
//       {"output", 1, 'o', "Output file"},
//       {"hidden", 0, 0, nullptr},          // accepted, never printed
//       {nullptr, 0, 0, nullptr},
//   };
//   OptionSet set(opts);
//   int idx, c;
//   while ((c = set.parse(argc, argv, &idx)) != -1) ...   // 0: long-only row idx
//
// getopt_long's scanning state is process-wide: option sets are parsed on the
// main thread, one at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct option;

struct OptionSpec {
    const char* name;  // long name without "--"; null ends a table
    int32_t has_arg;   // 0 none, 1 required, 2 optional
    int32_t val;       // short letter, 0 for none (low byte used)
    const char* help;  // null: accepted but not printed; '\n' continues a line
};

class OptionSet {
public:
    OptionSet() = default;
    // addAll(table).
    explicit OptionSet(const OptionSpec* table) { addAll(table); }
    OptionSet(const OptionSet&) = delete;
    OptionSet& operator=(const OptionSet&) = delete;
    ~OptionSet();

    // Appends the rows up to the one with a null name.
    OptionSet& addAll(const OptionSpec* table);
    OptionSet& add(const OptionSpec& row);
    // Drops the built short-option string and long-option array.
    void invalidate();

    // One getopt_long step: the short letter, 0 for a long-only row (see
    // *longIndex), '?' for an unknown option or a missing argument, -1 at the
    // end.  The first call after a change rebuilds the arguments and resets
    // optind to 1.
    int parse(int argc, char** argv, int* longIndex);

    // The header (printf-style, when given) and every row with help text,
    // labels padded to 24 columns.  Nothing at all when there are no rows.
    void print(FILE* out, const char* header = nullptr, ...) const __attribute__((format(printf, 3, 4)));

    const std::vector<OptionSpec>& rows() const { return rows_; }
    const std::string& shortOptions() const { return shortOpts_; }
    // The row of a parse result (short letter, or 0 with the long index);
    // null when none matches.
    const OptionSpec* rowOf(int result, int longIndex) const;

private:
    void build();

    std::vector<OptionSpec> rows_;
    std::string shortOpts_;
    struct option* longOpts_ = nullptr;
};

// The decimal integer value of an algo option; InvalidArgument
// "<algo>: invalid <option> value <text>" when the text is no number or the
// number lies outside [lo, hi].
int32_t intOption(const std::string& algo, const std::string& option, const char* text, int32_t lo = INT32_MIN,
                  int32_t hi = INT32_MAX);

