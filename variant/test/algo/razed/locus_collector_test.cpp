// The score-info file: its lines (against an independent derivation from
// the selection rules), compression, index and thread-count independence;
// the LocusCollector options; and the mate-information reader.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/razed/mate_info.h"
#include "algo/razed/score_info.h"
#include "base/coop.h"
#include "base/error.h"
#include "razed_test_data.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

using razedtest::dataLines;
using testutil::output;
using testutil::runDriver;

// ---------------------------------------------------------------------------
// Mate information reader

// Score lines split in place as the region reader hands them over.
struct Events {
    // Each line is copied into a NUL-terminated buffer held for the Events' lifetime, because
    // parse splits the text in place.
    explicit Events(const std::vector<std::string>& lines)
    {
        for (const std::string& l : lines) {
            text.emplace_back(new char[l.size() + 1]);
            std::memcpy(text.back().get(), l.c_str(), l.size() + 1);
            events.emplace_back(new VCFCache::Event);
            // Every line given here is well formed and must parse with 0.
            EXPECT_EQ(events.back()->parse(text.back().get()), 0) << l;
            ptrs.push_back(events.back().get());
        }
    }
    std::vector<std::unique_ptr<char[]>> text;
    std::vector<std::unique_ptr<VCFCache::Event>> events;
    // load takes this raw-pointer view of the parsed events.
    std::vector<VCFCache::Event*> ptrs;
};

// Seven columns of '*' placeholders, then INFO holding
// fivePrime;alignEnd;score;flags;ordinal;name, as the checks below read them.
std::string scoreLine(const std::string& chrom, int pos, const std::string& info)
{
    return chrom + "\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\t" + info;
}

TEST(MateInfoTest, FieldsSignsEmptyFieldsAndFirstOfPair)
{
    // r1 is first of pair (0x41): its line is found by its mate (second of
    // pair) only.  Empty fields read as 0.
    Events ev({scoreLine("chr1", 101, "-3;150;40;65;7;r1"), scoreLine("chr1", 201, ";;;;;r2"),
               scoreLine("chr1", 101, "1;2;3;65;4;r1")});
    MateInfoByVCF info;
    info.load(ev.ptrs, nullptr);
    // The two r1 lines share one key, so there are two entries.
    EXPECT_EQ(info.size(), 2u);
    // Lookup is zero-based: the line at 101 is found at 100. The last argument must be the
    // opposite of the stored 0x40 bit; r1's 65 has it, so false finds it.
    const MateInfo* m = info.find(100, "r1", false);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->fivePrime, -3); // the first of two equal keys wins
    EXPECT_EQ(m->alignEnd, 150);
    EXPECT_EQ(m->score, 40);
    EXPECT_EQ(m->flags, 65);
    EXPECT_EQ(m->ordinal, 7);
    EXPECT_EQ(info.find(100, "r1", true), nullptr);
    // Flags 0 (first-of-pair bit clear): the mate counts as first of pair.
    m = info.find(200, "r2", true);
    ASSERT_NE(m, nullptr);
    // Empty fields read as 0.
    EXPECT_EQ(m->fivePrime, 0);
    EXPECT_EQ(m->ordinal, 0);
    EXPECT_EQ(info.find(200, "r2", false), nullptr);
    // The right name at another position finds nothing.
    EXPECT_EQ(info.find(201, "r2", true), nullptr);

    // An empty load drops the earlier map.
    info.load({}, nullptr);
    EXPECT_EQ(info.size(), 0u);
    EXPECT_EQ(info.find(100, "r1", false), nullptr);
}

TEST(MateInfoTest, EqualHashesAreKeptApartByName)
{
    // "Ab" and "B" followed by byte 0xDF (-33) hash alike: 65*131+98 =
    // 66*131-33.
    const std::string a = "Ab", b = std::string("B") + char(0xDF);
    // The collision is checked first, so the lookups below really test telling names apart.
    ASSERT_EQ(mateNameHash(a.c_str()), mateNameHash(b.c_str()));
    Events ev({scoreLine("c", 11, "1;1;1;0;1;" + a), scoreLine("c", 11, "2;2;2;0;2;" + b)});
    MateInfoByVCF info;
    info.load(ev.ptrs, nullptr);
    // Both lines are kept and each name finds its own, so matching compares the names and not only
    // the hash.
    ASSERT_NE(info.find(10, a.c_str(), true), nullptr);
    ASSERT_NE(info.find(10, b.c_str(), true), nullptr);
    EXPECT_EQ(info.find(10, a.c_str(), true)->ordinal, 1);
    EXPECT_EQ(info.find(10, b.c_str(), true)->ordinal, 2);
}

TEST(MateInfoTest, ChunkingOnThePoolGivesTheSameMapAndKeepsFirstWins)
{
    // 20001 lines make two chunks; the last repeats the first key with other
    // values, which must not replace it.
    std::vector<std::string> lines;
    // i/3 puts three names on each position; flags 128 lack 0x40, so the lookups pass true.
    for (int i = 0; i < 20000; ++i)
        lines.push_back(scoreLine("c", 1 + i / 3, std::to_string(i) + ";5;6;128;9;n" + std::to_string(i)));
    // Same position and name as n0 but every value -1.
    lines.push_back(scoreLine("c", 1, "-1;-1;-1;128;-1;n0"));
    Events ev(lines);
    // The pool is stopped after its load and before the results are read; alone loads on the
    // calling thread.
    thread_coop pool(nullptr);
    pool.start(2);
    MateInfoByVCF onPool, alone;
    onPool.load(ev.ptrs, &pool);
    pool.stop();
    alone.load(ev.ptrs, nullptr);
    // 20000 and not 20001: the repeated key is dropped.
    EXPECT_EQ(onPool.size(), 20000u);
    EXPECT_EQ(alone.size(), 20000u);
    // i = 0 shows that the -1 line did not replace n0.
    for (int i : {0, 1, 19999}) {
        const std::string n = "n" + std::to_string(i);
        const MateInfo* a = onPool.find(uint32_t(i / 3), n.c_str(), true);
        const MateInfo* b = alone.find(uint32_t(i / 3), n.c_str(), true);
        ASSERT_NE(a, nullptr) << n;
        ASSERT_NE(b, nullptr) << n;
        EXPECT_EQ(a->fivePrime, i);
        EXPECT_EQ(b->fivePrime, i);
    }
}

TEST(MateInfoTest, MalformedLinesFailAfterTheGoodPartIsLoaded)
{
    struct Case {
        const char* what;
        std::string info;
    };
    const std::string longName(kMaxReadNameLength + 1, 'x');
    for (const Case& c : {Case{"five numbers, no fifth ';'", "1;2;3;4;5"}, Case{"four fields", "1;2;3;4;"},
                          Case{"name beyond the BAM limit", "1;2;3;4;5;" + longName}}) {
        std::vector<std::string> lines;
        // The 20005 good lines come before the bad one; afterward the map still holds all 20005,
        // so earlier lines stay loaded after the error.
        for (int i = 0; i < 20005; ++i) lines.push_back(scoreLine("c", 1 + i, "1;2;3;0;5;g" + std::to_string(i)));
        lines.push_back(scoreLine("c", 30000, c.info)); // in the last chunk
        Events ev(lines);
        MateInfoByVCF info;
        try {
            info.load(ev.ptrs, nullptr);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const RuntimeError& e) {
            // All three defects give one message.
            EXPECT_STREQ(e.what(), "Error: Razed: score info file is in incorrect format or corrupted") << c.what;
        }
        EXPECT_EQ(info.size(), 20005u) << c.what;
        EXPECT_NE(info.find(20004, "g20004", true), nullptr) << c.what;
    }
    // The longest name a BAM record holds is accepted.
    const std::string maxName(kMaxReadNameLength, 'y');
    Events ok({scoreLine("c", 5, "1;2;3;0;5;" + maxName)});
    MateInfoByVCF info;
    info.load(ok.ptrs, nullptr);
    EXPECT_NE(info.find(4, maxName.c_str(), true), nullptr);
}

TEST(ScoreInfoRecordTest, LinesOfAnyLength)
{
    ScoreInfoRecord r;
    r.mateContig = "chr2";
    r.matePos = 1001;
    r.fivePrime = -3;
    r.alignEnd = 97;
    r.score = 40;
    // 0x10063 is 65536 + 99, printed in decimal as 65635.
    r.flags = 0x10063;
    r.ordinal = 12;
    r.name = "q1";
    std::string text;
    // format replaces what text held, as the second call shows.
    r.format(text);
    EXPECT_EQ(text, "chr2\t1001\t*\t*\t*\t*\t*\t-3;97;40;65635;12;q1\n");
    const std::string contig(5000, 'c');
    // A 5000-character contig must come out whole.
    r.mateContig = contig.c_str();
    r.format(text);
    EXPECT_EQ(text, contig + "\t1001\t*\t*\t*\t*\t*\t-3;97;40;65635;12;q1\n");
}

// ---------------------------------------------------------------------------
// The algo on simulated pairs

class LocusCollectorRun : public ::testing::Test {
protected:
    // Runs once per suite; missing tools or a failed setup are recorded, not thrown, and SetUp
    // reports them to each test before file() touches dir.
    static void SetUpTestSuite()
    {
        missing = testutil::missingTools({"python3", "samtools"});
        if (!missing.empty()) return;
        dir = new testutil::TempDir("rv_locus");
        if (!razedtest::makePairsBam(*dir, "sim", 11, 2500))
            failure = "make_pairs.py or samtools failed";
        else if (testutil::run("cut -f1,2 " + dir->file("sim.fa.fai") + " > " + dir->file("contigs.txt") +
                               " && samtools view " + dir->file("sim.bam") + " > " + dir->file("sim.txt")) != 0)
            failure = "the reads of the simulated BAM could not be listed";
    }
    static void TearDownTestSuite()
    {
        // Set back to nullptr once released.
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { testutil::requireSetup(missing, failure); }
    static std::string file(const std::string& n) { return dir->file(n); }
    // The lines the independent script derives.
    static std::vector<std::string> expected(const std::string& args)
    {
        // The three script numbers are readahead, pair start distance threshold and the reduce
        // flag, as the option cases map them; 600 600 1 matches the defaults.
        return testutil::lines(output("python3 " + razedtest::scriptDir() + "/score_info_expect.py " + file("sim.txt") +
                                      " " + file("contigs.txt") + " " + args));
    }
    static testutil::SpawnResult collect(const std::string& threads, const std::string& out,
                                         const std::vector<std::string>& extra = {},
                                         const std::string& pieceSize = "1000000")
    {
        // The output path goes last, after any extra options, since an argument after the output
        // is rejected.
        std::vector<std::string> args{"-t",
                                      threads,
                                      "-r",
                                      file("sim.fa"),
                                      "-i",
                                      file("sim.bam"),
                                      "--traverse_param",
                                      pieceSize + "/1000",
                                      "--algo",
                                      "LocusCollector"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        return runDriver(args);
    }

    static testutil::TempDir* dir;
    static std::string missing, failure;
};
testutil::TempDir* LocusCollectorRun::dir = nullptr;
std::string LocusCollectorRun::missing, LocusCollectorRun::failure;

TEST_F(LocusCollectorRun, CompressedIndexedAndEqualToTheDerivedLines)
{
    const std::string out1 = file("score1.txt.gz"), out8 = file("score8.txt.gz");
    // 1 and 8 threads must give identical decompressed text.
    auto r1 = collect("1", out1);
    ASSERT_EQ(r1.status, 0) << r1.err;
    auto r8 = collect("8", out8);
    ASSERT_EQ(r8.status, 0) << r8.err;

    // bgzip -t checks the BGZF framing; the .tbi shows a tabix index.
    EXPECT_EQ(testutil::run("bgzip -t " + out8), 0);
    ASSERT_TRUE(testutil::fileExists(out8 + ".tbi"));
    EXPECT_EQ(output("gzip -dc " + out1), output("gzip -dc " + out8));

    // Header: fileformat, one contig line per header contig, the digest of
    // the input's read groups (their count first), the columns.
    const auto all = testutil::lines(output("gzip -dc " + out8));
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(all[0], "##fileformat=VCFv4.2");
    EXPECT_EQ(all[1], "##contig=<ID=chr1,length=30000,assembly=unknown>");
    EXPECT_EQ(all[2], "##contig=<ID=chr2,length=20000,assembly=unknown>");
    EXPECT_EQ(all[3], "##contig=<ID=chr3,length=8000,assembly=unknown>");
    EXPECT_EQ(all[4].substr(0, 20), "##readGroupDigest=2:");
    // 20 characters of prefix, "2" being the read group count, then a 16-character digest.
    EXPECT_EQ(all[4].size(), 20u + 16u);
    EXPECT_EQ(all[5], "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO");
    // Each of the three contigs has data lines.
    EXPECT_EQ(output("tabix -l " + out8), "chr1\nchr2\nchr3\n");

    const auto got = dataLines(out8);
    const auto want = expected("600 600 1");
    EXPECT_GT(want.size(), 200u);
    EXPECT_EQ(got, want);
    // A negative unclipped 5' position (forward read at 3 with 5S) is kept.
    bool negative = false;
    // "\t-3;" matches a fivePrime of -3 at the start of INFO.
    for (const auto& l : got) negative = negative || l.find("\t-3;") != std::string::npos;
    EXPECT_TRUE(negative);

    // Region queries agree with a filter on position.
    for (const auto& region : std::vector<std::pair<std::string, std::pair<int, int>>>{
             {"chr2", {5000, 9000}}, {"chr1", {1, 2500}}, {"chr3", {7000, 8000}}}) {
        std::vector<std::string> filtered;
        for (const auto& l : got) {
            const size_t t1 = l.find('\t');
            const int pos = std::stoi(l.substr(t1 + 1));
            // Both bounds are inclusive, as in a tabix region.
            if (l.substr(0, t1) == region.first && pos >= region.second.first && pos <= region.second.second)
                filtered.push_back(l);
        }
        const std::string spec =
            region.first + ":" + std::to_string(region.second.first) + "-" + std::to_string(region.second.second);
        EXPECT_EQ(testutil::lines(output("tabix " + out8 + " " + spec)), filtered) << spec;
    }
}

TEST_F(LocusCollectorRun, OptionsChangeTheSelection)
{
    struct Case {
        std::vector<std::string> options;
        std::string scriptArgs;
        std::string pieceSize;
    };
    // Pieces of 7000 bases put piece boundaries inside the contigs: every
    // read start is still considered once, and every line, its rank among
    // the reads of its step included, is the one of the uncut traversal.
    for (const Case& c : {Case{{"--readahead", "1000"}, "1000 600 1", "1000000"},
                          Case{{"--score_info_reduce", "0"}, "600 600 0", "1000000"},
                          Case{{"--pair_start_dist_thr", "2000"}, "600 2000 1", "1000000"},
                          Case{{"--readahead", "0"}, "600 600 1", "7000"},
                          Case{{"--readahead", "-5", "--readbehind", "-1"}, "600 600 1", "7000"}}) {
        // Readahead 0, and -5 with readbehind -1, must give the lines derived with 600, the
        // default.
        const std::string out = file("opt.txt");
        auto r = collect("4", out, c.options, c.pieceSize);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dataLines(out), expected(c.scriptArgs)) << c.options[0];
        // A plain-text output gets a linear index.
        EXPECT_TRUE(testutil::fileExists(out + ".idx"));
        EXPECT_EQ(output("head -c 20 " + out), "##fileformat=VCFv4.2");
    }
}

TEST_F(LocusCollectorRun, FixmateOptionEqualsFixmateFunctionAndKeepsUnreducedLines)
{
    const std::string a = file("fm_a.txt.gz"), b = file("fm_b.txt.gz");
    ASSERT_EQ(collect("2", a, {"--fixmate"}).status, 0);
    ASSERT_EQ(collect("2", b, {"--fun", "fixmate"}).status, 0);
    const auto la = dataLines(a);
    // --fixmate and "--fun fixmate" must produce the same lines.
    EXPECT_EQ(la, dataLines(b));
    // Without the reduction, every selected read is there: more lines than
    // with it.
    EXPECT_GT(la.size(), expected("600 600 1").size());
}

TEST_F(LocusCollectorRun, NoQualifyingReadWritesTheHeaderAlone)
{
    // A BAM of near pairs only.
    const std::string out = file("none.txt.gz");
    const std::string bam = file("near.bam");
    // awk keeps the header and only reads whose mate is on the same contig ("=") with a template
    // length between -400 and 400.
    ASSERT_EQ(testutil::run("samtools view -h " + file("sim.bam") +
                            " | awk '$1 ~ /^@/ || ($7 == \"=\" && $9 < 400 && $9 > -400)' | samtools view -b -o " +
                            bam + " - && samtools index " + bam),
              0);
    auto r2 = runDriver({"-t", "2", "-r", file("sim.fa"), "-i", bam, "--algo", "LocusCollector", out});
    ASSERT_EQ(r2.status, 0) << r2.err;
    EXPECT_TRUE(dataLines(out).empty());
    // Only the six header lines; the file is still valid BGZF and indexed.
    EXPECT_EQ(testutil::lines(output("gzip -dc " + out)).size(), 6u);
    EXPECT_EQ(testutil::run("bgzip -t " + out), 0);
    EXPECT_TRUE(testutil::fileExists(out + ".tbi"));
}

TEST_F(LocusCollectorRun, OptionErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string bam = file("sim.bam"), ref = file("sim.fa");
    for (const Case& c : std::vector<Case>{
             {{"-i", bam, "--algo", "LocusCollector", "--fun", "foo", file("x.gz")},
              "LocusCollector: unknown function foo"},
             {{"-i", bam, "--algo", "LocusCollector", file("x.gz"), file("y.gz")},
              "LocusCollector: extra argument after output"},
             {{"-i", bam, "--algo", "LocusCollector"}, "LocusCollector: missing output file"},
             {{"-i", bam, "--interval", "chr1", "--algo", "LocusCollector", file("x.gz")},
              "LocusCollector: interval not supported."},
             {{"-r", ref, "--algo", "LocusCollector", file("x.gz")}, "LocusCollector: Missing bam input"},
             {{"-i", bam, "--algo", "LocusCollector", "--bogus", file("x.gz")}, "LocusCollector: invalid option ?"},
             {{"-i", bam, "--algo", "LocusCollector", "--readahead", "abc", file("x.gz")},
              "LocusCollector: invalid readahead value abc"},
             // Twice this would overflow the readbehind default.
             {{"-i", bam, "--algo", "LocusCollector", "--readahead", "1500000000", file("x.gz")},
              "LocusCollector: invalid readahead value 1500000000"},
         }) {
        auto r = runDriver(c.args);
        // Each rejected command exits with 1 and names its error on stderr.
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // No output file is left by any rejected command.
        EXPECT_FALSE(testutil::fileExists(file("x.gz")));
    }
}

} // namespace
