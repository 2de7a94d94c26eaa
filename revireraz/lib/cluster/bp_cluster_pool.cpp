/*
 * Keeps clusters for reuse in a counted pool, and runs a thread that sets aside cluster bodies on
 * disk before they are needed. A pool get takes an idle cluster or makes a new one, and put strips
 * its body and returns it to the idle set, with the counts guarded by the pool mutex. The
 * preallocator works with two marks: requests raise the one for wanted numbers, the thread follows
 * with the one for finished numbers, and a request waits until its own number is covered or a
 * batch fails. Each part also hands out a port object that forwards to its functions.
 */
#include "revireraz/lib/cluster/bp_cluster_pool.h"

#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_progress.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/object_pool.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_body.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree.h"

namespace {

constexpr uint32_t kPoolMagic1 = 0xa121a97d;
constexpr uint32_t kPoolMagic2 = 0xd438590b;
constexpr uint32_t kPoolDead1 = 0x5ede5682;
constexpr uint32_t kPoolDead2 = 0x2bc7a6f4;
constexpr uint32_t kPreMagic1 = 0xbf6751ae;
constexpr uint32_t kPreMagic2 = 0xaa2c9307;
constexpr uint32_t kPreDead1 = 0x4098ae51;
constexpr uint32_t kPreDead2 = 0x55d36cf8;

class PoolPort;
class PreallocatorPort;

}  // namespace

struct bp_cluster_pool {
  uint32_t magic1 = kPoolMagic1;
  bv_mutex mutex;
  const bp_settings_t* settings = nullptr;
  bp_states* states = nullptr;
  object_pool* idle = nullptr;  // guarded by mutex, as are the counts
  // Idle and outstanding clusters together; whenever the mutex is free, the idle set holds total -
  // outstanding.
  uint64_t total = 0;
  uint64_t outstanding = 0;
  uint64_t cluster_size = 0;
  std::unique_ptr<PoolPort> port;
  uint32_t magic2 = kPoolMagic2;
};

struct bp_cluster_preallocator {
  uint32_t magic1 = kPreMagic1;
  bv_log* log = nullptr;
  bp_cluster_body_tree* tree = nullptr;
  bp_statistics_t* stats = nullptr;
  // A request tops up when fewer than low numbers are wanted beyond its own, and then asks for
  // high beyond it.
  uint32_t low = 0;
  uint32_t high = 0;
  uint64_t body_size = 0;
  uint32_t limit = 0;
  // Guarded by mutex.
  uint32_t allocated = 0;
  uint32_t requested = 0;
  // The last batch's failure, owned here. While it is set the thread rests, until the next request
  // clears it.
  error_stack* error = nullptr;
  bool stop = false;
  bv_mutex mutex;
  condition work;
  condition done;
  bv_thread* thread = nullptr;
  std::unique_ptr<PreallocatorPort> port;
  uint32_t magic2 = kPreMagic2;
};

namespace {

void CheckPool(const bp_cluster_pool* p) {
  if (p == nullptr) BV_FAIL("Cluster pool is NULL.");
  if (p->magic1 != kPoolMagic1) BV_FAIL("Cluster pool MAG1.");
  if (p->magic2 != kPoolMagic2) BV_FAIL("Cluster pool MAG2.");
}

void CheckCounts(const bp_cluster_pool* p) {
  // Tested first, because total - outstanding would otherwise wrap around below. The caller holds
  // the pool mutex.
  if (p->outstanding > p->total) BV_FAIL("Outstanding clusters outnumber total clusters.");
  if (object_pool_count(p->idle) != p->total - p->outstanding)
    BV_FAIL("Object pool count is %lu, we expected %lu.", static_cast<unsigned long>(object_pool_count(p->idle)),
            static_cast<unsigned long>(p->total - p->outstanding));
}

class PoolHold {
 public:
  explicit PoolHold(bp_cluster_pool* p) : p_(p) {
    CheckPool(p);
    bv_mutex_lock(&p->mutex);
  }
  ~PoolHold() { bv_mutex_unlock(&p_->mutex); }
  PoolHold(const PoolHold&) = delete;
  PoolHold& operator=(const PoolHold&) = delete;

 private:
  bp_cluster_pool* p_;
};

class PoolPort : public bp::ClusterPool {
 public:
  explicit PoolPort(bp_cluster_pool* p) : p_(p) {}
  bp_cluster* get(uint32_t number, bool fresh) override { return bp_cluster_pool_get(p_, number, fresh); }
  void put(bp_cluster* cluster) override { bp_cluster_pool_put(p_, cluster); }
  error_stack* resize(bv_log* log, uint64_t count) override { return bp_cluster_pool_resize(p_, log, count); }
  uint64_t object_count() override { return bp_cluster_pool_count(p_); }
  uint64_t memory_size() override { return bp_cluster_pool_memory_size(p_); }

 private:
  bp_cluster_pool* p_;
};

// Destroys every idle object (pool mutex held or pool private).
void DestroyIdle(bp_cluster_pool* p, bv_log* log, const char* title) {
  uint64_t n = object_pool_count(p->idle);
  bv_progress* progress = n != 0 && title != nullptr ? bv_progress_create(log, title, n, nullptr) : nullptr;
  if (progress != nullptr) bv_progress_start(progress);
  for (uint64_t i = 0; i < n; ++i) {
    void* object = nullptr;
    object_pool_get_object(p->idle, &object);
    bp_cluster_destroy(static_cast<bp_cluster*>(object));
    --p->total;
    if (progress != nullptr) bv_progress_set_count(progress, i + 1);
  }
  if (progress != nullptr) {
    bv_progress_finish(progress, nullptr);
    bv_progress_destroy(progress);
  }
}

void FreePool(bp_cluster_pool* p, bv_log* log) {
  DestroyIdle(p, log, "Destroying cluster pool");
  object_pool_destroy(p->idle);
  bv_mutex_finalise(&p->mutex);
  p->port.reset();
  p->magic1 = kPoolDead1;
  p->magic2 = kPoolDead2;
  delete p;
}

}  // namespace

error_stack* bp_cluster_pool_create(const bp_settings_t* settings, bp_states* states, uint64_t count, bv_log* log,
                                    bp_cluster_pool** out) {
  *out = nullptr;
  auto* p = new bp_cluster_pool;
  bv_mutex_initialise(&p->mutex, "Cluster pool mutex.", kBvMutexRankNone);
  p->settings = settings;
  p->states = states;
  p->idle = object_pool_create(count == 0 ? 1 : count);
  p->cluster_size = bp_cluster_memory_size(settings, states);
  p->port = std::make_unique<PoolPort>(p);
  bv_progress* progress = bv_progress_create(log, "Creating cluster pool", count, nullptr);
  bv_progress_start(progress);
  error_stack* e = nullptr;
  for (uint64_t i = 0; i < count && e == nullptr; ++i) {
    // The number 1 is a placeholder: get resets the cluster to its real number before handing it
    // out.
    object_pool_put_object(p->idle, bp_cluster_create(1, false, settings, states));
    ++p->total;
    // total already includes the new cluster, so an error here leaves counts that FreePool can
    // unwind.
    e = bv_progress_set_count_check(progress, i + 1);
  }
  bv_progress_finish(progress, e);
  bv_progress_destroy(progress);
  if (e != nullptr) {
    errstack_add(e, "Error creating cluster pool.");
    FreePool(p, nullptr);
    return e;
  }
  *out = p;
  return nullptr;
}

void bp_cluster_pool_destroy(bp_cluster_pool* p, bv_log* log) {
  CheckPool(p);
  {
    // The inner block ends the hold before FreePool finalises the mutex.
    PoolHold hold(p);
    if (p->outstanding != 0) BV_FAIL("There are outstanding clusters.");
    CheckCounts(p);
  }
  FreePool(p, log);
}

// Does not wait for a cluster to come back: when none is idle the pool grows. With total 4 and
// outstanding 4, a get makes both 5 and the expected idle count stays 0.
bp_cluster* bp_cluster_pool_get(bp_cluster_pool* p, uint32_t number, bool complete) {
  bp_cluster* c = nullptr;
  {
    PoolHold hold(p);
    if (object_pool_count(p->idle) != 0) {
      void* object = nullptr;
      object_pool_get_object(p->idle, &object);
      c = static_cast<bp_cluster*>(object);
    } else {
      ++p->total;
    }
    ++p->outstanding;
    CheckCounts(p);
  }
  // Creating and resetting happen after the lock is released, so they do not hold up other
  // callers; the cluster is already counted as outstanding.
  if (c == nullptr) return bp_cluster_create(number, complete, p->settings, p->states);
  bp_cluster_reset(c, number, complete);
  return c;
}

void bp_cluster_pool_put(bp_cluster_pool* p, bp_cluster* c) {
  CheckPool(p);
  bp_cluster_check(c, 0);
  // Idle clusters hold no body, so it is destroyed here, before the lock is taken.
  if (bp_cluster_is_complete(c)) bp_cluster_body_destroy(bp_cluster_detach_body(c));
  PoolHold hold(p);
  if (p->outstanding == 0) BV_FAIL("No clusters are outstanding.");
  object_pool_put_object(p->idle, c);
  --p->outstanding;
  CheckCounts(p);
}

// The total covers outstanding clusters too, but only idle ones can be destroyed. With 10 in total
// and 3 idle, shrinking to 8 drops 2, while shrinking to 6 would need 4 and fails with the pool
// unchanged.
error_stack* bp_cluster_pool_resize(bp_cluster_pool* p, bv_log*, uint64_t total) {
  PoolHold hold(p);
  if (total >= p->total) {
    while (p->total < total) {
      object_pool_put_object(p->idle, bp_cluster_create(1, false, p->settings, p->states));
      ++p->total;
    }
    return nullptr;
  }
  uint64_t drop = p->total - total;
  uint64_t idle = object_pool_count(p->idle);
  if (drop > idle) {
    error_stack* e = errstack_create(
        1, "Need to shrink the cluster pool by %lu clusters, but only %lu clusters are in its object pool.",
        static_cast<unsigned long>(drop), static_cast<unsigned long>(idle));
    errstack_add(e, "Error shrinking cluster pool.");
    return e;
  }
  for (uint64_t i = 0; i < drop; ++i) {
    void* object = nullptr;
    object_pool_get_object(p->idle, &object);
    bp_cluster_destroy(static_cast<bp_cluster*>(object));
    --p->total;
  }
  CheckCounts(p);
  return nullptr;
}

uint64_t bp_cluster_pool_count(bp_cluster_pool* p) {
  PoolHold hold(p);
  return p->total;
}

uint64_t bp_cluster_pool_outstanding(bp_cluster_pool* p) {
  PoolHold hold(p);
  return p->outstanding;
}

uint64_t bp_cluster_pool_memory_size(bp_cluster_pool* p) {
  PoolHold hold(p);
  return object_pool_size_bytes(p->idle) + p->total * p->cluster_size + sizeof(bp_cluster_pool);
}

bp::ClusterPool* bp_cluster_pool_port(bp_cluster_pool* p) {
  CheckPool(p);
  return p->port.get();
}

// ---- Body pre-allocator ----

namespace {

void CheckPre(const bp_cluster_preallocator* p) {
  if (p == nullptr) BV_FAIL("Cluster preallocator is NULL.");
  if (p->magic1 != kPreMagic1) BV_FAIL("Mag1.");
  if (p->magic2 != kPreMagic2) BV_FAIL("Mag2.");
}

class PreallocatorPort : public bp::ClusterPreallocator {
 public:
  explicit PreallocatorPort(bp_cluster_preallocator* p) : p_(p) {}
  error_stack* claim(bv_log*, uint32_t number) override { return bp_cluster_preallocator_request(p_, number); }

 private:
  bp_cluster_preallocator* p_;
};

void Thread(void* argument) {
  auto* p = static_cast<bp_cluster_preallocator*>(argument);
  bv_mutex_lock(&p->mutex);
  while (!p->stop) {
    // After a failure the thread waits instead of trying again at once; a request clears the error
    // and wakes it.
    if (p->error != nullptr || p->allocated == p->requested) {
      condition_wait(&p->work);
      continue;
    }
    if (p->allocated > p->requested) BV_FAIL("No requests.");
    uint32_t first = p->allocated + 1;
    uint32_t count = p->requested - p->allocated;
    // The disk work runs unlocked, so requests can raise the mark meanwhile.
    bv_mutex_unlock(&p->mutex);
    error_stack* e = bp_cluster_body_tree_preallocate(p->tree, p->log, first, count, p->body_size);
    bv_mutex_lock(&p->mutex);
    if (e == nullptr) {
      // Adds the batch's own count, because requested may have risen since; the next turn picks up
      // the rest. After a failure the mark stays, so the next try starts at the same number.
      p->allocated += count;
    } else {
      errstack_add(e, "Preallocation failed for cluster %u with count %u.", first, count);
      BP_LOG(p->log, LOG_ERROR, "%s", errstack_to_text(e, kErrstackSingleLine));
      p->error = e;
    }
    // Everyone is woken on success and failure alike, since the waiting requests may want
    // different numbers.
    condition_broadcast(&p->done);
  }
  bv_mutex_unlock(&p->mutex);
}

}  // namespace

// Goes down from the highest body as long as files have space allocated but size 0. If 12 and 11
// are such files and 10 has data, two are released and the highest becomes 10.
// bp_cluster_preallocator_create starts from the highest number, so it sees the lowered one only
// when called afterwards.
error_stack* bp_cluster_preallocator_fix_unused(bp_cluster_body_tree* tree, bv_log* log) {
  uint32_t b = bp_cluster_body_tree_get_highest(tree);
  uint32_t fixed = 0;
  while (b != 0) {
    std::string path = bp_cluster_body_tree_get_path(tree, b);
    uint64_t size = 0, allocated = 0;
    bool existed = true;
    error_stack* e = bp_wrapper_file_size(true, path.c_str(), &size, &allocated, &existed);
    if (e != nullptr && !existed) {
      errstack_destroy(e);
      break;
    }
    if (e != nullptr) return e;
    if (!existed || size != 0 || allocated == 0) break;
    if ((e = bp_cluster_body_tree_release_preallocated(tree, log, b)) != nullptr) return e;
    BP_LOG(log, LOG_WARNING, "Cluster body %u pre-allocated but unused. Fixed.", b);
    ++fixed;
    --b;
  }
  if (fixed != 0) {
    BP_LOG(log, LOG_WARNING, "Unused pre-allocated cluster bodies found. %u were fixed.", fixed);
    bp_cluster_body_tree_set_highest(tree, b);
  }
  return nullptr;
}

error_stack* bp_cluster_preallocator_create(bp_cluster_preallocator** out, bv_log* log, bp_cluster_body_tree* tree,
                                            bp_statistics_t* stats, const bp_settings_t* settings) {
  *out = nullptr;
  uint32_t low = static_cast<uint32_t>(bp_settings_get_int(settings, 61));
  if (low == 0) BV_FAIL("Do not instantiate the preallocator if it is disabled.");
  auto* p = new bp_cluster_preallocator;
  p->log = log;
  p->tree = tree;
  p->stats = stats;
  p->low = low;
  p->high = static_cast<uint32_t>(bp_settings_get_int(settings, 62));
  p->body_size = bp_cluster_body_tree_get_body_size(tree);
  p->limit = static_cast<uint32_t>(bp_settings_get_int(settings, 60));
  // Bodies up to the highest count as done, so the first batch begins one above it.
  p->allocated = p->requested = bp_cluster_body_tree_get_highest(tree);
  bv_mutex_initialise(&p->mutex, "preallocator", kBvMutexRankNone);
  condition_initialise(&p->work, &p->mutex);
  condition_initialise(&p->done, &p->mutex);
  p->port = std::make_unique<PreallocatorPort>(p);
  // Started last, because the thread uses the mutex, the conditions and the marks at once.
  p->thread = bv_thread_create(Thread, p, "preallocator");
  if (p->thread == nullptr) {
    condition_finalise(&p->done);
    condition_finalise(&p->work);
    bv_mutex_finalise(&p->mutex);
    p->magic1 = kPreDead1;
    p->magic2 = kPreDead2;
    delete p;
    return errstack_create(10009, "Cannot start the preallocator thread.");
  }
  *out = p;
  return nullptr;
}

// Blocks until body n is allocated or a batch fails. With low 10, high 50, a large limit and 20
// requested, asking for 11 raises the mark to 61, as 20 < 21; it then stays there until 52 is
// asked for, as 61 < 62.
error_stack* bp_cluster_preallocator_request(bp_cluster_preallocator* p, uint32_t n) {
  CheckPre(p);
  if (n == 0 || n > p->limit) {
    if (n > p->limit) BV_FAIL("Bad cluster number %u: Too many clusters.", n);
    BV_FAIL("Bad cluster number %u", n);
  }
  bv_mutex_lock(&p->mutex);
  // An old failure is cleared so that each request gives the thread a new try.
  if (p->error != nullptr) {
    errstack_destroy(p->error);
    p->error = nullptr;
    condition_signal(&p->work);
  }
  // The sums are made in 64 bits so that n near the top of the 32-bit range cannot wrap, and the
  // mark is capped at limit.
  if (p->requested < p->limit && uint64_t{p->requested} < uint64_t{n} + p->low) {
    p->requested = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{n} + p->high, p->limit));
    condition_signal(&p->work);
  }
  // Waiting for a number nobody asked for would never end.
  if (p->requested < n) BV_FAIL("We haven't requested the cluster number.");
  error_stack* result = nullptr;
  while (p->allocated < n) {
    condition_wait(&p->done);
    // A failure matters only if n is still not covered. The caller gets a copy, since the original
    // stays with the preallocator and may be cleared by another request.
    if (p->error != nullptr && p->allocated < n) {
      result = errstack_copy(p->error);
      break;
    }
  }
  bv_mutex_unlock(&p->mutex);
  return result;
}

// No request may be running or waiting when this is called, because the record is freed even if an
// error is returned.
error_stack* bp_cluster_preallocator_destroy(bp_cluster_preallocator* p) {
  CheckPre(p);
  bv_mutex_lock(&p->mutex);
  p->stop = true;
  condition_signal(&p->work);
  bv_mutex_unlock(&p->mutex);
  // A running batch is finished first; after the join the thread no longer touches the record, so
  // the error is handled without the lock.
  bv_thread_join(p->thread);
  if (p->error != nullptr) errstack_destroy(p->error);
  p->error = nullptr;
  error_stack* errors = nullptr;
  // Each leftover body is tried even after one fails, and the errors are chained.
  for (uint32_t n : bp_cluster_body_tree_get_preallocated(p->tree))
    errors = errstack_chain(errors, bp_cluster_body_tree_release_preallocated(p->tree, p->log, n));
  if (errors != nullptr) errstack_add(errors, "Error removing unused, preallocated clusters.");
  condition_finalise(&p->done);
  condition_finalise(&p->work);
  bv_mutex_finalise(&p->mutex);
  p->port.reset();
  p->magic1 = kPreDead1;
  p->magic2 = kPreDead2;
  delete p;
  return errors;
}

void bp_cluster_preallocator_marks(bp_cluster_preallocator* p, uint32_t* allocated, uint32_t* requested) {
  CheckPre(p);
  // One lock for both marks, so that they belong to the same moment.
  bv_mutex_lock(&p->mutex);
  *allocated = p->allocated;
  *requested = p->requested;
  bv_mutex_unlock(&p->mutex);
}

bp::ClusterPreallocator* bp_cluster_preallocator_port(bp_cluster_preallocator* p) {
  CheckPre(p);
  return p->port.get();
}
