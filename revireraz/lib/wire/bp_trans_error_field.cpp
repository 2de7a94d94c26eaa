/*
 * Turns an error stack into the length-prefixed field of a reply. The size function and the writer
 * both render the same wire text, so a size counted beforehand matches the bytes sent later,
 * provided the stack is not changed in between. A null stack and a stack with code 0 are encoded
 * alike.
 */
#include "revireraz/lib/wire/bp_trans_error_field.h"

#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/transact.h"

namespace {

std::string wire_text(const error_stack* es) {
  std::vector<char> buffer(errstack_text_capacity(kErrstackWire));
  size_t length = 0;
  errstack_render(es, buffer.data(), buffer.size(), &length, kErrstackWire);
  return std::string(buffer.data(), length);
}

}  // namespace

std::string bp_trans_error_text(const error_stack* es) { return es != nullptr ? wire_text(es) : std::string(); }

uint32_t bp_trans_error_encoded_size(const error_stack* es) {
  if (es == nullptr || errstack_code(es) == 0) return 4;
  return 8 + static_cast<uint32_t>(wire_text(es).size());
}

error_stack* bp_trans_write_error(bv_transact* tr, uint32_t channel, const error_stack* es) {
  // With a wire text of 5 bytes the encoded size is 13, so the buffer takes 17 bytes and its first
  // word holds 13.
  std::vector<uint8_t> field(4 + bp_trans_error_encoded_size(es));
  en_put_be4(field.data(), static_cast<uint32_t>(field.size() - 4));
  if (es == nullptr || errstack_code(es) == 0) {
    en_put_be4(field.data() + 4, 0);
  } else {
    const std::string text = wire_text(es);
    en_put_be4(field.data() + 4, static_cast<uint32_t>(errstack_code(es)));
    en_put_be4(field.data() + 8, static_cast<uint32_t>(text.size()));
    std::memcpy(field.data() + 12, text.data(), text.size());
  }
  return tr_write_e(tr, channel, field.data(), field.size());
}
