// libFuzzer target for the text recalibration table reader: arbitrary bytes
// must load or be refused with a message, never crash, hang or read out of
// bounds.  Tables that load with small dimensions also build their
// correction tables.
//
// Build: cmake -DRAVELITH_FUZZ=ON -DRAVELITH_TESTS=OFF -DCMAKE_C_COMPILER=clang
//        -DCMAKE_CXX_COMPILER=clang++ ...; run: fuzz_recal_table_fuzz -max_total_time=300
//        -max_len=16384 -close_fd_mask=2 (refusals print their reasons on
//        standard error; libFuzzer's own report still appears)
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "algo/qcal/read_qual_cal.h"
#include "base/error.h"

namespace {

// The reader takes a path: each input goes to one private scratch file.
const std::string& scratchPath()
{
    static const std::string path = [] {
        char name[] = "/tmp/recal_table_fuzz_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) std::abort();
        close(fd);
        return std::string(name);
    }();
    return path;
}

bool writeScratch(const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(scratchPath().c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!writeScratch(data, size)) std::abort();
    const std::string& path = scratchPath();
    bool loaded = false;
    bool small = false;
    {
        ReadQualCal raw(path, 1);
        try {
            loaded = raw.loadTable(path, ":", true);
        } catch (const RuntimeError&) {
            loaded = false; // a line too long
        }
        if (loaded) {
            const QCalArguments& a = raw.args();
            // Correction tables grow with 4^k contexts and the cycle span.
            small = a.mismatches_context_size <= 3 && a.indels_context_size <= 3 && a.maximum_cycle_value <= 300;
        }
    }
    if (!loaded || !small) return 0;
    ReadQualCal table(path, 0);
    try {
        table.init(0);
    } catch (const Exception&) {
        return 0;
    }
    // Every read group the table names maps to an index below the count.
    for (const auto& kv : table.readGroupIndexOf)
        if (kv.second < 0 || size_t(kv.second) >= table.readGroupIndexOf.size()) __builtin_trap();
    return 0;
}
