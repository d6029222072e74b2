// Buffered socket and TLS streams of the HTTP client.
#include "base/http/http_conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
// Bytes asked of the socket per refill, and the buffered amount at which write() sends.
constexpr size_t kReadChunk = 16384;
constexpr size_t kWriteChunk = 16384;
} // namespace

HTTPConnection::HTTPConnection(int fd, int timeoutMs) : fd_(fd)
{
    // Zero or less leaves the socket without time-outs. For example, 2500 ms becomes 2 s and
    // 500000 µs.
    if (timeoutMs > 0) {
        struct timeval tv;
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = (timeoutMs % 1000) * 1000;
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
}

HTTPConnection::~HTTPConnection()
{
    // No TLS close-notify: the connection is abandoned or was idle, and a
    // shutdown could block on a dead peer.
    if (ssl_) SSL_free(ssl_);
    // A negative descriptor means there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
}

bool HTTPConnection::rawWrite(const char* buf, size_t n)
{
    while (n > 0) {
        if (ssl_) {
            ERR_clear_error();
            // The count is capped at 1 << 30 because SSL_write takes an int; a larger size_t would
            // not fit.
            int k = SSL_write(ssl_, buf, (int)std::min(n, (size_t)1 << 30));
            if (k <= 0) {
                int e = SSL_get_error(ssl_, k);
                // An expired SO_SNDTIMEO shows up as SSL_ERROR_SYSCALL with EAGAIN or EWOULDBLOCK
                // in errno.
                lastError_ = (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) ? "timed out"
                                                                                                   : "TLS write failed";
                return false;
            }
            buf += k;
            n -= (size_t)k;
        } else {
            // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising
            // SIGPIPE.
            ssize_t k = ::send(fd_, buf, n, MSG_NOSIGNAL);
            if (k < 0) {
                if (errno == EINTR) continue;
                lastError_ = (errno == EAGAIN || errno == EWOULDBLOCK) ? "timed out" : strerror(errno);
                return false;
            }
            buf += k;
            n -= (size_t)k;
        }
    }
    return true;
}

ssize_t HTTPConnection::rawRead(char* buf, size_t n)
{
    for (;;) {
        if (ssl_) {
            ERR_clear_error();
            int k = SSL_read(ssl_, buf, (int)std::min(n, (size_t)1 << 30));
            if (k > 0) return k;
            int e = SSL_get_error(ssl_, k);
            // A clean close-notify from the peer is reported as the end of the stream.
            if (e == SSL_ERROR_ZERO_RETURN) return 0;
            if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                lastError_ = "timed out";
                return -1;
            }
            if (e == SSL_ERROR_SYSCALL && errno == 0) {
                // The peer closed the socket without a close-notify.
                lastError_ = "connection closed";
                return 0;
            }
            lastError_ = "TLS read failed";
            return -1;
        }
        ssize_t k = ::recv(fd_, buf, n, 0);
        if (k >= 0) return k;
        if (errno == EINTR) continue;
        lastError_ = (errno == EAGAIN || errno == EWOULDBLOCK) ? "timed out" : strerror(errno);
        return -1;
    }
}

bool HTTPConnection::write(const void* data, size_t n)
{
    if (writeFailed_) return false;
    wbuf_.append((const char*)data, n);
    // Small writes stay in the buffer until it holds 16384 bytes; the caller must flush() to send
    // the rest.
    if (wbuf_.size() >= kWriteChunk) return flush();
    return true;
}

bool HTTPConnection::flush()
{
    if (writeFailed_) return false;
    // A failure sticks: writeFailed_ makes every later write and flush fail without touching the
    // socket.
    if (!wbuf_.empty() && !rawWrite(wbuf_.data(), wbuf_.size())) {
        writeFailed_ = true;
        return false;
    }
    wbuf_.clear();
    return true;
}

ssize_t HTTPConnection::fill()
{
    // Consumed bytes are dropped before reading more, so the buffer only holds unread data.
    if (rpos_ > 0) {
        rbuf_.erase(0, rpos_);
        rpos_ = 0;
    }
    size_t old = rbuf_.size();
    rbuf_.resize(old + kReadChunk);
    ssize_t k = rawRead(&rbuf_[old], kReadChunk);
    // Shrinks back to the bytes actually received; on an error or at the end nothing is added.
    rbuf_.resize(old + (k > 0 ? (size_t)k : 0));
    return k;
}

ssize_t HTTPConnection::readLine(std::string& line, size_t max)
{
    line.clear();
    // Below 2 there is no room for even one byte of the line.
    if (max < 2) return -1;
    for (;;) {
        size_t avail = rbuf_.size() - rpos_;
        if (avail > 0) {
            // Capped so that the line never exceeds max - 1 bytes. For example, with max 1024 and
            // 1000 bytes already taken, at most 23 more are scanned.
            size_t want = std::min(avail, max - 1 - line.size());
            const char* p = rbuf_.data() + rpos_;
            const char* nl = (const char*)memchr(p, '\n', want);
            size_t take = nl ? (size_t)(nl - p) + 1 : want;
            line.append(p, take);
            rpos_ += take;
            if (nl || line.size() >= max - 1) return (ssize_t)line.size();
        }
        ssize_t k = fill();
        if (k < 0) return -1;
        // At the end of the stream a partial line comes back without its newline, or 0 when
        // nothing was read.
        if (k == 0) return (ssize_t)line.size();
    }
}

ssize_t HTTPConnection::readSome(std::string& out, size_t n)
{
    // Refills only when nothing is buffered, so buffered bytes come back without waiting on the
    // socket.
    if (rpos_ == rbuf_.size()) {
        ssize_t k = fill();
        if (k <= 0) return k;
    }
    size_t take = std::min(n, rbuf_.size() - rpos_);
    out.append(rbuf_.data() + rpos_, take);
    rpos_ += take;
    return (ssize_t)take;
}

bool HTTPConnection::readExact(void* buf, size_t n)
{
    char* out = (char*)buf;
    while (n > 0) {
        // Bytes taken before the stream ended stay consumed even though false is returned.
        if (rpos_ == rbuf_.size() && fill() <= 0) return false;
        size_t take = std::min(n, rbuf_.size() - rpos_);
        memcpy(out, rbuf_.data() + rpos_, take);
        rpos_ += take;
        out += take;
        n -= take;
    }
    return true;
}

bool HTTPConnection::readable()
{
    if (rpos_ < rbuf_.size()) return true;
    // Bytes already decrypted inside the TLS session are not visible to poll, so they are checked
    // first.
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    struct pollfd p;
    p.fd = fd_;
    p.events = POLLIN;
    p.revents = 0;
    int r;
    do {
        // A zero time-out makes this a check that never waits.
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    // A failed poll counts as readable, so the caller discards the connection rather than reuse
    // it.
    if (r < 0) return true;
    return r > 0;
}
