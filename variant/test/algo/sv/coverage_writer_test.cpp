// Depth files made during the pass: pieces written from several threads in
// any order read back as one file per sample and contig, under private
// unique names, removed at the end unless kept; writes outside the contig
// are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/sv/coverage_reader.h"
#include "algo/sv/coverage_writer.h"
#include "base/error.h"
#include "support/test_util.h"

namespace {

class CoverageFiles : public testutil::TempDirTest {};

// Depth of sample s at 0-based position p of contig c in the test's layout.
uint32_t depthAt(size_t s, int c, uint32_t p)
{
    return uint32_t(s * 1000 + c * 100 + p % 97) + (p % 7 == 0 ? 70000 : 0);
}

TEST_F(CoverageFiles, PiecesInAnyOrderReadBackAsOneFile)
{
    const std::vector<std::pair<std::string, uint32_t>> contigs = {{"chr1", 5000}, {"chr2", 1234}};
    std::vector<std::string> prefixes;
    {
        CoverageWriter w(tmp_.path, {"sv_normal_pileup", "sv_tumor_pileup"}, false);
        prefixes = w.prefixes();
        ASSERT_EQ(prefixes.size(), 2u);
        for (size_t s = 0; s < 2; ++s) {
            // Unique names in the directory, beginning with the stem.
            EXPECT_EQ(prefixes[s].rfind(path(s == 0 ? "sv_normal_pileup_" : "sv_tumor_pileup_"), 0), 0u) << prefixes[s];
        }
        // Pieces of 100 bases (the last ones shorter), shuffled over four
        // threads; chr2's first 200 bases are never written.
        struct Piece {
            size_t sample;
            int contig;
            uint32_t start, length;
        };
        std::vector<Piece> pieces;
        for (size_t s = 0; s < 2; ++s)
            for (int c = 0; c < 2; ++c)
                for (uint32_t at = c == 1 ? 200 : 0; at < contigs[size_t(c)].second; at += 100)
                    pieces.push_back(Piece{s, c, at, std::min<uint32_t>(100, contigs[size_t(c)].second - at)});
        std::shuffle(pieces.begin(), pieces.end(), std::mt19937(5));
        std::vector<std::thread> threads;
        for (size_t t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (size_t i = t; i < pieces.size(); i += 4) {
                    const Piece& p = pieces[i];
                    std::vector<uint32_t> d(p.length);
                    for (uint32_t k = 0; k < p.length; ++k) d[k] = depthAt(p.sample, p.contig, p.start + k);
                    w.write(p.sample, contigs[size_t(p.contig)].first, contigs[size_t(p.contig)].second, p.start, d);
                }
            });
        for (std::thread& t : threads) t.join();

        CoverageReader reader[2];
        for (size_t s = 0; s < 2; ++s) {
            uint64_t sum = 0, n = 0;
            for (int c = 0; c < 2; ++c) {
                const auto& [name, length] = contigs[size_t(c)];
                const std::string file = CoverageReader::path(prefixes[s], name);
                struct stat st;
                ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
                EXPECT_EQ(st.st_size, off_t(length) * 4) << file;
                EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
                for (uint32_t p = 0; p < length; ++p) {
                    const uint32_t expect = c == 1 && p < 200 ? 0 : depthAt(s, c, p);
                    // Position p + 1 of the file.
                    ASSERT_EQ(reader[s].meanCoverage(prefixes[s], p + 1, p + 2, name), float(expect)) << name << p;
                    if (!(c == 1 && p < 200)) sum += expect, ++n;
                }
            }
            EXPECT_DOUBLE_EQ(w.meanDepth(s), double(sum) / double(n));
        }
        // Outside the contig, or a sample that does not exist.
        EXPECT_THROW(w.write(0, "chr2", 1234, 1200, std::vector<uint32_t>(35, 1)), RuntimeError);
        EXPECT_THROW(w.write(0, "chr2", 1234, 1234, std::vector<uint32_t>(1, 1)), RuntimeError);
        EXPECT_THROW(w.write(2, "chr2", 1234, 0, std::vector<uint32_t>(1, 1)), RuntimeError);
    }
    // Gone with the writer: nothing left in the directory.
    EXPECT_EQ(testutil::output("ls -A " + tmp_.path), "");
}

TEST_F(CoverageFiles, KeptWhenAsked)
{
    std::string prefix;
    {
        CoverageWriter w(tmp_.path, {"sv_tumor_pileup"}, true);
        prefix = w.prefixes()[0];
        EXPECT_EQ(w.meanDepth(0), 0.0);
        w.write(0, "chrM", 10, 2, {5, 6});
    }
    CoverageReader r;
    EXPECT_FLOAT_EQ(r.meanCoverage(prefix, 1, 11, "chrM"), 1.1f);
    // A directory that does not exist is an error, not a file elsewhere.
    EXPECT_THROW(CoverageWriter(path("none"), {"sv_tumor_pileup"}, false), RuntimeError);
}

} // namespace
