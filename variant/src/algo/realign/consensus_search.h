// Scoring of reads against consensus sequences and the choice of the best
// consensus of a realignment target (serial, or in chunks on the pool).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "algo/realign/consensus.h"

class AlignedRead;
class Read;
struct thread_coop;

// Quality-weighted mismatches of the read's unclipped bases (cs and ce soft
// clips) placed at its position + shift in T (first base at L); each base
// past either end of T costs 99.  May stop once the sum exceeds cap.
int mismatchQualSum(const Read& read, const std::string& T, int L, int cs, int ce, int shift, int cap);
// Quality-weighted mismatches over the read's own aligned blocks.
int alignedMismatchQualSum(const Read& read, const std::string& T, int L);
// Index of the consensus with the lowest mismatch sum (the first on ties),
// or -1; the improved reads (indexes into reads) with their offsets in its
// bases.
int findBestConsensus(const std::string& T, int L, const std::vector<AlignedRead*>& reads,
                      std::vector<Consensus>& consenses, std::vector<int>& improved, std::vector<int>& offsets);
// The same, with about chunkSize read-consensus pairs per pool task.
int findBestConsensusCoop(const std::string& T, int L, const std::vector<AlignedRead*>& reads,
                          std::vector<Consensus>& consenses, std::vector<int>& improved, std::vector<int>& offsets,
                          thread_coop* pool, int chunkSize);
// Whether the reads' new alignments leave fewer mismatch columns than the
// old ones; the counts go to dbg when given.
bool checkMismatchReduction(const std::vector<AlignedRead*>& reads, const std::string& T, int L, FILE* dbg);
