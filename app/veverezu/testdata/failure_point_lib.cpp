// A failure-point library for tests: records what the daemon asks of it in
// a file named by VV_FAILURE_POINT_RECORD. Built twice: with and without an
// operation table.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/veverezu/dlv_failure_point.h"

namespace {

void record(const char* fmt, ...) {
  const char* path = std::getenv("VV_FAILURE_POINT_RECORD");
  if (path == nullptr) return;
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fputc('\n', f);
  std::fclose(f);
}

int32_t register_points(const char* const* names) {
  for (; *names != nullptr; ++names) record("register %s", *names);
  return 0;
}

void add_active(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char text[256];
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  record("add %s", text);
}

void clear_last_active() { record("clear"); }

void pass(const char* name, const char* label) { record("pass %s %s", name, label); }

const failure_point_ops_t kOps = {nullptr, register_points, add_active, clear_last_active, nullptr, pass};

#ifdef VV_NO_TABLE
constexpr bool kHasTable = false;
#else
constexpr bool kHasTable = true;
#endif

}  // namespace

extern "C" const failure_point_ops_t* libfailurepoint_initialize(failure_point_log_fn log, int) {
  log(nullptr, 9, "failure_point_lib.cpp", 1, "initialised");
  return kHasTable ? &kOps : nullptr;
}
