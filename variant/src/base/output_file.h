// Output files reach their final names only when they are complete.
//
// Every file a run writes is first written beside its destination under a
// hidden temporary name ("<dir>/.<XXXXXX>.<name>", so its ending, which
// chooses the format, is kept) and renamed into place after its last write
// and close succeeded.  Inside a driver run the renames wait for the end of
// the whole run (deferOutputCommits): a run that fails leaves no output under
// a final name, and the outputs of one algo do not appear while another is
// still failing.  Side files written beside the temporary name (indexes:
// ".tbi", ".idx", ".bai", ".crai", ".csi") move along with it.
//
// A destination that is a regular file, or absent, is replaced only by the
// rename; a destination that is a device or a pipe is written directly when
// the format can stream, and refused otherwise; a directory is refused.
// Nothing the run did not create is ever deleted: a failed output removes
// only its own temporary file.
//
//   OutputFile out("table.txt");          // refuses what cannot be written
//   FILE* f = out.open();                 // the temporary file, mode "w"
//   ... write ...
//   out.close();                          // throws on a failed write or close
#pragma once

#include <cstdio>
#include <string>

// True for a URL of the remote stores the readers and writers know (s3://,
// oss://, http://, https:// at the start).  Every other path, whatever it
// holds ("x://y" is a folder "x:" and more), names a local file.
bool isRemotePath(const std::string& path);

// How a format is written to a device or a pipe.
enum class OutputStreaming {
    Streams, // written straight through (text, BGZF, BAM): the device gets the bytes
    Refused, // needs a seekable regular file (a file updated in place, say)
};

// Where to write `path`: a new empty temporary file beside it, or the path
// itself for a device or pipe that the format may stream to (and for remote
// URLs).  Throws RuntimeError naming `who` and the path when the destination
// is a directory, a device or pipe the format cannot stream to, or when no
// file can be made beside it.  The temporary file is removed again when the
// output is discarded or the run fails.
std::string stageOutput(const std::string& path, OutputStreaming streaming, const std::string& who);
// The output is complete (written and closed): renamed into place now, or
// at the end of the run when commits are deferred.  Throws RuntimeError when
// the rename fails (the temporary file is then removed).
void completeOutput(const std::string& written, const std::string& who);
// Removes the temporary file of an output that failed (and its side files);
// a streamed output is left alone.
void discardOutput(const std::string& written);
// The name an output of the run is being written under ("" when `path` is
// no output of the run): for files read back before the run ends.
std::string writtenNameOf(const std::string& path);

// A completed output the run reads back and removes itself (an intermediate
// file of a sort or a merge): renamed into place now, also when the renames
// wait for the end of the run.  Nothing happens for a path that is no staged
// output.  Throws RuntimeError when the rename fails.
void commitOutputNow(const std::string& path);

// The driver: completed outputs are renamed only by commitOutputs().
void deferOutputCommits();
// Renames every completed output into place, in the order they were staged;
// outputs never completed are removed.  Throws RuntimeError at the first
// rename that fails.
void commitOutputs();
// Removes every temporary output file not yet committed (a failing run).
void discardOutputs();
// The driver: a run ended by SIGINT, SIGTERM or SIGHUP first stops its other
// threads (none makes or reopens a file after the clean-up), then removes
// the temporary files of its outputs still in progress, the run's other
// files named to removeOnSignal and the run's private folder (only files it
// created itself), then ends by the signal.  A signal ignored at start stays
// ignored.
void removeOutputsOnSignals();

// mkstemps on `templ` (its last `suffixLength` characters follow the
// XXXXXX), the new file named to removeOnSignal at once: no signal can end
// the run between the two, and the clean-up of a signal that came to another
// thread waits until the file is named.  Returns the open descriptor, or -1
// with errno set.
int makeFileRemovedOnSignal(char* templ, int suffixLength);
// mkdtemp on `templ`, the new folder registered for removal on a signal at once;
// false with errno set when it cannot be made.
bool makeFolderRemovedOnSignal(char* templ);
// A file the run made for itself (a piece file, an intermediate file):
// removed, with the index files written beside it, when a signal ends the run.
void removeOnSignal(const std::string& path);
// The run's private folder, made by the run and holding only its own files:
// emptied and removed when a signal ends the run.
void removeFolderOnSignal(const std::string& dir);
// Removes everything in `dir` and then `dir` itself; calls only what a
// signal handler may call.  For the run's private folder only.
void removeFolderTree(const char* dir);
// A failing run, its message out: stops every other thread of the run (a
// worker could otherwise make or reopen a file after the clean-up), then
// removes what a signal would.  False when a signal's clean-up is already
// under way; that one ends the run.
bool stopThreadsAndRemoveRunFiles();

// Drop-in replacements of fopen and fclose for an output written through
// stdio: openOutputFile stages `path` and opens the written name (null with
// errno set when it cannot: EISDIR for a directory, ESPIPE for a device or
// pipe the format cannot stream to, else fopen's own); closeOutputFile closes
// it and completes the output when every write and the close succeeded
// (EOF with errno set otherwise, the output discarded).  A stream closed with
// plain fclose leaves an incomplete output, removed at the end of the run.
// Mode "a" appends to an output of this run not yet in place (one closed
// before, in a run whose outputs wait for its end), else to the file itself.
FILE* openOutputFile(const std::string& path, const char* mode = "w",
                     OutputStreaming streaming = OutputStreaming::Streams);
int closeOutputFile(FILE* file);
// Closes a stream of openOutputFile and drops its output.
void discardOutputFile(FILE* file);

// One output file written through stdio.
class OutputFile {
public:
    OutputFile() = default;
    // Stages `path` (see stageOutput); `who` names the writer in messages.
    explicit OutputFile(const std::string& path, OutputStreaming streaming = OutputStreaming::Streams,
                        const std::string& who = "");
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    // An output neither closed nor released is discarded.
    ~OutputFile();

    // Opens the written name with fopen mode; throws RuntimeError when it
    // cannot be opened.
    FILE* open(const char* mode = "w");
    // Closes the stream and completes the output; throws RuntimeError
    // "<who>: Failed to write <path>: <reason>" when a write, the close or the
    // rename failed (the output is then discarded).
    void close();
    // Closes the stream (if open) and removes the temporary file.
    void discard();

    FILE* stream() const { return file_; }
    const std::string& path() const { return path_; }       // the destination
    const std::string& written() const { return written_; } // where the bytes go now

private:
    std::string path_, written_, who_;
    FILE* file_ = nullptr;
};
