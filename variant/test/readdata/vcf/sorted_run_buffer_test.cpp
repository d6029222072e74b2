// The sorted run buffer: runs spilled at the memory limit, their ranges, and
// the lines read back in record order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "readdata/vcf/sorted_run_buffer.h"
#include "readdata/vcf/vcf_record_stream.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// chrM is 16569 long, so the random positions up to 16000 used below fall within it on every
// contig.
class RunBufferTest : public ::testing::Test {
protected:
    void SetUp() override { contigs = {{"chr1", 0, 100000000}, {"chr2", 0, 100000000}, {"chrM", 0, 16569}}; }

    // Every run of every file, merged by the heap stream.
    std::vector<std::string> readRuns(const VCFLineRecordHelper::RunMap& runs)
    {
        // Each run file gets one owning handle. Each byte range gets its own clone limited by
        // setRange, and all clones feed one merging stream.
        std::vector<std::unique_ptr<VCFHandle>> owners, clones;
        std::vector<VCFHandle*> raw;
        for (auto& [path, ranges] : runs) {
            owners.emplace_back(new VCFHandle("test", contigs, path));
            for (auto& r : ranges) {
                clones.emplace_back(owners.back()->clone());
                clones.back()->setRange(r.first, r.second);
                raw.push_back(clones.back().get());
            }
        }
        AggregateVCFRecordStream s(raw);
        std::vector<std::string> out;
        VCFLineRecord* rec = nullptr;
        while (s.next(rec)) out.emplace_back(rec->line);
        // The record still held after the last next is released here: its line with free and the
        // record itself with delete.
        if (rec) std::free(rec->line);
        delete rec;
        return out;
    }

    testutil::TempDir tmp_{"sorted_run_buffer_test"};
    std::string dir = tmp_.path;
    std::vector<Contig> contigs;
};

struct Keyed {
    int contig, position;
    std::string text;
    bool operator<(const Keyed& o) const
    {
        // Ties on contig and position are ordered by the full text. The expected output below
        // assumes this is also how the buffer orders equal keys.
        return std::tie(contig, position, text) < std::tie(o.contig, o.position, o.text);
    }
};

TEST_F(RunBufferTest, ShuffledLinesComeBackInOrderWithAOneMebibyteLimit)
{
    // A fixed seed keeps the shuffle and the run boundaries the same on every run.
    std::mt19937 rng(42);
    const char* names[] = {"chr1", "chr2", "chrM"};
    std::vector<Keyed> lines;
    for (int i = 0; i < 40000; ++i) {
        int c = int(rng() % 3), pos = int(rng() % 16000) + 1;
        char buf[1024];
        int n = snprintf(buf, sizeof buf, "%s\t%d\t%u\t%u\t%u\n", names[c], pos, unsigned(rng() % 1000),
                         unsigned(rng() % 50), unsigned(rng() % 7));
        lines.push_back({c, pos, std::string(buf, size_t(n))});
    }
    // Equal keys with different text, and identical lines.
    lines.push_back({1, 77, "chr2\t77\tb\tA\n"});
    lines.push_back({1, 77, "chr2\t77\ta\tA\n"});
    lines.push_back({1, 77, "chr2\t77\ta\tA\n"});
    std::shuffle(lines.begin(), lines.end(), rng);

    VCFLineRecordHelper buf("LocusCollector", dir + "/out/score.txt", dir, 1048576);
    int64_t bytes = 0;
    for (auto& l : lines) {
        buf.add(l.contig, l.position, l.text.c_str(), int(l.text.size()));
        bytes += int64_t(l.text.size()) + 1;
        // After every add, the buffered amount stays under the 1 MiB limit, so a run is written
        // out before the limit is reached.
        EXPECT_LT(buf.bufferedBytes, 1048576);
    }
    buf.flush();
    EXPECT_EQ(buf.output, nullptr);
    EXPECT_TRUE(buf.records.empty());
    EXPECT_TRUE(buf.blocks.empty());

    // One file (the default), its runs adjoining, each run sorted.
    ASSERT_EQ(buf.runs.size(), 1u);
    const auto& [path, ranges] = *buf.runs.begin();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir));
    EXPECT_EQ(fs::path(path).filename().string().rfind("score.txt_", 0), 0u);
    // bytes counts each line plus one. Divided by 1 MiB, it gives the least number of runs the
    // spills must have made.
    ASSERT_GE(ranges.size(), size_t(bytes / 1048576));
    EXPECT_EQ(ranges.front().first, 0);
    // The runs adjoin: the first starts at 0, each starts where the one before ended, and the last
    // ends at the file's size.
    for (size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].first, ranges[i - 1].second);
    const std::string text = testutil::slurp(path);
    EXPECT_EQ(int64_t(text.size()), ranges.back().second);
    for (auto& r : ranges) {
        std::vector<Keyed> run;
        std::istringstream in(text.substr(size_t(r.first), size_t(r.second - r.first)));
        for (std::string l; std::getline(in, l);) {
            std::string name = l.substr(0, l.find('\t'));
            // The key is rebuilt from the run's text: the contig index from the name, and the
            // position from the number after the first tab.
            int c = name == "chr1" ? 0 : name == "chr2" ? 1 : 2;
            run.push_back({c, std::atoi(l.c_str() + name.size() + 1), l + "\n"});
        }
        EXPECT_TRUE(std::is_sorted(run.begin(), run.end()));
    }

    std::vector<Keyed> sorted = lines;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> want;
    for (auto& k : sorted) want.push_back(k.text);
    EXPECT_EQ(readRuns(buf.runs), want);
}

TEST_F(RunBufferTest, LongLineGetsItsOwnBlockAndEmptyFlushWritesNothing)
{
    // The 2^40 limit means no spill happens during the adds. The empty temporary directory puts
    // the run next to the output name.
    VCFLineRecordHelper buf("test", dir + "/x.txt", "", int64_t(1) << 40);
    // "chr1\t5\t" is 7 bytes and the newline is 1, so the line is 2,000,000 bytes. The block grown
    // for it is one byte larger, and the next line starts a fresh 1 MiB block.
    std::string big = "chr1\t5\t" + std::string(2000000 - 8, 'A') + "\n";
    ASSERT_EQ(big.size(), 2000000u);
    buf.add(0, 5, big.c_str(), int(big.size()));
    EXPECT_EQ(buf.blockSize, 2000001);
    EXPECT_EQ(buf.blocks.size(), 1u);
    std::string small = "chr1\t4\tC\n";
    buf.add(0, 4, small.c_str(), int(small.size()));
    EXPECT_EQ(buf.blocks.size(), 2u);
    EXPECT_EQ(buf.blockSize, 1048576);
    buf.flush();
    // No temporary directory: the file name's own directory.
    ASSERT_EQ(buf.runs.size(), 1u);
    EXPECT_EQ(fs::path(buf.runs.begin()->first).parent_path(), fs::path(dir));
    // The small line at position 4 is written before the big one at 5.
    EXPECT_EQ(testutil::slurp(buf.runs.begin()->first), small + big);

    VCFLineRecordHelper none("test", dir + "/none.txt", dir, 1000);
    // A flush with nothing added records no run and creates no file named after the output.
    none.flush();
    EXPECT_TRUE(none.runs.empty());
    EXPECT_TRUE(none.currentPath.empty());
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir)) files += e.path().filename().string().rfind("none.txt", 0) == 0;
    EXPECT_EQ(files, 0u);
}

TEST_F(RunBufferTest, RunsShareOneFileOrGetOneEach)
{
    // The setting is read once per process: the case of 0 runs in a child.
    const char* setting = std::getenv("vcf_merge_one_file_per_worker");
    const bool separate = setting && std::strtol(setting, nullptr, 10) == 0;
    EXPECT_EQ(VCFLineRecordHelper::oneFilePerWorker(), !separate);
    // With a limit of 20, a and b are 11 bytes each but count 24 together, which forces the first
    // run. Each run is written sorted: b then a, and at flush d then c. The ranges then measure 22
    // and 44 bytes of file.
    VCFLineRecordHelper buf("test", dir + "/runs.txt", dir, 20);
    std::string a = "chr2\t9\tx\tx\n", b = "chr1\t3\tx\tx\n", c = "chr1\t2\ty\ty\n", d = "chr1\t1\tz\tz\n";
    buf.add(1, 9, a.c_str(), int(a.size()));
    buf.add(0, 3, b.c_str(), int(b.size())); // 24 bytes: first run
    buf.add(0, 2, c.c_str(), int(c.size()));
    buf.add(0, 1, d.c_str(), int(d.size())); // second run
    buf.flush();
    const int64_t e1 = int64_t(a.size() + b.size()), e2 = e1 + int64_t(c.size() + d.size());
    if (!separate) {
        ASSERT_EQ(buf.runs.size(), 1u);
        EXPECT_EQ(buf.runs.begin()->second, (std::vector<std::pair<int64_t, int64_t>>{{0, e1}, {e1, e2}}));
        EXPECT_EQ(testutil::slurp(buf.runs.begin()->first), b + a + d + c);
        // Only the parent with no setting starts the child, so the child, which runs with the
        // setting at 0, does not start another. /proc/pid/exe reruns this same binary, limited to
        // this test.
        if (!setting) {
            const std::string cmd = "vcf_merge_one_file_per_worker=0 /proc/" + std::to_string(getpid()) +
                                    "/exe --gtest_filter=RunBufferTest.RunsShareOneFileOrGetOneEach >/dev/null";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << "the run with one file per run failed";
        }
    } else {
        // With one file per run, each file holds a single range starting at 0 and ending at its
        // size.
        ASSERT_EQ(buf.runs.size(), 2u);
        std::vector<std::string> texts;
        for (auto& [p, r] : buf.runs) {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].first, 0);
            texts.push_back(testutil::slurp(p));
            EXPECT_EQ(int64_t(texts.back().size()), r[0].second);
        }
        std::sort(texts.begin(), texts.end());
        std::vector<std::string> want{b + a, d + c};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(texts, want);
    }
    // Both layouts merge to one order by contig and position across the two runs.
    EXPECT_EQ(readRuns(buf.runs), (std::vector<std::string>{d, c, b, a}));
}

TEST_F(RunBufferTest, UnwritableDirectoryIsReported)
{
    // The temporary directory does not exist, so add still succeeds and the error is raised by
    // flush when it writes the run.
    VCFLineRecordHelper buf("LocusCollector", "score.txt", dir + "/missing", 1 << 20);
    std::string a = "chr1\t1\tx\n";
    buf.add(0, 1, a.c_str(), int(a.size()));
    EXPECT_THROW(buf.flush(), RuntimeError);
}

} // namespace
