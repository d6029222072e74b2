// Shared data made by running a program of this build (the driver, say).
#pragma once

#include <functional>
#include <string>

namespace testutil {

// Like sharedData (test_util.h), but made again whenever the program changes
// (its size or modification time), so that no test reads the results of an
// earlier build.  The data of earlier builds of the program is removed when
// the new is made.  The directory, or "" when the data could not be made.
std::string sharedDataOfProgram(const std::string& name, const std::string& program,
                                const std::function<bool(const std::string& dir)>& make);

} // namespace testutil
