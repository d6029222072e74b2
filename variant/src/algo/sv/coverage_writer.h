// The per-base depth files that CoverageReader reads, made during the pass:
// one file per (sample, contig), "<prefix>_<contig>.bpu", one little-endian
// unsigned 32-bit depth per position from position 1 on.  The prefixes are
// unique names readable by this user only in the temporary directory.  A
// contig's files are created at its full length (sparse: positions never
// written read 0), and each caller writes its own positions at their
// offsets, so the files do not depend on the order in which pieces end.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CoverageWriter {
public:
    // One sample per stem, in order; the files go to dir (the environment's
    // temporary directory when empty).  Unless keep is set the destructor
    // removes every file made.  RuntimeError when a name cannot be made.
    CoverageWriter(const std::string& dir, const std::vector<std::string>& stems, bool keep);
    ~CoverageWriter();
    CoverageWriter(const CoverageWriter&) = delete;
    CoverageWriter& operator=(const CoverageWriter&) = delete;

    // The prefixes, one per stem, for CoverageReader.
    const std::vector<std::string>& prefixes() const { return prefixes_; }
    // Writes the depths of the 0-based positions [start, start +
    // depth.size()) of a contig of `length` bases for one sample; positions
    // at or past the length are refused (RuntimeError), as is a failed write.
    // Thread-safe.
    void write(size_t sample, const std::string& contig, uint32_t length, uint32_t start,
               const std::vector<uint32_t>& depth);
    // The sample's mean depth over every position written; 0 before any.
    double meanDepth(size_t sample) const;

private:
    int fileOf(size_t sample, const std::string& contig, uint32_t length);

    std::vector<std::string> prefixes_;
    std::vector<std::string> made_; // every file made, for the removal
    bool keep_;
    std::mutex mutex_;
    std::map<std::pair<size_t, std::string>, int> files_;
    std::unique_ptr<std::atomic<uint64_t>[]> sums_, positions_;
};
