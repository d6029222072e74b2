// Checks the partial VCF-like files of a sharded run before they are merged:
// a part that was cut short, cannot be read, holds a damaged record or is
// out of order (within itself or after the part before it) is refused by
// name, so that no merged output that looks complete is written from it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class VCFPartChecker {
public:
    explicit VCFPartChecker(std::string algo) : algo_(std::move(algo)) {}

    // Reads the part at path whole; throws RuntimeError naming the file (and
    // the line) on the first fault.  Parts are checked in merge order.
    void check(const std::string& path);

private:
    std::string algo_;
    std::map<std::string, int> order_; // contig order of the first part's header
    std::string lastPath_;
    std::string lastContig_;
    int lastRank_ = -1;
    int64_t lastPos_ = -1;
};
