/*
 * Turns each step's fetched reads into score-info lines for paired reads that may be duplicates,
 * each filed under its mate's contig and 1-based position. Both constructors end in configure,
 * which fixes the read mask and the window defaults. Each engine fetches its window in prepare and
 * exec, then collect filters, reduces, sorts and ranks the reads and buffers their lines.
 * destroyEngine moves the engine's flushed runs into runTable under runLock, and finish merges
 * every run into outputPath and deletes the run files.
 */
#include "algo/razed/locus_collector.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "algo/frame/option_set.h"
#include "algo/razed/score_info.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_merge.h"

namespace {

// a minus b, clamped at 0: floorSub(100, 600) is 0 and floorSub(700, 600) is 100; a negative b
// adds.
uint32_t floorSub(uint32_t a, int32_t b) { return int64_t(a) - b < 0 ? 0u : uint32_t(int64_t(a) - b); }

struct ScoreCandidate {
    const Read* read;
    int32_t fivePrime;
    int32_t mateContig;
    int32_t orientation;
    int32_t ordinal;
};

// orientation packs the read's strand in bit 0 and its mate's in bit 1, so a reverse read with a
// forward mate gives 1.
ScoreCandidate candidateOf(const Read* r, int32_t ordinal)
{
    ScoreCandidate c;
    c.read = r;
    c.fivePrime = readFivePrime(*r);
    c.mateContig = r->mtid; // an index of the merged header, -1 when none
    c.orientation = ((r->flag & BAM_FREVERSE) ? 1 : 0) + ((r->flag & BAM_FMREVERSE) ? 2 : 0);
    c.ordinal = ordinal;
    return c;
}

// What makes two reads possible duplicates of each other here: 5' position,
// mate contig and orientation.
struct CandidateKey {
    int32_t fivePrime;
    int32_t mateContig;
    int32_t orientation;
    bool operator==(const CandidateKey& o) const
    {
        return fivePrime == o.fivePrime && mateContig == o.mateContig && orientation == o.orientation;
    }
};

struct CandidateKeyHash {
    size_t operator()(const CandidateKey& k) const
    {
        // fivePrime fills the high 32 bits and mateContig the low ones; orientation is xored in,
        // the product with an odd constant spreads the bits, and the high half is folded into the
        // low.
        uint64_t h = (uint64_t(uint32_t(k.fivePrime)) << 32) | uint32_t(k.mateContig);
        h = (h ^ uint64_t(k.orientation)) * 0x9E3779B97F4A7C15ull;
        return size_t(h ^ (h >> 32));
    }
};

CandidateKey candidateKey(const ScoreCandidate& c) { return CandidateKey{c.fivePrime, c.mateContig, c.orientation}; }

} // namespace

static TemplateAlgoBuilder<LocusCollector> locusCollectorBuilder("LocusCollector", "Razed");

const AlgoSpec& LocusCollector::spec()
{
    using L = LocusCollector;
    // The last row of nulls ends the table. readbehind may reach twice kMaxReadWindow, which
    // matches its default of twice readahead.
    static const OptionSpec rows[] = {
        // 0 or less gives the default (configure()).
        optInt("readahead", nullptr, ALGO_FIELD(L, readahead), INT32_MIN, kMaxReadWindow),
        optInt("readbehind", nullptr, ALGO_FIELD(L, readbehind), INT32_MIN, 2 * kMaxReadWindow),
        optWords("fun", "Function (default: score_info)", ALGO_FIELD(L, fun), "score_info|fixmate")
            .errorLead("unknown function"),
        optInt("pair_start_dist_thr", nullptr, ALGO_FIELD(L, pair_start_dist_thr), 0),
        optInt("score_info_reduce", nullptr, ALGO_FIELD(L, score_info_reduce)),
        optFlag("fixmate", nullptr, ALGO_FIELD(L, fixmate), 1),
        optInt("block_size", nullptr, ALGO_FIELD(L, blockSize), 0),
        {nullptr, 0, 0, nullptr},
    };
    // The usage lists the common options; the manual has them all.
    static const AlgoSpec s{.usage = "\f\nAll options: README.md, section \"%s\".\n",
                            .options = rows,
                            .modes = 3,
                            .unknownOption = "invalid option ?",
                            .needs = INPUT_READS,
                            .synopsis = "--fun score_info [algo_options] score.txt[.gz]",
                            .readme = "LocusCollector"};
    return s;
}

LocusCollector::LocusCollector(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    if (context.intervals != nullptr) throw InvalidArgument(named_error(name, "interval not supported."));
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    // With help the algo is left unconfigured and without an output path.
    if (cl.help) return;
    outputPath = cl.output;
    configure();
}

LocusCollector::LocusCollector(const AlgoContext& context, const std::string& algoName, const Settings& settings)
{
    ctx = &context;
    name = algoName;
    modeMask = spec().modes;
    if (context.intervals != nullptr) throw InvalidArgument(named_error(name, "interval not supported."));
    outputPath = settings.output;
    pair_start_dist_thr = settings.pair_start_dist_thr;
    readbehind = settings.readbehind;
    readahead = settings.readahead;
    score_info_reduce = settings.score_info_reduce;
    fun = settings.fun;
    fixmate = settings.fixmate;
    blockSize = settings.blockSize;
    configure();
}

void LocusCollector::configure()
{
    // configure must run only once: each call with fun 1 adds 2 to fixmate again.
    if (fun == 1) fixmate += 2;
    // The two masks differ by the 0x204 bits, so with fixmate set, reads carrying only those
    // selectKey bits pass the filter in collect.
    readMask = fixmate != 0 ? 0x20900u : 0x20B04u;
    // With neither option set, readahead is 600 and readbehind 1200; readahead 100 with readbehind
    // unset gives 200.
    if (readahead <= 0) readahead = 600;
    if (readbehind <= 0) readbehind = 2 * readahead;
}

// Nothing is written per piece: lines reach the output through the engines' run buffers and
// finish.
void LocusCollector::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    (void)result;
}

std::unique_ptr<Algo::Engine> LocusCollector::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

void LocusCollector::destroyEngine(std::unique_ptr<Algo::Engine> engine, int index)
{
    (void)index;
    // Engines come only from createEngine, so the cast holds.
    auto* e = static_cast<Engine*>(engine.get());
    if (e != nullptr) {
        // Flushing first makes sure the buffered lines sit in run files before those files are
        // handed over.
        e->lines->flush();
        // runTable is shared by all engines; the lock serialises their appends.
        std::lock_guard<std::mutex> lock(runLock);
        for (auto& kv : e->lines->runs) {
            auto& ranges = runTable[kv.first];
            ranges.insert(ranges.end(), kv.second.begin(), kv.second.end());
        }
        // The files now belong to the run table.
        e->lines->runs.clear();
    }
}

void LocusCollector::finish()
{
    static Timer* mergeTimer = Timer::get("LocusCollector::merge");
    Timer::Stage stage(mergeTimer);
    const std::vector<Contig>& contigs = ctx->readCache->header->contigs;
    VCFHeader header;
    buildScoreInfoHeader(header, contigs, readGroupDigest(*ctx->readCache->header));
    const int threads = ctx->pool != nullptr ? std::max(1, ctx->pool->size()) : 1;
    // On a failed merge the run files are still deleted and the error is passed on.
    try {
        mergeVcfRanges(name, contigs, runTable, outputPath.c_str(), &header, threads, ctx->pool);
    } catch (...) {
        for (const auto& kv : runTable) std::remove(kv.first.c_str());
        throw;
    }
    for (const auto& kv : runTable) std::remove(kv.first.c_str());
    // Clearing the table makes a second finish merge nothing.
    runTable.clear();
}

// ---------------------------------------------------------------------------
// The engine

LocusCollector::Engine::Engine(const AlgoContext& context, LocusCollector* algo)
    : Algo::Engine(context, algo), owner(algo)
{
    // Each engine buffers up to kMemoryLimit (32 MiB) before spilling a sorted run into tempDir.
    lines.reset(new VCFLineRecordHelper(algo->name, algo->outputPath, context.tempDir, kMemoryLimit));
}

ReadWindow LocusCollector::Engine::prepare()
{
    stepFrom = ctx->piece.start;
    // Piece [1000, 2000) with readbehind 1200 and readahead 600 gives the window [0, 2600); the
    // ends are clamped to 0 and UINT32_MAX.
    return {floorSub(ctx->piece.start, owner->readbehind),
            uint32_t(std::min<uint64_t>(uint64_t(ctx->piece.end) + uint32_t(owner->readahead), UINT32_MAX))};
}

Locus LocusCollector::Engine::exec(Locus from, Locus to)
{
    static Timer* fetchTimer = Timer::get("fetch");
    static Timer* calcTimer = Timer::get("calc");
    const Locus rs = ctx->piece.start, re = ctx->piece.end;
    // Only a first step that ends before the piece end shows the traversal's step size; for
    // exec(0, 4000) on piece [0, 10000), stepSize is 4000.
    if (from == rs && to < re) stepSize = to - from;
    stepFrom = from;
    const Interval* region = ctx->piece.interval;
    regionStart = region != nullptr ? region->start : 0;
    uint64_t regionEnd = ctx->contig != nullptr ? ctx->contig->length : UINT32_MAX;
    if (region != nullptr) regionEnd = std::min<uint64_t>(regionEnd, region->end);
    // True when the piece ends before its region or contig does, that is, where a longer traversal
    // would have gone on.
    atCut = to == re && re < regionEnd;
    reads.clear();
    {
        Timer::Stage stage(fetchTimer);
        // Only the last step fetches readahead beyond its end, since it also writes up to the
        // piece end.
        const Locus fetchTo =
            to == re ? Locus(std::min<uint64_t>(uint64_t(to) + uint32_t(owner->readahead), UINT32_MAX)) : to;
        ctx->readCache->fetch(floorSub(from, owner->readbehind), fetchTo, 0, reads);
    }
    Timer::Stage stage(calcTimer);
    // Each step writes reads starting in [from - readahead, to - readahead), and the last step
    // writes up to to. Steps [0, 4000) and [4000, 8000) with readahead 600 write [0, 3400) and
    // [3400, 8000), so no read is written twice.
    const Locus w1 = std::max(rs, floorSub(from, owner->readahead));
    const Locus w2 = to == re ? to : floorSub(to, owner->readahead);
    collect(w1, w2, reads);
    // This is where the next step, starting at to, begins its fetch.
    return floorSub(to, owner->readbehind);
}

void LocusCollector::Engine::collect(Locus writeBegin, Locus writeEnd, const std::vector<Read*>& listed)
{
    if (listed.empty()) return;
    const std::vector<Contig>& contigs = ctx->readCache->header->contigs;
    // The reads that get a line if they could be duplicates, in list order;
    // ordinals count every read of the list from 1.
    std::vector<ScoreCandidate> lined;
    for (size_t i = 0; i < listed.size(); ++i) {
        const Read* r = listed[i];
        if ((r->selectKey() & owner->readMask) != 0) continue;
        if ((r->flag & BAM_FPAIRED) == 0) continue;
        // A mate without a contig has nowhere to be filed: the reader could
        // never look its line up.
        if (r->mtid < 0 || size_t(r->mtid) >= contigs.size()) continue;
        const bool otherContig = r->tid >= 0 && r->mtid != r->tid;
        // A read with no contig counts as same-contig here. With threshold 600 and pos 1000, mpos
        // 1400 is dropped and mpos 1700 kept.
        if (!otherContig && std::abs(int64_t(r->pos) - int64_t(r->mpos)) < owner->pair_start_dist_thr) continue;
        if (r->pos < int64_t(writeBegin) || r->pos >= int64_t(writeEnd)) continue;
        // The ordinal is the 1-based place in the whole list, so list index 0 gets ordinal 1.
        lined.push_back(candidateOf(r, int32_t(i) + 1));
    }
    if (lined.empty()) return;
    // With reduction a read needs another read of the list with its key (5'
    // position, orientation, mate contig): the keys of the lined reads are
    // counted over the whole list.
    if (owner->fixmate == 0 && owner->score_info_reduce != 0) {
        std::unordered_map<CandidateKey, int32_t, CandidateKeyHash> keyCount;
        keyCount.reserve(lined.size() * 2);
        // Only the keys of lined reads enter the map, so the loop below counts nothing else. Every
        // list read is counted, however, including masked reads and reads outside the write
        // window.
        for (const ScoreCandidate& c : lined) keyCount.emplace(candidateKey(c), 0);
        for (size_t i = 0; i < listed.size(); ++i) {
            auto it = keyCount.find(candidateKey(candidateOf(listed[i], 0)));
            if (it != keyCount.end()) ++it->second;
        }
        // A read that shares its key with no other list read counts 1 and is dropped.
        lined.erase(std::remove_if(lined.begin(), lined.end(),
                                   [&keyCount](const ScoreCandidate& c) { return keyCount[candidateKey(c)] < 2; }),
                    lined.end());
    }
    // 5' positions compare as unsigned. Ordinals are unique, so the order is fully determined.
    std::sort(lined.begin(), lined.end(), [](const ScoreCandidate& a, const ScoreCandidate& b) {
        if (a.fivePrime != b.fivePrime) return uint32_t(a.fivePrime) < uint32_t(b.fivePrime);
        if (a.orientation != b.orientation) return a.orientation < b.orientation;
        if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
        return a.ordinal < b.ordinal;
    });
    // The last step of a piece also writes the reads that an uncut traversal
    // writes in the following steps (up to readahead before the piece end).
    // Such a read is ranked as that step would rank it -- among the reads
    // ending after that step's start minus readbehind -- so that the file
    // does not change with the piece size.  The ranks of one such step come
    // from one walk over the list.
    std::vector<int32_t> rank(lined.size(), 0);
    // This holds only on the last step of a cut piece whose start lies on the grid of steps an
    // uncut traversal would take from regionStart.
    if (atCut && stepSize > 0 && stepFrom >= regionStart && (stepFrom - regionStart) % stepSize == 0) {
        std::vector<std::pair<int64_t, size_t>> ranked; // (list start of the step, lined index)
        for (size_t k = 0; k < lined.size(); ++k) {
            const Read* r = lined[k].read;
            // With regionStart 0, stepSize 4000, readahead 600 and stepFrom 8000, a read at 9500
            // maps to a = 8000 and keeps its ordinal. A read at 11600 maps to a = 12000, the uncut
            // step writing [11400, 15400), and gets listStart 12000 - readbehind.
            const uint64_t x = uint64_t(r->pos) + uint32_t(owner->readahead) - regionStart;
            const uint64_t a = regionStart + x / stepSize * stepSize;
            if (a > stepFrom) ranked.emplace_back(int64_t(a) - owner->readbehind, k);
        }
        std::sort(ranked.begin(), ranked.end(), [&lined](const auto& p, const auto& q) {
            return p.first != q.first ? p.first < q.first : lined[p.second].ordinal < lined[q.second].ordinal;
        });
        // Within one listStart group the list is walked once. A read's rank is 1 plus the number
        // of earlier list reads ending after listStart; earlier reads ending at 10500, 10900 and
        // 11000 against listStart 10800 give rank 3.
        for (size_t g = 0; g < ranked.size();) {
            const int64_t listStart = ranked[g].first;
            size_t next = g;
            int32_t count = 1;
            for (size_t i = 0; i < listed.size() && next < ranked.size() && ranked[next].first == listStart; ++i) {
                while (next < ranked.size() && ranked[next].first == listStart &&
                       size_t(lined[ranked[next].second].ordinal) == i + 1)
                    rank[ranked[next++].second] = count;
                const Read* o = listed[i];
                // A zero-length read still covers its own position.
                const int64_t spanEnd = int64_t(o->end) == o->pos ? o->pos + 1 : int64_t(o->end);
                if (spanEnd > listStart) ++count;
            }
            g = next;
        }
    }
    for (size_t k = 0; k < lined.size(); ++k) {
        const ScoreCandidate& c = lined[k];
        const Read* r = c.read;
        ScoreInfoRecord rec;
        // A rank of 0 means the read was not re-ranked, so its list ordinal stands.
        rec.ordinal = rank[k] > 0 ? rank[k] : c.ordinal;
        rec.mateContig = contigs[size_t(r->mtid)].name;
        rec.matePos = uint32_t(r->mpos) + 1u;
        rec.fivePrime = c.fivePrime;
        rec.alignEnd = int32_t(r->end);
        rec.score = readScore(*r);
        rec.flags = int32_t(r->selectKey());
        rec.name = r->name;
        rec.format(text);
        // The line is keyed by the mate's contig index and its 1-based position, and the merged
        // file is sorted on these.
        lines->add(r->mtid, int32_t(rec.matePos), text.c_str(), int(text.size()));
    }
}

// The result carries nothing, since output ignores it.
std::unique_ptr<Algo::Result> LocusCollector::Engine::result() { return std::make_unique<LocusCollector::Result>(); }
