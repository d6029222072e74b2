// The ".tbi" index of a bgzip-compressed (or plain) VCF-like file: the
// published tabix format with six levels of bins (2^29 bases down to
// 16 KiB) and a linear index of 16 KiB windows, read and written by the
// standard tools.  Positions must be below 2^29.  With Param::lazy a
// loaded index keeps a contig's bins in memory only while some reader uses
// the contig (getContigIndex / releaseContigIndex).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/index/genome_index.h"

class IOHandle;

class Tabix : public GenomeIndex {
public:
    static constexpr int32_t kMagic = 0x01494254; // "TBI\1"
    static constexpr uint32_t kMaxPosition = 1u << 29;
    static constexpr uint32_t kMaxBin = 37450; // bins at or above: not of the scheme

    struct Header {
        int32_t magic = 0;
        int32_t n_ref = 0;
        int32_t format = 0;
        int32_t col_seq = 0;
        int32_t col_beg = 0;
        int32_t col_end = 0;
        int32_t meta = 0;
        int32_t skip = 0;
        int32_t l_nm = 0;
    };

    typedef std::pair<int64_t, int64_t> Chunk;

    class Index : public GenomeIndex::ContigIndex {
    public:
        explicit Index(const char* contig);
        // Reports a contig index destroyed while readers still use it.
        ~Index() override;

        bool query(uint32_t beg, uint32_t stop, std::vector<GenomeIndex::Chunk>& chunks) override;
        // Throws RuntimeError for positions at or beyond 2^29 and
        // InvalidArgument for a decreasing start.
        void add(uint32_t start, uint32_t stop, off_t offset) override;
        void add(const GenomeIndex::ContigIndex& other, const BlockMap& map) override;
        void skipHead(int n, off_t offset) override;

        // Drops bins and linear offsets (unloaded state of a lazy index).
        void unload();

        int32_t refcnt = 0;
        int32_t firstWindow = 0; // window of linear[0]; -1 while unloaded
        int64_t filePos = -1;    // virtual offset of the record in the .tbi
        std::vector<int64_t> linear;
        std::map<uint32_t, std::vector<Chunk>> bins;
        std::map<uint32_t, std::vector<Chunk>>::iterator lastBin;
    };

    explicit Tabix(const Param& param);
    ~Tabix() override;

    GenomeIndex* createEmpty() override;
    ContigIndex* newContigIndex(const char* contig) override;
    bool load(const char* dataPath) override;
    bool save(const char* dataPath) override;
    ContigIndex* getContigIndex(const char* contig) override;
    void releaseContigIndex(ContigIndex* ci) override;

    // Moves small bins' chunks into their parents (see tabix.cpp).
    void compressBins(int64_t threshold, bool compressed);
    static void compressBins(Index& ci, int64_t threshold, bool compressed);

    // The bin of [beg, end); 0 when it spans more than one 2^26 block.
    static uint32_t binOf(uint32_t beg, uint32_t end);

    Header header;
    uint64_t noCoor = 0;
    int64_t compressThreshold;

private:
    // Reads one contig record's bins and linear offsets; false on a short
    // read (what was read stays).
    static bool readRecord(IOHandle* in, Index& ci);

    std::mutex mutex_;
    bool dataCompressed_ = false; // the loaded index's data file ends in ".gz"
    std::string indexPath;
    std::unique_ptr<IOHandle> indexHandle;
};
