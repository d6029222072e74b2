// The two evidence files of the structural-variant evidence pass: soft-clip
// records (the data evidence file) and read-pair records (the mate evidence
// file), one VCF-like line each: eight tab-separated columns, contig first,
// 1-based position second, key=value pairs joined by ';' in the eighth, "*"
// in every column without content.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "readdata/interval/interval.h"

class VCFHeader;

// The INFO keys of the two record forms, shared by the writers and readers.
extern const char* const kSvKeyReadCount;  // "rct"
extern const char* const kSvKeyType;       // "type"
extern const char* const kSvKeyRef;        // "ref"
extern const char* const kSvKeyAlt;        // "alt"
extern const char* const kSvKeyEnd;        // "end"
extern const char* const kSvKeyMapqSum;    // "tmapq"
extern const char* const kSvKeyDepth;      // "rd"
extern const char* const kSvKeyReadContig; // "aprrname"
extern const char* const kSvKeyReadPos;    // "aprpos"
extern const char* const kSvKeyReadEnd;    // "aprend"
extern const char* const kSvKeyReadMapq;   // "aprmapq"

// One breakpoint of clipped tumor reads.
struct SoftClipEvidence {
    uint32_t pos = 0;       // 0-based breakpoint
    uint32_t readCount = 0; // rct
    char type = 'L';        // 'L': clipped bases left of pos; 'R': right
    std::string anchor;     // ref
    std::string clip;       // alt
    uint32_t mapqSum = 0;   // tmapq
    uint32_t depth = 0;     // rd
};

// One read of an abnormal pair, filed at its mate's position.
struct ReadPairEvidence {
    const char* mateContig = nullptr; // null: "*"
    int32_t matePos = -1;             // 0-based
    const char* name = "";
    uint16_t flag = 0;
    int32_t pairClass = 0;            // AR: 0 abnormal distance, 1 same strand, 2 mate unmapped
    int32_t tumor = 0;                // TN
    int32_t forward = 0;              // OR
    const char* readContig = nullptr; // null: "*"
    uint32_t readPos = 0;             // 0-based
    int32_t mapq = 0;
    int32_t readEnd = 0; // 0-based exclusive
};

// The lines, each ending with a newline.
std::string formatSoftClipEvidence(const char* contig, const SoftClipEvidence& e);
std::string formatReadPairEvidence(const ReadPairEvidence& e);

// The header of a sorted evidence file: the contigs and every key the
// records carry, so that VCF tools read the file.  mate: the read-pair form.
VCFHeader* makeEvidenceHeader(const std::vector<Contig>& contigs, bool mate);

// Parses one soft-clip line back (false when it is not one).
bool parseSoftClipEvidence(const std::string& line, std::string& contig, SoftClipEvidence& e);
