// Access to sealed model files.
#include "algo/model_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "readdata/io_handle.h"

namespace {
// One process-wide hook; being atomic, it can be swapped while other threads read model files.
std::atomic<ModelFileReader> gReader{nullptr};
}

// Returns the hook it replaces, so a caller can put it back later.
ModelFileReader setModelFileReader(ModelFileReader reader) { return gReader.exchange(reader); }

bool readModelFile(const std::string& path, std::string& header, std::string& body)
{
    // An installed reader handles the whole request, including the open and its error messages.
    ModelFileReader r = gReader.load();
    if (r != nullptr) return r(path, header, body);
    IOHandle* in = IOHandle::open(path.c_str(), "r");
    if (in == nullptr) {
        fprintf(stderr, "Failed to open model file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    delete in;
    fprintf(stderr, "Failed to decode model data\n");
    return false;
}
