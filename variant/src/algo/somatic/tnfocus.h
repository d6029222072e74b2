// TNfocus: somatic SNVs, indels and structural variants of a tumor and a
// matched normal sample in one pass, written to one VCF.
//
// It does no calling of its own: it owns the small-variant caller
// (DEdozirerevaNovo) and the structural-variant evidence collector (TNsv),
// fans every engine operation out to their engines and, at finish, runs the
// structural-variant stage over the evidence and merges the two VCFs.
//
//   driver -r ref.fa -i tumor.bam -i normal.bam --algo TNfocus --tumor_sample T
//       [--normal_sample N] [--disable_detector sv|snv_indel] ... out.vcf.gz
//
// Runs can be split: sharded runs write their small-variant VCF to the output
// and their evidence to --sv_data_tmp_output and --sv_mate_tmp_output;
// --merge, --merge_sv_data and --merge_sv_mate (without reference or reads)
// join the partial files; a last run with --sv_solver and --pre_output,
// --sv_data_tmp_output, --sv_mate_tmp_output calls the structural variants
// and merges them with the small-variant VCF.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/frame/child_algos.h"
#include "algo/somatic/dedozirereva_novo.h"
#include "algo/somatic/somatic_genotyping.h"
#include "algo/tnsv/tnsv.h"

// SynThresholds and SYN_THRESHOLDS: algo/somatic/somatic_genotyping.h.

// The structural-variant names handed with TNsv::OncoSVAlgoParam.
struct SVFileParam {
    std::string normal_sample;
    std::string tumor_sample;
    std::string base_name; // the stem of the default evidence names
    std::string data_output;
    std::string mate_output;
    std::string unused;
};

class CoverageWriter;

class TNfocus : public Algo {
public:
    class Engine;
    class Result;

    // The usage and the option rows (run mode, detectors and files applied
    // as the command line is read, the other rows after it, in table order).
    static const AlgoSpec& spec();
    TNfocus(const AlgoContext& ctx, int argc, char** argv);
    ~TNfocus() override;

    void init() override;
    void mergeParts(const std::string& output, const std::vector<std::string>& parts) override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    void destroyEngine(std::unique_ptr<Algo::Engine> engine, int index) override;
    void addStats(Stats& stats) override;

    // Runs the structural-variant stage over the evidence files into
    // svVcfPath.
    void callStructuralVariants();
    // Merges the small-variant VCF and the structural-variant VCF into the
    // output and removes the temporary files.
    void mergeCalls();

    // The small-variant caller (first) and the evidence collector, built
    // by the constructor; the two pointers are valid until finish().
    ChildAlgos children;
    DEdozirerevaNovo* smallCaller = nullptr;
    TNsv* svCaller = nullptr;
    std::string outputPath;
    std::string smallVcfPath;
    std::string svDataPath;
    std::string svMatePath;
    std::string svVcfPath;
    // The records masked around a structural-variant call; -1 until the
    // options are read: 1000 at synthetic level 4 unless given, else 0.
    int32_t sv_mask_ext = -1;
    std::string sv_map_cmd;
    bool output_sv_pileup = false;
    // The per-base depth files of --output_sv_pileup (from init until the
    // structural-variant stage has read them).
    std::unique_ptr<CoverageWriter> depthFiles;
    bool sv_debug = false;
    int32_t mergeMode = 0; // 1 merge, 2 merge_sv_data, 3 merge_sv_mate
    bool sv_solver = false;
    bool svDisabled = false;
    bool smallDisabled = false;
    bool keep_tmp_output = false;

    DEdozirerevaNovoBase::Param smallParam;
    DEdozirerevaNovoBase::FileParam smallFiles;
    TNsv::OncoSVAlgoParam svParam;
    SVFileParam svFiles;
    // The given options by their full names (the last value of a repeated
    // option): the synthetic mode and the inner callers ask which were given.
    std::map<std::string, const char*> optionMap;
    // The synthetic-mode thresholds and min_maq_sv as given (they take
    // effect once the whole line is read).
    SynThresholds givenThresholds{};
    std::map<std::string, std::string> thresholdErrors; // a refused value's error, by option
    int32_t minMaqSv = 0;
    bool synMode = false; // --syn_mode
    int32_t synLevel = 0;

private:
    void parseOptions(int argc, char** argv);
    void applyOptions();
    void setRunMode(const CommandLine& cl);
    bool preOutputGiven = false, dataOutputGiven = false, mateOutputGiven = false;
    // The small-variant calls are written straight to the output (a sharded
    // run, or no structural stage).
    bool smallCallsAreOutput = false;
};

class TNfocus::Result : public Algo::Result {
public:
    std::vector<std::unique_ptr<Algo::Result>> children; // one per child
};

class TNfocus::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, TNfocus* algo);

    ReadWindow prepare() override;
    Locus exec(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> result() override;

    std::unique_ptr<ChildAlgos::Engines> children;
};
