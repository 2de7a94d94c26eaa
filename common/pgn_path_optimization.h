// Settings of the automatic path optimisation: the blacklist of hosts that
// are never probed and the probe time-out. Written while the configuration
// is read at start-up; readable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Replaces the blacklist with the comma-separated items of `text` (trimmed).
// A list of two or more items containing "*" becomes just "*".
void path_opt_set_blacklist(std::string_view text);
// True when `text` equals one item exactly.
bool path_opt_blacklisted(std::string_view text);
// The items joined with ", " (empty for an empty list).
std::string path_opt_blacklist_text();
std::vector<std::string> path_opt_blacklist();

// Parses a positive 64-bit decimal number; on error logs the reason and keeps
// the previous value (default 1000 ms).
void path_opt_set_probe_timeout(std::string_view text);
int64_t path_opt_get_probe_timeout();
