// ApplyVarCal: filters a call set by the VQSLOD that VarCal gave its sites.
//
//   driver -r ref.fa --algo ApplyVarCal --vcf calls.vcf.gz --var_type SNP
//       --recal recal.vcf.gz --tranches_file snp.tranches --sensitivity 99 out.vcf.gz
//
// Each SNP or indel record of the input takes the INFO entries (VQSLOD,
// culprit, training flags) of the record of the recalibration VCF with the
// same position and end, and a FILTER value: the tranche its VQSLOD falls in
// (sensitivity mode) or LOW_VQSLOD below a cutoff, PASS otherwise.  Every
// other record is copied unchanged.  One model per variant type
// (--vqsr_model var_type=SNP,... --vqsr_model var_type=INDEL,...) filters
// both classes in one run.
#pragma once

#include <cfloat>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/vqsr/tranche.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_writer.h"

class IOHandle;

// One input or recalibration record being worked on.
class RecalRecord {
public:
    // Fills type, filters and info from event.
    void parse();
    // Adds a FILTER name (see the .cpp for the PASS rules).
    void addFilter(const std::string& name);
    // The record's line with FILTER and INFO rebuilt.
    void write(IOHandle* out) const;
    // The record's line as read.
    void writeOriginal(IOHandle* out) const;
    // The end used to match recalibration records: INFO END when present,
    // else the 0-based position plus the length of REF.
    int32_t end() const { return event->end; }

    int32_t type = 0; // allele-type bits: 1 SNP, 2 length change, 4 longer substitution
    const VCFCache::Event* event = nullptr;
    std::vector<std::string> filters;
    std::map<std::string, std::string> info;
};

class VQSRModel {
public:
    static constexpr double kUnset = -DBL_MAX;

    VQSRModel() = default;
    VQSRModel(const VQSRModel&) = delete;
    VQSRModel& operator=(const VQSRModel&) = delete;
    ~VQSRModel();

    // Reads the parameters; problems are printed one by one (false then).
    bool parse(const std::map<std::string, std::string>& map);
    // Reads the tranches and opens the recalibration VCF; false when its
    // settings cannot be used together (the reasons printed).  A tranches
    // or recalibration file the model cannot use is an InputError.
    bool load();
    // A copy for an engine with its own reader.
    std::unique_ptr<VQSRModel> clone() const;

    bool sensitivityMode() const { return sensitivity >= 0; }
    // The recalibration records of [from, to) of contig, indexed by position.
    void fetchStep(const char* contig, uint32_t from, uint32_t to);
    // Copies the matching recalibration record's INFO into rec and sets its
    // FILTER; true when rec changed.
    bool apply(RecalRecord& rec);
    std::string filterFor(double vqslod) const;

    std::string label;
    std::map<std::string, std::string> params;
    int32_t varType = VARTYPE_SNP;
    std::string varTypeText = "SNP";
    std::string recalPath;
    std::string tranchesPath;
    std::vector<Tranche*> tranches; // owned, descending targetTruthSensitivity
    std::unique_ptr<VCFCache> recal;
    double sensitivity = kUnset;
    double vqslodCutoff = kUnset;
    std::vector<VCFCache::Event*> stepEvents;
    std::multimap<int32_t, int32_t> eventsByPos;
};

class ApplyVarCal : public Algo {
public:
    class Engine;
    class Result : public Algo::Result, public VCFWriter::Result {
    public:
        std::string tempPath;
    };

    ApplyVarCal(const AlgoContext& ctx, int argc, char** argv);
    ~ApplyVarCal() override;
    static const AlgoSpec& spec();

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    void addStats(Stats& stats) override;

    std::vector<std::unique_ptr<VQSRModel>> models;
    std::unique_ptr<VCFWriter> writer;
    std::string outputPath;
    std::string inputPath;
    std::set<std::string> ignoreFilters;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::unique_ptr<VCFCache> input;
    std::string commandLine;

private:
    void writeHeader();
};

// The ID of a structured header line ("##KEY=<ID=...,...>"): the value of
// the first comma-separated piece (outside double quotes) that starts with
// "ID="; empty when there is none.
std::string headerLineId(const std::string& line);
