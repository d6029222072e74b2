// Byte streams.
//
// Every file the toolkit reads or writes, local or remote, plain or
// compressed, is reached through IOHandle.  Handles report failures by their
// return value (a negative number or null) and keep an error code that
// error() returns and strerror() turns into text; nothing here throws.  The
// layer that knows what was being attempted builds the message.
//
// Open modes: a first character 'w' writes, any other reads; 'q' reads a
// local file without blocking (used to probe sizes).  Compressed layers take
// the level from the mode's first decimal number, 'u' meaning level 0.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct thread_coop;

// Source offset -> destination offset of the same byte, filled by
// IOHandle::copy (BGZF: virtual offsets) so that index entries of appended
// data can be moved with it.
typedef std::map<off_t, off_t> BlockMap;

class IOHandle {
public:
    using OffsetMap = BlockMap;
    // Told, in block order, (index virtual offset, file virtual offset) pairs
    // once a block's place in the file is known (asynchronous writing).
    using AsyncCallback = void (*)(void* data, uint64_t ivoff, uint64_t fvoff);
    // Byte budget for asynchronous compression; called once with 0.
    using AsyncBudget = int64_t (*)(void* data, int);
    // Creates the handle of a remote object (http://, https://, s3://, oss://).
    using RemoteOpener = IOHandle* (*)(const char* path, const char* mode);

    enum : uint8_t { RW_MODE = 1, DUPPED = 2 };

    IOHandle() = default;
    IOHandle(const IOHandle&) = delete;
    IOHandle& operator=(const IOHandle&) = delete;
    virtual ~IOHandle() = default;

    // A new handle reading the same data independently; owned by the caller.
    virtual IOHandle* dup() = 0;
    // A new handle of the same kind for another path; owned by the caller.
    virtual IOHandle* openAnother(const char* path, const char* mode) = 0;
    // 0, or -1 when anything failed (including the final flush).
    virtual int close() = 0;
    virtual int setBufferSize(size_t n) { return 0; }
    // Bytes stored, 0 at the end of the stream, -1 on error.
    virtual ssize_t read(void* buf, size_t n) = 0;
    // n, or -1 on error.
    virtual ssize_t write(const void* buf, size_t n) = 0;
    // The new position or -1; seek(0, SEEK_CUR) is tell.
    virtual off_t seek(off_t offset, int whence) = 0;
    // Bytes stored (delimiter included), 0 at the end, -1 on error.
    virtual ssize_t read_until(void* buf, size_t n, char delim) = 0;
    virtual int flush() = 0;
    // Appends src's range [begin, end) to this handle.  0, -1 (incompatible
    // source), -2 (reading src failed) or -3 (writing failed).
    virtual int copy(IOHandle* src, off_t begin, off_t end, OffsetMap* map = nullptr);
    // Size in bytes, or -1.
    virtual off_t size();
    // Modification time in seconds since the epoch, or -1.
    virtual time_t mtime() { return -1; }
    // Asynchronous compression on the pool (BGZF writers only); 0 when the
    // handle has no asynchronous mode.
    virtual int setAsync(thread_coop* pool, AsyncCallback cb, void* data, AsyncBudget budget) { return 0; }
    // The index virtual offset of the next byte written (BGZF writers), or -1.
    virtual int64_t voffset() { return -1; }
    virtual int error() { return err_; }
    virtual const char* strerror();

    bool isWriter() const { return (flags_ & RW_MODE) != 0; }
    bool isDup() const { return (flags_ & DUPPED) != 0; }

    int printf(const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));
    int vprintf(const char* fmt, va_list ap);
    // Reads one delimited record into *line (malloc'ed, grown as needed,
    // owned by the caller), zero-terminated.  Bytes stored, 0 at the end,
    // -1 on a read error (never taken for the end of the data).
    int getline(char** line, size_t* capacity, char delim = '\n');
    // Reads one whole line, of any length, into line (replacing it), its
    // '\n' kept when it has one.  Bytes stored, 0 at the end, -1 on a read
    // error (line then holds what was read before it).
    ssize_t readLine(std::string& line);

    // Local file, or the remote handle for s3://, oss://, http://, https://.
    // Null on failure with errno holding the reason.
    static IOHandle* open(const char* path, const char* mode);
    // open(), wrapped in a BGZF layer (default level) when the file name's
    // last extension is exactly "gz".
    static IOHandle* openCompressed(const char* path, const char* mode);
    // The size of the file or object, -1 when it cannot be opened or sized.
    static off_t fileSize(const char* path);
    // True when the path names a remote object (one of the URL schemes).
    static bool isRemote(const char* path);
    // The remote-object factory; until one is installed, remote paths fail
    // with EPROTONOSUPPORT.
    static void setRemoteOpener(RemoteOpener fn);

protected:
    uint8_t flags_ = 0;
    int err_ = 0;
};

// Reads bytes kept in memory, which must outlive the handle (and its dups).
class MemoryReadHandle : public IOHandle {
public:
    MemoryReadHandle(const void* data, size_t size) : data_(static_cast<const char*>(data)), size_(size) {}

    IOHandle* dup() override { return new MemoryReadHandle(data_, size_); }
    IOHandle* openAnother(const char*, const char*) override { return nullptr; }
    int close() override { return 0; }
    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void*, size_t) override;
    // SEEK_SET, SEEK_CUR and SEEK_END within the bytes.
    off_t seek(off_t offset, int whence) override;
    ssize_t read_until(void* buf, size_t n, char delim) override;
    int flush() override { return 0; }
    off_t size() override { return (off_t)size_; }

private:
    const char* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A write-only stream appending everything to a string (owned by the caller).
class StringWriteHandle : public IOHandle {
public:
    explicit StringWriteHandle(std::string* out) : out_(out) { flags_ = RW_MODE; }

    IOHandle* dup() override { return nullptr; }
    IOHandle* openAnother(const char*, const char*) override { return nullptr; }
    int close() override { return 0; }
    ssize_t read(void*, size_t) override;
    ssize_t write(const void* buf, size_t n) override;
    // Only the position (tell).
    off_t seek(off_t offset, int whence) override;
    ssize_t read_until(void*, size_t, char) override;
    int flush() override { return 0; }
    off_t size() override { return (off_t)out_->size(); }

private:
    std::string* out_;
};

// A handle with one owned buffer used in one direction.
class BufferIOHandle : public IOHandle {
public:
    BufferIOHandle(bool write, size_t capacity);
    ~BufferIOHandle() override;

    int setBufferSize(size_t n) override;
    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* buf, size_t n) override;
    ssize_t read_until(void* buf, size_t n, char delim) override;

protected:
    // Refills the read buffer from the source: 0 or -1.
    virtual int fill() = 0;

    // Reading: the absolute position a seek asks for, in [0, size]; -1 with
    // EINVAL kept when it lies outside.
    int64_t seekTarget(off_t offset, int whence, int64_t size);
    // Reading: moves within the bytes still in the buffer when target lies
    // there (no refill); otherwise empties the buffer.  True when moved.
    bool seekInBuffer(int64_t target);

    char* buf_ = nullptr;
    char* cur_ = nullptr;
    int64_t cap_ = 0;
    // Reading: unread bytes from cur_ on; writing: free space from cur_ on.
    int64_t cnt_ = 0;
    // Reading: source offset just after the buffered bytes; writing: the
    // destination offset of the buffer's first byte.
    int64_t foff_ = 0;

private:
    template <bool kUntil>
    ssize_t readBytes(void* buf, size_t n, char delim);
};

// A local file (or an adopted descriptor such as standard input/output).
class POSIXIOHandle : public BufferIOHandle {
public:
    static constexpr size_t kBufferSize = 16384;

    POSIXIOHandle(const char* path, const char* mode);
    POSIXIOHandle(int fd, int write);
    ~POSIXIOHandle() override;

    IOHandle* dup() override;
    IOHandle* openAnother(const char* path, const char* mode) override;
    int close() override;
    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* buf, size_t n) override;
    off_t seek(off_t offset, int whence) override;
    ssize_t read_until(void* buf, size_t n, char delim) override;
    int flush() override;
    off_t size() override { return size_; }
    time_t mtime() override;

    int fd() const { return fd_; }

protected:
    int fill() override;

private:
    struct DupTag {};
    POSIXIOHandle(const POSIXIOHandle& src, DupTag);
    void measureSize();

    int fd_ = -1;
    int64_t size_ = -1;
};
