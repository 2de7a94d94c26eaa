/*
 * Keeps two tables shared by the server's connections: open pools keyed by root, and mapped shared
 * memory segments keyed by name. Asking for an entry that exists returns the same handle or
 * mapping, while a missing one is opened or attached under the mutex, so two threads can't create
 * it twice. Counts track use: a release lowers a count but closes nothing, and closing or removing
 * one entry is refused while its count is above zero. At shutdown the pools must be closed before
 * the object is destroyed, whereas destruction itself unmaps the segments.
 */
#include "revireraz/lib/wire/bp_server_access.h"

#include <string>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_shared_memory.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_proc.h"
#include "lib_brisvane_c/low/os_shm.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/verify/bp_verify.h"
#include "revireraz/lib/verify/bp_verify_scrub.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

namespace {

constexpr uint32_t kMagic1 = 0xdc0dcec4;
constexpr uint32_t kMagic2 = 0xf6841566;
constexpr uint32_t kDeadMagic1 = 0x23f2313b;
constexpr uint32_t kDeadMagic2 = 0x097bea99;
constexpr uint32_t kOpenFlags = 8;

struct Pool {
  std::string root;
  bp_handle* handle;
  // Acquires not yet released. Zero doesn't close the pool; it only permits bp_server_access_close
  // to do so.
  uint64_t references;
};

struct Segment {
  std::string name;
  bv_shared_memory* segment;
  uint64_t references;
};

}  // namespace

struct bp_server_access {
  uint32_t magic1;
  bv_mutex mutex;  // "bp server access": guards both tables
  bv_log* log;
  std::vector<Pool> pools;
  std::vector<Segment> segments;
  uint32_t magic2;
};

namespace {

// The two magics sit at either end of the object, so an overwrite running in from either side, or
// use after destruction, is likely to be noticed.
void check(const bp_server_access* a) {
  BV_ASSERT(a != nullptr, "NULL server access object!");
  BV_ASSERT(a->magic1 == kMagic1, "Invalid magic1!");
  BV_ASSERT(a->magic2 == kMagic2, "Invalid magic2!");
}

// Call with the mutex held. The pointer goes into the vector, so adding or erasing a pool can
// invalidate it; callers outside get the handle instead.
Pool* find(bp_server_access* a, const char* root) {
  for (Pool& p : a->pools)
    if (p.root == root) return &p;
  return nullptr;
}

bv_observe_t* observer_of(bv_transact* tr) { return tr ? tr_get_observe(tr) : nullptr; }

// Opens the pool (mutex held); exactly one of an error and an entry.
error_stack* open_locked(bp_server_access* a, bv_transact* tr, const char* root, uint32_t mode, bv_log* log,
                         Pool** out) {
  *out = find(a, root);
  // A pool already open is returned as it is, and the mode asked for this time has no effect.
  if (*out) return nullptr;
  bp_handle* handle = bp_handle_create_local();
  error_stack* es = bp_handle_establish_local(handle, root);
  if (!es) es = bp_handle_attach_observe(handle, observer_of(tr));
  if (es) {
    bp_handle_destroy(handle);
    return es;
  }
  BP_WIRE_LOG(log, LOG_INFORMATION, "Opening Revireraz \"%s\" ...", root);
  // The pool outlives the connection that opens it, and its members keep
  // the log they were opened with: they get the server's.
  es = bp_handle_open(handle, mode, kOpenFlags, a->log);
  // A pool that ended uncleanly is checked (and what can be repaired is)
  // before any client uses it; a check that fails leaves it open and
  // suspect, as it was before the check.
  if (!es) {
    // Runs with the mutex still held, so other callers wait until the check has finished. Its
    // error is logged and freed here and never reaches es.
    if (error_stack* checked = bp_verify_open_maintenance(bp_handle_get_revireraz(handle), a->log)) {
      BP_WIRE_LOG(log, LOG_WARNING, "The check of Revireraz \"%s\" after its open failed: %s", root,
                  errstack_to_text(checked, kErrstackSingleLine));
      errstack_destroy(checked);
    }
    // Then it verifies itself in the background while it is open.
    bp_revireraz_start_background_verification(bp_handle_get_revireraz(handle), a->log);
  }
  // The observer belongs to the opening client's transaction while the pool stays for others, so
  // it is detached even when the open failed. A failed detach also discards the pool.
  error_stack* detached = bp_handle_detach_observe(handle, observer_of(tr));
  if (es || detached) {
    bp_handle_destroy(handle);
    return errstack_chain(es, detached);
  }
  // Starts at zero: bp_server_access_open leaves it so, and bp_server_access_acquire adds its own
  // reference afterwards.
  a->pools.push_back({root, handle, 0});
  BP_WIRE_LOG(log, LOG_INFORMATION, "Opened Revireraz \"%s\".", root);
  *out = &a->pools.back();
  return nullptr;
}

}  // namespace

bp_server_access* bp_server_access_create(bv_log* server_log) {
  auto* a = new bp_server_access{};
  a->magic1 = kMagic1;
  bv_mutex_initialise(&a->mutex, "bp server access", kBvMutexRankNone);
  a->log = server_log;
  a->magic2 = kMagic2;
  return a;
}

// Takes no reference, so the returned handle does not keep the pool from being closed. A caller
// that needs it to stay open uses bp_server_access_acquire.
error_stack* bp_server_access_open(bp_server_access* a, bv_transact* tr, const char* root, uint32_t mode, bv_log* log,
                                   bp_handle** handle) {
  check(a);
  *handle = nullptr;
  bv::MutexLock hold(&a->mutex);
  Pool* p = nullptr;
  if (error_stack* es = open_locked(a, tr, root, mode, log, &p)) return es;
  *handle = p->handle;
  return nullptr;
}

// Each success needs one bp_server_access_release. After two acquires the count is 2; one release
// leaves 1 and a close still gets BP_ERR_BUSY; the second leaves 0 and a close goes ahead.
error_stack* bp_server_access_acquire(bp_server_access* a, bv_transact* tr, const char* root, bv_log* log,
                                      bp_handle** handle) {
  check(a);
  *handle = nullptr;
  bv::MutexLock hold(&a->mutex);
  Pool* p = nullptr;
  if (error_stack* es = open_locked(a, tr, root, BP_OPEN_RECOVER_BACKGROUND, log, &p)) return es;
  ++p->references;
  *handle = p->handle;
  return nullptr;
}

void bp_server_access_release(bp_server_access* a, const char* root) {
  check(a);
  bv::MutexLock hold(&a->mutex);
  Pool* p = find(a, root);
  if (p == nullptr) return;
  BV_ASSERT(p->references > 0, "Attempt to release Revireraz with zero reference count!");
  // The count is unsigned, so lowering it from 0 would wrap to a huge value and block every later
  // close.
  if (p->references > 0) --p->references;
}

// The answer may be out of date once the mutex is released on return.
bool bp_server_access_is_open(bp_server_access* a, const char* root) {
  check(a);
  bv::MutexLock hold(&a->mutex);
  return find(a, root) != nullptr;
}

// The callback runs with the mutex held, so the pool can't be closed through this table meanwhile,
// and other users of the tables wait until it returns. False means the callback was not called.
bool bp_server_access_with_pool(bp_server_access* a, const char* root,
                                const std::function<void(bp_revireraz*)>& use) {
  check(a);
  bv::MutexLock hold(&a->mutex);
  Pool* p = find(a, root);
  if (p == nullptr) return false;
  bp_revireraz* pool = bp_handle_get_revireraz(p->handle);
  if (pool == nullptr || !bp_revireraz_is_open(pool)) return false;
  use(pool);
  return true;
}

uint64_t bp_server_access_references(bp_server_access* a, const char* root) {
  check(a);
  bv::MutexLock hold(&a->mutex);
  Pool* p = find(a, root);
  return p ? p->references : 0;
}

// A root not in the table counts as closed and gives no error. Errors from the steps are chained,
// and the entry goes even if closing failed, so a later open starts with a new handle.
error_stack* bp_server_access_close(bp_server_access* a, bv_transact* tr, const char* root, bv_log* log) {
  check(a);
  bv::MutexLock hold(&a->mutex);
  Pool* p = find(a, root);
  if (p == nullptr) return nullptr;
  if (p->references > 0)
    return errstack_create(BP_ERR_BUSY, "Unable to close Revireraz \"%s\" due to active client connections.", root);
  error_stack* es = bp_handle_attach_observe(p->handle, observer_of(tr));
  BP_WIRE_LOG(log, LOG_INFORMATION, "Closing Revireraz \"%s\"...", root);
  es = errstack_chain(es, bp_handle_close(p->handle, true, true, log));
  es = errstack_chain(es, bp_handle_detach_observe(p->handle, observer_of(tr)));
  // Copied first, because erase moves later entries down and p would then point to another pool or
  // past the end.
  bp_handle* handle = p->handle;
  a->pools.erase(a->pools.begin() + (p - a->pools.data()));
  bp_handle_destroy(handle);
  BP_WIRE_LOG(log, LOG_INFORMATION, "Closed Revireraz \"%s\".", root);
  return es;
}

// Ignores reference counts, so clients must have finished with their handles before this call.
// Errors are logged and don't stop the remaining pools from being closed.
void bp_server_access_close_all(bp_server_access* a) {
  check(a);
  bv::MutexLock hold(&a->mutex);
  for (Pool& p : a->pools) {
    error_stack* es = bp_handle_close(p.handle, true, true, a->log);
    BP_WIRE_LOG(a->log, LOG_INFORMATION, "Closing Revireraz \"%s\" ...", p.root.c_str());
    bp_handle_destroy(p.handle);
    if (es) {
      BP_WIRE_LOG(a->log, LOG_SEVERE, "%s", errstack_to_text(es, kErrstackSingleLine));
      errstack_destroy(es);
    }
  }
  a->pools.clear();
}

namespace {

void unmap(bp_server_access* a, bv_shared_memory* segment);

// The owner of a mapped segment, from the system's record of it.
bool segment_owner(const bv_shared_memory* segment, uid_t* owner) {
  // XSI segments are identified by a System V id, which shmctl looks up; the other kind has a file
  // descriptor, which fstat can query.
  if (segment->kind == BV_SHM_XSI) {
    struct shmid_ds record {};
    if (bv_os_shm.shmctl(segment->descriptor, IPC_STAT, &record) != 0) return false;
    *owner = record.shm_perm.uid;
    return true;
  }
  struct stat record {};
  if (bv_os_shm.fstat(segment->descriptor, &record) != 0) return false;
  *owner = record.st_uid;
  return true;
}

}  // namespace

// The kind matters only for the first attach of a name; later calls share the existing mapping and
// raise its count.
error_stack* bp_server_access_attach_segment(bp_server_access* a, const char* name, uint32_t kind,
                                             bv_shared_memory** out) {
  check(a);
  *out = nullptr;
  bv::MutexLock hold(&a->mutex);
  for (Segment& s : a->segments) {
    if (s.name != name) continue;
    if (s.references == UINT64_MAX)
      return errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "Too many shared memory segments mapped.");
    ++s.references;
    *out = s.segment;
    return nullptr;
  }
  rope* key = rope_create_from_text(name);
  bv_shared_memory* segment = nullptr;
  error_stack* es = bp_wrapper_shared_memory_attach(BP_ERR_INVALID_ARGUMENT, key, kind, BV_SHM_READ_WRITE, &segment);
  rope_destroy(key);
  if (es) return es;
  uid_t owner = 0;
  // Checked on the segment actually mapped rather than by name beforehand. An owner that can't be
  // read is treated like a wrong one, and the mapping is undone before anything enters the table.
  if (!segment_owner(segment, &owner) || owner != bv_os_proc.getuid()) {
    unmap(a, segment);
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "The shared memory segment \"%s\" does not belong to the server's user.",
                           name);
  }
  a->segments.push_back({name, segment, 1});
  *out = segment;
  return nullptr;
}

// At zero the segment stays mapped, so the next attach of that name takes the count from 0 to 1
// without mapping again. Unlike a pool release, an unknown name is a failure.
void bp_server_access_release_segment(bp_server_access* a, const char* name) {
  check(a);
  bv::MutexLock hold(&a->mutex);
  for (Segment& s : a->segments) {
    if (s.name != name) continue;
    BV_ASSERT(s.references > 0, "Releasing segment with no references.");
    if (s.references > 0) --s.references;
    return;
  }
  BV_FAIL("Releasing segment not found.");
}

namespace {
// A failed detach is only logged; callers drop their entry regardless.
void unmap(bp_server_access* a, bv_shared_memory* segment) {
  if (error_stack* es = bp_wrapper_shared_memory_detach(BP_ERR_INVALID_ARGUMENT, segment)) {
    BP_WIRE_LOG(a->log, LOG_WARNING, "%s", errstack_to_text(es, kErrstackSingleLine));
    errstack_destroy(es);
  }
}
}  // namespace

error_stack* bp_server_access_remove_segment(bp_server_access* a, const char* name) {
  check(a);
  bv::MutexLock hold(&a->mutex);
  for (size_t i = 0; i < a->segments.size(); ++i) {
    Segment& s = a->segments[i];
    if (s.name != name) continue;
    if (s.references > 0)
      return errstack_create(BP_ERR_BUSY, "The shared memory segment \"%s\" is currently in use.", name);
    unmap(a, s.segment);
    a->segments.erase(a->segments.begin() + static_cast<long>(i));
    return nullptr;
  }
  return errstack_create(kErrNoEntry, "The shared memory segment \"%s\" can not be found.", name);
}

// Doesn't take the mutex, as it finalises it: no other thread may be using the object by now. Call
// bp_server_access_close_all first, since open pools fail the assertion.
void bp_server_access_destroy(bp_server_access* a) {
  check(a);
  BV_ASSERT(a->pools.empty(), "Destroying with active Revirerazs!");
  a->magic1 = kDeadMagic1;
  for (Segment& s : a->segments) {
    BV_ASSERT(s.references == 0, "Destroying a segment that is still referenced.");
    unmap(a, s.segment);
  }
  bv_mutex_finalise(&a->mutex);
  a->magic2 = kDeadMagic2;
  delete a;
}
