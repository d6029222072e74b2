// CRAM writers: outputs read back by samtools and by our reader, indexes
// against samtools index, part files merged by the parallel writer, and the
// failures they report.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/bam_writer.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stream.h"
#include "readdata/cram/cram_writer.h"
#include "readdata/cram/parallel_cram_writer.h"
#include "readdata/fasta/fa_handle.h"
#include "support/example_input.h"
#include "support/test_util.h"

using namespace testutil;

namespace {

// A reference to kExampleBam, so every test reads the same example input.
const std::string& kInput = kExampleBam;
const std::string kRef = std::string(RAVELITH_SOURCE_DIR) + "/example/ref.fa";

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// The @SQ lines of a file's header as samtools prints them.
std::string sqLines(const std::string& file)
{
    // Keeps only the header lines that begin with "@SQ", each one ending in a newline.
    std::string out;
    for (const std::string& l : lines(output("samtools view -H " + shellQuote(file))))
        if (l.compare(0, 3, "@SQ") == 0) out += l + "\n";
    return out;
}

// Standard output pointed at `fd` for the life of the object.
struct StdoutTo {
    // stdout is flushed first so earlier buffered output still goes to the old target. fd 1 is
    // then saved with dup and pointed at fd. The caller keeps fd and may close it right after
    // construction, since fd 1 holds its own duplicate.
    explicit StdoutTo(int fd)
    {
        std::fflush(stdout);
        saved = ::dup(1);
        ::dup2(fd, 1);
    }
    // Flushes once more so that output written under the redirect lands in fd, then restores the
    // saved descriptor and closes the saved copy.
    ~StdoutTo()
    {
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
    }
    int saved;
};

} // namespace

// parallel 0 tests the direct writer and parallel 1 the parallel writer. Each writes the example
// header with no records and must produce a file that samtools accepts, with zero records.
TEST(CRAMWriter, OutputWithoutRecordsHasHeaderChecksumsAndEnd)
{
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    ExampleInput in;
    FAHandle fa(kRef.c_str());
    for (int parallel = 0; parallel < 2; ++parallel) {
        const std::string out = tmp / ("empty" + std::to_string(parallel) + ".cram");
        if (parallel) {
            std::unique_ptr<ParallelReadWriter> w(createParallelReadWriter(out, &fa, {}, "cram"));
            ASSERT_NE(dynamic_cast<ParallelCRAMWriter*>(w.get()), nullptr);
            w->open(in.header());
            w->finish();
        } else {
            std::unique_ptr<ReadWriter> w(createReadWriter(out, &fa, {}, "CRAM"));
            ASSERT_NE(dynamic_cast<CRAMWriter*>(w.get()), nullptr);
            w->open(nullptr, in.header(), 1, 1);
            ASSERT_EQ(w->doneBam(), 0) << w->statusText();
        }
        EXPECT_EQ(run("samtools quickcheck " + shellQuote(out)), 0);
        EXPECT_EQ(output("samtools view -c " + shellQuote(out)), "0\n");
        // Every @SQ line carries the M5 that samtools dict computes.
        const std::string dict = output("samtools dict " + shellQuote(kRef));
        for (const std::string& l : lines(sqLines(out))) {
            const size_t at = l.find("M5:");
            ASSERT_NE(at, std::string::npos) << l;
            // "M5:" plus 32 hex digits makes 35 characters. That whole field must appear somewhere
            // in samtools dict's output for the same reference.
            EXPECT_NE(dict.find(l.substr(at, 35)), std::string::npos) << l << "\n" << dict;
        }
        // The version 3.0 end-of-file container closes the file.
        const std::string bytes = slurp(out);
        // bytes[4] is the major version byte that follows "CRAM". The last 38 bytes must be the
        // end container, whose first nine bytes are compared.
        ASSERT_GT(bytes.size(), 38u);
        EXPECT_EQ(bytes.compare(0, 4, "CRAM"), 0);
        EXPECT_EQ((int)bytes[4], 3);
        EXPECT_EQ(bytes.substr(bytes.size() - 38, 9), std::string("\x0f\x00\x00\x00\xff\xff\xff\xff\x0f", 9));
        // The index is written beside the output as path + ".crai".
        EXPECT_TRUE(exists(out + ".crai"));
    }
}

// The working directory is switched to an empty directory. If a writer named an index after "-",
// that file would appear there, and ls -A would list it.
TEST(CRAMWriter, StandardOutputGetsNoIndex)
{
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    ExampleInput in;
    FAHandle fa(kRef.c_str());
    const std::string cwd = tmp / "cwd";
    ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    for (int parallel = 0; parallel < 2; ++parallel) {
        const std::string out = tmp / ("stdout" + std::to_string(parallel) + ".cram");
        // This file becomes the writer's standard output through StdoutTo.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        {
            // The writer is destroyed inside this scope, before the redirect is undone, so
            // everything it writes goes to the file before fd is closed.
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
        // The parallel index is included in the failure message so a failure shows which writer
        // kind broke.
        EXPECT_EQ(run("samtools quickcheck " + shellQuote(out)), 0) << parallel;
        // Nothing beside the output: no "-.crai" or "-.bai".
        EXPECT_EQ(output("ls -A " + shellQuote(cwd)), "") << parallel;
    }
    // Restores the working directory the test started in.
    ASSERT_EQ(chdir(old), 0);
}

TEST(CRAMWriter, FailuresAreReported)
{
    TempDir tmp;
    ExampleInput in;
    FAHandle fa(kRef.c_str());
    // The header cannot be written.
    for (int parallel = 0; parallel < 2; ++parallel) {
        try {
            if (parallel) {
                // Every write to /dev/full fails with ENOSPC. Both writer kinds must report this
                // by throwing RuntimeError from open, while writing the header.
                std::unique_ptr<ParallelReadWriter> w(createParallelReadWriter("/dev/full", &fa, {}, "cram"));
                w->open(in.header());
            } else {
                std::unique_ptr<ReadWriter> w(createReadWriter("/dev/full", &fa, {}, "cram"));
                w->open(nullptr, in.header(), 1, 0);
            }
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Error: Failed to write to /dev/full: No space left on device");
        }
    }
    // No reference for the final file.
    {
        // Creating the parallel writer with no reference succeeds. The refusal comes only at open.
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
    EXPECT_THROW(delete createReadWriter(tmp / "o.cram", &fa, {{"multi_ref_per_slice", "2"}}, "cram"), InvalidArgument);
    // Creation itself throws for these option sets, so delete runs only if creation wrongly
    // returns a writer.
    EXPECT_THROW(
        delete createReadWriter(tmp / "o.cram", &fa, {{"multi_ref_per_slice", "1"}, {"version", "1.0"}}, "cram"),
        InvalidArgument);
    {
        // An unknown compressor passes creation but is refused at open. stderr is captured so that
        // whatever the writer prints stays out of the test log, and the captured text is dropped
        // at the end.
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
        // An l_qname of 1 leaves only the terminating byte, which makes an empty name. write must
        // return -1 and set status 64 with the matching text.
        b->core.l_qname = 1;
        EXPECT_EQ(w->write(b), -1);
        EXPECT_EQ(w->status(), 64);
        EXPECT_STREQ(w->statusText(), "output empty query name");
        bam1_destroy(b);
    }
}

TEST(CRAMWriter, FailedEndIsReported)
{
    // The end-of-file container cannot be written: the reader of the pipe
    // is gone once the header is through.
    ExampleInput in;
    FAHandle fa(kRef.c_str());
    // With SIGPIPE ignored, a write to a pipe with no reader fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    for (int parallel = 0; parallel < 2; ++parallel) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // The pipe buffer is enlarged to 1 MiB so the header can be written with nobody reading.
        fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
        {
            // Once stdout holds a duplicate of the write end, the original is closed. Closing the
            // read end after open then makes the next write hit a broken pipe.
            StdoutTo redirect(p[1]);
            ::close(p[1]);
            if (parallel) {
                std::unique_ptr<ParallelReadWriter> w(createParallelReadWriter("-", &fa, {}, "cram"));
                w->open(in.header());
                ::close(p[0]);
                try {
                    // For the parallel writer, the end container is written in finish, which
                    // throws. The direct writer instead reports through doneBam, status and
                    // statusText.
                    w->finish();
                    ADD_FAILURE() << "no error";
                } catch (const RuntimeError& e) {
                    EXPECT_STREQ(e.what(), "Error: Failed to write to -: Broken pipe");
                }
            } else {
                std::unique_ptr<ReadWriter> w(createReadWriter("-", &fa, {}, "cram"));
                w->open(nullptr, in.header(), 1, 1);
                ::close(p[0]);
                EXPECT_EQ(w->doneBam(), -1);
                EXPECT_EQ(w->status(), EPIPE);
                EXPECT_STREQ(w->statusText(), "Broken pipe");
            }
        }
    }
    // Containers that cannot be written: the write that cuts one fails, and
    // so does doneBam.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        StdoutTo redirect(p[1]);
        ::close(p[1]);
        // With bases_per_container at 5000, containers are cut during write calls. So some write
        // must fail with EPIPE before doneBam, which then also fails.
        std::unique_ptr<ReadWriter> w(createReadWriter("-", &fa, {{"bases_per_container", "5000"}}, "cram"));
        w->open(nullptr, in.header(), 1, 1);
        ::close(p[0]);
        bam1_t* b = bam1_init();
        int failed = 0;
        for (int i = 0; i < 500 && in.handle->bam_read1(b) > 0; ++i)
            if (w->write(b) < 0) failed++;
        bam1_destroy(b);
        EXPECT_GT(failed, 0);
        EXPECT_EQ(w->status(), EPIPE);
        EXPECT_EQ(w->doneBam(), -1);
    }
}

// Empty pieces are merged with and without an empty CRAMData. A non-empty part with no data must
// be refused and kept. After that error, finish must leave an output that samtools rejects and
// that has no .crai.
TEST(ParallelCRAMWriter, PartsWithoutContainers)
{
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    ExampleInput in;
    FAHandle fa(kRef.c_str());
    const std::string out = tmp / "merged.cram";
    std::unique_ptr<ParallelReadWriter> w(createParallelReadWriter(out, &fa, {}, "cram"));
    w->open(in.header());
    // An empty piece: an empty part file and an empty CRAMData, or none.
    for (int withData = 0; withData < 2; ++withData) {
        auto r = std::make_unique<ParallelReadWriter::Result>();
        // tmp.write creates the part file with the given contents and returns its path.
        r->file = tmp.write("empty" + std::to_string(withData), "");
        if (withData) r->data = new CRAMData();
        w->merge(std::move(r));
        // Merging an empty piece removes its part file.
        EXPECT_FALSE(exists(tmp / ("empty" + std::to_string(withData))));
    }
    // A part whose data nobody described is not dropped.
    auto r = std::make_unique<ParallelReadWriter::Result>();
    const std::string lost = tmp.write("lost", "some bytes of containers");
    r->file = lost;
    try {
        w->merge(std::move(r));
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        // A failed run (status 255), not a bad option.
        EXPECT_NE(std::string(e.what()).find("Failed to merge tmp file " + lost), std::string::npos) << e.what();
    }
    EXPECT_TRUE(exists(lost));
    // The output that met the error is not completed.
    w->finish();
    w.reset();
    EXPECT_NE(run("samtools quickcheck " + shellQuote(out) + " 2>/dev/null"), 0);
    EXPECT_FALSE(exists(out + ".crai"));
}

namespace {

// Fields from one container header. slices holds num_landmarks, which is one landmark per slice.
struct ContainerInfo {
    int32_t ref, records, slices;
    int64_t counter, bases, position;
};

// The data containers of a CRAM file, as their headers say.
std::vector<ContainerInfo> containers(const std::string& path)
{
    // Reads each container header and then seeks over the container's length bytes, which lands on
    // the next header. The loop ends when no header is read or a seek fails.
    std::vector<ContainerInfo> out;
    cram_file* fd = cram_file_open(path.c_str(), "r");
    EXPECT_NE(fd, nullptr) << path;
    if (!fd) return out;
    while (cram_container_rec* c = cram_container_read_header(fd)) {
        // The end-of-file container is the only one left out: zero records, reference id -1 and no
        // landmarks.
        const bool eof = c->num_records == 0 && c->ref_seq_id == -1 && c->num_landmarks == 0;
        if (!eof)
            out.push_back(ContainerInfo{c->ref_seq_id, c->num_records, c->num_landmarks, c->record_counter,
                                        c->num_bases, c->position});
        const int32_t len = c->length;
        cram_container_destroy(c);
        if (cram_stream_seek(fd->fp, len, SEEK_CUR) < 0) break;
    }
    cram_file_close(fd);
    return out;
}

// The fields samtools prints for every record but the tags, in file order.
std::string records(const std::string& file)
{
    // Columns 1 to 11 are the fixed SAM fields, so the tags are dropped.
    return capture("samtools view -T " + shellQuote(kRef) + " " + shellQuote(file) + " | cut -f 1-11");
}

// The same through our reader.
std::string ourRecords(const std::string& file)
{
    // Only name, flag, reference id, position and sequence length are listed, one record per line.
    FAHandle fa(kRef.c_str());
    std::unique_ptr<BAMHandle> h(openBAMHandle(file.c_str(), &fa, false));
    EXPECT_EQ(h->readHeader(), 0);
    bam1_t* b = bam1_init();
    std::string out;
    int n = 0;
    while (h->bam_read1(b) > 0) {
        out += std::string(bam1_qname(b)) + "\t" + std::to_string(b->core.flag) + "\t" + std::to_string(b->core.tid) +
               "\t" + std::to_string(b->core.pos) + "\t" + std::to_string(b->core.l_qseq) + "\n";
        n++;
    }
    bam1_destroy(b);
    return out;
}

// Regions used both for count comparisons with samtools and for fetching through the .bai. They
// range from whole references to a single base.
const char* const kRegions[] = {
    "chrA",     "chrA:1-1000", "chrA:16380-16390", "chrA:50000-50100", "chrA:119000-120000", "chrB:30000-40000",
    "chrB:1-1", "chrM",        "chrM:4990-5000"};

// A copy of the example input, direct mode, with the writer options.
// With a pool, the containers after the first whose trials were recorded
// are encoded on it.
void copyDirect(const std::string& out, const WriterOptions& opts, thread_coop* pool)
{
    // ASSERT failures in here end only copyDirect. The calling test then goes on to check whatever
    // file was left.
    ExampleInput in;
    FAHandle fa(kRef.c_str());
    std::unique_ptr<ReadWriter> w(createReadWriter(out, &fa, opts, "cram"));
    w->open(nullptr, in.header(), 1, 1);
    // The pool is attached after open, before the first record is written.
    if (pool) w->setAsync(pool);
    bam1_t* b = bam1_init();
    int rc;
    while ((rc = in.handle->bam_read1(b)) > 0) ASSERT_GE(w->write(b), 0) << w->statusText();
    bam1_destroy(b);
    ASSERT_EQ(rc, 0);
    // With a pool, trials must have been recorded at least once. At least one queue slot must also
    // be outside the free list when the writes end.
    if (pool) {
        auto* cw = static_cast<CRAMWriter*>(w.get());
        EXPECT_GE(cw->recordedTrials, 1);
        ASSERT_NE(cw->queue, nullptr);
        EXPECT_LT(cw->queue->free.size(), cw->queue->slots.size());
    }
    ASSERT_EQ(w->doneBam(), 0) << w->statusText();
}

// What every CRAM copy of the example input must satisfy: samtools and our
// reader see the input's records, and our .crai answers like samtools
// index of the same file.
void expectFaithfulCopy(const TempDir& tmp, const std::string& out)
{
    // A copy must match the input in samtools' fields and in our reader's fields. Its .crai must
    // match samtools index of the same bytes, and its region counts must match the input's.
    EXPECT_EQ(run("samtools quickcheck " + shellQuote(out)), 0);
    EXPECT_EQ(records(out), records(kInput));
    EXPECT_EQ(ourRecords(out), ourRecords(kInput));
    ASSERT_TRUE(exists(out + ".crai"));
    const std::string theirs = tmp / "theirs.cram";
    // samtools indexes a copy so that our .crai beside out is not overwritten.
    ASSERT_EQ(run("cp " + shellQuote(out) + " " + shellQuote(theirs) + " && samtools index " + shellQuote(theirs)), 0);
    EXPECT_EQ(capture("zcat " + shellQuote(out + ".crai")), capture("zcat " + shellQuote(theirs + ".crai")));
    for (const char* r : kRegions)
        EXPECT_EQ(output("samtools view -c -T " + shellQuote(kRef) + " " + shellQuote(out) + " " + r),
                  output("samtools view -c " + shellQuote(kInput) + " " + r))
            << r;
}

} // namespace

TEST(CRAMWriter, CopiesReadBack)
{
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    // A pool of three threads is shared by both asynchronous cases and stopped at the end.
    thread_coop pool(nullptr);
    pool.start(3);
    struct Case {
        const char* what;
        WriterOptions options;
        bool async;
    } cases[] = {
        {"default", {}, false},
        // Containers must hold half a slice for their trials to be
        // recorded, which starts the encoding on the pool.
        {"pool, small containers", {{"bases_per_container", "20000"}, {"reads_per_slice", "300"}}, true},
        {"version 2.1", {{"version", "2.1"}, {"bases_per_container", "50000"}, {"reads_per_slice", "800"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case writes to the same path, so each one replaces the previous file.
        const std::string out = tmp / "copy.cram";
        copyDirect(out, c.options, c.async ? &pool : nullptr);
        expectFaithfulCopy(tmp, out);
        // Record counters run on across containers, in write order.
        int64_t n = 0;
        // Each container's record counter must equal the sum of the records in all the containers
        // before it. The final sum must match the input's record count.
        for (const ContainerInfo& ci : containers(out)) {
            EXPECT_EQ(ci.counter, n);
            n += ci.records;
        }
        EXPECT_EQ(output("samtools view -c " + shellQuote(kInput)), std::to_string(n) + "\n");
    }
    pool.stop();
}

TEST(CRAMWriter, ContainersAreCut)
{
    TempDir tmp;
    // Needs no samtools: the containers are read back through our own file layer.
    ExampleInput probe;
    // Reference changes cut the container before the new reference's first
    // record; bases_per_container=1000 after the record that reaches 1000
    // bases; reads_per_slice=50 when the container holds 50 records.
    {
        const std::string out = tmp / "bases.cram";
        copyDirect(out, {{"bases_per_container", "1000"}}, nullptr);
        std::vector<ContainerInfo> cs = containers(out);
        ASSERT_GT(cs.size(), 10u);
        for (size_t i = 0; i + 1 < cs.size(); i++) {
            // -2 is never expected as a container's reference id, so each container holds a single
            // reference.
            EXPECT_NE(cs[i].ref, -2);
            if (cs[i + 1].ref == cs[i].ref) {
                // A container followed by one on the same reference was cut by size. It has
                // reached 1000 bases, and the bound allows the last record to add less than 300
                // more.
                EXPECT_GE(cs[i].bases, 1000) << i;
                EXPECT_LT(cs[i].bases, 1000 + 300) << i;
            }
        }
    }
    {
        const std::string out = tmp / "records.cram";
        // No container holds more than 50 records, and any container followed by one on the same
        // reference is full. More than ten full containers show that this limit really did the
        // cutting.
        copyDirect(out, {{"reads_per_slice", "50"}}, nullptr);
        std::vector<ContainerInfo> cs = containers(out);
        int full = 0;
        for (size_t i = 0; i < cs.size(); i++) {
            EXPECT_LE(cs[i].records, 50) << i;
            if (cs[i].records == 50) full++;
            if (i + 1 < cs.size() && cs[i + 1].ref == cs[i].ref) {
                EXPECT_EQ(cs[i].records, 50) << i;
            }
        }
        EXPECT_GT(full, 10);
        std::set<int32_t> refs;
        for (const ContainerInfo& c : cs) refs.insert(c.ref);
        EXPECT_EQ(refs.count(-2), 0u);
    }
}

TEST(CRAMWriter, BaiIndexAnswersRegions)
{
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    const std::string out = tmp / "bai.cram";
    // The output_index_file option names a .bai, which replaces the .crai.
    copyDirect(out, {{"output_index_file", out + ".bai"}, {"bases_per_container", "30000"}}, nullptr);
    ASSERT_TRUE(exists(out + ".bai"));
    ASSERT_FALSE(exists(out + ".crai"));
    FAHandle fa(kRef.c_str());
    std::unique_ptr<BAMHandle> h(openBAMHandle(out.c_str(), &fa, true));
    ASSERT_EQ(h->readHeader(), 0);
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    const bam1_header_t* hd = h->header;
    for (const char* r : kRegions) {
        std::string region = r;
        std::string name = region.substr(0, region.find(':'));
        int tid = -1;
        for (int i = 0; i < hd->n_targets; i++)
            if (name == hd->target_name[i]) tid = i;
        ASSERT_GE(tid, 0);
        uint32_t beg = 0, end = hd->target_len[tid];
        if (region.find(':') != std::string::npos) {
            const std::string span = region.substr(region.find(':') + 1);
            // 1-based inclusive regions become 0-based half-open spans. For example, "chrA:1-1000"
            // gives beg 0 and end 1000. A bare name covers 0 to the reference length.
            beg = (uint32_t)std::stoul(span.substr(0, span.find('-'))) - 1;
            end = (uint32_t)std::stoul(span.substr(span.find('-') + 1));
        }
        int n = 0;
        for (fs->seek(tid, beg, end, 0); fs->current; fs->next()) {
            const bam1_t* b = fs->current;
            // A record whose cached end equals beg and that starts before beg is skipped, so the
            // count matches samtools for the same region.
            if (b->cachedEnd == (int32_t)beg && b->core.pos < (int32_t)beg) continue;
            n++;
        }
        EXPECT_EQ(std::to_string(n) + "\n", output("samtools view -c " + shellQuote(kInput) + " " + r)) << r;
    }
}

TEST(ParallelCRAMWriter, PartsMergeIntoOneFile)
{
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    thread_coop pool(nullptr);
    pool.start(3);
    ExampleInput in;
    FAHandle fa(kRef.c_str());
    const std::string out = tmp / "merged.cram";
    // Small containers: thousands of them, record counters past 16383 (a
    // longer number in the slice headers), index entries in several batches.
    const WriterOptions opts = {{"bases_per_container", "1000"}};
    std::unique_ptr<ParallelReadWriter> merged(createParallelReadWriter(out, &fa, opts, "cram"));
    merged->open(in.header());
    // Parts cut inside references; the third is empty; the last is written
    // without index entries (read back in sequence).
    const int cuts[] = {9000, 20000, 20000, 25000, 1 << 30};
    bam1_t* b = bam1_init();
    int rc = in.handle->bam_read1(b);
    int n = 0;
    for (int p = 0; p < 5; ++p) {
        const std::string part = tmp / ("part" + std::to_string(p));
        std::unique_ptr<ReadWriter> w(createReadWriter(out, &fa, opts, "cram"));
        // The part is written to its own file under the final output's name. Part 4 is opened
        // without index entries.
        w->open(part.c_str(), in.header(), 0, p == 4 ? 0 : 1);
        // Odd-numbered parts encode on the pool, so both modes are merged.
        if (p % 2) w->setAsync(&pool);
        for (; rc > 0 && n < cuts[p]; rc = in.handle->bam_read1(b), ++n) ASSERT_GE(w->write(b), 0) << w->statusText();
        ASSERT_EQ(w->doneBam(), 0) << w->statusText();
        CRAMData* d = dynamic_cast<CRAMData*>(w->data);
        ASSERT_NE(d, nullptr);
        if (p == 2) {
            EXPECT_TRUE(d->containers.empty());
        } else {
            EXPECT_FALSE(d->containers.empty());
            // Bodies only: no file definition, header or end container.
            EXPECT_NE(slurp(part).compare(0, 4, "CRAM"), 0);
            if (p != 4)
                EXPECT_GE(d->entries.size(), d->containers.size());
            else
                EXPECT_TRUE(d->entries.empty());
        }
        auto r = std::make_unique<ParallelReadWriter::Result>();
        r->file = part;
        // The CRAMData moves into the Result, and w->data is cleared so only the Result refers to
        // it.
        r->data = w->data;
        w->data = nullptr;
        merged->merge(std::move(r));
        // merge consumes the part file and deletes it.
        EXPECT_FALSE(exists(part));
    }
    ASSERT_EQ(rc, 0);
    bam1_destroy(b);
    merged->finish();
    merged.reset();
    pool.stop();

    EXPECT_EQ(run("samtools quickcheck " + shellQuote(out)), 0);
    EXPECT_EQ(records(out), records(kInput));
    int64_t next = 0;
    std::vector<ContainerInfo> cs = containers(out);
    ASSERT_GT(cs.size(), 2000u);
    for (const ContainerInfo& c : cs) {
        ASSERT_EQ(c.counter, next);
        next += c.records;
    }
    // 27870 is the example input's record count, reached by the running counters across all the
    // merged parts.
    EXPECT_EQ(next, 27870);
    // Our reader checks every container's length and landmarks while it
    // builds an index, and the record counters when asked.
    setenv("cram_check_record_counter", "1", 1);
    EXPECT_EQ(ourRecords(out), ourRecords(kInput));
    {
        const std::string copy = tmp / "check.cram";
        ASSERT_EQ(run("cp " + shellQuote(out) + " " + shellQuote(copy)), 0);
        CRAMIndex built(copy.c_str(), &fa, "2");
    }
    unsetenv("cram_check_record_counter");
    // The index entries of the parts that had them, at their final offsets:
    // the lines of samtools index of the same file from the first container
    // of the last part on are missing, the others are the same.
    const std::string theirs = tmp / "theirs.cram";
    ASSERT_EQ(run("cp " + shellQuote(out) + " " + shellQuote(theirs) + " && samtools index " + shellQuote(theirs)), 0);
    const std::vector<std::string> ours = lines(capture("zcat " + shellQuote(out + ".crai")));
    const std::vector<std::string> want = lines(capture("zcat " + shellQuote(theirs + ".crai")));
    // Part 4 wrote no entries, so our .crai stops early. Every line it does have must equal
    // samtools' line at the same position.
    ASSERT_LT(ours.size(), want.size());
    for (size_t i = 0; i < ours.size(); i++) ASSERT_EQ(ours[i], want[i]) << i;
}

TEST(CRAMWriter, DriverWritesCramAtAnyThreadCount)
{
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    // The driver runs at 1 and 4 threads. Each output must be a faithful copy with continuous
    // record counters.
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        const std::string out = tmp / (std::string("t") + threads + ".cram");
        SpawnResult r =
            runDriver({"-t", threads, "-r", kRef, "-i", kInput, "--algo", "ReadWriter", "--output_format", "cram",
                       "--cram_write_options", "bases_per_container=200000,reads_per_slice=1000", out});
        ASSERT_EQ(r.status, 0) << r.err;
        expectFaithfulCopy(tmp, out);
        int64_t next = 0;
        for (const ContainerInfo& c : containers(out)) {
            ASSERT_EQ(c.counter, next);
            next += c.records;
        }
    }
    // Only the .bai when the environment asks for it; it answers like the
    // .crai.
    setenv("CRAM_INDEX_OUTPUT_FORMAT", "BAI", 1);
    const std::string out = tmp / "bai.cram";
    SpawnResult r = runDriver({"-t", "4", "-r", kRef, "-i", kInput, "--algo", "ReadWriter", out});
    // The variable is unset right after the run so it cannot affect later tests.
    unsetenv("CRAM_INDEX_OUTPUT_FORMAT");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(out + ".bai"));
    EXPECT_FALSE(exists(out + ".crai"));
    EXPECT_EQ(records(out), records(kInput));
}

TEST(CRAMWriter, DriverRefusesWriteOptionsItCannotWrite)
{
    TempDir tmp;
    struct Case {
        const char* options;
        const char* message;
    };
    // Each option string is paired with the message the driver must print when refusing it. Some
    // values fail on their own; the last fails only in combination with reads_per_slice.
    const Case cases[] = {
        {"version=1.1", "cram_write_options: Invalid version value 1.1"},
        {"version=1.0,no_ref=1", "cram_write_options: Invalid no_ref value 1"},
        {"version=4.0", "cram_write_options: Invalid version value 4.0"},
        {"compression_level=12", "cram_write_options: Invalid compression_level value 12"},
        {"compression_level=-3", "cram_write_options: Invalid compression_level value -3"},
        {"reads_per_slice=0", "cram_write_options: Invalid reads_per_slice value 0"},
        {"reads_per_slice=abc", "cram_write_options: Invalid reads_per_slice value abc"},
        {"reads_per_slice=100000000", "cram_write_options: Invalid reads_per_slice value 100000000"},
        {"slices_per_container=-1", "cram_write_options: Invalid slices_per_container value -1"},
        {"reads_per_slice=100000,slices_per_container=1000",
         "cram_write_options: Invalid slices_per_container value 1000"},
    };
    const std::string out = tmp / "o.cram";
    for (const Case& c : cases) {
        for (const char* threads : {"1", "2"}) {
            SCOPED_TRACE(std::string(c.options) + " -t " + threads);
            // A refused output leaves no index files behind.
            ASSERT_EQ(run("rm -f " + shellQuote(out) + "*"), 0);
            SpawnResult r = runDriver({"-t", threads, "-r", kRef, "-i", kInput, "--algo", "ReadWriter",
                                       "--cram_write_options", c.options, out});
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            // The refusal must come from option checking, not from a write that already started.
            EXPECT_EQ(r.err.find("cram write error"), std::string::npos) << r.err;
            EXPECT_FALSE(exists(out + ".crai"));
            EXPECT_FALSE(exists(out + ".bai"));
        }
    }
}

TEST(CRAMWriter, Version20AndLimitsAreWritten)
{
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    // Version 2.0, compression level 0 with one read per slice and three slices per container, and
    // level 9 each must produce a faithful copy.
    for (const char* options :
         {"version=2.0", "compression_level=0,reads_per_slice=1,slices_per_container=3", "compression_level=9"}) {
        SCOPED_TRACE(options);
        const std::string out = tmp / "o.cram";
        SpawnResult r = runDriver(
            {"-t", "2", "-r", kRef, "-i", kInput, "--algo", "ReadWriter", "--cram_write_options", options, out});
        ASSERT_EQ(r.status, 0) << r.err;
        expectFaithfulCopy(tmp, out);
    }
}

TEST(CRAMWriter, NoRefKeepsMdAndNm)
{
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    // Name, flag and every MD and NM field of each record (a duplicate
    // shows), sorted: records at one position may change places.
    auto whole = [](const std::string& file) {
        // Keeps name, flag and every MD or NM field of each record, so a duplicated tag shows as
        // an extra field. Sorting with LC_ALL=C puts the lines in byte order.
        return capture("samtools view " + shellQuote(file) +
                       " | awk '{s=$1\"\\t\"$2; for(i=12;i<=NF;i++) if($i ~ /^(MD|NM):/) s=s\"\\t\"$i; print s}'"
                       " | LC_ALL=C sort");
    };
    const std::string want = whole(kInput);
    // The input must carry both MD and NM tags, or the comparison would prove nothing.
    ASSERT_NE(want.find("\tMD:Z:"), std::string::npos);
    ASSERT_NE(want.find("\tNM:i:"), std::string::npos);
    for (const char* version : {"3.0", "2.1"}) {
        SCOPED_TRACE(version);
        const std::string out = tmp / (std::string("n") + version + ".cram");
        SpawnResult r = runDriver({"-t", "2", "-r", kRef, "-i", kInput, "--algo", "ReadWriter", "--cram_write_options",
                                   std::string("no_ref=1,version=") + version, out});
        ASSERT_EQ(r.status, 0) << r.err;
        // samtools needs no reference for it, and gives each tag back once.
        EXPECT_EQ(whole(out), want);
        // Our reader (with a reference at hand, regeneration allowed) too.
        const std::string back = tmp / "back.bam";
        // The no-reference file is read back through the driver with a reference available and
        // written as BAM for the same comparison.
        r = runDriver({"-t", "2", "-r", kRef, "-i", out, "--algo", "ReadWriter", back});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(whole(back), want);
    }
}

TEST(CramReader, ReadGroupNamedUnknownIsKeptAfter1x)
{
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    // A samtools-made 3.0 file whose only read group is named UNKNOWN.
    const std::string sam = tmp / "u.sam", cram = tmp / "u.cram";
    // Builds a SAM from the input with every ID:ex1 and RG:Z:ex1 renamed to UNKNOWN, converts it
    // with samtools to a 3.0 CRAM and indexes it.
    ASSERT_EQ(run("(samtools view -H " + shellQuote(kInput) + " | sed 's/ID:ex1/ID:UNKNOWN/'; samtools view " +
                  shellQuote(kInput) + " | sed 's/RG:Z:ex1/RG:Z:UNKNOWN/') > " + shellQuote(sam) +
                  " && samtools view -C --output-fmt-option version=3.0 -T " + shellQuote(kRef) + " -o " +
                  shellQuote(cram) + " " + shellQuote(sam) + " && samtools index " + shellQuote(cram)),
              0);
    const std::string n = output("samtools view -c " + shellQuote(sam));
    FAHandle fa(kRef.c_str());
    std::unique_ptr<BAMHandle> h(openBAMHandle(cram.c_str(), &fa, false));
    ASSERT_EQ(h->readHeader(), 0);
    bam1_t* b = bam1_init();
    int total = 0, unknown = 0;
    while (h->bam_read1(b) > 0) {
        total++;
        const uint8_t* rg = bam1_aux_get(b, "RG");
        // bam1_aux_get returns a pointer to the type character, with the string value right after
        // it.
        if (rg && *rg == 'Z' && std::string((const char*)rg + 1) == "UNKNOWN") unknown++;
    }
    bam1_destroy(b);
    EXPECT_EQ(std::to_string(total) + "\n", n);
    // Every record read back by our reader must carry RG:Z:UNKNOWN.
    EXPECT_EQ(unknown, total);
    // Written by us, samtools sees the read group too (it drops one named
    // UNKNOWN from the read group series, so ours keeps it as a tag).
    const std::string out = tmp / "w.cram";
    SpawnResult r = runDriver({"-t", "2", "-r", kRef, "-i", cram, "--algo", "ReadWriter", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The number of lines with RG:Z:UNKNOWN in samtools' view of our copy must equal the input's
    // record count.
    EXPECT_EQ(output("samtools view -T " + shellQuote(kRef) + " " + shellQuote(out) + " | grep -c 'RG:Z:UNKNOWN'"), n);
}
