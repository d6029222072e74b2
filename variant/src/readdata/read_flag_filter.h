// Selection of reads by their flag word: the BAM flag in the low 16 bits and
// the read class byte (malformed 0x20000, bad cigar 0x100000, reference skip
// 0x200000, ...) in bits 16 to 23.
//
// ReadFlagFilter keeps the reads whose (flag word & mask) is one of a list of
// values ("MASK:V1[,V2...]"); four presets select well-formed, malformed,
// good-cigar and bad-cigar reads.  AlgoFlagFilterModifier applies drop and
// pass rules ("drop=DUP+SECONDARY,pass=..."); parseReadFlagMask applies the
// same rules to an algo's exclude mask (its read_flag_mask option).
//
// Flags are named by number (decimal, 0x hexadecimal, 0 octal) or by their
// abbreviation in readFlagTable, in any letter case, joined by '+'.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "readdata/read_filter.h"

struct ReadFlagInfo {
    const char* abbr;
    uint32_t bit;
    const char* descr;
};
extern const ReadFlagInfo readFlagTable[12];

// One flag token: a number below 0x80000000 or an abbreviation; false when
// it is neither.
bool parseReadFlagToken(const std::string& token, uint32_t& bits);
// A '+'-joined expression of one or more tokens: the OR of their bits.
bool parseReadFlagExpression(const std::string& text, uint32_t& bits);

// The abbreviation table block of the usages and the help topic.
void printReadFlagTable();
// The help topic "read_flag_bits" (further words are ignored).
int printReadFlagBits(int argc, char** argv);

class ReadFlagFilter : public ReadFilter {
public:
    explicit ReadFlagFilter(const char* label) : ReadFilter(label) {}

    Read* filter(Read* read) override;
    // "MASK:V1[,V2,...]": replaces the mask, adds the values.
    bool configure(const char* params) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void usage(const char* name);

    uint32_t mask = 0;
    std::set<uint32_t> values;

protected:
    ReadFlagFilter(const char* label, uint32_t presetMask, std::initializer_list<uint32_t> presetValues)
        : ReadFilter(label), mask(presetMask), values(presetValues)
    {}
};

// Reads without the bad-cigar class bit.
class GoodCigarReadFilter : public ReadFlagFilter {
public:
    explicit GoodCigarReadFilter(const char* label) : ReadFlagFilter(label, 0x100000, {0}) {}
};
// Reads with the bad-cigar class bit.
class BadCigarReadFilter : public ReadFlagFilter {
public:
    explicit BadCigarReadFilter(const char* label) : ReadFlagFilter(label, 0x100000, {0x100000}) {}
};
// Reads with neither the malformed nor the reference-skip class bit.
class WellformedReadFilter : public ReadFlagFilter {
public:
    explicit WellformedReadFilter(const char* label) : ReadFlagFilter(label, 0x220000, {0}) {}
};
// Reads with either or both of those bits.
class MalformedReadFilter : public ReadFlagFilter {
public:
    explicit MalformedReadFilter(const char* label) : ReadFlagFilter(label, 0x220000, {0x220000, 0x200000, 0x20000}) {}
};

class AlgoFlagFilterModifier : public ReadFilter {
public:
    struct Rule {
        bool pass;
        uint32_t bits; // 12 flag bits; 0xfff is an "all" rule
    };

    explicit AlgoFlagFilterModifier(const char* label) : ReadFilter(label) {}

    Read* filter(Read* read) override;
    // "drop=EXPR,pass=EXPR,...", in order; EXPR may be "all".
    bool configure(const char* params) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void usage(const char* name);

    // Applies rules in order to a (mode, mask) pair: mode true drops the
    // reads matching the mask, false keeps only those.
    static void fold(const std::vector<Rule>& rules, bool& mode, uint32_t& mask);

    std::vector<Rule> rules;
    bool dropMatches = true;
    uint32_t mask = 0;
};

// The new exclude mask of an algo from its read_flag_mask option: the rules
// applied to current, except on the locked bits, which keep their values;
// 0 for an option text without rules.  Throws InvalidArgument on a bad
// option text.  With PRINT_READ_FLAG_MASK set, the result is printed.
int parseReadFlagMask(int current, const char* text, int locked);
