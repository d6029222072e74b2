// The option-set component: getopt arguments built from the rows, parsing by
// short and long names, and the aligned option list.
#include "algo/frame/option_set.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Captures what OptionSet::print writes by using a POSIX memory stream; buf and len are only final
// after fclose, and the stream allocated buf, so it is freed after copying.
std::string printed(const OptionSet& set, const char* header = nullptr, const char* arg = nullptr)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (header != nullptr)
        set.print(f, header, arg);
    else
        set.print(f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// getopt needs a mutable, null-terminated char* array; argv points into the strings held by text,
// so text must not change once built.
struct Args {
    std::vector<std::string> text;
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> t) : text(std::move(t))
    {
        for (std::string& s : text) argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    // Counts only the real arguments, leaving out the trailing null that getopt uses as the end
    // marker.
    int argc() const { return int(text.size()); }
};

} // namespace

TEST(OptionSet, EmptySetPrintsNothingAndEndsAtOnce)
{
    // A row with a null name ends the table, so this set has no options at all.
    static const OptionSpec none[] = {{nullptr, 0, 0, nullptr}};
    OptionSet set(none);
    EXPECT_EQ("", printed(set, "Options for %s:\n", "X"));
    Args a({"prog", "file"});
    int idx = -1;
    // With no options to match, parse returns -1 at once, the same end value getopt uses.
    EXPECT_EQ(-1, set.parse(a.argc(), a.argv.data(), &idx));
}

TEST(OptionSet, BuildsShortOptionsAndParses)
{
    // Each row is {long name, argument kind, short letter, help}; kinds 0, 1 and 2 give "", ":"
    // and "::" after the letter, so the rows build "t:m::f", and long_only adds nothing because
    // its letter is 0.
    static const OptionSpec rows[] = {
        {"thread", 1, 't', "Threads"}, {"maybe", 2, 'm', "Optional"}, {"flag", 0, 'f', "Flag"},
        {"long_only", 1, 0, nullptr},  {nullptr, 0, 0, nullptr},
    };
    OptionSet set(rows);
    Args a({"prog", "-t", "4", "--long_only", "v", "-mX", "--flag", "rest"});
    int idx = -1;
    std::vector<std::string> seen;
    int c;
    while ((c = set.parse(a.argc(), a.argv.data(), &idx)) != -1) {
        // rowOf maps a returned letter, or 0 together with the long index in idx, back to its row;
        // --long_only comes back as c == 0.
        const OptionSpec* row = set.rowOf(c, idx);
        ASSERT_NE(nullptr, row);
        // optarg is null for --flag, and -mX supplies "X" to the optional argument only because it
        // is attached.
        seen.push_back(std::string(row->name) + "=" + (optarg != nullptr ? optarg : "") + (c == 0 ? "(long)" : ""));
    }
    EXPECT_EQ("t:m::f", set.shortOptions());
    EXPECT_EQ((std::vector<std::string>{"thread=4", "long_only=v(long)", "maybe=X", "flag="}), seen);
    ASSERT_LT(optind, a.argc());
    // After the loop, optind points at the first argument that was not an option.
    EXPECT_STREQ("rest", a.argv[optind]);

    // An unknown option or a missing argument gives '?'.
    opterr = 0;
    Args bad({"prog", "--nope"});
    // invalidate is called before every new argument vector, so parsing starts over on it.
    set.invalidate();
    EXPECT_EQ('?', set.parse(bad.argc(), bad.argv.data(), &idx));
    Args missing({"prog", "-t"});
    set.invalidate();
    EXPECT_EQ('?', set.parse(missing.argc(), missing.argv.data(), &idx));
    // opterr is a process-wide getopt global, so it is set back for the tests that follow.
    opterr = 1;

    // Adding a row rebuilds the arguments and restarts at argument 1.
    Args again({"prog", "-z", "1", "-t", "2"});
    set.add({"zeta", 1, 'z', "Zeta"});
    EXPECT_EQ('z', set.parse(again.argc(), again.argv.data(), &idx));
    EXPECT_STREQ("1", optarg);
    EXPECT_EQ("t:m::fz:", set.shortOptions());
    // The second call continues in the same vector: "1" was already taken as z's argument, so -t
    // comes next.
    EXPECT_EQ('t', set.parse(again.argc(), again.argv.data(), &idx));
}

TEST(OptionSet, PrintsAlignedList)
{
    // The row with no help text is left out of the list. A long name that reaches column 24, such
    // as --interval_padding (6 + 18 characters), moves its help to the next line. Each line break
    // in a help text starts a new line indented to column 24, and a row with no letter starts with
    // six spaces.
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
    // Help text starts at column 24, so every continuation line begins with this padding.
    const std::string pad24(24, ' ');
    EXPECT_EQ("Options for Algo:\n"
              "  -r, --reference       Reference file (FASTA)\n"
              "      --interval_padding\n" +
                  pad24 + "Amount to pad all intervals\n" + "      --multi           First line\n" + pad24 +
                  "second line\n" + "      --trailing        Ends in a break\n" + pad24 + "\n" +
                  "      --blank           \n" + "      --x               Short\n",
              printed(set, "Options for %s:\n", "Algo"));
}

namespace {

struct Settings {
    bool flag = false;
    // bits starts at 1 so that the --bit row, declared with 4, is seen to OR its value in: 1 | 4 =
    // 5.
    uint32_t bits = 1;
    int32_t level = 0;
    uint8_t qual = 0;
    double rate = 0;
    int32_t mode = -1;
    int32_t scale = 0;
    std::string path, text;
    std::vector<std::string> list;
    std::vector<std::string> custom;
    bool on = true, loose = false;
};

// In the help texts, {} is filled with the default and then the range bound. A row with no range
// takes its limits from the field type: qual, a uint8_t, allows 0 to 255. "slow=7" maps that word
// to 7, and anyCase lets "SLOW" match it. errorLead changes the start of the message, and the
// plain "other" row is handed to the caller instead of writing a field.
const OptionSpec kDeclared[] = {
    optFlag("flag", "A flag", OPTION_FIELD(Settings, flag)),
    optFlag("bit", nullptr, OPTION_FIELD(Settings, bits), 4),
    optInt("level", "Level (default: {})", OPTION_FIELD(Settings, level), -2, 9).byDefault("5").letter('l'),
    optInt("qual", nullptr, OPTION_FIELD(Settings, qual)),
    optReal("rate", "Rate (default: {}, at most {})", OPTION_FIELD(Settings, rate), 0, 1).byDefault("0.25"),
    optWords("mode", nullptr, OPTION_FIELD(Settings, mode), "fast|slow=7").anyCase().errorLead("unknown mode"),
    optWords("scale", nullptr, OPTION_FIELD(Settings, scale), "linear|log"),
    optPath("path", nullptr, OPTION_FIELD(Settings, path)),
    optText("text", nullptr, OPTION_FIELD(Settings, text)),
    optList("list", nullptr, OPTION_FIELD(Settings, list)),
    optCustom("custom", 1, nullptr,
              [](void* o, const char* v) { static_cast<Settings*>(o)->custom.push_back(std::string("<") + v + ">"); }),
    optBool("on", nullptr, OPTION_FIELD(Settings, on)).errorLead(kTrueFalseLead),
    optBool("loose", nullptr, OPTION_FIELD(Settings, loose)).anyCase(),
    {"other", 2, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Applies the given arguments to a fresh Settings and returns the exception text, or "no error" if
// apply does not throw.
std::string applyError(std::vector<std::string> args)
{
    Settings s;
    Args a(std::move(args));
    try {
        // "T" is the name that appears after "Error: " at the start of every message.
        OptionSet(kDeclared).apply("T", &s, a.argc(), a.argv.data());
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

// Declared rows write their fields: defaults first, then the options in
// order; plain rows go to the caller.
TEST(OptionSet, AppliesDeclaredRows)
{
    Settings s;
    // "in" and "out" are not options and come back as the rest. "0x10" reads as 16. The blanks
    // around " 1e-1 " are accepted. An empty --text is allowed, though an empty --path is not.
    // "a,,b" splits at the commas and drops the empty piece, and a second --list appends.
    Args a({"T",        "in",   "--flag",    "--bit",   "-l",     "-2",    "--qual",  "0x10", "--rate", " 1e-1 ",
            "--mode",   "SLOW", "--path",    "p",       "--text", "",      "--list",  "a,,b", "--list", "c",
            "--custom", "x",    "--other=v", "--other", "--on",   "false", "--loose", "TRUE", "out"});
    std::vector<std::string> other;
    // Saved so the checks below can show that apply gives optind and opterr back unchanged.
    const int savedInd = optind, savedErr = opterr;
    const std::vector<std::string> rest =
        OptionSet(kDeclared).apply("T", &s, a.argc(), a.argv.data(), [&](const OptionSpec& row, const char* v) {
            other.push_back(std::string(row.name) + "=" + (v ? v : "null"));
        });
    EXPECT_EQ((std::vector<std::string>{"in", "out"}), rest);
    EXPECT_TRUE(s.flag);
    EXPECT_EQ(5u, s.bits);
    EXPECT_EQ(-2, s.level);
    EXPECT_EQ(16, s.qual);
    EXPECT_DOUBLE_EQ(0.1, s.rate);
    EXPECT_EQ(7, s.mode);
    EXPECT_EQ("p", s.path);
    EXPECT_EQ("", s.text);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), s.list);
    EXPECT_EQ((std::vector<std::string>{"<x>"}), s.custom);
    EXPECT_FALSE(s.on);
    EXPECT_TRUE(s.loose);
    EXPECT_EQ((std::vector<std::string>{"other=v", "other=null"}), other);
    // getopt's state is the caller's again.
    EXPECT_EQ(savedInd, optind);
    EXPECT_EQ(savedErr, opterr);

    Settings d;
    Args none({"T"});
    // With no options given, the byDefault texts are still parsed into level and rate.
    OptionSet(kDeclared).apply("T", &d, none.argc(), none.argv.data());
    EXPECT_EQ(5, d.level);
    EXPECT_DOUBLE_EQ(0.25, d.rate);
    // The help shows the default text.
    OptionSet set(kDeclared);
    // Only rows with help text are listed, each with its {} filled in.
    EXPECT_EQ("      --flag            A flag\n"
              "  -l, --level           Level (default: 5)\n"
              "      --rate            Rate (default: 0.25, at most 0.25)\n",
              printed(set));
}

TEST(OptionSet, DeclaredRowErrorsNameOptionAndValue)
{
    // Each case gives the arguments and the message that follows "Error: ". Messages always name
    // the long option, even for -l. A trailing character ("3x"), an empty value, overflow
    // ("1e999") and nan are all rejected. An unknown option is named as it was typed. "True" fails
    // for --on because that row lacks anyCase.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"T", "--level", "abc"}, "T: invalid level value abc (--level takes an integer from -2 to 9)"},
        {{"T", "--level", "10"}, "T: invalid level value 10 (--level takes an integer from -2 to 9)"},
        {{"T", "-l", ""}, "T: invalid level value  (--level takes an integer from -2 to 9)"},
        {{"T", "--level", "3x"}, "T: invalid level value 3x (--level takes an integer from -2 to 9)"},
        {{"T", "--qual", "256"}, "T: invalid qual value 256 (--qual takes an integer from 0 to 255)"},
        {{"T", "--rate", "nan"}, "T: invalid rate value nan (--rate takes a number from 0 to 1)"},
        {{"T", "--rate", "1e999"}, "T: invalid rate value 1e999 (--rate takes a number from 0 to 1)"},
        {{"T", "--rate", "-0.5"}, "T: invalid rate value -0.5 (--rate takes a number from 0 to 1)"},
        {{"T", "--mode", "medium"}, "T: unknown mode medium (--mode takes one of fast, slow)"},
        {{"T", "--scale", "Log"}, "T: invalid scale value Log (--scale takes one of linear, log)"},
        {{"T", "--path", ""}, "T: invalid path value  (--path takes a file name)"},
        {{"T", "--level"}, "T: missing value for --level"},
        {{"T", "-l"}, "T: missing value for --level"},
        {{"T", "--nope"}, "T: unknown option --nope"},
        {{"T", "-z"}, "T: unknown option -z"},
        // True or false exactly, unless any letter case goes.
        {{"T", "--on", "True"}, "T: set true or false for argument on True (--on takes true or false)"},
        {{"T", "--on", "1"}, "T: set true or false for argument on 1 (--on takes true or false)"},
        {{"T", "--loose", ""}, "T: invalid loose value  (--loose takes true or false)"},
        {{"T", "--loose", "yes"}, "T: invalid loose value yes (--loose takes true or false)"},
    };
    // The globals are checked after every case, showing that apply restores them even when it
    // throws.
    const int savedInd = optind, savedErr = opterr;
    for (const auto& c : cases) {
        EXPECT_EQ(std::string("Error: ") + c.message, applyError(c.args));
        EXPECT_EQ(savedInd, optind);
        EXPECT_EQ(savedErr, opterr);
    }
    // A value attached to its short option.
    EXPECT_EQ("no error", applyError({"T", "-l5"}));
}

// Rows that keep an algo's own messages: excluded range ends, a text for a
// number outside the range, a message function told why the value failed,
// and one text for unknown options and missing values.
TEST(OptionSet, RowsCanKeepTheirOwnMessages)
{
    struct Own {
        double open = 0, half = 0;
        int32_t width = 0;
    };
    // excluding(low, high) shuts out a range end: open excludes both 0 and 1, and half excludes
    // only 0.5. outsideError replaces only the out-of-range text, and an overflowing 99999999999
    // counts as outside. A says function returns the whole message, with no "Error:" prefix, and
    // its flag tells "0" (outside 1 and up) apart from "1e3" (not an integer).
    static const OptionSpec rows[] = {
        optReal("open", nullptr, OPTION_FIELD(Own, open), 0, 1).excluding(true, true),
        optReal("half", nullptr, OPTION_FIELD(Own, half), 0, 0.5).excluding(false, true),
        optInt("width", nullptr, OPTION_FIELD(Own, width), 2, 5).outsideError("width must be from 2 to 5."),
        optInt("said", nullptr, OPTION_FIELD(Own, width), 1)
            .says([](const std::string& who, const OptionSpec& row, const char* v, bool outside) {
                return who + (outside ? " outside " : " no number ") + row.name + "=" + v;
            }),
        {nullptr, 0, 0, nullptr},
    };
    // A null unknown text keeps the built-in wording; otherwise that text leads the message for
    // both unknown options and missing values.
    auto error = [&](std::vector<std::string> args, const char* unknown = nullptr) {
        Own o;
        Args a(std::move(args));
        OptionSet set(rows);
        set.setUnknownText(unknown);
        try {
            set.apply("T", &o, a.argc(), a.argv.data());
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    const struct {
        std::vector<std::string> args;
        const char* unknown;
        const char* message;
    } cases[] = {
        {{"T", "--open", "0"}, nullptr, "Error: T: invalid open value 0 (--open takes a number above 0 and below 1)"},
        {{"T", "--open", "1"}, nullptr, "Error: T: invalid open value 1 (--open takes a number above 0 and below 1)"},
        {{"T", "--open", "1e-300"}, nullptr, "no error"},
        {{"T", "--open", "0.999999"}, nullptr, "no error"},
        {{"T", "--half", "0"}, nullptr, "no error"},
        {{"T", "--half", "0.5"},
         nullptr,
         "Error: T: invalid half value 0.5 (--half takes a number of at least 0 and below 0.5)"},
        {{"T", "--width", "6"}, nullptr, "Error: T: width must be from 2 to 5. (--width 6)"},
        {{"T", "--width", "99999999999"}, nullptr, "Error: T: width must be from 2 to 5. (--width 99999999999)"},
        {{"T", "--width", "x"}, nullptr, "Error: T: invalid width value x (--width takes an integer from 2 to 5)"},
        {{"T", "--said", "0"}, nullptr, "T outside said=0"},
        {{"T", "--said", "1e3"}, nullptr, "T no number said=1e3"},
        {{"T", "--nope"}, "invalid option ?", "Error: T: invalid option ? (unknown option --nope)"},
        {{"T", "--width"}, "invalid option ?", "Error: T: invalid option ? (missing value for --width)"},
        {{"T", "--nope"}, nullptr, "Error: T: unknown option --nope"},
    };
    // The option name is printed with any failure, to show which case broke.
    for (const auto& c : cases) EXPECT_EQ(c.message, error(c.args, c.unknown)) << c.args[1];
}

// The styles an algo may choose for its rows: how each reads its numbers
// and words a value it refuses; and an integer row that turns a bool on for
// one value only.
TEST(OptionSet, StylesReadAndWordTheirOwnWay)
{
    struct Values {
        int32_t q = 0, n = 0;
        double f = 0, d = 0;
        bool on = false;
    };
    // Rows sit in a vector so styleRows can restyle them; a null style keeps the default readers,
    // and the null-name end row is added after styling.
    auto outcome = [](const OptionStyle* style, std::vector<std::string> args) {
        std::vector<OptionSpec> rows = {
            optInt("q", nullptr, OPTION_FIELD(Values, q), 0, 255),
            optInt("n", nullptr, OPTION_FIELD(Values, n), 0),
            optReal("f", nullptr, OPTION_FIELD(Values, f), 0, 1),
            optReal("d", nullptr, OPTION_FIELD(Values, d), 0),
            optInt("on", nullptr, OPTION_FIELD(Values, on)).trueOnlyFor(1),
        };
        styleRows(rows, style);
        rows.push_back({nullptr, 0, 0, nullptr});
        args.insert(args.begin(), "T");
        Args a(std::move(args));
        Values v;
        try {
            OptionSet(rows.data()).apply("T", &v, a.argc(), a.argv.data());
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        char buf[128];
        std::snprintf(buf, sizeof buf, "q=%d n=%d f=%g d=%g on=%d", v.q, v.n, v.f, v.d, int(v.on));
        return std::string(buf);
    };
    // kValStyle reads with base 0, so "010" is octal 8 and "08" is refused, and it formats ranges
    // with %f. kNumberIsStyle reads "010" as decimal 10; for q it shows the clamped 2147483647 in
    // its range message. kValueIsStyle ends its messages with a period. trueOnlyFor(1) accepts any
    // integer but sets the bool only for 1.
    const struct {
        const OptionStyle* style;
        std::vector<std::string> args;
        const char* result;
    } cases[] = {
        // strtol in base 0 and strtod, blanks around the number allowed.
        {&kValStyle, {"--q", "010", "--n", " 0x1f ", "--d", "1e3"}, "q=8 n=31 f=0 d=1000 on=0"},
        {&kValStyle, {"--q", "08"}, "Error: T: Invalid q value 08"},
        {&kValStyle, {"--q", "256"}, "Error: T: q val 256 is out of range [0, 255]"},
        {&kValStyle, {"--n", "-1"}, "Error: T: n val -1 is not an integer >= 0"},
        {&kValStyle, {"--n", "99999999999"}, "Error: T: n val 99999999999 is not an integer >= 0"},
        {&kValStyle, {"--f", "1.5"}, "Error: T: f val 1.5 is out of range [0.000000, 1.000000]"},
        {&kValStyle, {"--d", "-1"}, "Error: T: d val -1 is not a double >= 0.000000"},
        {&kValStyle, {"--d", "inf"}, "Error: T: d val inf is not a double >= 0.000000"},
        {&kValStyle, {"--d", "nan"}, "Error: T: Invalid d value nan"},
        // The option set's readers (no octal), the filters' wording.
        {&kNumberIsStyle, {"--q", "010", "--f", " 0.5 "}, "q=10 n=0 f=0.5 d=0 on=0"},
        {&kNumberIsStyle, {"--q", "256"}, "Error: T: q 256 is out of range [0, 255]."},
        {&kNumberIsStyle, {"--n", "-1"}, "Error: T: n -1 is not an int >= 0."},
        {&kNumberIsStyle, {"--q", "99999999999"}, "Error: T: q 2147483647 is out of range [0, 255]."},
        {&kNumberIsStyle, {"--n", "99999999999"}, "Error: T: invalid n value 99999999999"},
        {&kNumberIsStyle, {"--n", "-99999999999"}, "Error: T: n -2147483648 is not an int >= 0."},
        {&kNumberIsStyle, {"--f", "1.5"}, "Error: T: f 1.5 is out of range [0, 1]."},
        {&kNumberIsStyle, {"--d", "-0.5"}, "Error: T: d -0.5 is not a double >= 0."},
        {&kNumberIsStyle, {"--d", "inf"}, "Error: T: invalid d value inf"},
        {&kNumberIsStyle, {"--q", "1x"}, "Error: T: invalid q value 1x"},
        {&kValueIsStyle, {"--f", "1.5"}, "Error: T: f value 1.5 is out of range [0.000000, 1.000000]."},
        {&kValueIsStyle, {"--f", "x"}, "Error: T: Invalid f value x."},
        {&kValueIsStyle, {"--n", "99999999999"}, "Error: T: Invalid n value 99999999999."},
        // Any integer, and only 1 turns the bool on.
        {nullptr, {"--on", "1"}, "q=0 n=0 f=0 d=0 on=1"},
        {nullptr, {"--on", "2"}, "q=0 n=0 f=0 d=0 on=0"},
        {nullptr, {"--on", "-3"}, "q=0 n=0 f=0 d=0 on=0"},
    };
    // Both of the first two arguments are printed with a failure, since several cases share the
    // same option.
    for (const auto& c : cases) EXPECT_EQ(c.result, outcome(c.style, c.args)) << c.args[0] << " " << c.args[1];
}
