/*
 * Keeps a growable array of fixed-size text entries behind one mutex, beside a list of attached
 * contexts and the functions registered under each. Apart from a bulk replacement under the lock,
 * values enter through set_value, whether pushed by a caller, produced by a function or copied
 * from a linked object. An update walks the contexts, calls their functions with the mutex held
 * and stores what they write. A context has to be attached before it can register, and a counter
 * of attached contexts holds back destruction until it reaches zero.
 */
#include "lib_brisvane_c/bv_observe.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_observe_i.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/o_stream.h"

namespace {

constexpr uint32_t kMagic1 = 0x9ACC1095;
constexpr uint32_t kMagic2 = 0xD2470B16;
// Each dead value is the bitwise complement of its live counterpart, so the two can never be equal
// and a destroyed object does not match the live marks.
constexpr uint32_t kDeadMagic1 = 0x6533EF6A;
constexpr uint32_t kDeadMagic2 = 0x2DB8F4E9;
constexpr uint32_t kInitialSlots = 16;
// Serves both as the text of the entry and as the marker by which an update recognises a linked
// object, so both uses must keep the same string.
constexpr char kAttached[] = "Observe Attached";
constexpr char kUnavailable[] = "Unavailable";

struct Function {
  // Cut to the stored size at registration, so it equals the description of the entry it
  // refreshes.
  char description[BV_OBSERVE_DESCRIPTION_SIZE];
  int hint;
  bv_observe_fn function;
};

struct Context {
  void* context;
  std::vector<Function> functions;
};

}  // namespace

struct bv_observe_t {
  // The two marks are the first and last fields, so a write that runs over either end of the
  // struct tends to show up in bv_observe_check.
  uint32_t magic1;
  bv_mutex* lock;
  mutex_variable* attached;  // contexts attached; destroy waits for 0
  uint32_t count;
  uint32_t slots;
  bv_observe_data_t* data;  // slots entries, the first count in use
  // Holds one element per attached context, so its size and the value of attached must change
  // together. It is a pointer because the struct comes from mem_alloc, which runs no constructors.
  std::vector<Context>* contexts;
  uint32_t magic2;
};

namespace {

// Stores at most size - 1 characters plus the NUL, and turns null into an empty text. The source
// must not overlap the target, as snprintf does not allow that.
void copy_cut(char* to, size_t size, const char* text) {
  std::snprintf(to, size, "%s", text != nullptr ? text : "");
}

// The hinted search: from the hint, wrapping, exact description; -1 when
// the hint is not below the count or nothing matches.
int64_t find_exact(const bv_observe_t* o, const char* description, int hint) {
  // An empty table ends here too: with a count of 0 even hint 0 is out of range, so the first
  // value set is appended.
  if (hint < 0 || static_cast<uint32_t>(hint) >= o->count) return -1;
  for (uint32_t k = 0; k < o->count; ++k) {
    // With 5 entries and hint 3 the order is 3, 4, 0, 1, 2, so an in-range hint changes where the
    // search starts but not which entries it reaches.
    const uint32_t i = (static_cast<uint32_t>(hint) + k) % o->count;
    if (std::strcmp(o->data[i].description, description) == 0) return i;
  }
  return -1;
}

// Only ever enlarges the array. The block may move, so pointers into data do not survive a call;
// indexes do.
void grow_to(bv_observe_t* o, uint32_t slots) {
  if (slots <= o->slots) return;
  if (o->data == nullptr) o->data = static_cast<bv_observe_data_t*>(mem_alloc(slots * sizeof(bv_observe_data_t)));
  else mem_realloc_typed(&o->data, slots * sizeof(bv_observe_data_t));
  // Slots is still the old size here, so just the added tail is cleared. On the first call it is 0
  // and the whole block is cleared.
  std::memset(o->data + o->slots, 0, (slots - o->slots) * sizeof(bv_observe_data_t));
  o->slots = slots;
}

// Caller holds the lock.
void set_value(bv_observe_t* o, const char* description, const char* value, int hint) {
  // The search has to use the cut text: stored descriptions are already cut, so a 100-character
  // description would never match its own entry and would be added again on each call.
  char cut[BV_OBSERVE_DESCRIPTION_SIZE];
  copy_cut(cut, sizeof cut, description);
  int64_t at = find_exact(o, cut, hint);
  if (at < 0) {
    // Grows by a single slot when full, so a table of 16 entries becomes 17 when a new description
    // arrives.
    if (o->count == o->slots) grow_to(o, o->slots + 1);
    at = o->count++;
    std::memcpy(o->data[at].description, cut, sizeof cut);
  }
  copy_cut(o->data[at].value, BV_OBSERVE_VALUE_SIZE, value);
}

Context* find_context(bv_observe_t* o, void* context) {
  for (Context& c : *o->contexts)
    if (c.context == context) return &c;
  return nullptr;
}

// Looks through all contexts, since entries are shared by the whole object and two functions under
// one description would overwrite each other's value.
bool registered_anywhere(const bv_observe_t* o, const char* description) {
  for (const Context& c : *o->contexts)
    for (const Function& f : c.functions)
      if (strcasecmp(f.description, description) == 0) return true;
  return false;
}

// The removal lookup: the item at the hint when its description is exact,
// else the first that matches ignoring ASCII case; -1 when none.
template <typename Description>
int64_t find_for_removal(uint64_t n, Description description_of, const char* description,
                         int hint) {
  // The hint is tested at that one position only. If it misses, the scan starts at 0 and ignores
  // case, so a wrong or negative hint costs time but does not hide an item.
  if (hint >= 0 && static_cast<uint64_t>(hint) < n &&
      std::strcmp(description_of(static_cast<uint64_t>(hint)), description) == 0)
    return hint;
  for (uint64_t i = 0; i < n; ++i)
    if (strcasecmp(description_of(i), description) == 0) return static_cast<int64_t>(i);
  return -1;
}

error_stack* observe_attached_value(void*, char* value) {
  copy_cut(value, BV_OBSERVE_VALUE_SIZE, kAttached);
  return nullptr;
}

}  // namespace

void bv_observe_check(const bv_observe_t* o, int depth) {
  if (o == nullptr) BV_FAIL("bv_observe_check: Observe is NULL.");
  else if (o->magic1 != kMagic1) BV_FAIL("bv_observe_check: Observe MAG1.");
  else if (o->magic2 != kMagic2) BV_FAIL("bv_observe_check: Observe MAG2.");
  else if (depth > 0 && o->count > o->slots)
    BV_FAIL("bv_observe_check: Too many elements in data array.");
}

error_stack* bv_observe_create(bv_observe_t** out) {
  *out = nullptr;
  // Created before anything else is allocated, so the failure path has nothing to release.
  mutex_variable* attached = mutex_variable_create(0, "observe attached variable");
  if (attached == nullptr) {
    error_stack* es = errstack_create(kErrNoMemory, "Internal reference #2B5CD5A1.");
    errstack_add(es, "Out of memory or other system resources.");
    errstack_add(es, "Error creating mutex variable.");
    return es;
  }
  auto* o = static_cast<bv_observe_t*>(mem_alloc(sizeof(bv_observe_t)));
  o->magic1 = kMagic1;
  o->lock = bv_mutex_create("observe lock mutex", false, kBvMutexRankNone);
  o->attached = attached;
  o->count = 0;
  o->slots = 0;
  o->data = nullptr;
  grow_to(o, kInitialSlots);
  o->contexts = new std::vector<Context>();
  o->magic2 = kMagic2;
  *out = o;
  return nullptr;
}

void bv_observe_destroy(bv_observe_t* o) {
  bv_observe_check(o, 0);
  // Waits without holding the lock, because a detach needs that lock to bring the counter down. A
  // context that is never detached or cleared blocks this call forever.
  mutex_variable_wait_equal(o->attached, 0);
  mutex_variable_destroy(o->attached);
  bv_mutex_destroy_free(o->lock);
  delete o->contexts;
  mem_free(o->data);
  o->magic1 = kDeadMagic1;
  o->magic2 = kDeadMagic2;
  mem_free(o);
}

void bv_observe_attach(bv_observe_t* o, void* context) {
  bv_observe_check(o, 0);
  bv::MutexLock held(o->lock);
  // A repeated attach must not raise the counter, as a single detach takes off only one.
  if (find_context(o, context) != nullptr) return;
  o->contexts->push_back(Context{context, {}});
  mutex_variable_increment(o->attached);
}

void bv_observe_detach(bv_observe_t* o, void* context) {
  bv_observe_check(o, 0);
  bv::MutexLock held(o->lock);
  for (auto it = o->contexts->begin(); it != o->contexts->end(); ++it) {
    if (it->context != context) continue;
    // Erasing drops the context's functions with it and invalidates the iterator, so the loop has
    // to end here.
    o->contexts->erase(it);
    mutex_variable_decrement(o->attached);
    return;
  }
}

error_stack* bv_observe(bv_observe_t* o, bv_observe_fn function, void* context,
                        const char* description, int hint) {
  bv_observe_check(o, 0);
  Function record{};
  copy_cut(record.description, sizeof record.description, description);
  record.hint = hint;
  record.function = function;
  bv::MutexLock held(o->lock);
  Context* c = find_context(o, context);
  if (c == nullptr)
    return errstack_create(kErrUnspecified,
                           "bv_observe: Cannot register observation, Attempted to register with a "
                           "context that has not been attached.");
  // Compares the cut text, so two long descriptions that differ only after the 80th character
  // count as the same.
  if (registered_anywhere(o, record.description))
    return errstack_create(kErrUnspecified,
                           "bv_observe: Cannot register observation function, Description \"%s\" "
                           "already exists in this observe object",
                           record.description);
  char value[BV_OBSERVE_VALUE_SIZE] = {};
  // Runs before anything is stored, so a failing function leaves neither an entry nor a
  // registration behind.
  if (error_stack* es = function(context, value)) return es;
  set_value(o, record.description, value, hint);
  c->functions.push_back(record);
  return nullptr;
}

error_stack* bv_observe_deregister(bv_observe_t* o, void* context, const char* description,
                                   bool remove_value, int hint) {
  bv_observe_check(o, 0);
  char cut[BV_OBSERVE_DESCRIPTION_SIZE];
  copy_cut(cut, sizeof cut, description);
  {
    // The lock ends with this block because bv_observe_remove below takes it again itself.
    bv::MutexLock held(o->lock);
    Context* c = find_context(o, context);
    if (c == nullptr)
      return errstack_create(kErrUnspecified,
                             "bv_observe: Cannot deregister observation, Attempted to deregister "
                             "with a context that has not been attached.");
    const int64_t at = find_for_removal(
        c->functions.size(), [&](uint64_t i) { return c->functions[i].description; }, cut, hint);
    if (at < 0)
      return errstack_create(kErrUnspecified,
                             "bv_observe_deregister: Description \"%s\" could not be found", cut);
    c->functions.erase(c->functions.begin() + at);
  }
  return remove_value ? bv_observe_remove(o, cut, hint) : nullptr;
}

void bv_observe_add(bv_observe_t* o, const char* description, const char* value, int hint) {
  bv_observe_check(o, 0);
  bv::MutexLock held(o->lock);
  set_value(o, description, value, hint);
}

error_stack* bv_observe_remove(bv_observe_t* o, const char* description, int hint) {
  bv_observe_check(o, 0);
  char cut[BV_OBSERVE_DESCRIPTION_SIZE];
  copy_cut(cut, sizeof cut, description);
  bv::MutexLock held(o->lock);
  const int64_t at =
      find_for_removal(o->count, [&](uint64_t i) { return o->data[i].description; }, cut, hint);
  if (at < 0)
    return errstack_create(kErrUnspecified, "bv_observe_remove: Description \"%s\" could not be found",
                           cut);
  // With 5 entries and position 1, the 3 entries behind it (5 - 1 - 1) move down one place, which
  // keeps their order. The count becomes 4 and the freed slot 4 is zeroed.
  std::memmove(o->data + at, o->data + at + 1, (o->count - at - 1) * sizeof(bv_observe_data_t));
  --o->count;
  std::memset(o->data + o->count, 0, sizeof(bv_observe_data_t));
  return nullptr;
}

void bv_observe_get_value(bv_observe_t* o, const char* description, int hint,
                          bv_observe_data_t* out) {
  bv_observe_check(o, 0);
  std::memset(out, 0, sizeof *out);
  copy_cut(out->description, sizeof out->description, description);
  bv::MutexLock held(o->lock);
  // Searches with the description already cut into the result, which therefore carries the
  // description even when the value is unavailable.
  const int64_t at = find_exact(o, out->description, hint);
  copy_cut(out->value, sizeof out->value, at < 0 ? kUnavailable : o->data[at].value);
}

uint32_t bv_observe_count(bv_observe_t* o) {
  bv_observe_check(o, 0);
  bv::MutexLock held(o->lock);
  return o->count;
}

void bv_observe_copy_data(bv_observe_t* o, bv_array* entries) {
  bv_observe_check(o, 0);
  BV_ASSERT(bv_array_element_size(entries) == sizeof(bv_observe_data_t), "Wrong element size.");
  bv_array_clear(entries);
  bv::MutexLock held(o->lock);
  bv_array_append_elements(entries, o->data, o->count);
}

void bv_observe_clear(bv_observe_t* o) {
  bv_observe_check(o, 0);
  bv::MutexLock held(o->lock);
  // Clears all slots, not just those in use; the array keeps its size for later entries.
  std::memset(o->data, 0, o->slots * sizeof(bv_observe_data_t));
  o->count = 0;
  // Dropped contexts must not keep destroy waiting for them.
  const uint64_t dropped = o->contexts->size();
  o->contexts->clear();
  if (dropped > 0) mutex_variable_subtract(o->attached, dropped);
}

error_stack* bv_observe_update(bv_observe_t* o) {
  bv_observe_check(o, 0);
  bv::MutexLock held(o->lock);
  for (Context& c : *o->contexts) {
    for (const Function& f : c.functions) {
      char value[BV_OBSERVE_VALUE_SIZE] = {};
      if (error_stack* es = f.function(c.context, value)) return es;
      set_value(o, f.description, value, f.hint);
      // The description alone marks a link, so a function registered under this text, in any case,
      // must have an observe object as its context.
      if (strcasecmp(f.description, kAttached) != 0) continue;
      auto* observed = static_cast<bv_observe_t*>(c.context);
      // Takes and releases the observed object's lock. It does not recurse back here, because
      // linking registers a function on the observer only; the observed object merely lists the
      // observer as a context.
      if (error_stack* es = bv_observe_update(observed)) return es;
      // The lock is taken anew for the copy, so values another thread has set since the nested
      // update are copied as well.
      bv::MutexLock inner(observed->lock);
      for (uint32_t i = 0; i < observed->count; ++i)
        set_value(o, observed->data[i].description, observed->data[i].value, 0);
    }
  }
  return nullptr;
}

void bv_observe_print(bv_observe_t* o, o_stream* out) {
  bv_observe_check(o, 0);
  bv::MutexLock held(o->lock);
  for (uint32_t i = 0; i < o->count; ++i)
    os_printf(out, "%s = %s\n", o->data[i].description, o->data[i].value);
}

void bv_observe_log(bv_observe_t* o, bv_log* log, int level) {
  bv_observe_check(o, 0);
  bv::MutexLock held(o->lock);
  for (uint32_t i = 0; i < o->count; ++i)
    log_print(log, level, __FILE__, __func__, __LINE__, "%s = %s", o->data[i].description,
              o->data[i].value);
}

error_stack* bv_observe_link(bv_observe_t* observed, bv_observe_t* observer) {
  bv_observe_check(observed, 0);
  bv_observe_check(observer, 0);
  // This attachment makes destruction of the observed object wait for the unlink. The reverse one
  // does the same for the observer and is also what lets bv_observe accept the registration.
  bv_observe_attach(observed, observer);
  bv_observe_attach(observer, observed);
  error_stack* es = bv_observe(observer, observe_attached_value, observed, kAttached, 0);
  if (es != nullptr) {
    errstack_add(es, "Observe objects may only be observed by one observer");
    bv_observe_detach(observed, observer);
    bv_observe_detach(observer, observed);
  }
  return es;
}

error_stack* bv_observe_unlink(bv_observe_t* observed, bv_observe_t* observer) {
  bv_observe_check(observed, 0);
  bv_observe_check(observer, 0);
  {
    // The lock is released before the deregistration, which locks the observer. Holding it across
    // that call would take the two locks in the reverse of the update's order and could deadlock.
    bv::MutexLock held(observed->lock);
    if (find_context(observed, observer) == nullptr) return nullptr;
  }
  error_stack* es = bv_observe_deregister(observer, observed, kAttached, true, 0);
  // Both detaches run even when the deregistration returned an error, so neither object keeps
  // waiting for the other.
  bv_observe_detach(observed, observer);
  bv_observe_detach(observer, observed);
  return es;
}

void bv_observe_lock(bv_observe_t* o) {
  bv_observe_check(o, 0);
  bv_mutex_lock(o->lock);
}

void bv_observe_unlock(bv_observe_t* o) { bv_mutex_unlock(o->lock); }

const bv_observe_data_t* bv_observe_entries_locked(bv_observe_t* o, uint32_t* count) {
  *count = o->count;
  return o->data;
}

void bv_observe_replace_entries_locked(bv_observe_t* o, const bv_observe_data_t* entries,
                                       uint32_t count) {
  grow_to(o, count);
  // The guard lets a caller pass null entries with a count of 0, since memcpy does not accept null
  // even for zero bytes.
  if (count > 0) std::memcpy(o->data, entries, count * sizeof(bv_observe_data_t));
  o->count = count;
}
