/*
 * Merges the partial outputs of sharded runs and appends piece files to an open output. The three
 * merges first run refuseRepeatedParts, which compares device and inode numbers, so the same file
 * under two paths is caught. mergeVcfParts checks every part before opening a writer,
 * mergeTextParts streams lines into a staged output, and addParts hands each part to a caller's
 * function. appendPiece is shared by the three appendPartFile overloads, which differ only in how
 * bytes are written and how a write error is described; it removes a piece only after the whole of
 * it was appended.
 */
#include "algo/frame/part_merge.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/file_copy.h"
#include "base/output_file.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_part_check.h"
#include "readdata/vcf/vcf_writer.h"

void refuseRepeatedParts(const std::string& who, const std::vector<std::string>& parts)
{
    // Holds one entry per part, in the same order, so seen[j] belongs to parts[j].
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (size_t i = 0; i < parts.size(); ++i) {
        struct stat st;
        if (::stat(parts[i].c_str(), &st) != 0) {
            // A placeholder keeps the indexes aligned with parts for a file that cannot be
            // stat'ed.
            seen.emplace_back(0, 0);
            continue; // told by the merge that opens it
        }
        // Each part is compared with every earlier one: for parts a and b where b is a hard link
        // to a, i = 1 matches seen[0] and the error names a, then b.
        for (size_t j = 0; j < i; ++j)
            if (seen[j].first == st.st_dev && seen[j].second == st.st_ino)
                throw InvalidArgument(named_error(who, "Partial files %s and %s are one file: give each part once",
                                                  parts[j].c_str(), parts[i].c_str()));
        seen.emplace_back(st.st_dev, st.st_ino);
    }
}

void mergeVcfParts(const std::string& who, const std::vector<std::string>& parts,
                   const std::function<std::unique_ptr<VCFWriter>()>& openWriter)
{
    refuseRepeatedParts(who, parts);
    {
        // Every part is read whole first: a damaged, truncated or unsorted
        // part, or parts whose shards overlap or leave a gap, are refused
        // before an output is started.
        VCFPartChecker checker(who);
        // The checker's block ends before the writer is opened, so the checker is gone by the time
        // output starts.
        for (const std::string& p : parts) checker.check(p);
        checker.checkCoverage();
    }
    // The writer is opened only after every part and the shard coverage passed.
    const std::unique_ptr<VCFWriter> writer = openWriter();
    for (const std::string& p : parts) writer->merge(p);
    writer->close();
}

void mergeTextParts(const std::string& who, const std::string& output, const std::vector<std::string>& parts,
                    int headerLines)
{
    // The message uses errno at the moment of the throw, so fail must be called straight after the
    // call that failed.
    auto fail = [&](const char* what, const std::string& p) {
        throw RuntimeError(format_error("%s%s%s, %s", who.c_str(), what, p.c_str(), std::strerror(errno)));
    };
    // The getline buffer is reused across all parts and freed by the destructor on any exit,
    // throws included.
    struct LineBuffer {
        char* text = nullptr;
        size_t cap = 0;
        ~LineBuffer() { std::free(text); }
    } line;
    refuseRepeatedParts(who, parts);
    FILE* out = openOutputFile(output);
    if (out == nullptr) fail(": Failed to open file ", output);
    // Until the output is closed, any throw discards the staged output, so nothing appears under
    // the final name.
    std::unique_ptr<FILE, void (*)(FILE*)> outGuard(out, discardOutputFile);
    for (size_t i = 0; i < parts.size(); ++i) {
        FILE* in = std::fopen(parts[i].c_str(), "r");
        if (in == nullptr) fail(": Failed to open file ", parts[i]);
        std::unique_ptr<FILE, int (*)(FILE*)> inGuard(in, std::fclose);
        ssize_t n;
        int lineNo = 0;
        while ((n = getline(&line.text, &line.cap, in)) >= 0) {
            if (i > 0 && lineNo++ < headerLines) continue;
            // getline returns the length including the newline, so bytes are copied exactly,
            // embedded NULs too.
            if (std::fwrite(line.text, 1, size_t(n), out) != size_t(n)) fail(": Failed to write to file ", output);
        }
        // getline returns -1 at both end of file and error; ferror tells them apart.
        if (std::ferror(in) != 0) fail(": Failed to read file ", parts[i]);
    }
    // The error flag is read before the stream is handed to closeOutputFile.
    const bool bad = std::ferror(out) != 0;
    // The guard lets go so that it does not discard a stream that closeOutputFile now owns.
    outGuard.release();
    if (closeOutputFile(out) != 0 || bad) fail(": Failed to close file ", output);
}

void addParts(const std::string& who, const std::vector<std::string>& parts,
              const std::function<bool(const std::string& part)>& add)
{
    refuseRepeatedParts(who, parts);
    // Stops at the first part that add refuses; parts before it are already added.
    for (const std::string& p : parts)
        if (!add(p)) throw InvalidArgument(named_error(who, "Failed to merge partial file %s", p.c_str()));
}

namespace {

[[noreturn]] void failWrite(const std::string& who, const std::string& outputName, const std::string& reason)
{
    throw RuntimeError(named_error(who, "Failed to write to file %s: %s", outputName.c_str(), reason.c_str()));
}

[[noreturn]] void failRead(const std::string& who, const std::string& piece, int err)
{
    throw RuntimeError(named_error(who, "Failed to read temp file %s: %s", piece.c_str(), std::strerror(err)));
}

// Lets the kernel copy the rest of `in` to the file descriptor `out` where it
// can; false when it cannot (another file system, a device, a pipe), with
// whatever it copied already written and `in` positioned after it.
bool kernelCopy(const std::string& who, const std::string& piece, FILE* in, int out, const std::string& outputName)
{
    for (;;) {
        // Null offsets make the call use and advance both descriptors' own offsets, at most 1 GiB
        // per call; 0 means the piece is used up.
        const ssize_t n = ::copy_file_range(fileno(in), nullptr, out, nullptr, size_t(1) << 30, 0);
        if (n == 0) return true;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        // These errors mean the kernel cannot copy between these two files, so the caller falls
        // back to a plain copy from where this stopped.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) return false;
        // These are treated as faults of the output; any other error is reported as a read failure
        // of the piece.
        if (errno == ENOSPC || errno == EFBIG || errno == EIO || errno == EDQUOT)
            failWrite(who, outputName, std::strerror(errno));
        failRead(who, piece, errno);
    }
}

void appendPiece(const std::string& who, const std::string& piece, const std::string& outputName,
                 const std::function<bool(const char*, size_t)>& write, const std::function<std::string()>& writeError,
                 int kernelCopyTo = -1)
{
    FILE* in = std::fopen(piece.c_str(), "r");
    if (in == nullptr)
        throw RuntimeError(named_error(who, "Failed to open temp file %s: %s", piece.c_str(), std::strerror(errno)));
    // Only the descriptor overload passes kernelCopyTo, so kernel copying is tried just there.
    if (kernelCopyTo >= 0) {
        bool copied = false;
        // The piece stream is closed before a copy error moves on, and the piece file is kept.
        try {
            copied = kernelCopy(who, piece, in, kernelCopyTo, outputName);
        } catch (...) {
            std::fclose(in);
            throw;
        }
        // kernelCopy reads through the descriptor without filling the stdio buffer, so when it
        // returns false copyStream resumes at the offset it left.
        if (copied) {
            std::fclose(in);
            unlink(piece.c_str());
            return;
        }
    }
    // errno is cleared before the copy and saved straight after, before fclose can change it.
    errno = 0;
    const CopyFault fault = copyStream(in, write);
    const int saved = errno;
    std::fclose(in);
    if (fault == CopyFault::Write) failWrite(who, outputName, writeError());
    if (fault == CopyFault::Read) failRead(who, piece, saved);
    // The piece is removed only here, after its bytes were fully written; each failure above
    // throws and leaves it in place.
    unlink(piece.c_str());
}

} // namespace

void appendPartFile(const std::string& who, const std::string& piece, FILE* out, const std::string& outputName)
{
    int saved = 0;
    appendPiece(
        who, piece, outputName,
        [&](const char* data, size_t size) {
            if (std::fwrite(data, 1, size, out) == size) return true;
            // A zero errno becomes EIO, so the message always has a reason.
            saved = errno != 0 ? errno : EIO;
            return false;
        },
        [&]() { return std::string(std::strerror(saved)); });
}

void appendPartFile(const std::string& who, const std::string& piece, IOHandle* out, const std::string& outputName)
{
    appendPiece(
        who, piece, outputName, [&](const char* data, size_t size) { return out->write(data, size) == ssize_t(size); },
        [&]() { return std::string(out->strerror()); });
}

void appendPartFile(const std::string& who, const std::string& piece, int out, const std::string& outputName)
{
    int saved = 0;
    appendPiece(
        who, piece, outputName,
        [&](const char* data, size_t size) {
            while (size > 0) {
                // Loops over short writes and retries EINTR; a write of 0 bytes counts as EIO so
                // the loop cannot spin.
                const ssize_t w = ::write(out, data, size);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    saved = w < 0 ? errno : EIO;
                    return false;
                }
                data += w;
                size -= size_t(w);
            }
            return true;
        },
        [&]() { return std::string(std::strerror(saved)); }, out);
}
