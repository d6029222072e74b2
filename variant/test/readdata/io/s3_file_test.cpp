// Remote objects read through HTTPFile: ranged reads against nginx on
// 127.0.0.1, misbehaving servers (no length, Range ignored, dropped, failing
// and stalling connections), and the driver reading a reference and a BAM
// over http and https, directly and through CONNECT and SOCKS5 proxies,
// giving the same records as from the local files.
#include <gtest/gtest.h>

#include "support/test_util.h"
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/http/http_opener.h"
#include "base/http/http_test_servers.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/io_handle.h"
#include "readdata/io/s3_file.h"

using namespace httptest;

namespace {

const std::string kSource = RAVELITH_SOURCE_DIR;
const std::string kDriver = RAVELITH_DRIVER;
constexpr size_t kMiB = 1 << 20;

std::string pattern(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = (char)((i * 2654435761u) >> 13);
    return s;
}

// The ranges asked for in lines of the access log of nginx, in order.
std::vector<std::string> ranges(const std::vector<std::string>& log, const std::string& path)
{
    std::vector<std::string> out;
    for (const std::string& line : log)
        if (line.find(path + " ") != std::string::npos)
            out.push_back(line.substr(0, line.find(' ')) + " " +
                          line.substr(line.find('|') + 1, line.find('|', line.find('|') + 1) - line.find('|') - 1));
    return out;
}

class HttpFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char* tool : {"nginx", "openssl", "tinyproxy", "microsocks", "samtools"})
            if (!haveTool(tool)) {
                skip_ = std::string(tool) + " is not installed";
                return;
            }
        tmp_ = new testutil::TempDir("rv_s3file");
        dir_ = tmp_->path;
        ASSERT_EQ(run("mkdir -p " + dir_ + "/www"), 0);
        data_ = pattern(2 * kMiB + kMiB / 2);
        writeFile(dir_ + "/www/obj", data_);
        // The same bytes under a name only RangedReadsSeeksAndDups asks for,
        // so that its access-log lines are its own.
        writeFile(dir_ + "/www/ranged", data_);
        for (const char* f : {"ref.fa", "ref.fa.fai", "reads.bam", "reads.bam.bai", "region.bed"})
            ASSERT_EQ(run("cp " + kSource + "/example/" + f + " " + dir_ + "/www/"), 0);
        ASSERT_TRUE(makeCert(dir_, "good", "IP:127.0.0.1,DNS:localhost"));
        ASSERT_TRUE(makeCert(dir_, "wrong", "DNS:wrong.example"));
        nginx_ = new Nginx;
        ASSERT_TRUE(nginx_->start(dir_, "good", "wrong")) << slurp(dir_ + "/nginx-error.log");
        // The file handles' shared client trusts this suite's certificate.
        // It reads the setting only when its opener is made, so a client
        // used earlier in the process (another test, or an earlier repeat
        // with other certificates) gets a fresh opener, also dropping its
        // idle connections.
        if (const char* old = getenv("RAVELITH_CA_FILE")) savedCaFile_ = new std::string(old);
        setenv("RAVELITH_CA_FILE", (dir_ + "/good.pem").c_str(), 1);
        HTTPOpener::fromEnvironment(HTTPClient::shared());
    }
    static void TearDownTestSuite()
    {
        delete nginx_;
        nginx_ = nullptr;
        delete tmp_;
        tmp_ = nullptr;
        // Leave the process as found: the setting, and a shared client that
        // neither trusts the removed certificate nor keeps connections to
        // the stopped server.
        if (savedCaFile_)
            setenv("RAVELITH_CA_FILE", savedCaFile_->c_str(), 1);
        else
            unsetenv("RAVELITH_CA_FILE");
        delete savedCaFile_;
        savedCaFile_ = nullptr;
        HTTPOpener::fromEnvironment(HTTPClient::shared());
    }
    void SetUp() override
    {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_NE(nginx_, nullptr);
    }

    static std::string skip_, dir_, data_;
    static testutil::TempDir* tmp_;
    static Nginx* nginx_;
    static std::string* savedCaFile_;
};

std::string HttpFileTest::skip_, HttpFileTest::dir_, HttpFileTest::data_;
testutil::TempDir* HttpFileTest::tmp_ = nullptr;
Nginx* HttpFileTest::nginx_ = nullptr;
std::string* HttpFileTest::savedCaFile_ = nullptr;

} // namespace

TEST_F(HttpFileTest, RangedReadsSeeksAndDups)
{
    for (bool https : {false, true}) {
        const std::string url = nginx_->url("/ranged", https);
        std::unique_ptr<IOHandle> h(IOHandle::open(url.c_str(), "r"));
        ASSERT_NE(h, nullptr) << url << ": " << strerror(errno);
        auto* f = dynamic_cast<HTTPFile*>(h.get());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(h->size(), (off_t)data_.size());
        struct stat st;
        ASSERT_EQ(stat((dir_ + "/www/ranged").c_str(), &st), 0);
        EXPECT_EQ(h->mtime(), st.st_mtime);
        EXPECT_EQ(f->requestCount(), 1);

        std::string got;
        std::vector<char> buf(100000);
        ssize_t n;
        while ((n = h->read(buf.data(), buf.size())) > 0) got.append(buf.data(), (size_t)n);
        ASSERT_EQ(n, 0);
        EXPECT_EQ(testutil::firstDifference(got, data_), "");
        EXPECT_EQ(f->requestCount(), 4); // HEAD and three GETs
        EXPECT_EQ(h->read(buf.data(), 10), 0);
        EXPECT_EQ(f->requestCount(), 4);

        // Seeking back inside the buffered window sends nothing.
        ASSERT_EQ(h->seek(-5, SEEK_END), (off_t)data_.size() - 5);
        ASSERT_EQ(h->read(buf.data(), 10), 5);
        EXPECT_EQ(std::string(buf.data(), 5), data_.substr(data_.size() - 5));
        EXPECT_EQ(f->requestCount(), 4);
        // To the size itself: allowed, then the end.
        EXPECT_EQ(h->seek(0, SEEK_END), (off_t)data_.size());
        EXPECT_EQ(h->read(buf.data(), 10), 0);
        EXPECT_EQ(h->seek(1, SEEK_END), -1);
        EXPECT_EQ(h->error(), EINVAL);
        EXPECT_EQ(h->seek(-1, SEEK_SET), -1);

        // A dup reads on its own without asking for the size again.
        ASSERT_EQ(h->seek(kMiB + 7, SEEK_SET), (off_t)(kMiB + 7));
        std::unique_ptr<IOHandle> d(h->dup());
        auto* df = dynamic_cast<HTTPFile*>(d.get());
        ASSERT_NE(df, nullptr);
        EXPECT_TRUE(d->isDup());
        ASSERT_EQ(d->read(buf.data(), 3), 3);
        EXPECT_EQ(std::string(buf.data(), 3), data_.substr(0, 3));
        ASSERT_EQ(h->read(buf.data(), 3), 3);
        EXPECT_EQ(std::string(buf.data(), 3), data_.substr(kMiB + 7, 3));
        EXPECT_EQ(df->requestCount(), 1);

        EXPECT_EQ(h->write("x", 1), -1);
        EXPECT_EQ(h->error(), EBADF);
        EXPECT_EQ(h->flush(), -1);
    }
    // Six requests a scheme (HEAD, three GETs, the dup's and the seek's).
    // nginx logs a request once it has sent the answer, which on a loaded
    // machine may be after the client has read it: wait for the lines.  The
    // suite's other tests (run before, in any order) leave lines of their
    // own, some logged late, on the same kept-alive connections.
    const std::vector<std::string> log = nginx_->waitLog(" /ranged ", 12);
    EXPECT_EQ(log.size(), 12u) << testing::PrintToString(log);
    // One kept-alive connection served the HEAD and the GETs of each scheme.
    std::map<std::string, std::set<std::string>> conns;
    for (const std::string& line : log) {
        std::string tail = line.substr(line.rfind('|') + 1);
        conns[tail.substr(0, tail.find(' '))].insert(tail);
    }
    EXPECT_EQ(conns["http"].size(), 1u);
    EXPECT_EQ(conns["https"].size(), 1u);
    // The ranges nginx saw over http: 1 MiB each, the last one shorter.
    std::vector<std::string> r = ranges(log, "/ranged");
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[0], "HEAD -");
    EXPECT_EQ(r[1], "GET bytes=0-1048575");
    EXPECT_EQ(r[2], "GET bytes=1048576-2097151");
    EXPECT_EQ(r[3], "GET bytes=2097152-2621439");
}

TEST_F(HttpFileTest, OpenFailures)
{
    size_t before = nginx_->log().size();
    errno = 0;
    EXPECT_EQ(IOHandle::open(nginx_->url("/obj", true).c_str(), "w"), nullptr);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(nginx_->log().size(), before); // nothing was sent

    std::string err;
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(IOHandle::open(nginx_->url("/missing").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(IOHandle::fileSize(nginx_->url("/missing").c_str()), -1);
    EXPECT_EQ(IOHandle::fileSize(nginx_->url("/obj").c_str()), (off_t)data_.size());
    // A certificate for another name.
    errno = 0;
    EXPECT_EQ(IOHandle::open(("https://127.0.0.1:" + std::to_string(nginx_->httpsPort2) + "/obj").c_str(), "r"),
              nullptr);
    EXPECT_EQ(errno, EIO);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Response 404"), std::string::npos) << err;
    EXPECT_NE(err.find("certificate verification failed"), std::string::npos) << err;

    // User information in the URL is not sent.
    std::unique_ptr<IOHandle> h(IOHandle::open(
        ("http://someone:Secret-In-URL@127.0.0.1:" + std::to_string(nginx_->httpPort) + "/obj").c_str(), "r"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(nginx_->log().back().find("Authorization"), std::string::npos);
    EXPECT_NE(nginx_->log().back().find("HEAD /obj HTTP/1.1|-|-|"), std::string::npos) << nginx_->log().back();
}

TEST_F(HttpFileTest, LayersOverRemoteObjects)
{
    // A BGZF layer asks for a small inner buffer; the handle keeps fetching
    // 1 MiB per request.
    const std::string url = nginx_->url("/reads.bam");
    IOHandle* inner = IOHandle::open(url.c_str(), "r");
    ASSERT_NE(inner, nullptr);
    auto* f = dynamic_cast<HTTPFile*>(inner);
    ASSERT_NE(f, nullptr);
    BGZFHandle bgzf(inner, -1);
    std::vector<char> buf(65536);
    ssize_t n, total = 0;
    while ((n = bgzf.read(buf.data(), buf.size())) > 0) total += n;
    EXPECT_EQ(n, 0);
    EXPECT_GT(total, 1581637);
    off_t size = f->size();
    EXPECT_EQ(f->requestCount(), 1 + (int64_t)((size + kMiB - 1) / kMiB));
}

// ------------------------------------------------------ misbehaving servers

namespace {

// A server for one 1.5 MiB object: HEAD answers with the length (unless
// noLength), GETs go to the scripted reply.
struct ObjectServer {
    using GetReply = std::function<void(int fd, const std::string& head, int get)>;
    ObjectServer(bool noLength, GetReply reply)
        : server([this, noLength, reply](int fd, int) {
              std::string head;
              while (!(head = FakeServer::readHead(fd)).empty()) {
                  if (head.compare(0, 5, "HEAD ") == 0) {
                      ++heads;
                      FakeServer::writeAll(fd, std::string("HTTP/1.1 200 OK\r\n") +
                                                   (noLength ? "" : "Content-Length: 1572864\r\n") +
                                                   "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
                      continue;
                  }
                  int n = gets++;
                  reply(fd, head, n);
                  if (closeAfter) return;
              }
          })
    {}
    std::atomic<int> heads{0};
    std::atomic<int> gets{0};
    bool closeAfter = false;
    FakeServer server;
};

const std::string kObject = pattern(3 * kMiB / 2);

// Sends the asked range of kObject, properly.
void sendRange(int fd, const std::string& head)
{
    std::string range = FakeServer::header(head, "Range");
    long a = 0, b = 0;
    sscanf(range.c_str(), "bytes=%ld-%ld", &a, &b);
    std::string body = kObject.substr((size_t)a, (size_t)(b - a + 1));
    FakeServer::writeAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(a) + "-" +
                                 std::to_string(b) + "/" + std::to_string(kObject.size()) +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Reads the whole object; the bytes, or "" with *failed set.
std::string readAll(IOHandle* h, bool* failed)
{
    std::string got;
    std::vector<char> buf(1 << 16);
    ssize_t n;
    while ((n = h->read(buf.data(), buf.size())) > 0) got.append(buf.data(), (size_t)n);
    *failed = n < 0;
    return got;
}

} // namespace

TEST(HttpFileFaults, HeadWithoutLengthAndDates)
{
    ObjectServer srv(true, [](int fd, const std::string& head, int) { sendRange(fd, head); });
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(IOHandle::open(srv.server.url("/o").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EIO);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no content-length"), std::string::npos) << err;

    // The three date forms give the same instant.
    const time_t t = 784111777;
    EXPECT_EQ(HTTPFile::parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
    EXPECT_EQ(HTTPFile::parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
    EXPECT_EQ(HTTPFile::parseHTTPDate("Sunday, 06-Nov-1994 08:49:37 GMT"), t);
    EXPECT_EQ(HTTPFile::parseHTTPDate("Sun Nov  6 08:49:37 1994"), t);
    EXPECT_EQ(HTTPFile::parseHTTPDate("yesterday"), -1);
}

TEST(HttpFileFaults, BadBodiesAreRetriedThenFail)
{
    struct Case {
        const char* what;
        ObjectServer::GetReply reply;
        bool closeAfter;
        int failures; // GETs that fail before good ones (3: all fail)
    };
    auto ignoreRange = [](int fd, const std::string&, int) {
        FakeServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kObject.size()) + "\r\n\r\n" +
                                     kObject);
    };
    auto dropMidBody = [](int fd, const std::string& head, int get) {
        if (get >= 1) return sendRange(fd, head); // the retry works
        FakeServer::writeAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: 1048576\r\n\r\n" +
                                     std::string(1000, 'x'));
    };
    auto alwaysDrop = [](int fd, const std::string&, int) {
        FakeServer::writeAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: 1048576\r\n\r\nabc");
    };
    auto unavailable = [](int fd, const std::string&, int) {
        FakeServer::writeAll(fd, "HTTP/1.1 503 Unavailable\r\nContent-Length: 4\r\n\r\nbusy");
    };
    auto wrongRange = [](int fd, const std::string&, int) {
        FakeServer::writeAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/1572864\r\n"
                                 "Content-Length: 5\r\n\r\nabcde");
    };
    auto notSatisfiable = [](int fd, const std::string&, int) {
        FakeServer::writeAll(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n");
    };
    const std::vector<Case> cases = {
        {"server ignores Range", ignoreRange, false, 3},
        {"connection dropped mid-body once", dropMidBody, true, 1},
        {"connection always dropped mid-body", alwaysDrop, true, 3},
        {"503 every time", unavailable, false, 3},
        {"another range than asked", wrongRange, false, 3},
        {"416 every time", notSatisfiable, false, 3},
    };
    for (const Case& c : cases) {
        ObjectServer srv(false, c.reply);
        srv.closeAfter = c.closeAfter;
        std::unique_ptr<IOHandle> h(IOHandle::open(srv.server.url("/o").c_str(), "r"));
        ASSERT_NE(h, nullptr) << c.what;
        EXPECT_EQ(h->mtime(), 784111777) << c.what;
        bool failed = false;
        std::string err;
        testing::internal::CaptureStderr();
        std::string got = readAll(h.get(), &failed);
        err = testing::internal::GetCapturedStderr();
        if (c.failures >= 3) {
            EXPECT_TRUE(failed) << c.what;
            EXPECT_EQ(h->error(), EIO) << c.what;
            EXPECT_EQ(srv.gets.load(), 3) << c.what;
            EXPECT_NE(err.find("Request GET"), std::string::npos) << c.what;
            EXPECT_NE(err.find("Range: bytes=0-1048575"), std::string::npos) << c.what << err;
        } else {
            EXPECT_FALSE(failed) << c.what << err;
            EXPECT_EQ(testutil::firstDifference(got, kObject), "") << c.what;
            EXPECT_EQ(srv.gets.load(), 2 + c.failures) << c.what;
        }
    }
}

TEST(HttpFileFaults, StalledServerTimesOut)
{
    // Each GET stays unanswered until the reader has given up (20 s at
    // most), so only the reader's own timeouts can end the read early.
    std::atomic<bool> released{false};
    ObjectServer srv(false, [&released](int, const std::string&, int) {
        for (int i = 0; i < 2000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    HTTPClient& shared = HTTPClient::shared();
    const int connectMs = shared.connectTimeoutMs(), ioMs = shared.ioTimeoutMs();
    shared.setTimeouts(1000, 200);
    std::unique_ptr<IOHandle> h(IOHandle::open(srv.server.url("/o").c_str(), "r"));
    ASSERT_NE(h, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    char c;
    testing::internal::CaptureStderr();
    EXPECT_EQ(h->read(&c, 1), -1);
    std::string err = testing::internal::GetCapturedStderr();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    released = true;
    shared.setTimeouts(connectMs, ioMs);
    EXPECT_EQ(h->error(), EIO);
    EXPECT_EQ(srv.gets.load(), 3);
    // Three attempts of 200 ms of silence and the pauses between them; the
    // bound leaves room for a loaded machine.
    EXPECT_LT(secs, 6.0);
    EXPECT_NE(err.find("timed out"), std::string::npos) << err;
}

// ------------------------------------------------------------- end to end

namespace {

struct DriverRun {
    int status = -1;
    std::string err;
};

DriverRun runDriver(const std::string& env, const std::string& ref, const std::string& bam, const std::string& out,
                    const std::string& dir)
{
    const std::string prefix = "cd " + dir +
                               " && env -u http_proxy -u HTTP_PROXY -u NO_PROXY -u RAVELITH_CA_FILE no_proxy= " + env +
                               " RAVELITH_HTTP_TIMEOUT=20";
    DriverRun r;
    const std::string cmd = kDriver + " -t 4 -r " + ref + " -i " + bam + " --algo ReadWriter " + out;
    r.status = testutil::runTimeLimited(prefix, cmd, 120, out + ".err", &r.err);
    return r;
}

std::string records(const std::string& bam, const std::string& dir)
{
    std::string txt = dir + "/records.txt";
    if (run("samtools view " + bam + " > " + txt) != 0) return "samtools failed on " + bam;
    return slurp(txt);
}

} // namespace

TEST_F(HttpFileTest, DriverReadsRemoteInputs)
{
    const std::string password = "Proxy-Secret-77";
    TinyProxy tiny;
    ASSERT_TRUE(tiny.start(dir_, "rv", password)) << slurp(dir_ + "/tinyproxy.out");
    MicroSocks socks;
    ASSERT_TRUE(socks.start(dir_));
    const std::string ca = "RAVELITH_CA_FILE=" + dir_ + "/good.pem";

    DriverRun local =
        runDriver("", kSource + "/example/ref.fa", kSource + "/example/reads.bam", dir_ + "/local.bam", dir_);
    ASSERT_EQ(local.status, 0) << local.err;
    const std::string expected = records(dir_ + "/local.bam", dir_);
    ASSERT_GT(expected.size(), 1000u);

    struct Case {
        const char* what;
        bool https;
        std::string env;
    };
    const std::string tinyProxy = "http_proxy=http://rv:" + password + "@127.0.0.1:" + std::to_string(tiny.port);
    const std::string socksProxy = "http_proxy=socks5://127.0.0.1:" + std::to_string(socks.port);
    const std::vector<Case> cases = {
        {"http", false, ""},
        {"https", true, ca},
        {"http through CONNECT", false, tinyProxy},
        {"https through CONNECT", true, ca + " " + tinyProxy},
        {"http through SOCKS5", false, socksProxy},
        {"https through SOCKS5", true, ca + " " + socksProxy},
    };
    int n = 0;
    for (const Case& c : cases) {
        size_t logBefore = nginx_->log().size();
        std::string out = dir_ + "/remote" + std::to_string(n++) + ".bam";
        DriverRun r = runDriver(c.env, nginx_->url("/ref.fa", c.https), nginx_->url("/reads.bam", c.https), out, dir_);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(testutil::firstDifference(records(out, dir_), expected), "") << c.what;
        EXPECT_GT(nginx_->log().size(), logBefore) << c.what;
        EXPECT_EQ(r.err.find(password), std::string::npos) << c.what;
    }
    EXPECT_NE(slurp(dir_ + "/tinyproxy.log").find("CONNECT"), std::string::npos);
    // The indexes came from the server too.
    std::string log;
    for (const std::string& line : nginx_->log()) log += line + "\n";
    EXPECT_NE(log.find("GET /reads.bam.bai "), std::string::npos);
    EXPECT_NE(log.find("GET /ref.fa.fai "), std::string::npos);

    // Failures: untrusted certificate, wrong name, wrong proxy password,
    // missing object.  Each ends with a non-zero status and a message, and
    // no output shows the password.
    const std::vector<Case> failing = {
        {"untrusted certificate", true, ""},
        {"proxy password wrong", false,
         "http_proxy=http://rv:not-" + password + "@127.0.0.1:" + std::to_string(tiny.port)},
    };
    for (const Case& c : failing) {
        DriverRun r = runDriver(c.env, nginx_->url("/ref.fa", c.https), nginx_->url("/reads.bam", c.https),
                                dir_ + "/fail.bam", dir_);
        EXPECT_NE(r.status, 0) << c.what;
        EXPECT_NE(r.err.find("Error"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find(password), std::string::npos) << c.what;
    }
    DriverRun wrongName = runDriver("RAVELITH_CA_FILE=" + dir_ + "/wrong.pem",
                                    "https://127.0.0.1:" + std::to_string(nginx_->httpsPort2) + "/ref.fa",
                                    kSource + "/example/reads.bam", dir_ + "/fail.bam", dir_);
    EXPECT_NE(wrongName.status, 0);
    EXPECT_NE(wrongName.err.find("mismatch"), std::string::npos) << wrongName.err;
    DriverRun missing =
        runDriver("", kSource + "/example/ref.fa", nginx_->url("/nothere.bam"), dir_ + "/fail.bam", dir_);
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.err.find("nothere.bam"), std::string::npos) << missing.err;
}

// An interval file named by URL is read as a file, not taken as interval text.
TEST_F(HttpFileTest, DriverReadsRemoteIntervalFile)
{
    const std::string out = dir_ + "/bed.bam";
    const std::string cmd = "cd " + dir_ + " && env -u http_proxy -u HTTP_PROXY no_proxy= RAVELITH_HTTP_TIMEOUT=20 " +
                            "timeout -s KILL 120 " + kDriver + " -t 2 -r " + kSource + "/example/ref.fa -i " + kSource +
                            "/example/reads.bam --interval " + nginx_->url("/region.bed") + " --algo ReadWriter " +
                            out + " >/dev/null 2>" + out + ".err";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(out + ".err");
    const std::string got = testutil::output("samtools view -c " + out);
    const std::string want =
        testutil::output("samtools view -c -L " + kSource + "/example/region.bed " + kSource + "/example/reads.bam");
    EXPECT_EQ(got, want);
    EXPECT_GT(std::stol(got), 0);
}
