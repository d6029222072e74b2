// The final CRAM file of a sharded run, assembled from the parts the
// workers' CramWriters wrote (part mode).
//
// open() writes the file definition and the SAM header; merge() appends the
// containers of one part, in the order the parts arrive (genome order),
// renumbering their records for their place in the file, writing each
// container header and slice header from memory and copying the blocks from
// the part file, moving the part's index entries to their final offsets and
// deleting the part file; finish() writes the index files and the
// end-of-file container.  An output that met an error is never completed:
// it gets no end-of-file container and no index.
#pragma once

#include <string>

#include "readdata/bam/bam_writer.h"

class CRAMImpl;
class CRAMIndexHelper;
struct cram_file;
struct cram_container_rec;

class ParallelCRAMWriter : public ParallelReadWriter {
public:
    explicit ParallelCRAMWriter(const CRAMWriterConfig& config);
    ~ParallelCRAMWriter() override;

    // Throws InvalidArgument without a reference, RuntimeError when the
    // header cannot be written.
    void open(bam1_header_t* header) override;
    // Throws InvalidArgument when the part cannot be read or a container
    // cannot be written; the part file is then left on disk.
    void merge(std::unique_ptr<Result> result) override;
    // Throws RuntimeError when the index or the end of the file cannot be
    // written.
    void finish() override;

    FAHandle* reference = nullptr;
    CRAMImpl* handle = nullptr;
    CRAMIndexHelper* indexHelper = nullptr;
    std::string indexFile;
    bool failed = false;

private:
    void abandon();
};

// Renumbers the records of a kept part container for its place in f: the
// container's and each slice's record counter continue f's, each slice
// header is encoded again, and the landmarks and length follow the new
// slice header sizes.  0, or -1 when a slice header cannot be encoded.
int cram_rewrite_slice_headers(cram_file* f, cram_container_rec* c);
