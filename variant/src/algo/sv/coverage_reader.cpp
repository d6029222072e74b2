/*
 * Reads the per-base depth files lazily. open caches one Entry per contig and keeps its descriptor
 * open for the reader's lifetime; meanCoverage reads only the window's 4-byte words with pread and
 * averages them. coverageAround asks one reader per sample for the same window, and coverageRatio
 * turns a two-sample result into one number.
 */
#include "algo/sv/coverage_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"

CoverageReader::~CoverageReader()
{
    // Entries without a file hold -1 and are skipped; a moved-from reader has no entries, so
    // nothing is closed twice.
    for (auto& e : entries_)
        if (e.second.fd >= 0) close(e.second.fd);
}

CoverageReader::Entry& CoverageReader::open(const std::string& prefix, const std::string& contig)
{
    auto it = entries_.find(contig);
    if (it != entries_.end()) return it->second;
    Entry e;
    const std::string p = path(prefix, contig);
    struct stat st;
    // A missing file raises no error: the entry keeps fd -1 and 0 records and is cached too, so
    // later calls do not stat it again.
    if (stat(p.c_str(), &st) == 0) {
        e.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        const off_t size = e.fd >= 0 ? lseek(e.fd, 0, SEEK_END) : -1;
        if (size < 0) {
            const int err = errno;
            if (e.fd >= 0) close(e.fd);
            throw RuntimeError(format_error("Failed to process coverage file %s: %s", p.c_str(), std::strerror(err)));
        }
        // Positions beyond 2^32 - 1 cannot be asked for.
        e.records = uint32_t(std::min<uint64_t>(uint64_t(size) / 4, UINT32_MAX));
    }
    return entries_.emplace(contig, e).first->second;
}

float CoverageReader::meanCoverage(const std::string& prefix, uint32_t lo, uint32_t hi, const std::string& contig)
{
    Entry& e = open(prefix, contig);
    if (lo >= hi || lo > e.records || e.fd < 0) return 0.0f;
    // Clamp to the positions that have a record. With lo 10, hi 20 and records 15, positions
    // 10..15 are read (6 words from byte 36), yet the sum is still divided by 10.
    const uint32_t first = std::max<uint32_t>(lo, 1), last = std::min<uint32_t>(hi - 1, e.records);
    if (first > last) return 0.0f;
    const std::string p = path(prefix, contig);
    const size_t n = size_t(last - first) + 1;
    std::vector<uint8_t> buf(n * 4);
    const off_t at = off_t(first - 1) * 4;
    size_t got = 0;
    while (got < buf.size()) {
        const ssize_t k = pread(e.fd, buf.data() + got, buf.size() - got, at + off_t(got));
        // An interrupted read is retried; a zero return means the file ended early, which the size
        // check below reports.
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            const int err = errno;
            throw RuntimeError(format_error("Failed to process coverage file %s: %s", p.c_str(), std::strerror(err)));
        }
        if (k == 0) break;
        got += size_t(k);
    }
    if (got != buf.size())
        throw RuntimeError(format_error("Failed to read coverage file %s, corrupted/truncated file at offset %ld",
                                        p.c_str(), long(at + off_t(got))));
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* b = buf.data() + 4 * i;
        // The bytes are assembled explicitly, so the value does not depend on the host's byte
        // order.
        sum += uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    return float(double(sum) / double(hi - lo));
}

std::vector<float> coverageAround(std::vector<CoverageReader>& readers, const std::vector<std::string>& prefixes,
                                  uint32_t a, uint32_t b, const std::string& contig)
{
    std::vector<float> out(prefixes.size(), -1.0f);
    for (size_t i = 0; i < prefixes.size() && i < readers.size(); ++i)
        out[i] = readers[i].meanCoverage(prefixes[i], std::min(a, b), std::max(a, b), contig);
    return out;
}

float coverageRatio(const std::vector<float>& coverage)
{
    if (coverage.size() != 2) return -1.0f;
    return coverage[1] / coverage[0];
}
