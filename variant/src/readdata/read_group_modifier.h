// Read-group replacement (the driver's replace_rg option): replaces the @RG
// line of one read group of one input by a line given on the command line
// and, when the ID changes, rewrites the RG tag of that input's records that
// carried the old ID.
//
// Option value: OLD_ID=TAG:VALUE<TAB>TAG:VALUE...; the escapes "\t", "\n",
// "\r" and "\\" are replaced first, so a shell-quoted value can write its
// TAB separators as "\t".  An empty OLD_ID adds the line to the input's
// header and gives its ID to the input's records that have no RG tag.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "readdata/read_filter.h"
#include "readdata/read_header.h"

class ReadGroupModifier : public ReadHeaderModifier {
public:
    // Throws InvalidArgument for an unusable value (no '=', no ID tag, a
    // line break in it).
    ReadGroupModifier(const char* option, int inputIndex);

    // 1 when the record (an @RG line of our input with ID oldId) was replaced.
    int modify(const char* recordType, HeaderAttributes& tags, int inputIndex) override;
    // A ReadGroupReadTransform when the ID changes, else null.
    RawReadFilter* makeTransform() override;

    // Replaces "\t", "\n", "\r" and "\\"; any other backslash is kept as it is.
    static std::string unescape(const char* text);

    int32_t inputIndex;
    bool idChanged = false;
    std::string text;
    std::string oldId;
    std::string newId;
    std::map<std::string, std::string> tags;
};

class ReadGroupReadTransform : public RawReadFilter {
public:
    ReadGroupReadTransform(const std::string& oldId, const std::string& newId, int inputIndex);

    // Rewrites RG:Z:oldId to RG:Z:newId on records of our input (with an
    // empty oldId: adds RG:Z:newId where no RG tag is present).  Never drops.
    bam1_t* filter(bam1_t* record, int input) override;
    RawReadFilter* clone() override { return new ReadGroupReadTransform(*this); }

    std::string oldId;
    std::string newId;
    int32_t inputIndex;
};
