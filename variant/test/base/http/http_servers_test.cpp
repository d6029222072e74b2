// The HTTP client against real servers on 127.0.0.1: nginx over http and
// https (certificates made at test time), tinyproxy as a CONNECT proxy with
// Basic authentication, and microsocks as a SOCKS5 proxy with and without a
// password.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "base/http/http_opener.h"
#include "base/http/http_proxy.h"
#include "base/http/http_test_servers.h"

using namespace httptest;

namespace {

const char kProxyUser[] = "rvuser";
const char kProxyPass[] = "Pw0-not-shown";

class HttpServers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char* tool : {"nginx", "openssl", "tinyproxy", "microsocks"})
            if (!haveTool(tool)) {
                skip_ = std::string(tool) + " is not installed";
                return;
            }
        tmp_ = new testutil::TempDir("rv_http_servers");
        dir_ = tmp_->path;
        ASSERT_EQ(run("mkdir -p " + dir_ + "/www && head -c 300000 /dev/urandom > " + dir_ + "/www/blob"), 0);
        ASSERT_TRUE(makeCert(dir_, "good", "IP:127.0.0.1,DNS:localhost"));
        ASSERT_TRUE(makeCert(dir_, "wrong", "DNS:wrong.example"));
        nginx_ = new Nginx;
        ASSERT_TRUE(nginx_->start(dir_, "good", "wrong")) << slurp(dir_ + "/nginx-error.log");
        tiny_ = new TinyProxy;
        ASSERT_TRUE(tiny_->start(dir_, kProxyUser, kProxyPass)) << slurp(dir_ + "/tinyproxy.out");
        socks_ = new MicroSocks;
        ASSERT_TRUE(socks_->start(dir_));
        socksAuth_ = new MicroSocks;
        ASSERT_TRUE(socksAuth_->start(dir_, kProxyUser, kProxyPass));
        blob_ = slurp(dir_ + "/www/blob");
    }
    static void TearDownTestSuite()
    {
        delete nginx_;
        delete tiny_;
        delete socks_;
        delete socksAuth_;
        nginx_ = nullptr;
        tiny_ = nullptr;
        socks_ = socksAuth_ = nullptr;
        delete tmp_;
        tmp_ = nullptr;
        unsetenv("RAVELITH_CA_FILE");
    }
    void SetUp() override
    {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_NE(nginx_, nullptr);
    }

    // A client built with RAVELITH_CA_FILE naming caFile (empty: unset) and
    // the given proxy setting.
    static std::unique_ptr<HTTPClient> client(const std::string& caFile, const std::string& proxy = "")
    {
        if (caFile.empty())
            unsetenv("RAVELITH_CA_FILE");
        else
            setenv("RAVELITH_CA_FILE", (dir_ + "/" + caFile).c_str(), 1);
        auto c = std::make_unique<HTTPClient>();
        c->setOpener(HTTPOpener::fromProxySetting(*c, proxy.empty() ? nullptr : proxy.c_str()));
        c->setTimeouts(5000, 5000);
        return c;
    }
    static bool get(HTTPClient& c, const std::string& url, HTTPResponse& resp)
    {
        HTTPRequest req;
        req.setURL(url);
        return c.request(req, resp, nullptr);
    }

    static std::string skip_, dir_, blob_;
    static testutil::TempDir* tmp_;
    static Nginx* nginx_;
    static TinyProxy* tiny_;
    static MicroSocks* socks_;
    static MicroSocks* socksAuth_;
};

std::string HttpServers::skip_, HttpServers::dir_, HttpServers::blob_;
testutil::TempDir* HttpServers::tmp_ = nullptr;
Nginx* HttpServers::nginx_ = nullptr;
TinyProxy* HttpServers::tiny_ = nullptr;
MicroSocks* HttpServers::socks_ = nullptr;
MicroSocks* HttpServers::socksAuth_ = nullptr;

} // namespace

TEST_F(HttpServers, TlsVerifiesThePeer)
{
    HTTPResponse resp;
    // Trusted through the CA setting, by address and by name.
    auto trusting = client("good.pem");
    ASSERT_TRUE(get(*trusting, nginx_->url("/blob", true), resp)) << resp.content;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(testutil::firstDifference(resp.content, blob_), "");
    ASSERT_TRUE(get(*trusting, "https://localhost:" + std::to_string(nginx_->httpsPort) + "/blob", resp))
        << resp.content;
    EXPECT_EQ(resp.status, 200);

    // Without the CA the self-signed server is refused.
    auto plain = client("");
    EXPECT_FALSE(get(*plain, nginx_->url("/blob", true), resp));
    EXPECT_EQ(resp.reason, "Failed to open connection");
    EXPECT_NE(resp.content.find("certificate verification failed"), std::string::npos) << resp.content;

    // A trusted certificate for another name is refused.
    auto wrongName = client("wrong.pem");
    EXPECT_FALSE(get(*wrongName, "https://127.0.0.1:" + std::to_string(nginx_->httpsPort2) + "/blob", resp));
    EXPECT_NE(resp.content.find("certificate verification failed"), std::string::npos) << resp.content;
    EXPECT_NE(resp.content.find("mismatch"), std::string::npos) << resp.content;

    // A CA setting naming no usable file fails clearly.
    auto broken = client("no-such.pem");
    EXPECT_FALSE(get(*broken, nginx_->url("/blob", true), resp));
    EXPECT_NE(resp.content.find("RAVELITH_CA_FILE"), std::string::npos) << resp.content;
    // Plain http needs no TLS.
    EXPECT_TRUE(get(*broken, nginx_->url("/blob"), resp));
    EXPECT_EQ(resp.status, 200);
}

TEST_F(HttpServers, ThroughConnectProxyWithBasicAuth)
{
    const std::string proxy =
        "http://" + std::string(kProxyUser) + ":" + kProxyPass + "@127.0.0.1:" + std::to_string(tiny_->port);
    auto c = client("good.pem", proxy);
    auto* op = dynamic_cast<HTTPProxyOpener*>(c->opener());
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->describe().find(kProxyPass), std::string::npos);
    for (bool https : {false, true}) {
        HTTPResponse resp;
        ASSERT_TRUE(get(*c, nginx_->url("/blob", https), resp)) << resp.reason << " " << resp.content;
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(testutil::firstDifference(resp.content, blob_), "");
    }
    EXPECT_TRUE(op->hasAuthenticator());
    EXPECT_NE(slurp(dir_ + "/tinyproxy.log").find("CONNECT"), std::string::npos);

    // Wrong credentials: refused, and the password is in no output.
    auto bad = client("good.pem", "http://" + std::string(kProxyUser) + ":wrong-" + kProxyPass +
                                      "@127.0.0.1:" + std::to_string(tiny_->port));
    HTTPRequest req;
    req.setURL(nginx_->url("/blob"));
    HTTPResponse resp;
    std::string err;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bad->request(req, resp, nullptr));
    req.dump(resp);
    err = testing::internal::GetCapturedStderr();
    // tinyproxy answers wrong credentials with 401 (a 407 would give
    // "Proxy authentiation failed"); either way the proxy's answer stays.
    EXPECT_TRUE(resp.status == 401 || resp.status == 407) << resp.status << " " << resp.reason;
    EXPECT_EQ(err.find(kProxyPass), std::string::npos) << err;
}

TEST_F(HttpServers, ThroughSocks5)
{
    const std::string withUser =
        "socks5://" + std::string(kProxyUser) + ":" + kProxyPass + "@127.0.0.1:" + std::to_string(socksAuth_->port);
    for (const std::string& proxy : {"socks5://127.0.0.1:" + std::to_string(socks_->port), withUser}) {
        auto c = client("good.pem", proxy);
        for (bool https : {false, true}) {
            // Two requests to the same server: the second goes through the
            // tunnel the first left in the pool, so nginx serves both on one
            // connection and the pool keeps that one alone.
            const std::string tag = "/blob?reuse=" + std::to_string(proxy.size()) + (https ? "s" : "");
            for (int i = 0; i < 2; ++i) {
                HTTPResponse resp;
                ASSERT_TRUE(get(*c, nginx_->url(tag, https), resp)) << proxy << ": " << resp.content;
                EXPECT_EQ(resp.status, 200);
                EXPECT_EQ(testutil::firstDifference(resp.content, blob_), "");
            }
            const std::vector<std::string> log = nginx_->waitLog(tag + " ", 2);
            ASSERT_EQ(log.size(), 2u) << proxy;
            auto connection = [](const std::string& line) { return line.substr(line.rfind(' ') + 1); };
            EXPECT_EQ(connection(log[0]), connection(log[1])) << log[0] << "\n" << log[1];
        }
        // One idle tunnel per server (http and https).
        EXPECT_EQ(c->opener()->idleCount(), 2u);
    }
    auto bad = client("good.pem",
                      "socks5://" + std::string(kProxyUser) + ":nope@127.0.0.1:" + std::to_string(socksAuth_->port));
    HTTPResponse resp;
    EXPECT_FALSE(get(*bad, nginx_->url("/blob"), resp));
    EXPECT_EQ(resp.content, "Basic auth failed\n");
    // No proxy listening.
    auto gone = client("", "socks5://127.0.0.1:" + std::to_string(freePort()));
    EXPECT_FALSE(get(*gone, nginx_->url("/blob"), resp));
    EXPECT_NE(resp.content.find("Failed to connect"), std::string::npos) << resp.content;
}
