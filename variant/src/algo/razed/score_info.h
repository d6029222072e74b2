// The score-info file: one VCF-shaped line per paired read whose mate lies
// far away or on another contig, filed under the mate's contig and position:
//
//   CHROM POS * * * * * fivePrime;alignEnd;score;flags;ordinal;name
//
// CHROM and POS (1-based) are the mate's, the INFO values the read's own.
// LocusCollector writes it; Razed reads it back through MateInfoByVCF so that
// it can judge a pair when it meets the second read without the first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/interval/interval.h"

class Read;
class ReadHeader;
class VCFHeader;

// Longest read name a BAM record can hold (without its terminating NUL).
constexpr size_t kMaxReadNameLength = 254;

// Base qualities at or above this add to a read's score.
constexpr uint8_t kMinScoreQuality = 15;

// The unclipped 5' position of a read, 0-based, in signed arithmetic: a
// forward read's start minus its leading soft clip, a reverse read's end - 1
// plus its trailing soft clip (hard clips do not count).  clip false ignores
// the soft clips.
int32_t readFivePrime(const Read& read, bool clip = true);

// Sum of the read's base qualities that are at least 15 (0 without bases;
// Read::qualityScore, which a KeyRead keeps without its qualities).
int32_t readScore(const Read& read);

// One line of the file.
struct ScoreInfoRecord {
    const char* mateContig = nullptr; // CHROM
    uint32_t matePos = 0;             // POS (1-based)
    int32_t fivePrime = 0;
    int32_t alignEnd = 0;
    int32_t score = 0;
    int32_t flags = 0;
    int32_t ordinal = 0;
    const char* name = nullptr;

    // Replaces out by the line, newline included; any length.
    void format(std::string& out) const;
};

// The header line that names the read groups the file was made from: a
// digest of their IDs, samples and libraries, in any order (a file written
// before the line existed lacks it).
constexpr const char* kScoreInfoReadGroupsKey = "readGroupDigest";
std::string readGroupDigest(const ReadHeader& header);

// The file's header: fileformat, the read-group digest, one contig line per
// contig (length and "assembly=unknown"), no samples.
void buildScoreInfoHeader(VCFHeader& header, const std::vector<Contig>& contigs, const std::string& digest);

// "" when the header of a score file fits the input (its contigs and, when
// it has the line, its read-group digest); else why not.  *hasDigest tells
// whether the file names its read groups.
std::string scoreInfoMismatch(const VCFHeader& header, const ReadHeader& input, bool* hasDigest);
