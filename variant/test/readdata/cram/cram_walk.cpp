/*
 * Walks every container of a CRAM file through the file layer. It counts containers, slices,
 * blocks and the stored compression methods into a CramWalk, and stops at the first failure.
 * takeBlock counts one block and decompresses it when its method allows. walkCram reads each
 * container header, its compression header block and then one slice per landmark. It checks where
 * each slice starts and where the container ends. Every failure goes through fail, which records
 * the container count and the error bits and closes the file.
 */
#include "readdata/cram/cram_walk.h"

#include <string>

#include "readdata/cram/cram_io.h"
#include "readdata/cram/sam_header.h"

namespace {

// Decompresses one block and notes its method; false on failure.
bool takeBlock(CramWalk& w, cram_block_rec* b)
{
    w.blocks++;
    // Blocks are counted by their original method before decompression changes method. For a rANS
    // block, the first data byte gives the order: nonzero counts as order 1, zero as order 0.
    w.methods[b->orig_method]++;
    if (b->method == RANS0 && b->comp_size > 0) w.ransOrder[b->data[0] ? 1 : 0]++;
    // Methods numbered above RANS0 are counted as unsupported and left compressed, but they do not
    // fail the walk.
    if (b->method > RANS0) {
        w.unsupported++;
        return true;
    }
    // Decompression must both succeed and leave the block RAW. Anything else counts as a failure.
    if (cram_uncompress_block(b) < 0 || b->method != RAW) return false;
    w.decompressed++;
    return true;
}

} // namespace

CramWalk walkCram(const std::string& path, bool ignoreCrc)
{
    CramWalk w;
    cram_file* fd = cram_file_open(path.c_str(), "rb");
    if (!fd) {
        w.error = "open failed";
        return w;
    }
    w.opened = true;
    w.version = fd->version;
    w.header = sam_header_text(fd->header);
    // The CRC option is set before the first container is read, so it applies to every block.
    cram_file_set_option(fd, CRAM_OPT_IGNORE_CRC32, ignoreCrc ? 1 : 0);
    // fail returns a copy of w and closes fd. A caller must return right away and not touch fd
    // again.
    auto fail = [&](const std::string& what) {
        w.error =
            what + " (container " + std::to_string(w.containers) + ", error bits " + std::to_string(fd->err) + ")";
        w.eof = fd->eof;
        cram_file_close(fd);
        return w;
    };
    for (;;) {
        cram_container_rec* c = cram_container_read_header(fd);
        // A missing header with no error bits set is the normal end of the stream.
        if (!c) {
            if (fd->err) return fail("container header");
            break;
        }
        w.containers++;
        int blocks = 0;
        cram_block_rec* ch = cram_block_read(fd);
        if (!ch) {
            cram_container_destroy(c);
            return fail("compression header block");
        }
        blocks++;
        bool good = ch->content_type == COMPRESSION_HEADER && takeBlock(w, ch);
        cram_block_destroy(ch);
        if (!good) {
            cram_container_destroy(c);
            return fail("compression header block content");
        }
        for (int j = 0; j < c->num_landmarks; j++) {
            // Landmarks are offsets from the start of the container's data, which is position plus
            // offset. For example, a container at 1000 with a 30-byte header and a landmark of 200
            // must have its slice start at 1230.
            if (cram_stream_tell(fd->fp) != c->position + c->offset + c->landmark[j]) {
                cram_container_destroy(c);
                return fail("slice not at its landmark");
            }
            cram_slice_rec* s = cram_slice_read(fd);
            if (!s) {
                cram_container_destroy(c);
                return fail("slice");
            }
            w.slices++;
            // The slice header block is counted here without going through takeBlock, so it is
            // never decompressed or counted as decompressed.
            w.blocks++; // the slice header block
            w.methods[s->hdr_block->orig_method]++;
            // blocks sums the compression header block, then one header block plus num_blocks for
            // each slice. It must equal the container's num_blocks.
            blocks += 1 + s->num_blocks;
            bool sg = true;
            for (int k = 0; k < s->num_blocks && sg; k++) sg = takeBlock(w, s->block[k]);
            cram_slice_destroy(s);
            if (!sg) {
                cram_container_destroy(c);
                return fail("slice block content");
            }
        }
        // After the last slice, the stream must sit exactly at the container's end: position +
        // offset + length.
        bool sizes = blocks == c->num_blocks && cram_stream_tell(fd->fp) == c->position + c->offset + c->length;
        cram_container_destroy(c);
        if (!sizes) return fail("container length or block count");
    }
    w.eof = fd->eof;
    // Reaching the end is ok only if closing the file also succeeds.
    w.ok = cram_file_close(fd) == 0;
    if (!w.ok) w.error = "close";
    return w;
}
