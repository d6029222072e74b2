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
#include "readdata/bam_record.h"
#include "readdata/bamimpl.h"
#include "readdata/bgzfhandle.h"
#include "readdata/read_header.h"

namespace {

// A byte array read or written in memory.
class MemHandle : public IOHandle {
public:
    explicit MemHandle(std::vector<uint8_t>* out) : out_(out) { flags_ = RW_MODE; }
    MemHandle(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    IOHandle* dup() override { return data_ ? new MemHandle(data_, size_) : nullptr; }
    IOHandle* openAnother(const char*, const char*) override { return nullptr; }
    int close() override { return 0; }
    ssize_t read(void* buf, size_t n) override {
        if (!data_) return -1;
        size_t k = std::min(n, size_ - pos_);
        std::memcpy(buf, data_ + pos_, k);
        pos_ += k;
        return static_cast<ssize_t>(k);
    }
    ssize_t write(const void* buf, size_t n) override {
        if (!out_) return -1;
        const uint8_t* p = static_cast<const uint8_t*>(buf);
        out_->insert(out_->end(), p, p + n);
        return static_cast<ssize_t>(n);
    }
    off_t seek(off_t off, int whence) override {
        if (out_) return whence == SEEK_CUR && off == 0 ? static_cast<off_t>(out_->size()) : -1;
        off_t t = whence == SEEK_CUR ? static_cast<off_t>(pos_) + off
                                     : whence == SEEK_END ? static_cast<off_t>(size_) + off : off;
        if (t < 0 || t > static_cast<off_t>(size_)) {
            err_ = EINVAL;
            return -1;
        }
        pos_ = static_cast<size_t>(t);
        return t;
    }
    ssize_t read_until(void* buf, size_t n, char delim) override {
        size_t k = 0;
        char* o = static_cast<char*>(buf);
        while (k < n && pos_ < size_) {
            o[k] = static_cast<char>(data_[pos_++]);
            if (o[k++] == delim) break;
        }
        return static_cast<ssize_t>(k);
    }
    int flush() override { return 0; }
    off_t size() override { return static_cast<off_t>(data_ ? size_ : out_->size()); }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    std::vector<uint8_t>* out_ = nullptr;
};

void exercise(BAMHandle* h, bam1_t* b) {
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> packed;
    {
        BGZFHandle w(new MemHandle(&packed), 0);
        if (size) w.write(data, size);
        w.close();
    }
    BAMImpl h(new MemHandle(packed.data(), packed.size()), "fuzz.bam");
    if (h.open("r") < 0) return 0;
    if (h.readHeader() < 0) return 0;
    try {
        ReadHeader merged(std::vector<BAMHandle*>{&h}, nullptr, 1);
        (void)merged;
    } catch (const Exception&) {
    }
    try {
        ReadHeader lenient(std::vector<BAMHandle*>{&h}, nullptr, 0);
        lenient.orderContigs();
    } catch (const Exception&) {
    }
    bam1_t* b = nullptr;
    for (int i = 0; i < 10000; ++i) {
        int r = h.bam_read1(b);
        if (r <= 0) break;
        exercise(&h, b);
    }
    bam1_destroy(b);
    return 0;
}
