// The advice printed when gVCF output, which holds one sample, is asked of
// inputs with several.
#pragma once

#include <string>
#include <vector>

#include "base/named_warning.h"

// Names the samples found and the option that chooses one.
inline void printGvcfSampleAdvice(const std::string& algo, const std::vector<std::string>& samples)
{
    std::string names;
    for (const std::string& s : samples) names += (names.empty() ? "" : ", ") + s;
    print_named_warning(algo, "the inputs hold %zu samples (%s): choose the one to write with --sample NAME",
                        samples.size(), names.c_str());
}
