// Byte-stream interface and local files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "readdata/io/bgzf_handle.h"
#include "readdata/io/io_handle.h"
#include "support/test_util.h"

namespace {

// Resetting the remote opener after every test keeps a factory installed by one test from catching
// remote paths in the tests that run after it.
class IOHandleTest : public testutil::TempDirTest {
protected:
    void TearDown() override { IOHandle::setRemoteOpener(nullptr); }
};

// Builds "0,1,2,..." and cuts it to exactly n bytes, so content at different offsets differs and
// substr comparisons catch misplaced reads; numbered(5) stops after "0,1,2," (6 bytes) and trims
// to "0,1,2".
std::string numbered(size_t n)
{
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + ",";
    s.resize(n);
    return s;
}

// Global, so each test that inspects it clears it first; each entry is the path and the mode
// joined by one space.
std::vector<std::string> g_remote_calls;

// A remote opener for the tests: an in-memory reader over a local file.
IOHandle* testRemoteOpener(const char* path, const char* mode)
{
    g_remote_calls.push_back(std::string(path) + " " + mode);
    // Path and mode are ignored: every remote path opens the same empty device.
    return new POSIXIOHandle("/dev/null", "r");
}

TEST_F(IOHandleTest, SchemesChooseTheRemoteFactory)
{
    // An installed factory receives every remote scheme.
    g_remote_calls.clear();
    // Four opens plus one fileSize call make the five recorded calls; the fileSize call is
    // recorded with mode "q".
    IOHandle::setRemoteOpener(testRemoteOpener);
    for (const char* p : {"s3://bucket/key", "oss://bucket/key", "http://host/x", "https://host/x"}) {
        IOHandle* h = IOHandle::open(p, "r");
        EXPECT_NE(h, nullptr) << p;
        delete h;
    }
    EXPECT_EQ(IOHandle::fileSize("s3://bucket/key"), 0);
    ASSERT_EQ(g_remote_calls.size(), 5u);
    EXPECT_EQ(g_remote_calls[0], "s3://bucket/key r");
    EXPECT_EQ(g_remote_calls[4], "s3://bucket/key q");
    // Scheme prefixes are case-sensitive: "S3://" is a local path.
    errno = 0;
    // The uppercase scheme falls through to a local open, which fails on the missing file, so the
    // remote call count stays at five.
    EXPECT_EQ(IOHandle::open("S3://bucket/key", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(g_remote_calls.size(), 5u);
}

// Only a final ".gz" on the last path component picks BGZF for writing: "x.tgz", "x.gz2" and a
// ".gz" directory name all give a plain handle.
TEST_F(IOHandleTest, OpenCompressedByLastExtension)
{
    // The directories exist so that "dir.gz/file" and "a/b.gz" can be created; only the extension
    // decides the handle type.
    ASSERT_EQ(mkdir(path("dir.gz").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
    struct {
        const char* name;
        bool bgzf;
    } cases[] = {{"out.vcf.gz", true}, {"a/b.gz", true}, {"out.vcf", false},
                 {"x.tgz", false},     {"x.gz2", false}, {"dir.gz/file", false}};
    for (auto& c : cases) {
        IOHandle* h = IOHandle::openCompressed(path(c.name).c_str(), "w9");
        ASSERT_NE(h, nullptr) << c.name;
        auto* b = dynamic_cast<BGZFHandle*>(h);
        EXPECT_EQ(b != nullptr, c.bgzf) << c.name;
        if (b) {
            // With mode "w9" the BGZF writer is still expected to report level -1.
            EXPECT_EQ(b->level(), -1) << c.name;
        }
        EXPECT_EQ(h->close(), 0);
        delete h;
    }
    errno = 0;
    // A missing parent directory gives null with errno ENOENT rather than a handle.
    EXPECT_EQ(IOHandle::openCompressed(path("missing/x.gz").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// Reading a ".gz" file takes BGZF when its first member carries the "BC"
// subfield and a plain gzip stream otherwise (gzip -c output, for one).
TEST_F(IOHandleTest, OpenCompressedReadsBgzfAndPlainGzip)
{
    const std::string text = numbered(200000) + "\n";
    testutil::writeFile(path("plain.txt"), text);
    ASSERT_EQ(std::system(("gzip -c '" + path("plain.txt") + "' > '" + path("plain.txt.gz") + "'").c_str()), 0);
    ASSERT_EQ(std::system(("bgzip -c '" + path("plain.txt") + "' > '" + path("blocked.txt.gz") + "'").c_str()), 0);
    testutil::writeFile(path("empty.gz"), "");
    struct {
        const char* name;
        bool bgzf;
    } cases[] = {{"plain.txt.gz", false}, {"blocked.txt.gz", true}};
    for (auto& c : cases) {
        IOHandle* h = IOHandle::openCompressed(path(c.name).c_str(), "r");
        ASSERT_NE(h, nullptr) << c.name;
        EXPECT_EQ(dynamic_cast<BGZFHandle*>(h) != nullptr, c.bgzf) << c.name;
        std::string got;
        char buf[8192];
        ssize_t n;
        while ((n = h->read(buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        EXPECT_EQ(n, 0) << c.name;
        EXPECT_EQ(got, text) << c.name;
        delete h;
    }
    // An empty ".gz" file stays with BGZF, which reports it as truncated.
    IOHandle* h = IOHandle::openCompressed(path("empty.gz").c_str(), "r");
    ASSERT_NE(h, nullptr);
    char c;
    // Any negative result passes; only failure, not a specific code, is required here.
    EXPECT_LT(h->read(&c, 1), 0);
    delete h;
}

TEST_F(IOHandleTest, FileSize)
{
    EXPECT_EQ(IOHandle::fileSize(path("missing").c_str()), -1);
    testutil::writeFile(path("f"), numbered(12345));
    EXPECT_EQ(IOHandle::fileSize(path("f").c_str()), 12345);
    // A FIFO with no writer: must not block, and has no size.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // A size of -1 marks a path with no file size, the same result as a missing file.
    EXPECT_EQ(IOHandle::fileSize(path("fifo").c_str()), -1);
}

TEST_F(IOHandleTest, EmptyFile)
{
    testutil::writeFile(path("e"), "");
    IOHandle* h = IOHandle::open(path("e").c_str(), "r");
    ASSERT_NE(h, nullptr);
    char c;
    EXPECT_EQ(h->read(&c, 1), 0);
    EXPECT_EQ(h->size(), 0);
    // Seeking to the end of an empty file is allowed and lands at 0, but position 1 lies past the
    // end and is refused with EINVAL.
    EXPECT_EQ(h->seek(0, SEEK_END), 0);
    EXPECT_EQ(h->seek(1, SEEK_SET), -1);
    EXPECT_EQ(h->error(), EINVAL);
    delete h;
}

TEST_F(IOHandleTest, ReadSeekAndBuffering)
{
    std::string data = numbered(100000);
    testutil::writeFile(path("f"), data);
    IOHandle* h = IOHandle::open(path("f").c_str(), "r");
    ASSERT_NE(h, nullptr);
    // size() is the file length, and mtime() must be a positive timestamp.
    EXPECT_EQ(h->size(), 100000);
    EXPECT_GT(h->mtime(), 0);
    std::vector<char> buf(40000);
    ASSERT_EQ(h->read(buf.data(), 100), 100);
    EXPECT_EQ(h->seek(0, SEEK_CUR), 100);
    // Back by a few bytes inside the buffer, forward past it, from the end.
    struct {
        off_t off;
        int whence;
        off_t expect;
    } seeks[] = {{-10, SEEK_CUR, 90},     {16384, SEEK_SET, 16384}, {5, SEEK_SET, 5},
                 {-100, SEEK_END, 99900}, {99999, SEEK_SET, 99999}, {100000, SEEK_SET, 100000}};
    for (auto& s : seeks) {
        ASSERT_EQ(h->seek(s.off, s.whence), s.expect);
        // Each read asks for 30000 bytes but can get only what remains: after seeking to 99900 it
        // gets 100, and at 100000 it gets 0.
        size_t want = std::min<size_t>(30000, data.size() - (size_t)s.expect);
        ASSERT_EQ(h->read(buf.data(), 30000), (ssize_t)want);
        EXPECT_EQ(std::string(buf.data(), want), data.substr((size_t)s.expect, want));
    }
    // A position one past the end is refused with EINVAL, and so is a negative one.
    EXPECT_EQ(h->seek(100001, SEEK_SET), -1);
    EXPECT_EQ(h->error(), EINVAL);
    EXPECT_EQ(h->seek(-1, SEEK_SET), -1);
    // Wrong direction.
    EXPECT_EQ(h->write("x", 1), -1);
    EXPECT_EQ(h->error(), EBADF);
    // strerror() gives the system message for the handle's last error code.
    EXPECT_STREQ(h->strerror(), strerror(EBADF));
    delete h;
}

TEST_F(IOHandleTest, ReadUntilAndGetline)
{
    std::string longLine(10000, 'x');
    testutil::writeFile(path("f"), "ab\ncdefgh\n" + longLine + "\nlast");
    IOHandle* h = IOHandle::open(path("f").c_str(), "r");
    ASSERT_NE(h, nullptr);
    char buf[8];
    // The delimiter is kept in the output, so "ab\n" counts as 3 bytes.
    EXPECT_EQ(h->read_until(buf, sizeof(buf), '\n'), 3);
    EXPECT_EQ(std::string(buf, 3), "ab\n");
    // A buffer smaller than the line: exactly the buffer, then the rest.
    EXPECT_EQ(h->read_until(buf, 4, '\n'), 4);
    EXPECT_EQ(std::string(buf, 4), "cdef");
    EXPECT_EQ(h->read_until(buf, 8, '\n'), 3);
    EXPECT_EQ(std::string(buf, 3), "gh\n");
    char* line = nullptr;
    size_t cap = 0;
    // getline counts the newline in its result (10001) and grows the buffer to at least one more
    // byte for the terminating NUL.
    EXPECT_EQ(h->getline(&line, &cap, '\n'), 10001);
    EXPECT_EQ(std::string(line), longLine + "\n");
    EXPECT_GE(cap, 10002u);
    // A final line without a delimiter still comes back, with its length; after it getline returns
    // 0, and a null line pointer returns -1.
    EXPECT_EQ(h->getline(&line, &cap, '\n'), 4);
    EXPECT_STREQ(line, "last");
    EXPECT_EQ(h->getline(&line, &cap, '\n'), 0);
    EXPECT_EQ(h->getline(nullptr, &cap, '\n'), -1);
    delete h;
    // A read error is not the end of the data.
    h = IOHandle::open(tmp_.path.c_str(), "r");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->getline(&line, &cap, '\n'), -1);
    EXPECT_EQ(h->error(), EISDIR);
    // The buffer getline grew is released with free().
    free(line);
    delete h;
}

// Whole lines of any length into a string, also through a compressed layer
// (where read_until hands lines over in smaller pieces).
TEST_F(IOHandleTest, ReadLine)
{
    const std::string longLine(10000, 'x');
    // The text holds an empty line and a line longer than any buffer used here, and it ends
    // without a newline.
    const std::string text = "ab\n\n" + longLine + "\nlast";
    for (const char* name : {"plain.txt", "packed.gz"}) {
        SCOPED_TRACE(name);
        {
            // openCompressed picks the layer by extension, so the same text is written once plain
            // and once compressed.
            std::unique_ptr<IOHandle> w(IOHandle::openCompressed(path(name).c_str(), "w"));
            ASSERT_TRUE(w);
            ASSERT_EQ(w->write(text.data(), text.size()), ssize_t(text.size()));
            ASSERT_EQ(w->close(), 0);
        }
        std::unique_ptr<IOHandle> h(IOHandle::openCompressed(path(name).c_str(), "r"));
        ASSERT_TRUE(h);
        // Starting from "stale" shows that readLine replaces the string instead of appending to
        // it.
        std::string line = "stale";
        for (const std::string& want : {std::string("ab\n"), std::string("\n"), longLine + "\n", std::string("last")}) {
            EXPECT_EQ(h->readLine(line), ssize_t(want.size()));
            EXPECT_EQ(line, want);
        }
        // At the end readLine returns 0 and leaves the string empty.
        EXPECT_EQ(h->readLine(line), 0);
        EXPECT_EQ(line, "");
    }
    // A read error is not the end of the data.
    std::unique_ptr<IOHandle> dir(IOHandle::open(tmp_.path.c_str(), "r"));
    ASSERT_TRUE(dir);
    std::string line;
    EXPECT_EQ(dir->readLine(line), -1);
    EXPECT_EQ(dir->error(), EISDIR);
}

TEST_F(IOHandleTest, WriteAndPrintf)
{
    IOHandle* h = IOHandle::open(path("w").c_str(), "w");
    ASSERT_NE(h, nullptr);
    // The two strings have lengths on either side of 1024, and printf must return the full length
    // of each.
    std::string s1023(1023, 'a'), s1024(1024, 'b');
    EXPECT_EQ(h->printf("%s", s1023.c_str()), 1023);
    EXPECT_EQ(h->printf("%s", s1024.c_str()), 1024);
    EXPECT_EQ(h->printf("%d-%s\n", 42, "x"), 5);
    std::string big = numbered(50000);
    EXPECT_EQ(h->write(big.data(), big.size()), 50000);
    // On a writer, seek(0, SEEK_CUR) reports the bytes written so far: 1023 + 1024 + 5 + 50000 =
    // 52052.
    EXPECT_EQ(h->seek(0, SEEK_CUR), 1023 + 1024 + 5 + 50000);
    EXPECT_EQ(h->seek(0, SEEK_SET), -1); // writers only tell
    EXPECT_EQ(h->error(), EBADF);
    char c;
    EXPECT_EQ(h->read(&c, 1), -1);
    EXPECT_EQ(h->close(), -1); // the refused seek and read left their error
    delete h;
    EXPECT_EQ(testutil::slurp(path("w")), s1023 + s1024 + "42-x\n" + big);

    h = IOHandle::open(path("w2").c_str(), "w");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->write("hello", 5), 5);
    EXPECT_EQ(h->close(), 0);
    // After close everything but size fails with EBADF.
    EXPECT_EQ(h->write("x", 1), -1);
    EXPECT_EQ(h->error(), EBADF);
    EXPECT_EQ(h->seek(0, SEEK_CUR), -1);
    // size() is the one call that does not fail after close; it returns 0.
    EXPECT_EQ(h->size(), 0);
    delete h;
    EXPECT_EQ(testutil::slurp(path("w2")), "hello");
}

TEST_F(IOHandleTest, FailedFinalFlushIsReported)
{
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // Opening /dev/full for writing succeeds, but every write to it fails with ENOSPC.
    IOHandle* h = IOHandle::open("/dev/full", "w");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->write("abc", 3), 3); // buffered
    EXPECT_EQ(h->close(), -1);
    EXPECT_EQ(h->error(), ENOSPC);
    delete h;
    // A write that overflows the buffer fails at once.
    h = IOHandle::open("/dev/full", "w");
    std::string big(40000, 'x');
    // The write cannot be held in the buffer, so it reaches the device at once and fails there.
    EXPECT_EQ(h->write(big.data(), big.size()), -1);
    EXPECT_EQ(h->error(), ENOSPC);
    delete h;
}

TEST_F(IOHandleTest, DupReadsIndependently)
{
    std::string data = numbered(50000);
    testutil::writeFile(path("f"), data);
    IOHandle* h = IOHandle::open(path("f").c_str(), "r");
    ASSERT_NE(h, nullptr);
    std::vector<char> buf(20000);
    ASSERT_EQ(h->read(buf.data(), 20000), 20000);
    // The dup is a separate handle: it starts at offset 0 no matter where the source is, and
    // closing it leaves the source open.
    IOHandle* d = h->dup();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isDup());
    EXPECT_EQ(d->size(), 50000);
    ASSERT_EQ(d->read(buf.data(), 1000), 1000);
    EXPECT_EQ(std::string(buf.data(), 1000), data.substr(0, 1000));
    ASSERT_EQ(d->seek(45000, SEEK_SET), 45000);
    // Only 5000 bytes remain after offset 45000, so asking for 10000 returns 5000.
    ASSERT_EQ(d->read(buf.data(), 10000), 5000);
    EXPECT_EQ(std::string(buf.data(), 5000), data.substr(45000));
    EXPECT_EQ(d->close(), 0);
    delete d;
    // The source is undisturbed and its descriptor still open.
    ASSERT_EQ(h->read(buf.data(), 1000), 1000);
    EXPECT_EQ(std::string(buf.data(), 1000), data.substr(20000, 1000));
    EXPECT_EQ(h->close(), 0);
    // A closed handle cannot be duplicated; dup returns null and sets EBADF.
    EXPECT_EQ(h->dup(), nullptr);
    EXPECT_EQ(h->error(), EBADF);
    delete h;
}

TEST_F(IOHandleTest, DefaultCopy)
{
    std::string data = numbered(5000);
    testutil::writeFile(path("src"), data);
    IOHandle* src = IOHandle::open(path("src").c_str(), "r");
    IOHandle* dst = IOHandle::open(path("dst").c_str(), "w");
    ASSERT_TRUE(src && dst);
    // copy(src, start, end) appends bytes from start up to end, so 100..3000 adds 2900 bytes, and
    // it returns 0 on success.
    EXPECT_EQ(dst->copy(src, 100, 3000), 0);
    // A source shorter than end stops at its end.
    EXPECT_EQ(dst->copy(src, 4000, 999999), 0);
    EXPECT_EQ(dst->close(), 0);
    delete src;
    delete dst;
    EXPECT_EQ(testutil::slurp(path("dst")), data.substr(100, 2900) + data.substr(4000));
}

TEST_F(IOHandleTest, AdoptedDescriptorAndBufferSize)
{
    std::string data = numbered(70000);
    testutil::writeFile(path("f"), data);
    int fd = ::open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The handle takes over the already open descriptor, and size() still gives the file length.
    POSIXIOHandle h(fd, 0);
    EXPECT_EQ(h.size(), 70000);
    std::vector<char> buf(70000);
    ASSERT_EQ(h.read(buf.data(), 10), 10);
    // Changing the buffer size keeps unread buffered bytes.
    EXPECT_EQ(h.setBufferSize(65536), 0);
    // One read returns all 69990 remaining bytes, even though the new buffer is smaller than that.
    ASSERT_EQ(h.read(buf.data(), 70000), 69990);
    EXPECT_EQ(std::string(buf.data(), 69990), data.substr(10));
    EXPECT_EQ(h.close(), 0);
    // F_GETFD failing on the number shows that the handle's close closed the adopted descriptor.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1); // the handle closed the descriptor
}

TEST(InMemoryHandles, ReadSeekAndWrite)
{
    const std::string text = "ab\ncd\nef";
    MemoryReadHandle r(text.data(), text.size());
    char buf[16];
    ASSERT_EQ(r.read_until(buf, sizeof buf, '\n'), 3);
    EXPECT_EQ(std::string(buf, 3), "ab\n");
    EXPECT_EQ(r.seek(0, SEEK_CUR), 3);
    // Eight bytes, two back from the end: position 6.
    EXPECT_EQ(r.seek(-2, SEEK_END), 6);
    ASSERT_EQ(r.read(buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "ef");
    EXPECT_EQ(r.read(buf, sizeof buf), 0);
    // Positions outside the bytes are refused and leave the position alone.
    EXPECT_EQ(r.seek(1, SEEK_END), -1);
    // From position 8, a step of -9 would land before the start, so it is refused; the next line
    // shows the position is still 8.
    EXPECT_EQ(r.seek(-9, SEEK_CUR), -1);
    EXPECT_EQ(r.seek(0, SEEK_CUR), 8);
    EXPECT_EQ(r.size(), 8);
    // A memory reader refuses writes.
    EXPECT_EQ(r.write("x", 1), -1);
    std::unique_ptr<IOHandle> d(r.dup());
    ASSERT_EQ(d->read(buf, 2), 2); // a dup reads from the start
    EXPECT_EQ(std::string(buf, 2), "ab");

    std::string out;
    {
        // Through BGZF and back: the writer's tell and the reader's seeks.
        BGZFHandle w(new StringWriteHandle(&out));
        ASSERT_EQ(w.write(text.data(), text.size()), (ssize_t)text.size());
        ASSERT_EQ(w.close(), 0);
    }
    BGZFHandle back(new MemoryReadHandle(out.data(), out.size()));
    // One read returns the whole text, so the round trip neither drops nor adds bytes.
    ASSERT_EQ(back.read(buf, sizeof buf), (ssize_t)text.size());
    EXPECT_EQ(std::string(buf, text.size()), text);
    StringWriteHandle sink(&out);
    // The string sink only accepts writes: read and an absolute seek both fail.
    EXPECT_EQ(sink.read(buf, 1), -1);
    EXPECT_EQ(sink.seek(0, SEEK_SET), -1);
}

} // namespace
