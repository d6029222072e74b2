// Record streams over VCF-like files: ranges, spans, batch boundaries, the
// heap merge and the producer-thread stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_record_stream.h"
#include "support/test_util.h"

namespace {

// Small blocks, so that a few hundred lines cross many batch boundaries.
// Set before anything reads the process-wide value.
const bool kSmallBlocks = [] {
    setenv("VCF_MAX_LEN", "4K", 1);
    return true;
}();

namespace fs = std::filesystem;

class VcfStreamTest : public ::testing::Test {
protected:
    void SetUp() override { contigs = {{"chr1", 0, 1000000}, {"chr2", 0, 1000000}, {"chr3", 0, 1000000}}; }

    std::string write(const std::string& name, const std::string& text) { return tmp_.write(name, text); }
    static std::string line(const char* ctg, int pos, const char* ref = "A", const char* info = ".")
    {
        return std::string(ctg) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\tC\t50\tPASS\t" + info + "\n";
    }
    // Every record of a handle's range, as text.
    std::vector<std::string> readAll(VCFHandle& h)
    {
        std::vector<std::string> out;
        VCFHandle::FetchState st(&h);
        for (bool ok = st.fill(); ok; ok = st.next()) out.emplace_back(st.current->line);
        return out;
    }
    static std::vector<std::string> drain(VCFRecordStream& s)
    {
        std::vector<std::string> out;
        VCFLineRecord* rec = nullptr;
        while (s.next(rec)) {
            EXPECT_EQ(std::strlen(rec->line), size_t(rec->length));
            out.emplace_back(rec->line);
        }
        if (rec) {
            std::free(rec->line);
            delete rec;
        }
        return out;
    }
    // n shuffled data lines over the three contigs, plus the same sorted in
    // record order.
    static void makeLines(int n, unsigned seed, std::vector<std::string>& shuffled, std::vector<std::string>& sorted)
    {
        std::mt19937 rng(seed);
        const char* names[] = {"chr1", "chr2", "chr3"};
        std::vector<std::pair<std::pair<int, int>, std::string>> keyed;
        for (int i = 0; i < n; ++i) {
            int c = int(rng() % 3), pos = int(rng() % 5000) + 1;
            std::string ref(1 + rng() % 4, 'G');
            keyed.push_back(
                {{c, pos}, line(names[c], pos, ref.c_str(), ("DP=" + std::to_string(rng() % 100)).c_str())});
        }
        shuffled.clear();
        for (auto& k : keyed) shuffled.push_back(k.second);
        std::sort(keyed.begin(), keyed.end());
        sorted.clear();
        for (auto& k : keyed) sorted.push_back(k.second);
    }

    testutil::TempDir tmp_{"vcf_record_stream_test"};
    std::string dir = tmp_.path;
    std::vector<Contig> contigs;
};

TEST(VcfSizeTest, ReadsTheSettingWithItsSuffix) { EXPECT_EQ(vcfMaxLen(), 4096); }

TEST_F(VcfStreamTest, SpansFromReferenceOrEndKey)
{
    struct Case {
        const char* info;
        int span;
    } cases[] = {
        {".", 3}, {"END=250", 151}, {"DP=3;END=250", 151}, {"XEND=250", 3}, {"DP=3;XEND=250;AF=1", 3},
    };
    for (const auto& c : cases) {
        std::string p = write("span.vcf", line("chr1", 100, "ACG", c.info));
        VCFHandle h("test", contigs, p);
        VCFHandle::FetchState st(&h);
        ASSERT_TRUE(st.fill()) << c.info;
        EXPECT_EQ(st.current->span, c.span) << c.info;
        EXPECT_EQ(st.current->position, 100);
        EXPECT_EQ(st.current->contig, 0);
    }
    // Four columns only: the reference runs to the line break.
    std::string p = write("four.vcf", "chr2\t7\t.\tACGT\n");
    VCFHandle h("test", contigs, p);
    VCFHandle::FetchState st(&h);
    ASSERT_TRUE(st.fill());
    EXPECT_EQ(st.current->span, 4);
    EXPECT_EQ(st.current->contig, 1);
}

TEST_F(VcfStreamTest, RangesHeadersAndUnknownContigs)
{
    std::string hdr = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::string a = line("chr1", 5), b = line("chrX", 6), c = line("chr1", 9), d = line("chr2", 1);
    std::string p = write("r.vcf", hdr + a + b + c + d);
    VCFHandle owner("test", contigs, p);

    std::unique_ptr<VCFHandle> all(owner.clone());
    all->setRange(0, -1);
    EXPECT_EQ(readAll(*all), (std::vector<std::string>{a, c, d}));
    EXPECT_EQ(all->skippedLines.load(), 1); // chrX, counted once the state closed

    // A range ending exactly after a line stops there; 0 reads to the end.
    const int64_t s = int64_t(hdr.size()), e = s + int64_t(a.size() + b.size() + c.size());
    std::unique_ptr<VCFHandle> mid(owner.clone());
    mid->setRange(s, e);
    EXPECT_EQ(readAll(*mid), (std::vector<std::string>{a, c}));
    std::unique_ptr<VCFHandle> tail(owner.clone());
    tail->setRange(e, 0);
    EXPECT_EQ(readAll(*tail), (std::vector<std::string>{d}));

    // Only header lines: nothing, and the heap stream ends at once.
    std::string hp = write("h.vcf", hdr);
    VCFHandle ho("test", contigs, hp);
    AggregateVCFRecordStream agg({&ho});
    EXPECT_TRUE(agg.heap->empty());
    EXPECT_TRUE(drain(agg).empty());

    // A last line without its line break gets one.
    std::string np = write("n.vcf", "chr3\t4\t.\tA\tC");
    VCFHandle hn("test", contigs, np);
    EXPECT_EQ(readAll(hn), (std::vector<std::string>{"chr3\t4\t.\tA\tC\n"}));
}

TEST_F(VcfStreamTest, BadInputIsReported)
{
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"chr1\t5\n", "is corrupted"},
        {"chr1 5 . A C\n", "is corrupted"},
        {"chr1\tfive\t.\tA\n", "is corrupted"},
        {"chr1\t9\t.\tA\nchr1\t5\t.\tA\n", "is not sorted: chr1:5 comes after chr1:9"},
        {"chr2\t1\t.\tA\nchr1\t5\t.\tA\n", "is not sorted: chr1:5 comes after chr2:1"},
    };
    for (const auto& c : cases) {
        std::string p = write("bad.vcf", c.text);
        VCFHandle h("sorter", contigs, p);
        try {
            readAll(h);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
        }
    }
    // A line longer than the line buffer.
    std::string p = write("long.vcf", "chr1\t1\t.\t" + std::string(5000, 'A') + "\n");
    VCFHandle h("sorter", contigs, p);
    EXPECT_THROW(readAll(h), RuntimeError);
    EXPECT_THROW(VCFHandle("sorter", contigs, dir + "/missing.vcf"), RuntimeError);
    // A truncated BGZF file is a read error, not a short file.
    std::string gz = dir + "/t.vcf.gz";
    {
        IOHandle* out = IOHandle::openCompressed(gz.c_str(), "w");
        for (int i = 1; i <= 3000; ++i) out->printf("%s", line("chr1", i).c_str());
        ASSERT_EQ(out->close(), 0);
        delete out;
    }
    fs::resize_file(gz, fs::file_size(gz) - 40);
    VCFHandle hg("sorter", contigs, gz);
    EXPECT_THROW(readAll(hg), RuntimeError);
}

TEST_F(VcfStreamTest, BatchBoundariesKeepOrderAndHeapMergesInRecordOrder)
{
    // Lines of about 200 bytes, so that 4 KiB blocks hold ~20 each and the
    // line that does not fit opens the next batch.
    std::vector<std::string> shuffled, sorted;
    makeLines(3000, 7, shuffled, sorted);
    for (size_t i = 0; i < sorted.size(); i += 3)
        sorted[i].insert(sorted[i].size() - 1, ";PAD=" + std::string(150, 'x'));
    // Deal the sorted lines into three files; one line appears in two.
    std::string texts[3];
    for (size_t i = 0; i < sorted.size(); ++i) texts[i % 3] += sorted[i];
    std::vector<std::string> expect = sorted;
    texts[1] = sorted[0] + texts[1];
    expect.insert(expect.begin(), sorted[0]);
    std::vector<std::unique_ptr<VCFHandle>> hs;
    std::vector<VCFHandle*> raw;
    for (int i = 0; i < 3; ++i) {
        hs.emplace_back(new VCFHandle("test", contigs, write("d" + std::to_string(i) + ".vcf", texts[i])));
        raw.push_back(hs.back().get());
    }
    // Each file on its own reads back unchanged across batch boundaries.
    {
        std::vector<std::string> one;
        for (size_t i = 0; i < sorted.size(); i += 3) one.push_back(sorted[i]);
        std::unique_ptr<VCFHandle> c(hs[0]->clone());
        EXPECT_EQ(readAll(*c), one);
    }
    AggregateVCFRecordStream agg(raw);
    std::vector<std::string> got = drain(agg);
    std::vector<std::string> want = expect;
    ASSERT_EQ(got.size(), want.size());
    std::vector<std::string> sg = got, sw = want;
    std::sort(sg.begin(), sg.end());
    std::sort(sw.begin(), sw.end());
    EXPECT_EQ(sg, sw);
    // The exact order: contig index, position, then the bytes of the line.
    auto key = [&](const std::string& s) {
        int c = s[3] - '1';
        int p = std::atoi(s.c_str() + 5);
        return std::make_tuple(c, p, s);
    };
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(key(got[i - 1]), key(got[i])) << i;
}

TEST_F(VcfStreamTest, AsyncStreamCarriesRecordsAndErrors)
{
    // More records than one buffer holds.
    std::vector<std::string> shuffled, sorted;
    makeLines(12000, 11, shuffled, sorted);
    std::string all;
    for (auto& s : sorted) all += s;
    std::string p = write("big.vcf", all);
    VCFHandle h("test", contigs, p);
    {
        AsyncAggregateVCFRecordStream s(new AggregateVCFRecordStream({&h}));
        EXPECT_EQ(drain(s), sorted);
    }
    // Exactly one buffer's worth: the producer then hands over an empty
    // buffer, which the consumer passes by.
    {
        std::vector<std::string> first(sorted.begin(), sorted.begin() + 5120);
        std::string t;
        for (auto& s : first) t += s;
        VCFHandle h5("test", contigs, write("full.vcf", t));
        AsyncAggregateVCFRecordStream s(new AggregateVCFRecordStream({&h5}));
        EXPECT_EQ(drain(s), first);
    }
    // An empty inner stream: the first next is false.
    {
        std::string e = write("empty.vcf", "#only a header\n");
        VCFHandle he("test", contigs, e);
        AsyncAggregateVCFRecordStream s(new AggregateVCFRecordStream({&he}));
        VCFLineRecord* rec = nullptr;
        EXPECT_FALSE(s.next(rec));
        EXPECT_EQ(rec, nullptr);
    }
    // A corrupted line late in the input ends the merge in the consumer.
    {
        std::string bad = write("bad.vcf", all + "chr3\t99999\n");
        VCFHandle hb("test", contigs, bad);
        AsyncAggregateVCFRecordStream s(new AggregateVCFRecordStream({&hb}));
        size_t n = 0;
        try {
            VCFLineRecord* rec = nullptr;
            std::unique_ptr<VCFLineRecord, void (*)(VCFLineRecord*)> guard(nullptr, [](VCFLineRecord* r) {
                if (r) std::free(r->line);
                delete r;
            });
            while (s.next(rec)) {
                guard.release();
                guard.reset(rec);
                ++n;
            }
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("is corrupted"), std::string::npos);
        }
        EXPECT_LE(n, sorted.size());
    }
    // Destroyed before it is drained: returns without waiting for the input.
    {
        VCFHandle h2("test", contigs, p);
        auto* s = new AsyncAggregateVCFRecordStream(new AggregateVCFRecordStream({&h2}));
        VCFLineRecord* rec = nullptr;
        ASSERT_TRUE(s->next(rec));
        delete s;
        std::free(rec->line);
        delete rec;
    }
}

TEST_F(VcfStreamTest, CursorOrderPutsExhaustedCursorsLast)
{
    std::string p = write("c.vcf", line("chr1", 5) + line("chr1", 7));
    VCFHandle h1("test", contigs, p), h2("test", contigs, p);
    AggregateVCFRecordStream s1({&h1});
    VCFRecordStream::FetchState a(&s1), none(nullptr);
    ASSERT_NE(a.record, nullptr);
    vcf_record_stream_iterator_cmp cmp;
    EXPECT_TRUE(cmp(&none, &a));
    EXPECT_FALSE(cmp(&a, &none));
    a.advance();
    EXPECT_EQ(a.record->position, 7);
    a.advance();
    EXPECT_EQ(a.record, nullptr);
    EXPECT_EQ(a.stream, nullptr);
}

} // namespace
