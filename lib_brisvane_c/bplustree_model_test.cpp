// The tree against a model: random inserts, deletes, user-data updates,
// lookups and a long-lived iterator, checked against an ordered map of
// (key, serial) after every batch and across reopening, in both flush
// modes, at orders 4 and 10.
#include "lib_brisvane_c/bplustree.h"

#include <map>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bplustree_test_util.h"

namespace {

using bptest::Bytes;
using bptest::Model;
using bptest::view;

// The first three numbers go to create() as node size, key width and user data length; name
// becomes the suffix of the test's name.
struct Config {
  uint32_t node, key, data;
  const char* name;
};

class BplusModel : public bptest::TreeFixture, public ::testing::WithParamInterface<Config> {
 protected:
  // The serial the tree should give the next insert of k. lower_bound with the largest serial
  // lands just past k's elements, so the entry before it is k's highest if it belongs to k at all.
  // With serials 1 and 3 present the answer is 4; with none it is 1.
  uint32_t next_serial(const Bytes& k) const {
    auto it = model.lower_bound({k, UINT32_MAX});
    if (it == model.begin()) return 1;
    --it;
    return it->first.first == k ? it->first.second + 1 : 1;
  }
  Bytes random_data() {
    Bytes d(udl, '\0');
    for (auto& c : d) c = static_cast<char>(rng());
    return d;
  }
  // Checks the tree twice: its own verify must agree on the number of elements, then a fresh
  // iterator must give the model's entries in the model's order. The final at-end check catches
  // elements the model does not have.
  void check_all() {
    uint64_t count = 0;
    ASSERT_EQ(take_error(bv_bplustree_verify(tree, log.log(), &count)), "");
    ASSERT_EQ(count, model.size());
    bv_bplus_iterator* it = nullptr;
    ASSERT_EQ(take_error(bv_bplustree_iterator_create(tree, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr,
                                                      log.log(), &it)),
              "");
    for (const auto& [ks, vd] : model) {
      ASSERT_FALSE(bv_bplustree_iterator_at_end(it));
      const block_t* k = bv_bplustree_iterator_get_key(it);
      const block_t* d = bv_bplustree_iterator_get_user_data(it);
      ASSERT_EQ(Bytes(static_cast<char*>(k->address), k->length), ks.first);
      ASSERT_EQ(bv_bplustree_iterator_get_serial(it), ks.second);
      ASSERT_EQ(bv_bplustree_iterator_get_value(it), vd.first);
      ASSERT_EQ(Bytes(static_cast<char*>(d->address), d->length), vd.second);
      ASSERT_EQ(take_error(bv_bplustree_iterator_next(it, log.log())), "");
    }
    EXPECT_TRUE(bv_bplustree_iterator_at_end(it));
    bv_bplustree_iterator_destroy(it);
  }
  // One step of the iterator that lives across changes: it must land on
  // the model's first element after the one it stood on.
  void step_live() {
    // A missing or finished iterator is replaced and only its first key is compared; stepping
    // starts with a later call. With an empty model there is no key to read, so that check is
    // skipped.
    if (live == nullptr || bv_bplustree_iterator_at_end(live)) {
      if (live != nullptr) bv_bplustree_iterator_destroy(live);
      live = nullptr;
      ASSERT_EQ(take_error(bv_bplustree_iterator_create(tree, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr,
                                                        log.log(), &live)),
                "");
      if (!model.empty()) {
        const block_t* k = bv_bplustree_iterator_get_key(live);
        ASSERT_EQ(Bytes(static_cast<char*>(k->address), k->length), model.begin()->first.first);
      }
      return;
    }
    const block_t* k = bv_bplustree_iterator_get_key(live);
    // Key and serial are copied before the step, because k points at the iterator's own current
    // element.
    std::pair<Bytes, uint32_t> here(Bytes(static_cast<char*>(k->address), k->length),
                                    bv_bplustree_iterator_get_serial(live));
    ASSERT_EQ(take_error(bv_bplustree_iterator_next(live, log.log())), "");
    // upper_bound works whether or not the old element still exists. If the iterator stood on (5,
    // 2), which was deleted since, and the model holds (5, 1) and (5, 3), the step must land on
    // (5, 3).
    auto expected = model.upper_bound(here);
    if (expected == model.end()) {
      ASSERT_TRUE(bv_bplustree_iterator_at_end(live));
      return;
    }
    ASSERT_FALSE(bv_bplustree_iterator_at_end(live));
    k = bv_bplustree_iterator_get_key(live);
    ASSERT_EQ(Bytes(static_cast<char*>(k->address), k->length), expected->first.first);
    ASSERT_EQ(bv_bplustree_iterator_get_serial(live), expected->first.second);
  }
  void operate(bool deferred) {
    // Only 60 keys, so keys repeat often and gather several serials. Out of 100 draws about 45
    // insert, 30 delete, 10 update, 10 look up and 5 step the live iterator.
    Bytes k = key(rng() % 60);
    block_t kb = view(k);
    int what = static_cast<int>(rng() % 100);
    if (what < 45) {
      Bytes d = random_data();
      block_t db = view(d);
      uint64_t value = rng();
      uint32_t serial = 0;
      ASSERT_EQ(take_error(bv_bplustree_insert(tree, &kb, udl != 0 ? &db : nullptr, value, log.log(), &serial)), "");
      // Must come before the model gets the new entry, since next_serial reads the model as it was
      // before the insert.
      ASSERT_EQ(serial, next_serial(k));
      model[{k, serial}] = {value, d};
    } else if (what < 75) {
      // An element, the key's lowest (serial 0), or one that is not there.
      auto first = model.lower_bound({k, 0});
      bool has = first != model.end() && first->first.first == k;
      // One draw in three asks for serial 0, the key's lowest element. Otherwise a key that is
      // present gets its highest serial half of the time, and the rest use 1 to 4, which may or
      // may not exist. Deleting something absent is no error and yields value 0.
      uint32_t serial = rng() % 3 == 0 ? 0 : has && rng() % 2 ? next_serial(k) - 1 : 1 + rng() % 4;
      auto target = serial == 0 ? first : model.find({k, serial});
      bool exists = serial == 0 ? has : target != model.end();
      uint64_t value = 0;
      ASSERT_EQ(take_error(bv_bplustree_delete(tree, &kb, serial, log.log(), &value)), "");
      if (exists) {
        ASSERT_EQ(value, target->second.first);
        model.erase(target);
      } else {
        ASSERT_EQ(value, 0u);
      }
    } else if (what < 85) {
      auto first = model.lower_bound({k, 0});
      bool has = first != model.end() && first->first.first == k;
      if (!has && deferred) return;  // a miss would discard the waiting changes
      Bytes d = random_data();
      block_t db = view(d);
      // Serial 0 again means the key's lowest element, so the model changes its first entry for
      // the key. The defer flag is drawn at random in both flush modes.
      error_stack* error = bv_bplustree_update_user_data(tree, &kb, 0, &db, rng() % 2 == 0, log.log());
      if (has) {
        ASSERT_EQ(take_error(error), "");
        first->second.second = d;
      } else {
        ASSERT_EQ(take_code(error), BV_BPLUSTREE_NOT_FOUND);
      }
    } else if (what < 95) {
      uint32_t serial = 0;
      uint64_t value = 0;
      bool found = false;
      Bytes d(udl, '\0');
      block_t db = view(d);
      ASSERT_EQ(
          take_error(bv_bplustree_lookup(tree, &kb, log.log(), &serial, &value, udl != 0 ? &db : nullptr, &found)),
          "");
      // A lookup has no serial to search by and returns the lowest one, which is the model's first
      // entry at or after (k, 0).
      auto first = model.lower_bound({k, 0});
      bool has = first != model.end() && first->first.first == k;
      ASSERT_EQ(found, has);
      if (has) {
        ASSERT_EQ(serial, first->first.second);
        ASSERT_EQ(value, first->second.first);
        ASSERT_EQ(d, first->second.second);
      }
    } else {
      step_live();
    }
  }
  void TearDown() override {
    if (live != nullptr) bv_bplustree_iterator_destroy(live);
    live = nullptr;
    TreeFixture::TearDown();
  }

  Model model;
  // The fixed seed makes a failing run repeat with the same operations.
  std::mt19937_64 rng{20260405};
  bv_bplus_iterator* live = nullptr;
};

TEST_P(BplusModel, RandomChangesMatchTheModel) {
  const Config& c = GetParam();
  create(c.node, c.key, c.data);
  ASSERT_EQ(open(4, 5), "");
  for (int batch = 0; batch < 12; ++batch) {
    // Batches 1, 4, 7 and 10 run deferred. Batch 1 is also reopened in place and batch 7 is also
    // closed, so both ways of reopening meet a tree that has just run deferred.
    bool deferred = batch % 3 == 1;
    bv_bplustree_set_flush_mode(tree, deferred ? BV_BPLUSTREE_FLUSH_DEFERRED : BV_BPLUSTREE_FLUSH_EAGER);
    for (int op = 0; op < 150; ++op) {
      operate(deferred);
      // A failed ASSERT inside a helper only returns from that helper, so the test has to stop
      // itself here before tree and model drift further apart.
      if (HasFatalFailure()) return;
    }
    check_all();
    if (HasFatalFailure()) return;
    if (batch % 4 == 1) {
      // Reopened in place: the live iterator finds its place again. A
      // deferred tree writes on an explicit flush only in eager mode.
      bv_bplustree_set_flush_mode(tree, BV_BPLUSTREE_FLUSH_EAGER);
      ASSERT_EQ(take_error(bv_bplustree_flush(tree, log.log(), nullptr)), "");
      ASSERT_EQ(take_error(bv_bplustree_reopen(tree, nullptr, log.log())), "");
      check_all();
    } else if (batch % 4 == 3) {
      // The tree is about to be closed, so the iterator cannot live on; step_live makes a new one
      // when it is next called.
      if (live != nullptr) bv_bplustree_iterator_destroy(live);
      live = nullptr;
      ASSERT_EQ(close(), "");
      ASSERT_EQ(open(4, 5), "");
      check_all();
    }
  }
  // Empty it element by element through iterator deletes.
  bv_bplus_iterator* it = nullptr;
  ASSERT_EQ(take_error(bv_bplustree_iterator_create(tree, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr,
                                                    log.log(), &it)),
            "");
  // The delete itself moves the iterator to the next element, so the loop has no step. Elements
  // leave from the front, so each value must be that of the model's first entry.
  while (!bv_bplustree_iterator_at_end(it)) {
    uint64_t value = 0;
    ASSERT_EQ(take_error(bv_bplustree_iterator_delete(it, true, log.log(), &value)), "");
    ASSERT_EQ(value, model.begin()->second.first);
    model.erase(model.begin());
  }
  bv_bplustree_iterator_destroy(it);
  EXPECT_TRUE(model.empty());
  check_all();
  // An empty tree has no levels at all: the last delete frees the root leaf too.
  EXPECT_EQ(bv_bplustree_get_levels(tree), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, BplusModel,
                         ::testing::Values(Config{104, 4, 0, "orders4"}, Config{200, 4, 0, "orders10"},
                                           Config{512, 32, 64, "internal10leaf4"}),
                         [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

}  // namespace
