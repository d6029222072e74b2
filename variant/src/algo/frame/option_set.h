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
//
// Declared rows: a row may also name the field its value goes to, the kind of
// value, its range and its default, and apply() then parses the whole command
// line into the fields:
//
//   static const OptionSpec rows[] = {
//       optInt("ploidy", "Sample ploidy (default: {})", ALGO_FIELD(MyAlgo, ploidy), 1, 64).byDefault("2"),
//       optWords("mode", "Mode: fast or slow", ALGO_FIELD(MyAlgo, mode), "fast|slow"),
//       {nullptr, 0, 0, nullptr},
//   };
//   std::vector<std::string> positionals = OptionSet(rows).apply("MyAlgo", this, argc, argv);
//
// Rows read numbers with the checked parsers and refuse a value with
// "<who>: invalid <name> value <text> (--<name> takes ...)", unless they
// carry an OptionStyle: an algo whose number syntax and messages are fixed
// elsewhere chooses one for its rows (styleRows).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

struct option;

// What a declared row writes to.
enum class FieldType : uint8_t { None, Bool, Int8, UInt8, Int32, UInt32, Int64, Double, Float, String, StringList };

template <class T>
constexpr FieldType optionFieldType()
{
    if constexpr (std::is_same_v<T, bool>)
        return FieldType::Bool;
    else if constexpr (std::is_enum_v<T>) {
        static_assert(sizeof(T) == 4, "enum option fields are 32-bit");
        return std::is_signed_v<std::underlying_type_t<T>> ? FieldType::Int32 : FieldType::UInt32;
    } else if constexpr (std::is_integral_v<T> && sizeof(T) == 1)
        return std::is_signed_v<T> ? FieldType::Int8 : FieldType::UInt8;
    else if constexpr (std::is_integral_v<T> && sizeof(T) == 4)
        return std::is_signed_v<T> ? FieldType::Int32 : FieldType::UInt32;
    else if constexpr (std::is_integral_v<T> && sizeof(T) == 8 && std::is_signed_v<T>)
        return FieldType::Int64;
    else if constexpr (std::is_same_v<T, double>)
        return FieldType::Double;
    else if constexpr (std::is_same_v<T, float>)
        return FieldType::Float;
    else if constexpr (std::is_same_v<T, std::string>)
        return FieldType::String;
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
        return FieldType::StringList;
    else
        static_assert(sizeof(T) == 0, "unsupported option field type");
}

// The address of a row's field inside the owner object handed to apply().
struct OptionField {
    void* (*at)(void* owner) = nullptr;
    FieldType type = FieldType::None;
};

// A field of an object of class Class, the owner itself.
#define OPTION_FIELD(Class, member)                                                                                    \
    OptionField                                                                                                        \
    {                                                                                                                  \
        [](void* o) -> void* { return &static_cast<Class*>(o)->member; },                                              \
            optionFieldType<std::remove_cvref_t<decltype(std::declval<Class&>().member)>>()                            \
    }
// A field of an algo of class Class; the owner is the algo as an Algo*.
#define ALGO_FIELD(Class, member)                                                                                      \
    OptionField                                                                                                        \
    {                                                                                                                  \
        [](void* o) -> void* { return &static_cast<Class*>(static_cast<Algo*>(o))->member; },                          \
            optionFieldType<std::remove_cvref_t<decltype(std::declval<Class&>().member)>>()                            \
    }

// How a declared row reads its value.  Custom rows (the plain four-column
// rows) are handled by their handler, or by the caller of apply().
enum class OptionKind : uint8_t {
    Custom,
    Flag,  // no value: a bool field becomes true, an integer field gets `bits` or-ed in
    Int,   // decimal (or 0x hexadecimal) integer in [lo, hi]
    Real,  // floating-point number in [lo, hi]; nan and inf refused
    Words, // one of `words` ("a|b|c": value 0, 1, 2; "a=4|b=7": the values given); letter
           // case counts unless anyCase()
    Path,  // a file name, not empty; a file read unless the row writes()
    Text,  // any text
    List,  // comma-separated items appended to a list, empty items skipped
    Bool,  // "true" or "false" into a bool field; letter case counts unless anyCase()
};

struct OptionSpec;

// The whole text of the error for a value a declared row refuses: outside
// is true for a number outside the row's range, false for a value that is
// no number (or none of the words).
typedef std::string (*OptionMessage)(const std::string& who, const OptionSpec& row, const char* value, bool outside);
// What the value of a row names.
enum class FileRole : uint8_t { None, Reads, Writes };

// How rows read their numbers and word the errors of the values they
// refuse.  The option set's own way (checked parsers, "invalid <name> value
// <text> (--<name> takes ...)") serves unless a row carries a style: an algo
// whose messages and number syntax its users know from elsewhere gives all
// its rows one.  A reader returns 0, EINVAL for a text that is no number, or
// ERANGE for a number outside [lo, hi], and sets value on success.
struct OptionStyle {
    int (*readInt)(const char* text, int64_t lo, int64_t hi, int64_t& value) = nullptr; // null: parseLongInRange
    int (*readReal)(const char* text, double lo, double hi, double& value) = nullptr;   // null: parseDoubleInRange
    OptionMessage message = nullptr; // null: the row's lead and the option set's text
};

struct OptionSpec {
    const char* name; // long name without "--"; null ends a table
    int32_t has_arg;  // 0 none, 1 required, 2 optional
    int32_t val;      // short letter, 0 for none (low byte used)
    const char* help; // null: accepted but not printed; '\n' continues a line;
                      // "{}" shows the default text
    OptionKind kind = OptionKind::Custom;
    OptionField field{};
    double lo = -HUGE_VAL, hi = HUGE_VAL; // Int and Real ranges
    const char* words = nullptr;          // Words
    // Flag on an integer field: or-ed in; Words: 1 any letter case; Int into
    // a bool field: the one value that is true (0: any but 0).
    uint32_t bits = 0;
    const char* def = nullptr;                                 // default value text, applied before parsing
    const char* lead = nullptr;                                // error text before the value, "<name>" standing for the
                                                               // option's name; null: "invalid <name> value"
    void (*handler)(void* owner, const char* value) = nullptr; // Custom; throws its own errors
    uint8_t open = 0;                                          // Real: 1 lo itself refused, 2 hi itself refused
    const char* outside = nullptr;                             // error text for a number outside the range
    OptionMessage message = nullptr;                           // the error text of a refused value (null: the default)
    FileRole file = FileRole::None;                            // Path rows read a file unless writes()
    const OptionStyle* style = nullptr;                        // number reading and error wording (null: the set's own)
    // Custom: the handler that also gets its row (its range, style and
    // bits), in place of handler.
    void (*rowHandler)(void* owner, const OptionSpec& row, const char* value) = nullptr;
    const char* missing = nullptr; // the error text (after "<who>: ") when the row's field stays empty

    OptionSpec letter(char c) const
    {
        OptionSpec r = *this;
        r.val = c;
        return r;
    }
    OptionSpec byDefault(const char* text) const
    {
        OptionSpec r = *this;
        r.def = text;
        return r;
    }
    OptionSpec errorLead(const char* text) const
    {
        OptionSpec r = *this;
        r.lead = text;
        return r;
    }
    OptionSpec hidden() const
    {
        OptionSpec r = *this;
        r.help = nullptr;
        return r;
    }
    // Real: the range without lo (and/or hi) itself.
    OptionSpec excluding(bool lo, bool hi) const
    {
        OptionSpec r = *this;
        r.open = uint8_t((lo ? 1 : 0) | (hi ? 2 : 0));
        return r;
    }
    // A number outside the range is refused with "<who>: <text> (--<name> <value>)".
    OptionSpec outsideError(const char* text) const
    {
        OptionSpec r = *this;
        r.outside = text;
        return r;
    }
    // Refused values get the error text that fn makes.
    OptionSpec says(OptionMessage fn) const
    {
        OptionSpec r = *this;
        r.message = fn;
        return r;
    }
    // Numbers read and refused values worded the style's way.
    OptionSpec styled(const OptionStyle* s) const
    {
        OptionSpec r = *this;
        r.style = s;
        return r;
    }
    // Int into a bool field: true only for the value v, false for any other
    // value of the range (by default any value but 0 is true).
    OptionSpec trueOnlyFor(uint32_t v) const
    {
        OptionSpec r = *this;
        r.bits = v;
        return r;
    }
    // Words and Bool: compared without letter case.
    OptionSpec anyCase() const
    {
        OptionSpec r = *this;
        r.bits = 1;
        return r;
    }
    // The value names a file the algo reads, or one it writes: no output of
    // a run may be one of its inputs (Algo::inputFiles, Algo::outputs()).
    OptionSpec reads() const
    {
        OptionSpec r = *this;
        r.file = FileRole::Reads;
        return r;
    }
    OptionSpec writes() const
    {
        OptionSpec r = *this;
        r.file = FileRole::Writes;
        return r;
    }
    // A file whose role depends on other options (read in one mode, written
    // in another): the algo adds it to its inputs or declares it as an
    // output (Algo::declareOutput) once the line is read.
    OptionSpec roleByAlgo() const
    {
        OptionSpec r = *this;
        r.file = FileRole::None;
        return r;
    }
    // An input the algo cannot work without: OptionSet::requireGiven refuses
    // the command line with "<who>: <text>" when the row's text or list
    // field is still empty.
    OptionSpec required(const char* text) const
    {
        OptionSpec r = *this;
        r.missing = text;
        return r;
    }
    // The same for a row whose handler stores the value in `stored`.
    OptionSpec required(const char* text, OptionField stored) const
    {
        OptionSpec r = required(text);
        r.field = stored;
        return r;
    }
    // The value text a declared row accepts, as shown in errors.
    std::string expectation() const;
};

// The error lead "invalid <name>" (without the word "value").
extern const char kNameLead[];
// The error lead "set true or false for argument <name>".
extern const char kTrueFalseLead[];

// Declared rows (help null: accepted, not printed).
OptionSpec optFlag(const char* name, const char* help, OptionField field, uint32_t bits = 0);
OptionSpec optInt(const char* name, const char* help, OptionField field, double lo = -HUGE_VAL, double hi = HUGE_VAL);
OptionSpec optReal(const char* name, const char* help, OptionField field, double lo = -HUGE_VAL, double hi = HUGE_VAL);
OptionSpec optWords(const char* name, const char* help, OptionField field, const char* words);
OptionSpec optPath(const char* name, const char* help, OptionField field);
OptionSpec optText(const char* name, const char* help, OptionField field);
OptionSpec optList(const char* name, const char* help, OptionField field);
OptionSpec optBool(const char* name, const char* help, OptionField field);
OptionSpec optCustom(const char* name, int32_t hasArg, const char* help,
                     void (*handler)(void* owner, const char* value) = nullptr);
// A custom row whose handler reads its value with the row at hand (the
// range lo..hi of the row, its style).
OptionSpec optRowCustom(const char* name, int32_t hasArg, const char* help,
                        void (*handler)(void* owner, const OptionSpec& row, const char* value), double lo = -HUGE_VAL,
                        double hi = HUGE_VAL);

// Styles an algo may choose for its rows (the option set's own needs none):
//   kValStyle: integers as strtol reads them in base 0 (a sign, "0x"
//     hexadecimal, a leading 0 octal) and numbers as strtod reads them, blanks
//     around them allowed, other text after them refused; "<who>: Invalid
//     <name> value <text>", and for a number outside the row's range "<who>:
//     <name> val <text> is not an integer >= <lo>" (or "<= <hi>", or "out of
//     range [<lo>, <hi>]"; numbers of real rows printed with %f as "not a
//     double >= ...").  Word rows: "<who>: <lead> <text>".
//   kNumberIsStyle: the option set's readers, nan and infinity no number;
//     "<who>: invalid <name> value <text>", and outside the range "<who>:
//     <name> <number> is not an int >= <lo>." (or "is out of range [<lo>,
//     <hi>]."; real numbers printed with %g as "not a double >= ..."); an
//     integer beyond 32 bits counts as the 32-bit limit it passes.
//   kValueIsStyle: the option set's readers; "<who>: Invalid <name> value
//     <text>." and for a real number outside the range "<who>: <name> value
//     <text> is out of range [<lo>, <hi>]." (bounds printed with %f).
extern const OptionStyle kValStyle;
extern const OptionStyle kNumberIsStyle;
extern const OptionStyle kValueIsStyle;

// The rows without a style of their own get style s.
void styleRows(std::vector<OptionSpec>& rows, const OptionStyle* s);
// An integer read the row's way (its style's reader, its range), refused
// with the row's error; the row needs no field.
int64_t readIntValue(const std::string& who, const OptionSpec& row, const char* value);

// The driver's own option table (null-terminated; borrowed for the whole
// run): an algo that is handed one of these options says where it belongs.
void noteDriverOptions(const OptionSpec* table);
// "--NAME" or "-L" of the noted driver table, else null.
const OptionSpec* driverOptionOf(const char* arg);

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
    const OptionSpec* find(const char* name) const;
    // The whole error text (after "<who>: ") for an option the rows do not
    // know or a value missing at the end of the line, in place of "unknown
    // option <arg>" and "missing value for --<name>"; null: those.  The
    // text is followed by the option in parentheses ("<who>: invalid option
    // ? (unknown option --x)"); getopt itself prints nothing.
    void setUnknownText(const char* text) { unknownText_ = text; }

    // Parses argv[1..] (argv[0] is the program or algo name) into the rows'
    // fields of `owner`: the defaults of the declared rows first, then each
    // option in command-line order.  Rows without field and handler go to
    // `other` (when given) with their value (null without one).  Returns the
    // arguments that are no options, in order.  Errors are InvalidArgument
    // "<who>: unknown option <arg>", "<who>: missing value for --<name>" and,
    // for a value the row refuses, "<who>: <lead> <value> (--<name> takes
    // <what it accepts>)".  getopt's state is saved first and restored after.
    std::vector<std::string> apply(const std::string& who, void* owner, int argc, char** argv,
                                   const std::function<void(const OptionSpec&, const char*)>& other = {});
    // The values of the rows that name files, in command-line order, as seen
    // by the last apply().
    const std::vector<std::pair<FileRole, std::string>>& files() const { return files_; }
    // Every option of the last apply(), in command-line order: the row's
    // name and the value (null without one).
    const std::vector<std::pair<const char*, const char*>>& given() const { return given_; }
    // Throws InvalidArgument "<who>: <text>" for the first row, in row order,
    // declared required(text) whose field of owner is empty.
    void requireGiven(const std::string& who, void* owner) const;
    // One row's value into its field of owner (the parsing step of apply()).
    static void applyValue(const std::string& who, const OptionSpec& row, void* owner, const char* value);

private:
    void build();

    std::vector<OptionSpec> rows_;
    std::string shortOpts_;
    struct option* longOpts_ = nullptr;
    const char* unknownText_ = nullptr;
    std::vector<std::pair<FileRole, std::string>> files_;
    std::vector<std::pair<const char*, const char*>> given_;
};

// Throws the option error of apply() for row and value (outside: a number
// outside the row's range): the row's own text when it has one.
[[noreturn]] void throwOptionError(const std::string& who, const OptionSpec& row, const char* value,
                                   bool outside = false);
// The default error text: "<who>: <lead> <value> (--<name> takes <what>)".
std::string optionErrorText(const std::string& who, const OptionSpec& row, const char* value);

// The decimal integer value of an algo option; InvalidArgument
// "<algo>: invalid <option> value <text>" when the text is no number or the
// number lies outside [lo, hi].
int32_t intOption(const std::string& algo, const std::string& option, const char* text, int32_t lo = INT32_MIN,
                  int32_t hi = INT32_MAX);
