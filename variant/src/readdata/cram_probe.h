// Recognising CRAM files, and the hooks through which the CRAM library
// provides its reader and reference cache to the BAM factory.
#pragma once

class BAMHandle;
class FAHandle;
class IOHandle;

// True when the file's first 26 bytes (the CRAM file definition) could be
// read and start with "CRAM".  Reads through its own handle, so nothing the
// chosen reader reads afterwards is disturbed.
bool isCramFile(const char* path);

// Opens a CRAM input (io may be null: open path), attaches the reference and,
// when loadIndex is set, its index.  Throws.
typedef BAMHandle* (*CramReaderFactory)(IOHandle* io, const char* path, FAHandle* reference,
                                        bool loadIndex);
typedef void (*CramRefReleaser)(FAHandle* reference);

// Installed by the CRAM library; until then a CRAM input is refused with a
// clear message and releasing a reference does nothing.
void setCramReaderFactory(CramReaderFactory f);
CramReaderFactory cramReaderFactory();
void setCramRefReleaser(CramRefReleaser f);
CramRefReleaser cramRefReleaser();
