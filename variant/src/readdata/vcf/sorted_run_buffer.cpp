/*
 * Collects text lines in malloc'd blocks, each with its contig and position key. When the buffered
 * byte count reaches memoryLimit, it sorts the records and writes them to a compressed temporary
 * file as one sorted run. Each run is recorded in runs as a start/end byte range under that file's
 * path. add copies a line and may call sort, which opens the file lazily and, depending on
 * oneFilePerWorker, either keeps it open for the next run or closes it. flush is the last sort
 * followed by the close.
 */
#include "readdata/vcf/sorted_run_buffer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/env.h"
#include "base/error.h"
#include "base/startup_check.h"
#include "base/timer.h"
#include "readdata/io/io_handle.h"

namespace {
constexpr int32_t kBlockSize = 1048576;
}

bool VCFLineRecordHelper::oneFilePerWorker()
{
    // The static is set on the first call only, so the environment is read once and later changes
    // are not seen.
    static const bool one =
        envWhole("VCF_MERGE_ONE_FILE_PER_WORKER", "vcf_merge_one_file_per_worker", INT32_MIN, INT32_MAX, 1) != 0;
    return one;
}

static const StartupCheck oneFilePerWorkerCheck("readdata: VCF_MERGE_ONE_FILE_PER_WORKER",
                                                [] { VCFLineRecordHelper::oneFilePerWorker(); });

VCFLineRecordHelper::VCFLineRecordHelper(const std::string& name, const std::string& fileName,
                                         const std::string& tempDir, int64_t memoryLimit)
    : name(name), fileName(fileName), tempDir(tempDir), memoryLimit(memoryLimit)
{}

VCFLineRecordHelper::~VCFLineRecordHelper()
{
    freeBlocks();
    if (output) {
        // Given up before flush: the caller takes no run from this file
        // unless one was listed already.
        output->close();
        delete output;
        output = nullptr;
        if (!currentPath.empty() && runs.find(currentPath) == runs.end()) ::unlink(currentPath.c_str());
    }
}

void VCFLineRecordHelper::freeBlocks()
{
    for (char* b : blocks) std::free(b);
    blocks.clear();
    blockPosition = nullptr;
    used = 0;
    blockSize = 0;
}

void VCFLineRecordHelper::add(int contig, int position, const char* line, int length)
{
    // n counts the NUL after the line, so each stored copy stays terminated. A line of at least
    // kBlockSize bytes gets a block of exactly its own size.
    const int32_t n = length + 1;
    if (blocks.empty() || int64_t(used) + n > blockSize) {
        blockSize = n >= kBlockSize ? n : kBlockSize;
        char* b = static_cast<char*>(std::malloc(size_t(blockSize)));
        if (!b) throw std::bad_alloc();
        blocks.push_back(b);
        blockPosition = b;
        used = 0;
    }
    std::memcpy(blockPosition, line, size_t(n));
    records.push_back(VCFLineRecord{contig, position, length, 1, blockPosition});
    blockPosition += n;
    used += n;
    bufferedBytes += n;
    // Example: with memoryLimit 1000 and lines of 100 bytes (101 with the NUL), nine adds hold 909
    // bytes and the tenth reaches 1010, which writes a run.
    if (bufferedBytes >= memoryLimit) sort();
}

void VCFLineRecordHelper::sort()
{
    if (records.empty()) return;
    if (!output) {
        // In the temporary folder, else beside the output.
        currentPath = vcfTempFile(tempDir, fileName);
        output = IOHandle::openCompressed(currentPath.c_str(), "w");
        if (!output) {
            const int err = errno;
            throw RuntimeError(
                named_error(name, "Cannot not open file %s, %s", currentPath.c_str(), std::strerror(err)));
        }
        runStart = 0;
    }
    {
        static Timer* const timer = Timer::get("VcfLineRecordHelper::sort");
        Timer::Stage stage(timer);
        std::sort(records.begin(), records.end());
    }
    for (const VCFLineRecord& r : records) {
        if (output->write(r.line, size_t(r.length)) != r.length)
            throw RuntimeError(
                named_error(name, "Failed to write to file %s: %s", currentPath.c_str(), output->strerror()));
    }
    if (output->flush() != 0)
        throw RuntimeError(
            named_error(name, "Failed to write to file %s: %s", currentPath.c_str(), output->strerror()));
    // The offset after the flush is where this run ends, and the next run in the same file starts
    // there.
    const int64_t end = output->seek(0, SEEK_CUR);
    if (end < 0)
        throw RuntimeError(
            named_error(name, "Failed to write to file %s: %s", currentPath.c_str(), output->strerror()));
    runs[currentPath].emplace_back(runStart, end);
    runStart = end;
    // When runs get files of their own, the file closes here and the next sort opens a fresh path
    // that starts at offset 0.
    if (!oneFilePerWorker()) {
        closeOutput();
        runStart = 0;
    }
    bufferedBytes = 0;
    // Records point into the blocks, so both are dropped together.
    freeBlocks();
    records.clear();
}

void VCFLineRecordHelper::closeOutput()
{
    IOHandle* io = output;
    // output is cleared before close, so the destructor cannot close the handle a second time if
    // this throws.
    output = nullptr;
    const int rc = io->close();
    const int err = io->error();
    std::string text = io->strerror();
    delete io;
    if (rc != 0 || err != 0)
        throw RuntimeError(named_error(name, "Failed to write to file %s: %s", currentPath.c_str(), text.c_str()));
}

void VCFLineRecordHelper::flush()
{
    sort();
    if (output) closeOutput();
}
