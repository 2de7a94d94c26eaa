/*
 * Converts 4- and 8-byte cells in place by reversing their bytes when the host's order differs
 * from the wanted one. Reversal undoes itself, so the "to" and "from" form of each pair do the
 * same work. The big-endian functions pass host_big() as the flag that says nothing needs
 * swapping, and the little-endian ones pass its negation. The array functions check the length
 * once, then put each element through the same single-cell conversion.
 */
#include "lib_brisvane_c/bv_endian.h"

#include <cstring>

#include "lib_brisvane_c/low/low_log.h"

namespace {

constexpr const char* kSrc = "lib_brisvane_c/bv_endian";

// The probe runs once; C++ makes the static's initialization thread-safe, so concurrent first
// calls are fine.
bool host_big() {
  static const bool big = bv_host_is_big_endian();
  return big;
}

template <typename T>
T load(const void* cell) {
  // Copying with memcpy allows unaligned cells and avoids aliasing trouble.
  T v;
  std::memcpy(&v, cell, sizeof v);
  return v;
}

template <typename T>
void store(void* cell, T v) {
  std::memcpy(cell, &v, sizeof v);
}

uint32_t swap(uint32_t v) { return __builtin_bswap32(v); }
uint64_t swap(uint64_t v) { return __builtin_bswap64(v); }

// Swaps the cell unless the host already has the wanted order; returns the
// cell's new content.
template <typename T>
T convert(void* cell, bool host_has_order) {
  T v = load<T>(cell);
  // On a little-endian host the value 1 is stored as 01 00 00 00; the swap leaves 00 00 00 01 and
  // returns 0x01000000.
  if (!host_has_order) {
    v = swap(v);
    store(cell, v);
  }
  return v;
}

template <typename T>
void convert_array(void* data, uint64_t length, bool host_has_order, const char* name) {
  // Checked before the host's order, so a bad length is caught even where no swap is needed.
  if (length % sizeof(T) != 0) {
    bv_assert_failed(kSrc, "", __LINE__, "%s: Length.", name);
    return;
  }
  if (host_has_order) return;
  auto* p = static_cast<unsigned char*>(data);
  for (uint64_t i = 0; i < length; i += sizeof(T)) convert<T>(p + i, false);
}

}  // namespace

bool bv_host_is_big_endian() {
  // Read as a host number these bytes give 3 on a big-endian host and 0x03000000 on a
  // little-endian one.
  const unsigned char bytes[4] = {0, 0, 0, 3};
  return load<uint32_t>(bytes) == 3;
}

uint32_t en_nat4_to_be4(void* cell) { return convert<uint32_t>(cell, host_big()); }
uint32_t en_be4_to_nat4(void* cell) { return convert<uint32_t>(cell, host_big()); }
void en_nat4_to_le4(void* cell) { convert<uint32_t>(cell, !host_big()); }
void en_le4_to_nat4(void* cell) { convert<uint32_t>(cell, !host_big()); }
uint64_t en_nat8_to_be8(void* cell) { return convert<uint64_t>(cell, host_big()); }
uint64_t en_be8_to_nat8(void* cell) { return convert<uint64_t>(cell, host_big()); }
void en_nat8_to_le8(void* cell) { convert<uint64_t>(cell, !host_big()); }
void en_le8_to_nat8(void* cell) { convert<uint64_t>(cell, !host_big()); }

void en_array_nat4_to_be4(void* data, uint64_t length) {
  convert_array<uint32_t>(data, length, host_big(), "en_array_nat4_to_be4");
}
void en_array_be4_to_nat4(void* data, uint64_t length) {
  convert_array<uint32_t>(data, length, host_big(), "en_array_be4_to_nat4");
}
void en_array_nat8_to_be8(void* data, uint64_t length) {
  convert_array<uint64_t>(data, length, host_big(), "en_array_nat8_to_be8");
}
void en_array_be8_to_nat8(void* data, uint64_t length) {
  convert_array<uint64_t>(data, length, host_big(), "en_array_be8_to_nat8");
}
