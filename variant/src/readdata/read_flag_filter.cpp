/*
 * Parses flag names and numbers, prints the flag table, and implements the flag-word filters and
 * the drop/pass rule engine. parseReadFlagToken reads one token and parseReadFlagExpression ORs
 * '+'-joined tokens together. ReadFlagFilter::configure uses expressions for its mask and values.
 * AlgoFlagFilterModifier::configure parses tokens itself so it can accept "all", then folds its
 * rules into a mode and a mask. parseReadFlagMask reuses that modifier and fold to derive an
 * algo's exclude mask while keeping the locked bits, and static builders register every filter
 * under a hidden category.
 */
#include "readdata/read_flag_filter.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/env.h"
#include "base/error.h"
#include "base/parse.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"

// One entry per SAM flag bit, 0x1 through 0x800; the order here is both the help table's order and
// the order abbreviations are tried in.
const ReadFlagInfo readFlagTable[12] = {
    {"PAIRED", 0x1, "paired-end (or multiple-segment) sequencing technology"},
    {"PROPER_PAIR", 0x2, "each segment properly aligned according to the aligner"},
    {"UNMAP", 0x4, "segment unmapped"},
    {"MUNMAP", 0x8, "next segment in the template unmapped"},
    {"REVERSE", 0x10, "SEQ is reverse complemented"},
    {"MREVERSE", 0x20, "SEQ of the next segment in the template is reversed"},
    {"READ1", 0x40, "the first segment in the template"},
    {"READ2", 0x80, "the last segment in the template"},
    {"SECONDARY", 0x100, "secondary alignment"},
    {"QCFAIL", 0x200, "not passing quality controls"},
    {"DUP", 0x400, "PCR or optical duplicate"},
    {"SUPPLEMENTARY", 0x800, "supplementary alignment"},
};

namespace {
// "__INTERNAL__" starts with '_', so these filters are left out of the help listing but can still
// be named on the command line.
TemplateReadFilterBuilder<AlgoFlagFilterModifier> algoFlagFilterModifierBuilder("AlgoFlagFilterModifier",
                                                                                "__INTERNAL__");
TemplateReadFilterBuilder<ReadFlagFilter> readFlagFilterBuilder("ReadFlagFilter", "__INTERNAL__");
TemplateReadFilterBuilder<MalformedReadFilter> malformedReadFilterBuilder("MalformedReadFilter", "__INTERNAL__");
TemplateReadFilterBuilder<WellformedReadFilter> wellformedReadFilterBuilder("WellformedReadFilter", "__INTERNAL__");
TemplateReadFilterBuilder<BadCigarReadFilter> badCigarReadFilterBuilder("BadCigarReadFilter", "__INTERNAL__");
TemplateReadFilterBuilder<GoodCigarReadFilter> goodCigarReadFilterBuilder("GoodCigarReadFilter", "__INTERNAL__");

// The OR of all twelve table bits; a rule whose bits equal this value is treated as "all".
constexpr uint32_t kAllFlags = 0xfff;
} // namespace

bool parseReadFlagToken(const std::string& token, uint32_t& bits)
{
    // A number first: decimal, 0x hexadecimal or 0 octal, as the SAM tools
    // read flags.
    if (!token.empty() && token[0] >= '0' && token[0] <= '9') {
        // Cleared so a stale errno from an earlier call cannot make a valid number fail the check
        // below.
        errno = 0;
        char* end = nullptr;
        // Base 0 accepts decimal, "0x" hexadecimal and leading-0 octal: "1024", "0x400" and
        // "02000" all give 0x400.
        const unsigned long long v = std::strtoull(token.c_str(), &end, 0);
        // The whole token must be consumed and the value must stay below 0x80000000, so "12abc"
        // and "0x80000000" are rejected.
        if (errno == 0 && end != nullptr && *end == 0 && v < 0x80000000ull) {
            bits = uint32_t(v);
            return true;
        }
        // A token that starts with a digit is never tried as an abbreviation, even when it fails
        // as a number.
        return false;
    }
    // Case-insensitive match, so "dup", "Dup" and "DUP" all give 0x400.
    for (const ReadFlagInfo& f : readFlagTable)
        if (strcasecmp(token.c_str(), f.abbr) == 0) {
            bits = f.bit;
            return true;
        }
    return false;
}

bool parseReadFlagExpression(const std::string& text, uint32_t& bits)
{
    if (text.empty()) return false;
    uint32_t out = 0;
    size_t from = 0;
    for (;;) {
        // Each '+' ends a token. "DUP+0x100" gives 0x400 | 0x100 = 0x500, while "DUP+" or "+DUP"
        // contains an empty token, which matches neither a number nor an abbreviation and so
        // fails.
        const size_t plus = text.find('+', from);
        const std::string token = text.substr(from, plus == std::string::npos ? std::string::npos : plus - from);
        uint32_t b = 0;
        if (!parseReadFlagToken(token, b)) return false;
        out |= b;
        if (plus == std::string::npos) break;
        from = plus + 1;
    }
    // bits is written only on success; on failure the caller's value is left as it was.
    bits = out;
    return true;
}

void printReadFlagTable()
{
    std::fprintf(stderr, "  %*s\tflag\tdescr\n", 12, "abbr");
    std::fprintf(stderr, "  %s\n", std::string(68, '-').c_str());
    for (const ReadFlagInfo& f : readFlagTable) std::fprintf(stderr, "  %*s\t0x%x\t%s\n", 12, f.abbr, f.bit, f.descr);
    std::fprintf(stderr, "\n");
}

int printReadFlagBits(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    // The extra help words are ignored, so the same table prints whatever follows the topic.
    printReadFlagTable();
    return 0;
}

// ---------------------------------------------------------------------------

Read* ReadFlagFilter::filter(Read* read) { return values.count(read->selectKey() & mask) != 0 ? read : nullptr; }

// A null params leaves the mask and values alone; this is what lets the preset subclasses work
// with no parameters.
bool ReadFlagFilter::configure(const char* params)
{
    if (params == nullptr) return true;
    std::vector<std::string> parts;
    // Exactly one ':' is allowed, giving a mask part and a value-list part.
    splitCString(params, ":", parts);
    bool ok = parts.size() == 2;
    uint32_t newMask = 0;
    if (ok) ok = parseReadFlagExpression(parts[0], newMask);
    if (ok) {
        // The mask is replaced, but values are only added to the set, so values from the
        // constructor or an earlier configure stay in it.
        mask = newMask;
        std::vector<std::string> items;
        // "0x2:0x2" gives mask 2 and values {2}, keeping properly paired reads; "12:0" gives mask
        // 12 and values {0}, keeping reads with neither unmapped bit set.
        splitCString(parts[1], ",", items);
        for (const std::string& item : items) {
            uint32_t v = 0;
            // An empty item is not rejected: v stays 0 and the value 0 is added.
            if (!item.empty() && !parseReadFlagExpression(item, v)) {
                ok = false;
                break;
            }
            // A value with bits outside the mask can never equal (flag word & mask), so it is
            // refused; "0x2:0x3" fails here.
            if ((v & ~mask) != 0) {
                std::fprintf(stderr, "%s: Invalid value %u, having bits not included mask\n", label.c_str(), v);
                return false;
            }
            values.insert(v);
        }
    }
    // Every syntax failure, including a bad mask or a bad item, ends with this single format
    // message.
    if (!ok) {
        std::fprintf(stderr, "%s: Invalid value %s. Should be \"mask:v1[,v2,v3]\"\n", label.c_str(), params);
        return false;
    }
    return true;
}

ReadFilter* ReadFlagFilter::clone(FAHandle* reference)
{
    (void)reference;
    // The copy carries the mask and the value set; the reference is not needed by flag tests.
    return new ReadFlagFilter(*this);
}

void ReadFlagFilter::usage(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "  %s option supports one flag mask against one or multiple values\n", name);
    std::fprintf(stderr, "  that reads will pass through if (mask & flag) is one of the listed values.\n");
    std::fprintf(stderr, "  Multiple %s will be applied one by one in order.\n", name);
    std::fprintf(stderr, "  Exmaples:\n");
    std::fprintf(stderr, "  1. Proper paired reads only\n");
    std::fprintf(stderr, "\t--read_filter %s,0x2:0x2\n", name);
    std::fprintf(stderr, "  2. No unmapped or mate unmapped\n");
    std::fprintf(stderr, "\t--read_filter %s,12:0\n", name);
    std::fprintf(stderr, "\n  BAM flag description:\n");
    printReadFlagTable();
}

// ---------------------------------------------------------------------------

void AlgoFlagFilterModifier::fold(const std::vector<Rule>& list, bool& mode, uint32_t& bits)
{
    // Example: "drop=all,pass=PROPER_PAIR" first sets keep-only mode with an empty mask, then adds
    // 0x2, so only properly paired reads are kept. "pass=all" instead gives drop mode with an
    // empty mask, which drops nothing.
    for (const Rule& r : list) {
        // An "all" rule discards everything folded so far and starts a fresh mode: pass=all means
        // drop nothing, drop=all means keep only matches of an empty mask, which keeps nothing.
        if (r.bits == kAllFlags) {
            mode = r.pass;
            bits = 0;
        } else if (mode) {
            // In drop mode a pass rule takes bits out of the drop mask and a drop rule adds them;
            // in keep-only mode the roles are reversed.
            bits = r.pass ? bits & ~r.bits : bits | r.bits;
        } else {
            bits = r.pass ? bits | r.bits : bits & ~r.bits;
        }
    }
}

bool AlgoFlagFilterModifier::configure(const char* params)
{
    // Resets the state so each configure replaces the earlier rules; with null params the result
    // drops nothing (drop mode, mask 0).
    rules.clear();
    dropMatches = true;
    mask = 0;
    if (params == nullptr) return true;
    std::vector<std::pair<std::string, std::string>> pairs;
    parseKeyValueList(params, ",", "=", pairs);
    bool ok = true;
    for (const auto& [key, value] : pairs) {
        // An unknown key is reported and skipped, so every bad key is printed in one pass.
        if (key != "pass" && key != "drop") {
            std::fprintf(stderr, "%s: Unknown option %s\n", label.c_str(), key.c_str());
            ok = false;
            continue;
        }
        std::vector<std::string> tokens;
        splitCString(value, "+", tokens);
        // An empty value is reported, but parsing goes on; only the return value tells the caller
        // it failed.
        if (tokens.empty()) {
            std::fprintf(stderr, "%s: Empty %s\n", label.c_str(), key.c_str());
            ok = false;
        }
        uint32_t bits = 0;
        for (const std::string& t : tokens) {
            // "all" must stand alone: "drop=all" is accepted, but "all+DUP" is reported.
            if (t == "all") {
                if (tokens.size() == 1) {
                    bits = kAllFlags;
                } else {
                    std::fprintf(stderr, "%s: \"all\" cannot be combined with other flags with \"+\"\n", label.c_str());
                    ok = false;
                }
                continue;
            }
            uint32_t b = 0;
            if (!parseReadFlagToken(t, b)) {
                std::fprintf(stderr, "%s: Unknown bam flag value %s\n", label.c_str(), t.c_str());
                ok = false;
                continue;
            }
            bits |= b;
        }
        // Bits above the twelve SAM flags are masked off, so 0x100400 becomes 0x400, and a numeric
        // 0xfff acts the same as "all".
        rules.push_back({key == "pass", bits & kAllFlags});
    }
    // Folding starts from drop mode with an empty mask, which are the values reset above.
    fold(rules, dropMatches, mask);
    return ok;
}

Read* AlgoFlagFilterModifier::filter(Read* read)
{
    // A read matches when it has any mask bit set. In drop mode with mask 0x400, a duplicate
    // matches, matches equals dropMatches, and the read is dropped.
    const bool matches = (mask & read->selectKey()) != 0;
    return matches != dropMatches ? read : nullptr;
}

ReadFilter* AlgoFlagFilterModifier::clone(FAHandle* reference)
{
    (void)reference;
    return new AlgoFlagFilterModifier(*this);
}

void AlgoFlagFilterModifier::usage(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,drop=xxx,pass=yyy\n\n", name);
    std::fprintf(stderr,
                 "  %s option supports any combinations of drop and pass,\n  separated by ',', while drop/pass "
                 "value could be 'all' or \n  combination of bam flags separated by '+'.\n  bam flag can be "
                 "abbreviation (case-insensitive) or bits as: \n\n",
                 name);
    printReadFlagTable();
}

// ---------------------------------------------------------------------------

int parseReadFlagMask(int current, const char* spec, int locked)
{
    const char* text = spec != nullptr ? spec : "";
    // A temporary modifier is used only to parse and check the option's rules.
    AlgoFlagFilterModifier modifier("read_flag_mask");
    if (!modifier.configure(text)) throw InvalidArgument(named_error("read_flag_mask", "Invalid value \"%s\"", text));
    uint32_t result = 0;
    // Option text without rules gives 0, not the current mask.
    if (!modifier.rules.empty()) {
        // Folding starts in drop mode from the current exclude mask, so drop and pass rules edit
        // that mask directly.
        bool mode = true;
        uint32_t folded = uint32_t(current);
        AlgoFlagFilterModifier::fold(modifier.rules, mode, folded);
        // When the rules end in keep-only mode, the keep mask is turned into an exclude mask by
        // complementing it within the twelve flag bits.
        const uint32_t x = mode ? folded : (~folded & kAllFlags);
        // Locked bits take current's value and the others take x. For example, current 0x400,
        // locked 0x400 and "pass=DUP" fold to x = 0, but the result stays 0x400, so duplicates
        // remain excluded.
        result = (uint32_t(locked) & (uint32_t(current) ^ x)) ^ x;
    }
    // When the setting is present, the final mask is printed through read_flag_string into a
    // 24-byte buffer.
    if (envSetting("PRINT_READ_FLAG_MASK", "PRINT_READ_FLAG_MASK") != nullptr) {
        char bits[24];
        read_flag_string(result, bits);
        std::fprintf(stderr, "%s: %s\n", "read_flag_mask", bits);
    }
    return int(result);
}
