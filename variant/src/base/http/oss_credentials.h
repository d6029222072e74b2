// Credentials of the OSS object store and its authenticator.
//
// AliyunCredentials is one process-wide record (key id, secret, security
// token, region) built on first use from a profile of the JSON configuration
// file "~/.aliyun/config.json" in one of three modes: "AK" (long-term keys),
// "StsToken" (temporary keys with a token) or "EcsRamRole" (temporary keys of
// a RAM role from the instance metadata service); without a usable file the
// mode is "EcsRamRole".  Keys from the file or the role are refreshed from
// that source.
//
// Settings (environment):
//   ALI_PROFILE                        profile name (else the file's
//                                      "current" profile).
//   RAVELITH_OSS_ENDPOINT              scheme://host[:port] of an
//                                      OSS-compatible service; requests then
//                                      use path-style addressing.
//   RAVELITH_ALIYUN_METADATA_ENDPOINT  host[:port] of the instance metadata
//                                      service; default 100.100.100.200.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "base/http/http_auth.h"
#include "base/http/oss_sign.h"

// Reads the named profile (empty: the file's "current" one) and stores its
// string members.  With a time stamp: 1 without reading while the last
// recorded modification is less than 300 seconds old or the file has not
// changed.  0 found, 1 unchanged, -1 failure (unreadable, not JSON, no such
// profile, a member of the wrong kind).
int loadAliyunProfile(const std::string& path, const std::string& profile, std::map<std::string, std::string>& values,
                      int64_t* timeStamp);

// Fetches RAM role credentials from the instance metadata service (the
// listing's role when roleName is empty).  1 without a request while more
// than 299 seconds of validity are left, 0 fetched, -1 failure.
int fetchRamRoleCredentials(std::string& keyId, std::string& secret, std::string& token, const std::string& roleName,
                            int64_t* expiry);

std::string aliyunMetadataEndpoint();

class AliyunCredentials {
public:
    enum Sources { kInstanceMetadata = 1, kFiles = 2, kEnvironment = 4, kAll = 7 };

    AliyunCredentials(int32_t sources, const char* profile);
    static AliyunCredentials* instance();

    bool refresh();
    OSSKeys keys() const;

    const std::string& region() const { return region_; }
    const std::string& mode() const { return mode_; }
    const std::string& credentialsSource() const { return source_; }

private:
    std::string keyId_;
    std::string secret_;
    std::string token_;
    std::string region_;
    std::string source_;
    std::string profile_;
    std::string roleName_;
    std::string mode_;
    std::atomic<int64_t> timeStamp_{0};
    int32_t sources_;
};

class AliyunAuth : public HTTPAuth {
public:
    AliyunAuth(AliyunCredentials* credentials, const std::string& service,
               const std::string& domain = kOSSServiceDomain, const std::string& endpointHost = std::string());
    HTTPAuth* clone() const override { return new AliyunAuth(*this); }
    void apply(HTTPRequest& req) override;
    // Followed only to a host under the service domain (or the configured
    // endpoint): a signed request never goes to a host an answer chose.
    bool redirect(HTTPRequest& req, const HTTPResponse& resp, std::string& reason) override;

private:
    AliyunCredentials* credentials_;
    std::string service_;
    std::string domain_;
    std::string endpointHost_;
};
