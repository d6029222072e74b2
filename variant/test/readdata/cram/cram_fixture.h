// Small CRAM files written record by record for tests: every data series
// and tag goes to its own external block, so that any read feature, at any
// position (inside the read or not), can be stored as it is given.  Versions
// 1.0, 2.0, 2.1 and 3.0; one container of one slice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CramFixtureFeature {
    char code;         // B X I i D N P H S Q b q
    int32_t pos;       // 1-based position in the read
    std::string bytes; // I S b q: the bytes; B: base then quality; i: base; Q: quality
    int32_t n = 0;     // X: substitution code; D N P H: length
};

struct CramFixtureRecord {
    std::string name;
    int32_t bamFlags = 0;
    int32_t cramFlags = 0; // 1 qualities stored, 2 detached, 4 mate follows, 8 no sequence
    int32_t refId = 0;
    int32_t pos = 1; // 1-based alignment start
    int32_t len = 0; // read length
    int32_t mapq = 60;
    std::vector<CramFixtureFeature> features;                   // mapped reads, and every read of 1.x
    std::string bases;                                          // unmapped reads of 2.x and 3.x: len bases
    std::string quals;                                          // with cram flag 1: len qualities (raw, not +33)
    int32_t mateFlags = 0, mateRef = -1, matePos = 0, tlen = 0; // detached
    int32_t nextFragment = 0;                                   // mate follows: records to the mate - 1
    // Tags: three characters (name and BAM type) and the value as stored
    // in a BAM record.
    std::vector<std::pair<std::string, std::string>> tags;
};

// Writes the file; "" and a test failure when the file layer refuses.
// The slice is placed at refId/start/span (refId -2: several references,
// records carry their own).
std::string writeCramFixture(const std::string& path, const std::string& version, const std::string& samHeader,
                             int32_t refId, int32_t start, int32_t span, const std::vector<CramFixtureRecord>& records);
