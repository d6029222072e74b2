// ContaminationModel: options, outputs, the pileup engine, the tables and
// the model fit.
#include "algo/contamination/contamination_model.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>

#include "algo/frame/option_set.h"
#include "base/brent_optimizer.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/named_warning.h"
#include "base/parse.h"
#include "base/log_math.h"
#include "base/output_file.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_header.h"
#include "readdata/vcf/vcf_cache.h"

// Registers the algorithm with the builder under the name "ContaminationModel".
static TemplateAlgoBuilder<ContaminationModel> contaminationModelBuilder("ContaminationModel", "DEdozirereva");

namespace {

using CM = ContaminationModel;
using Record = ContaminationModel::PileupRecord;

// Exclusions no read_flag_mask text can lift: unmapped, QC-failed and the
// read classes.
constexpr int kLockedFlagBits = 0x7F0204;

std::string printed(const char* fmt, double v)
{
    // snprintf truncates any text longer than the 64-byte buffer.
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string optionError(const std::string& who, const OptionSpec& row, const char* value, bool outside)
{
    // An Int row with hi at least INT32_MAX is reported as a lower bound only, e.g. min_depth -1
    // gives "not an integer >= 0". Other Int rows show [lo, hi], and real rows print their bounds
    // with %f, e.g. [0.000000, 1.000000].
    if (!outside) return named_error(who, "Invalid %s value %s.", row.name, value);
    std::string range;
    if (row.kind == OptionKind::Int && row.hi >= INT32_MAX)
        range = "not an integer >= " + std::to_string(int64_t(row.lo));
    else if (row.kind == OptionKind::Int)
        range = "out of range [" + std::to_string(int64_t(row.lo)) + ", " + std::to_string(int64_t(row.hi)) + "]";
    else
        range = "out of range [" + printed("%f", row.lo) + ", " + printed("%f", row.hi) + "]";
    return named_error(who, "%s value %s is %s.", row.name, value, range.c_str());
}

// Reads errno when called, so callers must call it before anything else can change errno.
std::string systemError() { return std::strerror(errno); }

} // namespace

uint64_t ContaminationModel::Result::size() const
{
    // Counts the capacity, not the size, of both record vectors, with 16 bytes added per slot.
    return sizeof(*this) + (tumor.capacity() + normal.capacity()) * (sizeof(Record) + 16);
}

const AlgoSpec& ContaminationModel::spec()
{
    // The table ends with a null row. The read_flag_mask handler passes a given text through
    // parseReadFlagMask with the current mask and kLockedFlagBits; a null value leaves the mask
    // unchanged.
    static const OptionSpec rows[] = {
        optInt("min_base_qual", nullptr, ALGO_FIELD(CM, minBaseQual), 0, 255).says(optionError),
        optInt("min_map_qual", "Minimum mapping quality (default: 50)", ALGO_FIELD(CM, minMapQual), 0, 255)
            .says(optionError),
        optPath("vcf", "Common population variant VCF file", ALGO_FIELD(CM, vcfPath))
            .letter('v')
            .required("Germline population vcf (--vcf or -v) is required."),
        optReal("min_af", "Minimum population allele frequency (default: 0.01)", ALGO_FIELD(CM, minAF), 0, 1)
            .says(optionError),
        optReal("max_af", "Maximum population allele frequency (default: 0.2)", ALGO_FIELD(CM, maxAF), 0, 1)
            .says(optionError),
        optText("tumor_sample", "Tumor sample name", ALGO_FIELD(CM, tumorSample)).required(kMissingTumorSample),
        optText("normal_sample", "Normal sample name. If not set, tumor-only mode is used",
                ALGO_FIELD(CM, normalSample)),
        optInt("min_depth", nullptr, ALGO_FIELD(CM, minDepth), 0, INT32_MAX).says(optionError),
        optPath("tumor_pileup", nullptr, ALGO_FIELD(CM, tumorPileupPath)).writes(),
        optPath("normal_pileup", nullptr, ALGO_FIELD(CM, normalPileupPath)).writes(),
        optPath("tumor_segments", "Output minor allele frequency segmentation file", ALGO_FIELD(CM, tumorSegmentsPath))
            .writes(),
        optCustom("read_flag_mask", 2, nullptr,
                  [](void* o, const char* v) {
                      int32_t& m = algoOwner<CM>(o).readFlagMask;
                      if (v != nullptr) m = parseReadFlagMask(m, v, kLockedFlagBits);
                  }),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{.options = rows,
                            .needs = INPUT_READS | INPUT_REFERENCE,
                            .synopsis = "[algo_options] output_contamination.tsv",
                            .readme = "ContaminationModel"};
    return s;
}

ContaminationModel::ContaminationModel(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    // With help the constructor stops here, before any check; finish then sees no population cache
    // and returns.
    if (cl.help) return;
    outputPath = cl.output;
    // The test is strict, so equal min_af and max_af are refused too.
    if (!(minAF < maxAF))
        throw InvalidArgument(named_error(name, "max_af %g has to be larger than min_af %g", maxAF, minAF));
    // A read group of the tumor sample is never taken for the normal.
    bool tumorFound = false, normalFound = false;
    // Each read group's sample is compared with the tumor first, so a group matching both names
    // counts only as tumor. When several groups match, the last one's sampleIdx is kept.
    const ReadHeader* header = context.readCache->header;
    if (header != nullptr)
        for (const ReadGroup& rg : header->readGroups) {
            if (rg.sample == nullptr) continue;
            if (tumorSample == rg.sample) {
                tumorFound = true;
                tumorIndex = rg.sampleIdx;
            } else if (!normalSample.empty() && normalSample == rg.sample) {
                normalFound = true;
                normalIndex = rg.sampleIdx;
            }
        }
    const std::string present = header != nullptr ? sampleNamesOf(header->readGroups) : "none";
    if (!tumorFound)
        throw InvalidArgument(named_error(name, "Tumor sample name not found: %s. (samples present: %s)",
                                          tumorSample.c_str(), present.c_str()));
    if (!normalSample.empty() && !normalFound)
        throw InvalidArgument(named_error(name, "Normal sample name not found: %s. (samples present: %s)",
                                          normalSample.c_str(), present.c_str()));
    // In tumor-only mode no normal pileup file is written, even when a path was given.
    if (normalSample.empty()) normalPileupPath.clear();
}

ContaminationModel::~ContaminationModel() = default;

void ContaminationModel::init()
{
    checkMode();
    // The engines copy this cache in their constructors, so init must run before createEngine.
    population = std::make_unique<VCFCache>(vcfPath);
    population->readHeader(populationHeader);
    std::vector<Contig> table;
    std::map<std::string, int> positions;
    ctx->reference->getContigs(table, positions);
    // Only contigs present in both the VCF and the reference are compared; VCF lengths of 0 or
    // 0xffffffff are not compared.
    for (const Contig& c : population->getContigs()) {
        auto it = positions.find(c.name);
        if (it == positions.end() || it->second < 0 || size_t(it->second) >= table.size()) continue;
        if (c.length != 0 && c.length != 0xffffffffu && c.length != table[size_t(it->second)].length)
            throw InvalidArgument(
                named_error(name, "contigs in vcf %s are not compatible with the reference", vcfPath.c_str()));
    }
    size_t at = 0;
    // The header must declare an AF INFO line, since the engines take each site's frequency from
    // AF.
    if (populationHeader.findLine("INFO", "AF", at) == nullptr)
        throw InvalidArgument(
            named_error(name, "Population VCF file  %s does not contain AF INFO field.", vcfPath.c_str()));
}

void ContaminationModel::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    // Records are appended in the order pieces arrive. fit and estimate need the records of one
    // contig to be adjacent and in position order.
    auto r = resultAs<Result>(std::move(result));
    if (r == nullptr) return;
    tumorRecords.insert(tumorRecords.end(), std::make_move_iterator(r->tumor.begin()),
                        std::make_move_iterator(r->tumor.end()));
    normalRecords.insert(normalRecords.end(), std::make_move_iterator(r->normal.begin()),
                         std::make_move_iterator(r->normal.end()));
}

namespace {

// Writes one output whole: opened only now that the run has its results, so
// a run that fails earlier leaves nothing (and no earlier file truncated).
template <class Write>
void writeTable(const std::string& who, const std::string& path, const Write& write)
{
    // An empty path means the output is not wanted.
    if (path.empty()) return;
    FILE* f = openOutputFile(path);
    if (f == nullptr)
        throw InvalidArgument(named_error(who, "cannot open file %s, %s", path.c_str(), systemError().c_str()));
    // On a failed write the errno text is taken before the partial file is discarded, so the
    // message shows the write's own error.
    if (!write(f)) {
        const std::string why = systemError();
        discardOutputFile(f);
        throw RuntimeError(format_error("Failed to close file %s: %s", path.c_str(), why.c_str()));
    }
    if (closeOutputFile(f) != 0)
        throw RuntimeError(format_error("Failed to close file %s: %s", path.c_str(), systemError().c_str()));
}

} // namespace

void ContaminationModel::warnHeldAtOne(const Contamination& fitted) const
{
    // countedContamination is the unclamped value, while estimate caps the written contamination
    // at 1.
    if (fitted.countedContamination > 1)
        print_tagged_warning(name,
                             "the reads at the homozygous sites give a contamination of %g, more than all "
                             "reads; 1 is written. The AF values of %s are likely no population frequencies, or the "
                             "normal is not of the tumor's individual",
                             fitted.countedContamination, vcfPath.c_str());
}

void ContaminationModel::finish()
{
    // Without a population cache (init never ran) there is nothing to write.
    if (population == nullptr) return;
    // Sites without a frequency are left out; when every site lacks one the
    // estimate would be a complete-looking 0 from no data.
    if (sitesWithAF.load() == 0 && sitesWithoutAF.load() > 0)
        throw InputError(named_error(name, "none of the %llu SNV records met in population VCF %s has an AF value",
                                     static_cast<unsigned long long>(sitesWithoutAF.load()), vcfPath.c_str()));
    // The pileup tables are written before filterDepth, so they hold every counted site and not
    // only those used in the fit.
    writeTable(name, tumorPileupPath, [&](FILE* f) { return writePileup(f, tumorSample, tumorRecords); });
    writeTable(name, normalPileupPath, [&](FILE* f) { return writePileup(f, normalSample, normalRecords); });
    filterDepth(tumorRecords, minDepth);
    filterDepth(normalRecords, minDepth);
    Contamination tumor(tumorRecords);
    tumor.fit();
    // With a normal, the normal's fit decides which positions are homozygous and the tumor's
    // counts at those positions give the contamination. The result is written under the tumor's
    // name. Segments always come from the tumor's fit.
    if (!normalSample.empty()) {
        Contamination normal(normalRecords);
        normal.fit();
        normal.estimate(tumor);
        warnHeldAtOne(normal);
        writeTable(name, outputPath, [&](FILE* f) { return writeContamination(normal, tumorSample, f); });
    } else {
        tumor.estimate(tumor);
        warnHeldAtOne(tumor);
        writeTable(name, outputPath, [&](FILE* f) { return writeContamination(tumor, tumorSample, f); });
    }
    writeTable(name, tumorSegmentsPath, [&](FILE* f) { return writeSegments(tumor, tumorSample, f); });
    population.reset();
}

// ---------------------------------------------------------------------------
// Tables

bool ContaminationModel::writePileup(FILE* out, const std::string& sample, const std::vector<PileupRecord>& records)
{
    // Each writer stops at the first failed stdio call and returns false, which makes writeTable
    // discard the file.
    bool ok = std::fprintf(out, "#<METADATA>SAMPLE=%s\n", sample.c_str()) >= 0 &&
              std::fputs("contig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n", out) != EOF;
    for (const Record& r : records) {
        if (!ok) break;
        // Records without any counted base are skipped. A record with only low-quality bases is
        // written with zero counts.
        if (r.refCount == 0 && r.altCount == 0 && r.otherAltCount == 0 && r.lowQualityCount == 0) continue;
        // Positions are written 1-based, and the frequency has 3 significant digits.
        ok = std::fprintf(out, "%s\t%u\t%d\t%d\t%d\t%.3g\n", r.contig.c_str(), r.position + 1, r.refCount, r.altCount,
                          r.otherAltCount, r.alleleFrequency) >= 0;
    }
    return ok;
}

bool ContaminationModel::writeSegments(const Contamination& tumor, const std::string& sample, FILE* out)
{
    bool ok = std::fprintf(out, "#<METADATA>SAMPLE=%s\n", sample.c_str()) >= 0 &&
              std::fputs("contig\tstart\tend\tminor_allele_fraction\n", out) != EOF;
    const auto& segs = tumor.segmentation.recordSegments;
    // Segment i is paired with minorFractions[i]; start and end are the 1-based positions of the
    // segment's first and last records.
    for (size_t i = 0; ok && i < segs.size() && i < tumor.minorFractions.size(); ++i) {
        if (segs[i].empty()) continue;
        ok = std::fprintf(out, "%s\t%u\t%u\t%.10g\n", segs[i].front().contig.c_str(), segs[i].front().position + 1,
                          segs[i].back().position + 1, tumor.minorFractions[i]) >= 0;
    }
    return ok;
}

bool ContaminationModel::writeContamination(const Contamination& fitted, const std::string& sample, FILE* out)
{
    return std::fputs("sample\tcontamination\terror\n", out) != EOF &&
           std::fprintf(out, "%s\t%.10g\t%.10g\n", sample.c_str(), fitted.contamination, fitted.error) >= 0;
}

// ---------------------------------------------------------------------------
// The engine

class ContaminationModel::Engine : public Algo::Engine {
public:
    // Each engine gets its own copy of the owner's population cache, so engines move through the
    // VCF independently.
    Engine(const AlgoContext& context, ContaminationModel* a)
        : Algo::Engine(context, a), owner(a), population(std::make_unique<VCFCache>(*a->population))
    {}
    // Each prepare points the copy at the piece's contig and starts a fresh Result. result() moves
    // it out, and exec does nothing once res is null.
    ReadWindow prepare() override
    {
        const ReadWindow w = Algo::Engine::prepare();
        population->setContig(ctx->piece.contig);
        res = std::make_unique<Result>();
        return w;
    }
    Locus exec(Locus start, Locus end) override;
    std::unique_ptr<Algo::Result> result() override { return std::move(res); }

private:
    // records[0] collects the tumor's counts, records[1] the normal's.
    struct Site {
        char ref, alt;
        Record records[2];
    };

    ContaminationModel* owner;
    std::unique_ptr<VCFCache> population;
    std::unique_ptr<Result> res;
    std::vector<char> ref;
    std::vector<VCFCache::Event*> events;
    std::string afText;
    std::map<Locus, Site> sites;
    std::list<Read*> reads;
};

std::unique_ptr<Algo::Engine> ContaminationModel::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

namespace {

// The text of the first value of INFO key AF; false without one (or with
// the missing value ".").
bool infoAF(const char* info, std::string& text)
{
    // Entries are matched at their start only, so a key such as MAX_AF= is never taken. Only the
    // first value is returned, e.g. "DP=9;AF=0.05,0.1" gives "0.05".
    const char* p = info;
    while (p != nullptr && *p != 0) {
        if (std::strncmp(p, "AF=", 3) == 0) {
            const char* v = p + 3;
            text.assign(v, v + std::strcspn(v, ",;"));
            return text != ".";
        }
        p = std::strchr(p, ';');
        if (p != nullptr) ++p;
    }
    return false;
}

// Two records of one position are one site: the same REF, ALT and AF.
bool sameSite(const VCFCache::Event& a, const VCFCache::Event& b)
{
    // A record without an INFO column counts as having no AF, and both records must agree on
    // having one.
    if (std::strcmp(a.ref(), b.ref()) != 0 || std::strcmp(a.alt(), b.alt()) != 0) return false;
    std::string afA, afB;
    const bool hasA = a.ncols >= 6 && infoAF(a.info(), afA), hasB = b.ncols >= 6 && infoAF(b.info(), afB);
    return hasA == hasB && afA == afB;
}

} // namespace

Locus ContaminationModel::Engine::exec(Locus start, Locus end)
{
    static Timer* refTimer = Timer::get("fetch_ref");
    static Timer* fetchTimer = Timer::get("fetch");
    static Timer* pileupTimer = Timer::get("build_pileup");
    if (res == nullptr || end <= start) return end;
    // The reference is fetched from one base before start up to end inclusive. The number of bases
    // returned bounds e, the end of this call's work, and every early return still reports the
    // whole range as done.
    const Locus from = start > 0 ? start - 1 : 0;
    int n = 0;
    {
        Timer::Stage stage(refTimer);
        ref.assign(size_t(end) + 1 - from, 'N');
        n = ctx->reference->fetch(ctx->piece.contig, from, end + 1, ref.data());
    }
    if (n <= 0) return end;
    const Locus e = std::min<Locus>(from + Locus(n), end);
    events.clear();
    // Advancing before fetching lets the cache move past records before start; events then holds
    // the records in [start, e).
    population->advance(start, e);
    population->fetch(start, e, events);
    if (events.empty()) return end;

    sites.clear();
    for (size_t i = 0; i < events.size(); ++i) {
        const VCFCache::Event* ev = events[i];
        // A position of two or more different records (two ALT alleles on
        // two lines) is never used; a record repeated as it is counts once.
        if (i + 1 < events.size() && events[i + 1]->pos == ev->pos) {
            // When the next record shares this position, the loop consumes every record there and
            // i ends on the last one. The position is kept, through the first record ev, only when
            // each of the others matches it in REF, ALT and AF.
            const int32_t p = ev->pos;
            bool repeats = true;
            for (; i + 1 < events.size() && events[i + 1]->pos == p; ++i)
                repeats = repeats && sameSite(*ev, *events[i + 1]);
            if (!repeats) continue;
        }
        // This also drops a group of records whose position lies outside [start, e).
        if (ev->pos < 0 || Locus(ev->pos) < start || Locus(ev->pos) >= e) continue;
        const char* refText = ev->ref();
        const char* altText = ev->alt();
        const size_t refLen = std::strlen(refText), altLen = std::strlen(altText);
        // Only substitutions are used: equal-length REF and ALT with a single, non-symbolic ALT
        // that is not '*'. Multi-base records of equal length pass, and only their first bases are
        // compared.
        if (refLen == 0 || altLen != refLen || std::strchr(altText, ',') != nullptr || altText[0] == '<' ||
            altText[0] == '*')
            continue;
        double af = 0;
        // A record without AF keeps af 0. Because min_af is at least 0, the strict test below then
        // drops it.
        if (ev->ncols >= 6 && infoAF(ev->info(), afText)) {
            // A frequency is a fraction: NaN, a negative value, one above 1
            // or a word would otherwise be taken as no site, or as 0.
            if (parseDoubleInRange(afText.c_str(), 0.0, 1.0, af) != 0)
                throw InputError(named_error(owner->name,
                                             "AF \"%s\" of the record at %s:%d in population VCF %s is no allele "
                                             "frequency",
                                             afText.c_str(), ctx->piece.contig, int(ev->pos + 1),
                                             owner->vcfPath.c_str()));
            owner->sitesWithAF.fetch_add(1, std::memory_order_relaxed);
        } else {
            owner->sitesWithoutAF.fetch_add(1, std::memory_order_relaxed);
        }
        // Both bounds are strict: with min_af 0.01 and max_af 0.2, an AF of 0.2 is dropped and
        // 0.15 kept.
        if (!(owner->minAF < af && af < owner->maxAF)) continue;
        // The map keeps sites in position order, which the read walk below depends on.
        Site& s = sites[Locus(ev->pos)];
        s.ref = char(std::toupper(static_cast<unsigned char>(refText[0])));
        s.alt = char(std::toupper(static_cast<unsigned char>(altText[0])));
        for (Record& r : s.records) {
            r.contig = ctx->piece.contig;
            r.position = uint32_t(ev->pos);
            r.alleleFrequency = af;
        }
    }
    if (sites.empty()) return end;
    reads.clear();
    {
        Timer::Stage stage(fetchTimer);
        ctx->readCache->fetch(start, e, owner->readFlagMask, reads);
    }
    if (reads.empty()) return end;

    Timer::Stage stage(pileupTimer);
    for (const Read* r : reads) {
        // A read counts for the tumor as sample 0 or the normal as sample 1; reads of any other
        // sample or without a read group are skipped.
        if (r->readGroup == nullptr) continue;
        int sample = -1;
        if (r->readGroup->sampleIdx == owner->tumorIndex)
            sample = 0;
        else if (owner->normalIndex >= 0 && r->readGroup->sampleIdx == owner->normalIndex)
            sample = 1;
        if (sample < 0 || r->pos < 0) continue;
        int64_t lo = std::max<int64_t>(r->pos, start), hi = std::min<int64_t>(r->end, e);
        // Short fragments: nothing past the other end of the fragment.
        const bool opposite = ((r->flag & 0x10) != 0) != ((r->flag & 0x20) != 0);
        // Applies to paired reads whose read and mate are both mapped, with opposite strands by
        // the SAM flag bits and a template length up to 100. A reverse read is clipped to start no
        // earlier than its mate's position. A forward read is clipped to end at pos + |isize|.
        if (r->isize != 0 && r->isize <= 100 && (r->flag & 0xD) == 0x1 && opposite) {
            if (r->flag & 0x10) {
                if (int64_t(r->end) > int64_t(r->mpos) + 1) lo = std::max<int64_t>(lo, r->mpos);
            } else if (int64_t(r->pos) <= int64_t(r->mpos) + r->isize) {
                hi = std::min<int64_t>(hi, int64_t(r->pos) + std::abs(int64_t(r->isize)));
            }
        }
        if (hi <= lo) continue;
        // The first site at or after lo; a read with no site before hi is skipped without walking
        // its segments.
        auto site = sites.lower_bound(Locus(lo));
        if (site == sites.end() || int64_t(site->first) >= hi) continue;
        Read::SegmentIter it;
        // Walks the matched and deleted segments in [lo, hi); insertions and clips take up no
        // reference positions.
        r->initSegmentIter(it, Locus(lo), Locus(hi), SegMatch | SegDeletion);
        const char* bases = nullptr;
        const uint8_t* quals = nullptr;
        // Merges two ordered streams, the site map and the read's segments. Sites that fall
        // between segments are passed over.
        while (site != sites.end() && r->nextSegment(it)) {
            const Locus ss = Locus(it.sloc), se = Locus(it.eloc);
            while (site != sites.end() && site->first < ss) ++site;
            for (; site != sites.end() && site->first < se; ++site) {
                Record& rec = site->second.records[sample];
                // Every base of a read below min_map_qual, and a deletion over a site, count as
                // low quality. They are not part of the depth later, but they keep the record in
                // the pileup table.
                if (r->mapq < owner->minMapQual || it.type == SegDeletion) {
                    ++rec.lowQualityCount;
                    continue;
                }
                // Bases and qualities are read at most once per read, and only when a site needs
                // them.
                if (bases == nullptr) {
                    bases = r->bases();
                    quals = reinterpret_cast<const uint8_t*>(r->quals());
                }
                // The site's distance into the segment plus the segment's offset in the read.
                // Example: a segment starting at 1000 with soff 12 and a site at 1003 give read
                // base 15.
                const int64_t off = int64_t(site->first) - int64_t(ss) + it.soff;
                if (bases == nullptr || off < 0 || off >= r->len) continue;
                // Without a quality string every base counts. A base below min_base_qual is
                // dropped without counting as low quality.
                if (quals != nullptr && quals[off] < owner->minBaseQual) continue;
                const char b = char(std::toupper(static_cast<unsigned char>(bases[off])));
                // Bases are compared in upper case; an N is not counted at all.
                if (b == site->second.ref)
                    ++rec.refCount;
                else if (b == site->second.alt)
                    ++rec.altCount;
                else if (b != 'N')
                    ++rec.otherAltCount;
            }
        }
    }
    // Every site gives a record even without reads. Normal records are added only with a normal
    // sample, so both vectors follow the same sites in the same order.
    for (auto& [pos, s] : sites) {
        res->tumor.push_back(s.records[0]);
        if (owner->normalIndex >= 0) res->normal.push_back(s.records[1]);
    }
    sites.clear();
    return end;
}

// ---------------------------------------------------------------------------
// The model

void ContaminationModel::filterDepth(std::vector<PileupRecord>& records, int32_t minDepth)
{
    // Depth is set on every record, but the mean and median use only depths above minDepth.
    // Records are kept when their depth is strictly between max(median / 2, minDepth) and 3 *
    // mean. Example: depths 0, 10, 20, 30 and 100 with minDepth 0 give mean 40, median 25, lower
    // 12.5 and upper 120, so 20, 30 and 100 stay. With no depth above minDepth, every record is
    // removed.
    std::vector<int32_t> depths;
    for (Record& r : records) {
        r.depth = r.refCount + r.altCount + r.otherAltCount;
        if (r.depth > minDepth) depths.push_back(r.depth);
    }
    if (depths.empty()) {
        records.clear();
        return;
    }
    double mean = 0;
    for (int32_t d : depths) mean += d;
    mean /= double(depths.size());
    std::sort(depths.begin(), depths.end());
    const size_t n = depths.size();
    const double median = n % 2 == 1 ? depths[n / 2] : (depths[n / 2 - 1] + depths[n / 2]) / 2.0;
    const double lower = std::max(0.5 * median, double(minDepth)), upper = 3.0 * mean;
    std::vector<PileupRecord> kept;
    for (Record& r : records)
        if (lower < r.depth && r.depth < upper) kept.push_back(std::move(r));
    records.swap(kept);
}

ContaminationModel::ContaminationSegmentation::ContaminationSegmentation()
{
    maxDimension = 100;
    window = 50;
    maxCandidates = 10;
    linearPenalty = logLinearPenalty = 1.0;
    seed = 1216;
}

double ContaminationModel::ContaminationSegmentation::kernel(const PileupRecord& a, const PileupRecord& b) const
{
    // Folding makes f and 1 - f alike, so 0.3 and 0.7 both fold to 0.3 and give a kernel of 1.
    auto folded = [](const PileupRecord& r) {
        const double f = r.altFraction();
        return f > 0.5 ? 1 - f : f;
    };
    const double d = folded(a) - folded(b);
    return std::exp(-d * d / (2 * variance));
}

ContaminationModel::Contamination::Contamination(const std::vector<PileupRecord>& rs) : records(rs)
{
    // Needs the depths set by filterDepth. The rate is 1.5 times the share of other-allele bases,
    // e.g. 30 of 10000 give 0.0045.
    double other = 0, depth = 0;
    for (const Record& r : records) {
        other += r.otherAltCount;
        depth += r.depth;
    }
    errorRate = 1.5 * other / depth;
}

std::vector<double> ContaminationModel::Contamination::genotypeValues(const PileupRecord& r, double c, double m) const
{
    const double f = r.alleleFrequency, e = errorRate;
    // The four states put the alt fraction at e/3, m, 1 - m and 1 - e. Their priors are (1 - f)^2,
    // f(1 - f) for each of the two middle states, and f^2. A contamination c mixes in the
    // population frequency: p = a(1 - c) + f c. The result is linear, combining each prior with
    // the log10 binomial term of altCount among refCount + altCount.
    const double a[4] = {e / 3, m, 1 - m, 1 - e};
    const double logPrior[4] = {2 * std::log10(1 - f), std::log10(f) + std::log10(1 - f),
                                std::log10(f) + std::log10(1 - f), 2 * std::log10(f)};
    std::vector<double> v(4);
    for (int g = 0; g < 4; ++g) {
        const double p = a[g] * (1 - c) + f * c;
        v[size_t(g)] = std::pow(
            10.0, logPrior[g] + log10BinomialProbability<double>(r.refCount + r.altCount, r.altCount, std::log10(p)));
    }
    return v;
}

double ContaminationModel::Contamination::logLikelihood(const std::vector<PileupRecord>& rs, double c, double m) const
{
    double sum = 0;
    for (const Record& r : rs) {
        const std::vector<double> v = genotypeValues(r, c, m);
        // Natural log of the summed state values per record.
        sum += std::log(v[0] + v[1] + v[2] + v[3]);
    }
    return sum;
}

double ContaminationModel::Contamination::selectedLogLikelihood(double c, const std::vector<size_t>& segs) const
{
    double sum = 0;
    // Each selected segment uses its own minor fraction.
    for (size_t j : segs) sum += logLikelihood(segmentation.recordSegments[j], c, minorFractions[j]);
    return sum;
}

void ContaminationModel::Contamination::fit()
{
    if (records.empty()) return;
    auto& segs = segmentation.recordSegments;
    segs.clear();
    // Maps each segment of heterozygous-looking records back to every record from its first to its
    // last position, homozygous ones included. Records between segments join none. s.end is
    // exclusive.
    auto closeGroup = [&](const std::vector<Record>& all, const std::vector<Record>& het) {
        if (het.empty()) return;
        segmentation.segment(het);
        size_t cursor = 0;
        for (const KernelSegmentationBase::Segment& s : segmentation.segments) {
            const uint32_t first = het[size_t(s.start)].position, last = het[size_t(s.end) - 1].position;
            std::vector<Record> seg;
            while (cursor < all.size() && all[cursor].position < first) ++cursor;
            while (cursor < all.size() && all[cursor].position <= last) seg.push_back(all[cursor++]);
            if (!seg.empty()) segs.push_back(std::move(seg));
        }
    };
    std::vector<Record> all, het;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        // Records are grouped by contig as they come, so each contig's records must be adjacent.
        if (i > 0 && r.contig != records[i - 1].contig) {
            closeGroup(all, het);
            all.clear();
            het.clear();
        }
        all.push_back(r);
        const double f = r.altFraction();
        // The 1e-10 slack keeps alt fractions that sit exactly on hetLow or hetHigh.
        if (f > segmentation.hetLow - 1e-10 && f < segmentation.hetHigh + 1e-10) het.push_back(r);
    }
    closeGroup(all, het);
    minorFractions.assign(segs.size(), 0.5);
    const BrentOptimizer mafSearch(30, 0.01, 0.01);
    // Alternates: each segment's minor fraction is fitted with the contamination fixed, then the
    // contamination is fitted with those fractions fixed. The fractions start at 0.5.
    for (int32_t a = 0; a < alternations; ++a) {
        for (size_t j = 0; j < segs.size(); ++j)
            minorFractions[j] =
                mafSearch
                    .optimize([&](double m) { return logLikelihood(segs[j], contamination, m); }, false, 0.1, 0.5, 0.4)
                    .first;
        contamination = fitContamination();
    }
}

double ContaminationModel::Contamination::fitContamination() const
{
    std::vector<double> sorted = minorFractions;
    std::sort(sorted.rbegin(), sorted.rend());
    double t = 0.4;
    // Lowers t from 0.4 by 0.04 until more than a quarter of the segments have a fraction above
    // it. Example: 3 of 8 segments above 0.4 keep t at 0.4. After 11 misses t is near -0.04 and
    // every segment is selected.
    for (int tries = 0; tries < 11; ++tries) {
        size_t above = 0;
        for (double m : sorted)
            if (m > t) ++above;
        if (double(above) > 0.25 * double(sorted.size())) break;
        t -= 0.04;
    }
    std::vector<size_t> selected;
    for (size_t j = 0; j < minorFractions.size(); ++j)
        if (minorFractions[j] > t) selected.push_back(j);
    // The best starts at c 0.02 and is replaced by any start's result whose value is at least as
    // high.
    std::pair<double, double> best(0.02, selectedLogLikelihood(0.02, selected));
    const BrentOptimizer search(20, 0.0001, 0.0001);
    for (double s : startingPoints) {
        const auto found =
            search.optimize([&](double c) { return selectedLogLikelihood(c, selected); }, false, 0.0, 0.5, s);
        if (found.second >= best.second) best = found;
    }
    return best.first;
}

void ContaminationModel::Contamination::estimate(const Contamination& counts)
{
    if (records.empty() || counts.records.empty()) return;
    const auto& segs = segmentation.recordSegments;
    error = 1;
    double w = 0, raw = 0;
    double t = 0.4;
    // Each try lowers t by 0.04. At 0.4, 0.36, 0.32 and 0.28, positions with a hom-alt posterior
    // above 0.5 count their ref bases. At 0.24 hom-ref positions count alt bases. Near 0.2 and
    // below, the counted records with alt fraction under 0.15 are used directly.
    for (int tries = 0; tries < 11; ++tries, t -= 0.04) {
        std::vector<const Record*> chosen;
        bool homAlt = false;
        if (t > 0.2) {
            homAlt = t > 0.25;
            const int state = homAlt ? 3 : 0;
            // Records of H's segments whose genotype posterior is high,
            // matched by position to the counted records.
            size_t cursor = 0;
            // cursor only moves forward, so segments and counted records must both follow contig
            // and position order. Once the counted records hold no more of a segment's contig, the
            // scan of segments ends.
            for (size_t j = 0; j < segs.size(); ++j) {
                if (!(minorFractions[j] > t)) continue;
                std::vector<uint32_t> picked;
                for (const Record& r : segs[j]) {
                    const std::vector<double> v = genotypeValues(r, contamination, minorFractions[j]);
                    if (v[size_t(state)] / (v[0] + v[1] + v[2] + v[3]) > 0.5) picked.push_back(r.position);
                }
                if (picked.empty()) continue;
                const std::string& contig = segs[j].front().contig;
                while (cursor < counts.records.size() && counts.records[cursor].contig != contig) ++cursor;
                if (cursor >= counts.records.size()) break;
                // Matched by contig and position: the merge never runs on into
                // the next contig's records.
                auto sameContig = [&](size_t i) {
                    return i < counts.records.size() && counts.records[i].contig == contig;
                };
                for (uint32_t p : picked) {
                    while (sameContig(cursor) && counts.records[cursor].position < p) ++cursor;
                    if (sameContig(cursor) && counts.records[cursor].position == p)
                        chosen.push_back(&counts.records[cursor]);
                }
            }
        } else {
            std::vector<const Record*> low;
            for (const Record& r : counts.records)
                if (r.altFraction() < 0.15) low.push_back(&r);
            // An empty set goes to the next try and keeps the values of the previous one.
            if (low.empty()) continue;
            std::vector<double> fractions;
            for (const Record* r : low) fractions.push_back(r->altFraction());
            std::sort(fractions.begin(), fractions.end());
            const size_t n = fractions.size();
            // Example: 20 low records give index min(18, 19), the 19th smallest fraction; the
            // limit is never below 0.1.
            const double q = std::max(0.1, fractions[std::min(size_t(0.9 * double(n)), n - 1)]);
            for (const Record* r : low)
                if (r->altFraction() <= q) chosen.push_back(r);
        }
        if (chosen.empty()) {
            w = raw = 0;
            error = 1;
            continue;
        }
        double D = 0, K = 0, W = 0;
        for (const Record* r : chosen) {
            D += r->depth;
            K += homAlt ? r->refCount : r->altCount;
            W += r->depth * (homAlt ? 1 - r->alleleFrequency : r->alleleFrequency);
        }
        if (!(W > 0)) { // no read at the chosen sites
            w = raw = 0;
            error = 1;
            continue;
        }
        // N is the number of bases expected to show the counted allele by error. Example: D 1000,
        // K 25, error rate 0.003 and frequency 0.1 at hom-alt sites give N = round(1) = 1 and W
        // 900, so raw = 24 / 900 ≈ 0.027.
        const double N = std::round(D * counts.errorRate / 3);
        // A fraction of the reads: counts the model does not explain (the
        // counted sample heterozygous where the fit calls it homozygous, or
        // sites whose population frequency lies below their alt fraction)
        // would otherwise give more than all of them.
        raw = std::max(K - N, 0.0) / W;
        w = std::min(raw, 1.0);
        double S = 0;
        for (const Record* r : chosen) {
            const double f = r->alleleFrequency, d = r->depth;
            S += homAlt ? (f * d * w + 1 - w) * ((1 - f) * d * w) : ((1 - f) * d * w + 1 - w) * (f * d * w);
        }
        // The loop ends at the first try whose error is below 0.2 w + 0.001. Otherwise the last
        // try's values are kept, or 0 with error 1 when it chose nothing.
        error = std::sqrt(S) / W;
        if (error < 0.2 * w + 0.001) break;
    }
    // The stored contamination is the value capped at 1; countedContamination keeps the uncapped
    // one for warnHeldAtOne.
    contamination = w;
    countedContamination = raw;
}
