// Test helpers (tests only): byte builders, a filter instance with its
// context, and the headers of the formats built by hand from their layouts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libfilter/bfst_filter.h"

using Bytes = std::vector<uint8_t>;

inline void put_be16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
inline void put_be32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
inline void put_be64(Bytes& b, size_t at, uint64_t v) {
  put_be32(b, at, uint32_t(v >> 32));
  put_be32(b, at + 4, uint32_t(v));
}
inline void put_le16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
inline void put_le32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline void put_le64(Bytes& b, size_t at, uint64_t v) {
  put_le32(b, at, uint32_t(v));
  put_le32(b, at + 4, uint32_t(v >> 32));
}
inline void put_text(Bytes& b, size_t at, const std::string& s) { std::memcpy(&b[at], s.data(), s.size()); }
inline void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// Every descriptor, in registration order.
inline std::vector<bfst_filter_descriptor> all_filters() {
  static std::vector<bfst_filter_descriptor> seen;
  seen.clear();
  bfst_filter_register_all([](const bfst_filter_descriptor* d) -> uint32_t {
    seen.push_back(*d);
    return uint32_t(seen.size());
  });
  return seen;
}

// One filter by name, with its context for a stream.
class Filter {
 public:
  explicit Filter(const char* name, bv_log* log = nullptr) : log_(log) {
    for (const auto& d : all_filters())
      if (std::strcmp(d.name, name) == 0) d_ = d;
    EXPECT_STREQ(d_.name, name);
    EXPECT_EQ(d_.operations.create(log_, nullptr, nullptr, &context_), 0u);
  }
  ~Filter() { d_.operations.destroy(context_, log_, nullptr); }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // Scans b from `at`, reporting offsets relative to `base`.
  bfst_filter_result scan(const Bytes& b, size_t at = 0, int64_t base = 0) {
    bfst_filter_result r{};
    EXPECT_EQ(d_.operations.scan(context_, log_, &r, nullptr, base + int64_t(at), b.data() + at, b.size() - at), 0u);
    return r;
  }
  uint32_t scan_code(const Bytes& b, bfst_filter_result* r) {
    return d_.operations.scan(context_, log_, r, nullptr, 0, b.data(), b.size());
  }
  int64_t marker_offset(const Bytes& b, uint64_t position) {
    return d_.operations.marker_offset(context_, log_, nullptr, position, b.data(), b.size());
  }
  uint32_t shift(uint64_t n) { return d_.operations.shift(context_, log_, nullptr, n); }
  const bfst_filter_descriptor& descriptor() const { return d_; }
  void* context() const { return context_; }

 private:
  bv_log* log_;
  bfst_filter_descriptor d_{};
  void* context_ = nullptr;
};

// Writes a ustar header's checksum the tar way: the sum of all bytes with
// the checksum field read as eight spaces, six octal digits, NUL, space.
inline void tar_reseal(Bytes& h) {
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += h[i];
  char field[8];
  snprintf(field, sizeof field, "%06o", sum);
  put_text(h, 148, field);
  h[154] = 0;
  h[155] = ' ';
}

// A ustar header (512 bytes) with a correct checksum computed the tar way:
// the sum of all bytes with the checksum field read as eight spaces.
inline Bytes tar_header(const std::string& name, uint64_t size, char type = '0') {
  Bytes h(512, 0);
  put_text(h, 0, name);
  put_text(h, 100, "0000644");
  put_text(h, 108, "0001750");
  put_text(h, 116, "0001750");
  char field[16];
  snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
  put_text(h, 124, field);
  put_text(h, 136, "14000000000");
  h[156] = uint8_t(type);
  put_text(h, 257, "ustar");
  put_text(h, 263, "00");
  tar_reseal(h);
  return h;
}

// A newc cpio header with its name (padded to 4) for a file of `size` bytes.
inline Bytes cpio_header(const std::string& name, uint32_t size) {
  char fields[111];
  snprintf(fields, sizeof fields, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1u, 0100644u, 0u,
           0u, 1u, 0u, size, 0u, 0u, 0u, 0u, uint32_t(name.size() + 1), 0u);
  // Sized once and copied into (the name's NUL and the padding are the
  // zeros): GCC 12 at -O2 warns falsely (-Warray-bounds) on a vector grown
  // by an insert.
  Bytes h((110 + name.size() + 1 + 3) / 4 * 4, 0);
  std::memcpy(h.data(), fields, 110);
  std::memcpy(h.data() + 110, name.data(), name.size());
  return h;
}
