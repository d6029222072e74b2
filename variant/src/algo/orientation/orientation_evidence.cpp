// The OrientationBias engine: per step, the tumor bases of every reference
// position counted by allele and read-pair orientation, each usable position
// sorted into reference-only counts, one-alternate-read counts or an alt-table
// site.
#include <algorithm>
#include <cstdlib>
#include <list>

#include "algo/frame/algo_read_cache.h"
#include "algo/orientation/orientation_bias.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

using namespace orientation;

// Each engine counts the reads of its steps into the Result that prepare() creates and result()
// hands over. It reuses its reference buffer, site vector and read list from step to step.
class OrientationBias::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, OrientationBias* a)
        : Algo::Engine(context, a), owner(a), readView(a->readView->clone(context))
    {}
    ~Engine() override { delete readView; }

    ReadWindow prepare() override;
    Locus exec(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> result() override;

private:
    void countReads(const std::list<Read*>& reads, Locus a, Locus e);
    void countSegment(const Read* r, const Read::SegmentIter& it, bool f1r2, Locus s, Locus t);
    SiteStats* siteAt(Locus p)
    {
        // sites[j] is centred on firstSite + j. Any position outside the current step's sites gets
        // nullptr, so the reads there add nothing. This includes position 0 of a contig and the
        // last fetched base.
        if (p < firstSite || p - firstSite >= sites.size()) return nullptr;
        return &sites[p - firstSite];
    }

    OrientationBias* owner;
    AlgoReadCache* readView;
    std::unique_ptr<Result> res;
    Locus stepEnd = 0; // end of the previous step
    std::vector<char> ref;
    std::vector<SiteStats> sites; // one per position of the step with both neighbours
    Locus firstSite = 0;
    std::list<Read*> reads;
};

std::unique_ptr<Algo::Engine> OrientationBias::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

ReadWindow OrientationBias::Engine::prepare()
{
    // Every piece starts with a fresh Result and stepEnd at 0.
    res = std::make_unique<Result>();
    stepEnd = 0;
    return Algo::Engine::prepare();
}

std::unique_ptr<Algo::Result> OrientationBias::Engine::result()
{
    // Advancing to the largest locus lets the view drop every read. After the move res is null, so
    // exec returns at once until the next prepare().
    readView->advance(UINT32_MAX);
    return std::move(res);
}

Locus OrientationBias::Engine::exec(Locus a, Locus b)
{
    static Timer* refTimer = Timer::get("fetch_ref");
    static Timer* fetchTimer = Timer::get("fetch");
    static Timer* statsTimer = Timer::get("build_stats");
    if (res == nullptr || b <= a) return b;
    readView->advance(stepEnd);
    stepEnd = b;

    // The reference is fetched from one base before a through b, so every position in [a, b) has
    // both neighbours. Example: a 100 and b 200 give refStart 99 and a buffer of 102 bases. With
    // all 102 fetched there are 100 sites, for positions 100 to 199. Site j takes its context from
    // ref[j..j+2]. At a = 0, refStart is 0 and the first site is position 1.
    const Locus refStart = a > 0 ? a - 1 : 0;
    int n = 0;
    {
        Timer::Stage stage(refTimer);
        ref.assign(size_t(b) + 1 - refStart, 'N');
        n = ctx->reference->fetch(ctx->piece.contig, refStart, b + 1, ref.data());
    }
    if (n < 1) return b;
    // A short fetch, as at a contig end, shortens the step. Example: 52 bases from refStart 99
    // give e = 151 and 50 sites, for positions 100 to 149.
    const Locus e = std::min<Locus>(b, refStart + Locus(n));
    reads.clear();
    {
        Timer::Stage stage(fetchTimer);
        readView->fetch(a, e, reads);
    }
    if (reads.empty()) return b;

    Timer::Stage stage(statsTimer);
    const size_t count = n >= 3 ? size_t(n) - 2 : 0;
    sites.resize(count);
    firstSite = refStart + 1;
    // The site vector is reused across steps, so every field is reset here.
    for (size_t j = 0; j < count; ++j) {
        SiteStats& s = sites[j];
        s.context.assign(ref.data() + j, 3);
        std::fill(std::begin(s.baseCounts), std::end(s.baseCounts), 0);
        std::fill(std::begin(s.f1r2Counts), std::end(s.f1r2Counts), 0);
        s.refCount = s.altCount = s.refF1R2 = s.altF1R2 = s.depth = s.indelCount = s.medianMapQual = 0;
        s.mapQuals.clear();
        s.alt = 'N';
    }
    countReads(reads, a, e);

    const float ratio = owner->maxIndelRatio;
    for (SiteStats& s : sites) {
        s.summarize();
        // Example of the indel test: at depth 100 with ratio 0.01, two indels drop the site and
        // one keeps it.
        if (s.depth <= 0 || float(s.indelCount) > float(s.depth) * ratio || s.medianMapQual < owner->minMedianMapQual)
            continue;
        if (s.altCount == 0) {
            // Counts are keyed by the exact, unfolded context of the 64 and by exact depth;
            // output() bins them and finish() folds them.
            ++res->refCounts[s.context][s.depth];
        } else if (s.altCount == 1) {
            const int alt = contextBaseIndex(s.alt);
            // With altCount 1, f1r2Counts[alt] is 0 or 1, so it tells the orientation of the one
            // alternate read. Example: context ACG with alt T from an F1R2 read gives
            // "ACG_T_F1R2".
            const bool f1r2 = alt < 4 && s.f1r2Counts[alt] >= 1;
            ++res->altCounts[s.context + "_" + s.alt + (f1r2 ? "_F1R2" : "_F2R1")][s.depth];
        } else {
            // The site is copied whole; summarize() has already emptied its mapQuals.
            res->sites.push_back(s);
        }
    }
    return b;
}

void OrientationBias::Engine::countReads(const std::list<Read*>& list, Locus a, Locus e)
{
    for (const Read* r : list) {
        // Only reads of the tumor sample with a non-empty aligned span are counted.
        if (r->readGroup == nullptr || r->readGroup->sampleIdx != owner->tumorSampleIndex) continue;
        if (r->pos < 0 || r->end <= Locus(r->pos)) continue;
        int64_t ws = r->pos, we = r->end;
        // A short fragment: the bases past the other end of it (adapter
        // read-through) are not counted.
        const bool paired = (r->flag & 0x1) != 0 && (r->flag & 0x4) == 0 && (r->flag & 0x8) == 0;
        const bool opposite = ((r->flag & 0x10) != 0) != ((r->flag & 0x20) != 0);
        // For a short pair in opposite orientations, a forward read's window ends at pos +
        // |isize|. A reverse read's window starts at its mate's position.
        if (r->isize != 0 && r->isize <= 100 && paired && opposite) {
            if ((r->flag & 0x10) == 0) {
                if (int64_t(r->pos) <= int64_t(r->mpos) + r->isize)
                    we = std::min<int64_t>(we, int64_t(r->pos) + std::abs(int64_t(r->isize)));
            } else if (int64_t(r->end) > int64_t(r->mpos) + 1) {
                ws = std::max<int64_t>(ws, r->mpos);
            }
        }
        // The window is clipped to the step [a, e), and reads with nothing left in it are skipped.
        ws = std::max<int64_t>(ws, a);
        we = std::min<int64_t>(we, e);
        if (we <= ws) continue;
        // A read is F1R2 when it is first-of-pair forward, second-of-pair reverse, or unpaired
        // reverse. First-of-pair reverse, second-of-pair forward and unpaired forward reads count
        // as F2R1.
        const bool f1r2 = ((r->flag & 0x10) != 0) != ((r->flag & 0x1) != 0 && (r->flag & 0x40) != 0);
        Read::SegmentIter it;
        // Only match and deletion segments are visited; insertions reach countSegment only as
        // prevType or nextType.
        r->initSegmentIter(it, Locus(ws), Locus(we), SegMatch | SegDeletion);
        while (r->nextSegment(it)) {
            if (Locus(it.sloc) >= e) break;
            if (Locus(it.eloc) <= a) continue;
            countSegment(r, it, f1r2, Locus(it.sloc), Locus(it.eloc));
        }
    }
}

void OrientationBias::Engine::countSegment(const Read* r, const Read::SegmentIter& it, bool f1r2, Locus s, Locus t)
{
    const int32_t q = owner->minBaseQual;
    // Deletions are counted only when minBaseQual is at most 15. Each deleted position adds an
    // indel and a mapping quality, so deletions weigh in the median but not in depth.
    if (it.type == SegDeletion) {
        // A deleted base has no quality of its own.
        if (q > 15) return;
        for (Locus p = s; p < t; ++p)
            if (SiteStats* site = siteAt(p)) {
                ++site->indelCount;
                site->mapQuals.push_back(r->mapq);
            }
        return;
    }
    if (it.type != SegMatch) return;
    const char* bases = r->bases();
    const uint8_t* quals = reinterpret_cast<const uint8_t*>(r->quals());
    if (bases == nullptr || quals == nullptr) return;
    // Returns -1 for a locus outside the read, which never passes the quality test.
    auto qualAt = [&](Locus p) -> int32_t {
        const int64_t off = int64_t(it.soff) + int64_t(p) - int64_t(s);
        return off >= 0 && off < r->len ? quals[off] : -1;
    };
    bool skipFirst = false;
    // The last matched base before a deletion counts an indel if its quality is above minBaseQual.
    // For a one-base segment that same base also begins the segment, so skipFirst keeps it from
    // taking a second indel for a preceding insertion.
    if (it.nextType == SegDeletion && t > s) {
        if (qualAt(t - 1) > q)
            if (SiteStats* site = siteAt(t - 1)) ++site->indelCount;
        skipFirst = t - s == 1;
    }
    if (!skipFirst && it.prevType == SegInsertion && qualAt(s) > q)
        if (SiteStats* site = siteAt(s)) ++site->indelCount;
    // A base counts only if its quality is strictly above minBaseQual and it is A, C, G or T. With
    // minBaseQual 20, quality 20 is skipped and 21 is counted.
    for (Locus p = s; p < t; ++p) {
        SiteStats* site = siteAt(p);
        if (site == nullptr) continue;
        const int64_t off = int64_t(it.soff) + int64_t(p) - int64_t(s);
        if (off < 0 || off >= r->len || quals[off] <= q) continue;
        const int b = contextBaseIndex(bases[off]);
        if (b > 3) continue;
        ++site->baseCounts[b];
        site->mapQuals.push_back(r->mapq);
        if (f1r2) ++site->f1r2Counts[b];
    }
}
