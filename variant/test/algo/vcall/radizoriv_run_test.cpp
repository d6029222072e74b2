// Radizoriv on reads simulated at test time from a diploid genome with
// known SNPs and indels (bench/simulate_truth.sh: art_illumina, bwa mem,
// bcftools norm): SNP recall and precision against the truth, genotype
// agreement with bcftools mpileup | call -m, and the same records at -t 1,
// at -t 8 and from two shards merged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

bool haveTools()
{
    for (const char* t : {"bcftools", "tabix", "bgzip", "samtools", "bwa", "art_illumina", "python3"})
        if (!testutil::haveTool(t)) return false;
    return true;
}

struct Data {
    testutil::TempDir dir{"radizoriv_run"};
    std::map<std::string, std::vector<std::string>> rows; // "caller type" -> columns
    std::map<std::string, double> agreement;              // type -> fraction
    std::string log;
    bool ok = false;

    Data()
    {
        dir.keep = getenv("RADIZORIV_RUN_KEEP") != nullptr;
        if (!haveTools()) return;
        // The simulated sample is made once per build tree; the script finds
        // it in place (its key file) and goes straight to calling.
        const std::string script = std::string(RAVELITH_SOURCE_DIR) + "/bench/simulate_truth.sh ";
        if (!testutil::copySharedData(
                "diploid_truth_1mb_30x_v1",
                [&](const std::string& d) {
                    return testutil::run("SIMULATE_ONLY=1 " + script + d + " 1 30 2 >/dev/null 2>&1") == 0;
                },
                dir.path)) {
            log = "the simulation failed";
            return;
        }
        const std::string cmd = "SKIP_FREEBAYES=1 DRIVER=" + std::string(RAVELITH_DRIVER) + " " +
                                std::string(RAVELITH_SOURCE_DIR) + "/bench/simulate_truth.sh " + dir.path +
                                " 1 30 2 2>&1";
        int status = -1;
        log = testutil::capture(cmd, &status);
        if (status != 0) return;
        for (const std::string& l : testutil::lines(testutil::slurp(dir.file("accuracy.tsv")))) {
            std::vector<std::string> f;
            std::stringstream ss(l);
            std::string x;
            while (std::getline(ss, x, '\t')) f.push_back(x);
            if (f.size() == 8) rows[f[0] + " " + f[1]] = f;
            if (f.size() == 3 && f[0].rfind("genotype agreement", 0) == 0)
                agreement[f[0].substr(f[0].rfind(' ') + 1)] = atof(f[2].c_str());
        }
        ok = rows.count("radizoriv SNP") != 0;
    }
};

Data& data()
{
    static Data d;
    return d;
}

#define NEED_DATA()                                                                                                    \
    do {                                                                                                               \
        if (!haveTools()) GTEST_SKIP() << "bcftools, samtools, bwa or art_illumina missing";                           \
        ASSERT_TRUE(data().ok) << data().log;                                                                          \
    } while (0)

std::string body(const std::string& path)
{
    std::string out;
    for (const std::string& l : testutil::lines(testutil::capture("bgzip -dc " + path)))
        if (!l.empty() && l[0] != '#') out += l + "\n";
    return out;
}

void threadsAndShardsGiveTheSameRecords();

TEST(RadizorivRun, AccuracyThreadsAndShards)
{
    NEED_DATA();
    const auto& snp = data().rows.at("radizoriv SNP");
    const double precision = atof(snp[5].c_str()), recall = atof(snp[6].c_str());
    EXPECT_GT(atoi(snp[2].c_str()), 500) << "too few true SNPs found";
    EXPECT_GE(recall, 0.98) << data().log;
    EXPECT_GE(precision, 0.99) << data().log;
    const auto& indel = data().rows.at("radizoriv INDEL");
    EXPECT_GE(atof(indel[6].c_str()), 0.9) << "indel recall";
    EXPECT_GE(atof(indel[5].c_str()), 0.95) << "indel precision";
    ASSERT_EQ(data().agreement.count("SNP"), 1u);
    EXPECT_GE(data().agreement.at("SNP"), 0.98);
    EXPECT_GE(data().agreement.at("INDEL"), 0.95);
    threadsAndShardsGiveTheSameRecords();
}

// Run by the same test as the accuracy check, so that one simulation serves
// both (each test is its own process under ctest).
void threadsAndShardsGiveTheSameRecords()
{
    const testutil::TempDir& d = data().dir;
    auto run = [&](const std::vector<std::string>& pre, const std::string& out) {
        std::vector<std::string> a = {"driver"};
        a.insert(a.end(), pre.begin(), pre.end());
        for (const std::string& x :
             {std::string("-r"), d.file("ref.fa"), std::string("-i"), d.file("sample.bam"), std::string("--algo"),
              std::string("Radizoriv"), std::string("--var_type"), std::string("both"), out})
            a.push_back(x);
        return testutil::spawnProgram(RAVELITH_DRIVER, a);
    };
    const std::string one = d.file("t1.vcf.gz"), eight = d.file("t8.vcf.gz");
    auto r = run({"-t", "1"}, one);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"-t", "8", "--traverse_param", "100000/1000"}, eight);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string b1 = body(one);
    EXPECT_GT(testutil::lines(b1).size(), 500u);
    EXPECT_EQ(testutil::firstDifference(b1, body(eight)), "") << "records at -t 1 and -t 8 differ";
    // Two shards cut inside a contig, merged without reads or reference.
    const std::string p1 = d.file("p1.vcf.gz"), p2 = d.file("p2.vcf.gz"), merged = d.file("merged.vcf.gz");
    r = run({"-t", "4", "--shard", "chr1:1-271234"}, p1);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"-t", "4", "--shard", "chr1:271235-", "--shard", "chr2", "--shard", "chr3"}, p2);
    ASSERT_EQ(r.status, 0) << r.err;
    r = testutil::spawnProgram(RAVELITH_DRIVER, {"driver", "--algo", "Radizoriv", "--merge", merged, p1, p2});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::firstDifference(b1, body(merged)), "") << "merged shards differ from the whole run";
    // The merged index serves region queries.
    int status = -1;
    const std::string chr2 = testutil::capture("bcftools view -H -r chr2 " + merged + " | wc -l", &status);
    EXPECT_EQ(status, 0);
    EXPECT_GT(atoi(chr2.c_str()), 50);
}

} // namespace
