// The "Razed" algo: marks (or with rmdup removes) duplicate reads in one pass
// over a coordinate-sorted input, with the score-info file of LocusCollector
// telling it about mates that lie outside each step's window.  Besides
// marking it can fix mate fields (fun fixmate), flag the reads named in
// lists (dup_read_name), write the names of the duplicates instead of reads
// (output_dup_read_name), produce the score-info file itself (fun
// score_info), and merge the partial metrics files of sharded runs (merge).
//
// Reads are written through a child ReadWriter (algo/frame/child_algos.h), one part
// per piece, and the score-info file through a child LocusCollector;
// the per-piece counters are added up on the merger thread and finish writes
// the duplicate metrics with the estimated library size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/frame/child_algos.h"
#include "algo/frame/part_file.h"
#include "algo/razed/dup_metrics.h"
#include "algo/razed/listed_names.h"
#include "algo/razed/locus_collector.h"
#include "algo/razed/mark_dup.h"
#include "algo/razed/mate_info.h"
#include "algo/rewrite/read_writer_algo.h"

class IOHandle;
class ReadFilter;
class StringMdbSet;
class VCFCache;
struct bam1_t;

class Razed : public Algo {
public:
    enum Function : int32_t { kScoreInfo = 0, kRazed = 1, kFixmate = 2, kNameList = 3 };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, Razed* algo);
        ~Engine() override;
        ReadWindow prepare() override;
        Locus exec(Locus from, Locus to) override;
        void exec_no_coor() override;
        std::unique_ptr<Algo::Result> result() override;

        void processReads(Locus from, Locus to);
        void razedReads(const RangeBounds& range);
        void fixMateReads(const RangeBounds& range);
        void markListedReads(const RangeBounds& range);
        void writeBam(bam1_t* record);
        // Applies the read's mate fix to the record, counting what changed.
        void applyFix(size_t i, bam1_t* record, DupCounters& c);
        int32_t libraryOf(const Read* r) const;

        Razed* owner;
        // The child algos' engines; the read writer's, when there is one.
        std::unique_ptr<ChildAlgos::Engines> children;
        ReadWriterAlgo::Engine* writerEngine = nullptr;
        std::vector<DupCounters> counters;
        std::vector<Histogram> histograms;
        PieceFile dupNames; // the piece's duplicate names, opened at the first one
        std::vector<Read*> reads;
        RangeDecisions decisions;
        MateInfoByVCF mateInfo;
        std::vector<std::unique_ptr<VCFCache>> scoreCaches;
        std::unique_ptr<ReadFilter> nameFilter; // function 3
        bam1_t* record = nullptr;
    };

    class Result : public Algo::Result {
    public:
        std::vector<std::unique_ptr<Algo::Result>> childResults;
        std::vector<DupCounters> counters;
        std::vector<Histogram> histograms;
        std::string dupNameFile;
        uint64_t mateLookups = 0;
        uint64_t mateHits = 0;
    };

    Razed(const AlgoContext& ctx, int argc, char** argv);
    ~Razed() override;
    static const AlgoSpec& spec();
    // Adds the partial metrics files to the totals written by finish().
    void mergeParts(const std::string& output, const std::vector<std::string>& parts) override;

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    void destroyEngine(std::unique_ptr<Algo::Engine> engine, int index) override;
    bool ignoreNoCoor() override { return collector ? collector->ignoreNoCoor() : false; }
    // Duplicates are found by positions, names and qualities, and reads are
    // written from their records.
    bool readsBases() const override { return false; }
    // Reads outside the piece are only the neighbours that marking and mate
    // fixing compare with (a step writes the reads that start in it).
    bool keysOutsidePiece() const override { return true; }
    void addStats(Stats& stats) override;

    // At most one child: the read writer of the reads, or the collector of
    // the score-info file (fun score_info).  Both pointers are into children.
    ChildAlgos children;
    ReadWriterAlgo* readWriter = nullptr;
    LocusCollector* collector = nullptr;
    ReadWriterAlgo::Settings writerSettings;
    LocusCollector::Settings collectorSettings;
    std::string commandLine;
    RazedParams params;
    uint32_t readMask = 0x20B04;
    int32_t function = kRazed;
    int32_t rmdup = 0;
    int32_t fixmate = 0;
    int32_t fixisize = 0;
    int32_t opticalDupPixDist = 100;
    int32_t opticalDupHistogram = 0;
    bool merge = false;
    LibraryMetrics totals;
    // Reads whose far mate was looked up in the score files, and found;
    // checked only for score files that do not name their read groups.
    bool countHits = false;
    uint64_t mateLookups = 0;
    uint64_t mateHits = 0;
    std::string metricsPath;
    std::vector<std::string> scoreInfoPaths;
    std::vector<std::unique_ptr<VCFCache>> scoreCaches;
    std::vector<int32_t> rgLibrary;
    std::string dupNameOutput;
    bool outputDupReadName = false;
    IOHandle* dupNameText = nullptr;
    std::string dupNameWritten; // where the name list is written until the run ends
    StringMdbSet* dupNameSet = nullptr;
    std::vector<std::string> dupReadNameFiles;
    ListedNames listedNames;
};
