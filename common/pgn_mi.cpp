#include "common/pgn_mi.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/com_util.h"
#include "common/log.h"
#include "lib/util.h"

namespace {

bool is_mi_status(int32_t code, int32_t* n) {
  int64_t d = static_cast<int64_t>(code) - MI_STS_BASE;
  if (d < 0 || d > 1022) return false;
  *n = static_cast<int32_t>(d);
  return true;
}

}  // namespace

int map_mi_error(int32_t code) {
  int32_t n;
  if (!is_mi_status(code, &n)) return code < 0 ? -static_cast<int64_t>(code) : code;
  switch (code) {
    case MI_STS_EINVAL: return EINVAL;
    case MI_STS_EMALLOC: return ENOMEM;
    case MI_STS_EBUSY: return EBUSY;
    case MI_STS_EEXIST: return EEXIST;
    case MI_STS_EAGAIN: return EAGAIN;
    case MI_STS_ENOENT: return ENOENT;
    case MI_STS_ENOTSUP: return ENOSYS;
    case MI_STS_EPROTO: return EPROTO;
    case MI_STS_EAUTH: return EACCES;
    case MI_STS_ENOSPC: return ENOSPC;
    case MI_STS_EACCESS: return EACCES;
    case MI_STS_EPERM: return EPERM;
    case MI_STS_ENXIO: return ENXIO;
    default: break;
  }
  if (n <= 62) return EIO;
  LogMessage(3, __FILE__, __LINE__, LogGetGlobal(), nullptr, "Unreachable.");
  return EINVAL;
}

std::string errno_text(int32_t err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

const char* pgn_strerror(int32_t code) {
  if (code < 0) return file_error_string(code);
  int32_t n;
  if (is_mi_status(code, &n)) return mi_status_name(code);
  thread_local std::string text;
  text = errno_text(code);
  return text.c_str();
}
