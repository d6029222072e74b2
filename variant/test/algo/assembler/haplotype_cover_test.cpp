#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembler/local_assembler.h"

namespace {

struct Case {
    std::vector<std::pair<std::string, int>> reads; // bases, count
    std::vector<std::string> haps;
    // hapIndex, o_cover, o_distinct, p_distinct, p_cover per output record
    std::vector<std::vector<int>> expected;
};

std::vector<std::vector<int>> evaluate(const Case& c)
{
    GRAPH::ReadSequenceList list(1, 0);
    for (const auto& r : c.reads)
        list.add("r", GRAPH::ReadSequenceList::kUnnamedSample, r.first.c_str(), 0, int(r.first.size()), r.second,
                 false);
    std::vector<const char*> haps;
    for (const std::string& h : c.haps) haps.push_back(h.c_str());
    std::vector<AssemblerBase::HapCoverInfo> out;
    AssemblerBase::evaluateHaps(list, haps, out);
    std::vector<std::vector<int>> rows;
    for (const auto& i : out) rows.push_back({i.hapIndex, i.o_cover, i.o_distinct, i.p_distinct, i.p_cover});
    return rows;
}

TEST(EvaluateHaps, OrderFromTheMostIndispensable)
{
    const Case cases[] = {
        // One haplotype: p_distinct equals o_distinct and p_cover both.
        {{{"ACG", 1}, {"GTT", 2}, {"CCCC", 5}}, {"ACGTT"}, {{0, 3, 3, 3, 3}}},
        // "ACG" is in every haplotype: it counts only in o_cover until a
        // single holder is left; "TTT" is in none and counts for nothing.
        // Haplotype 1 holds nothing of its own and goes first; then 2 (1000
        // from the allele entry) outlasts 0.
        {{{"ACG", 1}, {"GTA", 3}, {"TTT", 4}, {"GGC", 1000}},
         {"ACGTA", "ACGAA", "ACGGC"},
         {{2, 1001, 1000, 1001, 1001}, {0, 4, 3, 3, 1004}, {1, 1, 0, 0, 1004}}},
        // Equal support and totals: the lower index is removed first and
        // ends last.
        {{{"AC", 1}, {"GT", 1}}, {"AC", "GT"}, {{1, 1, 1, 1, 1}, {0, 1, 1, 1, 2}}},
    };
    for (const Case& c : cases) EXPECT_EQ(evaluate(c), c.expected);
}

} // namespace
