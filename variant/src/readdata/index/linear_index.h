// The ".idx" index of a plain VCF-like file: per contig either a linear
// index (the offset of the first record starting in each bin of a fixed
// number of bases) or an interval tree (one node per 600 records with its
// position range and byte range).  The kind of new contig indexes is chosen
// per process by VCF_INDEX_TYPE (2: interval tree, anything else: linear).
// The file is little-endian and uncompressed; other tools read it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/index/genome_index.h"

class IOHandle;

// Common base of the two contig-index kinds of the ".idx" file.
class ChrIndex : public GenomeIndex::ContigIndex {
public:
    using GenomeIndex::ContigIndex::add;
    using GenomeIndex::ContigIndex::ContigIndex;
    // Coarsens the index before saving (linear kind only).
    virtual void optimize(double threshold) = 0;
    // Reads / writes one chromosome record; false on a short read or write.
    virtual bool readFrom(IOHandle* in) = 0;
    virtual bool writeTo(IOHandle* out) = 0;
};

class LinearChrIndex : public ChrIndex {
public:
    LinearChrIndex(const char* contig, uint32_t width);

    bool query(uint32_t beg, uint32_t stop, std::vector<GenomeIndex::Chunk>& chunks) override;
    // Appends the end offset.
    void finalize() override;
    void add(uint32_t start, uint32_t stop, off_t offset) override;
    void add(const GenomeIndex::ContigIndex& other, const BlockMap& map) override;
    void skipHead(int n, off_t offset) override;
    void optimize(double threshold) override;
    bool readFrom(IOHandle* in) override;
    bool writeTo(IOHandle* out) override;

    uint32_t lead = 0; // bin number of offsets[0]; earlier bins take offsets[0]
    uint32_t binWidth;
    int32_t longest = 0; // largest end - start
    // One entry per bin from lead on (the offset where the first record
    // starting in that bin or later begins); after finalize one more: the end.
    std::vector<int64_t> offsets;
};

class IntervalTreeChrIndex : public ChrIndex {
public:
    static constexpr int kGroupSize = 600;

    struct Node {
        uint32_t start = 0; // 0-based first position
        uint32_t end = 0;   // exclusive end
        int64_t beginOffset = 0;
        int64_t endOffset = 0;
        int32_t count = 0;
        uint32_t maxEnd = 0; // largest end in the node's subtree
    };

    explicit IntervalTreeChrIndex(const char* contig);

    bool query(uint32_t beg, uint32_t stop, std::vector<GenomeIndex::Chunk>& chunks) override;
    // Inserts the open group (also when it holds no record).
    void finalize() override;
    void setStart(off_t offset) override;
    void add(uint32_t start, uint32_t stop, off_t offset) override;
    void add(const GenomeIndex::ContigIndex& other, const BlockMap& map) override;
    void skipHead(int n, off_t offset) override;
    void optimize(double) override {}
    bool readFrom(IOHandle* in) override;
    bool writeTo(IOHandle* out) override;

    // Nodes in tree order (start, end, first offset, end offset); the balanced tree over them
    // is implicit: the root of a range is its middle element.
    std::vector<Node> nodes;
    Node group; // records not yet in a node

    void insert(const Node& n);
    // Recomputes maxEnd of every node (after loading).
    void computeMaxEnd();

private:
    bool dirty_ = false; // maxEnd needs recomputing before a query
    uint32_t computeMaxEnd(size_t lo, size_t hi);
    void queryRange(size_t lo, size_t hi, uint32_t beg, uint32_t stop, std::vector<GenomeIndex::Chunk>& chunks,
                    bool& stopped) const;
};

class LinearIndex : public GenomeIndex {
public:
    static constexpr int32_t kMagic = 0x58444954; // "TIDX"
    static constexpr int32_t kLinear = 1;
    static constexpr int32_t kIntervalTree = 2;
    static constexpr int64_t kUnknown = 0xffffffffLL;

    struct Header {
        int32_t magic = kMagic;
        int32_t type = kLinear;
        int32_t version = 3;
        std::string path;
        int64_t fileSize = 0;
        int64_t timestamp = 0;
        std::string md5;
        int32_t flags = 0;
        std::vector<std::pair<std::string, std::string>> properties;
    };

    explicit LinearIndex(const Param& param);

    GenomeIndex* createEmpty() override;
    ContigIndex* newContigIndex(const char* contig) override;
    bool load(const char* dataPath) override;
    bool save(const char* dataPath) override;

    // The contig-index type of this process from VCF_INDEX_TYPE (read once).
    static int32_t processType();

    Header header;
    uint32_t binWidth;        // of new linear contig indexes
    double optimizeThreshold; // 0 for partial outputs, else 100
};
