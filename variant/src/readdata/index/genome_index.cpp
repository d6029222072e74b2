// Genome index base: contig list, contig index map and chunk merging.
#include "readdata/index/genome_index.h"

#include <cstdarg>
#include <cstdio>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

GenomeIndex::GenomeIndex(const Param& param)
    : format(param.format), sharded(param.sharded), gvcf(param.gvcf), lazy(param.lazy)
{}

GenomeIndex::~GenomeIndex()
{
    // Entries added by setContigs hold null, which delete ignores.
    for (auto& kv : contigIndexes) delete kv.second;
}

GenomeIndex::ContigIndex* GenomeIndex::getContigIndex(const char* contig)
{
    auto it = contigIndexes.find(contig);
    return it == contigIndexes.end() ? nullptr : it->second;
}

void GenomeIndex::setContigs(const std::vector<Contig>& list)
{
    // Works on a copy so the caller's list is left untouched and the old list is replaced in one
    // swap.
    std::vector<Contig> copy(list);
    for (Contig& c : copy) {
        // emplace keeps an existing entry and its contig index. A name listed twice gets one map
        // key, and both copies point at it.
        auto it = contigIndexes.emplace(c.name, nullptr).first;
        c.name = it->first.c_str(); // map keys never move
    }
    contigs.swap(copy);
}

void GenomeIndex::addContigIndex(ContigIndex* index)
{
    // The name may already be present from setContigs with a null index; in that case the contig
    // keeps its place in the list.
    auto pib = contigIndexes.emplace(index->name, index);
    if (pib.second) {
        contigs.push_back(Contig{pib.first->first.c_str(), 0, 0});
    } else {
        if (pib.first->second) {
            fprintf(stderr, "Assertion failed: !pib.first->second (contig %s indexed twice)\n", index->name.c_str());
            abort();
        }
        pib.first->second = index;
    }
    total += index->count;
}

void mergeChunks(std::vector<std::pair<off_t, off_t>>& chunks, unsigned shift)
{
    std::sort(chunks.begin(), chunks.end());
    if (chunks.size() < 2) return;
    size_t out = 0;
    for (size_t i = 1; i < chunks.size(); ++i) {
        // Example with shift 16: kept (0x10000, 0x20005) and next (0x20100, 0x20200) share block
        // 0x2, so they merge with end 0x20200. A next chunk at 0x30000 is kept apart. With shift
        // 0, a chunk that begins exactly where the kept one ends is merged too.
        if ((chunks[out].second >> shift) < (chunks[i].first >> shift))
            chunks[++out] = chunks[i];
        else
            chunks[out].second = std::max(chunks[out].second, chunks[i].second);
    }
    chunks.resize(out + 1);
}

// ---------------------------------------------------------------- choice of the kind

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "readdata/index/linear_index.h"
#include "readdata/index/tabix.h"

bool GenomeIndex::hasGzExtension(const char* path)
{
    // Only the part after the last slash counts, so a directory named "a.gz" does not make
    // "a.gz/b" match.
    const char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    const char* dot = strrchr(base, '.');
    return dot && strcmp(dot + 1, "gz") == 0;
}

namespace {

bool localFileExists(const std::string& path)
{
    // Remote paths are never probed, so their index kind follows the extension alone.
    if (IOHandle::isRemote(path.c_str())) return false;
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

GenomeIndex* GenomeIndex::open(const char* dataPath, const Param& param)
{
    std::string p(dataPath);
    // ".idx" is tried first, so when both index files are present the linear kind is used.
    if (localFileExists(p + ".idx")) return new LinearIndex(param);
    if (localFileExists(p + ".tbi")) return new Tabix(param);
    if (hasGzExtension(dataPath)) return new Tabix(param);
    return new LinearIndex(param);
}

GenomeIndex* GenomeIndex::create(const char* dataPath, const Param& param)
{
    if (hasGzExtension(dataPath)) return new Tabix(param);
    return new LinearIndex(param);
}

void GenomeIndex::setLoadError(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Messages longer than the buffer are cut to 1023 characters.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    loadError = buf;
}
