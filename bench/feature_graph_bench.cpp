// Active regions per second through the feature-graph assembler on one
// core, with the read-threading assembler timed on the same regions in the
// same run for comparison, and the trimming of each result.  Seeded
// simulated regions: a random reference window with a SNP at a third and a
// 2-base deletion at two thirds on one haplotype, aligned reads of both
// haplotypes with 1% substitution errors.  Also counts the regions whose
// candidates hold the true alternative haplotype.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/feature_graph_assembler.h"
#include "algo/assembler/local_assembler.h"
#include "algo/assembler/trimmer.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"

namespace {

// A Read whose seq, qual and cigar pointers aim at its own members; a copy would still point into
// the original, which is why Region holds these through unique_ptr.
struct BenchRead : Read {
    BenchRead(int32_t start, const Cigar& c, std::string b) : text(std::move(b)), qs(text.size(), char(30))
    {
        ops.assign(c.begin(), c.end());
        cigar = ops.data();
        n_cigar = int32_t(ops.size());
        name = "r";
        seq = text.c_str();
        qual = qs.data();
        len = int32_t(text.size());
        mapq = 60;
        pos = start;
        // The end is the start plus the CIGAR's reference length, so deletions widen the span.
        end = uint32_t(start + c.getReferenceLength());
    }
    std::string text, qs;
    std::vector<uint32_t> ops;
};

struct Region {
    std::string ref, alt;
    std::vector<std::unique_ptr<BenchRead>> reads;
    // Each clip points at one read in `reads`, so the clips are only valid while those reads live.
    std::vector<ReadClip> clips;
};

// For refLen 400, the SNP is at 133 and the deletion at 266, and alt has 398 bases. The SNP base
// becomes C if it was A, and A otherwise.
Region simulate(std::mt19937& rng, int refLen, int readCount, int readLen)
{
    const char* acgt = "ACGT";
    Region r;
    r.ref.resize(size_t(refLen));
    for (char& c : r.ref) c = acgt[rng() % 4];
    const int snp = refLen / 3, del = 2 * refLen / 3;
    r.alt = r.ref;
    r.alt[size_t(snp)] = r.alt[size_t(snp)] == 'A' ? 'C' : 'A';
    r.alt.erase(size_t(del), 2);
    for (int i = 0; i < readCount; ++i) {
        const bool alt = rng() % 2;
        const std::string& hap = alt ? r.alt : r.ref;
        // The start is drawn from [0, hap.size() - readLen]; for example, 150-base reads from the
        // 398-base alt start at 0 to 248.
        const int from = int(rng() % (hap.size() - size_t(readLen) + 1));
        std::string s = hap.substr(size_t(from), size_t(readLen));
        // Each base is replaced with probability 1/100; the new base may equal the old one.
        for (char& c : s)
            if (rng() % 100 == 0) c = acgt[rng() % 4];
        // Reference start and CIGAR: alternative reads past the deletion
        // start 2 bases later on the reference; those across it carry it.
        Cigar cigar;
        int start = from;
        if (alt && from >= del) {
            start = from + 2;
            cigar.appendCigarOp(readLen, CigarOperator::M);
        } else if (alt && from + readLen > del && from < del) {
            cigar.appendCigarOp(del - from, CigarOperator::M);
            cigar.appendCigarOp(2, CigarOperator::D);
            cigar.appendCigarOp(from + readLen - del, CigarOperator::M);
        } else {
            cigar.appendCigarOp(readLen, CigarOperator::M);
        }
        r.reads.push_back(std::make_unique<BenchRead>(start, cigar, std::move(s)));
    }
    for (const auto& read : r.reads) {
        ReadClip c;
        c.read = read.get();
        // Each clip covers the whole read: all of its bases and its full reference span.
        c.eoff = read->len;
        c.sloc = uint32_t(read->pos);
        c.eloc = read->end;
        r.clips.push_back(c);
    }
    return r;
}

struct Tally {
    size_t haplotypes = 0, found = 0, trimmed = 0;
};

// A haplotype counts as found only if its bases equal the alt exactly. The trimmer returns
// haplotypes that this function owns and deletes.
void trimAndCount(const Region& region, const Haplotype& ref, AssemblyResultSet& result, Tally& t)
{
    t.haplotypes += result.haplotypes.size();
    for (const Haplotype* h : result.haplotypes)
        if (std::string(h->bases, h->len) == region.alt) ++t.found;
    Trimmer trimmer;
    // The active window is the middle half of the reference; with 400 bases that is [100, 300).
    GenomeLoc active{int32_t(ref.len / 4), int32_t(3 * ref.len / 4), "bench"}, call, extended;
    std::vector<Haplotype*> trimmed;
    trimmer.trim(active, 100, &ref, result.haplotypes, {}, call, extended, trimmed, nullptr);
    t.trimmed += trimmed.size();
    for (Haplotype* h : trimmed) delete h;
}

void featureGraph(const Region& region, const Haplotype& ref, Tally& t)
{
    // The default options are built once and shared by every region.
    static const FeatureGraphOptions options;
    AssemblyResultSet result;
    FeatureGraphAssembler(&options, 0).assemble(ref, region.clips, &result);
    trimAndCount(region, ref, result, t);
}

void readThreading(const Region& region, const Haplotype& ref, Tally& t)
{
    // Read threading gets plain sequences rather than alignments; the reference goes in first,
    // flagged with true.
    GRAPH::ReadSequenceList list(10, 10);
    list.add("ref", GRAPH::ReadSequenceList::kUnnamedSample, region.ref.c_str(), 0, int(region.ref.size()), 1, true);
    for (const auto& r : region.reads) list.add("r", "S", r->text.c_str(), 0, r->len, 1, false);
    HCLocalAssembler assembler;
    AssemblyResultSet result;
    assembler.runLocalAssembly(list, ref, result);
    trimAndCount(region, ref, result, t);
}

} // namespace

int main(int argc, char** argv)
{
    const int regions = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int refLen = argc > 2 ? std::atoi(argv[2]) : 400;
    const int reads = argc > 3 ? std::atoi(argv[3]) : 100;
    const int readLen = argc > 4 ? std::atoi(argv[4]) : 150;
    // A fixed seed gives the same regions on every run.
    std::mt19937 rng(31);
    std::vector<Region> data;
    // All regions are simulated before any timing, so simulation cost is not in the figures.
    for (int i = 0; i < regions; ++i) data.push_back(simulate(rng, refLen, reads, readLen));
    std::printf("%d regions of %d bases, %d reads of %d bases each, one core, assembly then trimming\n", regions,
                refLen, reads, readLen);
    double seconds[2];
    // which 0 times the feature graph and 1 times read threading, both on the same data.
    for (int which = 0; which < 2; ++which) {
        Tally t;
        const auto t0 = std::chrono::steady_clock::now();
        for (const Region& r : data) {
            GenomeLoc loc{0, int32_t(r.ref.size()), "bench"};
            Cigar cigar;
            cigar.appendCigarOp(int(r.ref.size()), CigarOperator::M);
            // The reference haplotype spans the whole window as one M operation.
            const Haplotype ref(r.ref.data(), r.ref.size(), loc, true, 0, cigar);
            (which == 0 ? featureGraph : readThreading)(r, ref, t);
        }
        seconds[which] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%-22s %8.0f regions/s  (%.3f ms per region, %.2f haplotypes and %.2f trimmed per region, "
                    "true alternative in %.1f%%)\n",
                    which == 0 ? "feature graph" : "read threading", regions / seconds[which],
                    1000 * seconds[which] / regions, double(t.haplotypes) / regions, double(t.trimmed) / regions,
                    100.0 * double(t.found) / regions);
    }
    // A ratio below 1 means the feature graph was faster.
    std::printf("feature graph / read threading time ratio: %.2f\n", seconds[0] / seconds[1]);
    return 0;
}
