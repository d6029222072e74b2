// Output steps shared by the variant callers.
#include "algo/callbase/variant_call_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/coop.h"
#include "base/error.h"
#include "base/text_util.h"
#include "base/version.h"
#include "readdata/io/io_handle.h"

VariantCallOutputAlgo::~VariantCallOutputAlgo() = default;

void VariantCallOutputAlgo::setCommandLine(int argc, char** argv)
{
    // The header is stored with the calls: no URL credentials in it.
    commandLineHeader(quotedHeaderText(hideCredentials(algoCommandLine(argc, argv))));
}

// Each double quote or backslash gets a backslash put before it, and the result is wrapped in
// quotes. For example, the text a"b becomes "a\"b" with the outer quotes added.
std::string VariantCallOutputAlgo::quotedHeaderText(const std::string& text)
{
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + '"';
}

void VariantCallOutputAlgo::commandLineHeader(const std::string& text) { addCommandLineHeader(header, name, text); }

void addCommandLineHeader(VCFHeader& header, const std::string& algo, const std::string& commandLine)
{
    // The date is the time of this call in UTC. The format string supplies its own quotes, so the
    // value is 22 characters such as "2000-01-31T12:00:00Z", which fits in the 48-byte buffer.
    const time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    char date[48];
    strftime(date, sizeof date, "\"%FT%TZ\"", &tmv);
    const std::string key = "RavelithCommandLine." + algo;
    const std::string version = std::string("\"") + kProductVersion + "\"";
    // The header line is built from the key and ID followed by name and value pairs, ended by
    // nullptr. Version and Date are already quoted here, but commandLine goes in exactly as the
    // caller passed it.
    header.addLine(key.c_str(), algo.c_str(), "Version", version.c_str(), "Date", date, "CommandLine",
                   commandLine.c_str(), nullptr);
}

// A null result adds nothing to the output. Otherwise the writer receives both the result, which
// carries its head and tail blocks, and the piece file path.
void VariantCallOutputAlgo::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    if (result == nullptr) return;
    auto r = resultAs<Result>(std::move(result));
    writer->mergePieceFile(r.get(), r->tempPath);
}

void VariantCallOutputAlgo::finish()
{
    if (writer == nullptr) return;
    // The writer is moved into a local before close(). The member is therefore null whatever
    // close() does, so a second finish() returns early.
    const std::unique_ptr<VCFWriter> w = std::move(writer);
    w->close();
}

// This is a size estimate: 1024 plus 16 for each position of the head and tail blocks, and an
// empty block adds nothing. For example, a head of 100..200 and an empty tail give 1024 + 1600 =
// 2624.
uint64_t VariantCallOutputAlgo::Result::size() const
{
    uint64_t n = 1024;
    if (head.start < head.end) n += 16 * (uint64_t)(head.end - head.start);
    if (tail.start < tail.end) n += 16 * (uint64_t)(tail.end - tail.start);
    return n;
}

VariantCallOutputAlgo::Engine::Engine(const AlgoContext& c, VariantCallOutputAlgo* a, const std::vector<std::string>* s)
    : Algo::Engine(c, a), samples(s)
{
    // firstBlock's start of -1 means no held block yet. The current block starts at 0.
    block.clear(0);
    firstBlock.clear(-1);
    // Each engine gets its own clone of the algo's writer.
    if (a->writer != nullptr) writer.reset(a->writer->clone());
}

VariantCallOutputAlgo::Engine::~Engine() = default;

void VariantCallOutputAlgo::Engine::writeRecord(const VCFRecord& record)
{
    record.write(writer->out, *samples);
    if (writer->out->error() != 0) {
        // error() of a compressed stream is its state, not an errno: the
        // reason is the stream's own text.
        const char* why = writer->out->strerror();
        // The throw comes before addIndexEntry, so a record that failed to write is never indexed.
        throw RuntimeError(named_error(algo->name, "Failed to write temp file %s: %s", tempPath.c_str(),
                                       why != nullptr && why[0] != '\0' ? why : "unknown error"));
    }
    // The index end is record.end when it lies past pos, otherwise pos plus the REF length. For
    // example, pos 100 with a 3-base REF and no end gives 103.
    const int32_t e = record.end > record.pos ? record.end : record.pos + record.ref.length;
    writer->addIndexEntry((uint32_t)record.pos, (uint32_t)e);
}

void VariantCallOutputAlgo::Engine::flushBlock()
{
    // The next block starts where this one ended, and the swap would otherwise lose that end.
    const int32_t oldEnd = block.end;
    if (firstBlock.start == -1) {
        // This is the first block of the piece. It is kept back instead of written, and block
        // receives firstBlock's empty state in exchange.
        firstBlock.swap(block);
    } else {
        VCFRecord rec;
        static const std::string none;
        // The record uses the piece's contig, or an empty name when there is none, and the first
        // sample name, or a static empty string when there are no samples.
        makeGQBlockRecord(rec, block, ctx->piece.contig ? ctx->piece.contig : "",
                          samples->empty() ? none : samples->front());
        writeRecord(rec);
    }
    block.clear(oldEnd);
}

void VariantCallOutputAlgo::Engine::beginPiece(const std::string& outputPath)
{
    tempPath = piecePath(outputPath);
    writer->open(tempPath);
    // Index entries are built asynchronously only when the pool has at least two threads.
    if (ctx->pool != nullptr && ctx->pool->size() >= 2) writer->enableAsyncIndex(ctx->pool);
    writer->startContig(ctx->piece.contig);
    // Resetting here stops one piece's blocks from leaking into the next piece handled by this
    // engine.
    firstBlock.clear(-1);
    block.clear(0);
}

std::unique_ptr<VariantCallOutputAlgo::Result> VariantCallOutputAlgo::Engine::endPiece()
{
    const int32_t regionEnd = (int32_t)ctx->piece.end;
    // The piece reaches the contig end when its end is at least the contig length. For example, a
    // piece ending at 5000 on a 5000-base contig qualifies.
    const bool contigEnd = ctx->contig != nullptr && ctx->piece.end >= ctx->contig->length;
    if (block.start < block.end) {
        if (contigEnd) {
            // At the contig end there is no next piece to join with, so the open block is flushed.
            flushBlock();
            if (firstBlock.start == -1) {
                block.clear(regionEnd);
                firstBlock.clear(regionEnd);
            }
        } else if (firstBlock.start == -1) {
            // Away from the contig end, the open block becomes the tail, for the writer to join
            // with the next piece. If no head exists yet, the head is set to an empty block at the
            // tail's start.
            firstBlock.clear(block.start);
        }
    } else if (firstBlock.start == -1) {
        // Nothing is open and nothing is held, so head and tail are both empty blocks at the
        // region end.
        block.clear(regionEnd);
        firstBlock.clear(regionEnd);
    }
    auto r = std::make_unique<Result>();
    r->tempPath = tempPath;
    r->head.swap(firstBlock);
    r->tail.swap(block);
    // The engine is reset to "no held block", ready for the next beginPiece.
    firstBlock.clear(-1);
    block.clear(0);
    writer->finishContig(r.get());
    writer->close();
    return r;
}

const char* guessReferenceBuild(const char* path)
{
    if (path == nullptr) return "unknown";
    if (strstr(path, "hg18")) return "hg18";
    if (strstr(path, "hg19")) return "hg19";
    if (strstr(path, "b36")) return "b36";
    if (strstr(path, "b37") || strstr(path, "v37")) return "b37";
    if (strstr(path, "hg38") || strstr(path, "h38")) return "hg38";
    return "unknown";
}
