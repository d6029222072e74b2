// The per-sample rank sums of the somatic callers on hand-made sites: which
// reads go to the reference and alternate groups (the mapping-quality rule
// waived for the normal sample, unscored and unmarked reads, another
// alternate's reads), the offset of the site in a read (soft clips,
// deletions, short fragments), and the keys left out when a value cannot
// be computed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/callbase/annotation_registry.h"
#include "algo/somatic/dedozirereva.h"
#include "algo/somatic/dedozirereva_annotators.h"
#include "readdata/cigar_test_util.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"
#include "readdata/read_header.h"

namespace {

const char* const kKeys[] = {"BaseQRankSumPS",   "ClippingRankSumPS", "MQRankSumPS",
                             "ReadPosRankSumPS", "ReadPosEndDistPS",  "NBQPS"};

struct ReadDesc {
    int pos = 95;
    const char* cigar = "10M";
    int qual = 30; // every base
    int mapq = 60;
    int sample = 0; // 0 tumor, 1 normal
    int column = 1; // best likelihood column: 0 reference, 1 the emitted alternate, 2 another
    int flag = 0;
    int isize = 0;
    int mpos = 0;
    int soff = 0;
    int eoff = -1;               // -1: the read's length
    std::vector<int> quals = {}; // per base, overriding qual
    bool scored = true;
    uint32_t status = 0x80;
};

// A site at position 99 (REF C, ALT G and T; G is the one emitted) of a
// tumor (column 0) and a normal (column 1).
struct Site {
    Site()
    {
        for (int i = 0; i < 2; ++i) {
            groups.emplace_back(new ReadGroup);
            groups.back()->sampleIdx = i;
        }
        c.pos = 99;
        c.ref = &ref;
        c.alts = &alts;
        c.samples = &samples;
        c.sampleIds = &ids;
        c.sampleIndex = &ids;
        c.tumorIndex = 0;
        c.normalIndex = 1;
        c.altIndex = 0;
        c.readStatus = &status;
        rec.pos = 99;
        rec.ref = ref;
        rec.alt = {alts[0]};
    }
    void add(const ReadDesc& d)
    {
        Read* r = new Read;
        owned.emplace_back(r);
        cigars.emplace_back(new std::vector<uint32_t>(parseCigar(d.cigar)));
        r->cigar = cigars.back()->data();
        r->n_cigar = (int32_t)cigars.back()->size();
        uint32_t refLen = 0, qLen = 0;
        for (int i = 0; i < r->n_cigar; ++i) {
            const int op = r->cigarOp(i);
            if (op == BAM_CMATCH || op == BAM_CDEL) refLen += r->cigarLen(i);
            if (op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP) qLen += r->cigarLen(i);
        }
        std::string q(qLen, (char)d.qual);
        for (size_t i = 0; i < d.quals.size() && i < q.size(); ++i) q[i] = (char)d.quals[i];
        texts.emplace_back(new std::string(qLen, 'C'));
        texts.emplace_back(new std::string(q));
        r->seq = texts[texts.size() - 2]->c_str();
        r->qual = texts.back()->c_str();
        r->len = (int32_t)qLen;
        r->pos = d.pos;
        r->end = (uint32_t)d.pos + refLen;
        r->mapq = (uint8_t)d.mapq;
        r->flag = (uint16_t)d.flag;
        r->isize = d.isize;
        r->mpos = d.mpos;
        r->readGroup = groups[(size_t)d.sample].get();
        ReadClip clip;
        clip.read = r;
        clip.soff = d.soff;
        clip.eoff = d.eoff < 0 ? r->len : d.eoff;
        clips.push_back(clip);
        std::vector<double> row(3, -3.0);
        row[(size_t)d.column] = -1.0;
        if (!d.scored) row[0] = NAN;
        rows.insert(rows.end(), row.begin(), row.end());
        status.push_back(d.status);
        c.clips = &clips;
        c.readLikelihoods = rows.data();
    }
    // Runs the annotator registered for the keys, all of them enabled.
    void annotate()
    {
        auto range = formatAnnotatorRegistry().equal_range(kKeys[0]);
        ASSERT_NE(range.first, range.second);
        std::unique_ptr<Annotator> a = range.first->second->create(false);
        for (const char* k : kKeys) a->formatKeys.insert(k);
        a->annotate(rec, c);
    }
    // The sample's value of key, or "-" when it has none.
    std::string value(int sample, const char* key) const
    {
        auto s = rec.format.find(samples[(size_t)sample]);
        if (s == rec.format.end()) return "-";
        auto k = s->second.find(key);
        return k == s->second.end() || k->second.empty() ? "-" : k->second[0];
    }

    Allele ref{"C", 1};
    std::vector<Allele> alts{Allele("G", 1), Allele("T", 1)};
    std::vector<std::string> samples{"TUMOR", "NORMAL"};
    std::vector<int> ids{0, 1};
    std::vector<std::unique_ptr<ReadGroup>> groups;
    AnnotationContextTNnovo c;
    VCFRecord rec;
    std::vector<ReadClip> clips;
    std::vector<double> rows;
    std::vector<uint32_t> status;
    std::vector<std::unique_ptr<Read>> owned;
    std::vector<std::unique_ptr<std::vector<uint32_t>>> cigars;
    std::vector<std::unique_ptr<std::string>> texts;
};

std::string z(const std::vector<double>& alt, const std::vector<double>& ref)
{
    char b[32];
    snprintf(b, sizeof b, "%.3f", rankSumTest(-1, alt, ref));
    return b;
}

} // namespace

// Each list takes its own read property, alternate against reference; the
// normal's reads of mapping quality 0 and 255 count, the tumor's do not.
TEST(RankSumPerSampleAnnotator, GroupsReadPropertiesPerSample)
{
    Site s;
    // Tumor reference reads: offsets 4, 7, 9 (end distances 4, 2, 0).
    s.add({.pos = 95, .qual = 30, .mapq = 60, .column = 0});
    s.add({.pos = 92, .qual = 32, .mapq = 50, .column = 0});
    s.add({.pos = 90, .qual = 34, .mapq = 40, .column = 0});
    // Tumor alternate reads: offset 2 (distance 2); offset 2 + 2 soft
    // clipped bases outside the clip (distance 4, two clipped bases).
    s.add({.pos = 97, .qual = 20, .mapq = 60});
    s.add({.pos = 97, .cigar = "2S8M", .qual = 22, .mapq = 55, .soff = 2});
    // Left out: a tumor alternate read of mapping quality 0, one that
    // supports the other alternate, an unscored one, an unmarked one.
    s.add({.pos = 96, .qual = 2, .mapq = 0});
    s.add({.pos = 96, .qual = 2, .column = 2});
    s.add({.pos = 96, .qual = 2, .scored = false});
    s.add({.pos = 96, .qual = 2, .status = 0x7f});
    // Normal: a reference read of mapping quality 255, an alternate one of 0.
    s.add({.pos = 95, .qual = 30, .mapq = 255, .sample = 1, .column = 0});
    s.add({.pos = 99, .mapq = 0, .sample = 1, .quals = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}});
    s.annotate();

    EXPECT_EQ(s.value(0, "BaseQRankSumPS"), z({20, 22}, {30, 32, 34}));
    EXPECT_EQ(s.value(0, "ClippingRankSumPS"), z({0, 2}, {0, 0, 0}));
    EXPECT_EQ(s.value(0, "MQRankSumPS"), z({60, 55}, {60, 50, 40}));
    EXPECT_EQ(s.value(0, "ReadPosRankSumPS"), z({2, 4}, {4, 2, 0}));
    EXPECT_EQ(s.value(0, "ReadPosEndDistPS"), "2.400");
    // Up to five bases either side: 0..7 of the first (quality 20), 0..9 of
    // the second (22).
    EXPECT_EQ(s.value(0, "NBQPS"), "21.111");
    EXPECT_EQ(s.value(1, "MQRankSumPS"), z({0}, {255}));
    EXPECT_EQ(s.value(1, "BaseQRankSumPS"), z({10}, {30}));
    EXPECT_EQ(s.value(1, "ReadPosEndDistPS"), "2.000");
    // Offset 0: bases 0..5.
    EXPECT_EQ(s.value(1, "NBQPS"), "12.500");
}

// A key whose value cannot be computed is left out, sample by sample.
TEST(RankSumPerSampleAnnotator, LeavesOutValuesWithoutReads)
{
    struct Case {
        const char* what;
        std::vector<ReadDesc> reads;
        const char* want; // the tumor's six values
    };
    const std::vector<Case> cases = {
        {"one alternate read", {{.pos = 97}}, "- - - - 2.000 30.000"},
        {"reference reads only", {{.pos = 95, .column = 0}, {.pos = 93, .column = 0}}, "- - - - 3.500 -"},
        // A deleted site takes the base before the deletion (offset 3).
        {"deletion", {{.pos = 95, .cigar = "4M2D6M"}}, "- - - - 3.000 30.000"},
        // A forward read of a 3-base fragment ends before the site: only its
        // clipping value counts.
        {"short fragment",
         {{.pos = 95, .flag = 0x21, .isize = 3, .mpos = 95}, {.pos = 95, .column = 0}},
         "- 0.000 - - 4.000 -"},
        {"no read of the tumor", {{.pos = 95, .sample = 1}}, "- - - - - -"},
    };
    for (const Case& k : cases) {
        Site s;
        for (const ReadDesc& d : k.reads) s.add(d);
        s.annotate();
        std::string got;
        for (const char* key : kKeys) got += (got.empty() ? "" : " ") + s.value(0, key);
        EXPECT_EQ(got, k.want) << k.what;
    }
    // Without reads nothing is written.
    Site none;
    none.annotate();
    EXPECT_TRUE(none.rec.format.empty());
}
