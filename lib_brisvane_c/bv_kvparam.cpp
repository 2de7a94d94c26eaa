/*
 * Keeps one heap-allocated store of text values and serves look-ups from it, falling back to an
 * attached Seer for keys the map lacks. A load opens the file, refills the map under the
 * parameters mutex, and only then tells the subscribers under their own mutex. Failures travel as
 * ErrorStack exceptions, which the plain entries at the end turn into an error stack or a null
 * rope. Initialise has to come before any other use of the store; the documentation list stands
 * apart and works without it.
 */
#include "lib_brisvane_c/bv_kvparam.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "lib_brisvane_c/bv_library_params.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_seer.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/ini.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

namespace bv {

namespace {
// The text is cut at 1023 characters. Callers pass the result on through "%s", so a percent sign
// in a value or path is not read as a format again.
std::string vformat(const char* format, va_list args) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, format, args);
  return buf;
}
}  // namespace

ErrorStack::ErrorStack(int32_t code, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  stack_ = errstack_create(code, "%s", vformat(format, ap).c_str());
  va_end(ap);
}

ErrorStack::ErrorStack(FromErrno, const char* format, ...) {
  // Saved first, since the formatting below may itself change errno.
  int e = errno;
  va_list ap;
  va_start(ap, format);
  stack_ = errstack_from_errno_value(e, "%s", vformat(format, ap).c_str());
  va_end(ap);
}

// The source is left empty so that just one of the two destructors destroys the stack.
ErrorStack::ErrorStack(ErrorStack&& other) noexcept : stack_(other.stack_) { other.stack_ = nullptr; }

ErrorStack::~ErrorStack() {
  if (stack_) errstack_destroy(stack_);
}

void ErrorStack::add_message(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  if (stack_) errstack_add(stack_, "%s", vformat(format, ap).c_str());
  va_end(ap);
}

error_stack* ErrorStack::release() {
  error_stack* s = stack_;
  stack_ = nullptr;
  return s;
}

namespace kvparam {
namespace {

constexpr uint32_t kMagic1 = 0xC8F5DA28;
constexpr uint32_t kMagic2 = 0x926C4E83;

struct SeerDeleter {
  void operator()(bv_seer* seer) const { bv_seer_destroy(seer); }
};

struct Store {
  uint32_t magic1 = kMagic1;
  std::set<INotify*> subscribers;
  Mutex subscribers_mutex{kBvMutexRankNone, "kvparam subscribers mutex"};
  Mutex parameters_mutex{kBvMutexRankNone, "kvparam parameters mutex"};
  std::map<std::string, std::string> parameters;  // byte-wise key order
  // Fallback provider of values; none unless one is attached (set_seer).
  std::unique_ptr<bv_seer, SeerDeleter> seer;
  uint32_t magic2 = kMagic2;
};

Store* g_store = nullptr;
kvparam_doco* g_docs = nullptr;

Store* store() {
  // The marks at both ends of the store are checked on each access; finalise overwrites them, so a
  // store being torn down fails here too.
  BV_ASSERT(g_store, "Key/value store must be initialised.");
  BV_ASSERT(g_store->magic1 == kMagic1, "Key/value store mag1.");
  BV_ASSERT(g_store->magic2 == kMagic2, "Key/value store mag2.");
  return g_store;
}

int store_pair(void* user, const char* section, const char* name, const char* value) {
  auto* params = static_cast<std::map<std::string, std::string>*>(user);
  // Section "blocklet_extractor" and name "thread_count" give "blocklet_extractor.thread_count".
  // Assignment lets a repeated key keep its last value.
  std::string key = *section ? std::string(section) + "." + name : std::string(name);
  (*params)[key] = value;
  return 1;
}

}  // namespace

void initialise() {
  BV_ASSERT(!g_store, "Must not already be initialised.");
  if (!g_store) g_store = new Store();
}

void finalise() {
  BV_ASSERT(g_store, "Key/value store must be initialised.");
  if (!g_store) return;
  // The marks change before the Seer is destroyed, so a call back into the store during that
  // destruction fails the checks in store().
  g_store->magic1 = 0x370A25D7;
  g_store->magic2 = 0x6D93B17C;
  g_store->seer.reset();
  delete g_store;
  g_store = nullptr;
}

rope* get_string(const char* key) {
  Store* s = store();
  MutexLock lock(s->parameters_mutex.get());
  auto it = s->parameters.find(key);
  if (it != s->parameters.end()) return rope_create_from_text(it->second.c_str());
  // Asked with the parameters mutex still held, so set_seer cannot destroy the Seer in the middle
  // of the look-up.
  if (s->seer) return bv_seer_get_string(s->seer.get(), key);
  throw ErrorStack(50005, "No value found for \"%s\".", key);
}

void set_seer(bv_seer* seer) {
  Store* s = store();
  // Attaching the same Seer again must stop here: the exchange below would otherwise put it in
  // both pointers, and old would destroy the one just attached.
  if (seer != nullptr && seer == s->seer.get()) return;
  std::unique_ptr<bv_seer, SeerDeleter> old;  // destroyed after the lock is released
  MutexLock lock(s->parameters_mutex.get());
  old = std::exchange(s->seer, std::unique_ptr<bv_seer, SeerDeleter>(seer));
}

int64_t get_integer(const char* key, int64_t minimum, int64_t maximum) {
  BV_ASSERT(minimum <= maximum, "min (%ld) must be <= max (%ld).", static_cast<long>(minimum),
            static_cast<long>(maximum));
  // A missing key throws from here, outside the try block, so its error gets no added line about
  // integer parsing.
  rope* text = get_string(key);
  // Copied so that the rope can be destroyed before anything below throws.
  std::string value = rope_data_const(text);
  rope_destroy(text);
  int64_t v = 0;
  const char* err = bv_string_to_i64(value.c_str(), &v);
  try {
    if (err) throw ErrorStack(50003, "%s", err);
    if (v < minimum || v > maximum)
      throw ErrorStack(50003, "Value must be between %ld and %ld, not %ld.", static_cast<long>(minimum),
                       static_cast<long>(maximum), static_cast<long>(v));
  } catch (ErrorStack& e) {
    e.add_message("Error parsing an integer value for %s. String value is \"%s\".", key, value.c_str());
    throw;
  }
  return v;
}

void load_file(const char* path) {
  Store* s = store();
  // Opened before the map is touched, so a file that cannot be opened leaves the old values in
  // place.
  FILE* f = std::fopen(path, "rb");
  if (!f) throw ErrorStack(ErrorStack::FromErrno{}, "Unable to open \"%s\".", path);
  int bad;
  {
    MutexLock lock(s->parameters_mutex.get());
    s->parameters.clear();
    // A parse error does not bring the old values back: pairs stored by the parser stay, and the
    // error is thrown without notifying anyone.
    bad = ini_read_file(f, store_pair, &s->parameters);
  }
  std::fclose(f);
  if (bad != 0) throw ErrorStack(50003, "Error parsing %s:%d.", path, bad);
  // The parameters mutex is free again by now, so a notify may read the new values without
  // deadlock.
  MutexLock lock(s->subscribers_mutex.get());
  for (INotify* sub : s->subscribers) sub->notify();
}

void subscribe(INotify* subscriber) {
  Store* s = store();
  MutexLock lock(s->subscribers_mutex.get());
  // The set holds a subscriber once, yet each subscribe call notifies it. The mutex is kept over
  // both steps, so a load finishing meanwhile notifies either before or after, not in between.
  s->subscribers.insert(subscriber);
  subscriber->notify();
}

void unsubscribe(INotify* subscriber) {
  Store* s = store();
  // Waits for a running round of notifications; once this returns the store no longer calls the
  // subscriber, which may then be destroyed.
  MutexLock lock(s->subscribers_mutex.get());
  s->subscribers.erase(subscriber);
}

void register_doc(kvparam_doco* record, print_doc_fn print) {
  record->print = print;
  // The record itself is the list node, so it must stay alive until unregistered and must not be
  // registered twice, which would close the list into a loop.
  record->next = g_docs;
  g_docs = record;
}

void unregister_doc(kvparam_doco* record) {
  // Walks the links rather than the records, so the head and a later record are unlinked in the
  // same way.
  for (kvparam_doco** p = &g_docs; *p; p = &(*p)->next) {
    if (*p == record) {
      *p = record->next;
      record->next = nullptr;
      return;
    }
  }
  BV_FAIL("Couldn't find this doco struct in central list.");
}

void print_docs(o_stream* os) {
  if (!g_docs) {
    os_printf(os, "This build of %s does not have any kvparams documented.\n", bv_library_program_name());
    return;
  }
  for (kvparam_doco* d = g_docs; d; d = d->next) {
    if (d != g_docs) os_write_text(os, "\n\n");
    d->print(os);
  }
}

}  // namespace kvparam
}  // namespace bv

void bv_kvparam_initialise() { bv::kvparam::initialise(); }

void bv_kvparam_finalise() { bv::kvparam::finalise(); }

error_stack* bv_kvparam_load_file(const char* path) {
  try {
    bv::kvparam::load_file(path);
  } catch (bv::ErrorStack& e) {
    // Releasing empties the exception, whose destructor would otherwise destroy the stack the
    // caller is about to own.
    return e.release();
  }
  return nullptr;
}

rope* bv_kvparam_get_rope(const char* key) {
  try {
    return bv::kvparam::get_string(key);
  } catch (bv::ErrorStack&) {
    // The error is destroyed with the exception, so a missing key and a failure thrown by the Seer
    // look the same to the caller.
    return nullptr;
  }
}

void bv_kvparam_print_docs(o_stream* os) { bv::kvparam::print_docs(os); }
