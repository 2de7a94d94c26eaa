// Helpers of the cluster tests that stay independent of the code under
// test: MD5 and SHA-256 from OpenSSL, little-endian writes by hand, error stack lines.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib_brisvane_c/errstack.h"

namespace vvtest {

inline std::vector<uint8_t> Md5(const uint8_t* data, size_t length) {
  std::vector<uint8_t> digest(16);
  unsigned size = 0;
  EVP_Digest(data, length, digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

inline std::vector<uint8_t> Md5(const std::vector<uint8_t>& bytes) { return Md5(bytes.data(), bytes.size()); }

inline std::vector<uint8_t> Sha256(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> digest(32);
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// Writes value's low `width` bytes, least significant first.
inline void PutLe(std::vector<uint8_t>& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void PutBytes(std::vector<uint8_t>& bytes, size_t at, const std::vector<uint8_t>& part) {
  for (size_t i = 0; i < part.size(); ++i) bytes[at + i] = part[i];
}

// A whole file's bytes (empty when it cannot be read); a file made of
// bytes (replacing it).
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::string> Lines(const error_stack* error) {
  std::vector<std::string> lines;
  for (uint64_t i = 0; error != nullptr && i < errstack_line_count(error); ++i) lines.emplace_back(errstack_line(error, i));
  return lines;
}

// Destroys the stack and returns its lines and code.
struct Failure {
  int32_t code = 0;
  std::vector<std::string> lines;
};
inline Failure Take(error_stack* error) {
  Failure f;
  if (error == nullptr) return f;
  f.code = errstack_code(error);
  f.lines = Lines(error);
  errstack_destroy(error);
  return f;
}

}  // namespace vvtest
