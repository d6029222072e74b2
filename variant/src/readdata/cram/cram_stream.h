// The byte-stream primitives of the CRAM layer over IOHandle: whole reads and
// writes, single bytes, lines, positioning, and copying between streams.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "readdata/io/io_handle.h"

// IOHandle::open(path, mode); null when it cannot be opened.
IOHandle* cram_stream_open(const char* path, const char* mode);
// A gzip stream over the opened file; level from the mode's first digit,
// 'u' meaning 0, else the default.
IOHandle* cram_stream_open_gzip(const char* path, const char* mode);
// Closes and deletes the stream; the close result.
int cram_stream_close(IOHandle* fp);
// A second reader on the same file, or null.
IOHandle* cram_stream_dup(IOHandle* fp);
// Reads or writes size * count bytes (continuing after short transfers);
// the number of bytes moved.
size_t cram_stream_read(IOHandle* fp, void* buf, size_t size, size_t count);
size_t cram_stream_write(IOHandle* fp, const void* buf, size_t size, size_t count);
// One byte: its value, or -1 at the end of the stream or on failure.
int cram_stream_getc(IOHandle* fp);
off_t cram_stream_tell(IOHandle* fp);
int cram_stream_seek(IOHandle* fp, off_t offset, int whence);
int cram_stream_flush(IOHandle* fp);
// Up to n - 1 bytes ending with the first '\n', NUL-terminated; null when
// nothing could be read.
char* cram_stream_gets(IOHandle* fp, char* buf, size_t n);
// Copies count bytes from src to dst in pieces of at most 16384 bytes; 0, or
// -1 when a read gives nothing or a write is short.
int cram_copy_bytes(IOHandle* src, IOHandle* dst, int64_t count);
