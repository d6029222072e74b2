#include "algo/hapcall/hap_bam_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <memory>

#include "base/error.h"
#include "base/output_file.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/bam_writer.h"
#include "readdata/output_read_header.h"

namespace {

// The heap keeps the first record on top.
struct HeapOrder {
    bool operator()(const bam1_t* a, const bam1_t* b) const { return HapBAMWriter::recordBefore(b, a); }
};

// The ZH value of a record ("A<start>_<end>_H<index>"); throws when the
// record has none.
const char* regionTag(const bam1_t* b, const std::string& path)
{
    const char* zh = bam1_aux_string(bam1_aux_get(b, "ZH"));
    if (zh == nullptr || zh[0] != 'A')
        throw RuntimeError(
            format_error("Failed to read %s: %s", path.c_str(), "a haplotype BAM record without its ZH region tag"));
    return zh;
}

} // namespace

HapBAMWriter::HapBAMWriter(const OutputReadHeader& outputHeader, const std::map<std::string, std::string>& opts)
    : header(outputHeader.toBamHeader()), options(opts)
{}

HapBAMWriter::HapBAMWriter(const HapBAMWriter& algoWriter)
    : header(algoWriter.header), options(algoWriter.options), engineCopy(true)
{}

HapBAMWriter::~HapBAMWriter()
{
    for (bam1_t* b : buffer) bam1_destroy(b);
    writer.reset();
    if (!written.empty()) discardOutput(written);
    if (!engineCopy && header != nullptr) {
        bam1_header_destroy(header);
        std::free(header);
    }
}

bool HapBAMWriter::recordBefore(const bam1_t* a, const bam1_t* b)
{
    if (a->core.tid != b->core.tid) return a->core.tid < b->core.tid;
    if (a->core.pos != b->core.pos) return a->core.pos < b->core.pos;
    const bool ra = (a->core.flag & BAM_FREVERSE) != 0, rb = (b->core.flag & BAM_FREVERSE) != 0;
    if (ra != rb) return rb;
    if (const int c = std::strcmp(bam1_qname(a), bam1_qname(b)); c != 0) return c < 0;
    // Ties (the haplotypes of a region, a read in two regions) by flag and
    // by the region and read tags, so that the order does not depend on
    // the order the records came in.
    if (a->core.flag != b->core.flag) return a->core.flag < b->core.flag;
    for (const char* tag : {"ZH", "ZR"}) {
        const char* ta = bam1_aux_string(bam1_aux_get(a, tag));
        const char* tb = bam1_aux_string(bam1_aux_get(b, tag));
        const int c = std::strcmp(ta != nullptr ? ta : "", tb != nullptr ? tb : "");
        if (c != 0) return c < 0;
    }
    return false;
}

void HapBAMWriter::open(const char* path)
{
    // "-" would be staged and renamed into a file of that name; standard
    // output is no place for it either (the callers print there, and a
    // stream has no index).
    if (!engineCopy && std::strcmp(path, "-") == 0)
        throw InvalidArgument(format_error("The haplotype BAM output (bam_output) cannot be standard output (\"-\")"));
    writer.reset();
    if (!written.empty()) discardOutput(std::exchange(written, std::string()));
    // The haplotype BAM is written beside its final name (its index too)
    // and renamed there when complete; the engines' parts are temporary.
    if (!engineCopy) written = stageOutput(path, OutputStreaming::Streams, "");
    auto w = std::make_unique<BAMWriter>(path, options);
    w->open(engineCopy ? path : written.c_str(), header, 1, engineCopy || written == path ? 0 : 1);
    writer = std::move(w);
}

void HapBAMWriter::writeRecord(bam1_t* record)
{
    if (writer->write(record) < 0)
        throw RuntimeError(format_error("Failed to write to %s: %s", writer->file.c_str(), writer->statusText()));
}

void HapBAMWriter::push(bam1_t* record)
{
    buffer.push_back(record);
    std::push_heap(buffer.begin(), buffer.end(), HeapOrder());
}

void HapBAMWriter::flush(int limit)
{
    while (!buffer.empty() && buffer.front()->core.pos < limit) {
        std::pop_heap(buffer.begin(), buffer.end(), HeapOrder());
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(buffer.back(), &bam1_destroy);
        buffer.pop_back();
        writeRecord(b.get());
    }
}

void HapBAMWriter::flushBefore(int32_t tid, int64_t limit)
{
    while (!buffer.empty() &&
           (buffer.front()->core.tid < tid || (buffer.front()->core.tid == tid && buffer.front()->core.pos < limit))) {
        std::pop_heap(buffer.begin(), buffer.end(), HeapOrder());
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(buffer.back(), &bam1_destroy);
        buffer.pop_back();
        writeRecord(b.get());
    }
}

void HapBAMWriter::merge(const char* partPath, const char* contig, uint32_t pieceEnd)
{
    if (writer == nullptr)
        throw RuntimeError(format_error("Failed to write to %s: %s", partPath, "the haplotype BAM is not open"));
    std::unique_ptr<BAMHandle> in(openBAMHandle(partPath, nullptr, false));
    if (in->rewind() < 0) throw RuntimeError(format_error("Failed to read %s: %s", partPath, in->errorText()));
    for (;;) {
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> rec(bam1_init(), &bam1_destroy);
        bam1_t* b = rec.get();
        const int got = in->bam_read1(b);
        if (b != rec.get()) { // the reader replaced the buffer
            rec.release();
            rec.reset(b);
        }
        if (got <= 0) break;
        regionTag(b, partPath);
        push(rec.release());
    }
    if (in->errorCode() != 0) throw RuntimeError(format_error("Failed to read %s: %s", partPath, in->errorText()));
    in.reset();
    ::unlink(partPath);
    // The piece's contig in the output header; a piece of a contig the
    // header lacks (no records can be on it) leaves everything buffered.
    int32_t tid = -1;
    for (int32_t i = 0; header != nullptr && i < header->n_targets; ++i)
        if (contig != nullptr && std::strcmp(header->target_name[i], contig) == 0) tid = i;
    if (tid >= 0) flushBefore(tid, (int64_t)pieceEnd - reach);
}

int HapBAMWriter::close()
{
    if (writer == nullptr)
        throw RuntimeError(format_error("Failed to write to %s: %s", "haplotype BAM", "the output is not open"));
    flushBefore(INT32_MAX, INT64_MAX);
    const int r = writer->doneBam();
    if (r < 0)
        throw RuntimeError(format_error("Failed to write to %s: %s", writer->file.c_str(), writer->statusText()));
    writer.reset();
    if (!written.empty()) completeOutput(std::exchange(written, std::string()), "");
    return r;
}
