// Copying the bytes of an open file, block by block, to a writer of any kind
// (a stdio stream, an IOHandle, a string).  The one loop behind appending a
// piece file to its output and reading a small file whole.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

enum class CopyFault {
    None,
    Read,  // reading `in` failed (errno set)
    Write, // the writer refused a block
};

// Hands every block of `in`, from its current position to its end, to
// `write`, which returns false when it could not take the block.
CopyFault copyStream(FILE* in, const std::function<bool(const char* data, size_t size)>& write);

// Appends the whole file at `path` to `bytes`; false with errno set when it
// cannot be opened or read.
bool readWholeFile(const std::string& path, std::string& bytes);
// The same, refusing a file longer than maxBytes (false with errno EFBIG,
// after reading at most one block past the limit): endless inputs such as
// /dev/zero end here instead of in memory exhaustion.
bool readWholeFile(const std::string& path, std::string& bytes, size_t maxBytes);
