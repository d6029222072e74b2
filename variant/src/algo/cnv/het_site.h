// Heterozygous SNP sites of one sample and their pileup files.
//
// A pileup file is tab-separated text, one site per line, in genome order
// with each contig's sites together:
//
//   CONTIG  POSITION  REF_COUNT  ALT_COUNT      (header, optional)
//   chr1    100       7          5
//
// POSITION is 1-based; REF_COUNT counts the reads showing the reference
// base, ALT_COUNT those showing any other of A, C, G, T.  Lines starting
// with '#' are comments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct HetSite {
    std::string contig;
    uint32_t position = 0; // 0-based
    int32_t refCount = 0;
    int32_t altCount = 0;

    bool operator==(const HetSite& o) const
    {
        return contig == o.contig && position == o.position && refCount == o.refCount && altCount == o.altCount;
    }
};

// The sites of a pileup file, in file order.  Fields are decimal: a
// position must be a whole number from 1 to 4294967295 and a count one from
// 0 to 2147483647 (a carriage return before the line end is allowed);
// further fields are ignored.  Throws InvalidArgument "Failed to open tumor
// pileup file." when the file cannot be opened and RuntimeError "Ill-formed
// tumor pileup file." with the file, line and fault for a line of fewer than
// four fields, a field that is not such a number, or sites out of order (a
// contig in two separate runs, or positions going back within a contig).
std::vector<HetSite> readTumorPileup(const std::string& path);

// Writes the sites to f as a pileup file, with the header line when
// withHeader; false when a write fails (errno tells why).
bool writeHetSites(FILE* f, const std::vector<HetSite>& sites, bool withHeader);

// The header line of a pileup file, with its newline.
extern const char* const kHetSiteHeader;
