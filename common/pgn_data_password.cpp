/*
 * Keeps one process-wide password behind a mutex; readers get their own copy, and the default
 * stands in while the stored text is empty.
 */
#include "common/pgn_data_password.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_mutex;
std::string g_password;  // guarded by g_mutex; empty: the default

}  // namespace

const char* pgn_data_connection_password_default() { return "vv-data-link:7Qm2Rk9Tz4Lp8Wx3Nf5"; }

std::string pgn_data_connection_password() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_password.empty() ? std::string(pgn_data_connection_password_default()) : g_password;
}

void pgn_set_data_connection_password(std::string_view text) {
  std::lock_guard<std::mutex> g(g_mutex);
  // Wiped first, because assign may free the old buffer when it needs a larger one.
  if (!g_password.empty()) OPENSSL_cleanse(g_password.data(), g_password.size());
  g_password.assign(text.data(), text.size());
}

size_t pgn_data_connection_password_for(size_t max_bytes, char* out, size_t out_size) {
  // Without this, out_size - 1 below would wrap round to a huge value.
  if (out_size == 0) return 0;
  std::memset(out, 0, out_size);
  std::string pw = pgn_data_connection_password();
  // The last zeroed byte stays as terminator: 20 stored bytes, max_bytes 32 and out_size 9 give 8.
  size_t n = std::min({pw.size(), max_bytes, out_size - 1});
  std::memcpy(out, pw.data(), n);
  OPENSSL_cleanse(pw.data(), pw.size());
  return n;
}
