// The evidence pass on hand-made reads: clip clustering and its filters,
// the checks against the other reads, and the pair classes.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/sv_evidence.h"
#include "algo/tnsv/tnsv.h"
#include "readdata/cigar_test_util.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_header.h"
#include "support/test_util.h"

namespace {

// Seeded Mersenne Twister, one base per draw from g() % 4, so a given seed always yields the same
// string; the reference below (seed 7) is identical in every test.
std::string randomBases(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[g() % 4];
    return s;
}

// A reference of 2000 bases on chrA (and a chrB), a tumor and a normal read
// group, and reads made against them.
class EvidencePass : public ::testing::Test {
protected:
    // Two 2000-base contigs; the tumor group is sample 0, which matches step.tumorIndex = 0 in
    // run(). TNsv's own flag bits are copied in so the pass filters reads as TNsv would.
    EvidencePass()
    {
        header.contigs = {Contig{"chrA", 0, 2000}, Contig{"chrB", 0, 2000}};
        tumor.sampleIdx = 0;
        tumor.header = &header;
        normal.sampleIdx = 1;
        normal.header = &header;
        param.setDefaults();
        param.read_flag_bits = TNsv::kReadFlagBits;
        param.read_flag_bits_aux = TNsv::kReadFlagBitsAux;
    }

    Read* add(const std::string& bases, int pos, const char* cigar, bool isTumor = true, uint16_t flag = 0,
              uint8_t mapq = 60, int32_t mtid = -1, int32_t mpos = -1, int32_t isize = 0, int32_t tid = 0)
    {
        bam1_t* b = bam1_init();
        const auto c = parseCigar(cigar);
        int32_t refLen = 0;
        for (uint32_t w : c) {
            // The low four bits of a packed cigar word hold the op and the upper bits hold the
            // length.
            const int op = int(w & 0xf);
            if (op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF)
                refLen += int32_t(w >> 4);
        }
        const std::vector<uint8_t> q(bases.size(), 30);
        const std::string name = "r" + std::to_string(owned.size());
        EXPECT_EQ(bam1_build(b, name.c_str(), int(name.size()), flag, tid, pos, pos + refLen, mapq, int(c.size()),
                             c.data(), mtid, mpos, isize, int(bases.size()), bases.c_str(), q.data(), 0, nullptr),
                  0);
        owned.emplace_back(new BAMRead(b, isTumor ? &tumor : &normal));
        bam1_destroy(b);
        reads.push_back(owned.back().get());
        return owned.back().get();
    }

    // The fetch range equals the owned range. Clearing data and mate first makes each call's
    // output stand alone, so a test may call run() several times.
    void run(uint32_t ownedStart = 0, uint32_t ownedEnd = 2000, FAHandle* reference = nullptr)
    {
        SVEvidenceStep step;
        step.contig = "chrA";
        step.ownedStart = ownedStart;
        step.ownedEnd = ownedEnd;
        step.fetchStart = ownedStart;
        step.fetchEnd = ownedEnd;
        step.tumorIndex = 0;
        step.param = &param;
        step.reference = reference;
        data.clear();
        mate.clear();
        collectSvEvidence(step, reads, data, mate);
    }

    // Each data line must parse as a soft-clip record; a line that does not fails the test but is
    // still appended.
    std::vector<SoftClipEvidence> clips() const
    {
        std::vector<SoftClipEvidence> out;
        for (const std::string& line : testutil::lines(data)) {
            std::string contig;
            SoftClipEvidence e;
            EXPECT_TRUE(parseSoftClipEvidence(line, contig, e)) << line;
            out.push_back(e);
        }
        return out;
    }

    // A tumor read clipped on its left at `at`: clip bases then reference.
    void leftClipped(const std::string& clip, uint32_t at, uint32_t anchorLen)
    {
        // For example, a 30-base clip and a 70-base anchor give "30S70M" starting at `at`, so the
        // read's aligned part begins exactly at the breakpoint.
        const std::string cigar = std::to_string(clip.size()) + "S" + std::to_string(anchorLen) + "M";
        add(clip + ref.substr(at, anchorLen), int(at), cigar.c_str());
    }

    // Same length as chrA in the header, so every position used by the tests lies on the contig.
    const std::string ref = randomBases(2000, 7);
    ReadHeader header{std::vector<BAMHandle*>(), nullptr, 0};
    ReadGroup tumor, normal;
    TNsv::OncoSVAlgoParam param;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> reads;
    std::string data, mate;
};

// A clip that differs from the reference base next to the breakpoint, so
// that reference reads match none of it.
std::string clipFor(const std::string& ref, uint32_t at, size_t n, unsigned seed)
{
    std::string c = randomBases(n, seed);
    // Requires at >= 1. On a left clip the last clip base sits next to the breakpoint, so it is
    // forced to differ from the reference base before it.
    const char before = ref[at - 1];
    c.back() = before == 'A' ? 'C' : 'A';
    return c;
}

TEST_F(EvidencePass, ThreeReadsWithOneClipGiveOneRecord)
{
    const std::string clip = clipFor(ref, 500, 30, 11);
    for (int i = 0; i < 3; ++i) leftClipped(clip, 500, 70);
    // A tumor reference read across the breakpoint is counted in the depth
    // and matches no clip base.
    add(ref.substr(440, 100), 440, "100M");
    run();
    const auto c = clips();
    ASSERT_EQ(c.size(), 1u) << data;
    EXPECT_EQ(c[0].pos, 500u);
    EXPECT_EQ(c[0].readCount, 3u);
    EXPECT_EQ(c[0].type, 'L');
    EXPECT_EQ(c[0].clip, clip);
    EXPECT_EQ(c[0].anchor, ref.substr(500, 70));
    // Three clipped reads at mapping quality 60 give 3 * 60 = 180; the reference read adds nothing
    // here.
    EXPECT_EQ(c[0].mapqSum, 180u);
    // Depth counts all four tumor reads covering position 500, not only the clipped ones.
    EXPECT_EQ(c[0].depth, 4u);
    // The text record holds the position 1-based: 0-based 500 is written as "501".
    EXPECT_EQ(testutil::split(data, '\t')[1], "501");
}

TEST_F(EvidencePass, RightClipsClusterOnTheirBreakpoint)
{
    const std::string clip = randomBases(25, 12);
    for (int i = 0; i < 4; ++i) {
        // Anchors of different lengths end at one breakpoint, 800.
        const uint32_t anchor = 60 + uint32_t(i) * 5;
        const std::string cigar = std::to_string(anchor) + "M25S";
        // With anchor 60 the read starts at 740 with "60M25S"; with 75 it starts at 725. Every
        // read ends at 800.
        add(ref.substr(800 - anchor, anchor) + clip, int(800 - anchor), cigar.c_str());
    }
    run();
    const auto c = clips();
    ASSERT_EQ(c.size(), 1u) << data;
    EXPECT_EQ(c[0].pos, 800u);
    EXPECT_EQ(c[0].type, 'R');
    EXPECT_EQ(c[0].readCount, 4u);
    EXPECT_EQ(c[0].clip, clip);
    // The longest anchor of the cluster.
    EXPECT_EQ(c[0].anchor, ref.substr(800 - 75, 75));
}

TEST_F(EvidencePass, CandidatesTheClusterRefuses)
{
    struct Case {
        const char* what;
        int reads;
        std::string clip;
        uint32_t anchor;
        size_t records;
        size_t keptClip;
    };
    std::string nInside = clipFor(ref, 500, 30, 13);
    // The N at index 10 leaves indices 11 to 29, the 19 bases nearest the breakpoint, which is
    // where keptClip 19 comes from.
    nInside[10] = 'N';
    std::string nAtBreakpoint = clipFor(ref, 500, 30, 14);
    // For a left clip the last base touches the breakpoint.
    nAtBreakpoint.back() = 'N';
    const Case cases[] = {
        {"one read is no cluster", 1, clipFor(ref, 500, 30, 15), 70, 0, 0},
        {"clip 20 on anchor 12 is too long", 3, clipFor(ref, 500, 20, 16), 12, 0, 0},
        {"clip 20 on anchor 14 is kept", 3, clipFor(ref, 500, 20, 16), 14, 1, 20},
        {"an N cuts the clip", 3, nInside, 70, 1, 19},
        {"an N at the breakpoint rejects it", 3, nAtBreakpoint, 70, 0, 0},
        {"clips shorter than min_mut_len seed nothing", 3, clipFor(ref, 500, 9, 17), 70, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Both containers are cleared together, because reads holds pointers into owned and
        // leftover reads from an earlier case would join the cluster.
        owned.clear();
        reads.clear();
        for (int i = 0; i < k.reads; ++i) leftClipped(k.clip, 500, k.anchor);
        run();
        const auto c = clips();
        ASSERT_EQ(c.size(), k.records) << data;
        if (k.records == 1) {
            EXPECT_EQ(c[0].clip.size(), k.keptClip);
        }
    }
}

TEST_F(EvidencePass, OtherReadsCarryingTheClipSuppressIt)
{
    const std::string clip = clipFor(ref, 500, 30, 18);
    struct Case {
        const char* what;
        std::string normalBases;
        int normalPos;
        const char* normalCigar;
        size_t records;
    };
    const Case cases[] = {
        // The clip's last 10 bases followed by the anchor's first bases,
        // anywhere in a normal read: intrusion 10 = min_mut_len.
        {"normal read with the junction", randomBases(20, 19) + clip.substr(20) + ref.substr(500, 40), 480, "70M", 0},
        // A normal reference read at the breakpoint matches no clip base.
        {"normal reference read", ref.substr(450, 100), 450, "100M", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        owned.clear();
        reads.clear();
        for (int i = 0; i < 3; ++i) leftClipped(clip, 500, 70);
        add(k.normalBases, k.normalPos, k.normalCigar, false);
        run();
        EXPECT_EQ(clips().size(), k.records) << data;
    }
}

TEST_F(EvidencePass, UnclippedTumorReadsWithTheClipAddSupport)
{
    // The altered sequence aligned through the breakpoint (with mismatches):
    // it carries the clip and the anchor and supports the record.
    const std::string clip = clipFor(ref, 500, 30, 20);
    for (int i = 0; i < 3; ++i) leftClipped(clip, 500, 70);
    // Starting at 470 with 100M, the 30 clip bases align over ref 470..500 as mismatches and the
    // 70 anchor bases match 500..570, so the read spans the breakpoint.
    add(clip + ref.substr(500, 70), 470, "100M");
    run();
    const auto c = clips();
    ASSERT_EQ(c.size(), 1u) << data;
    EXPECT_EQ(c[0].readCount, 4u);
}

TEST_F(EvidencePass, PairClasses)
{
    struct Case {
        const char* what;
        uint16_t flag;
        int pos;
        int32_t mtid;
        int mpos;
        uint8_t mapq;
        int cls; // -1: no record
        const char* mateContig;
    };
    // The signed distance is mpos - pos for a forward read and pos - mpos for a reverse one. Class
    // 0 covers distance or contig, 1 same strand and 2 mate unmapped, as the table shows.
    const uint16_t P = BAM_FPAIRED, R = BAM_FREVERSE, MR = BAM_FMREVERSE;
    const Case cases[] = {
        {"normal distance 300", uint16_t(P | MR), 100, 0, 400, 60, -1, ""},
        {"distance 1000 exactly", uint16_t(P | MR), 100, 0, 1100, 60, 0, "chrA"},
        {"distance -500 exactly", uint16_t(P | MR), 600, 0, 100, 60, 0, "chrA"},
        {"distance -499", uint16_t(P | MR), 599, 0, 100, 60, -1, ""},
        {"reverse read, distance 300", uint16_t(P | R), 400, 0, 100, 60, -1, ""},
        {"same strand, close", uint16_t(P), 100, 0, 300, 60, 1, "chrA"},
        {"mate unmapped", uint16_t(P | BAM_FMUNMAP), 100, 0, 100, 60, 2, "chrA"},
        {"mate on another contig at a normal distance", uint16_t(P | MR), 100, 1, 400, 60, 0, "chrB"},
        {"mapping quality 255", uint16_t(P | MR), 100, 0, 1500, 255, -1, ""},
        {"mapping quality below min_maq_sv", uint16_t(P | MR), 100, 0, 1500, 5, -1, ""},
        {"not paired", uint16_t(0), 100, 0, 1500, 60, -1, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        owned.clear();
        reads.clear();
        // The read takes tid 0 (chrA) and isize 0 from the defaults of add().
        add(ref.substr(size_t(k.pos), 100), k.pos, "100M", true, k.flag, k.mapq, k.mtid, k.mpos);
        run();
        if (k.cls < 0) {
            EXPECT_EQ(mate, "");
            continue;
        }
        const auto cols = testutil::split(mate, '\t');
        // The mate line has eight tab-separated columns, and the last one keeps the line's
        // newline, which is why info ends in "\n".
        ASSERT_EQ(cols.size(), 8u) << mate;
        EXPECT_EQ(cols[0], k.mateContig);
        EXPECT_EQ(cols[1], std::to_string(k.mpos + 1));
        EXPECT_EQ(cols[5], std::to_string(k.flag));
        // OR is 1 for a forward read. aprpos is the read's 0-based start, and aprend is start +
        // 100 from its 100M cigar.
        const std::string info = "AR=" + std::to_string(k.cls) + ";TN=1;OR=" + ((k.flag & R) ? "0" : "1") +
                                 ";aprrname=chrA;aprpos=" + std::to_string(k.pos) +
                                 ";aprmapq=" + std::to_string(k.mapq) + ";aprend=" + std::to_string(k.pos + 100) + "\n";
        EXPECT_EQ(cols[7], info);
    }
}

TEST_F(EvidencePass, OnlyTheOwnedRangeIsExamined)
{
    const std::string clip = clipFor(ref, 500, 30, 21);
    for (int i = 0; i < 3; ++i) leftClipped(clip, 500, 70);
    // A normal read whose mate lies 1400 bases away would be class 0, but it starts at 100.
    add(ref.substr(100, 100), 100, "100M", false, BAM_FPAIRED | BAM_FMREVERSE, 60, 0, 1500);
    // An empty owned range [600, 600) yields neither clip nor pair records.
    run(600, 600);
    EXPECT_EQ(data, "");
    EXPECT_EQ(mate, "");
    // The breakpoint in range, the pair read outside it.
    run(450, 600);
    EXPECT_EQ(clips().size(), 1u);
    EXPECT_EQ(mate, "");
}

// Breakpoints on reference N bases move past them (at most the anchor
// length minus one), the clip taking the anchor bases passed over.
TEST_F(EvidencePass, BreakpointsMovePastReferenceN)
{
    testutil::TempDir dir("sv_evidence_n");
    std::string genome = ref;
    // The reference gets N at 600..604 and at 895..899; the reads below still carry the N-free
    // bases.
    for (size_t p = 600; p < 605; ++p) genome[p] = 'N';
    for (size_t p = 895; p < 900; ++p) genome[p] = 'N';
    const std::string fa = dir.write("ref.fa", ">chrA\n" + genome + "\n");
    // The .fai columns are name, length 2000, sequence offset 6 (">chrA\n" is six bytes), 2000
    // bases per line, and 2001 bytes per line.
    dir.write("ref.fa.fai", "chrA\t2000\t6\t2000\t2001\n");
    FAHandle reference(fa.c_str());
    const std::string clipL = clipFor(ref, 600, 30, 22), clipR = randomBases(30, 23);
    for (int i = 0; i < 3; ++i) {
        leftClipped(clipL, 600, 70);
        add(ref.substr(830, 70) + clipR, 830, "70M30S");
    }
    run(0, 2000, &reference);
    const auto c = clips();
    ASSERT_EQ(c.size(), 2u) << data;
    // 600 moves past five Ns to 605, so the clip gains ref[600..605) and the anchor drops from 70
    // to 65.
    EXPECT_EQ(c[0].pos, 605u);
    EXPECT_EQ(c[0].clip, clipL + ref.substr(600, 5));
    EXPECT_EQ(c[0].anchor, ref.substr(605, 65));
    // The right-clipped reads end at 830 + 70 = 900; the breakpoint moves back to 895, and the
    // clip is prefixed with ref[895..900).
    EXPECT_EQ(c[1].pos, 895u);
    EXPECT_EQ(c[1].clip, ref.substr(895, 5) + clipR);
    EXPECT_EQ(c[1].anchor, ref.substr(830, 65));
}

} // namespace
