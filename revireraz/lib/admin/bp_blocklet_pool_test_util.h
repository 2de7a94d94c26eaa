// A real pool whose BLOBs are made of numbered 60-byte blocklets, for the
// tests of what frees blocklets (compaction, liberation): each blocklet's
// bytes, a BLOB's content, a delete of every reference, and whether a
// blocklet still holds data.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "revireraz/lib/blob/bp_delete.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_blocklets.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed_test_util.h"

namespace pooltest {

class BlockletPoolFixture : public parsedtest::ParsedFixture {
 protected:
  // Blocklet i: its number, then bytes of its own.
  static parsedtest::Bytes Block(uint32_t i) {
    parsedtest::Bytes b(60);
    for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(k < 4 ? i >> (8 * k) : i * 31 + k * 7);
    return b;
  }
  static parsedtest::Bytes Content(uint32_t first, uint32_t n) {
    parsedtest::Bytes out;
    for (uint32_t i = first; i < first + n; ++i) {
      const parsedtest::Bytes b = Block(i);
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }
  // Deletes every reference of the BLOB; with defer, its clusters are left
  // for a compaction.
  void DeleteAll(uint8_t tag, bool defer) {
    bp_delete_request request;
    const parsedtest::Bytes t = Tag(tag);
    bp_blob_tag_init(&request.tag, t.data(), t.size());
    request.defer_compaction = defer ? 1 : 0;
    bp_transaction* tr = nullptr;
    ASSERT_EQ(Joined(vvtest::Take(bp_transaction_create(pool_, log_.log(), &tr))), "");
    EXPECT_EQ(Joined(vvtest::Take(bp_delete_blob_all(tr, log_.log(), &request, nullptr))), "");
    EXPECT_EQ(Joined(vvtest::Take(bp_transaction_destroy(tr, log_.log()))), "");
    bp_blob_tag_deinit(&request.tag);
  }
  // Whether blocklet i (stored in stored_) still holds data in its cluster,
  // and its reference count.
  bool Present(uint32_t i, uint32_t* references = nullptr) {
    bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool_);
    bp_cluster* c = nullptr;
    EXPECT_EQ(Joined(vvtest::Take(bp_cluster_cache_check_out(cache, log_.log(), nullptr, stored_.at(i), 0, &c))), "");
    if (c == nullptr) return false;
    const parsedtest::Bytes hash = Hash(Block(i));
    const int64_t n = bp_cluster_find_blocklet(c, hash.data());
    bool present = false;
    if (n >= 0) {
      const auto info = bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(n));
      present = (info.flags & BLOCKLET_COMPACTED) == 0;
      if (references) *references = info.reference_count;
    }
    EXPECT_EQ(Joined(vvtest::Take(bp_cluster_cache_check_in(cache, c, 0))), "");
    return present;
  }

  std::map<uint32_t, uint32_t> stored_;  // blocklet number -> its cluster
};

}  // namespace pooltest
