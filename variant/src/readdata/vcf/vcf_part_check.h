// Checks the partial VCF-like files of a sharded run before they are merged:
// a part that was cut short, cannot be read, holds a damaged record or is
// out of order (within itself or after the part before it) is refused by
// name, so that no merged output that looks complete is written from it.
//
// A part records the shards of its run in its header: the driver's command
// line (the "##RavelithCommandLine." lines) holds its --shard options.  With
// them checkCoverage() refuses a part given twice and parts whose shards
// overlap or come out of shard order, naming both, and parts that leave a stretch uncovered between
// the first and the last stretch they cover (a part left out), naming the
// uncovered ranges; whole contigs before or after all parts only draw a
// warning (a run over part of the genome).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class VCFPartChecker {
public:
    explicit VCFPartChecker(std::string algo) : algo_(std::move(algo)) {}

    // Reads the part at path whole; throws RuntimeError naming the file (and
    // the line) on the first fault.  Parts are checked in merge order.
    void check(const std::string& path);
    // After every part was checked: the shards of the parts, as above.
    // Throws InvalidArgument naming the parts or the uncovered ranges.
    void checkCoverage() const;

    // The shard texts of a driver command line ("--shard X", "--shard=X"
    // before the first "--algo").
    static std::vector<std::string> shardTexts(const std::string& commandLine);

private:
    // Contig -> [start, end) ranges, sorted and merged.
    typedef std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> Ranges;
    struct Part {
        std::string path;
        bool hasShards = false;
        Ranges ranges;
    };
    std::vector<Part> parts_;
    // Contig order and lengths of the first part's header.
    std::vector<std::pair<std::string, uint32_t>> contigTable_;

    std::string algo_;
    std::map<std::string, int> order_; // contig order of the first part's header
    std::string lastPath_;
    std::string lastContig_;
    int lastRank_ = -1;
    int64_t lastPos_ = -1;
};
