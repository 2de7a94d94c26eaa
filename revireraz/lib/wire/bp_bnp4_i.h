// Private to the BNP4 modules: a frame built in memory and sent with one
// write, and a body reader that keeps the remainder of the body length and
// refuses a field the body does not hold before reading it, so that a short
// frame never makes a reader wait for bytes that belong to the next one.
#pragma once

#include <cstdint>
#include <vector>

#include "lib_brisvane_c/errstack.h"

struct bp_blob_tag;
struct bp_parsed_blocklet;
struct bv_transact;

namespace bp_bnp4 {

// Destroys an error that may be none.
inline void drop(error_stack* es) {
  if (es != nullptr) errstack_destroy(es);
}

class Frame {
 public:
  void u8(uint8_t v) { bytes_.push_back(v); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void raw(const void* data, uint64_t n);
  void tag(const bp_blob_tag* tag);
  void tag_bytes(const uint8_t* bytes, uint64_t width);
  // The error field; bodies count it 4 bytes short.
  void error(const error_stack* es);
  // A full descriptor or a reference, counted for the version.
  [[nodiscard]] error_stack* blocklet(const bp_parsed_blocklet* b, uint32_t version);
  void blocklet_ref(const bp_parsed_blocklet* b, uint32_t version);
  // Writes the header (body length: the bytes built, the adjustments, and
  // extra bytes the caller writes right after), then the bytes.
  [[nodiscard]] error_stack* send(bv_transact* tr, uint32_t channel, uint32_t code, uint64_t extra = 0) const;
  // The bytes alone, for a field written on its own.
  [[nodiscard]] error_stack* write(bv_transact* tr, uint32_t channel) const;
  uint64_t counted() const { return bytes_.size() + adjust_; }

 private:
  std::vector<uint8_t> bytes_;
  int64_t adjust_ = 0;
};

class Body {
 public:
  Body(bv_transact* tr, uint32_t channel, uint32_t body_length)
      : tr_(tr), channel_(channel), remainder_(body_length) {}
  [[nodiscard]] error_stack* u8(uint8_t* v);
  [[nodiscard]] error_stack* u16(uint16_t* v);
  [[nodiscard]] error_stack* u32(uint32_t* v);
  [[nodiscard]] error_stack* u64(uint64_t* v);
  // Into a 32-byte buffer.
  [[nodiscard]] error_stack* tag(uint8_t* buffer, uint8_t* width);
  // A new tag, or NULL for width 0.
  [[nodiscard]] error_stack* tag_object(bp_blob_tag** tag);
  [[nodiscard]] error_stack* error(error_stack** out);
  // old: a code of a version below 3, whose descriptors count 2 more.
  [[nodiscard]] error_stack* blocklet(bp_parsed_blocklet* b, bool old);
  [[nodiscard]] error_stack* blocklet_ref(bp_parsed_blocklet* b, bool old);
  // count bytes of data into buffer.
  [[nodiscard]] error_stack* data(uint8_t* buffer, uint64_t count, const char* short_text);
  // Skips what is left.
  [[nodiscard]] error_stack* finish();
  int64_t remainder() const { return remainder_; }
  void take(int64_t n) { remainder_ -= n; }

 private:
  [[nodiscard]] error_stack* need(uint64_t n) const;
  bv_transact* tr_;
  uint32_t channel_;
  int64_t remainder_;
};

// The rest of an error field whose length word (field) was read: code,
// text length, text, and what the field still covers.
[[nodiscard]] error_stack* read_error_after_length(bv_transact* tr, uint32_t channel, uint32_t field,
                                                   error_stack** out);

// The width bytes of a tag or hash read from a peer: at most 32.
[[nodiscard]] error_stack* check_width(uint64_t width, const char* what);

}  // namespace bp_bnp4
