// Per-base depth files of the structural-variant stages: one file per
// (sample prefix, contig), named "<prefix>_<contig>.bpu", holding one
// little-endian unsigned 32-bit depth per position from position 1 on, with
// no header.  A missing file reads as depth 0 everywhere.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CoverageReader {
public:
    struct Entry {
        uint32_t records = 0; // positions 1 .. records have a depth
        int fd = -1;          // -1: no file
    };

    CoverageReader() = default;
    CoverageReader(const CoverageReader&) = delete;
    CoverageReader& operator=(const CoverageReader&) = delete;
    CoverageReader(CoverageReader&& o) noexcept : entries_(std::move(o.entries_)) { o.entries_.clear(); }
    ~CoverageReader();

    // The contig's entry, opened on the first request and kept open.
    // RuntimeError when the file exists but cannot be opened or measured.
    Entry& open(const std::string& prefix, const std::string& contig);
    // The mean depth over positions lo .. hi - 1: the sum (64-bit) of the
    // depths present divided by the window length hi - lo; positions without
    // a record count 0.  0 when lo >= hi.  RuntimeError on a failed seek or a
    // short read.
    float meanCoverage(const std::string& prefix, uint32_t lo, uint32_t hi, const std::string& contig);

    static std::string path(const std::string& prefix, const std::string& contig)
    {
        return prefix + "_" + contig + ".bpu";
    }

private:
    std::map<std::string, Entry> entries_;
};

// For each prefix i, reader i's mean over [min(a, b), max(a, b)) of the
// contig; an empty prefix list gives an empty vector.
std::vector<float> coverageAround(std::vector<CoverageReader>& readers, const std::vector<std::string>& prefixes,
                                  uint32_t a, uint32_t b, const std::string& contig);

// Tumor over normal (entry 1 / entry 0) of a two-sample vector; -1 otherwise.
float coverageRatio(const std::vector<float>& coverage);
