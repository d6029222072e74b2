// Direct connections, the idle pool, TLS set-up and the choice of opener.
#include "base/http/http_opener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/env.h"
#include "base/http/http_conn.h"
#include "base/http/http_proxy.h"
#include "base/text_util.h"

namespace {

// Idle connections kept per pool key; more are closed when handed back.
constexpr size_t kMaxIdlePerKey = 32;

// Makes the process setup run once, however many openers are built.
std::once_flag g_processSetup;

// Also builds the no_proxy list here, so the environment is read during the first opener's
// construction.
void processSetup()
{
    // Writes to a closed socket fail with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    (void)noProxyList();
}

bool isIPLiteral(const std::string& host)
{
    // The buffer fits either address family; only whether a parse succeeds matters.
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string tlsErrorQueue()
{
    std::string text;
    unsigned long e;
    char buf[256];
    // Drains the thread's OpenSSL error queue, joining the messages with "; ", and leaves it
    // empty.
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

// Connects with a time-out; 0 or an errno value.
int connectWithTimeout(int fd, const struct sockaddr* addr, socklen_t len, int timeoutMs)
{
    // Non-blocking mode makes connect return EINPROGRESS, so poll can enforce the time-out.
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return errno;
    int rc = ::connect(fd, addr, len);
    int err = 0;
    if (rc < 0) {
        if (errno != EINPROGRESS) return errno;
        // The time left is recomputed on each pass, so retries after EINTR do not extend the total
        // wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left =
                (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) return ETIMEDOUT;
            struct pollfd p = {fd, POLLOUT, 0};
            int r = ::poll(&p, 1, left);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return errno;
            if (r == 0) return ETIMEDOUT;
            break;
        }
        socklen_t elen = sizeof err;
        // Writability only means the attempt has ended; SO_ERROR tells whether it succeeded, for
        // example ECONNREFUSED.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) return errno;
        if (err != 0) return err;
    }
    // The original blocking flags are restored; from here on the socket time-outs bound reads and
    // writes.
    if (fcntl(fd, F_SETFL, fl) < 0) return errno;
    return 0;
}

} // namespace

void failOpen(HTTPResponse& resp, const std::string& detail)
{
    resp.status = 400;
    resp.reason = "Failed to open connection";
    resp.content = detail;
}

// ------------------------------------------------------------- no_proxy

const std::vector<std::string>& noProxyList()
{
    // The static is initialised once, even with several threads, so later changes to the
    // environment have no effect.
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        const char* v = getenv("no_proxy");
        // The lowercase variable wins when both are set.
        if (!v) v = getenv("NO_PROXY");
        if (!v) return out;
        for (std::string e : splitString(v, ',')) {
            size_t b = e.find_first_not_of(" \t");
            size_t t = e.find_last_not_of(" \t");
            // For example, " .example.com " becomes ".example.com"; an all-blank entry is kept as
            // an empty string.
            out.push_back(b == std::string::npos ? std::string() : e.substr(b, t - b + 1));
        }
        return out;
    }();
    return list;
}

bool isNoProxyHost(const std::string& host) { return isNoProxyHost(host, noProxyList()); }

bool isNoProxyHost(const std::string& host, const std::vector<std::string>& list)
{
    if (host == "/") return true;
    for (const std::string& raw : list) {
        if (raw == "*") return true;
        // With the leading "." removed, ".example.com" and "example.com" match the same hosts.
        std::string e = raw[0] == '.' ? raw.substr(1) : raw;
        if (raw.empty() || e.empty() || e.size() > host.size()) continue;
        // For example, host "api.example.com" and entry "example.com" give off 4, and host[3] is
        // ".", so it matches; "badexample.com" gives off 3, and host[2] is "d", so it does not.
        size_t off = host.size() - e.size();
        if (strcasecmp(host.c_str() + off, e.c_str()) != 0) continue;
        if (off == 0 || host[off - 1] == '.') return true;
    }
    return false;
}

// --------------------------------------------------------------- opener

HTTPOpener::HTTPOpener(HTTPClient& client) : client_(client)
{
    std::call_once(g_processSetup, processSetup);
    // When TLS set-up fails the context is freed and left null; plain http still works, and each
    // https open reports tlsError_.
    if (!setupTLS() && ctx_) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}

HTTPOpener::~HTTPOpener()
{
    // The pool lock is held while deleting, and deleting a pooled connection closes its socket.
    std::lock_guard<std::mutex> g(poolLock_);
    for (auto& e : idle_) delete e.second;
    idle_.clear();
    if (ctx_) SSL_CTX_free(ctx_);
}

bool HTTPOpener::setupTLS()
{
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) {
        tlsError_ = "Failed to create a TLS context: " + tlsErrorQueue();
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // With auto-retry, blocking reads and writes retry inside OpenSSL instead of returning a
    // want-read result to the caller.
    SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // The system trust store (also SSL_CERT_FILE / SSL_CERT_DIR).
    SSL_CTX_set_default_verify_paths(ctx_);
    // Leftover errors from loading the default paths are cleared, so a later failure's message
    // holds only its own errors.
    ERR_clear_error();
    if (const char* ca = envSetting("CA_FILE", nullptr); ca && *ca) {
        if (SSL_CTX_load_verify_locations(ctx_, ca, nullptr) != 1) {
            tlsError_ =
                std::string("Failed to load the CA certificates of RAVELITH_CA_FILE ") + ca + ": " + tlsErrorQueue();
            return false;
        }
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    // Parses one DER certificate into the store; the store keeps its own reference, so the local
    // one is freed.
    auto addDer = [&](const std::string& der) -> bool {
        const unsigned char* p = (const unsigned char*)der.data();
        X509* x = d2i_X509(nullptr, &p, (long)der.size());
        if (!x) return false;
        X509_STORE_add_cert(store, x);
        X509_free(x);
        return true;
    };
    if (!client_.caCert.empty()) {
        if (!addDer(client_.caCert)) {
            tlsError_ = "Failed to decode the CA certificate: " + tlsErrorQueue();
            return false;
        }
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    if (!client_.clientCert.empty()) {
        if (SSL_CTX_use_certificate_ASN1(ctx_, (int)client_.clientCert.size(),
                                         (const unsigned char*)client_.clientCert.data()) != 1) {
            tlsError_ = "Failed to decode the client certificate: " + tlsErrorQueue();
            return false;
        }
    }
    if (!client_.clientKey.empty()) {
        const unsigned char* p = (const unsigned char*)client_.clientKey.data();
        // The key type is detected from the DER; the context keeps its own reference, so the
        // parsed key is freed.
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, (long)client_.clientKey.size());
        int ok = key ? SSL_CTX_use_PrivateKey(ctx_, key) : 0;
        EVP_PKEY_free(key);
        if (ok != 1) {
            tlsError_ = "Failed to decode the client key: " + tlsErrorQueue();
            return false;
        }
    }
    // Undecodable trusted certificates are skipped, unlike caCert, which fails the whole set-up.
    if (client_.trustedCerts)
        for (const std::string& der : *client_.trustedCerts) addDer(der);
    ERR_clear_error();
    return true;
}

std::string HTTPOpener::poolKey(const HTTPRequest& req)
{
    // For example, host "a.b" with no port and scheme "https" gives "a.b:https", while port "443"
    // gives "a.b:443", a different key.
    return req.host + ":" + (req.port.empty() ? req.scheme : req.port);
}

std::string HTTPOpener::describe() const { return "DIRECT"; }

// Pops entries until it finds one that is still usable or the key has none left; readable() runs
// outside the lock.
HTTPConnection* HTTPOpener::takeIdle(const std::string& key)
{
    for (;;) {
        HTTPConnection* c;
        {
            std::lock_guard<std::mutex> g(poolLock_);
            auto it = idle_.find(key);
            if (it == idle_.end()) return nullptr;
            c = it->second;
            idle_.erase(it);
        }
        if (!c->readable()) return c;
        delete c; // closed by the server meanwhile, or unasked data
    }
}

size_t HTTPOpener::idleCount()
{
    std::lock_guard<std::mutex> g(poolLock_);
    return idle_.size();
}

void HTTPOpener::release(HTTPConnection* conn, const HTTPRequest& req, const HTTPResponse& resp, bool framed)
{
    const std::string* c = resp.header("connection");
    // Pooled only if the connection can carry another exchange: not closed on either side,
    // HTTP/1.1 or later, a framed body, and no stray bytes waiting.
    if (req.close || resp.version == 10 || resp.version == 9 || (c && *c == "close") || !framed || conn->readable()) {
        delete conn;
        return;
    }
    std::string key = poolKey(req);
    {
        std::lock_guard<std::mutex> g(poolLock_);
        // At most kMaxIdlePerKey (32) connections wait per key; any extra is closed below.
        if (idle_.count(key) < kMaxIdlePerKey) {
            idle_.emplace(key, conn);
            return;
        }
    }
    delete conn;
}

HTTPConnection* HTTPOpener::connectTCP(const std::string& host, const std::string& service, HTTPResponse& resp)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    // The service may be a name such as "https", which getaddrinfo resolves to its port.
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        failOpen(resp, "Failed to resolve hostname " + host + ": " + gai_strerror(rc) + "\n");
        return nullptr;
    }
    const char* step = "connect";
    int lastErr = 0;
    int fd = -1;
    // Tries each resolved address in turn; step and lastErr keep the latest failure for the
    // message.
    for (struct addrinfo* a = res; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            step = "create socket";
            lastErr = errno;
            continue;
        }
        int e = connectWithTimeout(fd, a->ai_addr, a->ai_addrlen, client_.connectTimeoutMs());
        if (e != 0) {
            step = "connect";
            lastErr = e;
            ::close(fd);
            fd = -1;
            continue;
        }
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) {
            step = "turn on keepalive";
            lastErr = errno;
            ::close(fd);
            fd = -1;
            continue;
        }
        // Probes begin after 600 s idle and repeat every 75 s, 8 times, so a silent peer is
        // dropped about 1200 s after the last traffic. Failures of these options are ignored.
        int idle = 600, intvl = 75, cnt = 8;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
        // TCP_NODELAY sends small requests at once instead of holding them back.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        break;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        failOpen(resp,
                 std::string("Failed to ") + step + " to " + host + ":" + service + ": " + strerror(lastErr) + "\n");
        return nullptr;
    }
    // The connection takes ownership of fd and applies the I/O time-out to it.
    return new HTTPConnection(fd, client_.ioTimeoutMs());
}

bool HTTPOpener::startTLS(HTTPConnection* conn, const std::string& host, const std::string& port, HTTPResponse& resp)
{
    const std::string where = host + ":" + (port.empty() ? "443" : port);
    if (!ctx_) {
        failOpen(resp, "TLS to " + where + " is not available: " + tlsError_ + "\n");
        return false;
    }
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) {
        failOpen(resp, "TLS to " + where + " failed: " + tlsErrorQueue() + "\n");
        return false;
    }
    // An IP literal is checked against the certificate's IP addresses, and no SNI name is sent for
    // it.
    if (isIPLiteral(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        // Rejects partial wildcards such as "f*.example.com" when matching the name.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, host.c_str());
    }
    SSL_set_fd(ssl, conn->fd());
    // A blocking handshake, bounded by the socket time-outs set in the HTTPConnection constructor.
    int r = SSL_connect(ssl);
    if (r != 1) {
        // The verify result tells a certificate failure apart from a network or protocol error.
        long v = SSL_get_verify_result(ssl);
        std::string why;
        if (v != X509_V_OK)
            why = std::string("certificate verification failed: ") + X509_verify_cert_error_string(v);
        else {
            why = tlsErrorQueue();
            if (why.empty()) why = errno ? strerror(errno) : "handshake failed";
        }
        SSL_free(ssl);
        failOpen(resp, "TLS handshake with " + where + " failed: " + why + "\n");
        return false;
    }
    // From here the connection owns the session and frees it when deleted.
    conn->adoptTLS(ssl);
    return true;
}

HTTPConnection* HTTPOpener::openDirect(HTTPRequest& req, HTTPResponse& resp)
{
    std::string key = poolKey(req);
    // A pooled https connection already has its TLS session, so it is returned as it is.
    if (HTTPConnection* c = takeIdle(key)) return c;
    HTTPConnection* c = connectTCP(req.host, req.port.empty() ? req.scheme : req.port, resp);
    if (!c) return nullptr;
    if (req.scheme == "https" && !startTLS(c, req.host, req.port, resp)) {
        delete c;
        return nullptr;
    }
    return c;
}

// The base opener always connects directly; proxy openers override open.
HTTPConnection* HTTPOpener::open(HTTPRequest& req, HTTPResponse& resp) { return openDirect(req, resp); }

// ------------------------------------------------------ choosing an opener

std::unique_ptr<HTTPOpener> HTTPOpener::fromProxySetting(HTTPClient& client, const char* value)
{
    // An empty setting means no proxy (the usual way to switch one off),
    // not a proxy without a host.
    if (!value || !*value) return std::make_unique<HTTPOpener>(client);
    // A setting without "://" is taken as an http proxy.
    std::string rest = value, scheme = "http";
    size_t p = rest.find("://");
    if (p != std::string::npos) {
        scheme = rest.substr(0, p);
        rest = rest.substr(p + 3);
    }
    // Any path after the host is ignored.
    p = rest.find('/');
    if (p != std::string::npos) rest.resize(p);
    std::string user, password, host, port;
    p = rest.find('@');
    if (p != std::string::npos) {
        std::string info = rest.substr(0, p);
        rest = rest.substr(p + 1);
        // Without a ":" the whole user information is the user name, and the password stays empty.
        size_t c = info.find(':');
        user = info.substr(0, c);
        if (c != std::string::npos) password = info.substr(c + 1);
    }
    p = rest.find(':');
    if (p != std::string::npos) {
        host = rest.substr(0, p);
        port = rest.substr(p + 1);
    } else {
        host = rest;
        // For example, "proxy.local" gives port "http", which getaddrinfo resolves as a service
        // name.
        port = scheme;
    }
    if (scheme == "http") return std::make_unique<HTTPProxyOpener>(client, host, port, user, password);
    if (scheme == "socks" || scheme == "socks5")
        return std::make_unique<SOCKS5Opener>(client, host, port, user, password);
    // An unrecognised scheme falls back to direct connections without reporting an error.
    return std::make_unique<HTTPOpener>(client);
}

void HTTPOpener::fromEnvironment(HTTPClient& client)
{
    // The lowercase variable is checked first; a variable that is set but empty means no proxy.
    const char* v = getenv("http_proxy");
    if (!v) v = getenv("HTTP_PROXY");
    client.setOpener(fromProxySetting(client, v));
}
