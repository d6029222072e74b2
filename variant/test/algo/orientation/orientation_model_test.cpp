// The read orientation model and its tables: context folding, depth bins,
// the alt-table reader, the posterior, the EM fit on simulated counts and the
// prior table written and read back.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "algo/orientation/orientation_contexts.h"
#include "algo/orientation/orientation_model.h"
#include "base/input_error.h"
#include "base/table_file.h"
#include "support/test_util.h"

using namespace orientation;

namespace {

// Splits one prior-table line on tabs; in the rows, field 0 is the context, 1 its representative,
// and field 2 + s holds the prior of state s, so column 10 is state 8 (hom_ref) and column 3 is
// state 1 (f1r2_c).
std::vector<std::string> columns(const std::string& line) { return testutil::split(line, '\t'); }

} // namespace

// The 64 three-base contexts fold onto 32 representatives, each the lesser of a context and its
// reverse complement. Each context has six alternate keys, three other bases times two
// orientations, which gives 384 keys, or 192 after folding.
TEST(OrientationContexts, StrandsFoldOntoTheRepresentative)
{
    EXPECT_EQ(allContexts().size(), 64u);
    EXPECT_EQ(representativeContexts().size(), 32u);
    EXPECT_EQ(allAltKeys().size(), 384u);
    EXPECT_EQ(representativeAltKeys().size(), 192u);
    EXPECT_EQ(reverseComplement("ACG"), "CGT");
    EXPECT_EQ(contextRepresentative().at("CGT"), "ACG");
    EXPECT_EQ(contextRepresentative().at("TGT"), "ACA");
    EXPECT_EQ(representativeContexts().back(), "TCA");

    // A site seen on the other strand: complement alt, F1R2 and F2R1 swap.
    SiteStats s;
    s.context = "TGT";
    s.refCount = 5;
    s.altCount = 3;
    s.refF1R2 = 2;
    s.altF1R2 = 3;
    s.alt = 'A';
    // Folding TGT to ACA complements the alternate (A to T) and swaps orientations, so each F1R2
    // count becomes its F2R1 count: refF1R2 = 5 - 2 = 3 and altF1R2 = 3 - 3 = 0.
    toRepresentative(s);
    EXPECT_EQ(s.context, "ACA");
    EXPECT_EQ(s.alt, 'T');
    EXPECT_EQ(s.refF1R2, 3);
    EXPECT_EQ(s.altF1R2, 0);

    // Default bins, shared by pointer with every histogram below; the assertion on counts[6] shows
    // depth 7 falling into bin index 6.
    DepthBins bins;
    bins.build();
    HistogramSet alt;
    alt.init(allAltKeys(), &bins);
    alt.histograms["TGT_A_F1R2"].add(7, 4);
    alt.histograms["ACA_T_F2R1"].add(7, 1);
    // TGT_A_F1R2 is the other-strand form of ACA_T_F2R1, so its 4 examples join the 1 already
    // there for a total of 5, and the TGT key disappears.
    foldAltHistograms(alt);
    EXPECT_EQ(alt.keys.size(), 192u);
    EXPECT_EQ(alt.histograms.count("TGT_A_F1R2"), 0u);
    EXPECT_EQ(alt.histograms.at("ACA_T_F2R1").total, 5);
    EXPECT_EQ(alt.histograms.at("ACA_T_F2R1").counts[6], 5);

    HistogramSet ref;
    ref.init(allContexts(), &bins);
    ref.histograms["CGT"].add(3, 2);
    // Reference histograms fold the same way with no orientation to swap: CGT's 2 examples land on
    // ACG.
    foldRefHistograms(ref);
    EXPECT_EQ(ref.keys.size(), 32u);
    EXPECT_EQ(ref.histograms.at("ACG").total, 2);
}

TEST(OrientationContexts, SummarizePicksTheAlternateAndTheMedian)
{
    SiteStats s;
    s.context = "AGT";
    s.baseCounts[0] = 2; // A
    s.baseCounts[2] = 5; // G, the reference
    s.baseCounts[3] = 2; // T ties with A: A, the earlier, wins
    s.f1r2Counts[0] = 1;
    s.f1r2Counts[2] = 4;
    // Two mapping qualities give a median of (61 + 10) / 2 = 35, truncated. summarize then empties
    // mapQuals.
    s.mapQuals = {61, 10};
    // Depth is 2 + 5 + 2 = 9. The alternate is the most counted non-reference base, and on a tie
    // the earlier base in ACGT order wins, so A beats T.
    s.summarize();
    EXPECT_EQ(s.alt, 'A');
    EXPECT_EQ(s.refCount, 5);
    EXPECT_EQ(s.refF1R2, 4);
    EXPECT_EQ(s.altCount, 2);
    EXPECT_EQ(s.altF1R2, 1);
    EXPECT_EQ(s.depth, 9);
    EXPECT_EQ(s.medianMapQual, 35);
    EXPECT_TRUE(s.mapQuals.empty());

    SiteStats n;
    n.context = "ANT";
    n.baseCounts[0] = 3;
    // With N as the middle base, summarize reports depth 0 even though base A was counted.
    n.summarize();
    EXPECT_EQ(n.depth, 0);
}

TEST(OrientationContexts, DepthsAboveTheLastBinShareIt)
{
    DepthBins bins;
    bins.minimum = 1;
    bins.maximum = 201;
    bins.binCount = 200;
    // 200 bins over [1, 201) give one boundary per depth from 1 to 200. Depths above the last
    // boundary share bin 199, and depth 0 clamps into bin 0.
    bins.build();
    ASSERT_EQ(bins.boundaries.size(), 200u);
    EXPECT_EQ(bins.boundaries.front(), 1);
    EXPECT_EQ(bins.boundaries.back(), 200);
    EXPECT_EQ(bins.binOf(1), 0);
    EXPECT_EQ(bins.binOf(200), 199);
    EXPECT_EQ(bins.binOf(250), 199);
    EXPECT_EQ(bins.binOf(0), 0);

    // The widest bins the algo allows index every depth without wrapping.
    DepthBins wide;
    wide.minimum = 1;
    wide.maximum = maxDepthBins + 1;
    wide.binCount = maxDepthBins;
    // At maxDepthBins bins, each depth up to maxDepthBins keeps its own bin, and larger depths,
    // even 1000000, clamp to the last one instead of wrapping.
    wide.build();
    EXPECT_EQ(wide.binOf(maxDepthBins), maxDepthBins - 1);
    EXPECT_EQ(wide.binOf(maxDepthBins - 1), maxDepthBins - 2);
    EXPECT_EQ(wide.binOf(1000000), maxDepthBins - 1);
}

TEST(OrientationContexts, AltTableReader)
{
    testutil::TempDir dir;
    const std::string path = dir.write("alt.tsv", "#<METADATA>SAMPLE=T\n"
                                                  "context\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n"
                                                  "TGT\t5\t3\t2\t3\t8\tA\n"
                                                  "ACA\t4\t2\t1\t2\t6\n"          // six fields: ignored
                                                  "ACA  4 2\t1\t2\t6\tG\textra\n" // blanks separate too
                                                  "NNN\t1\t2\t0\t0\t3\tA\n"       // no context of the 64
                                                  "CCC\t9\t2\t4\t1\t11\tA\n");
    // The map holds all 32 representatives, empty or not. The TGT row is folded into ACA, which is
    // why ACA's first entry has alt T, refF1R2 5 - 2 = 3 and altF1R2 0. The six-field row is
    // skipped, the blank-separated row is read and its extra field ignored, NNN is dropped, and
    // CCC stays under its own key.
    const auto table = readAltTable("OB", path);
    EXPECT_EQ(table.size(), 32u);
    const std::vector<SiteStats>& aca = table.at("ACA");
    ASSERT_EQ(aca.size(), 2u);
    EXPECT_EQ(aca[0].alt, 'T');
    EXPECT_EQ(aca[0].altF1R2, 0);
    EXPECT_EQ(aca[0].refF1R2, 3);
    EXPECT_EQ(aca[0].depth, 8);
    EXPECT_EQ(aca[1].alt, 'G');
    EXPECT_EQ(aca[1].altCount, 2);
    ASSERT_EQ(table.at("CCC").size(), 1u);
    // A missing file is an InvalidArgument, not an empty table.
    EXPECT_THROW(readAltTable("OB", dir.file("missing.tsv")), InvalidArgument);
}

TEST(ReadOrientationModel, BetaBinomialAndPosterior)
{
    BetaBinomial b(1, 9);
    EXPECT_NEAR(b.logProbability(0, 0), 0.0, 1e-12);
    // Asking for more successes (3) than trials (2) yields NaN rather than a throw; the zero-trial
    // case has log probability 0.
    EXPECT_TRUE(std::isnan(b.logProbability(2, 3)));
    // Sums to one over k.
    double sum = 0;
    for (int k = 0; k <= 20; ++k) sum += std::exp(b.logProbability(20, k));
    EXPECT_NEAR(sum, 1.0, 1e-9);

    ReadOrientationModel m;
    m.init();
    // There are 12 states: 0-3 F1R2 A/C/G/T, 4-7 F2R1 A/C/G/T, then 8-11. With alternate T, only
    // the two T artefact states (3 and 7) and states 8 to 11 can explain the reads, and the
    // posterior over them sums to one.
    const std::vector<double> p = m.posterior("ACA", 'T', 1, 1, 10, false);
    ASSERT_EQ(p.size(), 12u);
    double total = 0;
    for (int s = 0; s < 12; ++s) {
        total += p[size_t(s)];
        const bool open = s == 3 || s == 7 || s >= 8;
        EXPECT_EQ(p[size_t(s)] > 0, open) << "state " << s;
    }
    EXPECT_NEAR(total, 1.0, 1e-9);
    // With 4 alternate reads out of 10 and the last argument set, state 8 (hom_ref) gets no
    // weight.
    EXPECT_EQ(m.posterior("ACA", 'T', 4, 4, 10, true)[8], 0.0);
    // An alternate equal to the middle base C zeroes all eight artefact states.
    const std::vector<double> same = m.posterior("ACA", 'C', 0, 0, 10, false);
    for (int s = 0; s < 8; ++s) EXPECT_EQ(same[size_t(s)], 0.0);
    // posterior only accepts representative contexts on a freshly initialised model.
    EXPECT_THROW(m.posterior("TGT", 'A', 1, 1, 10, false), RuntimeError); // not a representative
    EXPECT_EQ(ReadOrientationModel::f1r2State('N'), 13);
    // The F2R1 states start at 4, so G, the third base, maps to state 6.
    EXPECT_EQ(ReadOrientationModel::f2r1State('G'), 6);
}

TEST(ReadOrientationModel, FitWithoutDataKeepsThePseudoCounts)
{
    DepthBins bins;
    bins.build();
    HistogramSet ref, alt;
    ref.init(representativeContexts(), &bins);
    alt.init(representativeAltKeys(), &bins);
    ReadOrientationModel m;
    m.init();
    // With empty histograms and no alt table, each context keeps the init priors. For ACG that is
    // 0.1 in each of the ten states whose base is not the middle C, with states 1 and 5 at 0, so
    // the ten add up to 1.
    m.fit(ref, alt, {});
    EXPECT_TRUE(m.contexts.empty());
    const std::vector<double>& acg = m.priors.at("ACG");
    for (int s = 0; s < 12; ++s) EXPECT_DOUBLE_EQ(acg[size_t(s)], s == 1 || s == 5 ? 0.0 : 0.1) << s;
    EXPECT_EQ(m.examples.at("ACG"), 0);
}

// Sites of context AGA at depth 40: a known share carries a G>T artefact on
// F1R2 reads (allele fraction about 0.1, every alternate read F1R2), the rest
// are hom-ref with rare sequencing errors.  The fit recovers the share.
TEST(ReadOrientationModel, FitRecoversAKnownArtefactRate)
{
    struct Case {
        double rate;
        bool f1r2;
    };
    for (const Case& c : {Case{0.02, true}, Case{0.05, false}, Case{0.0, true}}) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << (c.f1r2 ? " F1R2" : " F2R1"));
        DepthBins bins;
        bins.build();
        HistogramSet ref, alt;
        ref.init(allContexts(), &bins);
        alt.init(allAltKeys(), &bins);
        ReadOrientationModel::AltTable table;
        std::mt19937 rng(17);
        // Artefact sites draw about 4 alternate reads of 40 (fraction 0.1), clean sites about 0.04
        // (error rate 0.001).
        std::binomial_distribution<int> artefactReads(40, 0.1), errorReads(40, 0.001);
        std::bernoulli_distribution isArtefact(c.rate), coin(0.5);
        const int sites = 200000, depth = 40;
        for (int i = 0; i < sites; ++i) {
            const bool artefact = isArtefact(rng);
            const int k = artefact ? artefactReads(rng) : errorReads(rng);
            // Artefact reads are all F1R2 when c.f1r2 is set and all F2R1 otherwise; error reads
            // split evenly by a coin.
            const int f = artefact ? (c.f1r2 ? k : 0) : std::binomial_distribution<int>(k, 0.5)(rng);
            const char x = artefact ? 'T' : "ACT"[rng() % 3];
            // Sites are routed as the tool stores them. Zero alternate reads go to the reference
            // histogram, one goes to the alternate histogram keyed by its base and its single
            // read's orientation, and two or more become an alt-table row.
            if (k == 0) {
                ref.histograms["AGA"].add(depth, 1);
            } else if (k == 1) {
                alt.histograms[std::string("AGA_") + x + (f == 1 ? "_F1R2" : "_F2R1")].add(depth, 1);
            } else {
                SiteStats s;
                s.context = "AGA";
                s.refCount = depth - k;
                s.altCount = k;
                s.altF1R2 = f;
                // The reference reads are split half F1R2, so only the alternate reads carry the
                // orientation signal.
                s.refF1R2 = (depth - k) / 2;
                s.depth = depth;
                s.alt = x;
                table["AGA"].push_back(s);
            }
        }
        foldRefHistograms(ref);
        foldAltHistograms(alt);
        ReadOrientationModel m;
        m.init();
        m.fit(ref, alt, table);
        const std::vector<double>& p = m.priors.at("AGA");
        // p[3] is F1R2 T and p[7] is F2R1 T. The fitted one should match the injected rate within
        // 20%, e.g. 0.02 ± 0.004, and the opposite orientation should stay near zero.
        const double got = c.f1r2 ? p[3] : p[7], other = c.f1r2 ? p[7] : p[3];
        if (c.rate > 0) {
            EXPECT_NEAR(got, c.rate, c.rate * 0.2);
        } else {
            EXPECT_LT(got, 1e-3);
        }
        EXPECT_LT(other, 1e-3);
        // examples counts every site from all three sources: 200000.
        EXPECT_EQ(m.examples.at("AGA"), sites);
    }
}

TEST(ReadOrientationModel, PriorTableRoundTrip)
{
    testutil::TempDir dir;
    ReadOrientationModel m;
    m.init();
    std::vector<double>& aca = m.priors.at("ACA");
    // State 3 is set to 0 so that its log prior is checked to be minus infinity after reading
    // back.
    aca = {0.01, 0.02, 0.03, 0.0, 0.04, 0.05, 0.06, 0.07, 0.5, 0.1, 0.08, 0.04};
    m.examples["ACA"] = 123;
    m.altExamples["ACA"] = 45;
    const std::string path = dir.file("priors.tsv");
    m.writePriorTable(path, "TUMOR", "OrientationBias");

    const std::vector<std::string> text = testutil::lines(testutil::slurp(path));
    // The file holds a metadata line, a header and 64 rows, one per context on both strands.
    ASSERT_EQ(text.size(), 66u);
    EXPECT_EQ(text[0], "#<METADATA>SAMPLE=TUMOR");
    EXPECT_EQ(text[1].size() + 1, 144u);
    std::vector<std::string> tgt, acaRow;
    for (const std::string& l : text) {
        if (l.rfind("TGT\t", 0) == 0) tgt = columns(l);
        if (l.rfind("ACA\t", 0) == 0) acaRow = columns(l);
    }
    ASSERT_EQ(tgt.size(), 16u);
    ASSERT_EQ(acaRow.size(), 16u);
    EXPECT_EQ(tgt[1], "ACA");
    // The other strand: f1r2_a of TGT is f2r1_t of ACA, f2r1_t of TGT is f1r2_a of ACA.
    EXPECT_EQ(tgt[2], acaRow[9]);
    EXPECT_EQ(tgt[9], acaRow[2]);
    EXPECT_EQ(tgt[4], acaRow[7]); // f1r2_g <- f2r1_c
    // Column 10 (state 8, hom_ref) has no orientation and is copied unchanged.
    EXPECT_EQ(tgt[10], acaRow[10]);
    // Columns 14 and 15 carry the example and alternate-example counts of the representative.
    EXPECT_EQ(tgt[14], "123");
    EXPECT_EQ(tgt[15], "45");

    ReadOrientationModel loaded;
    loaded.loadPriorTable(path, "TUMOR");
    EXPECT_EQ(loaded.priors.size(), 64u);
    for (int s = 0; s < 12; ++s) EXPECT_DOUBLE_EQ(loaded.priors.at("ACA")[size_t(s)], aca[size_t(s)]);
    EXPECT_DOUBLE_EQ(loaded.priors.at("TGT")[0], aca[7]);
    EXPECT_TRUE(std::isinf(loaded.logPriors.at("ACA")[3]));
    loaded.buildDistributions();
    // Once all 64 contexts are loaded, posterior accepts TGT, unlike on a model built by init.
    EXPECT_EQ(loaded.posterior("TGT", 'A', 3, 3, 20, true).size(), 12u);

    // A table whose metadata sample differs from the requested one is refused.
    EXPECT_THROW(loaded.loadPriorTable(path, "tumor"), InvalidArgument);
}

TEST(ReadOrientationModel, PriorTableReadErrors)
{
    testutil::TempDir dir;
    ReadOrientationModel written;
    written.init();
    const std::string good = dir.file("good.tsv");
    written.writePriorTable(good, "T", "OrientationBias");
    const std::vector<std::string> lines = testutil::lines(testutil::slurp(good));
    ASSERT_EQ(lines.size(), 66u);
    // The table with `edit` applied to each of its lines (index 0 the metadata
    // line, 1 the header, 2 on the rows); an empty result drops the line.
    auto edited = [&](const std::function<std::string(size_t, const std::string&)>& edit) {
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string l = edit(i, lines[i]);
            if (!l.empty()) out += l + "\n";
        }
        return out;
    };
    auto dropColumn = [](const std::string& l, size_t c) {
        std::vector<std::string> f = columns(l);
        f.erase(f.begin() + long(c));
        std::string out;
        for (const std::string& x : f) out += (out.empty() ? "" : "\t") + x;
        return out;
    };
    // Returns an edit that replaces field c on line index row only and leaves every other line
    // alone; index 5 is the fourth context row.
    auto setColumn = [](size_t row, size_t c, const std::string& value) {
        return [=](size_t i, const std::string& l) {
            if (i != row) return l;
            std::vector<std::string> f = columns(l);
            f[c] = value;
            std::string out;
            for (const std::string& x : f) out += (out.empty() ? "" : "\t") + x;
            return out;
        };
    };
    const std::string whole = edited([](size_t, const std::string& l) { return l; });
    struct Case {
        const char* what;
        std::string text;
        const char* error; // null: loads
    };
    const Case cases[] = {
        {"as written", whole, nullptr},
        {"without the count columns",
         edited([&](size_t i, const std::string& l) { return i == 0 ? l : dropColumn(dropColumn(l, 15), 14); }),
         nullptr},
        {"CRLF line ends", edited([](size_t, const std::string& l) { return l + "\r"; }), nullptr},
        {"a prior column left out",
         edited([&](size_t i, const std::string& l) { return i == 0 ? l : dropColumn(l, 4); }), "a header other than"},
        {"no header line", edited([](size_t i, const std::string& l) { return i == 1 ? "" : l; }),
         "a header other than"},
        {"a row with eleven priors",
         edited([&](size_t i, const std::string& l) { return i == 9 ? dropColumn(l, 4) : l; }),
         "Incomplete line in orientation bias prior table file"},
        {"a NaN prior", edited(setColumn(5, 10, "nan")), "hom_ref \"nan\" is no probability"},
        {"an infinite prior", edited(setColumn(5, 10, "inf")), "is no probability"},
        {"a negative prior", edited(setColumn(5, 3, "-0.1")), "f1r2_c \"-0.1\" is no probability"},
        {"a prior above 1", edited(setColumn(5, 10, "1.5")), "is no probability"},
        {"a word for a prior", edited(setColumn(5, 10, "x")), "is no probability"},
        {"priors that are no distribution", edited(setColumn(5, 10, "0")), "sum to 0.9"},
        {"a negative count", edited(setColumn(5, 14, "-3")), "num_examples \"-3\" is no count"},
        {"an unknown context", edited(setColumn(5, 0, "NNN")), "\"NNN\" is no reference context"},
        {"header only", lines[0] + "\n" + lines[1] + "\n", "no row for the context AAA (0 of the 64 contexts)"},
        {"cut at a line end", edited([](size_t i, const std::string& l) { return i < 20 ? l : ""; }),
         "(18 of the 64 contexts)"},
        {"cut inside a number", whole.substr(0, whole.size() - 5), "the file is cut short"},
        {"no metadata line", edited([](size_t i, const std::string& l) { return i == 0 ? "" : l; }),
         "no #<METADATA>SAMPLE= line before the rows"},
        {"nothing at all", "", "Empty orientation bias prior table file"},
        {"two rows for one context",
         edited([&](size_t i, const std::string& l) { return i == 5 ? l + "\n" + setColumn(5, 0, "ACA")(5, l) : l; }),
         "a second row for the context ACA"},
        {"another sample", "#<METADATA>SAMPLE=N\n" + whole.substr(whole.find('\n') + 1),
         "does not match tumor sample name"},
        {"a NUL byte", std::string("#<METADATA>SAMPLE=T\n\0\0\0", 23), "a NUL byte"},
        {"one endless line", lines[0] + "\n" + std::string(TableFile::kMaxLine + 10, 'A') + "\n", "a line longer than"},
    };
    // Each case rewrites the same t.tsv and loads it into a fresh model. Loadable cases must
    // reproduce the written ACA priors; failing ones may throw any Exception whose text holds the
    // expected fragment.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.write("t.tsv", c.text);
        ReadOrientationModel m;
        if (c.error == nullptr) {
            EXPECT_NO_THROW(m.loadPriorTable(path, "T"));
            EXPECT_EQ(m.priors.size(), 64u);
            EXPECT_EQ(m.priors.at("ACA"), written.priors.at("ACA"));
            continue;
        }
        try {
            m.loadPriorTable(path, "T");
            ADD_FAILURE() << "loaded";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    ReadOrientationModel m;
    // A missing file is an InputError, unlike readAltTable's InvalidArgument.
    EXPECT_THROW(m.loadPriorTable(dir.file("none.tsv"), "T"), InputError);
    // A device that never ends a line is refused, not read forever.
    EXPECT_THROW(m.loadPriorTable("/dev/zero", "T"), InputError);
}

// A table that cannot be completed is an error, never a quiet success.
TEST(ReadOrientationModel, FailedCloseOfThePriorTableIsReported)
{
    ReadOrientationModel m;
    m.init();
    try {
        // /dev/full takes the buffered writes and fails only when the data is flushed, so the
        // error must come from the close and name the file.
        m.writePriorTable("/dev/full", "T", "OrientationBias");
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to close file /dev/full"), std::string::npos) << e.what();
    }
    testutil::TempDir dir;
    // An unopenable path is also reported, checked only as some Exception.
    EXPECT_THROW(m.writePriorTable(dir.file("no/such/dir/p.tsv"), "T", "OrientationBias"), Exception);
}
