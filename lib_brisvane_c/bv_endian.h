// Byte order: in-place conversions of 4- and 8-byte unsigned values between
// host order and big- or little-endian order. The library's disk and wire
// structures are big-endian. Cells may be unaligned. Nothing here allocates
// or takes a lock; every function is safe for concurrent use on distinct
// cells.
#pragma once

#include <cstdint>

// Whether the host stores the most significant byte first.
bool bv_host_is_big_endian();

// Single values, converted in place. The big-endian forms also return the
// converted value (the cell's new content read as a host number).
uint32_t en_nat4_to_be4(void* cell);
uint32_t en_be4_to_nat4(void* cell);
void en_nat4_to_le4(void* cell);
void en_le4_to_nat4(void* cell);
uint64_t en_nat8_to_be8(void* cell);
uint64_t en_be8_to_nat8(void* cell);
void en_nat8_to_le8(void* cell);
void en_le8_to_nat8(void* cell);

// Arrays, converted in place. length is in bytes and must be a multiple of
// the width, else the process stops by assertion. A length of 0 is accepted.
void en_array_nat4_to_be4(void* data, uint64_t length);
void en_array_be4_to_nat4(void* data, uint64_t length);
void en_array_nat8_to_be8(void* data, uint64_t length);
void en_array_be8_to_nat8(void* data, uint64_t length);
