/*
 * Formats score-info records as tab-separated lines and builds and checks the file's header.
 * readGroupDigest condenses the input's read groups into one string, and buildScoreInfoHeader
 * writes it next to one contig line per contig. scoreInfoMismatch later compares a file's header
 * with the input's ReadHeader using the same digest and the contigs' names and lengths, so the
 * writer and the checker must digest equivalent headers.
 */
#include "algo/razed/score_info.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "readdata/read.h"
#include "readdata/read_header.h"
#include "readdata/vcf/vcf_header.h"

int32_t readFivePrime(const Read& read, bool clip)
{
    int front = 0, back = 0;
    if (clip) read.getSoftClips(front, back);
    // Reverse read: end - 1 plus the trailing clip, computed in unsigned arithmetic and cast back;
    // for example end 100 and back 5 give 104.
    if (read.isReverse()) return int32_t(uint32_t(read.end) - 1u + uint32_t(back));
    // Forward read: pos 10 with a 3-base leading clip gives 7; a clip longer than pos yields a
    // negative result after the cast.
    return int32_t(uint32_t(read.pos) - uint32_t(front));
}

// readScore returns Read::qualityScore unchanged, so it only honours the kMinScoreQuality
// threshold while both constants agree; the build stops otherwise.
static_assert(kMinScoreQuality == Read::kScoreQuality, "reads keep the score duplicate marking uses");

int32_t readScore(const Read& read) { return read.qualityScore(); }

void ScoreInfoRecord::format(std::string& out) const
{
    char numbers[160];
    // The five INFO values each end with ';', so the name follows the last one directly; only the
    // n characters snprintf reports are appended.
    const int n = std::snprintf(numbers, sizeof numbers, "\t%u\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%d;", matePos, fivePrime,
                                alignEnd, score, flags, ordinal);
    // assign replaces any earlier content, so one string can be reused for every record; a null
    // contig or name becomes empty text.
    out.assign(mateContig != nullptr ? mateContig : "");
    out.append(numbers, size_t(n));
    out.append(name != nullptr ? name : "");
    out.push_back('\n');
}

std::string readGroupDigest(const ReadHeader& header)
{
    std::vector<std::string> groups;
    for (const ReadGroup& rg : header.readGroups) {
        std::string g;
        // Every field, including the last, ends with a tab, so ("ab","c") and ("a","bc") give
        // different strings.
        for (const char* v : {rg.id, rg.sample, rg.library}) {
            g += v != nullptr ? v : "";
            g += '\t';
        }
        groups.push_back(std::move(g));
    }
    // Sorting makes the digest independent of the order of the read groups in the header.
    std::sort(groups.begin(), groups.end());
    uint64_t h = 14695981039346656037ull; // FNV-1a
    for (const std::string& g : groups)
        for (const char c : g + "\n") {
            h ^= uint8_t(c);
            h *= 1099511628211ull;
        }
    char text[40];
    // The read-group count, a colon, then the 64-bit hash as sixteen lowercase hex digits; two
    // groups give "2:" followed by the digits.
    std::snprintf(text, sizeof text, "%zu:%016llx", groups.size(), (unsigned long long)h);
    return text;
}

void buildScoreInfoHeader(VCFHeader& header, const std::vector<Contig>& contigs, const std::string& digest)
{
    header.addMeta(kScoreInfoReadGroupsKey, digest.c_str());
    for (const Contig& c : contigs) {
        const std::string length = std::to_string(int32_t(c.length));
        header.addLine("contig", c.name, "length", length.c_str(), "assembly", "unknown", nullptr);
    }
}

std::string scoreInfoMismatch(const VCFHeader& header, const ReadHeader& input, bool* hasDigest)
{
    size_t at = 0;
    const char* digest = header.getMeta(kScoreInfoReadGroupsKey, at);
    *hasDigest = digest != nullptr;
    // Only a file that carries the digest is compared on read groups; one without it goes straight
    // to the contig check.
    if (digest != nullptr && readGroupDigest(input) != digest)
        return std::string("its read groups (") + digest + ") are not those of the input (" + readGroupDigest(input) +
               ")";
    std::vector<std::pair<std::string, uint32_t>> own, theirs;
    for (const Contig& c : input.contigs) own.emplace_back(c.name, uint32_t(c.length));
    for (const auto& group : header.getContigs())
        for (const Contig& c : group.second) theirs.emplace_back(c.name, uint32_t(c.length));
    // Contigs are compared as sorted (name, length) pairs: order does not matter, but a different
    // length or an extra or duplicate contig does.
    std::sort(own.begin(), own.end());
    std::sort(theirs.begin(), theirs.end());
    if (own != theirs) return "its contigs are not those of the input";
    return "";
}
