// Positioning of a CRAM file at a container and slice named by an index
// chunk, the CRAM virtual offset of the reading position, and the step back
// over the record just read.
#include <cstdio>
#include <cstdlib>

#include "readdata/cram/crai_index.h"
#include "readdata/cram/cram_decode.h"

namespace {

// Decoded slices left by a repositioning, kept for a seek back to them: a
// region near a slice boundary reads the slice before it again, and regions
// in a row would otherwise decode the same two slices over and over.
struct KeptSlices {
    static constexpr int kSlots = 2;
    struct Slot {
        int64_t pos = -1;
        int idx = -1;
        cram_slice_rec* s = nullptr;
        uint64_t used = 0;
    } slot[kSlots];
    uint64_t tick = 0;
};

void freeKept(void* p)
{
    KeptSlices* k = static_cast<KeptSlices*>(p);
    for (auto& e : k->slot) cram_slice_destroy(e.s);
    delete k;
}

struct InstallKeptFree {
    InstallKeptFree() { cram_hooks().ctr_info_free = freeKept; }
} gInstallKeptFree;

KeptSlices* kept(cram_file* fd)
{
    if (!fd->ctr_info) fd->ctr_info = new KeptSlices();
    return static_cast<KeptSlices*>(fd->ctr_info);
}

// Takes the current slice of c out of it: kept when decoded, else freed.
void keepSlice(cram_file* fd, cram_container_rec* c)
{
    cram_slice_rec* s = c->slice;
    c->slice = nullptr;
    if (!s) return;
    if (!s->crecs || c->curr_slice <= 0) {
        cram_slice_destroy(s);
        return;
    }
    KeptSlices* k = kept(fd);
    KeptSlices::Slot* victim = &k->slot[0];
    for (auto& e : k->slot)
        if (e.used < victim->used) victim = &e;
    cram_slice_destroy(victim->s);
    victim->pos = c->position;
    victim->idx = c->curr_slice - 1;
    victim->s = s;
    victim->used = ++k->tick;
}

cram_slice_rec* takeSlice(cram_file* fd, int64_t pos, int idx)
{
    if (!fd->ctr_info) return nullptr;
    for (auto& e : kept(fd)->slot)
        if (e.s && e.pos == pos && e.idx == idx) {
            cram_slice_rec* s = e.s;
            e = KeptSlices::Slot();
            return s;
        }
    return nullptr;
}

int64_t unread(const cram_container_rec* c)
{
    if (!c || !c->slice || !c->slice->hdr || !c->slice->crecs) return 0;
    int64_t n = (int64_t)c->slice->hdr->num_records - c->curr_rec;
    return n > 0 ? n : 0;
}

// The slice index of k (an index, or with byOffset a landmark value); -1
// when it names none.
int sliceIndex(const cram_container_rec* c, int64_t pos, int k, bool byOffset)
{
    if (!byOffset) return k < 0 ? -1 : k;
    for (int j = 0; j < c->num_landmarks; j++)
        if (c->landmark[j] == k) return j;
    fprintf(stderr,
            "slice offset within container does not match to numbers in landmarks: container offset %lld, slice "
            "offset %d\n",
            (long long)pos, k);
    return -1;
}

// Reads the container header and compression header at the stream position;
// null at the end of the data (fd->err clear) or on failure.
cram_container_rec* readContainer(cram_file* fd)
{
    cram_container_rec* c = cram_container_read_header(fd);
    if (!c) return nullptr;
    cram_block_rec* b = cram_block_read(fd);
    if (!b || b->content_type != COMPRESSION_HEADER) {
        if (b) cram_block_destroy(b);
        fd->err |= CRAM_ERR_IO;
        cram_container_destroy(c);
        return nullptr;
    }
    c->comp_hdr_block = b;
    c->comp_hdr_stored_size = cram_block_size(fd, b);
    c->comp_hdr = cram_read_comp_header(fd, b);
    if (!c->comp_hdr) {
        fd->err |= CRAM_ERR_IO;
        cram_container_destroy(c);
        return nullptr;
    }
    return c;
}

// Loads and decodes slice idx of the current container c.
int loadSlice(cram_file* fd, cram_container_rec* c, int64_t pos, int k, int idx)
{
    if (c->num_landmarks <= 0 || !c->landmark) {
        fprintf(stderr, "Cram seek to container (@%lld): the container has no slices\n", (long long)pos);
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    if (idx >= c->num_landmarks) {
        fprintf(stderr,
                "Cram seek to container (@%ld) slice %d, beyond the number of slices %d. Seek to slice %d instead.\n",
                (long)pos, k, c->num_landmarks, c->num_landmarks - 1);
        idx = c->num_landmarks - 1;
    }
    if (cram_slice_rec* again = takeSlice(fd, c->position, idx)) {
        // Decoded before: the stream goes to where the next slice starts.
        const int64_t next = c->position + c->offset + (idx + 1 < c->num_landmarks ? c->landmark[idx + 1] : c->length);
        if (cram_stream_seek(fd->fp, (off_t)next, SEEK_SET) != 0) {
            cram_slice_destroy(again);
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
        cram_file_count(fd, CRAM_STAT_REWIND_SLICES, 1);
        c->curr_slice = idx + 1;
        c->slice = again;
        c->curr_rec = 0;
        again->last_apos = again->hdr->ref_seq_start;
        return 0;
    }
    if (cram_stream_seek(fd->fp, (off_t)(c->position + c->offset + c->landmark[idx]), SEEK_SET) != 0) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    cram_slice_rec* s = cram_slice_read(fd);
    if (!s) {
        fprintf(stderr, "failed to read slice\n");
        return -1;
    }
    c->curr_slice = idx + 1;
    if (cram_decode_slice(fd, c, s, fd->header) < 0) {
        fprintf(stderr, "failed to decode slice\n");
        fd->err |= CRAM_ERR_IO;
        cram_slice_destroy(s);
        return -1;
    }
    c->slice = s;
    c->curr_rec = 0;
    s->last_apos = s->hdr->ref_seq_start;
    return 0;
}

} // namespace

int cram_seek_to_slice(cram_file* fd, int64_t pos, int k, int flags)
{
    if (!fd || !fd->fp) return -1;
    const bool byOffset = (flags & 1) != 0;
    fd->err = 0;
    cram_container_rec* c = fd->ctr;
    if (c && c->position == pos && c->comp_hdr) {
        int idx = sliceIndex(c, pos, k, byOffset);
        if (idx < 0) {
            fd->err |= CRAM_ERR_USAGE;
            return -1;
        }
        if (c->slice && c->slice->crecs && c->curr_slice == idx + 1) {
            cram_file_count(fd, CRAM_STAT_REWIND_SLICES, 1);
            c->curr_rec = 0;
            fd->eof = 0;
            return 0;
        }
        cram_file_count(fd, CRAM_STAT_DROPPED, unread(c));
        keepSlice(fd, c);
        fd->eof = 0;
        return loadSlice(fd, c, pos, k, idx);
    }
    if (c) {
        cram_file_count(fd, CRAM_STAT_DROPPED, unread(c));
        keepSlice(fd, c);
        if (fd->last_ctr && fd->last_ctr != c) cram_container_destroy(fd->last_ctr);
        fd->last_ctr = c;
        fd->ctr = nullptr;
    }
    if (fd->last_ctr && fd->last_ctr->position == pos && fd->last_ctr->comp_hdr) {
        // The container left last: its headers are still decoded.
        c = fd->last_ctr;
        fd->last_ctr = nullptr;
        if (c->slice) {
            cram_slice_destroy(c->slice);
            c->slice = nullptr;
        }
    } else {
        if (cram_stream_seek(fd->fp, (off_t)pos, SEEK_SET) != 0) {
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
        fd->eos = 0;
        c = readContainer(fd);
        if (c && c->num_landmarks <= 0 && c->num_records == 0) {
            // An empty container (the end-of-file one): no records from here.
            cram_container_destroy(c);
            c = nullptr;
        }
        if (!c) {
            if (fd->err) return -1;
            fd->eos = 1;
            fd->eof = 1;
            return 0;
        }
    }
    fd->ctr = c;
    fd->eof = 0;
    int idx = sliceIndex(c, pos, k, byOffset);
    if (idx < 0) {
        fd->err |= CRAM_ERR_USAGE;
        return -1;
    }
    return loadSlice(fd, c, pos, k, idx);
}

int cram_next_slice(cram_file* fd)
{
    cram_container_rec* c = fd ? fd->ctr : nullptr;
    if (!c || !c->slice || !c->slice->hdr || c->curr_rec < c->slice->hdr->num_records) return 0;
    if (c->curr_slice < c->max_slice) return cram_seek_to_slice(fd, c->position, c->curr_slice, 0);
    // The last slice of its container: kept, and the record walk goes on to
    // the next container.
    keepSlice(fd, c);
    return 0;
}

int64_t cram_tell_voffset(cram_file* fd)
{
    if (!fd || !fd->fp) return -1;
    const cram_container_rec* c = fd->ctr;
    if (fd->mode == 'r' && c) {
        int64_t started = c->curr_slice - 1;
        if (started < 0) started = 0;
        return c->position * 65536 + started + (unread(c) > 0 ? 0 : 1);
    }
    return (int64_t)cram_stream_tell(fd->fp) * 65536;
}

int cram_unread_record(cram_file* fd)
{
    cram_container_rec* c = fd ? fd->ctr : nullptr;
    if (!c || !c->slice || c->curr_rec <= 0) return -1;
    c->curr_rec--;
    return 0;
}

int cram_probe_slice(cram_file* fd, int64_t pos, int slice, int byOffset, int refid)
{
    if (!fd || !fd->fp || fd->mode != 'r') return -1;
    // The file's reading state is left as it was.
    const off_t here = cram_stream_tell(fd->fp);
    const int32_t eof = fd->eof, eos = fd->eos, lastEof = fd->last_container_eof, multi = fd->multi_seq;
    const uint32_t err = fd->err;
    const int64_t containers = fd->stats[CRAM_STAT_CONTAINERS];
    int r = -1;
    if (pos >= 0 && cram_stream_seek(fd->fp, (off_t)pos, SEEK_SET) == 0) {
        cram_container_rec* c = cram_container_read_header(fd);
        if (c) {
            bool sliceOk = false;
            if (byOffset) {
                for (int j = 0; j < c->num_landmarks && !sliceOk; j++) sliceOk = c->landmark[j] == slice;
            } else {
                sliceOk = slice >= 0 && slice < c->num_landmarks;
            }
            const bool refOk = refid == -3 || c->ref_seq_id == -2 || c->ref_seq_id == refid;
            r = sliceOk && refOk && c->num_records > 0 ? 0 : -1;
            cram_container_destroy(c);
        }
    }
    cram_stream_seek(fd->fp, here, SEEK_SET);
    fd->eof = eof;
    fd->eos = eos;
    fd->last_container_eof = lastEof;
    fd->multi_seq = multi;
    fd->err = err;
    fd->stats[CRAM_STAT_CONTAINERS] = containers;
    return r;
}
