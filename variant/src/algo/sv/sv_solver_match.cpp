// SVSolver: matching the junction haplotypes of the breakends and choosing
// one partner for each.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/sv/sv_solver.h"
#include "base/coop.h"
#include "base/timer.h"

namespace {

// The Knuth-Morris-Pratt failure table of pattern.
std::vector<int32_t> failureTable(const std::string& pattern)
{
    std::vector<int32_t> f(pattern.size() + 1, 0);
    f[0] = -1;
    int32_t k = -1;
    for (size_t i = 0; i < pattern.size(); ++i) {
        while (k >= 0 && pattern[(size_t)k] != pattern[i]) k = f[(size_t)k];
        f[i + 1] = ++k;
    }
    return f;
}

// Calls fn(k) for every occurrence k of pattern in text[start, end), in
// increasing k, overlapping occurrences included; fn returns false to stop.
template <class Fn>
void findAll(const std::string& text, int64_t start, int64_t end, const std::string& pattern,
             const std::vector<int32_t>& fail, Fn fn)
{
    const int64_t m = (int64_t)pattern.size();
    int64_t q = 0;
    for (int64_t i = start; i < end; ++i) {
        while (q >= 0 && (q == m || pattern[(size_t)q] != text[(size_t)i])) q = fail[(size_t)q];
        ++q;
        if (q == m && !fn(i - m + 1)) return;
    }
}

bool breakendBefore(const SVSolver::Breakend* a, const SVSolver::Breakend* b)
{
    return a != b && SVSolver::BreakendLess()(*a, *b);
}

} // namespace

int32_t SVSolver::Breakend::refOffset(int32_t n) const
{
    const Cigar ops = Cigar::fromString(cigar);
    if (ops.size() < 2) return 0;
    // Away from the junction, leaving out the operation at the inserted end.
    const int64_t count = (int64_t)ops.size();
    int64_t r = n, ref = 0;
    for (int64_t step = 1; step < count; ++step) {
        const uint32_t e = ops[(size_t)(orient == 0 ? step : count - 1 - step)];
        const uint8_t op = Cigar::getOp(e);
        const int64_t len = Cigar::getLength(e);
        if (Cigar::consumesReadBases(op)) {
            if (len > r) {
                if (Cigar::consumesReferenceBases(op)) ref += r;
                break;
            }
            r -= len;
        }
        if (Cigar::consumesReferenceBases(op)) ref += len;
    }
    return int32_t(orient == 0 ? ref : -ref);
}

void SVSolver::solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                          BreakendMap::const_iterator last) const
{
    static Timer* timer = Timer::get("svsolver_solve");
    Timer::Stage stage(timer);
    const int64_t seedLen = std::min(min_match, max_seed_len);
    for (auto i1 = first; i1 != last; ++i1) {
        const Breakend& b1 = i1->first;
        const std::string& H1 = b1.bases;
        const int64_t h1 = (int64_t)H1.size(), ins1 = b1.insertion();
        // Loading keeps haplotypes of min_match bases or more; a shorter
        // one (a caller's own map) has no seed.
        if (h1 < seedLen || h1 <= ins1) continue;
        const int64_t p1 = std::max<int64_t>(0, ins1 - seedLen);
        const int64_t d1 = std::max<int64_t>(0, seedLen - ins1);
        const std::string seed = iupacReverseComplement(H1.substr((size_t)p1, (size_t)seedLen));
        const std::vector<int32_t> fail = failureTable(seed);
        const int64_t E = h1 - (ins1 + d1);
        for (auto i2 = i1; i2 != breakends.end(); ++i2) {
            const Breakend& b2 = i2->first;
            const std::string& H2 = b2.bases;
            const int64_t h2 = (int64_t)H2.size(), ins2 = b2.insertion();
            const int64_t lo = ins2 - std::min(ins2, max_insertion);
            const int64_t hi = std::min(ins2 + max_overlap, h2);
            const int64_t start = lo - std::min(d1, lo);
            const int64_t end = std::min(hi - std::min(d1, hi) + seedLen, h2);
            if (end - start < seedLen) continue;
            findAll(H2, start, end, seed, fail, [&](int64_t k) {
                const int64_t c = ins1 + d1 + k;
                const int64_t x0 = k <= E ? 0 : k - E;
                const int64_t y0 = k <= E ? c : h1;
                for (int64_t t = 0; y0 - t > 0 && x0 + t < h2; ++t)
                    if (H2[(size_t)(x0 + t)] != iupacComplement(H1[(size_t)(y0 - 1 - t)])) return true;
                const int64_t L = std::min(y0, h2 - x0);
                if (L < min_match) return true;
                const int64_t jo = c - ins1 - ins2;
                int32_t ro1 = 0, ro2 = 0;
                if (jo > 0) {
                    ro1 = b1.refOffset((int32_t)jo);
                    ro2 = b2.refOffset((int32_t)jo);
                }
                // A pair that only puts the reference back together.
                if (b1.chrom == b2.chrom && b1.orient != b2.orient && ro1 + ro2 == 0 &&
                    (int64_t)b1.pos + ro1 == (int64_t)b2.pos + 2 * b2.orient - 1)
                    return false;
                out.push_back(Adjacency{(int32_t)L, (int32_t)jo, ro1, ro2, &b1, &b2});
                return true;
            });
        }
    }
}

void SVSolver::solve()
{
    thread_coop* pool = ctx != nullptr ? ctx->pool : nullptr;
    const size_t n = breakends.size();
    if (pool != nullptr && pool->size() > 0 && chunk_size > 0 && n > (size_t)chunk_size) {
        const size_t size = (size_t)chunk_size;
        const size_t chunks = (n + size - 1) / size;
        std::vector<std::vector<Adjacency>> parts(chunks);
        std::vector<std::future<void>> done;
        done.reserve(chunks);
        auto it = breakends.cbegin();
        for (size_t c = 0; c < chunks; ++c) {
            auto first = it;
            for (size_t k = 0; k < size && it != breakends.cend(); ++k) ++it;
            auto last = it;
            std::vector<Adjacency>* part = &parts[c];
            done.push_back(pool->async([this, part, first, last] { solveChunk(*part, first, last); }));
        }
        // Every task ends before any outcome is looked at: the tasks read
        // the map, which must outlive them.
        for (std::future<void>& f : done) {
            pool->run(0);
            f.wait();
        }
        for (std::future<void>& f : done) f.get();
        for (std::vector<Adjacency>& part : parts) adjacencies.insert(adjacencies.end(), part.begin(), part.end());
    } else {
        solveChunk(adjacencies, breakends.cbegin(), breakends.cend());
    }
    // Longest overlaps first; the order of equal candidates is that of the
    // search, so that one thread and many give the same pairs.
    std::stable_sort(adjacencies.begin(), adjacencies.end(), [](const Adjacency& a, const Adjacency& b) {
        if (a.overlap != b.overlap) return a.overlap > b.overlap;
        if (a.b1 != b.b1) return breakendBefore(a.b1, b.b1);
        return breakendBefore(a.b2, b.b2);
    });
    for (Adjacency& a : adjacencies) {
        if (dump_matches) {
            auto side = [](const Breakend& b) { return b.orient == 0 ? 'L' : 'R'; };
            fprintf(stderr, "%d\t%d\t%s:%u:%c\t%d\t%s:%u:%c\t%d\n", a.overlap, a.junction_offset, a.b1->chrom.c_str(),
                    a.b1->pos + 1, side(*a.b1), a.b1->ad, a.b2->chrom.c_str(), a.b2->pos + 1, side(*a.b2), a.b2->ad);
        }
        Adjacency*& v1 = breakends.find(*a.b1)->second;
        Adjacency*& v2 = breakends.find(*a.b2)->second;
        if (v1 == nullptr && v2 == nullptr) v1 = v2 = &a;
    }
}
