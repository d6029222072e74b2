// TNfocus's options in the process: a merge run reads every option without
// inputs and builds no caller, so the settings can be looked at as the
// options left them.  The rows applied after the command line follow the
// table's order whatever the command line's order: an option overrides the
// synthetic settings, min_maq_sv the mapping quality min_map_qual gave the
// structural-variant stage, a primer table the clip_by_minbq option.
#include "algo/somatic/tnfocus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace {

// Builds a TNfocus from the options followed by a merge run ("--merge out.vcf.gz part1.vcf.gz"),
// so every option is parsed without a reference or bam files. The context is static, so it lives
// until the program ends and outlasts each returned object.
std::unique_ptr<TNfocus> parsed(std::vector<std::string> options)
{
    static AlgoContext ctx;
    ctx.mode = MODE_NON_TRAVERSAL;
    std::vector<std::string> args = {"TNfocus"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--merge", "out.vcf.gz", "part1.vcf.gz"});
    std::vector<char*> argv;
    // Each entry points into a string of args, which stays alive until the constructor returns;
    // the trailing nullptr ends argv as in main, and the count passed excludes it.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return std::make_unique<TNfocus>(ctx, int(args.size()), argv.data());
}

} // namespace

TEST(TNfocusOptionOrder, LaterRowsOverrideWhateverTheCommandLineOrder)
{
    // Both command-line orders must give the same settings.
    for (const std::vector<std::string>& opts :
         {std::vector<std::string>{"--min_map_qual", "30", "--min_maq_sv", "20"},
          std::vector<std::string>{"--min_maq_sv", "20", "--min_map_qual", "30"}}) {
        const auto t = parsed(opts);
        // min_maq_sv's 20 beats the 30 that min_map_qual gave the structural-variant stage, in
        // either order.
        EXPECT_EQ(t->svParam.min_maq_sv, 20) << opts[0];
        EXPECT_TRUE(t->svParam.min_map_qual_given);
        // One min_map_qual sets three small-variant fields: min_map_qual, calc_min_map_qual and
        // fg.minMapQual.
        EXPECT_EQ(t->smallParam.min_map_qual, 30);
        EXPECT_EQ(t->smallParam.calc_min_map_qual, 30);
        EXPECT_EQ(t->smallParam.fg.minMapQual, 30);
    }
    const auto alone = parsed({"--min_maq_sv", "20"});
    EXPECT_EQ(alone->svParam.min_maq_sv, 20);
    // Without --min_map_qual the given flag stays false, and the small-variant stage keeps its own
    // value.
    EXPECT_FALSE(alone->svParam.min_map_qual_given);
    EXPECT_EQ(alone->smallParam.min_map_qual, 20); // the block's default

    const auto primer = parsed({"--trim_primer", "p.txt", "--clip_by_minbq", "0"});
    EXPECT_TRUE(primer->smallParam.clip_by_minbq);
    EXPECT_EQ(primer->smallParam.trim_primer, "p.txt");
    EXPECT_FALSE(parsed({"--clip_by_minbq", "0"})->smallParam.clip_by_minbq);
}

TEST(TNfocusOptionOrder, SyntheticModeSettingsYieldToOptions)
{
    // SYN_THRESHOLDS is global and --snv:syn_max_pv writes into it, so it is saved first and
    // restored after each check to keep other tests unaffected.
    const SynThresholds saved = SYN_THRESHOLDS;
    const auto syn = parsed({"--syn_mode", "--snv:syn_max_pv", "0.25"});
    EXPECT_EQ(syn->synLevel, 4);
    EXPECT_EQ(syn->sv_mask_ext, 1000);
    EXPECT_EQ(syn->smallParam.min_map_qual, 6);
    EXPECT_EQ(syn->svParam.min_maq_sv, 6);
    EXPECT_FALSE(syn->svParam.min_map_qual_given);
    EXPECT_EQ(syn->smallParam.pcr_indel_model, 0);
    EXPECT_EQ(syn->smallParam.assemble_mode, 4);
    EXPECT_EQ(syn->smallParam.max_error_per_read, 3.0);
    EXPECT_EQ(syn->svParam.syn_mode, 1);
    EXPECT_EQ(syn->smallParam.filter_flags & (DEDO_NO_MAPQ_CAP | DEDO_IGNORE_NORMAL_LOD_LOC),
              DEDO_NO_MAPQ_CAP | DEDO_IGNORE_NORMAL_LOD_LOC);
    EXPECT_EQ(SYN_THRESHOLDS.value[SynThresholds::SNV][4], 0.25);
    SYN_THRESHOLDS = saved;

    // --syn_mode comes last here, yet each option given explicitly keeps its value over the
    // synthetic one; HOSTILE reads as model 1.
    const auto given = parsed({"--pcr_indel_model", "HOSTILE", "--min_map_qual", "30", "--no_mapq_cap", "0",
                               "--sv_mask_ext", "7", "--syn_mode"});
    EXPECT_EQ(given->smallParam.pcr_indel_model, 1);
    EXPECT_EQ(given->smallParam.min_map_qual, 30);
    // The structural-variant stage follows min_map_qual's 30 rather than the synthetic 6.
    EXPECT_EQ(given->svParam.min_maq_sv, 30);
    EXPECT_EQ(given->smallParam.filter_flags & DEDO_NO_MAPQ_CAP, 0);
    EXPECT_EQ(given->sv_mask_ext, 7);

    // Outside the synthetic mode the thresholds are neither read nor kept.
    const auto plain = parsed({"--snv:syn_max_pv", "-1"});
    EXPECT_EQ(plain->synLevel, 0);
    // A -1 threshold, refused under --syn_mode, passes here without touching the table.
    EXPECT_EQ(plain->sv_mask_ext, 0);
    EXPECT_EQ(SYN_THRESHOLDS.value[SynThresholds::SNV][4], saved.value[SynThresholds::SNV][4]);
    SYN_THRESHOLDS = saved;
}

TEST(TNfocusOptionOrder, ListsDetectorsAndRepeatedOptions)
{
    // A leading '+' adds 35 to the default sizes 10 and 25.
    const auto kmers = parsed({"--kmer_sizes", "+35"});
    EXPECT_EQ(kmers->smallParam.kmer_sizes, (std::vector<int32_t>{10, 25, 35}));
    // Detector names match without regard to case, and the later enable undoes the earlier
    // disable.
    const auto both = parsed({"--disable_detector", "SV", "--enable_detector", "sv"});
    EXPECT_FALSE(both->svDisabled);
    EXPECT_FALSE(both->smallDisabled);
    // A repeated --pon keeps only its last file; -d is the short form of --dbsnp.
    const auto last = parsed({"--pon", "a.vcf.gz", "--pon", "b.vcf.gz", "-d", "db.vcf.gz", "--normal_sample", "N"});
    EXPECT_EQ(last->smallFiles.pon, (std::vector<std::string>{"b.vcf.gz"}));
    EXPECT_EQ(last->smallFiles.dbsnp, "db.vcf.gz");
    EXPECT_EQ(last->svFiles.normal_sample, "N");
    // --given disables the structural-variant detector; only the size bound given explicitly has
    // its _given flag set.
    const auto given = parsed({"--given", "g.vcf.gz", "--MaxSVSize", "5000"});
    EXPECT_TRUE(given->svDisabled);
    EXPECT_TRUE(given->svParam.MaxSVSize_given);
    EXPECT_EQ(given->svParam.MaxSVSize, 5000);
    EXPECT_FALSE(given->svParam.MinSVSize_given);
    // Disabling both detectors makes the constructor throw InvalidArgument.
    EXPECT_THROW(parsed({"--disable_detector", "sv,snv_indel"}), InvalidArgument);
}

TEST(TNfocusOptionOrder, NumbersReadAsStrtolReadsThem)
{
    // Base-0 parsing: "010" is octal 8, " 0x1f " hex 31 despite the spaces, "0x20" is 32; zeros
    // and a negative threshold are accepted, and "1e1" reads as the double 10.
    const auto t = parsed({"--resample_depth", "010", "--max_locus_gap", " 0x1f ", "--fg_max_haplotype", "0",
                           "--phmm_chunk_size", "0", "--kmer_sizes", "255,0x20", "--fg_extend_softclip", "1",
                           "--fg_extend_softclip_thresh", "-30", "--min_tumor_lod", "1e1"});
    EXPECT_EQ(t->smallParam.resample_depth, 8);
    EXPECT_EQ(t->svParam.max_locus_gap, 31);
    EXPECT_EQ(t->smallParam.fg.fg_max_haplotype, 0);
    EXPECT_EQ(t->smallParam.phmm_chunk_size, 0);
    EXPECT_EQ(t->smallParam.kmer_sizes, (std::vector<int32_t>{255, 32}));
    EXPECT_TRUE(t->smallParam.fg.fg_extend_softclip);
    EXPECT_EQ(t->smallParam.fg.fg_extend_softclip_thresh, -30);
    EXPECT_FLOAT_EQ(t->smallParam.min_tumor_lod, 10.0f);
}
