// The repository's example reads (example/reads.bam), open with the header
// read: the input of the writer tests.  Header-only: it needs the readers.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "readdata/bam/bam_handle.h"

namespace testutil {

inline const std::string kExampleBam = std::string(RAVELITH_SOURCE_DIR) + "/example/reads.bam";

struct ExampleInput {
    ExampleInput() : handle(openBAMHandle(kExampleBam.c_str(), nullptr, false))
    {
        if (handle->readHeader() < 0) throw RuntimeError("cannot read the example input");
    }
    std::unique_ptr<BAMHandle> handle;
    bam1_header_t* header() const { return handle->header; }
};

} // namespace testutil
