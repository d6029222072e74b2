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

// The value of RAVELITH_<name>, or else of `oldName` (when not null), or null
// when neither is set.  A variable set to the empty string counts as set.
const char* envSetting(const char* name, const char* oldName);
