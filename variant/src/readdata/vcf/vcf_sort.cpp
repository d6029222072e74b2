/*
 * Sorts the data lines of unsorted VCF-like text by contig, then position, through temporary
 * files. Each added line goes to the group of its contig, where consecutive contigs share a group,
 * and is appended to that group's current temporary file, with a new file started every
 * linesPerFile lines. finish writes the header and then handles each group in order: sortData
 * sorts each of its files in memory, rewrites it and merges them into one group file, and
 * appendData adds that group file to the writer. A failure removes every temporary and group file
 * before the error leaves.
 */
#include "readdata/vcf/vcf_sort.h"

#include "base/output_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <string_view>

#include "base/coop.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/timer.h"
#include "readdata/index/genome_index.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_index_build.h"
#include "readdata/vcf/vcf_record_stream.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_merge.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

// A function-local static, so the logger is created on first use.
Logger& sortLogger()
{
    static Logger logger("VcfSorter");
    return logger;
}

// The contig index of a line's first column, or -1.
int lookupContig(const std::map<std::string, int>& map, const char* line, size_t len)
{
    // The map compares std::string keys; a short-lived key is the price of
    // the declared map type, paid once per line.
    auto it = map.find(std::string(line, len));
    return it == map.end() ? -1 : it->second;
}

// Unlink errors are ignored, and an empty path is skipped, so entries whose path was cleared cost
// nothing.
void removeQuietly(const std::string& path)
{
    if (!path.empty()) ::unlink(path.c_str());
}

} // namespace

// Counts below 1 are raised to 1. uncaught_ records the exceptions already in flight, so the
// destructor can tell whether a newer one is unwinding it.
VCFSorter::VCFSorter(const std::string& name, const std::vector<Contig>& contigs, const std::string& output,
                     int32_t linesPerFile, int groupCount)
    : name(name), contigs(&contigs), output(output), linesPerFile(linesPerFile > 0 ? linesPerFile : 1),
      groupCount_(groupCount > 0 ? groupCount : 1), uncaught_(std::uncaught_exceptions())
{
    buildContigMap(contigs, contigMap);
    const int n = int(contigs.size());
    // Contigs are split as evenly as possible, with the first rest groups taking one extra. For 10
    // contigs in 4 groups, per = 2 and rest = 2, so contigs 0-2 go to group 0, 3-5 to group 1, 6-7
    // to group 2 and 8-9 to group 3. For 3 contigs in 256 groups, groups 0-2 take one contig each
    // and the others stay empty.
    const int per = n / groupCount_, rest = n % groupCount_;
    groupOfContig.resize(size_t(n));
    int c = 0;
    for (int g = 0; g < groupCount_ && c < n; ++g) {
        const int take = per + (g < rest ? 1 : 0);
        for (int k = 0; k < take && c < n; ++k) groupOfContig[size_t(c++)] = g;
    }
    groups.resize(size_t(groupCount_));
}

// An empty groups means finish already ran, since finish clears it on success and on failure.
VCFSorter::~VCFSorter() noexcept(false)
{
    std::exception_ptr failure;
    if (!groups.empty()) {
        // More exceptions in flight than at construction means an error thrown after the sorter
        // was made is unwinding it.
        if (std::uncaught_exceptions() > uncaught_) {
            // Destroyed by an error while lines were being added: the input
            // is incomplete, so no output is written.
            discardTemporaries(nullptr);
            groups.clear();
        } else {
            try {
                finish();
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    // The header copy is freed before any failure from finish is rethrown.
    delete header;
    header = nullptr;
    if (failure) std::rethrow_exception(failure);
}

void VCFSorter::setHeader(const VCFHeader* h)
{
    delete header;
    // A deep copy, so the caller's header may go away after this call.
    header = h ? new VCFHeader(*h) : nullptr;
}

void VCFSorter::addLine(const char* line, size_t n)
{
    // Header lines and empty lines are skipped, and so is a line without a tab, which is neither
    // written nor counted. Only a line with an unknown contig adds to dropped_.
    if (n == 0 || line[0] == '#') return;
    const char* tab = static_cast<const char*>(std::memchr(line, '\t', n));
    if (!tab) return;
    const int contig = lookupContig(contigMap, line, size_t(tab - line));
    if (contig < 0) {
        ++dropped_;
        return;
    }
    const int g = groupOfContig[size_t(contig)];
    std::vector<TempFile>& files = groups[size_t(g)];
    // A group's first line creates its first entry. Once the last file holds linesPerFile lines,
    // its stream is closed and a new entry starts. With linesPerFile 2, the third line of a group
    // opens file index 1.
    if (files.empty()) files.emplace_back();
    if (files.back().lines >= linesPerFile) {
        TempFile& last = files.back();
        if (last.stream) {
            FILE* f = last.stream;
            last.stream = nullptr;
            if (std::fclose(f) != 0) {
                const int err = errno;
                throw RuntimeError(
                    named_error(name, "Failed to close file %s: %s", last.path.c_str(), std::strerror(err)));
            }
        }
        files.emplace_back();
    }
    TempFile& tf = files.back();
    if (!tf.stream) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "_tmp_%d_%d", g, int(files.size() - 1));
        if (tf.path.empty()) tf.path = vcfTempFile(tempDir, output + buf);
        tf.stream = std::fopen(tf.path.c_str(), "w");
        if (!tf.stream) {
            const int err = errno;
            throw RuntimeError(named_error(name, "Cannot not open file %s, %s", tf.path.c_str(), std::strerror(err)));
        }
    }
    // A last line without its line break gets one, so that it stays a line
    // of its own in the temporary file.
    const bool addBreak = line[n - 1] != '\n';
    if (std::fwrite(line, 1, n, tf.stream) != n || (addBreak && std::fputc('\n', tf.stream) == EOF)) {
        const int err = errno;
        throw RuntimeError(named_error(name, "Failed to write to file %s: %s", tf.path.c_str(), std::strerror(err)));
    }
    tf.lines += 1;
    ++added_;
}

// getdelim reuses the buffer and may reallocate it. The guard is released before reset, so a
// pointer that realloc already freed is never freed again, and the current buffer is freed when
// addLine throws. A result of n <= 0 means end of input or an error, and ferror tells the two
// apart.
void VCFSorter::add(FILE* stream)
{
    char* line = nullptr;
    size_t cap = 0;
    std::unique_ptr<char, void (*)(void*)> guard(nullptr, std::free);
    for (;;) {
        const ssize_t n = getdelim(&line, &cap, '\n', stream);
        guard.release();
        guard.reset(line);
        if (n <= 0) break;
        addLine(line, size_t(n));
    }
    if (std::ferror(stream))
        throw RuntimeError(named_error(name, "Failed to read the lines to sort: %s", std::strerror(errno)));
}

// The same loop over an IOHandle, whose error() separates a read failure from the end of input.
void VCFSorter::add(IOHandle* stream)
{
    char* line = nullptr;
    size_t cap = 0;
    std::unique_ptr<char, void (*)(void*)> guard(nullptr, std::free);
    for (;;) {
        const int n = stream->getline(&line, &cap, '\n');
        guard.release();
        guard.reset(line);
        if (n <= 0) break;
        addLine(line, size_t(n));
    }
    if (stream->error() != 0)
        throw RuntimeError(named_error(name, "Failed to read the lines to sort: %s", stream->strerror()));
}

// Names with a gz extension go through IOHandle::openCompressed; others are read with fopen. The
// plain file is closed on both the success path and the error path.
void VCFSorter::addFile(const char* path)
{
    if (GenomeIndex::hasGzExtension(path)) {
        std::unique_ptr<IOHandle> io(IOHandle::openCompressed(path, "r"));
        if (!io) {
            const int err = errno;
            throw RuntimeError(named_error(name, "Cannot not open file %s, %s", path, std::strerror(err)));
        }
        add(io.get());
        return;
    }
    FILE* f = std::fopen(path, "r");
    if (!f) {
        const int err = errno;
        throw RuntimeError(named_error(name, "Cannot not open file %s, %s", path, std::strerror(err)));
    }
    try {
        add(f);
    } catch (...) {
        std::fclose(f);
        throw;
    }
    std::fclose(f);
}

void VCFSorter::discardTemporaries(std::vector<Data>* data)
{
    for (auto& files : groups) {
        for (TempFile& tf : files) {
            if (tf.stream) std::fclose(tf.stream);
            tf.stream = nullptr;
            removeQuietly(tf.path);
        }
    }
    if (data) {
        for (Data& d : *data) {
            if (d.path.empty()) continue;
            removeQuietly(d.path);
            removeQuietly(d.path + ".idx");
            removeQuietly(d.path + ".gz");
            removeQuietly(d.path + ".gz.tbi");
        }
    }
}

// Clearing groups on both paths is what makes a second call, and the destructor, do nothing.
void VCFSorter::finish()
{
    if (groups.empty()) return;
    try {
        finishImpl();
    } catch (...) {
        // Nothing of a failed sort may look complete: the writer, gone with
        // the error, dropped its output (written beside the final name, so
        // an earlier file of that name, or a device, stays as it was).
        discardTemporaries(nullptr);
        groups.clear();
        throw;
    }
    groups.clear();
}

// The temporary streams must be closed, which flushes them, before sortData reopens their paths
// for reading. Without a header, one is built with a contig line for each listed contig.
void VCFSorter::finishImpl()
{
    static Timer* const timer = Timer::get("vcfmerge");
    Timer::Stage stage(timer);

    std::unique_ptr<VCFWriter> writer(new VCFWriter(name));
    writer->open(output);
    writer->index->setContigs(*contigs);
    if (header) {
        writer->writeHeader(*header);
    } else {
        VCFHeader h;
        for (const Contig& c : *contigs) {
            char len[16];
            std::snprintf(len, sizeof len, "%d", int(c.length));
            h.addLine("contig", c.name, "length", len, "assembly", "unknown", nullptr);
        }
        writer->writeHeader(h);
    }
    for (auto& files : groups) {
        for (TempFile& tf : files) {
            if (!tf.stream) continue;
            FILE* f = tf.stream;
            tf.stream = nullptr;
            if (std::fclose(f) != 0) {
                const int err = errno;
                throw RuntimeError(format_error("Failed to close file %s: %s", tf.path.c_str(), std::strerror(err)));
            }
        }
    }
    std::vector<Data> data(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) data[g].group = int32_t(g);

    try {
        // A pool without threads would never run the group tasks.
        if (pool && pool->size() > 0) {
            // One future per group. Each promise moves into its task, and the future reports the
            // task's exception when get() is called.
            std::vector<std::future<void>> done;
            done.reserve(groups.size());
            for (size_t g = 0; g < groups.size(); ++g) {
                Data* d = &data[g];
                std::promise<void> p;
                done.push_back(p.get_future());
                pool->enqueue(thread_coop::task_type([this, d] { sortData(d); }, std::move(p)));
            }
            try {
                for (size_t g = 0; g < groups.size(); ++g) {
                    pool->run(0);
                    done[g].get();
                    appendData(*writer, &data[g]);
                }
            } catch (...) {
                // The tasks still queued or running use this sorter's
                // groups: they end before the error leaves.
                for (auto& f : done) {
                    // A future already consumed by get() is no longer valid and is skipped.
                    if (!f.valid()) continue;
                    try {
                        f.get();
                    } catch (...) {}
                }
                throw;
            }
        } else {
            for (size_t g = 0; g < groups.size(); ++g) {
                sortData(&data[g]);
                appendData(*writer, &data[g]);
            }
        }
        writer->close();
    } catch (...) {
        // The writer is destroyed before the temporary and group files are removed.
        writer.reset();
        discardTemporaries(&data);
        throw;
    }
    // The dropped-line warning is logged only after the output has been closed successfully.
    if (dropped_ > 0)
        LOG_AT(sortLogger(), Logger::Warn, "%s: %ld data lines of contigs missing from the header were dropped",
               name.c_str(), (long)dropped_);
}

// For each temporary file of the group: read its lines into blocks of vcfMaxLen bytes, sort
// records that point into those blocks, and rewrite the file in place. The sorted files are then
// merged into data->path, and the line counts are checked at each step.
void VCFSorter::sortData(Data* data)
{
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_tmp_%d", data->group);
    data->path = vcfTempFile(tempDir, output + suffix);
    std::vector<TempFile>& files = groups[size_t(data->group)];
    const int32_t maxLen = vcfMaxLen();
    int64_t total = 0;
    std::vector<std::string> paths;
    for (TempFile& tf : files) {
        paths.push_back(tf.path);
        FILE* in = std::fopen(tf.path.c_str(), "r");
        if (!in) {
            const int err = errno;
            throw RuntimeError(named_error(name, "Cannot not open file %s, %s", tf.path.c_str(), std::strerror(err)));
        }
        std::vector<std::unique_ptr<char[]>> blocks;
        size_t blockUsed = 0;
        std::vector<VCFLineRecord> records;
        records.reserve(size_t(tf.lines));
        char* line = nullptr;
        size_t cap = 0;
        std::unique_ptr<char, void (*)(void*)> lineGuard(nullptr, std::free);
        struct Closer {
            FILE*& f;
            ~Closer()
            {
                if (f) std::fclose(f);
            }
        } closer{in};
        int64_t readLines = 0;
        for (;;) {
            const ssize_t n = getdelim(&line, &cap, '\n', in);
            lineGuard.release();
            lineGuard.reset(line);
            if (n <= 0) break;
            if (line[0] == '#') continue;
            // A line and its NUL must fit in one block. With maxLen 1048576, a line of 1048575
            // bytes is rejected.
            if (n + 1 >= maxLen) throw RuntimeError(named_error(name, "%s is corrupted", tf.path.c_str()));
            const char* tab = static_cast<const char*>(std::memchr(line, '\t', size_t(n)));
            if (!tab) throw RuntimeError(named_error(name, "%s is corrupted", tf.path.c_str()));
            ++readLines;
            const int contig = lookupContig(contigMap, line, size_t(tab - line));
            if (contig < 0) continue;
            // A new block starts when the current one cannot hold the line and its NUL. Earlier
            // blocks are kept because the records still point into them.
            if (blocks.empty() || blockUsed + size_t(n) + 1 > size_t(maxLen)) {
                blocks.emplace_back(new char[size_t(maxLen)]);
                blockUsed = 0;
            }
            char* text = blocks.back().get() + blockUsed;
            std::memcpy(text, line, size_t(n) + 1);
            blockUsed += size_t(n) + 1;
            // The position is the second column read by strtol. A line of an unknown contig is
            // counted in readLines but not in records, so the count check below rejects it.
            records.push_back(VCFLineRecord{contig, int32_t(std::strtol(tab + 1, nullptr, 10)), int32_t(n), 1, text});
        }
        if (std::ferror(in))
            throw RuntimeError(named_error(name, "Failed to read file %s: %s", tf.path.c_str(), std::strerror(errno)));
        std::fclose(in);
        in = nullptr;
        // Every line written to the file must come back.
        if (readLines != tf.lines || int64_t(records.size()) != tf.lines)
            throw RuntimeError(named_error(name, "%s holds %ld of the %d lines written to it", tf.path.c_str(),
                                           (long)records.size(), tf.lines));
        // operator< breaks ties on contig and position by the line bytes, so the result does not
        // depend on input order.
        std::sort(records.begin(), records.end());
        FILE* out = std::fopen(tf.path.c_str(), "w");
        if (!out) {
            const int err = errno;
            throw RuntimeError(named_error(name, "Cannot not open file %s, %s", tf.path.c_str(), std::strerror(err)));
        }
        for (const VCFLineRecord& r : records) {
            if (std::fwrite(r.line, 1, size_t(r.length), out) != size_t(r.length)) {
                const int err = errno;
                std::fclose(out);
                throw RuntimeError(
                    named_error(name, "Failed to write to file %s: %s", tf.path.c_str(), std::strerror(err)));
            }
        }
        if (std::fclose(out) != 0) {
            const int err = errno;
            throw RuntimeError(named_error(name, "Failed to close file %s: %s", tf.path.c_str(), std::strerror(err)));
        }
        total += tf.lines;
    }
    // An empty group is not merged. Its group file, already created by vcfTempFile, is left for
    // appendData to remove.
    if (total != 0) {
        VCFMergeStats stats;
        mergeVcfFiles(name, *contigs, paths, data->path.c_str(), nullptr, 0, nullptr, &stats);
        // The group file is read back by appendData: in place now, not at the
        // end of the run with the outputs.
        commitOutputNow(data->path);
        if (stats.written != total)
            throw RuntimeError(named_error(name, "the merge of group %d wrote %ld of its %ld lines", data->group,
                                           (long)stats.written, (long)total));
    }
    data->lines = total;
    // Clearing the paths makes a later discardTemporaries skip these files.
    for (TempFile& tf : files) {
        removeQuietly(tf.path);
        tf.path.clear();
    }
}

// For gz output, the group file is compressed and indexed into path.gz, and that copy is merged.
// Plain output merges the group file directly. Both ways the group file and its .idx are then
// removed.
void VCFSorter::appendData(VCFWriter& writer, Data* data)
{
    if (data->lines != 0) {
        if (GenomeIndex::hasGzExtension(output.c_str())) {
            const std::string gz = data->path + ".gz";
            copyAndIndexVcf(name.c_str(), nullptr, data->path.c_str(), gz.c_str());
            commitOutputNow(gz);
            writer.merge(gz);
            removeQuietly(gz);
            removeQuietly(gz + ".tbi");
        } else {
            writer.merge(data->path);
        }
    }
    removeQuietly(data->path);
    removeQuietly(data->path + ".idx");
}

// After finish, groups is empty, so a second close only frees the header again.
void VCFSorter::close()
{
    if (!groups.empty()) finish();
    delete header;
    header = nullptr;
}

// Without a given header, the first input's header is used, which needs at least one input. close
// after finish only drops the header copy.
void sortVcfFiles(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                  const char* output, const std::string& tempDir, VCFHeader* header, thread_coop* pool)
{
    VCFSorter sorter(name, contigs, output, 1000000, 256);
    sorter.tempDir = tempDir;
    sorter.pool = pool;
    if (header) {
        sorter.setHeader(header);
    } else {
        if (inputs.empty()) throw InvalidArgument(named_error(name, "No input file to sort"));
        VCFHeader first;
        readVcfHeader(inputs.front().c_str(), first);
        sorter.setHeader(&first);
    }
    for (const std::string& in : inputs) sorter.addFile(in.c_str());
    sorter.finish();
    sorter.close();
}
