// Inputs named by URLs that carry credentials (a signed query string, a
// password in the user information): when such an input cannot be read, no
// line the driver prints shows them, only "***" in their place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "support/test_util.h"

namespace {

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

testutil::SpawnResult runDriver(const std::vector<std::string>& args)
{
    std::vector<std::string> all{"driver", "-t", "2"};
    all.insert(all.end(), args.begin(), args.end());
    return testutil::spawnProgram(RAVELITH_DRIVER, all);
}

} // namespace

TEST(HiddenCredentials, FormattedMessagesHideThem)
{
    const std::string m = format_error("Failed to open %s: %s", "https://u:pw@h/x.bam?X-Amz-Signature=abc", "gone");
    EXPECT_EQ("Error: Failed to open https://***@h/x.bam?***: gone", m);
}

TEST(HiddenCredentials, FailingRemoteInputsNeverShowThem)
{
    testutil::TempDir tmp("hidden_credentials");
    // A loopback web server with nothing to serve, and a port nobody listens on.
    const int port = testutil::freePort();
    testutil::Process server;
    ASSERT_TRUE(server.start(
        {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", tmp.path, std::to_string(port)},
        tmp.path + "/server.log"));
    ASSERT_TRUE(server.waitPort(port));
    const int closed = testutil::freePort();
    const std::string served = "http://127.0.0.1:" + std::to_string(port);
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed);
    const std::string out = tmp.path + "/out.bam";

    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"unreachable BAM",
         {"-r", kExample + "ref.fa", "-i", unreachable + "/x.bam?X-Amz-Signature=SECRET1&X-Amz-Credential=SECRET2",
          "--algo", "ReadWriter", out}},
        {"missing BAM",
         {"-r", kExample + "ref.fa", "-i", served + "/missing.bam?sig=SECRET3", "--algo", "ReadWriter", out}},
        {"missing reference with a password",
         {"-r", "http://user:SECRET4@127.0.0.1:" + std::to_string(port) + "/ref.fa?token=SECRET5", "-i",
          kExample + "reads.bam", "--algo", "ReadWriter", out}},
        {"missing interval file",
         {"-r", kExample + "ref.fa", "-i", kExample + "reads.bam", "--interval", served + "/r.bed?sig=SECRET6",
          "--algo", "ReadWriter", out}},
    };
    for (const Case& c : cases) {
        const testutil::SpawnResult r = runDriver(c.args);
        EXPECT_NE(0, r.status) << c.what;
        const std::string all = r.out + r.err;
        EXPECT_EQ(std::string::npos, all.find("SECRET")) << c.what << "\n" << all;
        // Every line that names the input shows the hidden query string.
        bool named = false;
        for (const std::string& line : testutil::lines(r.err)) {
            if (line.find("127.0.0.1:") == std::string::npos || line.find('?') == std::string::npos) continue;
            named = true;
            EXPECT_NE(std::string::npos, line.find("?***")) << c.what << ": " << line;
        }
        EXPECT_TRUE(named) << c.what << ": no line names the input\n" << r.err;
        EXPECT_FALSE(testutil::fileExists(out)) << c.what;
    }
}
