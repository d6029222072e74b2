// Mate information lookup: what the score-info file says about the mate of a
// read whose mate is not in the engine's window.
//
// Each Razed engine owns one MateInfoByVCF.  Before a step it loads the score
// lines of the step's region (parsed in chunks of 20000 lines on the pool,
// then entered into one ordered map by the loading thread, first line wins);
// marking and mate fixing then look reads up by (start, name, first-of-pair).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "readdata/vcf/vcf_cache.h"

class Read;
struct thread_coop;

// The five values of a score line, describing the mate of the read that
// looks them up.
struct MateInfo {
    int32_t fivePrime = 0;
    int32_t alignEnd = 0;
    int32_t score = 0;
    int32_t flags = 0;
    int32_t ordinal = 0;
};

struct MateInfoKey {
    uint32_t pos = 0;    // start of the read that looks the entry up
    int32_t nameKey = 0; // name hash * 2 | first-of-pair bit
    const char* name = nullptr;

    bool operator<(const MateInfoKey& o) const;
};

// h = h * 131 + c over the name's bytes taken as signed, wrapping in 32 bits.
int32_t mateNameHash(const char* name);

class MateInfoBase {
public:
    virtual ~MateInfoBase() = default;
    // The mate's facts for read, or null.
    virtual const MateInfo* lookup(const Read* read) const = 0;
};

// Name text in blocks of 1 MiB (a longer name gets a block of its own).
class NameArena {
public:
    static constexpr size_t kBlockSize = 1 << 20;
    const char* copy(const char* text, size_t length);
    void clear()
    {
        blocks.clear();
        used = 0;
    }
    void takeOver(NameArena& other);

private:
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t used = 0;
    size_t capacity = 0;
};

// One chunk of a load.
struct ScoreInfoTaskData {
    std::vector<std::pair<MateInfoKey, MateInfo>> records;
    NameArena nameArena;
    bool error = false;

    // Parses events [begin, end); stops at the first malformed line.
    void parse(const std::vector<VCFCache::Event*>& events, size_t begin, size_t end);
};

class MateInfoByVCF : public MateInfoBase {
public:
    static constexpr size_t kChunkSize = 20000;

    // Replaces the content by the entries of the given score lines; the pool
    // (may be null) parses the chunks.  Throws RuntimeError on a malformed
    // line, after the well-formed part is in the map.
    void load(const std::vector<VCFCache::Event*>& events, thread_coop* pool);
    const MateInfo* lookup(const Read* read) const override;
    // For tests: the entry of (position, name, first-of-pair bit).
    const MateInfo* find(uint32_t pos, const char* name, bool firstOfPair) const;
    size_t size() const { return info.size(); }

    // Lookups made and answered since the counts were last taken: a score
    // file that answers none was not made from the reads being marked.
    mutable uint64_t lookups = 0;
    mutable uint64_t hits = 0;

private:
    std::map<MateInfoKey, MateInfo> info;
    NameArena nameArena;
    bool loadError = false;
};
