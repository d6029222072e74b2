// AWS Signature Version 4 request signing.
#include "base/http/aws_sign.h"

#include <time.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/compat.h"
#include "base/http/http.h"

const char* const kAWSServiceDomain = ".amazonaws.com";

namespace {

const char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char upperHex(char c) { return (c >= 'a' && c <= 'f') ? (char)(c - 'a' + 'A') : c; }

void escapeByte(std::string& out, unsigned char c)
{
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

// Encodes text keeping unreserved bytes, "/" when keepSlash, and escapes
// already present.
std::string encodeKeepingEscapes(const std::string& text, bool keepSlash)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = (unsigned char)text[i];
        if (unreserved(c) || (keepSlash && c == '/')) {
            out += (char)c;
        } else if (c == '%' && i + 2 < text.size() + 0 && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out += '%';
            out += upperHex(text[i + 1]);
            out += upperHex(text[i + 2]);
            i += 2;
        } else {
            escapeByte(out, c);
        }
    }
    return out;
}

std::string lower(std::string s)
{
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

std::string upper(std::string s)
{
    for (char& c : s) c = (char)toupper((unsigned char)c);
    return s;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

std::string awsEncodePath(const std::string& path)
{
    if (path.empty()) return "/";
    return encodeKeepingEscapes(path, true);
}

std::string awsEncodeKey(const std::string& key)
{
    std::string out;
    out.reserve(key.size() + 16);
    for (unsigned char c : key) {
        if (unreserved(c) || c == '/')
            out += (char)c;
        else
            escapeByte(out, c);
    }
    return out;
}

std::string awsCanonicalQuery(const std::string& query)
{
    if (query.empty()) return std::string();
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        std::string piece = query.substr(start, amp - start);
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            std::string name = eq == std::string::npos ? piece : piece.substr(0, eq);
            std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
            pairs.emplace_back(encodeKeepingEscapes(name, false), encodeKeepingEscapes(value, false));
        }
        start = amp + 1;
    }
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& p : pairs) {
        if (!out.empty()) out += '&';
        out += p.first + "=" + p.second;
    }
    return out;
}

std::string awsTrimAll(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    bool blank = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

bool hasControlChars(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

std::string awsDate(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

AWSSignature awsSignature(const std::string& method, const std::string& path, const std::string& query,
                          const std::map<std::string, std::string>& headers, const std::string& payloadHash,
                          const std::string& amzDate, const std::string& region, const std::string& service,
                          const std::string& keyId, const std::string& secret)
{
    AWSSignature s;
    std::map<std::string, std::string> canon;
    for (const auto& h : headers) canon[lower(h.first)] = awsTrimAll(h.second);
    std::vector<std::string> lines;
    lines.push_back(upper(method));
    lines.push_back(awsEncodePath(path));
    lines.push_back(awsCanonicalQuery(query));
    for (const auto& h : canon) {
        lines.push_back(h.first + ":" + h.second);
        if (!s.signedHeaders.empty()) s.signedHeaders += ';';
        s.signedHeaders += h.first;
    }
    lines.push_back(std::string());
    lines.push_back(s.signedHeaders);
    lines.push_back(payloadHash);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) s.canonicalRequest += '\n';
        s.canonicalRequest += lines[i];
    }
    const std::string dateStamp = amzDate.substr(0, 8);
    const std::string scope = dateStamp + "/" + region + "/" + service + "/aws4_request";
    s.stringToSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + toHex(sha256(s.canonicalRequest));
    std::string key = hmacSha256("AWS4" + secret, dateStamp);
    key = hmacSha256(key, region);
    key = hmacSha256(key, service);
    key = hmacSha256(key, "aws4_request");
    s.signature = toHex(hmacSha256(key, s.stringToSign));
    s.authorization = "AWS4-HMAC-SHA256 Credential=" + keyId + "/" + scope + ", SignedHeaders=" + s.signedHeaders +
                      ", Signature=" + s.signature;
    return s;
}

void signAWSRequest(HTTPRequest& req, const std::string& service, const std::string& region, const AWSKeys& keys,
                    time_t now, const std::string& domain)
{
    if (now < 0) now = time(nullptr);
    const std::string amzDate = awsDate(now);
    const std::string payloadHash = toHex(sha256(req.content));
    req.headers["X-Amz-Date"] = amzDate;
    req.headers["X-Amz-Content-SHA256"] = payloadHash;
    if (!keys.token.empty()) req.headers["X-Amz-Security-Token"] = keys.token;
    req.method = upper(req.method);
    if (!domain.empty() && !endsWith(req.host, domain)) req.host += "." + service + "." + region + domain;
    // The path goes out exactly as it is signed.
    req.path = awsEncodePath(req.path);
    req.headers["Host"] = req.port.empty() ? req.host : req.host + ":" + req.port;

    std::map<std::string, std::string> signedHeaders;
    for (const auto& h : req.headers) {
        std::string name = lower(h.first);
        if (name == "host" || name == "content-type" || name.compare(0, 6, "x-amz-") == 0)
            signedHeaders[name] = h.second;
    }
    AWSSignature s = awsSignature(req.method, req.path, req.query, signedHeaders, payloadHash, amzDate, region, service,
                                  keys.keyId, keys.secret);
    req.headers["Authorization"] = s.authorization;
}
