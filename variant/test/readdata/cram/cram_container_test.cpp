// CRAM containers: header bytes per version, CRC32 checks, containers with
// slices written whole or in two halves (body, then assembled), and slices
// read back with their content-id tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/cram/cram_io.h"
#include "readdata/io/io_handle.h"

namespace {

// A cram_file over an in-memory stream.
struct MemFile {
    // Zeroed in the constructor, so every field the tests do not set starts at zero; fp is owned
    // by this struct and swapped by readFrom.
    cram_file fd;
    std::string buf;
    explicit MemFile(int version)
    {
        memset(&fd, 0, sizeof fd);
        fd.version = version;
        fd.level = 5;
        // Writes land in buf, so a test finds the bytes just written in mf.buf.
        fd.fp = new StringWriteHandle(&buf);
    }
    void readFrom(const std::string& data)
    {
        // The read handle is made over buf's own storage, so buf must not change while that handle
        // is in use.
        buf = data;
        delete fd.fp;
        fd.fp = new MemoryReadHandle(buf.data(), buf.size());
    }
    ~MemFile() { delete fd.fp; }
};

// The size update after the append lets cram_block_size and the writers see the appended bytes.
cram_block_rec* dataBlock(int type, int id, const std::string& bytes)
{
    cram_block_rec* b = cram_block_create(type, id);
    cram_block_append(b, bytes.data(), bytes.size());
    cram_block_update_size(b);
    return b;
}

// A slice whose header lists the given EXTERNAL content ids (plus a CORE
// block first).
cram_slice_rec* makeSlice(int version, int start, const std::vector<int>& ids)
{
    cram_slice_rec* s = cram_slice_create(MAPPED_SLICE, 10);
    // One CORE block plus one EXTERNAL block per id; the header count and the slice's own count
    // must agree.
    int nb = 1 + (int)ids.size();
    s->hdr->num_blocks = nb;
    s->num_blocks = nb;
    s->block = (cram_block_rec**)calloc((size_t)nb, sizeof(cram_block_rec*));
    s->block[0] = dataBlock(CORE, 0, "core-bits");
    for (size_t i = 0; i < ids.size(); i++)
        s->block[i + 1] = dataBlock(EXTERNAL, ids[i], "ext" + std::to_string(ids[i]));
    cram_block_rec* h = cram_block_create(MAPPED_SLICE, 0);
    cram_block_append_itf8(h, 0);     // reference id
    cram_block_append_itf8(h, start); // start
    cram_block_append_itf8(h, 50);    // span
    cram_block_append_itf8(h, 3);     // records
    unsigned char buf[9];
    // The record counter, 7: ITF8 for major version 2, LTF8 for 3, absent for 1; the read-back
    // test expects 7.
    if (version >> 8 == 2) cram_block_append_itf8(h, 7);
    if (version >> 8 >= 3) cram_block_append(h, buf, (size_t)cram_ltf8_store(buf, 7));
    // Block count, then the count of content ids and the ids themselves, in the same order as
    // block[1..].
    cram_block_append_itf8(h, nb);
    cram_block_append_itf8(h, (int32_t)ids.size());
    for (int id : ids) cram_block_append_itf8(h, id);
    cram_block_append_itf8(h, -1);
    // Versions 2 and 3 carry 16 more header bytes, written here as zeros.
    if (version >> 8 >= 2) cram_block_append(h, std::string(16, '\0').data(), 16);
    cram_block_update_size(h);
    s->hdr_block = h;
    return s;
}

// A two-slice container with its sizes and landmarks filled in.
cram_container_rec* makeContainer(cram_file* fd, const std::vector<int>& ids2)
{
    cram_container_rec* c = cram_container_create(10, 2);
    c->ref_seq_id = 0;
    c->ref_seq_start = 100;
    c->ref_seq_span = 200;
    c->num_records = 6;
    c->record_counter = 7;
    // 2^33 does not fit in 32 bits, so the writer's 64-bit path is exercised.
    c->num_bases = 1ll << 33;
    c->comp_hdr_block = dataBlock(COMPRESSION_HEADER, 0, std::string("\x01\x00\x01\x00\x01\x00", 6));
    c->slices[0] = makeSlice(fd->version, 100, {11, 12});
    c->slices[1] = makeSlice(fd->version, 150, ids2);
    // Both slices are filled, so the writer sees two slices.
    c->curr_slice = 2;
    c->num_landmarks = 2;
    c->landmark = (int32_t*)malloc(2 * sizeof(int32_t));
    // Landmarks count from the end of the container header: landmark[0] is the compression
    // header's size H, and landmark[1] is H plus slice 0's header and blocks, sized for fd's
    // version.
    int64_t pos = cram_block_size(fd, c->comp_hdr_block);
    c->num_blocks = 1;
    for (int i = 0; i < 2; i++) {
        cram_slice_rec* s = c->slices[i];
        c->landmark[i] = (int32_t)pos;
        pos += cram_block_size(fd, s->hdr_block);
        for (int k = 0; k < s->num_blocks; k++) pos += cram_block_size(fd, s->block[k]);
        // Each slice adds its header block and its data blocks; with ids2 {13} that is 1 + (1 + 3)
        // + (1 + 2) = 8.
        c->num_blocks += 1 + s->num_blocks;
    }
    // length is the whole body, compression header included, so offset + length reaches the end of
    // a one-container stream.
    c->length = (int32_t)pos;
    return c;
}

TEST(CramContainer, HeaderBytesPerVersion)
{
    for (int version : {0x100, 0x201, 0x300}) {
        SCOPED_TRACE(version);
        MemFile mf(version);
        cram_container_rec* c = cram_container_create(10, 1);
        c->length = 1000;
        c->ref_seq_id = 3;
        c->ref_seq_start = 70000;
        c->ref_seq_span = 5;
        c->num_records = 9;
        c->record_counter = 1ll << 40;
        c->num_bases = 123456;
        c->num_blocks = 4;
        c->num_landmarks = 1;
        c->landmark = (int32_t*)malloc(sizeof(int32_t));
        c->landmark[0] = 77;
        ASSERT_EQ(cram_container_write_header(&mf.fd, c), 0);
        std::string bytes = mf.buf;
        // The length 1000 (0x3E8) is ITF8 in 1.x, 0x80 | 0x03 then 0xE8, and a little-endian int32
        // in 2.x and 3.x.
        EXPECT_EQ(bytes.substr(0, version == 0x100 ? 2 : 4),
                  version == 0x100 ? std::string("\x83\xe8") : std::string("\xe8\x03\x00\x00", 4));
        cram_container_destroy(c);

        mf.readFrom(bytes);
        cram_container_rec* r = cram_container_read_header(&mf.fd);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->length, 1000);
        EXPECT_EQ(r->ref_seq_id, 3);
        EXPECT_EQ(r->ref_seq_start, 70000);
        EXPECT_EQ(r->num_records, 9);
        // Only 3.0 brings the 2^40 counter back; 1.x and 2.1 read 0.
        EXPECT_EQ(r->record_counter, version == 0x100 ? 0 : version == 0x201 ? 0 : 1ll << 40);
        EXPECT_EQ(r->num_bases, version == 0x100 ? 0 : 123456);
        EXPECT_EQ(r->num_blocks, 4);
        ASSERT_EQ(r->num_landmarks, 1);
        EXPECT_EQ(r->landmark[0], 77);
        // Writing started at byte 0, so the body offset equals the header's byte count.
        EXPECT_EQ(r->offset, (int32_t)bytes.size());
        EXPECT_EQ(r->position, 0);
        EXPECT_EQ(mf.fd.stats[CRAM_STAT_CONTAINERS], 1);
        cram_container_destroy(r);

        // Each byte in turn has bit 0x02 flipped; stderr is captured only to keep the messages out
        // of the test output.
        if (version == 0x300) {
            // Any altered byte fails the header CRC32, unless CRCs are ignored.
            for (size_t at = 0; at < bytes.size(); at++) {
                std::string bad = bytes;
                bad[at] ^= 0x02;
                mf.readFrom(bad);
                testing::internal::CaptureStderr();
                cram_container_rec* x = cram_container_read_header(&mf.fd);
                testing::internal::GetCapturedStderr();
                if (x) {
                    ADD_FAILURE() << "byte " << at;
                    cram_container_destroy(x);
                } else {
                    EXPECT_TRUE(mf.fd.err & CRAM_ERR_IO) << "byte " << at;
                }
            }
            // With ignore_crc32 set, a changed byte that still parses is accepted.
            std::string bad = bytes;
            bad[6] ^= 0x01;
            mf.readFrom(bad);
            mf.fd.ignore_crc32 = 1;
            cram_container_rec* x = cram_container_read_header(&mf.fd);
            EXPECT_NE(x, nullptr);
            cram_container_destroy(x);
        }
    }
    // A multi-reference container is written with -2, 0, 0.
    MemFile mf(0x300);
    cram_container_rec* c = cram_container_create(10, 1);
    c->multi_seq = 1;
    c->ref_seq_id = 5;
    c->ref_seq_start = 9;
    c->ref_seq_span = 9;
    ASSERT_EQ(cram_container_write_header(&mf.fd, c), 0);
    // -2 as a 5-byte ITF8 is 0xF0 | 0xF, three 0xFF bytes, then 0x0E (its low four bits), followed
    // by start 0 and span 0 in one byte each.
    EXPECT_EQ(mf.buf.substr(4, 7), std::string("\xff\xff\xff\xff\x0e\x00\x00", 7));
    cram_container_destroy(c);
    mf.readFrom(mf.buf);
    // Set beforehand to show that reading a non-end-of-file container clears it.
    mf.fd.last_container_eof = 1;
    cram_container_rec* r = cram_container_read_header(&mf.fd);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->multi_seq, 1);
    EXPECT_EQ(mf.fd.multi_seq, 1);
    EXPECT_EQ(mf.fd.last_container_eof, 0);
    cram_container_destroy(r);
    // A damaged landmark count cannot allocate beyond the bytes present.
    mf.readFrom(std::string("\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\xef\xff\xff\xff\x01\x02", 17));
    // The read fails with CRAM_ERR_IO rather than allocating for the damaged count.
    EXPECT_EQ(cram_container_read_header(&mf.fd), nullptr);
    EXPECT_TRUE(mf.fd.err & CRAM_ERR_IO);
}

TEST(CramContainer, EndOfFileStates)
{
    for (int version : {0x201, 0x300, 0x200}) {
        SCOPED_TRACE(version);
        MemFile mf(version);
        ASSERT_EQ(cram_write_eof_container(&mf.fd), 0);
        // The end-of-file container is 38 bytes for 3.x and 30 for the 2.x versions, 2.0 included.
        EXPECT_EQ(mf.buf.size(), version >= 0x300 ? 38u : 30u);
        std::string eof = mf.buf;
        // End-of-file container, then the end of the stream: a clean end.
        mf.readFrom(eof);
        cram_container_rec* c = cram_container_read_header(&mf.fd);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(mf.fd.last_container_eof, 1);
        // eof stays 0 until a header read meets the end of the stream.
        EXPECT_EQ(mf.fd.eof, 0);
        // The end-of-file container still holds a compression header block, read here to reach the
        // stream's end.
        cram_block_rec* b = cram_block_read(&mf.fd);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->content_type, COMPRESSION_HEADER);
        cram_block_destroy(b);
        cram_container_destroy(c);
        // Stream end right after an end-of-file container: eof 1 and no error bits.
        EXPECT_EQ(cram_container_read_header(&mf.fd), nullptr);
        EXPECT_EQ(mf.fd.eof, 1);
        EXPECT_EQ(mf.fd.err, 0u);
        // The end of the stream after another container: truncated, except
        // for 2.0, which has no end-of-file container.
        MemFile dm(version);
        cram_container_rec* d = makeContainer(&dm.fd, {13});
        ASSERT_EQ(cram_container_write(&dm.fd, d), 0);
        cram_container_destroy(d);
        dm.readFrom(dm.buf);
        d = cram_container_read_header(&dm.fd);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(dm.fd.last_container_eof, 0);
        // Skipping to the end of this container's body leaves the stream empty for the next header
        // read.
        ASSERT_EQ(cram_stream_seek(dm.fd.fp, d->position + d->offset + d->length, SEEK_SET), 0);
        cram_container_destroy(d);
        EXPECT_EQ(cram_container_read_header(&dm.fd), nullptr);
        // eof 2 marks a stream cut short; 2.0 ends with eof 1 because it has no end-of-file
        // container.
        EXPECT_EQ(dm.fd.eof, version == 0x200 ? 1 : 2);
    }
}

TEST(CramContainer, SlicesReadBackWithTheirBlocks)
{
    for (int version : {0x201, 0x300}) {
        // Content ids within 0..1023 get a lookup table; 1024 or a negative
        // id leaves the slice without one, and the blocks are searched.
        for (const std::vector<int>& ids2 :
             {std::vector<int>{13, 14, 13}, std::vector<int>{20, 1024}, std::vector<int>{-3, 5}}) {
            SCOPED_TRACE(testing::Message() << version << " " << ids2.back());
            MemFile mf(version);
            cram_container_rec* c = makeContainer(&mf.fd, ids2);
            ASSERT_EQ(cram_container_write(&mf.fd, c), 0);
            cram_container_destroy(c);
            std::string whole = mf.buf;

            mf.readFrom(whole);
            cram_container_rec* r = cram_container_read_header(&mf.fd);
            ASSERT_NE(r, nullptr);
            // A single container, so its body runs to the last written byte.
            EXPECT_EQ(r->offset + r->length, (int32_t)whole.size());
            cram_block_rec* ch = cram_block_read(&mf.fd);
            ASSERT_NE(ch, nullptr);
            cram_block_destroy(ch);
            for (int i = 0; i < 2; i++) {
                // cram_block_read leaves the stream at the first slice, and each slice read ends
                // where the next landmark points.
                EXPECT_EQ(cram_stream_tell(mf.fd.fp), r->offset + r->landmark[i]);
                cram_slice_rec* s = cram_slice_read(&mf.fd);
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->hdr->ref_seq_start, i ? 150 : 100);
                EXPECT_EQ(s->hdr->record_counter, 7);
                EXPECT_EQ(s->last_apos, i ? 150 : 100);
                EXPECT_EQ(s->work[2]->content_id, 11);
                const std::vector<int> ids = i ? ids2 : std::vector<int>{11, 12};
                ASSERT_EQ(s->num_blocks, (int)ids.size() + 1);
                bool table = true;
                // A table is expected only when every id is within 0..1023.
                for (int id : ids) table = table && id >= 0 && id < 1024;
                EXPECT_EQ(s->block_by_id != nullptr, table);
                for (int id : ids) {
                    cram_block_rec* b = cram_slice_external_block(s, id);
                    ASSERT_NE(b, nullptr) << id;
                    EXPECT_EQ(std::string((char*)b->data, (size_t)b->uncomp_size), "ext" + std::to_string(id));
                }
                // A repeated id: the later block wins.
                if (ids.size() == 3) {
                    EXPECT_EQ(cram_slice_external_block(s, 13), s->block[3]);
                }
                // An id with no block gives nullptr in both the table and the search cases.
                EXPECT_EQ(cram_slice_external_block(s, 99), nullptr);
                cram_slice_destroy(s);
            }
            cram_container_destroy(r);

            // Written in two halves: the body to a side stream, then the
            // assembled container: the same bytes.
            MemFile body(version);
            c = makeContainer(&body.fd, ids2);
            ASSERT_EQ(cram_container_write_body(&body.fd, c), 0);
            // The body write gives up the compression header and the slices' blocks; the assembled
            // write takes those bytes from src.
            EXPECT_EQ(c->comp_hdr_block, nullptr);
            EXPECT_EQ(c->slices[0]->block, nullptr);
            MemoryReadHandle src(body.buf.data(), body.buf.size());
            MemFile out(version);
            ASSERT_EQ(cram_container_write_assembled(&out.fd, c, &src), 0);
            cram_container_destroy(c);
            EXPECT_EQ(out.buf, whole);

            // A slice read where a slice header should be is refused.
            mf.readFrom(whole);
            r = cram_container_read_header(&mf.fd);
            testing::internal::CaptureStderr();
            EXPECT_EQ(cram_slice_read(&mf.fd), nullptr);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unexpected block of type COMPRESSION_HEADER\n");
            cram_container_destroy(r);
        }
    }
}

TEST(CramContainer, BufferSizingFollowsPastSlices)
{
    cram_file fd;
    memset(&fd, 0, sizeof fd);
    // 0.25 headroom scales every size by 1.25.
    fd.size_headroom = 0.25;
    cram_slice_rec* s = cram_slice_create(MAPPED_SLICE, 100);
    s->hdr->num_records = 100;
    s->ncigar = 400;
    s->nfeatures = 40;
    s->work[0] = dataBlock(EXTERNAL, 0, std::string(1000, 'x'));
    s->work[0]->byte = 1000;
    // Records the past slice's counts: 100 records, 400 CIGAR operations, 40 features, 1000 bytes
    // in block 0.
    cram_slice_note_sizes(&fd, s);
    EXPECT_EQ(fd.size_records, 100);
    EXPECT_EQ(fd.size_cigar, 400);
    EXPECT_EQ(fd.size_blocks[0], 1000);
    cram_slice_destroy(s);

    cram_slice_rec* n = cram_slice_create(MAPPED_SLICE, 50);
    n->hdr->num_records = 50;
    n->work[0] = cram_block_create(EXTERNAL, 0);
    cram_slice_presize(&fd, n);
    // Scaled by the record ratio and the headroom; features 40 x 0.5 x 1.25 = 25 and block 0 1000
    // x 0.5 x 1.25 = 625.
    EXPECT_EQ(n->cigar_alloc, 250); // 400 x 0.5 x 1.25
    EXPECT_EQ(n->afeatures, 25);
    EXPECT_EQ(n->work[0]->alloc, 625u);
    cram_slice_destroy(n);
}

TEST(CramContainer, FlushNeedsAnEncoder)
{
    MemFile mf(0x300);
    cram_container_rec* c = cram_container_create(10, 1);
    // A freshly created container cannot be flushed: the call returns -1 and marks CRAM_ERR_USAGE.
    EXPECT_EQ(cram_container_flush(&mf.fd, c), -1);
    EXPECT_TRUE(mf.fd.err & CRAM_ERR_USAGE);
    cram_container_destroy(c);
}

} // namespace
