// Helpers of the benchmarks: the library brought up once, a scratch
// directory under $BENCH_DIR (default /var/tmp) removed at the end, a
// check that stops the run on an error stack, and a plain socket copy to
// set a transfer's figures beside.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/usebanks.h"

namespace vvbench {

inline void library_init() {
  static const bool done = [] {
    usebanks_init(0, kMemNoLimit);
    bv_mutex_package_init();
    bv_thread_package_init();
    errstack_package_init();
    file_package_initialise();
    return true;
  }();
  (void)done;
}

class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/var/tmp") + "/vvbench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string operator/(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void must(error_stack* error) {
  if (error != nullptr) {
    std::fprintf(stderr, "%s\n", errstack_to_text(error, kErrstackSingleLine));
    abort();
  }
}

// The ceiling of a benchmark that moves bytes over loopback: the same
// bytes through a plain TCP socket on addr, written piece bytes a call on
// this thread and read on another.
inline void plain_socket_copy(benchmark::State& state, const std::string& bytes, size_t piece, const char* addr) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &address.sin_addr);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<struct sockaddr*>(&address), length) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
    close(listener);
    state.SkipWithError("no listener");
    return;
  }
  const int writer = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(writer, reinterpret_cast<struct sockaddr*>(&address), length) != 0) {
    close(writer);
    close(listener);
    state.SkipWithError("no connection");
    return;
  }
  const int reader = accept(listener, nullptr, nullptr);
  for (auto _ : state) {
    std::thread sink([reader, piece, &bytes] {
      std::vector<char> buffer(piece);
      size_t total = 0;
      while (total < bytes.size()) {
        const ssize_t n = read(reader, buffer.data(), buffer.size());
        if (n <= 0) break;
        total += static_cast<size_t>(n);
      }
    });
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = write(writer, bytes.data() + at, std::min(piece, bytes.size() - at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    sink.join();
  }
  close(writer);
  close(reader);
  close(listener);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

}  // namespace vvbench
