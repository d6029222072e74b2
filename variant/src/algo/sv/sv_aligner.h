// The external aligner of the structural-variant stage, given as the text of
// a shell command (TNfocus --sv_map_cmd).  The command reads FASTQ on its
// standard input, takes the reference FASTA path as its last argument and
// writes SAM on its standard output.  It is run as
//
//   sh -c '<command> "$1" < "$2" > "$3"' sh REFERENCE FASTQ SAM
//
// through posix_spawn: the command text is what the user asked the shell to
// run, and the three file names reach it as arguments only, so that no
// character of a name (a blank, a quote, a semicolon) can change what runs.
#pragma once

#include <sys/types.h>

#include <string>

struct SVMapCommand {
    std::string command;       // the user's shell text; empty: no realignment
    std::string reference;     // the FASTA path handed as "$1"
    bool showMessages = false; // the aligner's standard error goes to ours
};

// The shell script of the command: the user's text followed by the
// argument references and the redirections.
std::string mapCommandScript(const std::string& command);

// Runs the command on fastq, its standard output written to sam.  A command
// the shell cannot start, a non-zero exit status or a signal is a
// RuntimeError naming the command and the last line of its messages (kept
// in a private file in tempDir while it runs, unless showMessages is set).
void runMapCommand(const SVMapCommand& cmd, const std::string& fastq, const std::string& sam,
                   const std::string& tempDir);

// A new empty file readable and writable by its owner only, with a name no
// other file has: dir/stem_XXXXXX + suffix (the temporary directory of the
// environment, else /tmp, when dir is empty).  RuntimeError when it cannot
// be made.
std::string makePrivateTempFile(const std::string& dir, const std::string& stem, const std::string& suffix);

// The files and the process of the aligner exchange, cleaned up when the
// run is ended by SIGINT, SIGTERM or SIGHUP while one guard lives: the
// aligner's process group (the aligner runs in a group of its own) is sent
// SIGTERM and the files are removed, then the handler that was in place
// before runs (the driver's, which removes the outputs in progress and ends
// the run by the signal).  One guard at a time; the files are at most four.
class ExchangeSignalGuard {
public:
    ExchangeSignalGuard();
    ~ExchangeSignalGuard();
    ExchangeSignalGuard(const ExchangeSignalGuard&) = delete;
    ExchangeSignalGuard& operator=(const ExchangeSignalGuard&) = delete;

    // Both are no-ops when no guard lives.
    static void addFile(const std::string& path);
    static void setChild(pid_t group); // 0: none
};
