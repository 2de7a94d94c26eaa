// Test helper: the blob-store server loop on 127.0.0.1 and an ephemeral
// port, configured with the test configuration; every accepted connection
// is served on its own thread, numbered from 41. Pool lines and BLOB
// streams are whatever the test installed.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/linemac.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/server.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/wire/bp_server.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace bpwire {

// The server loop on 127.0.0.1 and an ephemeral port: every accepted
// connection is served on its own thread, numbered from 41.
class LoopServer {
 public:
  explicit LoopServer(bv_log* log) : log_(log) {
    char dir[] = "/tmp/bp_loop_server_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/config";
    std::ofstream(path) << kConfig;
    chmod(path.c_str(), 0600);
    linemac* macros = lm_create();
    EXPECT_EQ(bp_config_load(path.c_str(), macros, &config_), nullptr);
    lm_destroy(macros);
    unlink(path.c_str());
    rmdir(dir);
    frame_ = server_create();
    // As a running server fills its frame: run-time settings (ServerSet)
    // change the frame's limit and log through it.
    frame_->log = log_;
    messages_ = os_create();
    frame_->startup = messages_;
    frame_->diag = messages_;
    context_ = bp_server_context_create(config_, log_, nullptr);
    bp_server_frame_attach(frame_, context_);
    listening_ = bv::nettest::listen_on("127.0.0.1", &port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : served_) t.join();
    bv_socket_close(listening_);
    bp_server_context_destroy(context_);
    server_destroy(frame_);
    os_destroy(messages_);
    bp_config_destroy(config_);
  }
  uint16_t port() const { return port_; }
  // Waits until every connection accepted so far has been served.
  void drain() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      done.swap(served_);
    }
    for (auto& t : done) t.join();
  }

 private:
  void accept_loop() {
    uint64_t next = 41;
    while (!stop_) {
      pollfd p{bv_socket_handle(listening_), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      bv_client_server* cs = nullptr;
      error_stack* es = cs_accept(listening_, 30000, nullptr, &cs);
      if (es) {
        errstack_destroy(es);
        continue;
      }
      cs_set_id(cs, next++);
      std::lock_guard<std::mutex> hold(mutex_);
      served_.emplace_back([this, cs] {
        bp_server_connection(frame_, cs, log_);
        cs_destroy(cs);
      });
    }
  }

  bv_log* log_;
  bp_config_t* config_ = nullptr;
  bv_server* frame_ = nullptr;
  o_stream* messages_ = nullptr;
  bp_server_context* context_ = nullptr;
  bv_socket* listening_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::thread> served_;
  std::thread acceptor_;
};

}  // namespace bpwire
