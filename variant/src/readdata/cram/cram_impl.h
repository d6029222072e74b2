// CRAM behind the alignment-file handle.
//
// A position in a CRAM file is one 64-bit virtual offset: the byte offset
// of a container times 65536 plus the number of a slice inside it, so an
// index chunk [K, K + 1) is one slice.  Region fetches query the CRAMIndex
// for such chunks, seek to each slice (decoding it) and read its records;
// the file's decoding range skips records before the region.  Workers read
// through clones, which share the index and hand reference requests to a
// clone of the root reference cache handle.
#pragma once

#include <deque>
#include <map>
#include <string>

#include "readdata/bam/bam_handle.h"

struct cram_file;
struct cram_container_rec;
struct CRAMIndexEntry;
class CRAMRef;

class CRAMImpl : public BAMHandle {
public:
    class FetchState;

    explicit CRAMImpl(const char* path);
    CRAMImpl(IOHandle* io, const char* path);
    ~CRAMImpl() override;

    // Throws when the file cannot be opened.
    int open(const char* mode) override;
    int close() override;
    void setReference(FAHandle* ref) override;
    // The cram_read_options (or, for writers, cram_write_options) text
    // "key=value,key"; throws InvalidArgument for an unknown key or a value
    // the file refuses.
    bool setOptions(const char* options) override;
    bool setOptions(const std::map<std::string, std::string>& options);
    BAMHandle* clone() override;
    int setAsync(thread_coop*, IOHandle::AsyncCallback, void*, IOHandle::AsyncBudget) override { return 0; }
    BAMHandle::FetchState* newFetchState() override;
    int readHeader() override;
    int writeHeader() override;
    int rewind() override;
    int seekNoCoor() override;
    int bam_read1(bam1_t*& b) override;
    int write(bam1_t* b) override;
    int64_t tell() override;
    int seek(int64_t voffset) override;
    int flush() override;
    bool setIndex(BAMIndexBase* idx) override;
    void setHeader(bam1_header_t* h) override;
    int eofMarkerSize() const override { return 38; }
    std::string indexSuffix() const override { return ".crai"; }

    // Writes the .crai beside the file (path + ".crai"); 1, throws on
    // failure.
    int buildCrai();

    // Writers: the index entries of a container about to be written (one
    // per slice, one per reference run of an unplaced or multi-reference
    // slice), at the output's current position.
    void collectIndexEntries(cram_container_rec* c, std::deque<CRAMIndexEntry>& entries);
    // Writes a container kept by a part writer into this output: renumbers
    // its records, seeks the part stream to partOffset (unless negative),
    // copies its blocks from there, and moves the entries from `cursor` on
    // that belong to it (container offset partOffset) to their place here.
    // 0, or -1 on failure.
    int copyPartContainer(cram_container_rec* c, int64_t partOffset, IOHandle* part,
                          std::deque<CRAMIndexEntry>& entries, size_t& cursor);
    // Gives up an output: the pending container is dropped and close adds
    // no end-of-file container, so the file never looks complete.
    void abandon();

    cram_file* file = nullptr;
    int32_t atEnd = 0;
    int32_t writing = 0;
    int32_t ownsHeader = 0;
    CRAMRef* refHandle = nullptr; // root cache handle (not owned)
    CRAMRef* cloneRef = nullptr;  // a clone's own cache handle (owned)

private:
    void setFileError();
    void setWriteError();
};

class CRAMImpl::FetchState : public BAMHandle::FetchState {
public:
    explicit FetchState(CRAMImpl* h) : BAMHandle::FetchState(h) {}
    void seek(int tid, Locus beg, Locus end, Locus minPos) override;
    void seekChunk(uint64_t offset) override;
};

// Opens a CRAM input (io may be null: open path) with its reference and,
// with loadIndex, its index (which needs the reference).  Throws.
BAMHandle* openCramInput(IOHandle* io, const char* path, FAHandle* reference, bool loadIndex);
// Prints the help of the read (write false) or write option keys.
void printCramOptionsHelp(bool write);
