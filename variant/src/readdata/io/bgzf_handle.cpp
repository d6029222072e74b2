// BGZF stream and gzip stream.
#include "readdata/io/bgzf_handle.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/coop.h"
#include "base/crc32.h"
#include "base/env.h"
#include "base/error.h"

// The 28 bytes that checkEOF compares with the tail of a file and that finishWriter appends after
// the last data block.
const uint8_t BGZFHandle::kEOFBlock[28] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
                                           0x06, 0x00, 0x42, 0x43, 0x02, 0x00, 0x1b, 0x00, 0x03, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace {

// Prints the broken internal rule on stderr and aborts the process; it is used for ring and
// codec-bound rules that must never fail.
[[noreturn]] void invariantFailed(const char* what)
{
    fprintf(stderr, "Assertion failed: %s\n", what);
    abort();
}

inline uint32_t le32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void putLe32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Per-thread codec state: the compressed-byte buffer of reading, synchronous
// compression and raw block copies; one decompressor; one compressor per
// level (compressors are large, so they are shared by all handles of a
// thread rather than owned by each handle or block).
struct ThreadCodec {
    uint8_t* zbuf = nullptr;
    libdeflate_decompressor* dec = nullptr;
    libdeflate_compressor* comp[13] = {};
    ~ThreadCodec()
    {
        free(zbuf);
        zbuf = nullptr;
        if (dec) libdeflate_free_decompressor(dec);
        dec = nullptr;
        for (auto*& c : comp) {
            if (c) libdeflate_free_compressor(c);
            c = nullptr;
        }
    }
    uint8_t* buffer()
    {
        if (!zbuf) {
            zbuf = (uint8_t*)malloc(BGZFHandle::kBlockSize);
            if (!zbuf) throw std::bad_alloc();
        }
        return zbuf;
    }
    libdeflate_decompressor* decompressor()
    {
        if (!dec) dec = libdeflate_alloc_decompressor();
        return dec;
    }
    libdeflate_compressor* compressor(int level)
    {
        // Negative levels select 6 and levels above 12 are capped at 12, so -1 gives 6 and 15
        // gives 12.
        int l = level < 0 ? 6 : std::min(level, 12);
        if (!comp[l]) comp[l] = libdeflate_alloc_compressor(l);
        return comp[l];
    }
};
// Each thread, including the pool threads that run compressAndWrite, gets its own buffer and
// codecs, so no lock is needed; they are freed when the thread exits.
thread_local ThreadCodec t_codec;

// Compresses len bytes (at most kMaxPayload) into one complete BGZF block at
// out (kBlockSize bytes); returns the block's size, or -1.
int compressBlock(uint8_t* out, const uint8_t* data, int len, int level)
{
    libdeflate_compressor* c = t_codec.compressor(level);
    if (!c) return -1;
    static const uint8_t header[16] = {31, 139, 8, 4, 0, 0, 0, 0, 0, 255, 6, 0, 'B', 'C', 2, 0};
    memcpy(out, header, 16);
    // This is the room left for deflate data once the header and trailer are reserved;
    // checkCompressBound ensures that a full payload at levels 0 to 9 always fits.
    size_t avail = BGZFHandle::kBlockSize - BGZFHandle::kHeaderSize - BGZFHandle::kTrailerSize;
    size_t clen = libdeflate_deflate_compress(c, data, (size_t)len, out + BGZFHandle::kHeaderSize, avail);
    // Zero means the deflate output did not fit in avail.
    if (clen == 0) return -1;
    int total = (int)(BGZFHandle::kHeaderSize + clen + BGZFHandle::kTrailerSize);
    uint8_t* t = out + BGZFHandle::kHeaderSize + clen;
    // The trailer holds the CRC-32 of the uncompressed data and its length, both little-endian,
    // and loadBlock checks both.
    putLe32(t, crc32Fast(0, data, (size_t)len));
    putLe32(t + 4, (uint32_t)len);
    // Bytes 16 and 17 hold the whole block size minus one, little-endian, as blockSizeOf reads it
    // back: a 1000-byte block stores 999, that is 0xe7 then 0x03.
    out[16] = (uint8_t)((total - 1) & 0xff);
    out[17] = (uint8_t)((total - 1) >> 8);
    return total;
}

bool headerOk(const uint8_t* h)
{
    // Compares each fixed header byte that compressBlock writes; in byte 3 only one flag bit is
    // required and the other flags are ignored.
    return h[0] == 31 && h[1] == 139 && h[2] == 8 && (h[3] & 4) != 0 && h[10] == 6 && h[11] == 0 && h[12] == 'B' &&
           h[13] == 'C' && h[14] == 2 && h[15] == 0;
}

// The whole size of the block whose header is h, n bytes of which were read;
// -1 when they are no BGZF block header.
int blockSizeOf(const uint8_t* h, ssize_t n)
{
    if (n < BGZFHandle::kHeaderSize || !headerOk(h)) return -1;
    // Size bytes 0xff and 0xff give 65535 + 1 = 65536; any size below header plus trailer is
    // refused.
    int bsize = (h[16] | h[17] << 8) + 1;
    return bsize < BGZFHandle::kHeaderSize + BGZFHandle::kTrailerSize ? -1 : bsize;
}

void checkCompressBound()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Checks levels 0 to 9, the range a writer keeps after the constructor's clamp, so
        // compressBlock's fixed-size output can always hold a full payload.
        for (int l = 0; l <= 9; ++l) {
            libdeflate_compressor* c = libdeflate_alloc_compressor(l);
            if (!c) invariantFailed("libdeflate compressor");
            size_t b = libdeflate_deflate_compress_bound(c, BGZFHandle::kMaxPayload);
            libdeflate_free_compressor(c);
            if (b + BGZFHandle::kHeaderSize + BGZFHandle::kTrailerSize > BGZFHandle::kBlockSize)
                invariantFailed("compressBound(0xff00) < 0x10000");
        }
    });
}

bool dumpStatsOn()
{
    // The setting is read once and kept for the life of the process; only whether the variable is
    // set matters.
    static const bool on = envSetting("BGZF_DUMPSTAT", "BGZF_DUMPSTAT") != nullptr;
    return on;
}
std::mutex g_stats_mutex;

} // namespace

int bgzfLevelFromMode(const char* mode)
{
    // 'u' anywhere gives 0; otherwise the first run of digits is parsed. So "w9" gives 9, "w12"
    // gives 12 (a writer later turns it into -1), and "w" or null gives -1.
    if (!mode) return -1;
    if (strchr(mode, 'u')) return 0;
    for (const char* p = mode; *p; ++p)
        if (*p >= '0' && *p <= '9') return (int)strtol(p, nullptr, 10);
    return -1;
}

// ------------------------------------------------------------------ BGZF

BGZFHandle::BGZFHandle(IOHandle* inner, int level) : inner_(inner), level_(level)
{
    // Aborts here, before any block is written, if a full payload could overflow a block.
    checkCompressBound();
    if (inner_ && inner_->isWriter()) {
        flags_ |= RW_MODE;
        // Out-of-range levels become -1, which compressor() treats as 6; a reader keeps its level
        // for dup and openAnother.
        if (level_ > 9 || level_ < 0) level_ = -1;
    }
    block_ = (uint8_t*)malloc(kBlockSize);
    if (!block_) throw std::bad_alloc();
    // init's result is dropped; a codec allocation failure stays in state_ and shows as -1 on the
    // first read or write.
    init();
}

int BGZFHandle::init()
{
    block_length_ = block_offset_ = 0;
    block_address_ = next_address_ = 0;
    cache_length_ = 0;
    cache_address_ = cache_next_address_ = 0;
    block_index_ = blocks_retired_ = 0;
    last_block_kind_ = 0;
    for (auto& s : stats_) s = 0;
    // A reader needs only the decompressor and a writer only the compressor for its level; each is
    // this thread's shared instance.
    if (!isWriter() && !t_codec.decompressor()) {
        state_ |= ERR_ZLIB;
        return -1;
    }
    if (isWriter() && !t_codec.compressor(level_)) {
        state_ |= ERR_ZLIB;
        return -1;
    }
    if (inner_ && inner_->setBufferSize(kBlockSize) < 0) return -1;
    return 0;
}

BGZFHandle::~BGZFHandle()
{
    // The handle owns inner_, which is deleted last; this is skipped when close() already ran.
    if (inner_ && !closed_) {
        // Destroyed without close(): a failure here has nobody to return it
        // to, so it is reported rather than lost.
        if (close() < 0 && isWriter()) print_error("Failed to finish writing a BGZF file: %s", strerror());
    }
    // Frees the ring after close; for a writer, close has already drained it through finishWriter.
    destroyAsync();
    dumpStats();
    free(block_);
    free(cache_);
    delete inner_;
}

void BGZFHandle::dumpStats()
{
    if (!dumpStatsOn()) return;
    // A dupped handle adds its four counters (seeks, block reads, cache stores, cache hits) into
    // its parent's under the lock; any other handle prints them, but only if it seeked at least
    // once.
    if (stats_target_) {
        std::lock_guard<std::mutex> lk(g_stats_mutex);
        for (int i = 0; i < 4; ++i) stats_target_[i] += stats_[i];
    } else if (stats_[0] > 0) {
        fprintf(stderr, "bgzf: %lu/%lu seeks/reads %lu/%lu caches/hits %ld\n", (unsigned long)stats_[0],
                (unsigned long)stats_[1], (unsigned long)stats_[2], (unsigned long)stats_[3],
                (long)(inner_ ? inner_->size() : -1));
    }
}

int BGZFHandle::reserve(size_t n)
{
    // Flushes when n more bytes would pass kMaxPayload, so the next n bytes, when they are at most
    // kMaxPayload, land in one block.
    if ((size_t)block_offset_ + n > (size_t)kMaxPayload) return flush();
    return 0;
}

void BGZFHandle::setCache(bool on)
{
    // Writers never cache; the cache holds one decompressed block for a reader that seeks back to
    // it.
    if (isWriter()) return;
    if (on && !cache_) {
        cache_ = (uint8_t*)malloc(kBlockSize);
        if (!cache_) throw std::bad_alloc();
        cache_length_ = 0;
    } else if (!on && cache_) {
        free(cache_);
        cache_ = nullptr;
        cache_length_ = 0;
    }
}

bool BGZFHandle::checkEOF()
{
    // Reads the last 28 bytes of the inner stream and restores the position afterwards, so it may
    // be called mid-stream; any failure counts as no end block.
    if (!inner_) return false;
    off_t here = inner_->seek(0, SEEK_CUR);
    if (here < 0) return false;
    off_t sz = inner_->size();
    if (sz < 28) return false;
    if (inner_->seek(sz - 28, SEEK_SET) < 0) return false;
    uint8_t buf[28];
    ssize_t n = inner_->read(buf, 28);
    bool ok = n == 28 && memcmp(buf, kEOFBlock, 28) == 0;
    if (inner_->seek(here, SEEK_SET) < 0) return false;
    return ok;
}

// At the end of the inner stream: true when the stream properly ends with an
// empty (end-of-file) block.
bool BGZFHandle::endIsClean()
{
    // last_block_kind_ is 1 after an empty block, 2 after a block with data or a cache hit, and 0
    // when unknown after a seek; only the unknown case reads the file's tail.
    if (last_block_kind_ == 1) return true;
    if (last_block_kind_ == 2) return false;
    return checkEOF();
}

void BGZFHandle::swapWithCache()
{
    // Exchanges the buffers, lengths, addresses and successor addresses of the current block and
    // the cached one; the caller sets the offset.
    std::swap(block_, cache_);
    std::swap(block_length_, cache_length_);
    uint64_t addr = cache_address_;
    cache_address_ = block_address_;
    block_address_ = addr;
    uint64_t next = cache_next_address_;
    cache_next_address_ = next_address_;
    next_address_ = next;
}

void BGZFHandle::cacheStore()
{
    if (!cache_ || block_length_ <= 0) return;
    // A cached block is replaced only by one at a higher address: after seeking back from a block
    // at 5000 to one at 0, leaving the block at 0 keeps 5000 cached.
    if (cache_length_ > 0 && cache_address_ >= block_address_) return;
    // The current buffer becomes the cache by a pointer swap; the old cache buffer becomes block_,
    // now marked empty.
    std::swap(block_, cache_);
    cache_length_ = block_length_;
    cache_address_ = block_address_;
    cache_next_address_ = next_address_;
    block_length_ = 0;
    stats_[2]++;
}

void BGZFHandle::leaveBlockIfDone()
{
    // Once every byte is consumed, the position moves to the next block at offset 0, so seek(0,
    // SEEK_CUR) names that block rather than the end of this one.
    if (block_length_ > 0 && block_offset_ >= block_length_) {
        cacheStore();
        block_address_ = next_address_;
        block_length_ = 0;
        block_offset_ = 0;
    }
}

// Notes an I/O failure of the inner handle (n < 0) or a short read of it
// (n >= 0: a truncated file); -1.
int BGZFHandle::ioFailed(ssize_t n)
{
    state_ |= ERR_IO;
    // err_ 0 records a short read, which strerror reports as a truncated file.
    err_ = n < 0 ? inner_->error() : 0;
    return -1;
}

// 1 a block was loaded, 0 end of stream, -1 error (flags set).
int BGZFHandle::loadBlock()
{
    uint8_t* zb = t_codec.buffer();
    // A block that was already loaded is reread from offset 0; after a seek block_length_ is 0 and
    // the offset seek set is kept.
    if (block_length_ != 0) block_offset_ = 0;
    // When the next block is the cached one, it is swapped in without reading, and the inner
    // stream moves to its successor, which the swap placed in next_address_.
    if (cache_ && cache_address_ == next_address_ && cache_length_ > 0) {
        swapWithCache();
        last_block_kind_ = 2;
        stats_[3]++;
        if (inner_->seek((off_t)next_address_, SEEK_SET) < 0) return ioFailed();
        return 1;
    }
    cacheStore();
    block_address_ = next_address_;
    ssize_t n = inner_->read(zb, kHeaderSize);
    // Reading no byte at a block boundary is accepted as the end only when the stream closed with
    // the end block.
    if (n == 0) {
        block_length_ = 0;
        if (!endIsClean()) {
            // Cut after a block boundary, or no end-of-file block at all.
            return ioFailed(0);
        }
        return 0;
    }
    // blockSizeOf also refuses a partial header, so a file cut inside a header is reported as a
    // header error.
    if (n < 0) return ioFailed();
    int bsize = blockSizeOf(zb, n);
    if (bsize < 0) {
        state_ |= ERR_HEADER;
        return -1;
    }
    // next_address_ advances with each read, so after success it is the file address just past
    // this block.
    next_address_ += kHeaderSize;
    int rest = bsize - kHeaderSize;
    n = inner_->read(zb + kHeaderSize, (size_t)rest);
    if (n < rest) return ioFailed(n);
    next_address_ += (uint64_t)rest;
    stats_[1]++;
    uint32_t crc = le32(zb + bsize - 8);
    uint32_t isize = le32(zb + bsize - 4);
    size_t produced = 0;
    // isize is checked before decompressing; the block must then inflate into at most kBlockSize
    // bytes and yield exactly isize bytes.
    if (isize > (uint32_t)kBlockSize ||
        libdeflate_deflate_decompress(t_codec.decompressor(), zb + kHeaderSize,
                                      (size_t)(bsize - kHeaderSize - kTrailerSize), block_, kBlockSize,
                                      &produced) != LIBDEFLATE_SUCCESS ||
        produced != isize) {
        block_length_ = 0;
        state_ |= ERR_ZLIB;
        return -1;
    }
    if (crc32Fast(0, block_, produced) != crc) {
        block_length_ = 0;
        state_ |= ERR_CRC;
        return -1;
    }
    block_length_ = (int)produced;
    // An empty block is kind 1, so an end reached right after it counts as clean.
    last_block_kind_ = produced ? 2 : 1;
    return 1;
}

// Reads up to n bytes, with kUntil up to and including the first delim.
template <bool kUntil>
[[gnu::always_inline]] inline ssize_t BGZFHandle::readBytes(void* buf, size_t n, char delim)
{
    // A usage error is cleared on each call, while I/O, header, CRC and codec errors stay set and
    // fail every later call.
    state_ &= ~ERR_MISUSE;
    if (state_) return -1;
    if (n == 0) return 0;
    if (isWriter() || !inner_) {
        state_ |= ERR_MISUSE;
        return -1;
    }
    uint8_t* out = (uint8_t*)buf;
    size_t done = 0;
    while (done < n) {
        int avail = block_length_ - block_offset_;
        if (avail <= 0) {
            int r = loadBlock();
            if (r < 0) return -1;
            if (r == 0) break;
            // A seek inside a block that was not loaded yet is checked only now, against the data
            // the block turns out to hold.
            if (block_offset_ > block_length_) {
                // A virtual offset beyond its block's data.
                state_ |= ERR_MISUSE;
                return -1;
            }
            continue;
        }
        // With kUntil the copy stops just after the first delim: with n 10 and "ab\ncd" left in
        // the block, k is 3 and three bytes ending in the newline are returned.
        size_t k = std::min<size_t>((size_t)avail, n - done);
        const uint8_t* src = block_ + block_offset_;
        const uint8_t* p = nullptr;
        if constexpr (kUntil) {
            p = (const uint8_t*)memchr(src, (unsigned char)delim, k);
            if (p) k = (size_t)(p - src) + 1;
        }
        memcpy(out + done, src, k);
        block_offset_ += (int)k;
        done += k;
        if (kUntil && p) break;
    }
    leaveBlockIfDone();
    return (ssize_t)done;
}

ssize_t BGZFHandle::read(void* buf, size_t n) { return readBytes<false>(buf, n, 0); }

ssize_t BGZFHandle::read_until(void* buf, size_t n, char delim) { return readBytes<true>(buf, n, delim); }

off_t BGZFHandle::seek(off_t v, int whence)
{
    // A writer syncs first so that block_address_ counts every block handed to the ring.
    if (v == 0 && whence == SEEK_CUR) {
        if (isWriter() && sync() < 0) return -1;
        // Block address shifted left 16 bits, OR'ed with the offset in its data: a block at 70000
        // with offset 5 gives 70000 * 65536 + 5 = 4587520005.
        return (off_t)((block_address_ << 16) | (uint64_t)block_offset_);
    }
    if (isWriter() || whence != SEEK_SET || v < 0 || !inner_) {
        state_ |= ERR_MISUSE;
        return -1;
    }
    // 4587520005 splits back into address 70000 and offset 5.
    uint64_t a = (uint64_t)v >> 16;
    int o = (int)(v & 0xffff);
    if (a == block_address_) {
        // A block that is not loaded has length 0, so any offset passes here and readBytes checks
        // it after loading.
        if (block_length_ > 0 && o > block_length_) {
            // An offset beyond the block's data is no position at all.
            state_ |= ERR_MISUSE;
            return -1;
        }
        block_offset_ = o;
        return v;
    }
    if (cache_ && a == cache_address_ && cache_length_ > 0) {
        if (o > cache_length_) {
            state_ |= ERR_MISUSE;
            return -1;
        }
        swapWithCache();
        block_offset_ = o;
        last_block_kind_ = 2;
        stats_[3]++;
    } else {
        // Otherwise the current block may go to the cache and the target is read by the next
        // loadBlock; kind 0 makes a later end check the file tail.
        cacheStore();
        next_address_ = block_address_ = a;
        block_offset_ = o;
        block_length_ = 0;
        last_block_kind_ = 0;
    }
    stats_[0]++;
    // In every branch, next_address_ is where the inner stream must stand for the next block read.
    if (inner_->seek((off_t)next_address_, SEEK_SET) < 0) return ioFailed();
    return v;
}

ssize_t BGZFHandle::write(const void* buf, size_t n)
{
    state_ &= ~ERR_MISUSE;
    if (state_) return -1;
    if (!isWriter()) {
        // Keeps a reader's sticky errors: a stray write must not revive it.
        state_ |= ERR_MISUSE;
        return -1;
    }
    const uint8_t* in = (const uint8_t*)buf;
    size_t done = 0;
    while (done < n) {
        // Fills block_ up to kMaxPayload and flushes each full block, so a large write becomes
        // several blocks.
        size_t k = std::min<size_t>(n - done, (size_t)(kMaxPayload - block_offset_));
        memcpy(block_ + block_offset_, in + done, k);
        block_offset_ += (int)k;
        done += k;
        if (block_offset_ >= kMaxPayload && flush() < 0) return -1;
    }
    return (ssize_t)n;
}

int BGZFHandle::flush()
{
    state_ &= ~ERR_MISUSE;
    if (state_) return -1;
    if (!isWriter()) {
        // Keeps a reader's sticky errors: a stray write must not revive it.
        state_ |= ERR_MISUSE;
        return -1;
    }
    // An empty block is never written, so two flushes in a row write one block.
    if (block_offset_ == 0) return 0;
    if (async_) return flushAsync();
    uint8_t* zb = t_codec.buffer();
    int sz = compressBlock(zb, block_, block_offset_, level_);
    if (sz < 0) {
        state_ |= ERR_ZLIB;
        return -1;
    }
    // When writing synchronously, block_address_ is the file address where the next block will
    // start.
    if (inner_->write(zb, (size_t)sz) != sz) return ioFailed();
    block_address_ += (uint64_t)sz;
    blocks_retired_++;
    block_index_++;
    block_offset_ = 0;
    return 0;
}

int BGZFHandle::finishWriter()
{
    int r = flush() < 0 ? -1 : 0;
    // Always leave asynchronous mode so that no task still refers to us.
    if (setAsync(nullptr, nullptr, nullptr, nullptr) < 0) r = -1;
    if (r < 0) return -1;
    // The end block goes out only after every data block, including those from the ring, has
    // reached the inner stream.
    if (inner_->write(kEOFBlock, sizeof(kEOFBlock)) != (ssize_t)sizeof(kEOFBlock)) return ioFailed();
    if (inner_->flush() < 0) return ioFailed();
    block_address_ += sizeof(kEOFBlock);
    blocks_retired_++;
    block_index_++;
    block_offset_ = 0;
    return 0;
}

int BGZFHandle::close()
{
    if (!inner_) return 0;
    // A second close reports the sticky errors again without repeating any I/O.
    if (closed_) return (state_ & ~ERR_MISUSE) ? -1 : 0;
    closed_ = true;
    int r;
    if (isWriter()) {
        r = finishWriter();
    } else {
        state_ &= ~ERR_MISUSE;
        r = state_ ? -1 : 0;
    }
    // The inner stream is closed even after a failure; its own failure is reported only when
    // nothing failed before.
    if (inner_->close() < 0 && r == 0) {
        r = ioFailed();
    }
    return r;
}

IOHandle* BGZFHandle::dup()
{
    if (isWriter() || !inner_) {
        state_ |= ERR_MISUSE;
        return nullptr;
    }
    IOHandle* in = inner_->dup();
    if (!in) {
        ioFailed();
        return nullptr;
    }
    // The copy has its own buffers and position state, reset by init; its counters are added into
    // this handle's stats_ when it is destroyed.
    BGZFHandle* h = new BGZFHandle(in, level_);
    h->flags_ |= DUPPED;
    h->stats_target_ = stats_;
    if (cache_) h->setCache(true);
    return h;
}

IOHandle* BGZFHandle::openAnother(const char* path, const char* mode)
{
    if (!inner_) return nullptr;
    IOHandle* in = inner_->openAnother(path, mode);
    if (!in) return nullptr;
    int level = level_;
    // A mode naming 'u' or a digit sets the new handle's level; otherwise the new handle inherits
    // this one's.
    if (strchr(mode, 'u') || strpbrk(mode, "0123456789")) level = bgzfLevelFromMode(mode);
    return new BGZFHandle(in, level);
}

int BGZFHandle::setBufferSize(size_t n)
{
    if (!inner_) return 0;
    if (isWriter() && flush() < 0) return -1;
    return inner_->setBufferSize(n);
}

off_t BGZFHandle::size() { return inner_ ? inner_->size() : -1; }

time_t BGZFHandle::mtime() { return inner_ ? inner_->mtime() : -1; }

const char* BGZFHandle::strerror()
{
    // Errors are reported in a fixed priority: I/O or truncation, then header, CRC, codec, misuse,
    // and last the inner handle's own.
    if (state_ & ERR_IO) {
        if (err_ == 0) return "truncated file";
        return inner_ ? inner_->strerror() : ::strerror(err_);
    }
    if (state_ & ERR_HEADER) return "corrupted or invalid header";
    if (state_ & ERR_CRC) return "CRC-32 checksum mismatch";
    if (state_ & ERR_ZLIB) return "zlib error";
    if (state_ & ERR_MISUSE) return "usage error";
    return inner_ ? inner_->strerror() : ::strerror(err_);
}

// Copies whole compressed blocks unchanged from src's inner handle to ours,
// from src's block address up to endAddr (or to the end of src when toEnd).
int BGZFHandle::copyRawBlocks(BGZFHandle* src, uint64_t endAddr, bool toEnd)
{
    uint8_t* zb = t_codec.buffer();
    while (toEnd || src->block_address_ < endAddr) {
        ssize_t n = src->inner_->read(zb, kHeaderSize);
        // Only the to-end mode accepts the source's end; otherwise running out before endAddr
        // counts as truncation.
        if (n == 0 && toEnd) return 0;
        if (n < 1) {
            src->ioFailed(n);
            // -2 marks a failure of the source and -3 a failure of this handle, so the caller can
            // tell which side failed.
            return -2;
        }
        int bsize = blockSizeOf(zb, n);
        if (bsize < 0) {
            src->state_ |= ERR_HEADER;
            return -2;
        }
        n = src->inner_->read(zb + kHeaderSize, (size_t)(bsize - kHeaderSize));
        if (n < bsize - kHeaderSize) {
            src->ioFailed(n);
            return -2;
        }
        if (inner_->write(zb, (size_t)bsize) != bsize) {
            ioFailed();
            return -3;
        }
        src->block_address_ += (uint64_t)bsize;
        block_address_ += (uint64_t)bsize;
        blocks_retired_++;
        block_index_++;
    }
    return 0;
}

int BGZFHandle::copy(IOHandle* srcIO, off_t begin, off_t end, OffsetMap* map)
{
    BGZFHandle* src = dynamic_cast<BGZFHandle*>(srcIO);
    if (!src) {
        err_ = EINVAL;
        return -1;
    }
    if (!isWriter() || !inner_ || !src->inner_ || src->isWriter()) {
        state_ |= ERR_MISUSE;
        return -3;
    }
    if (src->seek(begin, SEEK_SET) < 0) return -2;
    // end is a virtual offset: its block address bounds the raw copy, and its in-block offset says
    // how much of that last block to take.
    const uint64_t endAddr = (uint64_t)end >> 16;
    const int endOff = (int)(end & 0xffff);
    int o = src->block_offset_;
    if (o > 0) {
        if (src->block_length_ == 0 && src->loadBlock() <= 0) return -2;
        if (o > src->block_length_) return -2;
        bool endsHere = src->block_address_ == endAddr;
        // g is the number of bytes to take: up to endOff when the range ends in this block, else
        // to the block's end; o 100 with endOff 300 in the same block gives 200.
        int g = endsHere ? endOff - o : src->block_length_ - o;
        if (g < 0 || o + g > src->block_length_) return -2;
        if (block_offset_ + g > kMaxPayload && flush() < 0) return -3;
        if (sync() < 0) return -3;
        // After sync, block_address_ is final, so the map entry gives the output virtual offset
        // where the source's begin now lives.
        if (map) (*map)[begin] = (off_t)((block_address_ << 16) | (uint64_t)block_offset_);
        if (write(src->block_ + o, (size_t)g) != g) return -3;
        if (endsHere) {
            src->block_offset_ += g;
            return 0;
        }
        src->block_length_ = src->block_offset_ = 0;
        src->block_address_ = src->next_address_;
        // The head block is done; begin moves to the start of the next source block, for the raw
        // part's map entry.
        begin = (off_t)(src->block_address_ << 16);
    }
    // Raw blocks must start on a block boundary, so the pending block is flushed and the ring
    // drained first.
    if (flush() < 0 || sync() < 0) return -3;
    if (map) (*map)[begin] = (off_t)(block_address_ << 16);
    if (src->inner_->seek((off_t)src->block_address_, SEEK_SET) < 0) {
        src->ioFailed();
        return -2;
    }
    // The source is set as if it had seeked to end, so the final loadBlock reads the block at
    // endAddr and keeps endOff as its offset.
    src->block_length_ = 0;
    src->block_offset_ = endOff;
    src->next_address_ = endAddr;
    src->last_block_kind_ = 0;
    int r = copyRawBlocks(src, endAddr, false);
    if (r < 0) return r;
    // Raw blocks went around the ring but were counted in block_index_, so the ring's
    // next-to-write index is moved to match.
    if (async_) setAsyncNextIndex();
    if (endOff > 0) {
        if (src->loadBlock() <= 0) return -2;
        if (endOff > src->block_length_) return -2;
        if (write(src->block_, (size_t)endOff) != endOff) return -3;
    }
    return 0;
}

// ------------------------------------------------- asynchronous compression
//
// Full blocks are handed to pool tasks that compress them in parallel; each
// compressed block waits in the reorder ring (slot index mod n) until every
// earlier block is written, and is then written by whichever thread finds it
// at the head, so blocks reach the file in order without a lock.  The
// producer retires blocks oldest first, learning their file addresses.

struct BGZFHandle::Block {
    std::future<void> done;
    uint8_t* data = nullptr; // uncompressed, kBlockSize
    uint8_t* out = nullptr;  // compressed, kBlockSize
    int length = 0;
    // Compressed size; -1 compression failed, -2 writing it failed.
    std::atomic<int> csize{0};
    // Sequence number of the block in the output; its slot is index mod n.
    uint64_t index = 0;
};

struct BGZFHandle::AsyncState {
    thread_coop* pool = nullptr;
    IOHandle* inner = nullptr;
    int n = 0;
    int level = -1;
    std::unique_ptr<Block[]> blocks;
    // Blocks handed to tasks and not yet retired, oldest first; the destructor requires this to be
    // empty.
    std::deque<Block*> active;
    std::deque<Block*> free;
    std::unique_ptr<std::atomic<Block*>[]> slots;
    // Index of the next block to be written to the inner stream; only the thread that wrote that
    // block advances it.
    std::atomic<uint64_t> next{0};

    AsyncState(thread_coop* p, IOHandle* in, int size, int lvl, uint64_t first)
        : pool(p), inner(in), n(size), level(lvl), blocks(new Block[size]), slots(new std::atomic<Block*>[size])
    {
        for (int i = 0; i < n; ++i) {
            blocks[i].data = (uint8_t*)malloc(kBlockSize);
            blocks[i].out = (uint8_t*)malloc(kBlockSize);
            if (!blocks[i].data || !blocks[i].out) {
                // On failure every buffer allocated so far, this pair included, is freed before
                // throwing.
                for (int k = 0; k <= i; ++k) {
                    ::free(blocks[k].data);
                    ::free(blocks[k].out);
                }
                throw std::bad_alloc();
            }
            slots[i].store(nullptr);
            free.push_back(&blocks[i]);
        }
        next.store(first);
    }
    ~AsyncState()
    {
        if (!active.empty()) invariantFailed("active.empty()");
        for (int i = 0; i < n; ++i) {
            ::free(blocks[i].data);
            ::free(blocks[i].out);
        }
    }

    // Writes blocks from the head of the ring while they are ready.
    void write()
    {
        for (;;) {
            uint64_t w = next.load();
            size_t slot = (size_t)(w % (uint64_t)n);
            // The exchange takes the head block out of its slot, so only one thread can hold it
            // and write it.
            Block* b = slots[slot].exchange(nullptr);
            if (!b) return;
            if (b->index != w) {
                // Read a stale head: the block is a later one; put it back and
                // look again only if its turn has come meanwhile.
                if (b->index < w || b->index % (uint64_t)n != slot) invariantFailed("b->bidx > bidx");
                slots[slot].store(b);
                if (next.load() != b->index) return;
                continue;
            }
            int sz = b->csize.load();
            // A failed write marks the block -2 and leaves next unchanged, so no later block is
            // written after it.
            if (inner->write(b->out, (size_t)sz) != sz) {
                b->csize.store(-2);
                return;
            }
            uint64_t old = next.fetch_add(1);
            if (old != w) invariantFailed("oidx == bidx");
        }
    }

    static void compressAndWrite(AsyncState* st, Block* b)
    {
        int sz = compressBlock(b->out, b->data, b->length, st->level);
        if (sz < 0) {
            // A failed block is never placed in its slot, so writing stops at it; retire reports
            // ERR_ZLIB.
            b->csize.store(-1);
            return;
        }
        b->csize.store(sz);
        // The block is published in its slot before the write attempt, so a thread finishing an
        // earlier block can find it.
        st->slots[b->index % (uint64_t)st->n].store(b);
        st->write();
    }

    // Waits until b is compressed and, when its turn has come, written.
    // The waiting thread helps with one queued task at a time and goes on
    // as soon as b is done: the later blocks stay queued for the pool
    // threads, which keep compressing while the writer fills the next block
    // rather than sleeping until it has run them all itself.
    void wait(Block* b)
    {
        while (b->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            if (!pool->runOne()) b->done.wait();
        b->done.get();
        // Loops while b compressed well and next still equals its index, meaning it is the head
        // and not yet written: it writes b, or, while another thread holds b, runs a task or
        // yields.
        while (b->csize.load() >= 0 && next.load() == b->index) {
            write();
            if (b->csize.load() >= 0 && next.load() == b->index && !pool->runOne()) std::this_thread::yield();
        }
    }
};

// A block of the ring for the next block: a free one, else the oldest in
// flight once retired; null when retiring it failed.
BGZFHandle::Block* BGZFHandle::takeFreeBlock()
{
    AsyncState* st = async_;
    Block* b;
    if (!st->free.empty()) {
        b = st->free.front();
        st->free.pop_front();
        return b;
    }
    if (st->active.empty()) invariantFailed("!active.empty()");
    // Otherwise the oldest block in flight is waited for and retired, so at most n blocks are ever
    // in flight.
    b = st->active.front();
    st->active.pop_front();
    if (retire(b) < 0) {
        st->free.push_back(b);
        return nullptr;
    }
    return b;
}

int BGZFHandle::flushAsync()
{
    AsyncState* st = async_;
    Block* b = takeFreeBlock();
    if (!b) return -1;
    // The filled buffer moves into the ring block, and that block's old data buffer becomes
    // block_, so no bytes are copied.
    std::swap(b->data, block_);
    b->length = block_offset_;
    b->csize.store(0);
    b->index = block_index_;
    // The task compresses the block and writes it when its turn comes; retire waits on the future.
    b->done = st->pool->async([st, b] { AsyncState::compressAndWrite(st, b); });
    st->active.push_back(b);
    block_index_++;
    block_offset_ = 0;
    return 0;
}

int64_t BGZFHandle::appendBlock(const uint8_t* block, int size, int isize)
{
    // Pending bytes are written first, so the appended block follows them.
    if (flush() < 0) return -1;
    if (size < kHeaderSize + kTrailerSize || size > kBlockSize || isize < 0 || isize > kBlockSize) {
        state_ |= ERR_MISUSE;
        return -1;
    }
    if (!async_) {
        const int64_t at = (int64_t)(block_address_ << 16);
        if (inner_->write(block, (size_t)size) != size) return ioFailed();
        block_address_ += (uint64_t)size;
        blocks_retired_++;
        block_index_++;
        return at;
    }
    // Takes its turn in the ring as a block that is already compressed.
    AsyncState* st = async_;
    Block* b = takeFreeBlock();
    if (!b) return -1;
    // The block is copied, so the caller may reuse its buffer as soon as this returns.
    memcpy(b->out, block, (size_t)size);
    b->length = isize;
    b->csize.store(size);
    b->index = block_index_;
    // This future is already ready, so waiting on this block never waits for a task.
    std::promise<void> ready;
    ready.set_value();
    b->done = ready.get_future();
    st->active.push_back(b);
    st->slots[b->index % (uint64_t)st->n].store(b);
    st->write();
    // The file address is not known yet in ring mode, so the value carries the block's sequence
    // index in its high bits.
    const int64_t at = (int64_t)(block_index_ << 16);
    block_index_++;
    return at;
}

int BGZFHandle::blockSize(const uint8_t* h, size_t n)
{
    return blockSizeOf(h, (ssize_t)std::min<size_t>(n, kBlockSize));
}

bool BGZFHandle::isStored(const uint8_t* block, int size)
{
    // A block with no deflate data counts as stored; otherwise bits 1 and 2 of the first deflate
    // byte hold the DEFLATE block type, and 0 means stored.
    return size <= kHeaderSize + kTrailerSize || ((block[kHeaderSize] >> 1) & 3) == 0;
}

int BGZFHandle::retire(Block* b)
{
    async_->wait(b);
    int sz = b->csize.load();
    if (sz < 0) {
        if (sz == -1)
            state_ |= ERR_ZLIB;
        else
            ioFailed();
        // A failed block still counts as retired, so sync's count check holds.
        blocks_retired_++;
        return -1;
    }
    // Reports the index-based and file-based offsets: index 3 with length 100 written at address
    // 9000 gives 196708 and 589824100.
    if (callback_)
        callback_(cb_data_, (blocks_retired_ << 16) | (uint64_t)b->length,
                  (block_address_ << 16) | (uint64_t)b->length);
    block_address_ += (uint64_t)sz;
    blocks_retired_++;
    return 0;
}

void BGZFHandle::setAsyncNextIndex() { async_->next.store(block_index_); }

void BGZFHandle::destroyAsync()
{
    delete async_;
    async_ = nullptr;
}

int BGZFHandle::sync()
{
    state_ &= ~ERR_MISUSE;
    bool failed = state_ != 0;
    if (!async_) return failed ? -1 : 0;
    AsyncState* st = async_;
    while (!st->active.empty()) {
        Block* b = st->active.front();
        st->active.pop_front();
        // After a failure, blocks are only waited for, never reported, so no task outlives the
        // state it uses.
        if (failed) {
            st->wait(b);
            blocks_retired_++;
        } else if (retire(b) < 0) {
            failed = true;
        }
        st->free.push_back(b);
    }
    // Each block issued must have been retired by now.
    if (blocks_retired_ != block_index_) invariantFailed("block_async == block_index");
    if (failed) return -1;
    if (callback_)
        callback_(cb_data_, (block_index_ << 16) | (uint64_t)block_offset_,
                  (block_address_ << 16) | (uint64_t)block_offset_);
    return 0;
}

int BGZFHandle::setAsync(thread_coop* pool, AsyncCallback cb, void* data, AsyncBudget budget)
{
    if (!isWriter()) return 0;
    // An existing ring is drained and destroyed first; setAsync(nullptr, ...) uses this path to
    // leave async mode.
    if (async_) {
        int r = sync();
        destroyAsync();
        callback_ = nullptr;
        budget_ = nullptr;
        cb_data_ = nullptr;
        if (r < 0) return -1;
    }
    // Without pool threads nobody would run the tasks: stay synchronous.
    if (!pool || pool->size() < 1) return 1;
    // Defaults to the pool size; a byte budget divided by kBlockSize replaces it when it lies
    // between that size and 1024 times it, so 4 threads with 64 blocks' worth give 64 slots.
    int n = pool->size();
    if (budget) {
        int64_t b = budget(data, 0) / kBlockSize;
        if (b >= n && b <= 1024 * (int64_t)n) n = (int)b;
    }
    async_ = new AsyncState(pool, inner_, n, level_, block_index_);
    callback_ = cb;
    budget_ = budget;
    cb_data_ = data;
    return 1;
}

int BGZFHandle::asyncSlots() const { return async_ ? async_->n : 0; }

// ------------------------------------------------------------------ gzip

struct GzipHandle::Stream {
    z_stream z;
};

GzipHandle::GzipHandle(IOHandle* inner, int level)
    : BufferIOHandle(inner && inner->isWriter(), kBufferSize), inner_(inner)
{
    zbuf_ = (unsigned char*)malloc(zbuf_size_);
    zs_ = new Stream();
    memset(&zs_->z, 0, sizeof(zs_->z));
    int r =
        isWriter() ? deflateInit2(&zs_->z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) : inflateInit2(&zs_->z, 31);
    // On failure zinit_ stays false, so fill and flush refuse with EBADF and close skips the zlib
    // teardown.
    if (!zbuf_ || r != Z_OK) {
        err_ = ENOMEM;
        errno = ENOMEM;
        return;
    }
    zinit_ = true;
}

GzipHandle::~GzipHandle()
{
    if (!closed_ && close() < 0 && isWriter() && inner_)
        print_error("Failed to finish writing a gzip file: %s", strerror());
    free(zbuf_);
    delete zs_;
    delete inner_;
}

IOHandle* GzipHandle::dup()
{
    err_ = EINVAL;
    return nullptr;
}

IOHandle* GzipHandle::openAnother(const char* path, const char* mode)
{
    if (!inner_) return nullptr;
    IOHandle* in = inner_->openAnother(path, mode);
    if (!in) return nullptr;
    return new GzipHandle(in, bgzfLevelFromMode(mode));
}

ssize_t GzipHandle::read(void* buf, size_t n)
{
    if (!inner_ || closed_) {
        err_ = EBADF;
        return -1;
    }
    return BufferIOHandle::read(buf, n);
}

ssize_t GzipHandle::write(const void* buf, size_t n)
{
    if (!inner_ || closed_) {
        err_ = EBADF;
        return -1;
    }
    return BufferIOHandle::write(buf, n);
}

ssize_t GzipHandle::read_until(void* buf, size_t n, char delim)
{
    if (!inner_ || closed_) {
        err_ = EBADF;
        return -1;
    }
    return BufferIOHandle::read_until(buf, n, delim);
}

off_t GzipHandle::seek(off_t, int)
{
    err_ = EINVAL;
    return -1;
}

off_t GzipHandle::size() { return inner_ ? inner_->size() : -1; }

time_t GzipHandle::mtime() { return inner_ ? inner_->mtime() : -1; }

int GzipHandle::fill()
{
    if (isWriter() || !inner_ || !zinit_) {
        err_ = EBADF;
        return -1;
    }
    z_stream& z = zs_->z;
    // Decompresses straight into the read buffer until it is full or the data ends.
    z.next_out = (Bytef*)buf_;
    z.avail_out = (uInt)cap_;
    while (z.avail_out > 0) {
        if (z.avail_in == 0) {
            ssize_t n = inner_->read(zbuf_, zbuf_size_);
            if (n < 0) {
                err_ = inner_->error() ? inner_->error() : EIO;
                return -1;
            }
            // At the end of input, Z_FINISH drains what zlib still holds.
            if (n == 0) {
                int r = inflate(&z, Z_FINISH);
                if (r == Z_STREAM_END) {
                    member_open_ = false;
                    break;
                }
                if (r == Z_BUF_ERROR) {
                    // The input ended.  Inside a member that is a truncated
                    // file, not the end of the data.
                    if (member_open_) {
                        err_ = EIO;
                        return -1;
                    }
                    break;
                }
                if (r != Z_OK) {
                    err_ = EIO;
                    return -1;
                }
                continue;
            }
            z.next_in = zbuf_;
            z.avail_in = (uInt)n;
        }
        // The member is marked open as soon as bytes are fed, so input that ends mid-member is
        // seen as truncation.
        member_open_ = true;
        int r = inflate(&z, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            // One member done; a following member continues the stream.
            member_open_ = false;
            // The reset lets concatenated gzip members read as one stream.
            if (inflateReset(&z) != Z_OK) {
                err_ = EIO;
                return -1;
            }
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            err_ = EIO;
            return -1;
        }
    }
    cur_ = buf_;
    // cnt_ becomes the number of bytes produced; 0 means the end of the data.
    cnt_ = cap_ - (int64_t)z.avail_out;
    return 0;
}

int GzipHandle::flush()
{
    if (!isWriter() || !inner_ || !zinit_ || closed_) {
        err_ = EBADF;
        return -1;
    }
    z_stream& z = zs_->z;
    z.next_in = (Bytef*)buf_;
    // When writing, cnt_ counts buf_'s free space, so cap_ - cnt_ bytes are pending.
    z.avail_in = (uInt)(cap_ - cnt_);
    while (z.avail_in > 0) {
        z.next_out = zbuf_;
        z.avail_out = (uInt)zbuf_size_;
        // Z_NO_FLUSH may keep output back inside zlib; finish writes it out at close.
        if (deflate(&z, Z_NO_FLUSH) != Z_OK) {
            err_ = EIO;
            return -1;
        }
        size_t produced = zbuf_size_ - z.avail_out;
        if (produced && inner_->write(zbuf_, produced) != (ssize_t)produced) {
            err_ = inner_->error() ? inner_->error() : EIO;
            return -1;
        }
    }
    cur_ = buf_;
    cnt_ = cap_;
    return 0;
}

// Compresses the pending bytes with finish and writes the member's end.
int GzipHandle::finish()
{
    z_stream& z = zs_->z;
    z.next_in = (Bytef*)buf_;
    z.avail_in = (uInt)(cap_ - cnt_);
    for (;;) {
        z.next_out = zbuf_;
        z.avail_out = (uInt)zbuf_size_;
        // Z_FINISH is repeated until the member ends, each pass emptying zbuf_ into the inner
        // stream.
        int r = deflate(&z, Z_FINISH);
        if (r != Z_STREAM_END && r != Z_OK && r != Z_BUF_ERROR) {
            err_ = EIO;
            return -1;
        }
        size_t produced = zbuf_size_ - z.avail_out;
        if (produced && inner_->write(zbuf_, produced) != (ssize_t)produced) {
            err_ = inner_->error() ? inner_->error() : EIO;
            return -1;
        }
        if (r == Z_STREAM_END) break;
        // No output and no progress means the stream cannot finish.
        if (r == Z_BUF_ERROR && produced == 0) {
            err_ = EIO;
            return -1;
        }
    }
    cur_ = buf_;
    cnt_ = cap_;
    return 0;
}

int GzipHandle::close()
{
    if (closed_) return err_ ? -1 : 0;
    closed_ = true;
    if (zinit_) {
        if (isWriter()) {
            // The member's end is written only when no error came before; a failure of finish is
            // kept in err_.
            if (err_ == 0 && inner_) finish();
            deflateEnd(&zs_->z);
        } else {
            inflateEnd(&zs_->z);
        }
        zinit_ = false;
    }
    // The inner stream is closed even after an error; its failure is recorded only if none came
    // before.
    if (inner_ && inner_->close() < 0 && err_ == 0) err_ = inner_->error() ? inner_->error() : EIO;
    return err_ ? -1 : 0;
}
