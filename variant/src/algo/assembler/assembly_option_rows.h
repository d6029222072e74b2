// The assembly option rows the haplotype callers share (Zuvurerove and
// DNAfocus, VIzozeruvere2, DEdozirereva, TNfocus), declared once over any
// caller whose settings block holds the assembly fields under the same
// names.  Each caller places the rows among its own (the order of the rows
// is the order of the usage list and decides abbreviations) and gives its
// own help text where it prints one; the defaults stay those of its block.
// What each caller accepts and how it words a refusal are settings of the
// group (Reading), given where the rows are placed.
//
//   using V = VIzozeruvere2;
//   rows.push_back(assemblyRows::kmerSizes<V, &V::param>(assemblyRows::kAnyValues));
//   assemblyRows::append(rows, assemblyRows::featureGraph<V, &V::param>(assemblyRows::kAnyValues));
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/assembler/feature_graph_assembler.h"
#include "algo/frame/option_set.h"

namespace assemblyRows {

// What a caller accepts in the shared rows and how its refusals read.
struct Reading {
    // Number syntax and error wording of the rows (null: the option set's).
    const OptionStyle* style = nullptr;
    // fg_min_depth, the fg supports and fg_max_haplotype at least 0 (the
    // haplotype limit at least minHaplotypes), fg ratios in [0, 1]; false:
    // any value (fg_min_base_qual stays 0 to 255).
    bool boundedFeatureGraph = true;
    int32_t minHaplotypes = 1;
    // fg_extend_softclip: false: 0 or 1; true: any integer, only 1 turns it on.
    bool softclipAnyInteger = false;
    // prune_min_lod and prune_min_seed_lod in [-20, 200]; false: any number.
    bool boundedPruneLod = true;
    // The least pair-HMM chunk size (0: no chunking).
    int32_t minPhmmChunk = 1;
    // The largest k-mer size of kmer_sizes.
    int32_t maxKmerSize = INT32_MAX;
};

// The feature-graph values bounded, the option set's way (Zuvurerove and
// DNAfocus).
inline constexpr Reading kBoundedValues{};
// Feature-graph values and pruning LODs of any size (VIzozeruvere2), and
// with the pruning LODs bounded (DEdozirereva has no such rows).
inline constexpr Reading kAnyValues{nullptr, false, 1, true, false, 1, INT32_MAX};

// A k-mer size list ("10,25"; a leading '+' appends to the current sizes)
// into sizes: every size a whole number from 1 to maxSize, the list not
// empty.  InvalidArgument "<who>: kmer size list <text without the '+'>"
// otherwise.
void readKmerSizes(const std::string& who, const char* text, std::vector<int32_t>& sizes, int32_t maxSize = INT32_MAX);
// The same list read without the checks of its sizes: false when an item is
// no whole number (an empty item reads as 0).
bool parseKmerSizes(const char* text, std::vector<int32_t>& sizes);

// The field Member of the settings block Param of the algo A.
template <class A, auto Param, auto Member>
OptionField field()
{
    using T = std::remove_cvref_t<decltype((std::declval<A&>().*Param).*Member)>;
    return {[](void* o) -> void* { return &((algoOwner<A>(o).*Param).*Member); }, optionFieldType<T>()};
}

// The field Member of the block's feature-graph options.
template <class A, auto Param, auto Member>
OptionField featureGraphField()
{
    using T = std::remove_cvref_t<decltype((std::declval<A&>().*Param).fg.*Member)>;
    return {[](void* o) -> void* { return &((algoOwner<A>(o).*Param).fg.*Member); }, optionFieldType<T>()};
}

// The feature-graph assembler's rows, fg_min_base_qual to
// fg_extend_softclip_thresh (not printed).
template <class A, auto P>
std::vector<OptionSpec> featureGraph(const Reading& how)
{
    using F = FeatureGraphOptions;
    const double least = how.boundedFeatureGraph ? 0 : -HUGE_VAL;
    const double most = how.boundedFeatureGraph ? 1 : HUGE_VAL;
    std::vector<OptionSpec> rows = {
        optInt("fg_min_base_qual", nullptr, featureGraphField<A, P, &F::fg_min_base_qual>(), 0, 255),
        optInt("fg_min_depth", nullptr, featureGraphField<A, P, &F::fg_min_depth>(), least),
        optInt("fg_min_indel_support", nullptr, featureGraphField<A, P, &F::fg_min_indel_support>(), least),
        optReal("fg_min_indel_ratio", nullptr, featureGraphField<A, P, &F::fg_min_indel_ratio>(), least, most),
        optInt("fg_min_snp_support", nullptr, featureGraphField<A, P, &F::fg_min_snp_support>(), least),
        optReal("fg_min_snp_ratio", nullptr, featureGraphField<A, P, &F::fg_min_snp_ratio>(), least, most),
        optInt("fg_min_scaffold_support", nullptr, featureGraphField<A, P, &F::fg_min_scaffold_support>(), least),
        optInt("fg_max_haplotype", nullptr, featureGraphField<A, P, &F::fg_max_haplotype>(), how.minHaplotypes),
        optInt("fg_extend_softclip", nullptr, featureGraphField<A, P, &F::fg_extend_softclip>(),
               how.softclipAnyInteger ? -HUGE_VAL : 0, how.softclipAnyInteger ? HUGE_VAL : 1)
            .trueOnlyFor(1),
        // A score per clipped base, negative by default.
        optInt("fg_extend_softclip_thresh", nullptr, featureGraphField<A, P, &F::fg_extend_softclip_thresh>()),
    };
    styleRows(rows, how.style);
    return rows;
}

// kmer_sizes (not printed).
template <class A, auto P>
OptionSpec kmerSizes(const Reading& how)
{
    return optRowCustom(
               "kmer_sizes", 1, nullptr,
               [](void* o, const OptionSpec& row, const char* v) {
                   A& a = algoOwner<A>(o);
                   readKmerSizes(a.name, v, (a.*P).kmer_sizes, int32_t(row.hi));
               },
               1, how.maxKmerSize)
        .styled(how.style);
}

// pcr_indel_model: none, hostile, aggressive or conservative, any letter case.
template <class A, auto P>
OptionSpec pcrIndelModel(const char* help, const Reading& how)
{
    using T = std::remove_cvref_t<decltype(std::declval<A&>().*P)>;
    return optWords("pcr_indel_model", help, field<A, P, &T::pcr_indel_model>(), "none|hostile|aggressive|conservative")
        .anyCase()
        .errorLead("invalid PCR indel model")
        .styled(how.style);
}

// phmm_chunk_size (not printed): pair-HMM entries per task.
template <class A, auto P>
OptionSpec phmmChunkSize(const Reading& how)
{
    using T = std::remove_cvref_t<decltype(std::declval<A&>().*P)>;
    return optInt("phmm_chunk_size", nullptr, field<A, P, &T::phmm_chunk_size>(), how.minPhmmChunk).styled(how.style);
}

// prune_factor: the k-mer graph's pruning factor, 0 or more.
template <class A, auto P>
OptionSpec pruneFactor(const char* help, const Reading& how)
{
    using T = std::remove_cvref_t<decltype(std::declval<A&>().*P)>;
    return optInt("prune_factor", help, field<A, P, &T::prune_factor>(), 0).styled(how.style);
}

// trim_soft_clip: sets bit 1 of the block's read clipping flags Member.
template <class A, auto P, auto Member>
OptionSpec trimSoftClip()
{
    return optFlag("trim_soft_clip", "Trim off soft-clipped bases", field<A, P, Member>(), 1);
}

// min_base_qual_asm (not printed): the least base quality of the assembly
// into the block's field Member, 0 to 255.
template <class A, auto P, auto Member>
OptionSpec minBaseQualAsm(const Reading& how)
{
    return optInt("min_base_qual_asm", nullptr, field<A, P, Member>(), 0, 255).styled(how.style);
}

// The adaptive pruning rows, prune_init_err to prune_max_variants (not
// printed).
template <class A, auto P>
std::vector<OptionSpec> adaptivePruning(const Reading& how)
{
    using T = std::remove_cvref_t<decltype(std::declval<A&>().*P)>;
    const double least = how.boundedPruneLod ? -20 : -HUGE_VAL, most = how.boundedPruneLod ? 200 : HUGE_VAL;
    std::vector<OptionSpec> rows = {
        optReal("prune_init_err", nullptr, field<A, P, &T::prune_init_err>(), 0, 1),
        optReal("prune_min_lod", nullptr, field<A, P, &T::prune_min_lod>(), least, most),
        optReal("prune_min_seed_lod", nullptr, field<A, P, &T::prune_min_seed_lod>(), least, most),
        optInt("prune_max_variants", nullptr, field<A, P, &T::prune_max_variants>(), 0),
    };
    styleRows(rows, how.style);
    return rows;
}

inline void append(std::vector<OptionSpec>& rows, const std::vector<OptionSpec>& more)
{
    rows.insert(rows.end(), more.begin(), more.end());
}

} // namespace assemblyRows
