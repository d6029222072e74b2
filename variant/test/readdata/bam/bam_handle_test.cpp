// BAM reading: every record of Debian's test BAMs against samtools view,
// region queries and window walks on a simulated BAM against samtools, and
// the handling of corrupt files.
#include "readdata/bam/bam_handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/bam/cram_probe.h"
#include "support/test_util.h"

namespace fs = std::filesystem;

namespace {

using testutil::shellQuote;

// Formats with printf's %g, as samtools view does for float tags: six significant digits with
// trailing zeros dropped, so 0.5 gives "0.5" and 1234567 gives "1.23457e+06".
void appendG(std::string& s, double v)
{
    char b[64];
    std::snprintf(b, sizeof b, "%g", v);
    s += b;
}

// One record as SAM text, as samtools view prints it.
std::string samLine(const bam1_t* b, const bam1_header_t* h)
{
    const bam1_core_t& c = b->core;
    // Any reference id that is negative, past n_targets, or has no header to look it up in prints
    // as "*".
    auto name = [h](int tid) -> std::string {
        return tid < 0 || !h || tid >= h->n_targets ? "*" : h->target_name[tid];
    };
    std::string s = bam1_qname(b);
    // The record's positions are zero-based and SAM's are one-based: a stored pos of 9 prints as
    // 10, and an unplaced pos of -1 prints as 0.
    s += '\t' + std::to_string(c.flag) + '\t' + name(c.tid) + '\t' + std::to_string(c.pos + 1) + '\t' +
         std::to_string(c.mapq) + '\t';
    // A record without CIGAR operations shows "*" in that column; the loop below then adds
    // nothing.
    if (c.n_cigar == 0) s += '*';
    const uint32_t* cig = bam1_cigar(b);
    for (int k = 0; k < c.n_cigar; ++k) {
        // Each CIGAR word packs the length in its upper 28 bits and the operation code in its low
        // 4 bits, which index the letter table: 50 << 4 | 4 gives "50S".
        uint32_t w = bam1_cigar_word(cig, k);
        s += std::to_string(w >> 4);
        s += "MIDNSHP=XB"[w & 0xf];
    }
    s += '\t';
    // A mate on the record's own reference prints as "=", a missing mate reference as "*".
    s += c.mtid < 0 ? "*" : (c.mtid == c.tid ? "=" : name(c.mtid));
    s += '\t' + std::to_string(c.mpos + 1) + '\t' + std::to_string(c.isize) + '\t';
    // With no bases, both SEQ and QUAL are "*".
    if (c.l_qseq == 0) {
        s += "*\t*";
    } else {
        std::string seq(static_cast<size_t>(c.l_qseq), ' ');
        bam1_get_seq(b, seq.data(), false);
        s += seq + '\t';
        const uint8_t* q = bam1_qual(b);
        // A first quality byte of 0xff marks absent qualities. Otherwise each score is printed
        // with 33 added, so a score of 30 prints as '?'.
        if (q[0] == 0xff)
            s += '*';
        else
            for (int i = 0; i < c.l_qseq; ++i) s += static_cast<char>(q[i] + 33);
    }
    // Each listed field points at its two tag letters, so f + 2 is the type letter and the value
    // follows that.
    std::vector<const uint8_t*> fields;
    bam1_aux_list(b, fields);
    for (const uint8_t* f : fields) {
        s += '\t';
        s += static_cast<char>(f[0]);
        s += static_cast<char>(f[1]);
        const uint8_t* v = f + 2;
        switch (v[0]) {
        case 'A':
            s += ":A:";
            s += static_cast<char>(v[1]);
            break;
        case 'c':
        case 'C':
        case 's':
        case 'S':
        case 'i':
            // The small and signed integer types all print with the single SAM type i, as samtools
            // prints them.
            s += ":i:" + std::to_string(bam1_aux_int(v));
            break;
        case 'I':
            // The unsigned 32-bit type goes through uint32_t so that it keeps its full unsigned
            // range in the text.
            s += ":i:" + std::to_string(static_cast<uint32_t>(bam1_aux_int(v)));
            break;
        case 'f':
            s += ":f:";
            appendG(s, bam1_aux_float(v));
            break;
        case 'd':
            s += ":d:";
            appendG(s, bam1_aux_double(v));
            break;
        case 'Z':
        case 'H':
            // Z and H values are NUL-terminated strings; each prints after its own type letter.
            s += std::string(":") + static_cast<char>(v[0]) + ":" + bam1_aux_string(v);
            break;
        // A B array holds its element type at v[1], a 4-byte count at v[2..5] and the elements
        // from v + 6. The elements are copied out with memcpy because they need not be aligned.
        case 'B': {
            char t = static_cast<char>(v[1]);
            uint32_t n;
            std::memcpy(&n, v + 2, 4);
            s += ":B:";
            s += t;
            const uint8_t* e = v + 6;
            for (uint32_t i = 0; i < n; ++i) {
                s += ',';
                switch (t) {
                case 'c':
                    // A 'c' element is the same byte read as signed, so 0xff prints as -1 while
                    // 'C' prints it as 255.
                    s += std::to_string(static_cast<int8_t>(e[i]));
                    break;
                case 'C':
                    s += std::to_string(e[i]);
                    break;
                case 's': {
                    int16_t x;
                    std::memcpy(&x, e + 2 * i, 2);
                    s += std::to_string(x);
                    break;
                }
                case 'S': {
                    uint16_t x;
                    std::memcpy(&x, e + 2 * i, 2);
                    s += std::to_string(x);
                    break;
                }
                case 'i': {
                    int32_t x;
                    std::memcpy(&x, e + 4 * i, 4);
                    s += std::to_string(x);
                    break;
                }
                case 'I': {
                    uint32_t x;
                    std::memcpy(&x, e + 4 * i, 4);
                    s += std::to_string(x);
                    break;
                }
                case 'f': {
                    float x;
                    std::memcpy(&x, e + 4 * i, 4);
                    appendG(s, x);
                    break;
                }
                }
            }
            break;
        }
        }
    }
    return s;
}

// All records of a file through bam_read1, as SAM text.  -1 status when the
// reader failed.
std::vector<std::string> readAll(const std::string& path, int* status, std::string* error = nullptr)
{
    // Records read before a failure are still returned. The caller tells a partial read from a
    // full one only by the -1 status.
    std::vector<std::string> lines;
    *status = 0;
    std::unique_ptr<BAMHandle> h;
    try {
        // Opening can throw; the exception text becomes the error.
        h.reset(openBAMHandle(path.c_str(), nullptr, false));
    } catch (const Exception& e) {
        if (error) *error = e.what();
        *status = -1;
        return lines;
    }
    if (h->readHeader() < 0) {
        if (error) *error = h->errorText();
        *status = -1;
        return lines;
    }
    bam1_t* b = nullptr;
    // bam_read1 answers > 0 for each record, 0 at the end and < 0 on a read error. b starts null
    // and is destroyed once after the loop.
    int r;
    while ((r = h->bam_read1(b)) > 0) lines.push_back(samLine(b, h->header));
    if (r < 0) {
        if (error) *error = h->errorText();
        *status = -1;
    }
    bam1_destroy(b);
    return lines;
}

// Every record's SAM text must equal samtools' line for that record. A file samtools refuses must
// also be refused by ours. Over 20 files must be compared, so that a near-empty installation does
// not pass quietly.
TEST(BamHandle, DebianTestBamsMatchSamtools)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    auto bams = testutil::packageFiles(".bam");
    if (bams.empty()) GTEST_SKIP() << "no Debian test BAMs installed";
    int compared = 0;
    for (const std::string& f : bams) {
        int st = 0;
        // samtools' standard error is discarded; st carries its exit status, which decides whether
        // the file counts as refused.
        auto want = testutil::lines(testutil::capture("samtools view --no-PG " + shellQuote(f) + " 2>/dev/null", &st));
        int ours = 0;
        std::string err;
        auto got = readAll(f, &ours, &err);
        if (st != 0) {
            // samtools refuses it: ours must refuse it cleanly too.
            EXPECT_EQ(-1, ours) << f;
            continue;
        }
        ASSERT_EQ(0, ours) << f << ": " << err;
        ASSERT_EQ(want.size(), got.size()) << f;
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(want[i], got[i]) << f << " record " << i;
        ++compared;
    }
    EXPECT_GT(compared, 20);
}

TEST(BamHandle, DamagedCramInputIsRecognisedAndRefused)
{
    testutil::TempDir tmp;
    std::string cram = tmp / "x.cram";
    {
        std::ofstream o(cram, std::ios::binary);
        // 4 magic bytes plus 22 filler bytes plus "rest" make a 30-byte file: isCramFile must
        // accept it, while opening it must fail with a message naming the path.
        o << "CRAM" << std::string(22, '\3') << "rest";
    }
    EXPECT_TRUE(isCramFile(cram.c_str()));
    try {
        delete openBAMHandle(cram.c_str(), nullptr, true);
        FAIL() << "a damaged CRAM input opened";
    } catch (const Exception& e) {
        EXPECT_NE(nullptr, std::strstr(e.what(), ("Failed to open cram file " + cram).c_str())) << e.what();
    }
    std::string shortFile = tmp / "short";
    {
        std::ofstream o(shortFile, std::ios::binary);
        o << "CRAM";
    }
    // A file of just the 4 magic bytes must not count as CRAM, and neither must a missing path.
    EXPECT_FALSE(isCramFile(shortFile.c_str()));
    EXPECT_FALSE(isCramFile((tmp / "missing").c_str()));
    // Debian's CRAM files are recognised, its BAM files are not.
    int crams = 0;
    // dpkg -L lists the files the package installed. Only regular .cram files of at least 26 bytes
    // are expected to be recognised, matching the short-file case above.
    for (const std::string& f : testutil::lines(testutil::capture("dpkg -L htslib-test 2>/dev/null"))) {
        if (f.size() > 5 && f.compare(f.size() - 5, 5, ".cram") == 0 && fs::is_regular_file(f) &&
            fs::file_size(f) >= 26) {
            EXPECT_TRUE(isCramFile(f.c_str())) << f;
            ++crams;
        }
    }
    for (const std::string& f : testutil::packageFiles(".bam")) EXPECT_FALSE(isCramFile(f.c_str())) << f;
    if (crams == 0) GTEST_LOG_(INFO) << "no CRAM files installed";
}

// ---- hand-made files -----------------------------------------------------------------

// Writes a BAM whose header has the given targets, then the raw record
// blocks (each a full record with its block_size), then EOF.
void writeRaw(const std::string& path, const std::vector<std::pair<std::string, uint32_t>>& targets,
              const std::vector<std::string>& blocks, const std::string& magic = "BAM\1", int32_t nRefOverride = -2)
{
    // The header layout is the magic, l_text, the text, n_ref, then for each target its name
    // length (counting the NUL), the name and its length.
    BGZFHandle* out = new BGZFHandle(IOHandle::open(path.c_str(), "w"), -1);
    std::string text = "@HD\tVN:1.6\tSO:coordinate\n";
    auto w32 = [&](int32_t v) { out->write(&v, 4); };
    out->write(magic.data(), magic.size());
    w32(static_cast<int32_t>(text.size()));
    out->write(text.data(), text.size());
    // -2 means "use the real target count", so that the header tests can write counts that
    // disagree with the list, such as -1.
    w32(nRefOverride != -2 ? nRefOverride : static_cast<int32_t>(targets.size()));
    for (const auto& t : targets) {
        w32(static_cast<int32_t>(t.first.size() + 1));
        out->write(t.first.c_str(), t.first.size() + 1);
        w32(static_cast<int32_t>(t.second));
    }
    // The flush ends the header's BGZF block, so the record blocks start in a block of their own.
    out->flush();
    for (const std::string& b : blocks) out->write(b.data(), b.size());
    out->close();
    delete out;
}

// Builds one record by hand: a single CIGAR operation of length lqseq, whose code in the low 4
// bits is 0, followed by filler bases and qualities. blockDelta makes block_size disagree with the
// real content; mtid sets the mate reference.
std::string rawRecord(int32_t tid, int32_t pos, const std::string& name, int lqseq = 4, int ncigar = 1,
                      int32_t blockDelta = 0, int32_t mtid = -1)
{
    std::string data = name;
    data += '\0';
    uint32_t cig = static_cast<uint32_t>(lqseq) << 4;
    for (int k = 0; k < ncigar; ++k) data.append(reinterpret_cast<const char*>(&cig), 4);
    // The bases are packed two per byte, so 4 bases take 2 bytes and 5 take 3.
    data.append(static_cast<size_t>((lqseq + 1) / 2), '\x11');
    data.append(static_cast<size_t>(lqseq), '\x1e');
    std::string r;
    auto p32 = [&](uint32_t v) { r.append(reinterpret_cast<const char*>(&v), 4); };
    // block_size counts the 32-byte core plus the variable data, not its own 4 bytes. For "r1" the
    // data is 3 + 4 + 2 + 4 = 13 bytes, giving 45; a blockDelta of -8 gives 37, so the block ends
    // inside the CIGAR.
    p32(static_cast<uint32_t>(32 + data.size() + blockDelta));
    p32(static_cast<uint32_t>(tid));
    p32(static_cast<uint32_t>(pos));
    // This word packs the bin in its upper 16 bits, the mapping quality in the middle byte and the
    // name length (counting the NUL) in the low byte.
    p32(4680u << 16 | 60u << 8 | static_cast<uint32_t>(name.size() + 1));
    // Flag 0 in the upper half, the CIGAR operation count in the lower.
    p32(0u << 16 | static_cast<uint32_t>(ncigar));
    p32(static_cast<uint32_t>(lqseq));
    p32(static_cast<uint32_t>(mtid));
    // The mate position is -1 and the template length 0.
    p32(static_cast<uint32_t>(-1));
    p32(0);
    return r + data;
}

struct ReadResult {
    int result;
    int code;
    int records;
};

// result is the last bam_read1 answer, code the handle's error code after that answer, and records
// the count read before the stop. A header failure returns -1 with the header's error code and no
// records.
ReadResult readFile(const std::string& path)
{
    BAMImpl h(path.c_str());
    h.open("r");
    ReadResult rr{0, 0, 0};
    if (h.readHeader() < 0) return {-1, h.errorCode(), 0};
    bam1_t* b = nullptr;
    while ((rr.result = h.bam_read1(b)) > 0) rr.records++;
    rr.code = h.errorCode();
    bam1_destroy(b);
    return rr;
}

// The expected codes are what the reader reports: 128 for reference ids out of range, 256 for an
// empty name and 64 for block sizes that do not fit. Every bad case must stop before giving any
// record.
TEST(BamHandle, CorruptFilesAreReadErrors)
{
    testutil::TempDir tmp;
    const std::vector<std::pair<std::string, uint32_t>> t1{{"chr1", 1000}};
    struct Case {
        const char* what;
        std::vector<std::string> blocks;
        int result, code, records;
    } cases[] = {
        {"good", {rawRecord(0, 10, "r1"), rawRecord(-1, -1, "r2")}, 0, 0, 2},
        {"tid equal to n_ref", {rawRecord(1, 10, "r1")}, -1, 128, 0},
        {"tid below -1", {rawRecord(-5, 10, "r1")}, -1, 128, 0},
        {"mate tid out of range", {rawRecord(0, 10, "r1", 4, 1, 0, 3)}, -1, 128, 0},
        {"empty name", {rawRecord(0, 10, "")}, -1, 256, 0},
        {"cigar beyond block", {rawRecord(0, 10, "r1", 4, 1, -8)}, -1, 64, 0},
        {"block beyond file", {rawRecord(0, 10, "r1", 4, 1, 5000)}, -1, 64, 0},
        {"negative block", {rawRecord(0, 10, "r1", 4, 1, -1000)}, -1, 64, 0},
        {"huge block", {rawRecord(0, 10, "r1", 4, 1, 0x7ff00000)}, -1, 64, 0},
        {"cut inside a record", {rawRecord(0, 10, "r1").substr(0, 20)}, -1, 64, 0},
        {"cut after the core", {rawRecord(0, 10, "r1").substr(0, 36)}, -1, 64, 0},
    };
    for (const auto& c : cases) {
        std::string p = tmp / "c.bam";
        writeRaw(p, t1, c.blocks);
        ReadResult rr = readFile(p);
        EXPECT_EQ(c.result, rr.result) << c.what;
        EXPECT_EQ(c.code, rr.code) << c.what;
        EXPECT_EQ(c.records, rr.records) << c.what;
    }
    // A name whose NUL is not its last byte.
    std::string bad = rawRecord(0, 10, "r1");
    // Byte 36 is the name's first letter. Setting byte 37 to NUL turns "r1" into 'r' followed by
    // two NULs, which keeps l_read_name at 3 while ending the name early.
    bad[36 + 1] = '\0';
    writeRaw(tmp / "n.bam", t1, {bad});
    EXPECT_EQ(64, readFile(tmp / "n.bam").code);
}

TEST(BamHandle, CorruptHeadersAreRefused)
{
    testutil::TempDir tmp;
    std::string p = tmp / "h.bam";
    // A wrong fourth magic byte must be refused with code 32 and this exact message.
    writeRaw(p, {{"chr1", 10}}, {}, "BAM\2");
    BAMImpl a(p.c_str());
    a.open("r");
    EXPECT_EQ(-1, a.readHeader());
    EXPECT_EQ(32, a.errorCode());
    EXPECT_STREQ("Invalid BAM header", a.errorText());
    // A negative reference count and one far beyond the file must both be refused, not used to
    // size anything.
    for (int32_t n : {-1, 0x7fffffff}) {
        writeRaw(p, {{"chr1", 10}}, {}, "BAM\1", n);
        BAMImpl h(p.c_str());
        h.open("r");
        EXPECT_EQ(-1, h.readHeader()) << n;
        EXPECT_EQ(32, h.errorCode()) << n;
    }
    // n_ref 0 and an empty text are fine.
    writeRaw(p, {}, {});
    BAMImpl e(p.c_str());
    e.open("r");
    ASSERT_EQ(0, e.readHeader());
    EXPECT_EQ(0, e.header->n_targets);
    // A file of three bytes.
    {
        // Just the three magic letters, cut before the fourth magic byte and the rest of the
        // header.
        BGZFHandle* out = new BGZFHandle(IOHandle::open(p.c_str(), "w"), -1);
        out->write("BAM", 3);
        out->close();
        delete out;
    }
    BAMImpl s(p.c_str());
    s.open("r");
    EXPECT_EQ(-1, s.readHeader());
    EXPECT_EQ(32, s.errorCode());
}

TEST(BamHandle, WriteRefusesEmptyNameAndRoundTrips)
{
    testutil::TempDir tmp;
    std::string src = tmp / "src.bam";
    writeRaw(src, {{"chr1", 1000}}, {rawRecord(0, 10, "r1"), rawRecord(0, 20, "r2")});
    BAMImpl in(src.c_str());
    in.open("r");
    ASSERT_EQ(0, in.readHeader());
    std::string dst = tmp / "dst.bam";
    BAMImpl out(dst.c_str());
    out.open("w");
    out.setHeader(in.header);
    ASSERT_EQ(0, out.writeHeader());
    bam1_t* b = nullptr;
    while (in.bam_read1(b) > 0) ASSERT_GT(out.write(b), 0);
    // A name length of 1 leaves only the terminating NUL, i.e. an empty name, which the writer
    // must refuse with code 256.
    b->core.l_qname = 1;
    EXPECT_EQ(-1, out.write(b));
    EXPECT_EQ(256, out.errorCode());
    EXPECT_STREQ("output empty query name", out.errorText());
    bam1_destroy(b);
    // out was given in's header pointer; the pointer is cleared before out closes.
    out.setHeader(nullptr);
    ASSERT_EQ(0, out.close());
    int st = 0;
    auto a = readAll(src, &st);
    auto c = readAll(dst, &st);
    EXPECT_EQ(0, st);
    // The copy must read back as the same SAM lines as the source.
    EXPECT_EQ(a, c);
    if (testutil::haveTool("samtools")) {
        EXPECT_EQ(0, std::system(("samtools quickcheck " + shellQuote(dst)).c_str()));
    }
}

// Counts the index queries of a fetch state.
struct CountingState : BAMHandle::FetchState {
    using BAMHandle::FetchState::FetchState;
    int queries = 0;
    // Counts each index query and then answers it as the base state does, so the walks can check
    // how often the index was used.
    void queryIndex(int t, Locus b, Locus e, std::vector<std::pair<uint64_t, uint64_t>>& out) override
    {
        ++queries;
        BAMHandle::FetchState::queryIndex(t, b, e, out);
    }
};

// Records far apart: windows without records, before the first record and
// between records, continue without new index queries.
TEST(BamHandle, SparseWindowWalk)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    testutil::TempDir tmp;
    std::string path = tmp / "sparse.bam";
    // Far-apart starts, one at 16383, on a 300000-long contig. Each read covers 50 bases.
    const std::vector<int32_t> starts = {5000, 5100, 16383, 40000, 41000, 200000, 299990};
    {
        BAMImpl out(path.c_str());
        out.open("w");
        bam1_header_t h{};
        char name[] = "chr1";
        char* names[] = {name};
        uint32_t lens[] = {300000};
        std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:300000\n";
        h.n_targets = 1;
        h.target_name = names;
        h.target_len = lens;
        h.text = text.data();
        h.l_text = static_cast<uint32_t>(text.size());
        out.setHeader(&h);
        ASSERT_EQ(0, out.writeHeader());
        bam1_t* b = bam1_init();
        uint32_t cig = 50 << 4;
        std::string bases(50, 'A');
        int k = 0;
        for (int32_t p : starts) {
            std::string n = "r" + std::to_string(k++);
            ASSERT_EQ(0, bam1_build(b, n.c_str(), static_cast<int>(n.size()), 0, 0, p, p + 50, 60, 1, &cig, -1, -1, 0,
                                    50, bases.c_str(), nullptr, 0, nullptr));
            ASSERT_GT(out.write(b), 0);
        }
        bam1_destroy(b);
        out.setHeader(nullptr);
        ASSERT_EQ(0, out.close());
    }
    ASSERT_EQ(0, std::system(("samtools index " + shellQuote(path)).c_str()));
    // Each walk, starting at 0, 3000 or 17000, goes window by window through a fresh handle and
    // state. It must give every read that ends at or after its first window in order, with one
    // index query and at most one seek.
    for (uint32_t first : {0u, 3000u, 17000u}) {
        std::unique_ptr<BAMHandle> h(openBAMHandle(path.c_str(), nullptr, true));
        ASSERT_EQ(0, h->readHeader());
        auto fs = std::make_unique<CountingState>(h.get());
        std::vector<int32_t> got;
        for (uint32_t w = first; w < 300000; w += 1000) {
            for (fs->seek(0, w, w + 1000, w); fs->current; fs->next()) {
                // The first window also gives records overlapping its start.
                got.push_back(fs->current->core.pos);
            }
        }
        std::vector<int32_t> want;
        // For first = 17000 the read at 16383 ends at 16433 and is left out, so 40000 is the first
        // one expected.
        for (int32_t p : starts)
            if (p + 50 >= static_cast<int32_t>(first)) want.push_back(p);
        EXPECT_EQ(want, got) << first;
        EXPECT_EQ(1, fs->queries) << first;
        EXPECT_LE(h->stats.seeks, 1) << first;
    }
}

// ---- simulated data ---------------------------------------------------------------------

// A coordinate-sorted, indexed BAM of about 280,000 reads (150-fold) simulated with
// art_illumina and aligned with bwa, plus a few unmapped pairs.  Empty when a
// tool is missing (the test is skipped) or a step fails (the test fails).  Made once per build
// tree and shared (read only) by the runs of the test.
std::string simulateBam()
{
    const std::string missing = testutil::missingTools({"samtools", "art_illumina", "bwa"});
    if (!missing.empty()) {
        testutil::requireSetup(missing, "");
        return "";
    }
    std::string ref = std::string(RAVELITH_SOURCE_DIR) + "/example/ref.fa";
    // Without the source tree's example reference, the reference from Debian's htslib test package
    // is used.
    if (!fs::exists(ref)) ref = "/usr/share/htslib-test/test/ce.fa";
    auto run = [](const std::string& script) {
        return std::system(("bash -c " + shellQuote("set -e; " + script)).c_str()) == 0;
    };
    // sharedData builds the directory once under this key with the callback. A callback answering
    // false gives an empty result, which is reported below.
    const std::string data = testutil::sharedData("bam_handle_sim_v2", [&](const std::string& d) {
        if (!run("cd " + shellQuote(d) + "; cp " + shellQuote(ref) +
                 " ref.fa; bwa index ref.fa 2>/dev/null; "
                 "art_illumina -q -ss HS25 -i ref.fa -p -l 100 -f 150 -m 350 -s 40 -rs 7 -na -o s_ "
                 ">/dev/null 2>&1"))
            return false;
        {
            // Twenty random 100-base pairs, fixed by seed 3 so every build makes the same ones,
            // appended to both read files so the BAM gets a section of unplaced records.
            std::mt19937 rng(3);
            std::ofstream f1(d + "/s_1.fq", std::ios::app), f2(d + "/s_2.fq", std::ios::app);
            for (int k = 0; k < 20; ++k) {
                for (auto* f : {&f1, &f2}) {
                    std::string seq;
                    for (int i = 0; i < 100; ++i) seq += "ACGT"[rng() % 4];
                    *f << "@unplaced" << k << "/" << (f == &f1 ? 1 : 2) << "\n"
                       << seq << "\n+\n"
                       << std::string(100, 'I') << "\n";
                }
            }
        }
        // bwa mem tags every read with read group g1; the output is sorted, indexed, and the
        // intermediate files are removed.
        return run("cd " + shellQuote(d) +
                   "; bwa mem -v 1 -t 4 -R '@RG\\tID:g1\\tSM:S1' ref.fa s_1.fq s_2.fq "
                   "2>/dev/null | samtools sort -@4 -m 256M -o sim.bam - 2>/dev/null; samtools index sim.bam; "
                   "rm -f s_*.fq ref.fa.*");
    });
    if (data.empty()) {
        testutil::requireSetup("", "the simulated BAM could not be made");
        return "";
    }
    return data + "/sim.bam";
}

struct Key {
    std::string name;
    int flag;
    int pos;
    // Records are compared as a multiset of (name, flag, one-based position), so order within a
    // region does not matter and duplicates count.
    bool operator<(const Key& o) const { return std::tie(name, flag, pos) < std::tie(o.name, o.flag, o.pos); }
    bool operator==(const Key& o) const { return name == o.name && flag == o.flag && pos == o.pos; }
    friend std::ostream& operator<<(std::ostream& o, const Key& k)
    {
        return o << k.name << " " << k.flag << " " << k.pos;
    }
};

std::multiset<Key> samtoolsRegion(const std::string& bam, const std::string& region)
{
    std::multiset<Key> out;
    for (const std::string& l :
         testutil::lines(testutil::capture("samtools view " + shellQuote(bam) + " " + shellQuote(region)))) {
        std::istringstream in(l);
        Key k;
        std::string rname;
        in >> k.name >> k.flag >> rname >> k.pos;
        out.insert(k);
    }
    return out;
}

void regionQueriesMatchSamtools(const std::string& bam)
{
    std::unique_ptr<BAMHandle> h(openBAMHandle(bam.c_str(), nullptr, true));
    ASSERT_EQ(0, h->readHeader());
    const bam1_header_t* hd = h->header;
    ASSERT_GT(hd->n_targets, 0);
    // countReads equals the sum of idxstats.
    uint64_t idx = 0;
    // idxstats prints name, length, mapped and unmapped per reference, plus a "*" line for
    // unplaced reads. The sum of the last two columns must equal countReads.
    for (const std::string& l : testutil::lines(testutil::capture("samtools idxstats " + shellQuote(bam)))) {
        std::istringstream in(l);
        std::string n;
        uint64_t len, m, u;
        in >> n >> len >> m >> u;
        idx += m + u;
    }
    EXPECT_EQ(idx, static_cast<uint64_t>(h->countReads()));
    EXPECT_GT(idx, 250000u);

    // The clone needs its own readHeader before it can fetch.
    std::unique_ptr<BAMHandle> c(h->clone());
    ASSERT_EQ(0, c->readHeader());
    std::unique_ptr<BAMHandle::FetchState> fs(c->newFetchState());
    std::mt19937 rng(5);
    for (int q = 0; q < 200; ++q) {
        // 200 random regions, fixed by seed 5.
        int tid = static_cast<int>(rng() % static_cast<uint32_t>(hd->n_targets));
        uint32_t len = hd->target_len[tid];
        uint32_t beg = rng() % len;
        // One query in ten spans up to 40000 bases, the rest up to 2000. The end is clamped to the
        // reference length.
        uint32_t span = 1 + rng() % (q % 10 == 0 ? 40000 : 2000);
        uint32_t end = std::min(len, beg + span);
        // samtools takes one-based inclusive regions: beg 999 and end 1999 become
        // "name:1000-1999".
        std::string region =
            std::string(hd->target_name[tid]) + ":" + std::to_string(beg + 1) + "-" + std::to_string(end);
        auto want = samtoolsRegion(bam, region);
        std::multiset<Key> got;
        size_t boundary = 0;
        for (fs->seek(tid, beg, end, 0); fs->current; fs->next()) {
            const bam1_t* b = fs->current;
            int32_t e = b->cachedEnd;
            // A record ending exactly at the region start is delivered too;
            // samtools leaves it out.
            if (e == static_cast<int32_t>(beg) && b->core.pos < static_cast<int32_t>(beg)) {
                ++boundary;
                continue;
            }
            got.insert(Key{bam1_qname(b), b->core.flag, b->core.pos + 1});
        }
        ASSERT_EQ(want.size(), got.size()) << region << " (" << boundary << " boundary records)";
        ASSERT_EQ(testutil::firstDifference(want, got), "") << region;
    }
    // The unplaced records.
    auto want = samtoolsRegion(bam, "*");
    std::multiset<Key> got;
    // tid -1 fetches the unplaced section, which must hold exactly what samtools gives for "*".
    for (fs->seek(-1, 0, 0, 0); fs->current; fs->next()) {
        const bam1_t* b = fs->current;
        got.insert(Key{bam1_qname(b), b->core.flag, b->core.pos + 1});
    }
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(testutil::firstDifference(want, got), "");
    // A region query after the unplaced section queries the index again.
    uint32_t len0 = hd->target_len[0];
    size_t n = 0;
    for (fs->seek(0, len0 / 2, len0 / 2 + 100, 0); fs->current; fs->next())
        if (fs->current->cachedEnd != static_cast<int32_t>(len0 / 2)) ++n;
    EXPECT_EQ(samtoolsRegion(bam, std::string(hd->target_name[0]) + ":" + std::to_string(len0 / 2 + 1) + "-" +
                                      std::to_string(len0 / 2 + 100))
                  .size(),
              n);
}

// Every record of each reference must come once, in position order, inside its window. The total
// must equal samtools' count, with at most one seek, one index query and no skipped data per
// reference.
void windowWalkDeliversEveryRecordOnceWithOneSeek(const std::string& bam)
{
    std::unique_ptr<BAMHandle> h(openBAMHandle(bam.c_str(), nullptr, true));
    ASSERT_EQ(0, h->readHeader());
    const bam1_header_t* hd = h->header;
    for (int tid = 0; tid < hd->n_targets; ++tid) {
        int st = 0;
        auto cnt = testutil::lines(
            testutil::capture("samtools view -c " + shellQuote(bam) + " " + shellQuote(hd->target_name[tid]), &st));
        ASSERT_EQ(1u, cnt.size());
        std::unique_ptr<BAMHandle> c(h->clone());
        ASSERT_EQ(0, c->readHeader());
        auto fs = std::make_unique<CountingState>(c.get());
        uint64_t n = 0;
        int32_t lastPos = -1;
        for (uint32_t w = 0; w < hd->target_len[tid]; w += 1000) {
            // The last window is clamped to the reference length.
            uint32_t e = std::min(w + 1000, hd->target_len[tid]);
            for (fs->seek(tid, w, e, w); fs->current; fs->next()) {
                const bam1_t* b = fs->current;
                ASSERT_GE(b->core.pos, lastPos);
                ASSERT_LT(b->core.pos, static_cast<int32_t>(e));
                lastPos = b->core.pos;
                ++n;
            }
        }
        EXPECT_EQ(std::stoull(cnt[0]), n) << hd->target_name[tid];
        EXPECT_LE(c->stats.seeks, 1) << hd->target_name[tid];
        EXPECT_EQ(1, fs->queries) << hd->target_name[tid];
        EXPECT_EQ(0, c->stats.skipped) << hd->target_name[tid];
    }
}

void seekNoCoorAndRewind(const std::string& bam)
{
    std::unique_ptr<BAMHandle> h(openBAMHandle(bam.c_str(), nullptr, true));
    ASSERT_EQ(0, h->readHeader());
    // After seekNoCoor the next record must be an unplaced one (tid -1). After rewind the first
    // record must be back on reference 0, as the file is sorted.
    ASSERT_EQ(0, h->seekNoCoor());
    bam1_t* b = nullptr;
    ASSERT_GT(h->bam_read1(b), 0);
    EXPECT_EQ(-1, b->core.tid);
    ASSERT_EQ(0, h->rewind());
    ASSERT_GT(h->bam_read1(b), 0);
    EXPECT_EQ(0, b->core.tid);
    bam1_destroy(b);
}

// One simulation serves all checks on the simulated BAM.
TEST(BamHandle, SimulatedReadsAgainstSamtools)
{
    const std::string bam = simulateBam();
    // An empty path means the test was already skipped or failed inside simulateBam.
    if (bam.empty()) return;
    {
        SCOPED_TRACE("region queries");
        regionQueriesMatchSamtools(bam);
    }
    {
        SCOPED_TRACE("window walk");
        windowWalkDeliversEveryRecordOnceWithOneSeek(bam);
    }
    {
        SCOPED_TRACE("unplaced records");
        seekNoCoorAndRewind(bam);
    }
}

} // namespace
