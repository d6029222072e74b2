/*
 * Computes sequencing-artifact metrics per library from substitution counts in reference context.
 * Each engine walks the aligned bases of its step's reads and bumps one cell per (reference
 * context, read base, read orientation) in a dense per-library CountArray, noting each cell it
 * touches. result() ships only the touched cells as (cell, count) lists. output() adds them into
 * the algo's LibraryArtifactStats::observations. The constructor opens and heads six files and
 * maps read groups to libraries. finish() then derives each library's rows through finalize,
 * writes all six tables with writeFiles and closes every file.
 */
#include "algo/metrics/sequence_artifact_metrics_algo.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <unordered_map>

#include "algo/metrics/read_metrics_algo.h"
#include "algo/frame/option_set.h"
#include "base/error.h"
#include "base/nucleotide.h"
#include "base/output_file.h"
#include "base/output_folder.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// The order A, C, G, T is the base code 0 to 3 used by every context code, cell index and flank
// string below.
const char kBases[] = "ACGT";
// Substitutions are numbered ref * 3 + the rank of alt among the three other bases: G>T is 2 * 3 +
// 2 = 8 and C>A is 1 * 3 + 0 = 3.
constexpr int kGtoT = 8; // substitution index of G>T
constexpr int kCtoA = 3; // and of C>A

// A rate of 1e-10, the floor computeRates uses, gives 100.
inline double phred(double rate) { return std::round(-10 * std::log10(rate)); }

// Rows are built into a buffer that goes to the file whenever it grows past
// a few megabytes: the detail files of a large context size hold millions of
// rows.
class TableWriter {
public:
    // The writer keeps references to the algo name and the path, so both must outlive it;
    // writeFiles keeps the path in a local for the writer's whole life.
    TableWriter(FILE* f, const std::string& algo, const std::string& path) : f(f), algo(algo), path(path)
    {
        // The reserve leaves room for the flush threshold plus one more row.
        buf.reserve(kFlush + 4096);
    }
    ~TableWriter() = default;
    TableWriter& text(const char* s)
    {
        buf += s;
        return *this;
    }
    TableWriter& text(const std::string& s)
    {
        buf += s;
        return *this;
    }
    TableWriter& tab()
    {
        buf += '\t';
        return *this;
    }
    TableWriter& count(uint64_t v)
    {
        char tmp[24];
        // 24 characters hold the 20 digits of any uint64_t.
        const auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
        buf.append(tmp, static_cast<size_t>(res.ptr - tmp));
        return *this;
    }
    TableWriter& letter(char c)
    {
        buf += c;
        return *this;
    }
    // Six decimals of the rate rounded in single precision.
    TableWriter& rate(double r)
    {
        // The rate goes through float and is rounded to whole millionths: 0.0123456 gives 12345.6,
        // then 12346, written "0.012346".
        const float micro = std::round(static_cast<float>(r * 1e6));
        if (micro >= 0 && micro <= 1e6f) {
            // The common case, written without printf: whole millionths.
            const uint32_t n = static_cast<uint32_t>(micro);
            // Inside [0, 1], the first character is the whole digit (0, or 1 only for n = 1000000)
            // and the six fraction digits are filled from the back. So 1000000 writes "1.000000".
            char tmp[16] = {static_cast<char>('0' + n / 1000000), '.'};
            uint32_t f = n % 1000000;
            for (int i = 7; i >= 2; --i, f /= 10) tmp[i] = static_cast<char>('0' + f % 10);
            buf.append(tmp, 8);
            return *this;
        }
        char tmp[64];
        // Values outside [0, 1] millionths, and NaN, which fails both comparisons, take the printf
        // path.
        const int n = std::snprintf(tmp, sizeof tmp, "%.6f", static_cast<double>(micro) / 1e6);
        buf.append(tmp, static_cast<size_t>(n));
        return *this;
    }
    // A Phred score as a whole number (detail and OxoG files).
    TableWriter& wholeScore(double q)
    {
        char tmp[24];
        // The cast truncates, but phred has already rounded, so the score is written as computed.
        const auto res = std::to_chars(tmp, tmp + sizeof tmp, static_cast<long>(q));
        buf.append(tmp, static_cast<size_t>(res.ptr - tmp));
        return *this;
    }
    // A Phred score in the shortest notation (summary files).
    TableWriter& score(double q)
    {
        char tmp[32];
        // %g drops a trailing ".0", so a score of 35 is written "35".
        const int n = std::snprintf(tmp, sizeof tmp, "%g", q);
        buf.append(tmp, static_cast<size_t>(n));
        return *this;
    }
    void endLine()
    {
        buf += '\n';
        // The destructor writes nothing, so the rows still buffered reach the file only through a
        // final flush().
        if (buf.size() >= kFlush) flush();
    }
    void flush()
    {
        metrics::writeText(f, algo, path, buf);
        buf.clear();
    }

private:
    // 4 MiB.
    static constexpr size_t kFlush = 4 << 20;
    FILE* f;
    const std::string& algo;
    const std::string& path;
    std::string buf;
};

} // namespace

static TemplateAlgoBuilder<SequenceArtifactMetricsAlgo>
    sequenceArtifactMetricsAlgoBuilder("SequenceArtifactMetricsAlgo", "Metrics");

// The order of these suffixes is the index into files[]: 0 and 1 are pre-adapter detail and
// summary, 2 and 3 are bait-bias detail and summary, 4 is the error summary and 5 is OxoG.
const char* const SequenceArtifactMetricsAlgo::kSuffixes[6] = {
    ".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics", ".bait_bias_detail_metrics",
    ".bait_bias_summary_metrics",  ".error_summary_metrics",       ".oxog_metrics"};

// ---------------------------------------------------------------------------
// Counts, rates and the helpers of the tables

void ArtifactCounts::add(const ArtifactCounts& o)
{
    // Only the counts are added; the rates must be recomputed afterwards.
    proRefBases += o.proRefBases;
    proAltBases += o.proAltBases;
    conRefBases += o.conRefBases;
    conAltBases += o.conAltBases;
    fwdCxtRefBases += o.fwdCxtRefBases;
    fwdCxtAltBases += o.fwdCxtAltBases;
    revCxtRefBases += o.revCxtRefBases;
    revCxtAltBases += o.revCxtAltBases;
}

void ArtifactCounts::clear()
{
    // Everything but minErrorRate returns to its default.
    const double m = minErrorRate;
    *this = ArtifactCounts();
    minErrorRate = m;
}

// errorRate is the excess of pro over con alt bases among all four counts, floored at 1e-10. For
// example, pro ref 900, pro alt 60, con ref 930 and con alt 10 give 50 / 1900 = 0.0263, so the Q
// is 16. No bases at all gives Q 100. The bait rate is the forward-context alt fraction minus the
// reverse one, floored at minErrorRate.
void ArtifactCounts::computeRates()
{
    const double n = static_cast<double>(proRefBases) + static_cast<double>(proAltBases) +
                     static_cast<double>(conRefBases) + static_cast<double>(conAltBases);
    errorRate =
        n > 0 ? std::max((static_cast<double>(proAltBases) - static_cast<double>(conAltBases)) / n, 1e-10) : 1e-10;
    qscore = phred(errorRate);
    const double fwd = static_cast<double>(fwdCxtAltBases) + static_cast<double>(fwdCxtRefBases);
    fwdErrorRate = fwd > 0 ? std::max(static_cast<double>(fwdCxtAltBases) / fwd, minErrorRate) : minErrorRate;
    const double rev = static_cast<double>(revCxtAltBases) + static_cast<double>(revCxtRefBases);
    revErrorRate = rev > 0 ? std::max(static_cast<double>(revCxtAltBases) / rev, minErrorRate) : minErrorRate;
    baitErrorRate = std::max(fwdErrorRate - revErrorRate, minErrorRate);
    baitQscore = phred(baitErrorRate);
}

std::vector<std::string> makeFlanks(int k)
{
    // Builds every flank of k bases in lexicographic order, so a flank's index is its base-4 value
    // with the first base most significant. For k = 2, index 6 = 1*4+2 is "CG"; for k = 0 the only
    // flank is "".
    std::vector<std::string> out{""};
    for (int i = 0; i < k; ++i) {
        std::vector<std::string> next;
        next.reserve(out.size() * 4);
        for (const std::string& s : out)
            for (int b = 0; b < 4; ++b) next.push_back(s + kBases[b]);
        out.swap(next);
    }
    return out;
}

void substitutionOf(size_t index, int k, int& ref, int& alt)
{
    // An index is (ref * 3 + e) * Z + X, where X picks one of Z = 16^k left-and-right flank pairs
    // and e skips over ref. For k = 1, index 128 gives ref 128/48 = 2 (G) and e = 32/16 = 2, so
    // alt is 3 (T).
    const size_t Z = size_t(1) << (4 * k);
    ref = static_cast<int>(index / (3 * Z));
    const int e = static_cast<int>((index % (3 * Z)) / Z);
    alt = e >= ref ? e + 1 : e;
}

size_t worstContext(const std::vector<ArtifactCounts>& list, bool preAdapter, double* score)
{
    size_t best = 0;
    double value = 0;
    // The lowest score wins and ties keep the earlier context. An empty list returns index 0 with
    // score 0.
    for (size_t i = 0; i < list.size(); ++i) {
        const double q = preAdapter ? list[i].qscore : list[i].baitQscore;
        if (i == 0 || q < value) {
            best = i;
            value = q;
        }
    }
    if (score != nullptr) *score = value;
    return best;
}

const char* artifactName(char ref, char alt, bool preAdapter)
{
    if (preAdapter) {
        if (ref == 'G' && alt == 'T') return "OxoG";
        if (ref == 'C' && alt == 'T') return "Deamination";
    } else {
        if (ref == 'G' && alt == 'T') return "Gref";
        if (ref == 'C' && alt == 'A') return "Cref";
    }
    return "NA";
}

CountArray::CountArray(size_t count) : n(count)
{
    if (count == 0) return;
    // calloc gives zeroed counters; a failed allocation throws std::bad_alloc.
    data = static_cast<uint64_t*>(std::calloc(count, sizeof(uint64_t)));
    if (data == nullptr) throw std::bad_alloc();
}

CountArray& CountArray::operator=(CountArray&& o) noexcept
{
    // The old array is freed before taking o's, and o is left empty so its destructor frees
    // nothing.
    if (this != &o) {
        std::free(data);
        data = o.data;
        n = o.n;
        o.data = nullptr;
        o.n = 0;
    }
    return *this;
}

CountArray::~CountArray() { std::free(data); }

// ---------------------------------------------------------------------------
// One library's tables

LibraryArtifactStats::LibraryArtifactStats(int contextSize)
    : k(contextSize), K(1u << (2 * contextSize)), Z(1u << (4 * contextSize)), observations(observationCells(k)),
      flanks(makeFlanks(k)), rcFlank(K)
{
    // rcFlank[f] is the reverse complement of flank f. Digits are taken from the last base
    // backwards, each complemented as 3 - x (A<->T, C<->G). For k = 2, "AC" = 1 becomes 2, then
    // 2*4+3 = 11 = "GT".
    for (uint32_t f = 0; f < K; ++f) {
        uint32_t rc = 0, x = f;
        for (int i = 0; i < k; ++i) {
            rc = rc * 4 + (3 - (x & 3));
            x >>= 2;
        }
        rcFlank[f] = rc;
    }
}

ArtifactCounts LibraryArtifactStats::record(size_t i) const
{
    int r, b;
    substitutionOf(i, k, r, b);
    // K = 4^k flanks a side, so X splits into the left flank X / K and the right flank X % K.
    const uint32_t X = static_cast<uint32_t>(i % Z), left = X / K, right = X % K;
    // The context as read on the forward strand, and the context whose
    // reverse complement it is (centre 3 - r).
    const size_t cF = (size_t(left) * 4 + size_t(r)) * K + right;
    // cF is the code of left + ref + right, laid out the way exec builds codes. cR is its reverse
    // complement: rc(right), complemented centre, rc(left).
    const size_t cR = (size_t(rcFlank[right]) * 4 + size_t(3 - r)) * K + rcFlank[left];
    // A cell is indexed (context code * 4 + read base) * 2 + orientation, where 0 is pro and 1 is
    // con.
    auto cell = [&](size_t c, int x, int o) { return observations[(c * 4 + size_t(x)) * 2 + size_t(o)]; };
    ArtifactCounts a;
    // A base seen on the reverse strand's context swaps pro and con.
    a.proRefBases = cell(cF, r, 0) + cell(cR, 3 - r, 1);
    a.conRefBases = cell(cF, r, 1) + cell(cR, 3 - r, 0);
    a.proAltBases = cell(cF, b, 0) + cell(cR, 3 - b, 1);
    a.conAltBases = cell(cF, b, 1) + cell(cR, 3 - b, 0);
    // The forward and reverse context counts ignore orientation and sum both halves of their
    // context's cell.
    a.fwdCxtRefBases = cell(cF, r, 0) + cell(cF, r, 1);
    a.fwdCxtAltBases = cell(cF, b, 0) + cell(cF, b, 1);
    a.revCxtRefBases = cell(cR, 3 - r, 0) + cell(cR, 3 - r, 1);
    a.revCxtAltBases = cell(cR, 3 - b, 0) + cell(cR, 3 - b, 1);
    return a;
}

std::string LibraryArtifactStats::contextText(size_t i) const
{
    int r, b;
    substitutionOf(i, k, r, b);
    const uint32_t X = static_cast<uint32_t>(i % Z);
    return flanks[X / K] + kBases[r] + flanks[X % K];
}

void LibraryArtifactStats::finalize()
{
    summaryRows.clear();
    substitutionRows.clear();
    // Each library has Z OxoG rows, one for each C-centred context, indexed by its flanks.
    oxog.assign(Z, OxoGContextRow());
    ArtifactCounts total;
    std::vector<ArtifactCounts> pre(K), post(K);
    // The flank hidden in the worst pre- and post-context texts is written as k Ns; for k = 1 a
    // worst pre context reads like "AGN".
    const std::string unknown(static_cast<size_t>(k), 'N');
    for (int sub = 0; sub < 12; ++sub) {
        size_t worstPre = 0, worstBait = 0;
        double preScore = 0, baitScore = 0;
        int r = 0, b = 0;
        // The first index of a substitution's block gives its ref and alt bases.
        substitutionOf(size_t(sub) * Z, k, r, b);
        for (uint32_t X = 0; X < Z; ++X) {
            ArtifactCounts rec = record(size_t(sub) * Z + X);
            rec.computeRates();
            // The first context seeds both worst scores; later ones replace them only when
            // strictly lower, so ties keep the earliest.
            if (X == 0) {
                preScore = rec.qscore;
                baitScore = rec.baitQscore;
            } else {
                if (rec.qscore < preScore) worstPre = X, preScore = rec.qscore;
                if (rec.baitQscore < baitScore) worstBait = X, baitScore = rec.baitQscore;
            }
            const uint32_t left = X / K, right = X % K;
            total.add(rec);
            // pre sums the counts over contexts sharing a left flank, and post over those sharing
            // a right flank.
            pre[left].add(rec);
            post[right].add(rec);
            if (sub == kGtoT) {
                // The oxidation view: G>T as read on the C-centred opposite strand.
                OxoGContextRow& o = oxog[size_t(rcFlank[right]) * K + rcFlank[left]];
                o.totalBases = rec.proRefBases + rec.proAltBases + rec.conRefBases + rec.conAltBases;
                o.refTotalBases = rec.proRefBases + rec.conRefBases;
                o.refNonoxoBases = rec.conRefBases;
                o.refOxoBases = rec.proRefBases;
                o.altNonoxoBases = rec.conAltBases;
                o.altOxoBases = rec.proAltBases;
                o.oxidationErrorRate = rec.errorRate;
                o.oxidationQ = rec.qscore;
                o.gRefOxoErrorRate = rec.baitErrorRate;
                o.gRefOxoQ = rec.baitQscore;
            } else if (sub == kCtoA) {
                OxoGContextRow& o = oxog[X];
                o.cRefRefBases = rec.fwdCxtRefBases;
                o.gRefRefBases = rec.revCxtRefBases;
                o.cRefAltBases = rec.fwdCxtAltBases;
                o.gRefAltBases = rec.revCxtAltBases;
                o.cRefOxoErrorRate = rec.baitErrorRate;
                o.cRefOxoQ = rec.baitQscore;
            }
        }
        // The totals' rates come from summed counts, not from averaging the rates of each context.
        total.computeRates();
        for (ArtifactCounts& a : pre) a.computeRates();
        for (ArtifactCounts& a : post) a.computeRates();
        const char R = kBases[r], B = kBases[b];
        ArtifactSummaryRow row;
        row.refBase = std::string(1, R);
        row.altBase = std::string(1, B);
        for (int family = 0; family < 2; ++family) {
            const bool preAdapter = family == 0;
            ArtifactSummaryRow::Family& f = preAdapter ? row.preAdapter : row.baitBias;
            const size_t worst = preAdapter ? worstPre : worstBait;
            f.totalQscore = preAdapter ? total.qscore : total.baitQscore;
            f.worstCxt = flanks[worst / K] + R + flanks[worst % K];
            f.worstCxtQscore = preAdapter ? preScore : baitScore;
            const size_t p = worstContext(pre, preAdapter, &f.worstPreCxtQscore);
            f.worstPreCxt = flanks[p] + R + unknown;
            const size_t q = worstContext(post, preAdapter, &f.worstPostCxtQscore);
            f.worstPostCxt = unknown + R + flanks[q];
            f.artifactName = artifactName(R, B, preAdapter);
        }
        summaryRows.push_back(row);
        SubstitutionRow s;
        s.refBase = row.refBase;
        s.altBase = row.altBase;
        // Ref and alt counts take both orientations.
        s.refCount = static_cast<int64_t>(total.proRefBases + total.conRefBases);
        s.altCount = static_cast<int64_t>(total.proAltBases + total.conAltBases);
        substitutionRows.push_back(s);
        // The aggregates are cleared so the next substitution starts from zero; clear keeps
        // minErrorRate.
        total.clear();
        for (ArtifactCounts& a : pre) a.clear();
        for (ArtifactCounts& a : post) a.clear();
    }
}

// ---------------------------------------------------------------------------
// The algo

const AlgoSpec& SequenceArtifactMetricsAlgo::spec()
{
    using S = SequenceArtifactMetricsAlgo;
    static const OptionSpec rows[] = {
        optCustom("dbsnp", 1, "Exclude regions around known polymorphisms",
                  [](void* o, const char* v) {
                      S& a = algoOwner<S>(o);
                      a.options.dbsnp = v;
                      // A dbsnp file whose contigs do not match the reference is refused at option
                      // time. Each engine then copies this VCFCache.
                      if (!checkVcfContigs(a.ctx->reference, v, true))
                          throw InvalidArgument(named_error(
                              a.name, "Contigs in vcf %s are not compatible with reference", a.options.dbsnp.c_str()));
                      a.dbsnp.reset(new VCFCache(a.options.dbsnp));
                  })
            .reads(),
        optInt("min_base_qual", "Minimum base quality score for a base to be included\n(default: 20)",
               ALGO_FIELD(S, options.minBaseQual)),
        optInt("min_map_qual", "Minimum mapping quality to include a read\n(default: 30)",
               ALGO_FIELD(S, options.minMapQual)),
        optInt("min_insert_size", "Minimum insert size to include a read (default: 60)",
               ALGO_FIELD(S, options.minInsertSize)),
        // 0: no upper bound.
        optInt("max_insert_size", "Maximum insert size to include a read (default: 600)",
               ALGO_FIELD(S, options.maxInsertSize), 0),
        optBool("include_unpaired", "Include unpaired reads (default: false)", ALGO_FIELD(S, options.includeUnpaired))
            .errorLead(kTrueFalseLead),
        optBool("include_duplicates", "Include duplicate reads (default: false)",
                ALGO_FIELD(S, options.includeDuplicates))
            .errorLead(kTrueFalseLead),
        optBool("include_non_pf_reads", "Include non-PF reads (default: false)",
                ALGO_FIELD(S, options.includeNonPfReads))
            .errorLead(kTrueFalseLead),
        optBool("tandem_reads", "If mate pairs are being sequenced from the same strand\n(default: false)",
                ALGO_FIELD(S, options.tandemReads))
            .errorLead(kTrueFalseLead),
        // A table of 12 * 16^k records per library: at most 5 bases a side.
        optInt("context_size", "Number of context bases to include on each side\n(default: 1)",
               ALGO_FIELD(S, options.contextSize), 0, 5)
            .says([](const std::string& who, const OptionSpec& row, const char* v, bool outside) {
                // Only values outside 0 to 5 get their own message: a leading '-' means the value
                // is negative, and anything else means it is above 5.
                if (!outside) return optionErrorText(who, row, v);
                const char* what =
                    v[0] == '-' ? "context_size should be a positive number" : "context_size above 5 is not supported";
                return std::string(named_error(who, "%s (--context_size %s)", what, v));
            }),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{.options = rows,
                            .unknownOption = "invalid option ?",
                            .outputPrefix = true,
                            .needs = METRICS_NEEDS,
                            .synopsis = " artifact_metrics",
                            .readme = "SequenceArtifactMetricsAlgo"};
    return s;
}

SequenceArtifactMetricsAlgo::SequenceArtifactMetricsAlgo(const AlgoContext& context, int argc, char** argv)
    : Algo(context, argc, argv)
{
    // The header keeps the arguments in the order typed.
    const std::string header = metrics::headerLine(context, argc, argv, false);
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    // In help mode nothing is opened, and no library or stats are set up.
    if (cl.help) return;
    base = cl.output;
    // The output names a prefix: the files are named after it.
    for (const char* suffix : kSuffixes) declareOutput(base + suffix);
    std::string failure;
    // Every file is tried, and only the first failure's reason is kept for the error.
    for (int i = 0; i < 6; ++i) {
        files[i] = openOutputFile(base + kSuffixes[i]);
        if (files[i] == nullptr && failure.empty()) failure = outputOpenFailure(base + kSuffixes[i], errno);
    }
    if (!failure.empty())
        throw RuntimeError(named_error(name, "Failed to open file %s: %s", base.c_str(), failure.c_str()));
    // Each of the six files starts with the same command-line header line.
    for (int i = 0; i < 6; ++i) metrics::writeText(files[i], name, base + kSuffixes[i], header + "\n");

    // Libraries and the sample alias, in the header's read-group order.
    std::unordered_map<std::string, int32_t> libraryIndex;
    std::vector<std::string> samples;
    const ReadHeader* rh = context.readCache->header;
    if (rh != nullptr) {
        // Libraries are numbered in order of first appearance across read groups. groupLibrary
        // maps a read-group index to its library, with -1 for unused indexes. For groups 0
        // (library L, sample S) and 2 (library L, sample T), libraries is {L}, groupLibrary is {0,
        // -1, 0} and alias is "S,T".
        for (const ReadGroup& rg : rh->readGroups) {
            const std::string lib = rg.library != nullptr ? rg.library : "UnknownLibrary";
            auto ins = libraryIndex.emplace(lib, static_cast<int32_t>(libraries.size()));
            if (ins.second) libraries.push_back(lib);
            if (rg.index >= 0) {
                if (groupLibrary.size() <= size_t(rg.index)) groupLibrary.resize(size_t(rg.index) + 1, -1);
                groupLibrary[size_t(rg.index)] = ins.first->second;
            }
            const std::string sample = rg.sample != nullptr ? rg.sample : "UnknownSample";
            if (std::find(samples.begin(), samples.end(), sample) == samples.end()) {
                if (!samples.empty()) alias += ',';
                alias += sample;
                samples.push_back(sample);
            }
        }
    }
    stats.reserve(libraries.size());
    // One stats table per library, sized by context_size, which parsing has already set.
    for (size_t i = 0; i < libraries.size(); ++i) stats.emplace_back(options.contextSize);
}

SequenceArtifactMetricsAlgo::~SequenceArtifactMetricsAlgo()
{
    for (FILE*& f : files)
        if (f != nullptr) std::fclose(f);
}

std::unique_ptr<Algo::Engine> SequenceArtifactMetricsAlgo::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    // Every engine is the same; the index is not used.
    return std::make_unique<Engine>(context, this);
}

void SequenceArtifactMetricsAlgo::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    auto r = resultAs<Result>(std::move(result));
    if (r == nullptr) return;
    // Each library's cells and counts are parallel lists. Adding is order-free, so pieces merged
    // in any order give the same totals.
    for (size_t lib = 0; lib < r->cells.size() && lib < stats.size(); ++lib) {
        CountArray& totals = stats[lib].observations;
        const std::vector<uint32_t>& cells = r->cells[lib];
        const std::vector<uint64_t>& counts = r->counts[lib];
        for (size_t i = 0; i < cells.size(); ++i) totals[cells[i]] += counts[i];
    }
}

void SequenceArtifactMetricsAlgo::finish()
{
    // Every library's rows must be derived before any file is written.
    for (LibraryArtifactStats& s : stats) s.finalize();
    writeFiles();
    // Every file is closed; the first failure is reported.
    std::string failure;
    // A failed close does not stop the others from being closed; the first message is thrown at
    // the end.
    for (int i = 0; i < 6; ++i) {
        try {
            metrics::closeOutput(files[i], name, base + kSuffixes[i]);
        } catch (const Exception& e) {
            if (failure.empty()) failure = e.what();
        }
    }
    if (!failure.empty()) throw RuntimeError(failure);
}

void SequenceArtifactMetricsAlgo::writeFiles()
{
    static const char* const kDetailHeader[2] = {
        "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tPRO_REF_BASES\tPRO_ALT_BASES\tCON_REF_BASES\t"
        "CON_ALT_BASES\tERROR_RATE\tQSCORE\n",
        "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tFWD_CXT_REF_BASES\tFWD_CXT_ALT_BASES\t"
        "REV_CXT_REF_BASES\tREV_CXT_ALT_BASES\tFWD_ERROR_RATE\tREV_ERROR_RATE\tERROR_RATE\tQSCORE\n"};
    static const char kSummaryHeader[] =
        "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\tWORST_PRE_CXT\t"
        "WORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME\n";

    // Detail files: pre-adapter (file 0), then bait bias (file 2).
    for (int family = 0; family < 2; ++family) {
        const int fi = family == 0 ? 0 : 2;
        const std::string path = base + kSuffixes[fi];
        TableWriter w(files[fi], name, path);
        w.text(kDetailHeader[family]);
        for (size_t lib = 0; lib < stats.size(); ++lib) {
            const LibraryArtifactStats& s = stats[lib];
            // There are 12 * 16^k rows per library, with the substitution first, then the left
            // flank, then the right; k = 1 gives 192 rows.
            for (size_t i = 0; i < size_t(12) * s.Z; ++i) {
                ArtifactCounts a = s.record(i);
                a.computeRates();
                int r, b;
                substitutionOf(i, s.k, r, b);
                const uint32_t X = static_cast<uint32_t>(i % s.Z);
                w.text(alias).tab().text(libraries[lib]).tab().letter(kBases[r]).tab().letter(kBases[b]).tab();
                w.text(s.flanks[X / s.K]).letter(kBases[r]).text(s.flanks[X % s.K]).tab();
                if (family == 0) {
                    w.count(a.proRefBases).tab().count(a.proAltBases).tab().count(a.conRefBases).tab();
                    w.count(a.conAltBases).tab().rate(a.errorRate).tab().wholeScore(a.qscore);
                } else {
                    w.count(a.fwdCxtRefBases).tab().count(a.fwdCxtAltBases).tab().count(a.revCxtRefBases).tab();
                    w.count(a.revCxtAltBases).tab().rate(a.fwdErrorRate).tab().rate(a.revErrorRate).tab();
                    w.rate(a.baitErrorRate).tab().wholeScore(a.baitQscore);
                }
                w.endLine();
            }
        }
        // This flush writes out the rows still buffered after the last threshold flush.
        w.flush();
    }

    // Summary files: pre-adapter (file 1), then bait bias (file 3).
    for (int family = 0; family < 2; ++family) {
        const int fi = family == 0 ? 1 : 3;
        const std::string path = base + kSuffixes[fi];
        TableWriter w(files[fi], name, path);
        w.text(kSummaryHeader);
        for (size_t lib = 0; lib < stats.size(); ++lib) {
            for (const ArtifactSummaryRow& row : stats[lib].summaryRows) {
                const ArtifactSummaryRow::Family& f = family == 0 ? row.preAdapter : row.baitBias;
                w.text(alias).tab().text(libraries[lib]).tab().text(row.refBase).tab().text(row.altBase).tab();
                w.score(f.totalQscore).tab().text(f.worstCxt).tab().score(f.worstCxtQscore).tab();
                w.text(f.worstPreCxt).tab().score(f.worstPreCxtQscore).tab();
                w.text(f.worstPostCxt).tab().score(f.worstPostCxtQscore).tab().text(f.artifactName);
                w.endLine();
            }
        }
        w.flush();
    }

    // Error summary: each substitution with its complement folded in.
    {
        const std::string path = base + kSuffixes[4];
        TableWriter w(files[4], name, path);
        w.text("REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE\n");
        for (LibraryArtifactStats& s : stats) {
            std::vector<SubstitutionRow>& rows = s.substitutionRows;
            if (rows.size() != 12) continue;
            // Row i and row 11 - i are complementary substitutions: A>C pairs with T>G, and C>T
            // with G>A. The first six rows absorb the other six, so the table has six rows per
            // library. The stored rows are changed in place.
            for (int i = 0; i < 6; ++i) {
                SubstitutionRow& row = rows[size_t(i)];
                row.refCount += rows[size_t(11 - i)].refCount;
                row.altCount += rows[size_t(11 - i)].altCount;
                row.substitution = row.refBase + ">" + row.altBase;
                const int64_t n = row.refCount + row.altCount;
                // When no base was counted, the rate keeps the value it had.
                if (n != 0) row.substitutionRate = static_cast<double>(row.altCount) / static_cast<double>(n);
                w.text(row.refBase).tab().text(row.altBase).tab().text(row.substitution).tab();
                w.count(static_cast<uint64_t>(row.refCount)).tab().count(static_cast<uint64_t>(row.altCount)).tab();
                w.rate(row.substitutionRate).endLine();
            }
        }
        w.flush();
    }

    // OxoG: one row per C-centred context, in lexicographic order.
    {
        const std::string path = base + kSuffixes[5];
        TableWriter w(files[5], name, path);
        w.text("SAMPLE_ALIAS\tLIBRARY\tCONTEXT\tTOTAL_SITES\tTOTAL_BASES\tREF_NONOXO_BASES\tREF_OXO_BASES\t"
               "REF_TOTAL_BASES\tALT_NONOXO_BASES\tALT_OXO_BASES\tOXIDATION_ERROR_RATE\tOXIDATION_Q\t"
               "C_REF_REF_BASES\tG_REF_REF_BASES\tC_REF_ALT_BASES\tG_REF_ALT_BASES\tC_REF_OXO_ERROR_RATE\t"
               "C_REF_OXO_Q\tG_REF_OXO_ERROR_RATE\tG_REF_OXO_Q\n");
        for (size_t lib = 0; lib < stats.size(); ++lib) {
            const LibraryArtifactStats& s = stats[lib];
            // X runs over left and right flank codes in order, so the contexts left + C + right
            // come out lexicographically.
            for (uint32_t X = 0; X < s.Z && X < s.oxog.size(); ++X) {
                const OxoGContextRow& o = s.oxog[X];
                w.text(alias).tab().text(libraries[lib]).tab();
                w.text(s.flanks[X / s.K]).text("C").text(s.flanks[X % s.K]).tab();
                w.count(o.totalSites).tab().count(o.totalBases).tab().count(o.refNonoxoBases).tab();
                w.count(o.refOxoBases).tab().count(o.refTotalBases).tab().count(o.altNonoxoBases).tab();
                w.count(o.altOxoBases).tab().rate(o.oxidationErrorRate).tab().wholeScore(o.oxidationQ).tab();
                w.count(o.cRefRefBases).tab().count(o.gRefRefBases).tab().count(o.cRefAltBases).tab();
                w.count(o.gRefAltBases).tab().rate(o.cRefOxoErrorRate).tab().wholeScore(o.cRefOxoQ).tab();
                w.rate(o.gRefOxoErrorRate).tab().wholeScore(o.gRefOxoQ);
                w.endLine();
            }
        }
        w.flush();
    }
}

// ---------------------------------------------------------------------------
// Results and the engine

uint64_t SequenceArtifactMetricsAlgo::Result::size() const
{
    // The total counts the struct plus each inner vector's reserved capacity.
    uint64_t bytes = sizeof(*this);
    for (const auto& c : cells) bytes += sizeof(c) + c.capacity() * sizeof(uint32_t);
    for (const auto& c : counts) bytes += sizeof(c) + c.capacity() * sizeof(uint64_t);
    return bytes;
}

SequenceArtifactMetricsAlgo::Engine::Engine(const AlgoContext& context, SequenceArtifactMetricsAlgo* a)
    : Algo::Engine(context, a), owner(a)
{
    // Each library gets one dense array, zeroed at creation, and a list of touched cells.
    const size_t cells = observationCells(a->options.contextSize);
    counts.reserve(a->libraries.size());
    for (size_t i = 0; i < a->libraries.size(); ++i) counts.emplace_back(cells);
    touched.resize(a->libraries.size());
    // Each engine has its own copy of the dbsnp cache, so it can set its contig and advance
    // independently.
    if (a->dbsnp) dbsnp.reset(new VCFCache(*a->dbsnp));
}

SequenceArtifactMetricsAlgo::Engine::~Engine() = default;

void SequenceArtifactMetricsAlgo::Engine::clearCounts()
{
    // Only the cells listed as touched are reset, so the cost follows the cells used rather than
    // the size of the array.
    for (size_t lib = 0; lib < touched.size(); ++lib) {
        for (uint32_t c : touched[lib]) counts[lib][c] = 0;
        touched[lib].clear();
    }
}

ReadWindow SequenceArtifactMetricsAlgo::Engine::prepare()
{
    const ReadWindow window = Algo::Engine::prepare();
    // Each piece starts with zero counts and dbsnp set to the piece's contig.
    clearCounts();
    if (dbsnp) dbsnp->setContig(ctx->piece.contig);
    return window;
}

std::unique_ptr<Algo::Result> SequenceArtifactMetricsAlgo::Engine::result()
{
    auto r = std::make_unique<Result>();
    r->cells.resize(touched.size());
    r->counts.resize(touched.size());
    for (size_t lib = 0; lib < touched.size(); ++lib) {
        std::vector<uint32_t>& cells = r->cells[lib];
        // Cells appear in first-touch order, each once, paired with their counts. The counts are
        // then cleared for the next piece.
        cells = touched[lib];
        std::vector<uint64_t>& values = r->counts[lib];
        values.reserve(cells.size());
        for (uint32_t c : cells) values.push_back(counts[lib][c]);
    }
    clearCounts();
    return r;
}

Locus SequenceArtifactMetricsAlgo::Engine::exec(Locus from, Locus to)
{
    // Without a reference, reads or any library, the step is passed over.
    if (ctx->reference == nullptr || ctx->readCache == nullptr || to <= from || counts.empty()) return to;
    const ArtifactOptions& opt = owner->options;
    const int k = opt.contextSize;

    // The reference from k bases before the first counted position to k
    // after the last: every counted position has its whole context.
    const uint32_t w = std::max<uint32_t>(from, static_cast<uint32_t>(k));
    if (w >= to) return to;
    ref.resize(size_t(to - w) + 2 * size_t(k));
    const int got = ctx->reference->fetch(ctx->piece.contig, w - k, to + k, ref.data());
    if (got < 0)
        throw RuntimeError(
            named_error(algo->name, "Failed to fetch reference %s:%u-%u", ctx->piece.contig, w - k + 1, to + k));
    // Near the contig end, fewer bases come back and the last k serve only as right context. For a
    // contig of length 1000, with k = 1, w = 990 and to = 1100, 11 bases (989 to 999) come back.
    // So n is 9 and positions 990 to 998 are counted.
    if (got - 2 * k < 1) return to;
    const uint32_t n = static_cast<uint32_t>(got - 2 * k);
    const uint32_t wEnd = w + n;

    // The context code of every counted position; -1 where the context
    // holds a base other than A, C, G, T or the position is a known site.
    context.assign(n, -1);
    const int span = 2 * k + 1;
    // Position w + i gets the base-4 code of the 2k + 1 bases from ref[i]; for k = 1, "ACG" is
    // 0*16 + 1*4 + 2 = 6.
    for (uint32_t i = 0; i < n; ++i) {
        int32_t code = 0;
        int j = 0;
        for (; j < span; ++j) {
            const uint8_t c = upperBaseCode(ref[i + j]);
            if (c > 3) break;
            code = code * 4 + c;
        }
        if (j == span) context[i] = code;
    }
    if (dbsnp) {
        std::vector<VCFCache::Event*> events;
        dbsnp->advance(from, to);
        dbsnp->fetch(from, to, events);
        for (const VCFCache::Event* e : events) {
            // Each event masks its positions from pos up to, but not including, end, clipped to
            // the counted window.
            const int64_t a = std::max<int64_t>({int64_t(e->pos), int64_t(from), int64_t(w)});
            const int64_t b = std::min<int64_t>(int64_t(e->end), int64_t(wEnd));
            for (int64_t p = a; p < b; ++p) context[size_t(p - w)] = -1;
        }
    }

    reads.clear();
    ctx->readCache->fetch(w, wEnd, 0x20104, reads);
    const std::vector<int32_t>& groupLibrary = owner->groupLibrary;
    for (const Read* r : reads) {
        // The read filters: non-PF, duplicates, mapping quality, then insert size unless unpaired
        // reads are included.
        if ((r->flag & BAM_FQCFAIL) && !opt.includeNonPfReads) continue;
        if ((r->flag & BAM_FDUP) && !opt.includeDuplicates) continue;
        if (static_cast<int>(r->mapq) < opt.minMapQual) continue;
        if (!opt.includeUnpaired) {
            const int64_t s = std::llabs(static_cast<int64_t>(r->isize));
            if (s < opt.minInsertSize || (opt.maxInsertSize != 0 && s > opt.maxInsertSize)) continue;
        }
        const bool second = (r->flag & BAM_FPAIRED) && (r->flag & BAM_FREAD2);
        const bool reverse = (r->flag & BAM_FREVERSE) != 0;
        // With tandem reads, a forward read is pro. Otherwise a forward first read or a reverse
        // second read is pro, and a reverse first read is con.
        const bool pro = opt.tandemReads ? !reverse : (second == reverse);
        const size_t o = pro ? 0 : 1;
        // Reads whose group is not in the header's map, or maps to no library, are skipped.
        if (r->readGroup == nullptr || r->readGroup->index < 0 || size_t(r->readGroup->index) >= groupLibrary.size())
            continue;
        const int32_t lib = groupLibrary[size_t(r->readGroup->index)];
        if (lib < 0) continue;
        // A read without qualities (0xFF) has no base that passes.
        const uint8_t* q = reinterpret_cast<const uint8_t*>(r->quals());
        if (q == nullptr || r->len <= 0 || q[0] == 0xFF) continue;
        const char* bases = r->bases();
        CountArray& cnt = counts[size_t(lib)];
        std::vector<uint32_t>& seen = touched[size_t(lib)];

        // Walks the cigar, keeping refPos on the reference and qoff in the read.
        int64_t refPos = r->pos;
        int64_t qoff = 0;
        for (int c = 0; c < r->n_cigar; ++c) {
            const int op = r->cigarOp(c);
            const int64_t len = r->cigarLen(c);
            if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
                // Only aligned positions inside [w, wEnd) are counted. The read's bases outside
                // that window are counted in the steps that hold them.
                const int64_t a = std::max<int64_t>(refPos, w);
                const int64_t b = std::min<int64_t>({refPos + len, int64_t(wEnd), refPos + (r->len - qoff)});
                // A base that does not count goes to a scratch counter, so
                // that the loop does not branch on the filters.
                uint64_t scratch = 0;
                const int64_t shift = qoff - refPos; // the read offset of position p is p + shift
                for (int64_t p = a; p < b; ++p) {
                    const uint8_t x = upperBaseCode(bases[p + shift]);
                    const int32_t code = context[size_t(p - w)];
                    const bool counts = static_cast<int32_t>(q[p + shift]) >= opt.minBaseQual && x <= 3 && code >= 0;
                    // When the base does not count, the cell value is computed but never used.
                    const uint32_t cell = (static_cast<uint32_t>(code) * 4 + static_cast<uint32_t>(x)) * 2 + o;
                    uint64_t& n = counts ? cnt[cell] : scratch;
                    // A cell is recorded the first time it leaves zero, so touched holds each cell
                    // once per piece.
                    if (n++ == 0 && counts) seen.push_back(cell);
                }
            }
            if (bam_cigar_ref(op)) refPos += len;
            if (bam_cigar_query(op)) qoff += len;
            // Once the walk passes the window, no later cigar op can add counts.
            if (refPos >= wEnd) break;
        }
    }
    // The whole step is always finished.
    return to;
}
