// CRAM files through the file layer: files written by other tools open with
// the header samtools shows and walk container by container to their end;
// damaged files give errors; files we write are read by samtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_walk.h"
#include "readdata/cram/sam_header.h"
#include "support/test_util.h"

namespace {

using testutil::TempDir;

// Collects every .cram under the two installed htslib and samtools test directories, sorted so the
// files are walked in a stable order. find's errors are discarded, so a missing directory adds
// nothing, and the size check in the test catches an install with too few files.
std::vector<std::string> debianCramFiles()
{
    std::string out =
        testutil::capture("find /usr/share/htslib-test /usr/share/samtools/test -name '*.cram' 2>/dev/null | sort");
    return testutil::lines(out);
}

// The header as samtools prints it. --no-PG keeps samtools from adding an @PG line of its own, so
// the text can be compared byte for byte with what the walker rebuilt.
std::string samtoolsHeader(const std::string& path)
{
    return testutil::capture("samtools view -H --no-PG " + testutil::shellQuote(path) + " 2>/dev/null");
}

// A CRAM file made by samtools from a BAM with the given format options.
std::string samtoolsCram(const TempDir& dir, const std::string& bam, const std::string& opts, const std::string& name)
{
    // no_ref=1 lets samtools write the file without a FASTA. The caller's options follow it on the
    // command line.
    std::string out = dir.file(name);
    int st = testutil::run("samtools view -C --no-PG --output-fmt-option no_ref=1 " + opts + " -o " +
                           testutil::shellQuote(out) + " " + testutil::shellQuote(bam) + " 2>/dev/null");
    // A failed conversion is reported together with its options, but the path is still returned,
    // so the caller's walk of the missing or partial file fails next.
    EXPECT_EQ(st, 0) << opts;
    return out;
}

TEST(CramFile, DebianFilesOpenAndWalkToTheirEnd)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    std::vector<std::string> files = debianCramFiles();
    // Fewer than five files means the test packages are not installed, and the loop below would
    // prove little.
    ASSERT_GE(files.size(), 5u) << "htslib-test and samtools-test are expected";
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        CramWalk w = walkCram(f);
        ASSERT_TRUE(w.opened);
        EXPECT_EQ(w.header, samtoolsHeader(f));
        EXPECT_EQ(w.unsupported, 0);
        // Files named "truncated" are cut short. The walk may still open them and read their
        // header, so only their ending is checked.
        if (f.find("truncated") != std::string::npos) {
            // Cut at or inside a container: never a clean end.
            EXPECT_TRUE(!w.ok || w.eof == 2) << w.error;
            EXPECT_NE(w.eof, 1);
        } else {
            EXPECT_TRUE(w.ok) << w.error;
            // An eof of 1 is the clean end: the end-of-file container was reached. The expected
            // decompressed count leaves out one block per slice, the slice header blocks, which
            // the walker does not count as decompressed.
            EXPECT_EQ(w.eof, 1);
            EXPECT_GE(w.containers, 1);
            EXPECT_EQ(w.decompressed, w.blocks - w.slices); // all data and compression header blocks
        }
    }
}

// One samtools conversion: the input BAM, the extra output options, and the version the walker
// must report, with the major number in the high byte and the minor in the low byte (2.1 is 0x201,
// 3.0 is 0x300).
struct MadeCase {
    const char* bam;
    const char* opts;
    int version;
};

// Reads of 100 bases with drifting qualities; 20,000 are enough for
// samtools to choose every compression method somewhere.
std::string simulatedSam(const TempDir& dir, int reads = 20000)
{
    // A fixed seed, so each run writes the same SAM and samtools gets the same input every time.
    std::mt19937 rng(1);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000000\n@RG\tID:r\tSM:s\n";
    int pos = 1;
    for (int i = 0; i < reads; i++) {
        // Positions never decrease, so the SO:coordinate header holds. Each step is 0 to 40, so
        // 20,000 reads end by about 800,001 at most, inside the contig's LN of 1,000,000.
        pos += (int)(rng() % 41);
        std::string seq, qual;
        int q = 30;
        for (int k = 0; k < 100; k++) {
            seq += "ACGT"[rng() % 4];
            // The quality drifts downward: two of six steps lower it, three keep it and one raises
            // it. The clamp keeps it in 2..40, which is '#' to 'I' after the +33 offset.
            static const int step[6] = {-2, -1, 0, 0, 0, 1};
            q = std::max(2, std::min(40, q + step[rng() % 6]));
            qual += (char)(33 + q);
        }
        // Each read has a name with a random suffix, flag 0, mapping quality 60, 100M, no mate,
        // the read group r, and a random NM of 0 to 3.
        sam += "read" + std::to_string(i) + ":" + std::to_string(rng() % 9999) + "\t0\tc1\t" + std::to_string(pos) +
               "\t60\t100M\t*\t0\t0\t" + seq + "\t" + qual + "\tRG:Z:r\tNM:i:" + std::to_string(rng() % 4) + "\n";
    }
    return dir.write("sim.sam", sam);
}

TEST(CramFile, SamtoolsWrittenFilesWalkAndDecompress)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir dir("rv_cram");
    const std::string sim = simulatedSam(dir);
    const std::string range = "/usr/share/htslib-test/test/range.bam";
    const std::string pairs = "/usr/share/samtools/test/dat/view.fetch-pairs.bam";
    const std::string in1 = "/usr/share/samtools/test/dat/test_input_1_a.bam";
    // Each input is tried with several versions and codec options. Every version code matches the
    // version= option on its line.
    const MadeCase cases[] = {
        {range.c_str(), "--output-fmt-option version=2.1", 0x201},
        {range.c_str(), "--output-fmt-option version=3.0", 0x300},
        {pairs.c_str(), "--output-fmt-option version=2.1 --output-fmt-option use_bzip2=1", 0x201},
        {pairs.c_str(), "--output-fmt-option version=3.0 --output-fmt-option use_rans=1 --output-fmt-option level=9",
         0x300},
        {range.c_str(), "--output-fmt-option version=3.0 --output-fmt-option use_rans=0", 0x300},
        {range.c_str(),
         "--output-fmt-option version=3.0 --output-fmt-option use_bzip2=1 --output-fmt-option use_lzma=1 "
         "--output-fmt-option level=9",
         0x300},
        {range.c_str(),
         "--output-fmt-option version=3.0 --output-fmt-option seqs_per_slice=10 "
         "--output-fmt-option slices_per_container=3",
         0x300},
        {in1.c_str(), "--output-fmt-option version=3.0 --output-fmt-option level=1", 0x300},
        {in1.c_str(), "--output-fmt-option version=2.1 --output-fmt-option level=0", 0x201},
        {sim.c_str(),
         "--output-fmt-option version=3.0 --output-fmt-option use_bzip2=1 --output-fmt-option use_lzma=1 "
         "--output-fmt-option level=9",
         0x300},
        {sim.c_str(), "--output-fmt-option version=3.0 --output-fmt-option use_rans=1", 0x300},
        {sim.c_str(), "--output-fmt-option version=2.1 --output-fmt-option use_bzip2=1", 0x201},
    };
    // n numbers the output files made0, made1 and so on. methods sums the per-method block counts
    // of all files, and ransOrder sums rANS blocks by order, index 0 for order 0 and 1 for order
    // 1.
    int n = 0;
    std::map<int, int> methods;
    int ransOrder[2] = {0, 0};
    for (const MadeCase& c : cases) {
        SCOPED_TRACE(std::string(c.bam) + " " + c.opts);
        std::string f = samtoolsCram(dir, c.bam, c.opts, "made" + std::to_string(n++) + ".cram");
        CramWalk w = walkCram(f);
        ASSERT_TRUE(w.ok) << w.error;
        EXPECT_EQ(w.version, c.version);
        EXPECT_EQ(w.eof, 1);
        EXPECT_EQ(w.header, samtoolsHeader(f));
        EXPECT_EQ(w.unsupported, 0);
        EXPECT_EQ(w.decompressed, w.blocks - w.slices);
        // With 10 reads per slice and 3 slices per container, the files hold many small slices
        // grouped into fewer containers.
        if (strstr(c.opts, "slices_per_container=3")) {
            EXPECT_GE(w.slices, 10);
            EXPECT_LT(w.containers, w.slices);
        }
        for (auto& m : w.methods) methods[m.first] += m.second;
        ransOrder[0] += w.ransOrder[0];
        ransOrder[1] += w.ransOrder[1];
    }
    // Every stored method occurred, rANS blocks of both orders among them.
    for (int m = RAW; m <= RANS0; m++) EXPECT_GT(methods[m], 0) << cram_method_name(m);
    EXPECT_GT(ransOrder[0], 0);
    EXPECT_GT(ransOrder[1], 0);
}

// The walker counts the blocks it cannot decompress in unsupported. The walk still succeeds and
// ends cleanly, so such blocks are skipped, not treated as errors.
TEST(CramFile, NewerCodecBlocksWalkButStayCompressed)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir dir("rv_cram");
    std::string f = samtoolsCram(dir, "/usr/share/htslib-test/test/range.bam",
                                 "--output-fmt-option version=3.1 --output-fmt-option level=9", "v31.cram");
    CramWalk w = walkCram(f);
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(w.version, 0x301);
    EXPECT_EQ(w.eof, 1);
    EXPECT_GT(w.unsupported, 0);
}

// Truncated and bit-flipped copies of a samtools file: each is an error, or
// (cut at a container boundary) an end that is not clean.
TEST(CramFile, DamagedFilesGiveErrors)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir dir("rv_cram");
    const std::string bam = "/usr/share/htslib-test/test/range.bam";
    for (const char* version : {"3.0", "2.1"}) {
        SCOPED_TRACE(version);
        bool v3 = version[0] == '3';
        // The same range.bam with 40 reads per slice, written once as 3.0 and once as 2.1.
        std::string good = samtoolsCram(
            dir, bam, std::string("--output-fmt-option version=") + version + " --output-fmt-option seqs_per_slice=40",
            std::string("good") + version + ".cram");
        std::string data = testutil::slurp(good);
        ASSERT_GT(data.size(), 1000u);
        // The size of the end-of-file container: 38 bytes in 3.x, 30 in 2.x. These are the lengths
        // WrittenHeaderOnlyFilesReadBack checks byte for byte.
        size_t eofSize = v3 ? 38 : 30;

        // Where the first data container starts: after the file definition
        // and the header container.
        cram_file* fd = cram_file_open(good.c_str(), "rb");
        ASSERT_NE(fd, nullptr);
        // Right after opening, the stream is past the file definition and the header container.
        // That is where the first data container's header starts.
        off_t first = cram_stream_tell(fd->fp);
        cram_container_rec* c = cram_container_read_header(fd);
        ASSERT_NE(c, nullptr);
        // position plus offset is where the container's first block starts, after its header.
        // Adding the container's length (its block bytes) gives the start of the next container,
        // so the cut at second keeps exactly one data container.
        off_t firstBlock = c->position + c->offset;
        off_t second = firstBlock + c->length;
        cram_container_destroy(c);
        cram_file_close(fd);

        struct Damage {
            std::string what;
            std::string bytes;
            bool mustFailOpen;
            bool needsCrc; // detected through a CRC32 only
        };
        // Returns a copy of the good file with the bits in mask flipped in one byte. The original
        // data stays intact for the next case.
        auto flip = [&](size_t at, unsigned char mask) {
            std::string d = data;
            d[at] = (char)(d[at] ^ mask);
            return d;
        };
        // The first five cases damage the file definition or the header container, and opening
        // must fail. The later ones leave a file that opens, but whose walk must fail or end
        // without a clean end.
        std::vector<Damage> cases = {
            {"empty", "", true, false},
            {"cut in the file definition", data.substr(0, 20), true, false},
            {"cut in the header container", data.substr(0, 40), true, false},
            {"magic", flip(1, 0x20), true, false},
            {"major version 4",
             [&] {
                 std::string d = data;
                 // Byte 4 is the major version, an unknown 4 here.
                 d[4] = 4;
                 return d;
             }(),
             true, false},
            {"no end-of-file container", data.substr(0, data.size() - eofSize), false, false},
            {"cut after the first container", data.substr(0, (size_t)second), false, false},
            {"cut inside a container header", data.substr(0, (size_t)first + 3), false, false},
            {"cut inside a block", data.substr(0, (size_t)firstBlock + 30), false, false},
            {"cut inside the end-of-file container", data.substr(0, data.size() - 5), false, false},
            {"container length", flip((size_t)first + 1, 0x40), false, true},
            {"container header field", flip((size_t)first + 6, 0x01), false, true},
            {"block header", flip((size_t)firstBlock + 1, 0x04), false, true},
            {"block data", flip((size_t)firstBlock + 12, 0x10), false, true},
            {"last byte", flip(data.size() - 1, 0x01), false, true},
        };
        for (const Damage& d : cases) {
            // 2.x files carry no CRC32, so CRC-only damage cannot be detected in them and is not
            // tried.
            if (d.needsCrc && !v3) continue;
            SCOPED_TRACE(d.what);
            std::string path = dir.write("damaged.cram", d.bytes);
            CramWalk w = walkCram(path);
            if (d.mustFailOpen) {
                EXPECT_FALSE(w.opened);
                continue;
            }
            ASSERT_TRUE(w.opened);
            // A damaged file that opens must either report an error or end with an eof other than
            // 1.
            EXPECT_TRUE(!w.ok || w.eof != 1) << "read as complete";
        }
        // Without CRC checks a flipped CRC byte goes unnoticed.
        std::string path = dir.write("crc.cram", flip(data.size() - 1, 0x01));
        if (v3) {
            // The second argument turns CRC checks off, so the last-byte flip that failed in the
            // loop above now walks successfully.
            EXPECT_TRUE(walkCram(path, true).ok);
        }
    }
    // A 2.0 file that ends after a data container ends cleanly: that version
    // has no end-of-file container.
    CramWalk w20 = walkCram("/usr/share/samtools/test/mpileup/ce#5b.cram");
    EXPECT_EQ(w20.version, 0x200);
    // The file ends after its last data container, yet the walk reports a clean end, because 2.0
    // has no end-of-file container to wait for.
    EXPECT_TRUE(w20.ok);
    EXPECT_EQ(w20.eof, 1);
}

// Rewrites a CRAM file with every block recompressed by one method through
// our block writer (lengths, landmarks and CRCs recomputed), copying the
// file definition and header container as they are.  False on failure.
bool recompress(const std::string& in, const std::string& out, int method)
{
    cram_file* fd = cram_file_open(in.c_str(), "rb");
    if (!fd) return false;
    // The offset of the first data container. Everything before it, the file definition and the
    // header container, is copied into result unchanged.
    off_t first = cram_stream_tell(fd->fp);
    std::string data = testutil::slurp(in);
    std::string result = data.substr(0, (size_t)first);
    // Writes through w append to result after the copied prefix, so the rewritten containers
    // follow it in order.
    StringWriteHandle sink(&result);
    cram_file w;
    // A zeroed cram_file that serves only as the writer. It takes its version from the input so
    // the containers are written in the input's layout; level 6 is used for compression.
    memset(&w, 0, sizeof w);
    w.version = fd->version;
    w.level = 6;
    w.fp = &sink;
    bool ok = true;
    // Decompresses the block, then sets both sizes from b->alloc, so a block kept RAW declares
    // equal compressed and uncompressed sizes. For any other method, a fresh trial and the mask 1u
    // << method limit compression to that one method.
    auto redo = [&](cram_block_rec* b) {
        if (cram_uncompress_block(b) < 0) return false;
        b->uncomp_size = b->comp_size = (int32_t)b->alloc;
        if (method == RAW) return true;
        cram_method_trial t;
        cram_method_trial_init(&t);
        return cram_block_compress(&w, b, &t, 1u << method, 6) == 0;
    };
    for (;;) {
        cram_container_rec* c = cram_container_read_header(fd);
        if (!c) {
            // The input ends well only if there was no error and eof is 1. A damaged input makes
            // the whole rewrite fail.
            ok = ok && fd->err == 0 && fd->eof == 1;
            break;
        }
        // The input's end-of-file container is read with its one block and dropped. A new one is
        // appended after the loop.
        if (fd->last_container_eof) {
            cram_container_destroy(c);
            cram_block_destroy(cram_block_read(fd));
            continue;
        }
        c->comp_hdr_block = cram_block_read(fd);
        ok = ok && c->comp_hdr_block && redo(c->comp_hdr_block);
        // One slot per landmark, one more than needed; num_landmarks gives the slice count.
        c->slices = (cram_slice_rec**)calloc((size_t)c->num_landmarks + 1, sizeof(cram_slice_rec*));
        c->max_slice = c->num_landmarks;
        // pos counts the container's bytes from its first block. It is used both for the landmarks
        // and for the container length. For example, a 120-byte compression header and a first
        // slice of 5,000 bytes give landmarks 120 and 5,120.
        int64_t pos = ok ? cram_block_size(&w, c->comp_hdr_block) : 0;
        for (int j = 0; ok && j < c->num_landmarks; j++) {
            cram_slice_rec* s = cram_slice_read(fd);
            if (!s) {
                ok = false;
                break;
            }
            c->slices[j] = s;
            // curr_slice tells the container writer how many slices to emit: the slices read so
            // far.
            c->curr_slice = j + 1;
            // The landmark is set before this slice's blocks are added, so it points at the
            // slice's header block.
            c->landmark[j] = (int32_t)pos;
            ok = redo(s->hdr_block);
            pos += cram_block_size(&w, s->hdr_block);
            for (int k = 0; ok && k < s->num_blocks; k++) {
                ok = redo(s->block[k]);
                pos += cram_block_size(&w, s->block[k]);
            }
        }
        // The container's length is set only after every block has been recompressed, because each
        // block's size changes with the method.
        c->length = (int32_t)pos;
        ok = ok && cram_container_write(&w, c) == 0;
        cram_container_destroy(c);
        if (!ok) break;
    }
    ok = ok && cram_write_eof_container(&w) == 0;
    cram_file_close(fd);
    // The output file is written even when the rewrite failed. Only the return value says whether
    // it is usable.
    testutil::writeFile(out, result);
    return ok;
}

TEST(CramFile, RecompressedFilesReadTheSameInSamtools)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir dir("rv_cram");
    const std::string sim = simulatedSam(dir, 4000);
    for (const char* version : {"3.0", "2.1"}) {
        std::string orig = samtoolsCram(dir, sim, std::string("--output-fmt-option version=") + version,
                                        std::string("orig") + version + ".cram");
        // The md5 of samtools' SAM output of the original. Each recompressed copy must decode to
        // exactly the same records.
        std::string want = testutil::output("samtools view " + orig + " | md5sum");
        for (int m : {RAW, GZIP, BZIP2, LZMA, RANS0, RANS1, GZIP_RLE}) {
            if (version[0] == '2' && (m == RANS0 || m == RANS1)) continue; // rANS came with 3.0
            SCOPED_TRACE(testing::Message() << version << " " << cram_method_name(m));
            std::string out = dir.file("re.cram");
            ASSERT_TRUE(recompress(orig, out, m));
            CramWalk walk = walkCram(out);
            EXPECT_TRUE(walk.ok) << walk.error;
            // The walker reports RANS1 blocks under RANS0 and GZIP_RLE blocks under GZIP, so the
            // lookup maps the requested method to the key it is counted under.
            EXPECT_EQ(walk.methods.count(m == RANS1 ? RANS0 : m == GZIP_RLE ? GZIP : m), 1u);
            EXPECT_EQ(testutil::run("samtools quickcheck " + out), 0);
            EXPECT_EQ(testutil::output("samtools view " + out + " | md5sum"), want);
        }
    }
}

// Six header lines: @HD, two @SQ, @RG, @PG and @CO. Each type appears, so the rebuilt order can be
// checked.
const char* kHeader = "@HD\tVN:1.6\tSO:coordinate\n"
                      "@SQ\tSN:chr1\tLN:1000\n"
                      "@SQ\tSN:chr2\tLN:2000\n"
                      "@RG\tID:rg1\tSM:s1\n"
                      "@PG\tID:p1\tPN:prog\n"
                      "@CO\tfree\ttext\n";

// Writes a header-only file of the given version through the file layer.
std::string writeHeaderOnly(const TempDir& dir, const char* version, const std::string& text, const char* mode = "wc")
{
    std::string path = dir.file(std::string("ours") + version + ".cram");
    cram_file* fd = cram_file_open(path.c_str(), mode);
    EXPECT_NE(fd, nullptr);
    if (!fd) return path;
    // Version and no_ref are set before the header is written. Without no_ref, a writer with no
    // references refuses the header, as OpeningDefaultsAndOptions shows.
    EXPECT_EQ(cram_file_set_option(fd, CRAM_OPT_VERSION, version), 0);
    EXPECT_EQ(cram_file_set_option(fd, CRAM_OPT_NO_REF, 1), 0);
    sam_header_model* h = sam_header_parse(text.c_str(), text.size());
    EXPECT_NE(h, nullptr);
    fd->header = h;
    // Builds the file's reference table from the header's @SQ lines before the header container is
    // written.
    EXPECT_EQ(cram_refs_from_header(fd, h), 0);
    EXPECT_EQ(cram_sam_header_write(fd, h), 0);
    EXPECT_EQ(cram_file_close(fd), 0);
    return path;
}

TEST(CramFile, WrittenHeaderOnlyFilesReadBack)
{
    TempDir dir("rv_cram");
    // Rebuilt order of the header: @HD, then the type index order.
    const std::string rebuilt =
        "@HD\tVN:1.6\tSO:coordinate\n@PG\tID:p1\tPN:prog\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:2000\n"
        "@CO\tfree\ttext\n@RG\tID:rg1\tSM:s1\n";
    for (const char* version : {"3.0", "2.1"}) {
        SCOPED_TRACE(version);
        std::string path = writeHeaderOnly(dir, version, kHeader);
        std::string data = testutil::slurp(path);
        bool v3 = version[0] == '3';
        // 26 bytes is the file definition: 4 magic bytes, the major and minor version bytes, and a
        // 20-byte file id.
        ASSERT_GT(data.size(), 26u);
        EXPECT_EQ(data.substr(0, 4), "CRAM");
        EXPECT_EQ(data[4], v3 ? 3 : 2);
        EXPECT_EQ(data[5], v3 ? 0 : 1);
        // The file id written is the first 20 characters of the path.
        EXPECT_EQ(data.substr(6, 20), path.substr(0, 20));
        // The end-of-file container of the version.
        static const unsigned char eof3[38] = {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0,
                                               0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05,
                                               0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00, 0x06, 0x06, 0x01, 0x00,
                                               0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};
        if (v3) {
            EXPECT_EQ(data.substr(data.size() - 38), std::string((const char*)eof3, 38));
        } else {
            // The 2.x expectation is built from the 3.0 bytes: the first 19, then 11 more after
            // skipping four, with the first byte replaced. That is 30 bytes, the 2.x size used in
            // DamagedFilesGiveErrors.
            std::string e2 = std::string((const char*)eof3, 19) + std::string((const char*)eof3 + 23, 11);
            e2[0] = 0x0b;
            EXPECT_EQ(data.substr(data.size() - 30), e2);
        }
        CramWalk w = walkCram(path);
        EXPECT_TRUE(w.ok) << w.error;
        EXPECT_EQ(w.eof, 1);
        EXPECT_EQ(w.containers, 1);
        EXPECT_EQ(w.header, rebuilt);
        if (testutil::haveTool("samtools")) {
            EXPECT_EQ(samtoolsHeader(path), rebuilt);
            EXPECT_EQ(testutil::run("samtools quickcheck " + testutil::shellQuote(path)), 0);
            // The header-only file holds no reads, so samtools counts 0 and reports no error on
            // stderr.
            EXPECT_EQ(testutil::capture("samtools view -c " + testutil::shellQuote(path) + " 2>&1"), "0\n");
        }
    }
}

TEST(CramFile, HeaderContainerLayout)
{
    TempDir dir("rv_cram");
    // A header text of exactly 1000 bytes.
    std::string text = "@HD\tVN:1.6\n@CO\t";
    // The prefix "@HD\tVN:1.6\n@CO\t" is 15 bytes. 984 x's and a newline bring the text to 1000.
    text += std::string(1000 - text.size() - 1, 'x') + "\n";
    ASSERT_EQ(text.size(), 1000u);
    for (const char* version : {"2.1", "3.0"}) {
        SCOPED_TRACE(version);
        std::string path = writeHeaderOnly(dir, version, text);
        cram_file* fd = cram_file_open(path.c_str(), "rb");
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(std::string(sam_header_text(fd->header)), text);
        cram_file_close(fd);
        // Read the header container again, block by block.
        fd = cram_file_open(path.c_str(), "rb");
        // 26 is the end of the file definition, where the header container begins.
        ASSERT_EQ(cram_stream_seek(fd->fp, 26, SEEK_SET), 0);
        cram_container_rec* c = cram_container_read_header(fd);
        ASSERT_NE(c, nullptr);
        cram_block_rec* b = cram_block_read(fd);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->content_type, FILE_HEADER);
        if (version[0] == '2') {
            EXPECT_EQ(c->num_blocks, 1);
            EXPECT_EQ(b->method, RAW);
            EXPECT_EQ(b->uncomp_size, 11004);
            // In 2.x the header container holds only the header block, so the container's length
            // equals that block's size.
            EXPECT_EQ(c->length, cram_block_size(fd, b));
        } else {
            EXPECT_EQ(c->num_blocks, 2);
            EXPECT_EQ(b->method, GZIP);
            int64_t first = cram_block_size(fd, b);
            cram_block_rec* pad = cram_block_read(fd);
            ASSERT_NE(pad, nullptr);
            EXPECT_EQ(pad->method, RAW);
            // In 3.0 a RAW second block follows the gzipped header. Its uncompressed size is half
            // the first block's stored size, and its landmark is that first block's size.
            EXPECT_EQ(pad->uncomp_size, (int32_t)(first / 2));
            EXPECT_EQ(c->landmark[1], first);
            EXPECT_EQ(c->length, first + cram_block_size(fd, pad));
            cram_block_destroy(pad);
        }
        cram_block_destroy(b);
        cram_container_destroy(c);
        cram_file_close(fd);
    }
}

TEST(CramFile, VersionOneFilesGetAnUnknownReadGroupAndTheirFlagTables)
{
    TempDir dir("rv_cram");
    std::string path = writeHeaderOnly(dir, "1.0", "@HD\tVN:1.6\n@SQ\tSN:c\tLN:5\n");
    cram_file* fd = cram_file_open(path.c_str(), "rb");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->version, 0x100);
    // Opening a 1.x file adds an @RG line with ID and SM set to UNKNOWN to the header model. It is
    // found both by lookup and in the header text.
    EXPECT_NE(sam_header_find_read_group(fd->header, "UNKNOWN"), nullptr);
    EXPECT_NE(strstr(sam_header_text(fd->header), "@RG\tID:UNKNOWN\tSM:UNKNOWN"), nullptr);
    // The two tables translate flag bits for version 1.x. The checks pin single entries: index 256
    // of cram_flag_swap holds 1, index 1 holds 1024, and so on.
    EXPECT_EQ(fd->cram_flag_swap[256], 1u);
    EXPECT_EQ(fd->cram_flag_swap[1], 1024u);
    EXPECT_EQ(fd->bam_flag_swap[1], 256u);
    EXPECT_EQ(fd->bam_flag_swap[8 | 32 | 2048], 0u);
    // No containers follow: a 1.x file has no end-of-file container.
    EXPECT_EQ(cram_container_read_header(fd), nullptr);
    EXPECT_EQ(cram_file_eof(fd), 1);
    cram_file_close(fd);
}

TEST(CramFile, OpeningDefaultsAndOptions)
{
    TempDir dir("rv_cram");
    cram_file* fd = cram_file_open(dir.file("a.cram").c_str(), "wc9");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->level, 9);
    // 768 is 0x300, version 3.0, the default, and use_rans is on with it. The "9" in the mode
    // "wc9" set level 9.
    EXPECT_EQ(fd->version, 768);
    EXPECT_EQ(fd->use_rans, 1);
    EXPECT_EQ(fd->seqs_per_slice, 10000);
    EXPECT_EQ(fd->eof, 1);
    EXPECT_STREQ(fd->prefix, "a.cram");
    // The tables are indexed by byte value. The substitution matrix is indexed by letter & 31, so
    // upper and lower case share a row: 'G' and 'g' both give 7.
    EXPECT_EQ(fd->L1[(unsigned char)'g'], 2);
    EXPECT_EQ(fd->L1[(unsigned char)'N'], 4);
    EXPECT_EQ(fd->L2[(unsigned char)'n'], 4);
    EXPECT_EQ(fd->L2[(unsigned char)'*'], 5);
    EXPECT_EQ(fd->cram_sub_matrix['G' & 31]['T' & 31], 2);
    EXPECT_EQ(fd->cram_sub_matrix['N' & 31]['A' & 31], 0);
    EXPECT_EQ(fd->cram_sub_matrix['A' & 31]['C' & 31], 0);
    // With version 3.0 this entry maps 256 to itself, unlike the 1.0 file above, where it holds 1.
    EXPECT_EQ(fd->cram_flag_swap[256], 256u);

    struct VersionCase {
        const char* text;
        int result;
        int version;
    };
    const VersionCase versions[] = {{"2.1", 0, 513},  {"3.0", 0, 768},  {"1.0", 0, 256},    {"2.0", 0, 512},
                                    {"3.1", -1, 512}, {"4.0", -1, 512}, {"three", -1, 512}, {"3", -1, 512}};
    for (const VersionCase& v : versions) {
        SCOPED_TRACE(v.text);
        // The version is reset to 2.0 before each case, so each failing case shows that a rejected
        // string leaves the version at 512.
        if (v.result == 0 || v.version == 512) cram_file_set_option(fd, CRAM_OPT_VERSION, "2.0");
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_file_set_option(fd, CRAM_OPT_VERSION, v.text), v.result);
        std::string err = testing::internal::GetCapturedStderr();
        if (v.result == 0) {
            EXPECT_EQ(fd->version, v.version);
            // Setting a version also sets use_rans: on only for 3.0 (768), off for 1.0, 2.0 and
            // 2.1.
            EXPECT_EQ(fd->use_rans, v.version == 768);
        } else {
            EXPECT_EQ(fd->version, 512);
            // "three" and "3" do not parse as major.minor and get a malformed-version message.
            // "3.1" and "4.0" parse, but are not among the accepted versions.
            bool malformed = !strcmp(v.text, "three") || !strcmp(v.text, "3");
            EXPECT_NE(err.find(malformed ? "Malformed version string"
                                         : "Unknown version string; use 1.0, 2.0, "
                                           "2.1 or 3.0"),
                      std::string::npos)
                << err;
        }
    }
    testing::internal::CaptureStderr();
    // Option codes 9 and 14 are both rejected with -1. Only the message for code 9 is checked.
    EXPECT_EQ(cram_file_set_option(fd, 9, 1), -1);
    EXPECT_EQ(cram_file_set_option(fd, 14, 1), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unknown CRAM option code 9"), std::string::npos);
    EXPECT_EQ(cram_file_set_option(fd, CRAM_OPT_REQUIRED_FIELDS, 3), 0);
    EXPECT_EQ(fd->required_fields, 3);
    // The table given with CRAM_OPT_SHARED_REF is stored as the same pointer, as the next check
    // shows.
    cram_ref_table* refs = (cram_ref_table*)calloc(1, sizeof(cram_ref_table));
    EXPECT_EQ(cram_file_set_option(fd, CRAM_OPT_SHARED_REF, refs), 0);
    EXPECT_EQ(fd->refs, refs);
    EXPECT_EQ(cram_file_set_option(fd, CRAM_OPT_PREFIX, "pre"), 0);
    EXPECT_STREQ(fd->prefix, "pre");
    EXPECT_EQ(cram_file_set_option(nullptr, CRAM_OPT_DECODE_MD, 0), -1);
    // No header was written: closing still writes nothing but the
    // end-of-file container (of the version set last, 2.0).
    EXPECT_EQ(cram_file_close(fd), 0);
    // 30 bytes, the same as eofSize for 2.1 above: the version set last, 2.0, writes its
    // end-of-file container and nothing else.
    EXPECT_EQ(testutil::slurp(dir.file("a.cram")).size(), 30u);

    cram_file* w = cram_file_open(dir.file("b.cram").c_str(), "w");
    ASSERT_NE(w, nullptr);
    // Without a digit in the mode, the level defaults to 5.
    EXPECT_EQ(w->level, 5);
    // A writer without references refuses a header unless no_ref is set.
    sam_header_model* h = sam_header_parse("@HD\tVN:1.6\n", 0);
    // The refusal returns -1 and sets CRAM_ERR_REFERENCE in the file's error bits.
    EXPECT_EQ(cram_sam_header_write(w, h), -1);
    EXPECT_TRUE(w->err & CRAM_ERR_REFERENCE);
    sam_header_release(h);
    EXPECT_EQ(cram_file_close(w), 0);
    EXPECT_EQ(cram_file_close(nullptr), -1);
    // A path in a directory that does not exist cannot be opened for reading, so the open returns
    // null.
    EXPECT_EQ(cram_file_open(dir.file("missing/x.cram").c_str(), "rb"), nullptr);
}

TEST(CramFile, DumpStatPrintsTheReadCounts)
{
    std::string f = "/usr/share/htslib-test/test/range.cram";
    if (!testutil::fileExists(f)) GTEST_SKIP() << "htslib-test not installed";
    // With cram_dumpstat set before the open, closing prints the file's counts to stderr. The
    // variable is removed again right after the close.
    setenv("cram_dumpstat", "1", 1);
    cram_file* fd = cram_file_open(f.c_str(), "rb");
    ASSERT_NE(fd, nullptr);
    // One container header read.
    cram_container_rec* c = cram_container_read_header(fd);
    int n = c ? 1 : 0;
    cram_container_destroy(c);
    // The counts are added by hand here: one rewound slice and seven reads. They are not the
    // file's real content.
    cram_file_count(fd, CRAM_STAT_REWIND_SLICES, 1);
    cram_file_count(fd, CRAM_STAT_READS, 7);
    testing::internal::CaptureStderr();
    cram_file_close(fd);
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("cram_dumpstat");
    EXPECT_EQ(n, 1);
    // The header container counts too.
    EXPECT_NE(err.find("cram stat: total 2/0/1 containers/slices/rewind_slices 7/0/0 reads/skipped/dropped " + f),
              std::string::npos)
        << err;
}

TEST(CramFile, BamHeaderConversion)
{
    sam_header_model* h = sam_header_parse(kHeader, 0);
    ASSERT_NE(h, nullptr);
    bam1_header_t* b = cram_header_to_bam(h);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->n_targets, 2);
    EXPECT_STREQ(b->target_name[1], "chr2");
    EXPECT_EQ(b->target_len[1], 2000u);
    // The conversion keeps the header text exactly, in its original order. Only the file-writing
    // path rebuilds it in type order, as WrittenHeaderOnlyFilesReadBack shows.
    EXPECT_EQ(std::string(b->text, b->l_text), kHeader);
    sam_header_model* back = cram_header_from_bam(b);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(sam_header_nref(back), 2);
    EXPECT_STREQ(sam_header_text(back), kHeader);
    sam_header_release(back);
    sam_header_release(h);
    bam1_header_destroy(b);
    free(b);
}

} // namespace
