/*
 * Hybrid-selection metrics: the constructor loads a target list and a bait list (each defaulting
 * to the other), keeps their merged, non-empty intervals per contig, and works out the
 * territories, the genome size and each target's GC fraction before handing them to a metric
 * builder. For each read, handleRead counts reads and aligned bases on, near or off a bait, and
 * adds one to a per-target depth vector for each good on-target base. merge sums these counters
 * across instances. finalize turns the counts into fractions, coverage percentiles, GC dropout, a
 * library size and the HS penalties. getTextOutputs writes one summary row and a coverage
 * histogram.
 */
#include "algo/metrics/hs_metric_algo.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/frame/option_set.h"
#include "base/env.h"
#include "base/error.h"
#include "base/output_file.h"
#include "base/output_folder.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"

namespace {

// Column order of the summary row; the values in getTextOutputs must follow it, with BAIT_SET
// coming from the bait set's name.
const char* const kColumns[] = {
    "BAIT_SET",
    "GENOME_SIZE",
    "BAIT_TERRITORY",
    "TARGET_TERRITORY",
    "BAIT_DESIGN_EFFICIENCY",
    "TOTAL_READS",
    "PF_READS",
    "PF_UNIQUE_READS",
    "PCT_PF_READS",
    "PCT_PF_UQ_READS",
    "PF_UQ_READS_ALIGNED",
    "PCT_PF_UQ_READS_ALIGNED",
    "PF_BASES_ALIGNED",
    "PF_UQ_BASES_ALIGNED",
    "ON_BAIT_BASES",
    "NEAR_BAIT_BASES",
    "OFF_BAIT_BASES",
    "ON_TARGET_BASES",
    "PCT_SELECTED_BASES",
    "PCT_OFF_BAIT",
    "ON_BAIT_VS_SELECTED",
    "MEAN_BAIT_COVERAGE",
    "MEAN_TARGET_COVERAGE",
    "PCT_USABLE_BASES_ON_BAIT",
    "PCT_USABLE_BASES_ON_TARGET",
    "FOLD_ENRICHMENT",
    "ZERO_CVG_TARGETS_PCT",
    "PCT_EXC_DUPE",
    "PCT_EXC_MAPQ",
    "PCT_EXC_BASEQ",
    "PCT_EXC_OVERLAP",
    "PCT_EXC_OFF_TARGET",
    "FOLD_80_BASE_PENALTY",
    "PCT_TARGET_BASES_1X",
    "PCT_TARGET_BASES_2X",
    "PCT_TARGET_BASES_10X",
    "PCT_TARGET_BASES_20X",
    "PCT_TARGET_BASES_30X",
    "PCT_TARGET_BASES_40X",
    "PCT_TARGET_BASES_50X",
    "PCT_TARGET_BASES_100X",
    "HS_LIBRARY_SIZE",
    "HS_PENALTY_10X",
    "HS_PENALTY_20X",
    "HS_PENALTY_30X",
    "HS_PENALTY_40X",
    "HS_PENALTY_50X",
    "HS_PENALTY_100X",
    "AT_DROPOUT",
    "GC_DROPOUT",
};

// Depth thresholds of the PCT_TARGET_BASES_*X columns, in column order.
const int kDepthGoals[8] = {1, 2, 10, 20, 30, 40, 50, 100};
// Coverage goals of the HS_PENALTY_*X columns, in column order.
const int kPenaltyGoals[6] = {10, 20, 30, 40, 50, 100};

// Six significant digits, the shorter of fixed and scientific notation.
std::string num(double v) { return metrics::format("%g", v); }

// Plain decimal integer, printed through long.
std::string num(int64_t v) { return metrics::format("%ld", static_cast<long>(v)); }

// Sorted, merged records of a loaded list by contig name.
TargetTable tableOf(const IntervalList& list)
{
    // getTargets fills one interval vector per contig name; empty intervals (start >= end) are
    // dropped, and so is any contig left with none.
    std::map<std::string, std::vector<NamedInterval>> all;
    list.getTargets(all);
    TargetTable t;
    for (auto& kv : all) {
        std::vector<NamedInterval> v;
        for (const NamedInterval& r : kv.second)
            if (r.start < r.end) v.push_back(r);
        if (!v.empty()) t.emplace(kv.first, std::move(v));
    }
    return t;
}

// Total interval length in bases: [100,150) and [200,210) give 60. Overlapping intervals would
// count twice, which is why the tables are built from merged lists.
int64_t territory(const TargetTable& t)
{
    int64_t sum = 0;
    for (const auto& kv : t)
        for (const NamedInterval& r : kv.second) sum += static_cast<int64_t>(r.end) - r.start;
    return sum;
}

} // namespace

static TemplateAlgoBuilder<HsMetricAlgo> hsMetricAlgoBuilder("HsMetricAlgo", "Metrics");

// ---------------------------------------------------------------------------
// Counting

ReadMetrics* HsMetricBuilder::create() { return new HsMetric(*this); }

// Holds pointers into the builder's options and tables, so the builder must outlive the metric.
// There are 256 quality bins, one per byte value, and coverage_cap + 1 coverage bins, the last of
// which collects every depth at or above the cap.
TargetMetric::TargetMetric(const HsMetricBuilder& b)
    : options(&b.options), baitSet(&b.baitSet), targets(&b.targets), nTargets(b.nTargets), baits(&b.baits),
      nBaits(b.nBaits), baseQualityHistogram(256, 0),
      coverageHistogram(static_cast<size_t>(b.options.coverage_cap) + 1, 0)
{}

// Puts into out the intervals of r that overlap [s, e) once each is widened by m on both sides.
// With m = 50, a read [240,260) hits both [100,200) and [300,400). c is a cursor kept by the
// caller between calls.
void TargetMetric::collectOverlaps(Locus s, Locus e, const std::vector<NamedInterval>& r, int32_t& c, int32_t m,
                                   std::vector<const NamedInterval*>& out)
{
    out.clear();
    const int64_t n = static_cast<int64_t>(r.size());
    // A negative cursor starts again from the first interval; a cursor past the end finds nothing.
    if (c < 0) c = 0;
    if (c >= n) return;
    // Moves the cursor for good past intervals that end more than m before s. It never moves back,
    // so reads of one contig must arrive in ascending start order, or earlier intervals are
    // missed.
    while (static_cast<int64_t>(s) > static_cast<int64_t>(r[c].end) + m) {
        if (++c >= n) return;
    }
    for (int64_t k = c; k < n; ++k) {
        const int64_t lo = std::max<int64_t>(s, static_cast<int64_t>(r[k].start) - m);
        const int64_t hi = std::min<int64_t>(e, static_cast<int64_t>(r[k].end) + m);
        // The scan stops at the first interval starting more than m past e; intervals are sorted
        // by start, so none later can overlap.
        if (hi > lo)
            out.push_back(&r[k]);
        else if (static_cast<int64_t>(r[k].start) - m > static_cast<int64_t>(e))
            break;
    }
}

// Counts the bases this read shares with its mate, from the mate's start on. It returns 0 unless
// the read is paired, its mate is mapped, and the read starts first; when both start at the same
// position, only the mate that is not read 1 counts. For example, a read at 100 with 50M and its
// mate at 130 give 150 - 130 = 20.
int64_t TargetMetric::countMateOverlap(const Read* read)
{
    if (!(read->flag & BAM_FPAIRED) || (read->flag & BAM_FMUNMAP)) return 0;
    const int64_t s = read->pos, m = read->mpos;
    if (s > m || (s == m && (read->flag & BAM_FREAD1))) return 0;
    int64_t sum = 0;
    Read::SegmentIter it;
    read->initSegmentIter(it, static_cast<Locus>(read->pos), read->end, SegMatch | SegInsertion | SegDeletion);
    while (read->nextSegment(it)) {
        // A segment ending before the mate's start adds nothing. Matches add only their part from
        // the mate's start on, deletions add their whole length, and insertions are walked but
        // never add.
        if (it.eloc < m) continue;
        if (it.type == SegMatch)
            sum += it.eloc - std::max<int64_t>(it.sloc, m);
        else if (it.type == SegDeletion)
            sum += it.eloc - it.sloc;
    }
    // A negative sum is only reported; it is still returned.
    if (sum < 0) std::fprintf(stderr, "Error in counting overlapping bases!\n");
    return sum;
}

// Secondary reads are ignored. Only primary reads add to the read counts, while supplementary
// alignments do add aligned bases. Targets match with no margin and baits with nearDistance, so a
// read close to a bait counts as near bait, not off bait.
void TargetMetric::handleRead(const BAMRead* br, const std::string&, Locus)
{
    const Read* read = br;
    const uint32_t flag = read->flag;
    if (flag & BAM_FSECONDARY) return;
    const bool supplementary = (flag & BAM_FSUPPLEMENTARY) != 0;
    const bool dup = (flag & BAM_FDUP) != 0;
    if (!supplementary) {
        ++TOTAL_READS;
        if (!(flag & BAM_FQCFAIL)) {
            ++PF_READS;
            pfBases += read->len;
            if (!dup) ++PF_UNIQUE_READS;
        }
    }
    // QC-failed, unmapped or unplaced reads stop here, after the read counts.
    if ((flag & (BAM_FQCFAIL | BAM_FUNMAP)) || read->pos < 0) return;

    const Locus S = static_cast<Locus>(read->pos), E = read->end;
    const char* contig = read->getContigName();
    // Contigs are compared by pointer, so each read of one contig must return the same name
    // pointer.
    if (contig != cursorContig) {
        // A new contig: its records, and the cursors from their start.
        cursorContig = contig;
        contigTargets = contigBaits = nullptr;
        if (contig != nullptr) {
            auto t = targets->find(contig);
            if (t != targets->end()) contigTargets = &t->second;
            auto b = baits->find(contig);
            if (b != baits->end()) contigBaits = &b->second;
        }
        // The cursors start again at the new contig's first interval.
        targetCursor = baitCursor = 0;
    }
    targetHits.clear();
    baitHits.clear();
    if (contigTargets != nullptr) collectOverlaps(S, E, *contigTargets, targetCursor, 0, targetHits);
    if (contigBaits != nullptr) collectOverlaps(S, E, *contigBaits, baitCursor, options->nearDistance, baitHits);

    // The flag test 0x4D == 0x41 keeps paired first-of-pair reads with both ends mapped; such
    // pairs touching a bait (margin included) feed the library size estimate.
    if (!supplementary && (flag & 0x4D) == 0x41 && !baitHits.empty()) {
        ++selectedPairs;
        if (!dup) ++selectedUniquePairs;
    }

    // Aligned bases are matched bases only; insertions, deletions and clips are left out.
    int64_t aligned = 0;
    Read::SegmentIter it;
    read->initSegmentIter(it, S, E, SegMatch);
    while (read->nextSegment(it))
        if (it.eloc > it.sloc) aligned += it.eloc - it.sloc;
    PF_BASES_ALIGNED += aligned;
    // Duplicate bases are summed as a count here and become a fraction in finalize.
    if (dup)
        PCT_EXC_DUPE += static_cast<double>(aligned);
    else
        PF_UQ_BASES_ALIGNED += aligned;

    if (baitHits.empty()) {
        OFF_BAIT_BASES += aligned;
    } else {
        // The bases inside a bait interval are on bait; the rest of a read that comes within the
        // margin is near bait.
        int64_t on = 0;
        for (const NamedInterval* bait : baitHits) {
            if (bait->end <= S) continue;
            if (bait->start >= E) break;
            read->initSegmentIter(it, S, E, SegMatch);
            while (read->nextSegment(it)) {
                const int64_t lo = std::max<int64_t>(it.sloc, bait->start);
                const int64_t hi = std::min<int64_t>(it.eloc, bait->end);
                if (hi > lo) on += hi - lo;
            }
        }
        ON_BAIT_BASES += on;
        NEAR_BAIT_BASES += aligned - on;
    }
    // Duplicates leave after the bait counts, so those counts include duplicates while the
    // reads-aligned and depth counts do not.
    if (dup) return;
    if (!supplementary) ++PF_UQ_READS_ALIGNED;
    // Low mapping quality excludes all the read's aligned bases at once.
    if (read->mapq < options->min_map_qual) {
        PCT_EXC_MAPQ += static_cast<double>(aligned);
        return;
    }

    // The read that starts first carries the overlap with its mate (of two
    // starting together, the second of the pair); its end is clipped by it.
    Locus E2 = E;
    if (options->clip_overlapping_reads) {
        const int64_t overlap = countMateOverlap(read);
        PCT_EXC_OVERLAP += static_cast<double>(overlap);
        // Clipping works in reference coordinates: S = 100, E = 150 and an overlap of 20 give E2 =
        // 130, and an overlap of 50 or more leaves nothing.
        if (overlap > 0) E2 = overlap >= static_cast<int64_t>(E) - S ? S : E - static_cast<Locus>(overlap);
    }
    if (E2 <= S) return;

    const uint8_t* quals = reinterpret_cast<const uint8_t*>(read->quals());
    const int32_t minBaseQual = options->min_base_qual;
    // Paired with mate mapped (flags 0x1 set and 0x8 clear); these on-target bases feed
    // onTargetPairedBases for hsPenaltyAt.
    const bool pairedMateMapped = (flag & 0x9) == 0x1;
    const NamedInterval* depthTarget = nullptr;
    std::vector<int32_t>* depthOf = nullptr;
    read->initSegmentIter(it, S, E, SegMatch);
    while (read->nextSegment(it)) {
        // Segments are sorted by position but the loop continues rather than breaks, so nothing
        // past E2 is counted.
        if (static_cast<Locus>(it.sloc) >= E2) continue;
        const Locus stop = std::min<Locus>(static_cast<Locus>(it.eloc), E2);
        for (Locus i = static_cast<Locus>(it.sloc); i < stop; ++i) {
            const int32_t off = it.soff + static_cast<int32_t>(i - static_cast<Locus>(it.sloc));
            // off is the base's index in the read; a read without qualities, or an index past its
            // length, gives quality 0 and the base is excluded.
            const int q = quals != nullptr && off < read->len ? quals[off] : 0;
            // Each base is excluded for one reason at most: quality first,
            // then position.
            if (q <= 2) {
                // Bases of quality 2 or less count only as excluded; they never enter the quality
                // histogram.
                PCT_EXC_BASEQ += 1;
                continue;
            }
            const bool lowQual = q < minBaseQual;
            // A low-quality base is still counted once in the quality histogram for each target
            // containing it, but it adds no depth.
            if (lowQual) PCT_EXC_BASEQ += 1;
            bool onTarget = false;
            for (const NamedInterval* t : targetHits) {
                if (t->start > i || t->end <= i) continue;
                ++baseQualityHistogram[static_cast<size_t>(q)];
                if (lowQual) continue;
                ++ON_TARGET_BASES;
                if (pairedMateMapped) ++onTargetPairedBases;
                onTarget = true;
                // The depth vector of the target met last (map nodes stay put).
                if (t != depthTarget) {
                    depthTarget = t;
                    depthOf = &hqDepth[t];
                    // Depth vectors are keyed by the interval's address in the builder's table,
                    // which every metric from that builder shares, so merge can match them. Each
                    // vector is sized to the target length on first use.
                    if (depthOf->empty()) depthOf->assign(t->end - t->start, 0);
                }
                int32_t& x = (*depthOf)[i - t->start];
                // Depth saturates at INT32_MAX instead of wrapping.
                if (x < INT32_MAX) ++x;
            }
            // A good-quality base in no target counts as excluded off target.
            if (!onTarget && !lowQual) PCT_EXC_OFF_TARGET += 1;
        }
    }
}

// A reference dynamic_cast throws std::bad_cast when other is not a TargetMetric. Only raw
// counters are summed; the derived fractions and coverageHistogram are left alone, since finalize
// computes them from the sums.
void TargetMetric::merge(const ReadMetrics& other)
{
    const auto& r = dynamic_cast<const TargetMetric&>(other);
    TOTAL_READS += r.TOTAL_READS;
    PF_READS += r.PF_READS;
    pfBases += r.pfBases;
    PF_UNIQUE_READS += r.PF_UNIQUE_READS;
    selectedPairs += r.selectedPairs;
    selectedUniquePairs += r.selectedUniquePairs;
    PF_UQ_READS_ALIGNED += r.PF_UQ_READS_ALIGNED;
    PF_UQ_BASES_ALIGNED += r.PF_UQ_BASES_ALIGNED;
    ON_BAIT_BASES += r.ON_BAIT_BASES;
    NEAR_BAIT_BASES += r.NEAR_BAIT_BASES;
    OFF_BAIT_BASES += r.OFF_BAIT_BASES;
    ON_TARGET_BASES += r.ON_TARGET_BASES;
    onTargetPairedBases += r.onTargetPairedBases;
    // A target with no depth here takes a copy of the other's vector; otherwise the vectors must
    // have the same length and are added per base, saturating at INT32_MAX.
    for (const auto& kv : r.hqDepth) {
        std::vector<int32_t>& d = hqDepth[kv.first];
        if (d.empty()) {
            d = kv.second;
            continue;
        }
        if (d.size() != kv.second.size()) throw RuntimeError(format_error("depth_ref.size() != size"));
        for (size_t i = 0; i < d.size(); ++i) {
            const int64_t sum = static_cast<int64_t>(d[i]) + kv.second[i];
            d[i] = static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
        }
    }
    // The histogram sizes match, since both come from the same builder; the bound keeps the loop
    // inside the shorter one anyway.
    for (size_t i = 0; i < baseQualityHistogram.size() && i < r.baseQualityHistogram.size(); ++i)
        baseQualityHistogram[i] += r.baseQualityHistogram[i];
    PF_BASES_ALIGNED += r.PF_BASES_ALIGNED;
    PCT_EXC_DUPE += r.PCT_EXC_DUPE;
    PCT_EXC_MAPQ += r.PCT_EXC_MAPQ;
    PCT_EXC_BASEQ += r.PCT_EXC_BASEQ;
    PCT_EXC_OVERLAP += r.PCT_EXC_OVERLAP;
    PCT_EXC_OFF_TARGET += r.PCT_EXC_OFF_TARGET;
}

// Clears the derived values and the cursor state too, so a reused metric starts each contig from
// its first interval.
void TargetMetric::reset()
{
    TOTAL_READS = PF_READS = pfBases = PF_UNIQUE_READS = selectedPairs = selectedUniquePairs = 0;
    PF_UQ_READS_ALIGNED = PF_UQ_BASES_ALIGNED = ON_BAIT_BASES = NEAR_BAIT_BASES = OFF_BAIT_BASES = 0;
    ON_TARGET_BASES = onTargetPairedBases = PF_BASES_ALIGNED = 0;
    PCT_EXC_DUPE = PCT_EXC_MAPQ = PCT_EXC_BASEQ = PCT_EXC_OVERLAP = PCT_EXC_OFF_TARGET = 0;
    PCT_PF_READS = PCT_PF_UQ_READS = PCT_PF_UQ_READS_ALIGNED = PCT_SELECTED_BASES = PCT_OFF_BAIT = 0;
    ON_BAIT_VS_SELECTED = MEAN_BAIT_COVERAGE = FOLD_ENRICHMENT = MEAN_TARGET_COVERAGE = ZERO_CVG_TARGETS_PCT = 0;
    FOLD_80_BASE_PENALTY = AT_DROPOUT = GC_DROPOUT = 0;
    std::fill(std::begin(PCT_TARGET_BASES), std::end(PCT_TARGET_BASES), 0.0);
    targetCursor = baitCursor = 0;
    cursorContig = nullptr;
    contigTargets = contigBaits = nullptr;
    hqDepth.clear();
    std::fill(baseQualityHistogram.begin(), baseQualityHistogram.end(), 0);
    std::fill(coverageHistogram.begin(), coverageHistogram.end(), 0);
}

// ---------------------------------------------------------------------------
// Summary

void TargetMetric::finalize()
{
    // With no reads at all, every derived value, the coverage histogram included, stays zero.
    if (TOTAL_READS == 0) return;
    const double total = static_cast<double>(TOTAL_READS);
    PCT_PF_READS = static_cast<double>(PF_READS) / total;
    PCT_PF_UQ_READS = static_cast<double>(PF_UNIQUE_READS) / total;
    if (PF_UNIQUE_READS > 0)
        PCT_PF_UQ_READS_ALIGNED = static_cast<double>(PF_UQ_READS_ALIGNED) / static_cast<double>(PF_UNIQUE_READS);
    // Selected bases are on-bait plus near-bait bases; all is every aligned base counted by
    // handleRead.
    const double selected = static_cast<double>(ON_BAIT_BASES + NEAR_BAIT_BASES);
    const double all = selected + static_cast<double>(OFF_BAIT_BASES);
    if (all > 0) {
        PCT_SELECTED_BASES = selected / all;
        PCT_OFF_BAIT = static_cast<double>(OFF_BAIT_BASES) / all;
    }
    if (selected > 0) ON_BAIT_VS_SELECTED = static_cast<double>(ON_BAIT_BASES) / selected;
    if (baitSet->baitTerritory > 0) {
        MEAN_BAIT_COVERAGE = static_cast<double>(ON_BAIT_BASES) / static_cast<double>(baitSet->baitTerritory);
        // FOLD_ENRICHMENT compares the on-bait share of aligned bases with the bait share of the
        // genome: 1e6 on bait of 2e6 aligned, with 1e6 bait bases in 3e9, gives 0.5 / (1/3000) =
        // 1500.
        if (baitSet->genomeSize > 0 && all > 0)
            FOLD_ENRICHMENT = (static_cast<double>(ON_BAIT_BASES) / all) /
                              (static_cast<double>(baitSet->baitTerritory) / static_cast<double>(baitSet->genomeSize));
    }
    // When envSetting returns non-null, writes each target with a positive depth sum to stderr as
    // contig:start-end:sum: followed by its per-base depths.
    if (envSetting("DEBUG_DUMP", "debugDump") != nullptr) {
        for (const auto& kv : *targets)
            for (const NamedInterval& t : kv.second) {
                auto d = hqDepth.find(&t);
                if (d == hqDepth.end()) continue;
                int64_t sum = 0;
                for (int32_t x : d->second) sum += x;
                if (sum <= 0) continue;
                std::string line = metrics::format("%s:%u-%u:%ld:", kv.first.c_str(), t.start + 1, t.end, (long)sum);
                for (size_t i = 0; i < d->second.size(); ++i) {
                    if (i > 0) line += ", ";
                    line += std::to_string(d->second[i]);
                }
                line += '\n';
                std::fputs(line.c_str(), stderr);
            }
    }
    // The exclusion counts become fractions of all PF aligned bases, duplicates included.
    if (PF_BASES_ALIGNED > 0) {
        const double a = static_cast<double>(PF_BASES_ALIGNED);
        PCT_EXC_DUPE /= a;
        PCT_EXC_MAPQ /= a;
        PCT_EXC_BASEQ /= a;
        PCT_EXC_OVERLAP /= a;
        PCT_EXC_OFF_TARGET /= a;
    }
    // computeTargetCoverage must run before HsMetric's penalties, which read MEAN_TARGET_COVERAGE
    // and FOLD_80_BASE_PENALTY.
    computeTargetCoverage();
    computeGcDropout();
}

// D is a histogram of per-base depth over all target bases. A target with no depth adds its whole
// length at depth 0, while coverageHistogram folds depths at or above the cap into its last bin.
void TargetMetric::computeTargetCoverage()
{
    // Starts with 1024 bins and grows to the largest depth seen.
    std::vector<int64_t> D(1024, 0);
    int64_t n = 0, T = 0, zero = 0, covered = 0, depthSum = 0;
    int64_t atLeast[8] = {};
    const size_t cap = coverageHistogram.size() - 1;
    for (const auto& kv : *targets)
        for (const NamedInterval& t : kv.second) {
            ++n;
            const int64_t len = static_cast<int64_t>(t.end) - t.start;
            T += len;
            auto d = hqDepth.find(&t);
            bool any = false;
            if (d != hqDepth.end())
                for (int32_t x : d->second)
                    if (x != 0) {
                        any = true;
                        break;
                    }
            if (!any) {
                // Its bases have depth 0, in the percentile as everywhere.
                ++zero;
                coverageHistogram[0] += len;
                D[0] += len;
                continue;
            }
            covered += len;
            for (int32_t x : d->second) {
                if (static_cast<size_t>(x) >= D.size()) D.resize(static_cast<size_t>(x) + 1, 0);
                ++D[static_cast<size_t>(x)];
                ++coverageHistogram[std::min(static_cast<size_t>(x), cap)];
                depthSum += x;
                for (int g = 0; g < 8; ++g)
                    if (x >= kDepthGoals[g]) ++atLeast[g];
            }
        }
    // The depth sum is divided by the bait set's targetTerritory, not by T, and only when some
    // target has depth.
    if (covered > 0 && baitSet->targetTerritory > 0)
        MEAN_TARGET_COVERAGE = static_cast<double>(depthSum) / static_cast<double>(baitSet->targetTerritory);
    int64_t c = 0;
    for (int64_t x : D) c += x;
    // t is 20% of the target bases, rounded down; the smallest depth i at which the cumulative
    // count reaches t gives mean / i. For 10 bases with depths 0 (1 base), 5 (3) and 10 (6), t = 2
    // and the sum reaches 4 at i = 5, so the mean of 7.5 gives 1.5. If D[0] alone reaches t, the
    // penalty stays 0.
    const int64_t t = std::max<int64_t>(0, static_cast<int64_t>(std::floor(0.2 * static_cast<double>(c))));
    if (D[0] < t) {
        int64_t sum = D[0];
        size_t i = 1;
        for (; i < D.size(); ++i) {
            sum += D[i];
            if (sum >= t) break;
        }
        FOLD_80_BASE_PENALTY = MEAN_TARGET_COVERAGE / static_cast<double>(i);
    }
    // The share of targets with no depth at any base.
    if (nTargets > 0 && n > 0) ZERO_CVG_TARGETS_PCT = static_cast<double>(zero) / static_cast<double>(n);
    if (T != 0)
        for (int g = 0; g < 8; ++g) PCT_TARGET_BASES[g] = static_cast<double>(atLeast[g]) / static_cast<double>(T);
}

// Puts targets into 101 bins by GC percentage; each bin gets its territory and its summed depth.
// Wherever a bin's share of depth falls below its share of territory, the gap in percent adds to
// AT_DROPOUT for bins up to 50 and to GC_DROPOUT from 50 up, so bin 50 counts in both. A bin with
// 10% of the territory and 4% of the depth adds 6.
void TargetMetric::computeGcDropout()
{
    int64_t terr[101] = {}, depth[101] = {};
    for (const auto& kv : *targets) {
        auto gc = baitSet->targetGc.find(kv.first);
        for (size_t k = 0; k < kv.second.size(); ++k) {
            const NamedInterval& t = kv.second[k];
            // The GC fraction is found by contig and index, which matches because the constructor
            // built targetGc from the same table in the same order; when none is found, 0.5 is
            // used.
            const double f = gc != baitSet->targetGc.end() && k < gc->second.size() ? gc->second[k] : 0.5;
            const int bin = std::clamp(static_cast<int>(std::round(f * 100)), 0, 100);
            if (t.start < t.end) terr[bin] += t.end - t.start;
            auto d = hqDepth.find(&t);
            if (d != hqDepth.end())
                for (int32_t x : d->second) depth[bin] += x;
        }
    }
    int64_t totalTerr = 0, totalDepth = 0;
    for (int b = 0; b <= 100; ++b) {
        totalTerr += terr[b];
        totalDepth += depth[b];
    }
    // With no territory or no depth, both dropouts stay 0.
    if (totalTerr == 0 || totalDepth == 0) return;
    for (int b = 0; b <= 100; ++b) {
        const double x = (static_cast<double>(depth[b]) / static_cast<double>(totalDepth) -
                          static_cast<double>(terr[b]) / static_cast<double>(totalTerr)) *
                         100;
        if (x < 0) {
            if (b <= 50) AT_DROPOUT -= x;
            if (b >= 50) GC_DROPOUT -= x;
        }
    }
}

// Solves u/X - 1 + exp(-n/X) = 0 for the library size X, with n pairs and u unique pairs. When n
// equals u, the result is 0. f is positive at X = u and negative for large X, so the root is
// bracketed.
int64_t HsMetric::estimateLibrarySize(int64_t n, int64_t u)
{
    if (n - u <= 0 || n <= 0) return 0;
    const double dn = static_cast<double>(n), du = static_cast<double>(u);
    auto f = [&](double x) { return du / x - 1 + std::exp(-dn / x); };
    // Gives -1 for u of zero or less, or when f at X = u is NaN.
    if (u <= 0 || !(f(du) >= 0)) {
        std::fprintf(stderr,
                     "HsMetricAlgo: Invalid values for pairs and unique pairs: %ld, %ld; "
                     "HS_LIBRARY_SIZE and the HS_PENALTY columns are set to -1\n",
                     (long)n, (long)u);
        return -1;
    }
    // Bisects on the ratio X/u: the lower bound is 1, and the upper bound starts at 100 and grows
    // tenfold until f is negative. After 40 halvings, the midpoint times u is returned, truncated.
    double M = 100, m = 1;
    while (f(M * du) >= 0) M *= 10;
    for (int k = 0; k < 40; ++k) {
        const double r = (m + M) / 2;
        const double v = f(r * du);
        if (v == 0) break;
        if (v > 0)
            m = r;
        else if (v < 0)
            M = r;
    }
    return static_cast<int64_t>(du * (m + M) / 2);
}

// Returns -1 for an unknown library (L < 0) and 0 for L = 0. p is the paired on-target coverage, q
// the on-target share of unique aligned bases, and G = goal / p * F the coverage multiple needed.
// It then searches for x at which the expected unique pairs, L(1 - exp(-pairs*x/L)) / unique,
// reach G.
double HsMetric::hsPenaltyAt(int64_t L, int goal) const
{
    if (L <= 0) return L < 0 ? -1 : 0;
    const double p = baitSet->targetTerritory > 0
                         ? static_cast<double>(onTargetPairedBases) / static_cast<double>(baitSet->targetTerritory)
                         : 0;
    const double q =
        PF_UQ_BASES_ALIGNED > 0 ? static_cast<double>(ON_TARGET_BASES) / static_cast<double>(PF_UQ_BASES_ALIGNED) : 0;
    const double F = FOLD_80_BASE_PENALTY;
    double G = 0;
    bool up = false;
    if (p > 0) {
        G = (goal / p) * F;
        up = G >= 1;
    }
    const double dl = static_cast<double>(L), pairs = static_cast<double>(selectedPairs),
                 unique = static_cast<double>(selectedUniquePairs);
    // Starting at x = G, the search walks in unit steps and halves the step and turns back on each
    // overshoot, stopping within 0.1% of G or after 10000 steps.
    double x = G, step = 1;
    bool found = false;
    for (int k = 0; k < 10000; ++k) {
        const double y = dl * (1 - std::exp(-(pairs * x) / dl)) / unique;
        if (std::fabs(y - G) <= 0.001 * G) {
            found = true;
            break;
        }
        if ((y > G && up) || (y < G && !up)) {
            step /= 2;
            up = !up;
        }
        x += up ? step : -step;
    }
    // A search that never converged gives -1; so does p = 0, where G = 0 converges at once with w
    // = 0.
    if (!found || x == -1) return -1;
    const double w = pairs * x;
    if (w > 0) {
        const double e = G * unique / w;
        if (e > 0 && q > 0) return (1 / e) * F * (1 / q);
    }
    return -1;
}

// The base finalize runs first, because hsPenaltyAt needs its FOLD_80_BASE_PENALTY.
void HsMetric::finalize()
{
    TargetMetric::finalize();
    if (baitSet->baitTerritory > 0)
        BAIT_DESIGN_EFFICIENCY =
            static_cast<double>(baitSet->targetTerritory) / static_cast<double>(baitSet->baitTerritory);
    // The usable fractions divide by all PF bases, the full lengths of primary PF reads.
    if (pfBases > 0) {
        PCT_USABLE_BASES_ON_BAIT = static_cast<double>(ON_BAIT_BASES) / static_cast<double>(pfBases);
        PCT_USABLE_BASES_ON_TARGET = static_cast<double>(ON_TARGET_BASES) / static_cast<double>(pfBases);
    }
    HS_LIBRARY_SIZE = estimateLibrarySize(selectedPairs, selectedUniquePairs);
    for (int g = 0; g < 6; ++g) HS_PENALTY[g] = hsPenaltyAt(HS_LIBRARY_SIZE, kPenaltyGoals[g]);
}

// Every column name is followed by a tab, so the header ends with one, as the value row does.
void HsMetric::getTitles(std::vector<std::string>& titles) const
{
    std::string t;
    for (const char* c : kColumns) {
        t += c;
        t += '\t';
    }
    titles.assign({t, "coverage\tcount\tbaseq_count"});
}

// The summary row is the bait set name, each value with a tab before it, and a trailing tab.
// Histogram row i holds depth i's base count and the count of on-target bases of quality i. Only
// coverage_cap + 1 rows are written, so qualities above the cap never appear.
void HsMetric::getTextOutputs(std::vector<std::vector<std::string>>& tables) const
{
    tables.assign(2, std::vector<std::string>());
    const BaitSetInfo& b = *baitSet;
    const std::string values[] = {
        num(b.genomeSize),
        num(b.baitTerritory),
        num(b.targetTerritory),
        num(BAIT_DESIGN_EFFICIENCY),
        num(TOTAL_READS),
        num(PF_READS),
        num(PF_UNIQUE_READS),
        num(PCT_PF_READS),
        num(PCT_PF_UQ_READS),
        num(PF_UQ_READS_ALIGNED),
        num(PCT_PF_UQ_READS_ALIGNED),
        num(PF_BASES_ALIGNED),
        num(PF_UQ_BASES_ALIGNED),
        num(ON_BAIT_BASES),
        num(NEAR_BAIT_BASES),
        num(OFF_BAIT_BASES),
        num(ON_TARGET_BASES),
        num(PCT_SELECTED_BASES),
        num(PCT_OFF_BAIT),
        num(ON_BAIT_VS_SELECTED),
        num(MEAN_BAIT_COVERAGE),
        num(MEAN_TARGET_COVERAGE),
        num(PCT_USABLE_BASES_ON_BAIT),
        num(PCT_USABLE_BASES_ON_TARGET),
        num(FOLD_ENRICHMENT),
        num(ZERO_CVG_TARGETS_PCT),
        num(PCT_EXC_DUPE),
        num(PCT_EXC_MAPQ),
        num(PCT_EXC_BASEQ),
        num(PCT_EXC_OVERLAP),
        num(PCT_EXC_OFF_TARGET),
        num(FOLD_80_BASE_PENALTY),
        num(PCT_TARGET_BASES[0]),
        num(PCT_TARGET_BASES[1]),
        num(PCT_TARGET_BASES[2]),
        num(PCT_TARGET_BASES[3]),
        num(PCT_TARGET_BASES[4]),
        num(PCT_TARGET_BASES[5]),
        num(PCT_TARGET_BASES[6]),
        num(PCT_TARGET_BASES[7]),
        num(HS_LIBRARY_SIZE),
        num(HS_PENALTY[0]),
        num(HS_PENALTY[1]),
        num(HS_PENALTY[2]),
        num(HS_PENALTY[3]),
        num(HS_PENALTY[4]),
        num(HS_PENALTY[5]),
        num(AT_DROPOUT),
        num(GC_DROPOUT),
    };
    // One value per column except BAIT_SET, which is b.name.
    static_assert(sizeof(values) / sizeof(values[0]) == sizeof(kColumns) / sizeof(kColumns[0]) - 1);
    std::string row = b.name;
    for (const std::string& v : values) row += '\t' + v;
    row += '\t';
    tables[0].push_back(row);
    const size_t rows = std::min(static_cast<size_t>(options->coverage_cap) + 1, coverageHistogram.size());
    for (size_t i = 0; i < rows; ++i)
        tables[1].push_back(metrics::format("%zu\t%ld\t%ld", i, (long)coverageHistogram[i],
                                            (long)(i < baseQualityHistogram.size() ? baseQualityHistogram[i] : 0)));
}

// ---------------------------------------------------------------------------
// The algo

std::string HsMetricAlgo::baitSetName(const std::string& path)
{
    // Drops the last extension, then the directories: "/data/exome.v2.bed" gives "exome.v2".
    std::string s = path;
    const size_t dot = s.rfind('.');
    if (dot != std::string::npos) s.erase(dot);
    const size_t slash = s.rfind('/');
    if (slash != std::string::npos) s.erase(0, slash + 1);
    return s;
}

const AlgoSpec& HsMetricAlgo::spec()
{
    using H = HsMetricAlgo;
    // The options table ends with a null row; coverage_cap must lie in 1..32767.
    static const OptionSpec rows[] = {
        optText("targets_list", "Targets location interval list file", ALGO_FIELD(H, targetsPath)).reads(),
        optText("baits_list", "Baits location interval list file", ALGO_FIELD(H, baitsPath)).reads(),
        optBool("clip_overlapping_reads", "Clip overlapping reads (default: true)",
                ALGO_FIELD(H, options.clip_overlapping_reads))
            .anyCase()
            .errorLead("clip_overlapping_reads possible values: {true, false}"),
        optInt("min_map_qual", "Minimum read mapping quality (default: 20)", ALGO_FIELD(H, options.min_map_qual)),
        optInt("min_base_qual", "Minimum base quality (default: 20)", ALGO_FIELD(H, options.min_base_qual)),
        // The histograms have coverage_cap + 1 rows.
        optInt("coverage_cap", "Maximum coverage limit for histogram", ALGO_FIELD(H, options.coverage_cap), 1, 32767),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{.options = rows,
                            .unknownOption = "invalid option ?",
                            .needs = METRICS_NEEDS,
                            .synopsis = "--targets_list targets --baits_list baits \\\n         hs_metrics.txt",
                            .readme = "HsMetricAlgo"};
    return s;
}

HsMetricAlgo::HsMetricAlgo(const AlgoContext& context, int argc, char** argv) : ReadMetricsAlgo(context, argc, argv)
{
    // When parseArguments returns false, the constructor returns without opening the output or
    // loading any list.
    if (!parseArguments(spec(), argc, argv)) return;
    if (targetsPath.empty() && baitsPath.empty())
        throw InvalidArgument(named_error(name, "missing options --targets_list and --baits_list"));
    if (targetsPath.empty()) targetsPath = baitsPath;
    if (baitsPath.empty()) baitsPath = targetsPath;

    out = openOutputFile(outputPath);
    if (out == nullptr)
        throw RuntimeError(named_error(name, "Failed to open file %s: %s", outputPath.c_str(),
                                       outputOpenFailure(outputPath, errno).c_str()));
    // The output file is opened and its header written before the lists are loaded, so a list
    // error leaves a file holding only the header.
    metrics::writeText(out, name, outputPath, headerLine + "\n");

    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    context.reference->getContigs(contigs, positions);

    // Loads one list, checking contig names against the reference only while loading, then merges
    // it, requires a Picard or BED type, and builds its table.
    auto load = [&](const std::string& path, std::unique_ptr<IntervalList>& list, TargetTable& table) {
        list.reset(new IntervalList());
        list->setKnownContigs(&positions);
        if (!list->load(path.c_str()))
            throw InvalidArgument(
                named_error(name, "cannot open interval list file %s: %s", path.c_str(), list->error.c_str()));
        list->setKnownContigs(nullptr);
        list->merge();
        if ((list->type & (IntervalList::TYPE_PICARD | IntervalList::TYPE_BED)) == 0)
            throw InvalidArgument(named_error(name, "invalid interval list file %s", path.c_str()));
        table = tableOf(*list);
    };
    TargetTable targetTable, baitTable;
    load(targetsPath, targetList, targetTable);
    load(baitsPath, baitList, baitTable);
    // Each list's contigs must match the reference; a result of zero or less throws, with the
    // list's error text when there is one.
    if (targetList->checkContigs(contigs) <= 0)
        throw RuntimeError(named_error(name, "the contigs in target list don't match the reference%s%s",
                                       targetList->error.empty() ? "" : ": ", targetList->error.c_str()));
    if (baitList->checkContigs(contigs) <= 0)
        throw RuntimeError(named_error(name, "the contigs in baits list don't match the reference%s%s",
                                       baitList->error.empty() ? "" : ": ", baitList->error.c_str()));

    BaitSetInfo info;
    info.name = baitSetName(baitsPath);
    info.baitTerritory = territory(baitTable);
    info.targetTerritory = territory(targetTable);
    for (const Contig& c : contigs) info.genomeSize += c.length;
    std::string bases;
    for (const auto& kv : targetTable) {
        std::vector<double>& gc = info.targetGc[kv.first];
        gc.assign(kv.second.size(), 0.5);
        // A negative contig length is taken as unknown and the target's end is used; otherwise the
        // target is clipped to the contig.
        const int64_t length = context.reference->contigLength(kv.first.c_str());
        for (size_t k = 0; k < kv.second.size(); ++k) {
            const NamedInterval& t = kv.second[k];
            const Locus end = length < 0 ? t.end : static_cast<Locus>(std::min<int64_t>(t.end, length));
            if (t.start >= end) continue;
            bases.assign(end - t.start, '\0');
            const int n = context.reference->fetch(kv.first.c_str(), t.start, end, &bases[0]);
            if (n < 0)
                throw RuntimeError(
                    named_error(name, "Failed to fetch reference %s:%u-%u", kv.first.c_str(), t.start + 1, end));
            // When no bases are fetched, the target keeps 0.5. Otherwise the GC fraction counts C
            // and G in either case over all n fetched bases, N included: ACGTNNGGCA gives 5/10.
            if (n == 0) continue;
            int64_t g = 0;
            for (int i = 0; i < n; ++i) {
                const char b = bases[static_cast<size_t>(i)];
                if (b == 'C' || b == 'G' || b == 'c' || b == 'g') ++g;
            }
            gc[k] = static_cast<double>(g) / n;
        }
    }
    // The tables are moved into the builder, so the per-contig GC vectors and the target vectors
    // stay in the same order for computeGcDropout.
    factories.push_back(std::make_unique<HsMetricBuilder>(options, info, std::move(targetTable), std::move(baitTable),
                                                          static_cast<int64_t>(targetList->count),
                                                          static_cast<int64_t>(baitList->count)));
    createMetrics();
}

HsMetricAlgo::~HsMetricAlgo() = default;
