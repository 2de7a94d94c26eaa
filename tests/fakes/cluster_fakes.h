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

struct bv_range_list;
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
  error_stack* resize(bv_log*, uint64_t count) override {
    objects = count;
    return nullptr;
  }
  uint64_t object_count() override { return objects.load(); }
  uint64_t memory_size() override { return 0; }
  int outstanding() const { return outstanding_.load(); }
  std::atomic<uint64_t> objects{0};
  std::atomic<uint64_t> gets{0};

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
  error_stack* read_body_range(bv_log* log, uint32_t number, uint64_t offset, uint64_t length, void* buffer,
                               uint64_t* read) override;
  error_stack* truncate_body(bv_log* log, bp_cluster* cluster) override;
  error_stack* drain() override {
    ++drains;
    return nullptr;
  }
  bool is_progressing() override { return true; }
  // The reclaim's question: answered from going_down, counted.
  bool writes_going_down() override {
    ++going_down_looks;
    return going_down.load();
  }
  std::atomic<bool> going_down{false};
  std::atomic<int> going_down_looks{0};
  uint64_t memory_size() override { return 0; }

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
  std::atomic<int> range_reads{0};
  std::atomic<int> truncates{0};
  std::atomic<int> drains{0};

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

// The six flags of every cluster in memory, cut into runs of run_length()
// clusters like the real table: runs are "read" (counted in run_reads)
// into a cache the first time they are needed, may be pinned, and can be
// dropped again (DropCachedRuns) so that cheap tests answer 2. Bits of a
// run appear with the flags' defaults (Corrupt set, the others clear).
// Every set_flags call is recorded.
class RecordingClusterTable : public bp::ClusterTable {
 public:
  struct Call {
    uint32_t number, flags, mask, tag;
  };
  explicit RecordingClusterTable(uint32_t run_length = 3968) : run_length_(run_length) {}
  error_stack* set_flags(bv_log* log, uint32_t number, uint32_t flags, uint32_t mask, uint32_t tag) override;
  uint32_t highest_cluster() override;
  uint32_t run_length() override { return run_length_; }
  error_stack* test_flag(bv_log* log, uint32_t number, uint32_t mask, bool all, bool* out) override;
  int test_cached(uint32_t number, uint32_t mask, bool all) override;
  error_stack* update_flag(bv_log* log, uint32_t number, uint32_t flag, bool value, bool* changed) override;
  error_stack* find(bv_log* log, uint32_t first, uint32_t last, uint32_t mask, bool value, uint32_t* out) override;
  void locate(uint32_t number, uint32_t* run_first, uint32_t* bit) override;
  error_stack* best_run(bv_log* log, const bv_range_list* exclusions, uint32_t flag, bool value, uint32_t* first,
                        uint32_t* count) override;
  error_stack* pin_runs(bv_log* log, uint32_t first, uint32_t last, uint32_t flag, bool pinned) override;
  error_stack* next_flagged(bv_log* log, uint32_t after, uint32_t mask, uint32_t* out) override;
  error_stack* count_flagged(bv_log* log, uint32_t after, uint32_t mask, uint64_t* out) override;
  uint64_t disk_size() override { return 0; }
  uint64_t memory_size() override { return 0; }

  std::vector<Call> calls();
  // Sets flags directly (not recorded), raising the highest cluster.
  void Put(uint32_t number, uint32_t flags, uint32_t mask);
  uint32_t Flags(uint32_t number);
  void SetHighest(uint32_t highest);
  // Forgets every cached run that is not pinned.
  void DropCachedRuns();
  std::vector<std::pair<uint32_t, uint32_t>> PinnedRuns();  // (flag, run first cluster)
  // Runs inside set_flags (the cache calls it with its mutex held).
  std::function<void(uint32_t)> hook;
  // Fails the next n calls of test_flag, find, best_run and pin_runs.
  std::atomic<int> fail{0};
  std::atomic<int> run_reads{0};

 private:
  uint32_t FlagsLocked(uint32_t number);
  void Cache(uint32_t flag, uint32_t number);
  bool Cached(uint32_t flag, uint32_t number);
  bool Failing();
  uint32_t RunCount();
  std::mutex mutex_;
  uint32_t run_length_;
  uint32_t highest_ = 0;
  std::map<uint32_t, uint8_t> flags_;                   // set explicitly; others default
  std::set<std::pair<uint32_t, uint32_t>> cached_;      // (flag, run index)
  std::set<std::pair<uint32_t, uint32_t>> pinned_;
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
  // Numbers counted up from 1000.
  error_stack* allocate(uint32_t n, uint32_t* fill, bv_array* numbers) override;
  void give_back(uint32_t, const bv_array*, bool) override {}
  void free_number(uint32_t, bool) override {}
  error_stack* check_reusable(bv_log*, uint32_t, bool) override { return nullptr; }
  std::vector<Call> calls();
  void FailNext(int n) { fail_ = n; }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::atomic<int> fail_{0};
  uint32_t next_ = 1000;
};

// Records what an operation opens, closes and releases.
class RecordingJournal : public bp::SessionJournal {
 public:
  struct Call {
    std::string what;  // "open", "close", "release"
    std::vector<uint32_t> numbers;
  };
  error_stack* open_clusters(bv_log* log, const bv_array* numbers) override;
  error_stack* close_clusters(bv_log* log, const bv_array* numbers) override;
  void release_closed(const bv_array* numbers) override;
  std::vector<Call> calls();
  // Clusters open now.
  std::set<uint32_t> open();
  // The next n opens fail with code 10007.
  std::atomic<int> fail_opens{0};

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::set<uint32_t> open_;
};

// Records the index entries compaction removes.
class RecordingIndexEntries : public bp::BlockletIndexEntries {
 public:
  error_stack* remove(bv_log*, const uint8_t* hash, uint32_t cluster) override {
    std::lock_guard<std::mutex> hold(mutex_);
    removed.emplace_back(Bytes(hash, hash + 16), cluster);
    return nullptr;
  }
  std::vector<std::pair<Bytes, uint32_t>> removed;

 private:
  std::mutex mutex_;
};

// A liberation filter that sets the reference count of the listed
// blocklet numbers to 0 and records the clusters it saw.
class RecordingLiberationFilter : public bp::LiberationFilter {
 public:
  error_stack* apply(bv_log* log, bp_cluster* cluster, bp_statistics_t* stats) override;
  std::vector<uint32_t> unreferenced;
  std::vector<uint32_t> seen;
};

class FakeMasterJournal : public bp::MasterJournalClusters {
 public:
  bool incomplete() override { return is_incomplete; }
  bv_array* clusters() override;
  bool is_incomplete = false;
  std::vector<uint32_t> numbers;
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
  int64_t lookup(uint32_t number) override { return number <= highest ? number - 1 : -1; }
  uint64_t disk_size() override { return 0; }
  uint64_t memory_size() override { return 0; }
  void settings_changed() override {}
  // Every number up to highest (all) or up to valid.
  error_stack* iterate(uint32_t highest, bool all, Iterator** out) override;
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
  // Puts a made cluster on "disk": its body padded, its record and body
  // stored for its number.
  void Put(bp_cluster* cluster);
  // Clusters 1 .. count are the stored ones.
  void SetStored(uint32_t count);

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
