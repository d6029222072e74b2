// VarCal on a simulated 30x sample called by bcftools without a quality
// threshold (simulate_calls.py: true SNPs and indels, clustered SNPs,
// homopolymer indels, and diverged paralogs the reference lacks, whose reads
// give many false calls).  The truth VCF is the training and truth resource,
// a thinned copy the known resource.  The 99% tranche must keep 99% of the
// true calls and drop at least half of the false ones; the tranches file
// must agree with a recount from the recalibration VCF; one and four
// threads give the same files.
#include <gtest/gtest.h>

#include <utility>
#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// __FILE__ may be relative to the build directory (the compiler cache rewrites
// paths), so the script is found from the source tree's root.
std::string scriptDir() { return std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/vqsr"; }

std::string body(const std::string& vcfText)
{
    std::string out;
    for (const std::string& l : testutil::lines(vcfText))
        if (l.rfind("##RavelithCommandLine.", 0) != 0) out += l + "\n";
    return out;
}

} // namespace

TEST(VarCalAccuracy, SimulatedCallSet)
{
    const std::string missing =
        testutil::missingTools({"python3", "art_illumina", "bwa", "samtools", "bcftools", "bgzip", "tabix"});
    if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing;
    // The simulated call set is made once per build tree; the runs write beside it in tmp.
    const std::string data = testutil::sharedData("varcal_accuracy_calls_v1", [](const std::string& d) {
        return testutil::run("python3 " + scriptDir() + "/simulate_calls.py " + d + " 7 2") == 0;
    });
    ASSERT_FALSE(data.empty()) << "simulate_calls.py failed";
    auto in = [&](const std::string& name) { return data + "/" + name; };
    testutil::TempDir tmp("rv_varcal");

    auto runVarCal = [&](const std::string& tag, int threads) {
        std::vector<std::string> args = {"-r",
                                         in("ref.fa"),
                                         "-t",
                                         std::to_string(threads),
                                         "--algo",
                                         "VarCal",
                                         "--vcf",
                                         in("calls.vcf.gz"),
                                         "--var_type",
                                         "BOTH",
                                         "--resource",
                                         in("truth.vcf.gz"),
                                         "--resource_param",
                                         "truth,known=false,training=true,truth=true,prior=15",
                                         "--resource",
                                         in("known.vcf.gz"),
                                         "--resource_param",
                                         "known,known=true,training=false,truth=false,prior=2"};
        for (const char* a : {"DP", "SGB", "NMBZ", "RPBZ", "BQBZ", "VDB"}) {
            args.push_back("--annotation");
            args.push_back(a);
        }
        args.insert(args.end(), {"--partsize", "1000", "--tranche", "99.0", "--tranche", "90.0", "--tranches_file",
                                 tmp / (tag + ".tranches"), tmp / (tag + ".vcf.gz")});
        return testutil::runDriver(args);
    };
    const auto r1 = runVarCal("one", 1);
    ASSERT_EQ(r1.status, 0) << r1.err;

    // A call is true when the truth has a variant of its class (length
    // change or not) at its position, the rule the resources label by.
    auto sites = [](const std::string& text) {
        std::vector<std::string> keys;
        for (const std::string& l : testutil::lines(text)) {
            const auto f = testutil::split(l, '\t');
            bool indel = false;
            for (const std::string& a : testutil::split(f[2], ',')) indel |= a.size() != f[1].size();
            keys.push_back(f[0] + (indel ? "i" : "s"));
        }
        return keys;
    };
    const std::string query = "bcftools query -f '%POS\\t%REF\\t%ALT\\n' ";
    const std::vector<std::string> truthKeys = sites(testutil::output(query + in("truth.vcf.gz")));
    const std::set<std::string> truth(truthKeys.begin(), truthKeys.end());
    const std::vector<std::string> callKeys = sites(testutil::output(query + in("calls.vcf.gz")));
    std::vector<double> lod; // in file order, as the calls
    for (const std::string& l :
         testutil::lines(testutil::output("bcftools query -f '%INFO/VQSLOD\\n' " + tmp / "one.vcf.gz")))
        lod.push_back(std::stod(l));
    ASSERT_EQ(lod.size(), callKeys.size());

    // The 99% tranche line.
    const auto lines = testutil::lines(testutil::slurp(tmp / "one.tranches"));
    ASSERT_EQ(lines.size(), 5u);
    const auto t99 = testutil::split(lines[4], ',');
    ASSERT_EQ(t99[0], "99.00");
    const double minLod = std::stod(t99[5]);
    int trueCalls = 0, trueKept = 0, falseCalls = 0, falseKept = 0;
    std::vector<double> trueLods;
    for (size_t i = 0; i < lod.size(); ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "%.4f", lod[i]);
        const bool kept = std::stod(text) >= minLod;
        if (truth.count(callKeys[i]) != 0) {
            ++trueCalls;
            trueKept += kept ? 1 : 0;
            trueLods.push_back(lod[i]);
        } else {
            ++falseCalls;
            falseKept += kept ? 1 : 0;
        }
    }
    std::printf("true calls %d kept %d, false calls %d kept %d by the 99%% tranche\n", trueCalls, trueKept, falseCalls,
                falseKept);
    ASSERT_GT(falseCalls, 300); // a call set with many false calls
    // The tranche keeps the most true calls that are at most 99% of them.
    EXPECT_LE(trueKept, 0.99 * trueCalls);
    EXPECT_GT(trueKept + 1, 0.99 * trueCalls);
    EXPECT_LE(falseKept, 0.5 * falseCalls);
    // The tranche's own counts are those of the recount.
    EXPECT_EQ(std::stoi(t99[8]), trueCalls);
    EXPECT_EQ(std::stoi(t99[9]), trueKept);

    // The VQSLOD order alone: the threshold that keeps 99% of the true calls
    // still drops more than half of the false ones.
    std::sort(trueLods.begin(), trueLods.end());
    const double cut = trueLods[trueLods.size() / 100];
    int falseAbove = 0;
    for (size_t i = 0; i < lod.size(); ++i) falseAbove += truth.count(callKeys[i]) == 0 && lod[i] >= cut ? 1 : 0;
    std::printf("VQSLOD >= %.4f keeps 99%% of the true calls and %d false calls\n", cut, falseAbove);
    EXPECT_LE(falseAbove, 0.5 * falseCalls);

    const auto r8 = runVarCal("four", 4);
    ASSERT_EQ(r8.status, 0) << r8.err;
    EXPECT_EQ(body(testutil::output("bgzip -dc " + tmp / "one.vcf.gz")),
              body(testutil::output("bgzip -dc " + tmp / "four.vcf.gz")));
    EXPECT_EQ(testutil::slurp(tmp / "one.tranches"), testutil::slurp(tmp / "four.tranches"));
}
