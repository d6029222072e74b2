/*
 * Tests Trimmer against a fixed 400-base synthetic reference, from which haplotypes are built by
 * placing alleles at loci. trim and trimRegion are checked for the call and extended regions they
 * pick around the events, and repeatPadding for how far it pads an indel inside or outside a
 * tandem repeat. zuvurerovEegion is checked for how it widens a region, trimHaplotypes for how it
 * cuts and deduplicates haplotypes, and the debug stream for what it prints. The fixture owns the
 * reference haplotype, and with() puts it ahead of the alternates. The vectors of trimmed
 * haplotypes are allocated by the Trimmer calls and must be freed with release.
 */
#include "algo/assembler/trimmer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/feature_graph.h"

namespace {

// Every position maps to refText index pos - kStart, so locus 1200 is index 200.
constexpr int32_t kStart = 1000;

// 400 reference bases at 1000-1400: pseudo-random, with "CAGT" at 1130 and
// G, eight copies of AC and T at 1250.
std::string makeRef()
{
    std::string s;
    uint64_t x = 12345;
    for (int i = 0; i < 400; ++i) {
        // A fixed integer recurrence keeps the sequence identical on every run, so the spans
        // expected below stay valid.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        s += "ACGT"[(x >> 33) % 4];
    }
    // The fixed motifs overwrite indexes 130-133 and 250-267; the repeat and deletion tests place
    // their edits on them.
    s.replace(130, 4, "CAGT");
    s.replace(250, 18, "GACACACACACACACACT");
    return s;
}

struct TrimmerTest : ::testing::Test {
    TrimmerTest() : refText(makeRef())
    {
        // The reference haplotype comes from the same path with no alleles and is then marked
        // isRef.
        ref = hap({});
        ref->isRef = true;
    }

    // The reference with alleles put at loci (the read-walk convention:
    // inserted letters before the locus's own base, "" deletes it).
    std::unique_ptr<Haplotype> hap(const std::vector<std::pair<int32_t, std::string>>& alleles)
    {
        std::vector<LocusFeatureSet> single;
        for (const auto& [pos, seq] : alleles) {
            LocusFeatureSet s;
            s.pos = Locus(pos);
            // refBase is the reference letter at the locus, so pos must lie within 1000-1399.
            s.refBase = refText[size_t(pos - kStart)];
            s.add(seq);
            single.push_back(s);
        }
        const Interval window{"chr1", Locus(kStart), Locus(kStart + 400)};
        std::unique_ptr<Haplotype> h(createHaplotype({}, {}, single, window, refText.c_str(), false));
        // loc is set to the full window, which trim then cuts down to the extended region.
        h->loc = GenomeLoc{kStart, kStart + 400, "chr1"};
        return h;
    }
    std::unique_ptr<Haplotype> snp(int32_t pos)
    {
        const char b = refText[size_t(pos - kStart)];
        // The new base is C where the reference has A and A otherwise, so it always differs from
        // the reference.
        return hap({{pos, std::string(1, b == 'A' ? 'C' : 'A')}});
    }
    std::unique_ptr<Haplotype> deletion(int32_t from, int32_t to)
    {
        std::vector<std::pair<int32_t, std::string>> a;
        // Each position from from to to - 1 gets an empty allele, so deletion(1251, 1253) removes
        // the bases at 1251 and 1252.
        for (int32_t p = from; p < to; ++p) a.emplace_back(p, "");
        return hap(a);
    }
    std::vector<Haplotype*> with(const std::vector<Haplotype*>& alts) const
    {
        std::vector<Haplotype*> all{ref.get()};
        all.insert(all.end(), alts.begin(), alts.end());
        return all;
    }
    static void release(std::vector<Haplotype*>& v)
    {
        // release deletes the haplotypes a Trimmer call put into v and empties it so the vector
        // can be reused.
        for (Haplotype* h : v) delete h;
        v.clear();
    }

    std::string refText;
    std::unique_ptr<Haplotype> ref;
    const GenomeLoc active{1150, 1250, "chr1"};
};

std::string span(const GenomeLoc& g) { return std::to_string(g.start) + "-" + std::to_string(g.stop); }

TEST_F(TrimmerTest, TrimPadsTheVariationSpan)
{
    auto snp1200 = snp(1200), snp1220 = snp(1220), snp1300 = snp(1300);
    // GG goes in before the base at 1211, and that base follows it, as the read-walk convention
    // requires.
    auto ins1210 = hap({{1211, "GG" + std::string(1, refText[211])}});
    struct Case {
        const char* what;
        std::vector<Haplotype*> alts;
        bool variationSpan;
        int margin;
        const char* call;
        const char* extended;
    };
    // The SNP at 1200 covers 1200-1201, so the expected 1180-1221 is 20 bases on each side. The
    // indel case widens the active region by 25 on each side, and the SNP outside it by 20, or by
    // 10 when the margin is 10. With the variation span, the call covers both SNPs, 1200-1221, and
    // is widened by 20.
    const Case cases[] = {
        {"mismatches only: SNP padding", {snp1200.get()}, false, 100, "1180-1221", "1180-1221"},
        {"an insertion: indel padding up to the extension limit",
         {snp1200.get(), ins1210.get()},
         false,
         100,
         "1150-1250",
         "1125-1275"},
        {"nothing inside the active region", {snp1300.get()}, false, 100, "1150-1250", "1130-1270"},
        {"the margin caps the extension", {snp1300.get()}, false, 10, "1150-1250", "1140-1260"},
        {"the variation span itself", {snp1200.get(), snp1220.get()}, true, 100, "1200-1221", "1180-1241"},
    };
    for (const Case& c : cases) {
        Trimmer t;
        t.useVariationSpan = c.variationSpan;
        GenomeLoc call, extended;
        std::vector<Haplotype*> trimmed;
        t.trim(active, c.margin, ref.get(), with(c.alts), {}, call, extended, trimmed, nullptr);
        EXPECT_EQ(span(call), c.call) << c.what;
        EXPECT_EQ(span(extended), c.extended) << c.what;
        EXPECT_STREQ(call.contigName, "chr1");
        ASSERT_FALSE(trimmed.empty()) << c.what;
        // The first trimmed haplotype spans exactly the extended region.
        EXPECT_EQ(trimmed[0]->loc.start, extended.start) << c.what;
        EXPECT_EQ(trimmed[0]->loc.stop, extended.stop) << c.what;
        release(trimmed);
    }

    // No events at all: nothing is written.
    Trimmer t;
    GenomeLoc call{1, 2, "x"}, extended{3, 4, "y"};
    std::vector<Haplotype*> trimmed;
    t.trim(active, 100, ref.get(), with({}), {}, call, extended, trimmed, nullptr);
    t.trimRegion(active, ref.get(), with({}), {}, call, extended, trimmed, nullptr);
    // Both sentinels survive, so the two concatenated spans read 1-2 and 3-4.
    EXPECT_EQ(span(call) + span(extended), "1-23-4");
    EXPECT_TRUE(trimmed.empty());
}

TEST_F(TrimmerTest, RepeatPaddingFollowsTheTandemRepeat)
{
    Trimmer t;                            // indelPadding 150, repeatExtra 75
    auto insAc = hap({{1251, "ACA"}});    // one more AC before the run of eight
    auto delAc = deletion(1251, 1253);    // one AC fewer
    auto delPlain = deletion(1131, 1132); // CAGT loses its A: no repeat
    auto insPlain = hap({{1131, "TTA"}}); // TT inserted between C and A
    struct Case {
        const char* what;
        const Haplotype* h;
        int32_t pad;
    };
    // With a tandem repeat, the padding is a repeat length in bases plus repeatExtra 75: 18 for
    // the insertion and 16 for the deletion. Without a repeat it falls back to indelPadding 150.
    const Case cases[] = {
        {"insertion of a unit before eight copies", insAc.get(), 18 + 75},
        {"deletion of a unit of eight copies", delAc.get(), 16 + 75},
        {"deletion without a repeat", delPlain.get(), 150},
        {"insertion without a repeat", insPlain.get(), 150},
    };
    for (const Case& c : cases) {
        std::vector<Event> events;
        c.h->getEvents(*ref, events, 0);
        // Each haplotype has to give exactly one event against the reference, so the padding
        // belongs to that single indel.
        ASSERT_EQ(events.size(), 1u) << c.what;
        EXPECT_EQ(t.repeatPadding(events[0], *ref), c.pad) << c.what;
    }

    // trimRegion pads each event by its own padding.
    t.maxExtension = 300;
    GenomeLoc call, extended;
    std::vector<Haplotype*> trimmed;
    auto snp1240 = snp(1240);
    t.trimRegion(GenomeLoc{1235, 1265, "chr1"}, ref.get(), with({insAc.get(), snp1240.get()}), {}, call, extended,
                 trimmed, nullptr);
    // The call runs from the SNP at 1240 to the insertion ending at 1251.
    EXPECT_EQ(span(call), "1240-1251");
    // The insertion sets both ends: 1250 - 93 and 1251 + 93.
    EXPECT_EQ(span(extended), "1157-1344");
    // All three inputs are still present after the cut.
    EXPECT_EQ(trimmed.size(), 3u);
    release(trimmed);
}

TEST_F(TrimmerTest, HaplotypeRegionProtectsIndelsAndAddsDeletionSlack)
{
    auto del = deletion(1126, 1136); // event 1125-1136, marks 1124-1137
    std::vector<Event> events;
    del->getEvents(*ref, events, 0);
    const std::vector<Haplotype*> haps = with({del.get()});
    Trimmer t;
    struct Case {
        const char* what;
        bool protect, slack;
        GenomeLoc extended;
        const char* widened;
        const char* region;
    };
    // Slack equals the event's overlap with the region: the whole event 1125-1136 gives 11 on each
    // side (1100-1300 becomes 1089-1311), while starting at 1130 leaves 6 (1124-1306). Protection
    // moves a start inside the marks to 1123 and a stop inside them to 1138. The window clamps 994
    // to 1000 and 1406 to 1400.
    const Case cases[] = {
        {"neither", false, false, {1130, 1300, "chr1"}, "1130-1300", "1130-1300"},
        {"start inside a deletion", true, false, {1130, 1300, "chr1"}, "1123-1300", "1123-1300"},
        {"stop inside a deletion", true, false, {1100, 1130, "chr1"}, "1100-1138", "1100-1138"},
        {"deleted length on both sides", false, true, {1100, 1300, "chr1"}, "1100-1300", "1089-1311"},
        {"partly deleted inside", false, true, {1130, 1300, "chr1"}, "1130-1300", "1124-1306"},
        {"protection, then slack", true, true, {1132, 1300, "chr1"}, "1123-1300", "1112-1311"},
        {"slack clamped to the window", false, true, {1005, 1395, "chr1"}, "1005-1395", "1000-1400"},
    };
    for (const Case& c : cases) {
        GenomeLoc e = c.extended, region;
        // e is widened in place and the haplotype region is written to region; the two differ only
        // where slack applies.
        t.zuvurerovEegion(e, ref.get(), haps, events, c.protect, c.slack, region);
        EXPECT_EQ(span(e), c.widened) << c.what;
        EXPECT_EQ(span(region), c.region) << c.what;
    }
}

TEST_F(TrimmerTest, HaplotypesAreCutAndDeduplicated)
{
    auto snp1300 = snp(1300);            // the reference over the region
    auto inside = deletion(1195, 1200);  // cut 5M5D30M
    auto atStart = deletion(1190, 1194); // cut would begin with a deletion
    auto atEnd = hap({{1230, "GGA"}});   // an insertion at the region end stays outside it
    auto overEnd = deletion(1228, 1232); // cut would end with a deletion
    std::unique_ptr<Haplotype> elsewhere = snp(1250);
    elsewhere->loc = GenomeLoc{1300, 1700, "chr1"}; // no overlap: skipped
    std::vector<Haplotype*> trimmed;
    Trimmer::trimHaplotypes(
        GenomeLoc{1190, 1230, "chr1"},
        {ref.get(), snp1300.get(), inside.get(), atStart.get(), atEnd.get(), overEnd.get(), elsewhere.get()}, trimmed);
    // Seven inputs give two haplotypes: the cut with the inner deletion, and one copy equal to the
    // reference over 1190-1230.
    ASSERT_EQ(trimmed.size(), 2u);
    EXPECT_EQ(trimmed[0]->cigar.toString(), "5M5D30M");
    // The cut keeps bases 1190-1194 and 1200-1229, 35 in all, matching 5M5D30M.
    EXPECT_EQ(std::string(trimmed[0]->bases, trimmed[0]->len), refText.substr(190, 5) + refText.substr(200, 30));
    EXPECT_FALSE(trimmed[0]->isRef);
    EXPECT_EQ(trimmed[1]->cigar.toString(), "40M");
    EXPECT_EQ(std::string(trimmed[1]->bases, trimmed[1]->len), refText.substr(190, 40));
    // The reference copy comes last even though the reference was passed first, and it owns its
    // bases.
    EXPECT_TRUE(trimmed[1]->isRef);
    EXPECT_TRUE(trimmed[1]->ownsBases);
    EXPECT_EQ(span(trimmed[1]->loc), "1190-1230");
    release(trimmed);

    // Soft clips at the ends are kept when the cut reaches them.
    Haplotype clipped("AAAAACCCCCGGGGGTTT", 18, GenomeLoc{1000, 1010, "chr1"}, false, 0, Cigar::fromString("5S10M3S"));
    // Cutting at the haplotype's own span keeps all 18 bases and both clips.
    Trimmer::trimHaplotypes(GenomeLoc{1000, 1010, "chr1"}, {&clipped}, trimmed);
    ASSERT_EQ(trimmed.size(), 1u);
    EXPECT_EQ(trimmed[0]->cigar.toString(), "5S10M3S");
    EXPECT_EQ(trimmed[0]->len, 18u);
    release(trimmed);
    // The M block starts at index 5 for locus 1000, so 1002-1008 takes indexes 7-12 and drops both
    // clips.
    Trimmer::trimHaplotypes(GenomeLoc{1002, 1008, "chr1"}, {&clipped}, trimmed);
    ASSERT_EQ(trimmed.size(), 1u);
    EXPECT_EQ(trimmed[0]->cigar.toString(), "6M");
    EXPECT_EQ(std::string(trimmed[0]->bases, trimmed[0]->len), "CCCGGG");
    release(trimmed);
}

TEST_F(TrimmerTest, DebugStreamListsRegionsAndEvents)
{
    auto snp1200 = snp(1200);
    char* buf = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buf, &size);
    ASSERT_NE(out, nullptr);
    Trimmer t;
    GenomeLoc call, extended;
    std::vector<Haplotype*> trimmed;
    t.trim(active, 100, ref.get(), with({snp1200.get()}), {}, call, extended, trimmed, out);
    // open_memstream fills buf and size only on flush or close, so the stream is closed before the
    // text is read.
    std::fclose(out);
    const std::string text(buf, size);
    std::free(buf);
    release(trimmed);
    // Coordinates print 1-based: the 1180-1221 call appears as 1181-1221, and the extended and
    // haplotype regions match it here.
    EXPECT_EQ(text.rfind("after trim :\nactive region chr1:1181-1221\nextended active region chr1:1181-1221\n"
                         "haplotype region chr1:1181-1221\nrefHaplotype : bases=",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\n0 : bases="), std::string::npos);
    // The SNP at locus 1200 prints as 1201-1201.
    EXPECT_NE(text.find("events=EventMap{chr1:1201-1201/"), std::string::npos) << text;
}

} // namespace
