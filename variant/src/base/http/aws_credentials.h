// Credentials of the S3-compatible object store and its authenticator.
//
// AWSCredentials is one process-wide record (key id, secret, session token,
// region) found on first use by a chain of sources: the shared config file,
// the shared credentials file (with a profile), the instance role of the
// compute service (instance metadata), and the environment, which wins over
// all others.  Credentials from the credentials file or the instance role are
// refreshed later from the source that supplied them; credentials from the
// environment are never replaced.
//
// AWSAuth signs every attempt of every request of one S3 file handle and
// takes over a bucket's region (and an endpoint under the service domain)
// from a redirect answer.
//
// Settings (environment):
//   RAVELITH_S3_ENDPOINT            scheme://host[:port] of an S3-compatible
//                                   service; requests then use path-style
//                                   addressing (/bucket/key) on that host.
//   RAVELITH_AWS_METADATA_ENDPOINT  host[:port] (or http://host[:port]) of the
//                                   instance metadata service; default
//                                   169.254.169.254.
// Secrets never appear in messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/http/aws_sign.h"
#include "base/http/http_auth.h"

class HTTPClient;

// Reads one section of an INI-style file ("[name]" headers, "key = value"
// or "key: value" lines, ";" and "#" comments, indented continuation
// lines).  With a time stamp: 1 without reading while the file's last
// recorded modification is less than 300 seconds old or the file has not
// changed; the new modification time is recorded when it is read.  0 read
// (entries added, existing keys replaced), 1 unchanged, -1 the file could not
// be examined, opened or parsed.
int loadIniSection(const std::string& path, const std::string& section, std::map<std::string, std::string>& values,
                   int64_t* timeStamp);

// A credential expiry time in one of the ISO 8601 forms the services write:
// "2026-12-12T20:15:00Z", with fractional seconds, with a "+hh:mm" or
// "-hh:mm" offset, or the basic form "20261212T201500Z".  False when the text
// is none of them.
bool parseCredentialTime(const std::string& text, int64_t& out);

// The home directory: HOME when useEnv and set, else the effective user's
// from the password database; empty when neither exists.
std::string credentialHomeDir(bool useEnv);

// One instance metadata service: plain http, never proxied, one connection
// per request, short time-outs (so a machine off the cloud does not hang),
// and a session token (PUT to the token path) when the service offers one.
class MetadataService {
public:
    // endpoint: "host[:port]" or "http://host[:port]"; tokenHeader and
    // ttlHeader name the session-token headers of the service.
    MetadataService(const std::string& endpoint, const std::string& tokenHeader, const std::string& ttlHeader);
    // GET path; true with status 200 and the body in content.
    bool get(const std::string& path, std::string& content);

    // Time-outs of every metadata request, in milliseconds.
    static constexpr int kConnectTimeoutMs = 1000;
    static constexpr int kReadTimeoutMs = 2000;

private:
    bool exchange(const char* method, const std::string& path, const std::map<std::string, std::string>& headers,
                  std::string& content, int& status);

    std::string host_;
    std::string port_;
    std::string tokenHeader_;
    std::string ttlHeader_;
    std::string token_;
    bool tokenTried_ = false;
    bool unreachable_ = false;
};

// Fetches a role document from an instance metadata service: the role
// roleName (when empty, the first one the listing at base names) at
// base + role; every string member of the document is stored in values.
// 1 without a request while more than 299 seconds of validity are left,
// 0 fetched with "Code" "Success" (expiry updated when "Expiration" is
// readable), -1 failure: no answer, a role name that is not one path element,
// not a JSON object, another "Code", or (with expirationText) an
// "Expiration" that is not text.
int fetchMetadataRole(MetadataService& md, const std::string& base, const std::string& roleName, bool expirationText,
                      std::map<std::string, std::string>& values, int64_t* expiry);

// The AWS instance metadata service at its configured endpoint.
std::string awsMetadataEndpoint();

// Fetches temporary role credentials from the instance metadata (the role
// listed under iam/security-credentials/); every string member of the role
// document is stored in values.  1 without a request while more than 299
// seconds of validity are left, 0 fetched (expiry updated when the document
// has a readable "Expiration"), -1 failure.
int fetchRoleCredentials(std::map<std::string, std::string>& values, int64_t* expiry);

// The process-wide object in slot, made on the first call; a call racing
// that one makes its own and keeps whichever was stored first.
template <class T>
T* processWideInstance(std::atomic<T*>& slot, std::mutex& lock, T* (*make)())
{
    T* p = slot.load(std::memory_order_acquire);
    if (p) return p;
    T* fresh = make();
    std::lock_guard<std::mutex> guard(lock);
    p = slot.load(std::memory_order_acquire);
    if (p) {
        delete fresh;
        return p;
    }
    slot.store(fresh, std::memory_order_release);
    return fresh;
}

class AWSCredentials {
public:
    enum Sources { kInstanceMetadata = 1, kFiles = 2, kEnvironment = 4, kAll = 7 };

    // Runs the chain; throws RuntimeError when no credentials are found or a
    // named file cannot be read.
    AWSCredentials(int32_t sources, const char* profile);

    // The process-wide record, built on the first call.
    static AWSCredentials* instance();

    // Brings the keys up to date from the source that supplied them when it
    // changed or expires; false when it could not be read (old keys stay).
    bool refresh();
    // A consistent copy of key id, secret and token.
    AWSKeys keys() const;

    const std::string& region() const { return region_; }
    const std::string& profile() const { return profile_; }
    // The path of the credentials file refreshes read, "." for the instance
    // role, empty when the keys are never re-read.
    std::string credentialsSource() const;
    const std::string& configFile() const { return configFile_; }

private:
    void setKeys(const std::string& id, const std::string& secret, const std::string& token);

    std::string keyId_;
    std::string secret_;
    std::string token_;
    std::string region_;
    std::string configFile_;
    std::string configSection_;
    std::string source_;
    std::string profile_;
    std::atomic<int64_t> timeStamp_{0};
    int32_t sources_;
};

class AWSAuth : public HTTPAuth {
public:
    // domain: the service domain; kAWSServiceDomain unless an endpoint is
    // configured (then empty, and endpointHost names the one host requests
    // may go to).
    AWSAuth(AWSCredentials* credentials, const std::string& service, const std::string& domain = kAWSServiceDomain,
            const std::string& endpointHost = std::string());
    HTTPAuth* clone() const override { return new AWSAuth(*this); }
    void apply(HTTPRequest& req) override;
    // A bucket-region answer: the region is taken over and the host becomes
    // the bare bucket again; an <Endpoint> in the body is taken only when it
    // is a host name under the service domain.  A "location" is followed only
    // to a host under the service domain (or the configured endpoint).
    bool redirect(HTTPRequest& req, const HTTPResponse& resp, std::string& reason) override;

    const std::string& regionOverride() const { return region_; }
    // True when a signed request may go to host.
    bool allowedHost(const std::string& host) const;

private:
    AWSCredentials* credentials_;
    std::string service_;
    std::string region_;
    std::string domain_;
    std::string endpointHost_;
};

// An endpoint variable (RAVELITH_S3_ENDPOINT, ...) split into scheme, host
// and port; false when none is set.  Throws RuntimeError for a malformed one.
bool endpointSetting(const char* variable, std::string& scheme, std::string& host, std::string& port);
// True when host is a syntactically valid DNS name or IPv4 address.
bool plausibleHostName(const std::string& host);
