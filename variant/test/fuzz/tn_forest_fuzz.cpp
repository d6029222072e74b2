// libFuzzer target for the random-forest text of a tumor-normal model: any
// text must load or be refused with a message, and a forest that loads must
// answer a probability in [0, 1] (or NaN) for any row, in bounded time,
// without reading outside its trees.
//
// Build: cmake -DRAVELITH_FUZZ=ON -DRAVELITH_TESTS=OFF -DCMAKE_C_COMPILER=clang
//        -DCMAKE_CXX_COMPILER=clang++ ...; run: fuzz_tn_forest_fuzz corpus/tn_forest
//        -max_total_time=600 -timeout=10 (seeds: forests our trainer writes)
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "algo/vmodel/random_forest.h"
#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    RandomForest forest;
    try {
        forest.readText(text);
    } catch (const RuntimeError&) {
        return 0;
    }
    const int32_t n = forest.featureCount();
    if (n <= 0) __builtin_trap(); // a loaded forest has features
    if (n > 4096) return 0;       // rows that wide cost more than they tell
    const double values[] = {0.0, 1.0, -1.0, 1e30, -1e30, std::numeric_limits<double>::quiet_NaN()};
    for (double v : values) {
        std::vector<double> row(static_cast<size_t>(n), v);
        // Vary the row a little so that both sides of most splits are taken.
        for (size_t i = 0; i < row.size(); i += 2) row[i] = -row[i];
        try {
            const double p = forest.probability(row);
            if (!std::isnan(p) && (p < 0 || p > 1)) __builtin_trap();
        } catch (const RuntimeError&) {}
    }
    return 0;
}
