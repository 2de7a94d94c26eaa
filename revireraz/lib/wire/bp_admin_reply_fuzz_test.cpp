// Seed-corpus run of the administrative fuzz targets: valid replies and
// conversations, then deterministic mutations of each. Runs under gcc in
// every CI build.
#include "revireraz/lib/wire/bp_admin_reply_fuzz.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bpwire::be4;
using bpwire::be8;

// Builds one 209-byte status record: description at offset 0, value at offset 81, zeros elsewhere.
// Each replace swaps equal lengths, so the size stays 209 as long as the value has at most 128
// bytes. "Running" fills offsets 81 to 87.
std::string entry(const std::string& description, const std::string& value) {
  std::string e(209, '\0');
  e.replace(0, description.size(), description);
  e.replace(81, value.size(), value);
  return e;
}

TEST(AdminReplyFuzz, SeedCorpus) {
  // Comes before any target runs, since the compaction target uses the log and engine it installs.
  admin_reply_fuzz_init();
  const std::string one = entry("Server State", "Running");
  // The reply seeds go through admin_reply_fuzz_input, with one part for each piece the target
  // splits off. "compact commands" and "dump tuple" take their bytes raw. The 209 and 418 in the
  // status seeds are the sizes of one and two records from entry.
  const std::vector<std::pair<const char*, std::vector<std::string>>> seeds = {
      {"status reply",
       {admin_reply_fuzz_input({be4(209), one, "\x01", ""}),
        admin_reply_fuzz_input({be4(0) + be4(418), one + one, "\x01\x01", ""}),
        admin_reply_fuzz_input({be4(209), one, "\x01", "old"})}},
      {"query all blobs reply",
       {admin_reply_fuzz_input({be4(2), be4(1), std::string("ab\0\0", 4), be4(1) + be4(0), be8(5) + be8(0), be4(0) + be4(0),
                                be4(1) + be4(0), be4(3) + be4(0), be4(3) + be4(0), be8(9) + be8(~0ull)}),
        admin_reply_fuzz_input({be4(16), be4(0)})}},
      {"compact commands", {"KTSTPT", std::string("\x02PSPSX", 6), "KSSSSSSPT", "K"}},
      {"report reply",
       {admin_reply_fuzz_input({"/p/", be4(2) + be8(1) + be8(2), be4(1) + be8(3), be4(1) + be8(4), be4(0),
                                be4(1) + be4(2) + be4(3) + be4(4)}),
        admin_reply_fuzz_input({"", be4(0), "", "", be4(0), ""})}},
      {"blob report reply",
       {admin_reply_fuzz_input({be4(2) + be8(1) + be4(1) + be4(1) + be8(9) + std::string(16, '\0') + be8(1) +
                                    be4(0) + be4(0) + be4(0) + be8(7) + "\x01" + "ab",
                                be4(1), "/p/", be4(1) + be4(2) + be4(3) + be4(4)})}},
      {"connections reply",
       {admin_reply_fuzz_input({be4(1), be4(2), be4(1) + "o" + be4(2) + "ad", be4(3) + be4(0),
                                be4(3) + "ost" + be4(5) + "admin"})}},
      {"dump tuple", {"()", "(W1,E2,Z7)", "(W4294967295)"}},
  };
  size_t covered = 0;
  for (const auto& [name, inputs] : seeds) {
    SCOPED_TRACE(name);
    const wire_fuzz_target* t = nullptr;
    for (size_t i = 0; i < kAdminFuzzTargetCount; ++i)
      if (std::string(name) == kAdminFuzzTargets[i].name) t = &kAdminFuzzTargets[i];
    // A seed row whose name matches no table entry stops the test here, before the pointer is
    // used.
    ASSERT_NE(t, nullptr);
    for (const std::string& seed : inputs) wire_fuzz_run_mutations(*t, seed);
    ++covered;
  }
  // Seven rows stand against seven table entries; adding a target without seeds makes this 7
  // against 8 and fails.
  EXPECT_EQ(covered, kAdminFuzzTargetCount);
}

}  // namespace
