// Files through a mount, for end-to-end tests: content of their own, written
// and compared whole, the disk use of a directory as du counts it, and a
// poll for what the server does in the background.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vvtest {

// Bytes no other seed gives: a stream of its own.
inline std::vector<char> content(uint64_t seed, size_t size) {
  std::vector<char> out(size);
  std::mt19937_64 gen(seed * 0x9E3779B97F4A7C15ull + 1);
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t v = gen();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, size - i));
  }
  return out;
}

// Writes data to path (from its start, cutting what was there unless
// truncate is false); false when any write or the close fails.
inline bool write_file(const std::string& path, const std::vector<char>& data, bool truncate = true) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, std::min<size_t>(data.size() - done, 1 << 20));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0 && done == data.size();
}

// The whole file at path, read a MiB at a time: an istream iterator's byte
// at a time took seconds per 16 MiB under the sanitizers. Empty when it
// cannot be opened; *ok (when given) false when it could not be read whole.
inline std::vector<char> read_all(const std::string& path, bool* ok = nullptr) {
  std::vector<char> out;
  bool good = false;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    for (;;) {
      const size_t at = out.size();
      out.resize(at + (1 << 20));
      const ssize_t n = read(fd, out.data() + at, 1 << 20);
      out.resize(at + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) {
        good = n == 0;
        break;
      }
    }
    close(fd);
  }
  if (ok != nullptr) *ok = good;
  return out;
}

inline bool same(const std::string& path, const std::vector<char>& data) {
  bool ok = false;
  const std::vector<char> got = read_all(path, &ok);
  return ok && got == data;
}

// What du counts: allocated blocks of every file under dir.
inline uint64_t du(const std::string& dir) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return bytes;
}

// Polls until pred holds or the time is up.
inline bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return pred();
}

}  // namespace vvtest
