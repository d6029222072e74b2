// Merge of CRAM part files into the final output of a sharded run.
#include "readdata/cram/parallel_cram_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_impl.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stream.h"
#include "readdata/cram/cram_writer.h"
#include "readdata/io/io_handle.h"

int cram_rewrite_slice_headers(cram_file* f, cram_container_rec* c)
{
    int64_t n = f->record_counter;
    c->record_counter = n;
    int64_t shift = 0;
    for (int i = 0; i < c->curr_slice; i++) {
        cram_slice_rec* s = c->slices ? c->slices[i] : nullptr;
        if (!s || !s->hdr) return -1;
        if (c->landmark && i < c->num_landmarks) c->landmark[i] += (int32_t)shift;
        s->hdr->record_counter = n;
        f->record_counter = n + s->hdr->num_records;
        const int64_t before = s->hdr_block ? cram_block_size(f, s->hdr_block) : 0;
        cram_block_destroy(s->hdr_block);
        s->hdr_block = cram_encode_slice_header(f, s);
        if (!s->hdr_block) return -1;
        shift += cram_block_size(f, s->hdr_block) - before;
        n = f->record_counter;
    }
    c->length += (int32_t)shift;
    return 0;
}

ParallelCRAMWriter::ParallelCRAMWriter(const CRAMWriterConfig& c)
    : ParallelReadWriter(c.path, c.options), reference(c.reference), indexFile(c.indexPath)
{
    level = c.level;
}

ParallelCRAMWriter::~ParallelCRAMWriter()
{
    try {
        finish();
    } catch (const std::exception&) {}
    abandon();
}

void ParallelCRAMWriter::abandon()
{
    abandonCramOutput(handle, indexHelper);
    discardFiles();
}

void ParallelCRAMWriter::open(bam1_header_t* header)
{
    if (!reference) throw InvalidArgument(format_error("CramWriter: cram output requires reference"));
    abandon();
    failed = false;
    stageFiles(&indexFile);
    // A device, pipe or standard output gets the data only.
    const std::string target = path == "-" ? path : written;
    const char* indexName = !indexFile.empty() ? indexWritten.c_str() : streamsInPlace() ? "" : nullptr;
    try {
        handle = openCramOutput(path.c_str(), reference, options, header, 1, target.c_str());
        indexHelper = new CRAMIndexHelper(target, header ? header->n_targets : 0, indexName);
    } catch (...) {
        abandon();
        throw;
    }
}

void ParallelCRAMWriter::merge(std::unique_ptr<Result> result)
{
    const std::string part = result->file;
    IOHandle* in = IOHandle::open(part.c_str(), "r");
    if (!in || in->error()) {
        const int e = errno;
        delete in;
        failed = true;
        throw RuntimeError(format_error("Failed to open file %s, %s", part.c_str(), std::strerror(e)));
    }
    std::unique_ptr<IOHandle> partStream(in);
    // A failed merge is a failed write (the output's disk, its size limit):
    // the run fails, whatever its inputs.
    auto fail = [&](const char* why) {
        failed = true;
        return RuntimeError(format_error("Failed to merge tmp file %s, %s", part.c_str(), why));
    };
    CRAMData* d = dynamic_cast<CRAMData*>(result->data);
    if (!d || d->containers.empty()) {
        // Records without the containers that describe them cannot be
        // merged; the part is kept for a look.
        if (IOHandle::fileSize(part.c_str()) > 0) throw fail("the part holds data but no container list");
    } else {
        if (!handle || !handle->file) throw fail("the output is not open");
        size_t k = 0;
        for (cram_container_rec* c : d->containers) {
            // The part file holds the containers' bodies one after another;
            // the entries of each name the offset where its body begins.
            const int64_t off = cram_stream_tell(partStream.get());
            errno = 0;
            if (off < 0 || handle->copyPartContainer(c, off, partStream.get(), d->entries, k) < 0)
                throw fail(std::strerror(errno ? errno : EIO));
        }
        if (k != d->entries.size()) throw fail("index entries that belong to no container");
        if (indexHelper)
            for (const CRAMIndexEntry& e : d->entries) indexHelper->add(e);
    }
    partStream->close();
    partStream.reset();
    ::unlink(part.c_str());
}

void ParallelCRAMWriter::finish()
{
    if (failed) {
        abandon();
        return;
    }
    if (handle) {
        std::unique_ptr<CRAMImpl> h(handle);
        handle = nullptr;
        if (h->close() < 0) {
            // No index for a file that did not reach its end.
            failed = true;
            abandon();
            throw RuntimeError(format_error("Failed to write to %s: %s", path.c_str(), h->errorText()));
        }
    }
    if (indexHelper) {
        std::unique_ptr<CRAMIndexHelper> h(indexHelper);
        indexHelper = nullptr;
        try {
            h->finish();
        } catch (...) {
            h->discard();
            failed = true;
            discardFiles();
            throw;
        }
    }
    completeFiles();
}
