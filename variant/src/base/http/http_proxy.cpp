// HTTP CONNECT and SOCKS5 tunnels.
#include "base/http/http_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cstring>

#include "base/http/http_conn.h"

// ---------------------------------------------------- challenge parsing

namespace {

// Only space and tab count as blanks, so line breaks are never skipped.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Rejects NUL and the listed separators, so a token ends at quotes, commas, '=', slashes, blanks
// and the like; any other byte, including control and non-ASCII bytes, is accepted.
bool isTokenChar(char c) { return c != 0 && !strchr("\"(),/:;<=>?@[\\]{} \t", c); }

void skipBlanks(const std::string& s, size_t& i)
{
    while (i < s.size() && isBlank(s[i])) ++i;
}

// Moves i past the longest run of token characters and copies that run into out. It fails on an
// empty run or one over 1023 characters, and in the long case i has already moved.
bool readToken(const std::string& s, size_t& i, std::string& out)
{
    size_t b = i;
    while (i < s.size() && isTokenChar(s[i])) ++i;
    if (i == b || i - b > 1023) return false;
    out = s.substr(b, i - b);
    return true;
}

std::string lower(std::string s)
{
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// Reads from the opening quote and leaves i just past the closing quote. A backslash takes the
// next character literally, so a\"b yields a"b. It fails on a missing closing quote, a trailing
// backslash or a value over 1023 characters.
bool readQuoted(const std::string& s, size_t& i, std::string& out)
{
    // s[i] is the opening quote.
    out.clear();
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (c == '\\') {
            if (++i >= s.size()) return false;
            c = s[i];
        }
        out += c;
        if (out.size() > 1023) return false;
    }
    return false;
}

} // namespace

// Walks the value once, building challenges. A parameter list ends when a token is not followed by
// '=', and that token is carried in pending as the next challenge's scheme. For example, Basic
// realm="x", Digest nonce=1 gives basic {realm: x} and then digest {nonce: 1}. Any syntax error
// returns false, and so does empty or blank-only input, since no challenge was found.
bool parseAuthChallenges(const std::string& s, std::vector<AuthChallenge>& out)
{
    out.clear();
    size_t i = 0;
    std::string pending;       // a token already read that begins the next challenge
    bool pendingBlank = false; // blanks followed that token
    for (;;) {
        std::string scheme;
        bool blank;
        if (pending.empty()) {
            skipBlanks(s, i);
            // Reached at the start or after a comma; the parse succeeds only if at least one
            // challenge was collected.
            if (i >= s.size()) return !out.empty();
            if (!readToken(s, i, scheme)) return false;
            size_t before = i;
            skipBlanks(s, i);
            // Parameters may follow a scheme only when whitespace separates them, so blank decides
            // which branch below runs.
            blank = i != before;
        } else {
            scheme.swap(pending);
            blank = pendingBlank;
        }
        AuthChallenge ch;
        ch.scheme = lower(scheme);
        if (!blank) {
            // No blank after the scheme: "," or the end.
            if (i >= s.size()) {
                out.push_back(std::move(ch));
                return true;
            }
            // Anything but a comma directly after a bare scheme, e.g. "Basic=x", is malformed.
            if (s[i] != ',') return false;
            ++i;
            skipBlanks(s, i);
            out.push_back(std::move(ch));
            continue;
        }
        if (i >= s.size()) {
            out.push_back(std::move(ch));
            return true;
        }
        // Parameters.
        for (;;) {
            std::string name;
            // A parameter must start with a token; a quote or a stray separator here fails the
            // whole parse.
            if (!readToken(s, i, name)) return false;
            size_t before = i;
            skipBlanks(s, i);
            // A lone token at the end, with neither '=' nor more text, fails. So "Basic realm=x,
            // Digest" is rejected, while a bare "Digest" on its own is accepted.
            if (i >= s.size()) return false;
            // This token begins the next challenge: the current challenge is stored, and whether
            // blanks followed the token is kept because that decides if it may take parameters.
            if (s[i] != '=') {
                out.push_back(std::move(ch));
                pending = name;
                pendingBlank = i != before;
                break;
            }
            ++i;
            skipBlanks(s, i);
            std::string value;
            if (i < s.size() && s[i] == '"') {
                if (!readQuoted(s, i, value)) return false;
            } else if (!readToken(s, i, value)) {
                return false;
            }
            // emplace keeps the first value when a name repeats; names are lowered and values are
            // kept as written.
            ch.params.emplace(lower(name), value);
            skipBlanks(s, i);
            if (i >= s.size()) {
                out.push_back(std::move(ch));
                return true;
            }
            if (s[i] != ',') return false;
            ++i;
            skipBlanks(s, i);
            // A comma after the last parameter with nothing after it is accepted.
            if (i >= s.size()) {
                out.push_back(std::move(ch));
                return true;
            }
        }
    }
}

// ------------------------------------------------------- common start

std::string ProxyOpenerBase::describeAs(const char* scheme) const
{
    std::string s = scheme;
    if (!user_.empty() || !password_.empty()) {
        s += user_;
        if (!password_.empty()) s += ":***";
        s += "@";
    }
    s += host_;
    if (!port_.empty()) s += ":" + port_;
    return s;
}

// *done stays true whenever the returned value is final: a direct connection, a pooled tunnel, or
// null after a port error. It turns false only when the caller must build a new tunnel.
HTTPConnection* ProxyOpenerBase::commonStart(HTTPRequest& req, HTTPResponse& resp, bool* done, int* targetPort)
{
    *done = true;
    if (req.direct || isNoProxyHost(req.host)) return openDirect(req, resp);
    // With no explicit port, the scheme name is used as the service, so an https request without a
    // port looks up "https".
    const std::string service = req.port.empty() ? req.scheme : req.port;
    // Up to five digits are taken as a number, e.g. "8080" gives 8080. Anything else goes to
    // getservbyname_r, which returns the port in network byte order, hence ntohs.
    bool decimal = !service.empty() && service.size() <= 5;
    for (char c : service) decimal = decimal && isdigit((unsigned char)c);
    if (decimal) {
        *targetPort = atoi(service.c_str());
    } else {
        struct servent se;
        struct servent* found = nullptr;
        char buf[1024];
        if (getservbyname_r(service.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 || !found) {
            failOpen(resp, "Unknown port " + service + "\n");
            return nullptr;
        }
        *targetPort = ntohs((uint16_t)found->s_port);
    }
    // Catches "0", digit strings above 65535 such as "99999", and service entries out of range.
    if (*targetPort <= 0 || *targetPort > 65535) {
        failOpen(resp, "Unknown port " + service + "\n");
        return nullptr;
    }
    // Pooled tunnels are found by the request's pool key and returned as they are, without a new
    // CONNECT or TLS start.
    if (HTTPConnection* c = takeIdle(poolKey(req))) return c;
    *done = false;
    return nullptr;
}

// ------------------------------------------------------------ CONNECT

HTTPProxyOpener::~HTTPProxyOpener() { delete auth_.load(); }

// Sends CONNECT to the proxy. On a 407 it installs Basic authentication once and retries on a
// fresh connection, then starts TLS inside the tunnel for https targets.
HTTPConnection* HTTPProxyOpener::open(HTTPRequest& req, HTTPResponse& resp)
{
    bool done;
    int targetPort = 0;
    HTTPConnection* conn = commonStart(req, resp, &done, &targetPort);
    if (done) return conn;

    HTTPRequest creq;
    creq.method = "CONNECT";
    creq.scheme = "http";
    creq.host = host_;
    creq.port = port_;
    creq.user = user_;
    creq.password = password_;
    // The CONNECT target is host:port with the numeric port, e.g. example.com:443.
    creq.path = req.host + ":" + std::to_string(targetPort);
    creq.headers["Host"] = req.host;

    // One CONNECT exchange on a new connection to the proxy.
    auto exchange = [&]() -> HTTPConnection* {
        // Each exchange opens its own TCP connection, so the retry after a 407 never reuses the
        // rejected one.
        HTTPConnection* c = connectTCP(host_, port_, resp);
        if (!c) return nullptr;
        // The authenticator is read anew on each exchange, so one installed by another thread is
        // also applied here.
        if (HTTPAuth* a = auth_.load()) a->apply(creq);
        resp.clear();
        if (!writeHTTPRequest(*c, creq) || !readHTTPResponse(*c, creq, resp)) {
            // Text already collected in the response is preferred as the reason; otherwise the
            // connection's last error is used.
            std::string why = resp.content.empty() ? c->lastError() + "\n" : resp.content;
            delete c;
            failOpen(resp, "No answer from the proxy " + describe() + " to CONNECT: " + why);
            return nullptr;
        }
        return c;
    };

    conn = exchange();
    if (!conn) return nullptr;
    if (resp.status == 407) {
        delete conn;
        conn = nullptr;
        // Without a Proxy-Authenticate header, the 407 response goes back to the caller unchanged.
        const std::string* h = resp.header("proxy-authenticate");
        if (!h) return nullptr;
        std::vector<AuthChallenge> challenges;
        if (!parseAuthChallenges(*h, challenges)) {
            resp.content = "Failed to parse authentiation challenge: " + *h + "\n";
            return nullptr;
        }
        // An authenticator was already installed, so credentials were sent and still refused, and
        // retrying would not help.
        if (auth_.load() != nullptr) {
            resp.content = "Proxy authentiation failed\n";
            return nullptr;
        }
        resp.content.clear();
        bool basic = false;
        // The first basic challenge wins. Schemes seen before it are noted in the content, and
        // those notes reach the caller when no basic challenge exists.
        for (const AuthChallenge& ch : challenges) {
            if (ch.scheme == "basic") {
                HTTPAuth* mine = new BasicAuth(true);
                HTTPAuth* expected = nullptr;
                // Only the first authenticator installed is kept, possibly by another thread; a
                // thread that loses the race deletes its own and then uses the winner.
                if (!auth_.compare_exchange_strong(expected, mine)) delete mine;
                basic = true;
                break;
            }
            resp.content += "Unsupported authentication scheme: " + ch.scheme;
        }
        if (!basic) return nullptr;
        resp.headers.clear();
        resp.content.clear();
        conn = exchange();
        if (!conn) return nullptr;
        // A second 407 after credentials were sent ends the attempt with no further retry.
        if (resp.status == 407) {
            delete conn;
            resp.content = "Proxy authentiation failed\n";
            return nullptr;
        }
    }
    // Any other non-200 answer, e.g. a 403, is left in resp for the caller.
    if (resp.status != 200) {
        delete conn;
        return nullptr;
    }
    // The CONNECT answer is cleared so it is not taken for the target's response.
    resp.headers.clear();
    resp.content.clear();
    if (req.scheme == "https" && !startTLS(conn, req.host, req.port, resp)) {
        delete conn;
        return nullptr;
    }
    return conn;
}

// ------------------------------------------------------------- SOCKS5

namespace {

// Maps SOCKS5 reply codes 1 to 8 to text. 0 and unknown codes give null, which the caller replaces
// with a generic protocol error.
const char* socksReplyText(int code)
{
    static const char* const texts[] = {"Succeeded",
                                        "General SOCKS server failure",
                                        "Connection not allowed by ruleset",
                                        "Network unreachable",
                                        "Host unreachable",
                                        "Connection refused",
                                        "TTL expired",
                                        "Command not supported",
                                        "Address type not supported"};
    return code >= 1 && code <= 8 ? texts[code] : nullptr;
}

} // namespace

// Runs the SOCKS5 handshake on a new proxy connection: method greeting, optional user/password
// subnegotiation, CONNECT, then reading the bound address, and TLS for https.
HTTPConnection* SOCKS5Opener::open(HTTPRequest& req, HTTPResponse& resp)
{
    bool done;
    int targetPort = 0;
    HTTPConnection* conn = commonStart(req, resp, &done, &targetPort);
    if (done) return conn;

    // The subnegotiation encodes each length in one byte, which caps both values at 255.
    if (user_.size() > 255 || password_.size() > 255) {
        failOpen(resp, "SOCKS5 user name or password longer than 255 bytes\n");
        return nullptr;
    }
    unsigned char addr[16];
    int atype;
    // The address type follows the host text: an IPv4 literal is type 1 with 4 bytes, an IPv6
    // literal is type 4 with 16 bytes, and anything else is a domain name of 1 to 255 bytes sent
    // as type 3.
    if (inet_pton(AF_INET, req.host.c_str(), addr) == 1)
        atype = 1;
    else if (inet_pton(AF_INET6, req.host.c_str(), addr) == 1)
        atype = 4;
    else if (req.host.size() <= 255 && !req.host.empty())
        atype = 3;
    else {
        // Reached only for an empty host or one over 255 bytes; the message shows at most 64
        // characters of it.
        failOpen(resp, "Host name too long for SOCKS5: " + req.host.substr(0, 64) + "...\n");
        return nullptr;
    }

    conn = connectTCP(host_, port_, resp);
    if (!conn) return nullptr;
    // fail deletes the connection before recording the error, so paths that return through it need
    // no other cleanup.
    auto fail = [&](const std::string& text) -> HTTPConnection* {
        delete conn;
        failOpen(resp, text);
        return nullptr;
    };
    auto lost = [&]() -> HTTPConnection* {
        return fail("SOCKS5 proxy " + describe() + " closed the connection (" + conn->lastError() + ")\n");
    };
    unsigned char reply[512];
    bool withUser = !user_.empty();
    // The greeting offers "no authentication" (0) and, when a user name is set, user/password (2);
    // the proxy picks one.
    std::string greet = withUser ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if (!conn->write(greet) || !conn->flush() || !conn->readExact(reply, 2)) return lost();
    if (reply[0] != 5) return fail("Unknown SOCKS version " + std::to_string((int)(signed char)reply[0]) + "\n");
    // Method 2 needs the user/password exchange: version 1, the length-prefixed user, the
    // length-prefixed password. A status of 0 in the answer means accepted.
    if (reply[1] == 2) {
        std::string sub;
        sub += '\x01';
        sub += (char)user_.size();
        sub += user_;
        sub += (char)password_.size();
        sub += password_;
        if (!conn->write(sub) || !conn->flush() || !conn->readExact(reply, 2)) return lost();
        if (reply[0] != 1)
            return fail("Unknown basic auth version " + std::to_string((int)(signed char)reply[0]) + "\n");
        if (reply[1] != 0) return fail("Basic auth failed\n");
    } else if (reply[1] != 0) {
        // Any method other than 0 or 2, including 0xFF, ends the attempt.
        return fail("Auth methods not supported\n");
    }
    // The CONNECT command is version 5, command 1 and reserved 0, followed by the address type,
    // the address and the port.
    std::string creq("\x05\x01\x00", 3);
    creq += (char)atype;
    if (atype == 1)
        creq.append((const char*)addr, 4);
    else if (atype == 4)
        creq.append((const char*)addr, 16);
    else {
        creq += (char)req.host.size();
        creq += req.host;
    }
    // The port goes high byte first: 443 becomes 0x01 0xBB.
    creq += (char)((targetPort >> 8) & 0xff);
    creq += (char)(targetPort & 0xff);
    // The first four reply bytes are version, status, reserved and address type.
    if (!conn->write(creq) || !conn->flush() || !conn->readExact(reply, 4)) return lost();
    if (reply[0] != 5) return fail("Unknown SOCKS version " + std::to_string((int)(signed char)reply[0]) + "\n");
    if (reply[1] != 0) {
        const char* t = socksReplyText(reply[1]);
        return fail(std::string(t ? t : "SOCKS protocol error") + "\n");
    }
    if (reply[2] != 0) return fail("SOCKS protocol error\n");
    // The bound address and port that follow are read and ignored, so the stream is positioned at
    // tunnel data: 6 bytes for IPv4, 18 for IPv6, or a length byte plus that many bytes plus 2 for
    // a name (length 10 gives 12). Unknown types read nothing more, and the 512-byte buffer holds
    // the largest case, 257.
    size_t rest = 0;
    if (reply[3] == 1)
        rest = 6;
    else if (reply[3] == 4)
        rest = 18;
    else if (reply[3] == 3) {
        if (!conn->readExact(reply, 1)) return lost();
        rest = (size_t)reply[0] + 2;
    }
    if (rest && !conn->readExact(reply, rest)) return lost();
    // TLS is negotiated with the target host only after the whole SOCKS reply has been consumed.
    if (req.scheme == "https" && !startTLS(conn, req.host, req.port, resp)) {
        delete conn;
        return nullptr;
    }
    return conn;
}
