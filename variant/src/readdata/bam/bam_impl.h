// BAM over a BGZF stream: the "BAM\1" header, record decoding and encoding,
// positioning by virtual offset and at the first unplaced record, cloning
// for worker threads, and the contract with the .bai index.
//
// Everything read from the file is checked before use: header lengths and
// counts against sane bounds, every record's name, cigar, sequence and aux
// lengths against its block, reference ids against the header.  A corrupt
// record is a read error (code 64, "corrupted or truncated"; 128 for an out
// of bound tid; 256 for an empty name), never an over-read or a huge
// allocation.
#pragma once

#include "readdata/bam/bam_handle.h"

class BGZFHandle;

class BAMImpl : public BAMHandle {
public:
    // BAM reads records straight through the base fetch state.
    typedef BAMHandle::FetchState FetchState;

    // Largest header text and reference count accepted from a file.
    static constexpr int64_t kMaxHeaderText = int64_t(1) << 30;
    static constexpr int64_t kMaxTargets = int64_t(1) << 26;

    explicit BAMImpl(const char* path);
    BAMImpl(IOHandle* io, const char* path);
    ~BAMImpl() override;

    int open(const char* mode) override;
    int close() override;
    BAMHandle* clone() override;
    int setAsync(thread_coop* pool, IOHandle::AsyncCallback cb, void* data, IOHandle::AsyncBudget budget) override;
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
    int eofMarkerSize() const override { return 28; }
    std::string indexSuffix() const override { return ".bai"; }
    int64_t countReads() override;
    bool canCountReads() const override { return true; }
    // The encoding step of write: 0 < bytes written, or -1.
    virtual int writeRecord(bam1_t* b, int data_len, uint8_t* data);

    // Starts a new BGZF block when n more bytes would not fit the current
    // one; throws when the stream fails.
    void reserve(int n);
    BGZFHandle* getStream() const { return stream; }

    int32_t swapBytes = 0;
    BGZFHandle* stream = nullptr;
    int32_t ownsHeader = 0;

private:
    void streamError();
    void corrupt();
};
