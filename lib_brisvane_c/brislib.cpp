/*
 * Starts and stops the library's packages through one table of 14 start and undo pairs. Starting
 * runs the table forwards and, if a step fails, undoes just the completed steps in reverse.
 * Shutdown is the same backward walk, entered as if a fifteenth step had failed. The initialised
 * flag is set only once every step has succeeded. These globals have no lock, so callers must not
 * let start and shutdown overlap.
 */
#include "lib_brisvane_c/brislib.h"

#include <pcre.h>

#include "lib_brisvane_c/bv_kvparam.h"
#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_secure_socket.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/huge_pool.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/objtable.h"
#include "lib_brisvane_c/sf_random.h"
#include "lib_brisvane_c/usebanks.h"

#ifndef BV_BUILD_USER_HOST
#define BV_BUILD_USER_HOST "veverezu@build"
#endif

namespace {

bool g_initialised = false;
int g_fail_step = 0;
void (*g_observer)(int) = nullptr;

// Sends PCRE's allocations to the library's own allocator, which the first step sets up. Both
// hooks must change together, since memory from one allocator cannot be freed by another.
void* pcre_alloc(size_t n) { return mem_alloc(n); }
void pcre_release(void* p) { mem_free(p); }

// Takes the value of a comma expression, so a start function that returns nothing counts as
// successful.
bool ok(bool v) { return v; }

// undo is called without a null check, so a step with nothing to undo supplies an empty function.
struct Step {
  bool (*start)();
  void (*undo)();
};

// The order is fixed: later packages use earlier ones.
const Step kSteps[14] = {
    {[] { return usebanks_init(0, kMemNoLimit); }, usebanks_finalise},
    {[] { return ok((errstack_package_init(), true)); }, errstack_package_finalise},
    {[] { return ok((bv_metrics_initialise(), true)); }, bv_metrics_finalise},
    {[] { return ok((file_package_initialise(), true)); }, file_package_finalise},
    {[] { return ok((bv_mutex_package_init(), true)); }, bv_mutex_package_finalise},
    {[] { return ok((bv_kvparam_initialise(), true)); }, bv_kvparam_finalise},
    {[] { return ok((ot_register_foundation_kinds(), true)); }, ot_reset},
    {[] { return ok((bv_thread_package_init(), true)); }, bv_thread_package_finalise},
    {[] { return ok((sf_random_init(), true)); }, sf_random_finalise},
    {[] { return bv_compress_initialise(); }, bv_compress_finalise},
    {[] {
       pcre_malloc = pcre_alloc;
       pcre_free = pcre_release;
       return true;
     },
     [] {}},
    {[] { return ok((file_package_initialise_late(), true)); }, file_package_finalise_late},
    {[] { return huge_pool_init(); }, huge_pool_finalise},
    {[] { return ok((bv_secure_socket_initialise(), true)); }, bv_secure_socket_finalise},
};

// Undoes the completed steps below level (level = steps completed + 1).
void bv_library_finalise_from_level(int level) {
  // Level 4 undoes steps 3, 2 and 1, while level 1 undoes nothing.
  for (int step = level - 1; step >= 1; --step) {
    // The negative number tells the observer that this is an undo.
    if (g_observer) g_observer(-step);
    kSteps[step - 1].undo();
  }
}

}  // namespace

bool bv_library_initialise() {
  BV_ASSERT(!g_initialised, "libbrisvanec is already initialised.");
  if (g_initialised) return false;
  for (int step = 1; step <= 14; ++step) {
    if (g_observer) g_observer(step);
    bool started = kSteps[step - 1].start();
    if (step == g_fail_step) {
      // An injected failure: the step is treated as not having started.
      if (started) kSteps[step - 1].undo();
      started = false;
    }
    if (!started) {
      bv_library_finalise_from_level(step);
      return false;
    }
  }
  g_initialised = true;
  return true;
}

bool bv_library_finalise() {
  bv_library_check_initialised();
  // Cleared before the packages go down, so the library already reports itself as not initialised
  // during the undo steps.
  g_initialised = false;
  bv_library_finalise_from_level(15);
  return true;
}

bool bv_library_is_initialised() { return g_initialised; }

void bv_library_check_initialised() {
  if (!g_initialised) bv_library_not_initialised();
}

const char* bv_library_version() { return "1.0"; }

const char* bv_library_banner() { return "Brislib DLL V1.0 (), compiled rexported on 29-Nov-2019 by " BV_BUILD_USER_HOST; }

void bv_library_before_fork() {}

bool bv_library_after_fork() {
  mem_thin_bank* def = mem_default_bank();
  mem_thin_bank* secondary = mem_secondary_bank();
  BV_ASSERT(def, "Default memory bank is NULL");
  BV_ASSERT(secondary, "Static memory bank is NULL");
  if (secondary) mem_bank_use(secondary);
  if (def) mem_bank_use(def);
  return true;
}

// Steps count from 1, so the default of 0 injects no failure.
void bv_library_test_fail_step(int step) { g_fail_step = step; }

void bv_library_test_observe_steps(void (*observer)(int)) { g_observer = observer; }
