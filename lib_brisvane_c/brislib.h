// One-time start-up and shut-down of the foundation library: fourteen
// packages started in a fixed order, unwound in reverse when one fails to
// start, plus the hooks that run around every fork made through miscsys.
//
// Not locked: the caller (the blob-store interface, under its global
// mutex) runs initialise and finalise on one thread. Initialising twice
// is an assertion; finalising or checking an uninitialised library writes
// "libbrisvanec has not been initialised." to standard error and aborts.
#pragma once

// True when every package started; false when one failed (everything
// started before it has been finalised again).
bool bv_library_initialise();
// Finalises every package in reverse order; always true.
bool bv_library_finalise();
bool bv_library_is_initialised();
void bv_library_check_initialised();
const char* bv_library_version();
const char* bv_library_banner();
void bv_library_before_fork();
bool bv_library_after_fork();

// Test hooks: make start-up step n (1-14) report failure, 0 for none; and
// observe every step as it starts (+n) or is undone (-n).
void bv_library_test_fail_step(int step);
void bv_library_test_observe_steps(void (*observer)(int step));
