// Smith-Waterman throughput on one core: our engines beside parasail and
// SSW on the same seeded pairs (a reference window and haplotype-like
// mutations of it).  Prints cells per second and the ratios.
#include <parasail.h>
#include <ssw.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/sw_engine_base.h"
#include "algo/assembler/sw_engine_orig.h"

using namespace SMITHWATERMAN;

namespace {

std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// Makes 1 to 4 edits of up to 10 bases each; a deletion always keeps the last base.
std::string mutate(std::mt19937& rng, const std::string& s)
{
    std::string t = s;
    for (int e = 0, n = 1 + int(rng() % 4); e < n; ++e) {
        const size_t at = rng() % t.size();
        switch (rng() % 3) {
        case 0:
            t[at] = "ACGT"[rng() % 4];
            break;
        case 1:
            t.insert(at, randomBases(rng, 1 + rng() % 10));
            break;
        default:
            t.erase(at, std::min<size_t>(1 + rng() % 10, t.size() - at - 1));
            break;
        }
    }
    return t;
}

struct Pair {
    std::string ref, alt;
};

double seconds(const std::chrono::steady_clock::time_point& t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

volatile long sink = 0;

// The cells per round are the sum of ref × alt lengths, for example about 41 million for 400 pairs
// of about 320 × 320. One untimed alignment of pairs[0] comes first, so pairs must not be empty.
template <class F>
double rate(const std::vector<Pair>& pairs, int rounds, F&& align)
{
    double cells = 0;
    for (const Pair& p : pairs) cells += double(p.ref.size()) * double(p.alt.size());
    align(pairs[0]); // warm-up: buffers grown
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        for (const Pair& p : pairs) sink = sink + align(p);
    return cells * rounds / seconds(t0);
}

} // namespace

int main(int argc, char** argv)
{
    const int npairs = argc > 1 ? std::atoi(argv[1]) : 400;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int refLen = argc > 3 ? std::atoi(argv[3]) : 320;
    std::mt19937 rng(2026);
    std::vector<Pair> pairs;
    for (int k = 0; k < npairs; ++k) {
        Pair p;
        p.ref = randomBases(rng, size_t(refLen));
        p.alt = mutate(rng, p.ref);
        pairs.push_back(p);
    }
    struct Engine {
        const char* name;
        std::unique_ptr<SWEngine> e;
    };
    std::vector<Engine> engines;
    engines.push_back({"orig", std::make_unique<SWEngineOrig>()});
    engines.push_back({"base-ra", std::make_unique<SWEngineRA>()});
    engines.push_back({"base-ar", std::make_unique<SWEngineAR>()});
    engines.push_back({"sse2-ra", std::make_unique<SWEngineRASSE2>()});
    engines.push_back({"sse2-ar", std::make_unique<SWEngineARSSE2>()});
    // The SSE4 engines are added only when the processor reports SSE4.
    if (processorHasSse4()) {
        engines.push_back({"sse4-ra", std::make_unique<SWEngineRASSE4>()});
        engines.push_back({"sse4-ar", std::make_unique<SWEngineARSSE4>()});
    }
    const Parameters hap(200, -150, -260, -11), small(1, -4, -6, -1);

    // Every alignment gets a fresh Cigar and result, and its score goes into the sink.
    auto ours = [&](SWEngine& e, const Parameters& p, OVERHANG_STRATEGY s) {
        return rate(pairs, rounds, [&](const Pair& q) {
            Cigar c;
            SWPairwiseAlignmentResult r(&c);
            r.reset();
            e.alignWithReference(r, q.ref.data(), int(q.ref.size()), q.alt.data(), int(q.alt.size()), p, s);
            return long(r.score);
        });
    };
    std::printf("pairs %d x %d rounds, reference %d bases; cells per second on one core\n", npairs, rounds, refLen);
    std::printf("%-10s %14s %14s\n", "engine", "clip 200/-150", "local 1/-4");
    double bestClip = 0, bestLocal = 0;
    for (Engine& e : engines) {
        // Each engine is timed with both scoring sets and both overhang strategies; the best of
        // each column feeds the ratios at the end.
        const double clip = ours(*e.e, hap, CLIP_OVERHANG);
        const double local = ours(*e.e, small, LOCAL_CUTOFF);
        bestClip = std::max(bestClip, clip);
        bestLocal = std::max(bestLocal, local);
        std::printf("%-10s %14.3g %14.3g\n", e.name, clip, local);
    }

    // Stitched batches: haplotype-like alts of one window, sorted, through init and align.
    std::vector<std::string> batch;
    const std::string window = randomBases(rng, size_t(refLen));
    // 64 mutations of one window, sorted, as the header comment describes.
    for (int k = 0; k < 64; ++k) batch.push_back(mutate(rng, window));
    std::sort(batch.begin(), batch.end());
    size_t maxLen = 0;
    double batchCells = 0;
    for (const std::string& a : batch) {
        maxLen = std::max(maxLen, a.size());
        batchCells += double(window.size()) * double(a.size());
    }
    // The position from which the next alt shares this alt's tail, as the
    // haplotype alignment computes it.
    std::vector<int> shared(batch.size(), -1);
    // Counts the matching tail of each alt with the next one. For example, "AACGT" and "TTCGT"
    // share 3 tail bases, so shared = 5 - 1 - 3 + 1 = 2. When the tail covers the shorter string,
    // as with "ACGTT" and "CGTT", the result is 5 - 4 + 1 = 2. The last entry stays -1.
    for (size_t k = 0; k + 1 < batch.size(); ++k) {
        const std::string &h = batch[k], &g = batch[k + 1];
        const size_t m = std::min(h.size(), g.size());
        size_t back = 0;
        while (back < m && h[h.size() - 1 - back] == g[g.size() - 1 - back]) ++back;
        shared[k] = int(back < m ? h.size() - 1 - back : h.size() - m) + 1;
    }
    double pairwiseBest = 0, stitchedBest = 0;
    for (int mode : {0, 1, 2}) {
        // stitchMode is global; it is set for each mode here and put back to 1 after the loop.
        // Only the "-ar" engines run the batch.
        stitchMode = mode;
        for (Engine& e : engines) {
            if (std::string(e.name).find("-ar") == std::string::npos) continue;
            const auto t0 = std::chrono::steady_clock::now();
            for (int r = 0; r < rounds * 4; ++r) {
                // init runs once per round with the window and the longest alt, and then every alt
                // is aligned against it.
                e.e->init(window.data(), int(window.size()), int(maxLen), &hap, CLIP_OVERHANG);
                for (size_t k = 0; k < batch.size(); ++k) {
                    const std::string& a = batch[k];
                    Cigar c;
                    SWPairwiseAlignmentResult res(&c);
                    res.reset();
                    e.e->align(a.data(), int(a.size()), res, shared[k]);
                    sink = sink + res.score;
                }
            }
            const double r = batchCells * rounds * 4 / seconds(t0);
            // Mode 2 is printed but takes no part in the final ratio.
            if (mode == 0) pairwiseBest = std::max(pairwiseBest, r);
            if (mode == 1) stitchedBest = std::max(stitchedBest, r);
            std::printf("batch of 64 sorted haplotypes, stitch %d, %-8s %14.3g cells/s\n", mode, e.name, r);
        }
    }
    stitchMode = 1;

    // Peers on the same pairs.
    parasail_matrix_t* pm = parasail_matrix_create("ACGT", 200, -150);
    // The two parasail calls differ only in traceback, giving one figure with it and one for the
    // score alone.
    const double psgTrace = rate(pairs, rounds, [&](const Pair& q) {
        parasail_result_t* r =
            parasail_sg_trace_striped_16(q.alt.data(), int(q.alt.size()), q.ref.data(), int(q.ref.size()), 260, 11, pm);
        const long s = parasail_result_get_score(r);
        parasail_result_free(r);
        return s;
    });
    const double psg = rate(pairs, rounds, [&](const Pair& q) {
        parasail_result_t* r =
            parasail_sg_striped_16(q.alt.data(), int(q.alt.size()), q.ref.data(), int(q.ref.size()), 260, 11, pm);
        const long s = parasail_result_get_score(r);
        parasail_result_free(r);
        return s;
    });
    parasail_matrix_free(pm);
    int8_t mat[25];
    for (int a = 0; a < 5; ++a)
        for (int b = 0; b < 5; ++b) mat[a * 5 + b] = a == 4 || b == 4 ? 0 : a == b ? 1 : -4;
    auto codes = [](const std::string& s) {
        std::vector<int8_t> v(s.size());
        for (size_t k = 0; k < s.size(); ++k) v[k] = int8_t(baseCodeTable[uint8_t(s[k])]);
        return v;
    };
    std::vector<std::vector<int8_t>> refCodes, altCodes;
    // The base codes are built before timing, so conversion is not counted.
    for (const Pair& p : pairs) {
        refCodes.push_back(codes(p.ref));
        altCodes.push_back(codes(p.alt));
    }
    size_t idx = 0;
    const double sswRate = rate(pairs, rounds, [&](const Pair& q) {
        // rate() passes references into `pairs`, so the address gives the pair's index.
        const size_t k = size_t(&q - pairs.data());
        idx = k;
        // The profile is built and freed inside each alignment, so its cost is in SSW's rate.
        s_profile* prof = ssw_init(altCodes[k].data(), int32_t(altCodes[k].size()), mat, 5, 2);
        s_align* a = ssw_align(prof, refCodes[k].data(), int32_t(refCodes[k].size()), 6, 1, 0x0f, 0, 0, 15);
        const long s = a->score1;
        align_destroy(a);
        init_destroy(prof);
        return s;
    });
    (void)idx;
    std::printf("%-28s %14.3g\n", "parasail sg_trace_striped_16", psgTrace);
    std::printf("%-28s %14.3g\n", "parasail sg_striped_16", psg);
    std::printf("%-28s %14.3g\n", "ssw (local, cigar)", sswRate);
    // A ratio above 1 means our best engine did more cells per second.
    std::printf("ratio best clip engine / parasail sg with traceback: %.2f\n", bestClip / psgTrace);
    std::printf("ratio best clip engine / parasail sg score only:     %.2f\n", bestClip / psg);
    std::printf("ratio best local engine / ssw with cigar:            %.2f\n", bestLocal / sswRate);
    std::printf("ratio best stitched batch / best pairwise batch:     %.2f\n", stitchedBest / pairwiseBest);
    return 0;
}
