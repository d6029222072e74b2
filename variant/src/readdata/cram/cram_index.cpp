// The index of a CRAM input: choice and loading of the .crai or the .bai,
// region queries, building, and the .crai to .bai conversion.
#include "readdata/cram/cram_index.h"

#include <strings.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/input_error.h"
#include "readdata/bam/bam_index_builder.h"
#include "readdata/cram/crai_index.h"
#include "readdata/cram/cram_impl.h"
#include "readdata/io/io_handle.h"

namespace {

int envInt(const char* name, const char* oldName, int dflt)
{
    return int(envWhole(name, oldName, INT32_MIN, INT32_MAX, dflt));
}

// Local files by access(), others (remote inputs) by opening them.
bool exists(const std::string& name)
{
    if (::access(name.c_str(), F_OK) == 0) return true;
    std::unique_ptr<IOHandle> h(IOHandle::open(name.c_str(), "r"));
    if (!h || h->error()) return false;
    h->close();
    return true;
}

int64_t maxEnd(const CraiEntry* list, int n, int64_t& maxRef)
{
    int64_t m = 0;
    for (int i = 0; i < n; i++) {
        const CraiEntry* e = &list[i];
        m = std::max<int64_t>(m, e->offset + e->slice + e->len);
        maxRef = std::max<int64_t>(maxRef, e->refid);
        if (e->nslice) m = std::max(m, maxEnd(e->e, e->nslice, maxRef));
    }
    return m;
}

} // namespace

bool CRAMIndex::craiFirst()
{
    static const bool v = envInt("CRAM_INDEX_CRAI_FIRST", "cram_index_crai_first", 1) != 0;
    return v;
}

bool CRAMIndex::baiQueryMerge()
{
    static const bool v = envInt("CRAM_BAI_QUERY_MERGE", "cram_bai_query_merge", 0) != 0;
    return v;
}

CRAMIndex::CRAMIndex(const char* p, FAHandle* reference, const char* m) : BAMIndexBase(p, 0, m)
{
    const std::string crai = path + ".crai", baiName = path + ".bai";
    // Builds when mode is 2 or more, or when mode is 1 and neither a .crai nor a .bai is found;
    // mode 0 never builds. A build writes the .crai and then converts it, so both files exist
    // afterwards.
    bool build = mode >= 2 || (mode == 1 && !exists(crai) && !exists(baiName));
    if (build) {
        int32_t nRef = 0;
        {
            CRAMImpl h(path.c_str());
            h.open("r");
            h.setReference(reference);
            if (h.readHeader() < 0)
                throw InputError(format_error("Failed to read %s: %s", path.c_str(), h.errorText()));
            // The header's reference count sizes the .bai made from the .crai below.
            nRef = h.header->n_targets;
            h.buildCrai();
        }
        craiToBai(crai, baiName, nRef);
    }
    auto loadCrai = [&]() {
        if (cram_index_load(table, entryCount, path.c_str()) < 0)
            throw InputError(format_error("Failed to load index file %s.crai", path.c_str()));
        loadedFrom = crai;
    };
    // Choice order: the .crai when preferred and present, else a present .bai, else a present
    // .crai (reached when the .bai is preferred), else failure.
    if (craiFirst() && exists(crai)) {
        loadCrai();
    } else if (exists(baiName)) {
        // A throw from the constructor does not run the destructor, so a .bai that fails to load
        // is freed here before the exception goes on.
        bai = new BAMIndex(path.c_str(), 0, "0");
        try {
            bai->load(path.c_str());
        } catch (...) {
            delete bai;
            bai = nullptr;
            throw;
        }
        bai->print(std::cerr);
        loadedFrom = baiName;
    } else if (exists(crai)) {
        // Preferring the .bai, but only the .crai is there.
        loadCrai();
    } else {
        throw InputError(format_error("Failed to load index file %s.crai", path.c_str()));
    }
    // Only a warning: an index older than its data file is still used.
    if (BAMIndex::isStale(loadedFrom, path.c_str()))
        std::fprintf(stderr,
                     "Warning: index file %s is older than the data file %s; rebuild the index if the data file "
                     "changed\n",
                     loadedFrom.c_str(), path.c_str());
}

CRAMIndex::~CRAMIndex()
{
    cram_index_free(table, entryCount);
    if (bai) {
        bai->flush();
        delete bai;
    }
}

// Writes out and frees the .bai; a CRAMIndex with no .crai table then answers every query with
// zero chunks.
void CRAMIndex::flush()
{
    if (!bai) return;
    bai->flush();
    delete bai;
    bai = nullptr;
}

void CRAMIndex::check(int32_t nTargets, int64_t fileSize) const
{
    // With no index loaded, maxRef -1 and end 0 let both checks below pass.
    int64_t maxRef = -1, end = 0;
    if (table) {
        // Only each top-level entry's nested list goes into maxEnd.
        for (int i = 0; i < entryCount; i++) end = std::max(end, maxEnd(table[i].e, table[i].nslice, maxRef));
    } else if (bai) {
        // A .bai must index exactly the header's reference count; maxRef is then its last id.
        maxRef = bai->n_ref - 1;
        if (bai->n_ref != nTargets)
            throw InputError(format_error("Index file %s does not belong to %s: it indexes %d references, the "
                                          "file has %d",
                                          loadedFrom.c_str(), path.c_str(), bai->n_ref, nTargets));
        for (int32_t i = 0; i < bai->n_ref; i++)
            for (const auto& kv : bai->imap[i])
                if (kv.first != kBamPseudoBin)
                    for (const auto& c : kv.second) end = std::max<int64_t>(end, (int64_t)(c.first >> 16));
    }
    if (maxRef >= nTargets)
        throw InputError(format_error("Index file %s does not belong to %s: it names reference %ld, the file "
                                      "has %d",
                                      loadedFrom.c_str(), path.c_str(), (long)maxRef, nTargets));
    // A negative fileSize skips the size test. For example, end 5000 in a 4000-byte file is
    // refused.
    if (fileSize >= 0 && end > fileSize)
        throw InputError(format_error("Index file %s does not belong to %s: it names data at byte %ld of a "
                                      "file of %ld bytes",
                                      loadedFrom.c_str(), path.c_str(), (long)end, (long)fileSize));
}

void CRAMIndex::probe(cram_file* fd) const
{
    // byOffset 1 means slice holds a .crai landmark, the byte offset in the container body. 0
    // means it holds the slice's number from a .bai virtual offset's low 16 bits.
    struct Slice {
        int64_t pos;
        int slice, byOffset, refid;
    };
    std::vector<Slice> all;
    if (table) {
        for (int i = 0; i < entryCount; i++)
            for (int j = 0; j < table[i].nslice; j++) {
                const CraiEntry& e = table[i].e[j];
                all.push_back({e.offset, e.slice, 1, e.refid});
            }
    } else if (bai) {
        for (int32_t i = 0; i < bai->n_ref; i++)
            for (const auto& kv : bai->imap[i])
                if (kv.first != kBamPseudoBin)
                    for (const auto& c : kv.second)
                        all.push_back({(int64_t)(c.first >> 16), (int)(c.first & 0xffff), 0, i});
    }
    if (all.empty()) return;
    // Probes at most 8 slices spread evenly by index k*(size-1)/(n-1). With 100 slices this gives
    // 0, 14, 28, 42, 56, 70, 84 and 99. The n == 1 case avoids dividing by zero.
    const size_t n = std::min<size_t>(all.size(), 8);
    for (size_t k = 0; k < n; k++) {
        const Slice& s = all[n == 1 ? 0 : k * (all.size() - 1) / (n - 1)];
        if (cram_probe_slice(fd, s.pos, s.slice, s.byOffset, s.refid) < 0)
            throw InputError(format_error(
                "Index file %s does not match %s: no slice %d of reference %d at byte "
                "%ld%s",
                loadedFrom.c_str(), path.c_str(), s.slice, s.refid, (long)s.pos,
                BAMIndex::isStale(loadedFrom, path.c_str()) ? " (the index is older than the data file)" : ""));
    }
}

namespace {

// The containers a .crai names: offset, end of their last slice (from the
// end of the container header) and slice count.
struct IndexedContainer {
    int64_t offset;
    int64_t bodyEnd;
    int32_t slices;
    int64_t hole = -1; // where a slice is left out between two listed ones
};

// Flattens the nested entries recursively into (container offset, (landmark, slice length)) pairs.
void gatherSlices(const CraiEntry* list, int n, std::vector<std::pair<int64_t, std::pair<int32_t, int32_t>>>& out)
{
    for (int i = 0; i < n; i++) {
        out.push_back({list[i].offset, {list[i].slice, list[i].len}});
        if (list[i].nslice) gatherSlices(list[i].e, list[i].nslice, out);
    }
}

std::vector<IndexedContainer> indexedContainers(const CraiEntry* table, int32_t count)
{
    std::vector<std::pair<int64_t, std::pair<int32_t, int32_t>>> slices;
    for (int i = 0; i < count; i++) gatherSlices(table[i].e, table[i].nslice, slices);
    // After sorting by offset and then landmark, each container's slices are adjacent and in body
    // order.
    std::sort(slices.begin(), slices.end());
    std::vector<IndexedContainer> out;
    for (size_t i = 0; i < slices.size(); i++) {
        // The end of this slice within its container body: landmark plus length.
        const int64_t end = (int64_t)slices[i].second.first + slices[i].second.second;
        if (out.empty() || out.back().offset != slices[i].first) {
            out.push_back({slices[i].first, end, 1});
        } else {
            // Slices of one container follow each other without a gap.
            const int64_t prevEnd = (int64_t)slices[i - 1].second.first + slices[i - 1].second.second;
            // A repeated landmark is another reference's run in the same slice and is counted
            // once. The first slice that does not start where the previous one ended marks a hole.
            // For example, slices at 0 (length 100) and 150 give a hole at 100.
            if (slices[i].second.first != slices[i - 1].second.first) {
                out.back().slices++;
                if (slices[i].second.first != prevEnd && out.back().hole < 0) out.back().hole = prevEnd;
            }
            out.back().bodyEnd = std::max(out.back().bodyEnd, end);
        }
    }
    return out;
}

std::string printed(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* fmt, ...)
{
    // Text longer than 511 characters is cut off by vsnprintf.
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// Largest container header: a 4-byte length, nine variable-length integers
// (at most 5 or 9 bytes each), one landmark per slice and a 4-byte CRC.
int64_t maxContainerHeader(int32_t slices) { return 4 + 5 * 4 + 9 * 2 + 5 * 3 + 5 * (int64_t)slices + 4; }

} // namespace

void CRAMIndex::checkCoverage(cram_file* fd) const
{
    // Only a .crai table can be checked, and only against an open file.
    if (!table || !fd) return;
    auto refuse = [&](const std::string& why) {
        throw InputError(format_error("Index file %s does not account for every container of %s: %s; rebuild it "
                                      "(samtools index %s)",
                                      loadedFrom.c_str(), path.c_str(), why.c_str(), path.c_str()));
    };
    const std::vector<IndexedContainer> listed = indexedContainers(table, entryCount);
    // The first container with slices (the end-of-file container has none).
    cram_container_peek first{};
    // Starts at the data start and skips up to 16 containers without slices, stopping at the first
    // with slices, at the end-of-file container or on a failed peek.
    int64_t pos = fd->data_start;
    int got = 0;
    for (int k = 0; k < 16; k++) {
        got = cram_peek_container(fd, pos, &first);
        if (got != 1 || first.eof || first.slices > 0) break;
        pos = first.end;
    }
    // True when the last peek succeeded on a container that is not the end-of-file one.
    const bool fileHasData = got == 1 && !first.eof;
    if (listed.empty()) {
        if (fileHasData)
            refuse(printed("it lists no slice, while the file has a container of %d records at byte %lld",
                           first.records, (long long)pos));
        return;
    }
    // The first listed container must be the first found above. A later listed offset means the
    // file's first container is left out; otherwise the index names a container that is not there.
    // refuse throws, so at most one message is given.
    if (!fileHasData || listed.front().offset != pos) {
        if (fileHasData && listed.front().offset > pos)
            refuse(printed("the file's first container, at byte %lld, is not in it", (long long)pos));
        refuse(printed("it lists a container at byte %lld, where the file has none", (long long)listed.front().offset));
    }
    for (const IndexedContainer& a : listed)
        if (a.hole >= 0)
            refuse(printed("its slices of the container at byte %lld leave out the one at byte %lld of its body",
                           (long long)a.offset, (long long)a.hole));
    for (size_t i = 0; i + 1 < listed.size(); i++) {
        const IndexedContainer& a = listed[i];
        // Landmarks count from the end of a container's header, so offset plus header plus bodyEnd
        // reaches the next container. The remainder is therefore a's header size. Example: a at
        // 1000 with bodyEnd 5000 and the next at 6060 gives 60, within the 76-byte bound for 3
        // slices; a next at 9000 gives 3000 and is refused.
        const int64_t header = listed[i + 1].offset - a.offset - a.bodyEnd;
        if (header <= 0)
            refuse(printed("its containers at bytes %lld and %lld overlap", (long long)a.offset,
                           (long long)listed[i + 1].offset));
        if (header > maxContainerHeader(a.slices))
            refuse(printed("it lists nothing between the containers at bytes %lld and %lld, %lld bytes "
                           "apart, where the file has more",
                           (long long)a.offset, (long long)listed[i + 1].offset,
                           (long long)(listed[i + 1].offset - a.offset)));
    }
    // The last listed container must exist and have as many slices as the index lists for it.
    const IndexedContainer& last = listed.back();
    cram_container_peek tail{};
    if (cram_peek_container(fd, last.offset, &tail) != 1 || tail.eof)
        refuse(printed("it lists a container at byte %lld, where the file has none", (long long)last.offset));
    if (tail.slices != last.slices)
        refuse(printed("it lists %d of the %d slices of the container at byte %lld", last.slices, tail.slices,
                       (long long)last.offset));
    cram_container_peek after{};
    // After the last listed container only the end-of-file container or nothing may follow.
    const int next = cram_peek_container(fd, tail.end, &after);
    if (next == 1 && !after.eof)
        refuse(printed("the file goes on after its last container: a container of %d records at byte %lld "
                       "is not in it",
                       after.records, (long long)tail.end));
}

int CRAMIndex::queryChunks(int32_t tid, int64_t beg, int64_t end, BAMChunkList& chunks) const
{
    chunks.clear();
    if (table) {
        // cram_index_query takes a 1-based position, so beg + 1 is capped at INT32_MAX. craiChunks
        // builds the chunks from the entry it returns.
        CraiEntry* from = cram_index_query(table, entryCount, tid, (int)std::min<int64_t>(beg + 1, INT32_MAX));
        return craiChunks(table, entryCount, tid, beg, end, from, chunks);
    }
    if (!bai) return 0;
    // Unplaced reads form one chunk from the offset noCoorOffset gives up to the end of the file;
    // an all-ones offset means there are none.
    if (tid < 0) {
        std::pair<uint64_t, bool> at = bai->noCoorOffset(1);
        if (at.first == ~uint64_t(0)) return 0;
        chunks.emplace_back(at.first, ~uint64_t(0));
        return 1;
    }
    bai->query(tid, (uint32_t)beg, (uint32_t)end, chunks);
    // The merge setting keeps only the first chunk's start and opens its end, so one chunk reads
    // on to the end of the file.
    if (baiQueryMerge() && !chunks.empty()) {
        chunks.resize(1);
        chunks[0].second = ~uint64_t(0);
    }
    return (int)chunks.size();
}

int CRAMIndex::query(int32_t tid, uint32_t beg, uint32_t end, BAMChunkList& chunks) const
{
    // Unplaced reads have no range, so beg and end are dropped.
    if (tid < 0) return queryChunks(-1, -1, -1, chunks);
    return queryChunks(tid, beg, end, chunks);
}

int CRAMIndex::query(int32_t tid, uint32_t beg, uint32_t end, QueryResult& result) const
{
    return query(tid, beg, end, result.chunks);
}

void CRAMIndex::craiToBai(const std::string& crai, const std::string& baiName, int32_t nRef)
{
    gzFile in = gzopen(crai.c_str(), "rb");
    if (!in) throw InputError(format_error("Failed to open file %s, %s", crai.c_str(), std::strerror(errno)));
    // Held in a unique_ptr so the index is freed on any throw below.
    std::unique_ptr<BAMIndex> index(new BAMIndex(baiName.c_str(), 1, 0, nRef));
    bool outOfRange = false;
    {
        // The helper's block ends before save, so the index is finished before it is written.
        BAMIndexHelper helper(index.get(), 0, true);
        std::string line;
        char buf[4096];
        int64_t lastOffset = -1;
        int32_t lastSlice = -1, ordinal = 0;
        uint64_t voff = 0;
        while (gzgets(in, buf, sizeof buf)) {
            line.assign(buf);
            while (!line.empty() && line.back() != '\n' && gzgets(in, buf, sizeof buf)) line += buf;
            int refid, start, span, slice, size;
            long long offset;
            // Lines that do not parse into the six .crai columns, such as blank ones, are skipped.
            if (std::sscanf(line.c_str(), "%d%d%d%lld%d%d", &refid, &start, &span, &offset, &slice, &size) != 6)
                continue;
            // Slices get numbers 0, 1, 2... within each container, by change of landmark.
            // Landmarks 0, 0, 812 in container 1000 give virtual offsets 65536000, 65536000 and
            // 65536001.
            if (offset != lastOffset) {
                ordinal = 0;
                lastOffset = offset;
                lastSlice = slice;
            } else if (slice != lastSlice) {
                ordinal++;
                lastSlice = slice;
            }
            voff = (uint64_t)offset * 65536u + (uint64_t)ordinal;
            // The .crai start is 1-based and the .bai wants 0-based; unplaced entries get an empty
            // range.
            const uint32_t b0 = refid < 0 ? 0 : (uint32_t)(start - 1);
            const uint32_t e0 = refid < 0 ? 0 : b0 + (uint32_t)span;
            // -2 means the .bai cannot address the entry, so reading stops and no .bai is saved.
            if (helper.bi_add(refid, b0, e0, 0, voff, "") == -2) {
                std::fprintf(stderr, "Read with refID %d alignments (%u, %u) are out of range for bam index\n", refid,
                             b0 + 1, e0);
                outOfRange = true;
                break;
            }
            // No entry after the first unplaced one is added.
            if (refid < 0) break;
        }
        // The end offset one past the last virtual offset closes the final chunk.
        helper.finish(voff + 1, 0);
    }
    int closed = gzclose(in);
    if (outOfRange) {
        std::fprintf(stderr, "Read alignments are out of range for bam index. Skip generating %s\n", baiName.c_str());
    } else {
        index->save(baiName.c_str());
    }
    // The gzclose result is reported only after the .bai has been saved or skipped.
    if (closed != Z_OK) throw InputError(format_error("Failed to read file %s, %s", crai.c_str(), zError(closed)));
}

// ---- CRAMIndexHelper -------------------------------------------------------------------

std::string CRAMIndexHelper::outputFormat()
{
    // Read once per process; BOTH when unset.
    static const std::string v = [] {
        const char* e = envSetting("CRAM_INDEX_OUTPUT_FORMAT", "CRAM_INDEX_OUTPUT_FORMAT");
        return std::string(e ? e : "BOTH");
    }();
    return v;
}

CRAMIndexHelper::CRAMIndexHelper(const std::string& out, int32_t n, const char* indexName) : output(out), nRef(n)
{
    const std::string fmt = outputFormat();
    if (strcasecmp(fmt.c_str(), "BOTH") == 0) {
        craiName = output + ".crai";
        baiName = output + ".bai";
    } else if (strcasecmp(fmt.c_str(), "CRAI") == 0) {
        craiName = output + ".crai";
    } else if (strcasecmp(fmt.c_str(), "BAI") == 0) {
        baiName = output + ".bai";
    } else if (strcasecmp(fmt.c_str(), "NONE") != 0) {
        throw InvalidArgument(format_error("Unknown env %s val %s", "CRAM_INDEX_OUTPUT_FORMAT", fmt.c_str()));
    }
    // A given name overrides the environment. It clears both names and keeps one by its suffix; an
    // empty name means no index, and any other suffix is refused.
    if (indexName) {
        const std::string name = indexName;
        auto endsWith = [&](const char* suffix) {
            const size_t n = std::strlen(suffix);
            return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
        };
        craiName.clear();
        baiName.clear();
        if (endsWith(".bai"))
            baiName = name;
        else if (endsWith(".crai"))
            craiName = name;
        else if (!name.empty())
            throw InvalidArgument(format_error("Invalid cram index file name %s", name.c_str()));
    }
    // The index files are written whole by finish(): an output given up
    // before its end leaves none, and an index of an earlier run goes now.
    // The .crai is made once here so an unwritable name fails up front.
    if (!craiName.empty()) {
        // errno is cleared so a gzopen failure that sets no errno is reported as out of memory.
        errno = 0;
        void* probe = gzopen(craiName.c_str(), "wb");
        if (!probe)
            throw RuntimeError(format_error("Failed to open file %s, %s", craiName.c_str(),
                                            errno ? std::strerror(errno) : " Out of memory"));
        gzclose((gzFile)probe);
        ::unlink(craiName.c_str());
    }
    // An old .bai is removed now; the new one is built in memory for nRef references.
    if (!baiName.empty()) {
        ::unlink(baiName.c_str());
        bai = new BAMIndex(baiName.c_str(), 1, 0, nRef);
        baiHelper = new BAMIndexHelper(bai, 0, true);
    }
}

CRAMIndexHelper::~CRAMIndexHelper()
{
    // Only non-null while finish is between opening and closing the .crai.
    if (crai) gzclose((gzFile)crai);
    delete baiHelper;
    delete bai;
}

void CRAMIndexHelper::merge_one(BAMIndexBaseHelper*, int32_t, uint64_t, int32_t)
{
    throw RuntimeError(format_error("CramIndexHelper::merge_one not implemented"));
}

void CRAMIndexHelper::merge(BAMIndexBaseHelper*, uint64_t)
{
    throw RuntimeError(format_error("CramIndexHelper::merge not implemented"));
}

void CRAMIndexHelper::discard()
{
    // Drops the buffered entries and text unwritten and removes any file under either name.
    pending.clear();
    craiText.clear();
    if (crai) gzclose((gzFile)crai);
    crai = nullptr;
    delete baiHelper;
    baiHelper = nullptr;
    delete bai;
    bai = nullptr;
    if (!craiName.empty()) ::unlink(craiName.c_str());
    if (!baiName.empty()) ::unlink(baiName.c_str());
}

void CRAMIndexHelper::add(const CRAMIndexEntry& e)
{
    pending.push_back(e);
    // Entries are turned into .crai text and .bai bins in batches of 1024.
    if (pending.size() >= 1024) writePending();
}

// From here no .bai is built. The old file was already removed by the constructor, so none is left
// under baiName.
void CRAMIndexHelper::dropBai()
{
    delete baiHelper;
    baiHelper = nullptr;
    std::fprintf(stderr, "Read alignments are out of range for bam index. Skip generating %s\n", baiName.c_str());
    delete bai;
    bai = nullptr;
}

void CRAMIndexHelper::writePending()
{
    for (const CRAMIndexEntry& e : pending) {
        if (!craiName.empty()) {
            char line[160];
            // start is stored 0-based and the .crai column is 1-based; the columns are refid,
            // start, span, container, landmark and size.
            int n = std::snprintf(line, sizeof line, "%d\t%d\t%d\t%lld\t%d\t%d\n", e.refid, e.start + 1, e.span,
                                  (long long)e.container, e.slice, e.size);
            craiText.append(line, (size_t)n);
        }
        if (baiHelper) {
            // Same slice numbering as craiToBai, carried across batches in lastContainer,
            // lastSlice and ordinal.
            if (e.container != lastContainer) {
                ordinal = 0;
                lastContainer = e.container;
                lastSlice = e.slice;
            } else if (e.slice != lastSlice) {
                ordinal++;
                lastSlice = e.slice;
            }
            // Kept so finish can close the last chunk one past it.
            lastVoffset = (uint64_t)e.container * 65536u + (uint64_t)ordinal;
            const uint32_t b0 = e.refid < 0 ? 0 : (uint32_t)e.start;
            if (baiHelper->bi_add(e.refid, b0, e.refid < 0 ? 0 : b0 + (uint32_t)e.span, 0, lastVoffset, "") == -2)
                dropBai();
        }
    }
    pending.clear();
}

void CRAMIndexHelper::finish()
{
    writePending();
    if (!craiName.empty()) {
        errno = 0;
        // The .crai is written whole only now, so an output given up earlier leaves none.
        crai = gzopen(craiName.c_str(), "wb");
        if (!crai)
            throw RuntimeError(format_error("Failed to open file %s, %s", craiName.c_str(),
                                            errno ? std::strerror(errno) : " Out of memory"));
        // On a short write the partial file is closed and removed before throwing; errno gives the
        // reason when zlib reports Z_ERRNO.
        if (!craiText.empty() &&
            gzwrite((gzFile)crai, craiText.data(), (unsigned)craiText.size()) != (int)craiText.size()) {
            int zerr = 0;
            const char* text = gzerror((gzFile)crai, &zerr);
            const std::string why = zerr == Z_ERRNO ? std::strerror(errno) : text;
            gzclose((gzFile)crai);
            crai = nullptr;
            ::unlink(craiName.c_str());
            throw RuntimeError(format_error("Failed to write to file %s, %s", craiName.c_str(), why.c_str()));
        }
        craiText.clear();
    }
    if (crai) {
        // gzclose can still fail while flushing compressed data, so its result is checked.
        int r = gzclose((gzFile)crai);
        crai = nullptr;
        if (r != Z_OK) throw RuntimeError(format_error("Failed to write to file %s, %s", craiName.c_str(), zError(r)));
    }
    if (baiHelper) {
        // Closes the last chunk at lastVoffset + 1, then flushes and frees the index.
        baiHelper->finish(lastVoffset + 1, 0);
        delete baiHelper;
        baiHelper = nullptr;
        bai->flush();
        delete bai;
        bai = nullptr;
    }
}
