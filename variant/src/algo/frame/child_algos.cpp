/*
 * Passes each lifecycle call of a parent algo and its worker engines on to the child algos,
 * keeping child i's engine and result in slot i of every vector. Engines merges the children's
 * answers into one window from prepare and one bound from exec. ChildAlgos hands results and
 * engines back to their children by index and skips null slots, which come from idle children or
 * from children with nothing to output.
 */
#include "algo/frame/child_algos.h"

#include <algorithm>

ReadWindow ChildAlgos::Engines::prepare()
{
    bool any = false;
    // The piece is only the answer when no engine exists; the first engine's window replaces it.
    // Windows [100,200) and [150,300) give [100,300).
    ReadWindow window{ctx->piece.start, ctx->piece.end};
    for (auto& e : engines) {
        if (!e) continue;
        const ReadWindow w = e->prepare();
        window.start = any ? std::min(window.start, w.start) : w.start;
        window.end = any ? std::max(window.end, w.end) : w.end;
        any = true;
    }
    return window;
}

Locus ChildAlgos::Engines::exec(Locus from, Locus to)
{
    Locus bound = to;
    for (auto& e : engines)
        if (e) bound = std::min(bound, e->exec(from, to));
    return bound;
}

void ChildAlgos::Engines::exec_no_coor()
{
    for (auto& e : engines)
        if (e) e->exec_no_coor();
}

std::vector<std::unique_ptr<Algo::Result>> ChildAlgos::Engines::results()
{
    std::vector<std::unique_ptr<Algo::Result>> out;
    out.reserve(engines.size());
    // A null slot keeps the indices lined up with the children.
    for (auto& e : engines) out.push_back(e ? e->result() : nullptr);
    return out;
}

void ChildAlgos::withoutEngines(const Algo* child) { idle.push_back(child); }

void ChildAlgos::init()
{
    for (auto& c : children) c->init();
}

void ChildAlgos::output(const Piece& piece, std::vector<std::unique_ptr<Algo::Result>> results)
{
    // Only indices present in both vectors are used, so vectors of different lengths do not
    // overrun either one.
    for (size_t i = 0; i < results.size() && i < children.size(); ++i)
        if (results[i]) children[i]->output(piece, std::move(results[i]));
}

void ChildAlgos::finish()
{
    for (auto& c : children) c->finish();
    // Clearing destroys the children after all have finished, which ends the validity of the
    // pointers build() returned.
    children.clear();
    idle.clear();
}

void ChildAlgos::addStats(Algo::Stats& stats)
{
    for (auto& c : children) c->addStats(stats);
}

std::unique_ptr<ChildAlgos::Engines> ChildAlgos::createEngines(const AlgoContext& ctx, int index)
{
    auto e = std::make_unique<Engines>();
    e->ctx = &ctx;
    for (auto& c : children)
        e->engines.push_back(std::find(idle.begin(), idle.end(), c.get()) != idle.end() ? nullptr
                                                                                        : c->createEngine(ctx, index));
    return e;
}

void ChildAlgos::destroyEngines(Engines& engines, int index)
{
    for (size_t i = 0; i < engines.engines.size() && i < children.size(); ++i)
        if (engines.engines[i]) children[i]->destroyEngine(std::move(engines.engines[i]), index);
    engines.engines.clear();
}
