#include "algo/cnv/cnv.h"

#include <getopt.h>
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

#include "algo/cnv/pon_file.h"
#include "algo/cnv/read_count_table.h"
#include "algo/option_set.h"
#include "base/error.h"
#include "base/parse.h"
#include "readdata/fa_handle.h"
#include "readdata/interval.h"
#include "readdata/read_cache.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_header.h"

namespace {

const OptionSpec kOptions[] = {
    {"target", 1, 0, "Target file (Required)"},
    {"target_padding", 1, 0, "Target padding. Default 250 bps"},
    {"target_min_split", 1, 0, "Target minimum split size. Default 500 bps. Set to -1 to disable merge and split."},
    {"create_pon", 0, 0, "Create Panel of Normals from input BAMs"},
    {"create_coverage", 0, 0, nullptr},
    {"coverage", 1, 0, "Path to target coverage file."},
    {"pon", 1, 0, "Panel of Normals file"},
    {"min_median_target_percentile", 1, 0, nullptr},
    {"max_zero_sample_percentile", 1, 0, nullptr},
    {"max_zero_target_percentile", 1, 0, nullptr},
    {"outlier_median_sample_percentile", 1, 0, nullptr},
    {"truncate_percentile", 1, 0, nullptr},
    {"num_eigen_samples", 1, 0, nullptr},
    {"no_qc", 0, 0, nullptr},
    {"dump_pon", 0, 0, nullptr},
    {"alpha", 1, 0, nullptr},
    {"nperm", 1, 0, nullptr},
    {"min_target_per_segment", 1, 0, nullptr},
    {"kmax", 1, 0, nullptr},
    {"nmin", 1, 0, nullptr},
    {"trim", 1, 0, nullptr},
    {"undo_splits", 1, 0, nullptr},
    {"undo_prune", 1, 0, nullptr},
    {"undo_SD", 1, 0, nullptr},
    {"outlier_cutoff", 1, 0, nullptr},
    {"neutral_threshold", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Unmapped, QC-failed and duplicate reads and the reads of the malformed
// and reference-skip classes are not counted; only the duplicate bit (and
// the bits outside these) may be changed by read_flag_mask.
constexpr int32_t kDefaultReadFlagMask = 0x220604;
constexpr int32_t kLockedReadFlagBits = 0x220204;

std::string describeIntRange(int32_t lo, int32_t hi)
{
    if (hi == INT32_MAX) return "not an integer >= " + std::to_string(lo);
    if (lo == INT32_MIN) return "not an integer <= " + std::to_string(hi);
    return "out of range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
}

std::string printed(const char* fmt, double a, double b = 0)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    if (a.empty() || b.empty() || stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Throws unless the file can be opened for writing; a file that did not
// exist before is removed again.
void checkWritable(const std::string& algo, const std::string& path)
{
    const bool existed = access(path.c_str(), F_OK) == 0;
    FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr)
        throw InvalidArgument(format_error("%s: Failed to open file %s: %s\n", algo.c_str(), path.c_str(),
                                           std::strerror(errno)));
    std::fclose(f);
    if (!existed) unlink(path.c_str());
}

} // namespace

static TemplateAlgoBuilder<CNV> cnvBuilder("CNV", "CNV");

CNV::CNV(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    modeMask = 1;
    OptionSet options(kOptions);
    if (context.mode == MODE_HELP) {
        modeMask |= 1u << 31;
        std::fprintf(stderr,
                     "Usage for %s: Two algo modes: \n  1. Create Panel of Normal:\n      driver -r reference.fasta -i "
                     "BAM_file1 [-i BAM_file2] [driver_options] \\\n         --algo %s [algo_options] --target "
                     "target.bed \\\n         --create_pon output_PoN.h5\n  2. Call Copy Number Variant:\n      driver "
                     "-r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n         --algo %s "
                     "[algo_options] \\\n         --pon input_pon.h5 output_vcall\n",
                     name.c_str(), name.c_str(), name.c_str());
        options.print(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    parseOptions(argc, argv);
}

CNV::~CNV() = default;

void CNV::parseOptions(int argc, char** argv)
{
    OptionSet options(kOptions);
    const char* opt = "";
    const char* arg = "";
    auto invalid = [&]() {
        return InvalidArgument(format_error("%s: Invalid %s value %s.\n", name.c_str(), opt, arg));
    };
    auto outside = [&](const std::string& range) {
        return InvalidArgument(format_error("%s: %s value %s is %s.\n", name.c_str(), opt, arg, range.c_str()));
    };
    auto intOpt = [&](int32_t lo, int32_t hi) {
        int32_t v = 0;
        const int rc = parseInt(arg, v);
        if (rc == 22) throw invalid();
        if (rc != 0) {
            if (lo == INT32_MIN && hi == INT32_MAX)
                throw InvalidArgument(format_error("%s: %s value %s is out of range.\n", name.c_str(), opt, arg));
            throw outside(describeIntRange(lo, hi));
        }
        if (v < lo || v > hi) throw outside(describeIntRange(lo, hi));
        return v;
    };
    // A finite number accepted by ok, else the range text.
    auto doubleOpt = [&](const std::function<bool(double)>& ok, const std::string& range) {
        double v = 0;
        const int rc = parseDouble(arg, v);
        if (rc == 22 || std::isnan(v)) throw invalid();
        if (rc != 0 || !std::isfinite(v) || !ok(v)) throw outside(range);
        return v;
    };
    auto closed = [&](double lo, double hi) {
        return doubleOpt([=](double v) { return v >= lo && v <= hi; }, printed("out of range [%f, %f]", lo, hi));
    };

    for (;;) {
        int longIndex = -1;
        const int c = options.parse(argc, argv, &longIndex);
        if (c == -1) break;
        if (c != 0 || longIndex < 0) throw InvalidArgument(name + ": invalid option");
        opt = kOptions[longIndex].name;
        arg = optarg != nullptr ? optarg : "";
        const std::string o = opt;
        if (o == "target") {
            auto list = std::make_unique<IntervalList>();
            if (!list->load(arg)) throw InvalidArgument(name + ": failed to load the target file " + arg);
            targetIntervals = std::move(list);
            targetFile = arg;
        } else if (o == "target_padding") {
            targetPadding = intOpt(0, INT32_MAX);
        } else if (o == "target_min_split") {
            targetMinSplit = intOpt(-1, INT32_MAX);
        } else if (o == "create_pon") {
            createPon = true;
        } else if (o == "create_coverage") {
            createCoverage = true;
        } else if (o == "coverage") {
            coverageFile = arg;
        } else if (o == "pon") {
            ponFile = arg;
        } else if (o == "min_median_target_percentile") {
            minMedianTargetPercentile = closed(0, 100);
        } else if (o == "max_zero_sample_percentile") {
            maxZeroSamplePercentile = closed(0, 100);
        } else if (o == "max_zero_target_percentile") {
            maxZeroTargetPercentile = closed(0, 100);
        } else if (o == "outlier_median_sample_percentile") {
            outlierMedianSamplePercentile = closed(0, 50);
        } else if (o == "truncate_percentile") {
            truncatePercentile = closed(0, 49);
        } else if (o == "num_eigen_samples") {
            numEigenSamples = intOpt(INT32_MIN, INT32_MAX);
        } else if (o == "no_qc") {
            noQc = true;
        } else if (o == "dump_pon") {
            dumpPon = true;
        } else if (o == "alpha") {
            // A significance level: a probability strictly between 0 and 1.
            alpha = doubleOpt([](double v) { return v > 0 && v < 1; }, printed("out of range (%f, %f)", 0, 1));
        } else if (o == "nperm") {
            nperm = intOpt(100, INT32_MAX);
        } else if (o == "min_target_per_segment") {
            minTargetPerSegment = intOpt(2, 5);
        } else if (o == "kmax") {
            kmax = intOpt(1, INT32_MAX);
        } else if (o == "nmin") {
            nmin = intOpt(1, INT32_MAX);
        } else if (o == "trim") {
            // The share trimmed from each end of the values: below one half.
            trim = doubleOpt([](double v) { return v >= 0 && v < 0.5; }, printed("out of range [%f, %f)", 0, 0.5));
        } else if (o == "undo_splits") {
            undoSplits = arg;
            if (undoSplits != "prune" && undoSplits != "sdundo")
                throw InvalidArgument(name + ": undoSplits option can only be 'prune' or 'sdundo'.");
        } else if (o == "undo_prune") {
            undoPrune = closed(0, 1);
        } else if (o == "undo_SD") {
            undoSD = intOpt(1, INT32_MAX);
        } else if (o == "outlier_cutoff") {
            outlierCutoff = doubleOpt([](double) { return true; }, "out of range");
        } else if (o == "neutral_threshold") {
            neutralThreshold = doubleOpt([](double v) { return v > 0; }, printed("not a double > %f", 0));
        } else if (o == "debug") {
            cnvDebugLevel = intOpt(0, INT32_MAX);
        } else if (o == "read_flag_mask") {
            readFlagMask = parseReadFlagMask(readFlagMask, arg, kLockedReadFlagBits);
        }
    }

    if (static_cast<int64_t>(nmin) <= 4 * static_cast<int64_t>(kmax))
        throw InvalidArgument(name + ": nmin should be larger than 4 * kmax.");
    if (targetMinSplit != -1 && targetMinSplit <= 9)
        throw InvalidArgument(name + ": Split size is too small to be feasible for CNV.");
    if (!coverageFile.empty() && targetIntervals)
        throw InvalidArgument(name + ": No need to specify --target when coverage file is specified.");
    if (!ponFile.empty() && targetIntervals)
        throw InvalidArgument(name + ": No need to specify --target when Panel of Normal (PoN) file is specified.");
    if (coverageFile.empty() && ponFile.empty() && !targetIntervals) throw InvalidArgument(name + ": missing target file.");
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (argc - optind > 1) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (ctx->reference == nullptr) throw InvalidArgument(name + ": missing reference");
    noBamInput = ctx->readCache == nullptr;
    if (createPon) {
        if (!ponFile.empty())
            throw InvalidArgument(name + ": You should not define input Panel of Normals(PoN) file to create PoN.");
    } else if (!createCoverage && ponFile.empty()) {
        throw InvalidArgument(name + ": You need to define the file of Panel of Normals to run CNV, or use "
                                     "--create_pon option to create Panel of Normals.");
    }
    targetWeightsFile = createCoverage ? outputPath : outputPath + ".targetWeights";
    if (noBamInput && coverageFile.empty())
        throw InvalidArgument(name + ": You need to specify either the input BAM file(s) or input target weight file "
                                     "(use --coverage algo option).");
    // The read-count table and the panel would both be written to the
    // output name, the panel replacing the table.
    if (createPon && createCoverage)
        throw InvalidArgument(name + ": --create_pon and --create_coverage both write the output file " + outputPath +
                              "; write the read counts in a run of their own.");
    if (outputPath == "-") throw InvalidArgument(name + ": Don't support using \"-\" as output file name");
    refuseOutputOverInput(*ctx, name, outputPath);
    refuseOutputOverInput(*ctx, name, targetWeightsFile);
    if (sameFile(coverageFile, targetWeightsFile))
        throw InvalidArgument(name + ": the read-count table " + targetWeightsFile + " would overwrite the coverage input");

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

const CNV::ContigTargets* CNV::getContigTargets(const char* contig) const
{
    if (contig == nullptr) return nullptr;
    auto it = contigTargets.find(contig);
    return it == contigTargets.end() || it->second.targets.empty() ? nullptr : &it->second;
}

namespace {

bool byStartStop(const Target& a, const Target& b) { return a.start != b.start ? a.start < b.start : a.stop < b.stop; }

// Sorts the contig's targets and fills the walk helpers (rows left to the
// caller).
void sortContig(CNV::ContigTargets& ct)
{
    std::stable_sort(ct.targets.begin(), ct.targets.end(), byStartStop);
    ct.maxStop.resize(ct.targets.size());
    uint32_t m = 0;
    for (size_t i = 0; i < ct.targets.size(); ++i) {
        m = std::max(m, ct.targets[i].stop);
        ct.maxStop[i] = m;
    }
}

} // namespace

void CNV::buildTargetsFromIntervals()
{
    IntervalList& list = *targetIntervals;
    // A region listed twice would be padded and split into two halves (or
    // merged under a joined name): it is taken once, and two different names
    // for one region are refused.
    for (auto& v : list.byContig) {
        std::vector<NamedInterval> kept;
        kept.reserve(v.size());
        std::map<std::pair<uint32_t, uint32_t>, size_t> seen;
        for (auto& r : v) {
            auto ins = seen.emplace(std::make_pair(r.start, r.end), kept.size());
            if (ins.second) {
                kept.push_back(std::move(r));
                continue;
            }
            const NamedInterval& first = kept[ins.first->second];
            if (first.name != r.name)
                throw InvalidArgument(format_error("%s: Targets %s and %s cover the same region %s:%u-%u\n",
                                                   name.c_str(), first.name.c_str(), r.name.c_str(), r.contig,
                                                   r.start + 1, r.end));
            std::fprintf(stderr, "Warning: %s: target %s (%s:%u-%u) is listed more than once; it is counted once\n",
                         name.c_str(), r.name.c_str(), r.contig, r.start + 1, r.end);
        }
        v.swap(kept);
    }
    list.pad(targetPadding);
    if (targetMinSplit >= 0) {
        list.merge();
        list.split(static_cast<size_t>(targetMinSplit));
    }
    std::map<std::string, std::vector<NamedInterval>> byContig;
    if (list.getTargets(byContig) == 0) throw InvalidArgument("Invalid target file format");
    if (targetMinSplit < 0) {
        // Neighbours (in sorted order) that overlap after padding meet at
        // the midpoint of their overlap.
        for (auto& kv : byContig) {
            auto& v = kv.second;
            for (size_t i = 0; i + 1 < v.size(); ++i)
                if (v[i].end > v[i + 1].start) {
                    const uint32_t mid = static_cast<uint32_t>((uint64_t(v[i].end) + v[i + 1].start + 1) / 2);
                    v[i].end = mid;
                    v[i + 1].start = mid;
                }
        }
    }
    char buf[200];
    for (auto& kv : byContig) {
        ContigTargets& ct = contigTargets[kv.first];
        const char* contigName = contigTargets.find(kv.first)->first.c_str();
        for (const NamedInterval& r : kv.second) ct.targets.push_back(Target{contigName, r.start, r.end, r.strand, r.name});
        for (size_t i = 0; i < ct.targets.size(); ++i) {
            const Target& t = ct.targets[i];
            if (t.start >= t.stop) {
                std::snprintf(buf, sizeof buf,
                              "Error: Invalid input bed file with invalid intervals at target %s (start: %u, end: %u), "
                              "after padding and removing overlaps.",
                              t.name.c_str(), t.start, t.stop);
                throw InvalidArgument(buf);
            }
            if (i > 0 && t.start < ct.targets[i - 1].stop) {
                const Target& prev = ct.targets[i - 1];
                std::snprintf(buf, sizeof buf,
                              "Error: Invalid input bed file with overlapping intervals between target %s ending at %u "
                              "and %s staring at %u.",
                              prev.name.c_str(), prev.stop, t.name.c_str(), t.start);
                throw InvalidArgument(buf);
            }
        }
        sortContig(ct);
        ct.rows.assign(ct.targets.size(), -1);
    }
    // Rows in reference order.
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    ctx->reference->getContigs(contigs, positions);
    size_t absent = 0;
    for (auto& kv : contigTargets)
        if (positions.count(kv.first) == 0) absent += kv.second.targets.size();
    for (const Contig& c : contigs) {
        auto it = contigTargets.find(c.name);
        if (it == contigTargets.end()) continue;
        ContigTargets& ct = it->second;
        for (size_t i = 0; i < ct.targets.size(); ++i) {
            const Target& t = ct.targets[i];
            if (t.name.empty()) throw InvalidArgument("Target name cannot be empty in the input bed file. Exiting.");
            const int32_t row = static_cast<int32_t>(targetList.size());
            if (!targetIndex.emplace(t.name, row).second) {
                std::snprintf(buf, sizeof buf, "Target name %s is not unique.", t.name.c_str());
                throw InvalidArgument(buf);
            }
            ct.rows[i] = row;
            targetList.push_back(&t);
        }
    }
    // Targets on contigs the reference lacks get no row.
    for (auto it = contigTargets.begin(); it != contigTargets.end();)
        it = positions.count(it->first) == 0 ? contigTargets.erase(it) : std::next(it);
    if (absent != 0)
        std::fprintf(stderr, "Warning: %s: %zu targets on contigs that are not in the reference are left out\n",
                     name.c_str(), absent);
    targetIntervals.reset();
}

void CNV::buildTargetsFromList()
{
    // Every row keeps its target; a name given to two rows would send the
    // counts of both to one of them.
    char buf[200];
    for (size_t row = 0; row < targetList.size(); ++row) {
        const Target* t = targetList[row];
        if (!targetIndex.emplace(t->name, static_cast<int32_t>(row)).second) {
            std::snprintf(buf, sizeof buf, "Target name %s is not unique.", t->name.c_str());
            throw InvalidArgument(buf);
        }
        ContigTargets& ct = contigTargets[t->contig];
        ct.targets.push_back(*t);
        ct.rows.push_back(static_cast<int32_t>(row));
    }
    // All targets of a contig are walked together, wherever the table lists
    // them.
    for (auto& kv : contigTargets) {
        ContigTargets& ct = kv.second;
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
        sortContig(ct);
        if (cnvDebugLevel == 3) std::fprintf(stderr, "Contig %s: %zu targets.\n", kv.first.c_str(), ct.targets.size());
    }
}

void CNV::buildSamples()
{
    if (noBamInput) {
        countMatrix = std::move(coverageMatrix);
        sampleNames = countMatrix->sampleNames;
        numSamples = static_cast<int32_t>(sampleNames.size());
        return;
    }
    const ReadHeader& header = *ctx->readCache->header;
    sampleNames = header.samples;
    std::sort(sampleNames.begin(), sampleNames.end(),
              [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    if (sampleNames.empty()) throw InvalidArgument(name + ": the read groups of the input name no sample (SM)");
    for (size_t i = 0; i < sampleNames.size(); ++i) sampleIndex.emplace(sampleNames[i], static_cast<int32_t>(i));
    headerSampleColumn.assign(header.samples.size(), -1);
    for (size_t i = 0; i < header.samples.size(); ++i) headerSampleColumn[i] = sampleIndex.at(header.samples[i]);
    numSamples = static_cast<int32_t>(sampleNames.size());
    if (coverageMatrix) {
        for (const char* s : coverageMatrix->sampleNames)
            if (sampleIndex.count(s) != 0)
                throw InvalidArgument(name + ": sample " + s + " of the input reads is also a column of the coverage "
                                             "table " + coverageFile);
    }
    countMatrix = std::make_unique<TargetWeightMatrix>(numTargets, numSamples);
    countMatrix->sampleNames = sampleNames;
    countMatrix->targets = targetList;
}

void CNV::init()
{
    checkMode();
    if (coverageFile.size() != 0) {
        coverageMatrix = readTargetWeights(coverageFile, false, TableValues::Counts);
        if (coverageMatrix->rows == 0 || coverageMatrix->cols == 0)
            throw InvalidArgument("Input target Covrerage cannot be empty.");
        targetList = coverageMatrix->targets;
    }
    if (!ponFile.empty()) loadPanel();
    if (targetList.empty())
        buildTargetsFromIntervals();
    else
        buildTargetsFromList();

    if (cnvDebugLevel != 0) {
        FILE* f = std::fopen("processed.bed", "w");
        if (f == nullptr)
            throw RuntimeError(format_error("%s: Failed to open file %s: %s\n", "CNV", "processed.bed",
                                            std::strerror(errno)));
        for (const Target* t : targetList) std::fprintf(f, "%s\t%u\t%u\t%s\n", t->contig, t->start, t->stop, t->name.c_str());
        std::fclose(f);
    }
    numTargets = static_cast<int32_t>(targetIndex.size());
    if (numTargets == 0) throw InvalidArgument("Target file does not contain any valid entries.");
    if (numTargets < 5) throw InvalidArgument("Need more target probes for CNV calling.");

    buildSamples();
    if (createPon && !coverageMatrix && numSamples <= 2)
        throw InvalidArgument("ERROR: Need more than two samples to create a Panel of Normals. Recommend at least 40 "
                              "samples.");
    // Calling against a panel takes every sample of the run (reads and
    // coverage table alike): each is normalised and segmented on its own,
    // and all go to the one segment file.
    checkWritable(name, targetWeightsFile);
    if (createPon) checkWritable(name, outputPath);

    if (!noBamInput) {
        std::fprintf(stderr, "Sample list (total %zu):\n", sampleNames.size());
        if (cnvDebugLevel != 0)
            for (size_t i = 0; i < sampleNames.size(); ++i) std::fprintf(stderr, "%zu. %s\n", i + 1, sampleNames[i]);
    }
    std::fprintf(stderr, "Target list (total %zu).\n", static_cast<size_t>(numTargets));
}

void CNV::output(const Piece& piece, Algo::Result* result)
{
    (void)piece;
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    for (const auto& kv : r->counts)
        for (int32_t c = 0; c < numSamples && static_cast<size_t>(c) < kv.second.size(); ++c)
            countMatrix->set(kv.first, c, countMatrix->get(kv.first, c) + kv.second[c]);
}

void CNV::finish()
{
    if (coverageMatrix && !noBamInput) {
        countMatrix->appendColumns(*coverageMatrix);
        sampleNames = countMatrix->sampleNames;
        numSamples = static_cast<int32_t>(sampleNames.size());
    }
    countMatrix->writeReadCounts(targetWeightsFile);
    if (createPon) {
        // Each sample's counts become fractions of its total over the
        // targets (summed exactly); a sample without any read on the targets
        // has no fractions and is left out.
        for (int32_t c = countMatrix->cols - 1; c >= 0; --c) {
            double total = 0;
            for (int32_t r = 0; r < countMatrix->rows; ++r) total += countMatrix->get(r, c);
            if (total > 0) {
                for (int32_t r = 0; r < countMatrix->rows; ++r) countMatrix->rowData[r][c] /= total;
                continue;
            }
            std::fprintf(stderr, "Warning: %s: sample %s has no reads on the targets; it is left out of the panel.\n",
                         name.c_str(), countMatrix->sampleNames[c]);
            countMatrix->removeColumn(c);
        }
        countMatrix->rowMediansValid = false;
        countMatrix->columnMediansValid = false;
        createPanel();
        return;
    }
    if (!createCoverage) {
        std::unique_ptr<TargetWeightMatrix> clone = countMatrix->clone();
        callCopyNumber(*clone);
    }
}
