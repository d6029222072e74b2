// CRAM writers: outputs read back by samtools and by our reader, indexes
// against samtools index, part files merged by the parallel writer, and the
// failures they report.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/bam_handle.h"
#include "readdata/bam_record.h"
#include "readdata/bam_writer.h"
#include "readdata/cram_writer.h"
#include "readdata/fa_handle.h"
#include "readdata/parallel_cram_writer.h"
#include "support/test_util.h"

using namespace testutil;

namespace {

// The example BAM whose header every test reuses, and the FASTA reference the CRAM writers encode
// against. Both paths are built from the source tree.
const std::string kInput = std::string(RAVELITH_SOURCE_DIR) + "/example/reads.bam";
const std::string kRef = std::string(RAVELITH_SOURCE_DIR) + "/example/ref.fa";

// True when the path exists, whatever its type or permissions.
bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Opens the example BAM and reads its header at construction. It throws if the header cannot be
// read, so no test runs on a handle without one.
struct Input {
    Input() : handle(openBAMHandle(kInput.c_str(), nullptr, false)) {
        if (handle->readHeader() < 0) throw RuntimeError("cannot read the example input");
    }
    std::unique_ptr<BAMHandle> handle;
    // The header stays owned by the handle, so it lives only as long as this Input.
    bam1_header_t* header() const { return handle->header; }
};

// The @SQ lines of a file's header as samtools prints them.
std::string sqLines(const std::string& file) {
    std::string out;
    // Only lines starting with "@SQ" are kept, each with its newline put back, so the result can
    // be split again with lines().
    for (const std::string& l : lines(output("samtools view -H " + shellQuote(file))))
        if (l.compare(0, 3, "@SQ") == 0) out += l + "\n";
    return out;
}

// Standard output pointed at `fd` for the life of the object.
struct StdoutTo {
    // stdout is flushed before the swap so text already buffered goes to the old target. The saved
    // descriptor is what the destructor puts back.
    explicit StdoutTo(int fd) {
        std::fflush(stdout);
        saved = ::dup(1);
        ::dup2(fd, 1);
    }
    ~StdoutTo() {
        // Flushing again before restoring sends anything written during the object's life to `fd`,
        // not to the restored stdout.
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
    }
    int saved;
};

} // namespace

TEST(CramWriter, OutputWithoutRecordsHasHeaderChecksumsAndEnd) {
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    Input in;
    FAHandle fa(kRef.c_str());
    // The same checks run for the serial writer (pass 0) and the parallel writer (pass 1).
    for (int parallel = 0; parallel < 2; ++parallel) {
        const std::string out = tmp / ("empty" + std::to_string(parallel) + ".cram");
        if (parallel) {
            // The parallel writer is only opened and finished, with no part merged, so the output
            // holds the header and the end alone.
            std::unique_ptr<ParallelReadWriter> w(createParallelReadWriter(out, &fa, {}, "cram"));
            ASSERT_NE(dynamic_cast<ParallelCramWriter*>(w.get()), nullptr);
            w->open(in.header());
            w->finish();
        } else {
            std::unique_ptr<ReadWriter> w(createReadWriter(out, &fa, {}, "CRAM"));
            ASSERT_NE(dynamic_cast<CramWriter*>(w.get()), nullptr);
            w->open(nullptr, in.header(), 1, 1);
            // doneBam returns 0 on success; otherwise statusText is printed to show why.
            ASSERT_EQ(w->doneBam(), 0) << w->statusText();
        }
        EXPECT_EQ(run("samtools quickcheck " + shellQuote(out)), 0);
        EXPECT_EQ(output("samtools view -c " + shellQuote(out)), "0\n");
        // Every @SQ line carries the M5 that samtools dict computes.
        const std::string dict = output("samtools dict " + shellQuote(kRef));
        for (const std::string& l : lines(sqLines(out))) {
            const size_t at = l.find("M5:");
            ASSERT_NE(at, std::string::npos) << l;
            // The 35 characters are "M5:" plus the 32 hex digits of an MD5. Each must appear
            // verbatim in the dict output.
            EXPECT_NE(dict.find(l.substr(at, 35)), std::string::npos) << l << "\n" << dict;
        }
        // The version 3.0 end-of-file container closes the file.
        const std::string bytes = slurp(out);
        // The file must be longer than the 38-byte tail examined below.
        ASSERT_GT(bytes.size(), 38u);
        EXPECT_EQ(bytes.compare(0, 4, "CRAM"), 0);
        // The byte right after the "CRAM" magic holds the major version, which must be 3.
        EXPECT_EQ((int)bytes[4], 3);
        // The 9 bytes starting 38 bytes before the end must equal this fixed sequence exactly.
        EXPECT_EQ(bytes.substr(bytes.size() - 38, 9), std::string("\x0f\x00\x00\x00\xff\xff\xff\xff\x0f", 9));
        // A named output file gets a .crai beside it, in contrast with the standard-output case in
        // the next test.
        EXPECT_TRUE(exists(out + ".crai"));
    }
}

TEST(CramWriter, StandardOutputGetsNoIndex) {
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    Input in;
    FAHandle fa(kRef.c_str());
    // The test runs inside an empty directory, so any index written next to "-" would show up in
    // the listing below. The old directory is restored at the end.
    const std::string cwd = tmp / "cwd";
    ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    for (int parallel = 0; parallel < 2; ++parallel) {
        const std::string out = tmp / ("stdout" + std::to_string(parallel) + ".cram");
        // The output file is opened here and stdout is pointed at it, so "-" writes into a file
        // samtools can check.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        {
            // The writer lives inside this scope, so all its output is flushed into `fd` before
            // stdout is restored and the file is closed.
            StdoutTo redirect(fd);
            if (parallel) {
                std::unique_ptr<ParallelReadWriter> w(createParallelReadWriter("-", &fa, {}, "cram"));
                w->open(in.header());
                w->finish();
            } else {
                std::unique_ptr<ReadWriter> w(createReadWriter("-", &fa, {}, "cram"));
                w->open(nullptr, in.header(), 1, 1);
                EXPECT_EQ(w->doneBam(), 0) << w->statusText();
            }
        }
        ::close(fd);
        EXPECT_EQ(run("samtools quickcheck " + shellQuote(out)), 0) << parallel;
        // Nothing beside the output: no "-.crai" or "-.bai".
        EXPECT_EQ(output("ls -A " + shellQuote(cwd)), "") << parallel;
    }
    ASSERT_EQ(chdir(old), 0);
}

TEST(CramWriter, FailuresAreReported) {
    TempDir tmp;
    Input in;
    FAHandle fa(kRef.c_str());
    // The header cannot be written.
    for (int parallel = 0; parallel < 2; ++parallel) {
        try {
            if (parallel) {
                // Writes to /dev/full fail with ENOSPC. The failure must surface as a RuntimeError
                // at open, when the header is written.
                std::unique_ptr<ParallelReadWriter> w(createParallelReadWriter("/dev/full", &fa, {}, "cram"));
                w->open(in.header());
            } else {
                std::unique_ptr<ReadWriter> w(createReadWriter("/dev/full", &fa, {}, "cram"));
                w->open(nullptr, in.header(), 1, 0);
            }
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Error: Failed to write to /dev/full: No space left on device\n");
        }
    }
    // No reference for the final file.
    {
        // Without a reference, the error comes from open, not from creating the writer.
        std::unique_ptr<ParallelReadWriter> w(createParallelReadWriter(tmp / "o.cram", nullptr, {}, "cram"));
        try {
            w->open(in.header());
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find("CramWriter: cram output requires reference"), std::string::npos)
                << e.what();
        }
    }
    // Settings under which the record queue would write containers itself,
    // and bad option keys.
    EXPECT_THROW(delete createReadWriter(tmp / "o.cram", &fa, {{"multi_ref_per_slice", "2"}}, "cram"),
                 InvalidArgument);
    EXPECT_THROW(delete createReadWriter(tmp / "o.cram", &fa, {{"multi_ref_per_slice", "1"}, {"version", "1.0"}},
                                         "cram"),
                 InvalidArgument);
    {
        // The bad compressor is only noticed at open. Stderr is captured so whatever is printed
        // there stays out of the test log.
        std::unique_ptr<ReadWriter> w(createReadWriter(tmp / "o.cram", &fa, {{"compressor", "zstd"}}, "cram"));
        testing::internal::CaptureStderr();
        try {
            w->open(nullptr, in.header(), 1, 1);
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find("cram_write_options: Invalid compressor value zstd"),
                      std::string::npos)
                << e.what();
        }
        testing::internal::GetCapturedStderr();
    }
    // An empty read name.
    {
        std::unique_ptr<ReadWriter> w(createReadWriter(tmp / "n.cram", &fa, {}, "cram"));
        w->open(nullptr, in.header(), 1, 1);
        bam1_t* b = bam1_init();
        ASSERT_GT(in.handle->bam_read1(b), 0);
        // In a BAM record l_qname counts the terminating NUL, so a value of 1 leaves an empty
        // name.
        b->core.l_qname = 1;
        EXPECT_EQ(w->write(b), -1);
        // A failed write leaves status and statusText describing the record, and write itself
        // returns -1.
        EXPECT_EQ(w->status(), 64);
        EXPECT_STREQ(w->statusText(), "output empty query name");
        bam1_destroy(b);
    }
}

TEST(CramWriter, FailedEndIsReported) {
    // The end-of-file container cannot be written: the reader of the pipe
    // is gone once the header is through.
    Input in;
    FAHandle fa(kRef.c_str());
    // With SIGPIPE ignored, writing to a pipe with no reader fails with EPIPE instead of killing
    // the process.
    signal(SIGPIPE, SIG_IGN);
    for (int parallel = 0; parallel < 2; ++parallel) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // A 1 MiB pipe buffer lets the header be written while nobody reads yet.
        fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
        {
            StdoutTo redirect(p[1]);
            ::close(p[1]);
            if (parallel) {
                std::unique_ptr<ParallelReadWriter> w(createParallelReadWriter("-", &fa, {}, "cram"));
                w->open(in.header());
                ::close(p[0]);
                try {
                    w->finish();
                    ADD_FAILURE() << "no error";
                } catch (const RuntimeError& e) {
                    EXPECT_STREQ(e.what(), "Error: Failed to write to -: Broken pipe\n");
                }
            } else {
                std::unique_ptr<ReadWriter> w(createReadWriter("-", &fa, {}, "cram"));
                w->open(nullptr, in.header(), 1, 1);
                ::close(p[0]);
                // The serial writer reports the failure through its return value and status; the
                // parallel one throws instead.
                EXPECT_EQ(w->doneBam(), -1);
                EXPECT_EQ(w->status(), EPIPE);
                EXPECT_STREQ(w->statusText(), "Broken pipe");
            }
        }
    }
}

TEST(ParallelCramWriter, PartsWithoutContainers) {
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    Input in;
    FAHandle fa(kRef.c_str());
    const std::string out = tmp / "merged.cram";
    std::unique_ptr<ParallelReadWriter> w(createParallelReadWriter(out, &fa, {}, "cram"));
    w->open(in.header());
    // An empty piece: an empty part file and an empty CramData, or none.
    for (int withData = 0; withData < 2; ++withData) {
        // Two passes: an empty part file without CramData, then one with an empty CramData. Each
        // merge must remove its part file.
        auto* r = new ParallelReadWriter::Result();
        r->file = tmp.write("empty" + std::to_string(withData), "");
        if (withData) r->data = new CramData();
        w->merge(r);
        EXPECT_FALSE(exists(tmp / ("empty" + std::to_string(withData))));
    }
    // A part whose data nobody described is not dropped.
    auto* r = new ParallelReadWriter::Result();
    // A part that has bytes but no CramData describing them makes merge throw.
    r->file = tmp.write("lost", "some bytes of containers");
    try {
        w->merge(r);
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to merge tmp file " + r->file), std::string::npos) << e.what();
    }
    // The part file is kept after the failed merge, and the test deletes the Result itself.
    EXPECT_TRUE(exists(r->file));
    delete r;
    // The output that met the error is not completed.
    w->finish();
    w.reset();
    EXPECT_NE(run("samtools quickcheck " + shellQuote(out) + " 2>/dev/null"), 0);
    EXPECT_FALSE(exists(out + ".crai"));
}
