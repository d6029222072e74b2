// SVSolver: matching the junction haplotypes of the breakends and choosing
// one partner for each.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/sv/sv_solver.h"
#include "base/coop.h"
#include "base/timer.h"

namespace {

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

namespace {

uint64_t seedHash(const char* p, size_t n) { return std::hash<std::string_view>()(std::string_view(p, n)); }

// The first offset of b's haplotype that some seed may be matched at, and one
// past the last base such a match may cover: the search window of the pair
// loop widened to the seed shifts any b1 can ask for (at most a seed long).
std::pair<int64_t, int64_t> widestWindow(const SVSolver& s, const SVSolver::Breakend& b, int64_t seedLen)
{
    const int64_t h = (int64_t)b.bases.size(), ins = b.insertion();
    const int64_t lo = ins - std::min<int64_t>(ins, s.max_insertion);
    const int64_t hi = std::min<int64_t>(ins + s.max_overlap, h);
    return {lo - std::min(seedLen, lo), std::min(hi + seedLen, h)};
}

} // namespace

SVSolver::SeedIndex SVSolver::buildSeedIndex() const
{
    SeedIndex index;
    index.order.reserve(breakends.size());
    for (const auto& kv : breakends) index.order.push_back(&kv.first);
    const int64_t seedLen = std::min(min_match, max_seed_len);
    if (seedLen <= 0) return index;
    for (size_t i = 0; i < index.order.size(); ++i) {
        const Breakend& b = *index.order[i];
        const auto [start, end] = widestWindow(*this, b, seedLen);
        for (int64_t k = std::max<int64_t>(start, 0); k + seedLen <= end; ++k)
            index.entries.push_back(SeedEntry{seedHash(b.bases.data() + k, (size_t)seedLen), (uint32_t)i, (uint32_t)k});
    }
    std::sort(index.entries.begin(), index.entries.end());
    return index;
}

// Each breakend's seed (the reverse complement of the stretch ending at its
// junction) is looked up in the index rather than searched for along every
// later haplotype; the hits come in breakend order, then offset order, which
// is the order a scan of the later haplotypes would meet them in.
void SVSolver::solveChunk(std::vector<Adjacency>& out, const SeedIndex& index, size_t first, size_t last) const
{
    static Timer* timer = Timer::get("svsolver_solve");
    Timer::Stage stage(timer);
    const int64_t seedLen = std::min(min_match, max_seed_len);
    for (size_t n1 = first; n1 < last; ++n1) {
        const Breakend& b1 = *index.order[n1];
        const std::string& H1 = b1.bases;
        const int64_t h1 = (int64_t)H1.size(), ins1 = b1.insertion();
        // Loading keeps haplotypes of min_match bases or more; a shorter
        // one (a caller's own map) has no seed.
        if (seedLen <= 0 || h1 < seedLen || h1 <= ins1) continue;
        const int64_t p1 = std::max<int64_t>(0, ins1 - seedLen);
        const int64_t d1 = std::max<int64_t>(0, seedLen - ins1);
        const std::string seed = iupacReverseComplement(H1.substr((size_t)p1, (size_t)seedLen));
        const int64_t E = h1 - (ins1 + d1);
        const uint64_t hash = seedHash(seed.data(), seed.size());
        auto it = std::lower_bound(index.entries.begin(), index.entries.end(), SeedEntry{hash, (uint32_t)n1, 0});
        uint32_t stopped = UINT32_MAX; // a breakend whose search ended early
        for (; it != index.entries.end() && it->hash == hash; ++it) {
            if (it->breakend == stopped) continue;
            const Breakend& b2 = *index.order[it->breakend];
            const std::string& H2 = b2.bases;
            const int64_t h2 = (int64_t)H2.size(), ins2 = b2.insertion();
            const int64_t lo = ins2 - std::min(ins2, max_insertion);
            const int64_t hi = std::min(ins2 + max_overlap, h2);
            const int64_t start = lo - std::min(d1, lo);
            const int64_t end = std::min(hi - std::min(d1, hi) + seedLen, h2);
            const int64_t k = it->offset;
            if (k < start || k + seedLen > end) continue;
            if (H2.compare((size_t)k, (size_t)seedLen, seed) != 0) continue;
            const int64_t c = ins1 + d1 + k;
            const int64_t x0 = k <= E ? 0 : k - E;
            const int64_t y0 = k <= E ? c : h1;
            bool extends = true;
            for (int64_t t = 0; y0 - t > 0 && x0 + t < h2; ++t)
                if (H2[(size_t)(x0 + t)] != iupacComplement(H1[(size_t)(y0 - 1 - t)])) {
                    extends = false;
                    break;
                }
            if (!extends) continue;
            const int64_t L = std::min(y0, h2 - x0);
            if (L < min_match) continue;
            const int64_t jo = c - ins1 - ins2;
            int32_t ro1 = 0, ro2 = 0;
            if (jo > 0) {
                ro1 = b1.refOffset((int32_t)jo);
                ro2 = b2.refOffset((int32_t)jo);
            }
            // A pair that only puts the reference back together ends the
            // search along this haplotype.
            if (b1.chrom == b2.chrom && b1.orient != b2.orient && ro1 + ro2 == 0 &&
                (int64_t)b1.pos + ro1 == (int64_t)b2.pos + 2 * b2.orient - 1) {
                stopped = it->breakend;
                continue;
            }
            out.push_back(Adjacency{(int32_t)L, (int32_t)jo, ro1, ro2, &b1, &b2});
        }
    }
}

void SVSolver::solve()
{
    thread_coop* pool = ctx != nullptr ? ctx->pool : nullptr;
    const size_t n = breakends.size();
    const SeedIndex index = buildSeedIndex();
    if (pool != nullptr && pool->size() > 0 && chunk_size > 0 && n > (size_t)chunk_size) {
        const size_t size = (size_t)chunk_size;
        const size_t chunks = (n + size - 1) / size;
        std::vector<std::vector<Adjacency>> parts(chunks);
        std::vector<std::future<void>> done;
        done.reserve(chunks);
        for (size_t c = 0; c < chunks; ++c) {
            const size_t first = c * size, last = std::min(n, first + size);
            std::vector<Adjacency>* part = &parts[c];
            done.push_back(pool->async([this, part, &index, first, last] { solveChunk(*part, index, first, last); }));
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
        solveChunk(adjacencies, index, 0, n);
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
