/*
 * Tests ChildAlgos, which builds child algos, passes each lifecycle step on to them and merges
 * what they return. ProbeChild appends every call it receives to a shared journal under its tag,
 * so each test can compare the whole journal against the order it expects. The tests drive the
 * steps in a fixed sequence: init, createEngines, prepare, exec, exec_no_coor, results, output,
 * destroyEngines, addStats and finish. The journals show each child being deleted after every
 * finish line, and finish leaves the container empty.
 */
#include "algo/frame/child_algos.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A child that records what its parent forwards to it, tagged with its own
// name, and answers with the window and bound it was built with.
class ProbeChild : public Algo {
public:
    // tag names the child and prefixes its journal lines; window is what prepare returns and bound
    // is what exec returns, so each test picks the values it wants merged.
    struct Settings {
        std::string tag;
        ReadWindow window;
        Locus bound = 0;
    };

    class Engine : public Algo::Engine {
    public:
        // The engine keeps a raw pointer to its child, so it logs into that child's journal and
        // reads the child's current settings.
        Engine(const AlgoContext& ctx, ProbeChild* a) : Algo::Engine(ctx, a), owner(a) {}
        ReadWindow prepare() override
        {
            owner->log("prepare");
            return owner->settings.window;
        }
        Locus exec(Locus from, Locus to) override
        {
            owner->log("exec " + std::to_string(from) + "-" + std::to_string(to));
            return owner->settings.bound;
        }
        void exec_no_coor() override { owner->log("exec_no_coor"); }
        std::unique_ptr<Algo::Result> result() override
        {
            owner->log("result");
            // A child tagged "quiet" returns a null result, which lets the tests check that output
            // skips it: the expected journals have no "quiet: output" line.
            if (owner->settings.tag == "quiet") return nullptr;
            auto r = std::make_unique<Result>();
            r->tag = owner->settings.tag;
            return r;
        }
        ProbeChild* owner;
    };

    struct Result : Algo::Result {
        std::string tag;
    };

    // ctx is pointed at the caller's context rather than copied, so that context must outlive the
    // child; name copies the tag so tests can check it through the Algo base.
    ProbeChild(const AlgoContext& context, std::vector<std::string>& journal, Settings s)
        : journal(journal), settings(std::move(s))
    {
        ctx = &context;
        name = settings.tag;
    }
    void init() override { log("init"); }
    void finish() override { log("finish"); }
    void output(const Piece&, std::unique_ptr<Algo::Result> result) override
    {
        // Expects a result made by this child's own engine, since resultAs casts it to
        // ProbeChild::Result to read the tag.
        log("output " + resultAs<Result>(std::move(result))->tag);
    }
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& context, int index) override
    {
        log("createEngine " + std::to_string(index));
        return std::make_unique<Engine>(context, this);
    }
    void destroyEngine(std::unique_ptr<Algo::Engine> engine, int index) override
    {
        // Logs "held" or "null" so the journal shows whether ChildAlgos hands back a real engine,
        // and with which index.
        log(std::string("destroyEngine ") + (engine ? "held " : "null ") + std::to_string(index));
    }
    // Each child appends under the same key, so the list order mirrors the order in which children
    // were built.
    void addStats(Stats& stats) override { stats["children"].push_back(settings.tag); }
    ~ProbeChild() override { log("deleted"); }

    void log(const std::string& what) { journal.push_back(settings.tag + ": " + what); }

    std::vector<std::string>& journal;
    Settings settings;
};

} // namespace

// Every step of the lifecycle reaches every child in the order they were
// built; windows are joined, bounds take the lowest, each result goes back to
// the child that made it, and a child without a result is skipped.
TEST(ChildAlgos, ForwardsTheLifecycleToEachChild)
{
    AlgoContext ctx;
    ctx.piece.start = 1000;
    ctx.piece.end = 2000;
    std::vector<std::string> journal;
    ChildAlgos children;
    // build returns a plain pointer while ChildAlgos keeps ownership; the "deleted" lines appear
    // only after finish.
    ProbeChild* a = children.build<ProbeChild>(ctx, journal, ProbeChild::Settings{"a", {900, 2000}, 1500});
    children.build<ProbeChild>(ctx, journal, ProbeChild::Settings{"quiet", {1000, 2600}, 1200});
    ASSERT_EQ(a->name, "a");
    ASSERT_EQ(children.size(), 2u);

    children.init();
    // The index 3 reaches each child's createEngine, and destroyEngines later passes the same 3
    // back.
    auto engines = children.createEngines(ctx, 3);
    EXPECT_EQ(&engines->engine<ProbeChild::Engine>(0).owner->settings, &a->settings);
    // Only two children exist, so index 2 is out of range and engine<T> throws instead of
    // returning a reference.
    EXPECT_THROW(engines->engine<ProbeChild::Engine>(2), std::out_of_range);

    // Windows are merged by taking the lowest start and the highest end: min(900, 1000) = 900 and
    // max(2000, 2600) = 2600.
    const ReadWindow w = engines->prepare();
    EXPECT_EQ(w.start, 900u);
    EXPECT_EQ(w.end, 2600u);
    // The bound is the lowest that any child returns: min(1500, 1200) = 1200.
    EXPECT_EQ(engines->exec(1000, 1800), 1200u);
    engines->exec_no_coor();
    auto results = engines->results();
    ASSERT_EQ(results.size(), 2u);
    // There is one slot per child in build order, and the "quiet" child's slot holds null.
    EXPECT_EQ(results[1], nullptr);
    children.output(ctx.piece, std::move(results));
    // After this call the engine list is empty, and each child has logged its own destroyEngine.
    children.destroyEngines(*engines, 3);
    EXPECT_TRUE(engines->engines.empty());
    Algo::Stats stats;
    children.addStats(stats);
    EXPECT_EQ(stats["children"], (std::vector<std::string>{"a", "quiet"}));
    children.finish();
    EXPECT_TRUE(children.empty());

    const std::vector<std::string> want = {
        "a: init",
        "quiet: init",
        "a: createEngine 3",
        "quiet: createEngine 3",
        "a: prepare",
        "quiet: prepare",
        "a: exec 1000-1800",
        "quiet: exec 1000-1800",
        "a: exec_no_coor",
        "quiet: exec_no_coor",
        "a: result",
        "quiet: result",
        "a: output a",
        "a: destroyEngine held 3",
        "quiet: destroyEngine held 3",
        "a: finish",
        "quiet: finish",
        "a: deleted",
        "quiet: deleted",
    };
    EXPECT_EQ(journal, want);
}

// Without children an engine needs the piece itself and keeps no read.
TEST(ChildAlgos, NoChildren)
{
    AlgoContext ctx;
    ctx.piece.start = 10;
    ctx.piece.end = 20;
    ChildAlgos children;
    // With no children, prepare falls back to the piece itself (10 to 20), and exec returns its
    // own `to`, 15.
    auto engines = children.createEngines(ctx, 0);
    const ReadWindow w = engines->prepare();
    EXPECT_EQ(w.start, 10u);
    EXPECT_EQ(w.end, 20u);
    EXPECT_EQ(engines->exec(10, 15), 15u);
    EXPECT_TRUE(engines->results().empty());
}

// A child without engines keeps its init, output and finish; its engine slot
// stays empty, it neither widens the window nor lowers the bound, and its
// result slot is null.
TEST(ChildAlgos, ChildWithoutEngines)
{
    AlgoContext ctx;
    ctx.piece.start = 1000;
    ctx.piece.end = 2000;
    std::vector<std::string> journal;
    ChildAlgos children;
    // Counted, idle's window {0, 5000} and bound 0 would widen the window to 0-5000 and drop the
    // bound to 0; the checks below show neither happens.
    ProbeChild* idle = children.build<ProbeChild>(ctx, journal, ProbeChild::Settings{"idle", {0, 5000}, 0});
    children.build<ProbeChild>(ctx, journal, ProbeChild::Settings{"b", {1100, 2100}, 1700});
    // Called before init and createEngines; idle still logs init and finish, but never
    // createEngine, prepare, exec, result or destroyEngine.
    children.withoutEngines(idle);
    children.init();
    auto engines = children.createEngines(ctx, 1);
    ASSERT_EQ(engines->engines.size(), 2u);
    // The slot stays null instead of being removed, so engine indexes still line up with child
    // order.
    EXPECT_EQ(engines->engines[0], nullptr);
    const ReadWindow w = engines->prepare();
    EXPECT_EQ(w.start, 1100u);
    EXPECT_EQ(w.end, 2100u);
    EXPECT_EQ(engines->exec(1000, 1800), 1700u);
    auto results = engines->results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], nullptr);
    // idle's result slot is null, so only b logs an output.
    children.output(ctx.piece, std::move(results));
    children.destroyEngines(*engines, 1);
    children.finish();
    const std::vector<std::string> want = {
        "idle: init",        "b: init",   "b: createEngine 1", "b: prepare",
        "b: exec 1000-1800", "b: result", "b: output b",       "b: destroyEngine held 1",
        "idle: finish",      "b: finish", "idle: deleted",     "b: deleted",
    };
    EXPECT_EQ(journal, want);
}
