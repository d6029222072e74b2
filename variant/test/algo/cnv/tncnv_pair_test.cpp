// TNcnv on a simulated tumor/normal pair with a copy-neutral loss of
// heterozygosity, a one-copy gain and a one-copy loss
// (bench/simulate_cnv_pair.sh): the collected het sites agree with the
// allele counts of bcftools mpileup.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/tncnv.h"
#include "support/test_util.h"

namespace {

struct Counts {
    int32_t ref = 0;
    int32_t alt = 0;
    int32_t top = 0;  // the largest allele count
};
// contig:position (1-based) -> counts of one sample.
typedef std::map<std::pair<std::string, uint32_t>, Counts> CountMap;

class TNcnvPairTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char* tool : {"art_illumina", "bwa", "samtools", "bcftools", "python3"})
            if (!testutil::haveTool(tool)) {
                skip = std::string(tool) + " not installed";
                return;
            }
        dir = std::make_unique<testutil::TempDir>("rv_tncnv_pair");
        const std::string d = dir->path;
        ASSERT_EQ(testutil::run(std::string(RAVELITH_SOURCE_DIR) + "/bench/simulate_cnv_pair.sh " + d +
                                " 0.5 60 30 0.8 2 2>/dev/null"),
                  0);
        // A flat tangent-normal table and one neutral CNV segment per contig.
        std::string tn = "contig\tstart\tstop\tname\tTUMOR\n";
        std::map<std::string, std::pair<std::string, int>> first;  // contig -> first start, count
        std::map<std::string, std::string> last;
        std::vector<std::string> order;
        for (const std::string& line : testutil::lines(testutil::slurp(d + "/targets.bed"))) {
            const auto f = testutil::split(line, '\t');
            tn += f[0] + "\t" + std::to_string(std::stoul(f[1]) + 1) + "\t" + f[2] + "\t" + f[3] + "\t1\n";
            if (first.count(f[0]) == 0) {
                first[f[0]] = {std::to_string(std::stoul(f[1]) + 1), 0};
                order.push_back(f[0]);
            }
            ++first[f[0]].second;
            last[f[0]] = f[2];
        }
        testutil::writeFile(d + "/tn.tsv", tn);
        std::string seg = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
        for (const std::string& c : order)
            seg += "TUMOR\t" + c + "\t" + first[c].first + "\t" + last[c] + "\t" + std::to_string(first[c].second) +
                   "\t1.000000\t0\n";
        testutil::writeFile(d + "/cnv.seg", seg);

        run = std::make_unique<testutil::SpawnResult>(testutil::runDriver(
            {"-r", d + "/ref.fa", "-i", d + "/tumor.bam", "-i", d + "/normal.bam", "--interval", d + "/targets.bed",
             "-t", "2", "--algo", "TNcnv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--tan_normal",
             d + "/tn.tsv", "--cnv", d + "/cnv.seg", d + "/out"}));

        // Allele counts of both samples at every target position.
        const std::string query =
            "bcftools mpileup -f " + d + "/ref.fa -T " + d + "/targets.bed -a FORMAT/AD -q 30 -Q 20 -B -x -A -I " +
            "-d 100000 --ff UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY -Ou " + d + "/normal.bam " + d +
            "/tumor.bam 2>/dev/null | bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT[\\t%SAMPLE=%AD]\\n'";
        std::istringstream in(testutil::output(query));
        std::string line;
        while (std::getline(in, line)) {
            const auto f = testutil::split(line, '\t');
            for (size_t i = 4; i < f.size(); ++i) {
                const size_t eq = f[i].find('=');
                Counts c;
                const auto ad = testutil::split(f[i].substr(eq + 1), ',');
                for (size_t k = 0; k < ad.size(); ++k) {
                    const int32_t v = ad[k] == "." ? 0 : std::stoi(ad[k]);
                    (k == 0 ? c.ref : c.alt) += v;
                    c.top = std::max(c.top, v);
                }
                (f[i].substr(0, eq) == "NORMAL" ? normal : tumor)[{f[0], static_cast<uint32_t>(std::stoul(f[1]))}] = c;
            }
        }
    }
    static void TearDownTestSuite()
    {
        run.reset();
        dir.reset();
        normal.clear();
        tumor.clear();
    }
    void SetUp() override
    {
        if (!skip.empty()) GTEST_SKIP() << skip;
        ASSERT_TRUE(run);
    }

    // The sites of one of our pileup files.
    static std::vector<HetSite> sites(const std::string& which)
    {
        std::vector<HetSite> out;
        for (const std::string& line : testutil::lines(testutil::slurp(dir->path + "/out_" + which + ".het"))) {
            const auto f = testutil::split(line, '\t');
            if (f[0] == "CONTIG") continue;
            out.push_back(HetSite{f[0], static_cast<uint32_t>(std::stoul(f[1])), std::stoi(f[2]), std::stoi(f[3])});
        }
        return out;
    }

    static inline std::string skip;
    static inline std::unique_ptr<testutil::TempDir> dir;
    static inline std::unique_ptr<testutil::SpawnResult> run;
    static inline CountMap normal, tumor;
};

} // namespace

TEST_F(TNcnvPairTest, HetSitesEqualTheMpileupCounts)
{
    const std::vector<HetSite> normalSites = sites("normal"), tumorSites = sites("tumor");
    ASSERT_GT(normalSites.size(), 200u) << run->err;
    // Every site of ours carries bcftools' counts (positions are 1-based in
    // both).
    for (const auto& [list, counts, what] :
         {std::tuple{&normalSites, &normal, "normal"}, std::tuple{&tumorSites, &tumor, "tumor"}}) {
        for (const HetSite& s : *list) {
            auto it = counts->find({s.contig, s.position});
            ASSERT_NE(it, counts->end()) << what << " " << s.contig << ":" << s.position;
            EXPECT_EQ(std::make_pair(s.refCount, s.altCount), std::make_pair(it->second.ref, it->second.alt))
                << what << " " << s.contig << ":" << s.position;
        }
    }
    // Every position whose bcftools counts pass the test is one of ours
    // (ours may hold more where N bases reach the raw-read minimum), and a
    // tumor site stands at every normal site with enough tumor reads.
    std::map<std::pair<std::string, uint32_t>, bool> ours;
    for (const HetSite& s : normalSites) ours[{s.contig, s.position}] = true;
    size_t expected = 0;
    for (const auto& [key, c] : normal) {
        const bool het = c.ref + c.alt >= 15 && c.top < c.ref + c.alt &&
                         TNcnv::SiteCaller::twoSidedP(c.ref + c.alt, c.ref + c.alt - c.top) > 0.05;
        if (!het) continue;
        ++expected;
        EXPECT_TRUE(ours.count(key)) << "missed " << key.first << ":" << key.second << " " << c.ref << "/" << c.alt;
    }
    EXPECT_GE(normalSites.size(), expected);
    size_t withTumor = 0;
    for (const HetSite& s : normalSites) {
        auto it = tumor.find({s.contig, s.position});
        if (it != tumor.end() && it->second.ref + it->second.alt >= 15) ++withTumor;
    }
    EXPECT_EQ(tumorSites.size(), withTumor);
}
