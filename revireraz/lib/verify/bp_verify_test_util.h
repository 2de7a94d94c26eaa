// Helpers of the verification tests (tests only): data of a seed, and
// damage made by hand to a pool's cluster body files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace verifytest {

// size bytes of a seed's own pseudo-random data.
template <typename Byte = uint8_t>
std::vector<Byte> Data(uint32_t seed, size_t size) {
  std::vector<Byte> data(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& byte : data) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<Byte>(x >> 24);
  }
  return data;
}

// The biggest cluster body file under a pool's clusters/ directory (the
// header log and table files aside): where most stored data lies.
inline std::string BiggestBody(const std::string& clusters) {
  std::string best;
  uintmax_t size = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(clusters)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name.find("header") != std::string::npos || name.find("table") != std::string::npos) continue;
    if (e.file_size() > size) {
      size = e.file_size();
      best = e.path().string();
    }
  }
  return best;
}

// Flips one byte of the file in place.
inline void FlipByte(const std::string& path, uint64_t at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.read(&c, 1);
  c ^= 0x5A;
  f.seekp(static_cast<std::streamoff>(at));
  f.write(&c, 1);
}

}  // namespace verifytest
