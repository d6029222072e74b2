// The test executables share one precompiled header (the test framework and
// the standard headers nearly every test includes); this file only gives
// the target that builds it something to compile.
