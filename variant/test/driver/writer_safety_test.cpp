// Every algo that writes files, run whole (driverMain in a child process)
// against what its outputs must never do: an output set to one of the run's
// inputs is refused and the input stays; an output that is a device node or
// a pipe is streamed to or refused, and the node stays; a run that fails
// after the outputs were opened (in the traversal, after the last writer
// finished, at the file size limit) leaves no file under a final name and an
// earlier file of the name as it was.
//
// One table of writers serves them all: each row is a command line that
// succeeds, its outputs written ">name" (streamed to a device) or "}name"
// (refused on a device: the format must be read back or updated in place),
// its inputs "<name", all in the test's folder.  A row may also write a
// parameter file that names further outputs and inputs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/frame/algo.h"
#include "algo/frame/option_set.h"
#include "algo/vmodel/model_file_codec.h"
#include "base/error.h"
#include "driver/driver.h"
#include "support/test_util.h"

namespace {

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

// A run that fails where it is told to: in the traversal ("exec", a worker's
// exception) or after every algo before it has finished ("finish").
class FailingProbe : public Algo {
public:
    class Engine : public Algo::Engine {
    public:
        using Algo::Engine::Engine;
        Locus exec(Locus from, Locus to) override
        {
            (void)from;
            if (static_cast<FailingProbe*>(algo)->fail == "exec")
                throw RuntimeError("FailingProbe: failed on a worker");
            return to;
        }
        std::unique_ptr<Algo::Result> result() override { return nullptr; }
    };
    static const AlgoSpec& spec()
    {
        static const OptionSpec rows[] = {
            {"fail", 1, 0, "exec or finish"},
            {nullptr, 0, 0, nullptr},
        };
        static const AlgoSpec s{.usage = "Usage for %s\n", .options = rows, .modes = 7, .output = false};
        return s;
    }
    FailingProbe(const AlgoContext& c, int argc, char** argv) : Algo(c, argc, argv)
    {
        parseCommandLine(spec(), argc, argv, [this](const OptionSpec&, const char* v) { fail = v; });
    }
    void output(const Piece&, std::unique_ptr<Algo::Result>) override {}
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& c, int) override
    {
        return std::make_unique<Engine>(c, this);
    }
    void finish() override
    {
        if (fail == "finish") throw RuntimeError("FailingProbe: failed after the others finished");
    }
    std::string fail;
};

TemplateAlgoBuilder<FailingProbe> failingProbeBuilder("FailingProbe", "_test");

struct Writer {
    const char* algo;
    std::vector<std::string> args; // driver options and the algo's, "--algo <algo>" put between
    size_t driverArgs;             // how many of args are the driver's
    // Non-empty: the output positional is a prefix, the files are it with
    // each of these endings.
    std::vector<std::string> suffixes = {};
    // A parameter file (one of the row's inputs) written before each run:
    // paramText of the paths of `params`, whose ">name" and "<name" are
    // outputs and inputs of the row like those of args.
    std::string paramFile = {};
    std::vector<std::string> params = {};
    std::function<std::string(const std::vector<std::string>&)> paramText = {};
};

// The row's arguments followed by the names of its parameter file.
std::vector<std::string> tokens(const Writer& w)
{
    std::vector<std::string> t = w.args;
    t.insert(t.end(), w.params.begin(), w.params.end());
    return t;
}

bool isOutput(const std::string& a) { return !a.empty() && (a[0] == '>' || a[0] == '}'); }
bool isInput(const std::string& a) { return !a.empty() && a[0] == '<'; }

// The common driver options: the example reference with its germline or
// tumor sample.
const std::vector<std::string> kGermline = {"-t", "2", "-r", "<ref.fa", "-i", "<germline.bam"};
const std::vector<std::string> kTumor = {"-t", "2", "-r", "<ref.fa", "-i", "<tumor.bam"};

// The tumor-normal model trainer: its inputs and outputs are named in its
// parameter file.
Writer tnModelTrain()
{
    Writer w{"TNModelTrain", {"-t", "2", "-r", "<ref.fa", "-p", "<tn_train.json"}, 4};
    w.paramFile = "tn_train.json";
    w.params = {"<known.vcf.gz", "<calls.vcf.gz", ">tn_trained.model", ">tuning.txt"};
    w.paramText = [](const std::vector<std::string>& p) {
        return "{\"TruthVCF\":\"" + p[0] + "\",\"InputVCF\":\"" + p[1] + "\",\"Model_Params_File\":\"" + p[2] +
               "\",\"Tuning_Info\":\"" + p[3] +
               "\",\"Features\":\"QD,MQ,DP,QUAL\",\"Preset_Params\":{\"max_num_of_tree_in_the_forest\":5}}";
    };
    return w;
}

std::vector<Writer> writers()
{
    auto on = [](const std::vector<std::string>& driver, const char* algo, std::vector<std::string> own,
                 std::vector<std::string> suffixes = {}) {
        Writer w{algo, driver, driver.size(), std::move(suffixes)};
        w.args.insert(w.args.end(), own.begin(), own.end());
        return w;
    };
    const std::vector<std::string> reference = {"-t", "2", "-r", "<ref.fa"};
    return {
        on(kGermline, "ReadWriter", {">out.bam"}),
        on(kGermline, "ReadWriter", {">out.cram"}),
        on(kGermline, "Realigner", {"-k", "<known.vcf.gz", ">realigned.bam"}),
        on(kGermline, "RNASplitReadsAtJunction", {">split.bam"}),
        on(kGermline, "LocusCollector", {">collected.txt.gz"}),
        on(kGermline, "Razed", {"--score_info", "<score.txt.gz", "--metrics", ">dedup_metrics.txt", ">dedup.bam"}),
        // The names of the duplicates as a list, and as a database.
        on(kGermline, "Razed", {"--score_info", "<score.txt.gz", "--output_dup_read_name", ">dup_names.txt"}),
        on(kGermline, "Razed", {"--score_info", "<score.txt.gz", "--output_dup_read_name", "}dup_names.db"}),
        on(kGermline, "QualCal", {"-k", "<known.vcf.gz", ">recal.table"}),
        on(kGermline, "Zuvurerove", {"-d", "<known.vcf.gz", "--bam_output", ">haplotypes.bam", ">called.vcf.gz"}),
        on(kGermline, "Zuvurerove", {"--emit_mode", "gvcf", ">plain.g.vcf"}),
        on(kGermline, "DNAfocus", {">focus.vcf.gz"}),
        on(kGermline, "Radizoriv", {"--given", "<known.vcf.gz", ">given.vcf.gz"}),
        on(kGermline, "AlignmentStat", {">aln.txt"}),
        on(kGermline, "MeanQualityByCycle", {">mq.txt"}),
        on(kGermline, "QualDistribution", {">qd.txt"}),
        on(kGermline, "GCBias", {"--summary", ">gc_summary.txt", ">gc.txt"}),
        on(kGermline, "InsertSizeMetricAlgo", {">is.txt"}),
        on(kGermline, "HsMetricAlgo", {"--targets_list", "<targets.bed", "--baits_list", "<baits.bed", ">hs.txt"}),
        on(kGermline, "CoverageMetrics", {">coverage"}),
        on(kGermline, "BaseDistributionByCycle", {">bd.txt"}),
        on(kGermline, "QualityYield", {">qy.txt"}),
        on(kGermline, "WgsMetricsAlgo", {">wgs.txt"}),
        // The reference named as one of the prefix writers' files would be.
        on({"-t", "2", "-r", "<ref.oxog_metrics", "-i", "<germline.bam"}, "SequenceArtifactMetricsAlgo",
           {"--dbsnp", "<known.vcf.gz", ">artifact"},
           {".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics", ".bait_bias_detail_metrics",
            ".bait_bias_summary_metrics", ".error_summary_metrics", ".oxog_metrics"}),
        on(kGermline, "ContaminationAssessment",
           {"--pop_vcf", "<pop.vcf.gz", "--genotype_vcf", "<calls.vcf.gz", ">contamination.txt"}),
        on(kGermline, "CNV", {"--target", "<cnv_targets.bed", "--create_coverage", ">coverage.tsv"}),
        on(kTumor, "DAver", {"--tumor_sample", "TUMOR", ">daver.vcf.gz"}),
        on(kTumor, "DEdozirereva", {"--tumor_sample", "TUMOR", ">dedozirereva.vcf.gz"}),
        on({"-t", "2", "-r", "<ref.fa", "-i", "<tumor.bam", "-i", "<germline.bam"}, "TNfocus",
           {"--tumor_sample", "TUMOR", "--normal_sample", "EX3", ">tnfocus.vcf.gz"}),
        // The structural-variant evidence kept, and read back for the calls
        // of the same run.
        on({"-t", "2", "-r", "<ref.fa", "-i", "<tumor.bam", "-i", "<germline.bam"}, "TNfocus",
           {"--tumor_sample", "TUMOR", "--normal_sample", "EX3", "--sv_data_tmp_output", "}tnfocus.data.vcf.gz",
            "--sv_mate_tmp_output", "}tnfocus.mate.vcf.gz", ">tnfocus_sv.vcf.gz"}),
        // Each panel given is an input, not only the last (the one read).
        on({"-t", "2", "-r", "<ref.fa", "-i", "<tumor.bam", "-i", "<germline.bam"}, "TNfocus",
           {"--tumor_sample", "TUMOR", "--normal_sample", "EX3", "--pon", "<known.vcf.gz", "--pon", "<truth.vcf.gz",
            ">tnfocus_pon.vcf.gz"}),
        on(kTumor, "VIzozeruvere2", {"--tumor_sample", "TUMOR", ">vizozeruvere2.vcf.gz"}),
        on(reference, "TNfilter",
           {"-v", "<somatic.vcf.gz", "--input_stats", "<somatic.vcf.gz.stats", "--tumor_sample", "TUMOR",
            "--orientation_priors", "<priors.tsv", "--contamination", "<contamination_table.tsv", "--tumor_segments",
            "<tumor_segments.tsv", "--output_stats", ">filtered.stats", ">filtered.vcf.gz"}),
        on(kTumor, "OrientationBias", {"--tumor_sample", "TUMOR", ">orientation_priors.tsv"}),
        on(kTumor, "ContaminationModel",
           {"--tumor_sample", "TUMOR", "-v", "<pop.vcf.gz", "--tumor_pileup", ">pileup.tsv", "--tumor_segments",
            ">segments.tsv", ">contamination.tsv"}),
        on(reference, "SVSolver", {"-v", "<calls.vcf.gz", ">solved.vcf.gz"}),
        on(reference, "ZIVAvever", {"-v", "<sample.g.vcf.gz", ">joint.vcf.gz"}),
        on(reference, "VarCal",
           {"--vcf", "<calls.vcf.gz", "--resource", "<truth.vcf.gz", "--resource_param",
            "t,known=false,training=true,truth=true,prior=15", "--annotation", "QD", "--annotation", "MQ",
            "--tranches_file", ">snp.tranches", "--plot_file", ">plot.txt", ">recal.vcf"}),
        on(reference, "ApplyVarCal",
           {"-v", "<calls.vcf.gz", "--recal", "<model.vcf", "--tranches_file", "<model.tranches", "--sensitivity", "99",
            ">applied.vcf.gz"}),
        on(reference, "DNAModelApply", {"-m", "<dna.model", "-v", "<calls.vcf.gz", ">rescored.vcf.gz"}),
        on(reference, "DNAModelTrain",
           {"-v", "<labelled.vcf.gz", "-m", "<dna.model", "-h", "<dna_hyper.json", ">trained.model"}),
        // The training files kept beside the model, the hyper-parameters
        // named as one of them would be.
        on(reference, "DNAModelTrain",
           {"-v", "<labelled.vcf.gz", "-m", "<dna.model", "-h", "<hyper.SNP.train", "--out_mat", "2", "}kept"},
           {"", ".SNP.train", ".SNP.train.weight", ".SNP.valid", ".SNP.valid.weight", ".SNP.test", ".SNP.test.weight",
            ".INDEL.train", ".INDEL.train.weight", ".INDEL.valid", ".INDEL.valid.weight", ".INDEL.test",
            ".INDEL.test.weight"}),
        tnModelTrain(),
        // The structural-variant evidence, read back for the calls of the
        // same run.
        on({"-t", "2", "-r", "<ref.fa", "-i", "<tumor.bam", "-i", "<germline.bam"}, "TNsv",
           {"--tumor_sample", "TUMOR", "--normal_sample", "EX3", "--data_tmp_output", "}evidence.data.vcf.gz",
            "--mate_tmp_output", "}evidence.mate.vcf.gz", "--call_output", ">sv_calls.vcf", "sv"}),
        on(reference, "TNModelApply", {"-v", "<calls.vcf.gz", "-m", "<tn.model", ">scored.vcf.gz"}),
        on(reference, "VariantEvaluator", {"--eval", "<known.vcf.gz", "--comp", "<truth.vcf.gz", ">evaluation.txt"}),
        // Tumor-normal copy number: a prefix writer whose inputs include a
        // segment file named as its own ".seg" output would be.
        on({"-t", "2", "-r", "<ref.fa", "-i", "<tumor.bam", "-i", "<germline.bam", "--interval", "<region.bed"},
           "TNcnv",
           {"--tumor_sample", "TUMOR", "--normal_sample", "EX3", "--tan_normal", "<tn.tsv", "--cnv", "<cnv.seg",
            ">tncnv"},
           {".seg", ".af.param", ".cr.param", "_normal.het", "_tumor.het"}),
        on({"-t", "2", "-r", "<ref.variant_calling_detail_metrics"}, "CollectVCMetrics",
           {"-v", "<calls.vcf.gz", "-d", "<truth.vcf.gz", ">vc"},
           {".variant_calling_summary_metrics", ".variant_calling_detail_metrics"}),
    };
}

// The inputs of the table made once for all tests: the example files, a
// score file and a gVCF made by the driver, interval lists.
class WriterSafety : public testutil::TempDirTest {
protected:
    static void SetUpTestSuite()
    {
        inputs_ = new testutil::TempDir();
        const std::string d = inputs_->path + "/";
        for (const char* f : {"ref.fa", "ref.fa.fai", "germline.bam", "germline.bam.bai", "tumor.bam", "tumor.bam.bai",
                              "known.vcf.gz", "known.vcf.gz.tbi", "truth.vcf.gz", "truth.vcf.gz.tbi", "region.bed"})
            if (testutil::run("cp " + testutil::shellQuote(kExample + f) + " " + testutil::shellQuote(d + f)) != 0)
                setupFailure_ += std::string("cannot copy ") + f + "; ";
        // References named as a prefix writer's own files would be.
        for (const std::string f : {"ref.oxog_metrics", "ref.variant_calling_detail_metrics"})
            for (const std::string ext : {"", ".fai"})
                if (testutil::run("cp " + testutil::shellQuote(kExample + "ref.fa" + ext) + " " +
                                  testutil::shellQuote(d + f + ext)) != 0)
                    setupFailure_ += "cannot make " + f + ext + "; ";
        testutil::writeFile(d + "targets.bed", "chrA\t1000\t1300\tT1\nchrA\t5000\t5600\tT2\n");
        testutil::writeFile(d + "cnv_targets.bed",
                            "chrA\t1000\t5000\tT1\nchrA\t40000\t60500\tT2\nchrB\t10000\t20000\tT3\n");
        testutil::writeFile(d + "tn.tsv", "contig\tstart\tstop\tname\tEX3\tTUMOR\nchrA\t1001\t5000\tA\t1\t1.1\n"
                                          "chrA\t40001\t60500\tB\t1\t1.3\n");
        testutil::writeFile(d + "cnv.seg", "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                                           "TUMOR\tchrA\t1001\t60500\t2\t1.000000\t0\n");
        testutil::writeFile(d + "baits.bed", "chrA\t900\t1400\nchrA\t4900\t5700\n");
        const auto score = run(
            {"-t", "2", "-r", d + "ref.fa", "-i", d + "germline.bam", "--algo", "LocusCollector", d + "score.txt.gz"});
        if (score.status != 0) setupFailure_ += "LocusCollector failed: " + score.err;
        const auto calls =
            run({"-t", "2", "-r", d + "ref.fa", "-i", d + "germline.bam", "--algo", "Zuvurerove", d + "calls.vcf.gz",
                 "--algo", "Zuvurerove", "--emit_mode", "gvcf", d + "sample.g.vcf.gz"});
        if (calls.status != 0) setupFailure_ += "the calling run failed: " + calls.err;
        const auto model =
            run({"-r", d + "ref.fa", "--algo", "VarCal", "--vcf", d + "calls.vcf.gz", "--resource", d + "truth.vcf.gz",
                 "--resource_param", "t,known=false,training=true,truth=true,prior=15", "--annotation", "QD",
                 "--annotation", "MQ", "--tranches_file", d + "model.tranches", d + "model.vcf"});
        if (model.status != 0) setupFailure_ += "the recalibration model failed: " + model.err;
        // A germline model over the default feature lists (four one-leaf
        // trees per booster), sealed with a key pair made here.
        if (testutil::run("cd " + testutil::shellQuote(d) +
                          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout model_key.pem -out model_cert.pem"
                          " -subj /CN=model -days 2 2>/dev/null") != 0)
            setupFailure_ += "openssl cannot make the model key; ";
        setenv(kModelCertVariable, (d + "model_cert.pem").c_str(), 1);
        setenv(kModelKeyVariable, (d + "model_key.pem").c_str(), 1);
        auto booster = [](int maxFeature) {
            std::string t =
                "tree\nnum_class=4\nnum_tree_per_iteration=4\nmax_feature_idx=" + std::to_string(maxFeature) +
                "\nobjective=multiclass num_class:4\n\n";
            for (int i = 0; i < 4; ++i)
                t += "Tree=" + std::to_string(i) + "\nnum_leaves=1\nleaf_value=" + std::to_string(i) + "\n\n";
            return t + "end of trees\n";
        };
        nlohmann::json doc = {{"model_ID", ""},
                              {"algo_name", "DNAfocus"},
                              {"algo_param", ""},
                              {"SNP_model", booster(70)},
                              {"INDEL_model", booster(73)}};
        if (!writeModelFile(d + "dna.model", "##test model\n", doc.dump()))
            setupFailure_ += "cannot write the germline model; ";
        const auto somatic = run({"-t", "2", "-r", d + "ref.fa", "-i", d + "tumor.bam", "--algo", "VIzozeruvere2",
                                  "--tumor_sample", "TUMOR", d + "somatic.vcf.gz"});
        if (somatic.status != 0) setupFailure_ += "the somatic calling run failed: " + somatic.err;
        // Calls labelled by their own INFO LABEL, enough for two small boosters.
        std::string labelled = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=120000>\n"
                               "##INFO=<ID=LABEL,Number=1,Type=Integer,Description=\"label\">\n"
                               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"gt\">\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
        for (int pos = 1000; pos < 3000; pos += 7)
            labelled += "chrA\t" + std::to_string(pos) + "\t.\t" + (pos % 3 == 0 ? "A\tAT" : "A\tG") + "\t" +
                        std::to_string(10 + pos % 50) + "\t.\tLABEL=" + std::to_string(pos % 3) + "\tGT\t0/1\n";
        testutil::writeFile(d + "labelled.vcf", labelled);
        if (testutil::run("bgzip " + testutil::shellQuote(d + "labelled.vcf") + " && tabix -p vcf " +
                          testutil::shellQuote(d + "labelled.vcf.gz")) != 0)
            setupFailure_ += "cannot make the labelled calls; ";
        testutil::writeFile(d + "dna_hyper.json", "{\"num_trees\": 5, \"early_stopping_round\": 2}");
        // A tumor-normal model trained on the calls (half of them known),
        // sealed with the same key pair.
        testutil::writeFile(d + "tn_params.json", "{\"TruthVCF\":\"" + d + "known.vcf.gz\",\"InputVCF\":\"" + d +
                                                      "calls.vcf.gz\",\"Model_Params_File\":\"" + d +
                                                      "tn.model\",\"Features\":\"QD,MQ,DP,QUAL\","
                                                      "\"Preset_Params\":{\"max_num_of_tree_in_the_forest\":5}}");
        const auto tn = run({"-t", "2", "-r", d + "ref.fa", "--algo", "TNModelTrain", "-p", d + "tn_params.json"});
        if (tn.status != 0) setupFailure_ += "the tumor-normal model failed: " + tn.err;
        // Population frequencies at the called SNPs.
        if (testutil::run("zcat " + testutil::shellQuote(d + "calls.vcf.gz") +
                          " | awk 'BEGIN { OFS = \"\\t\" } /^##/ { print; next } /^#/ { NF = 8; print; next }"
                          " length($4) == 1 && length($5) == 1 { print $1, $2, \".\", $4, $5, \".\", \"PASS\","
                          " \"AF=0.1;CEU={\" $5 \"=0.2,\" $4 \"=0.8}\" }' | bgzip > " +
                          testutil::shellQuote(d + "pop.vcf.gz") + " && tabix -p vcf " +
                          testutil::shellQuote(d + "pop.vcf.gz")) != 0)
            setupFailure_ += "cannot make the population file; ";
        // The somatic filter's tables: the priors made by their algo, the
        // contamination and segment tables as that algo writes them.
        const auto priors = run({"-t", "2", "-r", d + "ref.fa", "-i", d + "tumor.bam", "--algo", "OrientationBias",
                                 "--tumor_sample", "TUMOR", d + "priors.tsv"});
        if (priors.status != 0) setupFailure_ += "the orientation priors failed: " + priors.err;
        testutil::writeFile(d + "contamination_table.tsv", "sample\tcontamination\terror\nTUMOR\t0.01\t0.002\n");
        testutil::writeFile(d + "tumor_segments.tsv",
                            "#<METADATA>SAMPLE=TUMOR\ncontig\tstart\tend\tminor_allele_fraction\n"
                            "chrA\t601\t118758\t0.46\nchrB\t601\t54966\t0.47\n");
        testutil::writeFile(d + "hyper.SNP.train", testutil::slurp(d + "dna_hyper.json"));
    }
    static void TearDownTestSuite()
    {
        unsetenv("RAVELITH_MODEL_CERT");
        unsetenv("RAVELITH_MODEL_KEY");
        delete inputs_;
        inputs_ = nullptr;
    }
    void SetUp() override
    {
        testutil::requireSetup(testutil::missingTools({"bgzip", "tabix", "openssl"}), setupFailure_);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(
            0, testutil::run("cp -a " + testutil::shellQuote(inputs_->path) + "/. " + testutil::shellQuote(tmp_.path)));
        // A folder whose name ends in a colon: "x://../name" is a local path.
        ASSERT_EQ(0, ::mkdir(path("x:").c_str(), 0755));
        // The rows' parameter files as the rows write them.
        for (const Writer& w : writers())
            if (!w.paramFile.empty()) commandLine(w);
    }

    // driverMain in a child process, standard error captured.
    static testutil::ChildRun run(std::vector<std::string> args, const std::function<void()>& before = {})
    {
        return testutil::runInChild([&] {
            unsetenv("RAVELITH_TMPDIR");
            if (before) before();
            args.insert(args.begin(), "driver");
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            return driverMain(int(args.size()), argv.data());
        });
    }

    // The row's command line, each ">name", "}name" and "<name" made a path in
    // the test's folder (an output's through the folders `outputsVia`), the
    // token at index `replaced` of tokens(w) (if any) replaced by
    // `replacement`; the row's parameter file is written.
    std::vector<std::string> commandLine(const Writer& w, size_t replaced = SIZE_MAX,
                                         const std::string& replacement = "", const std::string& outputsVia = "") const
    {
        const std::vector<std::string> all = tokens(w);
        std::vector<std::string> resolved;
        for (size_t i = 0; i < all.size(); ++i) {
            const std::string& a = all[i];
            if (i == replaced)
                resolved.push_back(replacement);
            else if (isOutput(a))
                resolved.push_back(path(outputsVia + a.substr(1)));
            else if (isInput(a))
                resolved.push_back(path(a.substr(1)));
            else
                resolved.push_back(a);
        }
        if (!w.paramFile.empty())
            testutil::writeFile(path(w.paramFile), w.paramText(std::vector<std::string>(
                                                       resolved.begin() + long(w.args.size()), resolved.end())));
        std::vector<std::string> out(resolved.begin(), resolved.begin() + long(w.args.size()));
        const std::string algo[] = {"--algo", w.algo};
        out.insert(out.begin() + long(w.driverArgs), algo, algo + 2);
        return out;
    }
    // The contents of the row's inputs.
    std::vector<std::string> inputContents(const Writer& w) const
    {
        std::vector<std::string> out;
        for (const std::string& a : tokens(w))
            if (isInput(a)) out.push_back(testutil::slurp(path(a.substr(1))));
        return out;
    }
    std::string listing() const { return testutil::capture("ls -A " + testutil::shellQuote(tmp_.path)); }
    // Removes what a failed case left beside the listing `before`, so that
    // the next case starts clean.
    void removeNewFiles(const std::string& before) const
    {
        for (const std::string& name : testutil::lines(listing()))
            if (!name.empty() && before.find(name + "\n") != 0 && before.find("\n" + name + "\n") == std::string::npos)
                testutil::run("rm -rf " + testutil::shellQuote(path(name)));
    }

    static testutil::TempDir* inputs_;
    static std::string setupFailure_;
};

testutil::TempDir* WriterSafety::inputs_ = nullptr;
std::string WriterSafety::setupFailure_;

// Every algo that can write a file has a row: a new writer without one
// fails here.  (The script algo writes what its script writes.)
TEST(WriterTable, NamesEveryAlgo)
{
    std::set<std::string> rows;
    for (const Writer& w : writers()) rows.insert(w.algo);
    for (const auto& [name, builder] : algoRegistry()) {
        if (builder->feature == "_test" || name == "Python") continue;
        EXPECT_TRUE(rows.count(name) != 0) << name << " has no row in the writer table";
    }
}

// Each output of each writer set to each of the run's inputs: refused with a
// message naming both, before anything is written; the input unchanged.  The
// input is named as it is, through a folder whose name ends in a colon (a
// path with "://" in it that is no URL), and by each of its index files (the
// input would be unreadable without it).
TEST_F(WriterSafety, OutputOverEachInputRefused)
{
    const std::string before = listing();
    for (const Writer& w : writers()) {
        const std::vector<std::string> all = tokens(w);
        for (size_t o = 0; o < all.size(); ++o) {
            if (!isOutput(all[o])) continue;
            for (const std::string& in : all) {
                if (!isInput(in)) continue;
                const std::string name = in.substr(1), input = path(name);
                // Each case: the output named, the file it is.
                std::vector<std::pair<std::string, std::string>> cases;
                if (w.suffixes.empty()) {
                    cases = {{input, input}, {path("x://../" + name), input}};
                    for (const char* ext : {".fai", ".bai", ".crai", ".csi", ".tbi", ".idx"})
                        if (testutil::fileExists(input + ext)) cases.emplace_back(input + ext, input + ext);
                } else {
                    // A prefix is set so that one of its files is the input.
                    for (const std::string& s : w.suffixes)
                        if (input.size() > s.size() && input.compare(input.size() - s.size(), s.size(), s) == 0)
                            cases.emplace_back(input.substr(0, input.size() - s.size()), input);
                }
                for (const auto& [output, file] : cases) {
                    SCOPED_TRACE(std::string(w.algo) + ": " + all[o] + " as " + output);
                    const std::vector<std::string> args = commandLine(w, o, output);
                    const std::string content = testutil::slurp(file);
                    const auto r = run(args);
                    EXPECT_EQ(1, r.status) << r.err;
                    const std::string shown = w.suffixes.empty() ? output : file;
                    EXPECT_NE(std::string::npos, r.err.find("Output file " + shown + " is also an input")) << r.err;
                    EXPECT_EQ(content, testutil::slurp(file));
                    EXPECT_EQ(before, listing());
                    removeNewFiles(before);
                }
            }
        }
    }
}

// Each output of each writer set to each other output of the row: refused
// before anything is written (the later would replace the earlier), by the
// run's check or by the algo's own.
TEST_F(WriterSafety, OutputOverAnotherOutputRefused)
{
    const std::string before = listing();
    for (const Writer& w : writers()) {
        if (!w.suffixes.empty()) continue;
        const std::vector<std::string> all = tokens(w);
        for (size_t o = 0; o < all.size(); ++o) {
            if (!isOutput(all[o])) continue;
            for (size_t other = 0; other < all.size(); ++other) {
                if (other == o || !isOutput(all[other])) continue;
                SCOPED_TRACE(std::string(w.algo) + ": " + all[o] + " over " + all[other]);
                const std::string output = path(all[other].substr(1));
                const auto r = run(commandLine(w, o, output));
                EXPECT_EQ(1, r.status) << r.err;
                EXPECT_NE(std::string::npos, r.err.find(output)) << r.err;
                EXPECT_EQ(before, listing());
                removeNewFiles(before);
            }
        }
    }
}

// Each output of each writer in a folder that does not exist, and on a
// full device (/dev/full's numbers, under the output's own name): the run
// fails, the inputs stay byte for byte, nothing new is left in the folder
// (neither the output nor another of the row's looking complete), and the
// device stays what it was.
TEST_F(WriterSafety, OutputInMissingFolderOrOnFullDeviceFails)
{
    const std::string probe = path("probe.node");
    const bool devices = mknod(probe.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
    ::unlink(probe.c_str());
    const std::string before = listing();
    for (const Writer& w : writers()) {
        const std::vector<std::string> all = tokens(w);
        for (size_t o = 0; o < all.size(); ++o) {
            if (!isOutput(all[o])) continue;
            const std::string name = all[o].substr(1);
            for (const bool full : {false, true}) {
                // A prefix names no file itself: its files are in the
                // missing folder.
                if (full && (!devices || !w.suffixes.empty())) continue;
                SCOPED_TRACE(std::string(w.algo) + ": " + all[o] +
                             (full ? " on a full device" : " in a missing folder"));
                const std::string output = full ? path(name) : path("missing/" + name);
                if (full) {
                    ASSERT_EQ(0, mknod(output.c_str(), S_IFCHR | 0666, makedev(1, 7)));
                }
                const std::vector<std::string> args = commandLine(w, o, output);
                const std::vector<std::string> inputs = inputContents(w);
                const auto r = run(args);
                EXPECT_NE(0, r.status) << r.err;
                EXPECT_FALSE(r.err.empty());
                if (full) {
                    struct stat st;
                    ASSERT_EQ(0, lstat(output.c_str(), &st));
                    EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 7));
                    ::unlink(output.c_str());
                }
                EXPECT_TRUE(inputs == inputContents(w));
                EXPECT_EQ(before, listing());
                removeNewFiles(before);
            }
        }
    }
}

// Each writer that reads reads, run to success in small pieces beside files
// of the user's named as its piece files once were (each output's name with
// "_0" to "_3"): those stay as they were, and nothing new is left but the
// outputs and the files named after them (indexes, summaries).
TEST_F(WriterSafety, SuccessfulRunLeavesOtherFilesAlone)
{
    const std::string before = listing();
    for (const Writer& w : writers()) {
        const auto driverEnd = w.args.begin() + long(w.driverArgs);
        if (std::find(w.args.begin(), driverEnd, "-i") == driverEnd) continue;
        SCOPED_TRACE(w.algo);
        std::vector<std::string> names; // the row's output files
        for (const std::string& a : tokens(w)) {
            if (!isOutput(a)) continue;
            if (w.suffixes.empty()) names.push_back(a.substr(1));
            for (const std::string& s : w.suffixes) names.push_back(a.substr(1) + s);
        }
        std::vector<std::string> mine;
        for (const std::string& n : names)
            for (int k = 0; k < 4; ++k) {
                mine.push_back(path(n + "_" + std::to_string(k)));
                testutil::writeFile(mine.back(), "mine\n");
            }
        const std::string withMine = listing();
        std::vector<std::string> args = commandLine(w);
        args.insert(args.begin(), {"--traverse_param", "20000/1000"});
        const auto r = run(args);
        EXPECT_EQ(0, r.status) << r.err;
        for (const std::string& m : mine) EXPECT_EQ("mine\n", testutil::slurp(m)) << m;
        for (const std::string& name : testutil::lines(listing())) {
            if (withMine.find(name + "\n") == 0 || withMine.find("\n" + name + "\n") != std::string::npos) continue;
            bool named = false;
            for (const std::string& n : names) named |= name == n || name.rfind(n + ".", 0) == 0;
            EXPECT_TRUE(named) << name;
        }
        removeNewFiles(before);
    }
}

// The copy-number debug list of the targets goes to processed.bed of the
// working directory: an output like any other, never written over an input
// of that name, and written whole when the run succeeds.
TEST_F(WriterSafety, DebugTargetListIsAnOutput)
{
    const std::string list = path("processed.bed");
    const std::string targets = testutil::slurp(path("cnv_targets.bed"));
    testutil::writeFile(list, targets);
    const std::string dir = tmp_.path;
    auto cnv = [&](const std::string& target) {
        return run({"-t", "2", "-r", path("ref.fa"), "-i", path("germline.bam"), "--algo", "CNV", "--target", target,
                    "--debug", "1", "--create_coverage", path("coverage.tsv")},
                   [&] {
                       if (::chdir(dir.c_str()) != 0) std::abort();
                   });
    };
    const std::string before = listing();
    const auto refused = cnv(list);
    EXPECT_EQ(1, refused.status) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("Output file processed.bed is also an input")) << refused.err;
    EXPECT_EQ(targets, testutil::slurp(list));
    EXPECT_EQ(before, listing());
    ASSERT_EQ(0, ::rename(list.c_str(), path("targets_in.bed").c_str()));
    const auto written = cnv(path("targets_in.bed"));
    EXPECT_EQ(0, written.status) << written.err;
    const std::string listed = testutil::slurp(list);
    ASSERT_FALSE(listed.empty());
    for (const std::string& line : testutil::split(listed, '\n'))
        EXPECT_EQ(3, std::count(line.begin(), line.end(), '\t')) << line;
}

// A pipe drained by a thread of its own while a run writes to it.
class DrainedFifo {
public:
    explicit DrainedFifo(const std::string& path) : path_(path)
    {
        if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        // Open for reading and writing: never waits for a writer, and a
        // writer's open never waits either.
        fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd_ < 0) throw std::runtime_error("cannot open the pipe");
        drain_ = std::thread([this] {
            char buf[65536];
            while (!stop_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0)
                    while (::read(fd_, buf, sizeof buf) > 0) {}
            }
        });
    }
    ~DrainedFifo()
    {
        stop_ = true;
        drain_.join();
        ::close(fd_);
    }

private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread drain_;
};

// Each output of each writer as a device node (/dev/null's numbers) and as
// a pipe, made in the test's folder under the output's own name (the name
// chooses the format): streamed where the format streams (the run succeeds,
// no index is put beside the node), refused with a clear message where it
// cannot be; the node stays what it was.
TEST_F(WriterSafety, DeviceAndPipeOutputsStreamedOrRefused)
{
    const std::string probe = path("probe.node");
    if (mknod(probe.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod not permitted";
    ::unlink(probe.c_str());
    const std::string before = listing();
    for (const Writer& w : writers()) {
        if (!w.suffixes.empty()) continue; // names no file itself
        const std::vector<std::string> all = tokens(w);
        for (size_t o = 0; o < all.size(); ++o) {
            if (!isOutput(all[o])) continue;
            const bool streams = all[o][0] == '>';
            const std::string node = path(all[o].substr(1));
            for (const bool pipe : {false, true}) {
                SCOPED_TRACE(std::string(w.algo) + ": " + all[o] + (pipe ? " as a pipe" : " as a device"));
                std::unique_ptr<DrainedFifo> drained;
                if (pipe)
                    drained = std::make_unique<DrainedFifo>(node);
                else
                    ASSERT_EQ(0, mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)));
                const auto r = run(commandLine(w));
                if (streams) {
                    EXPECT_EQ(0, r.status) << r.err;
                } else {
                    EXPECT_EQ(255, r.status) << r.err;
                    EXPECT_NE(std::string::npos, r.err.find("Output file " + node +
                                                            " is not a regular file; this output cannot be "
                                                            "streamed to a device or pipe"))
                        << r.err;
                }
                drained.reset();
                struct stat st;
                ASSERT_EQ(0, lstat(node.c_str(), &st));
                EXPECT_TRUE(pipe ? S_ISFIFO(st.st_mode) : S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3));
                ::unlink(node.c_str());
                // New files are the row's other outputs with their indexes
                // and the algo's files named after the node (summaries),
                // never an index of the node, never a temporary file.
                for (const std::string& name : testutil::lines(listing())) {
                    if (before.find(name + "\n") == 0 || before.find("\n" + name + "\n") != std::string::npos) continue;
                    bool other = false;
                    for (size_t i = 0; i < all.size(); ++i)
                        if (i != o && isOutput(all[i]) && name.rfind(all[i].substr(1), 0) == 0) other = true;
                    const std::string own = all[o].substr(1) + ".";
                    bool index = false;
                    for (const char* ext : {"bai", "crai", "csi", "tbi", "idx"}) index |= name == own + ext;
                    if (name.rfind(own, 0) == 0 && !index) other = true;
                    EXPECT_TRUE(other) << name;
                    ::unlink(path(name).c_str());
                }
            }
        }
    }
}

// Each writer in a run that fails after its outputs were opened: on a
// worker, after every writer finished (all outputs complete), at the file
// size limit (its signal ignored, and as a fresh login has it, when the
// driver must turn the signal into a failed write: status 255).
// No output appears under its final name and an earlier file of the name
// stays as it was; no temporary file is left.  The outputs are also named
// through a folder whose name ends in a colon ("x://../name", a local path).
TEST_F(WriterSafety, FailingRunLeavesNoCompleteOutput)
{
    enum class Failure { Worker, AfterFinish, FileSize, FileSizeSignal };
    for (const Writer& w : writers()) {
        std::vector<std::string> outputs;
        for (const std::string& a : tokens(w)) {
            if (!isOutput(a)) continue;
            if (w.suffixes.empty()) outputs.push_back(path(a.substr(1)));
            for (const std::string& s : w.suffixes) outputs.push_back(path(a.substr(1) + s));
        }
        for (const std::string& o : outputs) testutil::writeFile(o, "earlier run\n");
        const std::string before = listing();
        const bool traverses =
            std::find(w.args.begin(), w.args.begin() + long(w.driverArgs), "-i") != w.args.begin() + long(w.driverArgs);
        const struct {
            Failure failure;
            const char* via;
        } cases[] = {{Failure::Worker, ""},
                     {Failure::AfterFinish, ""},
                     {Failure::FileSize, ""},
                     {Failure::FileSizeSignal, ""},
                     {Failure::AfterFinish, "x://../"}};
        for (const auto& [f, via] : cases) {
            if (f == Failure::Worker && !traverses) continue;
            SCOPED_TRACE(std::string(w.algo) +
                         (f == Failure::Worker        ? " failing on a worker"
                          : f == Failure::AfterFinish ? " failing after it finished"
                          : f == Failure::FileSize    ? " at the file size limit, ignored"
                                                      : " at the file size limit") +
                         (*via != '\0' ? std::string(" with outputs through ") + via : ""));
            std::vector<std::string> args = commandLine(w, SIZE_MAX, "", via);
            std::function<void()> limit;
            const bool fileSize = f == Failure::FileSize || f == Failure::FileSizeSignal;
            if (fileSize) {
                // Every output is larger than this: the write fails and the
                // driver reports it, whether the signal was ignored or not.
                limit = [f] {
                    std::signal(SIGXFSZ, f == Failure::FileSize ? SIG_IGN : SIG_DFL);
                    const rlimit l{40, 40};
                    setrlimit(RLIMIT_FSIZE, &l);
                };
            } else {
                for (const char* a : {"--algo", "FailingProbe", "--fail"}) args.push_back(a);
                args.push_back(f == Failure::Worker ? "exec" : "finish");
            }
            const auto r = run(args, limit);
            EXPECT_NE(0, r.status) << r.err;
            // (Standard error is a file under the same limit here: the
            // reason is checked where it is not, in the exit status table.)
            if (f == Failure::FileSizeSignal) {
                EXPECT_EQ(255, r.status) << r.err;
            }
            for (const std::string& o : outputs) EXPECT_EQ("earlier run\n", testutil::slurp(o)) << o;
            EXPECT_EQ(before, listing());
        }
        for (const std::string& o : outputs) ::unlink(o.c_str());
    }
}

} // namespace
