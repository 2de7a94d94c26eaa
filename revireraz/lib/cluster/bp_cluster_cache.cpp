#include "revireraz/lib/cluster/bp_cluster_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_cache.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_quarantine_port.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache_index.h"
#include "revireraz/lib/cluster/bp_cluster_creator.h"

namespace {

constexpr uint32_t kMagic1 = 0xD732BACF;
constexpr uint32_t kMagic2 = 0xE79AD5EE;
constexpr uint32_t kDead1 = 0x28CD4530;
constexpr uint32_t kDead2 = 0x18652A11;
constexpr uint64_t kBodyWaitSliceMs = 1000;
constexpr uint64_t kDefaultBodyWaitLimitMs = 30000;
constexpr uint32_t kBodyBits = BP_CLUSTER_BODY_MODIFIED | BP_CLUSTER_BODY_TO_WRITE;

// Cache mutexes this thread holds: a thread that holds one must never wait
// for a cluster lock.
thread_local int t_cache_mutexes_held = 0;

// One cached cluster, as of its last check-in.
struct Entry {
  uint32_t number = 0;  // read by walks that do not hold the cluster's lock
  bp_cluster* cluster = nullptr;
  uint8_t reuse_state = 0;
  bool is_new = false;
  uint32_t blocklet_count = 0;
  uint64_t referenced = 0;
  uint64_t used_end = 0;
  uint64_t body_end = 0;
  uint32_t corrupt_count = 0;
};

constexpr uint32_t kUsageGroups[3] = {BP_STAT_CLUSTER_USAGE_REFERENCED, BP_STAT_CLUSTER_USAGE_TRUNCATED,
                                      BP_STAT_CLUSTER_USAGE_SERIALSED};
constexpr uint32_t kUsageCounts[3] = {BP_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT,
                                      BP_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT,
                                      BP_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT};

}  // namespace

struct bp_cluster_cache {
  uint32_t magic1 = kMagic1;
  bv_mutex* mutex = nullptr;
  std::atomic<bool> open{false};  // set under mutex once everything is built
  condition* released = nullptr;  // broadcast whenever a cluster lock is released
  mutex_space* locks = nullptr;
  bp_cluster_store_ports ports;
  bp_cluster_creator* creator = nullptr;
  const bp_settings_t* settings = nullptr;
  bp_states* states = nullptr;
  bp_statistics_t* stats = nullptr;
  bv_log* log = nullptr;
  // Guarded by mutex from here on.
  uint64_t body_in_use = 0;
  uint64_t body_budget = 0;
  uint64_t header_capacity = 0;
  uint64_t body_size = 0;
  bv_cache* headers = nullptr;  // cluster number -> Entry
  bv_cache* bodies = nullptr;   // cluster number -> cluster number, complete clusters only
  bp_cluster_cache_index* index = nullptr;
  bool too_small_warned = false;
  uint64_t body_wait_limit_ms = kDefaultBodyWaitLimitMs;
  uint32_t magic2 = kMagic2;
};

namespace {

void Lock(bp_cluster_cache* c) {
  bv_mutex_lock(c->mutex);
  ++t_cache_mutexes_held;
}

void Unlock(bp_cluster_cache* c) {
  --t_cache_mutexes_held;
  bv_mutex_unlock(c->mutex);
}

class Held {
 public:
  explicit Held(bp_cluster_cache* c) : c_(c) { Lock(c_); }
  ~Held() { Unlock(c_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  bp_cluster_cache* c_;
};

// Releases the cache mutex for a scope (the caller holds it).
class Released {
 public:
  explicit Released(bp_cluster_cache* c) : c_(c) { Unlock(c_); }
  ~Released() { Lock(c_); }
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

 private:
  bp_cluster_cache* c_;
};

bool LockCluster(bp_cluster_cache* c, uint32_t number, bool wait) {
  if (!wait) return mutex_space_try_lock(c->locks, kMutexLockExclusive, &number);
  BV_ASSERT(t_cache_mutexes_held == 0, "A cluster lock must not be waited for while holding the cluster cache mutex.");
  mutex_space_lock(c->locks, kMutexLockExclusive, &number);
  return true;
}

// Releases a cluster lock and wakes everyone waiting for room.
void ReleaseCluster(bp_cluster_cache* c, uint32_t number, bool mutex_held) {
  mutex_space_unlock(c->locks, kMutexLockExclusive, &number);
  if (mutex_held) {
    condition_broadcast(c->released);
    return;
  }
  Held hold(c);
  condition_broadcast(c->released);
}

Entry* Peek(bp_cluster_cache* c, uint32_t number) { return static_cast<Entry*>(bv_cache_peek(c->headers, &number)); }

uint64_t TimeMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

error_stack* ResourceError(const char* line) {
  error_stack* e = errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "%s", line);
  errstack_add(e, "Out of memory or other system resources.");
  return e;
}

void GiveBodyBack(bp_cluster_cache* c) {
  if (c->body_in_use < c->body_size) BV_FAIL("Cluster body budget is below one body.");
  c->body_in_use -= c->body_size;
}

void LeaveBodyCache(bp_cluster_cache* c, uint32_t number) {
  if (bv_cache_peek(c->bodies, &number) == nullptr) BV_FAIL("Cluster not in data cache.");
  bv_cache_remove(c->bodies, &number);
}

// Writes the body part of a write-back (mutex held). copy: the cluster keeps
// its body and a copy is queued; otherwise the body itself is queued and the
// cluster becomes incomplete.
error_stack* WriteBody(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster, bool copy) {
  uint32_t bits = bp_cluster_get_modified(cluster);
  bool was_complete = bp_cluster_is_complete(cluster);
  uint32_t number = bp_cluster_get_number(cluster);
  if (bits & BP_CLUSTER_BODY_MODIFIED) {
    bp_cluster_pad_body(cluster);
    bp_cluster_body* body = nullptr;
    if (copy) {
      if (error_stack* e = bp_cluster_body_duplicate(c->stats, log, BP_BODY_REF_WRITE_COPY,
                                                     bp_cluster_get_body(cluster), &body))
        return e;
    } else {
      body = bp_cluster_detach_body(cluster);
    }
    bool preallocated = c->ports.preallocator != nullptr && (bits & BP_CLUSTER_BODY_SHRUNK) == 0;
    bool shrunk = (bits & BP_CLUSTER_BODY_SHRUNK) != 0;
    error_stack* e = nullptr;
    {
      Released unlocked(c);
      e = c->ports.queue->write_body(log, cluster, body, preallocated, shrunk);
    }
    if (e != nullptr) {
      if (copy) {
        bp_cluster_body_destroy(body);
      } else {
        error_stack* again = bp_cluster_attach_body(cluster, log, c->stats, body, false, nullptr);
        if (again != nullptr) BV_FAIL("This can't fail.");
      }
      bp_cluster_header_restore_modified(bp_cluster_get_header(cluster), bits);
      return e;
    }
    bits = (bits & ~(kBodyBits | BP_CLUSTER_BODY_SHRUNK)) | BP_CLUSTER_HEADER_MODIFIED;
  } else if (bits & BP_CLUSTER_BODY_TO_WRITE) {
    if (c->ports.preallocator != nullptr) {
      error_stack* e = nullptr;
      {
        Released unlocked(c);
        e = c->ports.queue->shrink_allocate_body(log, number);
      }
      if (e != nullptr) return e;
    }
    if (was_complete) bp_cluster_body_destroy(bp_cluster_detach_body(cluster));
    bits &= ~BP_CLUSTER_BODY_TO_WRITE;
  } else {
    BV_FAIL("Cluster body hasn't been modified!");
  }
  bp_cluster_header_restore_modified(bp_cluster_get_header(cluster), bits);
  if (was_complete && !bp_cluster_is_complete(cluster)) {
    GiveBodyBack(c);
    LeaveBodyCache(c, number);
  }
  return nullptr;
}

// Queues what a modified cluster needs written (mutex held, cluster lock
// held). A refused write leaves the cluster modified, so nothing is lost.
error_stack* WriteBack(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster, bool copy) {
  if (!bp_cluster_is_modified(cluster)) return nullptr;
  if (bp_cluster_get_modified(cluster) & kBodyBits) {
    if (error_stack* e = WriteBody(c, log, cluster, copy)) return e;
  }
  if (bp_cluster_get_modified(cluster) & BP_CLUSTER_HEADER_MODIFIED) {
    bp_cluster_bump_header_sequence(cluster);
    error_stack* e = nullptr;
    {
      Released unlocked(c);
      e = c->ports.queue->write_header(log, cluster);
    }
    if (e != nullptr) return e;
  }
  bp_cluster_set_clean(cluster);
  return nullptr;
}

// Drops a cached body, writing it first when it changed (mutex held,
// cluster lock held).
error_stack* DropBody(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster) {
  if (bp_cluster_get_modified(cluster) & kBodyBits) {
    if (error_stack* e = WriteBody(c, log, cluster, false)) return e;
  } else {
    bp_cluster_body_destroy(bp_cluster_detach_body(cluster));
    GiveBodyBack(c);
    LeaveBodyCache(c, bp_cluster_get_number(cluster));
  }
  if (bp_cluster_is_complete(cluster)) BV_FAIL("Should be incomplete.");
  return nullptr;
}

// Makes room for one more body (mutex held). Takes bodies of clusters
// nobody holds; when every cached body is held it waits for a release, but
// not for ever.
error_stack* ReserveBody(bp_cluster_cache* c, bv_log* log) {
  uint64_t previous_in_use = UINT64_MAX;
  uint64_t waited_ms = 0;
  while (c->body_in_use + c->body_size > c->body_budget) {
    if (c->body_in_use == 0)
      return ResourceError("Cluster body cache is too small for one cluster body.");
    bool took = false;
    bv_cache_iterator it;
    bv_cache_iterator_init(c->bodies, BV_CACHE_ITERATE_FROM_BACK, &it);
    while (const void* value = bv_cache_iterator_next(&it)) {
      uint32_t number = *static_cast<const uint32_t*>(value);
      if (!LockCluster(c, number, false)) continue;
      Entry* entry = Peek(c, number);
      if (entry == nullptr) BV_FAIL("Cluster is in data cache so must be in header cache.");
      if (!bp_cluster_is_complete(entry->cluster))
        BV_FAIL("Cluster is in the data cache iterator so it must have cached data.");
      bv_cache_iterator_finalise(&it);
      error_stack* e = DropBody(c, log, entry->cluster);
      ReleaseCluster(c, number, true);
      if (e != nullptr) return e;
      took = true;
      break;
    }
    if (took) continue;
    bv_cache_iterator_finalise(&it);
    if (c->body_in_use == previous_in_use) {
      if (waited_ms >= c->body_wait_limit_ms) {
        error_stack* e = ResourceError("No cluster body could be released for another cluster body.");
        errstack_add(e, "Every cached cluster body is held; waited %lu ms.", static_cast<unsigned long>(waited_ms));
        return e;
      }
      uint64_t slice = std::min(kBodyWaitSliceMs, c->body_wait_limit_ms - waited_ms);
      uint64_t start = TimeMs();
      condition_timed_wait(c->released, slice);
      waited_ms += std::max<uint64_t>(TimeMs() - start, 1);
    }
    previous_in_use = c->body_in_use;
  }
  c->body_in_use += c->body_size;
  return nullptr;
}

// Takes a cached cluster out of the cache (mutex held, cluster lock held),
// writing it back first.
error_stack* EvictEntry(bp_cluster_cache* c, bv_log* log, uint32_t number) {
  Entry* entry = Peek(c, number);
  if (entry == nullptr) BV_FAIL("Cluster not in cache.");
  bp_cluster* cluster = entry->cluster;
  if (error_stack* e = WriteBack(c, log, cluster, false)) return e;
  if (bp_cluster_is_modified(cluster)) BV_FAIL("Cluster is modified.");
  if (bp_cluster_is_complete(cluster)) {
    bp_cluster_body_destroy(bp_cluster_detach_body(cluster));
    GiveBodyBack(c);
    LeaveBodyCache(c, number);
  }
  if (c->index != nullptr) bp_cluster_cache_index_remove_cluster(c->index, cluster);
  bv_cache_remove(c->headers, &number);
  c->ports.pool->put(cluster);
  return nullptr;
}

// Evicts one cluster nobody holds, least recently used first (mutex held).
// *evicted tells whether one went; the first error met is returned.
error_stack* EvictOne(bp_cluster_cache* c, bv_log* log, bool allow_modified, bool* evicted) {
  *evicted = false;
  error_stack* first = nullptr;
  std::set<uint32_t> tried;
  bool restart = true;
  while (restart && !*evicted) {
    restart = false;
    bv_cache_iterator it;
    bv_cache_iterator_init(c->headers, BV_CACHE_ITERATE_FROM_BACK, &it);
    while (const void* value = bv_cache_iterator_next(&it)) {
      const Entry* entry = static_cast<const Entry*>(value);
      uint32_t number = entry->number;
      if (tried.count(number) != 0) continue;
      if (!LockCluster(c, number, false)) continue;
      tried.insert(number);
      if (!allow_modified && bp_cluster_is_modified(entry->cluster)) {
        ReleaseCluster(c, number, true);
        continue;
      }
      bv_cache_iterator_finalise(&it);
      // The write-back releases the mutex: the walk starts again afterwards.
      error_stack* e = EvictEntry(c, log, number);
      ReleaseCluster(c, number, true);
      if (e == nullptr) {
        *evicted = true;
      } else {
        first = errstack_chain(first, e);
        restart = true;
      }
      break;
    }
    if (!restart && !*evicted) bv_cache_iterator_finalise(&it);
  }
  return first;
}

// Puts an entry into the header cache, making room first (mutex held).
error_stack* InsertEntry(bp_cluster_cache* c, bv_log* log, const Entry& entry) {
  while (bv_cache_used_count(c->headers) >= c->header_capacity) {
    bool evicted = false;
    error_stack* e = EvictOne(c, log, true, &evicted);
    if (bv_cache_used_count(c->headers) < c->header_capacity) {
      if (e != nullptr) {
        BP_LOG(log != nullptr ? log : c->log, LOG_WARNING,
               "Error removing a cluster from the cluster header cache. Ignored. %s",
               errstack_to_text(e, kErrstackSingleLine));
        errstack_destroy(e);
      }
      break;
    }
    if (e != nullptr) {
      errstack_add(e, "Error removing a cluster from the cluster header cache.");
      return e;
    }
    if (!c->too_small_warned) {
      c->too_small_warned = true;
      BP_LOG(log != nullptr ? log : c->log, LOG_WARNING, "Cluster header cache is too small.");
    }
    if (!evicted) condition_wait(c->released);
  }
  bv_cache_put(c->headers, &entry.number, &entry);
  return nullptr;
}

void FillUsage(Entry* entry, bp_cluster* cluster) {
  entry->blocklet_count = bp_cluster_get_blocklet_count(cluster);
  entry->referenced = bp_cluster_get_referenced_bytes(cluster);
  entry->used_end = bp_cluster_get_used_end(cluster);
  entry->body_end = bp_cluster_get_body_end(cluster);
  entry->corrupt_count = bp_cluster_get_corrupt_count(cluster);
}

// A header cache entry for the cluster, with the allocator and the table
// told of its state (mutex held).
error_stack* MakeEntry(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster, bool is_new, Entry* entry) {
  entry->number = bp_cluster_get_number(cluster);
  entry->cluster = cluster;
  entry->is_new = is_new;
  entry->reuse_state = is_new ? 0 : static_cast<uint8_t>(bp_cluster_get_reuse_state(cluster));
  FillUsage(entry, cluster);
  bool state_on = bp_states_get_store_compact_clusters(c->states, c->settings);
  bool setting_on = bp_settings_get_int(c->settings, 156) != 0;
  uint32_t tag = is_new ? BP_CACHE_TAG_NEW : entry->blocklet_count > 0 ? BP_CACHE_TAG_EXISTING : BP_CACHE_TAG_EXISTING_EMPTY;
  uint32_t allocator_tag = state_on != setting_on ? BP_CACHE_TAG_NEW : tag;
  uint32_t number = bp_cluster_get_number(cluster);
  bool reusable = (entry->reuse_state & BP_CLUSTER_FLAG_SKIP_REUSE) == 0;
  if (error_stack* e = c->ports.allocator->set_reusable(log, number, reusable, allocator_tag)) return e;
  return c->ports.table->set_flags(log, number, entry->reuse_state, is_new ? 0x3e : 0x1e, tag);
}

// Loads the body of a cached cluster (mutex held, cluster lock held).
// reindex: the cluster is in the cache index and goes back in with all its
// blocklets.
error_stack* LoadBody(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster, bool reindex) {
  if (error_stack* e = ReserveBody(c, log)) return e;
  error_stack* e = nullptr;
  {
    Released unlocked(c);
    if (reindex && c->index != nullptr) bp_cluster_cache_index_remove_cluster(c->index, cluster);
    bp_cluster_body* body = bp_cluster_body_create_empty();
    e = c->ports.queue->read_body(log, cluster, body);
    if (e == nullptr) e = bp_cluster_attach_body(cluster, log, c->stats, body, true, nullptr);
    if (e != nullptr) bp_cluster_body_destroy(body);
    if (reindex && c->index != nullptr) bp_cluster_cache_index_add_cluster(c->index, cluster, true);
  }
  if (e != nullptr) {
    GiveBodyBack(c);
    return e;
  }
  uint32_t number = bp_cluster_get_number(cluster);
  bv_cache_put(c->bodies, &number, &number);
  return nullptr;
}

error_stack* OpenLocked(bp_cluster_cache* c) {
  if (c->open) return nullptr;
  uint64_t capacity = bp_cluster_cache_header_capacity(c->settings, c->states, c->ports.map_maker);
  uint32_t aging = static_cast<uint32_t>(bp_settings_get_int(c->settings, 69));
  if (aging > BV_CACHE_NONE) aging = BV_CACHE_LRU;
  c->headers = bv_cache_create(capacity, 4, sizeof(Entry), aging);
  c->bodies = bv_cache_create(capacity, 4, 4, aging);
  c->header_capacity = capacity;
  c->body_in_use = 0;
  c->body_budget = static_cast<uint64_t>(bp_settings_get_int(c->settings, 26));
  c->body_size = static_cast<uint64_t>(bp_settings_get_int(c->settings, 23));
  error_stack* e = bp_wrapper_create_condition(c->mutex, &c->released);
  if (e == nullptr) e = bp_wrapper_create_mutex_space("clusters", 4, 1501, kMutexSpacePlain, &c->locks);
  if (e == nullptr)
    e = bp_cluster_creator_create(c->settings, c->states, c->stats, c->log, c->ports.header_log, c->ports.body_tree,
                                  c->ports.pool, &c->creator);
  if (e == nullptr && bp_cluster_cache_index_enabled(c->settings)) {
    if (c->ports.map_maker == nullptr)
      e = bp_error_create_not_supported("6F1B20C4", "The cluster cache index needs a blocklet map.");
    else
      e = bp_cluster_cache_index_create(c->settings, c->states, c->log, capacity, c->ports.map_maker, &c->index);
  }
  if (e != nullptr) {
    if (c->index != nullptr) bp_cluster_cache_index_destroy(c->index);
    if (c->creator != nullptr) bp_cluster_creator_destroy(c->creator);
    if (c->locks != nullptr) mutex_space_destroy(c->locks);
    if (c->released != nullptr) condition_destroy_free(c->released);
    bv_cache_destroy(c->bodies);
    bv_cache_destroy(c->headers);
    c->index = nullptr;
    c->creator = nullptr;
    c->locks = nullptr;
    c->released = nullptr;
    c->bodies = c->headers = nullptr;
    return e;
  }
  c->open = true;
  return nullptr;
}

error_stack* EnsureOpen(bp_cluster_cache* c) {
  if (c->open.load()) return nullptr;
  Held hold(c);
  return OpenLocked(c);
}

std::vector<uint8_t> SerialisedSettings(const bp_settings_t* settings) {
  std::vector<uint8_t> bytes;
  for (uint32_t n = 0; n < bp_settings_count(settings); ++n) {
    const bp_setting_t& value = bp_settings_value(settings, n);
    size_t at = bytes.size();
    bytes.resize(at + bp_setting_serialized_size(value));
    uint8_t* position = bytes.data() + at;
    bp_setting_serialize(value, &position);
  }
  return bytes;
}

// Captures evidence of new corruption in a quarantine event (cluster lock
// held, mutex not held). Failures are logged and dropped.
void CollectForensics(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster, const std::string& text) {
  uint32_t number = bp_cluster_get_number(cluster);
  bp::QuarantinePort* q = c->ports.quarantine;
  error_stack* e = c->ports.queue->flush_cluster(number);
  if (e != nullptr) errstack_add(e, "Error flushing cluster %u.", number);
  bv_quarantine_event* event = nullptr;
  if (e == nullptr) e = q->create_event(log, text.c_str(), &event);
  if (e == nullptr) e = c->ports.body_tree->quarantine_attach(event, log, number);
  if (e == nullptr) e = c->ports.header_log->quarantine_attach_entry(event, log, number);
  if (e == nullptr) {
    std::vector<uint8_t> settings = SerialisedSettings(c->settings);
    e = q->attach(event, log, "serialized settings", settings.data(), settings.size());
  }
  if (e == nullptr) e = bp_states_quarantine_attach(c->states, q, event, log);
  if (e == nullptr) {
    std::vector<uint8_t> statistics = bp_statistics_image(c->stats);
    e = q->attach(event, log, "serialized statistics", statistics.data(), statistics.size());
  }
  if (e == nullptr) e = bp_cluster_quarantine_attach(cluster, q, event, log, "new");
  if (event != nullptr) {
    uint64_t bytes = 0;
    error_stack* ended = q->end_event(event, log, &bytes);
    if (ended == nullptr && c->stats != nullptr)
      bp_statistics_add_pair(c->stats, log, BP_STAT_QUARANTINE_DISK, static_cast<int64_t>(bytes), BP_STAT_DISK,
                             static_cast<int64_t>(bytes));
    e = errstack_chain(e, ended);
  }
  if (e != nullptr) {
    errstack_add(e, "Error collecting corruption forensics for cluster %u.", number);
    BP_LOG(log, LOG_WARNING, "%s", errstack_to_text(e, kErrstackSingleLine));
    errstack_destroy(e);
  }
}

// Step by step check-out of an existing (not new) cluster (mutex held,
// cluster lock held). *cluster is NULL when none is to be given.
error_stack* CheckOutExisting(bp_cluster_cache* c, bv_log* log, bp::BlobBudget* budget, uint32_t number,
                              uint32_t flags, bp_cluster** cluster, bool* newly_cached) {
  *cluster = nullptr;
  *newly_cached = false;
  Entry* entry = static_cast<Entry*>((flags & BP_CHECK_OUT_NO_AGING) ? bv_cache_peek(c->headers, &number)
                                                                      : bv_cache_lookup(c->headers, &number));
  if (entry != nullptr && (flags & BP_CHECK_OUT_RELOAD)) {
    if (error_stack* e = EvictEntry(c, log, number)) return e;
    entry = nullptr;
  }
  if (entry != nullptr) {
    *cluster = entry->cluster;
    return nullptr;
  }
  if (flags & BP_CHECK_OUT_CACHED_ONLY) return nullptr;
  if (budget != nullptr) {
    bool full = bv_cache_used_count(c->headers) >= c->header_capacity;
    if (!budget->check_operation(0) && !full) {
      if (c->stats != nullptr) bp_statistics_add(c->stats, log, BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ, 1);
      return nullptr;
    }
    budget->spend_operation(0);
  }
  bp_cluster* read = nullptr;
  error_stack* e = nullptr;
  {
    Released unlocked(c);
    e = c->ports.queue->read_header(log, number, &read);
  }
  if (e != nullptr) return e;
  if (bp_states_get(c->states, BP_STATES_REFERENCE_COUNTS_SUSPECT) == 1)
    bp_cluster_blocklets_set_reference_count_override(bp_cluster_get_blocklets(read),
                                                      static_cast<uint64_t>(bp_settings_get_int(c->settings, 50)));
  Entry fresh;
  e = MakeEntry(c, log, read, false, &fresh);
  if (e == nullptr) e = InsertEntry(c, log, fresh);
  if (e != nullptr) {
    c->ports.pool->put(read);
    return e;
  }
  *cluster = read;
  *newly_cached = true;
  return nullptr;
}

// Creation of a new cluster by check-out (mutex held, cluster lock held).
error_stack* CheckOutNew(bp_cluster_cache* c, bv_log* log, uint32_t number, bp_cluster** cluster) {
  *cluster = nullptr;
  if (error_stack* e = ReserveBody(c, log)) return e;
  bp_cluster* created = nullptr;
  error_stack* e = bp_cluster_creator_create_cluster(c->creator, log, number, &created);
  if (e != nullptr) {
    GiveBodyBack(c);
    return e;
  }
  if (c->ports.preallocator != nullptr) e = c->ports.preallocator->claim(log, number);
  Entry entry;
  if (e == nullptr) e = MakeEntry(c, log, created, true, &entry);
  if (e == nullptr) e = InsertEntry(c, log, entry);
  if (e != nullptr) {
    bp_cluster_creator_abandon(c->creator, created);
    GiveBodyBack(c);
    return e;
  }
  bv_cache_put(c->bodies, &number, &number);
  if (c->stats != nullptr)
    for (uint32_t group : kUsageGroups) bp_statistics_add_grouped(c->stats, log, group, 0, 1);
  *cluster = created;
  return nullptr;
}

}  // namespace

uint64_t bp_cluster_cache_header_capacity(const bp_settings_t* settings, bp_states* states,
                                          bp::BlockletMapMaker* maker) {
  uint64_t per_cluster = bp_cluster_memory_size(settings, states);
  if (bp_cluster_cache_index_enabled(settings) && maker != nullptr)
    per_cluster += bp_cluster_cache_index_memory_per_cluster(settings, states, maker);
  uint64_t capacity = static_cast<uint64_t>(bp_settings_get_int(settings, 25)) / per_cluster;
  return capacity == 0 ? 1 : capacity;
}

void bp_cluster_cache_check(const bp_cluster_cache* c) {
  if (c == nullptr) BV_FAIL("Cluster cache is NULL.");
  if (c->magic1 != kMagic1) BV_FAIL("Magic1.");
  if (c->magic2 != kMagic2) BV_FAIL("Magic2.");
}

error_stack* bp_cluster_cache_create(bp_cluster_cache** out, bv_log* log, bp_statistics_t* stats, bp_states* states,
                                     const bp_settings_t* settings, const bp_cluster_store_ports& ports,
                                     bool open_now) {
  *out = nullptr;
  if (ports.pool == nullptr || ports.queue == nullptr || ports.table == nullptr || ports.allocator == nullptr ||
      ports.body_tree == nullptr || ports.header_log == nullptr)
    BV_FAIL("The cluster cache needs its pool, queue, table, allocator, body tree and header log.");
  bv_mutex* mutex = nullptr;
  if (error_stack* e = bp_wrapper_create_mutex(&mutex, "cluster cache mutex")) return e;
  auto* c = new bp_cluster_cache();
  c->mutex = mutex;
  c->ports = ports;
  c->settings = settings;
  c->states = states;
  c->stats = stats;
  c->log = log;
  if (open_now) {
    if (error_stack* e = bp_cluster_cache_open(c)) {
      bv_mutex_destroy_free(c->mutex);
      c->magic1 = kDead1;
      c->magic2 = kDead2;
      delete c;
      return e;
    }
  }
  *out = c;
  return nullptr;
}

error_stack* bp_cluster_cache_open(bp_cluster_cache* c) {
  bp_cluster_cache_check(c);
  return EnsureOpen(c);
}

error_stack* bp_cluster_cache_destroy(bp_cluster_cache* c, bv_log* log) {
  bp_cluster_cache_check(c);
  error_stack* first = nullptr;
  if (c->open) {
    std::vector<uint32_t> numbers;
    {
      Held hold(c);
      bv_cache_iterator it;
      bv_cache_iterator_init(c->headers, BV_CACHE_ITERATE_FROM_BACK, &it);
      while (const void* value = bv_cache_iterator_next(&it))
        numbers.push_back(static_cast<const Entry*>(value)->number);
      bv_cache_iterator_finalise(&it);
    }
    for (uint32_t number : numbers) {
      if (!LockCluster(c, number, false)) {
        first = errstack_chain(first, errstack_create(BP_ERR_INTERNAL, "Cluster %u is still busy.", number));
        continue;
      }
      Held hold(c);
      if (Peek(c, number) != nullptr) {
        if (error_stack* e = EvictEntry(c, log, number)) {
          // The write was refused: the cluster goes all the same, and the
          // error tells the pool that it did not close cleanly.
          first = errstack_chain(first, e);
          Entry* entry = Peek(c, number);
          bp_cluster* cluster = entry->cluster;
          if (bp_cluster_is_complete(cluster)) {
            bp_cluster_body_destroy(bp_cluster_detach_body(cluster));
            GiveBodyBack(c);
            LeaveBodyCache(c, number);
          }
          if (c->index != nullptr) bp_cluster_cache_index_remove_cluster(c->index, cluster);
          bv_cache_remove(c->headers, &number);
          c->ports.pool->put(cluster);
        }
      }
      ReleaseCluster(c, number, true);
    }
    if (first == nullptr && c->body_in_use != 0) BV_FAIL("Cache size is too big.");
    if (c->index != nullptr) bp_cluster_cache_index_destroy(c->index);
    bp_cluster_creator_destroy(c->creator);
    mutex_space_destroy(c->locks);
    condition_destroy_free(c->released);
    bv_cache_destroy(c->bodies);
    bv_cache_destroy(c->headers);
  }
  bv_mutex_destroy_free(c->mutex);
  c->magic1 = kDead1;
  c->magic2 = kDead2;
  delete c;
  return first;
}

error_stack* bp_cluster_cache_check_out(bp_cluster_cache* c, bv_log* log, bp::BlobBudget* budget, uint32_t number,
                                        uint32_t flags, bp_cluster** out) {
  bp_cluster_cache_check(c);
  *out = nullptr;
  if (number == 0) BV_FAIL("Bad cluster number.");
  if (error_stack* e = EnsureOpen(c)) return e;
  if (c->stats != nullptr) {
    bp_statistics_add(c->stats, log, BP_STAT_CLUSTER_HEADER_GET_REQUESTS, 1);
    if (flags & BP_CHECK_OUT_COMPLETE) bp_statistics_add(c->stats, log, BP_STAT_CLUSTER_BODY_GET_REQUESTS, 1);
  }
  if (!LockCluster(c, number, (flags & BP_CHECK_OUT_NO_WAIT) == 0)) return nullptr;

  bp_cluster* cluster = nullptr;
  bool newly_cached = false;
  bool must_verify = false;
  error_stack* e = nullptr;
  {
    Held hold(c);
    if (bp_cluster_creator_is_new(c->creator, number)) {
      e = CheckOutNew(c, log, number, &cluster);
      newly_cached = e == nullptr;
    } else {
      e = CheckOutExisting(c, log, budget, number, flags, &cluster, &newly_cached);
    }
    if (e == nullptr && cluster != nullptr) {
      must_verify = c->ports.integrity != nullptr && c->ports.integrity->needs_check(cluster);
      bool load = !bp_cluster_is_complete(cluster) && ((flags & BP_CHECK_OUT_COMPLETE) || must_verify) &&
                  (flags & BP_CHECK_OUT_CACHED_ONLY) == 0;
      if (load) e = LoadBody(c, log, cluster, !newly_cached);
    }
  }
  if (e == nullptr && cluster != nullptr) {
    if (newly_cached && c->index != nullptr)
      bp_cluster_cache_index_add_cluster(c->index, cluster, (flags & BP_CHECK_OUT_REFERENCED_ONLY) == 0);
    if (must_verify && bp_cluster_is_complete(cluster)) {
      e = c->ports.queue->delete_temporary_body(log, number);
      if (e == nullptr) {
        if (c->index != nullptr) bp_cluster_cache_index_remove_cluster(c->index, cluster);
        e = bp_cluster_verify(cluster, log, nullptr, true);
        if (c->index != nullptr) bp_cluster_cache_index_add_cluster(c->index, cluster, true);
        if (e != nullptr && errstack_code(e) == BP_ERR_CORRUPT) {
          errstack_destroy(e);
          e = nullptr;
        }
        if (e == nullptr) c->ports.integrity->set_tag(cluster);
      }
    }
  }
  if (e == nullptr && cluster != nullptr && bp_cluster_blocklets_get_rcvol_count(bp_cluster_get_blocklets(cluster)) != 0 &&
      !bp_states_rcvol_running(c->states)) {
    uint32_t count = bp_cluster_get_blocklet_count(cluster);
    for (uint32_t i = 0; i < count; ++i) bp_cluster_change_blocklet_flags(cluster, i, BLOCKLET_RCVOL, false);
  }
  if (e != nullptr || cluster == nullptr) {
    if (e == nullptr && (flags & BP_CHECK_OUT_CACHED_ONLY) == 0 && budget == nullptr) BV_FAIL("No cluster and no budget.");
    ReleaseCluster(c, number, false);
    return e;
  }
  if (bp_cluster_get_number(cluster) != number) BV_FAIL("Cluster number mismatch.");
  if ((flags & BP_CHECK_OUT_COMPLETE) && !bp_cluster_is_complete(cluster)) BV_FAIL("Cluster should be complete.");
  *out = cluster;
  return nullptr;
}

error_stack* bp_cluster_cache_check_in(bp_cluster_cache* c, bp_cluster* cluster, uint32_t flags) {
  bp_cluster_cache_check(c);
  uint32_t number = bp_cluster_get_number(cluster);
  bv_log* log = c->log;
  error_stack* error = nullptr;
  std::string forensics;
  {
    Held hold(c);
    if (bp_cluster_is_modified(cluster)) {
      Entry* entry = Peek(c, number);
      if (entry == nullptr) BV_FAIL("Cluster is not in cache.");
      Entry now;
      FillUsage(&now, cluster);
      uint8_t reuse = static_cast<uint8_t>(bp_cluster_get_reuse_state(cluster));
      if (c->stats != nullptr) {
        if (now.blocklet_count > entry->blocklet_count) {
          if (entry->is_new)
            bp_statistics_add(c->stats, log, BP_STAT_STORED_CLUSTER_NEW, 1);
          else if (entry->blocklet_count == 0)
            bp_statistics_add(c->stats, log, BP_STAT_STORED_CLUSTER_EMPTY, 1);
        }
        uint8_t changed = reuse ^ entry->reuse_state;
        if (changed & BP_CLUSTER_FLAG_SKIPPED_COMPACTION)
          bp_statistics_add(c->stats, log, BP_STAT_DELETED_CLUSTERS, (reuse & BP_CLUSTER_FLAG_SKIPPED_COMPACTION) ? 1 : -1);
        const uint64_t before[3] = {entry->referenced, entry->used_end, entry->body_end};
        const uint64_t after[3] = {now.referenced, now.used_end, now.body_end};
        for (int g = 0; g < 3; ++g)
          bp_statistics_move_usage_bucket(c->stats, log, kUsageGroups[g], kUsageCounts[g], before[g], after[g]);
      }
      bool was_reusable = (entry->reuse_state & BP_CLUSTER_FLAG_SKIP_REUSE) == 0;
      bool reusable = (reuse & BP_CLUSTER_FLAG_SKIP_REUSE) == 0;
      if (was_reusable != reusable) error = c->ports.allocator->set_reusable(log, number, reusable, BP_CACHE_TAG_NEW);
      if (error == nullptr && ((reuse ^ entry->reuse_state) & 0x3e) != 0)
        error = c->ports.table->set_flags(log, number, reuse, 0x3e, BP_CACHE_TAG_NEW);
      entry->reuse_state = reuse;
      if (now.blocklet_count > entry->blocklet_count && c->index != nullptr)
        bp_cluster_cache_index_add_range(c->index, cluster, entry->blocklet_count,
                                         now.blocklet_count - entry->blocklet_count, true);
      if (c->ports.quarantine != nullptr && bp_settings_get_int(c->settings, 155) != 0) {
        bool flagged = bp_cluster_take_new_corruption(cluster);
        if (flagged || (now.corrupt_count == 0 && entry->corrupt_count != 0)) {
          char text[160];
          if (now.corrupt_count == entry->corrupt_count)
            snprintf(text, sizeof text, "Corruption detection flag is set on cluster %u with a corrupt blocklet count of %u",
                     number, now.corrupt_count);
          else
            snprintf(text, sizeof text, "Corrupt blocklet count in cluster %u changed from %u to %u", number,
                     entry->corrupt_count, now.corrupt_count);
          forensics = text;
        }
      }
      entry->blocklet_count = now.blocklet_count;
      entry->referenced = now.referenced;
      entry->used_end = now.used_end;
      entry->body_end = now.body_end;
      entry->corrupt_count = now.corrupt_count;
      if (now.blocklet_count > 0) entry->is_new = false;
    }
  }
  if (!forensics.empty()) CollectForensics(c, log, cluster, forensics);
  if (error != nullptr) {
    errstack_add(error, "An error occurred while checking in cluster %u.", number);
    ReleaseCluster(c, number, false);
    return error;
  }
  if (flags & BP_CHECK_IN_WRITE_NOW) {
    Held hold(c);
    if (error_stack* e = WriteBack(c, log, cluster, true)) errstack_destroy(e);
  }
  ReleaseCluster(c, number, false);
  return nullptr;
}

error_stack* bp_cluster_cache_make_complete(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster) {
  bp_cluster_cache_check(c);
  error_stack* e = nullptr;
  {
    Held hold(c);
    if (!bp_cluster_is_complete(cluster)) e = LoadBody(c, log, cluster, true);
  }
  if (e == nullptr && !bp_cluster_is_complete(cluster)) BV_FAIL("Cluster should be complete.");
  return e;
}

bool bp_cluster_cache_is_idle(bp_cluster_cache* c, uint32_t number) {
  bp_cluster_cache_check(c);
  {
    Held hold(c);
    if (!c->open) return true;
  }
  if (!LockCluster(c, number, false)) return false;
  bool modified = false;
  {
    Held hold(c);
    Entry* entry = Peek(c, number);
    modified = entry != nullptr && bp_cluster_is_modified(entry->cluster);
  }
  bool idle = !modified && !c->ports.queue->has_pending(number);
  ReleaseCluster(c, number, false);
  return idle;
}

bool bp_cluster_cache_is_open(bp_cluster_cache* c) {
  bp_cluster_cache_check(c);
  Held hold(c);
  return c->open;
}

uint64_t bp_cluster_cache_get_header_capacity(bp_cluster_cache* c) {
  bp_cluster_cache_check(c);
  Held hold(c);
  return c->header_capacity;
}

uint64_t bp_cluster_cache_get_cached_count(bp_cluster_cache* c) {
  bp_cluster_cache_check(c);
  Held hold(c);
  return c->open ? bv_cache_used_count(c->headers) : 0;
}

uint64_t bp_cluster_cache_get_complete_count(bp_cluster_cache* c) {
  bp_cluster_cache_check(c);
  Held hold(c);
  return c->open ? bv_cache_used_count(c->bodies) : 0;
}

uint64_t bp_cluster_cache_get_body_bytes(bp_cluster_cache* c) {
  bp_cluster_cache_check(c);
  Held hold(c);
  return c->body_in_use;
}

bool bp_cluster_cache_is_cached(bp_cluster_cache* c, uint32_t number) {
  bp_cluster_cache_check(c);
  Held hold(c);
  return c->open && Peek(c, number) != nullptr;
}

bp_cluster_cache_index* bp_cluster_cache_get_index(bp_cluster_cache* c) {
  bp_cluster_cache_check(c);
  Held hold(c);
  return c->index;
}

bp_cluster_creator* bp_cluster_cache_get_creator(bp_cluster_cache* c) {
  bp_cluster_cache_check(c);
  Held hold(c);
  return c->creator;
}

void bp_cluster_cache_set_body_wait_limit(bp_cluster_cache* c, uint64_t milliseconds) {
  bp_cluster_cache_check(c);
  Held hold(c);
  c->body_wait_limit_ms = milliseconds;
}
