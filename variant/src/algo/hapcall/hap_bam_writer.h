// The haplotype BAM output of the haplotype callers: for every active
// region its candidate haplotypes and its scored reads as the caller used
// them, in one coordinate-sorted BAM with its .bai index.
//
// Three layers: each engine's copy buffers the records of its regions in a
// heap and writes them sorted into one part file per piece, releasing them
// as soon as the caller promises that nothing earlier can follow (flush);
// the algo's writer takes the parts in genome order as the merger hands
// them over, sorts them into the output through the same kind of heap (a
// region's records may start up to `reach` bases before the region, so
// before records of the previous part), and deletes each part; close()
// finishes the output and its index.
//
// A region is written by the one piece that holds its start
// (writesRegion), although the pieces next to it may compute it too: the
// parts never repeat a region, and neither do the outputs of shards, which
// samtools merge puts together.
//
// Every record carries ZH:Z "A<region start>_<region end>_H<haplotype>"
// (reads also ZR and RG).
//
// Call protocol: the algo's writer is made with the algo (its reach set)
// and opened in init; each engine copies it, opens a part
// (Algo::Engine::tempfile of the output path) in prepare, calls
// flush(region start - reach) and then push() for every record of a region
// the piece writes, and closes the part in result; the algo merges the part
// in output and closes the writer in finish.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct bam1_t;
struct bam1_header_t;
class BAMWriter;
class OutputReadHeader;

class HapBAMWriter {
public:
    // The algo's writer; outputHeader holds the caller's program record.
    // Options: "bam_compression" (level).
    HapBAMWriter(const OutputReadHeader& outputHeader, const std::map<std::string, std::string>& options);
    // An engine's copy: shares the header, writes parts without an index.
    HapBAMWriter(const HapBAMWriter& algoWriter);
    HapBAMWriter& operator=(const HapBAMWriter&) = delete;
    virtual ~HapBAMWriter();

    // Opens path (header written; indexed unless an engine copy).  Throws.
    void open(const char* path);
    // Takes a record (owned from now on).
    void push(bam1_t* record);
    // Writes, in record order, the buffered records that start before limit.
    void flush(int limit);
    // Takes the records of one finished part, of the piece of contig that
    // ends at pieceEnd, and deletes the part file; writes the records that
    // no later piece can precede (earlier contigs, and positions below
    // pieceEnd - reach).
    void merge(const char* partPath, const char* contig, uint32_t pieceEnd);
    // Writes what is buffered (engine copy), completes the file (and the
    // index of the output) and returns 0.  Throws on a write failure.
    int close();

    // Record order: contig id, position, forward strand first, name, flag,
    // then the ZH and ZR texts.
    static bool recordBefore(const bam1_t* a, const bam1_t* b);
    // Whether the piece [pieceStart, pieceEnd) writes the region that
    // starts at regionStart.
    static bool writesRegion(uint32_t regionStart, uint32_t pieceStart, uint32_t pieceEnd)
    {
        return regionStart >= pieceStart && regionStart < pieceEnd;
    }

    std::vector<bam1_t*> buffer; // heap, first record on top
    bam1_header_t* header = nullptr;
    std::map<std::string, std::string> options;
    std::unique_ptr<BAMWriter> writer;
    bool engineCopy = false;
    std::string written; // the main output's name until it is complete
    // How far before its region's start a record may lie (the callers'
    // padding; negative when the records start after the region's start).
    int reach = 100;

private:
    void writeRecord(bam1_t* record);
    // Writes the buffered records before (tid, limit) in record order.
    void flushBefore(int32_t tid, int64_t limit);
};
