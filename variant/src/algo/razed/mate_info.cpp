/*
 * Turns the score-info file's events into mate facts keyed by position and read name, and answers
 * lookups for reads whose mate lies outside the window. load cuts the events into chunks and
 * parses each into its own record list and name arena, on the pool when one is given. It then
 * merges the chunks in order into the info map and moves each chunk's arena blocks over, so the
 * names the keys point to outlive the chunk data. lookup builds the same key as parse and counts
 * lookups and hits.
 */
#include "algo/razed/mate_info.h"

#include <algorithm>
#include <cstring>
#include <future>

#include "algo/razed/score_info.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"

namespace {

// Doubling drops the hash's top bit and frees the lowest bit for the pair bit, so the two reads of
// one pair get different keys: hash 5 gives 11 for first of pair and 10 otherwise.
int32_t makeNameKey(const char* name, bool firstOfPair)
{
    return int32_t(uint32_t(mateNameHash(name)) * 2u) | (firstOfPair ? 1 : 0);
}

} // namespace

// A base-131 polynomial over the characters read as signed bytes, wrapping modulo 2^32; for "AB":
// (65*131)+66 = 8581.
int32_t mateNameHash(const char* name)
{
    uint32_t h = 0;
    for (const char* p = name; *p != '\0'; ++p) h = h * 131u + uint32_t(int32_t(static_cast<signed char>(*p)));
    return int32_t(h);
}

// The full name compare is reached only on equal position and key, so names whose hashes collide
// still stay apart.
bool MateInfoKey::operator<(const MateInfoKey& o) const
{
    if (pos != o.pos) return pos < o.pos;
    if (nameKey != o.nameKey) return nameKey < o.nameKey;
    return std::strcmp(name, o.name) < 0; // strcmp compares as unsigned bytes
}

// A name that does not fit opens a new block of kBlockSize, or of length+1 when longer, and the
// old block's tail stays unused; earlier pointers stay valid because blocks are never resized.
const char* NameArena::copy(const char* text, size_t length)
{
    if (blocks.empty() || used + length + 1 > capacity) {
        capacity = std::max(kBlockSize, length + 1);
        blocks.emplace_back(new char[capacity]);
        used = 0;
    }
    char* at = blocks.back().get() + used;
    std::memcpy(at, text, length);
    at[length] = '\0';
    used += length + 1;
    return at;
}

void NameArena::takeOver(NameArena& other)
{
    for (auto& b : other.blocks) blocks.push_back(std::move(b));
    other.blocks.clear();
    // New names never go into blocks taken over.
    used = capacity = 0;
    other.used = other.capacity = 0;
}

// Each info text holds five ';'-ended decimal fields (5' end, alignment end, score, flags,
// ordinal), each with an optional '-', followed by the name. For example, "12;40;30;65;7;r1"
// stores fivePrime 12 and name "r1". Digits are not checked; a field without ';' ends the chunk
// with error set.
void ScoreInfoTaskData::parse(const std::vector<VCFCache::Event*>& events, size_t begin, size_t end)
{
    error = false;
    for (size_t i = begin; i < end; ++i) {
        const VCFCache::Event* ev = events[i];
        const char* p = ev->info();
        int32_t values[5];
        for (int f = 0; f < 5; ++f) {
            int64_t v = 0;
            bool negative = false;
            if (*p == '-') {
                negative = true;
                ++p;
            }
            while (*p != ';' && *p != '\0') {
                v = v * 10 + (*p - '0');
                ++p;
            }
            if (*p != ';') {
                error = true;
                return;
            }
            ++p;
            values[f] = int32_t(uint32_t(negative ? -v : v));
        }
        const size_t length = std::strlen(p);
        // A BAM record holds at most 254 name characters: a longer name is
        // damage, not a read.
        if (length > kMaxReadNameLength) {
            error = true;
            return;
        }
        MateInfoKey key;
        key.pos = uint32_t(ev->pos);
        key.name = nameArena.copy(p, length);
        // The bit is the inverse of the stored read's READ1 flag, so lookup from its mate, which
        // passes its own READ1 bit, builds the same key.
        key.nameKey = makeNameKey(key.name, (values[3] & BAM_FREAD1) == 0);
        MateInfo mi;
        mi.fivePrime = values[0];
        mi.alignEnd = values[1];
        mi.score = values[2];
        mi.flags = values[3];
        mi.ordinal = values[4];
        records.emplace_back(key, mi);
    }
}

void MateInfoByVCF::load(const std::vector<VCFCache::Event*>& events, thread_coop* pool)
{
    static Timer* loadTimer = Timer::get("MateInfoByVcf::load");
    static Timer* parseTimer = Timer::get("MateInfoByVcf::parse_events");
    static Timer* buildTimer = Timer::get("MateInfoByVcf::buildInfoMap");
    Timer::Stage loadStage(loadTimer);

    info.clear();
    nameArena.clear();
    loadError = false;

    const size_t n = events.size();
    // Rounds up and keeps at least one chunk: n=0 gives 1, n=kChunkSize gives 1, and one more
    // event gives 2.
    const size_t chunks = n == 0 ? 1 : (n - 1) / kChunkSize + 1;
    std::vector<ScoreInfoTaskData> data(chunks);
    {
        Timer::Stage parseStage(parseTimer);
        if (pool == nullptr || chunks == 1) {
            for (size_t c = 0; c < chunks; ++c)
                data[c].parse(events, c * kChunkSize, std::min(n, (c + 1) * kChunkSize));
        } else {
            std::vector<std::future<void>> futures;
            futures.reserve(chunks);
            for (size_t c = 0; c < chunks; ++c) {
                ScoreInfoTaskData* d = &data[c];
                const size_t b = c * kChunkSize, e = std::min(n, (c + 1) * kChunkSize);
                futures.push_back(pool->async([d, &events, b, e] { d->parse(events, b, e); }));
            }
            for (auto& f : futures) {
                pool->run(0);
                f.wait();
            }
            for (auto& f : futures) f.get(); // the lowest chunk's exception wins
        }
    }
    {
        Timer::Stage buildStage(buildTimer);
        // Every chunk is merged before any error throws; takeOver keeps the key names alive once
        // data is destroyed.
        for (ScoreInfoTaskData& d : data) {
            if (d.error) loadError = true;
            for (const auto& rec : d.records) info.emplace(rec.first, rec.second);
            nameArena.takeOver(d.nameArena);
        }
    }
    if (loadError) throw RuntimeError(format_error("Razed: score info file is in incorrect format or corrupted"));
}

const MateInfo* MateInfoByVCF::find(uint32_t pos, const char* name, bool firstOfPair) const
{
    MateInfoKey key;
    key.pos = pos;
    key.name = name;
    key.nameKey = makeNameKey(name, firstOfPair);
    auto it = info.find(key);
    return it == info.end() ? nullptr : &it->second;
}

// Both counters change inside a const method.
const MateInfo* MateInfoByVCF::lookup(const Read* read) const
{
    const MateInfo* mi = find(uint32_t(read->pos), read->name, (read->flag & BAM_FREAD1) != 0);
    ++lookups;
    if (mi != nullptr) ++hits;
    return mi;
}
