// One client connection of the HTTP client: a stream socket, optionally with
// TLS on it, and a buffered reader and writer on top.  Every read and write
// is bounded by the connection's time-out (socket receive and send time-outs),
// so a stalled peer ends the exchange instead of hanging it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

typedef struct ssl_st SSL;

class HTTPConnection {
public:
    // Adopts a connected socket; timeoutMs bounds each read and write.
    HTTPConnection(int fd, int timeoutMs);
    ~HTTPConnection();
    HTTPConnection(const HTTPConnection&) = delete;
    HTTPConnection& operator=(const HTTPConnection&) = delete;

    int fd() const { return fd_; }
    SSL* ssl() const { return ssl_; }
    // Takes ownership of a TLS session running over this socket; from now on
    // all bytes pass through it.  Only while nothing is buffered.
    void adoptTLS(SSL* ssl) { ssl_ = ssl; }

    // Buffers bytes for writing; false when an earlier write failed.
    bool write(const void* data, size_t n);
    bool write(const std::string& s) { return write(s.data(), s.size()); }
    // Sends everything buffered; false on a failed or short write.
    bool flush();

    // Reads one line of at most max - 1 bytes (a longer line comes back in
    // pieces), its end-of-line bytes included.  The number of bytes, 0 at the
    // end of the stream, -1 on an error or time-out.
    ssize_t readLine(std::string& line, size_t max = 1024);
    // Reads exactly n bytes; false when the stream ends first or fails.
    bool readExact(void* buf, size_t n);
    // Appends up to n bytes to out; the number appended, 0 at the end of
    // the stream, -1 on an error or time-out.
    ssize_t readSome(std::string& out, size_t n);

    // True when the peer has sent something or closed the connection, or
    // the test fails: an idle connection in that state cannot be reused.
    bool readable();

    // The reason of the last failed read or write ("timed out", errno text).
    const std::string& lastError() const { return lastError_; }

private:
    // Refills the read buffer: bytes read, 0 at the end, -1 on failure.
    ssize_t fill();
    ssize_t rawRead(char* buf, size_t n);
    bool rawWrite(const char* buf, size_t n);

    int fd_;
    SSL* ssl_ = nullptr;
    std::string rbuf_;
    size_t rpos_ = 0;
    std::string wbuf_;
    bool writeFailed_ = false;
    std::string lastError_;
};
