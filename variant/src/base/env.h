// Settings read from the environment.
//
// Each tuning or diagnostic switch of our own has two names: its documented
// name (`dbgloc`, `BGZF_DUMPSTAT`, ...) and the prefixed upper snake case
// name RAVELITH_<NAME> (RAVELITH_DBGLOC, RAVELITH_BGZF_DUMPSTAT).  Both work;
// the prefixed name wins when both are set.  Variables that belong to other
// software (HTTP_PROXY, AWS_*, TMPDIR, HOME, ...) keep their own names and are
// read with getenv directly.
//
//   if (const char* v = envSetting("DBGLOC", "dbgloc")) ...
#pragma once

#include <cstdint>

// The value of RAVELITH_<name>, or else of `oldName` (when not null), or null
// when neither is set.  A variable set to the empty string counts as set.
const char* envSetting(const char* name, const char* oldName);

// A whole-number setting from lo to hi; dflt when it is not set.  A value
// that is no whole number in that range is refused with "NAME=VALUE is not
// a whole number from LO to HI": the run stops at start-up (the driver's
// start-up checks) when it was read before, else where it is read.
int64_t envWhole(const char* name, const char* oldName, int64_t lo, int64_t hi, int64_t dflt);

// A size setting: a whole number with an optional k, m or g (KiB, MiB, GiB),
// from lo to hi bytes; refused as envWhole does with "NAME=VALUE is not a
// size from LO to HI".
int64_t envSize(const char* name, const char* oldName, int64_t lo, int64_t hi, int64_t dflt);

// A number setting (decimals allowed) above lo and at most hi; refused as
// envWhole does with "NAME=VALUE is not a number above LO up to HI".
double envNumber(const char* name, const char* oldName, double lo, double hi, double dflt);

// The bytes `text` names as a size setting does (4096, 4k, 2M, 1g), or false
// when it is no such size.
bool parseSizeSetting(const char* text, int64_t& bytes);
