// One tree used from several threads at once: writers inserting and
// deleting keys of their own, readers looking them up, walkers iterating
// the whole tree while it changes.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bplustree.h"
#include "lib_brisvane_c/bplustree_test_util.h"

namespace {

using bptest::Bytes;
using bptest::view;

class BplusThreads : public bptest::TreeFixture {};

TEST_F(BplusThreads, WritersReadersAndWalkersShareOneTree) {
  create(200, 4, 0);  // orders 10: splits and merges all the time
  ASSERT_EQ(open(8, 8), "");
  constexpr int kWriters = 3;
  constexpr int kKeys = 120;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  auto fail = [&](error_stack* error) {
    if (error == nullptr) return false;
    ADD_FAILURE() << take_error(error);
    ++failures;
    return true;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Keys w, w + kWriters, ...: insert all, delete every other one.
      for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kKeys; ++i) {
          Bytes k = bptest::key_of(static_cast<uint64_t>(i * kWriters + w), 4);
          block_t kb = view(k);
          uint32_t serial = 0;
          if (fail(bv_bplustree_insert(tree, &kb, nullptr, static_cast<uint64_t>(i), log.log(), &serial))) return;
        }
        for (int i = 0; i < kKeys; i += 2) {
          Bytes k = bptest::key_of(static_cast<uint64_t>(i * kWriters + w), 4);
          block_t kb = view(k);
          uint64_t value = 0;
          if (fail(bv_bplustree_delete(tree, &kb, 0, log.log(), &value))) return;
          if (value != static_cast<uint64_t>(i)) ++failures;
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (writing.load()) {
      for (int n = 0; n < kKeys * kWriters; n += 7) {
        Bytes k = bptest::key_of(static_cast<uint64_t>(n), 4);
        block_t kb = view(k);
        uint64_t value = 0;
        bool found = false;
        if (fail(bv_bplustree_lookup_value(tree, &kb, log.log(), &value, &found))) return;
        if (found && value != static_cast<uint64_t>(n / kWriters)) ++failures;
      }
    }
  });
  for (int walker = 0; walker < 2; ++walker) {
    threads.emplace_back([&] {
      while (writing.load()) {
        bv_bplus_iterator* it = nullptr;
        if (fail(bv_bplustree_iterator_create(tree, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr, log.log(),
                                              &it))) {
          return;
        }
        Bytes last;
        uint32_t last_serial = 0;
        while (!bv_bplustree_iterator_at_end(it)) {
          const block_t* k = bv_bplustree_iterator_get_key(it);
          Bytes now(static_cast<char*>(k->address), k->length);
          uint32_t serial = bv_bplustree_iterator_get_serial(it);
          // Changes may come and go, but a walk only moves forwards.
          if (!last.empty() && (now < last || (now == last && serial <= last_serial))) ++failures;
          last = now;
          last_serial = serial;
          if (fail(bv_bplustree_iterator_next(it, log.log()))) break;
        }
        bv_bplustree_iterator_destroy(it);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writing.store(false);
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(failures.load(), 0);
  // Each writer's odd keys twice (serials 1 and 2), its even keys not at all.
  EXPECT_EQ(verify(), static_cast<uint64_t>(kWriters * kKeys));
  std::vector<std::pair<uint64_t, uint32_t>> all = walk();
  ASSERT_EQ(all.size(), static_cast<size_t>(kWriters * kKeys));
  for (const auto& [n, serial] : all) EXPECT_EQ((n / kWriters) % 2, 1u) << n;
}

}  // namespace
