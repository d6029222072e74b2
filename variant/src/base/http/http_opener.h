// Connection openers of the HTTP client: they turn a request's scheme, host
// and port into an open, buffered connection (plain or TLS) and keep finished
// connections for reuse in an idle pool keyed by host and port.
//
// TLS always verifies the server: its certificate must chain to a trusted
// authority (the system's trust store, plus the PEM file named by the
// environment variable RAVELITH_CA_FILE, plus the client's own DER
// certificates), its name must match the host asked for, the host name is
// sent for name-based virtual hosting, and TLS 1.2 is the lowest version.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/http.h"

typedef struct ssl_ctx_st SSL_CTX;

class HTTPOpener {
public:
    explicit HTTPOpener(HTTPClient& client);
    virtual ~HTTPOpener();
    HTTPOpener(const HTTPOpener&) = delete;
    HTTPOpener& operator=(const HTTPOpener&) = delete;

    // An idle pooled connection for the request's key, or a new one; null
    // with the reason in the response on failure.
    virtual HTTPConnection* open(HTTPRequest& req, HTTPResponse& resp);
    // "DIRECT", or the proxy's URL with its password shown as "***".
    virtual std::string describe() const;
    // Takes a connection back after a complete exchange: pooled for reuse,
    // or closed (close flag, HTTP/1.0 or 0.9 response, "connection: close",
    // a body without framing, or unasked data waiting).
    void release(HTTPConnection* conn, const HTTPRequest& req, const HTTPResponse& resp, bool framed = true);
    // The longest-kept idle connection of the key that is still usable.
    HTTPConnection* takeIdle(const std::string& key);
    // Idle connections held (tests).
    size_t idleCount();

    // Chooses the client's opener from http_proxy / HTTP_PROXY.
    static void fromEnvironment(HTTPClient& client);
    // The same from a given proxy setting (null: none).
    static std::unique_ptr<HTTPOpener> fromProxySetting(HTTPClient& client, const char* value);

    // host ":" port, or host ":" scheme when the port is empty.
    static std::string poolKey(const HTTPRequest& req);

protected:
    // The direct path: pool, TCP, TLS.
    HTTPConnection* openDirect(HTTPRequest& req, HTTPResponse& resp);
    // A TCP connection to host and service (a port number or service name).
    HTTPConnection* connectTCP(const std::string& host, const std::string& service, HTTPResponse& resp);
    // Starts TLS for host on the connection; false (connection left to the
    // caller to delete) with the reason in the response.
    bool startTLS(HTTPConnection* conn, const std::string& host, const std::string& port, HTTPResponse& resp);

    HTTPClient& client_;

private:
    bool setupTLS();

    SSL_CTX* ctx_ = nullptr;
    std::string tlsError_;
    std::multimap<std::string, HTTPConnection*> idle_;
    std::mutex poolLock_;
};

// The no_proxy list (no_proxy, else NO_PROXY), read once per process and
// split at ",", each entry trimmed of blanks.
const std::vector<std::string>& noProxyList();
// True when host must be reached directly: an entry "*", or an entry equal to
// the host or to a tail of it that starts after a "." (a leading "." of the
// entry is ignored), compared without case.  Empty entries match nothing.
bool isNoProxyHost(const std::string& host);
bool isNoProxyHost(const std::string& host, const std::vector<std::string>& list);

// Fails the response as a local failure: status 400, reason "Failed to open
// connection", the detail as content.
void failOpen(HTTPResponse& resp, const std::string& detail);
