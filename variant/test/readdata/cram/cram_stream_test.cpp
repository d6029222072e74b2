// The CRAM layer's stream primitives over in-memory and local streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    EXPECT_EQ(cram_stream_putc(&w, 'z'), 'z');
    EXPECT_EQ(out.back(), 'z');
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
