#include "algo/frame/part_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error.h"

PieceFile::PieceFile(const std::string& who, const std::string& path) : who_(who), path_(path)
{
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        const int err = errno;
        ::unlink(path.c_str());
        throw RuntimeError(named_error(who, "Failed to open temp file %s: %s", path.c_str(), std::strerror(err)));
    }
}

PieceFile::PieceFile(PieceFile&& other) noexcept
    : who_(std::move(other.who_)), path_(std::move(other.path_)), file_(std::exchange(other.file_, nullptr))
{}

PieceFile& PieceFile::operator=(PieceFile&& other) noexcept
{
    if (this != &other) {
        discard();
        who_ = std::move(other.who_);
        path_ = std::move(other.path_);
        file_ = std::exchange(other.file_, nullptr);
    }
    return *this;
}

PieceFile::~PieceFile() { discard(); }

std::string PieceFile::finish()
{
    FILE* f = std::exchange(file_, nullptr);
    if (f == nullptr) return path_;
    const bool bad = std::ferror(f) != 0;
    const int saved = errno;
    const int rc = std::fclose(f);
    if (bad || rc != 0) {
        const int err = bad ? (saved != 0 ? saved : EIO) : errno;
        ::unlink(path_.c_str());
        throw RuntimeError(named_error(who_, "Failed to write temp file %s: %s", path_.c_str(), std::strerror(err)));
    }
    return path_;
}

void PieceFile::discard()
{
    if (file_ == nullptr) return;
    std::fclose(std::exchange(file_, nullptr));
    ::unlink(path_.c_str());
}
