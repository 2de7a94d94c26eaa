// Helpers of the benchmarks that work on files: the library brought up
// once, a scratch directory under $BENCH_DIR (default /var/tmp) removed at
// the end, and a check that stops the run on an error stack.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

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

}  // namespace vvbench
