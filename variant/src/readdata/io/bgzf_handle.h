// BGZF and gzip streams over an inner IOHandle.
//
// BGZFHandle reads and writes BGZF (gzip members of at most 64 KiB with the
// compressed size in a "BC" extra field, ended by the 28-byte end-of-file
// block).  Positions are virtual offsets: (file address of a block << 16) |
// offset inside its uncompressed data.  Whole blocks are compressed and
// decompressed with libdeflate; every block's CRC-32 is checked on reading,
// and a stream that ends without its end-of-file block or inside a block is
// an error ("truncated file"), never a silent short read.
//
// A writer may compress full blocks on the thread pool (setAsync); positions
// handed out meanwhile are index virtual offsets (block number << 16 | offset)
// whose file addresses the callback reports once known.  Pool-compressed
// output is byte-identical to synchronous output.
//
// GzipHandle reads and writes a plain (possibly multi-member) gzip stream
// through zlib; it cannot seek.
#pragma once

#include <cstdint>

#include "readdata/io/io_handle.h"

// The compression level in an open mode: the decimal number starting at the
// first digit; 0 when the mode contains 'u' anywhere; -1 otherwise.
int bgzfLevelFromMode(const char* mode);

class BGZFHandle : public IOHandle {
public:
    // State flags, returned by error().
    enum : int {
        ERR_ZLIB = 1,   // "zlib error": a block does not decompress or compress
        ERR_HEADER = 2, // "corrupted or invalid header"
        ERR_IO = 4,     // the inner handle failed, or "truncated file"
        ERR_MISUSE = 8, // "usage error" (cleared by the next call)
        ERR_CRC = 16,   // a block's data does not match its CRC-32
    };
    static constexpr int kBlockSize = 0x10000; // largest block, and buffer size
    static constexpr int kMaxPayload = 0xff00; // uncompressed bytes per written block
    static constexpr int kHeaderSize = 18;
    static constexpr int kTrailerSize = 8;
    static const uint8_t kEOFBlock[28];

    BGZFHandle(IOHandle* inner, int level = -1);
    ~BGZFHandle() override;

    // Re-creates the codec state, zeroes all block state and counters.
    int init();
    // Flushes the pending block when n more bytes would not fit in it, so that
    // a record that fits in a block is not split.
    int reserve(size_t n);
    // One-block cache of decompressed data (readers).
    void setCache(bool on);
    // True when the inner stream ends with the end-of-file block.
    bool checkEOF();
    // Waits for all blocks in flight (asynchronous writer): 0 or -1.
    int sync();
    // Writes one complete compressed block (`size` bytes holding `isize`
    // uncompressed ones) as it is, after the pending data, which becomes a
    // block of its own first.  Returns the position of the block's first
    // byte as this writer hands positions out (a virtual offset, or in
    // asynchronous mode an index virtual offset reported through the
    // callback when the block is retired), or -1.
    int64_t appendBlock(const uint8_t* block, int size, int isize);

    // The whole size of the block whose first n bytes (at least the header)
    // are at h; -1 when they are no BGZF block header.
    static int blockSize(const uint8_t* h, size_t n);
    // True when the block's data is stored rather than compressed (its
    // first deflate block has type 00).
    static bool isStored(const uint8_t* block, int size);

    IOHandle* dup() override;
    IOHandle* openAnother(const char* path, const char* mode) override;
    int close() override;
    int setBufferSize(size_t n) override;
    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* buf, size_t n) override;
    // Virtual offsets, SEEK_SET only (readers); seek(0, SEEK_CUR) is tell.
    off_t seek(off_t voff, int whence) override;
    ssize_t read_until(void* buf, size_t n, char delim) override;
    int flush() override;
    int copy(IOHandle* src, off_t begin, off_t end, OffsetMap* map = nullptr) override;
    off_t size() override;
    time_t mtime() override;
    int setAsync(thread_coop* pool, AsyncCallback cb, void* data, AsyncBudget budget) override;
    int64_t voffset() override { return (int64_t)((block_index_ << 16) + (uint64_t)block_offset_); }
    int error() override { return state_; }
    const char* strerror() override;

    IOHandle* inner() const { return inner_; }
    int level() const { return level_; }
    bool isAsync() const { return async_ != nullptr; }
    // Number of blocks that may be in flight in asynchronous mode (0 when off).
    int asyncSlots() const;

    struct Block;
    struct AsyncState;

private:
    template <bool kUntil>
    ssize_t readBytes(void* buf, size_t n, char delim);
    int ioFailed(ssize_t n = -1);
    int loadBlock();
    void cacheStore();
    void leaveBlockIfDone();
    void swapWithCache();
    bool endIsClean();
    int flushAsync();
    Block* takeFreeBlock();
    void setAsyncNextIndex();
    int retire(Block* b);
    void destroyAsync();
    int copyRawBlocks(BGZFHandle* src, uint64_t endAddr, bool toEnd);
    int finishWriter();
    void dumpStats();

    IOHandle* inner_ = nullptr;
    int state_ = 0;
    int level_ = -1;
    bool closed_ = false;
    uint8_t* block_ = nullptr;
    int block_length_ = 0;
    int block_offset_ = 0;
    uint64_t block_address_ = 0;
    uint64_t next_address_ = 0;
    // 0 unknown (start, after a seek), 1 the last block read was empty (an
    // end-of-file block), 2 it held data.
    int last_block_kind_ = 0;
    uint8_t* cache_ = nullptr;
    int cache_length_ = 0;
    uint64_t cache_address_ = 0;
    uint64_t cache_next_address_ = 0;
    uint64_t block_index_ = 0;
    uint64_t blocks_retired_ = 0;
    AsyncState* async_ = nullptr;
    AsyncCallback callback_ = nullptr;
    AsyncBudget budget_ = nullptr;
    void* cb_data_ = nullptr;
    uint64_t stats_[4] = {0, 0, 0, 0}; // seeks, reads, caches, hits
    uint64_t* stats_target_ = nullptr;
};

// A plain gzip stream (RFC 1952) through zlib; multi-member input is read as
// one continuous stream.  No seek, dup or positions.
class GzipHandle : public BufferIOHandle {
public:
    static constexpr size_t kBufferSize = 16384;
    static constexpr size_t kCompressedSize = 65536;

    GzipHandle(IOHandle* inner, int level = -1);
    ~GzipHandle() override;

    IOHandle* dup() override;
    IOHandle* openAnother(const char* path, const char* mode) override;
    int close() override;
    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* buf, size_t n) override;
    off_t seek(off_t offset, int whence) override;
    ssize_t read_until(void* buf, size_t n, char delim) override;
    int flush() override;
    off_t size() override;
    time_t mtime() override;

protected:
    int fill() override;

private:
    struct Stream;
    int finish();

    IOHandle* inner_ = nullptr;
    Stream* zs_ = nullptr;
    bool zinit_ = false;
    bool closed_ = false;
    // Reader: bytes of a gzip member were consumed and its end not yet seen.
    bool member_open_ = false;
    unsigned char* zbuf_ = nullptr;
    size_t zbuf_size_ = kCompressedSize;
};
