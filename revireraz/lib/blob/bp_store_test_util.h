// The fixture of the tests of a pool's stores and deletes as a whole (tests
// only): a pool on real files with small clusters, BLOBs stored through the
// store of parsed blocklets, read back through the parsed retrieve, and the
// walk that checks that no blocklet holds fewer references than the
// finished BLOBs using it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_address.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/blob/bp_delete.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_blocklets.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed_test_util.h"
#include "revireraz/lib/pipeline/bp_store_parsed.h"
#include "tests/fakes/cluster_engine_fakes.h"
#include "tests/fakes/cluster_test_util.h"

namespace storetest {

using Bytes = std::vector<uint8_t>;
using pooltest::Joined;
using vvtest::Take;

constexpr uint64_t kClusterBodySize = 23;

// Blocklet i of a family: 160 bytes no other (family, i) shares.
inline Bytes Piece(uint32_t family, uint32_t i) {
  Bytes b(160);
  for (size_t k = 0; k < b.size(); ++k)
    b[k] = static_cast<uint8_t>(k < 4 ? i >> (8 * k) : k < 8 ? family >> (8 * (k - 4)) : i * 13 + k * 3 + family);
  return b;
}

inline Bytes Join(const std::vector<Bytes>& pieces) {
  Bytes all;
  for (const Bytes& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class StoreFixture : public pooltest::PoolFixture {
 protected:
  // Creates the pool (small clusters) without opening it.
  void MakePool() {
    pooltest::SettingsPtr settings(vvtest::TinySettings());
    bp_settings_set_int(settings.get(), kClusterBodySize, 4096);
    ASSERT_EQ(Joined(Create(settings.get())), "");
  }
  // Opens the pool on real cluster files (a new pool object each time).
  void OpenPool() {
    pool_ = NewPool();
    parts_.push_back(std::make_unique<vvtest::FileEngineParts>());
    bp_revireraz_set_cluster_engine_parts(pool_, parts_.back().get());
    ASSERT_EQ(Joined(Open(pool_)), "");
  }
  Bytes Tag(uint8_t n) const { return Bytes(bp_revireraz_get_tag_width(pool_), n); }

  static bp_parsed_blocklet Parsed(const Bytes& data) {
    static thread_local Bytes hash;
    hash = vvtest::Md5(data);
    bp_parsed_blocklet b{};
    bp_parsed_blocklet_set(&b, data.data(), data.size(), 0, data.size(), data.size(), 0, 0, 0, hash.data(),
                           hash.size());
    return b;
  }

  // Stores the pieces as one BLOB under tag in a transaction of its own;
  // log may differ from the fixture's (threads).
  std::string Store(const Bytes& tag, const std::vector<Bytes>& pieces, bv_log* log) {
    bp_transaction* t = nullptr;
    std::string error = Joined(Take(bp_transaction_create(pool_, log, &t)));
    if (!error.empty()) return error;
    bp_parsed_store* s = nullptr;
    error = Joined(Take(bp_store_parsed_create(t, bp_store_flags{}, log, &s)));
    for (size_t i = 0; error.empty() && i < pieces.size(); ++i) {
      bp_parsed_blocklet b = Parsed(pieces[i]);
      error = Joined(Take(bp_store_parsed_data(s, log, &b)));
    }
    if (error.empty()) error = Joined(Take(bp_store_parsed_finish(s, log, tag.data(), tag.size())));
    if (s != nullptr) bp_store_parsed_destroy(s, log);
    const std::string end = Joined(Take(bp_transaction_destroy(t, log)));
    return error.empty() ? end : error;
  }

  std::string Delete(const Bytes& tag, bv_log* log) {
    bp_delete_request request;
    bp_blob_tag_init(&request.tag, tag.data(), tag.size());
    request.reference_count = 1;
    request.defer_compaction = 1;
    request.wait = 1;
    bp_transaction* t = nullptr;
    std::string error = Joined(Take(bp_transaction_create(pool_, log, &t)));
    if (!error.empty()) return error;
    error = Joined(Take(bp_delete_blob(t, log, &request, nullptr)));
    const std::string end = Joined(Take(bp_transaction_destroy(t, log)));
    return error.empty() ? end : error;
  }

  // The whole stored BLOB read back through the parsed retrieve.
  Bytes Read(const Bytes& tag) { return parsedtest::ReadStoredBlob(pool_, log_.log(), tag); }

  // The first byte of the tag of every finished BLOB the tree shows.
  std::vector<uint8_t> VisibleTags() {
    std::vector<uint8_t> tags;
    bp_blob_iterator* it = bp_blob_tree_iterator_create(bp_revireraz_get_blob_tree(pool_), nullptr, BP_BLOB_UNLOCKED);
    for (;;) {
      bp_blob* b = nullptr;
      EXPECT_EQ(Joined(Take(bp_blob_tree_iterator_next(it, log_.log(), &b))), "");
      if (b == nullptr) break;
      Bytes tag(bp_blob_get_tag_length(b));
      bp_blob_get_tag(b, tag.data());
      tags.push_back(tag[0]);
      bp_blob_destroy(b);
    }
    bp_blob_tree_iterator_destroy(it);
    return tags;
  }

  // Walks every finished BLOB and every blocklet it uses: the failures are
  // the blocklets holding fewer references than those BLOBs need (exact:
  // or any other number).
  std::vector<std::string> Mismatches(bool exact) {
    std::map<std::pair<uint32_t, Bytes>, uint64_t> needed;
    bp_blob_iterator* it = bp_blob_tree_iterator_create(bp_revireraz_get_blob_tree(pool_), nullptr, BP_BLOB_UNLOCKED);
    for (;;) {
      bp_blob* b = nullptr;
      EXPECT_EQ(Joined(Take(bp_blob_tree_iterator_next(it, log_.log(), &b))), "");
      if (b == nullptr) break;
      bp_blob_blocklet* entry = bp_blob_create_blocklet(b);
      for (uint64_t i = 0; i < bp_blob_get_blocklet_count(b); ++i) {
        EXPECT_EQ(Joined(Take(bp_blob_get_blocklet(b, i, log_.log(), entry))), "");
        Bytes hash(16);
        bp_blob_blocklet_copy_hash(entry, hash.data(), hash.size());
        needed[{bp_blob_blocklet_get_cluster(entry), hash}] += bp_blob_get_blocklet_reference_count(b);
      }
      bp_blob_blocklet_destroy(entry);
      bp_blob_destroy(b);
    }
    bp_blob_tree_iterator_destroy(it);
    std::vector<std::string> failures;
    bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool_);
    for (const auto& [key, count] : needed) {
      bp_cluster* c = nullptr;
      EXPECT_EQ(Joined(Take(bp_cluster_cache_check_out(cache, log_.log(), nullptr, key.first, 0, &c))), "");
      const int64_t n = c == nullptr ? -1 : bp_cluster_find_blocklet(c, key.second.data());
      const uint64_t held = n < 0 ? 0 : bp_cluster_get_reference_count(c, static_cast<uint32_t>(n));
      if (held < count || (exact && held != count))
        failures.push_back("cluster " + std::to_string(key.first) + ": " + std::to_string(held) + " held, " +
                           std::to_string(count) + " needed");
      if (c != nullptr) {
        EXPECT_EQ(Joined(Take(bp_cluster_cache_check_in(cache, c, 0))), "");
      }
    }
    return failures;
  }

  bp_revireraz* pool_ = nullptr;
  std::vector<std::unique_ptr<vvtest::FileEngineParts>> parts_;
};

}  // namespace storetest
