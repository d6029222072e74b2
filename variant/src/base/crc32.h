// CRC-32 of the zlib and gzip formats (reflected polynomial 0xEDB88320), with
// a carry-less-multiplication folding path chosen once per process on
// processors that have it.
#pragma once

#include <cstddef>
#include <cstdint>

// Updates the running CRC `crc` (0 to start) with `len` bytes at `data`; the
// result equals zlib's crc32(crc, data, len).
uint32_t crc32Fast(uint32_t crc, const void* data, size_t len);

namespace crc32detail {

using CRCFunction = uint32_t (*)(uint32_t, const void*, size_t);
// Answers whether the folding path may run on this processor.
using ProcessorProbe = bool (*)();

// The built-in probe: processor information leaf 1 reports SSSE3, PCLMULQDQ
// and SSE4.1 (and the highest basic leaf is not 0).
bool processorHasFolding();

// Replaces the probe (null restores the built-in one) and forgets the choice
// made so far, so that the next call with data chooses again.  Meant for
// tests that force one path; not to be called while other threads checksum.
void setProcessorProbe(ProcessorProbe probe);

// The path the dispatcher chose (null before the first call with data).
CRCFunction chosenFunction();

// The two paths.  crc32Folding may only run where processorHasFolding().
uint32_t crc32Library(uint32_t crc, const void* data, size_t len);
uint32_t crc32Folding(uint32_t crc, const void* data, size_t len);

} // namespace crc32detail
