// Amplicon primer trimming on hand-made records: the amplicon table and the
// options with their messages, matching by positions, the raw transform's
// trims, the record edits, the statistics and the template mate fixing.
#include "readdata/trim_primer.h"
#include "readdata/trim_primer_transform.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/bam_record.h"
#include "readdata/cigar_test_util.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "support/test_util.h"

namespace {

using testutil::TempDir;

// chr1 of 2000 bases and chr2 of 500, with their index.
std::string refBases(int n, unsigned seed)
{
    std::string s;
    for (int i = 0; i < n; ++i) {
        // Each step updates the seed and picks one of ACGT from bits 16 and 17 of it, so the same
        // seed always gives the same bases and every expected base below can be reproduced.
        seed = seed * 1103515245u + 12345u;
        s += "ACGT"[(seed >> 16) & 3];
    }
    return s;
}

// Writes a two-contig FASTA and its index into the temporary directory, then opens it; chr1 is
// also kept as a string so test records can copy their bases straight from it.
struct Reference {
    explicit Reference(const TempDir& dir)
    {
        chr1 = refBases(2000, 1);
        const std::string chr2 = refBases(500, 2);
        std::string fa = ">chr1\n";
        // Wraps the bases at 60 per line so the file matches the index below: line width 60 and 61
        // bytes per line with the newline.
        for (size_t i = 0; i < chr1.size(); i += 60) fa += chr1.substr(i, 60) + "\n";
        fa += ">chr2\n";
        for (size_t i = 0; i < chr2.size(); i += 60) fa += chr2.substr(i, 60) + "\n";
        path = dir.write("ref.fa", fa);
        // chr1: 2000 bases at offset 6, 61 bytes per line; chr2 after it.
        const long chr2Off = 6 + 2000 + 34 + 6;
        // Worked offset for chr2: ">chr1\n" is 6 bytes, and 2000 bases make 33 full lines plus one
        // of 20, so 34 newlines; ">chr2\n" adds 6 more, giving 2046.
        dir.write("ref.fa.fai", "chr1\t2000\t6\t60\t61\nchr2\t500\t" + std::to_string(chr2Off) + "\t60\t61\n");
        fa_.reset(new FAHandle(path.c_str()));
    }
    FAHandle* fa() { return fa_.get(); }
    std::string chr1;
    std::string path;
    // Owns the handle; fa() hands out a raw pointer that stays valid only while this Reference
    // lives.
    std::unique_ptr<FAHandle> fa_;
};

// Two overlapping amplicons of chr1 and one of chr2.
const char* kTable = "# panel\n"
                     "track name=panel\n"
                     "\n"
                     "chr1\t100\t400\tamp0\t0\t+\t120\t380\n"
                     "chr1 350 650 amp1 0 - 372 630\n"
                     "chr2\t10\t300\tamp2\t0\t+\t30\t280\n";

// Owns one bam1_t and destroys it at the end of its life. The move constructor nulls the source,
// so a record moved into a vector is destroyed only once. Copying is not possible because a move
// constructor is declared.
struct Rec {
    bam1_t* b;
    explicit Rec(bam1_t* r) : b(r) {}
    Rec(Rec&& o) noexcept : b(o.b) { o.b = nullptr; }
    ~Rec()
    {
        if (b != nullptr) bam1_destroy(b);
    }
    std::string cigar() const { return cigarToString(b->core.n_cigar, bam1_cigar(b)); }
    std::string tag(const char* t) const
    {
        // Gives an empty string when bam1_aux_string returns null for the looked-up tag.
        const char* s = bam1_aux_string(bam1_aux_get(b, t));
        return s != nullptr ? s : "";
    }
    int tagCount(const char* t) const
    {
        std::vector<const uint8_t*> fields;
        bam1_aux_list(b, fields);
        int n = 0;
        // Compares the first two bytes of each listed aux field with the key, so a tag appended
        // twice counts 2; the tests use this to show a replaced tag is not duplicated.
        for (const uint8_t* f : fields) n += (f[0] == t[0] && f[1] == t[1]) ? 1 : 0;
        return n;
    }
    std::string seq() const
    {
        // Sized to l_qseq first, so bam1_get_seq has a buffer of the right length to write the
        // decoded bases into.
        std::string s(size_t(b->core.l_qseq), ' ');
        bam1_get_seq(b, s.data(), false);
        return s;
    }
};

// A record on chr1 (tid 0) with bases of the reference at its position
// (soft clips take the reference bases before and after it).
Rec makeRec(const Reference& ref, const char* name, uint16_t flag, int32_t pos, const char* cigarText, int32_t mpos,
            int32_t isize, int32_t tid = 0)
{
    auto c = parseCigar(cigarText);
    int lead = 0;
    uint32_t n = 0;
    // n sums the lengths of query-consuming operations (low 4 bits hold the op, the rest the
    // length); lead counts only a leading soft clip. Example: "3S97M" at 100 gives n 100 and lead
    // 3, so the bases are chr1[97, 197).
    for (size_t i = 0; i < c.size(); ++i) {
        const int op = int(c[i] & 15);
        if (bam_cigar_query(op)) n += c[i] >> 4;
        if (i == 0 && op == BAM_CSOFT_CLIP) lead = int(c[i] >> 4);
    }
    std::string bases = ref.chr1.substr(size_t(pos - lead), n);
    std::vector<uint8_t> quals(n, 30);
    bam1_t* b = bam1_init();
    // The probe carries only the position and the op count, which is enough for bam1_calc_end to
    // give the end that bam1_build needs.
    bam1_t probe{};
    probe.core.pos = pos;
    probe.core.n_cigar = uint16_t(c.size());
    const int32_t end = bam1_calc_end(&probe, c.data());
    // The mate is placed on the same contig; every quality is 30, which the low_bq checks compare
    // against.
    if (bam1_build(b, name, int(std::strlen(name)), flag, tid, pos, end, 60, int(c.size()), c.data(), tid, mpos, isize,
                   int(n), bases.c_str(), quals.data(), 0, nullptr) != 0)
        std::abort();
    // An NM of 2 is attached so the tests can see that clipping removes it while low_bq leaves it.
    const uint8_t nm = 2;
    bam1_aux_append(b, "NM", 'C', 1, &nm);
    return Rec(b);
}

// Bundles a raw transform with what it printed while being set up and whether set-up succeeded.
struct Engine {
    std::unique_ptr<TrimPrimerRawReadTransform> t;
    std::string err;
    bool ok = false;
};

Engine makeRaw(FAHandle* fa, const std::string& options)
{
    Engine e;
    e.t.reset(new TrimPrimerRawReadTransform("TrimPrimerAndFixmate"));
    testing::internal::CaptureStderr();
    // The && skips init when configure fails; stderr is captured across both calls, so err holds
    // the message of whichever step failed.
    e.ok = e.t->configure(options.c_str()) && e.t->init(fa);
    e.err = testing::internal::GetCapturedStderr();
    return e;
}

class TrimPrimerTest : public ::testing::Test {
protected:
    // ref is built from dir, which works only because dir is declared first and members are
    // constructed in declaration order; the panel table is written once for each test.
    TrimPrimerTest() : ref(dir) { table = dir.write("panel.bed", kTable); }
    std::string opts(const std::string& more = "") const
    {
        // calc_stat=0 keeps statistics off by default; any extra options follow after one comma,
        // so opts("clip=hard") ends in ",calc_stat=0,clip=hard".
        return "amplicon_table=" + table + ",calc_stat=0" + (more.empty() ? "" : "," + more);
    }
    TempDir dir;
    Reference ref;
    std::string table;
};

TEST_F(TrimPrimerTest, TableLoadingAcceptsBedLayoutsAndReportsBadLines)
{
    struct Case {
        const char* text;
        bool ok;
        const char* message; // expected in standard error ("" for none)
    } cases[] = {
        {kTable, true, ""},
        {"chr1\t100\t400\tx\t0\t+\t120\t380\t1\t2\t3\t4\n", false, "Failed to parse line 1\n"},
        {"chr1\t100\t400\tx\t0\t+\t120\n", false, "Failed to parse line 1\n"},
        {"chr1\tx\t400\tx\t0\t+\t120\t380\n", false, "Invalid PCR start value x at line 1\n"},
        {"chr1\t500\t400\tx\t0\t+\t120\t380\n", false, "PCR start > PCR end at line 1\n"},
        {"chr1\t100\t400\tx\t0\t+\t390\t380\n", false, "insert end < insert start at line 1\n"},
        {"chr1\t100\t400\tx\t0\t+\t90\t380\n", false, "insert start < PCR start at line 1\n"},
        {"chr1\t100\t400\tx\t0\t+\t120\t410\n", false, "PCR end < insert end at line 1\n"},
        // An empty field after a tab ends the list.
        {"chr1\t100\t400\t\t0\t+\t120\t380\n", false, "Failed to parse line 1\n"},
        {"chr1\t100\t400\ta\t0\t+\t120\t380\nchr1\t100\t400\tb\t0\t+\t130\t370\nchr1\t100\t400\tc\t0\t+\t130\t370\n",
         false, "Duplictated amplicon at line 2\n"},
    };
    // Each case gets a fresh TrimPrimer and rewrites t.bed; an empty expected message is found in
    // any output.
    for (const Case& c : cases) {
        TrimPrimer t("T");
        const std::string path = dir.write("t.bed", c.text);
        testing::internal::CaptureStderr();
        const bool ok = t.loadAmpliconTable(path.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << " printed " << err;
        if (std::strstr(c.text, "Duplictated") == nullptr) {
            // Only the first duplicate is reported.
            EXPECT_EQ(err.find("line 3"), std::string::npos) << err;
        }
    }

    // Twelve-column lines: one message each until ten errors stop the reading.
    std::string bed;
    for (int i = 0; i < 15; ++i) bed += "chr1\t" + std::to_string(i * 10) + "\t500\tx\t0\t+\t300\t400\t0\t0\t0\t0\n";
    TrimPrimer t("T");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.loadAmpliconTable(dir.write("full.bed", bed).c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to parse line 10\n"), std::string::npos);
    EXPECT_EQ(err.find("Failed to parse line 11\n"), std::string::npos);

    // Gzip-compressed tables are read through BGZF.
    ASSERT_EQ(testutil::run("bgzip -c " + table + " > " + table + ".gz"), 0);
    TrimPrimer gz("T");
    EXPECT_TRUE(gz.loadAmpliconTable((table + ".gz").c_str()));
    // Amplicons keep file order and take their ids from that order; insert_start keeps the table
    // value 372, while the metrics output later prints it one higher.
    ASSERT_EQ(gz.amplicons.size(), 3u);
    EXPECT_EQ(gz.amplicons[1].insert_start, 372u);
    EXPECT_EQ(gz.amplicons[1].id, 1);
}

TEST_F(TrimPrimerTest, OptionsAndSetUpReportTheirProblems)
{
    // A file that already exists, used to show that checking a metrics path leaves its contents
    // alone.
    const std::string existing = dir.write("metrics.txt", "keep me\n");
    struct Case {
        std::string options;
        bool ok;
        const char* message;
    } cases[] = {
        {opts(), true, ""},
        {opts("align_tol=101"), false, "T: align_tol val 101 is out of range [0, 100]\n"},
        {opts("align_tol=x"), false, "T: Invalid align_tol value x\n"},
        {opts("trim_base_qual=256"), false, "T: trim_base_qual val 256 is out of range [0, 255]\n"},
        {opts("amplicon_tag=ZAB"), false, "Invalid amplicon_tag 'ZAB': 2 bytes exact\n"},
        {opts("clip=trim"), false, "T: Unknown clip value trim\n"},
        {opts("colour=red"), false, "T: Unknown option colour\n"},
        {"clip=soft", false, "T: requires amplicon_table\n"},
        {opts("metrics=" + dir.path + "/no/such/dir/m.txt"), false, "Failed to open file"},
        {opts("metrics=" + existing), true, ""},
    };
    // Each option string goes to a fresh TrimPrimer; the expected text only has to appear
    // somewhere in stderr.
    for (const Case& c : cases) {
        TrimPrimer t("T");
        testing::internal::CaptureStderr();
        const bool ok = t.configure(c.options.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.options;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.options << " printed " << err;
    }
    // Checking the metrics path leaves an existing file as it was, and a
    // missing one is not left behind.
    EXPECT_EQ(testutil::slurp(existing), "keep me\n");
    {
        TrimPrimer t("T");
        testing::internal::CaptureStderr();
        EXPECT_TRUE(t.configure(opts("metrics=" + dir.path + "/new.txt").c_str()));
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(testutil::fileExists(dir.path + "/new.txt"));
        EXPECT_EQ(t.calc_stat, 1); // metrics brings the statistics back
    }

    // Set-up against the reference.
    struct InitCase {
        const char* table;
        bool ok;
        const char* message;
    } inits[] = {
        {kTable, true, ""},
        {"chrX\t100\t400\tx\t0\t+\t120\t380\n", false,
         "T: contig chrX in the amplicon table don't match the reference"},
        // Past the end of chr2: the primer bases cannot be fetched.
        {"chr2\t400\t600\tx\t0\t+\t420\t580\n", false, "T: failed to fetch reference chr2:401-600\n"},
    };
    for (const InitCase& c : inits) {
        TrimPrimer t("T");
        const std::string path = dir.write("i.bed", c.table);
        testing::internal::CaptureStderr();
        // Configure and init run against the test reference; chrX is absent from it, and chr2 ends
        // at 500, so a fetch of the one-based range 401-600 fails.
        const bool ok = t.configure(("amplicon_table=" + path).c_str()) && t.init(ref.fa());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.table;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // The statistics written at the end never replace an input.
    for (const std::string& input : {table, ref.fa()->getPath()}) {
        const std::string before = testutil::slurp(input);
        TrimPrimer t("T");
        testing::internal::CaptureStderr();
        const bool ok = t.configure(opts("metrics=" + input).c_str()) && t.init(ref.fa());
        EXPECT_FALSE(ok) << input;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "T: metrics file " + input + " is also an input\n");
        EXPECT_EQ(testutil::slurp(input), before);
    }
    // Configure needs no reference; only init fails when it is given none.
    TrimPrimer noRef("T");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(noRef.configure(opts().c_str()));
    EXPECT_FALSE(noRef.init(nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "T: requires reference\n");
}

TEST_F(TrimPrimerTest, MatchingByPositionsHonoursTheTolerance)
{
    TrimPrimer t("T");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(t.configure(opts().c_str()) && t.init(ref.fa()));
    testing::internal::GetCapturedStderr();
    // The primer bases stored for amp0 are the 20 reference bases from its PCR start 100 up to its
    // insert start 120.
    EXPECT_EQ(ref.chr1.substr(100, 20), std::string(t.amplicons[0].ref.data(), 20));
    // Set directly so matchEnd searches chr1 without a record being read first.
    t.currentContig = "chr1";
    // ends is a bit mask: 1 compares a with amplicon starts, 2 compares b with ends, and 3 uses
    // both; the lambda returns the matched id or -1.
    auto at = [&](uint32_t a, uint32_t b, int ends) {
        const uint32_t span[2] = {a, b};
        const Amplicon* m = t.matchEnd(span, ends);
        return m != nullptr ? m->id : -1;
    };
    struct Case {
        int tol;
        uint32_t a, b;
        int ends, id;
    } cases[] = {
        {5, 100, 400, 3, 0},
        {5, 105, 395, 3, 0},
        {5, 106, 400, 3, -1},
        {0, 100, 400, 3, 0},
        {0, 101, 400, 3, -1},
        {5, 350, 650, 3, 1},
        {5, 348, 652, 3, 1},
        {5, 95, 95, 1, 0},
        {5, 94, 94, 1, -1},
        {5, 655, 655, 2, 1},
        {0, 100, 100, 1, 0},
        {0, 650, 650, 2, 1},
        // Between the two: the start of amp1 is nearer than the start of amp0.
        {100, 300, 300, 1, 1},
        // Overlapping tiles: the smallest summed distance wins.
        {60, 340, 640, 3, 1},
    };
    // Worked: with tol 5, 105-395 is 5 from both ends of amp0 and matches, while 106 is 6 away and
    // fails. With tol 60, 340-640 sums 240+240 against amp0 but 10+10 against amp1, so amp1 wins.
    for (const Case& c : cases) {
        t.align_tol = c.tol;
        EXPECT_EQ(at(c.a, c.b, c.ends), c.id) << c.a << "-" << c.b << " ends " << c.ends << " tol " << c.tol;
    }
    // Equal distances: the first index entry wins (amp0 by its end at 400,
    // amp1 by its start at 350: a start lookup at 375 sees 350 first).
    t.align_tol = 25;
    EXPECT_EQ(at(375, 375, 1), 1);
    EXPECT_EQ(at(375, 375, 2), 0);
    // A contig absent from the table gives no match even for exact amp0 positions.
    t.currentContig = "chr3";
    EXPECT_EQ(at(100, 400, 3), -1);
}

TEST_F(TrimPrimerTest, RawTransformTrimsPrimersOfMatchedReads)
{
    // A forward read at the start of amp0 whose reverse mate ends at its end.
    struct Case {
        const char* options;
        const char* cigar;
        int32_t pos;
        const char* wantCigar;
        int32_t wantPos;
        int wantLen;
    } cases[] = {
        {"clip=soft", "100M", 100, "20S80M", 120, 100},
        {"clip=hard", "100M", 100, "20H80M", 120, 80},
        // A deletion inside the start primer: the new start passes it.
        {"clip=soft", "10M5D90M", 100, "15S85M", 120, 100},
        // An insertion in the primer goes to the clip.
        {"clip=soft", "10M3I87M", 100, "23S77M", 120, 100},
        // A read of the whole product loses both primers.
        {"clip=soft", "300M", 100, "20S260M20S", 120, 300},
        {"clip=hard", "5H300M", 100, "25H260M20H", 120, 260},
        {"clip=low_bq", "100M", 100, "100M", 100, 100},
    };
    // A fresh engine per case; the mate fields (mpos 300, isize 300) put the template at 100-400,
    // amp0 at both ends.
    for (const Case& c : cases) {
        Engine e = makeRaw(ref.fa(), opts(c.options));
        ASSERT_TRUE(e.ok) << e.err;
        Rec r =
            makeRec(ref, "r", BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FMREVERSE | BAM_FREAD1, c.pos, c.cigar, 300, 300);
        const std::string before = r.seq();
        // filter returns the same record pointer when it keeps the read.
        ASSERT_EQ(e.t->filter(r.b, 0), r.b);
        // Worked: amp0's insert starts 20 reference bases in. 10M5D90M covers 10, skips 5 deleted,
        // then 5 more query bases, so 15S. 10M3I87M needs 10+10 reference bases plus the 3
        // inserted, so 23S. 300M loses 20 at each end, leaving 260M; with 5H the clip adds up to
        // 25H.
        EXPECT_EQ(r.cigar(), c.wantCigar) << c.options << " " << c.cigar;
        EXPECT_EQ(r.b->core.pos, c.wantPos) << c.options << " " << c.cigar;
        EXPECT_EQ(r.b->core.l_qseq, c.wantLen) << c.options << " " << c.cigar;
        // The default amplicon tag ZA holds the matched amplicon id as text.
        EXPECT_EQ(r.tag("ZA"), "0");
        if (std::string(c.options) == "clip=low_bq") {
            // low_bq keeps the cigar and position and zeroes only the qualities of the 20 primer
            // bases.
            EXPECT_EQ(bam1_qual(r.b)[19], 0);
            EXPECT_EQ(bam1_qual(r.b)[20], 30);
            EXPECT_NE(bam1_aux_get(r.b, "NM"), nullptr);
        } else {
            EXPECT_EQ(bam1_aux_get(r.b, "NM"), nullptr);
            // Clipping must recompute the cached end and the bin from the new cigar and position.
            EXPECT_EQ(r.b->cachedEnd, bam1_calc_end(r.b, bam1_cigar(r.b)));
            EXPECT_EQ(r.b->core.bin, bam_reg2bin(r.b->core.pos, r.b->cachedEnd));
        }
        if (std::string(c.options) == "clip=hard" && std::string(c.cigar) == "100M") {
            EXPECT_EQ(r.seq(), before.substr(20)); // bases and qualities cut alike
        }
    }
}

TEST_F(TrimPrimerTest, HardClipShortensIndelAndOriginalQualitiesAndReplacesTheTag)
{
    // amplicon_tag=XA makes the transform write XA instead of ZA, replacing the value already
    // there.
    Engine e = makeRaw(ref.fa(), opts("clip=hard,amplicon_tag=XA"));
    ASSERT_TRUE(e.ok) << e.err;
    Rec r = makeRec(ref, "r", BAM_FPAIRED | BAM_FMREVERSE | BAM_FREAD1, 100, "100M", 300, 300);
    std::string bi(100, 'A'), oq(100, 'I');
    for (int i = 0; i < 100; ++i) bi[size_t(i)] = char('A' + i % 26);
    // Each length of 101 counts the terminating NUL of a 100-character string.
    bam1_aux_append(r.b, "BI", 'Z', 101, reinterpret_cast<const uint8_t*>(bi.c_str()));
    bam1_aux_append(r.b, "BD", 'Z', 101, reinterpret_cast<const uint8_t*>(bi.c_str()));
    bam1_aux_append(r.b, "OQ", 'Z', 101, reinterpret_cast<const uint8_t*>(oq.c_str()));
    bam1_aux_append(r.b, "XA", 'Z', 3, reinterpret_cast<const uint8_t*>("17"));
    ASSERT_EQ(e.t->filter(r.b, 0), r.b);
    // Per-base string tags are cut by the same 20 leading bases as the sequence.
    EXPECT_EQ(r.tag("BI"), bi.substr(20));
    EXPECT_EQ(r.tag("BD"), bi.substr(20));
    EXPECT_EQ(r.tag("OQ"), oq.substr(20));
    // The record held XA "17" before filtering; exactly one XA remains, now holding the amplicon
    // id.
    EXPECT_EQ(r.tagCount("XA"), 1);
    EXPECT_EQ(r.tag("XA"), "0");
}

TEST_F(TrimPrimerTest, UnmatchedSkippedAndSingleEndReadsFollowTheirOptions)
{
    // Paired with the mate reverse, but not flagged proper.
    const uint16_t fwdPair = BAM_FPAIRED | BAM_FMREVERSE | BAM_FREAD1;
    struct Case {
        const char* options;
        uint16_t flag;
        int32_t pos;
        const char* cigar;
        int32_t isize;
        const char* want; // "drop", "unmapped", or the cigar kept
        int32_t wantPos;
    } cases[] = {
        // Off target.
        {"", fwdPair, 1000, "100M", 300, "unmapped", 1000},
        {"discard_unmatched=1", fwdPair, 1000, "100M", 300, "drop", 0},
        {"clip=hard", fwdPair, 1000, "100M", 300, "drop", 0},
        {"clip=hard,discard_unmatched=0", fwdPair, 1000, "100M", 300, "unmapped", 1000},
        // Secondary alignments are never trimmed nor unmapped.
        {"", uint16_t(fwdPair | BAM_FSECONDARY), 100, "100M", 300, "100M", 100},
        // Only the start of the template fits: untrimmed (and unmapped) by
        // default, trimmed at both ends with match_mode 0.
        {"", fwdPair, 100, "100M", 200, "unmapped", 100},
        {"match_mode=0", fwdPair, 100, "100M", 200, "20S80M", 120},
        // An unpaired read inside the start primer becomes unmapped.
        {"match_mode=0,clip=soft", 0, 102, "15M", 0, "unmapped", 102},
        // An unpaired read spanning amp1.
        {"", 0, 350, "300M", 0, "22S258M20S", 372},
    };
    for (const Case& c : cases) {
        Engine e = makeRaw(ref.fa(), opts(c.options));
        ASSERT_TRUE(e.ok) << e.err;
        // The template spans pos to pos+isize: 100 with isize 200 reaches 300, which fits amp0's
        // start but not its end at 400. The unpaired 300M at 350 covers amp1 exactly: 372-350 = 22
        // clipped, 630-372 = 258 kept, 20 clipped at the end, new pos 372.
        Rec r = makeRec(ref, "r", c.flag, c.pos, c.cigar, 300, c.isize);
        bam1_t* out = e.t->filter(r.b, 0);
        const std::string want = c.want;
        if (want == "drop") {
            EXPECT_EQ(out, nullptr) << c.options << " " << c.pos;
            continue;
        }
        ASSERT_EQ(out, r.b) << c.options << " " << c.pos;
        if (want == "unmapped") {
            // An unmapped read keeps its position but loses its cigar and mapping quality.
            EXPECT_NE(r.b->core.flag & BAM_FUNMAP, 0) << c.options << " " << c.pos;
            EXPECT_EQ(r.b->core.n_cigar, 0);
            EXPECT_EQ(r.b->core.mapq, 0);
        } else {
            EXPECT_EQ(r.cigar(), want) << c.options << " " << c.pos;
        }
        EXPECT_EQ(r.b->core.pos, c.wantPos) << c.options << " " << c.pos;
    }
}

TEST_F(TrimPrimerTest, RecordEditsKeepRecordsWellFormed)
{
    Rec r = makeRec(ref, "r", 0, 100, "3S50M2I45M", 0, 0);
    // Nothing left aligned: unmapped (true only for soft clipping).
    Rec u = makeRec(ref, "u", 0, 100, "100M", 0, 0);
    // The kept query range [40, 40) is empty; in mode 2 the call returns false and leaves the
    // length at 100, though the read is flagged unmapped.
    EXPECT_FALSE(bam1_trim(u.b, 40, 40, 2));
    EXPECT_NE(u.b->core.flag & BAM_FUNMAP, 0);
    EXPECT_EQ(u.b->core.l_qseq, 100);
    EXPECT_EQ(u.b->cachedEnd, 101);
    Rec s = makeRec(ref, "s", 0, 100, "3S97M", 0, 0);
    // The kept range [0, 3) lies wholly inside the soft clip, so no aligned base is left.
    EXPECT_TRUE(bam1_trim(s.b, 0, 3, 1));
    EXPECT_NE(s.b->core.flag & BAM_FUNMAP, 0);
    // Clips merge with clips already there; an insertion cut in two keeps its
    // inner part.
    EXPECT_TRUE(bam1_trim(r.b, 54, 100, 1));
    // Worked: keeping [54, 100) of 3S50M2I45M clips 3 + 50 matched + 1 inserted = 54S and leaves
    // 1I; pos moves by the 50 reference bases, from 100 to 150.
    EXPECT_EQ(r.cigar(), "54S1I45M");
    EXPECT_EQ(r.b->core.pos, 150);
    // A start past the end throws RuntimeError.
    EXPECT_THROW(bam1_trim(r.b, 10, 5, 1), RuntimeError);
    // Bit 0 of the check stays clear, so the record is still consistent after the throw.
    EXPECT_EQ(bam1_cigar_check(r.b, bam1_cigar(r.b)) & 1, 0);
}

TEST_F(TrimPrimerTest, StatisticsAddUpOverClonesAndAreReportedOnce)
{
    const std::string metrics = dir.file("amp_stats.txt");
    // Statistics come back on through the metrics option, with match_mode=0 and soft clipping.
    Engine e = makeRaw(ref.fa(), "amplicon_table=" + table + ",match_mode=0,clip=soft,metrics=" + metrics);
    ASSERT_TRUE(e.ok) << e.err;
    // The metrics file is only written by finish, not during set-up.
    EXPECT_FALSE(testutil::fileExists(metrics));
    {
        // Two clones filter reads, and their counts end up in the one report from the original
        // transform.
        std::unique_ptr<RawReadFilter> w1(e.t->clone()), w2(e.t->clone());
        for (int i = 0; i < 10; ++i) {
            for (RawReadFilter* w : {w1.get(), w2.get()}) {
                // 300M at 100 spans 100-400, amp0 at both ends; two clones times ten gives the 20
                // both-end matches in the summary.
                Rec a = makeRec(ref, "a", 0, 100, "300M", 0, 0); // amp0 template
                w->filter(a.b, 0);
            }
        }
        Rec start3end5 = makeRec(ref, "x", 0, 100, "550M", 0, 0); // starts at amp0, ends at amp1
        w1->filter(start3end5.b, 0);
        Rec endOnly = makeRec(ref, "y", 0, 500, "150M", 0, 0); // ends at amp1 only
        w1->filter(endOnly.b, 0);
        // An unmapped record is counted as skipped, not as unmatched.
        Rec unmapped = makeRec(ref, "z", BAM_FUNMAP, 100, "100M", 0, 0);
        w2->filter(unmapped.b, 0);
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(e.t->finish());
    // A second finish still succeeds but prints and writes nothing more.
    EXPECT_TRUE(e.t->finish()); // once
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string summary =
        "Amplicon stat:\ntotal_matched : 22\nmatch_start : 1\nmatch_end : 1\nmatch_both_ends : 20\n"
        "unmatched : 1\nskipped : 1\ncross_matched : 1\n";
    EXPECT_EQ(err, summary);
    const std::string rule(67, '-');
    // The metrics file repeats the summary, then per-amplicon rows in one-based coordinates (101
    // and 121 for table values 100 and 120), then the cross-matched pairs.
    EXPECT_EQ(testutil::slurp(metrics),
              summary + rule +
                  "\nid total_matches match_start match_end match_both chr pcr_start pcr_end insert_start insert_end\n"
                  "0 21 1 0 20 chr1 101 400 121 380\n1 1 0 1 0 chr1 351 650 373 630\n"
                  "2 0 0 0 0 chr2 11 300 31 280\n" +
                  rule + "\ncross matched:\namp1 amp2 matches\n0 1 1\n");

    // Without statistics nothing is printed; a failed configuration writes
    // no metrics file.
    Engine quiet = makeRaw(ref.fa(), opts());
    testing::internal::CaptureStderr();
    // With calc_stat=0, finish prints nothing.
    EXPECT_TRUE(quiet.t->finish());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string never = dir.file("never.txt");
    {
        // align_tol 500 is outside [0, 100], so configure fails before any metrics file is
        // created.
        Engine bad = makeRaw(ref.fa(), "amplicon_table=" + table + ",align_tol=500,metrics=" + never);
        EXPECT_FALSE(bad.ok);
    }
    EXPECT_FALSE(testutil::fileExists(never));
}

// ---- template mate fixing ----------------------------------------------------

struct Batch {
    // Owns the records of a batch; ptrs() lists their raw pointers in insertion order, the form
    // the template call takes.
    std::vector<Rec> recs;
    std::vector<bam1_t*> ptrs() const
    {
        std::vector<bam1_t*> v;
        for (const Rec& r : recs) v.push_back(r.b);
        return v;
    }
};

TEST_F(TrimPrimerTest, TemplateTrimmingFixesMateFields)
{
    TrimPrimerAndFixmate h = nullptr;
    testing::internal::CaptureStderr();
    createTrimPrimerAndFixmate(&h, ref.fa(), opts().c_str());
    testing::internal::GetCapturedStderr();
    // The handle converts to RawReadFilter*, so the unique_ptr deletes it when the test ends.
    std::unique_ptr<RawReadFilter> owner(h);
    const uint16_t p = BAM_FPAIRED;
    auto addMc = [](Rec& r, const char* text) {
        bam1_aux_append(r.b, "MC", 'Z', int(std::strlen(text)) + 1, reinterpret_cast<const uint8_t*>(text));
    };
    // dropped is refilled with -1 before each call, so a slot the call leaves unset stays visible;
    // the call returns how many records are kept.
    auto run = [&](Batch& b, std::vector<int>& dropped) {
        auto v = b.ptrs();
        dropped.assign(v.size(), -1);
        return runTrimPrimerAndFixmate(&h, v.data(), int(v.size()), dropped.data());
    };
    std::vector<int> dropped;

    { // A proper pair on amp0: the reverse mate loses its end primer, the
        // forward one its start primer; each sees the other's new cigar.
        Batch b;
        b.recs.push_back(makeRec(ref, "a", p | BAM_FMREVERSE | BAM_FREAD1, 100, "100M", 300, 300));
        b.recs.push_back(makeRec(ref, "a", p | BAM_FREVERSE | BAM_FREAD2, 300, "100M", 100, -300));
        b.recs.push_back(makeRec(ref, "a", p | BAM_FREAD1 | BAM_FSUPPLEMENTARY, 1500, "50M", 300, 300));
        addMc(b.recs[0], "100M");
        addMc(b.recs[1], "100M");
        // Worked: the trimmed template runs from 120 to 380, so isize 300 becomes 260 and -260,
        // and the second mate's mpos becomes 120.
        EXPECT_EQ(run(b, dropped), 3);
        EXPECT_EQ(dropped, (std::vector<int>{0, 0, 0}));
        EXPECT_EQ(b.recs[0].b->core.pos, 120);
        EXPECT_EQ(b.recs[1].cigar(), "80M20S");
        EXPECT_EQ(b.recs[0].b->core.mpos, 300);
        EXPECT_EQ(b.recs[1].b->core.mpos, 120);
        EXPECT_EQ(b.recs[0].tag("MC"), "80M20S");
        EXPECT_EQ(b.recs[1].tag("MC"), "20S80M");
        EXPECT_EQ(b.recs[0].b->core.isize, 260);
        EXPECT_EQ(b.recs[1].b->core.isize, -260);
        // The supplementary alignment follows its primary.
        EXPECT_EQ(b.recs[2].b->core.mpos, 300);
        EXPECT_EQ(b.recs[2].b->core.isize, 260);
    }
    { // Off target: both unmapped in place, each flagged mate-unmapped,
        // MC removed.
        Batch b;
        b.recs.push_back(makeRec(ref, "o", p | BAM_FMREVERSE | BAM_FREAD1, 1000, "100M", 1200, 300));
        b.recs.push_back(makeRec(ref, "o", p | BAM_FREVERSE | BAM_FREAD2, 1200, "100M", 1000, -300));
        addMc(b.recs[0], "100M");
        // Both records are kept, and each is flagged unmapped with isize 0 while keeping its
        // position.
        EXPECT_EQ(run(b, dropped), 2);
        for (const Rec& r : b.recs) {
            EXPECT_EQ(r.b->core.flag & (BAM_FUNMAP | BAM_FMUNMAP), BAM_FUNMAP | BAM_FMUNMAP);
            EXPECT_EQ(r.b->core.isize, 0);
        }
        EXPECT_EQ(b.recs[0].b->core.pos, 1000);
        EXPECT_EQ(b.recs[1].b->core.pos, 1200);
        EXPECT_EQ(bam1_aux_get(b.recs[0].b, "MC"), nullptr);
    }
    { // The first mate lies inside the start primer (match_mode 0 trims it
        // away): it is placed at its mate, which gets mate-unmapped and loses MC.
        TrimPrimerAndFixmate h0 = nullptr;
        testing::internal::CaptureStderr();
        createTrimPrimerAndFixmate(&h0, ref.fa(), opts("match_mode=0,trim_mode=0").c_str());
        testing::internal::GetCapturedStderr();
        std::unique_ptr<RawReadFilter> owner0(h0);
        Batch b;
        b.recs.push_back(makeRec(ref, "m", p | BAM_FMREVERSE | BAM_FREAD1, 100, "15M", 300, 300));
        b.recs.push_back(makeRec(ref, "m", p | BAM_FREVERSE | BAM_FREAD2, 300, "100M", 100, -300));
        addMc(b.recs[1], "15M");
        auto v = b.ptrs();
        dropped.assign(2, -1);
        // Both records are kept even though the first one is unmapped by its trim.
        EXPECT_EQ(runTrimPrimerAndFixmate(&h0, v.data(), 2, dropped.data()), 2);
        const bam1_t* r1 = b.recs[0].b;
        const bam1_t* r2 = b.recs[1].b;
        EXPECT_NE(r1->core.flag & BAM_FUNMAP, 0);
        EXPECT_EQ(r1->core.pos, r2->core.pos);
        EXPECT_EQ(r1->core.mpos, r2->core.pos);
        EXPECT_NE(r2->core.flag & BAM_FMUNMAP, 0);
        EXPECT_EQ(bam1_aux_get(r2, "MC"), nullptr);
        EXPECT_EQ(r2->core.isize, 0);
    }
    { // A dropped mate leaves its partner without a mate.
        TrimPrimerAndFixmate hd = nullptr;
        testing::internal::CaptureStderr();
        createTrimPrimerAndFixmate(&hd, ref.fa(), opts("discard_unmatched=1").c_str());
        testing::internal::GetCapturedStderr();
        std::unique_ptr<RawReadFilter> ownerd(hd);
        // The second mate's own fields place its template off target.
        Batch b;
        b.recs.push_back(makeRec(ref, "d", p | BAM_FMREVERSE | BAM_FREAD1, 100, "100M", 300, 300));
        // Position 1200 and mate position 1000 place this mate's own template off target, so
        // discard_unmatched drops it.
        b.recs.push_back(makeRec(ref, "d", p | BAM_FREVERSE | BAM_FREAD2, 1200, "100M", 1000, -300));
        addMc(b.recs[0], "100M");
        auto v = b.ptrs();
        dropped.assign(2, -1);
        EXPECT_EQ(runTrimPrimerAndFixmate(&hd, v.data(), 2, dropped.data()), 1);
        // A 1 marks the record removed from the batch; the call returns 1 kept.
        EXPECT_EQ(dropped, (std::vector<int>{0, 1}));
        const bam1_t* r1 = b.recs[0].b;
        EXPECT_EQ(r1->core.pos, 120);
        EXPECT_NE(r1->core.flag & BAM_FMUNMAP, 0);
        EXPECT_EQ(r1->core.mpos, r1->core.pos);
        EXPECT_EQ(r1->core.isize, 0);
        EXPECT_EQ(bam1_aux_get(r1, "MC"), nullptr);
    }
    { // A batch of one is trimmed only.
        Batch b;
        // With no mate in the batch, only the read is trimmed, and its mate position stays 300.
        b.recs.push_back(makeRec(ref, "s", p | BAM_FMREVERSE | BAM_FREAD1, 100, "100M", 300, 300));
        EXPECT_EQ(run(b, dropped), 1);
        EXPECT_EQ(b.recs[0].b->core.pos, 120);
        EXPECT_EQ(b.recs[0].b->core.mpos, 300);
    }
    // Bad options throw.
    TrimPrimerAndFixmate bad = nullptr;
    testing::internal::CaptureStderr();
    // Options without amplicon_table make creation throw instead of returning an unusable handle.
    EXPECT_THROW(createTrimPrimerAndFixmate(&bad, ref.fa(), "clip=soft"), RuntimeError);
    testing::internal::GetCapturedStderr();
    // Deletes whatever creation left in bad; deleting a null pointer does nothing.
    delete bad;
}

} // namespace
