#include "common/pgn_path_optimization.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/com_util.h"
#include "common/log.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_blacklist;  // guarded by g_mutex
std::atomic<int64_t> g_probe_timeout_ms{1000};

}  // namespace

void path_opt_set_blacklist(std::string_view text) {
  std::vector<std::string> items = split_list(text);
  if (items.size() >= 2) {
    for (const std::string& item : items) {
      if (item == "*") {
        items = {"*"};
        break;
      }
    }
  }
  std::lock_guard<std::mutex> guard(g_mutex);
  g_blacklist = std::move(items);
}

bool path_opt_blacklisted(std::string_view text) {
  std::lock_guard<std::mutex> guard(g_mutex);
  for (const std::string& item : g_blacklist) {
    if (item == text) return true;
  }
  return false;
}

std::string path_opt_blacklist_text() {
  std::lock_guard<std::mutex> guard(g_mutex);
  std::string out;
  for (size_t i = 0; i < g_blacklist.size(); ++i) {
    if (i > 0) out += ", ";
    out += g_blacklist[i];
  }
  return out;
}

std::vector<std::string> path_opt_blacklist() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_blacklist;
}

void path_opt_set_probe_timeout(std::string_view text) {
  std::string value(text);
  const char* error = nullptr;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(value.c_str(), &end, 10);
  if (end == value.c_str()) {
    error = "stoll";
  } else if (errno == ERANGE) {
    error = "stoll";
  } else if (n <= 0) {
    error = "Value must be greater than zero";
  }
  if (error != nullptr) {
    PGN_LOG(3,
            "APO: Unable to parse \"%s\" as an acceptable value for "
            "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS, ignoring. (%s.)\n",
            value.c_str(), error);
    return;
  }
  g_probe_timeout_ms.store(n);
}

int64_t path_opt_get_probe_timeout() { return g_probe_timeout_ms.load(); }
