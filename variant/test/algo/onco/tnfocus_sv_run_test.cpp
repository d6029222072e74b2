// TNfocus with its structural-variant stage on the simulated structural-
// variant pair (bench/simulate_sv_pair.sh, shared with the TNsv tests), bwa
// mem as the external aligner given as shell text: one merged VCF, sorted
// and indexed, that bcftools reads, holding the small-variant records and the
// passing structural-variant records, the events of the truth found; an
// output name with a blank, quotes and a semicolon runs nothing else; a
// failing aligner fails the run.
#include <gtest/gtest.h>

#include <dirent.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

const std::string kSource = RAVELITH_SOURCE_DIR;

std::string missing()
{
    return testutil::missingTools({"samtools", "bcftools", "tabix", "bgzip", "bwa", "art_illumina", "python3"});
}

// The aligner: FASTQ on standard input, the reference as the last argument.
const std::string kBwa = "bwamem() { bwa mem -v 1 -t 2 \"$1\" -; }; bwamem";

struct Data {
    testutil::TempDir dir{"tnfocus_sv"};
    std::string failure;

    Data()
    {
        if (!missing().empty()) return;
        std::string log;
        const bool ok = testutil::copySharedData(
            "sv_pair_v1",
            [&](const std::string& d) {
                int status = -1;
                log = testutil::capture(kSource + "/bench/simulate_sv_pair.sh " + d + " 40 30 2 2>&1", &status);
                return status == 0;
            },
            dir.path);
        if (!ok) failure = "the simulated pair could not be made: " + log;
    }
    std::string file(const std::string& n) const { return dir.file(n); }
};

Data& data()
{
    static Data d;
    return d;
}

#define NEED_DATA()                                                                                                    \
    do {                                                                                                               \
        testutil::requireSetup(missing(), data().failure);                                                             \
        if (::testing::Test::IsSkipped() || HasFatalFailure()) return;                                                 \
    } while (0)

// TNfocus over the pair (no shell between the test and the driver).
testutil::SpawnResult run(const std::string& tmp, const std::vector<std::string>& algo)
{
    std::vector<std::string> a = {"driver",
                                  "-t",
                                  "2",
                                  "-r",
                                  data().file("ref.fa"),
                                  "-i",
                                  data().file("tumor.bam"),
                                  "-i",
                                  data().file("normal.bam"),
                                  "--temp_dir",
                                  tmp,
                                  "--algo",
                                  "TNfocus",
                                  "--tumor_sample",
                                  "TUMOR",
                                  "--normal_sample",
                                  "NORMAL"};
    a.insert(a.end(), algo.begin(), algo.end());
    return testutil::spawnProgram(RAVELITH_DRIVER, a);
}

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

// A path as one shell word.
std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

TEST(TNfocusSV, MergedCallsWithTheAlignerUnderAnOddOutputName)
{
    NEED_DATA();
    const std::string tmp = data().file("tmp");
    ASSERT_EQ(testutil::run("mkdir -p " + tmp), 0);
    // Every character the shell would act on, in the output name.
    // Were it read by a shell, the file would appear in the working directory.
    const std::string out = data().file("o d'd\"; touch tnfocus_sv_ran; `touch tnfocus_sv_ran2` x.vcf.gz");
    const testutil::SpawnResult r = run(tmp, {"--sv_map_cmd", kBwa, out});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* f : {"tnfocus_sv_ran", "tnfocus_sv_ran2"}) EXPECT_FALSE(testutil::fileExists(f));
    EXPECT_TRUE(testutil::fileExists(out + ".tbi"));
    const std::string vcf = quoted(out);

    // bcftools reads it; the index answers per contig (an unsorted file fails
    // the query) and the positions ascend within each contig.
    int status = -1;
    const std::string body = testutil::capture("bcftools view -H " + vcf + " 2>&1", &status);
    ASSERT_EQ(status, 0) << body;
    for (const char* contig : {"chrA", "chrB"}) {
        testutil::capture("bcftools view -H -r " + std::string(contig) + " " + vcf + " > /dev/null 2>&1", &status);
        EXPECT_EQ(status, 0) << contig;
    }
    std::map<std::string, long> last;
    size_t small = 0, sv = 0;
    for (const std::string& line : testutil::lines(body)) {
        const std::vector<std::string> f = testutil::split(line, '\t');
        ASSERT_GE(f.size(), 8u) << line;
        const long pos = std::stol(f[1]);
        EXPECT_LE(last[f[0]], pos) << line;
        last[f[0]] = pos;
        if (f[7].find("SVTYPE=") == std::string::npos) {
            ++small;
        } else {
            ++sv;
            EXPECT_TRUE(f[6] == "PASS" || f[6] == ".") << line;
        }
    }
    // The simulated insertions and short deletions show as small variants.
    EXPECT_GT(small, 0u) << body;
    EXPECT_GT(sv, 0u) << body;
    // The header holds both callers' lines and every structural-variant key.
    const std::string h = testutil::capture("bcftools view -h " + vcf);
    for (const char* line : {"##INFO=<ID=TLOD,", "##INFO=<ID=SVTYPE,", "##INFO=<ID=MATEID,", "##INFO=<ID=CIPOS,",
                             "##INFO=<ID=END,", "##ALT=<ID=INS,"})
        EXPECT_NE(h.find(line), std::string::npos) << line;

    // The structural-variant events of the truth, as TNsv finds them.
    std::map<std::string, std::pair<double, double>> score;
    for (const std::string& line : testutil::lines(testutil::output("python3 " + kSource + "/bench/sv_accuracy.py " +
                                                                    data().file("truth.vcf.gz") + " " + vcf))) {
        const auto f = testutil::split(line, ' ');
        if (f.size() == 8) score[f[0]] = {std::stod(f[5]), std::stod(f[6])};
    }
    for (const char* type : {"DEL", "DUP", "INV", "TRA"}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(score.count(type), 1u);
        const double least = std::string(type) == "TRA" ? 0.7 : 0.9;
        EXPECT_GE(score[type].first, least) << "precision";
        EXPECT_GE(score[type].second, least) << "recall";
    }
    // The temporary files, the aligner's among them, are gone.
    EXPECT_TRUE(filesIn(tmp).empty()) << testutil::output("ls " + tmp);
}

TEST(TNfocusSV, FailingAlignerFailsTheRun)
{
    NEED_DATA();
    const std::string tmp = data().file("tmp_fail");
    ASSERT_EQ(testutil::run("mkdir -p " + tmp), 0);
    const std::string out = data().file("fail.vcf.gz");
    const testutil::SpawnResult r =
        run(tmp, {"--disable_detector", "snv_indel", "--sv_map_cmd", "f() { echo no index >&2; exit 2; }; f", out});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("exited with status 2: no index"), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::fileExists(out));
}
