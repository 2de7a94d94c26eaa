// The fixture of the retrieve stream tests (tests only): the parsed
// retrieve fixture's pool, with BLOBs stored in the pool's own BLOB tree so
// that the stream finds them, and its other instances, as a server would.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed_test_util.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream.h"

namespace streamtest {

using parsedtest::Bytes;
using parsedtest::Piece;
using parsedtest::Text;
using pooltest::Joined;
using vvtest::Take;

inline std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One serialised meta-data record, written field by field.
inline Bytes Record(uint64_t offset, const std::string& region, uint8_t filter_type = 10) {
  Bytes r = {0xE9, 0x1A, 0x39, 0x91, filter_type, 1, 0};
  for (int i = 0; i < 8; ++i) r.push_back(static_cast<uint8_t>(offset >> (8 * i)));
  const auto n = static_cast<uint32_t>(region.size());
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(n >> (8 * i)));
  r.insert(r.end(), region.begin(), region.end());
  return r;
}

class StreamFixture : public parsedtest::ParsedFixture {
 protected:

  void SetUp() override {
    ParsedFixture::SetUp();
    ASSERT_EQ(bp_revireraz_get_hash_width(pool_), 16u) << "pieces carry MD5 hashes";
  }
  void TearDown() override {
    for (bp_retrieve_stream* s : streams_) EXPECT_EQ(Joined(Take(bp_retrieve_stream_destroy(s))), "");
    streams_.clear();
    for (bp_transaction* t : transactions_) EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
    transactions_.clear();
    ParsedFixture::TearDown();
  }
  Bytes PoolTag(uint8_t fill) const { return Bytes(bp_revireraz_get_tag_width(pool_), fill); }

  // Stores a finished BLOB of the pieces (offset order) under tag t in the
  // pool's BLOB tree.
  void StoreInPool(const Bytes& t, const std::vector<Piece>& pieces, uint32_t flags = 0) {
    parsedtest::StoreFinishedBlob(bp_revireraz_get_blob_tree(pool_), log_.log(), t, pieces, flags);
  }

  // The stored pieces of a plain string cut at the given lengths.
  std::vector<Piece> Cut(const std::string& text, const std::vector<size_t>& lengths) {
    std::vector<Piece> pieces;
    size_t at = 0;
    for (size_t n : lengths) {
      pieces.push_back(Data(at, Text(text.substr(at, n))));
      at += n;
    }
    return pieces;
  }

  vvtest::Failure OpenStream(const Bytes& t, bp_retrieve_stream** out, uint32_t mode = BP_RETRIEVE_STREAM_DIRECT,
                             bv_observe_t* observe = nullptr) {
    *out = nullptr;
    vvtest::Failure f =
        Take(bp_retrieve_stream_create(Transaction(), log_.log(), t.data(), t.size(), mode, observe, out));
    if (*out != nullptr) streams_.push_back(*out);
    return f;
  }
  void Destroy(bp_retrieve_stream* s) {
    std::erase(streams_, s);
    EXPECT_EQ(Joined(Take(bp_retrieve_stream_destroy(s))), "");
  }

  // Bytes at offset, or the error's lines.
  std::string ReadAt(bp_retrieve_stream* s, uint64_t offset, uint64_t length) {
    Bytes out(length + 1, 0xEE);
    uint64_t count = 0;
    vvtest::Failure f = Take(bp_retrieve_stream_read_at(s, log_.log(), out.data(), length, offset, &count));
    if (f.code != 0) return "error " + std::to_string(f.code) + ": " + Joined(f);
    EXPECT_EQ(out[length], 0xEE) << "written past the length";
    out.resize(count);
    return Str(out);
  }
  std::string ReadNext(bp_retrieve_stream* s, uint64_t length) {
    Bytes out(length + 1, 0xEE);
    uint64_t count = 0;
    vvtest::Failure f = Take(bp_retrieve_stream_read(s, log_.log(), out.data(), length, &count));
    if (f.code != 0) return "error " + std::to_string(f.code) + ": " + Joined(f);
    EXPECT_EQ(out[length], 0xEE) << "written past the length";
    out.resize(count);
    return Str(out);
  }

  // Calls each with every instance of tag t in the pool's tree.
  template <typename Each>
  void ForEachInstance(const Bytes& t, Each each) {
    bp_blob_iterator* it = bp_blob_tree_iterator_create_tag(bp_revireraz_get_blob_tree(pool_), t.data(),
                                                            BP_BLOB_LOCK_READ, BP_BLOB_ITERATOR_ASCENDING);
    for (;;) {
      bp_blob* b = nullptr;
      EXPECT_EQ(Joined(Take(bp_blob_tree_iterator_next(it, log_.log(), &b))), "");
      if (b == nullptr) break;
      each(b);
      bp_blob_destroy(b);
    }
    bp_blob_tree_iterator_destroy(it);
  }
  // The instances of tag t: blocklet count and whether each is flagged
  // "Possibly Corrupt".
  std::vector<std::pair<uint64_t, bool>> Instances(const Bytes& t) {
    std::vector<std::pair<uint64_t, bool>> found;
    ForEachInstance(t, [&found](bp_blob* b) {
      found.emplace_back(bp_blob_get_blocklet_count(b), bp_blob_test_flag(b, BP_BLOB_FLAG_POSSIBLY_CORRUPT));
    });
    return found;
  }
  // Size of the first blocklet of the instance the pool's lookup gives.
  uint32_t FirstInstanceFirstSize(const Bytes& t) {
    bp_blob_tag* tag = bp_blob_tag_create(t.data(), t.size());
    bp_blob* b = nullptr;
    EXPECT_EQ(Joined(Take(bp_revireraz_blob_finder(pool_)->find_blob(log_.log(), tag, &b))), "");
    bp_blob_tag_destroy(tag);
    const uint32_t n = b == nullptr ? 0 : FirstSize(b);
    if (b != nullptr) bp_blob_destroy(b);
    return n;
  }
  // First-blocklet sizes of the instances of t flagged "Possibly Corrupt".
  std::vector<uint32_t> FlaggedFirstSizes(const Bytes& t) {
    std::vector<uint32_t> sizes;
    ForEachInstance(t, [this, &sizes](bp_blob* b) {
      if (bp_blob_test_flag(b, BP_BLOB_FLAG_POSSIBLY_CORRUPT)) sizes.push_back(FirstSize(b));
    });
    return sizes;
  }
  uint32_t FirstSize(bp_blob* b) {
    bp_blob_blocklet* entry = bp_blob_create_blocklet(b);
    EXPECT_EQ(Joined(Take(bp_blob_get_blocklet(b, 0, log_.log(), entry))), "");
    const uint32_t n = bp_blob_blocklet_get_size(entry);
    bp_blob_blocklet_destroy(entry);
    return n;
  }

  // A transaction of its own for each stream (a transaction runs one
  // operation at a time); the last one made.
  bp_transaction* Transaction() {
    bp_transaction* t = nullptr;
    EXPECT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t))), "");
    transactions_.push_back(t);
    return t;
  }
  bp_transaction* LastTransaction() { return transactions_.back(); }

  std::vector<bp_retrieve_stream*> streams_;
  std::vector<bp_transaction*> transactions_;
};

}  // namespace streamtest
