/*
 * Starts, names, joins and ends POSIX threads, and gives each library thread its own exception
 * state. A create call fills a heap record and passes it to bv_thread_main, which sets up the
 * state and the kernel name before running the caller's function. The record lives until
 * bv_thread_join frees it, even if the thread has long finished. The exception states hang on a
 * thread-specific key that exists only between package initialisation and the matching last
 * finalise. System calls that tests need to replace go through the bv_os_thread table.
 */
#include "lib_brisvane_c/bv_thread.h"

#include <sched.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/except.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_thread.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

// Live records carry the first pair; joining overwrites it with the second, so the memory no
// longer looks like a usable thread when it is freed.
constexpr uint32_t kMagic1 = 0x45DFE1B3, kMagic2 = 0x56DF31A5;
constexpr uint32_t kJoined1 = 0xBA201E4C, kJoined2 = 0xA920CE5A;

uint64_t g_init_count = 0;
std::atomic<bool> g_main_known{false};
// Meaningful only while g_main_known is true.
pthread_t g_main;
thread_key* g_key = nullptr;

// An empty name passes, which is also what a NULL format produces.
bool legal_name(const char* name) {
  for (const char* p = name; *p != '\0'; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

void* bv_thread_main(void* raw) {
  auto* t = static_cast<bv_thread*>(raw);
  bv_thread_exception_state_create();
  // The name is set from inside the new thread because set_name acts on its caller. Failure is
  // logged and the thread runs on unnamed.
  if (bv_os_thread.set_name(t->name) != 0) {
    low_log_print(BV_LOG_WARNING, low_log_error_identity(), "Could not set thread 0x%lx name to '%s' - %s",
                  static_cast<unsigned long>(pthread_self()), t->name, strerror(errno));
  }
  t->function(t->argument);
  // A function that returns instead of calling bv_thread_exit must not
  // leave its state behind.
  bv_thread_exception_state_destroy();
  return nullptr;
}

bv_thread* bv_thread_start(size_t stack_size, bv_thread_fn function, void* argument, const char* format, va_list args) {
  auto* t = static_cast<bv_thread*>(mem_alloc(sizeof(bv_thread)));
  memset(t, 0, sizeof *t);
  if (format != nullptr) vsnprintf(t->name, sizeof t->name, format, args);
  if (!legal_name(t->name)) {
    // The name is copied out because the record is freed before the assertion, whose handler may
    // throw or return.
    char name[16];
    memcpy(name, t->name, sizeof name);
    mem_free(t);
    BV_FAIL("Illegal characters in thread name: '%s'.", name);
    return nullptr;
  }
  t->function = function;
  t->argument = argument;
  t->magic1 = kMagic1;
  t->magic2 = kMagic2;
  pthread_attr_t attr;
  if (bv_os_thread.attr_init(&attr) != 0) {
    mem_free(t);
    return nullptr;
  }
  if (bv_os_thread.attr_setstacksize(&attr, stack_size) != 0) {
    if (bv_os_thread.attr_destroy(&attr) != 0) BV_FAIL("Failed to destroy thread attributes.");
    mem_free(t);
    return nullptr;
  }
  // The new thread may run before this call returns, so the name, function, argument and magics
  // must already be in place.
  int rc = bv_os_thread.create(&t->id, &attr, bv_thread_main, t);
  // The attributes are released whether or not creation worked; a running thread does not depend
  // on them.
  if (bv_os_thread.attr_destroy(&attr) != 0) BV_FAIL("Failed to destroy thread attributes.");
  if (rc != 0) {
    mem_free(t);
    return nullptr;
  }
  bv_thread_check(t);
  return t;
}

}  // namespace

void bv_thread_check(const bv_thread* thread) {
  BV_ASSERT(thread != nullptr, "Thread is NULL!");
  BV_ASSERT(thread->magic1 == kMagic1, "Mag1 failed.");
  BV_ASSERT(thread->magic2 == kMagic2, "Mag2 failed.");
}

bv_thread* bv_thread_create(bv_thread_fn function, void* argument, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bv_thread* t = bv_thread_start(kBvThreadDefaultStack, function, argument, format, args);
  va_end(args);
  return t;
}

bv_thread* bv_thread_create_sized(size_t stack_size, bv_thread_fn function, void* argument, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bv_thread* t = bv_thread_start(stack_size, function, argument, format, args);
  va_end(args);
  return t;
}

void bv_thread_join(bv_thread* thread) {
  bv_thread_check(thread);
  if (bv_os_thread.join(thread->id, nullptr) != 0) BV_FAIL("pthread_join() failed.");
  thread->magic1 = kJoined1;
  thread->magic2 = kJoined2;
  mem_free(thread);
}

void bv_thread_exit() {
  bv_mutex_thread_exit_hook();
  bv_thread_exception_state_destroy();
  pthread_exit(nullptr);
}

pthread_t bv_thread_self() { return pthread_self(); }
// POSIX leaves pthread_t opaque, so ids are compared with pthread_equal rather than ==.
bool bv_thread_equal(pthread_t a, pthread_t b) { return pthread_equal(a, b) != 0; }

pthread_t bv_thread_id(const bv_thread* thread) {
  bv_thread_check(thread);
  return thread->id;
}

const char* bv_thread_name(const bv_thread* thread) {
  bv_thread_check(thread);
  return thread->name;
}

// Failures to read or change the scheduling are ignored. On Linux, SCHED_FIFO ranges from 1 to 99,
// so level 1 gives (1 + 99) / 2 = 50; SCHED_OTHER has only 0.
void bv_thread_set_priority(bv_thread* thread, int level) {
  bv_thread_check(thread);
  if (level < 0 || level > 2) {
    BV_FAIL("Unknown thread priority.");
    return;
  }
  int policy = 0;
  struct sched_param param;
  if (bv_os_thread.getschedparam(thread->id, &policy, &param) != 0) return;
  int lo = sched_get_priority_min(policy), hi = sched_get_priority_max(policy);
  param.sched_priority = level == 0 ? lo : level == 1 ? (lo + hi) / 2 : hi;
  (void)bv_os_thread.setschedparam(thread->id, policy, &param);
}

void bv_thread_once(pthread_once_t* control, void (*function)()) {
  if (control == nullptr) {
    BV_FAIL("NULL");
    return;
  }
  if (bv_os_thread.once(control, function) != 0) BV_FAIL("Once only initialisation failed");
}

// Before package initialisation the first caller is taken to be the main thread. The id is written
// before the flag, so whoever reads true also sees the id.
bool bv_thread_is_main() {
  if (!g_main_known.load()) {
    g_main = pthread_self();
    g_main_known.store(true);
    return true;
  }
  return pthread_equal(g_main, pthread_self()) != 0;
}

// New threads inherit the signal mask, so threads started afterwards by the caller begin with the
// same signals blocked.
void bv_thread_block_signals() {
  sigset_t set;
  sigfillset(&set);
  sigdelset(&set, SIGPROF);
  bv_os_thread.signal_mask(SIG_BLOCK, &set, nullptr);
}

exception_state* bv_thread_exception_state_get() {
  if (g_key == nullptr) return nullptr;
  return static_cast<exception_state*>(thread_key_get(g_key));
}

void bv_thread_exception_state_create() {
  if (g_key == nullptr || thread_key_get(g_key) != nullptr) return;
  auto* s = static_cast<exception_state*>(mem_alloc(sizeof(exception_state)));
  // The new state starts from the process state's innermost entry rather than from an empty chain.
  s->innermost = ex_process_state()->innermost;
  s->id = nullptr;
  s->info = 0;
  s->magic1 = kExStateMagic1;
  s->magic2 = kExStateMagic2;
  thread_key_set(g_key, s);
}

void bv_thread_exception_state_destroy() {
  if (g_key == nullptr) return;
  auto* s = static_cast<exception_state*>(thread_key_get(g_key));
  if (s == nullptr) return;
  // The key is cleared before the memory is freed, so a later lookup yields NULL and a repeated
  // destroy does nothing.
  thread_key_set(g_key, nullptr);
  s->magic1 = kExStateDead1;
  s->magic2 = kExStateDead2;
  mem_free(s);
}

void bv_thread_package_init() {
  if (g_init_count == std::numeric_limits<uint64_t>::max()) {
    BV_FAIL("Thread pkg init count overflow.");
    return;
  }
  // Only the outermost initialisation records the main thread and creates the key, so it has to
  // run on the main thread. Nested calls just raise the count.
  if (g_init_count == 0) {
    g_main = pthread_self();
    g_main_known.store(true);
    g_key = thread_key_create(nullptr);
  }
  ++g_init_count;
}

void bv_thread_package_finalise() {
  if (g_init_count == 0) {
    BV_FAIL("Thread pkg init unmatched with finalise.");
    return;
  }
  if (--g_init_count == 0) {
    // With the key gone, creating or destroying a state does nothing and a lookup gives NULL until
    // the package is initialised again.
    thread_key_delete(g_key);
    g_key = nullptr;
    g_main_known.store(false);
  }
}
