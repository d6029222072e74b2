// The steps the somatic callers share in region calling: events by position
// under each caller's rules, a site's alleles brought to its reference span,
// the reads kept when no contamination is removed, the tolerance of each
// caller's downsampling, and the walk over a region's sites.
#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/somatic/dedozirereva.h"
#include "algo/somatic/dedozirereva_novo.h"
#include "algo/somatic/somatic_region_steps.h"
#include "algo/somatic/vizozeruvere2.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

const int32_t kStart = 1000;
//                        0         1         2         3
//                        0123456789012345678901234567890123456789
const std::string kRef = "GATTACAGGCTTCAGTCCAGTTGACNTACACGGTTCAACT";

GenomeLoc refLoc()
{
    GenomeLoc loc;
    loc.start = kStart;
    loc.stop = kStart + (int32_t)kRef.size();
    loc.contigName = "chr1";
    return loc;
}

// A haplotype of the reference region: bases kept alive here, a cigar of
// (length, operation) pairs against the reference.
struct Haplotypes {
    std::deque<std::string> bases;
    std::vector<Haplotype*> haps;

    ~Haplotypes()
    {
        for (Haplotype* h : haps) delete h;
    }
    Haplotype& add(const std::string& b, const std::vector<std::pair<int, uint8_t>>& ops, bool isRef = false)
    {
        bases.push_back(b);
        Cigar cigar;
        for (const auto& op : ops) cigar.appendCigarOp(op.first, op.second);
        haps.push_back(new Haplotype(bases.back().c_str(), b.size(), refLoc(), isRef, 0, cigar));
        return *haps.back();
    }
    Haplotype& reference() { return add(kRef, {{(int)kRef.size(), CigarOperator::M}}, true); }
    // Substitutions at reference offsets.
    Haplotype& snps(const std::vector<std::pair<int, char>>& changes)
    {
        std::string b = kRef;
        for (const auto& c : changes) b[(size_t)c.first] = c.second;
        return add(b, {{(int)b.size(), CigarOperator::M}});
    }
    // n bases deleted after reference offset `after`.
    Haplotype& deletion(int after, int n)
    {
        const std::string b = kRef.substr(0, (size_t)after + 1) + kRef.substr((size_t)(after + 1 + n));
        return add(b, {{after + 1, CigarOperator::M},
                       {n, CigarOperator::D},
                       {(int)kRef.size() - after - 1 - n, CigarOperator::M}});
    }
};

std::string text(const Allele& a) { return a.bases == nullptr ? "" : std::string(a.bases, (size_t)a.length); }

// The map as "position:hap:ref>alt" items, spanning entries as "position:hap:-".
std::vector<std::string> listing(const SomaticVarMap& events)
{
    std::vector<std::string> out;
    for (const auto& kv : events)
        for (const SomaticVarEntry& e : kv.second) {
            std::string s = std::to_string(kv.first - kStart) + ":" + std::to_string(e.hapIndex) + ":";
            s += e.alt.length == 0 ? "-" : text(e.ref) + ">" + text(e.alt) + (e.flag != 0 ? "+" : "");
            out.push_back(s);
        }
    return out;
}

} // namespace

TEST(SomaticRegionSteps, HaplotypeEventsFollowEachCallersRules)
{
    Haplotypes h;
    Haplotype& ref = h.reference();
    h.snps({{5, 'G'}, {6, 'T'}}); // two neighbouring mismatches
    h.deletion(12, 3);            // C|AGT|C: anchor at 12
    h.snps({{25, 'A'}});          // over the N of the reference: no event
    struct Case {
        const char* what;
        HaplotypeEventRules rules;
        std::vector<std::string> expected;
    };
    HaplotypeEventRules plain, somatic2;
    somatic2.mnpDistance = 1;
    somatic2.spanningEntries = true;
    const Case cases[] = {
        {"older caller: mismatches apart, no spanning entries", plain, {"5:1:C>G", "6:1:A>T", "12:2:CAGT>C+"}},
        {"newer caller: a merged mismatch pair, and the positions a longer allele covers",
         somatic2,
         {"5:1:CA>GT", "6:1:-", "12:2:CAGT>C+", "13:2:-", "14:2:-", "15:2:-"}},
    };
    for (const Case& c : cases) {
        SomaticVarMap events;
        std::vector<Allele> regionAlleles;
        collectHaplotypeEvents(ref, h.haps, c.rules, events, regionAlleles);
        EXPECT_EQ(listing(events), c.expected) << c.what;
        ASSERT_EQ(regionAlleles.size(), h.haps.size()) << c.what;
        EXPECT_EQ(regionAlleles[0].isRef, 1) << c.what;
        EXPECT_EQ(regionAlleles[1].isRef, 0) << c.what;
    }
}

TEST(SomaticRegionSteps, GivenPositionsOnlyTakeEvents)
{
    Haplotypes h;
    Haplotype& ref = h.reference();
    h.snps({{5, 'G'}, {20, 'A'}});
    SomaticVarMap events;
    events[kStart + 20].push_back(SomaticVarEntry{-1, Allele("T", 1), Allele("A", 1), 0});
    HaplotypeEventRules rules;
    rules.knownPositionsOnly = true;
    std::vector<Allele> regionAlleles;
    collectHaplotypeEvents(ref, h.haps, rules, events, regionAlleles);
    EXPECT_EQ(listing(events), (std::vector<std::string>{"20:-1:T>A", "20:1:T>A"}));
}

TEST(SomaticRegionSteps, SiteAllelesReachTheSiteReference)
{
    const char* refAt = kRef.c_str() + 12; // CAGTCC...
    struct Case {
        const char* what;
        SomaticVarEntry entry;
        int32_t siteRefLen;
        std::string alt;
        int32_t appended;
    };
    const Case cases[] = {
        {"a substitution at a deletion's site takes the deleted bases",
         {0, Allele(refAt, 1), Allele("T", 1), 0},
         4,
         "TAGT",
         3},
        {"a deletion of the site's span keeps its alt, anchored on the reference",
         {1, Allele(refAt, 4), Allele("G", 1), 0x80000000u},
         4,
         "C",
         0},
        {"a shorter deletion gets the rest of the span",
         {2, Allele(refAt, 2), Allele("C", 1), 0x80000000u},
         4,
         "CGT",
         2},
        {"an entry of the site's span stays", {3, Allele(refAt, 4), Allele("TAGT", 4), 0}, 4, "TAGT", 0},
    };
    for (const Case& c : cases) {
        SomaticVarEntry e = c.entry;
        std::list<std::string> buffer;
        EXPECT_EQ(extendToSiteReference(e, c.siteRefLen, refAt, buffer), c.appended) << c.what;
        EXPECT_EQ(text(e.alt), c.alt) << c.what;
        EXPECT_EQ(e.ref.length, c.siteRefLen) << c.what;
    }
}

TEST(SomaticRegionSteps, WithoutContaminationEveryEligibleReadStays)
{
    ReadGroup tumor, normal;
    tumor.sampleIdx = 0;
    normal.sampleIdx = 1;
    std::deque<Read> reads(4);
    std::vector<ReadClip> clips(4);
    for (size_t i = 0; i < 4; ++i) {
        reads[i].readGroup = i % 2 == 0 ? &tumor : &normal;
        clips[i].read = &reads[i];
    }
    const uint32_t eligible = CLIP_PASS_BASE_FILTER | CLIP_PASS_LIKELIHOOD | CLIP_AT_SITE;
    const std::vector<Allele> alts{Allele("T", 1)};
    const std::vector<double> likelihoods(8, -1.0);
    // Fractions of 0, or a site without alternate alleles, keep every read
    // that reached the site with likelihoods.
    for (const std::vector<Allele>& siteAlts : {alts, std::vector<Allele>()}) {
        std::vector<uint32_t> status{eligible, CLIP_PASS_BASE_FILTER | CLIP_AT_SITE, eligible, eligible | 0x80};
        const SiteDownsampling settings(siteAlts.empty() ? 0.5 : 0.0, 0.0, 1, "TUMOR", "NORMAL", 1e-6);
        downsampleSiteReads(clips, status, 0, 1, settings, likelihoods, Allele("G", 1), 1, siteAlts, nullptr);
        EXPECT_EQ(status,
                  (std::vector<uint32_t>{eligible | CLIP_PASS_DOWNSAMPLE, CLIP_PASS_BASE_FILTER | CLIP_AT_SITE,
                                         eligible | CLIP_PASS_DOWNSAMPLE, eligible | 0x80 | CLIP_PASS_DOWNSAMPLE}));
    }
}

// Which reads are informative, and so how many a contamination fraction
// removes, depends on the tolerance each caller passes: a later allele must
// beat the best (and the second) by more than 1e-4 in VIzozeruvere2, 1e-6
// in DEdozirereva and in TNfocus's caller.  A read whose two alternates are
// 4e-5 apart, both 0.2 below the reference, supports the reference under
// 1e-4 (the second is the first alternate, 0.20003 below) and nothing under
// 1e-6 (the second is the other, 0.19999 below).
TEST(SomaticRegionSteps, EachCallerDownsamplesWithItsOwnTolerance)
{
    ReadGroup tumor;
    tumor.sampleIdx = 0;
    const size_t nearTies = 10, alts = 2, n = nearTies + alts;
    std::deque<Read> reads(n);
    std::vector<ReadClip> clips(n);
    std::vector<double> likelihoods;
    for (size_t i = 0; i < n; ++i) {
        reads[i].readGroup = &tumor;
        clips[i].read = &reads[i];
        const std::vector<double> row =
            i < nearTies ? std::vector<double>{0.0, -0.20003, -0.19999} : std::vector<double>{-1.0, 0.0, -1.0};
        likelihoods.insert(likelihoods.end(), row.begin(), row.end());
    }
    const uint32_t eligible = CLIP_PASS_BASE_FILTER | CLIP_PASS_LIKELIHOOD | CLIP_AT_SITE;
    const std::vector<Allele> siteAlts{Allele("T", 1), Allele("C", 1)};
    // A fifth of the tumor's informative reads, the first of each allele.
    VIzozeruvere2Param vizo;
    DEdozirerevaParam dedo;
    DEdozirerevaNovoBase::Param novo;
    vizo.tumor_contamination_frac = dedo.tumor_contamination_frac = novo.tumor_contamination_frac = 0.2;
    vizo.contamination_downsample_mode = dedo.contamination_downsample_mode = novo.contamination_downsample_mode = 0;
    struct Case {
        const char* caller;
        SiteDownsampling settings;
        size_t dropped; // the alternate reads dropped
    };
    const Case cases[] = {
        // 10 reference and 2 alternate reads: 2 to remove, best taken from
        // the alternate.
        {"VIzozeruvere2", VIzozeruvere2::Engine::siteDownsampling(vizo, "TUMOR", "NORMAL"), 2},
        // 2 informative reads: none to remove.
        {"DEdozirereva", DEdozirereva::Engine::siteDownsampling(dedo, "TUMOR", "NORMAL"), 0},
        {"TNfocus", DEdozirerevaNovo::Engine::siteDownsampling(novo, "TUMOR", "NORMAL"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caller);
        std::vector<uint32_t> status(n, eligible);
        downsampleSiteReads(clips, status, 0, -1, c.settings, likelihoods, Allele("G", 1), 1, siteAlts, nullptr);
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(status[i],
                      eligible | (i >= nearTies && i < nearTies + c.dropped ? 0u : (uint32_t)CLIP_PASS_DOWNSAMPLE))
                << "read " << i;
    }
}

TEST(SomaticRegionSteps, SitesInsideTheRegionAndItsReference)
{
    SomaticVarMap events;
    for (Locus p : {99u, 100u, 150u, 199u, 200u}) events[p].push_back(SomaticVarEntry{});
    const Interval region{"chr1", 100, 200};
    struct Case {
        int refStart, refEnd;
        std::vector<Locus> expected;
    };
    const Case cases[] = {{0, 1000, {100, 150, 199}}, {101, 199, {150}}, {150, 151, {150}}};
    for (const Case& c : cases) {
        std::vector<Locus> seen;
        forEachRegionSite(events, region, c.refStart, c.refEnd,
                          [&](Locus p, std::vector<SomaticVarEntry>&) { seen.push_back(p); });
        EXPECT_EQ(seen, c.expected) << c.refStart << "-" << c.refEnd;
    }
}
