/*
 * Queues reads and writes of cluster headers and bodies between callers and the stores, with the
 * bookkeeping under one mutex. A request first passes admission, which looks its cluster up in a
 * registry: it joins a queued write that suits it, waits for an entry in its way or for room under
 * the byte limit, or becomes a new entry. Writes go onto pending lists that background threads
 * empty, while reads run on the calling thread and stay registered meanwhile to hold off writes of
 * the same cluster. Store calls for queued work run with the mutex released, so an active entry
 * must not be changed by others. A failed write stays registered and keeps its bytes until it is
 * retried or the queue is destroyed. Flushes first wait for the entries and then sync the stores.
 */
#include "revireraz/lib/cluster/bp_cluster_queue.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/miscsys.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree.h"
#include "revireraz/lib/cluster/bp_cluster_header_log.h"

namespace {

// Each dead value is the bitwise complement of its live one, for example 0xda27d539 and
// 0x25d82ac6. The dead values are stored just before the memory is freed, so a late check of a
// stale pointer is likely to fail.
constexpr uint32_t kMagic1 = 0xda27d539;
constexpr uint32_t kMagic2 = 0xee4afbfa;
constexpr uint32_t kDead1 = 0x25d82ac6;
constexpr uint32_t kDead2 = 0x11b50405;
constexpr uint32_t kEntryMagic1 = 0xdfe6c924;
constexpr uint32_t kEntryMagic2 = 0xef3c9212;
constexpr uint32_t kEntryDead1 = 0x201936db;
constexpr uint32_t kEntryDead2 = 0x10c36ded;
// How long outstanding writes may stay without falling before the queue
// counts as stuck (ten looks a second apart).
constexpr uint64_t kProgressWindowMs = 10000;

// The order matters: IsWrite takes the types from kBodyTruncate upwards as writes, and TypeName
// uses the value as an index into its table.
enum Type : uint32_t {
  kBodyRead = 0,
  kHeaderRead = 1,
  kBodyRandom = 2,
  kBodyTruncate = 3,
  kHeaderWrite = 4,
  kBodyWrite = 5,
  kShrinkAlloc = 6,
  kTempDelete = 7,
};

// A read goes initial, read active, read complete. A write goes initial, pending, active, and then
// complete or error; a retry takes it from error back to pending. FreeEntry accepts just the
// complete and error states.
enum State : uint32_t {
  kInitial = 0,
  kReadActive = 1,
  kReadComplete = 2,
  kWritePending = 3,
  kWriteActive = 4,
  kWriteError = 5,
  kWriteComplete = 6,
};

const char* TypeName(uint32_t type) {
  static const char* const kNames[] = {"body read",    "header read", "body random",       "body truncate",
                                       "header write", "body write",  "body shrink alloc", "temp body delete"};
  // The check keeps the index inside the table, whose order must follow the Type enum.
  if (type > kTempDelete) BV_FAIL("Bad entry type %u.", type);
  return kNames[type];
}

const char* StateName(uint32_t state) {
  static const char* const kNames[] = {"initial", "read active", "read complete", "write pending", "write active"};
  if (state > kWriteComplete) BV_FAIL("Bad entry state %u.", state);
  // The table ends at write active, so the error and complete states give an empty string instead
  // of an index past its end.
  return state <= kWriteActive ? kNames[state] : "";
}

bool IsWrite(uint32_t type) { return type >= kBodyTruncate; }

// One read or write in the queue. Its fields are guarded by the queue's mutex, except that the
// thread running an active entry reads them without it; this works because admission treats an
// active entry as a conflict and leaves it alone.
struct Entry {
  Entry* prev = nullptr;
  Entry* next = nullptr;
  // True while the entry stands in one of the lists; it is checked on insertion, removal and
  // freeing.
  bool linked = false;
  uint32_t magic1 = kEntryMagic1;
  uint32_t type = 0;
  uint32_t state = kInitial;
  error_stack* error = nullptr;
  // For a header batch these are the lowest and highest cluster numbers in it, and the range may
  // have gaps: clusters 7, 3 and 9 give 3 and 9. Other entries hold their one cluster in both.
  uint32_t first = 0;
  uint32_t last = 0;
  // The number of header records in a batch, 1 for the other types.
  uint32_t count = 0;
  // The bytes this entry contributes to its sub-queue's byte count. It is zero for reads,
  // truncates, allocation shrinks and temporary deletes, as they hold no data.
  uint64_t size = 0;
  bv_datetime_precise_t created{};
  // Owned by the entry once a body write is queued, and destroyed with it.
  bp_cluster_body* body = nullptr;
  // The records of a header batch. Their entry buffers belong to this queue entry and go back
  // through the stores when it is freed.
  std::vector<bp_cluster_header_log_record> elements;
  uint64_t new_length = 0;
  // The summed change in body length of the writes merged here. A body going from 4096 to 8192 and
  // then to 6144 while queued gives 4096 - 2048 = 2048.
  int64_t disk_delta = 0;
  // Merges only ever turn this flag and the next one on, so a request made by an earlier merged
  // write is kept.
  bool shrink_allocate = false;
  bool safe_write = false;
  uint64_t from = 0;  // a body write: bytes before it already stand on disk
  // Broadcast when the operation ends, for the threads in WaitOn.
  condition* cond = nullptr;
  // The first reference belongs to the queue, and each thread in WaitOn holds one more. The entry
  // is freed when the last one goes.
  uint32_t refs = 1;
  uint32_t magic2 = kEntryMagic2;
};

void CheckEntry(const Entry* e) {
  if (e == nullptr) BV_FAIL("Entry is NULL.");
  if (e->magic1 != kEntryMagic1) BV_FAIL("Mag1.");
  if (e->magic2 != kEntryMagic2) BV_FAIL("Mag2.");
}

// A doubly linked list of entries, oldest first.
struct List {
  // The links live in the entry itself, so an entry can stand in one list at a time.
  Entry* head = nullptr;
  Entry* tail = nullptr;
  void push_back(Entry* e) {
    if (e->linked) BV_FAIL("Entry link is not single.");
    e->prev = tail;
    e->next = nullptr;
    if (tail != nullptr) tail->next = e;
    else head = e;
    tail = e;
    e->linked = true;
  }
  // The caller must name the list that holds the entry, because the linked flag tells just that it
  // is in some list. With the wrong list, head or tail would be set from another list's
  // neighbours.
  void remove(Entry* e) {
    if (!e->linked) BV_FAIL("Expected removal.");
    if (e->prev != nullptr) e->prev->next = e->next;
    else head = e->next;
    if (e->next != nullptr) e->next->prev = e->prev;
    else tail = e->prev;
    e->prev = e->next = nullptr;
    e->linked = false;
  }
  bool empty() const { return head == nullptr; }
};

// A registry value: the entry that holds a cluster, and the cluster's position in the entry's
// elements if it is a header batch (0 otherwise).
struct Registered {
  uint32_t index;
  uint32_t unused;
  Entry* entry;
};

// The state of one kind of traffic, headers or bodies. The counters count entries, not clusters,
// so a batch of many headers counts once.
struct SubQueue {
  uint64_t read_active = 0;
  uint64_t write_pending = 0;
  uint64_t write_active = 0;
  uint64_t write_error = 0;
  // Equals the sum of the four counters above; Tally checks it after the transitions.
  uint64_t total = 0;
  // The sum of the sizes of the queued writes, failed ones included, as they still hold their
  // memory.
  uint64_t bytes = 0;
  List pending;
  List active_write;
  List error;
  List active_read;
  // Maps a cluster number to the one entry that holds it, so a cluster has at most one entry in
  // each sub-queue.
  hash_table* registry = nullptr;
};

// The sum holds between transitions but not within one, so callers update the counters first and
// call this last.
void Tally(const SubQueue& s) {
  if (s.read_active + s.write_pending + s.write_active + s.write_error != s.total) BV_FAIL("Entry counts do not tally.");
}

// A thread waiting for room in the queue. It lives on that thread's stack in Admit, so the thread
// that sets woken must also take it off the deque while holding the mutex.
struct Waiter {
  condition cond;
  // The bytes that must fit under the limit before this waiter is woken.
  uint64_t need = 0;
  bool woken = false;
};

class QueuePort;

}  // namespace

struct bp_cluster_queue {
  uint32_t magic1 = kMagic1;
  bp::ClusterQueueStores* stores = nullptr;
  // Set when bp_cluster_queue_create made the stores itself, and deleted with the queue. It stays
  // null when the caller supplied the stores and keeps them.
  bp::ClusterQueueStores* owned_stores = nullptr;
  bv_log* log = nullptr;
  bp_statistics_t* stats = nullptr;
  std::vector<bv_thread*> threads;
  uint32_t header_batch = 1920;
  SubQueue headers;
  SubQueue bodies;
  bv_mutex* mutex = nullptr;
  // Broadcast after each background write ends, whether it succeeded or not; drain and destroy
  // wait on it.
  condition* done = nullptr;
  // Tells an idle background thread of a new pending write, or of the shutdown.
  condition* work = nullptr;
  // The bound on the bytes of both sub-queues together, not of each one.
  uint64_t limit = 0;
  // Body lengths must be a multiple of this.
  uint64_t granularity = 512;
  uint64_t header_size = 0;
  bool shutdown = false;
  // The threads waiting for room, served first come, first served.
  std::deque<Waiter*> waiters;
  QueuePort* port = nullptr;
  bp_cluster_body_tree* tree = nullptr;
  bp_cluster_header_log* header_log = nullptr;
  // The memory reclaim's watch of the outstanding writes (mutex held): the
  // count at the last look, when it last fell (or the watch began) and
  // when that look was; the last answer serves while the mutex is busy.
  uint64_t watch_count = 0;
  uint64_t watch_fell_ms = 0;
  uint64_t watch_look_ms = 0;
  std::atomic<bool> watch_answer{false};
  uint32_t magic2 = kMagic2;
};

namespace {

using Queue = bp_cluster_queue;

void Stat(Queue* q, uint32_t id, int64_t value) {
  // A zero change is dropped here, and a queue without statistics skips them altogether.
  if (q->stats != nullptr && value != 0) bp_statistics_add(q->stats, q->log, id, value);
}

// Headers and bodies have separate registries, so a header request and a body request for the same
// cluster do not stand in each other's way.
SubQueue& For(Queue* q, uint32_t type) { return (type == kHeaderRead || type == kHeaderWrite) ? q->headers : q->bodies; }

// The registry's values follow 4-byte keys and need not be aligned for the
// entry pointer: they are copied out.
bool Lookup(SubQueue& s, uint32_t n, Registered* out) {
  const void* slot = hash_table_lookup(s.registry, &n);
  if (slot == nullptr) return false;
  memcpy(out, slot, sizeof(Registered));
  return true;
}

// A second entry for a cluster is fatal. The caller must therefore register under the same hold of
// the mutex in which Admit answered kNew, with no wait in between.
void Register(SubQueue& s, uint32_t n, uint32_t index, Entry* e) {
  Registered r{index, 0, e};
  if (!hash_table_add(s.registry, &n, &r)) BV_FAIL("Unexpected entry in registry.");
}

void Unregister(Queue*, SubQueue& s, Entry* e) {
  // A batch has one registry key for each of its clusters, so clusters 7, 3 and 9 take three
  // removals.
  if (e->type == kHeaderWrite) {
    for (uint32_t i = 0; i < e->count; ++i) {
      uint32_t n = e->elements[i].cluster;
      if (!hash_table_remove(s.registry, &n)) BV_FAIL("Expected removal.");
    }
  } else if (!hash_table_remove(s.registry, &e->first)) {
    BV_FAIL("Expected removal.");
  }
}

// The entry must have ended or failed, be out of its list and have no references left. Freeing it
// in another state would leave counters or registry keys that still speak of it.
void FreeEntry(Queue* q, Entry* e) {
  CheckEntry(e);
  if (e->state != kReadComplete && e->state != kWriteError && e->state != kWriteComplete)
    BV_FAIL("Cannot finalise an entry in state: %s.", StateName(e->state));
  if (e->refs != 0) BV_FAIL("Cluster queue entry refs %u.", e->refs);
  if (e->linked) BV_FAIL("Link not single at entry finalisation.");
  if (e->error != nullptr) errstack_destroy(e->error);
  for (bp_cluster_header_log_record& r : e->elements)
    if (r.entry != nullptr) q->stores->free_header_entry(r.entry);
  if (e->body != nullptr) bp_cluster_body_destroy(e->body);
  if (e->cond != nullptr) condition_destroy_free(e->cond);
  e->magic1 = kEntryDead1;
  e->magic2 = kEntryDead2;
  delete e;
}

// The caller must not use the entry afterwards unless it holds another reference.
void Release(Queue* q, Entry* e) {
  if (e->refs == 0) BV_FAIL("Cluster queue entry refs %u.", e->refs);
  if (--e->refs == 0) FreeEntry(q, e);
}

// A new entry of one cluster, or an error (its condition could not be
// made).
error_stack* NewEntry(uint32_t type, uint32_t n, Queue* q, Entry** out) {
  auto* e = new Entry();
  e->type = type;
  e->first = e->last = n;
  e->count = 1;
  bv_datetime_now_precise(&e->created);
  error_stack* error = bp_wrapper_create_condition(q->mutex, &e->cond);
  if (error != nullptr) {
    errstack_add(error, "Error initializing cluster queue entry.");
    // Deleted directly, because FreeEntry refuses an entry in the initial state. No body or record
    // has been attached yet, so the caller still owns its data.
    e->magic1 = kEntryDead1;
    delete e;
    return error;
  }
  *out = e;
  return nullptr;
}

// Wakes waiters from the front while their needs fit, and stops at the first that does not, so a
// small request cannot overtake a large one. With limit 100, 40 in use and needs of 30, 20 and 20,
// the first two are woken (70, then 90) and the third stays, as 110 is too much.
void WakeWaiters(Queue* q) {
  uint64_t woken = 0;
  while (!q->waiters.empty()) {
    Waiter* w = q->waiters.front();
    if (w->need + q->headers.bytes + q->bodies.bytes + woken > q->limit) break;
    // The woken threads have not added their bytes yet, so their needs are summed here to keep one
    // stretch of room from being given out twice in this pass.
    woken += w->need;
    w->woken = true;
    condition_signal(&w->cond);
    q->waiters.pop_front();
  }
}

// Gives bytes back and wakes the waiters that now fit. The caller lowers the entry's own size
// itself, so that the two stay in step.
void ReleaseBytes(Queue* q, SubQueue& s, uint64_t amount) {
  if (amount > s.bytes) BV_FAIL("Size error.");
  s.bytes -= amount;
  Stat(q, BP_STAT_CLUSTER_QUEUE_BYTES, -static_cast<int64_t>(amount));
  WakeWaiters(q);
}

// Moves the sub-queue's bytes with the entry's size. Growth is not checked against the limit here,
// because Admit has already found room for it; shrinking from 8192 to 6144 frees 2048 and may wake
// waiters.
void Resize(Queue* q, SubQueue& s, Entry* e, uint64_t size) {
  if (size > e->size) {
    s.bytes += size - e->size;
    Stat(q, BP_STAT_CLUSTER_QUEUE_BYTES, static_cast<int64_t>(size - e->size));
    e->size = size;
  } else {
    uint64_t less = e->size - size;
    e->size = size;
    ReleaseBytes(q, s, less);
  }
}

// Takes over a filled new entry as a write. Its size must be set beforehand, because it is added
// to the byte count here.
void MakePending(Queue* q, SubQueue& s, Entry* e) {
  if (e->state != kInitial) BV_FAIL("Entry must be in initial state.");
  if (e->count != 1) BV_FAIL("Newly inserted entries must contain one cluster.");
  Register(s, e->first, 0, e);
  e->state = kWritePending;
  ++s.total;
  s.bytes += e->size;
  Stat(q, BP_STAT_CLUSTER_QUEUE_BYTES, static_cast<int64_t>(e->size));
  ++s.write_pending;
  s.pending.push_back(e);
  Tally(s);
  // Waking one thread is enough: a busy thread looks at the pending lists again before it waits.
  condition_signal(q->work);
}

void StartRead(Queue*, SubQueue& s, Entry* e) {
  if (e->state != kInitial) BV_FAIL("Must be in initial state.");
  if (e->count != 1) BV_FAIL("Read entries must pertain to a single cluster.");
  if (e->size != 0) BV_FAIL("Read entries must not have any size.");
  // From here on, a write of the same cluster finds this entry and waits until FinishRead removes
  // it.
  Register(s, e->first, 0, e);
  e->state = kReadActive;
  ++s.total;
  ++s.read_active;
  s.active_read.push_back(e);
  Tally(s);
}

void FinishRead(Queue* q, SubQueue& s, Entry* e) {
  if (e->state != kReadActive) BV_FAIL("Entry must be of state read.");
  // The key is removed before the waiters are woken, so that they no longer find this read when
  // they look again.
  Unregister(q, s, e);
  s.active_read.remove(e);
  --s.read_active;
  --s.total;
  Tally(s);
  e->state = kReadComplete;
  if (e->refs > 1) condition_broadcast(e->cond);
  // Drops the queue's own reference. With threads still in WaitOn the entry lives until the last
  // of them leaves.
  Release(q, e);
}

// Puts a failed write back on the pending list. It keeps its registration and bytes, so the total
// does not change, and it goes behind the writes queued in the meantime.
void Retry(Queue* q, SubQueue& s, Entry* e, const char* reason) {
  if (e->state != kWriteError) BV_FAIL("Can't retry a non-failed entry.");
  if (e->error == nullptr) BV_FAIL("Missing error stack.");
  errstack_add(e->error, "Retrying a write entry of type \"%s\" for %u clusters in range [%u, %u] due to %s.",
               TypeName(e->type), e->count, e->first, e->last, reason);
  // The old failure is logged here because it is destroyed next; the retry starts without an
  // error.
  BP_LOG(q->log, LOG_WARNING, "%s", errstack_to_text(e->error, kErrstackSingleLine));
  errstack_destroy(e->error);
  e->error = nullptr;
  e->state = kWritePending;
  s.error.remove(e);
  s.pending.push_back(e);
  --s.write_error;
  ++s.write_pending;
  Tally(s);
  condition_signal(q->work);
}

void RetryAll(Queue* q, SubQueue& s, const char* reason) {
  while (!s.error.empty()) Retry(q, s, s.error.head, reason);
}

// True when at least one write has failed and no other write is pending or active. With 3 header
// entries, one of them a read, and 2 body writes, there are 4 writes, so 4 errors mean stuck.
// Waiting for room would then have no end.
bool Stuck(Queue* q) {
  uint64_t errors = q->headers.write_error + q->bodies.write_error;
  return errors > 0 && q->headers.total - q->headers.read_active + q->bodies.total - q->bodies.read_active == errors;
}

// A copy of the oldest failure, the header sub-queue's first.
error_stack* OldestError(Queue* q) {
  Entry* e = !q->headers.error.empty() ? q->headers.error.head : q->bodies.error.head;
  if (e == nullptr) return nullptr;
  // A copy, because the failed entry stays in the queue and keeps its own error.
  return errstack_copy(e->error);
}

// Waits on an entry (mutex held); the entry may be gone afterwards.
void WaitOn(Queue* q, Entry* e) {
  // The extra reference keeps the entry and its condition alive during the wait. Refs go from 1 to
  // 2, the queue's release leaves 1, and the release below frees the entry.
  ++e->refs;
  Stat(q, BP_STAT_CLUSTER_QUEUE_WAITERS, 1);
  // There is no loop around this wait: the callers look the cluster up again afterwards, so an
  // early wake costs them just another pass.
  condition_wait(e->cond);
  Stat(q, BP_STAT_CLUSTER_QUEUE_WAITERS, -1);
  Release(q, e);
}

// What Admit decided. For kNew the caller makes the entry itself before it lets the mutex go, for
// kMerge it works on the entry handed back, and for kError it returns the error.
enum class Admission { kNew, kMerge, kError };

// Admission of a request (mutex held); see the file comment of the
// queue's algorithm in the header. *entry and *index for a merge.
Admission Admit(Queue* q, uint32_t type, uint32_t n, int64_t piggyback, uint64_t fresh, bool blocking, Entry** entry,
                uint32_t* index, error_stack** error) {
  // Here piggyback is the number of bytes a merge would add, zero or negative if none, and fresh
  // is the number a new entry would take. A request that cannot go on waits and starts over, since
  // the wait gives up the mutex and whatever was looked up may have changed.
  SubQueue& s = For(q, type);
  // Set once this request has had its turn among the waiters. It may then take room while others
  // still wait, where a newcomer would have to line up behind them.
  bool waited_for_room = false;
  for (uint32_t attempt = 0;; ++attempt) {
    Registered found{};
    Registered* r = Lookup(s, n, &found) ? &found : nullptr;
    Entry* e = nullptr;
    bool conflict = false;
    uint64_t shortage = 0;
    bool shortage_counts_as_conflict = false;
    uint64_t used = q->headers.bytes + q->bodies.bytes;
    if (r != nullptr) {
      e = r->entry;
      CheckEntry(e);
      // A background thread or a reader is using this entry without the mutex, so it can be
      // neither changed nor merged into.
      if (e->state == kReadActive || e->state == kWriteActive) {
        conflict = true;
      } else {
        // Header requests join a queued header write, and body reads, truncates and writes join a
        // queued body write. Allocation shrinks and temporary deletes match nothing here, so they
        // do not merge and wait for the cluster's entry instead.
        bool compatible = ((type == kHeaderRead || type == kHeaderWrite) && e->type == kHeaderWrite) ||
                          ((type == kBodyRead || type == kBodyRandom || type == kBodyTruncate || type == kBodyWrite) &&
                           e->type == kBodyWrite);
        // A merge needs room for its growth alone. With limit 10000 and 9000 in use, growing a
        // queued body by 2048 comes to 11048 and has to wait, while a shrinking body passes at
        // once.
        if (compatible && (piggyback <= 0 || used + static_cast<uint64_t>(piggyback) <= q->limit)) {
          // Joining a failed write sends it back to the pending list, even when the request is a
          // read.
          if (e->state == kWriteError) Retry(q, s, e, "piggyback");
          *entry = e;
          *index = r->index;
          return Admission::kMerge;
        }
        // The entry would suit but there is no room for the growth, so the wait is for the
        // difference, not for the whole body.
        if (compatible) {
          shortage = static_cast<uint64_t>(piggyback);
          shortage_counts_as_conflict = true;
        } else if (attempt > 0 && e->state == kWriteError) {
          *error = errstack_copy(e->error);
          // Failed writes were already put back on the first pass, so one that stands failed on a
          // later pass goes to the caller instead of being tried without end.
          return Admission::kError;
        } else {
          conflict = true;
        }
      }
    } else {
      // A newcomer queues behind earlier waiters even if it would fit, and this includes reads,
      // whose fresh is 0.
      if ((q->waiters.empty() || waited_for_room) && used + fresh <= q->limit) return Admission::kNew;
      shortage = fresh;
    }
    // Counted on the first pass alone, so a request that waits several times counts once.
    if (attempt == 0) {
      if (conflict || shortage_counts_as_conflict) Stat(q, BP_STAT_CLUSTER_QUEUE_CONFLICT_COUNT, 1);
      else Stat(q, BP_STAT_CLUSTER_QUEUE_FULL_COUNT, 1);
    }
    if (!blocking) {
      *error = errstack_create(BP_ERR_TEMPORARILY_UNAVAILABLE, "Entry type: %s block.", TypeName(type));
      return Admission::kError;
    }
    // Failed writes hold their bytes and their registration, and waiting alone would not clear
    // them, so the first pass retries them. If later passes find that each write left has failed,
    // the request ends with the oldest error.
    if (attempt == 0) {
      RetryAll(q, q->headers, "queue flush");
      RetryAll(q, q->bodies, "queue flush");
    } else if (Stuck(q)) {
      *error = OldestError(q);
      errstack_add(*error, "Cluster queue is full with all entries in error.");
      return Admission::kError;
    }
    if (conflict) {
      // The entry is still alive here, because the mutex has been held since the lookup.
      WaitOn(q, e);
    } else {
      // This object is on the stack. The thread that sets woken removes it from the deque under
      // the same hold of the mutex, so no pointer to it is left once the loop ends.
      Waiter w;
      condition_initialise(&w.cond, q->mutex);
      w.need = shortage;
      q->waiters.push_back(&w);
      Stat(q, BP_STAT_CLUSTER_QUEUE_WAITERS, 1);
      while (!w.woken) condition_wait(&w.cond);
      Stat(q, BP_STAT_CLUSTER_QUEUE_WAITERS, -1);
      condition_finalise(&w.cond);
      waited_for_room = true;
    }
  }
}

// ---- The background threads ----

error_stack* DoWork(Queue* q, Entry* e) {
  bp::ClusterQueueStores* st = q->stores;
  switch (e->type) {
    case kBodyTruncate:
      return st->truncate_body(q->log, e->first, e->new_length, e->disk_delta);
    case kHeaderWrite:
      return st->append_headers(q->log, e->elements.data(), e->count);
    case kBodyWrite: {
      // The partial write is used when a prefix is already on disk and neither flag asks for the
      // whole body. With from at 4096 and a body of 8192, the store is told to write from 4096 on.
      error_stack* error =
          e->from != 0 && !e->safe_write && !e->shrink_allocate
              ? st->write_body_from(q->log, e->first, e->body, e->from, &e->disk_delta)
              : st->write_body(q->log, e->first, e->body, e->safe_write, &e->disk_delta);
      // Space is given back after a successful write. If the shrink fails, the whole entry counts
      // as failed, and a retry writes the body again too.
      if (error == nullptr && e->shrink_allocate) error = st->shrink_body(q->log, e->first);
      return error;
    }
    case kShrinkAlloc:
      return st->shrink_body(q->log, e->first);
    case kTempDelete:
      return st->delete_temporary_body(q->log, e->first);
    default:
      BV_FAIL("Unexpected entry type.");
      return nullptr;
  }
}

// The loop of a background thread: take a pending write, run it with the mutex released, then book
// the result.
void Background(void* argument) {
  auto* q = static_cast<Queue*>(argument);
  Stat(q, BP_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, 1);
  bv::MutexLock hold(q->mutex);
  for (;;) {
    // Looked at before the pending lists, so a thread leaves even if writes remain. For this
    // reason destroy waits for the outstanding writes before it stops the threads.
    if (q->shutdown) break;
    Entry* e = nullptr;
    SubQueue* s = nullptr;
    // Header batches go first, but one at a time, so appends do not overlap. While one runs, the
    // other threads carry on with bodies.
    if (q->headers.write_active == 0 && !q->headers.pending.empty()) {
      s = &q->headers;
      e = s->pending.head;
    } else if (!q->bodies.pending.empty()) {
      s = &q->bodies;
      e = s->pending.head;
    } else {
      // A waiting thread does not count as active, so the count is lowered around the wait.
      Stat(q, BP_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, -1);
      condition_wait(q->work);
      Stat(q, BP_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, 1);
      continue;
    }
    if (e->state != kWritePending) BV_FAIL("Can only activate pending write entries.");
    --s->write_pending;
    ++s->write_active;
    if (s == &q->headers && s->write_active > 1) BV_FAIL("Illegal number of active header writes.");
    s->pending.remove(e);
    s->active_write.push_back(e);
    e->state = kWriteActive;
    // The store call can be slow, so others may use the queue meanwhile. The entry stays alive
    // through the queue's reference, and its active state keeps it from being merged into.
    bv_mutex_unlock(q->mutex);
    error_stack* error = DoWork(q, e);
    bv_mutex_lock(q->mutex);
    if (e->state != kWriteActive) BV_FAIL("Can only deactivate activate write entries.");
    --s->write_active;
    s->active_write.remove(e);
    bool ok = error == nullptr;
    if (!ok) {
      // A failed write stays in the total, the registry and the byte count, so later requests for
      // the cluster still find its data.
      e->state = kWriteError;
      e->error = error;
      s->error.push_back(e);
      ++s->write_error;
    } else {
      e->state = kWriteComplete;
      --s->total;
      // The registry key and the bytes go together with the write. Requests waiting for room are
      // woken by the release of the bytes.
      Unregister(q, *s, e);
      uint64_t size = e->size;
      e->size = 0;
      ReleaseBytes(q, *s, size);
    }
    Tally(*s);
    // Every queued write has failed: waiters for room would wait for ever.
    for (SubQueue* sq : {&q->headers, &q->bodies}) {
      if (sq->total != 0 && sq->total == sq->write_error) {
        // The woken requests go round the loop in Admit again, where Stuck decides whether they
        // end with an error or wait once more.
        for (Waiter* w : q->waiters) {
          w->woken = true;
          condition_signal(&w->cond);
        }
        q->waiters.clear();
      }
    }
    if (e->refs > 1) condition_broadcast(e->cond);
    condition_broadcast(q->done);
    // After a failure the queue keeps its reference, because the entry is now in the error list.
    if (ok) Release(q, e);
  }
  Stat(q, BP_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, -1);
}

// Counts pending and active writes. Reads and failed writes are left out, so a wait for zero ends
// even when writes fail.
uint64_t Outstanding(Queue* q) {
  return q->headers.write_pending + q->headers.write_active + q->bodies.write_pending + q->bodies.write_active;
}

// Waits until no write of the cluster is left in the sub-queue (mutex
// held): a failed one is retried on the first look, its failure returned
// on a later one.
error_stack* FlushOne(Queue* q, SubQueue& s, uint32_t n) {
  // A failure found on the first look may be old and gets one retry, while one found later
  // happened during this flush and is returned. For a failed write this means retry, wait, look
  // again, and then either no entry or its new error.
  bool first = true;
  for (;;) {
    Registered found{};
    Registered* r = Lookup(s, n, &found) ? &found : nullptr;
    // A read of the cluster is no reason to wait.
    if (r == nullptr || !IsWrite(r->entry->type)) return nullptr;
    Entry* e = r->entry;
    if (e->state == kWriteError) {
      if (!first) return errstack_copy(e->error);
      Retry(q, s, e, "cluster flush");
    }
    first = false;
    WaitOn(q, e);
  }
}

error_stack* FlushLocked(Queue* q, uint32_t n) {
  // A failure of the header ends the flush before the body is looked at.
  if (error_stack* e = FlushOne(q, q->headers, n)) return e;
  return FlushOne(q, q->bodies, n);
}

// Frees a queue whose threads have ended. The null checks let it take one that was only partly
// made, and the conditions go before the mutex they are tied to.
void Destroy(Queue* q) {
  for (SubQueue* s : {&q->headers, &q->bodies})
    if (s->registry != nullptr) hash_table_destroy(s->registry);
  if (q->done != nullptr) condition_destroy_free(q->done);
  if (q->work != nullptr) condition_destroy_free(q->work);
  if (q->mutex != nullptr) bv_mutex_destroy_free(q->mutex);
  delete q->owned_stores;
  q->magic1 = kDead1;
  q->magic2 = kDead2;
  delete q;
}

void StopThreads(Queue* q) {
  {
    // The flag is set under the mutex, so a thread cannot check it, miss the broadcast and then
    // sleep on.
    bv::MutexLock hold(q->mutex);
    q->shutdown = true;
    condition_broadcast(q->work);
  }
  // The mutex has been let go by now, as the threads need it to leave their loop.
  for (bv_thread* t : q->threads) bv_thread_join(t);
  q->threads.clear();
}

// ---- The standard stores ----

class StandardStores : public bp::ClusterQueueStores {
 public:
  // The tree and the header log are borrowed, not owned: deleting the stores leaves them alone.
  StandardStores(bp_cluster_body_tree* tree, bp_cluster_header_log* log, uint64_t entry_size)
      : tree_(tree), log_(log), entry_size_(entry_size) {}
  uint64_t header_entry_size() override { return entry_size_; }
  uint8_t* make_header_entry(bp_cluster* cluster) override { return bp_cluster_header_log_make_entry(log_, cluster); }
  void free_header_entry(uint8_t* entry) override { bp_cluster_header_log_free_entry(entry); }
  bp_cluster* cluster_from_entry(uint32_t number, const uint8_t* entry) override {
    return bp_cluster_header_log_load_entry(log_, number, entry);
  }
  error_stack* read_header(bv_log* log, uint32_t number, bp_cluster** out) override {
    return bp_cluster_header_log_read(log_, log, number, out);
  }
  error_stack* append_headers(bv_log* log, bp_cluster_header_log_record* records, uint32_t count) override {
    return bp_cluster_header_log_append(log_, log, records, count);
  }
  error_stack* flush_headers(bv_log* log) override { return bp_cluster_header_log_flush(log_, log, false); }
  error_stack* read_body(bv_log* log, uint32_t number, bp_cluster_body* body) override {
    return bp_cluster_body_tree_read(tree_, log, number, body);
  }
  error_stack* body_exists(bv_log* log, uint32_t number, bool* exists) override {
    return bp_cluster_body_tree_exists(tree_, log, number, false, exists);
  }
  error_stack* read_body_range(bv_log* log, uint32_t number, uint64_t offset, uint64_t length, void* buffer,
                               uint64_t* read) override {
    return bp_cluster_body_tree_read_range(tree_, log, number, offset, length, buffer, read);
  }
  error_stack* write_body(bv_log* log, uint32_t number, bp_cluster_body* body, bool safe, int64_t* delta) override {
    return bp_cluster_body_tree_write(tree_, log, number, body, safe, delta);
  }
  error_stack* write_body_from(bv_log* log, uint32_t number, bp_cluster_body* body, uint64_t from,
                               int64_t* delta) override {
    return bp_cluster_body_tree_write_from(tree_, log, number, body, from, delta);
  }
  error_stack* truncate_body(bv_log* log, uint32_t number, uint64_t length, int64_t delta) override {
    return bp_cluster_body_tree_truncate(tree_, log, number, length, delta);
  }
  error_stack* shrink_body(bv_log* log, uint32_t number) override {
    return bp_cluster_body_tree_shrink(tree_, log, number);
  }
  error_stack* delete_temporary_body(bv_log* log, uint32_t number) override {
    return bp_cluster_body_tree_delete_temporary(tree_, log, number);
  }
  error_stack* sync_bodies(bv_log* log) override { return bp_cluster_body_tree_sync(tree_, log); }

 private:
  bp_cluster_body_tree* tree_;
  bp_cluster_header_log* log_;
  uint64_t entry_size_;
};

// ---- The cache's port ----

class QueuePort : public bp::ClusterQueue {
 public:
  // The port passes calls on to the queue's functions and has no state of its own. It belongs to
  // the queue, which deletes it in its destroy function.
  explicit QueuePort(bp_cluster_queue* q) : q_(q) {}
  error_stack* read_header(bv_log* log, uint32_t number, bp_cluster** out) override {
    return bp_cluster_queue_read_header(q_, log, number, out);
  }
  error_stack* read_body(bv_log* log, bp_cluster* cluster, bp_cluster_body* body) override {
    return bp_cluster_queue_read_body(q_, log, cluster, body);
  }
  error_stack* write_header(bv_log* log, bp_cluster* cluster) override {
    // Writes through the port block: they wait for room or for a conflict instead of returning a
    // temporary error.
    return bp_cluster_queue_write_header(q_, cluster, true, log);
  }
  // A body that goes into a pre-allocated file gives back the file's space
  // beyond it; a body that shrank goes through the temporary file.
  error_stack* write_body(bv_log* log, bp_cluster* cluster, bp_cluster_body* body, bool preallocated,
                          bool shrunk) override {
    // At most one of the two flags may be set, since the queue treats both together as fatal.
    return bp_cluster_queue_write_body(q_, log, cluster, body, preallocated, shrunk, true);
  }
  error_stack* shrink_allocate_body(bv_log* log, uint32_t number) override {
    return bp_cluster_queue_shrink_allocate_body(q_, log, number);
  }
  error_stack* delete_temporary_body(bv_log* log, uint32_t number) override {
    return bp_cluster_queue_delete_temporary_body(q_, log, number);
  }
  error_stack* flush_cluster(uint32_t number) override { return bp_cluster_queue_flush_cluster(q_, number); }
  bool has_pending(uint32_t number) override { return bp_cluster_queue_has_write(q_, number); }
  error_stack* read_body_range(bv_log* log, uint32_t number, uint64_t offset, uint64_t length, void* buffer,
                               uint64_t* read) override {
    return bp_cluster_queue_read_random(q_, log, number, offset, length, buffer, read);
  }
  error_stack* truncate_body(bv_log* log, bp_cluster* cluster) override {
    return bp_cluster_queue_truncate_body(q_, log, cluster);
  }
  error_stack* drain() override { return bp_cluster_queue_drain(q_); }
  bool is_progressing() override { return bp_cluster_queue_is_progressing(q_); }
  uint64_t pending_writes() override { return bp_cluster_queue_pending_writes(q_); }
  bool writes_going_down() override { return bp_cluster_queue_writes_going_down(q_); }
  uint64_t memory_size() override { return bp_cluster_queue_memory_size(q_); }

 private:
  bp_cluster_queue* q_;
};

}  // namespace

void bp_cluster_queue_check(const bp_cluster_queue* q) {
  if (q == nullptr) BV_FAIL("Cluster queue is NULL.");
  if (q->magic1 != kMagic1) BV_FAIL("Mag1.");
  if (q->magic2 != kMagic2) BV_FAIL("Mag2.");
}

// On failure the output stays null and the stores remain the caller's; on success they must
// outlive the queue, which keeps the pointer.
error_stack* bp_cluster_queue_create_with_stores(bp_cluster_queue** out, bv_log* log, bp::ClusterQueueStores* stores,
                                                 bp_statistics_t* stats, const bp_settings_t* settings) {
  *out = nullptr;
  auto* q = new bp_cluster_queue();
  q->stores = stores;
  q->log = log;
  q->stats = stats;
  q->header_batch = static_cast<uint32_t>(bp_settings_get_int(settings, 172));
  q->limit = static_cast<uint64_t>(bp_settings_get_int(settings, 27));
  q->granularity = static_cast<uint64_t>(bp_settings_get_int(settings, 53));
  q->header_size = stores->header_entry_size();
  auto threads = static_cast<uint64_t>(bp_settings_get_int(settings, 28));
  // A request larger than the limit could not be admitted even into an empty queue and would wait
  // without end.
  if (q->limit < q->header_size || q->limit < static_cast<uint64_t>(bp_settings_get_int(settings, 23)))
    BV_FAIL("Cluster queue must be big enough for headers and bodies.");
  if (q->header_batch < 1) BV_FAIL("Cluster queue append batch must be one or more.");
  if (threads < 1) BV_FAIL("Cluster queue needs one or more threads.");
  // The keys are 4-byte cluster numbers and the values are Registered records.
  q->headers.registry = hash_table_create(HASH_TABLE_LINEAR, 1024, 4, sizeof(Registered));
  q->bodies.registry = hash_table_create(HASH_TABLE_LINEAR, 1024, 4, sizeof(Registered));
  // Set before the threads start, because they change the active count as soon as they run.
  if (stats != nullptr) {
    bp_statistics_set(stats, log, BP_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, 0);
    bp_statistics_set(stats, log, BP_STAT_CLUSTER_QUEUE_WAITERS, 0);
    bp_statistics_set(stats, log, BP_STAT_CLUSTER_QUEUE_BYTES, 0);
  }
  error_stack* e = bp_wrapper_create_mutex(&q->mutex, "cluster queue mutex");
  if (e == nullptr) e = bp_wrapper_create_condition(q->mutex, &q->done);
  if (e == nullptr) e = bp_wrapper_create_condition(q->mutex, &q->work);
  // A thread may run before this loop ends, so the registries, the mutex and the work condition
  // must exist by now.
  for (uint64_t i = 0; e == nullptr && i < threads; ++i) {
    bv_thread* t = nullptr;
    e = bp_wrapper_thread_start(Background, q, "clu_queue_bg", &t);
    if (e == nullptr) q->threads.push_back(t);
  }
  if (e != nullptr) {
    if (q->mutex != nullptr) StopThreads(q);
    Destroy(q);
    return e;
  }
  q->port = new QueuePort(q);
  *out = q;
  return nullptr;
}

error_stack* bp_cluster_queue_create(bp_cluster_queue** out, bv_log* log, bp_cluster_body_tree* tree,
                                     bp_cluster_header_log* header_log, bp_statistics_t* stats,
                                     const bp_settings_t* settings, bp_states* states) {
  auto* stores = new StandardStores(tree, header_log, bp_cluster_header_log_get_entry_length(settings, states));
  error_stack* e = bp_cluster_queue_create_with_stores(out, log, stores, stats, settings);
  if (e != nullptr) {
    // The stores have not been handed to the queue yet, so its cleanup did not delete them.
    delete stores;
    return e;
  }
  (*out)->owned_stores = stores;
  (*out)->tree = tree;
  (*out)->header_log = header_log;
  return nullptr;
}

// Finishes the outstanding writes, stops the threads and then drops the writes that failed. Their
// data is lost, so the first failure is returned with the number of lost entries. No read may
// still be running, and no other call may use the queue.
error_stack* bp_cluster_queue_destroy(bp_cluster_queue* q, bv_log* log) {
  bp_cluster_queue_check(q);
  {
    bv::MutexLock hold(q->mutex);
    while (Outstanding(q) > 0) condition_wait(q->done);
  }
  StopThreads(q);
  error_stack* result = nullptr;
  uint32_t failed = 0;
  {
    bv::MutexLock hold(q->mutex);
    for (SubQueue* s : {&q->headers, &q->bodies}) {
      while (!s->error.empty()) {
        Entry* e = s->error.head;
        if (e->state != kWriteError) BV_FAIL("There should be no non-error entries in the error queue.");
        BP_LOG(log, LOG_WARNING,
               "Destroying an entry (in the error state) of type \"%s\" for %u clusters in range [%u, %u] at "
               "shutdown.",
               TypeName(e->type), e->count, e->first, e->last);
        if (e->error != nullptr) BP_LOG(log, LOG_WARNING, "%s", errstack_to_text(e->error, kErrstackSingleLine));
        // Copied because the release below may free the entry along with its error.
        if (result == nullptr && e->error != nullptr) result = errstack_copy(e->error);
        ++failed;
        s->error.remove(e);
        --s->write_error;
        --s->total;
        Unregister(q, *s, e);
        uint64_t size = e->size;
        e->size = 0;
        ReleaseBytes(q, *s, size);
        if (e->refs > 1) condition_broadcast(e->cond);
        Release(q, e);
      }
      // With the failed entries gone, both sub-queues must be empty; something left over means
      // that a transition was booked wrongly or a caller is still reading.
      if (s->read_active != 0) BV_FAIL("Active read entries remain.");
      if (s->write_pending != 0) BV_FAIL("Pending write entries remain.");
      if (s->write_active != 0) BV_FAIL("Active write entries remain.");
      if (s->bytes != 0) BV_FAIL("Size not zero.");
      if (s->write_error != 0) BV_FAIL("Error write entries remain.");
      if (hash_table_count(s->registry) != 0) BV_FAIL("Registry not empty.");
    }
  }
  if (q->stats != nullptr) {
    // These three go up and down with the queue's work, so a value other than zero points to an
    // unbalanced change. It is logged and does not fail the destroy.
    for (uint32_t id : {BP_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, BP_STAT_CLUSTER_QUEUE_WAITERS, BP_STAT_CLUSTER_QUEUE_BYTES}) {
      int64_t value = bp_statistics_get(q->stats, id);
      if (value != 0) {
        char name[128] = "";
        bp_statistics_name(id, name);
        BP_LOG(log, LOG_WARNING, "Statistic %s should be 0 when the cluster queue is destroyed, not %ld.", name,
               static_cast<long>(value));
      }
    }
  }
  if (result != nullptr) errstack_add(result, "Cluster queue destroyed with %u failed writes.", failed);
  delete q->port;
  Destroy(q);
  return result;
}

// ---- Reads ----

error_stack* bp_cluster_queue_read_header(bp_cluster_queue* q, bv_log* log, uint32_t number, bp_cluster** out) {
  bp_cluster_queue_check(q);
  bv::MetricTimer timer("cluster queue read header");
  *out = nullptr;
  Stat(q, BP_STAT_CLUSTER_Q_READ_HEADERS_TOTAL, 1);
  bv::MutexLock hold(q->mutex);
  Entry* e = nullptr;
  uint32_t index = 0;
  error_stack* error = nullptr;
  switch (Admit(q, kHeaderRead, number, 0, 0, true, &e, &index, &error)) {
    case Admission::kError:
      return error;
    case Admission::kMerge: {
      const bp_cluster_header_log_record& element = e->elements.at(index);
      if (element.cluster != number) BV_FAIL("Cluster mismatch.");
      // Copied under the mutex, because once it is released a new write can replace this record or
      // the finished batch can free it.
      std::vector<uint8_t> copy(element.entry, element.entry + q->header_size);
      Stat(q, BP_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK, 1);
      bv_mutex_unlock(q->mutex);
      *out = q->stores->cluster_from_entry(number, copy.data());
      // Taken again because the guard releases the mutex when the function returns.
      bv_mutex_lock(q->mutex);
      return nullptr;
    }
    case Admission::kNew:
      break;
  }
  if ((error = NewEntry(kHeaderRead, number, q, &e)) != nullptr) return error;
  StartRead(q, q->headers, e);
  bv_mutex_unlock(q->mutex);
  // A read runs on the caller's thread; the background threads handle just writes.
  error = q->stores->read_header(log, number, out);
  bv_mutex_lock(q->mutex);
  FinishRead(q, q->headers, e);
  return error;
}

error_stack* bp_cluster_queue_read_body(bp_cluster_queue* q, bv_log* log, bp_cluster* cluster, bp_cluster_body* body) {
  bp_cluster_queue_check(q);
  uint32_t number = bp_cluster_get_number(cluster);
  Stat(q, BP_STAT_CLUSTER_Q_READ_BODY_TOTAL, 1);
  bv::MutexLock hold(q->mutex);
  Entry* e = nullptr;
  uint32_t index = 0;
  error_stack* error = nullptr;
  switch (Admit(q, kBodyRead, number, 0, 0, true, &e, &index, &error)) {
    case Admission::kError:
      return error;
    case Admission::kMerge:
      Stat(q, BP_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK, 1);
      // Served from the queued write, with the mutex held so that the entry's body cannot be
      // replaced or freed meanwhile.
      return bp_cluster_body_set(q->stats, log, "61214EBA", body, bp_cluster_body_get_data(e->body),
                                 bp_cluster_body_get_size(e->body));
    case Admission::kNew:
      break;
  }
  if ((error = NewEntry(kBodyRead, number, q, &e)) != nullptr) return error;
  StartRead(q, q->bodies, e);
  bv_mutex_unlock(q->mutex);
  // A cluster without blocklets may have no stored body, so the store is asked first. If there is
  // none, the call succeeds and leaves the body as it was passed in.
  bool read = bp_cluster_get_blocklet_count(cluster) > 0;
  if (!read) error = q->stores->body_exists(log, number, &read);
  if (error == nullptr && read) error = q->stores->read_body(log, number, body);
  bv_mutex_lock(q->mutex);
  FinishRead(q, q->bodies, e);
  return error;
}

error_stack* bp_cluster_queue_read_random(bp_cluster_queue* q, bv_log* log, uint32_t number, uint64_t offset,
                                          uint64_t length, void* destination, uint64_t* read) {
  bp_cluster_queue_check(q);
  bv::MetricTimer timer("cluster queue random read");
  *read = 0;
  Stat(q, BP_STAT_CLUSTER_Q_READ_RANDOM_TOTAL, 1);
  bv::MutexLock hold(q->mutex);
  Entry* e = nullptr;
  uint32_t index = 0;
  error_stack* error = nullptr;
  switch (Admit(q, kBodyRandom, number, 0, 0, true, &e, &index, &error)) {
    case Admission::kError:
      return error;
    case Admission::kMerge: {
      uint64_t size = bp_cluster_body_get_size(e->body);
      // Written without offset + length, which could overflow. With a size of 4096, an offset of
      // 4000 and a length of 200, the test is 200 > 96 and the read is refused.
      if (offset > size || length > size - offset)
        return errstack_create(BP_ERR_INVALID_ARGUMENT,
                               "Random read of %lu bytes at %lu is beyond the queued body of cluster %u (%lu bytes).",
                               static_cast<unsigned long>(length), static_cast<unsigned long>(offset), number,
                               static_cast<unsigned long>(size));
      memcpy(destination, bp_cluster_body_get_data(e->body) + offset, length);
      *read = length;
      Stat(q, BP_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK, 1);
      return nullptr;
    }
    case Admission::kNew:
      break;
  }
  if ((error = NewEntry(kBodyRandom, number, q, &e)) != nullptr) return error;
  StartRead(q, q->bodies, e);
  bv_mutex_unlock(q->mutex);
  error = q->stores->read_body_range(log, number, offset, length, destination, read);
  bv_mutex_lock(q->mutex);
  FinishRead(q, q->bodies, e);
  return error;
}

// ---- Writes ----

error_stack* bp_cluster_queue_write_header(bp_cluster_queue* q, bp_cluster* cluster, bool blocking, bv_log*) {
  bp_cluster_queue_check(q);
  uint32_t number = bp_cluster_get_number(cluster);
  Stat(q, BP_STAT_CLUSTER_Q_WRITE_HEADER_TOTAL, 1);
  // Made before the mutex is taken, so the work does not hold up others. The queue owns the record
  // if the call succeeds, and it is freed below if it fails.
  uint8_t* record = q->stores->make_header_entry(cluster);
  bv::MutexLock hold(q->mutex);
  Entry* e = nullptr;
  uint32_t index = 0;
  error_stack* error = nullptr;
  // A merge swaps records of equal size and needs no room, while a new record needs one header
  // size.
  Admission admission = Admit(q, kHeaderWrite, number, 0, q->header_size, blocking, &e, &index, &error);
  if (admission == Admission::kMerge) {
    bp_cluster_header_log_record& element = e->elements.at(index);
    if (element.cluster != number) BV_FAIL("Cluster number mismatch.");
    q->stores->free_header_entry(element.entry);
    element.entry = record;
    Stat(q, BP_STAT_CLUSTER_Q_WRITE_HEADER_PIGGYBACK, 1);
  } else if (admission == Admission::kNew) {
    // The last pending batch takes further clusters until it is full. With a batch size of 3, the
    // fourth cluster starts a new entry.
    Entry* newest = q->headers.pending.tail;
    if (newest != nullptr && newest->count < q->header_batch) {
      if (newest->type != kHeaderWrite || newest->state != kWritePending) BV_FAIL("Expected pending write headers.");
      bp_cluster_header_log_record element;
      element.cluster = number;
      element.entry = record;
      newest->elements.push_back(element);
      // The old count is the index of the record just added: with two records before, the new one
      // has index 2. The count must therefore be raised after this line.
      Register(q->headers, number, newest->count, newest);
      ++newest->count;
      newest->first = std::min(newest->first, number);
      newest->last = std::max(newest->last, number);
      // No thread is signalled, because the batch was already pending.
      Resize(q, q->headers, newest, newest->size + q->header_size);
    } else if ((error = NewEntry(kHeaderWrite, number, q, &e)) == nullptr) {
      e->elements.reserve(q->header_batch);
      bp_cluster_header_log_record element;
      element.cluster = number;
      element.entry = record;
      e->elements.push_back(element);
      e->size = q->header_size;
      MakePending(q, q->headers, e);
    }
  }
  if (error != nullptr) q->stores->free_header_entry(record);
  if (!blocking)
    Stat(q, error == nullptr ? BP_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_QUEUED
                             : BP_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_NOT_QUEUED,
         1);
  return error;
}

// On success the queue owns the body, and on failure it stays with the caller. An error returned
// here concerns queueing; a failure to write shows up later, in a flush or a later request.
error_stack* bp_cluster_queue_write_body(bp_cluster_queue* q, bv_log*, bp_cluster* cluster, bp_cluster_body* body,
                                         bool shrink_allocate, bool safe_write, bool blocking) {
  bp_cluster_queue_check(q);
  uint32_t number = bp_cluster_get_number(cluster);
  uint64_t length = bp_cluster_body_get_size(body);
  if (bp_cluster_get_body_length(cluster) != length) BV_FAIL("Cluster size/length mismatch.");
  if (length % q->granularity != 0) BV_FAIL("Cluster body is improperly sized.");
  if (shrink_allocate && safe_write) BV_FAIL("Senseless to shrink_allocate a safe write.");
  Stat(q, BP_STAT_CLUSTER_Q_WRITE_BODY_TOTAL, 1);
  if (shrink_allocate) Stat(q, BP_STAT_CLUSTER_Q_SHRINK_ALLOCATE_WRITE_TOTAL, 1);
  // Measured against the length last queued, not the length on disk, so the differences of
  // successive writes add up correctly.
  int64_t difference = static_cast<int64_t>(length) - static_cast<int64_t>(bp_cluster_get_queued_body_length(cluster));
  // A body that only grew since its last write needs only its new end
  // written; one that shrank or goes through a temporary file, all of it.
  const uint64_t from =
      shrink_allocate || safe_write || difference < 0 ? 0 : std::min(bp_cluster_get_written_prefix(cluster), length);
  bv::MutexLock hold(q->mutex);
  Entry* e = nullptr;
  uint32_t index = 0;
  error_stack* error = nullptr;
  // A merge replaces the queued body and needs room for the difference alone, while a new entry
  // needs the whole length.
  Admission admission = Admit(q, kBodyWrite, number, difference, length, blocking, &e, &index, &error);
  if (admission == Admission::kMerge) {
    // The queued body has not reached the disk in this state, and the newer one takes its place
    // entirely.
    bp_cluster_body_destroy(e->body);
    e->body = body;
    e->shrink_allocate = e->shrink_allocate || shrink_allocate;
    e->safe_write = e->safe_write || safe_write;
    // The lower offset wins. If the queued write had to start at 0 and the new one at 4096,
    // starting at 4096 would leave out bytes that were never written.
    e->from = std::min(e->from, from);
    e->disk_delta += difference;
    Resize(q, q->bodies, e, length);
    Stat(q, BP_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK, 1);
  } else if (admission == Admission::kNew && (error = NewEntry(kBodyWrite, number, q, &e)) == nullptr) {
    e->size = length;
    e->body = body;
    e->shrink_allocate = shrink_allocate;
    e->safe_write = safe_write;
    e->from = from;
    e->disk_delta = difference;
    MakePending(q, q->bodies, e);
  }
  // Changed on success alone, so that the next difference starts from a length the queue has
  // really accepted.
  if (error == nullptr) bp_cluster_set_queued_body_length(cluster, length);
  if (!blocking)
    Stat(q, error == nullptr ? BP_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_QUEUED
                             : BP_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_NOT_QUEUED,
         1);
  return error;
}

// The cluster must already carry its new, shorter length. A queued body write is cut down in
// memory; otherwise a truncate of the stored body is queued.
error_stack* bp_cluster_queue_truncate_body(bp_cluster_queue* q, bv_log*, bp_cluster* cluster) {
  bp_cluster_queue_check(q);
  uint32_t number = bp_cluster_get_number(cluster);
  uint64_t current = bp_cluster_get_body_length(cluster);
  int64_t difference = static_cast<int64_t>(current) - static_cast<int64_t>(bp_cluster_get_queued_body_length(cluster));
  Stat(q, BP_STAT_CLUSTER_Q_TRUNCATE_BODY_TOTAL, 1);
  bv::MutexLock hold(q->mutex);
  Entry* e = nullptr;
  uint32_t index = 0;
  error_stack* error = nullptr;
  Admission admission = Admit(q, kBodyTruncate, number, difference, 0, true, &e, &index, &error);
  if (admission == Admission::kMerge) {
    // With a queued body of 8192 and a new length of 6144, the body is cut, the disk change gets
    // -2048 and 2048 bytes of room are freed. A larger length is fatal, as there is no data to
    // fill it.
    if (e->size < current)
      BV_FAIL("Attempt to truncate a cluster body to a larger size. New size %lu, old size %lu.",
              static_cast<unsigned long>(current), static_cast<unsigned long>(e->size));
    bp_cluster_body_resize(e->body, current);
    e->disk_delta += difference;
    Resize(q, q->bodies, e, current);
    Stat(q, BP_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK, 1);
  } else if (admission == Admission::kNew && (error = NewEntry(kBodyTruncate, number, q, &e)) == nullptr) {
    // The entry holds a length and no data, so its size stays 0. A second truncate cannot merge
    // into it and waits until it is done.
    e->new_length = current;
    e->disk_delta = difference;
    MakePending(q, q->bodies, e);
  }
  if (error == nullptr) bp_cluster_set_queued_body_length(cluster, current);
  return error;
}

namespace {

// Queues an operation that carries no data. Admit merges neither of the types passed here, so a
// merge is fatal and reported with the given text.
error_stack* QueueSimple(bp_cluster_queue* q, uint32_t type, uint32_t number, const char* never) {
  bv::MutexLock hold(q->mutex);
  Entry* e = nullptr;
  uint32_t index = 0;
  error_stack* error = nullptr;
  Admission admission = Admit(q, type, number, 0, 0, true, &e, &index, &error);
  if (admission == Admission::kMerge) BV_FAIL("%s", never);
  if (admission == Admission::kNew && (error = NewEntry(type, number, q, &e)) == nullptr) MakePending(q, q->bodies, e);
  return error;
}

}  // namespace

error_stack* bp_cluster_queue_shrink_allocate_body(bp_cluster_queue* q, bv_log*, uint32_t number) {
  bp_cluster_queue_check(q);
  Stat(q, BP_STAT_CLUSTER_Q_SHRINK_ALLOCATE_BODY_TOTAL, 1);
  return QueueSimple(q, kShrinkAlloc, number, "Can't piggyback shrink allocate.");
}

error_stack* bp_cluster_queue_delete_temporary_body(bp_cluster_queue* q, bv_log*, uint32_t number) {
  bp_cluster_queue_check(q);
  Stat(q, BP_STAT_CLUSTER_Q_DELETE_TEMPORARY_BODY_TOTAL, 1);
  return QueueSimple(q, kTempDelete, number, "Can't piggyback delete temporary.");
}

// ---- Flushes and state ----

bool bp_cluster_queue_has_write(bp_cluster_queue* q, uint32_t number) {
  bp_cluster_queue_check(q);
  bv::MutexLock hold(q->mutex);
  for (SubQueue* s : {&q->headers, &q->bodies}) {
    Registered found{};
    Registered* r = Lookup(*s, number, &found) ? &found : nullptr;
    // A failed write counts too, because it stays registered; bp_cluster_queue_pending_writes
    // leaves failed ones out.
    if (r != nullptr && IsWrite(r->entry->type)) return true;
  }
  return false;
}

uint64_t bp_cluster_queue_pending_writes(bp_cluster_queue* q) {
  bp_cluster_queue_check(q);
  bv::MutexLock hold(q->mutex);
  return Outstanding(q);
}

error_stack* bp_cluster_queue_flush_cluster(bp_cluster_queue* q, uint32_t number) {
  bp_cluster_queue_check(q);
  {
    bv::MutexLock hold(q->mutex);
    if (error_stack* e = FlushLocked(q, number)) return e;
  }
  // The sync comes after the wait, because it can cover just what has been handed to the stores.
  // The mutex is released first, so other requests go on during it.
  return bp_cluster_queue_sync(q);
}

error_stack* bp_cluster_queue_flush_clusters(bp_cluster_queue* q, const bv_array* numbers) {
  bp_cluster_queue_check(q);
  if (bv_array_element_size(numbers) != 4) BV_FAIL("Array is not an array of cluster numbers.");
  {
    bv::MutexLock hold(q->mutex);
    uint64_t count = array_get_length(numbers);
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t n = *static_cast<const uint32_t*>(bv_array_element(numbers, i));
      // The first failure ends the flush, without looking at the remaining clusters and without a
      // sync. Otherwise a single sync below serves the whole array.
      if (error_stack* e = FlushLocked(q, n)) return e;
    }
  }
  return bp_cluster_queue_sync(q);
}

error_stack* bp_cluster_queue_drain(bp_cluster_queue* q) {
  bp_cluster_queue_check(q);
  error_stack* error = nullptr;
  {
    bv::MutexLock hold(q->mutex);
    // Old failures get another try, so an error returned from here is from a write that failed
    // again or newly. Such writes stay in the queue after the drain.
    RetryAll(q, q->headers, "queue flush");
    RetryAll(q, q->bodies, "queue flush");
    while (Outstanding(q) > 0) condition_wait(q->done);
    error = OldestError(q);
  }
  if (error != nullptr) return error;
  return bp_cluster_queue_sync(q);
}

// Syncs what the stores have already been given and does not wait for queued writes. If the header
// flush fails, the bodies are not synced.
error_stack* bp_cluster_queue_sync(bp_cluster_queue* q) {
  bp_cluster_queue_check(q);
  if (error_stack* e = q->stores->flush_headers(q->log)) return e;
  return q->stores->sync_bodies(q->log);
}

// Tells whether the outstanding writes fall over about ten seconds, and may block the caller that
// long. If there were 50 at first and 48 at the last look, the answer is true; 50 or 52 gives
// false.
bool bp_cluster_queue_is_progressing(bp_cluster_queue* q) {
  bp_cluster_queue_check(q);
  auto sample = [q](uint64_t* count) {
    // Tried and not waited for, so a busy mutex cannot block the caller. On the first look a busy
    // mutex means false, and on a later one it means true.
    if (!bv_mutex_try_lock(q->mutex)) return false;
    *count = Outstanding(q);
    bv_mutex_unlock(q->mutex);
    return true;
  };
  uint64_t first = 0;
  if (!sample(&first) || first == 0) return false;
  uint64_t last = first;
  for (int i = 0; i < 9; ++i) {
    ms_sleep_milliseconds(1000);
    if (!sample(&last) || last == 0) return true;
  }
  ms_sleep_milliseconds(1000);
  return last < first;
}

bool bp_cluster_queue_writes_going_down(bp_cluster_queue* q) {
  bp_cluster_queue_check(q);
  // Runs on a thread whose allocation failed, perhaps one that holds the
  // mutex: it never waits for it.
  if (!bv_mutex_try_lock(q->mutex)) return q->watch_answer.load();
  const uint64_t now = bv_clock_milliseconds();
  const uint64_t count = Outstanding(q);
  bool going = false;
  if (count != 0) {
    // The watch starts anew when the last look saw no writes or is at least a window old, since a
    // gap without looks says nothing about a standstill.
    const bool fresh = q->watch_count == 0 || now - q->watch_look_ms >= kProgressWindowMs;
    if (fresh || count < q->watch_count) q->watch_fell_ms = now;
    // With 5 writes at time 0 and still 5 at 4000, the answer is true, as 4000 is inside the
    // window. Still 5 at 10000 gives false, and 4 at 11000 restarts the window and gives true.
    going = now - q->watch_fell_ms < kProgressWindowMs;
  }
  q->watch_count = count;
  q->watch_look_ms = now;
  // Kept for callers that find the mutex busy.
  q->watch_answer.store(going);
  bv_mutex_unlock(q->mutex);
  return going;
}

uint64_t bp_cluster_queue_memory_size(bp_cluster_queue* q) {
  bp_cluster_queue_check(q);
  bv::MutexLock hold(q->mutex);
  uint64_t entries = q->headers.total + q->bodies.total;
  // A header batch reserves its records up front, so each queued header write is charged for a
  // full batch, however few it holds. Header reads have no records and are taken out.
  uint64_t header_extra = (q->headers.total - q->headers.read_active) * q->header_batch *
                          sizeof(bp_cluster_header_log_record);
  return sizeof(bp_cluster_queue) + entries * sizeof(Entry) + hash_table_memory_size(q->headers.registry) +
         hash_table_memory_size(q->bodies.registry) + q->headers.bytes + q->bodies.bytes + header_extra;
}

bp::ClusterQueueStores* bp_cluster_queue_get_stores(bp_cluster_queue* q) {
  bp_cluster_queue_check(q);
  return q->stores;
}

// Null for a queue that was made with the caller's own stores; the same goes for the header log
// below.
bp_cluster_body_tree* bp_cluster_queue_get_body_tree(bp_cluster_queue* q) {
  bp_cluster_queue_check(q);
  return q->tree;
}

bp_cluster_header_log* bp_cluster_queue_get_header_log(bp_cluster_queue* q) {
  bp_cluster_queue_check(q);
  return q->header_log;
}

// The port belongs to the queue and is deleted with it, so the caller must neither free it nor use
// it after the destroy.
bp::ClusterQueue* bp_cluster_queue_port(bp_cluster_queue* q) {
  bp_cluster_queue_check(q);
  return q->port;
}
