// CRAM recognition and the reference cache's release hook.
#include "readdata/bam/cram_probe.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "readdata/io/io_handle.h"

namespace {
// Atomic so that installing the hook and reading it from other threads do not race.
std::atomic<CRAMRefReleaser> gReleaser{nullptr};
} // namespace

bool isCramFile(const char* path)
{
    std::unique_ptr<IOHandle> h(IOHandle::open(path, "r"));
    if (!h) return false;
    unsigned char def[26];
    size_t got = 0;
    // A read may return fewer bytes than asked, so reading repeats until all 26 have arrived or a
    // read gives 0 or an error.
    while (got < sizeof def) {
        ssize_t r = h->read(def + got, sizeof def - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    h->close();
    // A file shorter than 26 bytes is rejected even when it starts with "CRAM".
    return got == sizeof def && std::memcmp(def, "CRAM", 4) == 0;
}

void setCramRefReleaser(CRAMRefReleaser f) { gReleaser.store(f); }
CRAMRefReleaser cramRefReleaser() { return gReleaser.load(); }
