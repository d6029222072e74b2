// The Razed algo against Picard MarkDuplicates on simulated Illumina pairs
// with injected (and optical) duplicates, sharded runs with the merge of
// their partial metrics, duplicate-name lists, mate fixing, the option
// errors, and a pile of duplicates cut by piece boundaries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "razed_test_data.h"

namespace {

using testutil::lines;
using testutil::output;
using testutil::runDriver;

// Columns of the first data row of a metrics file (ours or Picard's).
std::map<std::string, std::string> metricsRow(const std::string& path)
{
    std::map<std::string, std::string> row;
    const auto l = lines(testutil::slurp(path));
    for (size_t i = 0; i + 1 < l.size(); ++i) {
        if (l[i].compare(0, 8, "LIBRARY\t") != 0) continue;
        std::vector<std::string> keys, values;
        std::string item;
        std::istringstream k(l[i]), v(l[i + 1]);
        while (std::getline(k, item, '\t')) keys.push_back(item);
        while (std::getline(v, item, '\t')) values.push_back(item);
        for (size_t j = 0; j < keys.size() && j < values.size(); ++j) row[keys[j]] = values[j];
        break;
    }
    return row;
}

// name, flag without 0x400, position -> duplicate bit, for the reads the
// exclusion flags leave (primary reads by default).
std::map<std::string, int> dupBits(const std::string& bam, const std::string& exclude = "0x900")
{
    std::map<std::string, int> out;
    for (const std::string& l : lines(output("samtools view -F " + exclude + " " + bam + " | cut -f1-4"))) {
        std::istringstream in(l);
        std::string name, flag, contig, pos;
        in >> name >> flag >> contig >> pos;
        const int f = std::stoi(flag);
        out[name + " " + std::to_string(f & ~0x400) + " " + contig + " " + pos] = (f & 0x400) ? 1 : 0;
    }
    return out;
}

class RazedRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        missing = testutil::missingTools({"python3", "samtools", "art_illumina", "bwa"});
        if (!missing.empty()) return;
        dir = new testutil::TempDir("rv_razed");
        const bool made = testutil::copySharedData(
            "razed_dup_sim_v1",
            [](const std::string& d) {
                return testutil::run(razedtest::scriptDir() + "/simulate_dup_bam.sh " + d +
                                     " 200000 10 2 17 >/dev/null 2>&1") == 0;
            },
            dir->path);
        if (!made) {
            failure = "the simulated duplicates (simulate_dup_bam.sh) could not be made";
            return;
        }
        auto r = runDriver({"-t", "4", "-r", file("ref.fa"), "-i", file("sample.bam"), "--algo", "LocusCollector",
                            file("score.txt.gz")});
        if (r.status != 0) failure = "LocusCollector failed (exit " + std::to_string(r.status) + "): " + r.err;
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { testutil::requireSetup(missing, failure); }
    static std::string file(const std::string& n) { return dir->file(n); }
    static testutil::SpawnResult razed(const std::vector<std::string>& driverArgs,
                                       const std::vector<std::string>& algoArgs)
    {
        std::vector<std::string> args = driverArgs;
        args.push_back("--algo");
        args.push_back("Razed");
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return runDriver(args);
    }
    static std::vector<std::string> base(const std::string& threads = "4")
    {
        return {"-t", threads, "-r", file("ref.fa"), "-i", file("sample.bam")};
    }

    static testutil::TempDir* dir;
    static std::string missing, failure;
};
testutil::TempDir* RazedRun::dir = nullptr;
std::string RazedRun::missing, RazedRun::failure;

TEST_F(RazedRun, AgreesWithPicardMarkDuplicates)
{
    if (!testutil::haveTool("PicardCommandLine")) GTEST_SKIP() << "PicardCommandLine not installed";
    auto r = razed(base("4"), {"--score_info", file("score.txt.gz"), "--metrics", file("m.txt"),
                               "--optical_dup_histogram", file("out.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(testutil::run("PicardCommandLine MarkDuplicates I=" + file("sample.bam") + " O=" + file("picard.bam") +
                            " M=" + file("picard.txt") + " >/dev/null 2>&1"),
              0);
    const auto ours = metricsRow(file("m.txt")), picard = metricsRow(file("picard.txt"));
    ASSERT_FALSE(ours.empty());
    ASSERT_FALSE(picard.empty());
    for (const char* col :
         {"UNPAIRED_READS_EXAMINED", "READ_PAIRS_EXAMINED", "UNPAIRED_READ_DUPLICATES", "READ_PAIR_DUPLICATES",
          "READ_PAIR_OPTICAL_DUPLICATES", "UNMAPPED_READS", "SECONDARY_OR_SUPPLEMENTARY_RDS"})
        EXPECT_EQ(ours.at(col), picard.at(col)) << col;
    EXPECT_GT(std::stol(ours.at("READ_PAIR_DUPLICATES")), 1000);
    EXPECT_GT(std::stol(ours.at("READ_PAIR_OPTICAL_DUPLICATES")), 100);
    EXPECT_GT(std::stol(ours.at("UNPAIRED_READ_DUPLICATES")), 0);
    EXPECT_NEAR(std::stod(ours.at("PERCENT_DUPLICATION")), std::stod(picard.at("PERCENT_DUPLICATION")), 1e-6);
    // Picard truncates the estimate where we round it to the nearest.
    EXPECT_NEAR(std::stod(ours.at("ESTIMATED_LIBRARY_SIZE")), std::stod(picard.at("ESTIMATED_LIBRARY_SIZE")), 1.0);

    const auto a = dupBits(file("out.bam")), b = dupBits(file("picard.bam"));
    ASSERT_EQ(a.size(), b.size());
    size_t same = 0;
    for (const auto& kv : a) {
        auto it = b.find(kv.first);
        if (it != b.end() && it->second == kv.second) ++same;
    }
    EXPECT_GE(double(same), 0.999 * double(a.size())) << same << " of " << a.size();

    // samtools flagstat shows the duplicates the metrics count.
    const long duped = 2 * std::stol(ours.at("READ_PAIR_DUPLICATES")) + std::stol(ours.at("UNPAIRED_READ_DUPLICATES"));
    EXPECT_EQ(
        output("samtools flagstat " + file("out.bam") + " | grep -E '^[0-9]+ \\+ [0-9]+ duplicates$' | cut -d' ' -f1"),
        std::to_string(duped) + "\n");
    EXPECT_EQ(testutil::run("samtools quickcheck " + file("out.bam")), 0);
    EXPECT_TRUE(testutil::fileExists(file("out.bam.bai")));
    // The per-library summary on standard error.
    EXPECT_NE(r.err.find("library lib1:\n"), std::string::npos);
    // Its optical line and histogram (bin k: the sets with k optical
    // duplicates) agree with each other and with the metrics.
    long clusters = -1, maxdup = -1, opticalPairs = -1;
    const size_t at = r.err.find("optical dup clusters ");
    ASSERT_NE(at, std::string::npos) << r.err;
    ASSERT_EQ(std::sscanf(r.err.c_str() + at, "optical dup clusters %ld, maxdup %ld, total optical dup pairs %ld",
                          &clusters, &maxdup, &opticalPairs),
              3);
    EXPECT_EQ(std::to_string(opticalPairs), ours.at("READ_PAIR_OPTICAL_DUPLICATES"));
    const size_t h = r.err.find("optical duplicates histogram:\n", at);
    ASSERT_NE(h, std::string::npos) << r.err;
    std::istringstream bins(r.err.substr(h + std::strlen("optical duplicates histogram:\n")));
    std::string line;
    long binCount = 0, sets = 0, weighted = 0;
    double value = 0;
    int count = 0;
    while (std::getline(bins, line) && std::sscanf(line.c_str(), "%lf %d", &value, &count) == 2 &&
           line.find('.') != std::string::npos) {
        ++binCount;
        EXPECT_DOUBLE_EQ(value, double(binCount)) << line;
        sets += count;
        weighted += long(value) * count;
    }
    EXPECT_EQ(binCount, maxdup);
    EXPECT_EQ(sets, clusters);
    EXPECT_EQ(weighted, opticalPairs);

    // Input duplicate flags (Picard's) are replaced by this run's decisions.
    ASSERT_EQ(testutil::run("samtools index " + file("picard.bam")), 0);
    auto again = runDriver({"-t", "3", "-r", file("ref.fa"), "-i", file("picard.bam"), "--algo", "Razed",
                            "--score_info", file("score.txt.gz"), file("again.bam")});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(dupBits(file("again.bam")), a);
}

TEST_F(RazedRun, RmdupLeavesDuplicatesOutButCountsThem)
{
    auto r = razed(base("2"),
                   {"--score_info", file("score.txt.gz"), "--metrics", file("rm.txt"), "--rmdup", file("rm.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(output("samtools view -c -f 0x400 " + file("rm.bam")), "0\n");
    const auto m = metricsRow(file("rm.txt"));
    const long duped = 2 * std::stol(m.at("READ_PAIR_DUPLICATES")) + std::stol(m.at("UNPAIRED_READ_DUPLICATES"));
    EXPECT_GT(duped, 0);
    const long all = std::stol(output("samtools view -c " + file("sample.bam")));
    EXPECT_EQ(std::stol(output("samtools view -c " + file("rm.bam"))), all - duped);
}

TEST_F(RazedRun, TwoShardsAndMergeEqualTheWholeRun)
{
    auto whole =
        razed(base("4"), {"--score_info", file("score.txt.gz"), "--metrics", file("whole.txt"), file("whole.bam")});
    ASSERT_EQ(whole.status, 0) << whole.err;
    auto s1 = razed({"-t", "2", "-r", file("ref.fa"), "-i", file("sample.bam"), "--shard", "chr1:1-100000"},
                    {"--score_info", file("score.txt.gz"), "--metrics", file("p1.txt"), file("s1.bam")});
    ASSERT_EQ(s1.status, 0) << s1.err;
    auto s2 = razed({"-t", "2", "-r", file("ref.fa"), "-i", file("sample.bam"), "--shard", "chr1:100001-200000",
                     "--shard", "chr2", "--shard", "NO_COOR"},
                    {"--score_info", file("score.txt.gz"), "--metrics", file("p2.txt"), file("s2.bam")});
    ASSERT_EQ(s2.status, 0) << s2.err;
    EXPECT_EQ(lines(testutil::slurp(file("p1.txt")))[1], "#LIBRARY lib1");
    auto merged = runDriver({"--algo", "Razed", "--merge", file("merged.txt"), file("p1.txt"), file("p2.txt")});
    ASSERT_EQ(merged.status, 0) << merged.err;
    auto wl = lines(testutil::slurp(file("whole.txt"))), ml = lines(testutil::slurp(file("merged.txt")));
    ASSERT_GT(wl.size(), 3u);
    ASSERT_EQ(wl.size(), ml.size());
    for (size_t i = 1; i < wl.size(); ++i) EXPECT_EQ(wl[i], ml[i]) << i;
    // Every read once, with the same flags.
    EXPECT_EQ(output("(samtools view " + file("s1.bam") + "; samtools view " + file("s2.bam") + ") | sort | md5sum"),
              output("samtools view " + file("whole.bam") + " | sort | md5sum"));
}

TEST_F(RazedRun, DuplicateNameListsFlagTheSameReads)
{
    for (const std::string& list : {file("dups.txt"), file("dups.db")}) {
        auto r = razed(base("3"), {"--score_info", file("score.txt.gz"), "--output_dup_read_name", "--rmdup", list});
        ASSERT_EQ(r.status, 0) << r.err;
        auto applied =
            razed(base("3"), {"--dup_read_name", list, "--metrics", file("ignored.txt"), file("listed.bam")});
        ASSERT_EQ(applied.status, 0) << applied.err;
        EXPECT_FALSE(testutil::fileExists(file("ignored.txt")));
        auto marked = razed(base("3"), {"--score_info", file("score.txt.gz"), file("marked.bam")});
        ASSERT_EQ(marked.status, 0);
        // Both reads of a duplicate pair are duplicates, so the names mark
        // exactly the mapped primary reads marking flags (an unmapped mate
        // shares the name of its duplicate read but is never marked).
        EXPECT_EQ(dupBits(file("listed.bam"), "0x904"), dupBits(file("marked.bam"), "0x904")) << list;
        EXPECT_GT(std::stol(output("samtools view -c -f 0x400 " + file("listed.bam"))), 1000);
    }
    const auto names = lines(testutil::slurp(file("dups.txt")));
    EXPECT_GT(names.size(), 1000u);
}

TEST_F(RazedRun, FixmateRestoresMateFlagsAndInsertSizes)
{
    // Damage the mate-reverse bit and the insert size of some reads.
    const std::string broken = file("broken.bam");
    const std::string damage = "import sys\n"
                               "for n, l in enumerate(sys.stdin):\n"
                               "    f = l.split('\\t')\n"
                               "    if not l.startswith('@') and n % 7 == 0:\n"
                               "        f[1] = str(int(f[1]) ^ 32); f[8] = '0'\n"
                               "    sys.stdout.write('\\t'.join(f))\n";
    testutil::writeFile(file("damage.py"), damage);
    ASSERT_EQ(testutil::run("samtools view -h " + file("sample.bam") + " | python3 " + file("damage.py") +
                            " | samtools view -b -o " + broken + " - && samtools index " + broken),
              0);
    auto score = runDriver(
        {"-t", "2", "-r", file("ref.fa"), "-i", broken, "--algo", "LocusCollector", "--fixmate", file("fm.txt.gz")});
    ASSERT_EQ(score.status, 0) << score.err;
    auto r =
        runDriver({"-t", "2", "-r", file("ref.fa"), "-i", broken, "--algo", "Razed", "--fun", "fixmate", "--fixisize",
                   "--score_info", file("fm.txt.gz"), "--metrics", file("fm_m.txt"), file("fixed.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("r_errors "), std::string::npos);
    EXPECT_NE(r.err.find("isize_errors "), std::string::npos);
    // Flags and insert sizes equal samtools fixmate's on the original.
    const std::string cmd = " | cut -f1-4,9 | sort | md5sum";
    EXPECT_EQ(output("samtools view " + file("fixed.bam") + cmd), output("samtools view " + file("sample.bam") + cmd));
}

TEST_F(RazedRun, ScoreInfoFunctionWritesTheCollectorsFile)
{
    auto r = razed(base("2"), {"--fun", "score_info", file("fun.txt.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(output("gzip -dc " + file("fun.txt.gz")), output("gzip -dc " + file("score.txt.gz")));
}

TEST_F(RazedRun, ScoreFilesOfOtherInputAreRefused)
{
    // The same pairs under other names and of another sample.
    ASSERT_EQ(testutil::run("samtools view -h " + file("sample.bam") +
                            " | awk 'BEGIN { OFS = \"\\t\" } /^@RG/ { sub(/SM:[^\\t]*/, \"SM:other\") }"
                            " /^@/ { print; next } { $1 = \"x\" $1; print }'"
                            " | samtools view -b -o " +
                            file("renamed.bam") + " - && samtools index " + file("renamed.bam")),
              0);
    auto other = runDriver(
        {"-t", "2", "-r", file("ref.fa"), "-i", file("renamed.bam"), "--algo", "LocusCollector", file("other.txt.gz")});
    ASSERT_EQ(other.status, 0) << other.err;
    if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bgzip or tabix missing";
    // Files made from the lines of others: sed edits the text, grep '^#'
    // keeps the header alone.
    auto derive = [&](const std::string& from, const std::string& filter, const std::string& to) {
        return testutil::run("zcat " + file(from) + " | " + filter + " | bgzip > " + file(to) + " && tabix -p vcf " +
                             file(to)) == 0;
    };
    ASSERT_TRUE(derive("score.txt.gz", "sed 's/length=/length=1/'", "other_ref.txt.gz"));
    ASSERT_TRUE(derive("other.txt.gz", "grep -v '^##readGroupDigest='", "unnamed.txt.gz"));
    ASSERT_TRUE(derive("score.txt.gz", "grep '^#'", "empty.txt.gz"));
    const struct {
        const char* file;
        const char* error; // "" when the run succeeds
    } cases[] = {
        {"other.txt.gz", "was not made by LocusCollector from this input: its read groups"},
        {"other_ref.txt.gz", "was not made by LocusCollector from this input: its contigs"},
        // Written before score files named their read groups: judged by
        // whether they answer any read whose mate lies far away.
        {"unnamed.txt.gz", "holds the mate of none of the"},
        // Made from this input, with no line for its reads (as a small
        // shard's reads may have none): marked without mate information.
        {"empty.txt.gz", ""},
    };
    for (const auto& c : cases) {
        std::remove(file("other_m.txt").c_str());
        auto r = razed(base("2"), {"--score_info", file(c.file), "--metrics", file("other_m.txt"), file("other.bam")});
        if (*c.error == '\0') {
            EXPECT_EQ(r.status, 0) << c.file << ": " << r.err;
            EXPECT_TRUE(testutil::fileExists(file("other_m.txt"))) << c.file;
            continue;
        }
        EXPECT_NE(r.status, 0) << c.file;
        EXPECT_NE(r.err.find("Razed: the score info file " + file(c.file) + " "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::fileExists(file("other_m.txt"))) << "metrics written with " << c.file;
    }
}

TEST_F(RazedRun, OptionErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string out = file("x.bam");
    const std::string si = file("score.txt.gz");
    for (const Case& c : std::vector<Case>{
             {{"--fun", "foo", "--score_info", si, out}, "Razed: unknown function foo"},
             {{out}, "Razed: missing score_info file"},
             {{"--score_info", si}, "Razed: missing output file"},
             {{"--score_info", si, out, file("y.bam")}, "Razed: extra argument after output"},
             {{"--score_info", si, "--readbehind", "12x", out}, "Razed: invalid readbehind value 12x"},
             {{"--score_info", si, "--readahead", "-1", out}, "Razed: invalid readahead value -1"},
             {{"--score_info", si, "--readahead", "1500000000", out}, "Razed: invalid readahead value 1500000000"},
             {{"--score_info", si, "--optical_dup_pix_dist", "-1", out},
              "Razed: invalid optical_dup_pix_dist value -1"},
             {{"--score_info", si, "--pair_start_dist_thr", "-1", out}, "Razed: invalid pair_start_dist_thr value -1"},
             {{"--score_info", si, "--dup_read_name", file("n.txt"), out},
              "Razed: --score_info and --dup_read_name are exclusive"},
             {{"--score_info", si, "--fun", "fixmate", "--output_dup_read_name", out}, "--output_dup_read_name"},
             {{"--dup_read_name", file("n.txt"), "--output_dup_read_name", out}, "--output_dup_read_name"},
             {{"--merge", "--score_info", si, out, file("p.txt")},
              "Razed: --merge must not have input reference or bam files"},
             {{"--dup_read_name", file("missing.txt"), out}, "Razed: Cannot open files " + file("missing.txt")},
             {{"--dup_read_name", "/dev/zero", out}, "Failed to read file /dev/zero, line 1 is longer than"},
         }) {
        auto r = razed(base("2"), c.args);
        EXPECT_EQ(r.status == 1 || r.status == 255, true) << c.message << ": " << r.status << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::fileExists(out)) << c.message;
    }
    auto m = runDriver({"--algo", "Razed", "--merge", file("merged.txt")});
    EXPECT_EQ(m.status, 1);
    EXPECT_NE(m.err.find("Razed: no partial files for merge"), std::string::npos) << m.err;
    // An empty part is refused, not merged as a shard without reads.
    testutil::writeFile(file("empty_part.txt"), "");
    m = runDriver({"--algo", "Razed", "--merge", file("from_empty.txt"), file("empty_part.txt")});
    EXPECT_NE(m.status, 0);
    EXPECT_NE(m.err.find("Razed: partial metrics file " + file("empty_part.txt") + " names no library"),
              std::string::npos)
        << m.err;
    EXPECT_FALSE(testutil::fileExists(file("from_empty.txt")));
    auto i = runDriver({"-i", file("sample.bam"), "--interval", "chr1", "--algo", "Razed", "--score_info", si, out});
    EXPECT_EQ(i.status, 1);
    EXPECT_NE(i.err.find("Razed: interval not supported."), std::string::npos);
}

// A small pile of duplicates on both sides of a piece boundary at 3000 of
// chr1: pairs whose left read lies before it and right read after it (near
// mates, paired in the window), pairs with a far mate on either side (paired
// through the score file), fragments, and unique background pairs.  In each
// set the left reads rank the copies one way and the right reads the other,
// so that the best pair is found only from the scores of both reads.
void writeBoundaryPile(const std::string& sam, const std::string& fasta)
{
    const int L = 60, contigLength = 6000;
    uint64_t state = 88172645463325252ull;
    auto next = [&state](uint64_t n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state % n;
    };
    std::string ref;
    for (int i = 0; i < contigLength; ++i) ref.push_back("ACGT"[next(4)]);
    std::string fa = ">chr1\n";
    for (int i = 0; i < contigLength; i += 60) fa += ref.substr(size_t(i), 60) + "\n";
    testutil::writeFile(fasta, fa);

    std::string out = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:" + std::to_string(contigLength) +
                      "\n@RG\tID:g1\tSM:pile\tLB:lib1\tPL:ILLUMINA\n";
    int serial = 0;
    auto name = [&serial](const char* set) {
        ++serial;
        return std::string(set) + ":1:FC:1:1101:" + std::to_string(1000 + 900 * serial) + ":" +
               std::to_string(2000 + 700 * serial);
    };
    auto read = [&](const std::string& n, int flag, int pos, const std::string& cigar, int mpos, int tlen, int q) {
        out += n + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos + 1) + "\t60\t" + cigar + "\t=\t" +
               std::to_string(mpos + 1) + "\t" + std::to_string(tlen) + "\t" + ref.substr(size_t(pos), size_t(L)) +
               "\t" + std::string(size_t(L), char(33 + q)) + "\tRG:Z:g1\n";
    };
    // Forward left read at a (every third one soft-clipped to the same 5'
    // end), reverse right read at b.
    auto pairs = [&](const char* set, int a, int b, int copies) {
        for (int k = 0; k < copies; ++k) {
            const std::string n = name(set);
            const bool clipped = k % 3 == 1;
            const int left = clipped ? a + 4 : a;
            const std::string cigar = clipped ? "4S56M" : "60M";
            const int tlen = b + L - left;
            read(n, 0x1 | 0x2 | 0x20 | 0x40, left, cigar, b, tlen, 20 + 2 * k);
            read(n, 0x1 | 0x2 | 0x10 | 0x80, b, "60M", left, -tlen, 40 - k);
        }
    };
    pairs("near", 2700, 3100, 9);   // left before the boundary, right after
    pairs("ahead", 2950, 3020, 7);  // right read in the read-ahead of the first piece
    pairs("farB", 2900, 4000, 6);   // far mate after the boundary
    pairs("farA", 1500, 3200, 5);   // far mate before the boundary
    pairs("inside", 3050, 3300, 4); // both after the boundary, in the second piece's first steps
    for (int k = 0; k < 4; ++k) read(name("frag"), 0, 2990, "60M", -1, 0, 25 + 3 * k);
    for (int k = 0; k < 3; ++k) read(name("fragr"), 0x10, 3010, "60M", -1, 0, 25 + 4 * k);
    for (int k = 0; k < 120; ++k) {
        const int a = int(next(uint64_t(contigLength - 500))), ins = 150 + int(next(300));
        const std::string n = name("bg");
        read(n, 0x1 | 0x2 | 0x20 | 0x40, a, "60M", a + ins - L, ins, 30);
        read(n, 0x1 | 0x2 | 0x10 | 0x80, a + ins - L, "60M", a, -ins, 30);
    }
    testutil::writeFile(sam, out);
}

// Duplicate decisions, the score file and the metrics do not depend on where
// pieces are cut or how many workers share them: a neighbouring piece sees
// the reads beyond its edges only for their keys, and a worker that goes on
// into the next piece writes the reads it saw there as neighbours whole.
TEST(RazedPieces, APileCutByAPieceBoundaryIsMarkedAsAWholeOne)
{
    testutil::TempDir dir("rv_razed_pieces");
    writeBoundaryPile(dir.file("pile.sam"), dir.file("ref.fa"));
    ASSERT_EQ(testutil::run("samtools faidx " + dir.file("ref.fa") + " && samtools sort -o " + dir.file("pile.bam") +
                            " " + dir.file("pile.sam") + " 2>/dev/null && samtools index " + dir.file("pile.bam")),
              0);
    struct Run {
        const char* threads;
        const char* pieces; // traverse_param, empty: the default
        // The score file's ranks follow the steps of an uncut traversal only
        // where the pieces are cut at its steps and hold more than one step.
        bool sameScores;
    };
    const Run runs[] = {{"1", "", true},          {"1", "3000/1000", true},  {"3", "3000/1000", true},
                        {"2", "2000/1000", true}, {"4", "1000/1000", false}, {"3", "2900/1000", false}};
    std::string wantReads, wantScores, wantMetrics;
    for (const Run& run : runs) {
        SCOPED_TRACE(std::string("-t ") + run.threads + " " + run.pieces);
        std::vector<std::string> base{"-t", run.threads, "-r", dir.file("ref.fa"), "-i", dir.file("pile.bam")};
        if (*run.pieces != 0) base.insert(base.end(), {"--traverse_param", run.pieces});
        std::vector<std::string> lc = base, rz = base;
        lc.insert(lc.end(), {"--algo", "LocusCollector", dir.file("score.txt.gz")});
        rz.insert(rz.end(), {"--algo", "Razed", "--score_info", dir.file("score.txt.gz"), "--metrics",
                             dir.file("metrics.txt"), dir.file("out.bam")});
        auto r = runDriver(lc);
        ASSERT_EQ(r.status, 0) << r.err;
        r = runDriver(rz);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string reads = output("samtools view " + dir.file("out.bam"));
        const std::string scores = output("gzip -dc " + dir.file("score.txt.gz") + " | grep -v '^#'");
        const std::string metrics = output("grep -v '^#' " + dir.file("metrics.txt"));
        if (wantReads.empty()) {
            // The whole-contig run: every set but the best pair (or
            // fragment) is flagged, both reads of a pair alike.
            std::map<std::string, int> bits;
            int dups = 0;
            for (const std::string& l : lines(reads)) {
                const auto f = testutil::split(l, '\t');
                ASSERT_GE(f.size(), 11u);
                const int dup = (std::stoi(f[1]) & 0x400) ? 1 : 0;
                dups += dup;
                auto [it, first] = bits.emplace(f[0], dup);
                if (!first) {
                    EXPECT_EQ(it->second, dup) << f[0];
                }
                // The best pair of a set has its highest-numbered copy.
                if (f[0].compare(0, 5, "near:") == 0 && f[0].find(":1101:9100:") != std::string::npos) {
                    EXPECT_EQ(dup, 0) << l;
                }
            }
            EXPECT_EQ(dups, 2 * (8 + 6 + 5 + 4 + 3) + 3 + 2) << reads;
            EXPECT_NE(scores.find("farB:"), std::string::npos) << scores;
            EXPECT_NE(scores.find("farA:"), std::string::npos) << scores;
            wantReads = reads;
            wantScores = scores;
            wantMetrics = metrics;
            continue;
        }
        if (run.sameScores) {
            EXPECT_EQ(wantScores, scores);
        }
        EXPECT_EQ(wantMetrics, metrics);
        EXPECT_TRUE(wantReads == reads) << testutil::firstDifference(wantReads, reads);
    }
}

TEST(RazedNameList, ListedReadsAreFlaggedOrRemovedUnplacedOnesToo)
{
    testutil::TempDir dir("rv_razed_names");
    ASSERT_TRUE(razedtest::makePairsBam(dir, "sim", 3, 300));
    const std::string bam = dir.file("sim.bam");
    // One unplaced pair and one mapped pair.
    const std::string unplaced = output("samtools view -f 4 " + bam + " '*' | head -1 | cut -f1");
    const std::string mapped = output("samtools view -F 0x90c " + bam + " chr1 | head -1 | cut -f1");
    ASSERT_FALSE(unplaced.empty());
    testutil::writeFile(dir.file("names.txt"), unplaced + mapped);
    const std::string u = unplaced.substr(0, unplaced.size() - 1), m = mapped.substr(0, mapped.size() - 1);
    for (bool rm : {false, true}) {
        std::vector<std::string> args{"-t", "2",      "-r",    dir.file("sim.fa"), "-i",
                                      bam,  "--algo", "Razed", "--dup_read_name",  dir.file("names.txt")};
        if (rm) args.push_back("--rmdup");
        args.push_back(dir.file("out.bam"));
        auto r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string out = dir.file("out.bam");
        const long all = std::stol(output("samtools view -c " + bam));
        const long named =
            std::stol(output("samtools view " + bam + " | cut -f1 | grep -cxF -e '" + u + "' -e '" + m + "'"));
        EXPECT_EQ(named, 4);
        if (rm) {
            EXPECT_EQ(std::stol(output("samtools view -c " + out)), all - named);
        } else {
            // Every read is written; exactly the listed ones carry 0x400.
            EXPECT_EQ(std::stol(output("samtools view -c " + out)), all);
            EXPECT_EQ(output("samtools view -f 0x400 " + out + " | cut -f1 | sort -u"),
                      output("printf '%s\\n%s\\n' '" + u + "' '" + m + "' | sort"));
        }
        // No metrics in this function.
        EXPECT_EQ(r.err.find("library "), std::string::npos);
    }
}

} // namespace
