#include "algo/razed/score_info.h"

#include <cstdio>
#include <string>

#include "readdata/read.h"
#include "readdata/vcf_header.h"

int32_t readFivePrime(const Read& read, bool clip)
{
    int front = 0, back = 0;
    if (clip) read.getSoftClips(front, back);
    if (read.isReverse()) return int32_t(uint32_t(read.end) - 1u + uint32_t(back));
    return int32_t(uint32_t(read.pos) - uint32_t(front));
}

static_assert(kMinScoreQuality == Read::kScoreQuality, "reads keep the score duplicate marking uses");

int32_t readScore(const Read& read) { return read.qualityScore(); }

void ScoreInfoRecord::format(std::string& out) const
{
    char numbers[160];
    const int n = std::snprintf(numbers, sizeof numbers, "\t%u\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%d;", matePos, fivePrime,
                                alignEnd, score, flags, ordinal);
    out.assign(mateContig != nullptr ? mateContig : "");
    out.append(numbers, size_t(n));
    out.append(name != nullptr ? name : "");
    out.push_back('\n');
}

void buildScoreInfoHeader(VCFHeader& header, const std::vector<Contig>& contigs)
{
    for (const Contig& c : contigs) {
        const std::string length = std::to_string(int32_t(c.length));
        header.addLine("contig", c.name, "length", length.c_str(), "assembly", "unknown", nullptr);
    }
}
