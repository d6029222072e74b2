// Internal invariants of the assembler and alignment code: conditions that
// valid data always meets.  A violation is a programming error; it is raised
// as a RuntimeError whose message names the condition.
#pragma once

#include "base/error.h"

#define RV_INVARIANT(cond)                                                                                             \
    do {                                                                                                               \
        if (!(cond)) throw RuntimeError(format_error("internal error: failed %s", #cond));                             \
    } while (0)
