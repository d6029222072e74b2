// The simulated reads of the QualCal driver tests (a 400 kb genome, 20x,
// truth variants as known sites, and shifted.bam with every quality raised
// by 5), made once per build tree and shared by the test processes: made in
// a private directory, then renamed into place.  Header-only, so that the
// build-tree paths of the test executables apply.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/test_util.h"

namespace qcaltest {

constexpr int kSimGenome = 400000;

// The tools the simulation needs that are not installed ("" when all are).
inline std::string missingSimulationTools()
{
    return testutil::missingTools({"python3", "art_illumina", "bwa", "samtools", "bgzip", "tabix"});
}

// The directory of the data, or empty when the simulation failed.
inline std::string simulatedReads()
{
    return testutil::sharedData("qualcal_sim_v2", [](const std::string& work) {
        const std::string script = std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/qcal/simulate_reads.py";
        return testutil::run("python3 " + script + " " + work + " " + std::to_string(kSimGenome) + " 20 5 11") == 0;
    });
}

// The fixture of the driver tests on the simulated reads: the data made
// once per suite (the suite is skipped without the tools), a scratch
// directory per test, and the driver.
class SimulatedReadsRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        missing = missingSimulationTools();
        if (!missing.empty()) return;
        dataDir = simulatedReads();
        if (dataDir.empty()) failure = "the simulated reads (simulate_reads.py) could not be made";
    }
    static void TearDownTestSuite() { dataDir.clear(); }
    void SetUp() override { testutil::requireSetup(missing, failure); }
    // A file of the simulated data.
    std::string d(const std::string& name) const { return dataDir + "/" + name; }
    static testutil::SpawnResult driver(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {RAVELITH_DRIVER};
        all.insert(all.end(), args.begin(), args.end());
        return testutil::spawnProgram(RAVELITH_DRIVER, all);
    }
    testutil::TempDir tmp;
    static inline std::string missing, failure, dataDir;
};

// RecalTable1 rows of one event of a table file: quality -> (empirical,
// observations).
inline std::map<int, std::pair<double, long>> qualityRows(const std::string& path, const char* event)
{
    std::map<int, std::pair<double, long>> rows;
    bool in = false;
    for (const std::string& line : testutil::lines(testutil::slurp(path))) {
        if (line.rfind("#:RAVELITH_QCAL_TABLE:RecalTable1", 0) == 0) {
            in = true;
            continue;
        }
        if (line.rfind("#:RAVELITH_QCAL_TABLE:RecalTable2", 0) == 0) break;
        if (!in || line.empty() || line[0] == '#' || line.rfind("ReadGroup", 0) == 0) continue;
        char rg[64], ev[8];
        int q;
        double emp, errors;
        long obs;
        if (std::sscanf(line.c_str(), "%63s %d %7s %lf %ld %lf", rg, &q, ev, &emp, &obs, &errors) == 6 &&
            std::string(ev) == event)
            rows[q] = {emp, obs};
    }
    return rows;
}

} // namespace qcaltest
