// CRAM output through the file layer: BAM records queued, containers cut,
// encoded and written, then read back by samtools and by our decoder and
// compared field by field and tag by tag with the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "readdata/bam_handle.h"
#include "readdata/bam_record.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_records.h"
#include "readdata/cram/cram_walk.h"
#include "readdata/cram/sam_header.h"
#include "readdata/cram_ref.h"
#include "readdata/fa_handle.h"
#include "support/test_util.h"

using testutil::shellQuote;
using testutil::TempDir;

namespace {

const std::string kHts = "/usr/share/htslib-test/test/";
const std::string kSam = "/usr/share/samtools/test/";

struct WriteOpts {
    std::string version = "3.0";
    bool embedRef = false;
    bool noRef = false;
    int perSlice = 0;          // reads per slice (0: default)
    int slicesPerContainer = 0;
    int level = -1;
};

struct WriteResult {
    bool ok = false;
    std::string error;
    int queueFailures = 0;
};

// Cuts the file's current container the way the CRAM writer does: closes
// the open slice, fetches the reference, encodes and writes it.
bool cutContainer(cram_file* fd) {
    cram_container_rec* c = fd->ctr;
    if (!c) return true;
    if (c->slice) c->curr_slice++;
    fd->ctr = nullptr;
    bool ok = cram_prepare_container(fd, c, 0, 1) == 0 && cram_encode_container(fd, c) == 0 &&
              cram_container_write(fd, c) == 0;
    cram_container_destroy(c);
    return ok;
}

// Writes the records of a BAM (or of a list) as CRAM through the file layer.
WriteResult writeCram(const std::string& bam, const std::string& ref, const std::string& out, const WriteOpts& o,
                      const std::vector<bam1_t*>* records = nullptr, const std::string& samHeader = "") {
    WriteResult res;
    std::unique_ptr<BAMHandle> in;
    sam_header_model* hdr = nullptr;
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
    std::unique_ptr<FAHandle> fa;
    CramRef* handle = nullptr;
    if (!ref.empty()) {
        fa.reset(new FAHandle(ref.c_str()));
        handle = CramRef::acquire(fa.get());
    }
    cram_file* fd = cram_file_open(out.c_str(), "wb");
    if (!fd) {
        res.error = "cannot open output";
        return res;
    }
    cram_file_set_option(fd, CRAM_OPT_VERSION, o.version.c_str());
    if (o.embedRef) cram_file_set_option(fd, CRAM_OPT_EMBED_REF, 1);
    if (o.noRef) cram_file_set_option(fd, CRAM_OPT_NO_REF, 1);
    if (o.perSlice) cram_file_set_option(fd, CRAM_OPT_SEQS_PER_SLICE, o.perSlice);
    if (o.slicesPerContainer) cram_file_set_option(fd, CRAM_OPT_SLICES_PER_CONTAINER, o.slicesPerContainer);
    if (o.level >= 0) cram_file_set_option(fd, CRAM_OPT_COMPRESSION_LEVEL, o.level);
    fd->header = hdr;
    cram_refs_from_header(fd, hdr);
    if (handle) cram_set_ref_handle(fd, handle);
    bool ok = cram_sam_header_write(fd, hdr) == 0;
    int32_t curRef = -2;
    auto one = [&](bam1_t* b) {
        if (b->core.tid != curRef && ok) {
            ok = cutContainer(fd);
            curRef = b->core.tid;
        }
        if (!ok) return;
        if (cram_queue_record(fd, b) < 0) {
            res.queueFailures++;
            fd->err &= ~(uint32_t)CRAM_ERR_USAGE;
            return;
        }
        if (fd->ctr && fd->ctr->curr_c_rec >= fd->ctr->max_c_rec) ok = cutContainer(fd);
    };
    if (in) {
        bam1_t* b = nullptr;
        while (ok && in->bam_read1(b) > 0) one(b);
        bam1_destroy(b);
    } else if (records) {
        for (bam1_t* b : *records) one(b);
    }
    if (ok) ok = cutContainer(fd);
    if (!ok) res.error = "write failed, error bits " + std::to_string(fd->err);
    if (cram_file_close(fd) < 0 && ok) {
        ok = false;
        res.error = "close failed";
    }
    if (fa) CramRef::release(fa.get());
    res.ok = ok;
    return res;
}

// A record text with MD and NM taken out (readers regenerate them) and RG
// moved to the end (the RG data series is given back after the other tags).
std::string normalise(const std::string& rec) {
    std::vector<std::string> f = testutil::split(rec, '\t');
    // CRAM keeps no mapping quality for unmapped reads.
    if (f.size() > 5 && (std::stoi(f[1]) & 4)) f[5] = "0";
    std::string out, rg;
    for (size_t i = 0; i < f.size(); i++) {
        if (i >= 12 && (f[i].compare(0, 3, "MD:") == 0 || f[i].compare(0, 3, "NM:") == 0)) continue;
        if (i >= 12 && f[i].compare(0, 3, "RG:") == 0) {
            rg = f[i];
            continue;
        }
        if (!out.empty()) out += '\t';
        out += f[i];
    }
    if (!rg.empty()) out += "\t" + rg;
    return out;
}

std::vector<std::string> bamRecords(const std::string& bam) {
    std::vector<std::string> v;
    std::unique_ptr<BAMHandle> h(openBAMHandle(bam.c_str(), nullptr, false));
    if (h->readHeader() < 0) return v;
    bam1_t* b = nullptr;
    while (h->bam_read1(b) > 0) v.push_back(cramRecordText(b));
    bam1_destroy(b);
    return v;
}

void expectSameRecords(const std::vector<std::string>& want, const DecodedFile& got, const std::string& what) {
    ASSERT_TRUE(got.ok) << what << ": " << got.error;
    ASSERT_EQ(want.size(), got.records.size()) << what;
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_EQ(normalise(want[i]), normalise(got.records[i])) << what << " record " << i;
}

bool quickcheck(const std::string& cram, bool unmappedOnly = false) {
    return testutil::run(std::string("samtools quickcheck ") + (unmappedOnly ? "-u " : "") + shellQuote(cram) +
                         " 2>/dev/null") == 0;
}

// A sorted BAM of a Debian SAM file (name#variant.sam with name.fa), or "".
std::string bamOf(const TempDir& tmp, const std::string& sam) {
    std::string base = sam.substr(sam.rfind('/') + 1);
    std::string out = tmp / (base + ".bam");
    if (testutil::run("samtools sort -o " + shellQuote(out) + " " + shellQuote(sam) + " 2>/dev/null") != 0) return "";
    return out;
}

std::string indexedRef(const TempDir& tmp, const std::string& fa) {
    std::string copy = tmp / fa.substr(fa.rfind('/') + 1);
    if (!testutil::fileExists(copy) &&
        testutil::run("cp " + shellQuote(fa) + " " + shellQuote(copy) + " && samtools faidx " + shellQuote(copy)) != 0)
        return "";
    return copy;
}

struct Case {
    std::string sam, fa;
};

std::vector<Case> debianCases() {
    return {{kHts + "ce#1.sam", kHts + "ce.fa"},       {kHts + "ce#5.sam", kHts + "ce.fa"},
            {kHts + "ce#1000.sam", kHts + "ce.fa"},    {kHts + "ce#supp.sam", kHts + "ce.fa"},
            {kHts + "ce#unmap.sam", kHts + "ce.fa"},   {kHts + "ce#unmap2.sam", kHts + "ce.fa"},
            {kHts + "ce#large_seq.sam", kHts + "ce.fa"}, {kHts + "c1#clip.sam", kHts + "c1.fa"},
            {kHts + "c1#bounds.sam", kHts + "c1.fa"},  {kHts + "c1#pad1.sam", kHts + "c1.fa"},
            {kHts + "xx#pair.sam", kHts + "xx.fa"},    {kHts + "xx#tlen.sam", kHts + "xx.fa"},
            {kHts + "xx#tlen2.sam", kHts + "xx.fa"},   {kHts + "xx#triplet.sam", kHts + "xx.fa"},
            {kHts + "xx#rg.sam", kHts + "xx.fa"},      {kHts + "xx#large_aux.sam", kHts + "xx.fa"},
            {kHts + "xx#unsorted.sam", kHts + "xx.fa"}, {kHts + "md#1.sam", kHts + "md.fa"},
            {kHts + "auxf#values.sam", kHts + "auxf.fa"}, {kHts + "xx#repeated.sam", kHts + "xx.fa"}};
}

class CramEncode : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
        if (!testutil::fileExists(kHts + "ce.fa")) GTEST_SKIP() << "htslib-test not installed";
    }
    TempDir tmp_{"cram_encode"};
};

} // namespace

TEST_F(CramEncode, DebianFilesRoundTripThroughSamtoolsAndOurDecoder) {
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
        const bool hasSq = testutil::capture("samtools view -H " + shellQuote(bam)).find("@SQ") != std::string::npos;
        for (const WriteOpts& o : modes) {
            if (!hasSq && !o.noRef) continue;  // nothing to take bases from
            std::string what = cs.sam + " v" + o.version + (o.embedRef ? " embed_ref" : "") + (o.noRef ? " no_ref" : "");
            std::string out = tmp_ / "out.cram";
            WriteResult w = writeCram(bam, ref, out, o);
            ASSERT_TRUE(w.ok) << what << ": " << w.error;
            ASSERT_EQ(0, w.queueFailures) << what;
            EXPECT_TRUE(quickcheck(out, !hasSq)) << what;
            if (getenv("CRAM_ENCODE_TEST_KEEP")) {
                testutil::run("cp " + shellQuote(out) + " /tmp/i48e/last.cram");
                testutil::run("cp " + shellQuote(bam) + " /tmp/i48e/last.bam");
            }
            // Readers that hold no reference must manage with an embedded
            // one or without one.
            std::string readRef = o.embedRef || o.noRef ? "" : ref;
            expectSameRecords(want, samtoolsDecode(out, readRef, tmp_.path), what + " (samtools)");
            expectSameRecords(want, decodeCram(out, ref), what + " (ours)");
        }
    }
}
