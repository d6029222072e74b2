// The RefSeq gene table of CoverageMetrics (option gene_list): a
// tab-separated file in the column layout of the UCSC refGene table, one
// transcript per line (bin, name, chrom, strand, txStart, txEnd, cdsStart,
// cdsEnd, exonCount, exonStarts, exonEnds, score, name2, cdsStartStat,
// cdsEndStat, exonFrames, ...).  Only protein-coding transcripts are kept
// (both coding-status words "incmpl" or "cmpl" and a non-empty coding span),
// grouped by contig and by gene name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct RefSeqGene;

struct RefSeqTranscript {
    const std::string* contig = nullptr; // shared by the contig's transcripts
    int32_t txStart = 0, txEnd = 0;      // 0-based, half-open
    int32_t cdsStart = 0, cdsEnd = 0;
    int32_t exonCount = 0;
    std::vector<int32_t> exonStarts, exonEnds, exonFrames;
    std::string geneName;
    int32_t cdsStartStat = 0, cdsEndStat = 0; // none 0, unk 1, incmpl 2, cmpl 3
    RefSeqGene* gene = nullptr;

    // Whether [s, e) overlaps one of the exons (touching a boundary does not).
    bool overlaps(int32_t s, int32_t e) const;
};

struct RefSeqGene {
    uint32_t index = 0; // order of the first kept transcript
    std::string name;
    std::vector<RefSeqTranscript*> transcripts; // file order
};

// One stretch of a contig inside the exons of some kept transcripts:
// [start, end) and the genes (by index) it belongs to, each once, or once per
// transcript with perTranscript.
struct ExonSegment {
    int32_t start = 0, end = 0;
    std::vector<uint32_t> genes;
};

class RefSeqTable {
public:
    // Fills the table from the file; false, after a message on standard
    // error, when the file cannot be opened or a line is malformed.
    bool load(const std::string& path);

    size_t geneCount() const { return genesByIndex.size(); }
    const RefSeqGene& gene(size_t i) const { return *genesByIndex[i]; }

    // The contig's kept transcripts with an exon overlapping [start, end), in
    // file order (the list is cleared first); whether there are any.
    bool findTranscripts(const std::string& contig, int32_t start, int32_t end,
                         std::vector<const RefSeqTranscript*>& out) const;
    // The genes of those transcripts: each once in the order of its first
    // transcript, or once per transcript with perTranscript.
    bool findGenes(const std::string& contig, int32_t start, int32_t end, std::vector<uint32_t>& out,
                   bool perTranscript) const;

    // The contigs with kept transcripts.
    std::vector<std::string> contigs() const;
    // The contig's exon loci as disjoint segments in position order.
    std::vector<ExonSegment> exonSegments(const std::string& contig, bool perTranscript) const;

private:
    std::vector<std::unique_ptr<RefSeqTranscript>> transcripts;
    std::vector<std::unique_ptr<std::string>> contigNames;
    std::map<std::string, std::vector<RefSeqTranscript*>> byContig;
    std::map<std::string, std::unique_ptr<RefSeqGene>> byName;
    std::vector<RefSeqGene*> genesByIndex;
};

// The table loaded into `table` (empty before); false after a message.
bool loadRefSeq(RefSeqTable& table, const std::string& path);
