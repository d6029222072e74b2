// What the two somatic haplotype callers share in their set-up: the choice
// of the tumor and normal samples among the read groups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AlgoContext;
class ReadHeader;
struct ReadGroup;

// The read-group sample indexes of the tumor and the normal sample (left as
// they are for read groups already chosen).  In panel mode the one sample
// of the reads is the tumor, whatever its name.  Option errors for a sample
// named twice, a named sample that no read group has, and a read group of
// another sample.
void selectSomaticSamples(const std::string& name, const ReadHeader* header, bool panelMode, std::string& tumorSample,
                          const std::string& normalSample, int32_t& tumorIndex, int32_t& normalIndex);
