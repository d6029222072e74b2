/*
 * Formats a printf-style message, then prints it on standard error after the tag and writer's
 * name.
 */
#include "base/named_warning.h"

#include <cstdarg>
#include <cstdio>

void errfmt::print_named_warning_impl(const char* tag, const char* who, const char* fmt, ...)
{
    va_list ap, again;
    va_start(ap, fmt);
    // Measuring the length consumes ap, so the copy feeds the second formatting pass.
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text(n > 0 ? size_t(n) : 0, '\0');
    // The extra byte holds the terminator, written into the string's own trailing null.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    std::fprintf(stderr, "%s%s: %s\n", tag, who, text.c_str());
}
