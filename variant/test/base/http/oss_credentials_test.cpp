// OSS credentials: JSON profiles, the three modes, RAM role credentials from
// the metadata stand-in, and the authenticator's redirect rule.
#include "base/http/oss_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>

#include "fixtures/objstore/standin.h"
#include "base/error.h"
#include "base/http/http.h"

using namespace objstore;

namespace {

class OSSCredentialsTest : public IsolatedCredentialsTest {
protected:
    OSSCredentialsTest() : IsolatedCredentialsTest("rv_osscred", ".aliyun") {}

    void config(const std::string& json) { writeFile(home_ + "/.aliyun/config.json", json); }
    // Builds credentials as the library would by default (kAll, no profile name) and returns the
    // RuntimeError text; the fixed marker makes a missing throw show up in EXPECT_EQ's output.
    std::string thrown()
    {
        try {
            AliyunCredentials c(AliyunCredentials::kAll, nullptr);
        } catch (const RuntimeError& e) {
            return e.what();
        }
        return "(nothing thrown)";
    }
    void startMetadata(std::vector<std::string> extra)
    {
        mkdir((dir_ + "/root").c_str(), 0700);
        extra.insert(extra.end(), {"--root", dir_ + "/root"});
        server_ = std::make_unique<StandIn>(dir_, extra);
        ASSERT_TRUE(server_->ok());
        env_.set("RAVELITH_ALIYUN_METADATA_ENDPOINT", server_->hostPort());
    }

    std::unique_ptr<StandIn> server_;
};

// Each profile hits one case: "current" picks main; main's numeric "extra" is not copied; sts has
// a numeric region_id; weird and nomode give unsupported-mode errors; role names a RAM role.
const char* const kProfiles = R"({
  "current": "main",
  "profiles": [
    {"name": "odd", "mode": 7},
    {"name": "main", "mode": "AK", "access_key_id": "MAINKEY", "access_key_secret": "mainsecret",
     "region_id": "cn-beijing", "extra": 12},
    {"name": "sts", "mode": "StsToken", "access_key_id": "STSKEY", "access_key_secret": "stssecret",
     "sts_token": "ststoken", "region_id": 5},
    {"name": "weird", "mode": "Magic", "access_key_id": "K", "access_key_secret": "S"},
    {"name": "nomode", "access_key_id": "K", "access_key_secret": "S"},
    {"name": "role", "mode": "EcsRamRole", "ram_role_name": "test-role", "region_id": "cn-shanghai"}
  ]})";

TEST_F(OSSCredentialsTest, Profiles)
{
    const std::string path = home_ + "/.aliyun/config.json";
    config(kProfiles);
    std::map<std::string, std::string> v;
    // An empty profile name means the "current" field chooses the profile.
    EXPECT_EQ(loadAliyunProfile(path, "", v, nullptr), 0); // "current"
    EXPECT_EQ(v["access_key_id"], "MAINKEY");
    EXPECT_EQ(v.count("extra"), 0u); // not a string
    v.clear();
    // Unknown profile, missing file and truncated JSON all give -1.
    EXPECT_EQ(loadAliyunProfile(path, "absent", v, nullptr), -1);
    EXPECT_EQ(loadAliyunProfile(dir_ + "/missing.json", "", v, nullptr), -1);
    writeFile(dir_ + "/bad.json", "{\"current\": \"x\", ");
    EXPECT_EQ(loadAliyunProfile(dir_ + "/bad.json", "", v, nullptr), -1);
    // "profiles" may also be an object; the profile is matched by its "name" field ("p"), not by
    // its key ("a").
    writeFile(dir_ + "/obj.json", R"({"profiles": {"a": {"name": "p", "mode": "AK"}}})");
    EXPECT_EQ(loadAliyunProfile(dir_ + "/obj.json", "p", v, nullptr), 0);
    EXPECT_EQ(v["mode"], "AK");
}

TEST_F(OSSCredentialsTest, Modes)
{
    config(kProfiles);
    {
        AliyunCredentials c(AliyunCredentials::kAll, nullptr);
        OSSKeys k = c.keys();
        EXPECT_EQ(k.keyId, "MAINKEY");
        EXPECT_EQ(k.secret, "mainsecret");
        EXPECT_EQ(k.token, "");
        EXPECT_EQ(c.region(), "cn-beijing");
        EXPECT_EQ(c.mode(), "AK");
        EXPECT_TRUE(c.refresh());
    }
    {
        AliyunCredentials c(AliyunCredentials::kAll, "sts");
        EXPECT_EQ(c.keys().token, "ststoken");
        // The numeric region_id is skipped, so the region falls back to cn-hangzhou.
        EXPECT_EQ(c.region(), "cn-hangzhou"); // numeric region_id ignored
    }
    // With a null profile name, ALI_PROFILE chooses the profile.
    env_.set("ALI_PROFILE", "weird");
    EXPECT_EQ(thrown(), "Error: Unsupported auth mode Magic");
    env_.set("ALI_PROFILE", "nomode");
    // With no "mode" field, the mode name in the message is empty.
    EXPECT_EQ(thrown(), "Error: Unsupported auth mode ");
    // An unknown profile falls back to the RAM role, which is not there.
    env_.set("ALI_PROFILE", "absent");
    EXPECT_EQ(thrown(), "Error: No aliyun credential configured");
    env_.unset("ALI_PROFILE");
    unlink((home_ + "/.aliyun/config.json").c_str());
    EXPECT_EQ(thrown(), "Error: No aliyun credential configured");
}

TEST_F(OSSCredentialsTest, RamRoleFromMetadata)
{
    startMetadata({"--imds-token-required", "--role", "test-role", "--oss-region", "cn-test", "--role-ttl", "3600"});
    {
        // No file: the listing names the role; the region comes from the
        // metadata and gets "-internal".
        AliyunCredentials c(AliyunCredentials::kAll, nullptr);
        EXPECT_EQ(c.mode(), "EcsRamRole");
        EXPECT_EQ(c.keys().keyId, "ROLEKEY1");
        EXPECT_EQ(c.keys().token, "roletoken-1");
        EXPECT_EQ(c.region(), "cn-test-internal");
        EXPECT_EQ(c.credentialsSource(), ".");
        // The listing count stays at 1, so neither the constructor nor refresh() asked for the
        // listing a second time.
        EXPECT_TRUE(c.refresh()); // an hour left (ISO 8601 expiry read): no fetch
        EXPECT_EQ(c.keys().keyId, "ROLEKEY1");
        EXPECT_EQ(countLog(server_->log(), {"GET /latest/meta-data/ram/security-credentials/ "}), 1);
    }
    {
        // A named role: one request, no listing; region from the profile.
        config(kProfiles);
        env_.set("ALI_PROFILE", "role");
        AliyunCredentials c(AliyunCredentials::kAll, nullptr);
        EXPECT_EQ(c.keys().keyId, "ROLEKEY2");
        EXPECT_EQ(c.region(), "cn-shanghai-internal");
        // The count is still the 1 from the block above, so the named role skipped the listing; no
        // log line contains "imds-v1".
        EXPECT_EQ(countLog(server_->log(), {"GET /latest/meta-data/ram/security-credentials/ "}), 1);
        EXPECT_EQ(countLog(server_->log(), {"imds-v1"}), 0);
    }
}

TEST_F(OSSCredentialsTest, ExpiringRoleCredentialsAreRefreshed)
{
    // With a 100 s lifetime, refresh() is expected to fetch again, so the keys move from the first
    // issue (ROLEKEY1) to the second (ROLEKEY2, rolesecret-2).
    startMetadata({"--role", "test-role", "--role-ttl", "100"});
    AliyunCredentials c(AliyunCredentials::kAll, nullptr);
    EXPECT_EQ(c.keys().keyId, "ROLEKEY1");
    EXPECT_TRUE(c.refresh());
    EXPECT_EQ(c.keys().keyId, "ROLEKEY2");
    EXPECT_EQ(c.keys().secret, "rolesecret-2");
}

TEST_F(OSSCredentialsTest, RoleFetchFailures)
{
    startMetadata({"--role", "test-role"});
    std::string id, secret, token;
    int64_t expiry = 0;
    // An unknown role and a name with path characters both give -1; the first good fetch gives 0
    // with an expiry more than 3000 s ahead, and a repeat fetch gives 1.
    EXPECT_EQ(fetchRamRoleCredentials(id, secret, token, "other-role", &expiry), -1);
    EXPECT_EQ(fetchRamRoleCredentials(id, secret, token, "../x", &expiry), -1);
    EXPECT_EQ(fetchRamRoleCredentials(id, secret, token, "test-role", &expiry), 0);
    EXPECT_GT(expiry, (int64_t)time(nullptr) + 3000);
    EXPECT_EQ(fetchRamRoleCredentials(id, secret, token, "test-role", &expiry), 1);
}

TEST_F(OSSCredentialsTest, RedirectOnlyWithinTheServiceDomain)
{
    config(kProfiles);
    AliyunCredentials cred(AliyunCredentials::kAll, nullptr);
    AliyunAuth auth(&cred, "oss");
    HTTPRequest req;
    req.method = "GET";
    req.scheme = "https";
    req.host = "bkt";
    req.path = "/k";
    // apply() turns the bucket host into bkt.oss-<region>.aliyuncs.com, using cn-beijing from the
    // main profile.
    auth.apply(req);
    EXPECT_EQ(req.host, "bkt.oss-cn-beijing.aliyuncs.com");
    HTTPResponse r;
    r.status = 307;
    r.headers["location"] = "https://evil.example.com/k";
    std::string why;
    // A Location outside the service domain is refused and the host is left as it was; why carries
    // the reason, which the next check prints if it fails.
    EXPECT_FALSE(auth.redirect(req, r, why));
    EXPECT_EQ(req.host, "bkt.oss-cn-beijing.aliyuncs.com");
    r.headers["location"] = "https://bkt.oss-cn-shanghai.aliyuncs.com/k";
    EXPECT_TRUE(auth.redirect(req, r, why)) << why;
    EXPECT_EQ(req.host, "bkt.oss-cn-shanghai.aliyuncs.com");
}

} // namespace
