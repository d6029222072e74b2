// A per-engine buffer of text lines with their sort keys that spills sorted
// runs.
//
// An engine adds lines as it walks its pieces; whenever the buffered text
// reaches the memory limit the buffer sorts its records and appends them to
// a temporary file as one sorted run, noting the run as a byte range of that
// file.  After flush() the runs map lists every run written, for the merge
// of ranges (mergeVcfRanges).  The buffer never reads its files back.
//
// Environment: vcf_merge_one_file_per_worker (read once; default 1).  Any
// value but 0 keeps all runs of a buffer in one file; 0 gives every run a
// file of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/vcf/vcf_record_stream.h"

class IOHandle;

class VCFLineRecordHelper {
public:
    typedef std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> RunMap;

    // fileName names the temporary files (its last component, made unique,
    // in tempDir; in fileName's own directory when tempDir is empty).
    VCFLineRecordHelper(const std::string& name, const std::string& fileName, const std::string& tempDir,
                        int64_t memoryLimit);
    VCFLineRecordHelper(const VCFLineRecordHelper&) = delete;
    VCFLineRecordHelper& operator=(const VCFLineRecordHelper&) = delete;
    // Frees the buffers and closes an open file; a file that holds no
    // complete run is removed.
    ~VCFLineRecordHelper();

    // line: length bytes ending in a line break, followed by a NUL; contig
    // is the index in the run's contig list, position the line's second
    // column.  May write a run.
    void add(int contig, int position, const char* line, int length);
    // Writes the buffered records as one sorted run.
    void sort();
    // The last call: sort, then close the temporary file.
    void flush();

    // True when runs of one buffer share one file (the process setting).
    static bool oneFilePerWorker();

    std::string name;
    std::string fileName;
    std::string tempDir;
    std::string currentPath;
    int64_t memoryLimit;
    std::deque<VCFLineRecord> records;
    int64_t bufferedBytes = 0;
    IOHandle* output = nullptr;
    int64_t runStart = 0;
    RunMap runs;
    char* blockPosition = nullptr;
    int32_t used = 0;
    int32_t blockSize = 0;
    std::deque<char*> blocks;

private:
    void freeBlocks();
    void closeOutput();
};
