// Tags of the bfst2 interface: a length byte and that many bytes, with a
// text form of two hexadecimal digits per byte (upper case written, either
// case read, no terminator).
#include <cstdlib>
#include <cstring>

#include "lib_brisvane_c/misc.h"
#include "revireraz/api/bfst2.h"
#include "revireraz/api/bfst2_i.h"
#include "revireraz/api/bfst2_objects_i.h"

namespace {

// The length is kept in a single byte, so no tag can be longer than this.
constexpr uint32_t kLongestTag = 255;

}  // namespace

// The caller owns the new tag and gives it back with bfst2_tag_destroy. Only the length byte is
// set; the bytes after it hold no defined value until a conversion or the caller fills them. A
// length of 0 is accepted and gives a block of one byte.
bfst2_error_t bfst2_tag_create(_bfst2_tag_t** p_tag, uint32_t length, char** error_text) {
  static const char kName[] = "bfst2_tag_create";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    if (bfst2_error_t code = api_check_pointer(kName, p_tag, "p_tag", error_text)) return code;
    if (length > kLongestTag) {
      api_error_text(error_text, "%s() failed: Tag length too large, maximum %u bytes, %u requested.", kName,
                     kLongestTag, length);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    // One byte more than the tag, for the length in front. The check above also keeps the cast to
    // a byte exact: 256 would be stored as 0.
    auto* block = static_cast<uint8_t*>(std::malloc(length + 1));
    if (block == nullptr) {
      api_error_text(error_text, "%s() failed: Out of memory.", kName);
      return BFST2_ERROR_OUT_OF_MEMORY;
    }
    block[0] = static_cast<uint8_t>(length);
    *p_tag = reinterpret_cast<_bfst2_tag_t*>(block);
    return BFST2_SUCCESS;
  });
}

// The block is released with free, so the tag must come from bfst2_tag_create. Unlike free, this
// refuses a null pointer.
bfst2_error_t bfst2_tag_destroy(_bfst2_tag_t* p_tag, char** error_text) {
  static const char kName[] = "bfst2_tag_destroy";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    if (bfst2_error_t code = api_check_pointer(kName, p_tag, "p_tag", error_text)) return code;
    std::free(p_tag);
    return BFST2_SUCCESS;
  });
}

// The tag is input as well as output: its length byte decides how many digits are needed, so it
// must have been created with the right width.
bfst2_error_t bfst2_ascii_to_tag(const char* p_ascii, uint32_t ascii_length, _bfst2_tag_t* p_tag, char** error_text) {
  static const char kName[] = "bfst2_ascii_to_tag";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_pointer(kName, p_ascii, "p_ascii", error_text);
    if (!code) code = api_check_pointer(kName, p_tag, "p_tag", error_text);
    if (code) return code;
    // The text must fit exactly, 32 digits for a tag of 16 bytes.
    unsigned long required = 2ul * api_tag_length(p_tag);
    if (ascii_length != required) {
      api_error_text(error_text, "%s() failed: Input length too %s, require %lu bytes.", kName,
                     ascii_length < required ? "short" : "long", required);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    // The helper returns null on success and otherwise a message, which is passed on to the
    // caller.
    if (const char* complaint = misc_hextobin_buffer(p_ascii, ascii_length, api_tag_bytes(p_tag),
                                                     api_tag_length(p_tag))) {
      api_error_text(error_text, "%s() failed: %s", kName, complaint);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    if (error_text) *error_text = nullptr;
    return BFST2_SUCCESS;
  });
}

bfst2_error_t bfst2_tag_to_ascii(const _bfst2_tag_t* p_tag, char* p_ascii, uint32_t ascii_length, char** error_text) {
  static const char kName[] = "bfst2_tag_to_ascii";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_pointer(kName, p_tag, "p_tag", error_text);
    if (!code) code = api_check_pointer(kName, p_ascii, "p_ascii", error_text);
    if (code) return code;
    uint32_t required = 2 * api_tag_length(p_tag);
    // Here a longer buffer is accepted, while the opposite direction insists on the exact length.
    if (ascii_length < required) {
      api_error_text(error_text, "%s() failed: ASCII output buffer too short, require at least %u bytes.", kName,
                     required);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    misc_bintohex(api_tag_bytes(p_tag), api_tag_length(p_tag), p_ascii, ascii_length);
    if (error_text) *error_text = nullptr;
    return BFST2_SUCCESS;
  });
}

// Makes no pointer checks and reports nothing. Text that cannot be converted leaves a tag of zero
// bytes, which the caller cannot tell from one that was really all zeros.
void bfst2_tag_from_ascii_unchecked(const char* p_ascii, uint32_t ascii_length, _bfst2_tag_t* p_tag) {
  uint32_t n = api_tag_length(p_tag);
  if (misc_hextobin_buffer(p_ascii, ascii_length, api_tag_bytes(p_tag), n) != nullptr)
    std::memset(api_tag_bytes(p_tag), 0, n);
}

void bfst2_tag_to_ascii_unchecked(const _bfst2_tag_t* p_tag, char* p_ascii, uint32_t ascii_length) {
  uint32_t n = api_tag_length(p_tag);
  // Halving rounds down, so an odd byte does not count: 33 bytes are enough for a tag of 16, but
  // 31 give 15 and the output is zeroed instead.
  if (ascii_length / 2 < n) {
    std::memset(p_ascii, 0, ascii_length);
    return;
  }
  misc_bintohex(api_tag_bytes(p_tag), n, p_ascii, ascii_length);
}
