// Test support for fuzz targets whose reader takes a path: each input is
// written to one private scratch file, made on first use.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzsupport {

// The scratch file, /tmp/<stem>_XXXXXX; the stem of the first call names it
// for the rest of the run.
inline const std::string& scratchPath(const char* stem)
{
    static const std::string path = [stem] {
        std::string name = std::string("/tmp/") + stem + "_XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd < 0) std::abort();
        close(fd);
        return name;
    }();
    return path;
}

// Replaces the scratch file's content with the input; aborts the run when
// that fails, as no input could be tested after it.
inline const std::string& writeScratch(const char* stem, const uint8_t* data, size_t size)
{
    const std::string& path = scratchPath(stem);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !ok) std::abort();
    return path;
}

} // namespace fuzzsupport
