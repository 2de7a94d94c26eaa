// Seed-corpus run of the administration fuzz targets: a new pool's settings
// file, a file of the older layout, complete settings arrays and SetSettings
// bodies, then deterministic mutations of each (bit flips, truncations,
// stretches overwritten with markers). Runs under gcc in every CI build.
#include "revireraz/lib/admin/bp_admin_fuzz.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_brisvane_c/sf_md5.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_settings_array.h"
#include "revireraz/lib/admin/bp_settings_data.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bnp4_test_util.h"

namespace {

using bnp4test::Bytes;

const admin_fuzz_target& Target(const std::string& name) {
  for (size_t i = 0; i < kAdminFuzzTargetCount; ++i)
    if (name == kAdminFuzzTargets[i].name) return kAdminFuzzTargets[i];
  abort();
}

// What the array writes on a channel, as received by the peer.
std::vector<Bytes> Written(error_stack* (*write)(const bp_settings_array_t*, bv_transact*),
                           const bp_settings_array_t* array, uint32_t channels) {
  bnp4test::TransactionPair pair;
  EXPECT_EQ(bnp4test::take(write(array, pair.client)).text, "");
  tr_send_eot(pair.client);
  tr_wait_for_eot(pair.server);
  std::vector<Bytes> out;
  for (uint32_t c = 1; c <= channels; ++c) out.push_back(bnp4test::waiting(pair.server, c));
  return out;
}

error_stack* WriteComplete(const bp_settings_array_t* array, bv_transact* tr) {
  return bp_settings_array_write(array, tr, 1);
}

// A SetSettings input of the fuzz target: three cut bytes, then channels.
Bytes Request(const std::vector<Bytes>& channels) {
  Bytes out = {static_cast<uint8_t>(channels[0].size()), static_cast<uint8_t>(channels[1].size()),
               static_cast<uint8_t>(channels[2].size())};
  for (const Bytes& c : channels) out.insert(out.end(), c.begin(), c.end());
  return out;
}

std::vector<Bytes> Mutations(const Bytes& seed) {
  std::vector<Bytes> out = {seed};
  for (size_t at = 0; at < seed.size(); at += 1 + seed.size() / 97) {
    Bytes flipped = seed;
    flipped[at] ^= static_cast<uint8_t>(1u << (at % 8));
    out.push_back(flipped);
    Bytes marked = seed;
    for (size_t i = at; i < seed.size() && i < at + 8; ++i) marked[i] = 0xFF;
    out.push_back(marked);
    out.push_back(Bytes(seed.begin(), seed.begin() + static_cast<long>(at)));
  }
  return out;
}

TEST(AdminFuzzSeeds, SettingsFiles) {
  admin_fuzz_init();
  bp_settings_t* settings = bp_settings_create();
  Bytes image = bp_settings_serialize(settings);
  bp_settings_destroy(settings);
  for (const Bytes& input : Mutations(image)) {
    Target("settings file").run(input.data(), input.size());
    if (input.size() >= 16) Target("sealed settings file").run(input.data(), input.size() - 16);
  }
  // An older layout: version 120, 40 integer values, then the digest.
  Bytes older(168 + 8 * 40, 0);
  older[3] = 120;
  older[167] = 40;
  for (const Bytes& input : Mutations(older)) Target("sealed settings file").run(input.data(), input.size());
}

TEST(AdminFuzzSeeds, SettingsArrays) {
  admin_fuzz_init();
  bp_settings_t* settings = bp_settings_create();
  bp_settings_array_t* full = bp_settings_array_create();
  bp_settings_array_fill(full, settings);
  Bytes complete = Written(WriteComplete, full, 1)[0];
  const std::vector<Bytes> inputs = Mutations(complete);
  for (size_t i = 0; i < inputs.size(); i += 3) Target("complete settings array").run(inputs[i].data(), inputs[i].size());
  bp_settings_array_t* some = bp_settings_array_create();
  bp_settings_array_set_int(some, 41, 1 << 20);
  bp_settings_array_set_int(some, 190, 7);
  EXPECT_EQ(bnp4test::take(bp_settings_array_set_text(some, 186, "extra.ini")).text, "");
  Bytes request = Request(Written(bp_settings_array_to_transaction, some, 4));
  for (const Bytes& input : Mutations(request)) Target("SetSettings body").run(input.data(), input.size());
  bp_settings_array_destroy(some);
  bp_settings_array_destroy(full);
  bp_settings_destroy(settings);
}

}  // namespace
