// libFuzzer target for the BAM header and record decoder and the record
// helpers: arbitrary decompressed BAM bytes must give records or a clean read
// error, never a crash, an over-read or a huge allocation.  The input is the
// uncompressed content of a BAM file; it is packed into stored BGZF blocks in
// memory before reading, so the fuzzer works on the BAM layer itself.
//
// Build: cmake -DRAVELITH_FUZZ=ON -DRAVELITH_TESTS=OFF -DCMAKE_C_COMPILER=clang
//        -DCMAKE_CXX_COMPILER=clang++ ...; run: fuzz_bam_record_fuzz -max_total_time=300
//        -rss_limit_mb=2048 -close_fd_mask=2 (the header merge reports problems on
//        standard error)
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/read_header.h"

namespace {

void exercise(BAMHandle* h, bam1_t* b)
{
    char buf[512];
    std::vector<const uint8_t*> fields;
    bam1_aux_list(b, fields);
    for (const uint8_t* f : fields) bam1_aux_format(buf, sizeof buf, f);
    const uint8_t* rg = bam1_aux_get(b, "RG");
    if (bam1_aux_string(rg) && std::strlen(bam1_aux_string(rg)) > 1u << 30) __builtin_trap();
    bam1_format(b, buf, sizeof buf, 2, h->header ? h->header->target_name : nullptr,
                h->header ? h->header->n_targets : 0);
    bam1_read_class(b);
    std::vector<char> seq(static_cast<size_t>(b->core.l_qseq) + 1);
    bam1_get_seq(b, seq.data(), true);
    if (!h->validate(b)) __builtin_trap(); // the reader hands out valid records only
    bam1_t* d = bam1_dup(b);
    bam1_aux_update(d, "XZ", 'Z', 4, reinterpret_cast<const uint8_t*>("abc"));
    bam1_strip_pg(d);
    bam1_compare(b, d, 4);
    bam1_destroy(d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string packed;
    {
        BGZFHandle w(new StringWriteHandle(&packed), 0);
        if (size) w.write(data, size);
        w.close();
    }
    BAMImpl h(new MemoryReadHandle(packed.data(), packed.size()), "fuzz.bam");
    if (h.open("r") < 0) return 0;
    if (h.readHeader() < 0) return 0;
    try {
        ReadHeader merged(std::vector<BAMHandle*>{&h}, nullptr, 1);
        (void)merged;
    } catch (const Exception&) {}
    try {
        ReadHeader lenient(std::vector<BAMHandle*>{&h}, nullptr, 0);
        lenient.orderContigs();
    } catch (const Exception&) {}
    bam1_t* b = nullptr;
    for (int i = 0; i < 10000; ++i) {
        int r = h.bam_read1(b);
        if (r <= 0) break;
        exercise(&h, b);
    }
    bam1_destroy(b);
    return 0;
}
