// Parallel BAM writer: part files written by part writers (plain and
// pool-compressed) merged in genome order into one output that samtools and
// Picard read through its index; empty outputs, damaged parts, parts out of
// order, and outputs that met an error.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_writer.h"
#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_record.h"

#include "support/example_input.h"
#include "support/test_util.h"

using namespace testutil;

namespace {

// The names in a directory, sorted, without the dot entries.
std::vector<std::string> listDir(const std::string& path)
{
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

const std::string& kInput = kExampleBam;

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

off_t fileSize(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// One traversal piece: the records of [beg, end) of a contig (tid -1: the
// records without a reference), written at a compression level, with or
// without the pool.
struct Piece {
    int32_t tid;
    int32_t beg, end;
    const char* level;
    bool async;
};

// Writes each piece to a part file the way the read-writing engines do and
// returns the results in genome order.
std::vector<std::unique_ptr<ParallelReadWriter::Result>> writeParts(const TempDir& tmp,
                                                                    const std::vector<Piece>& pieces, thread_coop* pool)
{
    ExampleInput in;
    std::vector<bam1_t*> records;
    for (;;) {
        bam1_t* b = bam1_init();
        if (in.handle->bam_read1(b) <= 0) {
            bam1_destroy(b);
            break;
        }
        records.push_back(b);
    }
    std::vector<std::unique_ptr<ParallelReadWriter::Result>> results;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        std::unique_ptr<ReadWriter> w(
            createReadWriter(tmp / "out.bam", nullptr, {{"bam_compression", p.level}}, "bam"));
        std::string part = tmp / ("part_" + std::to_string(i) + ".bam");
        w->open(part.c_str(), in.handle->header, 0, 1);
        if (p.async) w->setAsync(pool);
        for (bam1_t* b : records) {
            bool inPiece =
                p.tid < 0 ? b->core.tid < 0 : b->core.tid == p.tid && b->core.pos >= p.beg && b->core.pos < p.end;
            if (inPiece) {
                EXPECT_EQ(w->write(b), 0);
            }
        }
        EXPECT_EQ(w->doneBam(), 0);
        auto r = std::make_unique<ParallelReadWriter::Result>();
        r->file = w->file;
        r->data = w->data;
        w->data = nullptr;
        results.push_back(std::move(r));
    }
    for (bam1_t* b : records) bam1_destroy(b);
    return results;
}

std::vector<Piece> genomePieces()
{
    std::vector<Piece> pieces;
    // chrA in one piece of over 4 MiB uncompressed (all 16 buffers cycle).
    pieces.push_back({0, 0, 120000, "0", false});
    for (int32_t beg = 0; beg < 60000; beg += 7000) pieces.push_back({1, beg, beg + 7000, "6", (beg / 7000) % 2 == 1});
    pieces.push_back({2, 0, 5000, "1", true});
    pieces.push_back({2, 5000, 10000, "1", false}); // empty piece
    pieces.push_back({-1, 0, 0, "6", true});
    return pieces;
}

void expectFaithfulCopy(const std::string& out, const std::string& indexPath)
{
    EXPECT_EQ(run("samtools quickcheck '" + out + "'"), 0);
    EXPECT_EQ(output("samtools view '" + out + "'"), output("samtools view '" + kInput + "'"));
    if (indexPath == out + ".bai") {
        EXPECT_EQ(output("samtools idxstats '" + out + "'"), output("samtools idxstats '" + kInput + "'"));
    }
    for (const char* r : {"chrA:1-1000", "chrA:60000-60100", "chrB:6990-7010", "chrB:13900-14100", "chrB:30000-40000",
                          "chrM", "chrM:4990-5000"})
        EXPECT_EQ(output("samtools view -c -X '" + out + "' '" + indexPath + "' " + r),
                  output("samtools view -c '" + kInput + "' " + r))
            << r;
    // The merged index equals the one built by scanning the output.
    BAMIndex merged(out.c_str(), 0, "0");
    std::string linked = out + ".cmp.bam";
    ASSERT_EQ(run("ln -sf '" + out + "' '" + linked + "' && ln -sf '" + indexPath + "' '" + linked + ".bai'"), 0);
    merged.load(linked.c_str());
    BAMIndex scanned("unused", 0, 0, 0);
    ASSERT_EQ(BAMIndex::build(&scanned, out.c_str()), 0);
    std::ostringstream diff;
    EXPECT_TRUE(merged.compare(scanned, diff)) << diff.str();
    for (int r = 0; r < merged.n_ref; ++r) {
        EXPECT_EQ(merged.imap[r], scanned.imap[r]) << r;
        EXPECT_EQ(merged.lmap[r], scanned.lmap[r]) << r;
    }
    EXPECT_EQ(merged.no_coor, scanned.no_coor);
    unlink(linked.c_str());
    unlink((linked + ".bai").c_str());
}

TEST(ParallelBAMWriter, MergedPartsMakeAFaithfulCopy)
{
    TempDir tmp;
    thread_coop pool(nullptr);
    pool.start(3);
    auto results = writeParts(tmp, genomePieces(), &pool);
    pool.stop();
    ASSERT_GT(fileSize(results[0]->file), 4 << 20);
    ExampleInput in;
    std::unique_ptr<ParallelReadWriter> w(
        createParallelReadWriter(tmp / "out.bam", nullptr, {{"bam_compression", "6"}}, "bam"));
    w->open(in.handle->header);
    // The header blocks are made in memory: nothing lies beside the output.
    for (const std::string& name : listDir(tmp.path))
        EXPECT_TRUE(name == "out.bam" || name.rfind("part_", 0) == 0) << name;
    for (auto& r : results) {
        std::string part = r->file;
        w->merge(std::move(r));
        EXPECT_FALSE(exists(part)) << part; // deleted once merged
    }
    w->finish();
    off_t size = fileSize(tmp / "out.bam");
    w->finish(); // does nothing the second time
    EXPECT_EQ(fileSize(tmp / "out.bam"), size);
    w.reset();
    EXPECT_EQ(listDir(tmp.path), (std::vector<std::string>{"out.bam", "out.bam.bai"}));
    expectFaithfulCopy(tmp / "out.bam", tmp / "out.bam.bai");
    if (run("command -v PicardCommandLine >/dev/null 2>&1") == 0) {
        std::string text;
        run("PicardCommandLine ValidateSamFile -I '" + (tmp / "out.bam") + "' -MODE SUMMARY 2>&1", &text);
        EXPECT_NE(text.find("No errors found"), std::string::npos) << text;
    }
}

TEST(ParallelBAMWriter, NoPartGivesAValidEmptyOutput)
{
    TempDir tmp;
    ExampleInput in;
    std::unique_ptr<ParallelReadWriter> w(
        createParallelReadWriter(tmp / "empty.bam", nullptr, {{"output_index_file", tmp / "idx.bai"}}, "bam"));
    w->open(in.handle->header);
    w->finish();
    EXPECT_EQ(run("samtools quickcheck '" + (tmp / "empty.bam") + "'"), 0);
    EXPECT_EQ(output("samtools view -c '" + (tmp / "empty.bam") + "'"), "0\n");
    EXPECT_EQ(output("samtools view -H '" + (tmp / "empty.bam") + "' | grep -c '^@SQ'"), "3\n");
    EXPECT_TRUE(exists(tmp / "idx.bai"));
    EXPECT_FALSE(exists(tmp / "empty.bam.bai"));
    EXPECT_EQ(output("samtools view -c -X '" + (tmp / "empty.bam") + "' '" + (tmp / "idx.bai") + "' chrA"), "0\n");
}

TEST(ParallelBAMWriter, PartsOfEndOfFileBlockOnlyOrTooShort)
{
    TempDir tmp;
    ExampleInput in;
    ParallelBAMWriter w(tmp / "out.bam", {});
    w.open(in.handle->header);
    int64_t before = w.offset;
    // A part of only the end-of-file block (an empty part) adds nothing.
    std::string eofOnly = tmp / "eof_only";
    ASSERT_EQ(run("head -c 0 /dev/null | bgzip -c > '" + eofOnly + "'"), 0);
    ASSERT_EQ(fileSize(eofOnly), 28);
    std::string shortPart = tmp / "short";
    ASSERT_EQ(run("head -c 27 '" + eofOnly + "' > '" + shortPart + "'"), 0);
    auto r = std::make_unique<ParallelReadWriter::Result>();
    r->file = eofOnly;
    w.merge(std::move(r));
    EXPECT_EQ(w.offset, before);
    // 27 bytes cannot hold the end-of-file block.
    r = std::make_unique<ParallelReadWriter::Result>();
    r->file = shortPart;
    try {
        w.merge(std::move(r));
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Corrupted file " + shortPart);
    }
    EXPECT_TRUE(exists(shortPart)); // left on disk for inspection
}

TEST(ParallelBAMWriter, OutputThatMetAnErrorIsNeverCompleted)
{
    TempDir tmp;
    thread_coop pool(nullptr);
    pool.start(2);
    auto results = writeParts(tmp, {{1, 0, 30000, "1", false}, {1, 30000, 60000, "1", true}}, &pool);
    pool.stop();
    ExampleInput in;
    // An index of an earlier run of the same output.
    ASSERT_EQ(run("cp '" + kInput + ".bai' '" + (tmp / "out.bam.bai") + "'"), 0);
    {
        std::unique_ptr<ParallelReadWriter> w(createParallelReadWriter(tmp / "out.bam", nullptr, {}, "bam"));
        w->open(in.handle->header);
        w->merge(std::move(results[0]));
        // A part whose index data went missing cannot be indexed.
        auto noData = std::make_unique<ParallelReadWriter::Result>();
        noData->file = results[1]->file;
        EXPECT_THROW(w->merge(std::move(noData)), RuntimeError);
        auto missing = std::make_unique<ParallelReadWriter::Result>();
        missing->file = tmp / "no_such_part";
        EXPECT_THROW(w->merge(std::move(missing)), RuntimeError);
        results[1].reset();
    } // destroyed after the error
    // The output never takes its name, so no reader takes it for complete,
    // and no index is saved: the earlier run's index stays as it was.
    EXPECT_FALSE(exists(tmp / "out.bam"));
    EXPECT_NE(run("samtools quickcheck '" + (tmp / "out.bam") + "' 2>/dev/null"), 0);
    EXPECT_EQ(testutil::slurp(kInput + ".bai"), testutil::slurp(tmp / "out.bam.bai"));

    // Parts handed over out of genome order stop the writer the same way,
    // and a later finish refuses to complete the output.
    results = writeParts(tmp, {{1, 30000, 60000, "1", false}, {1, 0, 30000, "1", false}}, nullptr);
    std::unique_ptr<ParallelReadWriter> w(createParallelReadWriter(tmp / "out2.bam", nullptr, {}, "bam"));
    w->open(in.handle->header);
    w->merge(std::move(results[0]));
    try {
        w->merge(std::move(results[1]));
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Reads are not sorted"), std::string::npos) << e.what();
    }
    EXPECT_THROW(w->finish(), RuntimeError);
    w.reset();
    EXPECT_NE(run("samtools quickcheck '" + (tmp / "out2.bam") + "' 2>/dev/null"), 0);
    EXPECT_FALSE(exists(tmp / "out2.bam.bai"));
}

TEST(ParallelBAMWriter, OpenFailuresAreReported)
{
    TempDir tmp;
    ExampleInput in;
    ParallelBAMWriter w(tmp / "no/such/dir/out.bam", {});
    try {
        w.open(in.handle->header);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to open file " + (tmp / "no/such/dir/out.bam")),
                  std::string::npos);
    }
    // A contig longer than a .bai can address.
    bam1_header_t* h = bam1_header_dup(in.handle->header);
    h->target_len[1] = 0x20000000u;
    ParallelBAMWriter big(tmp / "big.bam", {});
    testing::internal::CaptureStderr();
    EXPECT_THROW(big.open(h), RuntimeError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Contig chrB length 536870912 is out of range for bam index\n");
    bam1_header_destroy(h);
    free(h);
}

} // namespace
