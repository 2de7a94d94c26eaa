// A stand-in (tests only) for the local engine behind the BNP4 target
// until the real one lands: an in-memory pool of blocklets by hash and
// length and of BLOBs by tag, with the parsed store, the blocklet matcher,
// the tag calculator, the stitch master, the store by tag and the parsed
// retrieve over it. Stored blocklets are kept plain (compressed data is
// unpacked and checked on the way in); a BLOB is its list of entries, and
// reads back by putting the meta-data records at their offsets and the
// data blocklets in the gaps, as a retrieve does. The pool locks itself, so
// sessions on several threads share it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "revireraz/lib/wire/bp_bnp4_ports.h"

struct bp_settings_t;
struct bp_statistics_t;

namespace vvtest {

// The pool's settings (server defaults: Flex5 8 KiB/16 KiB/32 KiB, MD5,
// tags as hashes of the hashes, LZJB).
bp_settings_t* Bnp4PoolSettings();

using Bytes = std::vector<uint8_t>;

class FakeBnp4Pool {
 public:
  // Takes the settings (BLOBTag, HashFunction, lengths, menu counts).
  explicit FakeBnp4Pool(bp_settings_t* settings);
  ~FakeBnp4Pool();
  FakeBnp4Pool(const FakeBnp4Pool&) = delete;
  FakeBnp4Pool& operator=(const FakeBnp4Pool&) = delete;

  const bp_settings_t* settings() const { return settings_; }
  bp_statistics_t* statistics() { return statistics_; }

  // A new session on the pool (the caller deletes it).
  std::unique_ptr<bp::Bnp4Session> session();

  struct Entry {
    std::string key;  // hash bytes, then the length as 4 big-endian bytes
    uint32_t flags;
    uint64_t length;
    uint64_t unfiltered_length;
    uint32_t pattern;
  };
  struct Blob {
    std::vector<Entry> entries;
    uint64_t length = 0;
    uint32_t flags = 0;
    uint32_t references = 1;
    bool corrupt = false;
  };

  // The BLOB's bytes as a retrieve gives them back; false without it.
  bool read_blob(const Bytes& tag, Bytes* out) const;
  bool read_blob(const Bytes& tag, std::string* out) const;
  // The BLOB as runs of bytes read in place (stored blocklets never move or
  // change), for reads that should not assemble it first; false without
  // the BLOB, or when meta-data records or lost blocklets make read_blob's
  // assembly necessary. Runs are in order, cover [0, length) and point
  // into the pool (data) or repeat one byte (data null).
  struct Run {
    uint64_t offset;
    uint64_t length;
    const uint8_t* data;
    uint8_t pattern;
  };
  bool blob_runs(const Bytes& tag, std::vector<Run>* runs, uint64_t* length) const;
  bool has_blob(const Bytes& tag) const;
  Blob blob(const Bytes& tag) const;
  // Adds a stored blocklet (its plain data) or a BLOB directly.
  void put_blocklet(const bp_parsed_blocklet& b, const uint8_t* data, bool no_share = false);
  void put_blob(const Bytes& tag, Blob blob);
  size_t blocklet_count() const;
  // Lookups made by matchers; data blocklets stored; by-hash stores.
  uint64_t lookups() const { return lookups_; }
  uint64_t data_stores() const { return data_stores_; }
  uint64_t hash_stores() const { return hash_stores_; }
  // Failure injection: the next parsed store fails its finish, a by-hash
  // store finds nothing although the matcher found it, a retrieve job
  // fails.
  std::atomic<bool> fail_finish{false};
  std::atomic<bool> lose_next_match{false};
  std::atomic<bool> fail_retrieve{false};
  std::atomic<bool> log_blob_operations{false};
  // The data store that fails ("Fake pool: store of data failed.", 10007):
  // the one after this many more succeed; -1: none.
  std::atomic<int64_t> fail_data_after{-1};
  // Runs before each data store, on the storing thread (tests hold the
  // store with it); set before the exchange starts.
  std::function<void()> before_data_store;

  // Used by the pool's parts.
  struct Stored {
    Bytes data;
    uint32_t cluster;
    bool no_share;
  };
  bool find(const std::string& key, Stored* out) const;
  // Whether the blocklet is stored, without copying its data.
  bool contains(const std::string& key, uint32_t* cluster = nullptr, bool* no_share = nullptr) const;
  void store(const std::string& key, const uint8_t* data, uint64_t length);
  void finish_blob(const Bytes& tag, Blob blob);
  Bytes reassemble(const std::vector<Entry>& entries, uint64_t length) const;
  void reassemble_into(const std::vector<Entry>& entries, uint64_t length, uint8_t* out) const;
  uint64_t next_sequence() { return ++sequence_; }
  std::atomic<uint64_t> lookups_{0}, data_stores_{0}, hash_stores_{0};

 private:
  bp_settings_t* settings_;
  bp_statistics_t* statistics_;
  mutable std::mutex mutex_;
  std::map<std::string, Stored> blocklets_;
  std::map<Bytes, Blob> blobs_;
  uint32_t next_cluster_ = 1;
  uint64_t in_cluster_ = 0;
  std::atomic<uint64_t> sequence_{0};
};

// The key of a parsed blocklet in the pool.
std::string fake_key(const bp_parsed_blocklet& b);

}  // namespace vvtest
