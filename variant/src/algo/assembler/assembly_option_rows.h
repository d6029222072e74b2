// The assembly option rows the haplotype callers share (Zuvurerove and
// DNAfocus, VIzozeruvere2, DEdozirereva, TNfocus), declared once over any
// caller whose settings block holds the assembly fields under the same
// names.  Each caller places the rows among its own (the order of the rows
// is the order of the usage list and decides abbreviations) and gives its
// own help text where it prints one; the defaults stay those of its block.
//
//   using V = VIzozeruvere2;
//   rows.push_back(assemblyRows::kmerSizes<V, &V::param>());
//   assemblyRows::append(rows, assemblyRows::featureGraph<V, &V::param>());
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/assembler/feature_graph_assembler.h"
#include "algo/option_set.h"

namespace assemblyRows {

// A k-mer size list ("10,25"; a leading '+' appends to the current sizes)
// into sizes: every size a whole number of at least 1, the list not empty.
// InvalidArgument "<who>: kmer size list <text without the '+'>" otherwise.
void readKmerSizes(const std::string& who, const char* text, std::vector<int32_t>& sizes);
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
std::vector<OptionSpec> featureGraph()
{
    using F = FeatureGraphOptions;
    return {
        optInt("fg_min_base_qual", nullptr, featureGraphField<A, P, &F::fg_min_base_qual>(), 0, 255),
        optInt("fg_min_depth", nullptr, featureGraphField<A, P, &F::fg_min_depth>(), 0),
        optInt("fg_min_indel_support", nullptr, featureGraphField<A, P, &F::fg_min_indel_support>(), 0),
        optReal("fg_min_indel_ratio", nullptr, featureGraphField<A, P, &F::fg_min_indel_ratio>(), 0, 1),
        optInt("fg_min_snp_support", nullptr, featureGraphField<A, P, &F::fg_min_snp_support>(), 0),
        optReal("fg_min_snp_ratio", nullptr, featureGraphField<A, P, &F::fg_min_snp_ratio>(), 0, 1),
        optInt("fg_min_scaffold_support", nullptr, featureGraphField<A, P, &F::fg_min_scaffold_support>(), 0),
        optInt("fg_max_haplotype", nullptr, featureGraphField<A, P, &F::fg_max_haplotype>(), 1),
        optInt("fg_extend_softclip", nullptr, featureGraphField<A, P, &F::fg_extend_softclip>(), 0, 1),
        // A score per clipped base, negative by default.
        optInt("fg_extend_softclip_thresh", nullptr, featureGraphField<A, P, &F::fg_extend_softclip_thresh>()),
    };
}

// kmer_sizes (not printed).
template <class A, auto P>
OptionSpec kmerSizes()
{
    return optCustom("kmer_sizes", 1, nullptr, [](void* o, const char* v) {
        A& a = algoOwner<A>(o);
        readKmerSizes(a.name, v, (a.*P).kmer_sizes);
    });
}

// pcr_indel_model: none, hostile, aggressive or conservative, any letter case.
template <class A, auto P>
OptionSpec pcrIndelModel(const char* help)
{
    using T = std::remove_cvref_t<decltype(std::declval<A&>().*P)>;
    return optWords("pcr_indel_model", help, field<A, P, &T::pcr_indel_model>(), "none|hostile|aggressive|conservative")
        .anyCase()
        .errorLead("invalid PCR indel model");
}

// phmm_chunk_size (not printed): pair-HMM entries per task, at least 1.
template <class A, auto P>
OptionSpec phmmChunkSize()
{
    using T = std::remove_cvref_t<decltype(std::declval<A&>().*P)>;
    return optInt("phmm_chunk_size", nullptr, field<A, P, &T::phmm_chunk_size>(), 1);
}

// prune_factor: the k-mer graph's pruning factor, 0 or more.
template <class A, auto P>
OptionSpec pruneFactor(const char* help)
{
    using T = std::remove_cvref_t<decltype(std::declval<A&>().*P)>;
    return optInt("prune_factor", help, field<A, P, &T::prune_factor>(), 0);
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
OptionSpec minBaseQualAsm()
{
    return optInt("min_base_qual_asm", nullptr, field<A, P, Member>(), 0, 255);
}

// The adaptive pruning rows, prune_init_err to prune_max_variants (not
// printed).
template <class A, auto P>
std::vector<OptionSpec> adaptivePruning()
{
    using T = std::remove_cvref_t<decltype(std::declval<A&>().*P)>;
    return {
        optReal("prune_init_err", nullptr, field<A, P, &T::prune_init_err>(), 0, 1),
        optReal("prune_min_lod", nullptr, field<A, P, &T::prune_min_lod>(), -20, 200),
        optReal("prune_min_seed_lod", nullptr, field<A, P, &T::prune_min_seed_lod>(), -20, 200),
        optInt("prune_max_variants", nullptr, field<A, P, &T::prune_max_variants>(), 0),
    };
}

inline void append(std::vector<OptionSpec>& rows, const std::vector<OptionSpec>& more)
{
    rows.insert(rows.end(), more.begin(), more.end());
}

} // namespace assemblyRows
