// Sorting the data lines of unsorted VCF-like text in bounded memory.
//
// VCFSorter distributes added lines by contig into groups of consecutive
// contigs, each group spilling to temporary files of at most linesPerFile
// lines.  finish() sorts every temporary file in memory on its own (group
// tasks on the pool when one is set), merges the sorted files of each group
// into a group file, and appends the group files to the output in group
// order, which is contig order; the output is indexed.
//
// Lines of contigs that are not in the list are dropped and their number is
// reported as a warning when the output is written.  A failed sort never
// leaves an output that looks complete: the output and its index are
// removed, every temporary file is deleted, and the error reaches the
// caller, also from the destructor (which finishes a sorter that was not
// finished) unless another exception is already propagating.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "readdata/interval/interval.h"

class IOHandle;
class VCFHeader;
class VCFWriter;
struct thread_coop;

class VCFSorter {
public:
    struct TempFile {
        FILE* stream = nullptr; // open for writing while lines are added
        std::string path;
        int32_t lines = 0;
    };

    // One group at finish.
    class Data {
    public:
        virtual ~Data() = default;
        int32_t group = 0;
        int64_t lines = 0;
        std::string path;
    };

    VCFSorter(const std::string& name, const std::vector<Contig>& contigs, const std::string& output,
              int32_t linesPerFile, int groupCount);
    VCFSorter(const VCFSorter&) = delete;
    VCFSorter& operator=(const VCFSorter&) = delete;
    // Finishes a sorter that was not finished.  Its failure is thrown unless
    // the destructor runs during unwinding (then it is logged).
    virtual ~VCFSorter() noexcept(false);

    virtual void setHeader(const VCFHeader* header);
    // Distributes the stream's data lines (read to its end).
    virtual void add(FILE* stream);
    // The same over a byte stream (plain or BGZF).
    void add(IOHandle* stream);
    virtual void addFile(const char* path);
    // Writes the output; afterwards the sorter is empty and a second call
    // does nothing.
    virtual void finish();
    // finish() when not yet done, then drops the header copy.
    virtual void close();

    void sortData(Data* data);
    void appendData(VCFWriter& writer, Data* data);

    // Lines dropped so far because their contig is not in the list.
    int64_t droppedLines() const { return dropped_; }

    std::string name;
    const std::vector<Contig>* contigs;
    std::string output;
    std::vector<std::vector<TempFile>> groups;
    std::vector<int> groupOfContig;
    std::map<std::string, int> contigMap;
    int32_t linesPerFile;
    VCFHeader* header = nullptr;
    thread_coop* pool = nullptr;
    std::string tempDir;

private:
    void addLine(const char* line, size_t n);
    void finishImpl();
    // Closes and deletes every temporary file and group file.
    void discardTemporaries(std::vector<Data>* data);

    int64_t dropped_ = 0;
    int64_t added_ = 0;
    int groupCount_;
    int uncaught_; // exceptions in flight when the sorter was made
};

// Sorts the data lines of inputs into output (1,000,000 lines per temporary
// file, 256 groups).  Without a header, the first input's header is used.
void sortVcfFiles(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                  const char* output, const std::string& tempDir, VCFHeader* header, thread_coop* pool);
