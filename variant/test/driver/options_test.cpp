/*
 * Builds argv from string lists, runs the driver's option parser on it and checks what it leaves
 * in DriverOptions. It covers interval and shard strings naming reference contigs that contain
 * ':', the exact InvalidArgument message for each malformed value, the status returned by options
 * that end the run, and the fields that accepted values set. The contig-name cases read a small
 * FASTA and .fai written into a temporary directory.
 */
#include "algo/frame/option_set.h"
#include "base/error.h"
#include "driver/options.h"
#include "readdata/interval/interval.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// A reference whose contig names hold ':' as HLA contigs do.
struct HlaReference {
    testutil::TempDir dir{"rv_options"};
    std::string fasta;
    HlaReference()
    {
        fasta = dir / "hla.fa";
        std::ofstream fa(fasta);
        fa << ">HLA-A*01:01:01:01\n" << std::string(60, 'A') << "\n" << std::string(40, 'C') << "\n";
        fa << ">chr1\n" << std::string(50, 'G') << "\n";
        fa.close();
        std::ofstream fai(fasta + ".fai");
        // Index rows give name, length, offset of the first base, bases per line and bytes per
        // line; the HLA bases start after its 19-byte header, and chr1's after 19 + 61 + 41 bytes
        // plus its own 6-byte header, at 127.
        fai << "HLA-A*01:01:01:01\t100\t19\t60\t61\n";
        fai << "chr1\t50\t127\t50\t51\n";
    }
};

struct Parsed {
    DriverOptions opts;
    void parse(std::vector<std::string> args)
    {
        // The program name goes first so the options start at argv[1]; argv points into the
        // strings of args, which live until parse returns, and the count leaves out the closing
        // null.
        args.insert(args.begin(), "driver");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        OptionSet set(driverOptionTable);
        // The returned status is ignored here: refusals reach the tests as thrown exceptions.
        parseDriverOptions(opts, set, int(argv.size() - 1), argv.data());
    }
};

// Flattens the contig-to-intervals map into one string per interval, in the map's order.
std::vector<std::string> regionsOf(const IntervalList& list)
{
    RegionMap regions;
    list.getRegions(regions);
    std::vector<std::string> out;
    for (const auto& [contig, ivs] : regions)
        for (const Interval& iv : ivs) out.push_back(Interval::toString(iv));
    return out;
}

} // namespace

// (A whole contig ends "to the end", all ones.)
// Interval strings naming a reference contig that holds ':' take the name
// whole, whether the reference option comes before or after the interval.
TEST(DriverOptions, IntervalsMatchContigNamesWithColonsWhole)
{
    HlaReference ref;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expect;
    } cases[] = {
        {{"-r", ref.fasta, "--interval", "HLA-A*01:01:01:01"}, {"HLA-A*01:01:01:01:1-4294967295"}},
        {{"--interval", "HLA-A*01:01:01:01", "-r", ref.fasta}, {"HLA-A*01:01:01:01:1-4294967295"}},
        {{"-r", ref.fasta, "--interval", "HLA-A*01:01:01:01:11-20"}, {"HLA-A*01:01:01:01:11-20"}},
        {{"-r", ref.fasta, "--interval", "chr1:5-9"}, {"chr1:5-9"}},
    };
    // The first two cases differ only in whether -r comes before or after --interval; the third
    // puts a range after the full name, and chr1 checks an ordinary name with a range.
    for (Case& c : cases) {
        Parsed p;
        p.parse(c.args);
        ASSERT_NE(p.opts.intervals, nullptr);
        EXPECT_EQ(regionsOf(*p.opts.intervals), c.expect) << c.args[1] << " " << c.args[3];
    }
}

TEST(DriverOptions, ShardListMatchesContigNamesWithColonsWhole)
{
    HlaReference ref;
    Parsed p;
    // The shard list is split on ',' and each item matched against the reference names, so chr1's
    // range ends at 10 while the HLA name is kept whole.
    p.parse({"--shard", "HLA-A*01:01:01:01,chr1:1-10", "-r", ref.fasta, "-i", "x.bam"});
    EXPECT_EQ(p.opts.mode, 1);
    ASSERT_EQ(p.opts.shards.count("HLA-A*01:01:01:01"), 1u);
    ASSERT_EQ(p.opts.shards.count("chr1"), 1u);
    EXPECT_EQ(p.opts.shards["chr1"].front().end, 10u);
}

// The driver's rows give the options' errors as exceptions (the driver prints
// them and ends with status 1), and the options that end the run at once
// give their status; accepted values land in their fields.
TEST(DriverOptions, MalformedOptionsThrowTheirMessage)
{
    const struct {
        std::vector<std::string> args;
        std::string error;
    } refused[] = {
        {{"-t", "0"}, "Error: Invalid thread count 0"},
        {{"--thread_count", "5000"}, "Error: Invalid thread count 5000"},
        {{"--intra_traverse_group_steal_policy", "middle"},
         "Error: Invalid --intra_traverse_group_steal_policy middle, first/last/random expected"},
        {{"--inter_traverse_group_steal_policy", "all"},
         "Error: Invalid --inter_traverse_group_steal_policy all, least/most/random expected"},
        {{"--scheduler_memory_capacity", "8T"}, "Error: Invalid scheduler_memory_capacity 8T"},
        {{"--scheduler_memory_capacity", "9999999999G"}, "Error: Invalid scheduler_memory_capacity 9999999999G"},
        {{"--traverse_param", "1000/0"}, "Error: Invalid traverse_param 1000/0"},
        {{"--progress", "-1"}, "Error: Invalid progress -1 (a whole number from 0 to 2)"},
        {{"--interval_padding", "10bp"}, "Error: Invalid interval_padding 10bp"},
        {{"--scheduler_capacity", "0"}, "Error: Invalid scheduler_capacity 0 (a whole number from 1 to 2147483647)"},
        {{"--read_filter", "NoSuchFilter"},
         "Error: Unknown ReadFilter NoSuchFilter in \"NoSuchFilter\"; driver --help read_filter lists the filters"},
        {{"-i", "a.bam", "extra"}, "Error: driver: extra argument \"extra\""},
        {{"-i", "-"}, "Error: driver: Don't support \"-\" as input file name"},
        {{"--shard", "chrA:1-100"}, "Error: Non-sharded mode with --shard options"},
    };
    // Each case must throw InvalidArgument whose text equals the whole message; a parse that
    // returns adds a failure and the loop goes on to the next case.
    for (const auto& c : refused) {
        Parsed p;
        try {
            p.parse(c.args);
            ADD_FAILURE() << c.args[0] << " accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(c.error, e.what());
        }
    }

    // Options that end the run: their status, the options after them unread.
    const struct {
        std::vector<std::string> args;
        int status;
    } ending[] = {
        {{"--version", "-t", "0"}, 0},    {{"--query_error_format"}, 0}, {{"--bogus"}, 1}, {{"-t"}, 1},
        {{"--help", "no_such_topic"}, 1},
    };
    // These are parsed directly rather than through parse() because their returned status is what
    // is checked; --version returns 0 without rejecting the -t 0 after it, and -t with no value
    // returns 1.
    for (const auto& c : ending) {
        Parsed p;
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "driver");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        OptionSet set(driverOptionTable);
        // Both streams are captured so the version, help and error text stay out of the test log;
        // reading the captured text ends each capture before the next case starts one.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = parseDriverOptions(p.opts, set, int(argv.size() - 1), argv.data());
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.status, status) << c.args[0];
    }

    Parsed p;
    p.parse({"-r", "ref.fa", "--scheduler_memory_capacity", "8g", "--traverse_param", "5000",
             "--intra_traverse_group_steal_policy", "FIRST", "--inter_traverse_group_steal_policy", "Most",
             "--skip_no_coor", "-t", "3", "--traverse_group_ref_len", "4"});
    // FIRST is index 0 of first/last/random and Most index 1 of least/most/random, matched
    // whatever their case; 8g is 8 times 2 to the 30 bytes, and a traverse_param of only 5000
    // gives step 1000.
    EXPECT_EQ(8LL << 30, p.opts.schedulerMemoryCapacity);
    EXPECT_EQ(5000u, p.opts.pieceSize);
    EXPECT_EQ(1000u, p.opts.step);
    EXPECT_EQ(0, p.opts.intraPolicy);
    EXPECT_EQ(1, p.opts.interPolicy);
    EXPECT_EQ(1, p.opts.skipNoCoor);
    EXPECT_EQ(3, p.opts.threadCount);
    EXPECT_EQ(4, p.opts.groupLen);
    EXPECT_EQ(0, p.opts.mode);
    EXPECT_EQ("ref.fa", p.opts.reference);
}
