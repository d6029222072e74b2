// Tranches: thresholds, counts and Ti/Tv from scored data, and the tranches
// file written and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/vqsr/tranche.h"
#include "algo/vqsr/variant_datum.h"
#include "base/error.h"
#include "base/input_error.h"
#include "support/test_util.h"

namespace {

struct Site {
    double lod;
    bool truth, known, snp, ti;
};

class TrancheTest : public testutil::TempDirTest {
protected:
    std::vector<Tranche*> find(const std::vector<Site>& sites, const std::vector<double>& levels, int model = 1)
    {
        data.clear();
        for (const Site& s : sites) {
            VariantDatum d;
            d.lod = s.lod;
            d.truth = s.truth;
            d.known = s.known;
            d.snp = s.snp;
            d.ti = s.ti;
            data.push_back(d);
        }
        std::vector<VariantDatum*> p;
        for (VariantDatum& d : data) p.push_back(&d);
        std::vector<Tranche*> out;
        findTranches(out, p, levels, model);
        for (Tranche* t : out) owned.emplace_back(t);
        return out;
    }
    std::vector<VariantDatum> data;
    std::vector<std::unique_ptr<Tranche>> owned;
};

// Ten sites, lods 1..10 shuffled; truth at lods 2, 4, 5, 7, 9, 10.
const std::vector<Site> kSites = {
    {5, true, true, true, true},    {1, false, false, true, false}, {9, true, true, true, false},
    {2, true, false, false, false}, {7, true, false, true, true},   {3, false, true, false, false},
    {10, true, true, true, true},   {4, true, false, true, true},   {6, false, false, true, true},
    {8, false, true, true, true},
};

} // namespace

TEST_F(TrancheTest, ThresholdsAndCounts)
{
    const std::vector<Tranche*> t = find(kSites, {90, 100, 0, 50});
    ASSERT_EQ(t.size(), 3u); // level 0: the top site is a truth site
    EXPECT_EQ(t[0]->targetTruthSensitivity, 50);
    EXPECT_EQ(t[1]->targetTruthSensitivity, 90);
    EXPECT_EQ(t[2]->targetTruthSensitivity, 100);
    // A level's threshold is the first index (ascending lod) from which at
    // most that share of the truth sites lies: 50% gives lod 6 (7, 9, 10
    // above), 90% lod 3 (five of six above).
    EXPECT_EQ(t[0]->minVQSLod, 6);
    EXPECT_EQ(t[0]->callsAtTruthSites, 3);
    EXPECT_EQ(t[0]->accessibleTruthSites, 6);
    EXPECT_EQ(t[1]->minVQSLod, 3);
    EXPECT_EQ(t[1]->callsAtTruthSites, 5);
    // 100%: the lowest lod; every truth site is called.
    EXPECT_EQ(t[2]->minVQSLod, 1);
    EXPECT_EQ(t[2]->callsAtTruthSites, t[2]->accessibleTruthSites);
    // At lod >= 6: known 8, 9, 10; novel 6, 7.
    EXPECT_EQ(t[0]->numKnown, 3);
    EXPECT_EQ(t[0]->numNovel, 2);
    // Known SNPs: 8 ti, 9 tv, 10 ti.
    EXPECT_DOUBLE_EQ(t[0]->knownTiTv, 2.0);
    // Novel: 6 and 7 ti, no tv: 0 rather than infinity.
    EXPECT_DOUBLE_EQ(t[0]->novelTiTv, 0.0);
    // Everything (100%): novel 1 tv(snp), 2 tv(indel counts), 4 ti, 6 ti, 7 ti.
    EXPECT_EQ(t[2]->numNovel, 5);
    EXPECT_DOUBLE_EQ(t[2]->novelTiTv, 3.0 / 2.0);
    // Known 3 (indel) adds to neither known count: 5 ti, 8 ti, 9 tv, 10 ti.
    EXPECT_DOUBLE_EQ(t[2]->knownTiTv, 3.0);
}

TEST_F(TrancheTest, TiesAndEmptyInputs)
{
    // Equal lods on both sides of the threshold all count.
    const std::vector<Tranche*> t = find({{1, true, false, true, true},
                                          {3, true, false, true, true},
                                          {3, false, false, true, true},
                                          {3, true, false, true, true}},
                                         {50});
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]->minVQSLod, 3);
    EXPECT_EQ(t[0]->numNovel, 3);
    EXPECT_TRUE(find({}, {90, 99}).empty());
    EXPECT_TRUE(find({{1, false, false, true, true}}, {90, 100}).empty()); // no truth site
}

TEST_F(TrancheTest, FileRoundTripAndNames)
{
    std::vector<Tranche*> t = find(kSites, {90, 100, 99}, 2);
    const std::string file = path("t.tranches");
    writeTranchesFile(t, file.c_str());
    const std::vector<std::string> lines = testutil::lines(testutil::slurp(file));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "# Variant quality score tranches file");
    EXPECT_EQ(lines[1], "# Version number 5");
    EXPECT_EQ(lines[2], "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
                        "accessibleTruthSites,callsAtTruthSites,truthSensitivity");
    EXPECT_EQ(lines[3], "90.00,5,3,3.0000,0.0000,3.0000,VQSRTrancheINDEL0.00to90.00,INDEL,6,5,0.8333");
    EXPECT_NE(lines[4].find(",VQSRTrancheINDEL90.00to99.00,INDEL,"), std::string::npos);
    EXPECT_NE(lines[5].find(",VQSRTrancheINDEL99.00to100.00,INDEL,"), std::string::npos);

    std::vector<Tranche*> back = readTranchesFile(file.c_str());
    for (Tranche* r : back) owned.emplace_back(r);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0]->targetTruthSensitivity, 100);
    EXPECT_EQ(back[2]->targetTruthSensitivity, 90);
    EXPECT_EQ(back[2]->name, "VQSRTrancheINDEL0.00to90.00");
    EXPECT_EQ(back[2]->model, 2);
    EXPECT_EQ(back[2]->minVQSLod, 3);
    EXPECT_EQ(back[2]->numKnown, 5);
    EXPECT_EQ(back[2]->accessibleTruthSites, 6);

    // An empty list writes the three header lines only.
    writeTranchesFile({}, file.c_str());
    EXPECT_EQ(testutil::lines(testutil::slurp(file)).size(), 3u);
}

TEST_F(TrancheTest, ReaderAcceptsAndRefuses)
{
    const std::string head = "# Variant quality score tranches file\n# Version number 5\n"
                             "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,"
                             "model,accessibleTruthSites,callsAtTruthSites,truthSensitivity\n";
    const std::string l90 = "90.00,1,2,0.0000,0.0000,-1.5000,A,snp,10,9,0.9000\n";
    const std::string l99 = "99.00,1,2,0.0000,0.0000,-3.5000,B,Indel,10,10,1.0000"; // no newline at the end
    const std::string ok = tmp_.write("ok", head + l90 + l99);
    std::vector<Tranche*> t = readTranchesFile(ok.c_str());
    for (Tranche* r : t) owned.emplace_back(r);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0]->name, "B");
    EXPECT_EQ(t[0]->model, 2);
    EXPECT_EQ(t[1]->model, 1);

    const struct {
        std::string text;
        std::string message;
    } bad[] = {
        {head + "\n", "Unsupported tranche file "},
        {head + "90.00,1,2,0.0,0.0,1.0,A,snp\n", "Unsupported tranche file "},
        {head + "90.00,1,2,0.0,0.0,1.0,A,MNP,1,1,1.0\n", "Unsupported model=MNP in tranche file "},
        {head + "90.00,1,2,0.0,0.0,1.0,A,NON_VARIANT,1,1,1.0\n", "Unsupported model=NON_VARIANT"},
        {head + "100.50,1,2,0.0,0.0,1.0,A,SNP,1,1,1.0\n",
         "Invalid targetTruthSensitivity 100.500000: should be in range [0.0, 100.0] in tranch file "},
        {head + "nan,1,2,0.0,0.0,1.0,A,SNP,1,1,1.0\n", "Invalid targetTruthSensitivity"},
        // A threshold no score reaches would filter every record.
        {head + l90 + "99.00,1,2,0.0,0.0,nan,A,SNP,1,1,1.0\n", "Invalid minVQSLod nan in tranche file "},
        {head + "99.00,1,2,0.0,0.0,inf,A,SNP,1,1,1.0\n", "Invalid minVQSLod inf in tranche file "},
    };
    for (const auto& c : bad) {
        const std::string f = tmp_.write("bad", c.text);
        try {
            readTranchesFile(f.c_str());
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            // The file and the line are named.
            const size_t lines = (size_t)std::count(c.text.begin(), c.text.end(), '\n');
            EXPECT_NE(std::string(e.what()).find(f + " at line " + std::to_string(lines)), std::string::npos)
                << e.what();
        }
    }
    // A level holding every scored record may carry -inf.
    const std::string low = tmp_.write("low", head + "100.00,1,2,0.0,0.0,-inf,A,SNP,1,1,1.0\n");
    std::vector<Tranche*> all = readTranchesFile(low.c_str());
    for (Tranche* r : all) owned.emplace_back(r);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(std::isinf(all[0]->minVQSLod) && all[0]->minVQSLod < 0);
    EXPECT_THROW(readTranchesFile(path("missing").c_str()), InputError);
    // Inputs that are no text file: refused (never read without end).
    for (const char* other : {"/dev/zero", "/"}) {
        try {
            readTranchesFile(other);
            ADD_FAILURE() << "accepted " << other;
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(other), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(writeTranchesFile({}, path("no/such/dir").c_str()), RuntimeError);
    EXPECT_EQ(modelName(4), "MNP");
    EXPECT_EQ(modelName(5), "");
}
