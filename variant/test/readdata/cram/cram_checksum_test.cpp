// M5 tags of the @SQ lines of a CRAM output: the cut of the references into
// chunks, and the checksums themselves against samtools dict and md5sum.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "readdata/cram/cram_checksum.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/sam_header.h"
#include "readdata/fasta/cram_ref.h"
#include "readdata/fasta/fa_handle.h"
#include "support/test_util.h"

using namespace testutil;

namespace {

// Computes MD5 through OpenSSL's EVP interface and renders it as lowercase hex, high nibble first,
// as an independent check of the M5 tags.
std::string md5Hex(const std::string& s)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

struct RefSeq {
    std::string name, seq;
};

// A FASTA of the contigs (60 bases a line) with its .fai.
std::string writeFasta(const TempDir& tmp, const std::vector<RefSeq>& contigs)
{
    std::string fa, fai;
    for (const RefSeq& c : contigs) {
        fa += ">" + c.name + "\n";
        // The offset is taken after the ">name" line, so the .fai points at the contig's first
        // base.
        const size_t off = fa.size();
        for (size_t i = 0; i < c.seq.size(); i += 60) fa += c.seq.substr(i, 60) + "\n";
        // The .fai fields are the name, the base count, the offset of the first base, 60 bases per
        // line and 61 bytes per line counting the newline.
        fai += c.name + "\t" + std::to_string(c.seq.size()) + "\t" + std::to_string(off) + "\t60\t61\n";
    }
    tmp.write("ref.fa.fai", fai);
    return tmp.write("ref.fa", fa);
}

std::string randomBases(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    // The low two bits of each draw pick the base, and the same seed always gives the same
    // sequence.
    for (char& c : s) c = "ACGT"[rng() & 3];
    return s;
}

// The M5 value of each @SQ line (empty when absent).
std::vector<std::string> m5Tags(sam_header_model* h)
{
    std::vector<std::string> out;
    for (int i = 0; i < sam_header_nref(h); i++) {
        sq_entry* e = sam_header_ref(h, i);
        sam_header_line* l = sam_header_find_line(h, "SQ", "SN", e->name);
        sam_header_tag* prev = nullptr;
        sam_header_tag* t = sam_header_find_tag(h, l, "M5", &prev);
        // The tag's text begins with "M5:", and the three-character skip leaves only the value.
        out.push_back(t ? std::string(t->str + 3) : std::string());
    }
    return out;
}

// Fills the M5 tags of `header` from the FASTA; the result of
// fill_sq_checksums, and the tags afterwards in *tags.
int fill(const TempDir& tmp, const std::string& fasta, const std::string& header, std::vector<std::string>* tags)
{
    FAHandle fa(fasta.c_str());
    // The output is opened for writing and its references are set from the parsed header before
    // the reference handle is attached, so fill_sq_checksums can look up each @SQ's sequence.
    cram_file* fd = cram_file_open(tmp.file("out.cram").c_str(), "w");
    EXPECT_NE(fd, nullptr);
    sam_header_model* h = sam_header_parse(header.c_str(), 0);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(cram_refs_from_header(fd, h), 0);
    CRAMRef* ref = CRAMRef::acquire(&fa);
    cram_set_ref_handle(fd, ref);
    int r = fill_sq_checksums(fd, h);
    *tags = m5Tags(h);
    sam_header_release(h);
    // The reference handle is detached before the file is closed, and the acquired reference is
    // released only after the close.
    cram_set_ref_handle(fd, nullptr);
    fd->mode = 'r';
    cram_file_close(fd);
    CRAMRef::release(&fa);
    return r;
}

std::string sqLines(const std::vector<RefSeq>& contigs)
{
    // No M5 tags are written, so fill_sq_checksums must compute every one.
    std::string h = "@HD\tVN:1.6\n";
    for (const RefSeq& c : contigs) h += "@SQ\tSN:" + c.name + "\tLN:" + std::to_string(c.seq.size()) + "\n";
    return h;
}

} // namespace

TEST(CramChecksum, ChunksFollowTheTotalLength)
{
    struct Case {
        const char* what;
        std::vector<int64_t> lengths;
        std::vector<sq_checksum_bounds> expect; // all 16 slots
    };
    // Closes the plan after the given slots: one slot from the last end (or 0) to n with the given
    // clone flag, then empty [n, n) slots without clone. For "one reference" this gives
    // {0,1,true}, {1,1,true} and fourteen {1,1,false}.
    auto slots = [](std::vector<sq_checksum_bounds> head, int32_t n, bool cloneNext) {
        if ((int)head.size() < CRAM_CHECKSUM_CHUNKS) head.push_back({head.empty() ? 0 : head.back().end, n, cloneNext});
        while ((int)head.size() < CRAM_CHECKSUM_CHUNKS) head.push_back({n, n, false});
        return head;
    };
    std::vector<sq_checksum_bounds> twenty, seventeen;
    for (int i = 0; i < 10; i++) twenty.push_back({2 * i, 2 * i + 2, true});
    for (int i = 0; i < 16; i++) seventeen.push_back({i, i + 1, true});
    // In "one long, small ones" the 1000-base reference gets its own slot, {0,1}, and the three
    // 1-base references share the next, {1,4}.
    const Case cases[] = {
        {"one reference", {5000}, slots({{0, 1, true}}, 1, true)},
        // threshold 1.25 references: a chunk closes after every two; the
        // eleventh slot is empty but still has a clone.
        {"twenty equal", std::vector<int64_t>(20, 1000), slots(twenty, 20, true)},
        // threshold 2: every reference closes a chunk; the seventeenth is in
        // no slot.
        {"seventeen of two bases", std::vector<int64_t>(17, 2), seventeen},
        {"no reference", {}, slots({}, 0, true)},
        {"one long, small ones", {1000, 1, 1, 1}, slots({{0, 1, true}}, 4, true)},
    };
    for (const Case& c : cases) {
        sq_checksum_bounds got[CRAM_CHECKSUM_CHUNKS];
        // The plan fills all CRAM_CHECKSUM_CHUNKS slots, including those no reference reaches.
        sq_checksum_plan(c.lengths.data(), (int32_t)c.lengths.size(), got);
        ASSERT_EQ(c.expect.size(), (size_t)CRAM_CHECKSUM_CHUNKS) << c.what;
        for (int k = 0; k < CRAM_CHECKSUM_CHUNKS; k++) {
            EXPECT_EQ(got[k].first, c.expect[k].first) << c.what << " slot " << k;
            EXPECT_EQ(got[k].end, c.expect[k].end) << c.what << " slot " << k;
            EXPECT_EQ(got[k].clone, c.expect[k].clone) << c.what << " slot " << k;
        }
    }
}

TEST(CramChecksum, M5EqualsSamtoolsDict)
{
    struct Case {
        const char* what;
        std::vector<RefSeq> contigs;
    };
    std::vector<RefSeq> twenty, seventeen;
    for (int i = 0; i < 20; i++) twenty.push_back({"r" + std::to_string(i), randomBases(3000, 100 + i)});
    for (int i = 0; i < 17; i++) seventeen.push_back({"s" + std::to_string(i), randomBases(2, 200 + i)});
    const Case cases[] = {
        {"four bases", {{"acgt", "ACGT"}}},
        {"one reference", {{"chr1", randomBases(70001, 1)}}},
        {"twenty equal references", twenty},
        {"seventeen references of two bases", seventeen},
        // Read in three steps: 1-4194304, 4194305-8388608, 8388609-10000000.
        {"ten million bases", {{"big", randomBases(10000000, 7)}, {"small", randomBases(100, 8)}}},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const std::string fasta = writeFasta(tmp, c.contigs);
        std::vector<std::string> tags;
        ASSERT_EQ(fill(tmp, fasta, sqLines(c.contigs), &tags), 0) << c.what;
        ASSERT_EQ(tags.size(), c.contigs.size());
        for (size_t i = 0; i < c.contigs.size(); i++)
            EXPECT_EQ(tags[i], md5Hex(c.contigs[i].seq)) << c.what << " " << i;
        // Runs only when samtools is installed and there are fewer than five contigs, so the large
        // cases are checked against md5Hex alone.
        if (haveTool("samtools") && c.contigs.size() < 5) {
            const std::string dict = output("samtools dict " + shellQuote(fasta));
            for (size_t i = 0; i < c.contigs.size(); i++)
                EXPECT_NE(dict.find("M5:" + tags[i]), std::string::npos) << c.what << "\n" << dict;
        }
    }
    // A fixed digest of "ACGT" checks md5Hex itself, so the comparisons above cannot both be wrong
    // in the same way.
    EXPECT_EQ(md5Hex("ACGT"), "f1f8f4bf413b16ad135722aa4591043e");
}

TEST(CramChecksum, PresentTagsStayAndFailuresAreReported)
{
    TempDir tmp;
    const std::vector<RefSeq> contigs = {{"a", randomBases(500, 3)}, {"b", randomBases(700, 4)}};
    const std::string fasta = writeFasta(tmp, contigs);
    std::vector<std::string> tags;
    // Every line carries M5 already: nothing is computed or changed, even a
    // value that is not the sequence's.
    const std::string given = "@SQ\tSN:a\tLN:500\tM5:00000000000000000000000000000000\n"
                              "@SQ\tSN:b\tLN:700\tM5:" +
                              md5Hex(contigs[1].seq) + "\n";
    ASSERT_EQ(fill(tmp, fasta, given, &tags), 0);
    EXPECT_EQ(tags[0], "00000000000000000000000000000000");
    EXPECT_EQ(tags[1], md5Hex(contigs[1].seq));
    // One line with, one without.
    ASSERT_EQ(fill(tmp, fasta, "@SQ\tSN:a\tLN:500\tM5:abc\n@SQ\tSN:b\tLN:700\n", &tags), 0);
    EXPECT_EQ(tags[0], "abc");
    EXPECT_EQ(tags[1], md5Hex(contigs[1].seq));
    // A reference the FASTA does not hold, or longer than it: -1.
    EXPECT_EQ(fill(tmp, fasta, "@SQ\tSN:a\tLN:500\n@SQ\tSN:zz\tLN:10\n", &tags), -1);
    EXPECT_EQ(fill(tmp, fasta, "@SQ\tSN:a\tLN:501\n", &tags), -1);
}
