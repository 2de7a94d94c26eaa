// Error mapping of the plug-in library: MI status codes to errno values and
// the text naming any status for messages. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

// Non-negative errno for an MI status (EIO for statuses without their own
// errno); a code outside the MI range is returned as its absolute value, so
// 0 stays 0. A code above MI_STS_EMAX inside the reserved range is logged
// ("Unreachable.") and gives EINVAL. FUSE callers negate the result.
int map_mi_error(int32_t code);

// Text naming a code: client-library names for negative codes, MI status
// names for MI codes, the system's text otherwise (0 included). The pointer
// stays valid until the next call on the same thread.
const char* pgn_strerror(int32_t code);

// The system's error text of an errno value.
std::string errno_text(int32_t err);
