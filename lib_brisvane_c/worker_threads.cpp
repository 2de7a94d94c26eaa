/*
 * Runs file writes, file reads and signature updates on background threads, one piece at a time.
 * The caller stores a piece in the shared struct and sets wake to 0; the worker processes it,
 * records the outcome and sets wake back to 1, which the wait functions block on. Write and read
 * errors stay in the struct until a wait hands them over or destroy releases them. Destroying
 * stops and joins the worker before anything it uses is released.
 */
#include "lib_brisvane_c/worker_threads.h"

#include <atomic>
#include <cstring>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/signature.h"
#include "lib_brisvane_c/syswrap.h"

// Hand-over rule: the worker writes its flags and pending error before it
// sets the wake value to 1; the caller reads them after it saw 1, so the
// wake variable's mutex orders them. The flags are also read outside that
// mutex (the worker's loop test, the caller's error test before waiting):
// they are atomics, so those reads see whole writes, and a set error flag
// brings the pending error written before it.

struct write_thread {
  // magic1 and magic2 enclose the other fields, so the check functions can notice a wrong pointer
  // or an overwrite at either end.
  uint32_t magic1;
  bv_thread* thread;
  mutex_variable* wake;
  void* context;
  bv_file* file;
  const void* buffer;
  size_t length;
  std::atomic<uint8_t> stop;
  std::atomic<uint8_t> error;
  // Set by the worker before error. A wait takes it and clears it, which passes ownership to the
  // caller.
  error_stack* pending;
  uint32_t magic2;
};

struct read_thread {
  uint32_t magic1;
  bv_thread* thread;
  mutex_variable* wake;
  void* context;
  bv_file* file;
  void* buffer;
  size_t length;
  size_t bytes_read;
  // Set when a read without error yields 0 bytes; the worker then leaves its loop and can serve no
  // further piece.
  std::atomic<uint8_t> eof;
  std::atomic<uint8_t> stop;
  std::atomic<uint8_t> error;
  error_stack* pending;
  uint32_t magic2;
};

// Has no error or pending field, so its waits have nothing to report and simply block until wake
// is 1.
struct hash_thread {
  uint32_t magic1;
  bv_thread* thread;
  mutex_variable* wake;
  bv_signature* signature;
  const void* data;
  size_t length;
  std::atomic<uint8_t> stop;
  uint32_t magic2;
};

namespace {

// The zero fill matters: the flags must start clear, and the create functions test wake for null
// after a failed start.
template <typename T>
T* zeroed() {
  auto* t = static_cast<T*>(mem_alloc(sizeof(T)));
  std::memset(static_cast<void*>(t), 0, sizeof(T));
  return t;
}

void write_main(void* arg) {
  auto* t = static_cast<write_thread*>(arg);
  // After a failure the loop ends with wake left at 1 and the thread finishes; it is joined only
  // in destroy.
  while (!t->stop && !t->error) {
    mutex_variable_wait_equal(t->wake, 0);
    // stop_and_join also wakes the worker with 0. Without this second test it would write the
    // previous buffer again, or assert if there never was one.
    if (t->stop) break;
    BV_ASSERT(t->buffer, "write_thread: Buffer is NULL!");
    t->pending = sys_file_write(nullptr, t->context, nullptr, t->file, t->buffer, t->length);
    if (t->pending) t->error = 1;
    mutex_variable_set(t->wake, 1);
  }
}

void read_main(void* arg) {
  auto* t = static_cast<read_thread*>(arg);
  while (!t->eof && !t->stop && !t->error) {
    mutex_variable_wait_equal(t->wake, 0);
    if (t->stop) break;
    BV_ASSERT(t->buffer, "Buffer is NULL!");
    // Clears the previous piece's count before the new read.
    t->bytes_read = 0;
    t->pending = sys_file_read(nullptr, t->context, nullptr, t->file, t->buffer, t->length, &t->bytes_read);
    // A short read is not the end: with a 16-byte buffer, a read of 4 bytes leaves eof clear, and
    // only a later read of 0 sets it.
    if (t->pending)
      t->error = 1;
    else if (t->bytes_read == 0)
      t->eof = 1;
    mutex_variable_set(t->wake, 1);
  }
}

void hash_main(void* arg) {
  auto* t = static_cast<hash_thread*>(arg);
  while (!t->stop) {
    mutex_variable_wait_equal(t->wake, 0);
    // Leaving here keeps the last piece from being fed into the signature twice.
    if (t->stop) break;
    BV_ASSERT(t->data, "hash_thread.hash_thread: Data is NULL.");
    signature_update(t->signature, t->data, t->length);
    mutex_variable_set(t->wake, 1);
  }
}

// Starts the worker; on failure everything made so far is released.
template <typename T>
error_stack* start(T* t, bv_thread_fn main, const char* name, const char* wake_name) {
  // Nothing is released here: on failure the caller destroys wake if it was made and frees t. The
  // variable starts at 1, so the new worker waits until a piece arrives.
  error_stack* es = sys_mutex_variable_create(nullptr, nullptr, nullptr, 1, wake_name, &t->wake);
  if (es) return es;
  // The worker may run before t->thread is stored, so the main functions must not use that field.
  return sys_thread_launch(nullptr, nullptr, nullptr, main, t, name, &t->thread);
}

template <typename T>
void stop_and_join(T* t) {
  // stop must be set before wake, so that a worker woken by the 0 finds it. A piece handed over
  // but not yet begun is dropped, so callers who need it done must wait first.
  t->stop = 1;
  mutex_variable_set(t->wake, 0);
  // The worker may still set wake after finishing a piece, so the variable can only be destroyed
  // after the join.
  bv_thread_join(t->thread);
  mutex_variable_destroy(t->wake);
}

}  // namespace

// ---- Write thread ----

error_stack* write_thread_create(write_thread** out, void* context, bv_file* file) {
  *out = nullptr;
  auto* t = zeroed<write_thread>();
  t->magic1 = 0xDD4E72A6;
  t->context = context;
  t->file = file;
  t->magic2 = 0xE00F2157;
  error_stack* es = start(t, write_main, "write_thread", "write thread awake variable");
  if (es) {
    if (t->wake) mutex_variable_destroy(t->wake);
    mem_free(t);
    return es;
  }
  *out = t;
  return nullptr;
}

void write_thread_check(const write_thread* t) {
  BV_ASSERT(t, "write_thread_check: Thread is NULL.");
  BV_ASSERT(t->magic1 == 0xDD4E72A6, "write_thread_check: Mag1.");
  BV_ASSERT(t->magic2 == 0xE00F2157, "write_thread_check: Mag2.");
}

void write_thread_write(write_thread* t, const void* buffer, size_t length) {
  write_thread_check(t);
  // Only an idle worker leaves buffer and length alone; changing them earlier would alter a write
  // in progress.
  BV_ASSERT(mutex_variable_get(t->wake) == 1, "write_thread_write: Attempt to write when thread is busy.");
  // A worker in error has left its loop, so a new piece would never be processed and wake would
  // stay 0.
  BV_ASSERT(!t->error, "write_thread_write: Attempt to write when thread is in error.");
  t->buffer = buffer;
  t->length = length;
  // Must come last: it releases the worker to read buffer and length.
  mutex_variable_set(t->wake, 0);
}

error_stack* write_thread_wait(write_thread* t) {
  write_thread_check(t);
  // Once the error flag is set there is no need to block, since pending was written before it.
  if (!t->error) mutex_variable_wait_equal(t->wake, 1);
  error_stack* es = t->pending;
  t->pending = nullptr;
  return es;
}

size_t write_thread_length(write_thread* t) {
  write_thread_check(t);
  // Needs no wait, because only the caller's side writes length. It is 0 before the first write.
  return t->length;
}

void write_thread_destroy(write_thread* t) {
  write_thread_check(t);
  stop_and_join(t);
  // Frees an error that no wait collected. This must follow the join, as the worker can set
  // pending until then.
  if (t->pending) errstack_destroy(t->pending);
  // The bitwise complements of the live values, so a later check on memory that still holds them
  // fails.
  t->magic1 = 0x22B18D59;
  t->magic2 = 0x1FF0DEA8;
  mem_free(t);
}

// ---- Read thread ----

error_stack* read_thread_create(read_thread** out, void* context, bv_file* file) {
  *out = nullptr;
  auto* t = zeroed<read_thread>();
  t->magic1 = 0xD4F0CF84;
  t->context = context;
  t->file = file;
  t->magic2 = 0xE1844E90;
  error_stack* es = start(t, read_main, "read_thread", "read thread awake variable");
  if (es) {
    if (t->wake) mutex_variable_destroy(t->wake);
    mem_free(t);
    return es;
  }
  *out = t;
  return nullptr;
}

void read_thread_check(const read_thread* t) {
  BV_ASSERT(t, "Thread is NULL.");
  BV_ASSERT(t->magic1 == 0xD4F0CF84, "Mag1.");
  BV_ASSERT(t->magic2 == 0xE1844E90, "Mag2.");
}

void read_thread_load(read_thread* t, void* buffer, size_t length) {
  read_thread_check(t);
  BV_ASSERT(mutex_variable_get(t->wake) == 1, "Attempt to load when thread is busy.");
  BV_ASSERT(!t->error, "Attempt to load when thread is in error.");
  BV_ASSERT(!t->eof, "Attempt to load after reaching EOF.");
  t->buffer = buffer;
  t->length = length;
  mutex_variable_set(t->wake, 0);
}

error_stack* read_thread_wait(read_thread* t, size_t* bytes_read, bool* end_of_file) {
  read_thread_check(t);
  // With the error flag already set, both outputs are left untouched, so the caller must not rely
  // on them after a failure.
  if (!t->error) {
    mutex_variable_wait_equal(t->wake, 1);
    *bytes_read = t->bytes_read;
    *end_of_file = t->eof;
  }
  error_stack* es = t->pending;
  t->pending = nullptr;
  return es;
}

void read_thread_destroy(read_thread* t) {
  read_thread_check(t);
  stop_and_join(t);
  if (t->pending) errstack_destroy(t->pending);
  t->magic1 = 0x2B0F307B;
  t->magic2 = 0x1E7BB16F;
  mem_free(t);
}

// ---- Hash thread ----

error_stack* hash_thread_create(hash_thread** out, void* context, uint32_t signature_function) {
  (void)context;
  *out = nullptr;
  auto* t = zeroed<hash_thread>();
  t->magic1 = 0xC6F6C184;
  t->magic2 = 0xC1441E63;
  error_stack* es = sys_mutex_variable_create(nullptr, nullptr, nullptr, 1, "hash thread awake variable", &t->wake);
  if (es) {
    mem_free(t);
    return es;
  }
  // Must exist before the launch, because the worker uses it without a null test. Having to create
  // it between the two steps is why start is not used here.
  t->signature = signature_create(signature_function);
  es = sys_thread_launch(nullptr, nullptr, nullptr, hash_main, t, "hash_thread", &t->thread);
  if (es) {
    mutex_variable_destroy(t->wake);
    signature_destroy(t->signature);
    mem_free(t);
    return es;
  }
  bv_thread_set_priority(t->thread, 0);
  *out = t;
  return nullptr;
}

void hash_thread_check(const hash_thread* t) {
  BV_ASSERT(t, "hash_thread_check: Thread is NULL.");
  BV_ASSERT(t->magic1 == 0xC6F6C184, "hash_thread_check: Mag1.");
  BV_ASSERT(t->magic2 == 0xC1441E63, "hash_thread_check: Mag2.");
}

void hash_thread_start(hash_thread* t, const void* data, size_t length) {
  hash_thread_check(t);
  // Unlike the write and read threads, this blocks while busy instead of asserting. The previous
  // piece's data must stay valid until this wait is over.
  mutex_variable_wait_equal(t->wake, 1);
  t->data = data;
  t->length = length;
  mutex_variable_set(t->wake, 0);
}

void hash_thread_wait(hash_thread* t) {
  hash_thread_check(t);
  mutex_variable_wait_equal(t->wake, 1);
}

void hash_thread_result(hash_thread* t, uint8_t* output) {
  // Keeps the signature from being read while the worker is still updating it.
  hash_thread_wait(t);
  signature_retrieve(t->signature, output);
}

void hash_thread_destroy(hash_thread* t) {
  hash_thread_check(t);
  stop_and_join(t);
  signature_destroy(t->signature);
  t->magic1 = 0x39093E7B;
  t->magic2 = 0x3EBBE19C;
  mem_free(t);
}
