// Read and BAMRead: records of Debian's test BAMs against samtools view,
// coverage through the segment cursor against samtools depth, and the edge
// cases of construction, indel qualities, writing back and cigar walking.
#include "readdata/cigar_test_util.h"
#include "readdata/read.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/read_arena.h"
#include "readdata/read_header.h"

#include "support/test_util.h"

using namespace testutil;

namespace {

// Splits at every tab and keeps empty fields, so "a\t\tb" gives "a", "", "b", and a line without a
// tab gives one field.
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> f;
    size_t s = 0;
    for (;;) {
        size_t t = line.find('\t', s);
        f.push_back(line.substr(s, t == std::string::npos ? std::string::npos : t - s));
        if (t == std::string::npos) return f;
        s = t + 1;
    }
}

// Reference end of a SAM cigar text (pos is 1-based).
long samEnd(long pos1, const std::string& cigar)
{
    // end starts at the 0-based position, and each reference-consuming operation adds its length,
    // giving a 0-based exclusive end. For example, pos1 101 with "5S10M2D" gives 100 + 10 + 2 =
    // 112.
    long end = pos1 - 1, n = 0;
    for (char c : cigar) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + (c - '0');
            continue;
        }
        if (c == 'M' || c == 'D' || c == 'N' || c == '=' || c == 'X') end += n;
        n = 0;
    }
    return end;
}

// One input file opened through the readers with its merged header and a
// read group whose header is that header.
struct Input {
    std::unique_ptr<BAMHandle> bam;
    std::unique_ptr<ReadHeader> header;
    ReadGroup rg;
    bam1_t* rec = nullptr;

    explicit Input(const std::string& path)
    {
        bam.reset(openBAMHandle(path.c_str(), nullptr, false));
        std::vector<BAMHandle*> readers{bam.get()};
        // The header is merged in lenient mode without modifiers. Linking it to rg is what lets a
        // BAMRead built with &rg resolve contig names.
        header.reset(new ReadHeader(readers, nullptr, 0));
        rg.header = header.get();
        rec = bam1_init();
    }
    ~Input() { bam1_destroy(rec); }
    // Next record, or null at the end.
    const bam1_t* next()
    {
        // A positive return is a record, 0 is the end of the file and a negative value is a read
        // error.
        int rc = bam->bam_read1(rec);
        EXPECT_GE(rc, 0) << bam->errorText();
        return rc > 0 ? rec : nullptr;
    }
};

std::string qualText(const Read& r)
{
    const char* q = r.quals();
    // A first quality byte of 0xff is the BAM marker for absent qualities, which samtools prints
    // as "*". Otherwise each Phred value is shifted by 33.
    if (r.len == 0 || uint8_t(q[0]) == 0xff) return "*";
    std::string s;
    for (int i = 0; i < r.len; ++i) s += char(q[i] + 33);
    return s;
}

TEST(Read, RecordsMatchSamtoolsView)
{
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    // Files missing on the machine are skipped, but at least one must be checked, as the final
    // expectation requires.
    const std::string files[] = {
        std::string(RAVELITH_SOURCE_DIR) + "/example/reads.bam",
        "/usr/share/samtools/test/mpileup/mpileup.1.bam",
        "/usr/share/htslib-test/test/range.bam",
        "/usr/share/samtools/test/dat/view.fetch-pairs.bam",
        "/usr/share/samtools/test/bedcov/bedcov.bam",
    };
    int checked = 0;
    for (const std::string& path : files) {
        if (!fileExists(path)) continue;
        SCOPED_TRACE(path);
        std::istringstream sam(output("samtools view '" + path + "'"));
        Input in(path);
        bam1_t* out = bam1_init();
        std::string line;
        size_t n = 0;
        while (const bam1_t* b = in.next()) {
            ASSERT_TRUE(std::getline(sam, line)) << "more records than samtools shows";
            auto f = splitTabs(line);
            BAMRead r(b, &in.rg, false);
            ++n;
            SCOPED_TRACE(line.substr(0, 200));
            ASSERT_EQ(std::string(r.name), f[0]);
            ASSERT_EQ(std::to_string(r.flag), f[1]);
            const char* ctg = r.getContigName();
            ASSERT_EQ(ctg ? std::string(ctg) : "*", f[2]);
            // Read positions are 0-based and SAM text is 1-based, hence the +1 here and on the
            // mate position.
            ASSERT_EQ(std::to_string(r.pos + 1), f[3]);
            ASSERT_EQ(std::to_string(r.mapq), f[4]);
            ASSERT_EQ(r.n_cigar ? r.getCigarString() : "*", f[5]);
            if (r.n_cigar) {
                ASSERT_EQ(long(r.end), samEnd(r.pos + 1, f[5]));
            } else {
                // A read without a cigar ends one base after its start.
                ASSERT_EQ(long(r.end), long(r.pos) + 1);
            }
            const char* mctg = r.getMateContigName();
            // A mate on the same contig prints as "=" and an absent mate as "*". A null mate name
            // becomes "?" so the mismatch shows.
            ASSERT_EQ(r.mtid < 0 ? "*" : (r.mtid == r.tid ? "=" : std::string(mctg ? mctg : "?")), f[6]);
            ASSERT_EQ(std::to_string(r.mpos + 1), f[7]);
            ASSERT_EQ(std::to_string(r.isize), f[8]);
            ASSERT_EQ(r.len ? std::string(r.bases(), size_t(r.len)) : "*", f[9]);
            ASSERT_EQ(qualText(r), f[10]);
            if (r.n_cigar) {
                // The cigar is read as 32-bit words, so its address must be a multiple of 4.
                ASSERT_EQ(reinterpret_cast<uintptr_t>(r.cigar) % 4, 0u) << "cigar must be aligned";
            }

            // Writing back gives the record again (without a PG tag), and
            // the generic writer gives the same core, name, cigar, bases
            // and qualities.
            r.toBam(out);
            bam1_t* want = bam1_dup(b);
            // The BAMRead writer drops the PG tag, so the reference copy has it removed before the
            // byte comparison.
            bam1_strip_pg(want);
            ASSERT_EQ(out->data_len, want->data_len);
            ASSERT_EQ(std::memcmp(out->data, want->data, size_t(want->data_len)), 0);
            ASSERT_EQ(std::memcmp(&out->core, &want->core, sizeof(bam1_core_t)), 0);
            ASSERT_EQ(out->cachedEnd, int32_t(r.end));
            bam1_t* plain = bam1_init();
            // The qualified call bypasses the BAMRead override and uses the generic writer. That
            // writer emits no aux data, so only the part before the aux block is compared.
            r.Read::toBam(plain);
            const size_t prefix = size_t(b->data_len - b->l_aux);
            ASSERT_EQ(plain->data_len, int32_t(prefix));
            ASSERT_EQ(std::memcmp(plain->data, b->data, prefix), 0);
            ASSERT_EQ(plain->l_aux, 0);
            bam1_destroy(plain);
            bam1_destroy(want);
        }
        EXPECT_FALSE(std::getline(sam, line)) << "fewer records than samtools shows";
        EXPECT_GT(n, 0u);
        bam1_destroy(out);
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// Coverage of every position of a file counted through the segment cursor,
// against samtools depth -a -a (every contig; same flag filter, deletions
// not counted).
void compareDepth(const std::string& path)
{
    SCOPED_TRACE(path);
    Input in(path);
    const auto& contigs = in.header->contigs;
    std::vector<std::vector<uint32_t>> depth(contigs.size());
    // Each contig gets one zero counter per base.
    for (size_t i = 0; i < contigs.size(); ++i) depth[i].assign(contigs[i].length, 0);
    // Reads of each 1000-base window, walked window by window as a worker
    // does: a read is visited in every window it overlaps.
    const uint32_t exclude = BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP;
    std::vector<std::unique_ptr<BAMRead>> reads;
    while (const bam1_t* b = in.next())
        if ((b->core.flag & exclude) == 0 && b->core.tid >= 0) reads.emplace_back(new BAMRead(b, &in.rg, false));
    size_t first = 0;
    for (size_t t = 0; t < contigs.size(); ++t) {
        for (uint32_t w = 0; w < contigs[t].length; w += 1000) {
            const uint32_t we = std::min(w + 1000, contigs[t].length);
            // Skips reads on earlier contigs or ending at or before the window start. Later reads
            // that already ended still reach the cursor, which yields no segment for them inside
            // [w, we).
            while (first < reads.size() &&
                   (reads[first]->tid < int(t) || (reads[first]->tid == int(t) && reads[first]->end <= w)))
                ++first;
            // The walk stops at the first read on another contig or starting at or past the window
            // end.
            for (size_t i = first; i < reads.size() && reads[i]->tid == int(t) && uint32_t(reads[i]->pos) < we; ++i) {
                const Read& r = *reads[i];
                Read::SegmentIter it;
                // Only match segments are asked for, so deletions add no depth.
                r.initSegmentIter(it, w, we, SegMatch);
                while (r.nextSegment(it)) {
                    ASSERT_GE(it.sloc, int32_t(w));
                    ASSERT_LE(it.eloc, int32_t(we));
                    ASSERT_EQ(it.eoff - it.soff, it.eloc - it.sloc);
                    for (int32_t p = it.sloc; p < it.eloc; ++p) ++depth[t][size_t(p)];
                }
            }
        }
    }
    std::istringstream want(output("samtools depth -a -a '" + path + "'"));
    std::string line;
    size_t lines = 0, nonzero = 0;
    while (std::getline(want, line)) {
        auto f = splitTabs(line);
        int t = in.header->contigIndex.at(f[0]);
        // samtools depth prints 1-based positions.
        size_t p = std::stoul(f[1]) - 1;
        ASSERT_EQ(std::to_string(depth[size_t(t)][p]), f[2]) << line;
        ++lines;
        nonzero += f[2] != "0";
    }
    size_t total = 0;
    for (const auto& c : contigs) total += c.length;
    // With -a -a samtools prints every position of every contig, so the line count must equal the
    // summed contig lengths.
    EXPECT_EQ(lines, total);
    EXPECT_GT(nonzero, 0u);
}

TEST(Read, SegmentCoverageMatchesSamtoolsDepth)
{
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    int checked = 0;
    for (const std::string& path : {std::string(RAVELITH_SOURCE_DIR) + "/example/reads.bam",
                                    std::string("/usr/share/htslib-test/test/range.bam")}) {
        if (!fileExists(path)) continue;
        compareDepth(path);
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// ---- hand-made records ----------------------------------------------------

struct Rec {
    bam1_t* b;
    Rec(const char* name, int pos, const char* cigar, const std::string& bases, uint16_t flag = 0,
        const std::string& aux = std::string(), int tid = 0)
    {
        b = bam1_init();
        auto c = parseCigar(cigar);
        std::vector<uint8_t> q(bases.size());
        // Qualities run 10, 11, ... and repeat every 30 bases. The clip test below counts on these
        // values.
        for (size_t i = 0; i < q.size(); ++i) q[i] = uint8_t(10 + i % 30);
        int32_t end = pos + 1;
        if (bam1_build(b, name, int(std::strlen(name)), flag, tid, pos, end, 60, int(c.size()), c.data(), tid,
                       pos + 100, 150, int(bases.size()), bases.c_str(), q.data(), int(aux.size()),
                       reinterpret_cast<const uint8_t*>(aux.data())) != 0)
            std::abort();
    }
    ~Rec() { bam1_destroy(b); }
};

// A header with contigs chr1 (1000 bases) and chr2 (500), without inputs.
struct Header {
    std::unique_ptr<ReadHeader> h;
    ReadGroup rg;
    Header()
    {
        std::vector<BAMHandle*> none;
        // The merge accepts an empty list of inputs. The contigs are then filled in by hand, with
        // name pointers taken from the contigIndex keys.
        h.reset(new ReadHeader(none, nullptr, 0));
        h->contigIndex["chr1"] = 0;
        h->contigIndex["chr2"] = 1;
        h->contigs.push_back({h->contigIndex.find("chr1")->first.c_str(), 0, 1000});
        h->contigs.push_back({h->contigIndex.find("chr2")->first.c_str(), 0, 500});
        rg.header = h.get();
    }
};

std::string zTag(const char* tag, const std::string& text)
{
    // An aux field of two tag letters, type 'Z', the text and a terminating NUL. zTag("BI",
    // "ABCDEF") is 2 + 1 + 6 + 1 = 10 bytes.
    return std::string(tag, 2) + "Z" + text + std::string(1, '\0');
}

TEST(Read, ConstructionEndAndClass)
{
    Header h;
    Rec noCigar("r1", 99, "", "ACGT");
    EXPECT_EQ(BAMRead(noCigar.b, &h.rg).end, 100u);
    Rec inside("r1", 99, "4M", "ACGT");
    BAMRead a(inside.b, &h.rg);
    // 99 plus the 4 matched bases gives 103.
    EXPECT_EQ(a.end, 103u);
    EXPECT_STREQ(a.getContigName(), "chr1");
    EXPECT_EQ(a.cls & READ_CLASS_MALFORMED, 0);

    Rec past("r2", 995, "10M", "ACGTACGTAC");
    BAMRead b(past.b, &h.rg);
    // 995 + 10 = 1005 runs past chr1's 1000 bases, which marks the read malformed.
    EXPECT_EQ(b.end, 1005u);
    EXPECT_NE(b.cls & READ_CLASS_MALFORMED, 0) << "end beyond the contig";
    // selectKey carries the read class in its bits above 16.
    EXPECT_EQ(b.selectKey() >> 16, b.cls);

    BAMRead c(noCigar.b, nullptr);
    EXPECT_NE(c.cls & READ_CLASS_MALFORMED, 0) << "no read group";
    EXPECT_EQ(c.getContigName(), nullptr);

    // tid 7 lies beyond the two-contig table, so no name is found.
    Rec other("r3", 5, "4M", "ACGT", 0, "", 7);
    BAMRead d(other.b, &h.rg);
    EXPECT_EQ(d.getContigName(), nullptr) << "index beyond the table";

    // Names of every length leave the cigar aligned.
    for (const char* name : {"a", "ab", "abc", "abcd", "abcde"}) {
        Rec r(name, 10, "2S3M1I2D3M", "ACGTACGTA");
        BAMRead x(r.b, &h.rg);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(x.cigar) % 4, 0u) << name;
        EXPECT_EQ(x.getCigarString(), "2S3M1I2D3M");
        EXPECT_EQ(std::string(x.bases(), 9), "ACGTACGTA");
        EXPECT_EQ(x.bases(), x.bases()) << "decoded once";
        // Start 10 plus 3M, 2D and 3M on the reference gives 18; the soft clip and the insertion
        // add nothing.
        EXPECT_EQ(x.end, 18u);
    }
}

TEST(Read, IndelQualities)
{
    Header h;
    Rec plain("r", 10, "6M", "ACGTAC");
    BAMRead a(plain.b, &h.rg, true);
    // Both tags are appended, each of 2 tag letters + 1 type + 6 qualities + 1 NUL = 10 bytes.
    EXPECT_EQ(a.rec.l_aux, plain.b->l_aux + 2 * (6 + 4));
    EXPECT_EQ(a.rec.data_len, plain.b->data_len + 2 * (6 + 4));
    ASSERT_NE(a.insQuals(), nullptr);
    EXPECT_EQ(std::string(a.insQuals()), "NNNNNN");
    EXPECT_EQ(std::string(a.delQuals()), "NNNNNN");
    const uint8_t* bi = bam1_aux_get(&a.rec, "BI");
    const uint8_t* bd = bam1_aux_get(&a.rec, "BD");
    ASSERT_TRUE(bi && bd);
    EXPECT_LT(bi, bd) << "BI is appended first";
    EXPECT_EQ(bi[0], 'Z');

    // Present tags are found lazily; addIndelQuals completes a missing one.
    Rec withBi("r", 10, "6M", "ACGTAC", 0, zTag("BI", "ABCDEF"));
    BAMRead b(withBi.b, &h.rg, false);
    EXPECT_STREQ(b.insQuals(), "ABCDEF");
    // With only BI present, delQuals is null until addIndelQuals appends BD.
    EXPECT_EQ(b.delQuals(), nullptr);
    // Bases are decoded before the record grows, to check that they stay right afterwards.
    const char* before = b.bases();
    EXPECT_NE(before, nullptr);
    b.addIndelQuals();
    EXPECT_STREQ(b.insQuals(), "ABCDEF");
    EXPECT_STREQ(b.delQuals(), "NNNNNN");
    EXPECT_EQ(b.rec.l_aux, withBi.b->l_aux + 10);
    EXPECT_EQ(std::string(b.bases(), 6), "ACGTAC");

    Rec shortBi("short", 10, "6M", "ACGTAC", 0, zTag("BI", "ABCDE"));
    try {
        // With indel qualities requested, the length check runs at construction. With false it
        // runs on the first insQuals call.
        BAMRead c(shortBi.b, &h.rg, true);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Read short has BI length not consistent with seq length");
    }
    BAMRead lazy(shortBi.b, &h.rg, false);
    EXPECT_THROW(lazy.insQuals(), RuntimeError);
    Rec longBd("long", 10, "6M", "ACGTAC", 0, zTag("BD", "ABCDEFG"));
    try {
        BAMRead c(longBd.b, &h.rg, true);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Read long has BD length not consistent with seq length");
    }
}

TEST(Read, ArenaReads)
{
    // Built in an arena block, a read is the one the heap gives: fields,
    // bases, cigar, indel tags and the record written back; a read too large
    // for a slab falls back to the heap; both are deleted as any read.  The
    // same holds for reads built without room for their decoded bases, whose
    // bases are decoded apart, before and after the record grows.
    Header h;
    ReadArena arena;
    bam1_t* fromHeap = bam1_init();
    bam1_t* fromArena = bam1_init();
    // A read of kMaxBlock bases cannot fit in one block, which forces the heap fallback.
    const std::string huge(ReadArena::kMaxBlock, 'C');
    const std::string hugeCigar = std::to_string(huge.size()) + "M";
    struct Case {
        const char* name;
        const char* cigar;
        std::string bases;
        std::string aux;
        bool indel;
    } cases[] = {
        {"a", "2S3M1I2D3M", "ACGTACGTA", "", false},
        {"abcde", "6M", "ACGTAC", zTag("BI", "ABCDEF"), true},
        {"abc", "6M", "ACGTAC", zTag("BD", "ABCDEF"), false},
        {"huge", hugeCigar.c_str(), huge, "", true},
    };
    // room false builds the arena reads without space for decoded bases, so their bases are
    // decoded apart.
    for (const bool room : {true, false})
        for (const Case& c : cases) {
            Rec r(c.name, 10, c.cigar, c.bases, BAM_FPAIRED, c.aux);
            std::unique_ptr<Read> heap(new BAMRead(r.b, &h.rg, c.indel));
            std::unique_ptr<Read> built(BAMRead::make(arena, r.b, &h.rg, c.indel, room));
            ASSERT_NE(built, nullptr);
            EXPECT_EQ(std::string(built->bases(), c.bases.size()), c.bases) << c.name << room;
            for (Read* x : {heap.get(), built.get()}) {
                x->addIndelQuals();
                EXPECT_EQ(reinterpret_cast<uintptr_t>(x->cigar) % 4, 0u) << c.name;
            }
            EXPECT_EQ(built->getCigarString(), heap->getCigarString()) << c.name;
            EXPECT_EQ(std::string(built->bases(), c.bases.size()), c.bases) << c.name << room;
            EXPECT_EQ(built->end, heap->end);
            EXPECT_STREQ(built->name, c.name);
            EXPECT_STREQ(built->insQuals(), heap->insQuals()) << c.name;
            EXPECT_STREQ(built->delQuals(), heap->delQuals()) << c.name;
            heap->toBam(fromHeap);
            built->toBam(fromArena);
            ASSERT_EQ(fromArena->data_len, fromHeap->data_len) << c.name;
            EXPECT_EQ(std::memcmp(fromArena->data, fromHeap->data, size_t(fromHeap->data_len)), 0) << c.name;
        }
    // The peak counts only the small reads' slab; the huge read went to the heap.
    EXPECT_EQ(arena.peakSlabs(), 1u) << "the small reads share a slab";
    EXPECT_LE(arena.slabsMapped(), 1u);
    bam1_destroy(fromHeap);
    bam1_destroy(fromArena);
}

TEST(Read, WritingBack)
{
    Header h;
    std::string aux = zTag("PG", "bwa") + zTag("RG", "g1");
    Rec r("w", 10, "3S5M", "ACGTACGT", BAM_FPAIRED, aux);
    BAMRead a(r.b, &h.rg);
    a.flag |= BAM_FDUP;
    a.tid = 1;
    a.mtid = 1;
    bam1_t* out = bam1_init();
    Rec big("big-record-with-a-long-name", 1, "100M", std::string(100, 'A'));
    BAMRead large(big.b, &h.rg);
    large.toBam(out); // leaves a larger buffer to be reused
    uint8_t* buffer = out->data;
    // The smaller record is written into the buffer left by the larger one, so no new buffer is
    // allocated.
    a.toBam(out);
    EXPECT_EQ(out->data, buffer) << "buffer reused";
    EXPECT_EQ(out->core.flag, BAM_FPAIRED | BAM_FDUP);
    EXPECT_EQ(out->core.tid, 1);
    EXPECT_EQ(out->core.mtid, 1);
    // Start 10 plus 5M gives 15; the 3S clip takes no reference bases.
    EXPECT_EQ(out->cachedEnd, 15);
    // The writer drops the PG tag and keeps the RG tag.
    EXPECT_EQ(bam1_aux_get(out, "PG"), nullptr);
    ASSERT_NE(bam1_aux_get(out, "RG"), nullptr);

    // The generic writer packs lower-case bases as upper case and unknown
    // characters as N, never as '='.
    Read plain;
    plain.setFromBam(r.b);
    const std::string text = "acgTX.*n";
    // The sequence is swapped for a text with lower-case and non-base characters to test how the
    // generic writer packs them.
    plain.seq = text.c_str();
    plain.toBam(out);
    char decoded[8];
    bam1_get_seq(out, decoded, false);
    EXPECT_EQ(std::string(decoded, 8), "ACGTNNNN");
    EXPECT_EQ(out->l_aux, 0);
    // The bin is computed from the reference span 10 to 15.
    EXPECT_EQ(out->core.bin, bam_reg2bin(10, 15));
    bam1_destroy(out);
}

TEST(Read, AlignmentWindows)
{
    Header h;
    struct Case {
        int pos;
        const char* cigar;
        uint32_t beg, end;
        bool ok;
        int soff, eoff;
    } cases[] = {
        {100, "5S10M", 95, 200, true, 5, 15},
        {100, "10M5S", 100, 200, true, 0, 15},
        {100, "10M5S", 100, 105, true, 0, 5},
        {100, "5M3D5M", 106, 200, true, 5, 10}, // starts inside the deletion
        {100, "5M2I5M", 105, 200, true, 7, 12}, // insertion at the start: outside
        {100, "5M2I5M", 100, 105, true, 0, 7},  // insertion at the end: inside
        {100, "10M", 110, 200, false, 0, 0},
        {100, "10M", 0, 100, false, 0, 0},
        {103, "2H3S10M4S1H", 106, 108, true, 6, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cigar) + " " + std::to_string(c.beg));
        auto cig = parseCigar(c.cigar);
        uint32_t q = 0;
        // Only query-consuming operations count, so the record gets exactly as many bases as its
        // cigar needs.
        for (uint32_t w : cig)
            if (bam_cigar_query(int(w & 15))) q += w >> 4;
        Rec r("a", c.pos, c.cigar, std::string(q, 'A'));
        BAMRead read(r.b, &h.rg);
        int s = -1, e = -1;
        ASSERT_EQ(read.getAlignment(c.beg, c.end, s, e), c.ok);
        if (c.ok) {
            EXPECT_EQ(s, c.soff);
            EXPECT_EQ(e, c.eoff);
        }
    }
    // A cigar that needs more bases than the read has is an error.
    Rec noBases("nb", 100, "10M", "");
    BAMRead nb(noBases.b, &h.rg);
    int s, e;
    EXPECT_THROW(nb.getAlignment(100, 200, s, e), RuntimeError);
}

TEST(Read, SegmentCursor)
{
    Header h;
    Rec r("s", 100, "2H3S5M2I5M4D3M1S", std::string(19, 'A'));
    BAMRead read(r.b, &h.rg);
    struct Seg {
        char op;
        int sloc, eloc, soff, eoff, type, prev, next;
    };
    auto walk = [&](uint32_t b, uint32_t e, int mask) {
        std::vector<Seg> v;
        Read::SegmentIter it;
        read.initSegmentIter(it, b, e, mask);
        while (read.nextSegment(it))
            v.push_back({char(it.op), it.sloc, it.eloc, it.soff, it.eoff, it.type, it.prevType, it.nextType});
        return v;
    };
    // Whole read, every type.
    auto all = walk(0, 1000, SegMatch | SegInsertion | SegDeletion | SegSoftClip);
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[0].op, 'S');
    EXPECT_EQ(all[0].prev, 0) << "a hard clip counts as type 0";
    EXPECT_EQ(all[1].op, 'M');
    EXPECT_EQ(all[1].sloc, 100);
    EXPECT_EQ(all[1].soff, 3);
    EXPECT_EQ(all[2].op, 'I');
    EXPECT_EQ(all[2].sloc, 105);
    EXPECT_EQ(all[2].eloc, 105);
    EXPECT_EQ(all[2].eoff, 10);
    EXPECT_EQ(all[4].op, 'D');
    EXPECT_EQ(all[4].eloc, 114);
    EXPECT_EQ(all[6].op, 'S');
    EXPECT_EQ(all[6].next, 0) << "the last operation";

    // The insertion between two windows is reported once, in each window
    // whose edge it sits on, when only insertions are asked for.
    auto ins = walk(105, 106, SegInsertion);
    ASSERT_EQ(ins.size(), 1u);
    // The insertion occupies query offsets 8 to 10, between the two M blocks.
    EXPECT_EQ(ins[0].soff, 8);
    EXPECT_EQ(ins[0].eoff, 10);

    // Matches clipped to a window inside the second M: prev/next are the
    // segment's own type at the cut edges.
    auto m = walk(106, 108, SegMatch);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].sloc, 106);
    EXPECT_EQ(m[0].eloc, 108);
    // The second M starts at offset 10 on position 105, so 106 maps to 11 and 108 to 13.
    EXPECT_EQ(m[0].soff, 11);
    EXPECT_EQ(m[0].eoff, 13);
    EXPECT_EQ(m[0].prev, SegMatch);
    EXPECT_EQ(m[0].next, SegMatch);

    // A deletion starting at the window end ends the iteration.
    auto d = walk(100, 110, SegMatch | SegDeletion);
    // The two M blocks are returned. The deletion starting at 110 is not, and the last match
    // reports it as its next type.
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[1].eloc, 110);
    EXPECT_EQ(d[1].next, SegDeletion);
}

TEST(Read, ClipsOrderAndNames)
{
    Header h;
    Rec a("x", 3, "2H5S10M3S1H", std::string(18, 'A'));
    BAMRead r(a.b, &h.rg);
    int f, b;
    r.getSoftClips(f, b);
    EXPECT_EQ(f, 5);
    EXPECT_EQ(b, 3);
    r.getHardClips(f, b);
    EXPECT_EQ(f, 2);
    EXPECT_EQ(b, 1);
    // The start minus the clips falls below 0 and is returned as 0.
    EXPECT_EQ(r.getUnclippedStart(), 0);
    // Qualities 10, 11, ... : of the first five 10..14, two reach 13; of
    // the last three 25..27, all do.
    r.countClippedQuals(f, b, 13);
    EXPECT_EQ(f, 2);
    EXPECT_EQ(b, 3);
    Rec one("y", 10, "1H", "");
    BAMRead hOnly(one.b, &h.rg);
    hOnly.getHardClips(f, b);
    // A lone hard clip is counted as a front clip.
    EXPECT_EQ(f, 1);
    EXPECT_EQ(b, 0);

    Rec fwd("b", 5, "4M", "ACGT"), rev("a", 5, "4M", "ACGT", BAM_FREVERSE), fwd2("c", 5, "4M", "ACGT");
    BAMRead rf(fwd.b, &h.rg), rr(rev.b, &h.rg), rf2(fwd2.b, &h.rg);
    // Forward reads sort before reverse reads. Among reads on the same strand the name decides, so
    // b comes before c.
    EXPECT_LT(rf.compare(rr), 0) << "forward first, whatever the names";
    EXPECT_LT(rf.compare(rf2), 0);
    EXPECT_EQ(rf.compare(rf), 0);
    EXPECT_EQ(cigarToString(0, nullptr), "");
    Rec mate("m", 5, "4M", "ACGT", 0, "", 1);
    BAMRead rm(mate.b, &h.rg);
    // Rec passes tid as the mate's contig too, so tid 1 gives the mate contig chr2.
    EXPECT_STREQ(rm.getMateContigName(), "chr2");
}

} // namespace
