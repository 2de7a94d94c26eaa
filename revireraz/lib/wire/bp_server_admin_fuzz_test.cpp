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
  // The targets that talk over stream pairs use the log, the ignored SIGPIPE and the scratch
  // directory set up here, so this must come before the first target runs. Repeated calls do the
  // work once.
  server_admin_fuzz_init();
  // The leading 56 is the byte length of what follows, seven eight-byte values. The seeds vary it:
  // one leaves eight bytes over after the block, another announces 48.
  const std::string status = be4(56) + be8(0x0FB17236) + be8(100) + be8(7) + be8(3) + be8(250) + be8(120) + be8(2);
  const std::string no_error = be4(4) + be4(0);
  // Each name must equal an entry of kServerAdminFuzzTargets exactly. Inputs built with
  // wire_fuzz_parts suit targets that split their bytes again; the others take raw bytes.
  // Malformed seeds are deliberate: a cluster list headed by ~0 with a single entry is 12 bytes,
  // and its target aborts if more than 12 / 4 = 3 clusters come out.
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
      {"write file request",
       {wire_fuzz_parts({"copy.bin", be8(0), "No", be8(4096), "\x01\x01\x03", be8(2) + be8(3), "abcde"}),
        wire_fuzz_parts({"../up", be8(0), "No", be8(512), "\x01", be8(1), "x"}),
        wire_fuzz_parts({"a", be8(7), "Yes", be8(0), "\x02", "", ""})}},
      {"remote connect request",
       {wire_fuzz_parts({"ost", "127.0.0.1", be4(9), "None", "", "BNP4"}),
        wire_fuzz_parts({"ost", "127.0.0.1", std::string("\x00\x00\x09", 3), "SHA-AES", "pw", ""}),
        wire_fuzz_parts({"ost", "host.invalid", be4(70000), "Nope", "", "bnp4"})}},
      {"replicate blob request",
       {wire_fuzz_parts({std::string(32, 'T'), "RequestObservation", "DontUpdateRefcounts", "", "Yes", "No"}),
        wire_fuzz_parts({std::string(40, 'T'), "", "", "DontCompress", "No", "Yes"})}},
      {"replicate blob v2 request",
       {wire_fuzz_parts({"File", "doc.bin", be8(0), be8(0), "Yes", be4(1000), be8(0), "File", "copy", be8(0), "No",
                         be4(0), "", "", "", "Yes", "No", be4(0), "No", be4(1), "No", "No"}),
        wire_fuzz_parts({"BLOB", std::string(32, 'T'), be8(0), be8(0), "No", be4(0), be8(0), "BLOB"}),
        wire_fuzz_parts({"blob", "x", "", "", "", "", "", "File"})}},
  };
  size_t covered = 0;
  for (const auto& [name, inputs] : seeds) {
    SCOPED_TRACE(name);
    const wire_fuzz_target* t = nullptr;
    for (size_t i = 0; i < kServerAdminFuzzTargetCount; ++i)
      if (std::string(name) == kServerAdminFuzzTargets[i].name) t = &kServerAdminFuzzTargets[i];
    // A misspelt name stops the test here, before t is dereferenced below.
    ASSERT_NE(t, nullptr);
    // Targets return nothing and report a broken rule by aborting, so a fault ends the whole
    // process instead of failing an expectation.
    for (const std::string& seed : inputs) wire_fuzz_run_mutations(*t, seed);
    ++covered;
  }
  // Adding a target without seeds fails here. The count is of seed entries, so list each target
  // once.
  EXPECT_EQ(covered, kServerAdminFuzzTargetCount);
}

}  // namespace
