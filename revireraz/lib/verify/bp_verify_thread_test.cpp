// Verification beside other work, on threads (also under ThreadSanitizer):
// the cluster pass on its verify threads while another transaction stores,
// a second thread asks for cluster checks through the work queue and a
// third reads the run's observations and the pool's background jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_observe.h"
#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/verify/bp_verify.h"
#include "revireraz/lib/verify/bp_verify_test_util.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob_ports.h"

namespace {

using pooltest::Joined;
using vvtest::Take;
using Bytes = std::vector<uint8_t>;

using verifytest::Data;

class VerifyThreads : public pooltest::PoolFixture {
 protected:
  void SetUp() override {
    PoolFixture::SetUp();
    pooltest::SettingsPtr settings(bp_settings_create());
    bp_settings_set_int(settings.get(), 71, 4);  // VerifyThreadCount
    ASSERT_EQ(Joined(Create(settings.get())), "");
    pool_ = NewPool();
    ASSERT_EQ(Joined(Open(pool_)), "");
  }
  // Stores data in a transaction of its own.
  void Store(const Bytes& data) {
    bp_transaction* t = nullptr;
    ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, nullptr, &t))), "");
    bp::StreamBlobSession* stream = nullptr;
    EXPECT_EQ(Joined(Take(bp_revireraz_stream_session(t, &stream))), "");
    std::unique_ptr<bp::StoreStream> store;
    EXPECT_EQ(Joined(Take(stream->create_store(nullptr, bp_store_options{}, bp_store_flags{}, nullptr, &store))), "");
    EXPECT_EQ(Joined(Take(store->write(nullptr, data.data(), data.size()))), "");
    Bytes tag(bp_revireraz_get_tag_width(pool_));
    EXPECT_EQ(Joined(Take(store->finish(nullptr, tag.data(), tag.size()))), "");
    store.reset();
    EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, nullptr))), "");
  }
  bp_revireraz* pool_ = nullptr;
};

TEST_F(VerifyThreads, TheClusterPassRunsBesideStoresQueueJobsAndReaders) {
  for (uint32_t i = 0; i < 8; ++i) Store(Data(i + 1, 250000));
  bp_transaction* t = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t))), "");
  bv_observe_t* observe = nullptr;
  ASSERT_EQ(Joined(Take(bv_observe_create(&observe))), "");
  bp_transaction_set_observe(t, observe);
  std::atomic<bool> done{false};
  std::thread storer([&] {
    for (uint32_t i = 0; i < 4; ++i) Store(Data(100 + i, 120000));
  });
  std::thread checker([&] {
    bp_transaction* own = nullptr;
    ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, nullptr, &own))), "");
    for (uint32_t round = 0; round < 6 && !done.load(); ++round) {
      uint32_t status = 0;
      error_stack* es = bp_verify_cluster(own, nullptr, 0x2000, 1 + round % 2, round % 2 == 0, &status);
      // The pool's verification may hold it: a refusal is fine, a wrong
      // status is not.
      if (es == nullptr) {
        EXPECT_TRUE(status == 0 || status == 3) << status;
      } else {
        errstack_destroy(es);
      }
    }
    EXPECT_EQ(Joined(Take(bp_transaction_destroy(own, nullptr))), "");
  });
  std::thread reader([&] {
    while (!done.load()) {
      if (error_stack* es = bv_observe_update(observe)) errstack_destroy(es);
      bv_observe_data_t value{};
      bv_observe_get_value(observe, "Currently Verifying", 0, &value);
      (void)bp_verify_background_status(pool_);
      std::this_thread::yield();
    }
  });
  uint32_t status = 7;
  EXPECT_EQ(Joined(Take(bp_verify_run(t, log_.log(), BP_VERIFY_DEPTH_DATA, false, nullptr, &status))), "");
  EXPECT_EQ(status, 0u);
  storer.join();
  checker.join();
  done.store(true);
  reader.join();
  // Once the stores are in, a second run sees them all and finds nothing.
  EXPECT_EQ(Joined(Take(bp_verify_run(t, log_.log(), BP_VERIFY_DEPTH_DATA, false, nullptr, &status))), "");
  EXPECT_EQ(status, 0u);
  bp_transaction_set_observe(t, nullptr);
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
  bv_observe_destroy(observe);
}

}  // namespace
