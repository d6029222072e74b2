// Little-endian binary fields of the index files, read from and written to
// byte streams.  Reads answer false on a short read.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "readdata/io/io_handle.h"

namespace bin_io {

static_assert(std::endian::native == std::endian::little, "index files are read and written in host order");

// Reads exactly n bytes (false on a short read or an error).
inline bool readExact(IOHandle* in, void* buf, size_t n)
{
    char* p = static_cast<char*>(buf);
    while (n) {
        ssize_t got = in->read(p, n);
        if (got <= 0) return false;
        p += got;
        n -= (size_t)got;
    }
    return true;
}

inline bool readInt(IOHandle* in, int32_t& v) { return readExact(in, &v, 4); }
inline bool readUInt(IOHandle* in, uint32_t& v) { return readExact(in, &v, 4); }
inline bool readLong(IOHandle* in, int64_t& v) { return readExact(in, &v, 8); }
// Reads n values into v (resized), growing it batch by batch so that a
// damaged count cannot demand a huge allocation before the data runs out.
template <class T>
inline bool readVector(IOHandle* in, std::vector<T>& v, size_t n)
{
    const size_t kBatch = 65536;
    v.clear();
    while (v.size() < n) {
        size_t take = std::min(kBatch, n - v.size());
        size_t at = v.size();
        v.resize(at + take);
        if (!readExact(in, v.data() + at, take * sizeof(T))) return false;
    }
    return true;
}

// A NUL-terminated string.
inline bool readString(IOHandle* in, std::string& s)
{
    s.clear();
    for (;;) {
        char c;
        if (in->read(&c, 1) != 1) return false;
        if (c == 0) return true;
        s.push_back(c);
    }
}

// Collects fields, then writes them in one call.
class Writer {
public:
    void putInt(int32_t v) { buf_.append(reinterpret_cast<const char*>(&v), 4); }
    void putUInt(uint32_t v) { buf_.append(reinterpret_cast<const char*>(&v), 4); }
    void putLong(int64_t v) { buf_.append(reinterpret_cast<const char*>(&v), 8); }
    void putString(const std::string& s) { buf_.append(s.c_str(), s.size() + 1); }
    void putBytes(const void* p, size_t n) { buf_.append(static_cast<const char*>(p), n); }
    size_t size() const { return buf_.size(); }
    // Writes and empties the buffer; false on a short write.
    bool flushTo(IOHandle* out)
    {
        bool ok = buf_.empty() || out->write(buf_.data(), buf_.size()) == (ssize_t)buf_.size();
        buf_.clear();
        return ok;
    }

private:
    std::string buf_;
};

} // namespace bin_io
