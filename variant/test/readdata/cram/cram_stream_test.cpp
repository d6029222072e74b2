// The CRAM layer's stream primitives over in-memory and local streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/cram/crai_index.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stream.h"
#include "support/test_util.h"

namespace {

// Notes the size of every read asked of it.
class CountingReader : public MemoryReadHandle {
public:
    using MemoryReadHandle::MemoryReadHandle;
    ssize_t read(void* buf, size_t n) override
    {
        asked.push_back(n);
        return MemoryReadHandle::read(buf, n);
    }
    std::vector<size_t> asked;
};

TEST(CramStream, BytesLinesAndCopies)
{
    std::string text = "one\ntwo";
    MemoryReadHandle h(text.data(), text.size());
    char line[16];
    ASSERT_NE(cram_stream_gets(&h, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "one\n");
    ASSERT_NE(cram_stream_gets(&h, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "two");
    EXPECT_EQ(cram_stream_gets(&h, line, sizeof line), nullptr);
    // At the end a byte read is -1, not 0.
    EXPECT_EQ(cram_stream_getc(&h), -1);
    EXPECT_EQ(cram_stream_seek(&h, 1, SEEK_SET), 0);
    EXPECT_EQ(cram_stream_getc(&h), 'n');
    EXPECT_EQ(cram_stream_tell(&h), 2);

    std::string src(40000, 'x');
    src[39999] = 'y';
    CountingReader r(src.data(), src.size());
    std::string out;
    StringWriteHandle w(&out);
    ASSERT_EQ(cram_copy_bytes(&r, &w, 40000), 0);
    EXPECT_EQ(r.asked, (std::vector<size_t>{16384, 16384, 7232}));
    EXPECT_EQ(out, src);
    // Asking for more than there is fails.
    CountingReader shortSrc(src.data(), 100);
    EXPECT_EQ(cram_copy_bytes(&shortSrc, &w, 101), -1);
}

TEST(CramStream, FilesAndGzipText)
{
    testutil::TempDir dir("rv_cram");
    std::string path = dir.file("x.crai");
    IOHandle* w = cram_stream_open_gzip(path.c_str(), "w9");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(cram_stream_write(w, "a\t1\nb\t2\n", 1, 8), 8u);
    EXPECT_EQ(cram_stream_close(w), 0);
    EXPECT_EQ(testutil::capture("gzip -dc " + path), "a\t1\nb\t2\n");
    IOHandle* r = cram_stream_open_gzip(path.c_str(), "r");
    ASSERT_NE(r, nullptr);
    char line[32];
    ASSERT_NE(cram_stream_gets(r, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "a\t1\n");
    IOHandle* plain = cram_stream_open(path.c_str(), "r");
    ASSERT_NE(plain, nullptr);
    IOHandle* d = cram_stream_dup(plain);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(cram_stream_getc(d), 0x1f); // gzip magic, read independently
    EXPECT_EQ(cram_stream_getc(plain), 0x1f);
    cram_stream_close(d);
    cram_stream_close(plain);
    cram_stream_close(r);
    EXPECT_EQ(cram_stream_open(dir.file("none/x").c_str(), "r"), nullptr);
}

} // namespace

namespace {

// A stream that refuses every seek, as a pipe does.
class ForwardOnly : public MemoryReadHandle {
public:
    using MemoryReadHandle::MemoryReadHandle;
    off_t seek(off_t, int) override { return -1; }
};

} // namespace

// A file's forward relative seek on a stream that cannot seek reads the
// bytes and drops them; a seek back or to a set place fails, and one past
// the end is a read error.
TEST(CramStream, FileSeekReadsForwardOnStreamsThatCannotSeek)
{
    std::string data(200000, 'x');
    data[150000] = 'y';
    ForwardOnly h(data.data(), data.size());
    cram_file fd{};
    fd.fp = &h;
    fd.eos = 1;
    ASSERT_EQ(0, cram_file_seek(&fd, 150000, SEEK_CUR));
    EXPECT_EQ(0, fd.eos);
    char c = 0;
    ASSERT_EQ(1u, cram_stream_read(&h, &c, 1, 1));
    EXPECT_EQ('y', c);
    EXPECT_EQ(-1, cram_file_seek(&fd, 0, SEEK_SET));
    EXPECT_EQ(-1, cram_file_seek(&fd, -1, SEEK_CUR));
    EXPECT_EQ(0u, fd.err);
    EXPECT_EQ(-1, cram_file_seek(&fd, 60000, SEEK_CUR));
    EXPECT_NE(0u, fd.err & CRAM_ERR_IO);
}
