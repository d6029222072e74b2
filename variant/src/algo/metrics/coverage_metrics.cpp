/*
 * Sets up and runs the depth-of-coverage metrics: it parses the options, gives every read group an
 * index per kind (sample, read group, library, platform, center) and builds, for each partition
 * mask, the groups those indices form. Each worker's Engine returns a Result holding its piece's
 * locus lines in a file, its counts and its gene counts. output() appends that file to the staged
 * per-locus table and merges the counts into `current` for the region under way. When the region
 * changes, output() folds `current` into `total` and flushes interval rows. The call order is the
 * constructor, init() to write the header, output() per piece in order, then finish() to write the
 * whole-run tables and put the locus table in place.
 */
#include "algo/metrics/coverage_metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "algo/metrics/read_metrics_algo.h"
#include "algo/metrics/refseq_table.h"
#include "algo/frame/option_set.h"
#include "algo/frame/part_merge.h"
#include "base/error.h"
#include "base/output_file.h"
#include "base/output_folder.h"
#include "base/timer.h"
#include "readdata/read_cache.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_header.h"

namespace {

// Index k here is bit k of a PartitionMask and slot k of ReadGroupKey::v, so the order must match
// the values[] array in the constructor: mask 1 is sample alone, mask 2 is readgroup alone.
const char* const kKindLong[kPartitionKinds] = {"sample", "readgroup", "library", "platform", "center"};
// Short forms used inside group names for every kind after the first, e.g. "_lb_" for library.
const char* const kKindShort[kPartitionKinds] = {"sm", "rg", "lb", "pl", "cn"};

// Largest histogram settings: depths index a table of high + 1 entries and
// bins are numbered in 16 bits.
constexpr int32_t kMaxHistogramHigh = 1000000;
constexpr int32_t kMaxBinCount = 10000;

// Passed to parseReadFlagMask with each read_flag_mask value given.
constexpr int32_t kLockedFlags = 0x320204;

std::string systemError(int err) { return std::strerror(err); }

} // namespace

// A static object, so it is built during static initialisation, with the names "CoverageMetrics"
// and "Metrics".
static TemplateAlgoBuilder<CoverageMetrics> coverageMetricsBuilder("CoverageMetrics", "Metrics");

// Splits on commas and ORs one bit per kind name, so repeated names are harmless. "sample,library"
// gives 1|4 = 5, and a trailing comma adds no token. Two commas in a row give an empty token,
// which is rejected as unknown. An empty value gives no tokens and returns mask 0.
PartitionMask CoverageMetrics::parsePartition(const std::string& name, const std::string& value)
{
    std::vector<std::string> tokens;
    size_t p = 0;
    for (;;) {
        const size_t comma = value.find(',', p);
        if (comma == std::string::npos) {
            if (p < value.size()) tokens.push_back(value.substr(p));
            break;
        }
        tokens.push_back(value.substr(p, comma - p));
        p = comma + 1;
    }
    PartitionMask mask = 0;
    for (const std::string& t : tokens) {
        int kind = -1;
        for (int k = 0; k < kPartitionKinds; ++k)
            if (t == kKindLong[k]) kind = k;
        // The message quotes the whole option value, not just the token that failed to match.
        if (kind < 0) throw InvalidArgument(named_error(name, "unknown partition %s", value.c_str()));
        mask |= 1 << kind;
    }
    // Bit 2 is readgroup: "readgroup" alone gives mask 2 and passes, while "readgroup,sample"
    // gives 3 and is rejected.
    if ((mask & 2) != 0 && mask != 2)
        throw InvalidArgument(
            named_error(name, "unsupported partition %s, readgroup cannot combine with the others", value.c_str()));
    return mask;
}

const AlgoSpec& CoverageMetrics::spec()
{
    using C = CoverageMetrics;
    // Built once on first call and shared by every instance; the handlers reach the instance
    // through algoOwner.
    static const OptionSpec rows[] = {
        optInt("min_map_qual", "Minimum mapping quality (default: -1)", ALGO_FIELD(C, options.minMapQual)),
        optInt("max_map_qual", "Maximum mapping quality (default: 2147483647)", ALGO_FIELD(C, options.maxMapQual)),
        optInt("min_base_qual", "Minimum base quality (default: -1)", ALGO_FIELD(C, options.minBaseQual)),
        optInt("max_base_qual", "Maximum base quality (default: 127)", ALGO_FIELD(C, options.maxBaseQual)),
        optInt("count_type", "Count type for overlapping reads (default: 0)", ALGO_FIELD(C, options.countType), 0, 2),
        optCustom("gene_list", 1, "Gene list file",
                  [](void* o, const char* v) {
                      C& c = algoOwner<C>(o);
                      // A second gene_list replaces the table loaded by the first, so the last
                      // file given is the one used.
                      c.geneTable = std::make_unique<RefSeqTable>();
                      if (!loadRefSeq(*c.geneTable, v))
                          throw InvalidArgument(named_error(c.name, "failed to load %s", v));
                  })
            .reads(),
        optFlag("overlapping_transcript_count_multiple", nullptr,
                ALGO_FIELD(C, options.overlappingTranscriptCountMultiple)),
        optFlag("print_base_counts", "Print base counts to per-locus output", ALGO_FIELD(C, options.printBaseCounts)),
        optFlag("omit_base_output", "Skip output at each base", ALGO_FIELD(C, options.omitBaseOutput)),
        optFlag("omit_locus_stat", "Skip statistics per locus", ALGO_FIELD(C, options.omitLocusStat)),
        optFlag("omit_interval_stat", "Skip statistics per interval", ALGO_FIELD(C, options.omitIntervalStat)),
        optFlag("omit_sample_stat", "Skip statistics per sample", ALGO_FIELD(C, options.omitSampleStat)),
        optFlag("include_ref_N", "Include sites with reference set to N", ALGO_FIELD(C, options.includeRefN)),
        optFlag("ignore_del_sites", "Ignore sites in deletions", ALGO_FIELD(C, options.ignoreDelSites)),
        optFlag("include_del", "Include deletions. Also add deletion counts", ALGO_FIELD(C, options.includeDel)),
        optCustom("partition", 1,
                  "Partition: readgroup or comma separated combination of\nsample, platform, library, center "
                  "(default: sample)",
                  [](void* o, const char* v) {
                      C& c = algoOwner<C>(o);
                      // partitionSet removes duplicate masks and keeps them sorted, which is what
                      // makes partitionMasks ascending.
                      c.partitionSet.insert(parsePartition(c.name, v));
                  }),
        [] {
            // cov_thresh may repeat: the custom handler appends each value instead of storing one
            // field, and the constructor supplies 15 only when none was given.
            OptionSpec r = optInt("cov_thresh", "Percent coverage threshold in statistics", OptionField{});
            r.field.type = FieldType::Int32; // appended to the list
            r.handler = [](void* o, const char* v) {
                C& c = algoOwner<C>(o);
                c.covThresh.push_back(intOption(c.name, "cov_thresh", v));
            };
            return r;
        }(),
        optInt("histogram_low", "Histogram lowest depth (default: 1)", ALGO_FIELD(C, layout.low), 0,
               kMaxHistogramHigh - 1),
        optInt("histogram_high", "Histogram highest depth (default: 500)", ALGO_FIELD(C, layout.high), 1,
               kMaxHistogramHigh),
        optInt("histogram_bin_count", "Histogram bin count for depth (default: 499)", ALGO_FIELD(C, layout.binCount), 1,
               kMaxBinCount),
        optWords("histogram_scale", "Histogram bin value scale: log or linear (default: log)",
                 ALGO_FIELD(C, layout.scale), "linear|log")
            .errorLead("unknown histogram_scale"),
        optCustom("read_flag_mask", 1, nullptr,
                  [](void* o, const char* v) {
                      int32_t& m = algoOwner<C>(o).options.readFlagMask;
                      // Each value is applied on top of the mask as it stands, starting from the
                      // CoverageOptions default, so repeated options build on each other.
                      m = parseReadFlagMask(m, v, kLockedFlags);
                  }),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{.options = rows,
                            .needs = INPUT_READS | INPUT_REFERENCE,
                            .synopsis = "[algo_options] depth",
                            .readme = "CoverageMetrics"};
    return s;
}

CoverageMetrics::CoverageMetrics(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    // Options are stored by their handlers during parsing, so the checks and defaults below see
    // the final values.
    outputPath = parseCommandLine(spec(), argc, argv).output;
    // Equal bounds such as low 5 and high 5 are rejected too, before layout.build() uses them.
    if (layout.high <= layout.low)
        throw InvalidArgument(named_error(name, "histogram_high (%s) must be above histogram_low (%s)",
                                          std::to_string(layout.high).c_str(), std::to_string(layout.low).c_str()));
    layout.build();

    if (covThresh.empty()) covThresh.push_back(15);
    // Mask 1 is the sample partition.
    if (partitionSet.empty()) partitionSet.insert(1);
    partitionMasks.assign(partitionSet.begin(), partitionSet.end());

    // Read-group tables: values in order of first appearance.
    const std::vector<ReadGroup>& rgs = context.readCache->header->readGroups;
    // For each kind, kindMaps turns a value string into a small index given in order of first
    // appearance, and kindNames turns it back. Read groups with samples A, B, A give A=0 and B=1
    // and sample indices 0, 1, 0.
    kindMaps.assign(kPartitionKinds, {});
    kindNames.assign(kPartitionKinds, {});
    readGroupKeys.assign(rgs.size(), ReadGroupKey());
    for (size_t i = 0; i < rgs.size(); ++i) {
        const char* values[kPartitionKinds] = {rgs[i].sample, rgs[i].id, rgs[i].library, rgs[i].platform,
                                               rgs[i].center};
        for (int k = 0; k < kPartitionKinds; ++k) {
            // A missing value leaves that kind at the ReadGroupKey default for this read group.
            if (values[k] == nullptr) continue;
            // emplace keeps the existing entry for a value already seen, so each value keeps its
            // first index.
            auto ins = kindMaps[k].emplace(values[k], static_cast<int32_t>(kindMaps[k].size()));
            if (ins.second) kindNames[k].push_back(values[k]);
            readGroupKeys[i].v[k] = ins.first->second;
        }
    }
    // The groups of every partition, found by inserting every read group's
    // key in read-group order.
    for (PartitionMask m : partitionMasks) {
        // offset is the count of groups in all earlier partitions, so the flat per-group arrays
        // can hold every partition one after another.
        Partition part;
        part.mask = m;
        part.name = partitionName(m);
        part.offset = groupCount;
        std::map<GroupKey, int32_t> found;
        // Read groups whose keys match under the mask collapse into one entry, so a partition has
        // as many groups as distinct keys.
        for (size_t i = 0; i < rgs.size(); ++i) found.emplace(GroupKey{&readGroupKeys[i], m}, 0);
        int32_t ordinal = 0;
        // Ordinals follow the std::map ordering of GroupKey, which is also the order of groups and
        // groupNames.
        for (auto& kv : found) {
            kv.second = ordinal++;
            part.groups.push_back(kv.first);
            part.groupNames.push_back(groupName(kv.first));
        }
        part.groupOf.resize(rgs.size());
        // Cannot miss, since every read group's key was inserted into found above.
        for (size_t i = 0; i < rgs.size(); ++i) part.groupOf[i] = found.at(GroupKey{&readGroupKeys[i], m});
        groupCount += part.groups.size();
        parts.push_back(std::move(part));
    }

    // Only total and the rank histograms carry depth bins; gene accumulators are built without
    // them.
    total = emptyAccumulator(true);
    if (geneTable != nullptr) {
        // Entry 0 collects counts under the name "UNKNOWN", so table gene i lives at index i + 1.
        genes.resize(geneTable->geneCount() + 1);
        genes[0].name = "UNKNOWN";
        for (size_t i = 0; i < geneTable->geneCount(); ++i) genes[i + 1].name = geneTable->gene(i).name;
        const CoverageAccumulator empty = emptyAccumulator(false);
        for (GeneCoverage& g : genes) g.coverage = empty;
        for (const std::string& contig : geneTable->contigs()) {
            // Only contigs with at least one exon segment are kept.
            std::vector<ExonSegment> segs = geneTable->exonSegments(contig, options.overlappingTranscriptCountMultiple);
            if (!segs.empty()) exonSegments.emplace(contig, std::move(segs));
        }
    }

    // The tables named after the output, one per partition: outputs too.
    for (PartitionMask m : partitionMasks) {
        std::vector<const char*> tables;
        if (!options.omitSampleStat) tables.insert(tables.end(), {"summary", "statistics"});
        if (!options.omitLocusStat)
            tables.insert(tables.end(), {"cumulative_coverage_counts", "cumulative_coverage_proportions"});
        if (!options.omitIntervalStat) tables.insert(tables.end(), {"interval_summary", "interval_statistics"});
        if (geneTable != nullptr) tables.push_back("gene_summary");
        // Each name has the form "<output>.<partition>_<table>", one file per selected table per
        // partition.
        for (const char* t : tables) declareOutput(tableFileName(m, t));
    }
    // Written beside its destination and renamed into place at the end of a
    // run that succeeded, like every other output.
    locusWritten = stageOutput(outputPath, OutputStreaming::Streams, name);
    // O_TRUNC clears anything already at the staged path; on failure that staging is discarded
    // before the error is raised.
    locusFd = ::open(locusWritten.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (locusFd < 0) {
        const int err = errno;
        discardOutput(locusWritten);
        throw RuntimeError(named_error(name, "Failed to open file %s: %s", outputPath.c_str(),
                                       outputOpenFailure(outputPath, err).c_str()));
    }
    // Columns: locus, total depth, one average per partition, then one depth per group (plus base
    // counts when asked for), in partition and group order.
    if (!options.omitBaseOutput) {
        std::string h = "Locus\tTotal_Depth";
        for (const Partition& p : parts) h += "\t" + p.name + "_Average_Depth";
        for (const Partition& p : parts)
            for (const std::string& g : p.groupNames) {
                h += "\t" + g + "_Depth";
                if (options.printBaseCounts) h += "\t" + g + "_base_counts";
            }
        locusHeader = h + "\n";
    }
}

// The header is written once the run has started: a write that fails (a full
// disk, the file size limit) is a failure of the run, not of its set-up.
void CoverageMetrics::init()
{
    Algo::init();
    // Writes nothing when omit_base_output left the header empty.
    writeLocus(locusHeader.data(), locusHeader.size());
}

CoverageMetrics::~CoverageMetrics()
{
    // Runs on every exit path. Interval files still open are closed, and if finish() did not get
    // as far as closing the locus table, its staged output is discarded.
    for (auto& kv : intervalSummaryFiles)
        if (kv.second.file != nullptr) std::fclose(kv.second.file);
    if (locusFd >= 0) {
        ::close(locusFd);
        discardOutput(locusWritten);
    }
}

std::string CoverageMetrics::groupName(const GroupKey& g) const
{
    auto value = [&](int k) -> std::string {
        const int32_t i = g.key->v[k];
        // A negative index, meaning the kind had no value for that read group, prints as "null".
        return i < 0 ? "null" : kindNames[static_cast<size_t>(k)][static_cast<size_t>(i)];
    };
    // The sample value leads whatever the mask, so mask 2 names a group like "A_rg_rg1" and mask 5
    // one like "A_lb_lib1".
    std::string s = value(0);
    for (int k = 1; k < kPartitionKinds; ++k)
        if ((g.mask & (1 << k)) != 0) s += std::string("_") + kKindShort[k] + "_" + value(k);
    return s;
}

std::string CoverageMetrics::tableFileName(PartitionMask mask, const char* suffix) const
{
    return outputPath + "." + partitionName(mask) + "_" + suffix;
}

CoverageAccumulator CoverageMetrics::emptyAccumulator(bool withBins) const
{
    // Every group of every partition is present even with zero counts. The rank histograms, one
    // per group count, are added only with bins and when locus statistics are kept.
    CoverageAccumulator a;
    for (const Partition& p : parts) {
        auto& groups = a.groups[p.mask];
        for (const GroupKey& g : p.groups) {
            GroupDepthHistogram& h = groups[g];
            if (withBins) {
                h.bins.assign(layout.size(), 0);
                h.layout = &layout;
            }
        }
        if (withBins && !options.omitLocusStat) {
            auto& ranks = a.ranks[p.mask];
            ranks.resize(p.groups.size());
            for (DepthHistogram& h : ranks) {
                h.bins.assign(layout.size(), 0);
                h.layout = &layout;
            }
        }
    }
    return a;
}

std::unique_ptr<Algo::Engine> CoverageMetrics::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    // index is unused; every engine shares this instance as its owner.
    return std::make_unique<Engine>(context, this);
}

void CoverageMetrics::writeLocus(const char* data, size_t n)
{
    // Loops until every byte is written, since write may write only part and may be interrupted. A
    // write of zero bytes is reported as EIO.
    while (n > 0) {
        const ssize_t w = ::write(locusFd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
            throw RuntimeError(named_error(name, "Failed to write to file %s: %s", outputPath.c_str(),
                                           systemError(w < 0 ? errno : EIO).c_str()));
        data += w;
        n -= static_cast<size_t>(w);
    }
}

void CoverageMetrics::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    static Timer* mergeTimer = Timer::get("CoverageMetrics::merge");
    Timer::Stage stage(mergeTimer);
    auto r = resultAs<Result>(std::move(result));
    if (r == nullptr) return;
    // Appending before merging keeps the per-locus lines in the order output() is called.
    if (!r->pieceFile.empty()) appendPartFile(name, r->pieceFile, locusFd, outputPath);
    Interval region{piece.contig, piece.start, piece.end};
    // Pieces with an interval are grouped by that interval; others by their own span.
    if (piece.interval != nullptr) region = *piece.interval;
    auto sameRegion = [&]() {
        // Regions match only if start, end and contig text are equal, and two null contigs count
        // as equal.
        if (region.start != currentRegion->start || region.end != currentRegion->end) return false;
        if (region.contig == nullptr || currentRegion->contig == nullptr)
            return region.contig == nullptr && currentRegion->contig == nullptr;
        return std::strcmp(region.contig, currentRegion->contig) == 0;
    };
    if (currentRegion == nullptr) {
        currentRegion = std::make_unique<Interval>(region);
        // First piece of the run: it starts the first region.
        current = std::move(r->coverage);
    } else if (sameRegion()) {
        current.merge(r->coverage);
    } else {
        // A new region: the previous one is complete, so it goes into total and gets its interval
        // rows before `current` is replaced.
        total.merge(current);
        flushRegion(*currentRegion, current);
        current = std::move(r->coverage);
        *currentRegion = region;
    }
    // Gene counts are merged per piece, whatever the region.
    for (auto& g : r->genes) genes[g.first].coverage.merge(g.second);
}

void CoverageMetrics::flushRegion(const Interval& region, const CoverageAccumulator& a)
{
    for (const auto& part : a.groups) {
        const PartitionMask m = part.first;
        // One rank histogram per group, created at the first region seen for the mask.
        auto& ranks = intervalRanks[m];
        if (ranks.empty()) {
            ranks.resize(part.second.size());
            for (DepthHistogram& h : ranks) {
                h.bins.assign(layout.size(), 0);
                h.layout = &layout;
            }
        }
        std::vector<int32_t> medians;
        for (const auto& g : part.second) medians.push_back(coverage::regionMedianBound(g.second));
        // Sorted descending so ranks[j] records the j+1-th highest group median. Medians 30, 10
        // and 0 add one to ranks[0] at the bin of 30, ranks[1] at 10 and ranks[2] at 0.
        std::sort(medians.begin(), medians.end(), [](int32_t x, int32_t y) { return x > y; });
        for (size_t j = 0; j < medians.size() && j < ranks.size(); ++j) {
            ranks[j].bins[layout.binOf(medians[j])] += 1;
            ranks[j].loci += 1;
        }
        // Ranks are counted even when interval rows are omitted, since writeIntervalStatistics
        // also checks the option.
        if (options.omitIntervalStat) continue;
        OpenTable& t = intervalSummaryFiles[m];
        // Opened lazily at the first region of the mask, with the header written once on opening.
        if (t.file == nullptr) {
            t.path = tableFileName(m, "interval_summary");
            t.file = openOutputFile(t.path);
            if (t.file == nullptr)
                throw RuntimeError(named_error(name, "Failed to open file %s: %s", t.path.c_str(),
                                               outputOpenFailure(t.path, errno).c_str()));
            metrics::writeText(t.file, name, t.path, summaryHeader("Target", part.second));
        }
        // Start is printed one higher and end as is: start 99 and end 200 print as "chr1:100-200".
        // A null contig prints as an empty name.
        std::string line =
            metrics::format("%s:%u-%u\t%ld\t%.2f", region.contig != nullptr ? region.contig : "", region.start + 1,
                            region.end, static_cast<long>(a.depthSum), coverage::mean(a.depthSum, a.loci));
        line += summaryGroups(part.second, a.loci, false);
        metrics::writeText(t.file, name, t.path, line);
    }
}

std::string CoverageMetrics::summaryHeader(const char* first,
                                           const std::map<GroupKey, GroupDepthHistogram>& groups) const
{
    // After the label column, each group gets total, mean, three quantiles and one column per
    // coverage threshold, in the same order summaryGroups writes values.
    std::string s = std::string(first) + "\ttotal_coverage\taverage_coverage";
    for (const auto& g : groups) {
        const std::string n = groupName(g.first);
        s += "\t" + n + "_total_cvg\t" + n + "_mean_cvg\t" + n + "_granular_Q1\t" + n + "_granular_median\t" + n +
             "_granular_Q3";
        for (int32_t t : covThresh) s += metrics::format("\t%s_%%_above_%d", n.c_str(), t);
    }
    return s + "\n";
}

// Means divide by `loci`, or by each group's own loci when groupLoci is set, as the gene summary
// does.
std::string CoverageMetrics::summaryGroups(const std::map<GroupKey, GroupDepthHistogram>& groups, int64_t loci,
                                           bool groupLoci) const
{
    std::string s;
    for (const auto& g : groups) {
        const GroupDepthHistogram& h = g.second;
        s += metrics::format("\t%ld\t%.2f\t%s\t%s\t%s", static_cast<long>(h.depthSum),
                             coverage::mean(h.depthSum, groupLoci ? h.loci : loci),
                             coverage::granularQuantile(h, 0.25).c_str(), coverage::granularQuantile(h, 0.5).c_str(),
                             coverage::granularQuantile(h, 0.75).c_str());
        for (int32_t t : covThresh) s += metrics::format("\t%.1f", coverage::percentAbove(h, t));
    }
    return s + "\n";
}

void CoverageMetrics::writeTable(const std::string& path, const std::string& text) const
{
    FILE* f = openOutputFile(path);
    if (f == nullptr)
        throw RuntimeError(
            named_error(name, "Failed to open file %s: %s", path.c_str(), outputOpenFailure(path, errno).c_str()));
    // A short write may leave errno at 0, so EIO stands in as the reported error.
    bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    int err = written ? 0 : (errno != 0 ? errno : EIO);
    if (std::fflush(f) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    if (std::ferror(f) && err == 0) err = EIO;
    // On any error the half-written file is discarded, not closed into place.
    if (err != 0) {
        discardOutputFile(f);
        throw RuntimeError(named_error(name, "Failed to write to file %s: %s", path.c_str(), systemError(err).c_str()));
    }
    if (closeOutputFile(f) != 0)
        throw RuntimeError(format_error("Failed to close file %s: %s", path.c_str(), systemError(errno).c_str()));
}

// One table per partition present in total. Group means divide by the loci of the whole run, and
// the Total row has no quantiles.
void CoverageMetrics::writeSummary()
{
    if (options.omitSampleStat) return;
    for (const auto& part : total.groups) {
        std::string s = "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3";
        for (int32_t t : covThresh) s += metrics::format("\t%%_bases_above_%d", t);
        s += "\n";
        for (const auto& g : part.second) {
            const GroupDepthHistogram& h = g.second;
            s += metrics::format("%s\t%ld\t%.2f\t%s\t%s\t%s", groupName(g.first).c_str(), static_cast<long>(h.depthSum),
                                 coverage::mean(h.depthSum, total.loci), coverage::granularQuantile(h, 0.25).c_str(),
                                 coverage::granularQuantile(h, 0.5).c_str(),
                                 coverage::granularQuantile(h, 0.75).c_str());
            for (int32_t t : covThresh) s += metrics::format("\t%.1f", coverage::percentAbove(h, t));
            s += "\n";
        }
        s += metrics::format("%s\t%ld\t%.2f\tN/A\tN/A\tN/A\n", "Total", static_cast<long>(total.depthSum),
                             coverage::mean(total.depthSum, total.loci));
        writeTable(tableFileName(part.first, "summary"), s);
    }
}

void CoverageMetrics::writeStatistics()
{
    if (options.omitSampleStat) return;
    for (const auto& part : total.groups) {
        if (part.second.empty()) continue;
        const size_t n = part.second.begin()->second.bins.size();
        std::string s = "Source_of_reads";
        // n bins give n - 1 bounded columns plus a last open one. With three bins the columns are
        // bound 0 to 1, bound 1 to 2, and bound 2 to inf.
        for (size_t j = 1; j < n; ++j) s += metrics::format("\tfrom_%d_to_%d)", layout.bound(j - 1), layout.bound(j));
        if (n > 0) s += metrics::format("\tfrom_%d_to_inf", layout.bound(n - 1));
        s += "\n";
        for (const auto& g : part.second) {
            s += "sample_" + groupName(g.first);
            for (int64_t c : g.second.bins) s += metrics::format("\t%ld", static_cast<long>(c));
            s += "\n";
        }
        writeTable(tableFileName(part.first, "statistics"), s);
    }
}

void CoverageMetrics::writeCumulativeCoverage()
{
    if (options.omitLocusStat) return;
    // Counts use the rank histograms, so row NSamples_j relates to the j-th highest group per
    // locus.
    for (const auto& part : total.ranks) {
        if (part.second.empty()) continue;
        const size_t n = part.second[0].bins.size();
        std::string s;
        for (size_t i = 0; i < n; ++i) s += metrics::format("\tgte_%d", layout.bound(i));
        s += "\n";
        for (size_t j = 1; j <= part.second.size(); ++j) {
            s += metrics::format("NSamples_%lu", static_cast<unsigned long>(j));
            const std::vector<int64_t>& bins = part.second[j - 1].bins;
            int64_t sum = 0;
            std::vector<int64_t> tail(n, 0);
            // tail[i] is the sum of bins i through n - 1, the count at or above bound i: bins
            // {5,3,2} give {10,5,2}.
            for (size_t i = n; i-- > 0;) tail[i] = (sum += i < bins.size() ? bins[i] : 0);
            for (size_t i = 0; i < n; ++i) s += metrics::format("\t%ld", static_cast<long>(tail[i]));
            s += "\n";
        }
        writeTable(tableFileName(part.first, "cumulative_coverage_counts"), s);
    }
    for (const auto& part : total.groups) {
        if (part.second.empty()) continue;
        const size_t n = part.second.begin()->second.bins.size();
        std::string s;
        for (size_t i = 0; i < n; ++i) s += metrics::format("\tgte_%d", layout.bound(i));
        s += "\n";
        for (const auto& g : part.second) {
            s += groupName(g.first);
            const std::vector<int64_t>& bins = g.second.bins;
            std::vector<int64_t> tail(n, 0);
            int64_t sum = 0;
            // tail[0] is every locus counted for the group, so each cell below is the share of
            // loci at or above that bound.
            for (size_t i = n; i-- > 0;) tail[i] = (sum += bins[i]);
            for (size_t i = 0; i < n; ++i)
                s += metrics::format("\t%.2f",
                                     metrics::ratio(static_cast<double>(tail[i]), static_cast<double>(tail[0])));
            s += "\n";
        }
        writeTable(tableFileName(part.first, "cumulative_coverage_proportions"), s);
    }
}

// Same tail sums as the cumulative counts, but over regions: row At_least_j_samples counts regions
// whose j-th highest group median reaches each bound.
void CoverageMetrics::writeIntervalStatistics()
{
    if (options.omitIntervalStat) return;
    for (const auto& part : intervalRanks) {
        if (part.second.empty()) continue;
        const size_t n = part.second[0].bins.size();
        std::string s;
        for (size_t i = 0; i < n; ++i) s += metrics::format("\tdepth>=%d", layout.bound(i));
        s += "\n";
        for (size_t j = 1; j <= part.second.size(); ++j) {
            s += metrics::format("At_least_%lu_samples", static_cast<unsigned long>(j));
            const std::vector<int64_t>& bins = part.second[j - 1].bins;
            std::vector<int64_t> tail(n, 0);
            int64_t sum = 0;
            for (size_t i = n; i-- > 0;) tail[i] = (sum += bins[i]);
            for (size_t i = 0; i < n; ++i) s += metrics::format("\t%ld", static_cast<long>(tail[i]));
            s += "\n";
        }
        writeTable(tableFileName(part.first, "interval_statistics"), s);
    }
}

void CoverageMetrics::writeGeneSummary()
{
    if (genes.empty()) return;
    std::map<PartitionMask, std::string> texts;
    // Each gene, "UNKNOWN" included, adds one row to each partition's text, and the header goes in
    // when a text is first started.
    for (const GeneCoverage& g : genes) {
        for (const auto& part : g.coverage.groups) {
            std::string& s = texts[part.first];
            if (s.empty()) s = summaryHeader("Gene", part.second);
            s += metrics::format("%s\t%ld\t%.2f", g.name.c_str(), static_cast<long>(g.coverage.depthSum),
                                 coverage::mean(g.coverage.depthSum, g.coverage.loci));
            // Group means here divide by each group's own loci, not by a count passed in.
            s += summaryGroups(part.second, 0, true);
        }
    }
    for (const auto& kv : texts) writeTable(tableFileName(kv.first, "gene_summary"), kv.second);
}

void CoverageMetrics::finish()
{
    // The last region is flushed here, since output() only flushes a region when the next one
    // starts; total and intervalRanks are complete only after this.
    if (currentRegion != nullptr) {
        total.merge(current);
        flushRegion(*currentRegion, current);
        currentRegion.reset();
    }
    writeSummary();
    writeStatistics();
    writeCumulativeCoverage();
    // Interval summary rows are complete once the last region is flushed, so their files close
    // here.
    for (auto& kv : intervalSummaryFiles) metrics::closeOutput(kv.second.file, name, kv.second.path);
    writeIntervalStatistics();
    writeGeneSummary();
    const int fd = locusFd;
    // Cleared before closing so the destructor neither closes the descriptor again nor discards
    // output that finish() has handled.
    locusFd = -1;
    if (::close(fd) != 0) {
        const int err = errno;
        discardOutput(locusWritten);
        throw RuntimeError(format_error("Failed to close file %s: %s", outputPath.c_str(), systemError(err).c_str()));
    }
    completeOutput(locusWritten, name);
}
