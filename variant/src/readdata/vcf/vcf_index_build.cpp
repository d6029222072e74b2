// Index building while writing, and copying a VCF with its index.
#include "readdata/vcf/vcf_index_build.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/output_file.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/io_handle.h"
#include "readdata/index/tabix.h"
#include "readdata/vcf/vcf_header.h"

// ---------------------------------------------------------------- async cache

void VCFAsyncIndexCache::enable(thread_coop* pool)
{
    // pool_ is set only when the output slot holds a stream and setAsync returns a positive value.
    // Otherwise add keeps sending each record straight to the contig index at the stream's current
    // offset.
    if (*out_ && (*out_)->setAsync(pool, &VCFAsyncIndexCache::callback, this, nullptr) > 0) pool_ = pool;
}

void VCFAsyncIndexCache::rethrow()
{
    // The message is swapped out before the throw, so each stored failure is thrown once and later
    // calls start clean.
    if (error_.empty()) return;
    std::string msg;
    msg.swap(error_);
    throw RuntimeError(msg);
}

void VCFAsyncIndexCache::add(uint32_t start, uint32_t end)
{
    // A failure that callback recorded while the stream was writing surfaces here, at the next
    // record, instead of inside the stream.
    rethrow();
    GenomeIndex::ContigIndex* ci = *current_;
    if (!ci) return;
    // Queued entries carry the provisional voffset() token, which callback later maps to a real
    // offset. Unqueued entries use the offset seek(0, SEEK_CUR) reports right after the record was
    // written.
    if (pool_)
        queue_.push_back(Entry{start, end, (*out_)->voffset()});
    else
        ci->add(start, end, (*out_)->seek(0, SEEK_CUR));
}

void VCFAsyncIndexCache::callback(void* data, uint64_t first, uint64_t second)
{
    VCFAsyncIndexCache* self = static_cast<VCFAsyncIndexCache*>(data);
    GenomeIndex::ContigIndex* ci = *self->current_;
    // The queue is in write order, so entries are resolved from the front while their token is at
    // most first. The offset is token - first + second: token 1150 with first 1200 and second 9000
    // gives 8950.
    while (!self->queue_.empty() && (uint64_t)self->queue_.front().token <= first) {
        const Entry& e = self->queue_.front();
        // The stream called us from inside its own write: an entry the
        // index refuses must not unwind through it; it is reported by the
        // next add or flush.
        if (ci && self->error_.empty()) {
            try {
                ci->add(e.start, e.end, (off_t)(e.token - first + second));
            } catch (const std::exception& ex) {
                self->error_ = ex.what();
            }
        }
        self->queue_.pop_front();
    }
}

void VCFAsyncIndexCache::flush()
{
    // The seek is what the class comment relies on to make the stream settle its blocks in flight
    // and run callback for them. It happens before rethrow so that failures raised while draining
    // are thrown too.
    if (!queue_.empty() && *out_) (*out_)->seek(0, SEEK_CUR);
    rethrow();
    // Entries still queued here were never reported by the stream. Finalizing the contig index
    // without them would silently lose records, so this throws instead.
    if (!queue_.empty())
        throw RuntimeError(
            format_error("Index entries of %zu records were not resolved by the output stream", queue_.size()));
}

// ---------------------------------------------------------------- copy and index

namespace {

// Only the extension after the last slash counts: "a.vcf.gz" is true, while "dir.gz/a.vcf" and
// "a.gz.tmp" are false.
bool lastExtensionIsGz(const char* path)
{
    const char* slash = strrchr(path, '/');
    const char* dot = strrchr(path, '.');
    return dot && (!slash || dot > slash) && strcmp(dot + 1, "gz") == 0;
}

// The value of the first "END=" key of an INFO column, if any.
bool infoEnd(const char* info, size_t len, uint32_t& end)
{
    // Only key starts are tested (offset 0 and each byte after a ';'), so "XEND=3" does not match.
    // With "END=." the function returns false and leaves end untouched, so the caller keeps its
    // REF-based end.
    size_t i = 0;
    while (i + 4 <= len) {
        if (memcmp(info + i, "END=", 4) == 0) {
            char* stop;
            unsigned long v = strtoul(info + i + 4, &stop, 10);
            if (stop == info + i + 4) return false;
            end = (uint32_t)v;
            return true;
        }
        const char* semi = static_cast<const char*>(memchr(info + i, ';', len - i));
        if (!semi) break;
        i = (size_t)(semi - info) + 1;
    }
    return false;
}

} // namespace

namespace {

// output: the name in messages; written: where the bytes go (see stageOutput).
void copyAndIndex(const char* name, thread_coop* pool, const char* input, const char* output, const char* written);

} // namespace

void copyAndIndexVcf(const char* name, thread_coop* pool, const char* input, const char* output)
{
    // In-place indexing reads the header and then seeks back to the start, which standard input
    // cannot do, so stdin needs an output.
    bool fromStdin = strcmp(input, "-") == 0;
    if (fromStdin && !output) throw InvalidArgument(named_error(name, "Indexing of stdin not supported"));
    if (output && strcmp(output, "-") == 0) throw InvalidArgument(named_error(name, "Output to stdout not supported"));
    // Creating the output would destroy the input.
    struct stat si, so;
    // Comparing device and inode catches hard links and different spellings of one path. When
    // either stat fails, for example because the output does not exist yet, the check is skipped.
    if (output && !fromStdin && stat(input, &si) == 0 && stat(output, &so) == 0 && si.st_dev == so.st_dev &&
        si.st_ino == so.st_ino)
        throw InvalidArgument(named_error(name, "Output file %s is the input file", output));
    // Written beside its final name and renamed there when complete: no
    // partial output is left behind to be mistaken for a result.
    std::string written;
    try {
        if (output) written = stageOutput(output, OutputStreaming::Streams, name);
    } catch (const Exception&) {
        // Any exception from stageOutput is reported again with the current errno text and the
        // output name.
        throw RuntimeError(named_error(name, "Failed to create file %s, %s", output, strerror(errno)));
    }
    try {
        copyAndIndex(name, pool, input, output, output ? written.c_str() : nullptr);
    } catch (...) {
        if (output) discardOutput(written);
        throw;
    }
    if (output) completeOutput(written, name);
}

namespace {

void copyAndIndex(const char* name, thread_coop* pool, const char* input, const char* output, const char* written)
{
    bool fromStdin = strcmp(input, "-") == 0;

    // The index kind follows from the name of the file indexed; indexing in
    // place, an index of the other kind left beside the input goes now.
    const char* indexed = output ? written : input;
    // When indexing a local file in place, both index kinds beside the input are removed first,
    // because the new index may be of the other kind. Unlink failures are ignored.
    if (!output && !IOHandle::isRemote(input)) {
        unlink((std::string(input) + ".idx").c_str());
        unlink((std::string(input) + ".tbi").c_str());
    }
    // A device or pipe gets the data only.
    const bool saveIndex = !output || IOHandle::isRemote(output) || strcmp(written, output) != 0;
    GenomeIndex::Param param;
    param.format = "vcf";
    std::unique_ptr<GenomeIndex> index(GenomeIndex::create(indexed, param));

    std::unique_ptr<IOHandle> out;
    if (output) {
        out.reset(IOHandle::openCompressed(written, "w"));
        if (!out) throw RuntimeError(named_error(name, "Failed to create file %s, %s", output, strerror(errno)));
    }
    std::unique_ptr<IOHandle> in;
    if (fromStdin) {
        in.reset(new POSIXIOHandle(0, 0));
    } else {
        IOHandle* raw = IOHandle::open(input, "r");
        if (!raw) throw RuntimeError(named_error(name, "Failed to open file %s, %s", input, strerror(errno)));
        // A copy only needs the decompressed text, so a plain gzip reader is enough. In place, the
        // offsets read from in go into the index, so the file is read through BGZFHandle.
        if (lastExtensionIsGz(input)) {
            if (output)
                in.reset(new GzipHandle(raw, -1));
            else
                in.reset(new BGZFHandle(raw, -1));
        } else {
            in.reset(raw);
        }
    }

    bool isTabix = dynamic_cast<Tabix*>(index.get()) != nullptr;
    // outSlot and current are the slots that cache reads at every call. outSlot is cleared after
    // close so the cache never sees a closed stream.
    IOHandle* outSlot = out.get();
    GenomeIndex::ContigIndex* current = nullptr;
    std::unique_ptr<GenomeIndex::ContigIndex> owned; // current, until handed to the index
    VCFAsyncIndexCache cache(&outSlot, &current);
    if (out && pool) cache.enable(pool);

    std::string headerText;
    VCFHeader inPlaceHeader;
    // In place, the header is parsed first to get the contig lists. The stream is then rewound, so
    // the loop passes over the header again and lineStart offsets count from the file start.
    if (!output) {
        inPlaceHeader.read(in.get());
        if (in->seek(0, SEEK_SET) != 0)
            throw RuntimeError(named_error(name, "Failed to read from file %s, %s", input, in->strerror()));
    }
    bool contigsChosen = false;

    auto finishContig = [&]() {
        if (!current) return;
        // The cache is flushed before finalize because the queued entries belong to current.
        // release then hands ownership over to index.
        cache.flush();
        current->finalize();
        index->addContigIndex(owned.release());
        current = nullptr;
    };

    std::string line;
    std::vector<const char*> fields;
    std::vector<size_t> flen;
    char chunk[1024];
    int lineNo = 0;
    for (;;) {
        // Only in place is this offset used, as the new contig's start.
        off_t lineStart = output ? 0 : in->seek(0, SEEK_CUR);
        line.clear();
        bool newline = false;
        for (;;) {
            // Each read takes at most 1023 bytes, so long lines are built up across reads. newline
            // stays false only for a last line that lacks '\n'.
            ssize_t n = in->read_until(chunk, sizeof chunk - 1, '\n');
            if (n < 0) throw RuntimeError(named_error(name, "Failed to read from file %s, %s", input, in->strerror()));
            if (n == 0) break;
            line.append(chunk, n);
            if (chunk[n - 1] == '\n') {
                newline = true;
                break;
            }
        }
        // Nothing read means end of input.
        if (line.empty()) break;
        ++lineNo;

        // When copying, header lines are written unchanged and also collected, so the contig list
        // comes from the output's own header. In place they are skipped.
        if (line[0] == '#') {
            if (out) {
                if (out->write(line.data(), line.size()) != (ssize_t)line.size())
                    throw RuntimeError(named_error(name, "Failed to write to file %s, %s", output, out->strerror()));
                headerText += line;
            }
            continue;
        }

        // Fields of the record (up to ten), without the line end.
        size_t len = line.size();
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
        fields.clear();
        flen.clear();
        {
            size_t p = 0;
            // At most ten tab-separated fields are taken, without the trailing "\r\n". Only CHROM,
            // POS, REF and INFO (fields 0, 1, 3 and 7) are used.
            while (fields.size() < 10) {
                size_t t = line.find('\t', p);
                if (t == std::string::npos || t > len) t = len;
                fields.push_back(line.data() + p);
                flen.push_back(t - p);
                if (t >= len) break;
                p = t + 1;
            }
        }
        if (fields.size() < 4) throw RuntimeError(named_error(name, "Too few fields at line %d", lineNo));
        std::string chrom(fields[0], flen[0]);
        std::string posText(fields[1], flen[1]);

        if (!current || current->name != chrom) {
            // The contig group is chosen once, at the first record: it is the first group whose
            // contigs include that record's chrom. When no group does, setContigs is never called.
            if (!contigsChosen) {
                contigsChosen = true;
                VCFHeader h;
                if (output) {
                    MemoryReadHandle mr(headerText.data(), headerText.size());
                    h.read(&mr);
                }
                const VCFHeader& hdr = output ? h : inPlaceHeader;
                for (const auto& group : hdr.getContigs()) {
                    bool has = false;
                    for (const Contig& c : group.second)
                        if (chrom == c.name) has = true;
                    if (has) {
                        index->setContigs(group.second);
                        break;
                    }
                }
            }
            finishContig();
            // A contig that already has an index has come back after another contig, so the input
            // is unsorted.
            if (index->getContigIndex(chrom.c_str()))
                throw RuntimeError(named_error(name, "Input file %s is not sorted at line %d (%s:%s)", input, lineNo,
                                               chrom.c_str(), posText.c_str()));
            owned.reset(index->newContigIndex(chrom.c_str()));
            current = owned.get();
            // When copying, the contig starts at the output offset before this record is written;
            // in place it starts at the offset of this line.
            current->setStart(output ? out->seek(0, SEEK_CUR) : lineStart);
        }

        // Extent: [POS - 1, POS - 1 + length of REF), or up to INFO's END.
        char* stop;
        // POS must be all digits and fit in 32 bits, and POS 0 gives start 0. For example, POS 100
        // with REF "ACG" gives [99, 102), and END=150 widens this to [99, 150).
        unsigned long posValue = strtoul(posText.c_str(), &stop, 10);
        if (posText.empty() || *stop != 0 || posValue > 0xffffffffUL)
            throw RuntimeError(
                named_error(name, "Invalid position %s at line %d of %s", posText.c_str(), lineNo, input));
        uint32_t start = posValue > 0 ? (uint32_t)(posValue - 1) : 0;
        uint32_t end = start + (uint32_t)flen[3];
        if (fields.size() >= 8) infoEnd(fields[7], flen[7], end);

        if (out) {
            if (out->write(line.data(), line.size()) != (ssize_t)line.size())
                throw RuntimeError(named_error(name, "Failed to write to file %s, %s", output, out->strerror()));
        }
        // A last line without '\n' has already been copied when this throws, but the caller then
        // discards the whole staged output.
        if (!newline) throw RuntimeError(named_error(name, "Truncated file %s", input));

        // An empty extent, such as END=50 at POS 100, is neither indexed nor checked for order.
        if (start < end) {
            // Starts still waiting in the cache have not reached current->pos yet, so the last
            // queued start is checked as well.
            if (start < current->pos || (int64_t)start < cache.lastQueuedStart())
                throw RuntimeError(named_error(name, "Input file %s is not sorted at line %d (%s:%d)", input, lineNo,
                                               chrom.c_str(), (int)(start + 1)));
            if (isTabix && end - 1 >= Tabix::kMaxPosition)
                throw RuntimeError(named_error(name,
                                               "Record %s:%s at line %d of %s reaches beyond position "
                                               "536870912, which a .tbi index cannot hold",
                                               chrom.c_str(), posText.c_str(), lineNo, input));
            if (out)
                cache.add(start, end);
            else
                current->add(start, end, in->seek(0, SEEK_CUR));
        }
    }

    // The last contig is finished while out is still open, because cache.flush seeks on it.
    finishContig();
    if (out) {
        if (out->close() < 0)
            throw RuntimeError(named_error(name, "Failed to write to file %s, %s", output, out->strerror()));
        out.reset();
        outSlot = nullptr;
    }
    in->close();
    // The index was built under the staged name, so it records the final output path.
    if (output) index->recordedPath = output;
    if (saveIndex && !index->save(indexed)) throw RuntimeError(named_error(name, "Failed to save index"));
}

} // namespace
