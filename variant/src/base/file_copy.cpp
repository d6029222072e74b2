/*
 * Streams a FILE in 64 KiB blocks to a writer callback and stops at the first refused block.
 * Whole-file reading passes a lambda that counts bytes against a limit, and a refusal by that
 * lambda is reported as EFBIG.
 */
#include "base/file_copy.h"

#include <cerrno>
#include <cstdint>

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

bool readWholeFile(const std::string& path, std::string& bytes) { return readWholeFile(path, bytes, SIZE_MAX); }

bool readWholeFile(const std::string& path, std::string& bytes, size_t maxBytes)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    errno = 0;
    size_t got = 0;
    const CopyFault fault = copyStream(f, [&bytes, &got, maxBytes](const char* data, size_t size) {
        // Compared as a subtraction because got never exceeds maxBytes, so the check cannot
        // overflow even when maxBytes is SIZE_MAX.
        if (size > maxBytes - got) return false;
        got += size;
        bytes.append(data, size);
        return true;
    });
    const int saved = fault == CopyFault::Write ? EFBIG : errno;
    std::fclose(f);
    // fclose may change errno, so the cause saved above is put back for the caller.
    errno = saved;
    return fault == CopyFault::None;
}
