// Scaffolds: which allele each read shows at every multi-allele locus it
// covers; colours: compatible scaffolds merged greedily into allele
// combinations scored by their reads.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "algo/assembler/feature_graph.h"
#include "algo/assembler/feature_graph_internal.h"
#include "algo/assembler/invariant.h"
#include "readdata/read_clip.h"

// Lexicographic, except that -1 ranks after every chosen entry: {0,1} comes before {0,-1} and
// before {0,2}, and a strict prefix comes first. So a ScaffoldMap yields its scaffolds ordered by
// their first chosen index, which colorScaffolds relies on.
bool scaffoldLess(const FeatureSetScaffold& a, const FeatureSetScaffold& b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        if (b[i] == -1) return true;
        return a[i] != -1 && a[i] < b[i];
    }
    return a.size() < b.size();
}

// Leaves the entry alone when multiFeatures[k] is at another locus or does not hold seq, so an
// allele dropped by selectFeatures leaves the read without a choice there.
void setScaffoldEntry(const std::vector<LocusFeatureSet>& multiFeatures, FeatureSetScaffold& scaffold, Locus locus,
                      const std::string& seq, size_t k)
{
    const LocusFeatureSet& set = multiFeatures[k];
    if (set.pos != locus) return;
    auto found = set.index.find(seq);
    if (found != set.index.end()) scaffold[k] = found->second;
}

namespace {

// An all -1 scaffold records nothing and is never counted.
bool hasChoice(const FeatureSetScaffold& s)
{
    return std::any_of(s.begin(), s.end(), [](int32_t e) { return e != -1; });
}

// The generated features of the first record holding r.
const SoftClipRecord* findRecord(const std::vector<SoftClipRecord>& records, const Read* r)
{
    // Linear scan in record order; the first record holding r wins.
    for (const SoftClipRecord& rec : records)
        if (rec.hasRead(r)) return &rec;
    return nullptr;
}

} // namespace

// cur gathers one read's choices across its clips and is counted when an accepted clip of another
// read arrives, so a read's clips must be adjacent in reads to form one scaffold. Rejected clips
// change neither cur nor previous.
void collectScaffolds(Locus start, Locus end, const std::vector<ReadClip>& reads, int minBaseQual,
                      const std::vector<LocusFeatureSet>& multiFeatures, const std::vector<LocusSoftClipInfo>& infos,
                      ScaffoldMap& scaffoldMap, int minScaffoldSupport, bool extendSoftclip, int minReadLen,
                      int minMapQual)
{
    if (start >= end) return;
    const size_t n = end - start;
    // Maps a window offset to its multi-allele set, -1 where the locus has fewer alleles.
    std::vector<int32_t> locusIndex(n, -1);
    for (size_t k = 0; k < multiFeatures.size(); ++k) {
        const Locus pos = multiFeatures[k].pos;
        if (pos >= start && pos < end) locusIndex[pos - start] = int32_t(k);
    }
    // Clip records are used only when infos has one entry per window locus.
    const bool useClips = extendSoftclip && infos.size() == n;
    FeatureSetScaffold cur(multiFeatures.size(), -1);
    auto applyGenerated = [&](const SoftClipRecord* rec) {
        if (rec == nullptr) return;
        for (const auto& [locus, seq] : rec->generated)
            if (locus >= start && locus < end && locusIndex[locus - start] >= 0)
                setScaffoldEntry(multiFeatures, cur, locus, seq, size_t(locusIndex[locus - start]));
    };

    ClipQuals qual;
    std::string s;
    const Read* previous = nullptr;
    for (const ReadClip& clip : reads) {
        if (!acceptFeatureClip(clip, start, end, minReadLen, minMapQual)) continue;
        const Read* r = clip.read;
        if (previous != nullptr && r != previous && hasChoice(cur)) {
            ++scaffoldMap[cur];
            std::fill(cur.begin(), cur.end(), -1);
        }
        previous = r;
        qual.load(clip);
        const Locus lo = std::max(start, clip.sloc), hi = std::min(end, clip.eloc);

        const Locus alignedStart = Locus(r->pos);
        // A leading clip's generated alleles apply when the alignment start lies in the window and
        // this clip's range reaches left of it.
        if (useClips && lo < alignedStart && alignedStart >= start && alignedStart < end)
            applyGenerated(findRecord(infos[alignedStart - start].leading, r));

        // A deletion with nothing pending is ignored, and onOther never ends the walk because no
        // extra segment types are requested.
        walkReadAlleles(
            *r, qual, lo, hi, end, minBaseQual, false, 0, s,
            [&](Locus g, const std::string& allele) {
                if (locusIndex[g - start] >= 0)
                    setScaffoldEntry(multiFeatures, cur, g, allele, size_t(locusIndex[g - start]));
            },
            [](const Read::SegmentIter&) { return false; });

        // Clamping to start keeps the index non-negative; trailing records apply only when this
        // clip runs past the aligned end inside the window.
        const Locus alignedEnd = std::max(start, Locus(r->end));
        if (useClips && alignedEnd < hi) applyGenerated(findRecord(infos[alignedEnd - start].trailing, r));
    }
    // The last read's scaffold has no following read to trigger its count.
    if (hasChoice(cur)) ++scaffoldMap[cur];
    // With a threshold of 3, scaffolds seen in one or two reads are dropped; zero or below keeps
    // them all.
    if (minScaffoldSupport > 0)
        for (auto e = scaffoldMap.begin(); e != scaffoldMap.end();)
            e = e->second < minScaffoldSupport ? scaffoldMap.erase(e) : std::next(e);
}

// first is -1 and end 0 for a scaffold with no choice; these bounds limit the loci that compatible
// and colorScaffolds visit.
std::vector<ScaffoldGraph_Vertex> makeScaffoldVertices(const ScaffoldMap& scaffoldMap)
{
    std::vector<ScaffoldGraph_Vertex> vertices;
    vertices.reserve(scaffoldMap.size());
    for (const auto& [scaffold, count] : scaffoldMap) {
        ScaffoldGraph_Vertex v;
        v.vertexInfo.scaffold = scaffold;
        v.support = count;
        v.first = -1;
        v.end = 0;
        for (size_t k = 0; k < scaffold.size(); ++k)
            if (scaffold[k] != -1) {
                if (v.first < 0) v.first = int32_t(k);
                v.end = int32_t(k) + 1;
            }
        vertices.push_back(std::move(v));
    }
    return vertices;
}

namespace {

// Compatible when both agree wherever both have chosen; an unchosen entry on either side never
// conflicts.
bool compatible(const FeatureSetScaffold& colour, const ScaffoldGraph_Vertex& v)
{
    const FeatureSetScaffold& s = v.vertexInfo.scaffold;
    for (int32_t k = std::max(v.first, 0); k < v.end; ++k)
        if (s[size_t(k)] != -1 && colour[size_t(k)] != -1 && s[size_t(k)] != colour[size_t(k)]) return false;
    return true;
}

} // namespace

// Takes vertices in groups by first chosen index, leftmost locus first; the cursor needs vertices
// sorted by first, as map order gives. Within a group higher support goes first, ties by
// std::vector's greater-than. Each vertex joins the highest-scoring compatible colour (the
// earliest on equal score), filling its unchosen entries and adding its support, or starts a new
// colour. Example: colours {0,-1,-1} score 5 and {1,-1,-1} score 3 with vertex {-1,0,1} support 2
// give {0,0,1} score 7.
void colorScaffolds(const std::vector<LocusFeatureSet>& multiFeatures,
                    const std::vector<ScaffoldGraph_Vertex>& vertices, int32_t maxHaplotypes,
                    std::vector<ScaffoldWithScore>& colours)
{
    colours.clear();
    size_t cursor = 0;
    std::vector<const ScaffoldGraph_Vertex*> run;
    for (size_t f = 0; f < multiFeatures.size(); ++f) {
        run.clear();
        while (cursor < vertices.size() && vertices[cursor].first == int32_t(f)) run.push_back(&vertices[cursor++]);
        std::stable_sort(run.begin(), run.end(), [](const ScaffoldGraph_Vertex* a, const ScaffoldGraph_Vertex* b) {
            if (a->support != b->support) return a->support > b->support;
            return a->vertexInfo.scaffold > b->vertexInfo.scaffold;
        });
        for (const ScaffoldGraph_Vertex* v : run) {
            ScaffoldWithScore* best = nullptr;
            double bestScore = -1;
            for (ScaffoldWithScore& c : colours)
                if (c.score > bestScore && compatible(c.scaffold, *v)) {
                    best = &c;
                    bestScore = c.score;
                }
            if (best == nullptr) {
                colours.push_back(ScaffoldWithScore{v->vertexInfo.scaffold, double(v->support)});
                continue;
            }
            const FeatureSetScaffold& s = v->vertexInfo.scaffold;
            for (int32_t k = v->first; k < v->end; ++k) {
                const int32_t f_src = s[size_t(k)];
                if (f_src == -1) continue;
                int32_t& f_dst = best->scaffold[size_t(k)];
                // Holds because the colour was found compatible with this vertex.
                RV_INVARIANT(f_dst < 0 || f_dst == f_src);
                f_dst = f_src;
            }
            best->score += v->support;
        }
    }
    // Higher score first; equal scores in reverse scaffoldLess order.
    std::stable_sort(colours.begin(), colours.end(), [](const ScaffoldWithScore& a, const ScaffoldWithScore& b) {
        if (a.score != b.score) return a.score > b.score;
        return scaffoldLess(b.scaffold, a.scaffold);
    });
    // The cast makes a negative limit huge, so -1 keeps every colour, while 0 keeps none.
    const uint32_t keep = uint32_t(maxHaplotypes);
    if (colours.size() > keep) colours.resize(keep);
}

// fill is the highest feature index above 0 with a positive count, else 0: counts {5,0,3,0} give
// 2, {5,0} give 0. An empty set gives -1, leaving the entry unchosen.
void completeColors(const std::vector<LocusFeatureSet>& multiFeatures, std::vector<ScaffoldWithScore>& colours)
{
    for (size_t k = 0; k < multiFeatures.size(); ++k) {
        const std::vector<LocusFeature>& fs = multiFeatures[k].features;
        int32_t fill = fs.empty() ? -1 : 0;
        for (size_t f = 1; f < fs.size(); ++f)
            if (fs[f].count > 0) fill = int32_t(f);
        for (ScaffoldWithScore& c : colours)
            if (c.scaffold[k] == -1) c.scaffold[k] = fill;
    }
}

std::vector<std::vector<int32_t>> colorCoverage(const std::vector<LocusFeatureSet>& multiFeatures,
                                                const std::vector<ScaffoldGraph_Vertex>& vertices,
                                                const std::vector<ScaffoldWithScore>& colours)
{
    std::vector<std::vector<int32_t>> cover(multiFeatures.size());
    for (size_t k = 0; k < multiFeatures.size(); ++k) cover[k].assign(multiFeatures[k].features.size(), 0);
    for (const ScaffoldGraph_Vertex& v : vertices) {
        // A vertex counts only if some colour is compatible with it; which colour matches does not
        // change the totals.
        auto c = std::find_if(colours.begin(), colours.end(),
                              [&](const ScaffoldWithScore& col) { return compatible(col.scaffold, v); });
        if (c == colours.end()) continue;
        for (int32_t k = std::max(v.first, 0); k < v.end; ++k) {
            const int32_t f = v.vertexInfo.scaffold[size_t(k)];
            if (f != -1) cover[size_t(k)][size_t(f)] += v.support;
        }
    }
    return cover;
}

// For {0,-1,1}, with set 0 at 105 whose allele 0 is A and set 2 at 110 whose allele 1 is a
// deletion, the result is 0:105_A+2:110_-+.
std::string scaffoldToString(const FeatureSetScaffold& scaffold, const std::vector<LocusFeatureSet>& multiFeatures)
{
    std::string out;
    char buf[64];
    for (size_t k = 0; k < scaffold.size(); ++k) {
        if (scaffold[k] == -1) continue;
        const LocusFeatureSet& set = multiFeatures[k];
        std::snprintf(buf, sizeof buf, "%zu:%d_", k, int(set.pos));
        out += buf;
        const std::string& seq = set.features[size_t(scaffold[k])].seq;
        out += seq.empty() ? "-" : seq;
        out += '+';
    }
    return out;
}
