/*
 * Reads a VCF call set with the chosen annotations, tags each record from resource VCFs, trains a
 * good and a bad Gaussian mixture, and writes the recalibration VCF, tranches and plot data.
 * Options reach the fields through the spec table's handlers during the constructor, and init
 * opens one cache per source. Each Engine copies those caches and collects VariantDatum records
 * piece by piece, matching resource records by position. output appends each piece's result to
 * data. finish then runs on the whole set: it transforms MQ and near-zero values, calls
 * recalibrate to normalize, train, score and write, and finally releases the caches and the
 * generator.
 */
#include "algo/vqsr/var_cal.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "algo/frame/option_set.h"
#include "base/java_random.h"
#include "algo/vqsr/tranche.h"
#include "base/error.h"
#include "base/output_file.h"
#include "base/parse.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// Annotations whose names match these in any case get small Gaussian noise in finish when their
// value lies within 0.01 of zero.
const char* const kJitterNames[] = {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"};

// The plot grid's steps per annotation: 1000 gives a million points per pair.
constexpr int32_t kMaxPlotSimuSteps = 1000;

// The option value parsers, each throwing the option messages.
struct OptionReader {
    // Holds only a reference to the algorithm name; each reader is built as a temporary inside a
    // handler and must not outlive that name.
    const std::string& algo;

    [[noreturn]] void invalid(const char* opt, const char* arg) const
    {
        throw InvalidArgument(named_error(algo, "Invalid %s value %s", opt, arg));
    }
    [[noreturn]] void outOfRange(const char* opt, const char* arg) const
    {
        throw InvalidArgument(named_error(algo, "%s val %s is out of range", opt, arg));
    }
    [[noreturn]] void notIn(const char* opt, const char* arg, const std::string& what) const
    {
        throw InvalidArgument(named_error(algo, "%s val %s is %s", opt, arg, what.c_str()));
    }
    // Return code 22 from the parse helpers is reported as text that is not a number; any other
    // nonzero code is reported as a value out of range.
    int32_t integer(const char* opt, const char* arg) const
    {
        int32_t v = 0;
        const int rc = parseInt(arg, v);
        if (rc == 22) invalid(opt, arg);
        if (rc != 0) outOfRange(opt, arg);
        return v;
    }
    // Accepts 1 to INT32_MAX; for example "0" gives "<option> val 0 is not an integer >= 1".
    int32_t atLeastOne(const char* opt, const char* arg) const
    {
        int32_t v = 0;
        const int32_t lo = 1, hi = INT32_MAX;
        const int rc = parseIntInRange(arg, lo, hi, v);
        if (rc == 22) invalid(opt, arg);
        if (rc != 0) notIn(opt, arg, "not an integer >= 1");
        return v;
    }
    // For plot_simu_steps 0 the message reads "plot_simu_steps val 0 is not an integer in [1,
    // 1000]".
    int32_t between(const char* opt, const char* arg, int32_t lo, int32_t hi) const
    {
        int32_t v = 0;
        const int rc = parseIntInRange(arg, lo, hi, v);
        if (rc == 22) invalid(opt, arg);
        if (rc != 0) notIn(opt, arg, "not an integer in [" + std::to_string(lo) + ", " + std::to_string(hi) + "]");
        return v;
    }
    int64_t longInt(const char* opt, const char* arg) const
    {
        int64_t v = 0;
        const int rc = parseLong(arg, v);
        if (rc == 22) invalid(opt, arg);
        if (rc != 0) outOfRange(opt, arg);
        return v;
    }
    double real(const char* opt, const char* arg) const
    {
        double v = 0;
        const int rc = parseDouble(arg, v);
        // A parsed NaN is refused as text that is not a number.
        if (rc == 22 || std::isnan(v)) invalid(opt, arg);
        if (rc != 0) outOfRange(opt, arg);
        return v;
    }
    // The bound is printed with %f, so a negative value reads "not a double >= 0.000000".
    double nonNegative(const char* opt, const char* arg) const
    {
        double v = 0;
        const double lo = 0, hi = DBL_MAX;
        const int rc = parseDoubleInRange(arg, lo, hi, v);
        if (rc == 22) invalid(opt, arg);
        if (rc != 0) {
            char what[64];
            std::snprintf(what, sizeof what, "not a double >= %f", lo);
            notIn(opt, arg, what);
        }
        return v;
    }
    // The range [0, 100] is inclusive and printed as "out of range [0.000000, 100.000000]".
    double percent(const char* opt, const char* arg) const
    {
        double v = 0;
        const double lo = 0, hi = 100;
        const int rc = parseDoubleInRange(arg, lo, hi, v);
        if (rc == 22) invalid(opt, arg);
        if (rc != 0) {
            char what[96];
            std::snprintf(what, sizeof what, "out of range [%f, %f]", lo, hi);
            notIn(opt, arg, what);
        }
        return v;
    }
};

// A seed from /dev/urandom: four bytes, sign-extended.
int64_t randomSeed()
{
    int32_t v = 0;
    const int fd = ::open("/dev/urandom", O_RDONLY);
    if (fd < 0) {
        std::perror("/dev/urandom");
        // Without /dev/urandom, the seed falls back to the current time XORed with the process id.
        return static_cast<int64_t>(std::time(nullptr)) ^ getpid();
    }
    char* p = reinterpret_cast<char*>(&v);
    size_t got = 0;
    // Short reads continue and EINTR is retried; any other failure, or end of file, takes the same
    // fallback.
    while (got < sizeof v) {
        const ssize_t n = ::read(fd, p + got, sizeof v - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::perror("/dev/urandom");
            ::close(fd);
            return static_cast<int64_t>(std::time(nullptr)) ^ getpid();
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // The four bytes form a signed int32, so a negative value widens with its sign.
    return static_cast<int64_t>(v);
}

// Applied to resource records only. An empty filter, "." or PASS in any case passes; anything else
// fails, even a list that contains PASS.
bool passFilter(const char* text)
{
    return *text == '\0' || std::strcmp(text, ".") == 0 || strcasecmp(text, "PASS") == 0;
}

// Orders annotations by their reorder key: ascending, NaN keys last, ties
// by index.
bool keyLess(const std::pair<double, int>& a, const std::pair<double, int>& b)
{
    // A NaN key is greater than every number; two NaN keys fall through to the index comparison.
    const bool an = std::isnan(a.first), bn = std::isnan(b.first);
    if (an != bn) return bn;
    if (!an && a.first != b.first) return a.first < b.first;
    return a.second < b.second;
}

// Shuffles with the generator: for q = 1 to n - 1 swap q with a draw in
// [0, q].
void shuffle(std::vector<VariantDatum*>& v, JavaUtil::Random& rng)
{
    for (size_t q = 1; q < v.size(); ++q) {
        // Scaling a draw in [0, 1) by q + 1 and truncating gives the index, and the modulo keeps
        // it at q or below. For q = 3, a draw of 0.6 gives 2.4, so index 2.
        const size_t k = static_cast<size_t>(static_cast<int64_t>(rng.nextDouble() * static_cast<double>(q + 1)) %
                                             static_cast<int64_t>(q + 1));
        std::swap(v[q], v[k]);
    }
}

// Copies the pointers, upcast, so the mixture models can take the list; the datums themselves stay
// in data.
std::vector<Datum*> asData(const std::vector<VariantDatum*>& v) { return std::vector<Datum*>(v.begin(), v.end()); }

} // namespace

// Registers the algorithm under the name VarCal at static initialisation.
static TemplateAlgoBuilder<VarCal> varCalBuilder("VarCal", "VarCal");

// Splits alt on commas and counts every piece in altCount, empty ones included. Pieces that are
// empty or equal to ref add nothing. A same-length piece adds bit 1 when ref is one base and bit 4
// otherwise, and a length change adds bit 2. For ref "A" and alt "G,AT", altCount is 2 and types
// is 3. A lone "." against a one-base ref counts as bit 1.
uint16_t classifyAlleles(const char* ref, const char* alt, uint16_t& altCount)
{
    const size_t refLen = std::strlen(ref);
    uint16_t types = 0;
    altCount = 0;
    const char* p = alt;
    for (;;) {
        const char* comma = std::strchr(p, ',');
        const size_t len = comma != nullptr ? static_cast<size_t>(comma - p) : std::strlen(p);
        ++altCount;
        if (len > 0 && !(len == refLen && std::strncmp(p, ref, len) == 0)) {
            if (len == refLen)
                types |= refLen == 1 ? 1 : 4;
            else
                types |= 2;
        }
        if (comma == nullptr) break;
        p = comma + 1;
    }
    return types;
}

uint64_t VarCal::Result::size() const
{
    // An estimate in which missing is counted at one bit per flag, hence capacity / 8 bytes.
    uint64_t s = sizeof(*this) + datums.capacity() * sizeof(VariantDatum);
    for (const VariantDatum& d : datums) s += d.x.capacity() * sizeof(double) + d.missing.capacity() / 8;
    return s;
}

// ---------------------------------------------------------------------------
// Set-up

// The numeric options keep the reader's messages: "Invalid <option> value
// <text>" for text that is no number, "<option> val <text> is ..." for a
// number out of range.
const AlgoSpec& VarCal::spec()
{
    using V = VarCal;
    // Handlers run in the order options appear on the command line, which the --resource /
    // --resource_param pairing depends on. The table ends with the null row.
    static const OptionSpec rows[] = {
        optCustom("vcf", 1, "VCF file",
                  [](void* o, const char* v) {
                      V& a = algoOwner<V>(o);
                      a.vcf = v;
                      if (!checkVcfContigs(a.ctx->reference, v, true))
                          throw InvalidArgument(named_error(
                              a.name, "Contigs in vcf %s are not compatible with reference", a.vcf.c_str()));
                  })
            .letter('v')
            .reads(),
        optCustom("var_type", 1, "Variant type: SNP, INDEL, or BOTH (default: SNP)",
                  [](void* o, const char* v) {
                      V& a = algoOwner<V>(o);
                      if (strcasecmp(v, "SNP") == 0)
                          a.var_type = VARTYPE_SNP;
                      else if (strcasecmp(v, "INDEL") == 0)
                          a.var_type = VARTYPE_INDEL;
                      else if (strcasecmp(v, "BOTH") == 0)
                          a.var_type = VARTYPE_BOTH;
                      else
                          OptionReader{a.name}.invalid("var_type", v);
                      // Kept as typed, for example "snp", and used in plot section names and error
                      // messages.
                      a.varTypeName = v;
                  }),
        optCustom("resource", 1, "Resource VCF file name",
                  [](void* o, const char* v) {
                      V& a = algoOwner<V>(o);
                      // A second --resource before the first one's --resource_param is refused, as
                      // is a --resource_param with no --resource before it. A pair still open at
                      // the end is refused in the constructor.
                      if (a.resourcePending)
                          throw InvalidArgument(named_error(a.name, "--resource_param need follow --resource"));
                      if (!checkVcfContigs(a.ctx->reference, v, false))
                          throw InvalidArgument(
                              named_error(a.name, "Contigs in vcf %s are not compatible with reference", v));
                      a.pendingResource = v;
                      a.resourcePending = true;
                  })
            .reads(),
        optCustom("resource_param", 1, "Resource params, must be paired with --resource",
                  [](void* o, const char* v) {
                      V& a = algoOwner<V>(o);
                      if (!a.resourcePending)
                          throw InvalidArgument(named_error(a.name, "--resource_param need follow --resource"));
                      // Only the path and raw text are stored here; init parses the text.
                      a.resourceArgs.emplace_back(a.pendingResource, v);
                      a.resourcePending = false;
                  }),
        optCustom("aggregate_data", 1, "Aggregate VCF file",
                  [](void* o, const char* v) { algoOwner<V>(o).aggregate_data.emplace_back(v); })
            .reads(),
        optCustom("annotation", 1, "Annotation",
                  [](void* o, const char* v) {
                      V& a = algoOwner<V>(o);
                      // Names are compared exactly, so names that differ only in case are both
                      // kept.
                      if (std::find(a.annotations.begin(), a.annotations.end(), v) != a.annotations.end())
                          throw InvalidArgument(named_error(a.name, "--annotation %s duplicated", v));
                      a.annotations.emplace_back(v);
                  }),
        [] {
            OptionSpec r =
                optReal("tranche", "truth sensitivity level (default: [90,99,99.9,100])", OptionField{}, 0, 100);
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                // Each --tranche adds one level; with none given, recalibrate uses 100, 99.9, 99
                // and 90.
                a.tranche.push_back(OptionReader{a.name}.percent("tranche", v));
            };
            return r;
        }(),
        optCustom("all_poly", 1, nullptr,
                  [](void* o, const char* v) {
                      V& a = algoOwner<V>(o);
                      if (parseBool(v, a.all_poly) != 0) OptionReader{a.name}.invalid("all_poly", v);
                  }),
        optCustom("ignore_input_filters", 1, nullptr,
                  [](void* o, const char* v) {
                      // A comma-separated list. "." entries are dropped, and repeated options add
                      // to the same set.
                      std::vector<std::string> names;
                      splitCString(v, ",", names);
                      for (const std::string& f : names)
                          if (f != ".") algoOwner<V>(o).ignoredNames.insert(f);
                  }),
        [] {
            OptionSpec r =
                optInt("max_gaussians", "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)",
                       ALGO_FIELD(V, param.max_gaussians), 1);
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.max_gaussians = OptionReader{a.name}.atLeastOne("max_gaussians", v);
            };
            return r;
        }(),
        [] {
            OptionSpec r = optInt("max_neg_gaussians", "Maximum of gaussians for the negative model (default: 2)",
                                  ALGO_FIELD(V, param.max_neg_gaussians), 1);
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.max_neg_gaussians = OptionReader{a.name}.atLeastOne("max_neg_gaussians", v);
            };
            return r;
        }(),
        [] {
            OptionSpec r = optInt("srand", "random seed", ALGO_FIELD(V, srandOption));
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                // Zero leaves the seed to be drawn from /dev/urandom in the constructor.
                a.srandOption = OptionReader{a.name}.longInt("srand", v);
            };
            return r;
        }(),
        optFlag("consistent", nullptr, ALGO_FIELD(V, param.consistent), 1),
        [] {
            OptionSpec r = optInt("partsize", nullptr, ALGO_FIELD(V, param.partsize), 1);
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.partsize = OptionReader{a.name}.atLeastOne("partsize", v);
            };
            return r;
        }(),
        [] {
            OptionSpec r = optReal("shrinkage", nullptr, ALGO_FIELD(V, param.shrinkage));
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.shrinkage = OptionReader{a.name}.real("shrinkage", v);
            };
            return r;
        }(),
        [] {
            OptionSpec r = optReal("dirichlet", nullptr, ALGO_FIELD(V, param.dirichlet));
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.dirichlet = OptionReader{a.name}.real("dirichlet", v);
            };
            return r;
        }(),
        [] {
            OptionSpec r = optReal("prior_counts", nullptr, ALGO_FIELD(V, param.prior_counts));
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.prior_counts = OptionReader{a.name}.real("prior_counts", v);
            };
            return r;
        }(),
        [] {
            OptionSpec r = optReal("max_mq", "Maximum MQ", ALGO_FIELD(V, param.max_mq), 0);
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.max_mq = OptionReader{a.name}.nonNegative("max_mq", v);
            };
            return r;
        }(),
        [] {
            OptionSpec r = optInt("kmeans_iter", nullptr, ALGO_FIELD(V, param.kmeans_iter));
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.kmeans_iter = OptionReader{a.name}.integer("kmeans_iter", v);
            };
            return r;
        }(),
        // The final maximum-likelihood step needs one E-step.
        [] {
            OptionSpec r =
                optInt("max_iter", "Maximum of VBEM iterations (default: 150)", ALGO_FIELD(V, param.max_iter), 1);
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.max_iter = OptionReader{a.name}.atLeastOne("max_iter", v);
            };
            return r;
        }(),
        [] {
            OptionSpec r = optInt("min_iter", nullptr, ALGO_FIELD(V, param.min_iter));
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.min_iter = OptionReader{a.name}.integer("min_iter", v);
            };
            return r;
        }(),
        [] {
            OptionSpec r = optInt("min_training_variants", nullptr, ALGO_FIELD(V, param.min_training_variants));
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.min_training_variants = OptionReader{a.name}.integer("min_training_variants", v);
            };
            return r;
        }(),
        [] {
            OptionSpec r = optReal("std_thresh", nullptr, ALGO_FIELD(V, param.std_thresh), 0);
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.std_thresh = OptionReader{a.name}.nonNegative("std_thresh", v);
            };
            return r;
        }(),
        [] {
            OptionSpec r = optReal("prob_tol", nullptr, ALGO_FIELD(V, param.prob_tol), 0);
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.prob_tol = OptionReader{a.name}.nonNegative("prob_tol", v);
            };
            return r;
        }(),
        [] {
            OptionSpec r = optReal("min_accept_lod", nullptr, ALGO_FIELD(V, param.min_accept_lod));
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.min_accept_lod = OptionReader{a.name}.real("min_accept_lod", v);
            };
            return r;
        }(),
        [] {
            OptionSpec r = optReal("bad_lod_thresh", nullptr, ALGO_FIELD(V, param.bad_lod_thresh));
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.bad_lod_thresh = OptionReader{a.name}.real("bad_lod_thresh", v);
            };
            return r;
        }(),
        optPath("tranches_file", "Tranches output file", ALGO_FIELD(V, tranches_file)).writes(),
        [] {
            OptionSpec r = optInt("plot_sample_size", nullptr, ALGO_FIELD(V, plot_sample_size));
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.plot_sample_size = OptionReader{a.name}.integer("plot_sample_size", v);
            };
            return r;
        }(),
        // The plot grid divides its ranges by the number of steps; it holds
        // (steps + 1)^2 points per pair of annotations, all written out.
        [] {
            OptionSpec r = optInt("plot_simu_steps", nullptr, ALGO_FIELD(V, plot_simu_steps), 1, kMaxPlotSimuSteps);
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.plot_simu_steps = OptionReader{a.name}.between("plot_simu_steps", v, 1, kMaxPlotSimuSteps);
            };
            return r;
        }(),
        optPath("plot_file", "Plot data output file", ALGO_FIELD(V, plot_file)).writes(),
        [] {
            OptionSpec r = optReal("target_titv", nullptr, ALGO_FIELD(V, target_titv), 0);
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.target_titv = OptionReader{a.name}.nonNegative("target_titv", v);
            };
            return r;
        }(),
        // Zero draws would average nothing: every site with a missing
        // annotation would score NaN.
        [] {
            OptionSpec r = optInt("iter_for_marginal", nullptr, ALGO_FIELD(V, param.iter_for_marginal), 1);
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.iter_for_marginal = OptionReader{a.name}.atLeastOne("iter_for_marginal", v);
            };
            return r;
        }(),
        [] {
            OptionSpec r = optInt("iter_for_marginal_mode", nullptr, ALGO_FIELD(V, param.iter_for_marginal_mode));
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.iter_for_marginal_mode = OptionReader{a.name}.integer("iter_for_marginal_mode", v);
            };
            return r;
        }(),
        [] {
            OptionSpec r = optInt("debug", nullptr, ALGO_FIELD(V, param.debug));
            r.handler = [](void* o, const char* v) {
                V& a = algoOwner<V>(o);
                a.param.debug = OptionReader{a.name}.integer("debug", v);
            };
            return r;
        }(),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{.options = rows,
                            .needs = INPUT_REFERENCE,
                            .synopsis = "--vcf input.vcf --var_type SNP \\\n"
                                        "         --resource resource.vcf --resource_param resource_params \\\n"
                                        "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
                                        "         --tranches_file tranches_file [algo_options] recal.vcf",
                            .readme = "VarCal"};
    return s;
}

VarCal::VarCal(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    if (name.empty()) name = "VarCal";
    // The model is trained on the whole call set at once: a sharded run
    // would train one model per shard, a run without traversal none at all.
    checkMode();

    // The whole command line is quoted for the recalibration VCF's command-line header.
    commandLine = "\"" + algoCommandLine(argc, argv) + "\"";

    // Parsing fills the fields through the handlers above, so the checks below see final values
    // whatever the option order.
    outputPath = parseCommandLine(spec(), argc, argv).output;
    if (resourcePending) throw InvalidArgument(named_error(name, "--resource_param need follow --resource"));
    // Negative means not given: INDEL gets 4, while SNP and BOTH get 8.
    if (param.max_gaussians < 0) param.max_gaussians = var_type == VARTYPE_INDEL ? 4 : 8;
    std::fprintf(stderr, "maxGaussians = %d\n", param.max_gaussians);

    if (vcf.empty()) throw InvalidArgument(named_error(name, "missing input vcf file"));
    if (resourceArgs.empty())
        throw InvalidArgument(named_error(name, "missing options --resource and --resource_param"));
    if (tranches_file.empty()) throw InvalidArgument(named_error(name, "missing option --tranches_file"));
    if (annotations.empty()) throw InvalidArgument(named_error(name, "missing option --annotation"));
    // The negated comparison also refuses NaN. The message truncates to int, so prior_counts 3.5
    // with 4 annotations prints "prior_counts 3".
    if (!(param.prior_counts > static_cast<double>(annotations.size())))
        throw InvalidArgument(named_error(
            name, "prior_counts %d must be bigger than number of annotations %d. Please increase prior_counts.",
            static_cast<int>(param.prior_counts), static_cast<int>(annotations.size())));

    context.reference->getContigs(contigs, contigIndex);
    // The set built from all --ignore_input_filters options is read by every Engine through owner.
    ignoredFilters = std::make_unique<std::set<std::string>>(std::move(ignoredNames));

    seed = srandOption != 0 ? srandOption : randomSeed();
    rng = std::make_unique<JavaUtil::Random>(seed);
    // After seeding, 801 draws of 32 bits are discarded before any use; changing that count
    // changes the results of every seeded run.
    for (int i = 0; i < 801; ++i) rng->next(32);
}

VarCal::~VarCal() = default;

// Called at the end of finish. Afterwards the generator and caches are gone, so nothing that draws
// numbers or reads sources may follow.
void VarCal::release()
{
    rng.reset();
    ignoredFilters.reset();
    aggregateCaches.clear();
    resources.clear();
    inputCache.reset();
}

// The text is the resource name, a comma, then key=value pairs, for example
// "res1,known=true,training=false,prior=12.0". Unknown keys are ignored, a malformed boolean or
// prior throws, and keys not given keep their earlier values.
void VarCal::parseResourceParam(ResourceSettings& r, const std::string& text) const
{
    const size_t comma = text.find(',');
    // Text without a comma has no name part and is refused.
    if (comma == std::string::npos)
        throw InvalidArgument(named_error("VarCal", "Failed to parse training data source %s", text.c_str()));
    r.name = text.substr(0, comma);
    std::map<std::string, std::string> pairs;
    parseKeyValueMap(std::string_view(text).substr(comma + 1), ",", "=", pairs);
    for (const auto& [key, value] : pairs) {
        bool* flag = nullptr;
        if (key == "known")
            flag = &r.known;
        else if (key == "training")
            flag = &r.training;
        else if (key == "bad")
            flag = &r.bad;
        else if (key == "truth")
            flag = &r.truth;
        else if (key == "consensus")
            flag = &r.consensus;
        if (flag != nullptr) {
            if (parseBool(value.c_str(), *flag) != 0)
                throw RuntimeError(named_error("resource_param", "Invalid %s value %s", key.c_str(), value.c_str()));
        } else if (key == "prior") {
            double v = 0;
            if (parseDouble(value.c_str(), v) != 0 || std::isnan(v))
                throw RuntimeError(named_error("resource_param", "Invalid %s value %s", key.c_str(), value.c_str()));
            r.prior = v;
        }
    }
}

void VarCal::init()
{
    checkMode();
    // One cache per source, in command-line order; the Engines copy these caches rather than share
    // them.
    for (const std::string& path : aggregate_data) aggregateCaches.push_back(std::make_unique<VCFCache>(path));
    for (const auto& [path, text] : resourceArgs) {
        Resource r;
        parseResourceParam(r, text);
        r.cache = std::make_unique<VCFCache>(path);
        resources.push_back(std::move(r));
    }
    inputCache = std::make_unique<VCFCache>(vcf);
}

// ---------------------------------------------------------------------------
// Data collection

class VarCal::Engine : public Algo::Engine {
public:
    // Each engine copies every cache, so engines keep separate read state; resource settings are
    // copied by assigning the base part.
    Engine(const AlgoContext& context, VarCal* a) : Algo::Engine(context, a), owner(a)
    {
        for (const std::unique_ptr<VCFCache>& c : a->aggregateCaches)
            aggregateCaches.push_back(std::make_unique<VCFCache>(*c));
        for (const Resource& r : a->resources) {
            Resource& mine = resources.emplace_back();
            static_cast<ResourceSettings&>(mine) = r;
            mine.cache = std::make_unique<VCFCache>(*r.cache);
        }
        if (a->inputCache != nullptr) inputCache = std::make_unique<VCFCache>(*a->inputCache);
    }

    // Points every cache at the piece's contig and clears the per-piece lists, so a result holds
    // only its own piece's datums.
    ReadWindow prepare() override
    {
        const ReadWindow window = Algo::Engine::prepare();
        const char* contig = ctx->piece.contig;
        for (const std::unique_ptr<VCFCache>& c : aggregateCaches) c->setContig(contig);
        for (Resource& r : resources) r.cache->setContig(contig);
        if (inputCache != nullptr) inputCache->setContig(contig);
        datums.clear();
        positions.clear();
        indexed = 0;
        return window;
    }

    Locus exec(Locus from, Locus to) override
    {
        static Timer* timer = Timer::get("fetch_db");
        Timer::Stage stage(timer);
        // Without an input cache, exec does nothing.
        if (inputCache == nullptr) return to;
        events.clear();
        collect(inputCache.get(), from, to, false);
        for (const std::unique_ptr<VCFCache>& c : aggregateCaches) collect(c.get(), from, to, true);
        // Only datums added in this call are indexed; indexed carries over between calls within
        // one piece.
        for (; indexed < datums.size(); ++indexed) positions.emplace(datums[indexed].pos, indexed);
        for (Resource& r : resources) {
            r.cache->advance(from, to);
            resourceEvents.clear();
            r.cache->fetch(from, to, resourceEvents);
            for (const VCFCache::Event* ev : resourceEvents) {
                // Resource records match datums by position alone within the contig, whatever
                // their alleles.
                auto range = positions.equal_range(ev->pos);
                if (range.first == range.second) continue;
                uint16_t altCount = 0;
                const uint16_t types = classifyAlleles(ev->ref(), ev->alt(), altCount);
                // classifyAlleles treats "." as a one-base allele, so this explicit test keeps
                // such records from counting.
                const bool usable = types != 0 && std::strcmp(ev->alt(), ".") != 0 && passFilter(ev->filter());
                for (auto it = range.first; it != range.second; ++it) {
                    VariantDatum& d = datums[it->second];
                    // bad comes from every matching resource record, before the usability and type
                    // tests. The other flags and prior need a usable record whose indel bit agrees
                    // with the datum's, so a SNP resource record at an indel datum makes it bad
                    // but not known, truth or training.
                    d.bad |= r.bad;
                    if (!usable || ((types & 2) != 0) != ((d.alleleTypes & 2) != 0)) continue;
                    d.known |= r.known;
                    d.truth |= r.truth;
                    d.training |= r.training;
                    // The largest prior among the matching resources wins.
                    d.prior = std::max(r.prior, d.prior);
                }
            }
        }
        return to;
    }

    std::unique_ptr<Algo::Result> result() override
    {
        // Turns the prior into log10 odds. For prior 10, e = 0.1 and the result is log10(0.9) -
        // log10(0.1), about 0.954. A prior of 0 gives e = 1 and minus infinity.
        for (VariantDatum& d : datums) {
            const double e = std::pow(10.0, -d.prior / 10.0);
            d.prior = std::log10(1.0 - e) - std::log10(1.0 - (1.0 - e));
        }
        auto r = std::make_unique<VarCal::Result>();
        // The swap hands the datums over without a copy and leaves the engine's list empty.
        r->datums.swap(datums);
        positions.clear();
        indexed = 0;
        return r;
    }

    // Takes the records of one source that start in [from, to).
    void collect(VCFCache* cache, Locus from, Locus to, bool aggre)
    {
        cache->advance(from, to);
        events.clear();
        cache->fetch(from, to, events);
        const size_t n = owner->annotations.size();
        for (const VCFCache::Event* ev : events) {
            // Records outside [from, to) are skipped, so each record is taken only by the call
            // whose range holds its start.
            if (ev->pos < 0 || static_cast<Locus>(ev->pos) < from || static_cast<Locus>(ev->pos) >= to) continue;
            VariantDatum d;
            d.aggre = aggre;
            d.alleleTypes = classifyAlleles(ev->ref(), ev->alt(), d.altCount);
            // A record with no allele different from ref is dropped.
            if (d.alleleTypes == 0) continue;
            // Any length change makes the record an INDEL; otherwise it is a SNP, same-length
            // multi-base alleles included. var_type BOTH accepts either.
            const int cls = (d.alleleTypes & 2) != 0 ? VARTYPE_INDEL : VARTYPE_SNP;
            if ((cls & owner->var_type) == 0) continue;
            d.pos = ev->pos;
            d.refLength = static_cast<int32_t>(std::strlen(ev->ref()));
            auto ci = owner->contigIndex.find(ev->chrom());
            // A chromosome missing from the reference gives contig -1; such datums are still
            // trained on but are not written to the recalibration VCF.
            d.contig = ci != owner->contigIndex.end() ? ci->second : -1;
            // snp needs exactly one alternate allele of one base; ti then comes from the absolute
            // difference between the first alt and ref character codes.
            d.snp = d.alleleTypes == 1 && d.altCount == 1;
            if (d.snp) {
                const int diff = std::abs(static_cast<int>(static_cast<unsigned char>(ev->alt()[0])) -
                                          static_cast<int>(static_cast<unsigned char>(ev->ref()[0])));
                d.ti = diff == 6 || diff == 17;
            }
            // The filter is checked after classification, and a failing record is dropped with its
            // annotations unread.
            if (!filterPasses(ev->filter())) continue;
            // Every annotation starts as NaN, which recalibrate later turns into a missing flag.
            d.x.assign(n, NAN);
            readAnnotations(ev->info(), d.x);
            datums.push_back(std::move(d));
        }
    }

    bool filterPasses(const char* filter) const
    {
        pieces.clear();
        splitCString(filter, ";", pieces);
        for (const std::string& p : pieces) {
            if (p.empty() || p == "." || strcasecmp(p.c_str(), "PASS") == 0) continue;
            if (owner->ignoredFilters == nullptr || owner->ignoredFilters->count(p) == 0) return false;
        }
        return true;
    }

    // The annotation values of an INFO text: a later item of the same key
    // wins; an absent, empty or unreadable value is NaN.
    void readAnnotations(const char* info, std::vector<double>& x) const
    {
        const std::vector<std::string>& names = owner->annotations;
        std::vector<const char*> value(names.size(), nullptr);
        std::vector<size_t> valueLen(names.size(), 0);
        const char* p = info;
        while (*p != '\0') {
            const char* end = std::strchr(p, ';');
            if (end == nullptr) end = p + std::strlen(p);
            const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
            const size_t keyLen = static_cast<size_t>((eq != nullptr ? eq : end) - p);
            for (size_t i = 0; i < names.size(); ++i) {
                if (names[i].size() == keyLen && std::memcmp(names[i].data(), p, keyLen) == 0) {
                    value[i] = eq != nullptr ? eq + 1 : end;
                    // A key without '=' records an empty value, so the annotation stays NaN.
                    valueLen[i] = eq != nullptr ? static_cast<size_t>(end - eq - 1) : 0;
                }
            }
            if (*end == '\0') break;
            p = end + 1;
        }
        for (size_t i = 0; i < names.size(); ++i) {
            if (value[i] == nullptr || valueLen[i] == 0) continue;
            const std::string text(value[i], valueLen[i]);
            char* stop = nullptr;
            errno = 0;
            // strtod may stop early, so "1.5abc" reads as 1.5. Text with no digits, an overflow,
            // infinity or NaN leaves the value NaN.
            const double v = std::strtod(text.c_str(), &stop);
            if (stop == text.c_str() || errno == ERANGE || !std::isfinite(v)) {
                if (owner->param.debug > 9) std::fprintf(stderr, "Invalid %s=%s\n", names[i].c_str(), text.c_str());
                continue;
            }
            x[i] = v;
        }
    }

    VarCal* owner;
    std::vector<std::unique_ptr<VCFCache>> aggregateCaches;
    std::vector<Resource> resources;
    std::unique_ptr<VCFCache> inputCache;
    std::vector<VCFCache::Event*> events;
    std::vector<VCFCache::Event*> resourceEvents;
    std::vector<VariantDatum> datums;
    // A multimap, because the input and aggregate sources can both hold records at the same
    // position.
    std::multimap<int32_t, size_t> positions; // pos -> index in datums
    size_t indexed = 0;
    // Scratch space for filterPasses, mutable so the const method can reuse it.
    mutable std::vector<std::string> pieces;
};

std::unique_ptr<Algo::Engine> VarCal::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

void VarCal::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    // A missing result, or one of another type, is ignored.
    if (result == nullptr) return;
    auto r = resultAs<Result>(std::move(result));
    if (r == nullptr) return;
    // The first result is taken by swap, and later ones are moved onto the end, so data keeps the
    // order in which results arrive.
    if (data.empty()) {
        data.swap(r->datums);
        return;
    }
    data.reserve(data.size() + r->datums.size());
    for (VariantDatum& d : r->datums) data.push_back(std::move(d));
}

// ---------------------------------------------------------------------------
// Training and scoring

void VarCal::finish()
{
    std::fprintf(stderr, "data size = %lu\n", static_cast<unsigned long>(data.size()));
    // Noise is drawn datum by datum in data order, so the results depend on that order as well as
    // on the seed.
    std::vector<size_t> jitter;
    for (const char* j : kJitterNames)
        for (size_t i = 0; i < annotations.size(); ++i)
            if (strcasecmp(annotations[i].c_str(), j) == 0) jitter.push_back(i);
    int mq = -1;
    for (size_t i = 0; i < annotations.size(); ++i)
        if (mq < 0 && strcasecmp(annotations[i].c_str(), "MQ") == 0) mq = static_cast<int>(i);
    const double maxMq = param.max_mq;
    // c is the transformed value at w = maxMq. For max_mq 60, it is log(60.01 / 0.01) = log(6001),
    // about 8.70.
    const double c = maxMq > 0 ? std::log((maxMq + 0.01) / 0.01) : 0;
    double maxSeen = 0;
    for (VariantDatum& d : data) {
        for (size_t i : jitter) {
            double& v = d.x[i];
            // Values within 0.01 of zero get noise with standard deviation 0.01; missing values
            // are left alone.
            if (!std::isnan(v) && std::fabs(v) < 0.01) v = v + 0.01 * rng->nextGaussian();
        }
        if (mq >= 0 && !std::isnan(d.x[mq])) {
            double& v = d.x[mq];
            const double w = v;
            if (maxMq > 0) {
                maxSeen = std::max(maxSeen, w);
                // MQ above max_mq, beyond a 1e-6 margin, becomes missing. The rest map through
                // log((w + 0.01) / (maxMq + 0.01 - w)), and values landing within 0.01 of c get
                // noise with standard deviation 0.05.
                if (w >= maxMq + 1e-6) {
                    v = NAN;
                } else {
                    v = std::log((w + 0.01) / (maxMq + 0.01 - w));
                    if (std::fabs(v - c) < 0.01) v = v + 0.05 * rng->nextGaussian();
                }
            } else if (std::fabs(w) < 0.01) {
                // Without max_mq, MQ keeps its scale, and only values near zero get noise.
                v = w + 0.05 * rng->nextGaussian();
            }
        }
    }
    // Only a warning: the sites above max_mq stay in the data, with MQ missing.
    if (maxMq > 0 && maxSeen >= maxMq + 1e-6)
        std::fprintf(stderr, "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", maxSeen, maxMq);
    recalibrate();
    release();
}

void VarCal::normalizeData()
{
    // Standardizes each annotation by the mean and population standard deviation of the training
    // datums where it is present. It then fills missing values with noise, flags outliers and
    // reorders the annotations.
    const size_t n = annotations.size();
    means.assign(n, NAN);
    sigmas.assign(n, NAN);
    for (size_t i = 0; i < n; ++i) {
        double sum = 0;
        size_t count = 0;
        for (const VariantDatum& d : data)
            if (d.training && !d.missing[i]) {
                sum += d.x[i];
                ++count;
            }
        // With no training value the mean stays NaN, and the check below then throws.
        if (count == 0) continue;
        const double mean = sum / static_cast<double>(count);
        double sq = 0;
        for (const VariantDatum& d : data)
            if (d.training && !d.missing[i]) sq += (d.x[i] - mean) * (d.x[i] - mean);
        means[i] = mean;
        sigmas[i] = std::sqrt(sq / static_cast<double>(count));
    }
    for (size_t i = 0; i < n; ++i)
        for (VariantDatum& d : data) {
            // Missing values become noise with standard deviation 0.1; their missing flags stay
            // set.
            if (d.missing[i])
                d.x[i] = 0.1 * rng->nextGaussian();
            else
                d.x[i] = (d.x[i] - means[i]) / sigmas[i];
        }
    for (size_t i = 0; i < n; ++i) {
        if (param.debug)
            std::fprintf(stderr, "an[%d] %s: mean = %f sigma = %f\n", static_cast<int>(i), annotations[i].c_str(),
                         means[i], sigmas[i]);
        char msg[1024];
        if (std::isnan(means[i])) {
            std::snprintf(msg, sizeof msg,
                          "There is no training data for annotation %s for var_type %s. Please remove %s from "
                          "annotations\n",
                          annotations[i].c_str(), varTypeName.c_str(), annotations[i].c_str());
            throw RuntimeError(msg);
        }
        // A standard deviation below 1e-05 counts as constant and stops the run.
        if (sigmas[i] < 1e-05) {
            std::snprintf(msg, sizeof msg,
                          "Training data is constant for annotation %s for var_type %s. Please remove %s from "
                          "annotations\n",
                          annotations[i].c_str(), varTypeName.c_str(), annotations[i].c_str());
            throw RuntimeError(msg);
        }
    }
    for (VariantDatum& d : data) {
        d.outlier = false;
        for (size_t i = 0; i < n; ++i)
            if (std::fabs(d.x[i]) > param.std_thresh) d.outlier = true;
    }
    std::vector<std::pair<double, int>> keys(n);
    for (size_t i = 0; i < n; ++i) {
        double sum = 0;
        size_t count = 0;
        for (const VariantDatum& d : data)
            if (!d.training && !d.missing[i]) {
                sum += d.x[i];
                ++count;
            }
        const double m = count > 0 ? sum / static_cast<double>(count) : NAN;
        // The key is minus the distance between means[i] and the mean of the non-training values,
        // so annotations with larger distances come first. With no non-training value the key is
        // NaN and sorts last.
        keys[i] = {-std::fabs(means[i] - m), static_cast<int>(i)};
    }
    std::stable_sort(keys.begin(), keys.end(), keyLess);
    std::vector<int> order(n);
    for (size_t k = 0; k < n; ++k) order[k] = keys[k].second;
    // order[k] is the old index of the annotation placed at k. The same permutation is applied to
    // means, sigmas, names, values and missing flags, so they stay aligned for the models, culprit
    // and plot.
    auto permute = [&](auto& v) {
        auto copy = v;
        for (size_t k = 0; k < n; ++k) v[k] = copy[static_cast<size_t>(order[k])];
    };
    permute(means);
    permute(sigmas);
    permute(annotations);
    for (VariantDatum& d : data) {
        permute(d.x);
        std::vector<bool> copy = d.missing;
        for (size_t k = 0; k < n; ++k) d.missing[k] = copy[static_cast<size_t>(order[k])];
    }
    if (param.debug) {
        std::fprintf(stderr, "reorder annotations by order of ");
        for (size_t k = 0; k < n; ++k) std::fprintf(stderr, "%s(%f) ", annotations[k].c_str(), sigmas[k]);
        std::fprintf(stderr, "\n");
    }
}

void VarCal::recalibrate()
{
    static Timer* timer = Timer::get("vqsr::recalibrate");
    Timer::Stage stage(timer);
    if (!plot_file.empty()) {
        // Refused now, before the model is fitted, when it cannot be written;
        // the probe leaves nothing behind.
        FILE* f = openOutputFile(plot_file);
        if (f == nullptr)
            throw RuntimeError(format_error("cannot open file %s, %s", plot_file.c_str(), std::strerror(errno)));
        discardOutputFile(f);
    }
    const size_t n = annotations.size();
    // missing must be set here, before normalizeData replaces the NaN values.
    for (VariantDatum& d : data) {
        d.missing.resize(n, false);
        for (size_t j = 0; j < n; ++j) d.missing[j] = std::isnan(d.x[j]);
    }
    // Default levels; findTranches sorts them, so their order here does not matter.
    if (tranche.empty()) tranche = {100.0, 99.9, 99.0, 90.0};
    // With no data, a header-only recalibration VCF and a tranches file with only its header lines
    // are still written, and the run ends without error.
    if (data.empty()) {
        writeRecalibrationVcf({});
        std::vector<Tranche*> none;
        findTranches(none, {}, tranche, var_type);
        writeTranchesFile(none, tranches_file.c_str());
        std::fprintf(stderr, "could not find training data. Skip the recalibration.\n");
        return;
    }
    {
        static Timer* t = Timer::get("vqsr::normalizeData");
        Timer::Stage s(t);
        normalizeData();
    }
    std::vector<VariantDatum*> all, positive, negative, scored;
    for (VariantDatum& d : data) {
        all.push_back(&d);
        // The positive training set holds the training datums that are not outliers.
        if (d.training && !d.outlier) positive.push_back(&d);
    }
    std::fprintf(stderr, "positive training data size %lu%s\n", static_cast<unsigned long>(positive.size()),
                 static_cast<int64_t>(positive.size()) < param.min_training_variants
                     ? " (Warning: too few training variant sites!)"
                     : "");
    // Every x holds one value per annotation, so dims is the annotation count.
    const int dims = static_cast<int>(data.front().x.size());
    GaussianMixtureModel good(param.max_gaussians, dims, param, rng.get());
    good.coop = ctx->pool;
    {
        static Timer* t = Timer::get("vqsr::trainGoodModel");
        Timer::Stage s(t);
        // The good model is trained on the positives and scores every datum, aggregate ones
        // included, because negatives are chosen from all of them.
        good.runVBEM(asData(positive));
        good.evaluateData(asData(all), false);
    }
    for (VariantDatum& d : data) {
        // Negatives are non-outlier datums with a finite score below bad_lod_thresh, and they are
        // also marked bad; a training datum can end up in both sets.
        if (!d.outlier && std::isfinite(d.lod) && d.lod < param.bad_lod_thresh) {
            d.bad = true;
            negative.push_back(&d);
        }
        // Aggregate records help train but are neither scored by the bad model nor written.
        if (!d.aggre) scored.push_back(&d);
    }
    std::fprintf(stderr, "negative training data size %lu\n", static_cast<unsigned long>(negative.size()));
    // The bad model never has more components than the good one.
    GaussianMixtureModel bad(std::min(param.max_neg_gaussians, param.max_gaussians), dims, param, rng.get());
    bad.coop = ctx->pool;
    {
        static Timer* t = Timer::get("vqsr::trainBadModel");
        Timer::Stage s(t);
        bad.runVBEM(asData(negative));
        bad.evaluateData(asData(scored), true);
    }
    // An unusable model (a site scored NaN) leaves no output: the run fails.
    if (!good.valid || !bad.valid) throw RuntimeError(format_error("VarCal failed"));
    findCulprit(asData(scored), good, bad);
    writeRecalibrationVcf(scored);
    if (param.debug) {
        // With debug on, prints the seed, the set sizes and the score range; an empty scored list
        // would print DBL_MAX and -DBL_MAX.
        double lo = DBL_MAX, hi = -DBL_MAX;
        for (const VariantDatum* d : scored) {
            lo = std::min(lo, d->lod);
            hi = std::max(hi, d->lod);
        }
        std::fprintf(stderr, "srand %ld training size %ld/%ld vqslod range [%.4f, %.4f]\n", static_cast<long>(seed),
                     static_cast<long>(positive.size()), static_cast<long>(negative.size()), lo, hi);
    }
    {
        static Timer* t = Timer::get("vqsr::createTranches");
        Timer::Stage s(t);
        std::vector<Tranche*> tranches;
        // The tranches go with the block, also when writing them fails.
        const struct Owned {
            std::vector<Tranche*>& list;
            ~Owned()
            {
                for (Tranche* tr : list) delete tr;
            }
        } owned{tranches};
        findTranches(tranches, scored, tranche, var_type);
        writeTranchesFile(tranches, tranches_file.c_str());
    }
    if (!plot_file.empty()) {
        std::vector<VariantDatum*> nontraining;
        for (VariantDatum& d : data)
            if (!d.training && !d.bad && !d.outlier) nontraining.push_back(&d);
        shuffle(nontraining, *rng);
        shuffle(positive, *rng);
        shuffle(negative, *rng);
        std::vector<VariantDatum*> sample;
        // Takes up to plot_sample_size from each of the three shuffled lists; a negative size
        // takes none.
        const size_t limit = static_cast<size_t>(std::max(0, plot_sample_size));
        for (auto* list : {&nontraining, &positive, &negative})
            sample.insert(sample.end(), list->begin(),
                          list->begin() + static_cast<long>(std::min(limit, list->size())));
        // A datum can be in both positive and negative, so duplicates are removed by pointer. All
        // pointers point into data, so address order is data order, and the final shuffle mixes
        // the sample again.
        std::sort(sample.begin(), sample.end());
        sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
        shuffle(sample, *rng);
        writePlotFile(sample, good, bad);
    }
}
