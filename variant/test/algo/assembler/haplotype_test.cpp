#include "algo/assembler/haplotype.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* kContig = "chr1";
const char* kRefBases = "ACGTACGTACGTACGTACGT"; // 20 bases at 100..120

GenomeLoc loc(int start, int stop)
{
    GenomeLoc l;
    l.start = start;
    l.stop = stop;
    l.contigName = kContig;
    return l;
}

struct EventText {
    int type;
    int start, stop, hapPos, hapLen;
    bool operator==(const EventText&) const = default;
};

std::ostream& operator<<(std::ostream& os, const EventText& e)
{
    return os << "{" << e.type << " [" << e.start << "," << e.stop << ") " << e.hapPos << "+" << e.hapLen << "}";
}

std::vector<EventText> events(const std::string& hapBases, const char* cigar, int mergeDistance = 0, int hapStart = 100,
                              const char* refBases = kRefBases)
{
    Haplotype ref(refBases, std::strlen(refBases), loc(100, 100 + int(std::strlen(refBases))), true);
    Haplotype hap(hapBases.c_str(), hapBases.size(), loc(hapStart, 120), false, 0, Cigar::fromString(cigar));
    std::vector<Event> ev;
    hap.getEvents(ref, ev, mergeDistance);
    std::vector<EventText> out;
    for (const Event& e : ev) {
        EXPECT_EQ(e.hap, &hap);
        EXPECT_STREQ(e.loc.contigName, kContig);
        out.push_back({e.type, e.loc.start, e.loc.stop, e.hapPos, e.hapLen});
    }
    return out;
}

TEST(HaplotypeTest, EventsOfEachCigarOperation)
{
    using V = std::vector<EventText>;
    const std::string ref = kRefBases;
    // Same bases: nothing.
    EXPECT_EQ(events(ref, "20M"), V{});
    // A base replaced by N, or an N in the reference, is no event.
    std::string n = ref;
    n[5] = 'N';
    EXPECT_EQ(events(n, "20M"), V{});
    std::string refN = ref;
    refN[5] = 'N';
    std::string other = ref;
    other[5] = 'A';
    EXPECT_EQ(events(other, "20M", 0, 100, refN.c_str()), V{});
    // Two mismatches two bases apart merge only with mergeDistance 2.
    std::string two = ref;
    two[4] = 'T';
    two[6] = 'A';
    EXPECT_EQ(events(two, "20M", 0), (V{{0, 104, 105, 4, 1}, {0, 106, 107, 6, 1}}));
    EXPECT_EQ(events(two, "20M", 1), (V{{0, 104, 105, 4, 1}, {0, 106, 107, 6, 1}}));
    EXPECT_EQ(events(two, "20M", 2), (V{{0, 104, 107, 4, 3}}));
    // Adjacent mismatches at the end of the element close the run there.
    std::string tail = ref;
    tail[18] = 'A';
    tail[19] = 'A';
    EXPECT_EQ(events(tail, "20M", 1), (V{{0, 118, 120, 18, 2}}));

    // Insertion of GG after base 9: anchored on base 9.
    const std::string ins = ref.substr(0, 10) + "GG" + ref.substr(10);
    EXPECT_EQ(events(ins, "10M2I10M"), (V{{1, 109, 110, 9, 3}}));
    // An insertion as the last element gives nothing; a deletion there does.
    EXPECT_EQ(events(ref + "GG", "20M2I"), V{});
    EXPECT_EQ(events(ref.substr(0, 17), "17M3D"), (V{{2, 116, 120, 16, 1}}));
    // Deletion of bases 10..11.
    const std::string del = ref.substr(0, 10) + ref.substr(12);
    EXPECT_EQ(events(del, "10M2D8M"), (V{{2, 109, 112, 9, 1}}));
    // A mismatch on the anchor base is its own event; the indel still anchors there.
    std::string mmIns = ins;
    mmIns[9] = 'A'; // reference C
    EXPECT_EQ(events(mmIns, "10M2I10M", 3), (V{{0, 109, 110, 9, 1}, {1, 109, 110, 9, 3}}));
    // An insertion with an unknown base, or a deletion of one, is no event.
    const std::string insN = ref.substr(0, 10) + "GN" + ref.substr(10);
    EXPECT_EQ(events(insN, "10M2I10M"), V{});
    EXPECT_EQ(events(del, "10M2D8M", 0, 100, refN.substr(0, 10).append("NN").append(ref.substr(12)).c_str()), V{});

    // Soft clips: a leading clip of 3 at the alignment start, a trailing one on the last aligned base.
    const std::string lead = "TTT" + ref.substr(0, 10);
    EXPECT_EQ(events(lead, "3S10M"), (V{{3, 100, 101, 0, 4}}));
    const std::string trail = ref.substr(0, 10) + "GGG";
    EXPECT_EQ(events(trail, "10M3S"), (V{{3, 109, 110, 9, 4}}));
    // A haplotype that starts later in the reference.
    EXPECT_EQ(events(ref.substr(4, 6) + "A", "7M", 0, 104), (V{{0, 110, 111, 6, 1}}));
    // A leading deletion has no anchor base in the haplotype: no event.
    EXPECT_EQ(events(ref.substr(3, 17), "3D17M", 0, 100), V{});
}

TEST(HaplotypeTest, TextForms)
{
    Haplotype ref(kRefBases, 20, loc(100, 120), true, 0.5, Cigar::fromString("20M"));
    EXPECT_EQ(ref.toString(true),
              std::string("bases=") + kRefBases + ",len=20,GenomeLoc=chr1:101-120,isRef=t,score=500*.001,cigar=20M");
    EXPECT_EQ(ref.toString(false),
              std::string("bases=") + kRefBases + ",len=20,GenomeLoc=chr1:101-120,isRef=t,score=0*.001,cigar=20M");
    const std::string longBases(3000, 'A');
    Haplotype big(longBases.c_str(), longBases.size(), loc(0, 3000), false);
    EXPECT_EQ(big.toString(true).size(), 1023u);

    std::string hb = kRefBases;
    hb[4] = 'T';
    Haplotype hap(hb.c_str(), hb.size(), loc(100, 120), false, 0, Cigar::fromString("20M"));
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    hap.printEvents(f, ref, false);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, size), hap.toString(false) + ",events=EventMap{chr1:105-105/T,}");
    std::free(buf);
}

TEST(HaplotypeTest, ResultSetKeepsDistinctOwnedCopies)
{
    std::string a = "ACGTACGT", b = "ACGTTCGT";
    Haplotype refA(a.c_str(), a.size(), loc(0, 8), true, 1.0, Cigar::fromString("8M"));
    Haplotype sameBasesOther(a.c_str(), a.size(), loc(0, 8), false, 2.0, Cigar::fromString("4M1I3M"));
    Haplotype refB(b.c_str(), b.size(), loc(0, 8), true, 0.0, Cigar::fromString("8M"));
    std::string aCopy = a;
    Haplotype equalText(aCopy.c_str(), aCopy.size(), loc(0, 8), false);

    AssemblyResultSet set;
    EXPECT_EQ(set.ref, nullptr);
    EXPECT_TRUE(set.add(&refA));
    EXPECT_FALSE(set.add(&refA));
    EXPECT_FALSE(set.add(&sameBasesOther));
    EXPECT_FALSE(set.add(&equalText));
    EXPECT_TRUE(set.add(&refB));
    ASSERT_EQ(set.getHaplotypeCount(), 2u);
    // The first reference haplotype stays the reference; stored copies own their bases.
    ASSERT_NE(set.ref, nullptr);
    EXPECT_EQ(set.ref, set.haplotypes[0]);
    a.assign("TTTTTTTT");
    const Haplotype* first = set.haplotypes[0];
    EXPECT_TRUE(first->ownsBases);
    EXPECT_NE(first->bases, refA.bases);
    EXPECT_STREQ(first->bases, "ACGTACGT");
    EXPECT_EQ(first->score, 1.0);
    EXPECT_EQ(first->cigar.toString(), "8M");
    EXPECT_STREQ(set.haplotypes[1]->bases, "ACGTTCGT");
    // A shorter haplotype is another member.
    Haplotype shorter("ACG", 3, loc(0, 3), false);
    EXPECT_TRUE(set.add(&shorter));
    EXPECT_EQ(set.getHaplotypeCount(), 3u);
}

} // namespace
