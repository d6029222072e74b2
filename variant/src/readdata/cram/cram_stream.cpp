// Byte-stream primitives of the CRAM layer.
#include "readdata/cram/cram_stream.h"

#include <cctype>
#include <cstdint>

#include "readdata/io/bgzf_handle.h"

IOHandle* cram_stream_open(const char* path, const char* mode) { return IOHandle::open(path, mode); }

IOHandle* cram_stream_open_gzip(const char* path, const char* mode)
{
    IOHandle* fp = IOHandle::open(path, mode);
    if (!fp) return nullptr;
    // Without a digit or 'u' in the mode, the level stays -1. The first of the two that appears
    // decides the level: "w9" gives 9, "wu" gives 0, and "wu9" also gives 0.
    int level = -1;
    for (const char* p = mode; *p; p++) {
        if (isdigit((unsigned char)*p)) {
            level = *p - '0';
            break;
        }
        if (*p == 'u') {
            level = 0;
            break;
        }
    }
    return new GzipHandle(fp, level);
}

int cram_stream_close(IOHandle* fp)
{
    // A null stream is not deleted and gives -1.
    if (!fp) return -1;
    int r = fp->close();
    delete fp;
    return r;
}

IOHandle* cram_stream_dup(IOHandle* fp) { return fp ? fp->dup() : nullptr; }

size_t cram_stream_read(IOHandle* fp, void* buf, size_t size, size_t count)
{
    // Keeps calling read after short reads until want bytes arrive or read returns 0 or less.
    // Unlike fread, the result is a count of bytes, not of items.
    size_t want = size * count, got = 0;
    char* p = static_cast<char*>(buf);
    while (got < want) {
        ssize_t r = fp->read(p + got, want - got);
        if (r <= 0) break;
        got += (size_t)r;
    }
    return got;
}

size_t cram_stream_write(IOHandle* fp, const void* buf, size_t size, size_t count)
{
    size_t want = size * count, put = 0;
    const char* p = static_cast<const char*>(buf);
    while (put < want) {
        ssize_t r = fp->write(p + put, want - put);
        if (r <= 0) break;
        put += (size_t)r;
    }
    return put;
}

int cram_stream_getc(IOHandle* fp)
{
    unsigned char c;
    // The byte comes back as an unsigned value, so 0..255 can never be confused with -1.
    return fp->read(&c, 1) == 1 ? c : -1;
}

off_t cram_stream_tell(IOHandle* fp) { return fp->seek(0, SEEK_CUR); }

int cram_stream_seek(IOHandle* fp, off_t offset, int whence) { return fp->seek(offset, whence) < 0 ? -1 : 0; }

int cram_stream_flush(IOHandle* fp) { return fp->flush(); }

char* cram_stream_gets(IOHandle* fp, char* buf, size_t n)
{
    if (n == 0) return nullptr;
    // At most n - 1 bytes are read, which leaves room for the terminator. With n == 1 nothing is
    // read, and the result is null.
    ssize_t r = n > 1 ? fp->read_until(buf, n - 1, '\n') : 0;
    if (r <= 0) return nullptr;
    buf[r] = 0;
    return buf;
}

int cram_copy_bytes(IOHandle* src, IOHandle* dst, int64_t count)
{
    char buf[16384];
    while (count > 0) {
        // The last piece is only what remains: 20000 bytes copy as 16384 and then 3616. A read
        // that stops early ends the copy with -1, even if some bytes were already written.
        size_t n = count < (int64_t)sizeof buf ? (size_t)count : sizeof buf;
        ssize_t r = src->read(buf, n);
        if (r <= 0) return -1;
        if (cram_stream_write(dst, buf, 1, (size_t)r) != (size_t)r) return -1;
        count -= r;
    }
    return 0;
}
