// The error of an input the run cannot use, and the exit status a failure
// ends the run with.
#pragma once

#include "base/error.h"

// A fault of the run's inputs rather than of the run: an input file or its
// index that is missing, unreadable or damaged.  The driver ends the run
// with the status of a set-up error (1) wherever it is found, so the same
// fault gives the same status whichever algo meets it and whenever.
class InputError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// The exit status of a run that ends with e: 1 for an input error, 255 for
// any other failure during the run.
inline int failureStatus(const Exception& e)
{
    return dynamic_cast<const InputError*>(&e) != nullptr ? 1 : 255;
}
