// The pool engine of a test build of the stand-in server (tests only, never
// linked into a shipped program): the pool lines' stand-in, BLOB streams in
// memory for "StreamBLOB" and a BNP4 target over an in-memory blocklet pool
// for "BNP4Server". A BLOB stored either way reads back through
// "StreamBLOB". Everything lives in memory: a killed server forgets it.
//
// A test in another process sees what reached the engine through a file
// (tests/ombrind_fixture.h asks): it creates DIR/engine_counters.request,
// the double answers by writing DIR/engine_counters.txt ("name value"
// lines) and removing the request.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace vvtest {

class FakeBnp4Pool;
class MemoryBlobStore;

// The counters' files in the directory.
inline constexpr const char* kEngineCountersRequest = "/engine_counters.request";
inline constexpr const char* kEngineCountersAnswer = "/engine_counters.txt";

class ServerEngineDouble {
 public:
  // Installs the engine for pools created from now on; counters are served
  // in dir (empty: not at all).
  explicit ServerEngineDouble(const std::string& dir);
  ~ServerEngineDouble();
  ServerEngineDouble(const ServerEngineDouble&) = delete;
  ServerEngineDouble& operator=(const ServerEngineDouble&) = delete;

  // The counters as the file carries them: blocklets stored with their
  // data and by hash, matcher lookups, BLOBs finished through "StreamBLOB",
  // retrieves of BNP4-stored BLOBs and the bytes they put together.
  std::map<std::string, uint64_t> counters() const;

 private:
  void serve_counters();
  std::string dir_;
  std::unique_ptr<FakeBnp4Pool> blocklets_;
  std::unique_ptr<MemoryBlobStore> streams_;
  std::atomic<uint64_t> retrieves_{0}, retrieved_bytes_{0};
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace vvtest
