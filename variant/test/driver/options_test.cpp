#include "algo/option_set.h"
#include "driver/options.h"
#include "readdata/interval.h"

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
        fai << "HLA-A*01:01:01:01\t100\t19\t60\t61\n";
        fai << "chr1\t50\t127\t50\t51\n";
    }
};

struct Parsed {
    DriverOptions opts;
    void parse(std::vector<std::string> args)
    {
        args.insert(args.begin(), "driver");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        OptionSet set(driverOptionTable);
        parseDriverOptions(opts, set, int(argv.size() - 1), argv.data());
    }
};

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
    p.parse({"--shard", "HLA-A*01:01:01:01,chr1:1-10", "-r", ref.fasta, "-i", "x.bam"});
    EXPECT_EQ(p.opts.mode, 1);
    ASSERT_EQ(p.opts.shards.count("HLA-A*01:01:01:01"), 1u);
    ASSERT_EQ(p.opts.shards.count("chr1"), 1u);
    EXPECT_EQ(p.opts.shards["chr1"].front().end, 10u);
}
