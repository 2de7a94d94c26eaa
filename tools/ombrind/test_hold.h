// Test builds only: a stop at a chosen step of the server's background
// verification (see test_hold.cpp), read from the environment.
#pragma once

namespace ombrind {

// Installs the hold OMBRIND_TEST_HOLD names; nothing when it is unset.
void install_test_hold();

}  // namespace ombrind
