// The binary partial table of a sharded QualCal run: the argument block, the
// dimensions, the read-group slots with their raw cells and the read-group
// names, in native byte order without padding, closed by a trailer of eight
// bytes "RVQCSUM1" and the CRC-32 of everything before it.  A merge run
// checks the trailer of every partial table before reading it and adds the
// tables.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "algo/qcal/align_qual_base.h"
#include "base/crc32.h"
#include "base/error.h"

namespace {

// Eight bytes of magic plus the four-byte CRC make a trailer of 12 bytes.
constexpr char kTrailerMagic[8] = {'R', 'V', 'Q', 'C', 'S', 'U', 'M', '1'};
constexpr uint64_t kTrailerSize = sizeof kTrailerMagic + sizeof(uint32_t);

// CRC-32 of the first n bytes of a file; false when they cannot be read.
bool fileCrc(const char* path, uint64_t n, uint32_t& crc)
{
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) return false;
    uint32_t c = 0;
    // The file is read in 1 MiB pieces, the CRC carried from one piece into the next.
    std::vector<char> buf(size_t(1) << 20);
    while (n > 0) {
        const size_t k = size_t(std::min<uint64_t>(n, buf.size()));
        in.read(buf.data(), std::streamsize(k));
        // A file shorter than n bytes fails here rather than yielding a CRC of fewer bytes.
        if (!in) return false;
        c = crc32Fast(c, buf.data(), k);
        n -= k;
    }
    crc = c;
    return true;
}

// Writes the raw bytes of v in native size and order; stream errors are checked by the caller once
// everything is written.
template <class T>
void put(std::ostream& out, T v)
{
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

// A string field is its uint32 length followed by its bytes, with no terminator.
void putString(std::ostream& out, const std::string& s)
{
    put<uint32_t>(out, uint32_t(s.size()));
    out.write(s.data(), std::streamsize(s.size()));
}

// Returns the stream state after the read; on failure v may hold a partial value.
template <class T>
bool get(std::istream& in, T& v)
{
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    return bool(in);
}

// A string field; false when the stream fails or the length is beyond limit.
bool readLengthString(std::string& s, std::istream& in, uint64_t limit)
{
    uint32_t n = 0;
    // Callers pass the payload size as limit, so a damaged length cannot resize the string beyond
    // what the file can hold.
    if (!get(in, n) || n > limit) return false;
    s.resize(n);
    if (n > 0) in.read(s.data(), std::streamsize(n));
    return bool(in);
}

} // namespace

// The field order and widths here must match read() exactly; each bool is one byte, 1 or 0.
void QCalArguments::write(std::ostream& out) const
{
    put<int32_t>(out, maxQuality);
    putString(out, binary_tag_name);
    put<uint32_t>(out, uint32_t(covariate.size()));
    for (const auto& c : covariate) putString(out, c);
    putString(out, default_platform);
    put<int8_t>(out, deletions_default_quality);
    putString(out, force_platform);
    put<int32_t>(out, indels_context_size);
    put<int8_t>(out, insertions_default_quality);
    put<int8_t>(out, low_quality_tail);
    put<int32_t>(out, maximum_cycle_value);
    put<int32_t>(out, mismatches_context_size);
    put<int8_t>(out, mismatches_default_quality);
    put<uint8_t>(out, no_standard_covs ? 1 : 0);
    put<int32_t>(out, quantizing_levels);
    put<double>(out, prior);
    put<uint8_t>(out, run_without_dbsnp ? 1 : 0);
    put<int32_t>(out, min_qual);
    put<int32_t>(out, hasQuantizedTable);
    put<uint8_t>(out, contextTailQuality);
}

// limit bounds every string length and the covariate count, so a corrupt count fails before a
// large allocation.
bool QCalArguments::read(std::istream& in, uint64_t limit)
{
    uint32_t n = 0;
    uint8_t b = 0;
    if (!get(in, maxQuality) || !readLengthString(binary_tag_name, in, limit) || !get(in, n) || n > limit) return false;
    covariate.assign(n, std::string());
    for (auto& c : covariate)
        if (!readLengthString(c, in, limit)) return false;
    if (!readLengthString(default_platform, in, limit) || !get(in, deletions_default_quality) ||
        !readLengthString(force_platform, in, limit) || !get(in, indels_context_size) ||
        !get(in, insertions_default_quality) || !get(in, low_quality_tail) || !get(in, maximum_cycle_value) ||
        !get(in, mismatches_context_size) || !get(in, mismatches_default_quality))
        return false;
    if (!get(in, b)) return false;
    // Any nonzero byte reads as true.
    no_standard_covs = b != 0;
    if (!get(in, quantizing_levels) || !get(in, prior) || !get(in, b)) return false;
    run_without_dbsnp = b != 0;
    return get(in, min_qual) && get(in, hasQuantizedTable) && get(in, contextTailQuality);
}

void AlignQualBase::writeBinary(const std::string& path)
{
    // errno is cleared so the messages below report only failures of this write.
    errno = 0;
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out) throw RuntimeError(format_error("Failed to open file %s: %s", path.c_str(), std::strerror(errno)));
    args.write(out);
    put<int32_t>(out, qualityCells);
    for (int e = 0; e < 3; ++e) put<int32_t>(out, eventCells[e]);
    put<int32_t>(out, minCountedQuality);
    put<int32_t>(out, mismatchContextCells);
    put<int32_t>(out, indelContextCells);
    put<int32_t>(out, minCycle);
    put<int32_t>(out, maxCycle);
    // The slot count is followed by one record per slot: a bare 0 for an empty slot, otherwise the
    // cell count, the read-group key and the raw cells.
    put<uint32_t>(out, uint32_t(readGroupTables.size()));
    for (size_t s = 0; s < readGroupTables.size(); ++s) {
        if (!readGroupTables[s]) {
            put<uint32_t>(out, 0);
            continue;
        }
        put<uint32_t>(out, uint32_t(readGroupCells));
        // A slot past the end of readGroups gets an empty key.
        putString(out, s < readGroups.size() ? readGroups[s].key : std::string());
        // The cells are written as the in-memory layout of QCalDataUnit, so only a program with
        // the same layout and byte order can read them back.
        out.write(reinterpret_cast<const char*>(readGroupTables[s].get()),
                  std::streamsize(sizeof(QCalDataUnit) * size_t(readGroupCells)));
    }
    // Each read-group name entry is a key, a count and that many ids.
    put<uint32_t>(out, uint32_t(readGroupNames.size()));
    for (const auto& kv : readGroupNames) {
        putString(out, kv.first);
        put<uint32_t>(out, uint32_t(kv.second.size()));
        for (const auto& id : kv.second) putString(out, id);
    }
    // Both the flush and the close are checked, since buffered bytes may fail to reach the file
    // only when written out.
    out.flush();
    if (!out) throw RuntimeError(format_error("Failed to write to file %s: %s", path.c_str(), std::strerror(errno)));
    out.close();
    if (out.fail())
        throw RuntimeError(format_error("Failed to write to file %s: %s", path.c_str(), std::strerror(errno)));

    // The trailer: a damaged copy must not be added into a merge.
    uint32_t crc = 0;
    // The payload size is taken from the closed file, so the CRC covers exactly the bytes on disk.
    std::ifstream sized(path, std::ios::in | std::ios::binary | std::ios::ate);
    const std::streamoff payload = sized ? std::streamoff(sized.tellg()) : std::streamoff(-1);
    sized.close();
    if (payload < 0 || !fileCrc(path.c_str(), uint64_t(payload), crc))
        throw RuntimeError(format_error("Failed to read file %s: %s", path.c_str(), std::strerror(errno)));
    // The trailer is appended after the payload, which readPartial finds at the file size minus 12
    // bytes.
    std::ofstream tail(path, std::ios::out | std::ios::app | std::ios::binary);
    tail.write(kTrailerMagic, sizeof kTrailerMagic);
    put<uint32_t>(tail, crc);
    tail.close();
    if (tail.fail())
        throw RuntimeError(format_error("Failed to write to file %s: %s", path.c_str(), std::strerror(errno)));
}

// Validates one partial table completely before changing the model; on any failure it prints why,
// clears tables and returns false, and on success the caller gets one cell array per slot, null
// for an empty slot.
bool AlignQualBase::readPartial(const char* path, std::vector<std::unique_ptr<QCalDataUnit[]>>& tables)
{
    tables.clear();
    errno = 0;
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) {
        print_error("Failed to open file %s: %s", path, std::strerror(errno));
        return false;
    }
    in.seekg(0, std::ios::end);
    // A failed tellg is taken as size 0, which is then reported as a truncated file.
    const uint64_t wholeSize = uint64_t(std::max<std::streamoff>(0, in.tellg()));
    in.seekg(0, std::ios::beg);

    // A truncated file cannot be read to its end; a refused one is complete but does not fit this
    // run.
    auto truncated = [&]() {
        std::fprintf(stderr, "File %s terminated unexpectedly\n", path);
        tables.clear();
        return false;
    };
    auto refuse = [&](const std::string& why) {
        std::fprintf(stderr, "File %s is not a partial table of this run: %s\n", path, why.c_str());
        tables.clear();
        return false;
    };

    // The trailer first: the fields are read only from a file whose bytes
    // are those that were written.
    if (wholeSize < kTrailerSize) return truncated();
    // fileSize is the payload length, the bound for every later length and count.
    const uint64_t fileSize = wholeSize - kTrailerSize;
    {
        char magic[sizeof kTrailerMagic];
        uint32_t stored = 0, computed = 0;
        in.seekg(std::streamoff(fileSize), std::ios::beg);
        in.read(magic, sizeof magic);
        if (!in || !get(in, stored)) return truncated();
        // Without its trailer the file was cut short (or is no partial table).
        if (std::memcmp(magic, kTrailerMagic, sizeof magic) != 0) return truncated();
        if (!fileCrc(path, fileSize, computed)) return truncated();
        if (computed != stored) return refuse("checksum mismatch, the file is damaged");
        in.seekg(0, std::ios::beg);
    }

    // Everything is read into a scratch model first: a file that is refused
    // leaves this model as it was.
    QCalArguments a;
    // Parsing into a and the locals below keeps args and the dimensions unchanged until every
    // check passes.
    if (!a.read(in, fileSize)) return truncated();
    int32_t qc = 0, ec[3] = {0, 0, 0}, mcq = 0, mcc = 0, icc = 0, minC = 0, maxC = 0;
    uint32_t S = 0;
    if (!get(in, qc) || !get(in, ec[0]) || !get(in, ec[1]) || !get(in, ec[2]) || !get(in, mcq) || !get(in, mcc) ||
        !get(in, icc) || !get(in, minC) || !get(in, maxC) || !get(in, S))
        return truncated();

    // The dimensions must be those the arguments give, for this program's
    // counting model.
    if (a.maxQuality != kQualityCap || qc != kQualityCap + 1) return refuse("unexpected quality range");
    if (a.mismatches_context_size < 1 || a.mismatches_context_size > 8 || a.indels_context_size < 1 ||
        a.indels_context_size > 8)
        return refuse("context size out of range");
    if (a.maximum_cycle_value < 1 || a.maximum_cycle_value > 1000000) return refuse("maximum cycle out of range");
    if (a.quantizing_levels < 1 || a.quantizing_levels > a.maxQuality + 1)
        return refuse("quantizing levels out of range");
    const int64_t mC = int64_t(qc) * ((int64_t(1) << (2 * a.mismatches_context_size)) + 1);
    const int64_t iC = int64_t(qc) * ((int64_t(1) << (2 * a.indels_context_size)) + 1);
    const int64_t yC = int64_t(qc) * (2 * int64_t(a.maximum_cycle_value) + 2);
    const int64_t e0 = 95 + mC + yC, e1 = 95 + iC + yC;
    if (mcq != 6 || mcc != mC || icc != iC || minC != -a.maximum_cycle_value || maxC != a.maximum_cycle_value ||
        ec[0] != e0 || ec[1] != e1 || ec[2] != e1)
        return refuse("dimensions do not match the arguments");
    // One slot holds the three event blocks, e0 + 2 * e1 cells.
    const int64_t cells = e0 + 2 * e1;
    // Each slot takes at least its four-byte count, so a larger slot count cannot be real and is
    // caught before tables is resized.
    if (uint64_t(S) * 4 > fileSize) return truncated();
    // Only the first accepted table sets the arguments; every later one must equal them.
    if (partialLoaded) {
        if (!(a == args)) return refuse("recalibration arguments differ from the earlier partial tables");
    }

    std::vector<std::string> keys(S);
    tables.resize(S);
    for (uint32_t i = 0; i < S; ++i) {
        uint32_t n = 0;
        if (!get(in, n)) return truncated();
        // An empty slot stays null in tables.
        if (n == 0) continue;
        if (int64_t(n) != cells) return refuse("slot " + std::to_string(i) + " has a wrong cell count");
        if (!readLengthString(keys[i], in, fileSize)) return truncated();
        if (keys[i].empty()) return refuse("slot " + std::to_string(i) + " has no read-group key");
        const uint64_t bytes = uint64_t(n) * sizeof(QCalDataUnit);
        const std::streamoff at = in.tellg();
        // The cells must lie inside the payload before they are allocated and read.
        if (at < 0 || uint64_t(at) + bytes > fileSize) return truncated();
        tables[i].reset(new QCalDataUnit[n]);
        in.read(reinterpret_cast<char*>(tables[i].get()), std::streamsize(bytes));
        if (!in) return truncated();
    }
    uint32_t A = 0;
    if (!get(in, A)) return truncated();
    // Each name entry takes at least eight bytes, its key length and its id count.
    if (uint64_t(A) * 8 > fileSize) return truncated();
    std::map<std::string, std::vector<std::string>> names;
    for (uint32_t j = 0; j < A; ++j) {
        std::string key;
        uint32_t c = 0;
        if (!readLengthString(key, in, fileSize) || !get(in, c)) return truncated();
        if (uint64_t(c) * 4 > fileSize) return truncated();
        // A key repeated in the file replaces its earlier list.
        auto& list = names[key];
        list.assign(c, std::string());
        for (uint32_t x = 0; x < c; ++x)
            if (!readLengthString(list[x], in, fileSize)) return truncated();
    }
    // The payload must end exactly after the names; extra bytes refuse the file.
    if (uint64_t(std::max<std::streamoff>(0, in.tellg())) != fileSize)
        return refuse("unexpected data after the read-group names");

    // The read groups must sit in the same slots as in the earlier tables.
    for (uint32_t i = 0; i < S; ++i) {
        if (keys[i].empty()) continue;
        auto it = readGroupIndex.find(keys[i]);
        if (it != readGroupIndex.end() && it->second != int32_t(i))
            return refuse("read group " + keys[i] + " is in another slot");
        if (i < readGroups.size() && !readGroups[i].key.empty() && readGroups[i].key != keys[i])
            return refuse("slot " + std::to_string(i) + " holds read group " + keys[i] + " instead of " +
                          readGroups[i].key);
    }
    // An id list known from an earlier table must match exactly.
    if (partialLoaded) {
        for (const auto& kv : names) {
            auto it = readGroupNames.find(kv.first);
            if (it != readGroupNames.end() && it->second != kv.second)
                return refuse("read group names of " + kv.first + " differ");
        }
    }

    // Accepted: take the arguments, the dimensions and the registry.
    const bool cyclesChange = a.maximum_cycle_value != args.maximum_cycle_value;
    args = a;
    if (cyclesChange) {
        args.maximum_cycle_value = a.maximum_cycle_value + 1;
        setMaximumCycle(a.maximum_cycle_value);
    }
    // The dimensions come from the file, already checked against its own arguments.
    qualityCells = qc;
    mismatchContextCells = int32_t(mC);
    indelContextCells = int32_t(iC);
    minCountedQuality = mcq;
    minCycle = minC;
    maxCycle = maxC;
    cycleCells = int32_t(yC);
    eventCells[0] = int32_t(e0);
    eventCells[1] = eventCells[2] = int32_t(e1);
    readGroupCells = int32_t(cells);
    // The slot vectors only grow, so slots filled by earlier tables stay in place.
    if (readGroupTables.size() < S) readGroupTables.resize(S);
    if (readGroups.size() < S) readGroups.resize(S);
    for (uint32_t i = 0; i < S; ++i) {
        if (keys[i].empty()) continue;
        // Slots taken from a file get platform -1.
        readGroups[i].platform = -1;
        readGroups[i].key = keys[i];
        readGroupIndex[keys[i]] = int32_t(i);
    }
    for (auto& kv : names) readGroupNames[kv.first] = std::move(kv.second);
    // From now on every further partial table is compared with these arguments and names.
    partialLoaded = true;
    return true;
}
