// VCF and gVCF writers.
//
// While a worker processes a piece of the genome its engine writes the
// piece's records into a piece file through a temporary writer made by
// clone(), which builds a contig index for the piece.  The piece travels as
// a VCFWriter::Result to the merger thread, whose call of the algo's output
// appends the piece file to the main output in genome order
// (mergeTempFile): whole compressed blocks are copied unchanged and the
// piece's index entries move along with them.  close() ends the last contig
// and saves the index beside the output.
//
// GVCFWriter joins reference blocks that a piece boundary cut in two and
// cuts blocks that overlap records of the next piece.  In a sharded run
// (Param::sharded) its output is partial: the blocks open at the shard's
// ends are written as "#FGQB" lines, and merge(file) later appends partial
// files one after another, joining the blocks across them.
//
// VCFSplitWriter splits every record into a sites-only main file and one
// file per group of samples, linked by "RECID=<n>" in INFO.
//
// A local output is written under a work name beside it ("<name>.partial")
// and takes its own name only when close() has written all of it, so that a
// run that fails or dies part way never leaves a file that passes for a
// whole one.  A write or close failure removes the work file; so does a
// writer destroyed without close().  Outputs that are not regular files
// (devices, pipes) and remote ones are written in place.
//
// Writers take no locks: a main writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/index/genome_index.h"
#include "readdata/vcf/gvcf_block.h"
#include "readdata/vcf/vcf_index_build.h"

class IOHandle;
class VCFHeader;
class VCFRecord;
struct thread_coop;

class VCFWriter {
public:
    typedef VCFAsyncIndexCache AsyncIndexCache;

    // The base of every piece result that carries VCF output.
    class Result {
    public:
        Result() = default;
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;
        virtual ~Result();
        GenomeIndex::ContigIndex* contigIndex = nullptr; // owned
    };

    explicit VCFWriter(const std::string& algoName);
    VCFWriter(const std::string& algoName, const GenomeIndex::Param& param);
    VCFWriter(const VCFWriter&) = delete;
    VCFWriter& operator=(const VCFWriter&) = delete;

    // Appends [tci->begin, tci->end) of src and tci's entries to current.
    virtual void copy(IOHandle* src, GenomeIndex::ContigIndex* tci);
    // Appends one piece; a null result ends the current contig.
    virtual void merge(Result* r, IOHandle* src);
    // Frees memory; an output never closed is removed (see above), its
    // index never saved.
    virtual ~VCFWriter();
    // A temporary writer for piece files (owned by the caller).  It borrows
    // nothing from this writer: it keeps its own index and opens its piece
    // files itself (compressed like the output), so a worker may go on with
    // it after the output failed and was given up on the merger thread.
    virtual VCFWriter* clone();
    virtual void open(const std::string& path);
    virtual void close();
    virtual void startContig(const char* name);
    // Hands the current contig's index to r.
    virtual void finishContig(Result* r);
    // Appends a whole indexed file written by another run.
    virtual void merge(const std::string& file);
    virtual void writeHeader(VCFHeader& header);
    virtual void enableAsyncIndex(thread_coop* pool);

    // Opens the piece file through out and merges it (the caller unlinks
    // the file and deletes the result).
    void mergeTempFile(Result* r, const std::string& tempPath);
    // The same, then removes the piece file, also when the merge throws: the
    // output step of an algo writing its pieces through this writer.
    void mergePieceFile(Result* r, const std::string& tempPath);

    // Writes one record line and its index entry; throws on a write error.
    void writeRecord(const VCFRecord& rec, const std::vector<std::string>& samples);
    // Index entry of a record line just written to out by the caller.
    void addIndexEntry(uint32_t start, uint32_t end) { asyncIndex.add(start, end); }

    bool isOpen() const { return out != nullptr; }
    bool partial() const { return param.sharded; }

    std::string algoName;
    std::string path;
    // The file being written until close() renames it to path (or, for a
    // symbolic link, to its target); empty when writing in place.
    std::string workPath;
    std::string finalPath;
    IOHandle* out = nullptr;
    GenomeIndex* index = nullptr; // a temporary writer's is its own
    GenomeIndex::ContigIndex* current = nullptr;
    GenomeIndex::Param param;
    AsyncIndexCache asyncIndex;
    std::string headerDigest; // empty or the 16 MD5 bytes
    bool isTemp = false;
    // How the piece files of clones are written, fixed when the output is
    // opened (clones are made on the workers): BGZF like the output or
    // plain, and an empty index of the output's kind to copy.
    bool piecesCompressed = false;
    std::shared_ptr<GenomeIndex> pieceIndexKind; // only read once set
    // Order checks of appended files: the contig lines of the first
    // appended header, and the first record start of the last appended
    // contig.
    std::vector<std::string> headerContigs;
    std::string lastAppendedContig;
    int64_t lastAppendedStart = -1;

    // Ends the current contig: added to index when it holds records (or
    // always when keepEmpty), deleted otherwise; current becomes null.
    void endContig(bool keepEmpty);

    // Close, in two steps so that several outputs of one writer stand or
    // fall together: finishStream() ends the last contig and closes the
    // stream (a failure discards the output and throws); commit() gives the
    // work file its name and saves the index.
    void finishStream();
    void commit();
    // Gives up the output: the stream is dropped and the work file removed.
    void discard();

protected:
    // Fills a new temporary writer w for clone().
    void cloneInto(VCFWriter* w) const;
    // Removes the work file, then throws the write error of out.
    [[noreturn]] void throwWriteError();
    // The common part of the two file merges, up to the header digest:
    // returns the opened input (positioned at the first data line) and the
    // loaded index, or null input when there is nothing to append.
    IOHandle* openAppended(const std::string& file, GenomeIndex*& loaded, bool gvcf);
};

class GVCFWriter : public VCFWriter {
public:
    class Result : public VCFWriter::Result {
    public:
        Result()
        {
            head.clear(0);
            tail.clear(0);
        }
        GQBlock head; // the piece's first block, held back from the file
        GQBlock tail; // the block open at the piece's end
    };

    explicit GVCFWriter(const std::string& algoName);
    GVCFWriter(const std::string& algoName, const GenomeIndex::Param& param);
    ~GVCFWriter() override;

    void merge(VCFWriter::Result* r, IOHandle* src) override;
    VCFWriter* clone() override;
    void merge(const std::string& file) override;
    using VCFWriter::merge;

    // mode 0: a closed block becomes a record (nothing when empty); other
    // modes: an "#FGQB" line, and a negative mode moves the contig's data
    // start past it.  The block is empty at its old end afterwards.
    void flushBlock(GQBlock& block, int mode);

    GQBlock pending;
    bool atContigStart = false;

protected:
    // The overlap scan of a piece's first records against pending.
    void overlapScan(GQBlock& P, GQBlock& H, GenomeIndex::ContigIndex* ci, IOHandle* src);
};

// Combines block a with the block b that follows it: a (when not empty) is
// to be written now, b continues as the next pending block.
void mergeGQBlock(GQBlock& a, GQBlock& b);
// Turns a reference-block record's FORMAT keys and sample column into the
// block's values (start and end set by the caller); false when the counts
// differ or DP or GQ is missing.
bool parseGQBlock(GQBlock& block, const std::string& keys, const std::string& values);

class VCFSplitWriter : public GVCFWriter {
public:
    explicit VCFSplitWriter(const std::string& algoName);
    VCFSplitWriter(const std::string& algoName, const GenomeIndex::Param& param);
    ~VCFSplitWriter() override;

    void copy(IOHandle* src, GenomeIndex::ContigIndex* tci) override;
    VCFWriter* clone() override;
    void close() override;
    void writeHeader(VCFHeader& header) override;
    void enableAsyncIndex(thread_coop* pool) override;
    using GVCFWriter::open;
    // The main output, then one plain writer per group (map order); groups
    // maps a group's output path to the sample column indices it holds.
    void open(const std::string& path, const std::map<std::string, std::vector<int>>& groups);

    std::vector<std::string> groupPaths;
    std::vector<int32_t> sampleGroup; // per sample column; bit 0x40000000: group's last
    std::vector<VCFWriter*> groupWriters;
    int32_t recordCount = 0;

    // Gives up the main output and every group output.
    void discardAll();

    static constexpr int32_t kLastInGroup = 0x40000000;
};
