// Call-set fixtures of the tests of algos that read VCF files: a reference of
// random bases and bgzipped, tabix-indexed VCF files.  Header-only.
#pragma once

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/test_util.h"

namespace testutil {

// Random bases for each (name, length) contig, drawn from rng contig by
// contig, written to dir/ref.fa (60 bases a line) with its .fai, and its
// .dict when `dict`; the sequences by name.  A failing samtools fails the
// current test.
inline std::map<std::string, std::string> writeRandomReference(const TempDir& dir,
                                                               const std::vector<std::pair<std::string, int>>& contigs,
                                                               std::mt19937& rng, bool dict = false)
{
    const char* acgt = "ACGT";
    std::map<std::string, std::string> seqs;
    std::string fa;
    for (const auto& [name, len] : contigs) {
        std::string seq;
        for (int i = 0; i < len; ++i) seq += acgt[rng() % 4];
        fa += ">" + name + "\n";
        for (int i = 0; i < len; i += 60) fa += seq.substr(static_cast<size_t>(i), 60) + "\n";
        seqs[name] = std::move(seq);
    }
    dir.write("ref.fa", fa);
    const std::string ref = shellQuote(dir.file("ref.fa"));
    std::string cmd = "samtools faidx " + ref;
    if (dict) cmd += " && samtools dict -o " + shellQuote(dir.file("ref.dict")) + " " + ref;
    EXPECT_EQ(run(cmd), 0) << cmd;
    return seqs;
}

// text written to dir/name, compressed by bgzip and indexed by tabix; the
// path of the .gz.  A failing tool fails the current test.
inline std::string bgzipVcf(const TempDir& dir, const std::string& name, const std::string& text)
{
    dir.write(name, text);
    const std::string cmd =
        "bgzip -f " + shellQuote(dir.file(name)) + " && tabix -f -p vcf " + shellQuote(dir.file(name) + ".gz");
    EXPECT_EQ(run(cmd), 0) << cmd;
    return dir.file(name + ".gz");
}

} // namespace testutil
