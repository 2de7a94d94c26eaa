/*
 * Keeps one global package record around a single memory bank and acts as that bank's
 * out-of-memory policy. Start-up brings the bank into use, installs the emergency function and
 * splits the hook command into words; shutdown undoes this and reports bytes still in use. When an
 * allocation fails, the bank calls the emergency function, first at the reclaim level, where a
 * true result asks for a retry, and then at the final level, which ends in the out-of-memory
 * function. The reason and size recorded at the reclaim level are what the later report and the
 * query functions read. Most entry points require a successful init first.
 */
#include "lib_brisvane_c/usebanks.h"

#include <cstdlib>
#include <cstring>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_mem.h"
#include "lib_brisvane_c/mem_huge_page.h"

namespace {

constexpr int kMaxHookWords = 32;

struct Package {
  bool initialised = false;
  // The wanted size, kept even while no block is held, so that usebanks_reserve_alloc can take the
  // block again after it was freed.
  uint64_t reserve_size = 0;
  void* reserve = nullptr;
  // A second copy of the bank's own limit; usebanks_get_memory_limit asserts that the two agree.
  uint64_t limit = kMemNoLimit;
  usebanks_reclaim_fn reclaim = nullptr;
  usebanks_oom_fn oom = nullptr;
  mem_thin_bank base{};
  uint32_t last_reason = kMemStatusSuccess;
  // Counts the block header too: a request for 64 bytes is recorded as 80.
  uint64_t last_request = 0;
  // Counts machine failures only, and only while a hook is configured.
  std::atomic<int32_t> machine_oom_count{0};
  char* hook_text = nullptr;  // BP_OOM_HOOK split in place into hook_argv
  char* hook_argv[kMaxHookWords + 1] = {};
};
Package g_pkg;

void require_init(const char* message) {
  if (!g_pkg.initialised) BV_FAIL("%s", message);
}

const char* reason_word(uint32_t status) {
  switch (status) {
    case kMemStatusLimit: return "soft";
    case kMemStatusMachine: return "hard";
    default: return "unknown";
  }
}

// Needs the bank in use, because the copy comes from mem_alloc. The words are pointers into that
// copy, so it has to live until forget_hook. Words after the 32nd are dropped.
void read_hook() {
  const char* value = getenv("BP_OOM_HOOK");
  if (value == nullptr || value[0] == '\0') return;
  size_t n = strlen(value);
  g_pkg.hook_text = static_cast<char*>(mem_alloc(n + 1));
  memcpy(g_pkg.hook_text, value, n + 1);
  int words = 0;
  char* save = nullptr;
  for (char* w = strtok_r(g_pkg.hook_text, " \t", &save); w != nullptr && words < kMaxHookWords;
       w = strtok_r(nullptr, " \t", &save)) {
    g_pkg.hook_argv[words++] = w;
  }
  g_pkg.hook_argv[words] = nullptr;
  // A value of blanks alone gives no words, so the copy is released at once and the hook counts as
  // absent.
  if (words == 0) {
    mem_free(g_pkg.hook_text);
    g_pkg.hook_text = nullptr;
  }
}

void forget_hook() {
  if (g_pkg.hook_text != nullptr) mem_free(g_pkg.hook_text);
  g_pkg.hook_text = nullptr;
  // The emergency function looks at this first slot to tell whether a hook exists, so it must not
  // point into the freed text.
  g_pkg.hook_argv[0] = nullptr;
}

void run_hook(int32_t count) {
  // The command as the operator wrote it, for the log.
  char command[512] = "";
  // strncat gets the room left minus one for the NUL, so a long command is cut in the log only;
  // the program still receives its full argument list.
  for (int i = 0; g_pkg.hook_argv[i] != nullptr; ++i) {
    if (i > 0) strncat(command, " ", sizeof command - strlen(command) - 1);
    strncat(command, g_pkg.hook_argv[i], sizeof command - strlen(command) - 1);
  }
  low_log_print(BV_LOG_WARNING, low_log_error_identity(), "OOM detected for count %d: running \"%s\".", count, command);
  int status = bv_os_mem.run_program(g_pkg.hook_argv);
  if (status < 0) {
    low_log_print(BV_LOG_WARNING, low_log_error_identity(), "OOM detected: could not run \"%s\": %s.", command,
                  strerror(errno));
    return;
  }
  // The status is laid out as wait() gives it: the low seven bits hold the signal, the next eight
  // the exit code. A status of 768 (3 << 8) prints signal 0 and return code 3.
  low_log_print(BV_LOG_WARNING, low_log_error_identity(),
                "OOM detected: ran \"%s\", which exited with signal %d and return code %d.", command, status & 0x7F,
                (status >> 8) & 0xFF);
}

}  // namespace

bool usebanks_init(uint64_t reserve_size, uint64_t limit) {
  if (g_pkg.initialised) {
    BV_FAIL("This package is already initialised.");
    return false;
  }
  g_pkg.reserve_size = reserve_size;
  g_pkg.limit = limit;
  // Both functions are reset here, so one that was set before init does not survive it.
  g_pkg.reclaim = nullptr;
  g_pkg.oom = usebanks_default_oom;
  if (!mem_thin_init(&g_pkg.base, "Base")) return false;
  // Taken before the emergency function is installed and with the try variant. A failure leaves
  // the reserve null and init still succeeds.
  g_pkg.reserve = reserve_size > 0 ? mem_bank_try_alloc(&g_pkg.base, reserve_size) : nullptr;
  mem_bank_use(&g_pkg.base);
  mem_bank_set_emergency(&g_pkg.base, usebanks_emergency);
  g_pkg.last_request = 0;
  g_pkg.last_reason = kMemStatusSuccess;
  g_pkg.machine_oom_count = 0;
  read_hook();
  // Must precede usebanks_check_banks, which insists on an initialised package.
  g_pkg.initialised = true;
  usebanks_check_banks();
  mem_huge_page_init();
  return true;
}

void usebanks_finalise() {
  require_init("Usebanks package is not initialized.");
  forget_hook();
  g_pkg.machine_oom_count = 0;
  mem_huge_page_finalise();
  if (g_pkg.reserve != nullptr) mem_free(g_pkg.reserve);
  g_pkg.reserve = nullptr;
  usebanks_check_banks();
  // The hook text, the huge-page state and the reserve are given up before this, so what is
  // counted here belongs to other code.
  uint64_t left = mem_bank_bytes_in_use(&g_pkg.base);
  if (left != 0) {
    low_log_print(BV_LOG_WARNING, low_log_error_identity(),
                  "A memory leak was detected just before termination. Bytes allocated (malloc) = %lu.",
                  static_cast<unsigned long>(left));
  }
  mem_thin_finalise(&g_pkg.base);
  g_pkg.initialised = false;
}

bool usebanks_is_initialised() { return g_pkg.initialised; }

void usebanks_set_memory_limit(uint64_t bytes) {
  require_init("Usebanks package is not initialized.");
  g_pkg.limit = bytes;
  mem_set_limit(bytes);
}

uint64_t usebanks_get_memory_limit() {
  require_init("Usebanks package is not initialized.");
  BV_ASSERT(g_pkg.limit == mem_get_limit(), "Memory limit mismatch between usebanks and mem_thin.");
  return g_pkg.limit;
}

bool usebanks_set_reserve_size(uint64_t bytes) {
  require_init("Usebanks package is not initialised.");
  // Asking again for a size already held changes nothing. If the earlier attempt failed, the
  // reserve is null and the same size is tried again.
  if (bytes == g_pkg.reserve_size && (bytes == 0 || g_pkg.reserve != nullptr)) return true;
  g_pkg.reserve_size = bytes;
  // The old block goes first, so the two are never held together; if the new allocation then
  // fails, no reserve is left and the result is false.
  if (g_pkg.reserve != nullptr) mem_free(g_pkg.reserve);
  g_pkg.reserve = bytes > 0 ? mem_try_alloc(bytes) : nullptr;
  return bytes == 0 || g_pkg.reserve != nullptr;
}

void usebanks_reserve_alloc() {
  require_init("Not init.");
  if (g_pkg.reserve != nullptr) {
    BV_FAIL("Reserve block is present.");
    return;
  }
  // Failure is not reported here; callers learn of it through usebanks_reserve_absent.
  g_pkg.reserve = g_pkg.reserve_size > 0 ? mem_try_alloc(g_pkg.reserve_size) : nullptr;
}

void usebanks_reserve_free() {
  require_init("Usebanks package is not initialized.");
  if (g_pkg.reserve != nullptr) mem_free(g_pkg.reserve);
  g_pkg.reserve = nullptr;
}

bool usebanks_reserve_absent() {
  require_init("Usebanks package is not initialized.");
  return g_pkg.reserve == nullptr;
}

void usebanks_set_reclaim_function(usebanks_reclaim_fn fn) { g_pkg.reclaim = fn; }
void usebanks_set_oom_function(usebanks_oom_fn fn) { g_pkg.oom = fn; }

uint64_t usebanks_bytes_allocated() {
  require_init("Usebanks package is not initialized.");
  return mem_bank_bytes_in_use(&g_pkg.base);
}

uint32_t usebanks_last_oom_reason() {
  require_init("Usebanks package is not initialized.");
  return g_pkg.last_reason;
}

const char* usebanks_last_oom_text() {
  require_init("Usebanks package is not initialized.");
  switch (g_pkg.last_reason) {
    case kMemStatusLimit: return "The application ran into its self-imposed memory limit.";
    case kMemStatusMachine: return "The machine ran out of memory. The application is within its memory budget.";
    case kMemStatusSuccess:
      return "The application ran into an unknown memory limit. Internal reference #7D4703D9.";
    // An unlisted status has no text; usebanks_default_oom prints an empty line in its place.
    default: return nullptr;
  }
}

uint64_t usebanks_last_failed_request() {
  require_init("Usebanks package is not initialized.");
  return g_pkg.last_request;
}

void usebanks_check_banks() {
  require_init("Usebanks package is not initialised.");
  mem_bank_check_hook(&g_pkg.base);
}

bool usebanks_emergency(uint32_t level, mem_thin_bank* bank, uint64_t size, uint64_t size_with_header) {
  require_init("Not init!");
  if (level == kMemEmergencyReclaim) {
    // Recorded before the hook and the reclaim function run, so both the final report and a
    // reclaim function can query them.
    g_pkg.last_reason = mem_bank_last_status(bank);
    g_pkg.last_request = size_with_header;
    low_log_print(BV_LOG_WARNING, low_log_error_identity(), "Memory handler reclaiming memory. Reason: %s. Requested: %lu bytes.",
                  reason_word(g_pkg.last_reason), static_cast<unsigned long>(size));
    if (g_pkg.last_reason == kMemStatusMachine && g_pkg.hook_argv[0] != nullptr) {
      int32_t count = g_pkg.machine_oom_count.fetch_add(1) + 1;
      if (count < 0) {
        g_pkg.machine_oom_count = 1;
        count = 1;
      }
      // True for powers of two only: 4 & 3 is 0, so the hook runs, while 6 & 5 is 4, so it does
      // not. This keeps a long series of failures from starting a program each time.
      if ((count & (count - 1)) == 0) run_hook(count);
    }
    // Without a reclaim function the answer is false, meaning that a retry is not worthwhile.
    return g_pkg.reclaim != nullptr && g_pkg.reclaim();
  }
  if (level == kMemEmergencyFinal) {
    stacktrace trace;
    stacktrace_get(&trace);
    stacktrace_dmp_level(&trace, BV_LOG_FATAL);
    if (g_pkg.oom == nullptr) {
      BV_FAIL("Out of memory.");
      return false;
    }
    g_pkg.oom();
    return false;
  }
  BV_FAIL("Switch defaulted.");
  return false;
}

void usebanks_default_oom() {
  // The reserve is released before the report is built, which gives the reporting code memory to
  // work with; the bytes-allocated figure therefore excludes it.
  if (g_pkg.reserve != nullptr) mem_free(g_pkg.reserve);
  g_pkg.reserve = nullptr;
  const char* reason = usebanks_last_oom_text();
  BV_FAIL("Out of memory.\n%s\nBytes allocated (malloc)  = %lu.\nBytes available from OS   = %lu.\nBytes in failed request   = %lu.\n",
          reason != nullptr ? reason : "", static_cast<unsigned long>(mem_bank_bytes_in_use(&g_pkg.base)),
          static_cast<unsigned long>(bv_os_mem.avphys_pages() * 4096),
          static_cast<unsigned long>(g_pkg.last_request));
}
