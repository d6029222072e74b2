// DEdozirerevaNovo: the somatic small-variant caller inside TNfocus.
//
// It is never listed as an algo of its own: TNfocus builds it from the
// settings its options filled (DEdozirerevaNovoBase::Param) and the sample
// and file names (DEdozirerevaNovoBase::FileParam), and drives it through
// the Algo interface.  The engines are DEdozirereva's (active loci, regions,
// assembly, pair-HMM scoring, calling) with this caller's read selection
// before scoring; the header is the somatic header of TNfocus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/somatic/dedozirereva.h"

class DEdozirerevaNovoBase : public DEdozirereva {
public:
    // The small-variant settings as TNfocus fills them (its defaults differ
    // from DEdozirereva's).
    struct Param : DEdozirerevaParam {
        Param();
        bool ann_entropy = false;
        std::string trim_primer; // the amplicon table, empty: none
        // Allele-fraction estimation settings without options.
        double significance_factor = 0.5;
        double tumor_frac_floor = 0.0;
        double normal_frac_floor = 0.2;
        int32_t syn_mode = 0; // the synthetic-mode level, 0 to 4
    };

    // The sample and file names handed with the settings.
    struct FileParam {
        std::string normal_sample;
        std::string tumor_sample;
        std::string dbsnp;
        std::string area_info;
        std::string pre_output; // the VCF to write; empty: see default_output
        std::string bam_output;
        std::vector<std::string> cosmic;
        std::vector<std::string> pon;
        bool detect_pon = false;
        std::string command_line; // quoted, for the header and the haplotype BAM
        std::string given;
        // Without pre_output: the base name of the temporary VCF made at init.
        std::string default_output;
    };

    typedef DEdozirereva::Result Result;

    DEdozirerevaNovoBase(const AlgoContext& ctx, const std::string& name, const Param& param, const FileParam& files);

    Param novo;
};

class DEdozirerevaNovo : public DEdozirerevaNovoBase {
public:
    class Engine;

    DEdozirerevaNovo(const AlgoContext& ctx, const std::string& name, const Param& param, const FileParam& files);

    void init() override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    void addHeaderLines() override;

    // The temporary base name (empty: the output path is final).
    std::string defaultOutput;
};

class DEdozirerevaNovo::Engine : public DEdozirereva::Engine {
public:
    Engine(const AlgoContext& ctx, DEdozirerevaNovo* algo);

    // Reads shorter than 30 bases are not scored; outside the synthetic
    // mode neither are tumor reads below the mapping-quality bound or with
    // their mate on another contig.
    void markPairHmmReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                          std::vector<uint32_t>& status, std::vector<double>& likelihoods) override;

    // Genotypes, filters, annotates and phases the loci of one region and
    // writes their records: tumor and normal likelihoods per status mask,
    // the high-confidence counts, QUAL and the filters of the synthetic
    // levels.
    void callRegion(const Interval& region, const Haplotype& reference, const std::list<Read*>& reads,
                    const std::vector<ReadClip>& clips, const std::vector<Allele>& regionAlleles, int mask,
                    std::vector<int32_t>& mateIndex, const std::vector<double>& likelihoods, VarMap& events,
                    std::vector<uint32_t>& status, int& phaseSpan) override;

    DEdozirerevaNovoBase::Param novo;
};
