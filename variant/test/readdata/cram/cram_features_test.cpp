// Read features of hand-written CRAM files: every feature code in versions
// 1.0 to 3.0 decodes as samtools decodes it; features that reach outside the
// read are corrupt data; bases stored with B and b features enter MD and NM
// as the bases they are; the file's reference access.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_fixture.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_records.h"
#include "readdata/fasta/cram_ref.h"
#include "readdata/fasta/fa_handle.h"
#include "support/test_util.h"

using testutil::shellQuote;
using testutil::TempDir;

namespace {

struct Reference {
    std::string seq, path;
    explicit Reference(const TempDir& tmp)
    {
        for (int i = 0; i < 1000; i++) seq += "ACGT"[(i * 7 + i / 5) % 4];
        seq[300] = 'N'; // an unknown base inside a matched stretch
        std::string fa = ">r\n";
        for (size_t i = 0; i < seq.size(); i += 60) fa += seq.substr(i, 60) + "\n";
        path = tmp.write("ref.fa", fa);
        EXPECT_EQ(0, testutil::run("samtools faidx " + shellQuote(path)));
    }
};

const std::string kHeader = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:r\tLN:1000\n";

std::string quals(int n, char q = 30) { return std::string((size_t)n, q); }

// Records that use every feature code, tags, both ways of storing mates,
// and an unmapped read.
std::vector<CramFixtureRecord> everyFeature()
{
    std::vector<CramFixtureRecord> v;
    CramFixtureRecord r;
    // 20M2D10M with a substitution: MD and NM regenerated.
    r.name = "subst_del";
    r.pos = 11;
    r.len = 30;
    r.cramFlags = 1;
    r.quals = quals(30, 35);
    r.features = {{'X', 10, "", 2}, {'D', 21, "", 2}};
    v.push_back(r);
    // Soft clip, insertions, a quality, tags, qualities not stored.
    r = {};
    r.name = "clip_ins";
    r.pos = 40;
    r.len = 30;
    r.features = {{'S', 1, "ACGTA", 0}, {'I', 12, "GG", 0}, {'i', 20, "T", 0}, {'Q', 25, "\x28", 0}};
    r.tags = {{"XYZ", std::string("hello\0", 6)}, {"XIi", std::string("\x07\x00\x00\x00", 4)}};
    v.push_back(r);
    // Mate stored explicitly.
    r = {};
    r.name = "detached";
    r.bamFlags = 1 | 64;
    r.cramFlags = 2 | 1;
    r.pos = 60;
    r.len = 20;
    r.quals = quals(20);
    r.mateFlags = 1;
    r.mateRef = 0;
    r.matePos = 500;
    r.tlen = 460;
    v.push_back(r);
    // A pair whose mate follows in the slice.
    r = {};
    r.name = "pair";
    r.bamFlags = 1 | 64;
    r.cramFlags = 4 | 1;
    r.pos = 100;
    r.len = 25;
    r.quals = quals(25);
    r.nextFragment = 0;
    v.push_back(r);
    r.bamFlags = 1 | 128 | 16;
    r.cramFlags = 1;
    r.pos = 180;
    r.features = {{'X', 3, "", 0}};
    r.tags = {{"XYZ", std::string("mate\0", 5)}};
    v.push_back(r);
    // Hard clip, padding, a reference skip; a matched stretch over the
    // reference's N.
    r = {};
    r.name = "skip_pad";
    r.pos = 290;
    r.len = 30;
    r.cramFlags = 1;
    r.quals = quals(30);
    r.features = {{'H', 1, "", 4}, {'P', 20, "", 2}, {'N', 25, "", 50}};
    v.push_back(r);
    // Stored bases and qualities without the read's qualities.
    r = {};
    r.name = "stored_bases";
    r.pos = 330;
    r.len = 20;
    r.features = {{'B', 4, "G\x11", 0}, {'b', 9, "ACCA", 0}, {'q', 15, "\x05\x06", 0}, {'X', 19, "", 3}};
    v.push_back(r);
    // Feature qualities of 0xff where the read stores none.
    r = {};
    r.name = "ff_quals";
    r.pos = 360;
    r.len = 8;
    r.features = {{'B', 1, "A\xff", 0}, {'B', 2, "C\xff", 0}, {'Q', 5, "\xff", 0}};
    v.push_back(r);
    // Sequence not stored.
    r = {};
    r.name = "noseq";
    r.pos = 400;
    r.len = 15;
    r.cramFlags = 8;
    v.push_back(r);
    // Unmapped, placed beside its mate's position.
    r = {};
    r.name = "unmapped";
    r.bamFlags = 4;
    r.pos = 450;
    r.len = 6;
    r.cramFlags = 1;
    r.bases = "ACGTNA";
    r.quals = "\x05\x06\x07\x08\x09\x0a";
    v.push_back(r);
    return v;
}

// samtools counts every base of a B or b feature as a mismatch in the MD
// and NM it regenerates, whatever the base; ours follow the bases (checked
// against calmd below), so those two tags are left out of the comparison
// for the one record that has such features.
void compareWithSamtools(const DecodedFile& want, const DecodedFile& got)
{
    ASSERT_TRUE(want.ok);
    ASSERT_TRUE(got.ok) << got.error;
    ASSERT_EQ(want.records.size(), got.records.size());
    auto strip = [](std::string r) {
        if (r.compare(0, 13, "stored_bases\t") != 0 && r.compare(0, 9, "ff_quals\t") != 0) return r;
        for (const char* tag : {"\tMD:Z:", "\tNM:i:"}) {
            size_t at = r.find(tag);
            if (at != std::string::npos) r.erase(at, r.find('\t', at + 1) - at);
        }
        return r;
    };
    for (size_t i = 0; i < want.records.size(); i++) EXPECT_EQ(strip(want.records[i]), strip(got.records[i]));
}

} // namespace

TEST(CramFeatures, EveryVersionDecodesLikeSamtools)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    Reference ref(tmp);
    for (const char* version : {"1.0", "2.0", "2.1", "3.0"}) {
        SCOPED_TRACE(version);
        std::string path = writeCramFixture(tmp / (std::string("v") + version + ".cram"), version, kHeader, 0, 1, 1000,
                                            everyFeature());
        ASSERT_FALSE(path.empty());
        DecodedFile got = decodeCram(path, ref.path);
        compareWithSamtools(samtoolsDecode(path, ref.path, tmp.path), got);
        ASSERT_EQ(10u, got.records.size());
        // The features rebuilt what they say (a check of the fixture as well).
        EXPECT_NE(std::string::npos, got.records[0].find("\t20M2D10M\t")) << got.records[0];
        EXPECT_NE(std::string::npos, got.records[1].find("\t5S6M2I6M1I10M\t")) << got.records[1];
        EXPECT_NE(std::string::npos, got.records[5].find("\t4H19M2P5M50N6M\t")) << got.records[5];
    }
}

// A multi-reference slice: each record fetches its own reference stretch.
TEST(CramFeatures, MultiReferenceSlicesDecodeLikeSamtools)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    Reference ref(tmp);
    std::vector<CramFixtureRecord> recs = everyFeature();
    recs.back().refId = -1; // the unmapped read has no reference
    recs.back().pos = 0;
    for (const char* version : {"2.1", "3.0"}) {
        std::string path =
            writeCramFixture(tmp / (std::string("m") + version + ".cram"), version, kHeader, -2, 0, 0, recs);
        ASSERT_FALSE(path.empty());
        SCOPED_TRACE(version);
        compareWithSamtools(samtoolsDecode(path, ref.path, tmp.path), decodeCram(path, ref.path));
    }
}

// Features that place bases, qualities or clips outside the read are
// corrupt: an error, never a write past the read's buffers.
TEST(CramFeatures, FeaturesOutsideTheReadAreCorrupt)
{
    TempDir tmp;
    Reference ref(tmp);
    struct Case {
        const char* what;
        std::vector<CramFixtureFeature> features;
    } cases[] = {
        {"substitution after the last base", {{'X', 11, "", 0}}},
        {"read base after the last base", {{'B', 11, "A\x1e", 0}}},
        {"quality after the last base", {{'Q', 11, "\x1e", 0}}},
        {"position jumps past the read", {{'D', 40, "", 1}}},
        {"position before the read", {{'X', 0, "", 0}}},
        {"insertion running past the end", {{'I', 8, "ACGTA", 0}}},
        {"soft clip longer than the read", {{'S', 1, std::string(25, 'A'), 0}}},
        {"bases running past the end", {{'b', 9, "ACGT", 0}}},
        {"qualities running past the end", {{'q', 7, std::string(30, '\x1e'), 0}}},
        {"single insertion after the end", {{'I', 5, "AAAA", 0}, {'i', 11, "C", 0}}},
        {"unknown feature code", {{'Z', 3, "", 0}}},
    };
    for (const char* version : {"2.1", "3.0"}) {
        // The same record inside the read decodes.
        CramFixtureRecord good;
        good.name = "good";
        good.pos = 5;
        good.len = 10;
        good.cramFlags = 1;
        good.quals = quals(10);
        good.features = {{'X', 10, "", 0}, {'I', 3, "AC", 0}};
        std::swap(good.features[0], good.features[1]);
        std::string ok = writeCramFixture(tmp / "good.cram", version, kHeader, 0, 1, 1000, {good});
        ASSERT_TRUE(decodeCram(ok, ref.path).ok) << version;
        for (const Case& c : cases) {
            CramFixtureRecord bad = good;
            bad.name = "bad";
            bad.features = c.features;
            std::string path = writeCramFixture(tmp / "bad.cram", version, kHeader, 0, 1, 1000, {good, bad, good});
            ASSERT_FALSE(path.empty());
            DecodedFile got = decodeCram(path, ref.path);
            EXPECT_FALSE(got.ok) << version << " " << c.what;
            EXPECT_TRUE(got.records.empty()) << version << " " << c.what;
        }
    }
}

// MD and NM regenerated for reads whose bases are stored with B (one base
// and its quality) and b (a run of bases): the bases enter them as what they
// are, matches or mismatches against the reference, like samtools calmd
// computes them from the decoded read.
TEST(CramFeatures, StoredBasesEnterMdAndNm)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    Reference ref(tmp);
    const int pos = 101; // 1-based
    auto refAt = [&](int readPos) { return ref.seq[(size_t)(pos - 1 + readPos - 1)]; };
    auto other = [](char b) { return b == 'A' ? 'C' : 'A'; };
    CramFixtureRecord r;
    r.name = "stored";
    r.pos = pos;
    r.len = 30;
    r.cramFlags = 1;
    r.quals = quals(30);
    // B: a mismatch at 3 and a match at 6; b: a run of six bases at 12 with
    // mismatches at its second and fifth; X at 25.
    std::string run;
    for (int k = 0; k < 6; k++) run += k == 1 || k == 4 ? other(refAt(12 + k)) : refAt(12 + k);
    r.features = {{'B', 3, std::string(1, other(refAt(3))) + "\x20", 0},
                  {'B', 6, std::string(1, refAt(6)) + "\x20", 0},
                  {'b', 12, run, 0},
                  {'X', 25, "", 1}};
    CramFixtureRecord stretchN = r; // bases from the reference over its N at 301
    stretchN.name = "over_n";
    stretchN.pos = 291;
    stretchN.features = {};
    for (const char* version : {"2.1", "3.0"}) {
        std::string path = writeCramFixture(tmp / "b.cram", version, kHeader, 0, 1, 1000, {r, stretchN});
        ASSERT_FALSE(path.empty());
        DecodedFile got = decodeCram(path, ref.path);
        ASSERT_TRUE(got.ok) << got.error;
        ASSERT_EQ(2u, got.records.size());
        // calmd of the same reads without MD/NM gives the truth.
        std::string sam = tmp / "b.sam";
        ASSERT_EQ(0, testutil::run("samtools view -h --no-PG -T " + shellQuote(ref.path) + " " + shellQuote(path) +
                                   " | samtools view -h --no-PG -x MD -x NM - | samtools calmd - " +
                                   shellQuote(ref.path) + " 2>/dev/null > " + shellQuote(sam)));
        std::vector<std::string> truth;
        for (const std::string& l : testutil::lines(testutil::slurp(sam)))
            if (!l.empty() && l[0] != '@') truth.push_back(l);
        ASSERT_EQ(2u, truth.size());
        for (size_t i = 0; i < 2; i++) {
            auto tag = [](const std::string& line, const std::string& key) {
                size_t at = line.find("\t" + key);
                return at == std::string::npos ? std::string() : line.substr(at + 1, line.find('\t', at + 1) - at - 1);
            };
            EXPECT_EQ(tag(truth[i], "MD:Z:"), tag(got.records[i], "MD:Z:")) << version << " " << got.records[i];
            EXPECT_EQ(tag(truth[i], "NM:i:"), tag(got.records[i], "NM:i:")) << version << " " << got.records[i];
        }
        EXPECT_NE(std::string::npos, got.records[0].find("NM:i:4")) << got.records[0];
    }
}

// The file's reference access: a whole-reference fetch keeps one contig's
// bases, later fetches inside them ask the cache nothing, another contig
// replaces them; pieces are asked for and given back.
TEST(CramReferenceAccess, WholeReferenceBufferIsReused)
{
    TempDir tmp;
    std::string s, fa = ">r\n";
    for (int i = 0; i < 3000; i++) s += "ACGT"[(i * 5 + i / 7) % 4];
    fa += s + "\n>s\n" + s.substr(0, 500) + "\n";
    std::string faPath = tmp.write("two.fa", fa);
    ASSERT_EQ(0, testutil::run("samtools faidx " + shellQuote(faPath)));
    std::string path = writeCramFixture(tmp / "empty.cram", "3.0", kHeader + "@SQ\tSN:s\tLN:500\n", 0, 1, 1, {});
    ASSERT_FALSE(path.empty());
    FAHandle ref(faPath.c_str());
    CRAMRef* cache = CRAMRef::acquire(&ref);
    cram_file* fd = cram_file_open(path.c_str(), "rb");
    ASSERT_NE(nullptr, fd);
    cram_set_ref_handle(fd, cache);
    int last = 0;
    char* p = cram_ref_fetch(fd, nullptr, 0, 1, 100, 1, &last);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, s.compare(0, 100, p, 100));
    EXPECT_GE(last, 100);
    const int64_t gets = cache->stats().gets;
    char* q = cram_ref_fetch(fd, nullptr, 0, 51, 90, 1);
    EXPECT_EQ(p + 50, q);
    EXPECT_EQ(gets, cache->stats().gets);
    char* t = cram_ref_fetch(fd, nullptr, 1, 10, 20, 1, &last);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0, s.compare(9, 11, t, 11));
    EXPECT_EQ(500, last);
    EXPECT_EQ(gets + 1, cache->stats().gets);
    // Ids outside the table: none.
    EXPECT_EQ(nullptr, cram_ref_fetch(fd, nullptr, 2, 1, 10, 1));
    EXPECT_EQ(nullptr, cram_ref_fetch(fd, nullptr, -1, 1, 10, 0));
    cram_file_close(fd);
    CRAMRef::release(&ref);
}
