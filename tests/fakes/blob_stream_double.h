// An in-memory stand-in of the pool's BLOB streams (tests and benchmarks
// only): stored BLOBs by tag, retrieves with seek and read, stores with
// writes at any position, seeks, range appends from stored BLOBs, tags,
// finish, cancel and operation statistics. A stored BLOB's tag is the
// first tag-width bytes of the SHA-256 digest of its bytes. What the
// stores did is recorded so that tests can see the order in which work
// reached them; failures can be injected. Safe for several connections
// at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob_ports.h"

namespace vvtest {

// Bytes a retrieve reads: held whole, or read in place from elsewhere.
class BlobSource {
 public:
  virtual ~BlobSource() = default;
  virtual uint64_t size() const = 0;
  virtual void copy(uint64_t at, uint64_t n, void* out) const = 0;
};

// A source holding bytes.
std::shared_ptr<const BlobSource> blob_source_of(std::string bytes);

class MemoryBlobStore : public bp::StreamBlobSession {
 public:
  explicit MemoryBlobStore(uint32_t tag_width) : tag_width_(tag_width) {}

  error_stack* open_retrieve(bv_log* log, const uint8_t* tag, uint32_t width, uint32_t buffer_mode,
                             bv_observe_t* observe, std::unique_ptr<bp::RetrieveStream>* out) override;
  error_stack* create_store(bv_log* log, const bp_store_options& options, const bp_store_flags& flags,
                            bv_observe_t* observe, std::unique_ptr<bp::StoreStream>* out) override;

  uint32_t tag_width() const { return tag_width_; }
  // The tag the store gives to bytes.
  std::string tag_of(const std::string& bytes) const;
  // Stores bytes as a BLOB (corrupt: range appends need allow-corrupt);
  // returns its tag.
  std::string put(std::string bytes, bool corrupt = false);
  // Stores bytes under a tag of the caller's choice: a BLOB whose data no
  // longer matches its tag.
  void put_as(const std::string& tag, std::string bytes);
  bool has(const std::string& tag) const;
  bool corrupt(const std::string& tag) const;
  std::string get(const std::string& tag) const;
  size_t blob_count() const;

  // What the stores did, in order: "create", "write N", "seek P",
  // "range N", "flush", "tag", "finish", "cancel".
  std::vector<std::string> events() const;
  void clear_events();
  // The options and flags the last store was created with.
  bp_store_options last_options() const;
  bp_store_flags last_flags() const;
  int cancelled() const;
  int finished() const;
  // Retrieves and stores not yet ended.
  int open_streams() const;
  // Waits up to 5 s until every stream has ended (a server ends its side
  // after it replied); whether they all did.
  bool wait_streams_ended() const;

  // Where retrieves look for a tag this store does not hold (the BLOBs
  // another part of the engine stored); null when it has none either.
  void set_fallback(std::function<std::shared_ptr<const BlobSource>(const std::string& tag)> fallback);

  // Retrieves report bytes below end as known not to compress (whatever
  // they are); 0, the default, reports none.
  void set_incompressible_below(uint64_t end);
  uint64_t incompressible_below() const;

  // Injected failures: the next store's write fails with the code, the
  // next store's operation statistics fail, the next create fails.
  void fail_next_write(int32_t code);
  void fail_statistics(bool fail);
  void fail_next_create(int32_t code);
  // Retrieves fail (with the code) every read that reaches offset.
  void fail_reads_from(uint64_t offset, int32_t code);
  // The code and offset of that failure; code 0 when none is set.
  std::pair<int32_t, uint64_t> read_failure() const;
  // Bytes all retrieves have read so far.
  uint64_t bytes_read() const;
  void count_read(uint64_t n);

  // For the streams.
  void record(const std::string& event);
  void stream_ended(bool cancelled, bool finished);
  int32_t take_write_failure();
  bool statistics_fail() const;

 private:
  mutable std::mutex mutex_;
  uint32_t tag_width_;
  std::map<std::string, std::pair<std::shared_ptr<const std::string>, bool>> blobs_;  // tag -> bytes, corrupt
  std::vector<std::string> events_;
  bp_store_options options_;
  bp_store_flags flags_;
  int cancelled_ = 0;
  int finished_ = 0;
  int open_ = 0;
  int32_t write_failure_ = 0;
  int32_t create_failure_ = 0;
  int32_t read_failure_ = 0;
  uint64_t read_failure_at_ = 0;
  bool statistics_failure_ = false;
  uint64_t incompressible_below_ = 0;
  uint64_t bytes_read_ = 0;
  std::function<std::shared_ptr<const BlobSource>(const std::string&)> fallback_;
};

}  // namespace vvtest
