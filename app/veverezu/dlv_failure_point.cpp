/*
 * Loads an optional fault-injection library and connects it in both directions: the library logs
 * through failure_point_log, and pgnbfst reaches the library's pass entry through
 * pass_failure_point. The table is stored before the hook is installed, so a call arriving through
 * the hook finds it. A failed load returns before that point.
 */
#include "app/veverezu/dlv_failure_point.h"

#include <dlfcn.h>

#include <cerrno>
#include <string>

#include "common/log.h"
#include "common/pgnbfst.h"

const failure_point_ops_t* failure_point_api = nullptr;

namespace {

// The null entry ends the list, as register_points is given no count.
const char* const kClientFailurePoints[] = {"pgnbfst_hold_tag_post", nullptr};

void pass_failure_point(const char* name, const char* label) {
  if (failure_point_api != nullptr && failure_point_api->pass != nullptr) failure_point_api->pass(name, label);
}
constexpr const char kHeader[] = "deps/libfailurepoint/libfailurepoint";

}  // namespace

void failure_point_log(void* ctx, int32_t level, const char* file, uint64_t line,
                       const char* message) {
  int32_t client;
  // Library levels rise with severity while client levels fall: 9 becomes 2, 4 becomes 6, and a
  // value outside 4..9, such as 12, becomes 7.
  switch (level) {
    case 4: client = 6; break;
    case 5: client = 5; break;
    case 6: client = 4; break;
    case 7: client = 3; break;
    case 8: client = 3; break;
    case 9: client = 2; break;
    default: client = 7; break;
  }
  // The message is passed as an argument, so a % inside it is printed as it stands.
  LogMessage(client, file, line, LogGetGlobal(), ctx, "%s\n", message);
}

int32_t load_failure_point_library(const char* path) {
  void* handle = dlopen(path, RTLD_NOW);
  if (handle == nullptr) {
    const char* why = dlerror();
    std::string msg = std::string("Error loading ") + path + ": " + (why != nullptr ? why : "");
    failure_point_log(nullptr, 7, kHeader, __LINE__, msg.c_str());
    return EINVAL;
  }
  void* sym = dlsym(handle, "libfailurepoint_initialize");
  if (sym == nullptr) {
    const char* why = dlerror();
    std::string msg = std::string("Error locating libfailurepoint_initialize: ") +
                      (why != nullptr ? why : "");
    failure_point_log(nullptr, 7, kHeader, __LINE__, msg.c_str());
    return EIO;
  }
  // The handle stays open for the life of the process.
  auto init = reinterpret_cast<failure_point_init_fn>(sym);
  failure_point_api = init(failure_point_log, 0);
  if (failure_point_api == nullptr) return ENOSYS;
  pgnbfst_set_failure_point(pass_failure_point);
  if (failure_point_api->register_points == nullptr) return 0;
  return failure_point_api->register_points(kClientFailurePoints);
}
