/*
 * Creates each sample's depth files in a private temporary location and fills them with positional
 * writes. The constructor reserves one unique marker name per stem and uses it as that sample's
 * prefix. fileOf creates each (sample, contig) file on first use under a mutex. write encodes a
 * slice, stores it at its offset, and adds to the sample's running sum and position count, which
 * meanDepth divides. Every path made is recorded so the destructor can remove it.
 */
#include "algo/sv/coverage_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "algo/frame/algo.h"
#include "algo/sv/coverage_reader.h"
#include "algo/sv/sv_aligner.h"
#include "base/error.h"

CoverageWriter::CoverageWriter(const std::string& dir, const std::vector<std::string>& stems, bool keep)
    : keep_(keep), sums_(new std::atomic<uint64_t>[stems.size()]), positions_(new std::atomic<uint64_t>[stems.size()])
{
    for (size_t i = 0; i < stems.size(); ++i) {
        sums_[i] = 0;
        positions_[i] = 0;
    }
    try {
        for (const std::string& stem : stems) {
            // The empty file holds the unique name: no other run makes the
            // same prefix while it exists.
            const std::string marker = makePrivateTempFile(dir, stem, "");
            made_.push_back(marker);
            registerTemporaryFile(marker);
            prefixes_.push_back(marker);
        }
    } catch (...) {
        // A failure part way leaves the earlier markers on disk, so they are removed before the
        // error goes on.
        for (const std::string& f : made_) unlink(f.c_str());
        throw;
    }
}

CoverageWriter::~CoverageWriter()
{
    for (const auto& [key, fd] : files_) close(fd);
    // Descriptors are closed in every case; keep only decides whether the files stay.
    if (keep_) return;
    for (const std::string& f : made_) unlink(f.c_str());
}

int CoverageWriter::fileOf(size_t sample, const std::string& contig, uint32_t length)
{
    // The lock covers files_ and made_; the data writes in write happen outside it, each at its
    // own offset.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find({sample, contig});
    if (it != files_.end()) return it->second;
    const std::string path = CoverageReader::path(prefixes_[sample], contig);
    // O_EXCL makes an existing file at this path an error rather than reusing it; mode 0600 keeps
    // the file to this user.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        throw RuntimeError(format_error("Failed to create coverage file %s: %s", path.c_str(), std::strerror(err)));
    }
    made_.push_back(path);
    registerTemporaryFile(path);
    // If sizing fails, the path is already in made_, so the destructor still removes the empty
    // file.
    if (ftruncate(fd, off_t(length) * 4) != 0) {
        const int err = errno;
        close(fd);
        throw RuntimeError(format_error("Failed to write coverage file %s: %s", path.c_str(), std::strerror(err)));
    }
    files_.emplace(std::make_pair(sample, contig), fd);
    return fd;
}

void CoverageWriter::write(size_t sample, const std::string& contig, uint32_t length, uint32_t start,
                           const std::vector<uint32_t>& depth)
{
    if (depth.empty()) return;
    // The message gives the slice's 1-based first and last positions. For example, length 100,
    // start 95 and 6 depths is refused because only 5 positions remain.
    if (sample >= prefixes_.size() || start >= length || depth.size() > size_t(length - start))
        throw RuntimeError(format_error("Coverage of %s:%u-%zu lies outside the contig of %u bases", contig.c_str(),
                                        start + 1, size_t(start) + depth.size(), length));
    const int fd = fileOf(sample, contig, length);
    std::vector<uint8_t> bytes(depth.size() * 4);
    uint64_t sum = 0;
    for (size_t i = 0; i < depth.size(); ++i) {
        const uint32_t d = depth[i];
        sum += d;
        bytes[4 * i] = uint8_t(d);
        bytes[4 * i + 1] = uint8_t(d >> 8);
        bytes[4 * i + 2] = uint8_t(d >> 16);
        bytes[4 * i + 3] = uint8_t(d >> 24);
    }
    const off_t at = off_t(start) * 4;
    size_t done = 0;
    while (done < bytes.size()) {
        // pwrite may store fewer bytes than asked, so the loop continues from where it stopped; a
        // zero return is reported as EIO so the loop cannot spin.
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, at + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            throw RuntimeError(format_error("Failed to write coverage file %s: %s",
                                            CoverageReader::path(prefixes_[sample], contig).c_str(),
                                            std::strerror(err)));
        }
        done += size_t(n);
    }
    // Atomic adds let concurrent writers update the totals without the mutex.
    sums_[sample] += sum;
    positions_[sample] += depth.size();
}

double CoverageWriter::meanDepth(size_t sample) const
{
    if (sample >= prefixes_.size()) return 0.0;
    const uint64_t n = positions_[sample].load();
    return n == 0 ? 0.0 : double(sums_[sample].load()) / double(n);
}
