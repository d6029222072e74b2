// libFuzzer target for the LightGBM model text of a germline model: any text
// must parse or be refused with a message, and a model that parses must
// predict any row without leaving its trees, in bounded time, with finite
// class probabilities for finite rows.
//
// Build: cmake -DRAVELITH_FUZZ=ON -DRAVELITH_TESTS=OFF -DCMAKE_C_COMPILER=clang
//        -DCMAKE_CXX_COMPILER=clang++ ...; run: fuzz_gbm_model_text_fuzz corpus/gbm_model_text
//        -max_total_time=600 -timeout=10 (seeds: boosters our trainer writes)
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "algo/vmodel/gbm_model_text.h"
#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    GBMModelText model;
    try {
        model = GBMModelText(text);
    } catch (const RuntimeError&) {
        return 0;
    }
    const size_t width = static_cast<size_t>(model.numFeatures());
    const size_t k = static_cast<size_t>(model.treesPerIteration());
    if (width == 0 || k == 0) __builtin_trap();
    if (width > 4096) return 0; // rows that wide cost more than they tell
    const double values[] = {0.0, 0.5, -3.0, 1e9, std::numeric_limits<double>::quiet_NaN()};
    std::vector<double> out(k);
    for (double v : values) {
        std::vector<double> row(width, v);
        for (size_t i = 0; i < row.size(); i += 2) row[i] = i;
        model.predict(row.data(), out.data());
        if (!std::isnan(v))
            for (double p : out)
                if (std::isnan(p)) __builtin_trap(); // finite leaves give numbers
    }
    return 0;
}
