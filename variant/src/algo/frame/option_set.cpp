/*
 * Turns a table of option rows into getopt_long's short-option string and long-option array,
 * parses command lines with them, and prints the rows as an aligned option list. The built arrays
 * are cached in the set and dropped by invalidate() whenever the rows change, so parse() and
 * apply() rebuild them when needed. Declared rows go through applyValue, which reads the value by
 * the row's kind, checks it against the range from integerRange or lo/hi, and stores it through
 * the row's field accessor. A refused value ends in throwOptionError, which picks among the row's
 * own message, its outside text, its style's message and the default text built with
 * expectation(). apply() saves getopt's process-wide state, applies the defaults, scans the whole
 * line and puts the state back on return or throw.
 */
#include "algo/frame/option_set.h"
#include "base/error.h"
#include "base/parse.h"

#include <getopt.h>

#include <strings.h>

#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

// Frees the long-option array that build() allocated.
OptionSet::~OptionSet() { invalidate(); }

// A null table adds no rows; either way the built arrays are dropped, so the next parse sees the
// current rows.
OptionSet& OptionSet::addAll(const OptionSpec* table)
{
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

// Nothing is rebuilt here; parse() and apply() call build() again once longOpts_ is null.
void OptionSet::invalidate()
{
    delete[] longOpts_;
    longOpts_ = nullptr;
    shortOpts_.clear();
}

void OptionSet::build()
{
    // Entries are built in row order, so index i of longOpts_ is rows_[i], which lets rowOf map a
    // long index straight back to its row.
    longOpts_ = new struct option[rows_.size() + 1];
    shortOpts_.clear();
    for (size_t i = 0; i < rows_.size(); ++i) {
        const OptionSpec& r = rows_[i];
        // Only the low byte of val is the letter; a long entry returns it, and a row without
        // letter returns 0, which marks a long-only option.
        const int letter = r.val & 0xff;
        if (letter != 0) {
            shortOpts_ += char(letter);
            // A required value adds one colon and an optional one two, so {"output", 1, 'o'} adds
            // "o:".
            if (r.has_arg == 1)
                shortOpts_ += ':';
            else if (r.has_arg == 2)
                shortOpts_ += "::";
        }
        longOpts_[i].name = r.name;
        longOpts_[i].has_arg = r.has_arg;
        longOpts_[i].flag = nullptr;
        longOpts_[i].val = letter;
    }
    // getopt_long stops at this all-zero entry.
    longOpts_[rows_.size()] = {nullptr, 0, nullptr, 0};
    // The rebuilt arguments are scanned from argv[1].
    optind = 1;
}

int OptionSet::parse(int argc, char** argv, int* longIndex)
{
    // Built lazily after construction or after any change of the rows.
    if (longOpts_ == nullptr) build();
    return getopt_long(argc, argv, shortOpts_.c_str(), longOpts_, longIndex);
}

const OptionSpec* OptionSet::rowOf(int result, int longIndex) const
{
    if (result == 0) {
        // For a long-only result the index getopt gave is the row index, checked against the row
        // count.
        if (longIndex >= 0 && size_t(longIndex) < rows_.size()) return &rows_[longIndex];
        return nullptr;
    }
    // A letter maps to the first row carrying it in its low byte.
    for (const OptionSpec& r : rows_)
        if ((r.val & 0xff) != 0 && (r.val & 0xff) == (result & 0xff)) return &r;
    return nullptr;
}

void OptionSet::print(FILE* out, const char* header, ...) const
{
    // An empty set prints not even its header.
    if (rows_.empty()) return;
    if (header != nullptr) {
        va_list ap;
        va_start(ap, header);
        std::vfprintf(out, header, ap);
        va_end(ap);
    }
    for (const OptionSpec& r : rows_) {
        if (r.help == nullptr) continue;
        // Width of the label as fprintf returns it: "  -o, --output" is 14 characters, so 10
        // spaces pad it to column 24.
        int c;
        if ((r.val & 0xff) != 0)
            c = std::fprintf(out, "  -%c, --%s", r.val & 0xff, r.name);
        else
            c = std::fprintf(out, "      --%s", r.name);
        // A label of 24 columns or more gets a line of its own and the help starts on the next
        // line at column 24.
        if (c >= 24) {
            std::fputc('\n', out);
            c = 0;
        }
        std::fprintf(out, "%*s", 24 - c, "");
        std::string shown = r.help;
        // Each "{}" becomes the default text; the search resumes after the inserted text, so a
        // default that itself contains "{}" is not expanded again.
        if (r.def != nullptr)
            for (size_t at = shown.find("{}"); at != std::string::npos; at = shown.find("{}", at + std::strlen(r.def)))
                shown.replace(at, 2, r.def);
        const char* text = shown.c_str();
        // Text up to the first line feed goes on the label's line; each later line is indented by
        // 24 columns.
        const char* nl = std::strchr(text, '\n');
        std::fwrite(text, 1, nl != nullptr ? size_t(nl - text) : std::strlen(text), out);
        std::fputc('\n', out);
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
    // Null text is refused like any text the checked parser rejects or finds outside [lo, hi],
    // with an empty value in the message.
    if (text == nullptr || parseIntInRange(text, lo, hi, value) != 0)
        throw InvalidArgument(
            named_error(algo, "invalid %s value %s", option.c_str(), ((text != nullptr ? text : ""))));
    return value;
}

const OptionSpec* OptionSet::find(const char* name) const
{
    // The first row with exactly this name; name must not be null.
    for (const OptionSpec& r : rows_)
        if (std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Declared rows

const char kNameLead[] = "invalid <name>";
const char kTrueFalseLead[] = "set true or false for argument <name>";

namespace {

OptionSpec declared(const char* name, int32_t hasArg, const char* help, OptionKind kind, OptionField field)
{
    // Declared rows start without a short letter; letter() gives them one.
    OptionSpec r{name, hasArg, 0, help};
    r.kind = kind;
    r.field = field;
    return r;
}

// The widest range of an integer field (a row without field: 32 bits),
// narrowed by the row's bounds.
void integerRange(const OptionSpec& row, int64_t& lo, int64_t& hi)
{
    // Bool, Int64 and non-integer fields fall to the full 64-bit range.
    switch (row.field.type) {
    case FieldType::Int8:
        lo = INT8_MIN, hi = INT8_MAX;
        break;
    case FieldType::UInt8:
        lo = 0, hi = UINT8_MAX;
        break;
    case FieldType::Int32:
        lo = INT32_MIN, hi = INT32_MAX;
        break;
    case FieldType::UInt32:
        lo = 0, hi = UINT32_MAX;
        break;
    case FieldType::None:
        lo = INT32_MIN, hi = INT32_MAX;
        break;
    default:
        lo = INT64_MIN, hi = INT64_MAX;
        break;
    }
    // Fractional bounds are rounded inward: lo 0.5 and hi 64.9 give [1, 64]; the default infinite
    // bounds change nothing.
    if (row.lo > double(lo)) lo = int64_t(std::ceil(row.lo));
    if (row.hi < double(hi)) hi = int64_t(std::floor(row.hi));
}

void storeInteger(const OptionSpec& row, void* at, int64_t v)
{
    // Callers have checked v against integerRange, so the narrowing casts below keep every
    // in-range value.
    switch (row.field.type) {
    case FieldType::Bool:
        *static_cast<bool*>(at) = row.kind == OptionKind::Int && row.bits != 0 ? v == int64_t(row.bits) : v != 0;
        break;
    case FieldType::Int8: {
        int8_t x = int8_t(v);
        std::memcpy(at, &x, 1);
        break;
    }
    case FieldType::UInt8: {
        uint8_t x = uint8_t(v);
        std::memcpy(at, &x, 1);
        break;
    }
    case FieldType::Int32: {
        int32_t x = int32_t(v);
        std::memcpy(at, &x, 4);
        break;
    }
    case FieldType::UInt32: {
        uint32_t x = uint32_t(v);
        std::memcpy(at, &x, 4);
        break;
    }
    case FieldType::Int64:
        std::memcpy(at, &v, 8);
        break;
    case FieldType::Double:
        *static_cast<double*>(at) = double(v);
        break;
    case FieldType::Float:
        *static_cast<float*>(at) = float(v);
        break;
    default:
        // Text, path and list fields cannot take a number.
        throw InvalidArgument(format_error("option %s: field is not a number", row.name));
    }
}

int64_t loadInteger(const OptionSpec& row, const void* at)
{
    // Read back so that Flag rows can or their bits into the current value; fields that are not
    // integers read as 0.
    switch (row.field.type) {
    case FieldType::Bool:
        return *static_cast<const bool*>(at) ? 1 : 0;
    case FieldType::Int8: {
        int8_t x;
        std::memcpy(&x, at, 1);
        return x;
    }
    case FieldType::UInt8: {
        uint8_t x;
        std::memcpy(&x, at, 1);
        return x;
    }
    case FieldType::Int32: {
        int32_t x;
        std::memcpy(&x, at, 4);
        return x;
    }
    case FieldType::UInt32: {
        uint32_t x;
        std::memcpy(&x, at, 4);
        return x;
    }
    case FieldType::Int64: {
        int64_t x;
        std::memcpy(&x, at, 8);
        return x;
    }
    default:
        return 0;
    }
}

// The value of a word of a Words row; false when the text is none of them.
bool wordValue(const char* words, const char* text, bool anyCase, int64_t& value)
{
    // index counts the items and is the value of an item without "=": in "fast|slow", "slow" is 1;
    // an item "b=7" yields 7, read by strtoll in base 0.
    int64_t index = 0;
    for (const char* w = words; *w != '\0'; ++index) {
        const char* bar = std::strchr(w, '|');
        const size_t len = bar != nullptr ? size_t(bar - w) : std::strlen(w);
        const std::string item(w, len);
        const size_t eq = item.find('=');
        const std::string word = item.substr(0, eq);
        if ((anyCase ? strcasecmp(word.c_str(), text) : std::strcmp(word.c_str(), text)) == 0) {
            value = eq == std::string::npos ? index : std::strtoll(item.c_str() + eq + 1, nullptr, 0);
            return true;
        }
        // No further bar: the last item has been checked.
        if (bar == nullptr) break;
        w = bar + 1;
    }
    return false;
}

std::string wordList(const char* words)
{
    // Only the word names, for error texts: "a=4|b=7" lists as "a, b".
    std::string list;
    for (const std::string& item : [&] {
             std::vector<std::string> items;
             splitCString(words, "|", items);
             return items;
         }()) {
        if (!list.empty()) list += ", ";
        list += item.substr(0, item.find('='));
    }
    return list;
}

std::string numberText(double v)
{
    char buf[64];
    // Up to ten significant digits without trailing zeros, so 0.5 prints as "0.5".
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

} // namespace

OptionSpec optFlag(const char* name, const char* help, OptionField field, uint32_t bits)
{
    // Flag rows take no value (has_arg 0); bits is what an integer field gets or-ed in.
    OptionSpec r = declared(name, 0, help, OptionKind::Flag, field);
    r.bits = bits;
    return r;
}

OptionSpec optInt(const char* name, const char* help, OptionField field, double lo, double hi)
{
    OptionSpec r = declared(name, 1, help, OptionKind::Int, field);
    r.lo = lo;
    r.hi = hi;
    return r;
}

OptionSpec optReal(const char* name, const char* help, OptionField field, double lo, double hi)
{
    OptionSpec r = declared(name, 1, help, OptionKind::Real, field);
    r.lo = lo;
    r.hi = hi;
    return r;
}

OptionSpec optWords(const char* name, const char* help, OptionField field, const char* words)
{
    OptionSpec r = declared(name, 1, help, OptionKind::Words, field);
    r.words = words;
    return r;
}

OptionSpec optPath(const char* name, const char* help, OptionField field)
{
    // Path rows count as files read unless writes() or roleByAlgo() changes the role afterwards.
    return declared(name, 1, help, OptionKind::Path, field).reads();
}

OptionSpec optText(const char* name, const char* help, OptionField field)
{
    return declared(name, 1, help, OptionKind::Text, field);
}

OptionSpec optList(const char* name, const char* help, OptionField field)
{
    return declared(name, 1, help, OptionKind::List, field);
}

OptionSpec optBool(const char* name, const char* help, OptionField field)
{
    return declared(name, 1, help, OptionKind::Bool, field);
}

OptionSpec optCustom(const char* name, int32_t hasArg, const char* help, void (*handler)(void*, const char*))
{
    // Kind stays Custom, so applyValue only calls the handler; with a null handler the value goes
    // to apply()'s other callback.
    OptionSpec r{name, hasArg, 0, help};
    r.handler = handler;
    return r;
}

OptionSpec optRowCustom(const char* name, int32_t hasArg, const char* help,
                        void (*handler)(void*, const OptionSpec&, const char*), double lo, double hi)
{
    // The range is kept for the handler's own reading, for example through readIntValue.
    OptionSpec r{name, hasArg, 0, help};
    r.rowHandler = handler;
    r.lo = lo;
    r.hi = hi;
    return r;
}

namespace {

bool blankTail(const char* p)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    // True for an empty tail as well.
    return *p == 0;
}

// strtol in base 0; text after the number other than blanks is refused
// rather than cut off.
int readIntVal(const char* text, int64_t lo, int64_t hi, int64_t& value)
{
    char* end = nullptr;
    errno = 0;
    // strtoll skips leading blanks itself and blankTail allows trailing ones: "12 " gives 12,
    // "12x" EINVAL, a number beyond 64 bits ERANGE.
    const long long v = std::strtoll(text, &end, 0);
    if (end == text || !blankTail(end)) return EINVAL;
    if (errno == ERANGE || v < lo || v > hi) return ERANGE;
    value = v;
    return 0;
}

int readRealVal(const char* text, double lo, double hi, double& value)
{
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // nan counts as no number, an infinity as outside the range.
    if (end == text || !blankTail(end) || std::isnan(v)) return EINVAL;
    if (errno == ERANGE || std::isinf(v) || v < lo || v > hi) return ERANGE;
    value = v;
    return 0;
}

std::string wordError(const std::string& who, const OptionSpec& row, const char* value)
{
    // This default lead lacks the word "value", unlike the one of optionErrorText.
    std::string lead = row.lead != nullptr ? row.lead : "invalid <name>";
    // Every "<name>" is replaced; the search resumes after the inserted name, so a name containing
    // "<name>" cannot loop.
    for (size_t at = lead.find("<name>"); at != std::string::npos; at = lead.find("<name>", at + std::strlen(row.name)))
        lead.replace(at, 6, row.name);
    return named_error(who, "%s %s", lead.c_str(), value);
}

bool realRow(const OptionSpec& row) { return row.kind == OptionKind::Real; }

std::string valMessage(const std::string& who, const OptionSpec& row, const char* value, bool outside)
{
    if (!outside) {
        // Words and Bool rows name the refused value after their lead only.
        if (row.kind == OptionKind::Words || row.kind == OptionKind::Bool) return wordError(who, row, value);
        return named_error(who, "Invalid %s value %s", row.name, value);
    }
    char why[160];
    if (realRow(row)) {
        // An unbounded side drops out of the wording: a hi of DBL_MAX or more gives "not a double
        // >= lo".
        if (row.hi >= DBL_MAX)
            std::snprintf(why, sizeof why, "not a double >= %f", row.lo);
        else if (row.lo <= -DBL_MAX)
            std::snprintf(why, sizeof why, "not a double <= %f", row.hi);
        else
            std::snprintf(why, sizeof why, "out of range [%f, %f]", row.lo, row.hi);
    } else {
        int64_t lo, hi;
        integerRange(row, lo, hi);
        // For integers a hi at the 32-bit limit or above counts as unbounded: an Int32 row with lo
        // 1 reads "not an integer >= 1".
        if (hi >= INT32_MAX)
            std::snprintf(why, sizeof why, "not an integer >= %" PRId64, lo);
        else if (lo <= INT32_MIN)
            std::snprintf(why, sizeof why, "not an integer <= %" PRId64, hi);
        else
            std::snprintf(why, sizeof why, "out of range [%" PRId64 ", %" PRId64 "]", lo, hi);
    }
    return named_error(who, "%s val %s is %s", row.name, value, why);
}

// The option set's real reader with nan and infinity no number.
int readRealFinite(const char* text, double lo, double hi, double& value)
{
    double v = 0;
    // A non-zero result of parseDouble means no number; infinities are refused as well.
    if (parseDouble(text, v) != 0 || !std::isfinite(v)) return EINVAL;
    if (v < lo || v > hi) return ERANGE;
    value = v;
    return 0;
}

std::string numberIsMessage(const std::string& who, const OptionSpec& row, const char* value, bool outside)
{
    const std::string invalid = named_error(who, "invalid %s value %s", row.name, value);
    if (!outside) return invalid;
    if (realRow(row)) {
        double v = 0;
        parseDouble(value, v);
        // Only an unbounded hi has its own wording; an unbounded lo falls to the range form.
        if (row.hi >= DBL_MAX) return named_error(who, "%s %g is not a double >= %g.", row.name, v, row.lo);
        return named_error(who, "%s %g is out of range [%g, %g].", row.name, v, row.lo, row.hi);
    }
    int64_t lo, hi, v = 0;
    integerRange(row, lo, hi);
    // Beyond 32 bits: the limit passed, which may lie within the range.
    if (parseLong(value, v) != 0 || v < INT32_MIN || v > INT32_MAX)
        v = std::strchr(value, '-') != nullptr ? INT32_MIN : INT32_MAX;
    // Example: "99999999999" counts as INT32_MAX; when that clamped number lies inside the range,
    // as for a 64-bit field, the value is reported as invalid rather than out of range.
    if (v >= lo && v <= hi) return invalid;
    if (hi >= INT32_MAX) return named_error(who, "%s %" PRId64 " is not an int >= %" PRId64 ".", row.name, v, lo);
    return named_error(who, "%s %" PRId64 " is out of range [%" PRId64 ", %" PRId64 "].", row.name, v, lo, hi);
}

std::string valueIsMessage(const std::string& who, const OptionSpec& row, const char* value, bool outside)
{
    // An integer outside its field's range is no usable number either.
    if (!outside || !realRow(row)) return named_error(who, "Invalid %s value %s.", row.name, value);
    // Only real rows get the range wording, with the bounds printed with %f.
    return named_error(who, "%s value %s is out of range [%f, %f].", row.name, value, row.lo, row.hi);
}

} // namespace

// Integer reader, real reader, message; null members fall back to the set's own parsers or text.
const OptionStyle kValStyle{readIntVal, readRealVal, valMessage};
const OptionStyle kNumberIsStyle{nullptr, readRealFinite, numberIsMessage};
const OptionStyle kValueIsStyle{nullptr, nullptr, valueIsMessage};

void styleRows(std::vector<OptionSpec>& rows, const OptionStyle* s)
{
    // Skips the terminating row with a null name and rows that chose a style themselves.
    for (OptionSpec& r : rows)
        if (r.name != nullptr && r.style == nullptr) r.style = s;
}

namespace {

int readInteger(const OptionSpec& row, const char* text, int64_t lo, int64_t hi, int64_t& v)
{
    // A style without integer reader, like kNumberIsStyle, uses parseLongInRange.
    if (row.style != nullptr && row.style->readInt != nullptr) return row.style->readInt(text, lo, hi, v);
    return parseLongInRange(text, lo, hi, v);
}

} // namespace

int64_t readIntValue(const std::string& who, const OptionSpec& row, const char* value)
{
    // Null is passed on as empty text.
    const char* text = value != nullptr ? value : "";
    int64_t lo, hi, v = 0;
    integerRange(row, lo, hi);
    const int rc = readInteger(row, text, lo, hi, v);
    // ERANGE means a number outside the range, any other failure no number; throwOptionError does
    // not return.
    if (rc != 0) throwOptionError(who, row, text, rc == ERANGE);
    return v;
}

std::string OptionSpec::expectation() const
{
    switch (kind) {
    case OptionKind::Int: {
        int64_t l, h;
        integerRange(*this, l, h);
        // An Int64 field counts as unbounded only at INT64_MAX, other fields from the 32-bit limit
        // up; optInt(..., 1, 64) reads "an integer from 1 to 64".
        const bool wide = field.type == FieldType::Int64 ? h == INT64_MAX : h >= INT32_MAX;
        if (wide) return "an integer of at least " + std::to_string(l);
        return "an integer from " + std::to_string(l) + " to " + std::to_string(h);
    }
    case OptionKind::Real: {
        // open bit 1 excludes lo and bit 2 hi: excluding(true, false) with [0, 1] reads "a number
        // above 0 and of at most 1".
        const std::string low = (open & 1) != 0 ? "above " + numberText(lo) : "of at least " + numberText(lo);
        const std::string high = (open & 2) != 0 ? "below " + numberText(hi) : "of at most " + numberText(hi);
        // Infinite bounds are tested after low and high are built, and only the finite side is
        // kept.
        if (std::isinf(lo) && std::isinf(hi)) return "a finite number";
        if (std::isinf(hi)) return "a number " + low;
        if (std::isinf(lo)) return "a number " + high;
        if (open == 0) return "a number from " + numberText(lo) + " to " + numberText(hi);
        return "a number " + low + " and " + high;
    }
    case OptionKind::Words:
        return "one of " + wordList(words != nullptr ? words : "");
    case OptionKind::Path:
        return "a file name";
    case OptionKind::Bool:
        return "true or false";
    default:
        return "a value";
    }
}

void throwOptionError(const std::string& who, const OptionSpec& row, const char* value, bool outside)
{
    const char* v = value != nullptr ? value : "";
    // Precedence: the row's message, then its outside text (only for out-of-range numbers), then
    // its style's message, and last the default text.
    if (row.message != nullptr) throw InvalidArgument(row.message(who, row, v, outside));
    if (outside && row.outside != nullptr)
        throw InvalidArgument(named_error(who, "%s (--%s %s)", row.outside, row.name, v));
    if (row.style != nullptr && row.style->message != nullptr)
        throw InvalidArgument(row.style->message(who, row, v, outside));
    throw InvalidArgument(optionErrorText(who, row, v));
}

std::string optionErrorText(const std::string& who, const OptionSpec& row, const char* value)
{
    // Example: ploidy with range 1 to 64 and value 0 gives "invalid ploidy value 0 (--ploidy takes
    // an integer from 1 to 64)" after the who part.
    std::string lead = row.lead != nullptr ? row.lead : "invalid <name> value";
    for (size_t at = lead.find("<name>"); at != std::string::npos; at = lead.find("<name>", at + std::strlen(row.name)))
        lead.replace(at, 6, row.name);
    return named_error(who, "%s %s (--%s takes %s)", lead.c_str(), value != nullptr ? value : "", row.name,
                       row.expectation().c_str());
}

void OptionSet::applyValue(const std::string& who, const OptionSpec& row, void* owner, const char* value)
{
    // A handler takes the value whole; the row's kind and field are not used.
    if (row.handler != nullptr) {
        row.handler(owner, value);
        return;
    }
    if (row.rowHandler != nullptr) {
        row.rowHandler(owner, row, value);
        return;
    }
    // Rows with neither handler nor field store nothing.
    if (row.field.at == nullptr) return;
    void* at = row.field.at(owner);
    const char* text = value != nullptr ? value : "";
    switch (row.kind) {
    case OptionKind::Flag:
        // A bool field becomes true; an integer field keeps its bits and gains row.bits, so
        // several flags can build one mask.
        if (row.field.type == FieldType::Bool)
            *static_cast<bool*>(at) = true;
        else
            storeInteger(row, at, loadInteger(row, at) | int64_t(row.bits));
        return;
    case OptionKind::Int:
        storeInteger(row, at, readIntValue(who, row, text));
        return;
    case OptionKind::Real: {
        double v = 0;
        const int rc = row.style != nullptr && row.style->readReal != nullptr
                           ? row.style->readReal(text, row.lo, row.hi, v)
                           : parseDoubleInRange(text, row.lo, row.hi, v);
        // A failure other than ERANGE means no number; ERANGE, a non-finite value or an excluded
        // bound counts as outside the range.
        if (rc != 0 && rc != ERANGE) throwOptionError(who, row, text);
        if (rc != 0 || !std::isfinite(v) || ((row.open & 1) != 0 && v == row.lo) ||
            ((row.open & 2) != 0 && v == row.hi))
            throwOptionError(who, row, text, true);
        if (row.field.type == FieldType::Float)
            *static_cast<float*>(at) = float(v);
        else
            *static_cast<double*>(at) = v;
        return;
    }
    case OptionKind::Words: {
        int64_t v = 0;
        // Non-zero bits selects matching without letter case (anyCase()).
        if (!wordValue(row.words != nullptr ? row.words : "", text, row.bits != 0, v)) throwOptionError(who, row, text);
        storeInteger(row, at, v);
        return;
    }
    case OptionKind::Bool: {
        const auto same = [&](const char* word) {
            return (row.bits != 0 ? strcasecmp(text, word) : std::strcmp(text, word)) == 0;
        };
        // Anything but the two words is refused; with anyCase() "TRUE" is accepted too.
        if (!same("true") && !same("false")) throwOptionError(who, row, text);
        *static_cast<bool*>(at) = same("true");
        return;
    }
    case OptionKind::Path:
        // An empty path is refused, while Text accepts empty text.
        if (*text == '\0') throwOptionError(who, row, text);
        [[fallthrough]];
    case OptionKind::Text:
        *static_cast<std::string*>(at) = text;
        return;
    case OptionKind::List: {
        std::vector<std::string> items;
        // Items are appended to what the list already holds, so a default and repeated options add
        // up; "a,,b" adds "a" and "b".
        splitCString(text, ",", items);
        auto& list = *static_cast<std::vector<std::string>*>(at);
        for (std::string& item : items)
            if (!item.empty()) list.push_back(std::move(item));
        return;
    }
    case OptionKind::Custom:
        // Custom rows reach here only with a field and without handler; they store nothing.
        return;
    }
}

void OptionSet::requireGiven(const std::string& who, void* owner) const
{
    for (const OptionSpec& r : rows_) {
        // Only rows declared required(text) and having a field are checked.
        if (r.missing == nullptr || r.field.at == nullptr) continue;
        const void* at = r.field.at(owner);
        // Only text and list fields can be empty; fields of any other type pass.
        const bool empty = r.field.type == FieldType::String ? static_cast<const std::string*>(at)->empty()
                           : r.field.type == FieldType::StringList
                               ? static_cast<const std::vector<std::string>*>(at)->empty()
                               : false;
        if (empty) throw InvalidArgument(named_error(who, "%s", r.missing));
    }
}

namespace {

// getopt's process-wide scanning state, put back when a parse ends (also by
// an exception).
struct GetoptState {
    // Captured when a parse starts; the destructor writes the values back.
    int ind = optind, err = opterr, opt = optopt;
    char* arg = optarg;
    ~GetoptState()
    {
        optind = ind;
        opterr = err;
        optopt = opt;
        optarg = arg;
    }
};

} // namespace

namespace {
// Borrowed pointer to the driver's table, null until noteDriverOptions is called.
const OptionSpec* driverTable = nullptr;
} // namespace

void noteDriverOptions(const OptionSpec* table) { driverTable = table; }

const OptionSpec* driverOptionOf(const char* arg)
{
    // Only arguments starting with '-' and longer than "-" itself are looked up.
    if (driverTable == nullptr || arg == nullptr || arg[0] != '-' || arg[1] == '\0') return nullptr;
    const bool isLong = arg[1] == '-';
    // "--name=value" is matched by the part before '='.
    const std::string name = isLong ? std::string(arg + 2).substr(0, std::strcspn(arg + 2, "=")) : std::string();
    for (const OptionSpec* r = driverTable; r->name != nullptr; ++r) {
        if (isLong && name == r->name) return r;
        // A short option matches only alone ("-x"), not grouped or with its value attached; val is
        // compared whole.
        if (!isLong && arg[2] == '\0' && r->val != 0 && r->val == (unsigned char)arg[1]) return r;
    }
    return nullptr;
}

std::vector<std::string> OptionSet::apply(const std::string& who, void* owner, int argc, char** argv,
                                          const std::function<void(const OptionSpec&, const char*)>& other)
{
    GetoptState saved;
    // Results of an earlier apply() are discarded.
    files_.clear();
    given_.clear();
    for (const OptionSpec& r : rows_)
        if (r.def != nullptr && r.kind != OptionKind::Custom) applyValue(who, r, owner, r.def);
    // Forces a fresh build, which also sets optind to 1 before the restart below.
    invalidate();
    build();
    // A full restart of the scanner (optind 0), so that nothing of an earlier
    // parse that stopped inside a group of short options carries over.
    optind = 0;
    // The one message of a refused option is ours: getopt prints nothing.
    opterr = 0;
    for (;;) {
        int longIndex = -1;
        const int c = getopt_long(argc, argv, shortOpts_.c_str(), longOpts_, &longIndex);
        if (c == -1) break;
        if (c == '?') {
            // The argument that failed is the one before optind; without one the text is empty.
            const char* arg = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            // A known option at the end of the line lacks its value.
            const OptionSpec* known = nullptr;
            if (std::strncmp(arg, "--", 2) == 0) {
                const std::string n = std::string(arg + 2).substr(0, std::strcspn(arg + 2, "="));
                // A long option is looked up by its name before '='.
                known = find(n.c_str());
            } else if (optopt != 0) {
                // For a short option getopt leaves the letter in optopt.
                known = rowOf(optopt, -1);
            }
            // A driver option placed among the algo's options.
            if (known == nullptr)
                if (const OptionSpec* d = driverOptionOf(arg))
                    throw InvalidArgument(
                        named_error(who, "%s is a driver option: give --%s before the first --algo", arg, d->name));
            // Only a row that requires a value is reported as lacking it.
            const bool lacksValue = known != nullptr && known->has_arg == 1;
            // An algo's own text keeps its wording and names the option after it.
            if (unknownText_ != nullptr && lacksValue)
                throw InvalidArgument(named_error(who, "%s (missing value for --%s)", unknownText_, known->name));
            if (unknownText_ != nullptr)
                throw InvalidArgument(named_error(who, "%s (unknown option %s)", unknownText_, arg));
            if (lacksValue) throw InvalidArgument(named_error(who, "missing value for --%s", known->name));
            throw InvalidArgument(named_error(who, "unknown option %s", arg));
        }
        const OptionSpec* row = rowOf(c, longIndex);
        // A result that maps to no row.
        if (row == nullptr) throw InvalidArgument(named_error(who, "unknown option"));
        // Only non-empty values of file rows are recorded, with the row's role.
        if (row->file != FileRole::None && optarg != nullptr && *optarg != '\0') files_.emplace_back(row->file, optarg);
        // Keeps the row's name pointer and optarg as they are; optarg points into argv, so given()
        // holds only as long as argv does.
        given_.emplace_back(row->name, optarg);
        // Rows with no way to store their value are handed to the caller.
        if (row->handler == nullptr && row->rowHandler == nullptr && row->field.at == nullptr) {
            if (other) other(*row, optarg);
            continue;
        }
        applyValue(who, *row, owner, optarg);
    }
    // Collected before saved's destructor puts optind back.
    std::vector<std::string> positionals;
    // By default getopt_long permutes argv so that the non-option arguments end up from optind on.
    for (int i = optind; i < argc; ++i) positionals.emplace_back(argv[i]);
    return positionals;
}
