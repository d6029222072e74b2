// libFuzzer target for the BGZF and gzip readers: arbitrary bytes must give
// data or a clean error, never a crash, a hang or an out-of-bounds access.
//
// Build: cmake -DRAVELITH_FUZZ=ON -DRAVELITH_TESTS=OFF -DCMAKE_C_COMPILER=clang
//        -DCMAKE_CXX_COMPILER=clang++ ...; run: fuzz_bgzf_fuzz -max_total_time=300
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/io/bgzf_handle.h"

namespace {

// Reads a whole stream; false on a read error.
bool readAll(IOHandle& h, std::string& out)
{
    char buf[8192];
    for (;;) {
        ssize_t n = h.read(buf, sizeof(buf));
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, (size_t)n);
    }
}

// Round trip: the input, written through our BGZF writer in pieces cut at
// input-chosen places, reads back identical; with one byte of the
// compressed file flipped it reads back identical or fails, never differs.
void roundTrip(const uint8_t* data, size_t size)
{
    std::string gz;
    {
        BGZFHandle w(new StringWriteHandle(&gz), data[0] % 10);
        size_t off = 0, step = 1;
        while (off < size) {
            size_t k = std::min(size - off, step);
            if (w.write(data + off, k) != (ssize_t)k) __builtin_trap();
            off += k;
            step = 1 + data[off % size] * 37;
            if (data[off % size] & 1) w.flush();
        }
        if (w.close() != 0) __builtin_trap();
    }
    std::string back;
    {
        BGZFHandle r(new MemoryReadHandle((const uint8_t*)gz.data(), gz.size()));
        if (!readAll(r, back) || back != std::string((const char*)data, size)) __builtin_trap();
    }
    size_t at = ((size_t)data[size / 2] * 7919 + size) % gz.size();
    gz[at] ^= (char)(1 << (data[size - 1] % 8));
    back.clear();
    BGZFHandle r(new MemoryReadHandle((const uint8_t*)gz.data(), gz.size()));
    if (readAll(r, back) && back != std::string((const char*)data, size)) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> buf(70000);
    std::vector<int64_t> marks;
    {
        // Sequential reading, remembering positions.
        BGZFHandle h(new MemoryReadHandle(data, size));
        for (int i = 0; i < 10000; ++i) {
            int64_t v = h.seek(0, SEEK_CUR);
            ssize_t n =
                (i & 1) ? h.read(buf.data(), 1 + (size_t)(i * 7919) % buf.size()) : h.read_until(buf.data(), 300, '\n');
            if (n <= 0) {
                if (n < 0 && h.strerror() == nullptr) __builtin_trap();
                break;
            }
            if (n > (ssize_t)buf.size()) __builtin_trap();
            marks.push_back(v);
        }
        h.close();
    }
    {
        // Seeks: to remembered positions and to offsets taken from the input.
        BGZFHandle h(new MemoryReadHandle(data, size));
        h.setCache(true);
        for (size_t i = 0; i + 8 <= size && i < 64 * 8; i += 8) {
            int64_t v;
            memcpy(&v, data + i, 8);
            if (!marks.empty() && (data[i] & 1)) v = marks[(size_t)(v & 0x7fffffff) % marks.size()];
            if (h.seek(v & 0x0000ffffffffffffLL, SEEK_SET) < 0) continue;
            if (h.read(buf.data(), 1 + (size_t)(data[i + 1]) * 300) < 0) {
                // Errors are sticky: start over on a fresh handle.
                break;
            }
        }
        IOHandle* d = h.dup();
        if (d) {
            d->read(buf.data(), 1000);
            delete d;
        }
    }
    if (size > 0) roundTrip(data, size);
    {
        GzipHandle g(new MemoryReadHandle(data, size));
        for (int i = 0; i < 1000; ++i)
            if (g.read(buf.data(), buf.size()) <= 0) break;
    }
    return 0;
}
