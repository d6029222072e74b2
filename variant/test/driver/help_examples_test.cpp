// The option forms that the help texts show as examples are accepted by the
// program: each is looked up in the help it belongs to and then run, with
// its placeholders filled in, on the example data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

std::string helpOf(const std::vector<std::string>& args)
{
    const testutil::SpawnResult r = testutil::runDriver(args);
    EXPECT_EQ(0, r.status) << r.err;
    return r.err + r.out;
}

} // namespace

TEST(HelpExamples, ShownFormsAreAccepted)
{
    testutil::TempDir dir("rv_help_examples");
    const std::string ref = kExample + "ref.fa";
    const std::string bam = kExample + "reads2.bam";
    const std::string names = dir.write("names.txt", "no_such_read\n");
    // Twenty targets of 1000 bases for the copy-number forms.
    std::string bed;
    for (int i = 0; i < 20; ++i)
        bed +=
            (i < 14 ? "chrA\t" + std::to_string(2000 + 8000 * i) : "chrB\t" + std::to_string(2000 + 8000 * (i - 14))) +
            "\t" + std::to_string((i < 14 ? 3000 + 8000 * i : 3000 + 8000 * (i - 14))) + "\tT" + std::to_string(i) +
            "\n";
    const std::string targets = dir.write("targets.bed", bed);

    // A recalibration table for the QualCalFilter form.
    testutil::SpawnResult qc = testutil::runDriver(
        {"-t", "2", "-r", ref, "-i", bam, "--algo", "QualCal", "-k", kExample + "known.vcf.gz", dir / "recal.txt"});
    ASSERT_EQ(0, qc.status) << qc.err;

    // A read filter form runs as the only filter of a ReadWriter run.
    auto withFilter = [&](const std::string& spec) {
        return std::vector<std::string>{"-t",
                                        "2",
                                        "-r",
                                        ref,
                                        "-i",
                                        bam,
                                        "--interval",
                                        "chrB:1-20000",
                                        "--read_filter",
                                        spec,
                                        "--algo",
                                        "ReadWriter",
                                        dir / "filtered.bam"};
    };
    struct Example {
        std::vector<std::string> help; // the driver arguments that print the help
        std::string shown;             // the form as the help shows it
        std::vector<std::string> run;  // a run that uses it, placeholders filled
    };
    const std::vector<Example> examples = {
        {{"--help", "read_filter", "ReadFlagFilter"},
         "--read_filter ReadFlagFilter,0x2:0x2",
         withFilter("ReadFlagFilter,0x2:0x2")},
        {{"--help", "read_filter", "ReadFlagFilter"},
         "--read_filter ReadFlagFilter,12:0",
         withFilter("ReadFlagFilter,12:0")},
        {{"--help", "read_filter", "WellformedReadFilter"},
         "--read_filter WellformedReadFilter,12:0",
         withFilter("WellformedReadFilter,12:0")},
        {{"--help", "read_filter", "MapQualFilter"},
         "--read_filter MapQualFilter,min_map_qual=INT,max_map_qual=INT",
         withFilter("MapQualFilter,min_map_qual=20,max_map_qual=60")},
        {{"--help", "read_filter", "ReadLengthFilter"},
         "--read_filter ReadLengthFilter,min_read_len=INT,max_read_len=INT",
         withFilter("ReadLengthFilter,min_read_len=50,max_read_len=150")},
        {{"--help", "read_filter", "OverclippingFilter"},
         "--read_filter OverclippingFilter,min_align_len=INT,count_both_ends=true/false",
         withFilter("OverclippingFilter,min_align_len=30,count_both_ends=false")},
        {{"--help", "read_filter", "ClipPalindromeReadTransform"},
         "--read_filter ClipPalindromeReadTransform,min_palindrome_size=INT,min_match_fraction=FLOAT",
         withFilter("ClipPalindromeReadTransform,min_palindrome_size=5,min_match_fraction=0.9")},
        {{"--help", "read_filter", "AlgoFlagFilterModifier"},
         "--read_filter AlgoFlagFilterModifier,drop=xxx,pass=yyy",
         withFilter("AlgoFlagFilterModifier,drop=DUP,pass=SECONDARY")},
        {{"--help", "read_filter", "ReadNameFilter"},
         "--read_filter ReadNameFilter,read_name=NAME1|NAME2,read_name_file=FILE1|FILE2,include=true/false,"
         "exclude=true/false,mark_dup",
         withFilter("ReadNameFilter,read_name=r1|r2,read_name_file=" + names + ",include=false,exclude=true,mark_dup")},
        {{"--help", "read_filter", "QualCalFilter"},
         "--read_filter QualCalFilter,table=qctable_file,prior=FLOAT,min_qual=INT,indel=true/false,levels=l1/l2/l3,"
         "rounding_down=true/false,keep_oq=true/false",
         withFilter("QualCalFilter,table=" + dir / "recal.txt" +
                    ",prior=0,min_qual=6,indel=true,levels=10/20/30,rounding_down=false,keep_oq=true")},
        {{"--help", "algo", "LocusCollector"},
         "--algo LocusCollector --fun score_info",
         {"-t", "2", "-r", ref, "-i", bam, "--algo", "LocusCollector", "--fun", "score_info", dir / "score.txt.gz"}},
        {{"--help", "algo", "Razed"},
         "--algo Razed --score_info score.txt[.gz]",
         {"-t", "2", "-r", ref, "-i", bam, "--algo", "Razed", "--score_info", dir / "score.txt.gz", dir / "dedup.bam"}},
        {{"--help", "algo", "RNASplitReadsAtJunction"},
         "--algo RNASplitReadsAtJunction --reassign_mapq 255:60",
         {"-t", "2", "-r", ref, "-i", bam, "--algo", "RNASplitReadsAtJunction", "--reassign_mapq", "255:60",
          dir / "split.bam"}},
        {{"--help", "algo", "GCBias"},
         "--algo GCBias --summary gc_summary.txt gc_metrics.txt",
         {"-t", "2", "-r", ref, "-i", bam, "--algo", "GCBias", "--summary", dir / "gc_summary.txt",
          dir / "gc_metrics.txt"}},
        {{"--help", "algo", "HsMetricAlgo"},
         "--algo HsMetricAlgo --targets_list targets --baits_list baits",
         {"-t", "2", "-r", ref, "-i", bam, "--algo", "HsMetricAlgo", "--targets_list", targets, "--baits_list", targets,
          dir / "hs_metrics.txt"}},
        {{"--help", "algo", "CNV"},
         "--target target.bed \\\n         --create_pon output_PoN.h5",
         {"-t", "2", "-r", ref, "-i", kExample + "reads.bam", "-i", bam, "-i", kExample + "germline.bam", "--algo",
          "CNV", "--target", targets, "--create_pon", dir / "pon.h5"}},
        {{"--help", "algo", "CNV"},
         "--algo CNV [algo_options] \\\n         --pon input_pon.h5 output_vcall",
         {"-t", "2", "-r", ref, "-i", kExample + "tumor.bam", "--algo", "CNV", "--pon", dir / "pon.h5",
          dir / "tumor.seg"}},
    };
    for (const Example& e : examples) {
        SCOPED_TRACE(e.shown);
        const std::string help = helpOf(e.help);
        EXPECT_NE(help.find(e.shown), std::string::npos) << help;
        const testutil::SpawnResult r = testutil::runDriver(e.run);
        EXPECT_EQ(0, r.status) << r.err;
    }
}

// Help for names that are not there says so; the spellings of the flag
// filter's help are the program's (its "Exmaples" included).
TEST(HelpExamples, UnknownNamesAreReported)
{
    // The other names are still answered; the unknown one fails the request.
    const testutil::SpawnResult r = testutil::runDriver({"--help", "read_filter", "NoSuchFilter", "MapQualFilter"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(r.err.find("Error: Unknown ReadFilter NoSuchFilter;"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--read_filter MapQualFilter,"), std::string::npos) << r.err;

    const std::string flags = helpOf({"--help", "read_filter", "ReadFlagFilter"});
    EXPECT_NE(flags.find("  Exmaples:\n"), std::string::npos) << flags;
    // The form the help once showed is not an option of the driver.
    const testutil::SpawnResult old =
        testutil::runDriver({"--ReadFlagFilter", "0x2:0x2", "--algo", "ReadWriter", "x.bam"});
    EXPECT_EQ(1, old.status);
    EXPECT_EQ(flags.find("\t--ReadFlagFilter"), std::string::npos) << flags;
}

// Help lines are the program's own words, spelled as it has always spelled
// them: scripts and users compare them.
TEST(HelpExamples, HelpLinesKeepTheirWording)
{
    const struct {
        std::vector<std::string> help;
        std::string line;
    } cases[] = {
        {{"--help", "algo", "TNfilter"}, "  strand_bias           Model-based strad bias artifact Filter\n"},
        // The slippage filter's options in their own order.
        {{"--help", "algo", "TNfilter"},
         "      --slippage_rate   Slippage rate in likely area (Default: 0.1)\n      --min_slippage_length\n"},
        {{"--help", "read_filter", "MalformedReadFilter"}, "  Exmaples:\n"},
        {{"--help", "read_filter", "ReadFlagFilter"},
         "  that reads will pass through if (mask & flag) is one of the listed values.\n"},
    };
    for (const auto& c : cases) {
        const std::string help = helpOf(c.help);
        EXPECT_NE(help.find(c.line), std::string::npos) << c.line << "\n" << help;
    }
}

// Usages that list only some options end by pointing to the README section
// that has them all, and that section is there and names the options the
// usage leaves out; so does the driver's own usage.
TEST(HelpExamples, ShortUsagesPointToTheManual)
{
    const std::string readme = testutil::slurp(std::string(RAVELITH_SOURCE_DIR) + "/README.md");
    const std::string metrics = "Read metrics: AlignmentStat, MeanQualityByCycle, QualDistribution, "
                                "BaseDistributionByCycle, QualityYield, InsertSizeMetricAlgo";
    const struct {
        std::vector<std::string> help;
        std::string section;
        std::vector<const char*> unlisted; // options documented in the README only
    } cases[] = {
        {{"--help", "algo", "Zuvurerove"}, "Zuvurerove", {"--fg_min_depth"}},
        {{"--help", "algo", "Razed"}, "Razed", {"--fun"}},
        {{"--help", "algo", "QualCal"}, "QualCal", {"--chunk_size"}},
        {{"--help", "algo", "LocusCollector"}, "LocusCollector", {"--readahead"}},
        {{"--help", "algo", "ReadWriter"}, "ReadWriter", {"--output_format"}},
        {{"--help", "algo", "SVSolver"}, "SVSolver", {"--max_overlap"}},
        {{"--help", "algo", "DEdozirereva"},
         "DEdozirereva",
         {"--max_normal_alt_cnt", "--kmer_sizes", "--assemble_mode", "--clip_by_minbq"}},
        {{"--help", "algo", "TNfocus"},
         "TNfocus",
         {"--kmer_sizes", "--assemble_mode", "--min_base_qual_asm", "--sv_map_cmd"}},
        {{"--help", "algo", "VIzozeruvere2"}, "VIzozeruvere2", {"--bam_output"}},
        {{"--help", "algo", "TNcnv"}, "TNcnv", {"--read_flag_mask"}},
        {{"--help", "algo", "AlignmentStat"}, metrics, {}},
        // -h before --algo prints the same usage.
        {{"-h", "--algo", "DEdozirereva"}, "DEdozirereva", {"--max_normal_alt_cnt"}},
        {{"--help"},
         "Driver options",
         {"--shard", "--traverse_param", "--progress", "--replace_rg", "--passthru", "--query_error_format"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.help.back());
        const std::string help = helpOf(c.help);
        const std::string pointer = "\nAll options: README.md, section \"" + c.section + "\".\n";
        ASSERT_GE(help.size(), pointer.size());
        EXPECT_EQ(help.substr(help.size() - pointer.size()), pointer) << help;
        const size_t at = readme.find("\n## " + c.section + "\n") != std::string::npos
                              ? readme.find("\n## " + c.section + "\n")
                              : readme.find("\n### " + c.section + "\n");
        ASSERT_NE(at, std::string::npos);
        const size_t end = readme.find("\n##", at + 5);
        for (const char* o : c.unlisted) {
            EXPECT_EQ(help.find(std::string(o) + " "), std::string::npos) << o << " is listed already";
            EXPECT_NE(readme.substr(at, end - at).find(o), std::string::npos) << o;
        }
    }
}

// Every algo the listing names, and the hidden ones that have a section,
// ends its usage with the pointer to a section the README has.
TEST(HelpExamples, EveryUsageNamesAnExistingSection)
{
    const std::string readme = testutil::slurp(std::string(RAVELITH_SOURCE_DIR) + "/README.md");
    const std::string listing = helpOf({"--help", "algo"});
    std::vector<std::string> names = {"VariantEvaluator", "TNModelTrain", "DNAModelTrain", "TNcnv"};
    for (size_t at = listing.find("\n  "); at != std::string::npos; at = listing.find("\n  ", at + 1)) {
        const std::string name = listing.substr(at + 3, listing.find('\n', at + 1) - at - 3);
        if (name.find(' ') == std::string::npos) names.push_back(name);
    }
    ASSERT_GT(names.size(), 30u) << listing;
    const std::string lead = "\nAll options: README.md, section \"";
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string help = helpOf({"--help", "algo", name});
        const size_t at = help.rfind(lead);
        ASSERT_NE(at, std::string::npos) << help;
        const std::string tail = help.substr(at + lead.size());
        ASSERT_EQ(tail.substr(tail.size() - 3), "\".\n") << help;
        const std::string section = tail.substr(0, tail.size() - 3);
        EXPECT_NE(section.find(name), std::string::npos);
        EXPECT_NE(readme.find("\n### " + section + "\n"), std::string::npos) << section;
    }
}
