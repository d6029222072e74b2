// Read-only byte streams over remote objects fetched piecewise over HTTP(S).
//
// At creation a handle asks the server for the object's size and
// modification time with a HEAD request; every refill of its 1 MiB buffer is
// then one ranged GET of the next stretch of the object.  Seeking costs
// nothing until the next refill.  All handles share one process-wide
// HTTPClient, whose kept-alive connections are reused between requests.
//
// HTTPFile serves http:// and https:// URLs.  Object stores (s3://, oss://)
// derive from it: they turn their URL into a request and bring their own
// authenticator, which signs every attempt.
#pragma once

#include <memory>
#include <string>

#include "base/http/http.h"
#include "readdata/io/io_handle.h"

class HTTPAuth;

class HTTPFile : public BufferIOHandle {
public:
    static constexpr size_t kBufferSize = 1 << 20;
    // Attempts of one HEAD or ranged GET before the handle gives up.
    static constexpr int kAttempts = 3;

    // Opens an http:// or https:// URL for reading; on failure error() (and
    // errno) hold the reason: EROFS for a write mode, ENOENT (404), EACCES
    // (403), EIO (anything else).  The URL's user information is never sent.
    HTTPFile(const char* url, const char* mode);
    ~HTTPFile() override;

    IOHandle* dup() override;
    IOHandle* openAnother(const char* path, const char* mode) override;
    int close() override;
    int setBufferSize(size_t n) override;
    ssize_t write(const void* buf, size_t n) override;
    off_t seek(off_t offset, int whence) override;
    int flush() override;
    off_t size() override { return size_; }
    time_t mtime() override { return mtime_; }

    // Requests sent by this handle (HEAD included).
    int64_t requestCount() const { return requests_; }
    const HTTPRequest& request() const { return request_; }

    // Parses an HTTP date (RFC 1123, RFC 850 or asctime form) as UTC; -1
    // when no form accepts it.
    static time_t parseHTTPDate(const std::string& text);

protected:
    // For object stores: a reader whose request the subclass fills before
    // calling probe(); auth signs every attempt.
    HTTPFile(const char* mode, HTTPAuth* auth);
    // A copy for dup(): own buffer at offset 0, copied request, same client
    // and probe results.
    HTTPFile(const HTTPFile& src, HTTPAuth* auth);
    // The HEAD request: size and modification time.
    void probe();
    int fill() override;
    // Fails the handle with an error code (errno too).
    void failWith(int code);

    HTTPClient* client_;
    HTTPAuth* auth_;
    HTTPRequest request_;
    int64_t size_ = -1;
    int64_t mtime_ = -1;
    int64_t requests_ = 0;
};

// The factory IOHandle::open uses for remote paths: an HTTPFile for http://
// and https://; object-store URLs are refused with EPROTONOSUPPORT until
// their handles are built in.  Null, with errno set, on failure.
IOHandle* openRemoteObject(const char* path, const char* mode);
