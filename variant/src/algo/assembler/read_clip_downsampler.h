// Capping the read clips of a deep region before the multi-k-mer assembler
// threads them: clips are binned by their read's start and every bin keeps
// at most a common cap, chosen so that about targetDepth reads cover each
// position; a bin over the cap keeps a reproducible random sample.
#pragma once

#include <vector>

struct ReadClip;

// Replaces out by the kept clips, in bin order (input order within a bin
// that keeps all its clips).  Equal input gives equal output: the random
// generator (minimal standard, 48271 mod 2^31 - 1) restarts at 1 on every
// call.
void downsampleReadClips(const std::vector<ReadClip>& in, std::vector<ReadClip>& out, int regionLength,
                         int targetDepth);
