// CRAM file structure: the file definition, container headers, the SAM
// header container, the end-of-file container, and slices as stored.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/crc32.h"
#include "readdata/cram/cram_byte_cursor.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/sam_header.h"

namespace {

// Gives the major format version from the high byte of fd->version, which
// cram_file_definition_read packs as major*256+minor; for example 0x301 gives 3.
inline int major(const cram_file* fd) { return fd->version >> 8; }

// The start of the end-of-file container: the letters E, O, F.
constexpr int32_t kEofStart = 4542278;

// Written byte for byte by cram_write_eof_container for major version 3 and later.
const unsigned char kEof3[38] = {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46,
                                 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00,
                                 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};
// Written byte for byte by cram_write_eof_container for major versions below 3.
const unsigned char kEof2[30] = {0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0,
                                 0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                 0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};

// Skips n bytes of the stream by reading them; 0 or -1.
int skipBytes(IOHandle* fp, int64_t n)
{
    // Skipped bytes are read into this 16 KiB stack buffer and thrown away.
    char buf[16384];
    while (n > 0) {
        // Each read asks for the smaller of what is left and the buffer size; for example n =
        // 40000 reads 16384, then 16384, then 7232.
        size_t k = n < (int64_t)sizeof buf ? (size_t)n : sizeof buf;
        ssize_t r = fp->read(buf, k);
        // A zero or negative read means end of stream or an error, and either way the skip cannot
        // finish.
        if (r <= 0) return -1;
        // Short reads are accepted, and the loop asks again for whatever is still missing.
        n -= r;
    }
    return 0;
}

} // namespace

// ---- file definition ----

cram_file_definition* cram_file_definition_read(cram_file* fd)
{
    // The caller owns the returned struct and releases it with free(), because it comes from
    // malloc.
    cram_file_definition* def = (cram_file_definition*)malloc(sizeof(cram_file_definition));
    if (!def) {
        fd->err |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    // The 26 bytes are copied straight into the struct, so the struct layout must match the stored
    // bytes exactly.
    if (cram_stream_read(fd->fp, def, 1, 26) != 26) {
        fd->err |= CRAM_ERR_IO;
        free(def);
        return nullptr;
    }
    if (memcmp(def->magic, "CRAM", 4) != 0) {
        fd->err |= CRAM_ERR_HEADER;
        free(def);
        return nullptr;
    }
    // Only the major version is checked, so any minor version of major 1, 2 or 3 passes this test.
    if (def->major_version > 3) {
        char why[128];
        snprintf(why, sizeof why, "CRAM version %d.%d is not read (versions 1.0, 2.0, 2.1 and 3.0 are)",
                 def->major_version, def->minor_version);
        cram_file_set_open_detail(why);
        fd->err |= CRAM_ERR_HEADER;
        free(def);
        return nullptr;
    }
    // Moves the first-container offset past the definition; for 1.x files, cram_sam_header_read
    // later moves it past the header text as well.
    fd->first_container += 26;
    // Packs the version as major*256+minor; for example 2.1 becomes 513 (0x201), and major() gets
    // 2 back by shifting.
    fd->version = def->major_version * 256 + def->minor_version;
    return def;
}

// Writes the 26 bytes as they stand and keeps errno in sys_err when the write comes up short.
int cram_file_definition_write(cram_file* fd, const cram_file_definition* def)
{
    if (cram_stream_write(fd->fp, def, 1, 26) != 26) {
        fd->err |= CRAM_ERR_IO;
        fd->sys_err = errno;
        return -1;
    }
    return 0;
}

// ---- containers ----

cram_container_rec* cram_container_create(int records_per_slice, int slices_per_container)
{
    // Negative sizes are refused, but zero is allowed.
    if (records_per_slice < 0 || slices_per_container < 0) return nullptr;
    cram_container_rec* c = (cram_container_rec*)calloc(1, sizeof(cram_container_rec));
    if (!c) return nullptr;
    c->max_rec = records_per_slice;
    c->max_slice = slices_per_container;
    // Record capacity of the whole container; for example 10000 records per slice and 20 slices
    // gives 200000.
    c->max_c_rec = records_per_slice * slices_per_container;
    c->curr_ref = -2;
    c->sorted = 1;
    // Allocates at least one slot even when slices_per_container is 0, so the slice array is never
    // null after success.
    c->slices =
        (cram_slice_rec**)calloc((size_t)(slices_per_container ? slices_per_container : 1), sizeof(cram_slice_rec*));
    c->stats = (cram_stats**)calloc(CRAM_STATS_SERIES, sizeof(cram_stats*));
    c->trials = (cram_method_trial*)malloc(sizeof(cram_method_trial) * CRAM_TRIAL_SERIES);
    // Any failed allocation is handled by the destroy routine, which copes with the members that
    // are still null because calloc zeroed the struct.
    if (!c->slices || !c->stats || !c->trials) {
        cram_container_destroy(c);
        return nullptr;
    }
    for (int i = 0; i < CRAM_TRIAL_SERIES; i++) cram_method_trial_init(&c->trials[i]);
    // comp_hdr is created only when the hook is installed, and stays null otherwise.
    if (cram_hooks().comp_header_create) c->comp_hdr = cram_hooks().comp_header_create();
    return c;
}

// Accepts null; it frees the landmarks, the compression header, the slices, the stats, the trials
// and the tag set.
void cram_container_destroy(cram_container_rec* c)
{
    if (!c) return;
    free(c->landmark);
    cram_free_comp_header(c->comp_hdr);
    cram_block_destroy(c->comp_hdr_block);
    if (c->slices) {
        // The current slice may also sit in the array; clearing c->slice when it matches stops it
        // from being destroyed a second time after the loop.
        for (int i = 0; i < c->max_slice; i++) {
            if (c->slices[i] == c->slice) c->slice = nullptr;
            cram_slice_destroy(c->slices[i]);
        }
        free(c->slices);
    }
    cram_slice_destroy(c->slice);
    if (c->stats) {
        // Stats entries are freed only through the hook; without the hook, only the pointer array
        // is released.
        if (cram_hooks().stats_free)
            for (int i = 0; i < CRAM_STATS_SERIES; i++)
                if (c->stats[i]) cram_hooks().stats_free(c->stats[i]);
        free(c->stats);
    }
    free(c->trials);
    if (c->tags_used && cram_hooks().tags_used_free) cram_hooks().tags_used_free(c->tags_used);
    free(c);
}

int cram_container_write_header(cram_file* fd, cram_container_rec* c)
{
    // 64 bytes hold the fixed fields at their largest ITF8/LTF8 sizes plus the CRC, and each
    // landmark adds up to 5 bytes, the longest ITF8 form of an int32.
    std::vector<unsigned char> buf(64 + 5 * (size_t)(c->num_landmarks > 0 ? c->num_landmarks : 0));
    unsigned char* cp = buf.data();
    // Version 1 stores the length as ITF8; later versions store it as a 4-byte little-endian
    // integer.
    if (major(fd) == 1) {
        cp += cram_itf8_store(cp, c->length);
    } else {
        uint32_t v = (uint32_t)c->length;
        for (int i = 0; i < 4; i++) *cp++ = (unsigned char)(v >> (8 * i));
    }
    // A multi-reference container always writes -2, 0, 0, whatever values its reference fields
    // hold.
    if (c->multi_seq) {
        cp += cram_itf8_store(cp, -2);
        cp += cram_itf8_store(cp, 0);
        cp += cram_itf8_store(cp, 0);
    } else {
        cp += cram_itf8_store(cp, c->ref_seq_id);
        cp += cram_itf8_store(cp, c->ref_seq_start);
        cp += cram_itf8_store(cp, c->ref_seq_span);
    }
    cp += cram_itf8_store(cp, c->num_records);
    // Version 2 writes the record counter as ITF8, cut to 32 bits; version 3 and later use LTF8;
    // version 1 writes neither the counter nor the base count.
    if (major(fd) == 2) {
        cp += cram_itf8_store(cp, (int32_t)c->record_counter);
        cp += cram_ltf8_store(cp, c->num_bases);
    } else if (major(fd) >= 3) {
        cp += cram_ltf8_store(cp, c->record_counter);
        cp += cram_ltf8_store(cp, c->num_bases);
    }
    cp += cram_itf8_store(cp, c->num_blocks);
    cp += cram_itf8_store(cp, c->num_landmarks);
    for (int i = 0; i < c->num_landmarks; i++) cp += cram_itf8_store(cp, c->landmark[i]);
    // The CRC covers every header byte written so far, the length included, and is stored
    // little-endian after them.
    if (major(fd) >= 3) {
        c->crc32 = crc32Fast(0, buf.data(), (size_t)(cp - buf.data()));
        for (int i = 0; i < 4; i++) *cp++ = (unsigned char)(c->crc32 >> (8 * i));
    }
    size_t n = (size_t)(cp - buf.data());
    if (cram_stream_write(fd->fp, buf.data(), 1, n) != n) {
        fd->err |= CRAM_ERR_IO;
        fd->sys_err = errno;
        return -1;
    }
    return 0;
}

// Reads one container header, checking its CRC on version 3 and later, and works out whether the
// stream ended cleanly or whether this container is the end-of-file marker; it clears the file's
// error state first.
cram_container_rec* cram_container_read_header(cram_file* fd)
{
    // The position before the header is saved in c->position.
    off_t pos = cram_stream_tell(fd->fp);
    fd->err = 0;
    free(fd->err_detail);
    fd->err_detail = nullptr;
    fd->eof = 0;
    uint32_t crc = 0;
    int32_t length = 0;
    if (major(fd) == 1) {
        int c0 = cram_stream_getc(fd->fp);
        if (c0 < 0) {
            // 1.x files have no end-of-file container.
            fd->eof = 1;
            fd->eos = 1;
            return nullptr;
        }
        unsigned char b[5] = {(unsigned char)c0};
        // The high bits of the first byte tell how many bytes follow; for example 0xC5 falls in
        // the range 0xC0 to 0xDF, so 2 more bytes are read, 3 in all.
        int more = c0 < 0x80 ? 0 : c0 < 0xc0 ? 1 : c0 < 0xe0 ? 2 : c0 < 0xf0 ? 3 : 4;
        if (more && cram_stream_read(fd->fp, b + 1, 1, (size_t)more) != (size_t)more) {
            fd->err |= CRAM_ERR_IO;
            fd->eof = 2;
            return nullptr;
        }
        cram_itf8_get(b, b + more + 1, &length);
        crc = crc32Fast(crc, b, (size_t)more + 1);
    } else {
        unsigned char b[4];
        size_t got = cram_stream_read(fd->fp, b, 1, 4);
        // No bytes at all is a clean end only for version 2.0 or when the previous container
        // matched the end-of-file pattern (eof 1); otherwise eof is 2.
        if (got == 0) {
            fd->eof = (fd->version == 0x200 || fd->last_container_eof) ? 1 : 2;
            fd->eos = 1;
            return nullptr;
        }
        if (got < 4) {
            // Cut inside a container header.
            fd->err |= CRAM_ERR_IO;
            fd->eof = 2;
            fd->eos = 1;
            return nullptr;
        }
        crc = crc32Fast(crc, b, 4);
        // Builds the length from the 4 bytes as a little-endian int32.
        length = (int32_t)((uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24));
    }
    cram_container_rec* c = (cram_container_rec*)calloc(1, sizeof(cram_container_rec));
    if (!c) {
        fd->err |= CRAM_ERR_MEMORY;
        fd->sys_err = errno;
        return nullptr;
    }
    // Sets the error bit and destroys the partly filled container; destroy copes with the members
    // that were never set.
    auto fail = [&](uint32_t bit) -> cram_container_rec* {
        fd->err |= bit;
        cram_container_destroy(c);
        return nullptr;
    };
    c->length = length;
    c->position = pos;
    // hdrBytes starts with the 4-byte length field on version 2 and later; for version 1 the
    // length's ITF8 size is added just below.
    int hdrBytes = major(fd) == 1 ? 0 : 4;
    int n;
    // Reads one ITF8 value, folding its bytes into the running CRC and adding their count to
    // hdrBytes.
    auto rd = [&](int32_t* v) {
        n = cram_itf8_read_crc(fd, v, &crc);
        if (n > 0) hdrBytes += n;
        return n > 0;
    };
    auto rdl = [&](int64_t* v) {
        n = cram_ltf8_read_crc(fd, v, &crc);
        if (n > 0) hdrBytes += n;
        return n > 0;
    };
    if (major(fd) == 1) {
        unsigned char tmp[5];
        // Version 1 learns how many bytes the length field took by encoding the length again.
        hdrBytes += cram_itf8_store(tmp, length);
    }
    if (!rd(&c->ref_seq_id) || !rd(&c->ref_seq_start) || !rd(&c->ref_seq_span) || !rd(&c->num_records))
        return fail(CRAM_ERR_IO);
    if (major(fd) == 2) {
        int32_t rc;
        if (!rd(&rc)) return fail(CRAM_ERR_IO);
        c->record_counter = rc;
        if (!rdl(&c->num_bases)) return fail(CRAM_ERR_IO);
    } else if (major(fd) >= 3) {
        if (!rdl(&c->record_counter) || !rdl(&c->num_bases)) return fail(CRAM_ERR_IO);
    }
    if (!rd(&c->num_blocks) || !rd(&c->num_landmarks)) return fail(CRAM_ERR_IO);
    // Negative length or counts are refused once all the fixed fields have been read.
    if (c->length < 0 || c->num_blocks < 0 || c->num_landmarks < 0 || c->num_records < 0) return fail(CRAM_ERR_IO);
    // Landmarks are read one by one, so a damaged count cannot allocate more
    // than the bytes actually present.
    std::vector<int32_t> marks;
    for (int i = 0; i < c->num_landmarks; i++) {
        int32_t v;
        if (!rd(&v)) return fail(CRAM_ERR_IO);
        marks.push_back(v);
    }
    if (!marks.empty()) {
        c->landmark = (int32_t*)malloc(marks.size() * sizeof(int32_t));
        if (!c->landmark) {
            fd->sys_err = errno;
            return fail(CRAM_ERR_MEMORY);
        }
        memcpy(c->landmark, marks.data(), marks.size() * sizeof(int32_t));
    }
    // The stored CRC is read outside the running checksum, then compared with it unless
    // fd->ignore_crc32 is set.
    if (major(fd) >= 3) {
        int32_t stored;
        if (cram_int32_read(fd, &stored) < 0) return fail(CRAM_ERR_IO);
        hdrBytes += 4;
        c->crc32 = (uint32_t)stored;
        if (!fd->ignore_crc32 && c->crc32 != crc) {
            fprintf(stderr, "Container header CRC32 failure\n");
            return fail(CRAM_ERR_IO);
        }
    }
    // offset is the header size in bytes; for example a version 3 header where every value fits
    // one byte and there is one landmark gives 4+4+2+2+1+4 = 17.
    c->offset = hdrBytes;
    // One slice is expected per landmark.
    c->max_slice = c->num_landmarks;
    c->curr_slice = 0;
    c->curr_rec = 0;
    // A reference id of -2 marks a multi-reference container, which also sets the file-level flag
    // and can never be the end-of-file marker.
    if (c->ref_seq_id == -2) {
        c->multi_seq = 1;
        fd->multi_seq = 1;
        fd->last_container_eof = 0;
    } else {
        // The end-of-file container, at the size its version writes.
        fd->last_container_eof = c->num_records == 0 && c->ref_seq_id == -1 && c->ref_seq_start == kEofStart &&
                                 c->num_blocks == 1 && c->length == (major(fd) >= 3 ? 15 : 11);
    }
    cram_file_count(fd, CRAM_STAT_CONTAINERS, 1);
    return c;
}

// Writes the header, the compression header block if there is one, and then the header block and
// data blocks of each of the first curr_slice slices.
int cram_container_write(cram_file* fd, cram_container_rec* c)
{
    if (cram_container_write_header(fd, c) < 0) return -1;
    if (c->comp_hdr_block && cram_write_block(fd, c->comp_hdr_block) < 0) return -1;
    for (int i = 0; i < c->curr_slice; i++) {
        cram_slice_rec* s = c->slices ? c->slices[i] : nullptr;
        if (!s) continue;
        if (s->hdr_block && cram_write_block(fd, s->hdr_block) < 0) return -1;
        // Uses the block count from the slice header when one exists, capped at s->num_blocks so
        // the loop never reads past the block array.
        int nb = s->hdr ? s->hdr->num_blocks : s->num_blocks;
        for (int j = 0; j < nb && j < s->num_blocks; j++)
            if (cram_write_block(fd, s->block[j]) < 0) return -1;
    }
    if (cram_stream_flush(fd->fp) != 0) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    return 0;
}

// Needs both hooks installed; it prepares, encodes and then writes the container, and stops at the
// first failure.
int cram_container_flush(cram_file* fd, cram_container_rec* c)
{
    const cram_layer_hooks& h = cram_hooks();
    if (!h.prepare_container || !h.encode_container) {
        fd->err |= CRAM_ERR_USAGE;
        return -1;
    }
    if (h.prepare_container(fd, c, 0, 1) < 0 || h.encode_container(fd, c) < 0) return -1;
    return cram_container_write(fd, c);
}

// Writes only the compression header and the slice data blocks, not the container header or the
// slice header blocks. It records their stored sizes, which cram_container_write_assembled later
// copies from src once the blocks are gone.
int cram_container_write_body(cram_file* fd, cram_container_rec* c)
{
    if (c->comp_hdr_block) {
        if (cram_write_block(fd, c->comp_hdr_block) < 0) return -1;
        // The stored size is taken before the block is destroyed.
        c->comp_hdr_stored_size = cram_block_size(fd, c->comp_hdr_block);
        cram_block_destroy(c->comp_hdr_block);
        c->comp_hdr_block = nullptr;
    }
    for (int i = 0; i < c->curr_slice; i++) {
        cram_slice_rec* s = c->slices ? c->slices[i] : nullptr;
        if (!s) continue;
        int64_t stored = 0;
        for (int j = 0; j < s->num_blocks; j++) {
            if (cram_write_block(fd, s->block[j]) < 0) return -1;
            stored += cram_block_size(fd, s->block[j]);
        }
        s->data_stored_size = stored;
        // Frees the slice's block data but keeps its header and hdr_block for the later assembled
        // write.
        cram_slice_release_data(s);
    }
    const cram_layer_hooks& h = cram_hooks();
    // Each freed member is set to null so that a later cram_container_destroy does not free it
    // again.
    cram_free_comp_header(c->comp_hdr);
    c->comp_hdr = nullptr;
    if (c->stats) {
        if (h.stats_free)
            for (int i = 0; i < CRAM_STATS_SERIES; i++)
                if (c->stats[i]) h.stats_free(c->stats[i]);
        free(c->stats);
        c->stats = nullptr;
    }
    free(c->trials);
    c->trials = nullptr;
    if (c->tags_used && h.tags_used_free) h.tags_used_free(c->tags_used);
    c->tags_used = nullptr;
    if (cram_stream_flush(fd->fp) != 0) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    return 0;
}

// Writes the header, then the compression header from its block if it still exists or from src
// otherwise, then each slice's header block followed by its data bytes copied from src, so src
// must hold those bytes in this order.
int cram_container_write_assembled(cram_file* fd, cram_container_rec* c, IOHandle* src)
{
    if (cram_container_write_header(fd, c) < 0) return -1;
    if (c->comp_hdr_block) {
        if (cram_write_block(fd, c->comp_hdr_block) < 0) return -1;
    } else if (cram_copy_bytes(src, fd->fp, c->comp_hdr_stored_size) < 0) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    for (int i = 0; i < c->curr_slice; i++) {
        cram_slice_rec* s = c->slices ? c->slices[i] : nullptr;
        if (!s) continue;
        if (s->hdr_block && cram_write_block(fd, s->hdr_block) < 0) return -1;
        if (cram_copy_bytes(src, fd->fp, s->data_stored_size) < 0) {
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
    }
    if (cram_stream_flush(fd->fp) != 0) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    return 0;
}

int cram_write_eof_container(cram_file* fd)
{
    // Chooses the byte table by major version; the 38-byte form is written for 3 and later, and
    // the 30-byte form before that.
    const unsigned char* eof = major(fd) >= 3 ? kEof3 : kEof2;
    size_t n = major(fd) >= 3 ? sizeof kEof3 : sizeof kEof2;
    if (cram_stream_write(fd->fp, eof, 1, n) != n) {
        fd->err |= CRAM_ERR_IO;
        fd->sys_err = errno;
        return -1;
    }
    return 0;
}

// ---- slices ----

cram_slice_rec* cram_slice_create(int content_type, int records)
{
    // The new slice owns a zeroed header with ref_base_id set to -1, and max_rec is set to the
    // requested record count.
    cram_slice_rec* s = (cram_slice_rec*)calloc(1, sizeof(cram_slice_rec));
    if (!s) return nullptr;
    s->hdr = (cram_slice_header*)calloc(1, sizeof(cram_slice_header));
    if (!s->hdr) {
        free(s);
        return nullptr;
    }
    s->hdr->content_type = content_type;
    s->hdr->ref_base_id = -1;
    s->max_rec = records;
    return s;
}

// Frees the blocks, the id index, the work blocks, the cigar and the features, and resets their
// counts so a second call does nothing; the header and hdr_block are kept.
void cram_slice_release_data(cram_slice_rec* s)
{
    if (!s) return;
    if (s->block) {
        for (int i = 0; i < s->num_blocks; i++) cram_block_destroy(s->block[i]);
        free(s->block);
        s->block = nullptr;
    }
    s->num_blocks = 0;
    free(s->block_by_id);
    s->block_by_id = nullptr;
    for (auto& w : s->work) {
        cram_block_destroy(w);
        w = nullptr;
    }
    free(s->cigar);
    s->cigar = nullptr;
    s->cigar_alloc = s->ncigar = 0;
    free(s->features);
    s->features = nullptr;
    s->afeatures = s->nfeatures = 0;
}

// Frees the data first, then the header, the header block and the records.
void cram_slice_destroy(cram_slice_rec* s)
{
    if (!s) return;
    cram_slice_release_data(s);
    cram_free_slice_header(s->hdr);
    cram_block_destroy(s->hdr_block);
    cram_free_records(s);
    free(s);
}

void cram_free_slice_header(cram_slice_header* h)
{
    if (!h) return;
    free(h->block_content_ids);
    free(h->tags);
    free(h);
}

// Accepts only slice-type blocks and uncompresses the block in place; every failure returns null
// without touching fd->err, which the caller sets.
cram_slice_header* cram_decode_slice_header(cram_file* fd, cram_block_rec* b)
{
    if (b->content_type != MAPPED_SLICE && b->content_type != UNMAPPED_SLICE) return nullptr;
    if (cram_uncompress_block(b) < 0) return nullptr;
    cram_slice_header* h = (cram_slice_header*)calloc(1, sizeof(cram_slice_header));
    if (!h) return nullptr;
    h->content_type = b->content_type;
    // The cursor reads are not checked one by one; r.ok is tested after a run of reads.
    CramByteCursor r{b->data, b->data + b->uncomp_size};
    h->ref_seq_id = r.itf8();
    h->ref_seq_start = r.itf8();
    h->ref_seq_span = r.itf8();
    h->num_records = r.itf8();
    // The record counter is ITF8 for version 2, LTF8 for version 3 and later, and absent for
    // version 1.
    if (major(fd) == 2)
        h->record_counter = r.itf8();
    else if (major(fd) >= 3)
        h->record_counter = r.ltf8();
    h->num_blocks = r.itf8();
    h->num_content_ids = r.itf8();
    // Each content id takes at least one byte: check before allocating.
    if (!r.ok || h->num_records < 0 || h->num_blocks < 0 || h->num_content_ids < 0 ||
        h->num_content_ids > r.end - r.p) {
        cram_free_slice_header(h);
        return nullptr;
    }
    // Asks for at least one element, so malloc never receives a zero size.
    h->block_content_ids = (int32_t*)malloc(sizeof(int32_t) * (size_t)(h->num_content_ids ? h->num_content_ids : 1));
    if (!h->block_content_ids) {
        cram_free_slice_header(h);
        return nullptr;
    }
    for (int i = 0; i < h->num_content_ids; i++) h->block_content_ids[i] = r.itf8();
    h->ref_base_id = r.itf8();
    // Version 2 and later carry a 16-byte MD5 after the reference base id.
    if (major(fd) >= 2) r.bytes(h->md5, 16);
    if (!r.ok) {
        cram_free_slice_header(h);
        return nullptr;
    }
    // On version 3 and later, any bytes left after the fixed fields are kept raw as the slice's
    // tags.
    if (major(fd) >= 3 && r.p < r.end) {
        h->tags_size = (int32_t)(r.end - r.p);
        h->tags = (unsigned char*)malloc((size_t)h->tags_size);
        if (!h->tags) {
            cram_free_slice_header(h);
            return nullptr;
        }
        memcpy(h->tags, r.p, (size_t)h->tags_size);
    }
    return h;
}

// In both paths the last block carrying a given id wins: the index is filled in block order, and
// the fallback search runs backwards.
cram_block_rec* cram_slice_external_block(cram_slice_rec* s, int id)
{
    // When the index exists, ids outside 0 to 1023 return null.
    if (s->block_by_id) return id >= 0 && id < 1024 ? s->block_by_id[id] : nullptr;
    for (int i = s->num_blocks - 1; i >= 0; i--)
        if (s->block[i]->content_type == EXTERNAL && s->block[i]->content_id == id) return s->block[i];
    return nullptr;
}

cram_slice_rec* cram_slice_read(cram_file* fd)
{
    cram_block_rec* b = cram_block_read(fd);
    if (!b) {
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    }
    if (b->content_type != MAPPED_SLICE && b->content_type != UNMAPPED_SLICE) {
        fprintf(stderr, "Unexpected block of type %s\n", cram_content_type_name(b->content_type));
        cram_block_destroy(b);
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    }
    cram_slice_rec* s = (cram_slice_rec*)calloc(1, sizeof(cram_slice_rec));
    if (!s) {
        cram_block_destroy(b);
        fd->err |= CRAM_ERR_MEMORY;
        return nullptr;
    }
    s->hdr_block = b;
    // Stored sizes are counted as the blocks are read, ready for later byte copies.
    s->hdr_stored_size = cram_block_size(fd, b);
    // From here on the slice owns the header block, so destroying the slice frees it.
    auto fail = [&]() -> cram_slice_rec* {
        cram_slice_destroy(s);
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    };
    s->hdr = cram_decode_slice_header(fd, b);
    if (!s->hdr) return fail();
    // Blocks are gathered one by one: a damaged count ends at the end of the
    // stream rather than in a large allocation.
    std::vector<cram_block_rec*> blocks;
    int minId = 0, maxId = 0;
    bool any = false;
    int64_t stored = 0;
    for (int i = 0; i < s->hdr->num_blocks; i++) {
        cram_block_rec* d = cram_block_read(fd);
        // Blocks gathered so far are not yet owned by the slice, so they are destroyed here by
        // hand.
        if (!d) {
            for (auto* x : blocks) cram_block_destroy(x);
            return fail();
        }
        stored += cram_block_size(fd, d);
        blocks.push_back(d);
        if (d->content_type == EXTERNAL) {
            if (!any || d->content_id < minId) minId = d->content_id;
            if (!any || d->content_id > maxId) maxId = d->content_id;
            any = true;
        }
    }
    s->data_stored_size = stored;
    s->num_blocks = (int32_t)blocks.size();
    // Allocates at least one slot, even when the slice has no blocks.
    s->block = (cram_block_rec**)malloc(sizeof(cram_block_rec*) * (blocks.empty() ? 1 : blocks.size()));
    if (!s->block) {
        for (auto* x : blocks) cram_block_destroy(x);
        s->num_blocks = 0;
        return fail();
    }
    for (size_t i = 0; i < blocks.size(); i++) s->block[i] = blocks[i];
    // The index is built only when every external id falls in 0 to 1023; with no external blocks,
    // both ids stay 0 and an empty index is built. For example, ids 5 and 2000 mean no index and a
    // linear search.
    if (minId >= 0 && maxId < 1024) {
        s->block_by_id = (cram_block_rec**)calloc(1024, sizeof(cram_block_rec*));
        // By this point the block array belongs to the slice, so the slice destroy frees it.
        if (!s->block_by_id) return fail();
        for (auto* d : blocks)
            if (d->content_type == EXTERNAL) s->block_by_id[d->content_id] = d;
    }
    static const int kWorkIds[CRAM_SLICE_WORK_BLOCKS] = {0, 1, 11, 12, 13, 14};
    for (int i = 0; i < CRAM_SLICE_WORK_BLOCKS; i++) {
        s->work[i] = cram_block_create(EXTERNAL, kWorkIds[i]);
        if (!s->work[i]) return fail();
    }
    s->max_rec = s->hdr->num_records;
    // last_apos starts at the slice's reference start.
    s->last_apos = s->hdr->ref_seq_start;
    return s;
}

// ---- SAM header container ----

sam_header_model* cram_sam_header_read(cram_file* fd)
{
    std::vector<char> text;
    if (major(fd) == 1) {
        int32_t len;
        // The length must lie between 0 and cram_max_block_size before any bytes are read.
        if (cram_int32_read(fd, &len) < 0 || len < 0 || len > cram_max_block_size) {
            fd->err |= CRAM_ERR_IO;
            return nullptr;
        }
        bool ok = true;
        // The reservation is capped at 1 MiB, so a large stated length only grows the buffer as
        // real bytes arrive.
        text.reserve((size_t)std::min<int64_t>(len, 1 << 20));
        char buf[16384];
        for (int32_t left = len; left > 0 && ok;) {
            size_t k = left < (int32_t)sizeof buf ? (size_t)left : sizeof buf;
            if (cram_stream_read(fd->fp, buf, 1, k) != k)
                ok = false;
            else
                text.insert(text.end(), buf, buf + k);
            left -= (int32_t)k;
        }
        if (!ok) {
            fd->err |= CRAM_ERR_IO;
            return nullptr;
        }
        // The first container starts after the 4-byte length and the text.
        fd->first_container += (int64_t)len + 4;
    } else {
        cram_container_rec* c = cram_container_read_header(fd);
        if (!c) {
            fd->err |= CRAM_ERR_IO;
            return nullptr;
        }
        auto fail = [&](cram_block_rec* b) -> sam_header_model* {
            cram_block_destroy(b);
            cram_container_destroy(c);
            fd->err |= CRAM_ERR_IO;
            return nullptr;
        };
        if (c->num_blocks < 1) return fail(nullptr);
        cram_block_rec* b = cram_block_read(fd);
        if (!b) return fail(nullptr);
        int64_t stored = cram_block_size(fd, b);
        if (cram_uncompress_block(b) < 0 || b->uncomp_size < 4) return fail(b);
        int32_t len;
        // The first 4 bytes of the uncompressed data hold the text length, which must fit in what
        // follows; for example uncomp_size 104 allows at most 100.
        cram_block_get_int32(b, &len);
        if (len < 0 || len > b->uncomp_size - 4) return fail(b);
        text.assign((char*)b->data + 4, (char*)b->data + 4 + len);
        cram_block_destroy(b);
        // Any further blocks are read only to count their size, then thrown away.
        for (int i = 1; i < c->num_blocks; i++) {
            cram_block_rec* x = cram_block_read(fd);
            if (!x) return fail(nullptr);
            stored += cram_block_size(fd, x);
            cram_block_destroy(x);
        }
        // Skips whatever part of the container length the blocks did not use, so the stream ends
        // up at the next container.
        if (c->length > 0 && stored < c->length && skipBytes(fd->fp, c->length - stored) < 0) return fail(nullptr);
        cram_container_destroy(c);
    }
    sam_header_model* h = sam_header_parse(text.data(), text.size());
    if (!h) fd->err |= CRAM_ERR_HEADER;
    return h;
}

// Writes the file definition first if it has not been written yet, then the header text, in the
// layout the version uses.
int cram_sam_header_write(cram_file* fd, sam_header_model* hdr)
{
    if (!fd->file_def) {
        fd->err |= CRAM_ERR_USAGE;
        return -1;
    }
    // A major version of 0 means the definition has not been written; it is filled in from
    // fd->version.
    if (fd->file_def->major_version == 0) {
        fd->file_def->major_version = (uint8_t)(fd->version >> 8);
        fd->file_def->minor_version = (uint8_t)(fd->version & 0xff);
        if (cram_file_definition_write(fd, fd->file_def) < 0) return -1;
    }
    // Version 1 gets an "UNKNOWN" read group added when the header has none.
    if (major(fd) == 1 && !sam_header_find_read_group(hdr, "UNKNOWN"))
        sam_header_add_line(hdr, "RG", "ID", "UNKNOWN", "SM", "UNKNOWN", (const char*)nullptr);
    // Unless no_ref is set, references must be loaded, and the fill_m5 hook, when installed, must
    // succeed.
    if (!fd->no_ref) {
        if (!fd->refs || fd->refs->nref < 1) {
            fd->err |= CRAM_ERR_REFERENCE;
            return -1;
        }
        if (cram_hooks().fill_m5 && cram_hooks().fill_m5(fd, hdr) < 0) {
            fd->err |= CRAM_ERR_REFERENCE;
            return -1;
        }
    }
    if (sam_header_rebuild_text(hdr) < 0) {
        fd->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    const char* text = sam_header_text(hdr);
    int32_t len = (int32_t)sam_header_text_length(hdr);
    if (major(fd) == 1) {
        if (cram_int32_write(fd, len) < 0 || cram_stream_write(fd->fp, text, 1, (size_t)len) != (size_t)len) {
            fd->err |= CRAM_ERR_IO;
            fd->sys_err = errno;
            return -1;
        }
        return cram_stream_flush(fd->fp) == 0 ? 0 : -1;
    }
    // Version 2 and later: one block holds the int32 length followed by the text.
    cram_block_rec* b = cram_block_create(FILE_HEADER, 0);
    cram_block_rec* pad = nullptr;
    cram_container_rec* c = (cram_container_rec*)calloc(1, sizeof(cram_container_rec));
    int32_t marks[2] = {0, 0};
    // Calls free(c) rather than cram_container_destroy, because c->landmark points at the local
    // marks array.
    auto fail = [&](uint32_t bit) {
        cram_block_destroy(b);
        cram_block_destroy(pad);
        free(c);
        fd->err |= bit;
        return -1;
    };
    if (!b || !c) return fail(CRAM_ERR_MEMORY);
    if (cram_block_append_int32(b, len) < 0 || cram_block_append(b, text, (size_t)len) < 0)
        return fail(CRAM_ERR_MEMORY);
    // Version 2 appends 10000 zero bytes inside the same block.
    if (major(fd) == 2) {
        std::vector<char> zeros(10000, 0);
        if (cram_block_append(b, zeros.data(), zeros.size()) < 0) return fail(CRAM_ERR_MEMORY);
    }
    cram_block_update_size(b);
    c->ref_seq_id = 0;
    c->landmark = marks;
    if (major(fd) == 2) {
        c->num_blocks = 1;
        c->num_landmarks = 1;
        c->length = (int32_t)cram_block_size(fd, b);
    } else {
        // Compression runs only when level is above 0; gzip is always allowed, and bzip2 and lzma
        // are added when enabled.
        if (fd->level > 0) {
            uint32_t mask = 1u << GZIP;
            if (fd->use_bzip2) mask |= 1u << BZIP2;
            if (fd->use_lzma) mask |= 1u << LZMA;
            if (cram_block_compress(fd, b, nullptr, mask, fd->level) < 0) return fail(CRAM_ERR_COMPRESS);
        }
        int64_t first = cram_block_size(fd, b);
        // The padding block is half the stored size of the first block, capped at 10000; for
        // example 3000 bytes gives 1500 zeros, and 50000 gives 10000.
        int32_t p = (int32_t)(0.5 * (double)first);
        if (p >= 10000) p = 10000;
        pad = cram_block_create(FILE_HEADER, 0);
        if (!pad) return fail(CRAM_ERR_MEMORY);
        std::vector<char> zeros((size_t)p, 0);
        if (cram_block_append(pad, zeros.data(), zeros.size()) < 0) return fail(CRAM_ERR_MEMORY);
        cram_block_update_size(pad);
        c->num_blocks = 2;
        c->num_landmarks = 2;
        // The first landmark stays 0; the second marks where the padding block starts, right after
        // the first block.
        marks[1] = (int32_t)first;
        c->length = (int32_t)(first + cram_block_size(fd, pad));
    }
    // Header, text block, padding and flush run in order, and each step runs only if the one
    // before it succeeded.
    int r = cram_container_write_header(fd, c);
    if (r == 0) r = cram_write_block(fd, b);
    if (r == 0 && pad) r = cram_write_block(fd, pad);
    if (r == 0 && cram_stream_flush(fd->fp) != 0) {
        fd->err |= CRAM_ERR_IO;
        r = -1;
    }
    // The landmark pointer is cleared before free, because it points at the local array.
    c->landmark = nullptr;
    free(c);
    cram_block_destroy(b);
    cram_block_destroy(pad);
    return r;
}
