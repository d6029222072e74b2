#include "base/error.h"

#include <cstdarg>

namespace {
constexpr size_t kErrBufSize = 4096;
thread_local char tlsErrBuf[kErrBufSize];
} // namespace

namespace errfmt {

const char* format_error_impl(const char* fmt, ...)
{
    // Placeholder until the catalogue lands: plain "Error: " prefix.
    int n = std::snprintf(tlsErrBuf, kErrBufSize, "Error: %s", fmt);
    if (n < 0) n = 0;
    size_t len = size_t(n) < kErrBufSize - 1 ? size_t(n) : kErrBufSize - 1;
    char* out = tlsErrBuf + len + 1;
    size_t cap = kErrBufSize - (len + 1);
    va_list ap;
    va_start(ap, fmt);
    if (cap > 0) std::vsnprintf(out, cap, tlsErrBuf, ap);
    va_end(ap);
    return cap > 0 ? out : tlsErrBuf + kErrBufSize - 1;
}

const char* error_format_impl(const char* fmt)
{
    std::snprintf(tlsErrBuf, kErrBufSize, "Error: %s", fmt);
    return tlsErrBuf;
}

} // namespace errfmt

void load_error_formats(const char* const*) {}
void print_error_formats(FILE*) {}
