// Remote objects read through ranged HTTP requests.
#include "readdata/io/s3_file.h"

#include <locale.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/http/http_auth.h"

namespace {

// "bytes a-b/total" -> a; -1 when malformed.
int64_t contentRangeStart(const std::string& v)
{
    // Example: " bytes 100-199/500" skips the spaces, matches "bytes" in any case and returns 100;
    // digits not followed by '-' give -1.
    const char* p = v.c_str();
    while (*p == ' ') ++p;
    if (strncasecmp(p, "bytes", 5) != 0) return -1;
    p += 5;
    while (*p == ' ') ++p;
    if (*p < '0' || *p > '9') return -1;
    int64_t a = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        a = a * 10 + (*p - '0');
        // The cap at 2^50 ends the loop before a long run of digits can overflow int64_t.
        if (a > ((int64_t)1 << 50)) return -1;
    }
    return *p == '-' ? a : -1;
}

bool parseDecimal(const std::string& v, int64_t& out)
{
    // At most 18 digits keeps out below 10^18, inside int64_t; signs and spaces are refused.
    if (v.empty() || v.size() > 18) return false;
    out = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

} // namespace

time_t HTTPFile::parseHTTPDate(const std::string& text)
{
    // One C locale for the process, so weekday and month names parse the same whatever the global
    // locale is.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    // RFC 850 dates carry a two-digit year ("%y" fails on four digits, which
    // then go to "%Y").
    static const char* const formats[] = {"%a, %d %b %Y %H:%M:%S %Z", "%A, %d-%b-%y %H:%M:%S %Z",
                                          "%A, %d-%b-%Y %H:%M:%S %Z", "%a %b %e %H:%M:%S %Y"};
    for (const char* f : formats) {
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        const char* end = strptime_l(text.c_str(), f, &tm, cLocale);
        // The first format strptime_l accepts wins; timegm reads the fields as UTC.
        if (end) return timegm(&tm);
    }
    return -1;
}

HTTPFile::HTTPFile(const char* mode, HTTPAuth* auth)
    : BufferIOHandle(false, kBufferSize), client_(&HTTPClient::shared()), auth_(auth)
{
    // Only a leading 'w' is refused; every other mode opens for reading.
    if (mode[0] == 'w') failWith(EROFS);
}

HTTPFile::HTTPFile(const char* url, const char* mode) : HTTPFile(mode, &HTTPAuth::base())
{
    if (err_) return;
    request_.setURL(url);
    // Credentials in the URL are not sent, and so never appear in a dump.
    request_.user.clear();
    request_.password.clear();
    // A URL without a path asks for the root.
    if (request_.path.empty()) request_.path = "/";
    probe();
}

HTTPFile::HTTPFile(const HTTPFile& src, HTTPAuth* auth)
    : BufferIOHandle(false, kBufferSize), client_(src.client_), auth_(auth), request_(src.request_), size_(src.size_),
      mtime_(src.mtime_)
{
    // The copy sends no HEAD; it reuses src's size and mtime and starts with an empty buffer of
    // its own.
    flags_ |= DUPPED;
}

HTTPFile::~HTTPFile() = default;

void HTTPFile::failWith(int code)
{
    err_ = code;
    errno = code;
}

void HTTPFile::probe()
{
    std::string method = "HEAD";
    // The method is swapped to HEAD and back afterwards, so request_ keeps its own method for the
    // ranged requests of fill().
    std::swap(request_.method, method);
    HTTPResponse resp;
    bool ok = false;
    for (int attempt = 0; attempt < kAttempts && !ok; ++attempt) {
        resp.clear();
        ++requests_;
        // Tries again only after a transport failure or a non-200 status, up to kAttempts
        // requests, each counted in requests_.
        ok = client_->request(request_, resp, auth_) && resp.status == 200;
    }
    if (!ok) request_.dump(resp);
    std::swap(request_.method, method);
    if (!ok) {
        // The last attempt's status picks the error: 404 gives ENOENT, 403 EACCES, anything else,
        // a failed connection included, EIO.
        failWith(resp.status == 404 ? ENOENT : resp.status == 403 ? EACCES : EIO);
        return;
    }
    const std::string* len = resp.header("content-length");
    int64_t n = 0;
    if (!len || !parseDecimal(*len, n)) {
        // Without a length the object cannot be read in ranges; taking it
        // as empty would pass off a missing object as an empty file.
        resp.content = len ? "Malformed content-length in the answer to HEAD\n"
                           : "The server gave no content-length for the object\n";
        request_.dump(resp);
        failWith(EIO);
        return;
    }
    size_ = n;
    const std::string* lm = resp.header("last-modified");
    // A missing Last-Modified leaves mtime -1, and so does one that parseHTTPDate cannot read.
    mtime_ = lm ? (int64_t)parseHTTPDate(*lm) : -1;
}

IOHandle* HTTPFile::dup() { return new HTTPFile(*this, auth_); }

IOHandle* HTTPFile::openAnother(const char* path, const char* mode) { return IOHandle::open(path, mode); }

// Nothing is written, so close only reports an earlier error.
int HTTPFile::close() { return err_ != 0 ? -1 : 0; }

int HTTPFile::setBufferSize(size_t n)
{
    // Sizes from 1 up to just below 1 MiB are raised to 1 MiB, so each refill still asks for at
    // least that much; 0 goes to the base unchanged.
    if (n >= 1 && n < kBufferSize) n = kBufferSize;
    return BufferIOHandle::setBufferSize(n);
}

ssize_t HTTPFile::write(const void*, size_t)
{
    err_ = EBADF;
    return -1;
}

int HTTPFile::flush()
{
    err_ = EBADF;
    return -1;
}

off_t HTTPFile::seek(off_t offset, int whence)
{
    // Current position: foff_ is the object offset just past the buffered bytes and cnt_ the bytes
    // not yet read, so foff_ 2 MiB with 100 unread gives 2 MiB minus 100.
    if (offset == 0 && whence == SEEK_CUR) return foff_ - cnt_;
    const int64_t target = seekTarget(offset, whence, size_);
    if (target < 0) return -1;
    if (seekInBuffer(target)) return target;
    // Outside the buffer only foff_ moves; the next fill() requests from there.
    foff_ = target;
    return target;
}

int HTTPFile::fill()
{
    const int64_t begin = foff_;
    // The window is at most cap_ bytes and never goes past size_: with size_ 2.5 MiB, cap_ 1 MiB
    // and foff_ 2 MiB, end is 2.5 MiB.
    const int64_t end = std::min<int64_t>(size_, begin + cap_);
    // At the end the buffered window stays as it is, so seeking back into
    // it still costs no request.
    if (begin >= end) return 0;
    cur_ = buf_;
    cnt_ = 0;
    char range[64];
    // Both ends of a Range are inclusive, hence end - 1: the first MiB is bytes=0-1048575.
    snprintf(range, sizeof range, "bytes=%" PRId64 "-%" PRId64, begin, end - 1);
    request_.headers["Range"] = range;
    // maxContent limits the body to the window so that it fits buf_; it is restored to the default
    // after the attempts.
    request_.maxContent = end - begin;
    HTTPResponse resp;
    bool ok = false;
    for (int attempt = 0; attempt < kAttempts && !ok; ++attempt) {
        resp.clear();
        ++requests_;
        // Transport failures and statuses outside 2xx simply try again, and their response is what
        // gets dumped if no attempt succeeds.
        if (!client_->request(request_, resp, auth_) || resp.status < 200 || resp.status > 299) continue;
        const int64_t got = (int64_t)resp.content.size();
        const std::string* cr = resp.header("content-range");
        // Each rejected 2xx answer has its body replaced by the reason, which request_.dump shows
        // if the last attempt fails.
        if (got == 0) {
            resp.content = "Empty body for a range of " + std::to_string(end - begin) + " bytes\n";
        } else if (got > end - begin) {
            resp.content =
                "Body of " + std::to_string(got) + " bytes for a range of " + std::to_string(end - begin) + " bytes\n";
        } else if (resp.status == 200 && begin != 0) {
            // The whole object instead of the range asked for.
            resp.content = "The server ignored the Range header\n";
        } else if (resp.status == 206 && cr && contentRangeStart(*cr) != begin) {
            resp.content = "The server sent another range (" + *cr + ") than the one asked for\n";
        } else if (resp.status != 200 && resp.status != 206) {
            resp.content = "Unexpected status for a ranged request\n";
        } else {
            ok = true;
        }
    }
    request_.maxContent = HTTPRequest::kMaxContent;
    if (!ok) {
        request_.dump(resp);
        err_ = EIO;
        return -1;
    }
    // A shorter body is accepted: cnt_ and foff_ advance by what arrived, so the next fill asks
    // for the rest.
    memcpy(buf_, resp.content.data(), resp.content.size());
    cnt_ = (int64_t)resp.content.size();
    foff_ += cnt_;
    return 0;
}

IOHandle* openRemoteObject(const char* path, const char* mode)
{
    if (strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0) return new HTTPFile(path, mode);
    // Other schemes give no handle, with errno set.
    errno = EPROTONOSUPPORT;
    return nullptr;
}
