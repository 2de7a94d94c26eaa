// The fixture of the parsed retrieve and source BLOB tests (tests only): a
// pool on real files whose open builds its cluster cache, retrieve queue
// and master journal; a BLOB sub-tree beside it holding the BLOBs; blocklets
// stored into the pool's clusters through writing transactions; a BLOB
// lookup that walks the sub-tree; a transaction to read in.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_address.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree.h"
#include "revireraz/lib/blob/bp_blob_space.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_blocklets.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed.h"
#include "tests/fakes/cluster_engine_fakes.h"
#include "tests/fakes/cluster_test_util.h"

namespace parsedtest {

using Bytes = std::vector<uint8_t>;
using pooltest::Joined;
using vvtest::Take;

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The BLOB tree's lookup by tag over one sub-tree: every BLOB of the
// sub-tree is looked at (the index key is not relied on).
class SubTreeFinder : public bp::BlobFinder {
 public:
  error_stack* find_blob(bv_log* log, const bp_blob_tag* tag, bp_blob** out) override {
    ++lookups;
    bp_blob_bplus_tree_iterator* it = nullptr;
    if (error_stack* e = bp_blob_bplus_tree_iterator_create(tree, BP_BLOB_BPLUS_TREE_ITERATE_FIRST,
                                                            BP_BLOB_BPLUS_TREE_ASCENDING, nullptr, log, &it))
      return e;
    bp_blob_store* store = nullptr;
    bp_blob_header* header = nullptr;
    error_stack* e = nullptr;
    while (e == nullptr && store == nullptr && !bp_blob_bplus_tree_iterator_at_end(it)) {
      bp_blob_store* candidate = nullptr;
      if ((e = bp_blob_bplus_tree_iterator_open_blob(it, log, &candidate)) || candidate == nullptr) break;
      header = bp_blob_store_get_header(candidate);
      if (std::memcmp(bp_blob_header_get_tag(header), bp_blob_tag_get_bytes(tag), bp_blob_tag_get_length(tag)) ==
          0) {
        store = candidate;
      } else {
        bp_blob_header_destroy(header);
        header = nullptr;
        bp_blob_store_close(candidate);
        e = bp_blob_bplus_tree_iterator_next(it, log);
      }
    }
    bp_blob_bplus_tree_iterator_destroy(it);
    if (e != nullptr) return e;
    if (store == nullptr) return errstack_create(BP_ERR_NOT_FOUND, "BLOB not found.");
    bp_blob_record* record = nullptr;
    if ((e = bp_blob_space_take_reference(space, bp_blob_tag_get_bytes(tag), &record))) return e;
    *out = bp_blob_create_from_store(settings, statistics, space, record, BP_BLOB_UNLOCKED, tree, header, store);
    return nullptr;
  }
  bp_settings_t* settings = nullptr;
  bp_statistics_t* statistics = nullptr;
  bp_blob_space* space = nullptr;
  bp_blob_bplus_tree* tree = nullptr;
  int lookups = 0;
};

// One blocklet of a BLOB being built.
struct Piece {
  uint64_t offset;
  uint32_t cluster;  // 0: pattern
  uint32_t pattern;
  Bytes hash;
  uint32_t size;
  uint8_t flags;
  uint32_t span;  // stream bytes it stands for
};

// The whole stored BLOB under tag read back through the parsed retrieve of
// the pool; listed (optional) receives its blocklets, count (optional) the
// number the read went through.
inline Bytes ReadStoredBlob(bp_revireraz* pool, bv_log* log, const Bytes& tag,
                            std::vector<bp_parsed_blocklet>* listed = nullptr, uint64_t* count = nullptr) {
  bp_transaction* t = nullptr;
  EXPECT_EQ(Joined(Take(bp_transaction_create(pool, log, &t))), "");
  bp_retrieve_parsed* r = nullptr;
  EXPECT_EQ(Joined(Take(bp_retrieve_parsed_create(t, bp_revireraz_blob_finder(pool), tag.data(), tag.size(), ~0ULL,
                                                  true, &r, log))),
            "");
  Bytes out;
  if (r != nullptr) {
    std::vector<bp_parsed_blocklet> own;
    if (listed == nullptr) listed = &own;
    EXPECT_EQ(Joined(Take(bp_retrieve_parsed_list(r, bp_retrieve_parsed_get_blocklet_count(r), listed, log))), "");
    out.resize(bp_retrieve_parsed_get_length(r));
    // The read consumes its list; the caller's copy stays whole.
    std::vector<bp_parsed_blocklet> reading = *listed;
    uint64_t read = 0;
    EXPECT_EQ(Joined(Take(bp_retrieve_parsed_read(r, out.data(), out.size(), &reading, &read, log))), "");
    if (count != nullptr) *count = read;
    bp_retrieve_parsed_destroy(r);
  }
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log))), "");
  return out;
}

// Stores a finished BLOB of the pieces (offset order) under tag in tree;
// counts (optional) sets its reference counts R and L.
struct ReferenceCounts {
  uint32_t r = 0;
  uint32_t l = 0;
};
// Its list keeps hash_width bytes of each piece's hash (zero-filled).
inline void StoreFinishedBlob(bp_blob_tree* tree, bv_log* log, const Bytes& tag, const std::vector<Piece>& pieces,
                              uint32_t flags = 0, const ReferenceCounts* counts = nullptr, uint32_t hash_width = 16) {
  bp_blob* b = nullptr;
  ASSERT_EQ(Joined(Take(bp_blob_tree_create_blob(tree, log, hash_width, false, &b))), "");
  for (const Piece& p : pieces) {
    Bytes hash(p.hash);
    hash.resize(hash_width);
    ASSERT_EQ(Joined(Take(bp_blob_add_blocklet(b, p.offset, p.cluster, p.pattern, hash.data(), hash_width, p.size,
                                               p.span, p.flags, log))),
              "");
  }
  bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
  for (uint32_t f = 1; f != 0; f <<= 1)
    if ((flags & f) != 0) bp_blob_set_flag(b, log, f, true);
  bp_blob_set_tag(b, tag.data());
  if (counts != nullptr) bp_blob_set_reference_counts(b, log, counts->r, counts->l);
  ASSERT_EQ(Joined(Take(bp_blob_tree_store_blob(tree, nullptr, false, b, BP_BLOB_LOCK_WRITE, log))), "");
  bp_blob_destroy(b);
}

class ParsedFixture : public pooltest::PoolFixture {
 protected:
  void SetUp() override {
    PoolFixture::SetUp();
    tiny_.reset(vvtest::TinySettings());
    tweak(tiny_.get());
    ASSERT_EQ(Joined(Create(tiny_.get())), "");
    pool_ = NewPool();
    parts_ = std::make_unique<vvtest::FileEngineParts>();
    bp_revireraz_set_cluster_engine_parts(pool_, parts_.get());
    ASSERT_EQ(Joined(Open(pool_)), "");
    blob_settings_ = bp_settings_create();
    blob_stats_ = bp_statistics_create();
    tag_width_ = bp_settings_get_blob_tag_length(blob_settings_);
    space_ = bp_blob_space_create(16, tag_width_);
    const std::string directory = dir_ / "blobs/00000001/";
    std::filesystem::create_directories(dir_ / "blobs");
    ASSERT_EQ(Joined(Take(bp_blob_bplus_tree_create_files(directory.c_str(), 1, blob_settings_, log_.log(), nullptr))),
              "");
    ASSERT_EQ(Joined(Take(bp_blob_bplus_tree_create(log_.log(), 1, directory.c_str(), blob_settings_, nullptr,
                                                    blob_stats_, space_, nullptr, &ParsedFixture::OnCorruption,
                                                    this, &tree_))),
              "");
    ASSERT_EQ(Joined(Take(bp_blob_bplus_tree_open(tree_, log_.log()))), "");
    finder_.settings = blob_settings_;
    finder_.statistics = blob_stats_;
    finder_.space = space_;
    finder_.tree = tree_;
  }
  void TearDown() override {
    if (reading_ != nullptr) {
      EXPECT_EQ(Joined(Take(bp_transaction_destroy(reading_, log_.log()))), "");
    }
    if (tree_ != nullptr) bp_blob_bplus_tree_destroy(tree_, log_.log());
    if (space_ != nullptr) bp_blob_space_destroy(space_);
    if (blob_stats_ != nullptr) bp_statistics_destroy(blob_stats_);
    if (blob_settings_ != nullptr) bp_settings_destroy(blob_settings_);
    PoolFixture::TearDown();
  }
  // Settings of the pool before it is created.
  virtual void tweak(bp_settings_t*) {}
  static void OnCorruption(void*, uint32_t, bv_log*) {}

  // What Put stores blocklets with: 0 plain, BP_CLUSTER_OWN_COMPRESSION the
  // pool's compression (a blocklet that does not compress is then flagged).
  uint32_t put_algorithm_ = 0;

  // A blocklet's hash at the pool's width: MD5 (the tests' pools) or SHA-256.
  Bytes Hash(const Bytes& data) const {
    return bp_revireraz_get_hash_width(pool_) == 32 ? vvtest::Sha256(data) : vvtest::Md5(data);
  }
  // Stores data under its hash in a cluster the pool chooses (meta:
  // as a meta-data blocklet standing for input_length stream bytes);
  // returns the cluster.
  uint32_t Put(const Bytes& data, bool meta = false, uint32_t input_length = 0, uint32_t references = 1) {
    bp_transaction* t = nullptr;
    EXPECT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t))), "");
    if (t == nullptr) return 0;
    EXPECT_EQ(Joined(Take(bp_transaction_begin_operation(t, log_.log(), BP_ACCESS_SHARED_WRITE,
                                                         BP_OPERATION_ORDINARY, false))),
              "");
    bp_cluster_view* view = bp_transaction_get_cluster_view(t);
    const Bytes hash = Hash(data);
    bp_cluster* c = nullptr;
    bool duplicate = false;
    EXPECT_EQ(Joined(Take(bp_cluster_view_check_out_for_store(view, log_.log(), hash.data(), false, &c, &duplicate))),
              "");
    uint32_t number = 0;
    if (c != nullptr) {
      const auto size = static_cast<uint32_t>(data.size());
      EXPECT_TRUE(bp_cluster_add_blocklet(c, nullptr, put_algorithm_, data.data(), size, meta ? input_length : size,
                                          hash.data(),
                                          meta ? BLOCKLET_META_DATA : 0, references, nullptr));
      number = bp_cluster_get_number(c);
      EXPECT_EQ(Joined(Take(bp_cluster_view_check_in(view, c, false))), "");
    }
    bp_transaction_end_operation(t);
    EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
    return number;
  }

  // A data blocklet at offset holding data (stored in the pool).
  Piece Data(uint64_t offset, const Bytes& data) {
    return {offset, Put(data), 0, Hash(data), static_cast<uint32_t>(data.size()), 0,
            static_cast<uint32_t>(data.size())};
  }
  // A data blocklet of a filtered BLOB: its stored bytes stand for span
  // stream bytes (meta-data regions cut out).
  Piece Filtered(uint64_t offset, const Bytes& stored, uint32_t span) {
    Piece p = Data(offset, stored);
    p.span = span;
    return p;
  }
  // A meta-data blocklet at offset (span 0) of serialised records.
  Piece Meta(uint64_t offset, const Bytes& records, uint32_t input_length) {
    return {offset, Put(records, true, input_length), 0, Hash(records), static_cast<uint32_t>(records.size()),
            BP_BLOB_BLOCKLET_META_DATA, 0};
  }
  static Piece Pattern(uint64_t offset, uint32_t pattern, uint32_t length) {
    return {offset, 0, pattern, Bytes(16, 0), length, BP_BLOB_BLOCKLET_PATTERN, length};
  }

  // Stores a BLOB of the pieces (in offset order) with hashes of width
  // (16: full MD5 hashes, 8: hash words) under tag t.
  void StoreBlob(const Bytes& t, const std::vector<Piece>& pieces, uint64_t width = 16, uint32_t flags = 0) {
    bp_blob* b = bp_blob_create_new(blob_settings_, blob_stats_, log_.log(), space_, tree_, width, false);
    for (const Piece& p : pieces) {
      ASSERT_EQ(Joined(Take(bp_blob_add_blocklet(b, p.offset, p.cluster, p.pattern, p.hash.data(), width, p.size,
                                                 p.span, p.flags, log_.log()))),
                "");
    }
    bp_blob_set_flag(b, log_.log(), BP_BLOB_FLAG_PARTIAL, false);
    for (uint32_t f = 1; f != 0; f <<= 1)
      if ((flags & f) != 0) bp_blob_set_flag(b, log_.log(), f, true);
    bp_blob_set_tag(b, t.data());
    ASSERT_EQ(Joined(Take(bp_blob_flush(b, log_.log()))), "");
    bp_blob_destroy(b);
  }
  Bytes Tag(uint8_t fill) const { return Bytes(tag_width_, fill); }

  // The transaction the reads run in (made on first use).
  bp_transaction* Reading() {
    if (reading_ == nullptr) {
      EXPECT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &reading_))), "");
    }
    return reading_;
  }
  vvtest::Failure Open(const Bytes& t, bp_retrieve_parsed** out, bool patterns = true, uint64_t value = ~0ULL) {
    return Take(bp_retrieve_parsed_create(Reading(), &finder_, t.data(), t.size(), value, patterns, out, log_.log()));
  }
  using PoolFixture::Open;

  // Whether the stored BLOB under t carries flag.
  bool StoredFlag(const Bytes& t, uint32_t flag) {
    bp_blob_tag* tag = bp_blob_tag_create(t.data(), t.size());
    bp_blob* b = nullptr;
    EXPECT_EQ(Joined(Take(finder_.find_blob(log_.log(), tag, &b))), "");
    bp_blob_tag_destroy(tag);
    if (b == nullptr) return false;
    const bool on = bp_blob_test_flag(b, flag);
    bp_blob_destroy(b);
    return on;
  }

  // The body file of the blocklet with this hash and the blocklet's offset
  // in it, with the cluster out of the cache.
  std::filesystem::path BodyFileOf(uint32_t number, const Bytes& hash, uint32_t* offset) {
    bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool_);
    bv_log* log = log_.log();
    bp_cluster* c = nullptr;
    EXPECT_EQ(Joined(Take(bp_cluster_cache_check_out(cache, log, nullptr, number, BP_CHECK_OUT_COMPLETE, &c))), "");
    if (c == nullptr) return {};
    const int64_t n = bp_cluster_find_blocklet(c, hash.data());
    EXPECT_GE(n, 0);
    *offset = n < 0 ? 0 : bp_cluster_blocklets_get_offset(bp_cluster_get_blocklets(c), static_cast<uint32_t>(n));
    EXPECT_EQ(Joined(Take(bp_cluster_cache_check_in(cache, c, 0))), "");
    EvictAll();
    std::vector<std::filesystem::path> bodies;
    for (const auto& f : std::filesystem::recursive_directory_iterator(root_ + "clusters/cluster_bodies"))
      if (f.path().extension() == ".dat") bodies.push_back(f.path());
    EXPECT_EQ(bodies.size(), 1u) << "one cluster body in this pool";
    return bodies.empty() ? std::filesystem::path() : bodies[0];
  }

  // Writes every cluster out and drops them from the cache: the next reads
  // go to the body files.
  void EvictAll() {
    bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool_);
    EXPECT_EQ(Joined(Take(bp_cluster_cache_flush(cache, log_.log()))), "");
    EXPECT_EQ(Joined(Take(bp_cluster_cache_evict_clean(cache, log_.log()))), "");
  }

  // Flips a byte of the stored data of the blocklet with this hash in its
  // cluster's body file, with the cluster out of the cache.
  void DamageOnDisk(uint32_t number, const Bytes& hash) {
    uint32_t offset = 0;
    const std::filesystem::path file = BodyFileOf(number, hash, &offset);
    ASSERT_FALSE(file.empty());
    std::fstream body(file, std::ios::in | std::ios::out | std::ios::binary);
    body.seekg(offset + 10);
    char byte = 0;
    body.read(&byte, 1);
    byte ^= 0x5A;
    body.seekp(offset + 10);
    body.write(&byte, 1);
  }

  pooltest::SettingsPtr tiny_;
  std::unique_ptr<vvtest::FileEngineParts> parts_;
  bp_revireraz* pool_ = nullptr;
  bp_settings_t* blob_settings_ = nullptr;
  bp_statistics_t* blob_stats_ = nullptr;
  uint64_t tag_width_ = 0;
  bp_blob_space* space_ = nullptr;
  bp_blob_bplus_tree* tree_ = nullptr;
  SubTreeFinder finder_;
  bp_transaction* reading_ = nullptr;
};

}  // namespace parsedtest
