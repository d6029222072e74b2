// OSS credentials: JSON configuration profiles, RAM role credentials and
// the authenticator.
#include "base/http/oss_credentials.h"

#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/http/aws_credentials.h"
#include "base/error.h"
#include "base/http/http.h"

namespace {

// An unset variable and an empty one are treated alike; both give null.
const char* envValue(const char* name)
{
    const char* v = getenv(name);
    return v && *v ? v : nullptr;
}

// A missing key yields an empty string, which the checks below treat as unset.
std::string valueOf(const std::map<std::string, std::string>& m, const char* key)
{
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

std::string trimSpace(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isspace((unsigned char)s[b])) ++b;
    while (e > b && isspace((unsigned char)s[e - 1])) --e;
    return s.substr(b, e - b);
}

// This one function-local mutex guards the key fields and also serves process-wide instance
// creation.
std::mutex& ossLock()
{
    static std::mutex m;
    return m;
}

std::atomic<AliyunCredentials*> g_ossInstance{nullptr};

MetadataService aliyunMetadata()
{
    return MetadataService(aliyunMetadataEndpoint(), "X-aliyun-ecs-metadata-token",
                           "X-aliyun-ecs-metadata-token-ttl-seconds");
}

} // namespace

std::string aliyunMetadataEndpoint()
{
    const char* v = envValue("RAVELITH_ALIYUN_METADATA_ENDPOINT");
    return v ? v : "100.100.100.200";
}

// With a time stamp, the file is read only when more than 300 seconds have passed since the stored
// time and the file's modification time is newer; that modification time is then stored. Without a
// time stamp, it always reads.
int loadAliyunProfile(const std::string& path, const std::string& profile, std::map<std::string, std::string>& values,
                      int64_t* timeStamp)
{
    if (timeStamp) {
        if ((int64_t)time(nullptr) <= *timeStamp + 300) return 1;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return -1;
        if ((int64_t)st.st_mtime <= *timeStamp) return 1;
        *timeStamp = (int64_t)st.st_mtime;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return -1;
    // Parsing without exceptions: invalid JSON gives a discarded value instead of throwing.
    nlohmann::json doc = nlohmann::json::parse(ss.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return -1;
    std::string wanted = profile;
    if (wanted.empty()) {
        auto cur = doc.find("current");
        if (cur == doc.end()) return -1;
        if (!cur->is_string()) return -1;
        wanted = cur->get<std::string>();
    }
    auto profiles = doc.find("profiles");
    if (profiles == doc.end()) return -1;
    // "profiles" may be an array or an object; iteration visits the element values either way, and
    // each must be an object.
    if (!profiles->is_array() && !profiles->is_object()) return -1;
    for (const auto& p : *profiles) {
        if (!p.is_object()) return -1;
        auto name = p.find("name");
        // Entries without a name are skipped, while a name that is not a string aborts the load.
        if (name == p.end()) continue;
        if (!name->is_string()) return -1;
        if (name->get<std::string>() != wanted) continue;
        // Only string members are copied; numbers, booleans and nested values are dropped.
        for (auto it = p.begin(); it != p.end(); ++it)
            if (it.value().is_string()) values[it.key()] = it.value().get<std::string>();
        return 0;
    }
    return -1;
}

int fetchRamRoleCredentials(std::string& keyId, std::string& secret, std::string& token, const std::string& roleName,
                            int64_t* expiry)
{
    MetadataService md = aliyunMetadata();
    std::map<std::string, std::string> values;
    const int rc = fetchMetadataRole(md, "/latest/meta-data/ram/security-credentials/", roleName, true, values, expiry);
    if (rc != 0) return rc;
    // All three fields must be in the metadata answer, otherwise -1 is returned; outputs already
    // filled stay set.
    std::string* outs[] = {&keyId, &secret, &token};
    const char* names[] = {"AccessKeyId", "AccessKeySecret", "SecurityToken"};
    for (int i = 0; i < 3; ++i) {
        auto it = values.find(names[i]);
        if (it == values.end()) return -1;
        *outs[i] = it->second;
    }
    return 0;
}

// Picks the profile (the argument, else ALI_PROFILE when environment use is enabled), loads it
// from the home config file, and leaves source_ as the file path, "." for the metadata service, or
// empty when there is nothing to refresh from.
AliyunCredentials::AliyunCredentials(int32_t sources, const char* profile) : sources_(sources)
{
    const bool useEnv = (sources & kEnvironment) != 0;
    if (profile && *profile)
        profile_ = profile;
    else if (const char* p = useEnv ? envValue("ALI_PROFILE") : nullptr)
        profile_ = p;
    const std::string home = credentialHomeDir(useEnv);
    std::map<std::string, std::string> m;
    if (!home.empty() && (sources & kFiles)) {
        source_ = home + "/.aliyun/config.json";
        if (loadAliyunProfile(source_, profile_, m, nullptr) != 0) source_.clear();
        // An unreadable file or a missing profile leaves m empty, and the mode falls back to
        // EcsRamRole. A profile found without "mode" gives an empty mode, which throws below.
        mode_ = m.empty() ? "EcsRamRole" : valueOf(m, "mode");
    } else {
        mode_ = "EcsRamRole";
    }
    if (mode_ == "AK" || mode_ == "StsToken") {
        keyId_ = valueOf(m, "access_key_id");
        secret_ = valueOf(m, "access_key_secret");
        token_ = valueOf(m, "sts_token");
        region_ = valueOf(m, "region_id");
    } else if (mode_ == "EcsRamRole") {
        roleName_ = valueOf(m, "ram_role_name");
        region_ = valueOf(m, "region_id");
        // "." marks the metadata service as the refresh source. It is cleared when metadata is
        // disabled or the fetch fails, so refresh then does nothing.
        source_ = ".";
        int64_t expiry = 0;
        if (!(sources & kInstanceMetadata) || fetchRamRoleCredentials(keyId_, secret_, token_, roleName_, &expiry) != 0)
            source_.clear();
        // The fetched expiry, or 0 when there is none, becomes the stamp that refresh passes back
        // to the fetch.
        timeStamp_.store(expiry);
    } else {
        throw RuntimeError(format_error("Unsupported auth mode %s", mode_.c_str()));
    }
    // Every mode must end with a key id and a secret; for example, EcsRamRole with metadata
    // disabled throws here.
    if (keyId_.empty() || secret_.empty()) throw RuntimeError(format_error("No aliyun credential configured"));
    if (region_.empty() && (sources & kInstanceMetadata)) {
        MetadataService md = aliyunMetadata();
        std::string r;
        if (md.get("/latest/meta-data/region-id", r)) {
            r = trimSpace(r);
            // A region from metadata is accepted only when it is under 64 characters of letters,
            // digits and hyphens.
            bool ok = r.size() < 64;
            for (char c : r) ok = ok && (isalnum((unsigned char)c) || c == '-');
            if (ok) region_ = r;
        }
    }
    if (region_.empty()) region_ = "cn-hangzhou";
    // EcsRamRole regions get the suffix, e.g. cn-hangzhou becomes cn-hangzhou-internal.
    if (mode_ == "EcsRamRole") region_ += "-internal";
}

AliyunCredentials* AliyunCredentials::instance()
{
    // The shared instance is built on first use with every source enabled and no explicit profile.
    return processWideInstance<AliyunCredentials>(g_ossInstance, ossLock(),
                                                  [] { return new AliyunCredentials(kAll, nullptr); });
}

OSSKeys AliyunCredentials::keys() const
{
    // The three fields are copied under the lock, so a concurrent refresh never hands out a mixed
    // set.
    std::lock_guard<std::mutex> lock(ossLock());
    return OSSKeys{keyId_, secret_, token_};
}

bool AliyunCredentials::refresh()
{
    // Credentials with no refresh source count as current.
    if (source_.empty()) return true;
    int64_t stamp = timeStamp_.load();
    std::string id, secret, token;
    int rc;
    if (source_ != ".") {
        std::map<std::string, std::string> m;
        rc = loadAliyunProfile(source_, profile_, m, &stamp);
        // The stamp is stored even on failure, so the next call compares against the latest
        // modification time or expiry.
        timeStamp_.store(stamp);
        // A positive code (skipped, still valid) counts as success and a negative one as failure.
        if (rc != 0) return rc > 0;
        const std::string mode = valueOf(m, "mode");
        // A file that now names another mode is not followed, and the keys in use stay.
        if (mode != "AK" && mode != "StsToken") return false;
        id = valueOf(m, "access_key_id");
        secret = valueOf(m, "access_key_secret");
        token = valueOf(m, "sts_token");
    } else {
        rc = fetchRamRoleCredentials(id, secret, token, roleName_, &stamp);
        timeStamp_.store(stamp);
        if (rc != 0) return rc > 0;
    }
    // A file caught while being rewritten keeps the keys in use.
    if (id.empty() || secret.empty()) return false;
    // Only the three key fields change; the region and mode keep their constructor values.
    std::lock_guard<std::mutex> lock(ossLock());
    keyId_ = id;
    secret_ = secret;
    token_ = token;
    return true;
}

AliyunAuth::AliyunAuth(AliyunCredentials* credentials, const std::string& service, const std::string& domain,
                       const std::string& endpointHost)
    : credentials_(credentials), service_(service), domain_(domain), endpointHost_(endpointHost)
{}

void AliyunAuth::apply(HTTPRequest& req)
{
    // Keys are refreshed before each signing, and the result is ignored, so a failed refresh signs
    // with the previous keys.
    credentials_->refresh();
    signOSSRequest(req, service_, credentials_->region(), credentials_->keys(), -1, domain_);
}

bool AliyunAuth::redirect(HTTPRequest& req, const HTTPResponse& resp, std::string& reason)
{
    // Only absolute locations are checked here; others pass straight to the base handling.
    const std::string* loc = resp.header("location");
    if (loc && loc->find("://") != std::string::npos) {
        std::string scheme, host, port, user, password, path, query;
        parseURL(*loc, scheme, host, port, user, password, path, query);
        std::string h = host;
        for (char& c : h) c = (char)tolower((unsigned char)c);
        // The lowered host must pass plausibleHostName and then either equal the configured
        // endpoint host or end with the service domain while being longer than it, as a bucket
        // subdomain is.
        bool ok = plausibleHostName(h);
        if (!endpointHost_.empty()) {
            std::string e = endpointHost_;
            for (char& c : e) c = (char)tolower((unsigned char)c);
            ok = ok && h == e;
        } else {
            // An empty service domain allows no host at all.
            ok = ok && !domain_.empty() && h.size() > domain_.size() &&
                 h.compare(h.size() - domain_.size(), domain_.size(), domain_) == 0;
        }
        if (!ok) {
            reason = "Refused to follow a redirect of the object store to the host \"" + host +
                     "\" outside its service domain";
            return false;
        }
    }
    // A permitted redirect is handed on to the base HTTPAuth handling.
    return HTTPAuth::redirect(req, resp, reason);
}
