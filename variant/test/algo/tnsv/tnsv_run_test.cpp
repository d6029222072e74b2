// TNsv on a tumor/normal pair simulated at test time with known somatic
// deletions, duplications, inversions, insertions and a translocation
// (bench/simulate_sv_pair.sh): a soft-clip record at every junction end,
// split and discordant read counts against counts samtools makes with its
// own filters, bcftools reading both evidence files, and the same evidence
// from one thread, from four with small pieces and from shards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/sv_evidence.h"
#include "support/sv_pair.h"
#include "support/test_util.h"

namespace {

const std::string kDriver = RAVELITH_DRIVER;

struct Data : testutil::SVPair {
    Data() : SVPair("tnsv_run", getenv("TNSV_RUN_KEEP") != nullptr)
    {
        if (!ready()) return;
        if (run("one", "-t 1") != 0) failure = "TNsv failed: " + testutil::slurp(file("one.log"));
    }
    int run(const std::string& prefix, const std::string& driverArgs)
    {
        const std::string p = file(prefix);
        return testutil::run("cd " + dir.path + " && " + kDriver + " -r ref.fa -i tumor.bam -i normal.bam " +
                             driverArgs + " --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL" +
                             " --data_tmp_output " + p + ".data.vcf.gz --mate_tmp_output " + p + ".mat.vcf.gz " + p +
                             " 2> " + p + ".log");
    }
};

Data& data()
{
    static Data d;
    return d;
}

#define NEED_DATA() NEED_SV_PAIR(data())

struct Clip {
    std::string contig;
    SoftClipEvidence e;
};

std::vector<Clip> readClips(const std::string& path)
{
    std::vector<Clip> out;
    for (const std::string& line : testutil::lines(testutil::output("bgzip -dc " + path))) {
        if (line.empty() || line[0] == '#') continue;
        Clip c;
        EXPECT_TRUE(parseSoftClipEvidence(line, c.contig, c.e)) << line;
        out.push_back(c);
    }
    return out;
}

struct Junction {
    std::string event, contig;
    uint32_t pos; // 0-based
    char side;
};

std::vector<Junction> junctions()
{
    std::vector<Junction> out;
    for (const std::string& line : testutil::lines(testutil::slurp(data().file("breakpoints.tsv")))) {
        if (line.empty() || line[0] == '#') continue;
        const auto f = testutil::split(line, '\t');
        out.push_back(Junction{f[0], f[1], uint32_t(std::stoul(f[2])), f[3][0]});
    }
    return out;
}

int samtoolsCount(const std::string& region, const std::string& expr)
{
    const std::string out = testutil::output("samtools view -c -F 0x604 -e " + testutil::shellQuote(expr) + " " +
                                             data().file("tumor.bam") + " " + region);
    return std::atoi(out.c_str());
}

TEST(TNsvRun, EvidenceFilesAreReadByBcftools)
{
    NEED_DATA();
    for (const char* f : {"one.data.vcf.gz", "one.mat.vcf.gz"}) {
        const std::string path = data().file(f);
        int status = -1;
        const std::string err = testutil::capture("bcftools view -H " + path + " 2>&1 >/dev/null", &status);
        EXPECT_EQ(status, 0) << f << ": " << err;
        EXPECT_EQ(err, "") << f;
        // Sorted and indexed: a region query answers.
        EXPECT_EQ(testutil::run("bcftools view -H -r chrB " + path + " > /dev/null"), 0) << f;
    }
}

// Every junction end has a soft-clip record of its side within 10 bases
// (repeats at the junction let the aligner clip a few bases off it).  The
// split reads the records count are compared with samtools' count of tumor
// reads soft-clipped at the record's position with the record's junction
// sequence (the 10 clipped and 10 anchored bases next to it) and a clip
// shorter than 1.5 times the rest of the read.  Single records may count a
// few reads less (a sequencing error anywhere in a clip keeps the read out
// of the cluster) or more (reads aligned through the junction that carry
// it), so each is held to half of samtools' count and their sum to 10%.
TEST(TNsvRun, SplitReadsAtEverySimulatedJunction)
{
    NEED_DATA();
    const std::vector<Clip> clips = readClips(data().file("one.data.vcf.gz"));
    const std::vector<Junction> js = junctions();
    ASSERT_GE(js.size(), 40u);
    long ours = 0, theirs = 0;
    for (const Junction& j : js) {
        SCOPED_TRACE(j.event + " " + j.contig + ":" + std::to_string(j.pos + 1) + " " + j.side);
        const Clip* hit = nullptr;
        for (const Clip& c : clips)
            if (c.contig == j.contig && c.e.type == j.side && c.e.pos + 10 >= j.pos && c.e.pos <= j.pos + 10 &&
                (hit == nullptr || c.e.readCount > hit->e.readCount))
                hit = &c;
        ASSERT_NE(hit, nullptr) << "no soft-clip record";
        const SoftClipEvidence& e = hit->e;
        ASSERT_GE(e.clip.size(), 10u);
        ASSERT_GE(e.anchor.size(), 10u);
        const uint32_t P = e.pos + 1; // 1-based
        std::string expr;
        if (j.side == 'L') {
            expr = "pos == " + std::to_string(P) + " && cigar =~ \"^[0-9]+S\" && seq =~ \"" +
                   e.clip.substr(e.clip.size() - 10) + e.anchor.substr(0, 10) + "\"";
        } else {
            expr = "endpos == " + std::to_string(P - 1) + " && cigar =~ \"[0-9]+S$\" && seq =~ \"" +
                   e.anchor.substr(e.anchor.size() - 10) + e.clip.substr(0, 10) + "\"";
        }
        expr += " && mapq != 255 && sclen * 5 < 3 * (qlen + sclen)";
        const int n =
            samtoolsCount(j.contig + ":" + std::to_string(P > 1 ? P - 1 : 1) + "-" + std::to_string(P + 1), expr);
        EXPECT_GE(n, 3);
        EXPECT_GE(2 * long(e.readCount), long(n)) << "records " << e.readCount << ", samtools " << n;
        ours += e.readCount;
        theirs += n;
    }
    EXPECT_LE(std::labs(ours - theirs) * 10, theirs) << "records " << ours << ", samtools " << theirs;
}

// Read-pair records of the tumor reads starting within 1000 bases of each
// junction, against samtools' count of the reads of abnormal pairs there:
// mate unmapped, both on one strand, mate on another contig, or a signed
// distance outside (-500, 1000), at mapping quality 6 or more.
TEST(TNsvRun, DiscordantReadsAtEverySimulatedJunction)
{
    NEED_DATA();
    std::multimap<std::string, uint32_t> starts; // contig -> 0-based start of a tumor read
    for (const std::string& line : testutil::lines(testutil::output("bgzip -dc " + data().file("one.mat.vcf.gz")))) {
        if (line.empty() || line[0] == '#') continue;
        const auto f = testutil::split(line, '\t');
        ASSERT_EQ(f.size(), 8u) << line;
        if (f[7].find(";TN=1;") == std::string::npos) continue;
        const size_t a = f[7].find("aprrname="), b = f[7].find(";aprpos=");
        ASSERT_NE(a, std::string::npos);
        const std::string contig = f[7].substr(a + 9, b - a - 9);
        starts.emplace(contig, uint32_t(std::stoul(f[7].substr(b + 8))));
    }
    const std::string abnormal =
        "flag.paired && mapq >= 6 && mapq != 255 && (flag.munmap || (flag.reverse != 0) == (flag.mreverse != 0) || "
        "mrefid != refid || (!flag.reverse && (mpos - pos <= -500 || mpos - pos >= 1000)) || "
        "(flag.reverse && (pos - mpos <= -500 || pos - mpos >= 1000)))";
    long ours = 0, theirs = 0;
    std::map<std::string, bool> seen;
    for (const Junction& j : junctions()) {
        const std::string key = j.contig + ":" + std::to_string(j.pos);
        if (seen[key]) continue;
        seen[key] = true;
        SCOPED_TRACE(j.event + " " + key);
        const uint32_t lo = j.pos > 1000 ? j.pos - 1000 : 0, hi = j.pos + 1000; // 0-based starts [lo, hi]
        long mine = 0;
        for (auto [it, end] = starts.equal_range(j.contig); it != end; ++it)
            if (it->second >= lo && it->second <= hi) ++mine;
        const int n = samtoolsCount(j.contig + ":" + std::to_string(lo + 1) + "-" + std::to_string(hi + 1),
                                    "pos >= " + std::to_string(lo + 1) + " && pos <= " + std::to_string(hi + 1) +
                                        " && " + abnormal);
        EXPECT_LE(std::labs(mine - n) * 10, long(n)) << "records " << mine << ", samtools " << n;
        ours += mine;
        theirs += n;
    }
    EXPECT_GT(theirs, 100);
    EXPECT_LE(std::labs(ours - theirs) * 10, theirs);
}

TEST(TNsvRun, ThreadsAndPiecesGiveTheSameEvidence)
{
    NEED_DATA();
    // Pieces of any size and overlap, also odd ones whose cuts fall inside
    // read pairs, give one run's records, each once.
    const struct {
        const char* name;
        const char* args;
    } cases[] = {
        {"four", "-t 4 --traverse_param 20000/1000"},
        {"small", "-t 4 --traverse_param 5000/100"},
        {"odd", "-t 3 --traverse_param 7001/333"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_EQ(data().run(c.name, c.args), 0) << testutil::slurp(data().file(std::string(c.name) + ".log"));
        for (const char* kind : {".data.vcf.gz", ".mat.vcf.gz"}) {
            // Equal positions may list their records in another order.
            const std::string sort = " | grep -v '^#' | LC_ALL=C sort";
            EXPECT_EQ(testutil::firstDifference(
                          testutil::output("bgzip -dc " + data().file(std::string("one") + kind) + sort),
                          testutil::output("bgzip -dc " + data().file(std::string(c.name) + kind) + sort)),
                      "")
                << kind;
        }
    }
}

// Shards of one run (one of them a short stretch with little or no
// evidence) write between them the evidence of the whole run.
TEST(TNsvRun, ShardsTogetherGiveTheWholeRunsEvidence)
{
    NEED_DATA();
    const std::vector<std::string> shards = {"--shard chrA:1-200000", "--shard chrA:200001-200500",
                                             "--shard chrA:200501- --shard chrB"};
    for (size_t i = 0; i < shards.size(); ++i) {
        const std::string name = "shard" + std::to_string(i);
        ASSERT_EQ(data().run(name, "-t 2 " + shards[i]), 0) << testutil::slurp(data().file(name + ".log"));
    }
    for (const char* kind : {".data.vcf.gz", ".mat.vcf.gz"}) {
        std::string parts;
        for (size_t i = 0; i < shards.size(); ++i) parts += " " + data().file("shard" + std::to_string(i) + kind);
        const std::string whole =
            testutil::output("bgzip -dc " + data().file(std::string("one") + kind) + " | grep -v '^#' | LC_ALL=C sort");
        EXPECT_GT(testutil::lines(whole).size(), 20u) << kind;
        EXPECT_EQ(
            testutil::firstDifference(
                whole, testutil::output("for f in" + parts + "; do bgzip -dc $f; done | grep -v '^#' | LC_ALL=C sort")),
            "")
            << kind;
    }
}

} // namespace
