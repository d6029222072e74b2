/*
 * Turns the reads of one window into candidate haplotypes. It collects the alleles of each locus
 * (soft clips placed by realignment when enabled) and splits the loci into multi-allele and
 * single-allele ones; when two or more loci are multi-allele, it groups the reads' allele choices
 * into scaffolds and merges them into colours. Each candidate is the window's reference with one
 * allele per chosen multi-allele locus and every single-allele locus applied. Candidates follow
 * the reference into a local set, are stable-sorted with haplotypeBefore and are then added to
 * out, and debug flag 4 prints each stage to standard error.
 */
#include "algo/assembler/feature_graph_assembler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "algo/assembler/feature_graph.h"
#include "algo/assembler/haplotype_aligner.h"
#include "algo/assembler/invariant.h"
#include "base/logger.h"
#include "readdata/read_clip.h"

namespace {

// A function-local static, so the logger is built on first use rather than at load time.
Logger& logger()
{
    static Logger l("FeatureGraphAssembler");
    return l;
}

} // namespace

// Walks the window once from left to right: a is the first reference base not yet copied, and each
// applied locus copies the reference up to it, writes its allele and moves a past it. For a window
// starting at 100 with bases ACGTA and one single-allele locus 102 with allele TTG, the bases are
// AC + TTG + TA, i.e. ACTTGTA, with ops 2M, 2I, 1M, then 2M.
Haplotype* createHaplotype(const std::vector<LocusFeatureSet>& multiFeatures, const FeatureSetScaffold& scaffold,
                           const std::vector<LocusFeatureSet>& singleFeatures, const Interval& interval,
                           const char* ref, bool computeCigar)
{
    RV_INVARIANT(scaffold.empty() || scaffold.size() == multiFeatures.size());
    const Locus start = interval.start, end = interval.end;
    std::string seq;
    seq.reserve(end > start ? end - start : 0);
    Cigar cigar;
    Locus a = start;
    bool allRef = true;
    auto apply = [&](Locus L, const std::string& allele) {
        RV_INVARIANT(L >= a && L < end);
        if (L > a) {
            seq.append(ref + (a - start), L - a);
            cigar.appendCigarOp(int(L - a), CigarOperator::M);
        }
        if (allele.empty()) {
            cigar.appendCigarOp(1, CigarOperator::D);
        } else {
            seq += allele;
            if (allele.size() > 1) cigar.appendCigarOp(int(allele.size() - 1), CigarOperator::I);
            cigar.appendCigarOp(1, CigarOperator::M);
        }
        a = L + 1;
    };
    // Merge the chosen multi-allele loci and the single-allele loci by locus.
    size_t k = 0, s = 0;
    // Two-way merge by position: -1 entries are skipped, the smaller position is applied first,
    // and one locus may not be both multi- and single-allele.
    for (;;) {
        while (k < scaffold.size() && scaffold[k] == -1) ++k;
        const bool haveMulti = k < scaffold.size(), haveSingle = s < singleFeatures.size();
        if (!haveMulti && !haveSingle) break;
        if (haveMulti && haveSingle) RV_INVARIANT(multiFeatures[k].pos != singleFeatures[s].pos);
        if (haveMulti && (!haveSingle || multiFeatures[k].pos < singleFeatures[s].pos)) {
            const LocusFeatureSet& set = multiFeatures[k];
            const std::string& allele = set.features.at(size_t(scaffold[k])).seq;
            // Any chosen allele other than exactly the reference letter, a deletion or an
            // insertion included, makes the haplotype non-reference.
            if (allele.size() != 1 || allele[0] != set.refBase) allRef = false;
            apply(set.pos, allele);
            ++k;
        } else {
            const LocusFeatureSet& set = singleFeatures[s];
            RV_INVARIANT(set.features.size() == 1);
            apply(set.pos, set.features[0].seq);
            ++s;
        }
    }
    // Copies the reference after the last applied locus; with nothing applied this is the whole
    // window.
    if (end > a) {
        seq.append(ref + (a - start), end - a);
        cigar.appendCigarOp(int(end - a), CigarOperator::M);
    }

    auto* h = new Haplotype();
    // The bases are a NUL-terminated heap copy owned by the haplotype; on allocation failure h is
    // deleted before throwing.
    h->bases = static_cast<char*>(std::malloc(seq.size() + 1));
    if (h->bases == nullptr) {
        delete h;
        throw std::bad_alloc();
    }
    std::memcpy(h->bases, seq.data(), seq.size());
    h->bases[seq.size()] = '\0';
    h->ownsBases = true;
    h->len = seq.size();
    // Only a haplotype with no single-allele loci and only reference letters chosen counts as the
    // reference; an empty scaffold with no singles gives exactly the window's reference.
    h->isRef = singleFeatures.empty() && allRef;
    h->cigar = std::move(cigar);
    // The aligned CIGAR replaces the one built above only when alignment reports success.
    if (computeCigar) {
        Cigar aligned;
        if (alignHaplotypeToRef(ref, end - start, h->bases, h->len, aligned)) h->cigar = std::move(aligned);
    }
    return h;
}

// Scores are scaled to millionths and truncated before comparing, so 2.0000001 and 2.0000004 both
// become 2000000 and tie, falling through to length; memcmp runs only when both lengths are equal.
bool haplotypeBefore(const Haplotype* a, const Haplotype* b)
{
    if (a->isRef != b->isRef) return a->isRef;
    const int64_t sa = int64_t(a->score * 1000000.0), sb = int64_t(b->score * 1000000.0);
    if (sa != sb) return sa > sb;
    if (a->len != b->len) return a->len < b->len;
    return std::memcmp(a->bases, b->bases, a->len) < 0;
}

namespace {

// counts, when given, replaces each feature's stored count, one entry per feature, so the colour
// coverage prints in the same layout; an empty (deleted) allele prints as a dash.
void printFeatureLine(const char* lead, const char* contig, const LocusFeatureSet& set,
                      const std::vector<int32_t>* counts)
{
    std::fprintf(stderr, "%s%s:%u(%c,%d) ", lead, contig, set.pos, set.refBase, set.depth);
    for (size_t f = 0; f < set.features.size(); ++f) {
        const int count = counts ? (*counts)[f] : set.features[f].count;
        if (set.features[f].seq.empty())
            std::fprintf(stderr, "-(%d) ", count);
        else
            std::fprintf(stderr, "%s(%d) ", set.features[f].seq.c_str(), count);
    }
    std::fprintf(stderr, "\n");
}

// infos holds one entry per window locus, so entry i is locus start + i; side 0 lists leading
// clips, side 1 trailing.
void printSoftClips(const char* contig, Locus start, const std::vector<LocusSoftClipInfo>& infos)
{
    for (size_t i = 0; i < infos.size(); ++i)
        for (int side = 0; side < 2; ++side)
            for (const SoftClipRecord& rec : side == 0 ? infos[i].leading : infos[i].trailing) {
                std::fprintf(stderr, "%s softclip at %s:%u %s generates ", side == 0 ? "leading" : "trailing", contig,
                             unsigned(start + i), rec.seq.c_str());
                for (const auto& [locus, seq] : rec.generated) std::fprintf(stderr, "%d:%s ", int(locus), seq.c_str());
                std::fprintf(stderr, "\n");
            }
}

} // namespace

void FeatureGraphAssembler::assemble(const Haplotype& refHaplotype, const std::vector<ReadClip>& reads,
                                     AssemblyResultSet* out) const
{
    const FeatureGraphOptions& o = *options;
    const bool debug = (debugFlags & 4) != 0;
    AssemblyResultSet local;
    // The reference goes in first, so the stable sort keeps it ahead of any candidate that ranks
    // equal to it.
    local.add(&refHaplotype);
    const Locus start = Locus(refHaplotype.loc.start), end = Locus(refHaplotype.loc.stop);
    const char* contig = refHaplotype.loc.contigName ? refHaplotype.loc.contigName : "";
    const Interval interval{refHaplotype.loc.contigName, start, end};
    const char* ref = refHaplotype.bases;
    // The reference bases must cover every locus of a non-empty window, since every step indexes
    // ref by locus minus start.
    RV_INVARIANT(end <= start || refHaplotype.len >= size_t(end - start));

    std::vector<LocusFeatureSet> features;
    std::vector<LocusSoftClip> softclips;
    collectReadFeatures(start, end, reads, ref, features, softclips, o.fg_min_base_qual, o.fg_extend_softclip,
                        o.minReadLen, o.minMapQual);
    std::vector<LocusSoftClipInfo> infos;
    // Without extension infos stays empty, which collectScaffolds takes as no clip records.
    if (o.fg_extend_softclip) handleSoftClips(start, end, ref, softclips, features, infos, o.fg_extend_softclip_thresh);
    std::vector<LocusFeatureSet> multiFeatures, singleFeatures;
    selectFeatures(features, multiFeatures, singleFeatures, o.fg_min_depth, o.fg_min_indel_support,
                   o.fg_min_indel_ratio, o.fg_min_snp_support, o.fg_min_snp_ratio);
    features.clear();
    softclips.clear();
    if (debug) {
        if (o.fg_extend_softclip) printSoftClips(contig, start, infos);
        for (const LocusFeatureSet& set : multiFeatures) printFeatureLine("Features at ", contig, set, nullptr);
        for (const LocusFeatureSet& set : singleFeatures) printFeatureLine("Single Features at ", contig, set, nullptr);
    }

    // createHaplotype leaves loc empty and score 0, so each candidate gets the window and its
    // colour's score here.
    auto addCandidate = [&](const FeatureSetScaffold& scaffold, double score) {
        std::unique_ptr<Haplotype> h(
            createHaplotype(multiFeatures, scaffold, singleFeatures, interval, ref, o.computeCigar));
        h->loc.start = int32_t(start);
        h->loc.stop = int32_t(end);
        h->loc.contigName = refHaplotype.loc.contigName;
        h->score = score;
        if (debug) std::fprintf(stderr, "haplotype: %s \n", h->toString(true).c_str());
        local.add(h.get());
    };

    // No multi-allele locus: one candidate with only the single-allele loci. One: one candidate
    // per allele of that locus, all scored 0, since no linkage between loci is needed. More:
    // alleles are combined through read scaffolds and colours.
    const size_t m = multiFeatures.size();
    if (m == 0) {
        addCandidate(FeatureSetScaffold(), 0);
    } else if (m == 1) {
        for (size_t j = 0; j < multiFeatures[0].features.size(); ++j) addCandidate(FeatureSetScaffold{int32_t(j)}, 0);
    } else {
        ScaffoldMap scaffoldMap;
        collectScaffolds(start, end, reads, o.fg_min_base_qual, multiFeatures, infos, scaffoldMap,
                         o.fg_min_scaffold_support, o.fg_extend_softclip, o.minReadLen, o.minMapQual);
        if (debug)
            for (const auto& [scaffold, count] : scaffoldMap)
                std::fprintf(stderr, "%s(%d)\n", scaffoldToString(scaffold, multiFeatures).c_str(), count);
        const std::vector<ScaffoldGraph_Vertex> vertices = makeScaffoldVertices(scaffoldMap);
        std::vector<ScaffoldWithScore> colours;
        colorScaffolds(multiFeatures, vertices, o.fg_max_haplotype, colours);
        // Coverage is taken before completeColors, because filling unchosen entries would change
        // which colours each vertex is compatible with.
        if (debug) {
            const std::vector<std::vector<int32_t>> cover = colorCoverage(multiFeatures, vertices, colours);
            std::fprintf(stderr, "Features covered by color:\n");
            for (size_t k = 0; k < m; ++k) printFeatureLine("Features at ", contig, multiFeatures[k], &cover[k]);
        }
        // Fills every unchosen locus so that each colour's haplotype applies an allele at every
        // multi-allele locus.
        completeColors(multiFeatures, colours);
        for (const ScaffoldWithScore& c : colours) addCandidate(c.scaffold, c.score);
        if (debug && logger().level > 1)
            LOG_INFO(logger(), "%lu features, %lu scaffolds, %lu colors", (unsigned long)m,
                     (unsigned long)vertices.size(), (unsigned long)colours.size());
    }
    if (debug) std::fprintf(stderr, "total haplotype: %d \n", int(local.haplotypes.size()));

    // stable_sort keeps insertion order among ties, so equal-ranking candidates keep the order of
    // the colours they came from.
    std::vector<Haplotype*> ordered = local.haplotypes;
    std::stable_sort(ordered.begin(), ordered.end(), haplotypeBefore);
    for (const Haplotype* h : ordered) out->add(h);
    if (debug) {
        std::fprintf(stderr, "select %d haplotypes\n", int(out->haplotypes.size()));
        for (size_t i = 0; i < out->haplotypes.size(); ++i)
            std::fprintf(stderr, "haplotype %d : %s \n", int(i), out->haplotypes[i]->toString(true).c_str());
    }
}
