// Stand-ins (tests only) for the engine parts the cluster cache drives until
// the real ones land: an in-memory cluster queue that keeps serialised
// header records and body bytes, a pool that makes cluster objects, a
// recording cluster table and allocator, a body tree and header log that
// only count, a recording quarantine, a plain blocklet map, a BLOB budget
// and an integrity state. Each one locks itself, so the thread tests can
// share them. Also: settings of a tiny pool and a log that keeps messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "revireraz/lib/bp_quarantine_port.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"

struct bp_states;
struct bp_statistics_t;
struct bv_log;
struct error_stack;

namespace vvtest {

// Starts the foundation library once per process (metrics, memory, locks).
void ClusterTestInit();

using Bytes = std::vector<uint8_t>;

// Settings of a tiny pool: blocklets of at most 192 bytes (mean 128), 1 KiB
// bodies, MD5 hashes, no compression, headers rounded up to 512 bytes,
// transfer unit 512. Destroy with bp_settings_destroy.
bp_settings_t* TinySettings();

// A log whose messages (level, text) are kept.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  bv_log* log() { return log_; }
  std::vector<std::string> messages(int level = -1) const;
  size_t count(const std::string& text) const;
  void clear();

 private:
  static void Collect(void* user, int level, const char*, const char*, const char*, const char*, unsigned,
                      const char* message);
  bv_log* log_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> messages_;
};

class FakeClusterPool : public bp::ClusterPool {
 public:
  FakeClusterPool(const bp_settings_t* settings, bp_states* states) : settings_(settings), states_(states) {}
  bp_cluster* get(uint32_t number, bool fresh) override;
  void put(bp_cluster* cluster) override;
  int outstanding() const { return outstanding_.load(); }

 private:
  const bp_settings_t* settings_;
  bp_states* states_;
  std::atomic<int> outstanding_{0};
};

// Header records and bodies in memory, as the queue would leave them on
// disk once every write is done.
class MemoryClusterQueue : public bp::ClusterQueue {
 public:
  MemoryClusterQueue(bp::ClusterPool* pool, const bp_settings_t* settings, bp_states* states)
      : pool_(pool), settings_(settings), states_(states) {}
  error_stack* read_header(bv_log* log, uint32_t number, bp_cluster** out) override;
  error_stack* read_body(bv_log* log, bp_cluster* cluster, bp_cluster_body* body) override;
  error_stack* write_header(bv_log* log, bp_cluster* cluster) override;
  error_stack* write_body(bv_log* log, bp_cluster* cluster, bp_cluster_body* body, bool preallocated,
                          bool shrunk) override;
  error_stack* shrink_allocate_body(bv_log* log, uint32_t number) override;
  error_stack* delete_temporary_body(bv_log* log, uint32_t number) override;
  error_stack* flush_cluster(uint32_t number) override;
  bool has_pending(uint32_t number) override;

  void PutRecord(uint32_t number, Bytes record);
  void PutBody(uint32_t number, Bytes body);
  bool HasRecord(uint32_t number);
  Bytes Record(uint32_t number);
  Bytes Body(uint32_t number);
  void SetPending(uint32_t number, bool pending);
  // The next n writes (header or body) are refused with code 10007.
  void RefuseWrites(int n) { refuse_writes_ = n; }
  // Runs (outside the queue's lock) at the start of every header read.
  void OnReadHeader(std::function<void(uint32_t)> hook);

  std::atomic<int> header_reads{0};
  std::atomic<int> body_reads{0};
  std::atomic<int> header_writes{0};
  std::atomic<int> body_writes{0};
  std::atomic<int> refused{0};
  std::atomic<int> temporary_deletes{0};
  std::atomic<int> flushes{0};
  std::atomic<int> shrink_allocates{0};

 private:
  bool Refuse();
  bp::ClusterPool* pool_;
  const bp_settings_t* settings_;
  bp_states* states_;
  std::mutex mutex_;
  std::map<uint32_t, Bytes> records_;
  std::map<uint32_t, Bytes> bodies_;
  std::set<uint32_t> pending_;
  std::atomic<int> refuse_writes_{0};
  std::function<void(uint32_t)> on_read_header_;
};

class RecordingClusterTable : public bp::ClusterTable {
 public:
  struct Call {
    uint32_t number, flags, mask, tag;
  };
  error_stack* set_flags(bv_log* log, uint32_t number, uint32_t flags, uint32_t mask, uint32_t tag) override;
  std::vector<Call> calls();
  // Runs inside set_flags (the cache calls it with its mutex held).
  std::function<void(uint32_t)> hook;

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

class RecordingAllocator : public bp::ClusterAllocator {
 public:
  struct Call {
    uint32_t number;
    bool reusable;
    uint32_t tag;
  };
  error_stack* set_reusable(bv_log* log, uint32_t number, bool reusable, uint32_t tag) override;
  std::vector<Call> calls();
  void FailNext(int n) { fail_ = n; }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::atomic<int> fail_{0};
};

class FakeBodyTree : public bp::ClusterBodyTree {
 public:
  error_stack* prepare(bv_log* log, uint32_t number) override;
  error_stack* quarantine_attach(bv_quarantine_event* event, bv_log* log, uint32_t number) override;
  std::atomic<uint32_t> prepared_up_to{0};
  std::atomic<bool> fail_prepare{false};
  bp::QuarantinePort* quarantine = nullptr;
};

class FakeHeaderLog : public bp::ClusterHeaderLog {
 public:
  uint32_t valid_count() override { return valid; }
  uint32_t highest_cluster() override { return highest; }
  error_stack* quarantine_attach_entry(bv_quarantine_event* event, bv_log* log, uint32_t number) override;
  uint32_t valid = 0;
  uint32_t highest = 0;
  bp::QuarantinePort* quarantine = nullptr;
};

class RecordingQuarantine : public bp::QuarantinePort {
 public:
  struct Event {
    std::string name;
    std::vector<std::pair<std::string, uint64_t>> items;
    bool ended = false;
  };
  error_stack* create_event(bv_log* log, const char* name, bv_quarantine_event** event) override;
  error_stack* attach(bv_quarantine_event* event, bv_log* log, const char* description, const void* data,
                      uint64_t size) override;
  error_stack* end_event(bv_quarantine_event* event, bv_log* log, uint64_t* bytes) override;
  std::vector<Event> events();

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

class PlainBlockletMap : public bp::BlockletMap {
 public:
  void insert(uint64_t prefix, uint32_t cluster) override;
  bool remove(uint64_t prefix, uint32_t cluster) override;
  uint64_t lookup(uint64_t prefix, bv_array* clusters) override;
  uint64_t count() override;
  uint64_t memory() override;
  void for_each(void* context, bool (*visit)(void* context, uint64_t prefix, uint32_t cluster)) override;

 private:
  std::mutex mutex_;
  std::multimap<uint64_t, uint32_t> pairs_;
};

class PlainBlockletMapMaker : public bp::BlockletMapMaker {
 public:
  error_stack* create(uint64_t entries, bv_log* log, bp::BlockletMap** out) override;
  uint64_t memory_for(uint64_t entries) override { return 64 + entries / 64; }
  std::atomic<int> made{0};
  std::atomic<bool> fail{false};
};

class FakeBudget : public bp::BlobBudget {
 public:
  explicit FakeBudget(int allowed) : allowed(allowed) {}
  bool check_operation(uint32_t kind) override { return kind == 0 && allowed.load() > 0; }
  void spend_operation(uint32_t) override { allowed.fetch_sub(1); }
  std::atomic<int> allowed;
};

class FakeIntegrity : public bp::IntegrityState {
 public:
  bool needs_check(bp_cluster* cluster) override;
  void set_tag(bp_cluster* cluster) override;
  void MarkStale(uint32_t number);
  std::vector<uint32_t> tagged();

 private:
  std::mutex mutex_;
  std::set<uint32_t> stale_;
  std::vector<uint32_t> tagged_;
};

// Every fake together, with the ports record the cache takes.
struct FakeClusterStore {
  FakeClusterStore(const bp_settings_t* settings, bp_states* states);
  bp_cluster_store_ports ports();

  FakeClusterPool pool;
  MemoryClusterQueue queue;
  RecordingClusterTable table;
  RecordingAllocator allocator;
  FakeBodyTree body_tree;
  FakeHeaderLog header_log;
  RecordingQuarantine quarantine;
  PlainBlockletMapMaker map_maker;
  bool with_quarantine = true;
};

// The serialised record of a cluster (bp_cluster_header_record_size bytes).
Bytes SerialiseRecord(bp_cluster* cluster);
// The cluster's padded body bytes.
Bytes BodyBytes(bp_cluster* cluster);

}  // namespace vvtest
