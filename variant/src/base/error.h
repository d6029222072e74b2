// Error types and the error-message formatter.
//
// Every message reported to a user is built with format_error() (or
// error_format(), or named_error() for one prefixed with a name), which prefixes "Error: " (or applies a coded override from
// the catalogue) and formats into a per-thread 4096-byte buffer.  Formats and
// messages carry no trailing line feed: whatever prints a message (the
// driver's exit paths, the logger, print_error) ends its line.  Each call
// site's format literal is also registered in the linker section
// "set_err_fmt" so that the whole catalogue can be listed at run time.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(const std::string& msg) : msg_(msg) {}
    ~Exception() override = default;
    const char* what() const noexcept override { return msg_.c_str(); }

private:
    std::string msg_;
};

class RuntimeError : public Exception {
public:
    using Exception::Exception;
};

class InvalidArgument : public Exception {
public:
    using Exception::Exception;
};

// The message of an exception that ends a run: an Exception's own text; a
// failed allocation "Error: Out of memory"; any other exception
// "Error: <its type>: <its text>".
std::string exceptionText(const std::exception& e);

// Prints a message on standard error as one line: the line feed is added
// here, never taken from the message.
void printErrorLine(const char* message);
inline void printErrorLine(const std::string& message) { printErrorLine(message.c_str()); }

namespace errfmt {
// Formats with the coded override of fmt when catalogued, else "Error: "+fmt.
const char* format_error_impl(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The format to use for a message: the coded override or "Error: "+fmt.
const char* error_format_impl(const char* fmt);
} // namespace errfmt

// Registers a format literal of one call site in the "set_err_fmt" section and
// yields it.
#define RV_REGISTER_ERROR_FORMAT(fmt)                                                                                  \
    ([]() -> const char* {                                                                                             \
        __attribute__((section("set_err_fmt"), used)) static const char* const rv_f_ = fmt;                            \
        return rv_f_;                                                                                                  \
    }())

#define format_error(fmt, ...) ::errfmt::format_error_impl(RV_REGISTER_ERROR_FORMAT(fmt) __VA_OPT__(, ) __VA_ARGS__)
#define error_format(fmt) ::errfmt::error_format_impl(RV_REGISTER_ERROR_FORMAT(fmt))
// Builds a message with format_error and prints it as one line on standard
// error.
#define print_error(fmt, ...) printErrorLine(format_error(fmt __VA_OPT__(, ) __VA_ARGS__))

namespace errfmt {
// The name a message is prefixed with, from a std::string or a C string.
inline const char* nameOf(const std::string& who) { return who.c_str(); }
inline const char* nameOf(const char* who) { return who; }
} // namespace errfmt

// format_error and print_error for a message prefixed with the name of who
// reports it (an algo, a component, an option's owner): "<who>: <message>".
// The registered literal is "%s: " fmt, the text the catalogue lists and a
// coded override is matched on.
#define named_error(who, fmt, ...) format_error("%s: " fmt, ::errfmt::nameOf(who) __VA_OPT__(, ) __VA_ARGS__)
#define print_named_error(who, fmt, ...) print_error("%s: " fmt, ::errfmt::nameOf(who) __VA_OPT__(, ) __VA_ARGS__)

// Fills the catalogue from a null-terminated list of coded formats, each
// "(code) text", where text is the format exactly as the call sites spell it
// (the character after ")" is a separating blank).  Run once before main with
// the built-in (empty) list; a later call replaces the whole catalogue.
void load_error_formats(const char* const* overrides);
// Prints the catalogue (the driver's query_error_format option): each coded
// text as "code\ttext" in code order, then each uncoded text as "-1\ttext",
// followed on standard error by "???\ttext" suggestions of the closest coded
// texts (how many: environment variable match_error_format_top, default 1).
void print_error_formats(FILE* out);

namespace errfmt {
// The registered call-site formats, one entry per call site.
const char* const* registry_begin();
const char* const* registry_end();
// Levenshtein distance (insertions, deletions, substitutions of cost 1).
size_t edit_distance(const char* a, const char* b);
} // namespace errfmt
