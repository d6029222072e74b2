/*
 * Writes and reads the lines of the structural-variant evidence pass. Both record forms go through
 * one printf-style helper that sizes its output to fit, and the shared key constants name the INFO
 * keys. The header builder declares those same keys as INFO lines, so records and header stay in
 * step. Only the soft-clip form is parsed back, and parsing requires all six of its value keys.
 */
#include "algo/sv/sv_evidence.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/parse.h"
#include "readdata/vcf/vcf_header.h"

// The header's INFO declarations and parseSoftClipEvidence use these same constants, so renaming a
// key changes the writer, the header and the reader together.
const char* const kSvKeyReadCount = "rct";
const char* const kSvKeyType = "type";
const char* const kSvKeyRef = "ref";
const char* const kSvKeyAlt = "alt";
const char* const kSvKeyEnd = "end";
const char* const kSvKeyMapqSum = "tmapq";
const char* const kSvKeyDepth = "rd";
const char* const kSvKeyReadContig = "aprrname";
const char* const kSvKeyReadPos = "aprpos";
const char* const kSvKeyReadEnd = "aprend";
const char* const kSvKeyReadMapq = "aprmapq";

namespace {

// snprintf into a string of the exact size: the sequences have no length
// limit.
template <class... A>
std::string formatLine(const char* fmt, A... args)
{
    // The first call only counts: with a null buffer and size 0, snprintf writes nothing and
    // returns the length the text would have. A negative result (an encoding error) gives an empty
    // string.
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    // The size passed includes the terminator slot that std::string keeps after its last
    // character, so the whole text fits and nothing is cut.
    std::snprintf(s.data(), s.size() + 1, fmt, args...);
    return s;
}

// A whole-field unsigned decimal number below 2^32 (the checked parser; no
// blanks or sign around it).
bool wholeNumber(const std::string& s, uint32_t& out)
{
    // Requiring a digit at both ends rejects a sign or blank before or after the number;
    // everything between is left to parseUInt, and its 0 return counts as success.
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front())) ||
        !std::isdigit(static_cast<unsigned char>(s.back())))
        return false;
    return parseUInt(s.c_str(), out) == 0;
}

} // namespace

std::string formatSoftClipEvidence(const char* contig, const SoftClipEvidence& e)
{
    // POS is the 1-based breakpoint and end the 1-based position after it: pos 99 writes POS 100
    // and end=101. Columns three to seven hold "*".
    return formatLine("%s\t%u\t*\t*\t*\t*\t*\t%s=%u;%s=%u;%s=%c;%s=%s;%s=%s;%s=%u;%s=%u\n", contig, e.pos + 1,
                      kSvKeyEnd, e.pos + 2, kSvKeyReadCount, e.readCount, kSvKeyType, e.type, kSvKeyRef,
                      e.anchor.c_str(), kSvKeyAlt, e.clip.c_str(), kSvKeyMapqSum, e.mapqSum, kSvKeyDepth, e.depth);
}

std::string formatReadPairEvidence(const ReadPairEvidence& e)
{
    // The record is filed under the mate: CHROM and POS are the mate's, so matePos -1 becomes POS
    // 0. The read name goes in the ID column and the flag in QUAL. The read's own place is in the
    // INFO keys, with its start still 0-based.
    return formatLine("%s\t%u\t%s\t*\t*\t%d\t*\t%s=%d;%s=%d;%s=%d;%s=%s;%s=%u;%s=%d;%s=%d\n",
                      e.mateContig != nullptr ? e.mateContig : "*", unsigned(e.matePos + 1), e.name, int(e.flag), "AR",
                      e.pairClass, "TN", e.tumor, "OR", e.forward, kSvKeyReadContig,
                      e.readContig != nullptr ? e.readContig : "*", kSvKeyReadPos, e.readPos, kSvKeyReadMapq, e.mapq,
                      kSvKeyReadEnd, e.readEnd);
}

VCFHeader* makeEvidenceHeader(const std::vector<Contig>& contigs, bool mate)
{
    // The header is allocated here and handed to the caller, which takes it over.
    VCFHeader* h = new VCFHeader();
    for (const Contig& c : contigs) {
        // Contigs with no name, or named NO_COOR, get no contig line.
        if (c.name == nullptr || std::strcmp(c.name, "NO_COOR") == 0) continue;
        char len[16];
        std::snprintf(len, sizeof len, "%u", c.length);
        h->addLine("contig", c.name, "length", len, nullptr);
    }
    h->addLine("FILTER", "*", "Description", "\"No filter applied\"", nullptr);
    if (mate) {
        h->addInfo("AR", "1", "Integer",
                   "\"Pair class: 0 opposite strands at an abnormal distance or on two contigs, 1 same strand, 2 mate "
                   "unmapped\"");
        h->addInfo("TN", "1", "Integer", "\"1 for a read of the tumor sample\"");
        h->addInfo("OR", "1", "Integer", "\"1 for a read on the forward strand\"");
        h->addInfo(kSvKeyReadContig, "1", "String", "\"Contig of the read\"");
        h->addInfo(kSvKeyReadPos, "1", "Integer", "\"0-based start of the read\"");
        h->addInfo(kSvKeyReadMapq, "1", "Integer", "\"Mapping quality of the read\"");
        h->addInfo(kSvKeyReadEnd, "1", "Integer", "\"0-based exclusive end of the read\"");
    } else {
        h->addInfo(kSvKeyEnd, "1", "Integer", "\"Position after the breakpoint base\"");
        h->addInfo(kSvKeyReadCount, "1", "Integer", "\"Tumor reads supporting the clipped sequence\"");
        h->addInfo(kSvKeyType, "1", "Character", "\"L: clipped bases left of the breakpoint, R: right of it\"");
        h->addInfo(kSvKeyRef, "1", "String", "\"Anchored read bases next to the breakpoint\"");
        h->addInfo(kSvKeyAlt, "1", "String", "\"Clipped read bases next to the breakpoint\"");
        h->addInfo(kSvKeyMapqSum, "1", "Integer", "\"Sum of the mapping qualities of the supporting reads\"");
        h->addInfo(kSvKeyDepth, "1", "Integer", "\"Tumor reads covering the breakpoint\"");
    }
    return h;
}

bool parseSoftClipEvidence(const std::string& line, std::string& contig, SoftClipEvidence& e)
{
    std::vector<std::string> cols;
    size_t at = 0;
    // Splits off at most eight columns. Text after an eighth tab is ignored, and a line with fewer
    // columns fails.
    while (cols.size() < 8) {
        const size_t tab = line.find('\t', at);
        cols.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
    }
    // Lines starting with '#' are header lines, not records.
    if (cols.size() != 8 || cols[0].empty() || cols[0][0] == '#') return false;
    uint32_t pos = 0;
    // A 1-based position must be at least 1, so 0 is rejected before the subtraction below could
    // wrap.
    if (!wholeNumber(cols[1], pos) || pos == 0) return false;
    contig = cols[0];
    // contig and e are overwritten from here on, even when the check at the end then returns
    // false.
    e = SoftClipEvidence();
    e.pos = uint32_t(pos - 1);
    std::string info = cols[7];
    while (!info.empty() && (info.back() == '\n' || info.back() == '\r')) info.pop_back();
    int seen = 0;
    size_t p = 0;
    // The <= makes the last item (after the final ';', or the whole text when there is none) be
    // read too. An empty item has no '=' and is skipped.
    while (p <= info.size()) {
        size_t semi = info.find(';', p);
        if (semi == std::string::npos) semi = info.size();
        const std::string item = info.substr(p, semi - p);
        p = semi + 1;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = item.substr(0, eq), v = item.substr(eq + 1);
        auto num = [&](uint32_t& out) { return wholeNumber(v, out); };
        // Each required key sets one bit once its value is valid: rct 1, type 2, ref 4, alt 8,
        // tmapq 16, rd 32. A number that fails to parse sets no bit, and type must be a single L
        // or R. Other keys, including end, are ignored, and a repeated key keeps its bit once one
        // valid copy was seen.
        if (k == kSvKeyReadCount)
            seen |= num(e.readCount) ? 1 : 0;
        else if (k == kSvKeyType && v.size() == 1 && (v[0] == 'L' || v[0] == 'R'))
            e.type = v[0], seen |= 2;
        else if (k == kSvKeyRef)
            e.anchor = v, seen |= 4;
        else if (k == kSvKeyAlt)
            e.clip = v, seen |= 8;
        else if (k == kSvKeyMapqSum)
            seen |= num(e.mapqSum) ? 16 : 0;
        else if (k == kSvKeyDepth)
            seen |= num(e.depth) ? 32 : 0;
    }
    // 63 is all six bits, so a line missing any required key, or carrying one only with a bad
    // value, is rejected.
    return seen == 63;
}
