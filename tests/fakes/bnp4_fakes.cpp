/*
 * Models a deduplicating pool in memory: blocklet bytes are held once under a key made of hash and
 * length, and a BLOB is an ordered list of entries that name those keys. The session creates
 * stores, matchers, tag calculators, stitch masters and retrieves, which all work on the pool
 * through a raw pointer, so the pool must outlive them. A store puts new bytes into the pool at
 * once but publishes its entry list only at finish, under the tag it is given. Reading a BLOB
 * turns its entries back into bytes. One mutex guards both maps and is taken inside the pool's own
 * methods, so none of them may be called with it held.
 */
#include "tests/fakes/bnp4_fakes.h"

#include <algorithm>
#include <cstring>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/signature.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_meta_data.h"

namespace vvtest {

namespace {

constexpr uint32_t kBlocklets_per_cluster = 64;

// Widening before the shift keeps a top byte of 0x80 or more from overflowing int. Bytes 00 20 00
// 00 give 8192.
uint64_t le32(const uint8_t* p) { return p[0] | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24; }

// The plain bytes of a parsed blocklet, unpacked and checked.
error_stack* plain_of(const bp_parsed_blocklet* b, Bytes* out) {
  if ((b->flags & BP_PARSED_BLOCKLET_COMPRESSED) == 0) {
    out->assign(b->data, b->data + b->length);
    return nullptr;
  }
  // Compressed data holds a 4-byte little-endian length in front of the blocklet's bytes, so 8192
  // bytes unpack to 8196.
  Bytes unpacked(b->length + 4);
  uint64_t got = 0;
  if (error_stack* es = bv_decompress(b->data, b->compressed_length, unpacked.data(), unpacked.size(), &got))
    return es;
  // Both the unpacked size and the length stored inside must agree with the blocklet; the prefix
  // is then dropped.
  if (got != b->length + 4 || le32(unpacked.data()) != b->length)
    return errstack_create(6, "Fake pool: compressed blocklet does not hold its length.");
  out->assign(unpacked.begin() + 4, unpacked.end());
  return nullptr;
}

class FakeStore : public bp::ParsedStore {
 public:
  explicit FakeStore(FakeBnp4Pool* pool) : pool_(pool) { bp_statistics_operation_init(&statistics_); }
  error_stack* data_ex(bv_log*, const bp_parsed_blocklet* b, uint32_t) override { return add(b); }
  error_stack* data(bv_log*, const bp_parsed_blocklet* b) override { return add(b); }
  error_stack* match(bv_log*, const bp_parsed_blocklet* b, uint32_t, bool* matched) override {
    *matched = false;
    // A pattern blocklet matches without a lookup, as its bytes can be rebuilt from the pattern
    // alone and need not be in the pool.
    if ((b->flags & BP_PARSED_BLOCKLET_PATTERN) == 0) {
      // The exchange uses up the flag, so one match is lost and the next behaves normally. A miss
      // is not an error: matched stays false, nothing is appended, and the blocklet joins the BLOB
      // only if its data is then stored.
      if (pool_->lose_next_match.exchange(false)) return nullptr;
      if (!pool_->contains(fake_key(*b))) return nullptr;
    }
    ++pool_->hash_stores_;
    append(b);
    *matched = true;
    return nullptr;
  }
  error_stack* flush(bv_log*) override { return nullptr; }
  uint64_t length() const override { return blob_.length; }
  uint64_t blocklet_count() const override { return blob_.entries.size(); }
  uint32_t blob_flags() const override { return blob_.flags; }
  void set_blob_flag(uint32_t flag, bool value) override {
    blob_.flags = value ? (blob_.flags | flag) : (blob_.flags & ~flag);
  }
  // As the engine's: finish and cancel of a store that is done (finished,
  // cancelled or failed) are broken invariants that stop the process.
  error_stack* finish(bv_log*, const uint8_t* tag, uint64_t width) override {
    BV_ASSERT(!done_, "The file has already been stored/cancelled.");
    // Set before the injected failure, so a store whose finish failed counts as done and must not
    // be cancelled.
    done_ = true;
    if (pool_->fail_finish.exchange(false)) return errstack_create(10007, "Fake pool: finish failed.");
    // The pool gets a copy of the entry list; blob() can still be read from this store.
    pool_->finish_blob(Bytes(tag, tag + width), blob_);
    return nullptr;
  }
  error_stack* cancel(bv_log*) override {
    BV_ASSERT(!done_, "The file has already been stored/cancelled.");
    done_ = true;
    return nullptr;
  }
  bool is_done() const override { return done_; }
  void operation_statistics(bp_statistics_operation_t* out) const override {
    bp_statistics_operation_copy(out, &statistics_);
  }
  void summary(bp_store_summary* out) const override { *out = summary_; }
  const FakeBnp4Pool::Blob& blob() const { return blob_; }
  // A stitched range: its bytes, cut into new blocklets of at most max.
  void append_bytes(const Bytes& bytes, uint64_t max, uint32_t function, bp::TagCalculator* calculator) {
    // max must be above 0, or the loop would not advance. With max 32768, 70000 bytes become
    // pieces of 32768, 32768 and 4464.
    for (uint64_t at = 0; at < bytes.size(); at += max) {
      const uint64_t n = std::min<uint64_t>(max, bytes.size() - at);
      uint8_t hash[32];
      bv_signature* sig = signature_create(function);
      // The hash and its width are taken out before the signature is destroyed. The buffer limits
      // the hash function to results of 32 bytes.
      signature_buffer(sig, bytes.data() + at, n, hash);
      const uint64_t width = signature_width(sig);
      signature_destroy(sig);
      bp_parsed_blocklet b{};
      bp_parsed_blocklet_set(&b, bytes.data() + at, n, 0, n, n, BP_PARSED_BLOCKLET_SKIPPED_FILTER, 0, 0, hash, width);
      // Goes straight to the pool instead of through add(), so stitched pieces neither use up
      // fail_data_after nor count as data stores or new blocklets.
      pool_->store(fake_key(b), b.data, n);
      // Must precede append(), which moves blob_.length on: the calculator is given the offset
      // where this piece starts.
      if (calculator != nullptr) calculator->add(&b.hash, n, blob_.length);
      append(&b);
    }
  }

 private:
  error_stack* add(const bp_parsed_blocklet* b) {
    // The hook runs before anything else here, so what it changes, such as fail_data_after,
    // already applies to this blocklet.
    if (pool_->before_data_store) pool_->before_data_store();
    const int64_t left = pool_->fail_data_after.load();
    // fail_data_after is the number of stores that still succeed, and a negative value turns the
    // failure off. Starting from 2, two stores pass, the third fails and resets it to -1.
    if (left == 0) {
      pool_->fail_data_after = -1;
      done_ = true;  // a failed store takes nothing more
      return errstack_create(10007, "Fake pool: store of data failed.");
    }
    if (left > 0) --pool_->fail_data_after;
    Bytes plain;
    // Bytes that do not unpack to the stated length are refused before the pool, the counts or the
    // entry list change.
    if (error_stack* es = plain_of(b, &plain)) return es;
    ++pool_->data_stores_;
    const std::string key = fake_key(*b);
    // Bytes the pool already holds add an entry but no new blocklet. For a new one of length 8192
    // compressed to 3000, unique_before grows by 8192 and unique_after by 3000. The pool keeps the
    // unpacked bytes either way.
    if (!pool_->contains(key)) {
      pool_->store(key, plain.data(), plain.size());
      ++summary_.new_blocklets;
      statistics_.unique_before += b->length;
      statistics_.unique_after += (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0 ? b->compressed_length : b->length;
    }
    append(b);
    return nullptr;
  }
  // Shared by add(), match() and append_bytes(), so the entry list, the length and the summary
  // stay in step however a blocklet arrives. The BLOB grows by the unfiltered length, not by the
  // length that goes into the key.
  void append(const bp_parsed_blocklet* b) {
    blob_.entries.push_back({fake_key(*b), b->flags, b->length, b->unfiltered_length, b->pattern});
    blob_.length += b->unfiltered_length;
    statistics_.input_bytes += b->unfiltered_length;
    statistics_.valid = 1;
    ++summary_.blocklets;
    if ((b->flags & BP_PARSED_BLOCKLET_META_DATA) != 0) ++summary_.metadata_blocklets;
    if ((b->flags & BP_PARSED_BLOCKLET_PATTERN) != 0) ++summary_.pattern_blocklets;
  }
  FakeBnp4Pool* pool_;
  FakeBnp4Pool::Blob blob_;
  bool done_ = false;
  bp_statistics_operation_t statistics_;
  bp_store_summary summary_{};
};

class FakeMatcher : public bp::BlockletMatcher {
 public:
  explicit FakeMatcher(FakeBnp4Pool* pool) : pool_(pool) {}
  error_stack* lookup(bv_log*, const bp_parsed_blocklet* b, uint32_t held, bp::Bnp4Lookup* out) override {
    ++pool_->lookups_;
    *out = bp::Bnp4Lookup{};
    // contains() writes cluster and no_share only on a hit; on a miss the caller gets back the
    // cluster it passed in.
    if (pool_->contains(fake_key(*b), &out->cluster, &out->no_share)) {
      out->found = true;
    } else {
      out->cluster = held;
    }
    return nullptr;
  }
  void release() override {}

 private:
  FakeBnp4Pool* pool_;
};

// Makes tags in one of three ways, chosen by setting 7: 0 hashes the BLOB's reassembled bytes, 1
// hashes the blocklet hashes in the order they were added, and 2 numbers the BLOBs without looking
// at their content.
class FakeCalculator : public bp::TagCalculator {
 public:
  FakeCalculator(FakeBnp4Pool* pool)
      : pool_(pool),
        algorithm_(static_cast<uint32_t>(bp_settings_get_int(pool->settings(), 7))),
        signature_(signature_create(bp_settings_get_hash_function(pool->settings()))) {}
  ~FakeCalculator() override { signature_destroy(signature_); }
  uint32_t algorithm() const override { return algorithm_; }
  void add(const bp_blocklet_hash* hash, uint64_t, uint64_t) override {
    // For algorithm 1 the calls must follow blocklet order, as the running hash depends on it. The
    // other algorithms take nothing from here.
    if (algorithm_ == 1) signature_update(signature_, bp_blocklet_hash_bytes(hash), bp_blocklet_hash_width(hash));
  }
  error_stack* finish(bp::ParsedStore* store, bv_log*, uint8_t* tag, uint64_t* width) override {
    // The cast is valid only for a store created by this pool's session.
    const auto* fake = static_cast<FakeStore*>(store);
    if (algorithm_ == 2) {
      // The 16 bytes are four zeros, a big-endian 1 and the big-endian sequence number, so
      // sequence 5 ends in byte 05. Equal BLOBs therefore get different tags.
      std::memset(tag, 0, 16);
      en_put_be4(tag + 4, 1);
      en_put_be8(tag + 8, pool_->next_sequence());
      *width = 16;
      return nullptr;
    }
    if (algorithm_ == 0) {
      // Needs the store's full entry list, so finish has to come after the last blocklet was
      // stored. Blocklet bytes are looked up in the pool, not in the store.
      const Bytes all = pool_->reassemble(fake->blob().entries, fake->blob().length);
      signature_reset(signature_);
      signature_update(signature_, all.data(), all.size());
    }
    *width = signature_width(signature_);
    std::memcpy(tag, signature_result(signature_), *width);
    return nullptr;
  }

 private:
  FakeBnp4Pool* pool_;
  uint32_t algorithm_;
  bv_signature* signature_;
};

class FakeStitchMaster : public bp::StitchMaster {
 public:
  explicit FakeStitchMaster(FakeBnp4Pool* pool) : pool_(pool) {}
  error_stack* stitch(bp::ParsedStore* store, bp::TagCalculator* calculator, bv_log*, const uint8_t* source_tag,
                      uint64_t source_width, bool allow_corrupt, uint64_t offset, uint64_t length,
                      uint64_t* appended, bool* source_corrupt) override {
    *appended = 0;
    *source_corrupt = false;
    const Bytes tag(source_tag, source_tag + source_width);
    Bytes all;
    if (!pool_->read_blob(tag, &all)) return errstack_create(5, "Fake pool: no BLOB to stitch from.");
    const bool corrupt = pool_->blob(tag).corrupt;
    // On this refusal source_corrupt is still false; it is set only when the range was appended.
    if (corrupt && !allow_corrupt) return errstack_create(6, "Fake pool: the source BLOB is corrupt.");
    // Compares with a difference because offset + length could overflow. For a source of 100
    // bytes, offset 90 with length 10 passes and with length 20 is refused whole, not cut short.
    if (offset > all.size() || length > all.size() - offset)
      return errstack_create(8, "Fake pool: range beyond the source BLOB.");
    ++counts_.reads;
    ++counts_.sources;
    // Setting 4 is the largest piece; the pieces are cut anew from the range's start, regardless
    // of the source's own blocklet borders.
    static_cast<FakeStore*>(store)->append_bytes(
        Bytes(all.begin() + long(offset), all.begin() + long(offset + length)),
        static_cast<uint64_t>(bp_settings_get_int(pool_->settings(), 4)), bp_settings_get_hash_function(pool_->settings()),
        calculator);
    *appended = length;
    *source_corrupt = corrupt;
    return nullptr;
  }
  void cancel() override {}
  bp_stitch_counts counts() const override { return counts_; }

 private:
  FakeBnp4Pool* pool_;
  bp_stitch_counts counts_{};
};

// Serves two uses: list() walks the entries of one BLOB, and start_job() fills in the bytes of
// blocklets the caller names. The jobs do not depend on the tag, so a retrieve without one can
// still run them.
class FakeRetrieve : public bp::ParsedRetrieve {
 public:
  class FakeJob : public Job {
   public:
    uint64_t count = 0;
    bool failed = false;
  };
  // With a tag of a BLOB the pool holds, list() gives its blocklets in
  // order, as a replication source offers them.
  FakeRetrieve(FakeBnp4Pool* pool, const uint8_t* tag, uint64_t width) : pool_(pool) {
    // The entries are copied, so later changes to the BLOB do not affect the listing. An unknown
    // tag gives an empty list, not an error.
    if (tag != nullptr && pool_->has_blob(Bytes(tag, tag + width))) entries_ = pool_->blob(Bytes(tag, tag + width)).entries;
  }
  uint64_t blocklet_count() override { return entries_.size(); }
  error_stack* list(uint64_t count, std::vector<bp_parsed_blocklet>* out, bv_log*) override {
    out->clear();
    // listed_ carries over between calls: 5 entries asked for 3 at a time come as 3, then 2, then
    // none.
    for (; count > 0 && listed_ < entries_.size(); --count, ++listed_) {
      const FakeBnp4Pool::Entry& e = entries_[listed_];
      // A key is the hash followed by 4 length bytes, see fake_key().
      const uint64_t width = e.key.size() - 4;
      bp_parsed_blocklet b{};
      // The data pointer is null: a listing gives hashes and lengths, and the bytes come from a
      // job.
      bp_parsed_blocklet_set(&b, nullptr, e.length, 0, e.length, e.unfiltered_length, e.flags, 0, e.pattern,
                             reinterpret_cast<const uint8_t*>(e.key.data()), width);
      out->push_back(b);
    }
    return nullptr;
  }
  // Does all the work at once; wait_job() only reports it. Blocklets are filled from the front,
  // and the first one that is missing or does not fit ends the job, so count says how many leading
  // blocklets have data.
  error_stack* start_job(uint8_t* buffer, uint64_t length, std::vector<bp_parsed_blocklet>* blocklets,
                         int32_t compression, Job** out) override {
    // The fake keeps no pointer to the job, so releasing it is up to whoever receives out.
    auto* job = new FakeJob;
    *out = job;
    if (pool_->fail_retrieve.exchange(false)) {
      // Starting still succeeds; the failure appears in wait_job(), as with a read that fails
      // after it was issued.
      job->failed = true;
      return nullptr;
    }
    uint64_t at = 0;
    for (auto& b : *blocklets) {
      FakeBnp4Pool::Stored stored;
      if (!pool_->find(fake_key(b), &stored)) break;
      const uint64_t n = stored.data.size();
      // A negative compression value asks for plain bytes.
      if (compression >= 0 && n > 0) {
        Bytes prefixed(n + 4);
        // The same little-endian length prefix that plain_of() checks when the blocklet is stored.
        for (int i = 0; i < 4; ++i) prefixed[i] = uint8_t(n >> (8 * i));
        std::memcpy(prefixed.data() + 4, stored.data.data(), n);
        uint64_t size = 0;
        // Room for the uncompressed size plus 36 bytes is required before compressing, so a nearly
        // full buffer ends the job even if the packed result would have fitted.
        if (at + n + 36 > length) break;
        if (error_stack* es = bv_compress(static_cast<uint32_t>(compression), 2, prefixed.data(), prefixed.size(),
                                          buffer + at, length - at, &size))
          errstack_destroy(es);
        // Packed data is kept only if it is longer than 32 bytes and smaller than the original.
        // For n = 8192, a size of 3000 is used; with 8200 the plain bytes below overwrite it,
        // since at has not moved.
        if (size > 32 && size < n) {
          b.data = buffer + at;
          b.flags |= BP_PARSED_BLOCKLET_COMPRESSED;
          b.compressed_length = size;
          at += size;
          ++job->count;
          continue;
        }
      }
      if (at + n > length) break;
      std::memcpy(buffer + at, stored.data.data(), n);
      b.data = buffer + at;
      b.flags |= BP_PARSED_BLOCKLET_SKIPPED_FILTER;
      b.unfiltered_length = n;
      at += n;
      ++job->count;
    }
    return nullptr;
  }
  error_stack* wait_job(Job* job, bv_log*, uint64_t* count) override {
    auto* fake = static_cast<FakeJob*>(job);
    *count = fake->count;
    if (fake->failed) return errstack_create(6, "Fake pool: retrieve failed.");
    return nullptr;
  }

 private:
  FakeBnp4Pool* pool_;
  std::vector<FakeBnp4Pool::Entry> entries_;
  size_t listed_ = 0;
};

class FakeSession : public bp::Bnp4Session {
 public:
  explicit FakeSession(FakeBnp4Pool* pool) : pool_(pool) {}
  const bp_settings_t* settings() const override { return pool_->settings(); }
  bp_statistics_t* statistics() override { return pool_->statistics(); }
  bool logs_blob_operations() const override { return pool_->log_blob_operations; }
  error_stack* create_parsed_store(const bp_store_flags&, bv_log*, bp::ParsedStore** out) override {
    *out = new FakeStore(pool_);
    return nullptr;
  }
  error_stack* create_matcher(bp::BlockletMatcher** out) override {
    *out = new FakeMatcher(pool_);
    return nullptr;
  }
  error_stack* create_tag_calculator(bv_log*, bp::TagCalculator** out) override {
    *out = new FakeCalculator(pool_);
    return nullptr;
  }
  error_stack* create_stitch_master(bp::StitchMaster** out) override {
    *out = new FakeStitchMaster(pool_);
    return nullptr;
  }
  // Stores a BLOB by its tag alone: the pool must already hold it and not as corrupt, and then
  // only its reference count grows.
  error_stack* store_parsed_tag(bv_log*, const uint8_t* tag, uint64_t width, uint32_t increment, bool,
                                bp_statistics_operation_t*) override {
    const Bytes key(tag, tag + width);
    if (!pool_->has_blob(key)) return errstack_create(5, "Fake pool: BLOB not found.");
    FakeBnp4Pool::Blob b = pool_->blob(key);
    if (b.corrupt) return errstack_create(6, "Fake pool: only a corrupt copy.");
    b.references += increment;
    // blob() returned a copy, so the new count takes effect only when it is written back.
    pool_->put_blob(key, b);
    return nullptr;
  }
  error_stack* create_parsed_retrieve(const uint8_t* tag, uint64_t width, uint64_t, bv_log*,
                                      bp::ParsedRetrieve** out) override {
    *out = new FakeRetrieve(pool_, tag, width);
    return nullptr;
  }

 private:
  FakeBnp4Pool* pool_;
};

}  // namespace

// Hash bytes followed by the big-endian length: a 32-byte hash makes a 36-byte key. Including the
// length keeps blocklets with equal hashes but different lengths apart.
std::string fake_key(const bp_parsed_blocklet& b) {
  const uint64_t width = bp_blocklet_hash_width(&b.hash);
  std::string key(width + 4, '\0');
  std::memcpy(key.data(), bp_blocklet_hash_bytes(&b.hash), width);
  en_put_be4(key.data() + width, static_cast<uint32_t>(b.length));
  return key;
}

// Takes over the settings and destroys them with the pool, so the caller must not destroy them
// too.
FakeBnp4Pool::FakeBnp4Pool(bp_settings_t* settings) : settings_(settings), statistics_(bp_statistics_create()) {}

FakeBnp4Pool::~FakeBnp4Pool() {
  bp_statistics_destroy(statistics_);
  bp_settings_destroy(settings_);
}

std::unique_ptr<bp::Bnp4Session> FakeBnp4Pool::session() { return std::make_unique<FakeSession>(this); }

bool FakeBnp4Pool::find(const std::string& key, Stored* out) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = blocklets_.find(key);
  if (it == blocklets_.end()) return false;
  *out = it->second;
  return true;
}

bool FakeBnp4Pool::contains(const std::string& key, uint32_t* cluster, bool* no_share) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = blocklets_.find(key);
  if (it == blocklets_.end()) return false;
  // The outputs are optional and stay unchanged on a miss.
  if (cluster != nullptr) *cluster = it->second.cluster;
  if (no_share != nullptr) *no_share = it->second.no_share;
  return true;
}

void FakeBnp4Pool::store(const std::string& key, const uint8_t* data, uint64_t length) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The first copy wins: storing a held key again changes neither its bytes nor its cluster.
  if (blocklets_.count(key) != 0) return;
  // Clusters fill in the order blocklets arrive; once one holds 64, the next blocklet opens a new
  // cluster and counts as its first.
  if (++in_cluster_ > kBlocklets_per_cluster) {
    ++next_cluster_;
    in_cluster_ = 1;
  }
  blocklets_[key] = {Bytes(data, data + length), next_cluster_, false};
}

void FakeBnp4Pool::put_blocklet(const bp_parsed_blocklet& b, const uint8_t* data, bool no_share) {
  store(fake_key(b), data, b.length);
  // Taken only after store(), which locks the mutex itself. For a key already held the bytes stay
  // and only no_share changes.
  std::lock_guard<std::mutex> hold(mutex_);
  blocklets_[fake_key(b)].no_share = no_share;
}

void FakeBnp4Pool::finish_blob(const Bytes& tag, Blob blob) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = blobs_.find(tag);
  if (it != blobs_.end()) {
    // Finishing a BLOB under a known tag adds a reference and drops the new entry list, whereas
    // put_blob() replaces what is there.
    ++it->second.references;
    return;
  }
  blobs_[tag] = std::move(blob);
}

void FakeBnp4Pool::put_blob(const Bytes& tag, Blob blob) {
  std::lock_guard<std::mutex> hold(mutex_);
  blobs_[tag] = std::move(blob);
}

bool FakeBnp4Pool::has_blob(const Bytes& tag) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return blobs_.count(tag) != 0;
}

FakeBnp4Pool::Blob FakeBnp4Pool::blob(const Bytes& tag) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = blobs_.find(tag);
  // An unknown tag gives an empty Blob, the same as a BLOB without entries; has_blob() tells them
  // apart.
  return it == blobs_.end() ? Blob{} : it->second;
}

size_t FakeBnp4Pool::blocklet_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return blocklets_.size();
}

Bytes FakeBnp4Pool::reassemble(const std::vector<Entry>& entries, uint64_t length) const {
  Bytes out(length);
  reassemble_into(entries, length, out.data());
  return out;
}

// out holds length zero bytes: bytes nothing covers read as zeros.
void FakeBnp4Pool::reassemble_into(const std::vector<Entry>& entries, uint64_t length, uint8_t* out) const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Meta-data records go to their offsets; the ranges they take, merged.
  std::vector<std::pair<uint64_t, uint64_t>> taken;
  // Meta-data has to be placed first, because each record carries its own offset and the other
  // blocklets only fill what it leaves free.
  for (const auto& e : entries) {
    if ((e.flags & BP_PARSED_BLOCKLET_META_DATA) == 0) continue;
    auto it = blocklets_.find(e.key);
    if (it == blocklets_.end()) continue;
    const Bytes& data = it->second.data;
    uint64_t at = 0;
    while (at < data.size()) {
      bp_meta_data md;
      // One blocklet can hold several records back to back; the first that does not parse ends the
      // walk through it.
      if (!bp_meta_data_deserialise(&md, data.data() + at, data.size() - at)) break;
      // A record that would end past the BLOB is not copied, but the walk still steps over it to
      // the next one.
      if (md.offset + md.length <= length) {
        std::memcpy(out + md.offset, md.data, md.length);
        if (md.length > 0) taken.emplace_back(md.offset, md.offset + md.length);
      }
      at += BP_META_DATA_HEADER + md.length;
    }
  }
  // put() only ever moves forward through the ranges, so they must be sorted by their start.
  std::sort(taken.begin(), taken.end());
  // Data and pattern blocklets fill the gaps in order, a run at a time.
  uint64_t pos = 0;
  size_t next = 0;  // the first taken range not wholly behind pos
  // Writes n bytes from src, or of the pattern when src is null, and jumps over taken ranges. With
  // 10 to 19 taken and pos 0, a 30-byte blocklet puts 10 bytes at 0 to 9, skips to 20 and puts the
  // other 20 at 20 to 39. pos and next keep their values between calls, so each blocklet goes on
  // where the last one stopped.
  auto put = [&](const uint8_t* src, int pattern, uint64_t n) {
    while (n > 0 && pos < length) {
      while (next < taken.size() && taken[next].second <= pos) ++next;
      if (next < taken.size() && taken[next].first <= pos) {
        pos = taken[next].second;
        continue;
      }
      uint64_t run = std::min(n, length - pos);
      // The range starts after pos, as the check above dealt with the others, so the run is at
      // least 1 byte and the difference cannot wrap.
      if (next < taken.size()) run = std::min(run, taken[next].first - pos);
      if (src != nullptr) {
        std::memcpy(out + pos, src, run);
        src += run;
      } else {
        std::memset(out + pos, pattern, run);
      }
      pos += run;
      n -= run;
    }
  };
  for (const auto& e : entries) {
    if ((e.flags & BP_PARSED_BLOCKLET_META_DATA) != 0) continue;
    if ((e.flags & BP_PARSED_BLOCKLET_PATTERN) != 0) {
      put(nullptr, static_cast<uint8_t>(e.pattern), e.length);
      continue;
    }
    auto it = blocklets_.find(e.key);
    if (it == blocklets_.end()) continue;
    put(it->second.data.data(), 0, it->second.data.size());
  }
}

bool FakeBnp4Pool::read_blob(const Bytes& tag, Bytes* out) const {
  Blob b;
  {
    // Only the entry list is copied under the lock; it must be released before reassemble(), which
    // takes it again.
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = blobs_.find(tag);
    if (it == blobs_.end()) return false;
    b = it->second;
  }
  *out = reassemble(b.entries, b.length);
  return true;
}

// Describes a BLOB as consecutive runs without copying data: a run points at the pool's own bytes
// or has a null pointer and a fill byte. The pointers must not be used after the pool is gone.
// False means an unknown tag, a missing blocklet or meta-data, whose records can lie anywhere;
// runs may then be partly filled and length is not set.
bool FakeBnp4Pool::blob_runs(const Bytes& tag, std::vector<Run>* runs, uint64_t* length) const {
  runs->clear();
  std::lock_guard<std::mutex> hold(mutex_);
  auto b = blobs_.find(tag);
  if (b == blobs_.end()) return false;
  const uint64_t total = b->second.length;
  uint64_t at = 0;
  for (const auto& e : b->second.entries) {
    if ((e.flags & BP_PARSED_BLOCKLET_META_DATA) != 0) return false;
    Run run{at, 0, nullptr, static_cast<uint8_t>(e.pattern)};
    if ((e.flags & BP_PARSED_BLOCKLET_PATTERN) != 0) {
      run.length = e.length;
    } else {
      auto it = blocklets_.find(e.key);
      if (it == blocklets_.end()) return false;
      run.data = it->second.data.data();
      run.length = it->second.data.size();
    }
    // Cuts the last run at the BLOB's length: two blocklets of 60 in a BLOB of 100 give runs of 60
    // and 40. at never passes total, so the difference cannot wrap.
    run.length = std::min(run.length, total - at);
    if (run.length == 0) continue;
    runs->push_back(run);
    at += run.length;
  }
  if (at < total) runs->push_back(Run{at, total - at, nullptr, 0});  // nothing covers the rest: zeros
  *length = total;
  return true;
}

bool FakeBnp4Pool::read_blob(const Bytes& tag, std::string* out) const {
  Blob b;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = blobs_.find(tag);
    if (it == blobs_.end()) return false;
    b = it->second;
  }
  // Filled with zeros first, as reassemble_into() writes only what entries cover; the bytes then
  // go directly into the string without a second buffer.
  out->assign(b.length, '\0');
  reassemble_into(b.entries, b.length, reinterpret_cast<uint8_t*>(out->data()));
  return true;
}

// The caller owns the result until it is passed to a FakeBnp4Pool. Of these values the fakes here
// read 4, the largest stitched piece of 32768 bytes, and 7, where 1 makes tags from the blocklet
// hashes.
bp_settings_t* Bnp4PoolSettings() {
  bp_settings_t* s = bp_settings_create();
  bp_settings_set_int(s, 1, 5);
  bp_settings_set_int(s, 2, 8192);
  bp_settings_set_int(s, 3, 16384);
  bp_settings_set_int(s, 4, 32768);
  bp_settings_set_int(s, 5, BV_COMPRESS_LZJB);
  bp_settings_set_int(s, 6, 0);
  bp_settings_set_int(s, 7, 1);
  return s;
}

}  // namespace vvtest
