// Shared fixtures of the network tests.
#pragma once

#include <cstdint>
#include <string>

#include "lib_brisvane_c/errstack.h"

namespace bv::nettest {

// Starts what the network modules need, once per process; SIGPIPE is
// ignored as the library's users do.
void init();

// Whether ::1 can be bound and connected on this machine.
bool ipv6_loopback_works();

// The text of an error stack (wire layout) and its destruction.
std::string take_text(error_stack* es);

}  // namespace bv::nettest
