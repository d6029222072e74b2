// The counting half of CNV: each worker's engine counts, per target and
// sample, the reads that start in its steps and overlap the target.
#include <cstdio>
#include <list>

#include "algo/cnv/cnv.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"

class CNV::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, CNV* algo) : Algo::Engine(ctx, algo), owner(algo) {}

    ReadWindow prepare() override;
    Locus exec(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> result() override;

private:
    void count(int32_t row, int32_t column);
    [[noreturn]] void unknownSample(const Read* read) const;

    CNV* owner;
    std::unique_ptr<CNV::Result> piece;
    const CNV::ContigTargets* targets = nullptr;
    size_t cursor = 0;
    std::list<Read*> reads;
    // The count vector of the row met last (reads overlap few targets, often
    // the same one).
    int32_t lastRow = -1;
    std::vector<int32_t>* lastCounts = nullptr;
};

std::unique_ptr<Algo::Engine> CNV::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

ReadWindow CNV::Engine::prepare()
{
    const ReadWindow window = Algo::Engine::prepare();
    piece = std::make_unique<CNV::Result>();
    targets = owner->noBamInput ? nullptr : owner->getContigTargets(ctx->piece.contig);
    cursor = 0;
    lastRow = -1;
    lastCounts = nullptr;
    return window;
}

void CNV::Engine::count(int32_t row, int32_t column)
{
    if (row != lastRow) {
        auto& v = piece->counts[row];
        if (v.empty()) v.assign(static_cast<size_t>(owner->numSamples), 0);
        lastRow = row;
        lastCounts = &v;
    }
    ++(*lastCounts)[static_cast<size_t>(column)];
}

void CNV::Engine::unknownSample(const Read* read) const
{
    const char* sample = read->readGroup != nullptr ? read->readGroup->sample : nullptr;
    const char* group = read->readGroup != nullptr ? read->readGroup->id : nullptr;
    throw RuntimeError(named_error(owner->name,
                                   "Read %s of read group %s has sample %s, which is not in the sample list",
                                   read->name != nullptr ? read->name : "", group != nullptr ? group : "(none)",
                                   sample != nullptr ? sample : "(none)"));
}

Locus CNV::Engine::exec(Locus from, Locus to)
{
    static Timer* locateTimer = Timer::get("initial_location");
    static Timer* fetchTimer = Timer::get("fetch_reads");
    static Timer* findTimer = Timer::get("find_interval");
    // Nothing before the end of this step is needed again.
    if (targets == nullptr || to <= from) return to;
    // Reads are counted in the step that holds their start; the first step
    // of an interval region also takes those starting in the gap before it.
    const uint32_t lowest = stepLowerBound(ctx->piece, from);
    const size_t n = targets->targets.size();
    {
        Timer::Stage stage(locateTimer);
        // Every target before the cursor ends at or before `lowest`, so no
        // read of this step or later ones reaches it.
        while (cursor < n && targets->maxStop[cursor] <= lowest) ++cursor;
    }
    if (cursor == n) return to;
    reads.clear();
    {
        Timer::Stage stage(fetchTimer);
        ctx->readCache->fetch(from, to, owner->readFlagMask, reads);
    }
    Timer::Stage stage(findTimer);
    const std::vector<Target>& list = targets->targets;
    for (const Read* read : reads) {
        if (read->len == 0 || read->pos < 0 || read->end <= static_cast<uint32_t>(read->pos)) continue;
        const uint32_t start = static_cast<uint32_t>(read->pos);
        if (start < lowest || start >= to) continue;
        const ReadGroupInfo* rg = read->readGroup;
        if (rg == nullptr || rg->sampleIdx < 0 ||
            static_cast<size_t>(rg->sampleIdx) >= owner->headerSampleColumn.size() ||
            owner->headerSampleColumn[static_cast<size_t>(rg->sampleIdx)] < 0)
            unknownSample(read);
        const int32_t column = owner->headerSampleColumn[static_cast<size_t>(rg->sampleIdx)];
        for (size_t j = cursor; j < n && list[j].start < read->end; ++j)
            if (list[j].stop > start) count(targets->rows[j], column);
    }
    return to;
}

std::unique_ptr<Algo::Result> CNV::Engine::result()
{
    std::unique_ptr<Algo::Result> r = std::move(piece);
    piece = std::make_unique<CNV::Result>();
    lastRow = -1;
    lastCounts = nullptr;
    return r;
}
