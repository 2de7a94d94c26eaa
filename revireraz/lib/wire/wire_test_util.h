// Shared helpers of the wire tests: a log that records its messages, and
// the lines of an error stack.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/transact.h"
#include "lib_brisvane_c/transact_test_util.h"

namespace bpwire {

// A server configuration for tests of the server loop: one virtual server
// "ost" on the pool root "/pool-a/", method SHA-AES with the password "pw".
inline constexpr const char* kConfig =
    "=====(BeginRevirerazServerConfigV1)=====\n-----(BeginMasterServer)-----\n"
    "Arguments None\nListenIP *\nServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir /tmp/\n"
    "LogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\nAdminEmail a@b\n"
    "-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\n"
    "Enabled Yes\nServerIP *\nClientIP *\nDomain None\nDomainAlias None\nCompression *\nBPRootDir /pool-a/\n"
    "User *\nGroup *\nTimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot /files/\nSecurity SHA-AES:pw\n"
    "-----(EndDefaultSettings)-----\n"
    "-----(BeginVirtualServer)-----\nID ost\nDesc Object store\n-----(EndVirtualServer)-----\n"
    "=====(EndRevirerazServerConfigV1)=====\n";

// A log whose messages (level, text after the child prefix and a blank)
// are recorded;
// safe for messages from several threads.
class CapturedLog {
 public:
  CapturedLog() : log_(log_create(nullptr, nullptr, nullptr)) { log_set_callback(log_, record, this); }
  ~CapturedLog() { log_destroy(log_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  bv_log* get() { return log_; }
  std::vector<std::pair<int, std::string>> messages() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
  }
  // Whether a message of that level contains the text.
  bool has(int level, const std::string& text) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& m : messages_)
      if (m.first == level && m.second.find(text) != std::string::npos) return true;
    return false;
  }
  bool contains(const std::string& text) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& m : messages_)
      if (m.second.find(text) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    messages_.clear();
  }

 private:
  static void record(void* user, int level, const char*, const char* prefix, const char*, const char*, unsigned,
                     const char* message) {
    auto* self = static_cast<CapturedLog*>(user);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->messages_.emplace_back(level, prefix ? std::string(prefix) + " " + message : std::string(message));
  }
  bv_log* log_;
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> messages_;
};

// The lines of a stack, first added first; the stack is destroyed.
inline std::vector<std::string> take_lines(error_stack* es) {
  std::vector<std::string> lines;
  for (uint64_t i = 0; es && i < errstack_line_count(es); ++i) lines.emplace_back(errstack_line(es, i));
  if (es) errstack_destroy(es);
  return lines;
}

// Code and lines of a stack, which is destroyed; code 0 for none.
struct Failure {
  int32_t code = 0;
  std::vector<std::string> lines;
};
inline Failure take_failure(error_stack* es) {
  Failure f;
  f.code = es ? errstack_code(es) : 0;
  f.lines = take_lines(es);
  return f;
}

// Two transactions over a loopback stream pair: the test thread plays the
// client, serve() runs the server side on a thread of its own.
class Link {
 public:
  explicit Link(uint64_t time_limit_ms = 30000) : pair_("127.0.0.1", time_limit_ms) {
    client = tr_create(pair_.client);
    server = tr_create(pair_.server);
  }
  ~Link() {
    join();
    tr_destroy(client);
    tr_destroy(server);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  void serve(std::function<void(bv_transact*)> body) {
    join();
    thread_ = std::thread([this, body] {
      body(server);
      // A side that returns without waiting may still hold parcels.
      errstack_discard(tr_push_e(server));
    });
  }
  // The served side may be waiting for parcels the client still holds
  // (they leave when the client waits, and a script may end without
  // waiting): they are pushed first.
  void join() {
    if (!thread_.joinable()) return;
    errstack_discard(tr_push_e(client));
    thread_.join();
  }
  bv_client_server* client_stream() { return pair_.client; }
  bv_client_server* server_stream() { return pair_.server; }
  bv_transact* client = nullptr;
  bv_transact* server = nullptr;

 private:
  bv::trtest::StreamPair pair_;
  std::thread thread_;
};

// The channel's text once it has ended ("" for an empty channel).
inline std::string channel_text(bv_transact* tr, uint32_t channel) {
  error_stack* es = tr_close_channel_e(tr, channel);
  EXPECT_EQ(es, nullptr);
  if (es) errstack_destroy(es);
  std::string out(tr_bytes_available(tr, channel), '\0');
  if (!out.empty()) tr_read(tr, channel, out.data(), out.size());
  return out;
}

// A scripted side: writes each channel's bytes (closed), then EOT. With
// wait_first it first waits for the peer's EOT.
inline void script(bv_transact* tr, const std::map<uint32_t, std::string>& channels, bool wait_first = true,
                   bool end = true) {
  if (wait_first) {
    EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
  }
  for (const auto& [channel, bytes] : channels) {
    if (!bytes.empty()) {
      EXPECT_EQ(tr_write_e(tr, channel, bytes.data(), bytes.size()), nullptr);
    }
    EXPECT_EQ(tr_send_eoc_e(tr, channel), nullptr);
  }
  EXPECT_EQ(tr_send_eot_e(tr), nullptr);
  if (end && wait_first) {
    EXPECT_EQ(tr_end_e(tr), nullptr);
  }
}

// The pieces as one string, grown in place: GCC 12 at -O2 warns falsely
// (-Warray-bounds) on a temporary string grown by operator+.
inline std::string joined(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : pieces) out.append(p);
  return out;
}

// Four big-endian bytes.
inline std::string be4(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}
inline std::string be8(uint64_t v) { return be4(static_cast<uint32_t>(v >> 32)) + be4(static_cast<uint32_t>(v)); }

// `openssl dgst -<alg> -binary` of bytes; empty when the command fails.
inline std::string openssl_dgst(const std::string& alg, const std::string& bytes) {
  char dir[] = "/tmp/bp_dgst_XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  std::ofstream(in, std::ios::binary) << bytes;
  std::string command = "openssl dgst -" + alg + " -binary -out " + out + " " + in + " >/dev/null 2>&1";
  std::string result;
  if (std::system(command.c_str()) == 0) {
    std::ifstream file(out, std::ios::binary);
    result.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(dir);
  return result;
}

// `openssl enc -<cipher> -nopad -iv 0` with the first key_length bytes of
// key.
inline std::string openssl_enc(const std::string& cipher, const std::string& key, size_t key_length,
                               const std::string& data) {
  bv::trtest::Bytes k(key.begin(), key.begin() + static_cast<long>(key_length));
  bv::trtest::Bytes d(data.begin(), data.end());
  bv::trtest::Bytes e = bv::trtest::openssl_enc(cipher, k, d);
  return std::string(e.begin(), e.end());
}

}  // namespace bpwire
