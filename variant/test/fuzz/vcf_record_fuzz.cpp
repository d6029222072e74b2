// libFuzzer target for the VCF record parser of the region reader: every
// line must parse or be refused, the split columns must stay inside the
// line, a record the checks accept must have a usable position and end, and
// the INFO and FORMAT iterators must stay inside their columns and end.
// The input is also read as a whole indexed file through the region reader,
// which must give records in order or a clean error.
//
// Build: cmake -DRAVELITH_FUZZ=ON -DRAVELITH_TESTS=OFF -DCMAKE_C_COMPILER=clang
//        -DCMAKE_CXX_COMPILER=clang++ ...; run: fuzz_vcf_record_fuzz -max_total_time=300
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_index_build.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// Walks one iterator to its end; every key and value lies in [lo, hi].
void walk(const VCFCache::Event& ev, int32_t sample, const char* lo, const char* hi)
{
    VCFFieldIterator it;
    it.init(&ev, sample);
    for (int n = 0; !it.done(); ++n) {
        check(n < 1 << 20);
        check(it.keyLen >= 0 && it.key >= lo && it.key + it.keyLen <= hi);
        if (it.value != nullptr) check(it.valueLen >= 0 && it.value >= lo && it.value + it.valueLen <= hi);
        it.next();
    }
}

void parseLine(const std::string& text, int32_t samples)
{
    std::vector<char> line(text.begin(), text.end());
    line.push_back(0);
    const size_t len = text.size();
    VCFCache::Event ev;
    if (ev.parse(line.data()) != 0) return;
    check(ev.ncols <= 8);
    for (int i = 0; i < 9; ++i) check(ev.cols[i] <= len);
    check(ev.cols[8] == len);
    for (int i = 0; i < 7; ++i) check(ev.cols[i] <= ev.cols[i + 1]);
    const std::string why = ev.problem(samples);
    if (why.empty()) {
        check(ev.pos >= 0);
        check(ev.end > ev.pos);
        check(ev.ncols >= 6);
        check(ev.refLength() > 0);
    }
    const char* lo = line.data();
    const char* hi = line.data() + len;
    walk(ev, -1, lo, hi);
    for (int32_t s = 0; s < 3; ++s) walk(ev, s, lo, hi);
}

// The input as the records of a file with a fixed header, indexed and read
// back by region.
void readAsFile(const uint8_t* data, size_t size)
{
    char dir[] = "/tmp/vcf_record_fuzz_XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    const std::string src = std::string(dir) + "/src.vcf", out = std::string(dir) + "/out.vcf";
    FILE* f = fopen(src.c_str(), "w");
    if (f != nullptr) {
        fputs("##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n##contig=<ID=c2>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n",
              f);
        fwrite(data, 1, size, f);
        fclose(f);
        try {
            copyAndIndexVcf("fuzz", nullptr, src.c_str(), out.c_str());
            VCFCache cache(out);
            VCFCache copy(cache);
            for (const char* contig : {"c1", "c2"}) {
                copy.setContig(contig);
                int32_t last = -1;
                for (uint32_t from = 0; from < 4000; from += 500) {
                    copy.advance(from, from + 700);
                    std::vector<VCFCache::Event*> events;
                    copy.fetch(from, from + 700, events);
                    for (const VCFCache::Event* e : events) {
                        check(e->end > (int32_t)from && e->pos < (int32_t)from + 700);
                        check(e->pos >= last || e->pos < (int32_t)from);
                        last = e->pos;
                    }
                }
            }
        } catch (const Exception&) {}
    }
    unlink(src.c_str());
    unlink(out.c_str());
    unlink((out + ".idx").c_str());
    rmdir(dir);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const int32_t samples = (int32_t)(data[0] % 5) - 1;
    std::string all((const char*)data + 1, size - 1);
    size_t at = 0;
    while (at <= all.size()) {
        size_t nl = all.find('\n', at);
        if (nl == std::string::npos) nl = all.size();
        std::string line = all.substr(at, nl - at);
        // The parser works on NUL-terminated lines: an embedded NUL ends it.
        line.resize(strlen(line.c_str()));
        parseLine(line, samples);
        at = nl + 1;
    }
    if (data[0] & 0x80) readAsFile(data + 1, size - 1);
    return 0;
}
