// Positioning of a CRAM file at a container and slice named by an index
// chunk, the CRAM virtual offset of the reading position, and the step back
// over the record just read.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>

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

// The positioning state of a file: its kept slices and the summaries of the
// containers met so far.
struct PositionState {
    KeptSlices kept;
    std::unordered_map<int64_t, cram_container_info> info;
};

constexpr size_t kMaxContainerInfo = 262143;

void freeState(void* p)
{
    PositionState* st = static_cast<PositionState*>(p);
    for (auto& e : st->kept.slot) cram_slice_destroy(e.s);
    delete st;
}

struct InstallStateFree {
    InstallStateFree() { cram_hooks().ctr_info_free = freeState; }
} gInstallStateFree;

PositionState* state(cram_file* fd)
{
    if (!fd->ctr_info) fd->ctr_info = new PositionState();
    return static_cast<PositionState*>(fd->ctr_info);
}

KeptSlices* kept(cram_file* fd) { return &state(fd)->kept; }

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

// Where a container stands against the file's range.
enum class RangeFit { Qualifies, Skipped, Stops };

RangeFit rangeFit(const cram_file* fd, int32_t r, int32_t start, int32_t end, int32_t length)
{
    // An empty container (the end-of-file one) is passed over.
    if (length == 0) return RangeFit::Skipped;
    const int32_t R = fd->range.refid;
    if (r == -2 || R == -2) return RangeFit::Qualifies;
    if (r >= 0 && R < 0) return RangeFit::Skipped;
    // Unplaced containers follow all placed ones.
    if (r < 0 && R >= 0) return RangeFit::Stops;
    if (r < 0 && R < 0) return RangeFit::Qualifies;
    if (r < R) return RangeFit::Skipped;
    if (r > R) return RangeFit::Stops;
    if (end < fd->range.start) return RangeFit::Skipped;
    if (start > fd->range.end) return RangeFit::Stops;
    return RangeFit::Qualifies;
}

RangeFit rangeFit(const cram_file* fd, const cram_container_info& i)
{
    return rangeFit(fd, i.refid, i.start, i.end, i.length);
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
// Reads the compression header of c at the stream position; on failure c
// is released and -1 returned.
int readCompressionHeader(cram_file* fd, cram_container_rec* c)
{
    cram_block_rec* b = cram_block_read(fd);
    if (!b || b->content_type != COMPRESSION_HEADER) {
        if (b) cram_block_destroy(b);
        fd->err |= CRAM_ERR_IO;
        cram_container_destroy(c);
        return -1;
    }
    c->comp_hdr_block = b;
    c->comp_hdr_stored_size = cram_block_size(fd, b);
    c->comp_hdr = cram_read_comp_header(fd, b);
    if (!c->comp_hdr) {
        fd->err |= CRAM_ERR_IO;
        cram_container_destroy(c);
        return -1;
    }
    return 0;
}

cram_container_rec* readContainer(cram_file* fd)
{
    cram_container_rec* c = cram_container_read_header(fd);
    if (!c) return nullptr;
    return readCompressionHeader(fd, c) < 0 ? nullptr : c;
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
        // A failure the decoder has put in words is told once, by the caller.
        if (!fd->err_detail) fprintf(stderr, "failed to decode slice\n");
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
    bool byOffset = (flags & 1) != 0;
    fd->err = 0;
    free(fd->err_detail);
    fd->err_detail = nullptr;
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
        cram_file_keep_container(fd, c);
    }
    if (fd->last_ctr && fd->last_ctr->position == pos && fd->last_ctr->comp_hdr) {
        // The container left last: its headers are still decoded.
        c = fd->last_ctr;
        fd->last_ctr = nullptr;
        if (c->slice) {
            cram_slice_destroy(c->slice);
            c->slice = nullptr;
        }
    } else if (fd->range.refid != -2) {
        // Under a range the containers before it are passed over; a
        // container after it ends the data.
        if (cram_file_seek(fd, pos, SEEK_SET) != 0) {
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
        int64_t p = pos;
        int status = 0;
        do {
            c = cram_next_container_in_range(fd, &p, &status);
        } while (!c && status < 0);
        if (!c) {
            if (status == 0 && fd->err) return -1;
            fd->eos = 1;
            fd->eof = 1;
            return 0;
        }
        if (!c->comp_hdr && readCompressionHeader(fd, c) < 0) return -1;
        if (c->num_landmarks <= 0 && c->num_records == 0) {
            // The end-of-file container of the unplaced reads' range.
            cram_container_destroy(c);
            fd->eos = 1;
            fd->eof = 1;
            return 0;
        }
        if (c->position != pos) {
            // The range starts beyond the container asked for.
            k = 0;
            byOffset = false;
        }
    } else {
        if (cram_file_seek(fd, pos, SEEK_SET) != 0) {
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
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

namespace {

// Keeps a file's reading position and state while a container header
// elsewhere is looked at.
class ReadingStateKeeper {
public:
    explicit ReadingStateKeeper(cram_file* f)
        : fd(f), here(cram_stream_tell(f->fp)), eof(f->eof), eos(f->eos), lastEof(f->last_container_eof),
          multi(f->multi_seq), err(f->err), detail(f->err_detail), containers(f->stats[CRAM_STAT_CONTAINERS])
    {
        f->err_detail = nullptr;
    }
    ~ReadingStateKeeper()
    {
        cram_stream_seek(fd->fp, here, SEEK_SET);
        fd->eof = eof;
        fd->eos = eos;
        fd->last_container_eof = lastEof;
        fd->multi_seq = multi;
        fd->err = err;
        free(fd->err_detail);
        fd->err_detail = detail;
        fd->stats[CRAM_STAT_CONTAINERS] = containers;
    }
    ReadingStateKeeper(const ReadingStateKeeper&) = delete;
    ReadingStateKeeper& operator=(const ReadingStateKeeper&) = delete;

private:
    cram_file* fd;
    off_t here;
    int32_t eof, eos, lastEof, multi;
    uint32_t err;
    char* detail;
    int64_t containers;
};

} // namespace

int cram_probe_slice(cram_file* fd, int64_t pos, int slice, int byOffset, int refid)
{
    if (!fd || !fd->fp || fd->mode != 'r') return -1;
    ReadingStateKeeper keep(fd);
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
    return r;
}

int cram_peek_container(cram_file* fd, int64_t pos, cram_container_peek* out)
{
    if (!fd || !fd->fp || fd->mode != 'r' || pos < 0) return -1;
    ReadingStateKeeper keep(fd);
    if (cram_stream_seek(fd->fp, (off_t)pos, SEEK_SET) != 0) return -1;
    cram_container_rec* c = cram_container_read_header(fd);
    if (!c) return fd->err == 0 && fd->eos ? 0 : -1;
    out->position = pos;
    out->end = pos + c->offset + (int64_t)c->length;
    out->records = c->num_records;
    out->slices = c->num_landmarks;
    out->eof = fd->last_container_eof;
    cram_container_destroy(c);
    return 1;
}

int cram_file_seek(cram_file* fd, int64_t offset, int whence)
{
    fd->eos = 0;
    if (cram_stream_seek(fd->fp, (off_t)offset, whence) == 0) return 0;
    if (whence != SEEK_CUR || offset < 0) return -1;
    // A stream that cannot seek is read forward.
    std::unique_ptr<char[]> buf(new char[65536]);
    while (offset > 0) {
        const size_t n = (size_t)std::min<int64_t>(offset, 65536);
        if (cram_stream_read(fd->fp, buf.get(), 1, n) != n) {
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
        offset -= (int64_t)n;
    }
    return 0;
}

cram_container_info cram_container_info_from(const cram_container_rec* c)
{
    cram_container_info i;
    i.position = c->position;
    i.refid = c->ref_seq_id;
    i.start = c->ref_seq_start;
    i.end = (int32_t)((int64_t)c->ref_seq_start + c->ref_seq_span - 1);
    i.total = c->offset + c->length;
    i.length = c->length;
    return i;
}

void cram_container_info_put(cram_file* fd, const cram_container_info& info)
{
    auto& m = state(fd)->info;
    if (m.size() > kMaxContainerInfo) {
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (const auto& e : m) {
            lo = std::min(lo, e.first);
            hi = std::max(hi, e.first);
        }
        const int64_t mid = lo + (hi - lo) / 2;
        std::erase_if(m, [mid](const auto& e) { return e.first < mid; });
    }
    m[info.position] = info;
}

const cram_container_info* cram_container_info_get(cram_file* fd, int64_t position)
{
    if (!fd->ctr_info) return nullptr;
    auto& m = state(fd)->info;
    auto it = m.find(position);
    return it == m.end() ? nullptr : &it->second;
}

void cram_file_keep_container(cram_file* fd, cram_container_rec* c)
{
    if (fd->last_ctr && fd->last_ctr != c) cram_container_destroy(fd->last_ctr);
    fd->last_ctr = c;
    if (fd->ctr == c) fd->ctr = nullptr;
}

cram_container_rec* cram_next_container_in_range(cram_file* fd, int64_t* pos, int* status)
{
    *status = 0;
    int64_t p = *pos;
    const cram_container_info* known = cram_container_info_get(fd, p);
    if (known) {
        switch (rangeFit(fd, *known)) {
        case RangeFit::Skipped:
            *pos = p + known->total;
            cram_file_seek(fd, *pos, SEEK_SET);
            *status = -1;
            return nullptr;
        case RangeFit::Stops:
            *status = 1;
            return nullptr;
        case RangeFit::Qualifies:
            break;
        }
    }
    if (cram_file_seek(fd, p, SEEK_SET) != 0) {
        fd->err |= CRAM_ERR_IO;
        return nullptr;
    }
    cram_container_rec* c = nullptr;
    if (fd->last_ctr && fd->last_ctr->position == p) {
        c = fd->last_ctr;
        fd->last_ctr = nullptr;
        if (c->comp_hdr && c->num_landmarks > 0 && c->landmark &&
            cram_file_seek(fd, p + c->offset + c->landmark[0], SEEK_SET) == 0) {
            // Its headers are decoded: reading goes on at its first slice.
            keepSlice(fd, c);
            c->curr_slice = 0;
            c->curr_rec = 0;
        } else {
            cram_container_destroy(c);
            c = nullptr;
            if (cram_file_seek(fd, p, SEEK_SET) != 0) {
                fd->err |= CRAM_ERR_IO;
                return nullptr;
            }
        }
    }
    if (!c) c = cram_container_read_header(fd);
    if (!c) return nullptr;
    const cram_container_info info = cram_container_info_from(c);
    // Multi-reference containers are entered once decoded, when their
    // records turn out to lie on one reference; empty ones are read again
    // (the end-of-file container is recognised as it is read).
    if (!known && info.refid != -2 && c->num_records > 0) cram_container_info_put(fd, info);
    switch (rangeFit(fd, info)) {
    case RangeFit::Qualifies:
        return c;
    case RangeFit::Skipped:
        *pos = p + info.total;
        cram_file_seek(fd, *pos, SEEK_SET);
        *status = -1;
        cram_container_destroy(c);
        return nullptr;
    case RangeFit::Stops:
        cram_file_seek(fd, p, SEEK_SET);
        *status = 1;
        cram_container_destroy(c);
        return nullptr;
    }
    return nullptr;
}

cram_container_rec* cram_container_next(cram_file* fd, int* status)
{
    *status = 0;
    if (fd->range.refid == -2) {
        cram_container_rec* c = cram_container_read_header(fd);
        if (!c) *status = 1;
        return c;
    }
    int64_t p = (int64_t)cram_stream_tell(fd->fp);
    for (;;) {
        int st = 0;
        cram_container_rec* c = cram_next_container_in_range(fd, &p, &st);
        if (c) return c;
        if (st >= 0) {
            *status = st == 1 ? 0 : 1;
            return nullptr;
        }
    }
}

int cram_reuse_current_slice(cram_file* fd, int refid, int pos)
{
    cram_container_rec* c = fd ? fd->ctr : nullptr;
    if (!c || !c->slice || !c->slice->hdr || !c->slice->crecs) return 0;
    fd->range.refid = refid;
    fd->range.start = pos;
    fd->range.end = INT32_MAX;
    const cram_slice_header* h = c->slice->hdr;
    if (h->ref_seq_id != refid || pos < h->ref_seq_start || (int64_t)pos >= (int64_t)h->ref_seq_start + h->ref_seq_span)
        return 0;
    cram_file_count(fd, CRAM_STAT_REWIND_SLICES, 1);
    c->curr_rec = 0;
    fd->eof = 0;
    return 1;
}
