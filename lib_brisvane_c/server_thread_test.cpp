// Server threads: ids, counts, reaping, and the hard timeout given to
// remaining connections at termination (also run under ThreadSanitizer).
#include "lib_brisvane_c/server_thread.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib_brisvane_c/bv_idle_trim.h"
#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_network_log.h"
#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/server.h"
#include "lib_brisvane_c/server_test_util.h"

namespace {

using bv::servertest::eventually;
using bv::servertest::wait_status;

// ---- Server threads ----------------------------------------------------------

struct ThreadsFixture {
  bv_log* log = nullptr;
  std::vector<std::pair<int, std::string>> messages;
  std::mutex mutex;
  static void record(void* user, int level, const char*, const char* prefix, const char*, const char*, unsigned,
                     const char* message) {
    auto* self = static_cast<ThreadsFixture*>(user);
    std::lock_guard<std::mutex> hold(self->mutex);
    self->messages.emplace_back(level, std::string(prefix ? prefix : "") + " " + message);
  }
  ThreadsFixture() {
    log = log_create(nullptr, nullptr, nullptr);
    log_set_callback(log, record, this);
  }
  ~ThreadsFixture() { log_destroy(log); }
  bool saw(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex);
    for (auto& m : messages)
      if (m.second.find(text) != std::string::npos) return true;
    return false;
  }
  int count(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex);
    int n = 0;
    for (auto& m : messages) n += m.second.find(text) != std::string::npos;
    return n;
  }
};

// A connected pair: the server side for the threads, the client side kept.
bv_client_server* accepted(bv_socket* listening, uint16_t port, bv_client_server** client) {
  EXPECT_EQ(cs_connect("127.0.0.1", port, 5000, nullptr, nullptr, client), nullptr);
  bv_client_server* server_side = nullptr;
  EXPECT_EQ(cs_accept(listening, 30000, nullptr, &server_side), nullptr);
  return server_side;
}

void wait_for_release(bv_server*, bv_client_server* cs, bv_log* log) {
  BV_LOG(log, LOG_INFORMATION, "serving %lu", static_cast<unsigned long>(cs_get_id(cs)));
  char byte;
  while (cs_read(cs, &byte, 1) == 1) {
  }
}
void return_at_once(bv_server*, bv_client_server*, bv_log*) {}

// A server's client threads and a socket to connect clients through.
struct Serving {
  ThreadsFixture f;
  bv_server* server = server_create();
  bv_server_threads* threads;
  uint16_t port = 0;
  bv_socket* listening;
  explicit Serving(uint64_t hard_timeout_secs)
      : threads(server_threads_create(f.log, hard_timeout_secs, server)),
        listening(bv::nettest::listen_on("127.0.0.1", &port)) {}
  // A client served by `fn` on a thread of its own; gives the client's side.
  bv_client_server* serve(server_connection_fn fn) {
    bv_client_server* client = nullptr;
    server_threads_start_client(threads, accepted(listening, port, &client), fn);
    return client;
  }
  // Waits for the last client, then closes everything.
  void stop() {
    server_threads_destroy(threads);
    bv_socket_close(listening);
    server_destroy(server);
  }
};

TEST(ServerThreads, IdsCountsAndReaping) {
  bv::nettest::init();
  bv_network_log_set_level(0);
  Serving s(10);
  bv_client_server* c1 = s.serve(wait_for_release);
  bv_client_server* c2 = s.serve(wait_for_release);
  EXPECT_EQ(server_threads_active_count(s.threads), 2u);  // counted before the threads run
  ASSERT_TRUE(eventually([&] { return s.f.saw("[1] serving 1") && s.f.saw("[2] serving 2"); }));
  EXPECT_TRUE(s.f.saw("[1] (127.0.0.1:"));
  EXPECT_EQ(server_threads_running(s.threads), 2u);
  cs_destroy(c1);
  ASSERT_TRUE(eventually([&] { return server_threads_active_count(s.threads) == 1u; }));
  bv_client_server* c3 = s.serve(return_at_once);
  ASSERT_TRUE(eventually(
      [&] { return server_threads_active_count(s.threads) == 1u && server_threads_running(s.threads) == 1u; }));
  cs_destroy(c2);
  cs_destroy(c3);
  s.stop();
  EXPECT_EQ(s.f.count("Terminating client."), 0);
  bv_network_log_set_level(11);
}

// Clients are the server's users of the heap: it is trimmed once the last
// one has been gone for the quiet spell, never while one is connected.
TEST(ServerThreads, TheHeapIsTrimmedOnceTheLastClientIsGone) {
  bv::nettest::init();
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // The trimmer's thread lives as long as the process: in a child of its
    // own, so that the other tests may still fork.
    bv_network_log_set_level(0);
    std::atomic<int> trims{0};
    bv_idle_trim_configure([&] { ++trims; }, std::chrono::milliseconds(200));
    Serving s(10);
    bv_client_server* c1 = s.serve(wait_for_release);
    bv_client_server* c2 = s.serve(wait_for_release);
    if (!eventually([&] { return server_threads_running(s.threads) == 2u; })) _exit(10);
    cs_destroy(c1);
    if (!eventually([&] { return server_threads_active_count(s.threads) == 1u; })) _exit(11);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    if (trims.load() != 0) _exit(12);  // a client is still connected
    cs_destroy(c2);
    if (!eventually([&] { return trims.load() == 1; })) _exit(13);
    s.stop();
    _exit(0);
  }
  EXPECT_EQ(wait_status(child), 0);
}

TEST(ServerThreads, TerminationShortensTheConnections) {
  bv::nettest::init();
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // The termination request is process-wide: in a child of its own.
    Serving s(1);
    for (int i = 0; i < 2; ++i) s.serve(wait_for_release);
    if (!eventually([&] { return server_threads_running(s.threads) == 2u; })) _exit(10);
    ms_request_hard_termination(SIGTERM);
    auto began = std::chrono::steady_clock::now();
    server_threads_destroy(s.threads);  // the clients never leave: the expiry ends them
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (s.f.count("Terminating client.") != 2) _exit(11);
    if (seconds > 25) _exit(12);
    _exit(0);
  }
  EXPECT_EQ(wait_status(child), 0);
}

}  // namespace
