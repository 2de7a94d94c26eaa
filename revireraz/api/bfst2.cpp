// The bfst2 interface frame, result codes and library life cycle.
//
// Interface-wide state lives in one record guarded by the "BFST_API" mutex:
// the initialised flag (set by bfst2_initialize, cleared by bfst2_finalize),
// the internal-error latch (set by api_assertion_handler, cleared by
// bfst2_finalize), the handle registry and the trace file writes. The mutex
// is held only for short steps, except that bfst2_initialize and
// bfst2_finalize hold it throughout so no guarded call overlaps them.
#include "revireraz/api/bfst2.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_brisvane_c/brislib.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/bv_file_path.h"
#include "lib_brisvane_c/bv_library_params.h"
#include "lib_brisvane_c/filemisc.h"
#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/huge_pool.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/objtable.h"
#include "lib_brisvane_c/usebanks.h"
#include "revireraz/api/bfst2_i.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_library.h"
#include "revireraz/lib/bp_master_filter.h"
#include "revireraz/lib/bp_object_names.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_settings_saved.h"
#include "revireraz/lib/wire/bp_bnp4_client.h"
#include "revireraz/lib/bp_settings_text.h"
#include "revireraz/lib/bp_settings_verify.h"
#include "revireraz/lib/pipeline/bp_filter.h"

namespace {

// Size of both the formatting buffer in api_error_text and the stored assertion text, terminator
// included, so a longer message is cut to 16383 characters.
constexpr size_t kTextMax = 16384;

struct Result {
  bfst2_error_t value;
  const char* text;
};

// Filled by including the .def list with BFST2_RESULT defined as a row. The lookup walks the rows
// in order, so with a repeated value the first row wins.
constexpr Result kResults[] = {
#define BFST2_RESULT(value, text) {value, text},
#include "revireraz/api/bfst2_results.def"
#undef BFST2_RESULT
};

struct MapEntry {
  int64_t internal;
  bfst2_error_t result;
};

// Pairs an internal error code with the public result reported for it. Rows are searched in order
// here too, so an earlier row hides a later one with the same internal code.
constexpr MapEntry kMap[] = {
#define BFST2_MAP(internal, result) {internal, result},
#include "revireraz/api/bfst2_map.def"
#undef BFST2_MAP
};

}  // namespace

// Returns a pointer into the constant table or to a literal, so the caller holds nothing to free
// and the text stays valid after bfst2_finalize.
const char* bfst2_get_error_string(bfst2_error_t code) {
  for (const auto& r : kResults)
    if (r.value == code) return r.text;
  return "Unknown error";
}

// Must stay paired with the malloc in api_error_text, since texts handed out by the interface are
// released here with free.
bfst2_error_t bfst2_free(char* text) {
  if (text == nullptr) return BFST2_ERROR_INVALID_ARGUMENT;
  std::free(text);
  return BFST2_SUCCESS;
}

// An internal code without a row becomes BFST2_ERROR_UNKNOWN, so a new internal code needs a row
// in the map before callers can tell it apart.
bfst2_error_t api_map_error_code(int64_t internal_code) {
  for (const auto& m : kMap)
    if (m.internal == internal_code) return m.result;
  return BFST2_ERROR_UNKNOWN;
}

// Formats into a stack buffer and hands the caller an exactly sized heap copy. The previous value
// of *error_text is overwritten without being freed, so a caller must not pass a pointer that
// still owns a text.
void api_error_text(char** error_text, const char* format, ...) {
  if (error_text == nullptr) return;
  char buffer[kTextMax] = {};
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  size_t n = std::strlen(buffer);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  // If the allocation fails, the null is stored below, so a caller can receive an error code with
  // no text.
  if (copy != nullptr) std::memcpy(copy, buffer, n + 1);
  *error_text = copy;
}

// ---------------------------------------------------------------------------
// Interface-wide state.

namespace {

struct ApiState {
  bv_mutex mutex;
  bool initialised = false;
  // While this is set, api_entry_check refuses calls and api_frame_leave turns the result of a
  // call already running into BFST2_ERROR_INTERNAL.
  bool latched = false;
  char assertion_text[kTextMax] = {};
  bfst2_assertion_handler_t user_handler = nullptr;
  void* user_context = nullptr;
  // Kept apart from user_handler because a null handler may be registered; it still counts as the
  // one permitted registration.
  bool user_handler_set = false;
  char program_name[128] = "BFST_API";
  // Atomic because the registry functions change it outside the API mutex. FinaliseInternal
  // refuses to tear down while it is above zero.
  std::atomic<uint32_t> allocated_handles{0};
  // A set of live handle addresses, using the address as both key and value. Null before
  // initialisation and after a complete finalisation.
  hash_table* registry = nullptr;
  char version[128] = {};
};

// A function-local static is constructed on first use, so the state is available to a call made
// before bfst2_initialize, whatever the order of static construction.
ApiState& State() {
  static ApiState state;
  return state;
}

bv_mutex* ApiMutex() {
  ApiState& s = State();
  // The guard may run on many threads at once before the first
  // initialisation: create the mutex exactly once.
  static std::once_flag once;
  std::call_once(once, [] { bv_mutex_initialise(&State().mutex, "BFST_API", 0); });
  return &s.mutex;
}

// Holds the API mutex for a scope. Copying is deleted because a copy would unlock the mutex a
// second time. Functions that take this lock themselves, such as api_entry_check and api_trace,
// are called before it is taken, while code already holding it uses TraceLine directly.
class ApiLock {
 public:
  ApiLock() { bv_mutex_lock(ApiMutex()); }
  ~ApiLock() { bv_mutex_unlock(ApiMutex()); }
  ApiLock(const ApiLock&) = delete;
  ApiLock& operator=(const ApiLock&) = delete;
};

// The trace line is written under the API mutex by the callers.
void TraceLine(const char* name, api_trace_kind kind, bfst2_error_t code) {
  // The variable is read and the file opened and closed for each line, so no handle stays open
  // between calls. An unset variable, a refused name or a failed open drops the line silently and
  // never affects the traced call.
  const char* path = std::getenv("BFST2_API_DEBUG_FILE");
  if (path == nullptr || !bv_file_path_text_is_valid_name(path)) return;
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  unsigned long thread = static_cast<unsigned long>(bv_thread_self());
  unsigned long now = static_cast<unsigned long>(bv_clock_microseconds());
  // Public codes lie below 0x10000000, so seven hexadecimal digits hold them: BFST2_ERROR_NETWORK,
  // 8107160, is written as 0x07BB498.
  if (kind == api_trace_kind::enter)
    std::fprintf(f, "%lu:%lu:%s<-ENTER\n", thread, now, name);
  else
    std::fprintf(f, "%lu:%lu:%s->RETURN:\"%s\"(0x%07X)\n", thread, now, name, bfst2_get_error_string(code), code);
  std::fclose(f);
}

// Latches the interface and records the assertion text; returns the text.
const char* Latch(const char* text) {
  ApiState& s = State();
  s.latched = true;
  // The fixed prefix makes the stored text non-empty even when text is empty; FinaliseInternal
  // relies on this to recognise that an assertion happened.
  std::snprintf(s.assertion_text, sizeof s.assertion_text, "BFST internal error: Assertion failure: %1s", text);
  return s.assertion_text;
}

// Records the latch first, then logs the message and stack trace, then gives the user's handler
// its turn, and finally aborts. If the user's handler returns, the process still ends, so the
// handler is the last chance for the program to act.
void api_assertion_handler(const char* text) {
  ApiState& s = State();
  const char* message = Latch(text);
  low_log_print(10, low_log_library_identity(), "%s", message);
  stacktrace trace;
  stacktrace_get(&trace);
  stacktrace_dmp_level(&trace, 10);
  if (s.user_handler_set && s.user_handler != nullptr) {
    low_log_print(10, low_log_library_identity(), "Calling assertion handler function.");
    s.user_handler(s.user_context, 0);
  }
  low_log_print(10, low_log_library_identity(), "Aborting.");
  bv_assert_clear_recovery();
  std::abort();
}

// Undoes the steps of initialisation up to stage (5 = everything).
bfst2_error_t FinaliseInternal(char** error_text, int stage) {
  ApiState& s = State();
  if (stage == 0) return BFST2_SUCCESS;
  // Checked before anything is torn down, so a refused finalisation leaves the registry, the
  // libraries and the flags as they were and can be repeated once the handles are gone.
  uint32_t handles = s.allocated_handles.load();
  if (handles > 0) {
    api_error_text(error_text, "%s() failed: There are %u allocated BFST handles.", "finalise_internal", handles);
    return BFST2_ERROR_HANDLES_STILL_ALLOCATED;
  }
  if (stage >= 5 && s.registry != nullptr) {
    hash_table_destroy(s.registry);
    s.registry = nullptr;
  }
  if (stage >= 4) {
    bp_bnp4_client_release_kept();
    bp_library_finalise();
  }
  if (stage >= 3) ot_reset();
  if (stage >= 2 && !bv_library_finalise()) BV_FAIL("Failed to finalize Brisvane C library.");
  bfst2_error_t result = BFST2_SUCCESS;
  // An earlier assertion changes the result and text but not the teardown, which is complete by
  // now. BFST2_ERROR_INTERNAL therefore still means that the interface is down.
  if (s.assertion_text[0] != '\0') {
    api_error_text(error_text, "%s", s.assertion_text);
    result = BFST2_ERROR_INTERNAL;
  } else if (error_text != nullptr) {
    *error_text = nullptr;
  }
  // Clearing the assertion text along with the flags lets a later bfst2_initialize start fresh; a
  // leftover text would make the next finalisation report the old assertion. The registered user
  // handler is not reset and survives into the next cycle.
  s.initialised = false;
  s.latched = false;
  s.assertion_text[0] = '\0';
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// The frame.

bfst2_error_t api_entry_check(const char* name, char** error_text) {
  ApiState& s = State();
  bool initialised, latched;
  {
    // Copies both flags under one lock and formats the message after releasing it. The answer
    // describes that moment and does not keep the interface initialised afterwards.
    ApiLock lock;
    initialised = s.initialised;
    latched = s.latched;
  }
  if (!initialised) {
    api_error_text(error_text, "%1s() called when API uninitialized.", name);
    return BFST2_ERROR_API_NOT_INITIALIZED;
  }
  if (latched) {
    api_error_text(error_text, "%1s() called when a previous BFST API call caused an internal error or assertion failure.",
                   name);
    return BFST2_ERROR_PREVIOUS_INTERNAL_ERROR;
  }
  return BFST2_SUCCESS;
}

void api_trace(const char* name, api_trace_kind kind, bfst2_error_t code) {
  ApiLock lock;
  TraceLine(name, kind, code);
}

// Pairs with api_frame_leave on the same thread. Functions call it after the entry check has
// passed, so a refused call leaves no trace line and no exception state to destroy.
void api_frame_enter(const char* name) {
  api_trace(name, api_trace_kind::enter, 0);
  bv_thread_exception_state_create();
}

// Every path after api_frame_enter must end here, and the caller must return this value rather
// than its own code, because a latch set during the call replaces the result. The trace line shows
// the replaced code.
bfst2_error_t api_frame_leave(const char* name, bfst2_error_t result) {
  bv_thread_exception_state_destroy();
  ApiLock lock;
  if (State().latched) result = BFST2_ERROR_INTERNAL;
  TraceLine(name, api_trace_kind::leave, result);
  return result;
}

// Checks forbidden combinations before unaccepted bits, so the more specific message wins. With
// accepted 0, flags 0x3 report the COLOCATED and BNP conflict, while flags 0x4 report an invalid
// flag '0x00000004'.
bfst2_error_t api_check_flags(const char* name, bfst2_flags_t flags, bfst2_flags_t accepted, char** error_text) {
  struct Pair {
    bfst2_flags_t both;
    bool need_all;  // false: the first bit without the second
    const char* text;
  };
  static constexpr Pair kRules[] = {
      {BFST2_FLAG_COLOCATED | BFST2_FLAG_BNP, true,
       "BFST2_FLAG_COLOCATED and BFST2_FLAG_BNP can not be specified together."},
      {BFST2_FLAG_FOREGROUND | BFST2_FLAG_BACKGROUND, true,
       "BFST2_FLAG_FOREGROUND and BFST2_FLAG_BACKGROUND can not be specified together."},
      {BFST2_FLAG_BNP | BFST2_FLAG_SKIP_DEDUPLICATION, true,
       "BFST2_FLAG_BNP and BFST2_FLAG_SKIP_DEDUPLICATION can not be specified together."},
  };
  for (const auto& rule : kRules) {
    // Comparing with the whole mask requires both bits; a plain non-zero test would also refuse
    // either flag on its own.
    if ((flags & rule.both) == rule.both) {
      api_error_text(error_text, "%1s() failed: %1s", name, rule.text);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
  }
  if ((flags & BFST2_FLAG_FILTER_RANDOM) != 0 && (flags & BFST2_FLAG_FILTER_METADATA) == 0) {
    api_error_text(error_text, "%1s() failed: %1s", name,
                   "BFST2_FLAG_FILTER_RANDOM must be specified with BFST2_FLAG_FILTER_METADATA.");
    return BFST2_ERROR_INVALID_ARGUMENT;
  }
  // Reports only the bits that were not accepted. Eight digits is a minimum width, so a high bit
  // such as 0x2000000000000000 is printed in full.
  if ((flags & ~accepted) != 0) {
    api_error_text(error_text, "%1s() failed: Invalid flag encountered '0x%08llX'.", name,
                   static_cast<unsigned long long>(flags & ~accepted));
    return BFST2_ERROR_INVALID_ARGUMENT;
  }
  return BFST2_SUCCESS;
}

bfst2_error_t api_check_pointer(const char* name, const void* pointer, const char* parameter, char** error_text) {
  if (pointer != nullptr) return BFST2_SUCCESS;
  api_error_text(error_text, "%s() failed: Parameter \"%s\" is NULL.", name, parameter);
  return BFST2_ERROR_INVALID_ARGUMENT;
}

// Turns an internal error stack into a public code and text, and consumes the stack, which the
// caller must not use afterwards. A null stack means success: the text is cleared but *code is
// left alone, so callers set it to BFST2_SUCCESS beforehand.
void api_take_error(error_stack* stack, const char* name, bfst2_error_t* code, char** error_text) {
  if (stack == nullptr) {
    if (error_text != nullptr) *error_text = nullptr;
    return;
  }
  *code = api_map_error_code(errstack_code(stack));
  // The text is rendered from the stack, so this has to come before the stack is destroyed.
  if (error_text != nullptr) api_error_text(error_text, "%s() failed: %1s", name, errstack_to_text(stack, kErrstackDisplay));
  errstack_destroy(stack);
}

void api_registry_add(const void* handle) {
  ApiState& s = State();
  // Counted before waiting for the mutex, so a finalisation that reads the count while this thread
  // waits sees the new handle and refuses.
  s.allocated_handles.fetch_add(1);
  ApiLock lock;
  uint64_t key = reinterpret_cast<uintptr_t>(handle);
  if (!hash_table_add(s.registry, &key, &key)) BV_FAIL("Duplicate BFST handle detected.");
}

// Mirrors api_registry_add in reverse: the count drops after the entry is gone, so it does not
// reach zero while this handle is still in the table.
void api_registry_remove(const void* handle) {
  ApiState& s = State();
  {
    ApiLock lock;
    uint64_t key = reinterpret_cast<uintptr_t>(handle);
    if (!hash_table_remove(s.registry, &key)) BV_FAIL("Removed invalid BFST handle!");
  }
  s.allocated_handles.fetch_sub(1);
}

// Compares the address without dereferencing it, so a stale or arbitrary pointer can be tested.
// The null check makes the answer false when no registry exists.
bool api_registry_contains(const void* handle) {
  ApiLock lock;
  ApiState& s = State();
  uint64_t key = reinterpret_cast<uintptr_t>(handle);
  return s.registry != nullptr && hash_table_lookup(s.registry, &key) != nullptr;
}

const char* api_program_name() { return State().program_name; }

// Sets the latch as an assertion would, but without logging, calling the user handler or aborting,
// so the latched behaviour can be observed in a running process.
void api_test_latch(const char* text) {
  ApiLock lock;
  Latch(text);
}

// ---------------------------------------------------------------------------
// Public functions of the frame and the life cycle.

bfst2_error_t bfst2_is_initialized() {
  char* text = nullptr;
  bfst2_error_t code = api_entry_check("bfst2_is_initialized", &text);
  if (text != nullptr) bfst2_free(text);
  return code;
}

bfst2_error_t bfst2_set_assertion_handler(bfst2_assertion_handler_t handler, void* context, bfst2_flags_t flags) {
  if (flags != 0) return BFST2_ERROR_INVALID_ARGUMENT;
  ApiLock lock;
  ApiState& s = State();
  // Registration works before initialisation and cannot be replaced or withdrawn, because nothing
  // here clears user_handler_set again.
  if (s.user_handler_set) return BFST2_ERROR_ALREADY_CALLED;
  s.user_handler = handler;
  s.user_context = context;
  s.user_handler_set = true;
  return BFST2_SUCCESS;
}

bfst2_error_t bfst2_initialize(const char* program_name, char** error_text) {
  static const char kName[] = "bfst2_initialize";
  ApiState& s = State();
  // Stage 1: the library identity, applied before anything starts.
  std::snprintf(s.program_name, sizeof s.program_name, "%s", program_name != nullptr ? program_name : "BFST_API");
  bv_library_params params;
  bp_param_get(&params);
  bp_param_check();
  params.program_name = s.program_name;
  params.second_program_name = s.program_name;
  bv_library_params_apply(&params);

  char* guard_text = nullptr;
  // Here the guard is expected to fail: BFST2_ERROR_API_NOT_INITIALIZED is the one answer that
  // lets initialisation go on. Success means already initialised, and a latched interface must be
  // finalised first.
  bfst2_error_t guard = api_entry_check(kName, &guard_text);
  if (guard != BFST2_ERROR_API_NOT_INITIALIZED) {
    if (guard == BFST2_SUCCESS) {
      api_error_text(error_text, "%s() called when API already initialized.", kName);
      guard = BFST2_ERROR_API_ALREADY_INITIALIZED;
    } else if (error_text != nullptr) {
      *error_text = guard_text;
      // Ownership of the text has moved to the caller, so the pointer is cleared to keep the free
      // below from releasing it.
      guard_text = nullptr;
    }
    if (guard_text != nullptr) bfst2_free(guard_text);
    api_trace(kName, api_trace_kind::leave, guard);
    return guard;
  }
  bfst2_free(guard_text);

  bv_assert_set_handler(api_assertion_handler);
  // Taken after the guard and api_trace calls, which lock for themselves, and held until return so
  // other threads' entry checks wait for the finished state.
  ApiLock lock;
  TraceLine(kName, api_trace_kind::enter, 0);
  // Common failure exit. It passes a null text address to FinaliseInternal, which would otherwise
  // replace the message already given to the caller with null, and it returns the original code
  // instead of the teardown's result.
  auto fail = [&](bfst2_error_t code, int stage) {
    TraceLine(kName, api_trace_kind::leave, code);
    FinaliseInternal(nullptr, stage);
    return code;
  };

  ms_ignore_sigpipe();
  if (!bv_library_initialise()) {
    api_error_text(error_text, "%s() failed: %s", kName, "Failed to initialize Brisvane C library.");
    // Stage 1 resets the state flags but does not finalise the foundation library, whose start has
    // just failed.
    return fail(BFST2_ERROR_INITIALIZATION_FAILURE, 1);
  }
  usebanks_set_memory_limit(static_cast<uint64_t>(-1));
  if (!usebanks_set_reserve_size(65536)) BV_FAIL("Unable to set reserve memory bank size.");
  if (error_stack* e = huge_pool_set_limit(0)) {
    bfst2_error_t code = BFST2_SUCCESS;
    // The stack supplies the text here; its mapped code is discarded in favour of the fixed
    // initialisation failure.
    api_take_error(e, kName, &code, error_text);
    return fail(BFST2_ERROR_INITIALIZATION_FAILURE, 2);
  }
  bp_object_names_register();
  // The backup-format filters find meta-data in the streams of stores.
  bp_master_filter_set_data_filter(bp_filter_data_filter_ops());
  if (error_stack* e = bp_library_initialise()) {
    if (errstack_code(e) == 13) {
      errstack_destroy(e);  // reported as success by this step's own rule
    } else {
      bfst2_error_t code = BFST2_SUCCESS;
      api_take_error(e, kName, &code, error_text);
      // Stage 2 finalises the foundation but skips bp_library_finalise, since the blob-store
      // library did not come up. Unlike the pool limit failure above, the mapped code is returned.
      return fail(code, 2);
    }
  }
  // Set before the registry exists, but under the mutex, so no entry check sees it early; if the
  // table cannot be created, fail clears it again.
  s.initialised = true;
  s.registry = hash_table_create(HASH_TABLE_LINEAR, 32, 8, 8);
  if (s.registry == nullptr) return fail(BFST2_ERROR_INITIALIZATION_FAILURE, 4);
  if (error_text != nullptr) *error_text = nullptr;
  TraceLine(kName, api_trace_kind::leave, BFST2_SUCCESS);
  return BFST2_SUCCESS;
}

bfst2_error_t bfst2_finalize(char** error_text) {
  static const char kName[] = "bfst2_finalize";
  // A latched interface may still be finalised: finalisation is what clears
  // the latch and hands back the assertion text.
  char* guard_text = nullptr;
  bfst2_error_t guard = api_entry_check(kName, &guard_text);
  if (guard == BFST2_ERROR_API_NOT_INITIALIZED) {
    if (error_text != nullptr) *error_text = guard_text;
    else bfst2_free(guard_text);
    return guard;
  }
  if (guard_text != nullptr) bfst2_free(guard_text);
  // Locked after the entry check, which needs the mutex itself, and held through the whole
  // teardown and both trace lines.
  ApiLock lock;
  TraceLine(kName, api_trace_kind::enter, 0);
  bfst2_error_t result = FinaliseInternal(error_text, 5);
  TraceLine(kName, api_trace_kind::leave, result);
  return result;
}

const char* bfst2_get_version_string() {
  char* text = nullptr;
  bfst2_error_t guard = api_entry_check("bfst2_get_version_string", &text);
  if (text != nullptr) bfst2_free(text);
  // A latched interface still gets its version line; just the uninitialised case is turned away.
  if (guard == BFST2_ERROR_API_NOT_INITIALIZED) return "API uninitialized";
  ApiLock lock;
  ApiState& s = State();
  std::string line = bp_version_line();
  std::memset(s.version, 0, sizeof s.version);
  std::snprintf(s.version, sizeof s.version, "%s", line.c_str());
  return s.version;
}

// Shows the usual shape of a public call: entry check, frame enter, argument checks that stop at
// the first failure, the work, and frame leave on every path after entering.
bfst2_error_t bfst2_create(const char* location, const char* settings_file, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_create";
  bfst2_error_t code = api_entry_check(kName, error_text);
  if (code != BFST2_SUCCESS) return code;
  api_frame_enter(kName);
  code = api_check_flags(kName, flags, 0, error_text);
  if (code == BFST2_SUCCESS) code = api_check_pointer(kName, location, "location", error_text);
  if (code == BFST2_SUCCESS) code = api_check_pointer(kName, settings_file, "settings_file", error_text);
  if (code == BFST2_SUCCESS) {
    bp_settings_t* settings = bp_settings_create();
    error_stack* e = nullptr;
    // "_NAME" selects the predefined set NAME. A lone "_" has no name after it and falls through
    // to be read as a file, and an empty string leaves the newly created settings unchanged.
    if (settings_file[0] == '_' && settings_file[1] != '\0') {
      e = bp_settings_apply_predefined(settings, settings_file + 1);
      // Replaces whatever code the lookup reported, so every failure with a predefined set maps to
      // the same public result.
      if (e != nullptr) errstack_set_code(e, 8);
    } else if (settings_file[0] != '\0') {
      e = bp_settings_read_file(settings, settings_file);
    }
    // Each step runs only while e is null, so the first error is the one reported and no later
    // step overwrites a stack that is still owned.
    if (e == nullptr) e = bp_settings_validate(settings, nullptr);
    // Refused ("Revireraz feature is not supported.") unless the server-only
    // switch allows local pools.
    if (e == nullptr) e = bp_revireraz_create_pool(location, settings, nullptr);
    // Destroys the stack if there is one; code is still BFST2_SUCCESS here, as the null case
    // requires.
    api_take_error(e, kName, &code, error_text);
    bp_settings_destroy(settings);
  }
  return api_frame_leave(kName, code);
}

// The work of bfst2_get_file_mtime without entry check, trace or latch handling, so code already
// inside a frame can call it without nesting a second one. *mtime is written on success only.
bfst2_error_t api_get_file_mtime(const char* path, uint64_t* mtime, char** error_text) {
  if (path == nullptr) {
    api_error_text(error_text, "filename must not be NULL.");
    return BFST2_ERROR_INVALID_ARGUMENT;
  }
  if (mtime == nullptr) {
    api_error_text(error_text, "p_mtime must not be NULL.");
    return BFST2_ERROR_INVALID_ARGUMENT;
  }
  int64_t modification = 0;
  if (!file_get_times(path, true, nullptr, &modification, nullptr)) {
    api_error_text(error_text, "Cannot stat file \"%s\".", path);
    return BFST2_ERROR_FILE_IO;
  }
  *mtime = static_cast<uint64_t>(modification);
  return BFST2_SUCCESS;
}

bfst2_error_t bfst2_get_file_mtime(const char* path, uint64_t* mtime, char** error_text) {
  static const char kName[] = "bfst2_get_file_mtime";
  bfst2_error_t code = api_entry_check(kName, error_text);
  if (code != BFST2_SUCCESS) return code;
  api_frame_enter(kName);
  code = api_get_file_mtime(path, mtime, error_text);
  return api_frame_leave(kName, code);
}

// The text is copied into a std::string before the path object that supplied it is destroyed, so
// the result does not depend on that object.
std::string api_absolute_path(const char* path) {
  bv_file_path* made = bv_file_path_create(path);
  bv_file_path_make_absolute(made);
  std::string absolute = bv_file_path_text(made);
  bv_file_path_destroy(made);
  return absolute;
}
