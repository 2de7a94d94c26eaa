#include "lib/dm.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/util.h"

namespace {

constexpr int kErrInvalidLen = -813;

// Index = option number; entry 0 unused. TCP_NODELAY is on by default: the
// transport ends every exchange with a small acknowledgement, and with
// Nagle's algorithm the next request would wait for the peer's delayed ACK.
std::atomic<int> g_options[7] = {0, 5242880, 2097152, 1, -1, -1, -1};

bool known(int opt) { return opt >= DM_OPT_SO_RCVBUF && opt <= DM_OPT_TCP_KEEPINTVL; }

// Both option calls carry one 4-byte integer of a known option.
int check_option(int opt, const void* val, int valsize) {
  if (valsize != 4 || val == nullptr) {
    dm_log(nullptr, __LINE__, 3, "valsize=%d, not supported\n", valsize);
    return kErrInvalidLen;
  }
  if (!known(opt)) {
    dm_log(nullptr, __LINE__, 3, "opt=%d, not supported\n", opt);
    return kErrInvalidLen;
  }
  return 0;
}

}  // namespace

void dm_log(void* log_ctx, unsigned long line, int level, const char* fmt, ...) {
  ProgramLogFuncPtr_t fn = dm_program_log();
  if (fn == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fn(log_ctx, level, "../lib/dm.cpp", line, "%s", text);
}

int dm_set_option(int opt, const void* val, int valsize) {
  int v = 0;
  if (valsize == 4 && val != nullptr) std::memcpy(&v, val, 4);
  dm_log(nullptr, __LINE__, 6, "opt=%d, val=%d\n", opt, v);
  int rc = check_option(opt, val, valsize);
  if (rc != 0) return rc;
  if (opt == DM_OPT_TCP_NODELAY) v = v != 0 ? 1 : 0;
  g_options[opt].store(v);
  return 0;
}

int dm_get_option(int opt, void* val, int valsize) {
  int rc = check_option(opt, val, valsize);
  if (rc != 0) return rc;
  int v = g_options[opt].load();
  std::memcpy(val, &v, 4);
  return 0;
}
