// The TNsv algo: options, samples, the evidence files and their sorters.
#include "algo/tnsv/tnsv.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "algo/frame/option_set.h"
#include "algo/sv/sv_evidence.h"
#include "algo/tnsv/sv_detect.h"
#include "base/coop.h"
#include "readdata/fasta/fa_handle.h"
#include "base/error.h"
#include "base/named_warning.h"
#include "base/output_file.h"
#include "readdata/read_cache.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_header.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_sort.h"

namespace {

// A static builder object hands the "TNsv" name and the "__INTERNAL__" argument to
// TemplateAlgoBuilder when the program starts, which ties the name to this class.
TemplateAlgoBuilder<TNsv> tnsvBuilder("TNsv", "__INTERNAL__");

// A text option given twice with two different values is refused: keeping
// either would silently drop the other.  bit: the option's bit in
// TNsv::optionsGiven.
void setOnce(TNsv& a, const char* option, uint32_t bit, std::string& field, const char* value)
{
    // Only a second value that differs is refused. For example, "--tumor_sample T --tumor_sample
    // T" passes and just stores T again, while "T" then "U" throws. The first call always stores
    // its value because the bit is still clear.
    if ((a.optionsGiven & bit) != 0 && field != value)
        throw InvalidArgument(
            named_error(a.name, "--%s given twice (\"%s\" and \"%s\")", option, field.c_str(), value));
    field = value;
    a.optionsGiven |= bit;
}

} // namespace

// Every field is set here, because the second constructor calls this and then copies a whole
// parameter set over it. Bools and strings are reset too, so nothing is left from an earlier run.
void TNsv::OncoSVAlgoParam::setDefaults()
{
    // These values must match the byDefault texts in spec() ("0", "3", "150", "10", "1", "6"). If
    // the two drift apart, the help text and the parsed defaults disagree.
    max_locus_gap = 0;
    min_read_support = 3;
    max_seq_padding = 150;
    minClipLen = 10;
    init_min_read_support = 1;
    gaptolinit = 20;
    SVIntrusionThres = 10;
    MinSVSize = 150;
    MaxSVSize = 1000000;
    rescueClipLen = 40;
    rescueSupport = 8;
    rescueLongClipLen = 70;
    rescueLongClipSupport = 5;
    minMatchLen = 40;
    minReadPairSupport = 10;
    isize_margin = 500;
    min_maq_sv = 6;
    syn_mode = 0;
    // These bound the signed pair distance that counts as normal: -500 < d < 1000.
    min_isize = -500;
    max_isize = 1000;
    pairend_mode = 1;
    min_read_support_override = -1000;
    min_map_qual_given = false;
    MaxSVSize_given = false;
    MinSVSize_given = false;
    SVIntrusionThres_given = false;
    // The flag bits are zero here. Both constructors overwrite them with kReadFlagBits and
    // kReadFlagBitsAux right after.
    read_flag_bits = 0;
    read_flag_bits_aux = 0;
    read_flag_mask.clear();
    sv_type.clear();
}

const AlgoSpec& TNsv::spec()
{
    using T = TNsv;
    // The helper builds an integer option that accepts lo through INT32_MAX, with lo = 0 unless
    // given. min_mut_len passes 1, so a clip length of 0 is refused.
    auto count = [](const char* name, const char* help, OptionField f, const char* def, double lo = 0) {
        return optInt(name, help, f, lo, INT32_MAX).byDefault(def);
    };
    // The table is built once and ends at its all-null row. Each setOnce call uses its own bit (1,
    // 2, 4, 8, 16, 32, 64), so repeats are tracked per option. Reusing a bit would make two
    // options look given together.
    static const OptionSpec rows[] = {
        optCustom("tumor_sample", 1, "Tumor sample name",
                  [](void* o, const char* v) {
                      TNsv& a = algoOwner<T>(o);
                      setOnce(a, "tumor_sample", 1, a.tumor_sample, v);
                  }),
        optCustom("normal_sample", 1, "Normal sample name",
                  [](void* o, const char* v) {
                      TNsv& a = algoOwner<T>(o);
                      setOnce(a, "normal_sample", 2, a.normal_sample, v);
                  }),
        count("max_locus_gap", "Clips within this many bases share a breakpoint (default: {})",
              ALGO_FIELD(T, param.max_locus_gap), "0"),
        count("min_read_support",
              "Minimum summed read support of a breakpoint in synthetic mode, which TNsv never runs in: "
              "accepted and not used (default: {})",
              ALGO_FIELD(T, param.min_read_support), "3"),
        count("max_seq_padding", "Accepted for other tools' command lines and not used (default: {})",
              ALGO_FIELD(T, param.max_seq_padding), "150"),
        count("min_mut_len", "Minimum clipped length of a breakpoint (default: {})", ALGO_FIELD(T, param.minClipLen),
              "10", 1),
        count("init_min_read_support", "Minimum clipped reads of a breakpoint side (default: {})",
              ALGO_FIELD(T, param.init_min_read_support), "1"),
        optInt("min_maq_sv", "Minimum mapping quality of read-pair evidence (default: {})",
               ALGO_FIELD(T, param.min_maq_sv), 0, 255)
            .byDefault("6"),
        optCustom("data_tmp_output", 1, nullptr,
                  [](void* o, const char* v) {
                      TNsv& a = algoOwner<T>(o);
                      setOnce(a, "data_tmp_output", 4, a.data_tmp_output, v);
                  })
            .writes(),
        optCustom("mate_tmp_output", 1, nullptr,
                  [](void* o, const char* v) {
                      TNsv& a = algoOwner<T>(o);
                      setOnce(a, "mate_tmp_output", 8, a.mate_tmp_output, v);
                  })
            .writes(),
        optCustom("bam_tmp_output", 1, nullptr, [](void*, const char*) {}),
        optCustom("call_output", 1, "Also call structural variants from the evidence into this VCF",
                  [](void* o, const char* v) {
                      TNsv& a = algoOwner<T>(o);
                      setOnce(a, "call_output", 32, a.call_output, v);
                  })
            .writes(),
        optCustom("realign_cmd", 1,
                  "Aligner command for the sequences the calls cannot place, as words (no shell), e.g. "
                  "\"bwa mem -t 4 ref.fa\"; the FASTQ file is appended and its standard output read as SAM",
                  [](void* o, const char* v) {
                      TNsv& a = algoOwner<T>(o);
                      setOnce(a, "realign_cmd", 64, a.realign_cmd, v);
                  }),
        optCustom("read_flag_mask", 1, nullptr,
                  [](void* o, const char* v) {
                      TNsv& a = algoOwner<T>(o);
                      setOnce(a, "read_flag_mask", 16, a.param.read_flag_mask, v);
                  }),
        {nullptr, 0, 0, nullptr},
    };
    // The mode mask allows plain runs and sharded runs, and the run needs both reads and a
    // reference.
    static const AlgoSpec s{.usage =
                                "Writes the soft-clip and the read-pair evidence as bgzip VCF files with tabix\n"
                                "indexes: --data_tmp_output and --mate_tmp_output, by default output.data.vcf.gz\n"
                                "and output.mat.vcf.gz (a trailing .vcf.gz or .vcf of output is dropped); with\n"
                                "--call_output also the calls (bgzip with an index when the name ends in .gz).\n\n",
                            .options = rows,
                            .modes = 1u | (1u << MODE_SHARDED),
                            .needs = INPUT_READS | INPUT_REFERENCE,
                            .synopsis = "--tumor_sample NAME [algo_options] output"};
    return s;
}

// The order matters: defaults first, then the flag bits, then parsing, whose option callbacks fill
// the fields. Help mode returns before any sample or output check, so help works without input.
TNsv::TNsv(const AlgoContext& c, int argc, char** argv) : Algo(c, argc, argv)
{
    param.setDefaults();
    param.read_flag_bits = kReadFlagBits;
    param.read_flag_bits_aux = kReadFlagBitsAux;
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    if (helpMode()) return;
    output_name = cl.output;
    // Options whose only readers TNsv never runs: say so rather than
    // ignore them silently.
    for (int i = 1; i < argc; ++i)
        for (const char* o : {"--min_read_support", "--max_seq_padding"})
            if (std::strncmp(argv[i], o, std::strlen(o)) == 0 &&
                (argv[i][std::strlen(o)] == '\0' || argv[i][std::strlen(o)] == '='))
                print_tagged_warning(name, "option %s is accepted but not used", o);
    // Run on its own, the evidence files are the product: unless named,
    // they are written beside the output stem (OUT.data.vcf.gz and
    // OUT.mat.vcf.gz; a stem ending in ".vcf.gz" or ".vcf" drops it), never
    // into the temporary directory, which the run removes.
    if (!output_name.empty()) {
        // Only the first matching suffix is cut. ".vcf.gz" is tried before ".vcf", so "run.vcf.gz"
        // becomes "run", not "run.vcf". Then the defaults are run.data.vcf.gz and run.mat.vcf.gz.
        // A name that is exactly ".vcf" is kept whole, because the size test is strict.
        std::string stem = output_name;
        for (const char* ext : {".vcf.gz", ".vcf"}) {
            const size_t n = std::strlen(ext);
            if (stem.size() > n && stem.compare(stem.size() - n, n, ext) == 0) {
                stem.resize(stem.size() - n);
                break;
            }
        }
        // Names given with --data_tmp_output or --mate_tmp_output are kept as given.
        if (data_tmp_output.empty()) data_tmp_output = stem + ".data.vcf.gz";
        if (mate_tmp_output.empty()) mate_tmp_output = stem + ".mat.vcf.gz";
    }
    // A shard sees only part of the genome, so calling variants there would miss evidence from the
    // other shards.
    if (!call_output.empty() && c.mode == MODE_SHARDED)
        throw InvalidArgument(named_error(name, "--call_output needs the evidence of the whole run, not of one shard"));
    for (const std::string* p : {&data_tmp_output, &mate_tmp_output, &call_output}) declareOutput(*p);
    // Samples are resolved last, once parsing has filled tumor_sample, normal_sample and
    // read_flag_mask.
    resolveSamples();
}

// This path parses no command line and declares no outputs. The caller's read_flag_bits are
// replaced by the constants, but its read_flag_mask text is kept and applied in resolveSamples.
// Empty evidence names are turned into temporary files in init().
TNsv::TNsv(const AlgoContext& c, const std::string& algoName, const OncoSVAlgoParam& p, const std::string& normal,
           const std::string& tumor, const std::string& output, const std::string& dataOutput,
           const std::string& mateOutput)
{
    ctx = &c;
    name = algoName;
    // Only the plain mode is allowed until resolveSamples succeeds and adds the sharded mode.
    modeMask = 1;
    param.setDefaults();
    param = p;
    param.read_flag_bits = kReadFlagBits;
    param.read_flag_bits_aux = kReadFlagBitsAux;
    normal_sample = normal;
    tumor_sample = tumor;
    output_name = output;
    data_tmp_output = dataOutput;
    mate_tmp_output = mateOutput;
    resolveSamples();
}

// finish() releases the sorters; a run that failed before it leaves their
// temporary files to the run's clean-up.
TNsv::~TNsv() = default;

void TNsv::resolveSamples()
{
    // The mask text is applied to the constant bits, so this must run exactly once per
    // constructor. A second pass would start from bits that were already changed.
    param.read_flag_bits = uint32_t(
        parseReadFlagMask(int(param.read_flag_bits), param.read_flag_mask.c_str(), int(param.read_flag_bits_aux)));
    // Also the check of TNfocus's structural-variant part.
    requireReferenceAndReads(*ctx, name);
    // With no header the loop is skipped and tumor_index stays -1, so the check below throws.
    // After this point, makeSorter and callVariants can rely on a header.
    const ReadHeader* h = ctx->readCache->header;
    if (h != nullptr) {
        for (const ReadGroup& rg : h->readGroups) {
            const int32_t idx = rg.sampleIdx;
            // Read groups of a sample index already matched are skipped. This way, several read
            // groups of one sample do not count as two tumor or two normal samples.
            if ((tumor_index >= 0 && idx == tumor_index) || (normal_index >= 0 && idx == normal_index)) continue;
            // A read group without a sample name compares as the empty string. When no normal is
            // named, that read group is therefore taken as the normal.
            const std::string sm = rg.sample != nullptr ? rg.sample : "";
            // The tumor name is tested first, so if the tumor and normal names are equal, the
            // matching samples go to the tumor side.
            if (sm == tumor_sample) {
                if (tumor_index >= 0) throw InvalidArgument(named_error(name, "multiple tumor sample id"));
                tumor_index = idx;
            } else if (sm != normal_sample) {
                // Any sample that is neither the tumor nor the named normal stops the run.
                throw InvalidArgument(named_error(name, "unmatched sample name"));
            } else {
                if (normal_index >= 0) throw InvalidArgument(named_error(name, "multiple normal sample id"));
                normal_index = idx;
            }
        }
    }
    if (tumor_index < 0) throw InvalidArgument(named_error(name, "tumor sample id not initialized"));
    if (!normal_sample.empty() && normal_index < 0)
        throw InvalidArgument(named_error(name, "normal sample id not initialized"));
    modeMask |= 1u << MODE_SHARDED;
}

// Every sorter gets the same contig list, temporary directory and pool, so the data and mate files
// share one coordinate order.
std::unique_ptr<VCFSorter> TNsv::makeSorter(const std::string& path, bool mate)
{
    const std::vector<Contig>& contigs = ctx->readCache->header->contigs;
    auto s = std::make_unique<VCFSorter>(name, contigs, path, 1000000, 256);
    std::unique_ptr<VCFHeader> h(makeEvidenceHeader(contigs, mate));
    s->setHeader(h.get());
    s->pool = ctx->pool;
    s->tempDir = ctx->tempDir;
    return s;
}

void TNsv::init()
{
    Algo::init();
    // Without an output name no sorters are made: output() then feeds nothing, and finish() sorts
    // nothing.
    if (output_name.empty()) return;
    // Evidence the calls read back must be a file: a device or a pipe
    // given for it is refused now (a pipe would be read forever).
    if (!call_output.empty())
        for (const std::string* p : {&data_tmp_output, &mate_tmp_output})
            if (!p->empty()) discardOutput(stageOutput(*p, OutputStreaming::Refused, name));
    // A name is empty here only when the second constructor got an empty name. The first
    // constructor fills both names whenever output_name is set.
    if (data_tmp_output.empty()) data_tmp_output = Algo::tempfile(ctx->tempDir, output_name + ".data.vcf.gz", 7);
    data_sorter = makeSorter(data_tmp_output, false);
    if (mate_tmp_output.empty()) mate_tmp_output = Algo::tempfile(ctx->tempDir, output_name + ".mat.vcf.gz", 7);
    mate_sorter = makeSorter(mate_tmp_output, true);
}

// A piece file of evidence into its sorter; then the piece is removed.
void TNsv::feed(VCFSorter* sorter, const std::string& path)
{
    sorter->addFile(path.c_str());
    std::remove(path.c_str());
}

void TNsv::output(const Piece& piece, std::unique_ptr<Algo::Result> r)
{
    (void)piece;
    // A missing result, an empty path or a missing sorter each skip that file. A piece file that
    // was not fed is also not removed.
    if (r == nullptr) return;
    const auto res = resultAs<TNsv::Result>(std::move(r));
    if (!res->dataPath.empty() && data_sorter != nullptr) feed(data_sorter.get(), res->dataPath);
    if (!res->matePath.empty() && mate_sorter != nullptr) feed(mate_sorter.get(), res->matePath);
}

void TNsv::finish()
{
    // Each sorter is moved into a local first, so the member is null even if finish throws. A
    // second finish() then does no sorting. Both files are complete before the calls below read
    // them.
    if (data_sorter != nullptr) {
        const std::unique_ptr<VCFSorter> s = std::move(data_sorter);
        s->finish();
    }
    if (mate_sorter != nullptr) {
        const std::unique_ptr<VCFSorter> s = std::move(mate_sorter);
        s->finish();
    }
    if (call_output.empty()) return;
    // Stage fields left unset keep their defaults: no shell aligner, no somatic stage, no depth
    // files and no debug lines.
    CallStage stage;
    stage.dataEvidence = data_tmp_output;
    stage.mateEvidence = mate_tmp_output;
    stage.output = call_output;
    stage.realignWords = realign_cmd;
    callVariants(stage);
}

// The fetch callback captures the mutex and the reader map by reference. It must not run after
// this call returns, and the clones are freed when the map goes out of scope.
void TNsv::callVariants(const CallStage& stage) const
{
    // Each thread of the read-pair stage reads through its own reference
    // and read-cache clones.
    struct ThreadReader {
        std::unique_ptr<FAHandle> reference;
        std::unique_ptr<ReadCache> cache;
    };
    std::mutex mutex;
    std::map<std::thread::id, std::unique_ptr<ThreadReader>> readers;
    SVDetectRun run;
    run.name = name;
    // A pool with no threads is passed as none.
    run.pool = ctx->pool != nullptr && ctx->pool->size() > 0 ? ctx->pool : nullptr;
    run.reference = ctx->reference;
    run.dataEvidence = stage.dataEvidence;
    run.mateEvidence = stage.mateEvidence;
    run.param = param;
    run.tumorSample = tumor_sample;
    run.normalSample = normal_sample;
    run.tumorIndex = tumor_index;
    run.contigs = ctx->readCache->header->contigs;
    run.output = stage.output;
    run.tempDir = ctx->tempDir;
    run.depthPrefixes = stage.depthPrefixes;
    run.meanDepth = stage.meanDepth;
    run.somaticStage = stage.somatic;
    run.debug = stage.debug;
    const std::string& words = stage.realignWords;
    // The aligner text is split on spaces and tabs, with no quoting. For example, "bwa mem -t 4
    // ref.fa" gives five words, and an all-blank text gives none.
    for (size_t at = 0; at < words.size();) {
        const size_t b = words.find_first_not_of(" \t", at);
        if (b == std::string::npos) break;
        const size_t e = std::min(words.find_first_of(" \t", b), words.size());
        run.aligner.push_back(words.substr(b, e - b));
        at = e;
    }
    // The shell form of the aligner also gets the reference path.
    if (!stage.mapCommand.empty()) {
        run.mapCommand.command = stage.mapCommand;
        run.mapCommand.reference = ctx->reference->getPath();
        run.mapCommand.showMessages = stage.mapMessages;
    }
    // The flags are copied into the callback. Everything else it uses is captured by reference.
    const uint32_t flags = param.read_flag_bits;
    run.fetch = [&, flags](const std::string& contig, uint32_t beg, uint32_t end, std::list<Read*>& out) {
        ThreadReader* r = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The lock covers only the map lookup. std::map entries do not move when others are
            // added, so r stays valid after unlocking.
            std::unique_ptr<ThreadReader>& slot = readers[std::this_thread::get_id()];
            if (!slot) {
                slot = std::make_unique<ThreadReader>();
                // Each thread builds its reader on its first fetch and reuses it after that.
                slot->reference = std::make_unique<FAHandle>(*ctx->reference);
                slot->cache.reset(ctx->readCache->clone(slot->reference.get()));
            }
            r = slot.get();
        }
        // A contig the cache does not know adds nothing to out.
        if (r->cache->setContig(contig.c_str()) == nullptr) return;
        r->cache->advance(Locus(beg), Locus(end));
        r->cache->fetch(Locus(beg), Locus(end), int(flags), out);
    };
    detectSomaticSV(run);
}

// The index is unused, and every engine reports to this one owner.
std::unique_ptr<Algo::Engine> TNsv::createEngine(const AlgoContext& c, int index)
{
    (void)index;
    return std::make_unique<Engine>(c, this);
}
