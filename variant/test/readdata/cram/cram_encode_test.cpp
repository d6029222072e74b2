// CRAM output through the file layer: BAM records queued, containers cut,
// encoded and written, then read back by samtools and by our decoder and
// compared field by field and tag by tag with the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "base/error.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_records.h"
#include "readdata/cram/cram_walk.h"
#include "readdata/cram/sam_header.h"
#include "readdata/fasta/cram_ref.h"
#include "readdata/fasta/fa_handle.h"
#include "support/test_util.h"

using testutil::shellQuote;
using testutil::TempDir;

namespace {

const std::string kHts = "/usr/share/htslib-test/test/";
const std::string kSam = "/usr/share/samtools/test/";

// Each option is passed to cram_file_set_option only when it differs from its zero, false or -1
// default, so an untouched field leaves the library's own default in force. Brace initialisers
// fill the fields in order: {"3.0", false, true} means version 3.0, no embedded reference, no
// reference.
struct WriteOpts {
    std::string version = "3.0";
    bool embedRef = false;
    bool noRef = false;
    int perSlice = 0; // reads per slice (0: default)
    int slicesPerContainer = 0;
    int level = -1;
    bool multiRef = false; // several references per slice, no cut at a reference change
};

// ok is true only if the header write, every container cut and the close all succeeded. A record
// refused by cram_queue_record is counted in queueFailures and writing goes on.
struct WriteResult {
    bool ok = false;
    std::string error;
    int queueFailures = 0;
};

// Cuts the file's current container the way the CRAM writer does: closes
// the open slice, fetches the reference, encodes and writes it.
bool cutContainer(cram_file* fd)
{
    // A container that was never opened (nothing queued since the last cut) counts as success, so
    // this can run before the first record and again at the end without harm.
    cram_container_rec* c = fd->ctr;
    if (!c) return true;
    // Counts the slice still being filled as finished, so preparing the container takes in its
    // records as well.
    if (c->slice) c->curr_slice++;
    // The container is detached from the file before it is encoded, so the next queued record
    // opens a fresh one. From here the container belongs to this function and is destroyed whether
    // or not the steps succeed.
    fd->ctr = nullptr;
    // Prepare, encode, write: each step runs only if the one before it returned 0, so the first
    // failure skips the rest.
    bool ok = cram_prepare_container(fd, c, 0, 1) == 0 && cram_encode_container(fd, c) == 0 &&
              cram_container_write(fd, c) == 0;
    cram_container_destroy(c);
    return ok;
}

// Writes the records of a BAM (or of a list) as CRAM through the file layer.
WriteResult writeCram(const std::string& bam, const std::string& ref, const std::string& out, const WriteOpts& o,
                      const std::vector<bam1_t*>* records = nullptr, const std::string& samHeader = "")
{
    WriteResult res;
    std::unique_ptr<BAMHandle> in;
    sam_header_model* hdr = nullptr;
    // With a BAM path, the header and records come from that file. With an empty path, the header
    // is parsed from samHeader and the records come from the caller's list, which stays owned by
    // the caller.
    if (!bam.empty()) {
        in.reset(openBAMHandle(bam.c_str(), nullptr, false));
        if (!in || in->readHeader() < 0) {
            res.error = "cannot read " + bam;
            return res;
        }
        hdr = cram_header_from_bam(in->getHeader());
    } else {
        hdr = sam_header_parse(samHeader.c_str(), 0);
    }
    if (!hdr) {
        res.error = "header";
        return res;
    }
    // A reference handle is taken only when a FASTA path is given. It is released through the same
    // FAHandle once the file is closed.
    std::unique_ptr<FAHandle> fa;
    CRAMRef* handle = nullptr;
    if (!ref.empty()) {
        fa.reset(new FAHandle(ref.c_str()));
        handle = CRAMRef::acquire(fa.get());
    }
    cram_file* fd = cram_file_open(out.c_str(), "wb");
    if (!fd) {
        res.error = "cannot open output";
        return res;
    }
    // Every option is set before the header is written and before any record is queued.
    cram_file_set_option(fd, CRAM_OPT_VERSION, o.version.c_str());
    if (o.embedRef) cram_file_set_option(fd, CRAM_OPT_EMBED_REF, 1);
    if (o.noRef) cram_file_set_option(fd, CRAM_OPT_NO_REF, 1);
    if (o.perSlice) cram_file_set_option(fd, CRAM_OPT_SEQS_PER_SLICE, o.perSlice);
    if (o.slicesPerContainer) cram_file_set_option(fd, CRAM_OPT_SLICES_PER_CONTAINER, o.slicesPerContainer);
    if (o.level >= 0) cram_file_set_option(fd, CRAM_OPT_COMPRESSION_LEVEL, o.level);
    if (o.multiRef) cram_file_set_option(fd, CRAM_OPT_MULTI_SEQ_PER_SLICE, 1);
    // The file needs its header model and the reference list built from it before a reference
    // handle is attached and the header is written.
    fd->header = hdr;
    cram_refs_from_header(fd, hdr);
    if (handle) cram_set_ref_handle(fd, handle);
    // If the header write fails, ok stays false and the record lambda returns before queueing
    // anything.
    bool ok = cram_sam_header_write(fd, hdr) == 0;
    // Set to -2 so it differs from every tid, including -1 for unmapped reads. The first record
    // therefore always goes through the cut branch, which does nothing when no container is open.
    int32_t curRef = -2;
    auto one = [&](bam1_t* b) {
        // Unless several references may share a slice, a change of tid closes the current
        // container. For tids 0, 0, 1 the cut happens just before the third record.
        if (b->core.tid != curRef && ok && !o.multiRef) {
            ok = cutContainer(fd);
            curRef = b->core.tid;
        }
        if (!ok) return;
        // A refused record is counted and skipped. Clearing the usage error bit keeps the refusal
        // from showing up in fd->err for the records and close that follow.
        if (cram_queue_record(fd, b) < 0) {
            res.queueFailures++;
            fd->err &= ~(uint32_t)CRAM_ERR_USAGE;
            return;
        }
        // Once the open container holds its maximum number of records it is written at once, so
        // the next record starts a new container.
        if (fd->ctr && fd->ctr->curr_c_rec >= fd->ctr->max_c_rec) ok = cutContainer(fd);
    };
    if (in) {
        // b starts null and is reused by bam_read1 on each call. It is freed once after the loop.
        // The loop ends at end of file, on a read error, or as soon as a write step fails.
        bam1_t* b = nullptr;
        while (ok && in->bam_read1(b) > 0) one(b);
        bam1_destroy(b);
    } else if (records) {
        for (bam1_t* b : *records) one(b);
    }
    // Flushes the last container, which is usually only partly full.
    if (ok) ok = cutContainer(fd);
    if (!ok) res.error = "write failed, error bits " + std::to_string(fd->err);
    // A close failure is reported only when everything before it succeeded, so the first error
    // message is the one kept.
    if (cram_file_close(fd) < 0 && ok) {
        ok = false;
        res.error = "close failed";
    }
    if (fa) CRAMRef::release(fa.get());
    res.ok = ok;
    return res;
}

// A record text with MD and NM taken out (readers regenerate them) and RG
// moved to the end (the RG data series is given back after the other tags).
std::string normalise(const std::string& rec)
{
    // Fields are split on tabs. Every step below works on that list and then joins it back with
    // tabs.
    std::vector<std::string> f = testutil::split(rec, '\t');
    // CRAM keeps no mapping quality for unmapped reads.
    if (f.size() > 5 && (std::stoi(f[1]) & 4)) f[5] = "0";
    std::string out, rg;
    for (size_t i = 0; i < f.size(); i++) {
        // Only fields from index 12 on are treated as tags, and MD and NM are dropped. For
        // example, "MD:Z:5" and "NM:i:0" both vanish.
        if (i >= 12 && (f[i].compare(0, 3, "MD:") == 0 || f[i].compare(0, 3, "NM:") == 0)) continue;
        // If a record carries several RG fields, only the last one is kept.
        if (i >= 12 && f[i].compare(0, 3, "RG:") == 0) {
            rg = f[i];
            continue;
        }
        if (!out.empty()) out += '\t';
        out += f[i];
    }
    // "…\tRG:Z:g1\tXA:i:1" comes out as "…\tXA:i:1\tRG:Z:g1".
    if (!rg.empty()) out += "\t" + rg;
    return out;
}

// Records are rendered with cramRecordText, so input and decoded records are compared as text in
// the same form. The result is empty if the header cannot be read.
std::vector<std::string> bamRecords(const std::string& bam)
{
    std::vector<std::string> v;
    std::unique_ptr<BAMHandle> h(openBAMHandle(bam.c_str(), nullptr, false));
    if (h->readHeader() < 0) return v;
    bam1_t* b = nullptr;
    while (h->bam_read1(b) > 0) v.push_back(cramRecordText(b));
    bam1_destroy(b);
    return v;
}

// The ASSERTs here return only from this helper; the calling test goes on with its next case.
void expectSameRecords(const std::vector<std::string>& want, const DecodedFile& got, const std::string& what)
{
    ASSERT_TRUE(got.ok) << what << ": " << got.error;
    // Records are compared by position, so a decoder must give them back in input order.
    ASSERT_EQ(want.size(), got.records.size()) << what;
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_EQ(normalise(want[i]), normalise(got.records[i])) << what << " record " << i;
}

// The -u flag lets samtools accept files with unmapped reads only (no @SQ lines). Only the exit
// status counts; stderr is discarded.
bool quickcheck(const std::string& cram, bool unmappedOnly = false)
{
    return testutil::run(std::string("samtools quickcheck ") + (unmappedOnly ? "-u " : "") + shellQuote(cram) +
                         " 2>/dev/null") == 0;
}

// A sorted BAM of a Debian SAM file (name#variant.sam with name.fa), or "".
std::string bamOf(const TempDir& tmp, const std::string& sam)
{
    // The file name after the last '/' names the output. With no '/', rfind gives npos, and adding
    // 1 wraps to 0, so the whole name is used.
    std::string base = sam.substr(sam.rfind('/') + 1);
    std::string out = tmp / (base + ".bam");
    if (testutil::run("samtools sort -o " + shellQuote(out) + " " + shellQuote(sam) + " 2>/dev/null") != 0) return "";
    return out;
}

// The FASTA is copied into the temp directory and indexed with samtools faidx, giving a .fai next
// to it.
std::string indexedRef(const TempDir& tmp, const std::string& fa)
{
    std::string copy = tmp / fa.substr(fa.rfind('/') + 1);
    // An existing copy is reused, so cases that share ce.fa copy and index it only once per test.
    if (!testutil::fileExists(copy) &&
        testutil::run("cp " + shellQuote(fa) + " " + shellQuote(copy) + " && samtools faidx " + shellQuote(copy)) != 0)
        return "";
    return copy;
}

struct Case {
    std::string sam, fa;
};

// Files missing from the installed test data are skipped by the round-trip test rather than
// failing it.
std::vector<Case> debianCases()
{
    return {{kHts + "ce#1.sam", kHts + "ce.fa"},          {kHts + "ce#5.sam", kHts + "ce.fa"},
            {kHts + "ce#1000.sam", kHts + "ce.fa"},       {kHts + "ce#supp.sam", kHts + "ce.fa"},
            {kHts + "ce#unmap.sam", kHts + "ce.fa"},      {kHts + "ce#unmap2.sam", kHts + "ce.fa"},
            {kHts + "ce#large_seq.sam", kHts + "ce.fa"},  {kHts + "c1#clip.sam", kHts + "c1.fa"},
            {kHts + "c1#bounds.sam", kHts + "c1.fa"},     {kHts + "c1#pad1.sam", kHts + "c1.fa"},
            {kHts + "xx#pair.sam", kHts + "xx.fa"},       {kHts + "xx#tlen.sam", kHts + "xx.fa"},
            {kHts + "xx#tlen2.sam", kHts + "xx.fa"},      {kHts + "xx#triplet.sam", kHts + "xx.fa"},
            {kHts + "xx#rg.sam", kHts + "xx.fa"},         {kHts + "xx#large_aux.sam", kHts + "xx.fa"},
            {kHts + "xx#unsorted.sam", kHts + "xx.fa"},   {kHts + "md#1.sam", kHts + "md.fa"},
            {kHts + "auxf#values.sam", kHts + "auxf.fa"}, {kHts + "xx#repeated.sam", kHts + "xx.fa"}};
}

// A BAM made by samtools from SAM text.
std::string samToBam(const TempDir& tmp, const std::string& name, const std::string& sam)
{
    // samtools view keeps the records in the given order and, with --no-PG, adds no @PG line, so
    // the tests control both order and header.
    std::string in = tmp.write(name + ".sam", sam);
    std::string out = tmp / (name + ".bam");
    if (testutil::run("samtools view -b --no-PG -o " + shellQuote(out) + " " + shellQuote(in) + " 2>/dev/null") != 0)
        return "";
    return out;
}

// Records of a BAM as copies (free with bam1_destroy).
std::vector<bam1_t*> readBam(const std::string& bam)
{
    // The caller owns every returned record.
    std::vector<bam1_t*> v;
    std::unique_ptr<BAMHandle> h(openBAMHandle(bam.c_str(), nullptr, false));
    if (h->readHeader() < 0) return v;
    bam1_t* b = nullptr;
    while (h->bam_read1(b) > 0) {
        v.push_back(b);
        // Resetting b makes the next bam_read1 fill a new record instead of overwriting the one
        // just stored. The last, unused record is freed after the loop.
        b = nullptr;
    }
    bam1_destroy(b);
    return v;
}

// A file open for writing with every record of a BAM queued into one
// container, which is then prepared and encoded (not written); the test
// looks at the encoded container and closes the file.
struct Encoded {
    // fd and the container are owned here. rc stays -1 until encodeOne reaches prepare, so a setup
    // ASSERT failure still leaves the test's rc check failing.
    cram_file* fd = nullptr;
    cram_container_rec* c = nullptr;
    std::unique_ptr<FAHandle> fa;
    int rc = -1;
    // The container is destroyed before the file is closed.
    ~Encoded()
    {
        cram_container_destroy(c);
        if (fd) {
            // Clearing ctr makes sure close never sees a container the test has taken over.
            fd->ctr = nullptr;
            cram_file_close(fd);
        }
        if (fa) CRAMRef::release(fa.get());
    }
    // The decoded compression header (owned by the caller).
    cram_comp_header* compHeader()
    {
        // The compression header block is parsed from a private copy of its bytes, with one spare
        // byte. The encoded container is left untouched.
        cram_block_rec copy = *c->comp_hdr_block;
        copy.data = (unsigned char*)malloc((size_t)copy.comp_size + 1);
        memcpy(copy.data, c->comp_hdr_block->data, (size_t)copy.comp_size);
        // Reading starts from the beginning of the copied data.
        copy.idx = 0;
        cram_comp_header* h = cram_read_comp_header(fd, &copy);
        // The parsed header's block pointer would refer to the local copy, which goes out of scope
        // and whose data is freed next, so it is cleared.
        if (h) h->block = nullptr;
        free(copy.data);
        return h;
    }
    // The data block of slice i with a content id, or null.
    cram_block_rec* block(int i, int id)
    {
        // Searching starts at index 1, so block 0 (which the one-record test treats as the core
        // block) is never returned. The first block with a matching content id wins.
        cram_slice_rec* s = c->slices[i];
        for (int j = 1; j < s->num_blocks; j++)
            if (s->block[j]->content_id == id) return s->block[j];
        return nullptr;
    }
    // Returns the frequency of value v in data series ds. v indexes the freqs array directly, so
    // it must lie in 0..1023; values outside that range are kept in a separate list (see the
    // CramStats tests).
    int32_t count(int ds, int v) const { return c->stats[ds]->freqs[v]; }
};

// Nothing is cut while queueing, so all records go into the file's one open container. A failing
// ASSERT returns early and leaves rc at -1. The multiRef option is not applied on this path.
void encodeOne(Encoded& e, const std::string& bam, const std::string& ref, const std::string& out, const WriteOpts& o)
{
    std::unique_ptr<BAMHandle> in(openBAMHandle(bam.c_str(), nullptr, false));
    ASSERT_GE(in->readHeader(), 0);
    sam_header_model* hdr = cram_header_from_bam(in->getHeader());
    e.fd = cram_file_open(out.c_str(), "wb");
    ASSERT_TRUE(e.fd);
    cram_file_set_option(e.fd, CRAM_OPT_VERSION, o.version.c_str());
    if (o.embedRef) cram_file_set_option(e.fd, CRAM_OPT_EMBED_REF, 1);
    if (o.noRef) cram_file_set_option(e.fd, CRAM_OPT_NO_REF, 1);
    if (o.perSlice) cram_file_set_option(e.fd, CRAM_OPT_SEQS_PER_SLICE, o.perSlice);
    if (o.slicesPerContainer) cram_file_set_option(e.fd, CRAM_OPT_SLICES_PER_CONTAINER, o.slicesPerContainer);
    if (o.level >= 0) cram_file_set_option(e.fd, CRAM_OPT_COMPRESSION_LEVEL, o.level);
    e.fd->header = hdr;
    cram_refs_from_header(e.fd, hdr);
    if (!ref.empty()) {
        e.fa.reset(new FAHandle(ref.c_str()));
        cram_set_ref_handle(e.fd, CRAMRef::acquire(e.fa.get()));
    }
    bam1_t* b = nullptr;
    while (in->bam_read1(b) > 0) ASSERT_EQ(0, cram_queue_record(e.fd, b));
    bam1_destroy(b);
    // The container is taken out of the file the same way cutContainer does, but it is kept for
    // inspection instead of being written.
    e.c = e.fd->ctr;
    e.fd->ctr = nullptr;
    ASSERT_TRUE(e.c);
    // rc ends up as the result of the first failing step, or 0 when both prepare and encode
    // succeed.
    if (e.c->slice) e.c->curr_slice++;
    e.rc = cram_prepare_container(e.fd, e.c, 0, 1);
    if (e.rc == 0) e.rc = cram_encode_container(e.fd, e.c);
}

// A single 20-base reference named xx, matching xx.fa from the htslib test data.
const char* kXxHeader = "@SQ\tSN:xx\tLN:20\n";

// The fixture skips when samtools or the htslib test data is missing, and each test gets its own
// temp directory.
class CramEncode : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
        if (!testutil::fileExists(kHts + "ce.fa")) GTEST_SKIP() << "htslib-test not installed";
    }
    TempDir tmp_{"cram_encode"};
};

} // namespace

TEST_F(CramEncode, DebianFilesRoundTripThroughSamtoolsAndOurDecoder)
{
    // Both versions, each written three ways: against an external reference, with the reference
    // embedded, and with no reference.
    const std::vector<WriteOpts> modes = {
        {"3.0", false, false}, {"2.1", false, false}, {"3.0", true, false},
        {"2.1", true, false},  {"3.0", false, true},  {"2.1", false, true},
    };
    for (const Case& cs : debianCases()) {
        if (!testutil::fileExists(cs.sam)) continue;
        std::string bam = bamOf(tmp_, cs.sam);
        ASSERT_FALSE(bam.empty()) << cs.sam;
        std::string ref = indexedRef(tmp_, cs.fa);
        ASSERT_FALSE(ref.empty()) << cs.fa;
        std::vector<std::string> want = bamRecords(bam);
        // A BAM with no @SQ lines holds only unmapped reads. It is written only in no_ref mode and
        // checked with quickcheck -u.
        const bool hasSq = testutil::capture("samtools view -H " + shellQuote(bam)).find("@SQ") != std::string::npos;
        for (const WriteOpts& o : modes) {
            if (!hasSq && !o.noRef) continue; // nothing to take bases from
            std::string what =
                cs.sam + " v" + o.version + (o.embedRef ? " embed_ref" : "") + (o.noRef ? " no_ref" : "");
            // The same output path is overwritten for every mode.
            std::string out = tmp_ / "out.cram";
            WriteResult w = writeCram(bam, ref, out, o);
            ASSERT_TRUE(w.ok) << what << ": " << w.error;
            ASSERT_EQ(0, w.queueFailures) << what;
            EXPECT_TRUE(quickcheck(out, !hasSq)) << what;
            // Readers that hold no reference must manage with an embedded
            // one or without one.
            std::string readRef = o.embedRef || o.noRef ? "" : ref;
            expectSameRecords(want, samtoolsDecode(out, readRef, tmp_.path), what + " (samtools)");
            // Our decoder is always given the reference; embedded and no_ref files must still
            // decode the same way.
            expectSameRecords(want, decodeCram(out, ref), what + " (ours)");
        }
    }
}

TEST(CramStats, CodecChoiceFollowsCountsAndDistinctValues)
{
    // Each row gives the number of values counted, how many of them are distinct, and the encoding
    // expected. The pairs 256/200 and 256/199 pin the point where BETA takes over from HUFFMAN.
    struct Row {
        int total, distinct, encoding;
    } rows[] = {{0, 0, E_HUFFMAN},  {300, 1, E_HUFFMAN},   {257, 2, E_EXTERNAL},
                {256, 200, E_BETA}, {256, 199, E_HUFFMAN}, {2000, 1500, E_EXTERNAL}};
    for (const Row& r : rows) {
        cram_stats* st = (cram_stats*)calloc(1, sizeof(cram_stats));
        // Distinct values include large and negative ones (the overflow map).
        for (int i = 0; i < r.total; i++) {
            // k modulo 3 sends every third value to k itself, one to 5000+k and one to -k. For 2
            // distinct values, k=0 gives 0 and k=1 gives 5001. The {0, 0} row never runs the loop,
            // so i % 0 is never computed.
            int k = i % r.distinct;
            cram_stats_count_value(st, k % 3 == 0 ? k : k % 3 == 1 ? 5000 + k : -k);
        }
        // A null first argument is passed; the choice here rests on the counts in st alone.
        EXPECT_EQ(r.encoding, cram_stats_encoding(nullptr, st)) << r.total << " values, " << r.distinct << " distinct";
        EXPECT_EQ(r.distinct, st->nvals);
        cram_stats_release(st);
    }
}

TEST(CramStats, TakingValuesBack)
{
    cram_stats* st = (cram_stats*)calloc(1, sizeof(cram_stats));
    // 5000 and -3 lie outside 0..1023 and land in the separate list; 7 goes into the direct
    // counts.
    cram_stats_count_value(st, 5000);
    cram_stats_count_value(st, -3);
    cram_stats_count_value(st, 7);
    cram_stats_del(st, 5000);
    cram_stats_del(st, -3);
    // Taking back both out-of-range values empties the separate list, and nsamp falls from 3 to 1
    // (only the 7 is left).
    EXPECT_EQ(0, cram_stats_other_count(st));
    EXPECT_EQ(1, st->nsamp);
    cram_stats_del(st, 7);
    EXPECT_EQ(0, st->nsamp);
    // After every value is taken back, encoding selection gives HUFFMAN with no distinct values,
    // the same as the empty row above.
    cram_stats_del(st, 9999); // never counted: a message, nothing changes
    EXPECT_EQ(0, st->nsamp);
    EXPECT_EQ(E_HUFFMAN, cram_stats_encoding(nullptr, st));
    EXPECT_EQ(0, st->nvals);
    cram_stats_release(st);
}

TEST(CramStats, OtherValuesFollowAnOrderedCount)
{
    // Values outside 0..1023 counted and taken back in a pseudo-random
    // order (the table grows, counts fall to zero and come back): the
    // listing equals that of an ordered map of the non-zero counts.
    cram_stats* st = (cram_stats*)calloc(1, sizeof(cram_stats));
    std::map<int32_t, int32_t> model;
    // A fixed seed makes the sequence the same on every run.
    uint32_t x = 12345;
    for (int i = 0; i < 20000; i++) {
        x = x * 1103515245u + 12345u;
        // About one value in three falls in -700..-1 and the rest in 1024..1923, so every value
        // stays outside the directly counted range.
        const int32_t v = (x >> 8) % 3 == 0 ? -int32_t((x >> 12) % 700) - 1 : 1024 + int32_t((x >> 12) % 900);
        // A value is taken back only when the model still counts it, so cram_stats_del never sees
        // a value with a zero count.
        if ((x >> 4) % 3 == 0 && model.count(v)) {
            cram_stats_del(st, v);
            if (--model[v] == 0) model.erase(v);
        } else {
            cram_stats_count_value(st, v);
            model[v]++;
        }
        // Checks happen at i = 0, 4999, 9998, 14997 and 19996, and once more at the last step,
        // 19999.
        if (i % 4999 == 0 || i == 19999) {
            const int n = cram_stats_other_count(st);
            ASSERT_EQ((int)model.size(), n) << i;
            std::vector<int32_t> vals((size_t)n), counts((size_t)n);
            cram_stats_other_values(st, vals.data(), counts.data());
            size_t k = 0;
            // The listing must come out in ascending value order, like the map's, with matching
            // counts.
            for (const auto& [v2, c] : model) {
                EXPECT_EQ(v2, vals[k]) << i;
                EXPECT_EQ(c, counts[k]) << i;
                k++;
            }
        }
    }
    // Here nvals is read after encoding selection, when it equals the number of distinct non-zero
    // values. All of them are out-of-range values.
    cram_stats_encoding(nullptr, st);
    EXPECT_EQ((int)model.size(), st->nvals);
    cram_stats_release(st);
}

// Read features against xx (AAAAAAAAAATTTTTTTTTT): matches, an N over an A,
// an IUPAC base, one- and two-base insertions, a read past the end.
TEST_F(CramEncode, ReadFeaturesAndTheirRoundTrip)
{
    // nbase puts an N over reference A at position 1. pastend covers positions 15 to 24 of a
    // 20-base reference, so its last four bases (GGGG) have no reference. noseq is mapped but has
    // no bases. clip has two soft-clipped G bases and one deletion.
    const std::string sam = std::string(kXxHeader) + "same\t0\txx\t1\t60\t10M\t*\t0\t0\tAAAAAAAAAA\tIIIIIIIIII\n"
                                                     "nbase\t0\txx\t1\t60\t10M\t*\t0\t0\tNAAAAAAAAA\tIIIIIIIIII\n"
                                                     "iupac\t0\txx\t1\t60\t10M\t*\t0\t0\tRAAAAAAAAA\t#IIIIIIIII\n"
                                                     "ins1\t0\txx\t1\t60\t3M1I3M\t*\t0\t0\tAAACAAA\tIIIIIII\n"
                                                     "ins2\t0\txx\t1\t60\t3M2I3M\t*\t0\t0\tAAACCAAA\tIIIIIIII\n"
                                                     "clip\t0\txx\t2\t60\t2S3M1D2M\t*\t0\t0\tGGAAAAA\tIIIIIII\n"
                                                     "noseq\t0\txx\t3\t60\t4M\t*\t0\t0\t*\t*\n"
                                                     "pastend\t0\txx\t15\t60\t10M\t*\t0\t0\tTTTTTTGGGG\tIIIIIIIIII\n";
    std::string bam = samToBam(tmp_, "features", sam);
    ASSERT_FALSE(bam.empty());
    std::string ref = indexedRef(tmp_, kHts + "xx.fa");
    {
        Encoded e;
        WriteOpts o;
        // Level 0 leaves blocks uncompressed, so their bytes can be compared directly below.
        o.level = 0;
        encodeOne(e, bam, ref, tmp_ / "features.cram", o);
        ASSERT_EQ(0, e.rc);
        EXPECT_EQ(1, e.count(DS_FC, 'X'));
        // The one substitution is nbase's N over A.
        EXPECT_EQ(1, e.count(DS_BS, 3));   // N over A
        // One 'B' is iupac's R and four are pastend's G bases. The clip record's GG goes to the
        // soft-clip block, not to BA.
        EXPECT_EQ(5, e.count(DS_FC, 'B')); // the IUPAC base and four past the end
        EXPECT_EQ(1, e.count(DS_BA, 'R'));
        EXPECT_EQ(4, e.count(DS_BA, 'G') - 0);
        EXPECT_EQ(1, e.count(DS_FC, 'i'));
        EXPECT_EQ(1, e.count(DS_FC, 'I'));
        EXPECT_EQ(1, e.count(DS_FC, 'S'));
        EXPECT_EQ(1, e.count(DS_FC, 'D'));
        EXPECT_EQ(0, e.count(DS_FC, 'b'));
        // The IN block holds only the two-base insertion CC, followed by a terminator.
        cram_block_rec* in = e.block(0, DS_IN);
        ASSERT_TRUE(in);
        EXPECT_EQ(std::string("CC\0", 3), std::string((const char*)in->data, (size_t)in->uncomp_size));
        cram_block_rec* sc = e.block(0, DS_SC);
        ASSERT_TRUE(sc);
        EXPECT_EQ(std::string("GG\0", 3), std::string((const char*)sc->data, (size_t)sc->uncomp_size));
    }
    {
        // Without a reference, 3.0 keeps the bases of matches in one 'b'
        // feature per operation and every slice's MD5 is zero.
        Encoded e;
        WriteOpts o;
        o.noRef = true;
        encodeOne(e, bam, "", tmp_ / "features_noref.cram", o);
        ASSERT_EQ(0, e.rc);
        EXPECT_EQ(0, e.count(DS_FC, 'X'));
        // One 'b' per match operation: same, nbase, iupac and pastend give 1 each; ins1, ins2 and
        // clip give 2 each. That makes 10. noseq has no bases, so it adds none.
        EXPECT_EQ(10, e.count(DS_FC, 'b'));
        // The slice header's MD5 is 16 zero bytes when no reference was used.
        EXPECT_EQ(std::string(16, '\0'), std::string((const char*)e.c->slices[0]->hdr->md5, 16));
    }
    std::vector<std::string> want = bamRecords(bam);
    for (const WriteOpts& o : std::vector<WriteOpts>{{"3.0", false, false},
                                                     {"2.1", false, false},
                                                     {"3.0", true, false},
                                                     {"3.0", false, true},
                                                     {"2.1", false, true}}) {
        std::string out = tmp_ / "features_rt.cram";
        std::string what = "v" + o.version + (o.embedRef ? " embed_ref" : "") + (o.noRef ? " no_ref" : "");
        // In 2.1 the noseq record is refused and the rest of the file is still written. The
        // records are then no longer identical to the input, so no decode comparison is made.
        if (o.version == "2.1") {
            // 2.x cannot say that a mapped record has no bases.
            WriteResult w = writeCram(bam, ref, out, o);
            ASSERT_TRUE(w.ok) << what << ": " << w.error;
            EXPECT_EQ(1, w.queueFailures) << what;
            continue;
        }
        WriteResult w = writeCram(bam, ref, out, o);
        ASSERT_TRUE(w.ok) << what << ": " << w.error;
        EXPECT_TRUE(quickcheck(out)) << what;
        expectSameRecords(want, samtoolsDecode(out, o.embedRef || o.noRef ? "" : ref, tmp_.path), what + " samtools");
        expectSameRecords(want, decodeCram(out, ref), what + " ours");
    }
}

// Pairs in one slice are stored once when a reader rebuilds both records
// exactly; otherwise both stay detached and keep their own fields.
TEST_F(CramEncode, MatesAttachOnlyWhenRebuiltExactly)
{
    // Checking TLEN against the span: p1 runs 1..15 and its mate ends at 15, so TLEN 15 is exact.
    // p2 spans 2..16, which is 15 bases, so its TLEN of 16 is wrong. p3 covers 3..7, 5 bases,
    // matching its TLEN of 5. p4 has TLEN 0.
    const std::string sam = std::string(kXxHeader) + "p1\t99\txx\t1\t60\t5M\t=\t11\t15\tAAAAA\tIIIII\n"
                                                     "p2\t99\txx\t2\t60\t5M\t=\t12\t16\tAAAAA\tIIIII\n"
                                                     "p3\t99\txx\t3\t60\t5M\t=\t3\t5\tAAAAA\tIIIII\n"
                                                     "p3\t147\txx\t3\t60\t5M\t=\t3\t-5\tAAAAA\tIIIII\n"
                                                     "p4\t97\txx\t4\t60\t5M\t=\t14\t0\tAAAAA\tIIIII\n"
                                                     "p1\t147\txx\t11\t60\t5M\t=\t1\t-15\tTTTTT\tIIIII\n"
                                                     "p2\t147\txx\t12\t60\t5M\t=\t2\t-16\tTTTTT\tIIIII\n"
                                                     "p4\t145\txx\t14\t60\t5M\t=\t4\t0\tTTTTT\tIIIII\n";
    std::string bam = samToBam(tmp_, "mates", sam);
    ASSERT_FALSE(bam.empty());
    std::string ref = indexedRef(tmp_, kHts + "xx.fa");
    {
        Encoded e;
        encodeOne(e, bam, ref, tmp_ / "mates.cram", WriteOpts{});
        ASSERT_EQ(0, e.rc);
        // The first read of each attached pair is flagged with its mate downstream.
        EXPECT_EQ(2, e.count(DS_CF, CRAM_FLAG_PRESERVE_QUAL | CRAM_FLAG_MATE_DOWNSTREAM)); // p1, p3
        EXPECT_EQ(2, e.count(DS_CF, CRAM_FLAG_PRESERVE_QUAL));                             // their mates
        // p2 and p4 both keep their own mate fields, along with their mates, which makes four
        // detached records.
        EXPECT_EQ(4, e.count(DS_CF, CRAM_FLAG_PRESERVE_QUAL | CRAM_FLAG_DETACHED));        // p2 (TLEN 16), p4 (TLEN 0)
        // A template size is stored only for the four detached records.
        EXPECT_EQ(4, e.c->stats[DS_TS]->nsamp);
    }
    {
        // A pair split over two slices stays detached.
        Encoded e;
        WriteOpts o;
        // With 4 records per slice, slice 0 holds p1, p2 and both p3 reads, and slice 1 holds p4,
        // p1, p2, p4. Only p3 has both mates in one slice.
        o.perSlice = 4;
        o.slicesPerContainer = 2;
        encodeOne(e, bam, ref, tmp_ / "mates2.cram", o);
        ASSERT_EQ(0, e.rc);
        EXPECT_EQ(1, e.count(DS_CF, CRAM_FLAG_PRESERVE_QUAL | CRAM_FLAG_MATE_DOWNSTREAM)); // p3 only
        EXPECT_EQ(2, e.c->num_landmarks);
        cram_slice_rec* s0 = e.c->slices[0];
        int64_t size0 = cram_block_size(e.fd, s0->hdr_block);
        for (int j = 0; j < s0->num_blocks; j++) size0 += cram_block_size(e.fd, s0->block[j]);
        // Slice 1 starts right after slice 0's header block and data blocks.
        EXPECT_EQ(e.c->landmark[0] + size0, e.c->landmark[1]);
        // The block count adds up the compression header, each slice's header, and each slice's
        // data blocks.
        EXPECT_EQ(1 + s0->num_blocks + 1 + e.c->slices[1]->num_blocks + 1, e.c->num_blocks);
    }
    std::vector<std::string> want = bamRecords(bam);
    // With 3 records per slice, the two p3 reads land in different slices, unlike with 4.
    for (int perSlice : {0, 4, 3}) {
        for (const char* v : {"3.0", "2.1"}) {
            WriteOpts o;
            o.version = v;
            o.perSlice = perSlice;
            o.slicesPerContainer = 3;
            std::string out = tmp_ / "mates_rt.cram";
            std::string what = std::string("v") + v + " per slice " + std::to_string(perSlice);
            WriteResult w = writeCram(bam, ref, out, o);
            ASSERT_TRUE(w.ok) << w.error;
            EXPECT_TRUE(quickcheck(out)) << what;
            expectSameRecords(want, samtoolsDecode(out, ref, tmp_.path), what + " samtools");
            expectSameRecords(want, decodeCram(out, ref), what + " ours");
        }
    }
}

// Tag lines, tag blocks, dropped and regenerated tags, and read groups.
TEST_F(CramEncode, TagsLinesBlocksAndReadGroups)
{
    const std::string sam = std::string(kXxHeader) +
                            "@RG\tID:g1\tSM:s\n@RG\tID:g2\tSM:s\n@RG\tID:UNKNOWN\tSM:s\n"
                            "t1\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\tXA:i:1\tXB:Z:x\n"
                            "t2\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\tXA:i:2\tXB:Z:y\n"
                            "t3\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\tXB:Z:z\tXA:i:3\n"
                            "t4\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\tOQ:Z:AB\n"
                            "t5\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\tMD:Z:5\tNM:i:0\n"
                            "t6\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\tRG:Z:g1\n"
                            "t7\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\tRG:Z:nothere\n"
                            "t8\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\tRG:Z:UNKNOWN\n"
                            "t9\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\tCQ:H:1AE3\tZM:B:s,1,-2\tXC:B:C,7\n"
                            "t10\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\n"
                            // Read groups that alternate and repeat.
                            "t11\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\tRG:Z:g2\n"
                            "t12\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\tRG:Z:g1\n"
                            "t13\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\tRG:Z:g2\n"
                            "t14\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\tRG:Z:g2\n";
    std::string bam = samToBam(tmp_, "tags", sam);
    ASSERT_FALSE(bam.empty());
    std::string ref = indexedRef(tmp_, kHts + "xx.fa");
    {
        Encoded e;
        WriteOpts o;
        o.level = 0;
        encodeOne(e, bam, ref, tmp_ / "tags.cram", o);
        ASSERT_EQ(0, e.rc);
        cram_comp_header* h = e.compHeader();
        ASSERT_TRUE(h);
        std::vector<std::string> lines;
        for (int i = 0; i < h->tag_dict.nentries; i++)
            lines.emplace_back((const char*)h->tag_dict.entries[i], (size_t)h->tag_dict.lengths[i]);
        // Tag lines are listed in order of first use. Each line is a run of two-letter keys, each
        // followed by its type. t1 and t2 share a line, while t3 has the same tags in a different
        // order and gets its own. The empty line belongs to records that keep no tags, such as t5
        // once MD and NM are dropped. XA comes out as type C because the BAM stores the small
        // integer that way.
        EXPECT_EQ((std::vector<std::string>{"XACXBZ", "XBZXAC", "OQZ", "", "RGZ", "CQHZMBXCB"}), lines);
        // Each tag's coder names the block its values are in.
        cram_coder* cq = cram_comp_header_tag_coder(h, 'C', 'Q', 'H');
        ASSERT_TRUE(cq);
        // The CQ coder reads its bytes from the block whose content id is 7, which is the block
        // checked below.
        EXPECT_EQ(7, cq->byte_array_stop.content_id);
        ASSERT_TRUE(h->codecs[DS_RG]);
        cram_free_comp_header(h);
        // Read group values are indexes in header order: g1 is 0 and g2 is 1.
        EXPECT_EQ(2, e.count(DS_RG, 0)); // t6, t12: g1 is the first read group
        EXPECT_EQ(3, e.count(DS_RG, 1)); // t11, t13, t14: g2 the second
        cram_block_rec* oq = e.block(0, 2);
        ASSERT_TRUE(oq);
        // Each string value is stored with its NUL, followed by a tab that ends the value in the
        // block.
        EXPECT_EQ(std::string("AB\0\t", 4), std::string((const char*)oq->data, (size_t)oq->uncomp_size));
        cram_block_rec* cqb = e.block(0, 7);
        ASSERT_TRUE(cqb);
        EXPECT_EQ(std::string("1AE3\0\t", 6), std::string((const char*)cqb->data, (size_t)cqb->uncomp_size));
        EXPECT_TRUE(e.block(0, 6)); // ZM array
    }
    std::vector<std::string> want = bamRecords(bam);
    // 1.0: tag keys per record, every value in the tag block, and the
    // UNKNOWN read group for records without one.
    for (const char* v : {"3.0", "2.1", "1.0"}) {
        WriteOpts o;
        o.version = v;
        std::string out = tmp_ / "tags_rt.cram";
        WriteResult w = writeCram(bam, ref, out, o);
        ASSERT_TRUE(w.ok) << w.error;
        EXPECT_TRUE(quickcheck(out)) << v;
        DecodedFile st = samtoolsDecode(out, ref, tmp_.path), ours = decodeCram(out, ref);
        expectSameRecords(want, st, std::string(v) + " samtools");
        expectSameRecords(want, ours, std::string(v) + " ours");
        // No read group is added where the input had none.
        for (const DecodedFile* d : {&st, &ours})
            for (const std::string& r : d->records) {
                // The tab after "t1" keeps t10 through t14 from matching as t1. t10 is checked on
                // its own.
                if (r.compare(0, 3, "t10") == 0 || r.compare(0, 3, "t1\t") == 0) {
                    EXPECT_EQ(std::string::npos, r.find("RG:")) << r;
                }
            }
    }
}

TEST_F(CramEncode, UnsortedStartsAndOneRecordSlices)
{
    // b starts at 5 but comes before a, which starts at 1, so the positions are not sorted.
    const std::string sam = std::string(kXxHeader) + "b\t0\txx\t5\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\n"
                                                     "a\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\n";
    std::string bam = samToBam(tmp_, "unsorted", sam);
    ASSERT_FALSE(bam.empty());
    std::string ref = indexedRef(tmp_, kHts + "xx.fa");
    {
        Encoded e;
        encodeOne(e, bam, ref, tmp_ / "unsorted.cram", WriteOpts{});
        ASSERT_EQ(0, e.rc);
        // The container is not marked as sorted, and positions are coded with BETA.
        EXPECT_EQ(0, e.c->sorted);
        ASSERT_TRUE(e.c->comp_hdr->codecs[DS_AP]);
        EXPECT_EQ(E_BETA, e.c->comp_hdr->codecs[DS_AP]->codec);
        cram_comp_header* h = e.compHeader();
        ASSERT_TRUE(h);
        // An ap_delta of 0 means positions are stored as absolute values, not as differences from
        // the previous record.
        EXPECT_EQ(0, h->ap_delta);
        cram_free_comp_header(h);
    }
    {
        // One record: every series with a value gets a code of length 0.
        const std::string one = std::string(kXxHeader) + "a\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\n";
        Encoded e;
        encodeOne(e, samToBam(tmp_, "one", one), ref, tmp_ / "one.cram", WriteOpts{});
        ASSERT_EQ(0, e.rc);
        int checked = 0;
        // With a single record, each of these series has just one value. Its Huffman code has
        // length 0, so no bits are written for it.
        for (int ds : {DS_BF, DS_CF, DS_RL, DS_AP, DS_RG, DS_MF, DS_NS, DS_NP, DS_TS, DS_TL, DS_FN, DS_MQ}) {
            cram_coder* cd = e.c->comp_hdr->codecs[ds];
            ASSERT_TRUE(cd) << ds;
            EXPECT_EQ(E_HUFFMAN, cd->codec) << ds;
            EXPECT_EQ(1, cd->e_huffman.nvals) << ds;
            EXPECT_EQ(0, cd->e_huffman.codes[0].length) << ds;
            checked++;
        }
        EXPECT_EQ(nullptr, e.c->comp_hdr->codecs[DS_FC]);    // no features, no coder
        // Since every code has length 0, the core block ends up empty.
        EXPECT_EQ(0, e.c->slices[0]->block[0]->uncomp_size); // the core block holds no bits
    }
    // 1.0 says that starts are not deltas only when they are not.
    for (const char* v : {"3.0", "1.0"}) {
        WriteOpts o;
        o.version = v;
        std::string out = tmp_ / "unsorted_rt.cram";
        WriteResult w = writeCram(bam, ref, out, o);
        ASSERT_TRUE(w.ok) << w.error;
        expectSameRecords(bamRecords(bam), samtoolsDecode(out, ref, tmp_.path), std::string(v) + " unsorted samtools");
        expectSameRecords(bamRecords(bam), decodeCram(out, ref), std::string(v) + " unsorted ours");
    }
}

TEST_F(CramEncode, RecordLargerThanACopyChunk)
{
    // Record copies fill 2 MiB chunks; one larger than that (1.4 M bases
    // with their qualities) gets a block of its own, and the records after
    // it go on in a fresh chunk.
    const std::string bases(1400000, 'C'), quals(1400000, '5');
    // All three reads are unmapped, so no reference bases are needed for them.
    const std::string sam = std::string(kXxHeader) + "a\t4\t*\t0\t0\t*\t*\t0\t0\tACGTA\tIIIII\n" +
                            "big\t4\t*\t0\t0\t*\t*\t0\t0\t" + bases + "\t" + quals + "\n" +
                            "c\t4\t*\t0\t0\t*\t*\t0\t0\tTTGCA\tIIIII\n";
    std::string bam = samToBam(tmp_, "big", sam);
    ASSERT_FALSE(bam.empty());
    std::string ref = indexedRef(tmp_, kHts + "xx.fa");
    std::string out = tmp_ / "big.cram";
    WriteResult w = writeCram(bam, ref, out, WriteOpts{});
    ASSERT_TRUE(w.ok) << w.error;
    // Only our decoder is compared here.
    expectSameRecords(bamRecords(bam), decodeCram(out, ref), "record above a chunk");
}

TEST_F(CramEncode, CompressionLevelAndMethods)
{
    std::string bam = bamOf(tmp_, kHts + "ce#1000.sam");
    std::string ref = indexedRef(tmp_, kHts + "ce.fa");
    ASSERT_FALSE(bam.empty());
    std::string out = tmp_ / "level.cram";
    WriteOpts o;
    // At level 0, every block in the file should use the RAW method.
    o.level = 0;
    ASSERT_TRUE(writeCram(bam, ref, out, o).ok);
    CramWalk w = walkCram(out);
    ASSERT_TRUE(w.ok) << w.error;
    // The method map must have a single entry: RAW, counted once for every block in the file.
    EXPECT_EQ((std::map<int, int>{{RAW, w.blocks}}), w.methods);
    expectSameRecords(bamRecords(bam), samtoolsDecode(out, ref, tmp_.path), "level 0");
}

// A record the format cannot hold is refused before it is queued.
TEST_F(CramEncode, RecordsTheFormatCannotHoldAreRefused)
{
    const std::string sam = std::string(kXxHeader) + "r\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\tXA:i:1\n";
    std::vector<bam1_t*> recs = readBam(samToBam(tmp_, "refuse", sam));
    ASSERT_EQ(1u, recs.size());
    bam1_t* good = recs[0];
    EXPECT_EQ(nullptr, cram_record_refusal(good));
    // Each entry pairs a change to a valid record with text that the refusal message must contain.
    struct Damage {
        const char* what;
        std::function<void(bam1_t*)> apply;
    } damages[] = {
        {"CIGAR operation", [](bam1_t* b) { bam1_cigar(b)[0] = 5u << 4 | 9; }},
        {"different length", [](bam1_t* b) { bam1_cigar(b)[0] = 4u << 4 | BAM_CMATCH; }},
        {"type 'd'", [](bam1_t* b) { bam1_aux(b)[2] = 'd'; }},
        {"unknown type", [](bam1_t* b) { bam1_aux(b)[2] = 'X'; }},
        {"not terminated", [](bam1_t* b) { b->data[b->core.l_qname - 1] = 'x'; }},
    };
    std::string header = kXxHeader;
    for (const Damage& d : damages) {
        // Each damage is applied to a fresh copy, so good stays intact for the next entry.
        bam1_t* b = bam1_init();
        bam1_copy(b, good);
        d.apply(b);
        // The record is checked directly first. It is then written through writeCram with no
        // reference and the header given as text, where it must count as one queue failure while
        // the write still succeeds.
        const char* why = cram_record_refusal(b);
        ASSERT_TRUE(why) << d.what;
        EXPECT_NE(std::string::npos, std::string(why).find(d.what)) << why;
        std::vector<bam1_t*> one{b};
        WriteResult w = writeCram("", "", tmp_ / "refused.cram", WriteOpts{"3.0", false, true}, &one, header);
        EXPECT_TRUE(w.ok) << w.error;
        EXPECT_EQ(1, w.queueFailures) << d.what;
        bam1_destroy(b);
    }
    for (bam1_t* b : recs) bam1_destroy(b);
}

// Containers encoded on several threads at once, written in order.
TEST_F(CramEncode, ContainersEncodedConcurrently)
{
    std::string bam = bamOf(tmp_, kHts + "ce#1000.sam");
    std::string ref = indexedRef(tmp_, kHts + "ce.fa");
    ASSERT_FALSE(bam.empty());
    std::unique_ptr<BAMHandle> in(openBAMHandle(bam.c_str(), nullptr, false));
    ASSERT_GE(in->readHeader(), 0);
    sam_header_model* hdr = cram_header_from_bam(in->getHeader());
    FAHandle fa(ref.c_str());
    std::string out = tmp_ / "threads.cram";
    cram_file* fd = cram_file_open(out.c_str(), "wb");
    ASSERT_TRUE(fd);
    // 50 records per slice and 2 slices per container give 100 records per container. The assert
    // that follows requires at least five containers.
    cram_file_set_option(fd, CRAM_OPT_SEQS_PER_SLICE, 50);
    cram_file_set_option(fd, CRAM_OPT_SLICES_PER_CONTAINER, 2);
    fd->header = hdr;
    cram_refs_from_header(fd, hdr);
    cram_set_ref_handle(fd, CRAMRef::acquire(&fa));
    ASSERT_EQ(0, cram_sam_header_write(fd, hdr));
    std::vector<cram_container_rec*> cut;
    // Containers are cut and prepared one at a time, in input order, on this thread. Only the
    // encoding runs in parallel.
    auto cutOne = [&]() {
        cram_container_rec* c = fd->ctr;
        if (!c) return;
        if (c->slice) c->curr_slice++;
        fd->ctr = nullptr;
        ASSERT_EQ(0, cram_prepare_container(fd, c, 0, 1));
        cut.push_back(c);
    };
    bam1_t* b = nullptr;
    while (in->bam_read1(b) > 0) {
        ASSERT_EQ(0, cram_queue_record(fd, b));
        if (fd->ctr->curr_c_rec >= fd->ctr->max_c_rec) cutOne();
    }
    bam1_destroy(b);
    cutOne();
    ASSERT_GT(cut.size(), 4u);
    std::vector<int> rc(cut.size(), -1);
    std::vector<std::thread> threads;
    // Each thread writes only its own rc entry, and every thread is joined before rc is read.
    for (size_t i = 0; i < cut.size(); i++)
        threads.emplace_back([&, i]() { rc[i] = cram_encode_container(fd, cut[i]); });
    for (std::thread& t : threads) t.join();
    // Containers are written and destroyed in the order they were cut, which keeps the records in
    // input order in the file.
    for (size_t i = 0; i < cut.size(); i++) {
        EXPECT_EQ(0, rc[i]);
        EXPECT_EQ(0, cram_container_write(fd, cut[i]));
        cram_container_destroy(cut[i]);
    }
    // The file's record count must equal the number of records in the BAM once every container is
    // written.
    EXPECT_EQ((int64_t)bamRecords(bam).size(), fd->size_records);
    ASSERT_EQ(0, cram_file_close(fd));
    CRAMRef::release(&fa);
    EXPECT_TRUE(quickcheck(out));
    expectSameRecords(bamRecords(bam), samtoolsDecode(out, ref, tmp_.path), "threads");
}

// Several references in one slice: the reference id is stored per record and
// the reference stretch follows the runs.
TEST_F(CramEncode, SeveralReferencesPerSlice)
{
    // Three references and an unmapped read all go into the same slice.
    const std::string sam = "@SQ\tSN:xx\tLN:20\n@SQ\tSN:yy\tLN:20\n@SQ\tSN:zz\tLN:30\n"
                            "a\t0\txx\t1\t60\t5M\t*\t0\t0\tAAAAC\tIIIII\n"
                            "b\t0\txx\t11\t60\t5M\t*\t0\t0\tTTTTT\tIIIII\n"
                            "c\t0\tyy\t3\t60\t5M\t*\t0\t0\tAAGAA\tIIIII\n"
                            "d\t0\tzz\t21\t60\t5M\t*\t0\t0\tCCCCC\tIIIII\n"
                            "e\t4\t*\t0\t0\t*\t*\t0\t0\tACGTN\tIIIII\n";
    std::string bam = samToBam(tmp_, "multi", sam);
    ASSERT_FALSE(bam.empty());
    std::string ref = indexedRef(tmp_, kHts + "xx.fa");
    std::vector<std::string> want = bamRecords(bam);
    for (const char* v : {"3.0", "2.1"}) {
        WriteOpts o;
        o.version = v;
        // With multiRef, writeCram makes no cut when the reference changes, so one slice holds
        // records from several references.
        o.multiRef = true;
        std::string out = tmp_ / "multi.cram";
        WriteResult w = writeCram(bam, ref, out, o);
        ASSERT_TRUE(w.ok) << w.error;
        EXPECT_TRUE(quickcheck(out)) << v;
        expectSameRecords(want, samtoolsDecode(out, ref, tmp_.path), std::string(v) + " samtools");
        expectSameRecords(want, decodeCram(out, ref), std::string(v) + " ours");
    }
}
