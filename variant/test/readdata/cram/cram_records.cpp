/*
 * Formats decoded records as one-line texts and collects them from a CRAM file in two ways, so
 * that the two results can be compared line by line. cramRecordText is the one formatter all three
 * readers use. decodeCram reads with our own decoder and an optional reference. samtoolsDecode has
 * samtools rewrite the CRAM as a BAM, then reads that BAM through bamFileRecords. Each reader
 * fills a DecodedFile whose ok is true only when its reader reached a clean end.
 */
#include "readdata/cram/cram_records.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/fasta/cram_ref.h"
#include "readdata/fasta/fa_handle.h"
#include "support/test_util.h"

std::string cramRecordText(const bam1_t* b)
{
    const bam1_core_t& c = b->core;
    std::string s = bam1_qname(b);
    char buf[256];
    snprintf(buf, sizeof buf, "\t%d\t%d\t%d\t%d\t%d\t", c.flag, c.tid, c.pos, c.bin, c.mapq);
    s += buf;
    std::vector<const uint8_t*> tags;
    bam1_aux_list(b, tags);
    const uint8_t* cg = nullptr;
    for (const uint8_t* t : tags)
        if (t[0] == 'C' && t[1] == 'G' && t[2] == 'B' && t[3] == 'I') cg = t;
    const uint32_t* cig = bam1_cigar(b);
    int n = c.n_cigar;
    std::vector<uint32_t> expanded;
    if (cg && n == 2) {
        uint32_t k;
        memcpy(&k, cg + 4, 4);
        expanded.resize(k);
        memcpy(expanded.data(), cg + 8, 4 * (size_t)k);
        cig = expanded.data();
        n = (int)k;
    }
    // An empty CIGAR prints as '*', as in SAM text.
    if (n == 0) s += '*';
    for (int i = 0; i < n; i++) {
        uint32_t w = bam1_cigar_word(cig, i);
        s += std::to_string(bam1_cigar_len(w)) + kCigarOps[bam1_cigar_op(w)];
    }
    snprintf(buf, sizeof buf, "\t%d\t%d\t%d\t", c.mtid, c.mpos, c.isize);
    s += buf;
    const uint8_t* sq = bam1_seq(b);
    for (int i = 0; i < c.l_qseq; i++) s += kSeqLetters[bam1_seqi(sq, i)];
    s += '\t';
    const uint8_t* q = bam1_qual(b);
    // Qualities print as '*' when there are no bases or the first quality byte is 0xff. Otherwise
    // each byte prints as two hex digits, so a quality of 30 becomes "1e".
    if (c.l_qseq == 0 || q[0] == 0xff) {
        s += '*';
    } else {
        for (int i = 0; i < c.l_qseq; i++) {
            snprintf(buf, sizeof buf, "%02x", q[i]);
            s += buf;
        }
    }
    std::vector<char> text(1 << 20);
    for (const uint8_t* t : tags) {
        // The CG tag is left out only when it supplied the CIGAR above. Otherwise it prints like
        // any other tag.
        if (t == cg && !expanded.empty()) continue;
        bam1_aux_format(text.data(), text.size(), t);
        s += '\t';
        s += text.data();
    }
    return s;
}

// Any Exception while opening the reference ends the call at once, with that error and no records.
// The acquired reference handle is given to the file before setup runs, so setup sees the file
// with its reference already set.
DecodedFile decodeCram(const std::string& cram, const std::string& ref, const std::function<void(cram_file*)>& setup)
{
    DecodedFile out;
    std::unique_ptr<FAHandle> fa;
    CRAMRef* handle = nullptr;
    try {
        if (!ref.empty()) {
            fa.reset(new FAHandle(ref.c_str()));
            handle = CRAMRef::acquire(fa.get());
        }
    } catch (const Exception& e) {
        out.error = e.what();
        return out;
    }
    cram_file* fd = cram_file_open(cram.c_str(), "rb");
    if (!fd) {
        out.error = "cannot open";
    } else {
        if (handle) cram_set_ref_handle(fd, handle);
        if (setup) setup(fd);
        bam1_t* b = bam1_init();
        while (cram_next_bam(fd, b) >= 0) out.records.push_back(cramRecordText(b));
        bam1_destroy(b);
        // ok needs both no error bits and an eof state of exactly 1. Any other combination is
        // recorded in error with both values.
        out.ok = fd->err == 0 && fd->eof == 1;
        if (!out.ok) out.error = "error bits " + std::to_string(fd->err) + " eof " + std::to_string(fd->eof);
        cram_file_close(fd);
    }
    // Release is paired with the acquire on the same FAHandle. It also runs when the CRAM could
    // not be opened.
    if (fa) CRAMRef::release(fa.get());
    return out;
}

DecodedFile samtoolsDecode(const std::string& cram, const std::string& ref, const std::string& tmpDir)
{
    DecodedFile out;
    std::string bam = tmpDir + "/samtools_view.bam";
    // REF_PATH and REF_CACHE point at a path that does not exist, so samtools can use only the -T
    // reference or none. Its stderr is discarded. The BAM has a fixed name in tmpDir, so each call
    // overwrites the last one's file.
    std::string cmd = "REF_PATH=/nonexistent REF_CACHE=/nonexistent samtools view -b --no-PG -o " +
                      testutil::shellQuote(bam) + (ref.empty() ? "" : " -T " + testutil::shellQuote(ref)) + " " +
                      testutil::shellQuote(cram) + " 2>/dev/null";
    if (testutil::run(cmd) != 0) {
        out.error = "samtools failed";
        return out;
    }
    return bamFileRecords(bam);
}

DecodedFile bamFileRecords(const std::string& bam)
{
    DecodedFile out;
    std::unique_ptr<BAMHandle> h(openBAMHandle(bam.c_str(), nullptr, false));
    // If the header cannot be read, the result is empty with ok false.
    if (h->readHeader() < 0) return out;
    bam1_t* b = nullptr;
    int r;
    while ((r = h->bam_read1(b)) > 0) out.records.push_back(cramRecordText(b));
    bam1_destroy(b);
    // bam_read1 returns a positive value per record, 0 at a clean end and a negative value on
    // error. So only a final 0 counts as ok.
    out.ok = r == 0;
    return out;
}
