#include "algo/vqsr/var_cal.h"

#include <fcntl.h>
#include <getopt.h>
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

#include "algo/option_set.h"
#include "algo/vqsr/java_random.h"
#include "algo/vqsr/tranche.h"
#include "base/error.h"
#include "base/parse.h"
#include "base/timer.h"
#include "readdata/fa_handle.h"
#include "readdata/vcf_cache.h"

namespace {

const OptionSpec kOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"resource", 1, 0, "Resource VCF file name"},
    {"resource_param", 1, 0, "Resource params, must be paired with --resource"},
    {"aggregate_data", 1, 0, "Aggregate VCF file"},
    {"annotation", 1, 0, "Annotation"},
    {"tranche", 1, 0, "truth sensitivity level (default: [90,99,99.9,100])"},
    {"all_poly", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"max_gaussians", 1, 0, "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)"},
    {"max_neg_gaussians", 1, 0, "Maximum of gaussians for the negative model (default: 2)"},
    {"srand", 1, 0, "random seed"},
    {"consistent", 0, 0, nullptr},
    {"partsize", 1, 0, nullptr},
    {"shrinkage", 1, 0, nullptr},
    {"dirichlet", 1, 0, nullptr},
    {"prior_counts", 1, 0, nullptr},
    {"max_mq", 1, 0, "Maximum MQ"},
    {"kmeans_iter", 1, 0, nullptr},
    {"max_iter", 1, 0, "Maximum of VBEM iterations (default: 150)"},
    {"min_iter", 1, 0, nullptr},
    {"min_training_variants", 1, 0, nullptr},
    {"std_thresh", 1, 0, nullptr},
    {"prob_tol", 1, 0, nullptr},
    {"min_accept_lod", 1, 0, nullptr},
    {"bad_lod_thresh", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches output file"},
    {"plot_sample_size", 1, 0, nullptr},
    {"plot_simu_steps", 1, 0, nullptr},
    {"plot_file", 1, 0, "Plot data output file"},
    {"target_titv", 1, 0, nullptr},
    {"iter_for_marginal", 1, 0, nullptr},
    {"iter_for_marginal_mode", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char* const kJitterNames[] = {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"};

// The option value parsers, each throwing the option messages.
struct OptionReader {
    const std::string& algo;

    [[noreturn]] void invalid(const char* opt, const char* arg) const
    {
        throw InvalidArgument(format_error("%s: Invalid %s value %s\n", algo.c_str(), opt, arg));
    }
    [[noreturn]] void outOfRange(const char* opt, const char* arg) const
    {
        throw InvalidArgument(format_error("%s: %s val %s is out of range\n", algo.c_str(), opt, arg));
    }
    [[noreturn]] void notIn(const char* opt, const char* arg, const std::string& what) const
    {
        throw InvalidArgument(format_error("%s: %s val %s is %s\n", algo.c_str(), opt, arg, what.c_str()));
    }
    int32_t integer(const char* opt, const char* arg) const
    {
        int32_t v = 0;
        const int rc = parseInt(arg, v);
        if (rc == 22) invalid(opt, arg);
        if (rc != 0) outOfRange(opt, arg);
        return v;
    }
    int32_t atLeastOne(const char* opt, const char* arg) const
    {
        int32_t v = 0;
        const int32_t lo = 1, hi = INT32_MAX;
        const int rc = parseIntInRange(arg, lo, hi, v);
        if (rc == 22) invalid(opt, arg);
        if (rc != 0) notIn(opt, arg, "not an integer >= 1");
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
        if (rc == 22 || std::isnan(v)) invalid(opt, arg);
        if (rc != 0) outOfRange(opt, arg);
        return v;
    }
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
        return static_cast<int64_t>(std::time(nullptr)) ^ getpid();
    }
    char* p = reinterpret_cast<char*>(&v);
    size_t got = 0;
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
    return static_cast<int64_t>(v);
}

bool passFilter(const char* text)
{
    return *text == '\0' || std::strcmp(text, ".") == 0 || strcasecmp(text, "PASS") == 0;
}

// Orders annotations by their reorder key: ascending, NaN keys last, ties
// by index.
bool keyLess(const std::pair<double, int>& a, const std::pair<double, int>& b)
{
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
        const size_t k = static_cast<size_t>(static_cast<int64_t>(rng.nextDouble() * static_cast<double>(q + 1)) %
                                             static_cast<int64_t>(q + 1));
        std::swap(v[q], v[k]);
    }
}

std::vector<Datum*> asData(const std::vector<VariantDatum*>& v) { return std::vector<Datum*>(v.begin(), v.end()); }

} // namespace

static TemplateAlgoBuilder<VarCal> varCalBuilder("VarCal", "VarCal");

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
    uint64_t s = sizeof(*this) + datums.capacity() * sizeof(VariantDatum);
    for (const VariantDatum& d : datums) s += d.x.capacity() * sizeof(double) + d.missing.capacity() / 8;
    return s;
}

// ---------------------------------------------------------------------------
// Set-up

VarCal::VarCal(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    if (name.empty()) name = "VarCal";
    OptionSet set(kOptions);
    if (context.mode == MODE_HELP) {
        helpOnly = true;
        std::fprintf(stderr,
                     "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                     "         --algo %s --vcf input.vcf --var_type SNP \\\n"
                     "         --resource resource.vcf --resource_param resource_params \\\n"
                     "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
                     "         --tranches_file tranches_file [algo_options] recal.vcf\n\n",
                     name.c_str(), name.c_str());
        set.print(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    // The model is trained on the whole call set at once: a sharded run
    // would train one model per shard, a run without traversal none at all.
    checkMode();

    commandLine = "\"" + context.commandLine + " --algo";
    for (int i = 0; i < argc; ++i) commandLine += std::string(" ") + argv[i];
    commandLine += "\"";

    const OptionReader rd{name};
    std::string pendingResource;
    bool resourcePending = false;
    std::set<std::string> seenAnnotations;
    std::set<std::string> ignored;
    int64_t srand = 47382911;
    for (;;) {
        int longIndex = -1;
        const int c = set.parse(argc, argv, &longIndex);
        if (c == -1) break;
        const OptionSpec* row = set.rowOf(c, longIndex);
        if (c == '?' || row == nullptr) throw InvalidArgument(name + ": unknown option");
        const std::string opt = row->name;
        const char* o = row->name;
        const char* arg = optarg != nullptr ? optarg : "";
        if (opt == "vcf") {
            vcf = arg;
            if (!checkVcfContigs(context.reference, arg, true))
                throw InvalidArgument(name + ": Contigs in vcf " + vcf + " are not compatible with reference");
        } else if (opt == "var_type") {
            if (strcasecmp(arg, "SNP") == 0)
                var_type = VARTYPE_SNP;
            else if (strcasecmp(arg, "INDEL") == 0)
                var_type = VARTYPE_INDEL;
            else if (strcasecmp(arg, "BOTH") == 0)
                var_type = VARTYPE_BOTH;
            else
                rd.invalid(o, arg);
            varTypeName = arg;
        } else if (opt == "resource") {
            if (resourcePending) throw InvalidArgument(name + ": --resource_param need follow --resource");
            if (!checkVcfContigs(context.reference, arg, false))
                throw InvalidArgument(name + ": Contigs in vcf " + std::string(arg) +
                                      " are not compatible with reference");
            pendingResource = arg;
            resourcePending = true;
        } else if (opt == "resource_param") {
            if (!resourcePending) throw InvalidArgument(name + ": --resource_param need follow --resource");
            resourceArgs.emplace_back(pendingResource, arg);
            resourcePending = false;
        } else if (opt == "aggregate_data") {
            aggregate_data.emplace_back(arg);
        } else if (opt == "annotation") {
            if (!seenAnnotations.insert(arg).second)
                throw InvalidArgument(name + ": --annotation " + std::string(arg) + " duplicated");
            annotations.emplace_back(arg);
        } else if (opt == "tranche") {
            tranche.push_back(rd.percent(o, arg));
        } else if (opt == "all_poly") {
            if (parseBool(arg, all_poly) != 0) rd.invalid(o, arg);
        } else if (opt == "ignore_input_filters") {
            std::vector<std::string> names;
            splitCString(arg, ",", names);
            for (const std::string& f : names)
                if (f != ".") ignored.insert(f);
        } else if (opt == "max_gaussians") {
            param.max_gaussians = rd.atLeastOne(o, arg);
        } else if (opt == "max_neg_gaussians") {
            param.max_neg_gaussians = rd.atLeastOne(o, arg);
        } else if (opt == "srand") {
            srand = rd.longInt(o, arg);
        } else if (opt == "consistent") {
            param.consistent = 1;
        } else if (opt == "partsize") {
            param.partsize = rd.atLeastOne(o, arg);
        } else if (opt == "shrinkage") {
            param.shrinkage = rd.real(o, arg);
        } else if (opt == "dirichlet") {
            param.dirichlet = rd.real(o, arg);
        } else if (opt == "prior_counts") {
            param.prior_counts = rd.real(o, arg);
        } else if (opt == "max_mq") {
            param.max_mq = rd.nonNegative(o, arg);
        } else if (opt == "kmeans_iter") {
            param.kmeans_iter = rd.integer(o, arg);
        } else if (opt == "max_iter") {
            // The final maximum-likelihood step needs one E-step.
            param.max_iter = rd.atLeastOne(o, arg);
        } else if (opt == "min_iter") {
            param.min_iter = rd.integer(o, arg);
        } else if (opt == "min_training_variants") {
            param.min_training_variants = rd.integer(o, arg);
        } else if (opt == "std_thresh") {
            param.std_thresh = rd.nonNegative(o, arg);
        } else if (opt == "prob_tol") {
            param.prob_tol = rd.nonNegative(o, arg);
        } else if (opt == "min_accept_lod") {
            param.min_accept_lod = rd.real(o, arg);
        } else if (opt == "bad_lod_thresh") {
            param.bad_lod_thresh = rd.real(o, arg);
        } else if (opt == "tranches_file") {
            tranches_file = arg;
        } else if (opt == "plot_sample_size") {
            plot_sample_size = rd.integer(o, arg);
        } else if (opt == "plot_simu_steps") {
            // The plot grid divides its ranges by the number of steps.
            plot_simu_steps = rd.atLeastOne(o, arg);
        } else if (opt == "plot_file") {
            plot_file = arg;
        } else if (opt == "target_titv") {
            target_titv = rd.nonNegative(o, arg);
        } else if (opt == "iter_for_marginal") {
            // Zero draws would average nothing: every site with a missing
            // annotation would score NaN.
            param.iter_for_marginal = rd.atLeastOne(o, arg);
        } else if (opt == "iter_for_marginal_mode") {
            param.iter_for_marginal_mode = rd.integer(o, arg);
        } else if (opt == "debug") {
            param.debug = rd.integer(o, arg);
        }
    }
    if (resourcePending) throw InvalidArgument(name + ": --resource_param need follow --resource");
    if (param.max_gaussians < 0) param.max_gaussians = var_type == VARTYPE_INDEL ? 4 : 8;
    std::fprintf(stderr, "maxGaussians = %d\n", param.max_gaussians);

    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (argc - optind > 1) throw InvalidArgument(name + ": extra argument after output");
    if (context.reference == nullptr) throw InvalidArgument(format_error("%s: Missing reference", name.c_str()));
    if (vcf.empty()) throw InvalidArgument(name + ": missing input vcf file");
    if (resourceArgs.empty()) throw InvalidArgument(name + ": missing options --resource and --resource_param");
    if (tranches_file.empty()) throw InvalidArgument(name + ": missing option --tranches_file");
    if (annotations.empty()) throw InvalidArgument(name + ": missing option --annotation");
    if (!(param.prior_counts > static_cast<double>(annotations.size())))
        throw InvalidArgument(format_error(
            "%s: prior_counts %d must be bigger than number of annotations %d. Please increase prior_counts.\n",
            name.c_str(), static_cast<int>(param.prior_counts), static_cast<int>(annotations.size())));

    outputPath = argv[optind];
    refuseOutputOverInput(context, name, outputPath);
    refuseOutputOverInput(context, name, tranches_file);
    if (!plot_file.empty()) refuseOutputOverInput(context, name, plot_file);
    context.reference->getContigs(contigs, contigIndex);
    ignoredFilters = new std::set<std::string>(std::move(ignored));

    seed = srand != 0 ? srand : randomSeed();
    rng = new JavaUtil::Random(seed);
    for (int i = 0; i < 801; ++i) rng->next(32);
}

VarCal::~VarCal() { release(); }

void VarCal::release()
{
    delete rng;
    rng = nullptr;
    delete ignoredFilters;
    ignoredFilters = nullptr;
    for (VCFCache* c : aggregateCaches) delete c;
    aggregateCaches.clear();
    for (Resource* r : resources) {
        delete r->cache;
        delete r;
    }
    resources.clear();
    delete inputCache;
    inputCache = nullptr;
}

void VarCal::parseResourceParam(Resource& r, const std::string& text) const
{
    const size_t comma = text.find(',');
    if (comma == std::string::npos)
        throw RuntimeError(format_error("%s: Failed to parse training data source %s\n", "ValCal", text.c_str()));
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
                throw RuntimeError(
                    format_error("%s: Invalid %s value %s\n", "resource_param", key.c_str(), value.c_str()));
        } else if (key == "prior") {
            double v = 0;
            if (parseDouble(value.c_str(), v) != 0 || std::isnan(v))
                throw RuntimeError(
                    format_error("%s: Invalid %s value %s\n", "resource_param", key.c_str(), value.c_str()));
            r.prior = v;
        }
    }
}

void VarCal::init()
{
    if (helpOnly) return;
    checkMode();
    for (const std::string& path : aggregate_data) aggregateCaches.push_back(new VCFCache(path));
    for (const auto& [path, text] : resourceArgs) {
        auto r = std::make_unique<Resource>();
        parseResourceParam(*r, text);
        r->cache = new VCFCache(path);
        resources.push_back(r.release());
    }
    inputCache = new VCFCache(vcf);
}

// ---------------------------------------------------------------------------
// Data collection

class VarCal::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, VarCal* a) : Algo::Engine(context, a), owner(a)
    {
        for (VCFCache* c : a->aggregateCaches) aggregateCaches.push_back(new VCFCache(*c));
        for (const Resource* r : a->resources) {
            resources.push_back(*r);
            resources.back().cache = new VCFCache(*r->cache);
        }
        if (a->inputCache != nullptr) inputCache = new VCFCache(*a->inputCache);
    }
    ~Engine() override
    {
        for (VCFCache* c : aggregateCaches) delete c;
        for (Resource& r : resources) delete r.cache;
        delete inputCache;
    }

    void prepare() override
    {
        Algo::Engine::prepare();
        const char* contig = ctx->piece.contig;
        for (VCFCache* c : aggregateCaches) c->setContig(contig);
        for (Resource& r : resources) r.cache->setContig(contig);
        if (inputCache != nullptr) inputCache->setContig(contig);
        datums.clear();
        positions.clear();
        indexed = 0;
    }

    void exec(Locus from, Locus to) override
    {
        static Timer* timer = Timer::get("fetch_db");
        Timer::Stage stage(timer);
        windowStart = to;
        if (inputCache == nullptr) return;
        events.clear();
        collect(inputCache, from, to, false);
        for (VCFCache* c : aggregateCaches) collect(c, from, to, true);
        for (; indexed < datums.size(); ++indexed) positions.emplace(datums[indexed].pos, indexed);
        for (Resource& r : resources) {
            r.cache->advance(from, to);
            resourceEvents.clear();
            r.cache->fetch(from, to, resourceEvents);
            for (const VCFCache::Event* ev : resourceEvents) {
                auto range = positions.equal_range(ev->pos);
                if (range.first == range.second) continue;
                uint16_t altCount = 0;
                const uint16_t types = classifyAlleles(ev->ref(), ev->alt(), altCount);
                const bool usable = types != 0 && std::strcmp(ev->alt(), ".") != 0 && passFilter(ev->filter());
                for (auto it = range.first; it != range.second; ++it) {
                    VariantDatum& d = datums[it->second];
                    d.bad |= r.bad;
                    if (!usable || ((types & 2) != 0) != ((d.alleleTypes & 2) != 0)) continue;
                    d.known |= r.known;
                    d.truth |= r.truth;
                    d.training |= r.training;
                    d.prior = std::max(r.prior, d.prior);
                }
            }
        }
    }

    Algo::Result* result() override
    {
        for (VariantDatum& d : datums) {
            const double e = std::pow(10.0, -d.prior / 10.0);
            d.prior = std::log10(1.0 - e) - std::log10(1.0 - (1.0 - e));
        }
        auto* r = new VarCal::Result();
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
            if (ev->pos < 0 || static_cast<Locus>(ev->pos) < from || static_cast<Locus>(ev->pos) >= to) continue;
            VariantDatum d;
            d.aggre = aggre;
            d.alleleTypes = classifyAlleles(ev->ref(), ev->alt(), d.altCount);
            if (d.alleleTypes == 0) continue;
            const int cls = (d.alleleTypes & 2) != 0 ? VARTYPE_INDEL : VARTYPE_SNP;
            if ((cls & owner->var_type) == 0) continue;
            d.pos = ev->pos;
            d.refLength = static_cast<int32_t>(std::strlen(ev->ref()));
            auto ci = owner->contigIndex.find(ev->chrom());
            d.contig = ci != owner->contigIndex.end() ? ci->second : -1;
            d.snp = d.alleleTypes == 1 && d.altCount == 1;
            if (d.snp) {
                const int diff = std::abs(static_cast<int>(static_cast<unsigned char>(ev->alt()[0])) -
                                          static_cast<int>(static_cast<unsigned char>(ev->ref()[0])));
                d.ti = diff == 6 || diff == 17;
            }
            if (!filterPasses(ev->filter())) continue;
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
            const double v = std::strtod(text.c_str(), &stop);
            if (stop == text.c_str() || errno == ERANGE || !std::isfinite(v)) {
                if (owner->param.debug > 9) std::fprintf(stderr, "Invalid %s=%s\n", names[i].c_str(), text.c_str());
                continue;
            }
            x[i] = v;
        }
    }

    VarCal* owner;
    std::vector<VCFCache*> aggregateCaches;
    std::vector<Resource> resources;
    VCFCache* inputCache = nullptr;
    std::vector<VCFCache::Event*> events;
    std::vector<VCFCache::Event*> resourceEvents;
    std::vector<VariantDatum> datums;
    std::multimap<int32_t, size_t> positions;  // pos -> index in datums
    size_t indexed = 0;
    mutable std::vector<std::string> pieces;
};

Algo::Engine* VarCal::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return new Engine(context, this);
}

void VarCal::output(const Piece& piece, Algo::Result* result)
{
    (void)piece;
    if (result == nullptr) return;
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<Result*>(result);
    if (r == nullptr) return;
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
    if (helpOnly) return;
    std::fprintf(stderr, "data size = %lu\n", static_cast<unsigned long>(data.size()));
    std::vector<size_t> jitter;
    for (const char* j : kJitterNames)
        for (size_t i = 0; i < annotations.size(); ++i)
            if (strcasecmp(annotations[i].c_str(), j) == 0) jitter.push_back(i);
    int mq = -1;
    for (size_t i = 0; i < annotations.size(); ++i)
        if (mq < 0 && strcasecmp(annotations[i].c_str(), "MQ") == 0) mq = static_cast<int>(i);
    const double maxMq = param.max_mq;
    const double c = maxMq > 0 ? std::log((maxMq + 0.01) / 0.01) : 0;
    double maxSeen = 0;
    for (VariantDatum& d : data) {
        for (size_t i : jitter) {
            double& v = d.x[i];
            if (!std::isnan(v) && std::fabs(v) < 0.01) v = v + 0.01 * rng->nextGaussian();
        }
        if (mq >= 0 && !std::isnan(d.x[mq])) {
            double& v = d.x[mq];
            const double w = v;
            if (maxMq > 0) {
                maxSeen = std::max(maxSeen, w);
                if (w >= maxMq + 1e-6) {
                    v = NAN;
                } else {
                    v = std::log((w + 0.01) / (maxMq + 0.01 - w));
                    if (std::fabs(v - c) < 0.01) v = v + 0.05 * rng->nextGaussian();
                }
            } else if (std::fabs(w) < 0.01) {
                v = w + 0.05 * rng->nextGaussian();
            }
        }
    }
    if (maxMq > 0 && maxSeen >= maxMq + 1e-6)
        std::fprintf(stderr, "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", maxSeen, maxMq);
    try {
        recalibrate();
    } catch (...) {
        release();
        throw;
    }
    release();
}

void VarCal::normalizeData()
{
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
        if (sigmas[i] < 1e-05) {
            std::snprintf(msg, sizeof msg,
                          "Training data is constant for annotation %s for var_tpe %s. Please remove %s from "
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
        keys[i] = {-std::fabs(means[i] - m), static_cast<int>(i)};
    }
    std::stable_sort(keys.begin(), keys.end(), keyLess);
    std::vector<int> order(n);
    for (size_t k = 0; k < n; ++k) order[k] = keys[k].second;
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
        FILE* f = std::fopen(plot_file.c_str(), "w");
        if (f == nullptr) throw InvalidArgument("cannot open file " + plot_file + ", " + std::strerror(errno));
        std::fclose(f);
    }
    const size_t n = annotations.size();
    for (VariantDatum& d : data) {
        d.missing.resize(n, false);
        for (size_t j = 0; j < n; ++j) d.missing[j] = std::isnan(d.x[j]);
    }
    if (tranche.empty()) tranche = {100.0, 99.9, 99.0, 90.0};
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
        if (d.training && !d.outlier) positive.push_back(&d);
    }
    std::fprintf(stderr, "positive training data size %lu%s\n", static_cast<unsigned long>(positive.size()),
                 static_cast<int64_t>(positive.size()) < param.min_training_variants
                     ? " (Warning: too few training variant sites!)"
                     : "");
    const int dims = static_cast<int>(data.front().x.size());
    GaussianMixtureModel good(param.max_gaussians, dims, param, rng);
    good.coop = ctx->pool;
    {
        static Timer* t = Timer::get("vqsr::trainGoodModel");
        Timer::Stage s(t);
        good.runVBEM(asData(positive));
        good.evaluateData(asData(all), false);
    }
    for (VariantDatum& d : data) {
        if (!d.outlier && std::isfinite(d.lod) && d.lod < param.bad_lod_thresh) {
            d.bad = true;
            negative.push_back(&d);
        }
        if (!d.aggre) scored.push_back(&d);
    }
    std::fprintf(stderr, "negative training data size %lu\n", static_cast<unsigned long>(negative.size()));
    GaussianMixtureModel bad(std::min(param.max_neg_gaussians, param.max_gaussians), dims, param, rng);
    bad.coop = ctx->pool;
    {
        static Timer* t = Timer::get("vqsr::trainBadModel");
        Timer::Stage s(t);
        bad.runVBEM(asData(negative));
        bad.evaluateData(asData(scored), true);
    }
    // An unusable model (a site scored NaN) leaves no output: the run fails.
    if (!good.valid || !bad.valid) throw RuntimeError("VarCal failed");
    findCulprit(asData(scored), good, bad);
    writeRecalibrationVcf(scored);
    if (param.debug) {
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
        try {
            findTranches(tranches, scored, tranche, var_type);
            writeTranchesFile(tranches, tranches_file.c_str());
        } catch (...) {
            for (Tranche* tr : tranches) delete tr;
            throw;
        }
        for (Tranche* tr : tranches) delete tr;
    }
    if (!plot_file.empty()) {
        std::vector<VariantDatum*> nontraining;
        for (VariantDatum& d : data)
            if (!d.training && !d.bad && !d.outlier) nontraining.push_back(&d);
        shuffle(nontraining, *rng);
        shuffle(positive, *rng);
        shuffle(negative, *rng);
        std::vector<VariantDatum*> sample;
        const size_t limit = static_cast<size_t>(std::max(0, plot_sample_size));
        for (auto* list : {&nontraining, &positive, &negative})
            sample.insert(sample.end(), list->begin(), list->begin() + static_cast<long>(std::min(limit, list->size())));
        std::sort(sample.begin(), sample.end());
        sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
        shuffle(sample, *rng);
        writePlotFile(sample, good, bad);
    }
}
