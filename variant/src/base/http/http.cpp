// HTTP/1.1 client: URLs, request writing, response reading and the request
// loop with redirects and throttling.
#include "base/http/http.h"

#include <openssl/err.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/env.h"
#include "base/http/http_auth.h"
#include "base/http/http_conn.h"
#include "base/http/http_opener.h"
#include "base/startup_check.h"

// ------------------------------------------------------------------- URLs

bool parseURL(const std::string& url, std::string& scheme, std::string& host, std::string& port, std::string& user,
              std::string& password, std::string& path, std::string& query)
{
    scheme.clear();
    host.clear();
    port.clear();
    user.clear();
    password.clear();
    path.clear();
    query.clear();
    std::string rest = url;
    size_t p = rest.find("://");
    if (p != std::string::npos) {
        scheme = rest.substr(0, p);
        rest = rest.substr(p + 3);
    }
    p = rest.find('/');
    if (p != std::string::npos) {
        path = rest.substr(p);
        rest.resize(p);
    }
    p = rest.find('@');
    if (p != std::string::npos) {
        std::string info = rest.substr(0, p);
        rest = rest.substr(p + 1);
        size_t c = info.find(':');
        if (c != std::string::npos) {
            user = info.substr(0, c);
            password = info.substr(c + 1);
        } else {
            user = info;
        }
    }
    p = rest.find(':');
    if (p != std::string::npos) {
        port = rest.substr(p + 1);
        host = rest.substr(0, p);
    } else {
        host = rest;
    }
    p = path.find('?');
    if (p != std::string::npos) {
        query = path.substr(p + 1);
        path.resize(p);
    }
    return true;
}

std::string urlEscape(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

std::string urlUnescape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += (char)(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool isSecretHeader(const std::string& name)
{
    std::string n;
    for (char c : name) n += (char)tolower((unsigned char)c);
    if (n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "set-cookie") return true;
    for (const char* word : {"token", "secret", "password", "credential", "signature"})
        if (n.find(word) != std::string::npos) return true;
    return false;
}

std::string redactURL(const std::string& url)
{
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t slash = url.find('/', start);
    size_t at = url.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at == std::string::npos || at < start) return url;
    size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

bool HTTPRequest::setURL(const std::string& u)
{
    if (parseURL(u, scheme, host, port, user, password, path, query)) {
        method = "GET";
        return true;
    }
    return false;
}

std::string HTTPRequest::url() const
{
    std::string s = scheme + "://";
    if (!user.empty()) {
        s += user;
        if (!password.empty()) s += ":" + password;
        s += "@";
    }
    s += host;
    if (!port.empty()) s += ":" + port;
    s += path;
    if (!query.empty()) s += "?" + query;
    return s;
}

std::string HTTPRequest::safeURL() const { return redactURL(url()); }

void HTTPRequest::dump(const HTTPResponse& resp) const
{
    std::string out;
    out += "Request " + method + "\n";
    out += "HOST: " + host + "\n";
    out += "PATH: " + path + "\n";
    for (const auto& h : headers) out += h.first + ": " + (isSecretHeader(h.first) ? "***" : h.second) + "\n";
    out += "Response " + std::to_string(resp.status) + " " + resp.reason + "\n";
    for (const auto& h : resp.headers) out += h.first + ": " + (isSecretHeader(h.first) ? "***" : h.second) + "\n";
    out += "\n" + redactErrorBody(resp.content);
    if (!out.empty() && out.back() != '\n') out += "\n";
    fputs(out.c_str(), stderr);
}

std::string redactErrorBody(const std::string& body)
{
    static const char* const kElements[] = {"SignatureProvided", "CanonicalRequest", "CanonicalRequestBytes",
                                            "StringToSign", "StringToSignBytes"};
    std::string out = body;
    for (const char* name : kElements) {
        const std::string open = std::string("<") + name + ">";
        const std::string close = std::string("</") + name + ">";
        size_t from = 0;
        for (;;) {
            const size_t at = out.find(open, from);
            if (at == std::string::npos) break;
            const size_t text = at + open.size();
            size_t end = out.find(close, text);
            if (end == std::string::npos) end = out.size(); // cut off: hide the rest
            out.replace(text, end - text, "***");
            from = text + 3;
        }
    }
    return out;
}

const std::string* HTTPResponse::header(const std::string& name) const
{
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

void HTTPResponse::clear()
{
    version = 0;
    status = 0;
    reason.clear();
    headers.clear();
    content.clear();
}

// -------------------------------------------------------- wire format

bool writeHTTPRequest(HTTPConnection& conn, const HTTPRequest& req)
{
    std::string head = req.method + " " + req.path;
    if (!req.query.empty()) head += "?" + req.query;
    head += " HTTP/1.1\r\n";
    for (const auto& h : req.headers) head += h.first + ": " + h.second + "\r\n";
    head += "\r\n";
    if (!conn.write(head)) return false;
    if (!req.content.empty() && !conn.write(req.content)) return false;
    return conn.flush();
}

namespace {

void chomp(std::string& line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

void failRead(HTTPResponse& resp, HTTPConnection& conn, const std::string& what)
{
    if (resp.status == 0) resp.reason = what;
    std::string detail = what;
    if (!conn.lastError().empty()) detail += " (" + conn.lastError() + ")";
    resp.content = detail + "\n";
}

bool readStatusLine(HTTPConnection& conn, HTTPResponse& resp)
{
    std::string line;
    if (conn.readLine(line, 1023) <= 0) return false;
    chomp(line);
    if (line.compare(0, 5, "HTTP/") != 0) return false;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) return false;
    std::string ver = line.substr(5, sp - 5);
    if (ver == "1.1")
        resp.version = 11;
    else if (ver == "1.0")
        resp.version = 10;
    else if (ver == "0.9")
        resp.version = 9;
    else
        return false;
    size_t sp2 = line.find(' ', sp + 1);
    if (sp2 == std::string::npos) return false;
    std::string code = line.substr(sp + 1, sp2 - sp - 1);
    if (code.empty() || code.size() > 3 || !std::all_of(code.begin(), code.end(), ::isdigit)) return false;
    resp.status = atoi(code.c_str());
    resp.reason = line.substr(sp2 + 1);
    return true;
}

bool readHeaders(HTTPConnection& conn, HTTPResponse& resp)
{
    std::string line;
    std::string last;
    for (int n = 0; n < 10000; ++n) {
        ssize_t k = conn.readLine(line, 1023);
        if (k < 0) return false;
        chomp(line);
        if (k == 0 || line.empty()) return true;
        if (line[0] == ' ' || line[0] == '\t') {
            if (last.empty()) return false;
            resp.headers[last] += line;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) return false;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = (char)tolower((unsigned char)c);
        size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
        std::string value = line.substr(v);
        auto it = resp.headers.find(name);
        if (it != resp.headers.end())
            it->second += "," + value;
        else
            resp.headers.emplace(name, value);
        last = name;
    }
    return false;
}

// Parses a decimal length; -1 when malformed or out of range.
int64_t parseLength(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size()) return -1;
    int64_t v = 0;
    for (; i < text.size() && isdigit((unsigned char)text[i]); ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > ((int64_t)1 << 40)) return -1;
    }
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return i == text.size() ? v : -1;
}

bool readCounted(HTTPConnection& conn, std::string& out, int64_t n)
{
    while (n > 0) {
        ssize_t k = conn.readSome(out, (size_t)std::min<int64_t>(n, 1 << 16));
        if (k <= 0) return false;
        n -= k;
    }
    return true;
}

} // namespace

bool readHTTPResponse(HTTPConnection& conn, const HTTPRequest& req, HTTPResponse& resp, bool* framed)
{
    if (framed) *framed = true;
    if (!readStatusLine(conn, resp)) {
        failRead(resp, conn, "Malformed or missing status line");
        return false;
    }
    // An interim 100 Continue precedes the real status.
    for (int n = 0; resp.status == 100 && n < 4; ++n) {
        if (!readHeaders(conn, resp) || !readStatusLine(conn, resp)) {
            failRead(resp, conn, "Malformed response");
            return false;
        }
        resp.headers.clear();
    }
    if (!readHeaders(conn, resp)) {
        failRead(resp, conn, "Malformed response header");
        return false;
    }
    if (req.method == "HEAD") return true;
    const bool ok = resp.status >= 200 && resp.status <= 299;
    const int64_t limit = ok ? std::min(req.maxContent, HTTPRequest::kMaxContent) : HTTPRequest::kMaxErrorBody;
    const std::string* cl = resp.header("content-length");
    const std::string* te = resp.header("transfer-encoding");
    bool chunked = te && strcasecmp(te->c_str(), "chunked") == 0;
    if (!cl && !chunked) {
        // No framing: the body runs to the end of the connection, which is
        // then not reusable.  Statuses without a body have none.
        bool bodyless = resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200) ||
                        req.method == "CONNECT";
        if (!bodyless && framed) *framed = false;
        return true;
    }
    if (cl) {
        int64_t n = parseLength(*cl);
        if (n < 0) {
            failRead(resp, conn, "Malformed content-length " + *cl);
            return false;
        }
        if (n > limit) {
            failRead(resp, conn,
                     "Response body of " + std::to_string(n) + " bytes is larger than the " + std::to_string(limit) +
                         " bytes requested");
            return false;
        }
        resp.content.reserve(resp.content.size() + (size_t)n);
        if (!readCounted(conn, resp.content, n)) {
            failRead(resp, conn, "Connection lost in the response body");
            return false;
        }
    }
    if (chunked) {
        std::string line;
        for (int guard = 0;; ++guard) {
            if (guard > (1 << 20) || conn.readLine(line, 1023) <= 0) {
                failRead(resp, conn, "Connection lost in the chunked response body");
                return false;
            }
            chomp(line);
            size_t i = 0;
            int64_t size = 0;
            while (i < line.size() && hexValue(line[i]) >= 0) {
                size = size * 16 + hexValue(line[i]);
                if (size > limit) break;
                ++i;
            }
            if (i == 0) {
                failRead(resp, conn, "Malformed chunk size " + line);
                return false;
            }
            if ((int64_t)resp.content.size() + size > limit) {
                failRead(resp, conn, "Response body is larger than the " + std::to_string(limit) + " bytes requested");
                return false;
            }
            if (size == 0) {
                // Trailer fields up to the empty line.
                for (int t = 0; t < 100; ++t) {
                    ssize_t k = conn.readLine(line, 1023);
                    if (k < 0) {
                        failRead(resp, conn, "Connection lost in the chunked response body");
                        return false;
                    }
                    chomp(line);
                    if (k == 0 || line.empty()) return true;
                }
                failRead(resp, conn, "Malformed chunked trailer");
                return false;
            }
            if (!readCounted(conn, resp.content, size) || conn.readLine(line, 1023) <= 0) {
                failRead(resp, conn, "Connection lost in the chunked response body");
                return false;
            }
        }
    }
    return true;
}

// --------------------------------------------------------------- client

namespace {
// RAVELITH_HTTP_TIMEOUT, seconds above 0 up to a day, in milliseconds.
int ioTimeoutMillis()
{
    static const int ms = std::max(1, int(envNumber("HTTP_TIMEOUT", nullptr, 0, 86400, 60) * 1000));
    return ms;
}

const StartupCheck timeoutCheck("base: HTTP_TIMEOUT", [] { ioTimeoutMillis(); });
} // namespace

HTTPClient::HTTPClient(const std::string& caDer, const std::string& certDer, const std::string& keyDer,
                       const std::vector<std::string>* trusted)
    : caCert(caDer), clientCert(certDer), clientKey(keyDer), trustedCerts(trusted)
{
    // RAVELITH_HTTP_TIMEOUT (seconds) bounds each connect, read and write.
    ioTimeoutMs_ = ioTimeoutMillis();
    connectTimeoutMs_ = std::min(ioTimeoutMs_, 30000);
    HTTPOpener::fromEnvironment(*this);
}

HTTPClient::~HTTPClient() = default;

void HTTPClient::setOpener(std::unique_ptr<HTTPOpener> op) { opener_ = std::move(op); }

HTTPClient& HTTPClient::shared()
{
    static HTTPClient* client = new HTTPClient(); // lives to process exit
    return *client;
}

bool HTTPClient::send(HTTPRequest& req, HTTPResponse& resp)
{
    if (req.scheme != "http" && req.scheme != "https") {
        resp.status = 400;
        resp.reason = "Unknown scheme " + req.scheme;
        return false;
    }
    resp.status = 0;
    resp.headers.clear();
    resp.content.clear();
    ERR_clear_error();
    HTTPConnection* conn = opener_->open(req, resp);
    if (!conn) {
        if (resp.status == 0) {
            resp.status = 400;
            resp.reason = "Failed to open connection";
            std::string text;
            unsigned long e;
            char buf[256];
            while ((e = ERR_get_error()) != 0) {
                ERR_error_string_n(e, buf, sizeof buf);
                text += std::string(buf) + "\n";
            }
            resp.content = text;
        }
        return false;
    }
    // A proxy's answer to CONNECT is not this exchange's response.
    resp.clear();
    if (!writeHTTPRequest(*conn, req)) {
        resp.content = "Failed to send the request (" + conn->lastError() + ")\n";
        delete conn;
        return false;
    }
    bool framed = true;
    if (!readHTTPResponse(*conn, req, resp, &framed)) {
        delete conn;
        return false;
    }
    opener_->release(conn, req, resp, framed);
    return true;
}

bool HTTPClient::request(HTTPRequest& req, HTTPResponse& resp, HTTPAuth* auth)
{
    HTTPAuth& a = auth ? *auth : HTTPAuth::base();
    req.headers["Host"] = req.host;
    req.headers["Connection"] = req.close ? "close" : "keep-alive";
    for (int attempt = 1;; ++attempt) {
        resp.headers.clear();
        resp.content.clear();
        a.apply(req);
        if (!send(req, resp)) return false;
        int s = resp.status;
        if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
            std::string why;
            if (!a.redirect(req, resp, why)) {
                resp.status = 400;
                resp.reason = "Redirect refused";
                resp.content = why + "\n";
                return false;
            }
        } else if (s == 429) {
            std::this_thread::sleep_for(std::chrono::milliseconds((getpid() % 100) * 10));
        } else {
            return true;
        }
        if (attempt >= 5) return true;
    }
}
