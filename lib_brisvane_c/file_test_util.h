// Test helpers of the file package (tests only): a scratch directory that
// is removed with everything in it, and small file utilities written with
// the standard library so that they do not depend on the code under test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/file.h"

inline void bv_file_test_init() {
  bv_test_core_init();
  file_package_initialise();
}

class TempDir {
 public:
  explicit TempDir(const char* parent = nullptr)
      : base_(parent != nullptr ? parent : std::filesystem::temp_directory_path().string()) {
    // A death test's child ends without running destructors, so it makes
    // its directory under a name its parent process removes.
    std::string pattern = base_ + "/bvfile-" +
                          (in_death_test_child() ? "death-" + std::to_string(getppid()) + "-" : std::string()) +
                          "XXXXXX";
    char* made = mkdtemp(pattern.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    if (in_death_test_child()) return;
    const std::string children = "bvfile-death-" + std::to_string(getpid()) + "-";
    std::error_code listing;
    for (std::filesystem::directory_iterator it(base_, listing), end; !listing && it != end; it.increment(listing))
      if (it->path().filename().string().rfind(children, 0) == 0) std::filesystem::remove_all(it->path(), ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  static bool in_death_test_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

  std::string base_;
  std::string path_;
};

// Fixture of the file package's tests: the package started and a fresh
// scratch directory.
class FileScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_file_test_init();
    ASSERT_TRUE(dir.ok());
  }
  // Whether anything, a dangling link too, stands at path.
  static bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  TempDir dir;
};

inline void write_text(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Takes ownership of an error stack and returns its single-line text ("" for
// none).
inline std::string take_error(error_stack* error) {
  if (error == nullptr) return "";
  std::string text = errstack_to_text(error, kErrstackSingleLine);
  errstack_destroy(error);
  return text;
}

// Code of an error stack, destroying it (0 for none).
inline int32_t take_code(error_stack* error) {
  if (error == nullptr) return 0;
  int32_t code = errstack_code(error);
  errstack_destroy(error);
  return code;
}

// A directory in which O_DIRECT opens work (tmpfs refuses them), or "".
inline std::string direct_io_directory() {
  const char* candidates[] = {"/var/tmp", "/work", "/tmp", "."};
  for (const char* dir : candidates) {
    std::string probe = std::string(dir) + "/bvfile-direct-probe-" + std::to_string(getpid());
    int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
    if (fd >= 0) {
      close(fd);
      unlink(probe.c_str());
      return dir;
    }
  }
  return "";
}
