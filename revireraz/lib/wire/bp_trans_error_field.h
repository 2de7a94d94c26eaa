// The error field of the request conventions: one error inside a channel.
//   u32 length of what follows, u32 code (0: no error), and for a non-zero
//   code a u32 text length and the error stack's wire text (its lines
//   joined by "\n-\n").
// No error is 00 00 00 04 00 00 00 00. The size that messages count is the
// field without its length word.
#pragma once

#include <cstdint>
#include <string>

struct bv_transact;
struct error_stack;

// Writes the field (es may be NULL for none) on the channel; the stack
// stays the caller's. Returns the transaction's error.
[[nodiscard]] error_stack* bp_trans_write_error(bv_transact* tr, uint32_t channel, const error_stack* es);
// The stack's wire text (empty for none).
std::string bp_trans_error_text(const error_stack* es);
// 4 without an error, else 8 and the wire text's length.
uint32_t bp_trans_error_encoded_size(const error_stack* es);
