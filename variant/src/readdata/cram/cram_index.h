// The index of a CRAM input: its .crai file, or a .bai whose virtual offsets
// use the CRAM scheme (container offset x 65536 + slice number).
//
// Environment (read once per process): cram_index_crai_first (default 1)
// prefers the .crai when both exist; with 0 the .bai is preferred and the
// .crai is the fallback.  cram_bai_query_merge (default 0): a .bai query
// returns one open-ended chunk.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_index_builder.h"

class FAHandle;
struct CraiEntry;
struct cram_file;

class CRAMIndex : public BAMIndexBase {
public:
    // mode "0": load only; "1": load, or build when no index exists; "2" or
    // more: build (the .crai from the file, then its .bai) and load.
    // Throws when no index can be had.
    CRAMIndex(const char* path, FAHandle* reference, const char* mode);
    ~CRAMIndex() override;

    void flush() override;
    int query(int32_t tid, uint32_t beg, uint32_t end, QueryResult& result) const override;
    int query(int32_t tid, uint32_t beg, uint32_t end, BAMChunkList& chunks) const override;
    // The chunks of [beg, end) of tid, tid -1 for the unplaced reads.
    int queryChunks(int32_t tid, int64_t beg, int64_t end, BAMChunkList& chunks) const;

    // Refuses an index that cannot belong to the data file: a reference id
    // beyond the header's, or a slice beyond the file's end (file size < 0:
    // not known).  Throws InvalidArgument.
    void check(int32_t nTargets, int64_t fileSize) const;

    // Refuses an index whose slices are not where it says in the open file
    // (a few of them, spread over the index, are looked at): an index of
    // another file, or of an earlier version of this one.  Throws
    // InvalidArgument.
    void probe(cram_file* fd) const;

    // Refuses a .crai that does not account for every container of the
    // open file: none of it where the file has data, the file's first
    // container or its last ones left out, or a gap between two of its
    // containers wider than a container header (containers left out in
    // between).  Reads the headers of two or three containers.  Throws
    // InputError.
    void checkCoverage(cram_file* fd) const;

    // Converts a .crai into a .bai for nRef references (written unless a
    // slice lies beyond what a .bai can address).
    static void craiToBai(const std::string& crai, const std::string& bai, int32_t nRef);
    static bool craiFirst();
    static bool baiQueryMerge();

    int32_t entryCount = 0;
    CraiEntry* table = nullptr;
    BAMIndex* bai = nullptr;
    std::string loadedFrom;
};

// One slice (or one reference's run of records in a multi-reference slice)
// of a CRAM file being written.
struct CRAMIndexEntry {
    int32_t refid;
    int32_t start; // 0-based
    int32_t span;
    int64_t container; // container offset
    int32_t slice;     // slice offset (landmark)
    int32_t size;      // slice size
};

// Writes the .crai, the .bai, both or neither of a CRAM file being written,
// from its entries in write order.  Which ones: CRAM_INDEX_OUTPUT_FORMAT
// (BOTH, CRAI, BAI or NONE, any case; read once per process), unless the
// writer names the index (a name ending in .bai or .crai is the only index;
// an empty name is none).  Throws on failure.
class CRAMIndexHelper : public BAMIndexBaseHelper {
public:
    // indexName null: by the environment.
    CRAMIndexHelper(const std::string& output, int32_t nRef, const char* indexName);
    ~CRAMIndexHelper() override;

    void merge_one(BAMIndexBaseHelper* part, int32_t tid, uint64_t shift, int32_t raw_linear) override;
    void merge(BAMIndexBaseHelper* other, uint64_t shift) override;
    void finalize() override { finish(); }

    void add(const CRAMIndexEntry& e);
    // Writes what is pending and closes the index files.
    void finish();
    // Closes and removes the index files of an output given up.
    void discard();

    static std::string outputFormat();

    std::deque<CRAMIndexEntry> pending;
    std::string output, craiName, baiName;
    int32_t nRef = 0;
    std::string craiText; // .crai lines, written by finish()
    void* crai = nullptr; // gzFile
    BAMIndex* bai = nullptr;
    BAMIndexHelper* baiHelper = nullptr;
    uint64_t lastVoffset = 0;
    int64_t lastContainer = -1;
    int32_t lastSlice = -1;
    int32_t ordinal = 0;

private:
    void writePending();
    void dropBai();
};
