/*
 * Runs the asynchronous reads of a retrieve stream: callers queue requests, one background thread
 * reads them in order, and callers collect them from the front of the same queue. The finished
 * requests form a prefix of the queue whose length is the stream's completed count, so thread and
 * waiters share one deque. The queue mutex guards that state and is dropped while a read runs; one
 * condition announces every change. The first add starts the thread, and stopping the stream joins
 * it and frees whatever was not collected. Memory buffers handed out for requests are charged
 * against a budget of the stream until they are released.
 */
#include "revireraz/lib/pipeline/bp_retrieve_stream_request.h"

#include <algorithm>
#include <memory>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream_i.h"
#include "revireraz/lib/pipeline/bp_stream_buffer.h"

struct bp_retrieve_stream_request {
  uint32_t magic1 = BP_RETRIEVE_STREAM_REQUEST_MAGIC1;
  // Not freed with the request: whoever holds the request must dispose of the buffer as well.
  bp_stream_buffer* buffer = nullptr;
  uint64_t offset = 0;
  uint64_t length = 0;
  // The token for cancelling, 0 until the request is queued.
  uint64_t number = 0;
  // Owned by the request; null means that no failure or cancellation was recorded.
  error_stack* error = nullptr;
  uint64_t retrieved = 0;
  void* user_data = nullptr;
  uint32_t magic2 = BP_RETRIEVE_STREAM_REQUEST_MAGIC2;
};

bp_retrieve_stream_request* bp_retrieve_stream_request_create() { return new bp_retrieve_stream_request(); }

void bp_retrieve_stream_request_check(const bp_retrieve_stream_request* r) {
  if (r == nullptr) BV_FAIL("Retrieve stream request is NULL.");
  if (r->magic1 != BP_RETRIEVE_STREAM_REQUEST_MAGIC1) BV_FAIL("Retrieve stream request magic 1.");
  if (r->magic2 != BP_RETRIEVE_STREAM_REQUEST_MAGIC2) BV_FAIL("Retrieve stream request magic 2.");
}

void bp_retrieve_stream_request_destroy(bp_retrieve_stream_request* r) {
  bp_retrieve_stream_request_check(r);
  if (r->error != nullptr) errstack_destroy(r->error);
  // The dead marks make bp_retrieve_stream_request_check stop on a destroyed record for as long as
  // its memory still holds them.
  r->magic1 = BP_RETRIEVE_STREAM_REQUEST_DEAD1;
  r->magic2 = BP_RETRIEVE_STREAM_REQUEST_DEAD2;
  delete r;
}

// Plain accessors that check the record first. The error has its own pair below because the
// request owns it, whereas setting a buffer leaves the previous one alone.
#define BP_REQUEST_FIELD(type, name)                                                   \
  void bp_retrieve_stream_request_set_##name(bp_retrieve_stream_request* r, type v) { \
    bp_retrieve_stream_request_check(r);                                              \
    r->name = v;                                                                      \
  }                                                                                   \
  type bp_retrieve_stream_request_get_##name(const bp_retrieve_stream_request* r) {   \
    bp_retrieve_stream_request_check(r);                                              \
    return r->name;                                                                   \
  }
BP_REQUEST_FIELD(bp_stream_buffer*, buffer)
BP_REQUEST_FIELD(uint64_t, offset)
BP_REQUEST_FIELD(uint64_t, length)
BP_REQUEST_FIELD(uint64_t, number)
BP_REQUEST_FIELD(uint64_t, retrieved)
BP_REQUEST_FIELD(void*, user_data)
#undef BP_REQUEST_FIELD

void bp_retrieve_stream_request_set_error(bp_retrieve_stream_request* r, error_stack* e) {
  bp_retrieve_stream_request_check(r);
  // Takes ownership of e, so an earlier error, such as a cancellation, must go first or it would
  // leak.
  if (r->error != nullptr) errstack_destroy(r->error);
  r->error = e;
}

error_stack* bp_retrieve_stream_request_get_error(const bp_retrieve_stream_request* r) {
  bp_retrieve_stream_request_check(r);
  // The caller gets a copy to destroy; the request keeps its own until it is replaced or
  // destroyed.
  return r->error == nullptr ? nullptr : errstack_copy(r->error);
}

namespace {

// Upper bound on one idle wait of the serving thread; a broadcast normally wakes it sooner.
constexpr uint64_t kServeSliceMs = 100;
// With no timeout a waiter wakes at least this often to look for a hard termination.
constexpr uint64_t kWaitSliceMs = 5000;

class Locked {
 public:
  explicit Locked(bv_mutex* m) : m_(m) { bv_mutex_lock(m_); }
  ~Locked() { bv_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  bv_mutex* m_;
};

// Reads one request into its buffer (no lock held).
error_stack* Serve(bp_retrieve_stream* s, bp_retrieve_stream_request* r, uint64_t* retrieved) {
  *retrieved = 0;
  if (r->buffer == nullptr) return errstack_create(BP_ERR_INVALID_ARGUMENT, "Retrieve stream request has no buffer.");
  uint8_t* memory = nullptr;
  if (error_stack* e = bp_stream_buffer_take(r->buffer, s->log, &memory)) return e;
  // Lengths come from remote clients: never past the buffer.
  const uint64_t room = bp_stream_buffer_get_remaining(r->buffer);
  // The room is what remains behind the buffer's offset, not its whole size. An oversized request
  // fails as a whole instead of being cut short.
  if (r->length > room) {
    return errstack_create(BP_ERR_INVALID_ARGUMENT,
                           "Retrieve stream request of %lu bytes exceeds its buffer of %lu bytes.",
                           static_cast<unsigned long>(r->length), static_cast<unsigned long>(room));
  }
  return bp_retrieve_stream_read_at(s, s->log, memory, r->length, r->offset, retrieved);
}

// Thread body: serves items[completed] until the state leaves RUNNING. A request being read at
// that moment is finished first, while queued ones stay unread for
// bp_retrieve_stream_stop_requests to free.
void ServeThread(void* argument) {
  auto* s = static_cast<bp_retrieve_stream*>(argument);
  bv_mutex_lock(s->queue_mutex);
  s->thread_state = BP_RETRIEVE_THREAD_RUNNING;
  condition_broadcast(s->cond);
  while (s->thread_state == BP_RETRIEVE_THREAD_RUNNING) {
    // Items before index completed are done and wait for collection. With 3 items and completed at
    // 1, items[1] is next; at 3 there is nothing to do.
    if (s->items.size() <= s->completed) {
      condition_timed_wait(s->cond, kServeSliceMs);
      continue;
    }
    bp_retrieve_queue_item& item = s->items[s->completed];
    // Marked under the mutex, before the read begins, so that a cancel arriving from now on leaves
    // the request alone.
    item.state = BP_RETRIEVE_ITEM_TAKEN;
    bp_retrieve_stream_request* r = item.request;
    // The read can take long; without the lock, others can add, collect and cancel meanwhile. The
    // request stays in the deque, since waiters pop finished items and this one is not yet
    // counted.
    bv_mutex_unlock(s->queue_mutex);
    uint64_t retrieved = 0;
    error_stack* e = Serve(s, r, &retrieved);
    bv_mutex_lock(s->queue_mutex);
    // The count rises before the result is stored, but the mutex stays held until both are done,
    // so no waiter can collect a half-filled request.
    ++s->completed;
    condition_broadcast(s->cond);
    r->retrieved = retrieved;
    // A cancelled request keeps its cancellation unless the read failed.
    if (e != nullptr) bp_retrieve_stream_request_set_error(r, e);
  }
  bv_mutex_unlock(s->queue_mutex);
}

}  // namespace

void bp_retrieve_stream_stop_requests(bp_retrieve_stream* s) {
  if (s->queue_mutex == nullptr) return;
  bv_mutex_lock(s->queue_mutex);
  // No thread means no items either, because adding starts the thread before it queues anything.
  if (s->thread == nullptr) {
    bv_mutex_unlock(s->queue_mutex);
    return;
  }
  s->thread_state = BP_RETRIEVE_THREAD_FINISHED;
  condition_broadcast(s->cond);
  // The thread needs this mutex to see the new state and leave its loop, so joining with it held
  // would deadlock.
  bv_mutex_unlock(s->queue_mutex);
  bv_thread_join(s->thread);
  s->thread = nullptr;
  bv_mutex_lock(s->queue_mutex);
  if (!s->items.empty())
    BP_LOG(s->log, LOG_WARNING, "Retrieve stream destroyed while holding at least one retrieve stream request.");
  for (bp_retrieve_queue_item& item : s->items) {
    // Destroyed directly, since bp_retrieve_stream_release_buffer would lock the queue mutex
    // already held here.
    if (item.request->buffer != nullptr) bp_stream_buffer_destroy(item.request->buffer, s->log);
    bp_retrieve_stream_request_destroy(item.request);
  }
  s->items.clear();
  s->completed = 0;
  condition_broadcast(s->cond);
  bv_mutex_unlock(s->queue_mutex);
}

// Queues all the requests or none. On success the stream holds them until they are collected; on
// an error they remain the caller's, though the thread may already have been started.
error_stack* bp_retrieve_stream_add_requests(bp_retrieve_stream* s,
                                             const std::vector<bp_retrieve_stream_request*>* requests) {
  bp_retrieve_stream_check(s);
  if (requests == nullptr) BV_FAIL("NULL array object.");
  const uint64_t n = requests->size();
  if (n == 0) return nullptr;
  for (bp_retrieve_stream_request* r : *requests) bp_retrieve_stream_request_check(r);
  Locked lock(s->queue_mutex);
  if (s->thread_state == BP_RETRIEVE_THREAD_FINISHED) BV_FAIL("Retrieve stream thread is finished.");
  if (s->thread_state == BP_RETRIEVE_THREAD_NOT_STARTED) {
    if (s->thread != nullptr) BV_FAIL("Background thread already active.");
    if (error_stack* e = bp_wrapper_thread_start(ServeThread, s, "retrieve_stream", &s->thread)) return e;
    while (s->thread_state == BP_RETRIEVE_THREAD_NOT_STARTED) condition_wait(s->cond);
  }
  // Finished but uncollected requests count too. Testing n first keeps the subtraction from
  // wrapping: with a limit of 10 and 8 items, 2 more fit (8 > 8 is false), while 3 are refused (8
  // > 7).
  if (n > s->request_limit || s->items.size() > s->request_limit - n)
    return errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "Retrieve stream queue limit reached.");
  for (bp_retrieve_stream_request* r : *requests) {
    // Numbers rise by one per request and are written into it, so the caller can read the token
    // back.
    r->number = ++s->last_number;
    s->items.push_back({r, BP_RETRIEVE_ITEM_QUEUED});
  }
  condition_broadcast(s->cond);
  return nullptr;
}

// Hands out the oldest finished request, which then belongs to the caller. A timeout of -1 waits
// without limit, 0 merely polls. A failed read still returns null here; its error is inside the
// request.
error_stack* bp_retrieve_stream_wait_request(bp_retrieve_stream* s, int64_t timeout,
                                             bp_retrieve_stream_request** out) {
  bp_retrieve_stream_check(s);
  if (timeout < -1) BV_FAIL("Invalid timeout value.");
  if (out == nullptr || *out != nullptr) BV_FAIL("Request must be NULL.");
  // Taken before the lock, so time spent waiting for the mutex counts towards the timeout.
  const uint64_t start = bv_clock_milliseconds();
  Locked lock(s->queue_mutex);
  if (s->thread_state == BP_RETRIEVE_THREAD_FINISHED) BV_FAIL("Retrieve stream thread is finished.");
  for (;;) {
    // Looked at first, so a finished request is delivered even when the time is up or a
    // termination is pending.
    if (s->completed > 0) {
      *out = s->items.front().request;
      s->items.pop_front();
      --s->completed;
      condition_broadcast(s->cond);
      return nullptr;
    }
    if (error_stack* e = bp_check_hard_terminate(s->log, BP_ERR_CANCELLED, "5D0E3B72")) return e;
    if (timeout == -1) {
      condition_timed_wait(s->cond, kWaitSliceMs);
    } else {
      const uint64_t passed = bv_clock_milliseconds() - start;
      if (passed >= static_cast<uint64_t>(timeout))
        return errstack_create(BP_ERR_TIMEOUT, "Timeout occurred waiting for a retrieve stream request.");
      // Waits just for the rest: with a timeout of 300 and 120 passed, 180. An early wake-up goes
      // round the loop and computes it again.
      condition_timed_wait(s->cond, static_cast<uint64_t>(timeout) - passed);
    }
    if (s->thread_state == BP_RETRIEVE_THREAD_FINISHED) BV_FAIL("Retrieve stream thread is finished.");
  }
}

// Cancelling records an error but does not remove the request: it is still read in its turn and
// comes out through bp_retrieve_stream_wait_request.
error_stack* bp_retrieve_stream_cancel_request(bp_retrieve_stream* s, uint64_t number) {
  bp_retrieve_stream_check(s);
  Locked lock(s->queue_mutex);
  if (s->thread_state == BP_RETRIEVE_THREAD_NOT_STARTED)
    return errstack_create(BP_ERR_NOT_SUPPORTED,
                           "Retrieve requests may only be cancelled after a request has been issued.");
  if (s->thread_state == BP_RETRIEVE_THREAD_FINISHED) BV_FAIL("Retrieve stream thread is finished.");
  auto it = std::find_if(s->items.begin(), s->items.end(),
                         [number](const bp_retrieve_queue_item& item) { return item.request->number == number; });
  if (it == s->items.end()) return errstack_create(BP_ERR_INVALID_ARGUMENT, "Unknown retrieve stream token.");
  // A request already taken or finished is left as it is, and the call still succeeds. One already
  // collected is no longer in the queue and counts as unknown.
  if (it->state == BP_RETRIEVE_ITEM_QUEUED)
    bp_retrieve_stream_request_set_error(
        it->request, errstack_create(BP_ERR_CANCELLED, "Retrieve stream request cancelled by client."));
  return nullptr;
}

error_stack* bp_retrieve_stream_create_buffer(bp_retrieve_stream* s, bp::SegmentRegistry* registry, uint32_t type,
                                              uint64_t length, uint64_t offset, uint32_t kind, const char* key,
                                              bp_stream_buffer** out) {
  bp_retrieve_stream_check(s);
  if (out == nullptr) BV_FAIL("NULL argument to create buffer.");
  bp_stream_buffer* buffer = nullptr;
  bool budgeted = false;
  if (type == BP_STREAM_BUFFER_SHARED) {
    // Only through the registry: a server maps what it named itself.
    if (registry == nullptr)
      return errstack_create(BP_ERR_INVALID_ARGUMENT, "Shared-memory buffers need the server's segment registry.");
    if (error_stack* e = bp_stream_buffer_create_shared(registry, key == nullptr ? "" : key, kind, length, &buffer))
      return e;
  } else if (type == BP_STREAM_BUFFER_MEMORY) {
    // Held from the budget check to the charge, so two callers cannot both claim the same
    // remainder. It ends with this branch, before the release below locks again.
    Locked lock(s->queue_mutex);
    // Stops at 0 instead of wrapping. With a limit of 1000 and 700 in use, 300 are left and a
    // request for 400 is refused.
    const uint64_t left = s->buffer_limit > s->buffer_in_use ? s->buffer_limit - s->buffer_in_use : 0;
    if (left < length)
      return errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES,
                             "Request would exceed the server's retrieve stream buffer memory limit. Limit %lu, used "
                             "%lu, requested %lu.",
                             static_cast<unsigned long>(s->buffer_limit), static_cast<unsigned long>(s->buffer_in_use),
                             static_cast<unsigned long>(length));
    if (error_stack* e = bp_stream_buffer_create_alloc(length, &buffer)) return e;
    s->buffer_in_use += length;
    budgeted = true;
  } else {
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "Unknown stream buffer type 0x%x.", type);
  }
  if (error_stack* e = bp_stream_buffer_set_offset(buffer, offset)) {
    // A charged buffer must go back through the release, or its length would stay counted against
    // the limit.
    if (budgeted) bp_retrieve_stream_release_buffer(s, buffer);
    else bp_stream_buffer_destroy(buffer, s->log);
    return e;
  }
  *out = buffer;
  return nullptr;
}

void bp_retrieve_stream_release_buffer(bp_retrieve_stream* s, bp_stream_buffer* buffer) {
  bp_retrieve_stream_check(s);
  if (bp_stream_buffer_get_type(buffer) == BP_STREAM_BUFFER_MEMORY) {
    // Setting an offset shrinks the remainder, so both are added to get the length that was
    // charged: 800 remaining at offset 200 gives back 1000.
    const uint64_t length = bp_stream_buffer_get_remaining(buffer) + bp_stream_buffer_get_offset(buffer);
    Locked lock(s->queue_mutex);
    s->buffer_in_use = s->buffer_in_use > length ? s->buffer_in_use - length : 0;
  }
  bp_stream_buffer_destroy(buffer, s->log);
}
