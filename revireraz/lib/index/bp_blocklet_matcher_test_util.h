// Test helpers of the blocklet matcher (tests only): an index over a
// file-backed data array beside a real cluster cache over the stand-in
// cluster store, with the view stand-in, clusters seeded on "disk" before
// the cache opens, and hashes from OpenSSL's sha256 (the pool's hash).
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/index/bp_blocklet_matcher.h"
#include "revireraz/lib/index/bp_index_object_test_util.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "tests/fakes/cache_match_view.h"
#include "tests/fakes/cluster_fakes.h"

namespace bp_index_test {

using Bytes = std::vector<uint8_t>;

inline Bytes sha256(const Bytes& data) {
  Bytes digest(32);
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// The collision-prone test hash (HashFunction 7): the first two bytes of
// the MD5 digest, fourteen zero bytes.
inline Bytes collision_hash(const Bytes& data) {
  Bytes digest(16);
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_md5(), nullptr);
  std::fill(digest.begin() + 2, digest.end(), 0);
  return digest;
}

// Letters: nothing in it looks like a cluster element header.
inline Bytes letters(size_t length, uint32_t seed) {
  Bytes d(length);
  for (size_t i = 0; i < length; ++i) d[i] = static_cast<uint8_t>('A' + (i * 7 + seed * 11) % 26);
  return d;
}

// A blocklet to seed: its data (or, for a placeholder, only its length)
// stored under `hash` (the data's own when empty), with flags.
struct Seeded {
  Seeded(Bytes d, Bytes h = {}, uint32_t f = 0, bool p = false)  // NOLINT: a blocklet reads as its data
      : data(std::move(d)), hash(std::move(h)), flags(f), placeholder(p) {}
  Bytes data;
  Bytes hash;
  uint32_t flags = 0;
  bool placeholder = false;
  uint32_t references = 1;
};

class MatcherTest : public IndexObjectTest {
 protected:
  void SetUp() override {
    IndexObjectTest::SetUp();
    // A tiny pool with sha256: blocklets of at most 192 bytes in 1 KiB
    // bodies, with the cluster cache index on.
    set(2, 64);
    set(3, 128);
    set(4, 192);
    set(5, 0);
    set(6, 11);
    set(23, 1024);
    set(32, 1024);
    set(53, 512);
    set(89, 128);
    set(135, 512);
    set(195, 1);
    set(13, 1);
    set(bp_index_setting::kCycleSize, 8192);
    store_ = std::make_unique<vvtest::FakeClusterStore>(settings(), states_);
    candidates_ = bv_array_create(4);
  }
  void TearDown() override {
    bv_array_destroy(candidates_);
    view_.reset();
    if (cache_ != nullptr) {
      EXPECT_EQ(take_error(bp_cluster_cache_destroy(cache_, nullptr)), "");
    }
    store_.reset();
    IndexObjectTest::TearDown();
  }

  // Puts cluster `number` on "disk" (before open()).
  void seed(uint32_t number, const std::vector<Seeded>& blocklets) {
    bp_cluster* c = bp_cluster_create(number, true, settings(), states_);
    for (const Seeded& b : blocklets) {
      Bytes hash = b.hash.empty() ? sha256(b.data) : b.hash;
      auto length = static_cast<uint32_t>(b.data.size());
      bool added = b.placeholder
                       ? bp_cluster_add_placeholder_blocklet(c, nullptr, length, hash.data(), false, b.references)
                       : bp_cluster_add_blocklet(c, nullptr, 0, b.data.data(), length, length, hash.data(), b.flags,
                                                 b.references, nullptr);
      EXPECT_TRUE(added);
      if (b.placeholder && b.flags != 0) {
        bp_cluster_change_blocklet_flags(c, bp_cluster_get_blocklet_count(c) - 1, b.flags, true);
      }
    }
    bp_cluster_pad_body(c);
    store_->queue.PutRecord(number, vvtest::SerialiseRecord(c));
    store_->queue.PutBody(number, vvtest::BodyBytes(c));
    bp_cluster_destroy(c);
    store_->header_log.valid = std::max(store_->header_log.valid, number);
    store_->header_log.highest = std::max(store_->header_log.highest, number);
  }
  // Opens the cluster cache and an index of `cycles` cycles in mode.
  void open(uint32_t mode = BP_INDEX_CACHE_MEMORY, uint32_t cycles = 1) {
    ASSERT_EQ(take_error(bp_cluster_cache_create(&cache_, log(), stats(), states_, settings(), store_->ports(), true)),
              "");
    view_ = std::make_unique<vvtest::CacheMatchView>(cache_, settings(), stats(), states_);
    open_index(cycles, mode);
    env_ = {index_, stats(), settings(), static_cast<uint32_t>(bp_settings_get_hash_length(settings()))};
  }
  void index_entry(const Bytes& hash, uint32_t cluster) { add(bp_index_key(hash.data()), cluster); }
  std::vector<uint32_t> index_entries(const Bytes& hash) { return offered(bp_index_key(hash.data())); }

  bp_cluster* check_out(uint32_t number) {
    bp_cluster* c = nullptr;
    EXPECT_EQ(take_error(bp_cluster_cache_check_out(cache_, log(), nullptr, number, 0, &c)), "");
    return c;
  }
  void check_in(bp_cluster* c) {
    if (c != nullptr) {
      EXPECT_EQ(take_error(bp_cluster_cache_check_in(cache_, c, 0)), "");
    }
  }
  uint32_t flags_of(uint32_t number, const Bytes& hash) {
    bp_cluster* c = check_out(number);
    int64_t n = bp_cluster_find_blocklet(c, hash.data());
    uint32_t flags = n < 0 ? 0xFFFFFFFFu : bp_cluster_blocklets_get_flags(bp_cluster_get_blocklets(c), n);
    check_in(c);
    return flags;
  }
  // The data cluster `number` holds under `hash` (length bytes), read whole.
  Bytes stored_data(uint32_t number, const Bytes& hash, size_t length) {
    bp_cluster* c = check_out(number);
    EXPECT_EQ(take_error(bp_cluster_cache_make_complete(cache_, log(), c)), "");
    Bytes stored(length);
    bp_cluster_context* context = bp_cluster_context_create(settings());
    EXPECT_EQ(take_error(bp_cluster_read_blocklet(c, log(), context,
                                                  static_cast<uint32_t>(bp_cluster_find_blocklet(c, hash.data())),
                                                  stored.data(), stored.size())),
              "");
    bp_cluster_context_destroy(context);
    check_in(c);
    return stored;
  }

  // The outcome of one match.
  struct Outcome {
    bool matched = false;
    bool collision = false;
    bool unavailable = false;
    uint32_t cluster = 0;  // the cluster handed back (0: none)
    int32_t blocklet = -1;
    std::string error;
  };
  Outcome finish(bp_cluster* c, int32_t blocklet, bool matched, bool collision, bool unavailable,
                 error_stack* error) {
    Outcome o{matched, collision, unavailable, c != nullptr ? bp_cluster_get_number(c) : 0, blocklet,
              take_error(error)};
    check_in(c);
    return o;
  }
  Outcome find(const Bytes& hash, uint64_t length, uint32_t sources, bp_cluster* at_hand = nullptr,
               bp::BlobBudget* budget = nullptr, bool accept_absent = false) {
    bp_cluster* c = at_hand;
    int32_t blocklet = -1;
    bool matched = false;
    bool collision = false;
    bool unavailable = false;
    error_stack* error = bp_blocklet_matcher_find_match(&env_, view_.get(), log(), budget, candidates_, hash.data(),
                                                        length, sources, accept_absent, &c, &blocklet, &matched,
                                                        &collision, &unavailable);
    return finish(c, blocklet, matched, collision, unavailable, error);
  }
  // compressed: the parsed blocklet carries its data gzip-compressed, as a
  // client may send it.
  Outcome find_data(const Bytes& data, const Bytes& hash, bool compare, uint32_t sources,
                    bp::BlobBudget* budget = nullptr, bool compressed = false) {
    bp_parsed_blocklet parsed{};
    EXPECT_EQ(take_error(bp_parsed_blocklet_init(&parsed, data.data(), data.size(), 0, data.size(), data.size(), 0, 0,
                                                 0, hash.data(), hash.size())),
              "");
    std::unique_ptr<rope, void (*)(rope*)> work(rope_create(data.size() + 4), rope_destroy);
    std::unique_ptr<rope, void (*)(rope*)> out(rope_create(data.size() + 64), rope_destroy);
    if (compressed) {
      EXPECT_EQ(take_error(bp_parsed_blocklet_compress(&parsed, 2, 2, work.get(), out.get())), "");
      EXPECT_NE(parsed.flags & BP_PARSED_BLOCKLET_COMPRESSED, 0u);
    }
    bp_cycle_lock lock{};
    bp_cluster* c = nullptr;
    int32_t blocklet = -1;
    bool matched = false;
    bool collision = false;
    bool unavailable = false;
    error_stack* error = bp_blocklet_matcher_find_match_index_first(&env_, view_.get(), log(), budget, candidates_,
                                                                    &parsed, compare, sources, &lock, &matched, &c,
                                                                    &blocklet, &collision, &unavailable);
    Outcome o = finish(c, blocklet, matched, collision, unavailable, error);
    if (bp_cycle_lock_is_locked(&lock)) bp_index_unlock_cycle(index_, log(), &lock);
    return o;
  }

  std::unique_ptr<vvtest::FakeClusterStore> store_;
  bp_cluster_cache* cache_ = nullptr;
  std::unique_ptr<vvtest::CacheMatchView> view_;
  bp_blocklet_matcher_env env_{};
  bv_array* candidates_ = nullptr;
};

// A budget whose answers the test sets.
class TestBudget : public bp::BlobBudget {
 public:
  bool check_operation(uint32_t kind) override { return kind < 3 && allow[kind]; }
  void spend_operation(uint32_t) override {}
  bool check_cluster(uint32_t) override { return clusters; }
  bool allow[3] = {true, true, true};
  bool clusters = true;
};

}  // namespace bp_index_test
