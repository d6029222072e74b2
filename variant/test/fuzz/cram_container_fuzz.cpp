// libFuzzer target for the CRAM file layer: arbitrary bytes opened as a CRAM
// file must walk (file definition, header container, containers, blocks,
// slices, decompression) to a clean error or end, never a crash, an
// over-read, a hang or an unbounded allocation.  The input is also fed to
// the rANS decoders directly, and round-tripped through the rANS encoders.
//
// Build: cmake -DRAVELITH_FUZZ=ON -DRAVELITH_TESTS=OFF -DCMAKE_C_COMPILER=clang
//        -DCMAKE_CXX_COMPILER=clang++ ...; run: fuzz_cram_container_fuzz -max_total_time=300
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "readdata/cram/cram_io.h"
#include "readdata/cram/rans_static.h"
#include "readdata/cram/sam_header.h"
#include "readdata/io/io_handle.h"

namespace {

void walk(const uint8_t* data, size_t size, int ignoreCrc)
{
    IOHandle* h = new MemoryReadHandle(data, size);
    cram_file* fd = cram_file_open_stream(h, "fuzz.cram", "rb");
    if (!fd) {
        // A failed open leaves the stream with its owner.
        delete h;
        return;
    }
    cram_file_set_option(fd, CRAM_OPT_IGNORE_CRC32, ignoreCrc);
    if (sam_header_rebuild_text(fd->header) != 0) __builtin_trap();
    for (int n = 0; n < 1000; n++) {
        cram_container_rec* c = cram_container_read_header(fd);
        if (!c) break;
        cram_block_rec* b = cram_block_read(fd);
        if (b) {
            if (cram_uncompress_block(b) == 0 && b->method != RAW) __builtin_trap();
            cram_block_destroy(b);
        }
        for (int j = 0; b && j < c->num_landmarks && j < 64; j++) {
            cram_slice_rec* s = cram_slice_read(fd);
            if (!s) break;
            for (int k = 0; k < s->num_blocks; k++) {
                cram_block_rec* d = s->block[k];
                int32_t want = d->uncomp_size;
                if (cram_uncompress_block(d) == 0 && (d->method != RAW || d->uncomp_size != want)) __builtin_trap();
                (void)cram_slice_external_block(s, d->content_id);
            }
            cram_slice_destroy(s);
        }
        cram_container_destroy(c);
    }
    if (cram_file_close(fd) != 0) {
        // A memory stream closes cleanly.
        __builtin_trap();
    }
}

void rans(const uint8_t* data, size_t size)
{
    uint32_t n = 0;
    unsigned char* out = rans_uncompress_any(data, (uint32_t)size, &n);
    free(out);
    if (size < 1 || size > 100000) return;
    int order = data[0] & 1;
    unsigned char* z = rans_compress_any(data, (uint32_t)size, &n, order);
    if (!z) __builtin_trap();
    uint32_t m = 0;
    unsigned char* back = rans_uncompress_any(z, n, &m);
    if (!back || m != size || memcmp(back, data, size) != 0) __builtin_trap();
    free(back);
    free(z);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Keep single allocations well below the fuzzer's memory limit.
    cram_max_block_size = 16 << 20;
    rans_max_output = 16 << 20;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    walk(data, size, 0);
    walk(data, size, 1);
    rans(data, size);
    return 0;
}
