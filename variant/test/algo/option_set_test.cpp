// The option-set component: getopt arguments built from the rows, parsing by
// short and long names, and the aligned option list.
#include "algo/option_set.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Captures what print writes into a memory stream. With a header, the header form of print is
// called with arg; otherwise the plain form is used.
std::string printed(const OptionSet& set, const char* header = nullptr, const char* arg = nullptr)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (header != nullptr) set.print(f, header, arg);
    else set.print(f);
    // Closing the stream flushes it and sets buf and len, so it must come before they are read.
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Keeps the argument strings alive while argv points into them, with the null entry getopt expects
// at the end. argc leaves that entry out.
struct Args {
    std::vector<std::string> text;
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> t) : text(std::move(t))
    {
        for (std::string& s : text) argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return int(text.size()); }
};

} // namespace

TEST(OptionSet, EmptySetPrintsNothingAndEndsAtOnce)
{
    // Only the null row that ends the table: printing gives nothing and parse returns -1 at once.
    static const OptionSpec none[] = {{nullptr, 0, 0, nullptr}};
    OptionSet set(none);
    EXPECT_EQ("", printed(set, "Options for %s:\n", "X"));
    Args a({"prog", "file"});
    int idx = -1;
    EXPECT_EQ(-1, set.parse(a.argc(), a.argv.data(), &idx));
}

TEST(OptionSet, BuildsShortOptionsAndParses)
{
    // has_arg 0, 1 and 2 give the short options f, t: and m::. A row with short name 0 has only
    // its long name.
    static const OptionSpec rows[] = {
        {"thread", 1, 't', "Threads"},
        {"maybe", 2, 'm', "Optional"},
        {"flag", 0, 'f', "Flag"},
        {"long_only", 1, 0, nullptr},
        {nullptr, 0, 0, nullptr},
    };
    OptionSet set(rows);
    Args a({"prog", "-t", "4", "--long_only", "v", "-mX", "--flag", "rest"});
    int idx = -1;
    std::vector<std::string> seen;
    int c;
    while ((c = set.parse(a.argc(), a.argv.data(), &idx)) != -1) {
        const OptionSpec* row = set.rowOf(c, idx);
        ASSERT_NE(nullptr, row);
        // c is 0 for the long-only row, which rowOf finds through idx. optarg is null for an
        // option that takes no argument.
        seen.push_back(std::string(row->name) + "=" + (optarg != nullptr ? optarg : "") + (c == 0 ? "(long)" : ""));
    }
    EXPECT_EQ("t:m::f", set.shortOptions());
    EXPECT_EQ((std::vector<std::string>{"thread=4", "long_only=v(long)", "maybe=X", "flag="}), seen);
    // After the options, optind names the leftover argument rest.
    ASSERT_LT(optind, a.argc());
    EXPECT_STREQ("rest", a.argv[optind]);

    // An unknown option or a missing argument gives '?'.
    opterr = 0;
    Args bad({"prog", "--nope"});
    set.invalidate();
    EXPECT_EQ('?', set.parse(bad.argc(), bad.argv.data(), &idx));
    Args missing({"prog", "-t"});
    set.invalidate();
    EXPECT_EQ('?', set.parse(missing.argc(), missing.argv.data(), &idx));
    opterr = 1;

    // Adding a row rebuilds the arguments and restarts at argument 1.
    Args again({"prog", "-z", "1", "-t", "2"});
    // The new row's z: is appended after the existing short options.
    set.add({"zeta", 1, 'z', "Zeta"});
    EXPECT_EQ('z', set.parse(again.argc(), again.argv.data(), &idx));
    EXPECT_STREQ("1", optarg);
    EXPECT_EQ("t:m::fz:", set.shortOptions());
    EXPECT_EQ('t', set.parse(again.argc(), again.argv.data(), &idx));
}

TEST(OptionSet, PrintsAlignedList)
{
    static const OptionSpec rows[] = {
        {"reference", 1, 'r', "Reference file (FASTA)"},
        {"hidden", 1, 0, nullptr},
        {"interval_padding", 1, 0, "Amount to pad all intervals"},
        {"multi", 0, 0, "First line\nsecond line"},
        {"trailing", 0, 0, "Ends in a break\n"},
        {"blank", 0, 0, ""},
        {"x", 0, 0, "Short"},
        {nullptr, 0, 0, nullptr},
    };
    OptionSet set(rows);
    // Help text starts at column 24, and a long name that reaches that column puts its help on the
    // next line.
    const std::string pad24(24, ' ');
    // Rows with null help are left out. Each further line of help, and the empty line after a
    // trailing newline, is padded to column 24. Short options print as -r, and rows without one
    // get six spaces.
    EXPECT_EQ("Options for Algo:\n"
              "  -r, --reference       Reference file (FASTA)\n"
              "      --interval_padding\n" +
                  pad24 + "Amount to pad all intervals\n" +
                  "      --multi           First line\n" + pad24 + "second line\n" +
                  "      --trailing        Ends in a break\n" + pad24 + "\n" +
                  "      --blank           \n" +
                  "      --x               Short\n",
              printed(set, "Options for %s:\n", "Algo"));
}
