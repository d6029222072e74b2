// The CRAM format as the rest of readdata sees it.  The CRAM library
// (readdata/cram) builds on readdata (records, streams, the reference
// cache), so readdata reaches it only through the functions it registers
// here from a static object when it is linked in: the handle factory opens
// CRAM inputs and the read-writer factories make CRAM writers through them.
#pragma once

class BAMHandle;
class FAHandle;
class IOHandle;
class ParallelReadWriter;
class ReadWriter;
struct CRAMWriterConfig;

struct CRAMFormat {
    // Opens a CRAM input (io may be null: open path) with its reference and,
    // with loadIndex, its index.  Throws.
    BAMHandle* (*openInput)(IOHandle* io, const char* path, FAHandle* reference, bool loadIndex) = nullptr;
    // The writers of a CRAM output, whole or in parts.
    ReadWriter* (*makeWriter)(const CRAMWriterConfig& config) = nullptr;
    ParallelReadWriter* (*makeParallelWriter)(const CRAMWriterConfig& config) = nullptr;
    // Prints the help of the read (write false) or write option keys.
    void (*printOptionsHelp)(bool write) = nullptr;
};

// Installs the CRAM functions (before main; a later call replaces them).
void registerCramFormat(const CRAMFormat& format);
// The installed functions; RuntimeError when the program was linked without
// the CRAM library.
const CRAMFormat& cramFormat();
