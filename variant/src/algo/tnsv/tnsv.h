// TNsv: gathers structural-variant evidence from a tumor (and optionally a
// normal) sample in one traversal and writes it into two coordinate-sorted
// evidence files: soft-clip records of breakpoints where several tumor reads
// are clipped with one clipped sequence (the data evidence file), and one
// record per read of an abnormal pair (the mate evidence file).  It calls no
// variants itself; the tumor-normal caller builds it through its second
// constructor and hands the two files to the detection stages.
//
//   driver -r ref.fa -i tumor.bam [-i normal.bam] --algo TNsv --tumor_sample T
//       [--normal_sample N] [--data_tmp_output d.vcf.gz] [--mate_tmp_output m.vcf.gz] OUT
//
// OUT is the stem of the default evidence file names (OUT.data_XXXXXX.vcf.gz
// and OUT.mat_XXXXXX.vcf.gz in the temporary directory).
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/frame/part_file.h"

class CoverageWriter;
class FAHandle;
class Read;
class VCFSorter;

class TNsv : public Algo {
public:
    class Engine;
    class Result;

    // The settings every structural-variant stage reads.  Whoever creates
    // one fills every field (setDefaults()).
    struct OncoSVAlgoParam {
        int32_t max_locus_gap;    // clip candidates within this many bases share a key
        int32_t min_read_support; // syn_mode: least summed support of a key
        int32_t max_seq_padding;
        int32_t minClipLen;            // least clip of a consensus seed; intrusion bound (min_mut_len)
        int32_t init_min_read_support; // a side clusters with more clip records than this
        int32_t gaptolinit;
        int32_t SVIntrusionThres; // intruding reads that fix the intrusion length
        int32_t MinSVSize;
        int32_t MaxSVSize;
        // The breakpoints no call explains that go to the aligner: a clip
        // longer than rescueClipLen with rescueSupport reads, or one longer
        // than rescueLongClipLen with rescueLongClipSupport reads.
        int32_t rescueClipLen;
        int32_t rescueSupport;
        int32_t rescueLongClipLen;
        int32_t rescueLongClipSupport;
        int32_t minMatchLen;
        int32_t minReadPairSupport;
        int32_t isize_margin;
        int32_t min_maq_sv; // least mapping quality of pair evidence
        int32_t syn_mode;   // the alternative clip rules
        int32_t min_isize;  // a normal signed pair distance lies in (min_isize, max_isize)
        int32_t max_isize;
        int32_t pairend_mode;
        int32_t min_read_support_override;
        bool min_map_qual_given;
        bool MaxSVSize_given;
        bool MinSVSize_given;
        bool SVIntrusionThres_given;
        uint32_t read_flag_bits;     // reads sharing a bit with it are not fetched
        uint32_t read_flag_bits_aux; // bits a read_flag_mask text may change
        std::string read_flag_mask;
        std::string sv_type;

        void setDefaults();
    };

    static constexpr uint32_t kReadFlagBits = 0x360604;
    static constexpr uint32_t kReadFlagBitsAux = 0x360204;

    static const AlgoSpec& spec();

    // The registry's constructor.
    TNsv(const AlgoContext& ctx, int argc, char** argv);
    // The tumor-normal caller's: the names are the normal sample, the tumor
    // sample, the output stem, the data and the mate evidence file.
    TNsv(const AlgoContext& ctx, const std::string& name, const OncoSVAlgoParam& param, const std::string& normal,
         const std::string& tumor, const std::string& output, const std::string& dataOutput,
         const std::string& mateOutput);
    ~TNsv() override;

    // What the calling stage reads besides the block and the samples.
    struct CallStage {
        std::string dataEvidence, mateEvidence; // the two sorted evidence files
        std::string output;                     // the calls' VCF
        std::string realignWords;               // the aligner's words (none: no realignment)
        std::string mapCommand;                 // or the aligner as shell text (sv_aligner.h)
        bool mapMessages = false;               // the aligner's messages go to standard error
        // The tumor-normal caller's stage (its defaults, thresholds and score
        // table, svStageSettings) and its debug lines.
        bool somatic = false;
        bool debug = false;
        // The depth files the calls read (normal first, then tumor) and each
        // sample's mean depth; empty: none.
        std::vector<std::string> depthPrefixes;
        std::vector<double> meanDepth;
    };

    void init() override;
    // Sorts the evidence into its two files and, with --call_output, calls
    // the variants from them.
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    // Calls the structural variants of the evidence files into stage.output.
    void callVariants(const CallStage& stage) const;
    // From init on, the engines count the per-base depth of the normal
    // (sample 0) and the tumor (sample 1) in the reads they fetch into
    // depth, until the pass ends.
    void countDepthInto(CoverageWriter* depth) { coverage = depth; }

    OncoSVAlgoParam param;
    std::string tumor_sample, normal_sample;
    int32_t tumor_index = -1, normal_index = -1;
    std::string output_name; // the positional output: the stem of the default evidence names
    std::string mate_tmp_output, data_tmp_output;
    std::string call_output; // --call_output: the calls' VCF (none: evidence only)
    std::string realign_cmd; // --realign_cmd: the aligner's words (none: no realignment)
    std::unique_ptr<VCFSorter> data_sorter;
    std::unique_ptr<VCFSorter> mate_sorter;
    uint32_t optionsGiven = 0; // text options seen on the command line (bits)

private:
    CoverageWriter* coverage = nullptr; // countDepthInto
    void resolveSamples();
    void feed(VCFSorter* sorter, const std::string& path);
    std::unique_ptr<VCFSorter> makeSorter(const std::string& path, bool mate);
};

class TNsv::Result : public Algo::Result {
public:
    std::string dataPath, matePath;
};

// What one evidence step looks at.
struct SVEvidenceStep {
    const char* contig = nullptr;
    uint32_t ownedStart = 0, ownedEnd = 0; // positions examined
    uint32_t fetchStart = 0, fetchEnd = 0; // window of the fetched reads
    int32_t tumorIndex = -1;
    const TNsv::OncoSVAlgoParam* param = nullptr;
    thread_coop* pool = nullptr;
    FAHandle* reference = nullptr;
};

// The evidence of one step: soft-clip records appended to dataOut (ascending
// position) and read-pair records to mateOut.
void collectSvEvidence(const SVEvidenceStep& step, const std::list<Read*>& reads, std::string& dataOut,
                       std::string& mateOut);

class TNsv::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, TNsv* owner);
    ~Engine() override;

    ReadWindow prepare() override;
    Locus exec(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> result() override;

    TNsv* owner;
    PieceFile data_piece, mate_piece; // the piece's evidence files (none without sorters)
    uint32_t owned_start = 0, owned_end = 0, fetch_start = 0, fetch_end = 0;
    ReadWindow window; // the piece's reads; the start follows the steps

private:
    void countDepth(const std::list<Read*>& reads);
    void write(const PieceFile& piece, const std::string& text);
};
