// Shared pieces of the VCF index tests: reading a file through our reader,
// a region query through our index, and simulated VCF text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/index/genome_index.h"
#include "readdata/io/io_handle.h"

namespace vcftest {

// The data of a plain or BGZF-compressed file, read by our own reader.
inline std::string readData(const std::string& p)
{
    std::string data;
    std::unique_ptr<IOHandle> in(IOHandle::openCompressed(p.c_str(), "r"));
    if (!in) return data;
    char buf[4096];
    ssize_t n;
    while ((n = in->read(buf, sizeof buf)) > 0) data.append(buf, n);
    return data;
}

// One VCF data line's extent: [POS - 1, POS - 1 + len(REF)) or INFO END.
inline bool lineExtent(const std::string& line, std::string& chrom, uint32_t& start, uint32_t& end)
{
    std::vector<std::string> f;
    size_t p = 0;
    while (f.size() < 8) {
        size_t t = line.find('\t', p);
        f.push_back(line.substr(p, t == std::string::npos ? std::string::npos : t - p));
        if (t == std::string::npos) break;
        p = t + 1;
    }
    if (f.size() < 4) return false;
    chrom = f[0];
    start = (uint32_t)std::stoul(f[1]) - 1;
    end = start + (uint32_t)f[3].size();
    if (f.size() >= 8) {
        const std::string& info = f[7];
        size_t i = 0;
        while (i < info.size()) {
            if (info.compare(i, 4, "END=") == 0) {
                end = (uint32_t)std::stoul(info.substr(i + 4));
                break;
            }
            size_t s = info.find(';', i);
            if (s == std::string::npos) break;
            i = s + 1;
        }
    }
    return true;
}

// The data lines of dataPath overlapping [beg, end) of contig, found
// through the index's chunks (each line once, in file order), without
// their newlines.
inline std::vector<std::string> queryLines(GenomeIndex& index, const std::string& dataPath, const std::string& contig,
                                           uint32_t beg, uint32_t end)
{
    std::vector<std::string> result;
    GenomeIndex::ContigIndex* ci = index.getContigIndex(contig.c_str());
    if (!ci) return result;
    std::vector<GenomeIndex::Chunk> chunks;
    bool any = ci->query(beg, end, chunks);
    index.releaseContigIndex(ci);
    if (!any) return result;
    std::unique_ptr<IOHandle> in(IOHandle::openCompressed(dataPath.c_str(), "r"));
    if (!in) return result;
    char* line = nullptr;
    size_t cap = 0;
    off_t last = -1;
    for (const auto& c : chunks) {
        if (in->seek(c.first, SEEK_SET) < 0) break;
        for (;;) {
            off_t at = in->seek(0, SEEK_CUR);
            if (at >= c.second) break;
            int n = in->getline(&line, &cap);
            if (n <= 0) break;
            std::string l(line, n);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (l.empty() || l[0] == '#' || at <= last) continue;
            last = at;
            std::string chrom;
            uint32_t s, e;
            if (!lineExtent(l, chrom, s, e) || chrom != contig) continue;
            if (s < end && e > beg) result.push_back(l);
        }
    }
    free(line);
    return result;
}

// A sorted VCF with contigs chr1..chrN (declared in the header), records of
// random lengths, some with END, some deletions.
inline std::string simulatedVcf(unsigned seed, int contigs, int recordsPerContig, uint32_t maxGap = 300)
{
    std::mt19937 rng(seed);
    std::string t = "##fileformat=VCFv4.2\n";
    for (int c = 1; c <= contigs; ++c) t += "##contig=<ID=chr" + std::to_string(c) + ",length=250000000>\n";
    t += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n";
    t += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    const char* bases = "ACGT";
    for (int c = 1; c <= contigs; ++c) {
        uint32_t pos = 1 + rng() % 1000;
        for (int r = 0; r < recordsPerContig; ++r) {
            pos += rng() % maxGap;
            unsigned kind = rng() % 10;
            std::string ref(1, bases[rng() % 4]);
            std::string info = "DP=" + std::to_string(rng() % 60);
            if (kind == 0) {
                info = "END=" + std::to_string(pos + 1 + rng() % 40000) + ";" + info;
            } else if (kind < 3) {
                int len = 1 + rng() % 30;
                for (int i = 0; i < len; ++i) ref += bases[rng() % 4];
            }
            t += "chr" + std::to_string(c) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" +
                 (ref.size() > 1 ? ref.substr(0, 1) : std::string("T")) + "\t50\tPASS\t" + info +
                 "\tGT:DP\t0/1:" + std::to_string(rng() % 99) + "\n";
        }
    }
    return t;
}

} // namespace vcftest
