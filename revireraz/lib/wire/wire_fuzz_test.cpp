// Seed-corpus run of the wire fuzz targets: valid greetings and channel
// values, then deterministic mutations of each (every truncation, a bit
// flip at every byte, bytes stretched with markers). Runs under gcc in every
// CI build.
#include "revireraz/lib/wire/wire_fuzz.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Looks a target up by its table name; an unknown name stops the process, since there is no target
// to return a reference to.
const wire_fuzz_target& target(const std::string& name) {
  for (size_t i = 0; i < kWireFuzzTargetCount; ++i)
    if (name == kWireFuzzTargets[i].name) return kWireFuzzTargets[i];
  abort();
}

std::string be4(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

void run_mutations(const wire_fuzz_target& t, const std::string& seed) { wire_fuzz_run_mutations(t, seed); }

TEST(WireFuzz, SeedCorpus) {
  wire_fuzz_init();
  const std::string banner =
      "BNIP-V1 protocol on host:1062.\r\nThis is Revireraz V10.2.0 for Linux.\r\n\r\n\r\n\r\nType HELP.\r\nCommand> "
      "OK\r\n";
  // Seeds mix well-formed values with ones at a limit. In the second error field, 13 counts the
  // bytes after it: 4 for 10021, 4 for the length 5 and 5 of text. The third claims lengths near
  // the u32 maximum with one byte behind them.
  const std::vector<std::pair<const char*, std::vector<std::string>>> seeds = {
      {"greeting", {banner, "BNIP-EXHAUSTED\r\n", "BNIP-V2\r\n", std::string(3000, 'B')}},
      {"error field",
       {be4(4) + be4(0), be4(13) + be4(10021) + be4(5) + "a\n-\nb", be4(0xffffffff) + be4(7) + be4(0xfffffff0) + "x"}},
      {"session parameters",
       {"CHANNELS=32,CONNECTION_ID=7", "channels=16,connection_id=\x01", "CHANNELS=4294967296,X", ",,=,=="}},
      {"arrays", {be4(2) + be4(0) + be4(1) + be4(0) + be4(2), be4(0xffffffff) + be4(1), be4(1)}},
      {"cluster list", {"1,2,3", ",,4294967295,4294967296,-1,x", std::string(200, ',')}},
      {"operation statistics", {std::string(25, '\x01'), std::string(24, '\0'), std::string(23, 'a')}},
      {"open reply",
       {"5\n2048\n8192\n65536\n0\n1\n1048576\n2097152\n/pool/\n7\n-42\n" + be4(0) + be4(0x5f) + "\n196",
        "0\n4096\n4096\n4096\n11\n2\n0\n0\n\n\n\n\n",
        "5\n0\n18446744073709551615\n1\n1\n0\n\n\n\n\n\n\n"}},
  };
  size_t covered = 0;
  for (const auto& [name, inputs] : seeds) {
    SCOPED_TRACE(name);
    const wire_fuzz_target& t = target(name);
    // A seed of n bytes makes 3n + 3 runs (n truncations, 2n bit flips, the seed itself and two
    // stretched forms), so the 3000-byte greeting alone costs 9003.
    for (const std::string& seed : inputs) run_mutations(t, seed);
    ++covered;
  }
  // Names in the seed table are distinct, so equal counts mean that every target has seeds; a
  // target added without a row here fails the test.
  EXPECT_EQ(covered, kWireFuzzTargetCount);
}

}  // namespace
