// The HTTP client's URLs, wire format, request loop, authenticators and
// redirects, no_proxy matching, challenge parsing and the signal watcher,
// against scripted servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/http/http_auth.h"
#include "base/http/http_conn.h"
#include "base/http/http_opener.h"
#include "base/http/http_proxy.h"
#include "base/http/http_signal.h"
#include "base/http/http_test_servers.h"

using httptest::FakeServer;

namespace {

// Standard error captured while fn runs.
template <class F>
std::string captureStderr(F fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// A response parsed from raw bytes through a socket pair.
bool parseRaw(const std::string& raw, HTTPResponse& resp, const std::string& method = "GET",
              int64_t maxContent = HTTPRequest::kMaxContent)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread writer([&] {
        FakeServer::writeAll(sv[1], raw);
        close(sv[1]);
    });
    HTTPConnection conn(sv[0], 2000);
    HTTPRequest req;
    req.method = method;
    req.maxContent = maxContent;
    bool ok = readHTTPResponse(conn, req, resp);
    writer.join();
    return ok;
}

} // namespace

TEST(HttpURL, ParseFormatAndEscape)
{
    HTTPRequest r;
    ASSERT_TRUE(r.setURL("https://u:p@h:8443/a/b?x=1"));
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.scheme, "https");
    EXPECT_EQ(r.user, "u");
    EXPECT_EQ(r.password, "p");
    EXPECT_EQ(r.host, "h");
    EXPECT_EQ(r.port, "8443");
    EXPECT_EQ(r.path, "/a/b");
    EXPECT_EQ(r.query, "x=1");
    EXPECT_EQ(r.url(), "https://u:p@h:8443/a/b?x=1");
    EXPECT_EQ(r.safeURL(), "https://u:***@h:8443/a/b?x=1");
    EXPECT_EQ(redactURL("http://proxy:3128"), "http://proxy:3128");
    EXPECT_EQ(redactURL("socks5://me:s3cret@proxy:1080/x@y"), "socks5://me:***@proxy:1080/x@y");

    std::string s, h, p, u, pw, path, q;
    parseURL("host/x/y", s, h, p, u, pw, path, q);
    EXPECT_EQ(s, "");
    EXPECT_EQ(h, "host");
    EXPECT_EQ(path, "/x/y");
    parseURL("http://host", s, h, p, u, pw, path, q);
    EXPECT_EQ(h, "host");
    EXPECT_EQ(path, "");

    EXPECT_EQ(urlEscape("a b/c~"), "a%20b%2Fc~");
    EXPECT_EQ(urlUnescape("a%20b%2fc%zz%4"), "a b/c%zz%4");

    HTTPClient client;
    HTTPRequest bad;
    bad.setURL("host/x");
    HTTPResponse resp;
    EXPECT_FALSE(client.request(bad, resp, nullptr));
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.reason, "Unknown scheme ");
}

TEST(HttpWire, ResponseParsing)
{
    HTTPResponse r;
    // Repeated names joined, names lower-cased, continuation lines appended.
    ASSERT_TRUE(parseRaw("HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 2\r\nX-Long: a\r\n  b\r\nContent-Length: 3\r\n\r\nabc", r));
    EXPECT_EQ(r.version, 11);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(r.headers["x-a"], "1,2");
    EXPECT_EQ(r.headers["x-long"], "a  b");
    EXPECT_EQ(r.content, "abc");

    // Counted bytes first, then chunks.
    r.clear();
    ASSERT_TRUE(parseRaw("HTTP/1.0 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nxy"
                         "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n",
                         r));
    EXPECT_EQ(r.version, 10);
    EXPECT_EQ(r.content, "xyabcde");

    // HEAD reads no body.
    r.clear();
    ASSERT_TRUE(parseRaw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", r, "HEAD"));
    EXPECT_EQ(r.headers["content-length"], "10");
    EXPECT_EQ(r.content, "");

    struct Bad {
        const char* what;
        std::string raw;
        int64_t max;
    };
    const std::vector<Bad> bad = {
        {"no reason phrase", "HTTP/1.1 200\r\n\r\n", HTTPRequest::kMaxContent},
        {"unknown version", "HTTP/2.0 200 OK\r\n\r\n", HTTPRequest::kMaxContent},
        {"not HTTP", "SSH-2.0 hello\r\n\r\n", HTTPRequest::kMaxContent},
        {"continuation first", "HTTP/1.1 200 OK\r\n bad\r\n\r\n", HTTPRequest::kMaxContent},
        {"header without colon", "HTTP/1.1 200 OK\r\nbad\r\n\r\n", HTTPRequest::kMaxContent},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", HTTPRequest::kMaxContent},
        {"chunked body cut between chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
         HTTPRequest::kMaxContent},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", HTTPRequest::kMaxContent},
        {"longer than asked", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'), 10},
        {"chunks longer than asked",
         "HTTP/1.1 206 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n", 10},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", HTTPRequest::kMaxContent},
    };
    for (const Bad& b : bad) {
        HTTPResponse x;
        EXPECT_FALSE(parseRaw(b.raw, x, "GET", b.max)) << b.what;
    }
    // Error bodies are not bound by the range asked for.
    r.clear();
    EXPECT_TRUE(
        parseRaw("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'), r, "GET", 10));
    EXPECT_EQ(r.status, 404);
}

TEST(HttpAuth, BasicAndRedirects)
{
    HTTPRequest r;
    r.setURL("https://user:pw@a.example:8443/dir/obj?x=1");
    BasicAuth basic(false);
    basic.apply(r);
    EXPECT_EQ(r.headers["Authorization"], "Basic dXNlcjpwdw==");
    r.headers["Authorization"] = "Basic kept";
    basic.apply(r);
    EXPECT_EQ(r.headers["Authorization"], "Basic kept");
    BasicAuth proxy(true);
    HTTPRequest empty;
    proxy.apply(empty);
    EXPECT_EQ(empty.headers["Proxy-Authorization"], "Basic Og==");

    auto redirected = [](HTTPRequest req, const std::string& location, bool* ok) {
        HTTPResponse resp;
        resp.status = 302;
        if (!location.empty()) resp.headers["location"] = location;
        std::string why;
        *ok = HTTPAuth::base().redirect(req, resp, why);
        return req;
    };
    r.headers["Host"] = "a.example";
    r.headers["x-amz-security-token"] = "tok";
    r.headers["Range"] = "bytes=0-9";
    bool ok;
    // A bare path: only the path changes, credentials stay.
    HTTPRequest s = redirected(r, "/other", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(s.path, "/other");
    EXPECT_EQ(s.host, "a.example");
    EXPECT_EQ(s.port, "8443");
    EXPECT_EQ(s.query, "x=1");
    EXPECT_EQ(s.headers.count("Authorization"), 1u);
    s = redirected(r, "sibling", &ok);
    EXPECT_EQ(s.path, "/dir/sibling");
    // Same origin written out in full keeps credentials.
    s = redirected(r, "https://A.example:8443/p", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(s.headers.count("Authorization"), 1u);
    EXPECT_EQ(s.user, "user");
    // Another origin: credentials dropped, Host updated, port from the
    // location, other headers kept.
    s = redirected(r, "https://b.example:9443/new/path", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(s.host, "b.example");
    EXPECT_EQ(s.port, "9443");
    EXPECT_EQ(s.path, "/new/path");
    EXPECT_EQ(s.query, "x=1");
    EXPECT_EQ(s.headers.count("Authorization"), 0u);
    EXPECT_EQ(s.headers.count("x-amz-security-token"), 0u);
    EXPECT_EQ(s.headers["Host"], "b.example");
    EXPECT_EQ(s.headers["Range"], "bytes=0-9");
    EXPECT_TRUE(s.user.empty() && s.password.empty());
    // Same host, other port: another origin.
    s = redirected(r, "https://a.example/p", &ok);
    EXPECT_EQ(s.headers.count("Authorization"), 0u);
    EXPECT_EQ(s.port, "");
    // No path after the host.
    s = redirected(r, "https://c.example", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(s.path, "/");
    // Refused: https to http, other schemes, no location.
    redirected(r, "http://a.example:8443/p", &ok);
    EXPECT_FALSE(ok);
    redirected(r, "ftp://a.example/p", &ok);
    EXPECT_FALSE(ok);
    redirected(r, "", &ok);
    EXPECT_FALSE(ok);
}

TEST(HttpDump, SecretsNeverPrinted)
{
    HTTPRequest r;
    r.setURL("http://h/p");
    r.headers["Authorization"] = "Basic c2VjcmV0";
    r.headers["Proxy-Authorization"] = "Basic c2VjcmV0";
    r.headers["x-oss-security-token"] = "SECRETTOKEN";
    r.headers["Range"] = "bytes=0-1";
    HTTPResponse resp;
    resp.status = 403;
    resp.reason = "Forbidden";
    resp.headers["set-cookie"] = "session=SECRETCOOKIE";
    std::string out = captureStderr([&] { r.dump(resp); });
    EXPECT_EQ(out.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(out.find("SECRET"), std::string::npos);
    EXPECT_NE(out.find("Authorization: ***"), std::string::npos);
    EXPECT_NE(out.find("Range: bytes=0-1"), std::string::npos);
    EXPECT_NE(out.find("Response 403 Forbidden"), std::string::npos);

    // Object stores echo the signature and the signed text (which holds the
    // session-token header) in their error bodies.
    resp.content = "<Error><Code>SignatureDoesNotMatch</Code><AWSAccessKeyId>AKID</AWSAccessKeyId>"
                   "<StringToSign>AWS4-HMAC-SHA256\n20260101T000000Z</StringToSign>"
                   "<SignatureProvided>SECRETSIG</SignatureProvided>"
                   "<CanonicalRequest>GET\n/k\n\nx-amz-security-token:SECRETTOKEN\n</CanonicalRequest></Error>";
    out = captureStderr([&] { r.dump(resp); });
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
    EXPECT_NE(out.find("<SignatureProvided>***</SignatureProvided>"), std::string::npos) << out;
    EXPECT_NE(out.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos) << out;
    EXPECT_EQ(redactErrorBody("<StringToSign>cut off"), "<StringToSign>***");

    HTTPClient client;
    EXPECT_EQ(HTTPOpener::fromProxySetting(client, "http://me:hunter2@proxy:3128")->describe(),
              "http://me:***@proxy:3128");
    EXPECT_EQ(HTTPOpener::fromProxySetting(client, "socks://proxy")->describe(), "socks5://proxy:socks");
    EXPECT_EQ(HTTPOpener::fromProxySetting(client, "ftp://proxy:1")->describe(), "DIRECT");
    EXPECT_EQ(HTTPOpener::fromProxySetting(client, nullptr)->describe(), "DIRECT");
    EXPECT_EQ(HTTPOpener::fromProxySetting(client, "")->describe(), "DIRECT");
    EXPECT_EQ(HTTPOpener::fromProxySetting(client, "proxy.example:8080/ignored")->describe(),
              "http://proxy.example:8080");

    // http_proxy wins over HTTP_PROXY; set but empty: no proxy.
    setenv("HTTP_PROXY", "socks5://upper:1080", 1);
    unsetenv("http_proxy");
    EXPECT_EQ(HTTPClient().opener()->describe(), "socks5://upper:1080");
    setenv("http_proxy", "http://lower:3128", 1);
    EXPECT_EQ(HTTPClient().opener()->describe(), "http://lower:3128");
    setenv("http_proxy", "", 1);
    EXPECT_EQ(HTTPClient().opener()->describe(), "DIRECT");
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
}

TEST(HttpOpener, NoProxyMatching)
{
    struct Case {
        std::vector<std::string> list;
        const char* host;
        bool direct;
    };
    const std::vector<Case> cases = {
        {{""}, "example.com", false},          // empty entry matches nothing
        {{"a.org", ""}, "example.com", false}, // trailing "," too
        {{"*"}, "example.com", true},
        {{"example.com"}, "example.com", true},
        {{"example.com"}, "www.EXAMPLE.com", true}, // label boundary, no case
        {{"example.com"}, "badexample.com", false}, // not a label boundary
        {{".example.com"}, "www.example.com", true},
        {{".example.com"}, "example.com", true},
        {{"127.0.0.1"}, "127.0.0.1", true},
        {{"0.0.1"}, "127.0.0.1", true},
        {{"longer.example.com"}, "example.com", false},
        {{}, "/", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isNoProxyHost(c.host, c.list), c.direct) << c.host << " vs " << (c.list.empty() ? "" : c.list[0]);
}

TEST(HttpProxy, ChallengeParsing)
{
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::string> schemes;
    };
    const std::vector<Case> cases = {
        {"Basic", true, {"basic"}},
        {"Basic realm=\"tiny proxy\"", true, {"basic"}},
        {"Negotiate, Basic realm=x", true, {"negotiate", "basic"}},
        {"Digest realm=\"a\\\"b\", nonce=abc, Basic realm=y", true, {"digest", "basic"}},
        {"Basic dXNlcjpwdw==", false, {}}, // a credential token, not parameters
        {"", false, {}},
        {"Basic realm=\"open", false, {}},
        {"Basic realm=", false, {}},
        {"Basic realm=x;", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<AuthChallenge> out;
        EXPECT_EQ(parseAuthChallenges(c.text, out), c.ok) << c.text;
        if (!c.ok) continue;
        ASSERT_EQ(out.size(), c.schemes.size()) << c.text;
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].scheme, c.schemes[i]) << c.text;
    }
    std::vector<AuthChallenge> out;
    ASSERT_TRUE(parseAuthChallenges("Basic Realm=\"a\\\"b\", realm=second", out));
    EXPECT_EQ(out[0].params["realm"], "a\"b");
}

// A server answering every request on a connection with a fixed reply.
FakeServer::Handler replyWith(const std::string& reply, std::atomic<int>* requests = nullptr)
{
    return [reply, requests](int fd, int) {
        for (int i = 0; i < 100; ++i) {
            if (FakeServer::readHead(fd).empty()) return;
            if (requests) ++*requests;
            FakeServer::writeAll(fd, reply);
        }
    };
}

TEST(HttpClientLoop, KeepAliveReuseAndStaleConnections)
{
    std::atomic<int> requests{0};
    FakeServer srv(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", &requests));
    HTTPClient client;
    HTTPRequest req;
    req.setURL(srv.url("/a"));
    HTTPResponse resp;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.request(req, resp, nullptr));
        EXPECT_EQ(resp.content, "ok");
    }
    EXPECT_EQ(srv.connections(), 1);
    EXPECT_EQ(client.opener()->idleCount(), 1u);

    // A server that closes after each answer: the stale idle connection is
    // found readable and replaced within the same request.
    std::atomic<int> ended{0};
    FakeServer once([&](int fd, int) {
        if (FakeServer::readHead(fd).empty()) return;
        FakeServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
        shutdown(fd, SHUT_WR);
        ++ended;
    });
    req.setURL(once.url("/b"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.request(req, resp, nullptr)) << resp.content;
        EXPECT_EQ(resp.content, "x");
        // The server has ended this connection before the next request.
        while (ended.load() < i + 1) std::this_thread::yield();
    }
    EXPECT_EQ(once.connections(), 3);

    // HTTP/1.0 answers and "connection: close" never go back to the pool.
    FakeServer old(replyWith("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"));
    FakeServer closing(replyWith("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"));
    HTTPClient c2;
    for (FakeServer* s : {&old, &closing}) {
        req.setURL(s->url("/c"));
        ASSERT_TRUE(c2.request(req, resp, nullptr));
        EXPECT_EQ(c2.opener()->idleCount(), 0u);
    }
}

TEST(HttpClientLoop, RedirectsAndThrottling)
{
    std::atomic<int> hits{0};
    FakeServer target([&](int fd, int) {
        std::string head;
        while (!(head = FakeServer::readHead(fd)).empty()) {
            ++hits;
            // The credentials of the first origin must not arrive here.
            std::string auth = FakeServer::header(head, "Authorization");
            std::string host = FakeServer::header(head, "Host");
            std::string body = "auth=" + auth + ";host=" + host;
            FakeServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                         body);
        }
    });
    FakeServer origin(replyWith("HTTP/1.1 302 Found\r\nLocation: http://localhost:" + std::to_string(target.port) +
                                "/t\r\nContent-Length: 0\r\n\r\n"));
    HTTPClient client;
    HTTPRequest req;
    req.setURL(origin.url("/o"));
    req.headers["Authorization"] = "Bearer SECRET";
    HTTPResponse resp;
    ASSERT_TRUE(client.request(req, resp, nullptr));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.content, "auth=;host=localhost");

    // A redirect loop ends after five attempts with the redirect's status.
    std::atomic<int> loops{0};
    FakeServer loop(replyWith("HTTP/1.1 307 Again\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n", &loops));
    req = HTTPRequest();
    req.setURL(loop.url("/x"));
    ASSERT_TRUE(client.request(req, resp, nullptr));
    EXPECT_EQ(resp.status, 307);
    EXPECT_EQ(loops.load(), 5);

    // Five 429s: true with status 429.
    std::atomic<int> throttled{0};
    FakeServer busy(replyWith("HTTP/1.1 429 Slow down\r\nContent-Length: 0\r\n\r\n", &throttled));
    req.setURL(busy.url("/x"));
    ASSERT_TRUE(client.request(req, resp, nullptr));
    EXPECT_EQ(resp.status, 429);
    EXPECT_EQ(throttled.load(), 5);
}

TEST(HttpClientLoop, TimeoutsAndUnreachableServers)
{
    // The server stays silent until the client has given up (20 s at most),
    // so only the client's own timeout can end the request early.
    std::atomic<bool> released{false};
    FakeServer stall([&released](int fd, int) {
        FakeServer::readHead(fd);
        for (int i = 0; i < 2000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    HTTPClient client;
    client.setTimeouts(500, 300);
    HTTPRequest req;
    req.setURL(stall.url("/x"));
    HTTPResponse resp;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.request(req, resp, nullptr));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    released = true;
    // 300 ms of silence; the bound leaves room for a loaded machine.
    EXPECT_LT(secs, 3.0);
    EXPECT_NE(resp.content.find("timed out"), std::string::npos) << resp.content;

    // Nothing listens on the port.
    req.setURL("http://127.0.0.1:" + std::to_string(httptest::freePort()) + "/x");
    EXPECT_FALSE(client.request(req, resp, nullptr));
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.reason, "Failed to open connection");
    EXPECT_NE(resp.content.find("Failed to connect"), std::string::npos) << resp.content;
}

// ---------------------------------------------------------------- proxies

TEST(HttpProxy, ConnectAuthenticationFlow)
{
    std::atomic<int> connects{0};
    std::mutex m;
    std::vector<std::string> authSeen;
    // A CONNECT proxy that wants Basic credentials and then acts as the
    // target server itself inside the tunnel.
    FakeServer proxy([&](int fd, int) {
        std::string head = FakeServer::readHead(fd);
        if (head.empty()) return;
        ++connects;
        std::string auth = FakeServer::header(head, "Proxy-Authorization");
        {
            std::lock_guard<std::mutex> g(m);
            authSeen.push_back(head.substr(0, head.find("\r\n")) + "|" + auth);
        }
        if (auth != "Basic dTpw") {
            FakeServer::writeAll(fd, "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                                     "Content-Length: 4\r\n\r\nnope");
            return;
        }
        FakeServer::writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        while (!FakeServer::readHead(fd).empty())
            FakeServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ninside");
    });
    HTTPClient client;
    client.setOpener(
        HTTPOpener::fromProxySetting(client, ("http://u:p@127.0.0.1:" + std::to_string(proxy.port)).c_str()));
    auto* op = dynamic_cast<HTTPProxyOpener*>(client.opener());
    ASSERT_NE(op, nullptr);
    HTTPRequest req;
    req.setURL("http://target.invalid:8080/x");
    HTTPResponse resp;
    ASSERT_TRUE(client.request(req, resp, nullptr)) << resp.content;
    EXPECT_EQ(resp.content, "inside");
    EXPECT_TRUE(op->hasAuthenticator());
    // The pooled tunnel is reused; a request to another target opens a new
    // tunnel that carries the credentials from the start.
    ASSERT_TRUE(client.request(req, resp, nullptr));
    req.setURL("http://other.invalid/y");
    ASSERT_TRUE(client.request(req, resp, nullptr));
    ASSERT_EQ(authSeen.size(), 3u);
    EXPECT_EQ(authSeen[0], "CONNECT target.invalid:8080 HTTP/1.1|");
    EXPECT_EQ(authSeen[1], "CONNECT target.invalid:8080 HTTP/1.1|Basic dTpw");
    EXPECT_EQ(authSeen[2], "CONNECT other.invalid:80 HTTP/1.1|Basic dTpw");

    // The direct flag never contacts the proxy.
    FakeServer direct(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect"));
    req = HTTPRequest();
    req.setURL(direct.url("/d"));
    req.direct = 1;
    int before = proxy.connections();
    ASSERT_TRUE(client.request(req, resp, nullptr));
    EXPECT_EQ(resp.content, "direct");
    EXPECT_EQ(proxy.connections(), before);
}

TEST(HttpProxy, ConnectRefusals)
{
    struct Case {
        const char* what;
        std::string reply;
        const char* content;
    };
    const std::vector<Case> cases = {
        {"non-Basic scheme", "HTTP/1.1 407 A\r\nProxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n",
         "Unsupported authentication scheme: negotiate"},
        {"unparsable", "HTTP/1.1 407 A\r\nProxy-Authenticate: Basic abc==\r\nContent-Length: 0\r\n\r\n",
         "Failed to parse authentiation challenge: Basic abc==\n"},
        {"credentials refused", "HTTP/1.1 407 A\r\nProxy-Authenticate: Basic realm=x\r\nContent-Length: 0\r\n\r\n",
         "Proxy authentiation failed\n"},
        {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno", "no"},
    };
    for (const Case& c : cases) {
        FakeServer proxy([&](int fd, int) {
            if (!FakeServer::readHead(fd).empty()) FakeServer::writeAll(fd, c.reply);
        });
        HTTPClient client;
        client.setOpener(HTTPOpener::fromProxySetting(client, ("127.0.0.1:" + std::to_string(proxy.port)).c_str()));
        HTTPRequest req;
        req.setURL("http://target.invalid/x");
        HTTPResponse resp;
        EXPECT_FALSE(client.request(req, resp, nullptr)) << c.what;
        EXPECT_EQ(resp.content, c.content) << c.what;
    }
}

TEST(HttpProxy, Socks5Protocol)
{
    struct Case {
        const char* what;
        std::string user;
        std::string methodReply;
        std::string connectReply;
        const char* content; // null: success
        std::string target;
        int atype;
    };
    const std::string ok4("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
    const std::vector<Case> cases = {
        {"no auth, IPv4 target", "", std::string("\x05\x00", 2), ok4, nullptr, "10.1.2.3", 1},
        {"host name target", "", std::string("\x05\x00", 2), ok4, nullptr, "data.invalid", 3},
        {"IPv6 target", "", std::string("\x05\x00", 2), ok4, nullptr, "::1", 4},
        {"user and password", "u:p", std::string("\x05\x02", 2), ok4, nullptr, "data.invalid", 3},
        {"no acceptable method", "", std::string("\x05\xff", 2), "", "Auth methods not supported\n", "h.invalid", 0},
        {"wrong version", "", std::string("\x04\x00", 2), "", "Unknown SOCKS version 4\n", "h.invalid", 0},
        {"connection refused", "", std::string("\x05\x00", 2), std::string("\x05\x05\x00\x01", 4),
         "Connection refused\n", "h.invalid", 3},
        {"unknown code", "", std::string("\x05\x00", 2), std::string("\x05\x90\x00\x01", 4), "SOCKS protocol error\n",
         "h.invalid", 3},
    };
    for (const Case& c : cases) {
        std::atomic<int> seenType{-1};
        std::string seenAuth;
        FakeServer socks([&](int fd, int) {
            unsigned char b[600];
            auto readN = [&](size_t n) {
                size_t got = 0;
                while (got < n) {
                    ssize_t k = recv(fd, b + got, n - got, 0);
                    if (k <= 0) return false;
                    got += (size_t)k;
                }
                return true;
            };
            if (!readN(2) || !readN(b[1])) return;
            FakeServer::writeAll(fd, c.methodReply);
            if (c.methodReply[1] == 2) {
                if (!readN(2)) return;
                size_t ul = b[1];
                if (!readN(ul)) return;
                std::string u((char*)b, ul);
                if (!readN(1)) return;
                size_t pl = b[0];
                if (!readN(pl)) return;
                seenAuth = u + ":" + std::string((char*)b, pl);
                FakeServer::writeAll(fd, std::string("\x01\x00", 2));
            }
            if (c.connectReply.empty() || !readN(4)) return;
            seenType = b[3];
            size_t alen = b[3] == 1 ? 4 : b[3] == 4 ? 16 : 0;
            if (b[3] == 3) {
                if (!readN(1)) return;
                alen = b[0];
            }
            if (!readN(alen + 2)) return;
            FakeServer::writeAll(fd, c.connectReply);
            while (!FakeServer::readHead(fd).empty())
                FakeServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        });
        HTTPClient client;
        std::string setting =
            "socks5://" + (c.user.empty() ? "" : c.user + "@") + "127.0.0.1:" + std::to_string(socks.port);
        client.setOpener(HTTPOpener::fromProxySetting(client, setting.c_str()));
        HTTPRequest req;
        req.setURL("http://" + c.target + "/x");
        if (c.atype == 4) { // bracketed IPv6 literals are not parsed from URLs
            req.host = c.target;
            req.port = "80";
        }
        HTTPResponse resp;
        bool ok = client.request(req, resp, nullptr);
        if (!c.content) {
            EXPECT_TRUE(ok) << c.what << ": " << resp.content;
            EXPECT_EQ(resp.content, "ok") << c.what;
            EXPECT_EQ(seenType.load(), c.atype) << c.what;
            if (!c.user.empty()) {
                EXPECT_EQ(seenAuth, c.user) << c.what;
            }
        } else {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(resp.content, c.content) << c.what;
        }
    }
}

// --------------------------------------------------------- signal watcher

TEST(SignalWatcherTest, DispatchesOnItsThread)
{
    SignalWatcher idle;
    idle.stop(); // never started: nothing happens

    SignalWatcher w;
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> got;
    bool inHandler = false, secondSent = false;
    std::thread::id mainId = std::this_thread::get_id();
    std::atomic<bool> offMain{true};
    w.add(SIGWINCH, [&](int) { ADD_FAILURE() << "SIGWINCH never carries a handler"; });
    w.add(SIGUSR2, [&](int) { ADD_FAILURE() << "removed handler called"; });
    w.remove(SIGUSR2);
    w.add(SIGUSR1, [&](int s) {
        if (std::this_thread::get_id() == mainId) offMain = false;
        std::unique_lock<std::mutex> g(m);
        inHandler = true;
        cv.notify_all();
        // The first call runs until the second signal has been sent.
        if (got.empty()) cv.wait(g, [&] { return secondSent; });
        got.push_back(s);
        cv.notify_all();
    });
    w.start();
    w.add(SIGUSR2, [&](int) { ADD_FAILURE() << "added after start"; });
    w.remove(SIGUSR1); // ignored once started
    kill(getpid(), SIGUSR1);
    {
        std::unique_lock<std::mutex> g(m);
        EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return inHandler; }));
    }
    kill(getpid(), SIGUSR1); // arrives while the handler runs: handled after it
    {
        std::unique_lock<std::mutex> g(m);
        secondSent = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return got.size() >= 2; }));
    }
    EXPECT_TRUE(offMain.load());
    w.stop();
    EXPECT_EQ(got, (std::vector<int>{SIGUSR1, SIGUSR1}));
    EXPECT_DEATH(w.start(), "!running");
}

TEST(HttpClientLoop, ThreadsShareOneClient)
{
    std::atomic<int> requests{0};
    FakeServer srv([&](int fd, int) {
        std::string head;
        while (!(head = FakeServer::readHead(fd)).empty()) {
            ++requests;
            std::string path = head.substr(4, head.find(' ', 4) - 4);
            FakeServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" +
                                         path);
        }
    });
    HTTPClient client;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                HTTPRequest req;
                req.setURL(srv.url("/t" + std::to_string(t) + "/" + std::to_string(i)));
                HTTPResponse resp;
                if (!client.request(req, resp, nullptr) || resp.content != req.path) ++wrong;
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(requests.load(), 150);
    // Connections are reused: at most one per thread.
    EXPECT_LE(srv.connections(), 6);
}
