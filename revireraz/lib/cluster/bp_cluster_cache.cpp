#include "revireraz/lib/cluster/bp_cluster_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_cache.h"
#include "lib_brisvane_c/bv_progress.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_kept_buffers.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_quarantine_port.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_blocklet_map.h"
#include "revireraz/lib/cluster/bp_cluster_allocator.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree.h"
#include "revireraz/lib/cluster/bp_cluster_cache_index.h"
#include "revireraz/lib/cluster/bp_cluster_creator.h"
#include "revireraz/lib/cluster/bp_cluster_header.h"

namespace {

constexpr uint32_t kMagic1 = 0xD732BACF;
constexpr uint32_t kMagic2 = 0xE79AD5EE;
constexpr uint32_t kDead1 = 0x28CD4530;
constexpr uint32_t kDead2 = 0x18652A11;
constexpr uint64_t kBodyWaitSliceMs = 1000;

bp_kept_buffers& RangeBuffers();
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
  // The header as the header log last had it: its blocklet count and a
  // digest of those blocklets' records. A header that only gained
  // blocklets since may wait for a pool commit (see
  // bp_cluster_cache_flush_bodies_and_queue).
  uint32_t disk_count = 0;
  uint64_t disk_digest = 0;
  // Whether the header log has any header of it: a cluster it has none of
  // does not exist for the pool after a crash.
  bool logged = false;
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
  // Swapped whole by bp_cluster_cache_use_settings while readers run; each
  // settings object outlives the cache.
  std::atomic<const bp_settings_t*> settings{nullptr};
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
  // Upgrade statistics: which are being gathered, and which clusters have
  // been counted (bit n - 1).
  bool upgrade[3] = {false, false, false};
  std::vector<bool> upgrade_seen;
  // A cache that builds its engine (parts set) keeps what it built here;
  // the ports above then point at it. Guarded by mutex.
  bp::ClusterEngineParts* parts = nullptr;
  std::string directory;
  bp_cluster_body_tree* body_tree = nullptr;
  bp_cluster_allocator* allocator = nullptr;
  bp::StripedBlockletMapMaker map_maker;
  bp_cluster_store_ports given;  // the optional ports handed to create_engine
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

// A digest of the records of the cluster's first count blocklets: what
// a header rebuilt from the body could not bring back (counts, flags,
// places) changes it.
uint64_t RecordsDigest(bp_cluster* cluster, uint32_t count) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](uint64_t v) {
    h ^= v;
    h *= 0x100000001b3ULL;
    h ^= h >> 29;
  };
  for (uint32_t i = 0; i < count; ++i) {
    const bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(cluster, i);
    uint64_t prefix = 0;
    memcpy(&prefix, info.hash, sizeof prefix);
    mix(prefix);
    mix(static_cast<uint64_t>(info.reference_count) << 32 | info.flags);
    mix(static_cast<uint64_t>(info.offset) << 32 | info.serialised_length);
    mix(static_cast<uint64_t>(info.length) << 32 | info.input_length);
  }
  return h;
}

// Notes the cluster's header as now handed to the header log (mutex held).
void NoteHeaderWritten(bp_cluster_cache* c, bp_cluster* cluster) {
  uint32_t number = bp_cluster_get_number(cluster);
  Entry* entry = static_cast<Entry*>(bv_cache_peek(c->headers, &number));
  if (entry == nullptr) return;
  entry->disk_count = bp_cluster_get_blocklet_count(cluster);
  entry->disk_digest = RecordsDigest(cluster, entry->disk_count);
  entry->logged = true;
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
    const uint64_t prefix = bp_cluster_get_written_prefix(cluster);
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
        // Still not on disk past what was.
        bp_cluster_set_written_prefix(cluster, prefix);
      }
      bp_cluster_header_restore_modified(bp_cluster_get_header(cluster), bits);
      return e;
    }
    if (copy) bp_cluster_set_written_prefix(cluster, bp_cluster_get_body_length(cluster));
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
    NoteHeaderWritten(c, cluster);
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

// Makes room for one more header (mutex held), waiting for a release when
// every cached cluster is held.
error_stack* MakeHeaderRoom(bp_cluster_cache* c, bv_log* log) {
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
  return nullptr;
}

// Puts an entry into the header cache, making room first (mutex held).
error_stack* InsertEntry(bp_cluster_cache* c, bv_log* log, const Entry& entry) {
  if (error_stack* e = MakeHeaderRoom(c, log)) return e;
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
  entry->disk_count = is_new ? 0 : bp_cluster_get_blocklet_count(cluster);
  entry->disk_digest = RecordsDigest(cluster, entry->disk_count);
  entry->logged = !is_new;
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

bp::ClusterEngineParts::Context PartsContext(bp_cluster_cache* c) {
  return {c->log, c->stats, c->states, c->settings, c->directory.c_str(), c->given.quarantine};
}

// Tears down what an engine open built, in reverse order of building
// (mutex held). Errors are chained.
error_stack* TearDownEngine(bp_cluster_cache* c, bv_log* log) {
  if (c->parts == nullptr) return nullptr;
  bp::ClusterEngineParts::Context context = PartsContext(c);
  error_stack* e = nullptr;
  if (c->ports.queue != nullptr) e = errstack_chain(e, c->parts->destroy_queue(context, c->ports.queue));
  if (c->allocator != nullptr) e = errstack_chain(e, bp_cluster_allocator_destroy(c->allocator));
  if (c->ports.table != nullptr) e = errstack_chain(e, c->parts->destroy_table(context, c->ports.table));
  if (c->creator != nullptr) {
    bp_cluster_creator_destroy(c->creator);
    c->creator = nullptr;
  }
  if (c->ports.header_log != nullptr) e = errstack_chain(e, c->parts->close_header_log(context, c->ports.header_log));
  if (c->ports.preallocator != nullptr) e = errstack_chain(e, c->parts->destroy_preallocator(context, c->ports.preallocator));
  if (c->body_tree != nullptr) e = errstack_chain(e, bp_cluster_body_tree_destroy(c->body_tree, log, true));
  if (c->ports.pool != nullptr) e = errstack_chain(e, c->parts->destroy_pool(context, c->ports.pool));
  c->allocator = nullptr;
  c->body_tree = nullptr;
  c->ports = c->given;
  return e;
}

// Steps 3 to 6 and 8 of an engine open: pool, body tree, header log,
// pre-allocator, creator, table, allocator, queue (mutex held).
error_stack* BuildEngine(bp_cluster_cache* c, uint64_t capacity) {
  bp::ClusterEngineParts::Context context = PartsContext(c);
  c->ports = c->given;
  error_stack* e = c->parts->create_pool(context, capacity, &c->ports.pool);
  if (e == nullptr)
    e = bp_cluster_body_tree_create(&c->body_tree, c->given.quarantine, c->log, c->settings, c->states, c->stats,
                                    c->directory.c_str());
  if (e == nullptr) {
    c->ports.body_tree = bp_cluster_body_tree_port(c->body_tree);
    e = c->parts->fix_unused_preallocations(context, c->body_tree);
  }
  if (e == nullptr) e = c->parts->open_header_log(context, c->body_tree, c->ports.pool, &c->ports.header_log);
  if (e == nullptr && bp_settings_get_int(c->settings, 62) != 0)
    e = c->parts->create_preallocator(context, c->body_tree, &c->ports.preallocator);
  if (e == nullptr)
    e = bp_cluster_creator_create(c->settings, c->states, c->stats, c->log, c->ports.header_log, c->ports.body_tree,
                                  c->ports.pool, &c->creator);
  if (e == nullptr) e = c->parts->create_table(context, c->ports.header_log->highest_cluster(), &c->ports.table);
  if (e == nullptr) e = bp_cluster_allocator_create(&c->allocator, c->ports.table, c->stats, c->log, c->settings);
  if (e == nullptr) {
    c->ports.allocator = bp_cluster_allocator_port(c->allocator);
    e = c->parts->create_queue(context, c->body_tree, c->ports.header_log, &c->ports.queue);
  }
  if (e == nullptr) c->ports.map_maker = &c->map_maker;
  return e;
}

// Raises the flags of the upgrade statistics the states ask for (mutex
// held); the bitmap covers the clusters there are.
void StartUpgrades(bp_cluster_cache* c) {
  const uint32_t state[3] = {BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES, BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS,
                             BP_STATES_CLUSTER_UPGRADE_USAGE_STATS};
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    c->upgrade[i] = bp_states_get(c->states, state[i]) == 1;
    if (!c->upgrade[i] || c->stats == nullptr) continue;
    any = true;
    if (i == 0) bp_statistics_set(c->stats, c->log, BP_STAT_DELETED_BYTES, 0);
    if (i == 1) bp_statistics_set(c->stats, c->log, BP_STAT_DELETED_CLUSTERS, 0);
    if (i == 2)
      for (uint32_t group : kUsageGroups) bp_statistics_set_usage_group(c->stats, c->log, group, 0);
  }
  uint32_t highest = c->creator != nullptr ? bp_cluster_creator_get_highest(c->creator) : 0;
  if (!any || highest == 0 || c->stats == nullptr) {
    for (bool& flag : c->upgrade) flag = false;
    c->upgrade_seen.clear();
    return;
  }
  c->upgrade_seen.assign(highest, false);
}

void FreeOpenParts(bp_cluster_cache* c, bv_log* log) {
  if (c->index != nullptr) bp_cluster_cache_index_destroy(c->index);
  c->index = nullptr;
  c->upgrade_seen.clear();
  if (c->parts != nullptr) {
    if (error_stack* e = TearDownEngine(c, log)) {
      BP_LOG(log, LOG_WARNING, "%s", errstack_to_text(e, kErrstackSingleLine));
      errstack_destroy(e);
    }
  }
  if (c->creator != nullptr) bp_cluster_creator_destroy(c->creator);
  c->creator = nullptr;
  if (c->locks != nullptr) mutex_space_destroy(c->locks);
  if (c->released != nullptr) condition_destroy_free(c->released);
  bv_cache_destroy(c->bodies);
  bv_cache_destroy(c->headers);
  c->locks = nullptr;
  c->released = nullptr;
  c->bodies = c->headers = nullptr;
}

error_stack* OpenLocked(bp_cluster_cache* c) {
  if (c->open) return nullptr;
  bp::BlockletMapMaker* maker = c->parts != nullptr ? &c->map_maker : c->ports.map_maker;
  uint64_t capacity = bp_cluster_cache_header_capacity(c->settings, c->states, maker);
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
  if (e == nullptr && c->parts != nullptr) e = BuildEngine(c, capacity);
  if (e == nullptr && c->parts == nullptr)
    e = bp_cluster_creator_create(c->settings, c->states, c->stats, c->log, c->ports.header_log, c->ports.body_tree,
                                  c->ports.pool, &c->creator);
  if (e == nullptr) StartUpgrades(c);
  if (e == nullptr && bp_cluster_cache_index_enabled(c->settings)) {
    if (c->ports.map_maker == nullptr)
      e = bp_error_create_not_supported("6F1B20C4", "The cluster cache index needs a blocklet map.");
    else
      e = bp_cluster_cache_index_create(c->settings, c->states, c->log, capacity, c->ports.map_maker, &c->index);
  }
  if (e != nullptr) {
    FreeOpenParts(c, c->log);
    return e;
  }
  c->ports.header_log->set_cluster_cache(c);
  c->open = true;
  return nullptr;
}

error_stack* EnsureOpen(bp_cluster_cache* c) {
  if (c->open.load()) return nullptr;
  Held hold(c);
  return OpenLocked(c);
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
  if (e == nullptr) e = bp_quarantine_attach_pool_state(q, event, log, c->settings, c->states, c->stats);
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
  // Header room first, and never waited for while a body's room is held: a
  // check-out of a cached cluster holds its header while it waits for body
  // room, so the two would wait on each other. Making body room may let the
  // mutex go (write-backs), so the header room is checked again after it.
  for (;;) {
    if (error_stack* e = MakeHeaderRoom(c, log)) return e;
    if (error_stack* e = ReserveBody(c, log)) return e;
    if (bv_cache_used_count(c->headers) < c->header_capacity) break;
    GiveBodyBack(c);
    condition_broadcast(c->released);
  }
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

namespace {

error_stack* Create(bp_cluster_cache** out, bv_log* log, bp_statistics_t* stats, bp_states* states,
                    const bp_settings_t* settings, const bp_cluster_store_ports& ports, bp::ClusterEngineParts* parts,
                    const char* directory, bool open_now) {
  *out = nullptr;
  bv_mutex* mutex = nullptr;
  if (error_stack* e = bp_wrapper_create_mutex(&mutex, "cluster cache mutex")) return e;
  auto* c = new bp_cluster_cache();
  c->mutex = mutex;
  c->ports = ports;
  c->given = ports;
  c->parts = parts;
  c->directory = directory != nullptr ? directory : "";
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

// Writes back a cluster whose lock the caller holds, when it is cached
// and modified (mutex not held).
error_stack* WriteBackHeld(bp_cluster_cache* c, bv_log* log, uint32_t number) {
  Held hold(c);
  Entry* entry = Peek(c, number);
  if (entry == nullptr) return nullptr;
  // A cluster stores will fill further keeps its body: the next store
  // appends to it in memory and writes only what it added, where a body
  // handed over would be read back whole and written whole again.
  const bool keep = bp_cluster_is_complete(entry->cluster) && !bp_cluster_is_full(entry->cluster);
  return WriteBack(c, log, entry->cluster, keep);
}

// Writes back a cluster whose lock the caller holds, as WriteBackHeld, but
// leaves the header of one that only gained blocklets since the header log
// last had it to a later write: its body is written, and a header rebuilt
// from that body after a crash brings the new blocklets back (counted as
// tenured, never freed), while everything the logged header held stays as
// it was. Any other change (a count, a flag, a move, a shrunk body), and a
// new cluster's first header, which makes it known, are written at once
// (mutex not held).
error_stack* WriteBackDeferringAppends(bp_cluster_cache* c, bv_log* log, uint32_t number) {
  Held hold(c);
  Entry* entry = Peek(c, number);
  if (entry == nullptr || !bp_cluster_is_modified(entry->cluster)) return nullptr;
  bp_cluster* cluster = entry->cluster;
  const uint32_t bits = bp_cluster_get_modified(cluster);
  const bool appended = entry->logged && (bits & BP_CLUSTER_BODY_SHRUNK) == 0 &&
                        bp_cluster_get_blocklet_count(cluster) >= entry->disk_count &&
                        RecordsDigest(cluster, entry->disk_count) == entry->disk_digest;
  // As WriteBackHeld: a cluster stores will fill further keeps its body.
  const bool keep = bp_cluster_is_complete(cluster) && !bp_cluster_is_full(cluster);
  if (!appended) return WriteBack(c, log, cluster, keep);
  if ((bits & kBodyBits) == 0) return nullptr;
  return WriteBody(c, log, cluster, keep);
}

// Runs write on each listed cluster under its lock: first those whose lock
// is free at once, then the others, waiting for each (mutex not held). All
// are tried.
error_stack* EachLocked(bp_cluster_cache* c, const std::vector<uint32_t>& numbers,
                        const std::function<error_stack*(uint32_t)>& write) {
  error_stack* first = nullptr;
  std::vector<uint32_t> busy;
  for (uint32_t number : numbers) {
    if (!LockCluster(c, number, false)) {
      busy.push_back(number);
      continue;
    }
    first = errstack_chain(first, write(number));
    ReleaseCluster(c, number, false);
  }
  for (uint32_t number : busy) {
    LockCluster(c, number, true);
    first = errstack_chain(first, write(number));
    ReleaseCluster(c, number, false);
  }
  return first;
}

// Writes back the listed clusters (mutex not held).
error_stack* FlushList(bp_cluster_cache* c, bv_log* log, const std::vector<uint32_t>& numbers) {
  return EachLocked(c, numbers, [c, log](uint32_t number) { return WriteBackHeld(c, log, number); });
}

std::vector<uint32_t> Numbers(const bv_array* numbers) {
  if (numbers == nullptr) return {};
  if (bv_array_element_size(numbers) != 4) BV_FAIL("Array is not an array of cluster numbers.");
  std::vector<uint32_t> out(array_get_length(numbers));
  for (size_t i = 0; i < out.size(); ++i) out[i] = *static_cast<uint32_t*>(bv_array_element(numbers, i));
  return out;
}

}  // namespace

error_stack* bp_cluster_cache_create(bp_cluster_cache** out, bv_log* log, bp_statistics_t* stats, bp_states* states,
                                     const bp_settings_t* settings, const bp_cluster_store_ports& ports,
                                     bool open_now) {
  if (ports.pool == nullptr || ports.queue == nullptr || ports.table == nullptr || ports.allocator == nullptr ||
      ports.body_tree == nullptr || ports.header_log == nullptr)
    BV_FAIL("The cluster cache needs its pool, queue, table, allocator, body tree and header log.");
  return Create(out, log, stats, states, settings, ports, nullptr, nullptr, open_now);
}

error_stack* bp_cluster_cache_create_engine(bp_cluster_cache** out, bv_log* log, bp_statistics_t* stats,
                                            bp_states* states, const char* cluster_directory,
                                            const bp_settings_t* settings, bp::IntegrityState* integrity,
                                            bp::QuarantinePort* quarantine, bp::BlockletExtractor* extractor,
                                            bp::ClusterEngineParts* parts, bool open_now) {
  if (parts == nullptr) BV_FAIL("The cluster cache needs the engine parts to build.");
  bp_cluster_store_ports given;
  given.integrity = integrity;
  given.quarantine = quarantine;
  given.extractor = extractor;
  return Create(out, log, stats, states, settings, given, parts, cluster_directory, open_now);
}

error_stack* bp_cluster_cache_open(bp_cluster_cache* c) {
  bp_cluster_cache_check(c);
  return EnsureOpen(c);
}

error_stack* bp_cluster_cache_destroy(bp_cluster_cache* c, bv_log* log) {
  bp_cluster_cache_check(c);
  error_stack* first = nullptr;
  if (c->open) {
    // Busy or modified clusters are written back first, waiting for busy
    // ones to come back.
    std::vector<uint32_t> flush;
    {
      Held hold(c);
      bv_cache_iterator it;
      bv_cache_iterator_init(c->headers, BV_CACHE_ITERATE_FROM_BACK, &it);
      while (const void* value = bv_cache_iterator_next(&it)) {
        const Entry* entry = static_cast<const Entry*>(value);
        if (!LockCluster(c, entry->number, false)) {
          flush.push_back(entry->number);
          continue;
        }
        if (bp_cluster_is_modified(entry->cluster)) flush.push_back(entry->number);
        mutex_space_unlock(c->locks, kMutexLockExclusive, &entry->number);
      }
      bv_cache_iterator_finalise(&it);
    }
    bv_progress* progress = bv_progress_create(log, "Flushing cluster cache", flush.size(), nullptr);
    bv_progress_start(progress);
    for (size_t i = 0; i < flush.size(); ++i) {
      LockCluster(c, flush[i], true);
      first = errstack_chain(first, WriteBackHeld(c, log, flush[i]));
      ReleaseCluster(c, flush[i], false);
      bv_progress_set_count(progress, i + 1);
    }
    bv_progress_finish(progress, first);
    bv_progress_destroy(progress);
    first = errstack_chain(first, c->ports.queue->drain());
    if (c->body_tree != nullptr) first = errstack_chain(first, bp_cluster_body_tree_sync(c->body_tree, log));
    c->ports.header_log->set_cluster_cache(nullptr);

    std::vector<uint32_t> numbers;
    {
      Held hold(c);
      bv_cache_iterator it;
      bv_cache_iterator_init(c->headers, BV_CACHE_ITERATE_FROM_BACK, &it);
      while (const void* value = bv_cache_iterator_next(&it))
        numbers.push_back(static_cast<const Entry*>(value)->number);
      bv_cache_iterator_finalise(&it);
    }
    progress = bv_progress_create(log, "Emptying cluster cache", numbers.size(), nullptr);
    bv_progress_start(progress);
    for (size_t i = 0; i < numbers.size(); ++i) {
      uint32_t number = numbers[i];
      bv_progress_set_count(progress, i + 1);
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
    bv_progress_finish(progress, first);
    bv_progress_destroy(progress);
    if (first == nullptr && c->body_in_use != 0) BV_FAIL("Cache size is too big.");
    Held hold(c);
    if (c->index != nullptr) bp_cluster_cache_index_destroy(c->index);
    c->index = nullptr;
    c->upgrade_seen.clear();
    first = errstack_chain(first, TearDownEngine(c, log));
    if (c->creator != nullptr) bp_cluster_creator_destroy(c->creator);
    c->creator = nullptr;
    mutex_space_destroy(c->locks);
    condition_destroy_free(c->released);
    bv_cache_destroy(c->bodies);
    bv_cache_destroy(c->headers);
    c->open = false;
  }
  // Kept body and range buffers serve any cache; a closed pool gives its
  // memory back.
  bp_cluster_body_release_spares();
  RangeBuffers().release();
  bv_mutex_destroy_free(c->mutex);
  c->magic1 = kDead1;
  c->magic2 = kDead2;
  delete c;
  return first;
}

namespace {

void CountUpgrade(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster);

// The check-in's bookkeeping of a changed cluster: usage statistics, reuse
// state, table flags (mutex held).
error_stack* Account(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster, Entry* entry) {
  uint32_t number = bp_cluster_get_number(cluster);
  Entry now;
  FillUsage(&now, cluster);
  uint8_t reuse = static_cast<uint8_t>(bp_cluster_get_reuse_state(cluster));
  if (c->stats != nullptr) {
    uint8_t changed = reuse ^ entry->reuse_state;
    if (changed & BP_CLUSTER_FLAG_SKIPPED_COMPACTION)
      bp_statistics_add(c->stats, log, BP_STAT_DELETED_CLUSTERS, (reuse & BP_CLUSTER_FLAG_SKIPPED_COMPACTION) ? 1 : -1);
    const uint64_t before[3] = {entry->referenced, entry->used_end, entry->body_end};
    const uint64_t after[3] = {now.referenced, now.used_end, now.body_end};
    for (int g = 0; g < 3; ++g)
      bp_statistics_move_usage_bucket(c->stats, log, kUsageGroups[g], kUsageCounts[g], before[g], after[g]);
  }
  error_stack* e = nullptr;
  bool was_reusable = (entry->reuse_state & BP_CLUSTER_FLAG_SKIP_REUSE) == 0;
  bool reusable = (reuse & BP_CLUSTER_FLAG_SKIP_REUSE) == 0;
  if (was_reusable != reusable) e = c->ports.allocator->set_reusable(log, number, reusable, BP_CACHE_TAG_NEW);
  if (e == nullptr && ((reuse ^ entry->reuse_state) & 0x3e) != 0)
    e = c->ports.table->set_flags(log, number, reuse, 0x3e, BP_CACHE_TAG_NEW);
  entry->reuse_state = reuse;
  entry->referenced = now.referenced;
  entry->used_end = now.used_end;
  entry->body_end = now.body_end;
  return e;
}

}  // namespace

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
      if (!c->upgrade_seen.empty()) CountUpgrade(c, log, cluster);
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
      if (c->stats != nullptr && now.blocklet_count > entry->blocklet_count) {
        if (entry->is_new)
          bp_statistics_add(c->stats, log, BP_STAT_STORED_CLUSTER_NEW, 1);
        else if (entry->blocklet_count == 0)
          bp_statistics_add(c->stats, log, BP_STAT_STORED_CLUSTER_EMPTY, 1);
      }
      error = Account(c, log, cluster, entry);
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
    if (error_stack* e = WriteBack(c, log, cluster, (flags & BP_CHECK_IN_HAND_OVER_BODY) == 0)) errstack_destroy(e);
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

// ---- Services ----

namespace {

// What a cluster adds to the upgrade statistics the first time it is seen
// after an upgrade (mutex held).
void CountUpgrade(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster) {
  uint32_t number = bp_cluster_get_number(cluster);
  if (number == 0 || number > c->upgrade_seen.size() || c->upgrade_seen[number - 1]) return;
  bool skipped_compaction = (bp_cluster_get_reuse_state(cluster) & BP_CLUSTER_FLAG_SKIPPED_COMPACTION) != 0;
  if (c->upgrade[0] && skipped_compaction) {
    bp_cluster_header* h = bp_cluster_get_header(cluster);
    bp_cluster_blocklets* b = bp_cluster_get_blocklets(cluster);
    uint64_t deleted = 0;
    for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(cluster); ++i)
      if (!bp_cluster_header_is_in_use(h, i)) deleted += bp_cluster_blocklets_get_serialised_length(b, i);
    bp_statistics_add(c->stats, log, BP_STAT_DELETED_BYTES, static_cast<int64_t>(deleted));
  }
  if (c->upgrade[1] && skipped_compaction) bp_statistics_add(c->stats, log, BP_STAT_DELETED_CLUSTERS, 1);
  if (c->upgrade[2]) {
    const uint64_t values[3] = {bp_cluster_get_referenced_bytes(cluster), bp_cluster_get_used_end(cluster),
                                bp_cluster_get_body_end(cluster)};
    for (int g = 0; g < 3; ++g) bp_statistics_add_grouped(c->stats, log, kUsageGroups[g], values[g], 1);
  }
  c->upgrade_seen[number - 1] = true;
}

// The data of the requests out of a body segment: the extractor's, or
// copied inline.
// The extractor port hands every blocklet back plain, whatever the set.
error_stack* Extract(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster, uint64_t compression_set,
                     bp_cluster_context* context, const uint8_t* segment, uint64_t start, uint64_t length,
                     bp_cluster_data_request* requests, uint32_t count) {
  if (c->ports.extractor != nullptr)
    return c->ports.extractor->extract(log, cluster, segment, start, length, requests, count, context);
  return bp_cluster_header_get_blocklets_data(bp_cluster_get_header(cluster), log, compression_set, context, segment,
                                              start, length, requests, count);
}

uint64_t TransferSize(bp_cluster_cache* c) {
  uint64_t unit = static_cast<uint64_t>(bp_settings_get_int(c->settings, 53));
  return unit == 0 ? 512 : unit;
}

// Buffers of body range reads, kept for the next reads. Sixteen: the
// retrieve queue's workers and each reading stream's own thread read at
// once (eight for a server reading one file over four connections), and a
// taker needs one at least its size. With four, reads of a client's larger
// windows kept mapping fresh buffers whose every page faults (2,500 to
// 39,000 faults per warm 256 MiB read, against 10 to 1,400). New ones are
// made of huge-page frames: the first read after a start faulted in every
// 4 KiB page of each, and ranges a little larger than every kept buffer
// made more.
bp_kept_buffers& RangeBuffers() {
  static bp_kept_buffers* kept = new bp_kept_buffers(16);  // never destroyed: reads may end during exit
  return *kept;
}

// Reads [start, start + length) of the cluster's body, widened to whole
// transfer units and cut at the body length, into an aligned buffer
// (mutex not held; give it back to RangeBuffers()). *at is the
// offset the buffer starts at. What the read did not fill (a short or
// missing body file) is zero, never bytes of an earlier read.
error_stack* ReadRange(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster, uint64_t start, uint64_t length,
                       uint8_t** buffer, uint64_t* at, uint64_t* got) {
  uint64_t body = bp_cluster_get_body_length(cluster);
  if (start + length > body) BV_FAIL("Attempt to read past end of cluster body.");
  uint64_t unit = TransferSize(c);
  uint64_t first = start / unit * unit;
  uint64_t end = std::min(body, (start + length + unit - 1) / unit * unit);
  void* block = RangeBuffers().take(end - first);
  if (block == nullptr) block = bp_kept_buffers::make(end - first);
  if (block == nullptr) return bp_error_create_out_of_memory("1514A674", end - first);
  *buffer = static_cast<uint8_t*>(block);
  *at = first;
  uint64_t read = 0;
  error_stack* e = c->ports.queue->read_body_range(log, bp_cluster_get_number(cluster), first, end - first, block, &read);
  *got = end - first;
  if (e != nullptr) {
    RangeBuffers().give_back(block);
    *buffer = nullptr;
    return e;
  }
  if (read < end - first) std::memset(*buffer + read, 0, end - first - read);
  return nullptr;
}

// Loads only the blocklets in use of an incomplete cluster into a body of
// its length whose other bytes are 0xFB, and attaches it (mutex held,
// cluster lock held). On failure nothing stays: no body, no budget.
// It serves compaction, which then grows the body to the largest size and
// moves what it keeps down: the buffer is made that large from the start,
// and each run is read straight into its place (whole transfer units, as a
// direct read needs; what that brings of a gap is filled over again), so
// no byte of the cluster is copied on the way.
error_stack* LoadPartialBody(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster) {
  if (error_stack* e = ReserveBody(c, log)) return e;
  uint64_t length = bp_cluster_get_body_length(cluster);
  const uint64_t largest = bp_cluster_body_max_size(c->settings);
  bp_cluster_body* body = nullptr;
  const uint64_t capacity = length >= largest / 2 ? std::max(length, largest) : length;
  error_stack* e = bp_cluster_body_create(c->stats, log, "5CB93951", capacity, &body);
  if (e == nullptr) {
    bp_cluster_body_resize(body, length);
    Released unlocked(c);
    uint8_t* data = bp_cluster_body_get_data(body);
    // Only the gaps between what is read get the fill.
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    bp_cluster_header* h = bp_cluster_get_header(cluster);
    bp_cluster_blocklets* b = bp_cluster_get_blocklets(cluster);
    uint64_t gap = static_cast<uint64_t>(bp_settings_get_int(c->settings, 32));
    const uint64_t unit = TransferSize(c);
    const uint32_t number = bp_cluster_get_number(cluster);
    uint64_t run_start = 0;
    uint64_t run_length = 0;
    auto read_run = [&]() -> error_stack* {
      if (run_length == 0) return nullptr;
      if (run_start + run_length > length) BV_FAIL("Attempt to read past end of cluster body.");
      const uint64_t first = run_start / unit * unit;
      const uint64_t end = std::min(length, (run_start + run_length + unit - 1) / unit * unit);
      uint64_t read = 0;
      if (error_stack* r = c->ports.queue->read_body_range(log, number, first, end - first, data + first, &read))
        return r;
      if (read < end - first) memset(data + first + read, 0, end - first - read);
      runs.emplace_back(run_start, run_start + run_length);
      return nullptr;
    };
    for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(cluster) && e == nullptr; ++i) {
      if (!bp_cluster_header_is_in_use(h, i) || bp_cluster_blocklets_has_no_data(b, i)) continue;
      uint64_t offset = bp_cluster_blocklets_get_offset(b, i);
      uint64_t size = bp_cluster_blocklets_get_serialised_length(b, i);
      uint64_t start = 0;
      uint64_t merged = 0;
      if (run_length != 0 && bp_misc_merge_ranges(run_start, run_length, offset, size, gap, &start, &merged)) {
        run_start = start;
        run_length = merged;
        continue;
      }
      e = read_run();
      run_start = offset;
      run_length = size;
    }
    if (e == nullptr) e = read_run();
    if (e == nullptr) {
      std::sort(runs.begin(), runs.end());
      uint64_t filled = 0;
      for (const auto& [from, to] : runs) {
        if (from > filled) memset(data + filled, 0xFB, from - filled);
        filled = std::max(filled, to);
      }
      if (length > filled) memset(data + filled, 0xFB, length - filled);
    }
  }
  if (e == nullptr) e = bp_cluster_attach_body(cluster, log, c->stats, body, false, nullptr);
  if (e != nullptr) {
    if (body != nullptr) bp_cluster_body_destroy(body);
    GiveBodyBack(c);
    return e;
  }
  uint32_t number = bp_cluster_get_number(cluster);
  bv_cache_put(c->bodies, &number, &number);
  return nullptr;
}

// Takes a body that must not stay (partial, after a failed compaction)
// off a cluster (mutex held).
void DiscardBody(bp_cluster_cache* c, bp_cluster* cluster) {
  if (!bp_cluster_is_complete(cluster)) return;
  uint32_t bits = bp_cluster_get_modified(cluster);
  bp_cluster_body_destroy(bp_cluster_detach_body(cluster));
  // Detaching hands a modified body's write to us: it is not to be written.
  bp_cluster_header_restore_modified(bp_cluster_get_header(cluster), bits & ~(kBodyBits | BP_CLUSTER_BODY_SHRUNK));
  GiveBodyBack(c);
  LeaveBodyCache(c, bp_cluster_get_number(cluster));
}

}  // namespace

error_stack* bp_cluster_cache_flush(bp_cluster_cache* c, bv_log* log) {
  bp_cluster_cache_check(c);
  std::vector<uint32_t> numbers;
  {
    Held hold(c);
    if (!c->open) return nullptr;
    bv_cache_iterator it;
    bv_cache_iterator_init(c->headers, BV_CACHE_ITERATE_FROM_BACK, &it);
    while (const void* value = bv_cache_iterator_next(&it)) {
      const Entry* entry = static_cast<const Entry*>(value);
      if (!LockCluster(c, entry->number, false)) continue;
      if (bp_cluster_is_modified(entry->cluster)) numbers.push_back(entry->number);
      mutex_space_unlock(c->locks, kMutexLockExclusive, &entry->number);
    }
    bv_cache_iterator_finalise(&it);
  }
  return FlushList(c, log, numbers);
}

error_stack* bp_cluster_cache_flush_clusters(bp_cluster_cache* c, bv_log* log, const bv_array* numbers) {
  bp_cluster_cache_check(c);
  std::vector<uint32_t> list = Numbers(numbers);
  if (list.empty() || !bp_cluster_cache_is_open(c)) return nullptr;
  return FlushList(c, log, list);
}

error_stack* bp_cluster_cache_flush_clusters_and_queue(bp_cluster_cache* c, bv_log* log, const bv_array* numbers) {
  bp_cluster_cache_check(c);
  std::vector<uint32_t> list = Numbers(numbers);
  if (list.empty() || !bp_cluster_cache_is_open(c)) return nullptr;
  error_stack* e = FlushList(c, log, list);
  for (uint32_t number : list) e = errstack_chain(e, c->ports.queue->flush_cluster(number));
  return e;
}

error_stack* bp_cluster_cache_flush_bodies_and_queue(bp_cluster_cache* c, bv_log* log, const bv_array* numbers) {
  bp_cluster_cache_check(c);
  std::vector<uint32_t> list = Numbers(numbers);
  if (list.empty() || !bp_cluster_cache_is_open(c)) return nullptr;
  error_stack* e =
      EachLocked(c, list, [c, log](uint32_t number) { return WriteBackDeferringAppends(c, log, number); });
  for (uint32_t number : list) e = errstack_chain(e, c->ports.queue->flush_cluster(number));
  return e;
}

error_stack* bp_cluster_cache_evict_clean(bp_cluster_cache* c, bv_log* log) {
  bp_cluster_cache_check(c);
  Held hold(c);
  if (!c->open) return nullptr;
  for (;;) {
    bool evicted = false;
    if (error_stack* e = EvictOne(c, log, false, &evicted)) return e;
    if (!evicted) return nullptr;
  }
}

error_stack* bp_cluster_cache_drain_queue(bp_cluster_cache* c) {
  bp_cluster_cache_check(c);
  if (!bp_cluster_cache_is_open(c)) return nullptr;
  return c->ports.queue->drain();
}

namespace {

// Caller holds the cache.
error_stack* SettingsChanged(bp_cluster_cache* c, bv_log* log) {
  if (!c->open) return nullptr;
  bp::BlockletMapMaker* maker = c->ports.map_maker;
  uint64_t capacity = bp_cluster_cache_header_capacity(c->settings, c->states, maker);
  if (capacity != c->header_capacity) {
    c->header_capacity = capacity;
    uint64_t cached = bv_cache_used_count(c->headers);
    for (uint64_t surplus = cached > capacity ? cached - capacity : 0; surplus > 0; --surplus) {
      bool evicted = false;
      if (error_stack* e = EvictOne(c, log, true, &evicted)) return e;
      if (!evicted) break;
    }
    cached = bv_cache_used_count(c->headers);
    if (cached > c->header_capacity) {
      c->header_capacity = cached;
      BP_LOG(log, LOG_INFORMATION, "Cluster header cache is too small. Increasing cache size.");
    }
    if (error_stack* e = c->ports.pool->resize(log, c->header_capacity)) return e;
    if (c->index != nullptr) {
      if (error_stack* e = bp_cluster_cache_index_resize(log, c->index, c->settings, c->states, c->header_capacity))
        return e;
    }
  }
  if (c->body_tree != nullptr) bp_cluster_body_tree_settings_changed(c->body_tree, log);
  c->ports.header_log->settings_changed();
  return nullptr;
}

}  // namespace

error_stack* bp_cluster_cache_settings_changed(bp_cluster_cache* c, bv_log* log) {
  bp_cluster_cache_check(c);
  Held hold(c);
  return SettingsChanged(c, log);
}

error_stack* bp_cluster_cache_use_settings(bp_cluster_cache* c, const bp_settings_t* settings, bv_log* log) {
  bp_cluster_cache_check(c);
  Held hold(c);
  c->settings = settings;
  if (!c->open) return nullptr;
  if (c->body_tree != nullptr) bp_cluster_body_tree_use_settings(c->body_tree, settings, log);
  c->ports.header_log->use_settings(settings);
  return SettingsChanged(c, log);
}

error_stack* bp_cluster_cache_read_blocklets(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster,
                                             bp_cluster_data_request* requests, uint32_t count) {
  return bp_cluster_cache_read_blocklets_with(c, log, cluster, ~0ULL, nullptr, requests, count);
}

namespace {

// Requests whose blocklets lie close together (setting 32) in the body,
// read with one range read.
struct Run {
  uint64_t start = 0;
  uint64_t length = 0;
  std::vector<uint32_t> members;  // indexes into the requests
};

// The runs of the requests, in order (cluster checked out). A request for a
// blocklet marked corrupt or without data ends them with that error: the
// runs before it are planned, the one it would have joined is not.
error_stack* PlanRuns(bp_cluster_cache* c, bp_cluster* cluster, const bp_cluster_data_request* requests,
                      uint32_t count, std::vector<Run>* runs) {
  bp_cluster_blocklets* b = bp_cluster_get_blocklets(cluster);
  uint64_t gap = static_cast<uint64_t>(bp_settings_get_int(c->settings, 32));
  Run run;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t n = requests[k].blocklet;
    if (n >= bp_cluster_get_blocklet_count(cluster)) BV_FAIL("Blocklet is not in the cluster.");
    if (bp_cluster_blocklets_has_flags(b, n, BLOCKLET_CORRUPT) || bp_cluster_blocklets_has_no_data(b, n)) {
      error_stack* e = errstack_create(BP_ERR_CORRUPT, "Internal reference #1AD947DD.");
      errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
      return e;
    }
    uint64_t offset = bp_cluster_blocklets_get_offset(b, n);
    uint64_t size = bp_cluster_blocklets_get_serialised_length(b, n);
    uint64_t start = 0;
    uint64_t merged = 0;
    if (!run.members.empty() && bp_misc_merge_ranges(run.start, run.length, offset, size, gap, &start, &merged)) {
      run.start = start;
      run.length = merged;
      run.members.push_back(k);
      continue;
    }
    if (!run.members.empty()) runs->push_back(std::move(run));
    run = Run{offset, size, {k}};
  }
  if (!run.members.empty()) runs->push_back(std::move(run));
  return nullptr;
}

// A run's requests taken out of its range buffer by extract, and put back.
template <class ExtractFn>
error_stack* ExtractRun(const Run& run, bp_cluster_data_request* requests, ExtractFn extract) {
  std::vector<bp_cluster_data_request> part;
  for (uint32_t k : run.members) part.push_back(requests[k]);
  error_stack* e = extract(part.data(), static_cast<uint32_t>(part.size()));
  for (size_t k = 0; k < run.members.size(); ++k) requests[run.members[k]] = part[k];
  return e;
}

// The copy the extractor runs over records copied under the check-out.
class CopiedRecordsCopy final : public bp::BlockletCopy {
 public:
  CopiedRecordsCopy(bv_log* log, const bp_cluster_record_copy* records, uint64_t compression_set,
                    const uint8_t* segment, uint64_t start, uint64_t length)
      : log_(log), records_(records), compression_set_(compression_set), segment_(segment), start_(start),
        length_(length) {}
  error_stack* copy(bp_cluster_context* context, bp_cluster_data_request* requests, uint64_t count) const override {
    return bp_cluster_record_copy_get_blocklets_data(records_, log_, compression_set_, context, segment_, start_,
                                                     length_, requests, static_cast<uint32_t>(count));
  }

 private:
  bv_log* log_;
  const bp_cluster_record_copy* records_;
  uint64_t compression_set_;
  const uint8_t* segment_;
  uint64_t start_;
  uint64_t length_;
};

}  // namespace

error_stack* bp_cluster_cache_read_blocklets_with(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster,
                                                  uint64_t compression_set, bp_cluster_context* context,
                                                  bp_cluster_data_request* requests, uint32_t count) {
  bp_cluster_cache_check(c);
  if (c->stats != nullptr) bp_statistics_add(c->stats, log, BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS, count);
  if (bp_cluster_is_complete(cluster)) {
    if (c->stats != nullptr) bp_statistics_add(c->stats, log, BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS, count);
    bp_cluster_body* body = bp_cluster_get_body(cluster);
    return Extract(c, log, cluster, compression_set, context, bp_cluster_body_get_data(body), 0,
                   bp_cluster_get_body_length(cluster), requests, count);
  }
  std::vector<Run> runs;
  error_stack* planned = PlanRuns(c, cluster, requests, count, &runs);
  for (const Run& run : runs) {
    uint8_t* buffer = nullptr;
    uint64_t at = 0;
    uint64_t got = 0;
    error_stack* e = ReadRange(c, log, cluster, run.start, run.length, &buffer, &at, &got);
    if (e == nullptr) {
      e = ExtractRun(run, requests, [&](bp_cluster_data_request* part, uint32_t n) {
        return Extract(c, log, cluster, compression_set, context, buffer, at, got, part, n);
      });
      RangeBuffers().give_back(buffer);
    }
    if (e != nullptr) {
      errstack_discard(planned);
      return e;
    }
  }
  return planned;
}

error_stack* bp_cluster_cache_read_blocklets_released(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster,
                                                      uint64_t compression_set, bp_cluster_context* context,
                                                      bp_cluster_data_request* requests,
                                                      uint32_t count, const std::function<error_stack*()>& check_in,
                                                      bp_cluster_released_read* outcome) {
  bp_cluster_cache_check(c);
  *outcome = bp_cluster_released_read::still_checked_out;
  // A body held in memory is the cache's to change once the cluster is
  // checked in: only bodies read from disk for this read can be used after.
  if (bp_cluster_is_complete(cluster)) return nullptr;
  std::vector<Run> runs;
  if (error_stack* e = PlanRuns(c, cluster, requests, count, &runs)) {
    errstack_destroy(e);
    return nullptr;
  }
  bp_cluster_record_copy records;
  bp_cluster_header_copy_records(bp_cluster_get_header(cluster), requests, count, &records);
  struct Read {
    uint8_t* buffer = nullptr;
    uint64_t at = 0;
    uint64_t got = 0;
  };
  std::vector<Read> reads(runs.size());
  auto give_back = [&] {
    for (Read& r : reads)
      if (r.buffer != nullptr) RangeBuffers().give_back(r.buffer);
  };
  for (size_t k = 0; k < runs.size(); ++k) {
    if (error_stack* e = ReadRange(c, log, cluster, runs[k].start, runs[k].length, &reads[k].buffer, &reads[k].at,
                                   &reads[k].got)) {
      errstack_destroy(e);
      give_back();
      return nullptr;
    }
  }
  if (c->stats != nullptr) bp_statistics_add(c->stats, log, BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS, count);
  *outcome = bp_cluster_released_read::done;
  if (error_stack* e = check_in()) {
    give_back();
    return e;
  }
  for (size_t k = 0; k < runs.size(); ++k) {
    const Read& r = reads[k];
    error_stack* e = ExtractRun(runs[k], requests, [&](bp_cluster_data_request* part, uint32_t n) {
      // As Extract: an extractor port hands every blocklet back plain.
      if (c->ports.extractor != nullptr)
        return c->ports.extractor->run(log, CopiedRecordsCopy(log, &records, ~0ULL, r.buffer, r.at, r.got), part, n,
                                       context);
      return CopiedRecordsCopy(log, &records, compression_set, r.buffer, r.at, r.got).copy(context, part, n);
    });
    if (e != nullptr) {
      errstack_destroy(e);
      *outcome = bp_cluster_released_read::again;
      break;
    }
  }
  give_back();
  return nullptr;
}

error_stack* bp_cluster_cache_compact_cluster(bp_cluster_cache* c, bv_log* log, bp_cluster* cluster, uint64_t* freed,
                                              bool* compacted) {
  bp_cluster_cache_check(c);
  *freed = 0;
  *compacted = false;
  if (bp_states_get(c->states, BP_STATES_COMPACT_DISABLED) == 1)
    return errstack_create(BP_ERR_TEMPORARILY_UNAVAILABLE, "Compact operations are temporarily unavailable.");
  uint32_t number = bp_cluster_get_number(cluster);
  if ((bp_cluster_get_reuse_state(cluster) & BP_CLUSTER_FLAG_SKIPPED_COMPACTION) == 0) {
    Held hold(c);
    if (error_stack* e = c->ports.table->set_flags(log, number, 0, BP_CLUSTER_FLAG_SKIPPED_COMPACTION,
                                                   BP_CACHE_TAG_NEW))
      return e;
    *compacted = true;
    return nullptr;
  }
  if (bp_cluster_is_rcvol_pending(cluster)) return nullptr;
  if (c->stats != nullptr) bp_statistics_add(c->stats, log, BP_STAT_CLUSTER_COMPACT_COUNT, 1);
  bool truncation = c->body_tree == nullptr || bp_cluster_body_tree_supports_truncation(c->body_tree);
  if (truncation && bp_cluster_can_truncate(cluster)) {
    if (c->index != nullptr) bp_cluster_cache_index_remove_unreferenced(c->index, cluster);
    if (error_stack* e = bp_cluster_truncate(cluster, c->stats, freed, log)) return e;
    if (error_stack* e = c->ports.queue->truncate_body(log, cluster)) return e;
    *compacted = true;
    return nullptr;
  }
  bool partial = false;
  error_stack* e = nullptr;
  {
    Held hold(c);
    if (!bp_cluster_is_complete(cluster)) {
      if (error_stack* p = LoadPartialBody(c, log, cluster)) {
        errstack_destroy(p);
        e = LoadBody(c, log, cluster, true);
      } else {
        partial = true;
      }
    }
  }
  if (e != nullptr) return e;
  if (c->index != nullptr) bp_cluster_cache_index_remove_unreferenced(c->index, cluster);
  e = bp_cluster_compact(cluster, c->stats, freed, log);
  if (e != nullptr && partial) {
    // Its gaps hold 0xFB, not data: it must never be read or written as
    // the cluster's body.
    Held hold(c);
    DiscardBody(c, cluster);
  }
  if (e == nullptr) *compacted = true;
  return e;
}

error_stack* bp_cluster_cache_liberate_cluster(bp_cluster_cache* c, bp::LiberationFilter* filter, bv_log* log,
                                               uint32_t number, bp_statistics_t* stats, bool keep, bool wait,
                                               bool* modified, bool* kept, bool* busy) {
  bp_cluster_cache_check(c);
  if (modified == nullptr) BV_FAIL("NULL output parameter \"p_is_modified\"");
  *modified = false;
  if (kept != nullptr) *kept = false;
  if (busy != nullptr) *busy = false;
  if (error_stack* e = EnsureOpen(c)) return e;
  if (!LockCluster(c, number, wait)) {
    if (busy != nullptr) *busy = true;
    return nullptr;
  }
  error_stack* e = nullptr;
  bp_cluster* cluster = nullptr;
  Entry temporary;
  Entry* entry = nullptr;
  {
    Held hold(c);
    entry = Peek(c, number);
    if (entry != nullptr) {
      cluster = entry->cluster;
    } else {
      {
        Released unlocked(c);
        e = c->ports.queue->read_header(log, number, &cluster);
      }
      if (e == nullptr) e = MakeEntry(c, log, cluster, false, &temporary);
    }
  }
  if (e == nullptr) {
    bp_cluster_blocklets* b = bp_cluster_get_blocklets(cluster);
    uint64_t reclaimable = bp_cluster_blocklets_get_unreferenced_length(b, false);
    bool was_modified = bp_cluster_is_modified(cluster);
    e = filter->apply(log, cluster, stats);
    if (c->stats != nullptr) bp_statistics_add(c->stats, log, BP_STAT_LIBERATE_CLUSTERS_PROCESSED, 1);
    Held hold(c);
    if (e == nullptr && bp_cluster_is_modified(cluster) && !was_modified) {
      *modified = true;
      uint64_t now = bp_cluster_blocklets_get_unreferenced_length(b, false);
      if (c->stats != nullptr) {
        bp_statistics_add(c->stats, log, BP_STAT_LIBERATE_CLUSTERS_MODIFIED, 1);
        bp_statistics_add(c->stats, log, BP_STAT_LIBERATE_BYTES_LIBERATED,
                          static_cast<int64_t>(now > reclaimable ? now - reclaimable : 0));
      }
      e = Account(c, log, cluster, entry != nullptr ? entry : &temporary);
    }
    if (entry == nullptr) {
      if (e == nullptr && keep && bp_cluster_get_reclaimable_count(cluster) > 0) {
        e = InsertEntry(c, log, temporary);
        if (e == nullptr) {
          if (kept != nullptr) *kept = true;
          cluster = nullptr;  // the cache has it now
        }
      }
      if (cluster != nullptr) {
        if (e == nullptr && bp_cluster_is_modified(cluster)) e = WriteBack(c, log, cluster, false);
        c->ports.pool->put(cluster);
      }
    }
  }
  if (kept != nullptr && *kept && c->index != nullptr) {
    Held hold(c);
    Entry* now = Peek(c, number);
    if (now != nullptr) bp_cluster_cache_index_add_cluster(c->index, now->cluster, false);
  }
  ReleaseCluster(c, number, false);
  return e;
}

error_stack* bp_cluster_cache_verify_cluster(bp_cluster_cache* c, bv_log* log, bp_cluster_context* context,
                                             bp_cluster* cluster, bool decompress, bool* skipped) {
  bp_cluster_cache_check(c);
  *skipped = false;
  uint32_t number = bp_cluster_get_number(cluster);
  error_stack* e = c->ports.queue->delete_temporary_body(log, number);
  const bool loaded_here = e == nullptr && !bp_cluster_is_complete(cluster);
  if (loaded_here) {
    Held hold(c);
    e = LoadBody(c, log, cluster, true);
  }
  if (e != nullptr) return e;
  if (c->index != nullptr) bp_cluster_cache_index_remove_cluster(c->index, cluster);
  e = bp_cluster_verify(cluster, log, context, decompress);
  if (c->index != nullptr) bp_cluster_cache_index_add_cluster(c->index, cluster, true);
  if (e != nullptr && errstack_code(e) == BP_ERR_CORRUPT) {
    errstack_destroy(e);
    e = nullptr;
    *skipped = true;
  }
  if (e == nullptr && c->ports.integrity != nullptr) c->ports.integrity->set_tag(cluster);
  // A pass over many clusters reads each body once: one it loaded only for
  // this check goes at once, so its buffer serves the next load instead of
  // every cluster faulting in fresh memory. A body someone else loaded, or
  // one that changed, stays.
  if (loaded_here && (bp_cluster_get_modified(cluster) & kBodyBits) == 0 && bp_cluster_is_complete(cluster)) {
    Held hold(c);
    e = errstack_chain(e, DropBody(c, log, cluster));
  }
  return e;
}

error_stack* bp_cluster_cache_delete_temporary_body(bp_cluster_cache* c, bv_log* log, uint32_t number) {
  bp_cluster_cache_check(c);
  if (error_stack* e = EnsureOpen(c)) return e;
  return c->ports.queue->delete_temporary_body(log, number);
}

error_stack* bp_cluster_cache_quarantine_header(bp_cluster_cache* c, bv_quarantine_event* event, uint32_t number,
                                                bv_log* log) {
  bp_cluster_cache_check(c);
  if (error_stack* e = EnsureOpen(c)) return e;
  return c->ports.header_log->quarantine_attach_entry(event, log, number);
}

uint32_t bp_cluster_cache_index_lookup(bp_cluster_cache* c, const uint8_t* hash, bv_log*) {
  bp_cluster_cache_check(c);
  bp_cluster_cache_index* index = bp_cluster_cache_get_index(c);
  if (index == nullptr) return 0;
  uint64_t prefix = en_get_le(hash, 8);
  bv_array* clusters = bv_array_create(4);
  uint32_t found = 0;
  if (bp_cluster_cache_index_lookup(index, c->stats, prefix, clusters) != 0)
    found = *static_cast<uint32_t*>(bv_array_element(clusters, 0));
  bv_array_destroy(clusters);
  return found;
}

uint64_t bp_cluster_cache_index_count(bp_cluster_cache* c) {
  bp_cluster_cache_index* index = bp_cluster_cache_get_index(c);
  return index == nullptr ? 0 : bp_cluster_cache_index_get_count(index);
}

error_stack* bp_cluster_cache_get_allocator(bp_cluster_cache* c, bp::ClusterAllocator** out) {
  bp_cluster_cache_check(c);
  *out = nullptr;
  if (error_stack* e = EnsureOpen(c)) return e;
  *out = c->ports.allocator;
  return nullptr;
}

error_stack* bp_cluster_cache_get_header_log(bp_cluster_cache* c, bp::ClusterHeaderLog** out) {
  bp_cluster_cache_check(c);
  *out = nullptr;
  if (error_stack* e = EnsureOpen(c)) return e;
  *out = c->ports.header_log;
  return nullptr;
}

bp::ClusterTable* bp_cluster_cache_get_cluster_table(bp_cluster_cache* c) {
  bp_cluster_cache_check(c);
  if (error_stack* e = EnsureOpen(c)) {
    errstack_destroy(e);
    return nullptr;
  }
  return c->ports.table;
}

bp_cluster_body_tree* bp_cluster_cache_get_body_tree(bp_cluster_cache* c) {
  bp_cluster_cache_check(c);
  if (error_stack* e = EnsureOpen(c)) {
    errstack_destroy(e);
    return nullptr;
  }
  return c->body_tree;
}

uint32_t bp_cluster_cache_get_cluster_count(bp_cluster_cache* c) {
  bp_cluster_cache_check(c);
  if (error_stack* e = EnsureOpen(c)) {
    errstack_destroy(e);
    return 0;
  }
  return bp_cluster_creator_get_count(c->creator);
}

uint32_t bp_cluster_cache_get_highest_cluster(bp_cluster_cache* c) {
  bp_cluster_cache_check(c);
  if (error_stack* e = EnsureOpen(c)) {
    errstack_destroy(e);
    return 0;
  }
  return bp_cluster_creator_get_highest(c->creator);
}

uint64_t bp_cluster_cache_get_counts(bp_cluster_cache* c, uint64_t* pool_total, bool* index_full) {
  bp_cluster_cache_check(c);
  Held hold(c);
  if (!c->open) return 0;
  if (pool_total != nullptr) *pool_total = c->ports.pool->object_count();
  if (index_full != nullptr) *index_full = c->index != nullptr && bp_cluster_cache_index_is_full(c->index);
  return bv_cache_used_count(c->headers);
}

bool bp_cluster_cache_is_queue_busy(bp_cluster_cache* c) {
  bp_cluster_cache_check(c);
  if (!bp_cluster_cache_is_open(c)) return false;
  // An idle queue is not busy; one with writes is while they do not go down.
  return c->ports.queue->pending_writes() != 0 && !c->ports.queue->is_progressing();
}

bool bp_cluster_cache_release_memory(bp_cluster_cache* c) {
  bp_cluster_cache_check(c);
  // No cache mutex: the reclaiming thread may hold it. The ports stay put
  // from the open until the destroy.
  if (bp_cluster_body_release_spares() + RangeBuffers().release() > 0) return true;
  if (!c->open.load()) return false;
  return c->ports.queue->writes_going_down();
}

void bp_cluster_cache_estimate_memory(bp_cluster_cache* c, bp_cluster_cache_memory* record) {
  bp_cluster_cache_check(c);
  Held hold(c);
  if (!c->open) return;
  record->headers = c->ports.pool->memory_size() + bv_cache_memory_size(c->headers);
  record->index = c->index != nullptr ? bp_cluster_cache_index_get_memory(c->index) : 0;
  record->bodies = c->body_in_use + bv_cache_memory_size(c->bodies);
  record->header_log = c->ports.header_log->memory_size();
  record->queue = c->ports.queue->memory_size();
  record->table = c->ports.table->memory_size();
}

uint64_t bp_cluster_cache_body_entries(const bp_settings_t* settings) {
  uint64_t body = static_cast<uint64_t>(bp_settings_get_int(settings, 23));
  uint64_t entries = body == 0 ? 0 : static_cast<uint64_t>(bp_settings_get_int(settings, 26)) / body;
  return entries == 0 ? 1 : entries;
}

bool bp_cluster_cache_upgrade_pending(bp_cluster_cache* c, uint32_t which) {
  bp_cluster_cache_check(c);
  if (which > 2) BV_FAIL("Unknown upgrade statistic.");
  Held hold(c);
  return c->upgrade[which];
}

void bp_cluster_cache_upgrade_done(bp_cluster_cache* c, uint32_t which) {
  bp_cluster_cache_check(c);
  if (which > 2) BV_FAIL("Unknown upgrade statistic.");
  Held hold(c);
  c->upgrade[which] = false;
  if (!c->upgrade[0] && !c->upgrade[1] && !c->upgrade[2]) c->upgrade_seen.clear();
}
