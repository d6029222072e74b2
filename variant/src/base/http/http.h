// A small HTTP/1.1 client for reading remote objects and for the cloud
// credential endpoints.
//
// A caller fills an HTTPRequest, passes it with an HTTPResponse and an
// authenticator (HTTPAuth, base/http_auth.h) to HTTPClient::request and reads
// status, headers and body from the response.  Connections come from the
// client's opener (base/http_opener.h): direct, through an HTTP CONNECT proxy
// or a SOCKS5 proxy (chosen from http_proxy / HTTP_PROXY), plain or TLS, and
// are kept alive for reuse.
//
// Failures are returned, not thrown: request() and send() return false and
// describe the failure in the response (status 400 for local failures, with a
// short reason and the detail in the content).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class HTTPAuth;
class HTTPOpener;
class HTTPConnection;

struct HTTPRequest {
    std::string method;
    std::string scheme; // "http" or "https"
    std::string host;   // also the "Host" header's value
    std::string port;   // empty: the scheme's port
    std::string user;
    std::string password;
    std::string path;  // "/..." or empty
    std::string query; // without "?"; empty: none
    int32_t version = 11;
    int32_t direct = 0; // never through a proxy
    int32_t close = 0;  // "Connection: close", never kept
    std::map<std::string, std::string> headers;
    std::string content;
    // Largest body accepted in a successful (2xx) response; a longer one
    // fails the exchange before it is read.  Other responses keep at most
    // kMaxErrorBody bytes of body.
    int64_t maxContent = kMaxContent;

    static constexpr int64_t kMaxContent = 0x7fffffff;
    static constexpr int64_t kMaxErrorBody = 1 << 20;

    // Splits the URL into the request's fields and sets the method "GET".
    bool setURL(const std::string& url);
    // scheme://[user[:password]@]host[:port]path[?query]
    std::string url() const;
    // The same with the password, when present, shown as "***".
    std::string safeURL() const;
    // Writes the exchange to standard error for diagnosis; secret headers
    // are shown as "***".
    void dump(const struct HTTPResponse& response) const;
};

struct HTTPResponse {
    int32_t version = 0; // 11, 10 or 9
    int32_t status = 0;  // 0 before anything was read; 400 for local failures
    std::string reason;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string content;

    // The value of a (lower-case) header, or null.
    const std::string* header(const std::string& name) const;
    void clear();
};

class HTTPClient {
public:
    // The DER strings and the list add trust anchors and a client identity
    // for TLS; empty for the file handles and the credential fetchers.  The
    // opener is chosen from the proxy environment.
    explicit HTTPClient(const std::string& caDer = std::string(), const std::string& certDer = std::string(),
                        const std::string& keyDer = std::string(), const std::vector<std::string>* trusted = nullptr);
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // Sends the request, applying the authenticator before each attempt and
    // following redirects and waiting on status 429, at most five attempts.
    // True: the last attempt produced a complete response whose status the
    // caller judges.  False: it failed locally or on the wire.
    bool request(HTTPRequest& req, HTTPResponse& resp, HTTPAuth* auth);
    // One attempt.
    bool send(HTTPRequest& req, HTTPResponse& resp);

    HTTPOpener* opener() { return opener_.get(); }
    void setOpener(std::unique_ptr<HTTPOpener> op);

    // Time-outs in milliseconds: connecting, and each read or write.
    int connectTimeoutMs() const { return connectTimeoutMs_; }
    int ioTimeoutMs() const { return ioTimeoutMs_; }
    void setTimeouts(int connectMs, int ioMs)
    {
        connectTimeoutMs_ = connectMs;
        ioTimeoutMs_ = ioMs;
    }

    std::string caCert;
    std::string clientCert;
    std::string clientKey;
    const std::vector<std::string>* trustedCerts = nullptr;

    // The client of the file handles, shared by the whole process.
    static HTTPClient& shared();

private:
    std::unique_ptr<HTTPOpener> opener_;
    int connectTimeoutMs_;
    int ioTimeoutMs_;
};

// Splits scheme://user:password@host:port/path?query into its parts (all
// cleared first; missing parts stay empty).  No percent-decoding.  Always
// true.
bool parseURL(const std::string& url, std::string& scheme, std::string& host, std::string& port, std::string& user,
              std::string& password, std::string& path, std::string& query);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex); "/" too.
std::string urlEscape(const std::string& text);
// %XX (either case) back to the byte; other bytes, and a "%" without two
// hexadecimal digits after it, are copied.
std::string urlUnescape(const std::string& text);

// True for headers that carry credentials (Authorization,
// Proxy-Authorization, cookies, and any name holding "token", "secret",
// "password", "credential" or "signature"), compared without case.
bool isSecretHeader(const std::string& name);
// A URL with the password of its user information shown as "***".
std::string redactURL(const std::string& url);
// An error body with the text of the elements in which object stores echo
// what was signed (signature, canonical request with its token header,
// string to sign) replaced by "***".
std::string redactErrorBody(const std::string& body);

// Writes the request line, headers and body (diagnostic tests use it).
bool writeHTTPRequest(HTTPConnection& conn, const HTTPRequest& req);
// Reads one response: status line, headers and (unless the request is a
// HEAD) the body framed by content-length and/or chunked coding.  *framed is
// set when the body's end was known (the connection may be reused).
bool readHTTPResponse(HTTPConnection& conn, const HTTPRequest& req, HTTPResponse& resp, bool* framed = nullptr);
