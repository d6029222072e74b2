/*
 * Counts variant-calling metrics for a call set checked against a dbSNP set, both over the whole
 * set and per sample. The constructor opens both VCFs, reads the sample names and opens the
 * summary and detail files, writing the command line at their top. Each engine has its own copies
 * of both caches. In each step it fetches the calls and the dbSNP records, walks them together in
 * start order, parses each call's GT and AD fields and counts it into its own summary and
 * per-sample detail. output merges each piece's result into the algo's totals, and finish
 * finalizes them and writes both files.
 */
#include "algo/vqsr/collect_vc_metrics.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/frame/option_set.h"
#include "base/error.h"
#include "base/output_file.h"
#include "base/parse.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// Only single-base alleles can be transitions: A/G and C/T in either direction give true. Anything
// else, such as "A"→"C" or a lower-case base, gives false, and the caller counts it as a
// transversion.
bool isTransition(const std::string& ref, const std::string& alt)
{
    return (ref == "A" && alt == "G") || (ref == "G" && alt == "A") || (ref == "C" && alt == "T") ||
           (ref == "T" && alt == "C");
}

// One VCF record as countRecord sees it.
struct ParsedRecord {
    std::string ref;
    std::vector<std::string> alts;
    // One entry per ALT: true when some sample's GT names that allele's index.
    std::vector<bool> called;
    std::vector<int> gtClass;             // one per sample with a GT field
    std::vector<int> gtSample;            // the sample of each gtClass entry
    std::vector<std::vector<int32_t>> ad; // one per sample
    // Bits from classifyAlleles, taken over the called alleles only.
    int varClass = 0;
};

// A whole-field count; a field that is no number counts as missing (0).
int32_t readInt(const std::string& s)
{
    int32_t v = 0;
    return parseInt(s.c_str(), v) == 0 ? v : 0;
}

// Only the first two allele indexes are read: "0/0" gives HOM_REF, "1/1" and "2/2" give HOM_VAR,
// and "0/1" and "1/2" give HET. A haploid "1" has no separator after the number, so it is NO_CALL,
// as is any allele that is "." or not a number.
int genotypeClass(const std::string& gt)
{
    if (gt.size() >= 3 && gt[0] == '.' && gt[2] == '.' && (gt[1] == '/' || gt[1] == '|'))
        return CollectVCMetrics::NO_CALL;
    const char* p = gt.c_str();
    char* end = nullptr;
    errno = 0;
    const long a = std::strtol(p, &end, 10);
    if (end == p) return CollectVCMetrics::NO_CALL;
    const char sep = *end;
    if (sep != '/' && sep != '|') return CollectVCMetrics::NO_CALL;
    const char* q = end + 1;
    const long b = std::strtol(q, &end, 10);
    if (end == q) return CollectVCMetrics::NO_CALL;
    if (a == b) return a == 0 ? CollectVCMetrics::HOM_REF : CollectVCMetrics::HOM_VAR;
    return CollectVCMetrics::HET;
}

} // namespace

static TemplateAlgoBuilder<CollectVCMetrics> collectVCMetricsBuilder("CollectVCMetrics", "Metrics");

// The bits of all ALTs are ORed together; "." and an ALT equal to REF add nothing. For REF "A"
// with ALTs "G" and "AT" the result is SNP|INDEL, and for REF "AC" with ALT "GT" it is MNP.
int CollectVCMetrics::classifyAlleles(const std::string& ref, const std::vector<std::string>& alts)
{
    int cls = 0;
    // Only the first ALT is tested for breakend brackets, but when it has them every counted ALT
    // becomes SYMBOLIC.
    const bool breakend =
        !alts.empty() && alts[0].find('[') != std::string::npos && alts[0].find(']') != std::string::npos;
    for (const std::string& a : alts) {
        if (a == "." || a == ref) continue;
        // The size test means "<>" and ".." are not taken as symbolic.
        if (a.size() > 2 && ((a.front() == '<' && a.back() == '>') || (a.front() == '.' && a.back() == '.'))) {
            cls |= SYMBOLIC;
        } else if (breakend) {
            cls |= SYMBOLIC;
        } else if (a.size() != ref.size()) {
            cls |= INDEL;
        } else if (a.size() == 1) {
            cls |= SNP;
        } else {
            cls |= MNP;
        }
    }
    return cls;
}

const AlgoSpec& CollectVCMetrics::spec()
{
    using C = CollectVCMetrics;
    // Each call set is checked against the reference as it is named.
    static const auto setVcf = [](void* o, const char* v, std::string C::*field) {
        C& c = algoOwner<C>(o);
        c.*field = v;
        if (!checkVcfContigs(c.ctx->reference, v, false))
            throw InvalidArgument(
                named_error(c.name, "Contigs in vcf %s are not compatible with reference", (c.*field).c_str()));
    };
    static const OptionSpec rows[] = {
        optCustom("dbsnp", 1, "dbSNP file", [](void* o, const char* v) { setVcf(o, v, &C::dbsnpPath); })
            .letter('d')
            .reads()
            .required("no reference dbSNP file", ALGO_FIELD(C, dbsnpPath)),
        optCustom("vcf", 1, "Input VCF file for analysis", [](void* o, const char* v) { setVcf(o, v, &C::vcfPath); })
            .letter('v')
            .reads()
            .required(kNoVcfForAnalysis, ALGO_FIELD(C, vcfPath)),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{.options = rows,
                            .outputPrefix = true,
                            .needs = INPUT_REFERENCE,
                            .synopsis =
                                "[algo_options] --vcf/-v input.vcf \\\n         --dbsnp/-d dbsnp.vcf outputPrefix",
                            .readme = "CollectVCMetrics"};
    return s;
}

CollectVCMetrics::CollectVCMetrics(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    // Parsing moves the positionals behind the options: the header keeps
    // the order the user typed.
    commandLine = "#RavelithCommandLine: " + algoCommandLine(argc, argv);
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    // In help mode nothing is opened; the destructor's null checks and the helpMode tests in init
    // and finish rely on this.
    if (cl.help) return;
    prefix = cl.output;
    summaryPath = prefix + ".variant_calling_summary_metrics";
    detailPath = prefix + ".variant_calling_detail_metrics";
    // The output names a prefix: the files are named after it.
    declareOutput(summaryPath);
    declareOutput(detailPath);
    vcf = std::make_unique<VCFCache>(vcfPath, GenomeIndex::Param());
    dbsnp = std::make_unique<VCFCache>(dbsnpPath, GenomeIndex::Param());
    VCFHeader header;
    vcf->readHeader(header);
    samples = header.samples;
    // The metrics count genotypes: a call set without sample columns would
    // report zeros that look like a result.
    if (samples.empty())
        throw InvalidArgument(named_error(name, "the vcf file %s has no sample columns", vcfPath.c_str()));
    // The inputs were checked above, before any output was started.
    for (auto [f, path] : {std::make_pair(&summaryFile, &summaryPath), std::make_pair(&detailFile, &detailPath)}) {
        *f = openOutputFile(*path);
        // If the detail file fails to open, the summary file is already open and stays in
        // summaryFile, so the destructor closes it.
        if (*f == nullptr)
            throw RuntimeError(named_error(name, "cannot open file %s, %s", (*path).c_str(), std::strerror(errno)));
        std::fprintf(*f, "%s\n", commandLine.c_str());
    }
}

CollectVCMetrics::~CollectVCMetrics()
{
    if (summaryFile != nullptr) std::fclose(summaryFile);
    if (detailFile != nullptr) std::fclose(detailFile);
}

void CollectVCMetrics::init()
{
    if (helpMode()) return;
    // Its metrics files cannot be merged: a sharded run is refused.
    checkMode();
    // One detail entry per sample column, in header order; output and finish index it by sample.
    detail.assign(samples.size(), VCDetailMetrics());
}

class CollectVCMetrics::Engine : public Algo::Engine {
public:
    // The engine copies the algo's caches, so each engine keeps its own read position.
    Engine(const AlgoContext& context, CollectVCMetrics* a)
        : Algo::Engine(context, a), owner(a), vcf(std::make_unique<VCFCache>(*a->vcf)),
          dbsnp(std::make_unique<VCFCache>(*a->dbsnp))
    {}

    ReadWindow prepare() override
    {
        const ReadWindow window = Algo::Engine::prepare();
        vcf->setContig(ctx->piece.contig);
        dbsnp->setContig(ctx->piece.contig);
        // Both totals are reset for each piece, because result hands them over and output adds
        // them to the algo's totals; without the reset a count would be merged more than once.
        summary = VCSummaryMetrics();
        detail.assign(owner->samples.size(), VCDetailMetrics());
        return window;
    }

    Locus exec(Locus from, Locus to) override
    {
        // Calls whose start is negative or lies below this bound are skipped in the loop below.
        const Locus lowest = stepLowerBound(ctx->piece, from);
        vcf->advance(from, to);
        dbsnp->advance(from, to);
        records.clear();
        known.clear();
        vcf->fetch(from, to, records);
        dbsnp->fetch(from, to, known);
        static Timer* timer = Timer::get("handleRead");
        // dbSNP records come in start order, and so do the calls: one walk
        // over both.  Behind the walk only the furthest end of an indel
        // that started earlier matters.
        dbClasses.clear();
        for (const VCFCache::Event* db : known) dbClasses.push_back(dbClass(db));
        // The counting of a step is timed as a whole: a clock read per
        // record would cost more than the counting.
        Timer::Stage stage(records.empty() ? nullptr : timer);
        // next points at the first dbSNP record that does not start before the current call.
        // indelReach is the furthest end of any dbSNP indel passed so far. Example: a dbSNP indel
        // at 100 ending at 103 marks a call at 102 as known, but not one at 103.
        size_t next = 0;
        int32_t indelReach = -1;
        for (const VCFCache::Event* ev : records) {
            if (ev->pos < 0 || static_cast<Locus>(ev->pos) < lowest) continue;
            for (; next < known.size() && known[next]->pos < ev->pos; ++next)
                if (dbClasses[next] == INDEL) indelReach = std::max(indelReach, known[next]->end);
            bool knownSnp = false, knownIndel = indelReach > ev->pos;
            // dbSNP records at the call's own position are checked without advancing next, so
            // calls that share a position all see them. A mixed SNP|INDEL dbSNP record matches
            // neither class.
            for (size_t k = next; k < known.size() && known[k]->pos == ev->pos; ++k) {
                knownSnp |= dbClasses[k] == SNP;
                knownIndel |= dbClasses[k] == INDEL;
            }
            countRecord(*ev, knownSnp, knownIndel);
        }
        return to;
    }

    std::unique_ptr<Algo::Result> result() override
    {
        auto r = std::make_unique<Result>();
        r->summary = summary;
        r->detail = detail;
        return r;
    }

private:
    // Always yields at least one piece: "" gives one empty string and "A,,C" gives "A", "" and
    // "C".
    static void split(const char* text, char sep, std::vector<std::string>& out)
    {
        out.clear();
        const char* p = text;
        for (;;) {
            const char* q = std::strchr(p, sep);
            if (q == nullptr) {
                out.emplace_back(p);
                return;
            }
            out.emplace_back(p, static_cast<size_t>(q - p));
            p = q + 1;
        }
    }

    int dbClass(const VCFCache::Event* db)
    {
        split(db->alt(), ',', scratch);
        return classifyAlleles(db->ref(), scratch);
    }

    void parseRecord(const VCFCache::Event& ev)
    {
        ParsedRecord& r = rec;
        r.ref = ev.ref();
        split(ev.alt(), ',', r.alts);
        r.called.assign(r.alts.size(), false);
        r.gtClass.clear();
        r.gtSample.clear();
        // Each sample's AD starts as {0}. A sample with no AD field therefore has fewer than two
        // depths and is skipped when depths are summed.
        r.ad.assign(owner->samples.size(), std::vector<int32_t>(1, 0));
        for (size_t s = 0; s < owner->samples.size(); ++s) {
            VCFFieldIterator it;
            for (it.init(&ev, static_cast<int32_t>(s)); !it.done(); it.next()) {
                if (it.keyLen == 2 && std::memcmp(it.key, "GT", 2) == 0) {
                    const std::string gt = it.valueString();
                    size_t start = 0;
                    for (;;) {
                        const size_t cut = gt.find_first_of("/|", start);
                        int32_t k = 0;
                        // "." and anything else that is no allele index call nothing.
                        if (parseInt(gt.substr(start, cut == std::string::npos ? cut : cut - start).c_str(), k) != 0)
                            k = 0;
                        if (k >= 1 && static_cast<size_t>(k) <= r.alts.size())
                            r.called[static_cast<size_t>(k - 1)] = true;
                        if (cut == std::string::npos) break;
                        start = cut + 1;
                    }
                    r.gtClass.push_back(genotypeClass(gt));
                    r.gtSample.push_back(static_cast<int>(s));
                } else if (it.keyLen == 2 && std::memcmp(it.key, "AD", 2) == 0) {
                    split(it.valueString().c_str(), ',', scratch);
                    std::vector<int32_t>& ad = r.ad[s];
                    ad.clear();
                    for (const std::string& v : scratch) ad.push_back(v.empty() || v == "." ? 0 : readInt(v));
                }
            }
        }
        std::vector<std::string> named;
        for (size_t i = 0; i < r.alts.size(); ++i)
            if (r.called[i]) named.push_back(r.alts[i]);
        // Only ALTs some sample's GT names are classified. A record whose genotypes name no ALT
        // gets class 0, and countRecord ignores it.
        r.varClass = classifyAlleles(r.ref, named);
    }

    // S += 1 and the counter of every carrier += 1.
    template <class F>
    void withCarriers(F field)
    {
        // Detail entries are passed as their VCSummaryMetrics part. Hom-ref and no-call samples
        // are left untouched.
        field(static_cast<VCSummaryMetrics&>(summary));
        for (size_t i = 0; i < rec.gtClass.size(); ++i)
            if (rec.gtClass[i] == HET || rec.gtClass[i] == HOM_VAR)
                field(static_cast<VCSummaryMetrics&>(detail[static_cast<size_t>(rec.gtSample[i])]));
    }

    void countRecord(const VCFCache::Event& ev, bool knownSnp, bool knownIndel)
    {
        parseRecord(ev);
        const ParsedRecord& r = rec;
        // A record with no GT field, or one whose called ALTs are all "." or equal to REF, counts
        // nothing.
        if (r.varClass == 0 || r.gtClass.empty()) return;
        bool allHomRef = true;
        for (int g : r.gtClass) allHomRef &= g == HOM_REF;
        // A no-call makes allHomRef false, so a record with only no-calls and hom-refs is still
        // counted below.
        if (allHomRef) return;
        const size_t alleles = r.alts.size() + 1;
        // split always gives at least one ALT, so alts[0] exists.
        const std::string& alt = r.alts[0];
        const std::string filter = ev.filter();
        // Filtered records add only to the filtered counters, and only when their class is pure
        // SNP or pure INDEL; they reach neither the genotype counts nor the singletons.
        if (filter != "PASS" && filter != ".") {
            if (r.varClass == SNP) withCarriers([](VCSummaryMetrics& m) { ++m.FILTERED_SNPS; });
            if (r.varClass == INDEL) withCarriers([](VCSummaryMetrics& m) { ++m.FILTERED_INDELS; });
            return;
        }
        int hets = 0, homVars = 0, lastHet = -1;
        for (size_t i = 0; i < r.gtClass.size(); ++i) {
            VCDetailMetrics& d = detail[static_cast<size_t>(r.gtSample[i])];
            if (r.gtClass[i] == HET) {
                ++hets;
                ++d.hetCount;
                lastHet = r.gtSample[i];
            } else if (r.gtClass[i] == HOM_VAR) {
                ++homVars;
                ++d.homVarCount;
            }
        }
        // The sum equals 1 only for exactly one het and no hom-var, as with samples 0/1 and 0/0.
        // lastHet is then that sample.
        if (hets + 2 * homVars == 1) {
            ++summary.NUM_SINGLETONS;
            ++detail[static_cast<size_t>(lastHet)].NUM_SINGLETONS;
        }
        // Two alleles means a single ALT, so alt is the only one and isTransition sees it.
        if (r.varClass == SNP && alleles == 2) {
            withCarriers([](VCSummaryMetrics& m) { ++m.TOTAL_SNPS; });
            const bool ti = isTransition(r.ref, alt);
            if (knownSnp) {
                withCarriers([ti](VCSummaryMetrics& m) {
                    ++m.NUM_IN_DB_SNP;
                    ++(ti ? m.dbsnpTransitions : m.dbsnpTransversions);
                });
            } else {
                withCarriers([ti](VCSummaryMetrics& m) { ++(ti ? m.novelTransitions : m.novelTransversions); });
            }
            // Only het samples with at least two AD values add depth: REF depth from ad[0] and the
            // first ALT's depth from ad[1].
            for (size_t i = 0; i < r.gtClass.size(); ++i) {
                if (r.gtClass[i] != HET) continue;
                const std::vector<int32_t>& ad = r.ad[static_cast<size_t>(r.gtSample[i])];
                if (ad.size() < 2) continue;
                VCDetailMetrics& d = detail[static_cast<size_t>(r.gtSample[i])];
                summary.refDepth += ad[0];
                summary.altDepth += ad[1];
                d.refDepth += ad[0];
                d.altDepth += ad[1];
            }
        } else if (r.varClass == SNP) {
            withCarriers([knownSnp](VCSummaryMetrics& m) {
                m.TOTAL_MULTIALLELIC_SNPS += 1.0;
                if (knownSnp) m.NUM_IN_DB_SNP_MULTIALLELIC += 1.0;
            });
        } else if (r.varClass == INDEL) {
            // Simple means one ALT that shares the first base with REF, where one side is a single
            // base. REF "A" with ALT "ATT" is an insertion and REF "ACG" with ALT "A" a deletion.
            // REF "AC" with ALT "ATG" is complex.
            const bool simple = alleles == 2 && !r.ref.empty() && !alt.empty() && r.ref[0] == alt[0] &&
                                (r.ref.size() == 1 || alt.size() == 1);
            if (simple) {
                const bool insertion = r.ref.size() == 1;
                withCarriers([&](VCSummaryMetrics& m) {
                    ++m.TOTAL_INDELS;
                    if (knownIndel) {
                        ++m.NUM_IN_DB_SNP_INDELS;
                        ++(insertion ? m.dbsnpInsertions : m.dbsnpDeletions);
                    } else {
                        ++(insertion ? m.novelInsertions : m.novelDeletions);
                    }
                });
            } else {
                // A record with class SNP|INDEL, MNP or SYMBOLIC matches no branch, so it adds
                // only to the genotype and singleton counts above.
                withCarriers([knownIndel](VCSummaryMetrics& m) {
                    m.TOTAL_COMPLEX_INDELS += 1.0;
                    if (knownIndel) m.NUM_IN_DB_SNP_COMPLEX_INDELS += 1.0;
                });
            }
        }
    }

    CollectVCMetrics* owner;
    std::unique_ptr<VCFCache> vcf;
    std::unique_ptr<VCFCache> dbsnp;
    std::vector<VCFCache::Event*> records;
    std::vector<VCFCache::Event*> known;
    std::vector<std::string> scratch;
    std::vector<int> dbClasses;
    ParsedRecord rec;
    VCSummaryMetrics summary;
    std::vector<VCDetailMetrics> detail;
};

std::unique_ptr<Algo::Engine> CollectVCMetrics::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

void CollectVCMetrics::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    // A piece without a result adds nothing. Per-sample entries are merged up to the shorter of
    // the two lists.
    if (result == nullptr) return;
    std::unique_ptr<Result> r = resultAs<Result>(std::move(result));
    summary.merge(r->summary);
    for (size_t i = 0; i < detail.size() && i < r->detail.size(); ++i) detail[i].merge(r->detail[i]);
}

void CollectVCMetrics::writeAndClose(FILE*& f, const std::string& path, const std::string& text)
{
    // The member is cleared before anything can throw, so the destructor never closes this file a
    // second time.
    FILE* file = f;
    f = nullptr;
    const bool wrote = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
    // errno is saved before closing, which may change it. The error message then reports the
    // write's error when the write failed, and the close's error otherwise.
    const int writeErr = errno;
    const bool failed = std::ferror(file) != 0 || !wrote;
    const int closed = closeOutputFile(file);
    if (failed || closed != 0)
        throw RuntimeError(
            named_error(name, "Failed to close file %s: %s", path.c_str(), std::strerror(failed ? writeErr : errno)));
}

void CollectVCMetrics::finish()
{
    // Help mode opened no files, so nothing is written.
    if (helpMode()) return;
    summary.finalize();
    for (VCDetailMetrics& d : detail) d.finalize();
    // Each file holds a header line, then its value lines, then a blank line. The detail file has
    // one line per sample, named after its sample column.
    writeAndClose(summaryFile, summaryPath, std::string(VCSummaryMetrics::header()) + "\n" + summary.toLine() + "\n\n");
    std::string text = std::string(VCDetailMetrics::header()) + "\n";
    for (size_t i = 0; i < samples.size(); ++i) text += detail[i].toLine(samples[i]) + "\n";
    writeAndClose(detailFile, detailPath, text + "\n");
    // The caches are released once both files are written.
    vcf.reset();
    dbsnp.reset();
}
