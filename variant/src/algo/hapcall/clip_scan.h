// Scans of a read clip's bases against the reference: the summed qualities
// of the mismatches from each position on, and the positions from which the
// clip matches its place strictly better than any small shift.
#pragma once

#include <cstdint>
#include <vector>

// Per block position k < n: -1 unless the read suffix from k matches the
// reference strictly better than at every shift of 1 to 10 bases of either
// sequence (out gets 2n entries; the second half is scratch).
void markUniqueBases(const char* bases, const char* quals, int qoff, int qend, const char* ref, int roff, int rlen,
                     int n, std::vector<int32_t>& out);
// out[k] for k < n: the summed qualities of the mismatches of the
// comparable span from k on.
void suffixMismatchQuals(const char* bases, const char* quals, int qoff, int qend, const char* ref, int roff, int rlen,
                         int n, int32_t* out);
