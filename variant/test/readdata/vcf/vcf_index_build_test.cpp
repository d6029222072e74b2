// Copying a VCF with its index, index entries resolved after background
// compression, and the choice of the index kind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/index/linear_index.h"
#include "readdata/index/tabix.h"
#include "readdata/vcf/vcf_index_build.h"
#include "support/test_util.h"
#include "readdata/vcf_index_test_util.h"

namespace {

using testutil::TempDirTest;

class VcfIndexBuildTest : public TempDirTest {
protected:
    // Tells whether anything exists at the path, using stat.
    bool exists(const std::string& p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
    // The error text of copyAndIndexVcf, or "" when it succeeded.
    std::string copyError(const char* input, const char* output, thread_coop* pool = nullptr)
    {
        // A null pool copies synchronously; any Exception is turned into its message so cases can
        // match text.
        try {
            copyAndIndexVcf("test", pool, input, output);
        } catch (const Exception& e) {
            return e.what();
        }
        return "";
    }
    // Reference answer: scans every data line and keeps those on the contig whose extent overlaps
    // the half-open [beg, end). For example, a record spanning [100, 101) is not returned for the
    // query [101, 200).
    std::vector<std::string> brute(const std::string& text, const std::string& contig, uint32_t beg, uint32_t end)
    {
        std::vector<std::string> out;
        std::istringstream ss(text);
        std::string line;
        while (std::getline(ss, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::string c;
            uint32_t s, e;
            vcftest::lineExtent(line, c, s, e);
            if (c == contig && s < end && e > beg) out.push_back(line);
        }
        return out;
    }
};

TEST_F(VcfIndexBuildTest, CompressedCopyMatchesBgzipAndTabix)
{
    // The comparison needs the external tools, so the test is skipped when any of them is missing.
    if (!testutil::haveTool("tabix") || !testutil::haveTool("bgzip") || !testutil::haveTool("bcftools"))
        GTEST_SKIP() << "tabix/bgzip/bcftools not installed";
    std::string text = vcftest::simulatedVcf(3, 3, 4000);
    std::string vcf = path("in.vcf");
    testutil::writeFile(vcf, text);

    thread_coop pool(nullptr);
    // Three worker threads serve the pool run; the other run passes no pool and compresses on the
    // calling thread.
    pool.start(3);
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "pool" : "synchronous");
        std::string out = path(async ? "pool.vcf.gz" : "sync.vcf.gz");
        ASSERT_EQ(copyError(vcf.c_str(), out.c_str(), async ? &pool : nullptr), "");
        // Decompressing the copy must give back the input bytes exactly.
        EXPECT_EQ(testutil::capture("bgzip -dc '" + out + "'"), text);
        // bcftools reads the file and its index.
        int st = 0;
        // bcftools can only select region chr2 through an index; st receives its exit status. The
        // generated text has 4000 records on chr2.
        std::string n = testutil::capture("bcftools view -H '" + out + "' chr2 | wc -l", &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(std::stoi(n), 4000);

        // The tool's own index of the same file.
        std::string twin = path(async ? "pool_twin.vcf.gz" : "sync_twin.vcf.gz");
        // The twin has the same bytes as our output, so tabix's own index of it is the reference
        // to compare against.
        ASSERT_EQ(std::system(("cp '" + out + "' '" + twin + "' && tabix -p vcf '" + twin + "'").c_str()), 0);

        Tabix ours{GenomeIndex::Param()};
        ASSERT_TRUE(ours.load(out.c_str()));
        // The fixed seed keeps the regions the same on every run. Every fourth region spans up to
        // 60000 bases, the others up to 2000.
        std::mt19937 rng(5);
        std::string script;
        std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> regions;
        for (int i = 0; i < 200; ++i) {
            std::string c = "chr" + std::to_string(1 + rng() % 3);
            uint32_t b = rng() % 700000, len = 1 + rng() % (i % 4 == 0 ? 60000 : 2000);
            regions.push_back({c, {b, b + len}});
            // tabix takes 1-based inclusive ranges, so b+1..b+len covers the 0-based half-open [b,
            // b+len).
            std::string reg = c + ":" + std::to_string(b + 1) + "-" + std::to_string(b + len);
            // tabix with our index, then with its own.
            script += "echo '@@'; tabix '" + out + "' " + reg + "; echo '%%'; tabix '" + twin + "' " + reg + "; ";
        }
        // A single shell runs all 400 tabix calls. Errors go to the same stream, so any failure
        // shows up as a mismatch.
        std::string all = testutil::capture("sh -c \"" + script + "\" 2>&1");
        std::istringstream ss(all);
        std::string line;
        std::vector<std::vector<std::string>> withOurs, withTheirs;
        bool theirs = false;
        while (std::getline(ss, line)) {
            if (line == "@@") {
                withOurs.emplace_back();
                withTheirs.emplace_back();
                theirs = false;
            } else if (line == "%%") {
                theirs = true;
            } else {
                (theirs ? withTheirs : withOurs).back().push_back(line);
            }
        }
        // Each region starts with one "@@" marker, so the group count must equal the region count.
        ASSERT_EQ(withOurs.size(), regions.size());
        size_t nonEmpty = 0;
        for (size_t i = 0; i < regions.size(); ++i) {
            const auto& r = regions[i];
            EXPECT_EQ(withOurs[i], withTheirs[i]) << r.first << ":" << r.second.first;
            // The library query through our loaded index must agree with tabix using its own
            // index.
            EXPECT_EQ(vcftest::queryLines(ours, out, r.first, r.second.first, r.second.second), withTheirs[i])
                << r.first << ":" << r.second.first;
            nonEmpty += !withTheirs[i].empty();
        }
        // More than half of the regions must hit records, so the comparison is not passed by empty
        // results alone.
        EXPECT_GT(nonEmpty, 100u);
    }
    pool.stop();
    // Background compression changes nothing in the data or the index.
    EXPECT_EQ(testutil::slurp(path("sync.vcf.gz")), testutil::slurp(path("pool.vcf.gz")));
    // Both runs must produce byte-identical data and byte-identical .tbi files.
    EXPECT_EQ(testutil::slurp(path("sync.vcf.gz.tbi")), testutil::slurp(path("pool.vcf.gz.tbi")));
}

TEST_F(VcfIndexBuildTest, InPlaceAndPlainCopies)
{
    std::string text = vcftest::simulatedVcf(9, 2, 1500);
    std::string vcf = path("in.vcf");
    testutil::writeFile(vcf, text);

    // Plain output: a .idx with byte offsets.
    std::string plain = path("copy.vcf");
    // Output without .gz is copied as plain text and gets a .idx index.
    ASSERT_EQ(copyError(vcf.c_str(), plain.c_str()), "");
    EXPECT_EQ(testutil::slurp(plain), text);
    ASSERT_TRUE(exists(plain + ".idx"));
    LinearIndex li{GenomeIndex::Param()};
    ASSERT_TRUE(li.load(plain.c_str()));
    EXPECT_EQ(li.header.path, plain); // the output's name, not its temporary one

    // In place, on a bgzip-compressed file written by us without an index.
    std::string gz = path("inplace.vcf.gz");
    {
        std::unique_ptr<IOHandle> out(IOHandle::openCompressed(gz.c_str(), "w"));
        out->write(text.data(), text.size());
        ASSERT_EQ(out->close(), 0);
    }
    // A null output indexes the input itself instead of copying it.
    ASSERT_EQ(copyError(gz.c_str(), nullptr), "");
    Tabix tb{GenomeIndex::Param()};
    ASSERT_TRUE(tb.load(gz.c_str()));
    // Contigs follow the header's order.
    ASSERT_EQ(tb.contigs.size(), 2u);
    EXPECT_STREQ(tb.contigs[0].name, "chr1");
    EXPECT_EQ(tb.contigs[0].length, 0u); // a loaded .tbi carries no lengths

    std::mt19937 rng(3);
    for (int i = 0; i < 150; ++i) {
        std::string c = "chr" + std::to_string(1 + rng() % 2);
        uint32_t b = rng() % 500000, e = b + 1 + rng() % 5000;
        // Each random region is checked against the brute-force scan through both index kinds.
        auto want = brute(text, c, b, e);
        EXPECT_EQ(vcftest::queryLines(li, plain, c, b, e), want) << c << ":" << b;
        EXPECT_EQ(vcftest::queryLines(tb, gz, c, b, e), want) << c << ":" << b;
    }
}

TEST_F(VcfIndexBuildTest, BadInputGivesClearErrors)
{
    const std::string head = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    struct Case {
        const char* what;
        std::string body;
        const char* output;
        const char* error; // "" for success
    };
    const std::vector<Case> cases = {
        {"contig reappears",
         "1\t5\t.\tA\tT\t.\t.\t.\n2\t5\t.\tA\tT\t.\t.\t.\n3\t5\t.\tA\tT\t.\t.\t.\n2\t9\t.\tA\tT\t.\t.\t.\n", "o.vcf.gz",
         "is not sorted at line 6 (2:9)"},
        {"start goes back", "1\t50\t.\tA\tT\t.\t.\t.\n1\t40\t.\tA\tT\t.\t.\t.\n", "o.vcf",
         "is not sorted at line 4 (1:40)"},
        {"too few fields", "1\t50\t.\n", "o.vcf.gz", "Too few fields at line 3"},
        {"last line without newline", "1\t50\t.\tA\tT\t.\t.\t.", "o.vcf.gz", "Truncated file"},
        {"bad position", "1\tx50\t.\tA\tT\t.\t.\t.\n", "o.vcf.gz", "Invalid position x50 at line 3"},
        {"beyond the .tbi range", "1\t600000000\t.\tA\tT\t.\t.\t.\n", "o.vcf.gz", "536870912"},
        {"beyond the .tbi range is fine for .idx", "1\t600000000\t.\tA\tT\t.\t.\t.\n", "o.vcf", ""},
        {"empty REF without END is copied, not indexed",
         "1\t5\t.\t\tT\t.\t.\t.\n1\t3\t.\tA\tT\t.\t.\t.\n1\t4\t.\tA\tT\t.\t.\tX=1;END=10\n", "o.vcf.gz", ""},
        {"stdout", "", "-", "Output to stdout not supported"},
    };
    for (const Case& c : cases) {
        std::string in = path("in.vcf");
        testutil::writeFile(in, head + c.body);
        std::string out = path(c.output);
        // Every case reuses o.vcf.gz, so after the loop it holds the last successful .gz case, the
        // empty-REF one.
        std::string err = copyError(in.c_str(), strcmp(c.output, "-") == 0 ? "-" : out.c_str());
        if (*c.error == 0) {
            EXPECT_EQ(err, "") << c.what;
            EXPECT_EQ(vcftest::readData(out), head + c.body) << c.what;
        } else {
            EXPECT_NE(err.find(c.error), std::string::npos) << c.what << ": " << err;
            // Every message starts with the name passed to copyAndIndexVcf; "Error: test: " is 13
            // characters.
            EXPECT_EQ(err.compare(0, 13, "Error: test: "), 0) << err;
        }
    }
    // The END of the last record of the empty-REF case was indexed.
    Tabix t{GenomeIndex::Param()};
    ASSERT_TRUE(t.load(path("o.vcf.gz").c_str()));
    EXPECT_EQ(t.getContigIndex("1")->count, 1); // one chunk: both records in one bin

    EXPECT_NE(copyError("-", nullptr).find("Indexing of stdin not supported"), std::string::npos);
    EXPECT_NE(copyError(path("missing.vcf").c_str(), path("x.vcf.gz").c_str()).find("Failed to open file"),
              std::string::npos);
    EXPECT_NE(copyError(path("in.vcf").c_str(), path("no/such/dir.vcf.gz").c_str()).find("Failed to create file"),
              std::string::npos);
    // Failed copies leave no output of their own: the earlier copy and its
    // index stay as they were, and a new name stays absent; the input is
    // never its own output.
    const std::string unsorted = head + "1\t50\t.\tA\tT\t.\t.\t.\n1\t40\t.\tA\tT\t.\t.\t.\n";
    testutil::writeFile(path("in.vcf"), unsorted);
    // This is the output of the empty-REF case, saved before a failing copy onto the same name.
    const std::string earlier = testutil::slurp(path("o.vcf.gz")), earlierIndex = testutil::slurp(path("o.vcf.gz.tbi"));
    EXPECT_NE(copyError(path("in.vcf").c_str(), path("o.vcf.gz").c_str()), "");
    EXPECT_EQ(earlier, testutil::slurp(path("o.vcf.gz")));
    EXPECT_EQ(earlierIndex, testutil::slurp(path("o.vcf.gz.tbi")));
    EXPECT_NE(copyError(path("in.vcf").c_str(), path("n.vcf.gz").c_str()), "");
    EXPECT_FALSE(exists(path("n.vcf.gz")));
    EXPECT_FALSE(exists(path("n.vcf.gz.tbi")));
    // Naming the input as the output is refused, and the input keeps its bytes.
    EXPECT_NE(copyError(path("in.vcf").c_str(), path("in.vcf").c_str()).find("is the input file"), std::string::npos);
    EXPECT_EQ(testutil::slurp(path("in.vcf")), unsorted);
}

TEST_F(VcfIndexBuildTest, IndexKindByNameAndLeftoverIndexes)
{
    // Creates a directory named run.gz, so the case run.gz/calls has ".gz" only in a directory
    // part of the path.
    for (const char* d : {"run.gz"}) mkdir(path(d).c_str(), 0755);
    struct Case {
        const char* data;
        bool tabix;
    };
    for (const Case& c : std::vector<Case>{{"calls.vcf.gz", true},
                                           {"calls.vcf", false},
                                           {"x.gz", true},
                                           {"x.GZ", false},
                                           {"x.bgz", false},
                                           {"run.gz/calls", false}}) {
        std::unique_ptr<GenomeIndex> r(GenomeIndex::open(path(c.data).c_str(), GenomeIndex::Param()));
        std::unique_ptr<GenomeIndex> w(GenomeIndex::create(path(c.data).c_str(), GenomeIndex::Param()));
        EXPECT_EQ(dynamic_cast<Tabix*>(r.get()) != nullptr, c.tabix) << c.data;
        EXPECT_EQ(dynamic_cast<Tabix*>(w.get()) != nullptr, c.tabix) << c.data;
    }
    std::unique_ptr<GenomeIndex> url(GenomeIndex::open("https://example.invalid/a.vcf", GenomeIndex::Param()));
    // A URL gets a LinearIndex.
    EXPECT_NE(dynamic_cast<LinearIndex*>(url.get()), nullptr);

    // A reader follows the companion file (".idx" first) ...
    std::string data = path("calls.vcf.gz");
    testutil::writeFile(data + ".idx", "stale");
    testutil::writeFile(data + ".tbi", "stale");
    // With both stale companions present, open() returns a LinearIndex; it only picks the kind and
    // does not load the file.
    std::unique_ptr<GenomeIndex> r(GenomeIndex::open(data.c_str(), GenomeIndex::Param()));
    EXPECT_NE(dynamic_cast<LinearIndex*>(r.get()), nullptr);
    // ... a writer goes by the name and removes what an earlier run left.
    std::string vcf = path("in.vcf");
    testutil::writeFile(vcf, vcftest::simulatedVcf(1, 1, 10));
    // The writer chooses .tbi from the .gz name, deletes the stale .idx and overwrites the .tbi.
    ASSERT_EQ(copyError(vcf.c_str(), data.c_str()), "");
    EXPECT_FALSE(exists(data + ".idx"));
    EXPECT_NE(testutil::slurp(data + ".tbi"), "stale");
    std::unique_ptr<GenomeIndex> again(GenomeIndex::open(data.c_str(), GenomeIndex::Param()));
    ASSERT_NE(dynamic_cast<Tabix*>(again.get()), nullptr);
    // With .idx gone, open() returns a Tabix, and loading the newly written .tbi succeeds.
    EXPECT_TRUE(again->load(data.c_str()));
}

// Records the offset of every entry.
class RecordingIndex : public GenomeIndex::ContigIndex {
public:
    // One contig named "c"; query() always returns false because the test only needs add().
    RecordingIndex() : ContigIndex("c") {}
    bool query(uint32_t, uint32_t, std::vector<GenomeIndex::Chunk>&) override { return false; }
    void add(uint32_t s, uint32_t, off_t off) override
    {
        // end is set to the offset, the same field the plain-output check at the end of the file
        // reads after add().
        offsets.push_back(off);
        pos = s;
        end = off;
        ++count;
    }
    // Both are no-ops, since the test needs neither merging nor skipping.
    void add(const ContigIndex&, const BlockMap&) override {}
    void skipHead(int, off_t) override {}
    std::vector<off_t> offsets;
};

// Entries resolved through the stream's callback land at the final offsets,
// a record that ends a block exactly at the end address of that block.
TEST_F(VcfIndexBuildTest, AsyncEntriesResolveToFinalOffsets)
{
    thread_coop pool(nullptr);
    pool.start(2);
    std::vector<std::vector<off_t>> got(2);
    const size_t kLine = BGZFHandle::kMaxPayload / 8; // eight lines fill a block
    for (int mode = 0; mode < 2; ++mode) {
        std::string p = path(mode ? "a.gz" : "s.gz");
        // A raw pointer is used because the cache keeps the addresses of out and current and reads
        // them when it resolves entries.
        IOHandle* out = IOHandle::openCompressed(p.c_str(), "w");
        ASSERT_NE(out, nullptr);
        RecordingIndex rec;
        GenomeIndex::ContigIndex* current = &rec;
        VCFAsyncIndexCache cache(&out, &current);
        if (mode) {
            // With the pool, blocks are compressed in the background, so an entry's final offset
            // is known only after its block is written.
            cache.enable(&pool);
            ASSERT_TRUE(cache.enabled());
        }
        current->setStart(0);
        std::string line(kLine - 1, 'x');
        line += '\n';
        for (uint32_t i = 0; i < 40; ++i) {
            out->write(line.data(), line.size());
            // Queues an entry for the line just written; with the pool it may stay pending.
            cache.add(i * 10, i * 10 + 1);
            // Flushing after the third line ends the first block early, short of its eight-line
            // capacity.
            if (i == 2) out->flush(); // the third line ends a short block
            if (mode) {
                // Pending entries lag behind, so at most one offset per written line can be
                // resolved so far.
                EXPECT_LE(rec.offsets.size(), (size_t)i + 1);
            }
        }
        // Resolves every pending entry; afterwards the queue is empty.
        cache.flush();
        EXPECT_EQ(cache.queued(), 0u);
        ASSERT_EQ(rec.offsets.size(), 40u);
        got[mode] = rec.offsets;
        // Cleared only after the final flush, once no entry remains to resolve.
        current = nullptr;
        ASSERT_EQ(out->close(), 0);
        delete out;
        // Every offset leads to the start of the next line.
        std::unique_ptr<IOHandle> in(IOHandle::openCompressed(p.c_str(), "r"));
        // The last offset is skipped, because it points at the end of the data and has no next
        // line.
        for (size_t i = 0; i + 1 < rec.offsets.size(); ++i) {
            ASSERT_GE(in->seek(rec.offsets[i], SEEK_SET), 0) << i;
            char c[2];
            ASSERT_EQ(in->read(c, 1), 1);
            EXPECT_EQ(c[0], 'x');
        }
    }
    pool.stop();
    // The block ended by the flush: address 0, its length.
    EXPECT_EQ(got[1][2], (off_t)(3 * kLine));
    // The fourth line's entry lies in a later block, so its address part is nonzero.
    EXPECT_GT(got[1][3] >> 16, 0);
    // Synchronous and background runs must record identical offsets.
    EXPECT_EQ(got[0], got[1]);

    // A plain-text output refuses background compression: entries go in at once.
    std::string p = path("plain.vcf");
    IOHandle* out = IOHandle::open(p.c_str(), "w");
    LinearIndex li{GenomeIndex::Param()};
    std::unique_ptr<GenomeIndex::ContigIndex> ci(li.newContigIndex("c"));
    GenomeIndex::ContigIndex* current = ci.get();
    VCFAsyncIndexCache cache(&out, &current);
    cache.enable(&pool);
    // enable() on a plain-text handle leaves the cache disabled.
    EXPECT_FALSE(cache.enabled());
    current->setStart(0);
    out->write("abc\n", 4);
    cache.add(0, 1);
    // Without the cache the entry is added at once, and end is the byte offset after "abc\n",
    // which is 4.
    EXPECT_EQ(current->end, 4);
    out->close();
    delete out;
}

} // namespace
