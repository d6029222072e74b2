// Byte-stream interface, buffered handles and local files.
#include "readdata/io/io_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/output_file.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/objstore_file.h"
#include "readdata/io/s3_file.h"

namespace {

// The installed remote-object factory, shared by all threads; it is read with acquire ordering so
// that it pairs with the release store in setRemoteOpener.
std::atomic<IOHandle::RemoteOpener> g_remote_opener{nullptr};

IOHandle* openRemote(const char* path, const char* mode)
{
    IOHandle::RemoteOpener fn = g_remote_opener.load(std::memory_order_acquire);
    // Without an installed factory, the built-in remote handles: s3://,
    // oss://, http:// and https://.
    if (!fn) fn = openObjectStoreOrRemote;
    // The factory may return null or a handle carrying an error; IOHandle::open and fileSize both
    // check for that.
    return fn(path, mode);
}

// The part of path after its last '/' has ".gz" as its last extension.
bool hasGzExtension(const char* path)
{
    // Only the last path component is examined: "/a/b.vcf.gz" gives "b.vcf.gz" and so true, while
    // "dir.gz/file" gives "file" and so false. The comparison is case-sensitive and exact, so
    // "x.GZ" and "x.gz.tmp" are both false.
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    const char* dot = strrchr(base, '.');
    return dot && strcmp(dot + 1, "gz") == 0;
}

} // namespace

// ---------------------------------------------------------------- IOHandle

// One list of schemes for the readers and the writers' output checks.
bool IOHandle::isRemote(const char* path) { return path != nullptr && isRemotePath(path); }

void IOHandle::setRemoteOpener(RemoteOpener fn) { g_remote_opener.store(fn, std::memory_order_release); }

IOHandle* IOHandle::open(const char* path, const char* mode)
{
    // A remote path goes to the factory and any other path opens a local file. A handle that
    // opened with an error is discarded, and errno is saved first because the destructor's own
    // calls may change it.
    IOHandle* h = isRemote(path) ? openRemote(path, mode) : new POSIXIOHandle(path, mode);
    if (h && h->error() != 0) {
        int e = errno;
        delete h;
        errno = e;
        return nullptr;
    }
    return h;
}

IOHandle* IOHandle::openCompressed(const char* path, const char* mode)
{
    IOHandle* h = open(path, mode);
    if (!h) return nullptr;
    if (!hasGzExtension(path)) return h;
    // Writers are always wrapped in BGZF, and only a reader that opened cleanly is probed.
    if (!h->isWriter() && h->error() == 0) {
        // A ".gz" input may be plain gzip rather than BGZF (a gzip-compressed
        // interval list, for one): such a file is read as a gzip stream.  BGZF
        // is gzip with a "BC" extra subfield in every member header.
        unsigned char head[16];
        // Byte 3 is the gzip FLG field, whose bit 2 (FEXTRA) says an extra field follows the
        // 10-byte header and its 2-byte length. Bytes 12 and 13 are therefore the first subfield's
        // identifier. A read of fewer than 10 bytes counts as not gzip and falls through to BGZF.
        ssize_t n = h->read(head, sizeof head);
        const bool gzip = n >= 10 && head[0] == 0x1f && head[1] == 0x8b;
        const bool bgzf = gzip && n >= 16 && (head[3] & 4) != 0 && head[12] == 'B' && head[13] == 'C';
        // The probe consumed up to 16 bytes, so the stream is rewound before a layer is put on top
        // of it. A source that cannot seek back to 0, such as a pipe, makes the whole open fail.
        if (h->seek(0, SEEK_SET) != 0) {
            delete h;
            return nullptr;
        }
        if (gzip && !bgzf) return new GzipHandle(h, -1);
    }
    return new BGZFHandle(h, -1);
}

off_t IOHandle::fileSize(const char* path)
{
    // Mode "q" opens local files without blocking. A handle may come back non-null yet carry an
    // error, which reports -1 just like a null one.
    IOHandle* h = isRemote(path) ? openRemote(path, "q") : new POSIXIOHandle(path, "q");
    if (!h) return -1;
    off_t sz = h->error() != 0 ? -1 : h->size();
    delete h;
    return sz;
}

// The generic copy ignores the offset map and moves bytes through a 1 KiB buffer. If src ends
// before `end`, the copy stops early and still returns 0.
int IOHandle::copy(IOHandle* src, off_t begin, off_t end, OffsetMap*)
{
    char buf[1024];
    if (src->seek(begin, SEEK_SET) < 0) return -2;
    while (begin < end) {
        size_t want = (size_t)std::min<off_t>(end - begin, (off_t)sizeof(buf));
        ssize_t n = src->read(buf, want);
        if (n < 0) return -2;
        if (n == 0) break;
        if (write(buf, (size_t)n) < 0) return -3;
        begin += n;
    }
    return 0;
}

off_t IOHandle::size()
{
    // The current position is saved, the size is found with SEEK_END, and the position is
    // restored, so a caller's read position survives. Any failed seek gives -1.
    off_t here = seek(0, SEEK_CUR);
    if (here < 0) return -1;
    off_t end = seek(0, SEEK_END);
    if (end < 0) return -1;
    if (seek(here, SEEK_SET) < 0) return -1;
    return end;
}

const char* IOHandle::strerror() { return ::strerror(err_); }

int IOHandle::printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vprintf(fmt, ap);
    va_end(ap);
    return r;
}

int IOHandle::vprintf(const char* fmt, va_list ap)
{
    char stackbuf[1024];
    va_list ap2;
    // vsnprintf consumes the va_list, so a copy is kept for the second pass. Output of 1500 bytes
    // overflows the 1024-byte stack buffer, is counted as 1500, and is formatted again into a
    // 1501-byte heap buffer.
    va_copy(ap2, ap);
    int len = vsnprintf(stackbuf, sizeof(stackbuf), fmt, ap);
    if (len < 0) {
        va_end(ap2);
        return -1;
    }
    ssize_t r;
    if ((size_t)len < sizeof(stackbuf)) {
        r = write(stackbuf, (size_t)len);
    } else {
        char* heap = (char*)malloc((size_t)len + 1);
        if (!heap) {
            va_end(ap2);
            return -1;
        }
        vsnprintf(heap, (size_t)len + 1, fmt, ap2);
        r = write(heap, (size_t)len);
        free(heap);
    }
    va_end(ap2);
    return (int)r;
}

ssize_t IOHandle::readLine(std::string& line)
{
    line.clear();
    char buf[4096];
    for (;;) {
        // A line longer than the 4096-byte buffer arrives in pieces. The loop appends pieces until
        // one ends in '\n' or the stream ends.
        const ssize_t n = read_until(buf, sizeof buf, '\n');
        if (n < 0) return -1;
        if (n == 0) return ssize_t(line.size());
        line.append(buf, size_t(n));
        if (buf[n - 1] == '\n') return ssize_t(line.size());
    }
}

int IOHandle::getline(char** line, size_t* capacity, char delim)
{
    if (!line || !capacity) return -1;
    if (!*line) {
        *line = (char*)malloc(4096);
        if (!*line) return -1;
        *capacity = 4096;
    }
    size_t stored = 0;
    for (;;) {
        // One byte is always left for the terminating zero. Example: with capacity 4096 and a
        // 5000-byte line, the first read takes 4095 bytes. Since 4095 + 1 is not below 4096, the
        // buffer doubles to 8192, and the next read may take 8192 - 4095 - 1 = 4096 bytes.
        ssize_t n = read_until(*line + stored, *capacity - stored - 1, delim);
        // A read error is reported as such, never as the end of the data.
        if (n < 0) return -1;
        // The end of the data mid-record ends the loop with the partial record, stored without a
        // delimiter.
        if (n == 0) break;
        stored += (size_t)n;
        if ((*line)[stored - 1] == delim) break;
        if (stored + 1 < *capacity) continue;
        char* p = (char*)realloc(*line, *capacity * 2);
        if (!p) return -1;
        *line = p;
        *capacity *= 2;
    }
    (*line)[stored] = 0;
    return (int)stored;
}

// ---------------------------------------------------------- BufferIOHandle

BufferIOHandle::BufferIOHandle(bool write, size_t capacity)
{
    // In a writer cnt_ counts free space, so the buffer starts all free. In a reader cnt_ counts
    // unread bytes, so it starts empty and the first read calls fill().
    if (write) flags_ |= RW_MODE;
    buf_ = new char[capacity];
    cur_ = buf_;
    cap_ = (int64_t)capacity;
    cnt_ = write ? cap_ : 0;
}

BufferIOHandle::~BufferIOHandle() { delete[] buf_; }

int BufferIOHandle::setBufferSize(size_t n)
{
    // A writer's buffer is emptied before it is replaced, so no pending byte is lost. A size of 0
    // changes nothing.
    if (isWriter() && flush() < 0) return -1;
    if (n == 0) return 0;
    if (isWriter()) {
        delete[] buf_;
        buf_ = new char[n];
        cap_ = (int64_t)n;
        cur_ = buf_;
        cnt_ = cap_;
        return 0;
    }
    // A reader keeps the bytes it has buffered but not yet delivered (they
    // cannot be read again from a pipe), so the size may change at any time.
    size_t keep = (size_t)cnt_;
    // foff_ stays valid because the kept bytes are still those just before it. The buffer is never
    // made smaller than what it keeps.
    char* nb = new char[std::max(n, keep)];
    if (keep) memcpy(nb, cur_, keep);
    delete[] buf_;
    buf_ = nb;
    cap_ = (int64_t)std::max(n, keep);
    cur_ = buf_;
    return 0;
}

// Reads up to n bytes, with kUntil up to and including the first delim.
template <bool kUntil>
[[gnu::always_inline]] inline ssize_t BufferIOHandle::readBytes(void* buf, size_t n, char delim)
{
    if (isWriter()) {
        err_ = EBADF;
        return -1;
    }
    char* out = (char*)buf;
    size_t done = 0;
    while (done < n) {
        if (cnt_ == 0) {
            if (fill() < 0) return -1;
            // fill() succeeding with nothing stored marks the end of the source, and the bytes
            // gathered so far are returned.
            if (cnt_ == 0) break;
        }
        size_t k = std::min<size_t>(n - done, (size_t)cnt_);
        const char* p = nullptr;
        if constexpr (kUntil) {
            // Example: the buffer holds "ab\ncd" and n is 10. k is 5, the delimiter is found at
            // index 2, and k becomes 3, so "ab\n" is returned and "cd" stays buffered.
            p = (const char*)memchr(cur_, delim, k);
            if (p) k = (size_t)(p - cur_) + 1;
        }
        memcpy(out + done, cur_, k);
        cur_ += k;
        cnt_ -= (int64_t)k;
        done += k;
        if (kUntil && p) break;
    }
    return (ssize_t)done;
}

int64_t BufferIOHandle::seekTarget(off_t offset, int whence, int64_t size)
{
    int64_t target;
    // The reader's logical position is the source offset past the buffer minus the unread bytes:
    // foff_ 16384 with cnt_ 100 gives 16284.
    if (whence == SEEK_CUR)
        target = offset + (foff_ - cnt_);
    else if (whence == SEEK_END)
        target = offset + size;
    else
        target = offset;
    if (target < 0 || target > size) {
        err_ = EINVAL;
        return -1;
    }
    return target;
}

bool BufferIOHandle::seekInBuffer(int64_t target)
{
    // lo is the source offset of buf_'s first byte. Example: foff_ 16384, 16284 bytes consumed and
    // 100 unread give lo 0, and target 5000 sets cur_ to buf_+5000 and cnt_ to 11384. A target
    // equal to foff_ is not inside the buffer.
    const int64_t lo = foff_ - ((cur_ - buf_) + cnt_);
    if (target >= lo && target < foff_) {
        cur_ = buf_ + (target - lo);
        cnt_ = foff_ - target;
        return true;
    }
    cur_ = buf_;
    cnt_ = 0;
    return false;
}

ssize_t BufferIOHandle::read(void* buf, size_t n) { return readBytes<false>(buf, n, 0); }

ssize_t BufferIOHandle::read_until(void* buf, size_t n, char delim) { return readBytes<true>(buf, n, delim); }

ssize_t BufferIOHandle::write(const void* buf, size_t n)
{
    if (!isWriter()) {
        err_ = EBADF;
        return -1;
    }
    const char* in = (const char*)buf;
    size_t done = 0;
    while (done < n) {
        // The buffer is written out only when it is full, so many small writes become one system
        // call.
        if (cnt_ == 0 && flush() < 0) return -1;
        size_t k = std::min<size_t>(n - done, (size_t)cnt_);
        memcpy(cur_, in + done, k);
        cur_ += k;
        cnt_ -= (int64_t)k;
        done += k;
    }
    return (ssize_t)n;
}

// -------------------------------------------------------- in-memory handles

ssize_t MemoryReadHandle::read(void* buf, size_t n)
{
    // Reads are clamped to the bytes left, and 0 is returned at the end.
    n = std::min(n, size_ - pos_);
    memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return (ssize_t)n;
}

ssize_t MemoryReadHandle::write(const void*, size_t)
{
    err_ = EBADF;
    return -1;
}

off_t MemoryReadHandle::seek(off_t offset, int whence)
{
    // An unknown whence gives base -1 and fails. The check is written as offset against -base and
    // size_ - base, so the sum base + offset is never formed out of range. Example: size 100,
    // position 40, SEEK_CUR with -50 fails because -50 < -40.
    off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (off_t)pos_ : whence == SEEK_END ? (off_t)size_ : -1;
    if (base < 0 || offset < -base || offset > (off_t)size_ - base) {
        err_ = EINVAL;
        return -1;
    }
    pos_ = (size_t)(base + offset);
    return (off_t)pos_;
}

ssize_t MemoryReadHandle::read_until(void* buf, size_t n, char delim)
{
    n = std::min(n, size_ - pos_);
    const char* p = data_ + pos_;
    const char* hit = (const char*)memchr(p, delim, n);
    if (hit) n = (size_t)(hit - p) + 1;
    memcpy(buf, p, n);
    pos_ += n;
    return (ssize_t)n;
}

ssize_t StringWriteHandle::read(void*, size_t)
{
    err_ = EBADF;
    return -1;
}

ssize_t StringWriteHandle::write(const void* buf, size_t n)
{
    out_->append(static_cast<const char*>(buf), n);
    return (ssize_t)n;
}

off_t StringWriteHandle::seek(off_t offset, int whence)
{
    // Only tell is supported, and it reports the string's length.
    if (offset == 0 && whence == SEEK_CUR) return (off_t)out_->size();
    err_ = ESPIPE;
    return -1;
}

ssize_t StringWriteHandle::read_until(void*, size_t, char)
{
    err_ = EBADF;
    return -1;
}

// ----------------------------------------------------------- POSIXIOHandle

POSIXIOHandle::POSIXIOHandle(const char* path, const char* mode) : BufferIOHandle(mode[0] == 'w', kBufferSize)
{
    int oflags;
    if (isWriter())
        oflags = O_WRONLY | O_CREAT | O_TRUNC;
    else
        oflags = O_RDONLY | (mode[0] == 'q' ? O_NONBLOCK : 0);
    // Mode 'w' creates or truncates the file. 'q' adds O_NONBLOCK so that probing a FIFO does not
    // block.
    fd_ = ::open(path, oflags | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        err_ = errno;
        return;
    }
    // The size is found by lseek, with errno restored afterwards, so a pipe leaves size_ at -1 and
    // the descriptor at offset 0.
    measureSize();
}

POSIXIOHandle::POSIXIOHandle(int fd, int write) : BufferIOHandle(write != 0, kBufferSize)
{
    fd_ = fd;
    if (fd_ >= 0) measureSize();
}

// A dup shares the descriptor but not its offset. It reads with pread at its own foff_, starting
// at 0, and never closes the descriptor.
POSIXIOHandle::POSIXIOHandle(const POSIXIOHandle& src, DupTag) : BufferIOHandle(false, kBufferSize)
{
    flags_ |= DUPPED;
    fd_ = src.fd_;
    size_ = src.size_;
}

void POSIXIOHandle::measureSize()
{
    int e = errno;
    off_t end = lseek(fd_, 0, SEEK_END);
    if (end >= 0 && lseek(fd_, 0, SEEK_SET) == 0) size_ = end;
    errno = e;
}

POSIXIOHandle::~POSIXIOHandle()
{
    if (fd_ < 0) return;
    // Destroyed without close(): a failure here has nobody to return it to,
    // so it is reported rather than lost, unless an earlier failed write was
    // returned to its caller, which tells the fault.
    const bool told = error() != 0;
    if (close() < 0 && isWriter() && !told) print_error("Failed to finish writing a file: %s", strerror());
}

IOHandle* POSIXIOHandle::dup()
{
    if (isWriter() || fd_ < 0) {
        err_ = EBADF;
        return nullptr;
    }
    return new POSIXIOHandle(*this, DupTag{});
}

IOHandle* POSIXIOHandle::openAnother(const char* path, const char* mode) { return IOHandle::open(path, mode); }

int POSIXIOHandle::close()
{
    if (fd_ >= 0) {
        if (isWriter() && flush() < 0 && err_ == 0) err_ = EIO;
        if (!isDup()) {
            // close() can report a deferred write failure (NFS, quotas).
            if (::close(fd_) < 0 && err_ == 0) err_ = errno;
        }
        fd_ = -1;
    }
    return err_ != 0 ? -1 : 0;
}

ssize_t POSIXIOHandle::read(void* buf, size_t n)
{
    if (fd_ < 0) {
        err_ = EBADF;
        return -1;
    }
    return BufferIOHandle::read(buf, n);
}

ssize_t POSIXIOHandle::write(const void* buf, size_t n)
{
    if (fd_ < 0) {
        err_ = EBADF;
        return -1;
    }
    return BufferIOHandle::write(buf, n);
}

ssize_t POSIXIOHandle::read_until(void* buf, size_t n, char delim)
{
    if (fd_ < 0) {
        err_ = EBADF;
        return -1;
    }
    return BufferIOHandle::read_until(buf, n, delim);
}

off_t POSIXIOHandle::seek(off_t offset, int whence)
{
    if (fd_ < 0) {
        err_ = EBADF;
        return -1;
    }
    // A writer's position is foff_ plus the buffered bytes. A reader's is foff_ minus the unread
    // bytes.
    if (offset == 0 && whence == SEEK_CUR) return isWriter() ? foff_ + (cap_ - cnt_) : foff_ - cnt_;
    // Writers and sources of unknown size, such as pipes, cannot move.
    if (isWriter() || size_ < 0) {
        err_ = EBADF;
        return -1;
    }
    const int64_t target = seekTarget(offset, whence, size_);
    if (target < 0) return -1;
    if (seekInBuffer(target)) return target;
    // A dup never moves the shared offset. A non-dup skips lseek when the descriptor already sits
    // at target, that is at foff_.
    if (!isDup() && target != foff_) {
        if (lseek(fd_, target, SEEK_SET) < 0) {
            err_ = errno;
            return -1;
        }
    }
    foff_ = target;
    return target;
}

int POSIXIOHandle::flush()
{
    if (!isWriter() || fd_ < 0) {
        err_ = EBADF;
        return -1;
    }
    const char* p = buf_;
    int64_t left = cap_ - cnt_;
    while (left > 0) {
        // A dup writes at its own foff_ with pwrite. EINTR retries the same write.
        ssize_t n = isDup() ? pwrite(fd_, p, (size_t)left, foff_) : ::write(fd_, p, (size_t)left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err_ = errno;
            // Keep what was not written at the buffer's start.
            if (p != buf_) {
                // Example: with 1000 bytes buffered, 600 written and then a failure, the remaining
                // 400 move to the front. cur_ becomes buf_+400 and cnt_ becomes cap_-400, so a
                // later flush can retry them.
                memmove(buf_, p, (size_t)left);
                cur_ = buf_ + left;
                cnt_ = cap_ - left;
            }
            return -1;
        }
        p += n;
        left -= n;
        foff_ += n;
    }
    cur_ = buf_;
    cnt_ = cap_;
    return 0;
}

time_t POSIXIOHandle::mtime()
{
    if (fd_ < 0) return -1;
    struct stat st;
    if (fstat(fd_, &st) < 0) return -1;
    return st.st_mtime;
}

int POSIXIOHandle::fill()
{
    if (isWriter()) {
        fprintf(stderr, "Assertion failed: !rw_mode\n");
        abort();
    }
    ssize_t n;
    do {
        n = isDup() ? pread(fd_, buf_, (size_t)cap_, foff_) : ::read(fd_, buf_, (size_t)cap_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        err_ = errno;
        return -1;
    }
    // A read of 0 leaves cnt_ at 0, which readBytes takes as the end of the data.
    foff_ += n;
    cnt_ = n;
    cur_ = buf_;
    return 0;
}
