// The driver binary's command line: usage, help topics, version, the error
// catalogue, and every option and set-up failure with its message and exit
// status, as a table of cases run against the real executable.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

extern char** environ;

namespace {

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

using Output = testutil::SpawnResult;

// Runs the driver with args (argv[0] "driver") and extra environment entries;
// the caller's RAVELITH_ settings are left out.
Output runDriver(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    std::vector<std::string> all{"driver"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "RAVELITH_", 9) != 0) envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    return testutil::spawnProgram(RAVELITH_DRIVER, all, &envStrings);
}

// The help-topic list of the usage, as the driver prints it for an unknown
// topic (the topics grow as subsystems register theirs).
std::string topicList()
{
    static std::string list;
    if (list.empty()) {
        Output o = runDriver({"--help", "no_such_topic"});
        const std::string first = "Error: Unknown --help no_such_topic\n";
        EXPECT_EQ(0u, o.err.find(first));
        list = o.err.substr(first.size());
    }
    return list;
}

std::string usage()
{
    return std::string("Usage: driver [options] --algo <algo_name> [algo_options]\n"
                       "\nOptions:\n"
                       "  -r, --reference       Reference file (FASTA)\n"
                       "  -i, --input           Read sequence input file (BAM/CRAM)\n"
                       "  -q, --qual_cal        Base quality calibration table\n"
                       "  -t, --thread_count    Number of threads\n"
                       "      --interval        Interval string or file (BED/Picard)\n"
                       "      --interval_padding\n"
                       "                        Amount to pad all intervals\n"
                       "      --skip_no_coor    Skip unmapped reads\n"
                       "      --temp_dir        Directory for temporary files\n"
                       "      --cram_read_options\n"
                       "                        CRAM read options\n"
                       "      --version         Display version string\n"
                       "  -h, --help            Display help information\n"
                       "      --read_filter     Read filter name and params\n") +
           topicList() + "\nAll options: README.md, section \"Driver options\".\n";
}

struct Case {
    std::vector<std::string> args;
    int status;
    std::string err; // expected standard error (whole, or contained when `contains`)
    bool contains = false;
    std::string out = ""; // expected standard output (whole)
    std::vector<std::string> env = {};
};

void check(const Case& c)
{
    Output o = runDriver(c.args, c.env);
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    EXPECT_EQ(c.status, o.status) << line << "\n" << o.err;
    if (c.contains)
        EXPECT_NE(std::string::npos, o.err.find(c.err)) << line << "\n" << o.err;
    else
        EXPECT_EQ(c.err, o.err) << line;
    EXPECT_EQ(c.out, o.out) << line;
}

} // namespace

TEST(DriverCli, UsageVersionAndHelpTopics)
{
    const Case cases[] = {
        {{}, 0, usage()},
        {{"--help"}, 0, usage()},
        {{"-h"}, 0, usage()},
        {{"--version"}, 0, "", false, "ravelith-genomics-202010.02\n"},
        {{"--version", "--algo", "Nope"}, 0, "", false, "ravelith-genomics-202010.02\n"},
        {{"--help", "nope"}, 1, "Error: Unknown --help nope\n" + topicList()},
        // Every name is answered; one that is no algo fails the request.
        {{"--help", "algo", "Nope"}, 1, "Error: Unknown algo Nope; driver --help algo lists the algos\n"},
        {{"--help", "read_filter", "Nope"},
         1,
         "Error: Unknown ReadFilter Nope; driver --help read_filter lists the filters\n"},
        {{"--help", "cram_read_options"},
         0,
         "supported cram read options as key/value pairs, separated by \",\":\n  decode_md:   1/0 (default: 1)\n"},
        {{"--help", "cram_write_options"},
         0,
         "supported cram write options as key/value pairs, separated by \",\":\n"
         "  compressor: gzip, bzip2, lzma, rans (default: gzip)\n  version:     2.1, 3.0 (default: 3.0)\n"},
        // Help mode with algo ranges: every range is answered, a bad one
        // fails the request.
        {{"--help", "--algo"}, 1, "Error: Missing algo name\n"},
        {{"--help", "--algo", "Nope", "--algo"},
         1,
         "Error: Unknown algo Nope; driver --help algo lists the algos\n\nError: Missing algo name\n"},
    };
    for (const Case& c : cases) check(c);

    // The error catalogue: with no coded texts, every registered text as
    // "-1\t<text>" on standard error, nothing on standard output.
    {
        const Output o = runDriver({"--query_error_format"});
        EXPECT_EQ(0, o.status);
        EXPECT_EQ("", o.out);
        EXPECT_EQ(0u, o.err.find("-1\t")) << o.err.substr(0, 200);
        EXPECT_NE(std::string::npos, o.err.find("\n-1\t%s: Failed to open output file %s\n-1\t")) << o.err;
        EXPECT_NE(std::string::npos, o.err.find("\n-1\tFailed to write to file %s, %s\n")) << o.err;
    }

    // The topic list: the heading, then one line per topic in byte order,
    // "algo" among them.
    const std::string heading = "\nFor algo or other help information, type\n";
    ASSERT_EQ(0u, topicList().find(heading)) << topicList();
    std::stringstream topics(topicList().substr(heading.size()));
    std::string topic, prevTopic;
    std::set<std::string> seen;
    while (std::getline(topics, topic)) {
        ASSERT_EQ("  driver --help ", topic.substr(0, 16));
        EXPECT_LT(prevTopic, topic);
        seen.insert(topic.substr(16));
        prevTopic = topic;
    }
    for (const char* t : {"algo", "cram_read_options", "cram_write_options", "read_filter", "read_flag_bits"})
        EXPECT_TRUE(seen.count(t)) << t;

    // The algo listing: heading, listed algos in byte order, closing lines.
    Output o = runDriver({"--help", "algo"});
    EXPECT_EQ(0, o.status);
    const std::string head = "\nAvailable algos:\n";
    const std::string tail = "\nFor specific algo help information, type\n  driver --help algo algo_name\n";
    ASSERT_GE(o.err.size(), head.size() + tail.size()) << o.err;
    EXPECT_EQ(head, o.err.substr(0, head.size()));
    EXPECT_EQ(tail, o.err.substr(o.err.size() - tail.size()));
    std::stringstream body(o.err.substr(head.size(), o.err.size() - head.size() - tail.size()));
    std::string prev, name;
    while (std::getline(body, name)) {
        ASSERT_EQ("  ", name.substr(0, 2));
        EXPECT_LT(prev, name);
        prev = name;
    }
}

TEST(DriverCli, RunSequenceFailures)
{
    testutil::TempDir s;
    const std::string bam = kExample + "reads.bam";
    // A reference whose contigs are not those of the BAM.
    const std::string otherRef = s.write("other.fa", ">chrX\nACGTACGTAC\n");
    s.write("other.fa.fai", "chrX\t10\t6\t10\t11\n");
    // A Picard interval list that gives chrA another length.
    const std::string picard = s.write("bad.interval_list", "@HD\tVN:1.5\n@SQ\tSN:chrA\tLN:5\nchrA\t1\t3\t+\tx\n");
    const Case cases[] = {
        {{"-i", bam}, 1, "Error: Please specify at least one algo.\n" + usage()},
        {{"-i", bam, "--algo"}, 1, "\nError: Missing algo name\n", true},
        {{"-i", bam, "--algo", "Nope"}, 1, "\nError: Unknown algo Nope; driver --help algo lists the algos\n", true},
        {{"-i", bam, "--algo", "Nope", "--algo", "More"}, 1, "Error: Unknown algo Nope;", true},
        // Set-up exceptions: status 1 with their text.
        {{"-i", s.path + "/missing.bam", "--algo", "Nope"}, 1, "missing.bam", true},
        {{"-r", s.path + "/missing.fa", "--algo", "Nope"}, 1, "missing.fa", true},
        {{"-r", otherRef, "-i", bam, "--algo", "Nope"}, 1, "chrA", true},
        {{"-r", kExample + "ref.fa", "--interval", "chrZ:1-100", "--algo", "Nope"},
         1,
         "Error: The contigs in the interval list don't match the reference: contig chrZ is not in the reference\n",
         true},
        {{"-i", bam, "--interval", picard, "--algo", "Nope"},
         1,
         "Error: The contigs in the interval list don't match the bam headers: Contig chrA from the interval list has "
         "an unexpected size 5 != 120000\n",
         true},
        // Without a reference a contig the headers lack is no error here.
        {{"-i", bam, "--interval", "chrZ:1-100", "--algo", "Nope"}, 1, "Error: Unknown algo Nope;", true},
        {{"-i", bam, "--temp_dir", s.path + "/no/such/dir", "--algo", "Nope"},
         1,
         "Error: Failed to create temporary directory " + s.path + "/no/such/dir/job",
         true},
        // An Exception from the option parser: an option error like the rest.
        {{"-i", bam, "--replace_rg", "noequals", "--algo", "Nope"},
         1,
         "Error: replace_rg: Invalid option \"noequals\"\n"},
        {{"--replace_rg", "a=ID:b\\nSM:x", "-i", bam, "--algo", "Nope"}, 1, "line breaks are not allowed", true},
        {{"--replace_rg", "a=SM:x", "-i", bam, "--algo", "Nope"},
         1,
         "Error: replace_rg: Invalid option \"a=SM:x\", no ID for readgroup a\n"},
    };
    for (const Case& c : cases) check(c);
}

TEST(DriverCli, OptionFailures)
{
    const std::string bam = kExample + "reads.bam";
    const Case cases[] = {
        {{"-t", "0", "--algo", "X"}, 1, "Error: Invalid thread count 0\n"},
        {{"-t", "x", "--algo", "X"}, 1, "Error: Invalid thread count x\n"},
        {{"-t", "-3", "--algo", "X"}, 1, "Error: Invalid thread count -3\n"},
        {{"--thread_count", "4x", "--algo", "X"}, 1, "Error: Invalid thread count 4x\n"},
        {{"--read_filter", "NoSuchFilter,a=1", "--algo", "X"},
         1,
         "Error: Unknown ReadFilter NoSuchFilter in \"NoSuchFilter,a=1\"; driver --help read_filter lists the "
         "filters\n"},
        // A table that cannot be used: one line with the reason.
        {{"--qual_cal", "/nonexistent/recal.table", "--algo", "X"},
         1,
         "Error: QualCal failed to load table file /nonexistent/recal.table: Failed to open file "
         "/nonexistent/recal.table: No such file or directory\n"},
        {{"--interval", "chrA:x-y", "--algo", "X"}, 1, "chrA:x-y", true},
        {{"--intra_traverse_group_steal_policy", "middle", "--algo", "X"},
         1,
         "Error: Invalid --intra_traverse_group_steal_policy middle, first/last/random expected\n"},
        {{"--inter_traverse_group_steal_policy", "all", "--algo", "X"},
         1,
         "Error: Invalid --inter_traverse_group_steal_policy all, least/most/random expected\n"},
        {{"--scheduler_memory_capacity", "8T", "--algo", "X"}, 1, "Error: Invalid scheduler_memory_capacity 8T\n"},
        {{"--shard", "chrA:x-", "-i", bam, "--algo", "X"}, 1, "Failed to parse interval string", true},
        {{"--bogus", "--algo", "X"}, 1, "Error: Unknown option --bogus\n" + usage()},
        // The driver part ends at "--algo": "-i" lacks its argument.
        {{"-i", "--algo", "X"}, 1, "Error: Missing value for --input\n" + usage()},
        {{"-r", kExample + "ref.fa", "--temp_dir"}, 1, "Error: Missing value for --temp_dir\n" + usage()},
        {{"-i", bam, "extra", "--algo", "X"}, 1, "Error: driver: extra argument \"extra\"\n"},
        {{"-i", "-", "--algo", "X"}, 1, "Error: driver: Don't support \"-\" as input file name\n"},
        {{"--passthru", "--shard", "chrA:1-100", "--algo", "X"}, 1, "Error: Non-sharded mode with --shard options\n"},
        {{"--shard", "chrA:1-100", "--algo", "X"}, 1, "Error: Non-sharded mode with --shard options\n"},
        // Numbers are checked: zero sizes and non-numbers never reach the traversal.
        {{"--traverse_param", "0", "--algo", "X"}, 1, "Error: Invalid traverse_param 0\n"},
        {{"--traverse_param", "1000/0", "--algo", "X"}, 1, "Error: Invalid traverse_param 1000/0\n"},
        {{"--traverse_param", "abc", "--algo", "X"}, 1, "Error: Invalid traverse_param abc\n"},
        {{"--traverse_param", "1000/", "--algo", "X"}, 1, "Error: Invalid traverse_param 1000/\n"},
        {{"--scheduler_capacity", "0", "--algo", "X"},
         1,
         "Error: Invalid scheduler_capacity 0 (a whole number from 1 to 2147483647)\n"},
        {{"--scheduler_capacity", "lots", "--algo", "X"}, 1, "Error: Invalid scheduler_capacity lots\n"},
        {{"--scheduler_memory_capacity", "0", "--algo", "X"}, 1, "Error: Invalid scheduler_memory_capacity 0\n"},
        {{"--scheduler_memory_capacity", "G", "--algo", "X"}, 1, "Error: Invalid scheduler_memory_capacity G\n"},
        {{"--progress", "x", "--algo", "X"}, 1, "Error: Invalid progress x\n"},
        {{"--progress", "-1", "--algo", "X"}, 1, "Error: Invalid progress -1 (a whole number from 0 to 2)\n"},
        {{"--traverse_group_ref_len", "1e3", "--algo", "X"}, 1, "Error: Invalid traverse_group_ref_len 1e3\n"},
        {{"--traverse_group_ref_gap", "", "--algo", "X"}, 1, "Error: Invalid traverse_group_ref_gap \n"},
        {{"--interval_padding", "10bp", "--algo", "X"}, 1, "Error: Invalid interval_padding 10bp\n"},
        // Accepted forms go on to the algo lookup.
        {{"--scheduler_memory_capacity", "8Gb", "--traverse_param", "5000/100", "--intra_traverse_group_steal_policy",
          "FIRST", "--inter_traverse_group_steal_policy", "Random", "--progress", "0", "--algo", "Nope"},
         1,
         "Error: Unknown algo Nope;",
         true},
        // replace_rg after the last input only warns.
        {{"-i", bam, "--replace_rg", "ex1=ID:x", "--algo", "Nope"},
         1,
         "Warning: No input BAM is after option --replace_rg ex1=ID:x\ncmdline: ",
         true},
    };
    for (const Case& c : cases) check(c);
}

TEST(DriverCli, CommandLineHidesCredentials)
{
    Output o = runDriver({"-r", "https://alice:s3cret@example.invalid/ref.fa",
                          "--input=s3://bucket/x.bam?X-Amz-Credential=AKIA1&X-Amz-Signature=deadbeef", "--algo", "Nope",
                          "--password-ish", "oss://u:p@h/k?Signature=zz#frag"});
    EXPECT_EQ(1, o.status);
    const size_t at = o.err.find("cmdline: ");
    ASSERT_NE(std::string::npos, at) << o.err;
    const std::string line = o.err.substr(at, o.err.find('\n', at) - at);
    EXPECT_EQ("cmdline: driver -r https://***@example.invalid/ref.fa --input=s3://bucket/x.bam?*** --algo Nope "
              "--password-ish oss://***@h/k?***#frag",
              line);
    for (const char* secret : {"s3cret", "deadbeef", "AKIA1", "Signature=zz"})
        EXPECT_EQ(std::string::npos, line.find(secret)) << secret;
}

TEST(DriverCli, TemporaryDirectoryIsPrivateAndUnique)
{
    testutil::TempDir s;
    // A parent anyone may change (no sticky bit) is refused.
    const std::string open = s.path + "/open";
    ASSERT_EQ(0, mkdir(open.c_str(), 0777));
    ASSERT_EQ(0, chmod(open.c_str(), 0777));
    Output o = runDriver({"-i", kExample + "reads.bam", "--algo", "Nope"}, {"RAVELITH_TMPDIR=" + open});
    EXPECT_EQ(1, o.status);
    EXPECT_NE(std::string::npos, o.err.find("Failed to create temporary directory " + open + "/job")) << o.err;
    // A usable parent: the directory is made and removed again (empty) at exit.
    const std::string ok = s.path + "/ok";
    ASSERT_EQ(0, mkdir(ok.c_str(), 0700));
    o = runDriver({"-i", kExample + "reads.bam", "--algo", "Nope"}, {"RAVELITH_TMPDIR=" + ok});
    EXPECT_EQ(1, o.status);
    DIR* d = opendir(ok.c_str());
    ASSERT_NE(nullptr, d);
    int entries = 0;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++entries;
    closedir(d);
    EXPECT_EQ(0, entries);
}

TEST(DriverCli, ReplaceReadGroupRewritesExactlyThatGroup)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    // The algo is part of every build: its absence is the fault to report.
    Output listing = runDriver({"--help", "algo"});
    ASSERT_NE(listing.err.find("  ReadWriter\n"), std::string::npos) << listing.err;
    testutil::TempDir s;
    // An input with two read groups: every third read of chrM moves to "ex1b".
    const std::string two = s.path + "/two.bam";
    const std::string make = "samtools view -h " + kExample +
                             "reads.bam chrM | awk 'BEGIN{OFS=\"\\t\"} "
                             "/^@RG/{print; print \"@RG\\tID:ex1b\\tSM:EX1\\tLB:other\"; next} /^@/{print; next} "
                             "{ if (NR % 3 == 0) sub(/RG:Z:ex1/, \"RG:Z:ex1b\"); print }' | samtools view -b -o " +
                             two + " - && samtools index " + two;
    ASSERT_EQ(0, std::system(make.c_str()));
    const std::string out = s.path + "/out.bam";
    Output o = runDriver({"-r", kExample + "ref.fa", "-i", kExample + "reads2.bam", "--replace_rg",
                          "ex1b=ID:renamed\\tSM:S9\\tPL:ILLUMINA", "-i", two, "-t", "2", "--algo", "ReadWriter", out});
    ASSERT_EQ(0, o.status) << o.err;

    const std::string rg = testutil::capture("samtools view -H " + out + " | grep '^@RG'");
    EXPECT_EQ("@RG\tID:ex2\tSM:EX2\tPL:ILLUMINA\tLB:ex2lib\n"
              "@RG\tID:ex1\tSM:EX1\tPL:ILLUMINA\tLB:ex1lib\n"
              "@RG\tID:renamed\tPL:ILLUMINA\tSM:S9\n",
              rg);
    // Record by record (name, flag, position): the RG of the chrM input's
    // reads, before and after; the other input's reads keep theirs.
    const std::string fields = " | awk '{rg=\"none\"; for(i=12;i<=NF;i++) if ($i ~ /^RG:Z:/) rg=$i; "
                               "print $1, $2, $3, $4, rg}' | sort";
    const std::string before = testutil::capture("samtools view " + two + fields);
    const std::string other = testutil::capture("samtools view " + kExample + "reads2.bam" + fields);
    const std::string after = testutil::capture("samtools view " + out + fields);
    std::string expected;
    {
        std::stringstream in(before);
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(in, line)) {
            const size_t at = line.rfind("RG:Z:ex1b");
            if (at != std::string::npos && at + 9 == line.size()) line = line.substr(0, at) + "RG:Z:renamed";
            lines.push_back(line);
        }
        std::stringstream in2(other);
        while (std::getline(in2, line)) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        for (const std::string& l : lines) expected += l + "\n";
    }
    std::string afterSorted;
    {
        std::stringstream in(after);
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(in, line)) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        for (const std::string& l : lines) afterSorted += l + "\n";
    }
    EXPECT_NE(std::string::npos, before.find("RG:Z:ex1b"));
    EXPECT_NE(std::string::npos, before.find("RG:Z:ex1\n"));
    EXPECT_EQ(expected, afterSorted);
}
