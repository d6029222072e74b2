// Helpers shared by the read walks of the feature-graph assembler.
#pragma once

#include <cstdint>
#include <vector>

struct ReadClip;

// The base qualities of one read clip by query position: the mate-capped
// ones inside the clip's query range when the clip has a mate, the read's
// own elsewhere.  The buffer is reused from clip to clip.
struct ClipQuals {
    void load(const ReadClip& clip);
    uint8_t at(int32_t q) const
    {
        if (capped != nullptr && q >= soff && q < eoff) return uint8_t(capped[q - soff]);
        return uint8_t(readQuals[q]);
    }

    std::vector<char> buf;
    const char* capped = nullptr;  // element 0 is query position soff
    const char* readQuals = nullptr;
    int32_t soff = 0;
    int32_t eoff = 0;
};
