// The ".idx" linear / interval-tree index.
#include "readdata/index/linear_index.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "base/env.h"
#include "base/error.h"
#include "base/startup_check.h"
#include "readdata/io/bin_io.h"
#include "readdata/io/io_handle.h"

namespace {

// When the stream reports no error, a failed read or write is taken to have hit the end of the
// file, so "file truncated" is given.
const char* errorText(IOHandle* h) { return h->error() ? h->strerror() : "file truncated"; }

} // namespace

// ---------------------------------------------------------------- linear

LinearChrIndex::LinearChrIndex(const char* contig, uint32_t width) : ChrIndex(contig), binWidth(width) {}

// Builds one offset per bin of binWidth bases, counted from bin lead. offsets[k] is where the data
// of the first record starting in bin lead+k or later begins, and finalize appends the data end.
// Example with binWidth 8000 after setStart(100): records at 16500 (data ending at 150), 17000
// (200) and 40000 (260) give lead 2 and [100], then no change, then [100,200,200,200]; finalize
// makes [100,200,200,200,260].
void LinearChrIndex::add(uint32_t s, uint32_t e, off_t off)
{
    // Records must come in start order; the message gives 1-based positions.
    if (s < pos)
        throw InvalidArgument(
            format_error("Index of %s: record start %u is below the previous start %u", name.c_str(), s + 1, pos + 1));
    // The longest record span lets query look back far enough to catch records that start before
    // the queried range but reach into it.
    longest = std::max(longest, (int32_t)(e - s));
    uint32_t w = s / binWidth;
    size_t d;
    if (offsets.empty()) {
        lead = w;
        d = 1;
    } else {
        d = w - lead + 1;
    }
    // New bins, including skipped empty ones, take end. end is still the previous record's data
    // end, which is where this record's data begins. A record in an existing bin adds nothing.
    offsets.resize(d, end);
    end = off;
    pos = s;
    count += 1;
}

void LinearChrIndex::finalize() { offsets.push_back(end); }

// The end of the range is not used: the chunk runs from the first bin that can hold an overlapping
// record to the contig's data end. With the example offsets and longest 500, beg 41000 gives from
// 40500, bin 5, i 3 and the chunk (200, 260).
bool LinearChrIndex::query(uint32_t beg, uint32_t, std::vector<GenomeIndex::Chunk>& chunks)
{
    uint32_t from = beg > (uint32_t)longest ? beg - (uint32_t)longest : 0;
    int64_t i = (int64_t)(from / binWidth) - (int64_t)lead;
    // False when there are no bins or the look-back point lies past them. A negative i, for a
    // range before lead, is clamped to the first bin.
    if (offsets.empty() || i >= (int64_t)offsets.size()) return false;
    chunks.emplace_back(offsets[std::max<int64_t>(i, 0)], offsets.back());
    return true;
}

void LinearChrIndex::add(const GenomeIndex::ContigIndex& otherBase, const BlockMap& map)
{
    const LinearChrIndex* other = dynamic_cast<const LinearChrIndex*>(&otherBase);
    if (!other)
        throw InvalidArgument(format_error("Index of %s: cannot merge a contig index of another kind", name.c_str()));
    // An index with no records and no bins adopts the other's bin width; otherwise the two widths
    // must match.
    if (count == 0 && offsets.empty())
        binWidth = other->binWidth;
    else if (binWidth != other->binWidth)
        throw InvalidArgument(format_error("Index of %s: cannot merge bins of %u bases into bins of %u bases",
                                           name.c_str(), other->binWidth, binWidth));
    // The other's data is taken to follow this contig's data directly, so with an empty map every
    // offset moves by end - other->begin.
    OffsetMover move(map, end - other->begin);
    count += other->count;
    longest = std::max(longest, other->longest);
    if (!other->offsets.empty()) {
        // t is the first bin number past this index's offsets, and u is the other's lead plus its
        // offset count less one. Bins t to u-1 are filled from the other's offsets, moved into
        // this file. Bins below the other's lead take its first offset, and bins already present
        // keep this index's own offsets.
        int64_t t = (int64_t)lead + (int64_t)offsets.size();
        int64_t u = (int64_t)other->lead + (int64_t)other->offsets.size() - 1;
        if (t < u) {
            offsets.resize(u - lead);
            for (int64_t b = t; b < u; ++b)
                offsets[b - lead] = move(other->offsets[std::max<int64_t>(0, b - other->lead)]);
        }
    }
    // end moves to where the other's data ends in this file.
    end = move(other->end);
}

void LinearChrIndex::skipHead(int n, off_t off)
{
    count -= n;
    // Offsets ascend, so raising the leading ones below off to off, and stopping at the first that
    // is not below, makes every bin point at or after the first kept record.
    for (int64_t& o : offsets) {
        if (o >= off) break;
        o = off;
    }
    begin = off;
}

// Widens bins by an integer factor f = floor(threshold × data bytes / (largest bin's bytes ×
// records)). Example: threshold 100, 1,000,000 bytes, a largest bin of 10,000 bytes and 5,000
// records give f 2. A threshold of 0, as set for sharded output, gives f 0 and no change. Bins of
// 128000 bases, as set for gVCF, are never widened.
void LinearChrIndex::optimize(double threshold)
{
    if (offsets.size() < 2 || binWidth == 128000) return;
    double total = (double)(offsets.back() - offsets.front());
    int64_t maxBin = 0;
    for (size_t i = 1; i < offsets.size(); ++i) maxBin = std::max(maxBin, offsets[i] - offsets[i - 1]);
    double divisor = (double)maxBin * (double)count;
    if (divisor == 0) return;
    double fd = std::floor(threshold * total / divisor);
    if (!(fd > 1) || fd > 1e9) return;
    int64_t f = (int64_t)fd;
    // Bins are counted from bin 0, so the bins before lead are included. New bin j takes the old
    // offset of bin j×f, clamped to the first offset. Example: [100,200,200,200,260] with lead 2
    // and f 2 gives 6 bins, 3 new ones, [100,100,200,260] and 16000-base bins.
    int64_t bins = (int64_t)offsets.size() - 1 + lead;
    int64_t nbNew = (bins + f - 1) / f;
    std::vector<int64_t> merged;
    merged.reserve(nbNew + 1);
    for (int64_t j = 0; j < nbNew; ++j) merged.push_back(offsets[std::max<int64_t>(0, j * f - lead)]);
    merged.push_back(offsets.back());
    offsets.swap(merged);
    // The merged offsets start at bin 0, so lead is reset.
    lead = 0;
    binWidth = (uint32_t)(f * binWidth);
}

// Reads the name, bin width, bin count nb, longest span, one unused int and the record count, then
// nb + 1 offsets, the last being the data end. Bins in the file start at bin 0, hence lead 0.
bool LinearChrIndex::readFrom(IOHandle* in)
{
    int32_t width, nb, lng, ignored, cnt;
    if (!bin_io::readString(in, name) || !bin_io::readInt(in, width) || !bin_io::readInt(in, nb) ||
        !bin_io::readInt(in, lng) || !bin_io::readInt(in, ignored) || !bin_io::readInt(in, cnt))
        return false;
    // A bin width of 0 or a negative bin count cannot be used: refuse.
    if (width <= 0 || nb < 0) {
        errno = EINVAL;
        return false;
    }
    binWidth = (uint32_t)width;
    longest = lng;
    count = cnt;
    lead = 0;
    if (!bin_io::readVector(in, offsets, (size_t)nb + 1)) return false;
    // begin and end come from the first and last offsets.
    begin = offsets.front();
    end = offsets.back();
    return true;
}

bool LinearChrIndex::writeTo(IOHandle* out)
{
    bin_io::Writer w;
    w.putString(name);
    int64_t entries = (int64_t)offsets.size();
    // Writes the layout readFrom reads: bins 0 to lead+size-2, with the bins before lead repeating
    // the first offset. With no offsets, it writes a bin count of 0 and end alone.
    int32_t nb = entries ? (int32_t)(entries + lead - 1) : 0;
    w.putInt((int32_t)binWidth);
    w.putInt(nb);
    w.putInt(longest);
    // The field readFrom skips is written as 0.
    w.putInt(0);
    w.putInt(count);
    for (int64_t i = 0; i <= nb; ++i)
        w.putLong(entries ? offsets[std::min<int64_t>(std::max<int64_t>(0, i - lead), entries - 1)] : end);
    return w.flushTo(out);
}

// ---------------------------------------------------------------- interval tree

namespace {

bool nodeLess(const IntervalTreeChrIndex::Node& a, const IntervalTreeChrIndex::Node& b)
{
    // A total order on all four fields, so sorting and insertion place equal-start nodes the same
    // way every time.
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    if (a.beginOffset != b.beginOffset) return a.beginOffset < b.beginOffset;
    return a.endOffset < b.endOffset;
}

} // namespace

IntervalTreeChrIndex::IntervalTreeChrIndex(const char* contig) : ChrIndex(contig) {}

void IntervalTreeChrIndex::insert(const Node& n)
{
    // upper_bound puts a node after any equal ones; the maxEnd values go stale until computeMaxEnd
    // runs again.
    nodes.insert(std::upper_bound(nodes.begin(), nodes.end(), n, nodeLess), n);
    dirty_ = true;
}

void IntervalTreeChrIndex::setStart(off_t offset)
{
    begin = end = offset;
    // The pending group restarts at offset too, so the first node's data begins at the contig's
    // start.
    group.beginOffset = group.endOffset = offset;
    group.count = 0;
}

// Collects records into a group of up to kGroupSize. The group spans from its first record's start
// to the latest record's end. Its data runs from where the previous group ended to this record's
// data end. A full group is inserted as a node, and the next group begins at that node's
// endOffset.
void IntervalTreeChrIndex::add(uint32_t s, uint32_t e, off_t off)
{
    if (s < pos)
        throw InvalidArgument(
            format_error("Index of %s: record start %u is below the previous start %u", name.c_str(), s + 1, pos + 1));
    count += 1;
    if (group.count == 0) {
        group.start = s;
        group.end = e;
        group.count = 1;
    } else {
        group.end = e;
        group.count += 1;
    }
    group.endOffset = off;
    end = off;
    pos = s;
    if (group.count >= kGroupSize) {
        insert(group);
        group.count = 0;
        group.beginOffset = group.endOffset;
    }
}

void IntervalTreeChrIndex::finalize()
{
    // Flushes the partly filled group as the last node.
    insert(group);
    group.count = 0;
    group.beginOffset = group.endOffset;
}

void IntervalTreeChrIndex::add(const GenomeIndex::ContigIndex& otherBase, const BlockMap& map)
{
    const IntervalTreeChrIndex* other = dynamic_cast<const IntervalTreeChrIndex*>(&otherBase);
    if (!other)
        throw InvalidArgument(format_error("Index of %s: cannot merge a contig index of another kind", name.c_str()));
    // An empty other leaves this index unchanged.
    if (other->count <= 0) return;
    OffsetMover move(map, end - other->begin);
    count += other->count;
    end = move(other->end);
    Node last;
    bool any = false;
    for (const Node& n : other->nodes) {
        Node c = n;
        c.beginOffset = move(n.beginOffset);
        c.endOffset = move(n.endOffset);
        insert(c);
        last = c;
        any = true;
    }
    if (any) group = last;
}

// Nodes are visited in start order while their data begins before off. Nodes whose data ends by
// off are dropped, and the others are clipped to begin at off. From the first node beginning at or
// after off, the rest are kept as they are. The group's beginOffset is raised likewise, but not
// past its endOffset.
void IntervalTreeChrIndex::skipHead(int n, off_t off)
{
    count -= n;
    size_t out = 0, i = 0;
    for (; i < nodes.size() && nodes[i].beginOffset < off; ++i) {
        if (nodes[i].endOffset <= off) continue; // removed
        nodes[i].beginOffset = off;
        nodes[out++] = nodes[i];
    }
    for (; i < nodes.size(); ++i) nodes[out++] = nodes[i];
    nodes.resize(out);
    if (group.beginOffset < off) group.beginOffset = std::min<int64_t>(off, group.endOffset);
    dirty_ = true;
    begin = off;
}

// Treats the sorted array as an implicit balanced tree: the middle of [lo, hi) is the root and
// each half is a subtree. Each root's maxEnd becomes the greatest end in its range; an empty range
// gives 0.
uint32_t IntervalTreeChrIndex::computeMaxEnd(size_t lo, size_t hi)
{
    if (lo >= hi) return 0;
    size_t mid = lo + (hi - lo) / 2;
    uint32_t m = nodes[mid].end;
    m = std::max(m, computeMaxEnd(lo, mid));
    m = std::max(m, computeMaxEnd(mid + 1, hi));
    nodes[mid].maxEnd = m;
    return m;
}

void IntervalTreeChrIndex::computeMaxEnd()
{
    computeMaxEnd(0, nodes.size());
    dirty_ = false;
}

// In-order walk, so nodes are seen by ascending start. A subtree whose maxEnd does not pass beg is
// skipped. The first node starting at or after stop ends the whole search, since no later node can
// start earlier. Example: nodes (0,50), (40,120) and (100,200) with range [60,110) skip the first
// node and give chunks for the other two.
void IntervalTreeChrIndex::queryRange(size_t lo, size_t hi, uint32_t beg, uint32_t stop,
                                      std::vector<GenomeIndex::Chunk>& chunks, bool& stopped) const
{
    if (lo >= hi || stopped) return;
    size_t mid = lo + (hi - lo) / 2;
    const Node& n = nodes[mid];
    if (n.maxEnd <= beg) return; // nothing in this subtree reaches beg
    queryRange(lo, mid, beg, stop, chunks, stopped);
    if (stopped) return;
    if (n.start >= stop) {
        stopped = true;
        return;
    }
    if (beg < n.end) chunks.emplace_back(n.beginOffset, n.endOffset);
    queryRange(mid + 1, hi, beg, stop, chunks, stopped);
}

bool IntervalTreeChrIndex::query(uint32_t beg, uint32_t stop, std::vector<GenomeIndex::Chunk>& chunks)
{
    // maxEnd values are rebuilt lazily, only after inserts or skipHead have made them stale.
    if (dirty_) computeMaxEnd();
    std::vector<GenomeIndex::Chunk> found;
    bool stopped = false;
    queryRange(0, nodes.size(), beg, stop, found, stopped);
    if (found.empty()) return false;
    // Merged with shift 0, so the chunks of consecutive groups that meet or overlap become one
    // byte range. They are appended only after merging, so chunks already in the caller's vector
    // are not merged with them.
    mergeChunks(found, 0);
    chunks.insert(chunks.end(), found.begin(), found.end());
    return true;
}

// Each node is stored as a 1-based start, end, data offset and data size, and is turned into a
// 0-based start and an end offset. begin and end become the smallest data offset and the greatest
// data end; with k 0, begin stays at the int64 maximum.
bool IntervalTreeChrIndex::readFrom(IOHandle* in)
{
    int32_t k;
    if (!bin_io::readString(in, name) || !bin_io::readInt(in, k)) return false;
    if (k < 0) {
        errno = EINVAL;
        return false;
    }
    nodes.clear();
    begin = std::numeric_limits<int64_t>::max();
    end = 0;
    for (int32_t i = 0; i < k; ++i) {
        int32_t s, e, size;
        int64_t off;
        if (!bin_io::readInt(in, s) || !bin_io::readInt(in, e) || !bin_io::readLong(in, off) ||
            !bin_io::readInt(in, size))
            return false;
        Node n;
        n.start = (uint32_t)(s - 1);
        n.end = (uint32_t)e;
        n.beginOffset = off;
        n.endOffset = off + size;
        n.count = 0;
        begin = std::min<int64_t>(begin, n.beginOffset);
        end = std::max<int64_t>(end, n.endOffset);
        nodes.push_back(n);
    }
    std::stable_sort(nodes.begin(), nodes.end(), nodeLess);
    computeMaxEnd();
    // count becomes the number of nodes, since the file holds no record count.
    count = k;
    return true;
}

// Inverse of readFrom; the data size is cut to 32 bits, which save checks before calling.
bool IntervalTreeChrIndex::writeTo(IOHandle* out)
{
    bin_io::Writer w;
    w.putString(name);
    w.putInt((int32_t)nodes.size());
    for (const Node& n : nodes) {
        w.putInt((int32_t)(n.start + 1));
        w.putInt((int32_t)n.end);
        w.putLong(n.beginOffset);
        w.putInt((int32_t)(n.endOffset - n.beginOffset));
    }
    return w.flushTo(out);
}

// ---------------------------------------------------------------- the index

int32_t LinearIndex::processType()
{
    // 0 means not yet read. The setting is read once and kept, and two threads reading it at the
    // same time store the same value.
    static std::atomic<int32_t> type{0};
    int32_t t = type.load(std::memory_order_relaxed);
    if (t == 0) {
        // Value 2 selects the interval tree; any other accepted value selects the linear index.
        t = envWhole("VCF_INDEX_TYPE", "VCF_INDEX_TYPE", 1, 2, 1) == 2 ? kIntervalTree : kLinear;
        type.store(t, std::memory_order_relaxed);
    }
    return t;
}

// A bad type stops the run when it starts rather than when an index is made.
static const StartupCheck indexTypeCheck("readdata: VCF_INDEX_TYPE", [] { LinearIndex::processType(); });

// gVCF data gets 128000-base bins and other data 8000. Sharded output gets threshold 0, which
// makes optimize leave the bins as they are.
LinearIndex::LinearIndex(const Param& param)
    : GenomeIndex(param), binWidth(param.gvcf ? 128000 : 8000), optimizeThreshold(param.sharded ? 0 : 100)
{
    header.type = processType();
}

GenomeIndex* LinearIndex::createEmpty()
{
    // The copy is built from a default Param, so format and the flags are not carried over. For
    // the linear kind it takes the bin width of the first linear contig index in name order, which
    // optimize or a loaded file may have widened.
    LinearIndex* li = new LinearIndex(Param());
    li->setContigs(contigs);
    li->header = header;
    li->binWidth = binWidth;
    li->optimizeThreshold = optimizeThreshold;
    if (header.type == kLinear) {
        for (const auto& kv : contigIndexes) {
            if (auto* lc = dynamic_cast<LinearChrIndex*>(kv.second)) {
                li->binWidth = lc->binWidth;
                break;
            }
        }
    }
    return li;
}

GenomeIndex::ContigIndex* LinearIndex::newContigIndex(const char* contig)
{
    if (header.type == kIntervalTree) return new IntervalTreeChrIndex(contig);
    return new LinearChrIndex(contig, binWidth);
}

namespace {

// Size and modification time of the data file; -1 when unknown.
void queryDataFile(const char* dataPath, int64_t& size, int64_t& mtime)
{
    size = mtime = -1;
    std::unique_ptr<IOHandle> h(IOHandle::open(dataPath, "q"));
    if (!h) return;
    size = h->size();
    mtime = h->mtime();
    h->close();
}

} // namespace

bool LinearIndex::load(const char* dataPath)
{
    std::string idx = std::string(dataPath) + ".idx";
    std::unique_ptr<IOHandle> in(IOHandle::open(idx.c_str(), "r"));
    if (!in) {
        fprintf(stderr, "Failed to open index file %s: %s\n", idx.c_str(), strerror(errno));
        return false;
    }
    Header h;
    h.properties.clear();
    bool ok = bin_io::readInt(in.get(), h.magic) && bin_io::readInt(in.get(), h.type) &&
              bin_io::readInt(in.get(), h.version) && bin_io::readString(in.get(), h.path) &&
              bin_io::readLong(in.get(), h.fileSize) && bin_io::readLong(in.get(), h.timestamp) &&
              bin_io::readString(in.get(), h.md5) && bin_io::readInt(in.get(), h.flags);
    if (ok && h.magic == kMagic && (h.type == kLinear || h.type == kIntervalTree)) {
        if (h.version >= 3) {
            int32_t n = 0;
            ok = bin_io::readInt(in.get(), n) && n >= 0;
            for (int32_t i = 0; ok && i < n; ++i) {
                std::string k, v;
                ok = bin_io::readString(in.get(), k) && bin_io::readString(in.get(), v);
                if (ok) h.properties.emplace_back(std::move(k), std::move(v));
            }
        } else {
            // Before version 3, flag 0x8000 marks a dictionary of name and length pairs. It is
            // kept as "DICT:" properties, as in version 3, and the header is marked version 3 in
            // memory.
            if (h.flags & 0x8000) {
                int32_t n = 0;
                ok = bin_io::readInt(in.get(), n) && n >= 0;
                for (int32_t i = 0; ok && i < n; ++i) {
                    std::string name;
                    int32_t size;
                    ok = bin_io::readString(in.get(), name) && bin_io::readInt(in.get(), size);
                    if (ok) h.properties.emplace_back("DICT:" + name, std::to_string(size));
                }
                h.flags &= ~0x8000;
            }
            h.version = 3;
        }
    }
    if (!ok) {
        fprintf(stderr, "Failed to load header from index file %s: %s\n", idx.c_str(), errorText(in.get()));
        return false;
    }
    if (h.magic != kMagic || (h.type != kLinear && h.type != kIntervalTree)) {
        fprintf(stderr, "File %s is not an index file\n", idx.c_str());
        return false;
    }

    int64_t size, mtime;
    queryDataFile(dataPath, size, mtime);
    // A size recorded in the header must equal the data file's; when either is unknown, the check
    // is skipped.
    if (size >= 0 && h.fileSize != kUnknown && h.fileSize != size) {
        fprintf(stderr, "File size mismatch in index header %s\n", idx.c_str());
        return false;
    }
    // The data file changed after the index recorded it.
    if (mtime >= 0 && h.timestamp != kUnknown && (uint64_t)mtime * 1000 > (uint64_t)h.timestamp)
        fprintf(stderr, "Warning: outdated index file %s\n", idx.c_str());
    header = h;

    // Each "DICT:" property enters its contig with no index and length 0, in property order; names
    // already known keep their place.
    for (const auto& p : header.properties) {
        if (p.first.compare(0, 5, "DICT:") != 0) continue;
        auto pib = contigIndexes.emplace(p.first.substr(5), nullptr);
        if (pib.second) contigs.push_back(Contig{pib.first->first.c_str(), 0, 0});
    }

    int32_t m = 0;
    ok = bin_io::readInt(in.get(), m) && m >= 0;
    for (int32_t i = 0; ok && i < m; ++i) {
        std::unique_ptr<ChrIndex> ci;
        if (header.type == kIntervalTree)
            ci.reset(new IntervalTreeChrIndex(nullptr));
        else
            ci.reset(new LinearChrIndex(nullptr, binWidth));
        // readFrom replaces the bin width given to LinearChrIndex with the one stored in the file.
        ok = ci->readFrom(in.get());
        if (!ok) break;
        auto it = contigIndexes.find(ci->name);
        // A contig that already has an index, whether from this file or from before the load, is
        // refused with EINVAL.
        if (it != contigIndexes.end() && it->second) {
            errno = EINVAL; // a contig listed twice
            ok = false;
            break;
        }
        addContigIndex(ci.release());
    }
    if (!ok) {
        fprintf(stderr, "Failed to load indices from index file %s: %s\n", idx.c_str(),
                in->error() ? in->strerror() : (errno == EINVAL ? "invalid chromosome record" : "file truncated"));
        return false;
    }
    // The total is recomputed over every registered contig index rather than kept from the
    // additions made by addContigIndex.
    total = 0;
    for (const auto& kv : contigIndexes)
        if (kv.second) total += kv.second->count;
    in->close();
    return true;
}

bool LinearIndex::save(const char* dataPath)
{
    int64_t size, mtime;
    queryDataFile(dataPath, size, mtime);
    header.magic = kMagic;
    header.version = 3;
    header.path = recordedPath.empty() ? std::string(dataPath) : recordedPath;
    header.fileSize = size >= 0 ? size : kUnknown;
    // The timestamp is kept in milliseconds, since load compares it with mtime × 1000.
    header.timestamp = mtime >= 0 ? mtime * 1000 : kUnknown;
    header.flags = 0;
    // Old "DICT:" properties are replaced by the current contig list with its lengths.
    header.properties.erase(std::remove_if(header.properties.begin(), header.properties.end(),
                                           [](const std::pair<std::string, std::string>& p) {
                                               return p.first.compare(0, 5, "DICT:") == 0;
                                           }),
                            header.properties.end());
    for (const Contig& c : contigs) {
        char len[16];
        snprintf(len, sizeof len, "%u", c.length);
        header.properties.emplace_back(std::string("DICT:") + c.name, len);
    }
    // Bins are optimized before writing, so the index in memory changes too.
    for (auto& kv : contigIndexes)
        if (kv.second) static_cast<ChrIndex*>(kv.second)->optimize(optimizeThreshold);

    std::string idx = std::string(dataPath) + ".idx";
    std::unique_ptr<IOHandle> out(IOHandle::open(idx.c_str(), "w"));
    if (!out) {
        fprintf(stderr, "Failed to create index file %s: %s\n", idx.c_str(), strerror(errno));
        return false;
    }
    bin_io::Writer w;
    w.putInt(header.magic);
    w.putInt(header.type);
    w.putInt(header.version);
    w.putString(header.path);
    w.putLong(header.fileSize);
    w.putLong(header.timestamp);
    w.putString(header.md5);
    w.putInt(header.flags);
    w.putInt((int32_t)header.properties.size());
    for (const auto& p : header.properties) {
        w.putString(p.first);
        w.putString(p.second);
    }
    if (!w.flushTo(out.get())) {
        fprintf(stderr, "Failed to save header to index file %s: %s\n", idx.c_str(), errorText(out.get()));
        out->close();
        // Any failure after the file is created removes the partial index file.
        remove(idx.c_str());
        return false;
    }
    int32_t m = 0;
    // The count covers only contigs in the list that have an index, and the loop below writes them
    // in list order.
    for (const Contig& c : contigs) {
        auto it = contigIndexes.find(c.name);
        if (it != contigIndexes.end() && it->second) ++m;
    }
    w.putInt(m);
    bool ok = w.flushTo(out.get());
    const char* why = nullptr;
    for (const Contig& c : contigs) {
        if (!ok) break;
        auto it = contigIndexes.find(c.name);
        if (it == contigIndexes.end() || !it->second) continue;
        // The file holds an interval's byte size in 32 bits: a larger one
        // would be written wrong, so the index is refused instead.
        if (auto* tree = dynamic_cast<IntervalTreeChrIndex*>(it->second)) {
            for (const auto& n : tree->nodes)
                if (n.endOffset - n.beginOffset > INT32_MAX) why = "an interval spans more than 2 GiB of data";
            if (why) {
                ok = false;
                break;
            }
        }
        ok = static_cast<ChrIndex*>(it->second)->writeTo(out.get());
    }
    if (!ok) {
        fprintf(stderr, "Failed to save indices to index file %s: %s\n", idx.c_str(), why ? why : errorText(out.get()));
        out->close();
        remove(idx.c_str());
        return false;
    }
    if (out->close() != 0) {
        print_error("Failed to close file %s: %s", idx.c_str(), out->strerror());
        remove(idx.c_str());
        return false;
    }
    return true;
}
