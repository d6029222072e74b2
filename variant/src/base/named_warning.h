// Warnings on standard error, prefixed with the name of who prints them: the
// counterpart of named_error (base/error.h) for a message that does not end
// the run by itself.
#pragma once

#include <string>

namespace errfmt {
// "<tag><who>: <message>" and a line feed on standard error.
void print_named_warning_impl(const char* tag, const char* who, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The name a warning is prefixed with, from a std::string or a C string.
inline const char* warnerOf(const std::string& who) { return who.c_str(); }
inline const char* warnerOf(const char* who) { return who; }
} // namespace errfmt

// A message that does not end the run by itself (a warning, or what a step
// reports before it fails), prefixed with the name of who prints it (an algo,
// a component): "<who>: <message>", or with print_tagged_warning "Warning:
// <who>: <message>".  One line each, the line feed added here: the format
// has none.  No "Error: " and no catalogue entry.
#define print_named_warning(who, fmt, ...)                                                                             \
    ::errfmt::print_named_warning_impl("", ::errfmt::warnerOf(who), fmt __VA_OPT__(, ) __VA_ARGS__)
#define print_tagged_warning(who, fmt, ...)                                                                            \
    ::errfmt::print_named_warning_impl("Warning: ", ::errfmt::warnerOf(who), fmt __VA_OPT__(, ) __VA_ARGS__)
