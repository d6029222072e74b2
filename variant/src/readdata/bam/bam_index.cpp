// The BAM index (.bai).
#include "readdata/bam/bam_index.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>

#include "base/env.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/io/io_handle.h"

namespace {

// Every .bai file begins with these four bytes; loadFile rejects any other start and save writes
// them first.
const char kBaiMagic[4] = {'B', 'A', 'I', '\1'};
// Arrays read from an index grow as their bytes arrive, in steps of this
// many elements, so a damaged count cannot force a huge allocation.
constexpr uint64_t kReadStep = uint64_t(1) << 16;

// Reads the setting once under call_once, so later calls from any thread return the cached answer.
bool cramIndexPrint()
{
    static bool on;
    static std::once_flag once;
    std::call_once(once, [] { on = envSetting("CRAM_INDEX_PRINT", "cram_index_print") != nullptr; });
    return on;
}

// Same one-time caching, for compare's print-all mode.
bool cmpPrintAll()
{
    static bool on;
    static std::once_flag once;
    std::call_once(once, [] { on = envSetting("BAM_INDEX_CMP_PRINT_ALL", "bam_index_cmp_print_all") != nullptr; });
    return on;
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// printf-style formatting into a 256-byte buffer: output beyond 255 characters is cut, and a
// formatting error yields an empty string.
std::string fmt(const char* f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    int n = std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return std::string(buf, n < 0 ? 0 : std::min<size_t>(size_t(n), sizeof buf - 1));
}

// Reader of one index file that turns any short read into the loader's error.
struct IndexReader {
    IOHandle* io;
    const std::string& name;

    // Reports the current offset in the index file so the message points near the damage.
    [[noreturn]] void truncated()
    {
        long at = static_cast<long>(io->seek(0, SEEK_CUR));
        throw InputError(
            format_error("Failed to read index file %s, corrupted/truncated file at offset %ld", name.c_str(), at));
    }
    // A negative result and a short read are both treated as truncation; n of 0 reads nothing.
    void bytes(void* p, size_t n)
    {
        if (n == 0) return;
        ssize_t r = io->read(p, n);
        if (r < 0 || static_cast<size_t>(r) != n) truncated();
    }
    uint32_t u32()
    {
        uint32_t v;
        bytes(&v, 4);
        return v;
    }
    // Reads count raw elements in host byte order. Example: a count of 150000 is read as 65536,
    // 65536 and 18928 elements, so a count far beyond the file fails at the first short read
    // having allocated at most one step more than the file held.
    template <typename T>
    void array(std::vector<T>& v, uint64_t count)
    {
        v.clear();
        uint64_t have = 0;
        while (have < count) {
            uint64_t step = std::min(kReadStep, count - have);
            v.resize(static_cast<size_t>(have + step));
            bytes(v.data() + have, static_cast<size_t>(step * sizeof(T)));
            have += step;
        }
    }
};

} // namespace

// ---- BAMIndexBase ----------------------------------------------------------------------

BAMIndexBase::BAMIndexBase(const char* p, int saveOnFlush, const char* m)
    : path(p ? p : ""), save_on_flush(saveOnFlush), mode(m ? static_cast<int32_t>(std::strtol(m, nullptr, 10)) : 0)
{}

BAMIndexBase::~BAMIndexBase() = default;

// ---- BAMIndex ---------------------------------------------------------------------------

BAMIndex::BAMIndex(const char* p, int saveOnFlush, const char* m) : BAMIndexBase(p, saveOnFlush, m) {}

// Builds an empty index to be filled: mode is set from the integer after the base parsed the
// string "0", and reset allocates one bin map and one linear index per reference.
BAMIndex::BAMIndex(const char* p, int saveOnFlush, int m, int32_t nRef) : BAMIndexBase(p, saveOnFlush, "0")
{
    mode = m;
    reset(nRef);
}

BAMIndex::~BAMIndex()
{
    delete[] imap;
    delete[] lmap;
}

// Frees all per-reference data and reallocates for nRef references; zero or negative leaves both
// arrays null. Clearing fileBinOrder_ makes save fall back to the map's own order.
void BAMIndex::reset(int32_t nRef)
{
    delete[] imap;
    delete[] lmap;
    imap = nullptr;
    lmap = nullptr;
    n_ref = nRef > 0 ? nRef : 0;
    no_coor = 0;
    fileBinOrder_.clear();
    if (n_ref > 0) {
        imap = new BAMBinMap[static_cast<size_t>(n_ref)];
        lmap = new BAMLinearIndex[static_cast<size_t>(n_ref)];
    }
}

// Saves to path only when saving on flush was requested and status is 0; status -2 prints a notice
// and skips the save.
void BAMIndex::flush()
{
    if (status == -2)
        std::fprintf(stderr, "Read alignments are out of range for bam index. Skip generating %s\n", path.c_str());
    if (save_on_flush && status == 0 && !path.empty()) save(path.c_str());
}

// True only when both files are local, both can be stat'ed and the index's modification time is
// strictly older, compared by seconds and then nanoseconds; every other case counts as not stale.
bool BAMIndex::isStale(const std::string& indexPath, const char* dataPath)
{
    if (IOHandle::isRemote(dataPath) || IOHandle::isRemote(indexPath.c_str())) return false;
    struct stat si, sd;
    if (::stat(indexPath.c_str(), &si) != 0 || ::stat(dataPath, &sd) != 0) return false;
    if (si.st_mtim.tv_sec != sd.st_mtim.tv_sec) return si.st_mtim.tv_sec < sd.st_mtim.tv_sec;
    return si.st_mtim.tv_nsec < sd.st_mtim.tv_nsec;
}

// Mode 2 or more always builds. Otherwise the index is read from <data>.bai or, for a name ending
// in .bam in any case, <stem>.bai; if neither opens, mode 0 throws and other modes build one.
// Example: for x.bam the names tried are x.bam.bai then x.bai, and a build is saved as x.bai.
int BAMIndex::load(const char* dataPath)
{
    std::string name = std::string(dataPath) + ".bai";
    bool buildIt = mode >= 2;
    if (!buildIt) {
        std::unique_ptr<IOHandle> io(IOHandle::open(name.c_str(), "r"));
        size_t len = std::strlen(dataPath);
        if (!io && len > 4 && strcasecmp(dataPath + len - 4, ".bam") == 0) {
            name = std::string(dataPath, len - 4) + ".bai";
            io.reset(IOHandle::open(name.c_str(), "r"));
        }
        if (!io) {
            // errno still holds the last open's failure here and is copied before the strings
            // below are built, since allocating them may change it.
            if (mode == 0) {
                // Named as samtools writes it; the shorter name is also looked for.
                const int err = errno;
                const std::string first = std::string(dataPath) + ".bai";
                // One message: what is missing, where it was looked for, and
                // how to make it.
                if (first != name)
                    throw InputError(format_error("Failed to load index file %s, %s (also looked for %s): make it "
                                                  "with samtools index %s",
                                                  first.c_str(), std::strerror(err), name.c_str(), dataPath));
                throw InputError(format_error("Failed to load index file %s, %s: make it with samtools index %s",
                                              first.c_str(), std::strerror(err), dataPath));
            }
            std::fprintf(stderr, "Fail to load index file %s. Build the index file automatically\n", name.c_str());
            buildIt = true;
        } else {
            // A loaded index is used even when older than the data file; staleness only prints a
            // warning.
            loadFile(name, io.get());
            io->close();
            if (isStale(name, dataPath))
                std::fprintf(stderr,
                             "Warning: index file %s is older than the data file %s; rebuild the "
                             "index if the data file changed\n",
                             name.c_str(), dataPath);
            return 0;
        }
    }
    // Build time is recorded under a named timer looked up once.
    static Timer* timer = Timer::get("bam_index_build");
    {
        Timer::Stage stage(timer);
        build(this, dataPath);
    }
    // The built index is saved under the last name tried.
    save(name.c_str());
    return 0;
}

// Replaces the whole index with the contents of an open .bai stream, throwing InputError on a bad
// magic, a negative reference count or any short read. reset(0) runs before parsing, so a failed
// load leaves an empty index rather than a mix of old and new data.
void BAMIndex::loadFile(const std::string& name, IOHandle* io)
{
    IndexReader in{io, name};
    char magic[4];
    in.bytes(magic, 4);
    if (std::memcmp(magic, kBaiMagic, 4) != 0)
        throw InputError(format_error("Incorrect bam index file format for file %s", name.c_str()));
    int32_t nRef = static_cast<int32_t>(in.u32());
    if (nRef < 0) in.truncated();
    reset(0);
    // References are added as they are read, so a damaged count fails at the
    // end of the file instead of allocating for it.
    std::vector<BAMBinMap> maps;
    std::vector<BAMLinearIndex> lins;
    std::vector<std::vector<int32_t>> orders;
    for (int32_t i = 0; i < nRef; ++i) {
        maps.emplace_back();
        lins.emplace_back();
        orders.emplace_back();
        BAMBinMap& m = maps.back();
        // nBin is taken as signed, so a value with the high bit set reads no bins.
        int32_t nBin = static_cast<int32_t>(in.u32());
        for (int32_t k = 0; k < nBin; ++k) {
            int32_t bin = static_cast<int32_t>(in.u32());
            uint32_t nChunk = in.u32();
            // For a bin number seen twice under one reference, the first occurrence fixes its
            // place in the saved order, and array replaces the earlier chunk list with the later
            // one.
            auto ins = m.emplace(bin, BAMChunkList());
            if (ins.second) orders.back().push_back(bin);
            in.array(ins.first->second, nChunk);
        }
        uint32_t nIntv = in.u32();
        in.array(lins.back(), nIntv);
    }
    // The trailing count of records without coordinates is optional: a file that ends here gives
    // 0.
    uint64_t nc = 0;
    ssize_t r = io->read(&nc, 8);
    no_coor = r == 8 ? nc : 0;
    // n_ref and the arrays are set only after the whole file parsed, and the vectors' contents
    // move in by swap without copying.
    n_ref = nRef;
    if (n_ref > 0) {
        imap = new BAMBinMap[static_cast<size_t>(n_ref)];
        lmap = new BAMLinearIndex[static_cast<size_t>(n_ref)];
        for (int32_t i = 0; i < n_ref; ++i) {
            imap[i].swap(maps[i]);
            lmap[i].swap(lins[i]);
        }
    }
    fileBinOrder_.swap(orders);
}

// Writes the layout loadFile reads: magic, reference count, per reference its non-empty bins with
// their chunks and its linear index, then the no-coordinate count. Single fwrite results go
// unchecked; ferror after each reference and at the end catches failures, and fail closes the file
// before throwing with the saved errno.
int BAMIndex::save(const char* name) const
{
    FILE* f = std::fopen(name, "wb");
    if (!f) throw RuntimeError(format_error("Failed to create index file %s, %s", name, std::strerror(errno)));
    auto fail = [&]() {
        int e = errno;
        std::fclose(f);
        throw RuntimeError(format_error("Failed to write to index file %s, %s", name, std::strerror(e)));
    };
    auto w32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    std::fwrite(kBaiMagic, 1, 4, f);
    w32(static_cast<uint32_t>(n_ref));
    std::vector<int32_t> order;
    for (int32_t i = 0; i < n_ref; ++i) {
        const BAMBinMap& m = imap[i];
        uint32_t nBin = 0;
        for (const auto& kv : m)
            if (!kv.second.empty()) ++nBin;
        // Bins go out in the order of the file they were loaded from when
        // that still describes them (a loaded index saves back unchanged),
        // else by increasing bin number.
        order.clear();
        // The loaded order is reused only if it still names exactly the non-empty bins. Example:
        // bins loaded as 4681, 0 save as 4681, 0; once a new bin gains chunks, nBin is 3 but the
        // filter finds 2, so all three go out in map order.
        if (size_t(i) < fileBinOrder_.size() && fileBinOrder_[i].size() >= nBin) {
            for (int32_t bin : fileBinOrder_[i]) {
                auto it = m.find(bin);
                if (it != m.end() && !it->second.empty()) order.push_back(bin);
            }
        }
        if (order.size() != nBin) {
            order.clear();
            for (const auto& kv : m)
                if (!kv.second.empty()) order.push_back(kv.first);
        }
        w32(nBin);
        for (int32_t bin : order) {
            const BAMChunkList& c = m.at(bin);
            w32(static_cast<uint32_t>(bin));
            w32(static_cast<uint32_t>(c.size()));
            std::fwrite(c.data(), sizeof(BAMChunk), c.size(), f);
        }
        w32(static_cast<uint32_t>(lmap[i].size()));
        if (!lmap[i].empty()) std::fwrite(lmap[i].data(), 8, lmap[i].size(), f);
        if (std::ferror(f)) fail();
    }
    std::fwrite(&no_coor, 8, 1, f);
    if (std::ferror(f)) fail();
    if (std::fclose(f) != 0)
        throw RuntimeError(format_error("Failed to write to index file %s, %s", name, std::strerror(errno)));
    return 0;
}

int BAMIndex::query(int32_t tid, uint32_t beg, uint32_t end, QueryResult& result) const
{
    return query(tid, beg, end, result.chunks);
}

// Collects the file chunks that may hold records overlapping [beg, end) on tid, sorted and merged.
// Returns 1 for a negative tid or end before beg; a tid at or past n_ref or an empty range adds no
// chunks and returns 0. Chunks are appended to what the list already holds, and those entries join
// the sort and merge.
int BAMIndex::query(int32_t tid, uint32_t beg, uint32_t end, BAMChunkList& chunks) const
{
    if (tid < 0 || end < beg) return 1;
    if (tid < n_ref) {
        uint16_t bins[kBamPseudoBin];
        int nb = 0;
        if (beg < end) {
            uint32_t e = std::min(end, kBamMaxPos);
            // Bin 0 spans the whole reference and is searched for every non-empty range.
            bins[nb++] = 0;
            if (beg < e) {
                // Each pair is a level's shift and first bin number: windows of 2^shift bases,
                // numbered from (8^l - 1) / 7. Example: beg 100000, end 200000 gives bins 1, 9,
                // 73, 585 and 586, then 4687 to 4693 at the 16 KiB level.
                static const int shifts[5][2] = {{26, 1}, {23, 9}, {20, 73}, {17, 585}, {14, 4681}};
                for (const auto& so : shifts)
                    for (uint32_t k = (beg >> so[0]) + so[1]; k <= ((e - 1) >> so[0]) + so[1]; ++k)
                        bins[nb++] = static_cast<uint16_t>(k);
            }
        }
        // Chunks ending before the linear index's offset for beg's window cannot hold overlapping
        // records and are dropped.
        const uint64_t minOff = linearMinOffset(tid, beg);
        const BAMBinMap& m = imap[tid];
        for (int k = 0; k < nb; ++k) {
            auto it = m.find(bins[k]);
            if (it == m.end()) continue;
            for (const BAMChunk& c : it->second)
                if (c.second >= minOff) chunks.push_back(c);
        }
    }
    if (chunks.empty()) return 0;
    // Sorted by start, then end. The first pass drops chunks whose end does not pass the previous
    // kept end; the second joins chunks starting at or before the previous end. Example: (10,20)
    // (15,18) (18,30) (40,50) becomes (10,30) (40,50).
    std::sort(chunks.begin(), chunks.end());
    size_t kept = 0;
    for (size_t k = 0; k < chunks.size(); ++k)
        if (kept == 0 || chunks[k].second > chunks[kept - 1].second) chunks[kept++] = chunks[k];
    chunks.resize(kept);
    size_t out = 0;
    for (size_t k = 0; k < chunks.size(); ++k) {
        if (out > 0 && chunks[k].first <= chunks[out - 1].second)
            chunks[out - 1].second = chunks[k].second;
        else
            chunks[out++] = chunks[k];
    }
    chunks.resize(out);
    return 0;
}

// Records a stretch of positions with its record start offsets. Empty or inverted stretches are
// ignored; each reference's list stays sorted by from, an equal from going after existing ones.
void BAMIndex::addStartOffsets(int32_t tid, StartOffsets span)
{
    if (span.offsets.empty() || span.from >= span.to) return;
    std::vector<StartOffsets>& list = startOffsets_[tid];
    auto at = std::upper_bound(list.begin(), list.end(), span.from,
                               [](uint32_t pos, const StartOffsets& s) { return pos < s.from; });
    list.insert(at, std::move(span));
}

// Returns the offset of the first entry at or after pos within the stretch that contains pos, or
// all ones when no stretch covers pos or no entry reaches it. The lower_bound needs each stretch's
// offsets sorted by position.
uint64_t BAMIndex::firstRecordFrom(int32_t tid, uint32_t pos) const
{
    auto ref = startOffsets_.find(tid);
    if (ref == startOffsets_.end()) return ~uint64_t(0);
    const std::vector<StartOffsets>& list = ref->second;
    // The last stretch starting at or before pos.
    auto it =
        std::upper_bound(list.begin(), list.end(), pos, [](uint32_t p, const StartOffsets& s) { return p < s.from; });
    if (it == list.begin()) return ~uint64_t(0);
    const StartOffsets& span = *std::prev(it);
    if (pos > span.to) return ~uint64_t(0);
    auto at = std::lower_bound(span.offsets.begin(), span.offsets.end(), pos,
                               [](const std::pair<uint32_t, uint64_t>& e, uint32_t p) { return e.first < p; });
    return at == span.offsets.end() ? ~uint64_t(0) : at->second;
}

// Smallest offset for a query starting at beg, from the 16 KiB-window linear index: a window past
// the end uses the last entry, and a zero entry is replaced by the nearest non-zero entry before
// it. Example: beg 50000 is window 3; if lin[3] is 0 and lin[2] is not, lin[2] is returned. All
// zeros, an empty index or an unknown tid give 0, which filters nothing.
uint64_t BAMIndex::linearMinOffset(int32_t tid, uint32_t beg) const
{
    if (tid < 0 || tid >= n_ref) return 0;
    const BAMLinearIndex& lin = lmap[tid];
    size_t w = beg >> 14, n = lin.size();
    if (n == 0) return 0;
    uint64_t minOff = w < n ? lin[w] : lin[n - 1];
    if (minOff == 0) {
        for (size_t j = std::min(w, n); j-- > 0;)
            if (lin[j]) return lin[j];
    }
    return minOff;
}

// Uses the last reference whose bin map is non-empty. Kind 0 returns the end of the pseudo-bin's
// first chunk as exact (true), else the largest chunk end as an estimate (false); other kinds give
// the largest chunk start outside the pseudo-bin. No data anywhere yields all ones with true,
// which seekNoCoor turns into a rewind.
std::pair<uint64_t, bool> BAMIndex::noCoorOffset(int32_t kind) const
{
    for (int32_t i = n_ref - 1; i >= 0; --i) {
        const BAMBinMap& m = imap[i];
        if (m.empty()) continue;
        if (kind == 0) {
            auto p = m.find(kBamPseudoBin);
            if (p != m.end() && !p->second.empty()) return {p->second[0].second, true};
            uint64_t best = 0;
            for (const auto& kv : m)
                if (!kv.second.empty()) best = std::max(best, kv.second.back().second);
            return {best, false};
        }
        uint64_t best = 0;
        for (const auto& kv : m)
            if (kv.first != kBamPseudoBin && !kv.second.empty()) best = std::max(best, kv.second.back().first);
        return {best, false};
    }
    return {~uint64_t(0), true};
}

// Adds to no_coor both values of the second entry in each reference's pseudo-bin, the mapped and
// unmapped counts; references without that entry add nothing.
uint64_t BAMIndex::countReads() const
{
    uint64_t n = no_coor;
    for (int32_t i = 0; i < n_ref; ++i) {
        auto p = imap[i].find(kBamPseudoBin);
        if (p != imap[i].end() && p->second.size() >= 2) n += p->second[1].first + p->second[1].second;
    }
    return n;
}

// Prints only when the BAM_INDEX_PRINT setting is present. In CRAM print mode each offset shows as
// its value shifted right by 16, a slash, and its low 16 bits.
void BAMIndex::print(std::ostream& os) const
{
    if (!envSetting("BAM_INDEX_PRINT", "bam_index_print")) return;
    const bool cram = cramIndexPrint();
    auto off = [cram](uint64_t v) {
        return cram ? fmt("%lld/%d", static_cast<long long>(v >> 16), static_cast<int>(v & 0xffff))
                    : fmt("%lld", static_cast<long long>(v));
    };
    const char* in4 = "    ";
    const char* in8 = "        ";
    os << fmt("n = %d\n", n_ref);
    for (int32_t i = 0; i < n_ref; ++i) {
        os << fmt("i = %d\n", i);
        os << fmt("%simap[%d].size = %d\n", in4, i, static_cast<int>(imap[i].size()));
        for (const auto& kv : imap[i]) {
            os << fmt("%skey = %d value = \n", in8, kv.first);
            for (const BAMChunk& c : kv.second) os << in8 << off(c.first) << ' ' << off(c.second) << '\n';
        }
        os << fmt("%slmap[%d].size() = %d\n", in4, i, static_cast<int>(lmap[i].size()));
        for (uint64_t v : lmap[i]) os << in8 << off(v) << '\n';
    }
}

// Compares two indexes, writing differing lines prefixed by < and >. Offsets may differ by one
// constant shift and still count as equal, so indexes of files whose data sits at a uniform
// distance match. Pseudo-bins and linear entries zero on both sides are skipped.
bool BAMIndex::compare(const BAMIndex& o, std::ostream& os) const
{
    const bool all = cmpPrintAll();
    bool equal = true;
    // diff returns true when the comparison should stop: on every difference unless print-all is
    // on.
    auto diff = [&](const std::string& a, const std::string& b) {
        os << "< " << a << "> " << b;
        equal = false;
        return !all;
    };
    // A different reference count stops at once, even in print-all mode.
    if (n_ref != o.n_ref) {
        diff(fmt("contigs size %d\n", n_ref), fmt("contigs size %d\n", o.n_ref));
        return false;
    }
    bool shiftSet = false;
    int64_t shift = 0;
    // The first pair compared fixes the shift and each later pair must differ by exactly that; the
    // unsigned difference is read as signed, so negative shifts work.
    auto sameShift = [&](uint64_t a, uint64_t b) {
        int64_t d = static_cast<int64_t>(a - b);
        if (!shiftSet) {
            shiftSet = true;
            shift = d;
            return true;
        }
        return d == shift;
    };
    for (int32_t i = 0; i < n_ref; ++i) {
        const BAMBinMap &a = imap[i], &b = o.imap[i];
        if (a.size() != b.size() && diff(fmt("imap[%d] size %lu\n", i, static_cast<unsigned long>(a.size())),
                                         fmt("imap[%d] size %lu\n", i, static_cast<unsigned long>(b.size()))))
            return false;
        // Both maps are walked in step; after a key mismatch the walk goes on pairing the
        // following entries.
        for (auto x = a.begin(), y = b.begin(); x != a.end() && y != b.end(); ++x, ++y) {
            if (x->first != y->first) {
                if (diff(fmt("imap[%d] key %d\n", i, x->first), fmt("imap[%d] key %d\n", i, y->first))) return false;
                continue;
            }
            if (x->first == kBamPseudoBin) continue;
            if (x->second.size() != y->second.size() &&
                diff(fmt("imap[%d][%d] size %lu\n", i, x->first, static_cast<unsigned long>(x->second.size())),
                     fmt("imap[%d][%d] size %lu\n", i, y->first, static_cast<unsigned long>(y->second.size()))))
                return false;
            size_t n = std::min(x->second.size(), y->second.size());
            for (size_t k = 0; k < n; ++k) {
                const BAMChunk &ca = x->second[k], &cb = y->second[k];
                if (!sameShift(ca.first, cb.first) || !sameShift(ca.second, cb.second)) {
                    if (diff(fmt("imap[%d][%d][%zu] %lu %lu\n", i, x->first, k, static_cast<unsigned long>(ca.first),
                                 static_cast<unsigned long>(ca.second)),
                             fmt("imap[%d][%d][%zu] %lu %lu\n", i, y->first, k, static_cast<unsigned long>(cb.first),
                                 static_cast<unsigned long>(cb.second))))
                        return false;
                }
            }
        }
        const BAMLinearIndex &la = lmap[i], &lb = o.lmap[i];
        if (la.size() != lb.size() && diff(fmt("lmap[%d] size %lu\n", i, static_cast<unsigned long>(la.size())),
                                           fmt("lmap[%d] size %lu\n", i, static_cast<unsigned long>(lb.size()))))
            return false;
        size_t n = std::min(la.size(), lb.size());
        for (size_t k = 0; k < n; ++k) {
            if (la[k] == 0 && lb[k] == 0) continue;
            if (!sameShift(la[k], lb[k]) && diff(fmt("lmap[%d][%zu] %lu\n", i, k, static_cast<unsigned long>(la[k])),
                                                 fmt("lmap[%d][%zu] %lu\n", i, k, static_cast<unsigned long>(lb[k]))))
                return false;
        }
    }
    // no_coor must match exactly, and a mismatch ends the comparison even in print-all mode.
    if (no_coor != o.no_coor) {
        diff(fmt("no_coor %lu\n", static_cast<unsigned long>(no_coor)),
             fmt("no_coor %lu\n", static_cast<unsigned long>(o.no_coor)));
        return false;
    }
    return equal;
}

// Used only when the index builder is not linked in.
__attribute__((weak)) int BAMIndex::build(BAMIndex* /*index*/, const char* path)
{
    throw RuntimeError(format_error("Failed to create bam index for %s: index building is not available", path));
}

// Checks every contig, printing each one above kBamMaxPos - 1 instead of stopping at the first; a
// null header passes.
bool checkIndexContigLengths(const bam1_header_t* header)
{
    if (!header) return true;
    bool ok = true;
    for (int32_t i = 0; i < header->n_targets; ++i) {
        if (header->target_len[i] > kBamMaxPos - 1) {
            std::fprintf(stderr, "Contig %s length %u is out of range for bam index\n", header->target_name[i],
                         static_cast<unsigned>(header->target_len[i]));
            ok = false;
        }
    }
    return ok;
}
