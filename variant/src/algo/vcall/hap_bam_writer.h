// The haplotype BAM output of the haplotype callers: for every active
// region its candidate haplotypes and its scored reads as the caller used
// them, in one coordinate-sorted BAM with its .bai index.
//
// Three layers: each engine's copy buffers the records of its regions in a
// heap and writes them sorted into one part file per piece, releasing them
// as soon as the caller promises that nothing earlier can follow (flush);
// the algo's writer appends the parts in genome order as the merger hands
// them over, drops the records that the previous part already holds for a
// region cut by the piece boundary, and deletes each part; close() finishes
// the output and its index.
//
// Every record carries ZH:Z "A<region start>_<region end>_H<haplotype>"
// (reads also ZR and RG); merge() reads the region bounds from it.
//
// Call protocol: the algo's writer is made with the algo and opened in
// init; each engine copies it, opens a part (Algo::Engine::tempfile of the
// output path) in prepare, calls flush(region start - padding) and then
// push() for every record of a region, and closes the part in result; the
// algo merges the part in output and closes the writer in finish.
#pragma once

#include <cstdint>
#include <map>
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
    // Appends one finished part, dropping the leading records that repeat
    // the previous part's last region, and deletes the part file.
    void merge(const char* partPath);
    // Writes what is buffered (engine copy), completes the file (and the
    // index of the output) and returns 0.  Throws on a write failure.
    int close();

    // Record order: contig id, position, forward strand first, name.
    static bool recordBefore(const bam1_t* a, const bam1_t* b);

    std::vector<bam1_t*> buffer; // heap, first record on top
    bam1_header_t* header = nullptr;
    std::map<std::string, std::string> options;
    BAMWriter* writer = nullptr;
    bool engineCopy = false;
    std::string written; // the main output's name until it is complete
    int32_t lastTid = -2;
    int32_t lastEnd = 0;

private:
    void writeRecord(bam1_t* record);
};
