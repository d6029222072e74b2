// Checks that keep the inputs' contigs consistent with the reference, and
// small list helpers of the header merge.
#pragma once

#include <string>
#include <vector>

#include "readdata/interval/interval.h"

class ReadHeader;

// Checks names and sizes of `list` against `order` and sorts `list` into
// `order`'s order: 0, or -1 (list unchanged) after printing every problem.
int reorderContigs(std::vector<Contig>& list, const std::vector<Contig>& order);
// Start-up check of all inputs against the reference: puts the merged
// contigs into reference order, fills contigToInput, and reports inputs whose
// contigs are out of reference order.  0, or -1 (the driver exits with 1).
int checkReadContigs(ReadHeader& header, const std::vector<Contig>& reference, int flags = 0);
// Keeps the first occurrence of every text, in order of first appearance.
void removeDuplicateStrings(std::vector<std::string>& v);
