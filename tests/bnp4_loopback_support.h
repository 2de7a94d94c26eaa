// BNP4 stores end to end over loopback (tests only): a server in the test
// process that serves connections with the requests a store session uses
// ("BNP4Server" and "TransactionFinish"), the engine stand-in behind it,
// and a client side that stores a byte stream through the BNP4 store
// client and finishes the session, as the daemon's data path does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/bnp4_fakes.h"

struct bp_settings_t;
struct bv_client_server;
struct bv_socket;

namespace vvtest {

class Bnp4LoopbackServer {
 public:
  // Listens on 127.0.0.1 (an ephemeral port); serves each accepted
  // connection on a thread of its own until it ends.
  explicit Bnp4LoopbackServer(FakeBnp4Pool* pool);
  ~Bnp4LoopbackServer();
  uint16_t port() const { return port_; }
  // Handler results other than 0 and failures of the loop.
  int failures() const { return failures_; }

 private:
  void accept_loop();
  void serve(bv_client_server* cs);
  FakeBnp4Pool* pool_;
  bv_socket* listener_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> failures_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

struct StoreResult {
  std::string error;  // empty on success
  Bytes tag;
  uint64_t bytes_sent = 0;      // by the client, on the wire
  uint64_t bytes_received = 0;  // by the client
  uint64_t blocklets_offered = 0;
  uint64_t blocklets_requested = 0;
};

// Connects, stores data in writes of write_size bytes (the last one
// finishing the BLOB), finishes the session and ends the connection.
StoreResult Bnp4Store(uint16_t port, const bp_settings_t* server_settings, const Bytes& data, uint32_t filter_kind,
                      size_t write_size);

}  // namespace vvtest
