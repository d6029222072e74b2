/*
 * A command-line algorithm that scores every record of an input VCF with the tumor-normal model
 * and writes each record with its FILTER and INFO rewritten. The constructor parses the options,
 * reads the input header and builds the model against it. init writes the output header, which
 * gains the MLrejected filter and the ML_PROB info line, and sets the contigs from the reference.
 * Each engine works on its own copies of the reader, the writer and the model, and writes its
 * piece to a temporary file. output then merges each piece file and piece result into the main
 * writer and model, and finish closes the writer and prints the summary.
 */
#include "algo/vmodel/tn_model_apply_algo.h"

#include <unistd.h>

#include <cstdio>

#include "algo/frame/option_set.h"
#include "algo/callbase/variant_call_output.h"
#include "algo/vmodel/nested_message.h"
#include "base/error.h"
#include "base/text_util.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/io/io_handle.h"

namespace {

[[noreturn]] void writeFailed(const std::string& algo, const std::string& path, const char* error)
{
    throw RuntimeError(named_error(algo, "Failed to write to file %s, %s", path.c_str(), error));
}

} // namespace

static TemplateAlgoBuilder<TNModelApplyAlgo> tnModelApplyBuilder("TNModelApply", "TNfocus");

const AlgoSpec& TNModelApplyAlgo::spec()
{
    // The model option checks read access while the options are parsed, so an unreadable path
    // fails before any load is tried. The vcf option checks its contigs against the reference. A
    // null row ends the table.
    static const OptionSpec rows[] = {
        optCustom("model", 1, "Model File",
                  [](void* o, const char* v) {
                      TNModelApplyAlgo& a = algoOwner<TNModelApplyAlgo>(o);
                      a.modelPath = v;
                      if (access(v, R_OK) != 0)
                          throw InvalidArgument(named_error(a.name, "Cannot access the model file %s", v));
                  })
            .letter('m')
            .reads()
            .required("no model file is provided", ALGO_FIELD(TNModelApplyAlgo, modelPath)),
        optCustom("vcf", 1, "Input VCF file for model prediction",
                  [](void* o, const char* v) {
                      TNModelApplyAlgo& a = algoOwner<TNModelApplyAlgo>(o);
                      a.vcfPath = v;
                      if (!checkVcfContigs(a.ctx->reference, v, false))
                          throw InvalidArgument(named_error(
                              a.name, "Contigs in vcf %s are not compatible with reference", a.vcfPath.c_str()));
                  })
            .letter('v')
            .reads()
            .required(kNoVcfForAnalysis, ALGO_FIELD(TNModelApplyAlgo, vcfPath)),
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{.options = rows,
                            .modes = (1u << MODE_TRAVERSAL) | (1u << MODE_SHARDED),
                            .needs = INPUT_REFERENCE,
                            .synopsis =
                                "[algo_options] --vcf/v input.vcf \\\n         --model/-m model.file output.vcf",
                            .readme = "TNModelApply"};
    return s;
}

TNModelApplyAlgo::TNModelApplyAlgo(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    // In help mode the function returns before the reader and the model exist; init and finish
    // check helpMode so that they never touch them.
    if (cl.help) return;
    commandLine_ = "\"" + algoCommandLine(argc, argv) + "\"";
    outputPath = cl.output;
    reader_ = std::make_unique<VCFCache>(vcfPath, GenomeIndex::Param());
    reader_->readHeader(header_);
    // The sources hold the address of the member header_, so the compiled expressions refer to a
    // header that lives as long as the algo.
    sources_.headers.push_back(&header_);
    try {
        // A RuntimeError from building the model is rethrown as InvalidArgument, named by the algo
        // and with the inner prefix stripped.
        model_ = std::make_unique<TNModelApply>(&sources_, modelPath);
    } catch (const RuntimeError& e) {
        throw InvalidArgument(named_error(name, "%s", withoutErrorPrefix(e.what())));
    }
}

TNModelApplyAlgo::~TNModelApplyAlgo() = default;

void TNModelApplyAlgo::init()
{
    if (helpMode()) return;
    checkMode();
    // A fresh copy of the header is read and extended here, which leaves header_, whose address
    // the sources hold, exactly as it was read.
    VCFHeader header;
    reader_->readHeader(header);
    header.addLine("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"",
                   (const char*)nullptr);
    header.addInfo("ML_PROB", "1", "Float", "\"Machine learning probability\"");
    addCommandLineHeader(header, name, hideCredentials(commandLine_));

    GenomeIndex::Param param;
    param.format = "vcf";
    param.sharded = ctx->mode == MODE_SHARDED;
    writer_ = std::make_unique<VCFWriter>(name, param);
    writer_->open(outputPath);
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    ctx->reference->getContigs(contigs, contigIndex);
    writer_->index->setContigs(contigs);
    writer_->writeHeader(header);
    model_->reset();
}

class TNModelApplyAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, TNModelApplyAlgo* a)
        : Algo::Engine(context, a), owner_(a), reader_(*a->reader_), writer_(a->writer_->clone()),
          model_(a->model_->clone())
    {}
    ~Engine() override { delete writer_; }

    ReadWindow prepare() override
    {
        const ReadWindow window = Algo::Engine::prepare();
        reader_.setContig(ctx->piece.contig);
        // Every piece writes to its own temporary path, derived from the output path, which output
        // later merges.
        tempPath_ = piecePath(owner_->outputPath);
        writer_->open(tempPath_);
        writer_->startContig(ctx->piece.contig);
        model_->reset();
        return window;
    }

    Locus exec(Locus from, Locus to) override
    {
        // Each record is scored once, in the step where it starts.
        const Locus lowest = stepLowerBound(ctx->piece, from);
        events_.clear();
        reader_.advance(from, to);
        reader_.fetch(from, to, events_);
        IOHandle* out = writer_->out;
        for (const VCFCache::Event* ev : events_) {
            if (ev->pos < 0 || static_cast<Locus>(ev->pos) < lowest || static_cast<Locus>(ev->pos) >= to) continue;
            model_->apply(*ev, line_);
            out->write(line_.data(), line_.size());
            if (out->error() != 0) writeFailed(owner_->name, tempPath_, out->strerror());
            // The index entry spans from pos to max(end, pos+1), so a record whose end is not past
            // its start still covers one position.
            writer_->addIndexEntry(static_cast<uint32_t>(ev->pos),
                                   static_cast<uint32_t>(std::max(ev->end, ev->pos + 1)));
        }
        return to;
    }

    std::unique_ptr<Algo::Result> result() override
    {
        auto r = std::make_unique<TNModelApplyAlgo::Result>();
        r->tempPath = tempPath_;
        // The contig is finished and the file closed before its path is passed on for merging.
        writer_->finishContig(r.get());
        writer_->close();
        r->modelResult = model_->result();
        return r;
    }

private:
    TNModelApplyAlgo* owner_;
    VCFCache reader_;
    VCFWriter* writer_;
    std::unique_ptr<VariantModel> model_;
    std::vector<VCFCache::Event*> events_;
    std::string tempPath_;
    std::string line_;
};

std::unique_ptr<Algo::Engine> TNModelApplyAlgo::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

void TNModelApplyAlgo::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    // A piece that yields no result adds nothing to the output.
    if (result == nullptr) return;
    std::unique_ptr<Result> r = resultAs<Result>(std::move(result));
    writer_->mergePieceFile(r.get(), r->tempPath);
    model_->merge(piece, r->modelResult.get());
}

void TNModelApplyAlgo::finish()
{
    if (helpMode() || !writer_) return;
    // The writer is moved out, so it is destroyed when finish returns and any later call finds
    // writer_ empty and returns early.
    std::unique_ptr<VCFWriter> w = std::move(writer_);
    w->close();
    std::printf("Output File %s is produced\n", outputPath.c_str());
    std::printf("%s\n", model_->summary().c_str());
    std::fflush(stdout);
}

void TNModelApplyAlgo::addStats(Stats& stats)
{
    if (outputPath.empty()) return;
    // Reports the final output file's size in bytes, converted to text.
    stats["output file size"].push_back(std::to_string(static_cast<long>(IOHandle::fileSize(outputPath.c_str()))));
}
