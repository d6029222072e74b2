// s3:// and oss:// objects against the loopback stand-in, which checks each
// request's signature by the published algorithms: ranged reads through the
// handles, refused URLs, region redirects, and driver runs with credentials
// from the environment, the shared credentials file with a profile, the
// instance metadata, and the OSS JSON configuration file.
#include "readdata/io/objstore_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <random>
#include <string>

#include "fixtures/objstore/standin.h"
#include "base/error.h"
#include "readdata/io/io_handle.h"

using namespace objstore;

namespace {

const char* const kSecret = "secret/Test+1";

std::string exampleFile(const char* name) { return std::string(RAVELITH_SOURCE_DIR) + "/example/" + name; }

// A temporary tree with one bucket holding the example reference and reads,
// a 2.5 MiB object and a key with a blank and a plus.
struct Tree {
    Tree()
    {
        dir = tmp.path;
        root = dir + "/root";
        bucket = root + "/bucket";
        home = dir + "/home";
        for (const std::string& d : {root, bucket, home, home + "/.aws", home + "/.aliyun", bucket + "/my dir"})
            mkdir(d.c_str(), 0700);
        writeFile(bucket + "/ref.fa", slurp(exampleFile("ref.fa")));
        writeFile(bucket + "/ref.fa.fai", slurp(exampleFile("ref.fa.fai")));
        writeFile(bucket + "/sample.bam", slurp(exampleFile("reads.bam")));
        writeFile(bucket + "/sample.bam.bai", slurp(exampleFile("reads.bam.bai")));
        std::mt19937 rng(7);
        big.resize(5 << 19);
        for (char& c : big) c = (char)(rng() & 0xff);
        writeFile(bucket + "/big.bin", big);
        writeFile(bucket + "/my dir/a+b.txt", "blank and plus\n");
        keys = dir + "/keys.json";
        writeFile(keys, std::string("{\"AKIDTEST\": \"") + kSecret + "\"}");
    }
    testutil::TempDir tmp{"rv_objstore"};
    std::string dir, root, bucket, home, keys, big;
};

std::string readAll(IOHandle* h)
{
    std::string out;
    char buf[70000];
    for (int guard = 0; guard < 1000; ++guard) {
        ssize_t n = h->read(buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// In-process handles: one stand-in and one set of credentials (from the
// environment) for the whole suite, as the credential records are
// process-wide.
class ObjectHandles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tree_ = new Tree();
        env_ = new ScopedEnv();
        isolateCredentials(*env_, tree_->home);
        server_ = new StandIn(tree_->dir, {"--root", tree_->root, "--keys", tree_->keys});
        env_->set("AWS_ACCESS_KEY_ID", "AKIDTEST");
        env_->set("AWS_SECRET_ACCESS_KEY", kSecret);
        env_->set("AWS_DEFAULT_REGION", "us-east-1");
        env_->set("RAVELITH_S3_ENDPOINT", server_->url());
        env_->set("RAVELITH_OSS_ENDPOINT", server_->url());
        writeFile(tree_->home + "/.aliyun/config.json",
                  std::string(R"({"current": "t", "profiles": [{"name": "t", "mode": "AK", ")"
                              R"(access_key_id": "AKIDTEST", "access_key_secret": ")") +
                      kSecret + R"(", "region_id": "cn-test"}]})");
    }
    static void TearDownTestSuite()
    {
        delete server_;
        delete env_;
        delete tree_;
    }
    void SetUp() override { ASSERT_TRUE(server_->ok()); }

    static Tree* tree_;
    static ScopedEnv* env_;
    static StandIn* server_;
};
Tree* ObjectHandles::tree_ = nullptr;
ScopedEnv* ObjectHandles::env_ = nullptr;
StandIn* ObjectHandles::server_ = nullptr;

TEST_F(ObjectHandles, RangedReadsOfBothStores)
{
    for (const char* scheme : {"s3", "oss"}) {
        SCOPED_TRACE(scheme);
        const std::string url = std::string(scheme) + "://bucket/big.bin";
        const int before = countLog(server_->log(), {"GET /bucket/big.bin", scheme, " 206"});
        std::unique_ptr<IOHandle> h(IOHandle::open(url.c_str(), "r"));
        ASSERT_TRUE(h) << strerror(errno);
        EXPECT_EQ(h->size(), (off_t)tree_->big.size());
        EXPECT_GT(h->mtime(), 0);
        EXPECT_EQ(readAll(h.get()), tree_->big);
        // One HEAD and three 1 MiB ranges, each signed and accepted.
        EXPECT_EQ(static_cast<HTTPFile*>(h.get())->requestCount(), 4);
        EXPECT_EQ(countLog(server_->log(), {"GET /bucket/big.bin", scheme, " 206"}) - before, 3);
        // A dup reads by itself, without another HEAD.
        std::unique_ptr<IOHandle> d(h->dup());
        ASSERT_EQ(d->seek(2 << 20, SEEK_SET), 2 << 20);
        EXPECT_EQ(readAll(d.get()), tree_->big.substr(2 << 20));
        EXPECT_EQ(static_cast<HTTPFile*>(d.get())->requestCount(), 1);
    }
}

TEST_F(ObjectHandles, KeysAreEncodedOnTheWire)
{
    for (const char* url : {"s3://bucket/my dir/a+b.txt", "oss://bucket/my dir/a+b.txt"}) {
        std::unique_ptr<IOHandle> h(IOHandle::open(url, "r"));
        ASSERT_TRUE(h) << url << ": " << strerror(errno);
        EXPECT_EQ(readAll(h.get()), "blank and plus\n");
    }
    EXPECT_GE(countLog(server_->log(), {"/bucket/my%20dir/a%2Bb.txt", " 206"}), 2);
}

TEST_F(ObjectHandles, RefusedUrlsSendNothing)
{
    const struct {
        const char* url;
        int err;
    } cases[] = {
        {"s3://bucket", ENOENT},        {"s3://bucket/", ENOENT},       {"s3:///key", ENOENT},
        {"s3://bucket/k?x=1", ENOENT},  {"oss://bucket/k?acl", ENOENT}, {"s3://bucket:99/k", ENOENT},
        {"s3://user@bucket/k", ENOENT}, {"s3://bucket/a\nb", EINVAL},   {"oss://bucket/a\rb", EINVAL},
        {"s3://bu%63ket/k", EINVAL},    {"oss://a..b/k", EINVAL},
    };
    const std::string logBefore = slurp(server_->log());
    for (const auto& c : cases) {
        errno = 0;
        IOHandle* h = IOHandle::open(c.url, "r");
        EXPECT_EQ(h, nullptr) << c.url;
        EXPECT_EQ(errno, c.err) << c.url;
        delete h;
    }
    EXPECT_EQ(slurp(server_->log()), logBefore);
    errno = 0;
    EXPECT_EQ(IOHandle::open("s3://bucket/ref.fa", "w"), nullptr);
    EXPECT_EQ(errno, EROFS);
    // A malformed endpoint setting is reported, not guessed at.
    for (const char* bad : {"ftp://127.0.0.1:1", "http://127.0.0.1:1/path", "http://u:p@127.0.0.1", "http://"}) {
        ScopedEnv env;
        env.set("RAVELITH_S3_ENDPOINT", bad);
        try {
            delete IOHandle::open("s3://bucket/ref.fa", "r");
            ADD_FAILURE() << bad << " accepted";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(),
                         "Error: RAVELITH_S3_ENDPOINT must be an http:// or https:// URL of a host, with an optional "
                         "port");
        }
    }
    EXPECT_EQ(slurp(server_->log()), logBefore);
}

TEST_F(ObjectHandles, MissingObject)
{
    errno = 0;
    EXPECT_EQ(IOHandle::open("s3://bucket/absent.bam", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(IOHandle::open("oss://bucket/absent.bam", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ObjectHandles, BucketInAnotherRegion)
{
    // This bucket lives in eu-west-1; the credentials say us-east-1.  The
    // answer's region is taken over; its <Endpoint> (another address) is not.
    Tree other;
    StandIn eu(other.dir,
               {"--root", tree_->root, "--keys", tree_->keys, "--region", "eu-west-1", "--endpoint-hint", "127.0.0.2"});
    ASSERT_TRUE(eu.ok());
    ScopedEnv env;
    env.set("RAVELITH_S3_ENDPOINT", eu.url());
    std::unique_ptr<IOHandle> h(IOHandle::open("s3://bucket/ref.fa.fai", "r"));
    ASSERT_TRUE(h) << strerror(errno);
    EXPECT_EQ(readAll(h.get()), slurp(exampleFile("ref.fa.fai")));
    EXPECT_EQ(static_cast<S3File*>(h.get())->auth().regionOverride(), "eu-west-1");
    EXPECT_EQ(countLog(eu.log(), {"HEAD", " 301"}), 1);
    EXPECT_EQ(countLog(eu.log(), {" 200"}) + countLog(eu.log(), {" 206"}), 2);
}

// ------------------------------------------------------------ driver runs

class DriverRuns : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
        expected_ = records(exampleFile("reads.bam"));
        ASSERT_FALSE(expected_.empty());
    }

    std::string records(const std::string& bam)
    {
        const std::string out = tree_.dir + "/records.sam";
        if (std::system(("samtools view '" + bam + "' > '" + out + "' 2>/dev/null").c_str()) != 0) return "";
        return slurp(out);
    }

    // Runs the driver in a clean environment plus the given settings; its
    // exit status, standard error in err.
    int run(const std::string& scheme, const std::vector<std::string>& settings, std::string& err,
            const std::string& out)
    {
        std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + tree_.home + "'";
        cmd += " RAVELITH_AWS_METADATA_ENDPOINT=127.0.0.1:1 RAVELITH_ALIYUN_METADATA_ENDPOINT=127.0.0.1:1";
        for (const auto& s : settings) cmd += " '" + s + "'";
        return testutil::runTimeLimited(cmd,
                                        std::string(RAVELITH_DRIVER) + " -r " + scheme + "://bucket/ref.fa -i " +
                                            scheme + "://bucket/sample.bam --algo ReadWriter '" + out + "'",
                                        120, tree_.dir + "/err.txt", &err);
    }

    void expectSameRecords(int rc, const std::string& err, const std::string& out)
    {
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(records(out), expected_);
    }

    Tree tree_;
    std::string expected_;
};

TEST_F(DriverRuns, S3WithEnvironmentKeys)
{
    StandIn s(tree_.dir, {"--root", tree_.root, "--keys", tree_.keys});
    ASSERT_TRUE(s.ok());
    std::string err;
    const std::string out = tree_.dir + "/env.bam";
    int rc = run("s3",
                 {"RAVELITH_S3_ENDPOINT=" + s.url(), "AWS_ACCESS_KEY_ID=AKIDTEST",
                  std::string("AWS_SECRET_ACCESS_KEY=") + kSecret, "AWS_DEFAULT_REGION=us-east-1"},
                 err, out);
    expectSameRecords(rc, err, out);
    EXPECT_GE(countLog(s.log(), {"GET /bucket/sample.bam s3 AKIDTEST 206"}), 1);
    EXPECT_EQ(countLog(s.log(), {" 403"}), 0);
}

TEST_F(DriverRuns, S3WithCredentialsFileProfile)
{
    StandIn s(tree_.dir, {"--root", tree_.root, "--keys", tree_.keys, "--region", "eu-north-1"});
    ASSERT_TRUE(s.ok());
    writeFile(tree_.home + "/.aws/credentials", "[default]\naws_access_key_id = WRONG\naws_secret_access_key = wrong\n"
                                                "[lab]\naws_access_key_id = AKIDTEST\naws_secret_access_key = " +
                                                    std::string(kSecret) + "\n");
    writeFile(tree_.home + "/.aws/config", "[profile lab]\nregion = eu-north-1\n");
    std::string err;
    const std::string out = tree_.dir + "/profile.bam";
    int rc = run("s3", {"RAVELITH_S3_ENDPOINT=" + s.url(), "AWS_PROFILE=lab"}, err, out);
    expectSameRecords(rc, err, out);
    EXPECT_EQ(countLog(s.log(), {" 301"}), 0); // signed for the profile's region
    EXPECT_EQ(countLog(s.log(), {"WRONG"}), 0);
}

TEST_F(DriverRuns, S3WithInstanceRoleRefreshed)
{
    // Role credentials valid for 120 s only are fetched again before each
    // request (less than 300 s left), with a session token each time; the
    // stand-in refuses any expired role key.
    StandIn s(tree_.dir, {"--root", tree_.root, "--keys", tree_.keys, "--imds-token-required", "--role-ttl", "120",
                          "--zone", "us-east-1c"});
    ASSERT_TRUE(s.ok());
    std::string err;
    const std::string out = tree_.dir + "/role.bam";
    int rc = run("s3", {"RAVELITH_S3_ENDPOINT=" + s.url(), "RAVELITH_AWS_METADATA_ENDPOINT=" + s.hostPort()}, err, out);
    expectSameRecords(rc, err, out);
    EXPECT_GE(countLog(s.log(), {"imds-v2-role"}), 3);
    EXPECT_EQ(countLog(s.log(), {"imds-v1"}), 0);
    EXPECT_GE(countLog(s.log(), {"GET /bucket/sample.bam s3 ROLEKEY"}), 1);
    EXPECT_EQ(countLog(s.log(), {" 403"}), 0);
}

TEST_F(DriverRuns, OSSWithConfigurationFile)
{
    StandIn s(tree_.dir, {"--root", tree_.root, "--keys", tree_.keys});
    ASSERT_TRUE(s.ok());
    writeFile(tree_.home + "/.aliyun/config.json",
              std::string(R"({"current": "other", "profiles": [)") +
                  R"({"name": "other", "mode": "AK", "access_key_id": "NOPE", "access_key_secret": "nope"},)" +
                  R"({"name": "lab", "mode": "AK", "access_key_id": "AKIDTEST", "access_key_secret": ")" + kSecret +
                  R"(", "region_id": "cn-test"}]})");
    std::string err;
    const std::string out = tree_.dir + "/oss.bam";
    int rc = run("oss", {"RAVELITH_OSS_ENDPOINT=" + s.url(), "ALI_PROFILE=lab"}, err, out);
    expectSameRecords(rc, err, out);
    EXPECT_GE(countLog(s.log(), {"GET /bucket/sample.bam oss AKIDTEST 206"}), 1);
}

TEST_F(DriverRuns, OSSWithRamRole)
{
    StandIn s(tree_.dir, {"--root", tree_.root, "--keys", tree_.keys, "--role-ttl", "120"});
    ASSERT_TRUE(s.ok());
    std::string err;
    const std::string out = tree_.dir + "/ossrole.bam";
    int rc =
        run("oss", {"RAVELITH_OSS_ENDPOINT=" + s.url(), "RAVELITH_ALIYUN_METADATA_ENDPOINT=" + s.hostPort()}, err, out);
    expectSameRecords(rc, err, out);
    EXPECT_GE(countLog(s.log(), {"imds-v2-role"}), 3);
}

TEST_F(DriverRuns, WrongSecretIsRefusedClearly)
{
    StandIn s(tree_.dir, {"--root", tree_.root, "--keys", tree_.keys});
    ASSERT_TRUE(s.ok());
    const std::string wrong = "NotTheSecret/123";
    std::string err;
    const std::string out = tree_.dir + "/wrong.bam";
    int rc = run("s3",
                 {"RAVELITH_S3_ENDPOINT=" + s.url(), "AWS_ACCESS_KEY_ID=AKIDTEST", "AWS_SECRET_ACCESS_KEY=" + wrong,
                  "AWS_SESSION_TOKEN=SessionTokenValue", "AWS_DEFAULT_REGION=us-east-1"},
                 err, out);
    EXPECT_NE(rc, 0);
    EXPECT_GE(countLog(s.log(), {"AKIDTEST 403"}), 1);
    EXPECT_NE(err.find("403"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to open"), std::string::npos) << err;
    EXPECT_NE(err.find("s3://bucket/ref.fa"), std::string::npos) << err;
    EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
    // No secret, token or signature in the messages.
    for (const std::string& secret : {wrong, std::string("SessionTokenValue"), std::string("Signature=")})
        EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in:\n" << err;
    struct stat st;
    EXPECT_TRUE(stat(out.c_str(), &st) != 0 || st.st_size == 0);
}

} // namespace
