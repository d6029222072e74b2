// AWS Signature Version 4 in its header form ("AWS4-HMAC-SHA256"), as the
// S3-compatible object store expects it on every request.
//
// signAWSRequest rewrites a request in place: it completes the host name
// (virtual-hosted addressing: the bucket is the first label), URI-encodes
// the path, adds "X-Amz-Date", "X-Amz-Content-SHA256", the session token
// when there is one, "Host" and finally "Authorization".  The signed
// headers are host, content-type and every x-amz-* header.
//
// awsSignature is the algorithm itself over explicit inputs (every header
// it is given is signed); the published example requests of the algorithm
// are checked against it.
#pragma once

#include <ctime>
#include <map>
#include <string>

struct HTTPRequest;

// One set of credentials, copied out of the shared record for one signing.
struct AWSKeys {
    std::string keyId;
    std::string secret;
    std::string token; // empty for long-term keys
};

struct AWSSignature {
    std::string canonicalRequest;
    std::string stringToSign;
    std::string signedHeaders;
    std::string signature;     // 64 lower-case hexadecimal digits
    std::string authorization; // the "Authorization" header's value
};

// The public domain of the store's virtual-hosted bucket endpoints,
// beginning with ".".
extern const char* const kAWSServiceDomain;

// The canonical (and wire) form of a path: every byte outside A-Z a-z 0-9
// "-._~" and "/" as %XX with upper-case digits; an escape already present
// (a "%" followed by two hexadecimal digits) is kept, with its digits
// upper-cased, so encoding an encoded path changes nothing.  Empty: "/".
std::string awsEncodePath(const std::string& path);
// The wire path of a raw object key: every byte outside A-Z a-z 0-9 "-._~"
// and "/" as %XX, "%" included (a key is taken literally, never decoded).
std::string awsEncodeKey(const std::string& key);
// The canonical query: pairs split at "&" and "=", each name and value
// encoded as awsEncodePath does but with "/" encoded too (escapes kept),
// sorted by name, then value; a name without "=" gets an empty value.
std::string awsCanonicalQuery(const std::string& query);
// Leading and trailing blanks removed, inner runs of blanks made one space.
std::string awsTrimAll(const std::string& value);

// The signature of a request whose signed headers are exactly `headers`
// (names in any case; values trimmed by awsTrimAll).  amzDate is the request
// time as "%Y%m%dT%H%M%SZ".
AWSSignature awsSignature(const std::string& method, const std::string& path, const std::string& query,
                          const std::map<std::string, std::string>& headers, const std::string& payloadHash,
                          const std::string& amzDate, const std::string& region, const std::string& service,
                          const std::string& keyId, const std::string& secret);

// Signs the request in place.  now < 0 takes the wall clock.  A host that
// does not end with `domain` gets "." service "." region domain appended; an
// empty domain (a configured endpoint, path-style addressing) leaves the
// host as it is.  The "Host" header carries the port when the request names
// one.
void signAWSRequest(HTTPRequest& req, const std::string& service, const std::string& region, const AWSKeys& keys,
                    time_t now = -1, const std::string& domain = kAWSServiceDomain);

// True when the text holds a byte below 0x20 or the byte 0x7f.
bool hasControlChars(const std::string& text);
// The time as "%Y%m%dT%H%M%SZ" in UTC.
std::string awsDate(time_t t);
