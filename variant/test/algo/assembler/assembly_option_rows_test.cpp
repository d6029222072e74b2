// The assembly option rows the haplotype callers share: each caller refuses
// the same malformed values of the shared rows with the option set's error
// (options are read before the inputs are checked, so no input is needed),
// and a k-mer list reads the same way everywhere.
#include "algo/assembler/assembly_option_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "support/test_util.h"

TEST(AssemblyOptionRows, EveryCallerRefusesTheSameValues)
{
    testutil::TempDir dir{"assembly_rows"};
    struct Case {
        std::vector<std::string> option;
        const char* message; // after "<caller>: "
    };
    const std::vector<Case> cases = {
        {{"--fg_min_indel_ratio", "1.5"}, "1.5 (--fg_min_indel_ratio takes a number from 0 to 1)"},
        {{"--fg_min_depth", "-1"}, "-1 (--fg_min_depth takes an integer of at least 0)"},
        {{"--fg_max_haplotype", "0"}, "0 (--fg_max_haplotype takes an integer of at least 1)"},
        {{"--fg_extend_softclip", "2"}, "2 (--fg_extend_softclip takes an integer from 0 to 1)"},
        {{"--fg_min_snp_support", "3x"}, "3x (--fg_min_snp_support takes an integer of at least 0)"},
        {{"--phmm_chunk_size", "0"}, "0 (--phmm_chunk_size takes an integer of at least 1)"},
        {{"--pcr_indel_model", "wild"},
         "invalid PCR indel model wild (--pcr_indel_model takes one of none, hostile, "
         "aggressive, conservative)"},
        {{"--kmer_sizes", "10,0"}, "kmer size list 10,0"},
        {{"--kmer_sizes", ""}, "kmer size list "},
    };
    for (const char* algo : {"Zuvurerove", "DNAfocus", "VIzozeruvere2", "DEdozirereva", "TNfocus"})
        for (const Case& c : cases) {
            std::vector<std::string> args = {"driver", "--algo", algo, "--tumor_sample", "T"};
            if (std::string(algo) == "Zuvurerove" || std::string(algo) == "DNAfocus") args.resize(3);
            args.insert(args.end(), c.option.begin(), c.option.end());
            args.push_back(dir.file("out.vcf.gz"));
            const testutil::SpawnResult r = testutil::spawnProgram(RAVELITH_DRIVER, args);
            EXPECT_EQ(r.status, 1) << algo << " " << c.option[0] << "\n" << r.err;
            EXPECT_NE(r.err.find(std::string("Error: ") + algo + ": "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << algo << "\n" << r.err;
        }
}

TEST(AssemblyOptionRows, KmerSizeLists)
{
    struct Case {
        const char* text;
        std::vector<int32_t> sizes; // empty: refused
    };
    const std::vector<Case> cases = {
        {"15", {15}}, {"15,", {15}},  {"+35", {10, 25, 35}}, {"0x10,012", {16, 10}},
        {"10x", {}},  {"10,,25", {}}, {"+25,-3", {}},        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> sizes = {10, 25};
        if (c.sizes.empty()) {
            EXPECT_THROW(assemblyRows::readKmerSizes("A", c.text, sizes), InvalidArgument) << c.text;
            continue;
        }
        assemblyRows::readKmerSizes("A", c.text, sizes);
        EXPECT_EQ(sizes, c.sizes) << c.text;
    }
}
