// S3 credentials: INI files, expiry times, the credential chain, instance
// metadata (session tokens, time-outs, role credentials and their refresh),
// and the authenticator's redirect rules.
#include "base/http/aws_credentials.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <map>
#include <string>

#include "fixtures/objstore/standin.h"
#include "base/error.h"
#include "base/http/http.h"

using namespace objstore;

namespace {

// Each test here works in the base fixture's dir_ and home_ directories and changes variables
// through env_; the base takes the two strings shown and sets those members up.
class AWSCredentialsTest : public IsolatedCredentialsTest {
protected:
    AWSCredentialsTest() : IsolatedCredentialsTest("rv_awscred", ".aws") {}

    // Builds a credential chain from the given sources and profile and returns the RuntimeError
    // text, or "(nothing thrown)" when the constructor succeeds, so tests can compare exact
    // messages; any other exception type reaches the test.
    std::string thrown(int sources, const char* profile = nullptr)
    {
        try {
            // The object is dropped at once, since only whether its constructor throws matters.
            AWSCredentials c(sources, profile);
        } catch (const RuntimeError& e) {
            return e.what();
        }
        return "(nothing thrown)";
    }
};

// loadIniSection reads only the named section; the test expects spaces trimmed around section
// names, keys and values, '=' or ':' as the separator, a split at the first separator only, and an
// indented line joined to the previous value with a line feed.
TEST_F(AWSCredentialsTest, IniSections)
{
    const std::string path = dir_ + "/ini";
    writeFile(path, "# comment\n"
                    "[other]\n"
                    "no separator here is ignored outside the section\n"
                    "[ wanted ]\n"
                    "; comment\n"
                    "a = one\n"
                    "b:two  \n"
                    "c   =   three four\n"
                    "    more\n"
                    "d=x=y\n"
                    "[wanted2]\n"
                    "a = not this\n");
    // The map is merged into: "a" is overwritten by the file, while "keep", absent from the file,
    // survives.
    std::map<std::string, std::string> v{{"a", "old"}, {"keep", "k"}};
    EXPECT_EQ(loadIniSection(path, "wanted", v, nullptr), 0);
    EXPECT_EQ(v["a"], "one");
    EXPECT_EQ(v["b"], "two");
    EXPECT_EQ(v["c"], "three four\nmore");
    EXPECT_EQ(v["d"], "x=y");
    EXPECT_EQ(v["keep"], "k");

    std::map<std::string, std::string> none;
    // A missing section is not an error (0, map untouched); only an unreadable file gives -1.
    EXPECT_EQ(loadIniSection(path, "absent", none, nullptr), 0);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(loadIniSection(dir_ + "/missing", "wanted", none, nullptr), -1);

    // Inside the wanted section a line without a separator fails the load, unlike the same kind of
    // line in [other] above: "k" read before it stays, "z" after it is never read, and the result
    // is -1.
    writeFile(path, "[s]\nk = v\nbroken line\nz = 1\n");
    std::map<std::string, std::string> part;
    EXPECT_EQ(loadIniSection(path, "s", part, nullptr), -1);
    EXPECT_EQ(part["k"], "v");
    EXPECT_EQ(part.count("z"), 0u);
}

// With a stamp pointer, 0 means the file was read and the stamp set to its modification time; 1
// means the read was skipped.
TEST_F(AWSCredentialsTest, IniTimeStamp)
{
    const std::string path = dir_ + "/cred";
    writeFile(path, "[default]\naws_access_key_id = A\n");
    // Both file times set to 1000000000, so the stamp is known and far more than 300 seconds in
    // the past.
    struct timeval tv[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
    std::map<std::string, std::string> v;
    int64_t stamp = 0;
    EXPECT_EQ(loadIniSection(path, "default", v, &stamp), 0);
    EXPECT_EQ(stamp, 1000000000);
    v.clear();
    // The stamp equals the file's modification time, so nothing is read and the cleared map stays
    // empty.
    EXPECT_EQ(loadIniSection(path, "default", v, &stamp), 1); // unchanged
    // Modified: read again once 300 seconds have passed since the stamp.
    writeFile(path, "[default]\naws_access_key_id = B\n");
    // The rewrite gives the file a current modification time, unlike the old stamp, so it is read
    // and the stamp moves forward.
    EXPECT_EQ(loadIniSection(path, "default", v, &stamp), 0);
    EXPECT_EQ(v["aws_access_key_id"], "B");
    EXPECT_GT(stamp, 1000000000);
    // A stamp less than 300 seconds old: not even looked at.
    int64_t recent = (int64_t)time(nullptr) - 10;
    writeFile(path, "[default]\naws_access_key_id = C\n");
    // Stamp is 10 seconds old, within 300, so the file is not checked and v keeps "B" although the
    // file now holds "C".
    EXPECT_EQ(loadIniSection(path, "default", v, &recent), 1);
    EXPECT_EQ(v["aws_access_key_id"], "B");
}

// Extended and basic forms, fractions, offsets with or without a colon and lower-case letters all
// name one instant; e.g. 21:15 at +01:00 and 19:15 at -0100 are both 20:15Z.
TEST(CredentialTime, Iso8601Forms)
{
    const int64_t want = 1797106500; // 2026-12-12T20:15:00Z
    for (const char* text : {"2026-12-12T20:15:00Z", "20261212T201500Z", "2026-12-12T20:15:00.123Z",
                             "2026-12-12T21:15:00+01:00", "2026-12-12T19:15:00-0100", "2026-12-12t20:15:00z"}) {
        int64_t t = 0;
        EXPECT_TRUE(parseCredentialTime(text, t)) << text;
        EXPECT_EQ(t, want) << text;
    }
    // Rejected: no time, no zone, month 13, text after the zone, and a bare epoch number.
    for (const char* text : {"", "2026-12-12", "2026-12-12T20:15:00", "2026-13-12T20:15:00Z", "tomorrow",
                             "2026-12-12T20:15:00Zjunk", "1797106500"}) {
        int64_t t = 0;
        EXPECT_FALSE(parseCredentialTime(text, t)) << text;
    }
}

TEST_F(AWSCredentialsTest, ChainErrors)
{
    // A key id without its secret is an error at once rather than a reason to try the next source.
    env_.set("AWS_ACCESS_KEY_ID", "A");
    EXPECT_EQ(thrown(AWSCredentials::kAll),
              "Error: Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set");
    env_.unset("AWS_ACCESS_KEY_ID");
    // Nothing anywhere (the metadata port is closed): quickly refused.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(thrown(AWSCredentials::kAll), "Error: No aws credential configured");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // A file named by a variable that cannot be loaded is an error naming the variable and path,
    // whereas absent default files lead to the generic message above.
    env_.set("AWS_CONFIG_FILE", dir_ + "/nope");
    EXPECT_EQ(thrown(AWSCredentials::kAll), "Error: Failed to load from AWS_CONFIG_FILE " + dir_ + "/nope");
    env_.unset("AWS_CONFIG_FILE");
    env_.set("AWS_SHARED_CREDENTIALS_FILE", dir_ + "/nope2");
    EXPECT_EQ(thrown(AWSCredentials::kAll),
              "Error: Failed to load from AWS_SHARED_CREDENTIALS_FILE " + dir_ + "/nope2");
}

TEST_F(AWSCredentialsTest, FilesAndProfiles)
{
    // The config file heads non-default profiles "[profile dev]", the credentials file just
    // "[dev]"; region comes from config, keys from credentials.
    writeFile(home_ + "/.aws/config", "[default]\nregion = us-west-2\naws_session_token = conftoken\n"
                                      "[profile dev]\nregion = eu-central-1\naws_session_token = devconftoken\n");
    writeFile(home_ + "/.aws/credentials", "[default]\naws_access_key_id = DEFKEY\naws_secret_access_key = defsecret\n"
                                           "[dev]\naws_access_key_id = DEVKEY\naws_secret_access_key = devsecret\n");
    {
        AWSCredentials c(AWSCredentials::kAll, nullptr);
        AWSKeys k = c.keys();
        EXPECT_EQ(k.keyId, "DEFKEY");
        EXPECT_EQ(k.secret, "defsecret");
        EXPECT_EQ(k.token, ""); // the credentials file's section has none
        EXPECT_EQ(c.region(), "us-west-2");
        // The source is the file the keys came from; refresh with file keys succeeds.
        EXPECT_EQ(c.credentialsSource(), home_ + "/.aws/credentials");
        EXPECT_TRUE(c.refresh());
    }
    {
        // AWS_PROFILE picks the dev sections of both files.
        env_.set("AWS_PROFILE", "dev");
        AWSCredentials c(AWSCredentials::kAll, nullptr);
        EXPECT_EQ(c.keys().keyId, "DEVKEY");
        EXPECT_EQ(c.region(), "eu-central-1");
        // AWS_DEFAULT_REGION beats the config file's region, seen on a newly built object.
        env_.set("AWS_DEFAULT_REGION", "ap-south-1");
        EXPECT_EQ(AWSCredentials(AWSCredentials::kAll, nullptr).region(), "ap-south-1");
    }
    {
        // Keys from the environment win, and are never replaced later by the
        // file (its source is dropped).
        env_.set("AWS_ACCESS_KEY_ID", "ENVKEY");
        env_.set("AWS_SECRET_ACCESS_KEY", "envsecret");
        env_.set("AWS_SESSION_TOKEN", "envtoken");
        AWSCredentials c(AWSCredentials::kAll, nullptr);
        AWSKeys k = c.keys();
        EXPECT_EQ(k.keyId, "ENVKEY");
        EXPECT_EQ(k.token, "envtoken");
        EXPECT_EQ(c.credentialsSource(), "");
        EXPECT_TRUE(c.refresh());
        EXPECT_EQ(c.keys().keyId, "ENVKEY");
    }
}

// A listening socket that never accepts: connections complete, no answer
// ever comes.
int silentListener(int& port)
{
    // sin_port is zero from the value-initialisation, so bind lets the kernel pick a free loopback
    // port, read back through getsockname.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // On any failure the socket is closed and -1 returned, so the caller only needs to check for a
    // negative result.
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 16) != 0 || getsockname(fd, (sockaddr*)&a, &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

TEST_F(AWSCredentialsTest, SilentMetadataServiceDoesNotHang)
{
    int port = 0;
    int fd = silentListener(port);
    ASSERT_GE(fd, 0);
    // The endpoint variable sends metadata requests to the listener instead of the default
    // address.
    env_.set("RAVELITH_AWS_METADATA_ENDPOINT", "127.0.0.1:" + std::to_string(port));
    auto t0 = std::chrono::steady_clock::now();
    std::map<std::string, std::string> v;
    int64_t expiry = 0;
    EXPECT_EQ(fetchRoleCredentials(v, &expiry), -1);
    // One read time-out, then the service counts as unreachable.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
    close(fd);
}

class MetadataTest : public AWSCredentialsTest {
protected:
    void start(std::vector<std::string> extra)
    {
        mkdir((dir_ + "/root").c_str(), 0700);
        extra.insert(extra.end(), {"--root", dir_ + "/root"});
        server_ = std::make_unique<StandIn>(dir_, extra);
        ASSERT_TRUE(server_->ok());
        env_.set("RAVELITH_AWS_METADATA_ENDPOINT", server_->hostPort());
    }
    std::unique_ptr<StandIn> server_;
};

TEST_F(MetadataTest, RoleCredentialsWithSessionToken)
{
    start({"--imds-token-required", "--zone", "eu-west-1b", "--role-ttl", "3600"});
    AWSCredentials c(AWSCredentials::kAll, nullptr);
    AWSKeys k = c.keys();
    EXPECT_EQ(k.keyId, "ROLEKEY1");
    EXPECT_EQ(k.secret, "rolesecret-1");
    EXPECT_EQ(k.token, "roletoken-1");
    EXPECT_EQ(c.region(), "eu-west-1");
    EXPECT_EQ(c.credentialsSource(), ".");
    // The expiry (written with dashes and colons) was understood: an hour
    // of validity left means no new fetch.
    EXPECT_TRUE(c.refresh());
    EXPECT_TRUE(c.refresh());
    EXPECT_EQ(c.keys().keyId, "ROLEKEY1");
    // Over construction and two refreshes, exactly one role fetch used the token flow and none
    // used the tokenless one.
    EXPECT_EQ(countLog(server_->log(), {"imds-v2-role"}), 1);
    EXPECT_EQ(countLog(server_->log(), {"imds-v1"}), 0);
}

TEST_F(MetadataTest, ExpiringRoleCredentialsAreRefreshed)
{
    start({"--role-ttl", "120"});
    AWSCredentials c(AWSCredentials::kAll, nullptr);
    EXPECT_EQ(c.keys().keyId, "ROLEKEY1");
    EXPECT_TRUE(c.refresh()); // less than 300 s left: fetched again
    EXPECT_EQ(c.keys().keyId, "ROLEKEY2");
    EXPECT_EQ(c.keys().token, "roletoken-2");
}

// Threads signing with one record while it keeps being refreshed: every
// request carries a matching key, secret and token (the stand-in refuses
// any mix with 403).
TEST_F(MetadataTest, ConcurrentRefreshNeverMixesKeys)
{
    start({"--role-ttl", "120"});
    mkdir((dir_ + "/root/bkt").c_str(), 0700);
    writeFile(dir_ + "/root/bkt/obj", "data");
    // One credentials record shared by every thread, while each thread has its own client and
    // authenticator.
    AWSCredentials cred(AWSCredentials::kAll, nullptr);
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            HTTPClient client;
            AWSAuth auth(&cred, "s3", "", "127.0.0.1");
            for (int i = 0; i < 5; ++i) {
                HTTPRequest req;
                req.method = "HEAD";
                req.scheme = "http";
                req.host = "127.0.0.1";
                req.port = server_->port();
                req.path = "/bkt/obj";
                HTTPResponse resp;
                if (client.request(req, resp, &auth) && resp.status == 200)
                    ++good;
                else
                    ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    // 4 threads times 5 HEAD requests gives the 20 expected successes.
    EXPECT_EQ(good.load(), 20);
    EXPECT_EQ(bad.load(), 0);
    // At least one role fetch per request, so refreshes ran while other threads were signing with
    // the same record.
    EXPECT_GE(countLog(server_->log(), {"imds-v2-role"}), 20);
}

TEST_F(MetadataTest, EnvironmentKeysAreNotReplacedByTheRole)
{
    start({"--role-ttl", "120"});
    env_.set("AWS_ACCESS_KEY_ID", "ENVKEY");
    env_.set("AWS_SECRET_ACCESS_KEY", "envsecret");
    AWSCredentials c(AWSCredentials::kAll, nullptr);
    EXPECT_TRUE(c.refresh());
    EXPECT_EQ(c.keys().keyId, "ENVKEY");
    // Environment keys leave the chain with no role source, so refresh never contacts the metadata
    // role path.
    EXPECT_EQ(countLog(server_->log(), {"-role"}), 0);
}

TEST_F(MetadataTest, CredentialsFileKeepsTheRoleAway)
{
    start({});
    // The file has only [other]; loading it still ends the chain before the role source.
    writeFile(home_ + "/.aws/credentials", "[other]\naws_access_key_id = X\n");
    // The file loads (without a section for the profile): no role fetch.
    EXPECT_EQ(thrown(AWSCredentials::kAll), "Error: No aws credential configured");
    EXPECT_EQ(countLog(server_->log(), {"-role"}), 0);
}

// Builds a canned response so redirect rules are tested without any server.
HTTPResponse answer(int status, std::map<std::string, std::string> headers, const std::string& body = "")
{
    HTTPResponse r;
    r.status = status;
    r.headers = std::move(headers);
    r.content = body;
    return r;
}

TEST_F(AWSCredentialsTest, RedirectRules)
{
    env_.set("AWS_ACCESS_KEY_ID", "K");
    env_.set("AWS_SECRET_ACCESS_KEY", "S");
    env_.set("AWS_DEFAULT_REGION", "us-east-1");
    AWSCredentials cred(AWSCredentials::kAll, nullptr);
    HTTPRequest req;
    req.method = "GET";
    req.scheme = "https";
    req.host = "bkt";
    req.path = "/k";
    std::string why;
    {
        AWSAuth auth(&cred, "s3");
        // apply expands the bare bucket host into bucket.s3.region.amazonaws.com using the
        // configured region.
        auth.apply(req);
        EXPECT_EQ(req.host, "bkt.s3.us-east-1.amazonaws.com");
        // Region answer without a location: taken over, host back to the
        // bucket, expanded with the new region on the next signing.
        EXPECT_TRUE(auth.redirect(req, answer(301, {{"x-amz-bucket-region", "eu-west-1"}}), why)) << why;
        EXPECT_EQ(req.host, "bkt");
        auth.apply(req);
        EXPECT_EQ(req.host, "bkt.s3.eu-west-1.amazonaws.com");
        EXPECT_NE(req.headers["Authorization"].find("/eu-west-1/s3/aws4_request"), std::string::npos);
        // An endpoint under the service domain is followed ...
        EXPECT_TRUE(auth.redirect(req,
                                  answer(301, {{"x-amz-bucket-region", "eu-west-1"}},
                                         "<Error><Endpoint>bkt.s3-eu-west-1.amazonaws.com</Endpoint></Error>"),
                                  why));
        EXPECT_EQ(req.host, "bkt.s3-eu-west-1.amazonaws.com");
        auth.apply(req);
        EXPECT_EQ(req.host, "bkt.s3-eu-west-1.amazonaws.com");
        // ... one elsewhere is not: the request keeps its host.
        const std::string before = req.host;
        // Rejected endpoints: a foreign host, a lookalike suffix, one with a path and one with a
        // space; the host is left as it was.
        for (const char* ep : {"evil.example.com", "amazonaws.com.evil.net", "x.amazonaws.com/../evil", "a b"}) {
            auth.redirect(req, answer(301, {}, std::string("<Endpoint>") + ep + "</Endpoint>"), why);
            EXPECT_EQ(req.host, before) << ep;
        }
        // A rejected endpoint also makes redirect return false.
        EXPECT_FALSE(auth.redirect(req, answer(301, {}, "<Endpoint>evil.example.com</Endpoint>"), why));
        // A location outside the domain is refused, one inside followed.
        EXPECT_FALSE(auth.redirect(req, answer(307, {{"location", "https://evil.example.com/k"}}), why));
        EXPECT_NE(why.find("evil.example.com"), std::string::npos);
        EXPECT_EQ(req.host, before);
        EXPECT_TRUE(auth.redirect(req, answer(307, {{"location", "https://bkt.s3.us-west-2.amazonaws.com/k"}}), why));
        EXPECT_EQ(req.host, "bkt.s3.us-west-2.amazonaws.com");
        // Following a location changes only the host; the region override taken earlier stays
        // eu-west-1.
        EXPECT_EQ(auth.regionOverride(), "eu-west-1");
    }
    {
        // With a configured endpoint only that host is allowed.
        AWSAuth auth(&cred, "s3", "", "127.0.0.1");
        HTTPRequest ep;
        ep.scheme = "http";
        ep.host = "127.0.0.1";
        ep.port = "9";
        ep.path = "/bkt/k";
        // With a configured endpoint the region answer is accepted and true returned, but the host
        // stays the configured one instead of the suggested 127.0.0.2.
        EXPECT_TRUE(auth.redirect(
            ep, answer(301, {{"x-amz-bucket-region", "eu-west-1"}}, "<Endpoint>127.0.0.2</Endpoint>"), why));
        EXPECT_EQ(ep.host, "127.0.0.1");
        EXPECT_EQ(auth.regionOverride(), "eu-west-1");
        // A location to any host other than the configured endpoint is refused.
        EXPECT_FALSE(auth.redirect(ep, answer(302, {{"location", "http://127.0.0.2:9/bkt/k"}}), why));
    }
}

} // namespace
