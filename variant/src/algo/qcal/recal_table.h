// Helpers of the text recalibration table, shared with its tests and with
// the table's readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The quality quantization map: for each quality 0..histogram.size()-1 the
// quantized quality, merging adjacent qualities into `levels` intervals with
// the least loss (qualities at or below minCountedQuality cost nothing).
std::vector<int> quantizeQualities(const std::vector<uint64_t>& histogram, int levels, int minCountedQuality,
                                   int maxQuality);

// A context key as k letters of "ACGT", letter j from bits 2j and 2j+1.
std::string contextText(int key, int k);
