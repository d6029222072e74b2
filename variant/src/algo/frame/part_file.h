// The part of one output that one piece of the genome makes (a piece file),
// as an engine writes it: asked of the frame through Algo::Engine::openPiece,
// written through its stdio stream, finished into the piece's result and
// appended to the output in genome order by the algo's output()
// (appendPartFile, algo/frame/part_merge.h).  A piece that is not finished (the
// engine failed, the run stops) is closed and removed; a write that failed
// anywhere in the piece is reported when it is finished, never appended.
//
//   PieceFile piece = openPiece(outputPath);        // in prepare()
//   std::fputs(line, piece.stream());               // in exec()
//   result->piecePath = piece.finish();             // in result()
#pragma once

#include <cstdio>
#include <memory>
#include <string>

class PieceFile {
public:
    PieceFile();
    // Opens `path` (a new temporary file) for writing; throws RuntimeError
    // naming `who` when it cannot.
    PieceFile(const std::string& who, const std::string& path);
    PieceFile(const PieceFile&) = delete;
    PieceFile& operator=(const PieceFile&) = delete;
    PieceFile(PieceFile&& other) noexcept;
    PieceFile& operator=(PieceFile&& other) noexcept;
    ~PieceFile();

    explicit operator bool() const { return file_ != nullptr; }
    FILE* stream() const { return file_; }
    const std::string& path() const { return path_; }

    // Closes the piece and hands its path over: throws RuntimeError
    // "<who>: Failed to write temp file <path>: <reason>" when a write or the
    // close failed (the file is then removed).  The reason is the error of
    // the system call that failed, kept when it failed.
    std::string finish();
    // Closes and removes the piece.
    void discard();
    // The error of the first write (or the close) that failed; 0 when none.
    int writeError() const;

    // The descriptor under the stream and the first error met on it.
    struct Sink;

private:
    std::string who_, path_;
    FILE* file_ = nullptr;
    std::unique_ptr<Sink> sink_;
};
