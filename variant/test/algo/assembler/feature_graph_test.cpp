/*
 * Tests each step of the feature-graph assembly on small windows. collectReadFeatures turns read
 * clips into one allele per locus plus soft-clip strings, and selectFeatures splits loci into
 * multi-allele and single-allele sets. handleSoftClips realigns clip strings to the reference and
 * adds them to the locus features. collectScaffolds records which allele each read takes at each
 * multi-allele locus; makeScaffoldVertices and colorScaffolds merge those scaffolds into scored
 * colours, and completeColors and colorCoverage then work on the colours. createHaplotype builds
 * bases and a CIGAR from the chosen alleles. Text helpers reduce each result to one string per
 * case.
 */
#include "algo/assembler/feature_graph.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cigar_read_util.h"

namespace {

// "locus:seq/count ..." over the loci that have features ("-" for the empty
// seq), with the depth after a '@' when withDepth.
std::string describe(const std::vector<LocusFeatureSet>& sets, bool withDepth = false)
{
    std::ostringstream out;
    for (const LocusFeatureSet& s : sets) {
        if (s.features.empty()) continue;
        out << s.pos << ':';
        for (size_t f = 0; f < s.features.size(); ++f)
            out << (f ? "," : "") << (s.features[f].seq.empty() ? "-" : s.features[f].seq) << '/'
                << s.features[f].count;
        if (withDepth) out << '@' << s.depth;
        out << ' ';
    }
    return out.str();
}

std::string describeClips(const ClipReadMap& m)
{
    std::string out;
    // Iteration follows the map's own key order, which ClipMapsPutLongerStringsFirst pins down.
    for (const auto& [seq, reads] : m) out += seq + "/" + std::to_string(reads.size()) + " ";
    return out;
}

struct ReadSpec {
    int32_t pos;
    const char* cigar;
    const char* bases;
    std::vector<std::pair<int, int>> quals; // (query position, quality) changes
};

std::vector<std::unique_ptr<CigarRead>> makeReads(const std::vector<ReadSpec>& specs)
{
    std::vector<std::unique_ptr<CigarRead>> reads;
    for (const ReadSpec& s : specs) {
        // Every base starts at quality 30; the quals pairs then overwrite single query positions.
        reads.push_back(std::make_unique<CigarRead>(s.pos, s.cigar, s.bases));
        for (auto [q, v] : s.quals) reads.back()->qs[size_t(q)] = char(v);
    }
    return reads;
}

std::vector<ReadClip> clipsOf(const std::vector<std::unique_ptr<CigarRead>>& reads)
{
    std::vector<ReadClip> clips;
    for (const auto& r : reads) clips.push_back(wholeClip(*r));
    return clips;
}

// Callers offset this pointer by start - 100, so the reference text handed over always begins at
// the window start.
const char* const kWindowRef = "ACGTACGTAC"; // loci 100-109

TEST(LocusFeatures, EachReadGivesOneAllelePerLocus)
{
    struct Case {
        const char* what;
        ReadSpec read;
        Locus start;
        std::string expected;
    };
    // In the quality case, query 2 (T) is inserted and joins query 3 (G) at locus 102 as "TG",
    // even though query 3 has quality 2. Query 4 at locus 103 has quality 15, equal to the minimum
    // of 15 passed below, so locus 103 gets nothing.
    const Case cases[] = {
        {"insertion joins the base after it",
         {100, "5M2I5M", "ACGTAGGCGTAC", {}},
         100,
         "100:A/1 101:C/1 102:G/1 103:T/1 104:A/1 105:GGC/1 106:G/1 107:T/1 108:A/1 109:C/1 "},
        {"insertion before a deletion stands alone",
         {100, "3M2I2D5M", "ACGTTCGTAC", {}},
         100,
         "100:A/1 101:C/1 102:G/1 103:TT/1 104:-/1 105:C/1 106:G/1 107:T/1 108:A/1 109:C/1 "},
        // Query 3 (the base after the insertion) is taken whatever its
        // quality; query 4 has quality equal to the minimum and is left out.
        {"quality at the minimum is too low",
         {100, "2M1I3M", "ACTGTA", {{3, 2}, {4, 15}}},
         100,
         "100:A/1 101:C/1 102:TG/1 104:A/1 "},
        {"window starting inside a deletion",
         {96, "4M3D6M", "AAAATACGTA", {}},
         100,
         "100:-/1 101:-/1 102:-/1 103:T/1 104:A/1 105:C/1 106:G/1 107:T/1 108:A/1 "},
        {"insertion at the window end stops the walk",
         {105, "5M2I3M", "CGTACGGAAA", {}},
         100,
         "105:C/1 106:G/1 107:T/1 108:A/1 109:C/1 "},
        {"insertion at the read's end stands alone",
         {100, "4M3I", "ACGTGGG", {}},
         100,
         "100:A/1 101:C/1 102:G/1 103:T/1 104:GGG/1 "},
    };
    for (const Case& c : cases) {
        auto reads = makeReads({c.read});
        std::vector<LocusFeatureSet> features;
        std::vector<LocusSoftClip> softclips;
        // The trailing arguments are the minimum base quality (15), the soft-clip extension flag,
        // a minimum clip length and a minimum mapping quality. ReadsFailingTheClipTestAreSkipped
        // shows what the last two mean.
        collectReadFeatures(c.start, 110, clipsOf(reads), kWindowRef + (c.start - 100), features, softclips, 15, false,
                            1, 20);
        EXPECT_EQ(describe(features), c.expected) << c.what;
        // One entry is made per window locus, including loci without any feature.
        ASSERT_EQ(features.size(), 110 - c.start);
        EXPECT_EQ(features[0].pos, c.start);
        EXPECT_EQ(features[0].refBase, kWindowRef[c.start - 100]);
    }
}

// Five identical reads, four of which each break one rule. Depth 1 at the first and last locus
// means only reads[0] was counted.
TEST(LocusFeatures, ReadsFailingTheClipTestAreSkipped)
{
    auto reads = makeReads({{100, "10M", "ACGTACGTAC", {}},
                            {100, "10M", "ACGTACGTAC", {}},
                            {100, "10M", "ACGTACGTAC", {}},
                            {100, "10M", "ACGTACGTAC", {}},
                            {100, "10M", "ACGTACGTAC", {}}});
    reads[1]->mapq = 19; // below the minimum mapping quality
    reads[2]->cls = 1;   // mate on another contig
    std::vector<ReadClip> clips = clipsOf(reads);
    // The clip spans query 0..9, nine bases, one fewer than the minimum length of 10 passed below.
    clips[3].eoff = 9;   // shorter than the minimum length
    clips[4].sloc = 110; // outside the window
    clips[4].eloc = 120;
    std::vector<LocusFeatureSet> features;
    std::vector<LocusSoftClip> softclips;
    collectReadFeatures(100, 110, clips, kWindowRef, features, softclips, 15, false, 10, 20);
    EXPECT_EQ(features[0].depth, 1);
    EXPECT_EQ(features[9].depth, 1);

    // An empty window leaves the outputs alone.
    std::vector<LocusFeatureSet> none;
    // A window with start equal to end must leave the output vector empty.
    collectReadFeatures(100, 100, clips, kWindowRef, none, softclips, 15, false, 10, 20);
    EXPECT_TRUE(none.empty());
}

TEST(LocusFeatures, SoftClipStringsByLocusAndSide)
{
    // Window 100-130.
    const std::string ref = "GATTACACTGGCTAGCCATGCAAGTCTGAG";
    // The third read's leading clip ACGT reads TGCA reversed. Query 1 has quality 10, so only the
    // T (query 3) and the G (query 2) before it are recorded, giving TG at locus 112. Its trailing
    // clip starts at locus 116 and stops at the low-quality query 9, giving G.
    auto reads = makeReads({
        // A leading clip at the window start is kept, reversed.
        {100, "4S6M", "CCGAGATTAC", {}},
        // A soft clip behind a hard clip is a trailing clip at the aligned
        // start, in forward order.
        {110, "5H3S5M", "TTAGCTAG", {}},
        // Low-quality clip bases end the clip string: query 1 stops the
        // leading clip, query 8 the trailing one.
        {112, "4S4M4S", "ACGTTAGCGTCA", {{1, 10}, {9, 10}}},
        // A trailing clip that begins at the window end is ignored.
        {126, "4M3S", "TGAGAAA", {}},
    });
    std::vector<LocusFeatureSet> features;
    std::vector<LocusSoftClip> softclips;
    collectReadFeatures(100, 130, clipsOf(reads), ref.c_str(), features, softclips, 15, true, 1, 20);
    // softclips gets one entry per window locus, 30 in all.
    ASSERT_EQ(softclips.size(), 30u);
    EXPECT_EQ(describeClips(softclips[0].leading), "AGCC/1 ");
    EXPECT_EQ(describeClips(softclips[10].leading), "");
    EXPECT_EQ(describeClips(softclips[10].trailing), "TTA/1 ");
    EXPECT_EQ(describeClips(softclips[12].leading), "TG/1 ");
    EXPECT_EQ(describeClips(softclips[16].trailing), "G/1 ");
    size_t recorded = 0;
    for (const LocusSoftClip& s : softclips) recorded += s.leading.size() + s.trailing.size();
    // Exactly one string per read, except the read whose clip starts at the window end.
    EXPECT_EQ(recorded, 4u);
    // Soft clips never become features of their own.
    EXPECT_EQ(features[0].features.size(), 1u);
    EXPECT_EQ(features[0].features[0].seq, "G");

    // Only clip bases inside the clip's query range count.
    std::vector<ReadClip> clips = clipsOf(reads);
    // With soff at 4, the clip's query range starts after the four soft-clipped bases, so none of
    // them is recorded.
    clips[0].soff = 4;
    clips[0].sloc = 100;
    features.clear();
    softclips.clear();
    collectReadFeatures(100, 130, clips, ref.c_str(), features, softclips, 15, true, 1, 20);
    EXPECT_TRUE(softclips[0].leading.empty());

    // Without the extension nothing is recorded.
    features.clear();
    softclips.clear();
    collectReadFeatures(100, 130, clipsOf(reads), ref.c_str(), features, softclips, 15, false, 1, 20);
    for (const LocusSoftClip& s : softclips) EXPECT_TRUE(s.leading.empty() && s.trailing.empty());
}

TEST(LocusFeatures, ClipMapsPutLongerStringsFirst)
{
    ClipReadMap m;
    // operator[] inserts empty read lists, hence every count of 0. Longer strings come first, and
    // strings of equal length are in alphabetical order.
    for (const char* s : {"T", "ACG", "AC", "GT", "ACGT", "AA"}) m[s];
    EXPECT_EQ(describeClips(m), "ACGT/0 ACG/0 AA/0 AC/0 GT/0 T/0 ");
}

// Calls add once per observation, so a count of n means n calls with the same sequence.
LocusFeatureSet setOf(Locus pos, char refBase, const std::vector<std::pair<std::string, int>>& alleles)
{
    LocusFeatureSet s;
    s.pos = pos;
    s.refBase = refBase;
    for (const auto& [seq, count] : alleles)
        for (int i = 0; i < count; ++i) s.add(seq);
    return s;
}

TEST(LocusFeatures, SelectionKeepsSupportedAlleles)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> alleles;
        int minDepth;
        double snpRatio;
        const char* kind; // "multi", "single" or "none"
        std::string kept;
    };
    // In the ratio cases, 10 of 100 is 0.1, below 0.2, and is dropped, while 20 of 100 equals 0.2
    // and is kept. In the shallow case, 4 observations fall short of minDepth 5.
    const Case cases[] = {
        {"reference only", {{"A", 10}}, 0, 0.01, "none", ""},
        {"reference and SNP", {{"A", 6}, {"C", 4}}, 0, 0.01, "multi", "A/6,C/4@12"},
        {"deletion everywhere", {{"", 5}}, 0, 0.01, "single", "-/5@6"},
        {"homozygous SNP", {{"G", 7}}, 0, 0.01, "single", "G/7@8"},
        {"a single observation is never kept", {{"A", 8}, {"T", 1}}, 0, 0.01, "none", ""},
        {"insertion next to the reference", {{"A", 5}, {"TTA", 2}}, 0, 0.01, "multi", "A/5,TTA/2@9"},
        {"SNP ratio", {{"A", 90}, {"C", 10}}, 0, 0.2, "none", ""},
        {"SNP ratio met exactly", {{"A", 80}, {"C", 20}}, 0, 0.2, "multi", "A/80,C/20@102"},
        {"shallow locus", {{"A", 2}, {"C", 2}}, 5, 0.01, "none", ""},
    };
    for (const Case& c : cases) {
        std::vector<LocusFeatureSet> in{setOf(100, 'A', c.alleles)}, multi, single;
        selectFeatures(in, multi, single, c.minDepth, 2, 0.01, 2, c.snpRatio);
        // A locus can end up in multi, in single, or in neither; the size check below shows it
        // never lands in both.
        const std::string kind = !multi.empty() ? "multi" : !single.empty() ? "single" : "none";
        EXPECT_EQ(kind, c.kind) << c.what;
        EXPECT_EQ(multi.size() + single.size(), kind == "none" ? 0u : 1u) << c.what;
        const std::string kept = describe(!multi.empty() ? multi : single, true);
        EXPECT_EQ(kept, kind == "none" ? "" : "100:" + c.kept + " ") << c.what;
    }
}

// ---------------------------------------------------------------------------
// Soft-clip extension

// Window 200-240.
const std::string kClipRef = "GATTACACTGGCTAGCCATGCAAGTCTGAGCTTACGGATC";

// Builds one feature set per locus from 200 onwards, each holding only its position and reference
// base. infos is left for handleSoftClips to fill.
struct ClipFixture {
    explicit ClipFixture(size_t n = kClipRef.size()) : softclips(n), features(n)
    {
        for (size_t i = 0; i < n; ++i) {
            features[i].pos = Locus(200 + i);
            features[i].refBase = kClipRef[i];
        }
    }
    // Hands out consecutive elements of pool, so each call yields distinct pointers. A fixture can
    // hand out at most 16 reads in total.
    std::vector<const Read*> readsFor(int n)
    {
        std::vector<const Read*> out;
        for (int i = 0; i < n; ++i) out.push_back(&pool[used++]);
        return out;
    }
    // Runs handleSoftClips over window 200..240 and compares each clip's score per letter against
    // thresh.
    void run(int thresh) { handleSoftClips(200, 240, kClipRef.c_str(), softclips, features, infos, thresh); }
    std::string generated(const SoftClipRecord& r) const
    {
        std::string out;
        for (const auto& [locus, seq] : r.generated)
            out += std::to_string(locus) + ":" + (seq.empty() ? "-" : seq) + " ";
        return out;
    }

    Read pool[16];
    int used = 0;
    std::vector<LocusSoftClip> softclips;
    std::vector<LocusFeatureSet> features;
    std::vector<LocusSoftClipInfo> infos;
};

// At locus 220, AC is a prefix of ACGT, so its 2 reads join ACGT's 3 to make 5. ACGA and ACGT
// disagree at their last letter and stay apart. AT is not a prefix of ACGT and stays a second
// trailing record.
TEST(SoftClipExtension, ShorterAgreeingClipsFold)
{
    ClipFixture f;
    f.softclips[20].leading["ACGT"] = f.readsFor(3);
    f.softclips[20].leading["AC"] = f.readsFor(2);
    f.softclips[21].leading["ACGA"] = f.readsFor(1);
    f.softclips[21].leading["ACGT"] = f.readsFor(1);
    f.softclips[22].trailing["ACGT"] = f.readsFor(1);
    f.softclips[22].trailing["AT"] = f.readsFor(1);
    f.run(-100);
    ASSERT_EQ(f.infos.size(), 40u);
    ASSERT_EQ(f.infos[20].leading.size(), 1u);
    EXPECT_EQ(f.infos[20].leading[0].seq, "ACGT");
    EXPECT_EQ(f.infos[20].leading[0].reads.size(), 5u);
    // The merged read list is kept in pointer order.
    EXPECT_TRUE(std::is_sorted(f.infos[20].leading[0].reads.begin(), f.infos[20].leading[0].reads.end()));
    ASSERT_EQ(f.infos[21].leading.size(), 2u);
    EXPECT_EQ(f.infos[21].leading[0].seq, "ACGA");
    EXPECT_EQ(f.infos[21].leading[1].seq, "ACGT");
    ASSERT_EQ(f.infos[22].trailing.size(), 2u);
    EXPECT_EQ(f.infos[22].trailing[1].seq, "AT");
    EXPECT_TRUE(f.infos[22].leading.empty());
}

TEST(SoftClipExtension, AlignedClipsBecomeWeightedFeatures)
{
    ClipFixture f;
    // Trailing at locus 210 (index 10): the reference onwards, GCTAGC.
    f.softclips[10].trailing["GCTAGC"] = f.readsFor(3);
    // Leading at locus 230 (index 30), stored reversed: the reference
    // before it is ...GTCTGAG, so the forward clip TCTGAG reads GAGTCT.
    f.softclips[30].leading["GAGTCT"] = f.readsFor(2);
    // Trailing at locus 200 with a G inserted after its second letter.
    f.softclips[0].trailing["GAGTTACACT"] = f.readsFor(1);
    // Trailing at locus 212 beginning with an inserted A: the base before it
    // carries it.
    f.softclips[12].trailing["ATAGCCATGC"] = f.readsFor(1);
    // Leading at locus 200: nothing to its left, kept without features.
    f.softclips[0].leading["AC"] = f.readsFor(1);
    f.run(0);

    // Clip records from locus 210 and from locus 212 both cover 212 and 211. At 212 they give T
    // with 3 + 1 reads over 2 records. At 211 one gives C and the other CA.
    EXPECT_EQ(f.generated(f.infos[10].trailing[0]), "210:G 211:C 212:T 213:A 214:G 215:C ");
    EXPECT_EQ(f.generated(f.infos[30].leading[0]), "224:T 225:C 226:T 227:G 228:A 229:G ");
    // The inserted G after GA joins the base before it, so locus 201 gets AG. The later letters
    // line up with the reference from 202 onwards.
    EXPECT_EQ(f.generated(f.infos[0].trailing[0]), "200:G 201:AG 202:T 203:T 204:A 205:C 206:A 207:C 208:T ");
    EXPECT_EQ(f.generated(f.infos[12].trailing[0]), "211:CA 212:T 213:A 214:G 215:C 216:C 217:A 218:T 219:G 220:C ");
    ASSERT_EQ(f.infos[0].leading.size(), 1u);
    EXPECT_TRUE(f.infos[0].leading[0].generated.empty());
    EXPECT_EQ(f.infos[0].leading[0].reads.size(), 1u);

    // Counts grow by the record's reads, depth by one per record.
    EXPECT_EQ(describe({f.features[10]}, true), "210:G/3@1 ");
    EXPECT_EQ(describe({f.features[24]}, true), "224:T/2@1 ");
    EXPECT_EQ(describe({f.features[12]}, true), "212:T/4@2 ");
    EXPECT_EQ(describe({f.features[11]}, true), "211:C/3,CA/1@2 ");
}

// The cases fit a comparison of score per clip letter. 25 / 10 = 2.5 passes 2 but not 3, and -34 /
// 10 = -3.4 passes -4 but not -3 or 0.
TEST(SoftClipExtension, ScoreThresholdPerClipLetter)
{
    // TGCAGTGCCT against the reference from locus 203 (TACACTGGCT): seven
    // matches and three spread mismatches score 7 x 25 - 3 x 50 = 25.
    // TGCAGTGCCA: its best placement scores -34.
    struct Case {
        const char* clip;
        int thresh;
        bool used;
    };
    const Case cases[] = {
        {"TGCAGTGCCT", 2, true},  {"TGCAGTGCCT", 3, false},  {"TGCAGTGCCA", 0, false},
        {"TGCAGTGCCA", -4, true}, {"TGCAGTGCCA", -3, false},
    };
    for (const Case& c : cases) {
        ClipFixture f;
        f.softclips[3].trailing[c.clip] = f.readsFor(1);
        f.run(c.thresh);
        ASSERT_EQ(f.infos[3].trailing.size(), 1u);
        EXPECT_EQ(!f.infos[3].trailing[0].generated.empty(), c.used) << c.clip << " " << c.thresh;
    }
}

// ---------------------------------------------------------------------------
// Scaffolds and colours

// Multi-allele loci with the given positions, each with features "A", "C"
// and "G" of count 1.
std::vector<LocusFeatureSet> multiLoci(const std::vector<Locus>& positions, int alleles = 3)
{
    std::vector<LocusFeatureSet> out;
    for (Locus p : positions) {
        LocusFeatureSet s;
        s.pos = p;
        s.refBase = 'A';
        for (int a = 0; a < alleles; ++a) s.add(std::string(1, "ACGT"[a]));
        out.push_back(s);
    }
    return out;
}

// Counts for repeated scaffolds are added up in a ScaffoldMap before the vertices are built.
std::vector<ScaffoldGraph_Vertex> verticesOf(const std::vector<std::pair<FeatureSetScaffold, int>>& seen)
{
    ScaffoldMap m;
    for (const auto& [s, n] : seen) m[s] += n;
    return makeScaffoldVertices(m);
}

std::string describeColours(const std::vector<ScaffoldWithScore>& colours)
{
    std::string out;
    for (const ScaffoldWithScore& c : colours) {
        for (int32_t e : c.scaffold) out += std::to_string(e) + ",";
        out += "=" + std::to_string(int(c.score)) + " ";
    }
    return out;
}

// In the sorted result, -1 (no choice) ranks after any feature index at the same place, and
// indices otherwise ascend from the first position.
TEST(FeatureScaffolds, OrderAndText)
{
    std::vector<FeatureSetScaffold> sorted{{0, -1, 2}, {0, 1, -1}, {-1, 0, 0}, {0, 1, 2}, {1, -1, -1}, {-1, -1, 0}};
    std::sort(sorted.begin(), sorted.end(), scaffoldLess);
    const std::vector<FeatureSetScaffold> expected{{0, 1, 2},   {0, 1, -1}, {0, -1, 2},
                                                   {1, -1, -1}, {-1, 0, 0}, {-1, -1, 0}};
    EXPECT_EQ(sorted, expected);
    EXPECT_FALSE(scaffoldLess({0, 1}, {0, 1}));

    std::vector<LocusFeatureSet> multi = multiLoci({1200, 1210, 1220, 1250});
    // The added empty sequence is feature 3 of the last locus, printed as "-". scaffoldToString
    // skips loci marked -1.
    multi[3].add("");
    EXPECT_EQ(scaffoldToString({0, -1, -1, 3}, multi), "0:1200_A+3:1250_-+");

    // For {-1, 2, -1, 1}, first is 1, the first chosen locus, and end is 4, one past the last.
    // Support is the count summed for that scaffold.
    const std::vector<ScaffoldGraph_Vertex> v = verticesOf({{{-1, 2, -1, 1}, 4}, {{0, -1, -1, -1}, 1}});
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].first, 0);
    EXPECT_EQ(v[0].end, 1);
    EXPECT_EQ(v[1].first, 1);
    EXPECT_EQ(v[1].end, 4);
    EXPECT_EQ(v[1].support, 4);
}

TEST(FeatureScaffolds, ColoursMergeCompatibleScaffoldsGreedily)
{
    const std::vector<LocusFeatureSet> two = multiLoci({100, 110});
    struct Case {
        const char* what;
        std::vector<std::pair<FeatureSetScaffold, int>> seen;
        int32_t maxHaplotypes;
        std::string colours;
    };
    // In the no-spanning case, the colours join {0,-1} (5 reads) with {-1,2} (4 reads) to score 9,
    // and {1,-1} (3) with {-1,1} (2) to score 5.
    const Case cases[] = {
        {"two phasings of two reads each", {{{0, 1}, 2}, {{1, 0}, 2}}, 128, "1,0,=2 0,1,=2 "},
        {"a fifth read joins the compatible colour", {{{0, 1}, 2}, {{1, 0}, 2}, {{-1, 1}, 1}}, 128, "0,1,=3 1,0,=2 "},
        {"a conflicting single read starts its own colour", {{{0, 1}, 5}, {{2, 1}, 1}}, 128, "0,1,=5 2,1,=1 "},
        {"no read spans both loci", {{{0, -1}, 5}, {{1, -1}, 3}, {{-1, 2}, 4}, {{-1, 1}, 2}}, 128, "0,2,=9 1,1,=5 "},
        {"the best colour only", {{{0, 1}, 2}, {{1, 0}, 3}}, 1, "1,0,=3 "},
        {"none", {{{0, 1}, 2}, {{1, 0}, 3}}, 0, ""},
        {"a negative count keeps all", {{{0, 1}, 2}, {{1, 0}, 3}, {{2, 2}, 1}}, -1, "1,0,=3 0,1,=2 2,2,=1 "},
    };
    for (const Case& c : cases) {
        std::vector<ScaffoldWithScore> colours;
        colorScaffolds(two, verticesOf(c.seen), c.maxHaplotypes, colours);
        EXPECT_EQ(describeColours(colours), c.colours) << c.what;
    }
}

TEST(FeatureScaffolds, CompletionAndCoverage)
{
    std::vector<LocusFeatureSet> multi = multiLoci({100, 110, 120});
    // {0,1,-1} with 3 reads and {-1,1,-1} with 2 are compatible and make the colour scored 5.
    // {1,2,-1} conflicts at locus 0 and scores 1 alone.
    const auto vertices = verticesOf({{{0, 1, -1}, 3}, {{-1, 1, -1}, 2}, {{1, 2, -1}, 1}});
    std::vector<ScaffoldWithScore> colours;
    colorScaffolds(multi, vertices, 128, colours);
    ASSERT_EQ(describeColours(colours), "0,1,-1,=5 1,2,-1,=1 ");

    // Indexed by locus, then by feature. Locus 2 is chosen by no scaffold and stays all zero.
    const auto cover = colorCoverage(multi, vertices, colours);
    EXPECT_EQ(cover[0], (std::vector<int32_t>{3, 1, 0}));
    EXPECT_EQ(cover[1], (std::vector<int32_t>{0, 5, 1}));
    EXPECT_EQ(cover[2], (std::vector<int32_t>{0, 0, 0}));

    // A colour that never chose at a locus gets its last listed feature with
    // reads.
    multi[2].features[2].count = 0;
    completeColors(multi, colours);
    EXPECT_EQ(describeColours(colours), "0,1,1,=5 1,2,1,=1 ");
}

TEST(FeatureScaffolds, ReadsBuildAndCountScaffolds)
{
    // Multi-allele loci at 102 (A/T) and 106 (G/C); window 100-110.
    std::vector<LocusFeatureSet> multi(2);
    multi[0].pos = 102;
    multi[0].add("G");
    multi[0].add("T");
    multi[1].pos = 106;
    multi[1].add("G");
    multi[1].add("C");
    // The fourth read's two clips, split at 104, are counted as one T,C scaffold. With only two
    // other full T,C reads, the count still reaches 3.
    auto reads = makeReads({
        {100, "10M", "ACGTACGTAC", {}},        // G, G
        {100, "10M", "ACTTACCTAC", {}},        // T, C
        {100, "10M", "ACTTACCTAC", {}},        // T, C
        {100, "10M", "ACTTACCTAC", {}},        // T, C in two clips
        {104, "6M", "ACCTAC", {}},             // C only
        {100, "2M1D7M", "ACTACCTAC", {}},      // locus 102 deleted: C only
        {100, "10M", "ACTTACCTAC", {{2, 10}}}, // low-quality base at 102: C only
    });
    std::vector<ReadClip> clips = clipsOf(reads);
    ReadClip second = clips[3];
    clips[3].eoff = 4;
    clips[3].eloc = 104;
    second.soff = 4;
    second.sloc = 104;
    clips.insert(clips.begin() + 4, second);
    std::vector<LocusSoftClipInfo> infos;
    ScaffoldMap m;
    collectScaffolds(100, 110, clips, 15, multi, infos, m, 0, false, 1, 20);
    std::string text;
    for (const auto& [s, n] : m) text += scaffoldToString(s, multi) + "(" + std::to_string(n) + ") ";
    EXPECT_EQ(text, "0:102_G+1:106_G+(1) 0:102_T+1:106_C+(3) 1:106_C+(3) ");

    ScaffoldMap strict;
    // With 3 in place of 0 in this argument, the G,G scaffold seen once is gone, while the two
    // scaffolds seen three times stay.
    collectScaffolds(100, 110, clips, 15, multi, infos, strict, 3, false, 1, 20);
    EXPECT_EQ(strict.size(), 2u);
    EXPECT_EQ(strict.count({0, 0}), 0u);

    // No read reaching a multi-allele locus: nothing.
    ScaffoldMap none;
    collectScaffolds(100, 110, clipsOf(makeReads({{107, "3M", "TAC", {}}})), 15, multi, infos, none, 0, false, 1, 20);
    EXPECT_TRUE(none.empty());
}

TEST(FeatureScaffolds, DeletionWithNothingPendingChoosesNothing)
{
    // Deletion alleles beside the reference bases at 101 and 102.
    std::vector<LocusFeatureSet> multi(2);
    multi[0].pos = 101;
    multi[0].add("C");
    multi[0].add("");
    multi[1].pos = 102;
    multi[1].add("G");
    multi[1].add("");
    struct Case {
        const char* what;
        ReadSpec read;
        ScaffoldMap expected;
    };
    // A read whose deletion covers both multi-allele loci chooses the deletion allele (index 1) at
    // both. If the base before the deletion fails the quality test, or lies outside the window,
    // nothing is chosen.
    const Case cases[] = {
        {"after a base that passes", {100, "1M2D7M", "ATACGTAC", {}}, {{{1, 1}, 1}}},
        {"after a low-quality base", {100, "1M2D7M", "ATACGTAC", {{0, 10}}}, {}},
        {"at the window start", {98, "2M3D5M", "AATACGT", {}}, {}},
    };
    std::vector<LocusSoftClipInfo> infos;
    for (const Case& c : cases) {
        ScaffoldMap m;
        collectScaffolds(100, 110, clipsOf(makeReads({c.read})), 15, multi, infos, m, 0, false, 1, 20);
        EXPECT_EQ(m, c.expected) << c.what;
    }
    // The locus features count the same deletions in every case.
    std::vector<LocusFeatureSet> features;
    std::vector<LocusSoftClip> softclips;
    collectReadFeatures(100, 110, clipsOf(makeReads({cases[1].read, cases[2].read})), kWindowRef, features, softclips,
                        15, false, 1, 20);
    // Locus 100 counts one deletion (from the read starting at 98), and loci 101 and 102 count
    // both reads' deletions.
    EXPECT_EQ(describe(features), "100:-/1 101:-/2 102:-/2 103:T/2 104:A/2 105:C/2 106:G/2 107:T/2 108:A/1 109:C/1 ");
}

TEST(FeatureScaffolds, SoftClipRecordsEnterTheReadsScaffold)
{
    // Window 200-240 of kClipRef; the reads' trailing clips at 210 were
    // realigned and made GG at 212 for one record; the other record was
    // rejected and sets nothing.
    std::vector<LocusFeatureSet> multi(1);
    multi[0].pos = 212;
    multi[0].add("T");
    multi[0].add("G");
    // A third read's leading clip, at 215, was realigned to T at 212.
    auto reads =
        makeReads({{205, "5M4S", "CACTGGCGG", {}}, {205, "5M4S", "CACTGGCAA", {}}, {215, "4S4M", "CTAGCATG", {}}});
    // One entry per window locus: index 10 is locus 210, and index 15 is locus 215.
    std::vector<LocusSoftClipInfo> infos(40);
    // The record's generated features put G at 212, which is feature index 1 of the multi locus.
    // The second record has no generated features and adds no choice.
    infos[10].trailing.push_back(SoftClipRecord{"GCGG", {reads[0].get()}, {{210, "G"}, {211, "C"}, {212, "G"}}});
    infos[10].trailing.push_back(SoftClipRecord{"GCAA", {reads[1].get()}, {}});
    infos[15].leading.push_back(SoftClipRecord{"GATC", {reads[2].get()}, {{211, "C"}, {212, "T"}, {213, "A"}}});
    ScaffoldMap m;
    collectScaffolds(200, 240, clipsOf(reads), 15, multi, infos, m, 0, true, 1, 20);
    // One scaffold is {0} from the leading clip realigned to T, the other {1} from the accepted
    // trailing record.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.begin()->first, FeatureSetScaffold{0});
    EXPECT_EQ(std::next(m.begin())->first, FeatureSetScaffold{1});

    // Without the extension the records are not looked at.
    ScaffoldMap off;
    collectScaffolds(200, 240, clipsOf(reads), 15, multi, infos, off, 0, false, 1, 20);
    EXPECT_TRUE(off.empty());
}

// ---------------------------------------------------------------------------
// Haplotypes from chosen features

TEST(FeatureHaplotype, ChosenAllelesReplaceTheReference)
{
    const Interval window{"chr1", 100, 110};
    auto locus = [](Locus pos, char refBase, const std::vector<std::string>& seqs) {
        LocusFeatureSet s;
        s.pos = pos;
        s.refBase = refBase;
        for (const std::string& q : seqs) s.add(q);
        return s;
    };
    struct Case {
        const char* what;
        std::vector<LocusFeatureSet> multi;
        FeatureSetScaffold scaffold;
        std::vector<LocusFeatureSet> single;
        std::string bases, cigar;
        bool isRef;
    };
    // In the merge case, locus 102 becomes T, 104 chosen G and 106 deleted. That gives ACTTGCTAC
    // with CIGAR 6M1D3M.
    const Case cases[] = {
        {"no features", {}, {}, {}, "ACGTACGTAC", "10M", true},
        {"deleted locus", {}, {}, {locus(103, 'T', {""})}, "ACGACGTAC", "3M1D6M", false},
        {"insertion before a chosen base", {locus(105, 'C', {"C", "GTC"})}, {1}, {}, "ACGTAGTCGTAC", "5M2I5M", false},
        {"adjacent deletions", {}, {}, {locus(103, 'T', {""}), locus(104, 'A', {""})}, "ACGCGTAC", "3M2D5M", false},
        {"reference letters everywhere",
         {locus(101, 'C', {"C", "T"}), locus(107, 'T', {"G", "T"})},
         {0, 1},
         {},
         "ACGTACGTAC",
         "10M",
         true},
        {"an unchosen locus keeps the reference",
         {locus(101, 'C', {"C", "T"}), locus(107, 'T', {"G", "T"})},
         {1, -1},
         {locus(109, 'C', {"A"})},
         "ATGTACGTAA",
         "10M",
         false},
        {"multi and single loci merge by position",
         {locus(104, 'A', {"A", "G"})},
         {1},
         {locus(102, 'G', {"T"}), locus(106, 'G', {""})},
         "ACTTGCTAC",
         "6M1D3M",
         false},
    };
    for (const Case& c : cases) {
        // The last argument false keeps the CIGAR built from the loci;
        // AlignedCigarReplacesTheBuiltOne shows what true does.
        std::unique_ptr<Haplotype> h(createHaplotype(c.multi, c.scaffold, c.single, window, kWindowRef, false));
        EXPECT_EQ(std::string(h->bases, h->len), c.bases) << c.what;
        EXPECT_EQ(h->cigar.toString(), c.cigar) << c.what;
        EXPECT_EQ(h->isRef, c.isRef) << c.what;
        // Each haplotype owns a NUL-terminated copy of its bases, carries no contig name and has
        // score 0.
        EXPECT_TRUE(h->ownsBases);
        EXPECT_EQ(h->bases[h->len], '\0');
        EXPECT_EQ(h->loc.contigName, nullptr);
        EXPECT_EQ(h->score, 0);
    }
}

TEST(FeatureHaplotype, AlignedCigarReplacesTheBuiltOne)
{
    // Inserted letters standing alone on a locus that is then deleted are
    // built as an insertion, a match and a deletion; aligned to the
    // reference they are two substitutions.
    const std::string ref = "GATTACACTGGCTAGCCATGCAAGTCTGAGCTTACGGATC";
    const Interval window{"chr1", 0, Locus(ref.size())};
    LocusFeatureSet ins;
    ins.pos = 10;
    ins.refBase = ref[10];
    ins.add("TT");
    LocusFeatureSet del;
    del.pos = 11;
    del.refBase = ref[11];
    del.add("");
    std::unique_ptr<Haplotype> built(createHaplotype({}, {}, {ins, del}, window, ref.c_str(), false));
    std::unique_ptr<Haplotype> aligned(createHaplotype({}, {}, {ins, del}, window, ref.c_str(), true));
    // TT on locus 10 is built as one inserted letter plus one match, and the deletion of locus 11
    // follows as 1D.
    EXPECT_EQ(built->cigar.toString(), "10M1I1M1D28M");
    EXPECT_EQ(std::string(aligned->bases, aligned->len), ref.substr(0, 10) + "TT" + ref.substr(12));
    // Aligned instead, the two letters replace reference positions 10 and 11 as substitutions, so
    // the length stays 40 and the CIGAR is 40M.
    EXPECT_EQ(aligned->cigar.toString(), "40M");
}

} // namespace
