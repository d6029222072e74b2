// OSS request signing.
#include "base/http/oss_sign.h"

#include <locale.h>
#include <time.h>

#include "base/http/aws_sign.h"
#include "base/compat.h"
#include "base/http/http.h"
#include "base/text_util.h"

const char* const kOSSServiceDomain = ".aliyuncs.com";

namespace {

std::string lower(std::string s)
{
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

std::string ossCanonicalHeaders(const std::map<std::string, std::string>& headers)
{
    std::string out;
    for (const auto& h : headers) {
        std::string name = lower(h.first);
        if (name.compare(0, 6, "x-oss-") == 0) out += name + ":" + h.second + "\n";
    }
    return out;
}

std::string ossCanonicalResource(const std::string& resource, const std::string& query)
{
    std::string out = resource;
    if (query.empty()) return out;
    std::map<std::string, std::string> pairs;
    parseKeyValues(query, pairs, '&', '=');
    bool first = true;
    for (const auto& p : pairs) {
        out += first ? "?" : "&";
        first = false;
        out += p.first + "=" + p.second;
    }
    return out;
}

std::string ossStringToSign(const std::string& method, const std::string& contentMd5, const std::string& contentType,
                            const std::string& date, const std::string& canonicalHeaders,
                            const std::string& canonicalResource)
{
    return method + "\n" + contentMd5 + "\n" + contentType + "\n" + date + "\n" + canonicalHeaders + canonicalResource;
}

std::string ossSignature(const std::string& secret, const std::string& stringToSign)
{
    return base64Encode(hmacSha1(secret, stringToSign), true);
}

std::string ossDate(time_t t)
{
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    // %Z of a gmtime_r result is "GMT".
    strftime_l(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm, cLocale);
    return buf;
}

void signOSSRequest(HTTPRequest& req, const std::string& service, const std::string& region, const OSSKeys& keys,
                    time_t now, const std::string& domain)
{
    if (now < 0) now = time(nullptr);
    const std::string date = ossDate(now);
    req.headers["Date"] = date;
    std::string md5sum, contentType;
    if (!req.content.empty()) {
        md5sum = base64Encode(md5(req.content), true);
        req.headers["Content-MD5"] = md5sum;
        contentType = req.headers["Content-Type"];
    } else {
        req.headers.erase("Content-MD5");
        req.headers.erase("Content-Type");
    }
    if (!keys.token.empty())
        req.headers["X-OSS-Security-Token"] = keys.token;
    else
        req.headers.erase("X-OSS-Security-Token");
    for (char& c : req.method) c = (char)toupper((unsigned char)c);
    std::string bucket;
    if (domain.empty()) {
        // Path-style: the bucket is the path's first segment.
    } else if (endsWith(req.host, domain)) {
        bucket = req.host.substr(0, req.host.find('.'));
    } else {
        bucket = req.host;
        req.host += "." + service + "-" + region + domain;
    }
    if (req.path.empty()) req.path = "/";
    // The store signs the decoded key and reads the encoded one.
    const std::string key = urlUnescape(req.path);
    req.path = awsEncodePath(req.path);
    req.headers["Host"] = req.port.empty() ? req.host : req.host + ":" + req.port;
    std::string resource = bucket.empty() ? key : "/" + bucket + key;
    std::string sts = ossStringToSign(req.method, md5sum, contentType, date, ossCanonicalHeaders(req.headers),
                                      ossCanonicalResource(resource, req.query));
    req.headers["Authorization"] = "OSS " + keys.keyId + ":" + ossSignature(keys.secret, sts);
}
