/*
 * Implements the CNV algo: it counts reads on named target intervals per sample, then either
 * builds a panel of normals from the counts or calls copy numbers against a panel. spec declares
 * the options, and the constructor checks how they combine and declares every output file. init
 * reads a coverage table and builds targets, from the interval file or from a table's target list,
 * with one row each in reference order. It also sets up one count column per sample. output adds
 * each piece's per-row counts into countMatrix, and finish writes the counts and then makes the
 * panel or calls copy numbers; construction, init, output per piece and finish run in that order.
 */
#include "algo/cnv/cnv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "algo/cnv/pon_file.h"
#include "algo/cnv/read_count_table.h"
#include "algo/cnv/tangent_normalization.h"
#include "algo/frame/option_set.h"
#include "base/error.h"
#include "base/named_warning.h"
#include "base/output_file.h"
#include "base/parse.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/interval/interval.h"
#include "readdata/io/io_handle.h"
#include "readdata/read_cache.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_header.h"

namespace {

// Unmapped, QC-failed and duplicate reads and the reads of the malformed
// and reference-skip classes are not counted; only the duplicate bit (and
// the bits outside these) may be changed by read_flag_mask.
constexpr int32_t kDefaultReadFlagMask = 0x220604;
constexpr int32_t kLockedReadFlagBits = 0x220204;

// Formats one or two doubles into a 128-byte buffer, and snprintf cuts longer text. A format with
// a single conversion ignores b.
std::string printed(const char* fmt, double a, double b = 0)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// The option errors of this algo: "Invalid <option> value <v>." for a value
// that is no number, "<option> value <v> is <range>." for one outside.
std::string optionError(const std::string& who, const OptionSpec& row, const char* value, bool outside)
{
    // A value that failed to parse gets the short form; only an out-of-range value gets the range
    // text below.
    if (!outside) return named_error(who, "Invalid %s value %s.", row.name, value);
    std::string range = "out of range";
    if (row.kind == OptionKind::Int) {
        // Int bounds at INT32_MIN or INT32_MAX count as absent. Both present give "out of range
        // [lo, hi]", one gives "not an integer >= lo" or "<= hi", and none leaves "out of range".
        if (row.lo > INT32_MIN && row.hi < INT32_MAX)
            range += " [" + std::to_string(int64_t(row.lo)) + ", " + std::to_string(int64_t(row.hi)) + "]";
        else if (row.lo > INT32_MIN)
            range = "not an integer >= " + std::to_string(int64_t(row.lo));
        else if (row.hi < INT32_MAX)
            range = "not an integer <= " + std::to_string(int64_t(row.hi));
    } else if (std::isfinite(row.lo) && std::isfinite(row.hi)) {
        // Bit 1 of open marks the lower end open and bit 2 the upper. With both set, bounds 0 and
        // 1 print " (0.000000, 1.000000)" through %f.
        range += printed((row.open & 1) != 0 ? " (%f, " : " [%f, ", row.lo) +
                 printed((row.open & 2) != 0 ? "%f)" : "%f]", row.hi);
    } else if (std::isfinite(row.lo)) {
        // A lower bound alone reads "not a double > lo" or ">= lo". A real row with only an upper
        // bound, or none, keeps the bare "out of range".
        range = printed((row.open & 1) != 0 ? "not a double > %f" : "not a double >= %f", row.lo);
    }
    return named_error(who, "%s value %s is %s.", row.name, value, range.c_str());
}

// A relative name, so the debug target list lands in the working directory.
const char kProcessedTargets[] = "processed.bed";

// Throws unless the file can be written (beside its final name, see
// base/output_file.h); the probe leaves nothing behind.
void checkWritable(const std::string& algo, const std::string& path)
{
    FILE* f = openOutputFile(path);
    if (f == nullptr)
        throw RuntimeError(named_error(algo, "Failed to open file %s: %s", path.c_str(), std::strerror(errno)));
    discardOutputFile(f);
}

} // namespace

// Registers the algo under the name CNV during static initialisation.
static TemplateAlgoBuilder<CNV> cnvBuilder("CNV", "CNV");

const AlgoSpec& CNV::spec()
{
    // Every number row refuses its values with the texts of optionError.
    static const auto rows = [] {
        // Built once, and static because the AlgoSpec below keeps a pointer into this table.
        std::vector<OptionSpec> r = {
            optCustom("target", 1, "Target file (Required)",
                      [](void* o, const char* v) {
                          // targetFile is kept so an unnamed target can later be traced to its
                          // line.
                          CNV& c = algoOwner<CNV>(o);
                          auto list = std::make_unique<IntervalList>();
                          if (!list->load(v))
                              throw InvalidArgument(
                                  named_error(c.name, "failed to load the target file %s: %s", v, list->error.c_str()));
                          c.targetIntervals = std::move(list);
                          c.targetFile = v;
                      }),
            optInt("target_padding", "Target padding. Default 250 bps", ALGO_FIELD(CNV, targetPadding), 0),
            optInt("target_min_split",
                   "Target minimum split size. Default 500 bps. Set to -1 to disable merge and split.",
                   ALGO_FIELD(CNV, targetMinSplit), -1),
            optFlag("create_pon", "Create Panel of Normals from input BAMs", ALGO_FIELD(CNV, createPon)),
            optFlag("create_coverage", nullptr, ALGO_FIELD(CNV, createCoverage)),
            optText("coverage", "Path to target coverage file.", ALGO_FIELD(CNV, coverageFile)),
            optText("pon", "Panel of Normals file", ALGO_FIELD(CNV, ponFile)),
            optReal("min_median_target_percentile", nullptr, ALGO_FIELD(CNV, minMedianTargetPercentile), 0, 100),
            optReal("max_zero_sample_percentile", nullptr, ALGO_FIELD(CNV, maxZeroSamplePercentile), 0, 100),
            optReal("max_zero_target_percentile", nullptr, ALGO_FIELD(CNV, maxZeroTargetPercentile), 0, 100),
            optReal("outlier_median_sample_percentile", nullptr, ALGO_FIELD(CNV, outlierMedianSamplePercentile), 0, 50),
            optReal("truncate_percentile", nullptr, ALGO_FIELD(CNV, truncatePercentile), 0, 49),
            optInt("num_eigen_samples", nullptr, ALGO_FIELD(CNV, numEigenSamples)),
            optFlag("no_qc", nullptr, ALGO_FIELD(CNV, noQc)),
            optFlag("dump_pon", nullptr, ALGO_FIELD(CNV, dumpPon)),
            // A significance level: a probability strictly between 0 and 1.
            optReal("alpha", nullptr, ALGO_FIELD(CNV, alpha), 0, 1).excluding(true, true),
            optInt("nperm", nullptr, ALGO_FIELD(CNV, nperm), 100),
            optInt("min_target_per_segment", nullptr, ALGO_FIELD(CNV, minTargetPerSegment), 2, 5),
            optInt("kmax", nullptr, ALGO_FIELD(CNV, kmax), 1),
            optInt("nmin", nullptr, ALGO_FIELD(CNV, nmin), 1),
            // The share trimmed from each end of the values: below one half.
            optReal("trim", nullptr, ALGO_FIELD(CNV, trim), 0, 0.5).excluding(false, true),
            optCustom("undo_splits", 1, nullptr,
                      [](void* o, const char* v) {
                          CNV& c = algoOwner<CNV>(o);
                          // Exact, case-sensitive match: only these two spellings pass.
                          if (std::strcmp(v, "prune") != 0 && std::strcmp(v, "sdundo") != 0)
                              throw InvalidArgument(
                                  named_error(c.name, "undoSplits option can only be 'prune' or 'sdundo'."));
                          c.undoSplits = v;
                      }),
            optReal("undo_prune", nullptr, ALGO_FIELD(CNV, undoPrune), 0, 1),
            optInt("undo_SD", nullptr, ALGO_FIELD(CNV, undoSD), 1),
            optReal("outlier_cutoff", nullptr, ALGO_FIELD(CNV, outlierCutoff)),
            optReal("neutral_threshold", nullptr, ALGO_FIELD(CNV, neutralThreshold), 0).excluding(true, false),
            // Any level other than 0 turns the debug output on.
            optInt("debug", nullptr, OptionField{[](void*) -> void* { return &cnvDebugLevel; }, FieldType::Int32}),
            optCustom("read_flag_mask", 1, nullptr,
                      [](void* o, const char* v) {
                          // Parsed against the field's current value, with kLockedReadFlagBits
                          // handed to parseReadFlagMask.
                          int32_t& m = algoOwner<CNV>(o).readFlagMask;
                          m = parseReadFlagMask(m, v, kLockedReadFlagBits);
                      }),
        };
        // Every integer and real row gets optionError's texts.
        for (OptionSpec& row : r)
            if (row.kind == OptionKind::Int || row.kind == OptionKind::Real) row = row.says(optionError);
        // The all-null row ends the table; it is added after the loop so it gets no error text.
        r.push_back({nullptr, 0, 0, nullptr});
        return r;
    }();
    static const AlgoSpec s{
        .usage = "Usage for %s: Two algo modes: \n  1. Create Panel of Normal:\n      driver -r reference.fasta -i "
                 "BAM_file1 [-i BAM_file2] [driver_options] \\\n         --algo %s [algo_options] --target "
                 "target.bed \\\n         --create_pon output_PoN.h5\n  2. Call Copy Number Variant:\n      driver "
                 "-r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n         --algo %s "
                 "[algo_options] \\\n         --pon input_pon.h5 output_vcall\n",
        .options = rows.data(),
        .unknownOption = "invalid option",
        .readme = "CNV"};
    return s;
}

CNV::CNV(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    // Help ends construction before any option combination is checked.
    if (cl.help) return;
    // Widened to 64 bits so 4 * kmax cannot overflow. nmin 8 with kmax 2 fails (8 <= 8), while
    // nmin 9 passes.
    if (static_cast<int64_t>(nmin) <= 4 * static_cast<int64_t>(kmax))
        throw InvalidArgument(named_error(name, "nmin should be larger than 4 * kmax."));
    // -1 turns merging and splitting off; any other value up to 9 is refused.
    if (targetMinSplit != -1 && targetMinSplit <= 9)
        throw InvalidArgument(named_error(name, "Split size is too small to be feasible for CNV."));
    // --target is refused alongside a coverage table or a panel, and one of the three is required.
    if (!coverageFile.empty() && targetIntervals)
        throw InvalidArgument(named_error(name, "No need to specify --target when coverage file is specified."));
    if (!ponFile.empty() && targetIntervals)
        throw InvalidArgument(
            named_error(name, "No need to specify --target when Panel of Normal (PoN) file is specified."));
    if (coverageFile.empty() && ponFile.empty() && !targetIntervals)
        throw InvalidArgument(named_error(name, "missing target file."));
    outputPath = cl.output;
    if (ctx->reference == nullptr) throw InvalidArgument(named_error(name, "missing reference"));
    // No read cache means no BAM input, so counts must then come from --coverage (checked below).
    noBamInput = ctx->readCache == nullptr;
    // Making a panel rules out reading one. Otherwise a panel is required unless the run only
    // writes coverage.
    if (createPon) {
        if (!ponFile.empty())
            throw InvalidArgument(
                named_error(name, "You should not define input Panel of Normals(PoN) file to create PoN."));
    } else if (!createCoverage && ponFile.empty()) {
        throw InvalidArgument(named_error(name, "You need to define the file of Panel of Normals to run CNV, or use "
                                                "--create_pon option to create Panel of Normals."));
    }
    // With --create_coverage the output name itself is the read-count table; otherwise the table
    // goes beside it with a .targetWeights suffix.
    targetWeightsFile = createCoverage ? outputPath : outputPath + ".targetWeights";
    if (noBamInput && coverageFile.empty())
        throw InvalidArgument(named_error(name, "You need to specify either the input BAM file(s) or input target "
                                                "weight file (use --coverage algo option)."));
    // The read-count table and the panel would both be written to the
    // output name, the panel replacing the table.
    if (createPon && createCoverage)
        throw InvalidArgument(named_error(name,
                                          "--create_pon and --create_coverage both write the output file %s; "
                                          "write the read counts in a run of their own.",
                                          outputPath.c_str()));
    if (outputPath == "-") throw InvalidArgument(named_error(name, "Don't support using \"-\" as output file name"));
    // The table written must not replace the coverage file it was read from.
    if (sameFile(coverageFile, targetWeightsFile))
        throw InvalidArgument(
            named_error(name, "the read-count table %s would overwrite the coverage input", targetWeightsFile.c_str()));
    for (const std::string* in : {&targetFile, &coverageFile, &ponFile})
        if (!in->empty()) inputFiles.push_back(*in);
    // The table is declared here only when it is not the output file itself.
    if (targetWeightsFile != outputPath) declareOutput(targetWeightsFile);
    // The debug list of the targets, in the working directory.
    if (cnvDebugLevel != 0) declareOutput(kProcessedTargets, true);
    // The files named after the output: the tangent-normalised values of a
    // call, and the debug dumps of the panel read, of the panel made and of
    // its quality control.
    std::vector<std::string> derived;
    // With --dump_pon and an input panel, the text dumps of the panel read are named after
    // <output>.pon.
    if (dumpPon && !ponFile.empty()) derived = PanelOfNormals::textFiles(outputPath + ".pon");
    auto add = [&derived](const std::vector<std::string>& more) {
        derived.insert(derived.end(), more.begin(), more.end());
    };
    if (!createPon && !createCoverage) {
        add(TangentResult::files(outputPath));
        // The fnt.txt name is appended to the output path with no separator.
        if (cnvDebugLevel != 0) derived.push_back(outputPath + "fnt.txt");
    }
    if (createPon && cnvDebugLevel != 0) {
        // The QC files exist only when panel quality control runs.
        if (!noQc) {
            const std::string qc = outputPath + ".QC";
            add({qc + ".logNorm.txt", qc + ".norm.txt"});
            add(TangentResult::files(qc));
            add(PanelOfNormals::textFiles(qc));
        }
        add(PanelOfNormals::textFiles(outputPath));
        add(TangentResult::files(outputPath));
    }
    for (const std::string& d : derived) declareOutput(d);

    if (cnvDebugLevel != 0) {
        std::fprintf(stderr, "cmdline = %s.\n", ctx->commandLine.c_str());
        std::fprintf(stderr, "target = %s.\n", targetFile.c_str());
        std::fprintf(stderr, "padding = %d.\n", targetPadding);
        std::fprintf(stderr, "split size = %d.\n", targetMinSplit);
        std::fprintf(stderr, "createPON = %s.\n", createPon ? "True" : "False");
        std::fprintf(stderr, "pon = %s.\n", ponFile.c_str());
        std::fprintf(stderr, "minTargetMedianPercentile = %g.\n", minMedianTargetPercentile);
        std::fprintf(stderr, "max_zero_percentile_by_sample = %g.\n", maxZeroSamplePercentile);
        std::fprintf(stderr, "max_Zero_percentile_by_target = %g.\n", maxZeroTargetPercentile);
        std::fprintf(stderr, "outlier_sample_median_percentile = %g.\n", outlierMedianSamplePercentile);
        std::fprintf(stderr, "truncate_percentile = %g.\n", truncatePercentile);
        std::fprintf(stderr, "numEigenSamples = %d.\n", numEigenSamples);
        std::fprintf(stderr, "output file = %s.\n", outputPath.c_str());
        std::fprintf(stderr, "targetWeights = %s.\n", targetWeightsFile.c_str());
    }
}

CNV::~CNV() = default;

// Returns null for a null contig, a contig without an entry, or an entry whose targets are empty,
// so callers need only one check.
const CNV::ContigTargets* CNV::getContigTargets(const char* contig) const
{
    if (contig == nullptr) return nullptr;
    auto it = contigTargets.find(contig);
    return it == contigTargets.end() || it->second.targets.empty() ? nullptr : &it->second;
}

namespace {

// Orders by start, then by stop; equal pairs keep their input order under the stable sorts.
bool byStartStop(const Target& a, const Target& b) { return a.start != b.start ? a.start < b.start : a.stop < b.stop; }

// Sorts the contig's targets and fills the walk helpers (rows left to the
// caller).
void sortContig(CNV::ContigTargets& ct)
{
    std::stable_sort(ct.targets.begin(), ct.targets.end(), byStartStop);
    // maxStop[i] is the largest stop among targets 0..i in sorted order: stops 100, 80 and 150
    // give 100, 100, 150.
    ct.maxStop.resize(ct.targets.size());
    uint32_t m = 0;
    for (size_t i = 0; i < ct.targets.size(); ++i) {
        m = std::max(m, ct.targets[i].stop);
        ct.maxStop[i] = m;
    }
}

// The 1-based number of the first data line of a BED file that has no name
// column; 0 when there is none (or the file cannot be read again).
int firstUnnamedBedLine(const std::string& path)
{
    std::unique_ptr<IOHandle> in(IOHandle::openCompressed(path.c_str(), "r"));
    if (!in) return 0;
    char* buf = nullptr;
    size_t cap = 0;
    int number = 0, found = 0;
    // Every line read counts toward the number, comment and header lines included, so it matches
    // the file's own line numbering.
    for (int n; found == 0 && (n = in->getline(&buf, &cap)) > 0;) {
        ++number;
        const std::string line(buf, size_t(n));
        // BED header lines (comments, browser and track lines) are skipped.
        if (line[0] == '#' || line.compare(0, 7, "browser") == 0 || line.compare(0, 5, "track") == 0) continue;
        int fields = 0;
        // Counts whitespace-separated fields. A blank line has none and is passed over, while one
        // to three fields mark a line without a name.
        for (size_t at = line.find_first_not_of(" \t\r\n"); at != std::string::npos;
             at = line.find_first_not_of(" \t\r\n", line.find_first_of(" \t\r\n", at)))
            ++fields;
        if (fields > 0 && fields < 4) found = number;
    }
    free(buf);
    return found;
}

} // namespace

void CNV::buildTargetsFromIntervals()
{
    IntervalList& list = *targetIntervals;
    // Every target needs a name: the file and its line tell which.
    for (const auto& v : list.byContig)
        for (const NamedInterval& r : v) {
            if (!r.name.empty()) continue;
            // The file is read again only to name the line; if no short line turns up, the message
            // falls back to coordinates.
            const int line = firstUnnamedBedLine(targetFile);
            if (line > 0)
                throw InvalidArgument(named_error(name,
                                                  "line %d of %s has no target name (the 4th column of a BED "
                                                  "file); every target needs one",
                                                  line, targetFile.c_str()));
            // Coordinates print 1-based and inclusive, so start 99 and end 200 show as 100-200.
            throw InvalidArgument(named_error(name, "target %s:%u-%u of %s has no name; every target needs one",
                                              r.contig, r.start + 1, r.end, targetFile.c_str()));
        }
    // A region listed twice would be padded and split into two halves (or
    // merged under a joined name): it is taken once, and two different names
    // for one region are refused.
    for (auto& v : list.byContig) {
        std::vector<NamedInterval> kept;
        kept.reserve(v.size());
        // Keyed by (start, end) and valued with the index in kept of the first entry for that
        // region, one map per contig vector.
        std::map<std::pair<uint32_t, uint32_t>, size_t> seen;
        for (auto& r : v) {
            auto ins = seen.emplace(std::make_pair(r.start, r.end), kept.size());
            if (ins.second) {
                kept.push_back(std::move(r));
                continue;
            }
            const NamedInterval& first = kept[ins.first->second];
            if (first.name != r.name)
                throw InvalidArgument(named_error(name, "Targets %s and %s cover the same region %s:%u-%u",
                                                  first.name.c_str(), r.name.c_str(), r.contig, r.start + 1, r.end));
            print_tagged_warning(name, "target %s (%s:%u-%u) is listed more than once; it is counted once",
                                 r.name.c_str(), r.contig, r.start + 1, r.end);
        }
        v.swap(kept);
    }
    // Padding comes first, so merging and splitting both see the padded extents.
    list.pad(targetPadding);
    // Values 0 and up merge overlapping intervals and split by the minimum size. -1, the only
    // other value the constructor allows, keeps targets apart.
    if (targetMinSplit >= 0) {
        list.merge();
        list.split(static_cast<size_t>(targetMinSplit));
    } else {
        // Neighbours (in sorted order) that overlap after padding meet at
        // the midpoint of their overlap.
        for (auto& v : list.byContig)
            std::stable_sort(v.begin(), v.end(), [](const NamedInterval& a, const NamedInterval& b) {
                return a.start != b.start ? a.start < b.start : a.end < b.end;
            });
        list.splitOverlaps();
    }
    std::map<std::string, std::vector<NamedInterval>> byContig;
    if (list.getTargets(byContig) == 0) throw InvalidArgument(format_error("Invalid target file format"));
    for (auto& kv : byContig) {
        ContigTargets& ct = contigTargets[kv.first];
        // The Target's contig points into this map key's string. std::map nodes never move, so the
        // pointer stays valid while the entry lives.
        const char* contigName = contigTargets.find(kv.first)->first.c_str();
        for (const NamedInterval& r : kv.second)
            ct.targets.push_back(Target{contigName, r.start, r.end, r.strand, r.name});
        for (size_t i = 0; i < ct.targets.size(); ++i) {
            const Target& t = ct.targets[i];
            // Padding and overlap removal can leave a target with start >= stop, which is refused.
            if (t.start >= t.stop) {
                throw InvalidArgument(
                    format_error("Invalid input bed file with invalid intervals at target %s (start: %u, end: %u), "
                                 "after padding and removing overlaps.",
                                 t.name.c_str(), t.start, t.stop));
            }
            if (i > 0 && t.start < ct.targets[i - 1].stop) {
                const Target& prev = ct.targets[i - 1];
                throw InvalidArgument(
                    format_error("Invalid input bed file with overlapping intervals between target %s ending at %u "
                                 "and %s staring at %u.",
                                 prev.name.c_str(), prev.stop, t.name.c_str(), t.start));
            }
        }
        sortContig(ct);
        // -1 marks a target that has no row yet; rows are given in reference order below.
        ct.rows.assign(ct.targets.size(), -1);
    }
    // Rows in reference order.
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    ctx->reference->getContigs(contigs, positions);
    // Counted before the erase below, for the warning.
    size_t absent = 0;
    for (auto& kv : contigTargets)
        if (positions.count(kv.first) == 0) absent += kv.second.targets.size();
    for (const Contig& c : contigs) {
        auto it = contigTargets.find(c.name);
        if (it == contigTargets.end()) continue;
        ContigTargets& ct = it->second;
        for (size_t i = 0; i < ct.targets.size(); ++i) {
            const Target& t = ct.targets[i];
            if (t.name.empty())
                throw InvalidArgument(format_error("Target name cannot be empty in the input bed file. Exiting."));
            // Row numbers follow the reference's contig order, then start and stop within each
            // contig.
            const int32_t row = static_cast<int32_t>(targetList.size());
            // A name used twice, on any contig, is refused.
            if (!targetIndex.emplace(t.name, row).second) {
                throw InvalidArgument(format_error("Target name %s is not unique.", t.name.c_str()));
            }
            ct.rows[i] = row;
            // targetList keeps pointers into ct.targets, so those vectors must not be resized
            // afterwards.
            targetList.push_back(&t);
        }
    }
    // Targets on contigs the reference lacks get no row.
    for (auto it = contigTargets.begin(); it != contigTargets.end();)
        it = positions.count(it->first) == 0 ? contigTargets.erase(it) : std::next(it);
    if (absent != 0)
        print_tagged_warning(name, "%zu targets on contigs that are not in the reference are left out", absent);
    // The interval list is not needed once the targets are built.
    targetIntervals.reset();
}

void CNV::buildTargetsFromList()
{
    // Every row keeps its target; a name given to two rows would send the
    // counts of both to one of them.
    for (size_t row = 0; row < targetList.size(); ++row) {
        // Here targetList comes from a table. ContigTargets gets copies, and ct.rows maps each
        // copy back to its table row.
        const Target* t = targetList[row];
        if (!targetIndex.emplace(t->name, static_cast<int32_t>(row)).second) {
            throw InvalidArgument(format_error("Target name %s is not unique.", t->name.c_str()));
        }
        ContigTargets& ct = contigTargets[t->contig];
        ct.targets.push_back(*t);
        ct.rows.push_back(static_cast<int32_t>(row));
    }
    // All targets of a contig are walked together, wherever the table lists
    // them.
    for (auto& kv : contigTargets) {
        ContigTargets& ct = kv.second;
        // Sorting an index vector moves targets and rows together. Table rows 0 = chr1:500-600 and
        // 2 = chr1:100-200 give chr1 targets in row order 2, 0.
        std::vector<size_t> order(ct.targets.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return byStartStop(ct.targets[a], ct.targets[b]); });
        std::vector<Target> targets;
        std::vector<int32_t> rows;
        for (size_t i : order) {
            targets.push_back(ct.targets[i]);
            rows.push_back(ct.rows[i]);
        }
        ct.targets.swap(targets);
        ct.rows.swap(rows);
        // The targets are already in byStartStop order, so the stable sort keeps them, and with
        // them ct.rows, aligned; it also builds maxStop.
        sortContig(ct);
        if (cnvDebugLevel == 3) std::fprintf(stderr, "Contig %s: %zu targets.\n", kv.first.c_str(), ct.targets.size());
    }
}

void CNV::buildSamples()
{
    if (noBamInput) {
        // Without reads the coverage table becomes the count matrix. The move leaves
        // coverageMatrix null, so finish appends nothing.
        countMatrix = std::move(coverageMatrix);
        sampleNames = countMatrix->sampleNames;
        numSamples = static_cast<int32_t>(sampleNames.size());
        return;
    }
    const ReadHeader& header = *ctx->readCache->header;
    sampleNames = header.samples;
    // Columns follow the byte order of sample names, whatever the header order.
    std::sort(sampleNames.begin(), sampleNames.end(),
              [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    if (sampleNames.empty())
        throw InvalidArgument(named_error(name, "the read groups of the input name no sample (SM)"));
    for (size_t i = 0; i < sampleNames.size(); ++i) sampleIndex.emplace(sampleNames[i], static_cast<int32_t>(i));
    headerSampleColumn.assign(header.samples.size(), -1);
    // headerSampleColumn maps each header sample position to its column in sorted order.
    for (size_t i = 0; i < header.samples.size(); ++i) headerSampleColumn[i] = sampleIndex.at(header.samples[i]);
    numSamples = static_cast<int32_t>(sampleNames.size());
    if (coverageMatrix) {
        // A coverage column with a read sample's name would be appended in finish as a second
        // column of that sample, so it is refused.
        for (const char* s : coverageMatrix->sampleNames)
            if (sampleIndex.count(s) != 0)
                throw InvalidArgument(
                    named_error(name, "sample %s of the input reads is also a column of the coverage table %s", s,
                                coverageFile.c_str()));
    }
    // Needs numTargets, which init sets before calling here.
    countMatrix = std::make_unique<TargetWeightMatrix>(numTargets, numSamples);
    countMatrix->sampleNames = sampleNames;
    countMatrix->targets = targetList;
}

void CNV::init()
{
    checkMode();
    if (coverageFile.size() != 0) {
        // Read as counts; its target list then leads to buildTargetsFromList.
        coverageMatrix = readTargetWeights(coverageFile, false, TableValues::Counts);
        if (coverageMatrix->rows == 0 || coverageMatrix->cols == 0)
            throw InvalidArgument(format_error("Input target Covrerage cannot be empty."));
        targetList = coverageMatrix->targets;
    }
    if (!ponFile.empty()) loadPanel();
    // Targets come from the interval file only while targetList is still empty at this point.
    if (targetList.empty())
        buildTargetsFromIntervals();
    else
        buildTargetsFromList();

    if (cnvDebugLevel != 0) {
        FILE* f = openOutputFile(kProcessedTargets);
        if (f == nullptr)
            throw RuntimeError(
                named_error("CNV", "Failed to open file %s: %s", kProcessedTargets, std::strerror(errno)));
        for (const Target* t : targetList)
            std::fprintf(f, "%s\t%u\t%u\t%s\n", t->contig, t->start, t->stop, t->name.c_str());
        // Write errors can surface at close, so its result is checked too.
        if (closeOutputFile(f) != 0)
            throw RuntimeError(
                named_error("CNV", "Failed to write file %s: %s", kProcessedTargets, std::strerror(errno)));
    }
    // One row per unique target name, so this is the row count.
    numTargets = static_cast<int32_t>(targetIndex.size());
    if (numTargets == 0) throw InvalidArgument(format_error("Target file does not contain any valid entries."));
    if (numTargets < 5) throw InvalidArgument(format_error("Need more target probes for CNV calling."));

    buildSamples();
    // The sample minimum applies only to reads alone; with a coverage table the check is skipped.
    if (createPon && !coverageMatrix && numSamples <= 2)
        throw InvalidArgument(
            format_error("Need more than two samples to create a Panel of Normals. Recommend at least 40 samples."));
    // Calling against a panel takes every sample of the run (reads and
    // coverage table alike): each is normalised and segmented on its own,
    // and all go to the one segment file.
    checkWritable(name, targetWeightsFile);
    // The panel output is probed only when a panel will be written; both probes run before any
    // read is counted.
    if (createPon) checkWritable(name, outputPath);

    if (!noBamInput) {
        std::fprintf(stderr, "Sample list (total %zu):\n", sampleNames.size());
        if (cnvDebugLevel != 0)
            for (size_t i = 0; i < sampleNames.size(); ++i) std::fprintf(stderr, "%zu. %s\n", i + 1, sampleNames[i]);
    }
    std::fprintf(stderr, "Target list (total %zu).\n", static_cast<size_t>(numTargets));
}

void CNV::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    std::unique_ptr<Result> r = resultAs<Result>(std::move(result));
    // Called once per piece, adding onto what earlier pieces left. Columns past numSamples or past
    // a row's vector are skipped, so a short vector leaves its missing columns unchanged.
    for (const auto& kv : r->counts)
        for (int32_t c = 0; c < numSamples && static_cast<size_t>(c) < kv.second.size(); ++c)
            countMatrix->set(kv.first, c, countMatrix->get(kv.first, c) + kv.second[c]);
}

void CNV::finish()
{
    // With both reads and a coverage table, the table's columns follow the read samples' columns.
    if (coverageMatrix && !noBamInput) {
        countMatrix->appendColumns(*coverageMatrix);
        sampleNames = countMatrix->sampleNames;
        numSamples = static_cast<int32_t>(sampleNames.size());
    }
    // Written before any normalisation, so the table holds raw counts in every mode.
    countMatrix->writeReadCounts(targetWeightsFile);
    if (createPon) {
        // Each sample's counts become fractions of its total over the
        // targets (summed exactly); a sample without any read on the targets
        // has no fractions and is left out.
        for (int32_t c = countMatrix->cols - 1; c >= 0; --c) {
            double total = 0;
            for (int32_t r = 0; r < countMatrix->rows; ++r) total += countMatrix->get(r, c);
            if (total > 0) {
                // rowData is written directly, so the cached medians are marked stale below.
                for (int32_t r = 0; r < countMatrix->rows; ++r) countMatrix->rowData[r][c] /= total;
                continue;
            }
            print_tagged_warning(name, "sample %s has no reads on the targets; it is left out of the panel.",
                                 countMatrix->sampleNames[c]);
            countMatrix->removeColumn(c);
        }
        countMatrix->rowMediansValid = false;
        countMatrix->columnMediansValid = false;
        createPanel();
        return;
    }
    if (!createCoverage) {
        // callCopyNumber works on a copy, so countMatrix keeps the counts.
        std::unique_ptr<TargetWeightMatrix> clone = countMatrix->clone();
        callCopyNumber(*clone);
    }
}
