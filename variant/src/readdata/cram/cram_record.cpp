// The record walk over a CRAM file (container by container, slice by slice,
// honouring a region) and the conversion of decoded records to bam1_t.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/crai_index.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/sam_header.h"

namespace {

// 4-bit BAM codes of base letters.
struct SeqCodes {
    // code[c] is the 4-bit BAM code of byte c. Each letter of kSeqLetters maps to its index in
    // both its own case and with bit 0x20 set, and every other byte maps to 15.
    uint8_t code[256];
    SeqCodes()
    {
        memset(code, 15, sizeof code);
        for (int i = 0; i < 16; i++) {
            code[(unsigned char)kSeqLetters[i]] = (uint8_t)i;
            code[(unsigned char)(kSeqLetters[i] | 0x20)] = (uint8_t)i;
        }
        // This is set after the loop, so '=' ends as 0 whatever the loop wrote there.
        code['='] = 0;
    }
};
// The table is built once at static initialisation and shared by every conversion.
const SeqCodes kCodes;

// Reads and discards n bytes in 16 KiB pieces, so it works on a stream that cannot seek. It
// returns -1 when the stream ends inside the span.
int skipStream(IOHandle* fp, int64_t n)
{
    char buf[16384];
    while (n > 0) {
        size_t k = n < (int64_t)sizeof buf ? (size_t)n : sizeof buf;
        if (cram_stream_read(fp, buf, 1, k) != k) return -1;
        n -= (int64_t)k;
    }
    return 0;
}

// Reads the next container with its compression header; null at the end or
// on failure (fd->eof and fd->err tell which).  ended: the range is over.
cram_container_rec* nextContainer(cram_file* fd, bool* ended)
{
    *ended = false;
    for (;;) {
        // Under a range, containers before it are passed over and one after
        // it ends the walk, the stream left at its first byte.
        int status = 0;
        // A null with status 0 means the range has stopped (cram_container_next maps a Stops
        // result to 0). A nonzero status means a read failure or the end of the stream.
        cram_container_rec* c = cram_container_next(fd, &status);
        if (!c) {
            if (status == 0) {
                fd->eof = 1;
                *ended = true;
            } else if (!fd->err && fd->eof == 2) {
                fprintf(stderr, "CRAM file %s ends without its end-of-file container (truncated)\n", fd->path);
                fd->err |= CRAM_ERR_IO;
            }
            return nullptr;
        }
        // A container reused from last_ctr by cram_next_container_in_range already has its
        // compression header, and reading restarts at its first slice.
        if (c->comp_hdr) {
            // The last container taken back, its headers decoded.
            c->curr_slice = 0;
            return c;
        }
        cram_block_rec* b = cram_block_read(fd);
        if (!b) {
            fd->err |= CRAM_ERR_IO;
            cram_container_destroy(c);
            return nullptr;
        }
        c->comp_hdr_block = b;
        c->comp_hdr_stored_size = cram_block_size(fd, b);
        // A block of any other type in the compression header's place is damage.
        if (b->content_type != COMPRESSION_HEADER) {
            fd->err |= CRAM_ERR_IO;
            cram_container_destroy(c);
            return nullptr;
        }
        c->comp_hdr = cram_read_comp_header(fd, b);
        if (!c->comp_hdr) {
            cram_container_destroy(c);
            return nullptr;
        }
        // A container with no records, such as the end-of-file one, has its body skipped. The
        // length counts the bytes after the container header, so length 1000 with a 120-byte
        // compression header skips 880 bytes.
        if (c->num_records == 0) {
            int64_t rest = (int64_t)c->length - c->comp_hdr_stored_size;
            bool eofCtr = fd->last_container_eof;
            int r = rest > 0 ? skipStream(fd->fp, rest) : 0;
            cram_container_destroy(c);
            if (r < 0) {
                fd->err |= CRAM_ERR_IO;
                return nullptr;
            }
            (void)eofCtr;
            continue;
        }
        c->curr_slice = 0;
        return c;
    }
}

} // namespace

// Returns the next record that fits fd->range, decoding slices and moving on to containers as each
// one runs out. It returns null at the end of the range or data, or on failure.
cram_record_rec* cram_next_record(cram_file* fd)
{
    // The version is major << 8 | minor. 3.1 (0x301) and 4.0 (0x400) are refused, while 3.0 and
    // every older version pass.
    if ((fd->version >> 8) > 3 || ((fd->version >> 8) == 3 && (fd->version & 0xff) > 0)) {
        // The detail is written only by the first refused call.
        if (!(fd->err & CRAM_ERR_USAGE))
            cram_file_set_detail(fd, "CRAM version %d.%d is not read (versions 1.0, 2.0, 2.1 and 3.0 are)",
                                 fd->version >> 8, fd->version & 0xff);
        fd->err |= CRAM_ERR_USAGE;
        return nullptr;
    }
    for (;;) {
        cram_container_rec* c = fd->ctr;
        cram_slice_rec* s = c ? c->slice : nullptr;
        if (s && s->crecs && c->curr_rec < s->hdr->num_records) {
            cram_record_rec* cr = &s->crecs[c->curr_rec++];
            // A range refid of -2 means there is no range, so every record is returned.
            if (fd->range.refid == -2) return cr;
            const int R = fd->range.refid, S = fd->range.start, G = cr->ref_id;
            // When both are placed, records on an earlier reference are skipped and a later
            // reference ends the walk. On the same reference only the start is tested: a record is
            // returned once its alignment end reaches range.start.
            if (R >= 0 && G >= 0) {
                if (G < R) {
                    cram_file_count(fd, CRAM_STAT_SKIPPED, 1);
                    continue;
                }
                if (G > R) {
                    fd->eof = 1;
                    return nullptr;
                }
                if (cr->aend >= S) return cr;
                cram_file_count(fd, CRAM_STAT_SKIPPED, 1);
                continue;
            }
            // An unplaced record under the same negative range id is kept by the same end test.
            if (G < 0 && G == R) {
                if (cr->aend >= S) return cr;
                cram_file_count(fd, CRAM_STAT_SKIPPED, 1);
                continue;
            }
            // An unplaced record under any other range ends the walk, since unplaced records
            // follow placed ones.
            if (G < 0) {
                fd->eof = 1;
                return nullptr;
            }
            // What is left is a placed record under a negative range id other than -2, and it is
            // skipped.
            cram_file_count(fd, CRAM_STAT_SKIPPED, 1);
            continue;
        }
        if (s) {
            cram_slice_destroy(s);
            c->slice = nullptr;
        }
        // When every slice has been read, cram_file_keep_container holds the container as last_ctr
        // and clears fd->ctr, so a seek back can reuse its decoded headers.
        if (c && c->curr_slice >= c->max_slice) {
            cram_file_keep_container(fd, c);
            c = nullptr;
        }
        if (!c) {
            bool ended;
            c = nextContainer(fd, &ended);
            if (!c) return nullptr;
            fd->ctr = c;
        }
        // The slice is read at the stream position, which is just after the previous slice or the
        // compression header.
        s = cram_slice_read(fd);
        if (!s) return nullptr;
        c->curr_slice++;
        c->curr_rec = 0;
        c->slice = s;
        s->last_apos = s->hdr->ref_seq_start;
        // A single-reference slice (not -2) on another reference than the range ends the walk, and
        // its records count as dropped.
        if (fd->range.refid != -2 && s->hdr->ref_seq_id != -2 && s->hdr->ref_seq_id != fd->range.refid) {
            cram_file_count(fd, CRAM_STAT_DROPPED, s->hdr->num_records);
            cram_slice_destroy(s);
            c->slice = nullptr;
            fd->eof = 1;
            return nullptr;
        }
        if (cram_decode_slice(fd, c, s, fd->header) < 0) {
            fprintf(stderr, "Failure to decode slice\n");
            fd->err |= CRAM_ERR_IO;
            cram_slice_destroy(s);
            c->slice = nullptr;
            return nullptr;
        }
    }
}

int cram_next_bam(cram_file* fd, bam1_t* b)
{
    cram_record_rec* cr = cram_next_record(fd);
    if (!cr) return -1;
    cram_slice_rec* s = fd->ctr->slice;
    // The record's index is its offset in s->crecs, and generated names use it.
    return cram_rec_to_bam(fd, s, cr, (int)(cr - s->crecs), b);
}

int cram_rec_to_bam(cram_file* fd, cram_slice_rec* s, cram_record_rec* cr, int index, bam1_t* b)
{
    char nameBuf[300];
    const char* name;
    int nameLen;
    if (cr->name_len > 0) {
        // A stored name lies in the name working block at offset cr->name.
        name = (const char*)s->work[CRAM_WORK_NAME]->data + cr->name;
        nameLen = cr->name_len;
    } else {
        // A nameless record is numbered from the slice's record_counter. It takes its mate's line
        // when that line comes earlier, so a pair shares one name: counter 1000, index 5 and
        // mate_line 2 give "prefix:1003".
        int k = cr->mate_line >= 0 && cr->mate_line < index ? cr->mate_line : index;
        long long num = (long long)s->hdr->record_counter + k + 1;
        char numText[32];
        int nl = snprintf(numText, sizeof numText, "%lld", num);
        // A long file name is cut so that the name stays within the limit.
        int pl = (int)strlen(fd->prefix ? fd->prefix : "");
        // The prefix is cut so that prefix, colon and number fit in 254 characters; a 10-digit
        // number leaves at most 243 characters of prefix.
        if (pl > 254 - 1 - nl) pl = 254 - 1 - nl;
        nameLen = snprintf(nameBuf, sizeof nameBuf, "%.*s:%s", pl, fd->prefix ? fd->prefix : "", numText);
        name = nameBuf;
    }
    if (nameLen > 254) {
        fprintf(stderr, "Read name of %d characters is longer than the BAM limit of 254\n", nameLen);
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    const int nrg = fd->header ? sam_header_nrg(fd->header) : 0;
    // rg -1 means no read group. Any other value outside the header's read groups is damage.
    if (cr->rg < -1 || cr->rg >= nrg) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    const char* rgName = nullptr;
    int rgLen = 0;
    if (cr->rg >= 0) {
        rg_entry* e = sam_header_rg(fd->header, cr->rg);
        rgName = e && e->name ? e->name : "";
        rgLen = (int)strlen(rgName);
    }
    cram_block_rec* seqs = s->work[CRAM_WORK_SEQ];
    cram_block_rec* quals = s->work[CRAM_WORK_QUAL];
    cram_block_rec* aux = s->work[CRAM_WORK_AUX];
    // The sequence and quality spans are checked against the bytes written so far to their blocks
    // (byte is the cursor).
    if (!seqs || !quals || !aux || (int64_t)cr->seq + cr->len > (int64_t)seqs->byte ||
        (int64_t)cr->qual + cr->len > (int64_t)quals->byte) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    const uint32_t* cigar = s->cigar ? s->cigar + cr->cigar : nullptr;
    int ncigar = cr->ncigar;
    // A CIGAR beyond the 16-bit count of the BAM record goes into a CG tag,
    // with a placeholder of the read's query and reference lengths.
    uint32_t placeholder[2];
    // n_cigar in the BAM record is 16 bits wide.
    const bool longCigar = ncigar > 65535;
    if (longCigar) {
        int64_t q = 0, r = 0;
        for (int i = 0; i < ncigar; i++) {
            // Each op keeps its code in the low 4 bits and its length above them. For example, ops
            // covering 150 query bases and 200 reference bases give the placeholder 150S200N.
            int op = (int)(cigar[i] & 15);
            if (bam_cigar_query(op)) q += cigar[i] >> 4;
            if (bam_cigar_ref(op)) r += cigar[i] >> 4;
        }
        placeholder[0] = (uint32_t)(q << 4) | BAM_CSOFT_CLIP;
        placeholder[1] = (uint32_t)(r << 4) | BAM_CREF_SKIP;
    }
    const int storedCigar = longCigar ? 2 : ncigar;
    // The CG tag takes 4 bytes of tag name and types, a 4-byte count and 4 bytes per op.
    const int64_t cgBytes = longCigar ? 3 + 1 + 4 + 4 * (int64_t)ncigar : 0;
    // An RG tag takes 3 header bytes, the name and its NUL.
    const int64_t auxLen = cr->aux_size + (rgName ? 3 + rgLen + 1 : 0) + cgBytes;
    // Two bases are packed per byte, rounded up, and each base has one quality byte.
    const int64_t need = nameLen + 1 + 4 * (int64_t)storedCigar + (cr->len + 1) / 2 + cr->len + auxLen;
    // Anything over INT32_MAX is refused because data_len is a 32-bit count.
    if (need > INT32_MAX || !bam1_grow(b, need)) {
        fd->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    bam1_core_t& core = b->core;
    core.tid = cr->ref_id;
    // CRAM positions are 1-based and BAM positions are 0-based.
    core.pos = cr->apos - 1;
    // When aend does not pass pos (no aligned span), the bin still covers one base: apos 100 and
    // aend 150 give pos 99 and end 150.
    int64_t end = cr->aend > core.pos ? cr->aend : (int64_t)core.pos + 1;
    core.bin = (uint16_t)bam_reg2bin(core.pos, end);
    core.mapq = (uint8_t)cr->mqual;
    // l_qname stays within uint8_t, since nameLen is at most 254 here.
    core.l_qname = (uint8_t)(nameLen + 1);
    core.flag = (uint16_t)cr->flags;
    core.n_cigar = (uint16_t)storedCigar;
    core.l_qseq = cr->len;
    core.mtid = cr->mate_ref_id;
    core.mpos = cr->mate_pos - 1;
    core.isize = cr->tlen;
    uint8_t* p = b->data;
    memcpy(p, name, (size_t)nameLen);
    p[nameLen] = 0;
    p += nameLen + 1;
    if (storedCigar) {
        memcpy(p, longCigar ? placeholder : cigar, 4 * (size_t)storedCigar);
        p += 4 * storedCigar;
    }
    const unsigned char* sq = seqs->data + cr->seq;
    int i = 0;
    // The first base of each pair goes in the high nibble. With an odd length the last byte's low
    // nibble is left 0, so "ACG" takes two bytes.
    for (; i + 1 < cr->len; i += 2) *p++ = (uint8_t)(kCodes.code[sq[i]] << 4 | kCodes.code[sq[i + 1]]);
    if (i < cr->len) *p++ = (uint8_t)(kCodes.code[sq[i]] << 4);
    if (cr->len) {
        memcpy(p, quals->data + cr->qual, (size_t)cr->len);
        p += cr->len;
    }
    if (cr->aux_size) {
        memcpy(p, aux->data + cr->aux, (size_t)cr->aux_size);
        p += cr->aux_size;
    }
    if (rgName) {
        *p++ = 'R';
        *p++ = 'G';
        *p++ = 'Z';
        // The copy includes the name's terminating NUL.
        memcpy(p, rgName, (size_t)rgLen + 1);
        p += rgLen + 1;
    }
    if (longCigar) {
        *p++ = 'C';
        *p++ = 'G';
        *p++ = 'B';
        *p++ = 'I';
        uint32_t n = (uint32_t)ncigar;
        memcpy(p, &n, 4);
        p += 4;
        memcpy(p, cigar, 4 * (size_t)ncigar);
        p += 4 * (size_t)ncigar;
    }
    b->data_len = (int32_t)(p - b->data);
    // l_aux covers the stored aux bytes plus the RG and CG tags added here.
    b->l_aux = (int32_t)auxLen;
    // The end comes from the CIGAR, or is pos + 1 when the record has none.
    b->cachedEnd = core.n_cigar ? bam1_calc_end(b, bam1_cigar(b)) : core.pos + 1;
    return 0;
}
