// libFuzzer target for the text recalibration table reader: arbitrary bytes
// must load or be refused with a message, never crash, hang or read out of
// bounds.  Tables that load with small dimensions also build their
// correction tables.
//
// Build: cmake -DRAVELITH_FUZZ=ON -DRAVELITH_TESTS=OFF -DCMAKE_C_COMPILER=clang
//        -DCMAKE_CXX_COMPILER=clang++ ...; run: fuzz_recal_table_fuzz -max_total_time=300
//        -max_len=16384 -close_fd_mask=2 (refusals print their reasons on
//        standard error; libFuzzer's own report still appears)
#include <cstdint>
#include <string>

#include "algo/qcal/read_qual_cal.h"
#include "base/error.h"
#include "fuzz_temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = fuzzsupport::writeScratch("recal_table_fuzz", data, size);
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
