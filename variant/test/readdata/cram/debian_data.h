// The test data of Debian's htslib-test and samtools-test packages: their
// files by name pattern, and their FASTA files matched to the alignment
// files whose @SQ lines they hold.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace testutil {
class TempDir;
}

extern const std::string kHtsTestDir;      // htslib-test's files
extern const std::string kSamtoolsTestDir; // samtools-test's files

// Files of both packages whose names match the shell pattern, sorted (the
// FASTQ folder left out).
std::vector<std::string> debianFiles(const std::string& pattern);

// The FASTA files of the packages, copied and indexed, with their contigs
// (name and length), so that a file can be matched to the reference its @SQ
// lines describe.
struct DebianRefs {
    struct Ref {
        std::string origin, copy;
        std::set<std::string> contigs; // "name\tlength"
    };
    std::vector<Ref> refs;
    explicit DebianRefs(const testutil::TempDir& tmp);
    // The indexed copy of a reference holding every @SQ of the file (one
    // from the file's own directory first), or "" when none does or the
    // file has no @SQ.
    std::string forFile(const std::string& file) const;
};
