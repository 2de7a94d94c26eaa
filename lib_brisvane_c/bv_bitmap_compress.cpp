/*
 * Routes bitmap work to one of three coders by function number. The two buffer routines check
 * their pointers first and then hand the lengths and results through unchanged; the bit routines
 * go straight to the coder's storage rope. No state is kept here, so the caller has to remember
 * which function number a buffer or rope was written with and pass that same number again.
 */
#include "lib_brisvane_c/bv_bitmap_compress.h"

#include "lib_brisvane_c/cf_null.h"
#include "lib_brisvane_c/cf_rlc.h"
#include "lib_brisvane_c/cf_varnel.h"
#include "lib_brisvane_c/low/low_log.h"

namespace {

constexpr const char* kSrc = "lib_brisvane_c/bv_bitmap_compress";
// A macro rather than a function so that __LINE__ gives the line of the failing check.
#define BC_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)

// Treats both areas as half-open, so neighbours are apart: 10 bytes at 100 and a buffer at 110
// give 110 < 110, false. Addresses are compared as integers because ordering pointers into
// unrelated objects is unspecified.
bool overlap(const void* a, uint64_t a_len, const void* b, uint64_t b_len) {
  auto x = reinterpret_cast<uintptr_t>(a);
  auto y = reinterpret_cast<uintptr_t>(b);
  return x < y + b_len && y < x + a_len;
}

// Both buffers given and apart; else the assertion names the caller.
bool buffers_usable(const char* caller, const void* input, uint64_t input_length, const void* output,
                    uint64_t output_length) {
  // Tested before the lengths matter: a null pointer is refused even with length 0.
  if (input == nullptr || output == nullptr) {
    BC_FAIL("%s: Pointers are NULL.", caller);
    return false;
  }
  if (overlap(input, input_length, output, output_length)) {
    BC_FAIL("%s: Compress and decompress buffers overlap.", caller);
    return false;
  }
  return true;
}

}  // namespace

const char* bitmap_compression_name(uint32_t function) {
  switch (function) {
    case BITMAP_COMPRESS_RLC: return cf_rlc_name();
    case BITMAP_COMPRESS_VARNEL: return cf_varnel_name();
    case BITMAP_COMPRESS_NULL: return cf_null_name();
    // An unknown number is no error here, unlike in the coding and bit routines.
    default: return cf_none_name();
  }
}

bool compress_bitmap_compress(uint32_t function, const void* input, uint64_t input_length, void* output,
                              uint64_t capacity, uint64_t* output_length) {
  // The whole output capacity counts for the overlap test, not just the part the code will fill.
  if (!buffers_usable("compress_bitmap_compress", input, input_length, output, capacity)) return false;
  switch (function) {
    case BITMAP_COMPRESS_RLC:
      return cf_rlc_bitmap_compress(input, input_length, output, capacity, output_length);
    case BITMAP_COMPRESS_VARNEL:
      return cf_varnel_bitmap_compress(input, input_length, output, capacity, output_length);
    case BITMAP_COMPRESS_NULL:
      return cf_null_bitmap_compress(input, input_length, output, capacity, output_length);
    default:
      BC_FAIL("compress_bitmap_compress: Not a bitmap compression function");
      return false;
  }
}

// Decodes, despite its name: input is the coded form and output the plain bitmap.
bool compress_block(uint32_t function, const void* input, uint64_t input_length, void* output,
                    uint64_t output_length) {
  if (!buffers_usable("compress_block", input, input_length, output, output_length)) return false;
  switch (function) {
    case BITMAP_COMPRESS_RLC:
      return cf_rlc_bitmap_decompress(input, input_length, output, output_length);
    case BITMAP_COMPRESS_VARNEL:
      return cf_varnel_bitmap_decompress(input, input_length, output, output_length);
    // A known number, so no assertion; callers holding plain storage must use its bytes directly.
    case BITMAP_COMPRESS_NULL:
      return false;
    default:
      BC_FAIL("Unknown bitmap compression function.");
      return false;
  }
}

bool bv_bitmap_compress_get_bit(uint32_t function, const rope* storage, uint64_t i) {
  switch (function) {
    case BITMAP_COMPRESS_RLC: return cf_rlc_bitmap_get_bit(storage, i);
    case BITMAP_COMPRESS_VARNEL: return cf_varnel_bitmap_get_bit(storage, i);
    case BITMAP_COMPRESS_NULL: return cf_null_bitmap_get_bit(storage, i);
    default:
      BC_FAIL("Unknown bitmap compression function.");
      return false;
  }
}

// Drops whatever the coder reports about the old bit; use bv_bitmap_compress_set_bit when that
// matters.
bool bv_bitmap_compress_put_bit(uint32_t function, rope* storage, uint64_t i) {
  switch (function) {
    case BITMAP_COMPRESS_RLC: cf_rlc_bitmap_set_bit(storage, i); return true;
    case BITMAP_COMPRESS_VARNEL: cf_varnel_bitmap_set_bit(storage, i); return true;
    case BITMAP_COMPRESS_NULL: cf_null_bitmap_set_bit(storage, i); return true;
    default:
      BC_FAIL("Unknown bitmap compression function.");
      return false;
  }
}

bool bv_bitmap_compress_set_bit(uint32_t function, rope* storage, uint64_t i) {
  switch (function) {
    case BITMAP_COMPRESS_RLC: return cf_rlc_bitmap_set_bit(storage, i) != 0;
    case BITMAP_COMPRESS_VARNEL: return cf_varnel_bitmap_set_bit(storage, i) != 0;
    // Plain storage has a separate test-and-set call for the old value, while the other two coders
    // report it from their ordinary set call.
    case BITMAP_COMPRESS_NULL: return cf_null_bitmap_test_and_set_bit(storage, i);
    default:
      BC_FAIL("bv_bitmap_compress_set_bit: Unknown bitmap compression function.");
      return false;
  }
}

void bv_bitmap_compress_clear_bit(uint32_t function, rope* storage, uint64_t i) {
  // RLC and Varnel numbers end in this assertion too, not just unknown ones.
  if (function != BITMAP_COMPRESS_NULL) {
    BC_FAIL("bv_bitmap_compress_clear_bit: Unknown bitmap compression function.");
    return;
  }
  cf_null_bitmap_clear_bit(storage, i);
}
