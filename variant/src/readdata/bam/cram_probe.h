// Recognising CRAM files, and the hook through which the reference cache
// is told that a reference handle goes away.
#pragma once

class BAMHandle;
class FAHandle;
class IOHandle;

// True when the file's first 26 bytes (the CRAM file definition) could be
// read and start with "CRAM".  Reads through its own handle, so nothing the
// chosen reader reads afterwards is disturbed.
bool isCramFile(const char* path);

typedef void (*CRAMRefReleaser)(FAHandle* reference);

// Installed by the reference cache; until then releasing a reference does
// nothing.
void setCramRefReleaser(CRAMRefReleaser f);
CRAMRefReleaser cramRefReleaser();
