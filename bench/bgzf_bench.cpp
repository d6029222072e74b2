// BGZF throughput of our streams (driven by bench/bgzf_bench.sh).
//
//   bgzf_bench gen <out> <bytes>                  synthetic VCF/SAM-like text
//   bgzf_bench compress <in> <out.gz> <threads> [level]
//   bgzf_bench decompress <in.gz> <threads>
//
// compress with 1 thread writes synchronously; with more it compresses on a
// pool of that many threads.  decompress with N threads splits the file at
// block boundaries and reads N ranges at once through dup() copies, as the
// workers of a run read their regions.  Each prints "<MB/s> <seconds> <bytes>"
// of uncompressed data.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/coop.h"
#include "readdata/io/bgzf_handle.h"

namespace {

// Seconds on a monotonic clock; only differences between two calls are used, as elapsed time.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Appends whole lines until at least `bytes` have been written, so the file can exceed the request
// by up to one line. Returns 1 if the open, any write or the close fails.
int gen(const char* out, long long bytes)
{
    IOHandle* h = IOHandle::open(out, "w");
    if (!h) {
        perror(out);
        return 1;
    }
    // A fixed seed makes every run with the same size produce the same file, so compression
    // figures can be compared between runs.
    std::mt19937_64 rng(20240611);
    const char* bases = "ACGT";
    std::string line;
    long long written = 0;
    long long pos = 10000;
    while (written < bytes) {
        line.clear();
        // The position grows by 0 to 299 per line, so it never decreases.
        pos += rng() % 300;
        line += "chr" + std::to_string(1 + rng() % 22) + "\t" + std::to_string(pos) + "\t.\t";
        line += bases[rng() % 4];
        line += "\t";
        line += bases[rng() % 4];
        line += "\t" + std::to_string(rng() % 5000) + ".3" + "\tPASS\tAC=1;AF=0.5;DP=" + std::to_string(rng() % 90) +
                ";MQ=60\tGT:AD:DP:GQ:PL\t0/1:" + std::to_string(rng() % 40) + "," + std::to_string(rng() % 40) + ":" +
                std::to_string(rng() % 80) + ":99:";
        line += std::to_string(rng() % 2000) + ",0," + std::to_string(rng() % 2000) + "\t";
        // A read-like sequence with qualities, less compressible.
        int n = 60 + (int)(rng() % 60);
        for (int i = 0; i < n; ++i) line += bases[rng() % 4];
        line += "\t";
        // Quality characters run from '!' + 20 to '!' + 40, that is from '5' to 'I'.
        for (int i = 0; i < n; ++i) line += (char)('!' + 20 + (rng() % 21));
        line += "\n";
        if (h->write(line.data(), line.size()) < 0) return 1;
        written += (long long)line.size();
    }
    return h->close() < 0 ? 1 : 0;
}

// Reads the input in 1 MiB chunks and writes them to a BGZF handle; `level` is -1 when the command
// line gives none. Only the writing and the close are timed, not the thread pool's start or stop.
int compress(const char* in, const char* out, int threads, int level)
{
    IOHandle* src = IOHandle::open(in, "r");
    if (!src) {
        perror(in);
        return 1;
    }
    std::vector<char> buf(1 << 20);
    // The pool starts only for more than one thread; with one thread the handle is never made
    // asynchronous and writes synchronously.
    thread_coop pool(nullptr);
    if (threads > 1) pool.start(threads);
    double t0 = now();
    long long total = 0;
    {
        // The inner scope destroys the handle before the clock is read, so its teardown is counted
        // in the time.
        BGZFHandle h(IOHandle::open(out, "w"), level);
        // BGZF_BENCH_BUDGET: bytes of blocks in flight (default: one per thread).
        static int64_t budget = getenv("BGZF_BENCH_BUDGET") ? atoll(getenv("BGZF_BENCH_BUDGET")) : 0;
        auto budgetFn = [](void* d, int) -> int64_t { return *(int64_t*)d; };
        // setAsync must return exactly 1; any other result ends the run with 1.
        if (threads > 1 && h.setAsync(&pool, nullptr, &budget, budgetFn) != 1) return 1;
        ssize_t n;
        while ((n = src->read(buf.data(), buf.size())) > 0) {
            // A short write counts as a failure, just as a negative one does.
            if (h.write(buf.data(), (size_t)n) != n) {
                fprintf(stderr, "write failed: %s\n", h.strerror());
                return 1;
            }
            total += n;
        }
        // A negative read ends the loop as well as end of file, so it is checked here. close()
        // flushes the remaining blocks, which is why its result matters.
        if (n < 0 || h.close() < 0) {
            fprintf(stderr, "failed: %s\n", h.strerror());
            return 1;
        }
    }
    double dt = now() - t0;
    if (threads > 1) pool.stop();
    delete src;
    // MB/s is uncompressed bytes / seconds / 1e6; for example 500,000,000 bytes in 2 s prints
    // 250.0.
    printf("%.1f %.3f %lld\n", total / dt / 1e6, dt, total);
    return 0;
}

// Block start addresses of a BGZF file.
std::vector<long long> blockStarts(const char* path)
{
    // Walks the headers: bytes 16-17 hold the block size minus one, little-endian, so the next
    // block is at p + that + 1. An empty vector comes back if the file can't be opened.
    std::vector<long long> out;
    FILE* f = fopen(path, "rb");
    if (!f) return out;
    unsigned char h[18];
    long long p = 0;
    // A seek past the end succeeds, but the short fread then ends the loop.
    while (fseeko(f, p, SEEK_SET) == 0 && fread(h, 1, 18, f) == 18) {
        out.push_back(p);
        p += (h[16] | h[17] << 8) + 1;
    }
    fclose(f);
    return out;
}

int decompress(const char* in, int threads)
{
    IOHandle* inner = IOHandle::open(in, "r");
    if (!inner) {
        perror(in);
        return 1;
    }
    BGZFHandle src(inner);
    std::vector<long long> starts = threads > 1 ? blockStarts(in) : std::vector<long long>{};
    double t0 = now();
    // Each thread writes only its own slot, so no lock is needed.
    std::vector<long long> got(threads, 0);
    std::vector<int> bad(threads, 0);
    auto work = [&](int t, IOHandle* h, long long endAddr) {
        std::vector<char> buf(1 << 20);
        for (;;) {
            // The top bits of a virtual offset (offset >> 16) are the compressed block address, so
            // the thread stops once it reaches the first block of the next range. Ranged reads are
            // limited to 16384 bytes so this check runs often.
            if (endAddr >= 0 && (h->seek(0, SEEK_CUR) >> 16) >= endAddr) break;
            ssize_t n = h->read(buf.data(), endAddr >= 0 ? 16384 : buf.size());
            if (n < 0) {
                fprintf(stderr, "read failed: %s\n", h->strerror());
                bad[t] = 1;
                return;
            }
            if (n == 0) break;
            got[t] += n;
        }
    };
    if (threads <= 1) {
        work(0, &src, -1);
    } else {
        std::vector<std::thread> pool;
        std::vector<IOHandle*> dups;
        size_t nb = starts.size();
        for (int t = 0; t < threads; ++t) {
            // Splits the blocks evenly: with nb = 10 and 4 threads the ranges are [0,2), [2,5),
            // [5,7) and [7,10).
            size_t b0 = nb * t / threads, b1 = nb * (t + 1) / threads;
            IOHandle* d = src.dup();
            // starts << 16 is the virtual offset of the block's first byte, with an in-block
            // offset of 0.
            if (!d || (b0 < nb && d->seek((off_t)(starts[b0] << 16), SEEK_SET) < 0)) return 1;
            dups.push_back(d);
            // The last range ends at 1 << 46, so its thread reads to end of file. A thread with no
            // blocks (b0 >= nb) gets end 0 and stops before reading.
            long long endAddr = b1 < nb ? starts[b1] : (long long)1 << 46;
            pool.emplace_back(work, t, d, b0 < nb ? endAddr : 0);
        }
        // The threads are joined before the duplicated handles are deleted.
        for (auto& th : pool) th.join();
        for (auto* d : dups) delete d;
    }
    double dt = now() - t0;
    long long total = 0;
    for (int t = 0; t < threads; ++t) {
        // One failed thread fails the whole run.
        if (bad[t]) return 1;
        total += got[t];
    }
    printf("%.1f %.3f %lld\n", total / dt / 1e6, dt, total);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && !strcmp(argv[1], "gen")) return gen(argv[2], atoll(argv[3]));
    if (argc >= 5 && !strcmp(argv[1], "compress"))
        return compress(argv[2], argv[3], atoi(argv[4]), argc > 5 ? atoi(argv[5]) : -1);
    if (argc >= 4 && !strcmp(argv[1], "decompress")) return decompress(argv[2], atoi(argv[3]));
    fprintf(stderr,
            "usage: %s gen <out> <bytes> | compress <in> <out.gz> <threads> [level] | "
            "decompress <in.gz> <threads>\n",
            argv[0]);
    return 2;
}
