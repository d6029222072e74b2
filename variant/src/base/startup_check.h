// Checks that a family registers to run once before any work: settings read
// from the environment (the Smith-Waterman and pair-HMM engines) are refused
// at start-up rather than when a worker first uses them.  A family registers
// its check the way an algo registers its builder, from a static object:
//   static StartupCheck check("assembler: swimpl", SMITHWATERMAN::checkEngineSetting);
#pragma once

class StartupCheck {
public:
    typedef void (*Function)();
    // Enters fn under name; a later registration of a name replaces the
    // earlier one.  The checks run in byte-wise name order.
    StartupCheck(const char* name, Function fn);
    StartupCheck(const StartupCheck&) = delete;
    StartupCheck& operator=(const StartupCheck&) = delete;
};

// Runs every registered check in name order; the first one that throws ends
// the run of the others (its exception propagates).
void runStartupChecks();
