// The error of an input the run cannot use, and the exit status a failure
// ends the run with.
#pragma once

#include <atomic>
#include <string>

#include "base/error.h"

// A fault of the run's inputs rather than of the run: an input file or its
// index that is missing, unreadable or damaged, or a table whose contents
// cannot be used.  The driver ends the run with the status of a set-up error
// wherever it is found, so the same fault gives the same status whichever
// algo meets it and whenever.
class InputError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// One exit status per kind of fault, whichever algo meets it and whenever:
// an option the run cannot use (InvalidArgument, or any error of the set-up
// before the algos start), an input it cannot use (InputError), and a run
// that fails on its own (any other error: an output that cannot be written,
// an algo that cannot finish its work).
constexpr int kOptionErrorStatus = 1;
constexpr int kInputErrorStatus = 1;
constexpr int kRunFailureStatus = 255;

// Input faults a reader has told (its message printed) and answered with a
// failure code rather than an exception, as the reference reader does for a
// FASTA file shorter than its index.  The run goes on as far as it can, but
// its results are incomplete: the driver ends it with the input error's
// status and keeps no output.
inline std::atomic<int> inputFaultCount{0};
inline void noteInputFault() { inputFaultCount.fetch_add(1); }
// The same, keeping the message of the run's first fault (the one line the
// run ends with); later ones are counted only.
void noteInputFault(const char* message);
// The message of the run's first input fault, or "" when none was kept.
std::string firstInputFault();

// The exit status of a run that ends with e.
inline int failureStatus(const Exception& e)
{
    // A failure that follows an input fault is that input's.
    if (inputFaultCount.load() > 0) return kInputErrorStatus;
    if (dynamic_cast<const InputError*>(&e) != nullptr) return kInputErrorStatus;
    if (dynamic_cast<const InvalidArgument*>(&e) != nullptr) return kOptionErrorStatus;
    return kRunFailureStatus;
}
