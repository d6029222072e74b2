// Sequential reader over bytes held in memory (a decoded block, a header's
// maps, a codec's parameters): variable-length integers and raw bytes, never
// past the end.  A read that would pass the end clears ok and gives 0.
#pragma once

#include <cstdint>
#include <cstring>

#include "readdata/cram/cram_io.h"

struct CramByteCursor {
    const unsigned char* p;
    const unsigned char* end;
    bool ok = true;

    int32_t itf8()
    {
        int32_t v = 0;
        int n = cram_itf8_get(p, end, &v);
        if (n < 0) {
            ok = false;
            return 0;
        }
        p += n;
        return v;
    }
    int64_t ltf8()
    {
        int64_t v = 0;
        int n = cram_ltf8_get(p, end, &v);
        if (n < 0) {
            ok = false;
            return 0;
        }
        p += n;
        return v;
    }
    int byte()
    {
        if (p >= end) {
            ok = false;
            return 0;
        }
        return *p++;
    }
    bool bytes(void* dst, size_t n)
    {
        if ((size_t)(end - p) < n) return ok = false;
        memcpy(dst, p, n);
        p += n;
        return true;
    }
    // At least n bytes are left (n not negative).
    bool has(int64_t n) const { return n >= 0 && end - p >= n; }
    // Every byte was read, and none was missing.
    bool done() const { return ok && p == end; }
};
