// Access to sealed model files.
#include "algo/frame/model_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "readdata/io/io_handle.h"

namespace {
// The codec's reader, null until one is installed; atomic, since it is installed from a static
// object and read later.
std::atomic<ModelFileReader> gReader{nullptr};
thread_local std::string gError;
} // namespace

const std::string& modelFileError() { return gError; }

void setModelFileError(const std::string& why) { gError = why; }

ModelFileReader setModelFileReader(ModelFileReader reader) { return gReader.exchange(reader); }

bool readModelFile(const std::string& path, std::string& header, std::string& body)
{
    ModelFileReader r = gReader.load();
    // A registered reader decides the whole result.
    if (r != nullptr) return r(path, header, body);
    // Without one the file is still opened, so a missing file is reported with the system's
    // reason.
    IOHandle* in = IOHandle::open(path.c_str(), "r");
    if (in == nullptr) {
        gError = "Failed to open model file " + path + ": " + strerror(errno);
        return false;
    }
    // A file that opens is refused all the same.
    delete in;
    gError = "Failed to decode model data";
    return false;
}
