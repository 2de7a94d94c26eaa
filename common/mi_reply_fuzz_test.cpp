// The reply decoders of the data path and path optimisation: golden replies
// written by hand, then a seed corpus of valid replies and deterministic
// mutations of them run through the fuzz targets. Runs under gcc in every
// CI build.
#include "common/mi_reply_fuzz.h"

#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <random>
#include <string>
#include <vector>

#include "common/mi_xdr.h"

namespace {

using Bytes = std::vector<uint8_t>;

void u32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void u64(Bytes& b, uint64_t v) {
  u32(b, static_cast<uint32_t>(v >> 32));
  u32(b, static_cast<uint32_t>(v));
}
void str(Bytes& b, const std::string& s) {
  u32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  while (b.size() % 4 != 0) b.push_back(0);
}

template <typename T>
bool decode(Bytes b, bool_t (*filter)(XDR*, T*), T* out) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(b.data()), static_cast<u_int>(b.size()), XDR_DECODE);
  return filter(&x, out);
}

template <typename T>
void release(bool_t (*filter)(XDR*, T*), T* rec) {
  XDR f{};
  f.x_op = XDR_FREE;
  filter(&f, rec);
}

TEST(MiReplies, GoldenExtentReply) {
  Bytes b;
  u32(b, 0);
  str(b, "0A1B");
  u64(b, 0x1122334455667788ull);
  u64(b, 9);
  mi_get_extent_reply r{};
  ASSERT_TRUE(decode(b, xdr_mi_get_extent_reply, &r));
  EXPECT_STREQ(r.tag, "0A1B");
  EXPECT_EQ(r.tag_offset, 0x1122334455667788ull);
  EXPECT_EQ(r.length, 9u);
  release(xdr_mi_get_extent_reply, &r);
  // A tag text longer than the reply itself is refused, not read past it.
  Bytes huge;
  u32(huge, 0);
  u32(huge, 0xFFFFFFF0u);
  mi_get_extent_reply bad{};
  EXPECT_FALSE(decode(huge, xdr_mi_get_extent_reply, &bad));
  release(xdr_mi_get_extent_reply, &bad);
}

TEST(MiReplies, GoldenAddressesAndIdentity) {
  Bytes b;
  u32(b, 0);
  u32(b, 2);  // two records
  str(b, "10.1.2.3");
  u64(b, 5);
  u64(b, 7);
  str(b, "10.1.2.4");
  u64(b, 1);
  u64(b, 0);
  u32(b, 2);  // server id: two bytes, each in a 4-byte unit
  u32(b, 0xAB);
  u32(b, 0x01);
  mi_get_ip_addresses_reply r{};
  ASSERT_TRUE(decode(b, xdr_mi_get_ip_addresses_reply, &r));
  ASSERT_EQ(r.addresses.addresses_len, 2u);
  EXPECT_STREQ(r.addresses.addresses_val[1].address, "10.1.2.4");
  EXPECT_EQ(r.addresses.addresses_val[0].a, 5u);
  EXPECT_EQ(r.addresses.addresses_val[0].b, 7u);
  ASSERT_EQ(r.server_id.len, 2u);
  EXPECT_EQ(r.server_id.val[0], 0xAB);
  release(xdr_mi_get_ip_addresses_reply, &r);
  // A record count the reply cannot hold is refused before any allocation.
  Bytes many;
  u32(many, 0);
  u32(many, 0x40000000u);
  mi_get_ip_addresses_reply bad{};
  EXPECT_FALSE(decode(many, xdr_mi_get_ip_addresses_reply, &bad));
  release(xdr_mi_get_ip_addresses_reply, &bad);
  Bytes id;
  u32(id, 0);
  u32(id, 1);
  u32(id, 0x7F);
  mi_identity_reply who{};
  ASSERT_TRUE(decode(id, xdr_mi_identity_reply, &who));
  ASSERT_EQ(who.server_id.len, 1u);
  EXPECT_EQ(who.server_id.val[0], 0x7F);
  release(xdr_mi_identity_reply, &who);
}

Bytes seed(const std::string& target, uint32_t n) {
  Bytes b;
  u32(b, n % 3 == 0 ? 0 : 0x21e00000u + n);
  if (target == "get_extent") {
    str(b, std::string(2 * (n % 40), 'F'));
    u64(b, n * 4096ull);
    u64(b, n);
  } else if (target == "check_space") {
    u32(b, n);
  } else if (target == "ip_addresses") {
    u32(b, n % 5);
    for (uint32_t i = 0; i < n % 5; ++i) {
      str(b, "127.0.0." + std::to_string(i));
      u64(b, i);
      u64(b, n);
    }
    u32(b, n % 17);
    for (uint32_t i = 0; i < n % 17; ++i) u32(b, i);
  } else if (target == "identity") {
    u32(b, n % 17);
    for (uint32_t i = 0; i < n % 17; ++i) u32(b, i * 3);
  }
  return b;
}

// Valid replies, then bit flips, truncations and extensions of each.
TEST(MiReplies, SeedCorpusThroughEveryTarget) {
  std::mt19937 rng(23);
  for (size_t t = 0; t < kMiReplyFuzzTargetCount; ++t) {
    const mi_reply_fuzz_target& target = kMiReplyFuzzTargets[t];
    SCOPED_TRACE(target.name);
    for (uint32_t n = 0; n < 12; ++n) {
      Bytes s = seed(target.name, n);
      target.run(s.data(), s.size());
      for (int m = 0; m < 40; ++m) {
        Bytes v = s;
        switch (m % 3) {
          case 0:
            if (!v.empty()) v[rng() % v.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
          case 1: v.resize(v.empty() ? 0 : rng() % v.size()); break;
          default:
            for (int k = 0; k < 8; ++k) v.push_back(static_cast<uint8_t>(rng()));
            break;
        }
        target.run(v.data(), v.size());
      }
    }
    target.run(nullptr, 0);
  }
}

}  // namespace
