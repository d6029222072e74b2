// Algos that another algo builds inside itself from typed settings (not from
// a command line) and drives through its own lifecycle.  The parent owns one
// ChildAlgos and forwards init, output, finish and addStats to it; each of
// its engines owns one ChildAlgos::Engines, made by createEngines, and
// forwards prepare, exec, exec_no_coor and result to it.  The children's
// results travel in the parent's result, one slot per child.
//
//   ReadWriterAlgo* writer = children.build<ReadWriterAlgo>(ctx, name, settings);
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "algo/frame/algo.h"

class ChildAlgos {
public:
    // The engines of one worker, one per child in the order of the children.
    class Engines {
    public:
        // Prepares every child engine; the smallest window that holds all of
        // theirs (the piece itself when there are none).
        ReadWindow prepare();
        // Runs the step in every child engine; the lowest bound any of them
        // still needs (`to` when there are none).
        Locus exec(Locus from, Locus to);
        void exec_no_coor();
        // The children's results of the piece, one per child (null entries
        // where a child has nothing to output or no engine).
        std::vector<std::unique_ptr<Algo::Result>> results();

        // The engine of child i as the type that child's algo makes.
        template <class E>
        E& engine(size_t i)
        {
            return dynamic_cast<E&>(*engines.at(i));
        }

        const AlgoContext* ctx = nullptr;
        std::vector<std::unique_ptr<Algo::Engine>> engines;
    };

    ChildAlgos() = default;
    ChildAlgos(const ChildAlgos&) = delete;
    ChildAlgos& operator=(const ChildAlgos&) = delete;

    // Builds a child algo of type A from its constructor's arguments (its
    // typed settings) and keeps it; the returned pointer stays valid until
    // finish().
    template <class A, class... Args>
    A* build(Args&&... args)
    {
        auto child = std::make_unique<A>(std::forward<Args>(args)...);
        A* a = child.get();
        children.push_back(std::move(child));
        return a;
    }

    // The child keeps its init, output and finish but gets no engine: a
    // worker's slot of it stays null and its result is always null.
    void withoutEngines(const Algo* child);

    bool empty() const { return children.empty(); }
    size_t size() const { return children.size(); }

    // Each child's init, in the order they were built.
    void init();
    // Hands each non-null result to its child, in order; `results` comes
    // from Engines::results() of the same piece.
    void output(const Piece& piece, std::vector<std::unique_ptr<Algo::Result>> results);
    // Each child's finish, in order; then the children are let go.
    void finish();
    void addStats(Algo::Stats& stats);

    // One engine per child for a worker; index is the parent's.
    std::unique_ptr<Engines> createEngines(const AlgoContext& ctx, int index);
    // Gives each engine back to its child (Algo::destroyEngine).
    void destroyEngines(Engines& engines, int index);

private:
    std::vector<std::unique_ptr<Algo>> children;
    std::vector<const Algo*> idle; // the children without engines
};
