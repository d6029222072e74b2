// The assembly option rows the haplotype callers share: one group of rows,
// read by each caller its own way (options are read before the inputs are
// checked, so no input is needed), and a k-mer list read the same way
// everywhere.
#include "algo/assembler/assembly_option_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "support/test_util.h"

TEST(AssemblyOptionRows, EachCallerReadsTheSharedRowsItsWay)
{
    testutil::TempDir dir{"assembly_rows"};
    // What each caller says after "Error: <caller>: "; "" accepted (the run
    // goes on to miss its inputs); null: the caller has no such option.
    struct Case {
        std::vector<std::string> option;
        const char* zuvurerove; // and DNAfocus
        const char* vizozeruvere2;
        const char* dedozirereva;
        const char* tnfocus;
    };
    const char* const ratio = "invalid fg_min_indel_ratio 1.5 (--fg_min_indel_ratio takes a number from 0 to 1)";
    const char* const haplotypes = "invalid fg_max_haplotype 0 (--fg_max_haplotype takes an integer of at least 1)";
    const char* const chunk = "invalid phmm_chunk_size 0 (--phmm_chunk_size takes an integer of at least 1)";
    const char* const model =
        "invalid PCR indel model wild (--pcr_indel_model takes one of none, hostile, aggressive, conservative)";
    const char* const anyInteger = "invalid fg_min_snp_support 3x (--fg_min_snp_support takes an integer of at least "
                                   "-2147483648)";
    const std::vector<Case> cases = {
        {{"--fg_min_indel_ratio", "1.5"},
         ratio,
         "",
         "",
         "fg_min_indel_ratio val 1.5 is out of range [0.000000, 1.000000]"},
        {{"--fg_min_depth", "-1"},
         "invalid fg_min_depth -1 (--fg_min_depth takes an integer of at least 0)",
         "",
         "",
         "fg_min_depth val -1 is not an integer >= 0"},
        {{"--fg_max_haplotype", "0"}, haplotypes, haplotypes, haplotypes, ""},
        {{"--fg_extend_softclip", "2"},
         "invalid fg_extend_softclip 2 (--fg_extend_softclip takes an integer from 0 to 1)",
         "",
         "",
         "fg_extend_softclip val 2 is out of range [0, 1]"},
        {{"--fg_min_snp_support", "3x"},
         "invalid fg_min_snp_support 3x (--fg_min_snp_support takes an integer of at least 0)",
         anyInteger,
         anyInteger,
         "Invalid fg_min_snp_support value 3x"},
        {{"--phmm_chunk_size", "0"}, chunk, chunk, chunk, ""},
        {{"--pcr_indel_model", "wild"}, model, model, model, "invalid PCR indel model wild\n"},
        {{"--prune_min_lod", "500"},
         nullptr,
         "",
         nullptr,
         "prune_min_lod val 500 is out of range [-20.000000, 200.000000]"},
        {{"--min_base_qual_asm", "0x100"},
         nullptr,
         nullptr,
         nullptr,
         "min_base_qual_asm val 0x100 is out of range [0, 255]"},
        {{"--kmer_sizes", "10,0"},
         "kmer size list 10,0",
         "kmer size list 10,0",
         "kmer size list 10,0",
         "kmer size list 10,0"},
        {{"--kmer_sizes", ""}, "kmer size list ", "kmer size list ", "kmer size list ", "kmer size list "},
        {{"--kmer_sizes", "300"}, "", "", "", "kmer size list 300"},
    };
    for (const Case& c : cases)
        for (const char* algo : {"Zuvurerove", "DNAfocus", "VIzozeruvere2", "DEdozirereva", "TNfocus"}) {
            const std::string a = algo;
            const char* message = a == "VIzozeruvere2"  ? c.vizozeruvere2
                                  : a == "DEdozirereva" ? c.dedozirereva
                                  : a == "TNfocus"      ? c.tnfocus
                                                        : c.zuvurerove;
            if (message == nullptr) continue;
            std::vector<std::string> args = {"driver", "--algo", algo};
            if (a != "Zuvurerove" && a != "DNAfocus") args.insert(args.end(), {"--tumor_sample", "T"});
            args.insert(args.end(), c.option.begin(), c.option.end());
            args.push_back(dir.file("out.vcf.gz"));
            const testutil::SpawnResult r = testutil::spawnProgram(RAVELITH_DRIVER, args);
            EXPECT_EQ(r.status, 1) << algo << " " << c.option[0] << "\n" << r.err;
            const std::string expected =
                std::string("Error: ") + algo + ": " + (*message != 0 ? message : "Missing reference and bam input");
            EXPECT_NE(r.err.find(expected), std::string::npos) << expected << "\n" << r.err;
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
    // A caller's largest size.
    std::vector<int32_t> sizes;
    assemblyRows::readKmerSizes("A", "255", sizes, 255);
    EXPECT_EQ(sizes, std::vector<int32_t>{255});
    EXPECT_THROW(assemblyRows::readKmerSizes("A", "+256", sizes, 255), InvalidArgument);
}
