// Consensus sequences of a realignment target and the cigar operations of the
// consensus search: a consensus from a known indel or from a read carrying
// one indel, moving a cigar's single indel to its leftmost equivalent place,
// and turning a read's placement on a consensus into a reference alignment.
//
// All work on one target's reference text T, whose first base lies at the
// reference position L, and on packed cigar words (length << 4 | operation).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class AlignedRead;

struct Consensus {
    int32_t start = 0;       // index in T where the cigar begins
    int32_t mismatchSum = 0; // score over the reads, lower is better
    std::vector<uint32_t> cigar;
    std::string bases; // equals T up to start
};

// The consensus of a known insertion or deletion at reference position p
// with REF length refLen and ALT text alt (one allele one base long, the
// other longer, both with the same first base).  Throws RuntimeError for
// equal lengths.
void createConsensus(const std::string& T, int L, int p, int refLen, const std::string& alt, Consensus& out);

// The consensus of a read whose new (unclipped) cigar holds exactly one
// insertion or deletion; false when it holds none or several, when it
// starts before T or runs past it, or when an inserted base is not A, C, G
// or T.
bool createConsensusFromRead(const std::string& T, int L, const AlignedRead& read, Consensus& out);

// Moves the one insertion or deletion of cigar, when it directly follows a
// single aligned block, as far left as the bases allow inside that block.
// T: reference text of length tLen, Q: the bases, x and y: where the cigar
// starts in each.  Any other cigar is copied unchanged.  cigar and out may
// be the same object.
void leftAlignIndel(const std::vector<uint32_t>& cigar, const char* T, int tLen, const char* Q, int qLen, int x, int y,
                    std::vector<uint32_t>& out);

// Sets the read's new start and cigar from its placement at offset o in the
// consensus bases.  False when the consensus cigar does not begin with an
// aligned block and an indel (or with an insertion).  A read the consensus
// leaves unchanged gets no new alignment.
bool updateReadFromConsensus(const Consensus& K, int L, AlignedRead& read, int o);
