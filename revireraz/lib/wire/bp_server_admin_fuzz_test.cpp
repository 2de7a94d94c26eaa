// Seed-corpus run of the server administration fuzz targets: valid inputs,
// then deterministic mutations of each. Runs in every CI build.
#include "revireraz/lib/wire/bp_server_admin_fuzz.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bpwire::be4;
using bpwire::be8;

TEST(ServerAdminFuzz, SeedCorpus) {
  server_admin_fuzz_init();
  const std::string status = be4(56) + be8(0x0FB17236) + be8(100) + be8(7) + be8(3) + be8(250) + be8(120) + be8(2);
  const std::string no_error = be4(4) + be4(0);
  const std::vector<std::pair<const char*, std::vector<std::string>>> seeds = {
      {"server set texts",
       {wire_fuzz_parts({"LogFileSeverity=Debug:MaxClients=1500:", "MaxClients=Unlimited"}),
        wire_fuzz_parts({"NetworkLogSeverity=Silence::=x", "MaxClients=4294967295"})}},
      {"liberate status", {status, status + be8(1), be4(48) + std::string(48, '\0')}},
      {"liberate clusters", {be8(0), be8(2) + be4(5) + be4(5), be8(~0ull) + be4(1)}},
      {"tunnel reply",
       {wire_fuzz_parts({"HELLO\n", no_error}),
        wire_fuzz_parts({"", be4(8 + 3) + be4(8) + be4(3) + "bad"})}},
      {"verify2 request",
       {wire_fuzz_parts({"71", "No", ""}), wire_fuzz_parts({"16384", "Yes", "3,7,12"}),
        wire_fuzz_parts({"81920", "No", ""}), wire_fuzz_parts({"65536", "No", "5"}), wire_fuzz_parts({"48", "", ""})}},
      {"verify cluster request",
       {wire_fuzz_parts({"4096", "12", "Yes"}), wire_fuzz_parts({"", "1", ""}), wire_fuzz_parts({"8192", "7", "No"})}},
      {"verify reply",
       {wire_fuzz_parts({be4(0), "", "Requested"}), wire_fuzz_parts({be4(8), "The cluster is not in the revireraz.", "Error"}),
        wire_fuzz_parts({be4(0), "", "OK"})}},
      {"tunnel request", {be4(11) + "/run/x.sock", be4(25) + "/nonexistent/vv-fuzz.sock", be4(0xffffffff)}},
  };
  size_t covered = 0;
  for (const auto& [name, inputs] : seeds) {
    SCOPED_TRACE(name);
    const wire_fuzz_target* t = nullptr;
    for (size_t i = 0; i < kServerAdminFuzzTargetCount; ++i)
      if (std::string(name) == kServerAdminFuzzTargets[i].name) t = &kServerAdminFuzzTargets[i];
    ASSERT_NE(t, nullptr);
    for (const std::string& seed : inputs) wire_fuzz_run_mutations(*t, seed);
    ++covered;
  }
  EXPECT_EQ(covered, kServerAdminFuzzTargetCount);
}

}  // namespace
