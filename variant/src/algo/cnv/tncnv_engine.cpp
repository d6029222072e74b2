// The collecting half of TNcnv: each worker's engine counts the tumor's and
// the normal's bases at the target positions of its steps and keeps the
// positions where the normal looks heterozygous.
#include <algorithm>
#include <list>

#include "algo/cnv/tncnv.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"

class TNcnv::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, TNcnv* algo)
        : Algo::Engine(ctx, algo), owner(algo), caller(algo->minRawReads, algo->pThreshold)
    {}

    ReadWindow prepare() override;
    Locus exec(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> result() override;

private:
    // Adds the bases of one read's aligned blocks inside [from, from + n)
    // to the counts of the marked offsets.
    void countBases(const Read* read, Locus from, uint32_t n, std::vector<int32_t>& counts);

    TNcnv* owner;
    SiteCaller caller;
    std::vector<char> refBases;
    // The current contig's targets and the first one that may still reach
    // the steps to come.
    const ContigTargets* targets = nullptr;
    std::string currentContig;
    size_t targetCursor = 0;
    // Per offset of the step: whether it lies in a target, and five counts
    // per sample (A, C, G, T, other).
    std::vector<uint8_t> marked;
    std::vector<int32_t> tumorCounts;
    std::vector<int32_t> normalCounts;
    std::list<Read*> reads;
    std::vector<HetSite> tumorSites;
    std::vector<HetSite> normalSites;
};

std::unique_ptr<Algo::Engine> TNcnv::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

ReadWindow TNcnv::Engine::prepare()
{
    const ReadWindow window = Algo::Engine::prepare();
    targetCursor = 0;
    currentContig.clear();
    targets = nullptr;
    return window;
}

void TNcnv::Engine::countBases(const Read* read, Locus from, uint32_t n, std::vector<int32_t>& counts)
{
    const char* bases = read->bases();
    const char* quals = read->quals();
    if (bases == nullptr || quals == nullptr) return;
    Read::SegmentIter it;
    read->initSegmentIter(it, from, from + n, SegMatch);
    while (read->nextSegment(it)) {
        if (it.type != SegMatch) continue;
        for (int32_t p = it.sloc; p < it.eloc; ++p) {
            const uint32_t k = static_cast<uint32_t>(p) - from;
            if (!marked[k]) continue;
            const int32_t q = it.soff + (p - it.sloc);
            if (static_cast<uint8_t>(quals[q]) < owner->minBaseQual) continue;
            ++counts[5 * k + static_cast<uint32_t>(baseSlot(bases[q]))];
        }
    }
}

Locus TNcnv::Engine::exec(Locus from, Locus to)
{
    static Timer* fetchRefTimer = Timer::get("fetch_ref");
    static Timer* locateTimer = Timer::get("initial_location");
    static Timer* countTimer = Timer::get("find_interval");
    if (owner->noReadInput || to <= from) return to;
    const char* contig = ctx->piece.contig;
    if (contig == nullptr) return to;
    if (currentContig != contig) {
        currentContig = contig;
        auto it = owner->targetsByContig.find(currentContig);
        targets = it == owner->targetsByContig.end() ? nullptr : &it->second;
        targetCursor = 0;
    }
    if (targets == nullptr) return to;

    // Mark the offsets that lie in targets.  Targets before the cursor (and
    // every one before them) end at or before this step.
    uint32_t n = to - from;
    marked.assign(n, 0);
    bool any = false;
    {
        Timer::Stage stage(locateTimer);
        const std::vector<Target>& list = targets->targets;
        while (targetCursor < list.size() && targets->maxEnd[targetCursor] <= from) ++targetCursor;
        for (size_t i = targetCursor; i < list.size() && list[i].start < to; ++i) {
            const Target& t = list[i];
            if (t.stop <= from) continue;
            const uint32_t b = std::max(t.start, from) - from, e = std::min(t.stop, to) - from;
            std::fill(marked.begin() + b, marked.begin() + e, 1);
            any = any || b < e;
        }
    }
    if (!any) return to;

    int fetched = 0;
    {
        Timer::Stage stage(fetchRefTimer);
        refBases.resize(n);
        fetched = ctx->reference->fetch(contig, from, to, refBases.data());
    }
    if (fetched <= 0) return to;
    n = std::min(n, static_cast<uint32_t>(fetched));

    reads.clear();
    ctx->readCache->fetch(from, from + n, static_cast<int>(owner->readFlagMask), reads);
    tumorCounts.assign(5 * size_t(n), 0);
    normalCounts.assign(5 * size_t(n), 0);
    {
        Timer::Stage stage(countTimer);
        for (const Read* read : reads) {
            if (read->len == 0 || read->pos < 0 || static_cast<uint32_t>(read->pos) == read->end) continue;
            const char* sample = read->readGroup != nullptr ? read->readGroup->sample : nullptr;
            if (sample == nullptr) continue;
            const bool normal = owner->normalSample == sample;
            if (!normal && owner->tumorSample != sample) continue;
            if (read->mapq < owner->minMapQual) continue;
            countBases(read, from, n, normal ? normalCounts : tumorCounts);
        }
    }

    for (uint32_t k = 0; k < n; ++k) {
        if (!marked[k]) continue;
        const auto normal = caller.siteCounts(&normalCounts[5 * size_t(k)], refBases[k], true);
        if (normal.first == 0 && normal.second == 0) continue;
        normalSites.push_back(HetSite{currentContig, from + k, normal.first, normal.second});
        const auto tumor = caller.siteCounts(&tumorCounts[5 * size_t(k)], refBases[k], false);
        if (tumor.first != 0 || tumor.second != 0)
            tumorSites.push_back(HetSite{currentContig, from + k, tumor.first, tumor.second});
    }
    return to;
}

std::unique_ptr<Algo::Result> TNcnv::Engine::result()
{
    auto r = std::make_unique<TNcnv::Result>();
    if (!owner->noReadInput) {
        r->tumorSites.swap(tumorSites);
        r->normalSites.swap(normalSites);
    }
    tumorSites.clear();
    normalSites.clear();
    return r;
}
