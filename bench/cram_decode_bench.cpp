// CRAM decoding throughput of our decoder: every record of a file decoded to
// bam1_t (bases rebuilt against the reference, MD/NM regenerated as by
// default), on 1 or N threads.  With N threads the containers are split into
// N runs of about equal size and each thread decodes its run through its own
// file handle and its own clone of the reference cache, as the driver's
// workers do.
//
//   cram_decode_bench FILE.cram REF.fa THREADS
// prints "<records> <seconds>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/fasta/cram_ref.h"
#include "readdata/fasta/fa_handle.h"

namespace {

// File offsets of every container holding records, and the file's end.
std::vector<int64_t> containerOffsets(const char* path)
{
    std::vector<int64_t> offs;
    cram_file* fd = cram_file_open(path, "rb");
    if (!fd) {
        fprintf(stderr, "cannot open %s\n", path);
        exit(1);
    }
    for (;;) {
        cram_container_rec* c = cram_container_read_header(fd);
        if (!c) break;
        if (c->num_records > 0) offs.push_back(c->position);
        int64_t next = c->position + c->offset + c->length;
        cram_container_destroy(c);
        if (cram_stream_seek(fd->fp, (off_t)next, SEEK_SET) != 0) break;
    }
    offs.push_back(INT64_MAX);
    cram_file_close(fd);
    return offs;
}

// Decodes the containers starting in [from, to) (from < 0: from the first);
// the record count, or -1.
int64_t decodeRun(const char* path, CRAMRef* ref, int64_t from, int64_t to)
{
    cram_file* fd = cram_file_open(path, "rb");
    if (!fd) return -1;
    cram_set_ref_handle(fd, ref);
    if (from >= 0 && cram_stream_seek(fd->fp, (off_t)from, SEEK_SET) != 0) return -1;
    bam1_t* b = bam1_init();
    int64_t n = 0;
    while (cram_next_bam(fd, b) >= 0) {
        if (fd->ctr && fd->ctr->position >= to) break;
        n++;
    }
    const bool failed = fd->err != 0;
    bam1_destroy(b);
    cram_file_close(fd);
    return failed ? -1 : n;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: cram_decode_bench FILE.cram REF.fa THREADS\n");
        return 2;
    }
    const char* path = argv[1];
    const int threads = atoi(argv[3]) > 0 ? atoi(argv[3]) : 1;
    auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<FAHandle> fa(new FAHandle(argv[2]));
    CRAMRef* root = CRAMRef::acquire(fa.get());
    int64_t total = 0;
    if (threads == 1) {
        total = decodeRun(path, root, -1, INT64_MAX);
    } else {
        std::vector<int64_t> offs = containerOffsets(path);
        const size_t nc = offs.size() - 1;
        std::vector<int64_t> counts((size_t)threads, 0);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++) {
            size_t a = nc * (size_t)t / (size_t)threads, z = nc * (size_t)(t + 1) / (size_t)threads;
            if (a == z) continue;
            CRAMRef* clone = root->clone();
            pool.emplace_back([&, t, a, z, clone] { counts[(size_t)t] = decodeRun(path, clone, offs[a], offs[z]); });
        }
        for (std::thread& th : pool) th.join();
        for (int64_t c : counts) total = c < 0 || total < 0 ? -1 : total + c;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    CRAMRef::release(fa.get());
    if (total < 0) {
        fprintf(stderr, "decoding failed\n");
        return 1;
    }
    printf("%lld %.3f\n", (long long)total, secs);
    return 0;
}
