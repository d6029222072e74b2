/*
 * Merges VCF inputs, each a path with a list of ranges, into one indexed output ordered by a heap.
 * Each path is opened once and cloned once per range. The clones are split into at most threads/2
 * groups, each read by an AsyncAggregateVCFRecordStream. A priority queue over one cursor per
 * group picks the next record. Each record's raw line is written, and its extent goes to the
 * writer's asyncIndex. The contig index is finished at each contig change, and lines whose contig
 * is not in the list are counted and reported in a warning.
 */
#include "readdata/vcf/vcf_merge.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <queue>

#include "base/env.h"
#include "base/error.h"
#include "base/logger.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_record_stream.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

bool skipWrite()
{
    // The setting is read once per process. When it is set, records are still read and ordered,
    // and contigs are still started and finished, but nothing is written or counted.
    static const bool skip = envSetting("VCF_MERGE_SKIP_WRITE", "VcfMergeSkipWrite") != nullptr;
    return skip;
}

Logger& mergeLogger()
{
    static Logger logger("VcfMerge");
    return logger;
}

void finishContig(VCFWriter& writer)
{
    VCFWriter::Result r;
    // The contig index that the writer hands back is cleared from r and passed to the writer's
    // genome index.
    writer.finishContig(&r);
    GenomeIndex::ContigIndex* ci = r.contigIndex;
    r.contigIndex = nullptr;
    writer.index->addContigIndex(ci);
}

void mergeInto(const std::string& name, const std::vector<Contig>& contigs, const VCFMergeInputs& inputs,
               const char* output, VCFHeader* header, int threads, thread_coop* pool, VCFMergeStats& stats)
{
    // 1. One owner per path, one clone per range.
    std::vector<std::unique_ptr<VCFHandle>> owners, clones;
    for (const auto& [path, ranges] : inputs) {
        owners.emplace_back(new VCFHandle(name, contigs, path));
        // The owners stay alive while their clones read. A path with no ranges is opened but adds
        // no clone.
        for (const auto& r : ranges) {
            clones.emplace_back(owners.back()->clone());
            clones.back()->setRange(r.first, r.second);
        }
    }

    // 2. Writer.
    VCFWriter writer(name);
    // A failure drops what the writer wrote (never the output's earlier
    // file, nor a device).
    writer.open(output);
    if (pool) writer.enableAsyncIndex(pool);
    // The contig list fixes the contig order in the index, and rec.contig below indexes into it.
    writer.index->setContigs(contigs);

    // 3. Header.
    if (header) {
        writer.writeHeader(*header);
    } else if (!inputs.empty()) {
        VCFHeader first;
        readVcfHeader(inputs.begin()->first.c_str(), first);
        writer.writeHeader(first);
    }

    // 4. Groups of ranges, each merged by a producer thread.
    const int G = std::max(1, threads / 2);
    const size_t n = clones.size();
    std::vector<std::unique_ptr<VCFRecordStream::FetchState>> cursors;
    std::vector<std::unique_ptr<AsyncAggregateVCFRecordStream>> streams;
    struct Release {
        std::vector<std::unique_ptr<VCFRecordStream::FetchState>>& cursors;
        std::vector<std::unique_ptr<AsyncAggregateVCFRecordStream>>& streams;
        // Locals are destroyed in reverse order, which would destroy streams before the cursors
        // that refer to them. On any early exit this clears cursors first.
        ~Release()
        {
            cursors.clear();
            streams.clear();
        }
    } release{cursors, streams};
    if (n > 0) {
        // per is the ceiling of n/G. With n=5 and G=2, per is 3 and the groups are [0,3) and
        // [3,5). With n=2 and G=4, groups 2 and 3 are empty and skipped.
        const size_t per = (n - 1) / size_t(G) + 1;
        for (size_t g = 0; g < size_t(G); ++g) {
            const size_t b = g * per, e = std::min((g + 1) * per, n);
            if (b >= e) continue;
            std::vector<VCFHandle*> hs;
            for (size_t i = b; i < e; ++i) hs.push_back(clones[i].get());
            streams.emplace_back(new AsyncAggregateVCFRecordStream(new AggregateVCFRecordStream(hs)));
            cursors.emplace_back(new VCFRecordStream::FetchState(streams.back().get()));
        }
    }

    // 5-7. The heap merge.
    const bool skip = skipWrite();
    std::priority_queue<VCFRecordStream::iterator, std::deque<VCFRecordStream::iterator>,
                        vcf_record_stream_iterator_cmp>
        queue;
    // Only cursors that already hold a record enter the heap.
    for (auto& c : cursors)
        if (c->record) queue.push(c.get());
    int32_t currentContig = -1;
    IOHandle* out = writer.out;
    while (!queue.empty()) {
        VCFRecordStream::iterator top = queue.top();
        const VCFLineRecord& rec = *top->record;
        if (rec.contig != currentContig) {
            if (currentContig >= 0) finishContig(writer);
            writer.startContig(contigs[size_t(rec.contig)].name);
            currentContig = rec.contig;
        }
        if (!skip) {
            // With position 100 and span 3, the index gets [99, 102). A negative begin is clamped
            // to 0, and an end below begin is clamped to begin.
            const int64_t begin = int64_t(rec.position) - 1;
            const int64_t end = begin + rec.span;
            if (out->write(rec.line, size_t(rec.length)) != rec.length)
                throw RuntimeError(named_error(name, "Failed to write to file %s: %s", output, out->strerror()));
            writer.asyncIndex.add(uint32_t(begin < 0 ? 0 : begin), uint32_t(end < begin ? begin : end));
            ++stats.written;
        }
        // The record is popped before advance because advancing changes the record the heap
        // ordered it by. The cursor goes back in only while it has records.
        queue.pop();
        top->advance();
        if (top->record) queue.push(top);
    }

    // 8. Producers end before the handles go.
    cursors.clear();
    streams.clear();

    // 9.
    if (currentContig >= 0) finishContig(writer);
    writer.close();
    // The skipped counts are read only after the producers have ended.
    for (auto& c : clones) stats.skipped += c->skippedLines.load();
}

} // namespace

void readVcfHeader(const char* path, VCFHeader& header)
{
    IOHandle* io = IOHandle::openCompressed(path, "r");
    if (!io) {
        // errno is saved before any other call can overwrite it.
        const int err = errno;
        throw RuntimeError(format_error("Failed to open file %s: %s", path, std::strerror(err)));
    }
    std::unique_ptr<IOHandle> guard(io);
    // header.read's result is not used; only a stream error makes this fail.
    header.read(io);
    if (io->error() != 0) throw RuntimeError(format_error("Failed to read file %s: %s", path, io->strerror()));
}

void mergeVcf(const std::string& name, const std::vector<Contig>& contigs, const VCFMergeInputs& inputs,
              const char* output, VCFHeader* header, int threads, thread_coop* pool, VCFMergeStats* stats)
{
    VCFMergeStats local;
    // Statistics are gathered locally, so *stats is left unchanged when the merge throws.
    mergeInto(name, contigs, inputs, output, header, threads, pool, local);
    if (local.skipped > 0)
        LOG_AT(mergeLogger(), Logger::Warn, "%s: %ld data lines of contigs missing from the contig list were skipped",
               name.c_str(), (long)local.skipped);
    if (stats) *stats = local;
}

void mergeVcfRanges(const std::string& name, const std::vector<Contig>& contigs, const VCFMergeInputs& inputs,
                    const char* output, VCFHeader* header, int threads, thread_coop* pool, VCFMergeStats* stats)
{
    mergeVcf(name, contigs, inputs, output, header, threads, pool, stats);
}

void mergeVcfFiles(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& files,
                   const char* output, VCFHeader* header, int threads, thread_coop* pool, VCFMergeStats* stats)
{
    VCFMergeInputs inputs;
    // Each file gets the whole-file range (0, -1). A file listed twice gets two such ranges, and
    // so two clones.
    for (const std::string& f : files) inputs[f].emplace_back(0, -1);
    mergeVcf(name, contigs, inputs, output, header, threads, pool, stats);
}
