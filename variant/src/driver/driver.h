// The whole life of one run of `driver`: options, set-up, the traversal
// (driver/traversal.h), finishing the algos, statistics and the stage-timer
// report.  Returns the exit status or ends the process (status 1 for option
// and set-up errors, 255 through quick_exit when an Exception escapes the
// option parser, an algo's init or finish, a worker or the merger).
#pragma once

#include <string>

int driverMain(int argc, char** argv);

// Creates the run's private temporary directory: a new directory named
// `prefix` + "_XXXXXX" (made unique), mode 0700, refusing a parent that
// another user controls; a signal that ends the run removes it
// (makeFolderRemovedOnSignal) from the moment it exists.  On success `prefix`
// becomes the directory's path; on failure prints "Failed to create
// temporary directory %s: %s\n" and returns false.
bool createRunTempDir(std::string& prefix);
