#include "readdata/bam/dense_span_scan.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>

#include "base/coop.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/bam/bam_index.h"
#include "readdata/io/bgzf_handle.h"

namespace {

constexpr int kWindowShift = 14;     // 16 KiB windows of the linear index
constexpr size_t kAheadBlocks = 64;  // blocks read ahead of the walk, at most
constexpr size_t kBlocksPerTask = 4; // blocks one pool task inflates
constexpr int kBlockMax = 0x10000;   // largest BGZF block, either form

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Up to one block's bytes, in storage taken once and left uninitialised
// (every byte used is written first), so that refilling costs no clearing.
class BlockBytes {
public:
    uint8_t* data() { return bytes.get(); }
    const uint8_t* data() const { return bytes.get(); }
    size_t size() const { return n; }
    bool empty() const { return n == 0; }
    // size <= kBlockMax.
    void resize(size_t size)
    {
        if (!bytes) bytes.reset(new uint8_t[kBlockMax]);
        n = size;
    }

private:
    std::unique_ptr<uint8_t[]> bytes;
    size_t n = 0;
};

// One block read ahead: its file address, compressed bytes and data.
struct Block {
    uint64_t address = 0;
    BlockBytes packed;
    BlockBytes data;
    bool ok = false;
};

// Reads the next BGZF block at the handle's position; false at the end of
// the file or on anything that is no BGZF block.
bool readBlock(IOHandle* raw, uint64_t address, Block& block)
{
    uint8_t head[18];
    if (raw->read(head, sizeof head) != ssize_t(sizeof head)) return false;
    if (head[0] != 31 || head[1] != 139 || head[2] != 8 || (head[3] & 4) == 0 || head[10] != 6 || head[11] != 0 ||
        head[12] != 'B' || head[13] != 'C' || head[14] != 2 || head[15] != 0)
        return false;
    const int size = (head[16] | head[17] << 8) + 1;
    if (size < 26) return false;
    block.address = address;
    block.packed.resize(size_t(size));
    std::memcpy(block.packed.data(), head, sizeof head);
    const size_t rest = size_t(size) - sizeof head;
    return raw->read(block.packed.data() + sizeof head, rest) == ssize_t(rest);
}

void inflate(Block& block)
{
    struct Decompressor {
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        ~Decompressor() { libdeflate_free_decompressor(d); }
    };
    thread_local Decompressor codec;
    const size_t size = block.packed.size();
    const uint32_t isize = le32(block.packed.data() + size - 4);
    block.ok = false;
    if (codec.d == nullptr || isize > uint32_t(kBlockMax)) return;
    block.data.resize(isize);
    size_t produced = 0;
    if (libdeflate_deflate_decompress(codec.d, block.packed.data() + 18, size - 26, block.data.data(), isize,
                                      &produced) != LIBDEFLATE_SUCCESS ||
        produced != isize)
        return;
    block.ok = true;
}

// Walks the records of one stretch, block after block.
class StretchWalk {
public:
    StretchWalk(int32_t tid, uint32_t from, uint32_t to, uint64_t start)
        : tid(tid), from(from), to(to), skip(start & 0xffff)
    {
        span.from = from;
        span.to = to;
        out.tid = tid;
        out.from = from;
        out.to = to;
    }

    // Takes one block's data; false once the stretch is complete or unusable.
    bool take(const Block& block)
    {
        const uint8_t* d = block.data.data();
        const size_t n = block.data.size();
        size_t i = std::min<size_t>(skip, n);
        skip -= i;
        while (i < n) {
            if (bodyLeft > 0) {
                const size_t k = std::min<size_t>(bodyLeft, n - i);
                i += k;
                bodyLeft -= k;
                continue;
            }
            if (headLen == 0) at = block.address << 16 | i;
            const size_t k = std::min<size_t>(sizeof head - headLen, n - i);
            std::memcpy(head + headLen, d + i, k);
            headLen += k;
            i += k;
            if (headLen < sizeof head) break;
            headLen = 0;
            const uint32_t size = le32(head);
            const int32_t ref = int32_t(le32(head + 4));
            const int32_t pos = int32_t(le32(head + 8));
            if (size < 32) return fail();
            bodyLeft = size - 8;
            if (!record(ref, pos, uint64_t(size) + 4)) return false;
        }
        return true;
    }

    // The end of the file: the records of the stretch end there.
    void end(uint64_t voffset)
    {
        if (!done && !failed) finish(voffset);
    }

    bool complete() const { return done && !failed; }

    BAMIndex::StartOffsets span;
    DenseStretch out;

private:
    bool fail()
    {
        failed = true;
        return false;
    }

    void finish(uint64_t voffset)
    {
        span.offsets.emplace_back(to, voffset);
        done = true;
    }

    bool record(int32_t ref, int32_t pos, uint64_t bytes)
    {
        if (ref != tid || pos < 0 || uint32_t(pos) >= to) {
            // Past the stretch: another reference, the unplaced records, or
            // a start at or beyond its end.
            finish(at);
            return false;
        }
        if (pos < last) return fail();
        if (uint32_t(pos) < from) {
            last = pos;
            return true;
        }
        if (pos != last || out.bytes.empty()) {
            span.offsets.emplace_back(uint32_t(pos), at);
            out.bytes.emplace_back(uint32_t(pos), 0);
        }
        out.bytes.back().second += bytes;
        last = pos;
        return true;
    }

    int32_t tid;
    uint32_t from, to;
    size_t skip;
    uint8_t head[12] = {};
    size_t headLen = 0;
    uint64_t bodyLeft = 0;
    uint64_t at = 0;
    int32_t last = -1;
    bool done = false, failed = false;
};

// Reads [from, to) of reference tid starting at virtual offset `start`: one
// thread reads blocks ahead and walks their records in order while the pool
// inflates the blocks read ahead, a few per task, at most `ahead` at a time.
// There is no wait for a whole batch: the walk waits only for the task
// holding its next block, and inflates that task itself if no thread has
// taken it yet.
bool scanStretch(IOHandle* raw, thread_coop* pool, StretchWalk& walk, uint64_t start, size_t ahead)
{
    uint64_t address = start >> 16;
    if (raw->seek(off_t(address), SEEK_SET) < 0) return false;
    // Block i of the stretch lives in slot i % ahead; a task inflates
    // blocks [first, first + count), run by whichever thread claims it
    // first (state 0 queued, 1 claimed, 2 done).
    struct Task {
        uint64_t first = 0;
        size_t count = 0;
        std::unique_ptr<std::atomic<int>> state = std::make_unique<std::atomic<int>>(0);
        std::future<void> done;
    };
    std::vector<Block> slots(ahead);
    auto run = [&slots, ahead](uint64_t first, size_t count, std::atomic<int>& state) {
        int queued = 0;
        if (!state.compare_exchange_strong(queued, 1)) return;
        for (uint64_t k = first; k < first + count; ++k) inflate(slots[k % ahead]);
        state.store(2, std::memory_order_release);
    };
    std::deque<Task> tasks;
    // Pool tasks of blocks already walked that have not run yet.
    std::vector<Task> late;
    // Pool tasks hold references to the slots and states: wait for them on
    // every way out (running what is queued, for a pool without other
    // threads).
    struct Drain {
        thread_coop* pool;
        std::deque<Task>& tasks;
        std::vector<Task>& late;
        ~Drain()
        {
            if (pool != nullptr) pool->run(0);
            for (Task& t : tasks)
                if (t.done.valid()) t.done.wait();
            for (Task& t : late)
                if (t.done.valid()) t.done.wait();
        }
    } drain{pool, tasks, late};
    uint64_t nextRead = 0, nextWalk = 0;
    bool atEnd = false;
    // The end-of-file block (empty) is where the records of a stretch at
    // the end of the file end.
    uint64_t lastEmpty = ~uint64_t(0);
    for (;;) {
        while (!atEnd && nextRead + kBlocksPerTask <= nextWalk + ahead) {
            Task t;
            t.first = nextRead;
            while (t.count < kBlocksPerTask) {
                Block& b = slots[(t.first + t.count) % ahead];
                if (!readBlock(raw, address, b)) {
                    atEnd = true;
                    break;
                }
                address += b.packed.size();
                ++t.count;
            }
            if (t.count == 0) break;
            nextRead += t.count;
            if (pool != nullptr)
                t.done = pool->async(
                    [&run, first = t.first, count = t.count, state = t.state.get()] { run(first, count, *state); });
            tasks.push_back(std::move(t));
        }
        if (tasks.empty()) {
            if (lastEmpty == ~uint64_t(0)) return false;
            walk.end(lastEmpty << 16);
            return walk.complete();
        }
        Task& t = tasks.front();
        run(t.first, t.count, *t.state);
        if (t.state->load(std::memory_order_acquire) != 2) t.done.wait();
        for (uint64_t k = t.first; k < t.first + t.count; ++k) {
            const Block& b = slots[k % ahead];
            if (!b.ok) return false;
            if (b.data.empty()) lastEmpty = b.address;
            if (!walk.take(b)) return walk.complete();
        }
        nextWalk += t.count;
        if (t.done.valid() && t.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            late.push_back(std::move(t));
        tasks.pop_front();
        // Forget the pool tasks that have run since.
        std::erase_if(late,
                      [](Task& l) { return l.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    }
}

// The file offset after the records of window w of a reference: the next
// window's first record, else the end of the reference's records.
uint64_t windowEnd(const BAMIndex& index, int32_t tid, size_t w)
{
    const BAMLinearIndex& lin = index.lmap[tid];
    for (size_t j = w + 1; j < lin.size(); ++j)
        if (lin[j] != 0 && lin[j] != ~uint64_t(0) && lin[j] > lin[w]) return lin[j];
    auto p = index.imap[tid].find(kBamPseudoBin);
    if (p != index.imap[tid].end() && !p->second.empty()) return p->second[0].second;
    return lin[w];
}

} // namespace

ReadDensity scanReadDensity(BAMHandle* input, int64_t denseBytes, thread_coop* pool)
{
    return scanReadDensity(input, denseBytes, pool, kAheadBlocks);
}

ReadDensity scanReadDensity(BAMHandle* input, int64_t denseBytes, thread_coop* pool, size_t aheadBlocks)
{
    const size_t ahead = std::max(aheadBlocks, kBlocksPerTask);
    ReadDensity found;
    auto* bam = dynamic_cast<BAMImpl*>(input);
    auto* index = input != nullptr ? dynamic_cast<BAMIndex*>(input->index) : nullptr;
    if (bam == nullptr || index == nullptr || bam->getStream() == nullptr || bam->getStream()->inner() == nullptr)
        return found;
    found.windows.resize(size_t(std::max(0, index->n_ref)));
    std::unique_ptr<IOHandle> raw;
    for (int32_t tid = 0; tid < index->n_ref; ++tid) {
        const BAMLinearIndex& lin = index->lmap[tid];
        auto bytesOf = [&](size_t v) -> uint64_t {
            if (lin[v] == 0 || lin[v] == ~uint64_t(0)) return 0;
            const uint64_t end = windowEnd(*index, tid, v);
            return end > lin[v] ? (end >> 16) - (lin[v] >> 16) : 0;
        };
        size_t w = 0;
        while (w < lin.size()) {
            const uint64_t n = bytesOf(w);
            if (int64_t(n) <= denseBytes) {
                if (n > 0) found.windows[tid].emplace_back(uint32_t(w << kWindowShift), n);
                ++w;
                continue;
            }
            size_t last = w;
            uint64_t packed = n;
            while (last + 1 < lin.size() && int64_t(bytesOf(last + 1)) > denseBytes) packed += bytesOf(++last);
            bool scanned = false;
            if (!raw) {
                raw.reset(bam->getStream()->inner()->dup());
                if (raw) raw->setBufferSize(size_t(1) << 20);
            }
            if (raw) {
                const uint64_t start = lin[w];
                StretchWalk walk(tid, uint32_t(w << kWindowShift), uint32_t((last + 1) << kWindowShift), start);
                if (scanStretch(raw.get(), pool, walk, start, ahead) && !walk.out.bytes.empty()) {
                    uint64_t total = 0;
                    for (const auto& e : walk.out.bytes) total += e.second;
                    const double scale = double(packed) / double(std::max<uint64_t>(total, 1));
                    for (auto& e : walk.out.bytes) e.second = uint64_t(double(e.second) * scale);
                    index->addStartOffsets(tid, std::move(walk.span));
                    found.stretches.push_back(std::move(walk.out));
                    scanned = true;
                }
            }
            // A stretch that could not be read counts as its windows.
            if (!scanned)
                for (size_t v = w; v <= last; ++v)
                    found.windows[tid].emplace_back(uint32_t(v << kWindowShift), bytesOf(v));
            w = last + 1;
        }
    }
    return found;
}
