// The .crai index: loading into per-reference containment trees, region
// queries as chunks of CRAM virtual offsets, range seeks and the builder.
#include "readdata/cram/crai_index.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/env.h"
#include "readdata/cram/cram_decode.h"

namespace {

// Frees the nested arrays below e, depth first, and leaves e with no children; e itself stays,
// since it lives in its parent's array or in the table.
void freeNested(CraiEntry* e)
{
    for (int i = 0; i < e->nslice; i++) freeNested(&e->e[i]);
    free(e->e);
    e->e = nullptr;
    e->nslice = e->nalloc = 0;
}

// The widest bounds make a root contain every entry of its reference.
void emptyRoot(CraiEntry* e, int refid)
{
    memset(e, 0, sizeof *e);
    e->refid = refid;
    e->start = INT32_MIN;
    e->end = INT32_MAX;
}

// Appends a copy of x to parent's nested entries; the new entry, or null.
CraiEntry* appendNested(CraiEntry* parent, const CraiEntry& x)
{
    if (parent->nslice == parent->nalloc) {
        // Capacity doubles from 16; a failed realloc leaves the old array and its entries intact.
        int n = parent->nalloc ? parent->nalloc * 2 : 16;
        CraiEntry* e = (CraiEntry*)realloc(parent->e, sizeof(CraiEntry) * (size_t)n);
        if (!e) return nullptr;
        parent->e = e;
        parent->nalloc = n;
    }
    CraiEntry* out = &parent->e[parent->nslice++];
    *out = x;
    out->nslice = out->nalloc = 0;
    out->e = nullptr;
    return out;
}

// Builds a CRAM virtual offset: the container's byte offset sits above, and the slice's ordinal
// within the container sits in the low 16 bits. Offset 1000 with ordinal 2 gives 65536002, and the
// chunk [k, k+1) covers exactly that slice.
uint64_t chunkStart(const CraiEntry* e) { return (uint64_t)e->offset * 65536u + (uint64_t)e->ordinal; }

// Appends the chunks of the entries of `list` from `first` that overlap
// [qs, qe] of tid, descending into nested entries.
void collect(const CraiEntry* list, int n, int first, int tid, int64_t qs, int64_t qe, CraiChunks& out)
{
    for (int i = first; i < n; i++) {
        const CraiEntry* e = &list[i];
        // Entries are in order of reference and then start, so once one lies past the reference or
        // the query end, none after it can overlap. Entries that end before qs are only skipped.
        if (e->refid > tid || e->start > qe) break;
        if (e->refid < tid || e->end < qs) continue;
        uint64_t k = chunkStart(e);
        out.emplace_back(k, k + 1);
        // Nested entries lie inside their parent, so they are searched only when the parent
        // overlaps.
        if (e->nslice) collect(e->e, e->nslice, 0, tid, qs, qe, out);
    }
}

std::string indexName(const char* path) { return std::string(path ? path : "") + ".crai"; }

} // namespace

int cram_index_load(CraiEntry*& table, int32_t& count, const char* path)
{
    if (table) return 0;
    // Slot 0 holds refid -1 (unplaced) and slot r + 1 holds reference r; the table grows as higher
    // refids appear.
    int32_t n = 1;
    CraiEntry* t = (CraiEntry*)calloc(1, sizeof(CraiEntry));
    if (!t) return -1;
    emptyRoot(&t[0], -1);
    const std::string name = indexName(path);
    IOHandle* fp = cram_stream_open_gzip(name.c_str(), "r");
    if (!fp) {
        free(t);
        return -1;
    }
    // Open entries: slot index of the root plus the path of nested indexes
    // (pointers would move when an array grows).
    std::vector<CraiEntry*> stack;
    int lastRef = -1;
    bool haveLast = false;
    int64_t lastOffset = -1;
    int32_t lastSlice = -1, ordinal = 0;
    int rc = 0;
    stack.push_back(&t[0]);
    std::string line;
    char buf[4096];
    auto fail = [&]() {
        for (int i = 0; i < n; i++) freeNested(&t[i]);
        free(t);
        cram_stream_close(fp);
        return -1;
    };
    while (cram_stream_gets(fp, buf, sizeof buf)) {
        line.assign(buf);
        // A line longer than the buffer continues in the next read.
        while (!line.empty() && line.back() != '\n' && cram_stream_gets(fp, buf, sizeof buf)) line += buf;
        CraiEntry x;
        memset(&x, 0, sizeof x);
        int span;
        long long off;
        // The fields are refid, start, span, container offset, slice offset and slice size; a line
        // without all six is skipped.
        if (sscanf(line.c_str(), "%d%d%d%lld%d%d", &x.refid, &x.start, &span, &off, &x.slice, &x.len) != 6) continue;
        x.offset = off;
        // end is inclusive: start 100 with span 50 gives 149.
        x.end = (int32_t)((int64_t)x.start + span - 1);
        if (x.refid < -1) {
            fprintf(stderr, "Malformed index file, refid %d\n", x.refid);
            return fail();
        }
        // ordinal counts the distinct slices of one container in line order: (offset 500, slice
        // 10), (500, 10), (500, 900), (700, 10) get 0, 0, 1, 0, which is the low part that
        // chunkStart builds.
        if (x.offset != lastOffset) {
            ordinal = 0;
            lastOffset = x.offset;
            lastSlice = x.slice;
        } else if (x.slice != lastSlice) {
            ordinal++;
            lastSlice = x.slice;
        }
        x.ordinal = ordinal;
        if (!haveLast || x.refid != lastRef) {
            // The new slots get empty roots for every refid from n - 1 up to x.refid, including
            // refids that have no lines.
            if (x.refid + 2 > n) {
                CraiEntry* g = (CraiEntry*)realloc(t, sizeof(CraiEntry) * (size_t)(x.refid + 2));
                if (!g) return fail();
                t = g;
                for (int i = n; i < x.refid + 2; i++) emptyRoot(&t[i], i - 1);
                n = x.refid + 2;
            } else {
                // Lines of a reference that come back after another
                // reference's start that reference's tree afresh.
                freeNested(&t[x.refid + 1]);
                emptyRoot(&t[x.refid + 1], x.refid);
            }
            // The stack is reset after any realloc of t, so it never keeps a root pointer into the
            // old table.
            stack.assign(1, &t[x.refid + 1]);
            lastRef = x.refid;
            haveLast = true;
        }
        while (stack.size() > 1 && (x.start < stack.back()->start || stack.back()->end < x.end)) stack.pop_back();
        // Growing the parent's array moves its children: the stack only ever
        // holds the parent chain, whose deeper entries are popped by then.
        CraiEntry* added = appendNested(stack.back(), x);
        if (!added) return fail();
        // Pushed so that later lines inside it nest below it. The pops above keep only entries
        // that contain the new line: after A [100, 500] with child B [200, 300], C [400, 600] pops
        // B and A and joins the root.
        stack.push_back(added);
    }
    // A failing close counts as a failed read and discards the whole table.
    if (cram_stream_close(fp) < 0) {
        fprintf(stderr, "Failed to read file %s\n", name.c_str());
        for (int i = 0; i < n; i++) freeNested(&t[i]);
        free(t);
        return -1;
    }
    // The caller now owns the table and its nested arrays; cram_index_free releases them.
    table = t;
    count = n;
    return rc;
}

void cram_index_free(CraiEntry*& table, int32_t& count)
{
    if (table) {
        for (int i = 0; i < count; i++) freeNested(&table[i]);
        free(table);
    }
    table = nullptr;
    count = 0;
}

CraiEntry* cram_index_query(CraiEntry* table, int32_t count, int refid, int pos)
{
    if (!table || refid < -1 || refid + 1 >= count) return nullptr;
    CraiEntry* root = &table[refid + 1];
    if (root->nslice == 0) return nullptr;
    // Only top-level entries are searched. The result is the one containing pos, else the one
    // before the first entry starting after pos, else the first or last entry. With [100, 200] and
    // [300, 400], pos 250 and pos 50 give the first and pos 500 gives the second.
    for (int i = 0; i < root->nslice; i++) {
        CraiEntry* e = &root->e[i];
        if (e->start <= pos && pos <= e->end) return e;
        if (e->start > pos) return i ? &root->e[i - 1] : e;
    }
    return &root->e[root->nslice - 1];
}

int craiChunks(CraiEntry* table, int32_t count, int tid, int64_t beg, int64_t end, CraiEntry* from, CraiChunks& chunks)
{
    chunks.clear();
    // from must point into the top level of tid's tree, as cram_index_query returns it.
    if (!from || !table || tid < -1 || tid + 1 >= count) return 0;
    CraiEntry* root = &table[tid + 1];
    if (root->nslice == 0 || from < root->e || from >= root->e + root->nslice) return 0;
    // Unplaced records have no positions to match, so they are read from from's slice to the end
    // of the file.
    if (tid == -1) {
        uint64_t k = chunkStart(from);
        chunks.emplace_back(k, ~uint64_t(0));
        return 1;
    }
    // The search starts at from and compares entries with [beg + 1, end]: beg 99 and end 200 keep
    // an entry spanning [200, 300] and drop one ending at 99.
    collect(root->e, root->nslice, (int)(from - root->e), tid, beg + 1, end, chunks);
    if (chunks.size() < 2) return (int)chunks.size();
    std::sort(chunks.begin(), chunks.end());
    CraiChunks merged;
    for (const auto& c : chunks) {
        // After sorting, a chunk inside the last merged one is dropped, and one that overlaps or
        // touches it extends it. Slices with ordinals 0 and 1 of one container give [k, k+1) and
        // [k+1, k+2), which merge into [k, k+2).
        if (!merged.empty() && c.second <= merged.back().second) continue;
        if (!merged.empty() && c.first <= merged.back().second)
            merged.back().second = c.second;
        else
            merged.push_back(c);
    }
    chunks.swap(merged);
    return (int)chunks.size();
}

void cram_index_attach(cram_file* fd, CraiEntry* table, int32_t count)
{
    if (!fd) return;
    fd->index = table;
    fd->index_sz = count;
}

int cram_index_seek(cram_file* fd, int refid, int start, int /*end*/)
{
    CraiEntry* e = cram_index_query((CraiEntry*)fd->index, fd->index_sz, refid, start);
    if (!e) return -1;
    // The stream is placed at the container holding the entry, so reading restarts at that
    // container's first slice; end is not used.
    if (cram_stream_seek(fd->fp, (off_t)e->offset, SEEK_SET) != 0) return -1;
    if (fd->ctr) {
        // Records of the current slice not yet handed out are counted as dropped before the
        // container goes.
        if (fd->ctr->slice)
            cram_file_count(fd, CRAM_STAT_DROPPED, fd->ctr->slice->hdr->num_records - fd->ctr->curr_rec);
        // Otherwise last_ctr would still point at the destroyed container.
        if (fd->last_ctr == fd->ctr) fd->last_ctr = nullptr;
        cram_container_destroy(fd->ctr);
        fd->ctr = nullptr;
    }
    fd->eos = 0;
    return 0;
}

// ---- building ----

namespace {

int corrupt(cram_file* fd, const char* what)
{
    fprintf(stderr, "Failed to index %s: %s\n", fd->path ? fd->path : "CRAM file", what);
    fd->err |= CRAM_ERR_IO;
    return -1;
}

bool writeLine(IOHandle* out, int refid, int start, int64_t span, int64_t ctr, int slice, int64_t size)
{
    // Writes six fields in the order cram_index_load parses them. The widest values take 11 + 11 +
    // 20 + 20 + 11 + 20 characters plus six separators, which fits in 160.
    char line[160];
    int n = snprintf(line, sizeof line, "%d\t%d\t%lld\t%lld\t%d\t%lld\n", refid, start, (long long)span, (long long)ctr,
                     slice, (long long)size);
    return cram_stream_write(out, line, 1, (size_t)n) == (size_t)n;
}

} // namespace

int cram_index_build(cram_file* fd, const char* index)
{
    if (!fd || !index) return -1;
    IOHandle* out = cram_stream_open_gzip(index, "w");
    if (!out) {
        fprintf(stderr, "Failed to open file %s, %s\n", index, strerror(errno));
        fd->err |= CRAM_ERR_IO;
        fd->sys_err = errno;
        return -1;
    }
    // When set, each container's record counter must equal the records of all slices read before
    // it.
    const bool checkCounter = envSetting("CRAM_CHECK_RECORD_COUNTER", "cram_check_record_counter") != nullptr;
    int64_t counted = 0;
    int64_t cpos = cram_stream_tell(fd->fp);
    // finish closes the output on every way out; a failed close only turns a success into -1.
    auto finish = [&](int r) {
        int closed = cram_stream_close(out);
        if (r == 0 && closed < 0) {
            fprintf(stderr, "Failed to write to file %s, %s\n", index, strerror(errno));
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
        return r;
    };
    for (;;) {
        cram_container_rec* c = cram_container_read_header(fd);
        if (!c) {
            if (fd->err) return finish(-1);
            if (fd->eof == 2) {
                fprintf(stderr, "CRAM file %s ends without its end-of-file container (truncated)\n", fd->path);
                fd->err |= CRAM_ERR_IO;
                return finish(-1);
            }
            break;
        }
        // Landmarks count from the end of the container header, so they are compared against
        // bodyStart.
        const int64_t bodyStart = c->position + c->offset;
        cram_block_rec* b = cram_block_read(fd);
        if (!b) {
            // An index without this container's slices would have holes.
            cram_container_destroy(c);
            fd->err |= CRAM_ERR_IO;
            fprintf(stderr, "Failed to index %s: the container at byte %lld has no compression header block\n",
                    fd->path, (long long)c->position);
            finish(1);
            return 1;
        }
        c->comp_hdr_block = b;
        if (b->content_type != COMPRESSION_HEADER) {
            cram_container_destroy(c);
            return finish(corrupt(fd, "a container does not start with its compression header"));
        }
        c->comp_hdr = cram_read_comp_header(fd, b);
        if (!c->comp_hdr) {
            cram_container_destroy(c);
            return finish(corrupt(fd, "unreadable compression header"));
        }
        // For example, after a first container of 10000 records, the next must carry counter
        // 10000; no check is made while fd->last_container_eof is set.
        if (checkCounter && !fd->last_container_eof && c->record_counter != counted) {
            cram_container_destroy(c);
            return finish(corrupt(fd, "container record counter does not follow the records before it"));
        }
        for (int j = 0; j < c->num_landmarks; j++) {
            int64_t spos = cram_stream_tell(fd->fp);
            // Slices are read one after another, so any gap or overlap between them shows up as a
            // landmark mismatch.
            if (spos - bodyStart != c->landmark[j]) {
                cram_container_destroy(c);
                return finish(corrupt(fd, "slice does not start at its landmark"));
            }
            cram_slice_rec* s = cram_slice_read(fd);
            if (!s) {
                cram_container_destroy(c);
                return finish(-1);
            }
            counted += s->hdr->num_records;
            // ssize is the number of bytes the slice took in the file, the last field of its line.
            const int64_t ssize = cram_stream_tell(fd->fp) - spos;
            bool ok = true;
            // A multi-reference slice (ref_seq_id -2) gives no span in its header, so it is
            // decoded, and each run of consecutive records on one reference becomes its own line.
            if (s->hdr->ref_seq_id == -2) {
                if (!fd->refs || !fd->refs->handle) {
                    fd->err |= CRAM_ERR_REFERENCE;
                    fprintf(stderr, "Failed to index %s: a multi-reference slice needs the reference\n", fd->path);
                    cram_slice_destroy(s);
                    cram_container_destroy(c);
                    return finish(-1);
                }
                if (cram_decode_slice(fd, c, s, fd->header) < 0) {
                    cram_slice_destroy(s);
                    cram_container_destroy(c);
                    fd->err |= CRAM_ERR_IO;
                    fprintf(stderr, "Failed to index %s: slice at container %lld, offset %d does not decode\n",
                            fd->path, (long long)c->position, c->landmark[j]);
                    return finish(-1);
                }
                int n = s->hdr->num_records;
                for (int i = 0; i < n && ok;) {
                    int ref = s->crecs[i].ref_id;
                    int start = s->crecs[i].apos;
                    int64_t aend = s->crecs[i].aend;
                    int k = i + 1;
                    for (; k < n && s->crecs[k].ref_id == ref; k++)
                        if (s->crecs[k].aend > aend) aend = s->crecs[k].aend;
                    // For a run of ref 3 with apos 100, aend 250 and apos 120, aend 400, followed
                    // by ref 5, the line is refid 3, start 100, span 301; start is the run's first
                    // apos.
                    ok = writeLine(out, ref, start, aend - start + 1, c->position, c->landmark[j], ssize);
                    i = k;
                }
            } else {
                ok = writeLine(out, s->hdr->ref_seq_id, s->hdr->ref_seq_start, s->hdr->ref_seq_span, c->position,
                               c->landmark[j], ssize);
            }
            cram_slice_destroy(s);
            if (!ok) {
                cram_container_destroy(c);
                fprintf(stderr, "Failed to write to file %s, %s\n", index, strerror(errno));
                fd->err |= CRAM_ERR_IO;
                return finish(-1);
            }
        }
        int64_t after = cram_stream_tell(fd->fp);
        // Once all slices are read, the stream must sit exactly at the body start plus the
        // container's length.
        const bool fits = after == bodyStart + c->length;
        cram_container_destroy(c);
        if (!fits) return finish(corrupt(fd, "container length does not match its blocks"));
        cpos = after;
    }
    (void)cpos;
    return finish(fd->err ? -1 : 0);
}

// Fills one index line for slice j of a container whose slices are already loaded. The slice size
// is the gap to the next landmark or, for the last slice, the gap to the container's length.
int cram_index_slice_entry(cram_container_rec* c, int j, int32_t* refid, int32_t* start, int32_t* span,
                           int32_t* sliceOffset, int32_t* sliceSize, int32_t* cursor)
{
    if (!c || j < 0 || j >= c->curr_slice || !c->slices || !c->slices[j] || !c->landmark || j >= c->num_landmarks)
        return -1;
    cram_slice_rec* s = c->slices[j];
    *sliceOffset = c->landmark[j];
    *sliceSize = j + 1 < c->num_landmarks ? c->landmark[j + 1] - c->landmark[j] : c->length - c->landmark[j];
    // A slice on a single reference gives one line from its header, and return 0 says it has no
    // more.
    if (s->hdr && s->hdr->ref_seq_id >= 0) {
        *refid = s->hdr->ref_seq_id;
        *start = s->hdr->ref_seq_start;
        *span = s->hdr->ref_seq_span;
        return 0;
    }
    const int n = s->hdr ? s->hdr->num_records : 0;
    int i = *cursor;
    // Other slices are walked through *cursor, one run of consecutive records on one reference per
    // call.
    if (!s->crecs || i < 0 || i >= n) return -1;
    const int ref = s->crecs[i].ref_id;
    const int first = s->crecs[i].apos;
    int64_t aend = s->crecs[i].aend;
    int k = i + 1;
    for (; k < n && s->crecs[k].ref_id == ref; k++)
        if (s->crecs[k].aend > aend) aend = s->crecs[k].aend;
    *refid = ref;
    if (ref < 0) {
        // Unplaced records: start 0, span 1, as samtools indexes them.
        *start = 0;
        *span = 1;
    } else {
        *start = first;
        *span = (int32_t)(aend - first + 1);
    }
    *cursor = k;
    // Returns 1 while records remain. Refs [2, 2, 4] from cursor 0 give refid 2, cursor 2 and 1,
    // then refid 4, cursor 3 and 0.
    return k < n ? 1 : 0;
}
