/*
 * Implements the ReadWriter algo and its per-piece engine. The algo parses its options, builds the
 * output header with its own @PG record in init, picks BAM or CRAM and opens one parallel writer;
 * output hands each engine's part to that writer and finish closes it and lets the output filters
 * report. Each engine opens a part file for its piece in prepare, writes each step's reads (exec)
 * or the reads without coordinates (exec_no_coor) through writeOne, and result returns the part's
 * path and writer data. When nothing can alter a record, writeOne copies BAM input records as
 * stored instead of encoding them again.
 */
#include "base/text_util.h"
#include "algo/rewrite/read_writer_algo.h"

#include <cstdio>
#include <cstring>
#include <list>
#include <strings.h>
#include <typeinfo>

#include "algo/frame/option_set.h"
#include "base/error.h"
#include "base/parse.h"
#include "base/timer.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/bam/bam_record.h"
#include "readdata/io/io_handle.h"
#include "readdata/output_read_header.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_filter.h"
#include "readdata/read_header.h"

namespace {

// Creates the output filter `filterName` for option `option`; throws.
std::unique_ptr<ReadFilter> makeOutputFilter(const std::string& algoName, const char* filterName, const char* option,
                                             const char* arg)
{
    // The filter is looked up by name in the global read filter registry; a missing or null entry
    // prints the filter name and then throws with the option and its argument.
    auto& registry = readFilterRegistry();
    auto it = registry.find(filterName);
    if (it == registry.end() || it->second == nullptr) {
        std::fprintf(stderr, "Unknown ReadFilter %s\n", filterName);
        throw InvalidArgument(named_error(algoName, "invalid %s %s", option, arg));
    }
    std::unique_ptr<ReadFilter> f(it->second->create(option, arg));
    // A null from create means the factory rejected the argument, which is reported with the same
    // message as an unknown filter.
    if (f == nullptr) throw InvalidArgument(named_error(algoName, "invalid %s %s", option, arg));
    return f;
}

// One zeroed record reused for every read of a step.
struct Scratch {
    Scratch() : rec(bam1_init()) {}
    // The destructor frees the record on every exit, including when writeOne throws halfway
    // through a loop.
    ~Scratch() { bam1_destroy(rec); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    bam1_t* rec;
};

} // namespace

static TemplateAlgoBuilder<ReadWriterAlgo> readWriterBuilder("ReadWriter", "");

// ---------------------------------------------------------------------------
// The algo

ReadWriterAlgo::ReadWriterAlgo(const AlgoContext& context, const char* algoName)
{
    ctx = &context;
    name = algoName != nullptr ? algoName : "";
    // The command-line constructor and derived algos keep mode mask 1; only the Settings
    // constructor replaces it with spec().modes, which is 3 here.
    modeMask = 1;
}

OptionSpec ReadWriterAlgo::compressionRow()
{
    // Checked by the writers, which name the output file.
    return optCustom("bam_compression", 1, "BAM compression: 0-9, 0-faster, 9-better (default: 6)",
                     [](void* o, const char* v) { algoOwner<ReadWriterAlgo>(o).writerOptions["bam_compression"] = v; });
}

OptionSpec ReadWriterAlgo::formatRow()
{
    return optCustom("output_format", 1, nullptr,
                     [](void* o, const char* v) { algoOwner<ReadWriterAlgo>(o).outputFormat = v; });
}

OptionSpec ReadWriterAlgo::cramOptionsRow()
{
    // The value is split at commas into key=value pairs that land in the same writerOptions map
    // that bam_compression fills.
    return optCustom("cram_write_options", 1, "CRAM output options", [](void* o, const char* v) {
        parseKeyValueMap(v, ",", "=", algoOwner<ReadWriterAlgo>(o).writerOptions);
    });
}

const AlgoSpec& ReadWriterAlgo::spec()
{
    using W = ReadWriterAlgo;
    // The table is static, so it is built once and outlives every parse; the all-null row ends it.
    static const OptionSpec rows[] = {
        compressionRow(),
        formatRow(),
        cramOptionsRow(),
        optCustom("output_flag_filter", 1,
                  "Output only reads whole flag bits in MASK match one\nlisted value: MASK:V1[,V2,V3 ...].\nRef to "
                  "\"driver --help read_flag_bits\" for read flag descr",
                  [](void* o, const char* v) {
                      W& w = algoOwner<W>(o);
                      // Each occurrence of the option adds one more filter, and filterOutput
                      // requires a read to pass all of them.
                      w.outputFilters.push_back(makeOutputFilter(w.name, "ReadFlagFilter", "output_flag_filter", v));
                  }),
        optCustom("output_mapq_filter", 1, "Filter output by mapq using min_map_qual/max_map_qual",
                  [](void* o, const char* v) {
                      W& w = algoOwner<W>(o);
                      w.outputFilters.push_back(makeOutputFilter(w.name, "MapQualFilter", "output_mapq_filter", v));
                  }),
        {nullptr, 0, 0, nullptr},
    };
    // The usage lists the common options; the manual has them all.
    static const AlgoSpec s{.usage = "\f\nAll options: README.md, section \"%s\".\n",
                            .options = rows,
                            .modes = 3,
                            .needs = INPUT_READS,
                            .synopsis = "[algo_options] output.bam",
                            .readme = "ReadWriter"};
    return s;
}

ReadWriterAlgo::ReadWriterAlgo(const AlgoContext& context, int argc, char** argv)
    : ReadWriterAlgo(context, argc > 0 ? argv[0] : "")
{
    commandLine = makeCommandLine(context.commandLine, argc, argv);
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    // With help requested nothing more is taken from the command line, so outputPath stays empty.
    if (cl.help) return;
    outputPath = cl.output;
}

ReadWriterAlgo::ReadWriterAlgo(const AlgoContext& context, const std::string& algoName, const Settings& settings)
    : ReadWriterAlgo(context, algoName.c_str())
{
    modeMask = spec().modes;
    // With no command line to parse, the required inputs are checked here at construction.
    requireInputs(context, name, spec().needs);
    outputPath = settings.output;
    outputFormat = settings.outputFormat;
    writerOptions = settings.writerOptions;
    commandLine = settings.commandLine;
}

ReadWriterAlgo::~ReadWriterAlgo()
{
    // Normally released by finish(); an aborted run leaves them here.
    if (header != nullptr) {
        bam1_header_destroy(header);
        free(header);
    }
}

std::string ReadWriterAlgo::makeCommandLine(const std::string& cmd, int argc, char** argv)
{
    std::string out;
    bool sharded = cmd.find("--shard") != std::string::npos;
    if (!sharded) {
        out = cmd;
    } else {
        size_t from = 0;
        for (;;) {
            size_t at = cmd.find("--shard", from);
            if (at == std::string::npos) break;
            out.append(cmd, from, at - from);
            // 7 is the length of "--shard"; the loops then skip the spaces, the shard value (or an
            // "=value" joined to the option) and the spaces after it. Example: "driver --shard 1/4
            // -i in.bam" becomes "driver -i in.bam".
            size_t i = at + 7;
            if (i < cmd.size() && cmd[i] == ' ')
                while (i < cmd.size() && cmd[i] == ' ') ++i;
            while (i < cmd.size() && cmd[i] != ' ') ++i;
            while (i < cmd.size() && cmd[i] == ' ') ++i;
            from = i;
        }
        out.append(cmd, from, std::string::npos);
    }
    // The algo's own arguments may name URLs too: credentials are hidden as
    // they are in the driver part.
    return algoCommandLine(out, argc, argv, [&](int i, const char* arg) {
        // In a sharded run the last algo argument, the output path by the synopsis, is recorded as
        // the fixed text RAVELITH_SHARDED_BAM_OUTPUT; every other argument goes through
        // hideCredentials.
        return sharded && i == argc - 1 ? std::string("RAVELITH_SHARDED_BAM_OUTPUT") : hideCredentials(arg);
    });
}

void ReadWriterAlgo::setCommandLine(int argc, char** argv)
{
    commandLine = makeCommandLine(ctx->commandLine, argc, argv);
}

// The @PG record's ID is "ravelith-" followed by the algo name.
void ReadWriterAlgo::addProgramRecord(OutputReadHeader& out) { out.addProgram("ravelith-" + name, commandLine, ""); }

Read* ReadWriterAlgo::filterOutput(Read* read)
{
    // Filters run in option order and stop at the first null; on success the original pointer is
    // returned, not a filter's result.
    for (const std::unique_ptr<ReadFilter>& f : outputFilters)
        if (f->filter(read) == nullptr) return nullptr;
    return read;
}

void ReadWriterAlgo::init()
{
    checkMode();
    if (outputPath == "-") throw InvalidArgument(named_error(name, "Don't support using \"-\" as output file name"));
    requireInputs(*ctx, name, INPUT_READS);
    bool ok = true;
    // Every filter is initialized before the single throw, rather than stopping at the first
    // failure.
    for (const std::unique_ptr<ReadFilter>& f : outputFilters)
        if (!f->init(*ctx->readCache->header, ctx->reference, ctx->pool)) ok = false;
    if (!ok) throw RuntimeError(named_error(name, "failed to initialize read filters"));

    OutputReadHeader outHeader(ctx->readCache->header);
    addProgramRecord(outHeader);
    // The raw header built here is freed by finish, or by the destructor if finish never ran.
    header = outHeader.toBamHeader();

    // Without output_format the suffix decides, case-sensitively: "out.cram" gives cram, while
    // "out.CRAM" and "out.sam" give bam. An explicit value is matched case-insensitively, so
    // "CRAM" is stored as "cram" for the engines' writers.
    if (outputFormat.empty()) {
        const std::string suffix = ".cram";
        bool cram = outputPath.size() >= suffix.size() &&
                    outputPath.compare(outputPath.size() - suffix.size(), suffix.size(), suffix) == 0;
        outputFormat = cram ? "cram" : "bam";
    } else if (strcasecmp(outputFormat.c_str(), "bam") == 0) {
        outputFormat = "bam";
    } else if (strcasecmp(outputFormat.c_str(), "cram") == 0) {
        outputFormat = "cram";
    } else {
        throw InvalidArgument(named_error(name, "Invalid output_format %s", outputFormat.c_str()));
    }
    writer.reset(createParallelReadWriter(outputPath, ctx->reference, writerOptions, outputFormat));
    // The writer is opened with the header before any engine result is merged into it.
    writer->open(header);
}

void ReadWriterAlgo::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    // resultAs requires a ReadWriterAlgo::Result; its part file and writer data go to the parallel
    // writer, and the piece is not used here.
    auto r = resultAs<ReadWriterAlgo::Result>(std::move(result));
    writer->merge(std::move(r));
}

void ReadWriterAlgo::finish()
{
    if (header != nullptr) {
        bam1_header_destroy(header);
        free(header);
        header = nullptr;
    }
    if (writer != nullptr) {
        writer->finish();
        writer.reset();
    }
    // The output filters report as the driver's filters do; one that cannot
    // (its message printed) fails the run once the output is complete.
    bool filtersFinished = true;
    for (const std::unique_ptr<ReadFilter>& f : outputFilters)
        if (!f->finish()) filtersFinished = false;
    // A failed filter only turns a zero exit status into 1, keeping any earlier nonzero status.
    if (!filtersFinished && exitStatus == 0) exitStatus = 1;
}

std::unique_ptr<Algo::Engine> ReadWriterAlgo::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    auto engine = std::make_unique<Engine>(context, this);
    // Only the plain algo's engines stream; derived algos build their own engines, where streams
    // stays false.
    engine->streams = true;
    return engine;
}

void ReadWriterAlgo::addStats(Stats& stats)
{
    // The size is read back from the output path on disk and stored as text.
    stats["output file size"].push_back(std::to_string(static_cast<long>(IOHandle::fileSize(outputPath.c_str()))));
}

// ---------------------------------------------------------------------------
// The engine

ReadWriterAlgo::Engine::Engine(const AlgoContext& context, ReadWriterAlgo* a) : Algo::Engine(context, a), owner(a)
{
    // Each engine has its own writer, separate from the algo's parallel writer, for its piece's
    // part file.
    writer.reset(createReadWriter(owner->outputPath, context.reference, owner->writerOptions, owner->outputFormat));
    // Records go out as they came in when nothing can change them: the
    // plain writer without output filters, a BAM output at the default
    // compression, and a cache without filters that edit records.  Each
    // read is still checked (writesAsStored) before it is copied.
    const ReadCache* cache = context.readCache;
    if (typeid(*owner) == typeid(ReadWriterAlgo) && owner->outputFilters.empty() && owner->outputFormat == "bam" &&
        owner->writerOptions.count("bam_compression") == 0 && cache != nullptr && cache->filters.empty() &&
        cache->rawFilters.empty()) {
        copier = dynamic_cast<BAMWriter*>(writer.get());
        if (copier != nullptr) {
            std::vector<std::string> sources;
            for (BAMHandle* in : cache->header->inputs)
                sources.push_back(dynamic_cast<BAMImpl*>(in) != nullptr ? in->path : std::string());
            copier->setCopySources(sources);
        }
    }
}

ReadWriterAlgo::Engine::~Engine()
{
    // stepRecord is created on the first exec and reused across steps, so it is freed only here.
    if (stepRecord != nullptr) bam1_destroy(stepRecord);
}

ReadWindow ReadWriterAlgo::Engine::prepare()
{
    const ReadWindow window = Algo::Engine::prepare();
    // The part path is derived from the output path for this piece; result returns it so output
    // can place the part.
    partPath = piecePath(owner->outputPath);
    writer->open(partPath.c_str(), owner->header, 0, 1);
    isOpen = true;
    if (ctx->pool != nullptr) writer->setAsync(ctx->pool);
    return window;
}

int ReadWriterAlgo::Engine::writeRead(bam1_t* record) { return writer->write(record); }

void ReadWriterAlgo::Engine::writeOne(Read* read, bam1_t* scratch, uint32_t minStart, bool checkStart)
{
    Read* r = owner->filterOutput(read);
    if (r == nullptr) return;
    // pos is compared as unsigned, so a read at -1 becomes 4294967295 and is never dropped by the
    // start check.
    if (checkStart && static_cast<uint32_t>(r->pos) < minStart) return;
    if (copier != nullptr) {
        const BAMRead* b = dynamic_cast<const BAMRead*>(r);
        if (b != nullptr && b->sourceBegin >= 0 && b->writesAsStored()) {
            // The index's reference end, as the record writer finds it.
            const bam1_t* rec = &b->rec;
            const int32_t end = b->end != 0              ? int32_t(b->end)
                                : rec->core.n_cigar == 0 ? rec->core.pos + 1
                                                         : int32_t(bam1_calc_end(rec, bam1_cigar(rec)));
            // A negative return is a write failure, a positive one means the record was copied,
            // and zero falls through to encoding the read.
            const int done = copier->copyRecord(b->inputIndex, b->sourceBegin, b->sourceEnd, rec, end);
            if (done < 0)
                throw RuntimeError(
                    named_error(owner->name, "Failed to write to %s: %s", writer->path.c_str(), writer->statusText()));
            if (done > 0) return;
        }
    }
    // toBam overwrites the whole scratch record, which lets one record serve every read.
    r->toBam(scratch);
    if (writeRead(scratch) < 0)
        throw RuntimeError(
            named_error(owner->name, "Failed to write to %s: %s", writer->path.c_str(), writer->statusText()));
}

Locus ReadWriterAlgo::Engine::exec(Locus from, Locus to)
{
    static Timer* fetchTimer = Timer::get("fetch");
    static Timer* writeTimer = Timer::get("write");

    // Each read is written in the step where it starts; the first step of a
    // region also takes the reads that start before it, unless the previous
    // region on the same contig already wrote them.
    const uint32_t minStart = stepLowerBound(ctx->piece, from);

    stepReads.clear();
    {
        Timer::Stage stage(fetchTimer);
        ctx->readCache->fetch(from, to, owner->excludeMask, stepReads);
    }
    Timer::Stage stage(writeTimer);
    if (stepRecord == nullptr) stepRecord = bam1_init();
    // checkStart drops reads that start before minStart, so a read fetched by two steps is written
    // only once.
    for (Read* read : stepReads) writeOne(read, stepRecord, minStart, true);
    stepReads.clear();
    return to;
}

void ReadWriterAlgo::Engine::exec_no_coor()
{
    static Timer* fetchTimer = Timer::get("fetch");
    static Timer* writeTimer = Timer::get("write");
    std::list<Read*> reads;
    {
        Timer::Stage stage(fetchTimer);
        ctx->readCache->fetchAll(owner->excludeMask, reads);
    }
    Timer::Stage stage(writeTimer);
    Scratch scratch;
    // No start check applies, since these reads are fetched all at once with no steps.
    for (Read* read : reads) writeOne(read, scratch.rec, 0, false);
}

std::unique_ptr<Algo::Result> ReadWriterAlgo::Engine::result()
{
    isOpen = false;
    if (writer->doneBam() < 0)
        throw RuntimeError(
            named_error(owner->name, "Failed to write to %s: %s", writer->path.c_str(), writer->statusText()));
    auto r = std::make_unique<ReadWriterAlgo::Result>();
    // The part's data is handed to the result and cleared in the writer, so it is handed over only
    // once.
    r->file = partPath;
    r->data = writer->data;
    writer->data = nullptr;
    return r;
}
