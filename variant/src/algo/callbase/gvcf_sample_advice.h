// The advice printed when gVCF output, which holds one sample, is asked of
// inputs with several.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Names the samples found and the option that chooses one.
inline void printGvcfSampleAdvice(const std::string& algo, const std::vector<std::string>& samples)
{
    std::string names;
    for (const std::string& s : samples) names += (names.empty() ? "" : ", ") + s;
    std::fprintf(stderr, "%s: the inputs hold %zu samples (%s): choose the one to write with --sample NAME\n",
                 algo.c_str(), samples.size(), names.c_str());
}
