// The store lane over a real pool's parsed store: the store keeps a cluster
// checked out between calls, its lock held by the thread that took it, so
// the lane's hand-back (a flush) must let it go whenever the store changes
// threads. Run under ThreadSanitizer, a cluster lock taken on one thread and
// let go on the other is reported.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_store_parsed.h"
#include "revireraz/lib/wire/bp_bnp4_store_lane.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pooltest::Joined;
using vvtest::Take;

Bytes Data(uint32_t n, uint32_t seed) {
  Bytes out(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((seed * 13 + i * 7 + i / 251) % 256);
  return out;
}

class LaneOverPool : public pooltest::PoolFixture {
 protected:
  bp_parsed_blocklet Parsed(const Bytes& data) {
    hashes_.push_back(vvtest::Md5(data));
    bp_parsed_blocklet b{};
    bp_parsed_blocklet_set(&b, data.data(), data.size(), 0, data.size(), data.size(), 0, 0, 0,
                           hashes_.back().data(), hashes_.back().size());
    return b;
  }
  std::vector<Bytes> hashes_;
};

// New blocklets stored on the lane, blocklets matched by hash on the owner
// in between, a failing store on the lane, then the owner gives the store
// up: every call after a change of threads finds the store holding nothing.
TEST_F(LaneOverPool, AStoreMovesBetweenTheOwnerAndTheLaneWithItsClustersCheckedIn) {
  bp_revireraz* pool = OpenedPool();
  bp_transaction* t = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool, log_.log(), &t))), "");
  bp_parsed_store* store = nullptr;
  ASSERT_EQ(Joined(Take(bp_store_parsed_create(t, bp_store_flags{}, log_.log(), &store))), "");

  hashes_.reserve(64);
  std::vector<Bytes> data;
  for (uint32_t i = 0; i < 24; ++i) data.push_back(Data(4096, i + 1));
  {
    bp::Bnp4StoreLane lane(64, 4);
    lane.set_hand_back([&]() { return bp_store_parsed_flush(store, log_.log()); }, 1);
    auto store_on_lane = [&](uint32_t i) {
      const bp_parsed_blocklet b = Parsed(data[i]);
      lane.run([&, b]() { return bp_store_parsed_data(store, log_.log(), &b); }, nullptr, 0);
    };
    uint32_t result = 0;
    for (uint32_t round = 0; round < 3; ++round) {
      for (uint32_t i = 0; i < 6; ++i) store_on_lane(round * 6 + i);
      ASSERT_EQ(Joined(Take(lane.wait(&result))), "");
      // Stored by hash on the owner's thread: a copy the lane wrote.
      bp_parsed_blocklet again = Parsed(data[round * 6]);
      again.data = nullptr;
      bool matched = false;
      ASSERT_EQ(Joined(Take(bp_store_parsed_match(store, log_.log(), &again, 0, &matched))), "");
      EXPECT_TRUE(matched);
    }
    EXPECT_EQ(bp_store_parsed_get_blocklet_count(store), 21u);
    // A blocklet longer than the pool allows fails on the lane; what comes
    // after it is not stored.
    const Bytes too_long(static_cast<size_t>(bp_settings_get_int(bp_revireraz_get_settings(pool), 4)) + 1, 7);
    store_on_lane(18);
    {
      const bp_parsed_blocklet b = Parsed(too_long);
      lane.run([&, b]() { return bp_store_parsed_data(store, log_.log(), &b); }, nullptr, 5);
    }
    store_on_lane(19);
    const std::string failure = Joined(Take(lane.wait(&result)));
    EXPECT_NE(failure.find("Blocklet is bigger than maximum blocklet length."), std::string::npos) << failure;
    EXPECT_EQ(result, 5u);
  }
  // The owner gives the failed store up: its references are taken back.
  bp_store_parsed_destroy(store, log_.log());
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
}

}  // namespace
