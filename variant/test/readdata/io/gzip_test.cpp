// Gzip stream: multi-member input, BGZF input, round trips with gzip, errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "readdata/io/bgzf_handle.h"
#include "support/test_util.h"

namespace {

class GzipTest : public testutil::TempDirTest {
protected:
    void SetUp() override
    {
        if (!testutil::haveTool("gzip")) GTEST_SKIP() << "gzip not installed";
    }
};

std::string makeData(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += "line " + std::to_string(rng()) + (rng() % 5 ? "\tACGT" : "\t\x01\xff\x7f") + "\n";
    }
    s.resize(n);
    return s;
}

// Reads everything through a GzipHandle; returns the data and the last
// read's result in *last.
std::string readGzip(const std::string& p, ssize_t* last, int* err = nullptr)
{
    GzipHandle h(IOHandle::open(p.c_str(), "r"));
    std::string out;
    char buf[7000];
    ssize_t n;
    while ((n = h.read(buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
    *last = n;
    if (err) *err = h.error();
    return out;
}

TEST_F(GzipTest, ReadsMultiMemberGzipAndBgzf)
{
    std::string a = makeData(100000, 1), b = makeData(50000, 2);
    testutil::writeFile(path("a"), a);
    testutil::writeFile(path("b"), b);
    ASSERT_EQ(std::system(("gzip -c '" + path("a") + "' > '" + path("ab.gz") + "' && gzip -c '" + path("b") + "' >> '" +
                           path("ab.gz") + "'")
                              .c_str()),
              0);
    ssize_t last;
    EXPECT_EQ(readGzip(path("ab.gz"), &last), a + b);
    EXPECT_EQ(last, 0);

    // A BGZF file, end-of-file block included, reads as its contents.
    {
        BGZFHandle w(IOHandle::open(path("c.bgz").c_str(), "w"));
        ASSERT_EQ(w.write(a.data(), a.size()), (ssize_t)a.size());
        ASSERT_EQ(w.close(), 0);
    }
    EXPECT_EQ(readGzip(path("c.bgz"), &last), a);
    EXPECT_EQ(last, 0);

    // read_until delivers lines across member boundaries.
    GzipHandle h(IOHandle::open(path("ab.gz").c_str(), "r"));
    std::string lines;
    char buf[64];
    ssize_t n;
    while ((n = h.read_until(buf, sizeof(buf), '\n')) > 0) lines.append(buf, (size_t)n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(lines, a + b);
    // size is the compressed size; no seeking or duplicating.
    EXPECT_EQ(h.size(), (off_t)testutil::slurp(path("ab.gz")).size());
    EXPECT_EQ(h.seek(0, SEEK_CUR), -1);
    EXPECT_EQ(h.error(), EINVAL);
    EXPECT_EQ(h.dup(), nullptr);
    EXPECT_EQ(h.close(), -1); // the refused seek left its error code
}

TEST_F(GzipTest, WrittenFilesDecompressWithGzip)
{
    for (size_t n : {size_t(0), size_t(5), size_t(300000)}) {
        std::string data = makeData(n, 3);
        {
            GzipHandle w(IOHandle::open(path("w.gz").c_str(), "w"), bgzfLevelFromMode("w6"));
            ASSERT_EQ(w.error(), 0);
            ASSERT_EQ(w.write(data.data(), data.size()), (ssize_t)data.size());
            ASSERT_EQ(w.close(), 0);
        }
        ASSERT_EQ(std::system(("gzip -t '" + path("w.gz") + "'").c_str()), 0);
        ASSERT_EQ(std::system(("gzip -dc '" + path("w.gz") + "' > '" + path("w") + "'").c_str()), 0);
        EXPECT_EQ(testutil::slurp(path("w")), data) << n;
        ssize_t last;
        EXPECT_EQ(readGzip(path("w.gz"), &last), data);
    }
}

TEST_F(GzipTest, BadInputs)
{
    ssize_t last;
    int err;
    // An empty file is an empty stream.
    testutil::writeFile(path("empty.gz"), "");
    EXPECT_EQ(readGzip(path("empty.gz"), &last), "");
    EXPECT_EQ(last, 0);
    // Not gzip: EIO at the first read.
    testutil::writeFile(path("plain.gz"), "just some text that is not compressed\n");
    readGzip(path("plain.gz"), &last, &err);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(err, EIO);
    // Cut inside a member: an error, not a short stream.
    std::string data = makeData(200000, 4);
    testutil::writeFile(path("d"), data);
    ASSERT_EQ(std::system(("gzip -c '" + path("d") + "' > '" + path("d.gz") + "'").c_str()), 0);
    std::string gz = testutil::slurp(path("d.gz"));
    for (size_t cut : {gz.size() / 2, gz.size() - 4}) {
        testutil::writeFile(path("cut.gz"), gz.substr(0, cut));
        readGzip(path("cut.gz"), &last, &err);
        EXPECT_EQ(last, -1) << cut;
        EXPECT_EQ(err, EIO) << cut;
    }
    // A flipped byte in the trailer's CRC-32.
    std::string bad = gz;
    bad[bad.size() - 8] ^= 1;
    testutil::writeFile(path("crc.gz"), bad);
    readGzip(path("crc.gz"), &last, &err);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(err, EIO);
    // Wrong direction and no inner handle.
    GzipHandle r(IOHandle::open(path("d.gz").c_str(), "r"));
    EXPECT_EQ(r.write("x", 1), -1);
    EXPECT_EQ(r.error(), EBADF);
    GzipHandle none(nullptr);
    char c;
    EXPECT_EQ(none.read(&c, 1), -1);
    EXPECT_EQ(none.error(), EBADF);
}

TEST_F(GzipTest, WriteFailureReportedAtClose)
{
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    GzipHandle w(IOHandle::open("/dev/full", "w"));
    ASSERT_EQ(w.write("abc", 3), 3);
    EXPECT_EQ(w.close(), -1);
    EXPECT_EQ(w.error(), ENOSPC);
}

} // namespace
