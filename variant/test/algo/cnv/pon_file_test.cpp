// The panel-of-normals file: a panel written and read back is the same
// panel, h5dump sees the layout other tools expect, and files with missing,
// mis-shaped or mistyped parts are refused with the part named.
#include "algo/cnv/pon_file.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <cmath>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/input_error.h"
#include "support/test_util.h"

namespace {

// Four raw targets; the count matrix keeps three of them (T1, T2, T4), the
// log-normal panel two (T4, T1: another order), over three samples of which
// the panel keeps two.
struct SmallPanel {
    // A deque keeps element addresses fixed as targets are appended, so the pointers in raw and in
    // the matrices stay valid.
    std::deque<Target> targets;
    std::vector<const Target*> raw;
    std::unique_ptr<TargetWeightMatrix> fnt;
    std::unique_ptr<TargetWeightMatrix> logNormals;
    std::unique_ptr<PanelOfNormals> panel;

    SmallPanel()
    {
        // Starts are held zero-based, and the file and the text dump show start + 1: 99 becomes
        // 100, 300 becomes 301, 0 becomes 1 and 1000 becomes 1001. Stops are shown unchanged.
        targets.push_back(Target{"chr1", 99, 200, 0, "T1"});
        targets.push_back(Target{"chr1", 300, 450, 0, "T2"});
        targets.push_back(Target{"chr2", 0, 80, 0, "T3"});
        targets.push_back(Target{"chr2", 1000, 1200, 0, "T4"});
        for (const Target& t : targets) raw.push_back(&t);
        fnt = std::make_unique<TargetWeightMatrix>(
            3, 3, std::vector<std::vector<double>>{{1.0, 0.5, 2.0}, {0.25, 1.5, 1.0}, {1.125, 0.75, 3.0}});
        // The count matrix leaves out T3, so its target list differs from the raw list.
        fnt->targets = {raw[0], raw[1], raw[3]};
        fnt->sampleNames = {"N1", "N2", "N3"};
        logNormals =
            std::make_unique<TargetWeightMatrix>(2, 2, std::vector<std::vector<double>>{{0.5, -0.25}, {-1.0, 2.0}});
        // The log-normal rows run T4, T1, against the raw order, so each list must keep its own
        // order through the file.
        logNormals->targets = {raw[3], raw[0]};
        logNormals->sampleNames = {"N1", "N3"};
        // 2 panel samples x 2 targets; one eigen-sample.
        panel =
            std::make_unique<PanelOfNormals>(2, 2, 2, 1, std::vector<double>{1, 2, 3, 4}, std::vector<double>{5.5, 0.5},
                                             std::vector<double>{0.1, 0.2}, std::vector<double>{7, 8}, raw);
        // The panel points at the fixture's matrices without owning them. In the text dump its
        // four values appear as the 2 x 2 inverse 1 3 / 2 4, followed by the singular values, the
        // reduced counts (2 x 1) and their inverse (1 x 2).
        panel->fntControlMatrix = fnt.get();
        panel->logNormals = logNormals.get();
        // There are three factors, one per count-matrix target, and save refuses a panel whose
        // factor count differs. There are two variances, one per panel target.
        panel->targetFactors = {1e-4, 2.5e-4, 3.75e-4};
        panel->targetVariances = {0.01, 0.02};
    }
};

// Targets read from a file are new objects, so lists are compared as contig:start-stop:name
// strings rather than as pointers.
std::vector<std::string> describe(const std::vector<const Target*>& list)
{
    std::vector<std::string> out;
    for (const Target* t : list)
        out.push_back(std::string(t->contig) + ":" + std::to_string(t->start) + "-" + std::to_string(t->stop) + ":" +
                      t->name);
    return out;
}

// Each name is copied into a std::string, so names compare by text and not by pointer.
std::vector<std::string> names(const TargetWeightMatrix& m)
{
    return std::vector<std::string>(m.sampleNames.begin(), m.sampleNames.end());
}

// Cells are compared through get, so a row-major matrix and a column-major one with equal cells
// match. A failed ASSERT returns from this helper only.
void expectSameValues(const Matrix& a, const Matrix& b)
{
    ASSERT_EQ(a.rows, b.rows);
    ASSERT_EQ(a.cols, b.cols);
    for (int32_t r = 0; r < a.rows; ++r)
        for (int32_t c = 0; c < a.cols; ++c) EXPECT_EQ(a.get(r, c), b.get(r, c)) << r << "," << c;
}

// Replaces one dataset of a panel file with another of the given shape.
void replaceDataset(const std::string& file, const std::string& path, std::vector<hsize_t> dims, bool strings)
{
    // This turns off HDF5's automatic error printing for the process, so deleting a link that is
    // not there prints nothing.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    H5Ldelete(f, path.c_str(), H5P_DEFAULT);
    const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    hid_t type = H5Tcopy(strings ? H5T_C_S1 : H5T_NATIVE_DOUBLE);
    if (strings) H5Tset_size(type, 8);
    const hid_t d = H5Dcreate2(f, path.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(d, 0);
    // Both element types are 8 bytes wide (fixed strings of size 8, or doubles), so one buffer of
    // n * 8 bytes fills either type.
    hsize_t n = 1;
    for (hsize_t x : dims) n *= x;
    std::vector<char> zeros(n * 8, '0');
    ASSERT_GE(H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, zeros.data()), 0);
    H5Dclose(d);
    H5Tclose(type);
    H5Sclose(space);
    H5Fclose(f);
}

void deleteDataset(const std::string& file, const std::string& path)
{
    const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    // Here the deletion itself must succeed, since each case that uses this helper needs the
    // dataset to be gone.
    ASSERT_GE(H5Ldelete(f, path.c_str(), H5P_DEFAULT), 0);
    H5Fclose(f);
}

// Sets value `index` of a numeric dataset of a panel file.
void setValue(const std::string& file, const std::string& path, size_t index, double value)
{
    // The whole dataset is read as doubles, one 0-based entry is changed and everything is written
    // back. The reader's messages count from 1, so index 2 shows up as value 3.
    const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    const hid_t d = H5Dopen2(f, path.c_str(), H5P_DEFAULT);
    ASSERT_GE(d, 0);
    const hid_t space = H5Dget_space(d);
    std::vector<double> values(static_cast<size_t>(H5Sget_simple_extent_npoints(space)));
    ASSERT_LT(index, values.size());
    ASSERT_GE(H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
    values[index] = value;
    ASSERT_GE(H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
    H5Sclose(space);
    H5Dclose(d);
    H5Fclose(f);
}

// Each test gets a temporary directory, and path() names files inside it.
class PanelFileTest : public testutil::TempDirTest {};

TEST_F(PanelFileTest, ReadsBackWhatItWrote)
{
    SmallPanel p;
    const std::string file = path("pon.h5");
    p.panel->save(file);
    PanelOfNormals back(file);
    // A panel read from a file owns its data and reports version 6.
    EXPECT_TRUE(back.ownsData);
    EXPECT_EQ(back.version, 6.0);
    EXPECT_EQ(back.numTargets, 2);
    EXPECT_EQ(back.numSamples, 2);
    EXPECT_EQ(back.numEigenSamples, 1);
    EXPECT_EQ(back.numSingularValues, 2);
    EXPECT_EQ(back.singularValues, p.panel->singularValues);
    EXPECT_EQ(back.targetFactors, p.panel->targetFactors);
    EXPECT_EQ(back.targetVariances, p.panel->targetVariances);
    EXPECT_EQ(describe(back.rawTargets), describe(p.raw));
    ASSERT_NE(back.fntControlMatrix, nullptr);
    ASSERT_NE(back.logNormals, nullptr);
    EXPECT_EQ(describe(back.fntControlMatrix->targets), describe(p.fnt->targets));
    EXPECT_EQ(describe(back.logNormals->targets), describe(p.logNormals->targets));
    EXPECT_EQ(names(*back.fntControlMatrix), names(*p.fnt));
    EXPECT_EQ(names(*back.logNormals), names(*p.logNormals));
    expectSameValues(*back.fntControlMatrix, *p.fnt);
    expectSameValues(*back.logNormals, *p.logNormals);
    expectSameValues(*back.logNormalsPinv, *p.panel->logNormalsPinv);
    expectSameValues(*back.reducedPon, *p.panel->reducedPon);
    expectSameValues(*back.reducedPonPinv, *p.panel->reducedPonPinv);
    // Its medians are those of the values read.
    EXPECT_EQ(back.fntControlMatrix->getRowMedians(), (std::vector<double>{1.0, 1.0, 1.125}));

    // The raw targets outlive the panel for whoever keeps its store.
    std::shared_ptr<const void> keep;
    // rawTargets of a panel read from a file point into storage held by keepAlive. Holding that
    // shared pointer after the panel is destroyed keeps the targets readable.
    std::vector<const Target*> raw;
    {
        PanelOfNormals again(file);
        keep = again.keepAlive;
        raw = again.rawTargets;
    }
    EXPECT_EQ(describe(raw), describe(p.raw));
}

TEST_F(PanelFileTest, LayoutSeenByH5dump)
{
    // The layout check needs the h5dump tool and is skipped without it.
    if (!testutil::haveTool("h5dump")) GTEST_SKIP() << "h5dump not installed";
    SmallPanel p;
    const std::string file = path("pon.h5");
    p.panel->save(file);
    const std::string tree = testutil::output("h5dump -n " + file);
    // h5dump -n lists every object. Lines containing " dataset " are counted, and the panel writes
    // exactly 18 of them.
    size_t datasets = 0;
    for (const std::string& line : testutil::lines(tree))
        if (line.find(" dataset ") != std::string::npos) ++datasets;
    EXPECT_EQ(datasets, 18u) << tree;
    for (const char* d :
         {"/version/values", "/num_target_cols/values", "/targets/block0_values", "/raw_targets/block0_values",
          "/raw_targets/index", "/log_normals_targets/block0_values", "/target_factors/values", "/target_factors/index",
          "/target_variances/block0_values", "/fnt_control_matrix/block0_values", "/fnt_control_matrix/axis0",
          "/log_normals/block0_values", "/log_normals/block0_items", "/log_normals_pinv/block0_values",
          "/reduced_pon/block0_values", "/reduced_pon/axis1", "/reduced_pon_pinv/block0_values",
          "/log_normals_singular_values/block0_values"})
        EXPECT_NE(tree.find(std::string(" dataset    ") + d + "\n"), std::string::npos) << d << "\n" << tree;

    // Starts one-based, as text; the count matrix stored samples x targets.
    const std::string targets = testutil::output("h5dump -d /raw_targets/block0_values " + file);
    // Starts are written as one-based text, so 99, 300 and 0 appear as 100, 301 and 1. Only the
    // first three raw targets are checked.
    EXPECT_NE(targets.find("\"chr1\", \"100\", \"200\", \"chr1\", \"301\", \"450\", \"chr2\", \"1\", \"80\""),
              std::string::npos)
        << targets;
    const std::string fnt = testutil::output("h5dump -d /fnt_control_matrix/block0_values " + file);
    EXPECT_NE(fnt.find("DATASPACE  SIMPLE { ( 3, 3 ) / ( 3, 3 ) }"), std::string::npos) << fnt;
    // The matrix is stored samples x targets, so the first row of the dataset is sample N1 across
    // T1, T2 and T4: 1, 0.25 and 1.125.
    EXPECT_NE(fnt.find("(0,0): 1, 0.25, 1.125,"), std::string::npos) << fnt;
    EXPECT_NE(fnt.find("H5T_IEEE_F64LE"), std::string::npos) << fnt;
    const std::string reduced = testutil::output("h5dump -d /reduced_pon/block0_values " + file);
    // The reduced panel, 2 targets by 1 eigen-sample in memory, is stored as 1 x 2.
    EXPECT_NE(reduced.find("DATASPACE  SIMPLE { ( 1, 2 ) / ( 1, 2 ) }"), std::string::npos) << reduced;
    const std::string cols = testutil::output("h5dump -d /num_target_cols/values " + file);
    EXPECT_NE(cols.find("(0): 3"), std::string::npos) << cols;
}

TEST_F(PanelFileTest, EmptyPartsReadBack)
{
    // No count matrix and no target factors, no singular values.
    SmallPanel p;
    // Without a count matrix the factors have nothing to match, and save throws before the file is
    // created.
    p.panel->fntControlMatrix = nullptr;
    p.panel->targetFactors.clear();
    p.panel->singularValues.clear();
    p.panel->numSingularValues = -1;
    const std::string file = path("pon.h5");
    // The panel targets would have no factor for calling.
    EXPECT_THROW(p.panel->save(file), RuntimeError);
    EXPECT_FALSE(testutil::fileExists(file));

    // A count matrix without targets and a panel without targets read back.
    TargetWeightMatrix emptyFnt(0, 3);
    emptyFnt.sampleNames = {"N1", "N2", "N3"};
    TargetWeightMatrix emptyLn(0, 2);
    emptyLn.sampleNames = {"N1", "N3"};
    // This panel has zero targets, two samples, numSingularValues -1 and no eigen-samples. The -1
    // survives the round trip, and the count matrix keeps 0 rows and 3 columns.
    PanelOfNormals empty(0, 2, -1, 0, {}, {}, {}, {}, p.raw);
    empty.fntControlMatrix = &emptyFnt;
    empty.logNormals = &emptyLn;
    empty.save(file);
    PanelOfNormals back(file);
    EXPECT_TRUE(back.targetFactors.empty());
    EXPECT_EQ(back.numSingularValues, -1);
    EXPECT_EQ(back.fntControlMatrix->rows, 0);
    EXPECT_EQ(back.fntControlMatrix->cols, 3);
    EXPECT_EQ(describe(back.rawTargets), describe(p.raw));

    // A panel whose factors do not match its count targets is not written.
    p.panel->fntControlMatrix = p.fnt.get();
    // One factor for three count targets is refused as well.
    p.panel->targetFactors = {1.0};
    EXPECT_THROW(p.panel->save(file), RuntimeError);
    // The earlier file is left as it was.
    EXPECT_NO_THROW(PanelOfNormals{file});
}

TEST_F(PanelFileTest, RefusesBrokenFiles)
{
    SmallPanel p;
    const std::string good = path("good.h5");
    p.panel->save(good);
    struct Case {
        const char* what;
        std::function<void(const std::string&)> spoil;
        const char* message;
    };
    // Each case gives the damage, how to make it, and the text the message must contain. The
    // damage covers deleted datasets, matrices of the wrong rank or size, numbers stored as text
    // and the reverse, a short name list, a region that cannot be parsed, and values that are not
    // positive or not finite.
    const std::vector<Case> cases = {
        {"no panel target names", [](const std::string& f) { deleteDataset(f, "/reduced_pon/axis1"); },
         "Failed to load panel target names from Panel of Normals input file "},
        {"no target factors", [](const std::string& f) { deleteDataset(f, "/target_factors/values"); },
         "Failed to load target factors (raw target count medians values) from Panel of Normals input file "},
        {"no version", [](const std::string& f) { deleteDataset(f, "/version/values"); },
         "Failed to load version from Panel of Normals input file "},
        {"matrix as a list", [](const std::string& f) { replaceDataset(f, "/log_normals/block0_values", {4}, false); },
         "dataset /log_normals/block0_values has 1 dimensions, not 2"},
        {"matrix of another width",
         [](const std::string& f) {
             // The width is 3 where the panel has 2 targets.
             replaceDataset(f, "/reduced_pon_pinv/block0_values", {1, 3}, false);
         },
         "/reduced_pon_pinv/block0_values has 3 columns for 2 targets"},
        {"too few samples",
         [](const std::string& f) {
             // There are 3 rows where the panel has 2 samples.
             replaceDataset(f, "/log_normals_pinv/block0_values", {3, 2}, false);
         },
         "/log_normals_pinv/block0_values has 3 rows for 2 samples"},
        {"numbers as text",
         [](const std::string& f) { replaceDataset(f, "/target_variances/block0_values", {2}, true); },
         "dataset /target_variances/block0_values does not hold numbers"},
        {"names as numbers", [](const std::string& f) { replaceDataset(f, "/raw_targets/index", {4}, false); },
         "dataset /raw_targets/index does not hold text"},
        {"short name list", [](const std::string& f) { replaceDataset(f, "/target_factors/index", {2}, true); },
         "/target_factors/index 2 names"},
        {"bad start", [](const std::string& f) { replaceDataset(f, "/targets/block0_values", {9}, true); },
         "is not a region"},
        // Values that would make every segment NaN or neutral.
        {"NaN target factor", [](const std::string& f) { setValue(f, "/target_factors/values", 1, NAN); },
         "in /target_factors/values is nan, not a positive number"},
        {"zero target factor", [](const std::string& f) { setValue(f, "/target_factors/values", 0, 0.0); },
         "in /target_factors/values is 0.000000, not a positive number"},
        {"NaN share", [](const std::string& f) { setValue(f, "/fnt_control_matrix/block0_values", 2, NAN); },
         "value 3 of /fnt_control_matrix/block0_values is nan, not a finite number"},
        {"infinite log ratio", [](const std::string& f) { setValue(f, "/log_normals/block0_values", 0, -INFINITY); },
         "value 1 of /log_normals/block0_values is -inf, not a finite number"},
    };
    for (const Case& c : cases) {
        // Every case reuses one file name, copied afresh from the good file.
        const std::string file = path(std::string("bad.h5"));
        ASSERT_EQ(testutil::run("cp " + good + " " + file), 0);
        c.spoil(file);
        stampPanelChecksum(file); // the edits are sound HDF5: only the layout is wrong
        try {
            PanelOfNormals panel(file);
            ADD_FAILURE() << c.what << ": read without error";
        } catch (const InputError& e) {
            // The message must name both the problem and the file.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << c.what << ": " << e.what();
        }
    }

    // A file that is no panel at all, a missing one, and a directory that
    // does not exist for writing.
    testutil::writeFile(path("text.h5"), "not hdf5\n");
    // The message names the file and what is wrong with it.
    const std::pair<std::string, std::string> unreadable[] = {
        {path("text.h5"), " is not a panel of normals (an HDF5 file written by CNV --create_pon)"},
        {path("missing.h5"), ": No such file or directory"},
    };
    // Neither path gives a panel. The message is the fixed prefix, the path and the reason, with
    // the system's error text for the missing file.
    for (const auto& [f, why] : unreadable) {
        try {
            PanelOfNormals panel(f);
            ADD_FAILURE() << f;
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()), "Error: Failed to open Panel of Normals input file. " + f + why);
        }
    }
    try {
        // Writing into a missing directory throws RuntimeError carrying the system's error text.
        p.panel->save(path("no/such/dir/pon.h5"));
        ADD_FAILURE() << "saved into a missing directory";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Failed to open Panel of Normals input file. " +
                                             path("no/such/dir/pon.h5") +
                                             " cannot be written: No such file or directory");
    }
}

TEST_F(PanelFileTest, DamagedBytesAreRefusedBeforeTheLibraryReadsThem)
{
    SmallPanel p;
    const std::string good = path("good.h5");
    p.panel->save(good);
    const std::string bytes = testutil::slurp(good);
    ASSERT_GT(bytes.size(), 2048u);
    // The HDF5 signature begins at byte 512, after the 512-byte block that the reader checks
    // first.
    EXPECT_EQ(bytes.compare(512, 4, "\x89HDF"), 0) << "the HDF5 data follows the 512-byte block";

    // The lambda returns the InputError message, or an empty string when the panel reads.
    auto refusal = [&](const std::string& data) -> std::string {
        testutil::writeFile(path("bad.h5"), data);
        try {
            PanelOfNormals panel(path("bad.h5"));
        } catch (const InputError& e) {
            return e.what();
        }
        return "";
    };
    // 64 flipped bytes in the HDF5 data, and 16 at positions spread over the
    // whole file (the block included): refused, never read by libhdf5.
    std::string flipped = bytes;
    // Bytes 1000 to 1063 are inverted; they lie in the HDF5 data because the file is longer than
    // 2048 bytes.
    for (size_t i = 0; i < 64; ++i) flipped[1000 + i] = char(~flipped[1000 + i]);
    EXPECT_NE(refusal(flipped).find("bad.h5 is damaged: its checksum does not match"), std::string::npos);
    // A step of size / 40 + 1 gives about 40 positions from byte 0 on, covering both the block and
    // the data. The condition at + 16 <= size keeps each patch inside the file, and XOR with 0x5a
    // changes every byte it touches.
    for (size_t at = 0; at + 16 <= bytes.size(); at += bytes.size() / 40 + 1) {
        std::string d = bytes;
        for (size_t i = 0; i < 16; ++i) d[at + i] = char(d[at + i] ^ 0x5a);
        EXPECT_NE(refusal(d), "") << "16 bytes at " << at;
    }
    // Dropping the last 100 bytes makes the length disagree, and the file is refused as damaged.
    EXPECT_NE(refusal(bytes.substr(0, bytes.size() - 100)).find("is damaged: it holds"), std::string::npos);
    // The bytes as written read.
    EXPECT_EQ(refusal(bytes), "");

    // An HDF5 file without the block (another program's, or a panel of an
    // earlier version): refused, since its damage could not be detected.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    // Default creation properties give no 512-byte block, so the file has no checksum to check.
    const hid_t f = H5Fcreate(path("plain.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    H5Fclose(f);
    try {
        PanelOfNormals panel(path("plain.h5"));
        ADD_FAILURE() << "a file without checksum was read";
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("plain.h5 carries no checksum"), std::string::npos) << e.what();
    }
}

TEST_F(PanelFileTest, TextDump)
{
    SmallPanel p;
    // Each file is named by the prefix plus a fixed suffix. Matrices print as in writeText, and
    // targets print one-based as tab-separated contig, start, stop and name.
    p.panel->writeText(path("dump"));
    EXPECT_EQ(testutil::slurp(path("dump_inverse.txt")), "1\t3\n2\t4\n");
    EXPECT_EQ(testutil::slurp(path("dump_reduced_counts.txt")), "0.1\n0.2\n");
    EXPECT_EQ(testutil::slurp(path("dump_reduced_counts_inverse.txt")), "7\t8\n");
    EXPECT_EQ(testutil::slurp(path("dump_singular.txt")), "5.5\n0.5\n");
    EXPECT_EQ(testutil::slurp(path("dump_targetVar.txt")), "0.01\n0.02\n");
    // Factors print in their shortest form, 1e-4 as 0.0001 and 3.75e-4 as 0.000375.
    EXPECT_EQ(testutil::slurp(path("dump_targetFactor.txt")), "0.0001\n0.00025\n0.000375\n");
    EXPECT_EQ(testutil::slurp(path("dump_logNormTargetList.txt")), "chr2\t1001\t1200\tT4\nchr1\t100\t200\tT1\n");
    EXPECT_EQ(testutil::slurp(path("dump_rawTargetList.txt")),
              "chr1\t100\t200\tT1\nchr1\t301\t450\tT2\nchr2\t1\t80\tT3\nchr2\t1001\t1200\tT4\n");
    // The target list is the count matrix's, so T3 is missing from it.
    EXPECT_EQ(testutil::slurp(path("dump_targetList.txt")),
              "chr1\t100\t200\tT1\nchr1\t301\t450\tT2\nchr2\t1001\t1200\tT4\n");
}

} // namespace
