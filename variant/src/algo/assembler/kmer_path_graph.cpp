/*
 * Builds and walks a compressed k-mer graph held in two deques: nodes (kmers) and the paths
 * between them. Each path names the node ids at its ends, and each node lists the ids of the paths
 * entering and leaving it, so both sides must be kept in step whenever paths change. Callers reset
 * the graph for a k, add nodes with addKmer and paths with addPath, draw evidence lists from the
 * pool with takeEvidence, and call set_refidx_start_end once ref_source and ref_sink are set.
 * hasLoop and hasLongIndel share each node's mark field and clear it first; mergePaths folds
 * pass-through nodes, and findAllPaths spells every source-to-sink sequence. Dead nodes and paths
 * keep their ids with not_valid set, so indexes stay stable.
 */
#include "algo/assembler/kmer_path_graph.h"

#include <cstring>
#include <utility>

#include "algo/assembler/invariant.h"

namespace GRAPH {

void KmerPathGraph::reset(int kmerSize)
{
    k = kmerSize;
    kmers.clear();
    paths.clear();
    // Rewinding to 0 makes takeEvidence overwrite the pool from its first list instead of growing
    // it.
    nextEvidence = 0;
}

int KmerPathGraph::addKmer()
{
    kmers.emplace_back();
    // The id is the node's index in kmers; outside reset, nodes are never erased, only marked
    // not_valid, so ids stay valid.
    return int(kmers.size()) - 1;
}

void KmerPathGraph::addPath(int start_kmer_id, int end_kmer_id, std::string& seq, bool isRef)
{
    paths.emplace_back();
    KmerPath& curr = paths.back();
    // The path was just created with an empty seq, so the swap moves the bases without copying and
    // leaves the caller's string empty.
    curr.seq.swap(seq);
    curr.start_kmer_id = start_kmer_id;
    curr.end_kmer_id = end_kmer_id;
    curr.isRef = isRef;
    // The path must hold more than its start k-mer, and both node ids must already exist.
    RV_INVARIANT((int)curr.seq.size() > k);
    RV_INVARIANT(start_kmer_id >= 0 && start_kmer_id < (int)kmers.size());
    RV_INVARIANT(end_kmer_id >= 0 && end_kmer_id < (int)kmers.size());
    const int id = int(paths.size()) - 1;
    // mergePaths and print rely on these lists matching start_kmer_id and end_kmer_id.
    kmers[size_t(start_kmer_id)].outPaths.push_back(id);
    kmers[size_t(end_kmer_id)].inPaths.push_back(id);
}

int KmerPathGraph::takeEvidence(int kmerSize)
{
    // Reuse a list left from an earlier k-mer size when one remains: after a reset with a pool of
    // 3, calls 1 to 3 return 0, 1 and 2 with emptied lists, and call 4 appends index 3.
    if (size_t(nextEvidence) < evidence.size()) {
        KmerThreadingInfo& list = evidence[size_t(nextEvidence)];
        list.kmerSize = kmerSize;
        list.occurrences.clear();
    } else {
        evidence.emplace_back();
        evidence.back().kmerSize = kmerSize;
    }
    // Post-increment returns the index just filled and moves the cursor to the next free list.
    return nextEvidence++;
}

void KmerPathGraph::set_refidx_start_end()
{
    // Both reference ends must be set and live before this runs, since their evidence is read
    // below.
    RV_INVARIANT(ref_source >= 0);
    RV_INVARIANT(ref_sink >= 0);
    RV_INVARIANT(!kmers[size_t(ref_source)].not_valid);
    RV_INVARIANT(!kmers[size_t(ref_sink)].not_valid);
    for (KmerNode& n : kmers) {
        // Only reference nodes with a reference occurrence list get a position; the others keep
        // pos as it was (-1 for a fresh node).
        if (!n.isRef || n.refEvidence == -1) continue;
        const KmerThreadingInfo& list = evidence[size_t(n.refEvidence)];
        // The first occurrence's offset is used, so a k-mer repeated in the reference takes its
        // first listed position.
        if (!list.occurrences.empty()) n.pos = list.occurrences.front().offset;
    }
    KmerNode& source = kmers[size_t(ref_source)];
    // The flag is set only when the reference's first k-mer occurs exactly once there; with two or
    // more occurrences it stays as it was.
    if (source.refEvidence >= 0 && evidence[size_t(source.refEvidence)].occurrences.size() == 1)
        source.uniqueRefSource = 1;
    KmerNode& sink = kmers[size_t(ref_sink)];
    if (sink.refEvidence >= 0 && evidence[size_t(sink.refEvidence)].occurrences.size() == 1) sink.uniqueRefSink = 1;
}

namespace {

// A node on a walk's stack and the next of its out-paths to follow.
struct Frame {
    int node;
    size_t next;
};

} // namespace

bool KmerPathGraph::hasLoop()
{
    // inLoop flags and marks are cleared first, so nothing from an earlier walk carries into this
    // one.
    for (KmerPath& p : paths) p.inLoop = false;
    for (KmerNode& n : kmers) n.mark = 0;
    bool found = false;
    std::vector<Frame> stack;
    for (size_t root = 0; root < kmers.size(); ++root) {
        // Every live unvisited node starts a walk, so loops not reachable from the reference are
        // found too; nodes finished under an earlier root keep mark 2 and are skipped.
        if (kmers[root].not_valid || kmers[root].mark != 0) continue;
        kmers[root].mark = 1;
        stack.push_back({int(root), 0});
        while (!stack.empty()) {
            Frame& f = stack.back();
            KmerNode& v = kmers[size_t(f.node)];
            // With every out-path tried, the node is finished (mark 2) and leaves the stack, so
            // later edges into it do not count as loops.
            if (f.next == v.outPaths.size()) {
                v.mark = 2;
                stack.pop_back();
                continue;
            }
            // The frame's cursor advances before any push, because the push may move the stack's
            // storage and leave f dangling.
            KmerPath& p = paths[size_t(v.outPaths[f.next++])];
            KmerNode& t = kmers[size_t(p.end_kmer_id)];
            // A target still on the stack closes a cycle through this path, e.g. on A->B->A the
            // B->A path gets inLoop; the walk goes on, so each back edge it meets is flagged.
            if (t.mark == 1) {
                p.inLoop = true;
                found = true;
            } else if (t.mark == 0) {
                t.mark = 1;
                stack.push_back({p.end_kmer_id, 0});
            }
        }
    }
    return found;
}

bool KmerPathGraph::hasLongIndel(int maxDiff)
{
    for (KmerNode& n : kmers) n.mark = 0;
    // Without a valid ref_source there is nothing to anchor positions on, and no indel is
    // reported.
    if (ref_source < 0 || size_t(ref_source) >= kmers.size()) return false;
    std::vector<Frame> stack;
    kmers[size_t(ref_source)].mark = 1;
    stack.push_back({ref_source, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        KmerNode& v = kmers[size_t(f.node)];
        if (f.next == v.outPaths.size()) {
            v.mark = 2;
            stack.pop_back();
            continue;
        }
        const KmerPath& p = paths[size_t(v.outPaths[f.next++])];
        const int tid = p.end_kmer_id;
        KmerNode& t = kmers[size_t(tid)];
        // d is how far the path moves the k-mer start: a path of k+d bases ends on a k-mer that
        // begins d bases after its start k-mer.
        const int64_t d = int64_t(p.seq.size()) - k;
        bool descend = false;
        if (!p.isRef) {
            // A reference target, or one whose position is settled (mark 2), lets d be checked
            // against the position gap h: with k=25, a 40-base path gives d=15; v.pos 100 and
            // t.pos 130 give h=30; with maxDiff 10 the allowed range 20..40 excludes 15, so true
            // is returned.
            if (t.isRef || t.mark == 2) {
                const int64_t h = int64_t(t.pos) - int64_t(v.pos);
                if (d < h - maxDiff || d > h + maxDiff) return true;
                // Only an unvisited target is walked further; a target on the stack is not
                // re-entered, so loops end the descent.
                descend = t.mark == 0;
            } else if (t.mark == 0) {
                // A new node reached first by a non-reference path takes the position that path
                // implies, and later paths into it are checked against it once it is done.
                t.pos = int32_t(v.pos + d);
                descend = true;
            }
        } else if (t.mark == 0) {
            // A reference path gets no check; it only passes positions on to non-reference
            // targets, while reference targets keep their reference positions.
            if (!t.isRef) t.pos = int32_t(v.pos + d);
            descend = true;
        }
        if (descend) {
            t.mark = 1;
            stack.push_back({tid, 0});
        }
    }
    return false;
}

void KmerPathGraph::mergePaths()
{
    // Nodes are taken in id order, and each join rewrites the neighbouring node's path list, so a
    // merged path can be joined again at a node with a higher id in the same pass.
    for (size_t id = 0; id < kmers.size(); ++id) {
        KmerNode& node = kmers[id];
        // Dead nodes and the two reference ends are left as they are; a node is joined only when
        // exactly one path enters it and one leaves it.
        if (node.not_valid || int(id) == ref_source || int(id) == ref_sink) continue;
        if (node.inPaths.size() != 1 || node.outPaths.size() != 1) continue;
        const int ia = node.inPaths[0], ib = node.outPaths[0];
        KmerPath& a = paths[size_t(ia)];
        KmerPath& b = paths[size_t(ib)];
        if (ia == ib) {
            // A one-path loop through this node: nothing to join it with.
            a.not_valid = true;
            node.not_valid = 1;
            continue;
        }
        // b begins with this node's k-mer, which already ends a, so b's first k bases are skipped:
        // with k=3, a "ACGTT" and b "GTTCA" give "ACGTTCA".
        a.seq.append(b.seq, size_t(k), std::string::npos);
        // The surviving path takes over the other path's far end, the node at that end is
        // repointed to it, and isRef holds only when both parts were reference.
        if (ia < ib) {
            b.not_valid = true;
            a.end_kmer_id = b.end_kmer_id;
            a.isRef = a.isRef && b.isRef;
            for (int& x : kmers[size_t(a.end_kmer_id)].inPaths)
                if (x == ib) x = ia;
        } else {
            // The swap moves the joined sequence into b, the smaller id, and leaves b's old bases
            // in the discarded a.
            b.seq.swap(a.seq);
            a.not_valid = true;
            b.start_kmer_id = a.start_kmer_id;
            b.isRef = a.isRef && b.isRef;
            for (int& x : kmers[size_t(b.start_kmer_id)].outPaths)
                if (x == ia) x = ib;
        }
        // The node's own lists are left unchanged; print skips dead nodes, so they raise no errors
        // there.
        node.not_valid = 1;
    }
}

// The walk keeps its own stack of Steps. The expanded flag splits the handling of one out-path
// into two visits: first descend into the path's end node if it is unvisited, then, once that
// frame is back on top, extend the end node's list by this path.
bool KmerPathGraph::findAllPaths(std::vector<HaplotypeInfo>& out, bool verbose, size_t maxPaths) const
{
    // Per node its continuations to a node without out-paths, each node
    // expanded once; a node met again while its list is being built lends
    // what its list holds so far.
    std::vector<std::vector<HaplotypeInfo>> lists(kmers.size());
    std::vector<char> visited(kmers.size(), 0);
    std::vector<HaplotypeInfo> results;
    size_t held = 0; // records in all lists and the results
    auto trace = [&](int id) {
        if (!verbose) return;
        // Nodes without in-paths are starred in the verbose trace.
        std::string text = "kmer " + std::to_string(id) + (kmers[size_t(id)].inPaths.empty() ? "*" : "") + "\n";
        const std::vector<HaplotypeInfo>& list = lists[size_t(id)];
        for (size_t i = 0; i < list.size(); ++i) text += std::to_string(i) + " " + haplotypeInfoText(list[i]) + "\n";
        std::fputs(text.c_str(), stderr);
    };
    // Marks a node visited; a node without out-paths is complete at once
    // (false), any other must be expanded (true).
    auto visit = [&](int id) {
        visited[size_t(id)] = 1;
        const KmerNode& n = kmers[size_t(id)];
        if (!n.outPaths.empty()) return true;
        // A sink's single record has empty bases, so a path into the sink contributes its own
        // sequence unchanged.
        HaplotypeInfo h;
        h.isRef = n.isRef;
        // A sink takes both reference-end flags from itself, since no path follows it.
        h.startsAtRefSource = n.isRef && n.uniqueRefSource;
        h.endsAtRefSink = n.isRef && n.uniqueRefSink;
        lists[size_t(id)].push_back(std::move(h));
        ++held;
        trace(id);
        return false;
    };
    struct Step {
        int node;
        size_t next;   // out-path being followed
        bool expanded; // its end node was visited (or pushed) already
    };
    std::vector<Step> stack;
    for (size_t root = 0; root < kmers.size(); ++root) {
        const KmerNode& r = kmers[root];
        // Only live nodes without in-paths start enumeration; nodes reachable only from a cycle
        // with no such entry are never listed.
        if (r.not_valid || !r.inPaths.empty()) continue;
        // A root that is itself a sink is not pushed; its list already holds its one record with
        // empty bases.
        if (!visited[root] && visit(int(root))) stack.push_back({int(root), 0, false});
        while (!stack.empty()) {
            const size_t top = stack.size() - 1;
            const int a = stack[top].node;
            const KmerNode& na = kmers[size_t(a)];
            if (stack[top].next == na.outPaths.size()) {
                trace(a);
                stack.pop_back();
                continue;
            }
            const KmerPath& p = paths[size_t(na.outPaths[stack[top].next])];
            const int t = p.end_kmer_id;
            // On the first visit to this out-path, descend if its end node needs expanding; the
            // path is joined when this frame is back on top with expanded set.
            if (!stack[top].expanded) {
                stack[top].expanded = true;
                if (!visited[size_t(t)] && visit(t)) {
                    stack.push_back({t, 0, false});
                    continue;
                }
            }
            // Copy first: a loop may make t's list a's own.
            const std::vector<HaplotypeInfo> conts = lists[size_t(t)];
            std::vector<HaplotypeInfo>& list = lists[size_t(a)];
            // Records are counted before they are built, so a graph with too many paths stops
            // before the copies are made.
            held += conts.size();
            if (held > maxPaths) {
                out.clear();
                return false;
            }
            for (const HaplotypeInfo& c : conts) {
                HaplotypeInfo h;
                h.bases = p.seq;
                // c.bases starts with t's k-mer, which already ends p.seq, so its first k bases
                // are dropped.
                if (!c.bases.empty()) h.bases.append(c.bases, size_t(k), std::string::npos);
                h.isRef = p.isRef && c.isRef;
                h.endsAtRefSink = c.endsAtRefSink;
                // The start flag comes from the node the path leaves; a predecessor that extends
                // this list sets the flag again from itself.
                h.startsAtRefSource = na.isRef && na.uniqueRefSource;
                list.push_back(std::move(h));
            }
            ++stack[top].next;
            // Reset for the next out-path, whose end node has not been looked at yet.
            stack[top].expanded = false;
        }
        // Copies of a root's list in results count again toward maxPaths, since both stay in
        // memory until return.
        held += lists[root].size();
        if (held > maxPaths) {
            out.clear();
            return false;
        }
        results.insert(results.end(), lists[root].begin(), lists[root].end());
    }
    // out is replaced only on success; its former contents go away with results.
    out.swap(results);
    return true;
}

int KmerPathGraph::liveKmerCount() const
{
    int n = 0;
    for (const KmerNode& x : kmers) n += x.not_valid ? 0 : 1;
    return n;
}

int KmerPathGraph::livePathCount() const
{
    int n = 0;
    for (const KmerPath& x : paths) n += x.not_valid ? 0 : 1;
    return n;
}

std::string KmerPathGraph::toString() const
{
    char buf[256];
    std::string text;
    // The header counts only live nodes and paths, while the ids printed below keep their
    // numbering, gaps included.
    std::snprintf(buf, sizeof buf, "PathGraph_K%d_KC%d_EC%d_RS%d_RE%d{\n", k, liveKmerCount(), livePathCount(),
                  ref_source, ref_sink);
    text += buf;
    for (size_t i = 0; i < paths.size(); ++i) {
        const KmerPath& p = paths[i];
        if (p.not_valid) continue;
        std::snprintf(buf, sizeof buf, "P%d[%d(%d) ", int(i), p.start_kmer_id, int(kmers[size_t(p.start_kmer_id)].pos));
        text += buf;
        // The sequence is appended outside buf, so long paths are not cut to its 256 bytes.
        text += p.seq;
        std::snprintf(buf, sizeof buf, " %d(%d)]%c%c\n", p.end_kmer_id, int(kmers[size_t(p.end_kmer_id)].pos),
                      p.isRef ? 'R' : ' ', p.inLoop ? 'L' : ' ');
        text += buf;
    }
    for (size_t i = 0; i < kmers.size(); ++i) {
        const KmerNode& n = kmers[i];
        if (n.not_valid) continue;
        for (int id : n.inPaths) text += std::to_string(id) + " ";
        // Each node line gives its in-path ids, then the node with its position, evidence indexes
        // and R/S/E flags, then its out-path ids.
        std::snprintf(buf, sizeof buf, "> V%d(%d)[%d,%d]%s%s%s >", int(i), int(n.pos), n.refEvidence, n.readEvidence,
                      n.isRef ? "R" : "", n.uniqueRefSource ? "S" : "", n.uniqueRefSink ? "E" : "");
        text += buf;
        for (int id : n.outPaths) text += " " + std::to_string(id);
        text += "\n";
    }
    text += "}\n";
    return text;
}

void KmerPathGraph::print(FILE* out) const
{
    const std::string text = toString();
    std::fputs(text.c_str(), out);
    // After the dump, each live node's path lists are checked: every listed path must be live and
    // end (in-paths) or start (out-paths) at that node; mismatches go to stderr whatever out is.
    for (size_t i = 0; i < kmers.size(); ++i) {
        const KmerNode& n = kmers[i];
        if (n.not_valid) continue;
        for (int id : n.inPaths) {
            const KmerPath& p = paths[size_t(id)];
            if (p.not_valid) std::fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", id, int(i));
            if (p.end_kmer_id != int(i))
                std::fprintf(stderr, "error : in edge %d of kmer %d , end kmer id is %d\n", id, int(i), p.end_kmer_id);
        }
        for (int id : n.outPaths) {
            const KmerPath& p = paths[size_t(id)];
            if (p.not_valid) std::fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", id, int(i));
            if (p.start_kmer_id != int(i))
                std::fprintf(stderr, "error : in edge %d of kmer %d , start kmer id is %d\n", id, int(i),
                             p.start_kmer_id);
        }
    }
}

} // namespace GRAPH
