// The simulated reads of the Realigner driver tests (two contigs of 160 and
// 90 kb with an indel every few hundred bases, many inside repeats, 30x
// pairs aligned by bwa mem, the left-aligned truth VCF), made once per build
// tree and shared by the test processes: made in a private directory, then
// renamed into place.  Header-only, so that the build-tree paths of the test
// executables apply.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace realigntest {

inline std::string scriptDir() { return std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/realign"; }

// The tools the simulation needs that are not installed ("" when all are).
inline std::string missingSimulationTools()
{
    return testutil::missingTools({"python3", "art_illumina", "bwa", "samtools", "bcftools", "tabix", "gawk"});
}

// The directory of the data, or empty when the simulation failed.
inline std::string simulatedReads()
{
    return testutil::sharedData("realign_sim_v2", [](const std::string& work) {
        return testutil::run("python3 " + scriptDir() + "/simulate_indels.py " + work + " 30 7") == 0;
    });
}

// Runs the driver with args (argv[0] "driver"), in env when given.
inline testutil::SpawnResult runDriver(const std::vector<std::string>& args,
                                       const std::vector<std::string>* env = nullptr)
{
    std::vector<std::string> all{"driver"};
    all.insert(all.end(), args.begin(), args.end());
    return testutil::spawnProgram(RAVELITH_DRIVER, all, env);
}

// The figures check_realign.py prints for an output against its input.
inline std::map<std::string, double> judge(const std::string& in, const std::string& out, const std::string& dir,
                                           const std::string& workDir)
{
    std::map<std::string, double> v;
    const std::string text = testutil::output("python3 " + scriptDir() + "/check_realign.py " + in + " " + out + " " +
                                              dir + "/ref.fa " + dir + "/truth.vcf.gz " + workDir);
    for (const std::string& line : testutil::lines(text)) {
        const size_t sp = line.find(' ');
        if (sp != std::string::npos) v[line.substr(0, sp)] = std::atof(line.c_str() + sp + 1);
    }
    return v;
}

} // namespace realigntest
