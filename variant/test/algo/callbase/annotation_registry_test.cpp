// Annotation registries: resolution by match priority between generic and
// caller-bound builders, IDs defined differently in the two registries, and
// the definition rows the header lines are written from.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>
#include <type_traits>

#include "algo/annotator/annotators.h"
#include "algo/annotator/phaser.h"
#include "algo/callbase/annotation_registry.h"
#include "algo/callbase/annotator.h"
#include "algo/frame/algo.h"
#include "algo/somatic/dedozirereva_annotators.h"
#include "algo/somatic/somatic_annotators.h"

namespace {

class FakeAlgo : public Algo {
public:
    void output(const Piece&, std::unique_ptr<Result>) override {}
    std::unique_ptr<Engine> createEngine(const AlgoContext&, int) override { return nullptr; }
};
class SomaticHaplotypeCaller : public FakeAlgo {}; // stands for VIzozeruvere2
class DerivedSomaticCaller : public SomaticHaplotypeCaller {};
class NovoCaller : public FakeAlgo {};          // the TNfocus small-variant caller
class PileupSomaticCaller : public FakeAlgo {}; // stands for DEdozirereva
class GermlineCaller : public FakeAlgo {};

enum Kind { GENERIC_KIND, VIZ_KIND, NOVO_KIND, DEDOZ_KIND };

// A builder like the annotator units' (no annotator class is needed to
// exercise registration and resolution): generic (A = void) or bound to A.
template <class A>
class TestBuilder : public AnnotatorBuilder {
public:
    TestBuilder(const AnnotationDef* d, Kind k) : defs(d), kind(k) { registerAnnotatorBuilder(this, d); }
    std::unique_ptr<Annotator> create(bool) override { return nullptr; }
    int match(const Algo* algo) const override
    {
        if constexpr (std::is_void_v<A>)
            return 1;
        else
            return matchAlgoClass<A>(algo);
    }
    const AnnotationDef* defs;
    Kind kind;
};

// Registration in the program's order: generic units, then the three
// caller-bound sets.
#define GENERIC(t) TestBuilder<void> g_##t(t, GENERIC_KIND);
GENERIC(kAlleleCountAnnotatorDefs)
GENERIC(kCoverageAnnotatorDefs)
GENERIC(kGQStatAnnotatorDefs)
GENERIC(kInbreedingAnnotatorDefs)
GENERIC(kMQZeroAnnotatorDefs)
GENERIC(kRankSumAnnotatorDefs)
GENERIC(kStrandBiasAnnotatorDefs)
GENERIC(kTandemRepeatAnnotatorDefs)
GENERIC(kGCContentAnnotatorDefs)
GENERIC(kMedianMetricsAnnotatorDefs)
GENERIC(kPhaserAnnotatorDefs)
GENERIC(kEntropyAnnotatorDefs)
#define BOUND(K, A, t) TestBuilder<A> b_##A##_##t(t, K);
BOUND(VIZ_KIND, SomaticHaplotypeCaller, kVIzozeruvere2CoverageAnnotatorDefs)
BOUND(VIZ_KIND, SomaticHaplotypeCaller, kVIzozeruvere2AlleleDepthAnnotatorDefs)
BOUND(VIZ_KIND, SomaticHaplotypeCaller, kVIzozeruvere2StrandArtifactAnnotatorDefs)
BOUND(VIZ_KIND, SomaticHaplotypeCaller, kVIzozeruvere2OxoGReadCountsAnnotatorDefs)
BOUND(VIZ_KIND, SomaticHaplotypeCaller, kVIzozeruvere2MedianMetricsAnnotatorDefs)
BOUND(VIZ_KIND, SomaticHaplotypeCaller, kVIzozeruvere2StrandBiasAnnotatorDefs)
#define SOMATIC(K, A)                                                                                                  \
    BOUND(K, A, kSomaticPositionInReadAnnotatorDefs)                                                                   \
    BOUND(K, A, kSomaticOxoGReadCountsAnnotatorDefs)                                                                   \
    BOUND(K, A, kSomaticRankSumPerSampleAnnotatorDefs)                                                                 \
    BOUND(K, A, kSomaticBaseQualSumPerAlleleAnnotatorDefs)                                                             \
    BOUND(K, A, kSomaticDepthPerAlleleAnnotatorDefs)                                                                   \
    BOUND(K, A, kSomaticTandemRepeatAnnotatorDefs)
SOMATIC(NOVO_KIND, NovoCaller)
SOMATIC(DEDOZ_KIND, PileupSomaticCaller)

const AnnotationDef* defsOf(AnnotatorBuilder* b)
{
    if (auto* g = dynamic_cast<TestBuilder<void>*>(b)) return g->defs;
    if (auto* v = dynamic_cast<TestBuilder<SomaticHaplotypeCaller>*>(b)) return v->defs;
    if (auto* n = dynamic_cast<TestBuilder<NovoCaller>*>(b)) return n->defs;
    if (auto* p = dynamic_cast<TestBuilder<PileupSomaticCaller>*>(b)) return p->defs;
    return nullptr;
}

const AnnotationDef* defOf(AnnotatorBuilder* b, const char* id, int kind)
{
    for (const AnnotationDef* d = defsOf(b); d && d->id; ++d)
        if (strcmp(d->id, id) == 0 && d->kind == kind) return d;
    return nullptr;
}

template <Kind K>
bool makes(AnnotatorBuilder* b)
{
    if (b == nullptr) return false;
    if (auto* g = dynamic_cast<TestBuilder<void>*>(b)) return g->kind == K;
    if (auto* v = dynamic_cast<TestBuilder<SomaticHaplotypeCaller>*>(b)) return v->kind == K;
    if (auto* n = dynamic_cast<TestBuilder<NovoCaller>*>(b)) return n->kind == K;
    if (auto* p = dynamic_cast<TestBuilder<PileupSomaticCaller>*>(b)) return p->kind == K;
    return false;
}

} // namespace

TEST(AnnotationRegistry, MatchPriorityBetweenGenericAndBoundBuilders)
{
    SomaticHaplotypeCaller viz;
    DerivedSomaticCaller vizDerived;
    NovoCaller novo;
    PileupSomaticCaller dedoz;
    GermlineCaller germline;
    AnnotatorRegistry& info = infoAnnotatorRegistry();
    AnnotatorRegistry& fmt = formatAnnotatorRegistry();

    // DP: the bound coverage annotator in both registries for its caller
    // (and a class derived from it); elsewhere the generic INFO DP only.
    EXPECT_TRUE(makes<VIZ_KIND>(findAnnotatorBuilder(info, "DP", &viz)));
    EXPECT_TRUE(makes<VIZ_KIND>(findAnnotatorBuilder(fmt, "DP", &viz)));
    EXPECT_TRUE(makes<VIZ_KIND>(findAnnotatorBuilder(fmt, "DP", &vizDerived)));
    EXPECT_TRUE(makes<GENERIC_KIND>(findAnnotatorBuilder(info, "DP", &germline)));
    EXPECT_EQ(nullptr, findAnnotatorBuilder(fmt, "DP", &germline));
    EXPECT_EQ(nullptr, findAnnotatorBuilder(fmt, "DP", &novo));

    // AD: only the three somatic callers, each through its own builder.
    EXPECT_TRUE(makes<VIZ_KIND>(findAnnotatorBuilder(fmt, "AD", &viz)));
    EXPECT_TRUE(makes<NOVO_KIND>(findAnnotatorBuilder(fmt, "AD", &novo)));
    EXPECT_TRUE(makes<DEDOZ_KIND>(findAnnotatorBuilder(fmt, "AD", &dedoz)));
    EXPECT_EQ(nullptr, findAnnotatorBuilder(fmt, "AD", &germline));

    // Tandem repeats: generic for most callers, the bound set for its own.
    EXPECT_TRUE(makes<GENERIC_KIND>(findAnnotatorBuilder(info, "STR", &viz)));
    EXPECT_TRUE(makes<NOVO_KIND>(findAnnotatorBuilder(info, "RPA", &novo)));
    EXPECT_TRUE(makes<DEDOZ_KIND>(findAnnotatorBuilder(info, "RU", &dedoz)));

    // Unknown IDs and IDs of the other kind are not available.
    EXPECT_EQ(nullptr, findAnnotatorBuilder(info, "NOPE", &germline));
    EXPECT_EQ(nullptr, findAnnotatorBuilder(fmt, "FS", &germline));
    // Builders of one ID keep their registration order (the program's own
    // tandem-repeat builder is registered under STR too).
    auto range = info.equal_range("STR");
    std::vector<AnnotatorBuilder*> order;
    for (auto it = range.first; it != range.second; ++it)
        if (defsOf(it->second) != nullptr) order.push_back(it->second);
    ASSERT_EQ(3u, order.size());
    EXPECT_TRUE(makes<GENERIC_KIND>(order[0]));
    EXPECT_TRUE(makes<NOVO_KIND>(order[1]));
    EXPECT_TRUE(makes<DEDOZ_KIND>(order[2]));
}

TEST(AnnotationRegistry, SameIdDefinedDifferentlyInTheTwoRegistries)
{
    SomaticHaplotypeCaller viz;
    GermlineCaller germline;
    AnnotatorBuilder* infoMbq = findAnnotatorBuilder(infoAnnotatorRegistry(), "MBQ", &viz);
    AnnotatorBuilder* fmtMbq = findAnnotatorBuilder(formatAnnotatorRegistry(), "MBQ", &germline);
    ASSERT_NE(nullptr, infoMbq);
    ASSERT_NE(nullptr, fmtMbq);
    EXPECT_STREQ("R", defOf(infoMbq, "MBQ", ANNOTATION_INFO)->number);
    EXPECT_STREQ("A", defOf(fmtMbq, "MBQ", ANNOTATION_FORMAT)->number);
    EXPECT_EQ(nullptr, findAnnotatorBuilder(infoAnnotatorRegistry(), "MBQ", &germline));

    // Rows carry the description with its quotes, as header lines need it.
    const AnnotationDef* minDp =
        defOf(findAnnotatorBuilder(formatAnnotatorRegistry(), "MIN_DP", &germline), "MIN_DP", ANNOTATION_FORMAT);
    ASSERT_NE(nullptr, minDp);
    EXPECT_STREQ("Integer", minDp->type);
    EXPECT_STREQ("\"Minimum DP observed within the GVCF block\"", minDp->description);
    const AnnotationDef* sb =
        defOf(findAnnotatorBuilder(infoAnnotatorRegistry(), "AS_SB_TABLE", &viz), "AS_SB_TABLE", ANNOTATION_INFO);
    ASSERT_NE(nullptr, sb);
    EXPECT_STREQ("\"Allele-specific forward/reverse read counts for strand bias tests. Includes the reference and "
                 "alleles separated by |.\"",
                 sb->description);
    const AnnotationDef* str =
        defOf(findAnnotatorBuilder(infoAnnotatorRegistry(), "STR", &germline), "STR", ANNOTATION_INFO);
    ASSERT_NE(nullptr, str);
    EXPECT_STREQ("0", str->number);
    EXPECT_STREQ("Flag", str->type);
}
