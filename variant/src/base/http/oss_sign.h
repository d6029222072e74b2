// The OSS object store's header signature: "Authorization: OSS <key
// id>:<base64 HMAC-SHA1>" over the method, Content-MD5, Content-Type, Date,
// the x-oss-* headers and the resource ("/" bucket key and sub-resources).
//
// signOSSRequest rewrites a request in place before every attempt;
// ossStringToSign and ossSignature are the algorithm over explicit inputs,
// checked against the store's published example.
#pragma once

#include <ctime>
#include <map>
#include <string>

struct HTTPRequest;

struct OSSKeys {
    std::string keyId;
    std::string secret;
    std::string token; // empty for long-term keys
};

// The public domain of the store's bucket endpoints, beginning with ".".
extern const char* const kOSSServiceDomain;

// The canonicalized x-oss-* header lines (lower-cased names, values as
// given, each line ending in "\n") in the byte order of the spelled names.
std::string ossCanonicalHeaders(const std::map<std::string, std::string>& headers);
// The resource with its sub-resource text: query pairs in key order, "?"
// before the first and "&" between, "=" also after a key without value; of
// a repeated key the first value counts.
std::string ossCanonicalResource(const std::string& resource, const std::string& query);
std::string ossStringToSign(const std::string& method, const std::string& contentMd5, const std::string& contentType,
                            const std::string& date, const std::string& canonicalHeaders,
                            const std::string& canonicalResource);
// base64(HMAC-SHA1(secret, stringToSign)), one line.
std::string ossSignature(const std::string& secret, const std::string& stringToSign);

// The request date in the C locale ("Thu, 17 Nov 2005 18:49:58 GMT").
std::string ossDate(time_t t);

// Signs the request in place; now < 0 takes the wall clock.  A host that
// does not end with `domain` gets "." service "-" region domain appended and
// names the bucket; an empty domain (a configured endpoint, path-style
// addressing: the path begins with "/" bucket) leaves the host as it is.  The
// resource is signed with the object key decoded, as the store does; the
// path goes out URI-encoded.
void signOSSRequest(HTTPRequest& req, const std::string& service, const std::string& region, const OSSKeys& keys,
                    time_t now = -1, const std::string& domain = kOSSServiceDomain);
