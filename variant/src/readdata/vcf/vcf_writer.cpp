// VCF and gVCF writers: piece appending, block joining, whole-file merges
// and the split writer.
#include "readdata/vcf/vcf_writer.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/output_file.h"
#include "base/text_util.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// Lets a std::unique_ptr delete an IOHandle, so a handle opened here is deleted on every way out
// of a function, thrown errors included.
struct HandleCloser {
    void operator()(IOHandle* h) const { delete h; }
};
typedef std::unique_ptr<IOHandle, HandleCloser> HandlePtr;

// The same for GenomeIndex: a loaded index stays owned until release() hands it to the caller.
struct IndexDeleter {
    void operator()(GenomeIndex* g) const { delete g; }
};
typedef std::unique_ptr<GenomeIndex, IndexDeleter> IndexPtr;

// The value of the first "END=" that starts the INFO text or follows a ';';
// -1 when there is none.
long long infoEnd(const char* info, size_t n)
{
    // The i + 4 <= n bound keeps memcmp inside the n bytes given. A match counts only at the start
    // or right after ';', so "XEND=5" is not taken; for "DP=3;END=120" the match is at i = 5 and
    // 120 is returned.
    for (size_t i = 0; i + 4 <= n; ++i) {
        if ((i == 0 || info[i - 1] == ';') && memcmp(info + i, "END=", 4) == 0) {
            const char* p = info + i + 4;
            char* stop = nullptr;
            long long v = strtoll(p, &stop, 10);
            // Only the first END= item decides. If it has no digits ("END=x"), the result is -1
            // rather than 0, even when a later item would parse.
            if (stop == p) return -1;
            return v;
        }
    }
    return -1;
}

// Reads one whole line (without its newline) from in; false at the end of
// the data.  *complete tells whether a newline ended it.
bool readLine(IOHandle* in, std::string& line, bool* complete, bool* failed)
{
    *failed = in->readLine(line) < 0;
    *complete = !line.empty() && line.back() == '\n';
    // Only a complete line loses its newline, so the caller can tell a truncated last line from a
    // full one.
    if (*complete) line.pop_back();
    // A final line without a newline still counts as read. False means nothing was read at all,
    // and *failed is set apart from this, so callers test it first.
    return *complete || !line.empty();
}

} // namespace

// ---------------------------------------------------------------- VCFWriter

VCFWriter::Result::~Result() { delete contigIndex; }

VCFWriter::VCFWriter(const std::string& name) : VCFWriter(name, GenomeIndex::Param()) {}

// asyncIndex gets the addresses of out and current, not their values, so it works with whichever
// stream and contig index those members hold when it runs.
VCFWriter::VCFWriter(const std::string& name, const GenomeIndex::Param& p)
    : algoName(name), param(p), asyncIndex(&out, &current)
{
    // The format is forced to "vcf" whatever p says, so every index created from param is a VCF
    // index.
    param.format = "vcf";
}

VCFWriter::~VCFWriter()
{
    // An output never closed is incomplete; a piece never closed was given
    // up (its engine failed), and its stream's failure is not told again.
    if (out != nullptr) discard();
    // Deleting the stream may still resolve queued index entries into
    // current, so it goes first.
    delete out;
    out = nullptr;
    delete current;
    current = nullptr;
    delete index;
    index = nullptr;
}

// A clone writes one piece into a temp file. It takes the output's compression and an empty copy
// of the index as the header left it, so its contig index can be placed into the output's. Before
// any open there is no such template, and a fresh index is made from param with an empty path.
void VCFWriter::cloneInto(VCFWriter* w) const
{
    w->isTemp = true;
    w->piecesCompressed = piecesCompressed;
    w->pieceIndexKind = pieceIndexKind;
    w->index = pieceIndexKind != nullptr ? pieceIndexKind->createEmpty() : GenomeIndex::create("", param);
}

// The caller owns the returned writer and must delete it.
VCFWriter* VCFWriter::clone()
{
    VCFWriter* w = new VCFWriter(algoName, param);
    cloneInto(w);
    return w;
}

void VCFWriter::open(const std::string& p)
{
    // An open main writer first drops its unfinished output, work file and index. Temp writers
    // skip this step.
    if (!isTemp && out != nullptr) discard();
    std::string work;
    IOHandle* h = nullptr;
    if (isTemp) {
        h = IOHandle::open(p.c_str(), "w");
        if (h == nullptr) {
            const int err = errno;
            throw RuntimeError(named_error(algoName, "Failed to open temp file %s: %s", p.c_str(), std::strerror(err)));
        }
        // Pieces are block-compressed exactly when the output is (piecesCompressed is derived at
        // the end of open and copied by cloneInto), so copy can move them in the output's own
        // format.
        if (piecesCompressed) h = new BGZFHandle(h, -1);
    } else {
        // Written beside the output and renamed into place when complete; a
        // device or pipe is written directly (without an index).
        try {
            // stageOutput gives back the path to write. When that is p itself, the output is
            // written in place, with no rename.
            work = stageOutput(p, OutputStreaming::Streams, algoName);
        } catch (const Exception&) {
            // errno is read from the failed staging, before anything else can change it.
            const int err = errno;
            throw RuntimeError(
                named_error(algoName, "Failed to open output file %s: %s", p.c_str(), std::strerror(err)));
        }
        if (work == p) {
            work.clear();
            h = IOHandle::openCompressed(p.c_str(), "w");
        } else {
            // Compressed or not after the output's own name.
            h = IOHandle::open(work.c_str(), "w");
            if (h != nullptr && GenomeIndex::hasGzExtension(p.c_str())) h = new BGZFHandle(h, -1);
        }
    }
    if (h == nullptr) {
        // A work file created by staging is removed when its handle cannot be opened, so nothing
        // is left behind.
        if (!work.empty()) discardOutput(work);
        throw RuntimeError(named_error(algoName, "Failed to open output file %s", p.c_str()));
    }
    // The old handle is replaced only after the new one has opened.
    delete out;
    out = h;
    path = p;
    workPath = work;
    finalPath = p;
    if (!isTemp) {
        delete index;
        // A streamed output keeps its index in memory only (pieces are
        // placed through it), a remote one saves it beside itself.
        index = GenomeIndex::create(work.empty() ? p.c_str() : work.c_str(), param);
        if (index == nullptr) {
            discard();
            throw RuntimeError(named_error(algoName, "Failed to open output file %s", p.c_str()));
        }
        // The output's real stream type, not its name, decides whether later clones compress their
        // pieces.
        piecesCompressed = dynamic_cast<BGZFHandle*>(out) != nullptr;
        // A first template for clones; writeHeader replaces it once the header has shaped the
        // index.
        pieceIndexKind.reset(index->createEmpty());
    }
}

// The error message is built before discard, because discard deletes out and out->strerror() would
// then have nothing to read.
void VCFWriter::writeHeader(VCFHeader& header)
{
    header.write(out);
    if (out->error() != 0) {
        const std::string msg =
            named_error(algoName, "Failed to write vcf header to file %s, %s", path.c_str(), out->strerror());
        discard();
        throw RuntimeError(msg);
    }
    // The index as the header left it, for the pieces of clones made from now on.
    if (!isTemp && index != nullptr) pieceIndexKind.reset(index->createEmpty());
}

void VCFWriter::enableAsyncIndex(thread_coop* pool) { asyncIndex.enable(pool); }

void VCFWriter::startContig(const char* name)
{
    // Only the main writer checks this. A contig whose index is already in the output is finished,
    // so a second start for it means the pieces came out of order.
    if (!isTemp) {
        auto it = index->contigIndexes.find(name);
        if (it != index->contigIndexes.end() && it->second != nullptr)
            throw RuntimeError(named_error(algoName, "Contig %s written twice to %s, its pieces are out of order", name,
                                           path.c_str()));
    }
    current = index->newContigIndex(name);
    // The contig's data begins at the stream's present offset; seek(0, SEEK_CUR) only reads that
    // offset and does not move it.
    current->setStart(out->seek(0, SEEK_CUR));
}

// A temp writer passes its contig index to the Result, which owns it from then on; any index the
// Result already held is deleted. The queued entries are flushed first, so finalize sees them all.
void VCFWriter::finishContig(Result* r)
{
    asyncIndex.flush();
    current->finalize();
    delete r->contigIndex;
    r->contigIndex = current;
    current = nullptr;
}

// The message is composed before discard, because discard deletes out and strerror() is read from
// it.
void VCFWriter::throwWriteError()
{
    const std::string msg =
        isTemp ? named_error(algoName, "Failed to write temp file %s: %s", path.c_str(), out->strerror())
               : named_error(algoName, "Failed to write to file %s, %s", path.c_str(), out->strerror());
    discard();
    throw RuntimeError(msg);
}

// Safe to call more than once: out and workPath are emptied after use.
void VCFWriter::discard()
{
    if (out != nullptr) {
        // Closed here so that no failure is reported a second time.
        (void)out->close();
        delete out;
        out = nullptr;
    }
    if (!workPath.empty()) discardOutput(workPath);
    workPath.clear();
    // Only the main writer drops its index here; a temp writer's index is deleted by the
    // destructor.
    if (!isTemp) {
        delete index;
        index = nullptr;
    }
}

void VCFWriter::writeRecord(const VCFRecord& rec, const std::vector<std::string>& samples)
{
    rec.write(out, samples);
    if (out->error() != 0) throwWriteError();
    // The indexed end is rec.end when it lies beyond pos, else pos plus the REF length. For pos
    // 100 with REF "ACG" and no END, the span is 100 to 103; a block with end 500 spans to 500.
    const int32_t e = rec.end > rec.pos ? rec.end : rec.pos + rec.ref.length;
    asyncIndex.add((uint32_t)rec.pos, (uint32_t)e);
}

void VCFWriter::endContig(bool keepEmpty)
{
    // Queued entries are flushed first, so count includes every record written.
    asyncIndex.flush();
    // A contig without records is dropped unless keepEmpty asks to keep it. Otherwise the output
    // index takes ownership of current.
    if (current->count > 0 || keepEmpty) {
        current->finalize();
        GenomeIndex::ContigIndex* c = current;
        current = nullptr;
        index->addContigIndex(c);
    } else {
        delete current;
        current = nullptr;
    }
}

void VCFWriter::copy(IOHandle* src, GenomeIndex::ContigIndex* tci)
{
    BlockMap map;
    // A negative voffset marks a stream without block offsets; only then is the plain byte offset
    // taken before copying.
    const bool plain = out->voffset() < 0;
    const off_t before = plain ? out->seek(0, SEEK_CUR) : 0;
    const int rc = out->copy(src, tci->begin, tci->end, &map);
    // -1 and -2 are failures on the reading side; any other negative result is a write failure,
    // reported through throwWriteError.
    if (rc == -1 || rc == -2) {
        // Part of the piece may be in the output already.
        const std::string msg = rc == -1 ? named_error(algoName, "Incompatible temp file format")
                                         : named_error(algoName, "Failed to read from temp file, %s", src->strerror());
        discard();
        throw RuntimeError(msg);
    }
    if (rc < 0) throwWriteError();
    // Plain streams report no block boundaries: the piece moved as a whole.
    if (map.empty()) map[tci->begin] = before;
    asyncIndex.flush();
    current->add(*tci, map);
}

// A change of contig, or a null Result, closes the open contig; empty contigs are kept only when
// the output is sharded. The call with null arguments, made by finishStream, ends the last contig.
// A piece without records still opens its contig but copies nothing.
void VCFWriter::merge(Result* r, IOHandle* src)
{
    GenomeIndex::ContigIndex* tci = r ? r->contigIndex : nullptr;
    if (current && (tci == nullptr || current->name != tci->name)) endContig(param.sharded);
    if (tci == nullptr) return;
    if (current == nullptr) startContig(tci->name.c_str());
    if (tci->count > 0) copy(src, tci);
}

// The piece is opened through openAnother on the output stream, and HandlePtr deletes it on every
// path. The error text reads errno right after the failed open.
void VCFWriter::mergeTempFile(Result* r, const std::string& tempPath)
{
    HandlePtr src(out->openAnother(tempPath.c_str(), "r"));
    if (!src)
        throw RuntimeError(named_error(algoName, "Failed to open temp file %s, %s", tempPath.c_str(), strerror(errno)));
    merge(r, src.get());
}

// The piece file is unlinked whether or not the merge succeeds; a thrown error is rethrown
// unchanged after the unlink.
void VCFWriter::mergePieceFile(Result* r, const std::string& tempPath)
{
    try {
        mergeTempFile(r, tempPath);
    } catch (...) {
        unlink(tempPath.c_str());
        throw;
    }
    unlink(tempPath.c_str());
}

// Every stream is closed before commit saves the index and moves the work file into place.
void VCFWriter::close()
{
    finishStream();
    commit();
}

// Returns at once when out is already gone, so a second call does nothing.
void VCFWriter::finishStream()
{
    if (out == nullptr) return;
    if (!isTemp) {
        try {
            // On the main writer this closes the last open contig into the index before the stream
            // closes. A failure discards the whole output.
            merge(nullptr, nullptr);
        } catch (...) {
            discard();
            throw;
        }
    }
    if (out->close() < 0) {
        const std::string msg =
            isTemp ? named_error(algoName, "Failed to write temp file %s: %s", path.c_str(), out->strerror())
                   : named_error(algoName, "Failed to close output file %s, %s", path.c_str(), out->strerror());
        discard();
        throw RuntimeError(msg);
    }
    delete out;
    out = nullptr;
}

// Temp writers have nothing to commit. An index file is saved only for a remote output or for a
// staged one. A local device or pipe written in place keeps its index in memory, and the index is
// then deleted unsaved.
void VCFWriter::commit()
{
    if (isTemp) return;
    const bool local = !IOHandle::isRemote(path.c_str());
    if (index != nullptr && (!local || !workPath.empty())) {
        // The saved index records the final path, even when it is written beside the work file.
        index->recordedPath = path;
        const bool ok = index->save((workPath.empty() ? path : workPath).c_str());
        delete index;
        index = nullptr;
        if (!ok) {
            discard();
            throw RuntimeError(named_error(algoName, "failed to save index for file %s", path.c_str()));
        }
    }
    delete index;
    index = nullptr;
    if (!workPath.empty()) {
        // workPath is emptied before completeOutput runs, so a later discard no longer removes the
        // file that was handed on.
        const std::string work = std::exchange(workPath, std::string());
        completeOutput(work, algoName);
    }
}

// Prepares one whole-file input for appending. It loads the file's index, copies the file's header
// into an output that is still empty, and checks that each file's header digest matches the first
// one. It leaves the file positioned after the header. A null return means the file holds no
// contig data; otherwise the caller owns both the handle and *loadedOut.
IOHandle* VCFWriter::openAppended(const std::string& file, GenomeIndex*& loadedOut, bool gvcf)
{
    loadedOut = nullptr;
    const off_t outPos = out->seek(0, SEEK_CUR);
    IndexPtr loaded(index->createEmpty());
    if (!loaded->load(file.c_str()))
        throw RuntimeError(named_error(algoName, "Failed to load index for file %s%s%s", file.c_str(),
                                       loaded->loadError.empty() ? "" : ": ", loaded->loadError.c_str()));
    bool anyContig = false;
    for (const auto& kv : loaded->contigIndexes) anyContig |= kv.second != nullptr;
    // A shard without records still gives its header to an output that has
    // none yet, so that the merged file is never headerless.
    if (!anyContig && outPos != 0) return nullptr;
    bool outputHasContig = false;
    for (const auto& kv : index->contigIndexes) outputHasContig |= kv.second != nullptr;
    // While the output has no contig yet, its index is replaced by an empty one of the loaded
    // file's kind, so the output's contig list follows the inputs.
    if (!outputHasContig && current == nullptr) {
        GenomeIndex* fresh = loaded->createEmpty();
        delete index;
        index = fresh;
    }
    HandlePtr in(out->openAnother(file.c_str(), "r"));
    if (!in) {
        if (gvcf)
            throw RuntimeError(named_error(algoName, "Failed to open file %s, %s", file.c_str(), strerror(errno)));
        throw RuntimeError(named_error(algoName, "Failed to open file %s", file.c_str()));
    }

    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    char buf[1024];
    off_t after = in->seek(0, SEEK_CUR);
    bool failed = false;
    for (;;) {
        // Header lines are read in pieces of at most 1023 bytes; the inner loop below carries on
        // with the rest of a longer line.
        ssize_t n = in->read_until(buf, 1023, '\n');
        if (n < 0) {
            failed = true;
            break;
        }
        // The end of the data or the first line not starting with '#' ends the header.
        if (n == 0 || buf[0] != '#') break;
        // In a gVCF the reference block line starts with "#FGQB\t". It stays unread for the caller
        // and is neither copied nor digested.
        if (gvcf && n >= 6 && memcmp(buf, "#FGQB\t", 6) == 0) break;
        // Lines with this 22-byte prefix are copied but kept out of the digest, so files that
        // differ only in them still match.
        const bool cmdline = n > 21 && memcmp(buf, "##RavelithCommandLine.", 22) == 0;
        // Contig names are taken from the first file's header only, while no digest exists yet.
        // The name runs from after "ID=" to the first ',', '>' or newline:
        // "##contig=<ID=chr2,length=5>" gives "chr2".
        if (headerDigest.empty() && n > 13 && memcmp(buf, "##contig=<ID=", 13) == 0) {
            size_t e = 13;
            while (e < (size_t)n && buf[e] != ',' && buf[e] != '>' && buf[e] != '\n') ++e;
            headerContigs.emplace_back(buf + 13, e - 13);
        }
        for (;;) {
            // Header text is written only into an empty output. The digest context is freed before
            // throwing, because throwWriteError does not return.
            if (outPos == 0 && out->write(buf, (size_t)n) != n) {
                EVP_MD_CTX_free(md);
                throwWriteError();
            }
            if (!cmdline) EVP_DigestUpdate(md, buf, (size_t)n);
            // A chunk ending in a newline completes the line; otherwise the same line goes on in
            // the next chunk.
            if (buf[n - 1] == '\n') break;
            n = in->read_until(buf, 1023, '\n');
            if (n <= 0) {
                failed = n < 0;
                break;
            }
        }
        if (failed || n <= 0) break;
        // after always marks the end of the last complete header line, so the seek below lands on
        // the first record or block line.
        after = in->seek(0, SEEK_CUR);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_DigestFinal_ex(md, digest, &dlen);
    EVP_MD_CTX_free(md);
    if (failed) throw RuntimeError(named_error(algoName, "Failed to read from temp file, %s", in->strerror()));
    const std::string d((const char*)digest, dlen);
    // The first file's digest becomes the reference that every later file must match.
    if (headerDigest.empty())
        headerDigest = d;
    else if (headerDigest != d)
        throw RuntimeError(named_error(algoName, "Inconsistent header in file %s", file.c_str()));
    in->seek(after, SEEK_SET);
    if (!anyContig) return nullptr;
    loadedOut = loaded.release();
    return in.release();
}

namespace {

// Contig rank by the header's contig lines, else by the index's list; -1
// when neither knows it.
int contigRank(const VCFWriter& w, const std::string& name)
{
    // When the header lists contigs, only that list ranks them, and any other name gets -1 and is
    // exempt from the rank check. The index's contig list is used only when the header lists none.
    for (size_t i = 0; i < w.headerContigs.size(); ++i)
        if (name == w.headerContigs[i]) return (int)i;
    if (!w.headerContigs.empty()) return -1;
    for (size_t i = 0; i < w.index->contigs.size(); ++i)
        if (name == w.index->contigs[i].name) return (int)i;
    return -1;
}

// The 0-based start of the first record at offset of in, or -1.
long long firstRecordStart(IOHandle* in, off_t offset)
{
    // The reading position is restored before return, so callers keep their place.
    const off_t keep = in->seek(0, SEEK_CUR);
    long long s = -1;
    if (in->seek(offset, SEEK_SET) >= 0) {
        std::string line;
        bool complete, failed;
        while (readLine(in, line, &complete, &failed)) {
            if (!line.empty() && line[0] == '#') continue;
            const size_t t = line.find('\t');
            // POS is turned into a 0-based start: "1200" gives 1199. A first record without a tab
            // leaves -1.
            if (t != std::string::npos) s = strtoll(line.c_str() + t + 1, nullptr, 10) - 1;
            break;
        }
    }
    in->seek(keep, SEEK_SET);
    return s;
}

} // namespace

// Refuses a contig of an appended file that does not follow what the output
// already holds: a finished contig, a contig listed before the last one
// written, or records starting before the last record of the same contig.
static void checkAppendOrder(VCFWriter& w, const std::string& file, GenomeIndex::ContigIndex* ci, IOHandle* in,
                             int& lastRank)
{
    auto it = w.index->contigIndexes.find(ci->name);
    // A contig that is in the output index but is not the one still open was closed earlier, so it
    // cannot take more records.
    const bool finished = it != w.index->contigIndexes.end() && it->second != nullptr && it->second != w.current;
    const int rank = contigRank(w, ci->name);
    bool bad = finished || (rank >= 0 && rank < lastRank);
    long long s = -1;
    if (ci->count > 0) s = firstRecordStart(in, ci->begin);
    if (!bad && s >= 0 && w.current != nullptr && w.current->name == ci->name) {
        // Within the open contig a new record may not start before current->pos (when the contig
        // has records) or before the first record of the last file appended to it. With 5000 as
        // that start, a file whose first record starts at 4999 is refused.
        long long limit = w.current->count > 0 ? (long long)w.current->pos : -1;
        if (w.lastAppendedContig == ci->name) limit = std::max<long long>(limit, w.lastAppendedStart);
        if (s < limit) bad = true;
    }
    if (bad) throw RuntimeError(named_error(w.algoName, "Input file %s out of order", file.c_str()));
    // Unranked contigs leave lastRank as it was; a contig that gave a start becomes the reference
    // for the next file.
    if (rank >= 0) lastRank = rank;
    if (s >= 0) {
        w.lastAppendedContig = ci->name;
        w.lastAppendedStart = s;
    }
}

void VCFWriter::merge(const std::string& file)
{
    GenomeIndex* loadedRaw = nullptr;
    HandlePtr in(openAppended(file, loadedRaw, false));
    // The loaded index is owned here from this point, even if the handle is null.
    IndexPtr loaded(loadedRaw);
    if (!in) return;
    int lastRank = current ? contigRank(*this, current->name) : -1;
    // Contigs are taken in the loaded index's order; those without records are skipped and never
    // started in the output.
    for (size_t i = 0; i < loaded->contigs.size(); ++i) {
        const std::string name = loaded->contigs[i].name;
        GenomeIndex::ContigIndex* ci = loaded->getContigIndex(name.c_str());
        if (ci == nullptr) continue;
        if (ci->count > 0) {
            checkAppendOrder(*this, file, ci, in.get(), lastRank);
            Result r;
            // r only borrows ci. It is set back to null on every path before r's destructor runs,
            // and ci then goes back to loaded through releaseContigIndex.
            r.contigIndex = ci;
            try {
                merge(&r, in.get());
            } catch (...) {
                r.contigIndex = nullptr;
                loaded->releaseContigIndex(ci);
                throw;
            }
            r.contigIndex = nullptr;
        }
        loaded->releaseContigIndex(ci);
    }
}

// ---------------------------------------------------------------- gVCF

namespace {
// Position of the empty tail of a contig whose end is not known to lie in
// the appended file: beyond every real position, so that the block pending
// before it is written in place rather than carried past the contig's data.
constexpr int32_t kBeyondContig = 0x7fffffff;
} // namespace

// Nothing is pending at first: an empty block at position 0.
GVCFWriter::GVCFWriter(const std::string& name) : VCFWriter(name) { pending.clear(0); }

GVCFWriter::GVCFWriter(const std::string& name, const GenomeIndex::Param& p) : VCFWriter(name, p) { pending.clear(0); }

GVCFWriter::~GVCFWriter() = default;

VCFWriter* GVCFWriter::clone()
{
    GVCFWriter* w = new GVCFWriter(algoName, param);
    cloneInto(w);
    return w;
}

// Mode 0 writes a non-empty block as an ordinary record with one sample column and indexes its
// span. Any other mode writes the block's own line even when the block is empty. A negative mode
// then moves the contig's start past that line, so the line stays before the contig's indexed
// data. Every mode leaves the block empty at its old end.
void GVCFWriter::flushBlock(GQBlock& block, int mode)
{
    if (mode == 0) {
        if (block.start < block.end) {
            static const std::vector<std::string> samples{"samples"};
            VCFRecord rec;
            makeGQBlockRecord(rec, block, current->name.c_str(), "samples");
            rec.write(out, samples);
            if (out->error() != 0) throwWriteError();
            asyncIndex.add((uint32_t)block.start, (uint32_t)block.end);
        }
    } else {
        if (!block.write(out, current->name.c_str())) throwWriteError();
        if (mode < 0) current->setStart(out->seek(0, SEEK_CUR));
    }
    block.clear(block.end);
}

namespace {

// Removes the first n per-position entries; n is limited to 0 through the size of GQs. start is
// left alone and callers set it. With n = 3, a block of 10 entries keeps 7.
void dropFront(GQBlock& b, int32_t n)
{
    n = std::max(0, std::min(n, (int32_t)b.GQs.size()));
    b.GQs.erase(b.GQs.begin(), b.GQs.begin() + std::min<size_t>(n, b.GQs.size()));
    b.DPs.erase(b.DPs.begin(), b.DPs.begin() + std::min<size_t>(n, b.DPs.size()));
    b.refBases.erase(b.refBases.begin(), b.refBases.begin() + std::min<size_t>(n, b.refBases.size()));
}

// Keeps newEnd - start entries and moves end; start 100 with newEnd 104 keeps 4. start is
// unchanged.
void cutTo(GQBlock& b, int32_t newEnd)
{
    const int32_t len = std::max(0, newEnd - b.start);
    if ((int32_t)b.GQs.size() > len) b.GQs.resize(len);
    if ((int32_t)b.DPs.size() > len) b.DPs.resize(len);
    if ((int32_t)b.refBases.size() > len) b.refBases.resize(len);
    b.end = newEnd;
}

} // namespace

// a is the pending block and b the next one. On return, a holds what can be written now and b what
// stays pending.
void mergeGQBlock(GQBlock& a, GQBlock& b)
{
    const int32_t a0 = a.start, a1 = a.end, b0 = b.start, b1 = b.end;
    const bool av = a0 <= a1, bv = b0 <= b1;
    auto moveAToB = [&]() {
        b.swap(a);
        a.clear(b1);
    };
    if (av && bv) {
        // b ends before a starts: a as it was becomes pending in b, and a is left empty, so
        // nothing is written.
        if (b1 <= a0) {
            moveAToB();
        } else if (a0 < b1 && b1 <= a1) {
            // b ends inside a: a is cut at b's end and stays pending in its place.
            cutTo(a, b1);
            moveAToB();
        } else if (b0 > a1) {
            // adjacent or apart: a is written, b continues
        } else if (a.minGQ == b.minGQ) {
            // b0 <= a1 < b1: join
            const int32_t skip = a1 - b0;
            GQBlock j;
            j.minGQ = a.minGQ;
            j.maxGQ = a.maxGQ;
            j.start = a0;
            j.end = b1;
            j.GQs = a.GQs;
            j.DPs = a.DPs;
            j.refBases = a.refBases;
            if ((int32_t)j.GQs.size() > a1 - a0) j.GQs.resize(a1 - a0);
            if ((int32_t)j.DPs.size() > a1 - a0) j.DPs.resize(a1 - a0);
            if ((int32_t)j.refBases.size() > a1 - a0) j.refBases.resize(a1 - a0);
            dropFront(b, skip);
            j.GQs.insert(j.GQs.end(), b.GQs.begin(), b.GQs.end());
            j.DPs.insert(j.DPs.end(), b.DPs.begin(), b.DPs.end());
            j.refBases.insert(j.refBases.end(), b.refBases.begin(), b.refBases.end());
            if (a.minPL.empty()) {
                j.minPL = b.minPL;
            } else if (b.minPL.empty()) {
                j.minPL = a.minPL;
            } else {
                if (a.minPL.size() != b.minPL.size())
                    throw RuntimeError(
                        format_error("Reference blocks to join at %d have different numbers of PL values (%d and %d)",
                                     a1 + 1, (int)a.minPL.size(), (int)b.minPL.size()));
                j.minPL.resize(a.minPL.size());
                for (size_t i = 0; i < a.minPL.size(); ++i) j.minPL[i] = std::min(a.minPL[i], b.minPL[i]);
            }
            b.swap(j);
            a.clear(b1);
        } else {
            // With different minGQ, b loses the part that a already covers and starts at a's end,
            // while a is written as it is.
            dropFront(b, a1 - b0);
            b.start = a1;
        }
    } else if (!av && bv) {
        // a has start above end.
        if (b1 <= a0) {
            moveAToB();
        } else if (b0 <= a0 && a0 < b1) {
            // b is trimmed to start at a's start. With a starting at 200 and b spanning 180 to
            // 260, b drops 20 entries and starts at 200.
            dropFront(b, a0 - b0);
            b.start = a0;
        }
    } else if (!av && !bv) {
        // With both inverted, a replaces b when b ends no later or starts no later than a.
        if (b1 <= a1 || b0 <= a0) moveAToB();
    } else { // a valid, b inverted
        if (b1 < a0) {
            moveAToB();
        } else if (a0 <= b1 && b1 <= a1) {
            cutTo(a, b1);
        }
    }
}

// keys and values are a record's FORMAT and sample columns, split at ':', and their counts must
// match. start and end must be set beforehand: n = end - start positions each get the single DP
// and GQ. For "GT:DP:GQ:PL" and "0/0:12:30:0,30,300" over 10 to 14, that is four 12s, four 30s and
// minPL {0,30,300}. Text that is not a number reads as 0.
bool parseGQBlock(GQBlock& block, const std::string& keys, const std::string& values)
{
    std::vector<std::string> k, v;
    size_t b = 0;
    auto split = [](const std::string& s, std::vector<std::string>& out) {
        out.clear();
        size_t p = 0;
        for (;;) {
            size_t c = s.find(':', p);
            out.emplace_back(s, p, c == std::string::npos ? std::string::npos : c - p);
            if (c == std::string::npos) break;
            p = c + 1;
        }
    };
    (void)b;
    split(keys, k);
    split(values, v);
    if (k.size() != v.size()) return false;
    const int32_t n = std::max(0, block.end - block.start);
    bool dp = false, gq = false;
    for (size_t i = 0; i < k.size(); ++i) {
        if (k[i] == "DP") {
            block.DPs.assign(n, (int32_t)strtol(v[i].c_str(), nullptr, 10));
            dp = true;
        } else if (k[i] == "GQ") {
            const int32_t g = (int32_t)strtol(v[i].c_str(), nullptr, 10);
            block.GQs.assign(n, g);
            block.minGQ = block.maxGQ = g;
            gq = true;
        } else if (k[i] == "PL") {
            block.minPL.clear();
            size_t p = 0;
            const std::string& s = v[i];
            for (;;) {
                size_t c = s.find(',', p);
                block.minPL.push_back((int32_t)strtol(s.c_str() + p, nullptr, 10));
                if (c == std::string::npos) break;
                p = c + 1;
            }
        }
    }
    // DP and GQ are both required; PL is optional.
    if (!dp || !gq) return false;
    block.refBases.assign(n, '.');
    return true;
}

// Reads the piece's records for ci from its start and takes up those that only repeat what the
// pending block P already covers, or that widen P. A reference block found at the head that must
// meet P is left in H. The first record that is the piece's own ends the scan. The stream is left
// after the last record taken, and skipHead drops those records from ci so copy starts after them.
void GVCFWriter::overlapScan(GQBlock& P, GQBlock& H, GenomeIndex::ContigIndex* ci, IOHandle* src)
{
    H.clear(H.end);
    if (src->seek(ci->begin, SEEK_SET) < 0)
        throw RuntimeError(named_error(algoName, "Failed to read from temp file, %s", src->strerror()));
    off_t remembered = ci->begin;
    int consumed = 0;
    std::string line;
    std::vector<std::string> f;
    for (;;) {
        bool complete, failed;
        const bool got = readLine(src, line, &complete, &failed);
        if (failed) throw RuntimeError(named_error(algoName, "Failed to read from temp file, %s", src->strerror()));
        if (!got) break;
        splitString(line, '\t', f);
        // Lines with fewer than four fields are passed over, and the resume point moves past them.
        if (f.size() < 4) {
            remembered = src->seek(0, SEEK_CUR);
            continue;
        }
        if (f[0] != ci->name) break;
        const int32_t s = (int32_t)(strtoll(f[1].c_str(), nullptr, 10) - 1);
        const long long endv = f.size() >= 8 ? infoEnd(f[7].data(), f[7].size()) : -1;
        const bool isBlock = endv >= 0;
        // The end comes from END= for a block line, else from the REF length.
        const int32_t e = isBlock ? (int32_t)endv : s + (int32_t)f[3].size();
        H.clear(s);
        const int32_t p0 = P.start, p1 = P.end;
        const bool pNonEmpty = p0 < p1;
        bool consume = false, stop = false, pathZ = false;
        // The record starts before P.
        if (s < p0 && s <= p1) {
            // It ends within what P already reaches, so it is a repeat and is taken up.
            if (e <= p0 || e <= p1) {
                consume = true;
            } else if (!isBlock) {
                consume = true;
                if (pNonEmpty) {
                    const int32_t gqv = P.GQs.empty() ? 0 : P.GQs.back();
                    const int32_t dpv = P.DPs.empty() ? 0 : P.DPs.back();
                    // A variant reaching past P widens P to its end, and the new positions repeat
                    // P's last GQ and DP.
                    P.GQs.resize(e - P.start, gqv);
                    P.DPs.resize(e - P.start, dpv);
                    P.refBases.resize(e - P.start, '.');
                    P.end = e;
                }
            } else if (pNonEmpty) {
                // A block reaching past a non-empty P adds its values for p1 to e to P.
                if (f.size() < 10 || !(H.start = p1, H.end = e, parseGQBlock(H, f[8], f[9])))
                    throw RuntimeError(named_error(algoName, "Invalid reference block record at %s:%d in temp file",
                                                   f[0].c_str(), s + 1));
                P.GQs.insert(P.GQs.end(), H.GQs.begin(), H.GQs.end());
                P.DPs.insert(P.DPs.end(), H.DPs.begin(), H.DPs.end());
                P.refBases.insert(P.refBases.end(), H.refBases.begin(), H.refBases.end());
                P.end = e;
                H.clear(e);
                consume = true;
            } else {
                pathZ = true;
            }
        } else if (s < p0 && s > p1) {
            // P is the state after the previous piece's last record, which
            // covers [p1, p0).  A variant record starting under it (a SNP on
            // the other haplotype of a deletion, say) is the next piece's
            // own call, not a copy: it stays, and the earlier record no
            // longer hides reference positions from the piece's blocks.
            if (!isBlock) {
                P.clear(s);
                stop = true;
            } else if (e <= p0) {
                consume = true;
            } else {
                pathZ = true;
            }
        } else if (p0 <= s && s < p1) {
            // A record starting inside P belongs to the piece; P is cut back to that record's
            // start.
            cutTo(P, s);
            stop = true;
        } else {
            // A block starting after the start of an empty P becomes the head H (the pathZ branch
            // below); anything else ends the scan.
            if (!isBlock || pNonEmpty || s == p0)
                stop = true;
            else
                pathZ = true;
        }
        if (pathZ) {
            const char first = P.refBases.capacity() > 0 && !P.refBases.empty() ? P.refBases.data()[0] : '.';
            // H is read over p0 to e, so it spans from where P starts.
            H.start = p0;
            H.end = e;
            if (f.size() < 10 || !parseGQBlock(H, f[8], f[9]))
                throw RuntimeError(
                    named_error(algoName, "Invalid reference block record at %s:%d in temp file", f[0].c_str(), s + 1));
            if (!H.refBases.empty()) H.refBases[0] = first;
            consume = true;
        }
        if (consume) {
            ++consumed;
            remembered = src->seek(0, SEEK_CUR);
        }
        // A non-empty H is the head to merge against P, so the scan ends.
        if (stop || H.start < H.end) break;
    }
    src->seek(remembered, SEEK_SET);
    // When no record was taken, ci is left as it was.
    if (consumed > 0) ci->skipHead(consumed, remembered);
}

void GVCFWriter::merge(VCFWriter::Result* rb, IOHandle* src)
{
    Result* r = dynamic_cast<Result*>(rb);
    // A piece of a plain producer carries no blocks: it is appended as one
    // whose head and tail lie beyond the contig, rather than being dropped.
    Result plainPiece;
    if (r == nullptr && rb != nullptr && rb->contigIndex != nullptr) {
        plainPiece.contigIndex = rb->contigIndex;
        plainPiece.head.clear(kBeyondContig);
        plainPiece.tail.clear(kBeyondContig);
        r = &plainPiece;
    }
    // plainPiece only borrows the contig index; it is set back to null before the Result
    // destructor can delete it.
    struct Unborrow {
        Result& p;
        ~Unborrow() { p.contigIndex = nullptr; }
    } unborrow{plainPiece};
    GenomeIndex::ContigIndex* ci = r ? r->contigIndex : nullptr;
    // A Result without a contig index counts as the end of the stream.
    if (ci == nullptr) r = nullptr;
    GQBlock& P = pending;
    if (!(ci != nullptr && current != nullptr && current->name == ci->name)) {
        // At the end of a partial() output, the pending block is written as a block line after
        // finalize, outside the contig's indexed data, rather than as a record.
        if (!(r == nullptr && partial())) flushBlock(P, 0);
        asyncIndex.flush();
        if (current != nullptr) {
            if (current->count > 0 || partial()) {
                current->finalize();
                if (r == nullptr && partial()) flushBlock(P, 1);
                GenomeIndex::ContigIndex* c = current;
                current = nullptr;
                index->addContigIndex(c);
            } else {
                delete current;
                current = nullptr;
            }
        }
        if (r == nullptr) {
            P.clear(0);
            return;
        }
        startContig(ci->name.c_str());
        P.clear(0);
        // In a partial() output the next block written for this contig is written as a block line
        // at the contig's start, and the contig's start is moved past it.
        atContigStart = partial();
    }
    GQBlock& H = r->head;
    GQBlock& T = r->tail;
    // An earlier file ended this contig's data without a block line, so
    // nothing of it is pending: records this file holds for the contig
    // follow it (their order is checked when the file is opened) and are no
    // copies to drop.
    if (ci->count > 0 && P.start == kBeyondContig && P.end == kBeyondContig) P.clear(-1);
    // The scan runs only when the piece has records and its head block ends no later than the
    // pending block, or than that block's start.
    if (ci->count > 0 && (P.start >= H.end || H.end <= P.end)) {
        overlapScan(P, H, ci, src);
        // A loaded index may count chunks rather than records: data left
        // behind the consumed records still counts as records.
        if (ci->count < 1 && ci->begin < ci->end) ci->count = 1;
    }
    // Order of output: what P and the head leave ready, then what the head and the tail leave
    // ready, then the piece's records; the tail is pending afterwards.
    mergeGQBlock(P, H);
    if (P.start < P.end) {
        flushBlock(P, atContigStart ? -1 : 0);
        atContigStart = false;
    }
    P.swap(H);
    mergeGQBlock(P, T);
    if (P.start < P.end) {
        flushBlock(P, atContigStart ? -1 : 0);
        atContigStart = false;
    } else if (ci->count > 0 && atContigStart) {
        flushBlock(P, -1);
        atContigStart = false;
    }
    if (ci->count > 0) copy(src, ci);
    P.swap(T);
    // After a piece without blocks nothing is pending, and nothing that
    // follows may be taken for a copy of its records.
    if (r == &plainPiece) P.clear(-1);
}

// A gVCF file holds block lines between its contigs' data. The first one, read right after the
// header, is the head of the contig it names. The line at each contig's end is its tail if it
// names the same contig, or the next contig's head. lastLine is the offset of the last block line
// read.
void GVCFWriter::merge(const std::string& file)
{
    GenomeIndex* loadedRaw = nullptr;
    HandlePtr in(openAppended(file, loadedRaw, true));
    IndexPtr loaded(loadedRaw);
    if (!in) return;
    char aName[1024];
    GQBlock A;
    A.clear(0);
    off_t lastLine = in->seek(0, SEEK_CUR);
    if (!A.read(in.get(), aName, sizeof aName))
        throw RuntimeError(named_error(algoName, "Invalid FGQB line format in file %s", file.c_str()));
    int lastRank = current ? contigRank(*this, current->name) : -1;
    for (size_t i = 0; i < loaded->contigs.size(); ++i) {
        const std::string name = loaded->contigs[i].name;
        GenomeIndex::ContigIndex* ci = loaded->getContigIndex(name.c_str());
        if (ci == nullptr) continue;
        // Each loaded contig index goes back to loaded on every exit from an iteration: continue,
        // a throw or the normal end.
        struct Release {
            GenomeIndex* g;
            GenomeIndex::ContigIndex* c;
            ~Release() { g->releaseContigIndex(c); }
        } release{loaded.get(), ci};
        // Until the contig named by the pending block line is reached, every contig must be empty.
        if (aName[0] != 0 && name != aName) {
            if (ci->count > 0)
                throw RuntimeError(named_error(algoName,
                                               "Contig %s of file %s holds records but is not the contig of its "
                                               "reference block line (%s)",
                                               name.c_str(), file.c_str(), aName));
            continue;
        }
        Result r;
        if (aName[0] != 0) {
            r.head.swap(A);
            A.clear(0);
            aName[0] = 0;
        } else {
            r.head.clear(0);
        }
        // Only a contig whose data ends after the last block line read can have a block line of
        // its own at its end.
        if (ci->end > lastLine) {
            if (in->seek(ci->end, SEEK_SET) < 0)
                throw RuntimeError(named_error(algoName, "Failed to read from temp file, %s", in->strerror()));
            char lName[1024];
            GQBlock L;
            L.clear(0);
            const off_t at = ci->end;
            if (!L.read(in.get(), lName, sizeof lName))
                throw RuntimeError(named_error(algoName, "Invalid FGQB line format in file %s", file.c_str()));
            if (lName[0] != 0) {
                lastLine = at;
                if (name == lName) {
                    r.tail.swap(L);
                    // Every later contig of the file must hold no record.
                    snprintf(aName, sizeof aName, "%s", lName);
                    A.clear(0);
                } else {
                    A.swap(L);
                    snprintf(aName, sizeof aName, "%s", lName);
                    // The line belongs to a later contig, so this contig's tail is placed beyond
                    // all its positions.
                    r.tail.clear(kBeyondContig);
                }
            } else {
                r.tail.clear(kBeyondContig);
            }
        } else {
            // At or before the last block line read: the contig must hold
            // no record (an index may keep no offsets for an empty contig).
            if (ci->count > 0)
                throw RuntimeError(named_error(algoName,
                                               "Contig %s of file %s holds records that do not lie between its "
                                               "reference block lines",
                                               name.c_str(), file.c_str()));
            // The file holds nothing of the contig but the block line read
            // as its head, which is also the block open at its end: an empty
            // tail before every position lets that block continue into the
            // next file, where it is joined or cut like any pending block.
            // (An empty tail beyond the contig would instead swallow every
            // record that the next files hold for this contig.)
            r.tail.clear(-1);
        }
        {
            auto it = index->contigIndexes.find(name);
            if (it != index->contigIndexes.end() && it->second != nullptr && it->second != current)
                throw RuntimeError(named_error(algoName, "Input file %s out of order", file.c_str()));
        }
        // This also rank-checks the contig and records its first start for the next file.
        checkAppendOrder(*this, file, ci, in.get(), lastRank);
        r.contigIndex = ci;
        try {
            merge(&r, in.get());
        } catch (...) {
            r.contigIndex = nullptr;
            throw;
        }
        r.contigIndex = nullptr;
    }
}

// ---------------------------------------------------------------- split

VCFSplitWriter::VCFSplitWriter(const std::string& name) : GVCFWriter(name) {}
VCFSplitWriter::VCFSplitWriter(const std::string& name, const GenomeIndex::Param& p) : GVCFWriter(name, p) {}

// Each group writer's destructor discards its output if it was never closed.
VCFSplitWriter::~VCFSplitWriter()
{
    // Group outputs never closed are removed with the main one.
    for (VCFWriter* w : groupWriters) delete w;
}

void VCFSplitWriter::discardAll()
{
    discard();
    for (VCFWriter* w : groupWriters) w->discard();
}

// Pieces are ordinary gVCF clones; splitting happens only when pieces are copied into the final
// outputs.
VCFWriter* VCFSplitWriter::clone() { return GVCFWriter::clone(); }

// sg maps each sample column to its group number, with groups numbered in the map's key order.
// Each group's highest column carries kLastInGroup, so that group's line ends there. For
// {"a":[0,2],"b":[1]} it becomes {0, 1|kLastInGroup, 0|kLastInGroup}. A negative column or a
// column listed twice is refused before any file opens.
void VCFSplitWriter::open(const std::string& p, const std::map<std::string, std::vector<int>>& groups)
{
    std::vector<int32_t> sg;
    int g = 0;
    for (const auto& kv : groups) {
        int highest = -1;
        for (int idx : kv.second) {
            if (idx < 0)
                throw InvalidArgument(named_error(algoName, "Invalid sample column %d for %s", idx, kv.first.c_str()));
            if ((int)sg.size() <= idx) sg.resize(idx + 1, -1);
            if (sg[idx] != -1)
                throw InvalidArgument(named_error(algoName, "Sample column %d is listed in two groups", idx));
            sg[idx] = g;
            highest = std::max(highest, idx);
        }
        if (highest >= 0) sg[highest] |= kLastInGroup;
        ++g;
    }
    // The main output opens first and the group outputs after it, each as a plain VCF at its map
    // key. The new sample map takes effect only after all of them opened.
    GVCFWriter::open(p);
    for (const auto& kv : groups) {
        VCFWriter* w = new VCFWriter(algoName);
        groupWriters.push_back(w);
        w->open(kv.first);
        groupPaths.push_back(kv.first);
    }
    sampleGroup.swap(sg);
    recordCount = 0;
}

void VCFSplitWriter::writeHeader(VCFHeader& header)
{
    // The main output gets a header without samples.
    VCFHeader sites(header);
    sites.samples.clear();
    VCFWriter::writeHeader(sites);
    for (size_t g = 0; g < groupWriters.size(); ++g) {
        VCFHeader h(header);
        h.samples.clear();
        // Each group's header lists its own samples in column order.
        for (size_t i = 0; i < header.samples.size() && i < sampleGroup.size(); ++i)
            if (sampleGroup[i] != -1 && (size_t)(sampleGroup[i] & ~kLastInGroup) == g)
                h.samples.push_back(header.samples[i]);
        groupWriters[g]->writeHeader(h);
    }
}

void VCFSplitWriter::enableAsyncIndex(thread_coop* pool)
{
    for (VCFWriter* w : groupWriters) w->enableAsyncIndex(pool);
    VCFWriter::enableAsyncIndex(pool);
}

void VCFSplitWriter::copy(IOHandle* src, GenomeIndex::ContigIndex* tci)
{
    for (VCFWriter* w : groupWriters) {
        // Group outputs follow the main output's contig. A group contig left without records is
        // dropped.
        if (w->current != nullptr && w->current->name != tci->name) w->endContig(false);
        if (w->current == nullptr) w->startContig(tci->name.c_str());
    }
    if (src->seek(tci->begin, SEEK_SET) < 0) {
        fprintf(stderr, "%s: Failed to read from temp file, %s\n", algoName.c_str(), src->strerror());
        discardAll();
        throw RuntimeError(named_error(algoName, "Error splitting output"));
    }
    const size_t ng = groupWriters.size();
    std::vector<std::string> gbuf(ng);
    std::string mbuf, line;
    std::vector<bool> gdone(ng);
    bool fail = false;
    // Reads to the piece's end offset; a line cut short or a failed read stops the whole split.
    while (!fail && src->seek(0, SEEK_CUR) < tci->end) {
        bool complete, failed;
        const bool got = readLine(src, line, &complete, &failed);
        if (failed || !got || !complete) {
            fprintf(stderr, "%s: Failed to read from temp file, %s\n", algoName.c_str(),
                    failed && src->error() ? src->strerror() : "truncated");
            fail = true;
            break;
        }
        // Lines starting with '#' go to the main output only.
        if (!line.empty() && line[0] == '#') {
            line += '\n';
            out->write(line.data(), line.size());
            continue;
        }
        const size_t t1 = line.find('\t');
        if (t1 == std::string::npos) {
            fprintf(stderr, "%s: corrupted temp file, no POS column at record %d\n", algoName.c_str(), recordCount);
            fail = true;
            break;
        }
        char* stop = nullptr;
        const long pos1 = strtol(line.c_str() + t1 + 1, &stop, 10);
        if (stop == line.c_str() + t1 + 1 || *stop != '\t') {
            fprintf(stderr, "%s: corrupted temp file, invalid POS column at record %d\n", algoName.c_str(),
                    recordCount);
            fail = true;
            break;
        }
        mbuf.clear();
        for (auto& b : gbuf) b.clear();
        std::fill(gdone.begin(), gdone.end(), false);
        char recid[32];
        // recordCount runs on across pieces. The same RECID in every output ties a group line to
        // its main line.
        snprintf(recid, sizeof recid, "RECID=%d", recordCount);
        long long recEnd = -1;
        size_t refLen = 0;
        bool mainDone = false;
        size_t b = 0;
        int col = 0;
        for (;;) {
            size_t e = line.find('\t', b);
            const bool last = e == std::string::npos;
            if (last) e = line.size();
            const char* c = line.data() + b;
            const size_t n = e - b;
            // CHROM and POS go to every output.
            if (col < 2) {
                mbuf.append(c, n);
                mbuf += '\t';
                for (auto& g : gbuf) {
                    g.append(c, n);
                    g += '\t';
                }
            } else if (col < 7) {
                if (col == 3) refLen = n;
                mbuf.append(c, n);
                mbuf += '\t';
                for (auto& g : gbuf) g += ".\t";
            } else if (col == 7) {
                // The main line ends with its INFO: RECID first, then the original items unless
                // INFO was '.'.
                mbuf += recid;
                if (!(n == 1 && c[0] == '.')) {
                    mbuf += ';';
                    mbuf.append(c, n);
                }
                mbuf += '\n';
                mainDone = true;
                for (auto& g : gbuf) {
                    g += recid;
                    g += '\t';
                }
                // The first END= item whose value ends the item gives the
                // record's end.
                for (size_t k = 0; k + 4 <= n; ++k) {
                    if ((k == 0 || c[k - 1] == ';') && memcmp(c + k, "END=", 4) == 0) {
                        char* stop = nullptr;
                        const long long v = strtoll(c + k + 4, &stop, 10);
                        // Only an END= value that fills its whole item, and that is not -1, is
                        // used.
                        if (stop != c + k + 4 && (stop == c + n || *stop == ';' || *stop == '\t') && v != -1)
                            recEnd = v;
                        break;
                    }
                }
            } else if (col == 8) {
                for (auto& g : gbuf) {
                    g.append(c, n);
                    g += '\t';
                }
            } else {
                const size_t si = (size_t)(col - 9);
                // Sample columns without a group, and any after a group's last column, are left
                // out.
                if (si < sampleGroup.size() && sampleGroup[si] != -1) {
                    const size_t g = (size_t)(sampleGroup[si] & ~kLastInGroup);
                    if (g < ng && !gdone[g]) {
                        gbuf[g].append(c, n);
                        if (sampleGroup[si] & kLastInGroup) {
                            gbuf[g] += '\n';
                            gdone[g] = true;
                        } else {
                            gbuf[g] += '\t';
                        }
                    }
                }
            }
            ++col;
            if (last) break;
            b = e + 1;
        }
        // A line cut short still ends every output's line.
        if (!mainDone) {
            if (!mbuf.empty() && mbuf.back() == '\t') mbuf.pop_back();
            mbuf += '\n';
        }
        for (size_t g = 0; g < ng; ++g)
            if (!gdone[g]) {
                if (!gbuf[g].empty() && gbuf[g].back() == '\t') gbuf[g].pop_back();
                gbuf[g] += '\n';
            }
        out->write(mbuf.data(), mbuf.size());
        const uint32_t s = (uint32_t)(pos1 - 1);
        // The span comes from END= or from POS and the REF length. POS 101 with REF "AT" gives 100
        // to 102, and each group indexes the same span.
        const uint32_t en = recEnd >= 0 ? (uint32_t)recEnd : (uint32_t)(pos1 - 1 + (long)refLen);
        asyncIndex.add(s, en);
        for (size_t g = 0; g < ng; ++g) {
            groupWriters[g]->out->write(gbuf[g].data(), gbuf[g].size());
            if (groupWriters[g]->current != nullptr) groupWriters[g]->asyncIndex.add(s, en);
        }
        ++recordCount;
    }
    // Write errors are checked once, after the piece. Any error discards every output.
    for (VCFWriter* w : groupWriters)
        if (w->out->error() != 0) {
            fprintf(stderr, "%s: Failed to write to file %s, %s\n", algoName.c_str(), w->path.c_str(),
                    w->out->strerror());
            fail = true;
        }
    if (out->error() != 0) {
        fprintf(stderr, "%s: Failed to write to file %s, %s\n", algoName.c_str(), path.c_str(), out->strerror());
        fail = true;
    }
    if (fail) {
        // The outputs hold part of the piece at most.
        discardAll();
        throw RuntimeError(named_error(algoName, "Error splitting output"));
    }
}

void VCFSplitWriter::close()
{
    // The main file and the group files stand or fall together: all streams
    // are finished before any takes its name.
    std::string firstError;
    try {
        finishStream();
    } catch (const Exception& e) {
        firstError = e.what();
    }
    for (VCFWriter* w : groupWriters) {
        try {
            // An open group contig is closed first; a contig without records is dropped.
            if (w->out != nullptr && w->current != nullptr) w->endContig(false);
            w->finishStream();
        } catch (const Exception& e) {
            if (firstError.empty()) firstError = e.what();
        }
    }
    // Outputs are committed only when every stream closed without error. Only the first error is
    // kept.
    if (firstError.empty()) {
        try {
            commit();
            for (VCFWriter* w : groupWriters) w->commit();
        } catch (const Exception& e) {
            firstError = e.what();
        }
    }
    if (!firstError.empty()) discardAll();
    // The group writers are deleted and the lists cleared even on failure, and the first error is
    // thrown after that cleanup.
    std::vector<VCFWriter*> ws;
    ws.swap(groupWriters);
    for (VCFWriter* w : ws) delete w;
    groupPaths.clear();
    sampleGroup.clear();
    if (!firstError.empty()) throw RuntimeError(firstError);
}
