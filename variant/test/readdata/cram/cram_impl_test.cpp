// CRAM input against samtools on a simulated sample converted by samtools
// (versions 3.0 and 2.1, small slices, several slices per container): region
// fetches through samtools' .crai and through ours, our .crai read by
// samtools, the unplaced reads, and the driver's ReadWriter from the CRAM
// files equal to its run from the BAM, at 1 and 8 threads and with
// intervals.
#include "readdata/cram/cram_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/cram/crai_index.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stream.h"
#include "readdata/fasta/cram_ref.h"
#include "readdata/fasta/fa_handle.h"
#include "support/test_util.h"

namespace {

using testutil::shellQuote;

const char* const kNoRefLookup = "REF_PATH=/nonexistent REF_CACHE=/nonexistent ";

bool sh(const std::string& script)
{
    return testutil::run("bash -c " + shellQuote("set -e; " + script) + " >/dev/null 2>&1") == 0;
}

// sim.bam (with 20 unplaced pairs), sim.cram (3.0), sim21.cram (2.1) and
// simmulti.cram (3.0, a slice holding the last contig and the unplaced
// reads) with samtools' .crai, and ref.fa.  "" when they could not be made:
// the test is then skipped (a tool is missing) or failed (a step failed).
std::string simulate()
{
    const std::string missing = testutil::missingTools({"samtools", "bwa", "art_illumina"});
    if (!missing.empty()) {
        testutil::requireSetup(missing, "");
        return "";
    }
    const std::string ref = std::string(RAVELITH_SOURCE_DIR) + "/example/ref.fa";
    const std::string dir = testutil::sharedData("cram_input_sim_v3", [&](const std::string& d) {
        testutil::SimulatedPairs p;
        p.coverage = 30, p.fragmentMean = 350, p.fragmentSd = 40, p.seed = 11, p.unplacedSeed = 3, p.bwaThreads = 4;
        if (!testutil::simulatePairedSample(d, ref, p)) return false;
        const std::string q = shellQuote(d);
        const std::string cram = std::string(kNoRefLookup) +
                                 "samtools view -C -T ref.fa --no-PG --output-fmt-option seqs_per_slice=300 "
                                 "--output-fmt-option slices_per_container=3 ";
        return sh("cd " + q + "; " + cram + "-o sim.cram sim.bam; " + cram +
                  "--output-fmt-option version=2.1 -o sim21.cram sim.bam; " + cram +
                  "--output-fmt-option multi_seq_per_slice=1 --output-fmt-option seqs_per_slice=3000 -o "
                  "simmulti.cram sim.bam; " +
                  kNoRefLookup + "samtools index sim.cram; " + kNoRefLookup + "samtools index sim21.cram; " +
                  kNoRefLookup + "samtools index simmulti.cram");
    });
    if (dir.empty()) testutil::requireSetup("", "the simulated CRAM files could not be made");
    return dir;
}

struct Key {
    std::string name;
    int flag;
    int pos;
    bool operator<(const Key& o) const { return std::tie(name, flag, pos) < std::tie(o.name, o.flag, o.pos); }
    bool operator==(const Key& o) const { return name == o.name && flag == o.flag && pos == o.pos; }
    friend std::ostream& operator<<(std::ostream& o, const Key& k)
    {
        return o << k.name << " " << k.flag << " " << k.pos;
    }
};

std::multiset<Key> keysOf(const std::string& samText)
{
    std::multiset<Key> out;
    for (const std::string& l : testutil::lines(samText)) {
        std::istringstream in(l);
        Key k;
        std::string rname;
        in >> k.name >> k.flag >> rname >> k.pos;
        out.insert(k);
    }
    return out;
}

std::multiset<Key> samtoolsRegion(const std::string& file, const std::string& ref, const std::string& region,
                                  const std::string& index = "")
{
    // Answers with samtools' own index are asked again for our copies.
    static std::map<std::string, std::multiset<Key>> known;
    const std::string key = file + "\n" + region;
    if (index.empty() && known.count(key)) return known[key];
    std::string cmd = std::string(kNoRefLookup) + "samtools view -T " + shellQuote(ref) + " " + shellQuote(file);
    if (!index.empty()) cmd += " -X " + shellQuote(index);
    std::multiset<Key> got = keysOf(testutil::capture(cmd + " " + shellQuote(region)));
    if (index.empty()) known[key] = got;
    return got;
}

std::string zcat(const std::string& path) { return testutil::capture("zcat " + shellQuote(path)); }

// Region fetches through the handle's index against samtools with samtools'
// own index; every tenth region also through samtools reading `ourIndex`.
void regionsMatchSamtools(const std::string& cram, const std::string& samtoolsCram, const std::string& ref,
                          const std::string& ourIndex, int regions)
{
    FAHandle fa(ref.c_str());
    {
        std::unique_ptr<BAMHandle> h(openBAMHandle(cram.c_str(), &fa, true));
        ASSERT_EQ("CRAM", h->format);
        ASSERT_EQ(0, h->readHeader());
        const bam1_header_t* hd = h->header;
        std::unique_ptr<BAMHandle> c(h->clone());
        ASSERT_NE(nullptr, c);
        ASSERT_EQ(0, c->readHeader());
        std::unique_ptr<BAMHandle::FetchState> fs(c->newFetchState());
        std::mt19937 rng(5);
        size_t nonEmpty = 0;
        for (int q = 0; q < regions; ++q) {
            int tid = (int)(rng() % (uint32_t)hd->n_targets);
            uint32_t len = hd->target_len[tid];
            uint32_t beg = rng() % len;
            uint32_t span = 1 + rng() % (q % 10 == 0 ? 40000 : 2000);
            uint32_t end = std::min(len, beg + span);
            const std::string region =
                std::string(hd->target_name[tid]) + ":" + std::to_string(beg + 1) + "-" + std::to_string(end);
            auto want = samtoolsRegion(samtoolsCram, ref, region);
            std::multiset<Key> got;
            for (fs->seek(tid, beg, end, 0); fs->current; fs->next()) {
                const bam1_t* b = fs->current;
                // A record ending exactly at the region start is delivered
                // too; samtools leaves it out.
                if (b->cachedEnd == (int32_t)beg && b->core.pos < (int32_t)beg) continue;
                got.insert(Key{bam1_qname(b), b->core.flag, b->core.pos + 1});
            }
            ASSERT_EQ(testutil::firstDifference(want, got), "")
                << region << ": samtools " << want.size() << ", ours " << got.size();
            if (!want.empty()) ++nonEmpty;
            if (q % 10 == 0 && !ourIndex.empty()) {
                ASSERT_EQ(testutil::firstDifference(want, samtoolsRegion(samtoolsCram, ref, region, ourIndex)), "")
                    << region << " (our index)";
            }
        }
        EXPECT_GT(nonEmpty, size_t(regions * 3 / 4));
        // The unplaced records, then a placed region again.
        auto want = samtoolsRegion(samtoolsCram, ref, "*");
        std::multiset<Key> got;
        for (fs->seek(-1, 0, 0, 0); fs->current; fs->next())
            got.insert(Key{bam1_qname(fs->current), fs->current->core.flag, fs->current->core.pos + 1});
        EXPECT_EQ(40u, want.size());
        EXPECT_EQ(testutil::firstDifference(want, got), "");
        size_t n = 0;
        for (fs->seek(0, 1000, 1100, 0); fs->current; fs->next())
            if (fs->current->cachedEnd != 1000) ++n;
        EXPECT_EQ(samtoolsRegion(samtoolsCram, ref, std::string(hd->target_name[0]) + ":1001-1100").size(), n);
        fs.reset();
        c.reset();
    }
    releaseCramRef(&fa);
}

} // namespace

TEST(CramInput, RegionsThroughSamtoolsAndOurIndexes)
{
    const std::string dir = simulate();
    if (dir.empty()) return;
    const std::string ref = dir + "/ref.fa";
    for (const char* name : {"sim.cram", "sim21.cram", "simmulti.cram"}) {
        SCOPED_TRACE(name);
        const std::string theirs = dir + "/" + name;
        // Their .crai read by us.
        // 200 regions of the 3.0 file, fewer of the others.
        const int regions = std::string(name) == "sim.cram" ? 200 : 60;
        regionsMatchSamtools(theirs, theirs, ref, "", regions);
        // Ours, built from a copy of the file: the same lines as theirs, and
        // read by samtools and by us.
        testutil::TempDir tmp;
        const std::string copy = tmp / name;
        ASSERT_EQ(0, testutil::run("cp " + shellQuote(theirs) + " " + shellQuote(copy)));
        {
            FAHandle fa(ref.c_str());
            CRAMIndex built(copy.c_str(), &fa, "2");
            releaseCramRef(&fa);
        }
        ASSERT_TRUE(testutil::fileExists(copy + ".crai"));
        ASSERT_TRUE(testutil::fileExists(copy + ".bai"));
        EXPECT_EQ(zcat(theirs + ".crai"), zcat(copy + ".crai"));
        regionsMatchSamtools(copy, theirs, ref, copy + ".crai", regions);
    }
}

TEST(CramInput, OptionsAreCheckedByMode)
{
    const std::string dir = simulate();
    if (dir.empty()) return;
    CRAMImpl h((dir + "/sim.cram").c_str());
    h.open("r");
    EXPECT_TRUE(h.setOptions("decode_md=0,ignore_md5,bam_compression=3"));
    testing::internal::CaptureStderr();
    try {
        h.setOptions("zeta=1,compressor=gzip,decode_md=1");
        FAIL() << "unknown keys accepted";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string::npos,
                  std::string(e.what()).find("cram_read_options: Unknown option keys: compressor, zeta"))
            << e.what();
    }
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("decode_md:   1/0 (default: 1)"));
}

namespace {

// samtools view of a file's records, each line's tags sorted (the decoder
// adds MD, NM and RG in its own order).
std::vector<std::string> normalisedRecords(const std::string& file)
{
    std::vector<std::string> out;
    for (const std::string& l : testutil::lines(testutil::capture("samtools view " + shellQuote(file)))) {
        std::vector<std::string> f = testutil::split(l, '\t');
        std::sort(f.begin() + std::min<size_t>(11, f.size()), f.end());
        std::string s;
        for (const std::string& x : f) s += x + "\t";
        out.push_back(s);
    }
    return out;
}

testutil::SpawnResult readWriter(const std::string& ref, const std::string& in, const std::string& out,
                                 const std::string& threads, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args{"-r", ref, "-i", in, "-t", threads};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--algo", "ReadWriter", out});
    return testutil::runDriver(args);
}

} // namespace

TEST(CramInput, ReadWriterFromCramEqualsReadWriterFromBam)
{
    const std::string dir = simulate();
    if (dir.empty()) return;
    const std::string ref = dir + "/ref.fa";
    testutil::TempDir tmp;
    auto base = readWriter(ref, dir + "/sim.bam", tmp / "base.bam", "1");
    ASSERT_EQ(0, base.status) << base.err;
    const std::vector<std::string> want = normalisedRecords(tmp / "base.bam");
    ASSERT_GT(want.size(), 10000u);

    // Intervals: the reads samtools view -L gives.
    const std::string bed = tmp.write("t.bed", "chrA\t1000\t2500\nchrA\t40000\t41000\nchrB\t0\t3000\nchrM\t100\t200\n");
    const auto inBed =
        keysOf(testutil::capture("samtools view -L " + shellQuote(bed) + " " + shellQuote(dir + "/sim.bam")));
    ASSERT_GT(inBed.size(), 100u);

    for (const char* name : {"sim.cram", "sim21.cram"}) {
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(std::string(name) + " -t " + threads);
            const std::string out = tmp / (std::string(name) + threads + ".bam");
            auto r = readWriter(ref, dir + "/" + name, out, threads);
            ASSERT_EQ(0, r.status) << r.err;
            const std::vector<std::string> got = normalisedRecords(out);
            ASSERT_EQ(want.size(), got.size());
            for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(want[i], got[i]) << "record " << i;

            const std::string outI = tmp / (std::string(name) + threads + "_iv.bam");
            r = readWriter(ref, dir + "/" + name, outI, threads, {"--interval", bed});
            ASSERT_EQ(0, r.status) << r.err;
            EXPECT_EQ(testutil::firstDifference(inBed, keysOf(testutil::capture("samtools view " + shellQuote(outI)))),
                      "");
        }
    }
}

// Index choice through the driver: with cram_index_crai_first=0 the .bai of
// the CRAM is preferred, and a missing .bai falls back to the .crai; with no
// index at all the run fails with a clear message.
// Reads only at the start of the first contig: the windows past the last
// slice are answered from the end-of-file container, which holds no records.
TEST(CramInput, WindowsPastTheLastSliceAreEmpty)
{
    const std::string dir = simulate();
    if (dir.empty()) return;
    const std::string ref = dir + "/ref.fa";
    testutil::TempDir tmp;
    const std::string bam = tmp / "head.bam", cram = tmp / "head.cram", several = tmp / "head3.cram";
    ASSERT_EQ(
        0, testutil::run("bash -c " +
                         shellQuote("set -e; (samtools view -H " + shellQuote(dir + "/sim.bam") + "; samtools view " +
                                    shellQuote(dir + "/sim.bam") + " chrA | head -300) | samtools view -b -o " +
                                    shellQuote(bam) + " -; samtools index " + shellQuote(bam) + "; " + kNoRefLookup +
                                    "samtools view -C -T " + shellQuote(ref) + " -o " + shellQuote(cram) + " " +
                                    shellQuote(bam) + "; " + kNoRefLookup + "samtools view -C -T " + shellQuote(ref) +
                                    " --output-fmt-option seqs_per_slice=100 -o " + shellQuote(several) + " " +
                                    shellQuote(bam) + "; " + kNoRefLookup + "samtools index " + shellQuote(cram) +
                                    "; " + kNoRefLookup + "samtools index " + shellQuote(several)) +
                         " >/dev/null 2>&1"));
    auto base = readWriter(ref, bam, tmp / "base.bam", "1");
    ASSERT_EQ(0, base.status) << base.err;
    const std::vector<std::string> want = normalisedRecords(tmp / "base.bam");
    ASSERT_EQ(300u, want.size());
    for (const std::string& in : {cram, several})
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(in + " -t " + threads);
            const std::string out = tmp / ("out" + std::string(threads) + ".bam");
            auto r = readWriter(ref, in, out, threads);
            ASSERT_EQ(0, r.status) << r.err;
            EXPECT_EQ(want, normalisedRecords(out));
        }
}

TEST(CramInput, IndexChoiceAndMissingIndex)
{
    const std::string dir = simulate();
    if (dir.empty()) return;
    const std::string ref = dir + "/ref.fa";
    testutil::TempDir tmp;
    const std::string copy = tmp / "x.cram";
    ASSERT_EQ(0, testutil::run("cp " + shellQuote(dir + "/sim.cram") + " " + shellQuote(copy)));
    const std::string bed = tmp.write("t.bed", "chrA\t5000\t9000\nchrB\t100\t20000\n");
    const auto want =
        keysOf(testutil::capture("samtools view -L " + shellQuote(bed) + " " + shellQuote(dir + "/sim.bam")));
    auto run = [&](const std::string& env, const std::string& out) {
        return testutil::capture(env + " " + shellQuote(RAVELITH_DRIVER) + " -r " + shellQuote(ref) + " -i " +
                                 shellQuote(copy) + " --interval " + shellQuote(bed) + " --algo ReadWriter " +
                                 shellQuote(out) + " 2>&1; echo status=$?");
    };
    // Without the reference.
    std::string o = testutil::capture(shellQuote(RAVELITH_DRIVER) + " -i " + shellQuote(dir + "/sim.cram") +
                                      " --algo ReadWriter " + shellQuote(tmp / "noref.bam") + " 2>&1; echo status=$?");
    EXPECT_NE(std::string::npos, o.find("cram input needs reference")) << o;
    EXPECT_EQ(std::string::npos, o.find("status=0")) << o;
    o = run("", tmp / "none.bam");
    EXPECT_NE(std::string::npos, o.find("Failed to load index file " + copy + ".crai")) << o;
    EXPECT_EQ(std::string::npos, o.find("status=0")) << o;

    {
        FAHandle fa(ref.c_str());
        CRAMIndex built(copy.c_str(), &fa, "2");
        releaseCramRef(&fa);
    }
    for (const char* env : {"cram_index_crai_first=0", "cram_index_crai_first=0 cram_bai_query_merge=1", ""}) {
        const std::string out = tmp / "bai.bam";
        o = run(env, out);
        EXPECT_NE(std::string::npos, o.find("status=0")) << env << "\n" << o;
        EXPECT_EQ(testutil::firstDifference(want, keysOf(testutil::capture("samtools view " + shellQuote(out)))), "")
            << env;
    }
    ASSERT_EQ(0, std::remove((copy + ".bai").c_str()));
    o = run("cram_index_crai_first=0", tmp / "crai.bam");
    EXPECT_NE(std::string::npos, o.find("status=0")) << o;
    EXPECT_EQ(
        testutil::firstDifference(want, keysOf(testutil::capture("samtools view " + shellQuote(tmp / "crai.bam")))),
        "");
    // A .crai of another file is refused.
    const std::string other = tmp / "other.cram";
    ASSERT_EQ(0, testutil::run("cp " + shellQuote(dir + "/sim.cram") + " " + shellQuote(other) +
                               " && truncate -s 5000 " + shellQuote(other) + " && cp " + shellQuote(copy + ".crai") +
                               " " + shellQuote(other + ".crai")));
    o = testutil::capture(shellQuote(RAVELITH_DRIVER) + " -r " + shellQuote(ref) + " -i " + shellQuote(other) +
                          " --algo ReadWriter " + shellQuote(tmp / "o.bam") + " 2>&1; echo status=$?");
    EXPECT_NE(std::string::npos, o.find("does not belong to")) << o;
    EXPECT_EQ(std::string::npos, o.find("status=0")) << o;
    // So is the .crai of the 3.0 file beside its 2.1 copy (a larger file):
    // its slices lie elsewhere.
    const std::string v21 = tmp / "y.cram";
    ASSERT_EQ(0, testutil::run("cp " + shellQuote(dir + "/sim21.cram") + " " + shellQuote(v21) + " && cp " +
                               shellQuote(dir + "/sim.cram.crai") + " " + shellQuote(v21 + ".crai")));
    o = testutil::capture(shellQuote(RAVELITH_DRIVER) + " -r " + shellQuote(ref) + " -i " + shellQuote(v21) +
                          " --algo ReadWriter " + shellQuote(tmp / "foreign.bam") + " 2>&1; echo status=$?");
    EXPECT_NE(std::string::npos, o.find("does not match")) << o;
    EXPECT_EQ(std::string::npos, o.find("status=0")) << o;
}

namespace {

// example/reads.bam as CRAM written by samtools (the options given), with
// its .crai; "" when samtools failed.
std::string exampleCram(const testutil::TempDir& tmp, const std::string& name, const std::string& options)
{
    const std::string ex = std::string(RAVELITH_SOURCE_DIR) + "/example/";
    const std::string out = tmp / name;
    if (!sh(std::string(kNoRefLookup) + "samtools view -T " + shellQuote(ex + "ref.fa") + " " + options + " -o " +
            shellQuote(out) + " " + shellQuote(ex + "reads.bam") + " && " + kNoRefLookup + "samtools index " +
            shellQuote(out)))
        return "";
    return out;
}

} // namespace

// A file that cannot be read says why on its one error line: a reference
// other than the one the file was written with, a version not read.
TEST(CramInput, UnreadableFilesSayWhy)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    testutil::TempDir tmp;
    const std::string ex = std::string(RAVELITH_SOURCE_DIR) + "/example/";
    const std::string v30 = exampleCram(tmp, "v30.cram", "-C");
    const std::string v31 = exampleCram(tmp, "v31.cram", "-O cram,version=3.1");
    ASSERT_FALSE(v30.empty());
    ASSERT_FALSE(v31.empty());
    // The example reference with chrB's bases changed (names and lengths
    // kept).
    std::string fasta = testutil::slurp(ex + "ref.fa");
    const size_t chrB = fasta.find(">chrB\n");
    ASSERT_NE(std::string::npos, chrB);
    for (size_t i = fasta.find('\n', chrB) + 1, n = 0; n < 200 && i < fasta.size(); ++i)
        if (fasta[i] != '\n') fasta[i] = "CGTA"[n++ % 4];
    const std::string otherRef = tmp.write("other.fa", fasta);
    ASSERT_EQ(0, testutil::run("samtools faidx " + shellQuote(otherRef)));
    struct Case {
        std::string what, input, ref, says;
    } cases[] = {
        {"another reference", v30, otherRef, "the reference does not match the CRAM file: the MD5 of contig chrB"},
        {"version 3.1", v31, ex + "ref.fa", "CRAM version 3.1 is not read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const testutil::SpawnResult r =
            testutil::runDriver({"-r", c.ref, "-i", c.input, "--algo", "ReadWriter", tmp / "out.bam"});
        EXPECT_NE(0, r.status);
        const size_t at = r.err.find("Error: ");
        ASSERT_NE(std::string::npos, at) << r.err;
        const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
        EXPECT_NE(std::string::npos, line.find(c.says)) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("corrupted")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("ERROR")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("Error: ", at + 1)) << r.err;
    }
}

// An index that leaves containers of the file out is refused, naming the
// index, wherever it leaves them out; samtools' own index is read.
TEST(CramInput, IndexMissingContainersIsRefused)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    testutil::TempDir tmp;
    const std::string ex = std::string(RAVELITH_SOURCE_DIR) + "/example/";
    // Containers of three slices (lines 0 to 2 are the first container's).
    const std::string cram = exampleCram(
        tmp, "x.cram", "-C --output-fmt-option seqs_per_slice=400 --output-fmt-option slices_per_container=3");
    ASSERT_FALSE(cram.empty());
    const std::vector<std::string> lines = testutil::lines(zcat(cram + ".crai"));
    ASSERT_GE(lines.size(), 9u);
    auto field = [&](size_t line, int k) { return testutil::split(lines.at(line), '\t').at(k); };
    ASSERT_EQ(field(0, 3), field(2, 3));
    ASSERT_NE(field(2, 3), field(3, 3));
    // The index without the lines [from, to).
    auto without = [&](size_t from, size_t to) {
        std::string t;
        for (size_t i = 0; i < lines.size(); ++i)
            if (i < from || i >= to) t += lines[i] + "\n";
        return t;
    };
    const auto want = keysOf(testutil::capture("samtools view " + shellQuote(ex + "reads.bam")));
    struct Case {
        const char* what;
        std::string crai; // the text of the index
        bool refused;
    } cases[] = {
        {"samtools' index", without(0, 0), false},
        {"cut after its first container", without(3, lines.size()), true},
        {"without its first container", without(0, 3), true},
        {"without a container in the middle", without(3, 6), true},
        {"without a container's middle slice", without(1, 2), true},
        {"without a container's last slice", without(2, 3), true},
        {"without the last slice of the file", without(lines.size() - 1, lines.size()), true},
        {"empty", "", true},
        {"not an index", "this is not an index\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, testutil::run("printf %s " + shellQuote(c.crai) + " | gzip -c > " + shellQuote(cram + ".crai")));
        const std::string out = tmp / "out.bam";
        std::remove(out.c_str());
        const testutil::SpawnResult r =
            testutil::runDriver({"-r", ex + "ref.fa", "-i", cram, "--algo", "ReadWriter", out});
        if (c.refused) {
            EXPECT_NE(0, r.status);
            EXPECT_NE(std::string::npos,
                      r.err.find("Error: Index file " + cram + ".crai does not account for every container of " + cram))
                << r.err;
            EXPECT_FALSE(testutil::fileExists(out));
        } else {
            EXPECT_EQ(0, r.status) << r.err;
            EXPECT_EQ(testutil::firstDifference(want, keysOf(testutil::capture("samtools view " + shellQuote(out)))),
                      "");
        }
    }
}

// Positioning by virtual offset: tell at a slice and after its last record,
// a repeated seek reusing the decoded slice, a slice number beyond the
// container, and the unplaced reads of an index that has none.
TEST(CramInput, SlicePositioning)
{
    const std::string dir = simulate();
    if (dir.empty()) return;
    const std::string ref = dir + "/ref.fa";
    testutil::TempDir tmp;
    const std::string copy = tmp / "x.cram";
    // The index without its unplaced lines.
    ASSERT_EQ(0, testutil::run("cp " + shellQuote(dir + "/sim.cram") + " " + shellQuote(copy) + " && zcat " +
                               shellQuote(dir + "/sim.cram.crai") + " | grep -v '^-1' | gzip > " +
                               shellQuote(copy + ".crai")));
    const std::vector<std::string> first = testutil::split(testutil::lines(zcat(copy + ".crai")).at(0), '\t');
    const int64_t K = std::stoll(first.at(3)) * 65536;
    FAHandle fa(ref.c_str());
    {
        // Opened by hand: the input checks refuse an index that leaves the
        // unplaced reads out.
        std::unique_ptr<CRAMImpl> h(new CRAMImpl(copy.c_str()));
        h->open("r");
        h->setReference(&fa);
        ASSERT_EQ(0, h->readHeader());
        h->setIndex(new CRAMIndex(copy.c_str(), nullptr, "0"));
        ASSERT_EQ(0, h->seek(K));
        EXPECT_EQ(K, h->tell());
        const int n = h->file->ctr->slice->hdr->num_records;
        ASSERT_GT(n, 1);
        ASSERT_EQ(3, h->file->ctr->num_landmarks);
        bam1_t* rec = nullptr;
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(K, h->tell()) << i;
            ASSERT_GT(h->bam_read1(rec), 0);
        }
        EXPECT_EQ(K + 1, h->tell());
        // The slice already decoded is reused.
        ASSERT_EQ(0, h->seek(K + 2));
        ASSERT_GT(h->bam_read1(rec), 0);
        const std::string third = bam1_qname(rec);
        const int64_t rewinds = h->file->stats[5];
        ASSERT_EQ(0, h->seek(K + 2));
        EXPECT_EQ(rewinds + 1, h->file->stats[5]);
        ASSERT_GT(h->bam_read1(rec), 0);
        EXPECT_EQ(third, bam1_qname(rec));
        // Slice 5 of a container of three: the last one.
        testing::internal::CaptureStderr();
        ASSERT_EQ(0, h->seek(K + 5));
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                         "slice 5, beyond the number of slices 3. Seek to slice 2 instead."));
        ASSERT_GT(h->bam_read1(rec), 0);
        EXPECT_EQ(third, bam1_qname(rec));
        // A slice left for the next one is kept: going back to it decodes
        // nothing, and its records come again.
        ASSERT_EQ(0, h->seek(K));
        ASSERT_GT(h->bam_read1(rec), 0);
        const std::string firstName = bam1_qname(rec);
        for (int i = 1; i <= n; i++) ASSERT_GT(h->bam_read1(rec), 0);
        EXPECT_EQ(K + 1, h->tell());
        const int64_t decoded = h->file->stats[4], reused = h->file->stats[5];
        ASSERT_EQ(0, h->seek(K));
        EXPECT_EQ(decoded, h->file->stats[4]);
        EXPECT_EQ(reused + 1, h->file->stats[5]);
        ASSERT_GT(h->bam_read1(rec), 0);
        EXPECT_EQ(firstName, bam1_qname(rec));
        for (int i = 1; i < n; i++) ASSERT_GT(h->bam_read1(rec), 0);
        EXPECT_EQ(K + 1, h->tell());
        // No unplaced lines in the index: nothing to read until a seek.
        ASSERT_EQ(0, h->seekNoCoor());
        EXPECT_EQ(0, h->bam_read1(rec));
        EXPECT_EQ(0, h->bam_read1(rec));
        ASSERT_EQ(0, h->seek(K));
        EXPECT_GT(h->bam_read1(rec), 0);
        EXPECT_EQ(0, h->errorCode());
        bam1_destroy(rec);
    }
    releaseCramRef(&fa);
}

// Walking by range passes over the containers before the range, stops at
// the first one after it (the stream back at its first byte), remembers the
// containers met so that a second walk reads only those it returns, and a
// slice seek into a container before the range moves on to the range.
TEST(CramInput, RangeWalkByContainers)
{
    const std::string dir = simulate();
    if (dir.empty()) return;
    const std::string path = dir + "/sim.cram";
    struct Ctr {
        int64_t pos;
        int32_t refid, start, end;
    };
    std::vector<Ctr> all;
    {
        cram_file* fd = cram_file_open(path.c_str(), "r");
        ASSERT_NE(nullptr, fd);
        int status = 0;
        while (cram_container_rec* c = cram_container_next(fd, &status)) {
            if (c->num_records > 0)
                all.push_back({c->position, c->ref_seq_id, c->ref_seq_start, c->ref_seq_start + c->ref_seq_span - 1});
            ASSERT_EQ(0, cram_file_seek(fd, c->position + c->offset + c->length, SEEK_SET));
            cram_container_destroy(c);
        }
        EXPECT_EQ(0u, fd->err);
        cram_file_close(fd);
    }
    ASSERT_GT(all.size(), 20u);
    ASSERT_EQ(-1, all.back().refid) << "the unplaced reads come last";
    // A container of reference 0 well inside the data, its successor on the
    // same reference, and the first container of reference 1.
    size_t k = 3;
    while (k + 1 < all.size() && !(all[k].refid == 0 && all[k + 1].refid == 0)) ++k;
    ASSERT_LT(k + 1, all.size());
    size_t first1 = 0;
    while (first1 < all.size() && all[first1].refid != 1) ++first1;
    ASSERT_LT(first1, all.size());
    struct Case {
        const char* what;
        int32_t refid, start, end;
    };
    const Case cases[] = {
        {"one position", 0, all[k].end, all[k].end},
        {"two containers' spans", 0, all[k].start, all[k + 1].end},
        {"a whole reference", 1, 1, INT32_MAX},
        {"the unplaced reads", -1, 1, INT32_MAX},
    };
    for (const Case& c : cases) {
        std::vector<int64_t> want;
        int64_t stopAt = -1;
        for (const Ctr& x : all) {
            bool before, after;
            if (c.refid < 0) {
                before = x.refid >= 0;
                after = false;
            } else if (x.refid != c.refid) {
                before = x.refid >= 0 && x.refid < c.refid;
                after = !before;
            } else {
                before = x.end < c.start;
                after = x.start > c.end;
            }
            if (after) {
                stopAt = x.pos;
                break;
            }
            if (!before) want.push_back(x.pos);
        }
        ASSERT_FALSE(want.empty()) << c.what;
        cram_file* fd = cram_file_open(path.c_str(), "r");
        ASSERT_NE(nullptr, fd);
        const off_t firstContainer = cram_stream_tell(fd->fp);
        fd->range.refid = c.refid;
        fd->range.start = c.start;
        fd->range.end = c.end;
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_EQ(0, cram_file_seek(fd, firstContainer, SEEK_SET));
            const int64_t read = fd->stats[CRAM_STAT_CONTAINERS];
            std::vector<int64_t> got;
            int status = 0;
            while (cram_container_rec* x = cram_container_next(fd, &status)) {
                if (x->num_records > 0) got.push_back(x->position);
                ASSERT_EQ(0, cram_file_seek(fd, x->position + x->offset + x->length, SEEK_SET));
                cram_container_destroy(x);
            }
            EXPECT_EQ(want, got) << c.what << ", pass " << pass;
            EXPECT_EQ(0u, fd->err) << c.what;
            if (stopAt >= 0) {
                EXPECT_EQ(0, status) << c.what << ": the range is over, not failed";
                EXPECT_EQ(stopAt, (int64_t)cram_stream_tell(fd->fp)) << c.what;
            }
            // The second walk knows every container it passes over.
            if (pass == 1 && stopAt >= 0) {
                EXPECT_EQ(read + (int64_t)want.size(), fd->stats[CRAM_STAT_CONTAINERS]) << c.what;
            }
        }
        cram_file_close(fd);
    }

    // A slice seek into a container before the range decodes the first
    // slice of the range's first container; with no range it stays.
    FAHandle fa((dir + "/ref.fa").c_str());
    {
        std::unique_ptr<BAMHandle> b(openBAMHandle(path.c_str(), &fa, true));
        CRAMImpl* h = dynamic_cast<CRAMImpl*>(b.get());
        ASSERT_NE(nullptr, h);
        h->file->range = {1, 1, INT32_MAX};
        ASSERT_EQ(0, cram_seek_to_slice(h->file, all[k].pos, 1, 0));
        EXPECT_EQ(all[first1].pos * 65536, h->tell());
        bam1_t* rec = nullptr;
        ASSERT_GT(h->bam_read1(rec), 0);
        EXPECT_EQ(1, rec->core.tid);
        const std::string firstName = bam1_qname(rec);
        // The current slice read again from a position it covers; not from
        // one it does not cover.
        const cram_slice_header* sh = h->file->ctr->slice->hdr;
        const int64_t rewinds = h->file->stats[CRAM_STAT_REWIND_SLICES];
        EXPECT_EQ(0, cram_reuse_current_slice(h->file, 1, sh->ref_seq_start + sh->ref_seq_span));
        EXPECT_EQ(0, cram_reuse_current_slice(h->file, 0, sh->ref_seq_start));
        ASSERT_EQ(1, cram_reuse_current_slice(h->file, 1, sh->ref_seq_start));
        EXPECT_EQ(rewinds + 1, h->file->stats[CRAM_STAT_REWIND_SLICES]);
        EXPECT_EQ(INT32_MAX, h->file->range.end);
        ASSERT_GT(h->bam_read1(rec), 0);
        EXPECT_EQ(firstName, bam1_qname(rec));
        h->file->range.refid = -2;
        ASSERT_EQ(0, cram_seek_to_slice(h->file, all[k].pos, 1, 0));
        EXPECT_EQ(all[k].pos * 65536 + 1, h->tell());
        bam1_destroy(rec);
    }
    releaseCramRef(&fa);
}

namespace {

// Builds the index of `cram`; the error text, or "" when it was built.
std::string buildIndex(const std::string& cram, const std::string& ref)
{
    FAHandle fa(ref.c_str());
    std::string err;
    testing::internal::CaptureStderr();
    try {
        CRAMIndex built(cram.c_str(), &fa, "2");
    } catch (const Exception& e) {
        err = e.what();
        if (err.empty()) err = "?";
    }
    testing::internal::GetCapturedStderr();
    releaseCramRef(&fa);
    return err;
}

std::vector<std::vector<std::string>> craiLines(const std::string& crai)
{
    std::vector<std::vector<std::string>> out;
    for (const std::string& l : testutil::lines(zcat(crai))) out.push_back(testutil::split(l, '\t'));
    return out;
}

} // namespace

// Building an index never leaves holes: a slice that cannot be read or
// decoded fails the build, and with cram_check_record_counter so does a
// container whose record counter does not follow the records before it.
TEST(CramInput, IndexBuildRefusesDamage)
{
    const std::string dir = simulate();
    if (dir.empty()) return;
    const std::string ref = dir + "/ref.fa";
    testutil::TempDir tmp;

    // The record counter of the second container of the 2.1 file (no
    // checksums there), one too high.
    std::string bytes = testutil::slurp(dir + "/sim21.cram");
    int64_t second = -1;
    for (const auto& f : craiLines(dir + "/sim21.cram.crai"))
        if (std::stoll(f.at(3)) != std::stoll(craiLines(dir + "/sim21.cram.crai").at(0).at(3))) {
            second = std::stoll(f.at(3));
            break;
        }
    ASSERT_GT(second, 0);
    const unsigned char* p = (const unsigned char*)bytes.data() + second + 4;
    const unsigned char* end = (const unsigned char*)bytes.data() + bytes.size();
    int32_t v = 0;
    for (int i = 0; i < 4; i++) p += cram_itf8_get(p, end, &v); // reference, start, span, records
    const int width = cram_itf8_get(p, end, &v);
    unsigned char repl[5];
    ASSERT_EQ(width, cram_itf8_store(repl, v + 1));
    bytes.replace((size_t)(p - (const unsigned char*)bytes.data()), (size_t)width, (const char*)repl, (size_t)width);
    const std::string counter = tmp / "counter.cram";
    testutil::writeFile(counter, bytes);
    EXPECT_EQ("", buildIndex(counter, ref));
    setenv("cram_check_record_counter", "1", 1);
    const std::string err = buildIndex(counter, ref);
    unsetenv("cram_check_record_counter");
    EXPECT_NE(std::string::npos, err.find("Failed to build index for cram " + counter)) << err;

    // A damaged byte inside the slice holding the last contig and the
    // unplaced reads (a multi-reference slice, which the builder decodes).
    bytes = testutil::slurp(dir + "/simmulti.cram");
    const auto lines = craiLines(dir + "/simmulti.cram.crai");
    ASSERT_GE(lines.size(), 2u);
    const auto& last = lines.back();
    ASSERT_EQ(last.at(3), lines[lines.size() - 2].at(3)); // two references, one slice
    const size_t at = (size_t)(std::stoll(last.at(3)) + 60 + std::stoll(last.at(4)) + std::stoll(last.at(5)) / 2);
    ASSERT_LT(at, bytes.size());
    bytes[at] = (char)(bytes[at] ^ 0x5a);
    const std::string damaged = tmp / "damaged.cram";
    testutil::writeFile(damaged, bytes);
    const std::string err2 = buildIndex(damaged, ref);
    EXPECT_NE(std::string::npos, err2.find("Failed to build index for cram " + damaged)) << err2;
}
