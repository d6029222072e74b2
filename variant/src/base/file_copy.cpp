#include "base/file_copy.h"

#include <cerrno>

CopyFault copyStream(FILE* in, const std::function<bool(const char* data, size_t size)>& write)
{
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        if (!write(buf, n)) return CopyFault::Write;
    if (std::ferror(in) != 0) {
        if (errno == 0) errno = EIO;
        return CopyFault::Read;
    }
    return CopyFault::None;
}

bool readWholeFile(const std::string& path, std::string& bytes)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    errno = 0;
    const CopyFault fault = copyStream(f, [&bytes](const char* data, size_t size) {
        bytes.append(data, size);
        return true;
    });
    const int saved = errno;
    std::fclose(f);
    errno = saved;
    return fault == CopyFault::None;
}
