/*
 * Opens a piece file with open() and wraps its descriptor in a stdio stream through fopencookie,
 * so every flush of the stream's buffer goes through Sink::write and the first failing system call
 * keeps its errno in the Sink. finish() closes the stream, which flushes through Sink::write and
 * then runs Sink::close, and throws with that kept error if anything failed, removing the file.
 * discard() closes and removes without reporting. The stream's cookie points at the heap Sink, so
 * moves carry the stream and the sink together and the Sink keeps its address while the stream
 * lives.
 */
#include "algo/frame/part_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error.h"

// The stream writes through this sink so that the error of a write that
// fails is kept as it happens: errno is long overwritten by the time the
// piece is finished, and the stream itself keeps only that it failed.
struct PieceFile::Sink {
    int fd = -1;
    int err = 0;

    void fail(int e)
    {
        // Only the first error is kept, and a zero errno becomes EIO so that err == 0 always means
        // no failure.
        if (err == 0) err = e != 0 ? e : EIO;
    }
    static ssize_t write(void* cookie, const char* buf, size_t n)
    {
        auto* s = static_cast<Sink*>(cookie);
        size_t done = 0;
        while (done < n) {
            // Loops over short writes and retries EINTR until all n bytes are out.
            const ssize_t k = ::write(s->fd, buf + done, n - done);
            if (k < 0) {
                if (errno == EINTR) continue;
                s->fail(errno);
                // Reports the bytes that did go out, or -1 when none did, so the stream sees a
                // short or failed write.
                return done > 0 ? ssize_t(done) : -1;
            }
            done += size_t(k);
        }
        return ssize_t(n);
    }
    static int close(void* cookie)
    {
        auto* s = static_cast<Sink*>(cookie);
        // fd becomes -1 first, so a second close does nothing and does not close a reused
        // descriptor.
        const int fd = std::exchange(s->fd, -1);
        if (fd >= 0 && ::close(fd) != 0) {
            s->fail(errno);
            return -1;
        }
        return 0;
    }
};

PieceFile::PieceFile() = default;

PieceFile::PieceFile(const std::string& who, const std::string& path)
    : who_(who), path_(path), sink_(std::make_unique<Sink>())
{
    sink_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (sink_->fd >= 0) {
        cookie_io_functions_t io{};
        io.write = &Sink::write;
        io.close = &Sink::close;
        file_ = ::fopencookie(sink_.get(), "w", io);
    }
    if (file_ == nullptr) {
        // This covers both a failed open and a failed fopencookie; errno is read before close or
        // unlink can overwrite it.
        const int err = errno;
        if (sink_->fd >= 0) ::close(std::exchange(sink_->fd, -1));
        ::unlink(path.c_str());
        throw RuntimeError(named_error(who, "Failed to open temp file %s: %s", path.c_str(), std::strerror(err)));
    }
}

// The moved-from piece is left with a null stream, so its destructor's discard returns early and
// does not unlink the file it no longer owns.
PieceFile::PieceFile(PieceFile&& other) noexcept
    : who_(std::move(other.who_)), path_(std::move(other.path_)), file_(std::exchange(other.file_, nullptr)),
      sink_(std::move(other.sink_))
{}

PieceFile& PieceFile::operator=(PieceFile&& other) noexcept
{
    if (this != &other) {
        // The piece this object held is closed and removed before it takes over the other one.
        discard();
        who_ = std::move(other.who_);
        path_ = std::move(other.path_);
        file_ = std::exchange(other.file_, nullptr);
        sink_ = std::move(other.sink_);
    }
    return *this;
}

PieceFile::~PieceFile() { discard(); }

// A default-constructed or moved-from piece has no sink and reports 0.
int PieceFile::writeError() const { return sink_ != nullptr ? sink_->err : 0; }

std::string PieceFile::finish()
{
    FILE* f = std::exchange(file_, nullptr);
    // A piece already finished or discarded returns its path without any check.
    if (f == nullptr) return path_;
    // ferror must be read before fclose, after which the stream cannot be asked.
    const bool bad = std::ferror(f) != 0;
    const int rc = std::fclose(f);
    if (bad || rc != 0) {
        // A failure the sink did not see (the stream's own) has no errno of
        // its own to tell.
        const int err = writeError() != 0 ? writeError() : EIO;
        ::unlink(path_.c_str());
        throw RuntimeError(named_error(who_, "Failed to write temp file %s: %s", path_.c_str(), std::strerror(err)));
    }
    return path_;
}

void PieceFile::discard()
{
    if (file_ == nullptr) return;
    // The close result is ignored because the file is removed anyway.
    std::fclose(std::exchange(file_, nullptr));
    ::unlink(path_.c_str());
}
