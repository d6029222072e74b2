// M5 tags of the @SQ lines of a CRAM output, computed on 16 threads.
#include "readdata/cram/cram_checksum.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "base/coop.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/sam_header.h"
#include "readdata/fasta/cram_ref.h"

// One job per header reference, all in one array shared by the chunks: fd and hdr are the file and
// header being completed, text receives the 32 hex digits plus a terminating NUL, and md5 is
// created on first use and kept so a second computation can reuse it; releaseAll frees it.
struct sq_checksum_job {
    cram_file* fd;
    sam_header_model* hdr;
    char text[33];
    EVP_MD_CTX* md5;
    int32_t ref;
    int32_t state; // 0 not computed, 1 computed, -1 failed
};

// A slice [first, end) of the shared jobs array together with the reference handle its thread
// reads through; handle stays null when the plan slot is not cloned or the file has no root
// handle.
struct sq_checksum_chunk {
    sq_checksum_job* jobs;
    int32_t first, end;
    RefHandle* handle;
};

namespace {

// The @SQ line of reference i, or null.
sam_header_line* sqLine(sam_header_model* hdr, int32_t i)
{
    // References without a name have no @SQ line to find, so they report null just as a missing
    // line does.
    sq_entry* e = sam_header_ref(hdr, i);
    if (!e || !e->name) return nullptr;
    return sam_header_find_line(hdr, "SQ", "SN", e->name);
}

bool hasM5(sam_header_model* hdr, sam_header_line* line)
{
    sam_header_tag* prev = nullptr;
    return sam_header_find_tag(hdr, line, "M5", &prev) != nullptr;
}

// Computes the checksum of one job reading through `handle` (null: the
// file's own); the job's state becomes 1 or -1.
void computeChecksum(sq_checksum_job* job, void* handle)
{
    cram_file* fd = job->fd;
    // Reset first so that a failed earlier attempt is not mistaken for success; every return below
    // leaves 1 or -1.
    job->state = 0;
    if (!job->md5) job->md5 = EVP_MD_CTX_new();
    if (!job->md5 || EVP_DigestInit_ex(job->md5, EVP_md5(), nullptr) != 1) {
        job->state = -1;
        return;
    }
    const int64_t L = fd->refs->ref[job->ref].length;
    // Bases are fetched in steps of CRAM_CHECKSUM_STEP with 1-based inclusive bounds: for L =
    // 5000000 the first fetch is 1..4194304 and the second is 4194305..5000000, and q - p bytes of
    // each go into the digest.
    for (int64_t p = 0; p < L; p += CRAM_CHECKSUM_STEP) {
        const int64_t q = std::min(p + CRAM_CHECKSUM_STEP, L);
        int last = 0;
        char* seq = nullptr;
        try {
            // Exceptions from the fetch become an ordinary failure, because this layer returns -1
            // and never throws.
            seq = cram_ref_fetch(fd, handle, job->ref, (int)(p + 1), (int)q, 0, &last);
        } catch (const std::exception&) {
            seq = nullptr;
        }
        // A fetch that ends before q would leave the digest short, so it fails the job just as a
        // null sequence does.
        if (!seq || last < q) {
            if (seq) cram_ref_release(fd, handle, seq);
            job->state = -1;
            return;
        }
        const int ok = EVP_DigestUpdate(job->md5, seq, (size_t)(q - p));
        cram_ref_release(fd, handle, seq);
        if (ok != 1) {
            job->state = -1;
            return;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dl = 0;
    if (EVP_DigestFinal_ex(job->md5, digest, &dl) != 1 || dl != 16) {
        job->state = -1;
        return;
    }
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        job->text[2 * i] = hex[digest[i] >> 4];
        job->text[2 * i + 1] = hex[digest[i] & 15];
    }
    job->text[32] = 0;
    job->state = 1;
}

} // namespace

void sq_checksum_plan(const int64_t* lengths, int32_t n, sq_checksum_bounds out[CRAM_CHECKSUM_CHUNKS])
{
    int64_t total = 0;
    for (int32_t i = 0; i < n; i++) total += lengths[i];
    // With four references of length 10, the total is 40 and the threshold is max(1, 40/16) = 2,
    // so each reference closes a slot of its own. Slots 0..3 then hold one reference each, slot 4
    // is the empty {4,4,true} tail from the line below, and slots 5..15 are {4,4,false}.
    const int64_t threshold = std::max<int64_t>(1, total / CRAM_CHECKSUM_CHUNKS);
    int closed = 0;
    int32_t start = 0;
    int64_t sum = 0;
    // Once 16 slots have closed, the loop stops. For example, 20 references of length 1 close
    // slots 0..15, and references 16..19 are left in no slot for fill_sq_checksum to compute.
    for (int32_t i = 0; i < n && closed < CRAM_CHECKSUM_CHUNKS; i++) {
        sum += lengths[i];
        if (sum >= threshold) {
            out[closed++] = {start, i + 1, true};
            start = i + 1;
            sum = 0;
        }
    }
    if (closed < CRAM_CHECKSUM_CHUNKS) out[closed++] = {start, n, true};
    while (closed < CRAM_CHECKSUM_CHUNKS) out[closed++] = {n, n, false};
}

void checksum_chunk_task(sq_checksum_chunk* chunk)
{
    for (int32_t i = chunk->first; i < chunk->end; i++) {
        sq_checksum_job* job = &chunk->jobs[i];
        sam_header_line* line = sqLine(job->hdr, job->ref);
        // References without an @SQ line, or whose line already carries M5, are skipped here; the
        // final pass decides what they mean.
        if (!line || hasM5(job->hdr, line)) continue;
        computeChecksum(job, chunk->handle);
    }
}

int fill_sq_checksum(cram_file* fd, sam_header_model* hdr, sq_checksum_job* job)
{
    sam_header_line* line = sqLine(hdr, job->ref);
    if (!line) return -1;
    if (hasM5(hdr, line)) return 0;
    // A failure recorded by a chunk thread is final. State 0 means no chunk computed the job, so
    // it is computed here through the file's own handle.
    if (job->state < 0) return -1;
    if (job->state == 0) {
        computeChecksum(job, fd->refs ? fd->refs->handle : nullptr);
        if (job->state != 1) {
            job->state = -1;
            return -1;
        }
    }
    return sam_header_set_tags(hdr, line, "M5", job->text, (const char*)nullptr) < 0 ? -1 : 0;
}

int fill_sq_checksums(cram_file* fd, sam_header_model* hdr)
{
    const int32_t n = sam_header_nref(hdr);
    // The file's reference table must cover every header reference, because the jobs index
    // fd->refs->ref by header position.
    if (n > 0 && (!fd->refs || fd->refs->nref < n)) return -1;
    std::vector<sq_checksum_job> jobs((size_t)n);
    std::vector<int64_t> lengths((size_t)n);
    for (int32_t i = 0; i < n; i++) {
        jobs[i] = sq_checksum_job{fd, hdr, {0}, nullptr, i, 0};
        lengths[i] = fd->refs->ref[i].length;
    }
    sq_checksum_bounds plan[CRAM_CHECKSUM_CHUNKS];
    sq_checksum_plan(lengths.data(), n, plan);
    RefHandle* root = fd->refs ? static_cast<RefHandle*>(fd->refs->handle) : nullptr;
    sq_checksum_chunk chunks[CRAM_CHECKSUM_CHUNKS];
    for (int k = 0; k < CRAM_CHECKSUM_CHUNKS; k++) {
        chunks[k] = sq_checksum_chunk{jobs.data(), plan[k].first, plan[k].end, nullptr};
        // Only slots that may hold references get a clone. Without a root handle no chunk gets
        // one, so every checksum is computed by the final pass.
        if (plan[k].clone && root) chunks[k].handle = root->clone();
    }
    // Run on both the failure and the success path. EVP_MD_CTX_free accepts the null contexts of
    // jobs that were never computed.
    auto releaseAll = [&]() {
        for (sq_checksum_chunk& c : chunks) {
            delete c.handle;
            c.handle = nullptr;
        }
        for (sq_checksum_job& j : jobs) EVP_MD_CTX_free(j.md5);
    };
    {
        thread_coop pool(nullptr);
        for (int k = 0; k < CRAM_CHECKSUM_CHUNKS; k++) {
            sq_checksum_chunk* c = &chunks[k];
            pool.start([c] {
                // A chunk without a handle of its own has nothing to read
                // through: its references are left to the final pass.
                if (c->handle) checksum_chunk_task(c);
            });
        }
        pool.stop();
    }
    // Tags are set in reference order on the calling thread. The first failure stops the pass, and
    // tags set before it remain in the header.
    for (int32_t i = 0; i < n; i++) {
        if (fill_sq_checksum(fd, hdr, &jobs[i]) < 0) {
            releaseAll();
            return -1;
        }
    }
    releaseAll();
    return 0;
}
