// OrientationBias: options, outputs, the per-piece merge and the fit at the
// end of the run.  The engine is in orientation_evidence.cpp.
#include "algo/orientation/orientation_bias.h"

#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "algo/frame/algo_read_cache.h"
#include "algo/orientation/orientation_model.h"
#include "algo/frame/option_set.h"
#include "base/error.h"
#include "base/parse.h"
#include "base/output_file.h"
#include "readdata/read_cache.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_header.h"

using namespace orientation;

// Built during static initialization, before main; it ties the OrientationBias type to the name
// "OrientationBias" through TemplateAlgoBuilder.
static TemplateAlgoBuilder<OrientationBias> orientationBiasBuilder("OrientationBias", "DEdozirereva");

namespace {

using O = OrientationBias;

// Exclusions no read_flag_mask text can lift: only secondary and duplicate
// reads may be let in.
constexpr int kLockedFlagBits = 0x360204;

// "Invalid <option> value <v>." for no number; "<option> value <v> is <range>."
// for one outside the row's range.
std::string optionError(const std::string& who, const OptionSpec& row, const char* value, bool outside)
{
    // The value is no number at all.
    if (!outside) return named_error(who, "Invalid %s value %s.", row.name, value);
    std::string range;
    int64_t v = 0;
    // The parse result is ignored; v only shows which side of the range the value fell on.
    parseLong(value, v); // a value already refused: only its side of the range matters
    // A row bounded on both sides reports its whole interval, for example min_base_qual 300 gives
    // "out of range [0, 255]". The exception is max_depth below its minimum: max_depth 0 gives
    // "not an integer >= 1".
    if (row.lo > INT32_MIN && row.hi < INT32_MAX && !(std::strcmp(row.name, "max_depth") == 0 && v < row.lo))
        range = "out of range [" + std::to_string(int64_t(row.lo)) + ", " + std::to_string(int64_t(row.hi)) + "]";
    else
        range = "not an integer >= " + std::to_string(int64_t(row.lo));
    return named_error(who, "%s value %s is %s.", row.name, value, range.c_str());
}

// Must be called before anything else can change errno.
std::string systemError() { return std::strerror(errno); }

} // namespace

// An estimate of the memory a piece's result holds. Each map key is counted as 64 bytes plus its
// length, and each depth entry as 48 bytes. For example, key "ACG" with two depths adds 64 + 3 +
// 96 = 163.
uint64_t OrientationBias::Result::size() const
{
    uint64_t n = sizeof(*this) + sites.capacity() * sizeof(SiteStats);
    for (const auto& m : {&refCounts, &altCounts})
        for (const auto& [k, depths] : *m) n += 64 + k.size() + depths.size() * 48;
    return n;
}

const AlgoSpec& OrientationBias::spec()
{
    // Built on the first call and shared by every later call. Each integer row carries its range,
    // and optionError words the message when a value is refused.
    static const OptionSpec rows[] = {
        optInt("min_base_qual", "Minimum base quality (default: 20)", ALGO_FIELD(O, minBaseQual), 0, 255)
            .says(optionError),
        optInt("min_map_qual", nullptr, ALGO_FIELD(O, minMapQual), 0, 255).says(optionError),
        optInt("min_median_map_qual", "Minimum median mapping quality for model training (default: 50)",
               ALGO_FIELD(O, minMedianMapQual), 0, 255)
            .says(optionError),
        // One histogram bin per depth: the bins, the histogram files and the
        // fit grow with max_depth, so it stops at 32767.
        optInt("max_depth", "Depth larger than this value will be under the same group (default: 200)",
               ALGO_FIELD(O, maxDepth), 1, maxDepthBins)
            .says(optionError),
        optText("tumor_sample", "Tumor sample name", ALGO_FIELD(O, tumorSample)).required(kMissingTumorSample),
        optCustom("max_indel_ratio", 2, nullptr,
                  [](void* o, const char* v) {
                      // Without a value the default stays.
                      if (v == nullptr) return;
                      O& a = algoOwner<O>(o);
                      double ratio = 0;
                      // EINVAL means no number was given; any other nonzero code means the value
                      // lies outside [0, FLT_MAX]. The upper bound keeps the float cast below
                      // finite.
                      const int rc = parseDoubleInRange(v, 0.0, double(FLT_MAX), ratio);
                      if (rc == EINVAL)
                          throw InvalidArgument(named_error(a.name, "Invalid max_indel_ratio value %s.", v));
                      if (rc != 0)
                          throw InvalidArgument(
                              named_error(a.name, "max_indel_ratio value %s is not a number >= 0.", v));
                      a.maxIndelRatio = float(ratio);
                  }),
        optText("f1r2_stats", nullptr, ALGO_FIELD(O, f1r2Stats)),
        optInt("trim_itr_errors", nullptr, ALGO_FIELD(O, trimItrErrors), 0, 1).says(optionError),
        optCustom("read_flag_mask", 2, nullptr,
                  [](void* o, const char* v) {
                      // The mask is edited from its current value. The kLockedFlagBits exclusions
                      // stay set whatever the text says.
                      int32_t& m = algoOwner<O>(o).readFlagMask;
                      if (v != nullptr) m = parseReadFlagMask(m, v, kLockedFlagBits);
                  }),
        {nullptr, 0, 0, nullptr},
    };
    // The run needs both reads and reference. Its single positional argument is the prior table
    // that finish writes.
    static const AlgoSpec s{.options = rows,
                            .needs = INPUT_READS | INPUT_REFERENCE,
                            .synopsis = "[algo_options] output_orientation_prior.tsv",
                            .readme = "OrientationBias"};
    return s;
}

OrientationBias::OrientationBias(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    // For help only, the constructor stops here, before any sample or path checks.
    if (cl.help) return;
    outputPath = cl.output;
    // Bins run from 1 up to maxDepth + 1, with maxDepth bins, which follows the one-bin-per-depth
    // rule. For example, the default 200 gives 200 bins over [1, 201).
    depthBins.minimum = 1;
    depthBins.maximum = maxDepth + 1;
    depthBins.binCount = maxDepth;
    depthBins.build();
    const ReadHeader* header = context.readCache->header;
    // A missing header or a sample name not in it is refused, and the message lists the samples
    // that are present.
    if (header != nullptr) {
        auto it = header->sampleIndex.find(tumorSample);
        if (it != header->sampleIndex.end()) tumorSampleIndex = it->second;
    }
    if (tumorSampleIndex < 0)
        throw InvalidArgument(named_error(name, "sample name not found: %s. (samples present: %s)", tumorSample.c_str(),
                                          header != nullptr ? sampleNamesOf(header->readGroups).c_str() : "none"));
    // f1r2_stats is a prefix for three kept files. None of them may share a path with the prior
    // table, since one would overwrite the other.
    if (!f1r2Stats.empty()) {
        refHistogramPath = f1r2Stats + ".ref_histogram";
        altHistogramPath = f1r2Stats + ".alt_histogram";
        altTablePath = f1r2Stats + ".alt_table";
        for (const std::string* p : {&altTablePath, &refHistogramPath, &altHistogramPath}) {
            if (*p == outputPath)
                throw InvalidArgument(
                    named_error(name, "the output %s is also one of the f1r2_stats files", outputPath.c_str()));
            declareOutput(*p);
        }
    }
    // Only these keys get histograms. output drops counts under any other key.
    refHistograms.init(allContexts(), &depthBins);
    altHistograms.init(allAltKeys(), &depthBins);
}

OrientationBias::~OrientationBias()
{
    // A table still open here means finish never took it. A private table is closed and removed,
    // while a declared output is discarded.
    if (altTable != nullptr) {
        if (f1r2Stats.empty()) {
            std::fclose(altTable);
            ::unlink(altTablePath.c_str());
        } else {
            discardOutputFile(altTable);
        }
    }
    // readView is created in init and may still be null here.
    delete readView;
}

void OrientationBias::init()
{
    checkMode();
    // The alt table is opened once the run is sure to start.
    if (f1r2Stats.empty()) {
        // A file of its own, removed again when the run fails: in the run's
        // temporary directory, or else beside the output (or in /tmp when
        // nothing can be made there, as for an output on a device).
        const std::string name = outputPath + ".alt_table";
        // The directory of the output: "out.tsv" gives ".", "/x.tsv" gives "/", and "a/b/x.tsv"
        // gives "a/b".
        if (!ctx->tempDir.empty()) {
            altTablePath = Algo::tempfile(ctx->tempDir, name, 0);
        } else {
            const size_t slash = outputPath.rfind('/');
            const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : outputPath.substr(0, slash);
            try {
                altTablePath = Algo::tempfile(dir, name, 0);
            } catch (const RuntimeError&) {
                altTablePath = Algo::tempfile("/tmp", name, 0);
            }
        }
        // A private table uses plain fopen, whereas a kept table goes through openOutputFile like
        // the other declared outputs.
        altTable = std::fopen(altTablePath.c_str(), "w");
    } else {
        altTable = openOutputFile(altTablePath);
    }
    if (altTable == nullptr)
        throw InvalidArgument(
            named_error(name, "cannot open file %s, %s", altTablePath.c_str(), systemError().c_str()));
    // The SAMPLE line and column header go first; finish reads the table back through
    // readAltTable.
    if (std::fprintf(altTable, "#<METADATA>SAMPLE=%s\n", tumorSample.c_str()) < 0 ||
        std::fputs("context\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n", altTable) == EOF)
        throw RuntimeError(
            named_error(name, "Failed to write to file %s: %s", altTablePath.c_str(), systemError().c_str()));

    // Filters are added in order: mapping quality, then read length of at least 30, then
    // palindrome clipping only when trim_itr_errors is 1.
    readView = new AlgoReadCache(&name, ctx, readFlagMask);
    char buf[64];
    std::snprintf(buf, sizeof buf, "min_map_qual=%d", minMapQual);
    if (!readView->add("MapQualFilter", buf))
        throw RuntimeError(named_error(name, "failed to instantiate the \"MapQualFilter\" read filter"));
    std::snprintf(buf, sizeof buf, "min_read_len=%d", 30);
    if (!readView->add("ReadLengthFilter", buf))
        throw RuntimeError(named_error(name, "failed to instantiate the \"ReadLengthFilter\" read filter"));
    if (trimItrErrors == 1) {
        std::snprintf(buf, sizeof buf, "min_palindrome_size=%d", 5);
        if (!readView->add("ClipPalindromeReadTransform", buf))
            throw RuntimeError(
                named_error(name, "failed to instantiate the \"ClipPalindromeReadTransform\" read filter"));
    }
}

void OrientationBias::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    // When resultAs yields null, there is nothing to merge.
    auto r = resultAs<Result>(std::move(result));
    if (r == nullptr) return;
    auto addAll = [](HistogramSet& set, const std::map<std::string, std::map<int32_t, int64_t>>& counts) {
        for (const auto& [key, depths] : counts) {
            auto h = set.histograms.find(key);
            if (h == set.histograms.end()) continue; // contexts with letters other than A, C, G, T
            for (const auto& [depth, n] : depths) h->second.add(depth, n);
        }
    };
    // Counts of each piece are added into the run-wide histograms.
    addAll(refHistograms, r->refCounts);
    addAll(altHistograms, r->altCounts);
    bool ok = true;
    // Once one write fails, ok short-circuits and no further rows are written. The depth column is
    // ref plus alt.
    for (const SiteStats& s : r->sites)
        ok = ok && std::fprintf(altTable, "%s\t%d\t%d\t%d\t%d\t%d\t%c\n", s.context.c_str(), s.refCount, s.altCount,
                                s.refF1R2, s.altF1R2, s.refCount + s.altCount, s.alt) >= 0;
    if (!ok)
        throw RuntimeError(
            named_error(name, "Failed to write to file %s: %s", altTablePath.c_str(), systemError().c_str()));
}

void OrientationBias::finish()
{
    // A second call finds the table already taken and does nothing.
    if (altTable == nullptr) return;
    FILE* f = altTable;
    // Cleared before closing, so an exception below cannot make the destructor close the file
    // again.
    altTable = nullptr;
    std::string readBack = altTablePath;
    if (f1r2Stats.empty()) {
        if (std::fclose(f) != 0) {
            // errno is captured before unlink, which can change it.
            const std::string why = systemError();
            ::unlink(altTablePath.c_str());
            throw RuntimeError(format_error("Failed to close file %s: %s", altTablePath.c_str(), why.c_str()));
        }
    } else {
        if (closeOutputFile(f) != 0)
            throw RuntimeError(
                format_error("Failed to close file %s: %s", altTablePath.c_str(), systemError().c_str()));
        // Outputs reach their names at the end of the run.
        const std::string written = writtenNameOf(altTablePath);
        if (!written.empty()) readBack = written;
    }
    ReadOrientationModel::AltTable sites;
    try {
        sites = readAltTable(name, readBack);
    } catch (...) {
        // The private table is removed before the read error propagates.
        if (f1r2Stats.empty()) ::unlink(altTablePath.c_str());
        throw;
    }
    if (f1r2Stats.empty()) {
        ::unlink(altTablePath.c_str());
    } else {
        // The kept histograms are written before folding, so the files hold unfolded counts.
        writeHistogramFile(refHistograms, refHistogramPath, tumorSample, name);
        writeHistogramFile(altHistograms, altHistogramPath, tumorSample, name);
    }
    // Folding comes after the optional histogram output and before the fit that uses the folded
    // counts.
    foldRefHistograms(refHistograms);
    foldAltHistograms(altHistograms);
    ReadOrientationModel model;
    model.init();
    model.fit(refHistograms, altHistograms, sites);
    model.writePriorTable(outputPath, tumorSample, name);
    // The read filters are finished last. Their failure still fails the run, even though the prior
    // table has already been written.
    if (readView != nullptr && !readView->finish()) throw RuntimeError(named_error(name, "the read filters failed"));
}
