// Fuzz targets of the administrative requests (tests only): the client's
// readers of Status, QueryAllBLOBs, Report, BLOBReport and
// ConnectionsReport replies and of a Dump's tuple text, and the Compact
// server's conversation under arbitrary control codes (with a stand-in
// compaction).
// Each target takes arbitrary bytes and returns normally for every input;
// a stop of the process or a sanitizer report is a fault. Used by the
// libFuzzer driver (clang) and by the seed-corpus test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "revireraz/lib/wire/wire_fuzz.h"

extern const wire_fuzz_target kAdminFuzzTargets[];
extern const size_t kAdminFuzzTargetCount;

// Library set-up the targets need; call once before the first target.
void admin_reply_fuzz_init();
// The input form of the reply targets: each part as a u16 big-endian
// length and its bytes.
std::string admin_reply_fuzz_input(const std::vector<std::string>& parts);
