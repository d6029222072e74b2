// The ".tbi" tabix index.
#include "readdata/index/tabix.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <strings.h>

#include "base/error.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/bin_io.h"
#include "readdata/io/io_handle.h"

namespace {

// Gives the handle's own error text when it reports an error; otherwise a short read means the
// data simply ended, so "file truncated" is reported instead.
const char* errorText(IOHandle* h) { return h->error() ? h->strerror() : "file truncated"; }

// First bin number of the level whose bins span 2^sh bases.
inline uint32_t firstBin(int sh) { return ((1u << (29 - sh)) - 1) / 7; }

typedef std::map<uint32_t, std::vector<Tabix::Chunk>> BinMap;

// The pseudo-bin of a contig record: its first chunk the offsets where the
// contig's records begin and end, its second the number of records with
// coordinates and without.
constexpr uint32_t kPseudoBin = Tabix::kMaxBin;

// Offsets spanning every chunk of the contig's bins.
Tabix::Chunk extentOf(const Tabix::Index& ci)
{
    // Starting from (max, 0) lets the first real chunk set both ends. Pseudo-bins are skipped
    // because their chunks hold counts, not offsets.
    Tabix::Chunk out(std::numeric_limits<int64_t>::max(), 0);
    for (const auto& kv : ci.bins) {
        if (kv.first >= Tabix::kMaxBin) continue;
        for (const Tabix::Chunk& c : kv.second) {
            out.first = std::min(out.first, c.first);
            out.second = std::max(out.second, c.second);
        }
    }
    // With no real chunk, first is still the int64 maximum and so exceeds second. The contig's own
    // begin and end offsets are used instead.
    if (out.first > out.second) out = Tabix::Chunk(ci.begin, ci.end);
    return out;
}

} // namespace

// ---------------------------------------------------------------- contig index

Tabix::Index::Index(const char* contig) : GenomeIndex::ContigIndex(contig), lastBin(bins.end()) {}

Tabix::Index::~Index()
{
    // A contig index destroyed while readers hold it: report, do not crash.
    if (refcnt != 0) print_error("Tabix index of %s destroyed while %d readers use it", name.c_str(), refcnt);
}

uint32_t Tabix::binOf(uint32_t beg, uint32_t end)
{
    // Searches from the smallest level (2^14 bases) upward for the first level where the first and
    // last base share one bin. Example: [0, 20000) has last 19999. At sh=14 the blocks are 0 and
    // 1, so they differ. At sh=17 both are 0, so the result is firstBin(17) + 0 = 4095/7 = 585.
    uint32_t last = end > beg ? end - 1 : beg;
    for (int sh = 14; sh <= 29; sh += 3)
        if ((beg >> sh) == (last >> sh)) return firstBin(sh) + (beg >> sh);
    // Reached only when beg and last differ at shift 29, since the sh=29 step returns bin 0
    // whenever both are below 2^29.
    return 0;
}

void Tabix::Index::add(uint32_t s, uint32_t e, off_t off)
{
    // Records must come with non-decreasing starts: the linear index and the merging of chunks in
    // consecutive bins both rely on this order.
    if (s < pos)
        throw InvalidArgument(
            format_error("Index of %s: record start %u is below the previous start %u", name.c_str(), s + 1, pos + 1));
    // An empty or reversed range is treated as the single base at s.
    if (e <= s) e = s + 1;
    if (e - 1 >= kMaxPosition)
        throw RuntimeError(format_error("Record %s:%u-%u reaches beyond position 536870912, which a .tbi index "
                                        "cannot hold; write an uncompressed file with a .idx index instead",
                                        name.c_str(), s + 1, e));
    // The window of the record's first base. The first record fixes firstWindow.
    uint32_t w = s >> 14;
    if (linear.empty()) firstWindow = (int32_t)w;
    // New windows up to the record's last base are filled with `end`, the offset where this record
    // begins. Windows that already exist keep their earlier offset. Example: firstWindow=2 and one
    // window exist, and a record spans windows 2..4. Then d=2, and windows 3 and 4 get this
    // record's start.
    int64_t d = (int64_t)((e - 1) >> 14) - firstWindow;
    if (d >= (int64_t)linear.size()) linear.resize(d + 1, end);

    uint32_t b = binOf(s, e);
    // A record in the same bin as the previous one only moves that chunk's end to off. Returning
    // to a bin after visiting another starts a new chunk there, running from the previous record's
    // end to off.
    if (lastBin != bins.end() && lastBin->first == b) {
        lastBin->second.back().second = off;
    } else {
        auto it = bins.emplace(b, std::vector<Chunk>()).first;
        it->second.emplace_back(end, off);
        lastBin = it;
    }
    // end now marks where the next record will begin.
    end = off;
    pos = s;
    count += 1;
}

bool Tabix::Index::query(uint32_t beg, uint32_t stop, std::vector<GenomeIndex::Chunk>& chunks)
{
    // Query bounds are clamped to the last position a .tbi can hold, so bin numbers stay inside
    // the scheme.
    const uint32_t kLast = kMaxPosition - 1;
    uint32_t last = stop > beg ? stop - 1 : beg;
    beg = std::min(beg, kLast);
    last = std::min(last, kLast);
    int64_t minOff = 0;
    // minOff is the linear offset of beg's window, clamped into the stored windows. Chunks ending
    // at or before it cannot hold a record that reaches beg.
    if (!linear.empty()) {
        int64_t w = (int64_t)(beg >> 14) - firstWindow;
        w = std::max<int64_t>(0, std::min<int64_t>(w, (int64_t)linear.size() - 1));
        minOff = linear[w];
    }
    std::vector<GenomeIndex::Chunk> found;
    // At each level from 2^29 down to 2^14, the bins from beg's block to last's block are found by
    // range lookup in the ordered map. The largest reachable bin is 4681 + 32767 = 37448, so the
    // pseudo-bin 37450 is never returned.
    for (int sh = 29; sh >= 14; sh -= 3) {
        uint32_t f = firstBin(sh);
        auto it = bins.lower_bound(f + (beg >> sh));
        auto stopIt = bins.upper_bound(f + (last >> sh));
        for (; it != stopIt; ++it)
            for (const Chunk& c : it->second)
                if (c.second > minOff) found.emplace_back(c.first, c.second);
    }
    if (found.empty()) return false;
    // The collected chunks are sorted and combined by mergeChunks before being appended, so the
    // caller gets them after any chunks it already held.
    mergeChunks(found, 0);
    chunks.insert(chunks.end(), found.begin(), found.end());
    return true;
}

void Tabix::Index::add(const GenomeIndex::ContigIndex& otherBase, const BlockMap& map)
{
    // Only another Tabix::Index can be merged, since bins and linear windows must share this
    // scheme.
    const Index* other = dynamic_cast<const Index*>(&otherBase);
    if (!other)
        throw InvalidArgument(format_error("Index of %s: cannot merge a contig index of another kind", name.c_str()));
    if (other->count < 1) return;
    // Each of other's offsets is passed through move, which is built from the block map and the
    // gap between this index's end and the other's begin.
    OffsetMover move(map, end - other->begin);
    count += other->count;
    int64_t t = (int64_t)firstWindow + (int64_t)linear.size();
    int64_t u = (int64_t)other->firstWindow + (int64_t)other->linear.size();
    // Only windows past this index's last one are taken from other; an index before other's first
    // window is clamped to 0. Example: this has firstWindow 0 and 5 windows (t=5), and other has
    // firstWindow 3 and 4 windows (u=7). Windows 5 and 6 then take other's linear[2] and
    // linear[3].
    if (t < u) {
        linear.resize(u - firstWindow);
        for (int64_t w = t; w < u; ++w)
            linear[w - firstWindow] = move(other->linear[std::max<int64_t>(0, w - other->firstWindow)]);
    }
    end = move(other->end);
    for (const auto& kv : other->bins) {
        // A pseudo-bin describes its own piece only; save writes the merged one.
        if (kv.second.empty() || kv.first >= kMaxBin) continue;
        std::vector<Chunk>& mine = bins[kv.first];
        for (const Chunk& c : kv.second) mine.emplace_back(move(c.first), move(c.second));
    }
    pos = std::max(pos, other->pos);
    // lastBin is set to the highest bin, so a following add extends a chunk only when it lands in
    // that bin.
    lastBin = bins.empty() ? bins.end() : std::prev(bins.end());
}

void Tabix::Index::skipHead(int n, off_t off)
{
    // Removes the first n records, which lie before off.
    count -= n;
    // Leading windows below off are raised to off, stopping at the first one already at or past
    // it.
    for (int64_t& l : linear) {
        if (l >= off) break;
        l = off;
    }
    for (auto& kv : bins) {
        std::vector<Chunk>& v = kv.second;
        size_t i = 0;
        while (i < v.size() && v[i].second <= off) ++i;
        v.erase(v.begin(), v.begin() + i);
        if (!v.empty() && v.front().first <= off) v.front().first = off;
    }
    begin = off;
}

void Tabix::Index::unload()
{
    bins.clear();
    linear.clear();
    linear.shrink_to_fit();
    // firstWindow -1 marks the unloaded state that getContigIndex tests before reloading. lastBin
    // must be reset because clear invalidates it.
    firstWindow = -1;
    lastBin = bins.end();
}

// ---------------------------------------------------------------- bin merging

void Tabix::compressBins(Index& ci, int64_t threshold, bool compressed)
{
    // A threshold of 0 turns merging off, and a single bin has nothing to merge into.
    if (threshold == 0 || ci.bins.size() <= 1) return;
    bool changed = false;
    // Levels go from the smallest bins (sh=14) up to the 2^26 level. Each level's bins run from f
    // to 8*f, e.g. 4681..37448 or 1..8. Processing small levels first lets chunks moved up be
    // moved again when their parent's level comes.
    for (int sh = 14; sh <= 26; sh += 3) {
        uint32_t f = firstBin(sh);
        auto it = ci.bins.lower_bound(f);
        while (it != ci.bins.end() && it->first <= 8 * f) {
            std::vector<Chunk>& v = it->second;
            if (!v.empty()) {
                // For compressed data the span compares the compressed block addresses (virtual
                // offset >> 16); otherwise it compares byte offsets.
                int64_t span =
                    compressed ? (v.back().second >> 16) - (v.front().first >> 16) : v.back().second - v.front().first;
                if (span >= threshold) {
                    ++it;
                    continue;
                }
                // The parent is (bin-1)>>3, e.g. 4681 becomes 585. Creating it with operator[]
                // does not invalidate `it`, since std::map iterators survive insertion.
                std::vector<Chunk>& parent = ci.bins[(it->first - 1) >> 3];
                parent.insert(parent.end(), v.begin(), v.end());
                mergeChunks(parent, compressed ? 16 : 0);
            }
            // Bins that are moved and bins that were already empty are both erased.
            it = ci.bins.erase(it);
            changed = true;
        }
    }
    if (changed)
        for (auto& kv : ci.bins) kv.second.shrink_to_fit();
    // Erasing may have removed the bin lastBin pointed to, so it is reset.
    ci.lastBin = ci.bins.end();
}

void Tabix::compressBins(int64_t threshold, bool compressed)
{
    // Contigs listed without an index (null) are skipped.
    for (auto& kv : contigIndexes)
        if (kv.second) compressBins(static_cast<Index&>(*kv.second), threshold, compressed);
}

// ---------------------------------------------------------------- the index

Tabix::Tabix(const Param& param) : GenomeIndex(param), compressThreshold(param.sharded ? 0 : 65536) {}

Tabix::~Tabix()
{
    // The handle exists only after a lazy load, which keeps it open for reloads.
    if (indexHandle) indexHandle->close();
}

GenomeIndex* Tabix::createEmpty()
{
    // The copy keeps contigs, header and threshold but gets a default Param, so settings such as
    // lazy are not carried over.
    Tabix* t = new Tabix(Param());
    t->setContigs(contigs);
    t->header = header;
    t->compressThreshold = compressThreshold;
    return t;
}

GenomeIndex::ContigIndex* Tabix::newContigIndex(const char* contig) { return new Index(contig); }

namespace {

// Reads one bin into ci (found again when repeated); false on a short read.
bool readBin(IOHandle* in, Tabix::Index& ci)
{
    // Reads one bin as number, chunk count, then chunks. A negative count is rejected as corrupt.
    uint32_t bin;
    int32_t n;
    if (!bin_io::readUInt(in, bin) || !bin_io::readInt(in, n)) return false;
    if (n < 0) return false;
    std::vector<Tabix::Chunk>& v = ci.bins[bin];
    if (!bin_io::readVector(in, v, (size_t)n)) return false;
    // Only bins of the scheme widen begin and end; the pseudo-bin's chunks are not file offsets.
    if (bin < Tabix::kMaxBin && n > 0) {
        ci.begin = std::min<int64_t>(ci.begin, v.front().first);
        ci.end = std::max<int64_t>(ci.end, v.back().second);
        ci.count += n;
    }
    return true;
}

bool isCompressedName(const std::string& dataPath)
{
    // True only when the last suffix of the base name is "gz": "a.vcf.gz" gives true, while
    // "dir.gz/a.vcf" gives false because only the part after the last slash counts.
    size_t slash = dataPath.rfind('/');
    std::string base = slash == std::string::npos ? dataPath : dataPath.substr(slash + 1);
    size_t dot = base.rfind('.');
    return dot != std::string::npos && base.compare(dot + 1, std::string::npos, "gz") == 0;
}

} // namespace

bool Tabix::readRecord(IOHandle* in, Index& ci)
{
    int32_t nBin;
    // A contig record is n_bin, the bins, n_intv, then n_intv linear offsets.
    if (!bin_io::readInt(in, nBin) || nBin < 0) return false;
    for (int32_t i = 0; i < nBin; ++i)
        if (!readBin(in, ci)) return false;
    int32_t nIntv;
    if (!bin_io::readInt(in, nIntv) || nIntv < 0) return false;
    if (!bin_io::readVector(in, ci.linear, (size_t)nIntv)) return false;
    // Linear offsets in the file always start at window 0.
    ci.firstWindow = 0;
    ci.lastBin = ci.bins.end();
    return true;
}

bool Tabix::load(const char* dataPath)
{
    std::string tbi = std::string(dataPath) + ".tbi";
    IOHandle* raw = IOHandle::open(tbi.c_str(), "r");
    if (!raw) {
        // A missing index is told by the caller, with the command that makes it.
        if (errno != ENOENT) setLoadError("Failed to open tabix file %s: %s", tbi.c_str(), strerror(errno));
        return false;
    }
    // The .tbi itself is bgzip-compressed and is read through a BGZF handle.
    std::unique_ptr<IOHandle> in(new BGZFHandle(raw, -1));
    // The header is read as one block, so Header's field order is the file's layout.
    if (!bin_io::readExact(in.get(), &header, sizeof header)) {
        setLoadError("Failed to load header from tabix file %s: %s", tbi.c_str(), errorText(in.get()));
        return false;
    }
    if (header.magic != kMagic) {
        setLoadError("File %s is not a tabix file", tbi.c_str());
        return false;
    }
    // Names.  A negative count or length, a short read, a total other than
    // l_nm, a count other than n_ref or a name given twice are refused.
    std::vector<Index*> order;
    bool ok = header.n_ref >= 0 && header.l_nm >= 0;
    const char* why = nullptr;
    if (!ok) why = "invalid header";
    int64_t used = 0;
    while (ok && (int32_t)order.size() < header.n_ref && used < header.l_nm) {
        std::string name;
        if (!bin_io::readString(in.get(), name)) {
            ok = false;
            break;
        }
        // Each name is counted with its terminating NUL. Example: "chr1" and "chr2" use 5 + 5 = 10
        // bytes, which must equal l_nm.
        used += (int64_t)name.size() + 1;
        auto it = contigIndexes.find(name);
        if (it != contigIndexes.end() && it->second) {
            ok = false;
            why = "contig listed twice";
            break;
        }
        Index* ci = new Index(name.c_str());
        // begin starts at the maximum so readBin's min picks the first real chunk. Contigs left at
        // the maximum are set to 0 after reading.
        ci->begin = std::numeric_limits<int64_t>::max();
        ci->end = 0;
        addContigIndex(ci);
        order.push_back(ci);
    }
    if (ok && (used != header.l_nm || (int32_t)order.size() != header.n_ref)) {
        ok = false;
        why = "names do not match the header";
    }
    if (!ok) {
        setLoadError("Failed to load indices from tabix file %s: %s", tbi.c_str(), why ? why : errorText(in.get()));
        return false;
    }
    // Records.  A record cut short is an error: a truncated index would
    // otherwise lose records silently.
    for (Index* ci : order) {
        // The record's virtual offset is kept so a lazy index can seek back and reload just this
        // contig.
        ci->filePos = in->seek(0, SEEK_CUR);
        ci->count = 0;
        if (!readRecord(in.get(), *ci)) {
            setLoadError("Failed to load indices from tabix file %s: %s", tbi.c_str(), errorText(in.get()));
            return false;
        }
    }
    total = 0;
    for (Index* ci : order) {
        if (ci->begin == std::numeric_limits<int64_t>::max()) ci->begin = 0;
        // A lazy index still reads every record once, to validate it and count records, then drops
        // the bins.
        if (lazy) ci->unload();
        total += ci->count;
    }
    // The no-coordinate count after the records is optional. If it is missing without an I/O
    // error, noCoor keeps its previous value.
    uint64_t trailer;
    size_t got = 0;
    while (got < sizeof trailer) {
        ssize_t n = in->read(reinterpret_cast<char*>(&trailer) + got, sizeof trailer - got);
        if (n <= 0) break;
        got += n;
    }
    if (got == sizeof trailer) {
        noCoor = trailer;
    } else if (in->error()) {
        setLoadError("Failed to load trailer from tabix file %s: %s", tbi.c_str(), in->strerror());
        return false;
    }
    // Remembered for reloads, where gVCF bins are merged by compressed or plain offsets.
    dataCompressed_ = isCompressedName(dataPath);
    {
        // An index older than its data was most likely made for an earlier
        // version of the file: its offsets may point anywhere.
        std::unique_ptr<IOHandle> d(IOHandle::open(dataPath, "q")), t(IOHandle::open(tbi.c_str(), "q"));
        // Only warns, and only when both modification times are known.
        if (d && t && d->mtime() >= 0 && t->mtime() >= 0 && t->mtime() < d->mtime())
            fprintf(stderr, "Warning: the index file %s is older than the data file %s\n", tbi.c_str(), dataPath);
    }
    if (lazy) {
        // A second handle stays open for reloads in getContigIndex; the one used here is closed
        // below.
        indexHandle.reset(in->openAnother(tbi.c_str(), "r"));
        if (!indexHandle) {
            setLoadError("Failed to open tabix file %s: %s", tbi.c_str(), strerror(errno));
            return false;
        }
        indexPath = tbi;
    }
    in->close();
    return true;
}

GenomeIndex::ContigIndex* Tabix::getContigIndex(const char* contig)
{
    auto it = contigIndexes.find(contig);
    if (it == contigIndexes.end() || !it->second) return nullptr;
    Index* ci = static_cast<Index*>(it->second);
    // A non-lazy index is fully loaded, so no counting or locking is done.
    if (!lazy) return ci;
    std::lock_guard<std::mutex> lock(mutex_);
    // Every call raises refcnt under the mutex. Only a caller finding the index unloaded
    // (firstWindow < 0) reads its record again from filePos.
    if (ci->refcnt++ <= 0 && ci->firstWindow < 0) {
        bool ok = indexHandle && ci->filePos >= 0 && indexHandle->seek(ci->filePos, SEEK_SET) >= 0;
        if (ok) {
            ci->count = 0;
            ci->firstWindow = 0;
            ok = readRecord(indexHandle.get(), *ci);
        }
        // On failure, the partial read is dropped and this call's reference undone before
        // throwing, so the next caller retries.
        if (!ok) {
            const char* text = indexHandle ? errorText(indexHandle.get()) : "index file not open";
            ci->unload();
            ci->refcnt -= 1;
            throw RuntimeError(
                format_error("Failed to reload index for %s from file %s, %s", contig, indexPath.c_str(), text));
        }
        // Reloaded gVCF contigs have their small bins merged with a 262144 threshold before use.
        if (gvcf && ci->bins.size() > 1) compressBins(*ci, 262144, dataCompressed_);
    }
    return ci;
}

void Tabix::releaseContigIndex(ContigIndex* ci)
{
    // Must pair with each getContigIndex on a lazy index. The last release frees the bins.
    if (!lazy || !ci) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Index* ti = static_cast<Index*>(ci);
    if (--ti->refcnt <= 0) ti->unload();
}

bool Tabix::save(const char* dataPath)
{
    std::string tbi = std::string(dataPath) + ".tbi";
    IOHandle* raw = IOHandle::open(tbi.c_str(), "w");
    if (!raw) {
        fprintf(stderr, "Failed to create tabix file %s: %s\n", tbi.c_str(), strerror(errno));
        return false;
    }
    std::unique_ptr<IOHandle> out(new BGZFHandle(raw, -1));

    std::string path(dataPath);
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    bool compressed = false;
    size_t dot = base.rfind('.');
    // A ".gz" suffix marks compressed data and is stripped so the suffix before it names the
    // format. Example: "calls.vcf.gz" gives compressed and preset "vcf"; "calls" with no dot gives
    // "vcf".
    if (dot != std::string::npos && base.compare(dot + 1, std::string::npos, "gz") == 0) {
        compressed = true;
        base.resize(dot);
        dot = base.rfind('.');
    }
    std::string preset = !format.empty() ? format : dot != std::string::npos ? base.substr(dot + 1) : "vcf";

    // For a preset matching none of the names, every header field except magic stays 0.
    header = Header();
    header.magic = kMagic;
    if (strcasecmp(preset.c_str(), "sam") == 0) {
        // col_seq, col_beg and col_end are 1-based column numbers; meta is the comment-line
        // character.
        header.format = 1, header.col_seq = 3, header.col_beg = 4, header.col_end = 4, header.meta = '@';
    } else if (strcasecmp(preset.c_str(), "vcf") == 0) {
        header.format = 2, header.col_seq = 1, header.col_beg = 2, header.col_end = 2, header.meta = '#';
    } else if (strcasecmp(preset.c_str(), "bed") == 0) {
        header.format = 0x10000, header.col_seq = 1, header.col_beg = 2, header.col_end = 3, header.meta = '#';
    } else if (strcasecmp(preset.c_str(), "gff") == 0) {
        header.format = 0, header.col_seq = 1, header.col_beg = 4, header.col_end = 5, header.meta = '#';
    }
    std::vector<Index*> written;
    bin_io::Writer names;
    // Contigs are written in the order of the contig table, and only those that have an index.
    // Names are gathered first so l_nm is known before the header.
    for (const Contig& c : contigs) {
        auto it = contigIndexes.find(c.name);
        if (it == contigIndexes.end() || !it->second) continue;
        written.push_back(static_cast<Index*>(it->second));
        names.putString(it->first);
    }
    header.n_ref = (int32_t)written.size();
    header.l_nm = (int32_t)names.size();
    if (compressThreshold != 0)
        for (Index* ci : written)
            if (ci->bins.size() > 1) compressBins(*ci, compressThreshold, compressed);

    if (out->write(&header, sizeof header) != (ssize_t)sizeof header) {
        fprintf(stderr, "Failed to save header to tabix file %s: %s\n", tbi.c_str(), errorText(out.get()));
        remove(tbi.c_str());
        return false;
    }
    bool ok = names.flushTo(out.get());
    for (Index* ci : written) {
        if (!ok) break;
        bin_io::Writer w;
        // The contig's extent and record count go into the pseudo-bin as
        // tabix writes it (bcftools index -n and -s read them there).  A
        // pseudo-bin read from a file is written back as it was.
        const bool ownPseudo = ci->count > 0 && ci->bins.find(kPseudoBin) == ci->bins.end();
        w.putInt((int32_t)ci->bins.size() + (ownPseudo ? 1 : 0));
        for (const auto& kv : ci->bins) {
            w.putUInt(kv.first);
            w.putInt((int32_t)kv.second.size());
            w.putBytes(kv.second.data(), kv.second.size() * sizeof(Chunk));
        }
        if (ownPseudo) {
            const Chunk pseudo[2] = {extentOf(*ci), Chunk(ci->count, 0)};
            w.putUInt(kPseudoBin);
            w.putInt(2);
            w.putBytes(pseudo, sizeof pseudo);
        }
        // Windows are counted from 0, so windows before firstWindow are written with linear[0].
        // Example: firstWindow 3 with 2 windows writes 5 offsets, the first four equal to
        // linear[0].
        int64_t nIntv = ci->linear.empty() ? 0 : (int64_t)ci->linear.size() + ci->firstWindow;
        w.putInt((int32_t)nIntv);
        for (int64_t i = 0; i < nIntv; ++i) w.putLong(ci->linear[std::max<int64_t>(0, i - ci->firstWindow)]);
        // Each contig record is built in memory and written in one flush; any failure removes the
        // partial file.
        ok = w.flushTo(out.get());
    }
    if (!ok) {
        fprintf(stderr, "Failed to save indices to tabix file %s: %s\n", tbi.c_str(), errorText(out.get()));
        remove(tbi.c_str());
        return false;
    }
    if (out->write(&noCoor, sizeof noCoor) != (ssize_t)sizeof noCoor) {
        fprintf(stderr, "Failed to save trailer to tabix file %s: %s\n", tbi.c_str(), errorText(out.get()));
        remove(tbi.c_str());
        return false;
    }
    // Closing flushes the last BGZF block, so a close error also means an incomplete file.
    if (out->close() != 0) {
        fprintf(stderr, "Failed to write to file %s: %s\n", tbi.c_str(), errorText(out.get()));
        remove(tbi.c_str());
        return false;
    }
    return true;
}
