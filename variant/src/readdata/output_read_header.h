// The SAM header of one read output.
//
// OutputReadHeader derives the header of a BAM or CRAM output from the merged
// input header: it may override the @HD line, the contigs, the @RG, @CO and
// other lines (an empty override means "as in the merged header"), owns the
// output's @PG lines and turns everything into the raw bam1_header_t the
// writers take.
//
// The @PG chain: the program records of all inputs are validated (an ID on
// every line, unique within an input, PP naming an ID of the same input, no
// PP cycle), equal programs of different inputs are merged into one record
// (same PN, CL, VN and DS, and the same parent program, recursively), IDs
// are made unique across the merged records, and addProgram() hangs one
// record of the writing program from every chain end.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/version.h"
#include "readdata/interval/interval.h"

class ReadHeader;
struct bam1_header_t;

class OutputReadHeader {
public:
    // The version written in the VN field of the program records we add.
    static constexpr const char* kVersion = kProductVersion;

    explicit OutputReadHeader(const ReadHeader* base) : base(base) {}

    // Adds the writing program to the @PG chain: one record per chain end,
    // with PN = name (or id when empty).  Merges the input programs first
    // when no @PG line is there yet.  Throws RuntimeError on invalid input
    // @PG lines.
    void addProgram(const std::string& id, const std::string& commandLine, const std::string& name);
    // Builds programLines, programIds and chainEnds from the inputs' @PG
    // lines.  Throws RuntimeError on invalid input @PG lines.
    void mergePrograms();
    // A new raw header (caller frees it with bam1_header_destroy and free).
    bam1_header_t* toBamHeader() const;
    // The header text toBamHeader() writes.
    std::string headerText() const;

    const ReadHeader* base;
    std::string hdLine;
    std::vector<Contig> contigs;
    std::vector<std::string> readGroupLines;
    std::vector<std::string> programLines;
    std::vector<std::string> commentLines;
    std::vector<std::string> otherLines;
    std::set<std::string> programIds;
    std::set<std::string> chainEnds;
};
