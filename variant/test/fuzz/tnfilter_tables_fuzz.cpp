// libFuzzer target for the tables TNfilter reads beside its VCF: the
// orientation prior table, the contamination table, the tumor segmentation
// table and the caller's statistics file.  The first byte chooses the table,
// the rest is the file.  Arbitrary bytes must load or be refused with a
// message, never crash, hang or read out of bounds; what loads must hold
// what the filters rely on (probabilities in [0, 1], every context, sorted
// segments inside the contigs, a finite callable count).
//
// Build: cmake -DRAVELITH_FUZZ=ON -DRAVELITH_TESTS=OFF -DCMAKE_C_COMPILER=clang
//        -DCMAKE_CXX_COMPILER=clang++ ...; run: fuzz_tnfilter_tables_fuzz
//        variant/test/fuzz/corpus/tnfilter_tables -max_total_time=300
//        -max_len=16384 -close_fd_mask=2
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/orientation/orientation_contexts.h"
#include "algo/orientation/orientation_model.h"
#include "algo/tnfilter/tnfilter_tables.h"
#include "algo/tnfilter/tnfilter_threshold.h"
#include "base/error.h"
#include "fuzz_temp_file.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

void orientationPriors(const std::string& path)
{
    ReadOrientationModel m;
    try {
        m.loadPriorTable(path, "T");
    } catch (const Exception&) {
        return;
    }
    for (const std::string& c : orientation::allContexts()) {
        const std::vector<double>& p = m.priors.at(c);
        check(p.size() == size_t(ReadOrientationModel::kStates));
        for (double v : p) check(v >= 0 && v <= 1);
    }
    m.buildDistributions();
    for (const std::string& c : orientation::allContexts()) {
        const std::vector<double> post = m.posterior(c, c[1] == 'A' ? 'C' : 'A', 3, 2, 20, true);
        check(post.size() == size_t(ReadOrientationModel::kStates));
    }
}

void contamination(const std::string& path)
{
    try {
        const double c = readTumorContamination(path, "T");
        check(c >= 0 && c <= 1);
    } catch (const Exception&) {}
}

void segments(const std::string& path)
{
    static const std::vector<Contig> contigs = {{"chr1", 0, 100000}, {"chr2", 0, 5000}};
    std::vector<TumorSegment> s;
    try {
        s = readSegmentationTable(path, "T", &contigs);
    } catch (const Exception&) {
        return;
    }
    check(!s.empty());
    for (size_t i = 0; i < s.size(); ++i) {
        check(s[i].start < s[i].end);
        check(s[i].end <= (s[i].contig == "chr1" ? 100000u : 5000u));
        check(s[i].minorAlleleFraction >= 0 && s[i].minorAlleleFraction <= 1);
        if (i > 0 && s[i].contig == s[i - 1].contig) check(s[i].start >= s[i - 1].end);
    }
}

void stats(const std::string& path)
{
    try {
        const double callable = callableOf("TNfilter", readTNFilterInputStats("TNfilter", path), path);
        check(std::isfinite(callable) && callable >= 0);
    } catch (const Exception&) {}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string& path = fuzzsupport::writeScratch("tnfilter_tables_fuzz", data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        orientationPriors(path);
        break;
    case 1:
        contamination(path);
        break;
    case 2:
        segments(path);
        break;
    default:
        stats(path);
        break;
    }
    return 0;
}
