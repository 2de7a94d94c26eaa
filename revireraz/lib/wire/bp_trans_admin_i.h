// Channel helpers shared by the administrative requests (library-internal).
#pragma once

#include <cstdint>
#include <string>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/wire/bp_trans.h"

namespace bp_admin {

enum : uint32_t { kStatus = 0, kError = 1 };

// Every byte waiting on the channel (after the peer's end, all it sent).
inline std::string take(bv_transact* tr, uint32_t channel) {
  std::string bytes(tr_bytes_available(tr, channel), '\0');
  if (!bytes.empty()) tr_read(tr, channel, bytes.data(), bytes.size());
  return bytes;
}

// A channel's bytes as one big-endian number of exactly width bytes.
inline bool exact(const std::string& bytes, size_t width, uint64_t* value) {
  if (bytes.size() != width) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  *value = width == 4 ? en_get_be4(p) : width == 8 ? en_get_be8(p) : 0;
  return width == 4 || width == 8;
}

inline std::string be4(uint32_t v) {
  uint8_t cell[4];
  en_put_be4(cell, v);
  return std::string(reinterpret_cast<const char*>(cell), 4);
}
inline std::string be8(uint64_t v) {
  uint8_t cell[8];
  en_put_be8(cell, v);
  return std::string(reinterpret_cast<const char*>(cell), 8);
}

// Writes the bytes (none: nothing) and closes the channel.
[[nodiscard]] inline error_stack* write_eoc(bv_transact* tr, uint32_t channel, const std::string& bytes) {
  error_stack* es = bytes.empty() ? nullptr : tr_write_e(tr, channel, bytes.data(), bytes.size());
  if (!es) es = tr_send_eoc_e(tr, channel);
  return es;
}

// The end of a server half whose client sends its end only after the
// server's (Compact, Dump, WriteFile): the status pair for reply, this
// side's end, the client's end. reply and fatal are logged and destroyed;
// 2 after a transport failure, else 0.
inline int end_before_client(bv_transact* tr, bv_log* log, error_stack* fatal, error_stack* reply,
                             uint32_t status_channel, uint32_t error_channel) {
  if (!fatal) fatal = bp_trans_put_error_fields(tr, reply, status_channel, error_channel);
  if (reply) {
    bp_trans_log_error(log, reply);
    errstack_destroy(reply);
  }
  if (!fatal) fatal = tr_send_eot_e(tr);
  if (!fatal) fatal = tr_wait_for_eot_e(tr);
  if (!fatal) fatal = tr_end_e(tr);
  if (fatal) {
    bp_trans_log_error(log, fatal);
    errstack_destroy(fatal);
    return 2;
  }
  return 0;
}

}  // namespace bp_admin
